// The sysroot as the daemon finds it: the device's paths, their owners and
// modes (as root) or writable modes (as anyone else), properties, the event
// tag map, storage cards, and the kernel message FIFO.
#include "sim/device.h"
#include "sim/generator.h"
#include "tests/sim/sim_helpers.h"
#include "tests/support/daemon_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using simtest::kShort;
using simtest::Millis;

// Each test gets its own empty directory and a device that serves it from the test's process, so
// nothing set in one test reaches the next.
class Sysroot : public ::testing::Test {
protected:
    mvxtest::TempDir dir;
    // Built from dir.path(), so it must stay declared after dir. Members are destroyed in reverse,
    // which stops the device before its directory is removed.
    sim::Device dev{dir.path()};
};

struct stat stat_of(const std::string &path)
{
    // Zeroed, so that a path that cannot be examined yields an all-zero result and the caller's
    // comparisons work on defined values. lstat reports a symbolic link as itself, so a link to a
    // directory would not pass for one.
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST_F(Sysroot, LayoutHasTheDevicePathsWithDeviceOwnersAndModes)
{
    // The enumerators index type_bits below, so both lists must keep the same order: SOCK is 1 and
    // picks S_IFSOCK.
    enum Type { DIR, SOCK, FIFO, FILE };
    struct Want {
        const char *rel;
        Type type;
        mode_t mode;
        uid_t uid;
        gid_t gid;
    };
    const Want wants[] = {
        {"", DIR, 0755, 0, 0},
        {"dev/log", DIR, 0755, 0, 0},
        {"dev/log/main", SOCK, 0666, 0, 1007},
        {"dev/log/radio", SOCK, 0666, 0, 1007},
        {"dev/log/events", SOCK, 0666, 0, 1007},
        {"dev/log/system", SOCK, 0666, 0, 1007},
        {"proc/kmsg", FIFO, 0440, 0, 1000},
        {"dev/socket", DIR, 0755, 0, 0},
        {"dev/socket/vold", SOCK, 0660, 0, 1009},
        {"data", DIR, 0771, 1000, 1000},
        {"data/property", DIR, 0755, 0, 0},
        {"system/etc/event-log-tags", FILE, 0644, 0, 0},
    };
    const bool as_root = geteuid() == 0;
    // The device must come to the same answer as this test about whether it can hand out foreign
    // owners, since the branch below depends on it.
    EXPECT_EQ(dev.device_owners(), as_root);
    for (const Want &w : wants) {
        struct stat st = stat_of(dev.path(w.rel));
        const mode_t type_bits[] = {S_IFDIR, S_IFSOCK, S_IFIFO, S_IFREG};
        EXPECT_EQ(st.st_mode & S_IFMT, type_bits[w.type]) << w.rel;
        // 07777 also keeps the set-id and sticky bits, so an unexpected one fails the comparison.
        mode_t mode = st.st_mode & 07777;
        if (as_root) {
            EXPECT_EQ(mode, w.mode) << w.rel;
            EXPECT_EQ(st.st_uid, w.uid) << w.rel;
            EXPECT_EQ(st.st_gid, w.gid) << w.rel;
        } else {
            // The device's mode, plus what the user needs on its own tree.
            mode_t own = w.type == DIR ? S_IRWXU : (S_IRUSR | S_IWUSR);
            // For proc/kmsg this gives 0440 | 0600 = 0640. It is the only row the addition
            // changes, as the others already let their owner read and write, or enter.
            EXPECT_EQ(mode, w.mode | own) << w.rel;
            EXPECT_EQ(st.st_uid, geteuid()) << w.rel;
        }
    }
}

TEST_F(Sysroot, CardsLoggerDirectoryAndMarker)
{
    // The parent "storage" does not exist yet. make_card has to create it too, and the first row
    // below checks that it gets the plain 0755 and not the card's mode.
    std::string card = dev.make_card(dir / "storage/sdcard1");
    EXPECT_EQ(card, dir / "storage/sdcard1");
    // The argument is the uid that will own the marker: 0 here, as the last row expects, and 1007
    // in the test that needs root.
    dev.make_marker(0);
    struct Want {
        std::string path;
        mode_t mode;
        uid_t uid;
        gid_t gid;
    };
    const Want wants[] = {
        {dir / "storage", 0755, 0, 0},
        {card, 0775, 0, 1015},
        {dev.path("data/logger"), 0750, 1007, 1007},
        {dev.path("data/logger/morvex.db"), 0644, 0, 0},
    };
    for (const Want &w : wants) {
        struct stat st = stat_of(w.path);
        if (geteuid() == 0) {
            EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
            EXPECT_EQ(st.st_uid, w.uid) << w.path;
            EXPECT_EQ(st.st_gid, w.gid) << w.path;
        } else {
            // Without root only the wanted bits must be present, and extra ones pass. For
            // data/logger, 0755 & 0750 gives 0750 and passes, while 0740 & 0750 gives 0740 and
            // fails.
            EXPECT_EQ(st.st_mode & w.mode, w.mode) << w.path;
        }
    }
    EXPECT_THROW(dev.make_card("relative/card"), std::invalid_argument);
}

TEST_F(Sysroot, MarkerOwnedByTheLogUser)
{
    MORVEX_REQUIRE_ROOT();
    dev.make_marker(1007);
    EXPECT_EQ(stat_of(dev.path("data/logger/morvex.db")).st_uid, 1007u);
}

TEST_F(Sysroot, PropertiesAreFilesHoldingTheValueAndANewline)
{
    dev.set_property("persist.log.morvex.config", "-c mrsek -f brief");
    std::string file = dev.path("data/property/persist.log.morvex.config");
    EXPECT_EQ(mvxtest::read_file(file), "-c mrsek -f brief\n");
    EXPECT_EQ(stat_of(file).st_mode & 0777, geteuid() == 0 ? 0644u : 0644u | S_IWUSR);
    // An empty value is still a set property: its file stays and holds just the newline. Only
    // clear_property takes the file away.
    dev.set_property("persist.log.morvex.config", "");
    EXPECT_EQ(mvxtest::read_file(file), "\n");
    dev.clear_property("persist.log.morvex.config");
    EXPECT_FALSE(mvxtest::file_exists(file));

    // The name becomes a file name in data/property, so an empty one, one with a slash or a dot
    // entry would point at something other than a file there.
    for (const char *bad : {"", "a/b", ".", "..", "../escape"})
        EXPECT_THROW(dev.set_property(bad, "x"), std::invalid_argument) << bad;
}

TEST_F(Sysroot, DefaultEventTagMapIsARealisticOne)
{
    std::string text = mvxtest::read_file(dev.path("system/etc/event-log-tags"));
    // Nothing was set in this test, so the text must have been written when the device was built.
    EXPECT_EQ(text, sim::Device::default_event_tags());
    std::vector<sim::EventTag> tags = sim::parse_event_tags(text);
    EXPECT_GE(tags.size(), 30u);
    // Compares neighbours in parsed order. Starting at 1 keeps i - 1 inside the list.
    for (size_t i = 1; i < tags.size(); i++)
        EXPECT_NE(tags[i - 1].number, tags[i].number);

    // The new text replaces the whole map; nothing of the default may remain.
    dev.set_event_tags("7 seven\n");
    EXPECT_EQ(mvxtest::read_file(dev.path("system/etc/event-log-tags")), "7 seven\n");
    dev.remove_event_tags();
    EXPECT_FALSE(mvxtest::file_exists(dev.path("system/etc/event-log-tags")));
}

TEST(SysrootPaths, SocketPathsThatDoNotFitAreRefused)
{
    mvxtest::TempDir dir;
    // The temporary directory's path has 15 characters, so with the slash and 100 more this one
    // has 116. A Unix socket address on Linux holds 108 bytes, so it is too long even before a
    // socket name is added.
    std::string deep = dir / std::string(100, 'd');
    EXPECT_THROW(sim::Device{deep}, std::runtime_error);
}

TEST(SysrootPaths, AnEarlierRunsSysrootIsServedAgain)
{
    mvxtest::TempDir dir;
    { sim::Device first(dir.path()); }
    // The first device is already destroyed, but the directory outlives it, so this one starts on
    // a tree that exists. A socket file with nobody behind it refuses connections, so the reader
    // below shows that the new device is serving.
    sim::Device second(dir.path());
    simtest::Fd reader = simtest::connect_reader(second, sim::Stream::main);
    EXPECT_GE(reader.get(), 0);
}

TEST_F(Sysroot, KernelFifoCarriesTheBytesAndNeverEndsWhileServed)
{
    // Without O_NONBLOCK, opening a FIFO with no writer would block, and so would the first read,
    // which is meant to find nothing.
    int fd = open(dev.path("proc/kmsg").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    char buf[512];
    // Nothing there: "try again", never end of file.
    EXPECT_EQ(read(fd, buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, EAGAIN);

    const std::string text = "<6>[    1.000000] first line\n<3>[    1.500000] second\n";
    dev.write_kmsg(text);
    ASSERT_TRUE(simtest::wait_events(fd, POLLIN, mvxtest::kTimeout) & POLLIN);
    // Must come before the read: the text still sits in the FIFO, so the short wait has to run
    // out.
    EXPECT_FALSE(dev.wait_kmsg_drained(kShort)) << "written, not read yet";
    // The text is 54 bytes and the buffer 512, so one read can take it whole.
    ssize_t n = read(fd, buf, sizeof(buf));
    ASSERT_EQ(n, static_cast<ssize_t>(text.size()));
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), text);
    EXPECT_TRUE(dev.wait_kmsg_drained(mvxtest::kTimeout));
    EXPECT_EQ(read(fd, buf, sizeof(buf)), -1);

    // Once the last writer has closed, an empty FIFO reports a hang-up and reads as end of file
    // (0) instead of EAGAIN (-1).
    dev.hangup_kmsg();
    EXPECT_TRUE(simtest::wait_events(fd, POLLIN, mvxtest::kTimeout) & POLLHUP);
    EXPECT_EQ(read(fd, buf, sizeof(buf)), 0);
    close(fd);
}

TEST_F(Sysroot, KernelTextBeyondWhatIsKeptDropsTheOldest)
{
    dev.set_kernel_capacity(4096);
    std::string all;
    // Nobody has the FIFO open for reading yet, so the text piles up far past the capacity of
    // 4096. The number in each line makes every line different, so a lost or shifted piece shows
    // in the comparison at the end.
    for (int i = 0; all.size() < 100000; i++) {
        std::string line = "<6>[" + std::to_string(i) + "] filler line for an unread kernel log\n";
        dev.write_kmsg(line);
        all += line;
    }
    int fd = open(dev.path("proc/kmsg").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string got;
    auto deadline = sim::Clock::now() + mvxtest::kTimeout;
    while (sim::Clock::now() < deadline) {
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        // An empty read alone does not end the loop, since the device may still be refilling the
        // FIFO; it must also report itself drained. That wait of up to 5 ms keeps the loop from
        // spinning, and the deadline ends it if neither happens.
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
        else if (dev.wait_kmsg_drained(Millis(5)))
            break;
    }
    close(fd);
    sim::KernelCounters k = dev.report().kernel;
    EXPECT_EQ(k.bytes_sent, all.size());
    // Each byte sent is either delivered or dropped, so the two counters must add up to the whole.
    EXPECT_EQ(k.bytes_delivered + k.bytes_dropped, all.size());
    EXPECT_EQ(got.size(), k.bytes_delivered);
    EXPECT_GT(k.bytes_dropped, 0u);
    // Less than a ringful came after the last bytes: they are never dropped.
    ASSERT_GE(got.size(), 4096u);
    // Compares the last 4096 bytes of both strings. The assertion before it keeps got.size() -
    // 4096 from wrapping below zero.
    EXPECT_EQ(all.compare(all.size() - 4096, 4096, got, got.size() - 4096, 4096), 0);
}

}  // namespace
