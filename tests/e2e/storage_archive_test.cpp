// Archive sets as a device shows them after several boots: what a run left on
// a card goes into a numbered, time-stamped folder at the next start, only a
// bounded number of them stays, and internal storage keeps the previous run
// in "last".
#include "tests/e2e/storage_support.h"

#include <time.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace storage_e2e;

const std::vector<std::string> kWorkingArchive = {"log.events.txt.gz", "log.kernel.txt.gz", "log.main.txt.gz",
                                                  "log.radio.txt.gz", "log.system.txt.gz"};

// The time in a set's name ("No.N_YYYYMMDDhhmmss"), read as UTC.
time_t set_time(const std::string &name)
{
    std::string stamp = name.substr(name.find('_') + 1);
    struct tm t = {};
    t.tm_year = std::atoi(stamp.substr(0, 4).c_str()) - 1900;
    t.tm_mon = std::atoi(stamp.substr(4, 2).c_str()) - 1;
    t.tm_mday = std::atoi(stamp.substr(6, 2).c_str());
    t.tm_hour = std::atoi(stamp.substr(8, 2).c_str());
    t.tm_min = std::atoi(stamp.substr(10, 2).c_str());
    t.tm_sec = std::atoi(stamp.substr(12, 2).c_str());
    return timegm(&t);
}

long set_number(const std::string &name)
{
    return std::strtol(name.c_str() + 3, nullptr, 10);
}

std::vector<long> numbers_of(const std::vector<std::string> &sets)
{
    std::vector<long> n;
    for (const std::string &s : sets)
        n.push_back(set_number(s));
    return n;
}

// Five runs on one card with -b 3: each start puts the previous run into the
// next numbered set; from the fourth set on the lowest goes first.
TEST(StorageArchive, NumberedAcrossRestartsAndPrunedToTheBound)
{
    DaemonSession s;
    quick_flush(s);
    name_pruning(s);
    std::string card = s.make_card("sdcard1");
    std::string log_dir = logger_of(card);
    const Env env = {{"SECONDARY_STORAGE", card}};
    MainLines lines(s);
    std::vector<std::vector<std::string>> run_lines;
    const std::vector<std::vector<long>> expected_sets = {{}, {1}, {1, 2}, {1, 2, 3}, {2, 3, 4}};

    for (size_t run = 0; run < expected_sets.size(); run++) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        time_t started = time(nullptr);
        ASSERT_TRUE(boot(s, {"-c", "m", "-x", "-b", "3"}, env));
        time_t ready = time(nullptr);
        ASSERT_TRUE(wait_pruned(s));
        // The set is made before the sources open; its files are compressed
        // afterwards.
        ASSERT_TRUE(mvxtest::wait_compression_done(log_dir)) << mvxtest::tree_text(log_dir);

        std::vector<std::string> sets = numbered_sets(log_dir);
        EXPECT_EQ(numbers_of(sets), expected_sets[run]) << mvxtest::tree_text(log_dir);
        if (run > 0 && !sets.empty()) {
            const std::string &newest = sets.back();
            EXPECT_TRUE(is_numbered_set(newest)) << newest;
            EXPECT_GE(set_time(newest), started) << newest;
            EXPECT_LE(set_time(newest), ready) << newest;
            std::string set = log_dir + "/" + newest;
            EXPECT_EQ(mvxtest::list_tree(set), kWorkingArchive);
            EXPECT_EQ(sequence_numbers(mvxtest::read_gzip(set + "/log.main.txt.gz")), numbers_sent(run_lines.back()));
        }
        // Nothing of the earlier runs is left to be written over.
        EXPECT_EQ(mvxtest::file_size(main_file(log_dir)), 0);

        run_lines.push_back({});
        for (int i = 0; i < 3; i++)
            run_lines.back().push_back(lines.send("run " + std::to_string(run + 1) + " line " + std::to_string(i)));
        ASSERT_TRUE(mvxtest::wait_file_contains(main_file(log_dir), run_lines.back().back()));
        ASSERT_TRUE(shut_down(s));
    }

    // The first run's set is gone; the rest reads back in order.
    std::vector<std::string> kept;
    for (size_t run = 1; run < run_lines.size(); run++)
        kept.insert(kept.end(), run_lines[run].begin(), run_lines[run].end());
    EXPECT_EQ(sequence_numbers(history(log_dir)), numbers_sent(kept));
}

struct PruneCase {
    const char *name;
    const char *keep;   // -b
    // The planted sets that remain, "tie-first" and "tie-second" standing
    // for the two sets numbered 5 in the order the directory hands them out.
    std::vector<std::string> remaining;
    bool stuck = false;   // No.abc cannot be removed (its files cannot be unlinked)
};

void PrintTo(const PruneCase &c, std::ostream *os)
{
    *os << c.name;
}

class StorageArchivePrune : public ::testing::TestWithParam<PruneCase> {};

// Names that only look like sets, a folder "last", and two sets of one
// number, next to what an earlier run left: -b decides how many sets stay,
// and the new one is numbered above the highest seen.
TEST_P(StorageArchivePrune, LowestNumbersGoFirstAndOnlySetsCount)
{
    const PruneCase &c = GetParam();
    DaemonSession s;
    quick_flush(s);
    name_pruning(s);
    std::string card = s.make_card("sdcard1");
    std::string log_dir = logger_of(card);
    plant_dir(log_dir);
    for (const char *set : {"No.abc", "No.5_20240101000000", "No.5_20240102000000", "No.7_20240103000000", "last"}) {
        plant_dir(log_dir + "/" + set);
        plant_file(log_dir + "/" + set + "/log.main.txt.gz", std::string("held by ") + set + "\n");
    }
    plant_file(log_dir + "/No.1.txt", "a plain file, not a set\n");
    plant_file(main_file(log_dir), "what the earlier run wrote\n");
    // Handed back at the end, so that the session can clean up.
    struct Writable {
        std::string path;
        ~Writable() { chmod(path.c_str(), 0750); }
    } stuck{log_dir + "/No.abc"};
    if (c.stuck) {
        ASSERT_EQ(chmod(stuck.path.c_str(), 0555), 0);
    }

    std::vector<std::string> ties;
    for (const std::string &name : read_order(log_dir))
        if (name.rfind("No.5_", 0) == 0)
            ties.push_back(name);
    ASSERT_EQ(ties.size(), 2u);

    ASSERT_TRUE(boot(s, {"-c", "m", "-x", "-b", c.keep}, {{"SECONDARY_STORAGE", card}}));
    ASSERT_TRUE(wait_pruned(s));
    ASSERT_TRUE(mvxtest::wait_compression_done(log_dir)) << mvxtest::tree_text(log_dir);
    std::vector<std::string> expected;
    for (const std::string &r : c.remaining)
        expected.push_back(r == "tie-first" ? ties[0] : r == "tie-second" ? ties[1] : r);
    std::vector<std::string> present;
    for (const std::string &name : {std::string("No.abc"), ties[0], ties[1], std::string("No.7_20240103000000")})
        if (mvxtest::file_exists(log_dir + "/" + name))
            present.push_back(name);
    std::sort(expected.begin(), expected.end());
    std::sort(present.begin(), present.end());
    EXPECT_EQ(present, expected) << mvxtest::tree_text(log_dir);

    EXPECT_EQ(mvxtest::read_file(log_dir + "/No.1.txt"), "a plain file, not a set\n");
    EXPECT_EQ(mvxtest::read_gzip(log_dir + "/last/log.main.txt.gz"), "held by last\n");
    std::vector<std::string> sets = numbered_sets(log_dir);
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(set_number(sets.back()), 8) << mvxtest::tree_text(log_dir);
    EXPECT_EQ(mvxtest::read_gzip(log_dir + "/" + sets.back() + "/log.main.txt.gz"), "what the earlier run wrote\n");
    ASSERT_TRUE(shut_down(s));
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, StorageArchivePrune,
    ::testing::Values(
        PruneCase{"KeepTen", "10", {"No.abc", "tie-first", "tie-second", "No.7_20240103000000"}},
        // Four sets and room for two old ones: No.abc counts as set 0.
        PruneCase{"KeepThree", "3", {"tie-second", "No.7_20240103000000"}},
        PruneCase{"KeepTwo", "2", {"No.7_20240103000000"}},
        PruneCase{"KeepOne", "1", {}},
        // A bound below one keeps every set rather than none.
        PruneCase{"NegativeKeepsAll", "-1", {"No.abc", "tie-first", "tie-second", "No.7_20240103000000"}},
        // A set that outlives its removal still counts, and the next ones go
        // in its place; numbering goes on.
        PruneCase{"StuckSetIsPassedOver", "3", {"No.abc", "No.7_20240103000000"}, true},
        PruneCase{"StuckSetIsPassedOverKeepTwo", "2", {"No.abc"}, true}),
    [](const ::testing::TestParamInfo<PruneCase> &info) { return std::string(info.param.name); });

// Internal storage keeps one set, "last": each start replaces the files of
// the names the previous run brings and leaves the others alone.
TEST(StorageArchiveInternal, LastHoldsThePreviousRun)
{
    DaemonSession s;
    quick_flush(s);
    s.device().make_logger_dir();
    std::string log_dir = s.path("data/logger");
    std::string last = log_dir + "/last";
    plant_dir(last);
    plant_file(last + "/log.main.txt.gz", "from a run long ago\n");
    plant_file(last + "/backup.7.log.main.txt.gz", "a backup of a longer run\n");
    plant_dir(last + "/No.3_20240101000000");
    MainLines lines(s);

    std::vector<std::string> previous;
    for (int run = 1; run <= 3; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_TRUE(boot(s, {"-c", "m"}, {}));
        ASSERT_TRUE(mvxtest::wait_compression_done(log_dir)) << mvxtest::tree_text(log_dir);
        EXPECT_FALSE(mvxtest::file_exists(last + "/No.3_20240101000000")) << "a set inside last is pruned";
        EXPECT_EQ(mvxtest::read_gzip(last + "/backup.7.log.main.txt.gz"), "a backup of a longer run\n");
        std::string archived = mvxtest::read_gzip(last + "/log.main.txt.gz");
        if (run == 1) {
            EXPECT_EQ(archived, "from a run long ago\n");
        } else {
            EXPECT_EQ(sequence_numbers(archived), numbers_sent(previous)) << archived;
            for (const std::string &name : kWorkingArchive)
                EXPECT_TRUE(mvxtest::file_exists(last + "/" + name)) << name;
        }
        EXPECT_EQ(mvxtest::file_size(main_file(log_dir)), 0);

        previous.clear();
        for (int i = 0; i < 3; i++)
            previous.push_back(lines.send("run " + std::to_string(run) + " line " + std::to_string(i)));
        ASSERT_TRUE(mvxtest::wait_file_contains(main_file(log_dir), previous.back()));
        ASSERT_TRUE(shut_down(s));
    }
}

// ---- the low-space rule -----------------------------------------------------

constexpr long long kGiB = 1073741824;
constexpr int kPlantedSets = 10;

struct LowSpaceCase {
    const char *name;
    long long card_bytes;
    bool warned;
    std::vector<long> sets_after;   // with -b 3
};

void PrintTo(const LowSpaceCase &c, std::ostream *os)
{
    *os << c.name;
}

class StorageArchiveLowSpace : public ::testing::TestWithParam<LowSpaceCase> {};

// A card of an exact size: a tmpfs mounted at the card root in a mount
// namespace that only the daemon sees, holding ten sets of an earlier run
// and its empty working file, so that nothing takes a block before the daemon
// asks how much is free.
TEST_P(StorageArchiveLowSpace, BelowOneGibibyteTenSetsAreKept)
{
    const LowSpaceCase &c = GetParam();
    DaemonSession s;
    quick_flush(s);
    name_pruning(s);
    std::string card = s.make_card("sdcard1");
    STORAGE_REQUIRE_PRIVATE_MOUNTS(card);
    std::string log_dir = logger_of(card);
    RunMarks marks = marks_before_start(s);
    start_with_private_mounts(s, mount_card_command(card, c.card_bytes) + " && " +
                                     earlier_run_command(log_dir, kPlantedSets),
                              {"-c", "m", "-x", "-b", "3"}, {{"SECONDARY_STORAGE", card}});
    ASSERT_TRUE(wait_ready(s, marks));
    ASSERT_TRUE(wait_pruned(s));

    std::string seen = as_daemon_sees(s, log_dir);
    std::string warning =
        daemon_line('W', s.pid(), log_dir + " free space size < 1G, only save the lastest 10 log folders");
    std::string err = s.stderr_text();
    EXPECT_EQ(mvxtest::count_of(err, warning), c.warned ? 1u : 0u) << err;
    EXPECT_EQ(numbers_of(numbered_sets(seen)), c.sets_after) << mvxtest::tree_text(seen);
    EXPECT_FALSE(mvxtest::file_exists(log_dir + "/No.1_20240101000000")) << "the tmpfs was seen outside";
    ASSERT_TRUE(shut_down(s));
}

INSTANTIATE_TEST_SUITE_P(
    FreeSpace, StorageArchiveLowSpace,
    ::testing::Values(LowSpaceCase{"ExactlyOneGibibyte", kGiB, false, {9, 10, 11}},
                      LowSpaceCase{"OneBlockLess", kGiB - 4096, true, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}),
    [](const ::testing::TestParamInfo<LowSpaceCase> &info) { return std::string(info.param.name); });

}  // namespace
