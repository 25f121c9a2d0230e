/*
 * Gives the tests a throwaway directory tree, environment overrides that undo themselves, and
 * small socket and file helpers. The two classes act in their constructors and destructors, so
 * cleanup follows scope. A script is written as a plain file first, which makes its parent
 * directories, and is then made executable.
 */
#include "test_util.h"

#include <ftw.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test {

TempDir::TempDir()
{
    char tmpl[] = "/tmp/pfXXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

static int remove_one(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

TempDir::~TempDir()
{
    // Contents go before their directory, since remove fails on one that is not empty. FTW_PHYS
    // removes a symbolic link itself and leaves its target.
    nftw(path_.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

void TempDir::mkdirs(const std::string &rel) const
{
    std::string at = path_;
    std::stringstream parts(rel);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty())
            continue;
        at += "/" + part;
        // mkdir fails on a directory that already exists; that is ignored, so paths may overlap.
        mkdir(at.c_str(), 0700);
    }
}

void TempDir::write(const std::string &rel, const std::string &content) const
{
    size_t slash = rel.rfind('/');
    if (slash != std::string::npos)
        mkdirs(rel.substr(0, slash));
    std::ofstream out(sub(rel), std::ios::binary);
    out << content;
}

void TempDir::script(const std::string &rel, const std::string &body) const
{
    write(rel, "#!/bin/sh\n" + body + "\n");
    chmod(sub(rel).c_str(), 0755);
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name)
{
    const char *old = getenv(name);
    // Tells a variable set to an empty string from one that was not set.
    had_ = old != nullptr;
    if (had_)
        old_ = old;
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

int listen_unix(const std::string &path, int type)
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path))
        return -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, type, 0);
    if (fd < 0)
        return -1;
    // listen fails on a datagram socket, so type has to be a stream or SEQPACKET one.
    if (bind(fd, (sockaddr *)&addr, sizeof(addr)) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace test
