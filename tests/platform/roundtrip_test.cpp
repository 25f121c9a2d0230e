// threadtime text -> logger entries -> decoder -> formatter gives the same
// text byte for byte.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/liblog.h"
#include "test_util.h"

namespace {

// Twelve lines that make seven entries, among them repeated heads, an empty line inside an entry,
// padded tags, a tag longer than eight characters and a six-digit pid.
const char threadtime_text[] =
    "11-14 22:13:20.123  1234  1250 I ActivityManager: Start proc com.example for activity\n"
    "11-14 22:13:20.123  1234  1250 I ActivityManager: second line of the same entry\n"
    "11-14 22:13:21.004    99   100 E AndroidRuntime: FATAL EXCEPTION: main\n"
    "11-14 22:13:21.004    99   100 E AndroidRuntime: java.lang.RuntimeException: boom\n"
    "11-14 22:13:21.004    99   100 E AndroidRuntime: \tat com.example.Foo.bar(Foo.java:42)\n"
    "11-14 22:13:21.004    99   100 E AndroidRuntime: \n"
    "11-14 22:13:21.004    99   100 E AndroidRuntime: \tat android.os.Looper.loop(Looper.java:137)\n"
    "11-14 22:13:22.500     1     1 W init    : short tag\n"
    "11-14 22:13:22.999 32767 32768 D dalvikvm: GC_CONCURRENT freed 2049K, 3% free\n"
    "11-14 22:13:23.000 123456     7 V LongerTagThanEight: wide pid\n"
    "12-31 23:59:59.999     5     6 F libc    : Fatal signal 11 (SIGSEGV)\n"
    "01-01 00:00:00.000     5     6 S x       : silent\n";

struct ParsedLine {
    std::string head;   // time, pid, tid, priority, tag: what makes one entry
    int month, day, hour, min, sec, ms, pid, tid;
    char priority;
    std::string tag, message;
};

// Parses one threadtime line; the tag runs to the first space or ':'.
ParsedLine parse_line(const std::string &line)
{
    ParsedLine p;
    int used = 0;
    // %n stores how far the scan got and is not counted, so nine is a full match and used is where
    // the tag starts.
    EXPECT_EQ(sscanf(line.c_str(), "%2d-%2d %2d:%2d:%2d.%3d %d %d %c %n", &p.month, &p.day, &p.hour, &p.min, &p.sec,
                     &p.ms, &p.pid, &p.tid, &p.priority, &used),
              9)
        << line;
    size_t tag_end = line.find_first_of(" :", (size_t)used);
    p.tag = line.substr((size_t)used, tag_end - (size_t)used);
    // Searching from tag_end passes over the padding in "init    :" and stops at the first ": ",
    // so a later one, as in "RuntimeException: boom", stays in the message. With an empty message
    // colon + 2 is the line's end, where substr gives an empty string.
    size_t colon = line.find(": ", tag_end);
    p.message = line.substr(colon + 2);
    p.head = line.substr(0, colon);
    return p;
}

int priority_of(char letter)
{
    return (int)(strchr("??VDIWEFS", letter) - "??VDIWEFS");
}

TEST(RoundTrip, ThreadtimeTextSurvivesEncodeDecodeFormat)
{
    // Consecutive lines with one head become one multi-line entry.
    std::vector<ParsedLine> entries;
    std::istringstream in(threadtime_text);
    std::string line;
    while (std::getline(in, line)) {
        ParsedLine p = parse_line(line);
        if (!entries.empty() && entries.back().head == p.head)
            entries.back().message += "\n" + p.message;
        else
            entries.push_back(p);
    }
    ASSERT_EQ(entries.size(), 7u);

    AndroidLogFormat *format = android_log_format_new();
    android_log_setPrintFormat(format, android_log_formatFromString("threadtime"));
    std::string out;
    for (const ParsedLine &p : entries) {
        struct tm tm = {};
        // The text carries no year and has to come back unchanged, so this one only completes the
        // date.
        tm.tm_year = 2023 - 1900;
        tm.tm_mon = p.month - 1;
        tm.tm_mday = p.day;
        tm.tm_hour = p.hour;
        tm.tm_min = p.min;
        tm.tm_sec = p.sec;
        int32_t sec = (int32_t)timegm(&tm);
        // Sub-millisecond digits are dropped by the format.
        int32_t nsec = p.ms * 1000000 + 654321;
        // entry will point into raw, so raw must live until the line is formatted. For .123 nsec
        // is 123654321; the rest is over half a millisecond, so rounding would show up as .124.
        test::RawEntry raw(test::text_payload(priority_of(p.priority), p.tag, p.message), p.pid, p.tid, sec, nsec);
        AndroidLogEntry entry = {};
        ASSERT_EQ(android_log_processLogBuffer(raw.get(), &entry), 0);
        ASSERT_NE(android_log_shouldPrintLine(format, entry.tag, entry.priority), 0);
        char buf[1024];
        size_t len = 0;
        char *text = android_log_formatLogLine(format, buf, sizeof(buf), &entry, &len);
        ASSERT_NE(text, nullptr);
        out.append(text, len);
        // The text is either in buf or in a block of its own, which has to be freed here, after it
        // was appended.
        if (text != buf)
            free(text);
    }
    android_log_format_free(format);
    EXPECT_EQ(out, threadtime_text);
}

}  // namespace
