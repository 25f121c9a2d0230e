// --list: one line for each run with the time span of its lines, the size
// of its files as stored and how many streams hold text.
#pragma once

#include <vector>

#include "tools/history.h"
#include "tools/options.h"
#include "tools/output.h"

namespace morvex_cat {

void list_runs(int logdir_fd, const std::vector<const Run *> &runs, const Options &o, Report &report, Output &out);

// The name --run takes for a run: last, current or the set number.
std::string run_name(const Run &run);

}  // namespace morvex_cat
