// The compression child's codec by measurement: zlib at level 5 as the child
// uses it (a gzip stream fed in 64 KiB reads) against libdeflate at several
// levels, which compresses whole buffers and so makes one gzip member per
// 1 MiB of input. The text is the project's own: the simulator's generated
// traffic in threadtime as the platform's formatter writes it (each stream
// on its own, as the daemon's files hold them, and all of them together),
// and the real captures of tests/data. CPU time of this process, best of
// the runs, per MiB of text; ratio = compressed / plain.
//
//   morvex-bench-deflate [--mib N] [--runs N] [--data DIR]
#include <libdeflate.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/generator.h"
#include "sim/life_check.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kChunk = 65536;      // the child's read size
constexpr size_t kMember = 1 * kMiB;  // libdeflate's input per gzip member

double cpu_now()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// zlib as the child runs it: level 5, the largest window, gzip wrapper.
size_t zlib5(const std::string &text, std::vector<unsigned char> &out)
{
    z_stream zs = {};
    deflateInit2(&zs, 5, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    size_t total = 0;
    for (size_t at = 0;; at += kChunk) {
        size_t n = at < text.size() ? std::min(kChunk, text.size() - at) : 0;
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data() + at));
        zs.avail_in = uInt(n);
        int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            zs.next_out = out.data();
            zs.avail_out = uInt(out.size());
            deflate(&zs, flush);
            total += out.size() - zs.avail_out;
        } while (zs.avail_out == 0);
        if (n == 0)
            break;
    }
    deflateEnd(&zs);
    return total;
}

// libdeflate: one gzip member per kMember bytes of input.
size_t libdeflate_members(libdeflate_compressor *c, const std::string &text, std::vector<unsigned char> &out)
{
    size_t total = 0;
    for (size_t at = 0; at < text.size(); at += kMember) {
        size_t n = std::min(kMember, text.size() - at);
        total += libdeflate_gzip_compress(c, text.data() + at, n, out.data(), out.size());
    }
    return total;
}

struct Corpus {
    std::string name;
    std::string text;
};

std::vector<Corpus> make_corpora(size_t mib, const std::string &data_dir)
{
    setenv("TZ", "UTC", 1);
    sim::Generator gen(1);
    sim::LineMaker maker("threadtime", "/nonexistent");
    std::array<std::string, 5> streams;
    std::string all;
    const char *names[] = {"main", "radio", "events", "system", "kernel"};
    for (uint64_t i = 0; all.size() < mib * kMiB; i++) {
        sim::GeneratedEntry e = gen.next_entry();
        std::string line = maker.text(e.stream, e.entry);
        streams[static_cast<size_t>(e.stream)] += line;
        all += line;
        if (i % 50 == 49) {
            std::string k = gen.next_kmsg_line();
            streams[4] += k;
            all += k;
        }
    }
    std::vector<Corpus> out;
    out.push_back({"generator, all streams", all});
    for (int s = 0; s < 5; s++)
        out.push_back({std::string("generator, ") + names[s], streams[static_cast<size_t>(s)]});
    std::string captures;
    for (const char *f : {"threadtime.txt", "brief.txt", "radio.txt"}) {
        std::ifstream in(fs::path(data_dir) / f, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        captures += ss.str();
    }
    if (!captures.empty())
        out.push_back({"tests/data captures", captures});
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    size_t mib = 32;
    int runs = 3;
    std::string data_dir = "tests/data";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--mib" && i + 1 < argc)
            mib = size_t(atoi(argv[++i]));
        else if (a == "--runs" && i + 1 < argc)
            runs = atoi(argv[++i]);
        else if (a == "--data" && i + 1 < argc)
            data_dir = argv[++i];
        else {
            fprintf(stderr, "usage: morvex-bench-deflate [--mib N] [--runs N] [--data DIR]\n");
            return 2;
        }
    }
    std::vector<Corpus> corpora = make_corpora(mib, data_dir);
    std::vector<unsigned char> out(kMember * 2 + 65536);
    const int levels[] = {1, 3, 4, 5, 6, 7, 9};
    printf("%-26s %10s %-14s %10s %9s %8s\n", "text", "MiB", "codec", "CPU s/MiB", "MiB/s", "ratio");
    for (const Corpus &c : corpora) {
        double size_mib = double(c.text.size()) / double(kMiB);
        // The captures are small: repeated until a run takes a measurable time.
        int reps = std::max(1, int(4 * kMiB / std::max<size_t>(c.text.size(), 1)));
        auto measure = [&](const char *codec, auto &&fn) {
            double best = 1e9;
            size_t bytes = 0;
            for (int r = 0; r < runs; r++) {
                double t0 = cpu_now();
                for (int k = 0; k < reps; k++)
                    bytes = fn();
                best = std::min(best, (cpu_now() - t0) / reps);
            }
            printf("%-26s %10.2f %-14s %10.4f %9.1f %8.4f\n", c.name.c_str(), size_mib, codec, best / size_mib,
                   size_mib / best, double(bytes) / double(c.text.size()));
            fflush(stdout);
        };
        measure("zlib 5", [&] { return zlib5(c.text, out); });
        for (int level : levels) {
            libdeflate_compressor *comp = libdeflate_alloc_compressor(level);
            std::string name = "libdeflate " + std::to_string(level);
            measure(name.c_str(), [&] { return libdeflate_members(comp, c.text, out); });
            libdeflate_free_compressor(comp);
        }
    }
    return 0;
}
