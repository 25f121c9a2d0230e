// The formatter against a plain printf rendering of the line formats, on
// many seeded entries: numbers at and beyond their widths, negative ids and
// milliseconds, tags around the padding and far past it, messages of many
// lines, times at second, day and year edges, and default buffers on both
// sides of the size that just holds the text.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/liblog.h"

namespace {

const char *const kFormats[] = {"brief", "process", "tag", "thread", "raw", "time", "threadtime", "long"};

std::string printed(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string out((size_t)n + 1, '\0');
    va_start(args, fmt);
    vsnprintf(&out[0], out.size(), fmt, args);
    va_end(args);
    out.resize((size_t)n);
    return out;
}

char letter(android_LogPriority p)
{
    return p >= 0 && p <= 8 ? "??VDIWEFS"[p] : '?';
}

// The entry as the line formats describe it, with printf.
std::string reference(const std::string &format, const AndroidLogEntry &e)
{
    const char *tag = e.tag != nullptr ? e.tag : "";
    char p = letter(e.priority);
    struct tm tm;
    char stamp[32] = "00-00 00:00:00";
    time_t sec = e.tv_sec;
    if (localtime_r(&sec, &tm) != nullptr)
        strftime(stamp, sizeof(stamp), "%m-%d %H:%M:%S", &tm);
    std::string time = printed("%s.%03ld", stamp, e.tv_nsec / 1000000);
    std::string message(e.message != nullptr ? e.message : "", e.messageLen);

    if (format == "long")
        return printed("[ %s %5d:%5d %c/%-8s ]\n", time.c_str(), e.pid, e.tid, p, tag) + message + "\n\n";
    std::string prefix, suffix = "\n";
    if (format == "brief")
        prefix = printed("%c/%-8s(%5d): ", p, tag, e.pid);
    else if (format == "process")
        prefix = printed("%c(%5d) ", p, e.pid), suffix = printed("  (%s)\n", tag);
    else if (format == "tag")
        prefix = printed("%c/%-8s: ", p, tag);
    else if (format == "thread")
        prefix = printed("%c(%5d:%5d) ", p, e.pid, e.tid);
    else if (format == "time")
        prefix = printed("%s %c/%-8s(%5d): ", time.c_str(), p, tag, e.pid);
    else if (format == "threadtime")
        prefix = printed("%s %5d %5d %c %-8s: ", time.c_str(), e.pid, e.tid, p, tag);
    std::string out;
    for (size_t start = 0; start < message.size();) {
        size_t end = message.find('\n', start);
        if (end == std::string::npos)
            end = message.size();
        out += prefix + message.substr(start, end - start) + suffix;
        start = end + 1;
    }
    return out;
}

// Seeded values, the interesting ones often.
class Picker {
public:
    explicit Picker(uint32_t seed) : rng_(seed) {}

    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

    int32_t id()
    {
        static const int32_t edges[] = {0,     1,     9,      10,     99,      100,       9999,      10000,
                                        99999, 100000, 999999, -1,    -9,      -10,       -9999,     -10000,
                                        -99999, 32767, 65535,  INT32_MAX, INT32_MIN, INT32_MIN + 1};
        if (below(2) == 0)
            return edges[below(sizeof(edges) / sizeof(edges[0]))];
        return (int32_t)below(UINT32_MAX);
    }

    long nsec()
    {
        static const long edges[] = {0, 999999, 1000000, 9999999, 10000000, 99999999, 100000000, 999999999,
                                     1000000000, 2147483647, -1, -999999, -1000000, -999999999, -2147483647 - 1};
        if (below(2) == 0)
            return edges[below(sizeof(edges) / sizeof(edges[0]))];
        return (long)below(1000000000);
    }

    time_t sec()
    {
        static const time_t edges[] = {0,          -1,         59,         60,         86399,      86400,
                                       1709251199, 1709251200, 1704067199, 1704067200, 1718000000, INT32_MAX,
                                       INT32_MIN,  951868799,  951868800};
        if (below(3) == 0)
            return edges[below(sizeof(edges) / sizeof(edges[0]))];
        // Runs of entries in the same or the next second, as in a real log.
        last_ += below(4) == 0 ? 1 : 0;
        return last_;
    }

    std::string tag()
    {
        static const size_t lengths[] = {0, 1, 3, 7, 8, 9, 15, 23, 100, 127, 128, 200, 300, 1000};
        size_t n = lengths[below(sizeof(lengths) / sizeof(lengths[0]))];
        std::string t;
        for (size_t i = 0; i < n; i++)
            t += (char)('A' + below(26));
        return t;
    }

    std::string message()
    {
        static const char *const parts[] = {"word", " ", "\n", "\n\n", "\t", "x", "0123456789",
                                            "java.lang.IllegalStateException: boom"};
        std::string m;
        uint32_t kind = below(8);
        size_t count = kind == 0 ? 0 : kind < 6 ? below(8) : below(200);
        for (size_t i = 0; i < count; i++)
            m += parts[below(sizeof(parts) / sizeof(parts[0]))];
        if (below(10) == 0)
            m += std::string(1, '\0') + "after nul";
        return m;
    }

private:
    std::mt19937 rng_;
    time_t last_ = 1718000000;
};

// Formats with a default buffer of `size` bytes; null default buffer when
// `size` is 0 and `null_buffer` is set. Checks the buffer contract.
std::string formatted(AndroidLogFormat *format, const AndroidLogEntry &e, size_t size, bool null_buffer)
{
    std::vector<char> buf(size > 0 ? size : 1, '#');
    char *def = null_buffer ? nullptr : buf.data();
    size_t len = 7777;
    char *out = android_log_formatLogLine(format, def, size, &e, &len);
    if (out == nullptr) {
        ADD_FAILURE() << "formatLogLine failed";
        return "";
    }
    EXPECT_EQ(out == def, def != nullptr && len < size) << "length " << len << ", buffer " << size;
    EXPECT_EQ(out[len], '\0');
    std::string text(out, len);
    if (out != def)
        free(out);
    return text;
}

TEST(FormatReference, SeededEntriesInEveryFormat)
{
    Picker pick(20240610);
    for (const char *name : kFormats) {
        SCOPED_TRACE(name);
        AndroidLogFormat *format = android_log_format_new();
        ASSERT_NE(format, nullptr);
        android_log_setPrintFormat(format, android_log_formatFromString(name));
        for (int i = 0; i < 3000; i++) {
            std::string tag = pick.tag(), message = pick.message();
            AndroidLogEntry e = {};
            e.tv_sec = pick.sec();
            e.tv_nsec = pick.nsec();
            e.priority = (android_LogPriority)(int)pick.below(11);
            e.pid = pick.id();
            e.tid = pick.id();
            e.tag = tag.c_str();
            e.message = message.data();
            e.messageLen = message.size();
            std::string expected = reference(name, e);
            // Buffers of every kind: none, small, around the text's own
            // size (just too small, just enough), and large.
            size_t sizes[] = {0, 1 + pick.below(64), expected.size(), expected.size() + 1, expected.size() + 2,
                              1024, expected.size() + pick.below(4096)};
            size_t size = sizes[pick.below(sizeof(sizes) / sizeof(sizes[0]))];
            bool null_buffer = size == 0 && pick.below(2) == 0;
            ASSERT_EQ(formatted(format, e, size, null_buffer), expected)
                << "entry " << i << ", pid " << e.pid << ", tid " << e.tid << ", sec " << e.tv_sec << ", nsec "
                << e.tv_nsec << ", tag of " << tag.size() << ", buffer " << size;
        }
        android_log_format_free(format);
    }
}

// Messages of many lines, each laid out as the reference does: lines of
// every length up to past two 64-byte blocks, runs of empty lines, a long
// first line, with and without a newline at the end, in every layout, with
// prefixes on both sides of 64 bytes, into buffers around the text's own
// size. The message lies at the very end of its allocation, so a read past
// it is one past the allocation.
class ManyLines : public ::testing::TestWithParam<const char *> {};

std::vector<std::string> many_line_messages()
{
    std::vector<std::string> messages;
    for (size_t len = 1; len <= 140; len++) {
        std::string m = "first";
        for (size_t i = 0; m.size() < 300; i++)
            m += "\n" + std::string(len - 1, (char)('a' + i % 26));
        messages.push_back(m);
        messages.push_back(m + "\n");
        messages.push_back(m + "\n\n");
    }
    messages.push_back(std::string(300, '\n'));
    messages.push_back("x" + std::string(64, '\n') + "y");
    messages.push_back(std::string(300, 'L') + "\nshort\nlines\nafter\n" + std::string(100, 's'));
    std::mt19937 rng(7);
    for (int i = 0; i < 60; i++) {
        std::string m;
        for (int lines = 1 + (int)(rng() % 40); lines > 0; lines--)
            m += std::string(rng() % 3 == 0 ? rng() % 4 : rng() % 200, 'r') + "\n";
        if (rng() % 2 == 0)
            m.pop_back();
        messages.push_back(m);
    }
    return messages;
}

TEST_P(ManyLines, LaidOutAsTheReference)
{
    AndroidLogFormat *format = android_log_format_new();
    ASSERT_NE(format, nullptr);
    android_log_setPrintFormat(format, android_log_formatFromString(GetParam()));
    const std::vector<std::string> messages = many_line_messages();
    for (size_t tag_len : {3u, 29u, 30u, 52u, 53u, 54u, 100u}) {
        const std::string tag(tag_len, 'T');
        for (const std::string &m : messages) {
            char *message = (char *)malloc(m.size());
            ASSERT_NE(message, nullptr);
            memcpy(message, m.data(), m.size());
            // Set up by hand, and as a decoder leaves it.
            const AndroidLogEntry e = {1700000000, 123456789, ANDROID_LOG_WARN, 1234, 5678,
                                       tag.c_str(), m.size(), message, 0, nullptr};
            AndroidLogEntry hinted = e;
            hinted.tagLen = tag_len;
            hinted.firstLineEnd = (const char *)memchr(message, '\n', m.size());
            const std::string expected = reference(GetParam(), e);
            const size_t n = expected.size();
            for (size_t size : {n - 1, n, n + 1, n + 2, n + 63, n + 64, n + 65, n + 66, n + 129, n + 200, n / 2,
                                (size_t)1024}) {
                ASSERT_EQ(formatted(format, e, size, false), expected)
                    << "tag of " << tag_len << ", buffer " << size << ", message [" << m << "]";
                ASSERT_EQ(formatted(format, hinted, size, false), expected)
                    << "tag of " << tag_len << ", buffer " << size << ", message [" << m << "]";
            }
            free(message);
        }
    }
    android_log_format_free(format);
}

INSTANTIATE_TEST_SUITE_P(EveryLayout, ManyLines, ::testing::ValuesIn(kFormats));

// Local time of a zone with summer time, across its changes.
TEST(FormatReference, ZoneWithSummerTime)
{
    const char *saved = getenv("TZ");
    std::string old = saved != nullptr ? saved : "";
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    AndroidLogFormat *format = android_log_format_new();
    android_log_setPrintFormat(format, FORMAT_THREADTIME);
    const std::string message = "m";
    // Around 2024-03-31 01:00 UTC and 2024-10-27 01:00 UTC, second by second.
    for (time_t base : {(time_t)1711846800, (time_t)1729990800}) {
        for (time_t sec = base - 3; sec <= base + 3; sec++) {
            AndroidLogEntry e = {};
            e.tv_sec = sec;
            e.tv_nsec = 5000000;
            e.priority = ANDROID_LOG_INFO;
            e.pid = 1;
            e.tid = 2;
            e.tag = "T";
            e.message = message.data();
            e.messageLen = message.size();
            EXPECT_EQ(formatted(format, e, 1024, false), reference("threadtime", e)) << sec;
        }
    }
    android_log_format_free(format);
    if (saved != nullptr)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
