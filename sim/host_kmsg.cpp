#include "sim/host_kmsg.h"

#include "sim/text.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace sim {

namespace {

// The longest record the kernel hands out is well under this; a smaller
// buffer would make the read fail with EINVAL.
constexpr size_t kRecordBuffer = 16 * 1024;

}  // namespace

std::optional<std::string> kmsg_record_line(std::string_view record)
{
    // The text ends at the first line end; what follows are the record's
    // KEY=VALUE continuation lines, which /proc/kmsg does not show.
    record = record.substr(0, record.find('\n'));
    size_t semi = record.find(';');
    if (semi == std::string_view::npos)
        return std::nullopt;
    std::string_view prefix = record.substr(0, semi);
    std::string_view text = record.substr(semi + 1);
    // PRI,SEQ,TS_USEC,FLAGS and, on newer kernels, more fields after them.
    std::string_view fields[3];
    for (std::string_view &f : fields) {
        size_t comma = prefix.find(',');
        if (comma == std::string_view::npos)
            return std::nullopt;
        f = prefix.substr(0, comma);
        prefix.remove_prefix(comma + 1);
    }
    // A syslog priority is facility * 8 + level, at most 1023.
    int64_t priority, sequence, usec;
    if (!parse_int(fields[0], 0, 1023, &priority) || !parse_int(fields[1], 0, INT64_MAX, &sequence) ||
        !parse_int(fields[2], 0, INT64_MAX, &usec))
        return std::nullopt;
    char head[64];
    std::snprintf(head, sizeof(head), "<%" PRId64 ">[%5" PRId64 ".%06" PRId64 "] ", priority, usec / 1000000,
                  usec % 1000000);
    std::string line = head;
    line.append(text);
    line += '\n';
    return line;
}

int open_host_kmsg(std::string *why, const char *path)
{
    if (geteuid() != 0) {
        *why = std::string("not root, so ") + path + " is not read";
        return -1;
    }
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("cannot read ") + path + ": " + std::strerror(errno);
        return -1;
    }
    return fd;
}

HostKmsgCounts forward_kmsg_records(int fd, Device &device, const std::atomic<bool> &stop)
{
    HostKmsgCounts counts;
    std::vector<char> buf(kRecordBuffer);
    while (!stop) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EPIPE) {
            // The kernel overwrote records we had not read yet; the next
            // read goes on with the oldest one still there.
            counts.lost++;
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 100);
            continue;
        }
        if (n <= 0)
            break;
        std::optional<std::string> line = kmsg_record_line(std::string_view(buf.data(), static_cast<size_t>(n)));
        if (!line) {
            counts.malformed++;
            continue;
        }
        // A line larger than the whole ring goes in anyway and loses its head,
        // as the kernel's would.
        while (!stop && line->size() <= device.kernel_capacity() && !device.wait_kmsg_room(line->size(), Millis(50))) {
        }
        if (stop)
            break;
        device.write_kmsg(*line);
        counts.records++;
    }
    return counts;
}

}  // namespace sim
