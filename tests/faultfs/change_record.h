// The change record of morvex-faultfs: every change that passes through to
// the backing directory, and every sync, appended in the order served, so
// that a test can work out afterwards what a power cut at any moment would
// have left (tests/support/power_cut.h reads it).
//
// Two files: RECORD, one change a line, and RECORD.data, the bytes of every
// write one after the other. Each file and directory is a node, numbered in
// the order it was first seen; a name made anew (create, mkdir, mknod,
// symlink) is always a new node, even when the backing file system hands out
// an inode number again. The node number is also the inode number that the
// file system shows for it: a file keeps its number for as long as it
// exists, and no later file gets it again, so that whatever a caller noted
// of a file's identity (in a file of its own, say) still names that file,
// and only it, when the image a power cut leaves is shown again with the
// same numbers (start_numbered). Names are written with every byte outside
// '!'..'~' and '%' as %XX. The lines:
//
//   root NODE MODE UID GID                  the mount's root directory
//   mkdir PARENT NAME NODE MODE UID GID     a directory made in PARENT
//   create PARENT NAME NODE MODE UID GID    a file (or FIFO, device) made
//   symlink PARENT NAME NODE UID GID TARGET a symbolic link made
//   write NODE OFFSET LENGTH DATA_AT        LENGTH bytes at OFFSET, found at
//                                           DATA_AT in RECORD.data
//   truncate NODE SIZE                      set the size (also O_TRUNC)
//   rename FROM_PARENT FROM NODE TO_PARENT TO   NODE renamed; what TO named goes
//   link NODE PARENT NAME                   another name for NODE
//   unlink PARENT NAME NODE                 a name of a file or link removed
//   rmdir PARENT NAME NODE                  a directory removed
//   chmod NODE MODE, chown NODE UID GID     what a node may be and is owned by
//   fsync NODE                              fsync or fdatasync of a file
//   fsyncdir NODE                           fsync of a directory
//   mounted                                 the end of what was there before
//
// What the backing directory held at mount comes first, as if made then
// (root, mkdir, create, symlink, write), with a sync of every node, and
// ends with "mounted". An allocation that grows a file is recorded as the
// truncate it amounts to; operations that the file system does not serve
// (copy_file_range, a fallocate that punches holes, ...) are refused, so
// nothing changes the backing unrecorded. Times are not recorded: nothing
// here depends on them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace change_record {

struct Recorder {
    bool numbering = false;   // inode numbers shown are node numbers
    FILE *log = nullptr;
    FILE *data = nullptr;
    uint64_t data_size = 0;
    uint64_t next_node = 1;
    std::map<ino_t, uint64_t> node_of_inode;
    std::map<int, uint64_t> node_of_fd;   // the backing descriptors of open files
};

inline Recorder recorder;

// Whether changes are recorded.
inline bool on()
{
    return recorder.log != nullptr;
}

// Whether nodes are numbered, recorded or not.
inline bool numbered()
{
    return recorder.numbering;
}

inline std::string escaped(const std::string &name)
{
    std::string out;
    for (unsigned char c : name) {
        if (c > ' ' && c <= '~' && c != '%') {
            out += char(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

inline void line(const std::string &text)
{
    if (recorder.log == nullptr)
        return;
    fputs(text.c_str(), recorder.log);
    fputc('\n', recorder.log);
    fflush(recorder.log);
}

inline std::string num(uint64_t n)
{
    return std::to_string(n);
}

inline std::string octal(mode_t mode)
{
    char text[16];
    snprintf(text, sizeof text, "%o", unsigned(mode & 07777));
    return text;
}

// The node of a backing path as it stands now; 0 when there is none.
inline uint64_t node_at(const std::string &backing_path)
{
    struct stat st;
    if (lstat(backing_path.c_str(), &st) != 0)
        return 0;
    auto found = recorder.node_of_inode.find(st.st_ino);
    if (found != recorder.node_of_inode.end())
        return found->second;
    return recorder.node_of_inode[st.st_ino] = recorder.next_node++;
}

// The inode number shown for a backing inode: its node's number once
// nodes are numbered.
inline ino_t shown_inode(ino_t backing_ino)
{
    if (!recorder.numbering)
        return backing_ino;
    auto found = recorder.node_of_inode.find(backing_ino);
    if (found != recorder.node_of_inode.end())
        return ino_t(found->second);
    return ino_t(recorder.node_of_inode[backing_ino] = recorder.next_node++);
}

// A name just made at `backing_path` is a node of its own.
inline uint64_t new_node(const std::string &backing_path, struct stat *st)
{
    if (lstat(backing_path.c_str(), st) != 0)
        return 0;
    return recorder.node_of_inode[st->st_ino] = recorder.next_node++;
}

inline std::string parent_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

inline std::string name_of(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

// `path` is the path in the mount, `backing` the directory it shows.
inline void made(const std::string &backing, const std::string &path)
{
    struct stat st;
    uint64_t parent = node_at(backing + parent_of(path));
    uint64_t node = new_node(backing + path, &st);
    if (node == 0 || parent == 0)
        return;
    std::string head = num(parent) + " " + escaped(name_of(path)) + " " + num(node) + " ";
    std::string owner = num(st.st_uid) + " " + num(st.st_gid);
    if (S_ISDIR(st.st_mode)) {
        line("mkdir " + head + octal(st.st_mode) + " " + owner);
    } else if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlink((backing + path).c_str(), target, sizeof target);
        line("symlink " + head + owner + " " + escaped(std::string(target, size_t(n < 0 ? 0 : n))));
    } else {
        line("create " + head + octal(st.st_mode) + " " + owner);
    }
}

inline void write_bytes(uint64_t node, uint64_t offset, const char *buf, size_t size)
{
    if (node == 0 || size == 0 || recorder.data == nullptr)
        return;
    fwrite(buf, 1, size, recorder.data);
    fflush(recorder.data);
    line("write " + num(node) + " " + num(offset) + " " + num(size) + " " + num(recorder.data_size));
    recorder.data_size += size;
}

inline void opened(int fd, const std::string &backing_path, bool truncated)
{
    uint64_t node = node_at(backing_path);
    recorder.node_of_fd[fd] = node;
    if (truncated && node != 0)
        line("truncate " + num(node) + " 0");
}

inline uint64_t node_of_fd(int fd)
{
    auto found = recorder.node_of_fd.find(fd);
    return found == recorder.node_of_fd.end() ? 0 : found->second;
}

inline void closed(int fd)
{
    recorder.node_of_fd.erase(fd);
}

// A write through `fd` of `size` bytes that left the file `size_after`
// long: an appending write lands at the end, whatever offset it was sent.
inline void written(int fd, off_t offset, bool append, const char *buf, ssize_t size, off_t size_after)
{
    if (size <= 0)
        return;
    uint64_t at = append ? uint64_t(size_after - size) : uint64_t(offset);
    write_bytes(node_of_fd(fd), at, buf, size_t(size));
}

inline void removed(const char *verb, uint64_t parent, const std::string &name, uint64_t node)
{
    if (parent != 0 && node != 0)
        line(std::string(verb) + " " + num(parent) + " " + escaped(name) + " " + num(node));
}

inline void renamed(uint64_t from_parent, const std::string &from, uint64_t node, uint64_t to_parent,
                    const std::string &to)
{
    if (from_parent != 0 && node != 0 && to_parent != 0)
        line("rename " + num(from_parent) + " " + escaped(from) + " " + num(node) + " " + num(to_parent) + " " +
             escaped(to));
}

inline void linked(uint64_t node, uint64_t parent, const std::string &name)
{
    if (node != 0 && parent != 0)
        line("link " + num(node) + " " + num(parent) + " " + escaped(name));
}

inline void truncated(uint64_t node, off_t size)
{
    if (node != 0)
        line("truncate " + num(node) + " " + num(uint64_t(size)));
}

inline void chmodded(uint64_t node, mode_t mode)
{
    if (node != 0)
        line("chmod " + num(node) + " " + octal(mode));
}

inline void chowned(uint64_t node, uid_t uid, gid_t gid)
{
    if (node != 0)
        line("chown " + num(node) + " " + num(uid) + " " + num(gid));
}

inline void synced(bool dir, uint64_t node)
{
    if (node != 0)
        line(std::string(dir ? "fsyncdir " : "fsync ") + num(node));
}

// What the backing directory holds at `path` (in the mount) and below it,
// as if made now; the nodes made are added to `files` and `dirs`.
inline void record_existing(const std::string &backing, const std::string &path, std::vector<uint64_t> *files,
                            std::vector<uint64_t> *dirs)
{
    DIR *d = opendir((backing + path).c_str());
    if (d == nullptr)
        return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    closedir(d);
    for (const std::string &name : names) {
        std::string child = (path == "/" ? "" : path) + "/" + name;
        made(backing, child);
        struct stat st;
        if (lstat((backing + child).c_str(), &st) != 0)
            continue;
        uint64_t node = node_at(backing + child);
        if (S_ISDIR(st.st_mode)) {
            dirs->push_back(node);
            record_existing(backing, child, files, dirs);
        } else if (S_ISREG(st.st_mode)) {
            files->push_back(node);
            int fd = open((backing + child).c_str(), O_RDONLY | O_CLOEXEC);
            char buf[65536];
            uint64_t at = 0;
            ssize_t n;
            while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) {
                write_bytes(node, at, buf, size_t(n));
                at += uint64_t(n);
            }
            if (fd >= 0)
                close(fd);
        }
    }
}

// Starts the record at `record_path` with what `backing` holds; false when
// the files cannot be made.
inline bool start(const std::string &record_path, const std::string &backing)
{
    recorder.log = fopen(record_path.c_str(), "we");
    recorder.data = fopen((record_path + ".data").c_str(), "we");
    if (recorder.log == nullptr || recorder.data == nullptr)
        return false;
    struct stat st;
    if (lstat(backing.c_str(), &st) != 0)
        return false;
    recorder.numbering = true;
    uint64_t root = new_node(backing, &st);
    line("root " + num(root) + " " + octal(st.st_mode) + " " + num(st.st_uid) + " " + num(st.st_gid));
    std::vector<uint64_t> files, dirs = {root};
    record_existing(backing, "/", &files, &dirs);
    for (uint64_t node : files)
        synced(false, node);
    for (uint64_t node : dirs)
        synced(true, node);
    line("mounted");
    return true;
}

// Numbers the nodes of `backing` as NODES says, without a record: a file
// of lines "INODE NODE", the backing inode of each node (a file with two
// names is one node); what is made later is numbered above them all. So an
// image written from a record shows every node under the number it had
// there. False when NODES cannot be read or says something else.
inline bool start_numbered(const std::string &nodes_path)
{
    FILE *f = fopen(nodes_path.c_str(), "re");
    if (f == nullptr)
        return false;
    unsigned long long ino = 0, node = 0;
    int fields;
    while ((fields = fscanf(f, "%llu %llu", &ino, &node)) == 2) {
        recorder.node_of_inode[ino_t(ino)] = node;
        if (node >= recorder.next_node)
            recorder.next_node = node + 1;
    }
    bool whole = fields == EOF && !ferror(f);
    fclose(f);
    recorder.numbering = whole;
    return whole;
}

inline void finish()
{
    if (recorder.log != nullptr)
        fclose(recorder.log);
    if (recorder.data != nullptr)
        fclose(recorder.data);
    recorder.log = recorder.data = nullptr;
}

}  // namespace change_record
