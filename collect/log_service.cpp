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
// took come again first and are skipped, so each entry is taken once. The
// first connection of a run starts where the resume record says the last
// run's lines on storage end, in the same boot; with no record, it takes
// the service's whole content.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "collect/collect.h"
#include "platform/cutils.h"

static constexpr const char *READER_SOCKET = "logdr";   // in the reserved socket directory
static constexpr size_t SERVICE_MESSAGE_MAX = 5120;
static constexpr size_t HEADER_MIN = 20;            // version 1
static constexpr size_t HEADER_WITH_LOG_ID = 28;    // version 4: its id is surely a log id
static constexpr size_t LOG_ID_OFFSET = 20;
static constexpr int32_t SERVICE_DRAIN_MAX = 256 * 1024;   // bytes taken in one pass at most

// Each stream's newest entry taken into its buffer, and the newest one
// known to be on storage; after a connect, whether entries already taken
// may still come, and how many of the mark's own time.
static StreamMark taken[LOG_CHANNEL_COUNT];
static StreamMark stored[LOG_CHANNEL_COUNT];
static int resuming[LOG_CHANNEL_COUNT];
static uint32_t skip_left[LOG_CHANNEL_COUNT];
static int mark_seen_again[LOG_CHANNEL_COUNT];   // the first entry since the connect was looked at
static int marks_loaded = 0;
static int service_streams = 0;   // a stream has been read from the service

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

static int32_t entry_sec(const char *entry)
{
    return int32_t(le32(entry + 12));
}

static int32_t entry_nsec(const char *entry)
{
    return int32_t(le32(entry + 16));
}

// Who wrote an entry and what (pid, tid and payload), to tell one entry of
// a time from another: FNV-1a.
static uint32_t entry_identity(const char *entry, size_t len)
{
    uint32_t h = 2166136261u;
    for (size_t i = 4; i < len; i++) {
        if (i == 12)
            i = LOGGER_ENTRY_HEADER_SIZE;   // not the time, which the mark holds
        h = (h ^ uint8_t(entry[i])) * 16777619u;
    }
    return h;
}

static void time_text(int32_t sec, int32_t nsec, char *out, size_t size)
{
    time_t t = time_t(sec);
    struct tm local;
    if (localtime_r(&t, &local) == nullptr || strftime(out, size, "%m-%d %H:%M:%S", &local) == 0)
        snprintf(out, size, "%d", int(sec));
    size_t len = strlen(out);
    snprintf(out + len, size - len, ".%03d", int(nsec / 1000000));
}

// The service starts a connection at the first entry it holds at or after
// the mark's time, and the mark's own entry comes again while it is held.
// When a later one comes first, the ring overwrote the mark's entry before
// the daemon was back, and what followed it up to the entry that came may
// have gone the same way: said once, for this connection.
static void report_gap(int index, const StreamMark &m, int32_t sec, int32_t nsec)
{
    char from[32];
    char to[32];
    time_text(m.sec, m.nsec, from, sizeof from);
    time_text(sec, nsec, to, sizeof to);
    static constexpr const char *names[] = {"main", "radio", "events", "system", "crash"};
    const char *name = index >= 0 && index < CH_KERNEL ? names[index] : "?";
    __android_log_print(ANDROID_LOG_WARN, MORVEX_TAG,
                        "Entries of %s between %s and %s may be lost: the log service overwrote them before they were read.",
                        name, from, to);
}

// 1 when the entry in the buffer was taken before the connection began:
// the service starts at the first entry at or after the mark's time, so
// until the first entry that is new, those before the mark and the first
// `count` of its own time are old. Those `count` are the ones the service
// holds only while the first of them is still there: when the first entry
// of that time that comes is another, the ring has overwritten the start of
// the group, and what of it is left cannot be told from what followed; all
// of it is taken then, as doubling some lines is better than losing any.
static int taken_before(int index, const char *entry, size_t len)
{
    if (!resuming[index])
        return 0;
    const StreamMark &m = taken[index];
    int32_t sec = entry_sec(entry);
    int32_t nsec = entry_nsec(entry);
    int earlier = sec < m.sec || (sec == m.sec && nsec < m.nsec);
    int same_time = sec == m.sec && nsec == m.nsec;
    if (!earlier && !mark_seen_again[index]) {
        mark_seen_again[index] = 1;
        if (!same_time)
            report_gap(index, m, sec, nsec);
    }
    if (same_time && skip_left[index] == m.count && entry_identity(entry, len) != m.first)
        skip_left[index] = 0;
    int again = same_time && skip_left[index] > 0;
    if (again)
        skip_left[index]--;
    if (earlier || again)
        return 1;
    resuming[index] = 0;
    return 0;
}

static void note_taken(int index, int32_t sec, int32_t nsec, uint32_t identity)
{
    StreamMark &m = taken[index];
    if (m.known && sec == m.sec && nsec == m.nsec) {
        m.count++;
        return;
    }
    m = {1, sec, nsec, 1, identity};
}

void note_streams_stored(void)
{
    if (!service_streams)
        return;
    int changed = 0;
    for (int i = 0; i < CH_KERNEL; i++) {
        const StreamMark &t = taken[i];
        StreamMark &s = stored[i];
        if (channel_text_waits(i) || !t.known ||
            (s.known && s.sec == t.sec && s.nsec == t.nsec && s.count == t.count))
            continue;
        s = t;
        changed = 1;
    }
    if (changed)
        save_resume_state(stored);
}

int log_service_connect(int index)
{
    if (static_cast<unsigned>(index) >= unsigned(CH_KERNEL))
        return -1;
    int fd = socket_local_client(READER_SOCKET, ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_SEQPACKET | SOCK_NONBLOCK);
    if (fd < 0)
        return -1;
    if (!marks_loaded) {
        load_resume_state(stored);
        for (int i = 0; i < CH_KERNEL; i++)
            taken[i] = stored[i];
        marks_loaded = 1;
    }
    service_streams = 1;
    const StreamMark &m = taken[index];
    char command[64];
    int n = m.known ? snprintf(command, sizeof command, "stream lids=%d start=%d.%09d", index, int(m.sec), int(m.nsec))
                    : snprintf(command, sizeof command, "stream lids=%d", index);
    if (n <= 0 || send(fd, command, size_t(n), MSG_NOSIGNAL) != ssize_t(n)) {
        close(fd);
        return -1;
    }
    resuming[index] = m.known;
    skip_left[index] = m.count;
    mark_seen_again[index] = 0;
    return fd;
}

int read_log_service(int index)
{
    int fd = sources[index].in_fd;
    static char message[SERVICE_MESSAGE_MAX + 1];
    char *entry = log_entry_area();
    // As for the logger devices: a card to be left takes no more text, and a
    // stream whose buffer is full while the storage takes none is read no
    // further; its entries wait in the service.
    int reset = 0;
    for (int32_t taken = 0; taken < SERVICE_DRAIN_MAX && !storage_fault.leave_card && !source_must_wait(index);) {
        ssize_t n = recv(fd, message, sizeof message, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        // A service that closes the connection with the command unread in
        // it makes the first receive report ECONNRESET, ahead of the entries
        // it had queued: those are still read, up to the end of the stream.
        if (n < 0 && errno == ECONNRESET && !reset) {
            reset = 1;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        if (n <= 0)
            return -1;
        taken += int32_t(n);
        ssize_t valid = service_entry_to_buffer(index, message, size_t(n), entry,
                                                LOGGER_ENTRY_HEADER_SIZE + LOG_PAYLOAD_MAX);
        if (valid < 0 || taken_before(index, entry, size_t(valid)))
            continue;
        // Noted once its line is in the buffer and before the flush rule
        // writes it: a flush that taking the line sets off (to make room)
        // writes only the lines before it, the rule's flush this one too.
        int32_t sec = entry_sec(entry);
        int32_t nsec = entry_nsec(entry);
        uint32_t identity = entry_identity(entry, size_t(valid));
        int r = take_log_entry(index, valid);
        note_taken(index, sec, nsec, identity);
        if (r >= 0)
            apply_flush_rule(uint32_t(r));
    }
    return 0;
}
