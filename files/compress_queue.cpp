// The daemon's side of compressing in the background, as the rest of the
// daemon drives it: a rotation queues its backups, the event loop tends the
// queue at every pass, and leaving a storage or ending the daemon gives the
// jobs up. The jobs wait in a table (compress_jobs.cpp) and one child at a
// time works on one of them (compress_child.cpp). Nothing here waits for a
// child on the loop's behalf: a rotation whose backups are held is put off
// by its caller, a full queue leaves the file plain for recovery, and a
// child that stops making progress is killed after a bounded time, so that
// whatever holds a file ends.
#include <string.h>

#include "files/compress_queue.h"

// The child's SIGCHLD only wakes a wait that has nothing else to do: a wait
// that finds input ready at once returns with the signal still blocked and
// pending, so under steady input it would never be seen. While a child runs,
// every pass looks for its end. With no job and no recovery asked for,
// there is nothing to look at.
void compression_tend(void)
{
    if (queued_jobs(-1) == 0 && !recovery_due())
        return;
    if (reap_children())
        budget_recheck();
    watch_progress();
    if (running_job() < 0 && queued_jobs(-1) == 0)
        recovery_tend();
    start_next_job();
}

// With the queue full the file stays plain: recovery compresses it once
// the queue has room again.
int compress_file(const char *path)
{
    if (path == nullptr)
        return -1;
    if (queue_full()) {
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
    for (int i = 0; queued_jobs(-1) > 0 && i < COMPRESSION_QUEUE_SIZE; i++) {
        const CompressionJob &job = compression_job(i);
        if (!job_below(job, dir))
            continue;
        if (job.state == JOB_QUEUED) {
            end_job(i);
            dropped++;
        } else if (job.state == JOB_RUNNING) {
            kill_job(i);
            dropped++;
        }
        if (job.state == JOB_KILLED && dir != nullptr)
            job_storage_left(i);
    }
    if (dir != nullptr)
        recovery_forget_dir(dir);
    reap_children();
    return dropped;
}
