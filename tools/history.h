// Finding the files of a morvex log directory: its runs (the archive sets of
// earlier runs and the current files) and, in each, the files of every
// stream in the order in which their text was written.
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "files/layout.h"

namespace morvex_cat {

// The reader's order of the streams, each the stored layout's: crash last,
// as it is stored only where the log service runs; a run without its file
// simply has no crash lines.
constexpr int stream_count = STREAM_COUNT;
constexpr int layout_streams[stream_count] = {STREAM_MAIN,   STREAM_RADIO,  STREAM_EVENTS,
                                              STREAM_SYSTEM, STREAM_KERNEL, STREAM_CRASH};
constexpr std::array<std::string_view, stream_count> reader_stream_names(void)
{
    std::array<std::string_view, stream_count> names{};
    for (int s = 0; s < stream_count; s++)
        names[size_t(s)] = stream_table[layout_streams[s]].name;
    return names;
}
constexpr std::array<std::string_view, stream_count> stream_names = reader_stream_names();
constexpr int kernel_stream = 4;
static_assert(layout_streams[kernel_stream] == STREAM_KERNEL, "the kernel stream is the layout's");

// The index of a stream name, -1 for none.
int stream_index(std::string_view name);

// One file of the history. Kept as names below the log directory rather than
// as a path, so that it is opened again through the directory descriptors
// without following anything that was swapped for a symbolic link meanwhile.
struct HistoryFile {
    std::string set;    // archive set folder; empty for the log directory itself
    std::string name;   // file name inside it
    bool compressed;
    uint64_t size = 0;  // as stored
    time_t mtime = 0;
};

// Something below the log directory that was not read: a folder that could
// not be listed (counts as a failure) or an entry left alone on purpose.
struct Trouble {
    std::string where;  // relative to the log directory
    std::string what;
};

// A set's name stamp (files/layout.h): when it was archived, in the
// device's local time.
struct Stamp {
    bool known = false;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

struct Run {
    enum Kind { last, numbered, current } kind;
    std::string folder;  // empty for the current files
    std::string number;  // a numbered set's digits (empty: number 0)
    Stamp stamp;
    std::array<std::vector<HistoryFile>, stream_count> files;  // oldest text first
};

struct Layout {
    std::vector<Run> runs;  // "last", the numbered sets by number, the current files
    std::vector<Trouble> errors;
    std::vector<Trouble> skipped;
};

// Every run of the log directory that holds a file of some stream.
Layout find_layout(int logdir_fd);

// The backups of one stream that the log directory itself holds, by their
// numbering: how many generations (the highest number plus one) and how many
// numbers are there. For following a running daemon's rotations: while one
// renames its backups up by one, a number is missing for a moment.
struct BackupNumbers {
    uint64_t generations = 0;
    uint64_t present = 0;
    bool gapless() const { return present == generations; }
};
BackupNumbers backup_numbers(int logdir_fd, int stream);

// The working file of a stream: log.STREAM.txt.
std::string working_name(int stream);
// A backup of the log directory, plain or compressed: backup.N.log.STREAM.txt.
std::string backup_name(uint64_t number, int stream);

// Opens a file of the history read-only without following symbolic links on
// the way; returns a descriptor of a regular file, or -1 with the reason in
// why. A plain file that is gone is looked for compressed (a gzip finished
// meanwhile); `compressed` then tells which one was opened, and `st` holds
// the status of the descriptor.
int open_history_file(int logdir_fd, const HistoryFile &file, bool &compressed, struct stat &st, std::string &why);

std::string relative_path(const HistoryFile &file);

// Orders two runs of decimal digits by their value, whatever their length:
// <0, 0 or >0. Names on storage are untrusted, so no conversion that could
// overflow takes part.
int compare_decimal(std::string_view a, std::string_view b);

}  // namespace morvex_cat
