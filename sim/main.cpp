// morvex-sim: serves a simulated device below a sysroot, feeds it traffic,
// optionally runs a program (the daemon) against it, and prints what went
// where.
#include "sim/device.h"
#include "sim/generator.h"
#include "sim/host_kmsg.h"
#include "sim/launcher.h"
#include "sim/replay.h"
#include "sim/text.h"
#include "sim/traffic.h"
#include "sim/volume.h"

#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using sim::Millis;

// Printed by --help on stdout, with exit status 0. The defaults and ranges quoted here are written
// out by hand: the defaults live in Options and the checks in parse_options, so a change there
// needs the same change in this text.
const char kUsage[] =
    "Usage: morvex-sim --sysroot DIR [options] [-- PROGRAM ARGS...]\n"
    "\n"
    "Builds a simulated device below DIR (logger sockets dev/log/*, the kernel\n"
    "FIFO proc/kmsg, the volume daemon socket dev/socket/vold, properties in\n"
    "data/property, the event tag map) and serves it. With a PROGRAM it starts\n"
    "it with MORVEX_SYSROOT=DIR (and TZ=UTC unless TZ is set), and ends when\n"
    "the traffic has been fed and read (or the duration is over, or the\n"
    "program ended), stopping the program with SIGTERM. Without a program it\n"
    "serves until the duration is over or SIGINT/SIGTERM. Then it prints a\n"
    "report of what each device sent, delivered and dropped.\n"
    "\n"
    "Traffic:\n"
    "  --generate N              N generated logger entries for all four streams\n"
    "  --seed N                  seed of the generator (default 1)\n"
    "  --kmsg-lines N            N generated kernel lines\n"
    "  --replay FILE[:STREAM[:FORMAT]]\n"
    "                            a logcat capture as entries; STREAM main (default),\n"
    "                            radio or system; FORMAT threadtime (default) or brief\n"
    "  --rate N[/s]              items per second; default: as fast as the reader\n"
    "                            takes them (nothing is dropped then)\n"
    "  --forward-host-kmsg       the host's own kernel messages (/dev/kmsg, read\n"
    "                            without consuming them; needs root) into the\n"
    "                            kernel log, from the oldest one kept on, as\n"
    "                            \"<PRI>[SSSSS.UUUUUU] TEXT\"\n"
    "  --volume-script FILE      volume daemon timeline; its times count from the\n"
    "                            first connection to dev/socket/vold. One step a line:\n"
    "                              AT_MS mount|unmount|bad-removal|insert ROOT\n"
    "                              AT_MS state ROOT FROM TO   (state numbers 0..8)\n"
    "                              AT_MS batch ROOT           (1->3 and 3->4 in one write)\n"
    "                              AT_MS raw TEXT | AT_MS bytes TEXT-WITH-\\0-\\xHH\n"
    "                            Messages sent while nothing is connected wait for\n"
    "                            the next connection.\n"
    "Device:\n"
    "  --platform legacy|logd    legacy (default): the logger devices dev/log/*;\n"
    "                            logd: no dev/log, the log service's sockets\n"
    "                            dev/socket/logdr and dev/socket/logdw instead\n"
    "  --header-version N        logd: the entry header readers get, 1 to 4 (default 4)\n"
    "  --ring NAME=BYTES         ring size of main, radio, events, system or kernel\n"
    "  --property NAME=VALUE     a system property\n"
    "  --card PATH               a storage card root at PATH\n"
    "Program:\n"
    "  --env NAME=VALUE          in the program's environment\n"
    "  --emulator 'WORDS'        run the program through this prefix\n"
    "  --stdout FILE, --stderr FILE   capture the program's output\n"
    "  --grace MS                wait this long after the traffic was read before\n"
    "                            stopping the program (default 0)\n"
    "Run:\n"
    "  --duration SEC            end after SEC seconds (fractions allowed)\n"
    "  --help\n";

// The one stop flag of the whole run. The signal handler sets it, and so does run() once its main
// loop ends. That loop, the feeder, the volume thread and the host kernel log thread watch it,
// which is what lets run() join them.
std::atomic<bool> g_stop{false};

// Does no more than store to an atomic, since a signal handler may interrupt other code at any
// point. The work of stopping is left to the loop in run(), which polls the flag.
void on_stop_signal(int)
{
    g_stop = true;
}

struct ReplaySource {
    std::string file;
    sim::Stream stream = sim::Stream::main;
    sim::LogcatFormat format = sim::LogcatFormat::threadtime;
};

// The command line after checking. Zero or an empty string stands for "not given" in several
// fields: rate 0 means unpaced, duration 0 no time limit, and an empty program means the device is
// served without one.
struct Options {
    std::string sysroot;
    sim::Platform platform = sim::Platform::legacy;
    int header_version = 4;
    uint64_t generate = 0;
    uint64_t seed = 1;
    uint64_t kmsg_lines = 0;
    double rate = 0;   // 0: as fast as the reader takes them
    bool forward_host_kmsg = false;
    std::vector<ReplaySource> replays;
    std::string volume_script;
    // Names stay strings because "kernel" is accepted here but is no sim::Stream.
    // apply_device_options turns the others into streams.
    std::vector<std::pair<std::string, size_t>> rings;
    std::vector<std::pair<std::string, std::string>> properties;
    std::vector<std::string> cards;
    std::vector<std::pair<std::string, std::string>> env;
    std::string emulator;
    std::string stdout_path;
    std::string stderr_path;
    int64_t grace_ms = 0;
    double duration = 0;   // 0: none
    std::vector<std::string> program;
};

// Ends the process with status 2, which keeps a bad command line apart from a failure during the
// run, for which main returns 1. Callers rely on it not returning: count_arg, for one, would
// otherwise go on to use a value that was not parsed.
[[noreturn]] void usage_error(const std::string &what)
{
    std::fprintf(stderr, "morvex-sim: %s\n(morvex-sim --help for the options)\n", what.c_str());
    std::exit(2);
}

// Serves sizes, the seed and milliseconds as well as counts. The bounds, 0 and 2^40, keep the
// value non-negative, so the cast to unsigned cannot change it, and callers may store it in a
// signed 64-bit field.
uint64_t count_arg(const char *opt, const char *value)
{
    int64_t v;
    if (!sim::parse_int(value, 0, INT64_C(1) << 40, &v))
        usage_error(std::string(opt) + " wants a count, not '" + value + "'");
    return static_cast<uint64_t>(v);
}

double positive_number(const char *opt, std::string text)
{
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // Text after the number fails on *end, so "10x" is refused. Writing !(v > 0) rather than v <=
    // 0 also refuses NaN, for which every ordered comparison is false. Zero is refused too, as
    // Options uses it for "not given".
    if (text.empty() || end == nullptr || *end != '\0' || !(v > 0))
        usage_error(std::string(opt) + " wants a positive number, not '" + text + "'");
    return v;
}

std::pair<std::string, std::string> name_value(const char *opt, const std::string &arg)
{
    size_t eq = arg.find('=');
    // The first '=' splits, so "A=b=c" gives the name "A" and the value "b=c". An empty name is an
    // error, but an empty value passes.
    if (eq == std::string::npos || eq == 0)
        usage_error(std::string(opt) + " wants NAME=VALUE, not '" + arg + "'");
    return {arg.substr(0, eq), arg.substr(eq + 1)};
}

// FILE[:STREAM[:FORMAT]], read from the right so that FILE may hold ':'
// (a tail that names no stream stays part of the file name).
ReplaySource replay_arg(const std::string &arg)
{
    // Splits at the last colon and drops the colon itself. Without a colon it returns false and
    // leaves both strings as they were.
    auto cut_last = [](std::string *s, std::string *tail) {
        size_t colon = s->rfind(':');
        if (colon == std::string::npos)
            return false;
        *tail = s->substr(colon + 1);
        s->resize(colon);
        return true;
    };
    ReplaySource r;
    // The whole argument is the file name until a known tail is found. With "cap:1.txt" the tail
    // "1.txt" is neither a format nor a stream, so the name stays whole and the default stream and
    // format hold.
    r.file = arg;
    std::string head = arg, last, before;
    sim::Stream s;
    if (cut_last(&head, &last)) {
        // The format is tried first because it can only stand last, and it needs a stream before
        // it. "a:b.txt:radio:brief" loses "brief", then "radio", and leaves the file "a:b.txt",
        // while "b.txt:brief" is an error.
        if (sim::parse_logcat_format(last, &r.format)) {
            if (!cut_last(&head, &before) || !sim::parse_stream(before, &s))
                usage_error("--replay FILE:STREAM:FORMAT: no stream before '" + last + "'");
            r.file = head;
            r.stream = s;
        } else if (sim::parse_stream(last, &s)) {
            r.file = head;
            r.stream = s;
        }
    }
    // Checked after both forms have been read, so it catches events with or without a format
    // behind it.
    if (r.stream == sim::Stream::events)
        usage_error("--replay: a capture holds text entries; the events device takes binary ones");
    return r;
}

Options parse_options(int argc, char **argv)
{
    // The codes start at 1000 to stay clear of '?', which getopt_long returns for an unknown
    // option or a missing value and which must reach the default case.
    enum { GENERATE = 1000, SEED, KMSG, REPLAY, RATE, VOLUME, RING, PROPERTY, CARD, ENV, EMULATOR, OUT, ERR,
           GRACE, DURATION, SYSROOT, HOST_KMSG, PLATFORM, HEADER, HELP };
    static const option longopts[] = {
        {"sysroot", required_argument, nullptr, SYSROOT},   {"generate", required_argument, nullptr, GENERATE},
        {"seed", required_argument, nullptr, SEED},         {"kmsg-lines", required_argument, nullptr, KMSG},
        {"replay", required_argument, nullptr, REPLAY},     {"rate", required_argument, nullptr, RATE},
        {"volume-script", required_argument, nullptr, VOLUME}, {"ring", required_argument, nullptr, RING},
        {"property", required_argument, nullptr, PROPERTY}, {"card", required_argument, nullptr, CARD},
        {"env", required_argument, nullptr, ENV},           {"emulator", required_argument, nullptr, EMULATOR},
        {"stdout", required_argument, nullptr, OUT},        {"stderr", required_argument, nullptr, ERR},
        {"grace", required_argument, nullptr, GRACE},       {"duration", required_argument, nullptr, DURATION},
        {"forward-host-kmsg", no_argument, nullptr, HOST_KMSG},
        {"platform", required_argument, nullptr, PLATFORM}, {"header-version", required_argument, nullptr, HEADER},
        {"help", no_argument, nullptr, HELP},               {nullptr, 0, nullptr, 0},
    };
    // Single-valued options overwrite, so the last one given wins. --replay, --ring, --property,
    // --card and --env add to their lists in command-line order.
    Options o;
    int c;
    // Silences getopt's own message, so that usage_error prints the only one.
    opterr = 0;
    // The leading '+' stops parsing at the first word that is no option. Without it GNU getopt
    // would go on into the program's arguments and take its options for ours.
    while ((c = getopt_long(argc, argv, "+", longopts, nullptr)) != -1) {
        std::string arg = optarg != nullptr ? optarg : "";
        switch (c) {
        case SYSROOT: o.sysroot = arg; break;
        case PLATFORM:
            if (!sim::parse_platform(arg, &o.platform))
                usage_error("--platform: legacy or logd, not '" + arg + "'");
            break;
        case HEADER:
            o.header_version = static_cast<int>(count_arg("--header-version", optarg));
            if (o.header_version < 1 || o.header_version > 4)
                usage_error("--header-version: 1 to 4");
            break;
        case GENERATE: o.generate = count_arg("--generate", optarg); break;
        case SEED: o.seed = count_arg("--seed", optarg); break;
        case KMSG: o.kmsg_lines = count_arg("--kmsg-lines", optarg); break;
        case REPLAY: o.replays.push_back(replay_arg(arg)); break;
        case RATE:
            // "200/s" becomes "200". A bare "/s" is too short to be cut and then fails as a
            // number.
            if (arg.size() > 2 && arg.compare(arg.size() - 2, 2, "/s") == 0)
                arg.resize(arg.size() - 2);
            o.rate = positive_number("--rate", arg);
            break;
        case HOST_KMSG: o.forward_host_kmsg = true; break;
        case VOLUME: o.volume_script = arg; break;
        case RING: {
            auto nv = name_value("--ring", arg);
            // Parsed only to check the name, so that a wrong device is reported before anything is
            // built. The result is dropped and the name itself is stored.
            sim::Stream s;
            if (nv.first != "kernel" && !sim::parse_stream(nv.first, &s))
                usage_error("--ring: no device '" + nv.first + "'");
            o.rings.emplace_back(nv.first, static_cast<size_t>(count_arg("--ring", nv.second.c_str())));
            break;
        }
        case PROPERTY: o.properties.push_back(name_value("--property", arg)); break;
        case CARD: o.cards.push_back(arg); break;
        case ENV: o.env.push_back(name_value("--env", arg)); break;
        case EMULATOR: o.emulator = arg; break;
        case OUT: o.stdout_path = arg; break;
        case ERR: o.stderr_path = arg; break;
        case GRACE: o.grace_ms = static_cast<int64_t>(count_arg("--grace", optarg)); break;
        case DURATION: o.duration = positive_number("--duration", arg); break;
        case HELP:
            std::fputs(kUsage, stdout);
            std::exit(0);
        default:
            usage_error(std::string("unknown option or missing value: ") + argv[optind - 1]);
        }
    }
    for (int i = optind; i < argc; i++)
        o.program.emplace_back(argv[i]);
    // getopt steps over "--", so the word before optind shows whether it was there. In "--sysroot
    // D prog" that word is "D", and the command is refused instead of a stray word being run as a
    // program.
    if (!o.program.empty() && optind > 1 && std::strcmp(argv[optind - 1], "--") != 0)
        usage_error("the program goes after '--': " + o.program[0]);
    if (o.sysroot.empty())
        usage_error("--sysroot DIR is required");
    return o;
}

// Runs before the program is started, so that the program finds ring sizes, properties and cards
// already in place. The ring names were checked in parse_options, which is why there is no branch
// here for an unknown one.
void apply_device_options(sim::Device &device, const Options &o)
{
    for (const auto &ring : o.rings) {
        sim::Stream s;
        if (ring.first == "kernel")
            device.set_kernel_capacity(ring.second);
        else if (sim::parse_stream(ring.first, &s))
            device.set_ring_capacity(s, ring.second);
    }
    for (const auto &p : o.properties)
        device.set_property(p.first, p.second);
    for (const std::string &card : o.cards)
        device.make_card(card);
}

// Needs a non-empty o.program: its first word is the program and the rest are its arguments. The
// --env pairs are appended after the variables set here.
std::unique_ptr<sim::Process> start_program(const Options &o, const sim::Device &device)
{
    sim::Launch launch;
    launch.program = o.program[0];
    launch.args.assign(o.program.begin() + 1, o.program.end());
    launch.env.emplace_back("MORVEX_SYSROOT", device.sysroot());
    // UTC is only a fallback; a TZ in the simulator's own environment suppresses it.
    if (std::getenv("TZ") == nullptr)
        launch.env.emplace_back("TZ", "UTC");
    launch.env.insert(launch.env.end(), o.env.begin(), o.env.end());
    launch.emulator = o.emulator;
    launch.stdout_path = o.stdout_path;
    launch.stderr_path = o.stderr_path;
    return std::make_unique<sim::Process>(launch);
}

// Reads the input files, builds the device, starts the program and the feeding threads, then polls
// until a reason to end appears. Teardown goes in a fixed order: feeders joined, program stopped,
// report taken. Returns 0 whatever the program's own exit status was; that status appears in the
// report text.
int run(const Options &o)
{
    sim::TrafficPlan plan;
    plan.entries = o.generate;
    plan.kmsg_lines = o.kmsg_lines;
    plan.seed = o.seed;
    plan.rate = o.rate;
    // Input files are read before the device exists, so an exception here leaves no process or
    // thread behind. The order of o.replays is kept, and the report at the end pairs the two lists
    // by index.
    for (const ReplaySource &r : o.replays)
        plan.replays.emplace_back(r.stream, sim::parse_logcat(sim::read_whole_file(r.file), r.format));
    std::vector<sim::VolumeStep> steps;
    if (!o.volume_script.empty())
        steps = sim::parse_volume_script(sim::read_whole_file(o.volume_script));

    sim::Device device(o.sysroot, o.platform);
    device.take_written_entries(true);
    // A device may have no log service, and then --header-version has no effect.
    if (device.log_service() != nullptr)
        device.log_service()->set_header_version(o.header_version);
    apply_device_options(device, o);

    // Declared after the device, so it is destroyed before it. A null pointer means that no
    // program was asked for.
    std::unique_ptr<sim::Process> program;
    if (!o.program.empty())
        program = start_program(o, device);

    // Without this test, a program started with no traffic would be stopped almost at once, since
    // the done flags and drain checks could hold from the start. With no traffic, such a run lasts
    // until the program exits, the duration is over or a signal comes.
    const bool has_traffic = o.generate > 0 || o.kmsg_lines > 0 || !o.replays.empty() || !steps.empty();
    std::atomic<bool> feeding_done{false};
    // Starts true for an empty script because the volume thread then returns without touching it.
    std::atomic<bool> volume_done{steps.empty()};
    std::thread feed_thread([&] {
        sim::feed_traffic(device, plan, &g_stop);
        feeding_done = true;
    });
    // The host's messages flow for as long as the run lasts; they are no
    // part of the traffic whose end ends the run.
    std::string host_kmsg_line;
    // Stays empty, and so not joinable, when forwarding is off or the host log cannot be opened.
    std::thread host_kmsg_thread;
    if (o.forward_host_kmsg) {
        std::string why;
        int fd = sim::open_host_kmsg(&why);
        // Failing to open the host log does not end the run. The reason goes to stderr at once and
        // into the report later.
        if (fd < 0) {
            std::fprintf(stderr, "morvex-sim: --forward-host-kmsg: %s; going on without the host's kernel messages\n",
                         why.c_str());
            host_kmsg_line = "host-kmsg off (" + why + ")\n";
        } else {
            // The thread takes a copy of fd, whose variable ends with this block, and closes it
            // when forwarding returns. It writes host_kmsg_line without a lock, which holds
            // because the main thread reads the string only after the join.
            host_kmsg_thread = std::thread([&device, &host_kmsg_line, fd] {
                sim::HostKmsgCounts c = sim::forward_kmsg_records(fd, device, g_stop);
                close(fd);
                host_kmsg_line = "host-kmsg records=" + std::to_string(c.records) +
                                 " malformed=" + std::to_string(c.malformed) + " lost=" + std::to_string(c.lost) + "\n";
            });
        }
    }
    std::thread volume_thread([&] {
        if (steps.empty())
            return;
        // Waits in slices of 20 ms so that a stop is noticed even if nothing ever connects; one
        // unbounded wait would block the join at the end.
        while (!g_stop && !device.wait_volume_connections(1, Millis(20))) {
        }
        // The time passed here is the script's zero, taken after the first connection. A script
        // that does not play to its end leaves volume_done false, so the run cannot then end by
        // way of the drain check.
        if (!g_stop && sim::play_volume_script(device, steps, sim::Clock::now(), &g_stop))
            volume_done = true;
    });

    auto start = sim::Clock::now();
    // The cast turns fractional seconds into clock ticks: 1.5 becomes one and a half seconds from
    // start. Without a duration the deadline is the clock's largest value, which the loop does not
    // reach.
    auto deadline = o.duration > 0 ? start + std::chrono::duration_cast<sim::Clock::duration>(
                                                 std::chrono::duration<double>(o.duration))
                                   : sim::Clock::time_point::max();
    std::optional<sim::Clock::time_point> drained_at;
    while (!g_stop && sim::Clock::now() < deadline) {
        // A program that has ended leaves nobody to read for, so the run ends even with traffic
        // still to feed.
        if (program && !program->running())
            break;
        // The done flags come first because a ring can be drained for a moment while feeding goes
        // on. The zero timeouts make each check a quick poll, so a signal, the deadline or the
        // program's exit is still seen in time.
        if (program && has_traffic && feeding_done && volume_done && device.wait_all_drained(Millis(0)) &&
            device.wait_kmsg_drained(Millis(0)) && device.wait_volume_flushed(Millis(0))) {
            // Marks the first poll at which everything had been read; grace is counted from there.
            // With grace 0 the loop ends in this same pass, with 500 it keeps polling for about
            // half a second more.
            if (!drained_at)
                drained_at = sim::Clock::now();
            if (sim::Clock::now() - *drained_at >= Millis(o.grace_ms))
                break;
        }
        std::this_thread::sleep_for(Millis(10));
    }
    // Must come before the joins. After a deadline or an early program exit the threads may still
    // be feeding or waiting for a connection, and this flag is what tells them to return.
    g_stop = true;
    feed_thread.join();
    volume_thread.join();
    if (host_kmsg_thread.joinable())
        host_kmsg_thread.join();

    std::string program_line;
    if (program) {
        // A program that is still running is asked to stop, with a limit of 30 seconds. One that
        // has already ended has its status ready, so a wait of zero is enough before the result is
        // dereferenced.
        sim::ExitStatus st = program->running() ? program->stop(Millis(30000)) : *program->wait(Millis(0));
        program_line = "program pid=" + std::to_string(program->pid()) + " status=" + st.text() + "\n";
    }
    // Taken after the program has stopped, so that the figures include what it read or wrote while
    // shutting down.
    std::string text = device.report().text();
    for (size_t i = 0; i < plan.replays.size(); i++) {
        // These figures come from parsing the capture file, not from what reached a reader.
        const sim::ReplayCapture &cap = plan.replays[i].second;
        text += "replay  " + o.replays[i].file + " lines=" + std::to_string(cap.lines) +
                " entries=" + std::to_string(cap.entries.size()) + " malformed=" + std::to_string(cap.malformed) + "\n";
    }
    text += host_kmsg_line;
    text += program_line;
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // Outside the try block, as bad usage does not throw but exits from within.
    Options o = parse_options(argc, argv);
    struct sigaction sa {};
    // The struct is zeroed, so SA_RESTART is not set and a blocking system call interrupted by the
    // signal can return early with EINTR.
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a socket whose reader has gone would otherwise kill the simulator; with the
    // signal ignored, the write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    try {
        return run(o);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "morvex-sim: %s\n", e.what());
        return 1;
    }
}
