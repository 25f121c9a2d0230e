// Our stand-in for the device's logging library: entry decoding, the event
// tag map, priority filtering, the logcat line formats and the system log.
// The daemon uses only what is declared here, so the device's own library
// could stand behind the same names; the static device build links this one.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

// One entry as a logger device returns it: a 20-byte little-endian header,
// then `len` payload bytes.
struct logger_entry {
    uint16_t len;    // payload length in bytes
    uint16_t pad;    // reserved
    int32_t pid;
    int32_t tid;
    int32_t sec;
    int32_t nsec;
    char msg[];      // payload
};

constexpr size_t LOGGER_ENTRY_HEADER_SIZE = 20;
static_assert(sizeof(logger_entry) == LOGGER_ENTRY_HEADER_SIZE, "logger entry header is 20 bytes");

// The priority comes from an untrusted payload byte; the fixed underlying
// type makes every such value a valid enum value (the letter table shows '?').
enum android_LogPriority : int {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT = 1,
    ANDROID_LOG_VERBOSE = 2,
    ANDROID_LOG_DEBUG = 3,
    ANDROID_LOG_INFO = 4,
    ANDROID_LOG_WARN = 5,
    ANDROID_LOG_ERROR = 6,
    ANDROID_LOG_FATAL = 7,
    ANDROID_LOG_SILENT = 8,
};

// A decoded entry. `tag` and `message` point into the raw entry or into the
// caller's scratch buffer; they stay valid as long as those do.
struct AndroidLogEntry {
    time_t tv_sec;
    long tv_nsec;
    android_LogPriority priority;
    int32_t pid;
    int32_t tid;
    const char *tag;
    size_t messageLen;
    const char *message;
};

enum AndroidLogPrintFormat {
    FORMAT_OFF = 0,   // not a format: the name was not known
    FORMAT_BRIEF,
    FORMAT_PROCESS,
    FORMAT_TAG,
    FORMAT_THREAD,
    FORMAT_RAW,
    FORMAT_TIME,
    FORMAT_THREADTIME,
    FORMAT_LONG,
};

struct AndroidLogFormat;   // opaque format handle
struct EventTagMap;        // opaque event tag map

// Format handles. A new handle prints priority 2 and higher as `brief`.
AndroidLogFormat *android_log_format_new(void);
void android_log_format_free(AndroidLogFormat *format);
AndroidLogPrintFormat android_log_formatFromString(const char *name);
void android_log_setPrintFormat(AndroidLogFormat *format, AndroidLogPrintFormat print_format);

// Non-zero when an entry of this tag and priority is to be printed.
int android_log_shouldPrintLine(AndroidLogFormat *format, const char *tag, android_LogPriority priority);

// Formats one entry. Returns `default_buffer` when the text fits there
// (terminator included), otherwise a new allocation the caller frees; null on
// failure. The length written, without terminator, goes to `out_length`.
char *android_log_formatLogLine(AndroidLogFormat *format, char *default_buffer, size_t default_buffer_size,
                                const AndroidLogEntry *entry, size_t *out_length);

// Decoders. `buf->len` payload bytes must be readable behind the header. They
// return 0 with `entry` filled, or a negative value for an entry that does not
// decode.
int android_log_processLogBuffer(struct logger_entry *buf, AndroidLogEntry *entry);
int android_log_processBinaryLogBuffer(struct logger_entry *buf, AndroidLogEntry *entry, const EventTagMap *map,
                                       char *message_buf, int message_buf_len);

// The event tag map. A missing or unreadable file gives null.
EventTagMap *android_openEventTagMap(const char *file_name);
void android_closeEventTagMap(EventTagMap *map);
const char *android_lookupEventTag(const EventTagMap *map, unsigned int tag);

// The system log: one entry on the main logger device of a device; host
// builds write the entry's `brief` line to standard error.
int __android_log_print(int priority, const char *tag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// One entry written into a log buffer (only LOG_ID_MAIN here), on a host run
// too: there into the simulated main device, through the connection the
// daemon reads it by, so that the entry is stored with the rest of the
// stream. Where that device takes no entry, the message goes where
// __android_log_print would send it.
enum { LOG_ID_MAIN = 0 };
int __android_log_buf_write(int buf_id, int priority, const char *tag, const char *text);
