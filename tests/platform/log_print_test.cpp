// The daemon's system-log messages on a host run: one brief entry on
// standard error.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/liblog.h"
#include "test_util.h"

namespace {

using test::capture_stderr;

std::string pid_field()
{
    char buf[16];
    // Padded to at least five places, so pid 42 gives three spaces and "42", as the entries show
    // it.
    snprintf(buf, sizeof(buf), "%5d", (int)getpid());
    return buf;
}

TEST(LogPrint, OneBriefLinePerMessage)
{
    const std::string pid = pid_field();
    struct Case {
        const char *what;
        std::string text;
        std::string expected;
    };
    // Each text is captured while the table is built. A final newline is not doubled, a missing
    // one is added, and every line of the two-line message gets its own prefix. The tag is padded
    // to eight characters, hence the two spaces after "morvex".
    const Case cases[] = {
        {"with newline", capture_stderr([] { __android_log_print(6, "morvex", "Error in morvex setup.\n"); }),
         "E/morvex  (" + pid + "): Error in morvex setup.\n"},
        {"without newline", capture_stderr([] { __android_log_print(6, "morvex", "morvex_output_setup in %s failed.", "/data"); }),
         "E/morvex  (" + pid + "): morvex_output_setup in /data failed.\n"},
        {"arguments", capture_stderr([] { __android_log_print(4, "morvex", "morvex_logfile_max=%d, total_write_size=%d\n", 5, 4096); }),
         "I/morvex  (" + pid + "): morvex_logfile_max=5, total_write_size=4096\n"},
        {"warning", capture_stderr([] { __android_log_print(5, "morvex", "two\nlines"); }),
         "W/morvex  (" + pid + "): two\nW/morvex  (" + pid + "): lines\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.text, c.expected) << c.what;
}

TEST(LogPrint, MessageLongerThanAnyBuffer)
{
    std::string big(3000, 'z');
    std::string text = capture_stderr([&] { __android_log_print(4, "morvex", "%s", big.c_str()); });
    EXPECT_EQ(text, "I/morvex  (" + pid_field() + "): " + big + "\n");
}

// No message is longer than an entry can carry; a cut never splits a
// character.
TEST(LogPrint, MessageIsCutToAnEntrysPayload)
{
    std::string big(5000, 'z');
    std::string text = capture_stderr([&] { __android_log_print(4, "morvex", "%s", big.c_str()); });
    // The text shares its entry with a priority byte, six bytes of tag and two NULs: 4075 + 9 =
    // 4084 bytes.
    EXPECT_EQ(text, "I/morvex  (" + pid_field() + "): " + std::string(4075, 'z') + "\n");

    std::string euros;
    while (euros.size() < 5000)
        euros += "\xe2\x82\xac";   // three bytes each
    text = capture_stderr([&] { __android_log_print(4, "morvex", "%s", euros.c_str()); });
    // 4075 bytes hold 1358 whole characters, which is 4074 bytes; the one byte left over would
    // split the next.
    EXPECT_EQ(text, "I/morvex  (" + pid_field() + "): " + euros.substr(0, 4074) + "\n");
}

TEST(LogPrint, CallersErrnoSurvives)
{
    capture_stderr([] {
        errno = ENOSPC;
        __android_log_print(6, "morvex", "Error on morvex statfs: %s errno=%d(%s)\n", "/x", errno, strerror(errno));
        // Checked inside the lambda, since the calls that capture_stderr makes afterwards may
        // change errno themselves.
        EXPECT_EQ(errno, ENOSPC);
    });
}

}  // namespace
