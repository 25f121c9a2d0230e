// The volume daemon's broadcasts: logging follows the storage cards onto
// them when they are mounted and away from them when they go.
#include <errno.h>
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
    uint32_t archived_before = archived_mask;
    settle_carry(loc, SETTLE_AT_MOUNT);
    archive_location(loc);
    if (writing_there && archived_mask != archived_before)
        current_location = switch_location(current_location, current_location);
}

// The secondary card is where a configuration that prefers the cards wants
// logging, from wherever it sits now.
static void secondary_mounted(void)
{
    archive_card(LOC_SECONDARY);
    if (preferred_location() != LOC_SECONDARY)
        return;
    if (config.sequential_move == 1)
        copy_current_logs(current_location, LOC_SECONDARY);
    current_location = switch_location(current_location, LOC_SECONDARY);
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

static void secondary_gone(void)
{
    give_up_compressions(LOC_SECONDARY);
    if (current_location != LOC_SECONDARY)
        return;
    current_location = switch_location(LOC_SECONDARY, LOC_EXTERNAL);
    if (current_location == LOC_SECONDARY)
        current_location = switch_location(LOC_SECONDARY, LOC_INTERNAL);
}

// The external card only takes over from internal storage.
static void external_mounted(void)
{
    archive_card(LOC_EXTERNAL);
    if (preferred_location() == LOC_INTERNAL || current_location != LOC_INTERNAL)
        return;
    if (config.sequential_move == 1)
        copy_current_logs(LOC_INTERNAL, LOC_EXTERNAL);
    current_location = switch_location(LOC_INTERNAL, LOC_EXTERNAL);
}

static void external_gone(void)
{
    give_up_compressions(LOC_EXTERNAL);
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

// The volume daemon ends every broadcast with a NUL, and a stream socket
// keeps no message boundaries: one read may carry several broadcasts (a
// card being mounted reports Checking and Mounted in quick succession), and
// a broadcast may be split over two reads, at the end of the read buffer or
// wherever the sender's write was cut. So what a read leaves after its last
// NUL is the start of the next broadcast; it waits here for the rest.
//
// The bound: a broadcast of more than VOLD_MESSAGE_MAX bytes (real ones are
// a hundred or so) is no broadcast of the volume daemon. Once the text
// gathered for one passes the bound it is dropped, and so is everything up
// to its NUL; the broadcast after that is handled as usual. Nothing of it is
// acted on, not even a piece that reads like a broadcast of its own.
static char partial_message[VOLD_MESSAGE_MAX + 1];
static size_t partial_length = 0;
static int partial_overflowed = 0;   // dropping the rest of an over-long one

void reset_volume_messages(void)
{
    partial_length = 0;
    partial_overflowed = 0;
}

// Adds one piece of a broadcast; `complete` when its NUL ended the piece.
static void take_piece(const char *piece, size_t len, int complete, void (*deliver)(const char *message))
{
    if (!partial_overflowed && len > VOLD_MESSAGE_MAX - partial_length) {
        partial_overflowed = 1;
        partial_length = 0;
    }
    if (partial_overflowed) {
        if (complete)
            partial_overflowed = 0;
        return;
    }
    memcpy(partial_message + partial_length, piece, len);
    partial_length += len;
    if (!complete)
        return;
    partial_message[partial_length] = '\0';
    partial_length = 0;
    deliver(partial_message);
}

void take_volume_bytes(const char *bytes, size_t n, void (*deliver)(const char *message))
{
    while (n > 0) {
        const char *nul = static_cast<const char *>(memchr(bytes, '\0', n));
        size_t len = nul != nullptr ? static_cast<size_t>(nul - bytes) : n;
        take_piece(bytes, len, nul != nullptr, deliver);
        if (nul == nullptr)
            return;
        bytes += len + 1;
        n -= len + 1;
    }
}

// A volume daemon that ends its side of the connection may keep its socket
// open, and then no hang-up ever comes: the end of the stream, like a read
// that fails for good, ends the connection all the same, and the caller
// connects again. A read that got nothing for now is no end.
int handle_volume_message(void)
{
    int fd = sources[CH_VOLD].in_fd;
    if (fd < 0)
        return 0;
    char buf[VOLD_READ_SIZE];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    if (n <= 0)
        return -1;
    take_volume_bytes(buf, static_cast<size_t>(n), react_to_volume_message);
    return 0;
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

void card_mounted_now(StorageLocation card)
{
    if (card == LOC_SECONDARY)
        secondary_mounted();
    else if (card == LOC_EXTERNAL)
        external_mounted();
}
