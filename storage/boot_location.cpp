// Choosing where logging starts: the secondary card when it is preferred and
// usable, else the external card, else internal storage.
#include <unistd.h>

#include "files/files.h"
#include "storage/storage.h"

int location_writable(StorageLocation loc)
{
    if (static_cast<unsigned>(loc) >= LOC_COUNT || storage_roots[loc] == nullptr)
        return 0;
    return access(storage_roots[loc], W_OK) == 0;
}

static void try_secondary(void)
{
    if (!location_writable(LOC_SECONDARY)) {
        current_location = LOC_EXTERNAL;
        return;
    }
    archive_location(LOC_SECONDARY);
    if (morvex_output_setup(LOC_SECONDARY) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, MORVEX_TAG, "Output setup in morvex_io_boot_finish failed.\n");
        current_location = LOC_EXTERNAL;
    }
}

// No writability test here: a card that is missing or unusable fails its
// setup and the fall-back goes on to internal storage.
static void try_external(void)
{
    archive_location(LOC_EXTERNAL);
    if (morvex_output_setup(LOC_EXTERNAL) != 0)
        current_location = LOC_INTERNAL;
}

int morvex_io_boot_finish(void)
{
    if (current_location == LOC_SECONDARY)
        try_secondary();
    if (current_location == LOC_EXTERNAL)
        try_external();
    if (current_location == LOC_INTERNAL && morvex_output_setup(LOC_INTERNAL) != 0)
        return -1;
    morvex_logfile_max = size_limit_for(current_location);
    return 0;
}
