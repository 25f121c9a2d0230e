/*
 * Finds the first time anchor in a run's stored text and turns it into times that line times can
 * be compared with. first_anchor reads the text through a HistoryFeed, cuts it into lines and
 * hands each to parse_anchor, which walks the fields with a Scan cursor and fills an Anchor only
 * when they all match. The Anchor's methods then work from the parsed wall time and uptime, so
 * they mean something only once known is true.
 */
#include "tools/anchor.h"

#include <stdio.h>
#include <string.h>

#include <memory>

namespace morvex_cat {
namespace {

constexpr std::string_view anchor_mark = "time anchor: boot_id=";

// A cursor over untrusted text: each step consumes what it matched or fails.
struct Scan {
    // Invariant: at never passes s.size(), since substr throws beyond it. A failed lit or digits
    // leaves at where it was.
    std::string_view s;
    size_t at = 0;

    bool lit(std::string_view t)
    {
        if (s.substr(at, t.size()) != t)
            return false;
        at += t.size();
        return true;
    }
    bool digits(size_t n, int &value)
    {
        if (at + n > s.size())
            return false;
        int v = 0;
        for (size_t i = 0; i < n; i++) {
            char c = s[at + i];
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + (c - '0');
        }
        value = v;
        at += n;
        return true;
    }
    // Stops after `most` digits; a longer number leaves its next digit for the following lit to
    // fail on.
    bool number(int64_t &value, size_t most)
    {
        size_t start = at;
        int64_t v = 0;
        while (at < s.size() && at - start < most && s[at] >= '0' && s[at] <= '9')
            v = v * 10 + (s[at++] - '0');
        value = v;
        return at > start;
    }
    // May be empty, and leaves the space unread, which is why the literals after a word begin with
    // one.
    std::string_view word()
    {
        size_t start = at;
        while (at < s.size() && s[at] != ' ')
            at++;
        return s.substr(start, at - start);
    }
};

bool days_fit(int year, int month, int day)
{
    static constexpr int days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > days[month - 1])
        return false;
    // The table lets February have 29 days, so only that day needs the year: 2000 passes, 1900
    // does not.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return !(month == 2 && day == 29 && !leap);
}

}  // namespace

TimeKey Anchor::wall_key() const
{
    Clock c{month, day, hour, minute, second, micro / 1000};
    return time_key(year, c);
}

TimeKey Anchor::key_of_uptime(int64_t kernel_uptime_us) const
{
    const TimeKey second_start = time_key(year, Clock{month, day, hour, minute, second, 0});
    // Microseconds are summed before rounding, and rounded down also below zero: -1 gives -1 ms,
    // where plain division would give 0 and put the line too late.
    const int64_t us = micro + (kernel_uptime_us - uptime_us);
    return second_start + (us >= 0 ? us / 1000 : -((-us + 999) / 1000));
}

std::string Anchor::wall_text() const
{
    // The sign is printed apart, because -30 minutes has 0 hours and would lose it: this gives
    // -0030.
    int off = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %c%02d%02d", year, month, day, hour, minute, second,
             offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
    return text;
}

bool parse_anchor(std::string_view line, Anchor &a)
{
    size_t at = line.find(anchor_mark);
    if (at == std::string_view::npos)
        return false;
    Scan s{line, at + anchor_mark.size()};
    Anchor r;
    std::string_view id = s.word();
    if (id.empty() || id.size() > 64)
        return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
            return false;
    // Copied, as the view points into the caller's buffer.
    r.boot_id = std::string(id);
    int oh = 0, om = 0;
    char sign = 0;
    if (!(s.lit(" wall=") && s.digits(4, r.year) && s.lit("-") && s.digits(2, r.month) && s.lit("-") &&
          s.digits(2, r.day) && s.lit("T") && s.digits(2, r.hour) && s.lit(":") && s.digits(2, r.minute) &&
          s.lit(":") && s.digits(2, r.second) && s.lit(".") && s.digits(6, r.micro)))
        return false;
    if (s.at < line.size())
        sign = line[s.at++];
    if ((sign != '+' && sign != '-') || !(s.digits(2, oh) && s.lit(":") && s.digits(2, om)))
        return false;
    // Second 60 is let through for a leap second.
    if (!days_fit(r.year, r.month, r.day) || r.hour > 23 || r.minute > 59 || r.second > 60 || oh > 23 || om > 59)
        return false;
    r.offset_minutes = (sign == '-' ? -1 : 1) * (oh * 60 + om);
    if (!s.lit(" zone="))
        return false;
    std::string_view zone = s.word();
    if (zone.size() > 32)
        return false;
    r.zone = std::string(zone);
    int64_t seconds = 0;
    int micro = 0;
    // Twelve digits of seconds keep the product below 10^18, which fits int64_t. Text after the
    // clock is not looked at.
    if (!(s.lit(" uptime=") && s.number(seconds, 12) && s.lit(".") && s.digits(6, micro) &&
          s.lit(" clock=boottime")))
        return false;
    r.uptime_us = seconds * 1000000 + micro;
    r.known = true;
    // Assigned last, so a refused line leaves the caller's Anchor untouched.
    a = r;
    return true;
}

Anchor first_anchor(int logdir_fd, const Run &run, Report &report, uint64_t budget)
{
    Anchor a;
    const std::vector<HistoryFile> &files = run.files[0];
    if (files.empty())
        return a;
    HistoryFeed feed(logdir_fd, files, report);
    constexpr size_t chunk = 64 * 1024;
    std::unique_ptr<char[]> buf(new char[chunk]);
    size_t used = 0;
    uint64_t seen = 0;
    // Checked before each read, so the text seen may pass the budget by part of a chunk.
    while (seen < budget) {
        size_t n = feed.read(buf.get() + used, chunk - used);
        if (n == 0 && used == 0)
            break;
        used += n;
        seen += n;
        std::string_view text(buf.get(), used);
        size_t last_nl = text.rfind('\n');
        // a line longer than the buffer is no anchor: dropped
        size_t whole = last_nl == std::string_view::npos ? (n == 0 || used == chunk ? used : 0) : last_nl + 1;
        std::string_view lines = text.substr(0, whole);
        for (size_t from = 0; from < lines.size();) {
            size_t nl = lines.find('\n', from);
            size_t end = nl == std::string_view::npos ? lines.size() : nl;
            if (parse_anchor(lines.substr(from, end - from), a))
                return a;
            from = end + 1;
        }
        // The unfinished line moves to the front to be completed by the next read. A full buffer
        // is always consumed at least in part, so that read has room.
        memmove(buf.get(), buf.get() + whole, used - whole);
        used -= whole;
        if (n == 0)
            break;
    }
    return Anchor{};
}

}  // namespace morvex_cat
