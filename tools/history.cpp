// A stream's history in one log directory: the archive sets of earlier runs,
// oldest first ("last", then the numbered sets by their number), and then the
// log directory itself. In every folder the rotation backups come highest
// number first (the highest is the oldest) and the working file last.
//
// Every name below the log directory comes from storage that anybody may have
// written to, so names are matched exactly, numbers are compared as digit
// strings, and symbolic links are never followed.
#include "tools/history.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>

namespace morvex_cat {
namespace {

constexpr std::string_view gz_suffix = ".gz";
constexpr std::string_view backup_prefix = "backup.";
constexpr std::string_view set_marker = "No.";
constexpr std::string_view last_set = "last";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool starts_with(std::string_view s, std::string_view head)
{
    return s.size() >= head.size() && s.substr(0, head.size()) == head;
}

bool ends_with(std::string_view s, std::string_view tail)
{
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool all_digits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// The path of an entry relative to the log directory.
std::string below(const std::string &set, const std::string &name)
{
    return set.empty() ? name : set + "/" + name;
}

struct Entry {
    std::string name;
    mode_t mode;
};

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Lists a folder with the lstat type of every entry. Entries that vanish
// between the read and the lstat are left out: a running daemon renames its
// files at every rotation.
bool list_folder(int logdir_fd, const std::string &set, std::vector<Entry> &out, History &h)
{
    const char *where = set.empty() ? "." : set.c_str();
    int fd = openat(logdir_fd, where, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        h.errors.push_back({set, std::string("cannot open folder: ") + strerror(errno)});
        return false;
    }
    DirHandle dir(fdopendir(fd));
    if (!dir) {
        h.errors.push_back({set, std::string("cannot list folder: ") + strerror(errno)});
        close(fd);
        return false;
    }
    for (;;) {
        errno = 0;
        struct dirent *d = readdir(dir.get());
        if (d == nullptr) {
            if (errno != 0) {
                h.errors.push_back({set, std::string("cannot list folder: ") + strerror(errno)});
                return false;
            }
            return true;
        }
        std::string_view name = d->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        if (fstatat(dirfd(dir.get()), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                h.errors.push_back({below(set, d->d_name), std::string("cannot examine: ") + strerror(errno)});
            continue;
        }
        out.push_back({std::string(name), st.st_mode});
    }
}

// Which place of the stream's sequence a file name stands for: a rotation
// backup (its digits in number) or the working file (number empty).
bool classify(std::string_view name, std::string_view working, std::string &number, bool &compressed)
{
    compressed = ends_with(name, gz_suffix);
    if (compressed)
        name.remove_suffix(gz_suffix.size());
    if (name == working) {
        number.clear();
        return true;
    }
    if (!starts_with(name, backup_prefix) || !ends_with(name, working))
        return false;
    name.remove_prefix(backup_prefix.size());
    if (name.size() < working.size() + 2)
        return false;
    name.remove_suffix(working.size());
    if (name.back() != '.')
        return false;
    name.remove_suffix(1);
    if (!all_digits(name))
        return false;
    number = std::string(name);
    return true;
}

// One place in a folder's sequence, as it may be present compressed, left
// uncompressed by a gzip that failed or still runs, or both.
struct Slot {
    std::string plain;
    std::string gz;
};

// Backups highest number first, the working file (empty number) after them.
bool reads_before(const std::string &a, const std::string &b)
{
    if (a.empty() || b.empty())
        return b.empty() && !a.empty();
    int c = compare_decimal(a, b);
    return c != 0 ? c > 0 : a < b;
}

void add_folder_files(const std::string &set, const std::vector<Entry> &entries,
                      std::string_view working, History &h)
{
    std::map<std::string, Slot, decltype(&reads_before)> slots(&reads_before);
    std::string number;
    bool compressed;
    for (const Entry &e : entries) {
        if (!classify(e.name, working, number, compressed))
            continue;
        const std::string where = below(set, e.name);
        if (S_ISLNK(e.mode)) {
            h.skipped.push_back({where, "symbolic link, not followed"});
            continue;
        }
        if (!S_ISREG(e.mode)) {
            h.skipped.push_back({where, "not a regular file"});
            continue;
        }
        Slot &slot = slots[number];
        (compressed ? slot.gz : slot.plain) = e.name;
    }
    for (const auto &[num, slot] : slots) {
        // gzip removes the original only once the compressed file is
        // complete, so while both exist the original is the whole text.
        if (!slot.plain.empty()) {
            h.files.push_back({set, slot.plain, false});
            if (!slot.gz.empty())
                h.skipped.push_back({below(set, slot.gz), "its uncompressed original is read instead"});
        } else {
            h.files.push_back({set, slot.gz, true});
        }
    }
}

// "last" first: it is either the internal location's only set or the
// fallback of a run that could not number its set. Then the numbered sets,
// whose numbers only grow from run to run.
bool set_reads_before(const std::string &a, const std::string &b)
{
    if ((a == last_set) != (b == last_set))
        return a == last_set;
    int c = compare_decimal(first_digit_run(a), first_digit_run(b));
    return c != 0 ? c < 0 : a < b;
}

std::vector<std::string> archive_sets(const std::vector<Entry> &entries, History &h)
{
    std::vector<std::string> sets;
    for (const Entry &e : entries) {
        if (e.name != last_set && e.name.find(set_marker) == std::string::npos)
            continue;
        if (S_ISLNK(e.mode))
            h.skipped.push_back({e.name, "symbolic link, not followed"});
        else if (S_ISDIR(e.mode))
            sets.push_back(e.name);
    }
    std::sort(sets.begin(), sets.end(), set_reads_before);
    return sets;
}

}  // namespace

bool is_stream(std::string_view name)
{
    return std::find(std::begin(stream_names), std::end(stream_names), name) != std::end(stream_names);
}

History find_history(int logdir_fd, std::string_view stream)
{
    History h;
    const std::string working = "log." + std::string(stream) + ".txt";
    std::vector<Entry> top;
    if (!list_folder(logdir_fd, "", top, h))
        return h;
    for (const std::string &set : archive_sets(top, h)) {
        std::vector<Entry> inside;
        if (list_folder(logdir_fd, set, inside, h))
            add_folder_files(set, inside, working, h);
    }
    add_folder_files("", top, working, h);
    return h;
}

int open_history_file(int logdir_fd, const HistoryFile &file, std::string &why)
{
    int folder = logdir_fd;
    int set_fd = -1;
    if (!file.set.empty()) {
        set_fd = openat(logdir_fd, file.set.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (set_fd < 0) {
            why = std::string("cannot open its folder: ") + strerror(errno);
            return -1;
        }
        folder = set_fd;
    }
    // O_NONBLOCK: a fifo put in the place of a log file must not hang us.
    int fd = openat(folder, file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        why = std::string("cannot open: ") + strerror(errno);
    if (set_fd >= 0)
        close(set_fd);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
        close(fd);
        return -1;
    }
    return fd;
}

std::string relative_path(const HistoryFile &file)
{
    return below(file.set, file.name);
}

int compare_decimal(std::string_view a, std::string_view b)
{
    auto significant = [](std::string_view s) {
        size_t i = s.find_first_not_of('0');
        return i == std::string_view::npos ? std::string_view() : s.substr(i);
    };
    a = significant(a);
    b = significant(b);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

std::string_view first_digit_run(std::string_view name)
{
    size_t start = 0;
    while (start < name.size() && !is_digit(name[start]))
        start++;
    size_t end = start;
    while (end < name.size() && is_digit(name[end]))
        end++;
    return name.substr(start, end - start);
}

}  // namespace morvex_cat
