// Shared by the end-to-end tests of storage locations, volume events and
// archive sets: booting a run and knowing it is ready, sending numbered lines
// and finding the file they reached, reading a whole log directory back.
#pragma once

#include "files/layout.h"
#include "sim/volume.h"
#include "tests/support/daemon_session.h"
#include "tests/support/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace storage_e2e {

using mvxtest::DaemonSession;
using mvxtest::Env;
using mvxtest::kTimeout;
using mvxtest::Millis;

inline std::string logger_of(const std::string &root)
{
    return root + "/logger";
}

inline std::string main_file(const std::string &log_dir)
{
    return log_dir + "/log.main.txt";
}

// Lines reach the files a moment after the daemon read them, not a minute.
inline void quick_flush(DaemonSession &s)
{
    s.device().write_file("morvex-host/quiet-timeout-ms", "20");
}

// One of the daemon's own messages as it shows on standard error.
inline std::string daemon_line(char priority, pid_t pid, const std::string &message)
{
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%c/%-8s(%5d): ", priority, "morvex", static_cast<int>(pid));
    return prefix + message;
}

// What the device has seen of earlier runs, so that the readiness of the next
// one can be told apart.
struct RunMarks {
    uint64_t readers;
    uint64_t connections;
};

inline RunMarks marks_before_start(DaemonSession &s)
{
    sim::Report r = s.device().report();
    return {r.streams[static_cast<int>(sim::Stream::main)].readers_accepted, r.volume.connections};
}

// The run started after `marks` reads the main logger and listens to the
// volume daemon: by then the earlier logs have been archived and the working
// log set is open.
inline ::testing::AssertionResult wait_ready(DaemonSession &s, const RunMarks &marks)
{
    if (!s.device().wait_reader(sim::Stream::main, kTimeout, marks.readers + 1))
        return ::testing::AssertionFailure() << "the daemon never read the main logger; stderr:\n" << s.stderr_text();
    if (!s.wait_volume_connected(kTimeout, marks.connections + 1))
        return ::testing::AssertionFailure() << "the daemon never connected to the volume daemon; stderr:\n"
                                             << s.stderr_text();
    return ::testing::AssertionSuccess();
}

// Starts a run (the first, or a reboot on the same sysroot) and waits until
// it is ready.
inline ::testing::AssertionResult boot(DaemonSession &s, std::vector<std::string> args, const Env &env)
{
    RunMarks marks = marks_before_start(s);
    s.start(std::move(args), env);
    return wait_ready(s, marks);
}

// Ends a run as init would and checks that it went the way SIGTERM ends it.
inline ::testing::AssertionResult shut_down(DaemonSession &s)
{
    if (!s.wait_drained(sim::Stream::main))
        return ::testing::AssertionFailure() << "the daemon stopped reading";
    sim::ExitStatus st = s.stop();
    if (!st.exited || st.code != 1)
        return ::testing::AssertionFailure() << "SIGTERM ended the daemon with " << st.text() << "; stderr:\n"
                                             << s.stderr_text();
    return ::testing::AssertionSuccess();
}

// One write to the volume daemon's connection; returns once the daemon has
// read it. It acts on a read before it reads its loggers again, so a line
// sent after this lands where the broadcast left logging.
inline ::testing::AssertionResult broadcast(DaemonSession &s, const std::vector<std::string> &messages)
{
    s.device().send_volume_batch(messages);
    if (!s.device().wait_volume_flushed(kTimeout))
        return ::testing::AssertionFailure() << "the daemon never read the broadcast";
    return ::testing::AssertionSuccess();
}

inline std::string mounted(const std::string &root)
{
    return sim::volume_state_message(root, 3, 4);
}

inline std::string unmounting(const std::string &root)
{
    return sim::volume_state_message(root, 4, 5);
}

inline std::string bad_removal(const std::string &root)
{
    return sim::volume_bad_removal_message(root);
}

// Every line sent to the main logger in a test, in order, so that the end of
// a test can account for each of them.
class MainLines {
public:
    explicit MainLines(DaemonSession &s) : s_(s) {}

    // Sends a line whose message starts with its number ("seq=000042 "),
    // `filler` bytes long at least; returns the message.
    const std::string &send(const std::string &label, size_t filler = 0)
    {
        return send_as(label, filler, true);
    }

    // The same without waiting for room in the ring: while the daemon
    // leaves the logger unread, the ring drops its oldest entries.
    const std::string &send_now(const std::string &label, size_t filler = 0)
    {
        return send_as(label, filler, false);
    }

    // `count` lines labelled LABEL-0, LABEL-1, ...; returns the last message.
    std::string send_batch(const std::string &label, int count, size_t filler = 0)
    {
        std::string last;
        for (int i = 0; i < count; i++)
            last = send(label + "-" + std::to_string(i), filler);
        return last;
    }

    const std::vector<std::string> &sent() const { return sent_; }

private:
    const std::string &send_as(const std::string &label, size_t filler, bool wait_for_room)
    {
        char head[32];
        std::snprintf(head, sizeof head, "seq=%06zu ", sent_.size());
        std::string message = head + label;
        if (message.size() < filler)
            message.append(filler - message.size(), 'x');
        // The ring drops its oldest entries when full: wait for the reader.
        if (wait_for_room)
            s_.device().wait_room(sim::Stream::main, message.size() + 64, kTimeout);
        s_.device().write_text(sim::Stream::main, 4, "Storage", message);
        sent_.push_back(message);
        return sent_.back();
    }

    DaemonSession &s_;
    std::vector<std::string> sent_;
};

// Of `files`, those that hold `text`, once one of them does; empty after the
// time-out. A line goes to exactly one file, so the answer has one entry
// unless the daemon wrote the line twice.
inline std::vector<std::string> wait_holders(const std::vector<std::string> &files, const std::string &text,
                                             Millis timeout = kTimeout)
{
    std::vector<std::string> holders;
    mvxtest::wait_until(
        [&] {
            holders.clear();
            for (const std::string &f : files)
                if (mvxtest::read_file(f).find(text) != std::string::npos)
                    holders.push_back(f);
            return !holders.empty();
        },
        timeout);
    return holders;
}

// The whole history of one stream of a log directory, oldest text first, as
// morvex-cat prints it on standard output; a failure of the tool fails the
// test. What it says on standard error (a file it passed over, such as the
// plain original that a killed compression left beside its .gz) is no part
// of the history and only shown when the tool failed.
inline std::string history(const std::string &log_dir, const std::string &stream = "main")
{
    char said_path[] = "/tmp/mvx-cat-stderr.XXXXXX";
    int said_fd = mkstemp(said_path);
    if (said_fd < 0) {
        ADD_FAILURE() << "cannot make a file for morvex-cat's standard error";
        return {};
    }
    close(said_fd);
    std::string emulator = mvxtest::emulator();
    std::string command = (emulator.empty() ? "" : emulator + " ") + MORVEX_CAT_BINARY + " '" + log_dir + "' " +
                          stream + " 2>'" + said_path + "'";
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) {
        unlink(said_path);
        ADD_FAILURE() << "cannot run " << command;
        return {};
    }
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    std::string said = mvxtest::read_file(said_path);
    unlink(said_path);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " failed:\n" << said.substr(0, 2000);
    return out;
}

// The numbers of the "seq=N" lines in a text, in the order they stand.
inline std::vector<long> sequence_numbers(const std::string &text)
{
    std::vector<long> numbers;
    for (size_t at = text.find("seq="); at != std::string::npos; at = text.find("seq=", at + 4))
        numbers.push_back(std::strtol(text.c_str() + at + 4, nullptr, 10));
    return numbers;
}

// The numbers of sent messages ("seq=N ..."), in the order given.
inline std::vector<long> numbers_sent(const std::vector<std::string> &messages)
{
    std::vector<long> numbers;
    for (const std::string &m : messages)
        numbers.push_back(std::strtol(m.c_str() + 4, nullptr, 10));
    return numbers;
}

// Names in a directory in the order the file system hands them out.
inline std::vector<std::string> read_order(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// The working files of a directory, plain or compressed (as recovery leaves
// them in a set, or while it compresses them), each counted once.
inline size_t working_names_in(const std::string &dir)
{
    std::set<int> found;
    for (const std::string &name : read_order(dir)) {
        StoredName parsed;
        if (parse_file_name(name.c_str(), name.size(), &parsed) == 0 && parsed.kind == NAME_WORKING &&
            parsed.form != FORM_TEMPORARY)
            found.insert(parsed.stream);
    }
    return found.size();
}

// Whether one of the daemon's descriptors is open on `path` (the working
// log set is where its output files are open).
inline bool has_open(pid_t pid, const std::string &path)
{
    // The daemon's view of a file may not be this process's (a card mounted
    // in its namespace only): then the path is taken as it stands.
    char resolved[PATH_MAX];
    std::string wanted = realpath(path.c_str(), resolved) != nullptr ? resolved : path;
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string &fd : read_order(fd_dir)) {
        char target[PATH_MAX];
        ssize_t n = readlink((fd_dir + "/" + fd).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == wanted)
            return true;
    }
    return false;
}

// The numbered archive sets of a log directory: "No.N_YYYYMMDDhhmmss".
inline bool is_numbered_set(const std::string &name)
{
    auto digits = [&](size_t from, size_t to) {
        return from < to && to <= name.size() &&
               std::all_of(name.begin() + from, name.begin() + to, [](char c) { return c >= '0' && c <= '9'; });
    };
    size_t bar = name.find('_');
    return name.rfind("No.", 0) == 0 && bar != std::string::npos && digits(3, bar) && name.size() == bar + 15 &&
           digits(bar + 1, name.size());
}

inline std::vector<std::string> numbered_sets(const std::string &log_dir)
{
    std::vector<std::string> sets;
    for (const std::string &name : read_order(log_dir))
        if (is_numbered_set(name))
            sets.push_back(name);
    std::sort(sets.begin(), sets.end(), [](const std::string &a, const std::string &b) {
        return std::strtol(a.c_str() + 3, nullptr, 10) < std::strtol(b.c_str() + 3, nullptr, 10);
    });
    return sets;
}

// What an earlier run left on storage belongs to the log user, as the daemon
// made it; as root the test must hand it over, or the daemon could not move it.
inline void own_as_log_user(const std::string &path)
{
    if (geteuid() == 0) {
        EXPECT_EQ(lchown(path.c_str(), sim::kLogUid, sim::kLogGid), 0) << path;
    }
}

inline void plant_dir(const std::string &path, mode_t mode = 0750)
{
    EXPECT_EQ(mkdir(path.c_str(), mode), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    own_as_log_user(path);
}

inline void plant_file(const std::string &path, const std::string &content)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    std::fclose(f);
    EXPECT_EQ(chmod(path.c_str(), 0640), 0);
    own_as_log_user(path);
}

// ---- cards of an exact size -------------------------------------------------
// As root a test can give the daemon a card of a chosen size: a tmpfs mounted
// at the card root in a mount namespace that only the daemon's process sees.
// The test reaches the card through /proc/PID/root.

// Whether this process may mount in a namespace of its own here.
inline bool can_mount_privately(const std::string &dir)
{
    std::string probe = "unshare -m sh -c 'mount -t tmpfs -o size=4096 tmpfs " + dir + "' >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0;
}

// Skips the test cleanly where no card can be mounted at `root` that way.
#define STORAGE_REQUIRE_PRIVATE_MOUNTS(root)                                                     \
    do {                                                                                         \
        MORVEX_REQUIRE_ROOT();                                                                   \
        if (!::storage_e2e::can_mount_privately(root))                                           \
            GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace of its own here";         \
    } while (0)

// The shell command that mounts a card of `bytes` at `root`, owned as
// make_card makes a card; `mode` is that of its root.
inline std::string mount_card_command(const std::string &root, long long bytes, const std::string &mode = "0775")
{
    return "mount -t tmpfs -o size=" + std::to_string(bytes) + ",mode=" + mode + ",uid=0,gid=" +
           std::to_string(sim::kSdcardRwGid) + " tmpfs '" + root + "'";
}

// A log directory on that card as an earlier run left it: `sets` empty
// numbered sets and an empty working file, so that nothing in it takes a
// block.
inline std::string earlier_run_command(const std::string &log_dir, int sets)
{
    std::string cmd = "mkdir -m 0750 '" + log_dir + "'";
    for (int n = 1; n <= sets; n++)
        cmd += " '" + log_dir + "/No." + std::to_string(n) + "_20240101000000'";
    return cmd + " && : > '" + main_file(log_dir) + "' && chown -R " + std::to_string(sim::kLogUid) + ":" +
           std::to_string(sim::kLogGid) + " '" + log_dir + "'";
}

// Starts the daemon in a mount namespace of its own, once the shell `setup`
// has run there.
inline void start_with_private_mounts(DaemonSession &s, const std::string &setup,
                                      const std::vector<std::string> &args, const Env &env)
{
    std::string script = setup + " && exec ";
    std::string emulator = mvxtest::emulator();
    if (!emulator.empty())
        script += emulator + " ";
    script += mvxtest::daemon_binary();
    for (const std::string &a : args)
        script += " '" + a + "'";
    s.start_program("unshare", {"-m", "sh", "-c", script}, env);
}

// A path as the daemon's process sees it.
inline std::string as_daemon_sees(DaemonSession &s, const std::string &path)
{
    return "/proc/" + std::to_string(s.pid()) + "/root" + path;
}

// ---- the compression child ----------------------------------------------

// The processes whose parent is `pid`: the daemon's compression child.
inline std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> found;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return found;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string stat = mvxtest::read_file(std::string("/proc/") + e->d_name + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = '?';
        long ppid = 0;
        if (fields >> state >> ppid && ppid == pid && state != 'Z')
            found.push_back(static_cast<pid_t>(std::atol(e->d_name)));
    }
    closedir(d);
    return found;
}

// What of the daemon and its children still refers to something below
// `root` (an open file, a mapping, the working directory), one line each:
// what a failed unmount shows.
inline std::string holds_below(pid_t daemon, const std::string &root)
{
    std::vector<pid_t> pids = children_of(daemon);
    pids.insert(pids.begin(), daemon);
    std::string text;
    auto below = [&](const std::string &target) {
        return target.compare(0, root.size(), root) == 0 && (target.size() == root.size() || target[root.size()] == '/');
    };
    for (pid_t pid : pids) {
        const std::string proc = "/proc/" + std::to_string(pid);
        std::vector<std::string> links = {proc + "/cwd"};
        if (DIR *d = opendir((proc + "/fd").c_str())) {
            while (struct dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    links.push_back(proc + "/fd/" + e->d_name);
            closedir(d);
        }
        for (const std::string &link : links) {
            char target[PATH_MAX];
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0 && below(std::string(target, static_cast<size_t>(n))))
                text += link + " -> " + std::string(target, static_cast<size_t>(n)) + "\n";
        }
        for (const std::string &line : mvxtest::split_lines(mvxtest::read_file(proc + "/maps")))
            if (line.find(root) != std::string::npos)
                text += proc + "/maps: " + line + "\n";
    }
    return text;
}

inline pid_t wait_child(pid_t daemon, Millis timeout = kTimeout)
{
    pid_t child = -1;
    mvxtest::wait_until(
        [&] {
            std::vector<pid_t> c = children_of(daemon);
            child = c.empty() ? -1 : c[0];
            return child > 0;
        },
        timeout);
    return child;
}

// The compression child `child` pauses with its output half written (a host
// run's compress-delay-ms), past every write before that pause: it names
// itself so while it sleeps there.
inline bool wait_half_written(pid_t child, Millis timeout = kTimeout)
{
    const std::string comm = "/proc/" + std::to_string(child) + "/comm";
    return mvxtest::wait_until([&] { return mvxtest::read_file(comm) == "half-written\n"; }, timeout);
}

// The daemon has left a source unread while the storage takes no text (a
// host run's unread-name): it names itself so until it reads it again.
inline bool wait_left_unread(pid_t daemon, Millis timeout = kTimeout)
{
    const std::string comm = "/proc/" + std::to_string(daemon) + "/comm";
    return mvxtest::wait_until([&] { return mvxtest::read_file(comm) == "left-unread\n"; }, timeout);
}

// The pruning of a card's sets that archiving puts off until the sources
// are read shows in the daemon's process name (a host run's prune-name),
// from the archive on until it has ended: once the run is ready, a test
// can wait for its end.
inline void name_pruning(DaemonSession &s)
{
    s.device().write_file("morvex-host/prune-name", "1");
}

inline ::testing::AssertionResult wait_pruned(DaemonSession &s, Millis timeout = kTimeout)
{
    const std::string comm = "/proc/" + std::to_string(s.pid()) + "/comm";
    if (mvxtest::wait_until([&] { return mvxtest::read_file(comm) != "pruning\n"; }, timeout))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the pruning never ended; stderr:\n" << s.stderr_text();
}

// The value of one line of /proc/PID/status, e.g. "SigBlk".
inline std::string status_field(pid_t pid, const std::string &field)
{
    for (const std::string &line : mvxtest::split_lines(mvxtest::read_file("/proc/" + std::to_string(pid) + "/status")))
        if (line.rfind(field + ":", 0) == 0)
            return line.substr(field.size() + 1);
    return "";
}

}  // namespace storage_e2e
