// What recovery has to do: the locations whose log directories are due for
// a scan, and the files whose recovery failed in this run, which no scan
// queues again. Archiving, the vacuum and a full queue ask for scans here;
// the child's end reports the failures of recovery's jobs here; the scan
// itself (recovery.cpp) takes what is due. Nothing here queues a job, so
// that the queue's layers below the scan can report to it.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "files/compress_queue.h"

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

int recovery_due(void)
{
    return (requested_mask | rescan_mask) != 0;
}

int take_due_location(StorageLocation loc)
{
    uint32_t bit = 1u << loc;
    if (((requested_mask | rescan_mask) & bit) == 0)
        return 0;
    requested_mask &= ~bit;
    rescan_mask &= ~bit;
    return 1;
}

void rescan_later(StorageLocation loc)
{
    rescan_mask |= 1u << loc;
}

int recovery_failed_before(const char *path)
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
static int is_storage_failure(int error)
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
    if (!is_storage_failure(error) && (recovery_failed_before(path) || remember_failed(path) == 0))
        return;
    for (int loc = 0; loc < LOC_COUNT; loc++) {
        if (in_location(path, static_cast<StorageLocation>(loc)))
            rescan_mask &= ~(1u << loc);
    }
}

void recovery_forget_dir(const char *dir)
{
    for (int loc = 0; dir != nullptr && loc < LOC_COUNT; loc++) {
        const char *log_dir = log_dir_of(static_cast<StorageLocation>(loc));
        if (log_dir != nullptr && strcmp(log_dir, dir) == 0)
            take_due_location(static_cast<StorageLocation>(loc));
    }
}
