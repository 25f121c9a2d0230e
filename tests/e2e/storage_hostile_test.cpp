// Storage that someone else has written to: a link or a FIFO in place of a
// working file or of a compression's temporary output, names too long for
// the daemon's paths, and a daemon started with its standard input closed,
// whose files may get descriptor 0.
#include "tests/e2e/storage_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace storage_e2e;

const std::string kPrecious = "precious, not a log\n";

// A file outside the log directories that the log user could write to, so
// that only the daemon's care keeps lines out of it.
std::string make_victim(DaemonSession &s)
{
    std::string victim = s.sysroot() + "/victim.txt";
    plant_file(victim, kPrecious);
    return victim;
}

enum class Plant { link, fifo };

void plant_working_file(const std::string &path, Plant plant, const std::string &victim)
{
    if (plant == Plant::link) {
        ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0) << path;
    } else {
        ASSERT_EQ(mkfifo(path.c_str(), 0660), 0) << path;
    }
    own_as_log_user(path);
}

struct PlantCase {
    const char *name;
    bool on_card;   // else in the internal log directory
    Plant plant;
};

void PrintTo(const PlantCase &c, std::ostream *os)
{
    *os << c.name;
}

class StorageHostilePlant : public ::testing::TestWithParam<PlantCase> {};

// A working file that is no plain file is never opened as one: no line goes
// where a link points, and a FIFO does not hold the daemon in its open. On a
// card logging falls back to internal storage; internal storage has no
// fall-back, and the daemon reports its setup error and ends.
TEST_P(StorageHostilePlant, WorkingFileThatIsNoPlainFileIsNotOpened)
{
    const PlantCase &c = GetParam();
    DaemonSession s;
    quick_flush(s);
    std::string victim = make_victim(s);
    std::string card = s.make_card("sdcard1");
    std::string log_dir = c.on_card ? logger_of(card) : s.path("data/logger");
    if (c.on_card)
        plant_dir(log_dir);
    else
        s.device().make_logger_dir();
    plant_working_file(main_file(log_dir), c.plant, victim);

    std::string internal = main_file(s.path("data/logger"));
    if (c.on_card) {
        ASSERT_TRUE(boot(s, {"-c", "m", "-x"}, {{"SECONDARY_STORAGE", card}}));
        MainLines lines(s);
        ASSERT_TRUE(mvxtest::wait_file_contains(internal, lines.send("lands on internal storage"))) << s.stderr_text();
        EXPECT_EQ(mvxtest::count_of(s.stderr_text(),
                                    daemon_line('E', s.pid(), "Output setup in morvex_io_boot_finish failed.")),
                  1u)
            << s.stderr_text();
        ASSERT_TRUE(shut_down(s));
    } else {
        s.start({"-c", "m"});
        sim::ExitStatus st = s.wait_exit();
        EXPECT_TRUE(st.exited && st.code == 0) << st.text() << "\n" << s.stderr_text();
        EXPECT_NE(s.stderr_text().find(daemon_line('E', s.pid(), "Error in morvex setup.")), std::string::npos)
            << s.stderr_text();
    }
    EXPECT_EQ(mvxtest::read_file(victim), kPrecious);
    struct stat st {};
    ASSERT_EQ(lstat(main_file(log_dir).c_str(), &st), 0);
    EXPECT_EQ(c.plant == Plant::link ? S_ISLNK(st.st_mode) : S_ISFIFO(st.st_mode), true) << "left as it was";
}

INSTANTIATE_TEST_SUITE_P(Plants, StorageHostilePlant,
                         ::testing::Values(PlantCase{"InternalLink", false, Plant::link},
                                           PlantCase{"InternalFifo", false, Plant::fifo},
                                           PlantCase{"CardLink", true, Plant::link},
                                           PlantCase{"CardFifo", true, Plant::fifo}),
                         [](const ::testing::TestParamInfo<PlantCase> &info) { return std::string(info.param.name); });

// Carrying the working files onto a card whose working file is a link: the
// copy does not go through it, and the file it would have been carried from
// stays with every line.
TEST(StorageHostileCarry, CopyNeverFollowsALinkOnTheCard)
{
    DaemonSession s;
    quick_flush(s);
    std::string victim = make_victim(s);
    std::string card = s.sysroot() + "/storage/sdcard1";
    std::string internal = main_file(s.path("data/logger"));
    ASSERT_TRUE(boot(s, {"-c", "m", "-x", "-q"}, {{"SECONDARY_STORAGE", card}}));
    MainLines lines(s);
    ASSERT_TRUE(mvxtest::wait_file_contains(internal, lines.send_batch("before the card", 3)));

    s.make_card("sdcard1");
    plant_dir(logger_of(card));
    plant_working_file(main_file(logger_of(card)), Plant::link, victim);
    ASSERT_TRUE(broadcast(s, {mounted(card)}));
    ASSERT_TRUE(mvxtest::wait_file_contains(internal, lines.send_batch("after the broadcast", 3)))
        << mvxtest::tree_text(s.sysroot());
    ASSERT_TRUE(shut_down(s));
    EXPECT_EQ(mvxtest::read_file(victim), kPrecious);
    EXPECT_EQ(sequence_numbers(mvxtest::read_file(internal)), numbers_sent(lines.sent()));
}

// FIFOs and hard links planted in an archive set as the temporary outputs
// of the files that the start compresses there. Recovery queues a file when
// it reads its name and then leaves the temporary name to the job, so the
// plants that count are those read after their file; half of them are made
// first and half last, so that some are, whatever order the file system
// reads a directory in. The child makes each name anew: it never waits in a
// FIFO's open (which would hold every later compression, the next
// rotation's wait and so SIGTERM), and never writes into the file a hard
// link leads to.
TEST(StorageHostileTemporary, APlantedTemporaryOutputIsMadeAnew)
{
    DaemonSession s;
    quick_flush(s);
    std::string victim = make_victim(s);
    std::string card = s.make_card("sdcard1");
    std::string log_dir = logger_of(card);
    plant_dir(log_dir);
    const std::string set = log_dir + "/No.1_20240101000000";
    plant_dir(set);
    std::vector<std::string> names;
    for (const char *stream : {"main", "radio", "events", "system", "kernel"}) {
        names.push_back(std::string("log.") + stream + ".txt");
        for (int n = 1; n <= 3; n++)
            names.push_back("backup." + std::to_string(n) + ".log." + stream + ".txt");
    }
    for (size_t i = 0; i < names.size(); i++) {
        const std::string plain = set + "/" + names[i];
        const std::string temp = plain + ".part";
        const bool plain_first = (i / 2) % 2 == 0;
        if (plain_first)
            plant_file(plain, "earlier " + names[i] + "\n");
        if (i % 2 == 0) {
            ASSERT_EQ(mkfifo(temp.c_str(), 0660), 0) << temp;
        } else {
            ASSERT_EQ(link(victim.c_str(), temp.c_str()), 0) << temp;
        }
        own_as_log_user(temp);
        if (!plain_first)
            plant_file(plain, "earlier " + names[i] + "\n");
    }
    const std::vector<std::string> order = read_order(set);
    auto read_before_its_temp = [&](size_t i) {
        auto plain = std::find(order.begin(), order.end(), names[i]);
        return plain < std::find(order.begin(), order.end(), names[i] + ".part");
    };
    bool fifo_after = false;
    bool link_after = false;
    for (size_t i = 0; i < names.size(); i++) {
        if (read_before_its_temp(i))
            (i % 2 == 0 ? fifo_after : link_after) = true;
    }
    ASSERT_TRUE(fifo_after && link_after) << "no plant is read after its file here";

    MainLines lines(s);
    ASSERT_TRUE(boot(s, {"-c", "m", "-x", "-s", "1"}, {{"SECONDARY_STORAGE", card}}));
    ASSERT_TRUE(mvxtest::wait_compression_done(log_dir)) << mvxtest::tree_text(log_dir);
    for (const std::string &name : names)
        EXPECT_EQ(mvxtest::read_gzip(set + "/" + name + ".gz"), "earlier " + name + "\n") << name;
    EXPECT_EQ(mvxtest::read_file(victim), kPrecious);

    // Rotations and their compressions go on, and SIGTERM ends the daemon.
    std::string last = lines.send_batch("rotated", 600, 2000);
    ASSERT_TRUE(s.wait_stderr_contains("morvex_logfile_max=")) << s.stderr_text();
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(log_dir), last));
    ASSERT_TRUE(mvxtest::wait_compression_done(log_dir)) << mvxtest::tree_text(log_dir);
    ASSERT_TRUE(shut_down(s));
    EXPECT_EQ(mvxtest::read_file(victim), kPrecious);
    EXPECT_EQ(s.stderr_text().find("failed"), std::string::npos) << s.stderr_text();
    EXPECT_EQ(sequence_numbers(history(log_dir)), numbers_sent(lines.sent()));
}

// A name in the card's log directory too long for a path buffer, with "No."
// in it, is no archive set: archiving makes the next numbered set as usual
// and leaves "last" (and the long name) alone.
TEST(StorageHostileNames, NameTooLongForAPathIsPassedOver)
{
    DaemonSession s;
    quick_flush(s);
    std::string card = s.make_card("sdcard1");
    std::string log_dir = logger_of(card);
    plant_dir(log_dir);
    for (const char *set : {"No.1_20240101000000", "No.2_20240102000000", "last"})
        plant_dir(log_dir + "/" + set);
    plant_file(log_dir + "/last/log.main.txt.gz", "");
    std::string long_name = "No.0_" + std::string(250, 'n');
    ASSERT_GT(log_dir.size() + 1 + long_name.size(), size_t{255});   // the daemon's path buffer
    plant_dir(log_dir + "/" + long_name);
    plant_file(main_file(log_dir), "what the earlier run wrote\n");
    std::string last_before = mvxtest::read_file(log_dir + "/last/log.main.txt.gz");

    ASSERT_TRUE(boot(s, {"-c", "m", "-x"}, {{"SECONDARY_STORAGE", card}}));
    ASSERT_TRUE(mvxtest::wait_compression_done(log_dir));
    std::vector<std::string> sets = numbered_sets(log_dir);
    ASSERT_EQ(sets.size(), 3u) << mvxtest::tree_text(log_dir);
    EXPECT_EQ(mvxtest::read_gzip(log_dir + "/" + sets.back() + "/log.main.txt.gz"), "what the earlier run wrote\n");
    EXPECT_EQ(mvxtest::read_file(log_dir + "/last/log.main.txt.gz"), last_before);
    EXPECT_TRUE(mvxtest::file_exists(log_dir + "/" + long_name));
    ASSERT_TRUE(shut_down(s));
}

// A plain file planted as "last", the one archive set of internal storage:
// there is no set to move the earlier run into, so it stays where it is and
// is written on, and the file planted is left alone.
TEST(StorageHostileNames, APlainFileAsLastKeepsTheEarlierRunWhereItIs)
{
    DaemonSession s;
    quick_flush(s);
    s.device().make_logger_dir();
    const std::string log_dir = s.path("data/logger");
    const std::string earlier = "01-01 00:00:00.000  1000  1000 I Earlier : where the earlier run stopped\n";
    plant_file(main_file(log_dir), earlier);
    plant_file(log_dir + "/last", kPrecious);
    MainLines lines(s);
    ASSERT_TRUE(boot(s, {"-c", "m"}, {}));
    std::string last = lines.send_batch("after the start", 3);
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(log_dir), last));
    ASSERT_TRUE(shut_down(s));
    std::string text = mvxtest::read_file(main_file(log_dir));
    EXPECT_EQ(text.substr(0, earlier.size()), earlier);
    EXPECT_EQ(sequence_numbers(text), numbers_sent(lines.sent()));
    EXPECT_EQ(mvxtest::read_file(log_dir + "/last"), kPrecious);
}

// A folder planted on a card under the name that the next backup of the
// main log takes: its rotation cannot rename the working file there, so it
// keeps it and writes on; no line is lost.
TEST(StorageHostileNames, AFolderAtTheNextBackupsNameCostsNoLine)
{
    DaemonSession s;
    quick_flush(s);
    std::string card = s.make_card("sdcard1");
    std::string log_dir = logger_of(card);
    plant_dir(log_dir);
    plant_dir(log_dir + "/backup.0.log.main.txt");
    plant_file(log_dir + "/backup.0.log.main.txt/inside", kPrecious);
    MainLines lines(s);
    ASSERT_TRUE(boot(s, {"-c", "m", "-x", "-s", "1"}, {{"SECONDARY_STORAGE", card}}));
    lines.send_batch("before the rotation", 600, 2000);
    ASSERT_TRUE(s.wait_stderr_contains("morvex_logfile_max=")) << s.stderr_text();
    std::string last = lines.send("after the rotation");
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(log_dir), last)) << mvxtest::tree_text(log_dir);
    ASSERT_TRUE(shut_down(s));
    EXPECT_EQ(sequence_numbers(mvxtest::read_file(main_file(log_dir))), numbers_sent(lines.sent()))
        << mvxtest::tree_text(log_dir);
    EXPECT_EQ(mvxtest::read_file(log_dir + "/backup.0.log.main.txt/inside"), kPrecious);
}

// Started with standard input closed, the daemon may get descriptor 0 for a
// working file; leaving the card must close it like the others, or the card
// stays busy with a file the daemon no longer writes.
TEST(StorageHostileDescriptors, DescriptorZeroIsClosedWhenLoggingMoves)
{
    DaemonSession s;
    quick_flush(s);
    std::string card = s.make_card("sdcard1");
    std::string card_file = main_file(logger_of(card));
    RunMarks marks = marks_before_start(s);
    mvxtest::StartOptions closed_stdin;
    closed_stdin.stdin_closed = true;
    s.start({"-c", "m", "-x"}, {{"SECONDARY_STORAGE", card}}, closed_stdin);
    ASSERT_TRUE(wait_ready(s, marks));
    char resolved[PATH_MAX];
    char target[PATH_MAX] = {};
    ssize_t n = readlink(("/proc/" + std::to_string(s.pid()) + "/fd/0").c_str(), target, sizeof target - 1);
    if (n <= 0 || realpath(card_file.c_str(), resolved) == nullptr || std::string(target) != resolved)
        GTEST_SKIP() << "descriptor 0 went to " << (n > 0 ? target : "nothing") << " here, not to a working file";

    ASSERT_TRUE(broadcast(s, {unmounting(card)}));
    MainLines lines(s);
    std::string internal = main_file(s.path("data/logger"));
    ASSERT_TRUE(mvxtest::wait_file_contains(internal, lines.send("after the card went")));
    for (const std::string &name : read_order(logger_of(card)))
        EXPECT_FALSE(has_open(s.pid(), logger_of(card) + "/" + name)) << name;
    ASSERT_TRUE(shut_down(s));
}

}  // namespace
