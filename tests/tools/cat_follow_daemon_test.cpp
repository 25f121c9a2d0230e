// morvex-cat -f beside the real daemon on the simulated device: the daemon
// writes a card's log directory and rotates it at 1 MiB, more than once,
// while morvex-cat follows it. Every line the daemon was handed comes out
// once, in the order of its stream.
#include "tests/support/daemon_session.h"
#include "tests/tools/cat_support.h"

#include <cstdio>
#include <map>

namespace {

using mvxtest::DaemonSession;
using sim::Stream;

constexpr int32_t kStartSec = 1718000000;  // 2024-06-10, UTC

// Entry n: its own millisecond, so that its line names it.
struct Traffic {
    DaemonSession &s;
    int sent = 0;
    std::map<Stream, std::vector<int>> numbers;

    void entry(Stream stream, size_t filler)
    {
        const int n = sent++;
        char text[64];
        std::snprintf(text, sizeof text, "seq=%06d ", n);
        std::string message = text + std::string(filler, "abcdefgh"[n % 8]);
        s.device().wait_room(stream, message.size() + 64, mvxtest::kTimeout);
        s.device().write_text(stream, 4, "Follow", message, 1234, 1250, kStartSec + n / 1000, (n % 1000) * 1000000);
        numbers[stream].push_back(n);
    }

    // A round of all three streams: mostly main, a little radio and system.
    void round()
    {
        entry(Stream::main, 900);
        if (sent % 3 == 0)
            entry(Stream::radio, 200);
        if (sent % 5 == 0)
            entry(Stream::system, 300);
    }
};

// The "seq=N" numbers of a stream's lines ("Follow" tag) in the order they
// stand, by the stream that the line's tag and stamp show: the test tells
// the streams apart by what it sent on each.
std::vector<int> printed_numbers(const std::string &out, const std::vector<int> &of_stream)
{
    std::vector<bool> wanted(200000, false);
    for (int n : of_stream)
        wanted[static_cast<size_t>(n)] = true;
    std::vector<int> found;
    for (size_t at = out.find("seq="); at != std::string::npos; at = out.find("seq=", at + 4)) {
        int n = std::atoi(out.c_str() + at + 4);
        if (n >= 0 && static_cast<size_t>(n) < wanted.size() && wanted[static_cast<size_t>(n)])
            found.push_back(n);
    }
    return found;
}

TEST(CatFollowDaemon, FollowsACardAcrossTheDaemonsRotations)
{
    DaemonSession s;
    s.device().write_file("morvex-host/quiet-timeout-ms", "20");
    const std::string card = s.make_card("sdcard1");
    const std::string logdir = card + "/logger";
    s.start({"-c", "mrs", "-f", "threadtime", "-s", "1", "-x"}, {{"SECONDARY_STORAGE", card}});
    ASSERT_TRUE(s.wait_volume_connected()) << s.stderr_text();

    Traffic traffic{s, 0, {}};
    for (int i = 0; i < 200; i++)
        traffic.round();
    ASSERT_TRUE(s.wait_all_drained());
    ASSERT_TRUE(cat_test::wait_until([&] {
        return cat_test::contains(cat_test::read_file(logdir + "/log.main.txt"), "seq=000199 ");
    })) << s.stderr_text();

    cat_test::CatProcess cat(s.sysroot(), {"-f", "-n", "all", logdir});
    ASSERT_TRUE(cat.wait_output("seq=000199 ")) << cat.err();

    // two rotations at 1 MiB, and lines after them
    const std::string second = logdir + "/backup.1.log.main.txt.gz";
    while (!cat_test::wait_until([&] { return mvxtest::file_exists(second); }, std::chrono::milliseconds(0)))
        for (int i = 0; i < 50; i++)
            traffic.round();
    for (int i = 0; i < 100; i++)
        traffic.round();
    ASSERT_TRUE(s.wait_all_drained());
    // The streams' files are written one after another: each one's last
    // line must be there before the end.
    for (const auto &[stream, numbers] : traffic.numbers) {
        char last[32];
        std::snprintf(last, sizeof last, "seq=%06d ", numbers.back());
        ASSERT_TRUE(cat.wait_output(last)) << sim::stream_name(stream) << " stopped before " << last << "\n"
                                           << cat.err();
    }

    cat_test::CatRun r = cat.finish(SIGINT);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GT(r.out.size(), 2u * 1048576) << "less than two rotations' worth\n" << mvxtest::tree_text(logdir);
    EXPECT_EQ(r.err, "");
    for (const auto &[stream, numbers] : traffic.numbers) {
        SCOPED_TRACE(sim::stream_name(stream));
        std::vector<int> found = printed_numbers(r.out, numbers);
        EXPECT_EQ(found.size(), numbers.size());
        size_t at = 0;
        while (at < found.size() && at < numbers.size() && found[at] == numbers[at])
            at++;
        EXPECT_TRUE(found == numbers) << "lines lost, twice or out of order from line " << at << ": printed "
                                      << (at < found.size() ? found[at] : -1) << ", sent "
                                      << (at < numbers.size() ? numbers[at] : -1) << "\n"
                                      << mvxtest::tree_text(logdir);
    }
    sim::ExitStatus st = s.stop();
    EXPECT_TRUE(st.exited && st.code == 1) << st.text();
}

}  // namespace
