// The change record of morvex-faultfs, for the power-cut tests: what a
// caller does through the file system is recorded as it did it, and the
// image that a cut leaves follows from it.
#include "tests/e2e/fault_support.h"
#include "tests/support/power_cut.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Writes `text` through `fd`; false when it does not all go.
bool put(int fd, const std::string &text)
{
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool sync_dir(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool synced = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    return synced;
}

// The record names each change as the caller made it, with the node it
// applies to: appending writes where they landed, an unlink of an open
// file as an unlink, a rename between directories, the syncs of files and
// of directories. The image of its end follows the strict rule.
TEST(PowerCutRecorder, RecordsWhatTheCallerDidAndTheImageFollows)
{
    FAULT_REQUIRE_PRIVATE_MOUNTS();
    mvxtest::TempDir dir;
    const std::string backing = dir / "backing", m = dir / "fs", record = dir / "record";
    ASSERT_EQ(mkdir(backing.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(m.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((backing + "/old").c_str(), 0755), 0);
    {
        fault_e2e::FaultFs fs(backing, m, dir / "control", record);
        std::string why = fs.start();
        if (!why.empty())
            GTEST_SKIP() << "no FUSE file system here: " << why;
        ASSERT_EQ(mkdir((m + "/d").c_str(), 0750), 0);
        int f = open((m + "/d/f").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        ASSERT_GE(f, 0);
        ASSERT_TRUE(put(f, "abc"));
        ASSERT_TRUE(put(f, "de"));
        ASSERT_EQ(fallocate(f, 0, 0, 8), 0);   // three bytes more, zeros
        EXPECT_NE(fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 2), 0);
        ASSERT_EQ(fsync(f), 0);
        ASSERT_TRUE(sync_dir(m + "/d"));
        ASSERT_EQ(rename((m + "/d/f").c_str(), (m + "/g").c_str()), 0);
        ASSERT_EQ(link((m + "/g").c_str(), (m + "/h").c_str()), 0);
        int g = open((m + "/g").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(g, 0);
        ASSERT_TRUE(put(g, "xy"));
        ASSERT_EQ(unlink((m + "/g").c_str()), 0);   // while it is open
        ASSERT_EQ(rmdir((m + "/old").c_str()), 0);
        ASSERT_TRUE(sync_dir(m));
        close(g);
        close(f);
        fs.stop();
    }
    powercut::ChangeLog log = powercut::read_change_log(record);
    ASSERT_EQ(log.error, "");
    std::string text = mvxtest::read_file(record);
    EXPECT_EQ(text.find("fuse_hidden"), std::string::npos) << text;
    std::vector<std::string> verbs;
    for (size_t i = log.mounted_at + 1; i < log.changes.size(); i++)
        verbs.push_back(powercut::op_name(log.changes[i].op));
    EXPECT_EQ(verbs, (std::vector<std::string>{"mkdir", "create", "write", "write", "truncate", "fsync", "fsyncdir", "rename",
                                               "link", "truncate", "write", "unlink", "rmdir", "fsyncdir"}))
        << text;
    const powercut::Change &second_write = log.changes[log.mounted_at + 4];
    EXPECT_EQ(second_write.offset, 3u) << text;
    EXPECT_EQ(log.data.substr(second_write.data_at, second_write.length), "de");

    // At the end: the root was synced after the rename, d/ only before it,
    // so the file has both names, with what it held at its sync.
    powercut::Image end = powercut::image_at(log, log.changes.size() - 1);
    std::vector<std::string> left = powercut::listing(end);
    ASSERT_EQ(left.size(), 3u) << ::testing::PrintToString(left);
    EXPECT_EQ(left[0], "d/");
    EXPECT_EQ(left[1].substr(0, 9), "d/f=abcde");
    EXPECT_EQ(left[2].substr(0, 7), "h=abcde");
    EXPECT_EQ(end.nodes.at(log.changes[log.mounted_at + 2].node).content, std::string("abcde\0\0\0", 8));
    // Just before the last sync: what was there at mount, and d/ without f.
    std::vector<size_t> points = powercut::sync_points(log);
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(powercut::listing(powercut::image_at(log, points[2] - 1)), (std::vector<std::string>{"old/"}));
}

}  // namespace
