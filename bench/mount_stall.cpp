// How long the event loop stops reading when a card is mounted while a large
// backup of that card is being compressed. Logging sits on the external
// card, reached as a fall-back (the secondary card was badly removed), so the
// external card's own mount broadcast archives it; its working file is an
// earlier run's of --mib MiB, and the first rotation (-s 1) makes it a
// backup of that size, which the child compresses. While it does, the
// broadcast comes; from then on one entry at a time is written and the time
// until the daemon has read it is taken, until the compression has ended.
// The longest of those is the loop's longest stall.
//
//   morvex-bench-mount-stall [--mib 50] [--runs 3] [--daemon PATH] [--old-daemon PATH]
//                            [--emulator WORDS] [--no-mount] [--keep]
//
// --no-mount leaves the broadcast out: the stalls that the compression and
// the machine alone give, the floor of the figure.
#include "bench/options.h"
#include "files/layout.h"
#include "sim/device.h"
#include "sim/launcher.h"
#include "sim/volume.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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
using MillisF = std::chrono::duration<double, std::milli>;

constexpr double kMiB = 1048576.0;
constexpr uid_t kLogUid = 1007;
constexpr const char *kTag = "Bench";

struct Options {
    double mib = 50;
    int runs = 3;
    std::string daemon = MORVEX_BINARY;
    std::string old_daemon;
    std::string emulator = MORVEX_EMULATOR;
    bool keep = false;
    bool mount = true;   // --no-mount: the same without the broadcast, the floor the machine gives
};

struct Result {
    std::string design;
    double longest_ms = 0;
    double median_ms = 0;
    size_t probes = 0;
    double compression_s = 0;
    std::string error;
};

void own(const std::string &path)
{
    if (geteuid() == 0 && chown(path.c_str(), kLogUid, kLogUid) != 0)
        throw std::runtime_error("chown " + path + ": " + strerror(errno));
}

// The earlier run's log directory on the card: a main file of `mib` MiB and
// the four others empty.
void plant_earlier_run(const std::string &log_dir, double mib)
{
    mkdir(log_dir.c_str(), 0750);
    own(log_dir);
    for (const char *s : {"main", "radio", "events", "system", "kernel"}) {
        std::string path = log_dir + "/log." + s + ".txt";
        std::ofstream out(path, std::ios::binary);
        if (std::string(s) == "main") {
            // Lines that differ as a device's do (times, ids, values), so
            // that they compress at about the rate real logs do.
            static const char *words[] = {"binder", "wakelock", "released", "acquired", "window", "focus",
                                          "surface", "layer", "battery", "level", "scan", "result", "ok",
                                          "timeout", "sync", "account", "alarm", "job", "started", "done"};
            uint32_t seed = 20140305;
            auto next = [&] { return seed = seed * 1103515245u + 12345u; };
            std::string chunk;
            for (uint64_t n = 0, written = 0; written < static_cast<uint64_t>(mib * kMiB); n++) {
                char text[240];
                int len = snprintf(text, sizeof text,
                                   "06-10 %02u:%02u:%02u.%03u %5u %5u I %-8s: seq=%010" PRIu64 " %s %s %u %s 0x%08x\n",
                                   next() % 24, next() % 60, next() % 60, next() % 1000, next() % 30000,
                                   next() % 30000, words[next() % 20], n, words[next() % 20], words[next() % 20],
                                   next() % 100000, words[next() % 20], next());
                chunk.append(text, static_cast<size_t>(len));
                if (chunk.size() > 65536) {
                    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                    written += chunk.size();
                    chunk.clear();
                }
            }
        }
        out.close();
        chmod(path.c_str(), 0640);
        own(path);
    }
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool wait_until(sim::Process &p, Millis timeout, const std::function<bool()> &done)
{
    auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (!p.running() || Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(Millis(1));
    }
    return true;
}

Result measure(const Options &o, const std::string &design, const std::string &binary, const std::string &dir)
{
    Result r;
    r.design = design;
    fs::create_directories(dir);
    chmod(dir.c_str(), 0755);
    sim::Device dev(dir);
    dev.write_file("morvex-host/quiet-timeout-ms", "20");
    std::string external = dev.make_card(dev.path("storage/sdcard0"));
    std::string secondary = dev.make_card(dev.path("storage/sdcard1"));
    std::string log_dir = external + "/logger";
    plant_earlier_run(log_dir, o.mib);

    sim::Launch launch;
    launch.program = binary;
    launch.args = {"-c", "m", "-x", "-s", "1"};
    launch.env = {{"MORVEX_SYSROOT", dev.sysroot()},
                  {"TZ", "UTC"},
                  {"EXTERNAL_STORAGE", external},
                  {"SECONDARY_STORAGE", secondary}};
    launch.emulator = o.emulator;
    launch.stdout_path = dir + "/daemon.stdout";
    launch.stderr_path = dir + "/daemon.stderr";
    sim::Process p(launch);
    if (!dev.wait_reader(sim::Stream::main, Millis(30000)) || !dev.wait_volume_connections(1, Millis(30000))) {
        r.error = "the daemon never got ready";
        return r;
    }
    dev.send_volume(sim::volume_bad_removal_message(secondary));
    dev.wait_volume_flushed(Millis(30000));

    // A little over the 1 MiB limit: the rotation makes the earlier run's
    // file (and this) a backup, and the child compresses it.
    const std::string message(400, 'r');
    char backup[STORED_NAME_MAX + 1];
    format_backup_name(backup, sizeof backup, 0, STREAM_MAIN, FORM_PLAIN);
    const std::string held = log_dir + "/" + backup;
    for (size_t sent = 0; sent < static_cast<size_t>(1.2 * kMiB) && !exists(held); sent += message.size() + 64) {
        dev.wait_room(sim::Stream::main, message.size() + 64, Millis(30000));
        dev.write_text(sim::Stream::main, 4, kTag, message);
    }
    if (!wait_until(p, Millis(60000), [&] { return exists(held + TEMP_SUFFIX); })) {
        r.error = "no compression of the backup was seen";
        p.stop(Millis(30000));
        return r;
    }

    auto compressing_since = Clock::now();
    if (o.mount)
        dev.send_volume(sim::volume_state_message(external, 3, 4));
    std::vector<double> latencies;
    auto until = Clock::now() + Millis(120000);
    while (Clock::now() < until && (exists(held) || exists(held + TEMP_SUFFIX))) {
        dev.write_text(sim::Stream::main, 4, kTag, "probe");
        auto t0 = Clock::now();
        if (!dev.wait_drained(sim::Stream::main, Millis(60000))) {
            r.error = "a probe was never read";
            break;
        }
        latencies.push_back(MillisF(Clock::now() - t0).count());
        std::this_thread::sleep_for(Millis(1));
    }
    r.compression_s = std::chrono::duration<double>(Clock::now() - compressing_since).count();
    p.stop(Millis(30000));
    if (latencies.empty()) {
        if (r.error.empty())
            r.error = "no probe";
        return r;
    }
    r.probes = latencies.size();
    r.longest_ms = *std::max_element(latencies.begin(), latencies.end());
    std::sort(latencies.begin(), latencies.end());
    r.median_ms = latencies[latencies.size() / 2];
    return r;
}

int run(const Options &o)
{
    char tmpl[] = "/tmp/mvl.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    chmod(tmpl, 0755);
    std::string root = tmpl;
    std::vector<std::pair<std::string, std::string>> designs = {{"this", o.daemon}};
    if (!o.old_daemon.empty())
        designs.push_back({"old", o.old_daemon});
    printf("%s while a %.0f MiB backup compresses on a card (%d runs each)\n", o.mount ? "card mount" : "no mount",
           o.mib, o.runs);
    printf("%-8s %4s %12s %12s %8s %14s\n", "design", "run", "longest ms", "median ms", "probes", "compression s");
    int failed = 0;
    for (const auto &d : designs) {
        for (int i = 0; i < o.runs; i++) {
            Result r = measure(o, d.first, d.second, root + "/" + d.first + "-" + std::to_string(i));
            if (!r.error.empty()) {
                printf("%-8s %4d  %s\n", d.first.c_str(), i + 1, r.error.c_str());
                failed = 1;
                continue;
            }
            printf("%-8s %4d %12.1f %12.2f %8zu %14.2f\n", d.first.c_str(), i + 1, r.longest_ms, r.median_ms,
                   r.probes, r.compression_s);
        }
    }
    printf("longest: the most any one entry waited to be read from the broadcast until the compression ended\n");
    if (!o.keep)
        fs::remove_all(root);
    else
        printf("kept: %s\n", root.c_str());
    return failed;
}

}  // namespace

const bench::CommandLine kCommandLine = {
    "morvex-bench-mount-stall",
    "usage: morvex-bench-mount-stall [--mib 50] [--runs 3] [--daemon PATH] [--old-daemon PATH] "
    "[--emulator WORDS] [--no-mount] [--keep]\n",
};

int main(int argc, char **argv)
{
    Options o;
    const bench::CommandLine &line = kCommandLine;
    bench::parse_command_line(
        argc, argv, line,
        {
            bench::with_value("--mib", [&](const char *v) { o.mib = bench::positive_value(line, v, "--mib"); }),
            bench::with_value("--runs",
                              [&](const char *v) { o.runs = static_cast<int>(bench::count_value(line, v, "--runs")); }),
            bench::text("--daemon", &o.daemon),
            bench::text("--old-daemon", &o.old_daemon),
            bench::text("--emulator", &o.emulator),
            bench::flag("--keep", [&] { o.keep = true; }),
            bench::flag("--no-mount", [&] { o.mount = false; }),
        });
    if (o.mib <= 0 || o.runs <= 0)
        bench::usage_exit(line, "--mib and --runs must be positive");
    try {
        return run(o);
    } catch (const std::exception &e) {
        fprintf(stderr, "morvex-bench-mount-stall: %s\n", e.what());
        return 1;
    }
}
