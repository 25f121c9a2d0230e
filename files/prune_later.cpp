// The pruning of a card's archive sets, put off from archiving until the
// event loop runs: at start the earlier runs' sets beyond the bound are
// removed after the first read instead of before it, a slice per pass of
// the loop. On storage that discards the blocks of every removed file (a
// phone's flash mounted so) each removal waits for the device, and forty
// sets of a busy card hold the start for a tenth of a second or more.
//
// A slice is at most PRUNE_SLICE_ENTRIES entries of one set, so that a set
// of many backups does not hold the reading any longer than a small one:
// at a few hundred microseconds a removal, a pass stays within a few
// milliseconds. Whatever is left when the daemon ends (SIGTERM, a crash)
// is the next start's to prune; a set cut short by it is a set like any
// other then, read back for what is left of it and pruned first.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/files.h"
#include "platform/device.h"

static constexpr int PRUNE_SLICE_ENTRIES = 8;
// While a host run holds the pruning, the loop looks again this often.
static constexpr int32_t HOLD_LOOK_MS = 20;

struct PutOffPruning {
    uint32_t left_mask;            // the locations with pruning left, a bit each
    int64_t below[LOC_COUNT];      // sets numbered so or higher stay
    int32_t keep[LOC_COUNT];
    int batch_loc;                 // whose sets the batch names; NO_BATCH: none
    PruneBatch batch;
    // The set being removed, open from its first slice to its last: the
    // removal goes on in the directory it opened, whatever takes its name
    // meanwhile. -1 between sets.
    int set_fd;
};
static constexpr int NO_BATCH = -1;
static PutOffPruning put_off = {0, {}, {}, NO_BATCH, {}, -1};

static void close_set(void)
{
    if (put_off.set_fd >= 0)
        close(put_off.set_fd);
    put_off.set_fd = -1;
}

// A host run asked for it (`prune-name`) shows the pruning that is left in
// the process name, so that a test knows when it has ended.
static constexpr const char PRUNING_NAME[] = "pruning";
static int32_t name_pruning = -1;
static char own_name[16];
static_assert(sizeof PRUNING_NAME <= sizeof own_name, "a process name holds 15 characters");

static void show_pruning(void)
{
    if (name_pruning < 0) {
        if (host_setting("prune-name", &name_pruning) != 0)
            name_pruning = 0;
        else
            prctl(PR_GET_NAME, own_name, 0, 0, 0);
    }
    if (name_pruning > 0)
        prctl(PR_SET_NAME, put_off.left_mask != 0 ? PRUNING_NAME : own_name, 0, 0, 0);
}

static uint32_t bit_of(StorageLocation loc)
{
    return static_cast<unsigned>(loc) < LOC_COUNT ? 1u << loc : 0;
}

int pruning_left(StorageLocation loc)
{
    return (put_off.left_mask & bit_of(loc)) != 0;
}

static void end_pruning(StorageLocation loc)
{
    put_off.left_mask &= ~bit_of(loc);
    if (put_off.batch_loc == loc) {
        close_set();
        put_off.batch_loc = NO_BATCH;
    }
    show_pruning();
}

void prune_later(StorageLocation loc, int64_t below, int32_t keep, const PruneBatch &found)
{
    uint32_t bit = bit_of(loc);
    if (bit == 0)
        return;
    if (found.due <= 0) {
        end_pruning(loc);
        return;
    }
    put_off.left_mask |= bit;
    put_off.below[loc] = below;
    put_off.keep[loc] = keep;
    close_set();
    put_off.batch_loc = loc;
    put_off.batch = found;
    show_pruning();
}

void prune_drop(StorageLocation loc)
{
    if (pruning_left(loc))
        end_pruning(loc);
}

// The batch of `loc`, found afresh once the one before is used up; 0 while
// a set is due, -1 once none is (or none of a whole batch could go, which
// another pass would find the same).
static int batch_of(StorageLocation loc, int log_fd, const char *dir)
{
    PruneBatch &b = put_off.batch;
    if (put_off.batch_loc == loc && b.next < b.count)
        return 0;
    if (put_off.batch_loc == loc && b.removed == 0)
        return -1;
    close_set();   // another location's set, cut short, is found again by its next scan
    put_off.batch_loc = loc;
    return sets_due_for_pruning(log_fd, dir, put_off.below[loc], put_off.keep[loc], &b, nullptr) > 0 ? 0 : -1;
}

// The next slice of the set being removed, opened at its first one (a set
// that a compression works in, or that does not open, is passed over):
// 1 once the set has gone, 0 while some of it is left, -1 when it stays.
static int remove_slice(int log_fd, const char *dir, const char *name, int entries)
{
    char path[MORVEX_PATH_MAX];
    if (put_off.set_fd < 0) {
        if (join_path(path, dir, name) != 0 || compression_holds(path))
            return -1;
        put_off.set_fd = open_dir_at(log_fd, name);
        if (put_off.set_fd < 0)
            return -1;
    }
    int tried = remove_entries_at(put_off.set_fd, entries);
    if (tried == 0)
        return 0;
    close_set();
    if (tried > 0)
        unlinkat(log_fd, name, AT_REMOVEDIR);
    struct stat st;
    return fstatat(log_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ? 1 : -1;
}

// One slice of the next set of `loc`, of at most `entries` entries; 1 when
// a set went with it.
static int prune_slice(StorageLocation loc, int entries)
{
    const char *dir = log_dir_of(loc);
    int log_fd = dir != nullptr ? open_log_dir(loc, 0) : -1;
    if (log_fd < 0 || batch_of(loc, log_fd, dir) != 0) {
        if (log_fd >= 0)
            close(log_fd);
        end_pruning(loc);
        return 0;
    }
    PruneBatch &b = put_off.batch;
    int gone = remove_slice(log_fd, dir, b.names[b.next], entries);
    close(log_fd);
    if (gone == 0)
        return 0;
    b.next++;
    if (gone < 0)
        return 0;
    b.removed++;
    if (--b.due == 0)
        end_pruning(loc);
    return 1;
}

void prune_step(void)
{
    for (int loc = 0; loc < LOC_COUNT && put_off.left_mask != 0; loc++) {
        if (pruning_left(static_cast<StorageLocation>(loc))) {
            if (!pruning_held())
                prune_slice(static_cast<StorageLocation>(loc), PRUNE_SLICE_ENTRIES);
            return;
        }
    }
}

int32_t prune_wait_ms(void)
{
    if (put_off.left_mask == 0)
        return -1;
    return pruning_held() ? HOLD_LOOK_MS : 0;
}

int prune_now(StorageLocation loc)
{
    int sets = 0;
    while (pruning_left(loc))
        sets += prune_slice(loc, PRUNE_SLICE_ENTRIES);
    return sets;
}
