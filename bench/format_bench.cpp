// Decoding + formatting one logger entry as a threadtime line, against a
// bare snprintf of the same fields (the naive formatter that breaks the
// time down for every line, and one that is handed the time text).
//
// Counters: "lines" is the number of output lines of one entry; ns per
// line = time / lines.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include <benchmark/benchmark.h>

#include "platform/liblog.h"

namespace {

const char short_message[] = "Start proc com.example.app for activity com.example.app/.MainActivity: pid=4321";

std::string stack_trace()
{
    std::string t = "java.lang.IllegalStateException: Could not execute method of the activity";
    for (int i = 1; i < 40; i++)
        t += "\n\tat com.example.app.Frame" + std::to_string(i) + ".run(Frame.java:" + std::to_string(100 + i) + ")";
    return t;
}

// One raw entry as the daemon holds it after a read: header, payload, NUL.
struct RawEntry {
    std::string bytes;
    size_t lines;
    explicit RawEntry(const std::string &message)
    {
        std::string payload = std::string(1, (char)ANDROID_LOG_INFO) + "ActivityManager" + '\0' + message + '\0';
        logger_entry header = {};
        header.len = (uint16_t)payload.size();
        header.pid = 1234;
        header.tid = 1250;
        header.sec = 1700000000;
        header.nsec = 123456789;
        bytes = std::string((const char *)&header, sizeof(header)) + payload + '\0';
        lines = 1;
        for (char c : message)
            lines += c == '\n';
    }
    logger_entry *get() { return (logger_entry *)&bytes[0]; }
};

void set_counters(benchmark::State &state, size_t lines)
{
    state.counters["lines"] = (double)lines;
    state.counters["per_line"] =
        benchmark::Counter((double)lines, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The daemon's path: decode, filter, format into a default buffer of
// `buffer_size` (1024 in the daemon; longer lines are allocated and freed).
void run_morvex(benchmark::State &state, const std::string &message, size_t buffer_size, bool new_second)
{
    RawEntry raw(message);
    AndroidLogFormat *format = android_log_format_new();
    android_log_setPrintFormat(format, FORMAT_THREADTIME);
    char *buf = (char *)malloc(buffer_size);
    for (auto _ : state) {
        if (new_second)
            raw.get()->sec++;
        AndroidLogEntry entry;
        android_log_processLogBuffer(raw.get(), &entry);
        if (!android_log_shouldPrintLine(format, entry.tag, entry.priority))
            continue;
        size_t len = 0;
        char *line = android_log_formatLogLine(format, buf, buffer_size, &entry, &len);
        benchmark::DoNotOptimize(line);
        benchmark::ClobberMemory();
        if (line != buf)
            free(line);
    }
    free(buf);
    android_log_format_free(format);
    set_counters(state, raw.lines);
}

// snprintf of every line, each with the time text given or broken down
// anew; the message split by hand, output into one large buffer.
void run_snprintf(benchmark::State &state, const std::string &message, bool localtime_per_line)
{
    RawEntry raw(message);
    static char out[16384];
    char cached[32];
    time_t sec = raw.get()->sec;
    struct tm tm;
    localtime_r(&sec, &tm);
    strftime(cached, sizeof(cached), "%m-%d %H:%M:%S", &tm);
    for (auto _ : state) {
        const logger_entry *e = raw.get();
        const char *tag = e->msg + 1;
        const char *msg = tag + strlen(tag) + 1;
        const char *end = msg + strlen(msg);
        char *q = out;
        for (const char *p = msg; p < end;) {
            const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
            const char *line_end = nl != nullptr ? nl : end;
            char stamp[32];
            const char *time_text = cached;
            if (localtime_per_line) {
                time_t s = e->sec;
                localtime_r(&s, &tm);
                strftime(stamp, sizeof(stamp), "%m-%d %H:%M:%S", &tm);
                time_text = stamp;
            }
            q += snprintf(q, (size_t)(out + sizeof(out) - q), "%s.%03ld %5d %5d %c %-8s: %.*s\n", time_text,
                          (long)(e->nsec / 1000000), (int)e->pid, (int)e->tid, 'I', tag, (int)(line_end - p), p);
            p = line_end + 1;
        }
        benchmark::DoNotOptimize(q);
        benchmark::ClobberMemory();
    }
    set_counters(state, raw.lines);
}

void BM_Morvex_Short(benchmark::State &state) { run_morvex(state, short_message, 1024, false); }
void BM_Morvex_Short_NewSecondEachEntry(benchmark::State &state) { run_morvex(state, short_message, 1024, true); }
void BM_Morvex_Trace40_DaemonBuffer(benchmark::State &state) { run_morvex(state, stack_trace(), 1024, false); }
void BM_Morvex_Trace40_LargeBuffer(benchmark::State &state) { run_morvex(state, stack_trace(), 8192, false); }
void BM_Snprintf_Short_LocaltimePerLine(benchmark::State &state) { run_snprintf(state, short_message, true); }
void BM_Snprintf_Short_CachedTime(benchmark::State &state) { run_snprintf(state, short_message, false); }
void BM_Snprintf_Trace40_LocaltimePerLine(benchmark::State &state) { run_snprintf(state, stack_trace(), true); }
void BM_Snprintf_Trace40_CachedTime(benchmark::State &state) { run_snprintf(state, stack_trace(), false); }

BENCHMARK(BM_Morvex_Short);
BENCHMARK(BM_Morvex_Short_NewSecondEachEntry);
BENCHMARK(BM_Snprintf_Short_LocaltimePerLine);
BENCHMARK(BM_Snprintf_Short_CachedTime);
BENCHMARK(BM_Morvex_Trace40_DaemonBuffer);
BENCHMARK(BM_Morvex_Trace40_LargeBuffer);
BENCHMARK(BM_Snprintf_Trace40_LocaltimePerLine);
BENCHMARK(BM_Snprintf_Trace40_CachedTime);

}  // namespace
