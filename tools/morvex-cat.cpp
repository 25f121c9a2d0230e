// morvex-cat: prints the logs of a morvex log directory the way engineers
// read logcat: every run in order, the streams of a run merged by time,
// filtered as logcat filters, and followed while the daemon writes.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <dirent.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/anchor.h"
#include "tools/feed.h"
#include "tools/history.h"
#include "tools/line_format.h"
#include "tools/machine_output.h"
#include "tools/options.h"
#include "tools/output.h"
#include "tools/run_list.h"
#include "tools/stream_reader.h"
#include "tools/tail.h"

namespace {

using namespace morvex_cat;

constexpr int status_ok = 0;
constexpr int status_failed = 1;
constexpr int status_usage = 2;

// How often the followed files are looked at again.
constexpr int follow_interval_ms = 200;

volatile sig_atomic_t interrupted = 0;

// The current files of a location that has none yet, as -f waits for them.
const Run current_placeholder{Run::current, "", "", Stamp{}, {}};

void on_interrupt(int)
{
    interrupted = 1;
}

// One place the logs lie: a log directory as named, or one found below a
// device tree.
struct Location {
    std::string dir;
    int fd = -1;
    std::unique_ptr<Report> report;
    Layout layout;
};

// One run in one location, with its time anchor when it has one.
struct Part {
    Location *loc = nullptr;
    const Run *run = nullptr;
    Anchor anchor;
    bool anchor_looked = false;                       // anchor is what the run's text says
    std::array<size_t, stream_count> first_file{};   // the files before it are not read (-n)
    std::array<uint64_t, stream_count> first_from{};  // where in that file the text begins (-n)
};

// The anchor is looked for when it is needed: to order the runs of several
// places, and for the runs that are read.
void look_for_anchor(Part &p)
{
    if (p.anchor_looked || p.run == nullptr)
        return;
    p.anchor = first_anchor(p.loc->fd, *p.run, *p.loc->report);
    p.anchor_looked = true;
}

// The runs of one boot (those with the same boot id), or one run alone.
struct Boot {
    std::vector<Part> parts;
    int64_t order = INT64_MIN;  // when it began, as far as known
    size_t seq = 0;
};

bool wanted_by_name(const Run &run, const Options &o)
{
    if (o.runs.empty())
        return true;
    for (const std::string &w : o.runs)
        if (run_is_relative(w) == 0 && run_matches(run, w))
            return true;
    return false;
}

bool has_relative(const Options &o)
{
    for (const std::string &w : o.runs)
        if (run_is_relative(w) != 0)
            return true;
    return false;
}

void report_missing_runs(const std::vector<Location> &locs, const Options &o, Report &report)
{
    for (const std::string &wanted : o.runs) {
        if (run_is_relative(wanted) != 0)
            continue;
        bool found = false;
        for (const Location &l : locs)
            for (const Run &run : l.layout.runs)
                found = found || run_matches(run, wanted);
        // -f may wait for current files that are not there yet
        if (!found && !(o.follow && wanted == "current"))
            report.trouble("", "no run " + shown(wanted) + " (--list shows them)");
    }
}

std::vector<const Run *> selected_runs(const Location &l, const Options &o)
{
    std::vector<const Run *> runs;
    for (const Run &run : l.layout.runs)
        if (has_relative(o) || wanted_by_name(run, o))
            runs.push_back(&run);
    return runs;
}

void list_files(const std::vector<const Run *> &runs, const Options &o, Report &report, Output &out)
{
    for (const Run *run : runs)
        for (int s = 0; s < stream_count; s++)
            if (o.wants(s))
                for (const HistoryFile &f : run->files[s])
                    out.put(shown(report.path(relative_path(f))) + "\n", nullptr);
}

// A run with an anchor: a line's year is the one that puts it nearest to
// the anchor (lines carry no year; a run seldom lasts for months).
RunYear part_year(const Part &p)
{
    if (!p.anchor.known)
        return run_year(*p.run);
    const int y = p.anchor.year, m = p.anchor.month;
    return m >= 7 ? RunYear{y + 1, m - 7} : RunYear{y, m + 5};
}

// The readers of one boot, merged. Feeds, judges and readers live as long as it.
class BootPrinter {
public:
    BootPrinter(const Options &o, Output &out) : o_(o), out_(out), merge_(out) {}

    void add(int stream, std::unique_ptr<TextFeed> feed, const RunYear &year, const Anchor *anchor,
             std::string run_name)
    {
        const bool offset_known = anchor != nullptr && anchor->known;
        judges_.push_back(
            std::make_unique<Judge>(o_.filter, year, offset_known, offset_known ? anchor->offset_minutes : 0));
        inputs_.push_back({stream, std::move(feed), year, anchor, judges_.back().get(), std::move(run_name)});
    }

    // Once every stream is added.
    void start()
    {
        // a tail counts entries, which chunks are not
        const bool whole = inputs_.size() == 1 && !o_.filter.active() && !out_.holding_tail() &&
                           o_.format == Options::Format::text && !o_.line_format.changes_text();
        for (Input &in : inputs_) {
            readers_.push_back(std::make_unique<StreamReader>(in.stream, *in.feed, *in.judge, in.year, whole,
                                                              in.anchor));
            merge_.add(*readers_.back());
        }
        for (const Input &in : inputs_)
            places_.push_back({stream_names[in.stream].data(), in.run_name, in.anchor, {}});
        if (o_.format != Options::Format::text || o_.line_format.changes_text())
            merge_.set_render([this](const StreamReader &r, const Entry &e) { render(r, e); });
    }

    bool drain() { return merge_.drain(); }
    uint64_t untimed_left_out() const
    {
        uint64_t n = 0;
        for (const auto &j : judges_)
            n += j->untimed_left_out();
        return n;
    }

private:
    struct Input {
        int stream;
        std::unique_ptr<TextFeed> feed;
        RunYear year;
        const Anchor *anchor;
        Judge *judge;
        std::string run_name;
    };

    void render(const StreamReader &r, const Entry &e)
    {
        size_t i = 0;
        while (i + 1 < readers_.size() && readers_[i].get() != &r)
            i++;
        const Input &in = inputs_[i];
        const bool kernel = in.stream == kernel_stream;
        if (o_.format == Options::Format::text) {
            out_.put(format_entry(o_.line_format, e.text, e.key, kernel, in.anchor), &r);
            return;
        }
        if (o_.format == Options::Format::json) {
            // straight into the output's buffer where it can take it
            if (char *at = out_.room(json_room(e.text, e.header, places_[i]), &r))
                out_.took(static_cast<size_t>(json_write(e.text, e.header, e.key, kernel, places_[i], at) - at), &r);
            else
                out_.put(json_entry(e.text, e.header, e.key, kernel, places_[i], line_), &r);
            return;
        }
        std::string scratch;
        line_.assign(entry_message(e.text, e.header, scratch));
        line_ += '\n';
        out_.put(line_, &r);
    }
    const Options &o_;
    Output &out_;
    std::string line_;   // one rendered entry, its room kept from one to the next
    Merge merge_;
    std::vector<std::unique_ptr<Judge>> judges_;
    std::vector<Input> inputs_;
    std::vector<EntryPlace> places_;   // of each input, for -o json
    std::vector<std::unique_ptr<StreamReader>> readers_;
};

// Whether the text is one stream's history as it is stored: no line is
// added to it then.
bool as_stored(const Options &o)
{
    int wanted = 0;
    for (int s = 0; s < stream_count; s++)
        wanted += o.wants(s) ? 1 : 0;
    return wanted == 1 && !o.filter.active();
}

// As the separator names it: a numbered set with its "No.".
std::string run_label(const Run &run)
{
    return run.kind == Run::numbered ? SET_MARK + run_name(run) : run_name(run);
}

std::string part_name(const Part &p, bool several_places)
{
    std::string name = p.run != nullptr ? run_label(*p.run) : "current";
    if (several_places)
        name += " (" + shown(p.loc->dir) + ")";
    return name;
}

// "--------- run No.5 · boot 1a2b3c4d… · 2026-12-21 05:00:00 +0100 ---------"
std::string separator_of(const Boot &b, bool several_places)
{
    std::string names;
    const Anchor *anchor = nullptr;
    for (const Part &p : b.parts) {
        if (!names.empty())
            names += " + ";
        names += part_name(p, several_places);
        if (anchor == nullptr && p.anchor.known)
            anchor = &p.anchor;
    }
    std::string line = "--------- run " + names;
    if (anchor != nullptr)
        line += " \u00b7 boot " + anchor->boot_id.substr(0, 8) + "\u2026 \u00b7 " + anchor->wall_text();
    return line + " ---------\n";
}

std::vector<HistoryFile> files_to_read(const Part &part, int stream)
{
    const std::vector<HistoryFile> &all = part.run->files[stream];
    const size_t first = std::min(part.first_file[stream], all.size());
    return std::vector<HistoryFile>(all.begin() + static_cast<ptrdiff_t>(first), all.end());
}

// The entries of one file from byte `from` on that the filter lets
// through, as the print would judge them.
uint64_t passing_entries(const Part &part, int stream, const HistoryFile &file, const Options &o, uint64_t from)
{
    const bool offset_known = part.anchor.known;
    Judge judge(o.filter, part_year(part), offset_known, offset_known ? part.anchor.offset_minutes : 0);
    HistoryFeed feed(part.loc->fd, {file}, *part.loc->report, from);
    StreamReader reader(stream, feed, judge, part_year(part), false, &part.anchor);
    uint64_t n = 0;
    for (; reader.peek() == StreamReader::Pull::entry; reader.pop())
        n += reader.head().pass && !reader.head().open_line ? 1 : 0;
    return n;
}

// The first window of a plain file's end that -n looks at; it doubles until
// it holds the entries wanted, or is the whole file.
constexpr uint64_t first_tail_window = 64 * 1024;

// -n N: every entry of the last N is among the last N of its own stream,
// so of each stream only the newest files that hold N entries are read,
// whatever the size of the history before them, and of a plain file only
// its end.
void keep_newest_files(std::vector<Boot> &boots, const Options &o, uint64_t n)
{
    for (int s = 0; s < stream_count; s++) {
        if (!o.wants(s))
            continue;
        uint64_t seen = 0;
        for (auto b = boots.rbegin(); b != boots.rend(); ++b) {
            for (auto p = b->parts.rbegin(); p != b->parts.rend(); ++p) {
                const std::vector<HistoryFile> &files = p->run->files[s];
                size_t first = files.size();
                uint64_t from = 0;
                if (seen < n && first > 0)
                    look_for_anchor(*p);
                while (first > 0 && seen < n) {
                    const HistoryFile &f = files[--first];
                    for (uint64_t window = first_tail_window;; window *= 2) {
                        from = tail_start(p->loc->fd, f, s, &p->anchor, window);
                        const uint64_t count = passing_entries(*p, s, f, o, from);
                        if (from == 0 || seen + count >= n) {
                            seen += count;
                            break;
                        }
                    }
                }
                p->first_file[s] = seen < n ? 0 : first;
                p->first_from[s] = seen < n ? 0 : from;
            }
        }
    }
}

uint64_t print_boot(const Boot &b, const Options &o, Output &out, bool several_places)
{
    BootPrinter p(o, out);
    for (const Part &part : b.parts)
        for (int s = 0; s < stream_count; s++)
            if (o.wants(s) && part.first_file[s] < part.run->files[s].size())
                p.add(s,
                      std::make_unique<HistoryFeed>(part.loc->fd, files_to_read(part, s), *part.loc->report,
                                                    part.first_from[s]),
                      part_year(part), &part.anchor, part_name(part, several_places));
    p.start();
    p.drain();
    return p.untimed_left_out();
}

// The current files of every location from their first backup on, then as
// they grow, until SIGINT or SIGTERM. What -n holds back is printed once
// everything there was has been read.
uint64_t follow(std::vector<Part> &currents, const Options &o, Output &out, bool several_places)
{
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    BootPrinter p(o, out);
    for (Part &part : currents)
        look_for_anchor(part);
    for (Part &part : currents)
        for (int s = 0; s < stream_count; s++)
            if (o.wants(s))
                p.add(s, std::make_unique<FollowFeed>(part.loc->fd, s, *part.loc->report),
                      part.run != nullptr ? part_year(part) : year_now(), &part.anchor,
                      part_name(part, several_places));
    p.start();
    while (!interrupted) {
        p.drain();
        out.release_tail();
        if (!out.flush())
            break;
        // a signal ends the wait at once
        poll(nullptr, 0, follow_interval_ms);
    }
    return p.untimed_left_out();
}

// A directory with no log files of its own may be the root of a device
// tree: its data/logger and storage/*/logger are the log directories.
std::vector<std::string> log_dirs_below(const std::string &root)
{
    std::vector<std::string> found;
    auto is_dir = [](const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    const std::string base = root.empty() || root.back() == '/' ? root : root + "/";
    if (is_dir(base + "data/" + LOG_DIR_NAME))
        found.push_back(base + "data/" + LOG_DIR_NAME);
    std::vector<std::string> cards;
    if (DIR *d = opendir((base + "storage").c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != ".." && is_dir(base + "storage/" + name + "/" + LOG_DIR_NAME))
                cards.push_back(base + "storage/" + name + "/" + LOG_DIR_NAME);
        }
        closedir(d);
    }
    std::sort(cards.begin(), cards.end());
    found.insert(found.end(), cards.begin(), cards.end());
    return found;
}

bool named_logger(std::string dir)
{
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    const size_t slash = dir.rfind('/');
    return dir.substr(slash == std::string::npos ? 0 : slash + 1) == LOG_DIR_NAME;
}

bool open_location(const std::string &dir, Location &l, Report &report)
{
    l.dir = dir;
    l.report = std::make_unique<Report>(dir);
    // The log directory named by the user may itself be a link (as /sdcard
    // is on the device); only what lies below it is not followed.
    l.fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (l.fd < 0) {
        report.trouble(dir, std::string("cannot open log directory: ") + strerror(errno));
        return false;
    }
    l.layout = find_layout(l.fd);
    return true;
}

// The locations named on the command line, device trees opened into
// theirs. A directory with no log files anywhere is wrong usage.
int open_locations(const Options &o, std::vector<Location> &locs, Report &report)
{
    for (const std::string &dir : o.logdirs) {
        Location l;
        if (!open_location(dir, l, report))
            return status_failed;
        // The daemon's log directories are all ROOT/logger: one of them
        // may be empty, and is read as such; so is one that -f waits on.
        std::vector<std::string> below;
        if (l.layout.runs.empty() && !named_logger(dir))
            below = log_dirs_below(dir);
        if (below.empty() && (!l.layout.runs.empty() || o.follow || named_logger(dir))) {
            locs.push_back(std::move(l));
            continue;
        }
        if (below.empty()) {
            std::string logger = (dir.empty() || dir.back() == '/' ? dir : dir + "/") + LOG_DIR_NAME;
            struct stat st;
            std::string hint = stat(logger.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
                                   ? "; the log directory is " + shown(logger)
                                   : "";
            report.say(shown(dir) + ": no log files here" + hint);
            close(l.fd);
            return status_usage;
        }
        close(l.fd);
        for (const std::string &b : below) {
            Location inner;
            if (!open_location(b, inner, report))
                return status_failed;
            locs.push_back(std::move(inner));
        }
    }
    for (Location &l : locs) {
        for (const Trouble &t : l.layout.skipped)
            l.report->note(t.where, "skipped: " + t.what);
        for (const Trouble &t : l.layout.errors)
            l.report->trouble(t.where, t.what);
    }
    return status_ok;
}

// Runs of one boot are one; the boots in the order they began. A run
// without an anchor keeps its place behind the run before it in its
// location.
std::vector<Boot> boots_of(std::vector<Location> &locs, const Options &o, std::vector<Part> &currents)
{
    std::vector<Boot> boots;
    std::map<std::string, size_t> by_id;
    size_t seq = 0;
    for (Location &l : locs) {
        int64_t order = INT64_MIN;
        for (const Run *run : selected_runs(l, o)) {
            Part part{&l, run, Anchor{}};
            // one place keeps its own order; several are ordered by when each run began
            if (locs.size() > 1)
                look_for_anchor(part);
            if (part.anchor.known)
                order = part.anchor.utc_ms();
            if (o.follow && run->kind == Run::current) {
                currents.push_back(part);
                continue;
            }
            if (part.anchor.known) {
                auto it = by_id.find(part.anchor.boot_id);
                if (it != by_id.end()) {
                    boots[it->second].parts.push_back(part);
                    continue;
                }
                by_id[part.anchor.boot_id] = boots.size();
            }
            boots.push_back(Boot{{part}, order, seq++});
        }
    }
    std::stable_sort(boots.begin(), boots.end(), [](const Boot &a, const Boot &b) {
        return a.order != b.order ? a.order < b.order : a.seq < b.seq;
    });
    if (!has_relative(o))
        return boots;
    // -1 the newest, -2 the one before, with any run named as well
    std::vector<Boot> chosen;
    for (size_t i = 0; i < boots.size(); i++) {
        bool wanted = false;
        for (const std::string &w : o.runs) {
            long long back = run_is_relative(w);
            if (back > 0 && static_cast<unsigned long long>(back) == boots.size() - i)
                wanted = true;
            for (const Part &p : boots[i].parts)
                if (back == 0 && run_matches(*p.run, w))
                    wanted = true;
        }
        if (wanted)
            chosen.push_back(std::move(boots[i]));
    }
    return chosen;
}

// Colour by priority on a terminal, unless NO_COLOR says no (or --color).
void decide_colour(Options &o)
{
    const char *no_color = getenv("NO_COLOR");
    switch (o.colour) {
    case Options::Colour::always:
        o.line_format.color = true;
        break;
    case Options::Colour::never:
        o.line_format.color = false;
        break;
    case Options::Colour::automatic:
        o.line_format.color = o.line_format.color ||
                              (isatty(STDOUT_FILENO) == 1 && (no_color == nullptr || *no_color == '\0'));
        break;
    }
    if (o.format != Options::Format::text)
        o.line_format.color = false;
}

int run(Options &o)
{
    decide_colour(o);
    Report report("");
    std::vector<Location> locs;
    if (int st = open_locations(o, locs, report); st != status_ok)
        return st;
    Report &first = locs.empty() ? report : *locs[0].report;
    report_missing_runs(locs, o, first);

    Output out;
    uint64_t untimed_left_out = 0;
    switch (o.action) {
    case Options::Action::list_runs:
        for (Location &l : locs) {
            // several places: each listing under its name
            if (locs.size() > 1)
                out.put((&l == &locs.front() ? "" : "\n") + shown(l.dir) + ":\n", nullptr);
            list_runs(l.fd, selected_runs(l, o), o, *l.report, out);
        }
        break;
    case Options::Action::list_files:
        for (Location &l : locs)
            list_files(selected_runs(l, o), o, *l.report, out);
        break;
    case Options::Action::print: {
        std::vector<Part> currents;
        std::vector<Boot> boots = boots_of(locs, o, currents);
        long long tail = o.tail;
        if (o.follow && !o.tail_given)
            tail = 10;
        if (tail >= 0)
            out.hold_tail(static_cast<size_t>(tail));
        if (tail >= 0 && !o.follow)
            keep_newest_files(boots, o, static_cast<uint64_t>(tail));
        // machines get entries only
        const bool separators = !as_stored(o) && o.format == Options::Format::text;
        for (Boot &b : boots) {
            bool read = false;
            for (Part &p : b.parts)
                for (int s = 0; s < stream_count; s++)
                    if (o.wants(s) && p.first_file[s] < p.run->files[s].size()) {
                        look_for_anchor(p);
                        read = true;
                    }
            if (!read)
                continue;
            if (separators)
                out.separator(separator_of(b, locs.size() > 1));
            untimed_left_out += print_boot(b, o, out, locs.size() > 1);
            if (out.failed())
                break;
        }
        if (o.follow && !out.failed()) {
            if (currents.empty())
                for (Location &l : locs)
                    currents.push_back(Part{&l, nullptr, Anchor{}});
            for (Part &p : currents)
                look_for_anchor(p);
            if (separators) {
                Boot now{currents, 0, 0};
                for (Part &p : now.parts)
                    if (p.run == nullptr)
                        p.run = &current_placeholder;
                out.separator(separator_of(now, locs.size() > 1));
            }
            untimed_left_out += follow(currents, o, out, locs.size() > 1);
        }
        out.release_tail();
        break;
    }
    }
    out.flush();
    bool failed = report.failed();
    for (Location &l : locs) {
        close(l.fd);
        failed = failed || l.report->failed();
    }
    if (out.failed()) {
        report.say(std::string("standard output: ") + strerror(out.error()));
        return status_failed;
    }
    if (untimed_left_out > 0)
        report.say(std::to_string(untimed_left_out) +
                   " lines without a time of day (kernel text, or a format without times) left out by "
                   "--since/--until");
    return failed ? status_failed : status_ok;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    std::string why;
    switch (parse_options(argc, argv, o, why)) {
    case Parsed::help:
        return write_all(STDOUT_FILENO, usage_text) ? status_ok : status_failed;
    case Parsed::version:
        return write_all(STDOUT_FILENO, version_text) ? status_ok : status_failed;
    case Parsed::wrong:
        if (!why.empty())
            write_all(STDERR_FILENO, "morvex-cat: " + shown(why) + "\n");
        write_all(STDERR_FILENO, usage_text);
        return status_usage;
    case Parsed::run:
        break;
    }
    return run(o);
}
