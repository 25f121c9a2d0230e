// The driver of the instruction count (callgrind.sh): a simulated device
// that holds a fixed set of logger entries before its reader starts, a
// reader started on it (the daemon or the floor, usually under valgrind),
// and a SIGTERM once the reader has taken every entry and gone quiet.
//
//   morvex-bench-feed --case short|stack|event --entries N --sysroot DIR [--stderr FILE] -- PROGRAM ARGS...
//   morvex-bench-feed --floor-reader SYSROOT OUTDIR
//
// The entries are the same on every run and every host: no clock, no
// random numbers. All of them wait in the device's rings when the reader
// connects, so the reader is never idle in the middle of the set and the
// count does not depend on how fast the feeder is. The second form is the
// floor reader of the throughput benchmark, for counting it the same way.
#include "bench/proc_watch.h"
#include "sim/device.h"
#include "sim/entry.h"
#include "sim/launcher.h"

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

int floor_reader_main(const char *sysroot, const char *outdir, bool log_service);

namespace {

using Millis = std::chrono::milliseconds;

// Times start at 2024-06-10 06:13:20 UTC and advance 7 ms an entry, so the
// second turns every 143 entries or so, as in a busy log.
constexpr int32_t kStartSec = 1718000000;
constexpr int64_t kStepNs = 7000000;

struct Talk {
    int priority;
    const char *tag;
    const char *message;   // '#' stands for a number of the entry
};

// Tags of 3 to 19 bytes, messages of 46 to 76: lines of about 110 bytes in
// threadtime, most tags longer than the 8 of the padded column.
constexpr std::array<Talk, 8> kTalk = {{
    {4, "ActivityManager", "Start proc com.android.browser for activity: pid=# uid=10045"},
    {3, "WindowManager", "Relayout Window{41c2a0e8 u0 StatusBar}: viewVisibility=0 req=#"},
    {4, "PowerManagerService", "Waking up from sleep (uid #)..."},
    {3, "wpa_supplicant", "wlan0: CTRL-EVENT-SCAN-RESULTS bss=# freq=2437 level=-61 noise=-92"},
    {2, "dalvikvm", "GC_CONCURRENT freed 2046K, 23% free 9123K/11776K, paused 2ms+#ms"},
    {5, "AudioFlinger", "write blocked for # msecs, 12 delayed writes, thread 0xb8f1c0"},
    {4, "Zyg", "Process com.android.phone (pid #) has died, restarting in 5 s"},
    {6, "ConnectivityService", "Attempt to connect to mobile failed, netType=0 reason=#"},
}};

// Process and thread numbers of one to five digits.
constexpr std::array<int32_t, 8> kPids = {{1, 312, 1234, 4711, 23456, 87, 9999, 30000}};

std::string fill(const char *pattern, uint64_t n)
{
    std::string out;
    for (const char *p = pattern; *p != '\0'; p++) {
        if (*p == '#')
            out += std::to_string(n % 100000);
        else
            out += *p;
    }
    return out;
}

sim::EntryOrigin origin_of(uint64_t i)
{
    int64_t ns = static_cast<int64_t>(i) * kStepNs;
    sim::EntryOrigin o;
    o.pid = kPids[i % kPids.size()];
    o.tid = kPids[(i / 3 + 5) % kPids.size()] + static_cast<int32_t>(i % 7);
    o.sec = kStartSec + static_cast<int32_t>(ns / 1000000000);
    o.nsec = static_cast<int32_t>(ns % 1000000000);
    return o;
}

// Forty lines: the exception and 39 frames of about 90 bytes each.
std::string stack_trace(uint64_t i)
{
    static const char *const frames[] = {
        "android.os.Handler.dispatchMessage(Handler.java:",
        "android.os.Looper.loop(Looper.java:",
        "com.android.server.am.ActivityManagerService.startProcessLocked(ActivityManagerService.java:",
        "java.lang.reflect.Method.invokeNative(Native Method:",
        "com.android.internal.os.ZygoteInit.main(ZygoteInit.java:",
    };
    std::string t = "java.lang.IllegalStateException: Could not execute method of the activity #" +
                    std::to_string(i % 1000);
    for (int line = 1; line < 40; line++)
        t += "\n\tat " + std::string(frames[(i + static_cast<uint64_t>(line)) % 5]) +
             std::to_string(100 + (i * 7 + static_cast<uint64_t>(line) * 31) % 900) + ")";
    return t;
}

// app_process_start of the default tag map: "[pid,uid,package,kind]".
std::string event(uint64_t i)
{
    static const char *const packages[] = {"com.android.browser", "com.android.phone", "android.process.media"};
    sim::EventValue v = sim::EventValue::of_list({
        sim::EventValue::of_int(kPids[i % kPids.size()]),
        sim::EventValue::of_int(10000 + static_cast<int32_t>(i % 90)),
        sim::EventValue::of_string(packages[i % 3]),
        sim::EventValue::of_string(i % 2 ? "activity" : "service"),
    });
    return sim::event_entry(20003, v, origin_of(i));
}

struct Options {
    std::string kind;
    uint64_t entries = 0;
    std::string sysroot;
    std::string stderr_path;
    std::vector<std::string> program;
};

[[noreturn]] void usage(const std::string &why)
{
    fprintf(stderr,
            "morvex-bench-feed: %s\n"
            "usage: morvex-bench-feed --case short|stack|event --entries N --sysroot DIR [--stderr FILE]"
            " -- PROGRAM ARGS...\n"
            "       morvex-bench-feed --floor-reader SYSROOT OUTDIR\n",
            why.c_str());
    exit(2);
}

Options parse(int argc, char **argv)
{
    Options o;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            usage(a + " needs a value");
        const char *v = argv[++i];
        if (a == "--case")
            o.kind = v;
        else if (a == "--entries")
            o.entries = strtoull(v, nullptr, 10);
        else if (a == "--sysroot")
            o.sysroot = v;
        else if (a == "--stderr")
            o.stderr_path = v;
        else
            usage("unknown option " + a);
    }
    for (i++; i < argc; i++)
        o.program.push_back(argv[i]);
    if (o.kind != "short" && o.kind != "stack" && o.kind != "event")
        usage("--case must be short, stack or event");
    if (o.entries == 0 || o.sysroot.empty() || o.program.empty())
        usage("--entries, --sysroot and a program are needed");
    return o;
}

// Taken the last entry is not done with it: wait until the reader has spent
// no CPU for half a second (valgrind is slow) and sleeps.
void wait_quiet(sim::Process &proc)
{
    uint64_t last = 0;
    int still = 0;
    char state = '?';
    while (still < 10 && proc.running()) {
        std::this_thread::sleep_for(Millis(50));
        uint64_t now = 0;
        if (!cpu_ticks(proc.pid(), &now, &state))
            return;
        still = now == last && state == 'S' ? still + 1 : 0;
        last = now;
    }
}

int run(const Options &o)
{
    sim::Device dev(o.sysroot);
    std::vector<std::string> entries;
    size_t bytes = 0;
    sim::Stream stream = o.kind == "event" ? sim::Stream::events : sim::Stream::main;
    for (uint64_t i = 0; i < o.entries; i++) {
        if (o.kind == "short") {
            const Talk &t = kTalk[i % kTalk.size()];
            entries.push_back(sim::text_entry(t.priority, t.tag, fill(t.message, i * 37), origin_of(i)));
        } else if (o.kind == "stack") {
            entries.push_back(sim::text_entry(6, "AndroidRuntime", stack_trace(i), origin_of(i)));
        } else {
            entries.push_back(event(i));
        }
        bytes += entries.back().size();
    }
    // Room for the whole set: nothing is dropped and nothing waits.
    dev.set_ring_capacity(stream, bytes);
    for (std::string &e : entries)
        dev.write_raw(stream, std::move(e));

    sim::Launch launch;
    launch.program = o.program[0];
    launch.args.assign(o.program.begin() + 1, o.program.end());
    launch.env = {{"MORVEX_SYSROOT", dev.sysroot()}, {"TZ", "UTC"}};
    launch.unset_env = {"EXTERNAL_STORAGE", "SECONDARY_STORAGE"};
    launch.stderr_path = o.stderr_path;
    sim::Process proc(launch);
    // Valgrind starts slowly; a reader that takes nothing for ten minutes
    // has stalled.
    if (!dev.wait_drained(stream, Millis(600000))) {
        fprintf(stderr, "morvex-bench-feed: the reader did not take every entry\n");
        proc.stop(Millis(10000));
        return 1;
    }
    wait_quiet(proc);
    sim::ExitStatus st = proc.stop(Millis(120000));
    sim::Report rep = dev.report();
    const sim::StreamCounters &c = rep.streams[static_cast<int>(stream)];
    fprintf(stderr, "morvex-bench-feed: %s: %llu entries, %zu bytes delivered=%llu dropped=%llu, reader %s\n",
            o.kind.c_str(), static_cast<unsigned long long>(o.entries), bytes,
            static_cast<unsigned long long>(c.entries_delivered), static_cast<unsigned long long>(c.entries_dropped),
            st.text().c_str());
    return st.timed_out || c.entries_delivered != o.entries ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "--floor-reader") == 0)
        return floor_reader_main(argv[2], argv[3], false);
    try {
        return run(parse(argc, argv));
    } catch (const std::exception &e) {
        fprintf(stderr, "morvex-bench-feed: %s\n", e.what());
        return 1;
    }
}
