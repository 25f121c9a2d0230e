// The stored layout: the names as they stand on storage, written out
// literally here so that a wrong name in the library is caught.
#include <string.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "files/layout.h"

namespace {

// Holds the stream table, the name parsers and the formatters to one spelling of each stored name.
// Two parameterised suites hand a name to parse_file_name or parse_set_name and compare the parts;
// the plain tests cover the table, the length limits and what the formatters write. A parser
// answers twice, by its return value and by the kind it stores, and the other parts are compared
// only once a name was accepted.
TEST(Layout, StreamTableNamesEveryStreamAsStored)
{
    struct Case {
        int stream;
        const char *name;
        char letter;
        const char *file;
        int service_only;
    } cases[] = {
        {STREAM_MAIN, "main", 'm', "log.main.txt", 0},       {STREAM_RADIO, "radio", 'r', "log.radio.txt", 0},
        {STREAM_EVENTS, "events", 'e', "log.events.txt", 0}, {STREAM_SYSTEM, "system", 's', "log.system.txt", 0},
        {STREAM_CRASH, "crash", 'c', "log.crash.txt", 1},    {STREAM_KERNEL, "kernel", 'k', "log.kernel.txt", 0},
    };
    // A stream added without a row here stops the build, so the loop below cannot pass with the
    // new one left out.
    static_assert(sizeof cases / sizeof cases[0] == STREAM_COUNT, "every stream");
    for (const Case &c : cases) {
        EXPECT_STREQ(stream_table[c.stream].name, c.name);
        EXPECT_EQ(stream_table[c.stream].letter, c.letter) << c.name;
        EXPECT_STREQ(stream_table[c.stream].file, c.file);
        EXPECT_EQ(stream_table[c.stream].service_only, c.service_only) << c.name;
    }
}

struct NameCase {
    const char *name;
    int kind;
    int stream;
    int form;
    const char *digits;   // a backup's number as stored
    // -1 for a working file, and also for a backup whose digits go past 2147483647: such a name is
    // still a backup with its digits kept, but it has no usable number.
    int64_t number;
};

class LayoutFileName : public testing::TestWithParam<NameCase> {};

TEST_P(LayoutFileName, IsTakenApartExactly)
{
    const NameCase &c = GetParam();
    StoredName parsed;
    EXPECT_EQ(parse_file_name(c.name, &parsed), c.kind == NAME_OTHER ? -1 : 0);
    // Compared before the early return, so a refusal must also leave NAME_OTHER in the result;
    // returning -1 is not enough.
    EXPECT_EQ(parsed.kind, c.kind);
    if (c.kind == NAME_OTHER)
        return;
    EXPECT_EQ(parsed.stream, c.stream);
    EXPECT_EQ(parsed.form, c.form);
    EXPECT_EQ(parsed.number, c.number);
    if (c.kind == NAME_BACKUP) {
        // The digits are read by their length and keep leading zeros: "007" stays three characters
        // while the number is 7.
        EXPECT_EQ(std::string(parsed.digits, parsed.digit_len), c.digits);
    }
    // ".gz" takes 3 bytes and ".part" 5. For backup.3.log.radio.txt.gz the plain length is 25 - 3
    // = 22, which is backup.3.log.radio.txt.
    size_t suffix = c.form == FORM_COMPRESSED ? 3 : c.form == FORM_TEMPORARY ? 5 : 0;
    EXPECT_EQ(parsed.plain_len, strlen(c.name) - suffix);
}

// The refused rows differ from good names in small ways: a second suffix, no digits or a sign
// between the dots, one letter too many in the stream, a capital, a foreign ending, a suffix with
// nothing before it.
INSTANTIATE_TEST_SUITE_P(
    Names, LayoutFileName,
    testing::Values(NameCase{"log.main.txt", NAME_WORKING, STREAM_MAIN, FORM_PLAIN, "", -1},
                    NameCase{"log.crash.txt.gz", NAME_WORKING, STREAM_CRASH, FORM_COMPRESSED, "", -1},
                    NameCase{"log.kernel.txt.part", NAME_WORKING, STREAM_KERNEL, FORM_TEMPORARY, "", -1},
                    NameCase{"backup.3.log.radio.txt.gz", NAME_BACKUP, STREAM_RADIO, FORM_COMPRESSED, "3", 3},
                    NameCase{"backup.0.log.events.txt", NAME_BACKUP, STREAM_EVENTS, FORM_PLAIN, "0", 0},
                    NameCase{"backup.12.log.system.txt.part", NAME_BACKUP, STREAM_SYSTEM, FORM_TEMPORARY, "12", 12},
                    NameCase{"backup.007.log.main.txt", NAME_BACKUP, STREAM_MAIN, FORM_PLAIN, "007", 7},
                    NameCase{"backup.2147483647.log.main.txt.gz", NAME_BACKUP, STREAM_MAIN, FORM_COMPRESSED,
                             "2147483647", 2147483647},
                    NameCase{"backup.2147483648.log.main.txt.gz", NAME_BACKUP, STREAM_MAIN, FORM_COMPRESSED,
                             "2147483648", -1},
                    NameCase{"backup.1.log.main.txt.gz.part", NAME_OTHER, -1, 0, "", -1},
                    NameCase{"log.main.txt.gz.gz", NAME_OTHER, -1, 0, "", -1},
                    NameCase{"backup..log.main.txt", NAME_OTHER, -1, 0, "", -1},
                    NameCase{"backup.-1.log.main.txt", NAME_OTHER, -1, 0, "", -1},
                    NameCase{"backup.1.log.mains.txt", NAME_OTHER, -1, 0, "", -1},
                    NameCase{"Backup.1.log.main.txt", NAME_OTHER, -1, 0, "", -1},
                    NameCase{"log.main.txt.old", NAME_OTHER, -1, 0, "", -1},
                    NameCase{".gz", NAME_OTHER, -1, 0, "", -1},
                    NameCase{".part", NAME_OTHER, -1, 0, "", -1},
                    NameCase{"No.1_20240101000000", NAME_OTHER, -1, 0, "", -1},
                    NameCase{"", NAME_OTHER, -1, 0, "", -1}));

TEST(Layout, NoNameLongerThanADirectoryEntryIsTakenApart)
{
    // The fixed parts take 20 bytes, so 236 digits bring the name to 256, one more than a
    // directory entry holds.
    std::string name = "backup." + std::string(256 - strlen("backup..log.main.txt"), '1') + ".log.main.txt";
    ASSERT_EQ(name.size(), 256u);
    StoredName parsed;
    EXPECT_EQ(parse_file_name(name.c_str(), &parsed), -1);
    // With an explicit length of 255 the size limit is met, but the name now ends in ".tx", so it
    // is the spelling that gets it refused.
    EXPECT_EQ(parse_file_name(name.c_str(), name.size() - 1, &parsed), -1) << "cut, it names nothing of ours";
    EXPECT_EQ(parse_file_name(nullptr, &parsed), -1);
    // One digit less leaves 235 digits and a whole ending. Their value fits no number, yet the
    // name is accepted.
    name.erase(7, 1);
    EXPECT_EQ(parse_file_name(name.c_str(), &parsed), 0) << "255 bytes are a name";
}

TEST(Layout, FormatsTheNamesItReads)
{
    struct Case {
        int64_t number;
        int stream;
        int form;
        const char *name;
    } cases[] = {
        {3, STREAM_RADIO, FORM_COMPRESSED, "backup.3.log.radio.txt.gz"},
        {0, STREAM_KERNEL, FORM_PLAIN, "backup.0.log.kernel.txt"},
        {2147483647, STREAM_EVENTS, FORM_TEMPORARY, "backup.2147483647.log.events.txt.part"},
    };
    for (const Case &c : cases) {
        char out[256];
        // A failure has to end the test here, since the comparison and the parser below read the
        // buffer as a finished string.
        ASSERT_EQ(format_backup_name(out, sizeof out, c.number, c.stream, c.form), 0);
        EXPECT_STREQ(out, c.name);
        StoredName parsed;
        ASSERT_EQ(parse_file_name(out, &parsed), 0);
        EXPECT_EQ(parsed.number, c.number);
        EXPECT_EQ(parsed.stream, c.stream);
        EXPECT_EQ(parsed.form, c.form);
    }
    char out[256];
    ASSERT_EQ(format_form_name(out, sizeof out, "log.main.txt", FORM_TEMPORARY), 0);
    EXPECT_STREQ(out, "log.main.txt.part");
    // The name has 25 characters and needs a 26th byte for its terminator, so a size check that
    // forgets the terminator shows up here.
    char small[25];
    EXPECT_EQ(format_backup_name(small, sizeof small, 3, STREAM_RADIO, FORM_COMPRESSED), -1) << "one byte short";
    // STREAM_COUNT is one past the last stream, and the 3 in the next call is no form. The buffer
    // is large enough for both, so only the argument can cause the -1.
    EXPECT_EQ(format_backup_name(out, sizeof out, 3, STREAM_COUNT, FORM_PLAIN), -1);
    EXPECT_EQ(format_backup_name(out, sizeof out, 3, STREAM_MAIN, 3), -1);
}

struct SetCase {
    const char *name;
    int kind;
    const char *digits;
    // Digits too large for 32 bits give INT32_MAX here, unlike a backup file's number, which
    // becomes -1.
    int32_t number;
    int known;   // the stamp, when known
    int year, month, day, hour, minute, second;
};

class LayoutSetName : public testing::TestWithParam<SetCase> {};

TEST_P(LayoutSetName, IsTakenApartExactly)
{
    const SetCase &c = GetParam();
    StoredSet set;
    EXPECT_EQ(parse_set_name(c.name, &set), c.kind == SET_NONE ? -1 : 0);
    EXPECT_EQ(set.kind, c.kind);
    if (c.kind == SET_NONE)
        return;
    EXPECT_EQ(std::string(set.digits, set.digit_len), c.digits);
    EXPECT_EQ(set.number, c.number);
    EXPECT_EQ(set.stamp.known, c.known);
    if (c.known) {
        EXPECT_EQ(set.stamp.year, c.year);
        EXPECT_EQ(set.stamp.month, c.month);
        EXPECT_EQ(set.stamp.day, c.day);
        EXPECT_EQ(set.stamp.hour, c.hour);
        EXPECT_EQ(set.stamp.minute, c.minute);
        EXPECT_EQ(set.stamp.second, c.second);
    }
}

// The number is the first run of digits anywhere in the name: "2No.3" gives 2, and
// "No._20240101000000" takes the stamp itself as its number. A stamp's last ten digits are month
// to second and the year is what precedes them, so 9990101000000 is year 999, while 2024010100000
// would have month 40 and counts as unknown.
INSTANTIATE_TEST_SUITE_P(
    Names, LayoutSetName,
    testing::Values(SetCase{"No.5_20140305070809", SET_NUMBERED, "5", 5, 1, 2014, 3, 5, 7, 8, 9},
                    SetCase{"No.12_9990101000000", SET_NUMBERED, "12", 12, 1, 999, 1, 1, 0, 0, 0},
                    SetCase{"No.7_20241301000000", SET_NUMBERED, "7", 7, 0, 0, 0, 0, 0, 0, 0},
                    SetCase{"No.7_2024010100000", SET_NUMBERED, "7", 7, 0, 0, 0, 0, 0, 0, 0},
                    SetCase{"No.7", SET_NUMBERED, "7", 7, 0, 0, 0, 0, 0, 0, 0},
                    SetCase{"No._20240101000000", SET_NUMBERED, "20240101000000", INT32_MAX, 0, 0, 0, 0, 0, 0, 0},
                    SetCase{"old No.3", SET_NUMBERED, "3", 3, 0, 0, 0, 0, 0, 0, 0},
                    SetCase{"2No.3", SET_NUMBERED, "2", 2, 0, 0, 0, 0, 0, 0, 0},
                    SetCase{"No.99999999999_20240101000000", SET_NUMBERED, "99999999999", INT32_MAX, 1, 2024, 1,
                            1, 0, 0, 0},
                    SetCase{"last", SET_LAST, "", 0, 0, 0, 0, 0, 0, 0, 0},
                    SetCase{"last2", SET_NONE, "", 0, 0, 0, 0, 0, 0, 0, 0},
                    SetCase{"No_1", SET_NONE, "", 0, 0, 0, 0, 0, 0, 0, 0},
                    SetCase{"", SET_NONE, "", 0, 0, 0, 0, 0, 0, 0, 0}));

TEST(Layout, FormatsSetNamesAsStored)
{
    struct tm t = {};
    t.tm_year = 2024 - 1900;
    // Months count from 0 in struct tm, so 2 is written as "03".
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    struct Case {
        // Wider than the number written, which is the remainder by 2147483647: 2147483648 comes
        // out as 1, and 2147483646 is the highest a name can carry.
        int64_t number;
        const char *name;
    } cases[] = {
        {5, "No.5_20240305070809"},
        {2147483646, "No.2147483646_20240305070809"},
        {2147483647, "No.0_20240305070809"},   // numbers go round
        {2147483648, "No.1_20240305070809"},
    };
    for (const Case &c : cases) {
        char out[64];
        ASSERT_EQ(format_set_name(out, sizeof out, c.number, t), 0);
        EXPECT_STREQ(out, c.name);
    }
    // The name is 19 characters long, which leaves no byte for the terminator.
    char small[19];
    EXPECT_EQ(format_set_name(small, sizeof small, 5, t), -1);
}

TEST(Layout, LongestPathIsACompressionsTemporaryInANumberedSet)
{
    // Each part is at its longest: a ten-digit set number below the wrap, a ten-digit backup
    // number, a six-letter stream and the longer suffix. The 67 characters include the leading
    // slash but no terminator.
    EXPECT_EQ(STORED_PATH_MAX, strlen("/No.2147483646_20240305070809/backup.2147483647.log.events.txt.part"));
}

}  // namespace
