/*
 * Looks at files that another process is writing, once or repeatedly until a condition holds. The
 * wait functions all hand a single-look check to wait_until, which polls it until it is true or
 * the time is up. The checks report a missing file as an ordinary value (-1, an empty string or an
 * empty list), so polling can begin before the file exists. The compression check builds on the
 * tree listing and on the layout's own name parser.
 */
#include "tests/support/files.h"

#include "files/layout.h"
#include "sim/text.h"
#include "tests/support/wait_scale.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <sstream>
#include <thread>

namespace mvxtest {

const Millis kTimeout = scaled_wait(Millis(60000), MORVEX_EMULATOR);

bool wait_until(const std::function<bool()> &done, Millis timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto nap = Millis(1);
    for (;;) {
        // Checked before the deadline, so even a zero time-out gets one look, and there is one
        // more after the last nap.
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(nap);
        // The naps grow 1, 2, 4, 8, 16 and then stay at 25 ms: quick for short waits, light on the
        // machine for long ones.
        nap = std::min(nap * 2, Millis(25));
    }
}

bool file_exists(const std::string &path)
{
    // lstat, so a dangling symbolic link still counts as existing.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

long long file_size(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<long long>(st.st_size);
}

std::string read_file(const std::string &path)
{
    try {
        return sim::read_whole_file(path);
    } catch (const std::runtime_error &) {
        // A file that cannot be read looks the same as an empty one; use file_exists where the
        // difference matters.
        return {};
    }
}

std::string read_gzip(const std::string &path)
{
    gzFile f = gzopen(path.c_str(), "rb");
    if (f == nullptr)
        return {};
    std::string out;
    char buf[16384];
    int n;
    // gzread gives 0 at the end and -1 on an error. Both end the loop, so a damaged file yields
    // what was unpacked before the error.
    while ((n = gzread(f, buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    gzclose(f);
    return out;
}

bool wait_file_size(const std::string &path, long long at_least, Millis timeout)
{
    return wait_until([&] { return file_size(path) >= at_least; }, timeout);
}

bool wait_file_contains(const std::string &path, const std::string &text, Millis timeout)
{
    return wait_until([&] { return read_file(path).find(text) != std::string::npos; }, timeout);
}

bool wait_path_gone(const std::string &path, Millis timeout)
{
    return wait_until([&] { return !file_exists(path); }, timeout);
}

std::vector<std::string> list_tree(const std::string &dir)
{
    namespace fs = std::filesystem;
    std::vector<std::string> entries;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, ec), end;
    // Stepping with an error code ends the walk instead of throwing when a directory cannot be
    // read.
    for (; !ec && it != end; it.increment(ec)) {
        std::string rel = fs::relative(it->path(), dir, ec).generic_string();
        // is_directory follows links, hence the second test: a link to a directory is listed
        // without the slash.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            rel += '/';
        entries.push_back(rel);
    }
    // The iterator's order is unspecified; sorting makes listings comparable.
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::string tree_text(const std::string &dir)
{
    std::string t;
    for (const std::string &e : list_tree(dir))
        t += e + "\n";
    return t.empty() ? "(empty or missing: " + dir + ")\n" : t;
}

namespace {

bool ends_with(const std::string &s, const std::string &tail)
{
    // The length test must come first, or the subtraction would wrap for a short name.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A plain file of the stored layout of `kind`.
bool is_plain(const std::string &name, int kind)
{
    StoredName parsed;
    return parse_file_name(name.c_str(), name.size(), &parsed) == 0 && parsed.kind == kind &&
           parsed.form == FORM_PLAIN;
}

}  // namespace

bool compression_done(const std::string &log_dir, std::vector<std::string> *leftovers)
{
    std::vector<std::string> left;
    for (const std::string &rel : list_tree(log_dir)) {
        size_t slash = rel.rfind('/', rel.size() - 1);
        if (!rel.empty() && rel.back() == '/')
            continue;
        std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
        // True for a file in a subdirectory. A plain working file is a leftover only there; at the
        // top level it is accepted, while temporary files and plain backups count in both places.
        bool in_set = slash != std::string::npos;
        if (ends_with(name, TEMP_SUFFIX) || is_plain(name, NAME_BACKUP) || (in_set && is_plain(name, NAME_WORKING)))
            left.push_back(rel);
    }
    if (leftovers != nullptr)
        *leftovers = left;
    // A missing directory lists as empty and so counts as done.
    return left.empty();
}

bool wait_compression_done(const std::string &log_dir, Millis timeout)
{
    return wait_until([&] { return compression_done(log_dir); }, timeout);
}

size_t count_of(const std::string &haystack, const std::string &needle)
{
    // An empty needle would match at the same place again and again, and the loop below would not
    // end.
    if (needle.empty())
        return 0;
    size_t n = 0;
    // Continues behind each match, so overlaps are not counted: "aa" occurs twice in "aaaa".
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size()))
        n++;
    return n;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // A newline at the end adds no empty line: "a\n" gives one line, while "a\n\nb" gives three.
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

}  // namespace mvxtest
