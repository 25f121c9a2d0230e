// Archiving and carrying cut short: SIGKILL in the middle of an archive or
// of a carry onto a card, held at its steps by the host-run pause, and the
// next start that finishes what was begun; and a card's archive that comes
// while a compression runs there, which waits for none.
#include "tests/e2e/storage_support.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <random>
#include <set>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace storage_e2e;

constexpr const char *kArchiveMark = ".archiving";
constexpr const char *kCarryMark = ".carrying";
constexpr size_t kWorkingFiles = 5;   // one per stream, whichever are collected

void set_storage_pause(DaemonSession &s, long ms)
{
    s.device().write_file("morvex-host/storage-pause-ms", std::to_string(ms));
}

// The numbers of the lines stored below the log directories, each as often
// as it is stored, in increasing order.
std::vector<long> stored_once_each(const std::vector<std::string> &log_dirs)
{
    std::vector<long> all;
    for (const std::string &dir : log_dirs) {
        std::vector<long> numbers = sequence_numbers(history(dir));
        all.insert(all.end(), numbers.begin(), numbers.end());
    }
    std::sort(all.begin(), all.end());
    return all;
}

std::vector<long> sorted(std::vector<long> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// SIGKILL now, then a start without pauses that settles what the kill left,
// ten lines, and SIGTERM.
::testing::AssertionResult kill_and_start_again(DaemonSession &s, MainLines &lines,
                                                const std::vector<std::string> &args, const Env &env)
{
    s.signal(SIGKILL);
    sim::ExitStatus st = s.wait_exit();
    if (st.signal != SIGKILL)
        return ::testing::AssertionFailure() << "the kill ended the daemon with " << st.text();
    set_storage_pause(s, 0);
    ::testing::AssertionResult booted = boot(s, args, env);
    if (!booted)
        return booted;
    lines.send_batch("after the kill", 10);
    return shut_down(s);
}

// A start-up archive killed after some of the earlier run's files have gone
// into the new set: the next start moves the rest into that same set, so
// the earlier run is one set, and the history reads in order.
TEST(StorageCrash, AnArchiveKilledMidwayIsFinishedIntoItsSet)
{
    DaemonSession s;
    quick_flush(s);
    const std::string card = s.make_card("sdcard1");
    const std::string log_dir = logger_of(card);
    const Env env = {{"SECONDARY_STORAGE", card}};
    const std::vector<std::string> args = {"-c", "m", "-x"};
    MainLines lines(s);
    ASSERT_TRUE(boot(s, args, env));
    lines.send_batch("the earlier run", 20);
    ASSERT_TRUE(shut_down(s));
    ASSERT_EQ(working_names_in(log_dir), kWorkingFiles);

    set_storage_pause(s, 400);
    s.start(args, env);
    std::string set;
    ASSERT_TRUE(mvxtest::wait_until([&] {
        std::vector<std::string> sets = numbered_sets(log_dir);
        if (sets.size() != 1)
            return false;
        set = log_dir + "/" + sets[0];
        size_t moved = working_names_in(set);
        return moved >= 1 && moved < kWorkingFiles && working_names_in(log_dir) > 0;
    })) << mvxtest::tree_text(log_dir);
    ASSERT_TRUE(kill_and_start_again(s, lines, args, env));
    EXPECT_EQ(numbered_sets(log_dir).size(), 1u) << mvxtest::tree_text(log_dir);
    EXPECT_EQ(working_names_in(set), kWorkingFiles) << mvxtest::tree_text(log_dir);
    EXPECT_FALSE(mvxtest::file_exists(set + "/" + kArchiveMark));
    EXPECT_EQ(sequence_numbers(history(log_dir)), numbers_sent(lines.sent()));
}

// A carry onto a mounted card killed after the card's copy is synced and
// before the source is removed: the next start removes the source, and the
// text is stored once.
TEST(StorageCrash, ACarryKilledBeforeItsSourceGoesIsStoredOnce)
{
    DaemonSession s;
    quick_flush(s);
    const std::string card = s.sysroot() + "/storage/sdcard1";
    const std::string internal = s.path("data/logger");
    const Env env = {{"SECONDARY_STORAGE", card}};
    const std::vector<std::string> args = {"-c", "m", "-x", "-q"};
    set_storage_pause(s, 5000);
    MainLines lines(s);
    ASSERT_TRUE(boot(s, args, env));
    const std::string last = lines.send_batch("before the card", 30);
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(internal), last));

    s.make_card("sdcard1");
    ASSERT_TRUE(broadcast(s, {mounted(card)}));
    const std::string carried = main_file(logger_of(card));
    // The copy is whole and synced; its source goes once the pause is over.
    ASSERT_TRUE(mvxtest::wait_until([&] { return mvxtest::read_file(carried).find(last) != std::string::npos; }))
        << mvxtest::tree_text(s.sysroot() + "/storage");
    ASSERT_TRUE(mvxtest::file_exists(main_file(internal)));
    ASSERT_TRUE(kill_and_start_again(s, lines, args, env));
    EXPECT_FALSE(mvxtest::file_exists(logger_of(card) + "/" + kCarryMark));
    EXPECT_EQ(stored_once_each({internal, logger_of(card)}), sorted(numbers_sent(lines.sent())))
        << mvxtest::tree_text(s.sysroot());
}

// Runs one after another, each carrying the internal files onto the card
// when its broadcast comes and killed at a random moment of that carry or
// the archive before it (held at its steps for a random time, or not at
// all), the daemon alone or with its child. Before each run the card's root
// is made unwritable, so that the run starts on internal storage; the next
// start settles what the kill left. No line is stored twice, and no mark is
// left once a last run has started and ended. A run's lines all stay
// together: carried, or kept on internal storage, where "last" holds only
// the run before the latest start (a run whose carry was undone and then
// archived there can be replaced by a later one, as "last" always is); the
// lines of the last two runs are all there.
TEST(StorageCrash, SigkillAtRandomMomentsOfCarries)
{
    const bool emulated = std::string(mvxtest::emulator()).size() > 0;
    const int runs = emulated ? 4 : 12;
    std::mt19937 random(14);
    DaemonSession s;
    quick_flush(s);
    const std::string card = s.make_card("sdcard1");
    const std::string internal = s.path("data/logger");
    const Env env = {{"SECONDARY_STORAGE", card}};
    const std::vector<std::string> args = {"-c", "m", "-x", "-q"};
    MainLines lines(s);
    std::vector<size_t> first_of_run;
    int caught_with_both = 0;
    const std::string carried = main_file(logger_of(card));
    for (int run = 0; run < runs; run++) {
        first_of_run.push_back(lines.sent().size());
        // Where the random moments fall depends on how fast the machine
        // is; the first run is held between the copy and the removal of its
        // source, and killed there, so that at least one kill finds both.
        const bool held_in_carry = run == 0;
        long pause_ms = std::vector<long>{0, 5, 30}[random() % 3];
        const long kill_after_ms = static_cast<long>(random() % 60);
        const bool whole_group = random() % 2 == 0;
        if (held_in_carry)
            pause_ms = 60000;
        SCOPED_TRACE("run " + std::to_string(run) + ", storage pause " + std::to_string(pause_ms) + " ms, kill " +
                     (held_in_carry ? std::string("once the copy is made") : "after " + std::to_string(kill_after_ms) + " ms") +
                     (whole_group ? ", with the child" : ""));
        set_storage_pause(s, pause_ms);
        ASSERT_EQ(chmod(card.c_str(), 0555), 0);
        ASSERT_TRUE(boot(s, args, env));
        const std::string last = lines.send_batch("run " + std::to_string(run), 40, 200);
        ASSERT_TRUE(mvxtest::wait_file_contains(main_file(internal), last)) << s.stderr_text();
        ASSERT_EQ(chmod(card.c_str(), 0775), 0);
        ASSERT_TRUE(broadcast(s, {mounted(card)}));
        if (held_in_carry) {
            ASSERT_TRUE(mvxtest::wait_until([&] { return mvxtest::read_file(carried).find(last) != std::string::npos; }))
                << mvxtest::tree_text(logger_of(card));
        } else {
            std::this_thread::sleep_for(Millis(kill_after_ms));
        }
        kill(whole_group ? -s.pid() : s.pid(), SIGKILL);
        ASSERT_EQ(s.wait_exit().signal, SIGKILL);
        const bool both = mvxtest::read_file(carried).find(last) != std::string::npos &&
                          mvxtest::read_file(main_file(internal)).find(last) != std::string::npos;
        caught_with_both += both;
    }
    std::cout << "kills that found a carried file on the card and still at its source: " << caught_with_both << " of "
              << runs << "\n";
    EXPECT_GT(caught_with_both, 0);
    set_storage_pause(s, 0);
    ASSERT_TRUE(boot(s, args, env));
    first_of_run.push_back(lines.sent().size());
    lines.send_batch("the last run", 10);
    ASSERT_TRUE(mvxtest::wait_compression_done(logger_of(card))) << mvxtest::tree_text(logger_of(card));
    ASSERT_TRUE(mvxtest::wait_compression_done(internal)) << mvxtest::tree_text(internal);
    ASSERT_TRUE(shut_down(s));
    EXPECT_FALSE(mvxtest::file_exists(logger_of(card) + "/" + kCarryMark));
    for (const std::string &set : numbered_sets(logger_of(card)))
        EXPECT_FALSE(mvxtest::file_exists(logger_of(card) + "/" + set + "/" + kArchiveMark)) << set;
    const std::vector<long> stored = stored_once_each({internal, logger_of(card)});
    const std::set<long> distinct(stored.begin(), stored.end());
    EXPECT_EQ(distinct.size(), stored.size()) << "lines stored twice\n" << mvxtest::tree_text(s.sysroot());
    first_of_run.push_back(lines.sent().size());
    for (size_t run = 0; run + 1 < first_of_run.size(); run++) {
        size_t present = 0;
        for (size_t n = first_of_run[run]; n < first_of_run[run + 1]; n++)
            present += distinct.count(static_cast<long>(n));
        const size_t sent = first_of_run[run + 1] - first_of_run[run];
        const bool among_the_last_two = run + 3 >= first_of_run.size();
        EXPECT_TRUE(present == sent || (present == 0 && !among_the_last_two))
            << "run " << run << ": " << present << " of " << sent << " lines stored\n"
            << mvxtest::tree_text(s.sysroot());
    }
}

// Logging fell back to the external card, which was never archived, and
// rotates there; the card's own broadcast comes while the backup is
// compressing. The archive moves what no compression holds and waits for
// none: collection goes on meanwhile, the held backup stays in the log
// directory, and every line is stored once.
TEST(StorageCrash, ACardsArchiveWhileACompressionRunsWaitsForNone)
{
    DaemonSession s;
    quick_flush(s);
    s.device().write_file("morvex-host/compress-delay-ms", "6000");
    const std::string external = s.make_card("sdcard0");
    const std::string secondary = s.make_card("sdcard1");
    const std::string log_dir = logger_of(external);
    const Env env = {{"EXTERNAL_STORAGE", external}, {"SECONDARY_STORAGE", secondary}};
    MainLines lines(s);
    ASSERT_TRUE(boot(s, {"-c", "m", "-x", "-s", "1"}, env));
    ASSERT_TRUE(broadcast(s, {bad_removal(secondary)}));
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(log_dir), lines.send("on the external card")));
    lines.send_batch("rotated", 600, 2000);
    const std::string held = log_dir + "/backup.0.log.main.txt";
    ASSERT_TRUE(mvxtest::wait_until([&] { return mvxtest::file_exists(held + ".part"); }))
        << mvxtest::tree_text(log_dir) << s.stderr_text();

    ASSERT_TRUE(broadcast(s, {mounted(external)}));
    const std::string after = lines.send("after the mount");
    // The line comes while the compression is still held in its pause: no
    // time-out of this wait tells that, the temporary output still there does.
    EXPECT_TRUE(mvxtest::wait_file_contains(main_file(log_dir), after)) << mvxtest::tree_text(log_dir);
    EXPECT_TRUE(mvxtest::file_exists(held + ".part"))
        << "the compression ended before the line came: collection stopped for it\n"
        << mvxtest::tree_text(log_dir);
    std::vector<std::string> sets = numbered_sets(log_dir);
    ASSERT_EQ(sets.size(), 1u) << mvxtest::tree_text(log_dir);
    for (const std::string &name : read_order(log_dir + "/" + sets[0]))
        EXPECT_NE(name.rfind("backup.0.log.main.txt", 0), 0u) << "the held backup was archived: " << name;

    ASSERT_TRUE(mvxtest::wait_compression_done(log_dir)) << mvxtest::tree_text(log_dir);
    ASSERT_TRUE(shut_down(s));
    EXPECT_EQ(stored_once_each({log_dir}), sorted(numbers_sent(lines.sent())));
}

}  // namespace
