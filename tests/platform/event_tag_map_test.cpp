// The event tag file parser and the lookup.
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/liblog.h"
#include "platform/liblog_internal.h"
#include "test_util.h"

namespace {

using test::TempDir;

// The caller closes the map it gets, and checks it for null before use.
EventTagMap *open_text(const TempDir &dir, const std::string &text)
{
    dir.write("event-log-tags", text);
    return android_openEventTagMap(dir.sub("event-log-tags").c_str());
}

TEST(EventTagMap, ParsesTheLinesThatParseAndSkipsTheRest)
{
    TempDir dir;
    // The first line of a number wins, so 42 stays "answer". A name ends at the first blank, or
    // before the carriage return for 1. A number needs a blank right after its digits, which "12x"
    // lacks, and a name after that, which 13 and 14 lack.
    EventTagMap *map = open_text(dir,
                                 "# comment line\n"
                                 "42 answer (value|1|5)\n"
                                 "  7\tseven\n"
                                 "\n"
                                 "bad line\n"
                                 "12x twelve\n"
                                 "13\n"
                                 "14   \n"
                                 "99999999999 overflow\n"
                                 "4294967296 overflow_by_one\n"
                                 "4294967295 largest\n"
                                 "0 zero\n"
                                 "#5 commented_out\n"
                                 "5 five   trailing words\n"
                                 "42 repeated\n"
                                 "1 one\r\n"
                                 "8 eight");   // no newline at the end
    ASSERT_NE(map, nullptr);
    // Numbers too large for 32 bits must not wrap. 99999999999 would become 1215752191, which is
    // looked up for that reason, and 4294967296 would become 0 and, standing first, take the place
    // of "zero".
    const std::pair<unsigned, const char *> expect[] = {
        {42, "answer"}, {7, "seven"}, {4294967295u, "largest"}, {0, "zero"}, {5, "five"},
        {1, "one"},     {8, "eight"}, {12, nullptr},            {13, nullptr}, {14, nullptr},
        {2, nullptr},   {6, nullptr}, {1215752191u, nullptr},
    };
    for (const auto &e : expect) {
        SCOPED_TRACE(e.first);
        const char *name = android_lookupEventTag(map, e.first);
        if (e.second == nullptr)
            EXPECT_EQ(name, nullptr);
        else
            EXPECT_STREQ(name, e.second);
    }
    // The seven names expected above; the second line for 42 adds nothing.
    EXPECT_EQ(event_tag_map_size(map), 7u);
    android_closeEventTagMap(map);
}

TEST(EventTagMap, MissingOrUnreadableFileGivesNoMap)
{
    TempDir dir;
    EXPECT_EQ(android_openEventTagMap(dir.sub("absent").c_str()), nullptr);
    // Opening a directory for reading succeeds on Linux and only the read fails, so this row
    // reaches a later failure than the absent file does.
    EXPECT_EQ(android_openEventTagMap(dir.path().c_str()), nullptr);   // a directory
    EXPECT_EQ(android_openEventTagMap(nullptr), nullptr);
    EXPECT_EQ(android_lookupEventTag(nullptr, 42), nullptr);
    android_closeEventTagMap(nullptr);
}

TEST(EventTagMap, FifoInPlaceOfTheFileDoesNotHang)
{
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.sub("event-log-tags").c_str(), 0600), 0);
    // A blocking open would wait here for a writer that never comes, so returning at all is part
    // of the check.
    EventTagMap *map = android_openEventTagMap(dir.sub("event-log-tags").c_str());
    EXPECT_EQ(event_tag_map_size(map), 0u);   // no writer: nothing to read
    android_closeEventTagMap(map);
}

TEST(EventTagMap, EmptyFileGivesAnEmptyMap)
{
    TempDir dir;
    EventTagMap *map = open_text(dir, "");
    // A file without tags is no failure: it gives a map, where a missing file gives null.
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(event_tag_map_size(map), 0u);
    EXPECT_EQ(android_lookupEventTag(map, 0), nullptr);
    android_closeEventTagMap(map);
}

TEST(EventTagMap, ManyTagsInAnyOrder)
{
    // Larger than one read, in shuffled order: every number is found.
    std::vector<unsigned> numbers;
    for (unsigned i = 0; i < 20000; i++)
        numbers.push_back(i * 7919u + 3);
    // The fixed seed gives the same order on every run with the same library.
    std::mt19937 rng(1234);
    std::shuffle(numbers.begin(), numbers.end(), rng);
    std::string text;
    for (unsigned n : numbers)
        text += std::to_string(n) + " tag_" + std::to_string(n) + " (v|1)\n";
    TempDir dir;
    EventTagMap *map = open_text(dir, text);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(event_tag_map_size(map), numbers.size());
    for (unsigned n : numbers)
        ASSERT_STREQ(android_lookupEventTag(map, n), ("tag_" + std::to_string(n)).c_str());
    // 4 falls in the gap between the two smallest numbers, 3 and 7922, and UINT32_MAX lies beyond
    // the largest.
    EXPECT_EQ(android_lookupEventTag(map, 4), nullptr);
    EXPECT_EQ(android_lookupEventTag(map, UINT32_MAX), nullptr);
    android_closeEventTagMap(map);
}

TEST(EventTagMap, NulInsideTheFileEndsNoNameEarly)
{
    // A NUL right after a name would hide the rest of that name's line;
    // such a line is bad, the next ones still count.
    TempDir dir;
    // The length is given because a string made from the bare literal would end at the first NUL.
    // It counts 10 bytes for the first line, 8 for the second and 7 for the third; change it along
    // with the text.
    EventTagMap *map = open_text(dir, std::string("3 three\0x\n4 fo\0ur\n5 five\n", 25));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(android_lookupEventTag(map, 3), nullptr);
    EXPECT_EQ(android_lookupEventTag(map, 4), nullptr);
    EXPECT_STREQ(android_lookupEventTag(map, 5), "five");
    android_closeEventTagMap(map);
}

// Tags found before are kept by their number's low bits: numbers that share
// those bits, asked for in turn and again, each get their own name and
// length, and a number the map lacks is not taken for the one kept.
TEST(EventTagMap, TagsAskedForAgainKeepTheirNames)
{
    TempDir dir;
    // All four numbers leave 5 when divided by 64, as do 197 and 1029 + 64, which the map lacks.
    EventTagMap *map = open_text(dir, "5 five\n69 sixty_nine\n133 x\n1029 one_thousand_29\n");
    ASSERT_NE(map, nullptr);
    // 197 is asked for right after 133, when 133 is the one last found, and then 133 again: the
    // miss must neither return "x" nor spoil the next answer.
    const std::pair<unsigned, const char *> asks[] = {
        {5, "five"}, {69, "sixty_nine"}, {5, "five"}, {133, "x"}, {197, nullptr}, {133, "x"},
        {1029, "one_thousand_29"}, {69, "sixty_nine"}, {1029 + 64, nullptr}, {1029, "one_thousand_29"},
    };
    for (const auto &a : asks) {
        SCOPED_TRACE(a.first);
        // No name is this long, so a lookup that finds the name but leaves the length unset fails
        // the check below.
        size_t len = 12345;
        const char *name = event_tag_lookup(map, a.first, &len);
        if (a.second == nullptr) {
            EXPECT_EQ(name, nullptr);
            EXPECT_EQ(android_lookupEventTag(map, a.first), nullptr);
            continue;
        }
        ASSERT_STREQ(name, a.second);
        EXPECT_EQ(len, strlen(a.second));
        // The same number again through the other function, straight after it was found: both must
        // give the same name.
        EXPECT_STREQ(android_lookupEventTag(map, a.first), a.second);
    }
    android_closeEventTagMap(map);
}

}  // namespace
