// morvex-cat: prints the logs of a morvex log directory the way engineers
// read logcat: every run in order, the streams of a run merged by time,
// filtered as logcat filters, and followed while the daemon writes.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/feed.h"
#include "tools/history.h"
#include "tools/options.h"
#include "tools/output.h"
#include "tools/run_list.h"
#include "tools/stream_reader.h"

namespace {

using namespace morvex_cat;

constexpr int status_ok = 0;
constexpr int status_failed = 1;
constexpr int status_usage = 2;

// How often the followed files are looked at again.
constexpr int follow_interval_ms = 200;

volatile sig_atomic_t interrupted = 0;

void on_interrupt(int)
{
    interrupted = 1;
}

std::vector<const Run *> selected_runs(const Layout &layout, const Options &o, Report &report)
{
    std::vector<const Run *> runs;
    for (const std::string &wanted : o.runs) {
        bool found = false;
        for (const Run &run : layout.runs)
            found = found || run_matches(run, wanted);
        // -f may wait for current files that are not there yet
        if (!found && !(o.follow && wanted == "current"))
            report.trouble("", "no run " + shown(wanted) + " (--list shows them)");
    }
    for (const Run &run : layout.runs) {
        bool wanted = o.runs.empty();
        for (const std::string &w : o.runs)
            wanted = wanted || run_matches(run, w);
        if (wanted)
            runs.push_back(&run);
    }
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

// The readers of one run, merged. Feeds and readers live as long as it.
class RunPrinter {
public:
    RunPrinter(const Options &o, const RunYear &year, Output &out)
        : o_(o), year_(year), judge_(o.filter, year), merge_(out)
    {
    }

    void add(int stream, std::unique_ptr<TextFeed> feed)
    {
        feeds_.push_back(std::move(feed));
        streams_.push_back(stream);
    }

    // Once every stream is added.
    void start()
    {
        const bool whole = feeds_.size() == 1 && !o_.filter.active();
        for (size_t i = 0; i < feeds_.size(); i++) {
            readers_.push_back(std::make_unique<StreamReader>(streams_[i], *feeds_[i], judge_, year_, whole));
            merge_.add(*readers_.back());
        }
    }

    bool drain() { return merge_.drain(); }
    uint64_t untimed_left_out() const { return judge_.untimed_left_out(); }

private:
    const Options &o_;
    RunYear year_;
    Judge judge_;
    Merge merge_;
    std::vector<std::unique_ptr<TextFeed>> feeds_;
    std::vector<int> streams_;
    std::vector<std::unique_ptr<StreamReader>> readers_;
};

uint64_t print_run(int logdir_fd, const Run &run, const Options &o, Report &report, Output &out)
{
    RunPrinter p(o, run_year(run), out);
    for (int s = 0; s < stream_count; s++)
        if (o.wants(s) && !run.files[s].empty())
            p.add(s, std::make_unique<HistoryFeed>(logdir_fd, run.files[s], report));
    p.start();
    p.drain();
    return p.untimed_left_out();
}

// The current files from their first backup on, then as they grow, until
// SIGINT or SIGTERM.
uint64_t follow(int logdir_fd, const Run *current, const Options &o, Report &report, Output &out)
{
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    RunPrinter p(o, current != nullptr ? run_year(*current) : year_now(), out);
    for (int s = 0; s < stream_count; s++)
        if (o.wants(s))
            p.add(s, std::make_unique<FollowFeed>(logdir_fd, s, report));
    p.start();
    while (!interrupted) {
        p.drain();
        if (!out.flush())
            break;
        // a signal ends the wait at once
        poll(nullptr, 0, follow_interval_ms);
    }
    return p.untimed_left_out();
}

int run(const Options &o)
{
    Report report(o.logdir);
    // The log directory named by the user may itself be a link (as /sdcard
    // is on the device); only what lies below it is not followed.
    int logdir_fd = open(o.logdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (logdir_fd < 0) {
        report.trouble("", std::string("cannot open log directory: ") + strerror(errno));
        return status_failed;
    }
    Layout layout = find_layout(logdir_fd);
    for (const Trouble &t : layout.skipped)
        report.note(t.where, "skipped: " + t.what);
    for (const Trouble &t : layout.errors)
        report.trouble(t.where, t.what);

    std::vector<const Run *> runs = selected_runs(layout, o, report);
    Output out;
    uint64_t untimed_left_out = 0;
    switch (o.action) {
    case Options::Action::list_runs:
        list_runs(logdir_fd, runs, o, report, out);
        break;
    case Options::Action::list_files:
        list_files(runs, o, report, out);
        break;
    case Options::Action::print: {
        const Run *current = nullptr;
        for (const Run *run : runs) {
            if (o.follow && run->kind == Run::current) {
                current = run;
                continue;
            }
            untimed_left_out += print_run(logdir_fd, *run, o, report, out);
            if (out.failed())
                break;
        }
        if (o.follow && !out.failed())
            untimed_left_out += follow(logdir_fd, current, o, report, out);
        break;
    }
    }
    out.flush();
    close(logdir_fd);
    if (out.failed()) {
        report.say(std::string("standard output: ") + strerror(out.error()));
        return status_failed;
    }
    if (untimed_left_out > 0)
        report.say(std::to_string(untimed_left_out) +
                   " lines without a time of day (kernel text, or a format without times) left out by "
                   "--since/--until");
    return report.failed() ? status_failed : status_ok;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    std::string why;
    switch (parse_options(argc, argv, o, why)) {
    case Parsed::help:
        return write_all(STDOUT_FILENO, usage_text) ? status_ok : status_failed;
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
