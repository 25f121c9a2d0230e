// morvex-device-life: one device's life played through the simulator around
// the real daemon. A short first boot leaves logs on internal storage; the
// main boot finds them and archives them, logs internally while the cards
// are not there yet, follows the secondary card when it is mounted (its
// earlier logs archived, the current files carried along), rotates on it,
// sees the external card come with another device's logs, falls back when
// the secondary card is badly removed, is sent SIGUSR1 with the card out and
// again once it is back, and ends with SIGTERM. Steady generated traffic flows on the four logger
// devices and the kernel log throughout.
//
// At the end every log directory is read back with morvex-cat, and each line
// that the logger driver handed to the daemon must be there exactly once, in
// order within its directory. The exit status says whether it was.
#include "files/layout.h"
#include "sim/device.h"
#include "sim/generator.h"
#include "sim/launcher.h"
#include "sim/life_check.h"
#include "sim/text.h"
#include "sim/volume.h"

#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using sim::Clock;
using sim::Millis;
using sim::Stream;

const char kUsage[] =
    "Usage: morvex-device-life [options]\n"
    "\n"
    "Plays one device's life through the simulator around the real daemon:\n"
    "a short first boot on internal storage, then the main boot with\n"
    "-x -q -s 1 -b 3 whose cards are not there yet; the secondary card, used\n"
    "before, is mounted (logging moves onto it) and rotates, the external card\n"
    "comes with another device's logs, the secondary card is badly removed,\n"
    "SIGUSR1 is sent with the card out and again once it is back, and SIGTERM\n"
    "ends it.\n"
    "Then it reads every log directory back with morvex-cat, prints a report\n"
    "and exits 1 when a line the daemon was handed is missing, duplicated or\n"
    "out of order (0 when none is, 2 for wrong usage).\n"
    "\n"
    "  --seconds N        length of the life, about (default 30, or $MORVEX_RUN_SECONDS)\n"
    "  --rate N           logger entries a second (default 1500); one kernel\n"
    "                     line comes with every eighth\n"
    "  --seed N           seed of the traffic (default 1)\n"
    "  --daemon PATH      the daemon (default: the one built with this program)\n"
    "  --cat PATH         morvex-cat (default: the one built with this program)\n"
    "  --emulator 'WORDS' run the daemon and morvex-cat through this prefix\n"
    "                     (\"qemu-arm -L /usr/arm-linux-gnueabihf\" for the ARM build)\n"
    "  --keep DIR         build the device in DIR (new or empty) and keep it\n"
    "  --platform logd    today's device: the log service's sockets in place of\n"
    "                     the logger devices, a reboot between the boots, and a\n"
    "                     daemon restart (SIGTERM and start) in the middle of\n"
    "                     steady traffic on the secondary card at the end\n"
    "  --help\n";

// Generous: under qemu the daemon starts and archives slowly. These bound
// waits, they do not measure anything.
constexpr Millis kWait{60000};

struct Options {
    double seconds = 30;
    double rate = 1500;
    uint64_t seed = 1;
    std::string daemon = MORVEX_LIFE_DAEMON;
    std::string cat = MORVEX_LIFE_CAT;
    std::string emulator;
    std::string keep;
    sim::Platform platform = sim::Platform::legacy;
};

[[noreturn]] void usage_error(const std::string &what)
{
    std::fprintf(stderr, "morvex-device-life: %s\n(morvex-device-life --help for the options)\n", what.c_str());
    std::exit(2);
}

double positive_arg(const char *opt, const std::string &text)
{
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(v > 0) || v > 1e6)
        usage_error(std::string(opt) + " wants a positive number, not '" + text + "'");
    return v;
}

Options parse_options(int argc, char **argv)
{
    enum { SECONDS = 1000, RATE, SEED, DAEMON, CAT, EMULATOR, KEEP, PLATFORM, HELP };
    static const option longopts[] = {
        {"seconds", required_argument, nullptr, SECONDS}, {"rate", required_argument, nullptr, RATE},
        {"seed", required_argument, nullptr, SEED},       {"daemon", required_argument, nullptr, DAEMON},
        {"cat", required_argument, nullptr, CAT},         {"emulator", required_argument, nullptr, EMULATOR},
        {"keep", required_argument, nullptr, KEEP},       {"help", no_argument, nullptr, HELP},
        {"platform", required_argument, nullptr, PLATFORM},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    if (const char *env = std::getenv("MORVEX_RUN_SECONDS"); env != nullptr && *env != '\0')
        o.seconds = positive_arg("MORVEX_RUN_SECONDS", env);
    int c;
    opterr = 0;
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        std::string arg = optarg != nullptr ? optarg : "";
        switch (c) {
        case SECONDS: o.seconds = positive_arg("--seconds", arg); break;
        case RATE: o.rate = positive_arg("--rate", arg); break;
        case SEED: {
            int64_t v;
            if (!sim::parse_int(arg, 0, INT64_MAX, &v))
                usage_error("--seed wants a number, not '" + arg + "'");
            o.seed = static_cast<uint64_t>(v);
            break;
        }
        case DAEMON: o.daemon = arg; break;
        case CAT: o.cat = arg; break;
        case EMULATOR: o.emulator = arg; break;
        case KEEP: o.keep = arg; break;
        case PLATFORM:
            if (!sim::parse_platform(arg, &o.platform))
                usage_error("--platform wants legacy or logd, not '" + arg + "'");
            break;
        case HELP:
            std::fputs(kUsage, stdout);
            std::exit(0);
        default:
            usage_error(std::string("unknown option or missing value: ") + argv[optind - 1]);
        }
    }
    if (optind < argc)
        usage_error(std::string("no arguments are taken: ") + argv[optind]);
    return o;
}

// The sysroot: a fresh short directory below /tmp, or the one asked for.
// Mode 0755, so that the daemon still passes through it as the log user.
std::string make_sysroot(const Options &o)
{
    if (o.keep.empty()) {
        char tmpl[] = "/tmp/mvl.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
        chmod(tmpl, 0755);
        return tmpl;
    }
    std::error_code ec;
    fs::create_directories(o.keep, ec);
    if (!fs::is_directory(o.keep) || !fs::is_empty(o.keep))
        throw std::runtime_error("--keep " + o.keep + ": not a new or empty directory");
    chmod(o.keep.c_str(), 0755);
    return fs::absolute(o.keep).lexically_normal().string();
}

std::string format_bytes(uint64_t n)
{
    char buf[32];
    if (n >= 10 * 1024 * 1024)
        std::snprintf(buf, sizeof(buf), "%.1f MiB", static_cast<double>(n) / (1024 * 1024));
    else if (n >= 10 * 1024)
        std::snprintf(buf, sizeof(buf), "%.1f KiB", static_cast<double>(n) / 1024);
    else
        std::snprintf(buf, sizeof(buf), "%" PRIu64 " B", n);
    return buf;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

uint64_t size_of(const std::string &path)
{
    std::error_code ec;
    uintmax_t n = fs::file_size(path, ec);
    return ec ? 0 : static_cast<uint64_t>(n);
}

// The five streams as the file names and morvex-cat call them, in the
// daemon's channel order.
constexpr const char *kStreamNames[] = {"main", "radio", "events", "system", "kernel"};

// A stream's working file, by the stored layout.
std::string working_file(const char *stream)
{
    for (const StreamFacts &f : stream_table)
        if (std::strcmp(f.name, stream) == 0)
            return f.file;
    throw std::runtime_error(std::string("no stream ") + stream);
}

// The name of a stream's backup `number` in `form` (FORM_PLAIN, ...).
std::string backup_file(int number, int stream, int form)
{
    char name[STORED_NAME_MAX + 1];
    if (format_backup_name(name, sizeof name, number, stream, form) != 0)
        throw std::runtime_error("no backup name");
    return name;
}
constexpr int kKernel = 4;

// One device's life, from the first boot to the last SIGTERM.
class Life {
public:
    Life(const Options &o, std::string sysroot)
        : o_(o), root_(std::move(sysroot)), device_(root_, o.platform), gen_(o.seed), random_(o.seed * 2654435761u + 1),
          start_(Clock::now())
    {
        secondary_ = root_ + "/storage/sdcard1";
        external_ = root_ + "/storage/sdcard0";
        device_.keep_deliveries(true);
        // The daemon's time anchors are stored as on a device, except on the
        // log service: there a restart resumes at the time of the newest
        // entry stored, which needs the ring's entries in time order, and the
        // anchors carry the host's clock while this life's entries carry a
        // device clock of their own, years behind it and running faster.
        device_.take_written_entries(o.platform == sim::Platform::legacy);
        // A card's pruning runs after the daemon's first read; its process
        // name says while some is left, so that the report on a mount waits
        // for it.
        device_.write_file("morvex-host/prune-name", "1");
    }

    int run();

private:
    // --- progress -------------------------------------------------------
    void say(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        double t = std::chrono::duration<double>(Clock::now() - start_).count();
        char text[1024];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(text, sizeof(text), fmt, ap);
        va_end(ap);
        std::printf("[%5.1fs] %s\n", t, text);
        std::fflush(stdout);
    }

    void fail(const std::string &what)
    {
        failures_.push_back(what);
        say("FAILED: %s", what.c_str());
    }

    double share(double part) const { return std::max(0.3, o_.seconds * part); }

    // --- traffic --------------------------------------------------------
    uint64_t next_random() { return random_ = random_ * 6364136223846793005ULL + 1442695040888963407ULL; }

    // Every entry gets a time of its own, a millisecond or more after the
    // one before, whatever the stream: so every line the daemon makes of it
    // names its entry, and two entries never make the same line.
    void stamp(std::string &entry)
    {
        device_ms_ += 1 + static_cast<int64_t>((next_random() >> 33) % 30);
        std::string t;
        sim::put_le32(t, static_cast<uint32_t>(device_ms_ / 1000));
        sim::put_le32(t, static_cast<uint32_t>((device_ms_ % 1000) * 1000000 + (next_random() >> 40) % 1000000));
        entry.replace(12, 8, t);
    }

    // The same for kernel lines: an uptime of its own for each.
    std::string kernel_line()
    {
        std::string line = gen_.next_kmsg_line();
        uptime_us_ += 1 + static_cast<int64_t>((next_random() >> 33) % 200000);
        size_t close = line.find("] ");
        char head[48];
        std::snprintf(head, sizeof(head), "<%c>[%5" PRId64 ".%06" PRId64 "] ", line[1], uptime_us_ / 1000000,
                      uptime_us_ % 1000000);
        return head + line.substr(close + 2);
    }

    struct Sent {
        uint64_t entries = 0;
        uint64_t kernel_lines = 0;
    };

    // Paced traffic for `seconds` (or until `done` holds, checked between
    // items, within `seconds`). Entries are written as an app writes them,
    // whether or not the ring has room: what the driver drops is counted by
    // the device and left out of the check.
    Sent traffic(double seconds, bool with_kernel, const std::function<bool()> &done = {})
    {
        Sent sent;
        auto begin = Clock::now();
        auto end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        auto next_check = begin;
        for (uint64_t i = 0;; i++) {
            auto due = begin + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(i) / o_.rate));
            for (auto now = Clock::now(); now < due; now = Clock::now())
                std::this_thread::sleep_for(std::min<Clock::duration>(due - now, Millis(5)));
            auto now = Clock::now();
            if (now >= end)
                break;
            if (done && now >= next_check) {
                if (done())
                    break;
                next_check = now + Millis(20);
            }
            sim::GeneratedEntry g = gen_.next_entry();
            stamp(g.entry);
            device_.write_raw(g.stream, std::move(g.entry));
            sent.entries++;
            if (with_kernel && i % 8 == 7) {
                device_.write_kmsg(kernel_line());
                sent.kernel_lines++;
            }
        }
        total_.entries += sent.entries;
        total_.kernel_lines += sent.kernel_lines;
        return sent;
    }

    // Kernel text is copied in chunks that need not end at a line end; so
    // that no line is split between two log directories, the daemon has
    // read every kernel line before it is told to move (logger traffic goes
    // on meanwhile).
    void settle_kernel()
    {
        bool drained = false;
        traffic(kWait.count() / 1000.0, false, [&] { return drained = device_.wait_kmsg_drained(Millis(0)); });
        if (!drained)
            fail("the daemon did not read the kernel log within " + std::to_string(kWait.count() / 1000) + " s");
    }

    // Logger traffic until `what` is seen, at most kWait; false (and a
    // failure noted) when it is not.
    bool traffic_until(const std::string &what, const std::function<bool()> &seen)
    {
        bool ok = false;
        traffic(kWait.count() / 1000.0, false, [&] { return ok = seen(); });
        if (!ok)
            fail(what + " did not happen within " + std::to_string(kWait.count() / 1000) + " s");
        return ok;
    }

    // --- the daemon -----------------------------------------------------
    // While the daemon has pruning of a card's sets left (morvex-host/prune-name).
    bool daemon_prunes() const
    {
        std::string comm = "/proc/" + std::to_string(daemon_->pid()) + "/comm";
        FILE *f = std::fopen(comm.c_str(), "re");
        if (f == nullptr)
            return false;
        char name[32] = "";
        bool pruning = std::fgets(name, sizeof name, f) != nullptr && std::strcmp(name, "pruning\n") == 0;
        std::fclose(f);
        return pruning;
    }

    void start_daemon(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env)
    {
        boots_++;
        sim::Launch launch;
        launch.program = o_.daemon;
        launch.args = std::move(args);
        launch.env = {{"MORVEX_SYSROOT", root_}, {"TZ", "UTC"}};
        launch.env.insert(launch.env.end(), env.begin(), env.end());
        launch.unset_env = {"EXTERNAL_STORAGE", "SECONDARY_STORAGE"};
        launch.emulator = o_.emulator;
        launch.stdout_path = root_ + "/boot" + std::to_string(boots_) + ".stdout";
        launch.stderr_path = root_ + "/boot" + std::to_string(boots_) + ".stderr";
        daemon_ = std::make_unique<sim::Process>(launch);
    }

    // Until the daemon reads all four logger devices and listens to the
    // volume daemon: its boot is done.
    bool wait_booted()
    {
        std::string boot = "boot " + std::to_string(boots_) + ": ";
        auto ended = [&] {
            if (daemon_->running())
                return false;
            fail(boot + "the daemon ended at start: " + daemon_->wait(Millis(0))->text() + "\n" + stderr_now());
            return true;
        };
        uint64_t count = static_cast<uint64_t>(boots_);
        for (Stream s : sim::kStreams)
            if (!device_.wait_reader(s, kWait, count)) {
                if (!ended())
                    fail(boot + "the daemon did not open " + sim::stream_name(s));
                return false;
            }
        if (!device_.wait_volume_connections(count, kWait)) {
            if (!ended())
                fail(boot + "the daemon did not connect to the volume daemon");
            return false;
        }
        return !ended();
    }

    // Everything sent has been read; then SIGTERM, which must write out
    // the buffers and end the daemon with status 1.
    void stop_daemon()
    {
        if (!device_.wait_all_drained(kWait) || !device_.wait_kmsg_drained(kWait))
            fail("the daemon did not read everything before SIGTERM");
        sim::ExitStatus st = daemon_->stop(kWait);
        if (!st.exited || st.code != 1)
            fail("SIGTERM ended the daemon with " + st.text() + ", not exit 1");
        exit_text_ = st.text();
        keep_messages();
    }

    // The daemon's messages of the current boot, once, for the report.
    void keep_messages()
    {
        if (!daemon_ || messages_kept_ == boots_)
            return;
        messages_kept_ = boots_;
        for (const std::string &line : sim::text_lines(daemon_->stderr_text()))
            daemon_messages_ += "  boot " + std::to_string(boots_) + ": " + line + "\n";
    }

    std::string stderr_now() const { return daemon_ ? daemon_->stderr_text() : ""; }

    // --- storage --------------------------------------------------------
    std::string internal_dir() const { return root_ + "/data/logger"; }

    // A file on a card as another device would have left it: owned by root
    // and the card's group, writable through it.
    void card_file(const std::string &path, const std::string &text, bool compressed)
    {
        fs::create_directories(fs::path(path).parent_path());
        bool written;
        if (compressed) {
            gzFile gz = gzopen(path.c_str(), "wb");
            written = gz != nullptr && gzwrite(gz, text.data(), static_cast<unsigned>(text.size())) == int(text.size());
            written = gz != nullptr && gzclose(gz) == Z_OK && written;
        } else {
            FILE *f = std::fopen(path.c_str(), "we");
            written = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
            written = f != nullptr && std::fclose(f) == 0 && written;
        }
        if (!written)
            throw std::runtime_error("cannot write " + path);
        card_owner(path, 0664);
    }

    void card_owner(const std::string &path, mode_t mode)
    {
        if (device_.device_owners() && chown(path.c_str(), sim::kRootUid, sim::kSdcardRwGid) != 0)
            throw std::runtime_error("chown " + path + ": " + std::strerror(errno));
        chmod(path.c_str(), mode);
    }

    // A card that was used before: the logs of its last boot in its log
    // directory, `sets` archive sets of the boots before, and every line of
    // them known as foreign to this life.
    void fill_used_card(const std::string &root, const std::string &who, int sets)
    {
        std::string dir = root + "/logger";
        fs::create_directories(dir);
        card_owner(dir, 0775);
        for (int set = 1; set <= sets; set++) {
            // Archived on the morning of March `set`, 2024.
            struct tm archived = {};
            archived.tm_year = 2024 - 1900;
            archived.tm_mon = 2;
            archived.tm_mday = set;
            archived.tm_hour = 8;
            archived.tm_min = 15;
            char set_name[SET_NAME_MAX + 1];
            if (format_set_name(set_name, sizeof set_name, set, archived) != 0)
                throw std::runtime_error("no set name");
            std::string folder = "/" + std::string(set_name);
            fs::create_directories(dir + folder);
            card_owner(dir + folder, 0775);
            std::string line = earlier_line(who, set, "main", 0);
            card_file(dir + folder + "/" + working_file("main") + COMPRESSED_SUFFIX, line + "\n", true);
            foreign_[0].push_back(line);
        }
        for (int i = 0; i < 5; i++) {
            std::string text;
            for (int n = 0; n < 3; n++) {
                std::string line = earlier_line(who, sets + 1, kStreamNames[i], n);
                foreign_[i].push_back(line);
                text += line + "\n";
            }
            card_file(dir + "/" + working_file(kStreamNames[i]), text, false);
        }
    }

    static std::string earlier_line(const std::string &who, int boot, const char *stream, int n)
    {
        std::string what = who + ", boot " + std::to_string(boot) + ", " + stream + " line " + std::to_string(n);
        if (std::strcmp(stream, "kernel") == 0)
            return "<6>[    " + std::to_string(boot) + ".00000" + std::to_string(n) + "] " + what;
        return "03-0" + std::to_string(boot) + " 08:00:00.00" + std::to_string(n) + "  1021  1021 I Launcher: " + what;
    }

    // Whether `dir` holds the numbered archive set `number`.
    static bool has_set(const std::string &dir, int number)
    {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            StoredSet set;
            if (parse_set_name(it->path().filename().c_str(), &set) == 0 && set.kind == SET_NUMBERED &&
                set.number == number)
                return true;
        }
        return false;
    }

    uint64_t working_bytes(const std::string &dir) const
    {
        uint64_t n = 0;
        for (const char *s : kStreamNames)
            n += size_of(dir + "/" + working_file(s));
        return n;
    }

    // --- phases ---------------------------------------------------------
    void first_boot();
    void main_boot();
    void secondary_mounted();
    void rotation_on_card();
    void external_mounted();
    void secondary_removed();
    void usr1_card_out();
    void usr1_card_back();
    void restart_in_traffic();
    void last_sigterm();

    // --- the check and the report ---------------------------------------
    std::string read_stream(const std::string &dir, const char *stream, int *status);
    void check();
    void print_tree(const std::string &title, const std::string &dir);
    void print_report();

    const Options &o_;
    std::string root_;
    sim::Device device_;
    sim::Generator gen_;
    uint64_t random_;
    int64_t device_ms_ = int64_t{1718000000} * 1000;
    int64_t uptime_us_ = 3000000;
    Clock::time_point start_;
    std::string secondary_;
    std::string external_;
    std::unique_ptr<sim::Process> daemon_;
    int boots_ = 0;      // starts of the daemon, the restarts among them
    int restarts_ = 0;
    Sent total_;
    std::string exit_text_;
    std::string daemon_messages_;
    int messages_kept_ = 0;
    std::vector<std::string> failures_;
    std::array<std::vector<std::string>, 5> foreign_;
    std::array<sim::LineCheck, 5> checks_;
    std::vector<std::string> cat_troubles_;
    bool lossless_ = false;
};

void Life::first_boot()
{
    start_daemon({"-s", "1", "-b", "3"}, {});
    if (!wait_booted())
        return;
    say("boot 1: morvex -s 1 -b 3 (pid %d), no cards: logging on internal storage", daemon_->pid());
    Sent s = traffic(share(0.10), true);
    settle_kernel();
    stop_daemon();
    say("boot 1: %" PRIu64 " entries, %" PRIu64 " kernel lines; SIGTERM: %s; %s left in data/logger",
        s.entries, s.kernel_lines, exit_text_.c_str(), format_bytes(working_bytes(internal_dir())).c_str());
}

void Life::main_boot()
{
    // A reboot: a new boot id, and the log service starts empty.
    device_.new_boot_id();
    if (sim::LogService *service = device_.log_service())
        service->clear_rings();
    start_daemon({"-x", "-q", "-s", "1", "-b", "3"},
                 {{"SECONDARY_STORAGE", secondary_ + ":" + root_ + "/storage/usb0"}, {"EXTERNAL_STORAGE", external_}});
    if (!wait_booted())
        return;
    // Archiving only moves them; their compression follows in the background.
    int archived = 0;
    for (const char *s : kStreamNames) {
        std::string file = internal_dir() + "/" + LAST_SET + "/" + working_file(s);
        archived += exists(file) || exists(file + COMPRESSED_SUFFIX);
    }
    if (archived != 5)
        fail("boot 2: boot 1's logs are not in data/logger/last");
    say("boot 2: morvex -x -q -s 1 -b 3 (pid %d); boot 1's logs archived into data/logger/last (%d files); "
        "the cards are not there yet: logging on internal storage",
        daemon_->pid(), archived);
    Sent s = traffic(share(0.12), true);
    say("internal storage: %" PRIu64 " entries, %" PRIu64 " kernel lines", s.entries, s.kernel_lines);
}

void Life::secondary_mounted()
{
    settle_kernel();
    uint64_t carried = working_bytes(internal_dir());
    device_.make_card(secondary_);
    fill_used_card(secondary_, "this device", 3);
    device_.send_volume_batch({sim::volume_state_message(secondary_, 1, 3), sim::volume_state_message(secondary_, 3, 4)});
    std::string dir = secondary_ + "/logger";
    if (!traffic_until("the move onto the secondary card, the current files carried along", [&] {
            return has_set(dir, 4) && !exists(internal_dir() + "/" + working_file("main")) &&
                   exists(dir + "/" + working_file("main")) && !daemon_prunes();
        }))
        return;
    bool pruned = !has_set(dir, 1);
    say("secondary card %s mounted (Checking and Mounted in one write): its earlier logs archived into No.4_... "
        "(%s); logging moved onto it, the current files carried along (about %s)",
        secondary_.c_str(), pruned ? "No.1 pruned, -b 3" : "none pruned: under 1 GiB free, 10 sets kept",
        format_bytes(carried).c_str());
}

void Life::rotation_on_card()
{
    std::string backup = secondary_ + "/logger/" + backup_file(0, STREAM_MAIN, FORM_COMPRESSED);
    Sent s = traffic(share(0.14), true);
    if (!exists(backup)) {
        Sent more = traffic(kWait.count() / 1000.0, true, [&] { return exists(backup); });
        s.entries += more.entries;
        s.kernel_lines += more.kernel_lines;
    }
    if (!exists(backup)) {
        fail("no rotation on the secondary card");
        return;
    }
    say("secondary card: %" PRIu64 " entries, %" PRIu64 " kernel lines; rotated at 1 MiB (backup.0.log.*.txt.gz)",
        s.entries, s.kernel_lines);
}

void Life::external_mounted()
{
    settle_kernel();
    device_.make_card(external_);
    fill_used_card(external_, "another device", 0);
    // An unrelated broadcast first: the mount is the second message of the
    // write.
    device_.send_volume_batch({sim::volume_disk_inserted_message(root_ + "/storage/usb0", "usbdisk"),
                               sim::volume_state_message(external_, 3, 4)});
    std::string dir = external_ + "/logger";
    if (!traffic_until("the archiving of the external card's earlier logs",
                       [&] { return has_set(dir, 1) && !exists(dir + "/" + working_file("main")); }))
        return;
    say("external card %s mounted (in one write after a usbdisk broadcast): another device's logs archived into "
        "No.1_...; logging stays on the secondary card",
        external_.c_str());
    Sent s = traffic(share(0.10), true);
    say("secondary card: %" PRIu64 " entries, %" PRIu64 " kernel lines", s.entries, s.kernel_lines);
}

void Life::secondary_removed()
{
    settle_kernel();
    device_.send_volume(sim::volume_bad_removal_message(secondary_));
    if (!traffic_until("the fall-back onto the external card", [&] { return exists(external_ + "/logger/log.main.txt"); }))
        return;
    // Out of its slot once logging has left it; what it holds is read back
    // at the end as from a card reader.
    fs::rename(secondary_, secondary_ + ".out");
    say("secondary card badly removed: logging fell back to the external card");
    Sent s = traffic(share(0.12), true);
    say("external card: %" PRIu64 " entries, %" PRIu64 " kernel lines", s.entries, s.kernel_lines);
}

void Life::usr1_card_out()
{
    settle_kernel();
    std::string message = "morvex_output_setup in " + secondary_ + "/logger failed.";
    daemon_->signal(SIGUSR1);
    if (!traffic_until("the daemon's attempt at the secondary card",
                       [&] { return stderr_now().find(message) != std::string::npos; }))
        return;
    say("SIGUSR1 with the secondary card out: the daemon tried it (\"%s\") and stayed on the external card",
        message.c_str());
    Sent s = traffic(share(0.08), true);
    say("external card: %" PRIu64 " entries, %" PRIu64 " kernel lines", s.entries, s.kernel_lines);
}

void Life::usr1_card_back()
{
    fs::rename(secondary_ + ".out", secondary_);
    settle_kernel();
    uint64_t before = size_of(secondary_ + "/logger/log.main.txt");
    uint64_t external_before = working_bytes(external_ + "/logger");
    daemon_->signal(SIGUSR1);
    if (!traffic_until("the move back onto the secondary card",
                       [&] { return size_of(secondary_ + "/logger/log.main.txt") != before; }))
        return;
    say("secondary card back in its slot (by hand, no broadcast), SIGUSR1: logging back on it; %s stay on the "
        "external card",
        format_bytes(external_before).c_str());
    Sent s = traffic(share(0.14), true);
    say("secondary card: %" PRIu64 " entries, %" PRIu64 " kernel lines", s.entries, s.kernel_lines);
}

// The log service keeps its buffers while the daemon is down: a restart
// in the middle of steady traffic stores every entry once, those written
// while it was down among them.
void Life::restart_in_traffic()
{
    if (device_.log_service() == nullptr)
        return;
    settle_kernel();
    pid_t before = daemon_->pid();
    sim::ExitStatus st = daemon_->stop(kWait);
    if (!st.exited || st.code != 1) {
        fail("SIGTERM for the restart ended the daemon with " + st.text() + ", not exit 1");
        return;
    }
    keep_messages();
    Sent down = traffic(std::min(0.5, share(0.03)), true);
    restarts_++;
    start_daemon({"-x", "-q", "-s", "1", "-b", "3"},
                 {{"SECONDARY_STORAGE", secondary_ + ":" + root_ + "/storage/usb0"}, {"EXTERNAL_STORAGE", external_}});
    if (!wait_booted())
        return;
    say("restart in steady traffic: SIGTERM (pid %d), %" PRIu64 " entries and %" PRIu64
        " kernel lines written while it was down, started again (pid %d) on the secondary card",
        before, down.entries, down.kernel_lines, daemon_->pid());
    Sent s = traffic(share(0.08), true);
    say("secondary card: %" PRIu64 " entries, %" PRIu64 " kernel lines", s.entries, s.kernel_lines);
}

void Life::last_sigterm()
{
    settle_kernel();
    stop_daemon();
    say("SIGTERM: %s, the buffers written out", exit_text_.c_str());
}

int Life::run()
{
    setenv("TZ", "UTC", 1);
    tzset();
    say("device below %s; %.0f entries a second, seed %" PRIu64 "%s%s", root_.c_str(), o_.rate, o_.seed,
        o_.emulator.empty() ? "" : ", through ", o_.emulator.c_str());
    using Phase = void (Life::*)();
    static constexpr Phase phases[] = {&Life::first_boot,     &Life::main_boot,         &Life::secondary_mounted,
                                       &Life::rotation_on_card, &Life::external_mounted, &Life::secondary_removed,
                                       &Life::usr1_card_out,   &Life::usr1_card_back,    &Life::restart_in_traffic,
                                       &Life::last_sigterm};
    for (Phase p : phases) {
        size_t before = failures_.size();
        (this->*p)();
        // A life that went off its course is not played on: what follows
        // would only fail for the same reason.
        if (failures_.size() != before && p != &Life::last_sigterm) {
            if (daemon_ && daemon_->running())
                stop_daemon();
            break;
        }
    }
    if (daemon_ && daemon_->running())
        daemon_->stop(kWait);
    keep_messages();
    if (fs::exists(secondary_ + ".out"))
        fs::rename(secondary_ + ".out", secondary_);
    check();
    print_report();
    return lossless_ && failures_.empty() ? 0 : 1;
}

// --- the check ---------------------------------------------------------------

std::string Life::read_stream(const std::string &dir, const char *stream, int *status)
{
    sim::Launch launch;
    launch.program = o_.cat;
    launch.args = {dir, stream};
    launch.emulator = o_.emulator;
    launch.stdout_path = root_ + "/cat.stdout";
    launch.stderr_path = root_ + "/cat.stderr";
    sim::Process cat(launch);
    sim::ExitStatus st = cat.wait_or_kill(kWait);
    *status = st.exited ? st.code : -1;
    std::string err = cat.stderr_text();
    if (!err.empty())
        cat_troubles_.push_back(dir + " " + stream + ": " + err);
    return cat.stdout_text();
}

void Life::check()
{
    sim::LineMaker maker("threadtime", device_.path("system/etc/event-log-tags"));
    std::array<std::vector<std::string>, 5> owed;
    // The log service hands a reader that starts again the entry of the
    // time it asks for once more (every entry here has a time of its own):
    // it is owed once.
    for (Stream s : sim::kStreams) {
        std::set<std::string> handed;
        for (const std::string &entry : device_.take_delivered(s)) {
            if (device_.log_service() != nullptr && !handed.insert(entry).second)
                continue;
            for (std::string &line : sim::text_lines(maker.text(s, entry)))
                owed[static_cast<int>(s)].push_back(std::move(line));
        }
    }
    owed[kKernel] = sim::text_lines(device_.take_delivered_kmsg());

    const std::string dirs[] = {internal_dir(), secondary_ + "/logger", external_ + "/logger"};
    bool ok = true;
    for (int i = 0; i < 5; i++) {
        std::vector<sim::StoredText> stored;
        for (const std::string &dir : dirs) {
            if (!fs::exists(dir))
                continue;
            int status = 0;
            std::string text = read_stream(dir, kStreamNames[i], &status);
            if (status != 0) {
                ok = false;
                cat_troubles_.push_back(dir + " " + kStreamNames[i] + ": morvex-cat exit " + std::to_string(status));
            }
            stored.push_back({dir.substr(root_.size() + 1), std::move(text)});
        }
        checks_[i] = sim::check_lines(owed[i], stored, foreign_[i]);
        ok = ok && checks_[i].ok();
    }
    lossless_ = ok;
}

// --- the report --------------------------------------------------------------

void Life::print_tree(const std::string &title, const std::string &dir)
{
    std::printf("\n%s: %s\n", title.c_str(), dir.c_str());
    if (!fs::exists(dir)) {
        std::printf("  (none)\n");
        return;
    }
    std::vector<fs::path> entries;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
        entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    int rotations = 0;
    std::vector<std::string> sets;
    for (const fs::path &p : entries) {
        std::string rel = fs::relative(p, dir).string();
        bool is_dir = fs::is_directory(p);
        std::printf("  %-48s %12s\n", (rel + (is_dir ? "/" : "")).c_str(), is_dir ? "" : format_bytes(size_of(p)).c_str());
        if (is_dir && rel.find('/') == std::string::npos)
            sets.push_back(rel);
        StoredName name;
        if (!is_dir && rel.find('/') == std::string::npos && parse_file_name(rel.c_str(), &name) == 0 && name.kind == NAME_BACKUP &&
            name.stream == STREAM_MAIN)
            rotations++;
    }
    std::string set_list;
    for (const std::string &s : sets)
        set_list += " " + s;
    std::printf("  rotations: %d (backups of each stream)   archive sets:%s\n", rotations,
                set_list.empty() ? " none" : set_list.c_str());
}

void Life::print_report()
{
    std::printf("\n==== report ====\n");
    print_tree("internal storage", internal_dir());
    print_tree("secondary card", secondary_ + "/logger");
    print_tree("external card", external_ + "/logger");

    sim::Report r = device_.report();
    std::printf("\n%-7s %10s %10s %10s %10s %10s %8s %8s %8s %8s\n", "stream", "entries", "delivered", "dropped",
                "lines", "stored", "missing", "twice", "order", "foreign");
    for (int i = 0; i < 5; i++) {
        const sim::LineCheck &c = checks_[i];
        char sent[24], delivered[24], dropped[24];
        if (i < kKernel) {
            const sim::StreamCounters &s = r.streams[i];
            std::snprintf(sent, sizeof(sent), "%" PRIu64, s.entries_sent);
            std::snprintf(delivered, sizeof(delivered), "%" PRIu64, s.entries_delivered);
            std::snprintf(dropped, sizeof(dropped), "%" PRIu64, s.entries_dropped);
        } else {
            std::snprintf(sent, sizeof(sent), "%" PRIu64, total_.kernel_lines);
            std::snprintf(delivered, sizeof(delivered), "%" PRIu64 "B", r.kernel.bytes_delivered);
            std::snprintf(dropped, sizeof(dropped), "%" PRIu64 "B", r.kernel.bytes_dropped);
        }
        std::printf("%-7s %10s %10s %10s %10" PRIu64 " %10" PRIu64 " %8" PRIu64 " %8" PRIu64 " %8" PRIu64
                    " %8" PRIu64 "\n",
                    kStreamNames[i], sent, delivered, dropped, c.expected, c.stored - c.foreign - c.unknown,
                    c.missing, c.duplicated, c.out_of_order, c.foreign);
    }
    std::printf("(entries: written by the apps; delivered: handed to the daemon; dropped: pushed out of a full ring;\n"
                " lines: what the daemon owes for what it was handed; foreign: the earlier device's lines)\n");

    std::printf("\ndaemon messages:\n%s", daemon_messages_.c_str());
    for (const std::string &t : cat_troubles_)
        std::printf("morvex-cat: %s\n", std::string(sim::trim(t)).c_str());

    bool lossless = lossless_;
    for (int i = 0; i < 5; i++)
        for (const std::string &p : checks_[i].problems)
            std::printf("%s: %s\n", kStreamNames[i], p.c_str());
    for (const std::string &f : failures_)
        std::printf("FAILED: %s\n", f.c_str());
    std::string starts = std::to_string(boots_ - restarts_) + " boots";
    if (restarts_ > 0)
        starts += " (and " + std::to_string(restarts_) + " restart" + (restarts_ > 1 ? "s" : "") + " of the daemon)";
    std::printf("\n%s: %" PRIu64 " entries and %" PRIu64 " kernel lines over %s; %s\n",
                lossless && failures_.empty() ? "PASS" : "FAIL", total_.entries, total_.kernel_lines, starts.c_str(),
                lossless ? "every line the daemon was handed is stored once, in order"
                         : "the daemon's files do not hold every line it was handed once, in order");
    if (!o_.keep.empty())
        std::printf("the device is kept in %s\n", root_.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    Options o = parse_options(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    std::string root;
    try {
        root = make_sysroot(o);
        int status;
        {
            Life life(o, root);
            status = life.run();
        }
        if (o.keep.empty()) {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
        return status;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "morvex-device-life: %s\n", e.what());
        if (!root.empty() && o.keep.empty()) {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
        return 1;
    }
}
