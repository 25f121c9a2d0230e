// The daemon's own messages on a device: one entry each on the main logger
// device, as every program of the platform writes its messages. The driver
// takes an entry as one write of its payload (priority byte, tag and NUL,
// message and NUL), so the three parts go out in one writev.
//
// A device without the logger driver has the log service instead: each
// message is then one datagram on its writer socket /dev/socket/logdw, the
// same payload behind the service's 11-byte header (log id, thread id, wall
// time); the service adds the writer's pid and uid.
//
// The device (or the socket) is opened at the first message, by then as the
// log user (both are writable by everyone), and closed again when a write
// fails for another reason than a full queue, so that the next message opens
// it afresh. A message that does not reach it goes to standard error
// instead; nothing here ever waits.
#include "platform/device.h"
#include "platform/liblog_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static constexpr const char *MAIN_LOG_DEVICE = "/dev/log/main";
static constexpr const char *LOG_WRITER_SOCKET = "/dev/socket/logdw";
static constexpr size_t SERVICE_HEADER_SIZE = 11;
static constexpr uint8_t MAIN_LOG_ID = 0;

static int main_log_fd = -1;
static int main_log_is_service = 0;

size_t log_text_cut(const char *text, size_t len, size_t max)
{
    if (len <= max)
        return len;
    // The last character that starts before the cut stays only if it ends
    // there too. Only bytes before the cut are read: a text that vsnprintf
    // cut has its NUL at `max`.
    size_t start = max;
    for (int back = 0; back < 3 && start > 0 && ((unsigned char)text[start - 1] & 0xC0) == 0x80; back++)
        start--;
    if (start == 0)
        return max;
    unsigned char lead = (unsigned char)text[start - 1];
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return start - 1 + need > max ? start - 1 : max;
}

// The entry's payload behind `head` (`head_len` bytes, none for a logger
// device) in one writev.
static int write_entry_after(int fd, const void *head, size_t head_len, int priority, const char *tag,
                             const char *message, size_t len)
{
    if (tag == nullptr)
        tag = "";
    if (message == nullptr)
        len = 0;
    // Priority byte and two NULs besides the texts; a longer payload the
    // driver would cut, losing the closing NUL.
    constexpr size_t text_max = LOGGER_ENTRY_MAX_PAYLOAD - 3;
    size_t tag_len = log_text_cut(tag, strnlen(tag, text_max), text_max);
    size_t message_len = len > 0 ? log_text_cut(message, len, text_max - tag_len) : 0;

    unsigned char prio = (unsigned char)priority;
    static const char nul = '\0';
    struct iovec parts[6] = {
        {const_cast<void *>(head), head_len},
        {&prio, 1},
        {const_cast<char *>(tag), tag_len},
        {const_cast<char *>(&nul), 1},
        {const_cast<char *>(message != nullptr ? message : ""), message_len},
        {const_cast<char *>(&nul), 1},
    };
    size_t total = head_len + 3 + tag_len + message_len;
    ssize_t n;
    do
        n = writev(fd, parts, 6);
    while (n < 0 && errno == EINTR);
    if (n == (ssize_t)total)
        return (int)(n - (ssize_t)head_len);
    if (n >= 0)
        errno = EIO;   // part of an entry: not one the reader can take
    return -1;
}

int log_entry_write(int fd, int priority, const char *tag, const char *message, size_t len)
{
    return write_entry_after(fd, nullptr, 0, priority, tag, message, len);
}

static void put_le(uint8_t *out, uint32_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; i++)
        out[i] = (uint8_t)(value >> (8 * i));
}

int log_service_entry_write(int fd, int priority, const char *tag, const char *message, size_t len)
{
    uint8_t head[SERVICE_HEADER_SIZE];
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_REALTIME, &now);
    head[0] = MAIN_LOG_ID;
    put_le(head + 1, (uint32_t)syscall(SYS_gettid), 2);
    put_le(head + 3, (uint32_t)now.tv_sec, 4);
    put_le(head + 7, (uint32_t)now.tv_nsec, 4);
    return write_entry_after(fd, head, sizeof head, priority, tag, message, len);
}

static int open_log_service(void)
{
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (device_path(LOG_WRITER_SOCKET, addr.sun_path, sizeof addr.sun_path) != 0)
        return -1;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, (const sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    main_log_is_service = 1;
    return fd;
}

static int open_main_log(void)
{
    char path[256];
    if (device_path(MAIN_LOG_DEVICE, path, sizeof path) != 0)
        return -1;
    // Non-blocking: the driver never blocks a writer anyway, and whatever
    // else stands at that path must not hold the daemon up either.
    main_log_is_service = 0;
    main_log_fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (main_log_fd < 0 && errno == ENOENT)
        main_log_fd = open_log_service();
    return main_log_fd;
}

int log_to_device(int priority, const char *tag, const char *message, size_t len)
{
    if (main_log_fd < 0 && open_main_log() < 0)
        return log_to_stderr(priority, tag, message, len);
    int n = main_log_is_service ? log_service_entry_write(main_log_fd, priority, tag, message, len)
                                : log_entry_write(main_log_fd, priority, tag, message, len);
    if (n >= 0)
        return n;
    // A full queue may take the next entry; any other failure may be of
    // this descriptor, so the next message opens the device again.
    if (errno != EAGAIN)
        log_device_close();
    return log_to_stderr(priority, tag, message, len);
}

int log_device_fd(void)
{
    return main_log_fd;
}

int log_device_is_service(void)
{
    return main_log_fd >= 0 && main_log_is_service;
}

void log_device_close(void)
{
    if (main_log_fd >= 0)
        close(main_log_fd);
    main_log_fd = -1;
    main_log_is_service = 0;
}
