/*
 * Plays a log device for a daemon under test: builds a directory tree that stands in for its file
 * system and serves log entries, kernel messages and volume messages over sockets and a FIFO
 * inside it. Callers queue data under mu_ and write a byte to a wake pipe. One I/O thread polls
 * the descriptors, moves what fits and notifies cv_, on which the waiting calls look again. On the
 * logd platform the log streams go to a LogService instead, while kernel and volume traffic stays
 * here. The tree comes first, then the endpoints, then the thread; destruction stops the thread
 * before closing anything it polls.
 */
#include "sim/device.h"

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
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <stdexcept>

namespace sim {

namespace {

// A tag map in the shape of the device's: number, name, and a description of
// the values in parentheses (name|type code), which readers ignore.
const std::string kDefaultEventTags = R"(# Event log tags of the simulated device.
# NUMBER NAME (value|type) ...   type: 1 int, 2 long, 3 string, 4 list

20001 boot_stage (stage|1),(uptime_ms|2)
20002 shutdown_reason (reason|3)
20003 app_process_start (pid|1),(uid|1),(package|3),(kind|3)
20004 app_process_died (pid|1),(package|3)
20005 activity_shown (token|1),(component|3)
20006 activity_hidden (token|1),(component|3)
20007 service_bound (pid|1),(service|3)
20008 broadcast_delivered (action|3),(receivers|1)
20009 low_memory_kill (pid|1),(package|3),(free_kb|1)
20010 heap_collect (freed_kb|1),(pause_ms|1),(heap_kb|2)
20011 slow_db_query (db|3),(ms|1)
20012 net_link_up (iface|3),(type|1)
20013 net_link_down (iface|3)
20014 wifi_signal (rssi|1)
20015 cell_signal (level|1),(dbm|1)
20016 location_fix (satellites|1),(accuracy_m|1)
20017 battery_level (level|1),(voltage_mv|1),(temp_dc|1)
20018 battery_plugged (source|1)
20019 screen_on (reason|1)
20020 screen_off (reason|1)
20021 user_activity (kind|1)
20022 notification_posted (package|3),(id|1)
20023 notification_removed (package|3),(id|1)
20024 alarm_fired (package|3),(kind|1)
20025 job_started (job|3),(uid|1)
20026 job_finished (job|3),(ms|2)
20027 sync_started (authority|3)
20028 sync_finished (authority|3),(items|1)
20029 storage_free (path|3),(free_bytes|2)
20030 volume_state (path|3),(from|1),(to|1)
20031 camera_opened (id|1),(package|3)
20032 audio_route (device|3)
20033 bluetooth_paired (address|3)
20034 usb_state (connected|1),(function|3)
20035 thermal_state (zone|3),(temp_mc|1)
20036 cpu_frequency (cpu|1),(khz|1)
20037 watchdog_ping (ms|2)
20038 input_latency (ms|1)
20039 frames_dropped (window|3),(count|1)
20040 package_installed (package|3),(version|1)
20041 package_removed (package|3)
20042 config_changed (what|4)
)";

// Reads errno, so it must run before any call that may change it; callers that close a descriptor
// first save errno and put it back.
std::string errno_text(const std::string &what, const std::string &path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

// Unread bytes still queued in a socket we write (freed as the peer reads).
int socket_outq(int fd)
{
    // The drain checks compare this with zero and use it for nothing else. A failed ioctl also
    // gives 0, so a socket that cannot be asked counts as drained and does not hold a wait until
    // its timeout.
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0)
        return 0;
    return queued;
}

// Bytes the peer wrote that we have not taken yet.
int socket_inq(int fd)
{
    int queued = 0;
    if (ioctl(fd, SIOCINQ, &queued) != 0)
        return 0;
    return queued;
}

// A property name becomes a file name under data/property, so it has to be one path component:
// "persist.sys.timezone" passes, while "a/b", "." and the empty name do not.
bool property_name_ok(const std::string &name)
{
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

const std::string &Device::default_event_tags()
{
    return kDefaultEventTags;
}

// The match is exact and case-sensitive. On an unknown name `*out` keeps the value it had, so a
// caller's default survives a false return.
bool parse_platform(std::string_view name, Platform *out)
{
    if (name == "legacy")
        *out = Platform::legacy;
    else if (name == "logd")
        *out = Platform::logd;
    else
        return false;
    return true;
}

Device::Device(std::string sysroot, Platform platform)
    : root_(std::move(sysroot)), device_owners_(geteuid() == 0), platform_(platform)
{
    // Trailing slashes go, so that path() can join with one of its own: "/tmp/dev//" becomes
    // "/tmp/dev". The size check keeps a lone "/" from shrinking to nothing.
    while (root_.size() > 1 && root_.back() == '/')
        root_.pop_back();
    if (root_.empty())
        throw std::invalid_argument("empty sysroot path");
    loggers_[static_cast<int>(Stream::main)].capacity = kMainRingBytes;
    if (pipe2(wake_fds_, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::runtime_error(errno_text("pipe", "for the device"));
    // The destructor does not run for an object whose constructor throws, so the descriptors
    // opened so far are closed by hand here before the exception goes on.
    try {
        build_layout();
        open_endpoints();
    } catch (...) {
        for (Logger &lg : loggers_)
            if (lg.listen_fd >= 0)
                close(lg.listen_fd);
        if (kmsg_fd_ >= 0)
            close(kmsg_fd_);
        if (vold_listen_fd_ >= 0)
            close(vold_listen_fd_);
        close(wake_fds_[0]);
        close(wake_fds_[1]);
        throw;
    }
    // Started last, because io_loop reads the endpoints and the wake pipe from its first pass on.
    io_ = std::thread([this] { io_loop(); });
}

// The flag is set under mu_ and the pipe written, since the thread may be asleep in a poll without
// a timeout. After the join no other thread of this class touches the descriptors, so they are
// closed without the lock.
Device::~Device()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    wake();
    io_.join();
    for (Logger &lg : loggers_) {
        if (lg.reader_fd >= 0)
            close(lg.reader_fd);
        if (lg.listen_fd >= 0)
            close(lg.listen_fd);
    }
    if (kmsg_fd_ >= 0)
        close(kmsg_fd_);
    for (VoldClient &c : vold_clients_)
        close(c.fd);
    for (int fd : vold_fillers_)
        close(fd);
    if (vold_listen_fd_ >= 0)
        close(vold_listen_fd_);
    close(wake_fds_[0]);
    close(wake_fds_[1]);
}

// Maps a device path into the tree. Leading slashes are dropped, so with the root "/tmp/d" both
// "/dev/log" and "dev/log" give "/tmp/d/dev/log"; an empty path gives the root itself.
std::string Device::path(std::string_view rel) const
{
    while (!rel.empty() && rel.front() == '/')
        rel.remove_prefix(1);
    std::string p = root_;
    if (!rel.empty()) {
        p += '/';
        p += rel;
    }
    return p;
}

// On a device the owner and mode are what let the log user in; for an
// ordinary user the same mode is kept, plus what that user needs to manage
// the tree it owns.
void Device::apply(const std::string &p, mode_t mode, uid_t uid, gid_t gid) const
{
    // lchown acts on a link itself, not on its target. Without root the owner cannot be changed,
    // so only the mode is widened: a file asked for as 0440 ends up 0640, and a directory gets at
    // least 0700.
    if (device_owners_) {
        if (lchown(p.c_str(), uid, gid) != 0)
            throw std::runtime_error(errno_text("chown", p));
    } else {
        struct stat st;
        if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            mode |= S_IRWXU;
        else
            mode |= S_IRUSR | S_IWUSR;
    }
    if (chmod(p.c_str(), mode) != 0)
        throw std::runtime_error(errno_text("chmod", p));
}

// Creates missing directories down to `abs_path`; only those it creates get
// 0755 (parents) and `mode` (the last one). An existing last one gets `mode`.
void Device::make_dirs(const std::string &abs_path, mode_t mode, uid_t uid, gid_t gid) const
{
    // Each pass handles one prefix that ends before a slash or at the end of the path. "/a/b"
    // gives "/a" and then "/a/b"; starting at 1 skips the leading slash, which would give an empty
    // prefix.
    for (size_t at = 1; at <= abs_path.size(); at++) {
        if (at != abs_path.size() && abs_path[at] != '/')
            continue;
        std::string part = abs_path.substr(0, at);
        bool last = at == abs_path.size();
        // The umask may take bits off the mode given to mkdir, so apply() sets it again
        // explicitly. EEXIST is no error, as parents are usually there, and an existing parent
        // keeps its owner and mode.
        if (mkdir(part.c_str(), 0755) == 0) {
            if (!last)
                apply(part, 0755, kRootUid, kRootUid);
        } else if (errno != EEXIST) {
            throw std::runtime_error(errno_text("mkdir", part));
        }
        if (last)
            apply(part, mode, uid, gid);
    }
}

void Device::build_layout()
{
    // A relative root is made absolute before any path is derived from it, so the stored socket
    // and FIFO paths stay valid if the process changes directory later. The constructor has
    // rejected an empty root, so front() has a character to read.
    if (root_.front() != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd)) == nullptr)
            throw std::runtime_error(errno_text("getcwd", root_));
        root_ = std::string(cwd) + "/" + root_;
    }
    make_dirs(root_, 0755, kRootUid, kRootUid);
    // Looks at the parents of the root, not at the root itself, which make_dirs has just set to
    // 0755. A parent without the search bit for others draws a warning and the set-up goes on.
    if (device_owners_) {
        // After the drop the daemon must still pass through every parent.
        for (size_t at = root_.find('/', 1); at != std::string::npos; at = root_.find('/', at + 1)) {
            struct stat st;
            std::string part = root_.substr(0, at);
            if (stat(part.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0)
                std::fprintf(stderr, "morvex-sim: warning: %s is not searchable by the log user\n", part.c_str());
        }
    }
    struct Dir {
        const char *rel;
        mode_t mode;
        uid_t uid;
        gid_t gid;
    };
    static constexpr Dir dirs[] = {
        {"dev", 0755, kRootUid, kRootUid},
        {"dev/log", 0755, kRootUid, kRootUid},
        {"dev/socket", 0755, kRootUid, kRootUid},
        {"proc", 0755, kRootUid, kRootUid},
        {"system", 0755, kRootUid, kRootUid},
        {"system/etc", 0755, kRootUid, kRootUid},
        {"data", 0771, kSystemGid, kSystemGid},
        {"data/property", 0755, kRootUid, kRootUid},
    };
    // The table lists parents before their children, so each directory gets its own owner and mode
    // from its own row.
    for (const Dir &d : dirs) {
        if (platform_ == Platform::logd && std::strcmp(d.rel, "dev/log") == 0)
            continue;   // how the daemon tells the two platforms apart
        make_dirs(path(d.rel), d.mode, d.uid, d.gid);
    }
    set_event_tags(kDefaultEventTags);
    // The logs of this device lie on the host's own disk, shared with
    // everything else on the machine: the daemon's storage budget takes no
    // default share of it (-m and -k still set one).
    write_file("morvex-host/no-default-budget", "");
    // Each constructed device therefore counts as a fresh boot, even in a tree left by an earlier
    // run.
    new_boot_id();
}

// Makes a random UUID, stores it with a newline as a proc file would have it, and returns it
// without one. Calling it again on a live device gives the tree a new boot id.
std::string Device::new_boot_id()
{
    unsigned char bytes[16];
    std::random_device random;
    for (unsigned char &b : bytes)
        b = static_cast<unsigned char>(random());
    // The high half of byte 6 carries the version and the top two bits of byte 8 the variant: 0xb7
    // becomes 0x47, and 0xff becomes 0xbf. The other bits stay random.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);   // version 4, as the kernel's
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    char id[40];
    // 32 hex digits and 4 dashes make 36 characters, which with the NUL fit the 40-byte buffer.
    std::snprintf(id, sizeof id, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    write_file("proc/sys/kernel/random/boot_id", std::string(id) + "\n");
    return id;
}

// Read from the file at each call rather than remembered, so it shows what a reader of the tree
// would see. The result is empty if the file cannot be read.
std::string Device::boot_id() const
{
    std::ifstream in(path("proc/sys/kernel/random/boot_id"));
    std::string id;
    std::getline(in, id);
    return id;
}

void Device::take_written_entries(bool on)
{
    // take_written() reads the flag on the I/O thread with mu_ held, hence the lock here. The
    // service keeps a setting of its own, so it is told as well.
    std::lock_guard<std::mutex> lock(mu_);
    take_written_ = on;
    if (logd_)
        logd_->take_client_writes(on);
}

int Device::listen_at(const std::string &p, int type, mode_t mode, gid_t gid)
{
    sockaddr_un addr{};
    // A path of exactly sizeof(sun_path) bytes is refused too, since one byte has to stay for the
    // NUL; the zeroed `addr` supplies it after the memcpy.
    if (p.size() >= sizeof(addr.sun_path))
        throw std::runtime_error("socket path too long (" + std::to_string(p.size()) + " bytes, at most " +
                                 std::to_string(sizeof(addr.sun_path) - 1) + "): " + p);
    struct stat st;
    // bind() fails on a path that exists, so a leftover socket is removed first. Anything else at
    // that path may be someone's file and stops the set-up instead.
    if (lstat(p.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            throw std::runtime_error("not a socket, left alone: " + p);
        unlink(p.c_str());   // a stale one of an earlier run
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, p.data(), p.size());
    // Non-blocking, because the accept loops run until accept4 fails with nothing left to take; a
    // blocking listener would hang the I/O thread there with mu_ held.
    int fd = socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(errno_text("socket", p));
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 8) != 0) {
        // close() may overwrite errno, and the message must give the reason that bind or listen
        // failed.
        int saved = errno;
        close(fd);
        errno = saved;
        throw std::runtime_error(errno_text("bind/listen", p));
    }
    // bind() creates the socket file with a mode cut by the umask, so the wanted mode and group
    // are set afterwards. The descriptor is not stored anywhere yet, so a failure has to close it
    // here.
    try {
        apply(p, mode, kRootUid, gid);
    } catch (...) {
        close(fd);
        throw;
    }
    return fd;
}

void Device::open_endpoints()
{
    // The logger sockets exist on the legacy platform alone; on logd the loop ends at once and the
    // streams are served by the LogService made below.
    for (Stream s : kStreams) {
        if (platform_ == Platform::logd)
            break;
        Logger &lg = loggers_[static_cast<int>(s)];
        lg.path = path(std::string("dev/log/") + stream_name(s));
        // SOCK_SEQPACKET keeps message boundaries, so one send is one entry for the reader, as one
        // read from a logger device is.
        lg.listen_fd = listen_at(lg.path, SOCK_SEQPACKET, 0666, kLogGid);
    }

    kmsg_path_ = path("proc/kmsg");
    struct stat st;
    // A FIFO left by an earlier run is used again. Any other kind of file is left alone and stops
    // the set-up.
    if (lstat(kmsg_path_.c_str(), &st) == 0) {
        if (!S_ISFIFO(st.st_mode))
            throw std::runtime_error("not a FIFO, left alone: " + kmsg_path_);
    } else if (mkfifo(kmsg_path_.c_str(), 0600) != 0) {
        throw std::runtime_error(errno_text("mkfifo", kmsg_path_));
    }
    // Opened for reading too, so that the FIFO always has a reader (no
    // SIGPIPE for us) and a writer (no end of file for the daemon).
    kmsg_fd_ = open(kmsg_path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (kmsg_fd_ < 0)
        throw std::runtime_error(errno_text("open", kmsg_path_));
    apply(kmsg_path_, 0440, kRootUid, kSystemGid);

    vold_path_ = path("dev/socket/vold");
    vold_listen_fd_ = listen_at(vold_path_, SOCK_STREAM, 0660, kMountGid);
    // logd_ is set here and nowhere else, before the I/O thread starts, so the other methods may
    // test it without the lock to choose between the service and the rings of this class.
    if (platform_ == Platform::logd)
        logd_ = std::make_unique<LogService>(path("dev/socket/logdr"), path("dev/socket/logdw"));
}

// --- storage and files ----------------------------------------------------

std::string Device::make_card(const std::string &root)
{
    if (root.empty() || root.front() != '/')
        throw std::invalid_argument("a card root is an absolute path: " + root);
    make_dirs(root, 0775, kRootUid, kSdcardRwGid);
    return root;
}

void Device::make_logger_dir()
{
    make_dirs(path("data/logger"), 0750, kLogUid, kLogGid);
}

// The owner applies to the file alone; the directory around it still belongs to the log user. A
// marker that exists is emptied.
void Device::make_marker(uid_t owner)
{
    make_logger_dir();
    write_file("data/logger/morvex.db", "", 0644, owner, owner);
}

// Replaces the whole content of the file and then sets owner and mode. The path always holds a
// slash, because path() puts the absolute root in front, so the rfind below finds one.
void Device::write_file(std::string_view rel, std::string_view content, mode_t mode, uid_t uid, gid_t gid)
{
    std::string p = path(rel);
    std::string dir = p.substr(0, p.rfind('/'));
    struct stat st;
    // The stat comes first because make_dirs would set the mode of an existing directory again:
    // without it, writing into data/logger would turn its 0750 into 0755.
    if (stat(dir.c_str(), &st) != 0)
        make_dirs(dir, 0755, kRootUid, kRootUid);
    // O_NOFOLLOW makes the open fail if the last component is a symbolic link, so a link in the
    // tree cannot lead the write to another file. The file is created with 0600 and gets its final
    // mode from apply().
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw std::runtime_error(errno_text("open", p));
    size_t done = 0;
    // write() may take only part of the content, so the loop goes on from `done`. A signal is no
    // failure; a return of 0 counts as one, since the loop would otherwise never end.
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            throw std::runtime_error(errno_text("write", p));
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    apply(p, mode, uid, gid);
}

// One file for each property, holding its value and a newline. An empty value still leaves a file
// with the newline, unlike clear_property, which removes the file.
void Device::set_property(const std::string &name, std::string_view value)
{
    if (!property_name_ok(name))
        throw std::invalid_argument("not a property name: '" + name + "'");
    std::string text(value);
    text += '\n';
    write_file("data/property/" + name, text, 0644, kRootUid, kRootUid);
}

void Device::clear_property(const std::string &name)
{
    if (!property_name_ok(name))
        throw std::invalid_argument("not a property name: '" + name + "'");
    // The result is not looked at: clearing a property that is not set is no error.
    unlink(path("data/property/" + name).c_str());
}

void Device::set_event_tags(std::string_view text)
{
    write_file("system/etc/event-log-tags", text, 0644, kRootUid, kRootUid);
}

// A kernel's boot id: random hex digits in the kernel's 8-4-4-4-12 groups.
void Device::remove_event_tags()
{
    unlink(path("system/etc/event-log-tags").c_str());
}

// --- logger devices -------------------------------------------------------

void Device::trim_ring(Logger &lg)
{
    while (!lg.ring.empty() && lg.ring_bytes > lg.capacity) {
        size_t n = lg.ring.front().size();
        lg.counters.entries_dropped++;
        lg.counters.bytes_dropped += n;
        lg.ring_bytes -= n;
        lg.ring.pop_front();
    }
}

void Device::set_ring_capacity(Stream s, size_t bytes)
{
    if (logd_) {
        logd_->set_ring_capacity(static_cast<int>(s), bytes);
        return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    Logger &lg = loggers_[static_cast<int>(s)];
    lg.capacity = bytes;
    // A smaller capacity takes effect at once: what no longer fits is dropped and counted now, not
    // at the next write.
    trim_ring(lg);
}

size_t Device::ring_capacity(Stream s) const
{
    if (logd_)
        return logd_->ring_capacity(static_cast<int>(s));
    std::lock_guard<std::mutex> lock(mu_);
    return loggers_[static_cast<int>(s)].capacity;
}

// Unlike the logger rings this buffer is plain bytes and may be cut inside a message: with 10
// bytes pending and a new capacity of 6, the first 4 go. Bytes already in the FIFO are past this
// limit and stay.
void Device::set_kernel_capacity(size_t bytes)
{
    std::lock_guard<std::mutex> lock(mu_);
    kmsg_capacity_ = bytes;
    if (kmsg_pending_.size() > bytes) {
        size_t cut = kmsg_pending_.size() - bytes;
        kmsg_pending_.erase(0, cut);
        kernel_.bytes_dropped += cut;
    }
}

size_t Device::kernel_capacity() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return kmsg_capacity_;
}

// The driver's rule: a new entry always gets in, pushing out the oldest
// ones; only an entry larger than the whole ring is lost at once.
void Device::push_entry(Stream s, std::string entry)
{
    if (logd_) {
        logd_->push(static_cast<int>(s), std::move(entry));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        Logger &lg = loggers_[static_cast<int>(s)];
        // Counted as sent before the size check, so the sent figures include entries that are
        // lost.
        lg.counters.entries_sent++;
        lg.counters.bytes_sent += entry.size();
        // An entry exactly as large as the ring still gets in and pushes out all the others. A
        // larger one returns early and leaves the ring as it was, so the I/O thread need not be
        // woken.
        if (entry.size() > lg.capacity) {
            lg.counters.entries_dropped++;
            lg.counters.bytes_dropped += entry.size();
            return;
        }
        lg.ring_bytes += entry.size();
        lg.ring.push_back(std::move(entry));
        trim_ring(lg);
    }
    wake();
}

void Device::write_text(Stream s, int priority, std::string_view tag, std::string_view message, int32_t pid,
                        int32_t tid, int32_t sec, int32_t nsec)
{
    push_entry(s, text_entry(priority, tag, message, EntryOrigin{pid, tid, sec, nsec}));
}

// Events go to the events stream in every case, so there is no stream parameter.
void Device::write_event(uint32_t tag, const EventValue &value, const EntryOrigin &origin, bool trailing_newline)
{
    push_entry(Stream::events, event_entry(tag, value, origin, trailing_newline));
}

void Device::write_raw(Stream s, std::string entry)
{
    // The service frames it behind its own header, lying length and all;
    // log_service()->push_raw hands a reader bytes that are no entry at all.
    if (logd_) {
        // The parsed header itself is not used; parsing serves to tell the two kinds of input
        // apart.
        EntryHeader h{};
        if (parse_header(entry, &h))
            logd_->push(static_cast<int>(s), std::move(entry));
        else
            logd_->push_raw(static_cast<int>(s), std::move(entry));
        return;
    }
    push_entry(s, std::move(entry));
}

// Keeps the newest bytes. With a capacity of 10 and 8 pending, a write of 4 makes 12, so the
// oldest 2 go; a write of 15 first loses its own first 5, and the 10 left then push out all 8
// pending.
void Device::write_kmsg(std::string_view bytes)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        kernel_.bytes_sent += bytes.size();
        if (bytes.size() > kmsg_capacity_) {
            size_t cut = bytes.size() - kmsg_capacity_;
            kernel_.bytes_dropped += cut;
            bytes.remove_prefix(cut);
        }
        size_t total = kmsg_pending_.size() + bytes.size();
        if (total > kmsg_capacity_) {
            // `bytes` is at most the capacity by now, so the cut is never larger than what is
            // pending.
            size_t cut = total - kmsg_capacity_;
            kmsg_pending_.erase(0, cut);
            kernel_.bytes_dropped += cut;
        }
        kmsg_pending_.append(bytes);
    }
    wake();
}

// Returns once the I/O thread has closed the reader and removed the stream's socket. The listener
// goes too, so no reader can connect to this stream afterwards.
void Device::hangup(Stream s)
{
    if (logd_) {
        logd_->close_readers();   // the service lets its readers go, not one stream
        return;
    }
    std::unique_lock<std::mutex> lock(mu_);
    Logger &lg = loggers_[static_cast<int>(s)];
    lg.hangup_requested = true;
    lock.unlock();
    wake();
    lock.lock();
    // Descriptors are closed by the I/O thread alone, so that none is closed
    // (and its number reused) under a poll that still watches it.
    cv_.wait(lock, [&] { return !lg.hangup_requested || stopping_; });
}

// Same handshake as hangup(): the flag is set, the I/O thread closes the FIFO and clears the flag,
// and the wait ends at that or when the device stops.
void Device::hangup_kmsg()
{
    std::unique_lock<std::mutex> lock(mu_);
    kmsg_hangup_requested_ = true;
    lock.unlock();
    wake();
    lock.lock();
    cv_.wait(lock, [&] { return !kmsg_hangup_requested_ || stopping_; });
}

// `done` is called with mu_ held, so it may read the shared state directly but must not call a
// method that locks mu_ again. It is asked before the clock is looked at, so a timeout of zero
// still gets one look.
bool Device::wait_until(Millis timeout, const std::function<bool()> &done)
{
    // The socket queues shrink as the daemon reads, which wakes nobody here:
    // look again every few milliseconds besides on each notification.
    auto deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        if (done())
            return true;
        auto now = Clock::now();
        if (now >= deadline)
            return false;
        // The shorter of the two times is taken, so the last sleep does not run past the deadline:
        // with 2 ms left it asks for 2 ms, not 5.
        cv_.wait_for(lock, std::min<Clock::duration>(deadline - now, Millis(5)));
    }
}

// Call with mu_ held. Without a reader only the ring counts: an empty ring is drained, while a
// filled one stays undrained until somebody connects.
bool Device::logger_drained(const Logger &lg) const
{
    // What the reader wrote into the device (the daemon's time anchor) comes
    // back to it through the ring, so it counts as not yet delivered.
    return lg.ring.empty() &&
           (lg.reader_fd < 0 || (socket_outq(lg.reader_fd) == 0 && socket_inq(lg.reader_fd) == 0));
}

bool Device::wait_drained(Stream s, Millis timeout)
{
    if (logd_)
        return logd_->wait_drained(static_cast<int>(s), timeout);
    const Logger &lg = loggers_[static_cast<int>(s)];
    return wait_until(timeout, [&] { return logger_drained(lg); });
}

bool Device::wait_all_drained(Millis timeout)
{
    if (logd_) {
        // One deadline covers all the streams: of 500 ms, a first stream that takes 200 leaves 300
        // for the rest. Once it has passed, the time left is held at zero rather than handed on as
        // a negative number.
        auto deadline = Clock::now() + timeout;
        for (Stream s : kStreams) {
            auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
            if (!logd_->wait_drained(static_cast<int>(s), std::max(left, Millis(0))))
                return false;
        }
        return true;
    }
    return wait_until(timeout, [&] {
        return std::all_of(std::begin(loggers_), std::end(loggers_),
                           [&](const Logger &lg) { return logger_drained(lg); });
    });
}

// Two places can hold bytes: our pending buffer and the FIFO itself, where FIONREAD tells how many
// are unread. A FIFO closed by hangup_kmsg has nothing more to wait for beyond the pending buffer.
bool Device::wait_kmsg_drained(Millis timeout)
{
    return wait_until(timeout, [&] {
        if (!kmsg_pending_.empty())
            return false;
        int unread = 0;
        return kmsg_fd_ < 0 || (ioctl(kmsg_fd_, FIONREAD, &unread) == 0 && unread == 0);
    });
}

// The count covers all readers since the device started, gone ones included, so a count of 2 waits
// for the daemon's first reconnection.
bool Device::wait_reader(Stream s, Millis timeout, uint64_t count)
{
    if (logd_)
        return logd_->wait_reader(static_cast<int>(s), timeout, count);
    const Logger &lg = loggers_[static_cast<int>(s)];
    return wait_until(timeout, [&] { return lg.counters.readers_accepted >= count; });
}

bool Device::wait_room(Stream s, size_t bytes, Millis timeout)
{
    // The service's ring always takes a new entry; what a slow reader has
    // not had yet is what it may lose.
    if (logd_)
        return logd_->wait_room(static_cast<int>(s), bytes, timeout);
    const Logger &lg = loggers_[static_cast<int>(s)];
    // True when an entry of this size would push nothing out: with 60 of 100 bytes used, 40 fit
    // and 41 wait. A size above the capacity can only time out.
    return wait_until(timeout, [&] { return lg.ring_bytes + bytes <= lg.capacity; });
}

bool Device::wait_kmsg_room(size_t bytes, Millis timeout)
{
    return wait_until(timeout, [&] { return kmsg_pending_.size() + bytes <= kmsg_capacity_; });
}

// --- what the reader was handed --------------------------------------------

void Device::keep_deliveries(bool on)
{
    // Our own flag is set on logd as well, because the kernel messages are recorded by this class
    // on both platforms.
    if (logd_)
        logd_->keep_deliveries(on);
    std::lock_guard<std::mutex> lock(mu_);
    keep_deliveries_ = on;
}

std::vector<std::string> Device::take_delivered(Stream s)
{
    if (logd_)
        return logd_->take_delivered(static_cast<int>(s));
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    // The swap hands the record over and leaves it empty, so the next call returns just what was
    // delivered since.
    out.swap(loggers_[static_cast<int>(s)].delivered);
    return out;
}

std::string Device::take_delivered_kmsg()
{
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    out.swap(kmsg_delivered_);
    return out;
}

// --- volume daemon --------------------------------------------------------

void Device::queue_volume(VoldWrite w)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        bool sent = false;
        for (VoldClient &c : vold_clients_) {
            if (!c.half_closed) {
                c.out.push_back(w);
                sent = true;
            }
        }
        if (!sent) {
            volume_.messages_kept += w.messages;
            vold_kept_.push_back(std::move(w));
        }
    }
    wake();
}

void Device::send_volume(std::string_view message)
{
    std::string bytes(message);
    // The NUL ends a message on this socket; it counts towards the bytes sent.
    bytes.push_back('\0');
    queue_volume(VoldWrite{std::move(bytes), 0, 1});
}

// Joins the messages into one write, so that a reader can find several in a single read: "a" and
// "bc" become 5 bytes with their NULs, counted as 2 messages in 1 write.
void Device::send_volume_batch(const std::vector<std::string> &messages)
{
    std::string bytes;
    for (const std::string &m : messages) {
        bytes += m;
        bytes.push_back('\0');
    }
    queue_volume(VoldWrite{std::move(bytes), 0, static_cast<unsigned>(messages.size())});
}

// Sends the bytes as they are, without adding a NUL, so partial or malformed messages can be made.
// `messages` is the caller's word for how many to count.
void Device::send_volume_raw(std::string bytes, unsigned messages)
{
    queue_volume(VoldWrite{std::move(bytes), 0, messages});
}

bool Device::wait_volume_connections(uint64_t count, Millis timeout)
{
    return wait_until(timeout, [&] { return volume_.connections >= count; });
}

// Flushed means read by the client, not just handed to the kernel: the socket's queue has to be
// empty as well. Writes kept for a client that has not come yet hold it back.
bool Device::wait_volume_flushed(Millis timeout)
{
    return wait_until(timeout, [&] {
        if (!vold_kept_.empty())
            return false;
        return std::all_of(vold_clients_.begin(), vold_clients_.end(),
                           [](const VoldClient &c) { return c.out.empty() && socket_outq(c.fd) == 0; });
    });
}

// --- the I/O thread -------------------------------------------------------

void Device::wake()
{
    char one = 1;
    // A full pipe already holds a wake-up.
    if (::write(wake_fds_[1], &one, 1) < 0 && errno != EAGAIN)
        std::perror("morvex-sim: wake");
}

// Runs on the I/O thread with mu_ held, and does no harm when there is no reader. Entries in the
// ring are left there for the next reader.
void Device::close_reader(Logger &lg)
{
    if (lg.reader_fd >= 0) {
        // What the reader wrote is taken first: a socket closed with it
        // unread would reset the connection, and the reader would lose the
        // entries still queued for it.
        char sink[kMaxPayload + 1];
        while (recv(lg.reader_fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        close(lg.reader_fd);
    }
    lg.reader_fd = -1;
    lg.counters.reader_connected = false;
}

// One reader at a time, as a driver device opened again: the newest
// connection wins and the old one is closed.
void Device::accept_reader(Logger &lg)
{
    for (;;) {
        int fd = accept4(lg.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // A limited send buffer bounds what the kernel holds for a slow reader; the rest stays in
        // our ring, where the capacity rule applies and losses are counted.
        int buf = static_cast<int>(reader_socket_buffer_);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
        close_reader(lg);
        lg.reader_fd = fd;
        lg.counters.readers_accepted++;
        lg.counters.reader_connected = true;
    }
}

// One message the reader wrote on its connection; false at its end.
bool Device::take_written(Logger &lg)
{
    char payload[kMaxPayload + 1];
    ssize_t n = recv(lg.reader_fd, payload, sizeof payload, MSG_DONTWAIT);
    if (n == 0)
        return false;
    // The message has been taken off the socket by now, so when such writes are not wanted it is
    // thrown away here. An error such as nothing to read is not the end of the connection.
    if (n < 0 || !take_written_)
        return true;
    EntryOrigin origin;
    ucred peer = {};
    socklen_t peer_len = sizeof peer;
    // The kernel gives the process at the other end but no thread, so its pid stands for both
    // numbers.
    if (getsockopt(lg.reader_fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) == 0)
        origin.pid = origin.tid = static_cast<int32_t>(peer.pid);
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    origin.sec = static_cast<int32_t>(now.tv_sec);
    origin.nsec = static_cast<int32_t>(now.tv_nsec);
    std::string entry = make_entry(std::string_view(payload, static_cast<size_t>(n)), origin);
    lg.counters.entries_sent++;
    lg.counters.bytes_sent += entry.size();
    lg.ring_bytes += entry.size();
    lg.ring.push_back(std::move(entry));
    trim_ring(lg);
    return true;
}

// Runs on the I/O thread with mu_ held. Sends from the front until the ring is empty, the socket
// is full or the reader is gone; an entry leaves the ring only once it is sent or given up.
void Device::pump_logger(Logger &lg)
{
    bool enlarged = false;
    while (lg.reader_fd >= 0 && !lg.ring.empty()) {
        const std::string &e = lg.ring.front();
        ssize_t n = send(lg.reader_fd, e.data(), e.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            lg.counters.entries_delivered++;
            lg.counters.bytes_delivered += e.size();
            lg.ring_bytes -= e.size();
            // The size has been counted by now. Moving the string empties the front entry, so
            // nothing below may read `e` before the pop.
            if (keep_deliveries_)
                lg.delivered.push_back(std::move(lg.ring.front()));
            lg.ring.pop_front();
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        if (errno == EMSGSIZE && !enlarged) {
            // An entry larger than the small socket buffer: let this one
            // through; the buffer goes back to small below.
            int buf = static_cast<int>(e.size() + reader_socket_buffer_);
            setsockopt(lg.reader_fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
            enlarged = true;
            continue;
        }
        // Still refused after the buffer was enlarged in this pass: it is given up and counted as
        // dropped, as it would otherwise hold back the entries behind it.
        if (errno == EMSGSIZE) {
            lg.counters.entries_dropped++;
            lg.counters.bytes_dropped += e.size();
            lg.ring_bytes -= e.size();
            lg.ring.pop_front();
            continue;
        }
        // Any other error means the connection is of no use. MSG_NOSIGNAL turns a vanished reader
        // into EPIPE here instead of a fatal signal. The unsent entry stays in front, and the loop
        // ends because reader_fd is now -1.
        close_reader(lg);
    }
    if (enlarged && lg.reader_fd >= 0) {
        int buf = static_cast<int>(reader_socket_buffer_);
        setsockopt(lg.reader_fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    }
}

// The FIFO may take part of the buffer, so just the accepted bytes are erased and recorded. When
// it is full the rest stays pending, and io_loop watches for POLLOUT to come back here.
void Device::pump_kernel()
{
    while (kmsg_fd_ >= 0 && !kmsg_pending_.empty()) {
        ssize_t n = ::write(kmsg_fd_, kmsg_pending_.data(), kmsg_pending_.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        kernel_.bytes_delivered += static_cast<uint64_t>(n);
        if (keep_deliveries_)
            kmsg_delivered_.append(kmsg_pending_, 0, static_cast<size_t>(n));
        kmsg_pending_.erase(0, static_cast<size_t>(n));
    }
}

void Device::add_volume_client(int fd)
{
    VoldClient c;
    c.fd = fd;
    // The first client to connect gets everything kept so far; the swap leaves the list empty, so
    // a later one does not get it again.
    c.out.swap(vold_kept_);
    volume_.messages_kept = 0;
    volume_.connections++;
    vold_clients_.push_back(std::move(c));
}

void Device::accept_volume_client()
{
    // The flag is tested here and not just when the poll set is built: stall_volume may set it
    // while a poll that watches the listener is already running.
    while (!vold_stalled_) {
        int fd = accept4(vold_listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        add_volume_client(fd);
    }
}

// Fills the listener's backlog with connections of our own, so that the daemon's connect finds no
// room. The flag is set first and the lock held throughout, or the I/O thread would accept the
// fillers.
void Device::stall_volume()
{
    std::lock_guard<std::mutex> lock(mu_);
    vold_stalled_ = true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, vold_path_.data(), vold_path_.size());
    // The kernel's bound on a listening socket's backlog is far below this.
    for (int n = 0; n < 4096; n++) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        // The socket is non-blocking, so a full backlog makes connect fail at once, which is the
        // sign that the work is done.
        if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0) {
            close(fd);
            break;
        }
        vold_fillers_.push_back(fd);
    }
}

void Device::resume_volume()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Closing our ends does not take the connections out of the backlog, so the loop below
        // still has to accept and discard them. A real client that had queued among them is kept.
        for (int fd : vold_fillers_)
            close(fd);
        vold_fillers_.clear();
        // Ours are told apart by the process that made them.
        for (;;) {
            int fd = accept4(vold_listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                break;
            ucred peer{};
            socklen_t len = sizeof(peer);
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid == getpid())
                close(fd);
            else
                add_volume_client(fd);
        }
        vold_stalled_ = false;
    }
    // The I/O thread may be in a poll built without the listener, so it has to build a new set,
    // and new clients may have writes waiting.
    wake();
}

// Makes the volume daemon vanish: clients, fillers, listener and socket file all go. The I/O
// thread does it, for the reason given in hangup(), and this call waits until it has.
void Device::remove_volume_daemon()
{
    std::unique_lock<std::mutex> lock(mu_);
    vold_remove_requested_ = true;
    lock.unlock();
    wake();
    lock.lock();
    cv_.wait(lock, [&] { return !vold_remove_requested_ || stopping_; });
}

// The client sees end of file while its own side stays open, and the descriptor is kept until the
// client closes. Its queue is cleared because a send after the shutdown would fail, and
// pump_volume_client would then report the connection as gone.
void Device::half_close_volume()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (VoldClient &c : vold_clients_) {
            if (!c.half_closed && shutdown(c.fd, SHUT_WR) == 0) {
                c.half_closed = true;
                c.out.clear();
            }
        }
    }
    wake();
}

// False when the connection is gone; what it had not taken yet is lost, as
// with a real broadcast.
bool Device::pump_volume_client(VoldClient &c)
{
    while (!c.out.empty()) {
        VoldWrite &w = c.out.front();
        ssize_t n = send(c.fd, w.bytes.data() + w.offset, w.bytes.size() - w.offset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n < 0)
            return false;
        // A stream socket may take part of a write: of 100 bytes with 60 taken, the next send
        // starts at 60. The counters move only when the whole write is through, so messages_sent
        // never includes a partial one.
        w.offset += static_cast<size_t>(n);
        if (w.offset == w.bytes.size()) {
            volume_.messages_sent += w.messages;
            volume_.writes_sent++;
            volume_.bytes_sent += w.bytes.size();
            c.out.pop_front();
        }
    }
    return true;
}

// Runs on the I/O thread with mu_ held, between polls, so no poll is watching what it closes. Each
// flag is cleared after its work is done, because the waiting caller takes the cleared flag as
// completion.
void Device::serve_requests()
{
    for (Logger &lg : loggers_) {
        if (!lg.hangup_requested)
            continue;
        close_reader(lg);
        if (lg.listen_fd >= 0) {
            close(lg.listen_fd);
            // Closing a Unix socket leaves its file behind; removing it makes a later connect fail
            // as for a missing device.
            unlink(lg.path.c_str());
        }
        lg.listen_fd = -1;
        lg.hangup_requested = false;
    }
    if (vold_remove_requested_) {
        for (VoldClient &c : vold_clients_)
            close(c.fd);
        vold_clients_.clear();
        for (int fd : vold_fillers_)
            close(fd);
        vold_fillers_.clear();
        if (vold_listen_fd_ >= 0) {
            close(vold_listen_fd_);
            unlink(vold_path_.c_str());
        }
        vold_listen_fd_ = -1;
        vold_remove_requested_ = false;
    }
    if (kmsg_hangup_requested_) {
        // Our descriptor is a writer of the FIFO, so with no other writer the daemon now reads
        // what is left and then end of file. The FIFO itself stays in the tree.
        if (kmsg_fd_ >= 0)
            close(kmsg_fd_);
        kmsg_fd_ = -1;
        kmsg_hangup_requested_ = false;
    }
}

void Device::io_loop()
{
    enum Kind { WAKE, LISTEN, READER, KMSG, VOLD_LISTEN, VOLD_CLIENT };
    // The two vectors run in parallel: kinds[i] says what fds[i] is, so both are filled through
    // `watch` alone.
    std::vector<pollfd> fds;
    std::vector<Kind> kinds;
    auto watch = [&](int fd, short events, Kind kind) {
        fds.push_back(pollfd{fd, events, 0});
        kinds.push_back(kind);
    };
    for (;;) {
        fds.clear();
        kinds.clear();
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Requests come before the set is built, so a descriptor closed here is not in it. The
            // notification comes before the test of stopping_, so that waiting callers learn of
            // their finished requests on the last pass too.
            serve_requests();
            cv_.notify_all();
            if (stopping_)
                return;
            watch(wake_fds_[0], POLLIN, WAKE);
            for (Logger &lg : loggers_) {
                if (lg.listen_fd >= 0)
                    watch(lg.listen_fd, POLLIN, LISTEN);
                // POLLOUT is asked for only with something to send: a socket with room is writable
                // all the time, and the loop would spin. POLLIN stays on for what the reader
                // writes and for its leaving.
                if (lg.reader_fd >= 0)
                    watch(lg.reader_fd, static_cast<short>(POLLIN | (lg.ring.empty() ? 0 : POLLOUT)), READER);
            }
            if (kmsg_fd_ >= 0 && !kmsg_pending_.empty())
                watch(kmsg_fd_, POLLOUT, KMSG);
            // While stalled, the listener stays readable because of the fillers nobody accepts, so
            // watching it would also make the loop spin.
            if (!vold_stalled_ && vold_listen_fd_ >= 0)
                watch(vold_listen_fd_, POLLIN, VOLD_LISTEN);
            for (VoldClient &c : vold_clients_)
                watch(c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), VOLD_CLIENT);
        }
        // Polls without the lock, so callers can queue data meanwhile; the wake pipe ends the
        // wait. After a failure other than a signal, the short sleep keeps a lasting error from
        // using a whole processor.
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            std::perror("morvex-sim: poll");
            std::this_thread::sleep_for(Millis(10));
        }

        std::lock_guard<std::mutex> lock(mu_);
        char drain[64];
        // Empties the pipe, so many wake-ups cost one pass. The lock is already held: data queued
        // before it is moved below, and a change made later leaves a new byte for the next poll.
        while (read(wake_fds_[0], drain, sizeof(drain)) > 0) {
        }
        for (size_t i = 0; i < fds.size(); i++) {
            short ev = fds[i].revents;
            if (ev == 0)
                continue;
            int fd = fds[i].fd;
            switch (kinds[i]) {
            case LISTEN:
                for (Logger &lg : loggers_)
                    if (lg.listen_fd == fd)
                        accept_reader(lg);
                break;
            case READER:
                for (Logger &lg : loggers_) {
                    if (lg.reader_fd != fd)
                        continue;
                    bool gone = (ev & (POLLHUP | POLLERR | POLLNVAL)) != 0;
                    // Takes one message for each pass; poll reports the rest again at once. After
                    // a hang-up or error nothing is read here, as close_reader empties the socket
                    // itself.
                    if (!gone && (ev & POLLIN) && !take_written(lg))
                        gone = true;
                    if (gone)
                        close_reader(lg);
                }
                break;
            case VOLD_LISTEN:
                accept_volume_client();
                break;
            case VOLD_CLIENT:
                for (auto it = vold_clients_.begin(); it != vold_clients_.end(); ++it) {
                    if (it->fd != fd)
                        continue;
                    char sink[256];
                    // Starts at 1 so that a pass without POLLIN is not mistaken for end of file,
                    // which is 0. What a client writes is thrown away.
                    ssize_t n = 1;
                    if (ev & POLLIN)
                        n = recv(fd, sink, sizeof(sink), MSG_DONTWAIT);
                    if (n == 0 || (ev & (POLLHUP | POLLERR | POLLNVAL))) {
                        close(fd);
                        vold_clients_.erase(it);
                    }
                    // The erase has made `it` invalid, so the loop has to end here; a descriptor
                    // belongs to one client in any case.
                    break;
                }
                break;
            // These two serve to end the poll; the work they announce is done by the pumps below,
            // which run on each pass.
            case WAKE:
            case KMSG:
                break;
            }
        }
        // Everything that can move, moves now: a send that does not fit just
        // waits for the next POLLOUT.
        for (Logger &lg : loggers_)
            pump_logger(lg);
        pump_kernel();
        for (auto it = vold_clients_.begin(); it != vold_clients_.end();) {
            if (pump_volume_client(*it)) {
                ++it;
            } else {
                close(it->fd);
                it = vold_clients_.erase(it);
            }
        }
        // Rings, queues and counters may have changed, so callers in wait_until get to test their
        // condition again without waiting for their next look.
        cv_.notify_all();
    }
}

// A copy taken under the lock, so the figures of this class belong to one moment. Ring contents
// and pending bytes are not kept in the counters and are filled in here.
Report Device::report() const
{
    std::lock_guard<std::mutex> lock(mu_);
    Report r;
    for (int i = 0; i < kStreamCount; i++) {
        r.streams[i] = loggers_[i].counters;
        r.streams[i].ring_entries = loggers_[i].ring.size();
        r.streams[i].ring_bytes = loggers_[i].ring_bytes;
        if (logd_) {
            // Overwritten entries are lost only for a reader that had not had them.
            ServiceCounters c = logd_->counters(i);
            r.streams[i].entries_sent = c.entries_sent;
            r.streams[i].entries_delivered = c.entries_delivered;
            r.streams[i].entries_dropped = c.entries_lost;
            r.streams[i].ring_entries = c.ring_entries;
            r.streams[i].ring_bytes = c.ring_bytes;
            r.streams[i].readers_accepted = c.readers;
        }
    }
    r.kernel = kernel_;
    r.kernel.bytes_pending = kmsg_pending_.size();
    r.volume = volume_;
    return r;
}

// One line for each stream, then the kernel and the volume daemon. Pairs such as sent=3/120 are
// entries and bytes; the kernel line has single numbers because it counts bytes alone. The casts
// make the arguments match %llu whatever type lies behind the counters.
std::string Report::text() const
{
    std::string t;
    char line[256];
    for (Stream s : kStreams) {
        const StreamCounters &c = streams[static_cast<int>(s)];
        std::snprintf(line, sizeof(line),
                      "%-7s sent=%llu/%llu delivered=%llu/%llu dropped=%llu/%llu ring=%llu/%llu readers=%llu\n",
                      stream_name(s), static_cast<unsigned long long>(c.entries_sent),
                      static_cast<unsigned long long>(c.bytes_sent),
                      static_cast<unsigned long long>(c.entries_delivered),
                      static_cast<unsigned long long>(c.bytes_delivered),
                      static_cast<unsigned long long>(c.entries_dropped),
                      static_cast<unsigned long long>(c.bytes_dropped),
                      static_cast<unsigned long long>(c.ring_entries), static_cast<unsigned long long>(c.ring_bytes),
                      static_cast<unsigned long long>(c.readers_accepted));
        t += line;
    }
    std::snprintf(line, sizeof(line), "%-7s sent=%llu delivered=%llu dropped=%llu pending=%llu\n", "kernel",
                  static_cast<unsigned long long>(kernel.bytes_sent),
                  static_cast<unsigned long long>(kernel.bytes_delivered),
                  static_cast<unsigned long long>(kernel.bytes_dropped),
                  static_cast<unsigned long long>(kernel.bytes_pending));
    t += line;
    std::snprintf(line, sizeof(line), "%-7s messages=%llu writes=%llu bytes=%llu kept=%llu connections=%llu\n",
                  "volume", static_cast<unsigned long long>(volume.messages_sent),
                  static_cast<unsigned long long>(volume.writes_sent),
                  static_cast<unsigned long long>(volume.bytes_sent),
                  static_cast<unsigned long long>(volume.messages_kept),
                  static_cast<unsigned long long>(volume.connections));
    t += line;
    return t;
}

}  // namespace sim
