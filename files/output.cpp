// The working log set: five append-only files in the log directory of the
// location where logging currently sits, and the size limit of each location.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/files.h"

static constexpr mode_t LOG_FILE_MODE = 0640;
// Never truncated: a file reopened after a rotation or a move continues.
// Close-on-exec keeps the gzip children off the working files.
static constexpr int LOG_FILE_FLAGS = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;

const char *log_dir_of(StorageLocation loc)
{
    if (static_cast<unsigned>(loc) >= LOC_COUNT)
        return nullptr;
    return log_dirs[loc];
}

int format_path(char *out, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out, MORVEX_PATH_MAX, format, args);
    va_end(args);
    return n < 0 || n >= MORVEX_PATH_MAX ? -1 : 0;
}

int join_path(char *out, const char *dir, const char *name)
{
    return format_path(out, "%s/%s", dir, name);
}

// Undoes a setup that could not open all five files, so that no descriptor
// of a half-open set is left behind for the next attempt to overwrite.
static void close_opened(void)
{
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        if (channels[i].out_fd >= 0)
            close(channels[i].out_fd);
        channels[i].out_fd = -1;
    }
}

int morvex_output_setup(StorageLocation loc)
{
    const char *log_dir = log_dir_of(loc);
    if (log_dir == nullptr)
        return -1;
    char dir[MORVEX_PATH_MAX];
    format_path(dir, "%s", log_dir);
    if (access(dir, F_OK) != 0)
        mkdir(dir, LOG_DIR_MODE);
    if (access(dir, W_OK) != 0)
        return -1;

    int failed = 0;
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        char path[MORVEX_PATH_MAX];
        join_path(path, dir, channel_file_names[i].text);
        channels[i].out_fd = open(path, LOG_FILE_FLAGS, LOG_FILE_MODE);
        if (channels[i].out_fd < 0)
            failed = 1;
    }
    if (failed) {
        close_opened();
        return -1;
    }
    return 0;
}

void close_outputs(void)
{
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        // Descriptor 0 is never ours to close: a record that still holds it
        // was never set by a setup.
        if (channels[i].out_fd > 0)
            close(channels[i].out_fd);
        channels[i].out_fd = -1;
    }
}

// Internal storage has a fixed limit; the cards take theirs from -s when it
// is a sensible number of MiB.
struct SizeRule {
    int32_t fixed_limit;
    int configurable;
};
static constexpr SizeRule size_rules[LOC_COUNT] = {
    {INTERNAL_SIZE_LIMIT, 0},    // LOC_INTERNAL
    {REMOVABLE_SIZE_LIMIT, 1},   // LOC_EXTERNAL
    {REMOVABLE_SIZE_LIMIT, 1},   // LOC_SECONDARY
};
static constexpr int32_t SET_SIZE_MB_MIN = 1;
static constexpr int32_t SET_SIZE_MB_MAX = 1000;
static constexpr int32_t MIB = 1048576;

int32_t size_limit_for(StorageLocation loc)
{
    if (static_cast<unsigned>(loc) >= LOC_COUNT)
        return REMOVABLE_SIZE_LIMIT;
    const SizeRule &rule = size_rules[loc];
    if (rule.configurable && config.set_size_mb >= SET_SIZE_MB_MIN && config.set_size_mb <= SET_SIZE_MB_MAX)
        return config.set_size_mb * MIB;
    return rule.fixed_limit;
}
