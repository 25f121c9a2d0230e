// The pruning of a card's earlier archive sets runs after the start has
// read its sources: lines are read and written while the sets beyond the
// bound still stand, and they go a slice at a time. Whatever looks at the
// budget takes those sets before anything else, a card that logging
// leaves keeps what was not pruned yet, and a kill leaves the pruning to
// the next start.
#include "tests/e2e/fault_support.h"
#include "tests/e2e/storage_support.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace storage_e2e;

constexpr int kEarlierSets = 50;

std::vector<long> numbers_of(const std::vector<std::string> &sets)
{
    std::vector<long> n;
    for (const std::string &s : sets)
        n.push_back(std::strtol(s.c_str() + 3, nullptr, 10));
    return n;
}

std::vector<long> range(long first, long last)
{
    std::vector<long> n;
    for (long i = first; i <= last; i++)
        n.push_back(i);
    return n;
}

std::string set_name(int n)
{
    return "No." + std::to_string(n) + "_20240101000000";
}

// The sets No.1 to No.`sets` of earlier runs, each holding `files` files
// of `bytes` bytes that no reader takes for log text, and the working file
// of the run before this one.
void plant_earlier_runs(const std::string &log_dir, int sets, int files = 1, size_t bytes = 16)
{
    std::mt19937 random(7);
    plant_dir(log_dir);
    for (int n = 1; n <= sets; n++) {
        const std::string set = log_dir + "/" + set_name(n);
        plant_dir(set);
        for (int f = 0; f < files; f++) {
            std::string content(bytes, '\0');
            for (char &c : content)
                c = static_cast<char>(random());
            plant_file(set + "/filler." + std::to_string(f) + ".bin", content);
        }
    }
    plant_file(main_file(log_dir), "what the run before wrote\n");
}

void hold_pruning(DaemonSession &s)
{
    s.device().write_file("morvex-host/prune-hold", "");
}

void let_pruning_go(DaemonSession &s)
{
    ASSERT_EQ(unlink(s.path("morvex-host/prune-hold").c_str()), 0);
}

bool shows_pruning(DaemonSession &s)
{
    return mvxtest::read_file("/proc/" + std::to_string(s.pid()) + "/comm") == "pruning\n";
}

// Once the pruning has ended, the default ten sets up to `newest` stand
// and what they hold is compressed; then a few more lines, SIGTERM, and
// every line sent reads back.
void pruned_to_ten_then_all_stored(DaemonSession &s, MainLines &lines, const std::string &log_dir, int newest)
{
    ASSERT_TRUE(wait_pruned(s));
    EXPECT_EQ(numbers_of(numbered_sets(log_dir)), range(newest - 9, newest)) << mvxtest::tree_text(log_dir);
    ASSERT_TRUE(mvxtest::wait_compression_done(log_dir)) << "the sets that stay are compressed once it has ended";
    lines.send_batch("once pruned", 5);
    ASSERT_TRUE(shut_down(s));
    EXPECT_EQ(sequence_numbers(history(log_dir)), numbers_sent(lines.sent()));
}

// A card whose pruning the daemon holds until the test lets it go.
class StoragePruning : public ::testing::Test {
protected:
    StoragePruning()
    {
        quick_flush(s);
        name_pruning(s);
        hold_pruning(s);
    }

    DaemonSession s;
    const std::string card = s.make_card("sdcard1");
    const std::string log_dir = logger_of(card);
    MainLines lines{s};
};

// The start reads and writes the first lines while the fifty earlier sets
// all stand; then the pruning takes the forty-one beyond the default bound.
TEST_F(StoragePruning, TheFirstLinesAreWrittenWhileTheEarlierSetsStillStand)
{
    plant_earlier_runs(log_dir, kEarlierSets);

    ASSERT_TRUE(boot(s, {"-c", "m", "-x"}, {{"SECONDARY_STORAGE", card}}));
    const std::string last = lines.send_batch("first", 5);
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(log_dir), last)) << s.stderr_text();
    EXPECT_EQ(numbers_of(numbered_sets(log_dir)), range(1, kEarlierSets + 1)) << mvxtest::tree_text(log_dir);
    EXPECT_TRUE(shows_pruning(s));

    let_pruning_go(s);
    pruned_to_ten_then_all_stored(s, lines, log_dir, kEarlierSets + 1);
}

// With the pruning held, the rotations of a small card bring its log
// directory over the budget: the sets pruning takes go first, and no
// backup of this run goes while they stand.
TEST_F(StoragePruning, TheBudgetTakesTheSetsPruningLeftBeforeAnyBackup)
{
    constexpr size_t kLineBytes = 1000;
    constexpr int kLines = 3500;   // over three rotations of 1 MiB
    // 50 sets of 90 KiB: within 6 MiB with room for a working set of 1 MiB,
    // until the first backup is there; ten of them leave room for many.
    plant_earlier_runs(log_dir, kEarlierSets, 1, 90 * 1024);

    ASSERT_TRUE(boot(s, {"-c", "m", "-x", "-s", "1", "-m", "6"}, {{"SECONDARY_STORAGE", card}}));
    EXPECT_TRUE(shows_pruning(s)) << "the start is within the budget: nothing is pruned yet";
    for (int i = 0; i < kLines; i++)
        lines.send("line " + std::to_string(i), kLineBytes);
    ASSERT_TRUE(s.wait_drained(sim::Stream::main));
    // The last line may be in the newest backup, when its write brought the
    // rotation.
    const std::string backup = log_dir + "/backup.0.log.main.txt";
    ASSERT_TRUE(mvxtest::wait_until([&] {
        for (const std::string &text : {mvxtest::read_file(main_file(log_dir)), mvxtest::read_file(backup),
                                        mvxtest::read_gzip(backup + ".gz")})
            if (text.find(lines.sent().back()) != std::string::npos)
                return true;
        return false;
    })) << s.stderr_text();
    ASSERT_TRUE(mvxtest::wait_compression_done(log_dir));
    ASSERT_TRUE(wait_pruned(s)) << "the budget finished the pruning, held or not";
    EXPECT_EQ(numbers_of(numbered_sets(log_dir)), range(kEarlierSets - 8, kEarlierSets + 1))
        << mvxtest::tree_text(log_dir);
    EXPECT_EQ(s.stderr_text().find("backup files"), std::string::npos) << s.stderr_text();
    // The daemon's own messages may bring one more rotation in its last
    // moments; the end gives its compression up and leaves the backup plain
    // for the next start, and the reader takes it as it is.
    ASSERT_TRUE(shut_down(s));
    EXPECT_EQ(sequence_numbers(history(log_dir)), numbers_sent(lines.sent())) << "no line of this run is lost";
}

// Logging leaves the card (its bad removal) while its pruning is held: the
// pruning is given up there, every earlier set stays, and the next start
// on the card prunes it to the bound.
TEST_F(StoragePruning, ACardThatLoggingLeavesKeepsWhatWasNotPrunedYet)
{
    const std::string external = s.make_card("sdcard0");
    plant_earlier_runs(log_dir, kEarlierSets);
    const Env env = {{"SECONDARY_STORAGE", card}, {"EXTERNAL_STORAGE", external}};

    ASSERT_TRUE(boot(s, {"-c", "m", "-x"}, env));
    lines.send_batch("on the card", 3);
    ASSERT_TRUE(broadcast(s, {bad_removal(card)}));
    const std::string moved = lines.send_batch("after the removal", 3);
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(logger_of(external)), moved)) << s.stderr_text();
    let_pruning_go(s);
    ASSERT_TRUE(wait_pruned(s));
    lines.send_batch("later", 3);
    ASSERT_TRUE(s.wait_drained(sim::Stream::main));
    EXPECT_EQ(numbers_of(numbered_sets(log_dir)), range(1, kEarlierSets + 1)) << mvxtest::tree_text(log_dir);
    ASSERT_TRUE(shut_down(s));

    ASSERT_TRUE(boot(s, {"-c", "m", "-x"}, env));
    ASSERT_TRUE(wait_pruned(s));
    const std::vector<std::string> sets = numbered_sets(log_dir);
    EXPECT_EQ(numbers_of(sets), range(kEarlierSets - 7, kEarlierSets + 2)) << mvxtest::tree_text(log_dir);
    ASSERT_TRUE(shut_down(s));
}

// A card that fills up with the pruning held: the sets that pruning takes
// make the room, before any backup would, and the text goes on to the card.
TEST(StoragePruningFull, TheSetsPruningLeftMakeRoomFirst)
{
    constexpr long long kMiB = 1048576;
    DaemonSession s;
    FAULT_REQUIRE_PRIVATE_MOUNTS();
    quick_flush(s);
    name_pruning(s);
    hold_pruning(s);
    const std::string card = s.make_card("sdcard1");
    fault_e2e::Tmpfs fs(card, 4 * kMiB);
    ASSERT_TRUE(fs.mounted());
    const std::string log_dir = logger_of(card);
    // 50 sets of 70 KiB leave the card a few hundred KiB.
    plant_earlier_runs(log_dir, kEarlierSets, 1, 70 * 1024);
    MainLines lines(s);

    ASSERT_TRUE(boot(s, fault_e2e::without_budget({"-c", "m", "-x"}), {{"SECONDARY_STORAGE", card}}));
    EXPECT_TRUE(shows_pruning(s));
    std::string last;
    for (int i = 0; i < 800; i++)
        last = lines.send("line " + std::to_string(i), 1000);
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(log_dir), last)) << s.stderr_text();
    pruned_to_ten_then_all_stored(s, lines, log_dir, kEarlierSets + 1);
    EXPECT_EQ(s.stderr_text().find("full"), std::string::npos) << s.stderr_text();
}

struct KillCase {
    const char *name;
    bool held;   // killed while the pruning is held; else inside a set's removal
};

void PrintTo(const KillCase &c, std::ostream *os)
{
    *os << c.name;
}

class StoragePruningKill : public ::testing::TestWithParam<KillCase> {};

// SIGKILL with the pruning left to do, before it began or in the middle of
// a set: the next start prunes to the bound, and every line of both runs
// reads back.
TEST_P(StoragePruningKill, TheNextStartPrunesToTheBound)
{
    constexpr int kFiles = 24;
    const KillCase &c = GetParam();
    DaemonSession s;
    quick_flush(s);
    name_pruning(s);
    const std::string card = s.make_card("sdcard1");
    const std::string log_dir = logger_of(card);
    const std::string first = log_dir + "/" + set_name(1);
    plant_earlier_runs(log_dir, kEarlierSets, kFiles);
    if (c.held)
        hold_pruning(s);
    else
        s.device().write_file("morvex-host/storage-pause-ms", "1000");
    const Env env = {{"SECONDARY_STORAGE", card}};
    MainLines lines(s);

    ASSERT_TRUE(boot(s, {"-c", "m", "-x"}, env));
    if (c.held) {
        const std::string last = lines.send_batch("killed run", 5);
        ASSERT_TRUE(mvxtest::wait_file_contains(main_file(log_dir), last)) << s.stderr_text();
    } else {
        // The removal pauses after the first file of each slice.
        ASSERT_TRUE(mvxtest::wait_until([&] { return read_order(first).size() < static_cast<size_t>(kFiles); }));
        ASSERT_FALSE(read_order(first).empty()) << "killed in the middle of the set";
    }
    EXPECT_TRUE(shows_pruning(s));
    s.signal(SIGKILL);
    ASSERT_EQ(s.wait_exit().signal, SIGKILL);
    ASSERT_TRUE(mvxtest::file_exists(first));

    s.device().write_file("morvex-host/storage-pause-ms", "0");
    unlink(s.path("morvex-host/prune-hold").c_str());
    ASSERT_TRUE(boot(s, {"-c", "m", "-x"}, env));
    pruned_to_ten_then_all_stored(s, lines, log_dir, kEarlierSets + 2);
}

INSTANTIATE_TEST_SUITE_P(Moments, StoragePruningKill,
                         ::testing::Values(KillCase{"WhileHeld", true}, KillCase{"InsideASet", false}),
                         [](const ::testing::TestParamInfo<KillCase> &info) { return std::string(info.param.name); });

}  // namespace
