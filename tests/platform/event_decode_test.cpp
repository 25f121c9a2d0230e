// The binary event decoder: typed values as text, tag names from the map or
// "[N]", a scratch buffer that may be too small, and malformed payloads.
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/liblog.h"
#include "test_util.h"

namespace {

using namespace test;

class EventDecode : public ::testing::Test {
protected:
    void SetUp() override { map_ = tag_map_from_text("42 answer (value|1)\n2718 euler\n"); }
    void TearDown() override { android_closeEventTagMap(map_); }

    // Decodes into a scratch buffer of exactly `scratch` bytes.
    int decode(const std::string &payload, size_t scratch, std::string *tag, std::string *message,
               const EventTagMap *map)
    {
        RawEntry raw(payload, 77, 78, 1700000000, 5000000);
        std::vector<char> buf(scratch);
        AndroidLogEntry entry = {};
        int r = android_log_processBinaryLogBuffer(raw.get(), &entry, map, buf.data(), (int)scratch);
        if (r == 0) {
            EXPECT_EQ(entry.priority, ANDROID_LOG_INFO);
            EXPECT_EQ(entry.pid, 77);
            EXPECT_EQ(entry.tid, 78);
            EXPECT_EQ(entry.tv_sec, 1700000000);
            EXPECT_EQ(entry.tv_nsec, 5000000);
            // The message is terminated in the scratch buffer.
            EXPECT_EQ(entry.message[entry.messageLen], '\0');
            EXPECT_GE(entry.message, buf.data());
            EXPECT_LT(entry.message + entry.messageLen, buf.data() + scratch);
            *tag = entry.tag;
            *message = std::string(entry.message, entry.messageLen);
            // The tag's length is handed on with it, from the map or "[N]";
            // the first line's end, where it is left, is the message's first
            // newline or its end.
            EXPECT_EQ(entry.tagLen, tag->size());
            if (entry.firstLineEnd != nullptr) {
                size_t nl = message->find('\n');
                EXPECT_EQ(size_t(entry.firstLineEnd - entry.message), nl == std::string::npos ? message->size() : nl);
            }
        }
        return r;
    }
    int decode(const std::string &payload, size_t scratch, std::string *tag, std::string *message)
    {
        return decode(payload, scratch, tag, message, map_);
    }

    EventTagMap *map_ = nullptr;
};

struct ValueCase {
    const char *what;
    std::string payload;
    const char *tag;
    const char *message;
};

TEST_F(EventDecode, ValuesAsText)
{
    const ValueCase cases[] = {
        {"int", le32(42) + ev_int(-5), "answer", "-5"},
        {"int max", le32(42) + ev_int(INT32_MAX), "answer", "2147483647"},
        {"int min", le32(42) + ev_int(INT32_MIN), "answer", "-2147483648"},
        {"long", le32(2718) + ev_long(1234567890123LL), "euler", "1234567890123"},
        {"long min", le32(42) + ev_long(INT64_MIN), "answer", "-9223372036854775808"},
        {"string", le32(42) + ev_string("hi there"), "answer", "hi there"},
        {"empty string", le32(42) + ev_string(""), "answer", ""},
        {"list", le32(42) + ev_list({ev_int(1), ev_string("x"), ev_list({ev_int(2), ev_long(3)})}), "answer",
         "[1,x,[2,3]]"},
        {"empty list", le32(42) + ev_list({}), "answer", "[]"},
        {"trailing newline", le32(42) + ev_int(7) + "\n", "answer", "7"},
        {"string of lines", le32(42) + ev_string("one\ntwo\n"), "answer", "one\ntwo\n"},
        {"lines in a list", le32(42) + ev_list({ev_int(1), ev_string("a"), ev_string("b\nc")}), "answer",
         "[1,a,b\nc]"},
        {"trailing bytes", le32(42) + ev_int(7) + "garbage", "answer", "7"},
        {"unknown tag", le32(7) + ev_int(1), "[7]", "1"},
        {"largest tag", le32(UINT32_MAX) + ev_string("m"), "[4294967295]", "m"},
    };
    for (const ValueCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string tag, message;
        ASSERT_EQ(decode(c.payload, 1024, &tag, &message), 0);
        EXPECT_EQ(tag, c.tag);
        EXPECT_EQ(message, c.message);
    }
}

// Numbers are written digit pair by digit pair: every width, both sides of
// each power of ten and of the 32-bit range, as printf writes them.
TEST_F(EventDecode, NumbersAtEveryWidthMatchPrintf)
{
    std::vector<int64_t> values = {0, INT64_MAX, INT64_MIN, INT64_MIN + 1, (int64_t)UINT32_MAX,
                                   (int64_t)UINT32_MAX + 1, -(int64_t)UINT32_MAX, -(int64_t)UINT32_MAX - 1};
    for (int64_t p = 1; p <= INT64_MAX / 10; p *= 10)
        for (int64_t v : {p - 1, p, p + 1, 5 * p, -p + 1, -p, -p - 1})
            values.push_back(v);
    for (int64_t v : values) {
        std::string tag, message;
        ASSERT_EQ(decode(le32(42) + ev_long(v), 1024, &tag, &message), 0);
        EXPECT_EQ(message, std::to_string(v));
        if (v >= INT32_MIN && v <= INT32_MAX) {
            ASSERT_EQ(decode(le32(42) + ev_int((int32_t)v), 1024, &tag, &message), 0);
            EXPECT_EQ(message, std::to_string(v));
        }
    }
    // Unknown tags by number, in a scratch buffer that just holds "[N]",
    // its NUL and a one-byte message with its NUL; one byte less cuts.
    for (uint32_t number : {0u, 9u, 10u, 99u, 100u, 999999999u, 1000000000u, UINT32_MAX}) {
        std::string tag, message;
        std::string name = "[" + std::to_string(number) + "]";
        ASSERT_EQ(decode(le32(number) + ev_int(5), name.size() + 3, &tag, &message, nullptr), 0);
        EXPECT_EQ(tag, name);
        EXPECT_EQ(message, "5");
        EXPECT_LT(decode(le32(number) + ev_int(5), name.size() + 1, &tag, &message, nullptr), 0);
    }
}

// Every int of up to five digits, either sign, as printf writes it: lists
// of 200 at a time.
TEST_F(EventDecode, EveryIntOfUpToFiveDigitsMatchesPrintf)
{
    for (int32_t first = -99999; first <= 99999; first += 200) {
        std::vector<std::string> values;
        std::string whole = "[";
        for (int32_t v = first; v < first + 200 && v <= 99999; v++) {
            values.push_back(ev_int(v));
            whole += (v > first ? "," : "") + std::to_string(v);
        }
        std::string tag, message;
        ASSERT_EQ(decode(le32(42) + ev_list(values), 4096, &tag, &message), 0);
        ASSERT_EQ(message, whole + "]");
    }
}

// Numbers go straight into the scratch buffer where they surely fit and
// are cut with the rest where they may not: at every size of it the text is
// the whole text's start, with '!' for its last byte when cut.
TEST_F(EventDecode, NumbersNearTheEndOfTheScratchBuffer)
{
    const std::string value = ev_list({ev_int(INT32_MIN), ev_int(12345), ev_long(-987654321012LL), ev_int(7)});
    const std::string whole = "[-2147483648,12345,-987654321012,7]";
    for (size_t scratch = 2; scratch <= whole.size() + 2; scratch++) {
        SCOPED_TRACE(scratch);
        std::string tag, message;
        ASSERT_EQ(decode(le32(42) + value, scratch, &tag, &message), 0);
        size_t room = scratch - 1;
        EXPECT_EQ(message, whole.size() <= room ? whole : whole.substr(0, room - 1) + "!");
        EXPECT_EQ(tag, "answer");
    }
}

// Strings are searched for newlines as they are copied: a newline at any
// place of a string of any length, or none, after a string without one,
// gives the formatter the first line's end; a string with none leaves it
// at the message's end.
TEST_F(EventDecode, NewlinesAtEveryPlaceOfStringsOfEveryLength)
{
    for (size_t len = 0; len <= 40; len++) {
        for (size_t at = 0; at <= len; at++) {
            SCOPED_TRACE(testing::Message() << len << " bytes, newline at " << at);
            std::string text(len, 'x');
            for (size_t i = 0; i < len; i++)
                text[i] = char('a' + i % 26);
            if (at < len)
                text[at] = '\n';
            for (const std::string &value :
                 {ev_string(text), ev_list({ev_int(1), ev_string(std::string(len, 'y')), ev_string(text)})}) {
                RawEntry raw(le32(42) + value);
                char scratch[1024];
                AndroidLogEntry entry = {};
                ASSERT_EQ(android_log_processBinaryLogBuffer(raw.get(), &entry, map_, scratch, sizeof scratch), 0);
                std::string message(entry.message, entry.messageLen);
                size_t nl = message.find('\n');
                ASSERT_NE(entry.firstLineEnd, nullptr);
                EXPECT_EQ(size_t(entry.firstLineEnd - entry.message), nl == std::string::npos ? message.size() : nl);
            }
        }
    }
}

// The values that make the most text for their payload bytes: ints and
// longs of the most digits with a sign, and lists with nothing in them. At
// every size of the scratch buffer, also those that hold just the text, the
// text stays inside it and is the whole text's start, with '!' for its
// last byte when cut; a list that claims more values than follow does not
// decode at any size.
struct DenseCase {
    const char *what;
    std::string value;
    std::string whole;   // empty: does not decode
};

TEST_F(EventDecode, DensestValuesAtEverySizeOfTheScratchBuffer)
{
    auto repeated = [](const std::string &value, int n) { return std::vector<std::string>(size_t(n), value); };
    auto joined = [](const std::string &text, int n) {
        std::string out = "[";
        for (int i = 0; i < n; i++)
            out += (i > 0 ? "," : "") + text;
        return out + "]";
    };
    const DenseCase cases[] = {
        {"ints", ev_list(repeated(ev_int(INT32_MIN), 60)), joined("-2147483648", 60)},
        {"longs", ev_list(repeated(ev_long(INT64_MIN), 40)), joined("-9223372036854775808", 40)},
        {"empty lists", ev_list(repeated(ev_list({}), 120)), joined("[]", 120)},
        {"lists of an int", ev_list(repeated(ev_list({ev_int(-1000000000)}), 40)), joined("[-1000000000]", 40)},
        {"empty strings", ev_list(repeated(ev_string(""), 80)), joined("", 80)},
        {"ints short of their count", std::string("\3\377", 2) + ev_int(INT32_MIN) + ev_int(INT32_MIN), ""},
        {"one int", ev_int(INT32_MIN), "-2147483648"},
    };
    for (const DenseCase &c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t scratch = 2; scratch <= 4 * c.value.size() + 8; scratch++) {
            SCOPED_TRACE(scratch);
            std::string tag, message;
            int r = decode(le32(42) + c.value, scratch, &tag, &message);
            if (c.whole.empty()) {
                EXPECT_LT(r, 0);
                continue;
            }
            ASSERT_EQ(r, 0);
            size_t room = scratch - 1;
            ASSERT_EQ(message, c.whole.size() <= room ? c.whole : c.whole.substr(0, room - 1) + "!");
        }
    }
}

TEST_F(EventDecode, WithoutMapEveryTagIsItsNumber)
{
    std::string tag, message;
    ASSERT_EQ(decode(le32(42) + ev_int(1), 1024, &tag, &message, nullptr), 0);
    EXPECT_EQ(tag, "[42]");
    EXPECT_EQ(message, "1");
}

TEST_F(EventDecode, MalformedPayloadsDoNotDecode)
{
    const std::pair<const char *, std::string> cases[] = {
        {"empty", ""},
        {"three bytes", std::string("\x2a\0\0", 3)},
        {"tag only", le32(42)},
        {"unknown type", le32(42) + std::string("\4\1\0\0\0", 5)},
        {"int cut", le32(42) + ev_int(5).substr(0, 4)},
        {"long cut", le32(42) + ev_long(5).substr(0, 8)},
        {"string length cut", le32(42) + std::string("\2\1\0", 3)},
        {"string past payload", le32(42) + std::string(1, '\2') + le32(10) + "short"},
        {"string length huge", le32(42) + std::string(1, '\2') + le32(UINT32_MAX) + "x"},
        {"list count missing", le32(42) + "\3"},
        {"list short of values", le32(42) + std::string("\3\3", 2) + ev_int(1) + ev_int(2)},
        {"bad type inside list", le32(42) + std::string("\3\2", 2) + ev_int(1) + "\x09"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        std::string tag, message;
        EXPECT_LT(decode(c.second, 1024, &tag, &message), 0);
    }
}

TEST_F(EventDecode, NestingIsBounded)
{
    auto nested = [](int depth) {
        std::string v = ev_int(9);
        for (int i = 0; i < depth; i++)
            v = ev_list({v});
        return le32(42) + v;
    };
    std::string tag, message;
    ASSERT_EQ(decode(nested(16), 1024, &tag, &message), 0);
    EXPECT_EQ(message, std::string(16, '[') + "9" + std::string(16, ']'));
    EXPECT_LT(decode(nested(17), 1024, &tag, &message), 0);
    // Thousands of levels in one payload: refused, not a stack overflow.
    std::string deep = le32(42);
    for (int i = 0; i < 2500; i++)
        deep += std::string("\3\1", 2);
    deep += ev_int(1);
    EXPECT_LT(decode(deep, 1024, &tag, &message), 0);
}

struct ScratchCase {
    const char *what;
    uint32_t tag_number;
    std::string value;
    size_t scratch;
    int result;
    const char *message;
};

TEST_F(EventDecode, ScratchBufferTooSmallCutsWithBang)
{
    const ScratchCase cases[] = {
        {"fits exactly", 42, ev_string("hello"), 6, 0, "hello"},
        {"one byte short", 42, ev_string("hello"), 5, 0, "hel!"},
        {"cut list", 42, ev_list({ev_int(12345), ev_int(67890)}), 8, 0, "[12345!"},
        {"two bytes", 42, ev_string("hello"), 2, 0, "!"},
        {"one byte", 42, ev_string("hello"), 1, -1, ""},
        {"no buffer", 42, ev_string("hello"), 0, -1, ""},
        // "[7]" and its terminator come first in the scratch buffer.
        {"numbered tag fits", 7, ev_string("hello"), 10, 0, "hello"},
        {"numbered tag cut", 7, ev_string("hello"), 9, 0, "hel!"},
        {"numbered tag alone", 7, ev_string("hello"), 5, -1, ""},
        {"numbered tag too long", 7, ev_string("hello"), 3, -1, ""},
    };
    for (const ScratchCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string tag, message;
        int r = decode(le32(c.tag_number) + c.value, c.scratch, &tag, &message);
        if (c.result < 0) {
            EXPECT_LT(r, 0);
            continue;
        }
        ASSERT_EQ(r, 0);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(tag, c.tag_number == 7 ? "[7]" : "answer");
    }
}

TEST_F(EventDecode, CutValueIsStillChecked)
{
    // The text no longer fits, but the value is broken further on: the
    // entry does not decode rather than showing a partial value.
    std::string payload = le32(42) + std::string("\3\2", 2) + ev_string(std::string(100, 'a')) + "\x07";
    std::string tag, message;
    EXPECT_LT(decode(payload, 16, &tag, &message), 0);
}

TEST_F(EventDecode, NullScratchBufferDoesNotDecode)
{
    RawEntry raw(le32(42) + ev_int(1));
    AndroidLogEntry entry = {};
    EXPECT_LT(android_log_processBinaryLogBuffer(raw.get(), &entry, map_, nullptr, 16), 0);
}

}  // namespace
