// Opening a log source and asking for its backlog. On the device these are
// the logger driver's character devices; a host run stands in a listening
// SEQPACKET socket for each of them (one message per entry, like one read
// per entry from the driver) and a FIFO for the kernel log.
#include "platform/cutils.h"
#include "platform/device.h"

#include <fcntl.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef MORVEX_HOST_BUILD
#include <linux/sockios.h>
#include <string.h>
#include <sys/un.h>
#endif

#ifdef MORVEX_HOST_BUILD
static constexpr const char *MAIN_LOG_DEVICE = "/dev/log/main";

// A host run's logger device is a socket; the simulated driver takes an
// entry written on a reader's connection as one written to the device. The
// daemon's connection to main is remembered for its writes.
static int main_connection = -1;

static int is_main_device(const char *path)
{
    char main_path[256];
    return device_path(MAIN_LOG_DEVICE, main_path, sizeof main_path) == 0 && strcmp(path, main_path) == 0;
}
#endif

int log_source_open(const char *path)
{
    if (path == nullptr)
        return -1;
#ifdef MORVEX_HOST_BUILD
    struct stat st;
    if (stat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
        int fd = socket_local_client(path, ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_SEQPACKET | SOCK_NONBLOCK);
        if (fd >= 0 && is_main_device(path))
            main_connection = fd;
        return fd;
    }
#endif
    return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

int logger_backlog(int fd)
{
#ifdef MORVEX_HOST_BUILD
    // For a SEQPACKET socket the kernel sums every queued message, which is
    // what the driver reports for its unread entries.
    int queued = 0;
    if (ioctl(fd, SIOCINQ, &queued) != 0)
        return -1;
    return queued;
#else
    return ioctl(fd, LOGGER_GET_LOG_LEN);
#endif
}

int main_device_connection(void)
{
#ifdef MORVEX_HOST_BUILD
    // The daemon closes its sources itself, and the number may by now be
    // another file's: only a SEQPACKET socket connected to main is taken.
    if (main_connection < 0)
        return -1;
    int type = 0;
    socklen_t type_len = sizeof type;
    sockaddr_un peer = {};
    socklen_t peer_len = sizeof peer;
    char main_path[256];
    if (getsockopt(main_connection, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_SEQPACKET ||
        getpeername(main_connection, (sockaddr *)&peer, &peer_len) != 0 || peer.sun_family != AF_UNIX ||
        peer_len <= offsetof(sockaddr_un, sun_path) ||
        device_path(MAIN_LOG_DEVICE, main_path, sizeof main_path) != 0 ||
        strncmp(peer.sun_path, main_path, sizeof peer.sun_path) != 0) {
        main_connection = -1;
        return -1;
    }
    return main_connection;
#else
    return -1;
#endif
}
