// Opening a log source and asking for its backlog. On the device these are
// the logger driver's character devices; a host run stands in a listening
// SEQPACKET socket for each of them (one message per entry, like one read
// per entry from the driver) and a FIFO for the kernel log.
#include "platform/cutils.h"
#include "platform/device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef MORVEX_HOST_BUILD
#include <linux/sockios.h>
#endif

int log_source_open(const char *path)
{
    if (path == nullptr)
        return -1;
#ifdef MORVEX_HOST_BUILD
    struct stat st;
    if (stat(path, &st) == 0 && S_ISSOCK(st.st_mode))
        return socket_local_client(path, ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_SEQPACKET | SOCK_NONBLOCK);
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
