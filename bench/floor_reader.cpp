// The floor of the throughput benchmark: the least a reader of the device's
// logs must do with the daemon's I/O pattern. It connects to the four logger
// sockets (on the log service: four connections to its reader socket, one
// per log id, as the daemon makes them) and opens the kernel FIFO below a
// sysroot, polls them, reads one
// entry per read (the kernel log in chunks of 255 bytes), and appends the raw
// payloads to per-stream buffers of 8192 bytes that are written out as the
// daemon writes its channel buffers: all of them once 4096 bytes are pending,
// one write per non-empty buffer. No decoding, no formatting, no rotation.
//
// It runs as a process of its own so that /proc/PID/stat and /proc/PID/io
// tell its cost exactly as they tell the daemon's. SIGTERM writes out what is
// buffered and ends it with status 0.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <string>

namespace {

constexpr size_t kBufferSize = 8192;
constexpr size_t kFlushAt = 4096;
constexpr size_t kEntryRead = 5120;
constexpr size_t kKernelChunk = 255;
constexpr size_t kHeaderSize = 20;

struct Source {
    const char *device;   // below the sysroot
    const char *output;   // in the output directory
    bool logger;
    int log_id;
};

// The daemon's channel order; the kernel log last.
constexpr std::array<Source, 5> kSources = {{
    {"dev/log/main", "main.raw", true, 0},
    {"dev/log/radio", "radio.raw", true, 1},
    {"dev/log/events", "events.raw", true, 2},
    {"dev/log/system", "system.raw", true, 3},
    {"proc/kmsg", "kernel.raw", false, -1},
}};

struct Channel {
    int in_fd = -1;
    int out_fd = -1;
    size_t used = 0;
    char buf[kBufferSize];
};

std::array<Channel, kSources.size()> channels;
size_t pending = 0;
bool from_service = false;   // entries behind the service's header, of its own size
volatile sig_atomic_t terminate_requested = 0;

void on_sigterm(int)
{
    terminate_requested = 1;
}

int connect_logger(const std::string &path)
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        fprintf(stderr, "floor: socket path too long: %s\n", path.c_str());
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void write_out(Channel &ch)
{
    size_t done = 0;
    while (done < ch.used) {
        ssize_t n = write(ch.out_fd, ch.buf + done, ch.used - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            perror("floor: write");
            break;
        }
        done += static_cast<size_t>(n);
    }
    ch.used = 0;
}

void flush_all()
{
    for (Channel &ch : channels)
        if (ch.used > 0)
            write_out(ch);
    pending = 0;
}

void append(Channel &ch, const char *bytes, size_t len)
{
    // Unlike the daemon, which drops a line that does not fit, the floor
    // keeps everything: the benchmark checks that every byte arrived.
    if (len > kBufferSize - ch.used)
        flush_all();
    memcpy(ch.buf + ch.used, bytes, len);
    ch.used += len;
    pending += len;
    if (pending >= kFlushAt)
        flush_all();
}

// False once the device hung up.
bool drain_logger(Channel &ch)
{
    char entry[kEntryRead];
    for (;;) {
        ssize_t n = read(ch.in_fd, entry, sizeof(entry));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        if (n == 0)
            return false;
        if (static_cast<size_t>(n) < kHeaderSize)
            continue;
        size_t header = kHeaderSize;
        if (from_service)
            header = static_cast<uint8_t>(entry[2]) | static_cast<size_t>(static_cast<uint8_t>(entry[3])) << 8;
        if (header < kHeaderSize || header > static_cast<size_t>(n))
            continue;
        size_t len = static_cast<uint8_t>(entry[0]) | static_cast<size_t>(static_cast<uint8_t>(entry[1])) << 8;
        if (len > static_cast<size_t>(n) - header)
            len = static_cast<size_t>(n) - header;
        append(ch, entry + header, len);
    }
}

void drain_kernel(Channel &ch)
{
    char chunk[kKernelChunk];
    for (;;) {
        ssize_t n = read(ch.in_fd, chunk, sizeof(chunk));
        if (n <= 0)
            return;
        append(ch, chunk, static_cast<size_t>(n));
    }
}

int open_all(const std::string &sysroot, const std::string &outdir)
{
    for (size_t i = 0; i < kSources.size(); i++) {
        const Source &src = kSources[i];
        std::string in = sysroot + "/" + (src.logger && from_service ? "dev/socket/logdr" : src.device);
        std::string out = outdir + "/" + src.output;
        Channel &ch = channels[i];
        ch.in_fd = src.logger ? connect_logger(in) : open(in.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (ch.in_fd >= 0 && src.logger && from_service) {
            std::string command = "stream lids=" + std::to_string(src.log_id);
            if (send(ch.in_fd, command.data(), command.size(), MSG_NOSIGNAL) != ssize_t(command.size())) {
                fprintf(stderr, "floor: cannot ask %s: %s\n", in.c_str(), strerror(errno));
                return -1;
            }
        }
        if (ch.in_fd < 0) {
            fprintf(stderr, "floor: cannot open %s: %s\n", in.c_str(), strerror(errno));
            return -1;
        }
        ch.out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0640);
        if (ch.out_fd < 0) {
            fprintf(stderr, "floor: cannot create %s: %s\n", out.c_str(), strerror(errno));
            return -1;
        }
    }
    return 0;
}

}  // namespace

int floor_reader_main(const char *sysroot, const char *outdir, bool log_service)
{
    from_service = log_service;
    // SIGTERM is let in only while waiting in ppoll, so it never lands
    // between an append and its flush.
    sigset_t term, wait_mask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    signal(SIGTERM, on_sigterm);
    sigprocmask(SIG_BLOCK, &term, &wait_mask);
    sigdelset(&wait_mask, SIGTERM);

    if (open_all(sysroot, outdir) != 0)
        return 1;

    pollfd fds[kSources.size()];
    while (!terminate_requested) {
        for (size_t i = 0; i < kSources.size(); i++)
            fds[i] = pollfd{channels[i].in_fd, POLLIN, 0};
        int r = ppoll(fds, kSources.size(), nullptr, &wait_mask);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            perror("floor: ppoll");
            break;
        }
        for (size_t i = 0; i < kSources.size(); i++) {
            Channel &ch = channels[i];
            if (fds[i].revents == 0 || ch.in_fd < 0)
                continue;
            bool alive = true;
            if (kSources[i].logger)
                alive = drain_logger(ch) && (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
            else
                drain_kernel(ch);
            if (!alive) {
                close(ch.in_fd);
                ch.in_fd = -1;   // poll ignores a negative descriptor
            }
        }
    }
    flush_all();
    return 0;
}
