// Compression of one file by the device's gzip, run directly rather than
// through a shell so that no character of a file name can be read as syntax.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/files.h"

extern char **environ;

static constexpr mode_t COMPRESSED_MODE = 0640;

// The daemon keeps SIGTERM and SIGUSR1 blocked outside its wait and has
// handlers for them; gzip must start with neither, or it could not be
// stopped by a signal and would inherit a mask it knows nothing about.
static int prepare_child(posix_spawnattr_t *attr, posix_spawn_file_actions_t *actions)
{
    sigset_t none;
    sigset_t ours;
    sigemptyset(&none);
    sigemptyset(&ours);
    sigaddset(&ours, SIGTERM);
    sigaddset(&ours, SIGUSR1);
    if (posix_spawnattr_init(attr) != 0)
        return -1;
    if (posix_spawn_file_actions_init(actions) != 0) {
        posix_spawnattr_destroy(attr);
        return -1;
    }
    // With no terminal on its input gzip never stops to ask whether it may
    // overwrite an existing .gz.
    if (posix_spawnattr_setsigmask(attr, &none) != 0 || posix_spawnattr_setsigdefault(attr, &ours) != 0 ||
        posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0 ||
        posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0) {
        posix_spawn_file_actions_destroy(actions);
        posix_spawnattr_destroy(attr);
        return -1;
    }
    return 0;
}

static void run_gzip(const char *path)
{
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    if (prepare_child(&attr, &actions) != 0)
        return;
    // "--" ends the options, so a path that starts with '-' stays a path.
    char *argv[] = {const_cast<char *>("gzip"), const_cast<char *>("-5"), const_cast<char *>("--"),
                    const_cast<char *>(path), nullptr};
    pid_t pid;
    int spawned = posix_spawnp(&pid, "gzip", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0)
        return;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void compress_file(const char *path)
{
    if (path == nullptr)
        return;
    run_gzip(path);
    char compressed[MORVEX_PATH_MAX];
    format_path(compressed, "%s.gz", path);
    chmod(compressed, COMPRESSED_MODE);
}

// A compression runs to its end inside compress_file, so no file is ever
// held by one when anything else runs.
int compression_holds(const char *path)
{
    (void)path;
    return 0;
}
