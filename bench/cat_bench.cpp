// morvex-bench-cat: how fast morvex-cat reads a large history, against zcat
// over the same files, and how much memory it takes.
//
// It writes a card's log directory of about --mib MiB of text (default
// 1024): archive sets No.1 to No.3 and the current files, each run rotated
// every 50 MiB (the card's default -s 50) into gzip -5 backups, the lines
// made by the simulator's generator and the platform's own threadtime
// formatter, with kernel text in between. Then it runs, each --runs times,
// with standard output on /dev/null:
//
//   zcat -f FILES             every file of the directory, once
//   morvex-cat DIR            every stream, merged by time
//   morvex-cat DIR main       one stream, its files as they are
//   morvex-cat DIR *:W        merged and filtered by priority
//   morvex-cat --grep RE DIR  merged and filtered by a regular expression
//   morvex-cat --list DIR     the runs and their spans
//   morvex-cat -n 10 DIR      the last 10 entries (only the newest files)
//   morvex-cat -o json DIR    merged, one JSON object an entry
//   morvex-cat --grep-line RE DIR  a regular expression over whole lines
//
// and prints the best wall time of each, the text per second it makes of
// it, the ratio to zcat's, and the largest resident size of the child.
#include "files/layout.h"
#include "sim/generator.h"
#include "sim/life_check.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The simulator's streams, in its order, as the stored layout names them.
constexpr int kStreams[] = {STREAM_MAIN, STREAM_RADIO, STREAM_EVENTS, STREAM_SYSTEM, STREAM_KERNEL};

std::string working_name(int stream)
{
    return stream_table[kStreams[stream]].file;
}
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kRotation = 50 * kMiB;
constexpr int kRuns = 4;  // three archive sets and the current files

struct Options {
    uint64_t mib = 1024;
    std::string dir;
    std::string cat = MORVEX_CAT_BINARY;
    int runs = 3;
    bool keep = false;
};

[[noreturn]] void usage(const char *what)
{
    std::fprintf(stderr,
                 "morvex-bench-cat: %s\n"
                 "usage: morvex-bench-cat [--mib N] [--dir DIR] [--cat PATH] [--runs N] [--keep]\n"
                 "  --dir DIR  write the history there (or reuse the one there); kept\n"
                 "  --keep     keep the temporary history\n",
                 what);
    std::exit(2);
}

Options parse(int argc, char **argv)
{
    static const option longopts[] = {{"mib", required_argument, nullptr, 'm'}, {"dir", required_argument, nullptr, 'd'},
                                      {"cat", required_argument, nullptr, 'c'}, {"runs", required_argument, nullptr, 'r'},
                                      {"keep", no_argument, nullptr, 'k'},      {nullptr, 0, nullptr, 0}};
    Options o;
    int c;
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        switch (c) {
        case 'm': o.mib = std::strtoull(optarg, nullptr, 10); break;
        case 'd': o.dir = optarg; break;
        case 'c': o.cat = optarg; break;
        case 'r': o.runs = std::atoi(optarg); break;
        case 'k': o.keep = true; break;
        default: usage("unknown option");
        }
    }
    if (o.mib == 0 || o.runs < 1 || optind != argc)
        usage("wrong arguments");
    return o;
}

// One gzip -5 file written as it grows, as the daemon's compression makes it.
class GzFile {
public:
    explicit GzFile(const std::string &path) : gz_(gzopen(path.c_str(), "wb5"))
    {
        if (gz_ == nullptr)
            throw std::runtime_error("cannot write " + path);
    }
    ~GzFile()
    {
        if (gz_ != nullptr)
            gzclose(gz_);
    }
    void write(const std::string &text)
    {
        if (!text.empty() && gzwrite(gz_, text.data(), static_cast<unsigned>(text.size())) != int(text.size()))
            throw std::runtime_error("gzwrite failed");
    }

private:
    gzFile gz_;
};

struct History {
    uint64_t text = 0;
    std::array<uint64_t, 5> stream_text{};
};

// The lines of one run, rotated every kRotation bytes of text into backups
// numbered at the end (the oldest the highest); the last part of each
// stream becomes log.STREAM.txt, compressed in a set, plain for the current
// files.
void write_run(const fs::path &dir, bool current, uint64_t bytes, sim::Generator &gen, const sim::LineMaker &maker,
               History &h)
{
    fs::create_directories(dir);
    int rotations = 0;
    uint64_t in_part = 0, done = 0;
    auto part_name = [&](int stream, int part) {
        return (dir / ("part." + std::to_string(part) + "." + working_name(stream) + COMPRESSED_SUFFIX)).string();
    };
    std::vector<std::unique_ptr<GzFile>> open;
    auto begin_part = [&] {
        open.clear();
        for (int s = 0; s < 5; s++)
            open.push_back(std::make_unique<GzFile>(part_name(s, rotations)));
    };
    begin_part();
    std::array<std::string, 5> pending;
    for (uint64_t i = 0; done < bytes; i++) {
        sim::GeneratedEntry e = gen.next_entry();
        int s = static_cast<int>(e.stream);
        pending[s] += maker.text(e.stream, e.entry);
        if (i % 50 == 49)
            pending[4] += gen.next_kmsg_line();
        if (i % 256 != 255)
            continue;
        for (int k = 0; k < 5; k++) {
            open[k]->write(pending[k]);
            in_part += pending[k].size();
            done += pending[k].size();
            h.stream_text[k] += pending[k].size();
            pending[k].clear();
        }
        if (in_part >= kRotation && done < bytes) {
            rotations++;
            in_part = 0;
            begin_part();
        }
    }
    open.clear();
    h.text += done;
    for (int s = 0; s < 5; s++) {
        for (int part = 0; part < rotations; part++) {
            char backup[STORED_NAME_MAX + 1];
            format_backup_name(backup, sizeof backup, rotations - 1 - part, kStreams[s], FORM_COMPRESSED);
            fs::rename(part_name(s, part), dir / backup);
        }
        const fs::path working = dir / working_name(s);
        if (!current) {
            fs::rename(part_name(s, rotations), working.string() + COMPRESSED_SUFFIX);
            continue;
        }
        gzFile gz = gzopen(part_name(s, rotations).c_str(), "rb");
        std::ofstream out(working, std::ios::binary);
        char buf[65536];
        int n;
        while ((n = gzread(gz, buf, sizeof buf)) > 0)
            out.write(buf, n);
        gzclose(gz);
        fs::remove(part_name(s, rotations));
    }
}

std::string marker_text(uint64_t mib, const History &h)
{
    std::ostringstream s;
    s << "mib " << mib << "\ntext " << h.text << "\n";
    for (int i = 0; i < 5; i++)
        s << stream_table[kStreams[i]].name << " " << h.stream_text[i] << "\n";
    return s.str();
}

bool read_marker(const fs::path &dir, uint64_t mib, History &h)
{
    std::ifstream in(dir / "bench-history.txt");
    std::string word;
    uint64_t m = 0;
    if (!(in >> word >> m) || word != "mib" || m != mib || !(in >> word >> h.text))
        return false;
    for (int i = 0; i < 5; i++)
        if (!(in >> word >> h.stream_text[i]))
            return false;
    return true;
}

History make_history(const fs::path &dir, uint64_t mib)
{
    History h;
    if (read_marker(dir, mib, h)) {
        std::printf("reusing the history in %s\n", dir.c_str());
        return h;
    }
    fs::remove_all(dir);
    std::printf("writing %" PRIu64 " MiB of text into %s ...\n", mib, dir.c_str());
    std::fflush(stdout);
    setenv("TZ", "UTC", 1);
    sim::Generator gen(1);
    sim::LineMaker maker("threadtime", "/nonexistent");
    const char *sets[] = {"No.1_20240301080000", "No.2_20240302080000", "No.3_20240303080000"};
    for (int run = 0; run < kRuns; run++) {
        const bool current = run == kRuns - 1;
        write_run(current ? dir : dir / sets[run], current, mib * kMiB / kRuns, gen, maker, h);
    }
    std::ofstream(dir / "bench-history.txt") << marker_text(mib, h);
    return h;
}

struct Measured {
    double seconds = 1e99;
    long max_rss_kib = 0;
    int status = 0;
};

Measured run_once(const std::vector<std::string> &argv)
{
    std::vector<char *> cargv;
    for (const std::string &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    Measured m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.max_rss_kib = ru.ru_maxrss;
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m;
}

Measured best_of(const std::vector<std::string> &argv, int runs)
{
    Measured best;
    for (int i = 0; i < runs; i++) {
        Measured m = run_once(argv);
        if (m.status != 0) {
            std::fprintf(stderr, "%s ended with status %d\n", argv[0].c_str(), m.status);
            best.status = m.status;
        }
        if (m.seconds < best.seconds)
            best.seconds = m.seconds;
        best.max_rss_kib = std::max(best.max_rss_kib, m.max_rss_kib);
    }
    return best;
}

std::vector<std::string> history_files(const std::string &cat, const fs::path &dir)
{
    std::string command = cat + " --files '" + dir.string() + "'";
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        throw std::runtime_error("cannot run " + command);
    std::vector<std::string> files;
    char line[4096];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string f = line;
        if (!f.empty() && f.back() == '\n')
            f.pop_back();
        files.push_back(f);
    }
    pclose(p);
    return files;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o = parse(argc, argv);
    fs::path dir = o.dir;
    bool temporary = dir.empty();
    if (temporary) {
        char tmpl[] = "/tmp/mvcb.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            usage("mkdtemp failed");
        dir = fs::path(tmpl) / "logger";
    }
    History h = make_history(dir, o.mib);
    std::vector<std::string> zcat = {"zcat", "-f"};
    std::vector<std::string> files = history_files(o.cat, dir);
    zcat.insert(zcat.end(), files.begin(), files.end());
    uint64_t stored = 0;
    for (const std::string &f : files)
        stored += fs::file_size(f);
    std::printf("%zu files, %.1f MiB stored, %.1f MiB of text (main %.1f MiB); best of %d runs\n\n", files.size(),
                double(stored) / kMiB, double(h.text) / kMiB, double(h.stream_text[0]) / kMiB, o.runs);

    struct Command {
        const char *name;
        std::vector<std::string> argv;
        uint64_t text;  // of what it reads
    };
    const std::string d = dir.string();
    const Command commands[] = {
        {"zcat -f FILES", zcat, h.text},
        {"morvex-cat DIR", {o.cat, d}, h.text},
        {"morvex-cat DIR main", {o.cat, d, "main"}, h.stream_text[0]},
        {"morvex-cat DIR *:W", {o.cat, d, "*:W"}, h.text},
        {"morvex-cat --grep RE DIR", {o.cat, "--grep", "Exception|denied", d}, h.text},
        {"morvex-cat --list DIR", {o.cat, "--list", d}, 0},
        {"morvex-cat -n 10 DIR", {o.cat, "-n", "10", d}, 0},
        {"morvex-cat -o json DIR", {o.cat, "-o", "json", d}, h.text},
        {"morvex-cat --grep-line RE", {o.cat, "--grep-line", "--grep", "Exception|denied", d}, h.text},
    };
    std::printf("%-26s %9s %10s %9s %12s\n", "command", "best s", "text MiB/s", "vs zcat", "max RSS MiB");
    double zcat_rate = 0;
    int status = 0;
    for (const Command &c : commands) {
        Measured m = best_of(c.argv, o.runs);
        status |= m.status;
        double rate = c.text > 0 ? double(c.text) / kMiB / m.seconds : 0;
        if (zcat_rate == 0)
            zcat_rate = rate;
        char rate_text[32] = "-", ratio_text[32] = "-";
        if (c.text > 0) {
            std::snprintf(rate_text, sizeof rate_text, "%.0f", rate);
            std::snprintf(ratio_text, sizeof ratio_text, "%.2f", rate / zcat_rate);
        }
        std::printf("%-26s %9.2f %10s %9s %12.1f\n", c.name, m.seconds, rate_text, ratio_text,
                    double(m.max_rss_kib) / 1024);
        std::fflush(stdout);
    }
    if (temporary && !o.keep)
        fs::remove_all(dir.parent_path());
    else
        std::printf("\nthe history is in %s\n", d.c_str());
    return status == 0 ? 0 : 1;
}
