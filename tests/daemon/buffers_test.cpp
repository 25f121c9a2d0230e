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

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class BuffersTest : public ::testing::Test {
protected:
    char dir_template[32] = "/tmp/mvxbuf.XXXXXX";
    std::string dir;

    void SetUp() override
    {
        if (channel_buffer_block == nullptr)
            alloc_channel_buffers();
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir = dir_template;
        for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
            channels[i].write_pos = channels[i].buf_start;
            channels[i].out_fd = open(file(i).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
        }
        pending_bytes = 0;
        poll_timeout_ms = -1;
        total_write_size = 0;
        morvex_logfile_max = INTERNAL_SIZE_LIMIT;
    }

    void TearDown() override
    {
        for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
            if (channels[i].out_fd > 2)
                close(channels[i].out_fd);
            channels[i].out_fd = -1;
            channels[i].write_pos = channels[i].buf_start;
        }
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::string file(int i) const { return dir + "/" + channel_file_names[i].text; }

    void append(int i, const std::string &text) { ASSERT_EQ(append_to_channel(i, text.data(), text.size()), 0); }
    size_t buffered(int i) const { return size_t(channels[i].write_pos - channels[i].buf_start); }
};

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
        pending_bytes = s.pending_before;
        poll_timeout_ms = -1;
        apply_flush_rule(s.n);
        EXPECT_EQ(pending_bytes, s.pending_after) << s.pending_before << "+" << s.n;
        EXPECT_EQ(poll_timeout_ms, s.timeout_after) << s.pending_before << "+" << s.n;
        if (s.timeout_after == -1) {
            EXPECT_EQ(buffered(CH_RADIO), 0u);
        }
    }
}

TEST_F(BuffersTest, TimeoutFlushWritesEveryBufferInChannelOrder)
{
    append(CH_MAIN, "main line\n");
    append(CH_KERNEL, "<6>kernel\n");
    pending_bytes = 20;
    poll_timeout_ms = QUIET_TIMEOUT_MS;
    flush_on_timeout();
    EXPECT_EQ(slurp(file(CH_MAIN)), "main line\n");
    EXPECT_EQ(slurp(file(CH_KERNEL)), "<6>kernel\n");
    EXPECT_EQ(slurp(file(CH_RADIO)), "");
    EXPECT_EQ(pending_bytes, 0u);
    EXPECT_EQ(poll_timeout_ms, -1);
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

    std::string exact(8192 - second.size(), 'c');   // fills the buffer exactly
    append(CH_SYSTEM, exact);
    EXPECT_EQ(buffered(CH_SYSTEM), 8192u);
    flush_all_channels();
    EXPECT_EQ(slurp(file(CH_SYSTEM)), first + second + exact);
}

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
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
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
    ASSERT_EQ(read(fds[0], drained.data(), drained.size()), capacity);
    EXPECT_EQ(flush_channel(CH_EVENTS), 0);
    std::string rest(text.size() - size_t(capacity), '\0');
    ASSERT_EQ(read(fds[0], rest.data(), rest.size()), ssize_t(rest.size()));
    EXPECT_EQ(drained + rest, text) << "nothing written twice, nothing skipped";
    EXPECT_EQ(total_write_size, uint32_t(text.size()));
    close(fds[0]);
}

TEST_F(BuffersTest, FullStorageClosesTheWorkingSetAndLaterFlushesDiscard)
{
    close(channels[CH_MAIN].out_fd);
    channels[CH_MAIN].out_fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(channels[CH_MAIN].out_fd, 0);
    append(CH_MAIN, "lost to a full card\n");
    append(CH_RADIO, "radio\n");
    flush_all_channels();
    for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
        EXPECT_EQ(channels[i].out_fd, -1) << i;
    EXPECT_EQ(buffered(CH_RADIO), 0u);
    EXPECT_EQ(slurp(file(CH_RADIO)), "");
    EXPECT_EQ(flush_channel(CH_MAIN), -1);
    EXPECT_EQ(buffered(CH_MAIN), 0u);
}

TEST_F(BuffersTest, ClosedDescriptorIsForgotten)
{
    close(channels[CH_RADIO].out_fd);
    append(CH_RADIO, "x\n");
    EXPECT_EQ(flush_channel(CH_RADIO), -1);
    EXPECT_EQ(channels[CH_RADIO].out_fd, -1);
    EXPECT_EQ(buffered(CH_RADIO), 2u);
}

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
        log_dirs[LOC_INTERNAL] = saved_dir;
        current_location = saved_location;
        BuffersTest::TearDown();
    }
    bool rotated(int i) const
    {
        compression_finish_all();
        struct stat st;
        return stat((dir + "/backup.0." + channel_file_names[i].text + ".gz").c_str(), &st) == 0;
    }
};

TEST_F(RotationAtLimitTest, ReachingTheLimitExactlyRotatesOneByteBelowDoesNot)
{
    morvex_logfile_max = 100;
    append(CH_MAIN, std::string(99, 'm'));
    EXPECT_EQ(flush_channel(CH_MAIN), 0);
    EXPECT_FALSE(rotated(CH_MAIN));
    EXPECT_EQ(total_write_size, 99u);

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
    morvex_logfile_max = 10;
    append(CH_RADIO, "0123456789");
    append(CH_EVENTS, "ev\n");
    append(CH_KERNEL, "kern\n");
    flush_all_channels();
    EXPECT_TRUE(rotated(CH_RADIO));
    EXPECT_EQ(slurp(file(CH_EVENTS)), "ev\n");
    EXPECT_EQ(slurp(file(CH_KERNEL)), "kern\n");
    EXPECT_EQ(total_write_size, 8u);
}

TEST_F(BuffersTest, EmptyFlushNeverRotates)
{
    total_write_size = uint32_t(morvex_logfile_max) + 5;
    EXPECT_EQ(flush_channel(CH_MAIN), -1);
    EXPECT_EQ(total_write_size, uint32_t(morvex_logfile_max) + 5);
}

}  // namespace
