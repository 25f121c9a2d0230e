// Real traffic through the real daemon: the shipped logcat captures are
// replayed as logger entries into a running daemon that writes them in the
// capture's own format, and must come out as the capture, byte for byte,
// every line once and in order.
#include "sim/device.h"
#include "sim/launcher.h"
#include "sim/life_check.h"
#include "sim/replay.h"
#include "sim/text.h"
#include "sim/traffic.h"
#include "tests/support/daemon_session.h"
#include "tests/support/files.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace life_e2e {

using mvxtest::DaemonSession;
using mvxtest::kTimeout;
using sim::Stream;

struct Capture {
    const char *file;
    Stream stream;
    sim::LogcatFormat format;
    const char *format_name;
};

// Test names and failure messages name the capture.
void PrintTo(const Capture &c, std::ostream *os)
{
    *os << c.file;
}

const Capture kCaptures[] = {
    {"threadtime.txt", Stream::main, sim::LogcatFormat::threadtime, "threadtime"},
    {"brief.txt", Stream::main, sim::LogcatFormat::brief, "brief"},
    {"radio.txt", Stream::radio, sim::LogcatFormat::threadtime, "threadtime"},
};

std::string capture_text(const Capture &c)
{
    return sim::read_whole_file(std::string(MORVEX_TEST_DATA_DIR) + "/" + c.file);
}

// The capture as a daemon writing that format would have written it: the
// lines of its entries, without logcat's own "--------- beginning of" lines,
// and without an entry whose message is empty, of which the platform's
// formatter makes no text at all (brief.txt ends with one).
std::string entry_lines(const Capture &c)
{
    std::string text = capture_text(c);
    std::vector<std::string> lines;
    sim::ReplayEntry e;
    for (std::string line : sim::text_lines(text)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (sim::parse_logcat_line(line, c.format, &e))
            lines.push_back(line);
    }
    // Each entry took as many lines as its message has.
    std::string want;
    size_t at = 0;
    for (const sim::ReplayEntry &entry : sim::parse_logcat(text, c.format).entries) {
        size_t count = 1 + static_cast<size_t>(std::count(entry.message.begin(), entry.message.end(), '\n'));
        for (size_t i = 0; i < count && at < lines.size(); i++, at++)
            if (!entry.message.empty())
                want += lines[at] + "\n";
    }
    return want;
}

std::string stream_file(Stream s)
{
    return std::string("data/logger/log.") + sim::stream_name(s) + ".txt";
}

// Each capture through the logger devices and through the log service.
class LifeCapture : public ::testing::TestWithParam<std::tuple<Capture, sim::Platform>> {
protected:
    void SetUp() override
    {
        // Threadtime captures are read and written in local time.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_P(LifeCapture, ReplayedThroughTheDaemonComesOutAsTheCapture)
{
    const Capture &c = std::get<0>(GetParam());
    sim::ReplayCapture cap = sim::parse_logcat(capture_text(c), c.format);
    ASSERT_GT(cap.entries.size(), 10u);

    DaemonSession s(std::get<1>(GetParam()));
    s.device().keep_deliveries(true);
    s.start({"-f", c.format_name});
    ASSERT_TRUE(s.wait_reader(c.stream)) << s.stderr_text();
    sim::TrafficPlan plan;
    plan.replays.emplace_back(c.stream, cap);
    ASSERT_TRUE(sim::feed_traffic(s.device(), plan));
    ASSERT_TRUE(s.wait_drained(c.stream));
    sim::ExitStatus st = s.stop();
    EXPECT_TRUE(st.exited && st.code == 1) << st.text();

    std::string stored = mvxtest::read_file(s.path(stream_file(c.stream)));
    EXPECT_EQ(stored, entry_lines(c));

    // And by the loss check: what the driver handed over, formatted as the
    // daemon formats it, is there once and in order.
    std::vector<std::string> delivered = s.device().take_delivered(c.stream);
    EXPECT_EQ(delivered.size(), cap.entries.size()) << "nothing dropped";
    sim::LineMaker maker(c.format_name, s.path("system/etc/event-log-tags"));
    std::vector<std::string> owed;
    for (const std::string &entry : delivered)
        for (std::string &line : sim::text_lines(maker.text(c.stream, entry)))
            owed.push_back(std::move(line));
    sim::LineCheck check = sim::check_lines(owed, {{"data/logger", stored}});
    EXPECT_TRUE(check.ok()) << (check.problems.empty() ? "" : check.problems[0]);
    EXPECT_EQ(check.stored, owed.size());
}

INSTANTIATE_TEST_SUITE_P(Shipped, LifeCapture,
                         ::testing::Combine(::testing::ValuesIn(kCaptures),
                                            ::testing::Values(sim::Platform::legacy, sim::Platform::logd)),
                         [](const ::testing::TestParamInfo<std::tuple<Capture, sim::Platform>> &info) {
                             std::string name = std::get<0>(info.param).file;
                             name = name.substr(0, name.find('.'));
                             return std::get<1>(info.param) == sim::Platform::logd ? name + "_logd" : name;
                         });

// The same through the morvex-sim command, which runs the daemon itself and
// stops it once the capture has been read.
TEST(LifeCaptureCommand, SimReplayIntoTheDaemonComesOutAsTheCapture)
{
    const Capture &c = kCaptures[0];
    mvxtest::TempDir dir;
    std::string sysroot = dir / "d";
    sim::Launch launch;
    launch.program = mvxtest::sim_binary();
    launch.emulator = mvxtest::emulator();
    launch.args = {"--sysroot", sysroot, "--replay", std::string(MORVEX_TEST_DATA_DIR) + "/" + c.file + ":main:threadtime",
                   "--emulator", mvxtest::emulator(), "--env", "TZ=UTC", "--", mvxtest::daemon_binary(), "-f", "threadtime"};
    launch.unset_env = {"EXTERNAL_STORAGE", "SECONDARY_STORAGE"};
    launch.stdout_path = dir / "sim.out";
    launch.stderr_path = dir / "sim.err";
    sim::Process sim_run(launch);
    sim::ExitStatus st = sim_run.wait_or_kill(kTimeout);
    ASSERT_TRUE(st.exited && st.code == 0) << st.text() << "\n" << sim_run.stderr_text();
    std::string report = sim_run.stdout_text();
    EXPECT_NE(report.find("program pid="), std::string::npos) << report;
    EXPECT_NE(report.find("status=exit 1"), std::string::npos) << report;
    // The simulated device stores what the daemon writes to main too: its
    // time anchor, the one line there that is not the capture's. Besides
    // the one at start, a step of the wall clock, which any test on the
    // machine may make, makes every running daemon write one more.
    std::string stored = mvxtest::read_file(sysroot + "/" + stream_file(c.stream));
    std::string capture;
    int anchors = 0;
    for (size_t at = 0; at < stored.size();) {
        size_t end = stored.find('\n', at);
        end = end == std::string::npos ? stored.size() : end + 1;
        std::string line = stored.substr(at, end - at);
        if (line.find(" I morvex  : time anchor: ") != std::string::npos)
            anchors += line.find(" reason=clock-step") == std::string::npos;
        else
            capture += line;
        at = end;
    }
    EXPECT_EQ(anchors, 1);
    EXPECT_EQ(capture, entry_lines(c));
}

}  // namespace life_e2e
