// Shared by the tests of the log files and of the storage locations: three
// storage roots in a fresh temporary directory, the daemon's records pointed
// at them and put back afterwards, and small file helpers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/morvex.h"
#include "files/files.h"
#include "tests/daemon/daemon_records.h"

namespace morvex_test {

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

// How often `needle` occurs in `text` (non-overlapping).
inline size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        n++;
    return n;
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline bool is_dir(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline mode_t mode_of(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// The content of a gzip file, or nothing when the file is missing or is not
// gzip data (zlib would pass plain files through unchanged).
inline std::optional<std::string> gunzip(const std::string &path)
{
    std::string raw = read_file(path);
    if (!exists(path) || raw.size() < 2 || static_cast<unsigned char>(raw[0]) != 0x1f ||
        static_cast<unsigned char>(raw[1]) != 0x8b)
        return std::nullopt;
    gzFile gz = gzopen(path.c_str(), "rb");
    if (gz == nullptr)
        return std::nullopt;
    std::string out;
    char chunk[4096];
    int n;
    while ((n = gzread(gz, chunk, sizeof chunk)) > 0)
        out.append(chunk, static_cast<size_t>(n));
    gzclose(gz);
    if (n < 0)
        return std::nullopt;
    return out;
}

// Names in a directory in the order the directory gives them, without "."
// and "..". (The library's iterator reads large directory offsets also in a
// 32-bit build, where plain readdir may fail on them.)
inline std::vector<std::string> entries_in_read_order(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

// The same, sorted.
inline std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names = entries_in_read_order(dir);
    std::sort(names.begin(), names.end());
    return names;
}

inline bool set_immutable(const std::string &path, bool on)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
}

// Makes a directory refuse new entries and removals for this process. Root
// ignores permission bits, so it gets the immutable flag instead; false when
// neither can be had here (the test then skips).
inline bool make_unwritable(const std::string &path)
{
    if (geteuid() != 0)
        return chmod(path.c_str(), 0555) == 0 && access(path.c_str(), W_OK) != 0;
    return set_immutable(path, true) && access(path.c_str(), W_OK) != 0;
}

inline void make_writable(const std::string &path)
{
    set_immutable(path, false);
    chmod(path.c_str(), 0755);
}

inline int open_descriptor_count()
{
    return static_cast<int>(entries("/proc/self/fd").size());
}

// A short directory under /tmp that is removed with all it holds, even what a
// test left unwritable.
class TempDir {
public:
    TempDir()
    {
        char name[] = "/tmp/mvxfs.XXXXXX";
        if (mkdtemp(name) != nullptr)
            path_ = name;
    }
    ~TempDir()
    {
        if (path_.empty())
            return;
        std::error_code ec;
        make_writable(path_);
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec))
                make_writable(it->path().string());
        }
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Internal, external and secondary storage roots below one temporary
// directory; their log directories are not made until a test asks.
class StorageTest : public ::testing::Test {
protected:
    TempDir tmp;

    void SetUp() override
    {
        ASSERT_FALSE(tmp.path().empty());
        old_umask_ = umask(022);
        saved_ = std::make_unique<DaemonRecords>();
        for (int loc = 0; loc < LOC_COUNT; loc++) {
            storage_roots[loc] = nullptr;
            log_dirs[loc] = nullptr;
        }
        for (LogChannel &ch : channels)
            ch.out_fd = -1;
        for (InputSource &source : sources)
            source.in_fd = -1;
        archive_record = {};
        drop_put_off_pruning();
        backup_counter = 0;
        config.backup_sets = 10;
        config.set_size_mb = 50;
        // Whatever this machine's disk holds: the tests of the budget set it.
        config.max_use = {0, 0};
        config.keep_free = {0, 0};
        config.sequential_move = 1;
        config.use_secondary = 1;
        static constexpr const char *names[LOC_COUNT] = {"int", "ext", "sec"};
        for (int loc = 0; loc < LOC_COUNT; loc++) {
            std::string root = tmp.path() + "/" + names[loc];
            ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
            set_root(static_cast<StorageLocation>(loc), root);
        }
    }

    void TearDown() override
    {
        drop_put_off_pruning();
        for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
            if (channels[i].out_fd > 2)
                close(channels[i].out_fd);
        }
        for (int loc = 0; loc < LOC_COUNT; loc++) {
            free(storage_roots[loc]);
            free(log_dirs[loc]);
        }
        saved_.reset();
        umask(old_umask_);
    }

    // Pruning that one test's archive put off is not another test's to do.
    static void drop_put_off_pruning()
    {
        for (int loc = 0; loc < LOC_COUNT; loc++)
            prune_drop(static_cast<StorageLocation>(loc));
    }

    // Points a location at `root` (its log directory "<root>/logger"), as the
    // start-up would from the environment.
    void set_root(StorageLocation loc, const std::string &root)
    {
        free(storage_roots[loc]);
        free(log_dirs[loc]);
        storage_roots[loc] = strdup(root.c_str());
        log_dirs[loc] = strdup((root + "/logger").c_str());
    }

    // The location does not exist, as with its variable unset.
    void drop_location(StorageLocation loc)
    {
        free(storage_roots[loc]);
        free(log_dirs[loc]);
        storage_roots[loc] = nullptr;
        log_dirs[loc] = nullptr;
    }

    std::string root(StorageLocation loc) const { return storage_roots[loc]; }
    std::string log_dir(StorageLocation loc) const { return log_dirs[loc]; }
    std::string log_file(StorageLocation loc, int i) const { return log_dir(loc) + "/" + channel_file_names[i].text; }

    void make_log_dir(StorageLocation loc) { ASSERT_EQ(mkdir(log_dirs[loc], 0750), 0); }

    // Leaves every working file of the location with `text` in it, as an
    // earlier run would have.
    void fill_working_files(StorageLocation loc, const std::string &text)
    {
        if (!is_dir(log_dir(loc)))
            make_log_dir(loc);
        for (int i = 0; i < LOG_CHANNEL_COUNT; i++)
            write_file(log_file(loc, i), text + channel_file_names[i].text + "\n");
    }

    // Whether the working log set is open on the files of this location.
    bool open_in(StorageLocation loc) const
    {
        for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
            struct stat open_st;
            struct stat file_st;
            if (channels[i].out_fd < 0 || fstat(channels[i].out_fd, &open_st) != 0 ||
                stat(log_file(loc, i).c_str(), &file_st) != 0)
                return false;
            if (open_st.st_dev != file_st.st_dev || open_st.st_ino != file_st.st_ino)
                return false;
        }
        return true;
    }

    void close_working_set()
    {
        for (int i = 0; i < LOG_CHANNEL_COUNT; i++) {
            if (channels[i].out_fd > 2)
                close(channels[i].out_fd);
            channels[i].out_fd = -1;
        }
    }

private:
    mode_t old_umask_ = 022;
    std::unique_ptr<DaemonRecords> saved_;
};

}  // namespace morvex_test
