// Compression against storage that misbehaves, as a device shows it: a card
// that stops answering holds a compression child, and collection goes on
// all the same (a rotation due meanwhile is put off, not waited for); a
// child that makes no progress is stopped and its file kept for later; a
// card that logging leaves keeps no child of the daemon's and is not
// touched again, so it can be unmounted at once; and a rotation late in a long uptime costs what the
// first one did.
#include "tests/e2e/fault_support.h"

#include <signal.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace fault_e2e;
using namespace storage_e2e;

constexpr long long kMiB = 1048576;
constexpr const char *kRotationMessage = "morvex_logfile_max=";
// Lines of 2000 bytes: 560 of them pass a limit of 1 MiB.
constexpr int kLinesPerRotation = 560;
constexpr size_t kLineBytes = 2000;

void host_setting(DaemonSession &s, const std::string &name, long value)
{
    s.device().write_file("morvex-host/" + name, std::to_string(value));
}

size_t rotations(DaemonSession &s)
{
    return mvxtest::count_of(s.stderr_text(), kRotationMessage);
}

std::string earlier_main_log(size_t bytes)
{
    std::string text;
    for (long n = 900000; text.size() < bytes; n++)
        text += "01-01 00:00:00.000  1000  1000 I Earlier : seq=" + std::to_string(n) + " a line of the run before\n";
    return text;
}

bool process_ended(pid_t pid)
{
    const char state = run_e2e::process_state(pid);
    return state == '?' || state == 'Z';
}

// ---- a card that stops answering ------------------------------------------

// The external card is mounted while logging sits on the secondary one,
// which rotates at 1 MiB: its earlier run is archived and compressed, and
// the card stops answering while the child is at it. The next rotation's
// backups queue behind that child, and the rotation after it is due while
// they still wait: it is put off, and the main log goes on growing past its
// limit, with every line read and written. Once the card answers again the
// queue runs, the rotation goes ahead and says how long it waited.
TEST(StuckCompression, CollectionGoesOnWhileACardHoldsTheChild)
{
    DaemonSession s;
    FailingCard card;
    FAULT_REQUIRE_FAILING_CARD(s, "sdcard0", &card, true);
    quick_flush(s);
    host_setting(s, "compress-delay-ms", 2000);   // a moment to stall the card in
    host_setting(s, "compress-stall-ms", 600000); // never stopped by the time-out here
    const std::string card_logs = logger_of(card.backing);
    plant_dir(card_logs);
    const std::string earlier = earlier_main_log(100000);
    plant_file(main_file(card_logs), earlier);
    const std::string secondary = s.make_card("sdcard1");
    const std::string log_dir = logger_of(secondary);
    const Env env = {{"SECONDARY_STORAGE", secondary}, {"EXTERNAL_STORAGE", card.root}};
    MainLines lines(s);
    ASSERT_TRUE(boot(s, {"-c", "m", "-x", "-s", "1"}, env));

    ASSERT_TRUE(broadcast(s, {mounted(card.root)}));
    std::vector<std::string> sets;
    ASSERT_TRUE(mvxtest::wait_until([&] { return (sets = numbered_sets(card_logs)).size() == 1; }))
        << mvxtest::tree_text(card_logs);
    const std::string archived = card_logs + "/" + sets[0] + "/log.main.txt";
    ASSERT_TRUE(mvxtest::wait_until([&] { return mvxtest::file_exists(archived + ".part"); }))
        << mvxtest::tree_text(card_logs);
    card.fs->stall_fsync();
    ASSERT_TRUE(card.fs->wait_fsync_stalled()) << s.stderr_text();

    lines.send_batch("first", kLinesPerRotation, kLineBytes);
    ASSERT_TRUE(mvxtest::wait_until([&] { return rotations(s) == 1; })) << s.stderr_text();
    lines.send_batch("second", kLinesPerRotation, kLineBytes);
    ASSERT_TRUE(mvxtest::wait_until([&] { return rotations(s) == 2; })) << s.stderr_text();
    const std::string during = lines.send("while the card hangs");
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(log_dir), during)) << "collection stopped:\n"
                                                                         << s.stderr_text();
    EXPECT_GT(mvxtest::file_size(main_file(log_dir)), 1 * kMiB) << "the rotation was not put off";
    EXPECT_TRUE(mvxtest::file_exists(log_dir + "/backup.0.log.main.txt")) << mvxtest::tree_text(log_dir);
    EXPECT_EQ(s.stderr_text().find(" waited "), std::string::npos) << s.stderr_text();

    card.fs->pass();
    const std::string waited =
        daemon_line('I', s.pid(), "rotation of " + log_dir + "/log.main.txt waited ");
    ASSERT_TRUE(s.wait_stderr_contains(waited)) << s.stderr_text();
    EXPECT_NE(s.stderr_text().find("for its last compression (1 waits)"), std::string::npos) << s.stderr_text();
    ASSERT_TRUE(mvxtest::wait_compression_done(log_dir)) << mvxtest::tree_text(log_dir);
    ASSERT_TRUE(mvxtest::wait_compression_done(card_logs)) << mvxtest::tree_text(card_logs);
    ASSERT_TRUE(shut_down(s));
    EXPECT_TRUE(mvxtest::file_exists(log_dir + "/backup.1.log.main.txt.gz")) << mvxtest::tree_text(log_dir);
    EXPECT_EQ(sequence_numbers(history(log_dir)), numbers_sent(lines.sent()));
    EXPECT_EQ(history(card_logs), earlier);
}

// A child that makes no progress for the time-out (shortened here) is
// stopped: its file is reported and stays as it was, collection is not held
// up, and the next start compresses the file once the card answers.
TEST(StuckCompression, AChildWithoutProgressIsStoppedAndItsFileKept)
{
    DaemonSession s;
    FailingCard card;
    FAULT_REQUIRE_FAILING_CARD(s, "sdcard1", &card, true);
    quick_flush(s);
    host_setting(s, "compress-stall-ms", 1500);
    const std::string card_logs = logger_of(card.backing);
    plant_dir(card_logs);
    const std::string earlier = earlier_main_log(20000);
    plant_file(main_file(card_logs), earlier);
    card.fs->stall_fsync();
    const std::string internal = s.path("data/logger");
    const Env env = {{"SECONDARY_STORAGE", card.root}};
    MainLines lines(s);
    ASSERT_TRUE(boot(s, {"-c", "m"}, env));
    ASSERT_TRUE(card.fs->wait_fsync_stalled()) << s.stderr_text();

    std::vector<std::string> sets = numbered_sets(card_logs);
    ASSERT_EQ(sets.size(), 1u) << mvxtest::tree_text(card_logs);
    const std::string seen = logger_of(card.root) + "/" + sets[0] + "/log.main.txt";
    const std::string stored = card_logs + "/" + sets[0] + "/log.main.txt";
    ASSERT_TRUE(s.wait_stderr_contains(daemon_line(
        'E', s.pid(), "compression of " + seen + " failed: no progress for 1500 ms, stopped")))
        << s.stderr_text();
    EXPECT_EQ(mvxtest::read_file(stored), earlier);
    EXPECT_FALSE(mvxtest::file_exists(stored + ".gz"));
    const std::string after = lines.send("after the stuck child");
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(internal), after)) << s.stderr_text();

    card.fs->pass();
    ASSERT_TRUE(shut_down(s));
    EXPECT_EQ(mvxtest::read_file(stored), earlier) << mvxtest::tree_text(card_logs);
    ASSERT_TRUE(boot(s, {"-c", "m"}, env));
    ASSERT_TRUE(mvxtest::wait_compression_done(card_logs)) << mvxtest::tree_text(card_logs);
    ASSERT_TRUE(shut_down(s));
    EXPECT_EQ(mvxtest::read_gzip(stored + ".gz"), earlier);
}

// ---- a card that logging leaves -------------------------------------------

struct LeaveCase {
    const char *name;
    enum { unmounting, bad_removal, write_errors } how;
};

void PrintTo(const LeaveCase &c, std::ostream *os)
{
    *os << c.name;
}

// A card whose compression child is slowed down for good: it sleeps with
// its output half written. Logging leaves the card only once the child is
// there: a child still writing would meet the failing card itself, and
// rightly take its own output away.
class CardLeft : public ::testing::TestWithParam<LeaveCase> {
protected:
    void SetUp() override
    {
        FAULT_REQUIRE_FAILING_CARD(s, "sdcard1", &card, true);
        quick_flush(s);
        host_setting(s, "compress-delay-ms", 600000);
        host_setting(s, "compress-stall-ms", 1200000);
        card_logs = logger_of(card.backing);
    }

    // The child at work on the card, once it sleeps with its output half
    // written; -1 when there is none.
    pid_t half_written_child()
    {
        const pid_t child = wait_child(s.pid());
        if (child <= 0 || !wait_half_written(child))
            return -1;
        return child;
    }

    // Logging leaves the card in the way of the case; then a line reaches
    // internal storage.
    void leave_the_card()
    {
        switch (GetParam().how) {
        case LeaveCase::unmounting:
            ASSERT_TRUE(broadcast(s, {unmounting(card.root)}));
            break;
        case LeaveCase::bad_removal:
            ASSERT_TRUE(broadcast(s, {bad_removal(card.root)}));
            break;
        case LeaveCase::write_errors:
            card.fs->fail("EIO");
            lines.send_batch("failing", 3, kLineBytes);
            ASSERT_TRUE(s.wait_stderr_contains(write_error_report(card.log_dir(), std::strerror(EIO), true)))
                << s.stderr_text();
            break;
        }
        const std::string after = lines.send("after logging left the card");
        ASSERT_TRUE(mvxtest::wait_file_contains(main_file(s.path("data/logger")), after)) << s.stderr_text();
    }

    // The child at work on the card when logging left it has ended; the
    // card unmounts at the first try, and the daemon has not touched it
    // meanwhile: the child's cut output `part` is still there (the daemon
    // has seen the child's end, and gone round its loop since), for
    // recovery to take away once the card is back.
    void expect_card_free(pid_t child, const std::string &part)
    {
        EXPECT_TRUE(mvxtest::wait_until([&] { return process_ended(child); })) << "the child still works on the card";
        EXPECT_TRUE(mvxtest::wait_until([&] { return run_e2e::process_state(child) == '?'; }))
            << "the child's end was not seen";
        const std::string later = lines.send("once the child's end was seen");
        ASSERT_TRUE(mvxtest::wait_file_contains(main_file(s.path("data/logger")), later)) << s.stderr_text();
        EXPECT_TRUE(mvxtest::file_exists(part)) << "the card was touched after logging left it:\n"
                                                << mvxtest::tree_text(card_logs) << s.stderr_text();
        const std::string holders = holds_below(s.pid(), card.root);
        EXPECT_EQ(umount2(card.root.c_str(), 0), 0) << card.root << ": " << std::strerror(errno) << "\n"
                                                    << holders << s.stderr_text();
    }

    DaemonSession s;
    FailingCard card;
    MainLines lines{s};
    std::string card_logs;   // the card's log directory, as stored
};

// Logging rotates on the card: the child works on the rotation's backup,
// the other backups queued behind it. Once logging has left the card
// nothing of the daemon's holds it or touches it, and the backups stay
// plain with their text.
TEST_P(CardLeft, NoCompressionHoldsTheCard)
{
    ASSERT_TRUE(boot(s, {"-c", "m", "-x", "-s", "1"}, {{"SECONDARY_STORAGE", card.root}}));
    lines.send_batch("rotated", kLinesPerRotation, kLineBytes);
    ASSERT_TRUE(s.wait_stderr_contains(kRotationMessage)) << s.stderr_text();
    const std::string backup = card_logs + "/backup.0.log.main.txt";
    ASSERT_TRUE(mvxtest::wait_until([&] { return mvxtest::file_exists(backup + ".part"); }))
        << mvxtest::tree_text(card_logs);
    const pid_t child = half_written_child();
    ASSERT_GT(child, 0) << mvxtest::tree_text(card_logs);

    leave_the_card();
    if (HasFatalFailure())
        return;
    expect_card_free(child, backup + ".part");

    ASSERT_TRUE(shut_down(s));
    EXPECT_NE(s.stderr_text().find("compressions in " + logger_of(card.root) + " given up: the card is left"),
              std::string::npos)
        << s.stderr_text();
    EXPECT_FALSE(mvxtest::file_exists(backup + ".gz"));
    EXPECT_NE(mvxtest::read_file(backup).find("seq=000000 rotated-0"), std::string::npos)
        << mvxtest::tree_text(card_logs);
}

// Plain backups of an earlier run, more than recovery queues at once: its
// scan of the card stops at a full queue, to go on once the queue has run.
// Logging leaves the card while the first of them is being compressed; the
// queue is given up, and recovery starts nothing more there.
TEST_P(CardLeft, RecoveryStartsNothingMoreThere)
{
    plant_dir(card_logs);
    constexpr int kPlantedBackups = 40;   // more than one scan queues
    const std::string planted = earlier_main_log(4000);
    for (int n = 0; n < kPlantedBackups; n++)
        plant_file(card_logs + "/backup." + std::to_string(n) + ".log.main.txt", planted);
    ASSERT_TRUE(boot(s, {"-c", "m", "-x"}, {{"SECONDARY_STORAGE", card.root}}));
    std::string part;
    ASSERT_TRUE(mvxtest::wait_until([&] {
        for (const std::string &name : mvxtest::list_tree(card_logs))
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0)
                part = card_logs + "/" + name;
        return !part.empty();
    })) << mvxtest::tree_text(card_logs);
    const pid_t child = half_written_child();
    ASSERT_GT(child, 0) << mvxtest::tree_text(card_logs);

    leave_the_card();
    if (HasFatalFailure())
        return;
    expect_card_free(child, part);
    EXPECT_TRUE(children_of(s.pid()).empty()) << "a compression started after logging left the card";

    ASSERT_TRUE(shut_down(s));
    for (int n = 0; n < kPlantedBackups; n++) {
        const std::string backup = card_logs + "/backup." + std::to_string(n) + ".log.main.txt";
        EXPECT_EQ(mvxtest::read_file(backup), planted) << backup;
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, CardLeft,
                         ::testing::Values(LeaveCase{"Unmounting", LeaveCase::unmounting},
                                           LeaveCase{"BadRemoval", LeaveCase::bad_removal},
                                           LeaveCase{"WriteErrors", LeaveCase::write_errors}),
                         [](const ::testing::TestParamInfo<LeaveCase> &info) { return std::string(info.param.name); });

// ---- a long uptime ----------------------------------------------------------

// The number N of a traced look-up of backup.N.F, or -1.
long looked_up_backup(const std::string &line)
{
    if (line.rfind("lookup ", 0) != 0)
        return -1;
    size_t at = line.rfind("/backup.");
    if (at == std::string::npos)
        return -1;
    return std::strtol(line.c_str() + at + 8, nullptr, 10);
}

// A start whose rotation count is where 20,000 rotations leave it (a host
// setting), on a card that traces every name the daemon looks up. Each
// rotation touches only the backups there are: no name of a backup that
// neither exists nor is about to is ever looked up, and the backups and
// their text are what they always were.
TEST(LongUptime, ARotationTouchesOnlyTheBackupsThatExist)
{
    constexpr int kRotations = 3;
    DaemonSession s;
    FailingCard card;
    FAULT_REQUIRE_FAILING_CARD(s, "sdcard1", &card, false);
    const std::string trace = s.sysroot() + "/faultfs-sdcard1.trace";
    card.fs->trace_to(trace);
    std::string why = card.fs->start();
    if (!why.empty())
        GTEST_SKIP() << "no FUSE file system here: " << why;
    quick_flush(s);
    host_setting(s, "backup-counter", 100000);
    const std::string card_logs = logger_of(card.backing);
    MainLines lines(s);
    ASSERT_TRUE(boot(s, {"-c", "m", "-x", "-s", "1"}, {{"SECONDARY_STORAGE", card.root}}));
    // Each rotation's backups compressed before the next: none is put off.
    // Rotation r is done once every file has its backups 0 to r - 1, all
    // compressed. The shift moves one number of every file before the next
    // number, so a look in the middle of it finds a number missing.
    int r = 0;
    auto compressed = [&] {
        for (const char *stream : {"main", "radio", "events", "system", "kernel"}) {
            for (int n = 0; n < r; n++)
                if (!mvxtest::file_exists(card_logs + "/backup." + std::to_string(n) + ".log." + stream + ".txt.gz"))
                    return false;
            if (mvxtest::file_exists(card_logs + "/backup.0.log." + stream + ".txt"))
                return false;
        }
        return true;
    };
    for (r = 1; r <= kRotations; r++) {
        lines.send_batch("rotation " + std::to_string(r), kLinesPerRotation, kLineBytes);
        ASSERT_TRUE(mvxtest::wait_until([&] { return rotations(s) == static_cast<size_t>(r); })) << s.stderr_text();
        ASSERT_TRUE(mvxtest::wait_until(compressed)) << mvxtest::tree_text(card_logs);
    }
    ASSERT_TRUE(shut_down(s));

    long highest = -1;
    size_t backup_lookups = 0;
    for (const std::string &line : mvxtest::split_lines(mvxtest::read_file(trace))) {
        long n = looked_up_backup(line);
        if (n >= 0) {
            highest = std::max(highest, n);
            backup_lookups++;
        }
    }
    EXPECT_LE(highest, kRotations - 1) << "looked up a backup that never existed";
    EXPECT_GT(backup_lookups, 0u) << "the trace saw no rotation";
    for (const char *stream : {"main", "radio", "events", "system", "kernel"}) {
        for (int n = 0; n < kRotations; n++)
            EXPECT_TRUE(mvxtest::file_exists(card_logs + "/backup." + std::to_string(n) + ".log." + stream + ".txt.gz"))
                << stream << " " << n << "\n" << mvxtest::tree_text(card_logs);
        EXPECT_FALSE(mvxtest::file_exists(card_logs + "/backup." + std::to_string(kRotations) + ".log." + stream +
                                          ".txt.gz"));
    }
    EXPECT_EQ(sequence_numbers(history(card_logs)), numbers_sent(lines.sent()));
}

}  // namespace
