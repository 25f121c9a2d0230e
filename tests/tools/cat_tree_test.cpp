// morvex-cat on the fixture tree of tests/data: a card's log directory
// after several runs in three line formats. What each case must print was
// written by make_cat_tree.py from its own list of the entries.
#include "tests/tools/cat_support.h"

#include <algorithm>

namespace {

using namespace cat_test;

const fs::path data_dir = MORVEX_TEST_DATA_DIR;

// The tree's current files are taken as last written at this time
// (2024-06-10 12:00:00 UTC): git keeps no modification times.
constexpr time_t kWritten = 1718020800;

class CatTreeTest : public CatDirTest {
protected:
    void SetUp() override
    {
        CatDirTest::SetUp();
        fs::remove(logdir);
        fs::copy(data_dir / "cat-tree", logdir, fs::copy_options::recursive);
        touch_all(kWritten);
    }

    std::vector<std::string> args_of(const std::string &name)
    {
        std::vector<std::string> args;
        std::istringstream in(read_file(data_dir / "cat-tree.expected" / (name + ".args")));
        for (std::string a; std::getline(in, a);)
            args.push_back(a == "@" ? logdir.string() : a);
        return args;
    }

    std::string expected(const std::string &name)
    {
        return read_file(data_dir / "cat-tree.expected" / (name + ".out"));
    }
};

TEST_F(CatTreeTest, EveryCasePrintsWhatTheEntriesSay)
{
    std::vector<std::string> names;
    for (auto &e : fs::directory_iterator(data_dir / "cat-tree.expected"))
        if (e.path().extension() == ".args")
            names.push_back(e.path().stem().string());
    std::sort(names.begin(), names.end());
    ASSERT_GE(names.size(), 10u);
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        CatRun r = run(args_of(name));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == expected(name)) << "printed:\n" << r.out.substr(0, 3000);
        if (name != "new_years_eve") {
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST_F(CatTreeTest, ADamagedSetLeavesTheOtherRunsWhole)
{
    const std::string run7 = run({"--run", "7", logdir.string()}).out;
    ASSERT_FALSE(run7.empty());
    const fs::path damaged = logdir / "No.8_20240101080000/log.main.txt.gz";
    const std::string gz = read_file(damaged);
    write_file(damaged, gz.substr(0, gz.size() / 2));
    CatRun r = run({logdir.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, damaged.string() + ": cut short")) << r.err;
    const std::string tail = expected("last_two_runs");
    ASSERT_GE(r.out.size(), run7.size() + tail.size());
    EXPECT_TRUE(r.out.compare(0, run7.size(), run7) == 0);
    EXPECT_TRUE(r.out.compare(r.out.size() - tail.size(), tail.size(), tail) == 0);
}

TEST_F(CatTreeTest, FollowStartsWithTheWholeTreeAndGoesOn)
{
    CatProcess cat(root, {"-f", "-n", "all", logdir.string()}, {"TZ=UTC"});
    ASSERT_TRUE(wait_until([&] { return cat.out().size() >= expected("all").size(); })) << cat.err();
    const std::string more = "06-10 09:01:00.000   512   530 I ActivityManager: one more\n";
    append_file(logdir / "log.main.txt", more);
    ASSERT_TRUE(cat.wait_output(more)) << cat.out();
    CatRun r = cat.finish(SIGINT);
    EXPECT_EQ(r.status, 0) << r.err;
    // the kernel text of the current run is printed at the end of what
    // was there; what comes after it is the new line
    EXPECT_EQ(r.out, expected("all") + more);
}

// The device tree of tests/data: a boot in two places, kernel lines placed
// by the time anchors, a step of the wall clock. "@" in the expected texts
// stands for the tree's root.
class CatDeviceTest : public CatDirTest {
protected:
    fs::path device;

    void SetUp() override
    {
        CatDirTest::SetUp();
        device = root / "device";
        fs::copy(data_dir / "cat-device", device, fs::copy_options::recursive);
    }

    static std::string with_root(std::string text, const std::string &at)
    {
        for (size_t p = text.find('@'); p != std::string::npos; p = text.find('@', p + at.size()))
            text.replace(p, 1, at);
        return text;
    }
};

TEST_F(CatDeviceTest, EveryCasePrintsWhatTheEntriesSay)
{
    std::vector<std::string> names;
    for (auto &e : fs::directory_iterator(data_dir / "cat-device.expected"))
        if (e.path().extension() == ".args")
            names.push_back(e.path().stem().string());
    std::sort(names.begin(), names.end());
    ASSERT_GE(names.size(), 3u);
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        std::vector<std::string> args;
        std::istringstream in(read_file(data_dir / "cat-device.expected" / (name + ".args")));
        for (std::string a; std::getline(in, a);)
            args.push_back(a == "@" ? device.string() : a);
        CatRun r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string expected = with_root(read_file(data_dir / "cat-device.expected" / (name + ".out")),
                                               device.string());
        EXPECT_TRUE(r.out == expected) << "printed:\n" << r.out.substr(0, 3000);
        EXPECT_EQ(r.err, "");
    }
}

// The same boot read from either place alone is still one run of its own;
// together they hold every line of both, once.
TEST_F(CatDeviceTest, TheTwoPlacesTogetherHoldWhatEachHolds)
{
    const std::string internal = (device / "data/logger").string(), card = (device / "storage/sdcard1/logger").string();
    CatRun a = run({"-o", "json", internal}), b = run({"-o", "json", card}), both = run({"-o", "json", device.string()});
    auto lines = [](const std::string &text) {
        std::vector<std::string> v;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            v.push_back(l);
        std::sort(v.begin(), v.end());
        return v;
    };
    std::vector<std::string> separate = lines(a.out + b.out);
    std::vector<std::string> together = lines(both.out);
    // the run names differ (one place, or both): compare without them
    auto without_run = [](std::vector<std::string> v) {
        for (std::string &l : v) {
            size_t at = l.find("\"run\":\""), end = l.find("\",\"stream\"");
            if (at != std::string::npos && end != std::string::npos)
                l.erase(at, end - at);
        }
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(without_run(separate), without_run(together));
    EXPECT_GT(together.size(), 200u);
}

}  // namespace
