// The channel buffers, the flush rule and how a flush writes to the files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "collect/collect.h"
#include "core/core.h"
#include "files/files.h"
#include "files/files_testing.h"

namespace {

// Exercises the path of log text from a channel buffer to its file: appending, the flush rule,
// partial writes, rotation at the size limit, and formatting entries straight into a buffer. The
// fixtures work on the daemon's global channel records and counters, so each test starts by
// resetting them and opening fresh files in a temporary directory. Tests put text in through
// append_to_channel or format_entry, trigger a flush, then compare the file contents, the write
// position and total_write_size. Files are read back whole in binary, and one that cannot be
// opened reads as empty text.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class BuffersTest : public ::testing::Test {
protected:
    // mkdtemp replaces the X's in place, so this must be a writable array. The rotation tests also
    // lend it to log_dirs as the path of a location.
    char dir_template[32] = "/tmp/mvxbuf.XXXXXX";
    std::string dir;

    void SetUp() override
    {
        // The block of buffers is allocated once and kept for later tests; resetting the write
        // positions is what empties it.
        if (channel_buffer_block == nullptr)
            alloc_channel_buffers();
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir = dir_template;
        for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
            channels[i].write_pos = channels[i].buf_start;
            channels[i].out_fd = open(file(i).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
        }
        // These are globals shared by all channels, and a value left by an earlier test would
        // shift the flush threshold or the rotation limit.
        pending_bytes = 0;
        quiet_flush_armed = 0;
        total_write_size = 0;
    }

    void TearDown() override
    {
        for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
            // Descriptors 0 to 2 are never closed here, nor is the -1 of a channel without a file.
            if (channels[i].out_fd > 2)
                close(channels[i].out_fd);
            channels[i].out_fd = -1;
            channels[i].write_pos = channels[i].buf_start;
        }
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::string file(int i) const { return dir + "/" + channel_file_names[i].text; }

    // A failed ASSERT leaves this helper but not the test that called it; the test goes on, marked
    // as failed.
    void append(int i, const std::string &text) { ASSERT_EQ(append_to_channel(i, text.data(), text.size()), 0); }
    // Meaningful just while write_pos is not before buf_start, as a negative difference would turn
    // into a huge size_t.
    size_t buffered(int i) const { return size_t(channels[i].write_pos - channels[i].buf_start); }
};

// A write position right at the end, 8192 bytes in, is a full but valid buffer with 0 bytes of
// space. One byte past the end or one before the start marks the record as broken and gives -1, so
// callers must tell -1 from 0.
TEST_F(BuffersTest, BufferSpaceOfEmptyFullAndBrokenRecords)
{
    EXPECT_EQ(buffer_space(CH_MAIN), 8192);
    channels[CH_MAIN].write_pos = channels[CH_MAIN].buf_start + 8192;
    EXPECT_EQ(buffer_space(CH_MAIN), 0);
    channels[CH_MAIN].write_pos = channels[CH_MAIN].buf_start + 8193;
    EXPECT_EQ(buffer_space(CH_MAIN), -1);
    channels[CH_MAIN].write_pos = channels[CH_MAIN].buf_start - 1;
    EXPECT_EQ(buffer_space(CH_MAIN), -1);
    channels[CH_MAIN].write_pos = channels[CH_MAIN].buf_start;
}

// The flush comes when pending bytes reach 4096: 4000 + 95 = 4095 keeps waiting with the time-out
// armed, 4095 + 1 flushes, sets the count to 0 and disarms the time-out, which then reads -1.
TEST_F(BuffersTest, FlushRuleAtThreshold)
{
    struct Step {
        uint32_t pending_before;
        uint32_t n;
        uint32_t pending_after;
        int32_t timeout_after;
    };
    const Step steps[] = {
        {0, 0, 0, QUIET_TIMEOUT_MS},        // a filtered entry still arms the time-out
        {4000, 95, 4095, QUIET_TIMEOUT_MS},
        {4095, 1, 0, -1},
        {100, 5000, 0, -1},
    };
    for (const auto &s : steps) {
        append(CH_RADIO, std::string(s.n, 'r'));
        // Set after the append, so that the rule starts from exactly the figure in the table.
        pending_bytes = s.pending_before;
        quiet_flush_armed = 0;
        apply_flush_rule(s.n);
        EXPECT_EQ(pending_bytes, s.pending_after) << s.pending_before << "+" << s.n;
        EXPECT_EQ(quiet_flush_timeout_ms(), s.timeout_after) << s.pending_before << "+" << s.n;
        if (s.timeout_after == -1) {
            EXPECT_EQ(buffered(CH_RADIO), 0u);
        }
    }
}

TEST_F(BuffersTest, TimeoutFlushWritesEveryBufferInChannelOrder)
{
    append(CH_MAIN, "main line\n");
    append(CH_KERNEL, "<6>kernel\n");
    // append() does not go through the flush rule, so the state that the rule would have left is
    // set by hand: two texts of 10 bytes each.
    pending_bytes = 20;
    quiet_flush_armed = 1;
    flush_on_timeout();
    EXPECT_EQ(slurp(file(CH_MAIN)), "main line\n");
    EXPECT_EQ(slurp(file(CH_KERNEL)), "<6>kernel\n");
    EXPECT_EQ(slurp(file(CH_RADIO)), "");
    EXPECT_EQ(pending_bytes, 0u);
    EXPECT_EQ(quiet_flush_timeout_ms(), -1);
    EXPECT_EQ(total_write_size, 20u);
}

TEST_F(BuffersTest, TextThatDoesNotFitFlushesFirstAndKeepsOrder)
{
    std::string first(8000, 'a');
    std::string second(500, 'b');   // 8000 + 500 > 8192
    append(CH_SYSTEM, first);
    append(CH_SYSTEM, second);
    EXPECT_EQ(slurp(file(CH_SYSTEM)), first);
    EXPECT_EQ(buffered(CH_SYSTEM), second.size());
    EXPECT_EQ(pending_bytes, 0u);

    // 8192 - 500 = 7692 bytes bring the buffer to exactly full, which still counts as fitting, so
    // nothing is flushed until the explicit call.
    std::string exact(8192 - second.size(), 'c');   // fills the buffer exactly
    append(CH_SYSTEM, exact);
    EXPECT_EQ(buffered(CH_SYSTEM), 8192u);
    flush_all_channels();
    EXPECT_EQ(slurp(file(CH_SYSTEM)), first + second + exact);
}

// 20000 bytes can never fit the 8192-byte buffer, so they are written directly. The buffered
// "before" has to reach the file first or the lines would change order, and the direct write must
// count towards total_write_size like any other.
TEST_F(BuffersTest, TextLargerThanABufferGoesStraightToItsFileAfterWhatWasBuffered)
{
    append(CH_MAIN, "before\n");
    std::string huge(20000, 'x');
    huge.back() = '\n';
    append(CH_MAIN, huge);
    append(CH_MAIN, "after\n");
    flush_all_channels();
    EXPECT_EQ(slurp(file(CH_MAIN)), "before\n" + huge + "after\n");
    EXPECT_EQ(total_write_size, 7u + 20000u + 6u);
}

TEST_F(BuffersTest, PartialWriteDropsOnlyWhatReachedTheFile)
{
    int fds[2];
    // A non-blocking pipe that nobody reads accepts its capacity and then refuses more, which
    // gives a short write of a known length.
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
    // The kernel may round the size up, so the real capacity is read back. Capacity plus about
    // 1000 bytes must stay within the 8192-byte buffer for the text to be held there; at 4096 it
    // is about 5100.
    int capacity = fcntl(fds[1], F_GETPIPE_SZ);
    close(channels[CH_EVENTS].out_fd);
    channels[CH_EVENTS].out_fd = fds[1];

    std::string text;
    for (int i = 0; text.size() < size_t(capacity) + 1000; i++)
        text += "event " + std::to_string(i) + "\n";
    append(CH_EVENTS, text);
    EXPECT_EQ(flush_channel(CH_EVENTS), -1);
    EXPECT_EQ(total_write_size, uint32_t(capacity));
    EXPECT_EQ(buffered(CH_EVENTS), text.size() - size_t(capacity));

    std::string drained(size_t(capacity), '\0');
    // Emptying the pipe makes room for the second flush, which must send just the bytes that were
    // kept.
    ASSERT_EQ(read(fds[0], drained.data(), drained.size()), capacity);
    EXPECT_EQ(flush_channel(CH_EVENTS), 0);
    std::string rest(text.size() - size_t(capacity), '\0');
    ASSERT_EQ(read(fds[0], rest.data(), rest.size()), ssize_t(rest.size()));
    EXPECT_EQ(drained + rest, text) << "nothing written twice, nothing skipped";
    EXPECT_EQ(total_write_size, uint32_t(text.size()));
    // The write end still belongs to the channel and is closed in TearDown.
    close(fds[0]);
}

// Makes the temporary directory the current log location, so that a rotation renames and reopens
// the files the fixture opened.
class RotationAtLimitTest : public BuffersTest {
protected:
    char *saved_dir = nullptr;
    StorageLocation saved_location = LOC_INTERNAL;

    void SetUp() override
    {
        BuffersTest::SetUp();
        saved_dir = log_dirs[LOC_INTERNAL];
        saved_location = current_location;
        log_dirs[LOC_INTERNAL] = dir_template;
        current_location = LOC_INTERNAL;
    }
    void TearDown() override
    {
        // log_dirs must not keep pointing at dir_template, which is a member of this object and
        // goes away with the test.
        log_dirs[LOC_INTERNAL] = saved_dir;
        current_location = saved_location;
        BuffersTest::TearDown();
    }
    bool rotated(int i) const
    {
        // The backup gets its .gz name when its compression has ended, so the queue is run first.
        compression_finish_all();
        struct stat st;
        return stat((dir + "/backup.0." + channel_file_names[i].text + ".gz").c_str(), &st) == 0;
    }
};

TEST_F(RotationAtLimitTest, ReachingTheLimitExactlyRotatesOneByteBelowDoesNot)
{
    const uint32_t limit = uint32_t(morvex_logfile_max());
    // 99 bytes bring the total to limit - 1 and nothing rotates; the single "!" reaches the limit
    // exactly and does. The total is 0 afterwards, and every channel must have an open file again.
    total_write_size = limit - 100;
    append(CH_MAIN, std::string(99, 'm'));
    EXPECT_EQ(flush_channel(CH_MAIN), 0);
    EXPECT_FALSE(rotated(CH_MAIN));
    EXPECT_EQ(total_write_size, limit - 1);

    append(CH_MAIN, "!");
    EXPECT_EQ(flush_channel(CH_MAIN), 0);
    EXPECT_TRUE(rotated(CH_MAIN));
    EXPECT_EQ(total_write_size, 0u);
    EXPECT_EQ(slurp(file(CH_MAIN)), "") << "a fresh working file";
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
        EXPECT_GE(channels[i].out_fd, 0) << i;
}

TEST_F(RotationAtLimitTest, ChannelsAfterTheRotatingOneWriteIntoTheNewFiles)
{
    // Radio's 10 bytes reach the limit in the middle of flush_all_channels. Events and kernel come
    // after it and must use the reopened descriptors; their 3 + 5 bytes are the 8 counted since
    // the rotation.
    total_write_size = uint32_t(morvex_logfile_max()) - 10;
    append(CH_RADIO, "0123456789");
    append(CH_EVENTS, "ev\n");
    append(CH_KERNEL, "kern\n");
    flush_all_channels();
    EXPECT_TRUE(rotated(CH_RADIO));
    EXPECT_EQ(slurp(file(CH_EVENTS)), "ev\n");
    EXPECT_EQ(slurp(file(CH_KERNEL)), "kern\n");
    EXPECT_EQ(total_write_size, 8u);
}

// The limit is looked at after text was written, so flushing an empty buffer returns -1 and leaves
// even a total above the limit alone.
TEST_F(BuffersTest, EmptyFlushNeverRotates)
{
    total_write_size = uint32_t(morvex_logfile_max()) + 5;
    EXPECT_EQ(flush_channel(CH_MAIN), -1);
    EXPECT_EQ(total_write_size, uint32_t(morvex_logfile_max()) + 5);
}

// format_entry: lines formatted in place at the free end of a channel
// buffer, and every other line appended as before, with the same bytes in
// the buffer and the file whichever way a line went.
class FormatEntryTest : public BuffersTest {
protected:
    AndroidLogFormat *format = nullptr;

    void SetUp() override
    {
        BuffersTest::SetUp();
        format = android_log_format_new();
        ASSERT_NE(format, nullptr);
        android_log_setPrintFormat(format, FORMAT_THREADTIME);
    }

    void TearDown() override
    {
        android_log_format_free(format);
        BuffersTest::TearDown();
    }

    // The buffered text has no terminator to rely on, so its length comes from the write position.
    std::string text_of(int i) const { return std::string(channels[i].buf_start, buffered(i)); }

    // An entry of `message`; the text lives as long as the string does.
    static AndroidLogEntry entry(const std::string &message, android_LogPriority priority = ANDROID_LOG_INFO)
    {
        AndroidLogEntry e = {};
        // A fixed time makes formatting the same entry twice give the same bytes, which the
        // comparisons with line_of need.
        e.tv_sec = 1718000000;
        e.tv_nsec = 42000000;
        e.priority = priority;
        e.pid = 812;
        e.tid = 830;
        e.tag = "ActivityManager";
        e.message = message.data();
        e.messageLen = message.size();
        return e;
    }

    // A stack trace of the exception and `frames` frames.
    static std::string trace(int frames)
    {
        // The formatter puts its header before each line of a message, so a formatted trace is
        // much longer than this text.
        std::string t = "java.lang.IllegalStateException: boom";
        for (int i = 0; i < frames; i++)
            t += "\n\tat com.example.Frame" + std::to_string(i) + ".run(Frame.java:" + std::to_string(i) + ")";
        return t;
    }

    // What the formatter makes of the entry, in a buffer of its own.
    std::string line_of(const AndroidLogEntry &e)
    {
        // Deliberately small: when a line does not fit, the formatter returns an allocation
        // instead of buf, and that one has to be freed here.
        char buf[64];
        size_t len = 0;
        char *out = android_log_formatLogLine(format, buf, sizeof buf, &e, &len);
        EXPECT_NE(out, nullptr);
        std::string text(out, len);
        if (out != buf)
            free(out);
        return text;
    }

    // Empties the channel's buffer, then leaves exactly `room` bytes free.
    void leave_room(int i, size_t room)
    {
        channels[i].write_pos = channels[i].buf_start;
        // The filler fits the emptied buffer, so this append never flushes; room must not exceed
        // channel_buffer_size.
        append(i, std::string(size_t(channel_buffer_size) - room, 'f'));
        ASSERT_EQ(size_t(buffer_space(i)), room);
    }

    // Formats the entry with `room` bytes free and checks where it went:
    // into the buffer behind what was there, or (`flushed`) into the file
    // with what was there, the buffer then holding the line alone.
    void expect_stored(const AndroidLogEntry &e, int i, size_t room, bool flushed)
    {
        SCOPED_TRACE(room);
        std::string line = line_of(e);
        leave_room(i, room);
        std::string before = text_of(i);
        // Earlier calls in the same test may already have flushed into this file, so its old
        // content is part of what is expected.
        std::string file_before = slurp(file(i));
        EXPECT_EQ(format_entry(format, &e, i), int(line.size()));
        EXPECT_EQ(slurp(file(i)), flushed ? file_before + before : file_before);
        EXPECT_EQ(text_of(i), flushed ? line : before + line);
    }
};

// Two entries in a row show that the write position moves on by the length of the line alone: the
// second line starts directly behind the first, with no terminator between them.
TEST_F(FormatEntryTest, ShortLineGoesIntoTheBufferAsFormatted)
{
    const std::string message = "Start proc 4242:com.example/u0a12 for activity";
    AndroidLogEntry e = entry(message);
    std::string line = line_of(e);
    EXPECT_EQ(format_entry(format, &e, CH_MAIN), int(line.size()));
    EXPECT_EQ(format_entry(format, &e, CH_MAIN), int(line.size()));
    EXPECT_EQ(text_of(CH_MAIN), line + line);
    EXPECT_EQ(slurp(file(CH_MAIN)), "");
}

TEST_F(FormatEntryTest, FilteredEntryStoresNothing)
{
    const std::string message = "below verbose";
    AndroidLogEntry e = entry(message, ANDROID_LOG_DEFAULT);
    EXPECT_EQ(format_entry(format, &e, CH_MAIN), 0);
    EXPECT_EQ(buffered(CH_MAIN), 0u);
}

TEST_F(FormatEntryTest, EveryRoomAroundTheDefaultLineBuffer)
{
    // Less room than the default line buffer: formatted there and copied;
    // at least that much: formatted in place. The same bytes either way.
    const std::string message = "a line of the usual length, neither short nor long";
    AndroidLogEntry e = entry(message);
    size_t n = line_of(e).size();
    // The last two rooms are tight for the line itself: n + 1 has a byte to spare for the
    // terminator, and n takes the text alone and leaves the buffer full.
    for (size_t room : {size_t(LINE_BUFFER_SIZE) - 1, size_t(LINE_BUFFER_SIZE), size_t(LINE_BUFFER_SIZE) + 1, n + 1, n})
        expect_stored(e, CH_RADIO, room, false);
}

TEST_F(FormatEntryTest, LongLineThatJustFillsTheRoomIsStoredWithoutAFlush)
{
    // Longer than the default line buffer: the free end is offered, the
    // line and its terminator do not fit there, and the line comes back in
    // an allocation that fits the room exactly. A byte less flushes first.
    const std::string message(1500, 'x');
    AndroidLogEntry e = entry(message);
    size_t n = line_of(e).size();
    expect_stored(e, CH_SYSTEM, n, false);
    EXPECT_EQ(buffer_space(CH_SYSTEM), 0);
    expect_stored(e, CH_SYSTEM, n - 1, true);
}

TEST_F(FormatEntryTest, TraceThatFitsTheFreeEndIsFormattedThere)
{
    const std::string message = trace(39);
    AndroidLogEntry e = entry(message);
    size_t n = line_of(e).size();
    ASSERT_GT(n, size_t(LINE_BUFFER_SIZE));
    // With n + 1 bytes the line and its terminator fit in place. With n the terminator does not,
    // yet the text can still be stored without a flush. With n - 1 the filler has to go to the
    // file first.
    expect_stored(e, CH_MAIN, n + 1, false);
    expect_stored(e, CH_MAIN, n, false);
    expect_stored(e, CH_MAIN, n - 1, true);
}

TEST_F(FormatEntryTest, RecordWhoseWritePositionLiesBeforeItsBufferIsNotWrittenAt)
{
    // The byte before radio's buffer is main's last one. A line is never
    // formatted at such a position: it is dropped, as the record is broken.
    const std::string message = "a line of the usual length, neither short nor long";
    AndroidLogEntry e = entry(message);
    // The buffers lie next to each other in one block, so the 'Z' in main's last byte would reveal
    // a write one byte before radio's buffer.
    char *main_last = channels[CH_RADIO].buf_start - 1;
    ASSERT_EQ(main_last, channels[CH_MAIN].buf_start + channel_buffer_size - 1);
    *main_last = 'Z';
    channels[CH_RADIO].write_pos = channels[CH_RADIO].buf_start - 1;
    EXPECT_EQ(format_entry(format, &e, CH_RADIO), -1);
    EXPECT_EQ(*main_last, 'Z');
    channels[CH_RADIO].write_pos = channels[CH_RADIO].buf_start;
    EXPECT_EQ(buffered(CH_MAIN), 0u);
}

// The returned length is that of the whole formatted trace, although none of it stays in the
// buffer.
TEST_F(FormatEntryTest, TraceLongerThanABufferGoesStraightToTheFile)
{
    // More than a whole buffer once formatted: what was buffered goes
    // first, then the trace, unbuffered.
    const std::string message = trace(200);
    AndroidLogEntry e = entry(message);
    std::string line = line_of(e);
    ASSERT_GT(line.size(), size_t(channel_buffer_size));
    append(CH_MAIN, "earlier text\n");
    EXPECT_EQ(format_entry(format, &e, CH_MAIN), int(line.size()));
    EXPECT_EQ(slurp(file(CH_MAIN)), "earlier text\n" + line);
    EXPECT_EQ(buffered(CH_MAIN), 0u);
}

}  // namespace
