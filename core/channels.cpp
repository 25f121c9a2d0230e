// The channel table and the poll set that mirrors it slot by slot.
#include <fcntl.h>
#include <sys/socket.h>

#include "collect/collect.h"
#include "core/core.h"
#include "platform/clock.h"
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

// Non-blocking, so that a volume daemon that has stopped accepting (its
// backlog full) makes the connect fail at once instead of holding the loop;
// reads from it never wait either. A new connection starts with no
// broadcast half read.
int connect_volume_daemon(void)
{
    int fd = socket_local_client(VOLD_SOCKET, ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM | SOCK_NONBLOCK);
    channels[CH_VOLD].in_fd = fd < 0 ? -1 : fd;
    if (fd < 0) {
        back_off_volume_daemon();
        return -1;
    }
    vold_connected_ms = monotonic_ms();
    reset_volume_messages();
    arm_poll_slot(CH_VOLD, fd);
    return 0;
}

void volume_connection_ended(void)
{
    if (monotonic_ms() - vold_connected_ms < VOLD_SETTLED_MS) {
        back_off_volume_daemon();
        return;
    }
    vold_retry_pause_ms = 0;
    vold_next_try_ms = 0;
}

// Milliseconds until the volume daemon is to be tried again: -1 while it is
// connected, 0 when a try is due.
int32_t volume_retry_wait_ms(void)
{
    if (channels[CH_VOLD].in_fd >= 0)
        return -1;
    int64_t left = vold_next_try_ms - monotonic_ms();
    return left <= 0 ? 0 : int32_t(left);
}

void reconnect_volume_daemon(void)
{
    if (volume_retry_wait_ms() == 0)
        connect_volume_daemon();
}

static int open_source(int index)
{
    char path[MORVEX_PATH_MAX];
    int fd = device_path(channel_source_paths[index].text, path, sizeof path) == 0 ? log_source_open(path) : -1;
    channels[index].in_fd = fd < 0 ? -1 : fd;
    if (fd < 0)
        return -1;
    arm_poll_slot(index, fd);
    return 0;
}

int open_sources(void)
{
    int result = 0;
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        if (channels[i].enabled == 1 && channels[i].in_fd < 0 && open_source(i) < 0)
            result = -1;
    }
    connect_volume_daemon();   // a failure here is retried by the loop
    return result;
}

// The slots of the log sources, before each wait: armed while open,
// enabled and to be read; a source whose text is to wait in it for the
// storage (source_must_wait) is left out of the wait, not closed.
void arm_log_sources(void)
{
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        if (channels[i].enabled == 0 || (channels[i].in_fd >= 0 && source_must_wait(i)))
            clear_poll_slot(i);
        else if (channels[i].in_fd >= 0)
            arm_poll_slot(i, channels[i].in_fd);
    }
}

// Each readable channel goes to its reader: a logger device is drained into
// its buffer, the kernel log copied, a volume daemon message acted on. A
// volume message may move logging: the kernel line that the kernel file
// ends inside goes back to the buffer first, to be written whole wherever
// logging goes on. Returns -1 when the channel's input has ended and is to
// be closed.
int handle_channel_input(int index)
{
    if (index >= CH_MAIN && index <= CH_SYSTEM) {
        read_log_device(index);
    } else if (index == CH_KERNEL) {
        read_kernel_log();
    } else if (index == CH_VOLD) {
        take_back_open_kernel_line();
        return handle_volume_message();
    }
    return 0;
}
