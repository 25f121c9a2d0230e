// The loss check of a device's life: the lines the daemon owes for what the
// logger driver handed it, made with the platform's own decoder and
// formatter exactly as the daemon makes them, and the comparison with what a
// reader of the log directories finds (every line once, in order within each
// log directory).
#pragma once

#include "sim/entry.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct AndroidLogFormat;
struct EventTagMap;

namespace sim {

class LineMaker {
public:
    // `format_name` as the daemon's -f takes it; `tag_map_path` the device's
    // event tag map (a missing file: no map, as for the daemon). Throws
    // std::invalid_argument for a format the platform does not know. Times
    // are shown in the local time of this process (TZ), as the daemon's are.
    LineMaker(const std::string &format_name, const std::string &tag_map_path);
    ~LineMaker();
    LineMaker(const LineMaker &) = delete;
    LineMaker &operator=(const LineMaker &) = delete;

    // The text the daemon writes for one entry of `s` as the driver handed
    // it over: "" when it does not decode or its priority is filtered out.
    std::string text(Stream s, std::string_view entry) const;

private:
    AndroidLogFormat *format_;
    EventTagMap *map_;
};

// Text cut into lines at each '\n', line ends removed; a last piece without
// one is a line of its own.
std::vector<std::string> text_lines(std::string_view text);

// What a reader found in one log directory, oldest text first.
struct StoredText {
    std::string where;
    std::string text;
};

struct LineCheck {
    uint64_t expected = 0;      // lines owed
    uint64_t stored = 0;        // lines found in all places together
    uint64_t missing = 0;       // owed and found nowhere
    uint64_t duplicated = 0;    // found again after every copy owed was found
    uint64_t out_of_order = 0;  // found before a line owed earlier, in the same place
    uint64_t foreign = 0;       // not owed, but known to be there (an earlier device's logs)
    uint64_t unknown = 0;       // neither owed nor known: damaged or made up
    std::vector<std::string> problems;   // the first few, for a report

    bool ok() const { return missing == 0 && duplicated == 0 && out_of_order == 0 && unknown == 0; }
};

// Each expected line (in the order it was owed) must be found exactly once
// over all places, and the lines of one place must keep the owed order. A
// line owed twice (two equal lines of one entry) is matched copy by copy.
// Lines in `foreign` may be found (at most as often as listed) and are only
// counted.
LineCheck check_lines(const std::vector<std::string> &expected, const std::vector<StoredText> &stored,
                      const std::vector<std::string> &foreign = {});

}  // namespace sim
