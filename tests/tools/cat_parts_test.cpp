// morvex-cat's parts on their own: how a stored line is recognised, how its
// time is ordered, and how the command line and its filters are read.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tools/filter.h"
#include "tools/line_header.h"
#include "tools/log_time.h"
#include "tools/options.h"

namespace {

using namespace morvex_cat;

// The line formats as the platform's formatter writes them for one entry
// (03-05 07:08:09.123, pid 1234, tid 1250, priority I, tag ActivityManager).
struct ShapeCase {
    // The text goes in as it stands, without a newline; the table also holds an empty line.
    const char *line;
    Shape shape;
    // True in the rows of threadtime, time and long_header, whose text begins with a stamp; brief,
    // process, tag and thread carry none.
    bool has_time;
    // Rises with severity: V is 2, D 3, I 4, W 5, E 6 and F 7. A '?' in the priority's place gives
    // 8, and 0 goes with Shape::none.
    int priority;
    // Expected without the padding of the column, so "Tag     " gives "Tag". It is empty for a
    // thread line, which prints no tag, and for text that is no header.
    const char *tag;
};

// Accepted rows come first, then near misses that must fall to Shape::none as a whole. A stamp
// with one bad field is not read in part: month 13 or a two-digit millisecond leaves has_time
// false, priority 0 and an empty tag. Tags may hold blanks and parentheses, so "Tag (x)   (   -1)"
// must end its tag at the last parenthesis, not the first.
const ShapeCase shapes[] = {
    {"03-05 07:08:09.123  1234  1250 I ActivityManager: Start proc", Shape::threadtime, true, 4, "ActivityManager"},
    {"03-05 07:08:09.123  1234  1250 W Tag     : padded tag", Shape::threadtime, true, 5, "Tag"},
    {"03-05 07:08:09.123 123456 1234567 E Big: wide numbers", Shape::threadtime, true, 6, "Big"},
    {"03-05 07:08:09.123  1234  1250 D         : empty tag", Shape::threadtime, true, 3, ""},
    {"03-05 07:08:09.123  1234  1250 ? Odd: no letter of its own", Shape::threadtime, true, 8, "Odd"},
    {"03-05 07:08:09.123 I/ActivityManager( 1234): Start proc", Shape::time, true, 4, "ActivityManager"},
    {"03-05 07:08:09.123 F/Tag (x)   (   -1): tag with a parenthesis", Shape::time, true, 7, "Tag (x)"},
    {"[ 03-05 07:08:09.123  1234: 1250 I/ActivityManager ]", Shape::long_header, true, 4, "ActivityManager"},
    {"[ 03-05 07:08:09.123  1234: 1250 V/Tag      ]", Shape::long_header, true, 2, "Tag"},
    {"I/ActivityManager( 1234): Start proc", Shape::brief, false, 4, "ActivityManager"},
    {"E/Tag     (  234): x): y", Shape::brief, false, 6, "Tag"},
    {"I( 1234) Start proc  (ActivityManager)", Shape::process, false, 4, "ActivityManager"},
    {"W( 1234)   (Tag)", Shape::process, false, 5, "Tag"},
    {"I/ActivityManager: Start proc", Shape::tag, false, 4, "ActivityManager"},
    {"D( 1234: 1250) Start proc", Shape::thread, false, 3, ""},
    // not a header: raw text, message lines of "long", damaged stamps
    {"Start proc", Shape::none, false, 0, ""},
    {"", Shape::none, false, 0, ""},
    {"\tat com.example.Main.run(Main.java:12)", Shape::none, false, 0, ""},
    {"13-05 07:08:09.123  1234  1250 I Tag: month 13", Shape::none, false, 0, ""},
    {"03-05 24:08:09.123  1234  1250 I Tag: hour 24", Shape::none, false, 0, ""},
    {"03-05 07:08:09.12  1234  1250 I Tag: short milliseconds", Shape::none, false, 0, ""},
    {"03-05 07:08:09.123  1234  1250 X Tag: no such letter", Shape::none, false, 0, ""},
    {"03-05 07:08:09.123  1234  1250 I Tag no colon", Shape::none, false, 0, ""},
    {"03-05 07:08:09.123", Shape::none, false, 0, ""},
    {"[ 03-05 07:08:09.123  1234: 1250 I/Tag", Shape::none, false, 0, ""},
    {"i/lowercase( 1): not a priority", Shape::none, false, 0, ""},
    {"I(abc) no pid", Shape::none, false, 0, ""},
};

TEST(LineHeader, RecognisesEveryLogcatShape)
{
    for (const ShapeCase &c : shapes) {
        // The checks below do not stop the loop, so the trace is what tells which row a failure
        // belongs to.
        SCOPED_TRACE(c.line);
        // The second argument chooses the grammar: false reads logcat's shapes, true reads kernel
        // text.
        Header h = parse_header(c.line, false);
        EXPECT_EQ(h.shape, c.shape);
        EXPECT_EQ(h.has_time, c.has_time);
        EXPECT_EQ(h.priority, c.priority);
        EXPECT_EQ(h.tag, c.tag);
    }
}

TEST(LineHeader, ReadsTheTimeOfDay)
{
    // Second 60 has to be accepted, as a leap second is written that way, while the table above
    // refuses hour 24.
    Header h = parse_header("12-31 23:59:60.999  1  1 I T: leap second", false);
    // Stops here when no time was found, so that the clock's fields are not compared without one.
    ASSERT_TRUE(h.has_time);
    EXPECT_EQ(h.clock.month, 12);
    EXPECT_EQ(h.clock.day, 31);
    EXPECT_EQ(h.clock.hour, 23);
    EXPECT_EQ(h.clock.minute, 59);
    EXPECT_EQ(h.clock.second, 60);
    EXPECT_EQ(h.clock.milli, 999);
}

TEST(LineHeader, KernelLinesHaveTheirLevelAsPriority)
{
    // The number in the brackets is a syslog value, facility times 8 plus level, so the level is
    // its rest by 8. 14 is 1 * 8 + 6 and 30 is 3 * 8 + 6: both are level 6 and give priority 4.
    // Levels 0 and 2 share 7, levels 5 and 6 share 4.
    struct Case {
        const char *line;
        int priority;  // 0: no level
    } cases[] = {
        {"<0>[    0.000000] emergency", 7}, {"<2>[    1.0] critical", 7}, {"<3>[    1.0] error", 6},
        {"<4>[    1.0] warning", 5},        {"<5>[    1.0] notice", 4},   {"<6>[    1.0] info", 4},
        {"<7>[    1.0] debug", 3},          {"<14>user facility info", 4}, {"<30>[ 1.0] daemon info", 4},
        {"no level at all", 0},             {"<>[ 1.0] empty", 0},         {"<6[ 1.0] unclosed", 0},
        {"<123456789>[ 1.0] too long", 0},  {"", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Header h = parse_header(c.line, true);
        EXPECT_EQ(h.priority, c.priority);
        // Without a readable level a kernel line has no header at all, so priority 0 and
        // Shape::none must come together.
        EXPECT_EQ(h.shape, c.priority ? Shape::kernel : Shape::none);
        EXPECT_FALSE(h.has_time) << "uptime is no time of day";
        if (c.priority) {
            EXPECT_EQ(h.tag, "kernel");
        }
    }
    // Kernel text is never read as a logcat line, nor the other way round.
    EXPECT_EQ(parse_header("03-05 07:08:09.123  1  1 I T: m", true).shape, Shape::none);
    EXPECT_EQ(parse_header("<6>[ 1.0] x", false).shape, Shape::none);
}

TEST(LineHeader, AnyBytesAreSafe)
{
    // Under the sanitizers: no read past the line, whatever it holds.
    std::mt19937 random(7);
    // Made of the characters headers are built from, so that random lines get some way into the
    // parser before they fail, rather than being refused at the first byte.
    const std::string alphabet = "0123456789-:. []()<>/IWEFSV?x\t\n";
    for (int i = 0; i < 200000; i++) {
        // Lengths run from 0 to 63, so the empty line is among them.
        std::string line(random() % 64, ' ');
        // About one character in four is any byte at all, NUL and values above 127 included.
        for (char &c : line)
            c = random() % 4 == 0 ? static_cast<char>(random()) : alphabet[random() % alphabet.size()];
        // A third of the lines begin with a valid stamp, to reach the code behind it. The stamp is
        // 18 characters; a line shorter than that becomes exactly the stamp, so the text ends
        // where the process number would begin.
        if (random() % 3 == 0)
            line.replace(0, std::min<size_t>(line.size(), 18), "03-05 07:08:09.123");
        const std::string exact(line);  // a heap block of exactly this size
        std::string_view v(exact);
        Header a = parse_header(v, false);
        // Run for its reads alone; the result is not looked at.
        Header b = parse_header(v, true);
        // The tag is a view into the line, not a copy, so both its ends must lie inside it. An
        // empty tag may point anywhere.
        EXPECT_TRUE(a.tag.empty() || (a.tag.data() >= v.data() && a.tag.data() + a.tag.size() <= v.data() + v.size()));
        (void)b;
    }
}

TEST(LogTime, KeysOrderAcrossMonthsAndYears)
{
    // The fields are month, day, hour, minute, second and millisecond.
    const Clock dec31{12, 31, 23, 59, 59, 999};
    const Clock jan1{1, 1, 0, 0, 0, 0};
    EXPECT_LT(time_key(2023, dec31), time_key(2024, jan1));
    // Keys count milliseconds, and nothing is lost or doubled at the turn of the year:
    // 23:59:59.999 and 00:00:00.000 are 1 apart.
    EXPECT_EQ(time_key(2024, jan1) - time_key(2023, dec31), 1);
    EXPECT_EQ(key_text(time_key(2024, Clock{2, 29, 7, 8, 9, 123})), "2024-02-29 07:08:09.123");
    // Keys before 1970 lie below zero, since 1970-01-01 is key 0. Turning them back into text
    // needs division that rounds down; rounding towards zero would give a wrong day.
    EXPECT_EQ(key_text(time_key(1969, dec31)), "1969-12-31 23:59:59.999");
    EXPECT_EQ(time_key(1970, jan1), 0);
}

TEST(LogTime, ALaterMonthThanTheReferenceIsTheYearBefore)
{
    // A set stamped 2024-01-02 holds lines of December and January.
    RunYear y{2024, 1};
    // Against the reference month 1, month 1 is not later and stays in 2024, while 2, 11 and 12
    // are later and fall in 2023.
    struct Case {
        int month;
        int year;
    } cases[] = {{1, 2024}, {2, 2023}, {11, 2023}, {12, 2023}};
    for (const Case &c : cases)
        EXPECT_EQ(y.year_of(c.month), c.year) << c.month;
    // No month is later than December, so this reference never steps back a year.
    RunYear december{2023, 12};
    for (int m = 1; m <= 12; m++)
        EXPECT_EQ(december.year_of(m), 2023) << m;
}

TEST(LogTime, ParsesTheTimesTheCommandLineTakes)
{
    // Parts left out at the end count as zero, so "03-05" is midnight. Parts that are there need
    // their full width: "3-5", ".12" and a two-digit year are refused, as is text left over behind
    // the time.
    struct Case {
        const char *text;
        bool ok;
        bool has_year;
        Clock clock;
    } cases[] = {
        {"03-05 07:08:09.123", true, false, {3, 5, 7, 8, 9, 123}},
        {"03-05 07:08:09", true, false, {3, 5, 7, 8, 9, 0}},
        {"03-05 07:08", true, false, {3, 5, 7, 8, 0, 0}},
        {"2014-03-05 07:08:09.123", true, true, {3, 5, 7, 8, 9, 123}},
        {"03-05T07:08:09.123", true, false, {3, 5, 7, 8, 9, 123}},
        {"03-05", true, false, {3, 5, 0, 0, 0, 0}},
        {"3-5 7:08:09", false, false, {}},
        {"13-05 07:08:09.123", false, false, {}},
        {"03-05 07:08:09.12", false, false, {}},
        {"03-05 07:08:09.1234", false, false, {}},
        {"03-05 07:08:09x", false, false, {}},
        {"14-03-05 07:08", false, false, {}},
        {"", false, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        UserTime t;
        // A wrong verdict ends the test, as the clock of the row could not be compared sensibly
        // after it.
        ASSERT_EQ(parse_user_time(c.text, t), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(t.has_year, c.has_year);
        // Comparing keys covers the clock's fields in one check. The year 2000 stands on both
        // sides and has no influence on the result.
        EXPECT_EQ(time_key(2000, t.clock), time_key(2000, c.clock));
    }
    UserTime t;
    ASSERT_TRUE(parse_user_time("2014-03-05 07:08:09.123", t));
    EXPECT_EQ(user_time_key(t, RunYear{2030, 1}), time_key(2014, t.clock)) << "a given year wins";
    ASSERT_TRUE(parse_user_time("12-31 23:00", t));
    // December is later than the run's month 1, so a time without a year lands in 2023, just as a
    // December line of that run would.
    EXPECT_EQ(user_time_key(t, RunYear{2024, 1}), time_key(2023, t.clock)) << "the run's year, as its lines";
}

// The tag in the result points into the text passed in, so that text must outlive the Header. The
// callers pass string literals.
Header header(const char *line)
{
    return parse_header(line, false);
}

TEST(Filter, FilterspecsWorkAsLogcats)
{
    struct Case {
        std::vector<const char *> filters;  // "-s" for the option
        std::vector<std::pair<const char *, bool>> lines;
    } cases[] = {
        {{}, {{"I/A( 1): m", true}, {"V/B( 1): m", true}}},
        {{"A:W"}, {{"I/A( 1): m", false}, {"W/A( 1): m", true}, {"V/B( 1): m", true}}},
        {{"*:E"}, {{"W/A( 1): m", false}, {"E/A( 1): m", true}, {"F/B( 1): m", true}}},
        {{"A:I", "*:S"}, {{"I/A( 1): m", true}, {"D/A( 1): m", false}, {"F/B( 1): m", false}}},
        {{"-s", "A:V"}, {{"V/A( 1): m", true}, {"F/B( 1): m", false}}},
        {{"A:S"}, {{"F/A( 1): m", false}, {"V/B( 1): m", true}}},
        {{"A:E", "A:d"}, {{"D/A( 1): m", true}, {"V/A( 1): m", false}}},  // the last rule of a tag counts
        {{"*:S"}, {{"no header at all", true}}},                         // nothing to judge it by
        {{"*:S"}, {{"? unknown", true}, {"S/A( 1): silent priority", false}}},
        {{"Wifi HAL:W"}, {{"W/Wifi HAL( 1): m", true}, {"I/Wifi HAL( 1): m", false}}},
    };
    for (const Case &c : cases) {
        // Rules add up inside a Filter, so each row needs a new one.
        Filter f;
        for (const char *text : c.filters) {
            std::string why;
            if (std::string(text) == "-s")
                set_silent(f);
            else
                ASSERT_TRUE(add_filterspec(f, text, why)) << text << ": " << why;
        }
        // Built after the last rule is in. The year is left empty because these filters have no
        // time range.
        Judge judge(f, RunYear{});
        for (const auto &[line, passes] : c.lines) {
            SCOPED_TRACE(std::string(line) + " with " + ::testing::PrintToString(c.filters));
            Header h = header(line);
            // A null header stands for text that is no log line. It passes even under *:S, since
            // there is neither a tag nor a priority to judge.
            EXPECT_EQ(judge.pass(h.shape == Shape::none ? nullptr : &h, 0, line), passes);
        }
    }
}

TEST(Filter, WrongFilterspecsAreRefused)
{
    // Missing priority, empty tag, unknown letter, more than one letter, and a star where the
    // letter belongs or alone.
    for (const char *text : {"A", "A:", ":I", "A:X", "A:II", "A:*", "*"}) {
        Filter f;
        std::string why;
        EXPECT_FALSE(add_filterspec(f, text, why)) << text;
        EXPECT_FALSE(why.empty());
    }
    Filter f;
    std::string why;
    // The split is at the last colon: "a:b:I" is the tag a:b with priority I, not the tag a with a
    // priority "b:I".
    EXPECT_TRUE(add_filterspec(f, "a:b:I", why)) << "the tag may hold a colon";
    EXPECT_EQ(f.tag_rules.back().first, "a:b");
}

TEST(Filter, TimeRangeAndPatterns)
{
    Filter f;
    std::string why;
    ASSERT_TRUE(parse_user_time("03-05 07:08:09.100", f.since));
    ASSERT_TRUE(parse_user_time("03-05 07:08:09.200", f.until));
    // parse_user_time fills just the UserTime it is given, so the flags that switch the limits on
    // are set by hand.
    f.has_since = f.has_until = true;
    ASSERT_TRUE(add_pattern(f, "Start (proc|service)$", why)) << why;
    ASSERT_TRUE(add_pattern(f, "^second", why)) << why;
    // The same filter goes on to the cases below, so a refused pattern must not disturb the two
    // accepted before it.
    EXPECT_FALSE(add_pattern(f, "(unclosed", why));
    // The limits were given without a year. March is not later than the run's March, so they fall
    // in 2014, the year of the keys below.
    Judge judge(f, RunYear{2014, 3});
    const TimeKey in = time_key(2014, Clock{3, 5, 7, 8, 9, 150});
    const TimeKey since = time_key(2014, Clock{3, 5, 7, 8, 9, 100});
    const TimeKey until = time_key(2014, Clock{3, 5, 7, 8, 9, 200});
    // Both limits belong to the range: since itself passes, since - 1 does not. One matching
    // pattern is enough, and ^ and $ hold at each line of the text, so "^second" finds the second
    // line of an entry but not "a second line".
    struct Case {
        TimeKey key;
        const char *text;
        bool passes;
    } cases[] = {
        {in, "x Start proc\n", true},
        {since, "x Start service\n", true},
        {until, "x Start proc\n", true},
        {since - 1, "x Start proc\n", false},
        {until + 1, "x Start proc\n", false},
        {in, "x Start proc later\n", false},
        {in, "first line\nsecond line\n", true},  // any line of an entry
        {in, "a second line\n", false},
        {untimed, "x Start proc\n", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(judge.pass(nullptr, c.key, c.text), c.passes) << c.text << " at " << key_text(c.key);
    // Counts the one entry without a time; the two with a time outside the range are not part of
    // it.
    EXPECT_EQ(judge.untimed_left_out(), 1u);
}

// Builds an argv whose pointers lead into the strings of args. The vector passed in must therefore
// outlive the result and must not grow or change in between.
std::vector<char *> argv_of(std::vector<std::string> &args)
{
    std::vector<char *> v;
    // By reference: pointers into a copy would dangle after each step.
    for (std::string &a : args)
        v.push_back(a.data());
    // As in a real argv, a null pointer follows the last argument; it is not counted in argc.
    v.push_back(nullptr);
    return v;
}

TEST(Options, ReadsTheCommandLine)
{
    struct Case {
        std::vector<std::string> args;
        Parsed result;
        // One letter for each stream in the order of their indexes: main, radio, events, system,
        // kernel, crash. The order on the command line does not matter, so "crash,main" is "mc".
        const char *streams;  // which streams are printed, "" when not run
    } cases[] = {
        {{"dir"}, Parsed::run, "mreskc"},
        {{"dir", "main"}, Parsed::run, "m"},
        {{"-b", "main,system", "dir"}, Parsed::run, "ms"},
        {{"-bradio", "-b", "kernel", "dir"}, Parsed::run, "rk"},
        {{"--buffer=events", "dir", "main"}, Parsed::run, "me"},
        {{"-b", "all", "dir"}, Parsed::run, "mreskc"},
        {{"dir", "*:W"}, Parsed::run, "mreskc"},
        {{"dir", "kernel", "kernel:E", "*:S"}, Parsed::run, "k"},
        {{"-sf", "dir", "A:I"}, Parsed::run, "mreskc"},
        {{"dir", "--since", "03-05 07:08", "--until=03-05 08:00:00.000"}, Parsed::run, "mreskc"},
        {{"--grep", "a|b", "-e", "c", "--regex=d", "dir"}, Parsed::run, "mreskc"},
        {{"--run", "3", "--run=last", "dir"}, Parsed::run, "mreskc"},
        {{"-f", "--run", "current", "dir"}, Parsed::run, "mreskc"},
        {{"--", "-dir"}, Parsed::run, "mreskc"},
        {{"--help"}, Parsed::help, ""},
        {{"dir", "-h"}, Parsed::help, ""},
        {{}, Parsed::wrong, ""},
        {{"dir", "crashes"}, Parsed::wrong, ""},
        {{"dir", "main", "extra"}, Parsed::wrong, ""},
        {{"dir", "main", "A:X"}, Parsed::wrong, ""},
        {{"-b", "crashes", "dir"}, Parsed::wrong, ""},
        {{"-b", "crash,main", "dir"}, Parsed::run, "mc"},
        {{"-b", "", "dir"}, Parsed::wrong, ""},
        {{"-b"}, Parsed::wrong, ""},
        {{"--since", "the day before", "dir"}, Parsed::wrong, ""},
        {{"--since", "yesterday", "dir"}, Parsed::run, "mreskc"},
        {{"--grep", "(", "dir"}, Parsed::wrong, ""},
        {{"--list=yes", "dir"}, Parsed::wrong, ""},
        {{"-x", "dir"}, Parsed::wrong, ""},
        {{"--lisp", "dir"}, Parsed::wrong, ""},
        {{"--lis", "dir"}, Parsed::run, "mreskc"},   // getopt_long takes a long option cut short
        {{"-f", "--list", "dir"}, Parsed::wrong, ""},
        {{"-f", "--run", "last", "dir"}, Parsed::wrong, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> args = c.args;
        // Options start at argv[1], so a program name has to go first. It must be inserted before
        // argv_of runs, because inserting moves the strings.
        args.insert(args.begin(), "morvex-cat");
        std::vector<char *> argv = argv_of(args);
        Options o;
        std::string why;
        ASSERT_EQ(parse_options(static_cast<int>(args.size()), argv.data(), o, why), c.result) << why;
        // After help or an error the options are not meant to be used, so the streams are not
        // compared.
        if (c.result != Parsed::run)
            continue;
        std::string streams;
        // The literal is indexed by stream number and has six letters; a further stream needs its
        // letter here and in the table.
        for (int s = 0; s < stream_count; s++)
            if (o.wants(s))
                streams += "mreskc"[s];
        EXPECT_EQ(streams, c.streams);
    }
}

TEST(Options, RunNamesMatchTheirRuns)
{
    using morvex_cat::Run;
    // The fields set here are the kind, the folder and the digits taken from the folder's name;
    // the last two stay empty.
    const Run last{Run::last, "last", "", {}, {}};
    const Run set12{Run::numbered, "No.12_20140305070809", "12", {}, {}};
    const Run padded{Run::numbered, "No.0012_b", "0012", {}, {}};
    const Run abc{Run::numbered, "No.abc", "", {}, {}};
    const Run current{Run::current, "", "", {}, {}};
    // Numbers are compared by value, so "012" finds set 12 and "12" finds folder No.0012_b, but
    // "1" is no prefix match. A folder without digits counts as 0. The full folder name works too,
    // with or without a slash at its end.
    struct Case {
        const Run &run;
        const char *wanted;
        bool matches;
    } cases[] = {
        {last, "last", true},          {last, "current", false},  {current, "current", true},
        {current, "", false},          {set12, "12", true},       {set12, "012", true},
        {set12, "1", false},           {set12, "No.12_20140305070809", true},
        {set12, "No.12_20140305070809/", true},                   {padded, "12", true},
        {abc, "0", true},              {abc, "No.abc", true},     {set12, "last", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run_matches(c.run, c.wanted), c.matches) << c.run.folder << " " << c.wanted;
}

}  // namespace
