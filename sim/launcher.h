// Starting the daemon (or any program) the way init would on the device:
// with a chosen argument vector and environment, optionally through an
// emulator (the ARM build runs under "qemu-arm -L /usr/arm-linux-gnueabihf"),
// its output captured, in a process group of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct Launch {
    std::string program;
    std::vector<std::string> args;   // after the program name
    // Set (or replaced) on top of this process's environment...
    std::vector<std::pair<std::string, std::string>> env;
    // ...and these removed from it.
    std::vector<std::string> unset_env;
    // Words split on spaces, put in front of the program; "" for none.
    std::string emulator;
    // Files that receive the program's output (created or truncated);
    // empty: the output goes where ours goes.
    std::string stdout_path;
    std::string stderr_path;
    // Started with its standard input closed rather than on /dev/null.
    bool stdin_closed = false;
    // Blocked in the signal mask it starts with (none by default).
    std::vector<int> blocked_signals;
};

struct ExitStatus {
    bool exited = false;     // ended by exit(), `code` holds its status
    int code = -1;
    int signal = 0;          // or ended by this signal
    bool timed_out = false;  // did not end in time and was killed

    // "exit 3", "signal 9", "signal 9 (killed after time-out)".
    std::string text() const;
};

class Process {
public:
    // Throws std::runtime_error when the program cannot be started.
    explicit Process(const Launch &launch);
    // A program still running is killed (with its process group).
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // To the program alone, not its group (so a gzip it runs is spared).
    void signal(int sig);
    // The status once it ended within `timeout`, nothing otherwise.
    std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
    // Waits; on time-out kills the whole group and reports timed_out.
    ExitStatus wait_or_kill(std::chrono::milliseconds timeout);
    // SIGTERM, then wait_or_kill.
    ExitStatus stop(std::chrono::milliseconds timeout);
    // What the capture files hold so far ("" when not captured).
    std::string stdout_text() const;
    std::string stderr_text() const;
    const std::vector<std::string> &argv() const { return argv_; }

private:
    bool reap(int flags);

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    std::string stdout_path_;
    std::string stderr_path_;
    std::vector<std::string> argv_;
};

}  // namespace sim
