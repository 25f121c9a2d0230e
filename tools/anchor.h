// The daemon's time anchors: lines of its own on the main stream that tie
// the line times of a run together. Each gives the kernel's boot id, the
// wall time with year, UTC offset and zone, and the uptime of the clock
// that stamps the kernel lines, all at one moment:
//
//   time anchor: boot_id=ID wall=YYYY-MM-DDThh:mm:ss.uuuuuu+hh:mm zone=ABBR
//   uptime=SECONDS.uuuuuu clock=boottime reason=WHY
//
// With one, a run knows its boot (runs of one boot are read as one, from
// wherever they lie), its year and offset, and where its kernel lines fall
// among the others.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

#include "tools/feed.h"
#include "tools/history.h"
#include "tools/log_time.h"
#include "tools/output.h"

namespace morvex_cat {

struct Anchor {
    bool known = false;
    std::string boot_id;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int micro = 0;
    int offset_minutes = 0;  // east of UTC
    std::string zone;
    int64_t uptime_us = 0;

    // The wall time as line times count it: local calendar time, in ms.
    TimeKey wall_key() const;
    // The same moment in ms since 1970 UTC.
    int64_t utc_ms() const { return wall_key() - int64_t{offset_minutes} * 60000; }
    // Where a kernel line stamped `uptime_us` falls in local calendar time.
    TimeKey key_of_uptime(int64_t kernel_uptime_us) const;
    // "2026-12-21 05:00:00 +0100"
    std::string wall_text() const;
};

// The anchor in `line` (a whole stored line in any line format), when it
// holds one of the right shape.
bool parse_anchor(std::string_view line, Anchor &a);

// The first anchor of a run, from the text of its main stream; not known
// when the run has none in the first `budget` bytes of that text.
Anchor first_anchor(int logdir_fd, const Run &run, Report &report, uint64_t budget = 8u << 20);

}  // namespace morvex_cat
