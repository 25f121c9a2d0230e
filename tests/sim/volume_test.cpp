// The volume daemon: its message texts, NUL-terminated messages on the
// stream socket, several in one write, messages kept for a late client, and
// the timeline script.
#include "sim/device.h"
#include "sim/volume.h"
#include "tests/sim/sim_helpers.h"
#include "tests/support/daemon_session.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace {

using simtest::Fd;
using simtest::kShort;
using simtest::receive;
using sim::Clock;

class Volume : public ::testing::Test {
protected:
    // The returned Fd owns the connection, which closes when it goes out of scope; the reconnect
    // test relies on that.
    Fd connect_client() { return simtest::connect_to(dev.path("dev/socket/vold"), SOCK_STREAM); }

    // Bytes of the connection until `n` have come (or the time-out).
    std::string take(int fd, size_t n)
    {
        // A stream may hand over its bytes in any pieces, so they are joined here. Whole pieces
        // are appended, so the result can be longer than n, and a caller that compares for
        // equality also notices surplus bytes. A time-out (no value) or the end of the stream (an
        // empty string) returns what has come so far.
        std::string got;
        while (got.size() < n) {
            auto part = receive(fd);
            if (!part || part->empty())
                break;
            got += *part;
        }
        return got;
    }

    mvxtest::TempDir dir;
    // Declared after dir, whose path it needs, and so destroyed before the directory goes.
    sim::Device dev{dir.path()};
};

TEST(VolumeMessages, TextsAreThoseTheDaemonMatches)
{
    // The arguments are the old state and then the new one; each appears as a number with its name
    // in brackets.
    EXPECT_EQ(sim::volume_state_message("/storage/sdcard1", 3, 4),
              "605 Volume sdcard /storage/sdcard1 state changed from 3 (Checking) to 4 (Mounted)");
    EXPECT_EQ(sim::volume_state_message("/storage/sdcard1", 4, 5),
              "605 Volume sdcard /storage/sdcard1 state changed from 4 (Mounted) to 5 (Unmounting)");
    EXPECT_EQ(sim::volume_bad_removal_message("/storage/sdcard1"),
              "632 Volume sdcard /storage/sdcard1 bad removal (179:1)");
    EXPECT_EQ(sim::volume_disk_inserted_message("/storage/sdcard1"),
              "630 Volume sdcard /storage/sdcard1 disk inserted (179:0)");
    // The position in this list is the state number used in the messages: index 3 is Checking and
    // index 4 Mounted, as in the texts above.
    const char *names[] = {"No-Media", "Idle-Unmounted", "Pending", "Checking", "Mounted",
                           "Unmounting", "Formatting", "Shared-Unmounted", "Shared-Mounted"};
    for (int i = 0; i < sim::kVolumeStateCount; i++)
        EXPECT_STREQ(sim::volume_state_name(i), names[i]);
    // One past the last state and a negative number both give a null name, so a caller must check
    // before printing it.
    EXPECT_EQ(sim::volume_state_name(9), nullptr);
    EXPECT_EQ(sim::volume_state_name(-1), nullptr);
    // The message builder refuses an unknown state by throwing, so no text with a missing name can
    // come out.
    EXPECT_THROW(sim::volume_state_message("/x", 3, 9), std::invalid_argument);
}

TEST_F(Volume, EachMessageIsOneNulTerminatedWrite)
{
    Fd c = connect_client();
    ASSERT_GE(c.get(), 0);
    // connect can return before the device has taken the connection. Without this wait the message
    // might be sent while the device still counts no client, and be kept first.
    ASSERT_TRUE(dev.wait_volume_connections(1, mvxtest::kTimeout));
    const std::string msg = sim::volume_state_message("/storage/sdcard1", 3, 4);
    dev.send_volume(msg);
    auto got = receive(c.get());
    ASSERT_TRUE(got);
    // The terminator is built by count because appending the literal "\0" would add nothing: it
    // reads as an empty C string.
    EXPECT_EQ(*got, msg + std::string(1, '\0'));
    EXPECT_TRUE(dev.wait_volume_flushed(mvxtest::kTimeout)) << "read, so nothing is left";
    sim::VolumeCounters v = dev.report().volume;
    EXPECT_EQ(v.messages_sent, 1u);
    EXPECT_EQ(v.writes_sent, 1u);
    // The terminating NUL counts as a sent byte, hence the 1.
    EXPECT_EQ(v.bytes_sent, msg.size() + 1);
}

TEST_F(Volume, BatchIsOneWriteWithEveryMessageTerminated)
{
    Fd c = connect_client();
    // The client must be known before the batch goes out, so that it is written directly to this
    // connection.
    ASSERT_TRUE(dev.wait_volume_connections(1, mvxtest::kTimeout));
    const std::string a = sim::volume_state_message("/storage/sdcard1", 1, 3);
    const std::string b = sim::volume_state_message("/storage/sdcard1", 3, 4);
    dev.send_volume_batch({a, b});
    // One write is one piece of the stream: the first read takes all of it.
    auto got = receive(c.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, a + std::string(1, '\0') + b + std::string(1, '\0'));
    // The counters tell messages from writes: two texts, each with its own NUL, went out in a
    // single write.
    EXPECT_EQ(dev.report().volume.messages_sent, 2u);
    EXPECT_EQ(dev.report().volume.writes_sent, 1u);
}

TEST_F(Volume, MessagesWithoutAClientAreKeptForTheNextOne)
{
    dev.send_volume("first");
    // Raw bytes go out as they are, with no NUL added. The explicit length 8 keeps the NUL inside
    // the text, and the 1 says how many messages the bytes count as.
    dev.send_volume_raw(std::string("raw\0tail", 8), 1);
    EXPECT_EQ(dev.report().volume.messages_kept, 2u);
    // Kept messages count as unflushed, so this must time out while no client is there.
    EXPECT_FALSE(dev.wait_volume_flushed(kShort));

    Fd c = connect_client();
    // 14 is "first" with its NUL (6 bytes) plus the 8 raw bytes, in the order they were sent.
    EXPECT_EQ(take(c.get(), 14), std::string("first\0raw\0tail", 14));
    sim::VolumeCounters v = dev.report().volume;
    // messages_kept is what waits at the moment, not a running total: it falls back to 0 once the
    // messages are delivered, and they then appear in messages_sent.
    EXPECT_EQ(v.messages_kept, 0u);
    EXPECT_EQ(v.messages_sent, 2u);
    EXPECT_EQ(v.connections, 1u);
}

TEST_F(Volume, ClientThatReconnectsGetsTheLaterMessages)
{
    {
        // Lives only in this block, so the connection is closed before the second one is made.
        Fd first = connect_client();
        ASSERT_TRUE(dev.wait_volume_connections(1, mvxtest::kTimeout));
        dev.send_volume("one");
        EXPECT_EQ(take(first.get(), 4), std::string("one\0", 4));
    }
    Fd second = connect_client();
    // The count covers connections made so far, not those open now, so the second client makes it
    // 2 although the first has gone.
    ASSERT_TRUE(dev.wait_volume_connections(2, mvxtest::kTimeout));
    dev.send_volume("two");
    EXPECT_EQ(take(second.get(), 4), std::string("two\0", 4));
}

// A half-closed connection reads as the end of the stream without a
// hang-up; what is broadcast afterwards waits for the next connection.
TEST_F(Volume, HalfClosedConnectionEndsItsStreamAndLaterMessagesWait)
{
    Fd first = connect_client();
    ASSERT_TRUE(dev.wait_volume_connections(1, mvxtest::kTimeout));
    dev.half_close_volume();
    // receive gives an empty string at the end of the stream and no value on a time-out, so this
    // comparison tells the two apart.
    EXPECT_EQ(receive(first.get()), std::string()) << "the end of the stream";
    pollfd p{first.get(), POLLIN, 0};
    // The end of the stream counts as readable, so poll returns 1 at once even with a zero
    // time-out.
    ASSERT_EQ(poll(&p, 1, 0), 1);
    EXPECT_EQ(p.revents & (POLLHUP | POLLERR), 0) << "no hang-up: the volume daemon keeps its socket open";
    // MSG_NOSIGNAL turns a broken connection into an error result; otherwise SIGPIPE would end the
    // whole test program.
    EXPECT_EQ(send(first.get(), "x", 1, MSG_NOSIGNAL), 1) << "the client's side still writes";

    dev.send_volume("later");
    // The first client is still connected, but a half-closed connection no longer counts as a
    // receiver, so the message is kept.
    EXPECT_EQ(dev.report().volume.messages_kept, 1u);
    Fd second = connect_client();
    ASSERT_TRUE(dev.wait_volume_connections(2, mvxtest::kTimeout));
    EXPECT_EQ(take(second.get(), 6), std::string("later\0", 6));
    EXPECT_TRUE(dev.wait_volume_flushed(mvxtest::kTimeout));
}

TEST(VolumeScript, StepsParseIntoTheirWrites)
{
    const std::string nul(1, '\0');
    const std::string root = "/storage/sdcard1";
    struct Case {
        const char *line;
        std::string bytes;
        // In each case below this equals the number of NULs in the bytes: one for a mount, two for
        // a batch, three for "\0\0\0".
        unsigned messages;
    };
    // mount stands for the change from 3 to 4 and unmount for 4 to 5, while batch packs 1 to 3 and
    // 3 to 4 into one step. raw keeps its inner blanks and gets a NUL; bytes gets none and decodes
    // its escapes, so "a\0b\x41\n\\" becomes six bytes. Leading blanks and a tab between words are
    // accepted.
    const Case cases[] = {
        {"0 mount /storage/sdcard1", sim::volume_state_message(root, 3, 4) + nul, 1},
        {"10 unmount /storage/sdcard1", sim::volume_state_message(root, 4, 5) + nul, 1},
        {"20 bad-removal /storage/sdcard1", sim::volume_bad_removal_message(root) + nul, 1},
        {"30 insert /storage/sdcard1", sim::volume_disk_inserted_message(root) + nul, 1},
        {"40 state /storage/sdcard1 5 1", sim::volume_state_message(root, 5, 1) + nul, 1},
        {"50 batch /storage/sdcard1",
         sim::volume_state_message(root, 1, 3) + nul + sim::volume_state_message(root, 3, 4) + nul, 2},
        {"60 raw 600 Volume anything at  all", "600 Volume anything at  all" + nul, 1},
        {"  70\tbytes a\\0b\\x41\\n\\\\", std::string("a\0bA\n\\", 6), 1},
        {"80 bytes \\0\\0\\0", std::string(3, '\0'), 3},
    };
    for (const Case &c : cases) {
        std::vector<sim::VolumeStep> steps = sim::parse_volume_script(c.line);
        ASSERT_EQ(steps.size(), 1u) << c.line;
        EXPECT_EQ(steps[0].bytes, c.bytes) << c.line;
        EXPECT_EQ(steps[0].messages, c.messages) << c.line;
        EXPECT_EQ(steps[0].line, 1) << c.line;
    }
}

TEST(VolumeScript, CommentsBlankLinesAndTimeOrder)
{
    std::vector<sim::VolumeStep> steps = sim::parse_volume_script("# a card comes and goes\n"
                                                                  "\n"
                                                                  "500 unmount /mnt/a\n"
                                                                  "100 mount /mnt/a\n"
                                                                  "500 raw after the unmount\n");
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].at_ms, 100);
    EXPECT_EQ(steps[0].line, 4);
    EXPECT_EQ(steps[1].line, 3);
    EXPECT_EQ(steps[2].line, 5) << "equal times keep their order";
}

TEST(VolumeScript, BadLinesNameTheirLine)
{
    const char *bad[] = {
        "mount /a",              // no time
        "-5 mount /a",           // negative time
        "10",                    // no action
        "10 eject /a",           // unknown action
        "10 mount",              // no root
        "10 mount /a /b",        // too many
        "10 state /a 3",         // one state
        "10 state /a 3 9",       // no such state
        "10 raw",                // nothing to send
        "10 bytes \\q",          // bad escape
        "10 bytes \\x4",         // short hex escape
        "10 bytes abc\\",        // escape at the end
    };
    for (const char *line : bad) {
        std::string script = "0 mount /ok\n" + std::string(line) + "\n";
        try {
            sim::parse_volume_script(script);
            ADD_FAILURE() << "accepted: " << line;
        } catch (const std::runtime_error &e) {
            // Errors must arrive as runtime_error. For "state /a 3 9" that matters, because
            // volume_state_message throws invalid_argument, which is not a runtime_error and would
            // escape this catch.
            EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
        }
    }
}

TEST_F(Volume, TimelinePlaysEachStepAsItsOwnWriteInOrder)
{
    Fd c = connect_client();
    ASSERT_TRUE(dev.wait_volume_connections(1, mvxtest::kTimeout));
    auto steps = sim::parse_volume_script("0 mount /mnt/card\n30 unmount /mnt/card\n");
    auto start = Clock::now();
    // Step times are offsets from start, so the second step is due 30 ms after it. The call
    // returns true once the script has been played to its end.
    ASSERT_TRUE(sim::play_volume_script(dev, steps, start));
    // Only a lower bound is checked, since a busy machine may play the steps later but must not
    // play them early.
    EXPECT_GE(Clock::now() - start, simtest::Millis(30));
    const std::string want = sim::volume_state_message("/mnt/card", 3, 4) + std::string(1, '\0') +
                             sim::volume_state_message("/mnt/card", 4, 5) + std::string(1, '\0');
    EXPECT_EQ(take(c.get(), want.size()), want);
    // The client may have read both messages as one piece, so the separate writes are proved by
    // the counter and not by the reads.
    EXPECT_EQ(dev.report().volume.writes_sent, 2u);

    // The flag is set before the call, so the script is broken off and the result is false.
    std::atomic<bool> stop{true};
    EXPECT_FALSE(sim::play_volume_script(dev, steps, Clock::now(), &stop));
}

}  // namespace
