/*
 * Runs a program against a simulated device in a temporary directory and lets a test steer and
 * observe it. start_program is the centre: it turns the session's sysroot, the options and the run
 * number into a launch description and keeps the resulting process. Signals, exit waits and status
 * queries act on that latest process, while the reader and drain waits go to the device, which
 * lives on across runs. The mount helpers enter the process's mount namespace through its pid, so
 * they need a run in progress.
 */
#include "tests/support/daemon_session.h"

#include "sim/text.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace mvxtest {

const char *daemon_binary()
{
    return MORVEX_BINARY;
}

const char *sim_binary()
{
    return MORVEX_SIM_BINARY;
}

const char *emulator()
{
    return MORVEX_EMULATOR;
}

TempDir::TempDir()
{
    // Must be a writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/mvx.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = tmpl;
    // mkdtemp creates the directory with mode 0700, which would shut out a daemon that has dropped
    // to another user.
    chmod(path_.c_str(), 0755);
}

TempDir::~TempDir()
{
    // With an error code remove_all reports failure instead of throwing; an exception leaving a
    // destructor would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view rel) const
{
    return path_ + "/" + std::string(rel);
}

DaemonSession::DaemonSession(sim::Platform platform)
    : device_(std::make_unique<sim::Device>(dir_.path(), platform))
{
}

DaemonSession::~DaemonSession()
{
    // The daemon first, so that it never sees its device vanish; the
    // directory last (TempDir, the first member).
    daemon_.reset();
    device_.reset();
}

std::string DaemonSession::path(std::string_view rel) const
{
    return device_->path(rel);
}

std::string DaemonSession::make_card(const std::string &name)
{
    return device_->make_card(dir_ / ("storage/" + name));
}

void DaemonSession::start(std::vector<std::string> args, const Env &env, const StartOptions &options)
{
    start_program(daemon_binary(), std::move(args), env, true, options);
}

void DaemonSession::start_program(const std::string &program, std::vector<std::string> args, const Env &env,
                                  bool use_emulator, const StartOptions &options)
{
    // Two programs at once would share one sysroot, so a run must have ended before the next
    // starts.
    if (daemon_ && daemon_->running())
        throw std::logic_error("the session's program is still running");
    daemon_.reset();
    // Raised before the output paths are built, since they contain the number: the first run
    // writes daemon.1.stdout, and a later one leaves it untouched.
    runs_++;
    sim::Launch launch;
    launch.program = program;
    launch.args = std::move(args);
    launch.env = {{"MORVEX_SYSROOT", sysroot()}, {"TZ", "UTC"}};
    launch.env.insert(launch.env.end(), env.begin(), env.end());
    launch.unset_env = {"EXTERNAL_STORAGE", "SECONDARY_STORAGE"};
    launch.emulator = use_emulator ? emulator() : "";
    if (options.own_mount_namespace)
        launch.emulator = "unshare --mount --propagation private " + launch.emulator;
    // Each wrapper is put in front of what is already there. With both options the user namespace
    // is therefore entered first and the mount namespace is made inside it, with the emulator, if
    // any, last.
    if (options.groups_refused)
        launch.emulator = "unshare --user --map-root-user " + launch.emulator;
    launch.stdout_path = stdout_path();
    launch.stderr_path = stderr_path();
    launch.stdin_closed = options.stdin_closed;
    launch.blocked_signals = options.blocked_signals;
    daemon_ = std::make_unique<sim::Process>(launch);
}

// The machine's own nsenter, mount and umount, run natively: the tests may
// run under the emulator, which need not pass namespace calls through.
static bool in_mount_namespace_of(pid_t pid, std::vector<std::string> command)
{
    // pid() gives -1 when no program was started, and this turns it into a plain failure.
    if (pid <= 0)
        return false;
    sim::Launch launch;
    launch.program = "nsenter";
    // The "--" ends nsenter's own options, so that "-t" or "--lazy" reaches the command instead.
    launch.args = {"--target", std::to_string(pid), "--mount", "--"};
    launch.args.insert(launch.args.end(), command.begin(), command.end());
    sim::Process run(launch);
    sim::ExitStatus st = run.wait_or_kill(kTimeout);
    // A command that was killed, by a signal or at the time-out, counts as failed just like one
    // with a nonzero code.
    return st.exited && st.code == 0;
}

bool DaemonSession::mount_card(const std::string &root)
{
    return in_mount_namespace_of(pid(), {"mount", "-t", "tmpfs", "-o", "nosuid,nodev,size=16m,mode=0775,gid=1015",
                                         "morvex-card", root});
}

bool DaemonSession::unmount_card(const std::string &root)
{
    return in_mount_namespace_of(pid(), {"umount", "--lazy", root});
}

pid_t DaemonSession::pid() const
{
    return daemon_ ? daemon_->pid() : -1;
}

bool DaemonSession::running()
{
    return daemon_ && daemon_->running();
}

void DaemonSession::signal(int sig)
{
    if (daemon_)
        daemon_->signal(sig);
}

sim::ExitStatus DaemonSession::wait_exit(Millis timeout)
{
    if (!daemon_)
        throw std::logic_error("no program was started");
    return daemon_->wait_or_kill(timeout);
}

sim::ExitStatus DaemonSession::stop(Millis timeout)
{
    // Without a program the signal does nothing, and wait_exit then throws.
    signal(SIGTERM);
    return wait_exit(timeout);
}

std::string DaemonSession::stderr_text() const
{
    return read_file(stderr_path());
}

std::string DaemonSession::stdout_text() const
{
    return read_file(stdout_path());
}

bool DaemonSession::wait_stderr_contains(const std::string &text, Millis timeout)
{
    return wait_file_contains(stderr_path(), text, timeout);
}

bool DaemonSession::wait_reader(sim::Stream s, Millis timeout)
{
    return device_->wait_reader(s, timeout);
}

bool DaemonSession::wait_volume_connected(Millis timeout, uint64_t count)
{
    return device_->wait_volume_connections(count, timeout);
}

bool DaemonSession::wait_drained(sim::Stream s, Millis timeout)
{
    return device_->wait_drained(s, timeout);
}

bool DaemonSession::wait_all_drained(Millis timeout)
{
    return device_->wait_all_drained(timeout);
}

bool DaemonSession::wait_kmsg_drained(Millis timeout)
{
    return device_->wait_kmsg_drained(timeout);
}

std::string DaemonSession::proc_status(const std::string &field) const
{
    if (!daemon_)
        return {};
    // If the process is gone the read gives an empty text, no line matches, and the result is "".
    std::string status = read_file("/proc/" + std::to_string(daemon_->pid()) + "/status");
    for (const std::string &line : split_lines(status)) {
        // The colon is part of the comparison, so "Cap" does not match the line "CapEff:".
        if (line.compare(0, field.size() + 1, field + ":") != 0)
            continue;
        std::string value;
        // Joins the words with single blanks: four tab-separated ids become "1007 1007 1007 1007".
        for (const std::string &word : sim::split_words(line.substr(field.size() + 1)))
            value += (value.empty() ? "" : " ") + word;
        return value;
    }
    return {};
}

}  // namespace mvxtest
