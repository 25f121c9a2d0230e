/*
 * Starts a program as a child process and follows it until it ends. The Process constructor finds
 * the file to run, builds the argument and environment arrays and spawns the child as leader of a
 * new process group. After that, what is known about the child's end comes through reap(), which
 * stores the status in status_ once; the waiting, signalling and killing methods build on it.
 * Captured output goes from the child straight to files, which are read afresh on each request.
 */
#include "sim/launcher.h"

#include "sim/text.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace sim {

namespace {

// Signals whose disposition or mask the test runner may have changed; the
// daemon must get them as a fresh process would.
constexpr int kResetSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP, SIGCHLD, SIGALRM, SIGQUIT};

// Inherited entries come first, less those named in unset_env or env, then those of env. A name in
// both lists therefore ends up set, with the value from env.
std::vector<std::string> build_env(const Launch &launch)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool dropped = false;
        for (const std::string &u : launch.unset_env)
            dropped |= name == u;
        for (const auto &kv : launch.env)
            dropped |= name == kv.first;
        if (!dropped)
            env.push_back(entry);
    }
    // A name given twice takes its later value: a caller's setting over a
    // default put before it.
    for (size_t i = 0; i < launch.env.size(); i++) {
        // With A=1, B=2, A=3 the first A sees a later one and is passed over, which leaves B=2,
        // A=3.
        bool later = false;
        for (size_t j = i + 1; j < launch.env.size(); j++)
            later |= launch.env[j].first == launch.env[i].first;
        if (!later)
            env.push_back(launch.env[i].first + "=" + launch.env[i].second);
    }
    return env;
}

// The pointers lead into `strings`, which must outlive them and stay unchanged until the spawn is
// done. The null at the end is how exec finds the end of the array.
std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> p;
    for (std::string &s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

std::string read_text(const std::string &path)
{
    if (path.empty())
        return {};
    try {
        return read_whole_file(path);
    } catch (const std::runtime_error &) {
        return {};   // not created yet: the program has not started writing
    }
}

// The program's path as exec would find it, or "" when there is none. Done
// here because a spawn under user-mode qemu does not report a failed exec.
std::string find_program(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0 ? name : "";
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // An empty PATH element stands for the current directory: "/usr/bin::/bin" tries /usr/bin,
        // then ".", then /bin.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string::npos)
            return "";
        start = colon + 1;
    }
}

// Closes a spawn setup whichever way the start goes.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

std::string ExitStatus::text() const
{
    std::string t = exited ? "exit " + std::to_string(code) : "signal " + std::to_string(signal);
    if (timed_out)
        t += " (killed after time-out)";
    return t;
}

// Everything that can throw comes before the spawn or reports that the spawn failed, so a throwing
// constructor leaves no child behind.
Process::Process(const Launch &launch) : stdout_path_(launch.stdout_path), stderr_path_(launch.stderr_path)
{
    if (launch.program.empty())
        throw std::invalid_argument("no program to start");
    // With an emulator, argv_[0] is its first word: "qemu-arm -L /x" and program "d" give
    // qemu-arm, -L, /x, d. Only qemu-arm is then looked up below; the program itself is not
    // checked here.
    argv_ = split_words(launch.emulator);
    argv_.push_back(launch.program);
    argv_.insert(argv_.end(), launch.args.begin(), launch.args.end());
    std::string file = find_program(argv_[0]);
    if (file.empty())
        throw std::runtime_error("cannot start " + argv_[0] + ": no such program");
    std::vector<std::string> env = build_env(launch);

    SpawnSetup setup;
    if (launch.stdin_closed)
        posix_spawn_file_actions_addclose(&setup.actions, 0);
    else
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (!launch.stdout_path.empty())
        posix_spawn_file_actions_addopen(&setup.actions, 1, launch.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    if (!launch.stderr_path.empty())
        posix_spawn_file_actions_addopen(&setup.actions, 2, launch.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    sigset_t none, reset;   // `none` holds only what the launch asks to block
    sigemptyset(&none);
    sigemptyset(&reset);
    for (int sig : launch.blocked_signals)
        sigaddset(&none, sig);
    for (int sig : kResetSignals)
        sigaddset(&reset, sig);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &reset);
    // A group of its own, so that a time-out also ends what it started.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    // The mask, the default signals and the group set above take effect only when their flags are
    // named here.
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char *> argp = pointers(argv_);
    std::vector<char *> envp = pointers(env);
    int err = posix_spawn(&pid_, file.c_str(), &setup.actions, &setup.attr, argp.data(), envp.data());
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (err != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv_[0] + ": " + std::strerror(err));
    }
}

// The child's group id equals its pid, so the negative pid reaches what it started as well. The
// blocking reap then collects the child so that no zombie stays.
Process::~Process()
{
    if (pid_ > 0 && !status_) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        reap(0);
    }
}

// With WNOHANG this only looks; with 0 it blocks until the child ends. Once the status is stored,
// waitpid is not called again, because the pid is no longer ours.
bool Process::reap(int flags)
{
    if (status_)
        return true;
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &st, flags);
    } while (r < 0 && errno == EINTR);
    // waitpid gives 0 for a child still running under WNOHANG; status_ then stays empty.
    if (r != pid_)
        return false;
    ExitStatus s;
    s.exited = WIFEXITED(st);
    s.code = s.exited ? WEXITSTATUS(st) : -1;
    s.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    status_ = s;
    return true;
}

bool Process::running()
{
    return !reap(WNOHANG);
}

// Reaping first keeps the signal from going to a pid that has been collected and may since belong
// to another process.
void Process::signal(int sig)
{
    if (!reap(WNOHANG))
        kill(pid_, sig);
}

// Polls with naps of 1, 2, 4, 8, 16 and then 20 ms, so a quick end is noticed quickly. The status
// is looked at before the clock, so a timeout of zero still finds a child that has ended.
std::optional<ExitStatus> Process::wait(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto nap = std::chrono::milliseconds(1);
    while (!reap(WNOHANG)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(nap);
        nap = std::min(nap * 2, std::chrono::milliseconds(20));
    }
    return status_;
}

ExitStatus Process::wait_or_kill(std::chrono::milliseconds timeout)
{
    if (std::optional<ExitStatus> s = wait(timeout))
        return *s;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    reap(0);
    // Set in the stored status, so a later wait() reports the time-out too.
    status_->timed_out = true;
    return *status_;
}

ExitStatus Process::stop(std::chrono::milliseconds timeout)
{
    signal(SIGTERM);
    return wait_or_kill(timeout);
}

std::string Process::stdout_text() const
{
    return read_text(stdout_path_);
}

std::string Process::stderr_text() const
{
    return read_text(stderr_path_);
}

}  // namespace sim
