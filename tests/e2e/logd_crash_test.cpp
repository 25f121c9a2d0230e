// The crash buffer, a stream of the log service alone: stored in
// log.crash.txt as the other streams are stored, rotated and archived with
// them, left out by -c without its letter, and never made on a device with
// the logger devices.
#include "tests/e2e/run_support.h"

#include "sim/entry.h"
#include "sim/log_service.h"

#include <sys/stat.h>

#include <algorithm>

namespace run_e2e {
namespace {

using sim::Platform;

constexpr int kCrashLogId = 4;
constexpr const char *kCrashFile = "log.crash.txt";

void write_crash(DaemonSession &s, const Entry &e)
{
    sim::LogService *service = s.device().log_service();
    ASSERT_NE(service, nullptr);
    service->wait_room(kCrashLogId, e.tag.size() + e.message.size() + 64, kTimeout);
    service->push(kCrashLogId, sim::text_entry(e.priority, e.tag, e.message, {e.pid, e.tid, e.sec, e.nsec}));
}

bool wait_crash_reader(DaemonSession &s)
{
    return s.device().log_service()->wait_reader(kCrashLogId, kTimeout, 1);
}

bool wait_crash_drained(DaemonSession &s)
{
    return s.device().log_service()->wait_drained(kCrashLogId, kTimeout);
}

// A native crash report as the crash dumper writes it: fatal lines of
// tag DEBUG.
std::string write_report(DaemonSession &s, int number)
{
    std::string want;
    const std::string lines[] = {
        "*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***",
        "pid: 4321, tid: 4321, name: surfaceflinger  >>> /system/bin/surfaceflinger <<<",
        "signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x" + std::to_string(number),
    };
    for (const std::string &line : lines) {
        Entry e{7, "DEBUG", line, 4400, 4400};
        e.sec += number;
        write_crash(s, e);
        want += formatted("threadtime", e);
    }
    return want;
}

// Main lines of 1 KiB until a rotation of the 1 MiB set has made `backup`
// (the lines stop at its plain form already, so that no second rotation
// follows while it is compressed).
void fill_main_until(DaemonSession &s, const std::string &log_dir, const std::string &backup)
{
    const std::string plain = backup.substr(0, backup.size() - 3);
    auto rotated = [&] { return mvxtest::file_exists(plain) || mvxtest::file_exists(backup); };
    const std::string filler(900, 'x');
    for (int i = 0; i < 4000 && !rotated(); i++) {
        Entry e{4, "Filler", filler + std::to_string(i)};
        write_entry(s, Stream::main, e);
    }
    ASSERT_TRUE(s.wait_drained(Stream::main));
    ASSERT_TRUE(mvxtest::wait_until([&] { return mvxtest::file_exists(backup); })) << mvxtest::tree_text(log_dir);
}

bool names_a_crash_file(const std::string &path)
{
    return path.find("crash") != std::string::npos;
}

TEST(LogdCrash, ReportsAreStoredInTheirOwnFileAsThreadtime)
{
    DaemonSession s(Platform::logd);
    ASSERT_TRUE(boot(s, {}));
    ASSERT_TRUE(wait_crash_reader(s));
    Entry e{4, "Main", "beside the crash"};
    write_entry(s, Stream::main, e);
    std::string want = write_report(s, 1);
    want += write_report(s, 2);
    ASSERT_TRUE(wait_crash_drained(s));
    ASSERT_TRUE(s.wait_drained(Stream::main));
    ASSERT_TRUE(terminate(s));
    EXPECT_EQ(mvxtest::read_file(internal_file(s, kCrashFile)), want);
    EXPECT_EQ(mvxtest::read_file(internal_file(s, "log.main.txt")), formatted("threadtime", e));
}

// -c without the letter: no connection asks for the crash buffer, and its
// file stays empty.
TEST(LogdCrash, CollectWithoutItsLetterLeavesItOut)
{
    DaemonSession s(Platform::logd);
    ASSERT_TRUE(boot(s, {"-c", "mresk"}));
    ASSERT_TRUE(s.wait_reader(Stream::main));
    write_report(s, 1);
    Entry e{4, "Main", "collected"};
    write_entry(s, Stream::main, e);
    ASSERT_TRUE(s.wait_drained(Stream::main));
    ASSERT_TRUE(terminate(s));
    EXPECT_EQ(s.device().log_service()->counters(kCrashLogId).readers, 0u);
    EXPECT_EQ(mvxtest::read_file(internal_file(s, kCrashFile)), "");
    EXPECT_EQ(mvxtest::read_file(internal_file(s, "log.main.txt")), formatted("threadtime", e));
}

// The working file goes into the archive set of the next start, and what
// the new run takes starts a new one.
TEST(LogdCrash, ArchivedAtTheNextStart)
{
    DaemonSession s(Platform::logd);
    ASSERT_TRUE(boot(s, {}));
    ASSERT_TRUE(wait_crash_reader(s));
    const std::string first = write_report(s, 1);
    ASSERT_TRUE(wait_crash_drained(s));
    ASSERT_TRUE(terminate(s));

    ASSERT_TRUE(boot(s, {}));
    const std::string log_dir = s.path(kInternalLogDir);
    const std::string archived = log_dir + "/last/log.crash.txt.gz";
    ASSERT_TRUE(mvxtest::wait_until([&] { return mvxtest::file_exists(archived) && mvxtest::compression_done(log_dir); }))
        << mvxtest::tree_text(log_dir);
    ASSERT_TRUE(terminate(s));
    EXPECT_EQ(mvxtest::read_gzip(archived), first) << archived << "\n" << mvxtest::tree_text(log_dir) << s.stderr_text();
    EXPECT_EQ(mvxtest::read_file(internal_file(s, kCrashFile)), "") << "the earlier report was stored twice";
}

// A rotation backs the crash file up with the others.
TEST(LogdCrash, RotatedWithTheOtherFiles)
{
    DaemonSession s(Platform::logd);
    const std::string card = s.make_card("sdcard1");
    const std::string log_dir = card + "/logger";
    set_quiet_timeout(s, 50);
    ASSERT_TRUE(boot(s, {"-c", "mc", "-f", "threadtime", "-s", "1", "-x"}, {{"SECONDARY_STORAGE", card}}));
    ASSERT_TRUE(wait_crash_reader(s));
    const std::string report = write_report(s, 1);
    ASSERT_TRUE(mvxtest::wait_file_contains(log_dir + "/" + kCrashFile, report)) << mvxtest::tree_text(log_dir);
    const std::string backup = log_dir + "/backup.0.log.crash.txt.gz";
    ASSERT_NO_FATAL_FAILURE(fill_main_until(s, log_dir, backup));
    ASSERT_TRUE(mvxtest::wait_compression_done(log_dir)) << mvxtest::tree_text(log_dir);
    const std::string after = write_report(s, 2);
    ASSERT_TRUE(wait_crash_drained(s));
    ASSERT_TRUE(terminate(s));
    EXPECT_EQ(mvxtest::read_gzip(backup), report);
    EXPECT_EQ(mvxtest::read_file(log_dir + "/" + kCrashFile), after);
}

// With -q the files written inside go along onto a card that is mounted,
// the crash file with them.
TEST(LogdCrash, CarriedOntoAMountedCard)
{
    MORVEX_REQUIRE_ROOT();
    DaemonSession s(Platform::logd);
    s.device().remove_volume_daemon();
    const std::string card = s.path("storage/sdcard1");
    ASSERT_EQ(mkdir(s.path("storage").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(card.c_str(), 0755), 0);
    set_quiet_timeout(s, 50);
    mvxtest::StartOptions own;
    own.own_mount_namespace = true;
    s.start({"-x", "-q", "-c", "mc"}, {{"SECONDARY_STORAGE", card}}, own);
    ASSERT_TRUE(wait_crash_reader(s)) << s.stderr_text();
    auto watches_mounts = [&] {
        const std::vector<std::string> open = open_files(s.pid());
        return std::any_of(open.begin(), open.end(),
                           [](const std::string &f) { return f.find("/mountinfo") != std::string::npos; });
    };
    ASSERT_TRUE(mvxtest::wait_until(watches_mounts)) << s.stderr_text();
    const std::string report = write_report(s, 1);
    ASSERT_TRUE(mvxtest::wait_file_contains(internal_file(s, kCrashFile), report)) << s.stderr_text();

    ASSERT_TRUE(s.mount_card(card));
    const std::string on_card = "/proc/" + std::to_string(s.pid()) + "/root" + card + "/logger/" + kCrashFile;
    ASSERT_TRUE(mvxtest::wait_file_contains(on_card, report)) << s.stderr_text();
    const std::string later = write_report(s, 2);
    ASSERT_TRUE(mvxtest::wait_file_contains(on_card, later)) << s.stderr_text();
    EXPECT_EQ(mvxtest::read_file(on_card), report + later);
    ASSERT_TRUE(s.unmount_card(card));
    ASSERT_TRUE(terminate(s));
}

// Where the logger devices are there is no crash buffer: no file of it
// appears, in the working set, in a rotation or in an archive set.
TEST(LogdCrash, TheLoggerDevicesMakeNoCrashFile)
{
    DaemonSession s(Platform::legacy);
    const std::string card = s.make_card("sdcard1");
    const std::string log_dir = card + "/logger";
    ASSERT_TRUE(boot(s, {"-f", "threadtime", "-s", "1", "-x"}, {{"SECONDARY_STORAGE", card}}));
    const std::string backup = log_dir + "/backup.0.log.main.txt.gz";
    ASSERT_NO_FATAL_FAILURE(fill_main_until(s, log_dir, backup));
    ASSERT_TRUE(terminate(s));
    ASSERT_TRUE(boot(s, {"-f", "threadtime", "-s", "1", "-x"}, {{"SECONDARY_STORAGE", card}}));
    // the first run's files archived, and every compression ended
    auto archived = [&] {
        const std::vector<std::string> tree = mvxtest::list_tree(log_dir);
        return std::any_of(tree.begin(), tree.end(),
                           [](const std::string &p) { return p.find("/log.main.txt.gz") != std::string::npos; }) &&
               mvxtest::compression_done(log_dir);
    };
    ASSERT_TRUE(mvxtest::wait_until(archived)) << mvxtest::tree_text(log_dir);
    ASSERT_TRUE(terminate(s));
    for (const std::string &dir : {log_dir, s.path(kInternalLogDir)}) {
        const std::vector<std::string> tree = mvxtest::list_tree(dir);
        EXPECT_TRUE(std::none_of(tree.begin(), tree.end(), names_a_crash_file)) << mvxtest::tree_text(dir);
    }
    EXPECT_TRUE(mvxtest::file_exists(log_dir + "/log.main.txt")) << mvxtest::tree_text(log_dir);
}

}  // namespace
}  // namespace run_e2e
