// The span of a run is taken from the ends of its streams rather than from
// all of their text: the first time of each stream from its oldest text on,
// the last from its newest file that has a time. So a listing decompresses
// about one file of each stream, not the whole history.
#include "tools/run_list.h"

#include <inttypes.h>
#include <stdio.h>

#include <algorithm>

#include "tools/feed.h"
#include "tools/stream_reader.h"

namespace morvex_cat {
namespace {

struct Span {
    bool has_text = false;
    TimeKey first = untimed, last = untimed;  // untimed: no time seen
};

// The first entry of the stream: its time, or that the stream has none.
void first_time(int logdir_fd, const std::vector<HistoryFile> &files, const RunYear &year, Report &report,
                int stream, Span &span)
{
    Filter nothing;
    Judge judge(nothing, year);
    HistoryFeed feed(logdir_fd, files, report);
    StreamReader reader(stream, feed, judge, year, false);
    if (reader.peek() != StreamReader::Pull::entry)
        return;
    span.has_text = true;
    span.first = reader.head().key;
}

// The greatest time of the newest file that has one.
void last_time(int logdir_fd, const std::vector<HistoryFile> &files, const RunYear &year, Report &report,
               int stream, Span &span)
{
    Filter nothing;
    Judge judge(nothing, year);
    for (auto f = files.rbegin(); f != files.rend(); ++f) {
        HistoryFeed feed(logdir_fd, {*f}, report);
        StreamReader reader(stream, feed, judge, year, false);
        TimeKey newest = untimed;
        for (; reader.peek() == StreamReader::Pull::entry; reader.pop())
            if (reader.head().key != untimed && (newest == untimed || reader.head().key > newest))
                newest = reader.head().key;
        if (newest != untimed) {
            span.last = newest;
            return;
        }
    }
}

std::string size_text(uint64_t n)
{
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB"};
    char text[32];
    if (n < 1024) {
        snprintf(text, sizeof text, "%" PRIu64 " B", n);
        return text;
    }
    double v = static_cast<double>(n) / 1024;
    size_t u = 0;
    while (v >= 1024 && u + 1 < sizeof units / sizeof units[0]) {
        v /= 1024;
        u++;
    }
    snprintf(text, sizeof text, "%.1f %s", v, units[u]);
    return text;
}

std::string time_or_dash(TimeKey key)
{
    return key == untimed ? "-" : key_text(key);
}

}  // namespace

std::string run_name(const Run &run)
{
    switch (run.kind) {
    case Run::last:
        return LAST_SET;
    case Run::current:
        return "current";
    case Run::numbered:
        break;
    }
    return run.number.empty() ? "0" : run.number;
}

void list_runs(int logdir_fd, const std::vector<const Run *> &runs, const Options &o, Report &report, Output &out)
{
    char line[512];
    snprintf(line, sizeof line, "%-8s %-23s  %-23s  %10s  %7s  %s\n", "RUN", "FIRST", "LAST", "SIZE", "STREAMS",
             "FOLDER");
    out.put(line, nullptr);
    for (const Run *run : runs) {
        const RunYear year = run_year(*run);
        uint64_t size = 0;
        int with_text = 0;
        TimeKey first = untimed, last = untimed;
        for (int s = 0; s < stream_count; s++) {
            if (!o.wants(s) || run->files[s].empty())
                continue;
            for (const HistoryFile &f : run->files[s])
                size += f.size;
            Span span;
            first_time(logdir_fd, run->files[s], year, report, s, span);
            if (!span.has_text)
                continue;
            with_text++;
            if (span.first == untimed)
                continue;
            last_time(logdir_fd, run->files[s], year, report, s, span);
            first = std::min(first, span.first);
            if (span.last != untimed && (last == untimed || span.last > last))
                last = span.last;
        }
        snprintf(line, sizeof line, " %-23s  %-23s  %10s  %7d  ", time_or_dash(first).c_str(),
                 time_or_dash(last).c_str(), size_text(size).c_str(), with_text);
        std::string name = shown(run_name(*run));
        name.resize(std::max<size_t>(name.size(), 8), ' ');
        out.put(name + line + (run->folder.empty() ? "." : shown(run->folder)) + "\n", nullptr);
    }
}

}  // namespace morvex_cat
