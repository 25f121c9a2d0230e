// Size rotation: each working file becomes backup.0.F.gz and the older
// backups of F move up by one number.
#include <stdint.h>
#include <stdio.h>   // rename
#include <unistd.h>

#include "files/files.h"

static constexpr const char *BACKUP_WORD = "backup";

// One count for all five files and all locations, never reset: the shift
// below starts from it, so it must only ever grow.
int32_t backup_counter = 0;

static void backup_path(char *out, const char *dir, int32_t n, const char *file)
{
    format_path(out, "%s/%s.%d.%s.gz", dir, BACKUP_WORD, static_cast<int>(n), file);
}

// Moves every backup of `file` one number up, the highest first so that each
// rename lands on the number the previous one has just freed. The counter is
// far above the real highest backup; renames of numbers that never existed
// fail harmlessly, but still count as failures.
static int shift_backups(const char *dir, const char *file)
{
    int failed = 0;
    for (int32_t n = backup_counter; n >= 1; n--) {
        char from[MORVEX_PATH_MAX];
        char to[MORVEX_PATH_MAX];
        backup_path(from, dir, n - 1, file);
        backup_path(to, dir, n, file);
        if (rename(from, to) != 0) {
            unlink(from);
            failed = 1;
        }
    }
    return failed;
}

int rotate_channel_file(int index, StorageLocation loc)
{
    const char *log_dir = log_dir_of(loc);
    if (static_cast<unsigned>(index) >= LOG_CHANNEL_COUNT || log_dir == nullptr)
        return -1;
    char dir[MORVEX_PATH_MAX];
    format_path(dir, "%s", log_dir);
    const char *file = channel_file_names[index].text;

    int failed = shift_backups(dir, file);
    if (backup_counter < INT32_MAX)
        backup_counter++;

    char fresh[MORVEX_PATH_MAX];
    format_path(fresh, "%s/%s.0.%s", dir, BACKUP_WORD, file);
    if (access(fresh, F_OK) == 0)
        unlink(fresh);   // an uncompressed leftover of a failed compression
    char working[MORVEX_PATH_MAX];
    join_path(working, dir, file);
    if (rename(working, fresh) != 0) {
        unlink(working);
        failed = 1;
    }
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
