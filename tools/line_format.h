// -v FORMAT: the stored lines shown in another of logcat's formats, with
// its modifiers, and coloured by priority. A line that does not hold what
// the format needs (a time, a pid) is shown as it is stored.
#pragma once

#include <string>
#include <string_view>

#include "tools/anchor.h"
#include "tools/line_header.h"
#include "tools/log_time.h"

namespace morvex_cat {

struct LineFormat {
    enum class Shape { as_stored, brief, process, tag, thread, raw, time, threadtime, long_ } shape = Shape::as_stored;
    bool year = false;   // the time with its year
    bool zone = false;   // and its UTC offset
    bool utc = false;    // in UTC
    bool epoch = false;  // as seconds since 1970
    bool color = false;  // coloured by priority

    bool changes_text() const { return shape != Shape::as_stored || year || zone || utc || epoch || color; }
};

// Adds one -v word (a format or a modifier); false with why when it is
// neither.
bool add_format_word(LineFormat &f, std::string_view word, std::string &why);

// The entry `text` (whole lines) as `f` shows it.
std::string format_entry(const LineFormat &f, std::string_view text, TimeKey key, bool kernel, const Anchor *anchor);

}  // namespace morvex_cat
