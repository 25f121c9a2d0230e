// Moving the working log set from one location to another, and carrying the
// files written so far along.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/files.h"
#include "storage/storage.h"

static constexpr mode_t COPIED_FILE_MODE = 0755;
static constexpr int COPY_CHUNK = 4095;

StorageLocation switch_location(StorageLocation from, StorageLocation to)
{
    morvex_logfile_max = size_limit_for(to);
    close_outputs();
    if (morvex_output_setup(to) >= 0)
        return to;
    __android_log_print(ANDROID_LOG_ERROR, MORVEX_TAG, "morvex_output_setup in %s failed.", shown_log_dir(to));
    morvex_output_setup(from);
    morvex_logfile_max = size_limit_for(from);
    return from;
}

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

// The source goes only once every byte of it has reached the destination;
// whatever stopped the copy early leaves it where it is.
static void carry_file(const char *from_dir, const char *to_dir, const char *name)
{
    char source[MORVEX_PATH_MAX];
    char destination[MORVEX_PATH_MAX];
    join_path(source, from_dir, name);
    join_path(destination, to_dir, name);
    // A link planted on a card as a working file is not followed, neither
    // to read from nor to write to; and only plain files are copied: a FIFO
    // that a writer keeps filled would hold the copy for good, one with a
    // reader would take the text away.
    int src = open(source, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (src < 0)
        return;
    struct stat src_st;
    if (!regular_file(src, &src_st)) {
        close(src);
        return;
    }
    int dst = open(destination, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, COPIED_FILE_MODE);
    if (dst < 0) {
        close(src);
        return;
    }
    struct stat dst_st;
    if (!regular_file(dst, &dst_st)) {
        close(src);
        close(dst);
        return;
    }
    // Two locations may share one directory (a card named in both
    // variables): a file appended onto itself would never reach its end.
    int copied = !same_file(src_st, dst_st) && append_or_undo(src, dst, dst_st.st_size) == 0;
    close(src);
    if (close(dst) != 0)
        copied = 0;
    if (copied)
        unlink(source);
}

void copy_current_logs(StorageLocation from, StorageLocation to)
{
    if (from == to)
        return;
    const char *from_dir = log_dir_of(from);
    const char *to_dir = log_dir_of(to);
    if (from_dir == nullptr || to_dir == nullptr)
        return;
    // A card that no run has written to yet has no log directory; the files
    // go along all the same, as the switch that follows would make it anyway.
    if (access(to_dir, F_OK) != 0)
        mkdir(to_dir, LOG_DIR_MODE);
    for (const ChannelName &file : channel_file_names)
        carry_file(from_dir, to_dir, file.text);
}
