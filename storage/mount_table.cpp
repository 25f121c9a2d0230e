// Storage events from the mount table, where the volume daemon broadcasts
// none: /proc/self/mountinfo is read whenever poll reports it changed
// (POLLPRI), and a card root that became a mount point, or stopped being
// one, is handled as the volume daemon's Mounted and bad removal are. There
// is no notice before an unmount, so every unmount is a bad removal: the
// daemon learns of it afterwards.
//
// The table is read in pieces and taken a line at a time; a line longer
// than the line buffer (no real mount has one) is skipped whole.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "storage/storage.h"

// Not below the sysroot in a host run either: the daemon's own mounts are
// what it learns of, and a host run gives it a mount namespace of its own.
static constexpr const char *MOUNT_TABLE = "/proc/self/mountinfo";
static constexpr size_t MOUNT_LINE_MAX = 4096;
static constexpr int MOUNT_POINT_FIELD = 4;   // counted from 0

static int card_mounted[LOC_COUNT];
static char line[MOUNT_LINE_MAX + 1];

// The mount point of one mountinfo line, its octal escapes (\040 for a
// space and the like) undone, into `out`; -1 when the line has none.
static int mount_point_of(const char *text, char *out, size_t size)
{
    const char *p = text;
    for (int field = 0; field < MOUNT_POINT_FIELD; field++) {
        p = strchr(p, ' ');
        if (p == nullptr)
            return -1;
        p++;
    }
    size_t n = 0;
    while (*p != '\0' && *p != ' ' && n + 1 < size) {
        if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' && p[3] <= '7') {
            out[n++] = char((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
            p += 4;
        } else {
            out[n++] = *p++;
        }
    }
    out[n] = '\0';
    return *p == '\0' || *p == ' ' ? 0 : -1;
}

static void take_mount_line(const char *text, int mounted[LOC_COUNT])
{
    char point[MOUNT_LINE_MAX + 1];
    if (mount_point_of(text, point, sizeof point) != 0)
        return;
    for (int loc = LOC_EXTERNAL; loc < LOC_COUNT; loc++) {
        if (storage_roots[loc] != nullptr && strcmp(storage_roots[loc], point) == 0)
            mounted[loc] = 1;
    }
}

// Which card roots the table read from `fd` has as mount points; -1 when
// it could not be read.
static int scan_mount_table(int fd, int mounted[LOC_COUNT])
{
    for (int loc = 0; loc < LOC_COUNT; loc++)
        mounted[loc] = 0;
    if (lseek(fd, 0, SEEK_SET) != 0)
        return -1;
    size_t used = 0;
    int skipping = 0;   // inside a line too long for the buffer
    for (;;) {
        ssize_t n = read(fd, line + used, MOUNT_LINE_MAX - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        used += size_t(n);
        line[used] = '\0';
        char *start = line;
        for (char *end; (end = strchr(start, '\n')) != nullptr; start = end + 1) {
            *end = '\0';
            if (!skipping)
                take_mount_line(start, mounted);
            skipping = 0;
        }
        used = size_t(line + used - start);
        memmove(line, start, used);
        if (used == MOUNT_LINE_MAX) {
            skipping = 1;
            used = 0;
        }
    }
    if (used > 0 && !skipping) {
        line[used] = '\0';
        take_mount_line(line, mounted);
    }
    return 0;
}

int open_mount_table(void)
{
    int fd = open(MOUNT_TABLE, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The cards mounted already were seen by the boot location selection.
    if (scan_mount_table(fd, card_mounted) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Cards that went, then cards that came, the secondary card before the
// external one as with the broadcasts.
int handle_mount_table(int fd)
{
    int now[LOC_COUNT];
    if (scan_mount_table(fd, now) != 0)
        return -1;
    for (int loc = LOC_COUNT - 1; loc >= LOC_EXTERNAL; loc--) {
        if (card_mounted[loc] && !now[loc])
            leave_card(StorageLocation(loc));
    }
    for (int loc = LOC_COUNT - 1; loc >= LOC_EXTERNAL; loc--) {
        if (!card_mounted[loc] && now[loc])
            card_mounted_now(StorageLocation(loc));
    }
    for (int loc = 0; loc < LOC_COUNT; loc++)
        card_mounted[loc] = now[loc];
    return 0;
}
