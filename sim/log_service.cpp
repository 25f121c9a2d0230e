/*
 * Plays a log service on two Unix sockets: one where readers connect and ask for logs, one that
 * takes datagrams from writers. Entries, pushed by the program or sent by clients, go into one
 * ring per log id, and a single I/O thread hands them to the readers in the order of writing.
 * While that thread runs, mu_ guards the rings, readers and switches; it is not held during poll.
 * Other threads change state under mu_ and write to the wake pipe to get the I/O thread's
 * attention, and the wait methods sleep on cv_, which it notifies every round. A reader's place in
 * a ring is a running entry number, so it stays meaningful when old entries go.
 */
#include "sim/log_service.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sim/entry.h"

namespace sim {

namespace {

// Small, so that the ring and not the socket decides what a slow reader loses.
constexpr int kReaderSendBuffer = 16 * 1024;
constexpr size_t kWriterHeader = 11;   // log id, tid, sec, nsec

// Reads errno, so it must come before any other call that could change it.
std::string failed(const std::string &what, const std::string &path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

int bound_socket(const std::string &path, int type)
{
    sockaddr_un addr{};
    // An equal size is refused too: the last byte of sun_path stays zero to end the name.
    if (path.size() >= sizeof(addr.sun_path))
        throw std::runtime_error("socket path too long: " + path);
    // A socket file left at this path would make bind fail, so it is removed first. Anything else
    // found there is kept and reported.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            throw std::runtime_error("not a socket, left alone: " + path);
        unlink(path.c_str());
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(failed("socket", path));
    // Only the connection-based socket listens. chmod comes after bind, which creates the file
    // with a mode cut by the umask.
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0 ||
        (type == SOCK_SEQPACKET && listen(fd, 16) != 0) || chmod(path.c_str(), 0666) != 0) {
        // The message is built before close, which may change errno.
        std::string text = failed("bind/listen", path);
        close(fd);
        throw std::runtime_error(text);
    }
    return fd;
}

// The callers only ask whether this is zero, meaning that the reader has taken everything sent. A
// failed ioctl counts as zero.
int unread(int fd)
{
    int queued = 0;
    return ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : 0;
}

// What clients wrote to the service that it has not taken in yet.
int untaken(int fd)
{
    int queued = 0;
    return fd >= 0 && ioctl(fd, SIOCINQ, &queued) == 0 ? queued : 0;
}

// Strictly earlier: an entry at exactly the start time is not before it and is delivered.
bool before(int32_t sec, int32_t nsec, int32_t at_sec, int32_t at_nsec)
{
    return sec < at_sec || (sec == at_sec && nsec < at_nsec);
}

}  // namespace

LogService::LogService(const std::string &reader_path, const std::string &writer_path)
    : reader_path_(reader_path), writer_path_(writer_path)
{
    if (pipe2(wake_fds_, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::runtime_error(failed("pipe", "for the log service"));
    try {
        listen_fd_ = bound_socket(reader_path, SOCK_SEQPACKET);
        writer_fd_ = bound_socket(writer_path, SOCK_DGRAM);
        int on = 1;
        // Makes the kernel attach the sender's credentials to each datagram; take_writes gets the
        // pid from them.
        setsockopt(writer_fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    } catch (...) {
        // The destructor does not run when a constructor throws, so the clean-up is done here.
        // Opening the writer socket is the last step that can throw, so it needs no closing.
        if (listen_fd_ >= 0)
            close(listen_fd_);
        close(wake_fds_[0]);
        close(wake_fds_[1]);
        throw;
    }
    // Started last, because the loop uses the sockets and the pipe from its first round.
    io_ = std::thread([this] { io_loop(); });
}

// The thread must be joined before any descriptor is closed, since it polls them and works on
// readers_. The wake gets it out of a poll that has no time limit.
LogService::~LogService()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    wake();
    io_.join();
    for (Reader &rd : readers_)
        close(rd.fd);
    close(listen_fd_);
    close(writer_fd_);
    unlink(reader_path_.c_str());
    unlink(writer_path_.c_str());
    close(wake_fds_[0]);
    close(wake_fds_[1]);
}

void LogService::wake()
{
    char one = 1;
    // The pipe does not block. EAGAIN means it is full, and then the bytes already in it will end
    // the poll just as well.
    if (::write(wake_fds_[1], &one, 1) < 0 && errno != EAGAIN)
        std::perror("morvex-sim: wake");
}

void LogService::set_header_version(int version)
{
    // framed() uses the version as an index into its table of sizes, so nothing outside 1 to 4 may
    // get in.
    if (version < 1 || version > 4)
        throw std::invalid_argument("header version " + std::to_string(version) + ": 1 to 4");
    std::lock_guard<std::mutex> lock(mu_);
    header_version_ = version;
}

// A lower capacity takes effect at once: the oldest entries are dropped here, not at the next
// write.
void LogService::set_ring_capacity(int lid, size_t bytes)
{
    std::lock_guard<std::mutex> lock(mu_);
    rings_[lid].capacity = bytes;
    trim(rings_[lid]);
}

size_t LogService::ring_capacity(int lid) const
{
    std::lock_guard<std::mutex> lock(mu_);
    return rings_[lid].capacity;
}

// The overwrite rule: the oldest entries make room for a new one. A reader
// whose next entry goes loses it without a notice.
void LogService::trim(Ring &r)
{
    // `first` is the number of the front entry, so it must go up with every pop; entry n is
    // items[n - first]. With capacity 100 and three entries of 40 bytes, the total of 120 drops
    // one entry and leaves 80. An entry larger than the capacity pushes out everything, itself
    // included.
    while (!r.items.empty() && r.bytes > r.capacity) {
        r.bytes -= r.items.front().bytes.size();
        r.items.pop_front();
        r.first++;
        r.counters.entries_overwritten++;
    }
}

void LogService::add(int lid, Item item)
{
    if (lid < 0 || lid >= kLogIdCount)
        throw std::invalid_argument("log id " + std::to_string(lid));
    {
        std::lock_guard<std::mutex> lock(mu_);
        Ring &r = rings_[lid];
        // `order` runs through all logs and lets pump() merge them. `offset` is the count of bytes
        // written to this log before the entry: entries of 30 and 50 bytes get offsets 0 and 30.
        item.order = order_++;
        item.offset = r.written;
        r.written += item.bytes.size();
        r.counters.entries_sent++;
        r.bytes += item.bytes.size();
        r.items.push_back(std::move(item));
        trim(r);
    }
    // Called after the lock is released, so the I/O thread does not wake only to wait for the
    // mutex.
    wake();
}

// The time is taken from the header and kept beside the bytes, for readers that ask with start=.
void LogService::push(int lid, std::string entry)
{
    EntryHeader h{};
    if (!parse_header(entry, &h))
        throw std::invalid_argument("an entry shorter than its header");
    add(lid, Item{0, h.sec, h.nsec, false, std::move(entry)});
}

// Goes out byte for byte, without a new header. Its time is zero, which is before any positive
// start=.
void LogService::push_raw(int lid, std::string message)
{
    add(lid, Item{0, 0, 0, true, std::move(message)});
}

// The driver's 20-byte header (len, pad, pid, tid, sec, nsec) becomes the
// service's header of the version in force.
std::string LogService::framed(int lid, const Item &item) const
{
    if (item.raw)
        return item.bytes;
    // Header size by version; index 0 is never used, as versions begin at 1.
    static constexpr uint16_t sizes[] = {0, 20, 24, 24, 28};
    std::string out;
    uint16_t hdr = sizes[header_version_];
    // The length field is kept, the two pad bytes give way to the header size, and pid, tid, sec
    // and nsec follow unchanged. That makes 20 bytes; versions 2 and 3 add one 4-byte field for
    // 24, version 4 adds two for 28.
    out.append(item.bytes, 0, 2);
    put_le16(out, hdr);
    out.append(item.bytes, 4, 16);
    if (header_version_ == 2)
        put_le32(out, 1000);   // the writer's euid
    else if (header_version_ >= 3)
        put_le32(out, static_cast<uint32_t>(lid));
    if (header_version_ == 4)
        put_le32(out, 1000);
    out.append(item.bytes, 20, std::string::npos);
    return out;
}

void LogService::clear_rings()
{
    std::lock_guard<std::mutex> lock(mu_);
    for (Ring &r : rings_) {
        // The numbering moves on past the dropped entries. With `first` at 5 and three entries
        // held it becomes 8, and a reader whose next was 6 has 2 counted as lost at its next
        // pump().
        r.first += r.items.size();
        r.items.clear();
        r.bytes = 0;
    }
}

// Only leaves a request. The I/O thread closes the readers at the start of its next round, so no
// descriptor is closed while it is being polled.
void LogService::close_readers()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        close_requested_ = true;
    }
    wake();
}

// Concerns new connections only; readers already accepted stay.
void LogService::refuse_readers(bool on)
{
    std::lock_guard<std::mutex> lock(mu_);
    refusing_ = on;
}

uint64_t LogService::refused_readers() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return refused_;
}

// `done` runs with mu_ held, so it may read the shared state but must not call a method that locks
// mu_. At the deadline it is asked once more, and that answer counts.
bool LogService::wait_until(std::chrono::milliseconds timeout, const std::function<bool()> &done)
{
    std::unique_lock<std::mutex> lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // The I/O thread notifies after each round; unread socket bytes
        // shrink without one, so look again now and then.
        if (cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline)
            return done();
    }
    return true;
}

// An entry is followed all the way: out of the writer socket, out of the ring, out of each
// reader's socket. With no reader of this log the answer is not yet, so the call waits for one
// until the time-out.
bool LogService::wait_drained(int lid, std::chrono::milliseconds timeout)
{
    return wait_until(timeout, [&] {
        // A message written to the service (the daemon's time anchor) goes
        // into a ring, and from there to the readers.
        if (untaken(writer_fd_) > 0)
            return false;
        const Ring &r = rings_[lid];
        bool any = false;
        for (const Reader &rd : readers_) {
            if (!rd.commanded || (rd.lids & (1u << lid)) == 0)
                continue;
            if (rd.next[lid] < r.first + r.items.size() || unread(rd.fd) > 0)
                return false;
            any = true;
        }
        return any;
    });
}

// Unlike wait_drained, readers that have not given a command, do not read this log or have caught
// up do not hold it back; with no readers at all it returns true at once.
bool LogService::wait_room(int lid, size_t bytes, std::chrono::milliseconds timeout)
{
    return wait_until(timeout, [&] {
        const Ring &r = rings_[lid];
        for (const Reader &rd : readers_) {
            if (!rd.commanded || (rd.lids & (1u << lid)) == 0 || rd.next[lid] >= r.first + r.items.size())
                continue;
            uint64_t unread = r.written - r.items[rd.next[lid] - r.first].offset;
            // Reaching the capacity exactly is fine, because trim() drops entries only above it:
            // 70 bytes unread and 30 new ones fit a ring of 100.
            if (unread + bytes > r.capacity)
                return false;
        }
        return true;
    });
}

// Counts the commands accepted for this log since the start, not the readers connected now; the
// number does not fall when one leaves. To wait for a reconnection, ask for one more than before.
bool LogService::wait_reader(int lid, std::chrono::milliseconds timeout, uint64_t count)
{
    return wait_until(timeout, [&] { return rings_[lid].counters.readers >= count; });
}

void LogService::keep_deliveries(bool on)
{
    std::lock_guard<std::mutex> lock(mu_);
    keep_ = on;
}

// The swap empties the store, so each call gives what was delivered since the last one. The
// entries are as they were pushed, without the service's header.
std::vector<std::string> LogService::take_delivered(int lid)
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    out.swap(rings_[lid].delivered);
    return out;
}

std::vector<std::string> LogService::written_by_clients() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return client_writes_;
}

void LogService::take_client_writes(bool on)
{
    std::lock_guard<std::mutex> lock(mu_);
    take_client_writes_ = on;
}

ServiceCounters LogService::counters(int lid) const
{
    std::lock_guard<std::mutex> lock(mu_);
    // The copy gets the ring's present fill; the other numbers have been running since the start.
    ServiceCounters c = rings_[lid].counters;
    c.ring_entries = rings_[lid].items.size();
    c.ring_bytes = rings_[lid].bytes;
    return c;
}

// --- the I/O thread ----------------------------------------------------------

void LogService::accept_readers()
{
    // Takes every waiting connection until accept4 fails, which on this non-blocking socket is
    // also how an empty queue shows.
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (refusing_) {
            // The client's connect has succeeded by now; it then finds the connection closed.
            close(fd);
            refused_++;
            continue;
        }
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kReaderSendBuffer, sizeof(kReaderSendBuffer));
        Reader rd;
        rd.fd = fd;
        readers_.push_back(rd);
    }
}

// The command: "stream" or "dumpAndClose", then lids=, tail=, start=, in
// any order. False when the reader is to be let go.
bool LogService::take_command(Reader &rd)
{
    char text[512];
    ssize_t n = recv(rd.fd, text, sizeof(text) - 1, MSG_DONTWAIT);
    // Nothing to read yet is no reason to drop the reader, while 0 means that it has closed its
    // end.
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0)
        return false;
    text[n] = '\0';
    // Without lids= a reader gets every log; a tail of -1 means no limit.
    unsigned lids = (1u << kLogIdCount) - 1;
    long tail = -1;
    bool has_start = false;
    long start_sec = 0;
    long start_nsec = 0;
    bool known = false;
    for (char *save = nullptr, *word = strtok_r(text, " \n", &save); word != nullptr;
         word = strtok_r(nullptr, " \n", &save)) {
        if (std::strcmp(word, "stream") == 0) {
            known = true;
        } else if (std::strcmp(word, "dumpAndClose") == 0) {
            known = true;
            rd.dump = true;
        } else if (std::strncmp(word, "lids=", 5) == 0) {
            lids = 0;
            // strtol moves p past each number. "0,3" sets bits 0 and 3, provided both ids exist;
            // ids out of range are skipped, and any character other than a comma ends the list.
            for (char *p = word + 5; *p != '\0';) {
                long id = std::strtol(p, &p, 10);
                if (id >= 0 && id < kLogIdCount)
                    lids |= 1u << id;
                if (*p == ',')
                    p++;
                else if (*p != '\0')
                    break;
            }
        } else if (std::strncmp(word, "tail=", 5) == 0) {
            tail = std::strtol(word + 5, nullptr, 10);
        } else if (std::strncmp(word, "start=", 6) == 0) {
            char *dot = nullptr;
            start_sec = std::strtol(word + 6, &dot, 10);
            // The digits after the dot are read as a plain number of nanoseconds: 12.000000100 is
            // 100 ns past second 12.
            start_nsec = dot != nullptr && *dot == '.' ? std::strtol(dot + 1, nullptr, 10) : 0;
            has_start = true;
        }
    }
    if (!known)
        return false;
    rd.commanded = true;
    rd.lids = lids;
    for (int lid = 0; lid < kLogIdCount; lid++) {
        const Ring &r = rings_[lid];
        uint64_t next = r.first;
        if (has_start) {
            // Stops at the first entry that is not before the start. Entries behind it are
            // delivered even when their own time is earlier.
            while (next < r.first + r.items.size() &&
                   before(r.items[next - r.first].sec, r.items[next - r.first].nsec, int32_t(start_sec),
                          int32_t(start_nsec)))
                next++;
        }
        // A position is set for every log, but only those in `lids` are read and counted.
        rd.next[lid] = next;
        if (lids & (1u << lid))
            rings_[lid].counters.readers++;
    }
    if (tail >= 0) {
        // The newest `tail` entries of the rings read, by the order of writing.
        std::vector<std::pair<uint64_t, int>> held;
        for (int lid = 0; lid < kLogIdCount; lid++)
            if (lids & (1u << lid))
                for (uint64_t i = rd.next[lid]; i < rings_[lid].first + rings_[lid].items.size(); i++)
                    held.emplace_back(rings_[lid].items[i - rings_[lid].first].order, lid);
        // Sorting by order puts the oldest first across the logs. If orders 4 and 7 are held in
        // log 0 and 5 in log 1, tail=2 skips order 4 and moves log 0 on by one. A log's skipped
        // entries are always its oldest, so stepping its position is enough.
        std::sort(held.begin(), held.end());
        size_t skip = held.size() > size_t(tail) ? held.size() - size_t(tail) : 0;
        for (size_t i = 0; i < skip; i++)
            rd.next[held[i].second]++;
    }
    return true;
}

// Decides whether the loop polls for POLLOUT. Asking for it with nothing to send would make poll
// return at once, over and over.
bool LogService::has_pending(const Reader &rd) const
{
    if (!rd.commanded)
        return false;
    for (int lid = 0; lid < kLogIdCount; lid++)
        if ((rd.lids & (1u << lid)) && rd.next[lid] < rings_[lid].first + rings_[lid].items.size())
            return true;
    return false;
}

// Hands the reader what it has not had, in the order of writing, until its
// socket is full. False when the reader is to be let go.
bool LogService::pump(Reader &rd)
{
    if (!rd.commanded)
        return true;
    for (;;) {
        int pick = -1;
        uint64_t pick_order = 0;
        for (int lid = 0; lid < kLogIdCount; lid++) {
            if ((rd.lids & (1u << lid)) == 0)
                continue;
            Ring &r = rings_[lid];
            // The entries this reader needed next are gone. With its next at 3 and `first` at 7,
            // four are counted as lost and it goes on at 7. This must come before the position is
            // used as an index below.
            if (rd.next[lid] < r.first) {
                r.counters.entries_lost += r.first - rd.next[lid];
                rd.next[lid] = r.first;
            }
            if (rd.next[lid] >= r.first + r.items.size())
                continue;
            uint64_t order = r.items[rd.next[lid] - r.first].order;
            // Picks the log whose next entry was written earliest, so the reader sees one merged
            // sequence.
            if (pick < 0 || order < pick_order) {
                pick = lid;
                pick_order = order;
            }
        }
        // Nothing is left to send: a dumpAndClose reader is finished and is closed, a stream
        // reader stays for more.
        if (pick < 0)
            return !rd.dump;
        Ring &r = rings_[pick];
        const Item &item = r.items[rd.next[pick] - r.first];
        std::string message = framed(pick, item);
        if (message.size() > kServiceMessageMax)
            message.resize(kServiceMessageMax);
        ssize_t n = send(rd.fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // The position has not moved, so the same entry is tried again when the socket has room. A
        // seqpacket message goes out whole or not at all, so there is no partial send to remember.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n < 0)
            return false;
        rd.next[pick]++;
        r.counters.entries_delivered++;
        if (keep_)
            r.delivered.push_back(item.bytes);
    }
}

// One datagram, one entry: log id (1 byte), tid (2), sec (4), nsec (4),
// then a text payload; the pid comes from the sender's credentials.
void LogService::take_writes()
{
    for (;;) {
        char data[kServiceMessageMax + kWriterHeader];
        char control[CMSG_SPACE(sizeof(ucred))];
        iovec iov{data, sizeof(data)};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n = recvmsg(writer_fd_, &msg, MSG_DONTWAIT);
        if (n < 0)
            return;
        // A datagram without at least one payload byte is ignored.
        if (size_t(n) <= kWriterHeader)
            continue;
        // The pid stays 0 if no credentials came with the datagram.
        ucred cred{0, 0, 0};
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
                std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
        // Puts the bytes together lowest first, whatever the host's byte order: 0x34, 0x12 gives
        // 0x1234.
        auto le = [&](size_t at, size_t bytes) {
            uint32_t v = 0;
            for (size_t i = 0; i < bytes; i++)
                v |= uint32_t(uint8_t(data[at + i])) << (8 * i);
            return v;
        };
        int lid = uint8_t(data[0]);
        if (lid >= kLogIdCount)
            continue;
        EntryOrigin origin{int32_t(cred.pid), int32_t(le(1, 2)), int32_t(le(3, 4)), int32_t(le(7, 4))};
        std::string payload(data + kWriterHeader, size_t(n) - kWriterHeader);
        // Recorded before the switch is looked at, so written_by_clients() shows payloads that
        // were kept out of the rings too.
        client_writes_.push_back(payload);
        if (!take_client_writes_)
            continue;
        // The same bookkeeping as in add(), done in place because io_loop already holds mu_ here
        // and add() would lock it again.
        Ring &r = rings_[lid];
        r.counters.entries_sent++;
        std::string entry = make_entry(payload, origin);
        r.bytes += entry.size();
        // Taken before `written` grows, so it is the count of bytes ahead of this entry.
        uint64_t offset = r.written;
        r.written += entry.size();
        r.items.push_back(Item{order_++, origin.sec, origin.nsec, false, std::move(entry), offset});
        trim(r);
    }
}

// Each round closes readers on request and builds the poll set under the lock, polls without it,
// then takes the lock again to serve what is ready.
void LogService::io_loop()
{
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (close_requested_) {
                for (Reader &rd : readers_)
                    close(rd.fd);
                readers_.clear();
                close_requested_ = false;
            }
            cv_.notify_all();
            if (stopping_)
                return;
            // The first three places are fixed: the pipe, the reader socket and the writer socket
            // are found by index below, and readers start at 3.
            fds.push_back({wake_fds_[0], POLLIN, 0});
            fds.push_back({listen_fd_, POLLIN, 0});
            fds.push_back({writer_fd_, POLLIN, 0});
            for (const Reader &rd : readers_)
                fds.push_back({rd.fd, short(POLLIN | (has_pending(rd) ? POLLOUT : 0)), 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            std::perror("morvex-sim: log service poll");
        std::lock_guard<std::mutex> lock(mu_);
        char drain[64];
        // The pipe must be emptied, or the next poll would return at once. A wake that comes later
        // leaves a new byte and so is not missed.
        while (read(wake_fds_[0], drain, sizeof(drain)) > 0) {
        }
        if (fds[1].revents & POLLIN)
            accept_readers();
        if (fds[2].revents & POLLIN)
            take_writes();
        for (auto it = readers_.begin(); it != readers_.end();) {
            bool keep = true;
            short ev = 0;
            // A reader accepted in this round is not in the poll set yet; its events stay 0 and
            // its command is read in a later round.
            for (size_t i = 3; i < fds.size(); i++)
                if (fds[i].fd == it->fd)
                    ev = fds[i].revents;
            if (ev & (POLLHUP | POLLERR | POLLNVAL))
                keep = false;
            else if (!it->commanded && (ev & POLLIN))
                keep = take_command(*it);
            else if (it->commanded && (ev & POLLIN)) {
                // After its command a reader has nothing more to say: input is thrown away, and
                // only a return of 0, the closed connection, lets it go.
                char sink[64];
                keep = recv(it->fd, sink, sizeof(sink), MSG_DONTWAIT) != 0;
            }
            // Tried for every remaining reader, not only on POLLOUT, so entries that came in
            // during the poll or from take_writes just now go out in this round.
            if (keep)
                keep = pump(*it);
            if (!keep) {
                close(it->fd);
                it = readers_.erase(it);
            } else {
                ++it;
            }
        }
        cv_.notify_all();
    }
}

}  // namespace sim
