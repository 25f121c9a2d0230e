// The logger devices as a reader sees them: one whole entry per read, in
// order, the ring's content first, the oldest entries dropped when full.
#include "sim/device.h"
#include "sim/entry.h"
#include "tests/sim/sim_helpers.h"
#include "tests/support/daemon_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using simtest::connect_reader;
using simtest::Fd;
using simtest::kShort;
using simtest::receive;
using simtest::Millis;
using sim::Stream;

// Each test gets a new device over its own temporary directory, so the counters it checks cover
// its own writes only. Report::streams is indexed by number: the checks below use 0 for main, 1
// for radio, 2 for events and 3 for system.
class LoggerDevice : public ::testing::Test {
protected:
    mvxtest::TempDir dir;
    // Declared after dir because it takes its path: members are built in this order and destroyed
    // in reverse, so the device is gone before the directory object is.
    sim::Device dev{dir.path()};
};

// Entries of one size, told apart by their sequence number in the message.
std::string numbered(int i, int32_t pid = 100)
{
    // "entry 0007" is 10 characters plus the NUL. %04d keeps that length for 0 to 9999, and the
    // ring tests depend on it, since they compute capacities from numbered(0).size().
    char msg[16];
    std::snprintf(msg, sizeof(msg), "entry %04d", i);
    // The origin is derived from i alone for a given pid, so a second call with the same number
    // rebuilds the same bytes and serves as the expected value.
    return sim::text_entry(4, "Seq", msg, sim::EntryOrigin{pid, pid + 1, 1700000000 + i, i * 1000});
}

TEST_F(LoggerDevice, DeliversEntriesInOrderOneWholeEntryPerRead)
{
    Fd reader = connect_reader(dev, Stream::main);
    ASSERT_GE(reader.get(), 0);
    // With the connection known to the device before the first write, this test covers live
    // delivery. The replay of the ring to a late reader has its own test below.
    ASSERT_TRUE(dev.wait_reader(Stream::main, mvxtest::kTimeout));
    dev.write_text(Stream::main, 3, "First", "one", 11, 12, 1700000001, 5);
    // The newline must not split the entry in two, and 999999999 is the largest nanosecond value
    // below a full second.
    dev.write_text(Stream::main, 6, "Second", "two\nlines", 21, 22, 1700000002, 999999999);
    dev.write_event(20019, sim::EventValue::of_int(1));   // another device, not here

    auto first = receive(reader.get());
    ASSERT_TRUE(first);
    sim::EntryHeader h;
    ASSERT_TRUE(sim::parse_header(*first, &h));
    // len counts the payload without the 20-byte header: here 31 bytes were received, so len is
    // 11.
    EXPECT_EQ(h.len, first->size() - 20);
    EXPECT_EQ(h.pad, 0);
    EXPECT_EQ(h.pid, 11);
    EXPECT_EQ(h.tid, 12);
    EXPECT_EQ(h.sec, 1700000001);
    EXPECT_EQ(h.nsec, 5);
    // The length is given because a plain literal would end at the first NUL: 1 priority byte, 6
    // for "First" with its NUL, 4 for "one" with its NUL, 11 in all.
    EXPECT_EQ(first->substr(20), std::string("\3First\0one\0", 11));

    auto second = receive(reader.get());
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, sim::text_entry(6, "Second", "two\nlines", sim::EntryOrigin{21, 22, 1700000002, 999999999}));
    EXPECT_FALSE(receive(reader.get(), kShort)) << "the event went to the events device";

    sim::Report r = dev.report();
    const sim::StreamCounters &m = r.streams[0];
    EXPECT_EQ(m.entries_sent, 2u);
    EXPECT_EQ(m.entries_delivered, 2u);
    // The byte counters take in the headers too, so the sizes of the messages as received must add
    // up to them.
    EXPECT_EQ(m.bytes_delivered, first->size() + second->size());
    EXPECT_EQ(m.entries_dropped, 0u);
    // A write counts as sent even on a stream that has no reader.
    EXPECT_EQ(r.streams[2].entries_sent, 1u);
}

TEST_F(LoggerDevice, ReaderConnectingLateGetsTheRingContentFirst)
{
    for (int i = 0; i < 5; i++)
        dev.write_raw(Stream::radio, numbered(i));
    // Checked before anyone connects, while all five entries must still be in the ring.
    EXPECT_EQ(dev.report().streams[1].ring_entries, 5u);

    Fd reader = connect_reader(dev, Stream::radio);
    ASSERT_GE(reader.get(), 0);
    for (int i = 0; i < 5; i++) {
        auto e = receive(reader.get());
        ASSERT_TRUE(e) << i;
        EXPECT_EQ(*e, numbered(i));
    }
    // Written only after the replay was read, to show that the same connection goes on from the
    // ring's content to new entries.
    dev.write_raw(Stream::radio, numbered(5));
    auto later = receive(reader.get());
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, numbered(5));
}

TEST_F(LoggerDevice, FullRingDropsTheOldestAndCountsThem)
{
    const size_t size = numbered(0).size();
    // The capacity is in bytes, and a ring filled exactly to it is allowed: three entries fit, so
    // writing 0 to 4 pushes out 0 and 1 and leaves 2, 3 and 4.
    dev.set_ring_capacity(Stream::system, 3 * size);
    for (int i = 0; i < 5; i++)
        dev.write_raw(Stream::system, numbered(i));
    // Larger than the whole ring: lost at once, the ring kept as it is.
    dev.write_raw(Stream::system, sim::text_entry(4, "Big", std::string(4 * size, 'x')));

    sim::StreamCounters c = dev.report().streams[3];
    // Six writes: five numbered ones and the big one. The three drops are entries 0 and 1, pushed
    // out, and the big one, which never got in.
    EXPECT_EQ(c.entries_sent, 6u);
    EXPECT_EQ(c.entries_dropped, 3u);
    EXPECT_EQ(c.bytes_dropped, 2 * size + sim::text_entry(4, "Big", std::string(4 * size, 'x')).size());
    EXPECT_EQ(c.ring_entries, 3u);

    Fd reader = connect_reader(dev, Stream::system);
    for (int i = 2; i < 5; i++) {
        auto e = receive(reader.get());
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, numbered(i));
    }
    EXPECT_FALSE(receive(reader.get(), kShort));
    c = dev.report().streams[3];
    // This balance holds only once the ring is empty: now 6 = 3 + 3, while in the snapshot taken
    // before the reader connected three entries were in the ring and in neither count.
    EXPECT_EQ(c.entries_sent, c.entries_delivered + c.entries_dropped);
    EXPECT_EQ(c.bytes_sent, c.bytes_delivered + c.bytes_dropped);
}

// Everything the device still has for `reader`, until it is drained.
std::vector<std::string> read_until_drained(sim::Device &dev, Stream s, int reader)
{
    std::vector<std::string> got;
    // One deadline for the whole loop, so a device that never drains ends in a short result rather
    // than a hang.
    auto deadline = sim::Clock::now() + mvxtest::kTimeout;
    while (sim::Clock::now() < deadline) {
        // An empty read alone does not end the loop, since the device may still be moving entries
        // from the ring to the socket. Only then is the device asked, with a zero timeout that
        // merely tests the state.
        if (auto e = receive(reader, Millis(20)))
            got.push_back(*e);
        else if (dev.wait_drained(s, Millis(0)))
            break;
    }
    return got;
}

// A reader that does not read: the small socket queue takes some entries,
// the ring keeps the newest, and everything in between is dropped by the
// ring. Nothing handed to the socket is ever lost.
TEST_F(LoggerDevice, SlowReaderLosesEntriesInTheRingNotInTheSocket)
{
    const size_t size = numbered(0).size();
    const int total = 400;
    const int ring = 20;
    // Room for exactly 20 of the 400 entries, so most of the backlog has to be dropped while
    // nobody reads.
    dev.set_ring_capacity(Stream::main, ring * size);
    Fd reader = connect_reader(dev, Stream::main);
    ASSERT_TRUE(dev.wait_reader(Stream::main, mvxtest::kTimeout));
    for (int i = 0; i < total; i++)
        dev.write_raw(Stream::main, numbered(i));
    EXPECT_LT(simtest::unread_bytes(reader.get()), 64 * 1024) << "the socket queue stays small";

    std::vector<int> got;
    // Skips the 6 characters of "entry " and reads the digits up to the NUL that ends the message:
    // "entry 0042" gives 42.
    for (const std::string &e : read_until_drained(dev, Stream::main, reader.get()))
        got.push_back(std::stoi(e.substr(e.find("entry ") + 6)));
    sim::StreamCounters c = dev.report().streams[0];
    EXPECT_EQ(got.size(), c.entries_delivered) << "whatever reached the socket is read";
    EXPECT_EQ(c.entries_delivered + c.entries_dropped, static_cast<uint64_t>(total));
    // At least 200 of the 400 were dropped, so by the sum above no more than 200 reached the
    // reader through the socket and the ring together.
    EXPECT_GE(c.entries_dropped, static_cast<uint64_t>(total / 2));
    // The numbers must rise but need not be consecutive: the gap is where the ring dropped
    // entries. A strict comparison also rules out duplicates.
    for (size_t i = 1; i < got.size(); i++)
        EXPECT_LT(got[i - 1], got[i]) << "order kept";
    // Fewer than a ringful came after each of the last ones: none was pushed out.
    ASSERT_GE(got.size(), static_cast<size_t>(ring));
    // The last 20 read must be 380 to 399. The size check before the loop keeps got.size() - ring
    // from wrapping around, as it is unsigned.
    for (int i = 0; i < ring; i++)
        EXPECT_EQ(got[got.size() - ring + i], total - ring + i);
}

TEST_F(LoggerDevice, BacklogIsTheUnreadByteCountOfTheConnection)
{
    Fd reader = connect_reader(dev, Stream::main);
    ASSERT_TRUE(dev.wait_reader(Stream::main, mvxtest::kTimeout));
    // Zero also proves that the request works on this socket, because unread_bytes() returns -1
    // when the ioctl fails.
    EXPECT_EQ(simtest::unread_bytes(reader.get()), 0);
    // Three different sizes, so that the count after one read shows which whole entry was taken
    // off the queue.
    std::vector<std::string> entries = {sim::text_entry(4, "A", "x"), sim::text_entry(5, "Bb", "yy"),
                                        sim::text_entry(6, "Ccc", std::string(300, 'z'))};
    size_t total = 0;
    for (const std::string &e : entries) {
        dev.write_raw(Stream::main, e);
        total += e.size();
    }
    // Delivery runs apart from the writes, so the byte count is looked at only after all three
    // entries have been handed to the socket.
    ASSERT_TRUE(mvxtest::wait_until([&] { return dev.report().streams[0].entries_delivered == 3; }));
    EXPECT_EQ(simtest::unread_bytes(reader.get()), static_cast<int>(total));
    // Drained means read by the other end, not merely passed to the socket. The same stream
    // becomes drained below, after the third receive.
    EXPECT_FALSE(dev.wait_drained(Stream::main, kShort)) << "delivered, but not read yet";
    ASSERT_TRUE(receive(reader.get()));
    EXPECT_EQ(simtest::unread_bytes(reader.get()), static_cast<int>(total - entries[0].size()));
    ASSERT_TRUE(receive(reader.get()));
    ASSERT_TRUE(receive(reader.get()));
    EXPECT_TRUE(dev.wait_drained(Stream::main, mvxtest::kTimeout));
    EXPECT_TRUE(dev.wait_all_drained(mvxtest::kTimeout));
}

TEST_F(LoggerDevice, NewConnectionReplacesTheOldReader)
{
    Fd old_reader = connect_reader(dev, Stream::events);
    // The last argument tells the two connections apart: waiting for 2 below cannot be satisfied
    // by the old reader, so the event is written after the new one took over.
    ASSERT_TRUE(dev.wait_reader(Stream::events, mvxtest::kTimeout, 1));
    Fd new_reader = connect_reader(dev, Stream::events);
    ASSERT_TRUE(dev.wait_reader(Stream::events, mvxtest::kTimeout, 2));
    dev.write_event(20017, sim::EventValue::of_list({sim::EventValue::of_int(80)}));
    EXPECT_TRUE(receive(new_reader.get()));
    // poll reports POLLHUP even when only POLLIN was asked for, which is how the old reader learns
    // that it was replaced.
    EXPECT_TRUE(simtest::wait_events(old_reader.get(), POLLIN, mvxtest::kTimeout) & POLLHUP);
}

TEST_F(LoggerDevice, HangupClosesTheReaderAndTheDevice)
{
    Fd reader = connect_reader(dev, Stream::main);
    ASSERT_TRUE(dev.wait_reader(Stream::main, mvxtest::kTimeout));
    dev.write_text(Stream::main, 4, "Last", "words");
    // The entry must be in the socket queue before the hang-up, since the test is about what a
    // closed connection still holds.
    ASSERT_TRUE(mvxtest::wait_until([&] { return dev.report().streams[0].entries_delivered == 1; }));
    dev.hangup(Stream::main);
    short ev = simtest::wait_events(reader.get(), POLLIN, mvxtest::kTimeout);
    EXPECT_TRUE(ev & POLLHUP);
    // What was queued before the hang-up can still be read, then end of file.
    auto last = receive(reader.get(), mvxtest::kTimeout);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, sim::text_entry(4, "Last", "words"));
    char c;
    // Zero is end of file. On an open connection with nothing queued, MSG_DONTWAIT would make this
    // -1 instead.
    EXPECT_EQ(recv(reader.get(), &c, 1, MSG_DONTWAIT), 0);
    EXPECT_FALSE(mvxtest::file_exists(dev.path("dev/log/main")));
    // With the socket's path gone the connect fails, and connect_to() hands back an Fd holding -1.
    EXPECT_LT(connect_reader(dev, Stream::main).get(), 0);
    // The other devices go on.
    EXPECT_GE(connect_reader(dev, Stream::radio).get(), 0);
}

// Whatever bytes a test writes reach the reader as one message, unchanged:
// the robustness cases for the daemon's entry reader.
TEST_F(LoggerDevice, RawEntriesArriveExactlyAsWritten)
{
    struct Case {
        const char *what;
        std::string bytes;
    };
    // The first two rows announce 4000 and 2 bytes for a payload of 9. The explicit string lengths
    // keep the NULs inside the literals.
    const Case cases[] = {
        {"header claims more than it has", sim::make_entry_with_length(4000, std::string("\4Tag\0msg\0", 9), {})},
        {"header claims less than it has", sim::make_entry_with_length(2, std::string("\4Tag\0msg\0", 9), {})},
        {"shorter than a header", std::string("\5\0\0\0\1", 5)},
        {"payload without any NUL", sim::make_entry(std::string(50, 'q'), {})},
        {"above the daemon's 5120-byte read", sim::make_entry(std::string(6000, 'L'), {})},
        {"largest a header can announce", sim::make_entry(std::string(sim::kMaxPayload, 'M'), {})},
    };
    Fd reader = connect_reader(dev, Stream::main);
    ASSERT_TRUE(dev.wait_reader(Stream::main, mvxtest::kTimeout));
    for (const Case &c : cases)
        dev.write_raw(Stream::main, c.bytes);
    for (const Case &c : cases) {
        // receive() has room for 70000 bytes, so a case longer than that would come back cut and
        // fail the size check.
        auto got = receive(reader.get());
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(got->size(), c.bytes.size()) << c.what;
        // Compared inside EXPECT_TRUE so that a mismatch prints the case's description and not
        // thousands of binary bytes.
        EXPECT_TRUE(*got == c.bytes) << c.what;
    }
    EXPECT_EQ(dev.report().streams[0].entries_dropped, 0u);
}

}  // namespace
