// Choosing where logging starts: the preferred location when it takes the
// working log set, else the next one down the fall-back order.
#include <unistd.h>

#include "files/files.h"
#include "storage/storage.h"

int location_writable(StorageLocation loc)
{
    if (static_cast<unsigned>(loc) >= LOC_COUNT || storage_roots[loc] == nullptr)
        return 0;
    return access(storage_roots[loc], W_OK) == 0;
}

// What the boot does at each location before it takes logging. Internal
// storage was archived with the start already. The external card has no
// writability test: one that is missing or unusable fails its setup, and
// the fall-back goes on to internal storage.
struct BootTry {
    int needs_writable_root;
    int archives_first;
    const char *setup_failed;   // said when the working log set does not open there; null: nothing
};
static constexpr BootTry boot_tries[LOC_COUNT] = {
    {0, 0, nullptr},                                               // LOC_INTERNAL
    {0, 1, nullptr},                                               // LOC_EXTERNAL
    {1, 1, "Output setup in morvex_io_boot_finish failed.\n"},     // LOC_SECONDARY
};

static int boot_at(StorageLocation loc)
{
    const BootTry &step = boot_tries[loc];
    if (step.needs_writable_root && !location_writable(loc))
        return -1;
    if (step.archives_first)
        archive_location(loc);
    if (open_logging_in(loc) == 0)
        return 0;
    if (step.setup_failed != nullptr)
        __android_log_print(ANDROID_LOG_ERROR, MORVEX_TAG, "%s", step.setup_failed);
    return -1;
}

int morvex_io_boot_finish(void)
{
    StorageLocation loc = preferred_location();
    while (boot_at(loc) != 0) {
        if (loc == LOC_INTERNAL)
            return -1;
        loc = fallback_of(loc);
    }
    return 0;
}
