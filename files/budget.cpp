// The storage budget of a log directory: everything below it (the working
// set, the backups, the archive sets) takes at most a share of its file
// system, and the file system keeps a share free, so that the logs are
// never what fills a device. It is looked at after every rotation and
// after archiving (at start and at a card's mount), not at every write: in
// between only the working set grows, and room for the whole of it up to
// its size limit is kept within the budget. A check that could not keep it
// because a compression held files (a rotation's newest backups) is made
// again once the compression has ended.
//
// What goes, in this order: the archive sets that pruning has still to
// remove (it was put off after the start's first read), the oldest backups
// of the log directory (all streams of a number at once, as on a full
// storage), then the oldest archive sets, numbered ones by number and
// "last" after them. Never a
// working file, never anything a compression holds (the newest backups
// while they are compressed), never a name the daemon did not make.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/files.h"
#include "files/files_testing.h"

static constexpr uint64_t MIB = 1048576;
// Below a log directory the daemon makes sets and files; deeper trees are
// someone else's, and a walk of a card that anyone may write stays bounded.
static constexpr int WALK_DEPTH_MAX = 4;

static uint64_t share_bytes(uint64_t fs_bytes, StorageShare share)
{
    if (share.amount <= 0)
        return 0;
    if (share.percent)
        return fs_bytes / 100 * uint64_t(share.amount) + fs_bytes % 100 * uint64_t(share.amount) / 100;
    return uint64_t(share.amount) * MIB;
}

BudgetLimits budget_limits(uint64_t fs_bytes, StorageShare max_use, StorageShare keep_free)
{
    if (max_use.amount <= 0)
        return {NO_MAX_USE, share_bytes(fs_bytes, keep_free)};
    uint64_t most = share_bytes(fs_bytes, max_use);
    if (max_use.percent && most > MAX_USE_CAP_BYTES)
        most = MAX_USE_CAP_BYTES;
    return {most, share_bytes(fs_bytes, keep_free)};
}

static int over_max_use(const BudgetLimits &limits, uint64_t used, uint64_t headroom)
{
    return limits.max_use != NO_MAX_USE && (used > limits.max_use || limits.max_use - used < headroom);
}

static int short_of_free(const BudgetLimits &limits, uint64_t room, uint64_t headroom)
{
    return limits.keep_free > 0 && (room < limits.keep_free || room - limits.keep_free < headroom);
}

int over_budget(const BudgetLimits &limits, uint64_t used, uint64_t room, uint64_t headroom)
{
    return over_max_use(limits, used, headroom) || short_of_free(limits, room, headroom);
}

// The bytes below an open directory, links not followed; the descriptor is
// closed.
struct TreeSize {
    int depth;
    uint64_t bytes;
};

static uint64_t tree_bytes(int dir_fd, int depth);

static int add_entry_bytes(const DirEntry &entry, void *context)
{
    TreeSize *t = static_cast<TreeSize *>(context);
    struct stat st;
    if (fstatat(entry.dir_fd, entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    t->bytes += st.st_blocks > 0 ? uint64_t(st.st_blocks) * 512 : 0;
    if (!S_ISDIR(st.st_mode) || t->depth >= WALK_DEPTH_MAX)
        return 0;
    int fd = openat(entry.dir_fd, entry.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        t->bytes += tree_bytes(fd, t->depth + 1);
    return 0;
}

static uint64_t tree_bytes(int dir_fd, int depth)
{
    TreeSize t = {depth, 0};
    walk_dir_fd(dir_fd, add_entry_bytes, &t);
    return t.bytes;
}

// The bytes below the directory `name` of the directory at `dir_fd`.
static uint64_t set_tree_bytes(int dir_fd, const char *name)
{
    int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd < 0 ? 0 : tree_bytes(fd, 1);
}

// ---- the archive sets, oldest first -----------------------------------------

// The order sets go in: by number, "last" after every numbered one, and by
// name among equals so that every set has its place.
struct SetPlace {
    int64_t rank;
    char name[256];
};

static int set_rank(const StoredSet &set, int64_t *rank)
{
    if (set.kind == SET_LAST)
        *rank = int64_t(INT32_MAX) + 1;
    else if (set.kind == SET_NUMBERED)
        *rank = set.number;
    else
        return -1;
    return 0;
}

static int comes_after(const SetPlace &a, int64_t rank, const char *name)
{
    return rank > a.rank || (rank == a.rank && strcmp(name, a.name) > 0);
}

// The first set after `floor` (none yet when its name is empty) that may
// go: 0 with its place in `next`, -1 when there is none.
struct SetSearch {
    const char *dir;
    const SetPlace *floor;
    SetPlace *next;
    int found;
};

static int consider_set(const DirEntry &entry, void *context)
{
    SetSearch *s = static_cast<SetSearch *>(context);
    int64_t rank = 0;
    char path[MORVEX_PATH_MAX];
    struct stat st;
    if (set_rank(entry.set, &rank) != 0 || (s->floor->name[0] != '\0' && !comes_after(*s->floor, rank, entry.name)))
        return 0;
    if (s->found && comes_after(*s->next, rank, entry.name))
        return 0;
    if (join_path(path, s->dir, entry.name) != 0 || fstatat(entry.dir_fd, entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || compression_holds(path))
        return 0;
    s->next->rank = rank;
    snprintf(s->next->name, sizeof s->next->name, "%s", entry.name);
    s->found = 1;
    return 0;
}

static int next_set(int dir_fd, const char *dir, const SetPlace &floor, SetPlace *next)
{
    SetSearch s = {dir, &floor, next, 0};
    if (walk_dir_at(dir_fd, consider_set, &s) != 0)
        return -1;
    return s.found ? 0 : -1;
}

// Removes one set; what it gave back (a set that stays, as on storage that
// turned read-only, gives what did go).
static uint64_t remove_set_tree(int dir_fd, const char *name)
{
    uint64_t before = set_tree_bytes(dir_fd, name);
    remove_tree_at(dir_fd, name);
    struct stat st;
    uint64_t after = fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? set_tree_bytes(dir_fd, name) : 0;
    return before > after ? before - after : 0;
}

// ---- one check ----------------------------------------------------------------

struct BudgetState {
    BudgetLimits limits;
    RoomFigures room;
    uint64_t used;       // what the log directory took before the check
    uint64_t headroom;   // what the working set may still grow by
    uint64_t freed;
};

static int still_over(const BudgetState &b)
{
    uint64_t used = b.used > b.freed ? b.used - b.freed : 0;
    return over_budget(b.limits, used, room_after(b.room, b.freed), b.headroom);
}

// What went, for the one message of a check.
struct BudgetReport {
    int backup_files;
    int32_t newest_backup;   // the range of numbers that went
    int32_t oldest_backup;
    int sets;
    char first_set[256];     // the oldest set that went, and the newest
    char last_set[256];
};

static void remove_backups_over(StorageLocation loc, BudgetState *b, BudgetReport *report)
{
    VacuumStep step;
    while (still_over(*b)) {
        int files = vacuum_oldest_backups(loc, &step);
        if (files == 0)
            return;
        b->freed += step.bytes;
        if (report->backup_files == 0)
            report->oldest_backup = step.number;
        report->newest_backup = step.number;
        report->backup_files += files;
    }
}

static void remove_sets_over(int dir_fd, const char *dir, BudgetState *b, BudgetReport *report)
{
    SetPlace place = {0, ""};
    SetPlace next;
    while (still_over(*b) && next_set(dir_fd, dir, place, &next) == 0) {
        place = next;
        uint64_t bytes = remove_set_tree(dir_fd, place.name);
        struct stat st;
        if (fstatat(dir_fd, place.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && bytes == 0)
            continue;   // it stays; the next one goes in its place
        b->freed += bytes;
        if (report->sets == 0)
            snprintf(report->first_set, sizeof report->first_set, "%s", place.name);
        snprintf(report->last_set, sizeof report->last_set, "%s", place.name);
        report->sets++;
    }
}

static void describe_removal(const BudgetReport &r, char *out, size_t size)
{
    int n = 0;
    if (r.backup_files > 0 && r.newest_backup == r.oldest_backup)
        n = snprintf(out, size, "%d backup files (number %d)", r.backup_files, int(r.oldest_backup));
    else if (r.backup_files > 0)
        n = snprintf(out, size, "%d backup files (numbers %d to %d)", r.backup_files, int(r.newest_backup),
                     int(r.oldest_backup));
    if (n < 0 || size_t(n) >= size || r.sets == 0)
        return;
    const char *and_ = n > 0 ? " and " : "";
    if (r.sets == 1)
        snprintf(out + n, size - size_t(n), "%sarchive set %s", and_, r.first_set);
    else
        snprintf(out + n, size - size_t(n), "%s%d archive sets (%s to %s)", and_, r.sets, r.first_set, r.last_set);
}

// "6144 KiB", or what stands for a rule that is off.
static void kib_text(char *out, size_t size, uint64_t bytes, uint64_t off_value, const char *off_text)
{
    if (bytes == off_value)
        snprintf(out, size, "%s", off_text);
    else
        snprintf(out, size, "%llu KiB", static_cast<unsigned long long>(bytes / 1024));
}

static void report_removal(const char *dir, const BudgetState &b, const BudgetReport &r)
{
    char what[640];
    char most[32];
    char least[32];
    describe_removal(r, what, sizeof what);
    kib_text(most, sizeof most, b.limits.max_use, NO_MAX_USE, "no maximum");
    kib_text(least, sizeof least, b.limits.keep_free, 0, "none");
    uint64_t room = room_after(b.room, 0);
    int over = over_max_use(b.limits, b.used, b.headroom);
    int short_free = short_of_free(b.limits, room, b.headroom);
    const char *why = over && short_free ? "over the maximum and below the free minimum"
                      : over             ? "over the maximum"
                                         : "below the free minimum";
    __android_log_print(ANDROID_LOG_INFO, MORVEX_TAG,
                        "Storage budget of %s: %s removed, %s: the logs took %llu KiB (at most: %s) and %llu KiB "
                        "were free (kept free: %s), with room for a working set of %llu KiB",
                        dir, what, why, static_cast<unsigned long long>(b.used / 1024), most,
                        static_cast<unsigned long long>(room / 1024), least,
                        static_cast<unsigned long long>(b.headroom / 1024));
}

static int measure(StorageLocation loc, int dir_fd, BudgetState *b)
{
    if (room_of(loc, dir_fd, &b->room) != 0)
        return -1;
    int fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    b->used = fd >= 0 ? tree_bytes(fd, 1) : 0;
    b->limits = budget_limits(b->room.total_blocks * b->room.block_size, config.max_use, config.keep_free);
    int32_t limit = size_limit_for(loc);
    b->headroom = limit > 0 ? uint64_t(limit) : 0;
    b->freed = 0;
    return 0;
}

// Locations whose last check ended over the budget while a compression
// held some of their files: those may go once it ends, and are looked at
// again then rather than at the next rotation.
static uint32_t recheck_mask = 0;

static void note_recheck(StorageLocation loc, int due)
{
    uint32_t bit = 1u << loc;
    recheck_mask = due ? recheck_mask | bit : recheck_mask & ~bit;
}

void budget_check(StorageLocation loc)
{
    if (static_cast<unsigned>(loc) >= LOC_COUNT)
        return;
    note_recheck(loc, 0);
    const char *dir = log_dir_of(loc);
    int dir_fd = dir != nullptr ? open_log_dir(loc, 0) : -1;
    if (dir_fd < 0)
        return;
    BudgetState b;
    int over = measure(loc, dir_fd, &b) == 0 && still_over(b);
    if (over && pruning_left(loc) && prune_now(loc) > 0)   // its sets go before anything of the budget's
        over = measure(loc, dir_fd, &b) == 0 && still_over(b);
    if (over) {
        BudgetReport report = {0, 0, 0, 0, "", ""};
        remove_backups_over(loc, &b, &report);
        remove_sets_over(dir_fd, dir, &b, &report);
        if (report.backup_files > 0 || report.sets > 0)
            report_removal(dir, b, report);
        note_recheck(loc, still_over(b) && compression_holds(dir));
    }
    close(dir_fd);
}

void budget_recheck(void)
{
    for (int loc = 0; loc < LOC_COUNT && recheck_mask != 0; loc++) {
        const char *dir = log_dir_of(static_cast<StorageLocation>(loc));
        if ((recheck_mask & (1u << loc)) == 0 || (dir != nullptr && compression_holds(dir)))
            continue;
        budget_check(static_cast<StorageLocation>(loc));
    }
}
