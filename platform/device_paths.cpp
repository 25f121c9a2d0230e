// Where a fixed device path lives. A host run keeps the whole device below
// $MORVEX_SYSROOT so that tests never touch the machine's own /data or
// /dev/log; a device build uses the paths as they are.
#include "platform/device.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
int host_setting(const char *name, int32_t *value)
{
    char rel[256];
    char path[1024];
    int n = snprintf(rel, sizeof rel, "/morvex-host/%s", name != nullptr ? name : "");
    if (name == nullptr || value == nullptr || n < 0 || (size_t)n >= sizeof rel ||
        device_path(rel, path, sizeof path) < 0)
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
#else
int host_setting(const char *, int32_t *)
{
    return -1;
}
#endif

int device_entry_name_ok(const char *name)
{
    return name != nullptr && name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}
