// The order in which the code under test makes, renames, removes and syncs
// the entries of its directories, for the tests of durability: the fakes of
// those calls (archive_test.cpp, compress_test.cpp, durable_test.cpp) note
// each call here while a test has the journal on.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace morvex_test {

struct FsJournal {
    bool on = false;
    std::vector<std::string> entries;   // "fsync PATH", "mkdir PATH", "rename FROM TO", "unlink PATH"
};

inline FsJournal &fs_journal()
{
    static FsJournal journal;
    return journal;
}

// The path of a descriptor as /proc shows it.
inline std::string fd_path(int fd)
{
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The path of `name` below the directory open at `dir_fd`.
inline std::string at_path(int dir_fd, const char *name)
{
    if (name[0] == '/') {
        // A path given whole: its directory as /proc would name it.
        std::string path(name);
        size_t slash = path.rfind('/');
        char resolved[4096];
        std::string dir = slash == 0 ? "/" : path.substr(0, slash);
        if (realpath(dir.c_str(), resolved) != nullptr)
            return std::string(resolved) + path.substr(slash);
        return path;
    }
    return fd_path(dir_fd) + "/" + name;
}

inline void journal_note(const std::string &entry)
{
    if (fs_journal().on)
        fs_journal().entries.push_back(entry);
}

}  // namespace morvex_test
