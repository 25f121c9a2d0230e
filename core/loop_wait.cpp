// The event loop's wait: on what, kept from the source table as it stood
// at its last change, and for how long: the flush time-out, the volume
// daemon's and the log service's reconnect pauses, the write retry of the
// sources left unread and the look at a compression child's progress, each
// a timer that its owner answers from the one reading of the clock, and the
// wait ends at the first of them.
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "collect/collect.h"
#include "core/core.h"
#include "files/files.h"
#include "platform/clock.h"

// The flush time-out counts from the wait after the last pass that read
// input or flushed on it, or that armed it: the waits that end for the
// other timers below do not put it off. The window starts with that wait's
// reading of the clock, so a pass reads the clock once.
static int64_t flush_window_start_ms = 0;
static int flush_window_open = 0;
static int flush_window_restarts = 0;   // at the next wait

int flush_time_over(void)
{
    int32_t quiet = quiet_flush_timeout_ms();
    return quiet >= 0 && monotonic_ms() - flush_window_start_ms >= quiet;
}

void track_flush_window(int restart)
{
    int32_t quiet = quiet_flush_timeout_ms();
    if (restart || (quiet >= 0 && !flush_window_open))
        flush_window_restarts = 1;
    flush_window_open = quiet >= 0;
}

static int32_t earlier(int32_t a, int32_t b)
{
    if (a < 0)
        return b;
    return b >= 0 && b < a ? b : a;
}

// Until the flush time-out, -1 while none is armed; a window that the last
// pass restarted starts now.
static int32_t flush_wait_ms(int64_t now)
{
    if (flush_window_restarts) {
        flush_window_start_ms = now;
        flush_window_restarts = 0;
    }
    int32_t quiet = quiet_flush_timeout_ms();
    if (quiet < 0)
        return -1;
    int64_t left = quiet - (now - flush_window_start_ms);
    return left <= 0 ? 0 : int32_t(left);
}

// Until the running compression child is to be looked at, -1 while none is.
static int32_t child_check_wait_ms(int64_t now)
{
    int64_t at = compression_check_at();
    if (at < 0)
        return -1;
    int64_t left = at - now;
    return left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : int32_t(left);
}

// The poll set, slot i for source i, so that no descriptor is kept twice: a
// closed source, and one that is paused, wait with descriptor -1, which
// ppoll passes over. It is built again only once the source table changed;
// the open sources that may pause are asked at every wait, as their answer
// may change from one wait to the next.
static pollfd kept_set[SOURCE_COUNT];
static uint32_t kept_set_changes = 0;
static int pausable[SOURCE_COUNT];   // the open sources with a paused handler
static int pausable_count = 0;

static void build_poll_set(void)
{
    pausable_count = 0;
    for (int i = 0; i < SOURCE_COUNT; i++) {
        const InputSource &s = sources[i];
        const SourceHandlers *on = s.handlers;
        pollfd slot = {-1, 0, 0};
        if (s.in_fd >= 0 && on != nullptr) {
            slot = {s.in_fd, on->events, 0};
            if (on->paused != nullptr)
                pausable[pausable_count++] = i;
        }
        kept_set[i] = slot;
    }
    kept_set_changes = source_table_changes;
}

static void fill_poll_set(pollfd poll_set[SOURCE_COUNT])
{
    if (kept_set_changes != source_table_changes)
        build_poll_set();
    memcpy(poll_set, kept_set, sizeof kept_set);
    for (int k = 0; k < pausable_count; k++) {
        int i = pausable[k];
        if (sources[i].handlers->paused(i))
            poll_set[i] = {-1, 0, 0};
    }
}

// Waits for input with the three signals let through, and for no longer
// than the first of the timers: each is in milliseconds until it is due, 0
// when it is due now, -1 while it is not running.
int wait_for_input(pollfd poll_set[SOURCE_COUNT])
{
    int64_t now = monotonic_ms();
    const int32_t timers[] = {
        flush_wait_ms(now), volume_retry_wait_ms(now), log_source_retry_wait_ms(now), write_retry_wait_ms(),
        child_check_wait_ms(now), prune_wait_ms(),
    };
    int32_t poll_timeout_ms = -1;
    for (int32_t left : timers)
        poll_timeout_ms = earlier(poll_timeout_ms, left);
    fill_poll_set(poll_set);
    if (poll_timeout_ms < 0)
        return ppoll(poll_set, SOURCE_COUNT, nullptr, &wait_signal_mask);
    timespec timeout = {poll_timeout_ms / 1000, (poll_timeout_ms % 1000) * 1000000L};
    return ppoll(poll_set, SOURCE_COUNT, &timeout, &wait_signal_mask);
}
