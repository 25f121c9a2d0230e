// Start-up of the real daemon: the help text, the option sources (command
// line or property), sources that are missing, the privilege drop and the
// start-up wipe of the internal log directory.
#include "tests/e2e/run_support.h"

#include "sim/text.h"
#include "tests/help_text.h"

#include <sys/stat.h>

#include <algorithm>

namespace run_e2e {
namespace {

using mvxtest::kHelpText;

// The daemon reads its options from here when it starts without arguments; the OptionSource cases
// show that arguments on the command line replace the property as a whole.
constexpr const char *kConfigProperty = "persist.log.morvex.config";

struct HelpCase {
    const char *name;
    std::vector<std::string> args;
    const char *property;  // nullptr: not set
    // A printf format with a single %5d, which the test fills with the daemon's pid: pid 812 gives
    // "E/morvex  (  812): ...". A new entry must keep that one int conversion.
    const char *said;      // the daemon's message on its log; nullptr: none
};

// Listed by its name, not its bytes.
void PrintTo(const HelpCase &c, std::ostream *os)
{
    *os << c.name;
}

// In the cases with "-x" the first option is accepted, so they show that the message names the
// option at fault and not just the first one. "AmongOthers" shows that help wins over valid
// options on both sides of it.
const HelpCase kHelpCases[] = {
    {"ShortOption", {"-h"}, nullptr, nullptr},
    {"LongOption", {"--help"}, nullptr, nullptr},
    {"AmongOthers", {"-c", "m", "-h", "-f", "raw"}, nullptr, nullptr},
    {"UnknownOption", {"-z"}, nullptr, "E/morvex  (%5d): Unknown option -z: morvex shows its help and ends.\n"},
    {"UnknownLongOption", {"--verbose"}, nullptr,
     "E/morvex  (%5d): Unknown option --verbose: morvex shows its help and ends.\n"},
    {"CollectWithoutArgument", {"-c"}, nullptr, "E/morvex  (%5d): Option -c needs a value: morvex shows its help and ends.\n"},
    {"FormatWithoutArgument", {"-x", "-f"}, nullptr,
     "E/morvex  (%5d): Option -f needs a value: morvex shows its help and ends.\n"},
    {"FromTheProperty", {}, "-h", nullptr},
    {"UnknownOptionInTheProperty", {}, "-x -y", "E/morvex  (%5d): Unknown option -y: morvex shows its help and ends.\n"},
    {"MissingArgumentInTheProperty", {}, "-x -c",
     "E/morvex  (%5d): Option -c needs a value: morvex shows its help and ends.\n"},
};

class Help : public ::testing::TestWithParam<HelpCase> {};

TEST_P(Help, PrintsTheHelpTextAndEndsWithStatusZero)
{
    const HelpCase &hc = GetParam();
    DaemonSession s;
    // Has to be set before the start. The cases that use it pass no arguments, since with
    // arguments the daemon would not look at the property.
    if (hc.property != nullptr)
        s.device().set_property(kConfigProperty, hc.property);
    s.start(hc.args);
    sim::ExitStatus st = s.wait_exit();
    EXPECT_TRUE(st.exited && st.code == 0) << st.text();
    EXPECT_EQ(s.stdout_text(), kHelpText);
    // The daemon connects to the volume daemon right after it opens its log sources, the sign
    // boot() waits for, so a count of zero shows that it ended before it began to collect.
    EXPECT_EQ(s.device().report().volume.connections, 0u) << "went on after the help text";
    // getopt's own complaint stays on standard error beside the message.
    if (hc.said != nullptr) {
        // snprintf cuts a message that does not fit, and the search below would then compare only
        // its beginning; a much longer message needs a larger buffer.
        char line[160];
        std::snprintf(line, sizeof line, hc.said, int(s.pid()));
        EXPECT_NE(s.stderr_text().find(line), std::string::npos) << s.stderr_text();
    } else {
        // The slash and tag match a daemon message of any priority, "W/morvex" as well as
        // "E/morvex".
        EXPECT_EQ(s.stderr_text().find("/morvex"), std::string::npos) << s.stderr_text();
    }
}

// A device starts the daemon from the property with values that are not
// used as written: it runs, and says each of them once.
TEST(RunConfigMistakes, EachValueNotUsedAsWrittenIsSaidOnce)
{
    DaemonSession s;
    s.device().set_property(kConfigProperty, "-f threadtim -s abc -b -3 -x");
    ASSERT_TRUE(boot(s, {}));
    ASSERT_TRUE(terminate(s));
    // The messages are expected in the order of the options in the property: -f, then -s, then -b.
    const std::string expected = daemon_message('W', s.pid(), "Unknown format \"threadtim\": lines are written in brief.\n") +
                                 daemon_message('W', s.pid(), "Set size \"abc\" is not a number: 50 MB is used.\n") +
                                 daemon_message('W', s.pid(), "Backup count -3 is below 0: no archive folder is pruned.\n");
    // Comparing the start of the text checks the order of the three messages and that nothing
    // comes before or between them. What follows them is not compared. If the text is shorter,
    // substr returns what there is and the comparison fails.
    EXPECT_EQ(s.stderr_text().substr(0, expected.size()), expected) << s.stderr_text();
}

// The case name becomes the end of the test's name, as in
// Run/Help.PrintsTheHelpTextAndEndsWithStatusZero/ShortOption, so it must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Run, Help, ::testing::ValuesIn(kHelpCases),
                         [](const ::testing::TestParamInfo<HelpCase> &info) { return std::string(info.param.name); });

struct OptionSourceCase {
    const char *name;
    // Unlike the property in HelpCase this one is dereferenced without a check, so it must not be
    // nullptr.
    const char *property;
    std::vector<std::string> args;
    // Searched letter by letter, so their order does not matter; k stands for the kernel log,
    // which is not a Stream and is checked apart from the others.
    std::string opened;  // letters of the sources the daemon must open
    const char *format;  // the format its lines must have
};

void PrintTo(const OptionSourceCase &c, std::ostream *os)
{
    *os << c.name;
}

// In the comma case ",-c,,m, -f,time," is split at commas and blanks and the empty pieces are
// dropped, which leaves -c m -f time. In the case with arguments the property's "-c m" must not
// survive beside "-f raw": all five sources are opened.
const OptionSourceCase kOptionSources[] = {
    {"PropertyWithoutArguments", "-c m -f brief", {}, "m", "brief"},
    {"PropertySplitOnCommasToo", ",-c,,m, -f,time,", {}, "m", "time"},
    {"PropertyIgnoredWithArguments", "-c m -f brief", {"-f", "raw"}, "mrsek", "raw"},
    {"NoSourceAtAll", "", {}, "mrsek", "threadtime"},
};

class OptionSource : public ::testing::TestWithParam<OptionSourceCase> {};

// Writes one entry to every stream and one kernel line, collected or not, then checks that only
// the chosen sources were connected to and that only their files hold text.
TEST_P(OptionSource, DecidesStreamsAndFormat)
{
    const OptionSourceCase &oc = GetParam();
    DaemonSession s;
    if (*oc.property != '\0')
        s.device().set_property(kConfigProperty, oc.property);
    ASSERT_TRUE(boot(s, oc.args));

    // Indexed by the Stream value, so the letters must stand in the order of the enum, the same
    // order log_file_names() relies on: events has index 2 and gives 'e'.
    const char letters[] = "mres";
    auto collects = [&](char letter) { return oc.opened.find(letter) != std::string::npos; };
    // The text of a stream that is not collected stays empty here, so the comparison at the end
    // also catches a line that landed in the wrong file.
    std::string expected[sim::kStreamCount];
    for (Stream stream : sim::kStreams) {
        Entry e{4, "Source", std::string("to ") + sim::stream_name(stream)};
        // Events are written as a number and a typed value, not as tag and text. The entry is
        // therefore replaced by the form the events channel gives it: number 20002 appears under
        // the tag "shutdown_reason". Both calls take the same default origin, so pid and time
        // agree.
        if (stream == Stream::events) {
            sim::EventValue v = sim::EventValue::of_string("to events");
            s.device().write_event(20002, v, {});
            e = event_as_entry("shutdown_reason", v, {});
        } else {
            write_entry(s, stream, e);
        }
        if (collects(letters[static_cast<int>(stream)]))
            expected[static_cast<int>(stream)] = formatted(oc.format, e);
    }
    // Expected in the kernel file exactly as written, whatever line format the case selects.
    const std::string kernel = "<6>kernel text\n";
    s.device().write_kmsg(kernel);
    for (Stream stream : sim::kStreams) {
        // A stream that is not collected has no reader to empty it, so waiting for it could only
        // run into the time-out.
        if (collects(letters[static_cast<int>(stream)])) {
            ASSERT_TRUE(s.wait_drained(stream));
        }
    }
    if (collects('k')) {
        ASSERT_TRUE(s.wait_kmsg_drained());
    }
    // The files are read after the run has ended, when the daemon can add nothing more to them.
    ASSERT_TRUE(terminate(s));

    sim::Report r = s.device().report();
    for (Stream stream : sim::kStreams) {
        const bool collected = collects(letters[static_cast<int>(stream)]);
        // Counts connections and not just lines: a source that was opened and then ignored would
        // fail here, and so would one opened twice.
        EXPECT_EQ(r.streams[static_cast<int>(stream)].readers_accepted, collected ? 1u : 0u)
            << sim::stream_name(stream);
        EXPECT_EQ(mvxtest::read_file(internal_file(s, file_of(stream))), expected[static_cast<int>(stream)])
            << sim::stream_name(stream);
    }
    EXPECT_EQ(mvxtest::read_file(internal_file(s, "log.kernel.txt")), collects('k') ? kernel : "");
}

INSTANTIATE_TEST_SUITE_P(Run, OptionSource, ::testing::ValuesIn(kOptionSources),
                         [](const ::testing::TestParamInfo<OptionSourceCase> &info) {
                             return std::string(info.param.name);
                         });

struct MissingSourceCase {
    const char *name;
    std::vector<std::string> args;
    Stream missing;
    // True exactly when the missing stream is among those the arguments select; without -c that is
    // all of them.
    bool setup_fails;
};

void PrintTo(const MissingSourceCase &c, std::ostream *os)
{
    *os << c.name;
}

const MissingSourceCase kMissingSources[] = {
    {"RadioWithDefaults", {}, Stream::radio, true},
    {"EventsNamedInCollect", {"-c", "mrsek"}, Stream::events, true},
    {"RadioNotCollected", {"-c", "mesk"}, Stream::radio, false},
    {"MainNotCollected", {"-c", "r"}, Stream::main, false},
};

class MissingSource : public ::testing::TestWithParam<MissingSourceCase> {};

TEST_P(MissingSource, FailsTheSetupOnlyWhenCollected)
{
    const MissingSourceCase &mc = GetParam();
    DaemonSession s;
    s.device().hangup(mc.missing);  // no listening socket: the source is not there
    // Checks the premise. If the socket were still there, the cases that expect a normal run would
    // pass without testing anything.
    ASSERT_FALSE(mvxtest::file_exists(s.path(std::string("dev/log/") + sim::stream_name(mc.missing))));
    if (mc.setup_fails) {
        s.start(mc.args);
        sim::ExitStatus st = s.wait_exit();
        // A failed setup ends with status 0, unlike SIGTERM, which gives 1, and a failed privilege
        // drop, which gives 255. The message on standard error is what tells it from the end after
        // the help text.
        EXPECT_TRUE(st.exited && st.code == 0) << st.text();
        EXPECT_EQ(s.stderr_text(), daemon_message('E', s.pid(), "Error in morvex setup.\n"));
        EXPECT_EQ(s.stdout_text(), "");
        return;
    }
    ASSERT_TRUE(boot(s, mc.args));
    // Has to be a stream the case collects: radio when main is missing, as in "-c r", otherwise
    // main. A new case without a setup failure must select that stream too, or the wait below
    // times out.
    Stream other = mc.missing == Stream::main ? Stream::radio : Stream::main;
    Entry e{4, "Still", "collecting without it"};
    write_entry(s, other, e);
    ASSERT_TRUE(s.wait_drained(other));
    ASSERT_TRUE(terminate(s));
    // No case that gets here passes -f, so the lines are in the default format, threadtime.
    EXPECT_EQ(mvxtest::read_file(internal_file(s, file_of(other))), formatted("threadtime", e));
    EXPECT_EQ(s.stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Run, MissingSource, ::testing::ValuesIn(kMissingSources),
                         [](const ::testing::TestParamInfo<MissingSourceCase> &info) {
                             return std::string(info.param.name);
                         });

// Run as root, on a card and on internal storage alike: the log user with
// its three groups and the one capability, and what it makes is its own.
TEST(RunPrivilegeDrop, RunsAsTheLogUserWithOneCapability)
{
    MORVEX_REQUIRE_ROOT();
    for (bool on_card : {true, false}) {
        SCOPED_TRACE(on_card ? "on a card" : "on internal storage");
        DaemonSession s;
        // The card is made and named in the environment in both rounds, so it is -x alone that
        // decides where the logs go.
        const std::string card = s.make_card("sdcard1");
        const std::string log_dir = on_card ? card + "/logger" : s.path(kInternalLogDir);
        // Comes before the start because the daemon reads it once; with a short time-out the
        // single line written below reaches the file soon, without more input to push it out.
        set_quiet_timeout(s, 20);
        std::vector<std::string> args = {"-c", "mk"};
        if (on_card)
            args.push_back("-x");
        ASSERT_TRUE(boot(s, args, {{"SECONDARY_STORAGE", card}}));

        // /proc lists the real, effective, saved and file system ids. All four have to change: a
        // saved id left at 0 would let the process become root again.
        EXPECT_EQ(s.proc_status("Uid"), "1007 1007 1007 1007");
        EXPECT_EQ(s.proc_status("Gid"), "1007 1007 1007 1007");
        std::vector<std::string> groups = sim::split_words(s.proc_status("Groups"));
        // The order of the groups does not matter, only the set. The exact comparison also rejects
        // a group left over from root.
        std::sort(groups.begin(), groups.end());
        EXPECT_EQ(groups, (std::vector<std::string>{"1000", "1009", "1015"}));
        for (const char *set : {"CapEff", "CapPrm", "CapInh"})
            EXPECT_EQ(s.proc_status(set), "0000000000200000") << set;

        write_entry(s, Stream::main, Entry{4, "Owner", "owned by log"});
        ASSERT_TRUE(mvxtest::wait_file_size(log_dir + "/log.main.txt", 1));
        ASSERT_TRUE(terminate(s));

        EXPECT_EQ(mode_of(log_dir), 0750u);
        EXPECT_EQ(owner_of(log_dir), sim::kLogUid);
        // Only main and kernel are collected, but all five files are looked at. mode_of() gives 0
        // for a path that does not exist, so this also requires that the daemon created each of
        // them.
        for (const std::string &file : log_file_names()) {
            EXPECT_EQ(mode_of(log_dir + "/" + file), 0640u) << file;
            EXPECT_EQ(owner_of(log_dir + "/" + file), sim::kLogUid) << file;
        }
    }
}

// A privilege drop that fails ends the daemon with status 255 before it
// touches any log, and says which step failed and why.
TEST(RunPrivilegeDrop, AFailedDropSaysWhyBeforeItEnds)
{
    MORVEX_REQUIRE_ROOT();
    DaemonSession s;
    mvxtest::StartOptions options;
    // Makes the setgroups step fail, which the message below must name together with the system's
    // error text.
    options.groups_refused = true;
    s.start({"-c", "m"}, {}, options);
    sim::ExitStatus st = s.wait_exit();
    EXPECT_TRUE(st.exited && st.code == 255) << st.text() << "\n" << s.stderr_text();
    EXPECT_NE(s.stderr_text().find("privilege drop failed at setgroups: Operation not permitted"), std::string::npos)
        << s.stderr_text();
    EXPECT_FALSE(mvxtest::file_exists(s.path(kInternalLogDir) + "/log.main.txt"));
}

// What the test plants in and around /data/logger before the start.
struct WipeCase {
    const char *name;
    // What stands at morvex.db in the log directory: a file owned by root, a file owned by the log
    // user, or a symbolic link. Only the first asks for a wipe.
    enum Marker { ROOT_MARKER, LOG_MARKER, LINKED_MARKER } marker;
    bool last_is_link;  // "last" a link to a directory outside, with a file
    bool wiped;
};

void PrintTo(const WipeCase &c, std::ostream *os)
{
    *os << c.name;
}

const WipeCase kWipeCases[] = {
    {"RootMarkerWipes", WipeCase::ROOT_MARKER, false, true},
    {"LogUserMarkerDoesNot", WipeCase::LOG_MARKER, false, false},
    {"LinkedMarkerDoesNot", WipeCase::LINKED_MARKER, false, false},
    {"LastLinkedOutsideStaysOutside", WipeCase::ROOT_MARKER, true, true},
};

class StartupWipe : public ::testing::TestWithParam<WipeCase> {};

TEST_P(StartupWipe, ClearsOnlyTheInternalLogDirectory)
{
    MORVEX_REQUIRE_ROOT();
    const WipeCase &wc = GetParam();
    DaemonSession s;
    sim::Device &d = s.device();
    // Gives the full path for direct system calls and checks, whereas the device's write_file
    // takes paths relative to the sysroot, such as "data/logger/stray.txt".
    auto logger = [&](const std::string &rel) { return s.path(std::string(kInternalLogDir) + "/" + rel); };

    // The symlink and mkdir calls below do not create parent directories, so the log directory has
    // to exist first.
    d.make_logger_dir();
    d.write_file("outside/keep.txt", "not the daemon's");
    d.write_file("outside/sub/deep.txt", "not the daemon's either");
    switch (wc.marker) {
    case WipeCase::ROOT_MARKER: d.make_marker(sim::kRootUid); break;
    case WipeCase::LOG_MARKER: d.make_marker(sim::kLogUid); break;
    case WipeCase::LINKED_MARKER:
        // The target exists, so a check that followed the link would find an ordinary file there
        // and could take it for a marker.
        d.write_file("outside/morvex.db", "");
        ASSERT_EQ(symlink(s.path("outside/morvex.db").c_str(), logger("morvex.db").c_str()), 0);
        break;
    }
    d.write_file("data/logger/stray.txt", "left by someone");
    // A directory with a file in it, as opposed to "empty" below: a wipe removes the empty
    // directory and leaves this one with its content.
    d.write_file("data/logger/No.3_20240101000000/log.main.txt.gz", "an archive set");
    ASSERT_EQ(mkdir(logger("empty").c_str(), 0750), 0);
    // A wipe must remove the link itself and not descend through it; the files planted in
    // "outside" and "outside/sub" show whether it did.
    ASSERT_EQ(symlink(s.path("outside").c_str(), logger("link-out").c_str()), 0);
    if (wc.last_is_link)
        ASSERT_EQ(symlink(s.path("outside").c_str(), logger("last").c_str()), 0);
    else
        d.write_file("data/logger/last/log.main.txt.gz", "the last run");

    ASSERT_TRUE(boot(s, {"-c", "m"}));
    ASSERT_TRUE(terminate(s));
    const std::string tree = mvxtest::tree_text(logger(""));

    // Never anything outside, whatever pointed there.
    EXPECT_EQ(mvxtest::read_file(s.path("outside/keep.txt")), "not the daemon's") << tree;
    EXPECT_EQ(mvxtest::read_file(s.path("outside/sub/deep.txt")), "not the daemon's either") << tree;
    // The target was planted only in the linked case, so for the other markers the second half
    // makes this true.
    EXPECT_TRUE(mvxtest::file_exists(s.path("outside/morvex.db")) || wc.marker != WipeCase::LINKED_MARKER);
    // A set that still holds files stays in either case.
    EXPECT_TRUE(mvxtest::file_exists(logger("No.3_20240101000000/log.main.txt.gz"))) << tree;

    EXPECT_EQ(mvxtest::file_exists(logger("stray.txt")), !wc.wiped) << tree;
    EXPECT_EQ(mvxtest::file_exists(logger("morvex.db")), !wc.wiped) << tree;
    EXPECT_EQ(mvxtest::file_exists(logger("empty")), !wc.wiped) << tree;
    // The directory behind the link is still there, so the result depends on the link alone.
    EXPECT_EQ(mvxtest::file_exists(logger("link-out")), !wc.wiped) << tree;
    // When "last" is a link, only the files behind it are checked, and what becomes of the link is
    // left open.
    if (!wc.last_is_link) {
        EXPECT_EQ(mvxtest::file_exists(logger("last/log.main.txt.gz")), !wc.wiped) << tree;
    }
    // The run goes on as usual after a wipe: its working set is there.
    EXPECT_TRUE(mvxtest::file_exists(logger("log.main.txt"))) << tree;
}

INSTANTIATE_TEST_SUITE_P(Run, StartupWipe, ::testing::ValuesIn(kWipeCases),
                         [](const ::testing::TestParamInfo<WipeCase> &info) { return std::string(info.param.name); });

// One marker, one wipe: the next start keeps what this run wrote.
TEST(RunStartupWipe, OneMarkerOneWipe)
{
    MORVEX_REQUIRE_ROOT();
    DaemonSession s;
    s.device().make_marker(sim::kRootUid);
    // With raw the file holds the message and a newline and nothing else, so the archive can be
    // compared exactly at the end.
    ASSERT_TRUE(boot(s, {"-c", "m", "-f", "raw"}));
    write_entry(s, Stream::main, Entry{4, "Once", "written by the first run"});
    ASSERT_TRUE(s.wait_drained(Stream::main));
    ASSERT_TRUE(terminate(s));
    // The first run has used up the marker; this is what the second start depends on to keep the
    // files.
    ASSERT_FALSE(mvxtest::file_exists(internal_file(s, "morvex.db")));

    // The same session is started again. boot() counts the volume connections made so far and
    // waits for one more, so the first run's connection is not mistaken for this one's.
    ASSERT_TRUE(boot(s, {"-c", "m", "-f", "raw"}));
    // The archive must be complete before the daemon is stopped, or the file read below could be
    // missing or cut short.
    ASSERT_TRUE(mvxtest::wait_compression_done(s.path(kInternalLogDir)));
    ASSERT_TRUE(terminate(s));
    // The second start archived the first run's file into "last".
    EXPECT_EQ(mvxtest::read_gzip(internal_file(s, "last/log.main.txt.gz")), "written by the first run\n")
        << mvxtest::tree_text(s.path(kInternalLogDir));
}

}  // namespace
}  // namespace run_e2e
