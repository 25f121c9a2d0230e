// The loss check of a device's life: the lines owed for delivered entries,
// made as the daemon makes them, and the comparison with what was stored;
// and the device's record of what it delivered.
#include "sim/device.h"
#include "sim/entry.h"
#include "sim/life_check.h"
#include "tests/sim/sim_helpers.h"
#include "tests/support/daemon_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using sim::Stream;
using sim::StoredText;

// Tests the two halves of the loss check and the record that feeds them. sim::LineMaker turns a
// raw delivered entry into the text owed for it, and sim::check_lines() compares owed lines with
// stored texts, which the table drives with small hand-made cases. The last test covers the
// device's side: with keep_deliveries() on, it records what readers were given, and
// take_delivered() hands that over once.
struct CheckCase {
    const char *name;
    std::vector<std::string> expected;
    std::vector<StoredText> stored;
    std::vector<std::string> foreign;
    uint64_t missing, duplicated, out_of_order, foreign_found, unknown;
};

// The five numbers closing a row are missing, duplicated, out of order, foreign and unknown. In
// the last row "abc" and "def" match no owed line, so the single owed "abcdef" is missing once and
// the pieces count as two unknown lines.
const CheckCase kChecks[] = {
    {"every line once, in order", {"a", "b", "c"}, {{"d", "a\nb\nc\n"}}, {}, 0, 0, 0, 0, 0},
    {"spread over places, each in order", {"a", "b", "c", "d"}, {{"x", "b\nd\n"}, {"y", "a\nc\n"}}, {}, 0, 0, 0, 0, 0},
    {"nothing stored", {"a", "b"}, {}, {}, 2, 0, 0, 0, 0},
    {"one missing", {"a", "b", "c"}, {{"d", "a\nc\n"}}, {}, 1, 0, 0, 0, 0},
    {"one twice in one place", {"a", "b"}, {{"d", "a\nb\nb\n"}}, {}, 0, 1, 0, 0, 0},
    {"one twice over two places", {"a", "b"}, {{"x", "a\nb\n"}, {"y", "a\n"}}, {}, 0, 1, 0, 0, 0},
    {"two swapped", {"a", "b", "c"}, {{"d", "b\na\nc\n"}}, {}, 0, 0, 1, 0, 0},
    {"an old line after newer ones", {"a", "b", "c", "d"}, {{"x", "b\nc\nd\na\n"}}, {}, 0, 0, 1, 0, 0},
    // Equal lines of one entry are matched copy by copy.
    {"a line owed twice, found twice", {"h: x", "h: ", "h: ", "h: y"}, {{"d", "h: x\nh: \nh: \nh: y\n"}}, {}, 0, 0, 0, 0, 0},
    {"a line owed twice, found once", {"h: ", "h: "}, {{"d", "h: \n"}}, {}, 1, 0, 0, 0, 0},
    {"a line owed twice, found three times", {"h: ", "h: "}, {{"d", "h: \nh: \nh: \n"}}, {}, 0, 1, 0, 0, 0},
    // An earlier device's lines are counted, never owed; made-up ones fail.
    {"known foreign lines", {"a"}, {{"d", "old 1\nold 2\na\n"}}, {"old 1", "old 2", "old 3"}, 0, 0, 0, 2, 0},
    {"a foreign line more often than known", {"a"}, {{"d", "old\nold\na\n"}}, {"old"}, 0, 0, 0, 1, 1},
    {"a damaged line", {"abc", "def"}, {{"d", "abc\nde"}}, {}, 1, 0, 0, 0, 1},
    {"a line cut in two", {"abcdef"}, {{"x", "abc\n"}, {"y", "def\n"}}, {}, 1, 0, 0, 0, 2},
};

TEST(LifeCheck, EachOwedLineOnceAndInOrderWithinEachPlace)
{
    for (const CheckCase &c : kChecks) {
        sim::LineCheck r = sim::check_lines(c.expected, c.stored, c.foreign);
        EXPECT_EQ(r.expected, c.expected.size()) << c.name;
        EXPECT_EQ(r.missing, c.missing) << c.name;
        EXPECT_EQ(r.duplicated, c.duplicated) << c.name;
        EXPECT_EQ(r.out_of_order, c.out_of_order) << c.name;
        EXPECT_EQ(r.foreign, c.foreign_found) << c.name;
        EXPECT_EQ(r.unknown, c.unknown) << c.name;
        // Foreign lines are left out of the sum: finding known ones is no failure, so ok() must
        // stay true and problems empty.
        bool clean = c.missing + c.duplicated + c.out_of_order + c.unknown == 0;
        EXPECT_EQ(r.ok(), clean) << c.name;
        EXPECT_EQ(r.problems.empty(), clean) << c.name;
    }
}

TEST(LifeCheck, TextLines)
{
    EXPECT_EQ(sim::text_lines(""), std::vector<std::string>{});
    EXPECT_EQ(sim::text_lines("a\n"), std::vector<std::string>{"a"});
    // An empty line in the middle is a line of its own and an unended last line still counts,
    // while a closing newline adds nothing.
    EXPECT_EQ(sim::text_lines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
}

class LineMakerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The expected time stamps below are written in UTC. tzset() makes the C library take up
        // the changed TZ, which stays set after the test.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    mvxtest::TempDir dir;
    // Must stay below dir: members are built in this order and destroyed in reverse, so the
    // directory exists for as long as the device does.
    sim::Device dev{dir.path()};
    std::string tags() const { return dev.path("system/etc/event-log-tags"); }
};

TEST_F(LineMakerTest, MakesTheDaemonsLinesOfEachKindOfEntry)
{
    sim::LineMaker threadtime("threadtime", tags());
    // The fields are pid, tid, seconds and nanoseconds. The 123456789 ns appear as .123, cut to
    // milliseconds.
    sim::EntryOrigin at{1234, 1250, 1709622489, 123456789};   // 2024-03-05 07:08:09.123 UTC
    EXPECT_EQ(threadtime.text(Stream::main, sim::text_entry(4, "ActivityManager", "Start proc", at)),
              "03-05 07:08:09.123  1234  1250 I ActivityManager: Start proc\n");
    // Each line of a message gets the full prefix, and the final newline does not start a third
    // one. The tag is padded to eight columns.
    EXPECT_EQ(threadtime.text(Stream::system, sim::text_entry(6, "Tag", "one\ntwo\n", at)),
              "03-05 07:08:09.123  1234  1250 E Tag     : one\n03-05 07:08:09.123  1234  1250 E Tag     : two\n");
    // Events through the device's tag map, and a number it does not know.
    EXPECT_EQ(threadtime.text(Stream::events, sim::event_entry(20014, sim::EventValue::of_int(-61), at, true)),
              "03-05 07:08:09.123  1234  1250 I wifi_signal: -61\n");
    // With no name in the tag map, the number itself in brackets takes the tag's place, padded
    // like a tag.
    EXPECT_EQ(threadtime.text(Stream::events, sim::event_entry(90001, sim::EventValue::of_string("x"), at)),
              "03-05 07:08:09.123  1234  1250 I [90001] : x\n");

    sim::LineMaker brief("brief", tags());
    EXPECT_EQ(brief.text(Stream::radio, sim::text_entry(3, "RILJ", "[3000]> SIGNAL_STRENGTH", at)),
              "D/RILJ    ( 1234): [3000]> SIGNAL_STRENGTH\n");
}

TEST_F(LineMakerTest, OwesNothingForWhatTheDaemonDoesNotWrite)
{
    sim::LineMaker maker("threadtime", tags());
    EXPECT_EQ(maker.text(Stream::main, sim::text_entry(1, "Quiet", "filtered out")), "");
    EXPECT_EQ(maker.text(Stream::main, sim::text_entry(4, "Empty", "")), "");
    // The length is given so that the payload is exactly one byte, a priority with nothing after
    // it.
    EXPECT_EQ(maker.text(Stream::main, sim::make_entry(std::string("\4", 1), {})), "") << "no tag";
    EXPECT_EQ(maker.text(Stream::main, "short"), "") << "less than a header";
    // Two bytes are too few for the four-byte tag number that opens an event's payload.
    EXPECT_EQ(maker.text(Stream::events, sim::make_entry("\1\2", {})), "") << "no tag number";
    EXPECT_THROW(sim::LineMaker("nonsense", tags()), std::invalid_argument);
}

// The daemon reads at most 5120 bytes of an entry: a longer message ends
// where that read ended.
TEST_F(LineMakerTest, AnEntryLongerThanOneReadIsCutAsTheDaemonCutsIt)
{
    sim::LineMaker raw("raw", tags());
    std::string message(8000, 'x');
    std::string text = raw.text(Stream::main, sim::text_entry(4, "Long", message));
    // The raw format prints the message alone, so the run of x's is the number of message bytes
    // kept: 5120 - 20 - 1 - 5 - 1 = 5093 of the 8000.
    size_t kept = text.find_first_not_of('x');
    // Header, priority, tag and its NUL come first; the last byte read
    // stands in for the message's missing NUL.
    EXPECT_EQ(kept, 5120u - 20 - 1 - 5 - 1);
    EXPECT_EQ(text.substr(kept), "\n");
}

TEST(Deliveries, KeptInTheOrderHandedOverWithoutWhatWasDropped)
{
    mvxtest::TempDir dir;
    sim::Device dev(dir.path());
    // An entry takes 20 bytes of header, 1 of priority, 4 for "Seq" and 8 for "entry 0", each with
    // its NUL: 33 in all. Three make 99 bytes, and a fourth would need 132.
    dev.set_ring_capacity(Stream::radio, 100);   // three of these entries
    dev.keep_deliveries(true);
    std::vector<std::string> sent;
    for (int i = 0; i < 6; i++) {
        sent.push_back(sim::text_entry(4, "Seq", "entry " + std::to_string(i), sim::EntryOrigin{1, 1, 1700000000 + i, 0}));
        dev.write_raw(Stream::radio, sent.back());
    }
    // The ring holds only the last few; then a reader takes them.
    sim::StreamCounters c = dev.report().streams[static_cast<int>(Stream::radio)];
    // Without a drop the test would prove nothing about dropped entries. The count is taken before
    // a reader connects and serves below as the index of the first entry that survived.
    ASSERT_GT(c.entries_dropped, 0u);
    simtest::Fd reader = simtest::connect_reader(dev, Stream::radio);
    ASSERT_GE(reader.get(), 0);
    std::vector<std::string> read;
    for (size_t i = c.entries_dropped; i < sent.size(); i++)
        if (auto e = simtest::receive(reader.get()))
            read.push_back(*e);
    std::vector<std::string> kept = dev.take_delivered(Stream::radio);
    // The ring gives up its oldest entries first, so the record must equal the tail of what was
    // sent: with three dropped, entries 3 to 5.
    EXPECT_EQ(kept, std::vector<std::string>(sent.begin() + static_cast<long>(c.entries_dropped), sent.end()));
    EXPECT_EQ(kept, read);
    EXPECT_TRUE(dev.take_delivered(Stream::radio).empty()) << "taken once";

    dev.keep_deliveries(false);
    dev.write_raw(Stream::radio, sent[0]);
    // Receiving the entry first proves that it was delivered, so the empty record after it comes
    // from the switch and not from a delivery still under way.
    ASSERT_TRUE(simtest::receive(reader.get()));
    EXPECT_TRUE(dev.take_delivered(Stream::radio).empty()) << "off: nothing kept";

    dev.keep_deliveries(true);
    dev.write_kmsg("<6>[    1.000000] one\n");
    // Kernel text is delivered some time after write_kmsg() returns, so the test waits for the
    // counter before it takes the text.
    ASSERT_TRUE(mvxtest::wait_until([&] { return dev.report().kernel.bytes_delivered > 0; }));
    EXPECT_EQ(dev.take_delivered_kmsg(), "<6>[    1.000000] one\n");
}

}  // namespace
