// The stand-in of today's log service: its reader socket's commands, the
// header versions, the overwrite rule with what a slow reader loses, the
// writer socket, and a device without logger devices.
#include "tests/sim/sim_helpers.h"

#include <sys/stat.h>

namespace {

using simtest::Fd;
using simtest::kShort;
using simtest::receive;
using sim::Stream;

// Drives the log service of a device built for Platform::logd through its two sockets. A test
// usually puts entries in with write_text(), opens a reader by sending one command to logdr, and
// decodes the binary messages that come back with le() and payload_of(). Others send datagrams to
// logdw and look at what the service lists and what reaches the rings. Each test makes its own
// Service, so rings, counters and the header version start afresh.
struct Service {
    mvxtest::TempDir dir;
    sim::Device dev{dir.path(), sim::Platform::logd};
    sim::LogService &svc() { return *dev.log_service(); }

    Fd reader(const std::string &command)
    {
        // The checks here are EXPECT because gtest's ASSERT macros cannot be used in a function
        // that returns a value. A failed connection is therefore still handed to the caller.
        Fd fd = simtest::connect_to(dev.path("dev/socket/logdr"), SOCK_SEQPACKET);
        EXPECT_GE(fd.get(), 0);
        EXPECT_EQ(send(fd.get(), command.data(), command.size(), 0), ssize_t(command.size()));
        return fd;
    }
};

uint32_t le(const std::string &m, size_t at, size_t n)
{
    uint32_t v = 0;
    // Lowest byte first: bytes 0x18 0x00 give 24. The cast to uint8_t keeps a byte above 0x7f from
    // being sign-extended. The caller must keep n at 4 or less and at + n within the message.
    for (size_t i = 0; i < n; i++)
        v |= uint32_t(uint8_t(m[at + i])) << (8 * i);
    return v;
}

std::string payload_of(const std::string &m)
{
    // The header's length stands in the message at offset 2, so this works for the 20, 24 and 28
    // byte headers alike.
    return m.substr(le(m, 2, 2));
}

TEST(LogServiceLayout, NoLoggerDevicesAndBothSockets)
{
    Service s;
    struct stat st;
    EXPECT_NE(stat(s.dev.path("dev/log").c_str(), &st), 0) << "the daemon tells the platforms apart by dev/log";
    ASSERT_EQ(stat(s.dev.path("dev/socket/logdr").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    ASSERT_EQ(stat(s.dev.path("dev/socket/logdw").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // st still holds the result for logdw: clients of any user may write to that socket.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

struct VersionCase {
    int version;
    uint16_t header;
    uint32_t field_at_20;   // log id (3, 4), euid (2); unused for 1
};

class LogServiceVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(LogServiceVersion, HeaderOfTheVersionInForce)
{
    const VersionCase &c = GetParam();
    Service s;
    s.svc().set_header_version(c.version);
    s.dev.write_text(Stream::system, 4, "Tag", "text", 11, 12, 1718000005, 6);
    // Id 3 is the system stream written above, and versions 3 and 4 repeat it in the field at
    // offset 20.
    Fd r = s.reader("stream lids=3");
    auto m = receive(r.get());
    ASSERT_TRUE(m);
    EXPECT_EQ(le(*m, 2, 2), c.header);
    EXPECT_EQ(le(*m, 0, 2), m->size() - c.header);
    EXPECT_EQ(le(*m, 4, 4), 11u);
    EXPECT_EQ(le(*m, 8, 4), 12u);
    EXPECT_EQ(le(*m, 12, 4), 1718000005u);
    EXPECT_EQ(le(*m, 16, 4), 6u);
    // A version 1 header ends at byte 20, so the payload would be read here instead of a field.
    if (c.version >= 2) {
        EXPECT_EQ(le(*m, 20, 4), c.field_at_20);
    }
    EXPECT_EQ(payload_of(*m), sim::text_payload(4, "Tag", "text"));
}

INSTANTIATE_TEST_SUITE_P(Versions, LogServiceVersion,
                         ::testing::Values(VersionCase{1, 20, 0}, VersionCase{2, 24, 1000}, VersionCase{3, 24, 3},
                                           VersionCase{4, 28, 3}));

TEST(LogService, StreamsTheWholeContentFirstThenNewEntriesOfTheIdsAsked)
{
    Service s;
    s.dev.write_text(Stream::main, 4, "T", "m1");
    s.dev.write_text(Stream::radio, 4, "T", "r1");
    s.dev.write_text(Stream::main, 4, "T", "m2");
    Fd r = s.reader("stream lids=0");
    for (const char *text : {"m1", "m2"}) {
        auto m = receive(r.get());
        ASSERT_TRUE(m);
        EXPECT_EQ(payload_of(*m), sim::text_payload(4, "T", text));
    }
    // Both main entries have been read by now, so a radio entry sent by mistake would be the next
    // message.
    EXPECT_FALSE(receive(r.get(), kShort)) << "radio was not asked for";
    s.dev.write_text(Stream::main, 4, "T", "m3");
    auto m = receive(r.get());
    ASSERT_TRUE(m);
    EXPECT_EQ(payload_of(*m), sim::text_payload(4, "T", "m3"));
    EXPECT_TRUE(s.dev.wait_drained(Stream::main, mvxtest::kTimeout));
}

TEST(LogService, StartAtATimeAndTail)
{
    Service s;
    for (int i = 0; i < 5; i++)
        s.dev.write_text(Stream::main, 4, "T", "e" + std::to_string(i), 1, 1, 1718000000 + i, 0);
    // The entries are stamped 1718000000 to 1718000004. The start time equals that of e3, which is
    // included.
    Fd from = s.reader("stream lids=0 start=1718000003.000000000");
    for (const char *text : {"e3", "e4"}) {
        auto m = receive(from.get());
        ASSERT_TRUE(m);
        EXPECT_EQ(payload_of(*m), sim::text_payload(4, "T", text));
    }
    Fd tail = s.reader("dumpAndClose lids=0 tail=1");
    auto m = receive(tail.get());
    ASSERT_TRUE(m);
    EXPECT_EQ(payload_of(*m), sim::text_payload(4, "T", "e4"));
    // A receive of 0 on this socket means that the other end closed it, where a stream command
    // would have kept it open.
    EXPECT_EQ(recv(tail.get(), nullptr, 0, 0), 0) << "closed after the dump";
}

TEST(LogService, AReaderThatFallsBehindLosesWhatTheRingOverwrote)
{
    Service s;
    Fd r = s.reader("stream lids=1");
    // The reader has to be in place before the burst, so that it is one that falls behind and not
    // one that arrives late.
    ASSERT_TRUE(s.dev.wait_reader(Stream::radio, mvxtest::kTimeout));
    // The payloads alone come to at least 2000 * 11 = 22000 bytes, far more than the ring holds.
    s.dev.set_ring_capacity(Stream::radio, 4096);
    for (int i = 0; i < 2000; i++)
        s.dev.write_text(Stream::radio, 4, "T", "entry " + std::to_string(i));
    int got = 0;
    std::string last;
    // Until the newest entry, which no overwrite takes.
    const std::string newest = sim::text_payload(4, "T", "entry 1999");
    while (last != newest) {
        auto m = receive(r.get());
        // A time-out ends the loop, and the comparison with the newest entry then fails instead of
        // the test hanging.
        if (!m)
            break;
        got++;
        last = payload_of(*m);
    }
    EXPECT_EQ(last, newest);
    sim::Report rep = s.dev.report();
    EXPECT_GT(rep.streams[1].entries_dropped, 0u);
    // Each entry is either received or counted as dropped, so none is lost unseen or counted in
    // both.
    EXPECT_EQ(uint64_t(got) + rep.streams[1].entries_dropped, 2000u);
}

TEST(LogService, ClosingReadersKeepsTheRing)
{
    Service s;
    Fd r = s.reader("stream lids=0");
    ASSERT_TRUE(s.dev.wait_reader(Stream::main, mvxtest::kTimeout));
    s.dev.hangup(Stream::main);
    EXPECT_EQ(recv(r.get(), nullptr, 0, 0), 0);
    // Written while no reader is connected, so the next one can only get it from the ring.
    s.dev.write_text(Stream::main, 4, "T", "kept");
    Fd again = s.reader("stream lids=0");
    auto m = receive(again.get());
    ASSERT_TRUE(m);
    EXPECT_EQ(payload_of(*m), sim::text_payload(4, "T", "kept"));
}

TEST(LogService, WriterSocketTakesOneEntryADatagram)
{
    Service s;
    s.dev.take_written_entries(true);
    Fd w = simtest::connect_to(s.dev.path("dev/socket/logdw"), SOCK_DGRAM);
    ASSERT_GE(w.get(), 0);
    std::string d;
    // The datagram's header is 11 bytes: log id (1), thread id (2), seconds (4) and nanoseconds
    // (4), with the payload straight after.
    d += char(0);
    sim::put_le16(d, 77);
    sim::put_le32(d, 1718000009);
    sim::put_le32(d, 5);
    d += sim::text_payload(6, "morvex", "hello");
    ASSERT_EQ(send(w.get(), d.data(), d.size(), 0), ssize_t(d.size()));
    std::string bad(1, char(9));   // a log id the service does not keep
    bad += std::string(10, '\0') + sim::text_payload(6, "x", "y");
    send(w.get(), bad.data(), bad.size(), 0);
    Fd r = s.reader("stream lids=0");
    auto m = receive(r.get());
    ASSERT_TRUE(m);
    // The datagram carries no pid; the entry shows that of the sending process, which is the test
    // itself.
    EXPECT_EQ(le(*m, 4, 4), uint32_t(getpid()));
    EXPECT_EQ(le(*m, 8, 4), 77u);
    EXPECT_EQ(le(*m, 12, 4), 1718000009u);
    EXPECT_EQ(payload_of(*m), sim::text_payload(6, "morvex", "hello"));
    EXPECT_EQ(s.svc().written_by_clients(), std::vector<std::string>{sim::text_payload(6, "morvex", "hello")});
}

// Unless the test asks for them, what comes in through the writer socket is
// listed but kept out of the rings, as the logger devices drop the writes
// on their connections: the streams hold only what the test wrote.
TEST(LogService, WriterSocketEntriesStayOutOfTheRingsUnlessAsked)
{
    Service s;
    Fd w = simtest::connect_to(s.dev.path("dev/socket/logdw"), SOCK_DGRAM);
    ASSERT_GE(w.get(), 0);
    // Eleven zero bytes are a whole header: log id 0, which is main, with thread id and time zero.
    std::string d(11, '\0');
    d += sim::text_payload(6, "morvex", "not kept");
    ASSERT_EQ(send(w.get(), d.data(), d.size(), 0), ssize_t(d.size()));
    // The datagram must have been handled before the test writes its own entry. Had it been kept,
    // it would then stand first in the ring and be read first below.
    ASSERT_TRUE(mvxtest::wait_until([&] { return !s.svc().written_by_clients().empty(); }));
    s.dev.write_text(Stream::main, 4, "T", "written by the test");
    Fd r = s.reader("stream lids=0");
    auto m = receive(r.get());
    ASSERT_TRUE(m);
    EXPECT_EQ(payload_of(*m), sim::text_payload(4, "T", "written by the test"));
    EXPECT_EQ(s.svc().counters(0).entries_sent, 1u);
}

}  // namespace
