// What a reader of the simulated device does, for the simulator's own tests:
// connect to its sockets and take what they deliver.
#pragma once

#include "sim/device.h"
#include "tests/support/daemon_session.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

namespace simtest {

using mvxtest::Millis;

// A short wait for what must not come (it bounds how long the test looks);
// what must come is waited for as long as mvxtest::kTimeout, since even a
// thread of this process may not run for a while on a busy machine.
constexpr Millis kShort{200};

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd &operator=(Fd &&o) noexcept
    {
        reset();
        fd_ = o.fd_;
        o.fd_ = -1;
        return *this;
    }
    int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A connected socket, or an invalid Fd when nobody listens at `path`.
inline Fd connect_to(const std::string &path, int type)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    Fd fd(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0)
        return Fd();
    return fd;
}

// A reader of one logger device, connected as the daemon connects.
inline Fd connect_reader(sim::Device &d, sim::Stream s)
{
    return connect_to(d.path(std::string("dev/log/") + sim::stream_name(s)), SOCK_SEQPACKET);
}

inline short wait_events(int fd, short events, Millis timeout)
{
    pollfd p{fd, events, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return 0;
    return p.revents;
}

// One message (one entry for a logger socket), or nothing within `timeout`.
inline std::optional<std::string> receive(int fd, Millis timeout = mvxtest::kTimeout)
{
    if ((wait_events(fd, POLLIN, timeout) & POLLIN) == 0)
        return std::nullopt;
    std::string buf(70000, '\0');
    ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0)
        return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

// Unread bytes of a connection: the daemon's backlog request on a host run.
inline int unread_bytes(int fd)
{
    int n = -1;
    if (ioctl(fd, SIOCINQ, &n) != 0)
        return -1;
    return n;
}

}  // namespace simtest
