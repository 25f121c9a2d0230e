#include "tools/log_time.h"

#include <stdio.h>

namespace morvex_cat {
namespace {

constexpr int64_t ms_per_day = 86400000;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar
// (Howard Hinnant's days_from_civil).
int64_t day_number(int64_t y, int m, int d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_of(int64_t z, int64_t &y, int &m, int &d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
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
    if (localtime_r(&t, &tm) != nullptr) {
        y.year = tm.tm_year + 1900;
        y.month = tm.tm_mon + 1;
    }
    return y;
}

bool digits_at(std::string_view s, size_t at, size_t n, int &value)
{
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
    time_t newest = 0;
    for (const auto &files : run.files)
        for (const HistoryFile &f : files)
            if (f.mtime > newest)
                newest = f.mtime;
    return newest > 0 ? year_at(newest) : year_now();
}

TimeKey time_key(int year, const Clock &c)
{
    const int64_t ms_of_day = ((c.hour * 60 + c.minute) * 60 + c.second) * int64_t{1000} + c.milli;
    return day_number(year, c.month, c.day) * ms_per_day + ms_of_day;
}

TimeKey time_key(const RunYear &y, const Clock &c)
{
    return time_key(y.year_of(c.month), c);
}

std::string key_text(TimeKey key)
{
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

bool parse_user_time(std::string_view s, UserTime &t)
{
    t = UserTime{};
    if (s.size() > 4 && s[4] == '-') {
        if (!digits_at(s, 0, 4, t.year))
            return false;
        t.has_year = true;
        s.remove_prefix(5);
    }
    // MM-DD HH:MM, then :SS, then .mmm
    Clock &c = t.clock;
    if (!(digits_at(s, 0, 2, c.month) && s.size() >= 11 && s[2] == '-' && digits_at(s, 3, 2, c.day) &&
          (s[5] == ' ' || s[5] == 'T') && digits_at(s, 6, 2, c.hour) && s[8] == ':' && digits_at(s, 9, 2, c.minute)))
        return false;
    size_t at = 11;
    if (at < s.size()) {
        if (s[at] != ':' || !digits_at(s, at + 1, 2, c.second))
            return false;
        at += 3;
    }
    if (at < s.size()) {
        if (s[at] != '.' || !digits_at(s, at + 1, 3, c.milli) || at + 4 != s.size())
            return false;
    }
    // February 29th only in a leap year, when the year is given
    static constexpr int month_days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > month_days[c.month - 1])
        return false;
    const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
    if (t.has_year && c.month == 2 && c.day == 29 && !leap)
        return false;
    return c.hour <= 23 && c.minute <= 59 && c.second <= 60;
}

TimeKey user_time_key(const UserTime &t, const RunYear &y)
{
    return t.has_year ? time_key(t.year, t.clock) : time_key(y, t.clock);
}

}  // namespace morvex_cat
