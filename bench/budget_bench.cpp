// What the storage budget costs a rotation: one look at a log directory
// that keeps to its budget (the common case), with N backups of each of the
// five streams and S archive sets of 50 files each. The look reads the
// file system's figures and walks the whole tree once.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "common/morvex.h"
#include "files/files.h"
#include "files/layout.h"

namespace {

void plant(const std::filesystem::path &path)
{
    std::ofstream(path) << "x\n";
}

// `count` compressed backups of each stream in `dir`.
void plant_backups(const std::filesystem::path &dir, int count)
{
    char name[STORED_NAME_MAX + 1];
    for (int n = 0; n < count; n++)
        for (int stream = 0; stream < STREAM_COUNT; stream++)
            if (format_backup_name(name, sizeof name, n, stream, FORM_COMPRESSED) == 0)
                plant(dir / name);
}

// A card's log directory below a fresh temporary root, set as the
// secondary location; removed again at the end.
class CardTree {
public:
    CardTree(int backups, int sets)
    {
        char name[] = "/tmp/mvxbudget.XXXXXX";
        root_ = mkdtemp(name);
        std::filesystem::path dir = root_ / "logger";
        std::filesystem::create_directory(dir);
        plant_backups(dir, backups);
        for (int s = 1; s <= sets; s++) {
            struct tm new_year = {};
            new_year.tm_year = 2024 - 1900;
            new_year.tm_mday = 1;
            char set_name[SET_NAME_MAX + 1];
            format_set_name(set_name, sizeof set_name, s, new_year);
            std::filesystem::path set = dir / set_name;
            std::filesystem::create_directory(set);
            plant_backups(set, 10);
        }
        storage_roots[LOC_SECONDARY] = strdup(root_.c_str());
        log_dirs[LOC_SECONDARY] = strdup(dir.c_str());
    }
    ~CardTree()
    {
        free(storage_roots[LOC_SECONDARY]);
        free(log_dirs[LOC_SECONDARY]);
        storage_roots[LOC_SECONDARY] = nullptr;
        log_dirs[LOC_SECONDARY] = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

private:
    std::filesystem::path root_;
};

void BM_BudgetLookWithinTheBudget(benchmark::State &state)
{
    CardTree tree(int(state.range(0)), int(state.range(1)));
    config.max_use = {INT32_MAX, 0};
    config.keep_free = {0, 0};
    for (auto _ : state)
        budget_check(LOC_SECONDARY);
    state.counters["files"] = double(state.range(0) * 5 + state.range(1) * 50);
}
BENCHMARK(BM_BudgetLookWithinTheBudget)
    ->ArgNames({"backups", "sets"})
    ->Args({10, 0})
    ->Args({100, 10})
    ->Args({1000, 10})
    ->Args({100, 100})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
