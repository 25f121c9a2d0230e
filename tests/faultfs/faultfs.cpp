// morvex-faultfs: a storage card whose writes fail on demand, for the fault
// tests. It shows the directory BACKING at MOUNTPOINT and passes every
// operation through to it, until the control file says otherwise.
//
//   morvex-faultfs BACKING MOUNTPOINT CONTROL [TRACE|- [RECORD|- [NODES]]]
//
// With TRACE, every look-up of a name ("lookup PATH") and every rename that
// reaches the file system ("rename FROM TO") is appended to that file, one
// line each, paths as seen below MOUNTPOINT: what a test counts a daemon's
// work on storage by. Nothing is cached, so each look-up the daemon makes
// shows, also of names that do not exist. "-" is no trace.
//
// With RECORD it also keeps a record of every change that passes through
// and of every file and directory sync, in order (change_record.h), for the
// power-cut tests. The inode numbers it shows are then the record's node
// numbers. With NODES instead (RECORD "-"), it records nothing and shows
// the node numbers that file gives the backing inodes: an image written
// from a record (tests/support/power_cut.h) is seen with the inode numbers
// its files had when they were recorded.
//
// CONTROL holds one command, read again whenever the file changes (replace
// it with a rename so that no half-written command is read):
//   pass                      every write goes through (also: no file, empty)
//   fail ERROR                every write fails with ERROR (EIO, EROFS, ENOSPC, ...)
//   fail ERROR after N        N more bytes are written, then writes fail; the
//                             write that crosses N is cut short there
//   stall fsync               every fsync waits until the command changes,
//                             and "stalled fsync" goes to standard output
//                             when one starts waiting: the caller hangs in
//                             the kernel (killed or not) as on a card that
//                             stops answering. Requests are served one at a
//                             time, so nothing else gets through meanwhile.
// Only writes fail: opening, reading, renaming, truncating and removing go
// on working, as on a card whose blocks wear out.
//
// It runs in the foreground, writes "ready" to standard output once mounted
// and ends on SIGTERM, SIGINT or SIGHUP, unmounting. It also ends with the
// process that started it, so that a test that dies leaves no file system
// behind. As root it lets every user in and has the kernel check
// permissions against the backing files' owners and modes, and files and
// directories that a user makes are that user's, as on a card.
#define FUSE_USE_VERSION 31

#include <fuse.h>
#include <fuse_lowlevel.h>

#include "change_record.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string backing;
std::string control_path;
FILE *trace = nullptr;

void trace_line(const char *what, const char *path, const char *to = nullptr)
{
    if (trace == nullptr || path == nullptr)
        return;
    if (to != nullptr)
        fprintf(trace, "%s %s %s\n", what, path, to);
    else
        fprintf(trace, "%s %s\n", what, path);
    fflush(trace);
}

// The command in force, and the control file it was read from.
struct Control {
    bool known = false;
    ino_t ino = 0;
    timespec mtime = {0, 0};
    off_t size = -1;
    int error = 0;           // 0: writes pass
    bool limited = false;    // `budget` bytes still pass before `error`
    uint64_t budget = 0;
    bool stall_fsync = false;
};
Control control;

int error_named(const std::string &name)
{
    static const struct {
        const char *name;
        int value;
    } names[] = {{"EIO", EIO}, {"EROFS", EROFS}, {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT},
                 {"EFBIG", EFBIG}, {"EPERM", EPERM}, {"EACCES", EACCES}, {"ENODEV", ENODEV}};
    for (const auto &n : names)
        if (name == n.name)
            return n.value;
    return EIO;
}

void parse_command(const std::string &text)
{
    std::istringstream in(text);
    std::string verb, error, after;
    uint64_t n = 0;
    in >> verb >> error >> after >> n;
    control.error = 0;
    control.limited = false;
    control.budget = 0;
    control.stall_fsync = verb == "stall" && error == "fsync";
    if (verb != "fail")
        return;
    control.error = error_named(error);
    if (after == "after") {
        control.limited = true;
        control.budget = n;
    }
}

// Rereads the command when the file has changed since the last look.
void refresh_control()
{
    struct stat st;
    if (stat(control_path.c_str(), &st) != 0) {
        if (control.known)
            parse_command("pass");
        control.known = false;
        return;
    }
    if (control.known && st.st_ino == control.ino && st.st_size == control.size &&
        st.st_mtim.tv_sec == control.mtime.tv_sec && st.st_mtim.tv_nsec == control.mtime.tv_nsec)
        return;
    std::ifstream in(control_path);
    std::stringstream text;
    text << in.rdbuf();
    parse_command(text.str());
    control.known = true;
    control.ino = st.st_ino;
    control.size = st.st_size;
    control.mtime = st.st_mtim;
}

// How much of a write of `size` bytes may pass; 0 with `*error` set when
// none may.
size_t allowed_bytes(size_t size, int *error)
{
    refresh_control();
    *error = control.error;
    if (control.error == 0)
        return size;
    if (!control.limited)
        return 0;
    size_t allowed = control.budget < size ? size_t(control.budget) : size;
    control.budget -= allowed;
    return allowed;
}

// An open file that was unlinked has no path: then "", which names nothing.
std::string real(const char *path)
{
    return path == nullptr ? std::string() : backing + path;
}

int result(int r)
{
    return r < 0 ? -errno : r;
}

namespace record = change_record;

uint64_t node_at(const char *path)
{
    return record::on() ? record::node_at(real(path)) : 0;
}

void record_made(int r, const char *path)
{
    if (r == 0 && record::numbered())
        record::made(backing, path);
}

int shown_stat(int r, struct stat *st)
{
    if (r == 0)
        st->st_ino = record::shown_inode(st->st_ino);
    return result(r);
}

// Removes a name, recording which node it named.
int remove_name(const char *verb, int (*remove)(const char *), const char *path)
{
    uint64_t parent = node_at(record::parent_of(path).c_str());
    uint64_t node = node_at(path);
    int r = remove(real(path).c_str());
    if (r == 0 && record::on())
        record::removed(verb, parent, record::name_of(path), node);
    return result(r);
}

// What a user makes belongs to that user.
void own(const std::string &path)
{
    fuse_context *ctx = fuse_get_context();
    if (geteuid() == 0 && ctx != nullptr)
        lchown(path.c_str(), ctx->uid, ctx->gid);
}

void *fs_init(fuse_conn_info *, fuse_config *cfg)
{
    // The tests look at the backing files directly, so nothing is cached;
    // and each write reaches this process as the caller made it.
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    cfg->use_ino = 1;
    // A recorded unlink is the caller's: the name goes at once, also while
    // the file is open, rather than to a hidden name of the library's own;
    // and so it does on an image shown again from a record.
    cfg->hard_remove = change_record::numbered() ? 1 : 0;
    return nullptr;
}

int fs_getattr(const char *path, struct stat *st, fuse_file_info *fi)
{
    if (fi != nullptr)
        return shown_stat(fstat(int(fi->fh), st), st);
    trace_line("lookup", path);
    return shown_stat(lstat(real(path).c_str(), st), st);
}

int fs_readlink(const char *path, char *buf, size_t size)
{
    ssize_t n = readlink(real(path).c_str(), buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = '\0';
    return 0;
}

int fs_mknod(const char *path, mode_t mode, dev_t dev)
{
    std::string p = real(path);
    int r = S_ISFIFO(mode) ? mkfifo(p.c_str(), mode) : mknod(p.c_str(), mode, dev);
    if (r == 0)
        own(p);
    record_made(r, path);
    return result(r);
}

int fs_mkdir(const char *path, mode_t mode)
{
    std::string p = real(path);
    int r = mkdir(p.c_str(), mode);
    if (r == 0)
        own(p);
    record_made(r, path);
    return result(r);
}

int fs_unlink(const char *path)
{
    return remove_name("unlink", unlink, path);
}

int fs_rmdir(const char *path)
{
    return remove_name("rmdir", rmdir, path);
}

int fs_symlink(const char *target, const char *path)
{
    std::string p = real(path);
    int r = symlink(target, p.c_str());
    if (r == 0)
        own(p);
    record_made(r, path);
    return result(r);
}

int fs_rename(const char *from, const char *to, unsigned int flags)
{
    if (flags != 0)
        return -EINVAL;
    trace_line("rename", from, to);
    uint64_t from_parent = node_at(record::parent_of(from).c_str());
    uint64_t node = node_at(from);
    uint64_t to_parent = node_at(record::parent_of(to).c_str());
    int r = rename(real(from).c_str(), real(to).c_str());
    if (r == 0 && record::on())
        record::renamed(from_parent, record::name_of(from), node, to_parent, record::name_of(to));
    return result(r);
}

int fs_link(const char *from, const char *to)
{
    int r = link(real(from).c_str(), real(to).c_str());
    if (r == 0 && record::on())
        record::linked(node_at(from), node_at(record::parent_of(to).c_str()), record::name_of(to));
    return result(r);
}

int fs_chmod(const char *path, mode_t mode, fuse_file_info *fi)
{
    int r = fi != nullptr ? fchmod(int(fi->fh), mode) : chmod(real(path).c_str(), mode);
    if (r == 0 && record::on())
        record::chmodded(fi != nullptr ? record::node_of_fd(int(fi->fh)) : node_at(path), mode);
    return result(r);
}

int fs_chown(const char *path, uid_t uid, gid_t gid, fuse_file_info *fi)
{
    int r = fi != nullptr ? fchown(int(fi->fh), uid, gid) : lchown(real(path).c_str(), uid, gid);
    uint64_t node = fi != nullptr ? record::node_of_fd(int(fi->fh)) : node_at(path);
    struct stat st;
    // -1 leaves an id as it was: the record holds what it became.
    if (r == 0 && record::on() && (fi != nullptr ? fstat(int(fi->fh), &st) : lstat(real(path).c_str(), &st)) == 0)
        record::chowned(node, st.st_uid, st.st_gid);
    return result(r);
}

int fs_truncate(const char *path, off_t size, fuse_file_info *fi)
{
    int r = fi != nullptr ? ftruncate(int(fi->fh), size) : truncate(real(path).c_str(), size);
    if (r == 0 && record::on())
        record::truncated(fi != nullptr ? record::node_of_fd(int(fi->fh)) : node_at(path), size);
    return result(r);
}

int fs_utimens(const char *path, const timespec tv[2], fuse_file_info *fi)
{
    if (fi != nullptr)
        return result(futimens(int(fi->fh), tv));
    return result(utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int fs_open(const char *path, fuse_file_info *fi)
{
    int fd = open(real(path).c_str(), fi->flags & ~O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    fi->fh = uint64_t(fd);
    if (record::on())
        record::opened(fd, real(path), (fi->flags & O_TRUNC) != 0 && (fi->flags & O_ACCMODE) != O_RDONLY);
    return 0;
}

int fs_create(const char *path, mode_t mode, fuse_file_info *fi)
{
    std::string p = real(path);
    struct stat before;
    bool existed = lstat(p.c_str(), &before) == 0;
    int fd = open(p.c_str(), fi->flags, mode);
    if (fd < 0)
        return -errno;
    if (!existed)
        own(p);
    fi->fh = uint64_t(fd);
    if (!existed && record::numbered())
        record::made(backing, path);
    if (record::on())
        record::opened(fd, p, existed && (fi->flags & O_TRUNC) != 0);
    return 0;
}

int fs_read(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi)
{
    return result(int(pread(int(fi->fh), buf, size, off)));
}

// The backing file was opened with the caller's flags, O_APPEND among them,
// so an appending write lands at the end whatever offset the kernel sends.
int fs_write(const char *, const char *buf, size_t size, off_t off, fuse_file_info *fi)
{
    int error = 0;
    size_t allowed = allowed_bytes(size, &error);
    if (allowed == 0 && size > 0)
        return -error;
    int fd = int(fi->fh);
    ssize_t n = pwrite(fd, buf, allowed, off);
    struct stat st;
    if (n > 0 && record::on() && fstat(fd, &st) == 0)
        record::written(fd, off, (fcntl(fd, F_GETFL) & O_APPEND) != 0, buf, n, st.st_size);
    return result(int(n));
}

// Only plain allocation, which changes no byte and at most the size (as a
// truncate that grows the file would); what else fallocate can do (punch
// holes, collapse, zero ranges) is refused.
int fs_fallocate(const char *, int mode, off_t off, off_t len, fuse_file_info *fi)
{
    if (mode != 0 && mode != FALLOC_FL_KEEP_SIZE)
        return -EOPNOTSUPP;
    int fd = int(fi->fh);
    struct stat before;
    if (fstat(fd, &before) != 0)
        return -errno;
    if (fallocate(fd, mode, off, len) != 0)
        return -errno;
    if (mode == 0 && off + len > before.st_size && record::on())
        record::truncated(record::node_of_fd(fd), off + len);
    return 0;
}

int fs_statfs(const char *path, struct statvfs *st)
{
    return result(statvfs(real(path).c_str(), st));
}

int fs_release(const char *, fuse_file_info *fi)
{
    if (record::on())
        record::closed(int(fi->fh));
    close(int(fi->fh));
    return 0;
}

// Holds the caller until the command no longer stalls fsync, or the file
// system is told to end.
void wait_while_fsync_stalled()
{
    refresh_control();
    if (!control.stall_fsync)
        return;
    printf("stalled fsync\n");
    fflush(stdout);
    fuse_session *session = fuse_get_session(fuse_get_context()->fuse);
    while (control.stall_fsync && !fuse_session_exited(session)) {
        usleep(10000);
        refresh_control();
    }
}

int fs_fsync(const char *, int datasync, fuse_file_info *fi)
{
    wait_while_fsync_stalled();
    int r = datasync ? fdatasync(int(fi->fh)) : fsync(int(fi->fh));
    if (r == 0 && record::on())
        record::synced(false, record::node_of_fd(int(fi->fh)));
    return result(r);
}

int fs_fsyncdir(const char *path, int, fuse_file_info *)
{
    int fd = open(real(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    int r = fsync(fd);
    close(fd);
    if (r == 0 && record::on())
        record::synced(true, node_at(path));
    return result(r);
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t, fuse_file_info *, fuse_readdir_flags)
{
    DIR *d = opendir(real(path).c_str());
    if (d == nullptr)
        return -errno;
    while (dirent *e = readdir(d)) {
        struct stat st = {};
        st.st_ino = record::shown_inode(e->d_ino);
        st.st_mode = mode_t(DTTOIF(e->d_type));
        if (filler(buf, e->d_name, &st, 0, fuse_fill_dir_flags(0)) != 0)
            break;
    }
    closedir(d);
    return 0;
}

fuse_operations operations()
{
    fuse_operations ops = {};
    ops.init = fs_init;
    ops.getattr = fs_getattr;
    ops.readlink = fs_readlink;
    ops.mknod = fs_mknod;
    ops.mkdir = fs_mkdir;
    ops.unlink = fs_unlink;
    ops.rmdir = fs_rmdir;
    ops.symlink = fs_symlink;
    ops.rename = fs_rename;
    ops.link = fs_link;
    ops.chmod = fs_chmod;
    ops.chown = fs_chown;
    ops.truncate = fs_truncate;
    ops.utimens = fs_utimens;
    ops.open = fs_open;
    ops.create = fs_create;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.statfs = fs_statfs;
    ops.release = fs_release;
    ops.fsync = fs_fsync;
    ops.fsyncdir = fs_fsyncdir;
    ops.fallocate = fs_fallocate;
    ops.readdir = fs_readdir;
    return ops;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || argc > 7) {
        fprintf(stderr, "usage: %s BACKING MOUNTPOINT CONTROL [TRACE|- [RECORD|- [NODES]]]\n", argv[0]);
        return 2;
    }
    pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        return 1;   // the starter has gone already
    char resolved[PATH_MAX];
    if (realpath(argv[1], resolved) == nullptr) {
        perror(argv[1]);
        return 1;
    }
    backing = resolved;
    control_path = argv[3];
    if (argc >= 5 && strcmp(argv[4], "-") != 0 && (trace = fopen(argv[4], "ae")) == nullptr) {
        perror(argv[4]);
        return 1;
    }
    bool recording = argc >= 6 && strcmp(argv[5], "-") != 0;
    if (recording && argc == 7) {
        fprintf(stderr, "%s: a record numbers its own nodes; NODES goes with RECORD \"-\"\n", argv[0]);
        return 2;
    }
    if (recording && !record::start(argv[5], backing)) {
        perror(argv[5]);
        return 1;
    }
    if (argc == 7 && !record::start_numbered(argv[6])) {
        fprintf(stderr, "%s: cannot read the node numbers in %s\n", argv[0], argv[6]);
        return 1;
    }

    std::string options = "fsname=morvex-faultfs,subtype=morvex-faultfs";
    if (geteuid() == 0)
        options += ",allow_other,default_permissions";
    char *args_v[] = {argv[0], const_cast<char *>("-o"), options.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, args_v);
    fuse_operations ops = operations();
    fuse *fs = fuse_new(&args, &ops, sizeof ops, nullptr);
    if (fs == nullptr)
        return 1;
    if (fuse_mount(fs, argv[2]) != 0) {
        fuse_destroy(fs);
        return 1;
    }
    fuse_session *session = fuse_get_session(fs);
    if (fuse_set_signal_handlers(session) != 0) {
        fuse_unmount(fs);
        fuse_destroy(fs);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    int r = fuse_loop(fs);
    fuse_remove_signal_handlers(session);
    fuse_unmount(fs);
    fuse_destroy(fs);
    record::finish();
    return r == 0 ? 0 : 1;
}
