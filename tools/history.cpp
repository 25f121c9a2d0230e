// A log directory's history: the archive sets of earlier runs, oldest first
// ("last", then the numbered sets by their number), and then the log
// directory itself, the current run. In every folder the rotation backups of
// a stream come highest number first (the highest is the oldest) and the
// working file last.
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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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
    uint64_t size;
    time_t mtime;
};

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Lists a folder with the lstat data of every entry. Entries that vanish
// between the read and the lstat are left out: a running daemon renames its
// files at every rotation.
bool list_folder(int logdir_fd, const std::string &set, std::vector<Entry> &out, std::vector<Trouble> &errors)
{
    const char *where = set.empty() ? "." : set.c_str();
    int fd = openat(logdir_fd, where, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        errors.push_back({set, std::string("cannot open folder: ") + strerror(errno)});
        return false;
    }
    DirHandle dir(fdopendir(fd));
    if (!dir) {
        errors.push_back({set, std::string("cannot list folder: ") + strerror(errno)});
        close(fd);
        return false;
    }
    for (;;) {
        errno = 0;
        struct dirent *d = readdir(dir.get());
        if (d == nullptr) {
            if (errno != 0) {
                errors.push_back({set, std::string("cannot list folder: ") + strerror(errno)});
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
                errors.push_back({below(set, d->d_name), std::string("cannot examine: ") + strerror(errno)});
            continue;
        }
        out.push_back({std::string(name), st.st_mode, static_cast<uint64_t>(st.st_size), st.st_mtime});
    }
}

// Which place of the stream's sequence a file name stands for: a rotation
// backup (its digits in number) or the working file (number empty), plain,
// compressed, or a compression still being written (NAME.part, renamed to
// NAME.gz once complete).
bool classify(std::string_view name, int stream, std::string &number, int &form)
{
    StoredName parsed;
    if (parse_file_name(name.data(), name.size(), &parsed) != 0 || parsed.stream != layout_streams[stream])
        return false;
    form = parsed.form;
    number.assign(parsed.kind == NAME_BACKUP ? parsed.digits : "", parsed.digit_len);
    return true;
}

// One place in a folder's sequence, as it may be present compressed, left
// uncompressed by a gzip that failed or still runs, or both.
struct Slot {
    const Entry *plain = nullptr;
    const Entry *gz = nullptr;
    const Entry *part = nullptr;
};

// Backups highest number first, the working file (empty number) after them.
bool reads_before(const std::string &a, const std::string &b)
{
    if (a.empty() || b.empty())
        return b.empty() && !a.empty();
    int c = compare_decimal(a, b);
    return c != 0 ? c > 0 : a < b;
}

using Slots = std::map<std::string, Slot, decltype(&reads_before)>;

Slots stream_slots(const std::string &set, const std::vector<Entry> &entries, int stream,
                   std::vector<Trouble> &skipped)
{
    Slots slots(&reads_before);
    std::string number;
    int form;
    for (const Entry &e : entries) {
        if (!classify(e.name, stream, number, form))
            continue;
        const std::string where = below(set, e.name);
        if (S_ISLNK(e.mode)) {
            skipped.push_back({where, "symbolic link, not followed"});
            continue;
        }
        if (!S_ISREG(e.mode)) {
            skipped.push_back({where, "not a regular file"});
            continue;
        }
        Slot &slot = slots[number];
        (form == FORM_PLAIN ? slot.plain : form == FORM_COMPRESSED ? slot.gz : slot.part) = &e;
    }
    return slots;
}

HistoryFile history_file(const std::string &set, const Entry &e, bool compressed)
{
    return {set, e.name, compressed, e.size, e.mtime};
}

void add_folder_files(const std::string &set, const std::vector<Entry> &entries, int stream,
                      std::vector<HistoryFile> &files, Layout &layout)
{
    for (const auto &[num, slot] : stream_slots(set, entries, stream, layout.skipped)) {
        // A compression removes the original only once the compressed file
        // is complete, so while both exist the original is the whole text;
        // a NAME.part beside it is the compression at work.
        if (slot.plain != nullptr) {
            files.push_back(history_file(set, *slot.plain, false));
            if (slot.gz != nullptr)
                layout.skipped.push_back({below(set, slot.gz->name), "its uncompressed original is read instead"});
        } else if (slot.gz != nullptr) {
            files.push_back(history_file(set, *slot.gz, true));
        } else {
            layout.errors.push_back({below(set, slot.part->name),
                                     "an unfinished compression whose original is gone: its text is not read"});
        }
    }
}

// "last" first: it is either the internal location's only set or the
// fallback of a run that could not number its set. Then the numbered sets,
// whose numbers only grow from run to run.
bool set_reads_before(const std::string &a, const std::string &b)
{
    StoredSet x, y;
    parse_set_name(a.c_str(), a.size(), &x);
    parse_set_name(b.c_str(), b.size(), &y);
    if ((x.kind == SET_LAST) != (y.kind == SET_LAST))
        return x.kind == SET_LAST;
    int c = compare_decimal({x.digits, x.digit_len}, {y.digits, y.digit_len});
    return c != 0 ? c < 0 : a < b;
}

std::vector<std::string> archive_sets(const std::vector<Entry> &entries, Layout &layout)
{
    std::vector<std::string> sets;
    for (const Entry &e : entries) {
        StoredSet set;
        if (parse_set_name(e.name.c_str(), e.name.size(), &set) != 0)
            continue;
        if (S_ISLNK(e.mode))
            layout.skipped.push_back({e.name, "symbolic link, not followed"});
        else if (S_ISDIR(e.mode))
            sets.push_back(e.name);
    }
    std::sort(sets.begin(), sets.end(), set_reads_before);
    return sets;
}

Stamp stamp_of(const StoredSet &set)
{
    const SetStamp &t = set.stamp;
    Stamp s;
    if (t.known)
        s = {true, t.year, t.month, t.day, t.hour, t.minute, t.second};
    return s;
}

// Digits as a number, -1 when there are none or too many for it.
long small_number(std::string_view digits)
{
    if (!all_digits(digits) || digits.size() > 9)
        return -1;
    long v = 0;
    for (char c : digits)
        v = v * 10 + (c - '0');
    return v;
}

bool has_files(const Run &run)
{
    return std::any_of(run.files.begin(), run.files.end(), [](const auto &f) { return !f.empty(); });
}

Run folder_run(const std::string &set, const std::vector<Entry> &entries, Layout &layout)
{
    Run run;
    StoredSet stored;
    parse_set_name(set.c_str(), set.size(), &stored);
    run.kind = set.empty() ? Run::current : stored.kind == SET_LAST ? Run::last : Run::numbered;
    run.folder = set;
    if (run.kind == Run::numbered) {
        run.number = std::string(stored.digits, stored.digit_len);
        run.stamp = stamp_of(stored);
    }
    for (int s = 0; s < stream_count; s++)
        add_folder_files(set, entries, s, run.files[s], layout);
    return run;
}

}  // namespace

int stream_index(std::string_view name)
{
    for (int s = 0; s < stream_count; s++)
        if (stream_names[s] == name)
            return s;
    return -1;
}

std::string working_name(int stream)
{
    return stream_table[layout_streams[stream]].file;
}

std::string backup_name(uint64_t number, int stream)
{
    char name[STORED_NAME_MAX + 1];
    format_backup_name(name, sizeof name, int64_t(number), layout_streams[stream], FORM_PLAIN);
    return name;
}

Layout find_layout(int logdir_fd)
{
    Layout layout;
    std::vector<Entry> top;
    if (!list_folder(logdir_fd, "", top, layout.errors))
        return layout;
    for (const std::string &set : archive_sets(top, layout)) {
        std::vector<Entry> inside;
        if (!list_folder(logdir_fd, set, inside, layout.errors))
            continue;
        Run run = folder_run(set, inside, layout);
        if (has_files(run))
            layout.runs.push_back(std::move(run));
    }
    Run current = folder_run("", top, layout);
    if (has_files(current))
        layout.runs.push_back(std::move(current));
    return layout;
}

BackupNumbers backup_numbers(int logdir_fd, int stream)
{
    BackupNumbers b;
    std::vector<Entry> top;
    std::vector<Trouble> ignored;
    if (!list_folder(logdir_fd, "", top, ignored))
        return b;
    for (const auto &[num, slot] : stream_slots("", top, stream, ignored)) {
        if (num.empty())
            continue;
        long n = small_number(num);
        if (n < 0)
            continue;
        b.present++;
        if (static_cast<uint64_t>(n) + 1 > b.generations)
            b.generations = static_cast<uint64_t>(n) + 1;
    }
    return b;
}

int open_history_file(int logdir_fd, const HistoryFile &file, bool &compressed, struct stat &st, std::string &why)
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
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    compressed = file.compressed;
    int fd = openat(folder, file.name.c_str(), flags);
    if (fd < 0 && errno == ENOENT && !compressed) {
        // Compressed since it was listed: the compressed file is complete
        // before the original goes.
        fd = openat(folder, (file.name + COMPRESSED_SUFFIX).c_str(), flags);
        compressed = fd >= 0;
        if (fd < 0)
            errno = ENOENT;
    }
    const int open_errno = errno;
    if (fd < 0)
        why = std::string("cannot open: ") + strerror(open_errno);
    if (set_fd >= 0)
        close(set_fd);
    if (fd < 0) {
        errno = open_errno;  // for a caller that tells a file gone from others
        return -1;
    }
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

}  // namespace morvex_cat
