// The text of the time anchor: what the reader parses, for any zone the
// device may be in, and a boot id file that holds something else.
#include <gtest/gtest.h>

#include <time.h>

#include <string>

#include "core/core.h"

namespace {

struct AnchorCase {
    const char *name;
    long gmtoff;
    const char *zone;
    const char *expected;   // from " wall=" on
};

void PrintTo(const AnchorCase &c, std::ostream *os)
{
    *os << c.name;
}

const AnchorCase kCases[] = {
    {"utc", 0, "UTC", " wall=2026-12-21T05:06:07.000123+00:00 zone=UTC uptime="},
    {"east", 3600, "CET", " wall=2026-12-21T05:06:07.000123+01:00 zone=CET uptime="},
    {"west_half_hour", -(3 * 3600 + 1800), "-0330", " wall=2026-12-21T05:06:07.000123-03:30 zone=-0330 uptime="},
    {"far_east", 14 * 3600, "+14", " wall=2026-12-21T05:06:07.000123+14:00 zone=+14 uptime="},
    // a zone name is one word: no spaces or '=' that would break the fields
    {"odd_zone_name", 0, "A B=C", " wall=2026-12-21T05:06:07.000123+00:00 zone=A_B_C uptime="},
    {"no_zone_name", 0, nullptr, " wall=2026-12-21T05:06:07.000123+00:00 zone=- uptime="},
};

class TimeAnchorText : public ::testing::TestWithParam<AnchorCase> {};

TEST_P(TimeAnchorText, HoldsEveryFieldTheReaderTakes)
{
    const AnchorCase &c = GetParam();
    tm local{};
    local.tm_year = 126;
    local.tm_mon = 11;
    local.tm_mday = 21;
    local.tm_hour = 5;
    local.tm_min = 6;
    local.tm_sec = 7;
    local.tm_gmtoff = c.gmtoff;
    local.tm_zone = c.zone;
    timespec wall = {1797829567, 123456};
    timespec uptime = {98765, 4321000};
    char text[256];
    ASSERT_EQ(format_time_anchor(text, sizeof text, "0a1b-2c", wall, local, uptime, ANCHOR_ROTATION), 0);
    EXPECT_EQ(std::string(text), std::string("time anchor: boot_id=0a1b-2c") + c.expected +
                                     "98765.004321 clock=boottime reason=rotation");
}

INSTANTIATE_TEST_SUITE_P(Zones, TimeAnchorText, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TimeAnchorText, ATooSmallBufferIsAFailureNotACutAnchor)
{
    tm local{};
    timespec wall = {0, 0}, uptime = {0, 0};
    char text[40];
    EXPECT_EQ(format_time_anchor(text, sizeof text, "id", wall, local, uptime, ANCHOR_START), -1);
}

}  // namespace
