// Archive sets: set numbers, pruning, the directory routines and the
// archiving of a location's earlier logs.
#include <sys/syscall.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files/compress_queue.h"
#include "files/files.h"
#include "files/files_testing.h"
#include "tests/daemon/fs_journal.h"
#include "tests/daemon/storage_fixture.h"

using namespace morvex_test;

// ---- stand-ins for the clock and the file system statistics ---------------
//
// The daemon's calls of statfs and time resolve to these; each passes through
// to the kernel unless a test has armed it.

namespace {

// Pruning and removal work through the descriptor of the directory that
// holds the sets; these open it as the archive does.
int prune_archive_sets(const char *dir, int32_t keep)
{
    int fd = dir != nullptr ? open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    int result = ::prune_archive_sets(fd, dir, keep);
    if (fd >= 0)
        close(fd);
    return result;
}

int remove_tree(const char *path)
{
    if (path == nullptr)
        return remove_tree_at(-1, nullptr);
    std::filesystem::path p(path);
    int fd = open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int result = remove_tree_at(fd, p.filename().c_str());
    if (fd >= 0)
        close(fd);
    return result;
}

struct StatfsFake {
    std::string path;   // armed for this path only; empty: pass through
    int error = 0;      // fail with this errno, or
    unsigned long long free_blocks = 0;
    unsigned long block_size = 0;
} statfs_fake;

bool time_faked = false;
time_t fake_now = 0;

// mkdir of one path fails with `error`, as on storage without room for
// another directory.
struct MkdirFake {
    std::string path;
    int error = 0;
} mkdir_fake;

// Passing through goes to the kernel directly: the ARM build is linked
// statically, where there is no next definition to look up.
int real_fstatfs(int fd, struct statfs *buf)
{
#ifdef SYS_fstatfs64
    return int(syscall(SYS_fstatfs64, fd, sizeof *buf, buf));
#else
    return int(syscall(SYS_fstatfs, fd, buf));
#endif
}

time_t real_time(void)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

}  // namespace

extern "C" int fstatfs(int fd, struct statfs *buf) __THROW
{
    if (!statfs_fake.path.empty() && statfs_fake.path == fd_path(fd)) {
        if (statfs_fake.error != 0) {
            errno = statfs_fake.error;
            return -1;
        }
        *buf = {};
        buf->f_bfree = static_cast<decltype(buf->f_bfree)>(statfs_fake.free_blocks);
        buf->f_bavail = 0;   // the reserved blocks count as free; f_bavail must not be what is read
        buf->f_bsize = static_cast<decltype(buf->f_bsize)>(statfs_fake.block_size);
        return 0;
    }
    return real_fstatfs(fd, buf);
}

extern "C" int mkdirat(int dir_fd, const char *name, mode_t mode) __THROW
{
    // The archive works through directory descriptors; the fake is armed
    // for a path.
    if (!mkdir_fake.path.empty() && mkdir_fake.path == at_path(dir_fd, name)) {
        errno = mkdir_fake.error;
        return -1;
    }
    int result = int(syscall(SYS_mkdirat, dir_fd, name, mode));
    if (result == 0)
        journal_note("mkdir " + at_path(dir_fd, name));
    return result;
}

extern "C" time_t time(time_t *out) __THROW
{
    time_t now = time_faked ? fake_now : real_time();
    if (out != nullptr)
        *out = now;
    return now;
}

namespace {

// 07:08:09 UTC on 5 March 2014.
constexpr time_t MARCH_5_2014 = 1394003289;

class ArchiveTest : public StorageTest {
protected:
    std::string old_tz;
    bool had_tz = false;

    void SetUp() override
    {
        StorageTest::SetUp();
        if (const char *tz = getenv("TZ")) {
            had_tz = true;
            old_tz = tz;
        }
        setenv("TZ", "UTC", 1);
        tzset();
    }

    void TearDown() override
    {
        statfs_fake = StatfsFake{};
        mkdir_fake = MkdirFake{};
        time_faked = false;
        if (had_tz)
            setenv("TZ", old_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        StorageTest::TearDown();
    }

    void fix_time(time_t t)
    {
        time_faked = true;
        fake_now = t;
    }

    void make_sets(const std::string &dir, const std::vector<std::string> &names)
    {
        for (const std::string &name : names) {
            ASSERT_EQ(mkdir((dir + "/" + name).c_str(), 0750), 0) << name;
            write_file(dir + "/" + name + "/backup.0.log.main.txt.gz", "x");
        }
    }

    // Pruning that never ended would hang the whole run: an alarm ends the
    // process instead. (Neither a forked child nor a thread can be had under
    // the user-mode emulator.)
    int prune_bounded(const std::string &dir, int32_t keep)
    {
        alarm(60);
        int result = prune_archive_sets(dir.c_str(), keep);
        alarm(0);
        return result;
    }

    // A directory with a file in it that no walk of the sets may reach.
    std::string make_outside_dir()
    {
        std::string outside = tmp.path() + "/outside";
        EXPECT_EQ(mkdir(outside.c_str(), 0755), 0);
        write_file(outside + "/precious", "keep me");
        return outside;
    }

    // The archive, and the pruning it puts off done to its end as the event
    // loop does it.
    std::string capture_archive(StorageLocation loc)
    {
        testing::internal::CaptureStderr();
        archive_location(loc);
        prune_now(loc);
        return testing::internal::GetCapturedStderr();
    }
};

TEST(LeadingNumber, FirstRunOfDigits)
{
    struct Case {
        const char *name;
        const char *digits;
    } cases[] = {
        {"No.12_20140305070809", "12"},
        {"No.0012_20140305070809", "0012"},
        {"No.abc", ""},
        {"", ""},
        {"7", "7"},
        {"abc123def456", "123"},
        {"No.1.txt", "1"},
        {"last", ""},
        {"\xff\x80No.9", "9"},
    };
    for (const Case &c : cases) {
        char out[256];
        memset(out, 'z', sizeof out);
        leading_number(c.name, out);
        EXPECT_STREQ(out, c.digits) << c.name;
    }
}

TEST(LeadingNumber, LongestNameFitsTheBuffer)
{
    std::string name(255, '9');
    char out[257];
    out[256] = 'G';   // guard behind the 256 bytes the caller provides
    leading_number(name.c_str(), out);
    EXPECT_EQ(std::string(out), name);
    EXPECT_EQ(out[256], 'G');
}

TEST_F(ArchiveTest, PruneKeepsTheHighestNumberedSets)
{
    struct Case {
        const char *what;
        std::vector<std::string> sets;        // directories
        std::vector<std::string> plain_files; // never sets
        int32_t keep;
        int result;
        std::vector<std::string> remaining;   // everything left, sorted
    } cases[] = {
        {"3, 7, 12 keep 3", {"No.3_a", "No.7_b", "No.12_c"}, {}, 3, 12, {"No.12_c", "No.7_b"}},
        {"3, 7, 12 keep 10", {"No.3_a", "No.7_b", "No.12_c"}, {}, 10, 12, {"No.12_c", "No.3_a", "No.7_b"}},
        {"No.abc is set 0", {"No.abc", "No.5_x"}, {}, 2, 5, {"No.5_x"}},
        {"plain file and last", {"No.2_x"}, {"No.1.txt", "last"}, 1, 2, {"No.1.txt", "last"}},
        {"folder last", {"No.1_x", "last"}, {}, 1, 1, {"last"}},
        {"highest below the wrap", {"No.2147483646_x"}, {}, 5, 2147483646, {"No.2147483646_x"}},
        {"too large for 32 bits", {"No.99999999999_x", "No.4_y"}, {}, 5, 2147483647, {"No.4_y", "No.99999999999_x"}},
        {"no sets", {}, {"log.main.txt"}, 3, 0, {"log.main.txt"}},
        {"only set removed, number kept", {"No.8_x"}, {}, 1, 8, {}},
        {"keep 0 removes nothing", {"No.1_a", "No.2_b"}, {}, 0, 2, {"No.1_a", "No.2_b"}},
        {"negative keep removes nothing", {"No.1_a", "No.2_b"}, {}, -5, 2, {"No.1_a", "No.2_b"}},
        {"No. anywhere in the name", {"old-No.6", "No.3"}, {}, 2, 6, {"old-No.6"}},
    };
    for (const Case &c : cases) {
        TempDir dir;
        make_sets(dir.path(), c.sets);
        for (const std::string &f : c.plain_files)
            write_file(dir.path() + "/" + f, "f");
        EXPECT_EQ(prune_archive_sets(dir.path().c_str(), c.keep), c.result) << c.what;
        EXPECT_EQ(entries(dir.path()), c.remaining) << c.what;
    }
}

TEST_F(ArchiveTest, PruneTwelveSetsKeepTen)
{
    std::vector<std::string> sets;
    for (int n = 1; n <= 12; n++)
        sets.push_back("No." + std::to_string(n) + "_2014");
    TempDir dir;
    make_sets(dir.path(), sets);
    EXPECT_EQ(prune_archive_sets(dir.path().c_str(), 10), 12);
    std::vector<std::string> expected(sets.begin() + 3, sets.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(dir.path()), expected);
}

// More sets due than one pass takes at a time, made in no order: the lowest
// go and the highest nine stay, a twin of a kept number with them.
TEST_F(ArchiveTest, PruneFiftySetsKeepTen)
{
    std::vector<std::string> sets;
    for (int i = 0; i < 50; i++)
        sets.push_back("No." + std::to_string((i * 37) % 50 + 1) + "_2014");
    sets.push_back("No.45_twin");
    TempDir dir;
    make_sets(dir.path(), sets);
    EXPECT_EQ(prune_bounded(dir.path(), 10), 50);
    std::vector<std::string> expected = {"No.45_twin"};
    for (int n = 43; n <= 50; n++)
        expected.push_back("No." + std::to_string(n) + "_2014");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(dir.path()), expected);
}

TEST_F(ArchiveTest, PruneTieRemovesTheOneReadFirst)
{
    TempDir dir;
    make_sets(dir.path(), {"No.5_a", "No.5_b", "No.9_c"});
    std::string first_read;
    for (const std::string &name : entries_in_read_order(dir.path())) {
        if (name.compare(0, 4, "No.5") == 0) {
            first_read = name;
            break;
        }
    }
    ASSERT_FALSE(first_read.empty());
    EXPECT_EQ(prune_archive_sets(dir.path().c_str(), 3), 9);
    EXPECT_FALSE(exists(dir.path() + "/" + first_read));
    EXPECT_EQ(entries(dir.path()).size(), 2u);
}

TEST_F(ArchiveTest, PruneFailures)
{
    EXPECT_EQ(prune_archive_sets((tmp.path() + "/missing").c_str(), 3), -1);
    EXPECT_EQ(prune_archive_sets(nullptr, 3), -1);
}

// A link named like a set is not a set, and its target is never walked.
TEST_F(ArchiveTest, PruneNeverFollowsSymbolicLinks)
{
    std::string outside = make_outside_dir();
    std::string sets = tmp.path() + "/sets";
    ASSERT_EQ(mkdir(sets.c_str(), 0755), 0);
    make_sets(sets, {"No.1_x"});
    ASSERT_EQ(symlink(outside.c_str(), (sets + "/No.9_link").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/target", (sets + "/No.10_dangling").c_str()), 0);
    EXPECT_EQ(prune_archive_sets(sets.c_str(), 1), 1);
    EXPECT_EQ(entries(sets), (std::vector<std::string>{"No.10_dangling", "No.9_link"}));
    EXPECT_EQ(read_file(outside + "/precious"), "keep me");
}

// A set that survives its removal still counts, and the next ones go in its
// place; pruning ends, and gives the highest number so that a new set is made.
TEST_F(ArchiveTest, PruneGoesOnPastASetThatCannotBeRemoved)
{
    struct Case {
        int32_t keep;
        std::vector<std::string> remaining;
    };
    const Case cases[] = {
        {3, {"No.1_stuck", "No.4_z"}},
        {2, {"No.1_stuck"}},
        {1, {"No.1_stuck"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("keep " + std::to_string(c.keep));
        std::string dir = tmp.path() + "/keep" + std::to_string(c.keep);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        make_sets(dir, {"No.1_stuck", "No.2_x", "No.3_y", "No.4_z"});
        std::string locked = dir + "/No.1_stuck/locked";
        ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
        write_file(locked + "/inside", "i");
        if (!make_unwritable(locked))
            GTEST_SKIP() << "cannot make a directory unwritable here";
        EXPECT_EQ(prune_bounded(dir, c.keep), 4);
        make_writable(locked);
        EXPECT_EQ(entries(dir), c.remaining);
    }
}

// A set that a compression still works in is not removed under it: it
// counts, and the next-lowest goes in its place. Once the compression has
// ended, the set goes like any other.
TEST_F(ArchiveTest, PruneLeavesASetThatACompressionHolds)
{
    std::string dir = tmp.path() + "/sets";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    make_sets(dir, {"No.1_x", "No.2_y", "No.3_z"});
    std::string plain = dir + "/No.1_x/log.main.txt";
    write_file(plain, "still being compressed\n");
    ASSERT_EQ(queue_compression(plain.c_str(), JOB_COMPRESS, FROM_RECOVERY), 0);

    EXPECT_EQ(prune_bounded(dir, 3), 3);
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"No.1_x", "No.3_z"}));
    EXPECT_EQ(read_file(plain), "still being compressed\n");

    compression_finish_all();
    EXPECT_EQ(prune_bounded(dir, 2), 3);
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"No.3_z"}));
}

// A name too long for a path buffer is no set of the daemon's: the scan
// passes over it instead of failing, and pruning goes on.
TEST_F(ArchiveTest, PruneSkipsAnEntryWhosePathDoesNotFit)
{
    std::string dir = tmp.path() + "/sets";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    make_sets(dir, {"No.1_x", "No.2_y", "No.3_z"});
    std::string long_name = "No.0_" + std::string(MORVEX_PATH_MAX - dir.size(), 'n');
    ASSERT_LE(long_name.size(), 255u);
    ASSERT_EQ(mkdir((dir + "/" + long_name).c_str(), 0755), 0);
    EXPECT_EQ(prune_bounded(dir, 2), 3);
    EXPECT_EQ(entries(dir), (std::vector<std::string>{long_name, "No.3_z"}));
}

// The sets No.1_2014 to No.`last`_2014.
std::vector<std::string> sets_up_to(int last)
{
    std::vector<std::string> sets;
    for (int n = 1; n <= last; n++)
        sets.push_back("No." + std::to_string(n) + "_2014");
    return sets;
}

// The sets pruning would take, counted and named from one pass: only those
// numbered below the bound count, the lowest first.
TEST_F(ArchiveTest, SetsDueForPruningBelowABound)
{
    std::string dir = tmp.path() + "/sets";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    make_sets(dir, {"No.4_d", "No.1_a", "No.5_new", "No.3_c", "No.2_b"});
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct Case {
        int64_t below;
        int32_t keep;
        int due;
        std::vector<std::string> first;
    } cases[] = {
        {5, 3, 2, {"No.1_a", "No.2_b"}},
        {INT64_MAX, 3, 3, {"No.1_a", "No.2_b", "No.3_c"}},
        {5, 1, 4, {"No.1_a", "No.2_b", "No.3_c", "No.4_d"}},
        {5, 5, 0, {}},
        {5, 0, 0, {}},
        {1, 1, 0, {}},
    };
    for (const Case &c : cases) {
        PruneBatch batch;
        int32_t largest = -1;
        EXPECT_EQ(sets_due_for_pruning(fd, dir.c_str(), c.below, c.keep, &batch, &largest), c.due) << c.below;
        EXPECT_EQ(largest, 5);
        EXPECT_EQ(batch.due, c.due);
        std::vector<std::string> names(batch.names, batch.names + (c.due > 0 ? std::min(c.due, batch.count) : 0));
        EXPECT_EQ(names, c.first) << c.below << " " << c.keep;
    }
    close(fd);
    PruneBatch batch;
    EXPECT_EQ(sets_due_for_pruning(-1, dir.c_str(), 5, 3, &batch, nullptr), -1);
    EXPECT_EQ(entries(dir).size(), 5u) << "counting removes nothing";
}

// A slice removes at most its number of entries, in the directory it was
// given, and says once every entry has been tried.
TEST_F(ArchiveTest, RemoveEntriesInSlices)
{
    std::string dir = tmp.path() + "/No.1_set";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (int i = 0; i < 5; i++)
        write_file(dir + "/backup." + std::to_string(i) + ".log.main.txt.gz", "x");
    ASSERT_EQ(mkdir((dir + "/nested").c_str(), 0755), 0);
    write_file(dir + "/nested/deep.gz", "d");
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(remove_entries_at(fd, 2), 0);
    EXPECT_EQ(entries(dir).size(), 4u);
    EXPECT_EQ(remove_entries_at(fd, 3), 0);
    EXPECT_EQ(entries(dir).size(), 1u);
    EXPECT_EQ(remove_entries_at(fd, 3), 1);
    EXPECT_TRUE(entries(dir).empty());
    EXPECT_EQ(remove_entries_at(fd, 3), 1) << "an empty directory has every entry tried";
    EXPECT_EQ(remove_entries_at(fd, 0), -1);
    EXPECT_EQ(remove_entries_at(-1, 3), -1);
    close(fd);
    EXPECT_TRUE(is_dir(dir)) << "the directory itself is the caller's";
}

// Archiving puts the pruning off: every set stands after it, and each pass
// of the loop removes a slice of the lowest set until the bound is kept,
// the set just made among those that stay.
TEST_F(ArchiveTest, PruningPutOffGoesASliceAPass)
{
    fix_time(MARCH_5_2014);
    std::string dir = log_dir(LOC_SECONDARY);
    fill_working_files(LOC_SECONDARY, "earlier ");
    const std::vector<std::string> sets = sets_up_to(30);
    make_sets(dir, sets);
    for (int i = 1; i < 20; i++)
        write_file(dir + "/No.1_2014/backup." + std::to_string(i) + ".log.main.txt.gz", "x");
    config.backup_sets = 10;
    archive_location(LOC_SECONDARY);
    EXPECT_EQ(entries(dir).size(), 31u);
    EXPECT_TRUE(pruning_left(LOC_SECONDARY));
    EXPECT_EQ(prune_wait_ms(), 0);

    prune_step();
    EXPECT_EQ(entries(dir + "/No.1_2014").size(), 12u) << "a slice of eight entries";
    int passes = 1;
    while (pruning_left(LOC_SECONDARY) && passes < 100) {
        prune_step();
        passes++;
    }
    EXPECT_FALSE(pruning_left(LOC_SECONDARY));
    EXPECT_EQ(prune_wait_ms(), -1);
    EXPECT_EQ(passes, 3 + 20);
    std::vector<std::string> expected;
    for (int n = 22; n <= 30; n++)
        expected.push_back("No." + std::to_string(n) + "_2014");
    expected.push_back("No.31_20140305070809");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(dir), expected);
}

// What the earlier runs left plain is compressed once the pruning has
// ended: the sets it removes are not worth compressing, nor a set while
// it is being removed.
TEST_F(ArchiveTest, RecoveryWaitsForThePruningPutOff)
{
    std::string dir = log_dir(LOC_SECONDARY);
    fill_working_files(LOC_SECONDARY, "earlier ");
    const std::vector<std::string> sets = sets_up_to(12);
    make_sets(dir, sets);
    for (const std::string &set : sets)
        write_file(dir + "/" + set + "/backup.1.log.main.txt", "plain\n");
    config.backup_sets = 10;
    archive_location(LOC_SECONDARY);
    ASSERT_TRUE(pruning_left(LOC_SECONDARY));
    recovery_tend();
    EXPECT_EQ(queued_jobs(-1), 0);
    prune_now(LOC_SECONDARY);
    recovery_tend();
    EXPECT_GT(queued_jobs(-1), 0);
    compression_finish_all();
    EXPECT_FALSE(exists(dir + "/No.3_2014"));
    for (int n = 4; n <= 12; n++)
        EXPECT_EQ(gunzip(dir + "/No." + std::to_string(n) + "_2014/backup.1.log.main.txt.gz"), "plain\n") << n;
}

// Two cards with pruning left: the budget's pruning of one, between two
// slices of the other's set, removes nothing of that set, whose removal
// goes on afterwards.
TEST_F(ArchiveTest, PruningOfOneCardLeavesTheOthersSetAlone)
{
    const std::vector<std::string> sets = sets_up_to(4);
    for (StorageLocation loc : {LOC_EXTERNAL, LOC_SECONDARY}) {
        fill_working_files(loc, "earlier ");
        make_sets(log_dir(loc), sets);
        for (int i = 1; i < 20; i++)
            write_file(log_dir(loc) + "/No.1_2014/backup." + std::to_string(i) + ".log.main.txt.gz", "x");
    }
    config.backup_sets = 3;
    archive_location(LOC_EXTERNAL);
    archive_location(LOC_SECONDARY);
    prune_step();
    const std::string cut = log_dir(LOC_EXTERNAL) + "/No.1_2014";
    ASSERT_EQ(entries(cut).size(), 12u);
    EXPECT_EQ(prune_now(LOC_SECONDARY), 2);
    EXPECT_EQ(entries(cut).size(), 12u);
    EXPECT_EQ(entries(log_dir(LOC_SECONDARY)).size(), 3u);
    EXPECT_EQ(prune_now(LOC_EXTERNAL), 2);
    EXPECT_FALSE(exists(cut));
    EXPECT_EQ(entries(log_dir(LOC_EXTERNAL)).size(), 3u);
}

// Pruning given up at a location removes nothing more there.
TEST_F(ArchiveTest, PruningDroppedRemovesNothing)
{
    std::string dir = log_dir(LOC_SECONDARY);
    fill_working_files(LOC_SECONDARY, "earlier ");
    make_sets(dir, {"No.1_a", "No.2_b", "No.3_c", "No.4_d"});
    config.backup_sets = 2;
    archive_location(LOC_SECONDARY);
    ASSERT_TRUE(pruning_left(LOC_SECONDARY));
    prune_drop(LOC_SECONDARY);
    EXPECT_FALSE(pruning_left(LOC_SECONDARY));
    prune_step();
    EXPECT_EQ(prune_now(LOC_SECONDARY), 0);
    EXPECT_EQ(entries(dir).size(), 5u);
}

TEST_F(ArchiveTest, RemoveTreeRemovesNestedContentButNoLinkTarget)
{
    std::string outside = make_outside_dir();
    std::string tree = tmp.path() + "/No.1_tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/a/b").c_str(), 0755), 0);
    write_file(tree + "/a/b/deep.gz", "d");
    write_file(tree + "/top.gz", "t");
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);
    EXPECT_EQ(remove_tree(tree.c_str()), 0);
    EXPECT_FALSE(exists(tree));
    EXPECT_EQ(read_file(outside + "/precious"), "keep me");

    // Given a link itself, it removes nothing at all.
    std::string link = tmp.path() + "/No.2_link";
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    EXPECT_EQ(remove_tree(link.c_str()), -1);
    EXPECT_EQ(read_file(outside + "/precious"), "keep me");

    EXPECT_EQ(remove_tree(nullptr), -1);
    EXPECT_EQ(remove_tree((tmp.path() + "/missing").c_str()), -1);
}

// Into a set goes every name that holds ".gz" anywhere, whatever it is, and
// replaces an entry of that name there; the rest stays.
TEST_F(ArchiveTest, ArchivingMovesEveryNameContainingGz)
{
    make_log_dir(LOC_INTERNAL);
    std::string from = log_dir(LOC_INTERNAL);
    std::string dest = from + "/last";
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    for (const char *name : {"a.gz", "b.txt.gz", "a.gz.1", "c.txt", "gz", "no.g.z"})
        write_file(from + "/" + name, std::string("new ") + name);
    ASSERT_EQ(mkdir((from + "/x.gz").c_str(), 0755), 0);
    write_file(dest + "/a.gz", "old a.gz");
    write_file(dest + "/older.gz", "stays");

    archive_location(LOC_INTERNAL);
    EXPECT_EQ(entries(from), (std::vector<std::string>{"c.txt", "gz", "last", "no.g.z"}));
    EXPECT_EQ(entries(dest), (std::vector<std::string>{"a.gz", "a.gz.1", "b.txt.gz", "older.gz", "x.gz"}));
    EXPECT_EQ(read_file(dest + "/a.gz"), "new a.gz");
    EXPECT_EQ(read_file(dest + "/older.gz"), "stays");
}

// What cannot be moved into the set is dropped rather than archived again at
// every start; the other entries still move.
TEST_F(ArchiveTest, ArchivingDropsWhatCannotBeMoved)
{
    make_log_dir(LOC_INTERNAL);
    std::string from = log_dir(LOC_INTERNAL);
    std::string dest = from + "/last";
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    write_file(from + "/a.gz", "a");
    write_file(from + "/b.gz", "b");
    // A non-empty directory of the same name cannot be replaced by a file.
    ASSERT_EQ(mkdir((dest + "/b.gz").c_str(), 0755), 0);
    write_file(dest + "/b.gz/inside", "i");

    archive_location(LOC_INTERNAL);
    EXPECT_EQ(entries(from), (std::vector<std::string>{"last"}));
    EXPECT_EQ(read_file(dest + "/a.gz"), "a");
    EXPECT_EQ(read_file(dest + "/b.gz/inside"), "i");
}

// A plain file of the daemon's, a .gz of a log name, and a plain backup
// whose moves fail (a folder of that name in the set) stay where they are
// with their text: nothing else holds it. Left behind, a working file is
// appended to and a backup shifted by the new run, and the next start
// archives them again. What holds no text goes, as what cannot be moved
// always did: a link named like a backup of ours.
TEST_F(ArchiveTest, ArchivingKeepsTheTextWhoseMoveFails)
{
    make_log_dir(LOC_INTERNAL);
    std::string from = log_dir(LOC_INTERNAL);
    std::string dest = from + "/last";
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    std::string outside = make_outside_dir();
    const std::vector<std::string> kept = {"log.main.txt", "backup.0.log.radio.txt", "backup.1.log.main.txt.gz"};
    for (const std::string &name : kept) {
        write_file(from + "/" + name, "text of " + name);
        ASSERT_EQ(mkdir((dest + "/" + name).c_str(), 0755), 0);
        write_file(dest + "/" + name + "/inside", "i");
    }
    ASSERT_EQ(symlink((outside + "/precious").c_str(), (from + "/backup.2.log.main.txt.gz").c_str()), 0);
    ASSERT_EQ(mkdir((dest + "/backup.2.log.main.txt.gz").c_str(), 0755), 0);
    write_file(dest + "/backup.2.log.main.txt.gz/inside", "i");

    archive_location(LOC_INTERNAL);
    for (const std::string &name : kept)
        EXPECT_EQ(read_file(from + "/" + name), "text of " + name) << name;
    EXPECT_FALSE(exists(from + "/backup.2.log.main.txt.gz"));
    EXPECT_EQ(read_file(outside + "/precious"), "keep me");
    compression_finish_all();
    EXPECT_EQ(gunzip(from + "/backup.0.log.radio.txt.gz"), "text of backup.0.log.radio.txt");
    EXPECT_EQ(read_file(from + "/log.main.txt"), "text of log.main.txt") << "a working file is not compressed";
}

// What a test plants at `path` where a folder should be; 0 once it is there.
int plant_plain_file(const std::string &path, const std::string &)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    return fd < 0 ? -1 : close(fd);
}

int plant_link(const std::string &path, const std::string &target)
{
    return symlink(target.c_str(), path.c_str());
}

int plant_fifo(const std::string &path, const std::string &)
{
    return mkfifo(path.c_str(), 0644);
}

// When the folder of the set cannot be had, nothing moves: the earlier
// run's files stay where they are (the new run appends to its working files
// and shifts its backups), the plain backups are still compressed there,
// and whatever has the folder's name is left as it is, a link never
// followed.
TEST_F(ArchiveTest, WithoutItsFolderTheSetTakesNothing)
{
    fix_time(MARCH_5_2014);
    struct Case {
        const char *what;
        StorageLocation loc;
        const char *folder;
        int mkdir_error;   // mkdir of the folder fails so, or
        int (*plant)(const std::string &folder, const std::string &outside);
    } cases[] = {
        {"no room for \"last\"", LOC_INTERNAL, "last", ENOSPC, nullptr},
        {"\"last\" a plain file", LOC_INTERNAL, "last", 0, plant_plain_file},
        {"\"last\" a link to a folder elsewhere", LOC_INTERNAL, "last", 0, plant_link},
        {"\"last\" a FIFO", LOC_INTERNAL, "last", 0, plant_fifo},
        {"no room for the numbered set", LOC_SECONDARY, "No.1_20140305070809", ENOSPC, nullptr},
        {"the numbered set a plain file", LOC_SECONDARY, "No.1_20140305070809", 0, plant_plain_file},
        {"the numbered set a link to a folder elsewhere", LOC_SECONDARY, "No.1_20140305070809", 0, plant_link},
    };
    std::string outside = make_outside_dir();
    for (const Case &c : cases) {
        std::string dir = log_dir(c.loc);
        std::filesystem::remove_all(dir);
        archive_record = {};
        fill_working_files(c.loc, "earlier ");
        write_file(dir + "/backup.0.log.main.txt", "plain backup\n");
        write_file(dir + "/backup.1.log.main.txt.gz", "compressed backup");
        std::string folder = dir + "/" + c.folder;
        if (c.plant != nullptr) {
            ASSERT_EQ(c.plant(folder, outside), 0) << c.what;
        }
        mkdir_fake.path = c.mkdir_error != 0 ? folder : "";
        mkdir_fake.error = c.mkdir_error;
        statfs_fake.path = dir;   // plenty of room, whatever this machine has
        statfs_fake.free_blocks = 1u << 30;
        statfs_fake.block_size = 4096;

        std::string log = capture_archive(c.loc);
        EXPECT_NE(log.find("E/morvex"), std::string::npos) << c.what << ": " << log;
        EXPECT_NE(log.find("Archive set " + folder + " cannot be made"), std::string::npos) << c.what << ": " << log;
        for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
            EXPECT_EQ(read_file(log_file(c.loc, i)), std::string("earlier ") + channel_file_names[i].text + "\n")
                << c.what;
        EXPECT_EQ(read_file(dir + "/backup.1.log.main.txt.gz"), "compressed backup") << c.what;
        compression_finish_all();
        EXPECT_EQ(gunzip(dir + "/backup.0.log.main.txt.gz"), "plain backup\n") << c.what;
        EXPECT_EQ(entries(outside), (std::vector<std::string>{"precious"})) << c.what;
        EXPECT_EQ(read_file(outside + "/precious"), "keep me") << c.what;
        struct stat st;
        EXPECT_TRUE(c.plant == nullptr ? lstat(folder.c_str(), &st) != 0 : !is_dir(folder)) << c.what;
    }
}

TEST(LowSpace, BelowOneGibibyte)
{
    struct Case {
        uint64_t free_bytes;
        int low;
    } cases[] = {
        {0, 1},
        {1073741823, 1},
        {1073741824, 0},
        {8589934592ull, 0},   // 8 GiB: what a 32-bit product would see as 0
        {UINT64_MAX, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(low_space(c.free_bytes), c.low) << c.free_bytes;
}

TEST_F(ArchiveTest, InternalLocationKeepsOneSetLast)
{
    std::string dir = log_dir(LOC_INTERNAL);
    std::string last = dir + "/last";
    make_log_dir(LOC_INTERNAL);
    write_file(dir + "/log.main.txt", "main now\n");
    write_file(dir + "/log.kernel.txt", "kernel now\n");
    write_file(dir + "/backup.0.log.main.txt", "uncompressed leftover");
    ASSERT_EQ(mkdir(last.c_str(), 0750), 0);
    write_file(last + "/log.main.txt.gz", "replaced");
    write_file(last + "/backup.7.log.main.txt.gz", "from a longer run");
    ASSERT_EQ(mkdir((last + "/No.3_x").c_str(), 0750), 0);
    write_file(dir + "/backup.0.log.radio.txt.gz", "");
    compress_file((dir + "/backup.0.log.main.txt").c_str());

    archive_location(LOC_INTERNAL);
    compression_finish_all();

    EXPECT_EQ(gunzip(last + "/log.main.txt.gz"), "main now\n");
    EXPECT_EQ(gunzip(last + "/log.kernel.txt.gz"), "kernel now\n");
    // Archiving waits for no compression: the backup that one held stays,
    // compressed where it was, for the next start to archive.
    EXPECT_EQ(gunzip(dir + "/backup.0.log.main.txt.gz"), "uncompressed leftover");
    EXPECT_FALSE(exists(last + "/backup.0.log.main.txt.gz"));
    EXPECT_EQ(read_file(last + "/backup.7.log.main.txt.gz"), "from a longer run");
    EXPECT_TRUE(exists(last + "/backup.0.log.radio.txt.gz"));
    EXPECT_FALSE(exists(last + "/No.3_x"));
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"backup.0.log.main.txt.gz", "last"}));
    EXPECT_EQ(archive_record.archived_mask, 0u);

    // Every start archives it again; there is no bit for it.
    write_file(dir + "/log.main.txt", "next run\n");
    archive_location(LOC_INTERNAL);
    compression_finish_all();
    EXPECT_EQ(gunzip(last + "/log.main.txt.gz"), "next run\n");
}

TEST_F(ArchiveTest, InternalLocationCreatesLast)
{
    make_log_dir(LOC_INTERNAL);
    write_file(log_file(LOC_INTERNAL, CH_RADIO), "radio\n");
    archive_location(LOC_INTERNAL);
    compression_finish_all();
    EXPECT_EQ(mode_of(log_dir(LOC_INTERNAL) + "/last"), 0750u);
    EXPECT_EQ(gunzip(log_dir(LOC_INTERNAL) + "/last/log.radio.txt.gz"), "radio\n");
}

TEST_F(ArchiveTest, RemovableLocationMakesANumberedSet)
{
    fix_time(MARCH_5_2014);
    std::string dir = log_dir(LOC_SECONDARY);
    fill_working_files(LOC_SECONDARY, "earlier ");
    write_file(dir + "/backup.0.log.main.txt.gz", "backup zero");
    make_sets(dir, {"No.3_a", "No.7_b", "No.12_c"});
    config.backup_sets = 3;
    statfs_fake.path = dir;   // plenty of room, whatever this machine has
    statfs_fake.free_blocks = 1u << 30;
    statfs_fake.block_size = 4096;

    EXPECT_EQ(capture_archive(LOC_SECONDARY), "");
    compression_finish_all();

    std::string set = dir + "/No.13_20140305070809";
    ASSERT_TRUE(is_dir(set));
    EXPECT_EQ(mode_of(set), 0750u);
    EXPECT_FALSE(exists(dir + "/No.3_a"));
    EXPECT_TRUE(is_dir(dir + "/No.7_b"));
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        std::string name = channel_file_names[i].text;
        EXPECT_EQ(gunzip(set + "/" + name + ".gz"), "earlier " + name + "\n");
        EXPECT_EQ(mode_of(set + "/" + name + ".gz"), 0640u);
        EXPECT_FALSE(exists(log_file(LOC_SECONDARY, i)));
    }
    EXPECT_EQ(read_file(set + "/backup.0.log.main.txt.gz"), "backup zero");
    EXPECT_EQ(archive_record.archived_mask, 1u);
    EXPECT_EQ(config.backup_sets, 3);

    // Once per process: a second mount of the card archives nothing.
    write_file(log_file(LOC_SECONDARY, CH_MAIN), "written since\n");
    archive_location(LOC_SECONDARY);
    EXPECT_EQ(read_file(log_file(LOC_SECONDARY, CH_MAIN)), "written since\n");
    EXPECT_EQ(entries(dir).size(), 4u);   // No.7, No.12, No.13 and the working file
}

TEST_F(ArchiveTest, SequenceNumbersOfNewSets)
{
    struct Case {
        std::vector<std::string> sets;
        const char *new_set;
    } cases[] = {
        {{}, "No.1_20140305070809"},
        {{"No.abc"}, "No.1_20140305070809"},
        {{"No.2147483646_x"}, "No.0_20140305070809"},
        {{"No.99999999999_x"}, "No.1_20140305070809"},   // counts as 2147483647; one more wraps to 1
    };
    fix_time(MARCH_5_2014);
    for (const Case &c : cases) {
        archive_record = {};
        std::filesystem::remove_all(log_dir(LOC_EXTERNAL));
        fill_working_files(LOC_EXTERNAL, "e ");
        make_sets(log_dir(LOC_EXTERNAL), c.sets);
        archive_location(LOC_EXTERNAL);
        EXPECT_TRUE(is_dir(log_dir(LOC_EXTERNAL) + "/" + c.new_set)) << c.new_set;
        EXPECT_EQ(archive_record.archived_mask, 2u);
    }
}

TEST_F(ArchiveTest, SetFolderCarriesTheLocalTime)
{
    time_t before = time(nullptr);
    fill_working_files(LOC_EXTERNAL, "e ");
    archive_location(LOC_EXTERNAL);
    time_t after = time(nullptr);
    std::vector<std::string> names = entries(log_dir(LOC_EXTERNAL));
    ASSERT_EQ(names.size(), 1u);
    const std::string prefix = "No.1_";
    ASSERT_EQ(names[0].size(), prefix.size() + 14) << names[0];
    ASSERT_EQ(names[0].compare(0, prefix.size(), prefix), 0) << names[0];
    std::string when = names[0].substr(prefix.size());
    ASSERT_EQ(when.find_first_not_of("0123456789"), std::string::npos) << names[0];
    auto stamp = [](time_t t) {
        char buf[32];
        strftime(buf, sizeof buf, "%Y%m%d%H%M%S", gmtime(&t));
        return std::string(buf);
    };
    EXPECT_GE(when, stamp(before));
    EXPECT_LE(when, stamp(after));
}

TEST_F(ArchiveTest, NoLocalTimeUsesLast)
{
    if (sizeof(time_t) < 8)
        GTEST_SKIP() << "every 32-bit time breaks down";
    fix_time(static_cast<time_t>(INT64_MAX));
    fill_working_files(LOC_EXTERNAL, "e ");
    archive_location(LOC_EXTERNAL);
    compression_finish_all();
    EXPECT_EQ(gunzip(log_dir(LOC_EXTERNAL) + "/last/log.main.txt.gz"), "e log.main.txt\n");
}

TEST_F(ArchiveTest, AllWorkingFilesMissingPrunesButMakesNoSet)
{
    std::string dir = log_dir(LOC_SECONDARY);
    make_log_dir(LOC_SECONDARY);
    make_sets(dir, {"No.1_a", "No.2_b", "No.3_c"});
    write_file(dir + "/backup.0.log.main.txt.gz", "left");
    config.backup_sets = 3;
    archive_location(LOC_SECONDARY);
    prune_now(LOC_SECONDARY);
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"No.2_b", "No.3_c", "backup.0.log.main.txt.gz"}));
    EXPECT_EQ(archive_record.archived_mask, 1u);
}

TEST_F(ArchiveTest, MissingLogDirectoryLeavesTheCardUnarchived)
{
    archive_location(LOC_SECONDARY);
    EXPECT_EQ(archive_record.archived_mask, 0u);
    drop_location(LOC_EXTERNAL);
    archive_location(LOC_EXTERNAL);
    EXPECT_EQ(archive_record.archived_mask, 0u);
    archive_location(static_cast<StorageLocation>(3));
    archive_location(static_cast<StorageLocation>(-1));
    EXPECT_EQ(archive_record.archived_mask, 0u);
    EXPECT_TRUE(entries(root(LOC_SECONDARY)).empty());
}

TEST_F(ArchiveTest, FailedStatfsIsReportedAndPruningUsesTheConfiguredNumber)
{
    std::string dir = log_dir(LOC_EXTERNAL);
    fill_working_files(LOC_EXTERNAL, "e ");
    make_sets(dir, {"No.1_a", "No.2_b", "No.3_c"});
    config.backup_sets = 3;
    statfs_fake.path = dir;
    statfs_fake.error = EIO;
    std::string log = capture_archive(LOC_EXTERNAL);
    EXPECT_NE(log.find("E/morvex"), std::string::npos) << log;
    EXPECT_NE(log.find("Error on morvex statfs: " + dir + " errno=5(" + strerror(EIO) + ")"), std::string::npos)
        << log;
    EXPECT_EQ(config.backup_sets, 3);
    EXPECT_FALSE(exists(dir + "/No.1_a"));
    EXPECT_TRUE(is_dir(dir + "/No.2_b"));
    EXPECT_EQ(archive_record.archived_mask, 2u);
}

TEST_F(ArchiveTest, LowSpaceRaisesTheSetCountToTen)
{
    struct Case {
        unsigned long long free_blocks;
        unsigned long block_size;
        bool low;
    } cases[] = {
        {1073741824, 1, false},
        {1073741823, 1, true},
        {262143, 4096, true},
        {2097152, 4096, false},    // 8 GiB: a 32-bit product would be 0
        {1048576, 4096, false},    // 4 GiB: a 32-bit product would be 0
    };
    for (const Case &c : cases) {
        archive_record = {};
        config.backup_sets = 3;
        std::filesystem::remove_all(log_dir(LOC_SECONDARY));
        fill_working_files(LOC_SECONDARY, "s ");
        make_sets(log_dir(LOC_SECONDARY), {"No.1_a", "No.2_b", "No.3_c"});
        statfs_fake.path = log_dir(LOC_SECONDARY);
        statfs_fake.free_blocks = c.free_blocks;
        statfs_fake.block_size = c.block_size;
        std::string log = capture_archive(LOC_SECONDARY);
        std::string warning =
            log_dir(LOC_SECONDARY) + " free space size < 1G, only save the lastest 10 log folders";
        if (c.low) {
            EXPECT_NE(log.find("W/morvex"), std::string::npos) << log;
            EXPECT_NE(log.find(warning), std::string::npos) << log;
            EXPECT_EQ(archive_record.sets_kept, 10);
            EXPECT_EQ(config.backup_sets, 3) << "the configuration stays as it was given";
            EXPECT_TRUE(is_dir(log_dir(LOC_SECONDARY) + "/No.1_a")) << "pruned with the old number";
        } else {
            EXPECT_EQ(log, "") << c.free_blocks << " x " << c.block_size;
            EXPECT_EQ(archive_record.sets_kept, 0);
            EXPECT_EQ(config.backup_sets, 3);
            EXPECT_FALSE(exists(log_dir(LOC_SECONDARY) + "/No.1_a"));
        }
    }
}

// The default number of sets holds from the nearly full card on: a card
// archived after it, with room to spare, is pruned to it too.
TEST_F(ArchiveTest, LowSpaceCountHoldsForTheCardsArchivedLater)
{
    config.backup_sets = 3;
    fill_working_files(LOC_SECONDARY, "s ");
    statfs_fake.path = log_dir(LOC_SECONDARY);
    statfs_fake.free_blocks = 1;
    statfs_fake.block_size = 4096;
    capture_archive(LOC_SECONDARY);

    fill_working_files(LOC_EXTERNAL, "e ");
    make_sets(log_dir(LOC_EXTERNAL), {"No.1_a", "No.2_b", "No.3_c"});
    statfs_fake.path = log_dir(LOC_EXTERNAL);
    statfs_fake.free_blocks = 1u << 30;
    EXPECT_EQ(capture_archive(LOC_EXTERNAL), "");
    EXPECT_TRUE(is_dir(log_dir(LOC_EXTERNAL) + "/No.1_a")) << "pruned to 3 sets, not 10";
    EXPECT_EQ(archive_record.archived_mask, 3u);
}

// What archive_location returns is what it did: 1 when it took the log
// directory's earlier run, whatever it found there, and 0 when it had
// nothing to do.
TEST_F(ArchiveTest, ArchiveLocationSaysWhetherItArchived)
{
    enum Found { EARLIER_FILES, NO_LOG_DIR, ARCHIVED_BEFORE, EMPTY_LOG_DIR, NO_ROOT };
    struct Case {
        const char *what;
        StorageLocation loc;
        Found found;
        int archived;
    };
    const Case cases[] = {
        {"internal storage with earlier files", LOC_INTERNAL, EARLIER_FILES, 1},
        {"internal storage without a log directory", LOC_INTERNAL, NO_LOG_DIR, 0},
        {"a card with earlier files", LOC_SECONDARY, EARLIER_FILES, 1},
        {"a card archived before", LOC_SECONDARY, ARCHIVED_BEFORE, 0},
        {"a card whose log directory holds no working file", LOC_EXTERNAL, EMPTY_LOG_DIR, 1},
        {"a card without a log directory", LOC_EXTERNAL, NO_LOG_DIR, 0},
        {"a card that is not there", LOC_EXTERNAL, NO_ROOT, 0},
        {"no location", static_cast<StorageLocation>(3), NO_LOG_DIR, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        archive_record = {};
        for (StorageLocation loc : {LOC_INTERNAL, LOC_EXTERNAL, LOC_SECONDARY}) {
            if (log_dirs[loc] != nullptr)
                std::filesystem::remove_all(log_dir(loc));
        }
        switch (c.found) {
        case EARLIER_FILES: fill_working_files(c.loc, "earlier "); break;
        case ARCHIVED_BEFORE:
            fill_working_files(c.loc, "earlier ");
            archive_record.archived_mask = 1;
            break;
        case EMPTY_LOG_DIR: make_log_dir(c.loc); break;
        case NO_ROOT: drop_location(c.loc); break;
        case NO_LOG_DIR: break;
        }
        EXPECT_EQ(archive_location(c.loc), c.archived);
        compression_finish_all();
    }
}

}  // namespace
