// The time anchor: one message on the main stream that ties the times of
// the stored lines together. Logger lines carry local wall time without a
// year or zone, kernel lines the seconds since boot; the anchor gives, at one
// moment, the kernel's boot id, the wall time with year, zone and offset, and
// the uptime of the clock that stamps the kernel lines (CLOCK_BOOTTIME), so
// that a reader can tell the boots apart and place kernel lines among the
// others. Its text, one line:
//
//   time anchor: boot_id=ID wall=YYYY-MM-DDThh:mm:ss.uuuuuu+hh:mm zone=ABBR
//   uptime=SECONDS.uuuuuu clock=boottime reason=WHY
//
// It is written at start, after each reconfiguration, after each rotation
// and each move to another location (so every main file holds one), and
// when the wall clock is set: a timer on
// CLOCK_REALTIME armed with TFD_TIMER_CANCEL_ON_SET sits in the poll set and
// becomes readable only then, so no pass polls the clock.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "core/core.h"
#include "platform/device.h"

AnchorReason time_anchor_due = ANCHOR_NONE;

static constexpr const char *BOOT_ID_PATH = "/proc/sys/kernel/random/boot_id";

struct ReasonName {
    AnchorReason reason;
    const char *name;
};
static constexpr ReasonName reason_names[] = {
    {ANCHOR_START, "start"},
    {ANCHOR_RECONFIG, "reconfig"},
    {ANCHOR_ROTATION, "rotation"},
    {ANCHOR_CLOCK_STEP, "clock-step"},
    {ANCHOR_MOVE, "move"},
};

static const char *reason_name(AnchorReason reason)
{
    for (const ReasonName &r : reason_names) {
        if (r.reason == reason)
            return r.name;
    }
    return "unknown";
}

// The boot id as the kernel gives it (a UUID), or "unknown": whatever else
// stands in the file is not copied into the log.
static void read_boot_id(char *out, size_t size)
{
    snprintf(out, size, "unknown");
    char path[MORVEX_PATH_MAX];
    if (device_path(BOOT_ID_PATH, path, sizeof path) != 0)
        return;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    char text[64];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return;
    size_t len = 0;
    while (len < (size_t)n && (text[len] == '-' || (text[len] >= '0' && text[len] <= '9') ||
                               (text[len] >= 'a' && text[len] <= 'f') || (text[len] >= 'A' && text[len] <= 'F')))
        len++;
    if (len == 0 || len >= size || (len < (size_t)n && text[len] != '\n'))
        return;
    memcpy(out, text, len);
    out[len] = '\0';
}

// A zone abbreviation as one word: anything but a printable character
// that is neither a space nor '=' becomes '_'.
static void zone_word(const char *zone, char *out, size_t size)
{
    size_t i = 0;
    for (; zone != nullptr && zone[i] != '\0' && i + 1 < size; i++) {
        unsigned char c = (unsigned char)zone[i];
        out[i] = (c > ' ' && c < 0x7f && c != '=') ? (char)c : '_';
    }
    if (i == 0 && size > 1)
        out[i++] = '-';
    out[i] = '\0';
}

// The wall time and the kernel clock read as close together as possible:
// the wall time between two readings of the uptime, and the uptime taken
// as their middle.
static int read_clocks(timespec *wall, timespec *uptime)
{
    timespec before, after;
    if (clock_gettime(CLOCK_BOOTTIME, &before) != 0 || clock_gettime(CLOCK_REALTIME, wall) != 0 ||
        clock_gettime(CLOCK_BOOTTIME, &after) != 0)
        return -1;
    int64_t before_ns = (int64_t)before.tv_sec * 1000000000 + before.tv_nsec;
    int64_t after_ns = (int64_t)after.tv_sec * 1000000000 + after.tv_nsec;
    int64_t mid = before_ns + (after_ns - before_ns) / 2;
    uptime->tv_sec = (time_t)(mid / 1000000000);
    uptime->tv_nsec = (long)(mid % 1000000000);
    return 0;
}

int format_time_anchor(char *out, size_t size, const char *boot_id, const timespec &wall, const tm &local,
                       const timespec &uptime, AnchorReason reason)
{
    long offset = local.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    char zone[16];
    zone_word(local.tm_zone, zone, sizeof zone);
    int n = snprintf(out, size,
                     "time anchor: boot_id=%s wall=%04d-%02d-%02dT%02d:%02d:%02d.%06ld%c%02ld:%02ld zone=%s "
                     "uptime=%lld.%06ld clock=boottime reason=%s",
                     boot_id, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                     local.tm_sec, wall.tv_nsec / 1000, sign, offset / 3600, offset % 3600 / 60, zone,
                     (long long)uptime.tv_sec, uptime.tv_nsec / 1000, reason_name(reason));
    return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

int write_time_anchor(AnchorReason reason)
{
    char boot_id[40];
    read_boot_id(boot_id, sizeof boot_id);
    timespec wall, uptime;
    if (read_clocks(&wall, &uptime) != 0)
        return -1;
    time_t seconds = wall.tv_sec;
    tm local;
    if (localtime_r(&seconds, &local) == nullptr)
        return -1;
    char text[256];
    if (format_time_anchor(text, sizeof text, boot_id, wall, local, uptime, reason) != 0)
        return -1;
    return __android_log_buf_write(LOG_ID_MAIN, ANDROID_LOG_INFO, MORVEX_TAG, text) < 0 ? -1 : 0;
}

// Written only while main is collected: the anchor is there for the
// stored main stream. A move of the working log set, whatever made it,
// shows as a location other than the one of the last anchor. A start, a
// reconfiguration or a rotation opens the main file its anchor goes to, so
// a move along with one of them needs none of its own; a step of the clock
// says nothing of where logging goes on, so a move in the same pass is
// still written as one, and the step after it.
static StorageLocation anchored_location = LOC_INTERNAL;

void time_anchor_tend(void)
{
    int moved = current_location != anchored_location;
    if ((time_anchor_due == ANCHOR_NONE && !moved) || channels[CH_MAIN].enabled != 1 || sources[CH_MAIN].in_fd < 0)
        return;
    anchored_location = current_location;
    AnchorReason reason = time_anchor_due;
    time_anchor_due = ANCHOR_NONE;
    if (moved && (reason == ANCHOR_NONE || reason == ANCHOR_CLOCK_STEP))
        write_time_anchor(ANCHOR_MOVE);
    if (reason != ANCHOR_NONE)
        write_time_anchor(reason);
}

// The timer never expires: it is there to be cancelled by a change of the
// wall clock, which makes it readable with ECANCELED.
static int arm_clock_watch(int fd)
{
    itimerspec far = {};
    far.it_value.tv_sec = (time_t)(sizeof(time_t) > 4 ? 0x7fffffffffffLL : 0x7fffffffL);
    return timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr);
}

// A watch that cannot be armed again would wake every pass: it ends then.
static int clock_watch_take(int index)
{
    uint64_t expirations;
    ssize_t n = read(sources[index].in_fd, &expirations, sizeof expirations);
    int error = n < 0 ? errno : 0;
    if (error == EAGAIN || error == EINTR)
        return 0;
    if (arm_clock_watch(sources[index].in_fd) != 0)
        return -1;
    // An anchor still due for another reason reads the clock as it now
    // stands anyway, and keeps its reason.
    if (error == ECANCELED && time_anchor_due == ANCHOR_NONE)
        time_anchor_due = ANCHOR_CLOCK_STEP;
    return 0;
}

// A wake of the watch is no input: the loop takes it before the inputs,
// and alone it neither flushes nor puts the flush off.
static constexpr SourceHandlers clock_watch = {
    POLLIN, POLLERR | POLLHUP, 0, nullptr, clock_watch_take, nullptr, nullptr,
};

int clock_watch_open(void)
{
    int fd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0)
        return -1;
    if (arm_clock_watch(fd) != 0) {
        close(fd);
        return -1;
    }
    set_source(SRC_CLOCK, fd, &clock_watch);
    return 0;
}
