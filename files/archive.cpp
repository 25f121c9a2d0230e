// Archiving what an earlier run left in a log directory: the working files
// are compressed and every compressed file moves into an archive set, the
// folder "last" on internal storage, a numbered and time-stamped folder on
// the storage cards.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include "files/files.h"

static constexpr const char *COMPRESSED_MARK = ".gz";
static constexpr int32_t SEQUENCE_MODULUS = 2147483647;

// Which bit of archived_mask stands for a card; the internal location is
// archived at every start and has none.
static constexpr uint32_t archived_bit[LOC_COUNT] = {
    0,   // LOC_INTERNAL
    2,   // LOC_EXTERNAL
    1,   // LOC_SECONDARY
};

uint32_t archived_mask = 0;

int low_space(uint64_t free_bytes)
{
    return free_bytes < LOW_SPACE_BYTES;
}

static void last_folder(char *out, const char *log_dir)
{
    format_path(out, "%s/last", log_dir);
}

static void archive_internal(const char *log_dir)
{
    char folder[MORVEX_PATH_MAX];
    last_folder(folder, log_dir);
    mkdir(folder, LOG_DIR_MODE);
    for (const ChannelName &file : channel_file_names) {
        char path[MORVEX_PATH_MAX];
        join_path(path, log_dir, file.text);
        compress_file(path);   // a missing file just makes gzip fail
    }
    prune_archive_sets(folder, 1);
    move_matching(log_dir, folder, COMPRESSED_MARK);
}

// A card that is nearly full keeps no more than the default number of sets.
static void apply_low_space_rule(const char *log_dir)
{
    struct statfs fs;
    if (statfs(log_dir, &fs) != 0) {
        int error = errno;
        __android_log_print(ANDROID_LOG_ERROR, MORVEX_TAG, "Error on morvex statfs: %s errno=%d(%s)\n", log_dir,
                            error, strerror(error));
        return;
    }
    // Both fields are 32 bits wide on the device; the product is not.
    uint64_t free_bytes = static_cast<uint64_t>(fs.f_bfree) * static_cast<uint64_t>(fs.f_bsize);
    if (!low_space(free_bytes))
        return;
    config.backup_sets = LOW_SPACE_BACKUP_SETS;
    __android_log_print(ANDROID_LOG_WARN, MORVEX_TAG, "%s free space size < 1G, only save the lastest %d log folders",
                        log_dir, LOW_SPACE_BACKUP_SETS);
}

// The folder of the new set: numbered one above the highest set, stamped
// with the local time; "last" when either is unknown.
static void new_set_folder(char *out, const char *log_dir, int32_t highest)
{
    time_t now = time(nullptr);
    const struct tm *t = localtime(&now);
    if (highest < 0 || t == nullptr) {
        last_folder(out, log_dir);
        return;
    }
    long sequence = static_cast<long>((static_cast<int64_t>(highest) + 1) % SEQUENCE_MODULUS);
    format_path(out, "%s/No.%ld_%d%02d%02d%02d%02d%02d", log_dir, sequence, t->tm_year + 1900,
             t->tm_mon + 1, t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec);
}

// Compresses the working files that exist; returns how many were missing.
static int compress_working_files(const char *log_dir)
{
    int missing = 0;
    for (const ChannelName &file : channel_file_names) {
        char path[MORVEX_PATH_MAX];
        join_path(path, log_dir, file.text);
        if (access(path, F_OK) == 0)
            compress_file(path);
        else
            missing++;
    }
    return missing;
}

static void archive_removable(StorageLocation loc, const char *log_dir)
{
    uint32_t bit = archived_bit[loc];
    if ((archived_mask & bit) != 0)
        return;
    if (log_dir == nullptr || access(log_dir, F_OK) != 0)
        return;
    apply_low_space_rule(log_dir);
    int32_t highest = prune_archive_sets(log_dir, config.backup_sets);
    char folder[MORVEX_PATH_MAX];
    new_set_folder(folder, log_dir, highest);
    int missing = compress_working_files(log_dir);
    archived_mask |= bit;
    // No earlier run wrote here: the backups left behind stay where they are.
    if (missing == LOG_CHANNEL_COUNT)
        return;
    mkdir(folder, LOG_DIR_MODE);
    move_matching(log_dir, folder, COMPRESSED_MARK);
}

void archive_location(StorageLocation loc)
{
    switch (loc) {
    case LOC_INTERNAL:
        if (log_dirs[LOC_INTERNAL] != nullptr)
            archive_internal(log_dirs[LOC_INTERNAL]);
        break;
    case LOC_EXTERNAL:
    case LOC_SECONDARY:
        archive_removable(loc, log_dirs[loc]);
        break;
    default:
        break;
    }
}
