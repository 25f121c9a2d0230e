// The option scan, the property split, what apply_config derives, and the
// messages that configuration mistakes give.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "collect/collect.h"
#include "core/core.h"
#include "files/files.h"
#include "tests/help_text.h"

namespace {

// Copied during static initialization, before a test body has run, so it holds the values config
// starts with. Tests return to them by plain assignment.
const DaemonConfig defaults = config;

// A command line in the shape main receives. The strings own the characters and argv only points
// into them, so an Args has to outlive the scan that reads it, and a copied Args would still point
// into the words of the first.
struct Args {
    std::vector<std::string> words;
    std::vector<char *> argv;
    explicit Args(std::vector<std::string> w) : words(std::move(w))
    {
        // The loop variable has to be a reference into the member: pointers into a copy would
        // dangle after each turn, and w has already been moved from.
        for (auto &word : words)
            argv.push_back(word.data());
        // argv[argc] is a null pointer, as for a real main; code that walks the array may stop
        // there.
        argv.push_back(nullptr);
    }
    // The closing null is not counted: {"morvex", "-x"} stores three pointers and gives 2.
    int argc() const { return int(argv.size()) - 1; }
};

// Puts config back on both sides of a test. It restores nothing else, so a test that changes the
// environment, the storage roots or the log directories has to undo that itself.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override { config = defaults; }
    void TearDown() override { config = defaults; }
};

// One command line and the values that the scan should leave in config.
struct OptionCase {
    std::vector<std::string> args;
    std::string collect;
    std::string format;
    int32_t size_mb;
    int32_t backup_sets;
    int sequential_move;
    int use_secondary;
};

TEST_F(ConfigTest, OptionScanSetsFieldsAndClearsBothFlagsFirst)
{
    // A number that comes out as 0, written so or from a word like "many", leaves the default 50
    // or 10, while -5 and -2 are stored as given, since the scan does not judge ranges. A repeated
    // option replaces the earlier value: "-c m -c rs" gives "rs", not "mrs".
    const OptionCase cases[] = {
        {{"morvex", "-c", "mr"}, "mr", "threadtime", 50, 10, 0, 0},
        {{"morvex", "-f", "brief", "-s", "20", "-b", "3", "-q"}, "mrsekc", "brief", 20, 3, 1, 0},
        {{"morvex", "-s", "0", "-b", "0"}, "mrsekc", "threadtime", 50, 10, 0, 0},
        {{"morvex", "-b", "many"}, "mrsekc", "threadtime", 50, 10, 0, 0},
        {{"morvex", "-s", "-5", "-b", "-2"}, "mrsekc", "threadtime", -5, -2, 0, 0},
        {{"morvex", "--sdcard"}, "mrsekc", "threadtime", 50, 10, 0, 1},
        {{"morvex", "--ext"}, "mrsekc", "threadtime", 50, 10, 0, 1},
        {{"morvex", "-x"}, "mrsekc", "threadtime", 50, 10, 0, 1},
        {{"morvex", "--collect=k", "--format", "long", "--size", "7", "--backup=4", "--seq"},
         "k", "long", 7, 4, 1, 0},
        {{"morvex", "-c", "m", "-c", "rs"}, "rs", "threadtime", 50, 10, 0, 0},
    };
    for (const auto &c : cases) {
        // Each row starts from the defaults, so that the 20 MB of the second row cannot show up in
        // the third, which expects 50.
        config = defaults;
        Args args(c.args);
        read_options(args.argc(), args.argv.data());
        // The rows share one test, so the command line goes into each failure message to tell
        // which row failed.
        std::string where = ::testing::PrintToString(c.args);
        EXPECT_EQ(config.collect_letters, c.collect) << where;
        EXPECT_EQ(config.format_name, c.format) << where;
        EXPECT_EQ(config.set_size_mb, c.size_mb) << where;
        EXPECT_EQ(config.backup_sets, c.backup_sets) << where;
        EXPECT_EQ(config.sequential_move, c.sequential_move) << where;
        EXPECT_EQ(config.use_secondary, c.use_secondary) << where;
    }
}

// The budget's two settings: MiB, or a percentage of the file system; 0
// turns a rule off. Anything else keeps the default, says so, and the
// daemon goes on.
TEST_F(ConfigTest, BudgetSettingsTakeMiBOrAPercentage)
{
    // A StorageShare is written here as amount, then percent: {10, 1} is 10 % of the file system,
    // {300, 0} is 300 MiB.
    struct Case {
        std::vector<std::string> args;
        StorageShare max_use;
        StorageShare keep_free;
        const char *warning;   // null: none
    };
    const char *kMaxWarning = "--max-use ";
    const char *kFreeWarning = "--keep-free ";
    // The rows sit on the limits: 100% is accepted for -m, but -k stops at 99%, and 2147483647 is
    // the largest MiB amount, with one more refused. A bad later value does not bring back an
    // earlier good one: "-m 30 -m x" ends at the default {10, 1}, not at {30, 0}.
    const Case cases[] = {
        {{"morvex"}, {10, 1}, {15, 1}, nullptr},
        {{"morvex", "-m", "300", "-k", "20%"}, {300, 0}, {20, 1}, nullptr},
        {{"morvex", "--max-use=100%", "--keep-free", "99%"}, {100, 1}, {99, 1}, nullptr},
        {{"morvex", "-m", "0", "-k", "0"}, {0, 0}, {0, 0}, nullptr},
        {{"morvex", "-m", "0%", "-k", "0%"}, {0, 1}, {0, 1}, nullptr},
        {{"morvex", "-m", "2147483647"}, {INT32_MAX, 0}, {15, 1}, nullptr},
        {{"morvex", "-m", "5", "-m", "7"}, {7, 0}, {15, 1}, nullptr},
        {{"morvex", "-m", "2147483648"}, {10, 1}, {15, 1}, kMaxWarning},
        {{"morvex", "-m", "101%"}, {10, 1}, {15, 1}, kMaxWarning},
        {{"morvex", "-k", "100%"}, {10, 1}, {15, 1}, kFreeWarning},
        {{"morvex", "-m", "-5"}, {10, 1}, {15, 1}, kMaxWarning},
        {{"morvex", "-m", "12MB"}, {10, 1}, {15, 1}, kMaxWarning},
        {{"morvex", "-m", "%"}, {10, 1}, {15, 1}, kMaxWarning},
        {{"morvex", "-m", "5%%"}, {10, 1}, {15, 1}, kMaxWarning},
        {{"morvex", "-k", " 5"}, {10, 1}, {15, 1}, kFreeWarning},
        {{"morvex", "-k", ""}, {10, 1}, {15, 1}, kFreeWarning},
        {{"morvex", "-m", "30", "-m", "x"}, {10, 1}, {15, 1}, kMaxWarning},
        {{"morvex", "-k", std::string(300, '9')}, {10, 1}, {15, 1}, kFreeWarning},
    };
    for (const auto &c : cases) {
        config = defaults;
        Args args(c.args);
        // Capture surrounds the scan alone, so err holds only what the scan wrote. It has to be
        // ended before the next row, because gtest allows one stderr capture at a time.
        testing::internal::CaptureStderr();
        read_options(args.argc(), args.argv.data());
        std::string err = testing::internal::GetCapturedStderr();
        std::string where = ::testing::PrintToString(c.args);
        EXPECT_EQ(config.max_use.amount, c.max_use.amount) << where;
        EXPECT_EQ(config.max_use.percent, c.max_use.percent) << where;
        EXPECT_EQ(config.keep_free.amount, c.keep_free.amount) << where;
        EXPECT_EQ(config.keep_free.percent, c.keep_free.percent) << where;
        // A row without a warning demands complete silence, not just the absence of the two known
        // texts.
        if (c.warning == nullptr) {
            EXPECT_EQ(err, "") << where;
        } else {
            // The message is expected to use the long option name even where the row gave -m or
            // -k.
            EXPECT_NE(err.find(c.warning), std::string::npos) << where << err;
            EXPECT_NE(err.find("is not a size (MB, or a percentage such as 10%)"), std::string::npos) << where << err;
            // This matters for the row of 300 nines: quoted in full, that value alone would pass
            // the limit of 200.
            EXPECT_LT(err.size(), 200u) << "a long value is cut in the message: " << err;
        }
    }
}

// A sysroot the simulator made keeps its logs on the host's disk: the
// budget has no default rule there, and an option still sets one.
TEST_F(ConfigTest, AHostSysrootMarkedSoHasNoDefaultBudget)
{
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/mvx.cfg.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string seam_dir = std::string(dir) + "/morvex-host";
    const std::string marker = seam_dir + "/no-default-budget";
    ASSERT_EQ(mkdir(seam_dir.c_str(), 0755), 0);
    setenv("MORVEX_SYSROOT", dir, 1);
    struct Case {
        bool marked;
        std::vector<std::string> args;
        StorageShare max_use;
        StorageShare keep_free;
    };
    // The marker changes what "default" means, also for a refused value: "-m 12MB" falls back to
    // {0, 0} when marked and to {10, 1} when not. An accepted option sets its own side only, so
    // "-k 20%" leaves max_use at {0, 0}.
    const Case cases[] = {
        {false, {"morvex"}, {10, 1}, {15, 1}},
        {true, {"morvex"}, {0, 0}, {0, 0}},
        {true, {"morvex", "-c", "m"}, {0, 0}, {0, 0}},
        {true, {"morvex", "-k", "20%"}, {0, 0}, {20, 1}},
        {true, {"morvex", "-m", "12MB", "-k", "7"}, {0, 0}, {7, 0}},
        {false, {"morvex", "-m", "12MB"}, {10, 1}, {15, 1}},
    };
    for (const auto &c : cases) {
        // The marker is made or removed for every row, so the rows do not depend on their order.
        // On the first row there is nothing to remove and the failing unlink does no harm.
        if (c.marked)
            close(open(marker.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        else
            unlink(marker.c_str());
        config = defaults;
        Args args(c.args);
        testing::internal::CaptureStderr();
        load_config(args.argc(), args.argv.data());
        // The text is dropped, but the call is still needed: it ends the capture and gives stderr
        // back before the next row captures again.
        testing::internal::GetCapturedStderr();
        std::string where = ::testing::PrintToString(c.args) + (c.marked ? " marked" : " unmarked");
        EXPECT_EQ(config.max_use.amount, c.max_use.amount) << where;
        EXPECT_EQ(config.max_use.percent, c.max_use.percent) << where;
        EXPECT_EQ(config.keep_free.amount, c.keep_free.amount) << where;
        EXPECT_EQ(config.keep_free.percent, c.keep_free.percent) << where;
    }
    unsetenv("MORVEX_SYSROOT");
    // From the inside out, because rmdir removes only empty directories.
    unlink(marker.c_str());
    rmdir(seam_dir.c_str());
    rmdir(dir);
}

TEST_F(ConfigTest, HelpUnknownOptionAndMissingArgumentPrintHelpAndExitZero)
{
    const std::vector<std::string> cases[] = {
        {"morvex", "-h"}, {"morvex", "--help"}, {"morvex", "-z"}, {"morvex", "-c"}, {"morvex", "--bogus"},
        {"morvex", "-m"}, {"morvex", "--keep-free"},
    };
    for (const auto &words : cases) {
        // The statement runs in a child process, so the exit inside read_options ends that child
        // and not the test program. The empty pattern matches whatever is on stderr; only the
        // status is checked here.
        EXPECT_EXIT(
            {
                Args args(words);
                read_options(args.argc(), args.argv.data());
            },
            ::testing::ExitedWithCode(0), "")
            << ::testing::PrintToString(words);
    }
}

// The scan says that help is wanted and leaves the printing to its caller;
// the next scan starts from scratch, also after one that stopped inside a
// cluster of options (whose arguments are gone by then).
TEST_F(ConfigTest, ScanReportsHelpWantedAndTheNextStartsAfresh)
{
    {
        // The scan stops at z with q still unread in the same word. The inner block then destroys
        // the words, so a position kept from this scan would point into freed memory.
        Args stopped({"morvex", "-zq"});
        EXPECT_EQ(scan_options(stopped.argc(), stopped.argv.data()), -1);
    }
    // config is deliberately not reset between the two scans: the second has to clear the flags by
    // itself.
    Args next({"morvex", "-x"});
    EXPECT_EQ(scan_options(next.argc(), next.argv.data()), 0);
    EXPECT_EQ(config.use_secondary, 1);
    EXPECT_EQ(config.sequential_move, 0) << "the -q of the earlier scan leaked into this one";
}

// A root too long for the daemon's paths below it is not used at all; one
// that leaves them room is.
TEST_F(ConfigTest, StorageRootTooLongForItsPathsIsNotUsed)
{
    // Only the pointers are set aside; the strings they point to stay allocated and are put back
    // at the end.
    char *saved_roots[LOC_COUNT];
    char *saved_dirs[LOC_COUNT];
    std::copy(storage_roots, storage_roots + LOC_COUNT, saved_roots);
    std::copy(log_dirs, log_dirs + LOC_COUNT, saved_dirs);
    // With the leading slash the two roots are 141 and 161 characters long. The limit lies
    // somewhere between and is not pinned to an exact number.
    const std::string fits = "/" + std::string(140, 'f');
    const std::string too_long = "/" + std::string(160, 'l');
    setenv("EXTERNAL_STORAGE", fits.c_str(), 1);
    // The variable holds a list separated by colons. Its first entry is too long, and the checks
    // below expect no secondary root at all, so "/second" does not step in.
    setenv("SECONDARY_STORAGE", (too_long + ":/second").c_str(), 1);
    // Starting from null shows that what is found afterwards was set by init_storage_roots, and
    // keeps the saved strings out of reach of the free calls below.
    std::fill(storage_roots, storage_roots + LOC_COUNT, nullptr);
    std::fill(log_dirs, log_dirs + LOC_COUNT, nullptr);
    // The daemon says which root it leaves out, on its log (stderr here).
    testing::internal::CaptureStderr();
    init_storage_roots();
    std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_NE(warning.find("W/morvex"), std::string::npos) << warning;
    // The message quotes the first 40 characters, the slash and 39 letters, but gives the full
    // length of 161.
    EXPECT_NE(warning.find("Storage root /" + std::string(39, 'l') + "... is too long (161 characters), not used."),
              std::string::npos)
        << warning;
    EXPECT_EQ(warning.find(fits), std::string::npos) << "the root that fits is used quietly";
    EXPECT_STREQ(storage_roots[LOC_EXTERNAL], fits.c_str());
    EXPECT_EQ(std::string(log_dirs[LOC_EXTERNAL]), fits + "/logger");
    EXPECT_EQ(storage_roots[LOC_SECONDARY], nullptr);
    EXPECT_EQ(log_dirs[LOC_SECONDARY], nullptr);
    // These strings were allocated by the call under test. They have to be freed before the saved
    // pointers return, or the saved strings would be freed instead; free accepts the null entries.
    for (int loc = 0; loc < LOC_COUNT; loc++) {
        free(storage_roots[loc]);
        free(log_dirs[loc]);
    }
    unsetenv("EXTERNAL_STORAGE");
    unsetenv("SECONDARY_STORAGE");
    std::copy(saved_roots, saved_roots + LOC_COUNT, storage_roots);
    std::copy(saved_dirs, saved_dirs + LOC_COUNT, log_dirs);
}

TEST_F(ConfigTest, HelpTextIsExact)
{
    // print_help writes to standard output and ends the process, so it runs in a forked child
    // whose descriptor 1 is a pipe to this test.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        print_help();
    }
    // The parent has to give up its own writing end, or read would never report the end of the
    // data and the loop below would hang.
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    // Reads until the child's end is closed, and only then waits for it: waiting first could block
    // both sides if the text did not fit into the pipe.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(out, mvxtest::kHelpText);
    // WEXITSTATUS means something only after a normal exit, hence the order of the two tests.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The tokens leave out the program name, which the split puts in front by itself.
struct SplitCase {
    std::string value;
    std::vector<std::string> tokens;
};

TEST_F(ConfigTest, PropertySplitSkipsSeparatorRunsAndKeepsElevenTokens)
{
    // Spaces and commas separate alike, and a run of them yields no empty token. Of thirteen words
    // the last two are dropped, which gives a count of 12 with "morvex" included.
    const SplitCase cases[] = {
        {"-c mr -q", {"-c", "mr", "-q"}},
        {",, -c,,mr ,", {"-c", "mr"}},
        {" , ,,", {}},
        {"1 2 3 4 5 6 7 8 9 10 11 12 13", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}},
    };
    for (const auto &c : cases) {
        // The split takes a writable buffer, so it works on a copy and the table stays as it is.
        std::string text = c.value;
        int count = -1;
        char **argv = split_config_value(text.data(), &count);
        // An assertion that stops the test, because the loop below indexes argv by the expected
        // number of tokens and could run past a shorter array.
        ASSERT_EQ(count, int(c.tokens.size()) + 1) << c.value;
        EXPECT_STREQ(argv[0], "morvex");
        for (size_t i = 0; i < c.tokens.size(); i++)
            EXPECT_EQ(argv[i + 1], c.tokens[i]) << c.value;
        EXPECT_EQ(argv[count], nullptr);
        free(argv);
    }
}

TEST_F(ConfigTest, OnlySeparatorsInThePropertyClearBothFlags)
{
    // The split yields just "morvex" and a count of 1. Scanning a command line without options
    // still clears both flags and leaves the channel letters at their default.
    std::string text = " ,, ";
    int count = 0;
    char **argv = split_config_value(text.data(), &count);
    read_options(count, argv);
    free(argv);
    EXPECT_EQ(config.sequential_move, 0);
    EXPECT_EQ(config.use_secondary, 0);
    EXPECT_STREQ(config.collect_letters, "mrsekc");
}

TEST_F(ConfigTest, ChannelSelectionAndPreferredLocation)
{
    config.collect_letters = "mrx";
    config.use_secondary = 0;
    apply_config();
    // One entry per channel, in the order of channels: the first two and the last are on. The loop
    // runs to CHANNEL_COUNT, so a new channel needs an entry here too.
    const int expected[] = {1, 1, 0, 0, 0, 0, 1};
    for (int i = 0; i < CHANNEL_COUNT; i++)
        EXPECT_EQ(channels[i].enabled, expected[i]) << i;
    EXPECT_EQ(preferred_location(), LOC_INTERNAL);
    EXPECT_EQ(size_limit_for(preferred_location()), INTERNAL_SIZE_LIMIT);
    // Letters are matched by case: "m" is selected, "M" is not.
    EXPECT_EQ(channel_selected('M'), 0);
    // The end of the letters must not count as a letter; a bare strchr would find the terminator
    // and report a match.
    EXPECT_EQ(channel_selected('\0'), 0);

    config.use_secondary = 1;
    config.set_size_mb = 2;
    // Taken after the first apply_config, so the comparison below shows that the second call keeps
    // the handle instead of making another.
    AndroidLogFormat *handle = log_format;
    apply_config();
    EXPECT_EQ(preferred_location(), LOC_SECONDARY);
    // On the secondary location the limit follows the set size, 2 MB or 2097152 bytes, where the
    // internal one used its own constant.
    EXPECT_EQ(size_limit_for(preferred_location()), 2 * 1048576);
    EXPECT_EQ(log_format, handle) << "one format handle for the whole process";
}

// Configuration mistakes are said on the system log (standard error in a
// host run): one message per value that is not used as written, naming the
// value and what is used instead; nothing for values used as they stand.
struct ValueCase {
    std::vector<std::string> args;
    std::vector<std::string> messages;   // each expected once, in this order; none other
};

// The report judges the values that the scan left in config, so it has to come second. Both run
// inside one capture, so a message from either is counted.
std::string messages_for(const std::vector<std::string> &args)
{
    // The parameterized suites do not derive from ConfigTest, so the reset before and after is
    // done here.
    config = defaults;
    Args words(args);
    testing::internal::CaptureStderr();
    read_options(words.argc(), words.argv.data());
    report_config_mistakes();
    std::string said = testing::internal::GetCapturedStderr();
    config = defaults;
    return said;
}

// Counts line ends, so a last line without one is not counted.
size_t line_count(const std::string &text)
{
    size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// Each ValueCase runs as a test of its own, so a failed assertion in one does not hide the others.
class ConfigReportTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ConfigReportTest, EachMistakeIsSaidOnceNamingValueAndWhatIsUsed)
{
    const ValueCase &c = GetParam();
    std::string said = messages_for(c.args);
    // Together with the search below this rules out extra messages: the expected ones are all
    // found, and there are no more lines than those.
    EXPECT_EQ(line_count(said), c.messages.size()) << said;
    if (!c.messages.empty()) {
        // rfind with position 0 can match only at the very start, so this is a prefix test. It
        // looks at the first message only.
        EXPECT_EQ(said.rfind("W/morvex", 0), 0u) << "a warning of the daemon's own: " << said;
    }
    // The search goes on behind the message just found, so messages in the wrong order count as
    // missing.
    size_t from = 0;
    for (const auto &message : c.messages) {
        size_t at = said.find(message, from);
        // Has to stop the test: with npos, at + 1 would wrap round to 0 and the next two lines
        // would work on a meaningless position.
        ASSERT_NE(at, std::string::npos) << "missing: " << message << "\nin: " << said;
        EXPECT_EQ(said.find(message, at + 1), std::string::npos) << "said twice: " << message;
        from = at + message.size();
    }
}

// Zero passes silently and so does 1000, while 5000 is reported. "12abc" is used up to its leading
// digits, 12, but "abc" has none and gives the default 50. The last row checks only how each
// message begins, since its subject is their order.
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
    // The reset and the scan happen in the child, so config in the test program stays untouched.
    // The pattern may match anywhere in the child's stderr, and the doubled backslash makes the
    // final dot literal.
    EXPECT_EXIT(
        {
            config = defaults;
            Args words(c.args);
            read_options(words.argc(), words.argv.data());
        },
        ::testing::ExitedWithCode(0), c.message);
}

// In the cluster "-qz" only the letter at fault is named. An unknown long option is quoted as
// written, but a known one without its value is named by its short letter: "--size" is reported as
// -s.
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
    // Unlike an empty pattern, which matches any text, "^$" requires that nothing was written to
    // stderr.
    EXPECT_EXIT(
        {
            Args words({"morvex", "-h"});
            read_options(words.argc(), words.argv.data());
        },
        ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
