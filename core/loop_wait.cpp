// How long the event loop waits: the flush time-out, the volume daemon's
// and the log service's reconnect pauses, the write retry of the sources left unread and the look
// at a compression child's progress, each a timer of its own, and the wait
// ends at the first of them.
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
    return poll_timeout_ms >= 0 && monotonic_ms() - flush_window_start_ms >= poll_timeout_ms;
}

void track_flush_window(int restart)
{
    if (restart || (poll_timeout_ms >= 0 && !flush_window_open))
        flush_window_start_ms = monotonic_ms();
    flush_window_open = poll_timeout_ms >= 0;
}

static int32_t earlier(int32_t a, int32_t b)
{
    if (a < 0)
        return b;
    return b >= 0 && b < a ? b : a;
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

// The wait ends at the first of the flush time-out, the next try of the
// volume daemon and of the log service, the next write try for the sources
// left unread and the look at the compression child; it has none while
// none of them is pending.
static int32_t wait_limit_ms(void)
{
    int32_t flush = -1;
    if (poll_timeout_ms >= 0) {
        int64_t left = poll_timeout_ms - (monotonic_ms() - flush_window_start_ms);
        flush = left <= 0 ? 0 : int32_t(left);
    }
    int32_t retries = earlier(volume_retry_wait_ms(), log_source_retry_wait_ms());
    return earlier(earlier(earlier(flush, retries), write_retry_wait_ms()), child_check_wait_ms());
}

// Waits for input with the three signals let through, and for no longer
// than the timers above allow.
int wait_for_input(void)
{
    int32_t limit = wait_limit_ms();
    timespec timeout = {limit / 1000, (limit % 1000) * 1000000L};
    return ppoll(poll_set.data(), POLL_SLOT_COUNT, limit < 0 ? nullptr : &timeout, &wait_signal_mask);
}
