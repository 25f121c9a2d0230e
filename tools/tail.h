// Where -n may begin to read a plain history file instead of at its start:
// a line near its end from which the entries, their times and the filter's
// verdicts are those the whole file gives. A working file holds up to a
// rotation's worth of text; the last entries lie in its last kilobytes.
#pragma once

#include <stdint.h>

#include "tools/anchor.h"
#include "tools/history.h"

namespace morvex_cat {

// The offset of the first line at or after `window` bytes before the end of
// `file` that begins an entry timed as the file's first entry is (both with
// a time to sort by, or both without): the stream's reader decides by its
// first header whether the stream has times, and keys an entry without one
// by the entry before it. 0, to read the whole file, when the file is
// compressed, no longer than the window, or no such line is found near
// there. `anchor` is the run's, for the kernel stream's times.
uint64_t tail_start(int logdir_fd, const HistoryFile &file, int stream, const Anchor *anchor, uint64_t window);

}  // namespace morvex_cat
