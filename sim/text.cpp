/*
 * Splits, trims and converts text and reads whole files, with no state shared between the
 * functions; trim returns a view into the caller's text, which must outlive it.
 */
#include "sim/text.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sim {

std::vector<std::string> split_words(std::string_view text)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
            at++;
        size_t start = at;
        while (at < text.size() && text[at] != ' ' && text[at] != '\t')
            at++;
        // Trailing blanks lead here with an empty word, which is left out.
        if (at > start)
            words.emplace_back(text.substr(start, at - start));
    }
    return words;
}

std::string_view trim(std::string_view text)
{
    const char *space = " \t\r\n";
    size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

bool parse_int(std::string_view text, int64_t min, int64_t max, int64_t *out)
{
    bool negative = !text.empty() && text.front() == '-';
    if (negative)
        text.remove_prefix(1);
    // Eighteen digits stay below 10^18 and so fit int64_t, which is why the loop needs no overflow
    // check; leading zeros count too. A lone '-' is empty by now and fails.
    if (text.empty() || text.size() > 18)
        return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (negative)
        v = -v;
    if (v < min || v > max)
        return false;
    *out = v;
    return true;
}

std::string read_whole_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

}  // namespace sim
