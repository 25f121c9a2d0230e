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
// scan runs from the event loop once the sources are open and the pruning
// that archiving put off there has ended, and only while the queue is
// empty. It queues at most RECOVERY_QUEUE_MAX jobs and scans
// again when those are done. A file whose job failed is passed over by the
// rescans for the rest of the run; a failure of the storage itself gives up
// on the location until it is asked for again (recovery_due.cpp).
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/compress_queue.h"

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
        compression_holds(path) || recovery_failed_before(path) || lstat(path, &st) != 0 || !S_ISREG(st.st_mode))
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

int recovery_tend(void)
{
    if (!recovery_due())
        return 0;
    for (int loc = 0; loc < LOC_COUNT; loc++) {
        StorageLocation where = static_cast<StorageLocation>(loc);
        // The sets that pruning is still to remove are not worth compressing,
        // nor a set while it is removed: the scan comes once it has ended.
        if (pruning_left(where) || !take_due_location(where))
            continue;
        const char *log_dir = log_dir_of(where);
        if (log_dir != nullptr && recover_location(log_dir))
            rescan_later(where);
        if (queued_jobs(-1) > 0)
            return 1;
    }
    return 0;
}
