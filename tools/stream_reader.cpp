#include "tools/stream_reader.h"

#include <string.h>

namespace morvex_cat {
namespace {

// The longest line handed on whole, and the most text looked at ahead.
constexpr size_t buffer_bytes = 256 * 1024;
constexpr size_t none = static_cast<size_t>(-1);

}  // namespace

StreamReader::StreamReader(int stream, TextFeed &feed, Judge &judge, const RunYear &year, bool whole_chunks,
                           const Anchor *anchor)
    : stream_(stream), kernel_(stream == kernel_stream), anchor_(anchor != nullptr && anchor->known ? anchor : nullptr),
      feed_(feed), judge_(judge), year_(year), whole_chunks_(whole_chunks), buf_(new char[buffer_bytes]),
      mode_(kernel_ && anchor_ == nullptr ? Mode::untimed : Mode::undecided)
{
}

// Kernel lines carry the uptime, which the anchor turns into wall time.
bool line_is_timed(const Header &h, bool kernel, const Anchor *anchor)
{
    return kernel ? anchor != nullptr && anchor->known && h.uptime_us >= 0 : h.has_time;
}

bool StreamReader::line_timed(const Header &h) const
{
    return line_is_timed(h, kernel_, anchor_);
}

TimeKey StreamReader::line_key(const Header &h) const
{
    return kernel_ ? anchor_->key_of_uptime(h.uptime_us) : time_key(year_, h.clock);
}

// Moves what is left to the front of the buffer and reads more behind it.
// Offsets relative to begin_ stay valid. false when nothing more came: the
// buffer is full or the feed is blocked or ended.
bool StreamReader::refill()
{
    if (begin_ > 0) {
        memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buffer_bytes)
        return false;
    size_t n = feed_.read(buf_.get() + end_, buffer_bytes - end_);
    end_ += n;
    return n > 0;
}

size_t StreamReader::find_newline(size_t from) const
{
    const char *start = buf_.get() + begin_ + from;
    const void *nl = memchr(start, '\n', end_ - begin_ - from);
    return nl == nullptr ? none : static_cast<size_t>(static_cast<const char *>(nl) - buf_.get()) - begin_;
}

std::string_view StreamReader::line_at(size_t from, size_t newline) const
{
    return std::string_view(buf_.get() + begin_ + from, newline - from);
}

StreamReader::Parsed StreamReader::header_at(size_t from, size_t newline) const
{
    const std::string_view line = line_at(from, newline);
    Parsed p;
    p.h = parse_header(line, kernel_);
    if (p.h.tag.data() >= line.data() && p.h.tag.data() <= line.data() + line.size())
        p.tag_at = p.h.tag.data() - line.data();
    return p;
}

Header StreamReader::header_in_line(const Parsed &p, size_t line) const
{
    Header h = p.h;
    if (p.tag_at >= 0)
        h.tag = std::string_view(buf_.get() + begin_ + line + p.tag_at, h.tag.size());
    return h;
}

// Whether a pattern matches a line of the entry that ends at `end`. The
// search runs over all whole lines there are from where the last one ended,
// as grep searches, rather than entry by entry: one call finds the next
// match, and the entries before it need none.
bool StreamReader::entry_matches(size_t end)
{
    if (!match_known_) {
        const char *base = buf_.get() + begin_;
        size_t stop = end;
        if (end < end_ - begin_) {
            const void *last = memrchr(base + end, '\n', end_ - begin_ - end);
            if (last != nullptr)
                stop = static_cast<size_t>(static_cast<const char *>(last) - base) + 1;
        }
        if (searched_ < stop) {
            size_t at = judge_.first_match(std::string_view(base + searched_, stop - searched_));
            if (at != std::string_view::npos) {
                match_known_ = true;
                next_match_ = searched_ + at;
            } else {
                searched_ = stop;
            }
        }
    }
    return match_known_ && next_match_ < end;
}

// The first line of the next entry, up to newline (relative to begin_);
// anything else than entry when there is none yet. A line longer than the
// buffer, and a last line without its '\n', become entries that end inside
// the line (newline is then none).
StreamReader::Pull StreamReader::first_line(size_t &newline)
{
    size_t scanned = 0;
    while ((newline = find_newline(scanned)) == none) {
        scanned = end_ - begin_;
        if (scanned == buffer_bytes)
            return Pull::entry;
        if (!refill()) {
            if (end_ > begin_ && feed_.state() == TextFeed::State::ended)
                return Pull::entry;
            return feed_.state() == TextFeed::State::ended ? Pull::ended : Pull::blocked;
        }
    }
    return Pull::entry;
}

void StreamReader::take_chunk(size_t newline)
{
    size_t size = end_ - begin_;
    if (newline != none) {
        const void *last = memrchr(buf_.get() + begin_, '\n', size);
        size = static_cast<size_t>(static_cast<const char *>(last) - (buf_.get() + begin_)) + 1;
    }
    head_ = Entry{std::string_view(buf_.get() + begin_, size), 0, true, buf_[begin_ + size - 1] != '\n', Header{}};
}

void StreamReader::take_entry(size_t newline)
{
    const bool continues_line = mid_line_;
    const bool reuse = next_known_;
    next_known_ = false;
    if (newline == none) {
        // a piece of a line: the rest of it follows from this stream
        const size_t size = end_ - begin_;
        head_ = Entry{std::string_view(buf_.get() + begin_, size), untimed, true, true, Header{}};
        decide(continues_line ? Header{} : header_in_line(header_at(0, size), 0), nullptr);
        mid_line_ = true;
        return;
    }
    mid_line_ = false;
    Parsed first = continues_line ? Parsed{} : reuse ? next_ : header_at(0, newline);

    // The lines after it without a header of their own, as far as they are
    // there; the header that ends them is kept for the next entry.
    size_t end = newline + 1;
    for (;;) {
        size_t nl = find_newline(end);
        if (nl == none) {
            if (end_ - begin_ == buffer_bytes || !refill())
                break;
            continue;
        }
        Parsed next = header_at(end, nl);
        if (next.h.shape != Shape::none) {
            next_known_ = true;
            next_ = next;
            break;
        }
        end = nl + 1;
    }
    head_ = Entry{std::string_view(buf_.get() + begin_, end), untimed, true, false, Header{}};
    decide(header_in_line(first, 0), next_known_ ? &next_.h : nullptr);
}

bool StreamReader::passes(const Header *h, TimeKey key)
{
    if (!judge_.pass_but_patterns(h, key))
        return false;
    if (!judge_.has_patterns())
        return true;
    return judge_.patterns_see_lines() ? entry_matches(head_.text.size()) : judge_.entry_matches(h, head_.text);
}

void StreamReader::decide(const Header &h, const Header *next)
{
    Entry &e = head_;
    e.header = h;
    if (h.shape != Shape::none) {
        if (mode_ == Mode::undecided)
            mode_ = line_timed(h) ? Mode::timed : Mode::untimed;
        if (mode_ == Mode::untimed)
            e.key = untimed;
        else
            e.key = line_timed(h) ? line_key(h) : last_key_;
        e.pass = passes(&h, e.key);
    } else if (have_last_) {
        e.key = last_key_;
        e.pass = last_pass_;
    } else {
        // Lines before the first header go with it.
        if (mode_ == Mode::undecided && next != nullptr && line_timed(*next)) {
            e.key = line_key(*next);
        } else {
            if (mode_ == Mode::undecided)
                mode_ = Mode::untimed;
            e.key = untimed;
        }
        e.pass = passes(nullptr, e.key);
    }
    have_last_ = true;
    last_key_ = e.key;
    last_pass_ = e.pass;
}

StreamReader::Pull StreamReader::peek()
{
    if (head_ready_)
        return Pull::entry;
    size_t newline;
    Pull p = first_line(newline);
    if (p != Pull::entry)
        return p;
    whole_chunks_ ? take_chunk(newline) : take_entry(newline);
    head_ready_ = true;
    return p;
}

void StreamReader::pop()
{
    const size_t size = head_.text.size();
    if (match_known_ && next_match_ < size) {
        match_known_ = false;
        searched_ = 0;
    } else if (match_known_) {
        next_match_ -= size;
    } else {
        searched_ = searched_ > size ? searched_ - size : 0;
    }
    begin_ += size;
    head_ready_ = false;
    if (begin_ == end_)
        begin_ = end_ = 0;
}

bool Merge::drain()
{
    for (;;) {
        if (out_.failed())
            return true;
        StreamReader *best = nullptr;
        if (sticky_ != nullptr && sticky_->peek() == StreamReader::Pull::entry)
            best = sticky_;
        bool all_ended = true;
        if (best == nullptr) {
            for (StreamReader *r : readers_) {
                StreamReader::Pull p = r->peek();
                if (p != StreamReader::Pull::ended)
                    all_ended = false;
                if (p == StreamReader::Pull::entry && (best == nullptr || r->head().key < best->head().key))
                    best = r;
            }
        }
        if (best == nullptr)
            return all_ended;
        const Entry &e = best->head();
        if (e.pass) {
            if (render_)
                render_(*best, e);
            else
                out_.put(e.text, best);
        }
        sticky_ = e.open_line ? best : nullptr;
        if (!e.open_line && e.key != untimed)
            drop_copies(*best);
        best->pop();
    }
}

void Merge::drop_copies(const StreamReader &best)
{
    const Entry &e = best.head();
    for (StreamReader *r : readers_) {
        if (r == &best || r->stream() != best.stream() || r->peek() != StreamReader::Pull::entry)
            continue;
        const Entry &other = r->head();
        if (!other.open_line && other.key == e.key && other.text == e.text)
            r->pop();
    }
}

}  // namespace morvex_cat
