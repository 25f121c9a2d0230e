// Every line format reaches the files as the formatter lays it out: text
// entries of main, radio and system, binary events with and without a name
// in the tag map, multi-line messages, and entries that print nothing.
#include "tests/e2e/run_support.h"

namespace run_e2e {
namespace {

struct FormatCase {
    const char *option;    // the -f argument
    const char *expected;  // the layout it must produce
};

// Listed by its name, not its bytes.
void PrintTo(const FormatCase &c, std::ostream *os)
{
    *os << c.option;
}

const FormatCase kFormats[] = {
    {"brief", "brief"},      {"process", "process"}, {"tag", "tag"},   {"thread", "thread"},
    {"raw", "raw"},          {"time", "time"},       {"threadtime", "threadtime"},
    {"long", "long"},
    // A name the formatter does not know leaves a new handle in its default.
    {"bogus", "brief"},
};

class LineFormat : public ::testing::TestWithParam<FormatCase> {};

// What each text stream is sent: every priority that prints, a tag longer
// than the padding, a message of several lines (an empty one among them,
// and a line end at the very end), milliseconds and distinct thread ids.
std::vector<std::pair<Stream, Entry>> text_traffic()
{
    return {
        {Stream::main, {2, "Verbose", "level two prints", 100, 101, 1718000000, 7000000}},
        {Stream::main, {3, "D", "debug", 200, 201, 1718000001, 999999999}},
        {Stream::main, {4, "ActivityManager", "Start proc 4242:com.example/u0a12 for activity", 812, 830,
                        1718003599, 123456789}},
        {Stream::main, {5, "Watchdog", "first line\nsecond line\n\nfourth line\n", 999, 1001, 1718000000, 0}},
        {Stream::main, {6, "AndroidRuntime", "FATAL EXCEPTION: main\n\tat com.example.Main.run(Main.java:42)", 31337,
                        31338, 1700000000, 500000000}},
        {Stream::main, {7, "libc", "Fatal signal 11 (SIGSEGV)", 1, 1, 0, 0}},
        {Stream::main, {8, "Silent", "priority eight still prints", 2, 3, 1718000000, 1000000}},
        // Filtered out (priority below verbose), which never prints, and
        // empty, which prints only its header in "long".
        {Stream::main, {1, "Hidden", "below verbose", 5, 5, 1718000000, 0}},
        {Stream::main, {4, "Empty", "", 6, 6, 1718000000, 0}},
        {Stream::radio, {3, "RIL", "[0042]> SIGNAL_STRENGTH", 655, 700, 1718000002, 250000000}},
        {Stream::radio, {4, "RILJ", "[UNSL]< UNSOL_NITZ_TIME_RECEIVED 24/06/10,06:13:22+00,00", 655, 701,
                         1718000002, 251000000}},
        {Stream::system, {4, "PackageManager", "Scanning package com.example", 1000, 1010, 1718000003, 0}},
        {Stream::system, {5, "PowerManagerService", "Wake lock held\nfor 12 s", 1000, 1011, 1718000004, 42000000}},
    };
}

struct EventCase {
    uint32_t tag;
    std::string name;  // as the events channel shows the tag
    sim::EventValue value;
    sim::EntryOrigin origin;
    bool trailing_newline;
};

std::vector<EventCase> event_traffic()
{
    using V = sim::EventValue;
    return {
        {20003, "app_process_start",
         V::of_list({V::of_int(4242), V::of_int(10012), V::of_string("com.example"), V::of_string("activity")}),
         {812, 830, 1718000005, 5000000}, true},
        {20037, "watchdog_ping", V::of_long(-9000000000LL), {1000, 1000, 1718000006, 0}, false},
        {20002, "shutdown_reason", V::of_string("userrequested"), {1, 1, 1718000007, 999000000}, false},
        // Not in the tag map: the number in brackets.
        {99999, "[99999]", V::of_int(-7), {300, 301, 1718000008, 1000000}, false},
        {20042, "config_changed", V::of_list({V::of_list({V::of_int(1), V::of_long(2)}), V::of_list({})}),
         {300, 302, 1718000009, 0}, true},
    };
}

TEST_P(LineFormat, EveryStreamReachesItsFileAsFormatted)
{
    const FormatCase &fc = GetParam();
    DaemonSession s;
    ASSERT_TRUE(boot(s, {"-f", fc.option}));

    std::string expected[sim::kStreamCount];
    for (const auto &[stream, entry] : text_traffic()) {
        write_entry(s, stream, entry);
        expected[static_cast<int>(stream)] += formatted(fc.expected, entry);
    }
    for (const EventCase &ev : event_traffic()) {
        s.device().write_event(ev.tag, ev.value, ev.origin, ev.trailing_newline);
        expected[static_cast<int>(Stream::events)] +=
            formatted(fc.expected, event_as_entry(ev.name, ev.value, ev.origin));
    }
    ASSERT_TRUE(s.wait_all_drained());
    ASSERT_TRUE(terminate(s));

    for (Stream stream : sim::kStreams)
        EXPECT_EQ(mvxtest::read_file(internal_file(s, file_of(stream))), expected[static_cast<int>(stream)])
            << "format " << fc.option << ", " << file_of(stream);
    EXPECT_EQ(mvxtest::read_file(internal_file(s, "log.kernel.txt")), "");
}

INSTANTIATE_TEST_SUITE_P(Run, LineFormat, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<FormatCase> &info) {
                             return std::string(info.param.option);
                         });

// Without a tag map every event shows its number.
TEST(RunEventTagMap, MissingMapShowsEveryTagByNumber)
{
    DaemonSession s;
    s.device().remove_event_tags();
    ASSERT_TRUE(boot(s, {"-c", "e", "-f", "brief"}));
    std::string expected;
    for (const EventCase &ev : event_traffic()) {
        s.device().write_event(ev.tag, ev.value, ev.origin, ev.trailing_newline);
        expected += formatted("brief", event_as_entry("[" + std::to_string(ev.tag) + "]", ev.value, ev.origin));
    }
    ASSERT_TRUE(s.wait_drained(Stream::events));
    ASSERT_TRUE(terminate(s));
    EXPECT_EQ(mvxtest::read_file(internal_file(s, "log.events.txt")), expected);
}

}  // namespace
}  // namespace run_e2e
