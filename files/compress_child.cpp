// The life of the compression child: one at a time, forked for the job
// that is next, looked for without blocking until it has ended, and killed
// when it stops making progress (a card that no longer answers) or when the
// daemon gives its job up. Nothing here waits for a child: whatever holds a
// file ends after a bounded time.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/compress_queue.h"
#include "platform/clock.h"

volatile uint32_t *compression_progress = nullptr;
// The running child's progress as last seen, and when it last moved on.
static uint32_t progress_seen = 0;
static int64_t progress_at_ms = 0;

static void report_failure(const char *source, const char *why)
{
    __android_log_print(ANDROID_LOG_ERROR, MORVEX_TAG, "compression of %s failed: %s", source, why);
}

// A failed job leaves its source where it is: nothing renames it later on
// the strength of a compression that did not happen. `error` is the errno
// value the child ended with, `sig` the signal that ended it; 0 both when
// it did its job.
static void finish_job(int index, int error, int sig)
{
    const CompressionJob &job = compression_job(index);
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
    const CompressionJob &job = compression_job(index);
    int32_t delay = compress_delay_ms();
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
    job_started(index, pid);
    progress_seen = 0;
    progress_at_ms = monotonic_ms();
}

void start_next_job(void)
{
    if (running_job() >= 0)
        return;
    int index = next_queued_job();
    if (index >= 0)
        start_job(index);
}

// Looks for the end of a job's child without waiting for it; 1 once it has
// been reaped.
static int reap_job(int index)
{
    pid_t pid = compression_job(index).pid;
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

int reap_children(void)
{
    int reaped = 0;
    for (int i = 0; queued_jobs(-1) > 0 && i < COMPRESSION_QUEUE_SIZE; i++) {
        int state = compression_job(i).state;
        if (state == JOB_RUNNING || state == JOB_KILLED)
            reaped |= reap_job(i);
    }
    return reaped;
}

void kill_job(int index)
{
    const CompressionJob &job = compression_job(index);
    if (job.state != JOB_RUNNING)
        return;
    kill(job.pid, SIGKILL);
    job_killed(index);
}

// A child whose count has not moved for the time-out is stuck: killed, its
// file stays plain and is reported; recovery passes over it for the rest of
// the run when it was recovery's job, and the next start's recovery
// compresses it.
void watch_progress(void)
{
    int index = running_job();
    if (index < 0 || compression_progress == nullptr)
        return;
    uint32_t now_seen = *compression_progress;
    int64_t now = monotonic_ms();
    if (now_seen != progress_seen) {
        progress_seen = now_seen;
        progress_at_ms = now;
        return;
    }
    int32_t timeout = compress_stall_ms();
    if (now - progress_at_ms < timeout)
        return;
    const CompressionJob &job = compression_job(index);
    char why[64];
    snprintf(why, sizeof why, "no progress for %ld ms, stopped", long(timeout));
    report_failure(job.path, why);
    if (job.origin == FROM_RECOVERY)
        recovery_note_failure(job.path, 0);
    kill_job(index);
}

int64_t compression_check_at(void)
{
    if (running_job() < 0 || compression_progress == nullptr)
        return -1;
    return progress_at_ms + compress_stall_ms();
}
