// Compression in the background, as a device shows it: collection goes on
// while a child compresses the rotation backups and the archive sets, with
// no gzip program; the child holds nothing of the daemon's and dies with it;
// a rotation that comes while its file's previous backup still compresses
// is put off until it has ended; and SIGKILL at any moment of a rotation or
// an archive costs no stored line, leaves every .gz whole and nothing half
// done after the next start.
#include "tests/e2e/run_support.h"
#include "tests/e2e/storage_support.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace storage_e2e;
using run_e2e::mode_of;
using run_e2e::open_files;
using Clock = std::chrono::steady_clock;

constexpr long long kMiB = 1048576;
constexpr const char *kRotationMessage = "morvex_logfile_max=";

std::string printed_seq(long n)
{
    char head[32];
    std::snprintf(head, sizeof head, "seq=%06ld ", n);
    return head;
}

// The daemon's compression delay for host runs (milliseconds, read once).
void set_compress_delay(DaemonSession &s, long ms)
{
    s.device().write_file("morvex-host/compress-delay-ms", std::to_string(ms));
}

// A test that holds the child still for long keeps the daemon from taking
// it for stuck (milliseconds, read once).
void keep_a_still_child(DaemonSession &s)
{
    s.device().write_file("morvex-host/compress-stall-ms", "1200000");
}

// Gone, or a zombie that only waits for its new parent to reap it.
bool process_ended(pid_t pid)
{
    const char state = run_e2e::process_state(pid);
    return state == '?' || state == 'Z';
}

unsigned long long signal_bits(pid_t pid, const std::string &field)
{
    return std::stoull(status_field(pid, field), nullptr, 16);
}

int nice_of(pid_t pid)
{
    std::string stat = mvxtest::read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 19; i++)
        fields >> field;
    int nice = 0;
    fields >> nice;
    return nice;
}

// Whether a gzip file decompresses to its end with a good trailer and
// nothing behind it; `why` says what is wrong.
bool gzip_whole(const std::string &path, std::string *why)
{
    std::string data = mvxtest::read_file(path);
    z_stream zs = {};
    if (inflateInit2(&zs, 15 + 16) != Z_OK)
        return false;
    zs.next_in = reinterpret_cast<Bytef *>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    std::vector<Bytef> out(65536);
    int result;
    do {
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        result = inflate(&zs, Z_NO_FLUSH);
    } while (result == Z_OK);
    bool whole = result == Z_STREAM_END && zs.avail_in == 0;
    if (!whole)
        *why = path + ": " + (result == Z_STREAM_END ? "data behind the trailer" : "cut short or damaged") +
               " (zlib " + std::to_string(result) + ")";
    inflateEnd(&zs);
    return whole;
}

// Every .gz below a log directory, and what is wrong with those not whole.
std::vector<std::string> damaged_gzip_files(const std::string &log_dir, int *count)
{
    std::vector<std::string> damaged;
    *count = 0;
    for (const std::string &rel : mvxtest::list_tree(log_dir)) {
        if (rel.size() < 3 || rel.compare(rel.size() - 3, 3, ".gz") != 0)
            continue;
        ++*count;
        std::string why;
        if (!gzip_whole(log_dir + "/" + rel, &why))
            damaged.push_back(why);
    }
    return damaged;
}

// An earlier run's working files, as it left them on a card: a main log of
// `main_bytes` numbered lines (numbers from 900000 on, apart from this
// test's own), and the others short, or not there (a run that collected
// the main log only and was stopped before its first rotation).
std::string plant_earlier_run(const std::string &log_dir, long long main_bytes, bool others = true)
{
    plant_dir(log_dir);
    std::string main;
    for (long n = 900000; static_cast<long long>(main.size()) < main_bytes; n++)
        main += "01-01 00:00:00.000  1000  1000 I Earlier : seq=" + std::to_string(n) +
                " a line of the run before this one, long enough to be a real one\n";
    plant_file(main_file(log_dir), main);
    for (const char *stream : {"radio", "events", "system", "kernel"})
        if (others)
            plant_file(log_dir + "/log." + stream + ".txt", std::string("earlier ") + stream + "\n");
    return main;
}

// ---- a fixed rate, no back-pressure -----------------------------------------

// A gzip as slow as a device's on a busy log: a daemon that waits for gzip
// stops reading for seconds at every rotation.
std::string slow_gzip_path(DaemonSession &s)
{
    std::string real;
    const char *path = getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; real.empty() && std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/gzip").c_str(), X_OK) == 0)
            real = dir + "/gzip";
    std::string bin = s.sysroot() + "/slow-bin";
    mkdir(bin.c_str(), 0755);
    std::ofstream script(bin + "/gzip");
    script << "#!/bin/sh\nsleep 5\n" << (real.empty() ? "exit 1" : "exec " + real + " \"$@\"") << "\n";
    script.close();
    chmod((bin + "/gzip").c_str(), 0755);
    return bin + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

struct RateCase {
    const char *name;
    bool on_card;
    long long bytes;   // offered, all on the main logger
    int rotations;
};

void PrintTo(const RateCase &c, std::ostream *os)
{
    *os << c.name;
}

class BackgroundCompressionRate : public ::testing::TestWithParam<RateCase> {};

// Entries written at a fixed rate whether or not the daemon reads them, as
// apps do: what the ring cannot hold is dropped and counted. The ring is
// made large enough that only a stop of seconds loses entries, so that a
// slow machine loses none; a daemon that stops for compressions loses
// megabytes. Internal storage rotates at its fixed 10 MiB, and more than the
// ring holds is offered after that; the card, with its 50 MiB default, does
// not rotate at all.
TEST_P(BackgroundCompressionRate, RotationsLoseNoEntryAtARateTheCardTakes)
{
    const RateCase &c = GetParam();
    constexpr double kEntriesPerSecond = 500;
    constexpr size_t kMessageBytes = 2000;
    DaemonSession s;
    quick_flush(s);
    s.device().set_ring_capacity(sim::Stream::main, 4 * kMiB);
    Env env = {{"PATH", slow_gzip_path(s)}};
    std::string log_dir = s.path("data/logger");
    std::vector<std::string> args = {"-c", "m"};
    if (c.on_card) {
        std::string card = s.make_card("sdcard1");
        env.emplace_back("SECONDARY_STORAGE", card);
        log_dir = logger_of(card);
        args.push_back("-x");
    }
    ASSERT_TRUE(boot(s, args, env));

    const long entries = static_cast<long>(c.bytes / static_cast<long long>(kMessageBytes));
    std::string filler(kMessageBytes, 'r');
    auto start = Clock::now();
    for (long i = 0; i < entries; i++) {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(i / kEntriesPerSecond)));
        s.device().write_text(sim::Stream::main, 4, "Rate", printed_seq(i) + filler);
    }
    ASSERT_TRUE(s.wait_drained(sim::Stream::main)) << s.stderr_text();
    sim::StreamCounters counters = s.device().report().streams[static_cast<int>(sim::Stream::main)];
    EXPECT_EQ(counters.entries_dropped, 0u) << "of " << counters.entries_sent << " sent";
    EXPECT_EQ(mvxtest::count_of(s.stderr_text(), kRotationMessage), static_cast<size_t>(c.rotations))
        << s.stderr_text();
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(log_dir), printed_seq(entries - 1)));
    ASSERT_TRUE(mvxtest::wait_compression_done(log_dir)) << mvxtest::tree_text(log_dir);
    ASSERT_TRUE(shut_down(s));

    std::vector<long> expected;
    for (long i = 0; i < entries; i++)
        expected.push_back(i);
    EXPECT_EQ(sequence_numbers(history(log_dir)), expected);
    if (c.rotations > 0) {
        EXPECT_TRUE(mvxtest::file_exists(log_dir + "/backup.0.log.main.txt.gz")) << mvxtest::tree_text(log_dir);
    }
}

INSTANTIATE_TEST_SUITE_P(Locations, BackgroundCompressionRate,
                         ::testing::Values(RateCase{"CardWithoutRotation", true, 16 * kMiB, 0},
                                           RateCase{"InternalStorageRotating", false, 16 * kMiB, 1}),
                         [](const ::testing::TestParamInfo<RateCase> &info) { return std::string(info.param.name); });

// ---- the start after a busy run ---------------------------------------------

// A large earlier set on the card: the sources open and the first entry is
// read while its compression has not even got far (the child is slowed down
// here, so that this holds on any machine); the set ends whole.
TEST(BackgroundCompression, TheFirstEntryIsReadBeforeTheEarlierSetIsCompressed)
{
    DaemonSession s;
    quick_flush(s);
    set_compress_delay(s, 1500);
    std::string card = s.make_card("sdcard1");
    std::string log_dir = logger_of(card);
    const std::string earlier = plant_earlier_run(log_dir, 8 * kMiB, false);
    // Waiting in the ring for the daemon's first read.
    s.device().write_text(sim::Stream::main, 4, "First", "seq=000000 the first entry of this boot");
    ASSERT_TRUE(boot(s, {"-c", "m", "-x"}, {{"SECONDARY_STORAGE", card}}));
    ASSERT_TRUE(s.wait_drained(sim::Stream::main));

    std::vector<std::string> sets = numbered_sets(log_dir);
    ASSERT_EQ(sets.size(), 1u) << mvxtest::tree_text(log_dir);
    const std::string set = log_dir + "/" + sets[0];
    EXPECT_TRUE(mvxtest::file_exists(set + "/log.main.txt")) << "compressed before the first read\n"
                                                             << mvxtest::tree_text(log_dir);
    EXPECT_FALSE(mvxtest::file_exists(set + "/log.main.txt.gz")) << mvxtest::tree_text(log_dir);
    EXPECT_FALSE(children_of(s.pid()).empty()) << "no compression running";
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(log_dir), "the first entry of this boot"));

    // Read back meanwhile, each text comes once: the half-written output is
    // no log file, and of a file and its .gz the file is read.
    std::vector<long> expected = sequence_numbers(earlier);
    expected.push_back(0);
    EXPECT_EQ(sequence_numbers(history(log_dir)), expected) << "with the output half written";
    ASSERT_TRUE(mvxtest::wait_until([&] { return mvxtest::file_exists(set + "/log.main.txt.gz"); }));
    EXPECT_EQ(sequence_numbers(history(log_dir)), expected) << "with both variants";

    ASSERT_TRUE(mvxtest::wait_compression_done(log_dir)) << mvxtest::tree_text(log_dir);
    EXPECT_EQ(mvxtest::read_gzip(set + "/log.main.txt.gz"), earlier);
    EXPECT_EQ(mode_of(set + "/log.main.txt.gz"), 0640u);
    ASSERT_TRUE(shut_down(s));
}

// Devices without a gzip program compress all the same.
TEST(BackgroundCompression, NoGzipProgramIsNeeded)
{
    DaemonSession s;
    quick_flush(s);
    std::string card = s.make_card("sdcard1");
    std::string log_dir = logger_of(card);
    const Env env = {{"SECONDARY_STORAGE", card}, {"PATH", s.sysroot() + "/no-programs-here"}};
    MainLines lines(s);
    ASSERT_TRUE(boot(s, {"-c", "m", "-x", "-s", "1"}, env));
    std::string last = lines.send_batch("rotated", 600, 2000);   // past 1 MiB
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(log_dir), last));
    ASSERT_TRUE(s.wait_stderr_contains(kRotationMessage)) << s.stderr_text();
    ASSERT_TRUE(mvxtest::wait_compression_done(log_dir)) << mvxtest::tree_text(log_dir);
    for (const char *stream : {"main", "radio", "events", "system", "kernel"})
        EXPECT_TRUE(mvxtest::file_exists(log_dir + "/backup.0.log." + stream + ".txt.gz")) << stream;
    ASSERT_TRUE(shut_down(s));

    // The next start archives this run and compresses its working files.
    ASSERT_TRUE(boot(s, {"-c", "m", "-x", "-s", "1"}, env));
    ASSERT_TRUE(mvxtest::wait_compression_done(log_dir)) << mvxtest::tree_text(log_dir);
    std::vector<std::string> sets = numbered_sets(log_dir);
    ASSERT_EQ(sets.size(), 1u) << mvxtest::tree_text(log_dir);
    EXPECT_TRUE(mvxtest::file_exists(log_dir + "/" + sets[0] + "/log.main.txt.gz")) << mvxtest::tree_text(log_dir);
    ASSERT_TRUE(shut_down(s));
    EXPECT_EQ(sequence_numbers(history(log_dir)), numbers_sent(lines.sent()));
    EXPECT_EQ(s.stderr_text().find("failed"), std::string::npos) << s.stderr_text();
}

// ---- a rotation that comes while the last one still compresses --------------

// A run on a card that rotates at 1 MiB, whose first rotation's compression
// of the main log is held still: the child slowed down and then stopped.
::testing::AssertionResult start_with_a_stopped_compression(DaemonSession &s, MainLines &lines, const Env &env,
                                                            pid_t *child)
{
    set_compress_delay(s, 1000);
    keep_a_still_child(s);
    ::testing::AssertionResult booted = boot(s, {"-c", "m", "-x", "-s", "1"}, env);
    if (!booted)
        return booted;
    lines.send_batch("first", 560, 2000);
    if (!s.wait_stderr_contains(kRotationMessage))
        return ::testing::AssertionFailure() << "no rotation:\n" << s.stderr_text();
    *child = wait_child(s.pid());
    if (*child <= 0 || kill(*child, SIGSTOP) != 0)
        return ::testing::AssertionFailure() << "the first rotation's compression never started";
    return ::testing::AssertionSuccess();
}

// The first rotation's compression is held still; the second rotation, due
// meanwhile, is put off instead of renaming its file under the compression,
// goes ahead once it has ended, says how long it waited, and nothing is
// lost.
TEST(BackgroundCompression, ASecondRotationWaitsForTheFirstCompression)
{
    DaemonSession s;
    quick_flush(s);
    std::string card = s.make_card("sdcard1");
    std::string log_dir = logger_of(card);
    MainLines lines(s);
    pid_t child = -1;
    ASSERT_TRUE(start_with_a_stopped_compression(s, lines, {{"SECONDARY_STORAGE", card}}, &child));

    lines.send_batch("second", 560, 2000);
    ASSERT_TRUE(mvxtest::wait_until([&] { return mvxtest::count_of(s.stderr_text(), kRotationMessage) == 2; }))
        << s.stderr_text();
    EXPECT_EQ(s.stderr_text().find(" waited "), std::string::npos) << "the wait ended with the child stopped";
    ASSERT_EQ(kill(child, SIGCONT), 0);

    const std::string waited = daemon_line('I', s.pid(), "rotation of " + log_dir + "/log.main.txt waited ");
    ASSERT_TRUE(s.wait_stderr_contains(waited)) << s.stderr_text();
    EXPECT_NE(s.stderr_text().find("for its last compression (1 waits)"), std::string::npos) << s.stderr_text();
    std::string last = lines.send("after both");
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(log_dir), last));
    ASSERT_TRUE(mvxtest::wait_compression_done(log_dir)) << mvxtest::tree_text(log_dir);
    ASSERT_TRUE(shut_down(s));

    int count = 0;
    EXPECT_EQ(damaged_gzip_files(log_dir, &count), std::vector<std::string>{});
    EXPECT_TRUE(mvxtest::file_exists(log_dir + "/backup.1.log.main.txt.gz")) << mvxtest::tree_text(log_dir);
    EXPECT_EQ(sequence_numbers(history(log_dir)), numbers_sent(lines.sent()));
}

// A SIGTERM while the second rotation is put off for the first one's
// compression (the child stopped, so that it could never end by itself):
// the compression is dropped, and the daemon ends as SIGTERM ends it, with
// every line stored; the next start compresses what stayed plain. Near the second rotation the lines go one at a time, each handed
// to the daemon before the next is sent, so that what it has not read yet
// when it stops in the wait lies in its logger connection, where the last
// reads at SIGTERM take it.
TEST(BackgroundCompression, SigtermEndsTheWaitOfARotation)
{
    DaemonSession s;
    quick_flush(s);
    std::string card = s.make_card("sdcard1");
    std::string log_dir = logger_of(card);
    const Env env = {{"SECONDARY_STORAGE", card}};
    MainLines lines(s);
    pid_t child = -1;
    ASSERT_TRUE(start_with_a_stopped_compression(s, lines, env, &child));
    lines.send_batch("second", 400, 2000);
    ASSERT_TRUE(s.wait_drained(sim::Stream::main));
    auto rotations = [&] { return mvxtest::count_of(s.stderr_text(), kRotationMessage); };
    auto in_the_ring = [&] { return s.device().report().streams[static_cast<int>(sim::Stream::main)].ring_entries; };
    while (rotations() < 2) {
        lines.send("near the second rotation", 2000);
        ASSERT_TRUE(mvxtest::wait_until([&] { return in_the_ring() == 0; }));
        ASSERT_TRUE(mvxtest::wait_until([&] { return rotations() == 2 || s.wait_drained(sim::Stream::main, Millis(0)); }));
        ASSERT_LT(lines.sent().size(), 2000u) << "no second rotation:\n" << s.stderr_text();
    }
    EXPECT_EQ(s.stderr_text().find(" waited "), std::string::npos) << "the wait ended with the child stopped";

    sim::ExitStatus st = s.stop();
    EXPECT_TRUE(st.exited && st.code == 1) << st.text() << "\n" << s.stderr_text();
    EXPECT_TRUE(mvxtest::wait_until([&] { return process_ended(child); })) << "the child outlived the daemon";

    set_compress_delay(s, 0);
    ASSERT_TRUE(boot(s, {"-c", "m", "-x", "-s", "1"}, env));
    ASSERT_TRUE(mvxtest::wait_compression_done(log_dir)) << mvxtest::tree_text(log_dir);
    ASSERT_TRUE(shut_down(s));
    int count = 0;
    EXPECT_EQ(damaged_gzip_files(log_dir, &count), std::vector<std::string>{});
    EXPECT_EQ(sequence_numbers(history(log_dir)), numbers_sent(lines.sent()));
}

// ---- the child ----------------------------------------------------------------

// The child stands apart from the daemon: at a lower priority, with the
// signals as a fresh process has them and no descriptor of the daemon's. A
// SIGTERM ends the daemon at once, whatever the child still has to do, and
// the child ends with it; the next start finishes the job.
// A start on a card that an earlier run left its main log on, with the
// child slowed down for good: it stays in its pause with that file's output
// half written.
struct PausedCompression {
    std::string log_dir;
    Env env;
    std::string earlier;   // what the file holds
    std::string source;    // the file, in its archive set
    pid_t child = -1;
};

::testing::AssertionResult start_with_a_paused_compression(DaemonSession &s, long long bytes, PausedCompression *p)
{
    quick_flush(s);
    set_compress_delay(s, 120000);
    keep_a_still_child(s);
    std::string card = s.make_card("sdcard1");
    p->log_dir = logger_of(card);
    p->env = {{"SECONDARY_STORAGE", card}};
    p->earlier = plant_earlier_run(p->log_dir, bytes, false);
    ::testing::AssertionResult booted = boot(s, {"-c", "m", "-x"}, p->env);
    if (!booted)
        return booted;
    p->child = wait_child(s.pid());
    std::vector<std::string> sets = numbered_sets(p->log_dir);
    if (p->child <= 0 || sets.size() != 1)
        return ::testing::AssertionFailure() << "no compression child, or not one set:\n" << mvxtest::tree_text(p->log_dir);
    p->source = p->log_dir + "/" + sets[0] + "/log.main.txt";
    if (!mvxtest::wait_until([&] { return mvxtest::file_exists(p->source + ".part"); }))
        return ::testing::AssertionFailure() << "the child never wrote:\n" << mvxtest::tree_text(p->log_dir);
    return ::testing::AssertionSuccess();
}

TEST(BackgroundCompression, TheChildHoldsNothingOfTheDaemonsAndEndsWithIt)
{
    DaemonSession s;
    PausedCompression p;
    ASSERT_TRUE(start_with_a_paused_compression(s, 2 * kMiB, &p));
    const pid_t child = p.child;
    const std::string &source = p.source;
    const std::string &log_dir = p.log_dir;

    const unsigned long long ours = (1ull << (SIGTERM - 1)) | (1ull << (SIGUSR1 - 1)) | (1ull << (SIGCHLD - 1));
    EXPECT_EQ(signal_bits(child, "SigBlk") & ours, 0u);
    EXPECT_EQ(signal_bits(child, "SigIgn") & ours, 0u);
    // User-mode qemu catches every signal itself on behalf of the program
    // it runs: there the handlers are not the program's to see.
    if (std::string(mvxtest::emulator()).empty()) {
        EXPECT_EQ(signal_bits(child, "SigCgt") & ours, 0u);
        EXPECT_NE(signal_bits(s.pid(), "SigCgt") & ours, 0u) << "the daemon's own handlers are not where expected";
    }
    EXPECT_EQ(nice_of(child), nice_of(s.pid()) + 10);
    char real_source[PATH_MAX];
    ASSERT_NE(realpath(source.c_str(), real_source), nullptr);
    const std::string real_dir = std::string(real_source).substr(0, std::string(real_source).rfind('/'));
    for (const std::string &target : open_files(child)) {
        EXPECT_TRUE(target == "/dev/null" || target == real_source || target == std::string(real_source) + ".part" ||
                    target == real_dir)
            << "the child holds " << target;
    }
    EXPECT_EQ(open_files(child).size(), 6u);

    auto asked = Clock::now();
    sim::ExitStatus st = s.stop(Millis(30000));
    EXPECT_TRUE(st.exited && st.code == 1) << st.text();
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(30));
    EXPECT_TRUE(mvxtest::wait_until([&] { return process_ended(child); })) << "the child outlived the daemon";
    EXPECT_TRUE(mvxtest::file_exists(source)) << mvxtest::tree_text(log_dir);

    set_compress_delay(s, 0);
    ASSERT_TRUE(boot(s, {"-c", "m", "-x"}, p.env));
    ASSERT_TRUE(mvxtest::wait_compression_done(log_dir)) << mvxtest::tree_text(log_dir);
    EXPECT_EQ(mvxtest::read_gzip(source + ".gz"), p.earlier);
    ASSERT_TRUE(shut_down(s));
}

// The child reads and writes the log user's files and needs no capability:
// it has none, whatever the daemon kept.
TEST(BackgroundCompression, TheChildHoldsNoCapability)
{
    DaemonSession s;
    PausedCompression p;
    ASSERT_TRUE(start_with_a_paused_compression(s, 1 * kMiB, &p));
    for (const char *set : {"CapEff", "CapPrm", "CapInh", "CapAmb"})
        EXPECT_EQ(std::stoull(status_field(p.child, set), nullptr, 16), 0u) << set << " of the child";
    if (geteuid() == 0) {
        EXPECT_NE(std::stoull(status_field(s.pid(), "CapEff"), nullptr, 16), 0u)
            << "the daemon kept no capability to give up";
    }
    ASSERT_TRUE(shut_down(s));
}

// A child that dies halfway (killed from outside) is a failed compression:
// reported, its temporary output gone, its file kept as it was for the next
// start, and collection goes on.
TEST(BackgroundCompression, AChildThatDiesIsReportedAndItsFileKept)
{
    DaemonSession s;
    MainLines lines(s);
    PausedCompression p;
    ASSERT_TRUE(start_with_a_paused_compression(s, 1 * kMiB, &p));
    const std::string &source = p.source;
    const std::string &log_dir = p.log_dir;
    const std::string &earlier = p.earlier;
    const Env &env = p.env;

    ASSERT_EQ(kill(p.child, SIGKILL), 0);
    ASSERT_TRUE(s.wait_stderr_contains(
        daemon_line('E', s.pid(), "compression of " + source + " failed: ended by signal 9")))
        << s.stderr_text();
    EXPECT_FALSE(mvxtest::file_exists(source + ".part")) << mvxtest::tree_text(log_dir);
    EXPECT_EQ(mvxtest::read_file(source), earlier);
    EXPECT_FALSE(mvxtest::file_exists(source + ".gz"));
    std::string line = lines.send("after the failed compression");
    ASSERT_TRUE(mvxtest::wait_file_contains(main_file(log_dir), line));
    ASSERT_TRUE(shut_down(s));

    set_compress_delay(s, 0);
    ASSERT_TRUE(boot(s, {"-c", "m", "-x"}, env));
    ASSERT_TRUE(mvxtest::wait_compression_done(log_dir)) << mvxtest::tree_text(log_dir);
    EXPECT_EQ(mvxtest::read_gzip(source + ".gz"), earlier);
    ASSERT_TRUE(shut_down(s));
}

// ---- SIGKILL at any moment ------------------------------------------------------

// What a log directory holds before a start: the traces of compressions cut
// short.
struct Traces {
    int temp = 0;       // X.part
    int pairs = 0;      // X and X.gz both
    int plain = 0;      // backups, or working files in a set, still plain
};

Traces traces_in(const std::string &log_dir)
{
    Traces t;
    std::vector<std::string> left;
    mvxtest::compression_done(log_dir, &left);
    for (const std::string &rel : left) {
        if (rel.size() > 5 && rel.compare(rel.size() - 5, 5, ".part") == 0)
            t.temp++;
        else if (mvxtest::file_exists(log_dir + "/" + rel + ".gz"))
            t.pairs++;
        else
            t.plain++;
    }
    return t;
}

// What a run does before it is killed, and how.
enum class KillPoint {
    after_rotation,    // once every line sent reached a file, after a random pause
    during_archive,    // once the child shows, after a random pause
    temp_written,      // with the rotation's output half written (the child slowed down), and the child with it
    both_variants,     // with a file and its .gz both there (the child slowed down)
    archive_renames,   // between two renames of the start's archive (held at each), before the start is done
};

struct KillPlan {
    KillPoint point;
    long delay_ms;   // the child's pauses
    long pause_ms;   // before the kill
    bool whole_group;
};

// The slowed child pauses in the two states a kill must be able to meet: a
// file of some text with its output half written, and again with the .gz in
// place and the file not yet removed. Looked at in the order that makes a
// true answer mean the state holds now (a .gz, once there, stays; a
// temporary output goes only once the file has been checked).
bool in_pause_with_temp_written(const std::string &log_dir)
{
    for (const std::string &rel : mvxtest::list_tree(log_dir)) {
        if (rel.size() <= 5 || rel.compare(rel.size() - 5, 5, ".part") != 0)
            continue;
        std::string source = log_dir + "/" + rel.substr(0, rel.size() - 5);
        if (mvxtest::file_size(source) > 0 && mvxtest::file_exists(log_dir + "/" + rel))
            return true;
    }
    return false;
}

bool in_pause_with_both_variants(const std::string &log_dir)
{
    for (const std::string &rel : mvxtest::list_tree(log_dir)) {
        if (rel.size() <= 3 || rel.compare(rel.size() - 3, 3, ".gz") != 0)
            continue;
        if (mvxtest::file_size(log_dir + "/" + rel.substr(0, rel.size() - 3)) > 0)
            return true;
    }
    return false;
}

// A SIGTERM whose last writes start a rotation while the previous backup
// is still compressing: the daemon ends at once all the same (the rotation
// renames nothing under the compression, it drops the compression), and the
// next start compresses both backups. With the raw format and lines of 1000
// bytes the byte count is exact: the first rotation comes with line 1050,
// and 1049 lines later the last 4 wait in the buffer until the SIGTERM.
TEST(BackgroundCompression, SigtermWithARotationDueWaitsForNoCompression)
{
    DaemonSession s;
    set_compress_delay(s, 120000);
    keep_a_still_child(s);
    std::string card = s.make_card("sdcard1");
    std::string log_dir = logger_of(card);
    const Env env = {{"SECONDARY_STORAGE", card}};
    MainLines lines(s);
    ASSERT_TRUE(boot(s, {"-c", "m", "-f", "raw", "-x", "-s", "1"}, env));
    lines.send_batch("first", 1050, 999);
    ASSERT_TRUE(s.wait_stderr_contains(kRotationMessage)) << s.stderr_text();
    ASSERT_TRUE(mvxtest::wait_until([&] { return in_pause_with_temp_written(log_dir); }))
        << mvxtest::tree_text(log_dir);
    pid_t child = wait_child(s.pid());
    lines.send_batch("second", 1049, 999);
    ASSERT_TRUE(s.wait_drained(sim::Stream::main));
    EXPECT_EQ(mvxtest::count_of(s.stderr_text(), kRotationMessage), 1u) << s.stderr_text();

    auto asked = Clock::now();
    sim::ExitStatus st = s.stop(Millis(30000));
    EXPECT_TRUE(st.exited && st.code == 1) << st.text();
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(30));
    EXPECT_EQ(mvxtest::count_of(s.stderr_text(), kRotationMessage), 2u) << s.stderr_text();
    EXPECT_TRUE(mvxtest::wait_until([&] { return process_ended(child); }));

    set_compress_delay(s, 0);
    ASSERT_TRUE(boot(s, {"-c", "m", "-f", "raw", "-x", "-s", "1"}, env));
    ASSERT_TRUE(mvxtest::wait_compression_done(log_dir)) << mvxtest::tree_text(log_dir);
    ASSERT_TRUE(shut_down(s));
    int count = 0;
    EXPECT_EQ(damaged_gzip_files(log_dir, &count), std::vector<std::string>{});
    EXPECT_EQ(sequence_numbers(history(log_dir)), numbers_sent(lines.sent()));
}

// Whether the start's archive is half done: the newest set holds some of
// the earlier run's five working files, and the log directory the others.
bool archive_half_done(const std::string &log_dir)
{
    std::vector<std::string> sets = numbered_sets(log_dir);
    if (sets.empty())
        return false;
    size_t moved = working_names_in(log_dir + "/" + sets.back());
    return moved >= 1 && moved < 5 && working_names_in(log_dir) > 0;
}

// Runs on a card, one after another on the same storage, each ended by
// SIGKILL at a point taken from the daemon's rotation message, from the
// child's appearance and its files, or from the start's archive held
// between two renames: the daemon alone (its child must end with it), or
// the daemon and its child at once, as a power loss would. Every line sent
// is stored once and in order across all runs (a run split over two sets
// would read out of order), every .gz is whole, no set is left marked as
// being filled, and after the last start's compressions nothing is left
// half done.
TEST(BackgroundCompression, SigkillAtRandomMomentsOfRotationsAndArchives)
{
    const bool emulated = std::string(mvxtest::emulator()).size() > 0;
    const int runs = emulated ? 8 : 24;
    std::mt19937 random(8);
    DaemonSession s;
    quick_flush(s);
    std::string card = s.make_card("sdcard1");
    std::string log_dir = logger_of(card);
    const Env env = {{"SECONDARY_STORAGE", card}};
    const std::vector<std::string> args = {"-c", "m", "-x", "-s", "1", "-b", "1000"};
    MainLines lines(s);
    Traces seen;
    int children_caught = 0;

    for (int run = 0; run < runs; run++) {
        static constexpr KillPoint cycle[] = {KillPoint::after_rotation, KillPoint::during_archive,
                                              KillPoint::temp_written, KillPoint::both_variants,
                                              KillPoint::archive_renames};
        KillPlan plan{cycle[run % 5], std::vector<long>{0, 10, 40}[random() % 3], 0, random() % 2 == 0};
        plan.pause_ms = static_cast<long>(random() % static_cast<unsigned>(2 * plan.delay_ms + 15));
        if (plan.point == KillPoint::temp_written || plan.point == KillPoint::both_variants) {
            plan.delay_ms = 500;
            plan.pause_ms = 0;
        }
        SCOPED_TRACE("run " + std::to_string(run) + ", kill point " + std::to_string(static_cast<int>(plan.point)) +
                     ", delay " + std::to_string(plan.delay_ms) + " ms, pause " + std::to_string(plan.pause_ms) +
                     " ms" + (plan.whole_group ? ", with the child" : ""));
        Traces t = traces_in(log_dir);
        seen.temp += t.temp;
        seen.pairs += t.pairs;
        seen.plain += t.plain;
        set_compress_delay(s, plan.delay_ms);
        s.device().write_file("morvex-host/storage-pause-ms", plan.point == KillPoint::archive_renames ? "150" : "0");
        if (plan.point == KillPoint::archive_renames) {
            s.start(args, env);
            ASSERT_TRUE(mvxtest::wait_until([&] { return archive_half_done(log_dir); }))
                << mvxtest::tree_text(log_dir);
            kill(plan.whole_group ? -s.pid() : s.pid(), SIGKILL);
            ASSERT_EQ(s.wait_exit().signal, SIGKILL);
            continue;
        }
        ASSERT_TRUE(boot(s, args, env));

        if (plan.point == KillPoint::after_rotation || plan.point == KillPoint::temp_written) {
            size_t before = mvxtest::count_of(s.stderr_text(), kRotationMessage);
            while (mvxtest::count_of(s.stderr_text(), kRotationMessage) == before)
                lines.send_batch("run " + std::to_string(run), 20, 2000);
            std::string marker = lines.send("run " + std::to_string(run) + " after its rotation");
            ASSERT_TRUE(mvxtest::wait_file_contains(main_file(log_dir), marker)) << mvxtest::tree_text(log_dir);
        }
        std::vector<pid_t> children = children_of(s.pid());
        if (plan.point == KillPoint::during_archive && children.empty())
            children.push_back(wait_child(s.pid(), Millis(2000)));
        // The child pauses in these states; the kill follows at once.
        if (plan.point == KillPoint::temp_written)
            mvxtest::wait_until([&] { return in_pause_with_temp_written(log_dir); }, Millis(10000));
        if (plan.point == KillPoint::both_variants)
            mvxtest::wait_until([&] { return in_pause_with_both_variants(log_dir); }, Millis(10000));
        if (plan.pause_ms > 0) {
            std::this_thread::sleep_for(Millis(plan.pause_ms));
            for (pid_t c : children_of(s.pid()))
                children.push_back(c);
        }
        children.erase(std::remove(children.begin(), children.end(), -1), children.end());
        children_caught += !children.empty();
        if (plan.whole_group)
            kill(-s.pid(), SIGKILL);
        else
            s.signal(SIGKILL);
        sim::ExitStatus st = s.wait_exit();
        ASSERT_EQ(st.signal, SIGKILL) << st.text();
        for (pid_t c : children)
            EXPECT_TRUE(mvxtest::wait_until([&] { return process_ended(c); })) << "child " << c << " outlived the daemon";
    }
    Traces t = traces_in(log_dir);
    seen.temp += t.temp;
    seen.pairs += t.pairs;
    seen.plain += t.plain;
    std::cout << "compression children caught in " << children_caught << " of " << runs
              << " runs; traces of cut compressions met at the starts: " << seen.temp << " temporary outputs, "
              << seen.pairs << " pairs, " << seen.plain << " plain files\n";
    // The kills did hit compressions halfway, of both kinds.
    EXPECT_GT(seen.temp, 0);
    EXPECT_GT(seen.pairs, 0);

    set_compress_delay(s, 0);
    s.device().write_file("morvex-host/storage-pause-ms", "0");
    ASSERT_TRUE(boot(s, args, env));
    ASSERT_TRUE(mvxtest::wait_compression_done(log_dir)) << mvxtest::tree_text(log_dir);
    ASSERT_TRUE(shut_down(s));
    // Each set is one run, with the five working files that run wrote.
    for (const std::string &set : numbered_sets(log_dir)) {
        EXPECT_FALSE(mvxtest::file_exists(log_dir + "/" + set + "/.archiving")) << set;
        EXPECT_EQ(working_names_in(log_dir + "/" + set), 5u) << set << " holds part of a run\n"
                                                              << mvxtest::tree_text(log_dir);
    }
    int count = 0;
    EXPECT_EQ(damaged_gzip_files(log_dir, &count), std::vector<std::string>{});
    EXPECT_GT(count, runs);
    std::vector<std::string> left;
    EXPECT_TRUE(mvxtest::compression_done(log_dir, &left)) << mvxtest::tree_text(log_dir);
    EXPECT_EQ(sequence_numbers(history(log_dir)), numbers_sent(lines.sent()));
}

}  // namespace
