// morvex-cat's command line: [OPTIONS] LOGDIR [STREAM] [FILTERSPEC...].
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "tools/filter.h"
#include "tools/history.h"

namespace morvex_cat {

extern const std::string_view usage_text;

struct Options {
    enum class Action { print, list_runs, list_files } action = Action::print;
    bool follow = false;
    std::string logdir;
    std::array<bool, stream_count> streams{};  // all false: every stream
    std::vector<std::string> runs;             // empty: every run
    Filter filter;

    bool wants(int stream) const;
};

enum class Parsed { run, help, wrong };

// `why` says what was wrong, unless it is empty (then only the usage).
Parsed parse_options(int argc, char **argv, Options &o, std::string &why);

// Whether a --run value names this run: last, current, the set number or
// the folder's name.
bool run_matches(const Run &run, std::string_view wanted);

}  // namespace morvex_cat
