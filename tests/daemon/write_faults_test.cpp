// What a flush does when the working log set cannot take the text: a full
// storage gives up its oldest backups and then holds the text, an internal
// write error holds it too, a card's write error hands the card to the event
// loop; the text waits, is counted where it overflows, and is written once
// when writing works again, wherever logging then is.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "collect/collect.h"
#include "storage/storage.h"
#include "tests/daemon/storage_fixture.h"

namespace {

using namespace morvex_test;

class WriteFaultTest : public StorageTest {
protected:
    void SetUp() override
    {
        // Before the fixture saves the channel records, so that the buffers
        // stay theirs for the tests after this one.
        if (channel_buffer_block == nullptr)
            alloc_channel_buffers();
        for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
            channels[i].buf_start = channels[i].write_pos = channel_buffer_block + i * channel_buffer_size;
        StorageTest::SetUp();
        storage_fault = {0, LOC_INTERNAL, 0, 0};
        pending_bytes = 0;
        quiet_flush_armed = 0;
        total_write_size = 0;
        drop_location(LOC_EXTERNAL);
        open_at(LOC_INTERNAL);
    }

    void TearDown() override
    {
        EXPECT_EQ(text_waits(), 0) << "a test must leave nothing waiting";
        for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
            channels[i].write_pos = channels[i].buf_start;
        storage_fault = {0, LOC_INTERNAL, 0, 0};
        StorageTest::TearDown();
    }

    void open_at(StorageLocation loc)
    {
        close_working_set();
        ASSERT_EQ(open_logging_in(loc), 0);
    }

    // The channel's descriptor now leads to `path`, opened with `flags`.
    void redirect(int i, const char *path, int flags)
    {
        int fd = open(path, flags);
        ASSERT_GE(fd, 0) << path;
        ASSERT_GE(dup2(fd, channels[i].out_fd), 0);
        close(fd);
    }

    // The main channel writes into a pipe that takes about a page; returns
    // the reading end and how much the pipe takes.
    int main_into_small_pipe(int *capacity)
    {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK) != 0)
            return -1;
        fcntl(fds[1], F_SETPIPE_SZ, 4096);
        *capacity = fcntl(fds[1], F_GETPIPE_SZ);
        EXPECT_GE(dup2(fds[1], channels[CH_MAIN].out_fd), 0);
        close(fds[1]);
        return fds[0];
    }

    void append(int i, const std::string &text) { ASSERT_EQ(append_to_channel(i, text.data(), text.size()), 0); }
    size_t buffered(int i) const { return size_t(channels[i].write_pos - channels[i].buf_start); }

    std::string full_message(StorageLocation loc) const
    {
        return log_dir(loc) + " is full: log text waits in memory until there is room";
    }
    std::string resumed_message(StorageLocation loc, unsigned long long lost) const
    {
        return "Writing goes on in " + log_dir(loc) + "; " + std::to_string(lost) + " bytes of log text were lost";
    }
};

TEST_F(WriteFaultTest, FullStorageKeepsTheTextAndItsFilesAndReportsOnce)
{
    redirect(CH_MAIN, "/dev/full", O_WRONLY);
    append(CH_MAIN, "kept line\n");
    append(CH_RADIO, "radio line\n");
    testing::internal::CaptureStderr();
    flush_all_channels();
    flush_all_channels();
    flush_on_timeout();
    std::string stalled = testing::internal::GetCapturedStderr();

    EXPECT_EQ(count_of(stalled, full_message(LOC_INTERNAL)), 1u) << stalled;
    EXPECT_EQ(storage_fault.error, ENOSPC);
    EXPECT_EQ(storage_fault.leave_card, 0);
    EXPECT_EQ(buffered(CH_MAIN), 10u);
    EXPECT_EQ(buffered(CH_RADIO), 11u) << "held while the storage is full";
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
        EXPECT_GE(channels[i].out_fd, 0) << "the working log set stays open";
    EXPECT_EQ(quiet_flush_timeout_ms(), QUIET_TIMEOUT_MS) << "the loop comes back to try again";

    redirect(CH_MAIN, log_file(LOC_INTERNAL, CH_MAIN).c_str(), O_WRONLY | O_APPEND);
    testing::internal::CaptureStderr();
    flush_on_timeout();
    std::string resumed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(log_file(LOC_INTERNAL, CH_MAIN)), "kept line\n");
    EXPECT_EQ(read_file(log_file(LOC_INTERNAL, CH_RADIO)), "radio line\n");
    EXPECT_EQ(count_of(resumed, resumed_message(LOC_INTERNAL, 0)), 1u) << resumed;
    EXPECT_EQ(storage_fault.error, 0);
    EXPECT_EQ(quiet_flush_timeout_ms(), -1);
}

TEST_F(WriteFaultTest, TextThatOverflowsWhileFullIsCountedAndReported)
{
    redirect(CH_MAIN, "/dev/full", O_WRONLY);
    std::string line(1000, 'm');
    line.back() = '\n';
    testing::internal::CaptureStderr();
    size_t kept = 0;
    size_t lost = 0;
    for (int n = 0; n < 20; n++) {
        if (append_to_channel(CH_MAIN, line.data(), line.size()) == 0)
            kept += line.size();
        else
            lost += line.size();
    }
    std::string kernel_chunk(200, 'k');
    while (append_to_channel(CH_KERNEL, kernel_chunk.data(), kernel_chunk.size()) == 0) {
    }
    lost += kernel_chunk.size();
    EXPECT_EQ(kept, 8000u);
    EXPECT_EQ(storage_fault.lost_bytes, lost);

    redirect(CH_MAIN, log_file(LOC_INTERNAL, CH_MAIN).c_str(), O_WRONLY | O_APPEND);
    flush_on_timeout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, full_message(LOC_INTERNAL)), 1u) << err;
    EXPECT_EQ(count_of(err, resumed_message(LOC_INTERNAL, lost)), 1u) << err;
    EXPECT_EQ(read_file(log_file(LOC_INTERNAL, CH_MAIN)).size(), kept);
    EXPECT_EQ(storage_fault.lost_bytes, 0u);
}

// A full device whose room no backup would give (/dev/full lies on another
// file system than the log directory, which has room): no backup goes, and
// nothing else does either; the text is held.
TEST_F(WriteFaultTest, FullStorageKeepsTheBackupsThatWouldGiveItNoRoom)
{
    std::string dir = log_dir(LOC_INTERNAL);
    std::vector<std::string> backups;
    for (int n = 0; n < 3; n++)
        for (const ChannelName &f : channel_file_names)
            backups.push_back(dir + "/backup." + std::to_string(n) + "." + f.text + ".gz");
    backups.push_back(dir + "/backup.0.log.radio.txt");
    for (const std::string &b : backups)
        write_file(b, "old\n");
    ASSERT_EQ(mkdir((dir + "/last").c_str(), 0750), 0);
    write_file(dir + "/last/backup.9.log.main.txt.gz", "archived\n");
    write_file(dir + "/backup.1.log.main.txt.gz.part", "being compressed\n");
    write_file(log_file(LOC_INTERNAL, CH_RADIO), "working\n");

    redirect(CH_MAIN, "/dev/full", O_WRONLY);
    append(CH_MAIN, "kept line\n");
    testing::internal::CaptureStderr();
    flush_all_channels();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, full_message(LOC_INTERNAL)), 1u) << err;
    for (const std::string &b : backups)
        EXPECT_TRUE(exists(b)) << b;
    EXPECT_EQ(read_file(dir + "/last/backup.9.log.main.txt.gz"), "archived\n");
    EXPECT_EQ(read_file(dir + "/backup.1.log.main.txt.gz.part"), "being compressed\n");
    EXPECT_EQ(read_file(log_file(LOC_INTERNAL, CH_RADIO)), "working\n");
    EXPECT_EQ(buffered(CH_MAIN), 10u);

    redirect(CH_MAIN, log_file(LOC_INTERNAL, CH_MAIN).c_str(), O_WRONLY | O_APPEND);
    flush_on_timeout();
}

// A file that takes only part of a flush (a file size limit here; on a
// device a storage that fills in the middle of a write): the file is cut
// back to its last whole line and the rest waits, so that a crash meanwhile
// leaves no line cut in the file.
TEST_F(WriteFaultTest, AWriteThatFailsPartWayLeavesOnlyWholeLines)
{
    std::string text;
    for (int i = 0; i < 5; i++)
        text += std::string(299, char('a' + i)) + "\n";
    append(CH_MAIN, text);
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct sigaction ignore = {}, old_action = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old_action);
    struct rlimit small = {1000, old_limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    testing::internal::CaptureStderr();
    flush_all_channels();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &old_action, nullptr);

    EXPECT_EQ(read_file(log_file(LOC_INTERNAL, CH_MAIN)), text.substr(0, 900));
    EXPECT_EQ(buffered(CH_MAIN), 600u);
    EXPECT_EQ(total_write_size, 900u);
    EXPECT_EQ(storage_fault.error, EFBIG);
    flush_on_timeout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(log_file(LOC_INTERNAL, CH_MAIN)), text) << "nothing twice, nothing skipped";
    EXPECT_EQ(total_write_size, uint32_t(text.size()));
}

TEST_F(WriteFaultTest, RetriesAreHeldBetweenTriesUnlessDueOrMoved)
{
    redirect(CH_MAIN, "/dev/full", O_WRONLY);
    append(CH_MAIN, "kept line\n");
    testing::internal::CaptureStderr();
    flush_all_channels();
    EXPECT_EQ(writing_held(), 1);
    retry_writing_now();
    EXPECT_EQ(writing_held(), 0);
    flush_all_channels();
    EXPECT_EQ(writing_held(), 1) << "a failed try starts the interval again";
    current_location = LOC_SECONDARY;
    EXPECT_EQ(writing_held(), 0) << "logging that moved tries its new place at once";
    current_location = LOC_INTERNAL;

    redirect(CH_MAIN, log_file(LOC_INTERNAL, CH_MAIN).c_str(), O_WRONLY | O_APPEND);
    flush_on_timeout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(writing_held(), 0);
}

// A write error other than a full storage, on internal storage: the text
// waits there, the descriptor is kept, and the failure is said once.
TEST_F(WriteFaultTest, InternalWriteErrorHoldsTheText)
{
    redirect(CH_RADIO, log_file(LOC_INTERNAL, CH_RADIO).c_str(), O_RDONLY);
    int fd = channels[CH_RADIO].out_fd;
    append(CH_RADIO, "x\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(flush_channel(CH_RADIO), -1);
    flush_on_timeout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "Write error in " + log_dir(LOC_INTERNAL) + ": " + strerror(EBADF) +
                                "; log text waits in memory"),
              1u)
        << err;
    EXPECT_EQ(channels[CH_RADIO].out_fd, fd);
    EXPECT_EQ(buffered(CH_RADIO), 2u);
    EXPECT_EQ(storage_fault.leave_card, 0);

    redirect(CH_RADIO, log_file(LOC_INTERNAL, CH_RADIO).c_str(), O_WRONLY | O_APPEND);
    flush_on_timeout();
    EXPECT_EQ(read_file(log_file(LOC_INTERNAL, CH_RADIO)), "x\n");
}

// The same error on a card: the card is marked to be left, nothing more is
// written there, and once storage has moved logging the text goes to the
// new place.
TEST_F(WriteFaultTest, CardWriteErrorHandsTheCardOverAndTheTextFollows)
{
    open_at(LOC_SECONDARY);
    redirect(CH_MAIN, log_file(LOC_SECONDARY, CH_MAIN).c_str(), O_RDONLY);
    append(CH_MAIN, "main line\n");
    append(CH_SYSTEM, "system line\n");
    testing::internal::CaptureStderr();
    flush_all_channels();
    EXPECT_EQ(storage_fault.leave_card, 1);
    EXPECT_EQ(storage_fault.location, LOC_SECONDARY);
    EXPECT_EQ(storage_fault.error, EBADF);
    flush_on_timeout();
    EXPECT_EQ(buffered(CH_MAIN), 10u);
    EXPECT_EQ(buffered(CH_SYSTEM), 12u) << "nothing more goes to a card that is to be left";

    storage_fault.leave_card = 0;
    leave_card(storage_fault.location);
    EXPECT_EQ(current_location, LOC_INTERNAL);
    flush_buffers_now();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(log_file(LOC_INTERNAL, CH_MAIN)), "main line\n");
    EXPECT_EQ(read_file(log_file(LOC_INTERNAL, CH_SYSTEM)), "system line\n");
    EXPECT_EQ(read_file(log_file(LOC_SECONDARY, CH_SYSTEM)), "");
    EXPECT_EQ(count_of(err, "Write error in " + log_dir(LOC_SECONDARY) + ": " + strerror(EBADF) +
                                "; logging leaves the card"),
              1u)
        << err;
    EXPECT_EQ(count_of(err, resumed_message(LOC_INTERNAL, 0)), 1u) << err;
}

// Text larger than a buffer, in an allocation as the formatter hands it out.
char *allocated_text(size_t len)
{
    char *text = static_cast<char *>(malloc(len));
    for (size_t i = 0; i < len; i++)
        text[i] = i % 64 == 63 ? '\n' : char('a' + i % 26);
    return text;
}

std::string drain(int fd)
{
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        out.append(chunk, size_t(n));
    return out;
}

TEST_F(WriteFaultTest, StraightTextStoppedPartWayIsFinishedBeforeLaterText)
{
    int capacity = 0;
    int pipe_out = main_into_small_pipe(&capacity);
    ASSERT_GT(capacity, 0);
    const size_t len = 20000;
    char *text = allocated_text(len);
    const std::string expected(text, len);

    EXPECT_EQ(append_to_channel(CH_MAIN, text, len), TEXT_KEPT);
    append(CH_MAIN, "after\n");
    EXPECT_EQ(text_waits(), 1);
    std::string got = drain(pipe_out);
    EXPECT_EQ(got.size(), size_t(capacity));
    for (int rounds = 0; text_waits() && rounds < 100; rounds++) {
        flush_buffers_now();
        EXPECT_EQ(quiet_flush_timeout_ms(), text_waits() ? QUIET_TIMEOUT_MS : -1);
        got += drain(pipe_out);
    }
    EXPECT_EQ(got, expected + "after\n") << "nothing twice, nothing skipped, nothing out of order";
    EXPECT_EQ(storage_fault.error, 0) << "a file that takes nothing for now is no failure";
    EXPECT_EQ(total_write_size, uint32_t(len + 6));
    close(pipe_out);
}

// The rest of a straight write on a card that fails goes with logging to
// the new place, before the lines buffered after it.
TEST_F(WriteFaultTest, StraightRestMovesWithLoggingOffAFailingCard)
{
    open_at(LOC_SECONDARY);
    struct sigaction ignore = {}, old_action = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_action);
    int capacity = 0;
    int pipe_out = main_into_small_pipe(&capacity);
    ASSERT_GT(capacity, 0);
    const size_t len = 30000;
    char *text = allocated_text(len);
    const std::string expected(text, len);

    EXPECT_EQ(append_to_channel(CH_MAIN, text, len), TEXT_KEPT);
    std::string on_card = drain(pipe_out);
    close(pipe_out);   // the card's writes fail from here on
    append(CH_MAIN, "after\n");
    testing::internal::CaptureStderr();
    flush_buffers_now();
    EXPECT_EQ(storage_fault.leave_card, 1);
    storage_fault.leave_card = 0;
    leave_card(storage_fault.location);
    flush_buffers_now();
    testing::internal::GetCapturedStderr();
    sigaction(SIGPIPE, &old_action, nullptr);

    EXPECT_EQ(current_location, LOC_INTERNAL);
    EXPECT_EQ(on_card.size(), size_t(capacity));
    EXPECT_EQ(on_card + read_file(log_file(LOC_INTERNAL, CH_MAIN)), expected + "after\n");
}

// While writing is held a straight text is kept whole; a second one while
// the first still waits is dropped and counted.
TEST_F(WriteFaultTest, StraightTextWhileHeldIsKeptWholeAndASecondOneCounted)
{
    redirect(CH_KERNEL, "/dev/full", O_WRONLY);
    append(CH_KERNEL, "stalls\n");
    testing::internal::CaptureStderr();
    flush_all_channels();
    const size_t len = 9000;
    char *first = allocated_text(len);
    char *second = allocated_text(len);
    EXPECT_EQ(append_to_channel(CH_MAIN, first, len), TEXT_KEPT);
    EXPECT_EQ(append_to_channel(CH_SYSTEM, second, len), -1);
    free(second);
    EXPECT_EQ(storage_fault.lost_bytes, len);

    redirect(CH_KERNEL, log_file(LOC_INTERNAL, CH_KERNEL).c_str(), O_WRONLY | O_APPEND);
    flush_on_timeout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(log_file(LOC_INTERNAL, CH_MAIN)).size(), len);
    EXPECT_EQ(read_file(log_file(LOC_INTERNAL, CH_KERNEL)), "stalls\n");
    EXPECT_EQ(count_of(err, resumed_message(LOC_INTERNAL, len)), 1u) << err;
}

// A rotation whose reopen fails leaves the working log set closed: that is
// a failing storage. Its text is held, not dropped, a straight text too; on
// internal storage what overflows is counted and the set is opened again
// at the retry; a card is handed to the event loop, and the text follows
// logging to the new place.
TEST_F(WriteFaultTest, AWorkingSetThatCannotBeReopenedHoldsItsText)
{
    struct Case {
        StorageLocation loc;
        int leaves;
    };
    const Case cases[] = {{LOC_INTERNAL, 0}, {LOC_SECONDARY, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(log_dir(c.loc));
        open_at(c.loc);
        total_write_size = uint32_t(morvex_logfile_max()) - 5;
        // The open files stay where they were; the directory's name now leads
        // to a plain file, in which nothing can be made or renamed.
        const std::string dir = log_dir(c.loc);
        const std::string away = dir + ".away";
        ASSERT_EQ(rename(dir.c_str(), away.c_str()), 0);
        write_file(dir, "");
        append(CH_MAIN, "before the rotation\n");
        testing::internal::CaptureStderr();
        flush_all_channels();
        EXPECT_EQ(storage_fault.error, ENOTDIR);
        EXPECT_EQ(storage_fault.leave_card, c.leaves);
        for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
            EXPECT_EQ(channels[i].out_fd, -1);

        append(CH_RADIO, "held\n");
        flush_all_channels();
        flush_on_timeout();
        EXPECT_EQ(buffered(CH_RADIO), 5u) << "held, not dropped";
        const size_t straight_len = 9000;
        EXPECT_EQ(append_to_channel(CH_SYSTEM, allocated_text(straight_len), straight_len), TEXT_KEPT);
        std::string line(1000, 'm');
        line.back() = '\n';
        size_t lost = 0;
        for (int n = 0; n < 10; n++)
            lost += append_to_channel(CH_MAIN, line.data(), line.size()) == 0 ? 0 : line.size();
        EXPECT_EQ(lost, 2000u);
        EXPECT_EQ(storage_fault.lost_bytes, lost);

        ASSERT_EQ(unlink(dir.c_str()), 0);
        ASSERT_EQ(rename(away.c_str(), dir.c_str()), 0);
        if (c.leaves) {
            storage_fault.leave_card = 0;
            leave_card(storage_fault.location);
            EXPECT_EQ(current_location, LOC_INTERNAL);
            flush_buffers_now();
        } else {
            flush_all_channels();
            EXPECT_EQ(buffered(CH_RADIO), 5u) << "the next try comes at the retry";
            flush_on_timeout();
        }
        std::string err = testing::internal::GetCapturedStderr();
        const StorageLocation now = current_location;
        EXPECT_EQ(read_file(log_file(now, CH_RADIO)), "held\n");
        EXPECT_EQ(read_file(log_file(now, CH_SYSTEM)).size(), straight_len);
        std::string kept;
        for (int n = 0; n < 8; n++)
            kept += line;
        EXPECT_EQ(read_file(log_file(now, CH_MAIN)), (c.leaves ? "" : "before the rotation\n") + kept);
        EXPECT_EQ(read_file(dir + "/log.main.txt").find("before the rotation\n"), 0u);
        EXPECT_EQ(count_of(err, "Write error in " + dir + ": " + strerror(ENOTDIR) + "; " +
                                    (c.leaves ? "logging leaves the card" : "log text waits in memory")),
                  1u)
            << err;
        EXPECT_EQ(count_of(err, resumed_message(now, lost)), 1u) << err;
        EXPECT_EQ(storage_fault.error, 0);
        for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
            EXPECT_GE(channels[i].out_fd, 0);
        for (StorageLocation loc : {LOC_INTERNAL, c.loc})
            for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
                unlink(log_file(loc, i).c_str());
    }
}

// Kernel text comes in chunks that do not end at line ends. While writing
// is held, one that finds the buffer full is dropped; then the rest of the
// line it cut is skipped, and a line left open before the gap is ended
// with the first text kept after it, so that no stored line is made of
// two. Skipped bytes count as lost with the dropped ones.
TEST_F(WriteFaultTest, AKernelLineCutByADroppedChunkIsNeverJoined)
{
    struct Case {
        const char *what;
        bool open_tail;                   // the text kept before the gap ends inside a line
        std::string dropped;              // does not fit the room left
        std::vector<std::string> later;   // each read alone, all fitting the room
        std::string stored_after;         // what follows the kept text in the file
        size_t lost;
    };
    const Case cases[] = {
        {"open line, the dropped chunk ends a line", true, "al end\nnext line\n", {"third\n"}, "\nthird\n", 17},
        {"open line, the dropped chunk ends inside one", true, "xx\nyyyyyyyyyy", {"yy\nthird\n"}, "\nthird\n", 16},
        {"ended line, a long line cut", false, "aaaaaaaaaaaa", {"aaaa", "aa\nthird\n"}, "third\n", 19},
        {"ended line, a whole line dropped", false, "whole line\n", {"third\n"}, "third\n", 11},
    };
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    sources[CH_KERNEL].in_fd = fds[0];
    const int32_t room = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        redirect(CH_KERNEL, "/dev/full", O_WRONLY);
        std::string kept;
        while (kept.size() + 100 <= size_t(channel_buffer_size - room) - 100)
            kept += std::string(99, 'k') + "\n";
        size_t tail = size_t(channel_buffer_size - room) - kept.size();
        kept += c.open_tail ? std::string(tail, 'p') : std::string(tail - 1, 'q') + "\n";
        testing::internal::CaptureStderr();
        // A full buffer leaves the loop's reads waiting; a source that hung
        // up is read to its end all the same, and drops what finds no room.
        auto feed = [&](const std::string &text) {
            ASSERT_EQ(write(fds[1], text.data(), text.size()), ssize_t(text.size()));
            drain_hung_up_source(CH_KERNEL);
        };
        feed(kept);
        ASSERT_EQ(buffer_space(CH_KERNEL), room);
        feed(c.dropped);
        EXPECT_EQ(storage_fault.lost_bytes, c.dropped.size());
        for (const std::string &text : c.later)
            feed(text);
        EXPECT_EQ(storage_fault.lost_bytes, c.lost);

        redirect(CH_KERNEL, log_file(LOC_INTERNAL, CH_KERNEL).c_str(), O_WRONLY | O_APPEND | O_TRUNC);
        flush_on_timeout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_file(log_file(LOC_INTERNAL, CH_KERNEL)), kept + c.stored_after);
        EXPECT_EQ(count_of(err, resumed_message(LOC_INTERNAL, c.lost)), 1u) << err;
    }
    sources[CH_KERNEL].in_fd = -1;
    close(fds[0]);
    close(fds[1]);
}

// While writes fail, the kernel log is read only as long as the buffer has
// room for a whole chunk: the rest waits in the kernel log, nothing is
// dropped, and once writing goes on it is read and stored whole.
TEST_F(WriteFaultTest, AFullBufferLeavesTheKernelLogUnreadWhileWritesFail)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    sources[CH_KERNEL].in_fd = fds[0];
    redirect(CH_KERNEL, "/dev/full", O_WRONLY);
    std::string sent;
    for (int i = 0; sent.size() < 3 * size_t(channel_buffer_size); i++)
        sent += "<6>[" + std::to_string(i) + "] a kernel line of some length, made to fill the buffer\n";
    ASSERT_EQ(write(fds[1], sent.data(), sent.size()), ssize_t(sent.size()));
    testing::internal::CaptureStderr();
    read_kernel_log();
    read_kernel_log();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(storage_fault.error, ENOSPC) << err;
    EXPECT_EQ(storage_fault.lost_bytes, 0u);
    EXPECT_EQ(source_must_wait(CH_KERNEL), 1);
    EXPECT_EQ(source_must_wait(CH_MAIN), 0) << "a buffer with room is read on";
    EXPECT_LT(buffer_space(CH_KERNEL), KERNEL_CHUNK_SIZE + 1);
    int unread = 0;
    ASSERT_EQ(ioctl(fds[0], FIONREAD, &unread), 0);
    EXPECT_EQ(size_t(unread) + buffered(CH_KERNEL), sent.size()) << "read only to be dropped";

    redirect(CH_KERNEL, log_file(LOC_INTERNAL, CH_KERNEL).c_str(), O_WRONLY | O_APPEND);
    testing::internal::CaptureStderr();
    flush_on_timeout();
    EXPECT_EQ(source_must_wait(CH_KERNEL), 0);
    drain_hung_up_source(CH_KERNEL);
    flush_on_timeout();
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(log_file(LOC_INTERNAL, CH_KERNEL)), sent);
    EXPECT_EQ(count_of(err, "may be lost: the storage was full"), 1u) << err;
    sources[CH_KERNEL].in_fd = -1;
    close(fds[0]);
    close(fds[1]);
}

// The start of a kernel line that the kernel file ends with goes back into
// the buffer before logging may move, and the file is cut back to its last
// line end; only what this run wrote, only into the file it is still in.
using KernelLineTest = WriteFaultTest;

TEST_F(KernelLineTest, AnOpenLineIsTakenBackOnlyWhenItIsAllKnown)
{
    struct Case {
        const char *what;
        std::vector<std::string> pieces;   // each appended and flushed
        bool file_replaced;    // the kernel file was renamed away and made anew
        std::string file_after;   // the kernel file after the take-back
        std::string buffer_after;
    };
    const std::string long_line(2000, 'l');
    const Case cases[] = {
        {"an open line", {"whole\npart"}, false, "whole\n", "part"},
        {"an open line written in two pieces", {"whole\npa", "rt"}, false, "whole\n", "part"},
        {"a line that ended", {"whole\npart", " end\n"}, false, "whole\npart end\n", ""},
        {"a line longer than what is kept of it", {"whole\n" + long_line}, false, "whole\n" + long_line, ""},
        {"a file made anew since", {"whole\npart"}, true, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = log_file(LOC_INTERNAL, CH_KERNEL);
        redirect(CH_KERNEL, file.c_str(), O_WRONLY | O_APPEND | O_TRUNC);
        for (const std::string &piece : c.pieces) {
            append(CH_KERNEL, piece);
            flush_all_channels();
        }
        if (c.file_replaced) {
            ASSERT_EQ(rename(file.c_str(), (file + ".old").c_str()), 0);
            close(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640));
            redirect(CH_KERNEL, file.c_str(), O_WRONLY | O_APPEND);
        }
        uint32_t pending = pending_bytes;
        take_back_open_kernel_line();
        EXPECT_EQ(read_file(file), c.file_after);
        EXPECT_EQ(std::string(channels[CH_KERNEL].buf_start, buffered(CH_KERNEL)), c.buffer_after);
        EXPECT_EQ(pending_bytes, pending + c.buffer_after.size());
        if (c.file_replaced) {
            EXPECT_EQ(read_file(file + ".old"), "whole\npart") << "the earlier file is left alone";
        }
        take_back_open_kernel_line();
        EXPECT_EQ(read_file(file), c.file_after) << "taken back once";
        flush_on_timeout();
        unlink((file + ".old").c_str());
    }
}

}  // namespace
