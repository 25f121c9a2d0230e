// Local time from the device's zone: the zone's rule string out of a
// time-zone bundle built here from the machine's own zone files, and the
// whole look-up below a sysroot, with a stand-in getprop.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/time_zone.h"
#include "test_util.h"
#include "tests/support/tz_bundle.h"

namespace {

using test::ScopedEnv;
using test::TempDir;
using tztest::put_be32;

// The rule string tz_bundle_rule finds for `zone` in `bundle`.
TzLookup look_up(const std::string &bundle, const char *zone, std::string *rule = nullptr)
{
    // tz_bundle_rule takes an open descriptor, so the bytes go through a real file first. Bytes
    // that are no bundle at all pass through here just the same.
    TempDir dir;
    dir.write("tzdata", bundle);
    int fd = open(dir.sub("tzdata").c_str(), O_RDONLY | O_CLOEXEC);
    // The filler text lets a look-up that reports TZ_FOUND without writing a rule fail the
    // caller's comparison. The size counts too: with 128 bytes, a rule of 127 and its NUL fits and
    // one of 128 does not, which the length cases below rest on.
    char text[128] = "untouched";
    TzLookup found = tz_bundle_rule(fd, zone, text, sizeof text);
    // The descriptor is this helper's to close, whatever the look-up returned.
    close(fd);
    if (rule != nullptr)
        *rule = text;
    return found;
}

// The order matters: zones[1] below is taken to be Asia/Kolkata, whose rule is IST-5:30. Keep it
// second when adding a zone.
const std::vector<std::string> kZones = {"America/New_York", "Asia/Kolkata", "Australia/Lord_Howe",
                                         "Europe/Berlin",    "Pacific/Chatham", "UTC"};

TEST(TzBundle, EveryZoneGivesTheRuleAtTheEndOfItsRecord)
{
    std::vector<tztest::Zone> zones = tztest::system_zones(kZones);
    std::string bundle = tztest::bundle(zones);
    // All the zones share one bundle, so each look-up has to pick its own record out of several.
    // The expected rule is read from the same record, since rules can differ between machines'
    // zone files.
    for (const tztest::Zone &z : zones) {
        std::string rule;
        EXPECT_EQ(look_up(bundle, z.name.c_str(), &rule), TZ_FOUND) << z.name;
        EXPECT_EQ(rule, tztest::footer_rule(z.record)) << z.name;
        EXPECT_FALSE(rule.empty()) << z.name;
    }
    // A name that fills its whole 40 bytes has no NUL behind it.
    const std::string forty(40, 'Z');
    std::string rule;
    // Kolkata's record is filed under the 40-byte name, so getting IST-5:30 shows that the name
    // was matched over its full width.
    EXPECT_EQ(look_up(tztest::bundle({{forty, zones[1].record}}), forty.c_str(), &rule), TZ_FOUND);
    EXPECT_EQ(rule, "IST-5:30");
}

TEST(TzBundle, ZonesThatAreNotThere)
{
    std::string bundle = tztest::bundle(tztest::system_zones({"America/New_York", "Asia/Kolkata"}));
    // One byte more than the name field holds. It must not match by being cut to 40.
    const std::string long_name(41, 'Z');
    // America/New is the start of a stored name and America/New_York2 runs on past one, so a
    // comparison that stops at the shorter of the two would wrongly match. The others differ in
    // case, are empty, or end in an extra slash.
    for (const char *zone : {"America/New", "America/New_York2", "america/new_york", "", "Asia/Kolkata/",
                             long_name.c_str()})
        EXPECT_EQ(look_up(bundle, zone), TZ_NO_ZONE) << zone;
    // A bundle without zones is still well formed, so the answer is TZ_NO_ZONE and not
    // TZ_BAD_BUNDLE.
    EXPECT_EQ(look_up(tztest::bundle({}), "Asia/Kolkata"), TZ_NO_ZONE);
}

// Each fault of a bundle or a record gives its own result, never a read out
// of the file's bounds (the sanitizers watch) and never a rule.
TEST(TzBundle, DamagedBundlesAndRecords)
{
    const tztest::Zone first = tztest::system_zone("America/New_York");
    // Kolkata goes in second, behind an intact New York, so that the look-up must step over one
    // good entry before it meets the fault.
    const tztest::Zone kolkata = tztest::system_zone("Asia/Kolkata");
    const std::string good = tztest::bundle({first, kolkata});
    // Patches a copy of Asia/Kolkata's record (the second zone).
    auto record = [&](std::function<void(std::string &)> patch) {
        // Changes made here go in before the bundle is put together, so the index is built for the
        // patched record. Use this for faults inside a record, even ones that change its length,
        // such as a longer rule.
        std::string r = kolkata.record;
        patch(r);
        return tztest::bundle({first, {kolkata.name, r}});
    };
    // Patches the finished bundle, for faults in its header or index that the builder would not
    // produce. The record bytes stay as they were, so only the offsets and lengths lie.
    auto bundle = [&](std::function<void(std::string &)> patch) {
        // Work on a copy: `good` is shared by all the cases.
        std::string b = good;
        patch(b);
        return b;
    };
    // The search starts at 4 to pass the magic of the first header at offset 0. A record of
    // version 2 or later has a second header, and the rule stands after that header's data.
    const size_t second_header = kolkata.record.find("TZif", 4);
    // The patches below index with this value. If nothing were found, npos + 40 would wrap round
    // to 39 and quietly patch the wrong byte.
    ASSERT_NE(second_header, std::string::npos);
    struct Case {
        const char *what;
        std::string bytes;
        TzLookup expected;
    };
    // The result tells how far the look-up came: bad header or offsets give TZ_BAD_BUNDLE, an
    // index that ends too early TZ_NO_ZONE, a broken record TZ_BAD_RECORD, an unusable rule text
    // TZ_BAD_RULE, and none at all TZ_NO_RULE. Several numbers sit on an edge: a TZif header has
    // 44 bytes, so the record length of 43 is one short, and a start of 0xfffffff0 plus any length
    // of 16 or more would wrap in 32 bits.
    const Case cases[] = {
        {"empty file", "", TZ_BAD_BUNDLE},
        {"header cut short", good.substr(0, 23), TZ_BAD_BUNDLE},
        {"not a bundle", bundle([](std::string &b) { b[0] = 'T'; }), TZ_BAD_BUNDLE},
        {"index before the header's end", bundle([](std::string &b) { put_be32(b, tztest::kIndexOffsetAt, 20); }),
         TZ_BAD_BUNDLE},
        {"index past the end", bundle([](std::string &b) { put_be32(b, tztest::kIndexOffsetAt, 0xffffffff); }),
         TZ_BAD_BUNDLE},
        {"data before the index", bundle([](std::string &b) { put_be32(b, tztest::kDataOffsetAt, 20); }),
         TZ_BAD_BUNDLE},
        {"data past the end", bundle([&](std::string &b) { put_be32(b, tztest::kDataOffsetAt, uint32_t(b.size() + 1)); }),
         TZ_BAD_BUNDLE},
        {"index cut to its first entry and a part",
         bundle([](std::string &b) { put_be32(b, tztest::kDataOffsetAt, uint32_t(tztest::index_entry_at(1) + 30)); }),
         TZ_NO_ZONE},
        {"record starts past the end", bundle([](std::string &b) { put_be32(b, tztest::record_start_at(1), 0xfffffff0); }),
         TZ_BAD_RECORD},
        {"record runs past the end", bundle([](std::string &b) { put_be32(b, tztest::record_length_at(1), 0x7fffffff); }),
         TZ_BAD_RECORD},
        {"record shorter than its header", bundle([](std::string &b) { put_be32(b, tztest::record_length_at(1), 43); }),
         TZ_BAD_RECORD},
        {"record cut before its footer",
         bundle([&](std::string &b) {
             // The record ends exactly where its footer would begin, which makes it a bad record.
             // The next case drops only the last byte: there the footer has begun, and the fault
             // counts as the rule's.
             put_be32(b, tztest::record_length_at(1), uint32_t(tztest::footer_start(kolkata.record)));
         }),
         TZ_BAD_RECORD},
        {"footer without its last line end",
         bundle([&](std::string &b) { put_be32(b, tztest::record_length_at(1), uint32_t(kolkata.record.size() - 1)); }),
         TZ_BAD_RULE},
        {"no TZif magic", record([](std::string &r) { r[0] = 'X'; }), TZ_BAD_RECORD},
        {"version 1: no rule", record([](std::string &r) { r[4] = '\0'; }), TZ_NO_RULE},
        {"counts larger than the record", record([](std::string &r) { put_be32(r, 32, 0xffffffff); }), TZ_BAD_RECORD},
        {"second header's counts too large", record([&](std::string &r) { put_be32(r, second_header + 40, 0x10000); }),
         TZ_BAD_RECORD},
        {"no second header", record([&](std::string &r) { r[second_header] = 'X'; }), TZ_BAD_RECORD},
        {"footer not on a line of its own",
         record([](std::string &r) { r[tztest::footer_start(r)] = ' '; }), TZ_BAD_RECORD},
        {"empty rule", record([](std::string &r) { r = tztest::with_rule(r, ""); }), TZ_NO_RULE},
        {"rule longer than any", record([](std::string &r) { r = tztest::with_rule(r, std::string(200, 'A')); }),
         TZ_BAD_RULE},
        {"rule of 127 bytes is kept", record([](std::string &r) { r = tztest::with_rule(r, std::string(127, 'A')); }),
         TZ_FOUND},
        {"rule of 128 bytes", record([](std::string &r) { r = tztest::with_rule(r, std::string(128, 'A')); }),
         TZ_BAD_RULE},
        {"rule naming a file", record([](std::string &r) { r = tztest::with_rule(r, ":/etc/passwd"); }), TZ_BAD_RULE},
        {"rule that is a path", record([](std::string &r) { r = tztest::with_rule(r, "/etc/passwd"); }), TZ_BAD_RULE},
        {"rule climbing out", record([](std::string &r) { r = tztest::with_rule(r, "IST/../../etc/passwd"); }),
         TZ_BAD_RULE},
        {"rule with a control byte", record([](std::string &r) { r = tztest::with_rule(r, "IST-5\x1b"); }),
         TZ_BAD_RULE},
        {"rule with a space", record([](std::string &r) { r = tztest::with_rule(r, "IST -5"); }), TZ_BAD_RULE},
        {"rule starting with a digit", record([](std::string &r) { r = tztest::with_rule(r, "5IST"); }), TZ_BAD_RULE},
        {"quoted names are fine", record([](std::string &r) { r = tztest::with_rule(r, "<+0530>-5:30"); }), TZ_FOUND},
    };
    // The zone asked for is the second one each time, so the patches above must aim at entry 1 or
    // at Kolkata's record. A new case that damages New York's would not be noticed.
    for (const Case &c : cases)
        EXPECT_EQ(look_up(c.bytes, "Asia/Kolkata"), c.expected) << c.what;
}

TEST(TzBundle, OnlyARegularFileIsABundle)
{
    TempDir dir;
    dir.mkdirs("d");
    // A FIFO and a directory can both be opened for reading, so a good descriptor alone does not
    // prove that there is a bundle behind it.
    ASSERT_EQ(mkfifo(dir.sub("fifo").c_str(), 0600), 0);
    char rule[128];
    for (const char *name : {"d", "fifo"}) {
        // Without O_NONBLOCK, opening a FIFO for reading waits until a writer comes, and none does
        // here.
        int fd = open(dir.sub(name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // This has to stop the test: a failed open gives -1, which also yields TZ_NO_BUNDLE, and
        // the check below would pass without having tried the file.
        ASSERT_GE(fd, 0) << name;
        EXPECT_EQ(tz_bundle_rule(fd, "UTC", rule, sizeof rule), TZ_NO_BUNDLE) << name;
        close(fd);
    }
    // What a failed open() hands on is answered like a bundle that is not there, so a caller can
    // pass its result straight in.
    EXPECT_EQ(tz_bundle_rule(-1, "UTC", rule, sizeof rule), TZ_NO_BUNDLE);
}

// Noon UTC on 15 January and 15 July 2024.
constexpr time_t kWinterNoon = 1705320000;
// 182 days after kWinterNoon. New York is then on daylight time, 4 hours behind UTC and not 5, so
// the two instants together show that a rule's change-over dates are used and not just its offset.
constexpr time_t kSummerNoon = 1721044800;

std::string local_text(time_t t)
{
    struct tm tm {};
    // POSIX does not oblige localtime_r to read TZ again, as localtime does. The text therefore
    // shows whether the look-up also made the C library take in the new zone, which tz() alone
    // cannot tell.
    localtime_r(&t, &tm);
    char text[32];
    strftime(text, sizeof text, "%m-%d %H:%M", &tm);
    return text;
}

// A sysroot with the test's getprop, which answers from files below
// morvex-host/props/, and bundles where the device keeps them. TZ starts
// as this program's UTC and is UTC again afterwards.
class TimeZoneSetup : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The script prints the file named after the property. For a property that was not set
        // there is no file, so cat prints nothing and its complaint is thrown away.
        root_.script("morvex-host/getprop", "cat " + root_.sub("morvex-host/props/") + "\"$1\" 2>/dev/null");
        root_.mkdirs("morvex-host/props");
    }
    void TearDown() override
    {
        // A look-up changes TZ for the whole process, and the tests that follow expect UTC. Both
        // calls are needed: setenv changes only the string, tzset makes the C library use it.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // The line end is there because getprop prints one, so the look-up has to strip it. A second
    // call replaces the value, which is how a test changes the zone between two runs.
    void set_zone(const std::string &zone) { root_.write("morvex-host/props/persist.sys.timezone", zone + "\n"); }
    void put_bundle(const char *where, const std::string &bytes) { root_.write(where, bytes); }
    // One run of the look-up; its messages.
    std::string setup(int expected)
    {
        // The status is checked inside the capture and the text is returned, so a test that
        // expects "" also proves that a good run says nothing.
        return test::capture_stderr([&] { EXPECT_EQ(time_zone_setup("morvex"), expected); });
    }
    std::string tz() const
    {
        const char *value = getenv("TZ");
        // Keeps an unset TZ apart from one set to the empty string.
        return value != nullptr ? value : "(unset)";
    }

    // Members are built in the order they are declared, and sysroot_ takes its path from root_, so
    // root_ has to stay first.
    TempDir root_;
    ScopedEnv sysroot_{"MORVEX_SYSROOT", root_.path().c_str()};
};

TEST_F(TimeZoneSetup, ZoneFromTheSystemBundleMakesLocalTime)
{
    set_zone("America/New_York");
    put_bundle(tztest::kSystemBundle, tztest::bundle(tztest::system_zones(kZones)));
    EXPECT_EQ(setup(0), "");
    EXPECT_EQ(tz(), "EST5EDT,M3.2.0,M11.1.0");
    // EST5EDT is 5 hours behind UTC in winter, so noon becomes 07:00. In July it is 4 hours, hence
    // 08:00.
    EXPECT_EQ(local_text(kWinterNoon), "01-15 07:00");
    EXPECT_EQ(local_text(kSummerNoon), "07-15 08:00");

    // Read again (SIGUSR1): the zone the property names now.
    set_zone("Asia/Kolkata");
    // TZ still holds New York's rule from the first run, and the second must replace it. India is
    // 5:30 ahead, so noon reads 17:30.
    EXPECT_EQ(setup(0), "");
    EXPECT_EQ(local_text(kWinterNoon), "01-15 17:30");
}

TEST_F(TimeZoneSetup, AnUpdateComesFirstAndTheSystemBundleBacksItUp)
{
    set_zone("America/New_York");
    put_bundle(tztest::kSystemBundle, tztest::bundle(tztest::system_zones(kZones)));
    // The update's New York is Berlin's record: its rule wins.
    const tztest::Zone berlin = tztest::system_zone("Europe/Berlin");
    // Both bundles have the zone, so a wrong record under the right name is what shows which of
    // them was used. Berlin's summer time is 2 hours ahead: 14:00, where the system bundle would
    // give 08:00.
    put_bundle(tztest::kDataBundle, tztest::bundle({{"America/New_York", berlin.record}}));
    EXPECT_EQ(setup(0), "");
    EXPECT_EQ(tz(), tztest::footer_rule(berlin.record));
    EXPECT_EQ(local_text(kSummerNoon), "07-15 14:00");

    // An update without the zone, or a damaged one: the system's bundle.
    for (const std::string &update : {tztest::bundle({berlin}), std::string("tzdata2099z garbage")}) {
        // Without this, the second round would start with the New York rule left by the first and
        // pass even if the look-up did nothing.
        setenv("TZ", "UTC", 1);
        put_bundle(tztest::kDataBundle, update);
        // Falling back is no failure: the status is 0 and nothing is printed, even for a damaged
        // update.
        EXPECT_EQ(setup(0), "");
        EXPECT_EQ(tz(), "EST5EDT,M3.2.0,M11.1.0");
    }
}

TEST_F(TimeZoneSetup, EachFailureIsOneWarningAndLocalTimeStays)
{
    const std::string all = tztest::bundle(tztest::system_zones(kZones));
    std::string v1_kolkata = tztest::system_zone("Asia/Kolkata").record;
    // Byte 4 of a TZif record is its version. A zero means version 1, which has no footer, so the
    // zone is found but no rule comes with it.
    v1_kolkata[4] = '\0';
    struct Case {
        const char *what;
        const char *zone;   // null: not set
        std::string system_bundle;   // empty: none
        std::string data_bundle;
        std::string message;
    };
    // Two bundles can fail, yet one message has to name one of them. It is the bundle where the
    // look-up came further: in the fourth case the system has none and the update holds the zone
    // without a rule, so the update is named. When both fail alike, it is the system's.
    const Case cases[] = {
        {"property not set", nullptr, all, "",
         "Time zone not set: persist.sys.timezone is empty; line times stay in UTC."},
        {"no bundle", "Asia/Kolkata", "", "",
         "Time zone Asia/Kolkata not set from /system/usr/share/zoneinfo/tzdata: it cannot be read; line times "
         "stay in UTC."},
        {"zone in neither bundle", "Mars/Olympus_Mons", all, all,
         "Time zone Mars/Olympus_Mons not set from /system/usr/share/zoneinfo/tzdata: the zone is not in it; line "
         "times stay in UTC."},
        {"the update came further", "Asia/Kolkata", "", tztest::bundle({{"Asia/Kolkata", v1_kolkata}}),
         "Time zone Asia/Kolkata not set from /data/misc/zoneinfo/current/tzdata: the zone's record has no rule "
         "string; line times stay in UTC."},
        {"not a bundle", "Asia/Kolkata", "garbage", "",
         "Time zone Asia/Kolkata not set from /system/usr/share/zoneinfo/tzdata: it is not a time-zone bundle; line "
         "times stay in UTC."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a sysroot of its own, so that no bundle written for an earlier case can
        // serve a later one. The variable below covers the fixture's for the length of one round.
        TempDir fresh;
        ScopedEnv sysroot("MORVEX_SYSROOT", fresh.path().c_str());
        // A bare echo prints an empty line, as getprop does for a property that is not set.
        fresh.script("morvex-host/getprop", c.zone != nullptr ? std::string("echo ") + c.zone : "echo");
        if (!c.system_bundle.empty())
            fresh.write(tztest::kSystemBundle, c.system_bundle);
        if (!c.data_bundle.empty())
            fresh.write(tztest::kDataBundle, c.data_bundle);
        std::string err = setup(-1);
        // The process number between the brackets changes from run to run, so the text before and
        // after it is looked for separately. The two spaces pad the tag to eight columns.
        EXPECT_NE(err.find("W/morvex  ("), std::string::npos) << err;
        EXPECT_NE(err.find("): " + c.message + "\n"), std::string::npos) << err;
        // One line end means one warning, even where both bundles were tried and failed.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // A failure must leave TZ alone, and each case also relies on the one before it having
        // done so.
        EXPECT_EQ(tz(), "UTC");
        EXPECT_EQ(local_text(kWinterNoon), "01-15 12:00");
    }
}

TEST_F(TimeZoneSetup, AFailedReReadKeepsTheZoneInUse)
{
    set_zone("Asia/Kolkata");
    put_bundle(tztest::kSystemBundle, tztest::bundle(tztest::system_zones(kZones)));
    EXPECT_EQ(setup(0), "");
    set_zone("Mars/Olympus_Mons");
    std::string err = setup(-1);
    // The message gives the zone's name, while TZ holds only a rule string. The name therefore has
    // to be remembered from the last run that succeeded.
    EXPECT_NE(err.find("the zone is not in it; line times stay in Asia/Kolkata."), std::string::npos) << err;
    EXPECT_EQ(local_text(kWinterNoon), "01-15 17:30");
}

// A host run without a getprop of the test's keeps the environment's TZ and
// reads no property file for the zone.
TEST_F(TimeZoneSetup, HostRunWithoutGetpropLeavesTheEnvironmentsZone)
{
    // SetUp put the script there. MORVEX_SYSROOT stays set, so only the getprop is gone.
    unlink(root_.sub("morvex-host/getprop").c_str());
    // A lure: the property file names Kolkata and the bundle below could serve it. If the look-up
    // read this file, noon would show as 17:30 and not 12:00.
    root_.write("data/property/persist.sys.timezone", "Asia/Kolkata\n");
    put_bundle(tztest::kSystemBundle, tztest::bundle(tztest::system_zones(kZones)));
    EXPECT_EQ(setup(0), "");
    EXPECT_EQ(tz(), "UTC");
    EXPECT_EQ(local_text(kWinterNoon), "01-15 12:00");
}

}  // namespace
