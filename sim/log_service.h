// The log service of today's devices, as a host run stands in for it: the
// reader socket dev/socket/logdr (SEQPACKET, one command, then one entry a
// message) and the writer socket dev/socket/logdw (DGRAM, one entry a
// datagram), a ring per log id with the service's overwrite rule, and its
// own I/O thread.
//
// Entries are kept as the logger driver's 20-byte form that sim/entry.h
// builds, with the log id beside them, and are handed to readers behind the
// header of the version in force (1 to 4). A raw entry goes out as it
// stands, so that a test can hand the daemon any bytes at all.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

// Log ids the service keeps and a reader in the log group may read.
constexpr int kLogIdCount = 5;   // main, radio, events, system, crash
constexpr size_t kServiceRingBytes = 256 * 1024;
constexpr size_t kServiceMessageMax = 5120;

struct ServiceCounters {
    uint64_t entries_sent = 0;        // written into the ring
    uint64_t entries_delivered = 0;   // handed to a reader's socket (each reader counts)
    uint64_t entries_overwritten = 0; // pushed out of the ring
    uint64_t entries_lost = 0;        // overwritten before a connected reader had them
    uint64_t ring_entries = 0;
    uint64_t ring_bytes = 0;
    uint64_t readers = 0;             // connections whose command asked for this id
};

class LogService {
public:
    // Serves the two sockets at these paths (stale sockets replaced), mode
    // 0666 so that the log user reaches them after its drop. Throws
    // std::runtime_error when they cannot be made.
    LogService(const std::string &reader_path, const std::string &writer_path);
    ~LogService();
    LogService(const LogService &) = delete;
    LogService &operator=(const LogService &) = delete;

    // The header version readers get from now on: 1 (20 bytes), 2 (24,
    // euid), 3 (24, log id) or 4 (28, log id and uid). 4 by default.
    void set_header_version(int version);
    void set_ring_capacity(int lid, size_t bytes);
    size_t ring_capacity(int lid) const;

    // An entry in the driver's 20-byte form (sim/entry.h) into ring `lid`.
    void push(int lid, std::string entry);
    // Bytes that go to a reader as they stand, in ring `lid`.
    void push_raw(int lid, std::string message);

    // The rings emptied, as a reboot leaves them (readers stay connected).
    void clear_rings();
    // The service ends every reader's connection, as it does to a reader
    // that does not read. Later entries stay in the rings.
    void close_readers();
    // While on, the service is down for its readers: each connection is
    // accepted and closed at once, before its command is read, and counted.
    void refuse_readers(bool on);
    uint64_t refused_readers() const;
    // Until every connected reader of `lid` has been handed all of that
    // ring and has read it, with at least one such reader, and nothing
    // written to the service waits to be taken into a ring.
    bool wait_drained(int lid, std::chrono::milliseconds timeout);
    // Until `bytes` more in ring `lid` would overwrite nothing that a
    // connected reader has not had yet: back-pressure for a feeder that
    // must lose nothing.
    bool wait_room(int lid, size_t bytes, std::chrono::milliseconds timeout);
    // Until `count` connections asking for `lid` have been made so far.
    bool wait_reader(int lid, std::chrono::milliseconds timeout, uint64_t count);

    // A copy, in the driver's form, of every entry handed to a reader,
    // while on; taken and cleared by take_delivered.
    void keep_deliveries(bool on);
    std::vector<std::string> take_delivered(int lid);
    // Entries that came in through the writer socket, as text payloads
    // ("priority tag\0message\0"), in arrival order.
    std::vector<std::string> written_by_clients() const;
    // While on, an entry that comes in through the writer socket goes into
    // its ring as on a device, for readers to be handed. Off (the default),
    // it is only listed above, and the rings hold only what the test wrote.
    void take_client_writes(bool on);

    ServiceCounters counters(int lid) const;

private:
    struct Item {
        uint64_t order;   // across all rings: the order of writing
        int32_t sec;
        int32_t nsec;
        bool raw;
        std::string bytes;
        uint64_t offset = 0;   // bytes written into the ring before this one
    };
    struct Ring {
        std::deque<Item> items;
        uint64_t first = 0;   // number of the front item
        size_t bytes = 0;
        uint64_t written = 0;   // bytes ever written into it
        size_t capacity = kServiceRingBytes;
        ServiceCounters counters;
        std::vector<std::string> delivered;
    };
    struct Reader {
        int fd = -1;
        bool commanded = false;
        bool dump = false;
        unsigned lids = 0;
        uint64_t next[kLogIdCount] = {};
    };

    void add(int lid, Item item);
    void trim(Ring &r);
    void wake();
    void io_loop();
    void accept_readers();
    bool take_command(Reader &rd);
    bool pump(Reader &rd);
    bool has_pending(const Reader &rd) const;
    void take_writes();
    std::string framed(int lid, const Item &item) const;
    bool wait_until(std::chrono::milliseconds timeout, const std::function<bool()> &done);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    Ring rings_[kLogIdCount];
    std::vector<Reader> readers_;
    std::vector<std::string> client_writes_;
    uint64_t order_ = 0;
    int header_version_ = 4;
    bool keep_ = false;
    bool take_client_writes_ = false;
    bool refusing_ = false;
    uint64_t refused_ = 0;
    bool close_requested_ = false;
    bool stopping_ = false;
    std::string reader_path_;
    std::string writer_path_;
    int listen_fd_ = -1;
    int writer_fd_ = -1;
    int wake_fds_[2] = {-1, -1};
    std::thread io_;
};

}  // namespace sim
