// What the start of a stored line says about it. The daemon's line format is
// a setting of each run that the files do not record, so every line is
// recognised by its own shape: the logcat formats for the logger streams,
// the "<N>" level for kernel text. A line of no known shape has no header;
// it belongs to the entry above it (a "long" message, a stray line).
#pragma once

#include <stdint.h>

#include <string_view>

namespace morvex_cat {

enum class Shape { none, threadtime, time, long_header, brief, process, tag, thread, kernel };

// logcat's priorities: V 2 to F 7, S 8. A '?' letter (a priority without a
// letter of its own) counts as S.
constexpr int priority_verbose = 2;
constexpr int priority_silent = 8;

struct Clock {
    int month, day, hour, minute, second, milli;
};

struct Header {
    Shape shape = Shape::none;
    bool has_time = false;  // a time of day: time, threadtime, long
    Clock clock{};
    int priority = 0;       // 0 when the line has none
    std::string_view tag;   // padding removed; "kernel" for kernel lines
    long pid = -1;          // the writer's process, -1 when the line does not say
    long tid = -1;          // and its thread
    // Where the message begins and ends in the line (a process line ends in
    // "  (TAG)"); a long header has its message on the lines after it.
    size_t message_at = 0;
    size_t message_end = std::string_view::npos;
    int64_t uptime_us = -1; // a kernel line's "[ seconds.micro]", -1 when it has none
};

// `line` without its '\n'. `kernel` picks the kernel shape, else the logcat
// shapes are tried.
Header parse_header(std::string_view line, bool kernel);

// The priority of a logcat letter (V D I W E F S, either case), 0 for none.
int priority_of_letter(char c);

// "MM-DD HH:MM:SS.mmm" at the start of `text`; false when it is not there.
bool parse_clock(std::string_view text, Clock &c);

}  // namespace morvex_cat
