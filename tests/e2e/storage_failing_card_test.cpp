// A card that starts failing its writes while logging sits on it (worn out,
// or pulled without a broadcast), played by morvex-faultfs: the daemon says
// so and moves logging along the fall-back order as a bad removal would,
// the text it held goes to the new place, and nothing reaches the stream's
// history twice or is cut, also when the daemon is killed afterwards and
// started again.
#include "tests/e2e/fault_support.h"

#include <signal.h>
#include <string.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

using namespace fault_e2e;
using storage_e2e::boot;
using storage_e2e::broadcast;
using storage_e2e::history;
using storage_e2e::logger_of;
using storage_e2e::main_file;
using storage_e2e::MainLines;
using storage_e2e::mounted;
using storage_e2e::shut_down;

constexpr size_t kLineBytes = 300;

// The bytes a daemon holds for these lines.
size_t stored_bytes(const MainLines &lines, const std::vector<long> &which)
{
    size_t bytes = 0;
    for (long n : which)
        bytes += stored_line(lines.sent()[static_cast<size_t>(n)]).size();
    return bytes;
}

// Sends lines until the formatted text since the last flush (`pending`
// before these) reaches the flush threshold, so that the last one sends
// all of it to storage also while the flush time-out is long.
std::vector<long> send_one_flush(DaemonSession &s, MainLines &lines, const std::string &label, size_t pending = 0)
{
    std::vector<long> sent;
    size_t bytes = pending;
    while (bytes < 4096) {
        sent.push_back(static_cast<long>(lines.sent().size()));
        bytes += stored_line(lines.send(label + "-" + std::to_string(sent.size()), kLineBytes)).size();
    }
    EXPECT_TRUE(s.wait_drained(sim::Stream::main));
    return sent;
}

const std::string &sent_line(const MainLines &lines, const std::vector<long> &which)
{
    return lines.sent()[static_cast<size_t>(which.back())];
}

std::vector<long> joined(std::initializer_list<std::vector<long>> parts)
{
    std::vector<long> all;
    for (const std::vector<long> &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A crash once the failure has been dealt with: SIGKILL, the card works
// again, and the daemon starts anew with the same arguments and writes some
// more lines.
std::vector<long> kill_and_restart(DaemonSession &s, fault_e2e::FailingCard &card, MainLines &lines,
                                   const std::vector<std::string> &args, const Env &env)
{
    s.signal(SIGKILL);
    s.wait_exit();
    card.fs->pass();
    EXPECT_TRUE(boot(s, args, env));
    return send_and_drain(s, lines, "after the restart", 3, kLineBytes);
}

// The whole stream as stored: every line sent once, whole, nothing lost.
void expect_every_line_once(const Accounting &all)
{
    EXPECT_TRUE(all.twice.empty()) << "stored twice: " << ::testing::PrintToString(all.twice);
    EXPECT_EQ(all.cut, 0u);
    EXPECT_TRUE(all.missing.empty()) << "lost: " << ::testing::PrintToString(all.missing);
}

struct CardCase {
    const char *name;
    const char *error;        // what the card's writes fail with
    bool buffered;            // text waits in the buffer when the card fails
    bool external;            // a plain external card to fall back on
    bool remounted;           // later the card works again and is mounted
    bool killed;              // SIGKILL once logging moved, then a restart
};

void PrintTo(const CardCase &c, std::ostream *os)
{
    *os << c.name;
}

int error_number(const std::string &name)
{
    return name == "EROFS" ? EROFS : EIO;
}

class FailingCard : public ::testing::TestWithParam<CardCase> {};

TEST_P(FailingCard, LoggingLeavesTheCardWithTheTextItHeld)
{
    const CardCase &c = GetParam();
    DaemonSession s;
    fault_e2e::FailingCard card;
    FAULT_REQUIRE_FAILING_CARD(s, "sdcard1", &card, true);
    if (!c.buffered)
        storage_e2e::quick_flush(s);
    Env env = {{"SECONDARY_STORAGE", card.root}};
    std::string dest_dir = s.path("data/logger");
    if (c.external) {
        std::string external = s.make_card("sdcard0");
        env.push_back({"EXTERNAL_STORAGE", external});
        dest_dir = logger_of(external);
    }
    const std::vector<std::string> args = {"-c", "m", "-x", "-q"};
    ASSERT_TRUE(boot(s, args, env));
    MainLines lines(s);

    std::vector<long> on_card = send_one_flush(s, lines, "on the card");
    ASSERT_TRUE(mvxtest::wait_file_contains(card.stored("log.main.txt"), sent_line(lines, on_card)));
    card.fs->fail(c.error);
    std::vector<long> held;
    if (c.buffered)
        held = send_and_drain(s, lines, "held", 5, kLineBytes);   // below the flush threshold
    std::vector<long> failing = c.buffered ? send_one_flush(s, lines, "failing", stored_bytes(lines, held))
                                           : send_and_drain(s, lines, "failing", 3, kLineBytes);
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(dest_dir), sent_line(lines, failing))) << s.stderr_text();
    // The report follows the write that reached the file.
    ASSERT_TRUE(s.wait_stderr_contains(resumed_prefix(dest_dir))) << s.stderr_text();
    std::string err = s.stderr_text();
    EXPECT_EQ(mvxtest::count_of(err, write_error_report(card.log_dir(), strerror(error_number(c.error)), true)), 1u)
        << err;
    EXPECT_EQ(reported_losses(err, dest_dir), std::vector<long long>{0}) << err;
    Accounting at_dest = account(mvxtest::read_file(main_file(dest_dir)), lines.sent());
    EXPECT_EQ(at_dest.found, joined({held, failing})) << "all the text the card did not take, in order";
    Accounting at_card = account(mvxtest::read_file(card.stored("log.main.txt")), lines.sent());
    EXPECT_EQ(at_card.found, on_card);
    EXPECT_EQ(at_card.cut, 0u);

    std::vector<long> later;
    if (c.killed) {
        later = kill_and_restart(s, card, lines, args, env);
    } else if (c.remounted) {
        card.fs->pass();
        ASSERT_TRUE(broadcast(s, {mounted(card.root)}));
        later = send_and_drain(s, lines, "back on the card", 3, kLineBytes);
    }
    ASSERT_TRUE(shut_down(s));

    // The whole stream, across every place it was stored.
    std::string everything = history(logger_of(card.backing)) + history(dest_dir);
    Accounting all = account(everything, lines.sent());
    expect_every_line_once(all);
    if (c.remounted) {
        // The carried files go along: the card holds the stream in order.
        Accounting back = account(history(logger_of(card.backing)), lines.sent());
        EXPECT_EQ(back.found, joined({on_card, held, failing, later}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingCard,
    ::testing::Values(CardCase{"WithBufferedTextToInternal", "EIO", true, false, false, false},
                      CardCase{"WithoutBufferedText", "EIO", false, false, false, false},
                      CardCase{"ReadOnlyToTheExternalCard", "EROFS", true, true, false, false},
                      CardCase{"MountedAgainLater", "EIO", true, false, true, false},
                      CardCase{"KilledAfterTheMove", "EIO", true, false, false, true},
                      CardCase{"KilledAfterTheMoveToTheExternalCard", "EIO", false, true, false, true}),
    [](const ::testing::TestParamInfo<CardCase> &info) { return std::string(info.param.name); });

// SIGTERM writes out what the buffers hold: on a card that fails just then,
// the daemon leaves it first and writes the text on internal storage.
TEST(FailingCardAtTheEnd, SigtermWritesTheHeldTextWhereLoggingMoved)
{
    DaemonSession s;
    fault_e2e::FailingCard card;
    FAULT_REQUIRE_FAILING_CARD(s, "sdcard1", &card, true);
    const std::string internal = s.path("data/logger");
    ASSERT_TRUE(boot(s, {"-c", "m", "-x"}, {{"SECONDARY_STORAGE", card.root}}));
    MainLines lines(s);
    std::vector<long> on_card = send_one_flush(s, lines, "on the card");
    ASSERT_TRUE(mvxtest::wait_file_contains(card.stored("log.main.txt"), sent_line(lines, on_card)));
    std::vector<long> held = send_and_drain(s, lines, "held", 5, kLineBytes);   // the flush time-out is a minute
    card.fs->fail("EIO");
    ASSERT_TRUE(shut_down(s));

    EXPECT_EQ(account(mvxtest::read_file(card.stored("log.main.txt")), lines.sent()).found, on_card);
    EXPECT_EQ(account(mvxtest::read_file(main_file(internal)), lines.sent()).found, held);
    std::string err = s.stderr_text();
    EXPECT_EQ(mvxtest::count_of(err, write_error_report(card.log_dir(), strerror(EIO), true)), 1u) << err;
}

// A card that stops answering while a compression syncs its output there:
// the child hangs in the kernel, and SIGKILL cannot end it until the card
// answers. SIGTERM ends the daemon all the same, with every line written
// (logging sits on internal storage here, the card holds the earlier run
// that the start compresses); the daemon does not wait for the child. Once
// the card answers again nothing of the earlier run is lost.
TEST(FailingCardAtTheEnd, SigtermDoesNotWaitForACompressionHungOnTheCard)
{
    DaemonSession s;
    fault_e2e::FailingCard card;
    FAULT_REQUIRE_FAILING_CARD(s, "sdcard1", &card, true);
    storage_e2e::quick_flush(s);
    const std::string backing_dir = logger_of(card.backing);
    storage_e2e::plant_dir(backing_dir);
    const std::string earlier = "01-01 00:00:00.000  1000  1000 I Earlier : the run before this one\n";
    storage_e2e::plant_file(main_file(backing_dir), earlier);
    card.fs->stall_fsync();
    const std::string internal = s.path("data/logger");
    const Env env = {{"SECONDARY_STORAGE", card.root}};
    ASSERT_TRUE(boot(s, {"-c", "m"}, env));
    ASSERT_TRUE(card.fs->wait_fsync_stalled()) << s.stderr_text();
    MainLines lines(s);
    std::vector<long> sent = send_and_drain(s, lines, "while the card hangs", 5, kLineBytes);

    sim::ExitStatus st = s.stop();
    EXPECT_TRUE(st.exited && st.code == 1) << st.text() << "\n" << s.stderr_text();
    card.fs->pass();
    EXPECT_EQ(account(mvxtest::read_file(main_file(internal)), lines.sent()).found, sent);

    ASSERT_TRUE(boot(s, {"-c", "m"}, env));
    ASSERT_TRUE(mvxtest::wait_compression_done(backing_dir)) << mvxtest::tree_text(backing_dir);
    ASSERT_TRUE(shut_down(s));
    EXPECT_EQ(history(backing_dir), earlier) << mvxtest::tree_text(backing_dir);
}

// An entry larger than a channel buffer goes straight to the card's file;
// the card fails in the middle of that write. What the card took stays
// there (cut back to its last whole line), the rest is finished on internal
// storage, and nothing of it is written twice.
class FailingCardStraight : public ::testing::TestWithParam<bool> {};

TEST_P(FailingCardStraight, ALargeEntryInFlightIsFinishedAtTheNewPlace)
{
    const bool killed = GetParam();
    DaemonSession s;
    fault_e2e::FailingCard card;
    FAULT_REQUIRE_FAILING_CARD(s, "sdcard1", &card, true);
    storage_e2e::quick_flush(s);
    const Env env = {{"SECONDARY_STORAGE", card.root}};
    const std::vector<std::string> args = {"-c", "m", "-x"};
    const std::string internal = s.path("data/logger");
    ASSERT_TRUE(boot(s, args, env));
    MainLines lines(s);
    std::vector<long> on_card = send_and_drain(s, lines, "on the card", 3, kLineBytes);
    ASSERT_TRUE(mvxtest::wait_file_contains(card.stored("log.main.txt"), sent_line(lines, on_card)));
    const std::string card_before = mvxtest::read_file(card.stored("log.main.txt"));

    // 500 short lines in one entry (well within the longest payload read):
    // each gets the prefix, about 24 KB in all.
    run_e2e::Entry big;
    big.tag = "Large";
    for (int i = 0; i < 500; i++)
        big.message += "p" + std::to_string(1000 + i) + "\n";
    const std::string big_text = run_e2e::formatted("threadtime", big);
    constexpr size_t kTaken = 10000;   // what the card takes of it
    ASSERT_GT(big_text.size(), 2 * kTaken);
    card.fs->fail_after("EIO", kTaken);
    run_e2e::write_entry(s, sim::Stream::main, big);
    std::vector<long> after = send_and_drain(s, lines, "after the large entry", 3, kLineBytes);
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(internal), sent_line(lines, after))) << s.stderr_text();

    const std::string card_text = mvxtest::read_file(card.stored("log.main.txt"));
    ASSERT_EQ(card_text.compare(0, card_before.size(), card_before), 0);
    const std::string taken = card_text.substr(card_before.size());
    EXPECT_LE(taken.size(), kTaken);
    EXPECT_GT(taken.size(), kTaken - 100) << "cut back no further than its last whole line";
    EXPECT_EQ(taken.back(), '\n');
    const std::string internal_text = mvxtest::read_file(main_file(internal));
    EXPECT_EQ(taken + internal_text.substr(0, big_text.size() - taken.size()), big_text)
        << "the rest follows on internal storage, nothing repeated, nothing skipped";
    EXPECT_EQ(account(internal_text.substr(big_text.size() - taken.size()), lines.sent()).found, after);

    if (killed)
        kill_and_restart(s, card, lines, args, env);
    ASSERT_TRUE(shut_down(s));
    std::string everything = history(logger_of(card.backing)) + history(internal);
    EXPECT_EQ(mvxtest::count_of(everything, "p1000\n"), 1u);
    EXPECT_EQ(mvxtest::count_of(everything, "p1499\n"), 1u);
    size_t at = everything.find(taken);
    ASSERT_NE(at, std::string::npos);
    everything.erase(at, taken.size());
    at = everything.find(big_text.substr(taken.size()));
    ASSERT_NE(at, std::string::npos);
    everything.erase(at, big_text.size() - taken.size());
    expect_every_line_once(account(everything, lines.sent()));
}

INSTANTIATE_TEST_SUITE_P(Cases, FailingCardStraight, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "KilledAfterwards" : "Running");
                         });

// A card mounted while logging sits on internal storage, with -q: the copy
// of the working files onto it fails part-way. The part copied is taken
// back, the source stays whole, and when the card then fails its writes
// logging returns to internal storage, where the stream goes on in order.
class FailingCardCopy : public ::testing::TestWithParam<bool> {};

TEST_P(FailingCardCopy, ACopyThatFailsPartWayLeavesNoPartialCopy)
{
    const bool killed = GetParam();
    DaemonSession s;
    fault_e2e::FailingCard card;
    FAULT_REQUIRE_FAILING_CARD(s, "sdcard1", &card, false);
    storage_e2e::quick_flush(s);
    const Env env = {{"SECONDARY_STORAGE", card.root}};
    const std::vector<std::string> args = {"-c", "m", "-x", "-q"};
    const std::string internal = s.path("data/logger");
    // The card is not in the device yet: its empty mount point is not
    // writable, and logging starts on internal storage.
    ASSERT_TRUE(boot(s, args, env));
    MainLines lines(s);
    std::vector<long> before = send_and_drain(s, lines, "before the card", 40, kLineBytes);
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(internal), sent_line(lines, before)));

    std::string why = card.fs->start();
    if (!why.empty())
        GTEST_SKIP() << "no FUSE file system here: " << why;
    card.fs->fail_after("EIO", 5000);
    ASSERT_TRUE(broadcast(s, {mounted(card.root)}));
    std::vector<long> after = send_and_drain(s, lines, "after the mount", 3, kLineBytes);
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(internal), sent_line(lines, after))) << s.stderr_text();

    EXPECT_EQ(mvxtest::file_size(card.stored("log.main.txt")), 0) << "the copied part was taken back";
    Accounting at_internal = account(mvxtest::read_file(main_file(internal)), lines.sent());
    EXPECT_EQ(at_internal.found, joined({before, after}));
    std::string err = s.stderr_text();
    EXPECT_EQ(mvxtest::count_of(err, write_error_report(card.log_dir(), strerror(EIO), true)), 1u) << err;

    if (killed)
        kill_and_restart(s, card, lines, args, env);
    ASSERT_TRUE(shut_down(s));
    expect_every_line_once(account(history(logger_of(card.backing)) + history(internal), lines.sent()));
}

INSTANTIATE_TEST_SUITE_P(Cases, FailingCardCopy, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "KilledAfterwards" : "Running");
                         });

}  // namespace
