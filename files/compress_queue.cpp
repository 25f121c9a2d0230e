// The daemon's side of compressing in the background. Jobs wait in a fixed
// table; one child at a time works on one of them. The event loop forks it
// and looks for its end at every pass without blocking. While a job is
// queued or running it holds its file, the file's temporary output and its
// .gz: nothing renames, removes or overwrites them meanwhile
// (compression_holds). A rotation whose backups are held, and archiving
// whose directory is, wait for them; those waits go in short steps and give
// way to SIGTERM, so that the daemon still ends at once.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/compression.h"
#include "platform/clock.h"
#include "platform/device.h"

enum JobState : int {
    JOB_FREE = 0,
    JOB_QUEUED = 1,
    JOB_RUNNING = 2,
    // Abandoned: its child has been sent SIGKILL and not yet seen to end.
    // It may still be at its last system call, so the job holds its files
    // until then.
    JOB_KILLED = 3,
};

static CompressionJob jobs[COMPRESSION_QUEUE_SIZE];
// Slots not free. The loop asks about the queue at every pass, and while it
// is empty, as it is most of the time, this count answers without a scan.
static int jobs_in_use = 0;
static uint32_t next_order = 0;
static pid_t child_pid = -1;
static int running_job = -1;

int32_t compression_waits = 0;

// How long one step of a wait for a compression lasts at most, and so how
// long a SIGTERM that comes meanwhile waits to be seen.
static constexpr long WAIT_STEP_MS = 20;

// A host run may slow the child down (a file below the sysroot holding
// milliseconds, read once): it pauses that long with the output of a file
// that is not empty half written, and again between renaming the output
// into place and removing the source, so that tests can catch a compression
// at each of its steps. A device never pauses.
static int32_t child_delay_ms(void)
{
    static int32_t delay = -1;
    if (delay < 0)
        delay = host_setting_ms("compress-delay-ms");
    return delay;
}

static int free_slot(void)
{
    for (int i = 0; i < COMPRESSION_QUEUE_SIZE; i++) {
        if (jobs[i].state == JOB_FREE)
            return i;
    }
    return -1;
}

int queued_jobs(int origin)
{
    if (origin < 0 || jobs_in_use == 0)
        return jobs_in_use;
    int count = 0;
    for (const CompressionJob &job : jobs) {
        if (job.state != JOB_FREE && job.origin == origin)
            count++;
    }
    return count;
}

// `path` names the job's file, its temporary output or its .gz, or a
// directory above them.
static int job_holds(const CompressionJob &job, const char *path, size_t len)
{
    if (strncmp(job.path, path, len) != 0)
        return 0;
    const char *rest = job.path + len;
    if (*rest == '\0' || (*rest == '/' && len > 0))
        return 1;
    return 0;
}

static int holds_variant(const CompressionJob &job, const char *path, size_t len)
{
    size_t plain = strlen(job.path);
    if (len <= plain || strncmp(job.path, path, plain) != 0)
        return 0;
    return strcmp(path + plain, COMPRESSED_SUFFIX) == 0 || strcmp(path + plain, TEMP_SUFFIX) == 0;
}

int compression_holds(const char *path)
{
    if (path == nullptr || path[0] == '\0')
        return 0;
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/')
        len--;
    for (const CompressionJob &job : jobs) {
        if (job.state != JOB_FREE && (job_holds(job, path, len) || holds_variant(job, path, len)))
            return 1;
    }
    return 0;
}

int queue_compression(const char *path, int kind, int origin)
{
    char longest[MORVEX_PATH_MAX];
    if (path == nullptr || path[0] == '\0' || format_path(longest, "%s%s", path, TEMP_SUFFIX) != 0 ||
        format_path(longest, "%s%s", path, COMPRESSED_SUFFIX) != 0)
        return -1;
    for (const CompressionJob &job : jobs) {
        if (job.state != JOB_FREE && strcmp(job.path, path) == 0)
            return 0;
    }
    int slot = free_slot();
    if (slot < 0)
        return -1;
    CompressionJob &job = jobs[slot];
    format_path(job.path, "%s", path);
    job.kind = kind;
    job.origin = origin;
    job.order = next_order++;
    job.state = JOB_QUEUED;
    jobs_in_use++;
    return 0;
}

// A rotation's backups first, then the oldest job.
static int next_job(void)
{
    int best = -1;
    if (jobs_in_use == 0)
        return best;
    for (int i = 0; i < COMPRESSION_QUEUE_SIZE; i++) {
        const CompressionJob &job = jobs[i];
        if (job.state != JOB_QUEUED)
            continue;
        if (best < 0 || job.origin < jobs[best].origin ||
            (job.origin == jobs[best].origin && int32_t(job.order - jobs[best].order) < 0))
            best = i;
    }
    return best;
}

static void report_failure(const char *source, const char *why)
{
    __android_log_print(ANDROID_LOG_ERROR, MORVEX_TAG, "compression of %s failed: %s", source, why);
}

void discard_cut_temp(const char *source)
{
    char temp[MORVEX_PATH_MAX];
    if (format_path(temp, "%s%s", source, TEMP_SUFFIX) == 0 && !compression_holds(temp) && access(source, F_OK) == 0)
        unlink(temp);
}

static void end_job(int index)
{
    if (jobs[index].state != JOB_FREE)
        jobs_in_use--;
    jobs[index].state = JOB_FREE;
    if (index == running_job) {
        running_job = -1;
        child_pid = -1;
    }
}

// A failed job leaves its source where it is: nothing renames it later on
// the strength of a compression that did not happen. `error` is the errno
// value the child ended with, `sig` the signal that ended it; 0 both when
// it did its job.
static void finish_running(int error, int sig)
{
    const CompressionJob &job = jobs[running_job];
    int abandoned = job.state == JOB_KILLED;
    int failed = !abandoned && (error != 0 || sig != 0);
    int from_recovery = job.origin == FROM_RECOVERY;
    char path[MORVEX_PATH_MAX];
    memcpy(path, job.path, sizeof path);
    end_job(running_job);
    if (failed || abandoned)
        discard_cut_temp(path);
    // Reported only once the temporary output is gone: whoever reads the
    // report finds the directory as it stays.
    if (failed) {
        char why[64];
        if (sig != 0)
            snprintf(why, sizeof why, "ended by signal %d", sig);
        else
            snprintf(why, sizeof why, "%s", strerror(error));
        report_failure(path, why);
    }
    if (failed && from_recovery)
        recovery_note_failure(path, sig != 0 ? 0 : error);
}

static void start_job(int index)
{
    CompressionJob &job = jobs[index];
    int32_t delay = child_delay_ms();
    pid_t daemon = getpid();
    pid_t pid = fork();
    if (pid == 0)
        run_compression_child(job, daemon, delay);
    if (pid < 0) {
        // Dropped, not retried at every pass: the file stays plain and
        // the next start's recovery compresses it.
        report_failure(job.path, strerror(errno));
        end_job(index);
        return;
    }
    job.state = JOB_RUNNING;
    running_job = index;
    child_pid = pid;
}

// SIGTERM asks the daemon to end. The loop records it only once it lets the
// signal in, in its own wait; a wait here, inside a pass of the loop, asks
// whether one is pending, and leaves it pending for the loop to take.
static int termination_due(void)
{
    if (terminate_requested)
        return 1;
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1;
}

// A daemon about to end starts no child that it would only kill.
static void start_next(void)
{
    if (child_pid >= 0)
        return;
    int index = next_job();
    if (index >= 0 && !termination_due())
        start_job(index);
}

// Looks for the running child's end without waiting for it; 1 once it has
// been reaped.
static int reap_child(void)
{
    if (child_pid < 0)
        return 0;
    int status = 0;
    pid_t got;
    do {
        got = waitpid(child_pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0)
        return 0;
    if (got < 0)
        finish_running(errno, 0);   // a child that cannot be waited for is a failed job
    else if (WIFEXITED(status))
        finish_running(WEXITSTATUS(status), 0);
    else
        finish_running(0, WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL);
    return 1;
}

// The child's SIGCHLD only wakes a wait that has nothing else to do: a wait
// that finds input ready at once returns with the signal still blocked and
// pending, so under steady input it would never be seen. While a child runs,
// every pass looks for its end.
void compression_tend(void)
{
    if (child_pid >= 0)
        reap_child();
    if (child_pid < 0 && queued_jobs(-1) == 0)
        recovery_tend();
    start_next();
}

// The name of a job's file when it lies directly in `dir`, else null.
static const char *name_in_dir(const CompressionJob &job, const char *dir)
{
    size_t len = strlen(dir);
    if (strncmp(job.path, dir, len) != 0 || job.path[len] != '/')
        return nullptr;
    const char *name = job.path + len + 1;
    return strchr(name, '/') == nullptr ? name : nullptr;
}

// What a wait waits for the end of.
typedef int (*WaitTest)(const char *dir, const char *file);

// A job holds a file directly in `dir`: any file, or a backup of `file`
// when one is named.
static int held_in_dir(const char *dir, const char *file)
{
    for (const CompressionJob &job : jobs) {
        if (job.state == JOB_FREE)
            continue;
        const char *name = name_in_dir(job, dir);
        if (name != nullptr && (file == nullptr || is_backup_of(name, file)))
            return 1;
    }
    return 0;
}

static int queue_full(const char *, const char *)
{
    return free_slot() < 0;
}

static int queue_busy(const char *, const char *)
{
    return jobs_in_use > 0;
}

// One step of a wait: until a child's SIGCHLD, or WAIT_STEP_MS. The daemon
// keeps SIGCHLD blocked outside the loop's own wait, so a child that has
// ended ends the step at once; the signal is taken here, and the child is
// looked for after every step all the same.
static void wait_step(void)
{
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    timespec step = {0, WAIT_STEP_MS * 1000000L};
    if (sigtimedwait(&child, nullptr, &step) < 0 && errno != EAGAIN && errno != EINTR) {
        timespec left = step;
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
}

// Runs the queue until `still` has nothing more to wait for. A SIGTERM that
// comes meanwhile is seen within a step: the daemon then ends and waits for
// no compression, so every job is abandoned (the files stay plain, for the
// next start's recovery) and the wait ends there. 0 once nothing is waited
// for, -1 when something still is because SIGTERM came (the child killed
// has not been seen to end yet). `waited_ms` gets how long the wait took,
// -1 when there was nothing to wait for.
static int wait_while(WaitTest still, const char *dir, const char *file, long *waited_ms)
{
    *waited_ms = -1;
    if (!still(dir, file))
        return 0;
    int64_t started = monotonic_ms();
    int result = 0;
    while (still(dir, file)) {
        if (termination_due()) {
            compression_abandon();
            // A child that is not stuck in the kernel ends at once.
            if (still(dir, file)) {
                wait_step();
                reap_child();
            }
            result = still(dir, file) ? -1 : 0;
            break;
        }
        start_next();
        if (!reap_child())
            wait_step();
    }
    *waited_ms = long(monotonic_ms() - started);
    return result;
}

int compression_wait_in_dir(const char *dir)
{
    long waited;
    return dir != nullptr ? wait_while(held_in_dir, dir, nullptr, &waited) : 0;
}

int compression_wait_backups(const char *dir, const char *file)
{
    if (dir == nullptr || file == nullptr)
        return 0;
    long waited;
    int result = wait_while(held_in_dir, dir, file, &waited);
    if (waited < 0)
        return result;
    if (compression_waits < INT32_MAX)
        compression_waits++;
    __android_log_print(ANDROID_LOG_INFO, MORVEX_TAG,
                        "rotation of %s/%s waited %ld ms for its last compression (%d waits)", dir, file, waited,
                        int(compression_waits));
    return result;
}

// With the queue full, a rotation waits until a job has ended. Once SIGTERM
// has come nothing more is queued: the daemon is about to end, and the
// next start compresses what stays plain.
int compress_file(const char *path)
{
    if (path == nullptr)
        return -1;
    if (free_slot() < 0) {
        long waited;
        wait_while(queue_full, nullptr, nullptr, &waited);
        __android_log_print(ANDROID_LOG_INFO, MORVEX_TAG, "compression queue full: %s waited %ld ms", path, waited);
    }
    if (termination_due())
        return -1;
    return queue_compression(path, JOB_COMPRESS, FROM_ROTATION);
}

// The daemon is about to end and waits for no compression: the child gets
// SIGKILL and is not waited for, since one in uninterruptible I/O on a
// failing card would hold the exit. Queued jobs go at once; the killed one
// holds its files until its end is seen (at once, as a rule). The files
// stay plain, and the next start discards what the child left.
void compression_abandon(void)
{
    for (int i = 0; i < COMPRESSION_QUEUE_SIZE; i++) {
        if (jobs[i].state == JOB_QUEUED)
            end_job(i);
    }
    if (child_pid < 0)
        return;
    if (jobs[running_job].state == JOB_RUNNING) {
        kill(child_pid, SIGKILL);
        jobs[running_job].state = JOB_KILLED;
    }
    reap_child();
}

void compression_finish_all(void)
{
    for (;;) {
        if (queued_jobs(-1) == 0 && recovery_tend() == 0)
            return;
        long waited;
        if (wait_while(queue_busy, nullptr, nullptr, &waited) != 0 || termination_due()) {
            compression_abandon();
            return;
        }
    }
}
