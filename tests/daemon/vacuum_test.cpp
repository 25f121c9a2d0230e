// Making room on a full storage: which names are rotation backups, and the
// order in which they go.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "files/compress_queue.h"
#include "files/files.h"
#include "files/files_testing.h"
#include "tests/daemon/storage_fixture.h"

namespace {

using namespace morvex_test;

// The whole name has to match: "backup.", a number in plain digits, a working file's name, then
// nothing or ".gz". Anything before, after or missing gives -1, which no real number can be
// mistaken for, since a minus sign is refused too.
TEST(BackupNumber, OnlyBackupsOfTheWorkingFilesHaveOne)
{
    struct Case {
        const char *name;
        int number;
    };
    // The number must fit an int: 2147483647 is the largest taken, and one more gives -1 instead
    // of wrapping round. Leading zeros are allowed, so "007" is 7.
    const Case cases[] = {
        {"backup.0.log.main.txt.gz", 0},
        {"backup.12.log.kernel.txt", 12},   // not compressed (yet)
        {"backup.007.log.radio.txt.gz", 7},
        {"backup.2147483647.log.events.txt.gz", 2147483647},
        {"backup.2147483648.log.events.txt.gz", -1},
        {"backup.99999999999999999999.log.main.txt.gz", -1},
        {"backup.3.log.radio.txt.gz.part", -1},   // a compression's own file
        {"backup.3.log.radio.txt.part", -1},
        {"backup.1.log.main.txt.gz.gz", -1},
        {"backup.1.log.main.txt.gzip", -1},
        {"backup.1.log.other.txt.gz", -1},
        {"backup..log.main.txt.gz", -1},
        {"backup.-1.log.main.txt", -1},
        {"backup.1.", -1},
        {"backup.1", -1},
        {"backup.", -1},
        {"backup.1.log.main.txt/", -1},
        {"xbackup.1.log.main.txt", -1},
        {"Backup.1.log.main.txt", -1},
        {"log.main.txt", -1},
        {"log.main.txt.gz", -1},
        {"No.1_20240101000000", -1},
        {"", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(backup_number(c.name), c.number) << c.name;
}

class VacuumTest : public StorageTest {
protected:
    // Compressions still queued or running are brought to an end first, so that none works on a
    // test's files while the base fixture tears down.
    void TearDown() override
    {
        compression_finish_all();
        StorageTest::TearDown();
    }
};

// Each call removes the files of one number only, the highest that has a file it can remove, and
// returns how many went.
TEST_F(VacuumTest, HighestNumberGoesFirstForEveryStreamAtOnce)
{
    make_log_dir(LOC_INTERNAL);
    std::string dir = log_dir(LOC_INTERNAL);
    auto backup = [&](int n, const char *file, const char *suffix) {
        return dir + "/backup." + std::to_string(n) + "." + file + suffix;
    };
    for (int n = 0; n < 3; n++)
        for (const ChannelName &f : channel_file_names)
            write_file(backup(n, f.text, ".gz"), "backup\n");
    write_file(backup(2, "log.radio.txt", ""), "not compressed\n");   // counts as number 2
    write_file(backup(5, "log.main.txt", ".gz"), "one stream only\n");
    // Names that only look like backups, and a number that cannot go.
    ASSERT_EQ(mkdir(backup(7, "log.main.txt", ".gz").c_str(), 0750), 0);
    const std::vector<std::string> kept = {
        "backup.7.log.main.txt.gz",    "backup.9.log.main.txt.gz.part", "backup.9.notes.txt",
        "log.events.txt",              "log.kernel.txt",                "log.main.txt",
        "log.radio.txt",               "log.system.txt",                "last",
        "No.3_20240101000000",         "log.crash.txt",
    };
    write_file(dir + "/backup.9.log.main.txt.gz.part", "being compressed\n");
    write_file(dir + "/backup.9.notes.txt", "someone else's\n");
    // The place of a name in channel_file_names is its channel index, which log_file takes.
    for (const ChannelName &f : channel_file_names)
        write_file(log_file(LOC_INTERNAL, int(&f - channel_file_names.data())), "working\n");
    // Number 8 would go before 5 if the search went down into these sets; only the log directory
    // itself counts.
    for (const char *set : {"last", "No.3_20240101000000"}) {
        ASSERT_EQ(mkdir((dir + "/" + set).c_str(), 0750), 0);
        write_file(dir + "/" + set + "/backup.8.log.main.txt.gz", "archived\n");
    }

    struct Step {
        int removed;
        int number_gone;   // -1: none
    };
    // One call per step. Number 5 has one file; number 2 has the six compressed ones and the plain
    // radio backup, so 7; numbers 1 and 0 have six each. After that a call finds nothing and
    // returns 0, however often it is repeated.
    const Step steps[] = {{1, 5}, {7, 2}, {6, 1}, {6, 0}, {0, -1}, {0, -1}};
    for (const Step &step : steps) {
        EXPECT_EQ(vacuum_oldest_backups(LOC_INTERNAL), step.removed) << "number " << step.number_gone;
        for (const ChannelName &f : channel_file_names) {
            if (step.number_gone >= 0) {
                EXPECT_FALSE(exists(backup(step.number_gone, f.text, ".gz"))) << f.text;
            }
            if (step.number_gone > 0) {
                EXPECT_TRUE(exists(backup(0, f.text, ".gz"))) << "lower numbers stay";
            }
        }
    }
    // This comparison also catches what the steps don't look at, such as the plain radio backup of
    // number 2 being left behind.
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(dir), expected);
    EXPECT_EQ(read_file(dir + "/last/backup.8.log.main.txt.gz"), "archived\n");
    EXPECT_EQ(read_file(dir + "/No.3_20240101000000/backup.8.log.main.txt.gz"), "archived\n");
    EXPECT_EQ(read_file(log_file(LOC_INTERNAL, CH_MAIN)), "working\n");
}

// A backup that a compression still reads, or whose output it writes, is
// never removed for room: its number is passed over for the next lower one,
// and once the compression has ended it goes like the others.
TEST_F(VacuumTest, ABackupACompressionHoldsStays)
{
    make_log_dir(LOC_INTERNAL);
    std::string dir = log_dir(LOC_INTERNAL);
    for (int n = 0; n < 2; n++)
        for (const ChannelName &f : channel_file_names)
            write_file(dir + "/backup." + std::to_string(n) + "." + f.text + ".gz", "backup\n");
    std::string held = dir + "/backup.2.log.main.txt";
    write_file(held, "being compressed\n");
    ASSERT_EQ(queue_compression(held.c_str(), JOB_COMPRESS, FROM_ROTATION), 0);

    // Number 2 is the highest but held, so the same call goes on to number 1 and stops there,
    // leaving number 0.
    EXPECT_EQ(vacuum_oldest_backups(LOC_INTERNAL), LOG_CHANNEL_COUNT) << "number 1 goes, number 2 is held";
    EXPECT_EQ(read_file(held), "being compressed\n");
    EXPECT_TRUE(exists(dir + "/backup.0.log.main.txt.gz"));

    compression_finish_all();
    ASSERT_TRUE(exists(held + ".gz"));
    // The count of 1 shows that the finished compression left only the .gz under number 2.
    EXPECT_EQ(vacuum_oldest_backups(LOC_INTERNAL), 1);
    EXPECT_FALSE(exists(held + ".gz"));
    EXPECT_FALSE(exists(held));
}

// A backup left plain because there was no room to compress it is
// compressed once the vacuum has made room, so that a full storage keeps as
// much history as it can hold.
TEST_F(VacuumTest, RoomMadeLetsThePlainBackupsBeCompressed)
{
    make_log_dir(LOC_INTERNAL);
    std::string dir = log_dir(LOC_INTERNAL);
    for (const ChannelName &f : channel_file_names)
        write_file(dir + "/backup.3." + f.text + ".gz", "oldest\n");
    std::string plain = dir + "/backup.0.log.main.txt";
    write_file(plain, "no room to compress it then\n");

    // Only number 3 goes. The test queues no compression itself: this call has to do it for the
    // plain backup, and the wait below lets it end.
    EXPECT_EQ(vacuum_oldest_backups(LOC_INTERNAL), LOG_CHANNEL_COUNT);
    compression_finish_all();
    EXPECT_EQ(gunzip(plain + ".gz"), "no room to compress it then\n");
    EXPECT_FALSE(exists(plain));
}

TEST_F(VacuumTest, NothingToRemoveWithoutALogDirectory)
{
    EXPECT_EQ(vacuum_oldest_backups(LOC_INTERNAL), 0) << "not made yet";
    drop_location(LOC_EXTERNAL);
    EXPECT_EQ(vacuum_oldest_backups(LOC_EXTERNAL), 0);
    // A location value outside the named ones gets 0 too, like a place without a directory.
    EXPECT_EQ(vacuum_oldest_backups(static_cast<StorageLocation>(7)), 0);
}

}  // namespace
