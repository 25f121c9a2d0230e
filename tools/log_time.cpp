/*
 * Turns calendar dates and clock readings into one count of milliseconds that can be compared and
 * sorted, turns such counts back into text, and reads the times a user types. Both directions go
 * through a pair of day-count conversions that work without a time zone; the local zone comes in
 * only through localtime_r. User input becomes either a calendar time or a UTC instant, and a
 * later step places it on the scale of a particular run. That step needs the run's reference year
 * and month, because log lines carry no year.
 */
#include "tools/log_time.h"

#include <stdio.h>
#include <stdlib.h>

#include <utility>

namespace morvex_cat {
namespace {

constexpr int64_t ms_per_day = 86400000;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar
// (Howard Hinnant's days_from_civil).
int64_t day_number(int64_t y, int m, int d)
{
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end, where it shifts no other month.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are moved down by 399 first to get the
    // floor; yoe then stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 0, 31,
    // 61 and so on.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the count from 0000-03-01 to 1970-01-01. For 1970-01-01 itself, era is 4 and doe
    // 135080, so 584388 + 135080 - 719468 gives 0.
    return era * 146097 + doe - 719468;
}

// The inverse of day_number, with the same 400-year eras and March-based years; the two must
// change together.
void civil_of(int64_t z, int64_t &y, int &m, int &d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes out the leap days passed so far, so that dividing by 365 gives the year even on the
    // last day of a leap year.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

RunYear year_at(time_t t)
{
    struct tm tm {};
    RunYear y;
    // If the conversion fails, the default of December 1970 stays, and with month 12 no line
    // counts as later than the reference.
    if (localtime_r(&t, &tm) != nullptr) {
        y.year = tm.tm_year + 1900;
        y.month = tm.tm_mon + 1;
    }
    return y;
}

bool digits_at(std::string_view s, size_t at, size_t n, int &value)
{
    // Exactly n digits are needed, but more text may follow. On failure value may already hold
    // part of the number.
    if (at + n > s.size())
        return false;
    value = 0;
    for (size_t i = at; i < at + n; i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

RunYear year_now()
{
    return year_at(time(nullptr));
}

RunYear run_year(const Run &run)
{
    if (run.stamp.known)
        return {run.stamp.year, run.stamp.month};
    // 0 stands for no file time found, so a run without files, or with no time after 1970 began,
    // falls back to the current date.
    time_t newest = 0;
    for (const auto &files : run.files)
        for (const HistoryFile &f : files)
            if (f.mtime > newest)
                newest = f.mtime;
    return newest > 0 ? year_at(newest) : year_now();
}

TimeKey time_key(int year, const Clock &c)
{
    // A second of 60 simply carries over: 23:59:60 gets the key of 00:00:00 the next day.
    const int64_t ms_of_day = ((c.hour * 60 + c.minute) * 60 + c.second) * int64_t{1000} + c.milli;
    return day_number(year, c.month, c.day) * ms_per_day + ms_of_day;
}

TimeKey time_key(const RunYear &y, const Clock &c)
{
    // With a reference of January 2027, a December line is placed in 2026.
    return time_key(y.year_of(c.month), c);
}

std::string key_text(TimeKey key)
{
    // Rounds down for times before 1970, so ms is never negative: key -1 gives day -1 and ms
    // 86399999, which is 1969-12-31 23:59:59.999.
    int64_t days = key >= 0 ? key / ms_per_day : (key - ms_per_day + 1) / ms_per_day;
    int64_t ms = key - days * ms_per_day;
    int64_t y;
    int m, d;
    civil_of(days, y, m, d);
    char text[48];
    snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d.%03d", static_cast<long long>(y), m, d,
             static_cast<int>(ms / 3600000), static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60),
             static_cast<int>(ms % 1000));
    return text;
}

const char *const time_forms =
    "[YYYY-]MM-DD[ hh:mm[:ss[.mmm]]], hh:mm[:ss[.mmm]] (today), YYYY-MM-DDThh:mm[:ss[.mmm]] with Z or +hh:mm, "
    "@EPOCH, now, today, yesterday, -30s, -10min, -1h, -2d";

namespace {

bool leap_year(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// hh:mm[:ss[.mmm]] at `at`; the rest of the text from where it ended.
bool clock_of_day(std::string_view s, size_t at, Clock &c, size_t &end)
{
    if (!(digits_at(s, at, 2, c.hour) && at + 2 < s.size() && s[at + 2] == ':' && digits_at(s, at + 3, 2, c.minute)))
        return false;
    at += 5;
    c.second = c.milli = 0;
    if (at < s.size() && s[at] == ':') {
        if (!digits_at(s, at + 1, 2, c.second))
            return false;
        at += 3;
        if (at < s.size() && s[at] == '.') {
            if (!digits_at(s, at + 1, 3, c.milli))
                return false;
            at += 4;
        }
    }
    // The caller decides whether text may follow: a plain time of day must end here, a dated one
    // may go on with a zone.
    end = at;
    return c.hour <= 23 && c.minute <= 59 && c.second <= 60;
}

// Z, +hh:mm, +hhmm or +hh after an ISO 8601 time; minutes east of UTC.
bool zone_suffix(std::string_view z, int &offset)
{
    if (z == "Z") {
        offset = 0;
        return true;
    }
    if (z.size() < 3 || (z[0] != '+' && z[0] != '-'))
        return false;
    int h = 0, m = 0;
    if (!digits_at(z, 1, 2, h))
        return false;
    // The length picks the form, and the digit test in the condition fills m; +hh leaves it 0.
    // "-03:30" ends as -210.
    if (z.size() == 6 && z[3] == ':' && digits_at(z, 4, 2, m)) {
    } else if (z.size() == 5 && digits_at(z, 3, 2, m)) {
    } else if (z.size() != 3) {
        return false;
    }
    if (h > 23 || m > 59)
        return false;
    offset = (z[0] == '-' ? -1 : 1) * (h * 60 + m);
    return true;
}

// Local calendar time of an instant, as the reader's zone has it.
void local_clock(int64_t seconds, UserTime &t)
{
    time_t at = static_cast<time_t>(seconds);
    struct tm tm {};
    localtime_r(&at, &tm);
    t.has_year = true;
    t.year = tm.tm_year + 1900;
    t.clock = Clock{tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
}

// -30s, -10min, -1h, -2d (and the longer names of each unit).
bool relative(std::string_view s, int64_t &seconds)
{
    if (s.size() < 3 || s[0] != '-')
        return false;
    size_t at = 1;
    int64_t n = 0;
    // Takes at most 11 digits; a twelfth would stay in front of the unit, which then matches no
    // name.
    while (at < s.size() && s[at] >= '0' && s[at] <= '9' && at < 12)
        n = n * 10 + (s[at++] - '0');
    if (at == 1)
        return false;
    static constexpr std::pair<std::string_view, int64_t> units[] = {
        {"s", 1}, {"sec", 1}, {"second", 1}, {"seconds", 1}, {"m", 60}, {"min", 60}, {"minute", 60},
        {"minutes", 60}, {"h", 3600}, {"hour", 3600}, {"hours", 3600}, {"d", 86400}, {"day", 86400},
        {"days", 86400}, {"w", 604800}, {"week", 604800}, {"weeks", 604800}};
    const std::string_view unit = s.substr(at);
    for (const auto &[name, factor] : units)
        if (unit == name) {
            seconds = n * factor;
            return true;
        }
    return false;
}

}  // namespace

int64_t now_seconds()
{
    const char *held = getenv("MORVEX_CAT_NOW");
    if (held != nullptr && *held != '\0') {
        int64_t n = 0;
        // Reads leading digits only, at most 18, which fit in int64_t; text that starts with
        // anything else gives 0.
        for (const char *p = held; *p >= '0' && *p <= '9' && p - held < 18; p++)
            n = n * 10 + (*p - '0');
        return n;
    }
    return static_cast<int64_t>(time(nullptr));
}

void key_chars(TimeKey key, char separator, char out[23])
{
    int64_t days = key >= 0 ? key / ms_per_day : (key - ms_per_day + 1) / ms_per_day;
    int64_t ms = key - days * ms_per_day;
    int64_t y;
    int m, d;
    civil_of(days, y, m, d);
    auto put = [&out](int at, int64_t value, int width) {
        for (int i = width - 1; i >= 0; i--, value /= 10)
            out[at + i] = static_cast<char>('0' + value % 10);
    };
    // Four places are fixed here, unlike in key_text: years past 9999 keep their last four digits
    // and negative ones show as 0000.
    put(0, y < 0 ? 0 : y % 10000, 4);
    out[4] = '-';
    put(5, m, 2);
    out[7] = '-';
    put(8, d, 2);
    out[10] = separator;
    put(11, ms / 3600000, 2);
    out[13] = ':';
    put(14, ms / 60000 % 60, 2);
    out[16] = ':';
    put(17, ms / 1000 % 60, 2);
    out[19] = '.';
    put(20, ms % 1000, 3);
}

bool parse_user_time(std::string_view s, UserTime &t)
{
    t = UserTime{};
    const int64_t now = now_seconds();
    int64_t back = 0;
    if (s == "now" || relative(s, back)) {
        t.instant = true;
        t.utc_ms = (now - back) * 1000;
        return true;
    }
    if (s == "today" || s == "yesterday") {
        local_clock(now - (s == "yesterday" ? 86400 : 0), t);
        t.clock.hour = t.clock.minute = t.clock.second = 0;
        return true;
    }
    if (!s.empty() && s[0] == '@') {
        int64_t n = 0;
        // At most 12 digits after '@', so the value in milliseconds stays below 10^15.
        if (s.size() < 2 || s.size() > 13)
            return false;
        for (char c : s.substr(1)) {
            if (c < '0' || c > '9')
                return false;
            n = n * 10 + (c - '0');
        }
        t.instant = true;
        t.utc_ms = n * 1000;
        return true;
    }
    size_t end = 0;
    if (s.size() >= 5 && s[2] == ':') {   // a time of today
        Clock c{};
        if (!clock_of_day(s, 0, c, end) || end != s.size())
            return false;
        // Supplies today's year, month and day; the date must be copied into c before c replaces
        // the whole clock.
        local_clock(now, t);
        c.month = t.clock.month;
        c.day = t.clock.day;
        t.clock = c;
        return true;
    }
    if (s.size() > 4 && s[4] == '-') {
        if (!digits_at(s, 0, 4, t.year))
            return false;
        t.has_year = true;
        // With the year cut off, both date forms continue as MM-DD from position 0.
        s.remove_prefix(5);
    }
    Clock &c = t.clock;
    if (!(digits_at(s, 0, 2, c.month) && s.size() >= 5 && s[2] == '-' && digits_at(s, 3, 2, c.day)))
        return false;
    // February 29th only in a leap year, when the year is given
    static constexpr int month_days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes the table.
    if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > month_days[c.month - 1])
        return false;
    if (t.has_year && c.month == 2 && c.day == 29 && !leap_year(t.year))
        return false;
    if (s.size() == 5)
        return true;   // the day from its start
    if (s[5] != ' ' && s[5] != 'T')
        return false;
    if (!clock_of_day(s, 6, c, end))
        return false;
    if (end == s.size())
        return true;
    int offset = 0;
    if (!zone_suffix(s.substr(end), offset))
        return false;
    // an instant: the calendar time in that zone
    const int year = t.has_year ? t.year : year_at(static_cast<time_t>(now)).year;
    t.instant = true;
    // East of UTC is ahead, so the offset is subtracted: 05:00+01:00 becomes 04:00 UTC.
    t.utc_ms = time_key(year, c) - int64_t{offset} * 60000;
    return true;
}

TimeKey user_time_key(const UserTime &t, const RunYear &y, bool offset_known, int offset_minutes)
{
    if (t.instant) {
        // Lines show the run's own wall time, so the instant is moved to that zone before it is
        // compared with their keys.
        if (offset_known)
            return t.utc_ms + int64_t{offset_minutes} * 60000;
        // Rounds down so the milliseconds left over stay within 0 to 999: -1 gives second -1 and
        // 999 ms.
        const int64_t seconds = t.utc_ms >= 0 ? t.utc_ms / 1000 : (t.utc_ms - 999) / 1000;
        UserTime local;
        local_clock(seconds, local);
        local.clock.milli = static_cast<int>(t.utc_ms - seconds * 1000);
        return time_key(local.year, local.clock);
    }
    return t.has_year ? time_key(t.year, t.clock) : time_key(y, t.clock);
}

}  // namespace morvex_cat
