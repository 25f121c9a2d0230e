// The event loop's wait: on what, built from the source table at each wait,
// and for how long: the flush time-out, the volume daemon's and the log
// service's reconnect pauses, the write retry of the sources left unread
// and the look at a compression child's progress, each a timer that its
// owner answers, and the wait ends at the first of them.
#include <signal.h>
#include <stdint.h>
#include <time.h>

#include "collect/collect.h"
#include "core/core.h"
#include "files/files.h"
#include "platform/clock.h"

// The flush time-out counts from the last pass that read input or flushed
// on it, or that armed it: the waits that end for the other timers below do
// not put it off.
static int64_t flush_window_start_ms = 0;
static int flush_window_open = 0;

int flush_time_over(void)
{
    int32_t quiet = quiet_flush_timeout_ms();
    return quiet >= 0 && monotonic_ms() - flush_window_start_ms >= quiet;
}

void track_flush_window(int restart)
{
    int32_t quiet = quiet_flush_timeout_ms();
    if (restart || (quiet >= 0 && !flush_window_open))
        flush_window_start_ms = monotonic_ms();
    flush_window_open = quiet >= 0;
}

static int32_t earlier(int32_t a, int32_t b)
{
    if (a < 0)
        return b;
    return b >= 0 && b < a ? b : a;
}

// Until the flush time-out, -1 while none is armed.
static int32_t flush_wait_ms(void)
{
    int32_t quiet = quiet_flush_timeout_ms();
    if (quiet < 0)
        return -1;
    int64_t left = quiet - (monotonic_ms() - flush_window_start_ms);
    return left <= 0 ? 0 : int32_t(left);
}

// Until the running compression child is to be looked at, -1 while none is.
static int32_t child_check_wait_ms(void)
{
    int64_t at = compression_check_at();
    if (at < 0)
        return -1;
    int64_t left = at - monotonic_ms();
    return left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : int32_t(left);
}

// The poll set is built from the source table at each wait, slot i for
// source i, so that no descriptor is kept twice: a closed source, and one
// that is paused, wait with descriptor -1, which ppoll passes over.
static void build_poll_set(pollfd poll_set[SOURCE_COUNT])
{
    for (int i = 0; i < SOURCE_COUNT; i++) {
        const InputSource &s = sources[i];
        const SourceHandlers *on = s.handlers;
        pollfd slot = {-1, 0, 0};
        if (s.in_fd >= 0 && on != nullptr && (on->paused == nullptr || !on->paused(i)))
            slot = {s.in_fd, on->events, 0};
        poll_set[i] = slot;
    }
}

// Waits for input with the three signals let through, and for no longer
// than the first of the timers: each is in milliseconds until it is due, 0
// when it is due now, -1 while it is not running.
int wait_for_input(pollfd poll_set[SOURCE_COUNT])
{
    const int32_t timers[] = {
        flush_wait_ms(), volume_retry_wait_ms(), log_source_retry_wait_ms(), write_retry_wait_ms(),
        child_check_wait_ms(), prune_wait_ms(),
    };
    int32_t poll_timeout_ms = -1;
    for (int32_t left : timers)
        poll_timeout_ms = earlier(poll_timeout_ms, left);
    build_poll_set(poll_set);
    timespec timeout = {poll_timeout_ms / 1000, (poll_timeout_ms % 1000) * 1000000L};
    return ppoll(poll_set, SOURCE_COUNT, poll_timeout_ms < 0 ? nullptr : &timeout, &wait_signal_mask);
}
