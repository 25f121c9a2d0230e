// The channel table and the poll set that mirrors it slot by slot.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>

#include "collect/collect.h"
#include "core/core.h"
#include "platform/cutils.h"
#include "platform/device.h"
#include "storage/storage.h"

std::array<LogChannel, CHANNEL_COUNT> channels;
std::array<pollfd, CHANNEL_COUNT> poll_set;

static constexpr const char *VOLD_SOCKET = "vold";

void clear_poll_slot(int index)
{
    if (static_cast<unsigned>(index) >= CHANNEL_COUNT)
        return;
    poll_set[index] = {-1, 0, 0};
}

void arm_poll_slot(int index, int fd)
{
    poll_set[index] = {fd, POLLIN, 0};
}

void reset_channels(void)
{
    for (int i = 0; i < CHANNEL_COUNT; i++) {
        channels[i].in_fd = -1;
        channels[i].out_fd = -1;
        channels[i].write_pos = nullptr;
        channels[i].buf_start = nullptr;
        clear_poll_slot(i);
    }
}

// Storage events come from the volume daemon's socket where there is one,
// and from the mount table where there is none (the device's volume daemon
// broadcasts no text). The mount table reports a change as POLLPRI with
// POLLERR, which is no error of it.
static int storage_events_from_mounts = 0;

static int open_mount_table_slot(void)
{
    int fd = open_mount_table();
    channels[CH_VOLD].in_fd = fd < 0 ? -1 : fd;
    if (fd < 0)
        return -1;
    storage_events_from_mounts = 1;
    poll_set[CH_VOLD] = {fd, POLLPRI, 0};
    return 0;
}

// Non-blocking, so that a volume daemon that has stopped accepting (its
// backlog full) makes the connect fail at once instead of holding the loop,
// and every pass tries again; reads from it never wait either. A new
// connection starts with no broadcast half read.
int connect_volume_daemon(void)
{
    if (storage_events_from_mounts)
        return open_mount_table_slot();
    int fd = socket_local_client(VOLD_SOCKET, ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM | SOCK_NONBLOCK);
    if (fd < 0 && errno == ENOENT)
        return open_mount_table_slot();
    channels[CH_VOLD].in_fd = fd < 0 ? -1 : fd;
    if (fd < 0)
        return -1;
    reset_volume_messages();
    arm_poll_slot(CH_VOLD, fd);
    return 0;
}

static int handle_storage_events(void)
{
    if (!storage_events_from_mounts)
        return handle_volume_message();
    poll_set[CH_VOLD].revents &= short(~POLLERR);
    return handle_mount_table(channels[CH_VOLD].in_fd);
}

int open_sources(void)
{
    int result = 0;
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        if (channels[i].enabled == 1 && channels[i].in_fd < 0 && open_log_source(i) < 0)
            result = -1;
    }
    connect_volume_daemon();   // a failure here is retried by every pass of the loop
    return result;
}

// Each readable channel goes to its reader: a log source is drained into
// its buffer, a volume daemon message acted on. Returns -1 when the
// channel's input has ended and is to be closed.
int handle_channel_input(int index)
{
    if (index >= CH_MAIN && index <= CH_KERNEL)
        return read_log_source(index);
    if (index == CH_VOLD)
        return handle_storage_events();
    return 0;
}
