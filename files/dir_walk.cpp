// The directory routines of archiving: pruning the numbered archive sets
// and removing a tree.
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

static constexpr int NAME_DIGITS_MAX = 255;   // a directory entry name is at most 255 bytes

int is_dot_entry(const char *name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

static int is_digit(char c)
{
    return c >= '0' && c <= '9';
}

void leading_number(const char *name, char *out)
{
    int n = 0;
    if (name != nullptr) {
        while (*name != '\0' && !is_digit(*name))
            name++;
        while (is_digit(*name) && n < NAME_DIGITS_MAX)
            out[n++] = *name++;
    }
    out[n] = '\0';
}

// The first run of digits in the name; a name without digits is set 0, and a
// run too large for 32 bits counts as the largest number.
int32_t set_number(const char *name)
{
    char digits[NAME_DIGITS_MAX + 1] = {};
    leading_number(name, digits);
    long value = strtol(digits, nullptr, 10);
    return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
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
    for (int i = 0; i < kept->count; i++) {
        if (strcmp(kept->paths[i], path) == 0)
            return 1;
    }
    return 0;
}

// The lowest-numbered sets that may go, in the order they go, from one pass
// over the directory: pruning many sets reads it once a batch, not once a set.
static constexpr int PRUNE_BATCH = 16;
struct SetScan {
    int count;                        // every set, the kept ones too
    int found;                        // sets in `lowest`
    ArchiveSet lowest[PRUNE_BATCH];   // by number; among equal ones as read
};

// Takes a set into the batch when its number is among the lowest seen.
static void take_candidate(SetScan *scan, const char *path, const char *name, int32_t n)
{
    int at = scan->found;
    while (at > 0 && scan->lowest[at - 1].number > n)
        at--;
    if (at == PRUNE_BATCH)
        return;
    int moved = (scan->found < PRUNE_BATCH ? scan->found : PRUNE_BATCH - 1) - at;
    memmove(&scan->lowest[at + 1], &scan->lowest[at], size_t(moved) * sizeof(ArchiveSet));
    memcpy(scan->lowest[at].path, path, sizeof scan->lowest[at].path);
    snprintf(scan->lowest[at].name, sizeof scan->lowest[at].name, "%s", name);
    scan->lowest[at].number = n;
    if (scan->found < PRUNE_BATCH)
        scan->found++;
}

// One pass over `dir`: counts the sets, takes the lowest-numbered ones that
// are not kept and raises `largest` to the highest number seen. A symbolic
// link is never a set, whatever it points to.
static int scan_sets(int dir_fd, const char *dir, const KeptSets *kept, SetScan *scan, int32_t *largest)
{
    scan->count = 0;
    scan->found = 0;
    DIR *d = list_dir_at(dir_fd);
    if (d == nullptr)
        return -1;
    while (struct dirent *entry = readdir(d)) {
        if (is_dot_entry(entry->d_name) || strstr(entry->d_name, SET_MARK) == nullptr)
            continue;
        char path[MORVEX_PATH_MAX];
        struct stat st;
        int examined = examine_entry(dir_fd, dir, entry->d_name, path, &st);
        if (examined < 0) {
            closedir(d);
            return -1;
        }
        if (examined > 0 || !S_ISDIR(st.st_mode))
            continue;
        scan->count++;
        int32_t n = set_number(entry->d_name);
        if (n > *largest)
            *largest = n;
        if (!is_kept(kept, path))
            take_candidate(scan, path, entry->d_name, n);
    }
    closedir(d);
    return 0;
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
        if (scan_sets(dir_fd, dir, &kept, &scan, &largest) != 0)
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

// Everything goes through the descriptor of the directory being emptied:
// a directory of the tree swapped for a link meanwhile still has its own
// entries removed, and nothing where the link points. A tree deeper than
// any the daemon makes is left below that depth (a hostile card could nest
// directories until the descriptors or the stack run out).
static constexpr int TREE_DEPTH_MAX = 8;

static int remove_tree_below(int parent_fd, const char *name, int depth)
{
    if (depth > TREE_DEPTH_MAX)
        return -1;
    int fd = open_dir_at(parent_fd, name);
    if (fd < 0)
        return -1;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return -1;
    }
    int removed_one = 0;
    while (struct dirent *entry = readdir(d)) {
        if (is_dot_entry(entry->d_name))
            continue;
        struct stat st;
        if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            remove_tree_below(fd, entry->d_name, depth + 1);
        else
            unlinkat(fd, entry->d_name, 0);
        if (!removed_one) {
            removed_one = 1;
            storage_step_pause();
        }
    }
    closedir(d);
    unlinkat(parent_fd, name, AT_REMOVEDIR);
    return 0;
}

int remove_tree_at(int parent_fd, const char *name)
{
    if (parent_fd < 0 || name == nullptr || is_dot_entry(name))
        return -1;
    return remove_tree_below(parent_fd, name, 0);
}
