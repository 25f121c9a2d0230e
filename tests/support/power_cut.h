// What a power cut leaves of a file system, worked out from the change
// record that morvex-faultfs keeps (tests/faultfs/change_record.h has the
// format): a cut after any change gives the image that the strictest
// reading of POSIX allows, so that a test can start the daemon on it.
//
// The model, and all of it:
// - A file's data and size are what they were at that file's last fsync
//   (or fdatasync) before the cut; a file never synced is empty.
// - A directory's entries are what they were at that directory's last
//   fsync before the cut; a directory never synced is empty. Every change
//   of an entry (create, mkdir, symlink, link, unlink, rmdir) is thus
//   durable only once its own directory is synced, and a rename between two
//   directories is two changes: the name leaves the source directory when
//   that one is synced, and arrives in the destination when that one is,
//   so that after a cut the file may have both names, or neither.
// - What was there at mount is durable.
// - The image is what can be reached from the root through durable
//   entries; a node that none reaches is gone. A file reached by two names
//   is one file with two links; a directory reached a second time (a
//   rename of a directory whose two sides were synced at different moments)
//   is left out the second time, as a file system check would.
// - Modes and owners are taken as they stood at the cut; times are not
//   kept. Neither matters to what is checked. A file keeps its identity:
//   shown through morvex-faultfs (write_image with a nodes file), it has
//   the inode number it had when recorded.
// Nothing that was not synced survives, in part or in whole: what a
// write-back cache may keep beyond this is not modelled.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace powercut {

enum class Op {
    root, mkdir, create, symlink, write, truncate, rename, link, unlink, rmdir, chmod, chown, fsync, fsyncdir,
    mounted
};

// The word of the record for an op: "mkdir", "fsyncdir", ...
const char *op_name(Op op);

// One line of the record; which fields mean something depends on `op`.
struct Change {
    Op op = Op::mounted;
    uint64_t node = 0;
    uint64_t parent = 0;      // the directory of `name` (for rename: the source)
    std::string name;
    uint64_t to_parent = 0;   // rename
    std::string to_name;
    uint64_t offset = 0;      // write: where in the file; truncate: the size
    uint64_t length = 0;      // write
    uint64_t data_at = 0;     // write: where its bytes are in the data
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string target;       // symlink
};

struct ChangeLog {
    std::vector<Change> changes;
    std::string data;         // the bytes of every write
    size_t mounted_at = 0;    // index of the "mounted" line: a cut comes after it
    std::string error;        // "" when the record read well
};

// Reads RECORD and RECORD.data.
ChangeLog read_change_log(const std::string &record_path);
// The same from text and bytes in memory.
ChangeLog parse_change_log(const std::string &record_text, std::string data);

// The indices of the syncs after mount, in order: the moments at which what
// a cut leaves changes. A cut at index i is one just after change i.
std::vector<size_t> sync_points(const ChangeLog &log);

struct Node {
    bool dir = false;
    bool symlink = false;
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string content;                       // a file's data
    std::string target;                        // a symlink's
    std::map<std::string, uint64_t> entries;   // a directory's
};

struct Image {
    uint64_t root = 0;
    std::map<uint64_t, Node> nodes;   // every node made before the cut, durable state
};

// What a cut just after change `cut` leaves: every node with its durable
// data or entries, reachable or not.
Image image_at(const ChangeLog &log, size_t cut);

// The nodes that can be reached from the root, each once; a file with two
// names is listed once.
std::vector<uint64_t> reachable(const Image &image);

// What can be reached, sorted, one line a name: "dir/" for a directory,
// "name=content" for a file, "name->target" for a symbolic link; a file
// with two names has " #NODE" after each. For tests and failure reports.
std::vector<std::string> listing(const Image &image);

// Writes what can be reached from the root below `dir`, which must exist
// and is given the root's mode and owner. "" or what failed. With a
// `nodes_path`, that file gets the host inode and the node of everything
// written, one "INODE NODE" a line: morvex-faultfs shows the image from
// `dir` with it as the record showed it, each file under its inode number
// of then, so that what the daemon noted of a file's identity before the
// cut still holds for it afterwards, as on real storage.
std::string write_image(const Image &image, const std::string &dir, const std::string &nodes_path = "");

}  // namespace powercut
