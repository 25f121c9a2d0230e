/*
 * Turns filterspecs, silence and regular expressions into a Filter, then decides entry by entry
 * what passes it. The add functions and set_silent fill the Filter first; a Judge keeps a
 * reference to it, so the Filter must outlive the Judge, and works out its time bounds once, in
 * the constructor. For each entry the priority, process and time checks run before the costlier
 * patterns. Matching writes into the match space of the Filter's own patterns, so Judges on one
 * Filter must not match at the same time in different threads.
 */
#include "tools/filter.h"

#include "tools/machine_output.h"

#include <algorithm>

namespace morvex_cat {

// The last colon splits the text and exactly one letter must follow it: "net:http:W" has its last
// colon at 8 and size 10, which gives the tag "net:http". On failure the filter is left unchanged.
bool add_filterspec(Filter &f, std::string_view text, std::string &why)
{
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 2 != text.size()) {
        why = "not a filterspec TAG:P";
        return false;
    }
    int p = priority_of_letter(text.back());
    if (p == 0) {
        why = "no such priority (V D I W E F S)";
        return false;
    }
    // Lines pass at or above the rule's priority, so priority_silent itself would still let lines
    // of that priority through.
    if (p == priority_silent)
        p = rule_silent;
    std::string_view tag = text.substr(0, colon);
    if (tag == "*")
        f.default_rule = p;
    else
        f.tag_rules.emplace_back(std::string(tag), p);
    f.has_rules = true;
    return true;
}

// Replaces the default of an earlier "*:P" and is replaced by a later one; rules for named tags
// stay.
void set_silent(Filter &f)
{
    f.default_rule = rule_silent;
    f.has_rules = true;
}

namespace {

// journalctl's smart case: an upper-case letter that is not part of an
// escape (\S, \W, \D ...) makes the pattern match case as written.
bool has_upper_case(std::string_view regex)
{
    for (size_t i = 0; i < regex.size(); i++) {
        // Skips just the one character after the backslash: "\Sfoo" has no upper case, "\SFoo"
        // has.
        if (regex[i] == '\\') {
            i++;
            continue;
        }
        if (regex[i] >= 'A' && regex[i] <= 'Z')
            return true;
    }
    return false;
}

}  // namespace

bool add_pattern(Filter &f, const std::string &regex, std::string &why)
{
    // Stored text may hold any bytes: matched as UTF-8 where it is, the
    // rest never matched by a character class but not an error.
    uint32_t flags = PCRE2_MULTILINE | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    // The case rule is fixed here, so ignore_case must be set before the pattern is added.
    if (f.ignore_case || !has_upper_case(regex))
        flags |= PCRE2_CASELESS;
    auto p = std::make_unique<Pattern>();
    int error = 0;
    PCRE2_SIZE offset = 0;
    p->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(regex.data()), regex.size(), flags, &error, &offset,
                            nullptr);
    if (p->code == nullptr) {
        PCRE2_UCHAR text[256];
        pcre2_get_error_message(error, text, sizeof text);
        why = reinterpret_cast<const char *>(text) + std::string(" at offset ") + std::to_string(offset);
        return false;
    }
    // compiled to machine code where PCRE2 can (it matches without it otherwise)
    pcre2_jit_compile(p->code, PCRE2_JIT_COMPLETE);
    p->match = pcre2_match_data_create_from_pattern(p->code, nullptr);
    if (p->match == nullptr) {
        why = "out of memory";
        return false;
    }
    // Added only once complete; on the earlier returns the Pattern's destructor frees what was
    // made and the filter stays as it was.
    f.patterns.push_back(std::move(p));
    return true;
}

Judge::Judge(const Filter &f, const RunYear &year, bool offset_known, int offset_minutes) : f_(f)
{
    if (f.has_since)
        since_ = user_time_key(f.since, year, offset_known, offset_minutes);
    if (f.has_until)
        until_ = user_time_key(f.until, year, offset_known, offset_minutes);
}

bool Judge::priority_passes(const Header &h) const
{
    if (h.priority == 0)
        return true;
    int rule = f_.default_rule;
    // Searched backwards so that the newest rule wins: after "net:W" and "net:D", net is judged by
    // D. A tag's own rule replaces the default even when it is the laxer one.
    for (auto it = f_.tag_rules.rbegin(); it != f_.tag_rules.rend(); ++it)
        if (it->first == h.tag) {
            rule = it->second;
            break;
        }
    return h.priority >= rule;
}

size_t Judge::first_match(std::string_view text) const
{
    size_t first = std::string_view::npos;
    for (const auto &p : f_.patterns) {
        int rc = pcre2_match(p->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, p->match,
                             nullptr);
        // Negative codes cover both no match and matching errors, and either counts as no match.
        // Every pattern is tried because a later one may match further to the left.
        if (rc >= 0) {
            const size_t at = pcre2_get_ovector_pointer(p->match)[0];
            if (at < first)
                first = at;
        }
    }
    return first;
}

bool Judge::entry_matches(const Header *h, std::string_view text) const
{
    // Declared outside the branch because target may point into it until the match is done.
    std::string message;
    std::string_view target;
    if (f_.grep_scope == GrepScope::tag) {
        target = h != nullptr ? h->tag : std::string_view();
    } else {
        message = entry_message(text, h != nullptr ? *h : Header{});
        target = message;
    }
    return first_match(target) != std::string_view::npos;
}

bool Judge::pass(const Header *h, TimeKey key, std::string_view text)
{
    // Keeps a pattern such as "\s" from matching the mere line end.
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    if (!pass_but_patterns(h, key))
        return false;
    if (f_.patterns.empty())
        return true;
    return f_.grep_scope == GrepScope::line ? first_match(text) != std::string_view::npos : entry_matches(h, text);
}

// An entry without a header passes the priority rules but fails a process filter. Untimed entries
// are counted after those two checks, so calling both this and pass for one entry would count it
// twice.
bool Judge::pass_but_patterns(const Header *h, TimeKey key)
{
    if (f_.has_rules && h != nullptr && !priority_passes(*h))
        return false;
    if (!f_.pids.empty() && (h == nullptr || std::find(f_.pids.begin(), f_.pids.end(), h->pid) == f_.pids.end()))
        return false;
    if (f_.has_since || f_.has_until) {
        if (key == untimed) {
            untimed_left_out_++;
            return false;
        }
        // Both bounds are inclusive: a key equal to since_ or until_ passes.
        if ((f_.has_since && key < since_) || (f_.has_until && key > until_))
            return false;
    }
    return true;
}

}  // namespace morvex_cat
