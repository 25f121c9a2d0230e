// The working log set: five append-only files in the log directory of the
// location where logging currently sits, and the file helpers its writers
// share.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/files.h"

static constexpr mode_t LOG_FILE_MODE = 0640;
// Never truncated: a file reopened after a rotation or a move continues.
// Close-on-exec keeps the programs the daemon runs (getprop) off the working
// files; the compression child is forked without an exec and closes what it
// inherits itself. The log directory of a card is open to whoever may write
// to the card: a symbolic link planted as a working file is not followed
// (the lines would go to wherever it points), and a FIFO fails the open
// instead of holding it until someone reads; what opens all the same must
// be a plain file.
static constexpr int LOG_FILE_FLAGS = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

int write_all(int fd, const void *data, size_t len)
{
    const char *next = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, next, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0) {
            errno = ENOSPC;
            return -1;
        }
        next += n;
        len -= size_t(n);
    }
    return 0;
}

int same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

static int open_log_file(int dir_fd, const char *name)
{
    int fd = openat(dir_fd, name, LOG_FILE_FLAGS, LOG_FILE_MODE);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        return -1;
    }
    return fd;
}

// The log directory is made when it is not there; the files are opened
// through its descriptor.
int morvex_output_setup(StorageLocation loc)
{
    int dir_fd = open_log_dir(loc, 1);
    if (dir_fd < 0)
        return -1;
    if (faccessat(dir_fd, ".", W_OK, 0) != 0) {
        close(dir_fd);
        return -1;
    }
    int failed = 0;
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        if (!channel_present(i))
            continue;
        channels[i].out_fd = open_log_file(dir_fd, channel_file_names[i].text);
        if (channels[i].out_fd < 0)
            failed = 1;
    }
    close(dir_fd);
    // No descriptor of a half-open set is left for the next attempt to
    // overwrite.
    if (failed) {
        close_outputs();
        return -1;
    }
    // Seen while it has room, the file system shows the reserve it keeps
    // for root; once full it no longer would (room.cpp).
    RoomFigures room;
    room_of(loc, channels[CH_MAIN].out_fd, &room);
    return 0;
}

// Every record holds a descriptor of a setup or -1: a daemon started with
// its standard input closed gets descriptor 0 for one of its files, and that
// one must be closed like the others.
void close_outputs(void)
{
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        if (channels[i].out_fd >= 0)
            close(channels[i].out_fd);
        channels[i].out_fd = -1;
    }
}

int outputs_open_in(const char *dir)
{
    if (dir == nullptr)
        return 0;
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        char path[MORVEX_PATH_MAX];
        struct stat named;
        struct stat open_file;
        if (channels[i].out_fd < 0 || join_path(path, dir, channel_file_names[i].text) != 0)
            continue;
        if (lstat(path, &named) == 0 && fstat(channels[i].out_fd, &open_file) == 0 && same_file(named, open_file))
            return 1;
    }
    return 0;
}
