// Durable names: the order in which the log directories, the archive sets
// and a carry's destination are made, renamed into and synced, under the
// rule that a directory entry reaches the storage only once its directory
// is synced; and what a start does with the marks that a kill or a power
// loss left in the middle of an archive or a carry.
#include <sys/syscall.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "files/compression.h"
#include "files/files.h"
#include "storage/storage.h"
#include "tests/daemon/fs_journal.h"
#include "tests/daemon/storage_fixture.h"

using namespace morvex_test;

// Passing through goes to the kernel directly: the ARM build is linked
// statically, where there is no next definition to look up.
extern "C" int renameat(int from_fd, const char *from, int to_fd, const char *to) __THROW
{
    std::string entry = "rename " + at_path(from_fd, from) + " " + at_path(to_fd, to);
#ifdef SYS_renameat
    int result = int(syscall(SYS_renameat, from_fd, from, to_fd, to));
#else
    int result = int(syscall(SYS_renameat2, from_fd, from, to_fd, to, 0));
#endif
    if (result == 0)
        journal_note(entry);
    return result;
}

extern "C" int unlinkat(int dir_fd, const char *name, int flags) __THROW
{
    std::string entry = "unlink " + at_path(dir_fd, name);
    int result = int(syscall(SYS_unlinkat, dir_fd, name, flags));
    if (result == 0)
        journal_note(entry);
    return result;
}

// Renames and removals by path are noted alike.
extern "C" int rename(const char *from, const char *to) __THROW
{
    return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

extern "C" int unlink(const char *path) __THROW
{
    return unlinkat(AT_FDCWD, path, 0);
}

namespace {

class DurableTest : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        fs_journal() = FsJournal{};
    }

    void TearDown() override
    {
        fs_journal() = FsJournal{};
        compression_abandon();
        StorageTest::TearDown();
    }

    // The journal of what `act` does.
    template <typename Act> std::vector<std::string> journal_of(Act act)
    {
        fs_journal() = FsJournal{};
        fs_journal().on = true;
        act();
        fs_journal().on = false;
        return fs_journal().entries;
    }

    // The path as /proc names it (the temporary directory may sit below a
    // link).
    static std::string real(const std::string &path)
    {
        char resolved[PATH_MAX];
        return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
    }
};

// The index of the first entry at or after `from` that is `entry`, or that
// starts with it when `prefix`; -1 when there is none.
long find_entry(const std::vector<std::string> &journal, const std::string &entry, long from = 0, bool prefix = false)
{
    for (size_t i = static_cast<size_t>(std::max(from, 0L)); i < journal.size(); i++) {
        if (prefix ? journal[i].rfind(entry, 0) == 0 : journal[i] == entry)
            return static_cast<long>(i);
    }
    return -1;
}

long find_last(const std::vector<std::string> &journal, const std::string &prefix)
{
    for (size_t i = journal.size(); i > 0; i--) {
        if (journal[i - 1].rfind(prefix, 0) == 0)
            return static_cast<long>(i - 1);
    }
    return -1;
}

std::string journal_text(const std::vector<std::string> &journal)
{
    std::string text;
    for (const std::string &e : journal)
        text += "  " + e + "\n";
    return text;
}

// A log directory the daemon makes, wherever it makes it, is synced into
// its parent before anything relies on it: without that a power loss takes
// the directory and everything later written below it.
TEST_F(DurableTest, ALogDirectoryMadeIsSyncedIntoItsParent)
{
    struct Case {
        const char *what;
        StorageLocation loc;
        void (*act)(void);
    };
    const Case cases[] = {
        {"internal storage's first setup", LOC_INTERNAL, [] { morvex_output_setup(LOC_INTERNAL); }},
        {"a card's first setup", LOC_SECONDARY, [] { morvex_output_setup(LOC_SECONDARY); }},
        {"a carry onto a card without one", LOC_EXTERNAL, [] { copy_current_logs(LOC_INTERNAL, LOC_EXTERNAL); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.loc == LOC_EXTERNAL) {
            fill_working_files(LOC_INTERNAL, "carried ");
        }
        std::vector<std::string> journal = journal_of(c.act);
        close_outputs();
        std::string root_path = real(root(c.loc));
        long made = find_entry(journal, "mkdir " + root_path + "/logger");
        ASSERT_GE(made, 0) << journal_text(journal);
        EXPECT_GT(find_entry(journal, "fsync " + root_path, made), made) << journal_text(journal);
        std::filesystem::remove_all(log_dir(LOC_INTERNAL));
    }
}

// The earlier run's files are renamed into the new set only once the set
// is on the storage with its mark; after the last rename the set is synced
// before the log directory (the new names before the old ones go), and the
// mark goes only after both.
TEST_F(DurableTest, AnArchiveSyncsTheSetThenTheLogDirectoryBeforeItsMarkGoes)
{
    fill_working_files(LOC_SECONDARY, "earlier ");
    write_file(log_dir(LOC_SECONDARY) + "/backup.0.log.main.txt.gz", "compressed");
    std::vector<std::string> journal = journal_of([] { archive_location(LOC_SECONDARY); });
    std::string logger = real(log_dir(LOC_SECONDARY));

    long made = find_entry(journal, "mkdir " + logger + "/No.1_", 0, true);
    ASSERT_GE(made, 0) << journal_text(journal);
    std::string set = journal[static_cast<size_t>(made)].substr(6);
    long set_synced_into_parent = find_entry(journal, "fsync " + logger, made);
    long first_rename = find_entry(journal, "rename " + logger + "/", 0, true);
    long last_rename = find_last(journal, "rename " + logger + "/");
    ASSERT_GE(first_rename, 0) << journal_text(journal);
    EXPECT_LT(set_synced_into_parent, first_rename) << journal_text(journal);
    EXPECT_GT(set_synced_into_parent, made) << journal_text(journal);
    long mark_synced = find_entry(journal, "fsync " + set, made);
    EXPECT_TRUE(mark_synced > made && mark_synced < first_rename) << journal_text(journal);

    long set_synced = find_entry(journal, "fsync " + set, last_rename);
    long logger_synced = find_entry(journal, "fsync " + logger, set_synced);
    long mark_gone = find_entry(journal, "unlink " + set + "/.archiving", last_rename);
    EXPECT_GT(set_synced, last_rename) << journal_text(journal);
    EXPECT_GT(logger_synced, set_synced) << journal_text(journal);
    EXPECT_GT(mark_gone, logger_synced) << journal_text(journal);
    EXPECT_FALSE(exists(set + "/.archiving"));
    EXPECT_EQ(read_file(set + "/log.main.txt"), "earlier log.main.txt\n");
}

// A carried file's source goes only once the destination's text and its
// name are on the storage: the file synced, then its directory (made and
// synced into its parent first, on a card that had none).
TEST_F(DurableTest, ACarrySyncsTheDestinationAndItsDirectoryBeforeTheSourceGoes)
{
    fill_working_files(LOC_INTERNAL, "carried ");
    std::vector<std::string> journal = journal_of([] { copy_current_logs(LOC_INTERNAL, LOC_SECONDARY); });
    std::string from = real(log_dir(LOC_INTERNAL));
    std::string card = real(root(LOC_SECONDARY));
    std::string to = card + "/logger";
    long dir_made = find_entry(journal, "mkdir " + to);
    long dir_synced = find_entry(journal, "fsync " + card, dir_made);
    ASSERT_GE(dir_made, 0) << journal_text(journal);
    for (const ChannelName &file : channel_file_names) {
        SCOPED_TRACE(file.text);
        long source_gone = find_entry(journal, "unlink " + from + "/" + file.text);
        ASSERT_GE(source_gone, 0) << journal_text(journal);
        long data_synced = find_entry(journal, "fsync " + to + "/" + file.text);
        long name_synced = find_entry(journal, "fsync " + to, data_synced);
        EXPECT_GE(data_synced, 0) << journal_text(journal);
        EXPECT_GT(name_synced, data_synced) << journal_text(journal);
        EXPECT_LT(name_synced, source_gone) << journal_text(journal);
        EXPECT_LT(dir_synced, source_gone) << journal_text(journal);
        EXPECT_EQ(read_file(to + "/" + file.text), std::string("carried ") + file.text + "\n");
    }
}

// The working files are written without a sync, and a carry cut short
// while copying is undone by cutting the destination back: so the source's
// name, then its text, are on the storage before the copy's mark is, and
// the undo never takes the only copy of the text there is (nor is there a
// moment with the text on the storage and no name to it).
TEST_F(DurableTest, ACarrySyncsTheSourceBeforeItsCopyCanBeUndone)
{
    fill_working_files(LOC_INTERNAL, "carried ");
    std::vector<std::string> journal = journal_of([] { copy_current_logs(LOC_INTERNAL, LOC_SECONDARY); });
    std::string from = real(log_dir(LOC_INTERNAL));
    std::string to = real(root(LOC_SECONDARY)) + "/logger";
    long previous = 0;
    for (const ChannelName &file : channel_file_names) {
        SCOPED_TRACE(file.text);
        long source_name_synced = find_entry(journal, "fsync " + from, previous);
        long source_synced = find_entry(journal, "fsync " + from + "/" + file.text);
        long marked = find_entry(journal, "fsync " + to + "/.carrying", source_synced);
        long copied = find_entry(journal, "fsync " + to + "/" + file.text);
        ASSERT_GE(source_synced, 0) << journal_text(journal);
        ASSERT_GE(source_name_synced, 0) << journal_text(journal);
        ASSERT_GE(marked, 0) << journal_text(journal);
        EXPECT_LT(source_name_synced, source_synced) << journal_text(journal);
        EXPECT_LT(source_synced, marked) << journal_text(journal);
        EXPECT_LT(marked, copied) << journal_text(journal);
        previous = find_entry(journal, "unlink " + from + "/" + file.text);
    }
}

// An archive that a kill or a power loss cut short left its set marked, a
// part of the earlier run in it and the rest in the log directory, and a
// file perhaps under both names (the same inode in the set and in the log
// directory, as a rename between two directories can leave it). The next
// archive finishes into that set: no new set, every file once, the mark
// gone.
TEST_F(DurableTest, AnArchiveCutShortIsFinishedIntoItsOwnSet)
{
    struct Case {
        const char *what;
        StorageLocation loc;
        const char *set;
    };
    const Case cases[] = {
        {"a card's numbered set", LOC_SECONDARY, "No.4_20240305070809"},
        {"internal storage's last", LOC_INTERNAL, "last"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        archive_record = {};
        fill_working_files(c.loc, "earlier ");
        std::string logger = log_dir(c.loc);
        std::string set = logger + "/" + c.set;
        if (c.loc == LOC_SECONDARY) {
            ASSERT_EQ(mkdir((logger + "/No.3_20240304070809").c_str(), 0750), 0);
        }
        ASSERT_EQ(mkdir(set.c_str(), 0750), 0);
        write_file(set + "/.archiving", "");
        // Moved before the cut: only in the set.
        write_file(set + "/backup.1.log.main.txt.gz", "moved");
        // Under both names.
        write_file(logger + "/backup.0.log.main.txt.gz", "both");
        ASSERT_EQ(link((logger + "/backup.0.log.main.txt.gz").c_str(), (set + "/backup.0.log.main.txt.gz").c_str()),
                  0);

        archive_location(c.loc);

        struct stat st {};
        ASSERT_EQ(lstat((set + "/backup.0.log.main.txt.gz").c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u) << "the file is left under one name";
        EXPECT_EQ(read_file(set + "/backup.0.log.main.txt.gz"), "both");
        EXPECT_EQ(read_file(set + "/backup.1.log.main.txt.gz"), "moved");
        for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
            EXPECT_EQ(read_file(set + "/" + channel_file_names[i].text),
                      std::string("earlier ") + channel_file_names[i].text + "\n");
        EXPECT_FALSE(exists(set + "/.archiving"));
        std::vector<std::string> left = entries(logger);
        std::vector<std::string> sets_only = c.loc == LOC_SECONDARY
                                                 ? std::vector<std::string>{"No.3_20240304070809", c.set}
                                                 : std::vector<std::string>{c.set};
        EXPECT_EQ(left, sets_only);
        compression_abandon();
    }
}

// What a carry's mark tells a start or a mount, and a mark that no carry
// wrote (a card is open to anyone): once done, the source goes, at the start
// from its log directory (shorter than it was, when a power loss cut what
// was never synced of it), at a later mount from "last" where that start
// archived it, never another file of its name; while copying, the
// destination is cut back and the source stays; anything else changes
// nothing. The mark goes in every case.
TEST_F(DurableTest, ACarryCutShortIsSettledFromItsMark)
{
    enum class Mark { done, done_shorter, done_archived, done_new_run, done_other_file, copying, garbage,
                      foreign_name, bad_location, link, fifo };
    struct Case {
        const char *what;
        Mark mark;
        CarrySettling when;
        bool source_kept;
        const char *destination;   // what the card's file holds after settling
    };
    const Case cases[] = {
        {"done", Mark::done, SETTLE_AT_START, false, "before|carried"},
        {"done, the source cut by a power loss", Mark::done_shorter, SETTLE_AT_START, false, "before|carried"},
        {"done, the source archived into last since", Mark::done_archived, SETTLE_AT_MOUNT, false, "before|carried"},
        {"done, at a mount: the log directory is the new run's", Mark::done_new_run, SETTLE_AT_MOUNT, true,
         "before|carried"},
        {"done, but another file has the source's name", Mark::done_other_file, SETTLE_AT_START, true,
         "before|carried"},
        {"copying", Mark::copying, SETTLE_AT_START, true, "before|"},
        {"garbage", Mark::garbage, SETTLE_AT_START, true, "before|carried"},
        {"a name that is none of the five", Mark::foreign_name, SETTLE_AT_START, true, "before|carried"},
        {"a location that does not exist", Mark::bad_location, SETTLE_AT_START, true, "before|carried"},
        {"a link", Mark::link, SETTLE_AT_START, true, "before|carried"},
        {"a FIFO", Mark::fifo, SETTLE_AT_START, true, "before|carried"},
    };
    make_log_dir(LOC_INTERNAL);
    make_log_dir(LOC_SECONDARY);
    std::string from_dir = log_dir(LOC_INTERNAL);
    std::string to_dir = log_dir(LOC_SECONDARY);
    std::string outside = tmp.path() + "/outside";
    write_file(outside, "keep me");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(from_dir + "/last");
        std::string source = from_dir + "/log.main.txt";
        write_file(source, c.mark == Mark::done_shorter ? "carr" : "carried");
        std::string destination = to_dir + "/log.main.txt";
        write_file(destination, "before|carried");
        struct stat src {};
        struct stat dst {};
        ASSERT_EQ(stat(source.c_str(), &src), 0);
        ASSERT_EQ(stat(destination.c_str(), &dst), 0);
        if (c.mark == Mark::done_archived) {
            ASSERT_EQ(mkdir((from_dir + "/last").c_str(), 0750), 0);
            ASSERT_EQ(rename(source.c_str(), (from_dir + "/last/log.main.txt").c_str()), 0);
            source = from_dir + "/last/log.main.txt";
        }
        if (c.mark == Mark::done_other_file) {
            write_file(source + ".new", "carried");   // same size, another inode
            ASSERT_EQ(rename((source + ".new").c_str(), source.c_str()), 0);
        }
        char state = c.mark == Mark::copying ? 'c' : 'd';
        const char *name = c.mark == Mark::foreign_name ? "../../outside" : "log.main.txt";
        int from = c.mark == Mark::bad_location ? 7 : LOC_INTERNAL;
        char text[256];
        snprintf(text, sizeof text, "%c %d %s %llu %lld %llu %lld\n", state, from, name,
                 static_cast<unsigned long long>(src.st_ino), 7LL, static_cast<unsigned long long>(dst.st_ino),
                 7LL);
        std::string mark = to_dir + "/.carrying";
        if (c.mark == Mark::garbage)
            write_file(mark, std::string(600, 'x'));
        else if (c.mark == Mark::link)
            ASSERT_EQ(symlink(outside.c_str(), mark.c_str()), 0);
        else if (c.mark == Mark::fifo)
            ASSERT_EQ(mkfifo(mark.c_str(), 0640), 0);
        else
            write_file(mark, text);

        settle_carry(LOC_SECONDARY, c.when);

        EXPECT_EQ(exists(source), c.source_kept);
        if (c.source_kept) {
            EXPECT_EQ(read_file(source), "carried");
        }
        EXPECT_EQ(read_file(destination), c.destination);
        EXPECT_FALSE(exists(mark));
        EXPECT_EQ(read_file(outside), "keep me");
        unlink(source.c_str());
    }
}

}  // namespace
