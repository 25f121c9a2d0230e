// Shared by the end-to-end tests of a running daemon (collection, buffers,
// rotation, signals, start-up): the text a line format makes of an entry,
// built here independently of the daemon's formatter, and the small steps
// every run takes (start and know it is collecting, end it with SIGTERM).
#pragma once

#include "sim/entry.h"
#include "tests/support/daemon_session.h"
#include "tests/support/files.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace run_e2e {

using mvxtest::DaemonSession;
using mvxtest::Env;
using mvxtest::kTimeout;
using mvxtest::Millis;
using sim::Stream;

// The five files of a working log set, in channel order.
inline const std::vector<std::string> &log_file_names()
{
    static const std::vector<std::string> names = {"log.main.txt", "log.radio.txt", "log.events.txt",
                                                   "log.system.txt", "log.kernel.txt"};
    return names;
}

inline std::string file_of(Stream s)
{
    return log_file_names()[static_cast<size_t>(s)];
}

constexpr const char *kInternalLogDir = "data/logger";

inline std::string internal_file(DaemonSession &s, const std::string &name)
{
    return s.path(std::string(kInternalLogDir) + "/" + name);
}

// One text entry as a writer logs it.
struct Entry {
    int priority = 4;
    std::string tag = "Tag";
    std::string message;
    int32_t pid = 1234;
    int32_t tid = 1234;
    int32_t sec = sim::EntryOrigin{}.sec;
    int32_t nsec = 0;
};

inline char priority_letter(int priority)
{
    static const char letters[] = "VDIWEFS";
    return priority >= 2 && priority <= 8 ? letters[priority - 2] : '?';
}

// Local time of the entry (the daemon runs with TZ=UTC) with milliseconds.
inline std::string time_text(int32_t sec, int32_t nsec)
{
    time_t t = sec;
    struct tm tm {};
    gmtime_r(&t, &tm);
    char text[32];
    std::snprintf(text, sizeof text, "%02d-%02d %02d:%02d:%02d.%03d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec, static_cast<int>(nsec / 1000000));
    return text;
}

inline std::string printed(const char *format, ...) __attribute__((format(printf, 1, 2)));
inline std::string printed(const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// What reaches a file for an entry in the line format `format`: every line
// of the message gets the prefix and the suffix; "long" writes a header and
// the message as it stands. Entries below verbose are filtered out, and an
// empty message makes no text, except in "long": the header and "\n\n".
inline std::string formatted(const std::string &format, const Entry &e)
{
    if (e.priority < 2)
        return "";
    const char p = priority_letter(e.priority);
    const char *tag = e.tag.c_str();
    const std::string time = time_text(e.sec, e.nsec);
    if (format == "long")
        return printed("[ %s %5d:%5d %c/%-8s ]\n", time.c_str(), e.pid, e.tid, p, tag) + e.message + "\n\n";
    if (e.message.empty())
        return "";

    std::string prefix;
    std::string suffix = "\n";
    if (format == "brief")
        prefix = printed("%c/%-8s(%5d): ", p, tag, e.pid);
    else if (format == "process") {
        prefix = printed("%c(%5d) ", p, e.pid);
        suffix = "  (" + e.tag + ")\n";
    } else if (format == "tag")
        prefix = printed("%c/%-8s: ", p, tag);
    else if (format == "thread")
        prefix = printed("%c(%5d:%5d) ", p, e.pid, e.tid);
    else if (format == "time")
        prefix = time + printed(" %c/%-8s(%5d): ", p, tag, e.pid);
    else if (format == "threadtime")
        prefix = time + printed(" %5d %5d %c %-8s: ", e.pid, e.tid, p, tag);
    else if (format != "raw")
        ADD_FAILURE() << "no such line format in the test: " << format;

    std::string out;
    size_t start = 0;
    while (start < e.message.size()) {
        size_t end = e.message.find('\n', start);
        if (end == std::string::npos)
            end = e.message.size();
        out += prefix + e.message.substr(start, end - start) + suffix;
        start = end + 1;
    }
    return out;
}

// An event as the events channel shows it: priority info, the tag map's
// name for the number (or "[N]"), the value's text as the message.
inline Entry event_as_entry(const std::string &tag, const sim::EventValue &value, const sim::EntryOrigin &origin)
{
    return Entry{4, tag, value.text(), origin.pid, origin.tid, origin.sec, origin.nsec};
}

inline void write_entry(DaemonSession &s, Stream stream, const Entry &e)
{
    // The ring drops its oldest entries when full: wait for the reader.
    s.device().wait_room(stream, e.tag.size() + e.message.size() + 64, kTimeout);
    s.device().write_text(stream, e.priority, e.tag, e.message, e.pid, e.tid, e.sec, e.nsec);
}

inline bool wait_file_ends_with(const std::string &path, const std::string &tail, Millis timeout = kTimeout)
{
    return mvxtest::wait_until(
        [&] {
            std::string text = mvxtest::read_file(path);
            return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
        },
        timeout);
}

// The quiet time-out of this run, read once by the daemon at start.
inline void set_quiet_timeout(DaemonSession &s, long ms)
{
    s.device().write_file("morvex-host/quiet-timeout-ms", std::to_string(ms));
}

// Starts the daemon and waits until its log sources are open: it connects to
// the volume daemon right after opening them.
inline ::testing::AssertionResult boot(DaemonSession &s, std::vector<std::string> args, const Env &env = {})
{
    uint64_t before = s.device().report().volume.connections;
    s.start(std::move(args), env);
    if (!s.wait_volume_connected(kTimeout, before + 1))
        return ::testing::AssertionFailure() << "the daemon never got ready; " << s.wait_exit(Millis(1)).text()
                                             << "; stderr:\n"
                                             << s.stderr_text();
    return ::testing::AssertionSuccess();
}

// Ends a run with SIGTERM and checks the status that SIGTERM gives.
inline ::testing::AssertionResult terminate(DaemonSession &s)
{
    sim::ExitStatus st = s.stop();
    if (!st.exited || st.code != 1)
        return ::testing::AssertionFailure() << "SIGTERM ended the daemon with " << st.text() << "; stderr:\n"
                                             << s.stderr_text();
    return ::testing::AssertionSuccess();
}

// A state letter of /proc/PID/stat: 'T' once a SIGSTOP has taken hold.
inline char process_state(pid_t pid)
{
    std::string stat = mvxtest::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Holds the daemon still (SIGSTOP) so that a test can queue input that it
// will find all at once when it goes on; SIGCONT again at the end of scope.
class Paused {
public:
    explicit Paused(DaemonSession &s) : s_(s)
    {
        s_.signal(SIGSTOP);
        held_ = mvxtest::wait_until([&] { return process_state(s_.pid()) == 'T'; });
    }
    ~Paused() { resume(); }
    Paused(const Paused &) = delete;
    Paused &operator=(const Paused &) = delete;
    bool held() const { return held_; }
    void resume()
    {
        if (!resumed_)
            s_.signal(SIGCONT);
        resumed_ = true;
    }

private:
    DaemonSession &s_;
    bool held_ = false;
    bool resumed_ = false;
};

// Until every entry written to `stream` has left the simulator's ring for
// the reader's socket (read or not).
inline bool wait_in_socket(DaemonSession &s, Stream stream)
{
    return mvxtest::wait_until([&] {
        const sim::StreamCounters &c = s.device().report().streams[static_cast<int>(stream)];
        return c.ring_entries == 0 && c.entries_delivered == c.entries_sent;
    });
}

// Until the handler of `sig` has run: the signal is no longer pending. Both
// signals stay blocked outside the daemon's wait, so one waits there until
// the loop can act on it in its next pass.
inline bool wait_signal_taken(DaemonSession &s, int sig)
{
    unsigned long long bit = 1ULL << (sig - 1);
    return mvxtest::wait_until([&] {
        for (const char *field : {"SigPnd", "ShdPnd"}) {
            std::string mask = s.proc_status(field);
            if (mask.empty() || (std::stoull(mask, nullptr, 16) & bit) != 0)
                return false;
        }
        return true;
    });
}

// Where the daemon's descriptors lead: the targets of /proc/PID/fd/*.
inline std::vector<std::string> open_files(pid_t pid)
{
    std::vector<std::string> targets;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            char target[4096];
            ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n > 0)
                targets.emplace_back(target, static_cast<size_t>(n));
        }
        closedir(d);
    }
    return targets;
}

// The kernel names an open file by its resolved path.
inline bool holds_open(pid_t pid, const std::string &path)
{
    char resolved[PATH_MAX];
    const std::string real = realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
    for (const std::string &t : open_files(pid))
        if (t == real)
            return true;
    return false;
}

inline mode_t mode_of(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

inline uid_t owner_of(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// A getprop of the test's own below the sysroot (morvex-host/getprop), the
// device's way of reading properties: it answers from files below
// morvex-host/props/, notes every name it is asked for and the signal mask
// it started with. Held, every call waits until release() before it
// answers, so that a test can act while the daemon waits for it. Run by the
// log user when the tests run as root.
class GetpropStandIn {
public:
    explicit GetpropStandIn(DaemonSession &s, bool held = false) : s_(s)
    {
        s.device().write_file("morvex-host/calls", "", 0666);
        s.device().write_file("morvex-host/masks", "", 0666);
        s.device().write_file("morvex-host/getprop",
                              "#!/bin/sh\n"
                              "echo \"$1\" >> " + s.path("morvex-host/calls") + "\n"
                              // Read by the shell itself: a program it started would see the
                              // mask the shell takes while it waits for that program.
                              "while read -r field value; do [ \"$field\" = SigBlk: ] && echo \"$value\" >> " +
                              s.path("morvex-host/masks") + "; done < /proc/self/status\n" +
                              (held ? "while [ ! -e " + s.path("morvex-host/released") + " ]; do sleep 0.01; done\n"
                                    : std::string()) +
                              "cat " + s.path("morvex-host/props/") + "\"$1\" 2>/dev/null\n",
                              0755);
    }
    void set(const std::string &name, const std::string &value)
    {
        s_.device().write_file("morvex-host/props/" + name, value + "\n");
    }
    void release() { s_.device().write_file("morvex-host/released", ""); }
    // How often getprop was asked for `name`; for any name when it is "".
    size_t asked(const std::string &name = "") const
    {
        size_t n = 0;
        for (const std::string &line : mvxtest::split_lines(mvxtest::read_file(s_.path("morvex-host/calls"))))
            n += name.empty() || line == name;
        return n;
    }
    // The blocked-signal masks that the calls started with, as /proc shows them.
    std::vector<unsigned long long> masks() const
    {
        std::vector<unsigned long long> out;
        for (const std::string &line : mvxtest::split_lines(mvxtest::read_file(s_.path("morvex-host/masks"))))
            out.push_back(std::strtoull(line.c_str(), nullptr, 16));
        return out;
    }

private:
    DaemonSession &s_;
};

// A line of the daemon's own system log as a host run shows it on stderr.
inline std::string daemon_message(char priority, pid_t pid, const std::string &text)
{
    return printed("%c/%-8s(%5d): ", priority, "morvex", static_cast<int>(pid)) + text;
}

}  // namespace run_e2e
