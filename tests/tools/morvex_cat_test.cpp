// morvex-cat run as a program on log directories laid out the way the daemon
// leaves them, with the damage and the odd names that storage can hold.
#include "tests/tools/cat_support.h"

namespace {

using namespace cat_test;

// Text that deflate cannot shrink much, so that a file cut in half still
// holds a good part of it.
std::string many_lines(const std::string &tag, int count)
{
    std::string s;
    unsigned x = 12345;
    for (int i = 0; i < count; i++) {
        x = x * 1103515245u + 12345u;
        s += tag + " line " + std::to_string(i) + " value " + std::to_string(x) + "\n";
    }
    return s;
}

// A history file of the fixture: where it lies and the text it holds.
struct Piece {
    const char *path;
    const char *text;
    bool compressed;
};

// One archive run's worth of a clean log directory, in the order in which
// the tool must read it. Sets No.2 and No.10 check numeric against lexical
// order, No.abc has number 0 and so comes right after "last".
const Piece main_history[] = {
    {"last/backup.1.log.main.txt.gz", "last b1\n", true},
    {"last/backup.0.log.main.txt.gz", "last b0\n", true},
    {"last/log.main.txt.gz", "last working\n", true},
    {"No.abc/log.main.txt.gz", "abc working\n", true},
    {"No.2_20140305070809/backup.0.log.main.txt.gz", "set2 b0\n", true},
    {"No.2_20140305070809/log.main.txt.gz", "set2 working\n", true},
    {"No.10_20140306080910/backup.2.log.main.txt.gz", "set10 b2\n", true},
    {"No.10_20140306080910/backup.1.log.main.txt.gz", "set10 b1\n", true},
    {"No.10_20140306080910/backup.0.log.main.txt.gz", "set10 b0\n", true},
    {"No.10_20140306080910/log.main.txt.gz", "set10 working\n", true},
    {"backup.2.log.main.txt.gz", "dir b2\n", true},
    {"backup.1.log.main.txt.gz", "dir b1\n", true},
    // left uncompressed by a gzip that failed
    {"backup.0.log.main.txt", "dir b0 uncompressed\n", false},
    {"log.main.txt", "dir working\n", false},
};

// Files of the other streams and entries that are no history at all; none
// of them may show up in the main stream.
const Piece bystanders[] = {
    {"log.radio.txt", "", false},
    {"backup.0.log.radio.txt.gz", "", true},
    {"log.system.txt", "system now\n", false},
    {"No.10_20140306080910/log.system.txt.gz", "system old\n", true},
    {"backup.0.log.kernel.txt.gz", "kernel b0\n", true},
    {"No.1.txt", "a plain file, not a set\n", false},
    {"morvex.db", "marker\n", false},
};

class MorvexCatTest : public CatDirTest {
protected:
    void put_piece(const Piece &p) { put(p.path, p.compressed ? gzip_bytes(p.text) : p.text); }

    void lay_main_history()
    {
        for (const Piece &p : main_history)
            put_piece(p);
        for (const Piece &p : bystanders)
            put_piece(p);
    }

    static std::string main_text()
    {
        std::string s;
        for (const Piece &p : main_history)
            s += p.text;
        return s;
    }

    std::string main_list() const
    {
        std::string s;
        for (const Piece &p : main_history)
            s += (logdir / p.path).string() + "\n";
        return s;
    }
};

TEST_F(MorvexCatTest, PrintsTheWholeHistoryOldestFirst)
{
    lay_main_history();
    CatRun r = run({logdir.string(), "main"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, main_text());
    EXPECT_EQ(r.err, "");
}

TEST_F(MorvexCatTest, ListNamesTheFilesInReadingOrder)
{
    lay_main_history();
    CatRun r = run({"--files", logdir.string(), "main"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, main_list());
}

TEST_F(MorvexCatTest, OtherStreamsReadOnlyTheirOwnFiles)
{
    lay_main_history();
    struct Case {
        const char *stream;
        std::string text;
    } cases[] = {
        {"system", "system old\nsystem now\n"},
        {"kernel", "kernel b0\n"},
        {"radio", ""},   // an empty working file and an empty backup
        {"events", ""},  // no file at all
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stream);
        CatRun r = run({logdir.string(), c.stream});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.text);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(MorvexCatTest, TheLogDirectoryMayBeNamedThroughALinkOrWithASlash)
{
    lay_main_history();
    fs::create_directory_symlink(logdir, root / "via-link");
    for (const std::string &named : {logdir.string() + "/", (root / "via-link").string()}) {
        SCOPED_TRACE(named);
        CatRun r = run({named, "main"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, main_text());
    }
    CatRun listed = run({"--files", logdir.string() + "///", "main"});
    EXPECT_EQ(listed.out, main_list());
}

// A damaged gzip file in the middle of the history: what it yields is printed
// in its place, the damage is named on stderr, the files after it follow and
// the status is 1.
struct Damage {
    const char *name;
    std::string (*make)(const std::string &gz);
    const char *reported;
    // a_prefix: the text up to where the file ends. garbled_end: deflate
    // notices bad bits only some way after them, so a good part of the text
    // comes first and then what the bad bits decoded to.
    enum { nothing, a_prefix, garbled_end, all } printed;
};

void PrintTo(const Damage &d, std::ostream *os) { *os << d.name; }

const std::string damaged_text = many_lines("damaged", 4000);

const Damage damages[] = {
    {"cut_short", [](const std::string &gz) { return gz.substr(0, gz.size() / 2); },
     "cut short", Damage::a_prefix},
    {"cut_in_the_trailer", [](const std::string &gz) { return gz.substr(0, gz.size() - 3); },
     "cut short", Damage::all},
    {"wrong_checksum",
     [](const std::string &gz) {
         std::string bad = gz;
         bad[bad.size() - 8] ^= 0x55;  // the CRC-32 of the trailer
         return bad;
     },
     "incorrect data check", Damage::all},
    {"not_gzip_at_all", [](const std::string &) { return many_lines("plain", 10); },
     "incorrect header check", Damage::nothing},
    {"empty_file", [](const std::string &) { return std::string(); }, "empty file", Damage::nothing},
    {"garbage_after_the_end",
     [](const std::string &gz) { return gz + std::string("\0\0\0junk", 7); },
     "after the end of the gzip data", Damage::all},
    {"bad_block_inside",
     [](const std::string &gz) {
         std::string bad = gz;
         for (size_t i = gz.size() / 2; i < gz.size() / 2 + 64; i++)
             bad[i] = static_cast<char>(0xff);
         return bad;
     },
     "damaged", Damage::garbled_end},
};

class DamagedGzipTest : public MorvexCatTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedGzipTest, PrintsWhatCanBeDecodedAndGoesOn)
{
    const Damage &d = GetParam();
    lay_main_history();
    const std::string where = "No.2_20140305070809/backup.1.log.main.txt.gz";
    put(where, d.make(gzip_bytes(damaged_text)));

    CatRun r = run({logdir.string(), "main"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, (logdir / where).string() + ": ")) << r.err;
    EXPECT_TRUE(contains(r.err, d.reported)) << r.err;

    // backup 1 of No.2 comes right before its backup 0
    const std::string full = main_text();
    const size_t cut = full.find("set2 b0\n");
    const std::string before = full.substr(0, cut), after = full.substr(cut);
    ASSERT_GE(r.out.size(), before.size() + after.size());
    EXPECT_EQ(r.out.substr(0, before.size()), before);
    EXPECT_EQ(r.out.substr(r.out.size() - after.size()), after);
    const std::string middle = r.out.substr(before.size(), r.out.size() - before.size() - after.size());

    // A line cut off by the damage is ended, so that the next file's first
    // line stays a line of its own.
    const size_t tail = r.err.find(" bytes of text\n");
    const size_t open = r.err.rfind(", after ", tail);
    ASSERT_TRUE(tail != std::string::npos && open != std::string::npos) << r.err;
    const std::string decoded = middle.substr(0, std::stoul(r.err.substr(open + 8, tail - open - 8)));
    const bool ends_line = decoded.empty() || decoded.back() == '\n';
    EXPECT_EQ(middle, decoded + (ends_line ? "" : "\n"));

    switch (d.printed) {
    case Damage::nothing:
        EXPECT_EQ(decoded, "");
        break;
    case Damage::all:
        EXPECT_EQ(decoded, damaged_text);
        break;
    case Damage::a_prefix:
        EXPECT_FALSE(decoded.empty());
        EXPECT_LT(decoded.size(), damaged_text.size());
        EXPECT_EQ(damaged_text.compare(0, decoded.size(), decoded), 0);
        break;
    case Damage::garbled_end:
        ASSERT_GT(decoded.size(), damaged_text.size() / 4);
        EXPECT_EQ(damaged_text.compare(0, damaged_text.size() / 4, decoded, 0, damaged_text.size() / 4), 0);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedGzipTest, ::testing::ValuesIn(damages),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MorvexCatTest, ReadsGzipFilesOfAnySizeAndConcatenatedMembers)
{
    struct Case {
        const char *name;
        std::string text;
        std::string bytes;
    };
    const std::string big = many_lines("big", 60000);           // many input and output buffers
    const std::string zeros(8 * 1024 * 1024, '\0');              // one small input, huge output
    const Case cases[] = {
        {"big", big, gzip_bytes(big)},
        {"zeros", zeros, gzip_bytes(zeros)},
        {"two_members", "first\nsecond\n", gzip_bytes("first\n") + gzip_bytes("second\n")},
        {"empty_text", "", gzip_bytes("")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        put("backup.0.log.events.txt.gz", c.bytes);
        CatRun r = run({logdir.string(), "events"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == c.text) << "printed " << r.out.size() << " bytes, want " << c.text.size();
    }
}

TEST_F(MorvexCatTest, AnUncompressedFileIsReadInsteadOfTheGzipBesideIt)
{
    // gzip still running (or killed) on backup.0: its output is incomplete
    put("backup.1.log.main.txt.gz", gzip_bytes("b1\n"));
    put("backup.0.log.main.txt", "b0 whole\n");
    put("backup.0.log.main.txt.gz", gzip_bytes("b0 whole\n").substr(0, 12));
    put("log.main.txt", "working\n");
    CatRun r = run({logdir.string(), "main"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "b1\nb0 whole\nworking\n");
    EXPECT_TRUE(contains(r.err, "backup.0.log.main.txt.gz: skipped")) << r.err;
}

TEST_F(MorvexCatTest, NumbersOrderByValueHoweverLong)
{
    // Past 2^32 and 2^64: a conversion into a machine word would wrap these.
    const char *files[] = {
        "No.4294967296_x/log.main.txt.gz",
        "No.3_x/log.main.txt.gz",
        "No.0012_b/log.main.txt.gz",
        "No.12_a/log.main.txt.gz",
        "backup.18446744073709551617.log.main.txt.gz",
        "backup.2.log.main.txt.gz",
        "backup.0010.log.main.txt.gz",
    };
    for (const char *f : files)
        put(f, gzip_bytes(std::string(f) + "\n"));
    CatRun r = run({"--files", logdir.string(), "main"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string d = logdir.string() + "/";
    EXPECT_EQ(r.out, d + "No.3_x/log.main.txt.gz\n" +
                         // equal numbers: by name
                         d + "No.0012_b/log.main.txt.gz\n" + d + "No.12_a/log.main.txt.gz\n" +
                         d + "No.4294967296_x/log.main.txt.gz\n" +
                         d + "backup.18446744073709551617.log.main.txt.gz\n" +
                         d + "backup.0010.log.main.txt.gz\n" + d + "backup.2.log.main.txt.gz\n");
}

TEST_F(MorvexCatTest, NamesThatAreNoPartOfTheHistoryAreLeftAlone)
{
    const char *strangers[] = {
        "backup..log.main.txt.gz",       "backup.1a.log.main.txt.gz", "backup.-1.log.main.txt.gz",
        "backup.+1.log.main.txt.gz",     "backup. 1.log.main.txt.gz", "backup.1.log.main.txt.gz.1",
        "backup.1.log.main.txt.gz.gz",   "backup.1log.main.txt.gz",   "backup.1.xlog.main.txt.gz",
        "xlog.main.txt",                 "log.main.txt.tmp",          "log.main.txt.gzip",
        "Backup.1.log.main.txt.gz",      "backup.1.log.mainXtxt.gz",  "log.main.txt\n",
        "backup.1.log.main.txt.gz\nx",
    };
    for (const char *s : strangers)
        put(s, "STRANGER\n");
    put("log.main.txt", "working\n");
    CatRun r = run({logdir.string(), "main"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "working\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(MorvexCatTest, OddSetNamesAreShownOnOneLine)
{
    put("No.7\nevil\x1b[2J/log.main.txt", "odd\n");
    put("No.7\\x/log.main.txt", "backslash\n");
    CatRun r = run({"--files", logdir.string(), "main"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string d = logdir.string() + "/";
    EXPECT_EQ(r.out, d + "No.7\\x0aevil\\x1b[2J/log.main.txt\n" +
                         d + "No.7\\\\x/log.main.txt\n");
    CatRun text = run({logdir.string(), "main"});
    EXPECT_EQ(text.out, "odd\nbackslash\n");
}

TEST_F(MorvexCatTest, SymbolicLinksAndSpecialFilesAreNotFollowed)
{
    lay_main_history();
    const fs::path outside = root / "outside";
    write_file(outside / "log.main.txt.gz", gzip_bytes("SECRET\n"));
    write_file(outside / "log.main.txt", "SECRET\n");
    fs::create_directory_symlink(outside, logdir / "No.5_20140305070809");
    fs::create_directory_symlink(outside, logdir / "last2No.1");
    fs::create_symlink(outside / "log.main.txt.gz", logdir / "backup.7.log.main.txt.gz");
    fs::create_symlink(outside / "log.main.txt", logdir / "No.10_20140306080910/backup.3.log.main.txt");
    ASSERT_EQ(mkfifo((logdir / "last/backup.4.log.main.txt").c_str(), 0600), 0);
    fs::create_directory(logdir / "No.2_20140305070809/backup.9.log.main.txt.gz");

    CatRun r = run({logdir.string(), "main"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, main_text());
    for (const char *skipped : {"No.5_20140305070809: skipped: symbolic link", "last2No.1: skipped: symbolic link",
                                "/backup.7.log.main.txt.gz: skipped: symbolic link",
                                "/backup.3.log.main.txt: skipped: symbolic link",
                                "last/backup.4.log.main.txt: skipped: not a regular file",
                                "/backup.9.log.main.txt.gz: skipped: not a regular file"})
        EXPECT_TRUE(contains(r.err, skipped)) << skipped << "\n" << r.err;
}

// Root reads whatever the modes say, so as root the reader runs as the log
// user (1007), as an engineer's own account would read a pulled tree.
TEST_F(MorvexCatTest, AnUnreadableSetIsReportedAndTheRestIsPrinted)
{
    std::vector<std::string> launcher;
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "root reads folders whatever their mode, and there is no setpriv to be another user";
        launcher = {"/usr/bin/setpriv", "--reuid", "1007", "--regid", "1007", "--clear-groups"};
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    }
    lay_main_history();
    ASSERT_EQ(chmod((logdir / "No.2_20140305070809").c_str(), 0), 0);
    ASSERT_EQ(chmod((logdir / "backup.2.log.main.txt.gz").c_str(), 0), 0);
    CatRun r = run({logdir.string(), "main"}, {"TZ=UTC"}, launcher);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "No.2_20140305070809: cannot open folder")) << r.err;
    EXPECT_TRUE(contains(r.err, "backup.2.log.main.txt.gz: cannot open")) << r.err;
    EXPECT_TRUE(contains(r.out, "set10 b0\n"));
    EXPECT_TRUE(contains(r.out, "dir working\n"));
    EXPECT_FALSE(contains(r.out, "set2"));
}

// A log directory that is not there is named as it was given: a relative
// name stays relative.
struct MissingCase {
    const char *name;
    bool relative;   // given relative to the reader's working directory
    bool stream;     // a stream named after it
};

void PrintTo(const MissingCase &c, std::ostream *os)
{
    *os << c.name;
}

class MissingLogDirectory : public MorvexCatTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingLogDirectory, FailsNamingItAsGiven)
{
    const fs::path missing = root / "nowhere";
    const std::string given = GetParam().relative ? fs::relative(missing).string() : missing.string();
    ASSERT_EQ(given.front() == '/', !GetParam().relative);
    std::vector<std::string> args = {given};
    if (GetParam().stream)
        args.push_back("main");
    CatRun r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "morvex-cat: " + given + ": cannot open log directory: No such file or directory\n");
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Dirs, MissingLogDirectory,
                         ::testing::Values(MissingCase{"absolute", false, true}, MissingCase{"relative", true, true},
                                           MissingCase{"relative_timeline", true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MorvexCatTest, WrongUsageShowsTheUsageWithStatus2)
{
    const std::string dir = logdir.string();
    const std::vector<std::string> wrong[] = {
        {},
        {dir, "main", "extra"},
        {dir, "crashes"},
        {dir, "MAIN"},
        {dir, "log.main.txt"},
        {dir, ""},
        {"-x", dir, "main"},
        {"--lisp", dir, "main"},
    };
    for (const std::vector<std::string> &args : wrong) {
        SCOPED_TRACE(::testing::PrintToString(args));
        CatRun r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, "usage: morvex-cat")) << r.err;
        EXPECT_EQ(r.out, "");
    }
    CatRun help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.out, "usage: morvex-cat"));
}

TEST_F(MorvexCatTest, OperandsAfterDoubleDashMayStartWithADash)
{
    const fs::path odd = root / "-logs";
    write_file(odd / "log.main.txt", "dashed\n");
    const fs::path was = fs::current_path();
    fs::current_path(root);
    CatRun r = run({"--", "-logs", "main"});
    fs::current_path(was);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "dashed\n");
}

}  // namespace
