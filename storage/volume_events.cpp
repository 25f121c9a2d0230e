// The volume daemon's broadcasts: logging follows the storage cards onto
// them when they are mounted and away from them when they go.
#include <string.h>
#include <unistd.h>

#include "files/files.h"
#include "storage/storage.h"

enum VolumeEvent : int {
    VOLUME_MOUNTED,
    VOLUME_UNMOUNTING,
    VOLUME_BAD_REMOVAL,
};
static constexpr const char *volume_event_texts[] = {
    "state changed from 3 (Checking) to 4 (Mounted)",     // VOLUME_MOUNTED
    "state changed from 4 (Mounted) to 5 (Unmounting)",   // VOLUME_UNMOUNTING
    "bad removal",                                         // VOLUME_BAD_REMOVAL
};

// The root must be followed directly by a space, so that /storage/sdcard1
// does not claim a message about /storage/sdcard10. Only the first
// occurrence of the root counts.
int mount_point_matches(StorageLocation loc, const char *message)
{
    if (static_cast<unsigned>(loc) >= LOC_COUNT || message == nullptr)
        return 0;
    const char *root = storage_roots[loc];
    if (root == nullptr)
        return 0;
    const char *at = strstr(message, root);
    if (at == nullptr)
        return 0;
    const char *space = strchr(at, ' ');
    return space != nullptr && static_cast<size_t>(space - at) == strlen(root);
}

static int volume_event(StorageLocation loc, const char *message, VolumeEvent event)
{
    return mount_point_matches(loc, message) && strstr(message, volume_event_texts[event]) != nullptr;
}

int volume_mounted(StorageLocation loc, const char *message)
{
    return volume_event(loc, message, VOLUME_MOUNTED);
}

int volume_unmounting(StorageLocation loc, const char *message)
{
    return volume_event(loc, message, VOLUME_UNMOUNTING);
}

int volume_bad_removal(StorageLocation loc, const char *message)
{
    return volume_event(loc, message, VOLUME_BAD_REMOVAL);
}

static int volume_gone(StorageLocation loc, const char *message)
{
    return volume_unmounting(loc, message) || volume_bad_removal(loc, message);
}

// The secondary card is where a configuration that prefers the cards wants
// logging, from wherever it sits now.
static void secondary_mounted(void)
{
    archive_location(LOC_SECONDARY);
    if (preferred_location() != LOC_SECONDARY)
        return;
    if (config.sequential_move == 1)
        copy_current_logs(current_location, LOC_SECONDARY);
    current_location = switch_location(current_location, LOC_SECONDARY);
}

static void secondary_gone(void)
{
    if (current_location != LOC_SECONDARY)
        return;
    current_location = switch_location(LOC_SECONDARY, LOC_EXTERNAL);
    if (current_location == LOC_SECONDARY)
        current_location = switch_location(LOC_SECONDARY, LOC_INTERNAL);
}

// The external card only takes over from internal storage.
//
// Logging reaches the external card without archiving it when the secondary
// one goes. Archiving it afterwards compresses the open working files away,
// and every later line would be written into files that no longer exist; so
// the working log set starts afresh there.
static void external_mounted(void)
{
    uint32_t archived_before = archived_mask;
    archive_location(LOC_EXTERNAL);
    if (current_location == LOC_EXTERNAL && archived_mask != archived_before) {
        current_location = switch_location(LOC_EXTERNAL, LOC_EXTERNAL);
        return;
    }
    if (preferred_location() == LOC_INTERNAL || current_location != LOC_INTERNAL)
        return;
    if (config.sequential_move == 1)
        copy_current_logs(LOC_INTERNAL, LOC_EXTERNAL);
    current_location = switch_location(LOC_INTERNAL, LOC_EXTERNAL);
}

static void external_gone(void)
{
    if (current_location == LOC_EXTERNAL)
        current_location = switch_location(LOC_EXTERNAL, LOC_INTERNAL);
}

// Tried in this order on every message, each seeing the current location as
// the earlier ones left it.
struct VolumeRule {
    StorageLocation loc;
    int (*concerns)(StorageLocation loc, const char *message);
    void (*react)(void);
};
static constexpr VolumeRule volume_rules[] = {
    {LOC_SECONDARY, volume_mounted, secondary_mounted},
    {LOC_SECONDARY, volume_gone, secondary_gone},
    {LOC_EXTERNAL, volume_mounted, external_mounted},
    {LOC_EXTERNAL, volume_gone, external_gone},
};

void react_to_volume_message(const char *message)
{
    if (message == nullptr || message[0] == '\0')
        return;
    for (const VolumeRule &rule : volume_rules) {
        if (rule.concerns(rule.loc, message))
            rule.react();
    }
}

// One read may carry several NUL-terminated broadcasts (a card being mounted
// reports Checking and Mounted in quick succession); each is handled in
// turn, and text after the last NUL counts as one more.
void handle_volume_message(void)
{
    int fd = channels[CH_VOLD].in_fd;
    if (fd < 0)
        return;
    char buf[VOLD_READ_SIZE + 1];
    ssize_t n = read(fd, buf, VOLD_READ_SIZE);
    if (n <= 0)
        return;
    buf[n] = '\0';
    for (const char *message = buf; message < buf + n; message += strlen(message) + 1)
        react_to_volume_message(message);
}

// A card whose writes fail is left as its bad removal would leave it; a card
// that logging has left already stays left.
void leave_card(StorageLocation card)
{
    if (card == LOC_SECONDARY)
        secondary_gone();
    else if (card == LOC_EXTERNAL)
        external_gone();
}
