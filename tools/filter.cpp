#include "tools/filter.h"

namespace morvex_cat {

bool add_filterspec(Filter &f, std::string_view spec, std::string &why)
{
    size_t colon = spec.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 2 != spec.size()) {
        why = "not a filterspec TAG:P";
        return false;
    }
    int p = priority_of_letter(spec.back());
    if (p == 0) {
        why = "no such priority (V D I W E F S)";
        return false;
    }
    if (p == priority_silent)
        p = rule_silent;
    std::string_view tag = spec.substr(0, colon);
    if (tag == "*")
        f.default_rule = p;
    else
        f.tag_rules.emplace_back(std::string(tag), p);
    f.has_specs = true;
    return true;
}

void set_silent(Filter &f)
{
    f.default_rule = rule_silent;
    f.has_specs = true;
}

bool add_pattern(Filter &f, const std::string &regex, std::string &why)
{
    auto p = std::make_unique<Pattern>();
    int rc = regcomp(&p->re, regex.c_str(), REG_EXTENDED | REG_NOSUB | REG_NEWLINE);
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

bool Judge::matches(std::string_view text) const
{
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
#ifdef REG_STARTEND
    regmatch_t range[1];
    range[0].rm_so = 0;
    range[0].rm_eo = static_cast<regoff_t>(text.size());
    for (const auto &p : f_.patterns)
        if (regexec(&p->re, text.data(), 1, range, REG_STARTEND) == 0)
            return true;
#else
    const std::string copy(text);
    for (const auto &p : f_.patterns)
        if (regexec(&p->re, copy.c_str(), 0, nullptr, 0) == 0)
            return true;
#endif
    return false;
}

bool Judge::pass(const Header *h, TimeKey key, std::string_view text)
{
    if (f_.has_specs && h != nullptr && !priority_passes(*h))
        return false;
    if (f_.has_since || f_.has_until) {
        if (key == untimed) {
            untimed_left_out_++;
            return false;
        }
        if ((f_.has_since && key < since_) || (f_.has_until && key > until_))
            return false;
    }
    return f_.patterns.empty() || matches(text);
}

}  // namespace morvex_cat
