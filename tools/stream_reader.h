// One stream of one run as a sequence of entries: a line with a header and
// the lines after it that have none (the message of a "long" entry, a line
// of no known shape), each with the time it sorts by and whether the filter
// lets it through.
//
// The time of an entry is the time of its header. A header without a time
// in a stream that has times keeps its place behind the entry before it;
// lines before the first header take the time of that header. A stream
// whose first header has no time (brief, process, tag, thread, kernel
// text) is untimed as a whole: it sorts after every stream with times.
#pragma once

#include <functional>
#include <memory>
#include <vector>
#include <string_view>

#include "tools/anchor.h"
#include "tools/feed.h"
#include "tools/filter.h"
#include "tools/line_header.h"
#include "tools/log_time.h"

namespace morvex_cat {

struct Entry {
    std::string_view text;   // whole lines, except when open_line
    TimeKey key = untimed;
    bool pass = true;
    bool open_line = false;  // ends inside a line (a line longer than the buffer, or the very end)
    Header header;           // of its first line (its tag lies in text); shape none for chunks
};

// Whether a line with header `h` has a time to sort by: its time of day,
// or for kernel lines (`kernel`) the uptime that the run's anchor (known
// or null) turns into one.
bool line_is_timed(const Header &h, bool kernel, const Anchor *anchor);

class StreamReader {
public:
    enum class Pull { entry, blocked, ended };

    // `whole_chunks`: no merge and no filter needs the lines, so text is
    // handed on in chunks as it comes. With `anchor` (its run's time
    // anchor, outliving the reader) kernel lines are timed by their uptime.
    StreamReader(int stream, TextFeed &feed, Judge &judge, const RunYear &year, bool whole_chunks,
                 const Anchor *anchor = nullptr);
    int stream() const { return stream_; }
    StreamReader(const StreamReader &) = delete;
    StreamReader &operator=(const StreamReader &) = delete;

    // The next entry stays at head() until pop().
    Pull peek();
    const Entry &head() const { return head_; }
    void pop();

private:
    enum class Mode { undecided, timed, untimed };

    bool refill();
    size_t find_newline(size_t from) const;
    std::string_view line_at(size_t from, size_t newline) const;
    // A header with its tag kept as a place in its line: refills move the
    // buffer under it.
    struct Parsed {
        Header h;
        ptrdiff_t tag_at = -1;  // -1: the tag is not in the line
    };
    Parsed header_at(size_t from, size_t newline) const;
    Header header_in_line(const Parsed &p, size_t line) const;
    bool entry_matches(size_t end);
    // The filter's verdict on the entry at head() whose first line has
    // header `h` (null: none).
    bool passes(const Header *h, TimeKey key);
    Pull first_line(size_t &newline);
    void take_chunk(size_t newline);
    void take_entry(size_t newline);
    void decide(const Header &h, const Header *next);
    bool line_timed(const Header &h) const;
    TimeKey line_key(const Header &h) const;

    const int stream_;
    const bool kernel_;
    const Anchor *anchor_;
    TextFeed &feed_;
    Judge &judge_;
    const RunYear year_;
    const bool whole_chunks_;

    std::unique_ptr<char[]> buf_;
    size_t begin_ = 0, end_ = 0;
    Entry head_;
    bool head_ready_ = false;
    bool mid_line_ = false;  // the text at begin_ continues a line already handed on

    // The header of the line at begin_, parsed while the entry before was
    // taken.
    bool next_known_ = false;
    Parsed next_;

    // Where the patterns match: no match before searched_, or the next one
    // at next_match_ (both relative to begin_).
    size_t searched_ = 0;
    bool match_known_ = false;
    size_t next_match_ = 0;

    Mode mode_;
    bool have_last_ = false;
    TimeKey last_key_ = untimed;
    bool last_pass_ = true;
};

// Prints the entries of the streams of one run in the order of their times,
// and in the order they were added among equal times. A run may be read
// from several places (one boot's files in each location the daemon wrote
// to): an entry of a stream that another reader of the same stream holds at
// the same time, byte for byte, is a copy, and is printed once.
class Merge {
public:
    explicit Merge(Output &out) : out_(out) {}
    void add(StreamReader &reader) { readers_.push_back(&reader); }
    // Writes each entry that passes instead of its text as it is stored.
    using Render = std::function<void(const StreamReader &, const Entry &)>;
    void set_render(Render render) { render_ = std::move(render); }
    // Until every stream is blocked or ended (or the output failed); true
    // when all of them ended.
    bool drain();

private:
    void drop_copies(const StreamReader &best);

    Output &out_;
    Render render_;
    std::vector<StreamReader *> readers_;
    StreamReader *sticky_ = nullptr;  // handed on part of a line; its rest comes first
};

}  // namespace morvex_cat
