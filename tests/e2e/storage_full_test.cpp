// A storage that fills up, as a device shows it: a tmpfs of an exact size in
// the test's own mount namespace, as internal storage or as a card. The
// oldest rotation backups make room first; with nothing left to remove the
// text waits in memory, and once the buffers are full in the logger's ring,
// which the daemon then leaves unread; logging goes on by itself once there
// is room again. Both moments are reported once, and so is the time during
// which the ring may have overflowed. A card without room for the next
// archive set keeps the earlier run where it is.
#include "tests/e2e/fault_support.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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

constexpr long long kMiB = 1048576;
constexpr size_t kLineBytes = 500;

bool holds_none_of(const std::vector<long> &missing, const std::vector<long> &wanted)
{
    for (long n : wanted)
        if (std::find(missing.begin(), missing.end(), n) != missing.end())
            return false;
    return true;
}

struct FullCase {
    const char *name;
    bool on_card;
    int lines_while_full;   // of kLineBytes; a buffer holds 8192 bytes
    bool retry_by_input;    // the flush time-out is a minute: the retry comes without it
    bool killed;            // SIGKILL while full, then a restart with room
};

// The main logger's ring holds 256 KiB: more than that, sent while the
// daemon leaves it unread, pushes the oldest entries out.
bool overflows_the_ring(const FullCase &c)
{
    return c.lines_while_full * kLineBytes > 256 * 1024;
}

void PrintTo(const FullCase &c, std::ostream *os)
{
    *os << c.name;
}

class FullStorage : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullStorage, TextWaitsUntilThereIsRoomAndWhatOverflowedIsReported)
{
    const FullCase &c = GetParam();
    DaemonSession s;
    FAULT_REQUIRE_PRIVATE_MOUNTS();
    if (!c.retry_by_input)
        storage_e2e::quick_flush(s);
    const std::string root = c.on_card ? s.make_card("sdcard1") : s.path("data");
    Tmpfs fs(root, kMiB);
    ASSERT_TRUE(fs.mounted());
    const std::string log_dir = logger_of(root);
    const std::string filler = root + "/filler";
    std::vector<std::string> args = without_budget({"-c", "m"});
    Env env;
    if (c.on_card) {
        args.push_back("-x");
        env.push_back({"SECONDARY_STORAGE", root});
    }
    ASSERT_TRUE(boot(s, args, env));
    MainLines lines(s);

    // Enough to pass the flush threshold, so that they are on storage also
    // when the flush time-out is long.
    std::vector<long> before = send_and_drain(s, lines, "before", 9, kLineBytes);
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(log_dir), lines.sent()[static_cast<size_t>(before[7])]));
    fill_up(filler);
    // Not waiting for the daemon: once its buffer is full, it leaves them
    // in the ring.
    for (int i = 0; i < c.lines_while_full; i++)
        lines.send_now("while full-" + std::to_string(i), kLineBytes);
    ASSERT_TRUE(s.wait_stderr_contains(full_report(log_dir))) << s.stderr_text();

    if (!c.retry_by_input) {
        // Waiting for room costs a write now and then, not a busy loop.
        long long calls = write_calls(s.pid());
        std::this_thread::sleep_for(Millis(1000));
        EXPECT_LT(write_calls(s.pid()) - calls, 1000) << "the daemon keeps writing while the storage is full";
    }

    std::vector<long> after;
    if (c.killed) {
        s.signal(SIGKILL);
        s.wait_exit();
        ASSERT_EQ(unlink(filler.c_str()), 0);
        ASSERT_TRUE(boot(s, args, env));
        after = send_and_drain(s, lines, "after the restart", 3, kLineBytes);
        ASSERT_TRUE(shut_down(s));
        Accounting a = account(storage_e2e::history(log_dir), lines.sent());
        EXPECT_TRUE(a.twice.empty()) << "stored twice: " << ::testing::PrintToString(a.twice);
        EXPECT_TRUE(a.in_order);
        EXPECT_TRUE(holds_none_of(a.missing, before)) << ::testing::PrintToString(a.missing);
        EXPECT_TRUE(holds_none_of(a.missing, after)) << ::testing::PrintToString(a.missing);
        EXPECT_EQ(a.cut, 0u) << "a line cut when the storage filled stays cut";
        return;
    }

    ASSERT_EQ(unlink(filler.c_str()), 0);
    if (c.retry_by_input) {
        mvxtest::wait_until([&] {
            lines.send_now("room again");
            return s.stderr_text().find(resumed_prefix(log_dir)) != std::string::npos;
        });
    }
    ASSERT_TRUE(s.wait_stderr_contains(resumed_prefix(log_dir))) << s.stderr_text();
    after = send_and_drain(s, lines, "after", 3, kLineBytes);
    ASSERT_TRUE(shut_down(s));

    const std::string text = mvxtest::read_file(main_file(log_dir));
    Accounting a = account(text, lines.sent());
    EXPECT_EQ(a.cut, 0u) << "no line is cut";
    EXPECT_TRUE(a.twice.empty()) << "stored twice: " << ::testing::PrintToString(a.twice);
    EXPECT_TRUE(a.in_order);
    EXPECT_TRUE(holds_none_of(a.missing, before));
    EXPECT_TRUE(holds_none_of(a.missing, after));
    const uint64_t dropped = s.device().report().streams[static_cast<int>(sim::Stream::main)].entries_dropped;
    if (!overflows_the_ring(c)) {
        EXPECT_TRUE(a.missing.empty()) << "what the buffer could not take waits in the ring: "
                                       << ::testing::PrintToString(a.missing);
    } else {
        EXPECT_GT(dropped, 0u) << "the ring never overflowed: the case shows nothing";
    }
    EXPECT_EQ(a.missing.size(), dropped) << "only what the ring itself dropped is missing";
    const std::string err = s.stderr_text();
    EXPECT_EQ(mvxtest::count_of(err, full_report(log_dir)), 1u) << err;
    EXPECT_EQ(reported_losses(err, log_dir), std::vector<long long>{0}) << "the daemon dropped nothing: " << err;
    bool left_unread = c.lines_while_full * kLineBytes > 8192;
    EXPECT_EQ(unread_reports(err).size(), left_unread ? 1u : 0u) << err;
    EXPECT_EQ(err.find("Write error"), std::string::npos) << "a full card is not left: " << err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullStorage,
    ::testing::Values(FullCase{"InternalKeepsWhatFitsTheBuffer", false, 10, false, false},
                      FullCase{"InternalKeepsWhatFitsTheRing", false, 60, false, false},
                      FullCase{"CardStaysAndKeepsWhatFitsTheRing", true, 60, false, false},
                      FullCase{"InternalReportsWhenTheRingMayHaveOverflowed", false, 600, false, false},
                      FullCase{"CardReportsWhenTheRingMayHaveOverflowed", true, 600, false, false},
                      FullCase{"RetriedWithoutTheFlushTimeOut", false, 30, true, false},
                      FullCase{"KilledWhileFullInternal", false, 60, false, true},
                      FullCase{"KilledWhileFullCard", true, 60, false, true}),
    [](const ::testing::TestParamInfo<FullCase> &info) { return std::string(info.param.name); });

// Space comes back and a burst of lines arrives at once, within the second
// before the daemon tries to write again: the lines it could not read wait
// in the ring, none is read only to be dropped, and all are stored.
TEST(FullStorageBurst, LinesThatComeRightAfterTheRoomReturnsAreAllStored)
{
    DaemonSession s;
    FAULT_REQUIRE_PRIVATE_MOUNTS();
    Tmpfs fs(s.path("data"), kMiB);
    ASSERT_TRUE(fs.mounted());
    const std::string log_dir = s.path("data/logger");
    const std::string filler = s.path("data/filler");
    ASSERT_TRUE(boot(s, {"-c", "m"}, {}));
    MainLines lines(s);
    send_and_drain(s, lines, "before", 9, kLineBytes);
    fill_up(filler);
    for (int i = 0; i < 40; i++)
        lines.send_now("while full-" + std::to_string(i), kLineBytes);
    ASSERT_TRUE(s.wait_stderr_contains(full_report(log_dir))) << s.stderr_text();

    ASSERT_EQ(unlink(filler.c_str()), 0);
    for (int i = 0; i < 3000; i++)
        lines.send_now("burst-" + std::to_string(i));
    ASSERT_TRUE(s.wait_stderr_contains(resumed_prefix(log_dir))) << s.stderr_text();
    ASSERT_TRUE(shut_down(s));

    EXPECT_EQ(s.device().report().streams[static_cast<int>(sim::Stream::main)].entries_dropped, 0u)
        << "the ring was too small for the test";
    Accounting a = account(mvxtest::read_file(main_file(log_dir)), lines.sent());
    EXPECT_TRUE(a.missing.empty()) << a.missing.size() << " of " << lines.sent().size() << " lines lost, "
                                   << ::testing::PrintToString(a.missing);
    EXPECT_TRUE(a.twice.empty());
    EXPECT_TRUE(a.in_order);
    EXPECT_EQ(a.cut, 0u);
    const std::string err = s.stderr_text();
    EXPECT_EQ(reported_losses(err, log_dir), std::vector<long long>{0}) << err;
    std::vector<std::pair<std::string, std::string>> intervals = unread_reports(err);
    ASSERT_EQ(intervals.size(), 1u) << err;
    EXPECT_LE(intervals[0].first, intervals[0].second) << "the interval ends before it begins";
}

// Backups that a run made before the storage filled, planted in its log
// directory: they go from the highest number down, all five streams alike,
// and only as far as the text needs; nothing else goes.
TEST(FullStorageVacuum, TheOldestBackupsGoFirstAndNothingElse)
{
    DaemonSession s;
    FAULT_REQUIRE_PRIVATE_MOUNTS();
    storage_e2e::quick_flush(s);
    Tmpfs fs(s.path("data"), 2 * kMiB);
    ASSERT_TRUE(fs.mounted());
    const std::string log_dir = s.path("data/logger");
    ASSERT_TRUE(boot(s, {"-c", "m"}, {}));

    auto backup = [&](int n, const std::string &file, const char *suffix) {
        return log_dir + "/backup." + std::to_string(n) + "." + file + suffix;
    };
    constexpr size_t kMainBackup = 64 * 1024;
    constexpr size_t kOtherBackup = 16 * 1024;   // each number: 128 KiB in all
    for (int n = 0; n < 4; n++)
        for (const std::string &file : run_e2e::log_file_names())
            plant_gzip(backup(n, file, ".gz"), file == "log.main.txt" ? kMainBackup : kOtherBackup,
                       static_cast<unsigned>(n * 10 + file.size()));
    storage_e2e::plant_file(backup(3, "log.radio.txt", ""), std::string(kOtherBackup, 'r'));   // not compressed
    storage_e2e::plant_file(backup(1, "log.main.txt", ".gz.part"), "a compression in progress\n");
    storage_e2e::plant_file(log_dir + "/backup.9.notes.txt", "not a backup of ours\n");
    if (!mvxtest::file_exists(log_dir + "/last"))
        storage_e2e::plant_dir(log_dir + "/last");
    plant_gzip(log_dir + "/last/log.main.txt.gz", 1000, 99);
    const std::string archived = mvxtest::read_file(log_dir + "/last/log.main.txt.gz");
    fill_up(s.path("data/filler"));
    MainLines lines(s);

    struct Phase {
        int lines;                // of 1000 bytes
        std::vector<int> gone;    // numbers removed by the end of the phase
    };
    const Phase phases[] = {
        {60, {3}},          // 60 KB: number 3 (144 KiB) is enough
        {150, {3, 2}},      // 150 KB more: number 2 too, not yet 1
        {600, {3, 2, 1, 0}}, // more than every backup gives: full
    };
    for (const Phase &phase : phases) {
        SCOPED_TRACE(std::to_string(phase.lines) + " lines");
        bool fills = phase.gone.size() == 4;
        std::string last;
        // Each line waits for room in the ring, so the daemon reads them all,
        // until it reports the storage full; from then on it leaves them in
        // the ring, and a wait for room would wait for nothing.
        bool full = false;
        for (int i = 0; i < phase.lines; i++) {
            full = full || (fills && s.stderr_text().find(full_report(log_dir)) != std::string::npos);
            last = full ? lines.send_now("phase-" + std::to_string(i), 1000)
                        : lines.send("phase-" + std::to_string(i), 1000);
        }
        if (!fills) {
            ASSERT_TRUE(s.wait_drained(sim::Stream::main));
            ASSERT_TRUE(mvxtest::wait_file_contains(main_file(log_dir), last)) << s.stderr_text();
        } else {
            ASSERT_TRUE(s.wait_stderr_contains(full_report(log_dir))) << s.stderr_text();
        }
        for (int n = 0; n < 4; n++) {
            bool gone = std::find(phase.gone.begin(), phase.gone.end(), n) != phase.gone.end();
            for (const std::string &file : run_e2e::log_file_names())
                EXPECT_EQ(mvxtest::file_exists(backup(n, file, ".gz")), !gone) << backup(n, file, ".gz");
        }
        EXPECT_FALSE(mvxtest::file_exists(backup(3, "log.radio.txt", "")));
    }
    EXPECT_EQ(mvxtest::read_file(backup(1, "log.main.txt", ".gz.part")), "a compression in progress\n");
    EXPECT_EQ(mvxtest::read_file(log_dir + "/backup.9.notes.txt"), "not a backup of ours\n");
    EXPECT_EQ(mvxtest::read_file(log_dir + "/last/log.main.txt.gz"), archived);

    ASSERT_EQ(unlink(s.path("data/filler").c_str()), 0);
    ASSERT_TRUE(s.wait_stderr_contains(resumed_prefix(log_dir))) << s.stderr_text();
    ASSERT_TRUE(shut_down(s));
    Accounting a = account(mvxtest::read_file(main_file(log_dir)), lines.sent());
    EXPECT_EQ(a.cut, 0u);
    EXPECT_TRUE(a.twice.empty());
    EXPECT_TRUE(a.in_order);
    const std::string err = s.stderr_text();
    EXPECT_EQ(mvxtest::count_of(err, full_report(log_dir)), 1u) << err;
    EXPECT_EQ(reported_losses(err, log_dir), std::vector<long long>{0}) << err;
    EXPECT_EQ(a.missing.size(), s.device().report().streams[static_cast<int>(sim::Stream::main)].entries_dropped)
        << "only what the ring dropped is missing";
    EXPECT_EQ(unread_reports(err).size(), 1u) << err;
}

// A run that rotates on a card too small for its history: logging never
// stops, the newest history stays whole, and the oldest backups are the
// ones that went.
TEST(FullStorageVacuum, RotatingOnASmallCardKeepsTheNewestHistory)
{
    DaemonSession s;
    FAULT_REQUIRE_PRIVATE_MOUNTS();
    storage_e2e::quick_flush(s);
    const std::string card = s.make_card("sdcard1");
    Tmpfs fs(card, 3 * kMiB);
    ASSERT_TRUE(fs.mounted());
    const std::string log_dir = logger_of(card);
    ASSERT_TRUE(boot(s, without_budget({"-c", "m", "-x", "-s", "1"}), {{"SECONDARY_STORAGE", card}}));
    MainLines lines(s);
    std::mt19937 random(7);
    for (int i = 0; i < 7000; i++)
        lines.send(varied_words(random));
    ASSERT_TRUE(s.wait_drained(sim::Stream::main));
    // The last line is written; a rotation put off behind a compression may
    // have taken it into the newest backup since, plain when that backup's
    // own compression found no room.
    const std::string newest_backup = log_dir + "/backup.0.log.main.txt";
    auto holds_last = [&](const std::string &text) { return text.find(lines.sent().back()) != std::string::npos; };
    ASSERT_TRUE(mvxtest::wait_until([&] {
        return holds_last(mvxtest::read_file(main_file(log_dir))) || holds_last(mvxtest::read_file(newest_backup)) ||
               (mvxtest::file_exists(newest_backup + ".gz") && holds_last(mvxtest::read_gzip(newest_backup + ".gz")));
    })) << s.stderr_text();
    ASSERT_TRUE(shut_down(s));

    std::vector<long> numbers = storage_e2e::sequence_numbers(storage_e2e::history(log_dir));
    ASSERT_FALSE(numbers.empty());
    EXPECT_GT(numbers.front(), 0) << "the oldest history made room";
    EXPECT_EQ(numbers.back(), static_cast<long>(lines.sent().size()) - 1);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()) &&
                std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end())
        << "in order, none twice";
    const std::string err = s.stderr_text();
    EXPECT_EQ(mvxtest::count_of(err, full_report(log_dir)), reported_losses(err, log_dir).size())
        << "a stop for room is always followed by going on: " << err;
}

// Kernel text comes in chunks that do not end at line ends. While the
// storage is full, the kernel log is left unread once the buffer is full,
// so the text waits there, and no chunk is dropped to cut a line. Should
// one be dropped all the same, the line it cut is not glued onto another
// one: the daemon skips the rest of it and ends the line it kept before it
// keeps the next. Every stored kernel line is one that was sent, whole, or
// the head of one cut where text was dropped, followed by later lines only;
// the loss report counts every byte that was not kept.
TEST(FullStorageKernel, LinesWaitInTheKernelLogAndAreNeverJoined)
{
    DaemonSession s;
    FAULT_REQUIRE_PRIVATE_MOUNTS();
    storage_e2e::quick_flush(s);
    Tmpfs fs(s.path("data"), kMiB);
    ASSERT_TRUE(fs.mounted());
    const std::string log_dir = s.path("data/logger");
    const std::string kernel_file = log_dir + "/log.kernel.txt";
    const std::string filler = s.path("data/filler");
    uint64_t connections = s.device().report().volume.connections;
    s.start({"-c", "k"});
    ASSERT_TRUE(s.wait_volume_connected(kTimeout, connections + 1)) << s.stderr_text();

    // Numbered lines of lengths that no chunk boundary follows, each made of
    // its own number.
    std::vector<std::string> sent;
    auto send = [&](int count, bool drained) {
        std::string text;
        for (int i = 0; i < count; i++) {
            char head[32];
            std::snprintf(head, sizeof head, "<6>[seq=%06zu] ", sent.size());
            std::string body;
            while (body.size() < 7 + (sent.size() * 53) % 190)
                body += std::to_string(sent.size()) + ".";   // no two lines alike anywhere
            sent.push_back(head + body + "\n");
            text += sent.back();
        }
        ASSERT_TRUE(s.device().wait_kmsg_room(text.size(), kTimeout));
        s.device().write_kmsg(text);
        if (drained) {
            ASSERT_TRUE(s.wait_kmsg_drained());
        }
    };
    send(40, true);
    ASSERT_TRUE(mvxtest::wait_file_contains(kernel_file, sent.back()));
    fill_up(filler);
    for (int round = 0; round < 20; round++)
        send(20, false);   // about 50 KB in all, far more than a buffer holds
    ASSERT_TRUE(s.wait_stderr_contains(full_report(log_dir))) << s.stderr_text();
    ASSERT_EQ(unlink(filler.c_str()), 0);
    ASSERT_TRUE(s.wait_stderr_contains(resumed_prefix(log_dir))) << s.stderr_text();
    send(10, true);
    ASSERT_TRUE(mvxtest::wait_file_contains(kernel_file, sent.back()));
    sim::ExitStatus st = s.stop();
    ASSERT_TRUE(st.exited && st.code == 1) << st.text();
    EXPECT_EQ(s.device().report().kernel.bytes_dropped, 0u) << "the simulator dropped kernel text itself";

    const std::string stored = mvxtest::read_file(kernel_file);
    long long sent_bytes = 0;
    for (const std::string &line : sent)
        sent_bytes += static_cast<long long>(line.size());
    long last = -1;
    size_t heads = 0;
    std::vector<long> whole;
    for (const std::string &line : mvxtest::split_lines(stored)) {
        long n = line.size() > 10 && line.compare(0, 8, "<6>[seq=") == 0 ? std::strtol(line.c_str() + 8, nullptr, 10)
                                                                         : -1;
        ASSERT_TRUE(n >= 0 && static_cast<size_t>(n) < sent.size()) << "not the start of a sent line: " << line;
        ASSERT_GT(n, last) << "out of order or twice: " << line;
        const std::string &original = sent[static_cast<size_t>(n)];
        if (line + "\n" == original) {
            whole.push_back(n);
        } else {
            ASSERT_EQ(original.compare(0, line.size(), line), 0) << "a line joined from two: " << line;
            heads++;
        }
        last = n;
    }
    EXPECT_EQ(heads, 0u) << "lines were cut";
    EXPECT_EQ(whole.size(), sent.size()) << "kernel text was lost while it could wait in the kernel log";
    for (long n = 0; n < 40; n++)
        EXPECT_NE(std::find(whole.begin(), whole.end(), n), whole.end()) << "lost before the storage filled: " << n;
    for (long n = static_cast<long>(sent.size()) - 10; n < static_cast<long>(sent.size()); n++)
        EXPECT_NE(std::find(whole.begin(), whole.end(), n), whole.end()) << "lost after there was room: " << n;
    // A cut line ends with a line end that was not sent.
    long long lost = sent_bytes - (static_cast<long long>(stored.size()) - static_cast<long long>(heads));
    EXPECT_EQ(reported_losses(s.stderr_text(), log_dir), std::vector<long long>{lost}) << s.stderr_text();
}

// A card with no room left for another directory: the set for the earlier
// run cannot be made, so nothing of it moves. Its working files are written
// on and its backups stay, and the daemon says why; the earlier text is all
// there.
TEST(FullStorageArchive, NoRoomForTheSetKeepsTheEarlierRunWhereItIs)
{
    DaemonSession s;
    FAULT_REQUIRE_PRIVATE_MOUNTS();
    storage_e2e::quick_flush(s);
    const std::string card = s.make_card("sdcard1");
    Tmpfs fs(card, 8 * kMiB, 40);
    ASSERT_TRUE(fs.mounted());
    const std::string log_dir = logger_of(card);
    storage_e2e::plant_dir(log_dir);
    const std::string backup = "01-01 00:00:00.000  1000  1000 I Earlier : an earlier backup, never compressed\n";
    const std::string working = "01-01 00:00:01.000  1000  1000 I Earlier : where the earlier run stopped\n";
    storage_e2e::plant_file(log_dir + "/backup.0.log.main.txt", backup);
    for (const std::string &file : run_e2e::log_file_names())
        storage_e2e::plant_file(log_dir + "/" + file, file == "log.main.txt" ? working : "");
    ASSERT_GT(fill_inodes(card), 0);

    MainLines lines(s);
    ASSERT_TRUE(boot(s, without_budget({"-c", "m", "-x"}), {{"SECONDARY_STORAGE", card}}));
    std::string last = lines.send_batch("after the start", 5);
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(log_dir), last)) << mvxtest::tree_text(log_dir);
    ASSERT_TRUE(shut_down(s));

    EXPECT_EQ(storage_e2e::numbered_sets(log_dir), std::vector<std::string>{}) << mvxtest::tree_text(log_dir);
    EXPECT_EQ(mvxtest::read_file(log_dir + "/backup.0.log.main.txt"), backup);
    std::string text = mvxtest::read_file(main_file(log_dir));
    EXPECT_EQ(text.substr(0, working.size()), working);
    EXPECT_EQ(storage_e2e::sequence_numbers(text), storage_e2e::numbers_sent(lines.sent()));
    EXPECT_NE(s.stderr_text().find("Archive set " + log_dir + "/No.1_"), std::string::npos) << s.stderr_text();
    EXPECT_NE(s.stderr_text().find("cannot be made: " + std::string(strerror(ENOSPC)) + "; the earlier logs stay in " +
                                   log_dir),
              std::string::npos)
        << s.stderr_text();
}

// A rotation on a card without room to compress its backup: the compression
// fails and the backup stays plain. The text that follows fills the card,
// the vacuum makes room for it, and then the backup is compressed after
// all, so that the card keeps as much history as it can.
TEST(FullStorageVacuum, ABackupLeftPlainForLackOfRoomIsCompressedOnceThereIsRoom)
{
    DaemonSession s;
    FAULT_REQUIRE_PRIVATE_MOUNTS();
    storage_e2e::quick_flush(s);
    const std::string card = s.make_card("sdcard1");
    constexpr long long kOlder = 3 * kMiB / 2;   // each of four older backups of the main log
    // Room for those, the 1 MiB of the first rotation and a quarter MiB: not
    // for the half MiB its compression takes.
    Tmpfs fs(card, 4 * kOlder + kMiB + kMiB / 4);
    ASSERT_TRUE(fs.mounted());
    const std::string log_dir = logger_of(card);
    storage_e2e::plant_dir(log_dir);
    for (int n = 5; n <= 8; n++)
        plant_gzip(log_dir + "/backup." + std::to_string(n) + ".log.main.txt.gz", size_t(kOlder), unsigned(n));
    ASSERT_TRUE(boot(s, without_budget({"-c", "m", "-x", "-s", "1"}), {{"SECONDARY_STORAGE", card}}));
    MainLines lines(s);
    std::mt19937 random(11);
    auto send_text = [&](int count) {
        for (int i = 0; i < count; i++)
            lines.send(varied_words(random));
    };
    while (mvxtest::count_of(s.stderr_text(), "morvex_logfile_max=") == 0) {
        send_text(20);
        ASSERT_TRUE(s.wait_drained(sim::Stream::main));
    }
    const std::string backup = log_dir + "/backup.0.log.main.txt";
    ASSERT_TRUE(s.wait_stderr_contains("compression of " + backup + " failed: " + strerror(ENOSPC)))
        << s.stderr_text();
    EXPECT_TRUE(mvxtest::file_exists(backup));

    send_text(600);
    ASSERT_TRUE(s.wait_drained(sim::Stream::main));
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(log_dir), lines.sent().back())) << s.stderr_text();
    EXPECT_TRUE(mvxtest::wait_compression_done(log_dir)) << mvxtest::tree_text(log_dir) << s.stderr_text();
    ASSERT_TRUE(shut_down(s));
    EXPECT_FALSE(mvxtest::file_exists(log_dir + "/backup.8.log.main.txt.gz")) << "the vacuum made the room";
    std::string stored = mvxtest::read_gzip(backup + ".gz") + mvxtest::read_file(main_file(log_dir));
    EXPECT_EQ(storage_e2e::sequence_numbers(stored), storage_e2e::numbers_sent(lines.sent()));
}

}  // namespace
