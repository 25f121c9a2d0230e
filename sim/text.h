// Small text helpers shared by the simulator's parsers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Words separated by runs of spaces and tabs.
std::vector<std::string> split_words(std::string_view text);
std::string_view trim(std::string_view text);
// A decimal integer filling all of `text` (an optional '-' first), within
// [min, max]. No spaces, no '+', no overflow.
bool parse_int(std::string_view text, int64_t min, int64_t max, int64_t *out);
// The file's whole content; throws std::runtime_error when it cannot be read.
std::string read_whole_file(const std::string &path);

}  // namespace sim
