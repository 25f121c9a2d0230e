// morvex-cat reading a device as one timeline: the time anchors of the
// daemon tie runs to their boot, kernel lines to wall time; one boot spread
// over several log directories reads as one run; a device tree is found
// below its root; the tail of the selection; the errors of a directory that
// holds no logs.
#include "tests/tools/cat_support.h"

#include <cstdio>

namespace {

using namespace cat_test;

constexpr const char *kBootA = "1a2b3c4d-0000-4000-8000-00000000000a";
constexpr const char *kBootB = "5e6f7a8b-0000-4000-8000-00000000000b";

std::string tt(const std::string &time, const std::string &tag, const std::string &msg, int pid = 1234)
{
    char head[96];
    std::snprintf(head, sizeof head, "%s %5d %5d I %-8s: ", time.c_str(), pid, pid, tag.c_str());
    return head + msg + "\n";
}

// The anchor as the daemon writes it in threadtime: at `time` (the line's
// own "MM-DD hh:mm:ss.mmm"), the wall time of the year 2026 in +01:00, and
// the kernel's uptime then.
std::string anchor(const std::string &time, const char *boot, const std::string &uptime,
                   const std::string &reason = "start")
{
    return tt(time, "morvex", std::string("time anchor: boot_id=") + boot + " wall=2026-" + time.substr(0, 5) + "T" +
                                  time.substr(6) + "000+01:00 zone=CET uptime=" + uptime +
                                  " clock=boottime reason=" + reason);
}

std::string kline(int level, const std::string &uptime, const std::string &text)
{
    return "<" + std::to_string(level) + ">[" + uptime + "] " + text + "\n";
}

class CatTimelineTest : public CatDirTest {
protected:
    fs::path card() const { return root / "card" / "logger"; }

    void put_in(const fs::path &dir, const std::string &rel, const std::string &text)
    {
        write_file(dir / rel, text);
    }
};

// Kernel lines fall among the others where their uptime puts them: the
// anchor says uptime 100.000000 was 12-21 05:00:00.000.
TEST_F(CatTimelineTest, KernelLinesArePlacedByTheAnchor)
{
    put("log.main.txt", anchor("12-21 05:00:00.000", kBootA, "100.000000") + tt("12-21 05:00:01.000", "A", "one") +
                            tt("12-21 05:00:03.000", "A", "three"));
    put("log.kernel.txt", kline(6, "  101.500000", "between one and three") +
                              kline(3, "  104.250000", "after three") + "continued kernel text\n");
    CatRun r = run({logdir.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.text, anchor("12-21 05:00:00.000", kBootA, "100.000000") + tt("12-21 05:00:01.000", "A", "one") +
                          kline(6, "  101.500000", "between one and three") + tt("12-21 05:00:03.000", "A", "three") +
                          kline(3, "  104.250000", "after three") + "continued kernel text\n");

    // the time range takes kernel lines too, and no line is left out as untimed
    CatRun range = run({"--since", "12-21 05:00:01.200", "--until", "12-21 05:00:03.500", logdir.string()});
    EXPECT_EQ(range.text, kline(6, "  101.500000", "between one and three") + tt("12-21 05:00:03.000", "A", "three"));
    EXPECT_EQ(range.err, "");
}

// Without an anchor the kernel text follows the timed streams, as before.
TEST_F(CatTimelineTest, WithoutAnAnchorKernelTextComesLast)
{
    put("log.main.txt", tt("12-21 05:00:01.000", "A", "one") + tt("12-21 05:00:03.000", "A", "three"));
    put("log.kernel.txt", kline(6, "  101.500000", "kernel"));
    CatRun r = run({logdir.string()});
    EXPECT_EQ(r.text, tt("12-21 05:00:01.000", "A", "one") + tt("12-21 05:00:03.000", "A", "three") +
                          kline(6, "  101.500000", "kernel"));
}

// The crash reports of a device with the log service fall among the other
// streams by their time, and -b crash prints them alone.
TEST_F(CatTimelineTest, CrashReportsMergeIntoTheTimeline)
{
    put("log.main.txt", tt("12-21 05:00:01.000", "A", "one") + tt("12-21 05:00:03.000", "A", "three"));
    put("log.crash.txt", tt("12-21 05:00:02.000", "DEBUG", "signal 11 (SIGSEGV)", 4400));
    put("backup.0.log.crash.txt", tt("12-21 05:00:00.500", "DEBUG", "an earlier crash", 4300));
    CatRun r = run({logdir.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.text, tt("12-21 05:00:00.500", "DEBUG", "an earlier crash", 4300) +
                          tt("12-21 05:00:01.000", "A", "one") +
                          tt("12-21 05:00:02.000", "DEBUG", "signal 11 (SIGSEGV)", 4400) +
                          tt("12-21 05:00:03.000", "A", "three"));

    CatRun crash = run({"-b", "crash", logdir.string()});
    EXPECT_EQ(crash.status, 0) << crash.err;
    EXPECT_EQ(crash.text, tt("12-21 05:00:00.500", "DEBUG", "an earlier crash", 4300) +
                              tt("12-21 05:00:02.000", "DEBUG", "signal 11 (SIGSEGV)", 4400));
    CatRun named = run({logdir.string(), "crash"});
    EXPECT_EQ(named.out, crash.out);
}

// One boot written first to the card, then (the card gone) internally, then
// to the card again: read from both places it is one run in time order,
// and text that is in both (a copy the daemon made) comes once.
TEST_F(CatTimelineTest, OneBootInTwoPlacesReadsAsOneRun)
{
    const std::string copied = tt("12-21 05:00:02.000", "A", "carried along");
    put_in(card(), "backup.0.log.main.txt", anchor("12-21 05:00:00.000", kBootA, "100.000000") +
                                                tt("12-21 05:00:01.000", "A", "on the card") + copied);
    put_in(card(), "log.main.txt", anchor("12-21 05:00:05.000", kBootA, "105.000000", "move") +
                                       tt("12-21 05:00:06.000", "A", "back on the card"));
    put_in(card(), "log.kernel.txt", kline(4, "  103.500000", "mmc1: card removed"));
    put("log.main.txt", copied + anchor("12-21 05:00:02.500", kBootA, "102.500000", "move") +
                            tt("12-21 05:00:04.000", "A", "internal"));
    CatRun r = run({card().string(), logdir.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.text, anchor("12-21 05:00:00.000", kBootA, "100.000000") +
                          tt("12-21 05:00:01.000", "A", "on the card") + copied +
                          anchor("12-21 05:00:02.500", kBootA, "102.500000", "move") +
                          kline(4, "  103.500000", "mmc1: card removed") + tt("12-21 05:00:04.000", "A", "internal") +
                          anchor("12-21 05:00:05.000", kBootA, "105.000000", "move") +
                          tt("12-21 05:00:06.000", "A", "back on the card"));
    // one separator, naming both places, the boot and its wall time
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              "--------- run current (" + card().string() + ") + current (" + logdir.string() +
                  ") \u00b7 boot 1a2b3c4d\u2026 \u00b7 2026-12-21 05:00:00 +0100 ---------\n");
    EXPECT_EQ(r.out.size(), r.text.size() + r.out.find('\n') + 1);
}

// Runs of different boots, in two places, come in the order the boots
// began, each with its separator; a run without an anchor stays behind the
// run before it in its place.
TEST_F(CatTimelineTest, BootsComeInTheOrderTheyBegan)
{
    put_in(card(), "No.3_20261221060000/log.main.txt", anchor("12-21 05:00:00.000", kBootA, "10.000000") +
                                                           tt("12-21 05:00:01.000", "A", "first boot"));
    put_in(card(), "No.4_20261221070000/log.main.txt", tt("12-21 05:30:00.000", "A", "no anchor"));
    put("log.main.txt", anchor("12-21 06:00:00.000", kBootB, "5.000000") + tt("12-21 06:00:01.000", "A", "second boot"));
    CatRun r = run({logdir.string(), card().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string sep_a = "--------- run No.3 (" + card().string() +
                              ") \u00b7 boot 1a2b3c4d\u2026 \u00b7 2026-12-21 05:00:00 +0100 ---------\n";
    const std::string sep_4 = "--------- run No.4 (" + card().string() + ") ---------\n";
    const std::string sep_b = "--------- run current (" + logdir.string() +
                              ") \u00b7 boot 5e6f7a8b\u2026 \u00b7 2026-12-21 06:00:00 +0100 ---------\n";
    EXPECT_EQ(r.out, sep_a + anchor("12-21 05:00:00.000", kBootA, "10.000000") +
                         tt("12-21 05:00:01.000", "A", "first boot") + sep_4 +
                         tt("12-21 05:30:00.000", "A", "no anchor") + sep_b +
                         anchor("12-21 06:00:00.000", kBootB, "5.000000") +
                         tt("12-21 06:00:01.000", "A", "second boot"));

    // counted back from the newest boot
    CatRun newest = run({"--run", "-1", logdir.string(), card().string()});
    EXPECT_EQ(newest.text, anchor("12-21 06:00:00.000", kBootB, "5.000000") + tt("12-21 06:00:01.000", "A", "second boot"));
    CatRun before = run({"-L", logdir.string(), card().string()});
    EXPECT_EQ(before.text, tt("12-21 05:30:00.000", "A", "no anchor"));
}

// The root of a pulled device: data/logger and every storage/*/logger.
TEST_F(CatTimelineTest, ADeviceTreeIsReadFromItsRoot)
{
    const fs::path device = root / "device";
    write_file(device / "data/logger/log.main.txt", tt("12-21 05:00:01.000", "A", "internal"));
    write_file(device / "storage/sdcard1/logger/log.main.txt", tt("12-21 05:00:02.000", "A", "card"));
    fs::create_directories(device / "storage/emulated");
    CatRun r = run({device.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.text, tt("12-21 05:00:01.000", "A", "internal") + tt("12-21 05:00:02.000", "A", "card"));
    // --list names each place above its runs
    CatRun list = run({"--list", device.string()});
    EXPECT_EQ(list.status, 0) << list.err;
    const size_t internal = list.out.find((device / "data/logger").string() + ":\nRUN ");
    const size_t card = list.out.find("\n" + (device / "storage/sdcard1/logger").string() + ":\nRUN ");
    EXPECT_TRUE(internal == 0 && card != std::string::npos) << list.out;
}

// -f on the root of a device follows the current files of each place.
TEST_F(CatTimelineTest, FollowsEveryPlaceOfADeviceTree)
{
    const fs::path device = root / "device";
    write_file(device / "data/logger/log.main.txt", tt("12-21 05:00:01.000", "A", "internal"));
    write_file(device / "storage/sdcard1/logger/log.main.txt", tt("12-21 05:00:02.000", "A", "card"));
    CatProcess cat(root, {"-f", device.string()}, {"TZ=UTC"});
    ASSERT_TRUE(cat.wait_output("card\n")) << cat.err();
    const std::string later = tt("12-21 05:00:03.000", "A", "card later");
    append_file(device / "storage/sdcard1/logger/log.main.txt", later);
    ASSERT_TRUE(cat.wait_output(later)) << cat.out();
    CatRun r = cat.finish(SIGINT);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.text, tt("12-21 05:00:01.000", "A", "internal") + tt("12-21 05:00:02.000", "A", "card") + later);
}

struct EmptyCase {
    const char *name;
    bool has_logger;  // the directory holds logger/ (a card's root)
};

void PrintTo(const EmptyCase &c, std::ostream *os)
{
    *os << c.name;
}

class NoLogFiles : public CatTimelineTest, public ::testing::WithParamInterface<EmptyCase> {};

TEST_P(NoLogFiles, IsWrongUsageAndSaysWhereToLook)
{
    const fs::path dir = root / "elsewhere";
    fs::create_directories(dir / "music");
    if (GetParam().has_logger)
        fs::create_directories(dir / "logger");
    CatRun r = run({dir.string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, dir.string() + ": no log files here")) << r.err;
    EXPECT_EQ(contains(r.err, "the log directory is " + (dir / "logger").string()), GetParam().has_logger) << r.err;
}

// A log directory of the daemon's name that is empty is read as empty.
TEST_F(CatTimelineTest, AnEmptyLogDirectoryIsNoError)
{
    CatRun r = run({logdir.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Dirs, NoLogFiles, ::testing::Values(EmptyCase{"plain", false}, EmptyCase{"card_root", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// -n N: the last N entries of what the filters let through, with the
// separator of the run they are in; -t N the same.
struct TailCase {
    const char *name;
    std::vector<std::string> args;
    std::string expected;
};

void PrintTo(const TailCase &c, std::ostream *os)
{
    *os << c.name;
}

const std::string kSetSep = "--------- run No.2 ---------\n";
const std::string kCurSep = "--------- run current ---------\n";

const TailCase kTailCases[] = {
    {"two", {"-n", "2"}, kCurSep + tt("12-21 05:00:04.000", "B", "four", 77) + tt("12-21 05:00:05.000", "A", "five")},
    {"t_two", {"-t", "2"}, kCurSep + tt("12-21 05:00:04.000", "B", "four", 77) + tt("12-21 05:00:05.000", "A", "five")},
    {"across_runs",
     {"-n", "4"},
     kSetSep + tt("12-21 04:00:02.000", "A", "set two") + kCurSep + tt("12-21 05:00:03.000", "A", "three") +
         tt("12-21 05:00:04.000", "B", "four", 77) + tt("12-21 05:00:05.000", "A", "five")},
    {"after_filter", {"-n", "3", "-s", "@", "A:I"},
     kSetSep + tt("12-21 04:00:02.000", "A", "set two") + kCurSep + tt("12-21 05:00:03.000", "A", "three") +
         tt("12-21 05:00:05.000", "A", "five")},
    {"pid", {"--pid", "77", "@"}, kCurSep + tt("12-21 05:00:04.000", "B", "four", 77)},
    {"zero", {"-n", "0"}, ""},
    {"all", {"-n", "all", "-d"},
     kSetSep + tt("12-21 04:00:01.000", "A", "set one") + tt("12-21 04:00:02.000", "A", "set two") + kCurSep +
         tt("12-21 05:00:03.000", "A", "three") + tt("12-21 05:00:04.000", "B", "four", 77) +
         tt("12-21 05:00:05.000", "A", "five")},
};

class Tail : public CatTimelineTest, public ::testing::WithParamInterface<TailCase> {};

TEST_P(Tail, KeepsTheLastEntriesOfTheSelection)
{
    put("No.2_20261221050000/log.main.txt.gz", gzip_bytes(tt("12-21 04:00:01.000", "A", "set one") +
                                                          tt("12-21 04:00:02.000", "A", "set two")));
    put("log.main.txt", tt("12-21 05:00:03.000", "A", "three") + tt("12-21 05:00:05.000", "A", "five"));
    put("log.system.txt", tt("12-21 05:00:04.000", "B", "four", 77));
    std::vector<std::string> args = GetParam().args;
    bool placed = false;
    for (std::string &a : args)
        if (a == "@") {
            a = logdir.string();
            placed = true;
        }
    if (!placed)
        args.push_back(logdir.string());
    CatRun r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Tail, ::testing::ValuesIn(kTailCases),
                         [](const auto &info) { return std::string(info.param.name); });

// -n reads the newest files only: an old file that is damaged is not even
// opened when the newer ones hold enough entries.
TEST_F(CatTimelineTest, TailReadsOnlyTheNewestFiles)
{
    put("No.1_20261220050000/log.main.txt.gz", "this is no gzip file");
    put("backup.0.log.main.txt.gz", gzip_bytes(tt("12-21 05:00:01.000", "A", "one")));
    put("log.main.txt", tt("12-21 05:00:02.000", "A", "two") + tt("12-21 05:00:03.000", "A", "three"));
    CatRun two = run({"-n", "2", logdir.string()});
    EXPECT_EQ(two.status, 0) << two.err;
    EXPECT_EQ(two.err, "");
    EXPECT_EQ(two.text, tt("12-21 05:00:02.000", "A", "two") + tt("12-21 05:00:03.000", "A", "three"));
    CatRun three = run({"-n", "3", logdir.string()});
    EXPECT_EQ(three.status, 0) << three.err;
    EXPECT_EQ(three.text, tt("12-21 05:00:01.000", "A", "one") + tt("12-21 05:00:02.000", "A", "two") +
                              tt("12-21 05:00:03.000", "A", "three"));
    CatRun all = run({"-n", "4", logdir.string()});
    EXPECT_EQ(all.status, 1);
    EXPECT_TRUE(contains(all.err, "No.1_20261220050000/log.main.txt.gz")) << all.err;
}

// -n over a working file much longer than its last N entries: what is
// printed is the last N entries of the whole file, however they are made
// (lines of no shape going with the entry above, headers without a time,
// a stream whose first header has none, kernel lines timed by the anchor)
// and whatever the filter leaves of them.
struct LongTailCase {
    const char *name;
    const char *stream;   // the file is log.STREAM.txt
    const char *shape;
    int count;            // -n
    bool warnings_only;   // *:W
    bool timed_neighbour; // a stream with times beside it, whose entry sorts before an untimed stream's
};

void PrintTo(const LongTailCase &c, std::ostream *os)
{
    *os << c.name;
}

struct StoredEntry {
    std::string text;
    char priority;
};

// About a megabyte of entries of `shape`.
std::vector<StoredEntry> long_file_entries(const std::string &shape)
{
    std::vector<StoredEntry> entries;
    const char letters[] = "VDIWEF";
    for (int i = 0; i < 9000; i++) {
        const char p = letters[i % 6];
        char t[32];
        std::snprintf(t, sizeof t, "12-21 05:%02d:%02d.%03d", i / 6000 % 60, i / 100 % 60, i % 100 * 10);
        const std::string filler(static_cast<size_t>(i * 37 % 90), 'x');
        std::string text;
        if (shape == "threadtime") {
            char head[96];
            std::snprintf(head, sizeof head, "%s %5d %5d %c T%-7d: ", t, 100 + i % 50, 200 + i % 70, p, i % 13);
            text = head + ("message " + std::to_string(i) + " " + filler + "\n");
            if (i % 17 == 0)
                text += "\tat com.example.Stack.frame(Stack.java:" + std::to_string(i) + ")\n";
            if (i % 31 == 0)
                entries.push_back({std::string(1, p) + "/brief   (  123): no time " + std::to_string(i) + "\n", p});
        } else if (shape == "long") {
            char head[96];
            std::snprintf(head, sizeof head, "[ %s  %4d: %4d %c/Tag%d ]\n", t, 100 + i % 9, 200 + i % 11, p, i % 5);
            text = head + ("long " + std::to_string(i) + " " + filler + "\n") +
                   (i % 3 == 0 ? "its second line\n" : "") + "\n";
        } else if (shape == "untimed_first") {
            if (i < 50) {
                text = std::string(1, p) + "/early   (  123): before the times " + std::to_string(i) + "\n";
            } else {
                char head[96];
                std::snprintf(head, sizeof head, "%s %5d %5d %c Late    : ", t, 100, 100, p);
                text = head + ("then " + std::to_string(i) + " " + filler + "\n");
            }
        } else {
            char head[64];
            std::snprintf(head, sizeof head, "<%d>[%6d.%06d] ", i % 8, 100 + i / 20, i % 20 * 50000);
            text = head + ("kernel text " + std::to_string(i) + " " + filler + "\n");
            if (i % 23 == 0)
                text += "  a line of no shape\n";
        }
        entries.push_back({text, p});
    }
    return entries;
}

const LongTailCase kLongTailCases[] = {
    {"threadtime_one", "main", "threadtime", 1, false, false},
    {"threadtime_many", "main", "threadtime", 2500, false, false},
    {"threadtime_filtered", "main", "threadtime", 700, true, false},
    {"long_many", "main", "long", 2500, false, false},
    {"untimed_first_many", "main", "untimed_first", 2500, false, true},
    {"kernel_many", "kernel", "kernel", 2500, false, false},
};

class LongTail : public CatTimelineTest, public ::testing::WithParamInterface<LongTailCase> {};

TEST_P(LongTail, IsTheEndOfTheWholeFile)
{
    const LongTailCase &c = GetParam();
    const std::vector<StoredEntry> entries = long_file_entries(c.shape);
    std::string stored;
    for (const StoredEntry &e : entries)
        stored += e.text;
    std::vector<std::string> args = {"-n", std::to_string(c.count), logdir.string()};
    if (c.timed_neighbour)
        put("log.system.txt", tt("12-21 06:00:00.000", "Later", "timed, yet before every untimed entry"));
    else
        args.push_back(c.stream);
    if (c.warnings_only)
        args.push_back("*:W");
    // kernel lines have times only through the run's anchor
    if (c.stream == std::string("kernel"))
        put("log.main.txt", anchor("12-21 05:00:00.000", kBootA, "100.000000"));
    put(std::string("log.") + c.stream + ".txt", stored);

    std::string expected;
    int left = c.count;
    for (auto e = entries.rbegin(); e != entries.rend() && left > 0; ++e)
        if (!c.warnings_only || std::string("WEF").find(e->priority) != std::string::npos) {
            expected = e->text + expected;
            left--;
        }
    CatRun r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.text, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LongTail, ::testing::ValuesIn(kLongTailCases),
                         [](const auto &info) { return std::string(info.param.name); });

// -f shows the last 10 entries there are, then what comes.
TEST_F(CatTimelineTest, FollowStartsFromTheTail)
{
    std::string text;
    for (int i = 0; i < 30; i++) {
        char t[32];
        std::snprintf(t, sizeof t, "12-21 05:00:%02d.000", i);
        text += tt(t, "A", "old " + std::to_string(i));
    }
    put("log.main.txt", text);
    CatProcess cat(root, {"-f", logdir.string()}, {"TZ=UTC"});
    ASSERT_TRUE(cat.wait_output("old 29\n")) << cat.err();
    const std::string more = tt("12-21 05:01:00.000", "A", "new");
    append_file(logdir / "log.main.txt", more);
    ASSERT_TRUE(cat.wait_output(more)) << cat.out();
    CatRun r = cat.finish(SIGINT);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.text, text.substr(text.find(tt("12-21 05:00:20.000", "A", "old 20"))) + more);
}

// ANDROID_LOG_TAGS gives the filterspecs when the command line has none.
TEST_F(CatTimelineTest, AndroidLogTagsAreTheDefaultFilterspecs)
{
    put("log.main.txt", tt("12-21 05:00:01.000", "A", "a line") + tt("12-21 05:00:02.000", "B", "b line"));
    CatRun env = run({logdir.string()}, {"TZ=UTC", "ANDROID_LOG_TAGS=A:I *:S"});
    EXPECT_EQ(env.text, tt("12-21 05:00:01.000", "A", "a line"));
    CatRun given = run({logdir.string(), "B:I", "*:S"}, {"TZ=UTC", "ANDROID_LOG_TAGS=A:I *:S"});
    EXPECT_EQ(given.text, tt("12-21 05:00:02.000", "B", "b line"));
    CatRun wrong = run({logdir.string()}, {"TZ=UTC", "ANDROID_LOG_TAGS=A:X"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_TRUE(contains(wrong.err, "ANDROID_LOG_TAGS")) << wrong.err;
}

// -o json parses as JSON (here with Python's parser), one object a line,
// and gives the message bytes back whatever they are; -o cat the message.
TEST_F(CatTimelineTest, JsonIsValidAndKeepsTheMessageBytes)
{
    const std::string odd = "quote \" back \\ tab \t bell \a bad \xff\xfe utf8 \xc3\xa9 cut \xe2\x82";
    put("log.main.txt", anchor("12-21 05:00:00.000", kBootA, "100.000000") + tt("12-21 05:00:01.000", "A", odd, 42));
    put("log.kernel.txt", kline(3, "  101.500000", "mmc0: error -110"));
    CatProcess cat(root, {"-o", "json", logdir.string()}, {"TZ=UTC"});
    CatRun r = cat.finish();
    ASSERT_EQ(r.status, 0) << r.err;
    write_file(root / "out.json", r.out);
    const std::string check = "python3 -c '\n"
                              "import json, sys\n"
                              "for line in open(sys.argv[1], \"rb\"):\n"
                              "    line.decode(\"utf-8\")\n"
                              "    o = json.loads(line)\n"
                              "    m = o[\"message\"].encode(\"utf-8\", \"surrogateescape\")\n"
                              "    print(o[\"time\"], o[\"boot_id\"], o[\"run\"], o[\"stream\"], o[\"priority\"], "
                              "o[\"tag\"], o.get(\"pid\"), o.get(\"tid\"), o.get(\"level\"), o.get(\"uptime\"), m.hex())\n"
                              "' " + (root / "out.json").string() + " > " + (root / "parsed").string();
    ASSERT_EQ(system(check.c_str()), 0) << r.out;
    auto hex = [](const std::string &bytes) {
        std::string h;
        char two[3];
        for (unsigned char c : bytes) {
            std::snprintf(two, sizeof two, "%02x", c);
            h += two;
        }
        return h;
    };
    const std::string anchor_text = std::string("time anchor: boot_id=") + kBootA +
                                    " wall=2026-12-21T05:00:00.000000+01:00 zone=CET uptime=100.000000 "
                                    "clock=boottime reason=start";
    EXPECT_EQ(read_file(root / "parsed"),
              "2026-12-21T05:00:00.000+01:00 " + std::string(kBootA) + " current main I morvex 1234 1234 None None " +
                  hex(anchor_text) + "\n" + "2026-12-21T05:00:01.000+01:00 " + kBootA +
                  " current main I A 42 42 None None " + hex(odd) + "\n" + "2026-12-21T05:00:01.500+01:00 " + kBootA +
                  " current kernel E kernel None None 3 101.5 " + hex("mmc0: error -110") + "\n");

    CatRun plain = run({"-o", "cat", "-b", "kernel", logdir.string()});
    EXPECT_EQ(plain.out, "mmc0: error -110\n");
}

// The times people type, against a fixed now (2026-12-21 05:00:00 UTC,
// 06:00 on the device, whose anchor says +01:00). Each case gives where the
// printed lines begin.
struct SinceCase {
    const char *name;
    const char *since;
    const char *first;   // the message of the first line printed
};

void PrintTo(const SinceCase &c, std::ostream *os)
{
    *os << c.name;
}

const SinceCase kSinceCases[] = {
    {"date_alone", "12-21", "at five"},
    {"date_with_year", "2026-12-21 05:30", "half past five"},
    {"epoch", "@1797827400", "half past five"},
    {"iso_with_offset", "2026-12-21T05:30:00+01:00", "half past five"},
    {"iso_utc", "2026-12-21T04:30:00Z", "half past five"},
    {"relative_minutes", "-30min", "half past five"},
    {"relative_hours", "-1h", "at five"},
    {"relative_days", "-1d", "before midnight"},
    {"now", "now", "at six"},
    {"today", "today", "at five"},
    {"yesterday", "yesterday", "before midnight"},
    {"time_of_today", "05:30", "half past five"},
};

class Since : public CatTimelineTest, public ::testing::WithParamInterface<SinceCase> {};

TEST_P(Since, TakesTheTimesPeopleType)
{
    put("log.main.txt", anchor("12-19 23:00:00.000", kBootA, "1.000000") + tt("12-20 23:59:00.000", "A", "before midnight") +
                            tt("12-21 05:00:00.000", "A", "at five") + tt("12-21 05:30:00.000", "A", "half past five") +
                            tt("12-21 06:00:00.000", "A", "at six"));
    CatRun r = run({"-o", "cat", "--since", GetParam().since, logdir.string()}, {"TZ=UTC", "MORVEX_CAT_NOW=1797829200"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), GetParam().first) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Forms, Since, ::testing::ValuesIn(kSinceCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CatTimelineTest, AWrongTimeListsTheForms)
{
    for (const char *wrong : {"02-30", "2025-02-29 10:00", "25:00", "-5parsecs", "12-21 05:00+01:00x", "@12x"}) {
        CatRun r = run({"--since", wrong, logdir.string()});
        EXPECT_EQ(r.status, 2) << wrong;
        EXPECT_TRUE(contains(r.err, "@EPOCH, now, today, yesterday, -30s, -10min, -1h, -2d")) << r.err;
    }
}

// -v: the stored threadtime line in logcat's other formats and modifiers.
struct FormatCase {
    const char *name;
    std::vector<std::string> args;
    std::string expected;
};

void PrintTo(const FormatCase &c, std::ostream *os)
{
    *os << c.name;
}

const FormatCase kFormatCases[] = {
    {"brief", {"-v", "brief"}, "W/Wifi HAL( 1890): scan failed\n"},
    {"process", {"-v", "process"}, "W( 1890) scan failed  (Wifi HAL)\n"},
    {"tag", {"-v", "tag"}, "W/Wifi HAL: scan failed\n"},
    {"thread", {"-v", "thread"}, "W( 1890: 1902) scan failed\n"},
    {"raw", {"-v", "raw"}, "scan failed\n"},
    {"time", {"-v", "time"}, "12-21 05:00:01.250 W/Wifi HAL( 1890): scan failed\n"},
    {"long", {"-v", "long"}, "[ 12-21 05:00:01.250  1890: 1902 W/Wifi HAL ]\nscan failed\n\n"},
    {"year", {"-v", "year"}, "2026-12-21 05:00:01.250  1890  1902 W Wifi HAL: scan failed\n"},
    {"zone", {"-v", "threadtime,zone"}, "12-21 05:00:01.250 +0100  1890  1902 W Wifi HAL: scan failed\n"},
    {"utc", {"-v", "UTC", "-v", "year"}, "2026-12-21 04:00:01.250 UTC  1890  1902 W Wifi HAL: scan failed\n"},
    {"epoch", {"-v", "epoch"}, "1797825601.250  1890  1902 W Wifi HAL: scan failed\n"},
    {"color", {"-v", "color"}, "\033[38;5;166m12-21 05:00:01.250  1890  1902 W Wifi HAL: scan failed\033[0m\n"},
    {"color_always", {"--color=always"},
     "\033[38;5;166m12-21 05:00:01.250  1890  1902 W Wifi HAL: scan failed\033[0m\n"},
    {"color_never_wins", {"-v", "color", "--color=never"}, "12-21 05:00:01.250  1890  1902 W Wifi HAL: scan failed\n"},
};

class Format : public CatTimelineTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(Format, ShowsTheStoredLineAsLogcatWould)
{
    char line[128];
    std::snprintf(line, sizeof line, "12-21 05:00:01.250  1890  1902 W %-8s: scan failed\n", "Wifi HAL");
    put("log.main.txt", anchor("12-21 05:00:00.000", kBootA, "1.000000"));
    put("log.system.txt", line);
    std::vector<std::string> args = GetParam().args;
    args.insert(args.end(), {"-b", "system", "-s", logdir.string(), "Wifi HAL:V"});
    CatRun r = run(args, {"TZ=UTC", "NO_COLOR="});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.text, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Format, ::testing::ValuesIn(kFormatCases),
                         [](const auto &info) { return std::string(info.param.name); });

// -f from the tail, and the daemon rotates meanwhile: the rest of the old
// working file, then the new one, each line once.
TEST_F(CatTimelineTest, FollowFromTheTailAcrossARotation)
{
    auto line = [](int i) {
        char t[32];
        std::snprintf(t, sizeof t, "12-21 05:00:%02d.000", i);
        return tt(t, "A", "line " + std::to_string(i));
    };
    std::string text;
    for (int i = 0; i < 6; i++)
        text += line(i);
    put("log.main.txt", text);
    CatProcess cat(root, {"-f", "-n", "3", logdir.string()}, {"TZ=UTC"});
    ASSERT_TRUE(cat.wait_output(line(5))) << cat.err();
    // written before the rotation, then renamed to backup 0 as the daemon does
    append_file(logdir / "log.main.txt", line(6));
    fs::rename(logdir / "log.main.txt", logdir / "backup.0.log.main.txt");
    put("log.main.txt", line(7));
    ASSERT_TRUE(cat.wait_output(line(7))) << cat.out();
    append_file(logdir / "log.main.txt", line(8));
    ASSERT_TRUE(cat.wait_output(line(8))) << cat.out();
    CatRun r = cat.finish(SIGINT);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.text, line(3) + line(4) + line(5) + line(6) + line(7) + line(8));
}

TEST_F(CatTimelineTest, VersionAndUsageErrors)
{
    CatRun v = run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_TRUE(contains(v.out, "morvex-cat ")) << v.out;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-n", "x", logdir.string()}, {"--pid", "12a", logdir.string()},
          {"-t", "02-30 10:00", logdir.string()}, {"--since", "2025-02-29 10:00", logdir.string()},
          {"--until", "04-31 10:00", logdir.string()}}) {
        CatRun r = run(args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
    }
}

}  // namespace
