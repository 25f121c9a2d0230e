// Times of log lines as one ordered number. Lines carry the month and day
// but no year; a run's year comes from its set's time stamp, or else from
// when its files were last written, and a line of a later month than that
// belongs to the year before (a run across New Year's Eve).
#pragma once

#include <stdint.h>
#include <time.h>

#include <string>
#include <string_view>

#include "tools/history.h"
#include "tools/line_header.h"

namespace morvex_cat {

// Milliseconds since 1970-01-01 of the calendar, no time zone applied.
using TimeKey = int64_t;
// Lines without a time of day sort after every time.
constexpr TimeKey untimed = INT64_MAX;

struct RunYear {
    int year = 1970;
    int month = 12;  // of the reference: later months are the year before

    int year_of(int line_month) const { return line_month > month ? year - 1 : year; }
};

// The reference of a run: its stamp, or the newest modification time of
// its files (local time), or now when it has none.
RunYear run_year(const Run &run);
RunYear year_now();

TimeKey time_key(int year, const Clock &c);
TimeKey time_key(const RunYear &y, const Clock &c);

// "YYYY-MM-DD HH:MM:SS.mmm".
std::string key_text(TimeKey key);
// The same into `out` (23 bytes, no NUL) with `separator` between date and
// time, without printf: for output made for every line.
void key_chars(TimeKey key, char separator, char out[23]);

// A time given on the command line, in one of the forms time_forms lists:
// a calendar time as lines show it (a run's year where it gives none), or
// an instant (with a zone, an epoch, now, relative to now).
struct UserTime {
    bool has_year = false;
    int year = 0;
    Clock clock{};
    bool instant = false;   // utc_ms is the time
    int64_t utc_ms = 0;
};
extern const char *const time_forms;
bool parse_user_time(std::string_view text, UserTime &t);
// The key of a user time in a run of year `y`; an instant is placed by
// the run's UTC offset (`offset_minutes`), or by local time where the run
// does not say (`offset_known` false).
TimeKey user_time_key(const UserTime &t, const RunYear &y, bool offset_known = false, int offset_minutes = 0);

// Now, in seconds since 1970: MORVEX_CAT_NOW when set (tests hold the
// moment still with it), else the clock.
int64_t now_seconds();

}  // namespace morvex_cat
