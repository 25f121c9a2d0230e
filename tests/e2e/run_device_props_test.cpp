// The daemon reading its properties the device's way, through a getprop
// program (here a script below the sysroot at morvex-host/getprop): its
// options, and the zone that its line times are in, from a time-zone bundle
// built of the machine's own zone files.
#include "tests/e2e/run_support.h"
#include "tests/support/tz_bundle.h"

namespace run_e2e {
namespace {

// Noon UTC on 15 January 2024, and its text in local time of the zones used.
constexpr int32_t kWinterNoon = 1705320000;
constexpr const char *kUtcNoon = "01-15 12:00:00.000";
constexpr const char *kNewYorkNoon = "01-15 07:00:00.000";
constexpr const char *kKolkataNoon = "01-15 17:30:00.000";

// The getprop stand-in, with a time-zone bundle built of the machine's
// zone files for it to point at.
class DeviceProperties : public GetpropStandIn {
public:
    explicit DeviceProperties(DaemonSession &s) : GetpropStandIn(s)
    {
        s.device().write_file(tztest::kSystemBundle,
                              tztest::bundle(tztest::system_zones({"America/New_York", "Asia/Kolkata", "UTC"})));
    }
};

// The line `formatted` makes of an entry, its UTC time replaced by `local`.
std::string in_local_time(const Entry &e, const std::string &local)
{
    std::string line = formatted("threadtime", e);
    return line.replace(0, local.size(), local);
}

// Starts the daemon on the main log in threadtime, in `zone`.
::testing::AssertionResult boot_in_zone(DaemonSession &s, DeviceProperties &props, const std::string &zone)
{
    props.set("persist.sys.timezone", zone);
    return boot(s, {"-c", "m", "-f", "threadtime"});
}

// Logs an entry of noon UTC and waits until the daemon has read it.
Entry log_at_noon(DaemonSession &s, const std::string &message)
{
    Entry e{4, "Zone", message, 1234, 1234, kWinterNoon};
    write_entry(s, Stream::main, e);
    EXPECT_TRUE(s.wait_drained(Stream::main));
    return e;
}

TEST(RunDeviceProperties, OptionsComeFromGetpropNotFromThePropertyFiles)
{
    DaemonSession s;
    DeviceProperties props(s);
    props.set("persist.log.morvex.config", "-c m -f raw");
    s.device().set_property("persist.log.morvex.config", "-c mrsek -f brief");
    ASSERT_TRUE(boot(s, {}));
    Entry e{4, "Props", "through getprop"};
    write_entry(s, Stream::main, e);
    ASSERT_TRUE(s.wait_drained(Stream::main));
    ASSERT_TRUE(terminate(s));
    EXPECT_EQ(mvxtest::read_file(internal_file(s, "log.main.txt")), "through getprop\n");
    EXPECT_EQ(s.device().report().streams[static_cast<int>(Stream::radio)].readers_accepted, 0u);
    EXPECT_EQ(props.asked("persist.log.morvex.config"), 1u);
}

// Lines are in the device's zone from the start; SIGUSR1 reads the zone
// again, and an entry of the very second formatted before the change shows
// the new zone's time too.
TEST(RunLocalTime, LinesInTheDevicesZoneAndSigusr1ReadsItAgain)
{
    DaemonSession s;
    DeviceProperties props(s);
    ASSERT_TRUE(boot_in_zone(s, props, "America/New_York"));
    Entry before = log_at_noon(s, "in New York");

    props.set("persist.sys.timezone", "Asia/Kolkata");
    s.signal(SIGUSR1);
    // The entry below is read only after the look-up that this call starts.
    ASSERT_TRUE(mvxtest::wait_until([&] { return props.asked("persist.sys.timezone") == 2; }));
    Entry after = log_at_noon(s, "in Kolkata");
    ASSERT_TRUE(terminate(s));

    EXPECT_EQ(mvxtest::read_file(internal_file(s, "log.main.txt")),
              in_local_time(before, kNewYorkNoon) + in_local_time(after, kKolkataNoon));
    EXPECT_EQ(s.stderr_text().find("Time zone"), std::string::npos) << s.stderr_text();
}

TEST(RunLocalTime, AZoneNotInTheBundleIsOneWarningAndUtc)
{
    DaemonSession s;
    DeviceProperties props(s);
    ASSERT_TRUE(boot_in_zone(s, props, "Mars/Olympus_Mons"));
    Entry e = log_at_noon(s, "in UTC");
    ASSERT_TRUE(terminate(s));

    EXPECT_EQ(mvxtest::read_file(internal_file(s, "log.main.txt")), in_local_time(e, kUtcNoon));
    const std::string warning = "Time zone Mars/Olympus_Mons not set from /system/usr/share/zoneinfo/tzdata: the "
                                "zone is not in it; line times stay in UTC.\n";
    std::string err = s.stderr_text();
    EXPECT_NE(err.find("W/morvex  ("), std::string::npos) << err;
    EXPECT_NE(err.find(warning), std::string::npos) << err;
    EXPECT_EQ(err.find("Time zone", err.find(warning) + 1), std::string::npos) << "said more than once:\n" << err;
}

}  // namespace
}  // namespace run_e2e
