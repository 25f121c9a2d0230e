// The storage budget: its arithmetic, and what a check removes, in which
// order, and what it never touches.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "files/compress_queue.h"
#include "files/files.h"
#include "files/files_testing.h"
#include "tests/daemon/storage_fixture.h"

namespace {

using namespace morvex_test;

// Checks the storage budget from its arithmetic up to real removals. The table tests pass plain
// figures to budget_limits, over_budget and room_after and compare results around the boundaries.
// The fixture tests plant working files, backups and sets in a log directory, run budget_check on
// it, then compare the entries left and the text on stderr. Files and held jobs must be in place
// before the check, because a queued compression is what keeps an otherwise removable file or set.
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1073741824;

// A share is a figure and a unit: 1 for percent of the file system, 0 for MiB. A percentage
// maximum is capped, while MiB figures and the free minimum are not. Percentages round down: a
// tenth of 1073741824 is 107374182.4, so 107374182. For UINT64_MAX the product with 99 would
// overflow, so hundreds and remainder are scaled apart; the remainder 15 adds 15 * 99 / 100 = 14.
// A figure of 0 means no rule, but 10 % of an empty file system is a real maximum of 0.
TEST(BudgetLimits, SharesOfTheFileSystem)
{
    struct Case {
        const char *what;
        uint64_t fs_bytes;
        StorageShare max_use;
        StorageShare keep_free;
        uint64_t expected_max;
        uint64_t expected_free;
    };
    const Case cases[] = {
        {"a phone's 100 GiB: the cap", 100 * kGiB, {10, 1}, {15, 1}, MAX_USE_CAP_BYTES, 15 * kGiB},
        {"1 GiB: a tenth, rounded down", kGiB, {10, 1}, {15, 1}, 107374182, 161061273},
        {"5 GiB: a tenth is the cap", 5 * kGiB, {10, 1}, {15, 1}, MAX_USE_CAP_BYTES, 805306368},
        {"100 % of a small card", 8 * kMiB, {100, 1}, {0, 1}, 8 * kMiB, 0},
        {"MiB are not capped", 100 * kGiB, {2048, 0}, {300, 0}, 2 * kGiB, 300 * kMiB},
        {"the largest MiB figure", kGiB, {INT32_MAX, 0}, {INT32_MAX, 0}, uint64_t(INT32_MAX) * kMiB,
         uint64_t(INT32_MAX) * kMiB},
        {"0 turns either rule off", 100 * kGiB, {0, 0}, {0, 1}, NO_MAX_USE, 0},
        {"0 % too", 100 * kGiB, {0, 1}, {0, 0}, NO_MAX_USE, 0},
        {"a file system too large to multiply", UINT64_MAX, {99, 1}, {99, 1}, MAX_USE_CAP_BYTES,
         UINT64_MAX / 100 * 99 + UINT64_MAX % 100 * 99 / 100},
        {"an empty figure", 0, {10, 1}, {15, 1}, 0, 0},
    };
    for (const Case &c : cases) {
        BudgetLimits limits = budget_limits(c.fs_bytes, c.max_use, c.keep_free);
        EXPECT_EQ(limits.max_use, c.expected_max) << c.what;
        EXPECT_EQ(limits.keep_free, c.expected_free) << c.what;
    }
}

// Both rules count the headroom as already written, and equality is still within the budget: 50
// used + 50 headroom fills 100, 51 + 50 does not fit. Likewise 150 of room less 50 leaves the 100
// to keep free, 149 leaves 99. With no minimum, too little room for the headroom is not over. The
// last case puts both sums exactly at UINT64_MAX, where careless addition would be one byte from
// wrapping.
TEST(BudgetLimits, OverWhenAWholeWorkingSetWouldNotFit)
{
    struct Case {
        const char *what;
        BudgetLimits limits;
        uint64_t used;
        uint64_t room;
        uint64_t headroom;
        int over;
    };
    const Case cases[] = {
        {"within both", {100, 100}, 40, 1000, 50, 0},
        {"a working set fills the maximum exactly", {100, 100}, 50, 1000, 50, 0},
        {"one byte more", {100, 100}, 51, 1000, 50, 1},
        {"above the maximum already", {100, 100}, 101, 1000, 0, 1},
        {"a working set leaves the minimum free exactly", {1000, 100}, 0, 150, 50, 0},
        {"one byte less free", {1000, 100}, 0, 149, 50, 1},
        {"below the minimum already", {1000, 100}, 0, 99, 0, 1},
        {"no room at all", {1000, 100}, 0, 0, 0, 1},
        {"a working set larger than the maximum", {100, 0}, 0, 1000, 101, 1},
        {"no maximum", {NO_MAX_USE, 0}, UINT64_MAX, 0, UINT64_MAX, 0},
        {"no minimum, no room", {NO_MAX_USE, 0}, 0, 0, 10, 0},
        {"the largest figures", {UINT64_MAX, UINT64_MAX - 1}, UINT64_MAX - 1, UINT64_MAX, 1, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(over_budget(c.limits, c.used, c.room, c.headroom), c.over) << c.what;
}

// Freed bytes count in whole blocks, and the reserve is taken off afterwards without going below
// 0. With 10 free blocks and a reserve of 20, freeing 40960 bytes gives 20 - 20 = 0 blocks, and
// 45056 bytes gives 21 - 20 = 1 block, 4096 bytes. A block size of 0 must yield 0 rather than a
// division by zero.
TEST(RoomAfter, OnlyWholeBlocksAboveTheReserveAreRoom)
{
    struct Case {
        const char *what;
        RoomFigures room;
        uint64_t freed;
        uint64_t expected;
    };
    const Case cases[] = {
        {"free blocks, no reserve", {4096, 100, 10, 0}, 0, 40960},
        {"part of a block gives nothing", {4096, 100, 10, 0}, 4095, 40960},
        {"two blocks more", {4096, 100, 10, 0}, 8192, 49152},
        {"filled into the reserve", {4096, 100, 10, 20}, 0, 0},
        {"freed up to the reserve", {4096, 100, 10, 20}, 40960, 0},
        {"one block past it", {4096, 100, 10, 20}, 45056, 4096},
        {"no block size", {0, 100, 10, 0}, 4096, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(room_after(c.room, c.freed), c.expected) << c.what;
}

// A card of 1 MiB rotations whose log directory holds more than its budget:
// the oldest backups go (highest number first, all streams alike), then the
// oldest sets by number; a working file, a file or set that a compression
// holds, "last" while older sets could go, and a name the daemon did not
// make all stay.
class BudgetCheck : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        config.set_size_mb = 1;
        // 2 MiB at most, less the 1 MiB working set that must still fit, lets 1 MiB of logs stay.
        // The free minimum is off, so the result does not depend on the disk the test runs on.
        config.max_use = {2, 0};
        config.keep_free = {0, 0};
        make_log_dir(LOC_SECONDARY);
        dir = log_dir(LOC_SECONDARY);
    }
    void TearDown() override
    {
        // Jobs queued just to hold files are still waiting when a test ends, so the queue is
        // emptied before the base class takes its storage down.
        compression_abandon();
        compression_finish_all();
        StorageTest::TearDown();
    }

    // The bytes are plain 'x' even under a .gz name, as the check goes by names and sizes.
    void plant(const std::string &path, uint64_t bytes) { write_file(path, std::string(size_t(bytes), 'x')); }
    void plant_set(const std::string &name, uint64_t bytes)
    {
        ASSERT_EQ(mkdir((dir + "/" + name).c_str(), 0750), 0);
        plant(dir + "/" + name + "/log.main.txt.gz", bytes);
    }
    std::string backup(int n, const char *file) const
    {
        return dir + "/backup." + std::to_string(n) + "." + file + ".gz";
    }
    // The working files, and `numbers` backups of every stream.
    void plant_run(uint64_t working_bytes, int numbers, uint64_t backup_bytes)
    {
        for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
            plant(log_file(LOC_SECONDARY, i), working_bytes);
        for (int n = 0; n < numbers; n++)
            for (const ChannelName &f : channel_file_names)
                plant(backup(n, f.text), backup_bytes);
    }

    std::string dir;
};

TEST_F(BudgetCheck, OldestBackupsThenOldestSetsGoUntilAWorkingSetFits)
{
    plant_run(40 * kKiB, 4, 20 * kKiB);
    const std::string held = dir + "/backup.0.log.main.txt";   // being compressed
    // The .gz goes so that backup 0 of main exists in its plain, held form alone; this is why 23
    // of the 24 backups are removed.
    ASSERT_EQ(unlink(backup(0, "log.main.txt").c_str()), 0);
    plant(held, 20 * kKiB);
    ASSERT_EQ(queue_compression(held.c_str(), JOB_COMPRESS, FROM_ROTATION), 0);
    plant_set("No.5_20240101000000", 100 * kKiB);
    const std::string held_in_set = dir + "/No.5_20240101000000/backup.0.log.main.txt";
    plant(held_in_set, 4 * kKiB);
    // One queued file holds the whole set around it. No.5 has the lowest number and would
    // otherwise be the first set to go.
    ASSERT_EQ(queue_compression(held_in_set.c_str(), JOB_COMPRESS, FROM_RECOVERY), 0);
    plant_set("No.9_20240102000000", 300 * kKiB);
    plant_set("No.10_20240103000000", 300 * kKiB);
    plant_set("No.11_20240104000000", 300 * kKiB);
    plant_set(LAST_SET, 100 * kKiB);
    plant(dir + "/notes.txt", 100 * kKiB);   // not the daemon's: it counts, and stays

    // About 1.8 MiB in all; 1 MiB may stay beside a whole working set of
    // 1 MiB. Every backup but the held one gives 380 KiB, sets No.9 and
    // No.10 600 KiB more; then 0.85 MiB are left.
    testing::internal::CaptureStderr();
    // The planted contents add up to 1924 KiB. Without the 23 free backups 1464 KiB are left,
    // without No.9 1164, and without No.10 864, which is under 1024, so No.11 and "last" stay.
    // No.9 going before No.10 shows that sets are ordered by number, not as text.
    budget_check(LOC_SECONDARY);
    std::string err = testing::internal::GetCapturedStderr();

    std::vector<std::string> expected = {
        "No.11_20240104000000", "No.5_20240101000000", "backup.0.log.main.txt", "last",   "log.crash.txt",
        "log.events.txt",       "log.kernel.txt",      "log.main.txt",          "log.radio.txt",  "log.system.txt",
        "notes.txt",
    };
    EXPECT_EQ(entries(dir), expected);
    EXPECT_EQ(read_file(held_in_set).size(), 4 * kKiB);
    EXPECT_EQ(count_of(err, "Storage budget of " + dir + ": "), 1u) << err;
    EXPECT_NE(err.find(": 23 backup files (numbers 0 to 3) and 2 archive sets (No.9_20240102000000 to "
                       "No.10_20240103000000) removed, over the maximum: the logs took "),
              std::string::npos)
        << err;
    // The amounts used and free vary with the file system, so just the fixed text around them is
    // compared.
    EXPECT_NE(err.find(" KiB (at most: 2048 KiB) and "), std::string::npos) << err;
    EXPECT_NE(err.find(" KiB were free (kept free: none), "), std::string::npos) << err;
    EXPECT_NE(err.find("with room for a working set of 1024 KiB"), std::string::npos) << err;
}

// With nothing over the budget a check removes nothing and says nothing;
// with the free minimum out of reach it removes all it may and no more.
TEST_F(BudgetCheck, NothingGoesWithinTheBudgetAndAllThatMayGoBelowTheFreeMinimum)
{
    // 48 KiB of working files, 144 KiB of backups and two sets of 8 KiB make 208 KiB, well under
    // the 1 MiB that may stay.
    plant_run(8 * kKiB, 3, 8 * kKiB);
    plant_set("No.1_20240101000000", 8 * kKiB);
    plant_set(LAST_SET, 8 * kKiB);
    const std::vector<std::string> before = entries(dir);

    testing::internal::CaptureStderr();
    budget_check(LOC_SECONDARY);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(entries(dir), before);

    config.max_use = {0, 0};
    config.keep_free = {INT32_MAX, 0};   // more than any file system here has
    testing::internal::CaptureStderr();
    budget_check(LOC_SECONDARY);
    std::string err = testing::internal::GetCapturedStderr();
    const std::vector<std::string> working = {"log.crash.txt", "log.events.txt", "log.kernel.txt", "log.main.txt",
                                              "log.radio.txt", "log.system.txt"};
    // With no numbered set left to go before it, "last" is removed as well; the working files stay
    // although the minimum is still not met.
    EXPECT_EQ(entries(dir), working);
    EXPECT_NE(err.find(": 18 backup files (numbers 0 to 2) and 2 archive sets (No.1_20240101000000 to last) removed, "
                       "below the free minimum: "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("(at most: no maximum)"), std::string::npos) << err;
    // The minimum is configured in MiB but reported in KiB; the cast keeps the product out of
    // 32-bit arithmetic.
    EXPECT_NE(err.find(" KiB were free (kept free: " + std::to_string(uint64_t(INT32_MAX) * 1024) + " KiB)"),
              std::string::npos)
        << err;

    testing::internal::CaptureStderr();
    budget_check(LOC_SECONDARY);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing left to remove: nothing to say";
}

TEST_F(BudgetCheck, NoLogDirectoryNothingToCheck)
{
    drop_location(LOC_EXTERNAL);
    // The dropped location and the arbitrary 9 are tested by the calls returning at all; for the
    // directory not made yet, the check must not create it.
    budget_check(LOC_EXTERNAL);
    budget_check(static_cast<StorageLocation>(9));
    budget_check(LOC_INTERNAL);   // not made yet
    EXPECT_FALSE(exists(log_dir(LOC_INTERNAL)));
}

}  // namespace
