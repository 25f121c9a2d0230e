// Compression in the background, inside files/: the jobs that the daemon
// hands its compression child, shared by the queue's layers
// (compress_queue.h), the child's own work (compress.cpp), the recovery of
// what interrupted compressions left behind (recovery.cpp) and the names of
// the files that compressions make (log_names.cpp).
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

struct CompressionJob {
    char path[MORVEX_PATH_MAX];   // the plain file X
    int kind;                     // CompressionKind
    int origin;                   // JobOrigin
    int state;                    // JobState
    uint32_t order;               // first come, first served within an origin
    pid_t pid;                    // its child while running or killed, else -1
    int storage_left;             // 1: killed as logging left its storage, whose files it no longer touches
};

// Two rotations' backups fit whatever recovery has queued: recovery stops
// queueing at RECOVERY_QUEUE_MAX and scans again once the queue is empty.
constexpr int COMPRESSION_QUEUE_SIZE = 32;
constexpr int RECOVERY_QUEUE_MAX = COMPRESSION_QUEUE_SIZE - 2 * LOG_CHANNEL_COUNT;

// The child's progress (compress.cpp counts, compress_child.cpp watches):
// a count in memory shared with the daemon, which the child moves on
// after every chunk it reads or writes. Null where it could not be shared;
// nothing is watched then.
extern volatile uint32_t *compression_progress;
void note_compression_progress(void);

// the child (compress.cpp)
[[noreturn]] void run_compression_child(const CompressionJob &job, pid_t daemon, int32_t delay_ms);
// Sleeps `ms` milliseconds (none for 0 or less): the child's pauses for tests.
void pause_ms(int32_t ms);
// The pause with the output half written: the child goes by
// HALF_WRITTEN_NAME meanwhile, all it wrote so far written.
void pause_half_written(int32_t ms);
constexpr const char HALF_WRITTEN_NAME[] = "half-written";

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
