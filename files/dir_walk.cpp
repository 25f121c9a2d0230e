// The directory routines of archiving: pruning the numbered archive sets,
// at once or a slice at a time, and removing a tree.
//
// The names walked here lie on removable storage that anyone may have
// written to, so no walk follows a symbolic link and no routine acts on a
// name that its path buffer had to cut short (the shorter name could be
// another entry, or "..").

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/files.h"
#include "files/files_testing.h"

static constexpr size_t NAME_DIGITS_MAX = 255;   // a directory entry name is at most 255 bytes

int is_dot_entry(const char *name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// The walk of an open listing, closed at the end. A failure of readdir
// ends the listing as its end does.
static int walk_listing(DIR *d, DirVisitor visit, void *context)
{
    int walked = 0;
    DirEntry entry;
    entry.dir_fd = dirfd(d);
    while (struct dirent *found = readdir(d)) {
        if (is_dot_entry(found->d_name))
            continue;
        entry.name = found->d_name;
        parse_file_name(entry.name, &entry.file);
        parse_set_name(entry.name, &entry.set);
        if (visit(entry, context) != 0) {
            walked = -1;
            break;
        }
    }
    closedir(d);
    return walked;
}

int walk_dir_at(int dir_fd, DirVisitor visit, void *context)
{
    DIR *d = list_dir_at(dir_fd);
    return d != nullptr ? walk_listing(d, visit, context) : -1;
}

int walk_dir_fd(int fd, DirVisitor visit, void *context)
{
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return walk_listing(d, visit, context);
}

void leading_number(const char *name, char *out)
{
    size_t n = 0;
    if (name != nullptr) {
        const char *digits;
        n = first_digit_run(name, strlen(name), &digits);
        n = n < NAME_DIGITS_MAX ? n : NAME_DIGITS_MAX;
        memcpy(out, digits, n);
    }
    out[n] = '\0';
}

// The path of a directory entry and its status, a link not followed. 1 when
// the path does not fit its buffer: the entry is passed over (no name of
// the daemon's is that long, and the cut path would name another entry);
// -1 when it cannot be examined.
static int examine_entry(int dir_fd, const char *dir, const char *name, char *path, struct stat *st)
{
    if (join_path(path, dir, name) != 0)
        return 1;
    return fstatat(dir_fd, name, st, AT_SYMLINK_NOFOLLOW) != 0 ? -1 : 0;
}

struct ArchiveSet {
    char path[MORVEX_PATH_MAX];
    char name[NAME_DIGITS_MAX + 1];
    int32_t number;
};

// Sets that pruning leaves where they are: one that a compression still
// works in, and one that is still there after its removal (storage mounted
// read-only, a file inside that cannot go). A bounded list for one call of
// prune_archive_sets; once it is full, pruning ends there.
static constexpr int KEPT_SETS_MAX = 16;
struct KeptSets {
    int count;
    char paths[KEPT_SETS_MAX][MORVEX_PATH_MAX];
};

static int is_kept(const KeptSets *kept, const char *path)
{
    for (int i = 0; kept != nullptr && i < kept->count; i++) {
        if (strcmp(kept->paths[i], path) == 0)
            return 1;
    }
    return 0;
}

// The lowest-numbered sets that may go, in the order they go, from one pass
// over the directory (PRUNE_BATCH_SETS of them): pruning many sets reads it
// once a batch, not once a set.
struct SetScan {
    int count;                        // every set, the kept ones too
    int found;                        // sets in `lowest`
    ArchiveSet lowest[PRUNE_BATCH_SETS];   // by number; among equal ones as read
};

// Takes a set into the batch when its number is among the lowest seen.
static void take_candidate(SetScan *scan, const char *path, const char *name, int32_t n)
{
    int at = scan->found;
    while (at > 0 && scan->lowest[at - 1].number > n)
        at--;
    if (at == PRUNE_BATCH_SETS)
        return;
    int moved = (scan->found < PRUNE_BATCH_SETS ? scan->found : PRUNE_BATCH_SETS - 1) - at;
    memmove(&scan->lowest[at + 1], &scan->lowest[at], size_t(moved) * sizeof(ArchiveSet));
    memcpy(scan->lowest[at].path, path, sizeof scan->lowest[at].path);
    snprintf(scan->lowest[at].name, sizeof scan->lowest[at].name, "%s", name);
    scan->lowest[at].number = n;
    if (scan->found < PRUNE_BATCH_SETS)
        scan->found++;
}

struct SetWalk {
    const char *dir;
    int64_t below;   // sets numbered this or higher are not looked at
    const KeptSets *kept;
    SetScan *scan;
    int32_t *largest;
};

static int scan_set(const DirEntry &entry, void *context)
{
    SetWalk *w = static_cast<SetWalk *>(context);
    if (entry.set.kind != SET_NUMBERED)
        return 0;
    char path[MORVEX_PATH_MAX];
    struct stat st;
    int examined = examine_entry(entry.dir_fd, w->dir, entry.name, path, &st);
    if (examined < 0)
        return -1;
    if (examined > 0 || !S_ISDIR(st.st_mode))
        return 0;
    int32_t n = entry.set.number;
    if (n > *w->largest)
        *w->largest = n;
    if (n >= w->below)
        return 0;
    w->scan->count++;
    if (!is_kept(w->kept, path))
        take_candidate(w->scan, path, entry.name, n);
    return 0;
}

// One pass over `dir`: counts the sets numbered below `below`, takes the
// lowest-numbered ones that are not kept and raises `largest` to the
// highest number seen. A symbolic link is never a set, whatever it points
// to.
static int scan_sets(int dir_fd, const char *dir, int64_t below, const KeptSets *kept, SetScan *scan,
                     int32_t *largest)
{
    scan->count = 0;
    scan->found = 0;
    SetWalk w = {dir, below, kept, scan, largest};
    return walk_dir_at(dir_fd, scan_set, &w);
}

// Whether the set is gone; one that a compression still works in is not
// touched.
static int remove_set(int dir_fd, const ArchiveSet &set)
{
    if (compression_holds(set.path))
        return 0;
    remove_tree_at(dir_fd, set.name);
    struct stat st;
    return fstatat(dir_fd, set.name, &st, AT_SYMLINK_NOFOLLOW) != 0;
}

// The sets are counted whether they can go or not, and the lowest-numbered
// ones that can go are removed until `keep` - 1 are left, or none that can
// go is left. Ends in two cases the plain rule would loop on:
// - `keep` below 1 asks for no sensible number of sets (the option scanner
//   passes negative -b values through); nothing is removed then, rather than
//   every set, and the highest number is still returned so that numbering
//   goes on.
// - a set that stays: it is passed over, and the next one goes in its place.
// In both the highest number seen is returned, and the caller makes a new
// numbered set rather than falling back to "last", where files of the same
// name would be overwritten.
int prune_archive_sets(int dir_fd, const char *dir, int32_t keep)
{
    if (dir_fd < 0 || dir == nullptr)
        return -1;
    int32_t largest = 0;
    KeptSets kept;
    kept.count = 0;
    // A batch used up with sets still due is followed by another pass.
    for (;;) {
        SetScan scan;
        if (scan_sets(dir_fd, dir, INT64_MAX, &kept, &scan, &largest) != 0)
            return -1;
        int32_t count = scan.count;
        for (int i = 0; i < scan.found; i++) {
            if (keep < 1 || count < keep)
                return largest;
            const char *path = scan.lowest[i].path;
            if (!remove_set(dir_fd, scan.lowest[i])) {
                if (kept.count == KEPT_SETS_MAX)
                    return largest;
                memcpy(kept.paths[kept.count++], path, sizeof scan.lowest[i].path);
                continue;
            }
            if (count == keep)
                return largest;
            count--;
        }
        if (scan.found == 0 || keep < 1 || count < keep)
            return largest;
    }
}

int sets_due_for_pruning(int dir_fd, const char *dir, int64_t below, int32_t keep, PruneBatch *batch,
                         int32_t *largest)
{
    batch->count = 0;
    batch->next = 0;
    batch->removed = 0;
    batch->due = 0;
    if (dir_fd < 0 || dir == nullptr)
        return -1;
    SetScan scan;
    int32_t highest = 0;
    if (scan_sets(dir_fd, dir, below, nullptr, &scan, &highest) != 0)
        return -1;
    if (largest != nullptr)
        *largest = highest;
    if (keep < 1 || scan.count < keep)
        return 0;
    for (int i = 0; i < scan.found; i++)
        memcpy(batch->names[i], scan.lowest[i].name, sizeof batch->names[i]);
    batch->count = scan.found;
    batch->due = scan.count - (keep - 1);
    return batch->due;
}

// Everything goes through the descriptor of the directory being emptied:
// a directory of the tree swapped for a link meanwhile still has its own
// entries removed, and nothing where the link points. A tree deeper than
// any the daemon makes is left below that depth (a hostile card could nest
// directories until the descriptors or the stack run out).
static constexpr int TREE_DEPTH_MAX = 8;

// A removal may stop after `limit` entries of its own directory (0: none),
// the ones below them counted with the entry that holds them.
struct TreeRemoval {
    int depth;
    int removed_one;
    int limit;
    int tried;
    int gone;
};

static int remove_tree_below(int parent_fd, const char *name, int depth);

static int remove_entry(const DirEntry &entry, void *context)
{
    TreeRemoval *r = static_cast<TreeRemoval *>(context);
    struct stat st;
    if (fstatat(entry.dir_fd, entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    if (S_ISDIR(st.st_mode)) {
        remove_tree_below(entry.dir_fd, entry.name, r->depth + 1);
        r->gone += fstatat(entry.dir_fd, entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0;
    } else {
        r->gone += unlinkat(entry.dir_fd, entry.name, 0) == 0;
    }
    if (!r->removed_one) {
        r->removed_one = 1;
        storage_step_pause();
    }
    r->tried++;
    return r->limit > 0 && r->tried >= r->limit ? -1 : 0;
}

static int remove_tree_below(int parent_fd, const char *name, int depth)
{
    if (depth > TREE_DEPTH_MAX)
        return -1;
    int fd = open_dir_at(parent_fd, name);
    if (fd < 0)
        return -1;
    TreeRemoval r = {depth, 0, 0, 0, 0};
    if (walk_dir_fd(fd, remove_entry, &r) != 0)
        return -1;
    unlinkat(parent_fd, name, AT_REMOVEDIR);
    return 0;
}

int remove_tree_at(int parent_fd, const char *name)
{
    if (parent_fd < 0 || name == nullptr || is_dot_entry(name))
        return -1;
    return remove_tree_below(parent_fd, name, 0);
}

int remove_entries_at(int dir_fd, int entries)
{
    if (dir_fd < 0 || entries < 1)
        return -1;
    TreeRemoval slice = {0, 0, entries, 0, 0};
    if (walk_dir_at(dir_fd, remove_entry, &slice) == 0)
        return 1;
    return slice.tried >= entries && slice.gone > 0 ? 0 : -1;
}
