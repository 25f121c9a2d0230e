// Runs a fuzz target over a fixed pseudo-random corpus: its seeds, then
// mutations of them. Built with gcc, where libFuzzer is not available, so
// that every test run drives the targets under the sanitizers. The corpus
// is the same on every run (a fault found once is found again) and the
// run is bounded in inputs and in time.
//
//   fuzz_<target>_replay [inputs [seconds]]
//   fuzz_<target>_replay --write-seeds DIR   (the seeds as files, a corpus
//                                             for the libFuzzer binary)
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "fuzz.h"

namespace {

struct Rng {
    uint64_t state;
    uint64_t next()
    {
        // splitmix64
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return n == 0 ? 0 : (size_t)(next() % n); }
};

const uint8_t interesting_bytes[] = {0, 1, 2, 3, 4, 7, 8, 9, '\n', '#', ' ', '0', '9', 0x7f, 0x80, 0xff};
const uint32_t interesting_words[] = {0, 1, 2, 4, 16, 20, 255, 1024, 5119, 5120, 65535, 0x7fffffff, 0x80000000u,
                                      0xffffffffu};
constexpr size_t INPUT_MAX = 6000;

void mutate(std::string &s, const std::vector<std::string> &seeds, Rng &rng)
{
    size_t pos = rng.below(s.size() + 1);
    switch (rng.below(9)) {
    case 0:   // flip one bit
        if (!s.empty())
            s[rng.below(s.size())] ^= (char)(1u << rng.below(8));
        break;
    case 1:   // any byte
        if (!s.empty())
            s[rng.below(s.size())] = (char)rng.next();
        break;
    case 2:   // a byte that parsers look at
        if (!s.empty())
            s[rng.below(s.size())] = (char)interesting_bytes[rng.below(sizeof(interesting_bytes))];
        break;
    case 3:   // a length or count at any offset
        if (s.size() >= 4) {
            uint32_t w = interesting_words[rng.below(sizeof(interesting_words) / sizeof(interesting_words[0]))];
            size_t at = rng.below(s.size() - 3);
            for (int i = 0; i < 4; i++)
                s[at + (size_t)i] = (char)(w >> (8 * i));
        }
        break;
    case 4:   // insert
        s.insert(pos, 1 + rng.below(4), (char)interesting_bytes[rng.below(sizeof(interesting_bytes))]);
        break;
    case 5:   // erase
        if (!s.empty())
            s.erase(rng.below(s.size()), 1 + rng.below(8));
        break;
    case 6:   // truncate
        s.resize(rng.below(s.size() + 1));
        break;
    case 7:   // repeat a piece
        if (!s.empty()) {
            size_t from = rng.below(s.size());
            std::string piece = s.substr(from, 1 + rng.below(64));
            for (size_t n = 1 + rng.below(8); n > 0; n--)
                s.insert(pos, piece);
        }
        break;
    default:   // splice in the tail of another seed
    {
        const std::string &other = seeds[rng.below(seeds.size())];
        s = s.substr(0, pos) + other.substr(rng.below(other.size() + 1));
        break;
    }
    }
    if (s.size() > INPUT_MAX)
        s.resize(INPUT_MAX);
}

void run(const std::string &input)
{
    LLVMFuzzerTestOneInput((const uint8_t *)input.data(), input.size());
}

double seconds_since(const timespec &start)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start.tv_sec) + (double)(now.tv_nsec - start.tv_nsec) / 1e9;
}

// One file per seed, named by its number.
int write_seeds(const std::vector<std::string> &seeds, const char *dir)
{
    for (size_t i = 0; i < seeds.size(); i++) {
        std::string path = std::string(dir) + "/seed-" + std::to_string(i);
        FILE *f = fopen(path.c_str(), "wb");
        if (f == nullptr || fwrite(seeds[i].data(), 1, seeds[i].size(), f) != seeds[i].size()) {
            perror(path.c_str());
            if (f != nullptr)
                fclose(f);
            return 1;
        }
        fclose(f);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "--write-seeds")
        return write_seeds(fuzz_seeds(), argv[2]);
    size_t inputs = argc > 1 ? strtoul(argv[1], nullptr, 10) : 20000;
    double max_seconds = argc > 2 ? strtod(argv[2], nullptr) : 120;
    const std::vector<std::string> seeds = fuzz_seeds();
    if (seeds.empty()) {
        fprintf(stderr, "no seeds\n");
        return 1;
    }
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (const std::string &s : seeds)
        run(s);
    Rng rng = {0x6d6f72766578ull};
    size_t done = 0;
    for (; done < inputs; done++) {
        std::string s;
        if (rng.below(16) == 0) {
            s.resize(rng.below(512));
            for (char &c : s)
                c = (char)rng.next();
        } else {
            s = seeds[rng.below(seeds.size())];
            for (size_t n = 1 + rng.below(8); n > 0; n--)
                mutate(s, seeds, rng);
        }
        run(s);
        if (done % 64 == 0 && seconds_since(start) > max_seconds) {
            printf("time limit of %.0f s reached\n", max_seconds);
            break;
        }
    }
    printf("%zu seeds and %zu mutated inputs ran in %.2f s\n", seeds.size(), done, seconds_since(start));
    return 0;
}
