// Size rotation: each working file becomes backup.0.F, compressed into
// backup.0.F.gz in the background, and the older backups of F move up by one
// number. Closing, renaming and reopening take the loop a moment; only the
// compression runs apart from it.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/compression.h"

// One count for all five files and all locations, never reset: the shift
// below starts from it, so it must only ever grow.
int32_t backup_counter = 0;

// A backup is compressed, or still plain when its compression failed or
// was cut short by the end of an earlier run; both move up alike, so that a
// plain one is never overwritten by the next backup of its number.
static constexpr const char *backup_suffixes[] = {COMPRESSED_SUFFIX, ""};

// Every name is taken relative to the log directory's descriptor.
static void backup_name(char *out, int32_t n, const char *file, const char *suffix)
{
    format_path(out, "%s%d.%s%s", BACKUP_PREFIX, static_cast<int>(n), file, suffix);
}

// Moves every backup of `file` one number up, the highest first so that each
// rename lands on the number the previous one has just freed. The counter is
// far above the real highest backup; renames of numbers that never existed
// fail harmlessly, but still count as failures. A backup whose rename fails
// for any other reason stays where it is, and then so does every lower one
// of its form (plain or compressed): renamed, each would land on the one
// above and it would be lost.
static int shift_backups(int dir_fd, const char *file)
{
    int failed = 0;
    int stuck[2] = {0, 0};   // per form, as in backup_suffixes
    for (int32_t n = backup_counter; n >= 1; n--) {
        for (int form = 0; form < 2; form++) {
            if (stuck[form])
                continue;
            char from[MORVEX_PATH_MAX];
            char to[MORVEX_PATH_MAX];
            backup_name(from, n - 1, file, backup_suffixes[form]);
            backup_name(to, n, file, backup_suffixes[form]);
            if (renameat(dir_fd, from, dir_fd, to) != 0) {
                failed = 1;
                stuck[form] = errno != ENOENT;
            }
        }
    }
    return failed;
}

static int taken(int dir_fd, const char *name)
{
    struct stat st;
    return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

static int rotate_in(int dir_fd, const char *dir, const char *file)
{
    // The previous backup of this file may still be compressing. When the
    // wait gave way to SIGTERM with a backup still held, nothing is renamed:
    // the working file is reopened and appended to until the daemon ends.
    if (compression_wait_backups(dir, file) != 0)
        return -1;
    int failed = shift_backups(dir_fd, file);
    if (backup_counter < INT32_MAX)
        backup_counter++;

    // Backup 0 in either form still there is one that could not move up (or
    // was never the daemon's): renamed or compressed onto, it would be lost.
    // The working file is then kept, to be reopened and appended to, and so
    // it is when its own rename fails.
    char fresh[MORVEX_PATH_MAX];
    char fresh_compressed[MORVEX_PATH_MAX];
    backup_name(fresh, 0, file, "");
    backup_name(fresh_compressed, 0, file, COMPRESSED_SUFFIX);
    if (taken(dir_fd, fresh) || taken(dir_fd, fresh_compressed))
        return -1;
    if (renameat(dir_fd, file, dir_fd, fresh) != 0)
        return -1;
    char fresh_path[MORVEX_PATH_MAX];
    join_path(fresh_path, dir, fresh);
    compress_file(fresh_path);
    return failed ? -1 : 0;
}

int rotate_channel_file(int index, StorageLocation loc)
{
    const char *log_dir = log_dir_of(loc);
    if (static_cast<unsigned>(index) >= LOG_CHANNEL_COUNT || log_dir == nullptr)
        return -1;
    char dir[MORVEX_PATH_MAX];
    format_path(dir, "%s", log_dir);
    int dir_fd = open_log_dir(loc, 0);
    if (dir_fd < 0)
        return -1;
    int result = rotate_in(dir_fd, dir, channel_file_names[index].text);
    close(dir_fd);
    return result;
}

int rotate_all_files(StorageLocation loc)
{
    int sum = 0;
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
        sum += rotate_channel_file(i, loc);
    return sum;
}
