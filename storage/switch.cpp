// Carrying the working files written so far along when logging moves to
// another location (location.cpp moves it).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/files.h"
#include "storage/storage.h"

static constexpr mode_t COPIED_FILE_MODE = 0755;
static constexpr int COPY_CHUNK = 4095;

// Appends all of `src` onto `dst`; -1 as soon as a read or a write fails.
static int append_file(int src, int dst)
{
    char chunk[COPY_CHUNK];
    for (;;) {
        ssize_t n = read(src, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return 0;
        if (write_all(dst, chunk, static_cast<size_t>(n)) != 0)
            return -1;
    }
}

// A copy that stops part-way is taken back: the destination is cut to the
// size it had, so that the source, which stays, is not stored twice. The
// copy counts only once the destination reports its data safe.
static int append_or_undo(int src, int dst, off_t dst_size)
{
    if (append_file(src, dst) == 0 && fsync(dst) == 0)
        return 0;
    while (ftruncate(dst, dst_size) != 0 && errno == EINTR) {
    }
    return -1;
}

// 1 when `fd` is open on a plain file, whose status is then in `*st`.
static int regular_file(int fd, struct stat *st)
{
    return fstat(fd, st) == 0 && S_ISREG(st->st_mode);
}

// A carry moves a working file's text from one log directory to another,
// and whatever moment a kill or a power loss comes at, the text ends up in
// one of them only. The destination directory holds a mark while a file
// is carried:
//   0. the source's directory is synced, then the source: the working
//      files are written without a sync, and a copy cut short is undone on
//      the understanding that the text is still whole in the source;
//   1. the destination file is opened (made when new) and the mark written
//      beside it: the state, the source's location, name, inode and size,
//      the destination's inode and size before the copy; the mark and the
//      destination directory are synced (that directory's own entry was
//      synced into its parent when it was made);
//   2. the source is appended onto the destination, which is synced, and so
//      is its directory;
//   3. the mark's state (its first byte, written in place, so that no cut
//      leaves a mark half written) turns from copying to done, and the
//      mark is synced;
//   4. the source goes, and its directory is synced;
//   5. the mark goes, and the destination directory is synced.
// A start, or the mount of the card, that finds a mark settles the carry
// before that location is archived: while copying, the destination is cut
// back to its size before the copy and the source stays; once done, the
// source goes if it is still there, found by its inode and a size no larger
// than it had (a power loss may have cut what was never synced of it): at
// the start in its log directory, at a later mount in "last", where that
// start archived it (the log directory holds the new run's files by then).
static constexpr char CARRY_COPYING = 'c';
static constexpr char CARRY_DONE = 'd';
static constexpr mode_t CARRY_MARK_MODE = 0640;
static constexpr int CARRY_MARK_MAX = 255;

struct CarryMark {
    char state;
    int from;   // StorageLocation
    char name[64];
    unsigned long long source_ino;
    long long source_size;
    unsigned long long destination_ino;
    long long destination_size;
};

static int write_mark(int to_fd, const CarryMark &m)
{
    char text[CARRY_MARK_MAX + 1];
    int n = snprintf(text, sizeof text, "%c %d %s %llu %lld %llu %lld\n", m.state, m.from, m.name, m.source_ino,
                     m.source_size, m.destination_ino, m.destination_size);
    if (n < 0 || n >= static_cast<int>(sizeof text))
        return -1;
    int fd = openat(to_fd, CARRYING_MARK, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    CARRY_MARK_MODE);
    if (fd < 0)
        return -1;
    struct stat st;
    int written = regular_file(fd, &st) && write_all(fd, text, static_cast<size_t>(n)) == 0 && fsync(fd) == 0;
    if (close(fd) != 0)
        written = 0;
    return written && sync_dir(to_fd) == 0 ? 0 : -1;
}

// The mark as it stands on the card, which anyone may have written: only a
// plain file of the exact form, naming one of the five files and a
// location, is taken.
static int read_mark(int to_fd, CarryMark *m)
{
    int fd = openat(to_fd, CARRYING_MARK, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[CARRY_MARK_MAX + 1];
    struct stat st;
    ssize_t n = regular_file(fd, &st) ? read(fd, text, CARRY_MARK_MAX) : -1;
    close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    if (sscanf(text, "%c %d %63s %llu %lld %llu %lld", &m->state, &m->from, m->name, &m->source_ino,
               &m->source_size, &m->destination_ino, &m->destination_size) != 7)
        return -1;
    if ((m->state != CARRY_COPYING && m->state != CARRY_DONE) || m->from < 0 || m->from >= LOC_COUNT ||
        m->source_size < 0 || m->destination_size < 0)
        return -1;
    for (const ChannelName &file : channel_file_names) {
        if (strcmp(file.text, m->name) == 0)
            return 0;
    }
    return -1;
}

// The copy is whole and synced: the state byte turns to done in place.
static int mark_done(int to_fd)
{
    int fd = openat(to_fd, CARRYING_MARK, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    int done = regular_file(fd, &st) && pwrite(fd, &CARRY_DONE, 1, 0) == 1 && fsync(fd) == 0;
    if (close(fd) != 0)
        done = 0;
    return done ? 0 : -1;
}

static int is_carried_source(int dir_fd, const CarryMark &m)
{
    struct stat st;
    return fstatat(dir_fd, m.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           static_cast<unsigned long long>(st.st_ino) == m.source_ino &&
           static_cast<long long>(st.st_size) <= m.source_size;
}

// A carry that was done: the source goes where it is now.
static void remove_carried_source(const CarryMark &m, CarrySettling when)
{
    int from_fd = open_log_dir(static_cast<StorageLocation>(m.from), 0);
    if (from_fd < 0)
        return;
    int dir_fd = when == SETTLE_AT_START ? from_fd : open_dir_at(from_fd, LAST_SET);
    if (dir_fd >= 0 && is_carried_source(dir_fd, m) && unlinkat(dir_fd, m.name, 0) == 0)
        sync_dir(dir_fd);
    if (dir_fd >= 0 && dir_fd != from_fd)
        close(dir_fd);
    close(from_fd);
}

// A carry cut short while copying: the destination goes back to its size
// before the copy; the source is whole where it was.
static void undo_carried_copy(int to_fd, const CarryMark &m)
{
    int fd = openat(to_fd, m.name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    if (regular_file(fd, &st) && static_cast<unsigned long long>(st.st_ino) == m.destination_ino &&
        static_cast<long long>(st.st_size) >= m.destination_size) {
        while (ftruncate(fd, static_cast<off_t>(m.destination_size)) != 0 && errno == EINTR) {
        }
        fsync(fd);
    }
    close(fd);
}

static void settle_carry_in(int to_fd, CarrySettling when)
{
    CarryMark m;
    struct stat st;
    if (fstatat(to_fd, CARRYING_MARK, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (read_mark(to_fd, &m) == 0) {
        if (m.state == CARRY_DONE)
            remove_carried_source(m, when);
        else
            undo_carried_copy(to_fd, m);
    }
    if (unlinkat(to_fd, CARRYING_MARK, 0) == 0)
        sync_dir(to_fd);
}

void settle_carry(StorageLocation to, CarrySettling when)
{
    int to_fd = open_log_dir(to, 0);
    if (to_fd < 0)
        return;
    settle_carry_in(to_fd, when);
    close(to_fd);
}

// The source's name, then its text, on the storage: what a copy cut short
// falls back on. In that order no moment leaves text on the storage that
// no name leads to, as the destination's name too is there before its
// text. A file system that cannot sync is taken as it is.
static int source_on_storage(int src, int from_fd)
{
    if (sync_dir(from_fd) != 0)
        return -1;
    return fsync(src) == 0 || errno == EINVAL ? 0 : -1;
}

// The source goes only once every byte of it has reached the destination
// and is on the storage; whatever stopped the copy early leaves it where it
// is. A source that cannot be put on the storage is not carried: it stays
// for the next start to archive.
static void carry_file(StorageLocation from, int from_fd, int to_fd, const char *name)
{
    // A link planted on a card as a working file is not followed, neither
    // to read from nor to write to; and only plain files are copied: a FIFO
    // that a writer keeps filled would hold the copy for good, one with a
    // reader would take the text away.
    int src = openat(from_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (src < 0)
        return;
    struct stat src_st;
    if (!regular_file(src, &src_st) || source_on_storage(src, from_fd) != 0) {
        close(src);
        return;
    }
    int dst = openat(to_fd, name, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW,
                     COPIED_FILE_MODE);
    if (dst < 0) {
        close(src);
        return;
    }
    struct stat dst_st;
    // Two locations may share one directory (a card named in both
    // variables): a file appended onto itself would never reach its end.
    if (!regular_file(dst, &dst_st) || same_file(src_st, dst_st)) {
        close(src);
        close(dst);
        return;
    }
    CarryMark m = {};
    m.state = CARRY_COPYING;
    m.from = from;
    snprintf(m.name, sizeof m.name, "%s", name);
    m.source_ino = static_cast<unsigned long long>(src_st.st_ino);
    m.source_size = static_cast<long long>(src_st.st_size);
    m.destination_ino = static_cast<unsigned long long>(dst_st.st_ino);
    m.destination_size = static_cast<long long>(dst_st.st_size);
    int copied = write_mark(to_fd, m) == 0 && append_or_undo(src, dst, dst_st.st_size) == 0;
    close(src);
    if (close(dst) != 0)
        copied = 0;
    if (copied && sync_dir(to_fd) == 0 && mark_done(to_fd) == 0) {
        storage_step_pause();
        if (unlinkat(from_fd, name, 0) == 0)
            sync_dir(from_fd);
    }
    if (unlinkat(to_fd, CARRYING_MARK, 0) == 0)
        sync_dir(to_fd);
}

void copy_current_logs(StorageLocation from, StorageLocation to)
{
    if (from == to)
        return;
    int from_fd = open_log_dir(from, 0);
    if (from_fd < 0)
        return;
    // A card that no run has written to yet has no log directory; the files
    // go along all the same, as the switch that follows would make it anyway.
    int to_fd = open_log_dir(to, 1);
    if (to_fd >= 0) {
        for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
            if (channel_present(i))
                carry_file(from, from_fd, to_fd, channel_file_names[i].text);
        }
        close(to_fd);
    }
    close(from_fd);
}
