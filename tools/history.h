// Finding the files that hold one stream's history in a log directory, in
// the order in which their text was written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvex_cat {

constexpr std::string_view stream_names[] = {"main", "radio", "events", "system", "kernel"};

bool is_stream(std::string_view name);

// One file of the history. Kept as names below the log directory rather than
// as a path, so that it is opened again through the directory descriptors
// without following anything that was swapped for a symbolic link meanwhile.
struct HistoryFile {
    std::string set;    // archive set folder; empty for the log directory itself
    std::string name;   // file name inside it
    bool compressed;
};

// Something below the log directory that was not read: a folder that could
// not be listed (counts as a failure) or an entry left alone on purpose.
struct Trouble {
    std::string where;  // relative to the log directory
    std::string what;
};

struct History {
    std::vector<HistoryFile> files;  // reading order: oldest text first
    std::vector<Trouble> errors;
    std::vector<Trouble> skipped;
};

History find_history(int logdir_fd, std::string_view stream);

// Opens a file of the history read-only without following symbolic links on
// the way; returns a descriptor of a regular file, or -1 with the reason in
// why.
int open_history_file(int logdir_fd, const HistoryFile &file, std::string &why);

std::string relative_path(const HistoryFile &file);

// Orders two runs of decimal digits by their value, whatever their length:
// <0, 0 or >0. Names on storage are untrusted, so no conversion that could
// overflow takes part.
int compare_decimal(std::string_view a, std::string_view b);

// The first run of decimal digits in a name, empty when it has none.
std::string_view first_digit_run(std::string_view name);

}  // namespace morvex_cat
