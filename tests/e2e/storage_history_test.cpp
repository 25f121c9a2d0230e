// A device's life over several boots: cards mounted, unmounted, pulled out
// and put back, a boot without the secondary card, a rotation, a
// reconfiguration, boots that prefer internal storage. At the end every line
// that was sent is found exactly once, and each log directory reads back in
// the order the lines were sent.
#include "tests/e2e/storage_support.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace storage_e2e;

class DeviceLife {
public:
    DeviceLife()
        : lines_(s_), secondary_(s_.make_card("sdcard1")), external_(s_.make_card("sdcard0")),
          on_secondary_(logger_of(secondary_)), on_external_(logger_of(external_)),
          on_internal_(s_.path("data/logger"))
    {
        quick_flush(s_);
    }

    DaemonSession &session() { return s_; }
    const std::string &secondary() const { return secondary_; }
    const std::string &external() const { return external_; }
    std::vector<std::string> log_dirs() const { return {on_internal_, on_external_, on_secondary_}; }

    // Sends `count` lines and checks that the last of them reached the
    // working file of `log_dir`.
    ::testing::AssertionResult phase(const std::string &label, const std::string &log_dir, int count = 20,
                                     size_t filler = 0)
    {
        std::string last = lines_.send_batch(label, count, filler);
        std::vector<std::string> files;
        for (const std::string &d : log_dirs())
            files.push_back(main_file(d));
        std::vector<std::string> holders = wait_holders(files, last);
        if (holders != std::vector<std::string>{main_file(log_dir)})
            return ::testing::AssertionFailure() << "phase " << label << " did not land in " << log_dir
                                                 << " alone; stderr:\n" << s_.stderr_text();
        return ::testing::AssertionSuccess();
    }

    size_t sent() const { return lines_.sent().size(); }

    std::string on_secondary() const { return on_secondary_; }
    std::string on_external() const { return on_external_; }
    std::string on_internal() const { return on_internal_; }

private:
    DaemonSession s_;
    MainLines lines_;
    std::string secondary_, external_;
    std::string on_secondary_, on_external_, on_internal_;
};

TEST(StorageHistory, EveryLineOnceAndInOrderAcrossBootsAndCards)
{
    DeviceLife life;
    DaemonSession &s = life.session();
    const std::string S = life.on_secondary(), E = life.on_external(), I = life.on_internal();
    const Env both = {{"SECONDARY_STORAGE", life.secondary()}, {"EXTERNAL_STORAGE", life.external()}};
    const Env external_only = {{"EXTERNAL_STORAGE", life.external()}};
    const std::vector<std::string> cards = {"-c", "m", "-x", "-q", "-s", "1"};
    const std::vector<std::string> internal = {"-c", "m"};

    // Boot 1: a rotation on the secondary card, then a trip over the
    // external card and internal storage, and back with the files carried.
    ASSERT_TRUE(boot(s, cards, both));
    ASSERT_TRUE(life.phase("rotated", S, 1300, 1000));
    ASSERT_TRUE(s.wait_stderr_contains("morvex_logfile_max=1048576, total_write_size="));
    ASSERT_TRUE(broadcast(s, {unmounting(life.secondary())}));
    ASSERT_TRUE(life.phase("external-1", E));
    ASSERT_TRUE(broadcast(s, {bad_removal(life.external())}));
    ASSERT_TRUE(life.phase("internal-1", I));
    // The card comes back as the volume daemon reports a mount: Checking and
    // Mounted in one write.
    sim::play_volume_script(s.device(), sim::parse_volume_script("0 batch " + life.secondary()), sim::Clock::now());
    ASSERT_TRUE(s.device().wait_volume_flushed(kTimeout));
    ASSERT_TRUE(life.phase("secondary-1", S));
    ASSERT_TRUE(shut_down(s));

    // Boot 2: the secondary card is pulled out, comes back unannounced, and
    // the reconfiguration request brings logging back to it.
    ASSERT_TRUE(boot(s, cards, both));
    ASSERT_TRUE(life.phase("secondary-2", S));
    ASSERT_TRUE(broadcast(s, {bad_removal(life.secondary())}));
    ASSERT_TRUE(life.phase("external-2", E));
    s.signal(SIGUSR1);
    ASSERT_TRUE(mvxtest::wait_until([&] { return has_open(s.pid(), main_file(S)); }));
    ASSERT_TRUE(life.phase("secondary-2b", S));
    ASSERT_TRUE(shut_down(s));

    // Boot 3: no secondary card at all; the external card is archived at
    // start, goes away and comes back with the files carried.
    ASSERT_TRUE(boot(s, cards, external_only));
    ASSERT_TRUE(life.phase("external-3", E));
    ASSERT_TRUE(broadcast(s, {unmounting(life.external())}));
    ASSERT_TRUE(life.phase("internal-3", I));
    ASSERT_TRUE(broadcast(s, {mounted(life.external())}));
    ASSERT_TRUE(life.phase("external-3b", E));
    ASSERT_TRUE(shut_down(s));

    // Boot 4: both cards; the external one is mounted and the secondary one
    // unmounted in one write.
    ASSERT_TRUE(boot(s, cards, both));
    ASSERT_TRUE(life.phase("secondary-4", S));
    ASSERT_TRUE(broadcast(s, {mounted(life.external()), unmounting(life.secondary())}));
    ASSERT_TRUE(life.phase("external-4", E));
    ASSERT_TRUE(shut_down(s));

    // Boots 5 and 6 prefer internal storage: the secondary card is still
    // archived at start, and internal storage keeps the previous run in last.
    ASSERT_TRUE(boot(s, internal, both));
    ASSERT_TRUE(life.phase("internal-5", I));
    ASSERT_TRUE(shut_down(s));
    ASSERT_TRUE(boot(s, internal, both));
    ASSERT_TRUE(life.phase("internal-6", I));
    ASSERT_TRUE(shut_down(s));

    std::vector<std::string> secondary_sets = numbered_sets(S);
    ASSERT_EQ(secondary_sets.size(), 4u) << mvxtest::tree_text(S);
    // The first boot's rotation went into its set with the rest (its
    // compression may have been cut short by a SIGTERM and not yet redone).
    const std::string first_backup = S + "/" + secondary_sets[0] + "/backup.0.log.main.txt";
    EXPECT_TRUE(mvxtest::file_exists(first_backup + ".gz") || mvxtest::file_exists(first_backup))
        << mvxtest::tree_text(S);
    EXPECT_EQ(numbered_sets(E).size(), 2u) << mvxtest::tree_text(E);
    std::vector<long> everything;
    for (const std::string &dir : life.log_dirs()) {
        std::vector<long> numbers = sequence_numbers(history(dir));
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()) &&
                    std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end())
            << dir << " does not read back in the order sent:\n" << mvxtest::tree_text(dir);
        everything.insert(everything.end(), numbers.begin(), numbers.end());
    }
    std::sort(everything.begin(), everything.end());
    std::vector<long> expected;
    for (size_t i = 0; i < life.sent(); i++)
        expected.push_back(static_cast<long>(i));
    EXPECT_EQ(everything, expected) << "lines lost or doubled";
}

}  // namespace
