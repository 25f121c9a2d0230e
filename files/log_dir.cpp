// Directory descriptors: every log directory is reached once, through its
// path, without following a symbolic link at any component; from then on
// everything below it is named relative to that descriptor (openat,
// renameat, unlinkat, fdopendir). A card is open to whoever may write to
// it: a link planted as the card's "logger", as one of the directories
// above it or as an archive set could otherwise send the daemon's renames,
// removals and writes anywhere the log user can reach, and a directory
// swapped for a link after it was opened redirects nothing that goes
// through its descriptor.
//
// Directory entries are durable only once their directory is synced: every
// directory made here is followed by a sync of its parent.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/files.h"

static constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int sync_dir(int dir_fd)
{
    if (fsync(dir_fd) == 0 || errno == EINVAL)
        return 0;   // a file system that cannot sync a directory is taken as it is
    return -1;
}

int open_dir_at(int parent_fd, const char *name)
{
    int fd = openat(parent_fd, name, DIR_FLAGS);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))) {
        close(fd);
        errno = ENOTDIR;
        return -1;
    }
    return fd;
}

// Whether the entry `name` of the directory at `parent_fd` is a symbolic link.
static int is_link_at(int parent_fd, const char *name)
{
    struct stat st;
    return fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Takes `parent_fd` and returns the descriptor of its directory `name`, or
// -1 with `parent_fd` closed; `*link` is set when `name` is a link.
static int step_into(int parent_fd, const char *name, int *link)
{
    int fd = open_dir_at(parent_fd, name);
    if (fd < 0) {
        int error = errno;
        *link = is_link_at(parent_fd, name);
        errno = error;
    }
    if (parent_fd != AT_FDCWD)
        close(parent_fd);
    return fd;
}

// The walk itself; `refused` gets the component that was a link.
static int walk_dir(const char *path, char *refused, size_t refused_size)
{
    char copy[MORVEX_PATH_MAX];
    if (format_path(copy, "%s", path) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = AT_FDCWD;
    char *next = copy;
    while (*next != '\0') {
        // The first component of an absolute path is opened by its absolute
        // name ("/" itself is no link): a user-mode emulator that lays a
        // library prefix over "/" maps "/" onto the prefix, and a path below
        // it only where the prefix has one.
        int absolute = fd == AT_FDCWD && next == copy && *next == '/';
        while (*next == '/')
            next++;
        if (*next == '\0')
            break;
        char *end = strchr(next, '/');
        if (end != nullptr)
            *end = '\0';
        int link = 0;
        fd = step_into(fd, absolute ? next - 1 : next, &link);
        if (fd < 0) {
            if (link && refused != nullptr)
                snprintf(refused, refused_size, "%.*s", static_cast<int>(next - copy + strlen(next)), path);
            errno = link ? ELOOP : errno;
            return -1;
        }
        if (end == nullptr)
            break;
        *end = '/';
        next = end + 1;
    }
    if (fd == AT_FDCWD)
        fd = open(copy[0] == '/' ? "/" : ".", DIR_FLAGS);
    return fd;
}

int open_dir_nofollow(const char *path)
{
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    return walk_dir(path, nullptr, 0);
}

DIR *list_dir_at(int dir_fd)
{
    int fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    rewinddir(d);   // a duplicate shares the offset an earlier listing left
    return d;
}

int make_dir_at(int parent_fd, const char *name)
{
    if (mkdirat(parent_fd, name, LOG_DIR_MODE) == 0) {
        if (sync_dir(parent_fd) != 0)
            return -1;
    } else if (errno != EEXIST) {
        return -1;
    }
    struct stat st;
    if (fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
        return -1;
    }
    return 0;
}

static void report_link(StorageLocation loc, const char *component)
{
    __android_log_print(ANDROID_LOG_ERROR, MORVEX_TAG, "%s is a symbolic link: %s not used", component,
                        shown_log_dir(loc));
}

// The log directory's parent (the storage root) is walked, then the log
// directory opened below it, made first when asked for.
int open_log_dir(StorageLocation loc, int create)
{
    const char *log_dir = log_dir_of(loc);
    char parent[MORVEX_PATH_MAX];
    const char *slash = log_dir != nullptr ? strrchr(log_dir, '/') : nullptr;
    if (slash == nullptr || slash[1] == '\0' || format_path(parent, "%s", log_dir) != 0) {
        errno = ENOENT;
        return -1;
    }
    const char *name = slash + 1;
    parent[slash - log_dir] = '\0';
    if (parent[0] == '\0')
        format_path(parent, "/");
    char refused[MORVEX_PATH_MAX] = "";
    int root_fd = walk_dir(parent, refused, sizeof refused);
    if (root_fd < 0) {
        if (refused[0] != '\0')
            report_link(loc, refused);
        return -1;
    }
    if (create && make_dir_at(root_fd, name) != 0 && errno != ELOOP) {
        close(root_fd);
        return -1;
    }
    int link = 0;
    int fd = step_into(root_fd, name, &link);
    if (fd < 0 && link) {
        report_link(loc, log_dir);
        errno = ELOOP;
    }
    return fd;
}
