// Where a run starts logging: the secondary card when it is preferred and its
// log directory works, else the external card, else internal storage; what
// each of them shows afterwards, and which limit the working log set then has.
#include "tests/e2e/storage_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace storage_e2e;

enum class Card {
    none,               // the variable is not set
    missing,            // the variable names a root that is not there
    usable,
    logger_is_file,     // <root>/logger is a plain file
    logger_read_only,   // <root>/logger cannot be written by the daemon
    root_read_only,     // the card root itself cannot be written
    main_file_is_dir,   // <root>/logger/log.main.txt is a directory
};

enum class Where { internal, external, secondary };

const char *where_name(Where w)
{
    static const char *const names[] = {"internal", "external", "secondary"};
    return names[static_cast<int>(w)];
}

struct BootCase {
    const char *name;
    std::vector<std::string> args;
    Card secondary;
    Card external;
    Where expected;
    int setup_failures;   // "Output setup in morvex_io_boot_finish failed." lines
    bool secondary_archived;
    bool external_archived;
};

void PrintTo(const BootCase &c, std::ostream *os)
{
    *os << c.name;
}

// What an earlier run left in a card's log directory, when the card's state
// lets there be any.
const char *const kOldMain = "old main line of an earlier run\n";
const char *const kOldRadio = "old radio line of an earlier run\n";

void prepare_card(DaemonSession &s, const std::string &root, Card state, Env *env, const char *variable)
{
    if (state == Card::none)
        return;
    env->push_back({variable, root});
    if (state == Card::missing)
        return;
    s.make_card(root.substr(root.rfind('/') + 1));
    std::string log_dir = logger_of(root);
    switch (state) {
    case Card::usable:
        plant_dir(log_dir);
        plant_file(main_file(log_dir), kOldMain);
        plant_file(log_dir + "/log.radio.txt", kOldRadio);
        break;
    case Card::logger_is_file:
        plant_file(log_dir, "not a directory\n");
        break;
    case Card::logger_read_only:
        plant_dir(log_dir, 0555);
        break;
    case Card::root_read_only:
        EXPECT_EQ(chmod(root.c_str(), 0555), 0);
        break;
    case Card::main_file_is_dir:
        plant_dir(log_dir);
        plant_dir(main_file(log_dir));
        plant_file(log_dir + "/log.radio.txt", kOldRadio);
        break;
    default:
        break;
    }
}

// The card's earlier logs went into one new numbered set, and none of them is
// left in its working files.
void expect_archived(const std::string &root, Card state)
{
    std::string log_dir = logger_of(root);
    ASSERT_TRUE(mvxtest::wait_compression_done(log_dir)) << mvxtest::tree_text(log_dir);
    std::vector<std::string> sets = numbered_sets(log_dir);
    ASSERT_EQ(sets.size(), 1u) << mvxtest::tree_text(log_dir);
    EXPECT_EQ(sets[0].rfind("No.1_", 0), 0u) << sets[0];
    std::string set = log_dir + "/" + sets[0];
    EXPECT_EQ(mvxtest::read_gzip(set + "/log.radio.txt.gz"), kOldRadio) << mvxtest::tree_text(log_dir);
    if (state == Card::usable) {
        EXPECT_EQ(mvxtest::read_gzip(set + "/log.main.txt.gz"), kOldMain);
    }
    EXPECT_EQ(mvxtest::read_file(log_dir + "/log.radio.txt"), "");
}

void expect_untouched(const std::string &root, Card state)
{
    if (state != Card::usable)
        return;
    std::string log_dir = logger_of(root);
    EXPECT_TRUE(numbered_sets(log_dir).empty()) << mvxtest::tree_text(log_dir);
    EXPECT_EQ(mvxtest::read_file(main_file(log_dir)), kOldMain);
    EXPECT_EQ(mvxtest::read_file(log_dir + "/log.radio.txt"), kOldRadio);
}

class StorageBoot : public ::testing::TestWithParam<BootCase> {};

TEST_P(StorageBoot, LoggingStartsOnTheFirstLocationThatWorks)
{
    const BootCase &c = GetParam();
    DaemonSession s;
    quick_flush(s);
    std::string secondary = s.sysroot() + "/storage/sdcard1";
    std::string external = s.sysroot() + "/storage/sdcard0";
    Env env;
    prepare_card(s, secondary, c.secondary, &env, "SECONDARY_STORAGE");
    prepare_card(s, external, c.external, &env, "EXTERNAL_STORAGE");

    ASSERT_TRUE(boot(s, c.args, env));
    MainLines lines(s);
    std::string line = lines.send("first line of this run");
    std::vector<std::string> files = {main_file(s.path("data/logger")), main_file(logger_of(external)),
                                      main_file(logger_of(secondary))};
    std::vector<std::string> holders = wait_holders(files, line);
    ASSERT_EQ(holders.size(), 1u) << "the line reached " << holders.size() << " files; stderr:\n" << s.stderr_text();
    EXPECT_EQ(holders[0], files[static_cast<int>(c.expected)]) << "expected logging on " << where_name(c.expected);

    std::string failure = daemon_line('E', s.pid(), "Output setup in morvex_io_boot_finish failed.\n");
    std::string err = s.stderr_text();
    EXPECT_EQ(mvxtest::count_of(err, failure), static_cast<size_t>(c.setup_failures)) << err;
    if (c.setup_failures == 0) {
        EXPECT_EQ(err.find("E/morvex"), std::string::npos) << err;
    }

    if (c.secondary_archived)
        expect_archived(secondary, c.secondary);
    else
        expect_untouched(secondary, c.secondary);
    if (c.external_archived)
        expect_archived(external, c.external);
    else
        expect_untouched(external, c.external);

    ASSERT_TRUE(shut_down(s));
    EXPECT_EQ(mvxtest::count_of(mvxtest::read_file(holders[0]), line), 1u);
}

const std::vector<std::string> kPreferCards = {"-c", "m", "-x"};

INSTANTIATE_TEST_SUITE_P(
    Cases, StorageBoot,
    ::testing::Values(
        BootCase{"WritableSecondary", kPreferCards, Card::usable, Card::usable, Where::secondary, 0, true, false},
        BootCase{"NoSecondaryVariable", kPreferCards, Card::none, Card::usable, Where::external, 0, false, true},
        BootCase{"SecondaryNotInserted", kPreferCards, Card::missing, Card::usable, Where::external, 0, false, true},
        BootCase{"SecondaryRootReadOnly", kPreferCards, Card::root_read_only, Card::usable, Where::external, 0,
                 false, true},
        BootCase{"SecondaryLogDirIsAFile", kPreferCards, Card::logger_is_file, Card::usable, Where::external, 1,
                 false, true},
        BootCase{"SecondaryLogDirReadOnly", kPreferCards, Card::logger_read_only, Card::usable, Where::external, 1,
                 false, true},
        BootCase{"ExternalUnusableAfterArchiving", kPreferCards, Card::none, Card::main_file_is_dir,
                 Where::internal, 0, false, true},
        BootCase{"NoCards", kPreferCards, Card::none, Card::none, Where::internal, 0, false, false},
        BootCase{"SecondaryUnusableNoExternal", kPreferCards, Card::logger_is_file, Card::none, Where::internal, 1,
                 false, false},
        // Without -x internal storage is preferred; the secondary card is
        // still archived at start, the external one is left alone.
        BootCase{"InternalPreferred", {"-c", "m"}, Card::usable, Card::usable, Where::internal, 0, true, false}),
    [](const ::testing::TestParamInfo<BootCase> &info) { return std::string(info.param.name); });

// Lines of about 4 KiB: few entries make many bytes.
constexpr size_t kBigLine = 4000;

// The fall-back to internal storage brings the internal limit with it, not
// the -s of the cards: 1 MiB passes without a rotation, 10 MiB rotates.
TEST(StorageBootLimit, FallbackToInternalRotatesAtTenMebibytes)
{
    DaemonSession s;
    quick_flush(s);
    std::string external = s.sysroot() + "/storage/sdcard0";
    Env env;
    prepare_card(s, external, Card::main_file_is_dir, &env, "EXTERNAL_STORAGE");
    ASSERT_TRUE(boot(s, {"-c", "m", "-x", "-s", "1"}, env));

    std::string log_dir = s.path("data/logger");
    MainLines lines(s);
    std::string last = lines.send_batch("below", 300, kBigLine);   // about 1.2 MiB
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(log_dir), last)) << s.stderr_text();
    EXPECT_EQ(s.stderr_text().find("morvex_logfile_max="), std::string::npos) << s.stderr_text();
    EXPECT_FALSE(mvxtest::file_exists(log_dir + "/backup.0.log.main.txt.gz")) << mvxtest::tree_text(log_dir);

    lines.send_batch("above", 2350, kBigLine);   // past 10 MiB in all
    ASSERT_TRUE(s.wait_stderr_contains("morvex_logfile_max=10485760, total_write_size=")) << s.stderr_text();
    ASSERT_TRUE(mvxtest::wait_until([&] { return mvxtest::file_exists(log_dir + "/backup.0.log.main.txt.gz"); }))
        << mvxtest::tree_text(log_dir);
    ASSERT_TRUE(shut_down(s));

    std::vector<long> expected;
    for (size_t i = 0; i < lines.sent().size(); i++)
        expected.push_back(static_cast<long>(i));
    EXPECT_EQ(sequence_numbers(history(log_dir)), expected);
}

}  // namespace
