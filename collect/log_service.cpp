// Reading the log service's reader socket: one SEQPACKET connection per
// stream, one entry a message. Each message is checked against what it
// claims before anything of it is used, and its entry is put into the entry
// buffer in the logger driver's form, so that decoding, formatting and
// everything after are those of the logger devices.
//
// The connection of a stream asks for that stream's log id alone: header
// versions 1 and 2 carry no log id (version 2 has the writer's euid where
// version 3 has the id, at the same header size), so only the connection
// tells an entry's stream in every version.
//
// When the service ends a connection (it does so to a reader that falls
// behind) the stream connects again and asks to start at the time of the
// newest entry it took; the entries of exactly that time that it already
// took come again first and are skipped, so each entry is taken once.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "collect/collect.h"
#include "platform/cutils.h"

static constexpr const char *READER_SOCKET = "logdr";   // in the reserved socket directory
static constexpr size_t SERVICE_MESSAGE_MAX = 5120;
static constexpr size_t HEADER_MIN = 20;            // version 1
static constexpr size_t HEADER_WITH_LOG_ID = 28;    // version 4: its id is surely a log id
static constexpr size_t LOG_ID_OFFSET = 20;
static constexpr int32_t SERVICE_DRAIN_MAX = 256 * 1024;   // bytes taken in one pass at most

// Where a stream's reading stands: the time of the newest entry taken, how
// many entries of exactly that time were taken, and after a reconnect how
// many of those are still to come again.
struct StreamCursor {
    int known;
    int32_t sec;
    int32_t nsec;
    uint32_t at_time;
    int resuming;
    uint32_t skip_left;
};
static StreamCursor cursors[LOG_CHANNEL_COUNT];

static uint32_t le16(const char *p)
{
    return uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[1])) << 8;
}

static uint32_t le32(const char *p)
{
    return le16(p) | le16(p + 2) << 16;
}

static void put_le16(char *p, uint32_t v)
{
    p[0] = char(v & 0xff);
    p[1] = char((v >> 8) & 0xff);
}

ssize_t service_entry_to_buffer(int index, const char *message, size_t len, char *entry, size_t room)
{
    if (len < HEADER_MIN || room < LOGGER_ENTRY_HEADER_SIZE)
        return -1;
    size_t header = le16(message + 2);
    if (header < HEADER_MIN || header > len)
        return -1;
    if (header >= HEADER_WITH_LOG_ID && le32(message + LOG_ID_OFFSET) != uint32_t(index))
        return -1;
    size_t payload = len - header;
    size_t claimed = le16(message);
    if (claimed < payload)
        payload = claimed;
    if (payload > room - LOGGER_ENTRY_HEADER_SIZE)
        payload = room - LOGGER_ENTRY_HEADER_SIZE;
    put_le16(entry, uint32_t(payload));
    put_le16(entry + 2, 0);
    memcpy(entry + 4, message + 4, 16);   // pid, tid, sec, nsec
    memcpy(entry + LOGGER_ENTRY_HEADER_SIZE, message + header, payload);
    return ssize_t(LOGGER_ENTRY_HEADER_SIZE + payload);
}

// 1 when the entry in the buffer was taken before the connection began.
static int taken_before(int index, const char *entry)
{
    StreamCursor &c = cursors[index];
    int32_t sec = int32_t(le32(entry + 12));
    int32_t nsec = int32_t(le32(entry + 16));
    if (c.resuming) {
        int earlier = sec < c.sec || (sec == c.sec && nsec < c.nsec);
        int again = sec == c.sec && nsec == c.nsec && c.skip_left > 0;
        if (again)
            c.skip_left--;
        if (earlier || again)
            return 1;
        c.resuming = 0;
    }
    if (c.known && sec == c.sec && nsec == c.nsec) {
        c.at_time++;
    } else {
        c.known = 1;
        c.sec = sec;
        c.nsec = nsec;
        c.at_time = 1;
    }
    return 0;
}

int log_service_connect(int index)
{
    if (static_cast<unsigned>(index) >= unsigned(CH_KERNEL))
        return -1;
    int fd = socket_local_client(READER_SOCKET, ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_SEQPACKET | SOCK_NONBLOCK);
    if (fd < 0)
        return -1;
    StreamCursor &c = cursors[index];
    char command[64];
    int n = c.known ? snprintf(command, sizeof command, "stream lids=%d start=%d.%09d", index, int(c.sec), int(c.nsec))
                    : snprintf(command, sizeof command, "stream lids=%d", index);
    if (n <= 0 || send(fd, command, size_t(n), MSG_NOSIGNAL) != ssize_t(n)) {
        close(fd);
        return -1;
    }
    c.resuming = c.known;
    c.skip_left = c.at_time;
    return fd;
}

int read_log_service(int index)
{
    int fd = channels[index].in_fd;
    static char message[SERVICE_MESSAGE_MAX + 1];
    char *entry = log_entry_area();
    for (int32_t taken = 0; taken < SERVICE_DRAIN_MAX && !storage_fault.leave_card;) {
        ssize_t n = recv(fd, message, sizeof message, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        if (n <= 0)
            return -1;
        taken += int32_t(n);
        ssize_t valid = service_entry_to_buffer(index, message, size_t(n), entry,
                                                LOGGER_ENTRY_HEADER_SIZE + LOG_PAYLOAD_MAX);
        if (valid < 0 || taken_before(index, entry))
            continue;
        if (take_log_entry(index, valid) < 0)
            continue;
    }
    return 0;
}
