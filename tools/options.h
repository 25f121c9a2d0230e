// morvex-cat's command line: [OPTIONS] LOGDIR [STREAM] [FILTERSPEC...].
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "tools/filter.h"
#include "tools/history.h"
#include "tools/line_format.h"

namespace morvex_cat {

extern const std::string_view usage_text;
extern const std::string_view version_text;

struct Options {
    enum class Action { print, list_runs, list_files } action = Action::print;
    bool follow = false;
    std::vector<std::string> logdirs;          // as named: log directories or device trees
    enum class Format { text, json, cat } format = Format::text;   // -o
    LineFormat line_format;                                        // -v
    enum class Colour { automatic, always, never } colour = Colour::automatic;
    long long tail = -1;                       // -n/-t: the last N entries; -1 all
    bool tail_given = false;
    std::array<bool, stream_count> streams{};  // all false: every stream
    std::vector<std::string> runs;             // empty: every run
    Filter filter;
    std::vector<std::string> grep_patterns;    // compiled once every option is read (-i may follow)

    bool wants(int stream) const;
};

enum class Parsed { run, help, version, wrong };

// `why` says what was wrong, unless it is empty (then only the usage).
Parsed parse_options(int argc, char **argv, Options &o, std::string &why);

// Whether a --run value names this run: last, current, the set number or
// the folder's name. Relative values (-1 the newest run, -2 the one before)
// are matched by run_is_relative and their place instead.
bool run_matches(const Run &run, std::string_view wanted);
// -N: the Nth run counted back from the newest; 0 when `wanted` is not one.
long long run_is_relative(std::string_view wanted);

}  // namespace morvex_cat
