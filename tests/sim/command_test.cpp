// The morvex-sim command, run as a program (through the emulator on the ARM
// build): its usage errors, a scenario without a daemon, one whose traffic a
// reader here takes, and one that runs a program.
#include "sim/generator.h"
#include "sim/replay.h"
#include "sim/text.h"
#include "sim/traffic.h"
#include "sim/volume.h"
#include "tests/sim/sim_helpers.h"
#include "tests/support/daemon_session.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using mvxtest::Millis;
using mvxtest::TempDir;

// Runs the command as a child process and reads what it leaves behind. Both output files have
// fixed names in `dir`, so a test that starts a second run must be done with the first one's
// output by then.
class Command : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This process works out expected entries from a capture's time stamps, and the command
        // does the same on its side. Both need the same local time, so the zone is set here and
        // again in the child's environment.
        setenv("TZ", "UTC", 1);
        tzset();
    }

    // Returns while the command is still running. The caller ends it through wait_or_kill, and
    // only then are its report and exit status complete.
    std::unique_ptr<sim::Process> start(std::vector<std::string> args)
    {
        sim::Launch launch;
        launch.program = mvxtest::sim_binary();
        launch.args = std::move(args);
        launch.emulator = mvxtest::emulator();
        launch.env = {{"TZ", "UTC"}};
        // With files in place of pipes, the command cannot block on output that the test does not
        // read until the end.
        launch.stdout_path = dir / "sim.out";
        launch.stderr_path = dir / "sim.err";
        return std::make_unique<sim::Process>(launch);
    }

    // "main sent=3/90 delivered=..." -> {"main.sent": "3/90", ...}
    std::map<std::string, std::string> report(const std::string &text)
    {
        std::map<std::string, std::string> fields;
        for (const std::string &line : mvxtest::split_lines(text)) {
            std::vector<std::string> words = sim::split_words(line);
            // Word 0 names the line and becomes the front of each key, so the fields start at 1.
            // Words without '=' are passed over, and the split is at the first '=', so a value may
            // hold more of them.
            for (size_t i = 1; i < words.size(); i++) {
                size_t eq = words[i].find('=');
                if (eq != std::string::npos)
                    fields[words[0] + "." + words[i].substr(0, eq)] = words[i].substr(eq + 1);
            }
        }
        return fields;
    }

    // Takes the count before the slash: "3/90" gives 3. A field that the report lacks reads as an
    // empty string through the map, and stoull then throws, which fails the test.
    static uint64_t first(const std::string &pair) { return std::stoull(pair.substr(0, pair.find('/'))); }

    TempDir dir;
};

TEST_F(Command, UsageErrorsAndHelp)
{
    const std::string root = dir / "r";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;   // in stdout for status 0, in stderr otherwise
    };
    // Status 2 stands for arguments that are wrong in themselves, 1 for good arguments whose file
    // cannot be read, and 0 for the help text.
    const Case cases[] = {
        {{"--help"}, 0, "Usage: morvex-sim --sysroot DIR"},
        {{"--generate", "10"}, 2, "--sysroot DIR is required"},
        {{"--sysroot", root, "--generate", "ten"}, 2, "--generate wants a count"},
        {{"--sysroot", root, "--ring", "kmsg=10"}, 2, "no device 'kmsg'"},
        {{"--sysroot", root, "--replay", "x.txt:events"}, 2, "events device takes binary"},
        {{"--sysroot", root, "--replay", "x.txt:brief"}, 2, "no stream before 'brief'"},
        {{"--sysroot", root, "--rate", "0"}, 2, "positive number"},
        {{"--sysroot", root, "--no-such-option"}, 2, "unknown option"},
        {{"--sysroot", root, "/bin/true"}, 2, "after '--'"},
        {{"--sysroot", root, "--replay", dir / "missing.txt"}, 1, "cannot read"},
        {{"--sysroot", root, "--volume-script", dir / "missing"}, 1, "cannot read"},
    };
    for (const Case &c : cases) {
        auto p = start(c.args);
        // A command line that was wrongly accepted could go on serving without end, so the wait
        // has a limit.
        sim::ExitStatus st = p->wait_or_kill(mvxtest::kTimeout);
        std::string what = c.args.back();
        EXPECT_TRUE(st.exited) << what;
        EXPECT_EQ(st.code, c.status) << what;
        std::string out = c.status == 0 ? p->stdout_text() : p->stderr_text();
        EXPECT_NE(out.find(c.says), std::string::npos) << what << ": " << out;
    }
}

TEST_F(Command, WithoutAReaderEverythingStaysInTheRingsOrIsDropped)
{
    const std::string root = dir / "r";
    const std::string card = dir / "card";
    // The rings are small so that 300 entries cannot all stay in them, and nobody connects to
    // read. The duration ends the run without a signal. The property's value contains a space and
    // must arrive whole.
    auto p = start({"--sysroot", root, "--generate", "300", "--kmsg-lines", "50", "--rate", "50000/s", "--ring",
                    "main=8192", "--ring", "radio=4096", "--ring", "events=4096", "--ring", "system=4096", "--ring",
                    "kernel=2048", "--property", "persist.log.morvex.config=-c m", "--card", card, "--duration",
                    "0.5"});
    sim::ExitStatus st = p->wait_or_kill(mvxtest::kTimeout);
    ASSERT_TRUE(st.exited) << p->stderr_text();
    ASSERT_EQ(st.code, 0) << p->stderr_text();

    auto r = report(p->stdout_text());
    uint64_t entries = 0;
    for (const char *s : {"main", "radio", "events", "system"}) {
        std::string k = s;
        // Checked before the look-ups with [], which would add an empty field for a stream the
        // report left out.
        ASSERT_TRUE(r.count(k + ".sent")) << p->stdout_text();
        entries += first(r[k + ".sent"]);
        EXPECT_EQ(first(r[k + ".delivered"]), 0u) << s;
        // Nothing may be lost from the count: with no reader, each entry sent is either still in
        // the ring or was pushed out of it.
        EXPECT_EQ(first(r[k + ".sent"]), first(r[k + ".dropped"]) + first(r[k + ".ring"])) << s;
    }
    // The generator decides which stream an entry goes to, so only the sum over the four is known
    // beforehand.
    EXPECT_EQ(entries, 300u);
    EXPECT_GT(first(r["main.dropped"]), 0u);
    EXPECT_GT(std::stoull(r["kernel.sent"]), 0u);
    // Kernel lines have the same balance with one more term, since some may have been delivered
    // and others still be pending when the run ends.
    EXPECT_EQ(std::stoull(r["kernel.sent"]), std::stoull(r["kernel.delivered"]) + std::stoull(r["kernel.dropped"]) +
                                                  std::stoull(r["kernel.pending"]));
    EXPECT_EQ(r["volume.connections"], "0");
    // A property given on the command line becomes a file named after it, with a line end added.
    EXPECT_EQ(mvxtest::read_file(root + "/data/property/persist.log.morvex.config"), "-c m\n");
    EXPECT_TRUE(mvxtest::file_exists(card));
    EXPECT_TRUE(mvxtest::file_exists(root + "/proc/kmsg"));
}

TEST_F(Command, ReaderGetsTheReplayThenTheGeneratedTrafficAndTheVolumeTimeline)
{
    const std::string root = dir / "r";
    const std::string script = dir / "volume.txt";
    const std::string capture = std::string(MORVEX_TEST_DATA_DIR) + "/radio.txt";
    // The shell's printf turns each \\n into a line end, which makes a script of two steps: a
    // mount, then a batch.
    ASSERT_EQ(system(("printf '0 mount /mnt/x\\n20 batch /mnt/x\\n' > " + script).c_str()), 0);
    auto p = start({"--sysroot", root, "--generate", "60", "--seed", "5", "--replay", capture + ":radio",
                    "--volume-script", script});

    // What it is to send, worked out here from the same seed and capture.
    std::vector<std::string> want[sim::kStreamCount];
    // Index 1 is the radio stream, named after the colon in the --replay argument. The replay goes
    // in before the generated entries because the command sends it first.
    for (const sim::ReplayEntry &e : sim::parse_logcat(sim::read_whole_file(capture), sim::LogcatFormat::threadtime).entries)
        want[1].push_back(sim::replay_entry(e));
    // Seed and count repeat --seed 5 and --generate 60 from the command line above. Change them in
    // both places or the expected traffic no longer matches.
    sim::Generator gen(5);
    for (int i = 0; i < 60; i++) {
        sim::GeneratedEntry g = gen.next_entry();
        want[static_cast<int>(g.stream)].push_back(g.entry);
    }

    // The command makes its sockets after it has started, so connecting at once could find nothing
    // there.
    ASSERT_TRUE(mvxtest::wait_until([&] { return mvxtest::file_exists(root + "/dev/socket/vold"); }));
    for (sim::Stream s : sim::kStreams) {
        // SOCK_SEQPACKET keeps message bounds, so each receive gives one whole entry to compare.
        // The streams are read one after another, and those still to come have to hold their
        // entries until then.
        simtest::Fd reader = simtest::connect_to(root + "/dev/log/" + sim::stream_name(s), SOCK_SEQPACKET);
        ASSERT_GE(reader.get(), 0);
        for (const std::string &w : want[static_cast<int>(s)]) {
            auto got = simtest::receive(reader.get());
            ASSERT_TRUE(got) << sim::stream_name(s);
            ASSERT_TRUE(*got == w) << sim::stream_name(s);
        }
    }
    simtest::Fd vold = simtest::connect_to(root + "/dev/socket/vold", SOCK_STREAM);
    // Built by count, because a plain "\0" literal would convert to an empty string.
    const std::string nul(1, '\0');
    const std::string mounted = sim::volume_state_message("/mnt/x", 3, 4) + nul;
    const std::string expected = mounted + sim::volume_state_message("/mnt/x", 1, 3) + nul + mounted;
    std::string got;
    // A stream socket keeps no message bounds: the three messages may come in any number of parts,
    // so they are gathered up to the expected length and compared as a whole.
    while (got.size() < expected.size()) {
        auto part = simtest::receive(vold.get());
        ASSERT_TRUE(part);
        got += *part;
    }
    EXPECT_EQ(got, expected);

    // Served until told to stop.
    EXPECT_FALSE(p->wait(Millis(50)));
    // The report is written when the command stops. SIGINT has to lead to an orderly end with
    // status 0, not to death by the signal.
    p->signal(SIGINT);
    sim::ExitStatus st = p->wait_or_kill(mvxtest::kTimeout);
    ASSERT_TRUE(st.exited);
    EXPECT_EQ(st.code, 0) << p->stderr_text();
    auto r = report(p->stdout_text());
    for (sim::Stream s : sim::kStreams) {
        std::string k = sim::stream_name(s);
        EXPECT_EQ(first(r[k + ".delivered"]), want[static_cast<int>(s)].size()) << k;
        EXPECT_EQ(r[k + ".dropped"], "0/0") << k;
    }
    EXPECT_EQ(r["volume.messages"], "3");
    // Two writes carry three messages: the mount sends one, and the batch sends two in a single
    // write.
    EXPECT_EQ(r["volume.writes"], "2");
    // The counts must add up: 40 entries and 1 malformed line make the 41 lines of the capture.
    EXPECT_EQ(r["replay.lines"], "41");
    EXPECT_EQ(r["replay.entries"], "40");
    EXPECT_EQ(r["replay.malformed"], "1");
}

TEST_F(Command, ProgramRunsAgainstTheSysrootAndIsStoppedAtTheEnd)
{
    const std::string root = dir / "r";
    const std::string env_file = dir / "env.txt";
    // With exec, sleep takes over the shell's process, so the stop signal reaches it directly and
    // no sleep outlives the test. Its 60 seconds are far longer than the 0.3 of the run, so only
    // being stopped can end it in time.
    auto p = start({"--sysroot", root, "--duration", "0.3", "--env", "EXTERNAL_STORAGE=/ext", "--", "/bin/sh", "-c",
                    "echo \"$MORVEX_SYSROOT $TZ $EXTERNAL_STORAGE\" > " + env_file + "; exec sleep 60"});
    sim::ExitStatus st = p->wait_or_kill(mvxtest::kTimeout);
    ASSERT_TRUE(st.exited) << p->stderr_text();
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(mvxtest::read_file(env_file), root + " UTC /ext\n");
    // 15 is SIGTERM. The command itself still exits with 0, because stopping its program at the
    // end is the normal course.
    EXPECT_NE(p->stdout_text().find(" status=signal 15\n"), std::string::npos) << p->stdout_text();

    // A program that ends by itself ends the run.
    auto q = start({"--sysroot", root, "--generate", "5", "--", "/bin/sh", "-c", "exit 7"});
    st = q->wait_or_kill(mvxtest::kTimeout);
    EXPECT_EQ(st.code, 0);
    EXPECT_NE(q->stdout_text().find(" status=exit 7\n"), std::string::npos) << q->stdout_text();
}

}  // namespace
