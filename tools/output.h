// Where morvex-cat's words go: the text on standard output through one
// buffer, and its remarks on standard error, named by path.
#pragma once

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace morvex_cat {

bool write_all(int fd, std::string_view text);

// Names on storage may hold anything: keep each one on one line and free of
// terminal control sequences.
std::string shown(std::string_view name);

// Remarks about the log directory; a trouble makes the exit status 1.
class Report {
public:
    explicit Report(std::string logdir);
    // A path below the log directory as the user named it.
    std::string path(std::string_view relative) const;
    void trouble(std::string_view relative, std::string_view what);
    void note(std::string_view relative, std::string_view what);
    // About something other than a file of the log directory.
    void say(std::string_view what);
    bool failed() const { return failed_; }

private:
    std::string logdir_;
    bool failed_ = false;
    std::set<std::string> said_;  // each remark once, however often it is met
};

// Standard output. Text of one source continues a line only that source
// began: when another source comes before the line was ended, a '\n' ends
// it first.
class Output {
public:
    Output();
    ~Output();
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    void put(std::string_view text, const void *source);
    bool flush();
    // Text made in place, as put() would take it: room for `n` bytes at the
    // end of the buffer, then took() with how many were written there. Null
    // where put() must take it instead: while a tail is held, for more than
    // the buffer holds, after a failure.
    char *room(size_t n, const void *source);
    void took(size_t used, const void *source);

    // The line that marks where a run begins: printed before the next text,
    // so a run of which nothing is printed leaves none.
    void separator(std::string line);
    // -n: from now on only the last `entries` entries are kept, until
    // release_tail() prints them (each with the separator of its run).
    void hold_tail(size_t entries);
    void release_tail();
    bool holding_tail() const { return holding_; }
    // Writing failed; nothing more is taken. The reason is in error().
    bool failed() const { return errno_ != 0; }
    int error() const { return errno_; }

private:
    void append(std::string_view text);

    struct Held {
        std::string separator;
        std::string text;
    };
    void hold(std::string_view text, bool continues);

    std::string pending_separator_;
    std::string current_separator_;   // of the run being read
    bool holding_ = false;
    size_t tail_entries_ = 0;
    std::deque<Held> held_;
    std::unique_ptr<char[]> buf_;
    size_t used_ = 0;
    bool mid_line_ = false;
    const void *last_source_ = nullptr;
    int errno_ = 0;
};

}  // namespace morvex_cat
