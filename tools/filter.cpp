#include "tools/filter.h"

#include <algorithm>

namespace morvex_cat {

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

void set_silent(Filter &f)
{
    f.default_rule = rule_silent;
    f.has_rules = true;
}

bool add_pattern(Filter &f, const std::string &regex, std::string &why)
{
    auto p = std::make_unique<Pattern>();
    int rc = regcomp(&p->re, regex.c_str(), REG_EXTENDED | REG_NEWLINE);
    if (rc != 0) {
        char text[256];
        regerror(rc, &p->re, text, sizeof text);
        why = text;
        return false;
    }
    p->compiled = true;
    f.patterns.push_back(std::move(p));
    return true;
}

Judge::Judge(const Filter &f, const RunYear &year) : f_(f)
{
    if (f.has_since)
        since_ = user_time_key(f.since, year);
    if (f.has_until)
        until_ = user_time_key(f.until, year);
}

bool Judge::priority_passes(const Header &h) const
{
    if (h.priority == 0)
        return true;
    int rule = f_.default_rule;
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
#ifndef REG_STARTEND
    const std::string copy(text);
#endif
    for (const auto &p : f_.patterns) {
        regmatch_t m[1];
#ifdef REG_STARTEND
        m[0].rm_so = 0;
        m[0].rm_eo = static_cast<regoff_t>(text.size());
        int rc = regexec(&p->re, text.data(), 1, m, REG_STARTEND);
#else
        int rc = regexec(&p->re, copy.c_str(), 1, m, 0);
#endif
        if (rc == 0 && static_cast<size_t>(m[0].rm_so) < first)
            first = static_cast<size_t>(m[0].rm_so);
    }
    return first;
}

bool Judge::pass(const Header *h, TimeKey key, std::string_view text)
{
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    return pass_but_patterns(h, key) && (f_.patterns.empty() || first_match(text) != std::string_view::npos);
}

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
        if ((f_.has_since && key < since_) || (f_.has_until && key > until_))
            return false;
    }
    return true;
}

}  // namespace morvex_cat
