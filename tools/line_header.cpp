// The shapes of logcat's line formats, as the platform's formatter writes
// them (TIME is "MM-DD HH:MM:SS.mmm", P a priority letter, TAG padded to 8):
//
//   threadtime  TIME  PID  TID P TAG     : message
//   time        TIME P/TAG     (  PID): message
//   long        [ TIME  PID: TID P/TAG      ]     (a line of its own)
//   brief       P/TAG     (  PID): message
//   thread      P(  PID:  TID) message
//   process     P(  PID) message  (TAG)
//   tag         P/TAG     : message
//   raw         message                           (no header)
//
// and kernel text as /proc/kmsg gives it: "<N>[ uptime] text", N the syslog
// priority whose low three bits are the level.
//
// Every test is on bytes that may be anything: each parser checks what it
// reads and never runs past the line.
#include "tools/line_header.h"

namespace morvex_cat {
namespace {

constexpr std::string_view kernel_tag = "kernel";
constexpr size_t clock_length = 18;  // "MM-DD HH:MM:SS.mmm"

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the line: each step consumes what it matched or fails.
struct Cursor {
    std::string_view s;
    size_t at = 0;

    bool done() const { return at >= s.size(); }
    char peek() const { return done() ? '\0' : s[at]; }
    bool lit(char c)
    {
        if (peek() != c)
            return false;
        at++;
        return true;
    }
    bool lit(std::string_view t)
    {
        if (s.substr(at, t.size()) != t)
            return false;
        at += t.size();
        return true;
    }
    void spaces()
    {
        while (peek() == ' ')
            at++;
    }
    // An optionally negative decimal number, as "%5d" prints one; its
    // value (saturated) in `value`.
    long value = 0;
    bool number()
    {
        bool negative = lit('-');
        size_t start = at;
        long v = 0;
        while (is_digit(peek())) {
            if (v < 100000000)
                v = v * 10 + (s[at] - '0');
            at++;
        }
        value = negative ? -v : v;
        return at > start;
    }
    // "%5d": padding, then the number.
    bool padded_number()
    {
        spaces();
        return number();
    }
    bool priority(Header &h)
    {
        char c = peek();
        int p = c == '?' ? priority_silent : priority_of_letter(c);
        if (p == 0 || (c >= 'a' && c <= 'z'))
            return false;
        h.priority = p;
        at++;
        return true;
    }
};

std::string_view trim_right(std::string_view s)
{
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

int two_digits(std::string_view s, size_t at)
{
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

bool take_pid(const Cursor &c, Header &h)
{
    h.pid = c.value;
    return true;
}

bool take_tid(const Cursor &c, Header &h)
{
    h.tid = c.value;
    return true;
}

bool message_here(const Cursor &c, Header &h)
{
    h.message_at = c.at;
    return true;
}

bool clock_at(Cursor &c, Header &h)
{
    if (!parse_clock(c.s.substr(c.at), h.clock))
        return false;
    c.at += clock_length;
    h.has_time = true;
    return true;
}

// "TAG     (  PID): " after "P/": the tag runs up to the "(" of the first
// "(  PID): " that follows it.
bool tag_and_pid(Cursor &c, Header &h)
{
    const size_t tag_start = c.at;
    for (size_t close = c.s.find("): ", tag_start); close != std::string_view::npos;
         close = c.s.find("): ", close + 1)) {
        size_t open = c.s.rfind('(', close);
        if (open == std::string_view::npos || open < tag_start)
            continue;
        Cursor pid{c.s, open + 1};
        if (pid.padded_number() && pid.at == close) {
            h.pid = pid.value;
            h.tag = trim_right(c.s.substr(tag_start, open - tag_start));
            c.at = close + 3;
            return true;
        }
    }
    return false;
}

// "TAG     : " up to the first ": ".
bool tag_and_colon(Cursor &c, Header &h)
{
    size_t colon = c.s.find(": ", c.at);
    if (colon == std::string_view::npos)
        return false;
    h.tag = trim_right(c.s.substr(c.at, colon - c.at));
    c.at = colon + 2;
    return true;
}

bool threadtime(Cursor c, Header &h)
{
    return clock_at(c, h) && c.lit(' ') && c.padded_number() && take_pid(c, h) && c.lit(' ') && c.padded_number() &&
           take_tid(c, h) && c.lit(' ') && c.priority(h) && c.lit(' ') && tag_and_colon(c, h) && message_here(c, h);
}

bool time_format(Cursor c, Header &h)
{
    return clock_at(c, h) && c.lit(' ') && c.priority(h) && c.lit('/') && tag_and_pid(c, h) && message_here(c, h);
}

bool long_header(Cursor c, Header &h)
{
    if (!(c.lit("[ ") && clock_at(c, h) && c.lit(' ') && c.padded_number() && take_pid(c, h) && c.lit(':') &&
          c.padded_number() && take_tid(c, h) &&
          c.lit(' ') && c.priority(h) && c.lit('/')))
        return false;
    std::string_view rest = c.s.substr(c.at);
    if (rest.size() < 2 || rest.substr(rest.size() - 2) != " ]")
        return false;
    h.tag = trim_right(rest.substr(0, rest.size() - 2));
    h.message_at = c.s.size();
    return true;
}

bool brief(Cursor c, Header &h)
{
    return c.priority(h) && c.lit('/') && tag_and_pid(c, h) && message_here(c, h);
}

bool tag_format(Cursor c, Header &h)
{
    return c.priority(h) && c.lit('/') && tag_and_colon(c, h) && message_here(c, h);
}

bool thread(Cursor c, Header &h)
{
    return c.priority(h) && c.lit('(') && c.padded_number() && take_pid(c, h) && c.lit(':') && c.padded_number() &&
           take_tid(c, h) && c.lit(") ") && message_here(c, h);
}

bool process(Cursor c, Header &h)
{
    if (!(c.priority(h) && c.lit('(') && c.padded_number() && take_pid(c, h) && c.lit(") ")))
        return false;
    std::string_view rest = c.s.substr(c.at);
    size_t open = rest.rfind("  (");
    if (rest.empty() || rest.back() != ')' || open == std::string_view::npos)
        return false;
    h.tag = rest.substr(open + 3, rest.size() - open - 4);
    h.message_at = c.at;
    h.message_end = c.at + open;
    return true;
}

// Which text level a kernel line's syslog level gives, as Android's own
// log daemon maps them: emergency, alert, critical F; error E; warning W;
// notice and info I; debug D.
constexpr int kernel_priorities[8] = {7, 7, 7, 6, 5, 4, 4, 3};

bool kernel_line(Cursor c, Header &h)
{
    if (!c.lit('<'))
        return false;
    long n = 0;
    size_t start = c.at;
    while (is_digit(c.peek()) && c.at - start < 8)
        n = n * 10 + (c.s[c.at++] - '0');
    if (c.at == start || !c.lit('>'))
        return false;
    h.priority = kernel_priorities[n % 8];
    h.tag = kernel_tag;
    h.message_at = c.at;
    // "[    3.260159]": seconds padded on the left, then six digits
    if (c.lit('[')) {
        c.spaces();
        int64_t seconds = 0;
        size_t digits_start = c.at;
        while (is_digit(c.peek()) && c.at - digits_start < 12)
            seconds = seconds * 10 + (c.s[c.at++] - '0');
        int64_t micro = 0;
        size_t micro_start = c.at + 1;
        if (c.at > digits_start && c.lit('.')) {
            while (is_digit(c.peek()) && c.at - micro_start < 6)
                micro = micro * 10 + (c.s[c.at++] - '0');
            // six digits as the kernel writes them; fewer are read as a fraction too
            const size_t digits = c.at - micro_start;
            for (size_t k = digits; k < 6; k++)
                micro *= 10;
            if (digits > 0 && c.lit(']')) {
                h.uptime_us = seconds * 1000000 + micro;
                c.lit(' ');
                h.message_at = c.at;
            }
        }
    }
    return true;
}

struct Parser {
    Shape shape;
    bool (*parse)(Cursor, Header &);
};

// Lines with a time start with a digit or "[ "; the others with the
// priority letter. brief before tag: a brief line also reads as a tag line
// whose tag ends in "(  PID)".
constexpr Parser timed_parsers[] = {
    {Shape::threadtime, threadtime},
    {Shape::time, time_format},
    {Shape::long_header, long_header},
};
constexpr Parser untimed_parsers[] = {
    {Shape::brief, brief},
    {Shape::tag, tag_format},
    {Shape::thread, thread},
    {Shape::process, process},
};

template <size_t N>
Header first_match(const Parser (&parsers)[N], std::string_view line)
{
    for (const Parser &p : parsers) {
        Header h;
        if (p.parse(Cursor{line}, h)) {
            h.shape = p.shape;
            return h;
        }
    }
    return Header{};
}

}  // namespace

int priority_of_letter(char c)
{
    switch (c) {
    case 'V': case 'v': return 2;
    case 'D': case 'd': return 3;
    case 'I': case 'i': return 4;
    case 'W': case 'w': return 5;
    case 'E': case 'e': return 6;
    case 'F': case 'f': return 7;
    case 'S': case 's': return 8;
    default: return 0;
    }
}

bool parse_clock(std::string_view s, Clock &c)
{
    // MM-DD HH:MM:SS.mmm
    static constexpr char pattern[] = "00-00 00:00:00.000";
    if (s.size() < clock_length)
        return false;
    for (size_t i = 0; i < clock_length; i++)
        if (pattern[i] == '0' ? !is_digit(s[i]) : s[i] != pattern[i])
            return false;
    c.month = two_digits(s, 0);
    c.day = two_digits(s, 3);
    c.hour = two_digits(s, 6);
    c.minute = two_digits(s, 9);
    c.second = two_digits(s, 12);
    c.milli = (s[15] - '0') * 100 + two_digits(s, 16);
    return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= 31 && c.hour <= 23 && c.minute <= 59 &&
           c.second <= 60;
}

Header parse_header(std::string_view line, bool kernel)
{
    if (kernel) {
        Header h;
        if (kernel_line(Cursor{line}, h))
            h.shape = Shape::kernel;
        return h;
    }
    if (line.empty())
        return Header{};
    if (is_digit(line[0]) || line[0] == '[')
        return first_match(timed_parsers, line);
    return first_match(untimed_parsers, line);
}

}  // namespace morvex_cat
