// The loop gives every input its turn: a source that a writer keeps busy
// with entries that store nothing does not hold it, and the two signals are
// acted on whatever mask the daemon was started with. A source that hangs
// up is read to its end before it is closed, and a volume daemon that ends
// every connection at once is tried again after growing pauses.
#include "tests/e2e/run_support.h"

#include "sim/volume.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace run_e2e {
namespace {

// A listening socket of the test's own at `path` (what was there removed
// first), open to the log user; -1 when it cannot be made.
int listen_at(const std::string &path, int type)
{
    unlink(path.c_str());
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(fd, 64) == 0 &&
        chmod(path.c_str(), 0666) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// The simulated main logger leaves its place to a socket of the test's own.
int listen_in_place_of_main(DaemonSession &s)
{
    s.device().hangup(Stream::main);
    std::string path = s.path("dev/log/main");
    mvxtest::wait_path_gone(path);
    return listen_at(path, SOCK_SEQPACKET);
}

// Room for tens of thousands of entries in one connection (root may go
// past the system's limit, and the tests run as root in CI).
void make_room_for_entries(int fd)
{
    int big = 64 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
}

// In place of the simulated main logger: a device that a writer keeps full
// of one entry, sent as fast as the reader takes it (in batches, so that the
// writer stays ahead), until the test ends.
class FloodedLogger {
public:
    FloodedLogger(DaemonSession &s, std::string entry) : entry_(std::move(entry))
    {
        listen_fd_ = listen_in_place_of_main(s);
        ok_ = listen_fd_ >= 0;
        if (ok_)
            writer_ = std::thread([this] { serve(); });
    }
    ~FloodedLogger()
    {
        stop_ = true;
        if (writer_.joinable())
            writer_.join();
        if (listen_fd_ >= 0)
            close(listen_fd_);
    }
    FloodedLogger(const FloodedLogger &) = delete;
    FloodedLogger &operator=(const FloodedLogger &) = delete;
    bool ok() const { return ok_; }
    uint64_t sent() const { return sent_; }

private:
    bool ready(int fd, short events)
    {
        pollfd p{fd, events, 0};
        return poll(&p, 1, 50) == 1 && (p.revents & events) != 0;
    }
    void serve()
    {
        int fd = -1;
        while (!stop_ && fd < 0)
            if (ready(listen_fd_, POLLIN))
                fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // So that the writer is woken long before the reader could empty
        // the connection.
        make_room_for_entries(fd);
        constexpr int kBatch = 64;
        mmsghdr msgs[kBatch];
        iovec iov{const_cast<char *>(entry_.data()), entry_.size()};
        for (mmsghdr &m : msgs) {
            m = {};
            m.msg_hdr.msg_iov = &iov;
            m.msg_hdr.msg_iovlen = 1;
        }
        while (!stop_) {
            int n = sendmmsg(fd, msgs, kBatch, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent_ += static_cast<uint64_t>(n);
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                break;   // the daemon is gone
            ready(fd, POLLOUT);
        }
        close(fd);
    }

    std::string entry_;
    int listen_fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread writer_;
};

struct FloodCase {
    const char *name;
    int priority;
    const char *message;
};

void PrintTo(const FloodCase &c, std::ostream *os)
{
    *os << c.name;
}

class LoopFlood : public ::testing::TestWithParam<FloodCase> {};

// Entries that store nothing while they keep coming: the other sources and
// the volume daemon are still read, and SIGTERM still ends the daemon.
TEST_P(LoopFlood, OtherInputsAndSigtermGetTheirTurn)
{
    const FloodCase &c = GetParam();
    DaemonSession s;
    set_quiet_timeout(s, 20);
    FloodedLogger flood(s, sim::text_entry(c.priority, "Flood", c.message));
    ASSERT_TRUE(flood.ok()) << std::strerror(errno);
    ASSERT_TRUE(boot(s, {"-c", "mr", "-f", "raw"}));
    ASSERT_TRUE(mvxtest::wait_until([&] { return flood.sent() > 100000; })) << "the flood never got going";

    // Enough radio text to pass the flush threshold: the flood, which
    // stores nothing, holds off the quiet time-out, as steady input does.
    std::string radio = internal_file(s, "log.radio.txt");
    std::string expected;
    for (int i = 0; i < 3; i++) {
        std::string text = "radio while main floods " + std::to_string(i) + " " + std::string(1500, 'r');
        write_entry(s, Stream::radio, Entry{4, "Radio", text});
        expected += text + "\n";
    }
    ASSERT_TRUE(mvxtest::wait_until([&] { return mvxtest::read_file(radio) == expected; })) << "radio was never read";
    s.device().send_volume(sim::volume_disk_inserted_message("/storage/elsewhere"));
    ASSERT_TRUE(s.device().wait_volume_flushed(kTimeout)) << "the volume daemon was never read";

    ASSERT_TRUE(terminate(s));
    EXPECT_EQ(mvxtest::read_file(internal_file(s, "log.main.txt")), "");
}

INSTANTIATE_TEST_SUITE_P(Entries, LoopFlood,
                         ::testing::Values(FloodCase{"FilteredOut", 1, "below verbose"},
                                           FloodCase{"EmptyMessage", 4, ""}),
                         [](const ::testing::TestParamInfo<FloodCase> &info) { return std::string(info.param.name); });

// Started with both signals blocked (as a parent that blocks them passes
// its mask on): the daemon's wait lets them through all the same.
TEST(LoopSignals, BlockedAtStartAndStillActedOn)
{
    DaemonSession s;
    const std::string card = s.make_card("sdcard1");
    const std::string card_main = card + "/logger/log.main.txt";
    set_quiet_timeout(s, 20);
    mvxtest::StartOptions blocked;
    blocked.blocked_signals = {SIGTERM, SIGUSR1};
    uint64_t before = s.device().report().volume.connections;
    s.start({"-c", "m", "-f", "raw", "-x"}, {{"SECONDARY_STORAGE", card}}, blocked);
    ASSERT_TRUE(s.wait_volume_connected(kTimeout, before + 1)) << s.stderr_text();

    s.device().send_volume(sim::volume_state_message(card, 4, 5));
    ASSERT_TRUE(s.device().wait_volume_flushed(kTimeout));
    ASSERT_TRUE(mvxtest::wait_until([&] { return holds_open(s.pid(), internal_file(s, "log.main.txt")); }));
    s.signal(SIGUSR1);
    ASSERT_TRUE(wait_signal_taken(s, SIGUSR1)) << "SIGUSR1 stays pending";
    ASSERT_TRUE(mvxtest::wait_until([&] { return holds_open(s.pid(), card_main); }))
        << "SIGUSR1 did not move logging back to the card";
    write_entry(s, Stream::main, Entry{4, "Back", "back on the card"});
    ASSERT_TRUE(mvxtest::wait_file_contains(card_main, "back on the card\n"));
    ASSERT_TRUE(terminate(s));
}

// A logger that hangs up with entries still queued: they were handed over
// before the hang-up, and every one of them is stored. The daemon is held
// (SIGSTOP) while they are queued and the device closes, so that it finds
// them all waiting together with the hang-up; entries whose lines are
// longer than the entries themselves, as threadtime lines are.
TEST(LoopHangup, EntriesQueuedBeforeTheHangUpAreAllStored)
{
    DaemonSession s;
    int listen_fd = listen_in_place_of_main(s);
    ASSERT_GE(listen_fd, 0) << std::strerror(errno);
    ASSERT_TRUE(boot(s, {"-c", "m"}));
    pollfd p{listen_fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, static_cast<int>(kTimeout.count())), 1) << "the daemon never opened the logger";
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    make_room_for_entries(fd);

    s.signal(SIGSTOP);
    ASSERT_TRUE(mvxtest::wait_until([&] { return process_state(s.pid()) == 'T'; }));
    std::string expected;
    constexpr int kQueued = 150;
    for (int i = 0; i < kQueued; i++) {
        Entry e{4, "Hangup", "queued " + std::to_string(i)};
        std::string entry = sim::text_entry(e.priority, e.tag, e.message);
        ASSERT_EQ(send(fd, entry.data(), entry.size(), MSG_NOSIGNAL), static_cast<ssize_t>(entry.size()));
        expected += formatted("threadtime", e);
    }
    close(fd);
    close(listen_fd);
    auto sockets = [&] {
        std::vector<std::string> open = open_files(s.pid());
        return std::count_if(open.begin(), open.end(), [](const std::string &t) { return t.rfind("socket:", 0) == 0; });
    };
    const auto held = sockets();
    s.signal(SIGCONT);
    // Not ended before the daemon closed the logger: its end would read
    // what is left itself.
    ASSERT_TRUE(mvxtest::wait_until([&] { return sockets() < held; })) << "the hang-up was never seen";
    const std::string file = internal_file(s, "log.main.txt");
    ASSERT_TRUE(terminate(s));
    std::string stored = mvxtest::read_file(file);
    EXPECT_EQ(mvxtest::count_of(stored, "\n"), static_cast<size_t>(kQueued)) << stored;
    EXPECT_EQ(stored, expected);
}

// A volume daemon that accepts every connection and ends it at once: the
// daemon connects again after pauses that grow, not in a busy loop, and
// once a volume daemon stays connected, it follows its broadcasts.
TEST(LoopVolumeDaemon, OneThatEndsEveryConnectionAtOnceIsTriedAfterGrowingPauses)
{
    DaemonSession s;
    const std::string card = s.make_card("sdcard1");
    ASSERT_TRUE(boot(s, {"-c", "m", "-x"}, {{"SECONDARY_STORAGE", card}}));
    const std::string path = s.path("dev/socket/vold");
    int listen_fd = listen_at(path, SOCK_STREAM);
    ASSERT_GE(listen_fd, 0) << std::strerror(errno);
    std::atomic<int> connects{0};
    std::atomic<bool> stop{false};
    std::thread closer([&] {
        while (!stop) {
            pollfd p{listen_fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                connects++;
                close(fd);
            }
        }
    });
    s.device().half_close_volume();   // the simulator's connection ends: the daemon comes to ours
    bool came = mvxtest::wait_until([&] { return connects > 0; });
    std::this_thread::sleep_for(Millis(3000));
    int in_three_seconds = connects;
    stop = true;
    closer.join();
    close(listen_fd);
    ASSERT_TRUE(came) << "the daemon never connected again";
    EXPECT_LT(in_three_seconds, 50) << "connects in about three seconds";
    EXPECT_GE(in_three_seconds, 2) << "the daemon gave up connecting";
    ASSERT_TRUE(s.running());
    ASSERT_TRUE(terminate(s));
}

}  // namespace
}  // namespace run_e2e
