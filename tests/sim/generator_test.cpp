// The traffic generator: the same seed gives the same bytes, and the traffic
// has what a device's log has (and decodes the way the daemon decodes it).
#include "sim/device.h"
#include "sim/generator.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

namespace {

// Walks one encoded event value; false when it runs past the end or has an
// unknown type. Records the types seen.
bool walk_value(const std::string &p, size_t *at, std::set<int> *types, int depth, int *max_depth)
{
    // On success `at` stands just behind the value, so the caller can tell whether bytes are left
    // over. A list calls this again for each item, one level deeper. For the bytes 3 2, 0 1 0 0 0,
    // 2 1 0 0 0 x it reads a list of two, an int and a string of one byte, and stops at 13 with a
    // depth of 1.
    if (*at >= p.size())
        return false;
    int type = static_cast<unsigned char>(p[(*at)++]);
    types->insert(type);
    *max_depth = std::max(*max_depth, depth);
    // Asked before each read, so that a value cut short gives false and nothing is read past the
    // end.
    auto need = [&](size_t n) { return *at + n <= p.size(); };
    switch (type) {
    case 0:
        if (!need(4))
            return false;
        *at += 4;
        return true;
    case 1:
        if (!need(8))
            return false;
        *at += 8;
        return true;
    case 2: {
        if (!need(4))
            return false;
        // Copied out because the length can stand at any offset, where a direct 32-bit read might
        // be misaligned.
        uint32_t len;
        std::memcpy(&len, p.data() + *at, 4);   // the hosts here are little-endian, as the device
        *at += 4;
        if (!need(len))
            return false;
        *at += len;
        return true;
    }
    case 3: {
        if (!need(1))
            return false;
        // A count of 0 is valid: the loop does not run and the empty list ends here.
        int count = static_cast<unsigned char>(p[(*at)++]);
        for (int i = 0; i < count; i++)
            if (!walk_value(p, at, types, depth + 1, max_depth))
                return false;
        return true;
    }
    default:
        return false;
    }
}

TEST(Generator, SameSeedSameTrafficOtherSeedOther)
{
    sim::Generator a(42), b(42), c(43);
    bool differs = false;
    for (int i = 0; i < 300; i++) {
        sim::GeneratedEntry x = a.next_entry(), y = b.next_entry(), z = c.next_entry();
        ASSERT_EQ(x.stream, y.stream);
        ASSERT_EQ(x.entry, y.entry);
        // One difference in 300 entries is enough, as two seeds may well agree on single ones.
        differs |= x.entry != z.entry;
        ASSERT_EQ(a.next_kmsg_line(), b.next_kmsg_line());
    }
    EXPECT_TRUE(differs);
}

TEST(Generator, TrafficLooksLikeADevicesAndDecodes)
{
    sim::Generator gen(1);
    std::set<int> priorities, event_types;
    std::set<std::string> tags;
    std::set<int32_t> pids;
    std::set<uint32_t> event_tags;
    int per_stream[sim::kStreamCount] = {};
    size_t longest = 0, traces = 0, multi_line = 0;
    int deepest = 0;
    int32_t last_sec = 0;
    for (int i = 0; i < 3000; i++) {
        sim::GeneratedEntry g = gen.next_entry();
        per_stream[static_cast<int>(g.stream)]++;
        sim::EntryHeader h;
        ASSERT_TRUE(sim::parse_header(g.entry, &h));
        // The generator's length field has to be true: header and payload together make up the
        // entry exactly.
        ASSERT_EQ(h.len + 20u, g.entry.size());
        // Only whole seconds are compared, so several entries may share one.
        ASSERT_GE(h.sec, last_sec) << "time moves forward";
        ASSERT_LT(h.nsec, 1000000000);
        last_sec = h.sec;
        pids.insert(h.pid);
        std::string p = g.entry.substr(20);
        if (g.stream == sim::Stream::events) {
            uint32_t tag;
            std::memcpy(&tag, p.data(), 4);
            event_tags.insert(tag);
            // The value starts behind the 4-byte tag number.
            size_t at = 4;
            ASSERT_TRUE(walk_value(p, &at, &event_types, 0, &deepest)) << i;
            // The walk has to use up the payload, except for one line end that may follow the
            // value.
            ASSERT_TRUE(at == p.size() || (at + 1 == p.size() && p.back() == '\n')) << i;
            continue;
        }
        // Priority, tag, NUL, message, NUL: no NUL inside the message.
        size_t tag_end = p.find('\0', 1);
        ASSERT_NE(tag_end, std::string::npos);
        ASSERT_EQ(p.find('\0', tag_end + 1), p.size() - 1) << i;
        priorities.insert(p[0]);
        tags.insert(p.substr(1, tag_end - 1));
        // Leaves out both NULs. For priority 4, "Tag" and "hi" the payload has 8 bytes and tag_end
        // is 4, so the message starts at 5 and has 8 - 4 - 2 = 2 bytes.
        std::string msg = p.substr(tag_end + 1, p.size() - tag_end - 2);
        longest = std::max(longest, msg.size());
        size_t at_lines = 0;
        for (size_t k = msg.find("\n\tat "); k != std::string::npos; k = msg.find("\n\tat ", k + 1))
            at_lines++;
        // A message counts as a stack trace from 40 "at" lines on, so short ones are counted only
        // as multi-line.
        traces += at_lines >= 40;
        multi_line += msg.find('\n') != std::string::npos;
    }
    EXPECT_EQ(priorities, (std::set<int>{2, 3, 4, 5, 6, 7}));
    EXPECT_GE(tags.size(), 30u);
    EXPECT_GE(pids.size(), 20u);
    EXPECT_GT(per_stream[0], per_stream[1]);
    for (int n : per_stream)
        EXPECT_GT(n, 100);
    EXPECT_GE(traces, 10u);
    // Each trace is counted in multi_line as well, so a larger number means that there are other
    // messages with line ends too.
    EXPECT_GT(multi_line, traces);
    EXPECT_GE(longest, 3000u);
    EXPECT_LE(longest, 4096u);
    EXPECT_EQ(event_types, (std::set<int>{0, 1, 2, 3}));
    // The outermost value has depth 0, so 2 is first reached by an item within a list that is
    // itself in a list.
    EXPECT_GE(deepest, 2) << "lists in lists";
    // Mostly tags of the map, a few the map does not know.
    std::set<uint32_t> known;
    for (const sim::EventTag &t : sim::parse_event_tags(sim::Device::default_event_tags()))
        known.insert(t.number);
    // Counts tag numbers, not entries: each unknown number adds one, however often it came up.
    size_t unknown = 0;
    for (uint32_t t : event_tags)
        unknown += known.count(t) == 0;
    EXPECT_GT(unknown, 0u);
    EXPECT_GT(event_tags.size() - unknown, 30u);
}

// "<L>[ SSSS.UUUUUU] text\n": a level 0 to 7, an uptime with six decimals,
// and one line of text.
bool kernel_line_shape(const std::string &line)
{
    // 14 is the shortest possible prefix: "<6>[0.123456] " has exactly that many characters.
    // Checking the size first also keeps the fixed positions read here within the line.
    if (line.size() < 14 || line[0] != '<' || line[1] < '0' || line[1] > '7' || line.compare(2, 2, ">[") != 0)
        return false;
    size_t i = 4;
    while (i < line.size() && line[i] == ' ')
        i++;
    size_t digits = i;
    while (i < line.size() && isdigit(static_cast<unsigned char>(line[i])))
        i++;
    if (i == digits || i >= line.size() || line[i] != '.')
        return false;
    // Steps over the dot, so `fraction` marks the first decimal and the difference below is their
    // number.
    size_t fraction = ++i;
    while (i < line.size() && isdigit(static_cast<unsigned char>(line[i])))
        i++;
    if (i - fraction != 6 || line.compare(i, 2, "] ") != 0)
        return false;
    size_t text = i + 2;
    // At least one character has to stand before the line end, and that line end must be the only
    // one.
    return line.size() > text + 1 && line.back() == '\n' && line.find('\n', text) == line.size() - 1;
}

TEST(Generator, KernelLinesHaveLevelAndUptime)
{
    sim::Generator gen(9);
    double last = 0;
    for (int i = 0; i < 200; i++) {
        std::string line = gen.next_kmsg_line();
        ASSERT_TRUE(kernel_line_shape(line)) << line;
        // stod skips the spaces that pad the uptime and stops at the closing bracket, so the
        // number needs no trimming.
        double t = std::stod(line.substr(line.find('[') + 1));
        EXPECT_GE(t, last);
        last = t;
    }
}

TEST(Generator, EventTagMapLinesParse)
{
    // Of these lines only three are tags. Left out are the comment, the blank line, one that does
    // not start with a number, a 7 without a name, and 4294967296, which is one more than 32 bits
    // hold. The last line has no line end and must still count.
    std::vector<sim::EventTag> tags = sim::parse_event_tags("# comment\n\n  42 answer (x|1)\nnot a tag\n7\n"
                                                            "4294967295 biggest\n4294967296 too_big\n8 eight");
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[0].number, 42u);
    EXPECT_EQ(tags[0].name, "answer");
    EXPECT_EQ(tags[1].number, 4294967295u);
    EXPECT_EQ(tags[2].name, "eight");
}

}  // namespace
