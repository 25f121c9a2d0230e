// Every test of this program sees local time as UTC, so that formatted
// time stamps are fixed.
#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

namespace {

class UtcEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

[[maybe_unused]] const auto *utc_environment = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

}  // namespace
