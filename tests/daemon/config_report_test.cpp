// Configuration mistakes are said on the system log (standard error in a
// host run): one message per value that is not used as written, naming the
// value and what is used instead; nothing for values used as they stand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core.h"

namespace {

const DaemonConfig defaults = config;

struct Words {
    std::vector<std::string> words;
    std::vector<char *> argv;
    explicit Words(std::vector<std::string> w) : words(std::move(w))
    {
        for (auto &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
    }
    int argc() const { return int(argv.size()) - 1; }
};

struct ValueCase {
    std::vector<std::string> args;
    std::vector<std::string> messages;   // each expected once, in this order; none other
};

std::string messages_for(const std::vector<std::string> &args)
{
    config = defaults;
    Words words(args);
    testing::internal::CaptureStderr();
    read_options(words.argc(), words.argv.data());
    report_config_mistakes();
    std::string said = testing::internal::GetCapturedStderr();
    config = defaults;
    return said;
}

size_t line_count(const std::string &text)
{
    size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

class ConfigReportTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ConfigReportTest, EachMistakeIsSaidOnceNamingValueAndWhatIsUsed)
{
    const ValueCase &c = GetParam();
    std::string said = messages_for(c.args);
    EXPECT_EQ(line_count(said), c.messages.size()) << said;
    if (!c.messages.empty()) {
        EXPECT_EQ(said.rfind("W/morvex", 0), 0u) << "a warning of the daemon's own: " << said;
    }
    size_t from = 0;
    for (const auto &message : c.messages) {
        size_t at = said.find(message, from);
        ASSERT_NE(at, std::string::npos) << "missing: " << message << "\nin: " << said;
        EXPECT_EQ(said.find(message, at + 1), std::string::npos) << "said twice: " << message;
        from = at + message.size();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, ConfigReportTest,
    ::testing::Values(
        ValueCase{{"morvex", "-c", "mr", "-f", "long", "-s", "20", "-b", "3", "-q", "-x"}, {}},
        ValueCase{{"morvex", "-s", "0", "-b", "0", "-s", "1000", "-b", "1"}, {}},
        ValueCase{{"morvex", "-f", "threadtim"}, {"Unknown format \"threadtim\": lines are written in brief."}},
        ValueCase{{"morvex", "-s", "abc"}, {"Set size \"abc\" is not a number: 50 MB is used."}},
        ValueCase{{"morvex", "-s", "12abc"}, {"Set size \"12abc\" is not a number: 12 MB is used."}},
        ValueCase{{"morvex", "-s", "5000"}, {"Set size 5000 MB is out of range: cards keep a limit of 50 MB."}},
        ValueCase{{"morvex", "-s", "-5"}, {"Set size -5 MB is out of range: cards keep a limit of 50 MB."}},
        ValueCase{{"morvex", "-b", "-3"}, {"Backup count -3 is below 0: no archive folder is pruned."}},
        ValueCase{{"morvex", "-b", "many"}, {"Backup count \"many\" is not a number: 10 is used."}},
        // A later occurrence overrides an earlier one: only the value used is judged.
        ValueCase{{"morvex", "-s", "abc", "-s", "7"}, {}},
        ValueCase{{"morvex", "-f", "x", "-s", "5000", "-b", "-3"},
                  {"Unknown format \"x\"", "Set size 5000 MB", "Backup count -3"}}));

struct StopCase {
    std::vector<std::string> args;
    std::string message;   // a regular expression on standard error; empty: none from the daemon
};

class ConfigStopTest : public ::testing::TestWithParam<StopCase> {};

// The help still ends the daemon with status 0; a mistake is now said too.
TEST_P(ConfigStopTest, OptionThatStopsTheScanIsNamed)
{
    const StopCase &c = GetParam();
    EXPECT_EXIT(
        {
            config = defaults;
            Words words(c.args);
            read_options(words.argc(), words.argv.data());
        },
        ::testing::ExitedWithCode(0), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Options, ConfigStopTest,
    ::testing::Values(StopCase{{"morvex", "-z"}, "E/morvex.*Unknown option -z: morvex shows its help and ends\\."},
                      StopCase{{"morvex", "-qz"}, "Unknown option -z: morvex shows its help and ends\\."},
                      StopCase{{"morvex", "--bogus"}, "Unknown option --bogus: morvex shows its help and ends\\."},
                      StopCase{{"morvex", "-c"}, "Option -c needs a value: morvex shows its help and ends\\."},
                      StopCase{{"morvex", "--size"}, "Option -s needs a value: morvex shows its help and ends\\."}));

// Asking for the help is no mistake.
TEST(ConfigStop, HelpAskedForIsNotReported)
{
    EXPECT_EXIT(
        {
            Words words({"morvex", "-h"});
            read_options(words.argc(), words.argv.data());
        },
        ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
