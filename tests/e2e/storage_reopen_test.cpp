// A working log set that cannot be opened again: the log directory has
// become unwritable just before a rotation, or before a move whose
// fall-back reopens it. That is a storage that fails like a write that
// fails: a card is left, with the text it held, as a bad removal would
// leave it; internal storage holds the text, counts what overflows, tries
// again and goes on by itself once the directory takes files again. A card
// that cannot be left, for no other storage takes the files, holds the
// text in the same way until one does, and says so.
#include "tests/e2e/fault_support.h"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace fault_e2e;
using storage_e2e::boot;
using storage_e2e::history;
using storage_e2e::logger_of;
using storage_e2e::main_file;
using storage_e2e::MainLines;
using storage_e2e::shut_down;

constexpr size_t kFiller = 4000;   // each stored line a little over 4 KB
constexpr long long kMiB = 1048576;

struct ReopenCase {
    const char *name;
    bool on_card;         // logging sits on the card (-x -s 1), else on internal storage
    bool by_switch;       // the reopen is a move's fall-back (SIGUSR1), else a rotation's
    bool nowhere_to_go;   // internal storage takes no files either, for a while
};

void PrintTo(const ReopenCase &c, std::ostream *os)
{
    *os << c.name;
}

class Reopen : public ::testing::TestWithParam<ReopenCase> {};

TEST_P(Reopen, AWorkingSetThatCannotBeOpenedIsAFailingStorage)
{
    const ReopenCase &c = GetParam();
    DaemonSession s;
    storage_e2e::quick_flush(s);
    s.device().write_file("morvex-host/unread-name", "1");
    const std::string card = s.make_card("sdcard1");
    const std::string internal_dir = s.path("data/logger");
    const std::string card_dir = logger_of(card);
    const std::string working_dir = c.on_card ? card_dir : internal_dir;
    std::vector<std::string> args = {"-c", "m", "-x"};
    if (c.on_card) {
        args.push_back("-s");
        args.push_back("1");
    } else {
        // A card that cannot be used: logging starts on internal storage
        // and a move back to the card fails.
        ASSERT_EQ(chmod(card.c_str(), 0555), 0);
    }
    if (c.nowhere_to_go)
        s.device().make_logger_dir();   // to be made unwritable
    const Env env = {{"SECONDARY_STORAGE", card}};
    ASSERT_TRUE(boot(s, args, env));
    ASSERT_TRUE(storage_e2e::has_open(s.pid(), main_file(working_dir)));
    MainLines lines(s);

    // For a rotation, written up to a few lines below the size limit.
    const long long limit = c.on_card ? kMiB : 10 * kMiB;
    long long stored = 0;
    do {
        stored += static_cast<long long>(stored_line(lines.send("before", kFiller)).size());
    } while (!c.by_switch && stored < limit - 3 * static_cast<long long>(kFiller));
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(working_dir), lines.sent().back())) << s.stderr_text();
    ASSERT_EQ(mvxtest::file_size(main_file(working_dir)), stored) << "no rotation yet";

    if (c.nowhere_to_go) {
        ASSERT_EQ(chmod(internal_dir.c_str(), 0555), 0);
    }
    ASSERT_EQ(chmod(working_dir.c_str(), 0555), 0);
    if (c.by_switch) {
        const std::string switch_failed = "morvex_output_setup in " + card_dir + " failed.";
        s.signal(SIGUSR1);
        ASSERT_TRUE(s.wait_stderr_contains(switch_failed)) << s.stderr_text();
    }
    // Past the limit, and more than a buffer holds: what the buffer cannot
    // take waits in the logger's ring while the text is held.
    lines.send_batch("while it fails", 30, kFiller);
    const std::string report = write_error_report(working_dir, strerror(EACCES), c.on_card);
    ASSERT_TRUE(s.wait_stderr_contains(report)) << s.stderr_text();
    const std::string stuck = "No other storage takes the log files: logging stays in " + card_dir +
                              ", log text waits in memory";
    if (c.on_card && !c.nowhere_to_go) {
        ASSERT_TRUE(mvxtest::wait_file_contains(main_file(internal_dir), lines.sent().back())) << s.stderr_text();
        EXPECT_TRUE(storage_e2e::has_open(s.pid(), main_file(internal_dir)));
    } else {
        if (c.nowhere_to_go) {
            ASSERT_TRUE(s.wait_stderr_contains(stuck)) << s.stderr_text();
        }
        // Not before the buffer is full and main is left unread: a storage
        // back sooner would spare the logger's ring.
        ASSERT_TRUE(storage_e2e::wait_left_unread(s.pid())) << s.stderr_text();
        ASSERT_EQ(chmod(c.nowhere_to_go ? internal_dir.c_str() : working_dir.c_str(), 0750), 0);
        ASSERT_TRUE(s.wait_stderr_contains(resumed_prefix(internal_dir))) << s.stderr_text();
    }
    lines.send_batch("after", 3, kFiller);
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(internal_dir), lines.sent().back())) << s.stderr_text();
    ASSERT_TRUE(shut_down(s));
    chmod(working_dir.c_str(), 0750);
    chmod(internal_dir.c_str(), 0750);
    chmod(card.c_str(), 0775);

    const std::string err = s.stderr_text();
    EXPECT_EQ(mvxtest::count_of(err, report), 1u) << err;
    EXPECT_EQ(mvxtest::count_of(err, stuck), c.nowhere_to_go ? 1u : 0u) << err;
    std::string everything = history(internal_dir);
    if (c.on_card)
        everything = history(card_dir) + everything;
    Accounting a = account(everything, lines.sent());
    EXPECT_TRUE(a.twice.empty()) << "stored twice: " << ::testing::PrintToString(a.twice);
    EXPECT_TRUE(a.in_order);
    EXPECT_EQ(a.cut, 0u);
    EXPECT_EQ(reported_losses(err, internal_dir), std::vector<long long>{0}) << err;
    EXPECT_TRUE(a.missing.empty()) << "lost: " << ::testing::PrintToString(a.missing);
    // Held, the buffer filled and the logger was left unread for a while.
    bool held = !(c.on_card && !c.nowhere_to_go);
    EXPECT_EQ(unread_reports(err).size(), held ? 1u : 0u) << err;
}

INSTANTIATE_TEST_SUITE_P(Cases, Reopen,
                         ::testing::Values(ReopenCase{"RotationOnACardLeavesIt", true, false, false},
                                           ReopenCase{"RotationOnACardWithNowhereToGoHoldsTheText", true, false, true},
                                           ReopenCase{"RotationOnInternalStorageHoldsTheText", false, false, false},
                                           ReopenCase{"MoveFallBackOnInternalStorageHoldsTheText", false, true, false}),
                         [](const ::testing::TestParamInfo<ReopenCase> &info) { return std::string(info.param.name); });

}  // namespace
