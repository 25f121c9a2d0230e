// Compression in the background, inside files/: the jobs that the daemon
// hands its compression child, shared by the queue (compress_queue.cpp), the
// child's own work (compress.cpp), the recovery of what interrupted
// compressions left behind (recovery.cpp) and the names of the files that
// compressions make (log_names.cpp).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "files/files.h"

// A compression writes X.part, syncs it, renames it to X.gz and only then
// removes X (the suffixes are the layout's, files/layout.h).
constexpr mode_t COMPRESSED_MODE = 0640;

enum CompressionKind : int {
    JOB_COMPRESS = 0,   // X becomes X.gz
    JOB_SETTLE = 1,     // X and X.gz both there: X goes when X.gz is whole, else X is compressed again
};

// Where a job comes from. A rotation's backups go before recovery's work,
// so that the next rotation finds them done.
enum JobOrigin : int {
    FROM_ROTATION = 0,
    FROM_RECOVERY = 1,
};

struct CompressionJob {
    char path[MORVEX_PATH_MAX];   // the plain file X
    int kind;                     // CompressionKind
    int origin;                   // JobOrigin
    int state;                    // free, queued, running or killed (compress_queue.cpp)
    uint32_t order;               // first come, first served within an origin
    pid_t pid;                    // its child while running or killed, else -1
    int storage_left;             // 1: killed as logging left its storage, whose files it no longer touches
};

// Two rotations' backups fit whatever recovery has queued: recovery stops
// queueing at RECOVERY_QUEUE_MAX and scans again once the queue is empty.
constexpr int COMPRESSION_QUEUE_SIZE = 32;
constexpr int RECOVERY_QUEUE_MAX = COMPRESSION_QUEUE_SIZE - 2 * LOG_CHANNEL_COUNT;

// the queue (compress_queue.cpp)
// 0 when the job is queued, or was already; -1 when it cannot be (no room,
// or a name that would not fit a path buffer with its suffixes).
int queue_compression(const char *path, int kind, int origin);
int queued_jobs(int origin);   // queued, running or killed; origin -1 counts all
// 1 while a job holds a backup of `file` directly in `dir` (a rotation
// would shift it), else 0.
int compression_holds_backup(const char *dir, const char *file);

// The child's progress (compress.cpp counts, compress_queue.cpp watches):
// a count in memory shared with the daemon, which the child moves on
// after every chunk it reads or writes. Null where it could not be shared;
// nothing is watched then.
extern volatile uint32_t *compression_progress;
void note_compression_progress(void);

// A temporary output X.part whose source X is still there is what a
// compression cut short left: it goes, unless a compression holds it (its
// job, queued or running, writes it anew). `source` is the path of X.
void discard_cut_temp(const char *source);

// the child (compress.cpp)
[[noreturn]] void run_compression_child(const CompressionJob &job, pid_t daemon, int32_t delay_ms);
// The two jobs as the child does them; 0, or the errno value of what failed.
int compress_plain_file(const char *path, int32_t delay_ms);
// Sleeps `ms` milliseconds (none for 0 or less): the child's pauses for tests.
void pause_ms(int32_t ms);
// The pause with the output half written: the child goes by
// HALF_WRITTEN_NAME meanwhile, all it wrote so far written.
void pause_half_written(int32_t ms);
constexpr const char HALF_WRITTEN_NAME[] = "half-written";
int settle_compressed_pair(const char *path, int32_t delay_ms);

// recovery (recovery.cpp)
void recovery_request(StorageLocation loc);
// The same for the location whose log directory holds `path`.
void recovery_request_for(const char *path);
// A recovery job of `path` failed with `error` (its errno value; 0 when a
// signal ended the child).
void recovery_note_failure(const char *path, int error);
// Scans what is due while the queue is empty; returns 1 when it queued work.
int recovery_tend(void);
// Logging has left the storage whose log directory is `dir`: no scan of it
// is due any more, until archiving asks for one once it is back.
void recovery_forget_dir(const char *dir);

// names (log_names.cpp)
enum PlainLogName : int {
    NOT_A_LOG_NAME = 0,
    PLAIN_WORKING = 1,   // log.main.txt, ...
    PLAIN_BACKUP = 2,    // backup.N.log.main.txt, ...
};
int plain_log_name(const char *name);
// Whether `name` is backup.N.`file` for some N.
int is_backup_of(const char *name, const char *file);
// "X.part" for a plain log name X: X into `out` (256 bytes) and 0, else -1.
int temp_source_name(const char *name, char *out);
// X for X.gz and X.gz for X, where X is a plain log name: into `out` (256
// bytes) and 0; -1 for every other name.
int counterpart_name(const char *name, char *out);
