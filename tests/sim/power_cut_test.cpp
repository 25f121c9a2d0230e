// The power-cut model of the test support: what a cut leaves of a record of
// changes, under the rule that data is durable with its file's sync and an
// entry with its directory's.
#include "tests/support/power_cut.h"
#include "tests/support/daemon_session.h"
#include "tests/support/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A root with the directory logger/ (node 2), both there at mount.
const std::string kSeed =
    "root 1 755 0 0\n"
    "mkdir 1 logger 2 750 1007 1007\n"
    "fsyncdir 1\n"
    "fsyncdir 2\n"
    "mounted\n";

// The bytes that the writes of the cases take from.
const std::string kData = "abcdefghij";

// The listing leaves out the root, ends a directory with "/" and shows a file as name=content. A
// file with two names carries its node number at each of them, as in "logger/f=abc #3".
std::vector<std::string> tree(const powercut::Image &image)
{
    return powercut::listing(image);
}

// One row: the changes are appended to the seed, the cut is applied, and the listing of what
// remains must equal left. In a change, "write 3 1 2 7" puts 2 bytes at offset 1 of node 3, taken
// from offset 7 of kData.
struct CutCase {
    // Also the name of the generated test, so it must be unique within its suite and made of
    // letters and digits.
    const char *name;
    std::string changes;   // after the seed
    int cut;               // a cut after this many of them; -1: after all
    std::vector<std::string> left;
};

// googletest finds this overload by the argument's type and prints the case's name instead of a
// dump of the struct's bytes.
void PrintTo(const CutCase &c, std::ostream *os)
{
    *os << c.name;
}

class PowerCutModel : public ::testing::TestWithParam<CutCase> {};

TEST_P(PowerCutModel, LeavesWhatWasSynced)
{
    const CutCase &c = GetParam();
    powercut::ChangeLog log = powercut::parse_change_log(kSeed + c.changes, kData);
    // An empty error means that the log was read. Without this stop, a mistyped row would go on to
    // compare an image of a broken log.
    ASSERT_EQ(log.error, "");
    // The cut is an index into the changes, and the change at that index is included. The seed's
    // "mounted" is at 4, so in the rows with a file created, written and synced a cut of 3 is
    // index 7, the fsync, and 4 is index 8, the directory sync that makes the name durable.
    size_t cut = c.cut < 0 ? log.changes.size() - 1 : log.mounted_at + static_cast<size_t>(c.cut);
    EXPECT_EQ(tree(powercut::image_at(log, cut)), c.left);
}

// Many rows differ from a neighbour by one sync, which shows what that sync is for. The overwrite
// row writes "abcde", then "hi" at offset 1, giving "ahide". In the row with a directory reached
// twice, a/ still has its durable entry for d/ because only b/ was synced after the rename; a
// directory cannot have two parents, so the model lists it once, under a/.
INSTANTIATE_TEST_SUITE_P(
    Rules, PowerCutModel,
    ::testing::Values(
        CutCase{"NothingChangedKeepsWhatWasThere", "", -1, {"logger/"}},
        CutCase{"CreateWithoutDirectorySyncIsGone", "create 2 f 3 640 0 0\nwrite 3 0 3 0\nfsync 3\n", -1,
                {"logger/"}},
        CutCase{"CreateWithBothSyncsStays", "create 2 f 3 640 0 0\nwrite 3 0 3 0\nfsync 3\nfsyncdir 2\n", -1,
                {"logger/", "logger/f=abc"}},
        CutCase{"DirectorySyncAloneKeepsAnEmptyFile", "create 2 f 3 640 0 0\nwrite 3 0 3 0\nfsyncdir 2\n", -1,
                {"logger/", "logger/f="}},
        CutCase{"WritesAfterTheFileSyncAreLost",
                "create 2 f 3 640 0 0\nwrite 3 0 3 0\nfsync 3\nwrite 3 3 4 3\nfsyncdir 2\n", -1,
                {"logger/", "logger/f=abc"}},
        CutCase{"AnOverwriteSyncedReplacesTheBytes",
                "create 2 f 3 640 0 0\nwrite 3 0 5 0\nwrite 3 1 2 7\nfsync 3\nfsyncdir 2\n", -1,
                {"logger/", "logger/f=ahide"}},
        CutCase{"ACutBeforeTheDirectorySyncHasNoFile",
                "create 2 f 3 640 0 0\nwrite 3 0 3 0\nfsync 3\nfsyncdir 2\n", 3, {"logger/"}},
        CutCase{"ACutJustAfterTheDirectorySyncHasIt",
                "create 2 f 3 640 0 0\nwrite 3 0 3 0\nfsync 3\nfsyncdir 2\n", 4, {"logger/", "logger/f=abc"}},
        CutCase{"UnlinkAfterFsyncWithoutDirectorySyncKeepsTheFile",
                "create 2 f 3 640 0 0\nwrite 3 0 3 0\nfsync 3\nfsyncdir 2\nunlink 2 f 3\n", -1,
                {"logger/", "logger/f=abc"}},
        CutCase{"UnlinkWithDirectorySyncRemovesIt",
                "create 2 f 3 640 0 0\nwrite 3 0 3 0\nfsync 3\nfsyncdir 2\nunlink 2 f 3\nfsyncdir 2\n", -1,
                {"logger/"}},
        CutCase{"TruncateIsDurableWithTheFileSync",
                "create 2 f 3 640 0 0\nwrite 3 0 5 0\nfsync 3\nfsyncdir 2\ntruncate 3 2\nfsync 3\n", -1,
                {"logger/", "logger/f=ab"}},
        CutCase{"TruncateWithoutSyncKeepsTheSize",
                "create 2 f 3 640 0 0\nwrite 3 0 5 0\nfsync 3\nfsyncdir 2\ntruncate 3 2\n", -1,
                {"logger/", "logger/f=abcde"}},
        CutCase{"MkdirWithoutParentSyncLosesWhatIsInside",
                "mkdir 2 set 4 750 0 0\ncreate 4 g 5 640 0 0\nwrite 5 0 3 0\nfsync 5\nfsyncdir 4\n", -1,
                {"logger/"}},
        CutCase{"MkdirWithParentSyncKeepsIt",
                "mkdir 2 set 4 750 0 0\nfsyncdir 2\ncreate 4 g 5 640 0 0\nwrite 5 0 3 0\nfsync 5\nfsyncdir 4\n", -1,
                {"logger/", "logger/set/", "logger/set/g=abc"}},
        CutCase{"ADirectoryReachedTwiceIsKeptOnce",
                "mkdir 2 a 4 750 0 0\nmkdir 2 b 5 750 0 0\nfsyncdir 2\nmkdir 4 d 6 750 0 0\nfsyncdir 4\n"
                "rename 4 d 6 5 d\nfsyncdir 5\n",
                -1, {"logger/", "logger/a/", "logger/a/d/", "logger/b/"}},
        CutCase{"ARenameOverANameDropsWhatItNamed",
                "create 2 f 3 640 0 0\nwrite 3 0 2 0\nfsync 3\ncreate 2 g 4 640 0 0\nwrite 4 0 2 2\nfsync 4\n"
                "fsyncdir 2\nrename 2 g 4 2 f\nfsyncdir 2\n",
                -1, {"logger/", "logger/f=cd"}}),
    [](const ::testing::TestParamInfo<CutCase> &info) { return std::string(info.param.name); });

// logger/f (node 3, synced with its directory) and logger/set/ (node 4,
// made durable) are there when the rename into the set comes.
const std::string kBeforeRename =
    "create 2 f 3 640 0 0\nwrite 3 0 3 0\nfsync 3\nmkdir 2 set 4 750 0 0\nfsyncdir 2\nfsyncdir 4\n"
    "rename 2 f 3 4 f\n";

// A rename is two changes, a name gone from one directory and a name added to the other, and each
// becomes durable with its own directory's sync. Syncing the source alone loses the file
// altogether, while syncing the destination alone leaves it under both names. Code that moves
// files must therefore sync the destination first.
INSTANTIATE_TEST_SUITE_P(
    RenameAcrossDirectories, PowerCutModel,
    ::testing::Values(
        CutCase{"NeitherSideSyncedLeavesTheOldName", kBeforeRename, -1, {"logger/", "logger/f=abc", "logger/set/"}},
        CutCase{"OnlyTheDestinationSyncedLeavesBothNames", kBeforeRename + "fsyncdir 4\n", -1,
                {"logger/", "logger/f=abc #3", "logger/set/", "logger/set/f=abc #3"}},
        CutCase{"OnlyTheSourceSyncedLeavesNeither", kBeforeRename + "fsyncdir 2\n", -1, {"logger/", "logger/set/"}},
        CutCase{"BothSidesSyncedLeaveTheNewName", kBeforeRename + "fsyncdir 4\nfsyncdir 2\n", -1,
                {"logger/", "logger/set/", "logger/set/f=abc"}}),
    [](const ::testing::TestParamInfo<CutCase> &info) { return std::string(info.param.name); });

// The syncs after mount are the moments a cut can tell apart.
TEST(PowerCutRecord, SyncPointsAreTheSyncsAfterMount)
{
    // The seed takes indexes 0 to 4, so the create is 5, the fsync 6, the write 7 and the fsyncdir
    // 8. The two directory syncs of the seed come before "mounted" and are not sync points.
    powercut::ChangeLog log =
        powercut::parse_change_log(kSeed + "create 2 f 3 640 0 0\nfsync 3\nwrite 3 0 1 0\nfsyncdir 2\n", kData);
    ASSERT_EQ(log.error, "");
    EXPECT_EQ(log.mounted_at, 4u);
    EXPECT_EQ(powercut::sync_points(log), (std::vector<size_t>{6, 8}));
}

TEST(PowerCutRecord, ALineNotUnderstoodIsAnError)
{
    // Three ways to fail: a field that is not a number, an unknown kind of change, and a log that
    // has no "mounted" line, from which the cuts are counted.
    EXPECT_NE(powercut::parse_change_log(kSeed + "write 3 zero\n", kData).error, "");
    EXPECT_NE(powercut::parse_change_log(kSeed + "defrag 3\n", kData).error, "");
    EXPECT_NE(powercut::parse_change_log("root 1 755 0 0\n", "").error, "");
}

TEST(PowerCutRecord, NamesAreUnescaped)
{
    // Fields are separated by spaces, so a space within a name is written %20, and the percent
    // sign itself %25.
    powercut::ChangeLog log = powercut::parse_change_log(
        kSeed + "create 2 a%20b%25 3 640 0 0\nwrite 3 0 1 0\nfsync 3\nfsyncdir 2\n", kData);
    ASSERT_EQ(log.error, "");
    EXPECT_EQ(tree(powercut::image_at(log, log.changes.size() - 1)),
              (std::vector<std::string>{"logger/", "logger/a b%=a"}));
}

// Written out, a file with two names is one file with two links, and modes
// and owners are those recorded.
TEST(PowerCutImage, WrittenWithLinksModesAndOwners)
{
    // The destination's directory is synced and the source's is not, the one state of the rename
    // that leaves two names for node 3.
    powercut::ChangeLog log = powercut::parse_change_log(kSeed + kBeforeRename + "fsyncdir 4\n", kData);
    ASSERT_EQ(log.error, "");
    powercut::Image image = powercut::image_at(log, log.changes.size() - 1);
    // Nodes are counted, not names: f has two names here and still counts once.
    EXPECT_EQ(powercut::reachable(image).size(), 4u);   // root, logger/, set/, f
    mvxtest::TempDir dir;
    // write_image() reports failure through its text; an empty string is success.
    ASSERT_EQ(powercut::write_image(image, dir.path()), "");
    struct stat old_name {}, new_name {}, logger {};
    ASSERT_EQ(stat((dir / "logger/f").c_str(), &old_name), 0);
    ASSERT_EQ(stat((dir / "logger/set/f").c_str(), &new_name), 0);
    ASSERT_EQ(stat((dir / "logger").c_str(), &logger), 0);
    // The same inode number and a link count of 2 show hard links, where two separate copies would
    // have the same content but differ in both.
    EXPECT_EQ(old_name.st_ino, new_name.st_ino);
    EXPECT_EQ(old_name.st_nlink, 2u);
    EXPECT_EQ(mvxtest::read_file(dir / "logger/set/f"), "abc");
    // The mask removes the file type bits that st_mode also holds, leaving the permissions to
    // compare with the recorded 640 and 750.
    EXPECT_EQ(old_name.st_mode & 07777, 0640u);
    EXPECT_EQ(logger.st_mode & 07777, 0750u);
    // Giving a file to another user takes root, so the owner 1007 from the seed is checked only
    // then.
    if (geteuid() == 0) {
        EXPECT_EQ(logger.st_uid, 1007u);
    }
}

}  // namespace
