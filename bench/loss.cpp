// What a device loses under load. Apps write their entries at a fixed rate
// whether or not the daemon reads them; what a logger ring cannot hold while
// the daemon is not reading is gone (the simulator counts those drops). Each
// run gets a fresh simulated device below /tmp/mvl.XXXXXX, one offered rate,
// entries of about 110 bytes (mostly main, some radio and system) until some
// 40 MiB of text have been written, on internal storage (10 MiB limit: four
// rotations) or on a card (50 MiB limit: none). Then the start after a busy
// run: an earlier set of 50 MiB on the same storage, and the time from exec
// to the daemon's first read, and until that set is compressed. Last, a
// long uptime: the loop's longest stall while rotations go on, with the
// rotation count at its start and where 20,000 rotations leave it.
//
//   morvex-bench-loss [--rates 5000,10000,20000,40000] [--mib 40] [--first-read-mib 50] [--earlier-sets N]
//                     [--daemon PATH] [--old-daemon PATH] [--emulator WORDS]
//                     [--only internal|card] [--no-loss] [--no-first-read] [--no-uptime] [--keep]
//
// --old-daemon runs a build of the design that compresses inline with gzip
// next to this one (it needs gzip on PATH).
#include "bench/options.h"
#include "bench/proc_watch.h"
#include "files/layout.h"
#include "sim/device.h"
#include "sim/entry.h"
#include "sim/launcher.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef MORVEX_BINARY
#define MORVEX_BINARY "morvex"
#endif
#ifndef MORVEX_EMULATOR
#define MORVEX_EMULATOR ""
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using Seconds = std::chrono::duration<double>;

constexpr double kMiB = 1048576.0;
constexpr size_t kPayloadBytes = 110;       // priority, tag, NUL, message, NUL
constexpr double kLineBytes = 146;          // what threadtime makes of one, near enough
constexpr const char *kTag = "Bench";
constexpr const char *kRotationMessage = "morvex_logfile_max=";
constexpr const char *kWaitMessage = " waited ";
constexpr uid_t kLogUid = 1007;

struct Options {
    std::vector<double> rates = {5000, 10000, 20000, 40000};
    double mib = 40;
    double first_read_mib = 50;
    int earlier_sets = 0;
    std::string daemon = MORVEX_BINARY;
    std::string old_daemon;
    std::string emulator = MORVEX_EMULATOR;
    std::vector<std::string> locations = {"internal", "card"};
    bool loss = true;
    bool first_read = true;
    bool uptime = true;
    bool keep = false;
    sim::Platform platform = sim::Platform::legacy;
    bool restart = false;   // SIGTERM and a new start when half the entries are out
    Millis stall = Millis(300000);
};

struct Design {
    std::string name;
    std::string binary;
};

struct LossRun {
    std::string design;
    std::string location;
    double offered = 0;
    double achieved = 0;
    uint64_t entries = 0;
    uint64_t lost = 0;
    uint64_t lost_main = 0;
    uint64_t delivered = 0;
    uint64_t stored = 0;
    uint64_t doubled = 0;
    double written_mib = 0;
    size_t rotations = 0;
    size_t waits = 0;
    size_t peak_ring_main = 0;
    std::string error;
};

struct UptimeRun {
    std::string design;
    long counter = 0;      // the rotation count at start
    size_t rotations = 0;
    double longest_stall_ms = 0;
    double median_stall_ms = 0;
    uint64_t lost = 0;
    std::string error;
};

struct FirstRead {
    std::string design;
    std::string location;
    double set_mib = 0;
    int sets = 0;
    double first_read_s = 0;
    double compressed_s = 0;
    std::string error;
};

const bench::CommandLine kCommandLine = {
    "morvex-bench-loss",
    "usage: morvex-bench-loss [--rates R,R,...] [--mib N] [--first-read-mib N] [--earlier-sets N]\n"
    "                         [--daemon PATH] [--old-daemon PATH] [--emulator WORDS]\n"
    "                         [--only internal|card] [--no-loss] [--no-first-read] [--no-uptime]\n"
    "                         [--platform legacy|logd] [--restart] [--keep]\n",
};

Options parse_options(int argc, char **argv)
{
    Options o;
    const bench::CommandLine &line = kCommandLine;
    auto positive = [&](const char *v, const char *option) { return bench::positive_value(line, v, option); };
    bench::parse_command_line(
        argc, argv, line,
        {
            bench::with_value("--rates",
                              [&](const char *v) {
                                  o.rates.clear();
                                  std::stringstream list(v);
                                  for (std::string r; std::getline(list, r, ',');)
                                      o.rates.push_back(positive(r.c_str(), "--rates"));
                              }),
            bench::with_value("--mib", [&](const char *v) { o.mib = positive(v, "--mib"); }),
            bench::with_value("--first-read-mib",
                              [&](const char *v) { o.first_read_mib = positive(v, "--first-read-mib"); }),
            bench::with_value("--earlier-sets",
                              [&](const char *v) { o.earlier_sets = static_cast<int>(positive(v, "--earlier-sets")); }),
            bench::text("--daemon", &o.daemon),
            bench::text("--old-daemon", &o.old_daemon),
            bench::text("--emulator", &o.emulator),
            bench::with_value("--only",
                              [&](const char *v) {
                                  std::string where = v;
                                  if (where != "internal" && where != "card")
                                      bench::usage_exit(line, "--only takes internal or card");
                                  o.locations = {where};
                              }),
            bench::flag("--no-loss", [&] { o.loss = false; }),
            bench::flag("--no-first-read", [&] { o.first_read = false; }),
            bench::flag("--no-uptime", [&] { o.uptime = false; }),
            bench::flag("--keep", [&] { o.keep = true; }),
            bench::platform(line, &o.platform),
            bench::flag("--restart", [&] { o.restart = true; }),
        });
    if (o.rates.empty())
        bench::usage_exit(line, "--rates needs at least one rate");
    return o;
}

// Entries as a busy device writes them: three in four on main, the rest on
// radio and system; each message numbered, and each entry a microsecond
// after the one before, as writers' clocks tell them apart.
struct Traffic {
    std::vector<sim::Stream> streams;
    std::vector<std::string> entries;
};

Traffic make_traffic(uint64_t count)
{
    Traffic t;
    t.streams.reserve(count);
    t.entries.reserve(count);
    const size_t message_bytes = kPayloadBytes - strlen(kTag) - 3;
    for (uint64_t i = 0; i < count; i++) {
        unsigned slot = static_cast<unsigned>(i % 20);
        t.streams.push_back(slot < 2 ? sim::Stream::radio : slot < 5 ? sim::Stream::system : sim::Stream::main);
        char head[32];
        snprintf(head, sizeof head, "seq=%010" PRIu64 " ", i);
        std::string message = head;
        message.resize(message_bytes, 'l');
        sim::EntryOrigin origin;
        origin.sec += static_cast<int32_t>(i / 1000000);
        origin.nsec = static_cast<int32_t>(i % 1000000) * 1000;
        t.entries.push_back(sim::text_entry(4, kTag, message, origin));
    }
    return t;
}

std::string make_root()
{
    char tmpl[] = "/tmp/mvl.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    chmod(tmpl, 0755);
    return tmpl;
}

struct Setup {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string log_dir;
};

Setup setup_for(sim::Device &dev, const std::string &location)
{
    if (location == "internal") {
        dev.make_logger_dir();
        return {{"-c", "mrsek"}, {}, dev.path("data/logger")};
    }
    std::string card = dev.make_card(dev.path("card"));
    return {{"-c", "mrsek", "-x"}, {{"SECONDARY_STORAGE", card}}, card + "/logger"};
}

std::unique_ptr<sim::Process> start(const Options &o, const Design &d, sim::Device &dev, const Setup &s,
                                    const std::string &out)
{
    sim::Launch launch;
    launch.program = d.binary;
    launch.args = s.args;
    launch.env = {{"MORVEX_SYSROOT", dev.sysroot()}, {"TZ", "UTC"}};
    launch.env.insert(launch.env.end(), s.env.begin(), s.env.end());
    launch.unset_env = {"EXTERNAL_STORAGE", "SECONDARY_STORAGE"};
    launch.emulator = o.emulator;
    launch.stdout_path = out + ".stdout";
    launch.stderr_path = out + ".stderr";
    return std::make_unique<sim::Process>(launch);
}

bool wait_for(sim::Process &p, Millis timeout, const std::function<bool()> &done)
{
    auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (!p.running() || Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(Millis(2));
    }
    return true;
}

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A plain file of the stored layout of `kind`.
bool is_plain(const std::string &name, int kind)
{
    StoredName parsed;
    return parse_file_name(name.c_str(), name.size(), &parsed) == 0 && parsed.kind == kind &&
           parsed.form == FORM_PLAIN;
}

// Plain files an unfinished compression leaves: backups, working files in a
// set, temporary outputs.
bool compression_pending(const std::string &log_dir)
{
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(log_dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        bool in_set = it->path().parent_path() != fs::path(log_dir);
        if (ends_with(name, TEMP_SUFFIX) || is_plain(name, NAME_BACKUP) || (in_set && is_plain(name, NAME_WORKING)))
            return true;
    }
    // A walk cut short (a set removed under it by the daemon's pruning) has
    // not seen everything: looked at again.
    return static_cast<bool>(ec);
}

struct Text {
    uint64_t lines = 0;
    uint64_t bytes = 0;
    uint64_t doubled = 0;          // lines whose seq= was stored before
    std::vector<uint8_t> seen;     // by seq=: stored at least once
};

// The text a file holds, decompressed (gzread passes plain files through),
// and the entries' numbers in it.
void add_text(const std::string &path, Text *t)
{
    gzFile f = gzopen(path.c_str(), "rb");
    if (f == nullptr)
        return;
    char buf[65536];
    std::string line;
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) {
        t->lines += static_cast<uint64_t>(std::count(buf, buf + n, '\n'));
        t->bytes += static_cast<uint64_t>(n);
        for (int i = 0; i < n; i++) {
            if (buf[i] != '\n') {
                line += buf[i];
                continue;
            }
            size_t at = line.find("seq=");
            if (at != std::string::npos) {
                uint64_t seq = std::strtoull(line.c_str() + at + 4, nullptr, 10);
                if (seq < t->seen.size()) {
                    t->doubled += t->seen[seq];
                    t->seen[seq] = 1;
                }
            }
            line.clear();
        }
    }
    gzclose(f);
}

// Everything stored below the log directory, once the compressions are done.
Text stored_text(const std::string &log_dir, uint64_t entries)
{
    Text t;
    t.seen.assign(entries, 0);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(log_dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec) && !ends_with(it->path().string(), TEMP_SUFFIX) &&
            it->path().filename().string().find("log.") != std::string::npos)
            add_text(it->path().string(), &t);
    return t;
}

// "" once the daemon reads all four logger devices, else what it never
// opened (and it is stopped).
// Until every stream has had `count` readers since the device began (a
// second start of the daemon is the second reader).
std::string wait_readers(sim::Device &dev, sim::Process &p, uint64_t count = 1)
{
    for (sim::Stream s : sim::kStreams) {
        if (!wait_for(p, Millis(60000), [&] { return dev.wait_reader(s, Millis(0), count); })) {
            p.stop(Millis(10000));
            return std::string("never opened ") + sim::stream_name(s);
        }
    }
    return "";
}

// Writes every entry due by now at `rate` entries/s since `t0`, whatever
// the rings hold; `*next` is the first one not written yet.
void feed_due(sim::Device &dev, const Traffic &traffic, Clock::time_point t0, double rate, size_t *next)
{
    double due = Seconds(Clock::now() - t0).count() * rate;
    size_t until = std::min(traffic.entries.size(), static_cast<size_t>(due) + 1);
    for (; *next < until; ++*next)
        dev.write_raw(traffic.streams[*next], traffic.entries[*next]);
}

LossRun measure_loss(const Options &o, const Design &d, const std::string &root, const std::string &location,
                     double rate, const Traffic &traffic)
{
    LossRun r;
    r.design = d.name;
    r.location = location;
    r.offered = rate;
    r.entries = traffic.entries.size();
    std::string dir = root + "/" + d.name + "-" + location + "-" + std::to_string(static_cast<long>(rate));
    fs::create_directories(dir);
    chmod(dir.c_str(), 0755);
    sim::Device dev(dir, o.platform);
    Setup setup = setup_for(dev, location);
    std::unique_ptr<sim::Process> p = start(o, d, dev, setup, dir);
    r.error = wait_readers(dev, *p);
    if (!r.error.empty())
        return r;
    bool restarted = !o.restart;

    // Bursts every millisecond of what is due by then, whatever the rings
    // hold: nothing waits for the reader.
    auto t0 = Clock::now();
    size_t next = 0;
    while (next < traffic.entries.size()) {
        feed_due(dev, traffic, t0, rate, &next);
        if (!restarted && next >= traffic.entries.size() / 2) {
            // The apps write on while the daemon ends (SIGTERM) and starts again.
            restarted = true;
            std::atomic<bool> back{false};
            std::unique_ptr<sim::Process> again;
            std::thread restart([&] {
                p->stop(o.stall);
                again = start(o, d, dev, setup, dir + ".2");
                back = true;
            });
            while (!back) {
                feed_due(dev, traffic, t0, rate, &next);
                std::this_thread::sleep_for(Millis(1));
            }
            restart.join();
            p = std::move(again);
            r.error = wait_readers(dev, *p, 2);
            if (!r.error.empty())
                return r;
        }
        sim::Report rep = dev.report();
        r.peak_ring_main = std::max<size_t>(r.peak_ring_main, rep.streams[0].ring_bytes);
        std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(
                                               Seconds((static_cast<double>(next) + 1) / rate)));
    }
    r.achieved = static_cast<double>(r.entries) / Seconds(Clock::now() - t0).count();
    if (!wait_for(*p, o.stall, [&] { return dev.wait_all_drained(Millis(0)); })) {
        r.error = "the daemon stopped reading";
        p->stop(Millis(10000));
        return r;
    }
    // The compressions may still run; the figures wait for them.
    if (!wait_for(*p, o.stall, [&] { return !compression_pending(setup.log_dir) && !has_children(p->pid()); }) ||
        !wait_cpu_quiet(p->pid(), o.stall)) {
        r.error = "the compressions never ended";
        p->stop(Millis(10000));
        return r;
    }
    sim::Report rep = dev.report();
    for (const sim::StreamCounters &c : rep.streams) {
        r.lost += c.entries_dropped;
        r.delivered += c.entries_delivered;
    }
    r.lost_main = rep.streams[0].entries_dropped;
    sim::ExitStatus st = p->stop(o.stall);
    if (!st.exited || st.code != 1)
        r.error = "SIGTERM ended it with " + st.text();
    std::string err = p->stderr_text();
    for (size_t at = err.find(kRotationMessage); at != std::string::npos; at = err.find(kRotationMessage, at + 1))
        r.rotations++;
    for (size_t at = err.find(kWaitMessage); at != std::string::npos; at = err.find(kWaitMessage, at + 1))
        r.waits++;
    Text stored = stored_text(setup.log_dir, traffic.entries.size());
    r.stored = stored.lines;
    r.doubled = stored.doubled;
    r.written_mib = static_cast<double>(stored.bytes) / kMiB;
    return r;
}

// An earlier run's working set of `mib` MiB, owned as the daemon leaves it.
void plant_earlier_set(const std::string &log_dir, double mib)
{
    mkdir(log_dir.c_str(), 0750);
    const double shares[] = {0.8, 0.05, 0.05, 0.05, 0.05};
    const int streams[] = {STREAM_MAIN, STREAM_RADIO, STREAM_EVENTS, STREAM_SYSTEM, STREAM_KERNEL};
    uint64_t n = 0;
    for (int i = 0; i < 5; i++) {
        std::string path = log_dir + "/" + stream_table[streams[i]].file;
        std::ofstream out(path, std::ios::binary);
        uint64_t goal = static_cast<uint64_t>(shares[i] * mib * kMiB);
        std::string chunk;
        for (uint64_t written = 0; written < goal; written += chunk.size()) {
            chunk.clear();
            for (int line = 0; line < 512; line++) {
                char text[200];
                int len = snprintf(text, sizeof text,
                                   "06-10 06:13:20.000  1234  1234 I %-8s: seq=%010" PRIu64
                                   " an entry of the run before this boot, %s\n",
                                   "Earlier", n++, "of about the size a busy device writes");
                chunk.append(text, static_cast<size_t>(len));
            }
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
        out.close();
        chmod(path.c_str(), 0640);
        if (geteuid() == 0)
            chown(path.c_str(), kLogUid, kLogUid);
    }
    if (geteuid() == 0)
        chown(log_dir.c_str(), kLogUid, kLogUid);
}

// Archive sets No.1 to No.`count` of earlier runs, one small backup in each,
// for the start to prune (the daemon keeps 10 by default).
void plant_archive_sets(const std::string &log_dir, int count)
{
    struct tm stamp = {};
    stamp.tm_year = 2024 - 1900;
    stamp.tm_mday = 1;
    for (int k = 1; k <= count; k++) {
        char name[64];
        format_set_name(name, sizeof name, k, stamp);
        std::string set = log_dir + "/" + name;
        mkdir(set.c_str(), 0750);
        std::string file = set + "/" + stream_table[STREAM_MAIN].file + COMPRESSED_SUFFIX;
        std::ofstream(file, std::ios::binary) << std::string(4096, 'x');
        if (geteuid() == 0) {
            chown(file.c_str(), kLogUid, kLogUid);
            chown(set.c_str(), kLogUid, kLogUid);
        }
    }
}

FirstRead measure_first_read(const Options &o, const Design &d, const std::string &root, const std::string &location)
{
    FirstRead r;
    r.design = d.name;
    r.location = location;
    r.set_mib = o.first_read_mib;
    std::string dir = root + "/" + d.name + "-" + location + "-first-read";
    fs::create_directories(dir);
    chmod(dir.c_str(), 0755);
    sim::Device dev(dir, o.platform);
    Setup setup = setup_for(dev, location);
    plant_earlier_set(setup.log_dir, o.first_read_mib);
    plant_archive_sets(setup.log_dir, o.earlier_sets);
    r.sets = o.earlier_sets;
    // Waiting in the ring for the first read.
    dev.write_text(sim::Stream::main, 4, kTag, "the first entry of this boot");
    sync();
    auto t0 = Clock::now();
    std::unique_ptr<sim::Process> p = start(o, d, dev, setup, dir);
    if (!wait_for(*p, o.stall, [&] { return dev.wait_drained(sim::Stream::main, Millis(0)); })) {
        r.error = "never read";
        p->stop(Millis(10000));
        return r;
    }
    r.first_read_s = Seconds(Clock::now() - t0).count();
    if (!wait_for(*p, o.stall, [&] { return !compression_pending(setup.log_dir) && !has_children(p->pid()); }))
        r.error = "the earlier set was never compressed";
    r.compressed_s = Seconds(Clock::now() - t0).count();
    p->stop(o.stall);
    return r;
}

// The rotation count where a long uptime leaves it, for the daemon's host
// setting; 0 leaves the daemon as it starts.
void set_backup_counter(sim::Device &dev, long counter)
{
    if (counter > 0)
        dev.write_file("morvex-host/backup-counter", std::to_string(counter));
}

// A card with a 1 MiB limit and entries at a fixed rate, without
// back-pressure, for a few seconds: a rotation every third of a second or
// so. Sampled every millisecond, a stall is a time during which main's ring
// held entries and the daemon read none; the longest one and the median of
// the stalls longer than 5 ms are kept (the rotations' own, as a rule).
UptimeRun measure_uptime(const Options &o, const Design &d, const std::string &root, long counter)
{
    constexpr double kRate = 20000;
    constexpr double kSeconds = 4;
    UptimeRun r;
    r.design = d.name;
    r.counter = counter;
    std::string dir = root + "/" + d.name + "-uptime-" + std::to_string(counter);
    fs::create_directories(dir);
    chmod(dir.c_str(), 0755);
    sim::Device dev(dir);
    std::string card = dev.make_card(dev.path("card"));
    Setup setup = {{"-c", "mrsek", "-x", "-s", "1"}, {{"SECONDARY_STORAGE", card}}, card + "/logger"};
    set_backup_counter(dev, counter);
    std::unique_ptr<sim::Process> p = start(o, d, dev, setup, dir);
    r.error = wait_readers(dev, *p);
    if (!r.error.empty())
        return r;
    Traffic traffic = make_traffic(static_cast<uint64_t>(kRate * kSeconds));
    std::vector<double> stalls;
    auto t0 = Clock::now();
    auto last_read = t0;
    uint64_t delivered = 0;
    double stall_ms = 0;
    size_t next = 0;
    while (next < traffic.entries.size()) {
        feed_due(dev, traffic, t0, kRate, &next);
        sim::Report rep = dev.report();
        auto now = Clock::now();
        if (rep.streams[0].entries_delivered != delivered || rep.streams[0].ring_bytes == 0) {
            if (stall_ms > 5)
                stalls.push_back(stall_ms);
            delivered = rep.streams[0].entries_delivered;
            last_read = now;
            stall_ms = 0;
        } else {
            stall_ms = std::chrono::duration<double, std::milli>(now - last_read).count();
            r.longest_stall_ms = std::max(r.longest_stall_ms, stall_ms);
        }
        std::this_thread::sleep_for(Millis(1));
    }
    if (stall_ms > 5)
        stalls.push_back(stall_ms);   // one that lasted to the end of the feed
    if (!wait_for(*p, o.stall, [&] { return dev.wait_all_drained(Millis(0)); }))
        r.error = "the daemon stopped reading";
    for (const sim::StreamCounters &c : dev.report().streams)
        r.lost += c.entries_dropped;
    p->stop(o.stall);
    std::string err = p->stderr_text();
    for (size_t at = err.find(kRotationMessage); at != std::string::npos; at = err.find(kRotationMessage, at + 1))
        r.rotations++;
    if (!stalls.empty()) {
        std::sort(stalls.begin(), stalls.end());
        r.median_stall_ms = stalls[stalls.size() / 2];
    }
    return r;
}

void print_uptime(const std::vector<UptimeRun> &runs)
{
    printf("\n%-6s %14s %5s %16s %16s %8s\n", "design", "count at start", "rot.", "longest stall", "median stall",
           "lost");
    for (const UptimeRun &r : runs) {
        if (!r.error.empty()) {
            printf("%-6s %14ld FAILED: %s\n", r.design.c_str(), r.counter, r.error.c_str());
            continue;
        }
        char median[32] = "none over 5 ms";
        if (r.median_stall_ms > 0)
            snprintf(median, sizeof median, "%.1f ms", r.median_stall_ms);
        printf("%-6s %14ld %5zu %13.1f ms %16s %8" PRIu64 "\n", r.design.c_str(), r.counter, r.rotations,
               r.longest_stall_ms, median, r.lost);
    }
    printf("a card rotating at 1 MiB, 20,000 entries/s for 4 s; count at start: the daemon's rotation count (a\n"
           "host setting; it grows by 5 a rotation, so 100000 is 20,000 rotations in); stall: main's ring held\n"
           "entries and none was read (median of those over 5 ms); lost: entries the rings dropped\n");
}

void print_loss(const std::vector<LossRun> &runs)
{
    printf("\n%-6s %-9s %9s %10s %8s %9s %8s %8s %9s %5s %6s %10s %7s\n", "design", "storage", "offered/s",
           "achieved/s", "entries", "text MiB", "lost", "lost %", "main lost", "rot.", "waits", "peak ring", "stored");
    for (const LossRun &r : runs) {
        if (!r.error.empty()) {
            printf("%-6s %-9s %9.0f FAILED: %s\n", r.design.c_str(), r.location.c_str(), r.offered, r.error.c_str());
            continue;
        }
        printf("%-6s %-9s %9.0f %10.0f %8" PRIu64 " %9.1f %8" PRIu64 " %7.2f%% %8.2f%% %5zu %6zu %6zu KiB %7s\n",
               r.design.c_str(), r.location.c_str(), r.offered, r.achieved, r.entries, r.written_mib, r.lost,
               100.0 * static_cast<double>(r.lost) / static_cast<double>(r.entries),
               100.0 * static_cast<double>(r.lost_main) / (0.75 * static_cast<double>(r.entries)), r.rotations,
               r.waits, r.peak_ring_main / 1024,
               r.doubled > 0 ? "DOUBLED" : r.stored + r.lost == r.entries ? "all" : "MISSING");
    }
    printf("lost: entries the simulated rings dropped; waits: rotations that waited\n"
           "for the previous compression of their file; peak ring: the most main's 256 KiB ring held; stored: every\n"
           "entry not lost is a line in its files, none twice; text MiB: what the files hold, decompressed\n");
}

void print_first_reads(const std::vector<FirstRead> &reads)
{
    printf("\n%-6s %-9s %12s %5s %20s %22s\n", "design", "storage", "earlier set", "sets", "exec to first read",
           "set compressed after");
    for (const FirstRead &r : reads) {
        if (!r.error.empty()) {
            printf("%-6s %-9s FAILED: %s\n", r.design.c_str(), r.location.c_str(), r.error.c_str());
            continue;
        }
        printf("%-6s %-9s %8.1f MiB %5d %18.3f s %20.2f s\n", r.design.c_str(), r.location.c_str(), r.set_mib,
               r.sets, r.first_read_s, r.compressed_s);
    }
}

void print_known_figures()
{
    printf("\nthe inline-gzip design as first measured (Release build, ~110-byte entries, no back-pressure):\n"
           "  20,000 entries/s over 40 MiB on internal storage (4 rotations): 5,127 entries lost; on a card: 0\n"
           "  10,000 entries/s on internal storage (morvex-sim --rate): 2 %% of main lost\n"
           "  earlier 39 MiB working set on the secondary card: 1.8 s from exec to the first read (0.01 s empty)\n");
}

int run(const Options &o)
{
    std::vector<Design> designs = {{"new", o.daemon}};
    if (!o.old_daemon.empty())
        designs.push_back({"gzip", o.old_daemon});
    std::string root = make_root();
    printf("machine: %s%s%s\n", machine_text().c_str(), o.emulator.empty() ? "" : ", daemon under ",
           o.emulator.c_str());
    // A little over the amount asked for, so that 40 MiB make four rotations
    // of 10 MiB.
    uint64_t count = static_cast<uint64_t>(o.mib * 1.05 * kMiB / kLineBytes);
    printf("traffic: %" PRIu64 " entries of %zu payload bytes (75%% main, 10%% radio, 15%% system), ~%.0f MiB of text\n",
           count, kPayloadBytes, o.mib * 1.05);
    fflush(stdout);
    Traffic traffic = make_traffic(count);

    std::vector<LossRun> runs;
    std::vector<FirstRead> reads;
    for (const Design &d : designs) {
        for (const std::string &location : o.locations) {
            if (o.loss) {
                for (double rate : o.rates) {
                    runs.push_back(measure_loss(o, d, root, location, rate, traffic));
                    fprintf(stderr, "%s %s %.0f/s: lost %" PRIu64 " %s\n", d.name.c_str(), location.c_str(), rate,
                            runs.back().lost, runs.back().error.c_str());
                }
            }
            if (o.first_read)
                reads.push_back(measure_first_read(o, d, root, location));
        }
    }
    std::vector<UptimeRun> uptimes;
    for (const Design &d : designs) {
        for (long counter : {0L, 100000L}) {
            if (!o.uptime)
                break;
            uptimes.push_back(measure_uptime(o, d, root, counter));
            fprintf(stderr, "%s uptime %ld: longest stall %.1f ms %s\n", d.name.c_str(), counter,
                    uptimes.back().longest_stall_ms, uptimes.back().error.c_str());
        }
    }
    if (o.loss)
        print_loss(runs);
    if (o.first_read)
        print_first_reads(reads);
    if (o.uptime)
        print_uptime(uptimes);
    print_known_figures();
    if (o.keep) {
        printf("kept %s\n", root.c_str());
    } else {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    for (const LossRun &r : runs)
        if (!r.error.empty())
            return 1;
    for (const FirstRead &r : reads)
        if (!r.error.empty())
            return 1;
    for (const UptimeRun &r : uptimes)
        if (!r.error.empty())
            return 1;
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        return run(parse_options(argc, argv));
    } catch (const std::exception &e) {
        fprintf(stderr, "morvex-bench-loss: %s\n", e.what());
        return 1;
    }
}
