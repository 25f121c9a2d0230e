/*
 * Turns the text record of file system changes into a list, replays it up to a chosen cut, and
 * shows or writes what is left. The replay keeps a content or entry change only when a later sync
 * of the same node lies within the cut, while modes and owners apply at once. It makes a node even
 * where no surviving entry names it, so listing, writing and counting each walk from the root and
 * drop the rest. Parsing comes first, and its error field must be checked, since a log that failed
 * still holds the lines read before the bad one.
 */
#include "tests/support/power_cut.h"

#include "sim/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace powercut {

namespace {

struct OpName {
    const char *name;
    Op op;
};

// Used in both directions, by parse_line and op_name. An op without a row here has its lines
// rejected and prints as "?".
constexpr OpName kOps[] = {
    {"root", Op::root},         {"mkdir", Op::mkdir},       {"create", Op::create}, {"symlink", Op::symlink},
    {"write", Op::write},       {"truncate", Op::truncate}, {"rename", Op::rename}, {"link", Op::link},
    {"unlink", Op::unlink},     {"rmdir", Op::rmdir},       {"chmod", Op::chmod},   {"chown", Op::chown},
    {"fsync", Op::fsync},       {"fsyncdir", Op::fsyncdir}, {"mounted", Op::mounted},
};

// Undoes the %XX escapes that let a name with blanks pass as one field. "a%20b" becomes "a b": at
// i = 1 the digits "20" give byte 0x20, and i skips past them. A '%' with fewer than two
// characters after it is kept as it stands.
std::string unescaped(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Reads the fields of one line in the order its op lists them.
bool parse_line(const std::string &line, Change *c)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    bool known = false;
    for (const OpName &o : kOps)
        if (verb == o.name) {
            c->op = o.op;
            known = true;
        }
    // An empty line ends here too, since its verb is empty and matches no row.
    if (!known)
        return false;
    std::string name, to_name, target, mode;
    switch (c->op) {
    case Op::root:
        in >> c->node >> mode >> c->uid >> c->gid;
        break;
    case Op::mkdir:
    case Op::create:
        in >> c->parent >> name >> c->node >> mode >> c->uid >> c->gid;
        break;
    case Op::symlink:
        in >> c->parent >> name >> c->node >> c->uid >> c->gid >> target;
        break;
    case Op::write:
        in >> c->node >> c->offset >> c->length >> c->data_at;
        break;
    case Op::truncate:
        in >> c->node >> c->offset;
        break;
    case Op::rename:
        in >> c->parent >> name >> c->node >> c->to_parent >> to_name;
        break;
    case Op::link:
        in >> c->node >> c->parent >> name;
        break;
    case Op::unlink:
    case Op::rmdir:
        in >> c->parent >> name >> c->node;
        break;
    case Op::chmod:
        in >> c->node >> mode;
        break;
    case Op::chown:
        in >> c->node >> c->uid >> c->gid;
        break;
    case Op::fsync:
    case Op::fsyncdir:
        in >> c->node;
        break;
    case Op::mounted:
        break;
    }
    // Fails when a field is missing or a number does not parse. Reaching the end of the line while
    // reading the last field sets only eof, which is fine. By now `c` may be partly filled, so
    // callers must not use it after false.
    if (in.fail())
        return false;
    // Unescaped only after the split, as a blank restored earlier would cut the name in two.
    c->name = unescaped(name);
    c->to_name = unescaped(to_name);
    c->target = unescaped(target);
    // The record gives modes in octal: "755" becomes 493. Ops that carry no mode, symlink among
    // them, get 0.
    c->mode = mode.empty() ? 0 : static_cast<uint32_t>(std::stoul(mode, nullptr, 8));
    return true;
}

bool is_sync(Op op)
{
    return op == Op::fsync || op == Op::fsyncdir;
}

// Puts a write's bytes into the file, growing it as needed. A write beyond the end leaves a gap of
// zeros, as a sparse file reads: with 3 bytes present, 2 bytes at offset 5 make the size 7 and
// bytes 3 and 4 NUL.
void apply_write(const Change &c, const std::string &data, Node *file)
{
    // A write whose bytes are not all in the data is left out whole, not applied in part.
    if (c.data_at + c.length > data.size())
        return;
    if (file->content.size() < c.offset + c.length)
        file->content.resize(c.offset + c.length, '\0');
    file->content.replace(c.offset, c.length, data, c.data_at, c.length);
}

std::string failed(const std::string &what, const std::string &path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

std::string write_file(const std::string &path, const Node &n)
{
    // O_EXCL makes a file already at this path an error, so an image is not mixed with leftovers.
    // Mode 0600 is only for the writing; set_owner_and_mode gives the real one.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return failed("create", path);
    size_t done = 0;
    while (done < n.content.size()) {
        ssize_t w = write(fd, n.content.data() + done, n.content.size() - done);
        if (w <= 0) {
            close(fd);
            return failed("write", path);
        }
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        done += static_cast<size_t>(w);
    }
    close(fd);
    return "";
}

std::string set_owner_and_mode(const std::string &path, const Node &n)
{
    // Owner before mode, because a chown can clear the set-user-ID and set-group-ID bits that
    // chmod then sets. Without root the chown may well be refused, and that is accepted; as root
    // it is an error.
    if (lchown(path.c_str(), n.uid, n.gid) != 0 && geteuid() == 0)
        return failed("chown", path);
    // chmod follows symbolic links and would change the target, or fail where there is none.
    if (!n.symlink && chmod(path.c_str(), n.mode) != 0)
        return failed("chmod", path);
    return "";
}

// State of one write_image call. It holds the image by reference, so the image must outlive it.
// `dirs_done` starts with the root, so an entry leading back to the root is skipped as well.
struct Writer {
    const Image &image;
    std::set<uint64_t> dirs_done;
    std::map<uint64_t, std::string> first_name;   // of each file written
    std::ostringstream nodes;                     // "INODE NODE" of each node written

    std::string note_node(const std::string &path, uint64_t node)
    {
        // lstat, so that a symbolic link is noted by its own inode and not its target's.
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            return failed("lstat", path);
        nodes << static_cast<unsigned long long>(st.st_ino) << " " << node << "\n";
        return "";
    }

    // Writes the entries of `dir` below `path`, depth first in name order, and stops at the first
    // error. `dir` must be in the image, as at() throws otherwise.
    std::string write_dir(uint64_t dir, const std::string &path)
    {
        const Node &d = image.nodes.at(dir);
        for (const auto &[name, node] : d.entries) {
            auto found = image.nodes.find(node);
            if (found == image.nodes.end())
                continue;
            const Node &n = found->second;
            std::string child = path + "/" + name;
            std::string error;
            if (n.dir) {
                // Marked before descending, which leaves out a second name and also ends a loop of
                // directories.
                if (!dirs_done.insert(node).second)
                    continue;
                // Made with 0700 and given its own mode only after its contents are written: a
                // directory of mode 0500 would otherwise refuse its children when not run as root.
                if (mkdir(child.c_str(), 0700) != 0)
                    return failed("mkdir", child);
                error = write_dir(node, child);
            } else if (auto earlier = first_name.find(node); earlier != first_name.end()) {
                // A further name of a file already written becomes a hard link. It shares the
                // inode, so owner, mode and node note are already in place.
                if (link(earlier->second.c_str(), child.c_str()) != 0)
                    return failed("link", child);
                continue;
            } else if (n.symlink) {
                if (symlink(n.target.c_str(), child.c_str()) != 0)
                    return failed("symlink", child);
            } else {
                first_name[node] = child;
                error = write_file(child, n);
            }
            if (error.empty())
                error = set_owner_and_mode(child, n);
            if (error.empty())
                error = note_node(child, node);
            if (!error.empty())
                return error;
        }
        return "";
    }
};

}  // namespace

const char *op_name(Op op)
{
    for (const OpName &o : kOps)
        if (o.op == op)
            return o.name;
    return "?";
}

// Stops at the first line it cannot read and keeps that error; a missing "mounted" line is
// reported only when nothing failed before.
ChangeLog parse_change_log(const std::string &record_text, std::string data)
{
    ChangeLog log;
    log.data = std::move(data);
    std::istringstream in(record_text);
    std::string line;
    bool mounted = false;
    while (std::getline(in, line)) {
        Change c;
        if (!parse_line(line, &c)) {
            log.error = "a line not understood: " + line;
            break;
        }
        if (c.op == Op::mounted && !mounted) {
            // Taken before the push, so it is the index this very line is about to get. Only the
            // first such line counts.
            log.mounted_at = log.changes.size();
            mounted = true;
        }
        log.changes.push_back(c);
    }
    if (!mounted && log.error.empty())
        log.error = "the record has no \"mounted\" line";
    return log;
}

ChangeLog read_change_log(const std::string &record_path)
{
    // A runtime_error while loading becomes the log's error, with no changes, so callers have one
    // place to look.
    try {
        return parse_change_log(sim::read_whole_file(record_path), sim::read_whole_file(record_path + ".data"));
    } catch (const std::runtime_error &e) {
        ChangeLog log;
        log.error = e.what();
        return log;
    }
}

// Syncs before the mount are left out: with "mounted" at 4 and syncs at 3, 6 and 9, the result is
// 6 and 9. Each can be passed to image_at as the cut.
std::vector<size_t> sync_points(const ChangeLog &log)
{
    std::vector<size_t> points;
    for (size_t i = log.mounted_at; i < log.changes.size(); i++)
        if (is_sync(log.changes[i].op))
            points.push_back(i);
    return points;
}

Image image_at(const ChangeLog &log, size_t cut)
{
    // The change at `cut` itself is included, so cutting at a sync counts that sync. The min keeps
    // a cut past the end within the log.
    const size_t end = std::min(cut + 1, log.changes.size());
    // Has to be complete before the replay starts, since whether a change survives depends on a
    // sync that comes after it. With writes to one file at 5 and 9 and its fsync at 7, a cut at 9
    // keeps only the first, and a cut at 6 keeps neither.
    std::map<uint64_t, size_t> last_sync;
    for (size_t i = 0; i < end; i++)
        if (is_sync(log.changes[i].op))
            last_sync[log.changes[i].node] = i;
    // Change i of node n survives when n was synced after it.
    auto durable = [&](uint64_t n, size_t i) {
        auto found = last_sync.find(n);
        return found != last_sync.end() && i < found->second;
    };

    Image image;
    auto entries_of = [&](uint64_t dir) -> std::map<std::string, uint64_t> * {
        auto found = image.nodes.find(dir);
        return found == image.nodes.end() ? nullptr : &found->second.entries;
    };
    for (size_t i = 0; i < end; i++) {
        const Change &c = log.changes[i];
        switch (c.op) {
        case Op::root:
        case Op::mkdir:
        case Op::create:
        case Op::symlink: {
            Node n;
            n.dir = c.op == Op::root || c.op == Op::mkdir;
            n.symlink = c.op == Op::symlink;
            n.mode = c.mode;
            n.uid = c.uid;
            n.gid = c.gid;
            n.target = c.target;
            // The node is made whether or not its name survives: a later link or rename in a
            // synced directory may still lead to it.
            image.nodes[c.node] = n;
            if (c.op == Op::root)
                image.root = c.node;
            else if (auto *e = entries_of(c.parent); e != nullptr && durable(c.parent, i))
                (*e)[c.name] = c.node;
            break;
        }
        case Op::write:
            if (auto found = image.nodes.find(c.node); found != image.nodes.end() && durable(c.node, i))
                apply_write(c, log.data, &found->second);
            break;
        case Op::truncate:
            if (auto found = image.nodes.find(c.node); found != image.nodes.end() && durable(c.node, i))
                found->second.content.resize(c.offset, '\0');
            break;
        case Op::rename:
            // Each side asks about its own directory. If a file moves from A to B at 10 and only B
            // is synced at 11, both names remain; if only A is synced, neither does. Within one
            // directory both steps share one answer, and erasing first keeps a rename onto the
            // same name from losing it.
            if (auto *e = entries_of(c.parent); e != nullptr && durable(c.parent, i))
                e->erase(c.name);
            if (auto *e = entries_of(c.to_parent); e != nullptr && durable(c.to_parent, i))
                (*e)[c.to_name] = c.node;
            break;
        case Op::link:
            if (auto *e = entries_of(c.parent); e != nullptr && durable(c.parent, i))
                (*e)[c.name] = c.node;
            break;
        case Op::unlink:
        case Op::rmdir:
            if (auto *e = entries_of(c.parent); e != nullptr && durable(c.parent, i))
                e->erase(c.name);
            break;
        case Op::chmod:
            // No durable check here: modes and owners follow every change up to the cut.
            if (auto found = image.nodes.find(c.node); found != image.nodes.end())
                found->second.mode = c.mode;
            break;
        case Op::chown:
            if (auto found = image.nodes.find(c.node); found != image.nodes.end()) {
                found->second.uid = c.uid;
                found->second.gid = c.gid;
            }
            break;
        case Op::fsync:
        case Op::fsyncdir:
        case Op::mounted:
            break;
        }
    }
    return image;
}

// Walks with a stack, so the order is not by name, though the root comes first. Empty when the
// image has no root.
std::vector<uint64_t> reachable(const Image &image)
{
    std::vector<uint64_t> found;
    std::set<uint64_t> seen;
    std::vector<uint64_t> dirs;
    if (image.nodes.count(image.root) != 0) {
        dirs.push_back(image.root);
        seen.insert(image.root);
        found.push_back(image.root);
    }
    while (!dirs.empty()) {
        uint64_t dir = dirs.back();
        dirs.pop_back();
        for (const auto &[name, node] : image.nodes.at(dir).entries) {
            auto n = image.nodes.find(node);
            // An entry may name a node the image lacks; it is skipped here, which also keeps at()
            // above from throwing.
            if (n == image.nodes.end() || !seen.insert(node).second)
                continue;
            found.push_back(node);
            if (n->second.dir)
                dirs.push_back(node);
        }
    }
    return found;
}

namespace {

// Directories in name order, each once, as write_image goes.
void walk(const Image &image, uint64_t dir, const std::string &path, std::set<uint64_t> *dirs_seen,
          std::vector<std::pair<std::string, uint64_t>> *found)
{
    // Must visit in the same order as Writer::write_dir: when a directory has two names, the order
    // decides which one is kept, and the listing should show the one written. Files are added once
    // per name, which listing relies on for its count.
    for (const auto &[name, node] : image.nodes.at(dir).entries) {
        auto n = image.nodes.find(node);
        if (n == image.nodes.end())
            continue;
        if (!n->second.dir) {
            found->push_back({path + name, node});
        } else if (dirs_seen->insert(node).second) {
            found->push_back({path + name + "/", node});
            walk(image, node, path + name + "/", dirs_seen, found);
        }
    }
}

}  // namespace

std::vector<std::string> listing(const Image &image)
{
    std::vector<std::string> out;
    if (image.nodes.count(image.root) == 0)
        return out;
    std::set<uint64_t> dirs_seen = {image.root};
    std::vector<std::pair<std::string, uint64_t>> found;
    walk(image, image.root, "", &dirs_seen, &found);
    // Names per node: a file 7 holding "hi" under a and b gives "a=hi #7" and "b=hi #7", while a
    // single name gets no number.
    std::map<uint64_t, int> names;
    for (const auto &entry : found)
        names[entry.second]++;
    for (const auto &[path, node] : found) {
        const Node &n = image.nodes.at(node);
        std::string line = n.dir ? path : n.symlink ? path + "->" + n.target : path + "=" + n.content;
        if (!n.dir && names[node] > 1)
            line += " #" + std::to_string(node);
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string write_image(const Image &image, const std::string &dir, const std::string &nodes_path)
{
    auto root = image.nodes.find(image.root);
    if (root == image.nodes.end())
        return "the image has no root";
    Writer w{image, {image.root}, {}, {}};
    std::string error = w.write_dir(image.root, dir);
    // The root's mode comes last for the same reason as below it: a read-only root would block the
    // writing.
    if (error.empty())
        error = set_owner_and_mode(dir, root->second);
    if (error.empty())
        error = w.note_node(dir, image.root);
    if (error.empty() && !nodes_path.empty()) {
        std::ofstream out(nodes_path, std::ios::trunc);
        out << w.nodes.str();
        // Closed before the test, so that an error in flushing the buffered text is seen too.
        out.close();
        if (!out)
            error = "cannot write " + nodes_path;
    }
    return error;
}

}  // namespace powercut
