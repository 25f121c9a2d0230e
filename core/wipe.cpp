// The start-up wipe of the internal log directory, asked for by a marker
// file that only root can have made.
//
// It runs as root in a directory the log user can write, so every step works
// on descriptors opened without following symbolic links: a link planted as
// the directory, as "last" or as the marker can never point the wipe at
// anything outside the internal log directory.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/core.h"
#include "files/files.h"
#include "platform/device.h"

static constexpr int DIR_OPEN_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Removes what `remove` would: a file or link, or a directory that is empty.
static void remove_entry_at(int dir_fd, const char *name)
{
    if (unlinkat(dir_fd, name, 0) == -1 && (errno == EISDIR || errno == EPERM))
        unlinkat(dir_fd, name, AT_REMOVEDIR);
}

static int remove_listed(const DirEntry &entry, void *)
{
    remove_entry_at(entry.dir_fd, entry.name);
    return 0;
}

// Empties the directory open at `dir_fd` one level deep; takes the descriptor.
static void clear_directory_fd(int dir_fd)
{
    walk_dir_fd(dir_fd, remove_listed, nullptr);
}

static int marker_asks_for_wipe(int log_dir_fd)
{
    struct stat st;
    if (fstatat(log_dir_fd, WIPE_MARKER, &st, AT_SYMLINK_NOFOLLOW) == -1)
        return 0;
    return S_ISREG(st.st_mode) && st.st_uid == 0;
}

void wipe_stale_logs(void)
{
    char internal_log_dir[MORVEX_WIPE_PATH_MAX];
    char path[MORVEX_WIPE_PATH_MAX];
    snprintf(internal_log_dir, sizeof internal_log_dir, "%s/%s", INTERNAL_ROOT, LOG_DIR_NAME);
    if (device_path(internal_log_dir, path, sizeof path) != 0)
        return;
    int log_dir_fd = open(path, DIR_OPEN_FLAGS);
    if (log_dir_fd < 0)
        return;
    if (marker_asks_for_wipe(log_dir_fd)) {
        int last_fd = openat(log_dir_fd, LAST_SET, DIR_OPEN_FLAGS);
        if (last_fd >= 0)
            clear_directory_fd(last_fd);
        clear_directory_fd(fcntl(log_dir_fd, F_DUPFD_CLOEXEC, 0));
    }
    close(log_dir_fd);
}
