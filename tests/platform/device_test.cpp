// Device paths below the sysroot, opening log sources and their backlog.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/device.h"
#include "test_util.h"

namespace {

using test::ScopedEnv;
using test::TempDir;

TEST(DevicePath, SysrootPrefixesEveryFixedPath)
{
    struct Case {
        const char *sysroot;   // null: unset
        const char *path;
        const char *expected;
    };
    // The prefix goes straight in front of the path, which brings its own leading slash, so no
    // separator is added. An empty sysroot counts as none, just like an unset one: both leave the
    // path as given.
    const Case cases[] = {
        {"/tmp/sr", "/dev/log/main", "/tmp/sr/dev/log/main"},
        {"/tmp/sr", "/system/etc/event-log-tags", "/tmp/sr/system/etc/event-log-tags"},
        {"/tmp/sr", "/data/property/persist.log.morvex.config", "/tmp/sr/data/property/persist.log.morvex.config"},
        {nullptr, "/proc/kmsg", "/proc/kmsg"},
        {"", "/dev/socket/vold", "/dev/socket/vold"},
    };
    for (const Case &c : cases) {
        // The guard lives for one pass of the loop, so each row sets the variable afresh.
        ScopedEnv env("MORVEX_SYSROOT", c.sysroot);
        char out[256];
        EXPECT_EQ(device_path(c.path, out, sizeof(out)), 0);
        EXPECT_STREQ(out, c.expected);
    }
}

TEST(DevicePath, ReadsTheEnvironmentEachTime)
{
    char out[64];
    {
        // The inner block ends this guard before the next one is made. A prefix remembered from
        // the first call would show up below as "/a/data" again.
        ScopedEnv env("MORVEX_SYSROOT", "/a");
        device_path("/data", out, sizeof(out));
        EXPECT_STREQ(out, "/a/data");
    }
    ScopedEnv env("MORVEX_SYSROOT", "/b");
    device_path("/data", out, sizeof(out));
    EXPECT_STREQ(out, "/b/data");
}

TEST(DevicePath, CutPathGivesMinusOne)
{
    ScopedEnv env("MORVEX_SYSROOT", "/tmp/sr");   // "/tmp/sr/data" is 12 characters
    char out[16];
    // 13 bytes are the 12 characters and their NUL, the smallest size that succeeds.
    EXPECT_EQ(device_path("/data", out, 13), 0);
    EXPECT_STREQ(out, "/tmp/sr/data");
    EXPECT_EQ(device_path("/data", out, 12), -1);
    // With 12 bytes the result is 11 characters and a NUL: a cut path is still terminated, so the
    // return value is what tells it from a whole one.
    EXPECT_EQ(strlen(out), 11u);
    EXPECT_EQ(device_path("/data", out, 0), -1);
    EXPECT_EQ(device_path(nullptr, out, sizeof(out)), -1);
}

// A host setting is a number above 0 in its file below the sysroot; any
// other content leaves the caller's value as it was. A flag is the file's
// presence alone.
TEST(HostSetting, ANumberAboveZeroOrNothing)
{
    TempDir root;
    ScopedEnv env("MORVEX_SYSROOT", root.path().c_str());
    struct Case {
        const char *content;   // null: no file
        int result;
        int32_t value;         // what the value holds after the call, from 7
    };
    const Case cases[] = {
        {"250\n", 0, 250},
        {"1", 0, 1},
        {"0\n", -1, 7},
        {"-5\n", -1, 7},
        {"many\n", -1, 7},
        {"", -1, 7},
        {nullptr, -1, 7},
    };
    for (const Case &c : cases) {
        std::string file = root.sub("morvex-host/quiet-timeout-ms");
        // The file of the row before must go, or the row without a file would find the empty one
        // left by the row above it. On the first pass there is nothing to remove, and the result
        // is ignored.
        unlink(file.c_str());
        if (c.content != nullptr)
            root.write("morvex-host/quiet-timeout-ms", c.content);
        // No row's content is 7, so a 7 after the call means that the value was not written.
        int32_t value = 7;
        EXPECT_EQ(host_setting("quiet-timeout-ms", &value), c.result) << (c.content ? c.content : "(none)");
        EXPECT_EQ(value, c.value) << (c.content ? c.content : "(none)");
        // The flag is 1 even for "0\n" and for an empty file, which host_setting refuses.
        EXPECT_EQ(host_flag("quiet-timeout-ms"), c.content != nullptr ? 1 : 0);
    }
    int32_t value = 7;
    EXPECT_EQ(host_setting(nullptr, &value), -1);
    EXPECT_EQ(host_setting("quiet-timeout-ms", nullptr), -1);
    EXPECT_EQ(host_flag(nullptr), 0);
    // 300 characters are more than the 255 bytes Linux file systems commonly allow for one name;
    // such a flag simply counts as not set.
    EXPECT_EQ(host_flag(std::string(300, 'x').c_str()), 0);
}

// The rule that property names and reserved socket names share.
TEST(DeviceEntryName, OneEntryOfItsDirectoryAndNothingBeyond)
{
    // Only "." and ".." themselves are refused for their dots; "..." and ".hidden" are ordinary
    // names. A slash is refused wherever it stands, at the end too.
    const std::pair<const char *, int> cases[] = {
        {"vold", 1},        {"persist.sys.timezone", 1}, {"...", 1},  {".hidden", 1},
        {"", 0},            {".", 0},                    {"..", 0},   {"../secret", 0},
        {"sub/name", 0},    {"/abs", 0},                 {"name/", 0}, {nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(device_entry_name_ok(c.first), c.second) << (c.first != nullptr ? c.first : "(null)");
}

// Call this only with a descriptor already checked: a failed fcntl returns -1, which has every bit
// set and would pass both tests.
void expect_nonblocking_cloexec(int fd)
{
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(LogSource, LoggerSocketDeliversWholeEntriesAndItsBacklog)
{
    TempDir root;
    std::string path = root.sub("main");
    int listener = test::listen_unix(path, SOCK_SEQPACKET);
    ASSERT_GE(listener, 0);
    int fd = log_source_open(path.c_str());
    ASSERT_GE(fd, 0);
    expect_nonblocking_cloexec(fd);
    // The connection is already waiting in the listener's queue, which is why one thread can open
    // first and accept afterwards.
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    EXPECT_EQ(logger_backlog(fd), 0);
    const std::string entries[] = {std::string(30, 'a'), std::string(40, 'b'), std::string(50, 'c')};
    for (const std::string &e : entries)
        ASSERT_EQ(write(peer, e.data(), e.size()), (ssize_t)e.size());
    // 30 + 40 + 50: the backlog is the bytes of all queued entries, not just of the next one.
    EXPECT_EQ(logger_backlog(fd), 120);

    char buf[5120];
    EXPECT_EQ(read(fd, buf, sizeof(buf)), 30);   // one entry per read
    EXPECT_EQ(logger_backlog(fd), 90);
    EXPECT_EQ(read(fd, buf, sizeof(buf)), 40);
    EXPECT_EQ(read(fd, buf, sizeof(buf)), 50);
    // The queue is empty but the peer still open, so this is EAGAIN; after the close below, read
    // gives 0 instead. On a blocking descriptor the test would hang here.
    EXPECT_EQ(read(fd, buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(peer);
    EXPECT_EQ(read(fd, buf, sizeof(buf)), 0);   // hang-up
    close(fd);
    close(listener);
}

TEST(LogSource, KernelLogFifoOpensWithoutWriter)
{
    TempDir root;
    std::string path = root.sub("kmsg");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // A blocking open for reading would wait for a writer, and the writer is opened only further
    // down.
    int fd = log_source_open(path.c_str());
    ASSERT_GE(fd, 0);
    expect_nonblocking_cloexec(fd);
    // This has to follow the open for reading: a non-blocking open for writing fails with ENXIO
    // while a FIFO has no reader.
    int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "<6>kernel text\n", 15), 15);
    EXPECT_EQ(logger_backlog(fd), 15);
    char buf[256];
    EXPECT_EQ(read(fd, buf, sizeof(buf)), 15);
    close(writer);
    close(fd);
}

TEST(LogSource, FailuresGiveMinusOne)
{
    TempDir root;
    EXPECT_EQ(log_source_open(root.sub("absent").c_str()), -1);
    EXPECT_EQ(log_source_open(nullptr), -1);
    // A socket path that nobody listens at any more.
    std::string path = root.sub("stale");
    int listener = test::listen_unix(path, SOCK_SEQPACKET);
    ASSERT_GE(listener, 0);
    // Closing the listener leaves its socket file in place, so the path exists and it is the
    // connection that is refused, unlike the absent path above.
    close(listener);
    EXPECT_EQ(log_source_open(path.c_str()), -1);
    EXPECT_EQ(logger_backlog(-1), -1);
}

}  // namespace
