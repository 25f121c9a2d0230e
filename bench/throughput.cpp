// How fast the real daemon takes a device's logs, against the floor: a
// minimal reader with the daemon's I/O pattern and nothing else (see
// floor_reader.cpp). Each reader gets a fresh simulated device below
// /tmp/mvb.XXXXXX, the same generated traffic fed with back-pressure (the
// feeder waits while a ring lacks room, so the driver should drop nothing),
// and is measured from the first entry until it has read everything and
// ended at SIGTERM.
//
//   morvex-bench-throughput [--entries N] [--daemon PATH] [--floor-only|--daemon-only]
//                           [--seed S] [--emulator WORDS] [--keep]
//
// The daemon runs twice: on internal storage as configured by default (a
// 10 MiB limit, so the run includes rotations with gzip), and on a secondary
// card with -s 1000, where nothing rotates.
#include "bench/options.h"
#include "bench/proc_watch.h"
#include "sim/device.h"
#include "sim/generator.h"
#include "sim/launcher.h"
#include "sim/text.h"

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

int floor_reader_main(const char *sysroot, const char *outdir, bool log_service);

#ifndef MORVEX_BINARY
#define MORVEX_BINARY "morvex"
#endif
#ifndef MORVEX_EMULATOR
#define MORVEX_EMULATOR ""
#endif

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using Seconds = std::chrono::duration<double>;

// One kernel line rides along after this many logger entries.
constexpr uint64_t kEntriesPerKernelLine = 50;
constexpr size_t kHeaderSize = 20;
constexpr double kMiB = 1024.0 * 1024.0;

struct Options {
    uint64_t entries = 1000000;
    std::string daemon = MORVEX_BINARY;
    std::string emulator = MORVEX_EMULATOR;
    uint64_t seed = 1;
    bool run_daemon = true;
    bool run_floor = true;
    bool keep = false;
    sim::Platform platform = sim::Platform::legacy;
    // Generous, for runs under qemu: a reader that takes nothing for this
    // long has stalled.
    Millis stall = Millis(120000);
};

struct Traffic {
    std::vector<sim::GeneratedEntry> entries;
    std::vector<std::string> kernel_lines;
    uint64_t per_stream[sim::kStreamCount] = {};
    uint64_t entry_bytes = 0;     // headers included
    uint64_t payload_bytes = 0;
    uint64_t kernel_bytes = 0;
};

// What the kernel says of a process at one moment.
struct ProcSample {
    char state = '?';
    uint64_t ticks = 0;          // utime + stime
    uint64_t child_ticks = 0;    // cutime + cstime: the gzip runs, once reaped
    uint64_t syscw = 0;          // its own threads' write calls...
    uint64_t wchar = 0;          // ...and bytes
    uint64_t child_wchar = 0;    // bytes its reaped children wrote
};

struct Result {
    std::string name;
    bool ok = false;
    std::string error;
    double wall_s = 0;
    ProcSample proc;
    uint64_t dropped_entries = 0;
    uint64_t dropped_kernel_bytes = 0;
    uint64_t files_bytes = 0;    // what the output directory holds at the end
    double feeder_cpu_s = 0;     // this process: generator copies and the simulated device
    std::string exit_text;
};

// A reader to measure: what to start and where its output lands.
struct Reader {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string output_dir;
};

const bench::CommandLine kCommandLine = {
    "morvex-bench-throughput",
    "usage: morvex-bench-throughput [--entries N] [--daemon PATH] [--floor-only|--daemon-only]\n"
    "                               [--seed S] [--emulator WORDS] [--platform legacy|logd] [--keep]\n",
};

Options parse_options(int argc, char **argv)
{
    Options o;
    const bench::CommandLine &line = kCommandLine;
    bench::parse_command_line(
        argc, argv, line,
        {
            bench::with_value("--entries",
                              [&](const char *v) { o.entries = bench::count_value(line, v, "--entries"); }),
            bench::text("--daemon", &o.daemon),
            bench::with_value("--seed", [&](const char *v) { o.seed = bench::count_value(line, v, "--seed"); }),
            bench::text("--emulator", &o.emulator),
            bench::flag("--floor-only", [&] { o.run_daemon = false; }),
            bench::flag("--daemon-only", [&] { o.run_floor = false; }),
            bench::flag("--keep", [&] { o.keep = true; }),
            bench::platform(line, &o.platform),
        });
    if (o.entries == 0)
        bench::usage_exit(line, "--entries must be at least 1");
    if (!o.run_daemon && !o.run_floor)
        bench::usage_exit(line, "--floor-only and --daemon-only exclude each other");
    return o;
}

Traffic generate(const Options &o)
{
    Traffic t;
    sim::Generator gen(o.seed);
    t.entries.reserve(o.entries);
    for (uint64_t i = 0; i < o.entries; i++) {
        t.entries.push_back(gen.next_entry());
        const sim::GeneratedEntry &e = t.entries.back();
        t.per_stream[static_cast<int>(e.stream)]++;
        t.entry_bytes += e.entry.size();
        t.payload_bytes += e.entry.size() - kHeaderSize;
    }
    for (uint64_t i = 0; i < o.entries / kEntriesPerKernelLine; i++) {
        t.kernel_lines.push_back(gen.next_kmsg_line());
        t.kernel_bytes += t.kernel_lines.back().size();
    }
    return t;
}

// A /proc file of a process that may have ended meanwhile: "" then.
std::string read_file(const std::string &path)
{
    try {
        return sim::read_whole_file(path);
    } catch (const std::runtime_error &) {
        return {};
    }
}

std::optional<ProcSample> sample(pid_t pid)
{
    std::string proc = "/proc/" + std::to_string(pid);
    std::string stat = read_file(proc + "/stat");
    // The command name may hold blanks and parentheses: fields count from
    // the last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    ProcSample s;
    std::string skip;
    uint64_t utime = 0, stime = 0, cutime = 0, cstime = 0;
    fields >> s.state;
    for (int field = 4; field <= 13; field++)
        fields >> skip;
    fields >> utime >> stime >> cutime >> cstime;
    if (!fields)
        return std::nullopt;
    s.ticks = utime + stime;
    s.child_ticks = cutime + cstime;
    // The process's own io file adds in what its reaped children wrote,
    // gzip's output among it; the files of its threads hold their own alone.
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator(proc + "/task", ec)) {
        std::istringstream io(read_file(task.path().string() + "/io"));
        std::string key;
        uint64_t value = 0;
        while (io >> key >> value) {
            if (key == "syscw:")
                s.syscw += value;
            else if (key == "wchar:")
                s.wchar += value;
        }
    }
    std::istringstream io(read_file(proc + "/io"));
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:")
            s.child_wchar = value > s.wchar ? value - s.wchar : 0;
    return s;
}

// Drained sockets only say that the reader took the last entry; it may still
// be formatting it, or compressing after the last flush. Quiet means no child
// and no CPU tick for a tenth of a second; `*settled` is when the quiet began,
// so that the time spent watching it is not charged to the reader.
std::optional<ProcSample> wait_quiet(pid_t pid, Millis timeout, Clock::time_point *settled)
{
    auto deadline = Clock::now() + timeout;
    *settled = Clock::now();
    std::optional<ProcSample> last = sample(pid);
    int still = 0;
    while (last && Clock::now() < deadline) {
        std::this_thread::sleep_for(Millis(20));
        std::optional<ProcSample> now = sample(pid);
        if (!now)
            return std::nullopt;
        bool busy = now->ticks != last->ticks || now->state == 'R' || has_children(pid);
        if (busy) {
            still = 0;
            *settled = Clock::now();
        } else if (++still >= 5) {
            return now;
        }
        last = now;
    }
    return last;
}

double cpu_seconds_self()
{
    rusage ru = {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

uint64_t tree_bytes(const std::string &dir)
{
    std::error_code ec;
    uint64_t total = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code fe;
        if (it->is_regular_file(fe))
            total += it->file_size(fe);
    }
    return total;
}

// Waits in short slices, so that a reader that died is noticed at once and
// not after the whole stall time.
bool wait_alive(sim::Process &proc, Millis timeout, const std::function<bool(Millis)> &done)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (done(Millis(100)))
            return true;
        if (!proc.running() || Clock::now() >= deadline)
            return false;
    }
}

// Every logger entry goes in only once its ring has room, so the driver
// never pushes one out; kernel lines likewise. False when the reader stalls.
bool feed(sim::Device &dev, sim::Process &proc, const Traffic &t, Millis stall, std::string *error)
{
    size_t next_kernel = 0;
    for (size_t i = 0; i < t.entries.size(); i++) {
        const sim::GeneratedEntry &e = t.entries[i];
        if (!wait_alive(proc, stall, [&](Millis m) { return dev.wait_room(e.stream, e.entry.size(), m); })) {
            *error = std::string("no room in ") + sim::stream_name(e.stream) + " at entry " + std::to_string(i);
            return false;
        }
        dev.write_raw(e.stream, e.entry);
        if ((i + 1) % kEntriesPerKernelLine == 0 && next_kernel < t.kernel_lines.size()) {
            const std::string &line = t.kernel_lines[next_kernel++];
            if (!wait_alive(proc, stall, [&](Millis m) { return dev.wait_kmsg_room(line.size(), m); })) {
                *error = "no room in the kernel log at entry " + std::to_string(i);
                return false;
            }
            dev.write_kmsg(line);
        }
    }
    return true;
}

Result measure(const Options &o, const Traffic &t, const std::string &root, const std::string &name,
               const std::function<Reader(sim::Device &)> &make_reader)
{
    Result r;
    r.name = name;
    std::string dir = root + "/" + name;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    chmod(dir.c_str(), 0755);
    sim::Device dev(dir, o.platform);
    Reader reader = make_reader(dev);

    sim::Launch launch;
    launch.program = reader.program;
    launch.args = reader.args;
    launch.env = {{"MORVEX_SYSROOT", dev.sysroot()}, {"TZ", "UTC"}};
    launch.env.insert(launch.env.end(), reader.env.begin(), reader.env.end());
    launch.unset_env = {"EXTERNAL_STORAGE", "SECONDARY_STORAGE"};
    launch.emulator = o.emulator;
    launch.stdout_path = dir + ".stdout";
    launch.stderr_path = dir + ".stderr";
    sim::Process proc(launch);

    auto fail = [&](const std::string &why) {
        r.error = why;
        std::string err = proc.stderr_text();
        if (!err.empty())
            r.error += "; its stderr: " + err.substr(0, 400);
        r.exit_text = proc.stop(Millis(10000)).text();
        return r;
    };
    for (sim::Stream s : sim::kStreams)
        if (!wait_alive(proc, Millis(30000), [&](Millis m) { return dev.wait_reader(s, m); }))
            return fail(std::string("never opened ") + sim::stream_name(s));

    double cpu0 = cpu_seconds_self();
    auto t0 = Clock::now();
    if (!feed(dev, proc, t, o.stall, &r.error))
        return fail(r.error);
    if (!wait_alive(proc, o.stall, [&](Millis m) { return dev.wait_all_drained(m); }) ||
        !wait_alive(proc, o.stall, [&](Millis m) { return dev.wait_kmsg_drained(m); }))
        return fail("the device was not drained");
    r.feeder_cpu_s = cpu_seconds_self() - cpu0;
    Clock::time_point settled;
    std::optional<ProcSample> before = wait_quiet(proc.pid(), o.stall, &settled);
    if (!before || !proc.running())
        return fail("the reader ended before SIGTERM");
    r.proc = *before;
    auto term = Clock::now();
    sim::ExitStatus st = proc.stop(o.stall);
    r.wall_s = Seconds((settled - t0) + (Clock::now() - term)).count();
    r.exit_text = st.text();

    sim::Report rep = dev.report();
    for (const sim::StreamCounters &c : rep.streams)
        r.dropped_entries += c.entries_dropped;
    r.dropped_kernel_bytes = rep.kernel.bytes_dropped;
    r.files_bytes = tree_bytes(reader.output_dir);
    r.ok = !st.timed_out;
    if (!r.ok)
        r.error = "did not end after SIGTERM";
    return r;
}

std::string self_path(const char *argv0)
{
    // The path we were started by first: under user-mode qemu what
    // /proc/self/exe names depends on the emulator.
    char buf[4096];
    if (strchr(argv0, '/') != nullptr && realpath(argv0, buf) != nullptr)
        return buf;
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n > 0) {
        buf[n] = '\0';
        return buf;
    }
    return argv0;
}

void print_traffic(const Options &o, const Traffic &t)
{
    printf("machine: %s%s%s\n", machine_text().c_str(), o.emulator.empty() ? "" : ", readers under ",
           o.emulator.c_str());
    printf("traffic: %" PRIu64 " logger entries (main %" PRIu64 ", radio %" PRIu64 ", events %" PRIu64
           ", system %" PRIu64 "), %.1f MiB with headers; %zu kernel lines, %.1f KiB; seed %" PRIu64 "\n",
           o.entries, t.per_stream[0], t.per_stream[1], t.per_stream[2], t.per_stream[3], t.entry_bytes / kMiB,
           t.kernel_lines.size(), t.kernel_bytes / 1024.0, o.seed);
}

// False when the floor's output is not what was fed in: then the device
// lost something, and no figure of the run can be trusted.
bool print_results(const Options &o, const Traffic &t, const std::vector<Result> &results)
{
    long hz = sysconf(_SC_CLK_TCK);
    double millions = static_cast<double>(o.entries) / 1e6;
    printf("\n%-16s %10s %9s %10s %11s %10s %9s %8s %7s %9s\n", "reader", "entries/s", "CPU s/1M", "gzip s/1M",
           "writes/MiB", "wrote MiB", "gzip MiB", "dropped", "wall s", "feeder s");
    for (const Result &r : results) {
        if (!r.ok) {
            printf("%-16s FAILED: %s (%s)\n", r.name.c_str(), r.error.c_str(), r.exit_text.c_str());
            continue;
        }
        double wrote = r.proc.wchar / kMiB;
        printf("%-16s %10.0f %9.2f %10.2f %11.1f %10.1f %9.1f %8" PRIu64 " %7.2f %9.2f\n", r.name.c_str(),
               o.entries / r.wall_s, r.proc.ticks / static_cast<double>(hz) / millions,
               r.proc.child_ticks / static_cast<double>(hz) / millions, wrote > 0 ? r.proc.syscw / wrote : 0.0,
               wrote, r.proc.child_wchar / kMiB, r.dropped_entries, r.wall_s, r.feeder_cpu_s);
        if (r.dropped_kernel_bytes > 0)
            printf("%-16s   the kernel log dropped %" PRIu64 " bytes\n", "", r.dropped_kernel_bytes);
    }

    bool complete = true;
    const Result *floor = nullptr;
    for (const Result &r : results)
        if (r.name == "floor" && r.ok)
            floor = &r;
    if (floor != nullptr) {
        uint64_t expected = t.payload_bytes + t.kernel_bytes;
        printf("\nfloor output: %" PRIu64 " of %" PRIu64 " payload and kernel bytes%s\n", floor->files_bytes,
               expected, floor->files_bytes == expected ? "" : "  <-- MISMATCH");
        complete = floor->files_bytes == expected;
        for (const Result &r : results) {
            if (&r == floor || !r.ok || floor->proc.ticks == 0)
                continue;
            printf("%s / floor: entries/s %.2f, CPU %.1fx\n", r.name.c_str(), floor->wall_s / r.wall_s,
                   static_cast<double>(r.proc.ticks) / floor->proc.ticks);
        }
    }
    printf("\nRead just before SIGTERM: CPU = utime+stime of the reader; gzip = its reaped children (cutime+cstime\n"
           "and the bytes they wrote); writes/MiB = syscw per MiB of wchar of the reader's own threads.\n"
           "feeder = CPU of this process, the simulated device.\n");
    return complete;
}

int run(const Options &o, const std::string &self)
{
    char tmpl[] = "/tmp/mvb.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    std::string root = tmpl;
    // The daemon drops to the log user, who must pass through.
    chmod(root.c_str(), 0755);

    Traffic t = generate(o);
    print_traffic(o, t);
    fflush(stdout);

    std::vector<Result> results;
    bool aborted = false;
    try {
        if (o.run_daemon) {
            results.push_back(measure(o, t, root, "daemon-internal", [&](sim::Device &dev) {
                return Reader{o.daemon, {"-c", "mrsek"}, {}, dev.path("data/logger")};
            }));
            results.push_back(measure(o, t, root, "daemon-card", [&](sim::Device &dev) {
                std::string card = dev.make_card(dev.path("card"));
                return Reader{o.daemon, {"-c", "mrsek", "-x", "-s", "1000"}, {{"SECONDARY_STORAGE", card}},
                              card + "/logger"};
            }));
        }
        if (o.run_floor) {
            results.push_back(measure(o, t, root, "floor", [&](sim::Device &dev) {
                std::string out = dev.path("floor-out");
                mkdir(out.c_str(), 0755);
                const char *mode = o.platform == sim::Platform::logd ? "--floor-reader-logd" : "--floor-reader";
                return Reader{self, {mode, dev.sysroot(), out}, {}, out};
            }));
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "morvex-bench-throughput: %s\n", e.what());
        aborted = true;
    }
    bool complete = print_results(o, t, results);

    if (o.keep) {
        printf("kept %s\n", root.c_str());
    } else {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    for (const Result &r : results)
        if (!r.ok)
            return 1;
    return aborted || !complete || results.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "--floor-reader") == 0)
        return floor_reader_main(argv[2], argv[3], false);
    if (argc == 4 && strcmp(argv[1], "--floor-reader-logd") == 0)
        return floor_reader_main(argv[2], argv[3], true);
    Options o = parse_options(argc, argv);
    return run(o, self_path(argv[0]));
}
