// morvex-cat reading whole log directories: the streams of a run merged by
// time, runs in their order, logcat's filters and time ranges, --list, and
// damage in the middle of a merge.
#include "tests/tools/cat_support.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace {

using namespace cat_test;

// A line as the daemon writes it in threadtime, time or brief for a time
// "MM-DD HH:MM:SS.mmm", priority, tag and message.
std::string tt(const std::string &time, char p, const std::string &tag, const std::string &msg)
{
    // Everything but the tag takes 35 characters, so tags of up to 60 fit before snprintf cuts.
    // The message is added outside the buffer and may have any length; one test passes 700 KiB.
    // %-8s pads short tags and leaves longer ones whole.
    char head[96];
    std::snprintf(head, sizeof head, "%s %5d %5d %c %-8s: ", time.c_str(), 1234, 1250, p, tag.c_str());
    return head + msg + "\n";
}

std::string tm_line(const std::string &time, char p, const std::string &tag, const std::string &msg)
{
    char head[96];
    std::snprintf(head, sizeof head, "%s %c/%-8s(%5d): ", time.c_str(), p, tag.c_str(), 1234);
    return head + msg + "\n";
}

// Brief has no time, so entries written with it cannot be merged with other streams and keep the
// order of their stream.
std::string brief(char p, const std::string &tag, const std::string &msg)
{
    char head[64];
    std::snprintf(head, sizeof head, "%c/%-8s(%5d): ", p, tag.c_str(), 1234);
    return head + msg + "\n";
}

// One header line, the message, then an empty line that ends the entry. The message may hold line
// breaks and empty lines of its own, so an empty line alone does not prove that an entry is over.
std::string long_entry(const std::string &time, char p, const std::string &tag, const std::string &msg)
{
    char head[96];
    std::snprintf(head, sizeof head, "[ %s %5d:%5d %c/%-8s ]\n", time.c_str(), 1234, 1250, p, tag.c_str());
    return head + msg + "\n\n";
}

std::string kline(int level, const std::string &uptime, const std::string &text)
{
    // The uptime goes in as given; callers add the blanks in front that the kernel would print.
    return "<" + std::to_string(level) + ">[" + uptime + "] " + text + "\n";
}

struct File {
    // Relative to the log directory, with the folder of an archived run in front where there is
    // one.
    const char *path;
    std::string text;
    // Says whether text is compressed on its way to the disk, whatever the path's ending. A test
    // can thus put ready-made or broken bytes under a .gz name.
    bool gz;
};

class CatReadingTest : public CatDirTest {
protected:
    void lay(const std::vector<File> &files)
    {
        for (const File &f : files)
            f.gz ? put_gz(f.path, f.text) : put(f.path, f.text);
    }
};

// These must stay above the tables that use them: the tables call tt() while the program starts,
// and objects of one source file are set up in the order they are written. Moved below, they would
// be read before they exist.
const std::string T0 = "03-05 07:00:00.000", T1 = "03-05 07:00:01.000", T2 = "03-05 07:00:02.000",
                  T3 = "03-05 07:00:03.000", T4 = "03-05 07:00:04.000", T5 = "03-05 07:00:05.000";

struct MergeCase {
    // Becomes part of the test's name, where googletest takes only letters, digits and
    // underscores, and it must be unique in the table.
    const char *name;
    std::vector<File> files;
    std::vector<std::string> args;  // before LOGDIR; after it: none
    // The whole output, byte for byte, so order, missing lines and doubled lines are all checked
    // at once.
    std::string expected;
};

// Within a run the earliest next entry goes first, ties going by stream: main, radio, events,
// system. A stream is never reordered: with main at 5 and then 1, and radio at 3, the output is 3,
// 5, 1. Text without a header stays with the entry before it, or with the first one if it leads
// the file. Kernel text has no time of day and follows the others. The files of a stream read as
// one text from the oldest backup on, so "a rot" and "ation" join. Runs are not mixed, even if a
// later one holds earlier times.
const MergeCase merge_cases[] = {
    {"interleaved_by_time",
     {{"log.main.txt", tt(T1, 'I', "A", "main 1") + tt(T3, 'I', "A", "main 3"), false},
      {"log.radio.txt", tt(T2, 'I', "R", "radio 2"), false},
      {"log.events.txt", tt(T0, 'I', "E", "events 0") + tt(T4, 'I', "E", "events 4"), false}},
     {},
     tt(T0, 'I', "E", "events 0") + tt(T1, 'I', "A", "main 1") + tt(T2, 'I', "R", "radio 2") +
         tt(T3, 'I', "A", "main 3") + tt(T4, 'I', "E", "events 4")},
    {"ties_keep_stream_order_and_each_stream_its_own",
     {{"log.system.txt", tt(T1, 'I', "S", "system a") + tt(T1, 'I', "S", "system b"), false},
      {"log.main.txt", tt(T1, 'I', "A", "main a") + tt(T1, 'I', "A", "main b"), false},
      {"log.radio.txt", tt(T1, 'I', "R", "radio a"), false}},
     {},
     tt(T1, 'I', "A", "main a") + tt(T1, 'I', "A", "main b") + tt(T1, 'I', "R", "radio a") +
         tt(T1, 'I', "S", "system a") + tt(T1, 'I', "S", "system b")},
    {"a_line_without_time_keeps_its_place",
     {{"log.main.txt", tt(T1, 'I', "A", "main 1") + "a line of no known shape\n" + tt(T3, 'I', "A", "main 3"),
       false},
      {"log.radio.txt", tt(T2, 'I', "R", "radio 2"), false}},
     {},
     tt(T1, 'I', "A", "main 1") + "a line of no known shape\n" + tt(T2, 'I', "R", "radio 2") +
         tt(T3, 'I', "A", "main 3")},
    {"lines_before_the_first_header_go_with_it",
     {{"log.main.txt", "leading text\n" + tt(T2, 'I', "A", "main 2"), false},
      {"log.radio.txt", tt(T1, 'I', "R", "radio 1") + tt(T3, 'I', "R", "radio 3"), false}},
     {},
     tt(T1, 'I', "R", "radio 1") + "leading text\n" + tt(T2, 'I', "A", "main 2") + tt(T3, 'I', "R", "radio 3")},
    {"a_clock_going_back_stays_in_its_stream_order",
     {{"log.main.txt", tt(T5, 'I', "A", "main 5") + tt(T1, 'I', "A", "main 1 after a clock reset"), false},
      {"log.radio.txt", tt(T3, 'I', "R", "radio 3"), false}},
     {},
     tt(T3, 'I', "R", "radio 3") + tt(T5, 'I', "A", "main 5") + tt(T1, 'I', "A", "main 1 after a clock reset")},
    {"time_format",
     {{"log.main.txt", tm_line(T1, 'I', "A", "main 1") + tm_line(T3, 'W', "A", "main 3"), false},
      {"log.system.txt", tm_line(T2, 'E', "S", "system 2"), false}},
     {},
     tm_line(T1, 'I', "A", "main 1") + tm_line(T2, 'E', "S", "system 2") + tm_line(T3, 'W', "A", "main 3")},
    {"long_entries_stay_whole",
     {{"log.main.txt", long_entry(T1, 'I', "A", "first\n03-05 07:00:09.000 looks like a time") +
                           long_entry(T3, 'I', "A", "third"),
       false},
      {"log.radio.txt", long_entry(T2, 'D', "R", "second\n\nwith an empty line"), false}},
     {},
     long_entry(T1, 'I', "A", "first\n03-05 07:00:09.000 looks like a time") +
         long_entry(T2, 'D', "R", "second\n\nwith an empty line") + long_entry(T3, 'I', "A", "third")},
    {"kernel_text_after_the_streams_with_times",
     {{"log.kernel.txt", kline(6, "    0.100000", "boot") + kline(3, "    9.000000", "late"), false},
      {"log.main.txt", tt(T1, 'I', "A", "main 1"), false},
      {"log.events.txt", tt(T2, 'I', "E", "events 2"), false}},
     {},
     tt(T1, 'I', "A", "main 1") + tt(T2, 'I', "E", "events 2") + kline(6, "    0.100000", "boot") +
         kline(3, "    9.000000", "late")},
    {"brief_streams_one_after_another",
     {{"log.system.txt", brief('I', "S", "system a") + brief('I', "S", "system b"), false},
      {"log.kernel.txt", kline(6, "    1.000000", "kernel"), false},
      {"log.main.txt", brief('I', "A", "main a") + brief('W', "A", "main b"), false}},
     {},
     brief('I', "A", "main a") + brief('W', "A", "main b") + brief('I', "S", "system a") +
         brief('I', "S", "system b") + kline(6, "    1.000000", "kernel")},
    {"raw_text_of_no_shape_at_all",
     {{"log.main.txt", "raw main 1\nraw main 2\n", false}, {"log.radio.txt", "raw radio\n", false}},
     {},
     "raw main 1\nraw main 2\nraw radio\n"},
    {"across_backups_and_a_line_cut_by_a_rotation",
     {{"backup.1.log.main.txt.gz", tt(T0, 'I', "A", "main 0"), true},
      {"backup.0.log.main.txt", tt(T2, 'I', "A", "main 2"), false},
      {"log.main.txt", tt(T4, 'I', "A", "main 4"), false},
      {"backup.0.log.kernel.txt.gz", kline(6, "    1.000000", "cut by") + "<6>[    2.000000] a rot", true},
      {"log.kernel.txt", "ation\n", false},
      {"log.radio.txt", tt(T1, 'I', "R", "radio 1") + tt(T3, 'I', "R", "radio 3"), false}},
     {},
     tt(T0, 'I', "A", "main 0") + tt(T1, 'I', "R", "radio 1") + tt(T2, 'I', "A", "main 2") +
         tt(T3, 'I', "R", "radio 3") + tt(T4, 'I', "A", "main 4") + kline(6, "    1.000000", "cut by") +
         kline(6, "    2.000000", "a rotation")},
    {"runs_one_after_another_a_stream_missing_in_one",
     {{"No.3_20240306000000/log.main.txt.gz", tt(T3, 'I', "A", "set 3 main"), true},
      {"No.3_20240306000000/log.radio.txt.gz", tt(T0, 'I', "R", "set 3 radio"), true},
      {"last/log.main.txt.gz", tt(T4, 'I', "A", "last main"), true},
      {"last/log.system.txt.gz", tt(T5, 'I', "S", "last system"), true},
      {"log.radio.txt", tt(T1, 'I', "R", "current radio"), false},
      {"log.main.txt", "", false}},
     {},
     tt(T4, 'I', "A", "last main") + tt(T5, 'I', "S", "last system") + tt(T0, 'I', "R", "set 3 radio") +
         tt(T3, 'I', "A", "set 3 main") + tt(T1, 'I', "R", "current radio")},
    {"across_new_years_eve_with_the_year_of_the_set",
     {{"No.2_20240101000010/log.main.txt.gz",
       tt("12-31 23:59:59.000", 'I', "A", "old year") + tt("01-01 00:00:01.000", 'I', "A", "new year"), true},
      {"No.2_20240101000010/log.radio.txt.gz",
       tt("12-31 23:59:59.500", 'I', "R", "old year") + tt("01-01 00:00:00.500", 'I', "R", "new year"), true}},
     {},
     tt("12-31 23:59:59.000", 'I', "A", "old year") + tt("12-31 23:59:59.500", 'I', "R", "old year") +
         tt("01-01 00:00:00.500", 'I', "R", "new year") + tt("01-01 00:00:01.000", 'I', "A", "new year")},
    {"one_stream_with_b",
     {{"log.main.txt", tt(T1, 'I', "A", "main"), false},
      {"log.radio.txt", tt(T0, 'I', "R", "radio"), false},
      {"log.system.txt", tt(T2, 'I', "S", "system"), false}},
     {"-b", "system,main"},
     tt(T1, 'I', "A", "main") + tt(T2, 'I', "S", "system")},
    {"an_unterminated_last_line_is_ended_before_another_stream",
     {{"log.main.txt", tt(T1, 'I', "A", "main 1") + "03-05 07:00:02.000  1234  1250 I A       : no end", false},
      {"log.radio.txt", tt(T3, 'I', "R", "radio 3"), false}},
     {},
     tt(T1, 'I', "A", "main 1") + tt(T2, 'I', "A", "no end") + tt(T3, 'I', "R", "radio 3")},
};

// googletest finds this by its name and argument; without it a failure would show the case as raw
// bytes.
void PrintTo(const MergeCase &c, std::ostream *os) { *os << c.name; }

// The fixture is already a googletest Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class MergeOrderTest : public CatReadingTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(MergeOrderTest, PrintsInTimeOrder)
{
    const MergeCase &c = GetParam();
    lay(c.files);
    std::vector<std::string> args = c.args;
    args.push_back(logdir.string());
    CatRun r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.text, c.expected);
    // A clean merge is also silent: a warning fails the case even when the text is right.
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, MergeOrderTest, ::testing::ValuesIn(merge_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A run in threadtime on every stream, for the filters.
std::vector<File> filter_run()
{
    // The times of main and system alternate, so what passes a filter still has to come out
    // merged. The last kernel line has no level and so belongs to the entry before it, the level 3
    // error: it is printed when that one passes and dropped when that one is dropped. The kernel
    // file therefore has four lines but three entries.
    return {
        {"log.main.txt",
         tt(T0, 'V', "ActivityManager", "am verbose") + tt(T1, 'I', "ActivityManager", "Start proc mail") +
             tt(T3, 'E', "dalvikvm", "oom") + tt(T5, 'W', "Wifi HAL", "scan failed"),
         false},
        {"log.system.txt", tt(T2, 'D', "ActivityManager", "am debug") + tt(T4, 'F', "libc", "abort"), false},
        {"log.kernel.txt",
         kline(7, "    1.0", "debug") + kline(6, "    2.0", "info") + kline(3, "    3.0", "error") +
             "a kernel line without level\n",
         false},
    };
}

struct FilterCase {
    const char *name;
    std::vector<std::string> args;  // after LOGDIR when first is "@", else before
    std::string expected;
    // A part of the message expected there; empty means that nothing at all may be written.
    std::string note;  // on standard error
};

// A pattern is matched against the message, with --grep-line against the whole line, with
// --grep-tag against the tag. A pattern in small letters ignores case, one with a capital is
// exact, and -i overrides that before or after the pattern. Limits left without milliseconds count
// from .000, so "07:00:01" still includes T1. The note of three lines without a time is the three
// kernel entries. The range starting 2030-03-06 is empty because the lines are read as 2030-03-05.
const FilterCase filter_cases[] = {
    {"priority_of_every_tag",
     {"@", "*:W"},
     tt(T3, 'E', "dalvikvm", "oom") + tt(T4, 'F', "libc", "abort") + tt(T5, 'W', "Wifi HAL", "scan failed") +
         kline(3, "    3.0", "error") + "a kernel line without level\n",
     ""},
    {"one_tag_with_s",
     {"-s", "@", "ActivityManager:D"},
     tt(T1, 'I', "ActivityManager", "Start proc mail") + tt(T2, 'D', "ActivityManager", "am debug"),
     ""},
    {"one_tag_silenced",
     {"@", "ActivityManager:S", "kernel:S"},
     tt(T3, 'E', "dalvikvm", "oom") + tt(T4, 'F', "libc", "abort") + tt(T5, 'W', "Wifi HAL", "scan failed"), ""},
    {"a_tag_with_a_space",
     {"@", "Wifi HAL:W", "*:S"},
     tt(T5, 'W', "Wifi HAL", "scan failed"),
     ""},
    {"kernel_by_its_level",
     {"@", "kernel", "kernel:I"},
     kline(6, "    2.0", "info") + kline(3, "    3.0", "error") + "a kernel line without level\n",
     ""},
    {"since_and_until",
     {"--since", "03-05 07:00:01", "--until", "03-05 07:00:03.000", "@"},
     tt(T1, 'I', "ActivityManager", "Start proc mail") + tt(T2, 'D', "ActivityManager", "am debug") +
         tt(T3, 'E', "dalvikvm", "oom"),
     "3 lines without a time of day"},
    {"until_with_a_year_later_than_the_run",
     {"--until", "2030-12-31 00:00", "-b", "main", "@"},
     tt(T0, 'V', "ActivityManager", "am verbose") + tt(T1, 'I', "ActivityManager", "Start proc mail") +
         tt(T3, 'E', "dalvikvm", "oom") + tt(T5, 'W', "Wifi HAL", "scan failed"),
     ""},
    {"since_with_a_year_after_the_run",
     {"--since", "2030-03-06 00:00", "-b", "main", "@"},
     "",
     ""},
    {"grep_line",
     {"--grep-line", "--grep", "Start (proc|service)|^03-05 07:00:04", "@"},
     tt(T1, 'I', "ActivityManager", "Start proc mail") + tt(T4, 'F', "libc", "abort"),
     ""},
    {"grep_line_and_filterspec_together",
     {"--grep-line", "--grep", "ActivityManager", "@", "*:D"},
     tt(T1, 'I', "ActivityManager", "Start proc mail") + tt(T2, 'D', "ActivityManager", "am debug"),
     ""},
    // the message, as the peers match: ^ is where the message begins
    {"grep_message_start", {"-e", "^Start", "@"}, tt(T1, 'I', "ActivityManager", "Start proc mail"), ""},
    {"grep_message_not_the_tag", {"-e", "ActivityManager", "@"}, "", ""},
    {"grep_smart_case", {"-e", "^start proc", "@"}, tt(T1, 'I', "ActivityManager", "Start proc mail"), ""},
    {"grep_upper_case_is_exact", {"-e", "START", "@"}, "", ""},
    {"grep_ignore_case", {"-i", "-e", "START", "@"}, tt(T1, 'I', "ActivityManager", "Start proc mail"), ""},
    {"grep_ignore_case_after", {"-e", "START", "-i", "@"}, tt(T1, 'I', "ActivityManager", "Start proc mail"), ""},
    {"grep_perl_classes", {"--grep-line", "-e", "\\[\\s+\\d\\.0\\] e", "@", "kernel"},
     kline(3, "    3.0", "error") + "a kernel line without level\n", ""},
    {"grep_kernel_message", {"-e", "^err", "@", "kernel"}, kline(3, "    3.0", "error") + "a kernel line without level\n",
     ""},
    {"grep_tag", {"--grep-tag", "-e", "^wifi", "@"}, tt(T5, 'W', "Wifi HAL", "scan failed"), ""},
    {"grep_inline_flag", {"-e", "(?i)SCAN", "@"}, tt(T5, 'W', "Wifi HAL", "scan failed"), ""},
};

void PrintTo(const FilterCase &c, std::ostream *os) { *os << c.name; }

class FilterTest : public CatReadingTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterTest, PrintsWhatPasses)
{
    const FilterCase &c = GetParam();
    lay(filter_run());
    // The current files have no stamp in a folder name, so their year comes from the file times.
    // This has to follow lay(), since writing a file sets its time anew.
    touch_all(1900000000);  // 2030-03-17: the year of the current run
    std::vector<std::string> args;
    // "@" marks the place of the directory, so that options and filterspecs can be tried on either
    // side of it.
    for (const std::string &a : c.args)
        args.push_back(a == "@" ? logdir.string() : a);
    CatRun r = run(args);
    // Finding nothing is no error: the cases with an empty expected text want status 0 as well.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.text, c.expected);
    if (c.note.empty())
        EXPECT_EQ(r.err, "");
    else
        EXPECT_TRUE(contains(r.err, c.note)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, FilterTest, ::testing::ValuesIn(filter_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CatReadingTest, GrepSeesTheWholeLongEntryAndPrintsItWhole)
{
    lay({{"log.main.txt",
          long_entry(T1, 'E', "AndroidRuntime", "FATAL EXCEPTION: main\n\tat com.example.Main.run(Main.java:12)") +
              long_entry(T2, 'I', "Other", "nothing here"),
          false}});
    // The pattern is found in the second line of the message alone, yet header, first line and
    // closing empty line must be printed with it. The entry without a match leaves nothing behind.
    CatRun r = run({"--grep", "Main\\.java", logdir.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.text,
              long_entry(T1, 'E', "AndroidRuntime", "FATAL EXCEPTION: main\n\tat com.example.Main.run(Main.java:12)"));
}

// The same day and time in two sets of different years: the stamp of each
// set gives its lines their year.
TEST_F(CatReadingTest, TheYearOfATimeRangeIsThatOfEachSet)
{
    // The third set is stamped in January, so its December line belongs to 2023, although the
    // folder says 2024.
    lay({{"No.1_20230601000000/log.main.txt.gz", tt(T1, 'I', "A", "2023"), true},
         {"No.2_20240601000000/log.main.txt.gz", tt(T1, 'I', "A", "2024"), true},
         {"No.3_20240101000000/log.main.txt.gz", tt("12-31 23:00:00.000", 'I', "A", "2023 New Year's Eve"), true}});
    // A range without a year is worked out anew for each set. For 12-31, the set of June 2023
    // takes 2022-12-31 and the set of June 2024 takes 2023-12-31; their March lines are later than
    // that and drop out. The January set takes 2023-12-31 too and its line fits. A range with a
    // year is the same for all three sets.
    struct Case {
        std::vector<std::string> range;
        std::string expected;
    } cases[] = {
        // without a year, the time is taken as a line of each set would be:
        // in the set of 2024-01-01 that is 2023-03-05
        {{"--since", "03-05 07:00:00"},
         tt(T1, 'I', "A", "2023") + tt(T1, 'I', "A", "2024") + tt("12-31 23:00:00.000", 'I', "A", "2023 New Year's Eve")},
        {{"--since", "03-05 07:00:01.001"}, tt("12-31 23:00:00.000", 'I', "A", "2023 New Year's Eve")},
        {{"--since", "2024-01-01 00:00"}, tt(T1, 'I', "A", "2024")},
        {{"--until", "2023-12-31 23:59"},
         tt(T1, 'I', "A", "2023") + tt("12-31 23:00:00.000", 'I', "A", "2023 New Year's Eve")},
        {{"--since", "12-31 00:00", "--until", "12-31 23:59:59.999"},
         tt("12-31 23:00:00.000", 'I', "A", "2023 New Year's Eve")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.range));
        std::vector<std::string> args = c.range;
        args.push_back(logdir.string());
        CatRun r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.text, c.expected);
    }
}

// Three runs and the current files, for --run and --list.
std::vector<File> three_runs()
{
    // The numbers 4 and 12 show that sets go by value, as text would put 12 first. Run 12 has no
    // times, and the empty log.main.txt is a file that exists without adding a stream to the list.
    return {
        {"last/backup.0.log.main.txt.gz", tt(T0, 'I', "A", "last main 0"), true},
        {"last/log.main.txt.gz", tt(T1, 'I', "A", "last main 1"), true},
        {"last/log.kernel.txt.gz", kline(6, "    1.0", "last kernel"), true},
        {"No.4_20240306080000/log.main.txt.gz", tt(T2, 'I', "A", "set 4 main"), true},
        {"No.4_20240306080000/log.radio.txt.gz", tt(T3, 'I', "R", "set 4 radio"), true},
        {"No.12_20240307080000/log.system.txt.gz", brief('I', "S", "set 12 system, brief"), true},
        {"backup.0.log.events.txt.gz", tt(T4, 'I', "E", "current events"), true},
        {"log.events.txt", tt(T5, 'I', "E", "current events 5"), false},
        {"log.main.txt", "", false},
    };
}

TEST_F(CatReadingTest, RunSelectsRuns)
{
    lay(three_runs());
    struct Case {
        std::vector<std::string> runs;
        std::string expected;
    } cases[] = {
        {{"last"}, tt(T0, 'I', "A", "last main 0") + tt(T1, 'I', "A", "last main 1") + kline(6, "    1.0", "last kernel")},
        {{"4"}, tt(T2, 'I', "A", "set 4 main") + tt(T3, 'I', "R", "set 4 radio")},
        {{"No.4_20240306080000"}, tt(T2, 'I', "A", "set 4 main") + tt(T3, 'I', "R", "set 4 radio")},
        {{"current"}, tt(T4, 'I', "E", "current events") + tt(T5, 'I', "E", "current events 5")},
        // in their own order, whatever the order asked in
        {{"current", "12"}, brief('I', "S", "set 12 system, brief") + tt(T4, 'I', "E", "current events") +
                                tt(T5, 'I', "E", "current events 5")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.runs));
        std::vector<std::string> args;
        // Each name gets a --run of its own, as the option may be repeated.
        for (const std::string &r : c.runs) {
            args.push_back("--run");
            args.push_back(r);
        }
        args.push_back(logdir.string());
        CatRun r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.text, c.expected);
    }
    // A run that does not exist is reported and makes the status 1, but the runs that were found
    // are still printed.
    CatRun missing = run({"--run", "5", "--run", "4", logdir.string(), "radio"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(contains(missing.err, "no run 5")) << missing.err;
    EXPECT_EQ(missing.out, tt(T3, 'I', "R", "set 4 radio"));
}

TEST_F(CatReadingTest, ListShowsEveryRunWithSpanSizeAndStreams)
{
    lay(three_runs());
    touch_all(1900000000);  // 2030-03-17 03:46:40 UTC
    uint64_t sizes[4] = {};
    // Prefixes of the relative path, in the order --list prints the runs. The empty one fits every
    // path, so it must stay last and takes what the others left: the current files.
    const char *folders[4] = {"last/", "No.4_", "No.12_", ""};
    for (auto &e : fs::recursive_directory_iterator(logdir)) {
        if (!e.is_regular_file())
            continue;
        // Relative to the directory, so that the prefixes above are compared with the start of the
        // path.
        std::string rel = fs::relative(e.path(), logdir).string();
        for (int i = 0; i < 4; i++)
            if (rel.rfind(folders[i], 0) == 0) {
                sizes[i] += e.file_size();
                // Without this an archived file would be added to the current run as well, through
                // the empty prefix.
                break;
            }
    }
    // Gives the size column as ten characters. 123 is first printed as 12 characters, seven of
    // them blanks in front, and s + 2 drops two of these. That holds up to eight digits, far more
    // than these small files need.
    auto size = [](uint64_t n) {
        char s[16];
        std::snprintf(s, sizeof s, "%10llu B", static_cast<unsigned long long>(n));
        return std::string(s + 2);
    };
    CatRun r = run({"--list", logdir.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // SIZE is the sum on disk, compressed as the files are. The span comes from lines with a time,
    // so run 12, in brief, shows dashes, while the kernel stream of "last" adds to the streams but
    // not to the span. "last" and the current run get 2030 from the file times, run 4 gets 2024
    // from its folder.
    EXPECT_EQ(r.text,
              "RUN      FIRST                    LAST                           SIZE  STREAMS  FOLDER\n"
              "last     2030-03-05 07:00:00.000  2030-03-05 07:00:01.000  " + size(sizes[0]) + "        2  last\n"
              "4        2024-03-05 07:00:02.000  2024-03-05 07:00:03.000  " + size(sizes[1]) + "        2  No.4_20240306080000\n"
              "12       -                        -                        " + size(sizes[2]) + "        1  No.12_20240307080000\n"
              "current  2030-03-05 07:00:04.000  2030-03-05 07:00:05.000  " + size(sizes[3]) + "        1  .\n");

    // The span is that of the chosen streams: main's line at T2 no longer counts, so the first and
    // the last time are both radio's T3.
    CatRun radio = run({"--list", "--run", "4", "-b", "radio", logdir.string()});
    EXPECT_EQ(radio.status, 0) << radio.err;
    EXPECT_TRUE(contains(radio.out, "\n4        2024-03-05 07:00:03.000  2024-03-05 07:00:03.000 ")) << radio.out;
}

TEST_F(CatReadingTest, FilesListsEveryStreamOfEveryRun)
{
    lay(three_runs());
    CatRun r = run({"--files", logdir.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string d = logdir.string() + "/";
    // Run by run, then stream by stream, then from the oldest backup to the working file. The
    // empty log.main.txt is listed here, though --list does not count it as a stream.
    EXPECT_EQ(r.text, d + "last/backup.0.log.main.txt.gz\n" + d + "last/log.main.txt.gz\n" + d +
                         "last/log.kernel.txt.gz\n" + d + "No.4_20240306080000/log.main.txt.gz\n" + d +
                         "No.4_20240306080000/log.radio.txt.gz\n" + d + "No.12_20240307080000/log.system.txt.gz\n" +
                         d + "log.main.txt\n" + d + "backup.0.log.events.txt.gz\n" + d + "log.events.txt\n");
}

// A compression at work leaves a file in several states, and a finished
// one none of them twice.
TEST_F(CatReadingTest, FilesBeingCompressedAreReadOnce)
{
    struct Case {
        const char *name;
        // The files that stand for backup 0 in this state; the backup before it and the working
        // file are the same in each case.
        std::vector<File> backup0;
        int status;
        // Null when nothing may be written to standard error.
        const char *reported;
    } cases[] = {
        {"plain_only", {{"backup.0.log.main.txt", "b0\n", false}}, 0, nullptr},
        {"plain_and_part", {{"backup.0.log.main.txt", "b0\n", false},
                            {"backup.0.log.main.txt.part", "\x1f\x8b half", false}}, 0, nullptr},
        {"plain_and_gz", {{"backup.0.log.main.txt", "b0\n", false}, {"backup.0.log.main.txt.gz", "b0\n", true}}, 0,
         "backup.0.log.main.txt.gz: skipped: its uncompressed original is read instead"},
        {"gz_only", {{"backup.0.log.main.txt.gz", "b0\n", true}}, 0, nullptr},
        {"gz_and_a_stale_part", {{"backup.0.log.main.txt.gz", "b0\n", true},
                                 {"backup.0.log.main.txt.part", "junk", false}}, 0, nullptr},
        {"part_without_its_original", {{"backup.0.log.main.txt.part", "\x1f\x8b half", false}}, 1,
         "backup.0.log.main.txt.part: an unfinished compression whose original is gone"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The files of the case before would mix with this one's and change which state is tested.
        fs::remove_all(logdir);
        fs::create_directory(logdir);
        lay(c.backup0);
        lay({{"backup.1.log.main.txt.gz", "b1\n", true}, {"log.main.txt", "working\n", false}});
        CatRun r = run({logdir.string()});
        EXPECT_EQ(r.status, c.status) << r.err;
        // "b0" must appear once, between the older backup and the working file. When it is lost,
        // the files around it are still printed.
        EXPECT_EQ(r.text, c.status == 0 ? "b1\nb0\nworking\n" : "b1\nworking\n");
        if (c.reported)
            EXPECT_TRUE(contains(r.err, c.reported)) << r.err;
        else
            EXPECT_EQ(r.err, "");
    }
}

// The same inside an archive set: a run archived while its files were
// still being compressed.
TEST_F(CatReadingTest, AnArchiveSetMayHoldPlainFiles)
{
    // Backup 0 has an unfinished .part beside it and the working file a finished .gz with the same
    // text. In both places the plain file is to be read, so neither line may be missing or come
    // twice.
    lay({{"No.3_20240305070809/backup.0.log.main.txt", "set b0\n", false},
         {"No.3_20240305070809/backup.0.log.main.txt.part", "\x1f\x8b", false},
         {"No.3_20240305070809/log.main.txt", "set working\n", false},
         {"No.3_20240305070809/log.main.txt.gz", "set working\n", true},
         {"No.3_20240305070809/log.radio.txt", "set radio\n", false},
         {"log.main.txt", "current\n", false}});
    // The stream is named but no run, so the set comes first and the current file after it.
    CatRun r = run({logdir.string(), "main"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.text, "set b0\nset working\ncurrent\n");
    CatRun all = run({"--run", "3", logdir.string()});
    EXPECT_EQ(all.text, "set b0\nset working\nset radio\n");
}

// Damage in one stream of a merge: the rest of that stream and the other
// streams still come, in order, and the status is 1.
TEST_F(CatReadingTest, DamageInOneStreamOfAMerge)
{
    // 3000 lines one millisecond apart, from 07:00:00.000 to 07:00:02.999, all earlier than the
    // backup that follows.
    std::string main_text;
    for (int i = 0; i < 3000; i++) {
        char t[32];
        std::snprintf(t, sizeof t, "03-05 07:%02d:%02d.%03d", i / 60000, i / 1000 % 60, i % 1000);
        // The changing number keeps the lines from being all alike, so that they do not compress
        // to almost nothing and half of the file still holds many of them.
        main_text += tt(t, 'I', "A", "main " + std::to_string(i * 7919 % 100003) + " filler to fill the file");
    }
    const std::string gz = gzip_bytes(main_text);
    // The first file is half of a gzip stream, stored with gz false so that its bytes stay as they
    // are. Its text breaks off somewhere inside, most likely in the middle of a line. Backup 0
    // follows in the same stream, and radio has one line before and one after the time of that
    // backup.
    lay({{"backup.1.log.main.txt.gz", gz.substr(0, gz.size() / 2), false},
         {"backup.0.log.main.txt", tt("03-05 07:00:03.500", 'I', "A", "after the damage"), false},
         {"log.radio.txt", tt("03-05 07:00:00.500", 'I', "R", "radio early") +
                               tt("03-05 07:00:03.600", 'I', "R", "radio late"), false}});
    CatRun r = run({logdir.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, (logdir / "backup.1.log.main.txt.gz").string() + ": cut short")) << r.err;
    // what was decoded, in order, the cut line ended, then the rest
    const size_t early = r.text.find("radio early"), after = r.text.find("after the damage"),
                 late = r.text.find("radio late");
    // A text that is not found gives npos, the largest value there is, which would satisfy the LT
    // checks below; hence these come first and end the test.
    ASSERT_NE(early, std::string::npos);
    ASSERT_NE(after, std::string::npos);
    ASSERT_NE(late, std::string::npos);
    EXPECT_LT(early, after);
    EXPECT_LT(after, late);
    // The beginning of the damaged file was decoded and printed, and nothing came before it.
    EXPECT_EQ(r.text.compare(0, 40, main_text, 0, 40), 0);
    // The last decoded line has no end of its own. The byte before the next file's line must be a
    // newline, or the two would run together.
    EXPECT_EQ(r.text[r.text.rfind("03-05 07:00:03.500") - 1], '\n');
}

TEST_F(CatReadingTest, AFileThatIsNoGzipIsReportedAndTheRestMerged)
{
    lay({{"log.main.txt", tt(T1, 'I', "A", "main"), false}, {"log.radio.txt", tt(T2, 'I', "R", "radio"), false}});
    // Stored with put(), not put_gz(), so the reader finds plain text where a gzip header should
    // be. None of it is printed, but the runs that follow are.
    put("No.1_20240101000000/log.main.txt.gz", tt(T0, 'I', "A", "plain text under a .gz name"));
    CatRun r = run({logdir.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "No.1_20240101000000/log.main.txt.gz: damaged: incorrect header check")) << r.err;
    EXPECT_EQ(r.text, tt(T1, 'I', "A", "main") + tt(T2, 'I', "R", "radio"));
}

// Lets two texts be compared by their lines alone, whatever the order. Doubled lines are kept, so
// one printed twice still shows; NUL bytes are kept as well, since getline stops only at a
// newline.
std::vector<std::string> sorted_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A line longer than the reader's buffer stays whole, and no other
// stream's line gets into it.
TEST_F(CatReadingTest, ALineLongerThanTheBufferStaysWhole)
{
    // 700 KiB in one line, with the same time as a line of radio. Main wins the tie, so the huge
    // line has to be out completely before radio's may start.
    const std::string huge = tt(T2, 'I', "A", std::string(700 * 1024, 'x'));
    lay({{"log.main.txt", tt(T1, 'I', "A", "before") + huge + tt(T4, 'I', "A", "after"), false},
         {"log.radio.txt", tt(T2, 'I', "R", "same time") + tt(T3, 'I', "R", "radio 3"), false}});
    CatRun r = run({logdir.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // Compared inside EXPECT_TRUE so that a failure does not print several hundred KiB of text.
    EXPECT_TRUE(r.text == tt(T1, 'I', "A", "before") + huge + tt(T2, 'I', "R", "same time") +
                             tt(T3, 'I', "R", "radio 3") + tt(T4, 'I', "A", "after"));
    // Both filters let every line of main pass, so the text must be the same as without them
    // although each line is now judged.
    for (const char *f : {"*:V", "A:I"}) {
        CatRun filtered = run({logdir.string(), "main", f});
        EXPECT_TRUE(filtered.text == tt(T1, 'I', "A", "before") + huge + tt(T4, 'I', "A", "after")) << f;
    }
}

// Whatever the streams hold (lines of every shape, broken ones, control
// bytes, long lines), every line comes out once: the merge only orders.
TEST_F(CatReadingTest, AnyTextComesOutLineForLine)
{
    // A fixed seed, so that a round that fails does so again on the next run.
    std::mt19937 random(11);
    // Pieces of headers that join into whole, broken or misplaced ones, plus an escape sequence
    // and a NUL. The NUL is built with a count, as the literal "\0" would give an empty string.
    const std::string pieces[] = {"03-05 07:00:0", "1.", "23", "  1234  1250 ", "I ", "W/", "Tag", ": ",
                                  "(  12): ", "[ ", " ]", "<6>", "[    1.0] ", "\t", "x", std::string(1, '\0'),
                                  "\x1b[2J", "12-31 23:59:59.999 ", "?"};
    for (int round = 0; round < 20; round++) {
        fs::remove_all(logdir);
        fs::create_directory(logdir);
        std::string all;
        for (const char *stream : {"main", "radio", "events", "system", "kernel"}) {
            std::string text;
            // From 0 to 299 lines, so a stream may be empty.
            int lines = static_cast<int>(random() % 300);
            for (int i = 0; i < lines; i++) {
                std::string l;
                // Up to 11 pieces; none at all makes an empty line, which has to come out as well.
                int n = static_cast<int>(random() % 12);
                for (int k = 0; k < n; k++)
                    l += pieces[random() % (sizeof pieces / sizeof pieces[0])];
                // One line in fifty gets a tail of up to 399999 characters, to cross buffer
                // borders in the middle of a merge.
                if (random() % 50 == 0)
                    l += std::string(random() % 400000, 'y');
                text += l + "\n";
            }
            all += text;
            std::string name = std::string("log.") + stream + ".txt";
            // Each stream lands by chance in the current files or, compressed, in set 1, so a
            // round can span two runs.
            random() % 2 ? put(name, text) : put_gz("No.1_20240305070809/" + name + ".gz", text);
        }
        CatRun r = run({logdir.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        // The order of random text cannot be told in advance, so the lines are compared sorted. A
        // line lost, doubled, split or joined with another would still make the two sides differ.
        EXPECT_TRUE(sorted_lines(r.text) == sorted_lines(all)) << "round " << round;
    }
}

}  // namespace
