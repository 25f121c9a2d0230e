// The routines and records of files/ that only the tests call from outside
// the file that defines them: rules checked one by one, and the waits and
// single-file rotations that a test of the files needs and the daemon never
// does. Tests include this header; in the daemon only the files that
// define these include it, so that each definition is checked against its
// declaration.
#pragma once

#include <stdint.h>

#include "files/files.h"

// rotation (rotation.cpp)
// One working file alone; 0, or -1 when it could not be rotated. The daemon
// rotates the whole set at once (rotate_all_files).
int rotate_channel_file(int index, StorageLocation loc);
// Rotations that had to wait for the compression of their file's previous
// backup, since start-up.
extern int32_t compression_waits;

// the child's two jobs (compress.cpp), as the child does them
ErrnoValue compress_plain_file(const char *path, int32_t delay_ms);
ErrnoValue settle_compressed_pair(const char *path, int32_t delay_ms);

// the wait (compress_wait.cpp)
// Runs every queued job and all due recovery to their end.
void compression_finish_all(void);

// the storage budget's rules (budget.cpp)
struct BudgetLimits {
    uint64_t max_use;     // bytes the log directory may take; NO_MAX_USE: any
    uint64_t keep_free;   // bytes its file system keeps free for the log user; 0: none
};
constexpr uint64_t NO_MAX_USE = UINT64_MAX;
// A share of 0 turns its rule off.
BudgetLimits budget_limits(uint64_t fs_bytes, StorageShare max_use, StorageShare keep_free);
// 1 when a log directory that takes `used` bytes, on a file system with
// `room` bytes left for the log user, leaves too little for a working set
// to grow by `headroom` bytes under the limits; else 0.
int over_budget(const BudgetLimits &limits, uint64_t used, uint64_t room, uint64_t headroom);

// archive sets (archive.cpp): 1 when `free_bytes` free on a card is below
// LOW_SPACE_BYTES, and the card keeps only LOW_SPACE_BACKUP_SETS sets; else 0.
int low_space(uint64_t free_bytes);

// directory routines (dir_walk.cpp)
// The first run of digits in `name` into `out`, "" when it has none.
void leading_number(const char *name, char *out);
