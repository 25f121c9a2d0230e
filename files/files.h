// Log file management: the working log set, rotation, compression and the
// archive sets of earlier runs.
#pragma once

#include <stdint.h>

#include "core/morvex.h"

constexpr int32_t INTERNAL_SIZE_LIMIT = 10485760;   // 10 MiB
constexpr int32_t REMOVABLE_SIZE_LIMIT = 52428800;  // 50 MiB
constexpr uint64_t LOW_SPACE_BYTES = 1073741824;    // 1 GiB
constexpr int32_t LOW_SPACE_BACKUP_SETS = 10;

extern int32_t backup_counter;
extern uint32_t archived_mask;

// the working log set (output.cpp)
int morvex_output_setup(StorageLocation loc);
void close_outputs(void);
int32_t size_limit_for(StorageLocation loc);

// rotation (rotation.cpp)
int rotate_all_files(StorageLocation loc);
int rotate_channel_file(int index, StorageLocation loc);

// compression (compress.cpp)
void compress_file(const char *path);

// archive sets (archive.cpp)
void archive_location(StorageLocation loc);
int low_space(uint64_t free_bytes);

// directory routines (dir_walk.cpp)
int prune_archive_sets(const char *dir, int32_t keep);
int remove_tree(const char *path);
int move_matching(const char *dir, const char *dest, const char *pattern);
void leading_number(const char *name, char *out);
