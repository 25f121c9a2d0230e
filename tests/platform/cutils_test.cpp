// System properties, local sockets and the atomic exchange.
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/cutils.h"
#include "test_util.h"

namespace {

using test::ScopedEnv;
using test::TempDir;

// One property file and what reading it must give. has_file tells an empty file from an absent
// one, and file_text is a std::string so that it can hold a NUL.
struct PropertyCase {
    const char *what;
    bool has_file;
    std::string file_text;
    const char *default_value;
    std::string expected;
};

TEST(Property, ValueIsTheFirstLineOfItsFile)
{
    // The longest value that fits: PROPERTY_VALUE_MAX less the terminating NUL.
    const std::string a91(91, 'a');
    const PropertyCase cases[] = {
        {"line", true, "-c 100 -r 5\n", "", "-c 100 -r 5"},
        {"no newline", true, "value", "", "value"},
        {"first line only", true, "line1\nline2\n", "", "line1"},
        {"longer than 91", true, std::string(200, 'a'), "", a91},
        {"91 and newline", true, a91 + "\nmore", "", a91},
        {"nul ends the value", true, std::string("ab\0cd\n", 6), "", "ab"},
        {"empty file", true, "", "dflt", "dflt"},
        {"empty first line", true, "\nsecond", "dflt", "dflt"},
        {"no file", false, "", "dflt", "dflt"},
        {"no file, no default", false, "", nullptr, ""},
        {"spaces kept", true, "  a b  \n", "", "  a b  "},
    };
    for (const PropertyCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A new root for each case, so that no file of an earlier case can answer for a missing
        // one.
        TempDir root;
        ScopedEnv env("MORVEX_SYSROOT", root.path().c_str());
        if (c.has_file)
            root.write("data/property/persist.log.morvex.config", c.file_text);
        char value[PROPERTY_VALUE_MAX];
        // Filled with a non-zero byte so that a missing terminator shows up as trailing x
        // characters in the comparison.
        memset(value, 'x', sizeof(value));
        int len = property_get("persist.log.morvex.config", value, c.default_value);
        EXPECT_EQ(std::string(value), c.expected);
        EXPECT_EQ(len, (int)c.expected.size());
    }
}

// The files that the bad names would lead to do exist, so a lookup that followed such a name would
// return their text and not the default. The 4 expected is the length of "dflt".
TEST(Property, NamesThatLeaveThePropertyDirectoryAreNotSet)
{
    TempDir root;
    ScopedEnv env("MORVEX_SYSROOT", root.path().c_str());
    root.write("data/secret", "outside\n");
    root.write("data/property/sub/name", "inside a subdirectory\n");
    root.write("data/property/ok", "fine\n");
    const char *names[] = {"../secret", "sub/name", ".", "..", "", "/ok"};
    for (const char *name : names) {
        char value[PROPERTY_VALUE_MAX];
        EXPECT_EQ(property_get(name, value, "dflt"), 4) << name;
        EXPECT_STREQ(value, "dflt") << name;
    }
    char value[PROPERTY_VALUE_MAX];
    EXPECT_EQ(property_get(nullptr, value, "dflt"), 4);
    // The counter-check: a plain name in the same root is found, so the refusals above come from
    // the names and not from a root that can't be read.
    EXPECT_EQ(property_get("ok", value, "dflt"), 4);
    EXPECT_STREQ(value, "fine");
}

TEST(Property, DefaultIsCutToTheValueSize)
{
    TempDir root;
    ScopedEnv env("MORVEX_SYSROOT", root.path().c_str());
    char value[PROPERTY_VALUE_MAX];
    std::string long_default(300, 'd');
    // The result is the length after the cut, not the 300 characters of the default.
    EXPECT_EQ(property_get("unset", value, long_default.c_str()), PROPERTY_VALUE_MAX - 1);
    EXPECT_EQ(std::string(value), std::string(PROPERTY_VALUE_MAX - 1, 'd'));
}

TEST(Property, DirectoryOrFifoInPlaceOfTheFileIsNotSet)
{
    TempDir root;
    ScopedEnv env("MORVEX_SYSROOT", root.path().c_str());
    root.mkdirs("data/property/dir");
    // Asserted because a missing fifo would also give the default, and the test would then pass
    // without having tried one.
    ASSERT_EQ(mkfifo(root.sub("data/property/fifo").c_str(), 0600), 0);
    char value[PROPERTY_VALUE_MAX];
    EXPECT_EQ(property_get("dir", value, "d"), 1);
    EXPECT_STREQ(value, "d");
    EXPECT_EQ(property_get("fifo", value, "d"), 1);   // no writer: does not hang
    EXPECT_STREQ(value, "d");
}

// A reserved socket below the sysroot, as init would create it.
class LocalSocket : public ::testing::Test {
protected:
    // The listener is up before the test body runs, so a client can connect at once. A failed
    // assertion here makes gtest skip the body.
    void SetUp() override
    {
        root_.mkdirs("dev/socket");
        listener_ = test::listen_unix(root_.sub("dev/socket/vold"), SOCK_STREAM);
        ASSERT_GE(listener_, 0);
    }
    void TearDown() override { close(listener_); }

    // Accepts the client's connection and checks one message gets through.
    void expect_connected(int client)
    {
        ASSERT_GE(client, 0);
        // The descriptor must not leak into programs that the process later executes.
        EXPECT_NE(fcntl(client, F_GETFD) & FD_CLOEXEC, 0);
        // Does not block: connecting to a listening Unix stream socket queues the connection
        // before the client gets its descriptor back.
        int server = accept(listener_, nullptr, nullptr);
        ASSERT_GE(server, 0);
        // Ten characters and the NUL make 11 bytes. The NUL has to travel along, since it is what
        // ends buf for the string comparison below.
        ASSERT_EQ(write(server, "630 Volume", 11), 11);
        char buf[32];
        EXPECT_EQ(read(client, buf, sizeof(buf)), 11);
        EXPECT_STREQ(buf, "630 Volume");
        close(server);
        // The helper takes over the client descriptor, so callers must not close it again.
        close(client);
    }

    TempDir root_;
    int listener_ = -1;
};

TEST_F(LocalSocket, ReservedNameIsBelowTheSysroot)
{
    ScopedEnv env("MORVEX_SYSROOT", root_.path().c_str());
    expect_connected(socket_local_client("vold", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM));
}

TEST_F(LocalSocket, FilesystemNameIsAPath)
{
    // A sysroot that doesn't exist shows that a filesystem name is used as given: with the sysroot
    // put in front, the connection would fail.
    ScopedEnv env("MORVEX_SYSROOT", "/nonexistent");
    expect_connected(
        socket_local_client(root_.sub("dev/socket/vold").c_str(), ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM));
}

TEST_F(LocalSocket, UnreachableNamesGiveMinusOne)
{
    ScopedEnv env("MORVEX_SYSROOT", root_.path().c_str());
    const std::string too_long(200, 'n');
    // The listener is live, so "../socket/vold" would reach it if the path were followed. 200
    // characters are more than sun_path holds, which has to be refused in each namespace and not
    // cut to fit. The last case pairs a good name with a number that is none of the three
    // namespaces.
    const std::pair<const char *, int> cases[] = {
        {"absent", ANDROID_SOCKET_NAMESPACE_RESERVED},
        {"../socket/vold", ANDROID_SOCKET_NAMESPACE_RESERVED},
        {"", ANDROID_SOCKET_NAMESPACE_RESERVED},
        {too_long.c_str(), ANDROID_SOCKET_NAMESPACE_RESERVED},
        {too_long.c_str(), ANDROID_SOCKET_NAMESPACE_FILESYSTEM},
        {too_long.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT},
        {"", ANDROID_SOCKET_NAMESPACE_FILESYSTEM},
        {"vold", 7},
    };
    for (const auto &c : cases)
        EXPECT_EQ(socket_local_client(c.first, c.second, SOCK_STREAM), -1) << c.first << " in " << c.second;
    EXPECT_EQ(socket_local_client(nullptr, ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM), -1);
    // The right name with the wrong socket type does not connect.
    EXPECT_EQ(socket_local_client("vold", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_SEQPACKET), -1);
}

TEST(LocalSocketAbstract, AbstractNameConnects)
{
    // Abstract names are not files below a test's own root but are shared across the system, so
    // the process id keeps parallel runs apart.
    std::string name = "morvex-test-" + std::to_string(getpid());
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which is what marks the name as abstract.
    memcpy(addr.sun_path + 1, name.data(), name.size());
    // For an abstract name the length decides where it ends. A trailing NUL counted here would
    // become part of the name, and the client's would no longer match.
    socklen_t len = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(bind(listener, (sockaddr *)&addr, len), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    int client = socket_local_client(name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
    EXPECT_GE(client, 0);
    close(client);
    close(listener);
}

TEST(AtomicSwap, ReturnsTheOldValue)
{
    volatile int32_t flag = 0;
    // Pairs of the value to store and the old value expected back, so each second number repeats
    // the first of the step before; the initial 0 starts the chain. Storing 0 over 0 and negative
    // values are covered too.
    const std::pair<int32_t, int32_t> steps[] = {{1, 0}, {0, 1}, {0, 0}, {-7, 0}, {INT32_MIN, -7}};
    for (const auto &s : steps) {
        EXPECT_EQ(__atomic_swap(s.first, &flag), s.second);
        EXPECT_EQ(flag, s.first);
    }
}

}  // namespace
