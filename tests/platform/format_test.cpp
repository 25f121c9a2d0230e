// Format handles, filtering and the eight line formats.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/liblog.h"

namespace {

// 1700000000 is 11-14 22:13:20 in UTC, the zone of these tests.
AndroidLogEntry make_entry(const char *tag, const std::string &message, int32_t pid = 123, int32_t tid = 456,
                           android_LogPriority priority = ANDROID_LOG_INFO, time_t sec = 1700000000,
                           long nsec = 123456789)
{
    AndroidLogEntry e = {};
    e.tv_sec = sec;
    e.tv_nsec = nsec;
    e.priority = priority;
    e.pid = pid;
    e.tid = tid;
    e.tag = tag;
    e.message = message.data();
    e.messageLen = message.size();
    return e;
}

class Formatter : public ::testing::Test {
protected:
    void SetUp() override { format_ = android_log_format_new(); }
    void TearDown() override { android_log_format_free(format_); }

    void use(const char *name)
    {
        AndroidLogPrintFormat f = android_log_formatFromString(name);
        ASSERT_NE(f, FORMAT_OFF) << name;
        android_log_setPrintFormat(format_, f);
    }

    // Formats with a default buffer of `size` bytes and checks the buffer
    // contract: the default buffer when the text and its NUL fit, else a
    // new allocation, which is freed here.
    std::string format(const AndroidLogEntry &e, size_t size = 1024)
    {
        char *buf = (char *)malloc(size > 0 ? size : 1);
        size_t len = 12345;
        char *out = android_log_formatLogLine(format_, buf, size, &e, &len);
        std::string text;
        if (out == nullptr) {
            ADD_FAILURE() << "formatLogLine failed";
        } else {
            EXPECT_EQ(out == buf, len < size) << "length " << len << ", buffer " << size;
            EXPECT_EQ(out[len], '\0');
            text.assign(out, len);
            if (out != buf)
                free(out);
        }
        free(buf);
        return text;
    }

    AndroidLogFormat *format_ = nullptr;
};

struct FormatCase {
    const char *format;
    const char *message;
    const char *expected;
};

const FormatCase format_cases[] = {
    {"brief", "hello", "I/Tag     (  123): hello\n"},
    {"process", "hello", "I(  123) hello  (Tag)\n"},
    {"tag", "hello", "I/Tag     : hello\n"},
    {"thread", "hello", "I(  123:  456) hello\n"},
    {"raw", "hello", "hello\n"},
    {"time", "hello", "11-14 22:13:20.123 I/Tag     (  123): hello\n"},
    {"threadtime", "hello", "11-14 22:13:20.123   123   456 I Tag     : hello\n"},
    {"long", "hello", "[ 11-14 22:13:20.123   123:  456 I/Tag      ]\nhello\n\n"},

    // A newline at the end starts no further line.
    {"brief", "hello\n", "I/Tag     (  123): hello\n"},
    {"raw", "hello\n", "hello\n"},
    {"long", "hello\n", "[ 11-14 22:13:20.123   123:  456 I/Tag      ]\nhello\n\n\n"},

    // Every line gets the prefix and the suffix; "\n\n" is an empty line.
    {"brief", "a\nb\n\nc\n",
     "I/Tag     (  123): a\n"
     "I/Tag     (  123): b\n"
     "I/Tag     (  123): \n"
     "I/Tag     (  123): c\n"},
    {"process", "a\nb\n\nc",
     "I(  123) a  (Tag)\n"
     "I(  123) b  (Tag)\n"
     "I(  123)   (Tag)\n"
     "I(  123) c  (Tag)\n"},
    {"tag", "a\nb",
     "I/Tag     : a\n"
     "I/Tag     : b\n"},
    {"thread", "a\n\nb\n",
     "I(  123:  456) a\n"
     "I(  123:  456) \n"
     "I(  123:  456) b\n"},
    {"raw", "a\n\nb", "a\n\nb\n"},
    {"time", "a\nb\n",
     "11-14 22:13:20.123 I/Tag     (  123): a\n"
     "11-14 22:13:20.123 I/Tag     (  123): b\n"},
    {"threadtime", "java.lang.Error\n\tat A.b(A.java:1)\n\tat C.d(C.java:2)",
     "11-14 22:13:20.123   123   456 I Tag     : java.lang.Error\n"
     "11-14 22:13:20.123   123   456 I Tag     : \tat A.b(A.java:1)\n"
     "11-14 22:13:20.123   123   456 I Tag     : \tat C.d(C.java:2)\n"},
    {"long", "a\nb", "[ 11-14 22:13:20.123   123:  456 I/Tag      ]\na\nb\n\n"},

    // A message of newlines only.
    {"brief", "\n", "I/Tag     (  123): \n"},
    {"brief", "\n\n", "I/Tag     (  123): \nI/Tag     (  123): \n"},
    {"raw", "\n", "\n"},
};

TEST_F(Formatter, EveryFormatLaysOutItsLines)
{
    for (const FormatCase &c : format_cases) {
        SCOPED_TRACE(std::string(c.format) + " / " + c.message);
        use(c.format);
        EXPECT_EQ(format(make_entry("Tag", c.message)), c.expected);
    }
}

TEST_F(Formatter, NewHandleFormatsAsBrief)
{
    EXPECT_EQ(format(make_entry("Tag", "hello")), "I/Tag     (  123): hello\n");
}

TEST_F(Formatter, NamesOfTheFormats)
{
    const std::pair<const char *, AndroidLogPrintFormat> names[] = {
        {"brief", FORMAT_BRIEF}, {"process", FORMAT_PROCESS}, {"tag", FORMAT_TAG},
        {"thread", FORMAT_THREAD}, {"raw", FORMAT_RAW}, {"time", FORMAT_TIME},
        {"threadtime", FORMAT_THREADTIME}, {"long", FORMAT_LONG}, {"", FORMAT_OFF},
        {"Brief", FORMAT_OFF}, {"threadtime ", FORMAT_OFF}, {"color", FORMAT_OFF}, {"off", FORMAT_OFF},
    };
    for (const auto &n : names)
        EXPECT_EQ(android_log_formatFromString(n.first), n.second) << n.first;
    EXPECT_EQ(android_log_formatFromString(nullptr), FORMAT_OFF);
}

TEST_F(Formatter, NotAFormatLeavesTheFormatAlone)
{
    use("raw");
    android_log_setPrintFormat(format_, FORMAT_OFF);
    android_log_setPrintFormat(format_, (AndroidLogPrintFormat)9);
    android_log_setPrintFormat(format_, (AndroidLogPrintFormat)15);
    EXPECT_EQ(format(make_entry("Tag", "x")), "x\n");
}

TEST_F(Formatter, EmptyMessageGivesNoText)
{
    const char *formats[] = {"brief", "process", "tag", "thread", "raw", "time", "threadtime"};
    for (const char *name : formats) {
        SCOPED_TRACE(name);
        use(name);
        char buf[64];
        buf[0] = 'x';
        size_t len = 99;
        const std::string empty;
        AndroidLogEntry e = make_entry("Tag", empty);
        EXPECT_EQ(android_log_formatLogLine(format_, buf, sizeof(buf), &e, &len), buf);
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(buf[0], '\0');
    }
}

// "long" wraps the message rather than cutting it into lines: an empty one
// still has its header and the blank line after it.
TEST_F(Formatter, LongWithEmptyMessageGivesItsHeader)
{
    use("long");
    const std::string header = "[ 11-14 22:13:20.123   123:  456 I/Tag      ]\n";
    const std::string empty;
    EXPECT_EQ(format(make_entry("Tag", empty)), header + "\n\n");
    // The text and its NUL just fit, and one byte less does not.
    EXPECT_EQ(format(make_entry("Tag", empty), header.size() + 3), header + "\n\n");
    EXPECT_EQ(format(make_entry("Tag", empty), header.size() + 2), header + "\n\n");
    EXPECT_EQ(format(make_entry("T", empty, -1, INT32_MIN)),
              "[ 11-14 22:13:20.123    -1:-2147483648 I/T        ]\n\n\n");

    // No message text at all: a null message of length 0.
    AndroidLogEntry e = make_entry("Tag", empty);
    e.message = nullptr;
    EXPECT_EQ(format(e), header + "\n\n");
}

TEST_F(Formatter, PaddingNeverCuts)
{
    struct Case {
        const char *tag;
        int32_t pid;
        int32_t tid;
        const char *expected;
    };
    const Case cases[] = {
        {"", 0, 0, "11-14 22:13:20.123     0     0 I         : m\n"},
        {"12345678", 12345, 54321, "11-14 22:13:20.123 12345 54321 I 12345678: m\n"},
        {"ActivityManager", 123456, 7654321, "11-14 22:13:20.123 123456 7654321 I ActivityManager: m\n"},
        {"T", -1, -42, "11-14 22:13:20.123    -1   -42 I T       : m\n"},
        {"T", -1234, -12345, "11-14 22:13:20.123 -1234 -12345 I T       : m\n"},
        {"T", INT32_MAX, INT32_MIN, "11-14 22:13:20.123 2147483647 -2147483648 I T       : m\n"},
    };
    use("threadtime");
    for (const Case &c : cases)
        EXPECT_EQ(format(make_entry(c.tag, "m", c.pid, c.tid)), c.expected);
    use("brief");
    EXPECT_EQ(format(make_entry("ActivityManager", "m", -7)), "I/ActivityManager(   -7): m\n");
    use("thread");
    EXPECT_EQ(format(make_entry("T", "m", INT32_MIN, 1)), "I(-2147483648:    1) m\n");
}

TEST_F(Formatter, VeryLongTagOnEveryLine)
{
    // A tag of hundreds of bytes, in the prefix and in the suffix.
    const std::string tag(300, 'G');
    const std::string time = "11-14 22:13:20.123";
    const std::pair<const char *, std::string> cases[] = {
        {"threadtime", time + "   123   456 I " + tag + ": a\n" + time + "   123   456 I " + tag + ": b\n"},
        {"process", "I(  123) a  (" + tag + ")\nI(  123) b  (" + tag + ")\n"},
        {"long", "[ " + time + "   123:  456 I/" + tag + " ]\na\nb\n\n"},
    };
    for (const auto &c : cases) {
        use(c.first);
        EXPECT_EQ(format(make_entry(tag.c_str(), "a\nb")), c.second) << c.first;
        EXPECT_EQ(format(make_entry(tag.c_str(), "a\nb"), 4096), c.second) << c.first;
    }
}

TEST_F(Formatter, NumbersMatchPrintf)
{
    // Right-aligned pids in 5 and three-digit milliseconds, as "%5d" and
    // "%03ld" print them, including values that do not fit the width.
    const int32_t pids[] = {0, 1, 9, 10, 99999, 100000, -1, -9999, -10000, INT32_MAX, INT32_MIN};
    const long nsecs[] = {0, 999999, 1000000, 45000000, 999999999, 1000000000, 2147483647, -1, -5000000, -999999999};
    use("time");
    for (int32_t pid : pids) {
        for (long nsec : nsecs) {
            char expected[128];
            snprintf(expected, sizeof(expected), "11-14 22:13:20.%03ld I/T       (%5d): m\n", nsec / 1000000, (int)pid);
            EXPECT_EQ(format(make_entry("T", "m", pid, 1, ANDROID_LOG_INFO, 1700000000, nsec)), expected);
        }
    }
}

TEST_F(Formatter, IdsAtEveryWidthMatchPrintf)
{
    // Both sides of every power of ten up to past the padding, and negative.
    std::vector<int32_t> ids = {INT32_MAX, INT32_MIN};
    for (int32_t p = 1; p <= 100000000; p *= 10)
        for (int32_t v : {p - 1, p, p + 1, 5 * p, -p, -p + 1})
            ids.push_back(v);
    use("threadtime");
    for (int32_t pid : ids) {
        for (int32_t tid : {pid, 7, 100000}) {
            char expected[128];
            snprintf(expected, sizeof(expected), "11-14 22:13:20.123 %5d %5d I T       : m\n", (int)pid, (int)tid);
            EXPECT_EQ(format(make_entry("T", "m", pid, tid)), expected);
        }
    }
}

TEST_F(Formatter, IdsOfOneSlotKeepTheirOwnText)
{
    // The texts of recent ids are kept by the id's low bits: ids that share
    // those bits, as pid and tid of one line and from line to line, each
    // show their own number.
    const int32_t ids[] = {5, 69, 133, 5, 4101, 69, 0, 64, 0, 99968, 99999, 63};
    use("threadtime");
    for (int32_t pid : ids) {
        for (int32_t tid : ids) {
            char expected[128];
            snprintf(expected, sizeof(expected), "11-14 22:13:20.123 %5d %5d I T       : m\n", (int)pid, (int)tid);
            EXPECT_EQ(format(make_entry("T", "m", pid, tid)), expected);
        }
    }
    use("thread");
    for (int32_t tid : ids) {
        char expected[64];
        snprintf(expected, sizeof(expected), "I(%5d:%5d) m\n", 69, (int)tid);
        EXPECT_EQ(format(make_entry("T", "m", 69, tid)), expected);
    }
}

TEST_F(Formatter, TagsOfEveryLength)
{
    // Short tags are padded to 8; tags of 8 to 16 bytes are copied in two
    // overlapping halves, longer ones whole; the same in the suffix.
    for (size_t n = 0; n <= 40; n++) {
        std::string tag;
        for (size_t i = 0; i < n; i++)
            tag += (char)('a' + i % 26);
        char expected[128];
        use("brief");
        snprintf(expected, sizeof(expected), "I/%-8s(  123): m\n", tag.c_str());
        EXPECT_EQ(format(make_entry(tag.c_str(), "m")), expected) << n;
        use("process");
        snprintf(expected, sizeof(expected), "I(  123) m  (%s)\n", tag.c_str());
        EXPECT_EQ(format(make_entry(tag.c_str(), "m")), expected) << n;
    }
}

TEST_F(Formatter, LinesThatFillTheBufferMoveToAnAllocation)
{
    // The default buffer takes the first lines and not the rest: the text
    // comes back whole in a new allocation, also when it misses the buffer
    // by one byte, and in the buffer when it fits with its NUL exactly.
    use("threadtime");
    const std::string prefix = "11-14 22:13:20.123   123   456 I Tag     : ";
    std::string message, expected;
    for (int i = 0; i < 30; i++) {
        std::string line = "line " + std::to_string(i);
        message += line + "\n";
        expected += prefix + line + "\n";
    }
    for (size_t size : {expected.size() / 2, expected.size() - 1, expected.size(), expected.size() + 1,
                        expected.size() + 2, prefix.size() + 8})
        EXPECT_EQ(format(make_entry("Tag", message), size), expected) << size;
    // One line that fits its buffer exactly, which the quick check of the
    // room cannot tell before the numbers are written.
    const std::string one = prefix + "m\n";
    EXPECT_EQ(format(make_entry("Tag", "m"), one.size() + 1), one);
    EXPECT_EQ(format(make_entry("Tag", "m"), one.size()), one);
}

TEST_F(Formatter, PriorityLetters)
{
    const std::pair<int, char> letters[] = {{0, '?'}, {1, '?'}, {2, 'V'}, {3, 'D'}, {4, 'I'}, {5, 'W'},
                                            {6, 'E'}, {7, 'F'}, {8, 'S'}, {9, '?'}, {200, '?'}, {-3, '?'}};
    use("tag");
    for (const auto &l : letters) {
        std::string expected = std::string(1, l.second) + "/T       : m\n";
        EXPECT_EQ(format(make_entry("T", "m", 1, 1, (android_LogPriority)l.first)), expected) << l.first;
    }
}

TEST_F(Formatter, TimeFollowsEachEntrysSecond)
{
    // The broken-down second is kept between entries: going back to an
    // earlier second must not show the later one.
    struct Case {
        time_t sec;
        long nsec;
        const char *time;
    };
    const Case cases[] = {
        {1700000000, 0, "11-14 22:13:20.000"}, {1700000000, 999999999, "11-14 22:13:20.999"},
        {1700000001, 1000000, "11-14 22:13:21.001"}, {1700000000, 500000000, "11-14 22:13:20.500"},
        {0, 0, "01-01 00:00:00.000"},          {1709251199, 0, "02-29 23:59:59.000"},
        {-1, 0, "12-31 23:59:59.000"},         {INT32_MAX, 0, "01-19 03:14:07.000"},
    };
    use("time");
    for (const Case &c : cases)
        EXPECT_EQ(format(make_entry("T", "m", 1, 1, ANDROID_LOG_INFO, c.sec, c.nsec)),
                  std::string(c.time) + " I/T       (    1): m\n");
}

TEST_F(Formatter, LongTextGoesIntoANewAllocation)
{
    use("threadtime");
    const std::string prefix = "11-14 22:13:20.123   123   456 I Tag     : ";
    // 43 prefix bytes + message + "\n": with 20 message bytes the text
    // fills a 64-byte buffer and leaves no room for the NUL.
    for (size_t len : {18u, 19u, 20u, 21u, 2000u}) {
        SCOPED_TRACE(len);
        std::string message(len, 'x');
        EXPECT_EQ(format(make_entry("Tag", message), 64), prefix + message + "\n");
    }
    // A stack trace far longer than the default buffer.
    std::string trace, expected;
    for (int i = 0; i < 100; i++) {
        std::string line = "\tat com.example.Frame" + std::to_string(i) + ".run(Frame.java:" + std::to_string(i) + ")";
        trace += line + "\n";
        expected += prefix + line + "\n";
    }
    EXPECT_EQ(format(make_entry("Tag", trace), 1024), expected);
}

TEST_F(Formatter, WithoutDefaultBufferAlwaysAllocates)
{
    const std::string message = "hello";
    AndroidLogEntry e = make_entry("Tag", message);
    size_t len = 0;
    char *out = android_log_formatLogLine(format_, nullptr, 0, &e, &len);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out, len), "I/Tag     (  123): hello\n");
    free(out);
}

TEST_F(Formatter, MessageWithNulBytesIsCopiedWhole)
{
    use("raw");
    EXPECT_EQ(format(make_entry("T", std::string("a\0b", 3))), std::string("a\0b\n", 4));
}

// The tag's length and the first line's end that a decoder leaves make the
// same text as the formatter's own searches; a line end that is no newline
// is not taken, and a length without a tag is not either.
TEST_F(Formatter, WhatTheDecoderLeftGivesTheSameText)
{
    const char *formats[] = {"brief", "process", "tag", "thread", "raw", "time", "threadtime", "long"};
    const std::string messages[] = {"hello", "a\nb", "\nfirst empty", "ends\n", "two\n\nblank", "x", ""};
    const char *tags[] = {"T", "ActivityManager", "exactly8", "a tag of more than sixteen bytes, many more"};
    for (const char *name : formats) {
        use(name);
        for (const std::string &m : messages) {
            for (const char *tag : tags) {
                SCOPED_TRACE(std::string(name) + " " + tag + " [" + m + "]");
                AndroidLogEntry plain = make_entry(tag, m);
                const std::string expected = format(plain);
                AndroidLogEntry hinted = plain;
                hinted.tagLen = strlen(tag);
                size_t nl = m.find('\n');
                hinted.firstLineEnd = m.data() + (nl == std::string::npos ? m.size() : nl);
                EXPECT_EQ(format(hinted), expected);
                EXPECT_EQ(format(hinted, 16), expected);   // sized, and into an allocation
                if (!m.empty() && m[0] != '\n') {
                    AndroidLogEntry stale = plain;
                    stale.firstLineEnd = m.data();
                    EXPECT_EQ(format(stale), expected);
                }
            }
        }
    }
    const std::string m = "m";
    AndroidLogEntry no_tag = make_entry(nullptr, m);
    no_tag.tagLen = 40;
    use("tag");
    EXPECT_EQ(format(no_tag), "I/        : m\n");
}

// An entry as the decoder leaves it, with any ids, milliseconds and second,
// one after another on one handle, gives the text that the same entry set
// up by hand gives on a fresh handle.
TEST_F(Formatter, WhatTheDecoderLeftGivesTheSameTextForAnyValues)
{
    const char *formats[] = {"brief", "process", "tag", "thread", "raw", "time", "threadtime", "long"};
    const int32_t ids[] = {0, 7, 99999, 100000, -1, INT32_MIN, 71};
    const long nsecs[] = {0, 999999999, 1000000000, -1, 5000000};
    const time_t secs[] = {1700000000, 1700000001, 1700000001, 1600000000};
    const std::string m = "one line of text";
    for (const char *name : formats) {
        use(name);
        for (int32_t pid : ids) {
            for (long nsec : nsecs) {
                for (time_t sec : secs) {
                    SCOPED_TRACE(std::string(name) + " pid " + std::to_string(pid) + " nsec " + std::to_string(nsec) +
                                 " sec " + std::to_string(sec));
                    AndroidLogEntry plain = make_entry("ActivityManager", m, pid, pid == 0 ? 71 : pid, ANDROID_LOG_WARN,
                                                       sec, nsec);
                    AndroidLogFormat *fresh = android_log_format_new();
                    ASSERT_NE(fresh, nullptr);
                    android_log_setPrintFormat(fresh, android_log_formatFromString(name));
                    char expected[256];
                    size_t expected_len = 0;
                    ASSERT_EQ(android_log_formatLogLine(fresh, expected, sizeof expected, &plain, &expected_len),
                              expected);
                    android_log_format_free(fresh);
                    AndroidLogEntry hinted = plain;
                    hinted.tagLen = strlen(plain.tag);
                    hinted.firstLineEnd = m.data() + m.size();
                    EXPECT_EQ(format(hinted), std::string(expected, expected_len));
                    EXPECT_EQ(format(hinted), std::string(expected, expected_len));   // the same second again
                }
            }
        }
    }
}

// Every millisecond of a second, in the layouts that show it, on the way
// of an entry as the decoder leaves it: the second is formatted by then,
// so each takes the one-line writer's milliseconds.
TEST_F(Formatter, EveryMillisecondOfAMeasuredLine)
{
    const struct {
        const char *name;
        const char *layout;   // printf of the milliseconds
    } cases[] = {
        {"time", "11-14 22:13:20.%03d I/Tag     (  123): m\n"},
        {"threadtime", "11-14 22:13:20.%03d   123   456 I Tag     : m\n"},
        {"long", "[ 11-14 22:13:20.%03d   123:  456 I/Tag      ]\nm\n\n"},
    };
    const std::string m = "m";
    for (const auto &c : cases) {
        use(c.name);
        for (int ms = 0; ms < 1000; ms++) {
            AndroidLogEntry e = make_entry("Tag", m, 123, 456, ANDROID_LOG_INFO, 1700000000, ms * 1000000L + 999999);
            e.tagLen = 3;
            e.firstLineEnd = m.data() + m.size();
            char expected[128];
            snprintf(expected, sizeof expected, c.layout, ms);
            EXPECT_EQ(format(e), expected) << c.name << " " << ms;
        }
    }
}

// A measured one-line entry in a default buffer of every size from none
// to well past its text: the text is the same, and it is in the default
// buffer exactly when it fits there with its terminator (format checks
// that; the buffer is allocated to its size, so a byte written past it
// is seen).
TEST_F(Formatter, MeasuredLineAtEveryBufferSize)
{
    const std::string m = "Start proc com.android.browser for activity";
    for (const char *tag : {"T", "ActivityManager", "a tag of more than sixteen bytes, many more"}) {
        for (const char *name : {"threadtime", "brief", "long"}) {
            use(name);
            AndroidLogEntry e = make_entry(tag, m);
            e.tagLen = strlen(tag);
            e.firstLineEnd = m.data() + m.size();
            const std::string expected = format(e);
            for (size_t size = 0; size <= expected.size() + 120; size++)
                EXPECT_EQ(format(e, size), expected) << tag << " " << name << " " << size;
        }
    }
}

TEST(Filter, PrioritiesZeroAndOneAreFilteredOut)
{
    AndroidLogFormat *f = android_log_format_new();
    ASSERT_NE(f, nullptr);
    const std::pair<int, int> cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1},  {5, 1},
                                         {6, 1}, {7, 1}, {8, 1}, {9, 1}, {255, 1}, {-1, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(android_log_shouldPrintLine(f, "Tag", (android_LogPriority)c.first) != 0, c.second != 0)
            << c.first;
        EXPECT_EQ(android_log_shouldPrintLine(f, "", (android_LogPriority)c.first) != 0, c.second != 0);
    }
    android_log_format_free(f);
}

}  // namespace
