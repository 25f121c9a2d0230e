// The compression queue's layers inside files/, and who calls each. Every
// layer calls only those listed before it:
//
//   compress_jobs.cpp    the job table and what its jobs hold
//   recovery_due.cpp     what recovery is asked for, and what it passes over
//   compress_child.cpp   the child's life: start, reap, kill, progress
//   recovery.cpp         the scan that finishes what earlier compressions
//                        left undone
//   compress_queue.cpp   the daemon's side: queueing a rotation's backups,
//                        tending the queue at every pass, giving jobs up
//   compress_wait.cpp    waiting for every job to end (tests of the files)
//
// The host-only seams the child's life reads are in host_seams.cpp.
#pragma once

#include "files/compression.h"

// ---- the job table (compress_jobs.cpp) -------------------------------------
// Called by every layer listed after it, by rotation (is a backup held?)
// and by archiving (discard_cut_temp). compression_holds, for every walk
// of the log directories, is in files.h.

// 0 when the job is queued, or was already; -1 when it cannot be (no room,
// or a name that would not fit a path buffer with its suffixes).
int queue_compression(const char *path, int kind, int origin);
int queued_jobs(int origin);   // queued, running or killed; origin -1 counts all
// 1 when no slot is free, else 0.
int queue_full(void);
// 1 while a job holds a backup of `file` directly in `dir` (a rotation
// would shift it), else 0.
int compression_holds_backup(const char *dir, const char *file);
// A temporary output X.part whose source X is still there is what a
// compression cut short left: it goes, unless a compression holds it (its
// job, queued or running, writes it anew). `source` is the path of X.
void discard_cut_temp(const char *source);

// The states a job goes through, for the layers that drive it: queued (by
// queue_compression), running (job_started), killed (job_killed), free
// again (end_job). `index` is a slot of the table, 0 to
// COMPRESSION_QUEUE_SIZE - 1.
const CompressionJob &compression_job(int index);
int running_job(void);       // the job whose child works, -1 when none
int next_queued_job(void);   // a rotation's backups first, then the oldest; -1 when none
void job_started(int index, pid_t pid);
void job_killed(int index);
// The job was killed as logging left its storage: its end touches no file there.
void job_storage_left(int index);
void end_job(int index);

// ---- what recovery is due (recovery_due.cpp) -------------------------------
// recovery_request: by archiving and by the vacuum once it has made room;
// recovery_request_for and recovery_forget_dir: by compress_queue.cpp;
// recovery_note_failure: by compress_child.cpp; the rest by the scan.

void recovery_request(StorageLocation loc);
// The same for the location whose log directory holds `path`.
void recovery_request_for(const char *path);
// A recovery job of `path` failed with `error` (its errno value; 0 when a
// signal ended the child).
void recovery_note_failure(const char *path, int error);
// Logging has left the storage whose log directory is `dir`: no scan of it
// is due any more, until archiving asks for one once it is back.
void recovery_forget_dir(const char *dir);
// 1 when a scan of any location is due, else 0.
int recovery_due(void);
// 1 when a scan of `loc` was due, which it is no longer; else 0.
int take_due_location(StorageLocation loc);
// The scan of `loc` stopped at a full queue and goes on at the next one.
void rescan_later(StorageLocation loc);
// 1 when the recovery of `path` failed before in this run, else 0.
int recovery_failed_before(const char *path);

// ---- the child's life (compress_child.cpp) ---------------------------------
// Called by compress_queue.cpp and compress_wait.cpp; compression_check_at,
// for the event loop's wait, is in files.h.

// Forks the child of the next job unless one works already. A fork that
// fails drops the job, which is reported: its file stays plain for the
// next start's recovery.
void start_next_job(void);
// Every child, the killed ones too, looked for without waiting; 1 when one
// of them was reaped. A failed job is reported, and so is a failed job of
// recovery's to recovery.
int reap_children(void);
// SIGKILL to a running job's child; the job holds its files until its child
// is seen to end, and the queue goes on meanwhile.
void kill_job(int index);
// Kills the running child when it has made no progress for the time-out.
void watch_progress(void);

// ---- the scan (recovery.cpp) -----------------------------------------------
// Called by compress_queue.cpp and compress_wait.cpp.

// Scans what is due while the queue is empty; returns 1 when it queued work.
int recovery_tend(void);

// ---- the daemon's side (compress_queue.cpp) --------------------------------
// compress_file, compression_tend, compression_abandon and
// compression_abandon_in are in files.h, for rotation, the event loop and
// the storage switch.

// ---- the wait (compress_wait.cpp) ------------------------------------------
// compression_finish_all is in files_testing.h.
