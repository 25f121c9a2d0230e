// System properties. A device answers through its getprop program (see
// getprop.cpp). A host run keeps each property in its own file below the
// sysroot's property directory, the value being the file's first line; a
// test that wants the device's way puts a getprop of its own below the
// sysroot instead.
#include "platform/cutils.h"
#include "platform/device.h"
#include "platform/getprop.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int property_program(char *out, size_t size)
{
#ifdef MORVEX_HOST_BUILD
    if (device_path("/morvex-host/getprop", out, size) != 0)
        return -1;
    return access(out, X_OK) == 0 ? 0 : -1;
#else
    return device_path("/system/bin/getprop", out, size);
#endif
}

// Reads at most `size` bytes of the property file; -1 when there is none.
static int read_property_file(const char *key, char *out, size_t size)
{
    char rel[256];
    char path[256];
    int n = snprintf(rel, sizeof(rel), "/data/property/%s", key);
    if (n < 0 || (size_t)n >= sizeof(rel) || device_path(rel, path, sizeof(path)) != 0)
        return -1;
    // Non-blocking, so that a FIFO left in the directory cannot hang the open.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t got = 0;
    while (got < size) {
        ssize_t r = read(fd, out + got, size - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            close(fd);
            return -1;
        }
        if (r == 0)
            break;
        got += (size_t)r;
    }
    close(fd);
    return (int)got;
}

// The raw value, at most `size` bytes, from getprop or from the file.
static int read_property(const char *key, char *out, size_t size)
{
    char program[256];
    if (property_program(program, sizeof program) == 0)
        return getprop_run(program, key, out, size + 1, GETPROP_TIMEOUT_MS);
    return read_property_file(key, out, size);
}

int property_get(const char *key, char *value, const char *default_value)
{
    constexpr size_t value_max = PROPERTY_VALUE_MAX - 1;
    int got = -1;
    if (device_entry_name_ok(key))   // one file of the property directory
        got = read_property(key, value, value_max);
    if (got > 0) {
        // The value is the first line; a NUL in the file ends it as well.
        size_t len = 0;
        while (len < (size_t)got && value[len] != '\n' && value[len] != '\0')
            len++;
        value[len] = '\0';
        if (len > 0)
            return (int)len;
    }
    // Not set, or set to the empty text, which the device treats alike.
    size_t len = default_value != nullptr ? strnlen(default_value, value_max) : 0;
    if (len > 0)
        memcpy(value, default_value, len);
    value[len] = '\0';
    return (int)len;
}
