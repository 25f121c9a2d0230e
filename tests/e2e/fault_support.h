// Storage faults for the end-to-end tests: storage that fills up (a tmpfs of
// an exact size) and a card whose writes fail on demand (morvex-faultfs, a
// FUSE file system over a plain directory).
//
// Both are mounted in a mount namespace of the test's own: the calling
// thread enters it, and the daemon, the file system and every other program
// the test starts afterwards share it, also across restarts of the daemon.
// Nothing of it is seen outside, and it ends with the test process.
#pragma once

#include "tests/e2e/run_support.h"
#include "tests/e2e/storage_support.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace fault_e2e {

using mvxtest::DaemonSession;
using mvxtest::Env;
using mvxtest::kTimeout;
using mvxtest::Millis;

// Enters a mount namespace of its own for the calling thread, whose mounts
// do not reach the machine's; "" when done, else why it could not be.
inline std::string enter_private_mounts()
{
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private: ") + std::strerror(errno);
    return "";
}

#define FAULT_REQUIRE_PRIVATE_MOUNTS()                                                    \
    do {                                                                                  \
        MORVEX_REQUIRE_ROOT();                                                            \
        std::string fault_why_ = ::fault_e2e::enter_private_mounts();                     \
        if (!fault_why_.empty())                                                          \
            GTEST_SKIP() << "no mount namespace of the test's own here: " << fault_why_;  \
    } while (0)

// A tmpfs of `bytes` at `dir`, with the owner and mode the directory had,
// and room for no more than `inodes` files and directories when that is
// not 0; unmounted again at the end of the scope (before the session's
// directory goes, so declare it after the session).
class Tmpfs {
public:
    Tmpfs(const std::string &dir, long long bytes, long long inodes = 0) : dir_(dir)
    {
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0) {
            ADD_FAILURE() << dir << ": " << std::strerror(errno);
            return;
        }
        char options[160];
        std::snprintf(options, sizeof options, "size=%lld,mode=%o,uid=%u,gid=%u", bytes,
                      static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid),
                      static_cast<unsigned>(st.st_gid));
        if (inodes > 0)
            std::snprintf(options + std::strlen(options), sizeof options - std::strlen(options), ",nr_inodes=%lld",
                          inodes);
        mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
        EXPECT_TRUE(mounted_) << "mount tmpfs at " << dir << ": " << std::strerror(errno);
    }
    ~Tmpfs()
    {
        if (mounted_)
            umount2(dir_.c_str(), MNT_DETACH);
    }
    Tmpfs(const Tmpfs &) = delete;
    Tmpfs &operator=(const Tmpfs &) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string dir_;
    bool mounted_ = false;
};

// An ext4 file system of `bytes` in an image file, with `reserved_percent`
// of its blocks kept for root (mkfs.ext4 -m), mounted through a loop device
// at `dir` with the owner and mode the directory had; unmounted again at
// the end of the scope, which frees the loop device. `why_not()` says why
// it could not be made ("" once mounted).
class Ext4Image {
public:
    Ext4Image(const std::string &image, const std::string &dir, long long bytes, int reserved_percent) : dir_(dir)
    {
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0) {
            why_ = dir + ": " + std::strerror(errno);
            return;
        }
        const char *mkfs = nullptr;
        for (const char *candidate : {"/sbin/mkfs.ext4", "/usr/sbin/mkfs.ext4"})
            if (access(candidate, X_OK) == 0)
                mkfs = candidate;
        if (mkfs == nullptr) {
            why_ = "mkfs.ext4 is not installed (e2fsprogs)";
            return;
        }
        if (truncate_to(image, bytes) != 0)
            return;
        // 1 KiB blocks: the reserve and the files of a test are many blocks.
        std::string command = std::string(mkfs) + " -q -F -b 1024 -m " + std::to_string(reserved_percent) + " '" +
                              image + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            why_ = command + " failed";
            return;
        }
        std::string device;
        if (attach(image, &device) != 0)
            return;
        if (mount(device.c_str(), dir.c_str(), "ext4", 0, nullptr) != 0) {
            why_ = "mount " + device + " at " + dir + ": " + std::strerror(errno);
            detach();
            return;
        }
        mounted_ = true;
        close(loop_fd_);   // the loop device goes with the mount (autoclear)
        loop_fd_ = -1;
        EXPECT_EQ(chown(dir.c_str(), st.st_uid, st.st_gid), 0) << dir;
        EXPECT_EQ(chmod(dir.c_str(), st.st_mode & 07777), 0) << dir;
    }
    ~Ext4Image()
    {
        if (mounted_)
            umount2(dir_.c_str(), MNT_DETACH);
        detach();
    }
    Ext4Image(const Ext4Image &) = delete;
    Ext4Image &operator=(const Ext4Image &) = delete;
    const std::string &why_not() const { return why_; }

private:
    int truncate_to(const std::string &image, long long bytes)
    {
        int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ftruncate(fd, bytes) != 0) {
            why_ = image + ": " + std::strerror(errno);
            if (fd >= 0)
                close(fd);
            return -1;
        }
        close(fd);
        return 0;
    }

    // A free loop device on the image; another test may take the same one
    // first, so a few are tried.
    int attach(const std::string &image, std::string *device)
    {
        int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0) {
            why_ = std::string("/dev/loop-control: ") + std::strerror(errno);
            return -1;
        }
        int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
        for (int attempt = 0; attempt < 8 && backing >= 0; attempt++) {
            int n = ioctl(control, LOOP_CTL_GET_FREE);
            if (n < 0) {
                why_ = std::string("no free loop device: ") + std::strerror(errno);
                break;
            }
            *device = "/dev/loop" + std::to_string(n);
            loop_fd_ = open(device->c_str(), O_RDWR | O_CLOEXEC);
            if (loop_fd_ < 0) {
                why_ = *device + ": " + std::strerror(errno);
                break;
            }
            if (ioctl(loop_fd_, LOOP_SET_FD, backing) == 0) {
                struct loop_info64 info {};
                info.lo_flags = LO_FLAGS_AUTOCLEAR;
                ioctl(loop_fd_, LOOP_SET_STATUS64, &info);
                close(backing);
                close(control);
                return 0;
            }
            why_ = *device + ": LOOP_SET_FD: " + std::strerror(errno);
            close(loop_fd_);
            loop_fd_ = -1;
        }
        if (backing >= 0)
            close(backing);
        close(control);
        return -1;
    }

    void detach()
    {
        if (loop_fd_ >= 0) {
            ioctl(loop_fd_, LOOP_CLR_FD, 0);
            close(loop_fd_);
        }
        loop_fd_ = -1;
    }

    std::string dir_;
    std::string why_;
    int loop_fd_ = -1;
    bool mounted_ = false;
};

// Fills the file system of `path` up: `path` grows until a write finds no
// room. Returns the bytes it took.
inline long long fill_up(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
    if (fd < 0)
        return 0;
    std::string chunk(65536, 'f');
    long long total = 0;
    for (size_t size = chunk.size(); size > 0; size /= 2) {
        ssize_t n;
        while ((n = write(fd, chunk.data(), size)) > 0)
            total += n;
    }
    close(fd);
    return total;
}

// The same, as the log user, who cannot write into the blocks a file system
// keeps for root: what stays free is that reserve.
inline void fill_up_as_log_user(const std::string &path)
{
    pid_t pid = fork();
    if (pid == 0) {
        const gid_t groups[] = {sim::kSystemGid, sim::kSdcardRwGid, sim::kMountGid};   // the daemon's own
        if (setgroups(3, groups) != 0 || setgid(sim::kLogGid) != 0 || setuid(sim::kLogUid) != 0)
            _exit(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        static char chunk[65536];
        for (size_t size = sizeof chunk; fd >= 0 && size > 0; size /= 2)
            while (write(fd, chunk, size) > 0) {
            }
        _exit(fd >= 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_GT(pid, 0) << std::strerror(errno);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the log user could not fill " << path;
}

// Takes every inode left on the file system of `dir` with empty files
// named fill.N in it. Returns how many it made.
inline int fill_inodes(const std::string &dir)
{
    int made = 0;
    for (;; made++) {
        int fd = open((dir + "/fill." + std::to_string(made)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            break;
        close(fd);
    }
    EXPECT_EQ(errno, ENOSPC) << dir;
    return made;
}

// A valid gzip file of `bytes` bytes of content that does not compress, so
// that it takes about as much room as it says.
inline void plant_gzip(const std::string &path, size_t bytes, unsigned seed)
{
    std::mt19937 random(seed);
    std::string content(bytes, '\0');
    for (char &c : content)
        c = static_cast<char>(random() & 0xff);
    gzFile gz = gzopen(path.c_str(), "wb1");
    ASSERT_NE(gz, nullptr) << path;
    ASSERT_EQ(gzwrite(gz, content.data(), static_cast<unsigned>(content.size())), static_cast<int>(content.size()));
    ASSERT_EQ(gzclose(gz), Z_OK);
    storage_e2e::own_as_log_user(path);
}

// A message of numbers, 900 bytes at least: text that compresses to about
// half, as varied log text does.
inline std::string varied_words(std::mt19937 &random)
{
    std::string words;
    while (words.size() < 900)
        words += std::to_string(random() % 100000) + " ";
    return words;
}

// ---- a card whose writes fail ----------------------------------------------

inline const char *faultfs_binary()
{
    return MORVEX_FAULTFS_BINARY;
}

// morvex-faultfs showing `backing` at `mountpoint`, run from the calling
// thread (so in its mount namespace); with a `record` path it keeps the
// record of changes and syncs there. Stopped, and unmounted, at the end of
// the scope.
class FaultFs {
public:
    FaultFs(std::string backing, std::string mountpoint, std::string control, std::string record = "")
        : backing_(std::move(backing)), mountpoint_(std::move(mountpoint)), control_(std::move(control)),
          record_(std::move(record))
    {
    }
    ~FaultFs() { stop(); }
    FaultFs(const FaultFs &) = delete;
    FaultFs &operator=(const FaultFs &) = delete;

    // Before start: every look-up and rename goes to `path` (see faultfs.cpp).
    void trace_to(const std::string &path) { trace_ = path; }
    // Before start, with no record: the inode numbers shown are the node
    // numbers that `path` gives the backing inodes (powercut::write_image).
    void show_nodes_from(const std::string &path) { nodes_ = path; }

    // "" once mounted, else why it is not.
    std::string start()
    {
        if (faultfs_binary()[0] == '\0')
            return "morvex-faultfs was not built (libfuse3 and pkg-config are needed)";
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            return std::string("/dev/fuse: ") + std::strerror(errno);
        pass();
        sim::Launch launch;
        launch.program = faultfs_binary();
        launch.args = {backing_, mountpoint_, control_};
        if (!trace_.empty() || !record_.empty() || !nodes_.empty())
            launch.args.push_back(trace_.empty() ? "-" : trace_);
        if (!record_.empty() || !nodes_.empty())
            launch.args.push_back(record_.empty() ? "-" : record_);
        if (!nodes_.empty())
            launch.args.push_back(nodes_);
        launch.stdout_path = control_ + ".out";
        launch.stderr_path = control_ + ".err";
        // A "ready" of an earlier mount with the same control file is no
        // answer of this one.
        unlink(launch.stdout_path.c_str());
        unlink(launch.stderr_path.c_str());
        process_ = std::make_unique<sim::Process>(launch);
        bool ready = mvxtest::wait_until([&] {
            return mvxtest::read_file(launch.stdout_path).find("ready") != std::string::npos || !process_->running();
        });
        if (ready && process_->running())
            return "";
        std::string err = mvxtest::read_file(launch.stderr_path);
        stop();
        return "morvex-faultfs could not mount: " + (err.empty() ? std::string("no reason given") : err);
    }

    void stop()
    {
        if (process_ && process_->running()) {
            process_->signal(SIGTERM);
            process_->wait_or_kill(kTimeout);
        }
        process_.reset();
        umount2(mountpoint_.c_str(), MNT_DETACH);
    }

    void pass() { command("pass"); }
    void fail(const std::string &error) { command("fail " + error); }
    void fail_after(const std::string &error, size_t bytes) { command("fail " + error + " after " + std::to_string(bytes)); }
    // Every fsync hangs until the next command; true once one does.
    void stall_fsync() { command("stall fsync"); }
    bool wait_fsync_stalled()
    {
        return mvxtest::wait_until(
            [&] { return mvxtest::read_file(control_ + ".out").find("stalled fsync") != std::string::npos; });
    }

private:
    void command(const std::string &text)
    {
        std::string next = control_ + ".next";
        FILE *f = std::fopen(next.c_str(), "w");
        ASSERT_NE(f, nullptr) << next;
        std::fputs((text + "\n").c_str(), f);
        std::fclose(f);
        ASSERT_EQ(std::rename(next.c_str(), control_.c_str()), 0) << control_;
    }

    std::string backing_;
    std::string mountpoint_;
    std::string control_;
    std::string record_;
    std::string trace_;
    std::string nodes_;
    std::unique_ptr<sim::Process> process_;
};

// A storage card on morvex-faultfs: the files live in <sysroot>/backing/NAME
// (read there by the test, also while the card fails), the card is seen at
// <sysroot>/storage/NAME. Its root is made as make_card makes a card.
struct FailingCard {
    std::string root;      // as the daemon sees it
    std::string backing;   // the same files, beside the file system
    std::unique_ptr<FaultFs> fs;

    std::string log_dir() const { return storage_e2e::logger_of(root); }
    std::string stored(const std::string &name) const { return storage_e2e::logger_of(backing) + "/" + name; }
};

// Makes the card, and mounts it unless `mounted` is false (then start
// card.fs later, as a card that is inserted).
inline std::string make_failing_card(DaemonSession &s, const std::string &name, FailingCard *card, bool mounted = true)
{
    card->backing = s.make_card(s.sysroot() + "/backing/" + name);
    card->root = s.sysroot() + "/storage/" + name;
    if (mkdir((s.sysroot() + "/storage").c_str(), 0755) != 0 && errno != EEXIST)
        return "mkdir storage: " + std::string(std::strerror(errno));
    if (mkdir(card->root.c_str(), 0755) != 0 && errno != EEXIST)
        return "mkdir " + card->root + ": " + std::strerror(errno);
    card->fs = std::make_unique<FaultFs>(card->backing, card->root, s.sysroot() + "/faultfs-" + name + ".control");
    return mounted ? card->fs->start() : "";
}

#define FAULT_REQUIRE_FAILING_CARD(session, name, card, mounted)                         \
    do {                                                                                  \
        FAULT_REQUIRE_PRIVATE_MOUNTS();                                                   \
        std::string card_why_ = ::fault_e2e::make_failing_card(session, name, card, mounted); \
        if (!card_why_.empty())                                                           \
            GTEST_SKIP() << "no FUSE file system here: " << card_why_;                    \
    } while (0)

// The options with the storage budget turned off. A test of a full storage
// fills it with a file of its own, and the budget's free minimum would
// answer that by removing the log directory's history before the storage
// is ever full.
inline std::vector<std::string> without_budget(std::vector<std::string> args)
{
    args.insert(args.end(), {"-m", "0", "-k", "0"});
    return args;
}

// ---- what the daemon says and stores ---------------------------------------

inline std::string full_report(const std::string &log_dir)
{
    return log_dir + " is full: log text waits in memory until there is room";
}

inline std::string write_error_report(const std::string &log_dir, const std::string &error, bool leaving)
{
    return "Write error in " + log_dir + ": " + error + "; " +
           (leaving ? "logging leaves the card" : "log text waits in memory");
}

inline std::string resumed_prefix(const std::string &log_dir)
{
    return "Writing goes on in " + log_dir + "; ";
}

// The bytes lost that each "goes on" report of `log_dir` gave, in order.
inline std::vector<long long> reported_losses(const std::string &err, const std::string &log_dir)
{
    std::vector<long long> losses;
    const std::string prefix = resumed_prefix(log_dir);
    for (size_t at = err.find(prefix); at != std::string::npos; at = err.find(prefix, at + 1))
        losses.push_back(std::strtoll(err.c_str() + at + prefix.size(), nullptr, 10));
    return losses;
}

// The intervals (from, to) of the reports that log text may have been
// lost while the sources were left unread, in order; each time as
// "YYYY-MM-DD hh:mm:ss", so that the texts compare as the times do.
inline std::vector<std::pair<std::string, std::string>> unread_reports(const std::string &err)
{
    std::vector<std::pair<std::string, std::string>> found;
    static const std::regex report("log text from (\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d) to "
                                   "(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d) may be lost: the storage was full");
    for (std::sregex_iterator it(err.begin(), err.end(), report), end; it != end; ++it)
        found.push_back({(*it)[1].str(), (*it)[2].str()});
    return found;
}

// The line the daemon stores for a message that MainLines sent.
inline std::string stored_line(const std::string &message)
{
    run_e2e::Entry e;
    e.tag = "Storage";
    e.message = message;
    return run_e2e::formatted("threadtime", e);
}

// Sends `count` lines labelled LABEL-0, LABEL-1, ..., `filler` bytes long
// at least; once the daemon has read them all, returns the indices they got
// in MainLines::sent().
inline std::vector<long> send_and_drain(DaemonSession &s, storage_e2e::MainLines &lines, const std::string &label,
                                        int count, size_t filler)
{
    std::vector<long> sent;
    for (int i = 0; i < count; i++) {
        sent.push_back(static_cast<long>(lines.sent().size()));
        lines.send(label + "-" + std::to_string(i), filler);
    }
    EXPECT_TRUE(s.wait_drained(sim::Stream::main));
    return sent;
}

// How `text` (the lines of one stream, in the order stored) accounts for
// what was sent: the numbers of the whole lines found, in the order found,
// those found twice, the lines that are not one whole sent line, and the
// sent lines that it does not hold with the bytes they would have taken.
struct Accounting {
    std::vector<long> found;
    std::vector<long> twice;
    size_t cut = 0;
    bool in_order = true;
    std::vector<long> missing;
    long long missing_bytes = 0;
};

inline long sent_number(const std::string &line, const std::vector<std::string> &sent)
{
    size_t at = line.find("seq=");
    if (at == std::string::npos)
        return -1;
    long n = std::strtol(line.c_str() + at + 4, nullptr, 10);
    if (n < 0 || static_cast<size_t>(n) >= sent.size() || line + "\n" != stored_line(sent[static_cast<size_t>(n)]))
        return -1;
    return n;
}

inline Accounting account(const std::string &text, const std::vector<std::string> &sent)
{
    Accounting a;
    std::vector<int> seen(sent.size(), 0);
    for (const std::string &line : mvxtest::split_lines(text)) {
        long n = sent_number(line, sent);
        if (n < 0) {
            a.cut++;
            continue;
        }
        if (!a.found.empty() && n <= a.found.back())
            a.in_order = false;
        a.found.push_back(n);
        if (seen[static_cast<size_t>(n)]++ == 1)
            a.twice.push_back(n);
    }
    for (size_t n = 0; n < sent.size(); n++) {
        if (seen[n] == 0) {
            a.missing.push_back(static_cast<long>(n));
            a.missing_bytes += static_cast<long long>(stored_line(sent[n]).size());
        }
    }
    return a;
}

// Write system calls the process has made so far (/proc/PID/io).
inline long long write_calls(pid_t pid)
{
    std::string io = mvxtest::read_file("/proc/" + std::to_string(pid) + "/io");
    size_t at = io.find("syscw: ");
    return at == std::string::npos ? -1 : std::strtoll(io.c_str() + at + 7, nullptr, 10);
}

}  // namespace fault_e2e
