// A restart of the daemon on the log service, which keeps its buffers while
// the daemon is down: every entry is stored once across the restart, also
// after a SIGKILL that left lines in memory, and the entries written while
// it was down are stored too. A record of another boot, or one that is no
// record at all, is not used: the service's whole content is taken.
#include "tests/e2e/run_support.h"

#include <signal.h>

namespace run_e2e {
namespace {

using sim::Platform;

struct Writer {
    DaemonSession &s;
    std::string want;
    int next = 0;

    // Entries in groups that share a time, so that a restart lands inside
    // such a group as often as not.
    void write(int count)
    {
        for (int i = 0; i < count; i++, next++) {
            Entry e{4, "Steady", "entry " + std::to_string(next) + " of the steady traffic"};
            e.sec += next / 7;
            write_entry(s, Stream::main, e);
            want += formatted("threadtime", e);
        }
    }
};

// The earlier run's lines, archived into "last" by the start of the later
// one, and the later run's.
std::string stored_main(DaemonSession &s)
{
    std::string last = internal_file(s, "last/log.main.txt.gz");
    std::string text = mvxtest::file_exists(last) ? mvxtest::read_gzip(last) : "";
    return text + mvxtest::read_file(internal_file(s, "log.main.txt"));
}

enum class End { sigterm, sigkill };

class LogdRestart : public ::testing::TestWithParam<End> {};

TEST_P(LogdRestart, EveryEntryOnceAcrossTheRestart)
{
    DaemonSession s(Platform::logd);
    Writer w{s, "", 0};
    ASSERT_TRUE(boot(s, {"-c", "m"}));
    w.write(400);   // several flushes, and lines left in the buffer
    ASSERT_TRUE(s.wait_drained(Stream::main));
    if (GetParam() == End::sigterm) {
        ASSERT_TRUE(terminate(s));
    } else {
        s.signal(SIGKILL);
        sim::ExitStatus st = s.wait_exit();
        ASSERT_EQ(st.signal, SIGKILL) << st.text();
    }
    w.write(150);   // while the daemon is down
    ASSERT_TRUE(boot(s, {"-c", "m"}));
    w.write(150);
    ASSERT_TRUE(s.wait_drained(Stream::main));
    ASSERT_TRUE(mvxtest::wait_compression_done(s.path(kInternalLogDir)));
    ASSERT_TRUE(terminate(s));
    EXPECT_EQ(s.stderr_text().find("may be lost"), std::string::npos) << "nothing was overwritten";
    std::string stored = stored_main(s);
    EXPECT_EQ(mvxtest::count_of(stored, "\n"), 700u);
    EXPECT_TRUE(stored == w.want) << "stored " << stored.size() << " bytes, expected " << w.want.size();
    if (stored != w.want) {
        std::vector<std::string> a = mvxtest::split_lines(stored);
        std::vector<std::string> b = mvxtest::split_lines(w.want);
        for (size_t i = 0; i < a.size() && i < b.size(); i++)
            if (a[i] != b[i]) {
                ADD_FAILURE() << "first difference at line " << i << ": " << a[i] << " / " << b[i];
                break;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, LogdRestart, ::testing::Values(End::sigterm, End::sigkill),
                         [](const ::testing::TestParamInfo<End> &info) {
                             return info.param == End::sigterm ? "Sigterm" : "Sigkill";
                         });

// What the service holds is taken whole at the first start of a boot, and
// at a start whose record cannot be read as one.
struct RecordCase {
    const char *name;
    const char *record;   // nullptr: the device boots again instead
};

void PrintTo(const RecordCase &c, std::ostream *os)
{
    *os << c.name;
}

class LogdResumeRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(LogdResumeRecord, IsNotUsedUnlessItIsThisBootsRecord)
{
    const RecordCase &c = GetParam();
    DaemonSession s(Platform::logd);
    Writer w{s, "", 0};
    w.write(30);
    ASSERT_TRUE(boot(s, {"-c", "m"}));
    ASSERT_TRUE(s.wait_drained(Stream::main));
    ASSERT_TRUE(terminate(s));
    ASSERT_TRUE(mvxtest::file_exists(internal_file(s, "morvex.resume")));
    if (c.record == nullptr)
        s.device().new_boot_id();
    else
        s.device().write_file(std::string(kInternalLogDir) + "/morvex.resume", c.record, 0640, sim::kLogUid,
                              sim::kLogGid);
    ASSERT_TRUE(boot(s, {"-c", "m"}));
    ASSERT_TRUE(s.wait_drained(Stream::main));
    ASSERT_TRUE(mvxtest::wait_compression_done(s.path(kInternalLogDir)));
    ASSERT_TRUE(terminate(s));
    EXPECT_EQ(stored_main(s), w.want + w.want) << "the whole ring once more";
}

INSTANTIATE_TEST_SUITE_P(
    Records, LogdResumeRecord,
    ::testing::Values(RecordCase{"AnotherBoot", nullptr},
                      RecordCase{"Garbage", "\xff\xfe boot\n0 1.2 x\n\n\n"},
                      RecordCase{"Empty", ""},
                      RecordCase{"OutOfRange", "boot 00000000-0000-0000-0000-000000000000\n0 -5.99999999999 4294967296\n"}),
    [](const ::testing::TestParamInfo<RecordCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace run_e2e

namespace run_e2e {
namespace {

// Entries that all carry one time, more of them while the daemon is down
// than the ring keeps beside the ones it stored: the first of the group is
// overwritten, what is left of the group cannot be told from what followed,
// and all of it is stored again rather than any new one lost.
TEST(LogdRestartGroup, AGroupOfOneTimeWhoseStartTheRingOverwroteLosesNothing)
{
    DaemonSession s(sim::Platform::logd);
    s.device().set_ring_capacity(Stream::main, 5000);   // some 108 of these entries
    ASSERT_TRUE(boot(s, {"-c", "m"}));
    auto entry = [](int i) { return Entry{4, "Group", "one time, entry " + std::to_string(i)}; };
    for (int i = 0; i < 30; i++)
        write_entry(s, Stream::main, entry(i));
    ASSERT_TRUE(s.wait_drained(Stream::main));
    ASSERT_TRUE(terminate(s));
    for (int i = 30; i < 130; i++)
        write_entry(s, Stream::main, entry(i));
    sim::ServiceCounters ring = s.device().log_service()->counters(0);
    ASSERT_GT(ring.entries_overwritten, 0u) << "the group's start is gone";
    ASSERT_GT(ring.ring_entries, 100u) << "the entries written while the daemon was down are all there";
    ASSERT_TRUE(boot(s, {"-c", "m"}));
    ASSERT_TRUE(s.wait_drained(Stream::main));
    ASSERT_TRUE(mvxtest::wait_compression_done(s.path(kInternalLogDir)));
    ASSERT_TRUE(terminate(s));
    std::string stored = stored_main(s);
    for (int i = 0; i < 130; i++) {
        size_t times = mvxtest::count_of(stored, formatted("threadtime", entry(i)));
        if (i < 30)
            EXPECT_GE(times, 1u) << i;
        else
            EXPECT_EQ(times, 1u) << i;
    }
}

}  // namespace
}  // namespace run_e2e

namespace run_e2e {
namespace {

// Down for longer than the ring holds: what the ring overwrote is lost, and
// the daemon says so once, naming the times between which the entries went;
// everything the ring still held is stored once.
TEST(LogdRestartGap, EntriesTheRingOverwroteWhileTheDaemonWasDownAreReportedOnce)
{
    DaemonSession s(sim::Platform::logd);
    s.device().set_ring_capacity(Stream::main, 5000);
    ASSERT_TRUE(boot(s, {"-c", "m"}));
    auto entry = [](int i) {
        Entry e{4, "Gap", "entry " + std::to_string(i)};
        e.sec += i;
        return e;
    };
    for (int i = 0; i < 30; i++)
        write_entry(s, Stream::main, entry(i));
    ASSERT_TRUE(s.wait_drained(Stream::main));
    ASSERT_TRUE(terminate(s));
    for (int i = 30; i < 200; i++)
        write_entry(s, Stream::main, entry(i));
    sim::ServiceCounters ring = s.device().log_service()->counters(0);
    ASSERT_LT(ring.ring_entries, 170u) << "some written while it was down are gone";
    const int first_held = int(200 - ring.ring_entries);
    ASSERT_TRUE(boot(s, {"-c", "m"}));
    ASSERT_TRUE(s.wait_drained(Stream::main));
    ASSERT_TRUE(mvxtest::wait_compression_done(s.path(kInternalLogDir)));
    ASSERT_TRUE(terminate(s));
    const std::string said = "Entries of main between " + time_text(entry(29).sec, 0) + " and " +
                             time_text(entry(first_held).sec, 0) +
                             " may be lost: the log service overwrote them before they were read.\n";
    EXPECT_EQ(mvxtest::count_of(s.stderr_text(), said), 1u) << s.stderr_text();
    EXPECT_EQ(mvxtest::count_of(s.stderr_text(), "may be lost"), 1u);
    std::string stored = stored_main(s);
    for (int i = 0; i < 200; i++)
        EXPECT_EQ(mvxtest::count_of(stored, formatted("threadtime", entry(i))), i < 30 || i >= first_held ? 1u : 0u)
            << i;
}

}  // namespace
}  // namespace run_e2e
