// The daemon's own messages to the system log. A host run has no log
// device to write to, so each message goes to standard error as the one
// entry it would be, formatted as `brief` shows it.
#include "platform/liblog.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

// Formats and writes one entry; returns the bytes written or -1.
static int write_entry(int priority, const char *tag, const char *message, size_t message_len)
{
    static AndroidLogFormat *brief = android_log_format_new();
    if (brief == nullptr)
        return -1;
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_REALTIME, &now);
    AndroidLogEntry entry = {now.tv_sec, now.tv_nsec, (android_LogPriority)priority, (int32_t)getpid(), 0,
                             tag != nullptr ? tag : "", message_len, message};
    char line[1024];
    size_t len = 0;
    char *text = android_log_formatLogLine(brief, line, sizeof(line), &entry, &len);
    if (text == nullptr)
        return -1;
    // Through stdio, so that the text keeps its place among perror's.
    int result = fwrite(text, 1, len, stderr) == len && fflush(stderr) == 0 ? (int)len : -1;
    if (text != line)
        free(text);
    return result;
}

int __android_log_print(int priority, const char *tag, const char *fmt, ...)
{
    char message[1024];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(message, sizeof(message), fmt, args);
    va_end(args);
    if (n < 0)
        return -1;
    if ((size_t)n < sizeof(message))
        return write_entry(priority, tag, message, (size_t)n);

    // Longer than the stack buffer: print it again into one that fits.
    char *big = (char *)malloc((size_t)n + 1);
    if (big == nullptr)
        return -1;
    va_start(args, fmt);
    vsnprintf(big, (size_t)n + 1, fmt, args);
    va_end(args);
    int result = write_entry(priority, tag, big, (size_t)n);
    free(big);
    return result;
}
