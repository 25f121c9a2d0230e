// Making room on a full storage: the oldest rotation backups of a log
// directory go first, all those of the highest number at once, so that the
// five streams keep histories of the same length. Nothing else is ever
// removed here: not a working file, not an archive set, not a file a
// compression still reads or writes, and not the ".part" file of one. Once
// room has been made, recovery looks at the directory again: a backup whose
// compression failed for lack of room is compressed now, and the storage
// keeps more history for it.
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include "files/compression.h"

static constexpr int64_t NO_CEILING = int64_t(INT32_MAX) + 1;

// A backup that may go: its path fits and no compression holds it.
static int removable(const char *dir, const char *name, char *path)
{
    return join_path(path, dir, name) == 0 && compression_holds(path) == 0;
}

// The highest number below `ceiling` among the backups that may go; -1 when
// there is none (or the directory cannot be read).
// A listing of the log directory through its descriptor.
static DIR *list_dir(int dir_fd)
{
    int fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr && fd >= 0)
        close(fd);
    if (d != nullptr)
        rewinddir(d);
    return d;
}

static int32_t highest_backup(int dir_fd, const char *dir, int64_t ceiling)
{
    DIR *d = list_dir(dir_fd);
    if (d == nullptr)
        return -1;
    int32_t highest = -1;
    while (struct dirent *entry = readdir(d)) {
        int n = backup_number(entry->d_name);
        char path[MORVEX_PATH_MAX];
        if (n > highest && n < ceiling && removable(dir, entry->d_name, path))
            highest = n;
    }
    closedir(d);
    return highest;
}

static int remove_backups(int dir_fd, const char *dir, int32_t number)
{
    DIR *d = list_dir(dir_fd);
    if (d == nullptr)
        return 0;
    int removed = 0;
    while (struct dirent *entry = readdir(d)) {
        char path[MORVEX_PATH_MAX];
        if (backup_number(entry->d_name) == number && removable(dir, entry->d_name, path) &&
            unlinkat(dir_fd, entry->d_name, 0) == 0)
            removed++;
    }
    closedir(d);
    return removed;
}

// Removes the backups of the highest number that has any to give; returns
// how many files went, 0 when no backup is left to remove. A number whose
// files all resist removal is passed over for the next lower one.
int vacuum_oldest_backups(StorageLocation loc)
{
    const char *dir = log_dir_of(loc);
    int dir_fd = dir != nullptr ? open_log_dir(loc, 0) : -1;
    if (dir_fd < 0)
        return 0;
    int removed = 0;
    for (int64_t ceiling = NO_CEILING;;) {
        int32_t number = highest_backup(dir_fd, dir, ceiling);
        if (number < 0)
            break;
        removed = remove_backups(dir_fd, dir, number);
        if (removed > 0) {
            recovery_request(loc);
            break;
        }
        ceiling = number;
    }
    close(dir_fd);
    return removed;
}
