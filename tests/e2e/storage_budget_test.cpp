// What the log files may take of a storage, as a device shows it.
//
// A full storage gives up only the backups whose removal lets the text be
// written: on an ext4 card filled into the blocks it keeps for root, no
// removal gives the daemon (the log user) room, and none is made.
//
// And a log directory keeps to its budget over days of rotations and
// boots: at most its maximum, never below the free minimum, the newest
// text always kept, the oldest backups and then the oldest archive sets
// gone.
#include "tests/e2e/fault_support.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace fault_e2e;
using storage_e2e::boot;
using storage_e2e::logger_of;
using storage_e2e::main_file;
using storage_e2e::MainLines;
using storage_e2e::shut_down;

constexpr long long kKiB = 1024;
constexpr long long kMiB = 1048576;
constexpr int kBackups = 12;

#define REQUIRE_EXT4_IMAGE(image)                                              \
    do {                                                                       \
        if (!(image).why_not().empty())                                        \
            GTEST_SKIP() << "no ext4 loop image here: " << (image).why_not();  \
    } while (0)

std::string backup_of(const std::string &log_dir, int n)
{
    return log_dir + "/backup." + std::to_string(n) + ".log.main.txt.gz";
}

// The numbers of the main log's backups, compressed or not (the last
// rotation of a run may come with its last writes, and its backup is then
// compressed at the next start).
std::vector<int> backups_left(const std::string &log_dir)
{
    std::vector<int> left;
    for (int n = 0; n < kBackups; n++) {
        const std::string gz = backup_of(log_dir, n);
        if (mvxtest::file_exists(gz) || mvxtest::file_exists(gz.substr(0, gz.size() - 3)))
            left.push_back(n);
    }
    return left;
}

enum class Fill {
    ByRoot,                 // into the reserve, while the daemon runs
    ByTheLogUser,           // up to the reserve, while the daemon runs
    ByRootBeforeTheStart,   // the daemon never saw the card with room
};

struct ReserveCase {
    const char *name;
    long long backup_bytes;   // each of the twelve backups of the main log
    Fill fill;
    bool text_waits;          // the storage stays full for the daemon
    int least_removed;        // of the twelve, the highest numbers
    int most_removed;
};

void PrintTo(const ReserveCase &c, std::ostream *os)
{
    *os << c.name;
}

class ReservedBlocks : public ::testing::TestWithParam<ReserveCase> {};

// A 16 MiB card with 5 % of its blocks (and ext4's own reserve) kept for
// root: about 1.1 MiB that the daemon can never write to.
TEST_P(ReservedBlocks, OnlyBackupsWhoseRemovalLetsTheTextThroughGo)
{
    const ReserveCase &c = GetParam();
    DaemonSession s;
    FAULT_REQUIRE_PRIVATE_MOUNTS();
    storage_e2e::quick_flush(s);
    const std::string card = s.make_card("sdcard1");
    Ext4Image image(s.path("card.img"), card, 16 * kMiB, 5);
    REQUIRE_EXT4_IMAGE(image);
    const std::string log_dir = logger_of(card);
    storage_e2e::plant_dir(log_dir);
    for (int n = 0; n < kBackups; n++)
        plant_gzip(backup_of(log_dir, n), size_t(c.backup_bytes), unsigned(n + 1));
    const std::string filler = card + "/filler";
    if (c.fill == Fill::ByRootBeforeTheStart)
        fill_up(filler);
    const std::vector<std::string> args = without_budget({"-c", "m", "-x", "-s", "1"});
    ASSERT_TRUE(boot(s, args, {{"SECONDARY_STORAGE", card}}));
    MainLines lines(s);
    if (c.fill != Fill::ByRootBeforeTheStart) {
        std::vector<long> before = send_and_drain(s, lines, "before", 10, 500);
        ASSERT_TRUE(mvxtest::wait_file_contains(main_file(log_dir), lines.sent()[size_t(before.back())]));
    }
    if (c.fill == Fill::ByRoot)
        fill_up(filler);
    if (c.fill == Fill::ByTheLogUser)
        fill_up_as_log_user(filler);

    std::vector<long> full = send_and_drain(s, lines, "while full", 10, 500);   // more than a flush, less than a buffer
    if (c.text_waits) {
        ASSERT_TRUE(s.wait_stderr_contains(full_report(log_dir))) << s.stderr_text();
        // Writing is tried again at every quiet time-out (20 ms here): give
        // a vacuum that goes on removing the time to show it.
        std::this_thread::sleep_for(Millis(500));
    } else {
        ASSERT_TRUE(mvxtest::wait_file_contains(main_file(log_dir), lines.sent()[size_t(full.back())]))
            << s.stderr_text();
    }
    std::vector<int> left = backups_left(log_dir);
    int removed = kBackups - int(left.size());
    EXPECT_GE(removed, c.least_removed) << mvxtest::tree_text(log_dir);
    EXPECT_LE(removed, c.most_removed) << mvxtest::tree_text(log_dir);
    for (int n = 0; n < int(left.size()); n++)
        EXPECT_EQ(left[size_t(n)], n) << "the highest numbers go first";

    ASSERT_EQ(unlink(filler.c_str()), 0);
    if (c.text_waits) {
        ASSERT_TRUE(s.wait_stderr_contains(resumed_prefix(log_dir))) << s.stderr_text();
    }
    std::vector<long> after = send_and_drain(s, lines, "after", 10, 500);
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(log_dir), lines.sent()[size_t(after.back())]));
    ASSERT_TRUE(shut_down(s));
    Accounting a = account(mvxtest::read_file(main_file(log_dir)), lines.sent());
    EXPECT_TRUE(a.missing.empty()) << "what waited fitted its buffer: " << ::testing::PrintToString(a.missing);
    EXPECT_TRUE(a.twice.empty()) << ::testing::PrintToString(a.twice);
    EXPECT_TRUE(a.in_order);
    EXPECT_EQ(backups_left(log_dir), left) << "nothing went after the storage had room again";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReservedBlocks,
    ::testing::Values(
        // All twelve together (768 KiB) are less than the reserve: none goes.
        ReserveCase{"FilledByRootNoBackupHelps", 64 * kKiB, Fill::ByRoot, true, 0, 0},
        // Six of 160 KiB give more than the reserve and the text: those go.
        ReserveCase{"FilledByRootTheOldestThatHelpGo", 160 * kKiB, Fill::ByRoot, false, 6, 7},
        // Filled by the log user, only the reserve is left: the oldest
        // backup alone gives room.
        ReserveCase{"FilledByTheLogUserOneHelps", 64 * kKiB, Fill::ByTheLogUser, false, 1, 1},
        // Full when the daemon started, the card never showed its reserve:
        // the oldest backup goes, the text still finds no room, and that
        // was the last removal.
        ReserveCase{"FilledBeforeTheStartOneTriedThenNoMore", 64 * kKiB, Fill::ByRootBeforeTheStart, true, 1, 1}),
    [](const ::testing::TestParamInfo<ReserveCase> &info) { return std::string(info.param.name); });

// ---- the budget ----------------------------------------------------------------

// The bytes below a directory as the storage counts them, links not
// followed.
long long tree_bytes(const std::string &dir)
{
    long long bytes = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st;
        if (lstat(it->path().c_str(), &st) == 0)
            bytes += static_cast<long long>(st.st_blocks) * 512;
    }
    return bytes;
}

long long free_for_log_user(const std::string &dir)
{
    struct statvfs fs;
    if (statvfs(dir.c_str(), &fs) != 0)
        return -1;
    return static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
}

std::vector<long> set_numbers(const std::string &log_dir)
{
    std::vector<long> numbers;
    for (const std::string &set : storage_e2e::numbered_sets(log_dir))
        numbers.push_back(std::strtol(set.c_str() + 3, nullptr, 10));
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// Days of a device's life on a 24 MiB card that rotates at 1 MiB: three
// boots of five rotations, each boot archiving the one before, with at
// most 6 MiB for the logs and 6 MiB kept free. In the last boot an app
// fills most of the card, and the free minimum takes the oldest backups and
// then the oldest sets.
TEST(StorageBudget, DaysOfRotationsKeepTheMaximumTheFreeMinimumAndTheNewestText)
{
    DaemonSession s;
    FAULT_REQUIRE_PRIVATE_MOUNTS();
    storage_e2e::quick_flush(s);
    const std::string card = s.make_card("sdcard1");
    Tmpfs fs(card, 24 * kMiB);
    ASSERT_TRUE(fs.mounted());
    const std::string log_dir = logger_of(card);
    const long long most = 6 * kMiB;
    const long long keep_free = 6 * kMiB;
    const std::vector<std::string> args = {"-c", "m", "-x", "-s", "1", "-m", "6", "-k", "25%"};
    const Env env = {{"SECONDARY_STORAGE", card}};
    MainLines lines(s);
    std::mt19937 random(5);
    const std::string filler = card + "/an app's files";

    std::vector<size_t> sent_at_rotation;   // lines sent when each rotation had been seen
    auto rotate_once = [&]() {
        size_t seen = mvxtest::count_of(s.stderr_text(), "morvex_logfile_max=");
        while (mvxtest::count_of(s.stderr_text(), "morvex_logfile_max=") == seen) {
            for (int i = 0; i < 50; i++)
                lines.send(varied_words(random));
            ASSERT_TRUE(s.wait_drained(sim::Stream::main));
        }
        sent_at_rotation.push_back(lines.sent().size());
        ASSERT_TRUE(mvxtest::wait_compression_done(log_dir)) << mvxtest::tree_text(log_dir);
    };
    auto within_budget = [&](const std::string &when) {
        long long used = tree_bytes(log_dir);
        long long free = free_for_log_user(card);
        EXPECT_LE(used, most) << when << "\n" << mvxtest::tree_text(log_dir);
        EXPECT_GE(free, keep_free) << when << "\n" << mvxtest::tree_text(log_dir);
    };

    for (int day = 0; day < 3; day++) {
        ASSERT_TRUE(boot(s, args, env)) << s.stderr_text();
        within_budget("day " + std::to_string(day) + " after the start");
        for (int r = 0; r < 5; r++) {
            if (day == 2 && r == 3) {
                // The app leaves the logs about 8 MiB: 6 MiB kept free and a
                // working set of 1 MiB leave them 1 MiB.
                storage_e2e::plant_file(filler, std::string(size_t(15 * kMiB), 'a'));
            }
            rotate_once();
            if (::testing::Test::HasFatalFailure())
                return;
            if (day == 2 && r == 3) {
                // The budget's check follows the rotation's reopen, which
                // the compression may have been seen to end before.
                mvxtest::wait_until([&] {
                    return backups_left(log_dir) == std::vector<int>{0} && set_numbers(log_dir).empty();
                });
            }
            within_budget("day " + std::to_string(day) + ", rotation " + std::to_string(r));
            if (day == 2 && r == 3) {
                // The logs keep about 2 MiB now: every backup went but the
                // newest, and then every set (a boot of five rotations each).
                EXPECT_EQ(backups_left(log_dir), std::vector<int>{0}) << mvxtest::tree_text(log_dir);
                EXPECT_EQ(set_numbers(log_dir), std::vector<long>{}) << mvxtest::tree_text(log_dir);
            }
        }
        if (day < 2) {
            ASSERT_TRUE(shut_down(s));
        }
    }
    const std::string err = s.stderr_text();
    ASSERT_TRUE(shut_down(s));

    // What went was the oldest: the backups left are the newest numbers.
    EXPECT_NE(err.find("Storage budget of " + log_dir + ": "), std::string::npos) << err;
    EXPECT_NE(err.find(" removed, over the maximum: "), std::string::npos) << err;
    EXPECT_NE(err.find(" removed, below the free minimum: "), std::string::npos) << "the app's files: " << err;
    std::vector<int> left = backups_left(log_dir);
    ASSERT_FALSE(left.empty()) << mvxtest::tree_text(log_dir);
    for (int n = 0; n < int(left.size()); n++)
        EXPECT_EQ(left[size_t(n)], n) << mvxtest::tree_text(log_dir);
    EXPECT_EQ(set_numbers(log_dir), std::vector<long>{}) << mvxtest::tree_text(log_dir);

    // Every line of the last rotation on is stored, once and in order, and
    // so is all that is stored.
    std::string history = storage_e2e::history(log_dir);
    std::vector<long> stored = storage_e2e::sequence_numbers(history);
    ASSERT_FALSE(stored.empty());
    EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end()) &&
                std::adjacent_find(stored.begin(), stored.end()) == stored.end())
        << "in order, none twice";
    ASSERT_GE(sent_at_rotation.size(), 2u);
    const long newest_from = static_cast<long>(sent_at_rotation[sent_at_rotation.size() - 2]);
    const long total = static_cast<long>(lines.sent().size());
    long kept = static_cast<long>(std::count_if(stored.begin(), stored.end(), [&](long n) { return n >= newest_from; }));
    EXPECT_EQ(kept, total - newest_from) << "the newest text is stored whole";
    EXPECT_GT(stored.front(), 0) << "the oldest text made room";
}

}  // namespace
