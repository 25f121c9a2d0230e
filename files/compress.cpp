// The compression child: one job, in a process of its own forked by the
// daemon, so that collection never stops for it. It compresses into the
// gzip format (deflate.cpp; no gzip program is needed on the device), under
// a temporary name; the output is synced and renamed into place before the
// source is removed. Whatever moment the child or the daemon is killed at,
// the text is whole in the source, in the .gz, or in both.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include "files/compression.h"
#include "files/deflate.h"
#include "files/files_testing.h"

static constexpr int GZIP_WINDOW_BITS = 15 + 16;   // the largest window, with the gzip wrapper
// Below the collection, as the platform runs its background work.
static constexpr int CHILD_NICE = 10;
static constexpr size_t CHUNK_BYTES = 65536;
// Where /proc cannot list the descriptors, every number below this is closed.
static constexpr int FALLBACK_DESCRIPTOR_LIMIT = 1024;
static constexpr int LISTED_DESCRIPTORS_MAX = 256;

// Used by the child alone; the daemon never touches these pages.
static unsigned char in_chunk[CHUNK_BYTES];
static unsigned char out_chunk[CHUNK_BYTES];

void pause_ms(int32_t ms)
{
    if (ms <= 0)
        return;
    timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// A test that makes the storage fail while the child pauses must know the
// child is there, past its writes, and not still at one of them: one that
// met the failure itself would rightly take its output away. Its process
// name (/proc/PID/comm) tells, with nothing written for it anywhere.
static_assert(sizeof HALF_WRITTEN_NAME <= 16, "a process name holds 15 characters");

void pause_half_written(int32_t ms)
{
    if (ms <= 0)
        return;
    char name[16] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    prctl(PR_SET_NAME, HALF_WRITTEN_NAME, 0, 0, 0);
    pause_ms(ms);
    prctl(PR_SET_NAME, name, 0, 0, 0);
}

void note_compression_progress(void)
{
    if (compression_progress != nullptr)
        *compression_progress = *compression_progress + 1;
}

static ssize_t read_some(int fd, unsigned char *buf, size_t len)
{
    for (;;) {
        ssize_t n = read(fd, buf, len);
        if (n >= 0)
            note_compression_progress();
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// `fd` when it is open on a plain file, whose status goes into `st`; else it
// is closed, and -1 (EINVAL).
static int plain_file_or_close(int fd, struct stat *st)
{
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// A job's file as the child reaches it: the directory it lies in, walked
// from its path without following a link at any component, and the name
// below it. Everything the job does goes through that descriptor.
struct JobFile {
    int dir_fd;
    char name[MORVEX_PATH_MAX];
};

static ErrnoValue open_job_file(const char *path, JobFile *f)
{
    char dir[MORVEX_PATH_MAX];
    if (format_path(dir, "%s", path) != 0)
        return ENAMETOOLONG;
    char *slash = strrchr(dir, '/');
    const char *name = slash != nullptr ? slash + 1 : dir;
    if (name[0] == '\0' || format_path(f->name, "%s", name) != 0)
        return EINVAL;
    if (slash == dir)
        slash[1] = '\0';
    else if (slash != nullptr)
        *slash = '\0';
    else
        format_path(dir, ".");
    f->dir_fd = open_dir_nofollow(dir);
    return f->dir_fd >= 0 ? 0 : errno;
}

// Every file the child reads: a FIFO planted under a log name opens at once
// and is refused, as is a link.
static int open_regular(int dir_fd, const char *name, struct stat *st)
{
    return plain_file_or_close(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), st);
}

// A directory's entries reach the storage: 0, or the errno value when it
// cannot be synced, and the source must stay.
static ErrnoValue sync_directory(int dir_fd)
{
    return sync_dir(dir_fd) == 0 ? 0 : errno;
}

// X.part, made anew for the output. Whatever has the name already goes
// first: a stale output, or what someone planted in a directory open to
// all, a FIFO (an open for writing would wait for its reader for good) or a
// link, hard or symbolic (an open that truncates would empty the file it
// leads to). The open then only ever makes a plain file of its own.
static int create_temp(int dir_fd, const char *temp)
{
    if (unlinkat(dir_fd, temp, 0) != 0 && errno != ENOENT)
        return -1;
    struct stat st;
    return plain_file_or_close(
        openat(dir_fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, COMPRESSED_MODE),
        &st);
}

// Writes X.part from X and syncs it; 0 or an errno value, with no X.part left
// behind on failure. `size` gets the size of X.
static ErrnoValue write_temp(const JobFile &f, const char *temp, int32_t delay_ms, off_t *size)
{
    struct stat st;
    int in_fd = open_regular(f.dir_fd, f.name, &st);
    if (in_fd < 0)
        return errno;
    *size = st.st_size;
    // X reaches the storage before its compression makes it redundant, so
    // that whichever of the two a start after a power loss finds holds the
    // whole text; and so does its name (a rotation or an archive has just
    // given it). The name goes first: text synced under a name that is not
    // yet durable would be lost to a power loss between the two syncs. A
    // file system that cannot sync (EINVAL) is taken as it is.
    int error = sync_directory(f.dir_fd);
    if (error == 0 && fsync(in_fd) != 0 && errno != EINVAL)
        error = errno;
    if (error != 0) {
        close(in_fd);
        return error;
    }
    int out_fd = create_temp(f.dir_fd, temp);
    if (out_fd < 0) {
        int error = errno;
        close(in_fd);
        return error;
    }
    fchmod(out_fd, COMPRESSED_MODE);
    error = gzip_file(in_fd, out_fd, st.st_mtime, delay_ms);
    if (error == 0 && fsync(out_fd) != 0)
        error = errno;
    if (close(out_fd) != 0 && error == 0)
        error = errno;
    close(in_fd);
    if (error != 0)
        unlinkat(f.dir_fd, temp, 0);
    return error;
}

static ErrnoValue compress_job_file(const JobFile &f, int32_t delay_ms)
{
    char temp[MORVEX_PATH_MAX];
    char compressed[MORVEX_PATH_MAX];
    if (format_path(temp, "%s%s", f.name, TEMP_SUFFIX) != 0 ||
        format_path(compressed, "%s%s", f.name, COMPRESSED_SUFFIX) != 0)
        return ENAMETOOLONG;
    off_t size = 0;
    int error = write_temp(f, temp, delay_ms, &size);
    if (error != 0)
        return error;
    if (renameat(f.dir_fd, temp, f.dir_fd, compressed) != 0) {
        error = errno;
        unlinkat(f.dir_fd, temp, 0);
        return error;
    }
    // The rename into place reaches the storage before the source goes.
    error = sync_directory(f.dir_fd);
    if (error != 0)
        return error;   // X stays; its .gz beside it is whole, and settling keeps it
    if (size > 0)
        pause_ms(delay_ms);   // a test's moment with both the source and the .gz there
    return unlinkat(f.dir_fd, f.name, 0) == 0 ? 0 : errno;
}

// One of the two jobs on the file `path`, reached through its directory.
static ErrnoValue do_job(const char *path, int32_t delay_ms, ErrnoValue (*job)(const JobFile &f, int32_t delay_ms))
{
    JobFile f;
    int error = open_job_file(path, &f);
    if (error != 0)
        return error;
    error = job(f, delay_ms);
    close(f.dir_fd);
    return error;
}

ErrnoValue compress_plain_file(const char *path, int32_t delay_ms)
{
    return do_job(path, delay_ms, compress_job_file);
}

// Whether X.gz decompresses to its end: every member's trailer agrees with
// its data (zlib tests the check and the length), a member ends right at
// the end of the file, and nothing else stands behind the last one.
static int gzip_whole(int gz_fd)
{
    z_stream zs = {};
    if (inflateInit2(&zs, GZIP_WINDOW_BITS) != Z_OK)
        return 0;
    int member_ended = 0;
    int broken = 0;
    ssize_t n = 0;
    while (!broken && (n = read_some(gz_fd, in_chunk, CHUNK_BYTES)) > 0) {
        zs.next_in = in_chunk;
        zs.avail_in = uInt(n);
        while (zs.avail_in > 0) {
            if (member_ended && inflateReset(&zs) != Z_OK) {
                broken = 1;
                break;
            }
            member_ended = 0;
            int result;
            do {
                zs.next_out = out_chunk;
                zs.avail_out = CHUNK_BYTES;
                result = inflate(&zs, Z_NO_FLUSH);
            } while (result == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0));
            if (result == Z_STREAM_END) {
                member_ended = 1;
            } else if (result != Z_OK && result != Z_BUF_ERROR) {
                broken = 1;
                break;
            }
        }
    }
    inflateEnd(&zs);
    return !broken && n == 0 && member_ended;
}

// X and X.gz both there: a compression was cut short between the rename of
// its output and the removal of X. The output was synced before its rename,
// so a whole X.gz holds the whole text and wins, whatever X holds (after a
// power loss X may even be shorter). An X.gz that is not whole was never
// ours to keep: X is compressed again over it.
static ErrnoValue settle_job_file(const JobFile &f, int32_t delay_ms)
{
    char compressed[MORVEX_PATH_MAX];
    if (format_path(compressed, "%s%s", f.name, COMPRESSED_SUFFIX) != 0)
        return ENAMETOOLONG;
    struct stat st;
    int plain_fd = open_regular(f.dir_fd, f.name, &st);
    if (plain_fd < 0)
        return errno;
    close(plain_fd);
    int gz_fd = open_regular(f.dir_fd, compressed, &st);
    int whole = gz_fd >= 0 && gzip_whole(gz_fd);
    if (gz_fd >= 0)
        close(gz_fd);
    if (!whole)
        return compress_job_file(f, delay_ms);
    // The .gz's name is on the storage before the plain copy goes.
    int error = sync_directory(f.dir_fd);
    if (error != 0)
        return error;
    return unlinkat(f.dir_fd, f.name, 0) == 0 ? 0 : errno;
}

ErrnoValue settle_compressed_pair(const char *path, int32_t delay_ms)
{
    return do_job(path, delay_ms, settle_job_file);
}

// The daemon blocks its signals outside its wait and has handlers for them;
// none of that is the child's.
static void restore_default_signals(void)
{
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig != SIGKILL && sig != SIGSTOP)
            signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

static int descriptor_number(const char *name)
{
    int fd = 0;
    if (*name == '\0')
        return -1;
    for (; *name != '\0'; name++) {
        if (*name < '0' || *name > '9' || fd > FALLBACK_DESCRIPTOR_LIMIT * 1024)
            return -1;
        fd = fd * 10 + (*name - '0');
    }
    return fd;
}

struct ListedDescriptors {
    int found[LISTED_DESCRIPTORS_MAX];
    int count;
};

static int note_descriptor(const DirEntry &entry, void *context)
{
    ListedDescriptors *l = static_cast<ListedDescriptors *>(context);
    int fd = descriptor_number(entry.name);
    if (fd >= 0 && fd != entry.dir_fd && l->count < LISTED_DESCRIPTORS_MAX)
        l->found[l->count++] = fd;
    return 0;
}

// Closes what /proc lists, a batch at a time (closing while the listing is
// read could skip entries); 0 once nothing is left, -1 without /proc.
static int close_listed_descriptors(void)
{
    for (;;) {
        ListedDescriptors l;
        l.count = 0;
        if (walk_dir_fd(open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC), note_descriptor, &l) != 0)
            return -1;
        for (int i = 0; i < l.count; i++)
            close(l.found[i]);
        if (l.count == 0)
            return 0;
    }
}

// The child holds no descriptor of the daemon's: not its sources, not its
// output files, not the volume daemon's socket. Its standard descriptors
// lead nowhere, so that nothing printed can land in a file it writes.
static void close_inherited_descriptors(void)
{
    if (close_listed_descriptors() != 0) {
        for (int fd = 0; fd < FALLBACK_DESCRIPTOR_LIMIT; fd++)
            close(fd);
    }
    int null_fd = open("/dev/null", O_RDWR);
    while (null_fd >= 0 && null_fd < STDERR_FILENO)
        null_fd = dup(null_fd);
}

// The child reads and writes files the log user owns and needs no
// capability: it gives up all of them, from the bounding set too where the
// daemon may, so that nothing it does can reach beyond the log files. 0, or
// -1 when they could not be dropped.
static int drop_capabilities(void)
{
    for (int cap = 0; cap <= CAP_LAST_CAP; cap++)
        prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);   // needs CAP_SETPCAP, which the daemon has not
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capset, &header, data) == 0 ? 0 : -1;
}

[[noreturn]] void run_compression_child(const CompressionJob &job, pid_t daemon, int32_t delay_ms)
{
    // A child that outlived the daemon could race the recovery of the next
    // start over the same files.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != daemon)
        _exit(ESRCH);
    if (drop_capabilities() != 0)
        _exit(EPERM);
    setpriority(PRIO_PROCESS, 0, CHILD_NICE);
    restore_default_signals();
    close_inherited_descriptors();
    ErrnoValue error = job.kind == JOB_SETTLE ? settle_compressed_pair(job.path, delay_ms)
                                       : compress_plain_file(job.path, delay_ms);
    // An exit status holds a byte; larger errno values stand for themselves
    // poorly, EIO says at least that it failed.
    _exit(error > 0 && error < 126 ? error : error == 0 ? 0 : EIO);
}
