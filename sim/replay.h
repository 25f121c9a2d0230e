// Replaying a logcat text capture as logger entries.
//
//   threadtime  "MM-DD HH:MM:SS.mmm  PID  TID P TAG     : message"
//   brief       "P/TAG     (  PID): message"
//
// A threadtime time is read as local time (TZ) of the year kReplayYear; the
// brief format has no time, so its entries get synthetic ones, one
// millisecond apart from kReplayBriefStart, and tid = pid. The tag is the
// padded field with its trailing spaces removed. Consecutive lines with the
// same time, pid, tid, priority and tag are taken as one multi-line entry
// (their messages joined by '\n'), as logcat prints such an entry. Lines that
// do not parse (logcat's "--------- beginning of" lines among them) are
// skipped and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

constexpr int kReplayYear = 2024;
// 2024-03-01 00:00:00 UTC.
constexpr int32_t kReplayBriefStart = 1709251200;

enum class LogcatFormat { threadtime, brief };
// "threadtime" or "brief"; false for anything else.
bool parse_logcat_format(std::string_view name, LogcatFormat *out);

struct ReplayEntry {
    int priority = 0;
    std::string tag;
    std::string message;
    int32_t pid = 0;
    int32_t tid = 0;
    int32_t sec = 0;
    int32_t nsec = 0;
};

struct ReplayCapture {
    std::vector<ReplayEntry> entries;
    size_t lines = 0;       // lines looked at, empty ones included
    size_t malformed = 0;   // lines skipped
};

// One line without its line end. False when it does not parse. A brief line
// gets no time here (sec and nsec 0).
bool parse_logcat_line(std::string_view line, LogcatFormat format, ReplayEntry *out);
// Priority of a logcat letter (V D I W E F S), or 0.
int priority_of_letter(char letter);

// A whole capture; "\r\n" line ends are taken as well. An empty last line
// (the text ends with a line end) is not counted.
ReplayCapture parse_logcat(std::string_view text, LogcatFormat format, bool merge_lines = true);

}  // namespace sim
