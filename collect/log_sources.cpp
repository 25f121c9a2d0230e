// The two kinds of log source behind one interface. A device with the
// kernel logger driver has its devices below /dev/log; one without any of
// them has the log service instead (a /dev/log left empty does not count),
// and that is decided once, at the first open. The kernel message log is
// the same on both.
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include "collect/collect.h"
#include "common/reopen_pause.h"
#include "platform/clock.h"
#include "platform/device.h"

enum LogPlatform : int { PLATFORM_UNKNOWN, PLATFORM_LOGGER, PLATFORM_SERVICE };
static LogPlatform log_platform = PLATFORM_UNKNOWN;
int crash_buffer_present = 1;   // until the platform is known, every channel counts

static int open_device(int index)
{
    char path[MORVEX_PATH_MAX];
    return device_path(channel_source_paths[index].text, path, sizeof path) == 0 ? log_source_open(path) : -1;
}

static int read_device(int index)
{
    read_log_device(index);
    return 0;
}

static int read_kernel(int)
{
    read_kernel_log();
    return 0;
}

// A source is left out of the wait while its channel is not collected, and
// while its text is to wait in it for the storage (source_must_wait).
static int source_paused(int index)
{
    return channels[index].enabled == 0 || source_must_wait(index);
}

// What a source of a collected channel holds, read once more at the end of
// the process.
static void drain_enabled_source(int index)
{
    if (channels[index].enabled == 1)
        drain_source(index);
}

static void drain_service(int index)
{
    if (channels[index].enabled == 1)
        read_log_service(index);
}

struct SourceKind {
    SourceHandlers input;          // what the event loop calls
    int (*open)(int index);        // a descriptor, or -1
    int comes_back;                // an ended source is opened again
};

static constexpr short LOG_SOURCE_ENDS = POLLERR | POLLHUP;
static constexpr SourceKind logger_devices = {
    {POLLIN, LOG_SOURCE_ENDS, 1, source_paused, read_device, drain_hung_up_source, drain_enabled_source},
    open_device, 0,
};
// What a connection to the log service had not handed over when it ended
// stays in the service, and the connection made again asks for it: unlike
// a logger that hung up, it has nothing to be read after its end.
static constexpr SourceKind log_service = {
    {POLLIN, LOG_SOURCE_ENDS, 1, source_paused, read_log_service, nullptr, drain_service},
    log_service_connect, 1,
};
static constexpr SourceKind kernel_log = {
    {POLLIN, LOG_SOURCE_ENDS, 1, source_paused, read_kernel, drain_hung_up_source, drain_enabled_source},
    open_device, 0,
};

static LogPlatform platform_here(void)
{
    if (log_platform != PLATFORM_UNKNOWN)
        return log_platform;
    log_platform = PLATFORM_SERVICE;
    for (int i = CH_MAIN; i <= CH_SYSTEM; i++) {
        char path[MORVEX_PATH_MAX];
        struct stat st;
        if (device_path(channel_source_paths[i].text, path, sizeof path) == 0 && stat(path, &st) == 0)
            log_platform = PLATFORM_LOGGER;
    }
    crash_buffer_present = log_platform == PLATFORM_SERVICE;
    return log_platform;
}

void settle_log_platform(void)
{
    platform_here();
}

static const SourceKind *kind_of(int index)
{
    if (index == CH_KERNEL)
        return &kernel_log;
    if (static_cast<unsigned>(index) >= unsigned(CH_KERNEL))
        return nullptr;
    if (platform_here() == PLATFORM_SERVICE)
        return &log_service;
    return index == CH_CRASH ? nullptr : &logger_devices;
}

// A source that comes back (a connection to the log service) is tried
// again after the pause of common/reopen_pause.h: the loop's wait ends for
// it, so a service that is down is tried without other input waking the
// loop.
struct Reopening {
    int open;              // the source was open at the last look
    ReopenPause pause;
};
static Reopening reopening[LOG_CHANNEL_COUNT];

// A source seen open before and closed now has ended since the last look.
static void note_source_ended(int index)
{
    Reopening &r = reopening[index];
    if (!r.open || sources[index].in_fd >= 0)
        return;
    r.open = 0;
    reopen_after_end(r.pause);
}

// The kind is looked at only for a source that is closed while its channel
// is collected.
static int waits_to_reopen(int index)
{
    if (sources[index].in_fd >= 0 || channels[index].enabled != 1)
        return 0;
    const SourceKind *kind = kind_of(index);
    return kind != nullptr && kind->comes_back;
}

int open_log_source(int index)
{
    const SourceKind *kind = kind_of(index);
    int fd = kind != nullptr ? kind->open(index) : -1;
    set_source(index, fd < 0 ? -1 : fd, kind != nullptr ? &kind->input : nullptr);
    if (fd < 0) {
        reopen_later(reopening[index].pause);
        return -1;
    }
    reopening[index].open = 1;
    reopening[index].pause.opened_ms = monotonic_ms();
    return 0;
}

// The first try due among the sources that wait to be opened again, -1
// while none waits. A source ends, opens or fails to open, and a channel
// comes to be collected or not, only with a change of the source table, so
// the channels are looked through again only after one; every try sets
// the table (open_log_source).
static uint32_t looked_at_changes = 0;
static int64_t first_try_ms = -1;

static int64_t first_reopen_try_ms(void)
{
    if (looked_at_changes == source_table_changes)
        return first_try_ms;
    looked_at_changes = source_table_changes;
    first_try_ms = -1;
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        note_source_ended(i);
        if (waits_to_reopen(i) && (first_try_ms < 0 || reopening[i].pause.next_try_ms < first_try_ms))
            first_try_ms = reopening[i].pause.next_try_ms;
    }
    return first_try_ms;
}

int32_t log_source_retry_wait_ms(int64_t now)
{
    int64_t first = first_reopen_try_ms();
    if (first < 0)
        return -1;
    int64_t left = first - now;
    return left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : int32_t(left);
}

void reopen_log_sources(void)
{
    int64_t first = first_reopen_try_ms();
    if (first < 0)
        return;
    int64_t now = monotonic_ms();
    if (first > now)
        return;
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        if (waits_to_reopen(i) && reopening[i].pause.next_try_ms <= now)
            open_log_source(i);
    }
}
