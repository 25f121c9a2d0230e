// The change record of morvex-faultfs, for the power-cut tests: what a
// caller does through the file system is recorded as it did it, and the
// image that a cut leaves follows from it.
#include "tests/e2e/fault_support.h"
#include "tests/support/power_cut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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

// A backing directory and a mount point for it, and where the record goes.
class PowerCutRecorder : public ::testing::Test {
protected:
    mvxtest::TempDir dir;
    const std::string backing = dir / "backing", m = dir / "fs", record = dir / "record";

    void SetUp() override
    {
        ASSERT_EQ(mkdir(backing.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(m.c_str(), 0755), 0);
    }
};

// The record names each change as the caller made it, with the node it
// applies to: appending writes where they landed, an unlink of an open
// file as an unlink, a rename between directories, the syncs of files and
// of directories. The image of its end follows the strict rule.
TEST_F(PowerCutRecorder, RecordsWhatTheCallerDidAndTheImageFollows)
{
    FAULT_REQUIRE_PRIVATE_MOUNTS();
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

// The inode number `path` is seen under; 0 when it cannot be looked up.
ino_t inode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The node the record made under `name` (its last one, a name made again
// being a node of its own); 0 when it made none.
uint64_t node_named(const powercut::ChangeLog &log, const std::string &name)
{
    uint64_t node = 0;
    for (const powercut::Change &c : log.changes)
        if ((c.op == powercut::Op::create || c.op == powercut::Op::mkdir) && c.name == name)
            node = c.node;
    return node;
}

// What a caller notes of a file's identity, its inode number, holds across a
// cut as on real storage: the file system shows each node's number as its
// inode number, a file keeps it through a rename, no later file gets it
// again (whatever the backing file system hands out anew), and an image
// written from the record and shown with its node numbers has every file
// under the number it had; what is made there is numbered above them all.
TEST_F(PowerCutRecorder, AFileKeepsItsInodeNumberInTheRecordAndAfterACut)
{
    FAULT_REQUIRE_PRIVATE_MOUNTS();
    {
        int old = open((backing + "/old").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
        ASSERT_GE(old, 0);
        ASSERT_TRUE(put(old, "there at mount"));
        close(old);
    }
    ino_t old_ino = 0, gone_ino = 0, kept_ino = 0;
    {
        fault_e2e::FaultFs fs(backing, m, dir / "control", record);
        std::string why = fs.start();
        if (!why.empty())
            GTEST_SKIP() << "no FUSE file system here: " << why;
        old_ino = inode_of(m + "/old");
        for (const char *name : {"gone", "kept"}) {
            int f = open((m + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
            ASSERT_GE(f, 0);
            ASSERT_TRUE(put(f, name));
            ASSERT_EQ(fsync(f), 0);
            close(f);
            if (std::string(name) == "gone") {
                gone_ino = inode_of(m + "/gone");
                ASSERT_EQ(unlink((m + "/gone").c_str()), 0);   // its backing inode is free again
            }
        }
        ASSERT_EQ(rename((m + "/kept").c_str(), (m + "/renamed").c_str()), 0);
        kept_ino = inode_of(m + "/renamed");
        ASSERT_TRUE(sync_dir(m));
        fs.stop();
    }
    powercut::ChangeLog log = powercut::read_change_log(record);
    ASSERT_EQ(log.error, "");
    std::string text = mvxtest::read_file(record);
    EXPECT_EQ(old_ino, node_named(log, "old")) << text;
    EXPECT_EQ(gone_ino, node_named(log, "gone")) << text;
    EXPECT_EQ(kept_ino, node_named(log, "kept")) << text;
    EXPECT_NE(gone_ino, kept_ino);

    const std::string image_dir = dir / "image", shown = dir / "shown", nodes = dir / "nodes";
    ASSERT_EQ(mkdir(image_dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(shown.c_str(), 0755), 0);
    ASSERT_EQ(powercut::write_image(powercut::image_at(log, log.changes.size() - 1), image_dir, nodes), "");
    fault_e2e::FaultFs again(image_dir, shown, dir / "control-again");
    again.show_nodes_from(nodes);
    ASSERT_EQ(again.start(), "");
    EXPECT_EQ(inode_of(shown + "/old"), old_ino);
    EXPECT_EQ(inode_of(shown + "/renamed"), kept_ino);
    EXPECT_EQ(mvxtest::read_file(shown + "/renamed"), "kept");
    int made = open((shown + "/made").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(made, 0);
    close(made);
    uint64_t highest = 0;
    for (const powercut::Change &c : log.changes)
        highest = std::max(highest, c.node);
    EXPECT_GT(inode_of(shown + "/made"), highest);
    EXPECT_TRUE(mvxtest::file_exists(image_dir + "/made")) << "what is made goes to the image";
}

}  // namespace
