// The end-to-end helper itself, with a shell in the daemon's place: the
// temporary sysroot, the environment the daemon gets, the capture of its
// output, the file helpers, and the clean-up.
#include "tests/support/daemon_session.h"
#include "tests/support/files.h"

#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using mvxtest::DaemonSession;

TEST(Session, SysrootIsAShortTemporaryDirectoryRemovedAtTheEnd)
{
    std::string root;
    {
        // The inner scope ends the session before the last check, so that its destructor does the
        // clean-up under test.
        DaemonSession s;
        root = s.sysroot();
        EXPECT_EQ(root.rfind("/tmp/mvx.", 0), 0u);
        // Six characters vary, 15 in all. The length matters because the device's sockets lie
        // below this directory and a Unix socket address holds only a short path.
        EXPECT_EQ(root.size(), std::string("/tmp/mvx.XXXXXX").size());
        struct stat st;
        ASSERT_EQ(stat(root.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_TRUE(mvxtest::file_exists(s.path("dev/log/main")));
        EXPECT_EQ(s.path("data/logger"), root + "/data/logger");
        s.device().make_marker();
        // exec puts sleep in the shell's place, so no child of a shell is left behind. It is still
        // running when the scope ends, so the clean-up has to deal with a live program.
        s.start_program("/bin/sh", {"-c", "exec sleep 60"});
        EXPECT_TRUE(s.running());
    }
    EXPECT_FALSE(mvxtest::file_exists(root));
}

TEST(Session, ProgramGetsTheSysrootUtcAndOnlyTheStorageItIsGiven)
{
    // Set in the test's own environment to show that it is not handed on to the program.
    setenv("EXTERNAL_STORAGE", "/from/the/runner", 1);
    DaemonSession s;
    std::string card = s.make_card("sdcard1");
    EXPECT_EQ(card, s.sysroot() + "/storage/sdcard1");
    // ${EXTERNAL_STORAGE-none} gives "none" only when the variable is unset; had it been passed on
    // empty, the field would be empty.
    s.start_program("/bin/sh",
                    {"-c", "echo \"$MORVEX_SYSROOT|$TZ|${EXTERNAL_STORAGE-none}|$SECONDARY_STORAGE\"; "
                           "echo oops >&2; exit 4"},
                    {{"SECONDARY_STORAGE", card}});
    unsetenv("EXTERNAL_STORAGE");
    sim::ExitStatus st = s.wait_exit();
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 4);
    EXPECT_EQ(s.stdout_text(), s.sysroot() + "|UTC|none|" + card + "\n");
    EXPECT_EQ(s.stderr_text(), "oops\n");
}

TEST(Session, ASecondRunStartsOnTheSameSysrootOnceTheFirstEnded)
{
    DaemonSession s;
    s.start_program("/bin/sh", {"-c", "echo one >&2; exec sleep 60"});
    // One program at a time: a second start while the first runs is an error of the caller and
    // throws.
    EXPECT_THROW(s.start_program("/bin/sh", {"-c", "true"}), std::logic_error);
    // Seeing the text first proves that the program really ran before it is stopped.
    ASSERT_TRUE(s.wait_stderr_contains("one"));
    EXPECT_EQ(s.stop().signal, SIGTERM);
    s.start_program("/bin/sh", {"-c", "echo two >&2; exit 2"});
    EXPECT_EQ(s.wait_exit().code, 2);
    // Only the second run's text is there: the capture begins anew with each start.
    EXPECT_EQ(s.stderr_text(), "two\n");
}

TEST(Session, WaitsFollowTheProgramsOutput)
{
    DaemonSession s;
    std::string out = s.path("data/out.txt");
    // The marker on stderr comes after both appends, and the sleep keeps the program alive for the
    // status queries and the stop below.
    s.start_program("/bin/sh", {"-c", "sleep 0.2; printf 'first ' >> " + out + "; sleep 0.2; printf 'second' >> " + out +
                                          "; echo 'E/morvex  ( 1): done' >&2; exec sleep 60"});
    // 6 is the length of "first " with its space, reached by the first append.
    EXPECT_TRUE(mvxtest::wait_file_size(out, 6));
    EXPECT_TRUE(mvxtest::wait_file_contains(out, "second"));
    EXPECT_EQ(mvxtest::read_file(out), "first second");
    EXPECT_TRUE(s.wait_stderr_contains("done"));
    // The text never comes, so the wait runs its full length and is kept to 20 ms.
    EXPECT_FALSE(mvxtest::wait_file_contains(out, "never", mvxtest::Millis(20)));
    EXPECT_FALSE(s.proc_status("Uid").empty());
    // An unknown field gives an empty string, not an error.
    EXPECT_EQ(s.proc_status("NoSuchField"), "");
    sim::ExitStatus st = s.stop();
    EXPECT_EQ(st.signal, SIGTERM);
}

TEST(Session, FileHelpers)
{
    mvxtest::TempDir dir;
    std::string gz = dir / "a/b/log.main.txt.1.gz";
    // The empty directory is made so that the listing below can show that directories without
    // files appear too.
    ASSERT_EQ(system(("mkdir -p " + (dir / "a/b") + " " + (dir / "a/empty")).c_str()), 0);
    gzFile f = gzopen(gz.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    gzputs(f, "compressed\ntext\n");
    gzclose(f);
    EXPECT_EQ(mvxtest::read_gzip(gz), "compressed\ntext\n");
    // The raw bytes must differ from the text, which proves that read_gzip() decompressed
    // something.
    EXPECT_NE(mvxtest::read_file(gz), "compressed\ntext\n");
    // The readers give an empty string for a missing file, the same as for an empty one;
    // file_size() tells them apart with -1.
    EXPECT_EQ(mvxtest::read_gzip(dir / "missing.gz"), "");
    EXPECT_EQ(mvxtest::file_size(dir / "missing"), -1);
    EXPECT_EQ(mvxtest::read_file(dir / "missing"), "");

    EXPECT_EQ(mvxtest::list_tree(dir.path()),
              (std::vector<std::string>{"a/", "a/b/", "a/b/log.main.txt.1.gz", "a/empty/"}));
    EXPECT_TRUE(mvxtest::list_tree(dir / "missing").empty());
    // For a missing directory the text names the path, so a failure message that prints it is not
    // blank.
    EXPECT_NE(mvxtest::tree_text(dir / "missing").find("missing"), std::string::npos);

    EXPECT_EQ(mvxtest::count_of("a--b--c", "--"), 2u);
    // Matches do not overlap: the search goes on after the first "aa", where a single "a" is left.
    EXPECT_EQ(mvxtest::count_of("aaa", "aa"), 1u);
    // An empty line in the middle is kept, but the final newline does not begin another one.
    EXPECT_EQ(mvxtest::split_lines("x\n\ny\n"), (std::vector<std::string>{"x", "", "y"}));
}

}  // namespace
