// Shared by the tests that run morvex-cat as a program: a temporary log
// directory to lay files into, gzip text as the daemon's compression makes
// it, and morvex-cat started through the emulator of the ARM build, either
// run to its end or left running to follow.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/wait_scale.h"

extern char **environ;

namespace cat_test {

namespace fs = std::filesystem;

// Generous: qemu is slow, and a slow machine is no fault. Waits are bounded
// by it; nothing is timed.
inline const std::chrono::milliseconds kWait = mvxtest::scaled_wait(std::chrono::milliseconds(60000), MORVEX_EMULATOR);

inline std::string gzip_bytes(const std::string &text)
{
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 5, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&zs, text.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

inline std::string read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path &p, const std::string &bytes)
{
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << p;
}

inline void append_file(const fs::path &p, const std::string &bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << bytes;
    ASSERT_TRUE(out.good()) << p;
}

inline std::vector<std::string> split_words(const std::string &s)
{
    std::vector<std::string> words;
    std::istringstream in(s);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

inline bool contains(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

inline bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout = kWait)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The output without the lines that mark where each run begins, for the
// tests of what the runs hold.
inline std::string without_separators(const std::string &out)
{
    std::string text;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        if (out.compare(at, 14, "--------- run ") != 0)
            text.append(out, at, end - at);
        at = end;
    }
    return text;
}

struct CatRun {
    int status = -1;
    std::string out;
    std::string err;
    std::string text;   // out without_separators
};

// morvex-cat started with its output going to files.
class CatProcess {
public:
    // Output files of its own: under qemu the spawn may return before the
    // child has truncated them, and another run's text must not show.
    // `launcher` comes first on the command line, before the emulator.
    CatProcess(const fs::path &dir, std::vector<std::string> args, const std::vector<std::string> &env = {},
               const std::vector<std::string> &launcher = {})
        : out_(dir / ("cat." + std::to_string(++count_) + ".stdout")),
          err_(dir / ("cat." + std::to_string(count_) + ".stderr"))
    {
        std::vector<std::string> argv = launcher;
        for (const std::string &word : split_words(MORVEX_EMULATOR))
            argv.push_back(word);
        argv.push_back(MORVEX_CAT_BINARY);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> cargv;
        for (std::string &a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        std::vector<std::string> envs;
        for (char **e = environ; *e != nullptr; e++)
            envs.emplace_back(*e);
        envs.insert(envs.end(), env.begin(), env.end());
        std::vector<char *> cenv;
        for (std::string &e : envs)
            cenv.push_back(e.data());
        cenv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int rc = posix_spawnp(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << cargv[0] << ": " << strerror(rc);
            pid_ = -1;
        }
    }

    ~CatProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    CatProcess(const CatProcess &) = delete;
    CatProcess &operator=(const CatProcess &) = delete;

    void signal(int sig)
    {
        if (pid_ > 0)
            kill(pid_, sig);
    }

    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }

    bool wait_output(const std::string &text) const
    {
        return wait_until([&] { return contains(out(), text); });
    }

    // Sends `sig` (none: 0) and waits for the end; killed after kWait.
    CatRun finish(int sig = 0)
    {
        CatRun r;
        if (pid_ <= 0)
            return r;
        if (sig != 0)
            kill(pid_, sig);
        int status = 0;
        bool ended = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            ADD_FAILURE() << "morvex-cat did not end";
        }
        pid_ = -1;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = out();
        r.err = err();
        r.text = without_separators(r.out);
        return r;
    }

private:
    static inline int count_ = 0;
    fs::path out_, err_;
    pid_t pid_ = -1;
};

// A fresh /tmp/mcat.XXXXXX with an empty log directory "logger" in it.
class CatDirTest : public ::testing::Test {
protected:
    fs::path root;
    fs::path logdir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/mcat.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        logdir = root / "logger";
        fs::create_directory(logdir);
    }

    void TearDown() override
    {
        // folders made unreadable by a test must be opened up again first
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_directory() && !it->is_symlink())
                chmod(it->path().c_str(), 0700);
        fs::remove_all(root, ec);
    }

    void put(const std::string &rel, const std::string &bytes) { write_file(logdir / rel, bytes); }
    void put_gz(const std::string &rel, const std::string &text) { put(rel, gzip_bytes(text)); }

    // Sets the modification time of every file below the log directory:
    // runs without a stamp take their year from it.
    void touch_all(time_t t)
    {
        for (auto &e : fs::recursive_directory_iterator(logdir)) {
            struct timespec times[2] = {{t, 0}, {t, 0}};
            utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
    }

    CatRun run(std::vector<std::string> args, const std::vector<std::string> &env = {"TZ=UTC"},
               const std::vector<std::string> &launcher = {})
    {
        CatProcess p(root, std::move(args), env, launcher);
        return p.finish();
    }
};

}  // namespace cat_test
