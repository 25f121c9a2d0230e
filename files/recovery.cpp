// Finishing what earlier compressions left undone, in a log directory and
// its archive sets ("last" included), once archiving has moved an earlier
// run's files into a set:
// - a temporary output whose source is still there is a compression that
//   was cut short: it goes;
// - a plain file whose .gz is there too was cut short between the rename
//   and the removal: it is settled in the child (a whole .gz wins, else the
//   file is compressed again);
// - plain backups, and plain working files inside the sets, are compressed.
// Archiving, and the vacuum once it has made room, only ask for it; the
// scan runs from the event loop once the sources are open, and only while
// the queue is empty. It queues at most RECOVERY_QUEUE_MAX jobs and scans
// again when those are done. A file whose job failed is passed over by the
// rescans for the rest of the run; a failure of the storage itself gives up
// on the location until it is asked for again (see recovery_note_failure).
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/compression.h"

static uint32_t requested_mask = 0;   // locations asked for since their last scan
static uint32_t rescan_mask = 0;      // locations whose scan stopped at a full queue

// The files whose recovery failed in this run, which no later scan queues
// again: tried at every rescan, one such file would keep the rescans going
// for ever.
static constexpr int FAILED_FILES_MAX = 32;
static char failed_files[FAILED_FILES_MAX][MORVEX_PATH_MAX];
static int failed_count = 0;

void recovery_request(StorageLocation loc)
{
    if (static_cast<unsigned>(loc) < LOC_COUNT)
        requested_mask |= 1u << loc;
}

static int failed_before(const char *path)
{
    for (int i = 0; i < failed_count; i++) {
        if (strcmp(failed_files[i], path) == 0)
            return 1;
    }
    return 0;
}

// 0 once `path` is in the table, -1 when it is full. A full table first
// lets go of the files that are gone (pruned, or moved away by archiving).
static int remember_failed(const char *path)
{
    if (failed_count == FAILED_FILES_MAX) {
        int kept = 0;
        for (int i = 0; i < failed_count; i++) {
            struct stat st;
            if (lstat(failed_files[i], &st) != 0)
                continue;
            if (kept != i)
                memcpy(failed_files[kept], failed_files[i], MORVEX_PATH_MAX);
            kept++;
        }
        failed_count = kept;
    }
    if (failed_count == FAILED_FILES_MAX)
        return -1;
    format_path(failed_files[failed_count++], "%s", path);
    return 0;
}

// A storage that is full or failing fails every file alike.
static int storage_failure(int error)
{
    return error == ENOSPC || error == EDQUOT || error == EIO || error == EROFS;
}

static int in_location(const char *path, StorageLocation loc)
{
    const char *dir = log_dir_of(loc);
    if (dir == nullptr)
        return 0;
    size_t len = strlen(dir);
    return strncmp(path, dir, len) == 0 && path[len] == '/';
}

void recovery_request_for(const char *path)
{
    for (int loc = 0; path != nullptr && loc < LOC_COUNT; loc++) {
        if (in_location(path, static_cast<StorageLocation>(loc)))
            recovery_request(static_cast<StorageLocation>(loc));
    }
}

// A file that failed for a reason of its own (a name in its way, a file
// that cannot be read, a child that died on it) is remembered and passed
// over. Recovery gives up on the location only when the storage itself
// failed (full, or failing: the other files would fail the same way), or
// when the table is full; a later request (archiving, or the vacuum once it
// has made room) scans it again.
void recovery_note_failure(const char *path, int error)
{
    if (!storage_failure(error) && (failed_before(path) || remember_failed(path) == 0))
        return;
    for (int loc = 0; loc < LOC_COUNT; loc++) {
        if (in_location(path, static_cast<StorageLocation>(loc)))
            rescan_mask &= ~(1u << loc);
    }
}

// 0 when the entry needed nothing or was queued, -1 when the queue is full.
static int recover_entry(const char *folder, const char *name, int in_set)
{
    char source_name[MORVEX_PATH_MAX + 1];
    if (temp_source_name(name, source_name) == 0) {
        char source[MORVEX_PATH_MAX];
        if (join_path(source, folder, source_name) == 0)
            discard_cut_temp(source);
        return 0;
    }
    int kind = plain_log_name(name);
    // The working files of a log directory are the ones being written.
    if (kind == NOT_A_LOG_NAME || (kind == PLAIN_WORKING && !in_set))
        return 0;
    char path[MORVEX_PATH_MAX];
    char compressed[MORVEX_PATH_MAX];
    struct stat st;
    if (join_path(path, folder, name) != 0 || format_path(compressed, "%s%s", path, COMPRESSED_SUFFIX) != 0 ||
        compression_holds(path) || failed_before(path) || lstat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    if (queued_jobs(FROM_RECOVERY) >= RECOVERY_QUEUE_MAX)
        return -1;
    int job = lstat(compressed, &st) == 0 ? JOB_SETTLE : JOB_COMPRESS;
    return queue_compression(path, job, FROM_RECOVERY) == 0 || queued_jobs(-1) < COMPRESSION_QUEUE_SIZE ? 0 : -1;
}

// A folder of a log directory is listed through a descriptor opened
// without following a link at any component of its path.
struct FolderRecovery {
    const char *folder;
    int in_set;
    int cut;   // the queue filled before the folder was done
};

static int recover_listed(const DirEntry &entry, void *context)
{
    FolderRecovery *f = static_cast<FolderRecovery *>(context);
    f->cut = recover_entry(f->folder, entry.name, f->in_set) < 0;
    return f->cut ? -1 : 0;
}

// 1 when the queue filled before the folder was done.
static int recover_folder(const char *folder, int in_set)
{
    FolderRecovery f = {folder, in_set, 0};
    walk_dir_fd(open_dir_nofollow(folder), recover_listed, &f);
    return f.cut;
}

// An archive set as pruning and the readers know them: a folder, never a
// link, named "last" or with "No." in its name.
static int recover_set(const DirEntry &entry, void *context)
{
    FolderRecovery *f = static_cast<FolderRecovery *>(context);
    char set[MORVEX_PATH_MAX];
    struct stat st;
    if (entry.set.kind == SET_NONE || join_path(set, f->folder, entry.name) != 0 || lstat(set, &st) != 0 ||
        !S_ISDIR(st.st_mode))
        return 0;
    f->cut = recover_folder(set, 1);
    return f->cut ? -1 : 0;
}

static int recover_location(const char *log_dir)
{
    if (recover_folder(log_dir, 0))
        return 1;
    FolderRecovery f = {log_dir, 0, 0};
    walk_dir_fd(open_dir_nofollow(log_dir), recover_set, &f);
    return f.cut;
}

void recovery_forget_dir(const char *dir)
{
    for (int loc = 0; dir != nullptr && loc < LOC_COUNT; loc++) {
        const char *log_dir = log_dir_of(static_cast<StorageLocation>(loc));
        if (log_dir != nullptr && strcmp(log_dir, dir) == 0) {
            requested_mask &= ~(1u << loc);
            rescan_mask &= ~(1u << loc);
        }
    }
}

int recovery_tend(void)
{
    if ((requested_mask | rescan_mask) == 0)
        return 0;
    for (int loc = 0; loc < LOC_COUNT; loc++) {
        uint32_t bit = 1u << loc;
        if (((requested_mask | rescan_mask) & bit) == 0)
            continue;
        requested_mask &= ~bit;
        rescan_mask &= ~bit;
        const char *log_dir = log_dir_of(static_cast<StorageLocation>(loc));
        if (log_dir != nullptr && recover_location(log_dir))
            rescan_mask |= bit;
        if (queued_jobs(-1) > 0)
            return 1;
    }
    return 0;
}
