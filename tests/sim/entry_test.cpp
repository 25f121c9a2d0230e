// Entries byte for byte: header layout, text payloads, binary event values
// and the text a reader is to show for them.
#include "sim/entry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using sim::EventValue;

TEST(Entry, TextEntryIsLittleEndianHeaderThenPriorityTagMessage)
{
    // The pid has four different bytes, so a swapped byte order cannot go unnoticed. The length 8
    // counts the payload only: priority 1, "Tag" and its NUL 4, "hi" and its NUL 3.
    std::string e = sim::text_entry(4, "Tag", "hi", sim::EntryOrigin{0x01020304, 7, 1700000000, 123456789});
    const unsigned char want[] = {
        8, 0,   0, 0,                     // len 8, pad
        4, 3, 2, 1,                       // pid
        7, 0, 0, 0,                       // tid
        0x00, 0xf1, 0x53, 0x65,           // sec 1700000000
        0x15, 0xcd, 0x5b, 0x07,           // nsec 123456789
        4, 'T', 'a', 'g', 0, 'h', 'i', 0, // priority, tag, NUL, message, NUL
    };
    ASSERT_EQ(e.size(), sizeof(want));
    // char may be signed, in which case 0xf1 would compare as a negative number. Hence the cast.
    for (size_t i = 0; i < sizeof(want); i++)
        EXPECT_EQ(static_cast<unsigned char>(e[i]), want[i]) << "byte " << i;

    sim::EntryHeader h;
    ASSERT_TRUE(sim::parse_header(e, &h));
    EXPECT_EQ(h.len, 8);
    EXPECT_EQ(h.pid, 0x01020304);
    EXPECT_EQ(h.sec, 1700000000);
    EXPECT_EQ(h.nsec, 123456789);
    // The header takes 20 bytes, so 19 are one too few and must be refused.
    EXPECT_FALSE(sim::parse_header(e.substr(0, 19), &h));
}

TEST(Entry, LengthFieldMayLie)
{
    // The length field says 65535 while three bytes follow the header: 20 + 3 = 23. parse_header
    // reports the field as it stands, so a reader must compare it with the size itself.
    std::string e = sim::make_entry_with_length(0xffff, "abc", {});
    sim::EntryHeader h;
    ASSERT_TRUE(sim::parse_header(e, &h));
    EXPECT_EQ(h.len, 0xffff);
    EXPECT_EQ(e.size(), 23u);
    // The honest builder has a limit: kMaxPayload bytes still pass, one more throws.
    EXPECT_THROW(sim::make_entry(std::string(sim::kMaxPayload + 1, 'x'), {}), std::length_error);
    EXPECT_EQ(sim::make_entry(std::string(sim::kMaxPayload, 'x'), {}).size(), sim::kMaxPayload + 20);
}

TEST(Entry, EventValuesEncodeAsTheDecoderReadsThem)
{
    struct Case {
        const char *what;
        EventValue value;
        std::string bytes;
        std::string text;
    };
    // A type byte comes first, then the value in little-endian order; strings carry a 4-byte
    // length and lists a 1-byte count. The nested list reads: 3 2, a list of two; 3 1, a list of
    // one; 1 and eight ff bytes, the long -1; 3 0, an empty list. The literals contain NULs, so
    // their lengths are given, and must be changed with them.
    const Case cases[] = {
        {"int", EventValue::of_int(-2), std::string("\0\xfe\xff\xff\xff", 5), "-2"},
        {"long", EventValue::of_long(INT64_C(0x0102030405060708)),
         std::string("\1\x08\x07\x06\x05\x04\x03\x02\x01", 9), "72623859790382856"},
        {"string", EventValue::of_string("ab"), std::string("\2\2\0\0\0ab", 7), "ab"},
        {"empty string", EventValue::of_string(""), std::string("\2\0\0\0\0", 5), ""},
        {"list", EventValue::of_list({EventValue::of_int(1), EventValue::of_string("x")}),
         std::string("\3\2\0\1\0\0\0\2\1\0\0\0x", 13), "[1,x]"},
        {"nested list",
         EventValue::of_list({EventValue::of_list({EventValue::of_long(-1)}), EventValue::of_list({})}),
         std::string("\3\2\3\1\1\xff\xff\xff\xff\xff\xff\xff\xff\3\0", 15), "[[-1],[]]"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.value.encoded(), c.bytes) << c.what;
        EXPECT_EQ(c.value.text(), c.text) << c.what;
    }
    // The count of a list is a single byte, so 255 values are the most it can hold.
    EXPECT_THROW(EventValue::of_list(std::vector<EventValue>(256, EventValue::of_int(0))), std::length_error);
    EXPECT_NO_THROW(EventValue::of_list(std::vector<EventValue>(255, EventValue::of_int(0))));
}

TEST(Entry, EventPayloadIsTagNumberThenValue)
{
    EXPECT_EQ(sim::event_payload(0x00004e21, EventValue::of_int(5)), std::string("\x21\x4e\0\0\0\5\0\0\0", 9));
    // The third argument adds a line end behind the value: 4 bytes of tag, 1 of type and 4 of int
    // make 9, and 10 with it.
    EXPECT_EQ(sim::event_payload(1, EventValue::of_int(5), true), std::string("\1\0\0\0\0\5\0\0\0\n", 10));
    std::string e = sim::event_entry(1, EventValue::of_int(5));
    EXPECT_EQ(e.substr(20), sim::event_payload(1, EventValue::of_int(5)));
    EXPECT_EQ(static_cast<unsigned char>(e[0]), 9);
}

TEST(Entry, StreamNames)
{
    // The order has to match sim::kStreams, since both are walked with the same index.
    const char *names[] = {"main", "radio", "events", "system"};
    for (int i = 0; i < sim::kStreamCount; i++) {
        sim::Stream s;
        ASSERT_TRUE(sim::parse_stream(names[i], &s));
        EXPECT_EQ(s, sim::kStreams[i]);
        EXPECT_STREQ(sim::stream_name(s), names[i]);
    }
    sim::Stream s;
    // Kernel lines travel apart from the log streams, so their name is not one of these. Names are
    // also matched by case.
    EXPECT_FALSE(sim::parse_stream("kernel", &s));
    EXPECT_FALSE(sim::parse_stream("Main", &s));
}

}  // namespace
