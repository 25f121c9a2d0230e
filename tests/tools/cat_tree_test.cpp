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

}  // namespace
