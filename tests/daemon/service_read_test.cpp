// Reading a connection to the log service: what the service queued on it
// before it ended the connection is taken, also when the end is reported as
// a reset (the service closed with input of the daemon's still unread).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "collect/collect.h"
#include "platform/liblog.h"

namespace {

std::string le16(uint32_t v)
{
    return std::string{char(v & 0xff), char((v >> 8) & 0xff)};
}

std::string le32(uint32_t v)
{
    return le16(v & 0xffff) + le16(v >> 16);
}

// A version 4 message of log id 0 with a text payload.
std::string service_message(const std::string &tag, const std::string &text, uint32_t sec)
{
    std::string payload = std::string(1, '\x04') + tag + '\0' + text + '\0';
    return le16(uint32_t(payload.size())) + le16(28) + le32(7) + le32(8) + le32(sec) + le32(0) + le32(0) +
           le32(1000) + payload;
}

class ServiceRead : public ::testing::Test {
protected:
    int fds[2] = {-1, -1};   // the daemon's end, the service's end

    void SetUp() override
    {
        if (channel_buffer_block == nullptr)
            alloc_channel_buffers();
        if (log_format == nullptr) {
            log_format = android_log_format_new();
            android_log_setPrintFormat(log_format, android_log_formatFromString("raw"));
        }
        for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
            channels[i].write_pos = channels[i].buf_start;
        pending_bytes = 0;
        quiet_flush_armed = 0;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), 0);
        sources[CH_MAIN].in_fd = fds[0];
    }

    void TearDown() override
    {
        sources[CH_MAIN].in_fd = -1;
        channels[CH_MAIN].write_pos = channels[CH_MAIN].buf_start;
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }

    std::string buffered() const
    {
        return std::string(channels[CH_MAIN].buf_start, size_t(channels[CH_MAIN].write_pos - channels[CH_MAIN].buf_start));
    }

    // The service queues three entries and ends the connection; with
    // `unread_input`, something the daemon sent is still unread on its side.
    void service_ends(bool unread_input)
    {
        if (unread_input) {
            ASSERT_EQ(send(fds[0], "stream lids=0", 13, 0), 13);
        }
        for (int i = 0; i < 3; i++) {
            std::string m = service_message("Svc", "queued " + std::to_string(i), 1718000000u + uint32_t(i));
            ASSERT_EQ(send(fds[1], m.data(), m.size(), 0), ssize_t(m.size()));
        }
        close(fds[1]);
        fds[1] = -1;
    }
};

class ServiceReadEnd : public ServiceRead, public ::testing::WithParamInterface<bool> {};

TEST_P(ServiceReadEnd, WhatWasQueuedIsTakenBeforeTheEnd)
{
    service_ends(GetParam());
    EXPECT_EQ(read_log_service(CH_MAIN), -1) << "the connection has ended";
    EXPECT_EQ(buffered(), "queued 0\nqueued 1\nqueued 2\n");
}

INSTANTIATE_TEST_SUITE_P(Ends, ServiceReadEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? std::string("Reset") : std::string("Closed");
                         });

}  // namespace
