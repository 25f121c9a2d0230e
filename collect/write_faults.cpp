// When the working log set cannot take the text: it stays in memory, the
// failure is reported once, writing is tried again at a bounded rate, and a
// card whose writes fail is marked to be left by the event loop.
//
// A full storage (ENOSPC) anywhere, and any write error on internal
// storage, hold the text until a later try succeeds. Any other write error
// on a card hands the card to the event loop, which moves logging along the
// fall-back order and flushes there. A write that took nothing for now
// (EAGAIN) is only tried again at the next flush.
#include <errno.h>
#include <string.h>

#include "collect/collect.h"
#include "files/files.h"
#include "platform/clock.h"

StorageFault storage_fault = {0, LOC_INTERNAL, 0, 0};

// While writing fails, a busy device tries again at most once a second, a
// quiet one at each flush time-out, so a stalled storage never costs a
// write for every line that arrives.
static constexpr int64_t RETRY_INTERVAL_MAX_MS = 1000;
static int64_t last_failure_ms = 0;
static int retry_due = 0;

static int64_t retry_interval_ms(void)
{
    return quiet_timeout_ms < RETRY_INTERVAL_MAX_MS ? quiet_timeout_ms : RETRY_INTERVAL_MAX_MS;
}

static void report_failure(int error, StorageLocation loc, int leaving)
{
    if (error == ENOSPC) {
        __android_log_print(ANDROID_LOG_ERROR, MORVEX_TAG, "%s is full: log text waits in memory until there is room",
                            shown_log_dir(loc));
        return;
    }
    __android_log_print(ANDROID_LOG_ERROR, MORVEX_TAG, "Write error in %s: %s; %s", shown_log_dir(loc),
                        strerror(error), leaving ? "logging leaves the card" : "log text waits in memory");
}

// Each failure is reported when it begins, not at every try: a new error, or
// the same one at another location.
void note_write_failure(int error)
{
    last_failure_ms = monotonic_ms();
    retry_due = 0;
    if (error == EAGAIN || error == EWOULDBLOCK)
        return;
    int leaving = error != ENOSPC && current_location != LOC_INTERNAL;
    if (storage_fault.error != error || storage_fault.location != current_location)
        report_failure(error, current_location, leaving);
    storage_fault.error = error;
    storage_fault.location = current_location;
    storage_fault.leave_card = leaving;
}

// Called once a flush of every channel left nothing waiting.
void note_writing_resumed(void)
{
    if (storage_fault.error == 0)
        return;
    __android_log_print(ANDROID_LOG_INFO, MORVEX_TAG, "Writing goes on in %s; %llu bytes of log text were lost",
                        shown_log_dir(current_location), static_cast<unsigned long long>(storage_fault.lost_bytes));
    storage_fault.error = 0;
    storage_fault.lost_bytes = 0;
}

// 1 while no write is to be tried now. Logging that moved since the failure
// tries its new place at once.
int writing_held(void)
{
    if (storage_fault.leave_card)
        return 1;
    if (storage_fault.error == 0 || storage_fault.location != current_location || retry_due)
        return 0;
    return monotonic_ms() - last_failure_ms < retry_interval_ms();
}

// The flush time-out, and the end of the process, try whatever the interval.
void retry_writing_now(void)
{
    retry_due = 1;
}

void count_lost_text(size_t len)
{
    if (storage_fault.error != 0)
        storage_fault.lost_bytes += len;
}
