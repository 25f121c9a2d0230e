// The source of storage events, as the event loop waits on it: the volume
// daemon's connection where there is one, else the mount table; its
// handlers, and its pause before it is tried again (common/reopen_pause.h).
#include <errno.h>
#include <sys/socket.h>

#include "collect/collect.h"
#include "common/reopen_pause.h"
#include "core/core.h"
#include "platform/clock.h"
#include "platform/cutils.h"
#include "storage/storage.h"

static constexpr const char *VOLD_SOCKET = "vold";

static ReopenPause vold_pause;

static void connection_ended(int)
{
    reopen_after_end(vold_pause);
}

// A storage event may move logging: the kernel line that the kernel file
// ends inside goes back to the buffer first, to be written whole wherever
// logging goes on.
static int read_volume_daemon(int)
{
    take_back_open_kernel_line();
    return handle_volume_message();
}

static int read_mount_table(int index)
{
    take_back_open_kernel_line();
    return handle_mount_table(sources[index].in_fd);
}

// Storage events come from the volume daemon's socket where there is one,
// and from the mount table where there is none (the device's volume daemon
// broadcasts no text). The mount table reports a change as POLLPRI with
// POLLERR, which is no error of it.
static constexpr SourceHandlers volume_daemon = {
    POLLIN, POLLERR | POLLHUP, 1, nullptr, read_volume_daemon, connection_ended, nullptr,
};
static constexpr SourceHandlers mount_table = {
    POLLPRI, POLLHUP, 1, nullptr, read_mount_table, connection_ended, nullptr,
};
static int storage_events_from_mounts = 0;

static int open_mount_table_source(void)
{
    int fd = open_mount_table();
    set_source(CH_VOLD, fd < 0 ? -1 : fd, &mount_table);
    if (fd < 0)
        return -1;
    storage_events_from_mounts = 1;
    return 0;
}

// Non-blocking, so that a volume daemon that has stopped accepting (its
// backlog full) makes the connect fail at once instead of holding the loop;
// reads from it never wait either. A new connection starts with no
// broadcast half read.
int connect_volume_daemon(void)
{
    if (storage_events_from_mounts)
        return open_mount_table_source();
    int fd = socket_local_client(VOLD_SOCKET, ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM | SOCK_NONBLOCK);
    if (fd < 0 && errno == ENOENT)
        return open_mount_table_source();
    set_source(CH_VOLD, fd < 0 ? -1 : fd, &volume_daemon);
    if (fd < 0) {
        reopen_later(vold_pause);
        return -1;
    }
    vold_pause.opened_ms = monotonic_ms();
    reset_volume_messages();
    return 0;
}

// Milliseconds until the volume daemon is to be tried again: -1 while it is
// connected, 0 when a try is due.
int32_t volume_retry_wait_ms(int64_t now)
{
    if (sources[CH_VOLD].in_fd >= 0)
        return -1;
    int64_t left = vold_pause.next_try_ms - now;
    return left <= 0 ? 0 : int32_t(left);
}

void reconnect_volume_daemon(void)
{
    if (sources[CH_VOLD].in_fd < 0 && volume_retry_wait_ms(monotonic_ms()) == 0)
        connect_volume_daemon();
}
