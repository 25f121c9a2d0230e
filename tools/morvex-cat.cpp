// morvex-cat: prints the whole history of one stream of a morvex log
// directory, oldest text first, reading the compressed files itself.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "tools/gunzip.h"
#include "tools/history.h"

namespace {

using namespace morvex_cat;

constexpr int status_ok = 0;
constexpr int status_failed = 1;
constexpr int status_usage = 2;

constexpr std::string_view usage_text =
    "usage: morvex-cat [--list] LOGDIR STREAM\n"
    "Prints the whole history of one stream of a morvex log directory, oldest\n"
    "text first: the archive sets (\"last\", then the No. sets by number), then\n"
    "the rotation backups of LOGDIR, highest number first, then its working file.\n"
    "STREAM is one of: main radio events system kernel\n"
    "  --list   print the files in reading order, one per line, not their text\n"
    "  --help   print this text\n"
    "Exit status: 0 all read, 1 a file was damaged or could not be read,\n"
    "2 wrong usage.\n";

struct Options {
    bool list = false;
    std::string logdir;
    std::string stream;
};

enum class Parsed { run, help, wrong };

bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Names on storage may hold anything: keep each one on one line and free of
// terminal control sequences.
std::string shown(std::string_view name)
{
    std::string s;
    for (unsigned char c : name) {
        if (c == '\\') {
            s += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            s += esc;
        } else {
            s += static_cast<char>(c);
        }
    }
    return s;
}

void complain(std::string_view where, std::string_view what)
{
    std::string line = "morvex-cat: " + shown(where) + ": " + std::string(what) + "\n";
    write_all(STDERR_FILENO, line);
}

Parsed parse_options(int argc, char **argv, Options &opt)
{
    std::vector<std::string_view> operands;
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        std::string_view arg = argv[i];
        if (options_end || arg.size() < 2 || arg[0] != '-')
            operands.push_back(arg);
        else if (arg == "--")
            options_end = true;
        else if (arg == "--list")
            opt.list = true;
        else if (arg == "--help" || arg == "-h")
            return Parsed::help;
        else
            return Parsed::wrong;
    }
    if (operands.size() != 2)
        return Parsed::wrong;
    opt.logdir = operands[0];
    opt.stream = operands[1];
    if (!is_stream(opt.stream)) {
        complain(opt.stream, "unknown stream");
        return Parsed::wrong;
    }
    return Parsed::run;
}

std::string joined(std::string_view logdir, const std::string &relative)
{
    while (logdir.size() > 1 && logdir.back() == '/')
        logdir.remove_suffix(1);
    std::string path(logdir);
    if (relative.empty())
        return path;
    if (path.empty() || path.back() != '/')
        path += '/';
    return path + relative;
}

int list_files(const Options &opt, const History &h)
{
    for (const HistoryFile &f : h.files)
        if (!write_all(STDOUT_FILENO, shown(joined(opt.logdir, relative_path(f))) + "\n")) {
            complain("standard output", strerror(errno));
            return status_failed;
        }
    return h.errors.empty() ? status_ok : status_failed;
}

// Copies one file; false only when the output itself failed, which ends the
// run. A damaged or unreadable file sets failed and the run goes on.
bool print_file(int logdir_fd, const Options &opt, const HistoryFile &f, bool &failed)
{
    const std::string path = joined(opt.logdir, relative_path(f));
    std::string why;
    int fd = open_history_file(logdir_fd, f, why);
    if (fd < 0) {
        complain(path, why);
        failed = true;
        return true;
    }
    int write_errno = 0;
    char last_char = '\n';
    TextSink out = [&write_errno, &last_char](std::string_view text) {
        if (!write_all(STDOUT_FILENO, text)) {
            write_errno = errno;
            return false;
        }
        last_char = text.back();
        return true;
    };
    CopyResult r = f.compressed ? copy_gzip(fd, out) : copy_plain(fd, out);
    close(fd);
    switch (r.kind) {
    case CopyResult::complete:
        return true;
    case CopyResult::write_failed:
        complain("standard output", strerror(write_errno));
        failed = true;
        return false;
    case CopyResult::damaged:
    case CopyResult::read_failed:
        complain(path, r.what + " (" + std::to_string(r.text_bytes) + " bytes of text printed)");
        failed = true;
        // The rest of a line cut off by the damage is lost: the next file
        // must not seem to continue it. Complete files are copied exactly,
        // since a rotation may fall in the middle of kernel text.
        if (last_char != '\n' && !write_all(STDOUT_FILENO, "\n")) {
            complain("standard output", strerror(errno));
            return false;
        }
        return true;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    Options opt;
    switch (parse_options(argc, argv, opt)) {
    case Parsed::help:
        return write_all(STDOUT_FILENO, usage_text) ? status_ok : status_failed;
    case Parsed::wrong:
        write_all(STDERR_FILENO, usage_text);
        return status_usage;
    case Parsed::run:
        break;
    }

    // The log directory named by the user may itself be a link (as /sdcard
    // is on the device); only what lies below it is not followed.
    int logdir_fd = open(opt.logdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (logdir_fd < 0) {
        complain(opt.logdir, std::string("cannot open log directory: ") + strerror(errno));
        return status_failed;
    }
    History h = find_history(logdir_fd, opt.stream);
    for (const Trouble &t : h.skipped)
        complain(joined(opt.logdir, t.where), "skipped: " + t.what);
    for (const Trouble &t : h.errors)
        complain(joined(opt.logdir, t.where), t.what);

    int status;
    if (opt.list) {
        status = list_files(opt, h);
    } else {
        bool failed = !h.errors.empty();
        for (const HistoryFile &f : h.files)
            if (!print_file(logdir_fd, opt, f, failed))
                break;
        status = failed ? status_failed : status_ok;
    }
    close(logdir_fd);
    return status;
}
