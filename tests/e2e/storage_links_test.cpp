// Symbolic links on storage that someone else can write to: planted at any
// component of a log directory's path, as an archive set, a working file or
// "last", or swapped in for a set while it is being pruned. None of them
// points the daemon's writes, renames or removals at what it leads to; a
// location whose path holds a link is not used.
#include "tests/e2e/storage_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace storage_e2e;

constexpr const char *kRefused = " is a symbolic link: ";

// Every entry below `dir` and what it holds (a directory holds ""), links
// not followed.
std::map<std::string, std::string> snapshot(const std::string &dir)
{
    std::map<std::string, std::string> seen;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = it->path().string().substr(dir.size());
        seen[rel] = it->is_regular_file() && !it->is_symlink() ? mvxtest::read_file(it->path().string()) : "";
    }
    return seen;
}

// A directory that looks like a log directory of an earlier run, owned by
// the log user, so that only the daemon's care keeps it as it is.
void plant_victim(const std::string &dir)
{
    plant_dir(dir);
    plant_file(dir + "/log.main.txt", "precious, not a log\n");
    plant_file(dir + "/backup.0.log.main.txt.gz", "precious too");
    plant_dir(dir + "/No.1_20240101000000");
    plant_file(dir + "/No.1_20240101000000/backup.0.log.main.txt.gz", "an old set, precious");
    plant_file(dir + "/keep.txt", "keep me\n");
}

enum class Where { card_root, above_card_root, logger, set, working_file, last };

struct LinkCase {
    const char *name;
    Where where;
    bool refused;   // the location is not used, and says why
};

void PrintTo(const LinkCase &c, std::ostream *os)
{
    *os << c.name;
}

class StorageLinks : public ::testing::TestWithParam<LinkCase> {};

// Two boots, as a hostile card meets the daemon twice: nothing that the
// link leads to changes, and every line sent is stored.
TEST_P(StorageLinks, APlantedLinkRedirectsNothing)
{
    const LinkCase &c = GetParam();
    DaemonSession s;
    quick_flush(s);
    name_pruning(s);
    const std::string victim = s.sysroot() + "/victim";
    plant_victim(victim);
    std::string card = s.sysroot() + "/storage/sdcard1";
    switch (c.where) {
    case Where::card_root:
        mkdir((s.sysroot() + "/storage").c_str(), 0755);
        ASSERT_EQ(symlink(victim.c_str(), card.c_str()), 0);
        break;
    case Where::above_card_root: {
        // The card named through a directory above its root that is a link.
        const std::string elsewhere = s.sysroot() + "/elsewhere";
        plant_dir(elsewhere);
        plant_dir(elsewhere + "/sdcard1");
        ASSERT_EQ(rename(victim.c_str(), (elsewhere + "/sdcard1/logger").c_str()), 0);
        ASSERT_EQ(symlink((elsewhere + "/sdcard1/logger").c_str(), victim.c_str()), 0);
        ASSERT_EQ(symlink(elsewhere.c_str(), (s.sysroot() + "/linked").c_str()), 0);
        card = s.sysroot() + "/linked/sdcard1";
        break;
    }
    case Where::logger:
        s.make_card("sdcard1");
        ASSERT_EQ(symlink(victim.c_str(), logger_of(card).c_str()), 0);
        break;
    case Where::set:
        s.make_card("sdcard1");
        plant_dir(logger_of(card));
        plant_file(main_file(logger_of(card)), "");
        ASSERT_EQ(symlink(victim.c_str(), (logger_of(card) + "/No.1_20240101000000").c_str()), 0);
        break;
    case Where::working_file:
        s.make_card("sdcard1");
        plant_dir(logger_of(card));
        ASSERT_EQ(symlink((victim + "/log.main.txt").c_str(), main_file(logger_of(card)).c_str()), 0);
        break;
    case Where::last:
        s.make_card("sdcard1");
        s.device().make_logger_dir();
        plant_file(main_file(s.path("data/logger")), "");
        ASSERT_EQ(symlink(victim.c_str(), s.path("data/logger/last").c_str()), 0);
        break;
    }
    const std::string real_victim = std::filesystem::canonical(victim).string();
    const auto before = snapshot(real_victim);

    const Env env = {{"SECONDARY_STORAGE", card}};
    const std::vector<std::string> args = {"-c", "m", "-x", "-b", "1"};
    MainLines lines(s);
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE("boot " + std::to_string(run + 1));
        ASSERT_TRUE(boot(s, args, env));
        lines.send_batch("boot " + std::to_string(run + 1), 5);
        ASSERT_TRUE(s.wait_drained(sim::Stream::main));
        ASSERT_TRUE(wait_pruned(s));
        ASSERT_TRUE(shut_down(s));
        EXPECT_EQ(snapshot(real_victim), before) << mvxtest::tree_text(real_victim);
        if (c.refused) {
            EXPECT_NE(s.stderr_text().find(kRefused), std::string::npos) << s.stderr_text();
        }
    }
    // Every line is stored once, where logging went.
    const bool on_internal = c.refused || c.where == Where::working_file;
    EXPECT_EQ(sequence_numbers(history(on_internal ? s.path("data/logger") : logger_of(card))),
              numbers_sent(lines.sent()));
}

INSTANTIATE_TEST_SUITE_P(
    Components, StorageLinks,
    ::testing::Values(LinkCase{"CardRoot", Where::card_root, true},
                      LinkCase{"AboveTheCardRoot", Where::above_card_root, true},
                      LinkCase{"Logger", Where::logger, true}, LinkCase{"ASet", Where::set, false},
                      LinkCase{"AWorkingFile", Where::working_file, false}, LinkCase{"Last", Where::last, false}),
    [](const ::testing::TestParamInfo<LinkCase> &info) { return std::string(info.param.name); });

// A set being pruned is swapped for a link while its removal is held after
// its first file: the removal goes on in the set it opened, wherever that
// now is, and nothing where the link points is removed.
TEST(StorageLinksPrune, ASetSwappedForALinkDuringItsRemovalRedirectsNothing)
{
    constexpr int kFiles = 40;
    DaemonSession s;
    quick_flush(s);
    name_pruning(s);
    s.device().write_file("morvex-host/storage-pause-ms", "1500");
    const std::string card = s.make_card("sdcard1");
    const std::string log_dir = logger_of(card);
    const std::string doomed = log_dir + "/No.1_20240101000000";
    const std::string victim = s.sysroot() + "/victim";
    plant_dir(log_dir);
    plant_file(main_file(log_dir), "");
    plant_dir(doomed);
    plant_dir(log_dir + "/No.2_20240102000000");
    plant_dir(victim);
    for (int n = 0; n < kFiles; n++) {
        const std::string name = "/backup." + std::to_string(n) + ".log.main.txt.gz";
        plant_file(doomed + name, "pruned");
        plant_file(victim + name, "precious");
    }
    const auto before = snapshot(victim);

    RunMarks marks = marks_before_start(s);
    s.start({"-c", "m", "-x", "-b", "2"}, {{"SECONDARY_STORAGE", card}});
    ASSERT_TRUE(mvxtest::wait_until([&] { return read_order(doomed).size() < static_cast<size_t>(kFiles); }))
        << mvxtest::tree_text(log_dir);
    const std::string moved = log_dir + "/moved-away";
    ASSERT_EQ(rename(doomed.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), doomed.c_str()), 0);
    ASSERT_TRUE(wait_ready(s, marks));
    ASSERT_TRUE(wait_pruned(s));
    ASSERT_TRUE(shut_down(s));

    EXPECT_EQ(snapshot(victim), before);
    EXPECT_EQ(read_order(moved), std::vector<std::string>{}) << "the removal went on in the set it opened";
}

}  // namespace
