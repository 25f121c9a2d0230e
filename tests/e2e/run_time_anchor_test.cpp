// The time anchor: the daemon's line on the main stream that ties the line
// times to the boot (its id), the wall clock (with year, zone and offset) and
// the kernel clock that stamps the kernel lines. It is written into the main
// logger device, so it is stored with the stream: at start, after SIGUSR1,
// in every main file a rotation starts, and when the wall clock is set. On
// the log service's platform it goes in through the service's writer socket,
// as every message of the device does, and comes back with main.
#include "tests/e2e/run_support.h"
#include "tests/e2e/storage_support.h"

#include "sim/life_check.h"
#include "sim/volume.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>

namespace run_e2e {
namespace {

constexpr long kQuickFlushMs = 50;
constexpr long long kMiB = 1048576;

struct Anchor {
    std::string boot_id, wall, zone, reason;
    double uptime = 0;
};

// The anchors among the lines of `text`, in their order. Those of a step of
// the wall clock are left out unless asked for: any test on the machine that
// sets the clock makes every daemon running write one.
std::vector<Anchor> anchors_in(const std::string &text, bool clock_steps = false)
{
    static const std::regex shape(
        "time anchor: boot_id=([0-9a-f-]+|unknown) wall=(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}"
        "[+-]\\d\\d:\\d\\d) zone=(\\S+) uptime=(\\d+\\.\\d{6}) clock=boottime reason=(\\S+)$");
    std::vector<Anchor> found;
    for (const std::string &line : sim::text_lines(text)) {
        std::smatch m;
        if (line.find("time anchor") == std::string::npos)
            continue;
        EXPECT_TRUE(std::regex_search(line, m, shape)) << "not an anchor's shape: " << line;
        if (m.empty())
            continue;
        if (clock_steps || m[5] != "clock-step")
            found.push_back({m[1], m[2], m[3], m[5], std::stod(m[4])});
    }
    return found;
}

double boottime_now()
{
    timespec t{};
    clock_gettime(CLOCK_BOOTTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool wait_anchors(const std::string &path, size_t count)
{
    return mvxtest::wait_until([&] { return anchors_in(mvxtest::read_file(path)).size() >= count; });
}

// The device stores what the daemon writes to it, and text reaches the
// files soon after it came.
void keep_anchors(DaemonSession &s)
{
    s.device().take_written_entries(true);
    set_quiet_timeout(s, kQuickFlushMs);
}

// The daemon collecting main alone in raw on internal storage, until its
// start anchor is stored: its main file then.
::testing::AssertionResult boot_main_only(DaemonSession &s, std::string &main)
{
    keep_anchors(s);
    if (::testing::AssertionResult booted = boot(s, {"-c", "m", "-f", "raw"}); !booted)
        return booted;
    main = internal_file(s, "log.main.txt");
    if (!wait_anchors(main, 1))
        return ::testing::AssertionFailure() << "no anchor at start in " << main;
    return ::testing::AssertionSuccess();
}

struct ZoneCase {
    const char *name;
    const char *tz;
    const char *offset;   // the end of the wall time
    const char *zone;
};

void PrintTo(const ZoneCase &c, std::ostream *os)
{
    *os << c.name;
}

// December: the zones with summer time keep their winter offset.
const ZoneCase kZoneCases[] = {
    {"utc", "UTC", "+00:00", "UTC"},
    {"east", "CET-1CEST,M3.5.0,M10.5.0/3", "+01:00", "CET"},
    {"west_numeric", "<-0330>3:30", "-03:30", "-0330"},
};

class TimeAnchorZone : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(TimeAnchorZone, StartWritesTheBootAndBothClocksIntoMain)
{
    const ZoneCase &zc = GetParam();
    DaemonSession s;
    keep_anchors(s);
    double before = boottime_now();
    time_t wall_before = time(nullptr);
    ASSERT_TRUE(boot(s, {"-c", "mrsek", "-f", "threadtime"}, {{"TZ", zc.tz}}));
    const std::string main = internal_file(s, "log.main.txt");
    ASSERT_TRUE(wait_anchors(main, 1)) << mvxtest::read_file(main) << s.stderr_text();
    double after = boottime_now();

    std::vector<Anchor> a = anchors_in(mvxtest::read_file(main));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].boot_id, s.device().boot_id());
    EXPECT_EQ(a[0].reason, "start");
    EXPECT_EQ(a[0].zone, zc.zone);
    EXPECT_EQ(a[0].wall.substr(a[0].wall.size() - 6), zc.offset) << a[0].wall;
    EXPECT_GE(a[0].uptime, before - 0.001);
    EXPECT_LE(a[0].uptime, after + 0.001);
    // The wall time is local time in the offset it names.
    tm parts{};
    ASSERT_NE(strptime(a[0].wall.c_str(), "%Y-%m-%dT%H:%M:%S", &parts), nullptr);
    long offset = (zc.offset[0] == '-' ? -1 : 1) * (std::stol(std::string(zc.offset + 1, 2)) * 3600 +
                                                   std::stol(std::string(zc.offset + 4, 2)) * 60);
    time_t utc = timegm(&parts) - offset;
    EXPECT_GE(utc, wall_before);
    EXPECT_LE(utc, time(nullptr));
    // The anchor is a stored line, not one of the messages on standard error.
    EXPECT_EQ(s.stderr_text().find("time anchor"), std::string::npos) << s.stderr_text();
    ASSERT_TRUE(terminate(s));
}

INSTANTIATE_TEST_SUITE_P(Zones, TimeAnchorZone, ::testing::ValuesIn(kZoneCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TimeAnchor, EachSigusr1WritesAnother)
{
    DaemonSession s;
    std::string main;
    ASSERT_TRUE(boot_main_only(s, main));
    for (size_t n = 2; n <= 3; n++) {
        s.signal(SIGUSR1);
        ASSERT_TRUE(wait_anchors(main, n)) << mvxtest::read_file(main);
    }
    std::vector<Anchor> a = anchors_in(mvxtest::read_file(main));
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[1].reason, "reconfig");
    EXPECT_EQ(a[2].reason, "reconfig");
    EXPECT_EQ(a[1].boot_id, a[0].boot_id);
    EXPECT_LE(a[0].uptime, a[1].uptime);
    EXPECT_LE(a[1].uptime, a[2].uptime);
    ASSERT_TRUE(terminate(s));
}

// Without main there is no stored stream for it: nothing on standard error
// either, where the daemon's other messages go on a host run.
TEST(TimeAnchor, NoneWithoutMain)
{
    DaemonSession s;
    keep_anchors(s);
    ASSERT_TRUE(boot(s, {"-c", "r", "-f", "raw"}));
    write_entry(s, Stream::radio, Entry{4, "RILJ", "ping"});
    ASSERT_TRUE(wait_file_ends_with(internal_file(s, "log.radio.txt"), "ping\n"));
    s.signal(SIGUSR1);
    ASSERT_TRUE(wait_signal_taken(s, SIGUSR1));
    ASSERT_TRUE(terminate(s));
    EXPECT_EQ(s.stderr_text().find("time anchor"), std::string::npos) << s.stderr_text();
    EXPECT_EQ(mvxtest::read_file(internal_file(s, "log.main.txt")), "");
}

// Every main file of a rotated history holds an anchor: the first one from
// the start, each later one its own, written after the rotation.
TEST(TimeAnchor, EveryMainFileOfARotationHoldsOne)
{
    DaemonSession s;
    keep_anchors(s);
    const std::string card = s.make_card("sdcard1");
    const std::string log_dir = card + "/logger";
    ASSERT_TRUE(boot(s, {"-c", "m", "-f", "raw", "-s", "1", "-x"}, {{"SECONDARY_STORAGE", card}}));
    ASSERT_TRUE(wait_anchors(log_dir + "/log.main.txt", 1));
    const std::string filler(900, 'x');
    const std::string second_backup = log_dir + "/backup.1.log.main.txt.gz";
    for (int i = 0; i < 3000 && !mvxtest::file_exists(second_backup); i++) {
        write_entry(s, Stream::main, Entry{4, "Fill", printed("%05d ", i) + filler});
        if (i % 200 == 199) {
            ASSERT_TRUE(s.wait_drained(Stream::main));
        }
    }
    ASSERT_TRUE(mvxtest::wait_until([&] { return mvxtest::file_exists(second_backup); }))
        << mvxtest::tree_text(log_dir);
    ASSERT_TRUE(wait_anchors(log_dir + "/log.main.txt", 1)) << mvxtest::tree_text(log_dir);
    ASSERT_TRUE(mvxtest::wait_compression_done(log_dir));
    ASSERT_TRUE(terminate(s));

    std::vector<Anchor> oldest = anchors_in(mvxtest::read_gzip(second_backup));
    ASSERT_FALSE(oldest.empty());
    EXPECT_EQ(oldest[0].reason, "start");
    for (const std::string &name : {std::string("backup.0.log.main.txt.gz"), std::string("log.main.txt")}) {
        const std::string path = log_dir + "/" + name;
        std::string text = name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0 ? mvxtest::read_gzip(path)
                                                                                           : mvxtest::read_file(path);
        std::vector<Anchor> a = anchors_in(text);
        ASSERT_FALSE(a.empty()) << name;
        EXPECT_EQ(a[0].reason, "rotation") << name;
        EXPECT_EQ(a[0].boot_id, s.device().boot_id());
    }
}

// Logging that leaves the card for internal storage and comes back: each
// main file it goes on in gets an anchor of its own.
TEST(TimeAnchor, EachLocationLoggingMovesToGetsOne)
{
    DaemonSession s;
    keep_anchors(s);
    const std::string card = s.make_card("sdcard1");
    ASSERT_TRUE(boot(s, {"-c", "m", "-f", "raw", "-x"}, {{"SECONDARY_STORAGE", card}}));
    const std::string on_card = card + "/logger/log.main.txt";
    const std::string internal = internal_file(s, "log.main.txt");
    auto last_reason = [](const std::string &path) {
        std::vector<Anchor> a = anchors_in(mvxtest::read_file(path));
        return a.empty() ? std::string() : a.back().reason;
    };
    ASSERT_TRUE(mvxtest::wait_until([&] { return last_reason(on_card) == "start"; })) << s.stderr_text();
    s.device().send_volume(sim::volume_state_message(card, 4, 5));
    ASSERT_TRUE(mvxtest::wait_until([&] { return last_reason(internal) == "move"; }))
        << mvxtest::read_file(internal) << s.stderr_text();
    s.device().send_volume(sim::volume_state_message(card, 3, 4));
    ASSERT_TRUE(mvxtest::wait_until([&] { return last_reason(on_card) == "move"; }))
        << mvxtest::read_file(on_card) << s.stderr_text();
    ASSERT_TRUE(terminate(s));
}

// A move and a step of the wall clock that the daemon finds in one wake:
// held still (SIGSTOP) while the card goes and the clock is set, it sees
// both at once, and the main file it goes on in still gets the anchor of
// the move, and the step one of its own after it.
TEST(TimeAnchor, AMoveThatComesWithAClockStepGetsOne)
{
    MORVEX_REQUIRE_ROOT();
    DaemonSession s;
    keep_anchors(s);
    const std::string card = s.make_card("sdcard1");
    ASSERT_TRUE(boot(s, {"-c", "m", "-f", "raw", "-x"}, {{"SECONDARY_STORAGE", card}}));
    ASSERT_TRUE(wait_anchors(card + "/logger/log.main.txt", 1)) << s.stderr_text();
    const std::string internal = internal_file(s, "log.main.txt");
    {
        Paused held(s);
        ASSERT_TRUE(held.held());
        const uint64_t sent = s.device().report().volume.messages_sent;
        s.device().send_volume(sim::volume_state_message(card, 4, 5));
        ASSERT_TRUE(mvxtest::wait_until([&] { return s.device().report().volume.messages_sent > sent; }));
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        if (clock_settime(CLOCK_REALTIME, &now) != 0) {
            GTEST_SKIP() << "the wall clock cannot be set here: " << strerror(errno);
        }
    }
    // A test elsewhere on the machine may step the clock too, at any time:
    // one more clock-step anchor anywhere.
    auto move_then_step = [&] {
        std::vector<std::string> reasons;
        for (const Anchor &a : anchors_in(mvxtest::read_file(internal), true))
            reasons.push_back(a.reason);
        auto move = std::find(reasons.begin(), reasons.end(), "move");
        return move != reasons.end() && std::find(move, reasons.end(), "clock-step") != reasons.end();
    };
    EXPECT_TRUE(mvxtest::wait_until(move_then_step)) << mvxtest::read_file(internal) << s.stderr_text();
    ASSERT_TRUE(terminate(s));
}

// Setting the wall clock wakes the loop through the clock watch. The clock
// is set to the time it shows, which moves it by no more than the few
// microseconds between reading and setting.
TEST(TimeAnchor, SettingTheWallClockWritesOne)
{
    MORVEX_REQUIRE_ROOT();
    DaemonSession s;
    std::string main;
    ASSERT_TRUE(boot_main_only(s, main));
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (clock_settime(CLOCK_REALTIME, &now) != 0) {
        GTEST_SKIP() << "the wall clock cannot be set here: " << strerror(errno);
    }
    ASSERT_TRUE(mvxtest::wait_until([&] { return anchors_in(mvxtest::read_file(main), true).size() >= 2; }))
        << mvxtest::read_file(main);
    std::vector<Anchor> a = anchors_in(mvxtest::read_file(main), true);
    EXPECT_EQ(a[0].reason, "start");
    EXPECT_EQ(a[1].reason, "clock-step");
    ASSERT_TRUE(terminate(s));
}

// The log service hands the anchor back on the daemon's main connection,
// like any entry of the device: stored at start and after SIGUSR1, and
// never on standard error, where the daemon's other messages go.
TEST(TimeAnchor, OnTheLogServiceEachIsStoredInMain)
{
    DaemonSession s(sim::Platform::logd);
    std::string main;
    ASSERT_TRUE(boot_main_only(s, main)) << s.stderr_text();
    s.signal(SIGUSR1);
    ASSERT_TRUE(wait_anchors(main, 2)) << mvxtest::read_file(main) << s.stderr_text();
    ASSERT_TRUE(terminate(s));
    std::vector<Anchor> a = anchors_in(mvxtest::read_file(main));
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].reason, "start");
    EXPECT_EQ(a[1].reason, "reconfig");
    EXPECT_EQ(a[0].boot_id, s.device().boot_id());
    EXPECT_LE(a[0].uptime, a[1].uptime);
    // Not those of a step of the wall clock, which a test elsewhere on the
    // machine may make.
    size_t written = 0;
    for (const std::string &payload : s.device().log_service()->written_by_clients())
        written += payload.find("time anchor: ") != std::string::npos &&
                   payload.find("reason=clock-step") == std::string::npos;
    EXPECT_EQ(written, 2u) << "each anchor is one datagram on the writer socket";
    EXPECT_EQ(s.stderr_text().find("time anchor"), std::string::npos) << s.stderr_text();
}

// With the anchor stored, the reader places a kernel line of such a run by
// its uptime among the main lines: one written 1.5 s after the anchor's
// uptime stands between the main lines 1 s and 3 s after its wall time.
TEST(TimeAnchor, OnTheLogServiceTheReaderPlacesKernelLinesAmongTheOthers)
{
    DaemonSession s(sim::Platform::logd);
    keep_anchors(s);
    ASSERT_TRUE(boot(s, {"-c", "mk", "-f", "threadtime"}));
    const std::string main = internal_file(s, "log.main.txt");
    ASSERT_TRUE(wait_anchors(main, 1)) << s.stderr_text();
    const Anchor start = anchors_in(mvxtest::read_file(main))[0];
    tm parts{};
    ASSERT_NE(strptime(start.wall.c_str(), "%Y-%m-%dT%H:%M:%S", &parts), nullptr) << start.wall;
    const int32_t wall = static_cast<int32_t>(timegm(&parts));   // the daemon runs in UTC

    const Entry before{4, "Before", "a main line before the kernel line", 1234, 1234, wall + 1};
    const Entry after{4, "After", "a main line after the kernel line", 1234, 1234, wall + 3};
    write_entry(s, Stream::main, before);
    double uptime = start.uptime + 1.5;
    s.device().write_kmsg(printed("<6>[%5lld.%06lld] placed by its uptime\n", static_cast<long long>(uptime),
                                  static_cast<long long>((uptime - static_cast<long long>(uptime)) * 1e6)));
    write_entry(s, Stream::main, after);
    ASSERT_TRUE(s.wait_drained(Stream::main));
    ASSERT_TRUE(s.wait_kmsg_drained());
    ASSERT_TRUE(terminate(s));

    const std::string timeline = storage_e2e::history(s.path(kInternalLogDir), "");
    size_t at_before = timeline.find(before.message);
    size_t at_kernel = timeline.find("placed by its uptime");
    size_t at_after = timeline.find(after.message);
    ASSERT_NE(at_before, std::string::npos) << timeline;
    ASSERT_NE(at_kernel, std::string::npos) << timeline;
    ASSERT_NE(at_after, std::string::npos) << timeline;
    EXPECT_LT(at_before, at_kernel) << timeline;
    EXPECT_LT(at_kernel, at_after) << timeline;
}

}  // namespace
}  // namespace run_e2e
