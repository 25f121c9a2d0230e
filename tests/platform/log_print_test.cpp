// The daemon's system-log messages on a host run: one brief entry on
// standard error.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/liblog.h"
#include "test_util.h"

namespace {

// Runs `emit` with standard error going into a file and returns the text.
template <typename F> std::string capture_stderr(F emit)
{
    test::TempDir dir;
    std::string path = dir.sub("stderr");
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
    emit();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    return test::read_file(path);
}

std::string pid_field()
{
    char buf[16];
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

}  // namespace
