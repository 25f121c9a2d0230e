// The compression child's codec: a whole file into the gzip format.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "common/morvex.h"

// Compresses all of `in_fd` into `out_fd` as gzip, each member stamped with
// `mtime`. With text in it, the child pauses `delay_ms` once the first part
// of the output is written (a test's moment, 0 on a device).
ErrnoValue gzip_file(int in_fd, int out_fd, time_t mtime, int32_t delay_ms);

// The gzip file of no text, stamped with `mtime`, as gzip_file writes it for
// an empty file: GZIP_NOTHING_BYTES into `out`.
constexpr size_t GZIP_NOTHING_BYTES = 20;
void gzip_nothing(unsigned char *out, time_t mtime);
