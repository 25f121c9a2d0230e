// The daemon's messages as a device writes them: one entry on the main
// logger device, in one write. A SEQPACKET socket pair keeps each write as
// one message, as the driver keeps it as one entry; a FIFO below the
// sysroot stands in for /dev/log/main where the device is opened by path.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/liblog_internal.h"
#include "test_util.h"

namespace {

using test::capture_stderr;
using test::ScopedEnv;
using test::TempDir;

std::string entry(int priority, const std::string &tag, const std::string &message)
{
    // The NULs are added as char values, since a "\0" literal would add nothing. entry(4, "t",
    // "ab") gives six bytes: 4, 't', NUL, 'a', 'b', NUL.
    return std::string(1, char(priority)) + tag + '\0' + message + '\0';
}

// Every message waiting on `fd`, each as it arrived.
std::vector<std::string> messages(int fd)
{
    std::vector<std::string> out;
    char buf[8192];
    ssize_t n;
    // MSG_DONTWAIT makes recv fail once the queue is empty, so a test that received nothing gets
    // an empty vector instead of hanging.
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        out.emplace_back(buf, size_t(n));
    return out;
}

class EntryWrite : public ::testing::Test {
protected:
    // Non-blocking, as the device is opened.
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair_), 0); }
    void TearDown() override
    {
        close(pair_[0]);
        close(pair_[1]);
    }
    int pair_[2] = {-1, -1};
};

TEST_F(EntryWrite, PriorityTagAndMessageInOneWrite)
{
    struct Case {
        int priority;
        const char *tag;
        std::string message;
        std::string expected;
    };
    // A null tag goes out as an empty one: "no tag" then takes 1 + 0 + 1 + 6 + 1 = 9 bytes.
    const Case cases[] = {
        {6, "morvex", "Error in morvex setup.\n", entry(6, "morvex", "Error in morvex setup.\n")},
        {4, "morvex", "morvex_logfile_max=5, total_write_size=9", entry(4, "morvex", "morvex_logfile_max=5, total_write_size=9")},
        {5, "morvex", "", entry(5, "morvex", "")},
        {5, nullptr, "no tag", entry(5, "", "no tag")},
        {4, "t", "two\nlines", entry(4, "t", "two\nlines")},
    };
    for (const Case &c : cases) {
        int n = log_entry_write(pair_[0], c.priority, c.tag, c.message.data(), c.message.size());
        EXPECT_EQ(n, int(c.expected.size()));
        // Comparing with a one-element vector also proves the single write: an entry sent in
        // pieces would arrive as several messages.
        EXPECT_EQ(messages(pair_[1]), std::vector<std::string>{c.expected}) << c.message;
    }
}

TEST_F(EntryWrite, LongTextsAreCutToOnePayloadShortOfASplitCharacter)
{
    // Adds whole units until the size is reached, so the result may run over: three-byte units for
    // 5000 bytes give 1667 units, 5001 bytes.
    auto repeated = [](const std::string &unit, size_t bytes) {
        std::string s;
        while (s.size() < bytes)
            s += unit;
        return s;
    };
    const size_t room = LOGGER_ENTRY_MAX_PAYLOAD - 3 - 6;   // beside "morvex" and the three bytes
    struct Case {
        const char *what;
        std::string tag;
        std::string message;
        std::string kept_tag;
        std::string kept_message;
    };
    const std::string x = repeated("x", 5000), e2 = repeated("\xc3\xa9", 5000), e3 = repeated("\xe2\x82\xac", 5000),
                      e4 = repeated("\xf0\x9f\x93\xb1", 5000), bad = repeated("\x80", 5000),
                      t = repeated("t", 5000);
    // room % n is the start of a character that no longer fits whole: were room 4075, three-byte
    // text would keep 4074 bytes and four-byte text 4072. Bare continuation bytes have no
    // character start to fall back to, so they are cut at room itself. An overlong tag takes all
    // but the three fixed bytes and leaves the message empty.
    const Case cases[] = {
        {"exactly fits", "morvex", x.substr(0, room), "morvex", x.substr(0, room)},
        {"ascii", "morvex", x, "morvex", x.substr(0, room)},
        {"two-byte characters", "morvex", e2, "morvex", e2.substr(0, room - room % 2)},
        {"three-byte characters", "morvex", e3, "morvex", e3.substr(0, room - room % 3)},
        {"four-byte characters", "morvex", e4, "morvex", e4.substr(0, room - room % 4)},
        {"no characters at all", "morvex", bad, "morvex", bad.substr(0, room)},
        {"long tag", t, "message", t.substr(0, LOGGER_ENTRY_MAX_PAYLOAD - 3), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string expected = entry(4, c.kept_tag, c.kept_message);
        ASSERT_LE(expected.size(), LOGGER_ENTRY_MAX_PAYLOAD);
        EXPECT_EQ(log_entry_write(pair_[0], 4, c.tag.c_str(), c.message.data(), c.message.size()),
                  int(expected.size()));
        EXPECT_EQ(messages(pair_[1]), std::vector<std::string>{expected});
    }
}

TEST_F(EntryWrite, FullDeviceGivesMinusOneAtOnce)
{
    std::string filler(4000, 'f');
    // Large sends fill the queue quickly and single bytes use up what is left. Nothing reads
    // pair_[1], so it stays full.
    while (send(pair_[0], filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
    }
    while (send(pair_[0], "f", 1, MSG_DONTWAIT) > 0) {
    }
    // Cleared so that the EAGAIN below can only come from log_entry_write.
    errno = 0;
    EXPECT_EQ(log_entry_write(pair_[0], 6, "morvex", "lost", 4), -1);
    EXPECT_EQ(errno, EAGAIN);
}

// /dev/log/main below a sysroot, as a FIFO with a reader.
class MainLogDevice : public ::testing::Test {
protected:
    // The device stays open between messages, so a descriptor left by an earlier test would lead
    // to that test's FIFO. Closing it makes the next message open the path below this root_.
    void SetUp() override
    {
        log_device_close();
        root_.mkdirs("dev/log");
        ASSERT_EQ(mkfifo(device_.c_str(), 0600), 0);
        // O_NONBLOCK lets this open return without a writer. The reader has to come before the
        // first message, as a non-blocking write-only open of a FIFO fails with ENXIO while nobody
        // reads.
        reader_ = open(device_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader_, 0);
    }
    void TearDown() override
    {
        log_device_close();
        if (reader_ >= 0)
            close(reader_);
    }
    std::string drain()
    {
        std::string out;
        char buf[8192];
        ssize_t n;
        // read gives 0 when no writer is open and -1 when one is but the FIFO is empty. A FIFO
        // keeps no message borders, so several entries come back joined.
        while ((n = read(reader_, buf, sizeof buf)) > 0)
            out.append(buf, size_t(n));
        return out;
    }

    // root_ must stay first: sysroot_ and device_ are built from its path, and destruction in
    // reverse order restores the variable before the directory goes.
    TempDir root_;
    ScopedEnv sysroot_{"MORVEX_SYSROOT", root_.path().c_str()};
    std::string device_ = root_.sub("dev/log/main");
    int reader_ = -1;
};

TEST_F(MainLogDevice, OpenedAtTheFirstMessageAndKept)
{
    EXPECT_EQ(log_device_fd(), -1);
    std::string err = capture_stderr([] {
        log_to_device(6, "morvex", "Error in morvex setup.\n", 23);
        log_to_device(4, "morvex", "second", 6);
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(drain(), entry(6, "morvex", "Error in morvex setup.\n") + entry(4, "morvex", "second"));
    int fd = log_device_fd();
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_WRONLY);
}

TEST_F(MainLogDevice, NoDeviceMeansStandardErrorUntilThereIsOne)
{
    close(reader_);
    reader_ = -1;
    unlink(device_.c_str());
    std::string err = capture_stderr([] { EXPECT_GT(log_to_device(6, "morvex", "no device", 9), 0); });
    EXPECT_NE(err.find("E/morvex  ("), std::string::npos);
    EXPECT_NE(err.find("): no device\n"), std::string::npos);
    // The descriptor stays -1, and the message sent after the FIFO is back finds it without any
    // reset call.
    EXPECT_EQ(log_device_fd(), -1);

    ASSERT_EQ(mkfifo(device_.c_str(), 0600), 0);
    reader_ = open(device_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    err = capture_stderr([] { log_to_device(4, "morvex", "device back", 11); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(drain(), entry(4, "morvex", "device back"));
}

TEST_F(MainLogDevice, FullDeviceDoesNotBlockAndTakesTheNextEntry)
{
    log_to_device(4, "morvex", "first", 5);
    int writer = log_device_fd();
    ASSERT_GE(writer, 0);
    std::string filler(512, 'f');
    // Writes of up to PIPE_BUF bytes enter a FIFO whole or not at all, so 512-byte blocks may
    // leave a gap that the single bytes close. Both loops end only because the descriptor is
    // non-blocking.
    while (write(writer, filler.data(), filler.size()) > 0) {
    }
    while (write(writer, "f", 1) > 0) {
    }
    std::string err = capture_stderr([] { log_to_device(5, "morvex", "while full", 10); });
    EXPECT_NE(err.find("): while full\n"), std::string::npos);
    // A full device sends the message to standard error but keeps its descriptor, unlike the EPIPE
    // case in the next test.
    EXPECT_EQ(log_device_fd(), writer);

    drain();
    err = capture_stderr([] { log_to_device(4, "morvex", "room again", 10); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(drain(), entry(4, "morvex", "room again"));
}

TEST_F(MainLogDevice, FailedWriteClosesTheDeviceAndTheNextMessageReopensIt)
{
    log_to_device(4, "morvex", "first", 5);
    EXPECT_GE(log_device_fd(), 0);
    drain();
    close(reader_);   // the next write fails with EPIPE
    reader_ = -1;
    // SIGPIPE would by default end the test process before the write could return EPIPE; the old
    // action is put back straight after.
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    std::string err = capture_stderr([] { log_to_device(6, "morvex", "broken", 6); });
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_NE(err.find("): broken\n"), std::string::npos);
    EXPECT_EQ(log_device_fd(), -1);

    // The reader has to be there first, or opening the FIFO for writing would fail again.
    reader_ = open(device_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    err = capture_stderr([] { log_to_device(4, "morvex", "reopened", 8); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(drain(), entry(4, "morvex", "reopened"));
}


// A device without /dev/log/main: the log service's writer socket below the
// sysroot, a datagram socket of the test's own.
class LogWriterSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_device_close();
        // No dev/log is made here, so the logger device cannot be opened and messages have to go
        // to the socket.
        root_.mkdirs("dev/socket");
        service_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(service_, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = root_.sub("dev/socket/logdw");
        // Strictly smaller, so that the zeroed addr keeps a NUL behind the path, which memcpy
        // copies without one.
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        memcpy(addr.sun_path, path.data(), path.size());
        ASSERT_EQ(bind(service_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    }
    void TearDown() override
    {
        log_device_close();
        close(service_);
    }

    TempDir root_;
    ScopedEnv sysroot_{"MORVEX_SYSROOT", root_.path().c_str()};
    int service_ = -1;
};

// Reads n bytes, lowest first: 0x34 0x12 gives 0x1234. The step through uint8_t stops bytes above
// 0x7f from being sign-extended. n may be at most 4, and at + n must not pass the end of s.
uint32_t le(const std::string &s, size_t at, size_t n)
{
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++)
        v |= uint32_t(uint8_t(s[at + i])) << (8 * i);
    return v;
}

TEST_F(LogWriterSocket, EachMessageIsOneDatagramBehindTheServiceHeader)
{
    time_t before = time(nullptr);
    std::string err = capture_stderr([] {
        // The result counts the entry without the service header: a one-character text makes 10
        // bytes, and the other 22 characters bring it to 32.
        EXPECT_EQ(log_to_device(6, "morvex", "Error in morvex setup.\n", 23), int(entry(6, "morvex", "x").size()) + 22);
        log_to_device(4, "morvex", "second", 6);
    });
    EXPECT_EQ(err, "") << "nothing on standard error while the service takes them";
    EXPECT_EQ(log_device_is_service(), 1);
    std::vector<std::string> got = messages(service_);
    ASSERT_EQ(got.size(), 2u);
    const std::string &first = got[0];
    // The header is one byte of log id, two of thread id, four of seconds and four of nanoseconds,
    // 11 in all; the entry follows.
    ASSERT_GE(first.size(), 11u);
    EXPECT_EQ(first[0], '\0') << "the main log id";
    EXPECT_NE(le(first, 1, 2), 0u) << "a thread id";
    EXPECT_GE(time_t(le(first, 3, 4)), before);
    EXPECT_LE(time_t(le(first, 3, 4)), time(nullptr));
    EXPECT_LT(le(first, 7, 4), 1000000000u);
    EXPECT_EQ(first.substr(11), entry(6, "morvex", "Error in morvex setup.\n"));
    EXPECT_EQ(got[1].substr(11), entry(4, "morvex", "second"));
}

TEST_F(LogWriterSocket, TheLoggerDeviceWhereThereIsOne)
{
    root_.mkdirs("dev/log");
    std::string device = root_.sub("dev/log/main");
    ASSERT_EQ(mkfifo(device.c_str(), 0600), 0);
    int reader = open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // The service socket is bound as well, so this shows that the device wins when both exist.
    log_to_device(4, "morvex", "to the device", 13);
    EXPECT_EQ(log_device_is_service(), 0);
    EXPECT_TRUE(messages(service_).empty());
    char buf[256];
    ssize_t n = read(reader, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, size_t(n > 0 ? n : 0)), entry(4, "morvex", "to the device"));
    close(reader);
}

TEST_F(LogWriterSocket, NoServiceMeansStandardError)
{
    // Closing a bound socket leaves its name in the file system, so unlink removes that too. The
    // fresh, unbound socket gives TearDown a descriptor to close.
    close(service_);
    service_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    unlink(root_.sub("dev/socket/logdw").c_str());
    std::string err = capture_stderr([] { EXPECT_GT(log_to_device(6, "morvex", "nowhere", 7), 0); });
    EXPECT_NE(err.find("): nowhere\n"), std::string::npos) << err;
    EXPECT_EQ(log_device_fd(), -1);
}

}  // namespace
