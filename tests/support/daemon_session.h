// One run of the real daemon against a simulated device, for the
// end-to-end tests. A session makes a short temporary sysroot
// (/tmp/mvx.XXXXXX, mode 0755), serves a sim::Device on it in this process,
// and on request starts build/morvex (through the emulator on the ARM build)
// with MORVEX_SYSROOT, TZ=UTC and the given arguments and environment. At the
// end, also when a test fails, the daemon is killed, the device stopped and
// the directory removed.
//
//   mvxtest::DaemonSession s;
//   std::string card = s.make_card("sdcard1");
//   s.start({"-c", "m"}, {{"SECONDARY_STORAGE", card}});
//   ASSERT_TRUE(s.wait_reader(sim::Stream::main));
//   s.device().write_text(sim::Stream::main, 4, "Tag", "hello");
//   ASSERT_TRUE(s.wait_drained(sim::Stream::main));
//   ...
#pragma once

#include "sim/device.h"
#include "sim/launcher.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// For tests that need root: the daemon's privilege drop, the device owners.
// Skips the test cleanly otherwise; use it first in the test body.
#define MORVEX_REQUIRE_ROOT()                                                                        \
    do {                                                                                             \
        if (::geteuid() != 0)                                                                        \
            GTEST_SKIP() << "needs root (privilege drop and device owners are only real as root)";  \
    } while (0)

namespace mvxtest {

using Env = std::vector<std::pair<std::string, std::string>>;

// How the daemon's process starts, beyond its arguments and environment.
struct StartOptions {
    bool stdin_closed = false;          // standard input closed, not /dev/null
    std::vector<int> blocked_signals;   // blocked in the mask it inherits
    // In a mount namespace of its own with private propagation (root only),
    // where mount_card and unmount_card act: mounts it sees come and go
    // while the machine's own stay as they are.
    bool own_mount_namespace = false;
    // In a user namespace of its own where root stays root but may not set
    // its groups, so that the privilege drop fails at its first step.
    bool groups_refused = false;
};

// The programs under test, as the build made them, and the emulator that
// runs them ("" for a native build).
const char *daemon_binary();
const char *sim_binary();
const char *emulator();

// A fresh directory /tmp/mvx.XXXXXX, mode 0755 so that the log user can
// pass through it; removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(std::string_view rel) const;

private:
    std::string path_;
};

class DaemonSession {
public:
    explicit DaemonSession(sim::Platform platform = sim::Platform::legacy);
    ~DaemonSession();
    DaemonSession(const DaemonSession &) = delete;
    DaemonSession &operator=(const DaemonSession &) = delete;

    sim::Device &device() { return *device_; }
    const std::string &sysroot() const { return dir_.path(); }
    // `rel` below the sysroot: path("data/logger/log.main.txt").
    std::string path(std::string_view rel) const;
    // A storage card root <sysroot>/storage/NAME; returns its absolute path,
    // to be passed as EXTERNAL_STORAGE or SECONDARY_STORAGE.
    std::string make_card(const std::string &name);

    // Starts the daemon. EXTERNAL_STORAGE and SECONDARY_STORAGE come only
    // from `env`, never from the test runner's environment. Once a run has
    // ended another may start on the same sysroot (a reboot); the accessors
    // below then speak of the new run.
    void start(std::vector<std::string> args = {}, const Env &env = {}, const StartOptions &options = {});
    // Another program in the daemon's place, natively unless `use_emulator`.
    void start_program(const std::string &program, std::vector<std::string> args, const Env &env = {},
                       bool use_emulator = false, const StartOptions &options = {});

    bool started() const { return daemon_ != nullptr; }
    pid_t pid() const;
    bool running();
    void signal(int sig);
    // The exit status; a daemon still running after `timeout` is killed
    // and the status says timed_out.
    sim::ExitStatus wait_exit(Millis timeout = kTimeout);
    // SIGTERM, then wait_exit.
    sim::ExitStatus stop(Millis timeout = kTimeout);
    std::string stderr_text() const;
    std::string stdout_text() const;
    bool wait_stderr_contains(const std::string &text, Millis timeout = kTimeout);

    // The daemon has opened the logger device / connected to the volume
    // daemon (`count` connections so far).
    bool wait_reader(sim::Stream s, Millis timeout = kTimeout);
    bool wait_volume_connected(Millis timeout = kTimeout, uint64_t count = 1);
    // Everything written so far has been read by the daemon.
    bool wait_drained(sim::Stream s, Millis timeout = kTimeout);
    bool wait_all_drained(Millis timeout = kTimeout);
    bool wait_kmsg_drained(Millis timeout = kTimeout);

    // A tmpfs mounted at a card root in the daemon's own mount namespace
    // (started with own_mount_namespace), owned as a card root is; and
    // unmounted again (detached: the daemon may still hold files there).
    bool mount_card(const std::string &root);
    bool unmount_card(const std::string &root);

    // The value of one line of /proc/PID/status of the daemon ("Uid",
    // "Groups", "CapEff", ...), blanks collapsed; "" when there is none.
    std::string proc_status(const std::string &field) const;

private:
    // Each run's output in files of its own, beside the device tree.
    std::string stdout_path() const { return dir_ / ("daemon." + std::to_string(runs_) + ".stdout"); }
    std::string stderr_path() const { return dir_ / ("daemon." + std::to_string(runs_) + ".stderr"); }

    TempDir dir_;
    std::unique_ptr<sim::Device> device_;
    std::unique_ptr<sim::Process> daemon_;
    int runs_ = 0;
};

}  // namespace mvxtest
