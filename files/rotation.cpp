// Size rotation: each working file becomes backup.0.F, compressed into
// backup.0.F.gz in the background, and the older backups of F move up by one
// number. Closing, renaming and reopening take the loop a moment; only the
// compression runs apart from it.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>   // rename
#include <sys/stat.h>
#include <unistd.h>

#include "files/compression.h"
#include "files/deflate.h"

// One count for all five files and all locations, never reset: the shift
// below starts from it, so it must only ever grow.
int32_t backup_counter = 0;

// A backup is compressed, or still plain when its compression failed or
// was cut short by the end of an earlier run; both move up alike, so that a
// plain one is never overwritten by the next backup of its number.
static constexpr const char *backup_suffixes[] = {COMPRESSED_SUFFIX, ""};

static void backup_path(char *out, const char *dir, int32_t n, const char *file, const char *suffix)
{
    format_path(out, "%s/%s%d.%s%s", dir, BACKUP_PREFIX, static_cast<int>(n), file, suffix);
}

// Moves every backup of `file` one number up, the highest first so that each
// rename lands on the number the previous one has just freed. The counter is
// far above the real highest backup; renames of numbers that never existed
// fail harmlessly, but still count as failures. A backup whose rename fails
// for any other reason stays where it is, and then so does every lower one
// of its form (plain or compressed): renamed, each would land on the one
// above and it would be lost.
static int shift_backups(const char *dir, const char *file)
{
    int failed = 0;
    int stuck[2] = {0, 0};   // per form, as in backup_suffixes
    for (int32_t n = backup_counter; n >= 1; n--) {
        for (int form = 0; form < 2; form++) {
            if (stuck[form])
                continue;
            char from[MORVEX_PATH_MAX];
            char to[MORVEX_PATH_MAX];
            backup_path(from, dir, n - 1, file, backup_suffixes[form]);
            backup_path(to, dir, n, file, backup_suffixes[form]);
            if (rename(from, to) != 0) {
                failed = 1;
                stuck[form] = errno != ENOENT;
            }
        }
    }
    return failed;
}

static int taken(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

// A backup of nothing, as the working files of streams that are not
// collected always are, needs no compression child: its .gz of 20 bytes is
// written here, in the child's order (under the temporary name, renamed into
// place, then the source removed). Unlike the child it syncs nothing: no
// text can be lost, and whichever of the names a power loss leaves, the next
// start settles or compresses them again. -1 when the file is not empty, or
// the .gz could not be made: the child then compresses it as any other.
static int store_empty_backup(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0)
        return -1;
    char temp[MORVEX_PATH_MAX];
    char compressed[MORVEX_PATH_MAX];
    if (format_path(temp, "%s%s", path, TEMP_SUFFIX) != 0 ||
        format_path(compressed, "%s%s", path, COMPRESSED_SUFFIX) != 0)
        return -1;
    if (unlink(temp) != 0 && errno != ENOENT)
        return -1;
    int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, COMPRESSED_MODE);
    if (fd < 0)
        return -1;
    fchmod(fd, COMPRESSED_MODE);
    unsigned char nothing[GZIP_NOTHING_BYTES];
    gzip_nothing(nothing, st.st_mtime);
    int written = write_all(fd, nothing, sizeof nothing);
    if (close(fd) != 0 || written != 0 || rename(temp, compressed) != 0) {
        unlink(temp);
        return -1;
    }
    unlink(path);
    return 0;
}

int rotate_channel_file(int index, StorageLocation loc)
{
    const char *log_dir = log_dir_of(loc);
    if (static_cast<unsigned>(index) >= LOG_CHANNEL_COUNT || log_dir == nullptr)
        return -1;
    char dir[MORVEX_PATH_MAX];
    format_path(dir, "%s", log_dir);
    const char *file = channel_file_names[index].text;

    // The previous backup of this file may still be compressing. When the
    // wait gave way to SIGTERM with a backup still held, nothing is renamed:
    // the working file is reopened and appended to until the daemon ends.
    if (compression_wait_backups(dir, file) != 0)
        return -1;
    int failed = shift_backups(dir, file);
    if (backup_counter < INT32_MAX)
        backup_counter++;

    // Backup 0 in either form still there is one that could not move up (or
    // was never the daemon's): renamed or compressed onto, it would be lost.
    // The working file is then kept, to be reopened and appended to, and so
    // it is when its own rename fails.
    char fresh[MORVEX_PATH_MAX];
    char fresh_compressed[MORVEX_PATH_MAX];
    backup_path(fresh, dir, 0, file, "");
    backup_path(fresh_compressed, dir, 0, file, COMPRESSED_SUFFIX);
    if (taken(fresh) || taken(fresh_compressed))
        return -1;
    char working[MORVEX_PATH_MAX];
    join_path(working, dir, file);
    if (rename(working, fresh) != 0)
        return -1;
    if (store_empty_backup(fresh) != 0)
        compress_file(fresh);
    return failed ? -1 : 0;
}

int rotate_all_files(StorageLocation loc)
{
    int sum = 0;
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
        sum += rotate_channel_file(i, loc);
    return sum;
}
