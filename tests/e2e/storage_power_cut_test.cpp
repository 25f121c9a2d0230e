// Power cuts at every moment the daemon made something durable. Boots run
// on storage that records every change and sync (morvex-faultfs with a
// record), /data and the card root on it: on a card, a first boot on
// internal storage, a card mounted and the files carried onto it (-q),
// rotations on the card (-s 1), and two more boots that archive the earlier
// run at start; on internal storage, a second boot that archives the first
// into "last". Then, for each sync in the record, the image a power cut just
// after it leaves (tests/support/power_cut.h) is booted once more, and
// ended with SIGTERM: the start-up archive and its recovery run on it.
// Whatever had been synced before the cut must be read back afterwards,
// once, and every .gz must be whole.
//
// MORVEX_POWER_CUT_KEEP=DIR keeps what is needed to look into a failure
// below DIR/<test name>: the record (record, record.data) and, for each
// failing cut, cut-N/ with the image the cut left (image/, listing.txt),
// the tree after the boot on it (after/) and the daemon's standard error.
#include "tests/e2e/fault_support.h"
#include "tests/support/power_cut.h"

#include <sys/mount.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using mvxtest::DaemonSession;
using mvxtest::Env;
using storage_e2e::logger_of;

// `dir` shows `source` until the end of the scope.
class BindMount {
public:
    BindMount(const std::string &source, const std::string &dir) : dir_(dir)
    {
        mounted_ = mount(source.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
        EXPECT_TRUE(mounted_) << "bind " << source << " at " << dir << ": " << std::strerror(errno);
    }
    ~BindMount() { unmount(); }
    BindMount(const BindMount &) = delete;
    BindMount &operator=(const BindMount &) = delete;
    void unmount()
    {
        if (mounted_)
            umount2(dir_.c_str(), MNT_DETACH);
        mounted_ = false;
    }

private:
    std::string dir_;
    bool mounted_ = false;
};

// The text of a whole gzip file, its members one after the other; false
// when a member does not decompress to its end, or bytes behind the last
// one are no member.
bool gunzip_whole(const std::string &gz, std::string *text)
{
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK)
        return false;
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
    zs.avail_in = static_cast<uInt>(gz.size());
    char out[65536];
    int r;
    for (;;) {
        do {
            zs.next_out = reinterpret_cast<Bytef *>(out);
            zs.avail_out = sizeof out;
            r = inflate(&zs, Z_NO_FLUSH);
            text->append(out, sizeof out - zs.avail_out);
        } while (r == Z_OK);
        if (r != Z_STREAM_END || zs.avail_in == 0 || inflateReset(&zs) != Z_OK)
            break;
    }
    bool whole = r == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    return whole;
}

bool is_gzip(const std::string &content)
{
    return content.size() >= 2 && content[0] == '\x1f' && content[1] == '\x8b';
}

std::vector<long> numbered_lines(const powercut::Node &n)
{
    std::string text;
    if (!is_gzip(n.content))
        text = n.content;
    else if (!gunzip_whole(n.content, &text))
        text.clear();
    return storage_e2e::sequence_numbers(text);
}

// The node at `name` in directory `dir`; 0 when there is none.
uint64_t entry(const powercut::Image &image, uint64_t dir, const std::string &name)
{
    auto d = image.nodes.find(dir);
    if (d == image.nodes.end())
        return 0;
    auto e = d->second.entries.find(name);
    return e == d->second.entries.end() ? 0 : e->second;
}

// Internal storage keeps one archive set, "last", and the next start
// replaces each file in it by the one of that name it brings: the lines of
// such a file in "last" are the ones a start drops by design.
std::set<long> replaced_at_start(const powercut::Image &image)
{
    std::set<long> lines;
    uint64_t logger = entry(image, entry(image, image.root, "data"), "logger");
    uint64_t last = entry(image, logger, "last");
    if (last == 0)
        return lines;
    for (const auto &[name, node] : image.nodes.at(last).entries) {
        bool gz = name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
        if (entry(image, logger, name) == 0 && !(gz && entry(image, logger, name.substr(0, name.size() - 3)) != 0))
            continue;
        for (long seq : numbered_lines(image.nodes.at(node)))
            lines.insert(seq);
    }
    return lines;
}

// The numbered lines that a cut leaves synced in any file, reachable or
// not: the text the daemon had made safe by then, except what the next
// start drops by design. A compressed file counts with what it holds.
std::set<long> synced_lines(const powercut::Image &image)
{
    std::set<long> lines;
    for (const auto &[node, n] : image.nodes)
        if (!n.dir && !n.symlink)
            for (long seq : numbered_lines(n))
                lines.insert(seq);
    for (long seq : replaced_at_start(image))
        lines.erase(seq);
    return lines;
}

// The .gz files below `dir` that do not decompress whole.
std::vector<std::string> broken_gzip_files(const std::string &dir)
{
    std::vector<std::string> broken;
    for (const std::string &rel : mvxtest::list_tree(dir)) {
        if (rel.size() < 3 || rel.compare(rel.size() - 3, 3, ".gz") != 0)
            continue;
        std::string text;
        if (!gunzip_whole(mvxtest::read_file(dir + "/" + rel), &text))
            broken.push_back(rel);
    }
    return broken;
}

std::string describe(const powercut::Change &c)
{
    return std::string(powercut::op_name(c.op)) + " of node " + std::to_string(c.node);
}

// Where a node is in the tree as the record left it at its end, for the
// report: the last name it was given.
std::map<uint64_t, std::string> last_names(const powercut::ChangeLog &log)
{
    std::map<uint64_t, std::string> path;
    for (const powercut::Change &c : log.changes) {
        switch (c.op) {
        case powercut::Op::mkdir:
        case powercut::Op::create:
            path[c.node] = path[c.parent] + "/" + c.name;
            break;
        case powercut::Op::rename:
            path[c.node] = path[c.to_parent] + "/" + c.to_name;
            break;
        default:
            break;
        }
    }
    return path;
}

constexpr size_t kMostCuts = 200;
constexpr size_t kFiller = 1000;

// The cuts to try: every sync point, or an even, fixed sample of them when
// there are more than kMostCuts.
std::vector<size_t> cuts_of(const powercut::ChangeLog &log)
{
    std::vector<size_t> points = powercut::sync_points(log);
    if (points.size() <= kMostCuts)
        return points;
    std::vector<size_t> sample;
    for (size_t i = 0; i < kMostCuts; i++)
        sample.push_back(points[i * points.size() / kMostCuts]);
    sample.back() = points.back();
    return sample;
}

// Where a run keeps its record and failing cuts; "" when none is asked for.
std::string keep_dir()
{
    const char *dir = std::getenv("MORVEX_POWER_CUT_KEEP");
    if (dir == nullptr || dir[0] == '\0')
        return "";
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(dir) + "/" + t->test_suite_name() + "." + t->name();
}

bool run_shell(const std::string &command)
{
    return std::system(command.c_str()) == 0;
}

struct CutResult {
    size_t cut = 0;
    size_t owed = 0;
    std::vector<long> missing;
    std::vector<long> twice;
    std::vector<std::string> broken;
    std::string daemon;   // what went wrong with the run itself
    bool started = true;
};

// After this many cuts on which the daemon did not even start, the rest
// are not tried: the record or the daemon is broken, and each would only
// wait for its time-out.
constexpr int kMostFailedStarts = 3;

class StoragePowerCut : public ::testing::Test {
protected:
    DaemonSession s;
    std::string base = s.sysroot() + "/powercut";
    std::string card_root = s.sysroot() + "/storage/sdcard1";
    std::string record = base + "/record";
    Env env = {{"SECONDARY_STORAGE", card_root}};
    std::vector<std::string> args = {"-c", "m", "-x", "-q", "-s", "1", "-b", "10"};
    // Declared after the session, so gone before its directory goes.
    std::unique_ptr<fault_e2e::FaultFs> fs;
    std::unique_ptr<BindMount> data_on_fs;
    std::unique_ptr<BindMount> card_on_fs;

    std::string internal_log() { return logger_of(s.path("data")); }
    std::string card_log() { return logger_of(card_root); }

    // /data of the device, and a card root beside it, go onto recorded
    // storage; "" once they are there, else why not.
    std::string start_recording()
    {
        storage_e2e::quick_flush(s);
        const std::string backing = base + "/backing";
        const std::string mountpoint = base + "/fs";
        for (const std::string &d : {base, backing, mountpoint})
            if (mkdir(d.c_str(), 0755) != 0)
                return "mkdir " + d + ": " + std::strerror(errno);
        if (std::system(("cp -a '" + s.path("data") + "' '" + backing + "/data'").c_str()) != 0)
            return "cannot copy " + s.path("data");
        s.device().make_card(backing + "/card");
        fs = std::make_unique<fault_e2e::FaultFs>(backing, mountpoint, base + "/control", record);
        std::string why = fs->start();
        if (why.empty())
            data_on_fs = std::make_unique<BindMount>(mountpoint + "/data", s.path("data"));
        return why;
    }

    // The card appears at its root, which was not there until now.
    void insert_card()
    {
        ASSERT_EQ(mkdir((s.sysroot() + "/storage").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(card_root.c_str(), 0755), 0);
        card_on_fs = std::make_unique<BindMount>(base + "/fs/card", card_root);
    }

    powercut::ChangeLog stop_recording()
    {
        card_on_fs.reset();
        data_on_fs.reset();
        fs.reset();
        if (std::string keep = keep_dir(); !keep.empty()) {
            EXPECT_TRUE(run_shell("rm -rf '" + keep + "' && mkdir -p '" + keep + "' && cp '" + record + "' '" +
                                  record + ".data' '" + keep + "/'"))
                << "cannot keep the record in " << keep;
        }
        return powercut::read_change_log(record);
    }

    // A failing cut is kept for a look: the image as the cut left it, and
    // the tree and standard error of the boot on it.
    void keep_cut(const powercut::Image &image, const CutResult &r, const std::string &booted)
    {
        std::string keep = keep_dir();
        if (keep.empty())
            return;
        std::string dir = keep + "/cut-" + std::to_string(r.cut);
        if (!run_shell("mkdir -p '" + dir + "/image' && cp -a '" + booted + "' '" + dir + "/after'")) {
            ADD_FAILURE() << "cannot keep cut " << r.cut << " in " << dir;
            return;
        }
        std::string why = powercut::write_image(image, dir + "/image");
        EXPECT_EQ(why, "") << "cannot keep the image of cut " << r.cut;
        std::ostringstream listing;
        for (const std::string &line : powercut::listing(image))
            listing << line.substr(0, 200) << "\n";
        std::ofstream(dir + "/listing.txt") << listing.str();
        std::ofstream(dir + "/stderr.txt") << s.stderr_text();
    }

    // Sends `count` numbered lines and waits until the daemon has read them.
    void send(storage_e2e::MainLines &lines, const std::string &label, int count)
    {
        lines.send_batch(label, count, kFiller);
        ASSERT_TRUE(s.wait_drained(sim::Stream::main));
    }

    // Starts a run and waits until it reads the main logger and listens to
    // the volume daemon, or has ended (a start that failed is seen at once).
    ::testing::AssertionResult boot()
    {
        storage_e2e::RunMarks marks = storage_e2e::marks_before_start(s);
        s.start(args, env);
        bool ready = mvxtest::wait_until([&] {
            sim::Report r = s.device().report();
            return !s.running() || (r.streams[static_cast<int>(sim::Stream::main)].readers_accepted > marks.readers &&
                                    r.volume.connections > marks.connections);
        });
        if (ready && s.running())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the daemon did not start: " << s.wait_exit(mvxtest::Millis(1)).text()
                                             << "; stderr:\n"
                                             << s.stderr_text();
    }

    // A boot that sends `count` lines, waits for its compressions and ends.
    void boot_and_send(storage_e2e::MainLines &lines, const std::string &label, int count)
    {
        ASSERT_TRUE(boot());
        ASSERT_NO_FATAL_FAILURE(send(lines, label, count));
        for (const std::string &log_dir : {card_log(), internal_log()})
            ASSERT_TRUE(mvxtest::wait_compression_done(log_dir)) << mvxtest::tree_text(log_dir);
        ASSERT_TRUE(storage_e2e::shut_down(s));
    }

    // One more boot on the image of `cut`, ended with SIGTERM once its
    // compressions are done; what it stored is then read back.
    CutResult try_cut(const powercut::ChangeLog &log, size_t cut)
    {
        CutResult r;
        r.cut = cut;
        powercut::Image image = powercut::image_at(log, cut);
        std::set<long> owed = synced_lines(image);
        r.owed = owed.size();
        std::string dir = base + "/cut";
        std::string shown = base + "/cut-fs";
        std::string nodes = base + "/cut-nodes";
        std::system(("rm -rf '" + dir + "'").c_str());
        r.daemon = mkdir(dir.c_str(), 0755) == 0 ? powercut::write_image(image, dir, nodes) : "mkdir " + dir;
        if (r.daemon.empty() && mkdir(shown.c_str(), 0755) != 0 && errno != EEXIST)
            r.daemon = "mkdir " + shown + ": " + std::strerror(errno);
        if (!r.daemon.empty())
            return r;
        // Every file is seen with the inode number it had when recorded,
        // as a power cut leaves it.
        fault_e2e::FaultFs image_fs(dir, shown, base + "/cut-control");
        image_fs.show_nodes_from(nodes);
        r.daemon = image_fs.start();
        if (!r.daemon.empty()) {
            r.started = false;
            return r;
        }
        BindMount data(shown + "/data", s.path("data"));
        // The card is there when it was there at the end of the recording.
        std::unique_ptr<BindMount> card;
        if (mvxtest::file_exists(card_root))
            card = std::make_unique<BindMount>(shown + "/card", card_root);
        ::testing::AssertionResult booted = boot();
        if (!booted) {
            r.daemon = booted.message();
            r.started = false;
            s.stop();
            return r;
        }
        for (const std::string &log_dir : {card_log(), internal_log()})
            if (!mvxtest::wait_compression_done(log_dir))
                r.daemon += "compressions never finished:\n" + mvxtest::tree_text(log_dir);
        ::testing::AssertionResult ended = storage_e2e::shut_down(s);
        if (!ended)
            r.daemon += ended.message();
        std::map<long, int> found;
        for (const std::string &log_dir : {card_log(), internal_log()})
            if (mvxtest::file_exists(log_dir))
                for (long seq : storage_e2e::sequence_numbers(storage_e2e::history(log_dir)))
                    found[seq]++;
        for (long seq : owed)
            if (found.count(seq) == 0)
                r.missing.push_back(seq);
        for (const auto &[seq, times] : found)
            if (times > 1)
                r.twice.push_back(seq);
        for (const std::string &log_dir : {card_log(), internal_log()})
            for (const std::string &rel : broken_gzip_files(log_dir))
                r.broken.push_back(log_dir + "/" + rel);
        if (!r.missing.empty() || !r.twice.empty() || !r.broken.empty() || !r.daemon.empty())
            keep_cut(image, r, dir);
        return r;
    }

    // Every cut of the record boots and keeps what had been synced; and
    // at one cut at least `owed` lines had been, so that the check is not
    // an empty one.
    void expect_every_cut_recovers(const powercut::ChangeLog &log, size_t owed)
    {
        ASSERT_EQ(log.error, "");
        std::vector<size_t> cuts = cuts_of(log);
        ASSERT_GT(cuts.size(), 10u) << "the boots made too few syncs to cut at";
        std::map<uint64_t, std::string> names = last_names(log);
        std::ostringstream report;
        size_t failing = 0, losing = 0, doubling = 0, breaking = 0;
        uint64_t lines_lost = 0, lines_twice = 0;
        int failed_starts = 0;
        size_t most_owed = 0;
        for (size_t cut : cuts) {
            if (failed_starts == kMostFailedStarts) {
                report << "the daemon did not start on " << failed_starts << " cuts: the rest were not tried\n";
                break;
            }
            CutResult r = try_cut(log, cut);
            failed_starts += !r.started;
            most_owed = std::max(most_owed, r.owed);
            if (r.missing.empty() && r.twice.empty() && r.broken.empty() && r.daemon.empty())
                continue;
            failing++;
            losing += !r.missing.empty();
            doubling += !r.twice.empty();
            breaking += !r.broken.empty();
            lines_lost += r.missing.size();
            lines_twice += r.twice.size();
            if (failing > 20)
                continue;
            const powercut::Change &c = log.changes[cut];
            report << "cut after change " << cut << " (" << describe(c) << ", " << names[c.node] << "): " << r.owed
                   << " lines synced, " << r.missing.size() << " lost";
            if (!r.missing.empty())
                report << " (seq " << r.missing.front() << "..." << r.missing.back() << ")";
            report << ", " << r.twice.size() << " twice";
            for (const std::string &b : r.broken)
                report << ", broken " << b;
            if (!r.daemon.empty())
                report << "; the run: " << r.daemon.substr(0, 600);
            report << "\n";
        }
        EXPECT_EQ(failing, 0u) << failing << " of " << cuts.size() << " cuts failed: " << losing
                               << " lost synced text (" << lines_lost << " lines in all), " << doubling
                               << " stored lines twice (" << lines_twice << " lines), " << breaking
                               << " left a broken .gz\n"
                               << report.str();
        EXPECT_GE(most_owed, owed) << "no cut had all the lines synced that the boots should have made durable";
    }
};

#define POWER_CUT_REQUIRE_RECORDING()                                       \
    do {                                                                    \
        FAULT_REQUIRE_PRIVATE_MOUNTS();                                     \
        std::string record_why_ = start_recording();                        \
        if (!record_why_.empty())                                           \
            GTEST_SKIP() << "no recorded storage here: " << record_why_;    \
    } while (0)

// The card: a carry onto it, rotations there and start-up archives.
TEST_F(StoragePowerCut, OnACardNoSyncedLineIsLostOrStoredTwice)
{
    POWER_CUT_REQUIRE_RECORDING();
    storage_e2e::MainLines lines(s);
    // The first boot: no card yet, so internal storage.
    ASSERT_TRUE(boot());
    ASSERT_NO_FATAL_FAILURE(send(lines, "internal", 60));
    ASSERT_TRUE(mvxtest::wait_file_contains(storage_e2e::main_file(internal_log()), lines.sent().back()));
    // The card comes: the files written so far are carried onto it, and
    // logging rotates there twice.
    ASSERT_NO_FATAL_FAILURE(insert_card());
    ASSERT_TRUE(storage_e2e::broadcast(s, {storage_e2e::mounted(card_root)}));
    ASSERT_NO_FATAL_FAILURE(send(lines, "card", 2300));
    ASSERT_TRUE(mvxtest::wait_compression_done(card_log())) << mvxtest::tree_text(card_log());
    ASSERT_TRUE(storage_e2e::shut_down(s));
    // Two more boots, each archiving the one before at start.
    ASSERT_NO_FATAL_FAILURE(boot_and_send(lines, "second", 1200));
    // What the first two boots wrote is compressed once the third has
    // archived them at its start.
    const size_t archived = lines.sent().size();
    ASSERT_NO_FATAL_FAILURE(boot_and_send(lines, "third", 100));
    expect_every_cut_recovers(stop_recording(), archived);
}

// Internal storage: the start-up archive into "last" makes the first boot's
// text durable below /data/logger.
TEST_F(StoragePowerCut, OnInternalStorageNoSyncedLineIsLostOrStoredTwice)
{
    POWER_CUT_REQUIRE_RECORDING();
    storage_e2e::MainLines lines(s);
    ASSERT_NO_FATAL_FAILURE(boot_and_send(lines, "first", 300));
    ASSERT_NO_FATAL_FAILURE(boot_and_send(lines, "second", 300));
    expect_every_cut_recovers(stop_recording(), 300);
}

}  // namespace
