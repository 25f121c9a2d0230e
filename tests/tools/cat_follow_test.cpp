// morvex-cat -f on a log directory whose files are written and rotated the
// way the daemon does it, by the test itself: appends, rotations with the
// compression running behind them, several rotations while morvex-cat is
// not looking, files that are not there yet.
#include "tests/tools/cat_support.h"

#include <cstdio>

namespace {

using namespace cat_test;

std::string line(int n, const std::string &stream)
{
    char text[96];
    std::snprintf(text, sizeof text, "03-05 07:%02d:%02d.%03d  1234  1250 I Tag     : %s %d\n", n / 60000 % 60,
                  n / 1000 % 60, n % 1000, stream.c_str(), n);
    return text;
}

class CatFollowTest : public CatDirTest {
protected:
    std::string file(const std::string &stream) { return (logdir / ("log." + stream + ".txt")).string(); }

    // Writes a line to the working file of the stream and remembers it.
    std::string say(const std::string &stream, int n)
    {
        std::string l = line(n, stream);
        append_file(file(stream), l);
        sent_ += l;
        return l;
    }

    // As the daemon rotates one file: the backups move up by one, the
    // working file becomes backup 0, a new working file is begun; then the
    // compression writes backup.0...txt.part, renames it to .gz and removes
    // the original (unless `compress` is false: still at work).
    void rotate(const std::string &stream, bool compress = true)
    {
        const std::string f = "log." + stream + ".txt";
        int highest = -1;
        while (fs::exists(logdir / ("backup." + std::to_string(highest + 1) + "." + f + ".gz")))
            highest++;
        for (int n = highest; n >= 0; n--)
            fs::rename(logdir / ("backup." + std::to_string(n) + "." + f + ".gz"),
                       logdir / ("backup." + std::to_string(n + 1) + "." + f + ".gz"));
        const fs::path b0 = logdir / ("backup.0." + f);
        fs::rename(logdir / f, b0);
        write_file(logdir / f, "");
        if (compress)
            compress_backup0(stream);
    }

    void compress_backup0(const std::string &stream)
    {
        const fs::path b0 = logdir / ("backup.0.log." + stream + ".txt");
        const fs::path part = b0.string() + ".part";
        write_file(part, gzip_bytes(read_file(b0)));
        fs::rename(part, b0.string() + ".gz");
        fs::remove(b0);
    }

    std::string sent_;
};

TEST_F(CatFollowTest, FollowsAWorkingFileAcrossARotation)
{
    // one stream (copied as it comes) and all streams (merged as it comes)
    for (bool one_stream : {true, false}) {
        SCOPED_TRACE(one_stream ? "one stream" : "every stream");
        fs::remove_all(logdir);
        fs::create_directory(logdir);
        sent_.clear();
        put_gz("backup.0.log.main.txt.gz", line(0, "main"));
        sent_ += line(0, "main");
        say("main", 1);
        std::vector<std::string> args = {"-f", "-n", "all", logdir.string()};
        if (one_stream)
            args.push_back("main");
        CatProcess cat(root, args);
        ASSERT_TRUE(cat.wait_output(line(1, "main"))) << cat.err();

        ASSERT_TRUE(cat.wait_output(say("main", 2))) << cat.err();
        say("main", 3);   // the rest of the file, maybe not read before the rename
        rotate("main", false);
        say("main", 4);
        ASSERT_TRUE(cat.wait_output(line(4, "main"))) << cat.out();
        compress_backup0("main");
        ASSERT_TRUE(cat.wait_output(say("main", 5))) << cat.out();

        CatRun r = cat.finish(SIGINT);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.text, sent_);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(CatFollowTest, SeveralRotationsWhileItDoesNotLook)
{
    say("main", 1);
    CatProcess cat(root, {"-f", "-n", "all", logdir.string()});
    ASSERT_TRUE(cat.wait_output(line(1, "main"))) << cat.err();
    cat.signal(SIGSTOP);
    say("main", 2);
    rotate("main");
    say("main", 3);   // a whole working file it never sees as one
    rotate("main");
    say("main", 4);
    rotate("main", false);  // and this one still being compressed
    say("main", 5);
    cat.signal(SIGCONT);
    ASSERT_TRUE(cat.wait_output(line(5, "main"))) << cat.out();
    CatRun r = cat.finish(SIGTERM);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.text, sent_);
}

// Rotations one after another, as fast as the file system takes them, while
// morvex-cat looks every now and then: whatever it sees between them, each
// line comes once and in order.
TEST_F(CatFollowTest, RotationsFasterThanItLooks)
{
    say("main", 0);
    CatProcess cat(root, {"-f", "-n", "all", logdir.string(), "main"});
    ASSERT_TRUE(cat.wait_output(line(0, "main"))) << cat.err();
    int n = 1;
    for (int rotation = 0; rotation < 60; rotation++) {
        for (int k = 0; k < 1 + rotation % 4; k++)
            say("main", n++);
        rotate("main", rotation % 3 != 0);
        if (rotation % 3 == 0)
            compress_backup0("main");
    }
    const std::string last = say("main", n);
    ASSERT_TRUE(cat.wait_output(last)) << cat.out();
    CatRun r = cat.finish(SIGINT);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.text, sent_);
}

TEST_F(CatFollowTest, MergesWhatComesAndPutsKernelTextAfterIt)
{
    say("main", 1);
    CatProcess cat(root, {"-f", "-n", "all", logdir.string()});
    ASSERT_TRUE(cat.wait_output(line(1, "main"))) << cat.err();
    cat.signal(SIGSTOP);
    // written while it does not look: one batch, merged
    append_file(file("kernel"), "<6>[    1.000000] kernel a\n");
    const std::string m3 = line(3, "main"), r2 = line(2, "radio"), r4 = line(4, "radio");
    append_file(file("main"), m3);
    append_file(file("radio"), r2 + r4);
    cat.signal(SIGCONT);
    ASSERT_TRUE(cat.wait_output("kernel a")) << cat.out();
    CatRun r = cat.finish(SIGINT);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.text, line(1, "main") + r2 + m3 + r4 + "<6>[    1.000000] kernel a\n");
}

TEST_F(CatFollowTest, WaitsForFilesThatAreNotThereYet)
{
    put("No.1_20240305070809/log.main.txt.gz", gzip_bytes(line(0, "main")));
    CatProcess cat(root, {"-f", "-n", "all", logdir.string(), "main"});
    ASSERT_TRUE(cat.wait_output(line(0, "main"))) << cat.err();
    say("main", 1);
    ASSERT_TRUE(cat.wait_output(line(1, "main"))) << cat.out();
    // a line written in two pieces comes out whole
    append_file(file("main"), "03-05 07:00:02.000  1234  1250 I Tag     : in two");
    append_file(file("main"), " pieces\n");
    ASSERT_TRUE(cat.wait_output("in two pieces\n")) << cat.out();
    CatRun r = cat.finish(SIGINT);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.text, line(0, "main") + line(1, "main") + "03-05 07:00:02.000  1234  1250 I Tag     : in two pieces\n");
}

TEST_F(CatFollowTest, FiltersApplyToWhatComes)
{
    CatProcess cat(root, {"-f", "-n", "all", "--grep", "main [13]$", logdir.string()});
    for (int n = 0; n < 4; n++)
        say("main", n);
    ASSERT_TRUE(cat.wait_output(line(3, "main"))) << cat.err();
    CatRun r = cat.finish(SIGINT);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.text, line(1, "main") + line(3, "main"));
}

}  // namespace
