// The device around the daemon: a sysroot directory laid out as the daemon
// expects the device's fixed paths (below MORVEX_SYSROOT), and one I/O thread
// that plays the kernel logger driver, the kernel message log and the volume
// daemon on the sockets and the FIFO found there.
//
// Layout below the sysroot:
//   dev/log/{main,radio,events,system}  SEQPACKET listening sockets, one entry a message
//   proc/kmsg                           FIFO, held open for writing by the simulator
//   dev/socket/vold                     STREAM listening socket, NUL-terminated messages
//   data/                               internal storage; data/property/NAME holds a property
//   system/etc/event-log-tags           the event tag map
//   proc/sys/kernel/random/boot_id      this boot's id
//
// Run as root, owners and modes are those of a device, so that the daemon
// still reaches everything after dropping to user 1007 with the groups
// system (1000), sdcard_rw (1015) and mount (1009). Run as another user, the
// same modes are kept writable for that user and no owner is changed.
#pragma once

#include "sim/entry.h"
#include "sim/log_service.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sim {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// The platform's account numbers that the layout is made for.
constexpr uid_t kRootUid = 0;
constexpr uid_t kLogUid = 1007;
constexpr gid_t kLogGid = 1007;
constexpr gid_t kSystemGid = 1000;
constexpr gid_t kSdcardRwGid = 1015;
constexpr gid_t kMountGid = 1009;

// Ring sizes of the logger driver of the devices we stand in for.
constexpr size_t kMainRingBytes = 256 * 1024;
constexpr size_t kOtherRingBytes = 64 * 1024;
// What the kernel keeps of its messages while nobody reads /proc/kmsg.
constexpr size_t kKernelRingBytes = 128 * 1024;
// Asked of the kernel for each reader connection; the kernel doubles it.
// Small, so that the ring and not the socket decides what is dropped.
constexpr size_t kReaderSocketBuffer = 8 * 1024;

// Per logger device. Every entry written is `sent`; it leaves the ring
// either `delivered` (handed to the reader's socket) or `dropped` (pushed
// out of a full ring), so sent = delivered + dropped + still in the ring.
struct StreamCounters {
    uint64_t entries_sent = 0;
    uint64_t bytes_sent = 0;
    uint64_t entries_delivered = 0;
    uint64_t bytes_delivered = 0;
    uint64_t entries_dropped = 0;
    uint64_t bytes_dropped = 0;
    uint64_t ring_entries = 0;
    uint64_t ring_bytes = 0;
    uint64_t readers_accepted = 0;
    bool reader_connected = false;
};

// Bytes of kernel text, with the same balance as for a logger device.
struct KernelCounters {
    uint64_t bytes_sent = 0;
    uint64_t bytes_delivered = 0;
    uint64_t bytes_dropped = 0;
    uint64_t bytes_pending = 0;
};

// Volume daemon: messages and the writes that carried them, counted once
// written whole to a connection; `kept` still wait for one.
struct VolumeCounters {
    uint64_t messages_sent = 0;
    uint64_t writes_sent = 0;
    uint64_t bytes_sent = 0;
    uint64_t messages_kept = 0;
    uint64_t connections = 0;
};

struct Report {
    StreamCounters streams[kStreamCount];
    KernelCounters kernel;
    VolumeCounters volume;

    // One line per part, fields as NAME=VALUE, entries/bytes where both
    // count, e.g. "main sent=10/812 delivered=10/812 dropped=0/0 ring=0/0".
    std::string text() const;
};

// Which platform the device stands in for: the kernel logger driver's
// devices below dev/log (the default), or today's log service with its
// sockets dev/socket/logdr and dev/socket/logdw and no dev/log at all.
enum class Platform { legacy, logd };
// "legacy" or "logd"; false for anything else.
bool parse_platform(std::string_view name, Platform *out);

class Device {
public:
    // Builds the layout below `sysroot` (created when missing) and starts
    // serving it. Throws std::runtime_error (with errno text) when the
    // layout cannot be made, or when a socket path would not fit sun_path.
    explicit Device(std::string sysroot, Platform platform = Platform::legacy);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    const std::string &sysroot() const { return root_; }
    // `rel` below the sysroot ("data/logger" -> "<sysroot>/data/logger").
    std::string path(std::string_view rel) const;
    // True when owners and modes are applied as on a device (run as root).
    bool device_owners() const { return device_owners_; }
    Platform platform() const { return platform_; }
    // The log service on the logd platform (null on the legacy one): what
    // the streams' calls below go to there, and its own settings.
    LogService *log_service() { return logd_.get(); }

    // --- storage and files ------------------------------------------------
    // A storage card root at the absolute `root` (parents made 0755), mode
    // 0775 root:sdcard_rw. Returns `root`.
    std::string make_card(const std::string &root);
    // data/logger as the daemon leaves it (0750, log:log).
    void make_logger_dir();
    // data/logger/morvex.db owned by `owner` (root asks for a wipe).
    void make_marker(uid_t owner = kRootUid);
    // A file below the sysroot, parents made 0755, written whole.
    void write_file(std::string_view rel, std::string_view content, mode_t mode = 0644, uid_t uid = kRootUid,
                    gid_t gid = kRootUid);
    // data/property/NAME with `value` and a newline. A name that is empty,
    // holds '/' or is "." or ".." throws std::invalid_argument.
    void set_property(const std::string &name, std::string_view value);
    void clear_property(const std::string &name);
    // Replaces system/etc/event-log-tags ("" leaves an empty map file);
    // remove_event_tags() leaves the device without one.
    void set_event_tags(std::string_view text);
    void remove_event_tags();
    static const std::string &default_event_tags();

    // --- logger devices ---------------------------------------------------
    // Ring capacity in bytes of whole entries (header included). Shrinking
    // drops the oldest entries that no longer fit.
    void set_ring_capacity(Stream s, size_t bytes);
    size_t ring_capacity(Stream s) const;
    void set_kernel_capacity(size_t bytes);
    size_t kernel_capacity() const;

    void write_text(Stream s, int priority, std::string_view tag, std::string_view message, int32_t pid = 1234,
                    int32_t tid = 1234, int32_t sec = EntryOrigin{}.sec, int32_t nsec = 0);
    void write_event(uint32_t tag, const EventValue &value, const EntryOrigin &origin = {},
                     bool trailing_newline = false);
    // A whole entry as it stands, header included: it may be malformed, cut
    // short or announce a length it does not have.
    void write_raw(Stream s, std::string entry);
    void write_kmsg(std::string_view bytes);

    // Closes the reader's connection and the listening socket (its path is
    // removed): the daemon sees a hang-up. Later writes stay in the ring.
    void hangup(Stream s);
    // Closes the simulator's end of the kernel FIFO: a reader sees end of file.
    void hangup_kmsg();

    // Waits until everything written reached the reader: the ring is empty,
    // the reader's socket holds nothing unread, and nothing that the reader
    // itself wrote into the device waits there to be taken in. False on
    // time-out.
    bool wait_drained(Stream s, Millis timeout);
    bool wait_all_drained(Millis timeout);
    // Same for the kernel FIFO: nothing pending and nothing unread in it.
    bool wait_kmsg_drained(Millis timeout);
    // Until `count` readers have connected to the device so far.
    bool wait_reader(Stream s, Millis timeout, uint64_t count = 1);
    // Until the ring has room for `bytes` more without dropping anything.
    bool wait_room(Stream s, size_t bytes, Millis timeout);
    bool wait_kmsg_room(size_t bytes, Millis timeout);

    // --- the boot ---------------------------------------------------------
    // proc/sys/kernel/random/boot_id: a fresh random id, one line, as the
    // kernel gives a new one at each boot. The device starts with one.
    // Returns it.
    std::string new_boot_id();
    std::string boot_id() const;

    // --- entries the daemon writes -------------------------------------------
    // While on, an entry that the daemon writes on its connection to a logger
    // device (priority byte, tag, NUL, message, NUL in one message) is taken
    // as the driver takes a write: stamped with the writer's pid and the
    // wall time, and queued for the reader like any other; on the log
    // service's platform the same holds for a datagram on its writer socket.
    // Off (the default), such writes are read and dropped, and the streams
    // hold only what the test wrote.
    void take_written_entries(bool on);

    // --- what the reader was handed ----------------------------------------
    // While on, a copy of every entry handed to a reader's socket, in the
    // order of hand-over, and of all kernel text written into the FIFO is
    // kept: what a loss check expects to find in the daemon's files. Dropped
    // entries are not among them. Turning it off forgets nothing.
    void keep_deliveries(bool on);
    // What was kept since the last call, which starts afresh.
    std::vector<std::string> take_delivered(Stream s);
    std::string take_delivered_kmsg();

    // --- volume daemon ----------------------------------------------------
    // One message, NUL-terminated, in one write to every connection. With
    // no connection it is kept and written on the next connect.
    void send_volume(std::string_view message);
    // Several messages, each NUL-terminated, in one single write.
    void send_volume_batch(const std::vector<std::string> &messages);
    // Bytes as they are, counted as `messages` messages.
    void send_volume_raw(std::string bytes, unsigned messages = 1);
    // Until `count` connections have been accepted so far.
    bool wait_volume_connections(uint64_t count, Millis timeout);
    // Until nothing is kept or queued and every connection has been read.
    bool wait_volume_flushed(Millis timeout);
    // A volume daemon that has stopped accepting: its backlog is filled with
    // connections of the simulator's own, so that a client's connect finds
    // no room (a blocking one waits, a non-blocking one fails at once).
    // resume_volume takes those off the backlog, uncounted, and accepts
    // again; a client that got in meanwhile is accepted as usual.
    void stall_volume();
    void resume_volume();
    // The volume daemon ends its side of every open connection
    // (shutdown(SHUT_WR)) but keeps the sockets open: a client reads the end
    // of the stream and sees no hang-up. Later broadcasts go only to
    // connections made afterwards, and wait for the next one while there is
    // none. A client that closes its end is let go as usual.
    void half_close_volume();
    // No volume daemon socket at all, as on devices whose volume daemon
    // broadcasts no text: its connections are closed and dev/socket/vold
    // goes. Storage events then come from the mount table.
    void remove_volume_daemon();

    Report report() const;

private:
    struct Logger {
        std::string path;
        int listen_fd = -1;
        int reader_fd = -1;
        std::deque<std::string> ring;
        size_t ring_bytes = 0;
        size_t capacity = kOtherRingBytes;
        bool hangup_requested = false;
        StreamCounters counters;
        std::vector<std::string> delivered;   // while keep_deliveries is on
    };
    struct VoldWrite {
        std::string bytes;
        size_t offset = 0;
        unsigned messages = 0;
    };
    struct VoldClient {
        int fd = -1;
        std::deque<VoldWrite> out;
        bool half_closed = false;
    };

    void build_layout();
    void open_endpoints();
    int listen_at(const std::string &path, int type, mode_t mode, gid_t gid);
    void apply(const std::string &path, mode_t mode, uid_t uid, gid_t gid) const;
    void make_dirs(const std::string &abs_path, mode_t mode, uid_t uid, gid_t gid) const;
    void push_entry(Stream s, std::string entry);
    void trim_ring(Logger &lg);
    void queue_volume(VoldWrite w);
    void wake();
    bool wait_until(Millis timeout, const std::function<bool()> &done);

    void io_loop();
    void serve_requests();
    void pump_logger(Logger &lg);
    bool take_written(Logger &lg);
    void accept_reader(Logger &lg);
    void close_reader(Logger &lg);
    void pump_kernel();
    void accept_volume_client();
    void add_volume_client(int fd);
    bool pump_volume_client(VoldClient &c);
    bool logger_drained(const Logger &lg) const;

    std::string root_;
    bool device_owners_;
    Platform platform_;
    std::unique_ptr<LogService> logd_;
    size_t reader_socket_buffer_ = kReaderSocketBuffer;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    Logger loggers_[kStreamCount];

    std::string kmsg_path_;
    int kmsg_fd_ = -1;
    std::string kmsg_pending_;
    size_t kmsg_capacity_ = kKernelRingBytes;
    bool kmsg_hangup_requested_ = false;
    KernelCounters kernel_;
    std::string kmsg_delivered_;
    bool keep_deliveries_ = false;
    bool take_written_ = false;

    std::string vold_path_;
    int vold_listen_fd_ = -1;
    bool vold_stalled_ = false;
    bool vold_remove_requested_ = false;
    std::vector<int> vold_fillers_;
    std::vector<VoldClient> vold_clients_;
    std::deque<VoldWrite> vold_kept_;
    VolumeCounters volume_;

    int wake_fds_[2] = {-1, -1};
    bool stopping_ = false;
    std::thread io_;
};

}  // namespace sim
