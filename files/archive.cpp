// Archiving what an earlier run left in a log directory: its files move into
// an archive set, the folder "last" on internal storage, a numbered and
// time-stamped folder on the storage cards. Only renames happen here, so the
// sources open at once; the plain files are compressed in the background
// afterwards (recovery.cpp).
#include <dirent.h>
#include <errno.h>
#include <stdio.h>   // rename
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include "files/compression.h"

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
    join_path(out, log_dir, LAST_SET);
}

// What goes into a set: every name that holds ".gz", whatever it is, and the
// working files and backups still plain because their compression had not
// ended, when they are plain files (anything else of such a name was never
// the daemon's, and stays in the way as it always did).
static int moves_into_set(const char *log_dir, const char *name)
{
    if (strstr(name, COMPRESSED_SUFFIX) != nullptr)
        return 1;
    char path[MORVEX_PATH_MAX];
    struct stat st;
    return plain_log_name(name) != NOT_A_LOG_NAME && join_path(path, log_dir, name) == 0 && lstat(path, &st) == 0 &&
           S_ISREG(st.st_mode);
}

// Before anything moves: a temporary output whose source is still there is
// an unfinished compression and goes; and a set keeps one variant of each
// name, so the other variant already in the set goes unless it comes along
// too (then the two are what an interrupted compression left, for recovery
// to settle). A file held by a compression is never touched.
static void prepare_move(const char *log_dir, const char *folder, const char *name)
{
    char other[MORVEX_PATH_MAX + 1];
    char here[MORVEX_PATH_MAX];
    char there[MORVEX_PATH_MAX];
    if (temp_source_name(name, other) == 0) {
        if (join_path(here, log_dir, other) == 0)
            discard_cut_temp(here);
        return;
    }
    if (!moves_into_set(log_dir, name) || counterpart_name(name, other) != 0)
        return;
    if (join_path(here, log_dir, other) != 0 || join_path(there, folder, other) != 0)
        return;
    struct stat st;
    if (lstat(here, &st) != 0 && lstat(there, &st) == 0 && S_ISREG(st.st_mode) && !compression_holds(there))
        unlink(there);
}

// Whether an entry whose move failed goes, as what could not be moved always
// did so as not to be archived again at every start. Text that is nowhere
// else stays instead: a plain file of the daemon's, and a .gz of one of its
// names, which is whole where a plain copy beside it may have been cut by a
// power loss. Left where it is, a working file is appended to, a backup is
// shifted by the new run's rotations as one of its older backups, and the
// next start archives them again; a stray .gz among the backups costs that
// run's history its order, never its text. Someone else's name that holds
// ".gz" is none of the daemon's text and goes, and so does an entry named
// like a .gz of ours that holds no text (a link, a FIFO).
static int drop_unmoved(const char *path, const char *name)
{
    if (plain_log_name(name) != NOT_A_LOG_NAME)
        return 0;
    char plain[MORVEX_PATH_MAX + 1];
    struct stat st;
    return counterpart_name(name, plain) != 0 || lstat(path, &st) != 0 || !S_ISREG(st.st_mode);
}

// An entry that goes into the set moves there; one whose name does not fit
// a path buffer, or that a compression holds, stays where it is.
static void move_entry(const char *log_dir, const char *folder, const char *name)
{
    if (!moves_into_set(log_dir, name))
        return;
    char from[MORVEX_PATH_MAX];
    char to[MORVEX_PATH_MAX];
    if (join_path(from, log_dir, name) != 0 || join_path(to, folder, name) != 0)
        return;
    if (compression_holds(from) || compression_holds(to))
        return;
    if (rename(from, to) != 0 && drop_unmoved(from, name))
        unlink(from);
}

static void for_each_entry(const char *log_dir, const char *folder,
                           void (*act)(const char *log_dir, const char *folder, const char *name))
{
    DIR *d = opendir(log_dir);
    if (d == nullptr)
        return;
    while (struct dirent *entry = readdir(d)) {
        if (!is_dot_entry(entry->d_name))
            act(log_dir, folder, entry->d_name);
    }
    closedir(d);
}

// The whole archive of one log directory into `folder`; the compressions
// still running on files of the log directory end first (a file one of
// them still holds once SIGTERM has cut the wait short stays where it is).
static void move_into_set(StorageLocation loc, const char *log_dir, const char *folder)
{
    compression_wait_in_dir(log_dir);
    for_each_entry(log_dir, folder, prepare_move);
    for_each_entry(log_dir, folder, move_entry);
    recovery_request(loc);
}

// The folder of the new set, made unless it is there: 0 once it is a
// directory (a link is none, and is not followed), else -1. Without it
// nothing moves: every rename into it would fail, and the earlier run's
// files are better where they are (its plain backups are still compressed
// there).
static int make_set_folder(const char *log_dir, const char *folder)
{
    struct stat st;
    int error = 0;
    if (mkdir(folder, LOG_DIR_MODE) != 0 && errno != EEXIST)
        error = errno;
    else if (lstat(folder, &st) != 0)
        error = errno;
    else if (!S_ISDIR(st.st_mode))
        error = ENOTDIR;
    if (error == 0)
        return 0;
    __android_log_print(ANDROID_LOG_ERROR, MORVEX_TAG, "Archive set %s cannot be made: %s; the earlier logs stay in %s",
                        folder, strerror(error), log_dir);
    return -1;
}

static void archive_internal(const char *log_dir)
{
    if (access(log_dir, F_OK) != 0)
        return;   // the first start of a device: nothing to archive
    char folder[MORVEX_PATH_MAX];
    last_folder(folder, log_dir);
    if (make_set_folder(log_dir, folder) != 0) {
        recovery_request(LOC_INTERNAL);
        return;
    }
    prune_archive_sets(folder, 1);
    move_into_set(LOC_INTERNAL, log_dir, folder);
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

static int missing_working_files(const char *log_dir)
{
    int missing = 0;
    for (const ChannelName &file : channel_file_names) {
        char path[MORVEX_PATH_MAX];
        join_path(path, log_dir, file.text);
        if (access(path, F_OK) != 0)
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
    int missing = missing_working_files(log_dir);
    archived_mask |= bit;
    // No earlier run wrote here: the backups left behind stay where they are,
    // and only what compressions left unfinished is seen to.
    if (missing == LOG_CHANNEL_COUNT) {
        recovery_request(loc);
        return;
    }
    if (make_set_folder(log_dir, folder) != 0) {
        recovery_request(loc);
        return;
    }
    move_into_set(loc, log_dir, folder);
}

// Whatever the archive did, the location then keeps to its storage budget:
// at start, the earlier runs' sets may hold more than it allows.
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
        return;
    }
    budget_check(loc);
}
