/*
 * Turns the text of a logcat capture into logger entries. parse_logcat cuts the text into lines
 * and hands each to parse_logcat_line, which picks the parser for the format and gives out an
 * entry only when the line matched. The helpers report failure through their return value, so a
 * bad line ends up as a count. Multi-line entries are joined while lines are read; the synthetic
 * times of the brief format come afterwards, since joining compares times.
 */
#include "sim/replay.h"

#include "sim/text.h"

#include <climits>
#include <ctime>

namespace sim {

namespace {

constexpr std::string_view kLetters = "VDIWEFS";

// Takes exactly `n` digits, no sign or blank; `out` is written only on success.
bool digits_at(std::string_view s, size_t at, size_t n, int *out)
{
    if (at + n > s.size())
        return false;
    int v = 0;
    for (size_t i = at; i < at + n; i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

std::string_view rstrip_spaces(std::string_view s)
{
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

// A run of spaces, then a decimal id; advances `at` past it.
bool id_at(std::string_view s, size_t *at, int32_t *out)
{
    size_t i = *at;
    while (i < s.size() && s[i] == ' ')
        i++;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        i++;
    int64_t v;
    // parse_int turns down an empty run of digits and ids above INT32_MAX; `at` and `out` then
    // keep their values.
    if (!parse_int(s.substr(start, i - start), 0, INT32_MAX, &v))
        return false;
    *out = static_cast<int32_t>(v);
    *at = i;
    return true;
}

// "MM-DD HH:MM:SS.mmm" read as local time of kReplayYear. A date that
// mktime would have to move (Feb 30) does not parse.
bool parse_time(std::string_view s, int32_t *sec, int32_t *nsec)
{
    int mon, day, hour, min, second, ms;
    if (s.size() < 18 || s[2] != '-' || s[5] != ' ' || s[8] != ':' || s[11] != ':' || s[14] != '.')
        return false;
    if (!digits_at(s, 0, 2, &mon) || !digits_at(s, 3, 2, &day) || !digits_at(s, 6, 2, &hour) ||
        !digits_at(s, 9, 2, &min) || !digits_at(s, 12, 2, &second) || !digits_at(s, 15, 3, &ms))
        return false;
    if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || second > 59)
        return false;
    std::tm tm{};
    tm.tm_year = kReplayYear - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = second;
    // -1 has mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    // mktime normalizes its argument: 02-30 comes back as March 1, and the changed month gives it
    // away.
    if (t == static_cast<std::time_t>(-1) || tm.tm_mon != mon - 1 || tm.tm_mday != day)
        return false;
    *sec = static_cast<int32_t>(t);
    *nsec = ms * 1000000;
    return true;
}

// The tag field from `tag_at` up to the first ": " (or a final ":"), and the
// message behind it.
bool split_tag_message(std::string_view line, size_t tag_at, ReplayEntry *out)
{
    // The first ": " ends the tag, so later ones stay in the message.
    size_t sep = line.find(": ", tag_at);
    size_t body;
    if (sep != std::string_view::npos) {
        body = sep + 2;
    } else if (!line.empty() && line.back() == ':' && line.size() - 1 >= tag_at) {
        sep = line.size() - 1;   // an empty message, its trailing space lost
        body = line.size();
    } else {
        return false;
    }
    out->tag = std::string(rstrip_spaces(line.substr(tag_at, sep - tag_at)));
    out->message = std::string(line.substr(body));
    return true;
}

bool parse_threadtime(std::string_view line, ReplayEntry *out)
{
    if (!parse_time(line, &out->sec, &out->nsec))
        return false;
    size_t at = 18;
    if (at >= line.size() || line[at] != ' ')
        return false;
    if (!id_at(line, &at, &out->pid) || at >= line.size() || line[at] != ' ' || !id_at(line, &at, &out->tid))
        return false;
    // In "03-01 12:00:00.000  1234  5678 I Net: up", `at` is 30 here, the letter is at 31 and the
    // tag starts at 33.
    if (at + 3 > line.size() || line[at] != ' ' || line[at + 2] != ' ')
        return false;
    out->priority = priority_of_letter(line[at + 1]);
    if (out->priority == 0)
        return false;
    return split_tag_message(line, at + 3, out);
}

bool parse_brief(std::string_view line, ReplayEntry *out)
{
    if (line.size() < 2 || line[1] != '/')
        return false;
    out->priority = priority_of_letter(line[0]);
    if (out->priority == 0)
        return false;
    // The pid field is the first "(  digits)" followed by ':'; a tag may hold
    // parentheses of its own.
    for (size_t open = line.find('(', 2); open != std::string_view::npos; open = line.find('(', open + 1)) {
        size_t at = open + 1;
        int32_t pid;
        // For "I/a(b)( 42): x" the first parenthesis fails, as "b" is no number; the second gives
        // pid 42 and the tag "a(b)".
        if (!id_at(line, &at, &pid) || line.substr(at, 2) != "):")
            continue;
        if (at + 2 < line.size() && line[at + 2] != ' ')
            continue;
        out->tag = std::string(rstrip_spaces(line.substr(2, open - 2)));
        // `at` is on the ')', so the message starts behind "): "; a line ending in "):" has an
        // empty one.
        out->message = at + 3 <= line.size() ? std::string(line.substr(at + 3)) : std::string();
        out->pid = pid;
        out->tid = pid;
        out->sec = 0;
        out->nsec = 0;
        return true;
    }
    return false;
}

// Brief entries still have time 0 when this is asked, so there pid, priority and tag alone decide.
bool same_writer(const ReplayEntry &a, const ReplayEntry &b)
{
    return a.sec == b.sec && a.nsec == b.nsec && a.pid == b.pid && a.tid == b.tid && a.priority == b.priority &&
           a.tag == b.tag;
}

}  // namespace

bool parse_logcat_format(std::string_view name, LogcatFormat *out)
{
    if (name == "threadtime")
        *out = LogcatFormat::threadtime;
    else if (name == "brief")
        *out = LogcatFormat::brief;
    else
        return false;
    return true;
}

int priority_of_letter(char letter)
{
    size_t at = kLetters.find(letter);
    return at == std::string_view::npos ? 0 : static_cast<int>(at) + 2;
}

bool parse_logcat_line(std::string_view line, LogcatFormat format, ReplayEntry *out)
{
    // Parsed into a local entry because the format parsers fill fields before they know that the
    // line matches; `out` stays untouched on failure.
    ReplayEntry e;
    bool ok = format == LogcatFormat::threadtime ? parse_threadtime(line, &e) : parse_brief(line, &e);
    if (ok)
        *out = std::move(e);
    return ok;
}

ReplayCapture parse_logcat(std::string_view text, LogcatFormat format, bool merge_lines)
{
    ReplayCapture cap;
    bool last_joinable = false;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        cap.lines++;
        ReplayEntry e;
        if (!parse_logcat_line(line, format, &e)) {
            cap.malformed++;
            last_joinable = false;   // a skipped line ends a multi-line entry
            continue;
        }
        // `last_joinable` is true only once an entry was pushed, so back() is not reached on an
        // empty vector.
        if (merge_lines && last_joinable && same_writer(cap.entries.back(), e)) {
            cap.entries.back().message += '\n';
            cap.entries.back().message += e.message;
            continue;
        }
        cap.entries.push_back(std::move(e));
        last_joinable = true;
    }
    if (format == LogcatFormat::brief) {
        int64_t ms = 0;
        for (ReplayEntry &e : cap.entries) {
            // Entry 1500, counted from 0, gets kReplayBriefStart + 1 and 500000000 ns. Joined
            // lines are one entry by now and take one millisecond together.
            e.sec = kReplayBriefStart + static_cast<int32_t>(ms / 1000);
            e.nsec = static_cast<int32_t>(ms % 1000) * 1000000;
            ms++;
        }
    }
    return cap;
}

}  // namespace sim
