// File helpers for the end-to-end tests: waiting for the daemon's output to
// appear (polling with a time-out, never a fixed sleep), reading plain and
// gzip files, listing a directory tree.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace mvxtest {

using Millis = std::chrono::milliseconds;

// Generous: the ARM build runs under qemu, and a slow machine is no fault.
// A minute natively, scaled for the emulator (tests/support/wait_scale.h).
extern const Millis kTimeout;

// Polls `done` until it holds or `timeout` passed; true when it held.
bool wait_until(const std::function<bool()> &done, Millis timeout = kTimeout);

bool file_exists(const std::string &path);
// -1 when there is no such file.
long long file_size(const std::string &path);
// The whole file; "" when it cannot be read.
std::string read_file(const std::string &path);
// The uncompressed content of a gzip file (plain files read as they are,
// as zlib does); "" when it cannot be opened.
std::string read_gzip(const std::string &path);

bool wait_file_size(const std::string &path, long long at_least, Millis timeout = kTimeout);
bool wait_file_contains(const std::string &path, const std::string &text, Millis timeout = kTimeout);
bool wait_path_gone(const std::string &path, Millis timeout = kTimeout);

// Every entry below `dir`, relative to it, sorted; directories end in '/'.
// Empty when `dir` does not exist.
std::vector<std::string> list_tree(const std::string &dir);
// The same, one entry a line, for failure messages.
std::string tree_text(const std::string &dir);

// What the daemon's background compression leaves below a log directory
// once it has nothing more to do: no temporary output (NAME.part), no
// rotation backup still plain, and inside the archive sets no working file
// still plain. The names are the daemon's: log.STREAM.txt and
// backup.N.log.STREAM.txt. `leftovers` lists what is not done yet.
bool compression_done(const std::string &log_dir, std::vector<std::string> *leftovers = nullptr);
// Until compression_done holds, or the time-out passed.
bool wait_compression_done(const std::string &log_dir, Millis timeout = kTimeout);

// How often `needle` occurs in `haystack` (non-overlapping).
size_t count_of(const std::string &haystack, const std::string &needle);
std::vector<std::string> split_lines(const std::string &text);

}  // namespace mvxtest
