// Properties as a device reads them: through its getprop program, here a
// stand-in script. The program is outside input: whatever it prints, and
// however long it takes, the reader gets a bounded value in bounded time and
// no process of its is left behind.
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/cutils.h"
#include "platform/getprop.h"
#include "test_util.h"

namespace {

using test::ScopedEnv;
using test::TempDir;

// Long enough for any machine to start a shell; the cases that end by the
// time-out pass a short one of their own.
constexpr int kPatientMs = 120000;

// No child of this process is left, running or unreaped.
bool no_children_left()
{
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(Getprop, FirstLineOfItsOutput)
{
    struct Case {
        const char *what;
        const char *body;
        int expected_len;
        std::string expected;
    };
    const std::string a91(91, 'a');
    const Case cases[] = {
        {"a line", "echo 'America/New_York'", 16, "America/New_York"},
        {"no line end", "printf 'value'", 5, "value"},
        {"first line only", "printf 'one\\ntwo\\n'", 3, "one"},
        {"empty line: not set", "echo", 0, ""},
        {"nothing printed: not set", "exit 0", 0, ""},
        {"spaces kept", "echo '  a b  '", 7, "  a b  "},
        {"a NUL ends the value", "printf 'ab\\000cd\\n'", 2, "ab"},
        {"a flood without line ends", "exec tr '\\000' a < /dev/zero", 91, a91},
        {"a flood of lines", "exec yes abc", 3, "abc"},
        {"a line, then a hang", "echo late; exec sleep 600", 4, "late"},
        {"a line, then a child that hangs", "echo v; sleep 600", 1, "v"},
        {"its failure status does not matter", "echo v; exit 3", 1, "v"},
        {"what it says on standard error is not read", "echo noise >&2; echo v", 1, "v"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.script("getprop", c.body);
        char value[PROPERTY_VALUE_MAX];
        memset(value, 'x', sizeof value);
        EXPECT_EQ(getprop_run(dir.sub("getprop").c_str(), "persist.sys.timezone", value, sizeof value, kPatientMs),
                  c.expected_len);
        EXPECT_EQ(std::string(value), c.expected);
        EXPECT_TRUE(no_children_left());
    }
}

TEST(Getprop, NameIsItsOneArgumentAndNoShellReadsIt)
{
    TempDir dir;
    dir.script("getprop", "printf '%s|%s\\n' \"$#\" \"$1\"");
    const char *name = "a b;$(touch pwned)`x`";
    char value[PROPERTY_VALUE_MAX];
    EXPECT_GT(getprop_run(dir.sub("getprop").c_str(), name, value, sizeof value, kPatientMs), 0);
    EXPECT_EQ(std::string(value), std::string("1|") + name);
    EXPECT_NE(access("pwned", F_OK), 0);
}

TEST(Getprop, ProgramThatCannotRunOrNameNotToPassGivesMinusOne)
{
    TempDir dir;
    dir.write("plain", "#!/bin/sh\necho v\n");   // not executable
    dir.mkdirs("dir");
    dir.script("getprop", "touch " + dir.sub("ran") + "; echo v");
    struct Case {
        std::string program;
        const char *name;
    };
    const Case cases[] = {
        {dir.sub("missing"), "persist.sys.timezone"},
        {dir.sub("plain"), "persist.sys.timezone"},
        {dir.sub("dir"), "persist.sys.timezone"},
        {dir.sub("getprop"), ""},
        {dir.sub("getprop"), "-x"},
        {dir.sub("getprop"), nullptr},
    };
    for (const Case &c : cases) {
        char value[PROPERTY_VALUE_MAX] = "old";
        EXPECT_EQ(getprop_run(c.program.c_str(), c.name, value, sizeof value, kPatientMs), -1)
            << c.program << " " << (c.name ? c.name : "(null)");
        EXPECT_STREQ(value, "");
    }
    EXPECT_NE(access(dir.sub("ran").c_str(), F_OK), 0);
    EXPECT_TRUE(no_children_left());
}

TEST(Getprop, HangingProgramIsKilledAfterTheTimeOut)
{
    const char *bodies[] = {"exec sleep 600", "printf 'no line end'; exec sleep 600"};
    for (const char *body : bodies) {
        TempDir dir;
        dir.script("getprop", body);
        char value[PROPERTY_VALUE_MAX];
        EXPECT_EQ(getprop_run(dir.sub("getprop").c_str(), "persist.sys.timezone", value, sizeof value, 100), -1)
            << body;
        EXPECT_STREQ(value, "");
        EXPECT_TRUE(no_children_left()) << body;
    }
}

// A process that has ended: gone, or a zombie nobody has collected yet.
bool ended(pid_t pid)
{
    std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// What getprop started goes with it: its whole process group is killed,
// also when getprop itself has ended and left a child holding its output.
TEST(Getprop, WhatItStartedIsKilledToo)
{
    struct Case {
        const char *what;
        const char *body;
        int timeout_ms;
        int expected;
    };
    const Case cases[] = {
        {"after its line", "sleep 600 & echo $! > pid; echo v; wait", kPatientMs, 1},
        {"after it ended without a line", "sleep 600 & echo $! > pid; exit 0", 2000, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.script("getprop", "cd " + dir.path() + "; " + c.body);
        char value[PROPERTY_VALUE_MAX];
        EXPECT_EQ(getprop_run(dir.sub("getprop").c_str(), "persist.sys.timezone", value, sizeof value, c.timeout_ms),
                  c.expected);
        std::string pid_text = test::read_file(dir.sub("pid"));
        if (pid_text.empty())
            continue;   // killed before it started anything
        pid_t grandchild = std::stoi(pid_text);
        bool gone = false;
        for (int i = 0; i < 600 && !gone; i++) {
            gone = ended(grandchild);
            if (!gone)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(gone) << "what getprop started outlived it";
        if (!gone)
            kill(grandchild, SIGKILL);   // not to hold the test's output for ten minutes
    }
    EXPECT_TRUE(no_children_left());
}

// A host run reads properties through a getprop of the test's when the
// sysroot has one at morvex-host/getprop, and its files otherwise.
TEST(Property, ThroughTheSysrootsGetpropWhenThereIsOne)
{
    TempDir root;
    ScopedEnv env("MORVEX_SYSROOT", root.path().c_str());
    root.write("data/property/persist.log.morvex.config", "from the file\n");
    char value[PROPERTY_VALUE_MAX];
    EXPECT_EQ(property_get("persist.log.morvex.config", value, "dflt"), 13);
    EXPECT_STREQ(value, "from the file");

    root.write("morvex-host/getprop", "#!/bin/sh\necho not executable\n");
    EXPECT_EQ(property_get("persist.log.morvex.config", value, "dflt"), 13);
    EXPECT_STREQ(value, "from the file");

    root.write("morvex-host/answers", "persist.log.morvex.config -c m -f raw\n");
    root.script("morvex-host/getprop", "grep \"^$1 \" " + root.sub("morvex-host/answers") + " | cut -d' ' -f2-");
    EXPECT_EQ(property_get("persist.log.morvex.config", value, "dflt"), 11);
    EXPECT_STREQ(value, "-c m -f raw");
    // Not set, as getprop says with an empty line: the default.
    EXPECT_EQ(property_get("persist.sys.timezone", value, "dflt"), 4);
    EXPECT_STREQ(value, "dflt");
    // Names that would leave the property directory are not set either way.
    EXPECT_EQ(property_get("../x", value, "dflt"), 4);

    root.write("morvex-host/answers", "persist.log.morvex.config " + std::string(200, 'v') + "\n");
    EXPECT_EQ(property_get("persist.log.morvex.config", value, ""), PROPERTY_VALUE_MAX - 1);
    EXPECT_EQ(std::string(value), std::string(PROPERTY_VALUE_MAX - 1, 'v'));
    EXPECT_TRUE(no_children_left());
}

}  // namespace
