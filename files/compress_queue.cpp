// The daemon's side of compressing in the background. Jobs wait in a fixed
// table; one child at a time works on one of them. The event loop forks it
// and looks for its end at every pass without blocking. While a job is
// queued, running or killed it holds its file, the file's temporary output
// and its .gz: nothing renames, removes or overwrites them meanwhile
// (compression_holds). Nothing here waits for a child on the loop's behalf:
// a rotation whose backups are held is put off by its caller, a full queue
// leaves the file plain for recovery, and a child that stops making
// progress (a card that no longer answers) is killed after a bounded time,
// so that whatever holds a file ends.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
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
    // It may still be at its last system call (a child in a request to a
    // card that does not answer stays there until the card does), so the
    // job holds its files until then. The next job need not wait for it.
    JOB_KILLED = 3,
};

static CompressionJob jobs[COMPRESSION_QUEUE_SIZE];
// Slots not free. The loop asks about the queue at every pass, and while it
// is empty, as it is most of the time, this count answers without a scan.
static int jobs_in_use = 0;
static uint32_t next_order = 0;
static int running_job = -1;   // the one job whose child works, -1 when none

volatile uint32_t *compression_progress = nullptr;
// The running child's progress as last seen, and when it last moved on.
static uint32_t progress_seen = 0;
static int64_t progress_at_ms = 0;

// How long a child may go without reading or writing a chunk before it is
// taken for stuck: far longer than a chunk takes on the slowest card that
// still works.
static constexpr int32_t STALL_TIMEOUT_MS = 30000;

// How long one step of a wait for a compression lasts at most.
static constexpr long WAIT_STEP_MS = 20;

// A host run may slow the child down: it pauses that long with the output
// of a file that is not empty half written, and again between renaming the
// output into place and removing the source, so that tests can catch a
// compression at each of its steps. A device never pauses.
static int32_t child_delay_ms(void)
{
    static int32_t delay = -1;
    if (delay < 0 && host_setting("compress-delay-ms", &delay) != 0)
        delay = 0;
    return delay;
}

// A host run may shorten the time-out on a child's progress, so that tests
// of a stuck child need not wait half a minute.
static int32_t stall_timeout_ms(void)
{
    static int32_t timeout = -1;
    if (timeout < 0 && host_setting("compress-stall-ms", &timeout) != 0)
        timeout = STALL_TIMEOUT_MS;
    return timeout;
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
    job.pid = -1;
    job.storage_left = 0;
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
    jobs[index].pid = -1;
    if (index == running_job)
        running_job = -1;
}

// A failed job leaves its source where it is: nothing renames it later on
// the strength of a compression that did not happen. `error` is the errno
// value the child ended with, `sig` the signal that ended it; 0 both when
// it did its job.
static void finish_job(int index, int error, int sig)
{
    const CompressionJob &job = jobs[index];
    int abandoned = job.state == JOB_KILLED;
    int failed = !abandoned && (error != 0 || sig != 0);
    int from_recovery = job.origin == FROM_RECOVERY;
    int storage_left = job.storage_left;
    char path[MORVEX_PATH_MAX];
    memcpy(path, job.path, sizeof path);
    end_job(index);
    // A storage that logging has left is not touched again, not even to
    // take away the cut output: it may be on its way out of the device,
    // which a file looked up there at that moment would hold up. Recovery
    // takes the output away once the storage is back.
    if ((failed || abandoned) && !storage_left)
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

// The count is shared once, before the first child, and lives as long as
// the daemon.
static void share_progress_count(void)
{
    if (compression_progress != nullptr)
        return;
    void *page = mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED)
        compression_progress = static_cast<volatile uint32_t *>(page);
}

static void start_job(int index)
{
    CompressionJob &job = jobs[index];
    int32_t delay = child_delay_ms();
    share_progress_count();
    if (compression_progress != nullptr)
        *compression_progress = 0;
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
    job.pid = pid;
    running_job = index;
    progress_seen = 0;
    progress_at_ms = monotonic_ms();
}

static void start_next(void)
{
    if (running_job >= 0)
        return;
    int index = next_job();
    if (index >= 0)
        start_job(index);
}

// Looks for the end of a job's child without waiting for it; 1 once it has
// been reaped.
static int reap_job(int index)
{
    pid_t pid = jobs[index].pid;
    if (pid <= 0)
        return 0;
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0)
        return 0;
    if (got < 0)
        finish_job(index, errno, 0);   // a child that cannot be waited for is a failed job
    else if (WIFEXITED(status))
        finish_job(index, WEXITSTATUS(status), 0);
    else
        finish_job(index, 0, WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL);
    return 1;
}

// Every child, the killed ones too; 1 when one of them was reaped.
static int reap_children(void)
{
    int reaped = 0;
    for (int i = 0; jobs_in_use > 0 && i < COMPRESSION_QUEUE_SIZE; i++) {
        if (jobs[i].state == JOB_RUNNING || jobs[i].state == JOB_KILLED)
            reaped |= reap_job(i);
    }
    return reaped;
}

// SIGKILL, and the job holds its files until its child is seen to end;
// the queue goes on meanwhile.
static void kill_job(int index)
{
    CompressionJob &job = jobs[index];
    if (job.state != JOB_RUNNING)
        return;
    kill(job.pid, SIGKILL);
    job.state = JOB_KILLED;
    if (index == running_job)
        running_job = -1;
}

// A child whose count has not moved for the time-out is stuck: killed, its
// file stays plain and is reported; recovery passes over it for the rest of
// the run when it was recovery's job, and the next start's recovery
// compresses it.
static void watch_progress(void)
{
    if (running_job < 0 || compression_progress == nullptr)
        return;
    uint32_t now_seen = *compression_progress;
    int64_t now = monotonic_ms();
    if (now_seen != progress_seen) {
        progress_seen = now_seen;
        progress_at_ms = now;
        return;
    }
    int32_t timeout = stall_timeout_ms();
    if (now - progress_at_ms < timeout)
        return;
    int index = running_job;
    char why[64];
    snprintf(why, sizeof why, "no progress for %ld ms, stopped", long(timeout));
    report_failure(jobs[index].path, why);
    if (jobs[index].origin == FROM_RECOVERY)
        recovery_note_failure(jobs[index].path, 0);
    kill_job(index);
}

int64_t compression_check_at(void)
{
    if (running_job < 0 || compression_progress == nullptr)
        return -1;
    return progress_at_ms + stall_timeout_ms();
}

// The child's SIGCHLD only wakes a wait that has nothing else to do: a wait
// that finds input ready at once returns with the signal still blocked and
// pending, so under steady input it would never be seen. While a child runs,
// every pass looks for its end.
void compression_tend(void)
{
    if (reap_children())
        budget_recheck();
    watch_progress();
    if (running_job < 0 && queued_jobs(-1) == 0)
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

// A job holds a backup of `file` directly in `dir`; a killed one too, until
// its child is seen to end.
static int holds_backup_in_dir(const char *dir, const char *file)
{
    for (const CompressionJob &job : jobs) {
        if (job.state == JOB_FREE)
            continue;
        const char *name = name_in_dir(job, dir);
        if (name != nullptr && is_backup_of(name, file))
            return 1;
    }
    return 0;
}

int compression_holds_backup(const char *dir, const char *file)
{
    return dir != nullptr && file != nullptr && holds_backup_in_dir(dir, file);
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

// Runs the queue, with the watch on progress, until `still` is false.
static void run_queue_while(int (*still)(const char *dir), const char *dir)
{
    while (still(dir)) {
        if (reap_children())
            continue;
        watch_progress();
        start_next();
        if (still(dir))
            wait_step();
    }
}

// With the queue full the file stays plain: recovery compresses it once
// the queue has room again.
int compress_file(const char *path)
{
    if (path == nullptr)
        return -1;
    if (free_slot() < 0) {
        __android_log_print(ANDROID_LOG_INFO, MORVEX_TAG, "compression queue full: %s stays plain for now", path);
        recovery_request_for(path);
        return -1;
    }
    return queue_compression(path, JOB_COMPRESS, FROM_ROTATION);
}

// The daemon is about to end and waits for no compression: the child gets
// SIGKILL and is not waited for, since one in uninterruptible I/O on a
// failing card would hold the exit. Queued jobs go at once; the killed one
// holds its files until its end is seen (at once, as a rule). The files
// stay plain, and the next start discards what the child left.
void compression_abandon(void)
{
    compression_abandon_in(nullptr);
}

// Below `dir`, or everywhere when it is null.
static int job_below(const CompressionJob &job, const char *dir)
{
    if (dir == nullptr)
        return 1;
    size_t len = strlen(dir);
    return len > 0 && strncmp(job.path, dir, len) == 0 && job.path[len] == '/';
}

// With a directory, logging leaves its storage: the killed jobs there,
// those killed earlier for want of progress too, leave its files alone once
// their child has ended, and recovery starts no new work there.
int compression_abandon_in(const char *dir)
{
    int dropped = 0;
    for (int i = 0; jobs_in_use > 0 && i < COMPRESSION_QUEUE_SIZE; i++) {
        if (!job_below(jobs[i], dir))
            continue;
        if (jobs[i].state == JOB_QUEUED) {
            end_job(i);
            dropped++;
        } else if (jobs[i].state == JOB_RUNNING) {
            kill_job(i);
            dropped++;
        }
        if (jobs[i].state == JOB_KILLED && dir != nullptr)
            jobs[i].storage_left = 1;
    }
    if (dir != nullptr)
        recovery_forget_dir(dir);
    reap_children();
    return dropped;
}

static int queue_busy(const char *)
{
    return jobs_in_use > 0;
}

void compression_finish_all(void)
{
    for (;;) {
        if (queued_jobs(-1) == 0 && recovery_tend() == 0)
            return;
        run_queue_while(queue_busy, nullptr);
    }
}
