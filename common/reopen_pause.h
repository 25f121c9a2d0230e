// The pause before a source that comes back (the volume daemon's
// connection, a connection to the log service) is tried again. One that
// cannot be opened, or whose connection ends soon after it was made, is
// tried again after a pause that doubles from 100 ms up to 5 s, so that the
// loop never spins on it and a peer that is down is tried without other
// input waking the loop; a connection that lasted a second makes the next
// try immediate again, as a restarted peer wants.
#pragma once

#include <stdint.h>

#include "platform/clock.h"

constexpr int64_t REOPEN_FIRST_MS = 100;
constexpr int64_t REOPEN_MAX_MS = 5000;
constexpr int64_t REOPEN_SETTLED_MS = 1000;

struct ReopenPause {
    int64_t opened_ms;     // when it was opened last
    int64_t pause_ms;      // 0: the next try is at once
    int64_t next_try_ms;
};

// A try failed, or the source ended too soon after it was opened.
inline void reopen_later(ReopenPause &p)
{
    int64_t pause = p.pause_ms * 2;
    if (pause < REOPEN_FIRST_MS)
        pause = REOPEN_FIRST_MS;
    p.pause_ms = pause < REOPEN_MAX_MS ? pause : REOPEN_MAX_MS;
    p.next_try_ms = monotonic_ms() + p.pause_ms;
}

// The source has ended: tried again at once when it had lasted.
inline void reopen_after_end(ReopenPause &p)
{
    if (monotonic_ms() - p.opened_ms < REOPEN_SETTLED_MS) {
        reopen_later(p);
        return;
    }
    p.pause_ms = 0;
    p.next_try_ms = 0;
}
