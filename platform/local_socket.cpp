// Connecting to a local (Unix-domain) socket by its platform name. The
// reserved namespace is the directory of sockets that init creates for
// system daemons (the volume daemon's "vold" among them).
#include "platform/cutils.h"
#include "platform/device.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Fills `addr` for `name` in its namespace; returns the address length or -1
// when the name does not fit sun_path.
static int local_address(const char *name, int namespace_id, sockaddr_un *addr)
{
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    size_t room = sizeof(addr->sun_path);
    size_t len;
    switch (namespace_id) {
    case ANDROID_SOCKET_NAMESPACE_ABSTRACT:
        // Linux abstract names: a leading NUL, then the name, no terminator.
        len = strlen(name);
        if (len + 1 > room)
            return -1;
        memcpy(addr->sun_path + 1, name, len);
        return (int)(offsetof(sockaddr_un, sun_path) + 1 + len);
    case ANDROID_SOCKET_NAMESPACE_RESERVED: {
        if (!device_entry_name_ok(name))   // one entry of the socket directory, never a path
            return -1;
        char rel[sizeof(addr->sun_path) + 16];
        int n = snprintf(rel, sizeof(rel), "/dev/socket/%s", name);
        if (n < 0 || (size_t)n >= sizeof(rel) || device_path(rel, addr->sun_path, room) != 0)
            return -1;
        break;
    }
    case ANDROID_SOCKET_NAMESPACE_FILESYSTEM:
        len = strlen(name);
        if (len == 0 || len >= room)
            return -1;
        memcpy(addr->sun_path, name, len);
        break;
    default:
        return -1;
    }
    return (int)(offsetof(sockaddr_un, sun_path) + strlen(addr->sun_path) + 1);
}

int socket_local_client(const char *name, int namespace_id, int type)
{
    if (name == nullptr)
        return -1;
    sockaddr_un addr;
    int addr_len = local_address(name, namespace_id, &addr);
    if (addr_len < 0)
        return -1;
    // `type` may carry SOCK_NONBLOCK; close-on-exec always, so that no
    // program the daemon starts (getprop) inherits the connection. The
    // daemon's compression children exec nothing and close what they
    // inherit themselves.
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, (const sockaddr *)&addr, (socklen_t)addr_len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
