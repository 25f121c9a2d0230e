// Archiving what an earlier run left in a log directory: its files move into
// an archive set, the folder "last" on internal storage, a numbered and
// time-stamped folder on the storage cards. Only renames happen here, so the
// sources open at once; the plain files are compressed in the background
// afterwards (recovery.cpp).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include "files/compress_queue.h"
#include "files/files_testing.h"

// The flag of archived_mask that stands for a card, as a mask of its one
// bit (not a bit number), set once the card has been archived in this run.
// The internal location is archived at every start and has none.
static constexpr uint32_t archived_flag[LOC_COUNT] = {
    0,   // LOC_INTERNAL
    2,   // LOC_EXTERNAL
    1,   // LOC_SECONDARY
};

ArchiveRecord archive_record = {0, 0};

// The number of sets a card keeps when it is archived.
static int32_t sets_to_keep(void)
{
    return archive_record.sets_kept != 0 ? archive_record.sets_kept : config.backup_sets;
}

int low_space(uint64_t free_bytes)
{
    return free_bytes < LOW_SPACE_BYTES;
}

// What one archive works on: the log directory and the set, each by its
// descriptor, and their paths for the compression queue and the messages.
struct ArchiveMove {
    StorageLocation loc;
    int log_fd;
    int set_fd;
    const char *log_dir;
    char folder[MORVEX_PATH_MAX];
    int sync_each;   // a compression works in the log directory (see move_into_set)
};

// What goes into a set: every name that holds ".gz", whatever it is, and the
// working files and backups still plain because their compression had not
// ended, when they are plain files. Anything else of such a name (a link, a
// directory, a FIFO) was never the daemon's, and archiving moves only what
// the daemon wrote: it stays where it is.
static int moves_into_set(int log_fd, const char *name)
{
    if (strstr(name, COMPRESSED_SUFFIX) != nullptr)
        return 1;
    struct stat st;
    return plain_log_name(name) != NOT_A_LOG_NAME && fstatat(log_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode);
}

// Before anything moves: a temporary output whose source is still there is
// an unfinished compression and goes; and a set keeps one variant of each
// name, so the other variant already in the set goes unless it comes along
// too (then the two are what an interrupted compression left, for recovery
// to settle). A file held by a compression is never touched.
static void prepare_move(const ArchiveMove &m, const char *name)
{
    char other[MORVEX_PATH_MAX + 1];
    char here[MORVEX_PATH_MAX];
    char there[MORVEX_PATH_MAX];
    if (temp_source_name(name, other) == 0) {
        if (join_path(here, m.log_dir, other) == 0)
            discard_cut_temp(here);
        return;
    }
    if (!moves_into_set(m.log_fd, name) || counterpart_name(name, other) != 0)
        return;
    if (join_path(there, m.folder, other) != 0)
        return;
    struct stat st;
    if (fstatat(m.log_fd, other, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        fstatat(m.set_fd, other, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && !compression_holds(there))
        unlinkat(m.set_fd, other, 0);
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
static int drop_unmoved(int log_fd, const char *name)
{
    if (plain_log_name(name) != NOT_A_LOG_NAME)
        return 0;
    char plain[MORVEX_PATH_MAX + 1];
    struct stat st;
    return counterpart_name(name, plain) != 0 || fstatat(log_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
           !S_ISREG(st.st_mode);
}

// One file under two names, in the set and in the log directory: a rename
// between the two that a power loss caught with both directories' entries
// on the storage. A rename of one name onto the other would do nothing;
// the name in the log directory goes, and the file is archived once.
static int under_both_names(const ArchiveMove &m, const char *name)
{
    struct stat here;
    struct stat there;
    return fstatat(m.log_fd, name, &here, AT_SYMLINK_NOFOLLOW) == 0 &&
           fstatat(m.set_fd, name, &there, AT_SYMLINK_NOFOLLOW) == 0 && same_file(here, there);
}

// An entry that goes into the set moves there; one whose name does not fit
// a path buffer, or that a compression holds, stays where it is: archiving
// never waits for a compression, and what stays is archived by the next
// start.
static void move_entry(const ArchiveMove &m, const char *name)
{
    if (!moves_into_set(m.log_fd, name))
        return;
    char from[MORVEX_PATH_MAX];
    char to[MORVEX_PATH_MAX];
    if (join_path(from, m.log_dir, name) != 0 || join_path(to, m.folder, name) != 0)
        return;
    if (compression_holds(from) || compression_holds(to))
        return;
    if (under_both_names(m, name)) {
        unlinkat(m.log_fd, name, 0);
        return;
    }
    if (renameat(m.log_fd, name, m.set_fd, name) == 0) {
        if (m.sync_each)
            sync_dir(m.set_fd);
        storage_step_pause();
    } else if (drop_unmoved(m.log_fd, name)) {
        unlinkat(m.log_fd, name, 0);
    }
}

struct ArchiveStep {
    const ArchiveMove *m;
    void (*act)(const ArchiveMove &m, const char *name);
};

static int archive_entry(const DirEntry &entry, void *context)
{
    const ArchiveStep *step = static_cast<const ArchiveStep *>(context);
    step->act(*step->m, entry.name);
    return 0;
}

static void for_each_entry(const ArchiveMove &m, void (*act)(const ArchiveMove &m, const char *name))
{
    ArchiveStep step = {&m, act};
    walk_dir_at(m.log_fd, archive_entry, &step);
}

// A set is filled under a mark, the file ARCHIVING_MARK in it, so that an
// archive cut short by a kill or a power loss is finished into the same set
// at the next start and one run never spans two sets:
//   1. the set is made and its parent, the log directory, synced;
//   2. the mark is made in the set and the set synced;
//   3. the files are renamed into the set;
//   4. the set, then the log directory, are synced: the new names first, so
//      that the old ones never go before the new ones are on the storage;
//   5. the mark goes, and the set is synced again.
// A start that finds a marked set moves what is left into it (a file that
// is already there under the same inode keeps only that name), then takes
// the mark away. The reader passes over the mark like any name not its own.

static void begin_filling(const ArchiveMove &m)
{
    int fd = openat(m.set_fd, ARCHIVING_MARK, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
    if (fd >= 0)
        close(fd);
    sync_dir(m.set_fd);
}

static void end_filling(const ArchiveMove &m)
{
    if (sync_dir(m.set_fd) != 0 || sync_dir(m.log_fd) != 0)
        return;   // the mark stays: the next start looks at the set again
    unlinkat(m.set_fd, ARCHIVING_MARK, 0);
    sync_dir(m.set_fd);
}

static int being_filled(int set_fd)
{
    struct stat st;
    return fstatat(set_fd, ARCHIVING_MARK, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The whole archive of one log directory into the set. The compressions
// that still work on files of the log directory are not waited for: the
// files they hold stay where they are. Such a compression syncs the log
// directory when it has renamed its output, which can put a file's removal
// from the log directory on the storage before its name in the set: while
// one works there, the set is synced after every rename into it.
static void move_into_set(ArchiveMove &m)
{
    m.sync_each = compression_holds(m.log_dir);
    begin_filling(m);
    for_each_entry(m, prepare_move);
    for_each_entry(m, move_entry);
    end_filling(m);
    recovery_request(m.loc);
}

// The set `name` of the log directory, made unless it is there, into `m`:
// 0 once it is a directory (a link is none, and is not followed), else -1.
// Without it nothing moves: every rename into it would fail, and the earlier
// run's files are better where they are (its plain backups are still
// compressed there).
static int open_set(ArchiveMove *m, const char *name)
{
    join_path(m->folder, m->log_dir, name);
    m->set_fd = make_dir_at(m->log_fd, name) == 0 ? open_dir_at(m->log_fd, name) : -1;
    if (m->set_fd >= 0)
        return 0;
    int error = errno;
    __android_log_print(ANDROID_LOG_ERROR, MORVEX_TAG, "Archive set %s cannot be made: %s; the earlier logs stay in %s",
                        m->folder, strerror(error), m->log_dir);
    return -1;
}

// 0 with the log directory of `loc` open in `m`; -1 where there is none
// (the first start of a device) or it is refused.
static int open_archive(ArchiveMove *m, StorageLocation loc)
{
    m->loc = loc;
    m->log_dir = log_dir_of(loc);
    m->set_fd = -1;
    m->folder[0] = '\0';
    m->sync_each = 0;
    m->log_fd = open_log_dir(loc, 0);
    return m->log_fd >= 0 ? 0 : -1;
}

static void close_archive(ArchiveMove *m)
{
    if (m->set_fd >= 0)
        close(m->set_fd);
    close(m->log_fd);
}

static int archive_internal(void)
{
    ArchiveMove m;
    if (open_archive(&m, LOC_INTERNAL) != 0)
        return 0;
    if (open_set(&m, LAST_SET) != 0) {
        recovery_request(LOC_INTERNAL);
    } else {
        prune_archive_sets(m.set_fd, m.folder, 1);
        move_into_set(m);
    }
    close_archive(&m);
    return 1;
}

// A card that is nearly full keeps no more than the default number of sets.
static void apply_low_space_rule(int log_fd, const char *log_dir)
{
    struct statfs fs;
    if (fstatfs(log_fd, &fs) != 0) {
        int error = errno;
        __android_log_print(ANDROID_LOG_ERROR, MORVEX_TAG, "Error on morvex statfs: %s errno=%d(%s)\n", log_dir,
                            error, strerror(error));
        return;
    }
    // Both fields are 32 bits wide on the device; the product is not.
    uint64_t free_bytes = static_cast<uint64_t>(fs.f_bfree) * static_cast<uint64_t>(fs.f_bsize);
    if (!low_space(free_bytes))
        return;
    archive_record.sets_kept = LOW_SPACE_BACKUP_SETS;
    __android_log_print(ANDROID_LOG_WARN, MORVEX_TAG, "%s free space size < 1G, only save the lastest %d log folders",
                        log_dir, LOW_SPACE_BACKUP_SETS);
}

// The name of the new set: numbered one above the highest set, stamped with
// the local time; "last" when either is unknown.
static void new_set_name(char *out, int32_t highest)
{
    time_t now = time(nullptr);
    const struct tm *t = localtime(&now);
    if (highest < 0 || t == nullptr) {
        format_path(out, "%s", LAST_SET);
        return;
    }
    format_set_name(out, MORVEX_PATH_MAX, static_cast<int64_t>(highest) + 1, *t);
}

static int missing_working_files(int log_fd)
{
    int missing = 0;
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        struct stat st;
        if (!channel_present(i) || fstatat(log_fd, channel_file_names[i].text, &st, AT_SYMLINK_NOFOLLOW) != 0)
            missing++;
    }
    return missing;
}

struct UnfinishedSearch {
    int log_fd;
    char *out;
    int found;
};

static int look_for_mark(const DirEntry &entry, void *context)
{
    UnfinishedSearch *u = static_cast<UnfinishedSearch *>(context);
    if (entry.set.kind == SET_NONE)
        return 0;
    int set_fd = open_dir_at(u->log_fd, entry.name);
    if (set_fd < 0)
        return 0;
    u->found = being_filled(set_fd) && format_path(u->out, "%s", entry.name) == 0;
    close(set_fd);
    return u->found ? -1 : 0;
}

// A set of the log directory (a directory, never a link, named "last" or
// with "No." in its name) that still holds the mark of its filling: its
// name into `out` and 1, else 0.
static int unfinished_set(int log_fd, char *out)
{
    UnfinishedSearch u = {log_fd, out, 0};
    walk_dir_at(log_fd, look_for_mark, &u);
    return u.found;
}

// The sets beyond the bound are pruned once the sources are read (the
// new set, numbered above every one seen here, is never among them); only
// the scan that numbers the new set is made now. The highest number seen,
// -1 when the directory cannot be read.
static int32_t put_off_pruning(const ArchiveMove &m)
{
    PruneBatch found;
    int32_t highest = 0;
    if (sets_due_for_pruning(m.log_fd, m.log_dir, INT64_MAX, sets_to_keep(), &found, &highest) < 0) {
        prune_drop(m.loc);
        return -1;
    }
    prune_later(m.loc, int64_t(highest) + 1, sets_to_keep(), found);
    return highest;
}

static int archive_removable(StorageLocation loc)
{
    uint32_t flag = archived_flag[loc];
    ArchiveMove m;
    if ((archive_record.archived_mask & flag) != 0 || open_archive(&m, loc) != 0)
        return 0;
    char name[MORVEX_PATH_MAX];
    if (unfinished_set(m.log_fd, name)) {
        archive_record.archived_mask |= flag;
        if (open_set(&m, name) == 0)
            move_into_set(m);
        close_archive(&m);
        return 1;
    }
    apply_low_space_rule(m.log_fd, m.log_dir);
    int32_t highest = put_off_pruning(m);
    new_set_name(name, highest);
    int missing = missing_working_files(m.log_fd);
    archive_record.archived_mask |= flag;
    // No earlier run wrote here: the backups left behind stay where they are,
    // and only what compressions left unfinished is seen to.
    if (missing == LOG_CHANNEL_COUNT || open_set(&m, name) != 0)
        recovery_request(loc);
    else
        move_into_set(m);
    close_archive(&m);
    return 1;
}

// Whatever the archive did, the location then keeps to its storage budget:
// at start, the earlier runs' sets may hold more than it allows.
int archive_location(StorageLocation loc)
{
    int archived = 0;
    switch (loc) {
    case LOC_INTERNAL:
        archived = archive_internal();
        break;
    case LOC_EXTERNAL:
    case LOC_SECONDARY:
        archived = archive_removable(loc);
        break;
    default:
        return 0;
    }
    budget_check(loc);
    return archived;
}
