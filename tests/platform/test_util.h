// Helpers for the platform stand-in's tests: raw logger entries, event
// payloads, temporary directories and environment overrides.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/liblog.h"
#include "platform/liblog_internal.h"

namespace test {

// One raw entry in an allocation of exactly header + payload bytes, so that
// the sanitizer catches a decoder reading past the payload.
class RawEntry {
public:
    RawEntry(const std::string &payload, int32_t pid = 123, int32_t tid = 456, int32_t sec = 1700000000,
             int32_t nsec = 123456789)
        : size_(LOGGER_ENTRY_HEADER_SIZE + payload.size()), bytes_(new uint8_t[size_])
    {
        logger_entry header = {};
        header.len = (uint16_t)payload.size();
        header.pid = pid;
        header.tid = tid;
        header.sec = sec;
        header.nsec = nsec;
        memcpy(bytes_.get(), &header, LOGGER_ENTRY_HEADER_SIZE);
        memcpy(bytes_.get() + LOGGER_ENTRY_HEADER_SIZE, payload.data(), payload.size());
    }
    logger_entry *get() { return reinterpret_cast<logger_entry *>(bytes_.get()); }
    std::string bytes() const { return std::string(reinterpret_cast<const char *>(bytes_.get()), size_); }

private:
    size_t size_;
    std::unique_ptr<uint8_t[]> bytes_;
};

// Text payload: priority, tag, NUL, message, NUL.
inline std::string text_payload(int priority, const std::string &tag, const std::string &message)
{
    std::string p(1, (char)priority);
    p += tag;
    p += '\0';
    p += message;
    p += '\0';
    return p;
}

// Event payload pieces, little-endian as the device writes them.
inline std::string le32(uint32_t v)
{
    std::string s;
    for (int i = 0; i < 4; i++)
        s += (char)(v >> (8 * i));
    return s;
}
inline std::string le64(uint64_t v) { return le32((uint32_t)v) + le32((uint32_t)(v >> 32)); }
inline std::string ev_int(int32_t v) { return std::string(1, '\0') + le32((uint32_t)v); }
inline std::string ev_long(int64_t v) { return std::string(1, '\1') + le64((uint64_t)v); }
inline std::string ev_string(const std::string &s) { return std::string(1, '\2') + le32((uint32_t)s.size()) + s; }
inline std::string ev_list(const std::vector<std::string> &values)
{
    std::string s = {'\3', (char)values.size()};
    for (const auto &v : values)
        s += v;
    return s;
}

// An event tag map parsed from `text`, as if read from a file.
inline EventTagMap *tag_map_from_text(const std::string &text)
{
    char *block = (char *)malloc(text.size() + 1);
    memcpy(block, text.data(), text.size());
    return event_tag_map_from_block(block, text.size());
}

// A fresh directory below /tmp (short paths: sockets live in it), removed
// with everything in it at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string sub(const std::string &rel) const { return path_ + "/" + rel; }
    // Creates the parent directories of `rel` and writes `content` there.
    void write(const std::string &rel, const std::string &content) const;
    // The same, as a program: "#!/bin/sh", the body, mode 0755.
    void script(const std::string &rel, const std::string &body) const;
    void mkdirs(const std::string &rel) const;

private:
    std::string path_;
};

// Sets (or, with null, unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value);
    ~ScopedEnv();

private:
    std::string name_;
    bool had_;
    std::string old_;
};

// A listening Unix-domain socket of `type` at `path`; -1 on failure.
int listen_unix(const std::string &path, int type);

std::string read_file(const std::string &path);

// Runs `emit` with standard error going into a file and returns the text.
template <typename F> std::string capture_stderr(F emit)
{
    TempDir dir;
    std::string path = dir.sub("stderr");
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
    emit();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    return read_file(path);
}

}  // namespace test
