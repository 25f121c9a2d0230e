// The two kinds of log source behind one interface. A device with the
// kernel logger driver has its devices below /dev/log; one without any of
// them has the log service instead (a /dev/log left empty does not count),
// and that is decided once, at the first open. The kernel message log is
// the same on both.
#include <sys/stat.h>
#include <unistd.h>

#include "collect/collect.h"
#include "platform/device.h"

enum LogPlatform : int { PLATFORM_UNKNOWN, PLATFORM_LOGGER, PLATFORM_SERVICE };
static LogPlatform log_platform = PLATFORM_UNKNOWN;

struct SourceKind {
    int (*open)(int index);       // a descriptor, or -1
    int (*read)(int index);       // what waits; -1 when the source ended
    int comes_back;               // an ended source is opened again
};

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

static constexpr SourceKind logger_devices = {open_device, read_device, 0};
static constexpr SourceKind log_service = {log_service_connect, read_log_service, 1};
static constexpr SourceKind kernel_log = {open_device, read_kernel, 0};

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
    return log_platform;
}

static const SourceKind *kind_of(int index)
{
    if (index == CH_KERNEL)
        return &kernel_log;
    if (static_cast<unsigned>(index) > unsigned(CH_SYSTEM))
        return nullptr;
    return platform_here() == PLATFORM_LOGGER ? &logger_devices : &log_service;
}

int open_log_source(int index)
{
    const SourceKind *kind = kind_of(index);
    int fd = kind != nullptr ? kind->open(index) : -1;
    channels[index].in_fd = fd < 0 ? -1 : fd;
    if (fd < 0)
        return -1;
    poll_set[index] = {fd, POLLIN, 0};
    return 0;
}

int read_log_source(int index)
{
    const SourceKind *kind = kind_of(index);
    return kind != nullptr ? kind->read(index) : 0;
}

void drain_log_source(int index)
{
    const SourceKind *kind = kind_of(index);
    if (kind == &log_service)
        read_log_service(index);
    else
        drain_source(index);
}

int log_source_comes_back(int index)
{
    const SourceKind *kind = kind_of(index);
    return kind != nullptr && kind->comes_back;
}

void reopen_log_sources(void)
{
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        const SourceKind *kind = kind_of(i);
        if (kind != nullptr && kind->comes_back && channels[i].enabled == 1 && channels[i].in_fd < 0)
            open_log_source(i);
    }
}
