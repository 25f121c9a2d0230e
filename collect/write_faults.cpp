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
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include "collect/collect.h"
#include "files/files.h"
#include "platform/clock.h"
#include "platform/device.h"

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

// While writing fails, a source whose buffer could not take one more line
// (a logger's line of the default line buffer, a kernel chunk with the line
// end that a gap may need) is read no further, so that its text waits in
// the logger's ring or the kernel's log instead of being read and dropped.
// Those drop their oldest text when they fill and cannot say how much: the
// wall time at which the first source was left unread is kept for the
// report once writing goes on. 0: every source is read.
static time_t unread_since = 0;

// A test that makes the storage take text again must know a source was
// left unread first: the storage back a moment earlier would rightly spare
// every source. A host run asked for it (`unread-name`) shows that moment
// in the process name (/proc/PID/comm), with nothing written for it
// anywhere; a device never renames itself.
static int32_t name_unread = 0;
static char own_name[16];
static_assert(sizeof UNREAD_NAME <= sizeof own_name, "a process name holds 15 characters");

void init_write_faults(void)
{
    if (host_setting("unread-name", &name_unread) == 0)
        prctl(PR_GET_NAME, own_name, 0, 0, 0);
}

static void show_unread(int unread)
{
    if (name_unread > 0)
        prctl(PR_SET_NAME, unread ? UNREAD_NAME : own_name, 0, 0, 0);
}

int source_waits_for_storage(int index)
{
    int32_t room = index == CH_KERNEL ? KERNEL_CHUNK_SIZE + 1 : LINE_BUFFER_SIZE;
    if (buffer_space(index) >= room)
        return 0;
    if (unread_since == 0) {
        unread_since = time(nullptr);
        show_unread(1);
    }
    return 1;
}

// A local wall time as the log lines show theirs, with the year:
// "2024-03-01 08:15:00" in the device's zone.
static void format_wall_time(char *out, size_t size, time_t when)
{
    struct tm local;
    if (localtime_r(&when, &local) == nullptr || strftime(out, size, "%Y-%m-%d %H:%M:%S", &local) == 0)
        snprintf(out, size, "%lld", static_cast<long long>(when));
}

// The sources' own buffers may have overflowed from the moment the first
// of them was left unread (T1) to now, when they are read again (T2): the
// log text written in between may be lost.
static void report_unread_interval(void)
{
    if (unread_since == 0)
        return;
    char from[32];
    char to[32];
    format_wall_time(from, sizeof from, unread_since);
    format_wall_time(to, sizeof to, time(nullptr));
    __android_log_print(ANDROID_LOG_WARN, MORVEX_TAG, "log text from %s to %s may be lost: the storage was full", from,
                        to);
    unread_since = 0;
    show_unread(0);
}

// Called once a flush of every channel left nothing waiting.
void note_writing_resumed(void)
{
    if (storage_fault.error == 0)
        return;
    __android_log_print(ANDROID_LOG_INFO, MORVEX_TAG, "Writing goes on in %s; %llu bytes of log text were lost",
                        shown_log_dir(current_location), static_cast<unsigned long long>(storage_fault.lost_bytes));
    report_unread_interval();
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

static int a_source_waits(void)
{
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        if (channels[i].enabled == 1 && sources[i].in_fd >= 0 && source_must_wait(i))
            return 1;
    }
    return 0;
}

int32_t fault_retry_wait_ms(void)
{
    if (!a_source_waits())
        return -1;
    if (!writing_held())
        return 0;
    int64_t left = last_failure_ms + retry_interval_ms() - monotonic_ms();
    return left <= 0 ? 0 : int32_t(left);
}

void retry_waiting_sources(void)
{
    if (fault_retry_wait_ms() == 0)
        flush_buffers_now();
}

void count_lost_text(size_t len)
{
    if (storage_fault.error != 0)
        storage_fault.lost_bytes += len;
}
