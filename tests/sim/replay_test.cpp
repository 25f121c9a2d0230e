// Reading logcat captures back into entries: the two line formats, what
// does not parse, multi-line entries, and the captures shipped in tests/data.
#include "sim/replay.h"
#include "sim/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>

namespace {

// Times are local time; these tests, like the daemon's, run in UTC.
class Replay : public ::testing::Test {
protected:
    // The expected seconds in the tables are UTC, so the zone is forced here and the results do
    // not depend on the machine's own.
    void SetUp() override
    {
        // The value is copied into a string before the setenv below, because the pointer from
        // getenv may no longer be good after it.
        const char *tz = std::getenv("TZ");
        saved_ = tz ? tz : "";
        had_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the new zone now; not every conversion function is bound to
        // look at TZ again by itself.
        tzset();
    }
    // Runs after a failed ASSERT as well, so the forced zone does not leak into later tests of the
    // same process.
    void TearDown() override
    {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_;
    // Tells a TZ that was unset from one that was empty. Both leave saved_ empty, but they mean
    // different zones and are restored differently.
    bool had_ = false;
};

// 2024-03-05 07:08:09 UTC.
constexpr int32_t kMarch5 = 1709622489;

TEST_F(Replay, LinesParseIntoTheirFields)
{
    // The rows are filled by position, so the order of these fields must match the table.
    struct Case {
        sim::LogcatFormat format;
        const char *line;
        int priority;
        const char *tag;
        const char *message;
        int32_t pid, tid, sec, nsec;
    };
    using F = sim::LogcatFormat;
    // The lines carry no year; both expected times lie in 2024. Milliseconds become nanoseconds,
    // so .123 is 123000000. The letters V, D, I, W, E, F, S map to 2 through 8. Padding after a
    // tag is removed, but spaces inside it stay, and later colons belong to the message. A brief
    // line has neither tid nor time, so tid repeats the pid and both time fields are 0;
    // parentheses in its tag or message must not be taken for the pid field.
    const Case cases[] = {
        {F::threadtime, "03-05 07:08:09.123  1234  1250 I ActivityManager: Start proc", 4, "ActivityManager",
         "Start proc", 1234, 1250, kMarch5, 123000000},
        {F::threadtime, "03-05 07:08:09.000   212   212 V Tag     : padded tag", 2, "Tag", "padded tag", 212, 212,
         kMarch5, 0},
        {F::threadtime, "03-05 07:08:09.999 123456 123457 F Wifi HAL: spaces in the tag", 7, "Wifi HAL",
         "spaces in the tag", 123456, 123457, kMarch5, 999000000},
        {F::threadtime, "03-05 07:08:09.001     1     2 D Colon   : a: b: c", 3, "Colon", "a: b: c", 1, 2, kMarch5,
         1000000},
        {F::threadtime, "03-05 07:08:09.001     1     2 W Empty   : ", 5, "Empty", "", 1, 2, kMarch5, 1000000},
        {F::threadtime, "03-05 07:08:09.001     1     2 E Cut     :", 6, "Cut", "", 1, 2, kMarch5, 1000000},
        {F::threadtime, "12-31 23:59:59.500     9     9 S Last    : \tat x", 8, "Last", "\tat x", 9, 9,
         1735689599, 500000000},
        {F::brief, "I/ActivityManager( 1234): Start proc", 4, "ActivityManager", "Start proc", 1234, 1234, 0, 0},
        {F::brief, "W/Tag     (   42): padded", 5, "Tag", "padded", 42, 42, 0, 0},
        {F::brief, "E/Tag(with)parens( 7): msg (1): x", 6, "Tag(with)parens", "msg (1): x", 7, 7, 0, 0},
        {F::brief, "D/Empty   (    5): ", 3, "Empty", "", 5, 5, 0, 0},
        {F::brief, "D/NoSpace (    5):", 3, "NoSpace", "", 5, 5, 0, 0},
    };
    for (const Case &c : cases) {
        // A new entry for each row, so that a field the parser left unset cannot pass with the
        // value of the row before.
        sim::ReplayEntry e;
        ASSERT_TRUE(sim::parse_logcat_line(c.line, c.format, &e)) << c.line;
        EXPECT_EQ(e.priority, c.priority) << c.line;
        EXPECT_EQ(e.tag, c.tag) << c.line;
        EXPECT_EQ(e.message, c.message) << c.line;
        EXPECT_EQ(e.pid, c.pid) << c.line;
        EXPECT_EQ(e.tid, c.tid) << c.line;
        EXPECT_EQ(e.sec, c.sec) << c.line;
        EXPECT_EQ(e.nsec, c.nsec) << c.line;
    }
}

TEST_F(Replay, MalformedLinesDoNotParse)
{
    struct Case {
        sim::LogcatFormat format;
        const char *line;
    };
    using F = sim::LogcatFormat;
    // The rejected dates matter because mktime would quietly normalise them: February 30 of 2024
    // would turn into March 1. 99999999999 does not fit the 32-bit pid, whose largest value is
    // 2147483647. Lines of either format are also refused under the other, so a wrong choice of
    // format shows up as malformed lines.
    const Case cases[] = {
        {F::threadtime, "--------- beginning of main"},
        {F::threadtime, ""},
        {F::threadtime, "03-05 07:08:09.123  1234  1250 X Tag: unknown priority letter"},
        {F::threadtime, "13-05 07:08:09.123  1234  1250 I Tag: month 13"},
        {F::threadtime, "02-30 07:08:09.123  1234  1250 I Tag: February 30"},
        {F::threadtime, "03-05 24:08:09.123  1234  1250 I Tag: hour 24"},
        {F::threadtime, "03-05 07:08:09.12   1234  1250 I Tag: two-digit milliseconds"},
        {F::threadtime, "03-05 07:08:09.123  12a4  1250 I Tag: letters in the pid"},
        {F::threadtime, "03-05 07:08:09.123  1234 I Tag: no tid"},
        {F::threadtime, "03-05 07:08:09.123  99999999999  1 I Tag: pid beyond 32 bits"},
        {F::threadtime, "03-05 07:08:09.123  1234  1250 I Tag without a separator"},
        {F::threadtime, "03-05 07:08:09.123"},
        {F::threadtime, "I/Tag( 1): brief line in a threadtime capture"},
        {F::brief, "I/Tag no pid field: x"},
        {F::brief, "I/Tag (12x): letters in the pid"},
        {F::brief, "Q/Tag ( 1): unknown priority letter"},
        {F::brief, "I Tag ( 1): no slash"},
        {F::brief, "I/Tag ( 1)x trailing junk after the pid"},
        {F::brief, "03-05 07:08:09.123  1234  1250 I Tag: threadtime line in a brief capture"},
        {F::brief, ""},
    };
    for (const Case &c : cases) {
        sim::ReplayEntry e;
        EXPECT_FALSE(sim::parse_logcat_line(c.line, c.format, &e)) << c.line;
    }
}

TEST_F(Replay, ConsecutiveLinesOfOneWriterAreOneEntry)
{
    const char *text = "03-05 07:08:09.100   100   101 E Crash   : FATAL EXCEPTION: main\r\n"
                       "03-05 07:08:09.100   100   101 E Crash   : \tat a.b(C.java:1)\n"
                       "03-05 07:08:09.100   100   101 E Crash   : \n"
                       "03-05 07:08:09.100   100   102 E Crash   : other thread\n"
                       "--------- beginning of system\n"
                       "03-05 07:08:09.100   100   102 E Crash   : after a skipped line\n"
                       "03-05 07:08:09.101   100   102 E Crash   : a millisecond later\n";
    sim::ReplayCapture cap = sim::parse_logcat(text, sim::LogcatFormat::threadtime);
    // The count of lines includes the malformed one.
    EXPECT_EQ(cap.lines, 7u);
    EXPECT_EQ(cap.malformed, 1u);
    ASSERT_EQ(cap.entries.size(), 4u);
    // The carriage return of the first line is gone, and the empty third line shows as the newline
    // at the end.
    EXPECT_EQ(cap.entries[0].message, "FATAL EXCEPTION: main\n\tat a.b(C.java:1)\n");
    EXPECT_EQ(cap.entries[1].message, "other thread");
    EXPECT_EQ(cap.entries[2].message, "after a skipped line");
    EXPECT_EQ(cap.entries[3].message, "a millisecond later");

    // With joining off, each line that parses is its own entry: 7 - 1 = 6.
    sim::ReplayCapture apart = sim::parse_logcat(text, sim::LogcatFormat::threadtime, false);
    EXPECT_EQ(apart.entries.size(), 6u);
}

TEST_F(Replay, BriefEntriesGetSyntheticTimesOneMillisecondApart)
{
    // The bad line uses up no time: "three" is the third entry though the fourth line, and gets
    // 2000000 ns.
    sim::ReplayCapture cap = sim::parse_logcat("I/A( 1): one\nI/B( 1): two\nbad\nI/C( 1): three\n",
                                               sim::LogcatFormat::brief);
    ASSERT_EQ(cap.entries.size(), 3u);
    EXPECT_EQ(cap.malformed, 1u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(cap.entries[i].sec, sim::kReplayBriefStart);
        EXPECT_EQ(cap.entries[i].nsec, static_cast<int32_t>(i) * 1000000);
    }
}

TEST_F(Replay, FormatNames)
{
    sim::LogcatFormat f;
    EXPECT_TRUE(sim::parse_logcat_format("threadtime", &f));
    EXPECT_EQ(f, sim::LogcatFormat::threadtime);
    EXPECT_TRUE(sim::parse_logcat_format("brief", &f));
    EXPECT_EQ(f, sim::LogcatFormat::brief);
    // "long" is a format of logcat itself, but not one that can be replayed here.
    EXPECT_FALSE(sim::parse_logcat_format("long", &f));
}

// MORVEX_TEST_DATA_DIR must be defined as a string for the build, so that the captures are found
// whatever the working directory is.
std::string capture(const char *name)
{
    return sim::read_whole_file(std::string(MORVEX_TEST_DATA_DIR) + "/" + name);
}

TEST_F(Replay, ShippedThreadtimeCaptureReadsWhole)
{
    sim::ReplayCapture cap = sim::parse_logcat(capture("threadtime.txt"), sim::LogcatFormat::threadtime);
    EXPECT_EQ(cap.lines, 200u);
    EXPECT_EQ(cap.malformed, 2u) << "the two '--------- beginning of' lines";
    std::set<int> priorities;
    std::set<int32_t> pids;
    std::set<std::string> tags;
    size_t traces = 0;
    size_t joined_lines = 0;
    for (const sim::ReplayEntry &e : cap.entries) {
        priorities.insert(e.priority);
        pids.insert(e.pid);
        tags.insert(e.tag);
        // A message has no newline after its last line, so its line count is one more than its
        // newlines: a 43-line trace holds 42.
        size_t lines = 1 + std::count(e.message.begin(), e.message.end(), '\n');
        joined_lines += lines;
        if (e.tag == "AndroidRuntime") {
            traces++;
            EXPECT_EQ(lines, 43u);
            // rfind with position 0 can match only at the start, which makes this a test for the
            // prefix.
            EXPECT_EQ(e.message.rfind("FATAL EXCEPTION: main\n", 0), 0u);
        }
    }
    // Joining must neither lose nor repeat a line: the entries together hold 200 - 2 = 198.
    EXPECT_EQ(joined_lines, cap.lines - cap.malformed);
    EXPECT_EQ(traces, 2u);
    EXPECT_EQ(priorities, (std::set<int>{2, 3, 4, 5, 6, 7}));
    // Lower bounds only: they show that the capture is varied without fixing the exact number of
    // writers and tags.
    EXPECT_GE(pids.size(), 8u);
    EXPECT_GE(tags.size(), 12u);
}

TEST_F(Replay, ShippedBriefAndRadioCapturesRead)
{
    // Joining is off, so entries equal lines less malformed ones, 62 - 1 = 61, and the fixed
    // indexes 59 and 60 below are the last two lines that parse.
    sim::ReplayCapture brief = sim::parse_logcat(capture("brief.txt"), sim::LogcatFormat::brief, false);
    EXPECT_EQ(brief.lines, 62u);
    EXPECT_EQ(brief.malformed, 1u);
    EXPECT_EQ(brief.entries.size(), 61u);
    EXPECT_EQ(brief.entries[59].tag, "Tag(with)parens");
    EXPECT_EQ(brief.entries[60].message, "");

    // The same sum for the radio capture: 41 - 1 = 40.
    sim::ReplayCapture radio = sim::parse_logcat(capture("radio.txt"), sim::LogcatFormat::threadtime, false);
    EXPECT_EQ(radio.lines, 41u);
    EXPECT_EQ(radio.malformed, 1u);
    EXPECT_EQ(radio.entries.size(), 40u);
}

}  // namespace
