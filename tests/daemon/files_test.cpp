// The working log set, its size limit, rotation into compressed backups and
// the compression command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "files/files.h"
#include "files/files_testing.h"
#include "tests/daemon/storage_fixture.h"

using namespace morvex_test;

namespace {

// Helpers for tests that write through the descriptors in the shared channels array, rotate the
// set and read the backups back. A test calls morvex_output_setup first, as that call opens the
// descriptors write_to_set uses.
class OutputTest : public StorageTest {
protected:
    // Each line ends in the channel's index, so text that lands in another channel's file shows
    // up. A failed ASSERT here leaves only this helper, not the test that called it.
    void write_to_set(const std::string &tag)
    {
        for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
            std::string line = tag + "-" + std::to_string(i) + "\n";
            ASSERT_EQ(write(channels[i].out_fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        }
    }

    // What the flush does when the limit is reached; then the compressions
    // that the event loop would see to.
    void rotate(StorageLocation loc)
    {
        // An open descriptor follows its file through a rename, so the set is closed first. Setup
        // then opens new working files under the names the rotation freed.
        close_outputs();
        rotate_all_files(loc);
        ASSERT_EQ(morvex_output_setup(loc), 0);
        // Without this wait the .gz files that the tests read next might not be there yet.
        compression_finish_all();
    }

    // n is the backup's age, 0 being the newest, and i the channel: n = 2 and i = 0 give
    // "backup.2.log.main.txt.gz" in the log directory.
    std::string backup(StorageLocation loc, int n, int i) const
    {
        return log_dir(loc) + "/backup." + std::to_string(n) + "." + channel_file_names[i].text + ".gz";
    }

    // Each file of the location has exactly these backups, newest first, as
    // written by write_to_set with these tags.
    void expect_backups(StorageLocation loc, const std::vector<std::string> &tags) const
    {
        // With the tags {"int2", "int1"}, backup 0 of channel 3 must hold "int2-3" and backup 1
        // "int1-3".
        for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
            for (size_t n = 0; n < tags.size(); n++) {
                EXPECT_EQ(gunzip(backup(loc, int(n), i)), tags[n] + "-" + std::to_string(i) + "\n") << n << " " << i;
                EXPECT_EQ(mode_of(backup(loc, int(n), i)), 0640u);
            }
            // The first number after the expected ones must be free, so a backup too many fails as
            // well as one too few.
            EXPECT_FALSE(exists(backup(loc, int(tags.size()), i)));
            EXPECT_FALSE(exists(log_dir(loc) + "/backup.0." + channel_file_names[i].text)) << "left uncompressed";
        }
    }
};

TEST_F(OutputTest, SizeLimitPerLocationAndSetSize)
{
    // The internal location has 10 MB (10 * 1048576) whatever the set size. The others take the
    // set size in MB from 1 to 1000, both ends included, and fall back to 50 MB (52428800) outside
    // that range. loc is a plain int so that 3 and -1 can be tried too: they get the 50 MB
    // although 20 is in range.
    struct Case {
        int loc;
        int32_t set_size_mb;
        int32_t limit;
    } cases[] = {
        {LOC_INTERNAL, 50, 10485760},   {LOC_INTERNAL, 1, 10485760},       {LOC_INTERNAL, 2000, 10485760},
        {LOC_EXTERNAL, 1, 1048576},     {LOC_EXTERNAL, 1000, 1048576000},  {LOC_EXTERNAL, 1001, 52428800},
        {LOC_EXTERNAL, 0, 52428800},    {LOC_EXTERNAL, -5, 52428800},      {LOC_SECONDARY, 20, 20971520},
        {LOC_SECONDARY, 1001, 52428800}, {3, 20, 52428800},                {-1, 20, 52428800},
    };
    for (const Case &c : cases) {
        config.set_size_mb = c.set_size_mb;
        EXPECT_EQ(size_limit_for(static_cast<StorageLocation>(c.loc)), c.limit)
            << "location " << c.loc << ", -s " << c.set_size_mb;
    }
}

TEST_F(OutputTest, SetupCreatesDirectoryAndFiveEmptyFiles)
{
    ASSERT_EQ(morvex_output_setup(LOC_EXTERNAL), 0);
    EXPECT_EQ(mode_of(log_dir(LOC_EXTERNAL)), 0750u);
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        EXPECT_GE(channels[i].out_fd, 0);
        EXPECT_EQ(mode_of(log_file(LOC_EXTERNAL, i)), 0640u) << i;
        EXPECT_EQ(read_file(log_file(LOC_EXTERNAL, i)), "");
    }
    EXPECT_TRUE(open_in(LOC_EXTERNAL));
}

TEST_F(OutputTest, SetupAppendsToWhatTheFilesHold)
{
    fill_working_files(LOC_INTERNAL, "earlier ");
    ASSERT_EQ(morvex_output_setup(LOC_INTERNAL), 0);
    write_to_set("new");
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        // For the main channel this is "earlier log.main.txt", then "new-0". An open that
        // truncated, or wrote from the start of the file, would lose the first line.
        EXPECT_EQ(read_file(log_file(LOC_INTERNAL, i)),
                  std::string("earlier ") + channel_file_names[i].text + "\nnew-" + std::to_string(i) + "\n");
    }
}

TEST_F(OutputTest, SetupWithoutLogDirectoryTouchesNothing)
{
    drop_location(LOC_SECONDARY);
    channels[CH_MAIN].out_fd = 1234;   // never a real descriptor here; must stay as it is
    EXPECT_EQ(morvex_output_setup(LOC_SECONDARY), -1);
    // 7 lies outside the locations, and is refused in the same way as a location without a log
    // directory.
    EXPECT_EQ(morvex_output_setup(static_cast<StorageLocation>(7)), -1);
    EXPECT_EQ(channels[CH_MAIN].out_fd, 1234);
    for (int i = 1; i < LOG_CHANNEL_COUNT; i++)
        EXPECT_EQ(channels[i].out_fd, -1);
    // 1234 was never opened, so it is taken out before a later close can be aimed at it.
    channels[CH_MAIN].out_fd = -1;
}

TEST_F(OutputTest, SetupInReadOnlyDirectoryOpensNothing)
{
    make_log_dir(LOC_EXTERNAL);
    // Permission bits do not hold back root, for one, so the test is skipped where the directory
    // stays writable.
    if (!make_unwritable(log_dir(LOC_EXTERNAL)))
        GTEST_SKIP() << "cannot make a directory unwritable here";
    // A different number for each channel, 1000 upwards, shows any entry that the failing setup
    // overwrites, clears or swaps.
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
        channels[i].out_fd = 1000 + i;
    EXPECT_EQ(morvex_output_setup(LOC_EXTERNAL), -1);
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        EXPECT_EQ(channels[i].out_fd, 1000 + i);
        channels[i].out_fd = -1;
    }
    EXPECT_TRUE(entries(log_dir(LOC_EXTERNAL)).empty());
    // Removing a directory's entries needs write permission on it, so this is given back for the
    // cleanup.
    make_writable(log_dir(LOC_EXTERNAL));
}

TEST_F(OutputTest, FailingOpenClosesTheFilesItOpened)
{
    make_log_dir(LOC_INTERNAL);
    // Opening a directory for writing fails even for root, so unlike a permission change this
    // works for any user.
    ASSERT_EQ(mkdir(log_file(LOC_INTERNAL, CH_EVENTS).c_str(), 0750), 0);   // cannot be opened for writing
    // Counted just before the call, so an equal count afterwards means that files opened before
    // the failing one were closed again.
    int before = open_descriptor_count();
    EXPECT_EQ(morvex_output_setup(LOC_INTERNAL), -1);
    EXPECT_EQ(open_descriptor_count(), before);
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
        EXPECT_EQ(channels[i].out_fd, -1) << i;
}

// A daemon started with its standard input closed gets descriptor 0 for a
// working file: it is closed like the others.
TEST_F(OutputTest, CloseOutputsClosesDescriptorZeroToo)
{
    ASSERT_EQ(morvex_output_setup(LOC_INTERNAL), 0);
    int opened[LOG_CHANNEL_COUNT];
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
        opened[i] = channels[i].out_fd;
    // The test borrows descriptor 0, so the real standard input is kept aside and put back below.
    int saved_stdin = dup(0);
    ASSERT_GE(saved_stdin, 0);
    ASSERT_EQ(dup2(opened[CH_RADIO], 0), 0);
    // The radio file now stays open through descriptor 0 alone, as if open() had returned 0 for
    // it.
    close(opened[CH_RADIO]);
    channels[CH_RADIO].out_fd = 0;
    // The system channel has no open file when close_outputs runs, which covers an entry of -1
    // among open ones.
    channels[CH_SYSTEM].out_fd = -1;
    close(opened[CH_SYSTEM]);
    close_outputs();
    // This has to be read before the dup2 below, which opens descriptor 0 again.
    bool zero_closed = fcntl(0, F_GETFD) == -1;
    dup2(saved_stdin, 0);
    close(saved_stdin);
    EXPECT_TRUE(zero_closed) << "descriptor 0 was left open";
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        EXPECT_EQ(channels[i].out_fd, -1);
        // The test closed these two numbers itself, so their state would say nothing about
        // close_outputs.
        if (i != CH_RADIO && i != CH_SYSTEM) {
            EXPECT_EQ(fcntl(opened[i], F_GETFD), -1) << "channel " << i << " left open";
        }
    }
}

TEST_F(OutputTest, RotationsShiftBackupsUp)
{
    ASSERT_EQ(morvex_output_setup(LOC_INTERNAL), 0);
    const char *rounds[] = {"first", "second", "third"};
    for (const char *round : rounds) {
        write_to_set(round);
        rotate(LOC_INTERNAL);
    }
    // The counter goes up by one for each file rotated, not for each set: three rounds of five
    // files make 15.
    EXPECT_EQ(backup_counter, 3 * LOG_CHANNEL_COUNT);
    expect_backups(LOC_INTERNAL, {"third", "second", "first"});
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
        EXPECT_EQ(read_file(log_file(LOC_INTERNAL, i)), "");
    EXPECT_TRUE(open_in(LOC_INTERNAL));
}

TEST_F(OutputTest, EmptyFileBecomesEmptyBackup)
{
    ASSERT_EQ(morvex_output_setup(LOC_INTERNAL), 0);
    rotate(LOC_INTERNAL);
    // gunzip gives an optional, so an empty text is not the same as no result: the backup has to
    // exist and unpack to nothing.
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
        EXPECT_EQ(gunzip(backup(LOC_INTERNAL, 0, i)), "");
}

TEST_F(OutputTest, NumberingGoesOnAfterVisitingAnotherLocation)
{
    // One counter serves every location. It stands at 5 after "int1" and at 10 after "ext1", so
    // the last rotation still finds the internal backup 0 and moves it to 1 rather than
    // overwriting it.
    ASSERT_EQ(morvex_output_setup(LOC_INTERNAL), 0);
    write_to_set("int1");
    rotate(LOC_INTERNAL);
    // rotate leaves the set open in the location it rotated, so it is closed before setup opens
    // another one.
    close_outputs();
    ASSERT_EQ(morvex_output_setup(LOC_EXTERNAL), 0);
    write_to_set("ext1");
    rotate(LOC_EXTERNAL);
    close_outputs();
    ASSERT_EQ(morvex_output_setup(LOC_INTERNAL), 0);
    write_to_set("int2");
    rotate(LOC_INTERNAL);
    expect_backups(LOC_INTERNAL, {"int2", "int1"});
    expect_backups(LOC_EXTERNAL, {"ext1"});
}

TEST_F(OutputTest, WorkingFileDeletedBehindTheDaemonsBack)
{
    ASSERT_EQ(morvex_output_setup(LOC_INTERNAL), 0);
    write_to_set("kept");
    close_outputs();
    ASSERT_EQ(unlink(log_file(LOC_INTERNAL, CH_RADIO).c_str()), 0);
    // With the counter at 0 no backup of a file is shifted, so only the
    // missing working file can make a rotation fail.
    struct Step {
        int channel;
        int result;
    } steps[] = {{CH_RADIO, -1}, {CH_MAIN, 0}};
    for (const Step &s : steps) {
        backup_counter = 0;
        EXPECT_EQ(rotate_channel_file(s.channel, LOC_INTERNAL), s.result) << s.channel;
    }
    compression_finish_all();
    EXPECT_FALSE(exists(backup(LOC_INTERNAL, 0, CH_RADIO)));
    EXPECT_FALSE(exists(log_dir(LOC_INTERNAL) + "/backup.0.log.radio.txt"));
    EXPECT_EQ(gunzip(backup(LOC_INTERNAL, 0, CH_MAIN)), "kept-0\n");

    // The whole set: the other four still rotate.
    ASSERT_EQ(morvex_output_setup(LOC_INTERNAL), 0);
    write_to_set("again");
    close_outputs();
    ASSERT_EQ(unlink(log_file(LOC_INTERNAL, CH_SYSTEM).c_str()), 0);
    // Setup made the main and radio files anew and appended to the rest. Only the system file is
    // missing now, and its failure must not stop the channels around it.
    EXPECT_LT(rotate_all_files(LOC_INTERNAL), 0);
    compression_finish_all();
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
        if (i == CH_SYSTEM) {
            // The system text went with the unlinked file, and no earlier rotation had made a
            // backup of it, so number 0 stays free.
            EXPECT_FALSE(exists(backup(LOC_INTERNAL, 0, i)));
        }
        else {
            // the files that did not take part in the single rotations above still hold their first line
            std::string first = i == CH_MAIN || i == CH_RADIO ? "" : "kept-" + std::to_string(i) + "\n";
            // Events, for one, holds its "kept" line and then its "again" line. Main holds only
            // "again-0", since its "kept-0" went into the earlier backup, and radio lost its first
            // line with the deleted file.
            EXPECT_EQ(gunzip(backup(LOC_INTERNAL, 0, i)), first + "again-" + std::to_string(i) + "\n") << i;
        }
    }
}

// However many files fail to rotate, the rotation of the set says -1 once,
// and the files that could rotate did.
TEST_F(OutputTest, SeveralFilesThatCannotRotateGiveMinusOne)
{
    ASSERT_EQ(morvex_output_setup(LOC_INTERNAL), 0);
    write_to_set("kept");
    close_outputs();
    ASSERT_EQ(unlink(log_file(LOC_INTERNAL, CH_RADIO).c_str()), 0);
    ASSERT_EQ(unlink(log_file(LOC_INTERNAL, CH_SYSTEM).c_str()), 0);
    EXPECT_EQ(rotate_all_files(LOC_INTERNAL), -1);
    compression_finish_all();
    for (int i : {CH_MAIN, CH_EVENTS, CH_KERNEL})
        EXPECT_EQ(gunzip(backup(LOC_INTERNAL, 0, i)), "kept-" + std::to_string(i) + "\n") << i;
    EXPECT_FALSE(exists(backup(LOC_INTERNAL, 0, CH_RADIO)));
    EXPECT_FALSE(exists(backup(LOC_INTERNAL, 0, CH_SYSTEM)));
}

// A rename of the rotation that fails costs no text: a backup that cannot
// move up stays, and no backup below it is renamed onto it; when the new
// backup's name is still taken the working file stays too, to be reopened
// and appended to.
TEST_F(OutputTest, ARenameThatFailsLosesNoText)
{
    // With counter 0 nothing is shifted, and the folder blocks the working file's own rename. With
    // counter 2, numbers 0 and 1 are due to move: the folder at 2 holds back 1, which holds back
    // 0, which holds back the working file.
    struct Case {
        const char *what;
        int32_t counter;
        std::vector<std::pair<std::string, std::string>> files;   // name, text (".gz" ones compressed)
        // A file cannot be renamed onto a folder, so this makes the rename fail whatever the
        // user's rights. The file inside shows that the folder was not replaced.
        const char *obstacle;                                      // a folder with a file in it
    } cases[] = {
        {"the new backup's name taken by a folder", 0, {{"log.main.txt", "now\n"}}, "backup.0.log.main.txt"},
        {"a plain backup that cannot move up",
         2,
         {{"log.main.txt", "now\n"}, {"backup.0.log.main.txt", "b0\n"}, {"backup.1.log.main.txt", "b1\n"}},
         "backup.2.log.main.txt"},
        {"a compressed backup that cannot move up",
         2,
         {{"log.main.txt", "now\n"}, {"backup.0.log.main.txt.gz", "g0\n"}, {"backup.1.log.main.txt.gz", "g1\n"}},
         "backup.2.log.main.txt.gz"},
    };
    for (const Case &c : cases) {
        std::string dir = log_dir(LOC_INTERNAL);
        std::filesystem::remove_all(dir);
        make_log_dir(LOC_INTERNAL);
        auto compressed = [](const std::string &name) {
            return name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
        };
        // A compressed file that cannot be read gives "(none)", a text no case expects, so a lost
        // backup fails the comparison instead of ending the test.
        auto text_of = [&](const std::string &name) {
            std::string path = dir + "/" + name;
            return compressed(name) ? gunzip(path).value_or("(none)") : read_file(path);
        };
        for (const auto &[name, text] : c.files) {
            if (compressed(name)) {
                gzFile gz = gzopen((dir + "/" + name).c_str(), "wb");
                ASSERT_NE(gz, nullptr);
                gzwrite(gz, text.data(), unsigned(text.size()));
                gzclose(gz);
            } else {
                write_file(dir + "/" + name, text);
            }
        }
        ASSERT_EQ(mkdir((dir + "/" + c.obstacle).c_str(), 0750), 0) << c.what;
        write_file(dir + "/" + c.obstacle + "/inside", "i");
        backup_counter = c.counter;

        EXPECT_EQ(rotate_channel_file(CH_MAIN, LOC_INTERNAL), -1) << c.what;
        compression_finish_all();
        // Each file must still have its old name and its old text, so a partial shift fails too.
        for (const auto &[name, text] : c.files)
            EXPECT_EQ(text_of(name), text) << c.what << ": " << name;
        EXPECT_EQ(read_file(dir + "/" + c.obstacle + "/inside"), "i") << c.what;
        // The working file kept its name, so setup opens it again and the new line goes after
        // "now".
        ASSERT_EQ(morvex_output_setup(LOC_INTERNAL), 0);
        write_to_set("appended");
        close_outputs();
        EXPECT_EQ(read_file(log_file(LOC_INTERNAL, CH_MAIN)), "now\nappended-0\n") << c.what;
    }
}

// The shift renames what the directory holds, found by one read of it, and
// leaves what it always left: names that are not exactly the daemon's own
// (backup.007.F), and numbers at or above the rotation count, which this run
// cannot have made. A gap moves up with the rest.
TEST_F(OutputTest, TheShiftMovesTheBackupsThereAreAsTheCountWould)
{
    std::string dir = log_dir(LOC_INTERNAL);
    make_log_dir(LOC_INTERNAL);
    const std::vector<std::string> before = {"backup.0.log.main.txt.gz", "backup.1.log.main.txt",
                                             "backup.3.log.main.txt.gz", "backup.5.log.main.txt.gz",
                                             "backup.007.log.main.txt.gz", "backup.50.log.main.txt.gz",
                                             "backup.2.log.radio.txt.gz", "backup.4.log.main.txt.gz.part",
                                             "backup.x.log.main.txt.gz"};
    // Each file holds its own name as text, so after the shift the text tells where a file came
    // from.
    for (const std::string &name : before)
        write_file(dir + "/" + name, name);
    write_file(dir + "/log.main.txt", "working");
    // Numbers 0 to 9 now count as made by this run, so 50 is left alone.
    backup_counter = 10;
    EXPECT_EQ(rotate_channel_file(CH_MAIN, LOC_INTERNAL), 0);
    EXPECT_EQ(backup_counter, 11);
    // 0 moves to 1, 1 to 2, 3 to 4 and 5 to 6, each keeping its ending, plain or .gz. The gap at 2
    // becomes a gap at 3. The radio backup stays, as only the main channel rotates.
    const std::vector<std::pair<std::string, std::string>> after = {
        {"backup.0.log.main.txt", "working"},
        {"backup.1.log.main.txt.gz", "backup.0.log.main.txt.gz"},
        {"backup.2.log.main.txt", "backup.1.log.main.txt"},
        {"backup.4.log.main.txt.gz", "backup.3.log.main.txt.gz"},
        {"backup.6.log.main.txt.gz", "backup.5.log.main.txt.gz"},
        {"backup.007.log.main.txt.gz", "backup.007.log.main.txt.gz"},
        {"backup.50.log.main.txt.gz", "backup.50.log.main.txt.gz"},
        {"backup.2.log.radio.txt.gz", "backup.2.log.radio.txt.gz"},
        {"backup.4.log.main.txt.gz.part", "backup.4.log.main.txt.gz.part"},
        {"backup.x.log.main.txt.gz", "backup.x.log.main.txt.gz"},
    };
    // Nothing has finished the compression yet, so the new backup is looked for under its plain
    // name.
    for (const auto &[name, text] : after)
        EXPECT_EQ(read_file(dir + "/" + name), text) << name;
    EXPECT_FALSE(exists(dir + "/backup.3.log.main.txt.gz"));
    EXPECT_FALSE(exists(dir + "/backup.5.log.main.txt.gz"));
    EXPECT_FALSE(exists(dir + "/backup.1.log.main.txt"));
    // The test is about names only, so the compression of the new backup is dropped instead of
    // waited for.
    compression_abandon();
}

TEST_F(OutputTest, RotationOfBadArgumentsDoesNothing)
{
    drop_location(LOC_SECONDARY);
    EXPECT_EQ(rotate_channel_file(0, LOC_SECONDARY), -1);
    // Channel indexes run from 0 to 4, so 5 is the first one past the end.
    EXPECT_EQ(rotate_channel_file(5, LOC_INTERNAL), -1);
    EXPECT_EQ(rotate_channel_file(-1, LOC_INTERNAL), -1);
    // A refused rotation is not counted; the counter limits which backups a later shift moves.
    EXPECT_EQ(backup_counter, 0);
}

class CompressTest : public StorageTest {};

TEST_F(CompressTest, AnyCharacterInAPathIsJustAName)
{
    // Most of these names mean something to a shell. If a path were ever pasted into a command
    // line, the touch commands would leave a file called INJECTED, or the name would be split or
    // expanded and the wrong file compressed.
    const char *names[] = {
        "plain.txt",
        "with space.txt",
        "single'quote.txt",
        "double\"quote.txt",
        "$(touch INJECTED).txt",
        "`touch INJECTED`.txt",
        "semi;touch INJECTED.txt",
        "new\nline.txt",
        "-leading-dash.txt",
        "star*and?.txt",
    };
    for (const char *name : names) {
        std::string path = tmp.path() + "/" + name;
        write_file(path, std::string("content of ") + name);
        compress_file(path.c_str());
        compression_finish_all();
        // The original goes away once it is compressed, leaving only the .gz file with the same
        // text.
        EXPECT_FALSE(exists(path)) << name;
        EXPECT_EQ(gunzip(path + ".gz"), std::string("content of ") + name);
        EXPECT_EQ(mode_of(path + ".gz"), 0640u) << name;
    }
    // A relative touch would write to the current directory, so that is checked as well as the
    // folder of the files.
    EXPECT_FALSE(exists(tmp.path() + "/INJECTED"));
    EXPECT_FALSE(exists("INJECTED"));
}

TEST_F(CompressTest, RelativePathStartingWithDash)
{
    // The paths in the test above begin with the temporary folder, so their dash never comes
    // first. Here the argument itself is "-5", which gzip would read as a compression level.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    write_file("-5", "dash");
    compress_file("-5");
    // The relative name depends on the current directory, so the compression has to end before the
    // change back.
    compression_finish_all();
    EXPECT_EQ(gunzip(tmp.path() + "/-5.gz"), "dash");
    // The current directory belongs to the whole process, so later tests would otherwise run in
    // the temporary folder.
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(CompressTest, MissingFileChangesNothing)
{
    std::string path = tmp.path() + "/missing.txt";
    testing::internal::CaptureStderr();
    // A missing file is no error at this point: the call returns 0 and the failure is only
    // reported on standard error. A null path is refused at once with -1.
    EXPECT_EQ(compress_file(path.c_str()), 0);
    EXPECT_EQ(compress_file(nullptr), -1);
    // The capture stays on until the compression has ended, so that its failure message is caught.
    compression_finish_all();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(exists(path + ".gz"));
    EXPECT_NE(err.find("compression of " + path + " failed: No such file or directory"), std::string::npos) << err;
}

}  // namespace
