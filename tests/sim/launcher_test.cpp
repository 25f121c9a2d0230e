// Starting a program as the daemon is started: exit status, captured output,
// environment, signals, the emulator prefix and the time-out.
#include "sim/launcher.h"
#include "tests/support/daemon_session.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

using mvxtest::Millis;

// Runs short /bin/sh scripts through sim::Process and checks what comes back. A test takes a
// sim::Launch from shell(), changes it where needed, and builds a Process from it, which starts
// the program; wait_or_kill() or stop() then ends the run and gives the status. Output is captured
// in files in a temporary directory, and scripts also use that directory to tell the test how far
// they have got.
class Launcher : public ::testing::Test {
protected:
    sim::Launch shell(const std::string &script)
    {
        sim::Launch launch;
        launch.program = "/bin/sh";
        launch.args = {"-c", script};
        launch.stdout_path = dir / "out";
        launch.stderr_path = dir / "err";
        return launch;
    }
    mvxtest::TempDir dir;
};

TEST_F(Launcher, ExitStatusAndStderrAreCaptured)
{
    sim::Process p(shell("echo x >&2; echo y; exit 3"));
    EXPECT_GT(p.pid(), 0);
    sim::ExitStatus st = p.wait_or_kill(mvxtest::kTimeout);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 3);
    EXPECT_FALSE(st.timed_out);
    EXPECT_EQ(st.text(), "exit 3");
    EXPECT_EQ(p.stderr_text(), "x\n");
    EXPECT_EQ(p.stdout_text(), "y\n");
    EXPECT_FALSE(p.running());
}

TEST_F(Launcher, EnvironmentIsOursWithChangesAndRemovals)
{
    setenv("MVX_TEST_INHERITED", "kept", 1);
    setenv("MVX_TEST_REMOVED", "gone?", 1);
    setenv("MVX_TEST_REPLACED", "old", 1);
    // ${NAME-unset} without a colon yields "unset" only when the variable is absent, so a variable
    // that was merely emptied would fail the comparison.
    sim::Launch launch = shell("echo \"$MVX_TEST_INHERITED|${MVX_TEST_REMOVED-unset}|$MVX_TEST_REPLACED|$NEW\"");
    launch.env = {{"MVX_TEST_REPLACED", "new"}, {"NEW", "a b=c"}};
    launch.unset_env = {"MVX_TEST_REMOVED"};
    sim::Process p(launch);
    EXPECT_EQ(p.wait_or_kill(mvxtest::kTimeout).code, 0);
    EXPECT_EQ(p.stdout_text(), "kept|unset|new|a b=c\n");
    unsetenv("MVX_TEST_INHERITED");
    unsetenv("MVX_TEST_REMOVED");
    unsetenv("MVX_TEST_REPLACED");
}

TEST_F(Launcher, EmulatorPrefixIsSplitOnSpaces)
{
    sim::Launch launch = shell("echo \"$VIA\" \"$#\"");
    // The two spaces must not yield an empty argument: the five words are env, VIA=prefix,
    // /bin/sh, -c and the script.
    launch.emulator = "env  VIA=prefix";
    sim::Process p(launch);
    ASSERT_EQ(p.argv().size(), 5u);
    EXPECT_EQ(p.argv()[0], "env");
    EXPECT_EQ(p.argv()[1], "VIA=prefix");
    EXPECT_EQ(p.argv()[2], "/bin/sh");
    EXPECT_EQ(p.wait_or_kill(mvxtest::kTimeout).code, 0);
    EXPECT_EQ(p.stdout_text(), "prefix 0\n");
}

// The test runner may ignore or block signals; the program gets them as a
// fresh process does.
TEST_F(Launcher, SignalsReachTheProgramWhateverOurDisposition)
{
    // An ignored signal and a blocked mask both survive fork and exec, so without a reset in the
    // launcher neither sleep would die of its signal.
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, &saved);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old);

    sim::Process term(shell("exec sleep 60"));
    sim::Process usr1(shell("exec sleep 60"));
    sigaction(SIGTERM, &saved, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    // Let the shells become sleep, so the signal meets the program itself.
    ASSERT_TRUE(mvxtest::wait_until([&] {
        return mvxtest::read_file("/proc/" + std::to_string(term.pid()) + "/comm") == "sleep\n" &&
               mvxtest::read_file("/proc/" + std::to_string(usr1.pid()) + "/comm") == "sleep\n";
    }));
    term.signal(SIGTERM);
    usr1.signal(SIGUSR1);
    sim::ExitStatus a = term.wait_or_kill(mvxtest::kTimeout);
    sim::ExitStatus b = usr1.wait_or_kill(mvxtest::kTimeout);
    EXPECT_FALSE(a.exited);
    EXPECT_EQ(a.signal, SIGTERM);
    EXPECT_FALSE(a.timed_out);
    EXPECT_EQ(b.signal, SIGUSR1);
    EXPECT_EQ(a.text(), "signal 15");
}

TEST_F(Launcher, TimeOutKillsTheProgramAndWhatItStarted)
{
    // The shell waits on its background sleep, so it is still alive at the time-out, and $! gives
    // the test the pid of a process it did not start itself.
    sim::Process p(shell("sleep 60 & echo $! > " + (dir / "child") + "; wait"));
    ASSERT_TRUE(mvxtest::wait_file_size(dir / "child", 2));
    // A plain wait() that times out returns false and leaves the program running; the kill comes
    // from wait_or_kill() below.
    EXPECT_FALSE(p.wait(Millis(50)));
    sim::ExitStatus st = p.wait_or_kill(Millis(50));
    EXPECT_TRUE(st.timed_out);
    EXPECT_EQ(st.signal, SIGKILL);
    EXPECT_EQ(st.text(), "signal 9 (killed after time-out)");
    pid_t child = std::atoi(mvxtest::read_file(dir / "child").c_str());
    ASSERT_GT(child, 0);
    // Signal 0 only asks whether the pid exists. A killed process keeps its pid until it is
    // reaped, hence the polling.
    EXPECT_TRUE(mvxtest::wait_until([&] { return kill(child, 0) != 0; })) << "the group was killed";
}

TEST_F(Launcher, StopSendsSigtermThenWaits)
{
    // The trap is set before the ready file appears, so SIGTERM cannot arrive ahead of it. The
    // sleeps are short because the shell runs a trap only after its foreground command ends.
    sim::Process p(shell("trap 'echo bye; exit 1' TERM; : > " + (dir / "ready") + "; while :; do sleep 0.01; done"));
    ASSERT_TRUE(mvxtest::wait_until([&] { return mvxtest::file_exists(dir / "ready"); }));
    sim::ExitStatus st = p.stop(mvxtest::kTimeout);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 1);
    EXPECT_EQ(p.stdout_text(), "bye\n");
}

TEST_F(Launcher, ProgramThatCannotStartThrows)
{
    sim::Launch launch;
    launch.program = dir / "no-such-program";
    // The failed start is reported by the constructor itself, so no Process exists that would have
    // to be waited for.
    EXPECT_THROW(sim::Process{launch}, std::runtime_error);
    launch.program = "";
    EXPECT_THROW(sim::Process{launch}, std::invalid_argument);
}

}  // namespace
