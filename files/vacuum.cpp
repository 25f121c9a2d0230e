// Making room on a full storage: the oldest rotation backups of a log
// directory go first, all those of the highest number at once, so that the
// five streams keep histories of the same length. Before them go the
// archive sets that pruning has still to remove (it runs after the start's
// first read), which would go anyway. Nothing else is ever removed here:
// not a working file, not another archive set, not a file a
// compression still reads or writes, and not the ".part" file of one. Once
// room has been made, recovery looks at the directory again: a backup whose
// compression failed for lack of room is compressed now, and the storage
// keeps more history for it.
//
// A removal must be of use to the write that asked for it: the file
// system's figures tell beforehand whether the backups would give the log
// user room (a file system filled into the blocks it keeps for root gives
// it none, whatever goes), and none goes when all of them together would
// not.
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/compress_queue.h"

static constexpr int64_t NO_CEILING = int64_t(INT32_MAX) + 1;

// A backup that may go: its path fits and no compression holds it.
static int removable(const char *dir, const char *name, char *path)
{
    return join_path(path, dir, name) == 0 && compression_holds(path) == 0;
}

// The number of a backup a vacuum may take: plain or compressed, never the
// temporary output of a compression; -1 for every other name.
static int64_t vacuum_number(const StoredName &name)
{
    return name.kind == NAME_BACKUP && name.form != FORM_TEMPORARY ? name.number : -1;
}

struct HighestBackup {
    const char *dir;
    int64_t ceiling;
    int32_t highest;
};

static int note_highest(const DirEntry &entry, void *context)
{
    HighestBackup *h = static_cast<HighestBackup *>(context);
    int64_t n = vacuum_number(entry.file);
    char path[MORVEX_PATH_MAX];
    if (n > h->highest && n < h->ceiling && removable(h->dir, entry.name, path))
        h->highest = int32_t(n);
    return 0;
}

// The highest number below `ceiling` among the backups that may go; -1 when
// there is none (or the directory cannot be read).
static int32_t highest_backup(int dir_fd, const char *dir, int64_t ceiling)
{
    HighestBackup h = {dir, ceiling, -1};
    return walk_dir_at(dir_fd, note_highest, &h) == 0 ? h.highest : -1;
}

struct BackupTake {
    const char *dir;
    int32_t number;
    int remove;
    uint64_t bytes;
    int removed;
};

static int take_backup(const DirEntry &entry, void *context)
{
    BackupTake *t = static_cast<BackupTake *>(context);
    char path[MORVEX_PATH_MAX];
    struct stat st;
    if (vacuum_number(entry.file) != t->number || !removable(t->dir, entry.name, path) ||
        fstatat(entry.dir_fd, entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    if (!t->remove) {
        t->bytes += bytes_freed_by(st);
    } else if (unlinkat(entry.dir_fd, entry.name, 0) == 0) {
        t->bytes += bytes_freed_by(st);
        t->removed++;
    }
    return 0;
}

// What the files of one number give back: removed when `remove` is set
// (then only what did go counts), else only measured. Returns how many
// files went.
static int take_backups(int dir_fd, const char *dir, int32_t number, int remove, uint64_t *bytes)
{
    BackupTake t = {dir, number, remove, 0, 0};
    walk_dir_at(dir_fd, take_backup, &t);
    *bytes = t.bytes;
    return t.removed;
}

// A number whose files all resist removal is passed over for the next
// lower one.
int vacuum_oldest_backups(StorageLocation loc, VacuumStep *step)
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
        uint64_t bytes = 0;
        removed = take_backups(dir_fd, dir, number, 1, &bytes);
        if (removed > 0) {
            if (step != nullptr)
                *step = {number, bytes};
            recovery_request(loc);
            break;
        }
        ceiling = number;
    }
    close(dir_fd);
    return removed;
}

// The lowest backup number down to which removing every number gives the
// log user `wanted` bytes; -1 when even all of them would not.
static int32_t lowest_number_needed(int dir_fd, const char *dir, const RoomFigures &room, uint64_t wanted)
{
    uint64_t freed = 0;
    for (int64_t ceiling = NO_CEILING;;) {
        int32_t number = highest_backup(dir_fd, dir, ceiling);
        if (number < 0)
            return -1;
        uint64_t bytes = 0;
        take_backups(dir_fd, dir, number, 0, &bytes);
        freed += bytes;
        if (room_after(room, freed) >= wanted)
            return number;
        ceiling = number;
    }
}

int vacuum_for_write(StorageLocation loc, int fd, size_t need)
{
    const char *dir = log_dir_of(loc);
    RoomFigures room;
    if (dir == nullptr || room_of(loc, fd, &room) != 0)
        return 0;
    // A block more than the text: the file's last block may be full.
    uint64_t wanted = uint64_t(need) + room.block_size;
    if (room_after(room, 0) >= wanted)
        return 0;   // the room is there already: another writer took it meanwhile, or it is not ours to use
    int pruned = prune_now(loc);
    if (pruned > 0 && (room_of(loc, fd, &room) != 0 || room_after(room, 0) >= wanted))
        return pruned;
    int dir_fd = open_log_dir(loc, 0);
    if (dir_fd < 0)
        return pruned;
    int32_t lowest = lowest_number_needed(dir_fd, dir, room, wanted);
    close(dir_fd);
    if (lowest < 0)
        return pruned;
    int removed = 0;
    VacuumStep step = {INT32_MAX, 0};
    while (step.number > lowest) {
        int files = vacuum_oldest_backups(loc, &step);
        if (files == 0)
            break;
        removed += files;
    }
    return removed + pruned;
}
