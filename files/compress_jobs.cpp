// The table of compression jobs and what they hold. Jobs wait here in a
// fixed table; while a job is queued, running or killed it holds its file,
// the file's temporary output and its .gz: nothing renames, removes or
// overwrites them meanwhile (compression_holds). Nothing here starts or
// ends a process: the child's life is compress_child.cpp's, and it moves a
// job from state to state through the routines at the end of this file.
#include <string.h>
#include <unistd.h>

#include "files/compress_queue.h"

static CompressionJob jobs[COMPRESSION_QUEUE_SIZE];
// Slots not free. The loop asks about the queue at every pass, and while it
// is empty, as it is most of the time, this count answers without a scan.
static int jobs_in_use = 0;
static uint32_t next_order = 0;
static int running = -1;   // the one job whose child works, -1 when none

static int free_slot(void)
{
    for (int i = 0; i < COMPRESSION_QUEUE_SIZE; i++) {
        if (jobs[i].state == JOB_FREE)
            return i;
    }
    return -1;
}

int queue_full(void)
{
    return free_slot() < 0;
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

void discard_cut_temp(const char *source)
{
    char temp[MORVEX_PATH_MAX];
    if (format_path(temp, "%s%s", source, TEMP_SUFFIX) == 0 && !compression_holds(temp) && access(source, F_OK) == 0)
        unlink(temp);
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

// ---- the states a job goes through -----------------------------------------

const CompressionJob &compression_job(int index)
{
    return jobs[index];
}

int running_job(void)
{
    return running;
}

// A rotation's backups first, then the oldest job.
int next_queued_job(void)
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

void job_started(int index, pid_t pid)
{
    jobs[index].state = JOB_RUNNING;
    jobs[index].pid = pid;
    running = index;
}

void job_killed(int index)
{
    jobs[index].state = JOB_KILLED;
    if (index == running)
        running = -1;
}

void job_storage_left(int index)
{
    jobs[index].storage_left = 1;
}

void end_job(int index)
{
    if (jobs[index].state != JOB_FREE)
        jobs_in_use--;
    jobs[index].state = JOB_FREE;
    jobs[index].pid = -1;
    if (index == running)
        running = -1;
}
