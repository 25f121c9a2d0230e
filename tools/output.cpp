/*
 * Sends log text to standard output through one fixed buffer, and remarks unbuffered to standard
 * error, both by way of write_all. Text enters through put, or through room followed by took, and
 * both paths remember which source left a line open. While a tail is held, put queues entries
 * instead, and release_tail later moves them into the buffer. The first failed write to standard
 * output stays in errno_, after which put and room take nothing more.
 */
#include "tools/output.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace morvex_cat {
namespace {

constexpr size_t output_bytes = 256 * 1024;

}  // namespace

// A short write is normal on pipes, so the loop drops what was written and goes on with the rest.
bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// A newline becomes the four characters \x0a. Backslashes are doubled so that a name already
// containing "\x0a" stays distinct from it. Bytes from 0x80 up pass unchanged, which keeps UTF-8
// readable.
std::string shown(std::string_view name)
{
    std::string s;
    for (unsigned char c : name) {
        if (c == '\\') {
            s += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            s += esc;
        } else {
            s += static_cast<char>(c);
        }
    }
    return s;
}

Report::Report(std::string logdir) : logdir_(std::move(logdir))
{
    // "logs//" becomes "logs", but a lone "/" stays, since emptying it would turn absolute paths
    // into relative ones.
    while (logdir_.size() > 1 && logdir_.back() == '/')
        logdir_.pop_back();
}

std::string Report::path(std::string_view relative) const
{
    // The report of no log directory names paths as the user gave them.
    if (logdir_.empty())
        return std::string(relative);
    std::string p = logdir_;
    if (relative.empty())
        return p;
    if (p.back() != '/')
        p += '/';
    return p + std::string(relative);
}

void Report::note(std::string_view relative, std::string_view what)
{
    std::string line = "morvex-cat: " + shown(path(relative)) + ": " + std::string(what) + "\n";
    if (said_.insert(line).second)
        write_all(STDERR_FILENO, line);
}

void Report::trouble(std::string_view relative, std::string_view what)
{
    note(relative, what);
    failed_ = true;
}

void Report::say(std::string_view what)
{
    write_all(STDERR_FILENO, "morvex-cat: " + std::string(what) + "\n");
}

Output::Output() : buf_(new char[output_bytes]) {}

Output::~Output()
{
    flush();
}

bool Output::flush()
{
    if (errno_ == 0 && used_ > 0 && !write_all(STDOUT_FILENO, std::string_view(buf_.get(), used_)))
        errno_ = errno != 0 ? errno : EIO;
    // The buffer is emptied even after a failure, so append always finds room in it.
    used_ = 0;
    return errno_ == 0;
}

void Output::append(std::string_view text)
{
    if (used_ + text.size() > output_bytes) {
        flush();
        // Text as large as the buffer is written directly, after the flush above so that order is
        // kept.
        if (text.size() >= output_bytes) {
            if (errno_ == 0 && !write_all(STDOUT_FILENO, text))
                errno_ = errno != 0 ? errno : EIO;
            return;
        }
    }
    memcpy(buf_.get() + used_, text.data(), text.size());
    used_ += text.size();
}

void Output::put(std::string_view text, const void *source)
{
    if (text.empty() || errno_ != 0)
        return;
    const bool continues = mid_line_ && source == last_source_;
    if (holding_) {
        // The newline goes to the newest held entry, because the text that follows starts an entry
        // of its own.
        if (mid_line_ && !continues && !held_.empty())
            held_.back().text += '\n';
        hold(text, continues);
    } else {
        if (mid_line_ && !continues)
            append("\n");
        if (!continues && !pending_separator_.empty()) {
            append(pending_separator_);
            pending_separator_.clear();
        }
        append(text);
    }
    mid_line_ = text.back() != '\n';
    last_source_ = source;
}

char *Output::room(size_t n, const void *source)
{
    if (errno_ != 0 || holding_ || n > output_bytes)
        return nullptr;
    const bool continues = mid_line_ && source == last_source_;
    if (mid_line_ && !continues)
        append("\n");
    if (!continues && !pending_separator_.empty()) {
        append(pending_separator_);
        pending_separator_.clear();
    }
    // Any open line of another source has been ended by now, so the state is right even if took
    // gets 0.
    mid_line_ = continues;
    if (used_ + n > output_bytes && !flush())
        return nullptr;
    return buf_.get() + used_;
}

void Output::took(size_t used, const void *source)
{
    if (used == 0)
        return;
    used_ += used;
    mid_line_ = buf_[used_ - 1] != '\n';
    last_source_ = source;
}

void Output::separator(std::string line)
{
    // Kept while holding too, since hold copies it into each entry.
    current_separator_ = line;
    if (!holding_)
        pending_separator_ = std::move(line);
}

void Output::hold(std::string_view text, bool continues)
{
    if (continues && !held_.empty()) {
        held_.back().text.append(text);
        return;
    }
    held_.push_back({current_separator_, std::string(text)});
    while (held_.size() > tail_entries_)
        held_.pop_front();
}

void Output::hold_tail(size_t entries)
{
    holding_ = true;
    tail_entries_ = entries;
    pending_separator_.clear();
}

void Output::release_tail()
{
    if (!holding_)
        return;
    holding_ = false;
    std::string shown_separator;
    for (const Held &h : held_) {
        // Entries of one run follow each other, so its separator is printed only before the first
        // one kept.
        if (!h.separator.empty() && h.separator != shown_separator) {
            append(h.separator);
            shown_separator = h.separator;
        }
        append(h.text);
    }
    held_.clear();
    if (mid_line_)
        append("\n");
    mid_line_ = false;
    last_source_ = nullptr;
}

}  // namespace morvex_cat
