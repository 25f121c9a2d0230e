// The text entry decoder: priority, tag and message out of a payload that
// may be cut short or malformed.
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "platform/liblog.h"
#include "test_util.h"

namespace {

using test::RawEntry;

struct TextCase {
    const char *name;
    std::string payload;
    int result;   // 0 or negative
    int priority;
    std::string tag;
    std::string message;
};

const TextCase text_cases[] = {
    {"plain", std::string("\4Tag\0msg\0", 9), 0, 4, "Tag", "msg"},
    {"empty_payload", std::string(), -1, 0, "", ""},
    {"one_byte", std::string("\4", 1), -1, 0, "", ""},
    {"two_bytes", std::string("\4T", 2), -1, 0, "", ""},
    {"shortest", std::string("\4\0\0", 3), 0, 4, "", ""},
    {"no_nul_after_tag", std::string("\6Tagmsg", 7), -1, 0, "", ""},
    {"tag_nul_is_last_byte", std::string("\3Tag\0", 5), 0, 3, "Tag", ""},
    // Cut by the driver: the last byte stands for the missing terminator.
    {"message_without_nul", std::string("\4Tag\0hello", 10), 0, 4, "Tag", "hell"},
    {"one_byte_without_nul", std::string("\4Tag\0h", 6), 0, 4, "Tag", ""},
    {"bytes_after_message", std::string("\4Tag\0msg\0junk", 13), 0, 4, "Tag", "msg"},
    {"empty_message", std::string("\5Tag\0\0", 6), 0, 5, "Tag", ""},
    {"multi_line", std::string("\6T\0a\nb\n\0", 8), 0, 6, "T", "a\nb\n"},
    {"priority_out_of_table", std::string("\310Tag\0m\0", 7), 0, 200, "Tag", "m"},
    {"priority_zero", std::string("\0Tag\0m\0", 7), 0, 0, "Tag", "m"},
    // The message ends at its first NUL, also when a newline follows it.
    {"newline_after_nul", std::string("\4Tag\0ab\0c\nd\0", 13), 0, 4, "Tag", "ab"},
    {"newline_first", std::string("\4T\0\nx\0", 7), 0, 4, "T", "\nx"},
    {"cut_with_lines", std::string("\4T\0a\nbc", 7), 0, 4, "T", "a\nb"},
};

void PrintTo(const TextCase &c, std::ostream *os)
{
    *os << c.name;
}

class TextDecode : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextDecode, DecodesOrRefuses)
{
    const TextCase &c = GetParam();
    RawEntry raw(c.payload, 4242, 4343, 1700000000, 987654321);
    const std::string before = raw.bytes();
    AndroidLogEntry entry = {};
    int result = android_log_processLogBuffer(raw.get(), &entry);
    // The decoder never writes into the entry it was handed.
    EXPECT_EQ(raw.bytes(), before);
    if (c.result < 0) {
        EXPECT_LT(result, 0);
        return;
    }
    ASSERT_EQ(result, 0);
    EXPECT_EQ((int)entry.priority, c.priority);
    EXPECT_STREQ(entry.tag, c.tag.c_str());
    EXPECT_EQ(std::string(entry.message, entry.messageLen), c.message);
    EXPECT_EQ(entry.pid, 4242);
    EXPECT_EQ(entry.tid, 4343);
    EXPECT_EQ(entry.tv_sec, 1700000000);
    EXPECT_EQ(entry.tv_nsec, 987654321);
    // Tag and message point into the entry: no copy, no allocation.
    const char *payload = raw.get()->msg;
    EXPECT_EQ(entry.tag, payload + 1);
    EXPECT_GE(entry.message, payload);
    EXPECT_LE(entry.message + entry.messageLen, payload + c.payload.size());
    // What the decoder leaves for the formatter describes tag and message:
    // the first line ends at the message's first newline, or at its end.
    EXPECT_EQ(entry.tagLen, c.tag.size());
    if (entry.firstLineEnd != nullptr) {
        size_t nl = c.message.find('\n');
        EXPECT_EQ(size_t(entry.firstLineEnd - entry.message), nl == std::string::npos ? c.message.size() : nl);
    }
}

// A whole payload, which ends in a NUL, needs no second search for the
// message's lines: the decoder hands their first end on.
TEST(TextDecode, FindsTheFirstLineEndOfAWholePayload)
{
    const struct {
        std::string payload;
        size_t line_end;
    } cases[] = {
        {std::string("\4Tag\0msg\0", 9), 3},
        {std::string("\4Tag\0a\nb\n\0", 10), 1},
        {std::string("\4Tag\0ab\0c\nd\0", 13), 2},
        {std::string("\4Tag\0\0", 6), 0},
    };
    for (const auto &c : cases) {
        RawEntry raw(c.payload);
        AndroidLogEntry entry = {};
        ASSERT_EQ(android_log_processLogBuffer(raw.get(), &entry), 0);
        ASSERT_NE(entry.firstLineEnd, nullptr);
        EXPECT_EQ(size_t(entry.firstLineEnd - entry.message), c.line_end);
    }
}

INSTANTIATE_TEST_SUITE_P(Payloads, TextDecode, ::testing::ValuesIn(text_cases),
                         [](const ::testing::TestParamInfo<TextCase> &info) { return std::string(info.param.name); });

TEST(TextDecode, ReadsOnlyTheLengthGivenInTheHeader)
{
    // A larger length field would take in "junk"; the header's length cuts
    // the payload before the message's terminator instead.
    std::string payload("\4Tag\0message\0", 13);
    RawEntry raw(payload);
    raw.get()->len = 9;   // "\4Tag\0mess"
    AndroidLogEntry entry = {};
    ASSERT_EQ(android_log_processLogBuffer(raw.get(), &entry), 0);
    EXPECT_EQ(std::string(entry.message, entry.messageLen), "mes");
}

}  // namespace
