// Running getprop. On a device the daemon's user cannot read the store of
// persistent properties, but getprop can ask the property service for any
// value, so the daemon asks getprop. It is run directly, with the name as
// its one argument, so that no shell ever reads the name. What it prints is
// read with a bound on bytes and time: one that floods gets cut off at the
// first line, one that hangs is killed.
#include "platform/getprop.h"
#include "platform/clock.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// getprop starts with input from /dev/null, output into `out_fd`, no signal
// blocked (the daemon blocks SIGTERM and SIGUSR1 outside its wait) and in a
// process group of its own, so that a time-out kills whatever it started.
static int spawn_getprop(const char *program, const char *name, int out_fd, pid_t *pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    sigset_t none;
    sigemptyset(&none);
    char *argv[] = {const_cast<char *>("getprop"), const_cast<char *>(name), nullptr};
    int result = -1;
    if (posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO) == 0 &&
        posix_spawnattr_setsigmask(&attr, &none) == 0 && posix_spawnattr_setpgroup(&attr, 0) == 0 &&
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP) == 0 &&
        posix_spawn(pid, program, &actions, &attr, argv, environ) == 0)
        result = 0;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

// Reads up to the first line end (or NUL), at most `size` - 1 bytes, until
// the end of the output. -1 when no line came within the time.
static int read_first_line(int fd, char *value, size_t size, int timeout_ms)
{
    int64_t deadline = monotonic_ms() + timeout_ms;
    size_t got = 0;
    while (got + 1 < size) {
        int64_t left = deadline - monotonic_ms();
        if (left <= 0)
            return -1;
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, (int)left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return -1;
        ssize_t n = read(fd, value + got, size - 1 - got);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        size_t end = got;
        while (end < got + (size_t)n && value[end] != '\n' && value[end] != '\0')
            end++;
        if (end < got + (size_t)n) {
            got = end;
            break;
        }
        got += (size_t)n;
    }
    value[got] = '\0';
    return (int)got;
}

// Kills what is left of getprop's process group (getprop, if it still runs,
// and whatever it started) and collects getprop. Until it is collected its
// number cannot be taken again, so the group killed is its own. Nothing
// else in the daemon collects children while this runs.
static int reap_getprop(pid_t pid)
{
    kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

int getprop_run(const char *program, const char *name, char *value, size_t size, int timeout_ms)
{
    if (value == nullptr || size == 0)
        return -1;
    value[0] = '\0';
    if (program == nullptr || name == nullptr || name[0] == '\0' || name[0] == '-')
        return -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    pid_t pid;
    int spawned = spawn_getprop(program, name, fds[1], &pid);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return -1;
    }
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    int len = read_first_line(fds[0], value, size, timeout_ms);
    // Closing first: a getprop still printing now ends on a broken pipe.
    close(fds[0]);
    int status = reap_getprop(pid);
    // A child that could not start the program ends with 127, silent. Where
    // posix_spawn cannot report that itself (under an emulator) it shows here.
    if (len == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 127)
        len = -1;
    if (len < 0)
        value[0] = '\0';
    return len;
}
