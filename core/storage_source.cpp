// The source of storage events, as the event loop waits on it: the volume
// daemon's connection where there is one, else the mount table; its
// handlers, and the pauses before it is tried again.
#include <errno.h>
#include <sys/socket.h>

#include "collect/collect.h"
#include "core/core.h"
#include "platform/clock.h"
#include "platform/cutils.h"
#include "storage/storage.h"

static constexpr const char *VOLD_SOCKET = "vold";

// A volume daemon that cannot be reached, or that ends each connection at
// once, is tried again after a pause that doubles from 100 ms up to 5 s, so
// that the loop never spins on it; a connection that lasted a second makes
// the next try immediate again, as a restarted volume daemon wants.
static constexpr int64_t VOLD_RETRY_FIRST_MS = 100;
static constexpr int64_t VOLD_RETRY_MAX_MS = 5000;
static constexpr int64_t VOLD_SETTLED_MS = 1000;
static int64_t vold_retry_pause_ms = 0;   // 0: the next connect is tried at once
static int64_t vold_next_try_ms = 0;
static int64_t vold_connected_ms = 0;

static void back_off_volume_daemon(void)
{
    int64_t pause = vold_retry_pause_ms * 2;
    if (pause < VOLD_RETRY_FIRST_MS)
        pause = VOLD_RETRY_FIRST_MS;
    vold_retry_pause_ms = pause < VOLD_RETRY_MAX_MS ? pause : VOLD_RETRY_MAX_MS;
    vold_next_try_ms = monotonic_ms() + vold_retry_pause_ms;
}

static void connection_ended(int)
{
    if (monotonic_ms() - vold_connected_ms < VOLD_SETTLED_MS) {
        back_off_volume_daemon();
        return;
    }
    vold_retry_pause_ms = 0;
    vold_next_try_ms = 0;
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
    sources[CH_VOLD] = {fd < 0 ? -1 : fd, &mount_table};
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
    sources[CH_VOLD] = {fd < 0 ? -1 : fd, &volume_daemon};
    if (fd < 0) {
        back_off_volume_daemon();
        return -1;
    }
    vold_connected_ms = monotonic_ms();
    reset_volume_messages();
    return 0;
}

// Milliseconds until the volume daemon is to be tried again: -1 while it is
// connected, 0 when a try is due.
int32_t volume_retry_wait_ms(void)
{
    if (sources[CH_VOLD].in_fd >= 0)
        return -1;
    int64_t left = vold_next_try_ms - monotonic_ms();
    return left <= 0 ? 0 : int32_t(left);
}

void reconnect_volume_daemon(void)
{
    if (volume_retry_wait_ms() == 0)
        connect_volume_daemon();
}
