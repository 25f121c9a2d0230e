// Where a fixed device path lives. A host run keeps the whole device below
// $MORVEX_SYSROOT so that tests never touch the machine's own /data or
// /dev/log; a device build uses the paths as they are.
#include "platform/device.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int device_path(const char *path, char *out, size_t size)
{
    if (path == nullptr || out == nullptr || size == 0)
        return -1;
    const char *root = "";
#ifdef MORVEX_HOST_BUILD
    // Read each time: tests point successive runs at fresh sysroots.
    const char *env = getenv("MORVEX_SYSROOT");
    if (env != nullptr)
        root = env;
#endif
    int n = snprintf(out, size, "%s%s", root, path);
    return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

#ifdef MORVEX_HOST_BUILD
// Every host setting lies at $MORVEX_SYSROOT/morvex-host/NAME.
static int host_setting_path(const char *name, char *out, size_t size)
{
    char rel[256];
    int n = snprintf(rel, sizeof rel, "/morvex-host/%s", name != nullptr ? name : "");
    if (name == nullptr || n < 0 || (size_t)n >= sizeof rel)
        return -1;
    return device_path(rel, out, size);
}

int host_setting(const char *name, int32_t *value)
{
    char path[1024];
    if (value == nullptr || host_setting_path(name, path, sizeof path) < 0)
        return -1;
    FILE *file = fopen(path, "re");
    if (file == nullptr)
        return -1;
    int read = 0;
    int ok = fscanf(file, "%d", &read) == 1 && read > 0;
    fclose(file);
    if (!ok)
        return -1;
    *value = read;
    return 0;
}

int host_flag(const char *name)
{
    char path[1024];
    return host_setting_path(name, path, sizeof path) == 0 && access(path, F_OK) == 0;
}
#else
int host_setting(const char *, int32_t *)
{
    return -1;
}

int host_flag(const char *)
{
    return 0;
}
#endif

int device_entry_name_ok(const char *name)
{
    return name != nullptr && name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}
