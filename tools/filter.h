// Which lines are printed: logcat's filterspecs (TAG:P, *:P, -s), a time
// range, and extended regular expressions.
#pragma once

#include <pcre2.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/line_header.h"
#include "tools/log_time.h"

namespace morvex_cat {

// A rule's priority that no line reaches: S in a filterspec.
constexpr int rule_silent = priority_silent + 1;

// A Perl-compatible regular expression (PCRE2) and its match space.
struct Pattern {
    pcre2_code *code = nullptr;
    pcre2_match_data *match = nullptr;
    Pattern() = default;
    Pattern(const Pattern &) = delete;
    Pattern &operator=(const Pattern &) = delete;
    ~Pattern()
    {
        pcre2_match_data_free(match);
        pcre2_code_free(code);
    }
};

// What --grep is matched against: the message (the default, as the peers
// match), the tag, or the whole stored line.
enum class GrepScope { message, tag, line };

struct Filter {
    std::vector<std::pair<std::string, int>> tag_rules;  // the last rule of a tag counts
    int default_rule = priority_verbose;
    bool has_rules = false;
    bool has_since = false, has_until = false;
    UserTime since, until;
    std::vector<std::unique_ptr<Pattern>> patterns;  // a line matching any of them passes
    GrepScope grep_scope = GrepScope::message;
    bool ignore_case = false;                        // -i; otherwise smart case
    std::vector<long> pids;                          // --pid: lines of these processes only

    bool active() const { return has_rules || has_since || has_until || !patterns.empty() || !pids.empty(); }
};

// TAG:P or *:P; false with the reason when it is neither.
bool add_filterspec(Filter &f, std::string_view text, std::string &why);
// -s: every tag silent unless a filterspec names it.
void set_silent(Filter &f);
// Compiled with the filter's case rule as it stands: -i, or else smart
// case (a pattern without an upper-case letter matches either case).
bool add_pattern(Filter &f, const std::string &regex, std::string &why);

// The filter applied to one run, whose year its time range takes.
class Judge {
public:
    // A time range given as an instant is placed by the run's UTC offset
    // where it is known (its time anchor says it).
    Judge(const Filter &f, const RunYear &year, bool offset_known = false, int offset_minutes = 0);
    // An entry whose first line has header `h` (null: none) and key `key`.
    bool pass(const Header *h, TimeKey key, std::string_view text);
    // All of it but the patterns: the text is matched only when the rest
    // lets an entry through.
    bool pass_but_patterns(const Header *h, TimeKey key);
    bool has_patterns() const { return !f_.patterns.empty(); }
    bool patterns_see_lines() const { return f_.grep_scope == GrepScope::line; }
    // Whether a pattern matches the message (or tag) of the entry `text`
    // whose first line has header `h` (null: none).
    bool entry_matches(const Header *h, std::string_view text) const;
    // Where the first match of any pattern in whole lines of `text` begins;
    // npos for none. A match never crosses a line end.
    size_t first_match(std::string_view text) const;
    // Entries without a time of day that the time range left out.
    uint64_t untimed_left_out() const { return untimed_left_out_; }

private:
    bool priority_passes(const Header &h) const;

    const Filter &f_;
    TimeKey since_ = 0, until_ = 0;
    uint64_t untimed_left_out_ = 0;
};

}  // namespace morvex_cat
