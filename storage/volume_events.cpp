// What the volume daemon's broadcasts do to logging: it follows the storage
// cards onto them when they are mounted and away from them when they go.
// The broadcasts come whole from volume_stream.cpp.
#include <string.h>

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

// Archiving takes the working files of a card's log directory, and one
// directory can go by two names: a card named by both variables, or internal
// storage named as a card. The working log set that is open is never taken
// through another name for its directory; logging went there under the
// name it has, and that one has been archived, or continued, as it should.
// Logging can also sit on a card that was never archived (it got there as a
// fall-back): its earlier files are archived when its broadcast comes, and
// the working log set starts afresh there at once, before a line is written
// into files that have been taken away.
static void archive_card(StorageLocation loc)
{
    int writing_there = outputs_open_in(log_dir_of(loc));
    if (writing_there && loc != current_location)
        return;
    settle_carry(loc, SETTLE_AT_MOUNT);
    if (archive_location(loc) && writing_there)
        move_logging(current_location);
}

// A mounted card takes logging over only where the configuration prefers
// the cards: the preferred one from wherever logging sits (where it sits
// there already, the working log set opens afresh), another one when it
// stands above where logging sits in the fall-back order.
static int takes_logging(StorageLocation card)
{
    StorageLocation preferred = preferred_location();
    if (preferred == LOC_INTERNAL)
        return 0;
    return card == preferred || ranks_above(card, current_location);
}

static void card_mounted(StorageLocation card)
{
    archive_card(card);
    if (!takes_logging(card))
        return;
    if (config.sequential_move == 1)
        copy_current_logs(current_location, card);
    move_logging(card);
}

// A card that logging leaves keeps no compression of the daemon's: its
// queued jobs go and a child at work on it is killed, so that nothing of
// the daemon holds the card when it is unmounted (its files stay plain, for
// recovery once it is back). Whether logging was on it or not.
static void give_up_compressions(StorageLocation card)
{
    const char *dir = log_dir_of(card);
    int dropped = dir != nullptr ? compression_abandon_in(dir) : 0;
    if (dropped > 0)
        __android_log_print(ANDROID_LOG_INFO, MORVEX_TAG, "%d compressions in %s given up: the card is left", dropped,
                            dir);
}

static void card_gone(StorageLocation card)
{
    give_up_compressions(card);
    prune_drop(card);   // nothing of the daemon's holds a card on its way out
    fall_back_from(card);
}

// Tried in this order on every message, each seeing the current location as
// the earlier ones left it.
struct VolumeRule {
    StorageLocation loc;
    int (*concerns)(StorageLocation loc, const char *message);
    void (*react)(StorageLocation card);
};
static constexpr VolumeRule volume_rules[] = {
    {LOC_SECONDARY, volume_mounted, card_mounted},
    {LOC_SECONDARY, volume_gone, card_gone},
    {LOC_EXTERNAL, volume_mounted, card_mounted},
    {LOC_EXTERNAL, volume_gone, card_gone},
};

void react_to_volume_message(const char *message)
{
    if (message == nullptr || message[0] == '\0')
        return;
    for (const VolumeRule &rule : volume_rules) {
        if (rule.concerns(rule.loc, message))
            rule.react(rule.loc);
    }
}

static int is_card(StorageLocation loc)
{
    return loc == LOC_SECONDARY || loc == LOC_EXTERNAL;
}

// A card whose writes fail is left as its bad removal would leave it; a card
// that logging has left already stays left.
void leave_card(StorageLocation card)
{
    if (is_card(card))
        card_gone(card);
}

void card_mounted_now(StorageLocation card)
{
    if (is_card(card))
        card_mounted(card);
}
