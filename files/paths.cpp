// The paths of the log directories and of the files below them: every path
// is built into a buffer of MORVEX_PATH_MAX bytes, and one that does not fit
// is reported to the caller, never used cut.
#include <stdarg.h>
#include <stdio.h>

#include "files/files.h"

const char *log_dir_of(StorageLocation loc)
{
    if (static_cast<unsigned>(loc) >= LOC_COUNT)
        return nullptr;
    return log_dirs[loc];
}

const char *shown_log_dir(StorageLocation loc)
{
    const char *dir = log_dir_of(loc);
    return dir != nullptr ? dir : "(no log directory)";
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
