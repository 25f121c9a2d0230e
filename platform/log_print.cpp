// The daemon's own messages to the system log. On a device each message is
// one entry on the main logger device. A host run has no log device to
// write to, so each message goes to standard error as the one entry it
// would be, formatted as `brief` shows it; only an entry written for a
// buffer's stored stream (__android_log_buf_write) goes where a device's
// would.
#include "platform/device.h"
#include "platform/liblog.h"
#include "platform/liblog_internal.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int log_to_stderr(int priority, const char *tag, const char *message, size_t len)
{
    static AndroidLogFormat *brief = android_log_format_new();
    if (brief == nullptr)
        return -1;
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_REALTIME, &now);
    AndroidLogEntry entry = {now.tv_sec, now.tv_nsec, (android_LogPriority)priority, (int32_t)getpid(), 0,
                             tag != nullptr ? tag : "", len, message, 0, nullptr};
    char line[1024];
    size_t line_len = 0;
    char *text = android_log_formatLogLine(brief, line, sizeof(line), &entry, &line_len);
    if (text == nullptr)
        return -1;
    // Through stdio, so that the text keeps its place among perror's.
    int result = fwrite(text, 1, line_len, stderr) == line_len && fflush(stderr) == 0 ? (int)line_len : -1;
    if (text != line)
        free(text);
    return result;
}

int __android_log_print(int priority, const char *tag, const char *fmt, ...)
{
    // No entry carries more than this, so no message needs more room.
    static char message[LOGGER_ENTRY_MAX_PAYLOAD];
    int saved_errno = errno;   // callers may still look at theirs
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(message, sizeof(message), fmt, args);
    va_end(args);
    int result = -1;
    if (n >= 0) {
        size_t len = log_text_cut(message, (size_t)n, sizeof(message) - 1);
#ifdef MORVEX_HOST_BUILD
        result = log_to_stderr(priority, tag, message, len);
#else
        result = log_to_device(priority, tag, message, len);
#endif
    }
    errno = saved_errno;
    return result;
}

int __android_log_buf_write(int buf_id, int priority, const char *tag, const char *text)
{
    if (buf_id != LOG_ID_MAIN)
        return -1;
    int saved_errno = errno;
    size_t len = text != nullptr ? log_text_cut(text, strnlen(text, LOGGER_ENTRY_MAX_PAYLOAD), LOGGER_ENTRY_MAX_PAYLOAD - 1) : 0;
#ifdef MORVEX_HOST_BUILD
    // This entry is for the stored main stream, so a host run writes it as
    // a device would: into the simulated main logger device through the
    // daemon's own connection to it, or where there is none (the log
    // service's platform) as a device's message, which goes to the
    // service's writer socket. Standard error when neither takes it.
    int fd = main_device_connection();
    int result = fd >= 0 ? log_entry_write(fd, priority, tag, text, len) : log_to_device(priority, tag, text, len);
    if (result < 0 && fd >= 0)
        result = log_to_stderr(priority, tag, text, len);
#else
    int result = log_to_device(priority, tag, text, len);
#endif
    errno = saved_errno;
    return result;
}
