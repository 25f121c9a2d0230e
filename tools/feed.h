// The text of one stream of one run as one sequence of bytes, file after
// file: a fixed list for the archive sets, or the current files followed
// across the rotations of a running daemon.
#pragma once

#include <sys/types.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tools/file_text.h"
#include "tools/history.h"
#include "tools/output.h"

namespace morvex_cat {

class TextFeed {
public:
    enum class State { more, blocked, ended };
    virtual ~TextFeed() = default;
    // Up to `room` bytes into `out`; 0 when there is nothing now, state()
    // then says whether more may come (blocked) or not (ended).
    virtual size_t read(char *out, size_t room) = 0;
    State state() const { return state_; }

protected:
    State state_ = State::more;
};

// One file of a feed while it is read.
class FeedFile {
public:
    // false (and reported unless it is simply gone and `quiet_if_gone`)
    // when it cannot be opened. A plain file is read from byte `from` on
    // (a line start), or from its start when it is no longer that long.
    bool open(int logdir_fd, const HistoryFile &f, Report &report, bool quiet_if_gone = false, uint64_t from = 0);
    bool is_open() const { return text_ != nullptr; }
    size_t read(char *out, size_t room) { return text_->read(out, room); }
    FileText::State state() const { return text_->state(); }
    // Reports damage; true when the text ended before the file did.
    bool close(Report &report);
    dev_t dev() const { return dev_; }
    ino_t ino() const { return ino_; }

private:
    std::unique_ptr<FileText> text_;
    std::string relative_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// What both feeds share: the line cut off by damage is ended, so that the
// next file's text does not seem to continue it.
class FileFeed : public TextFeed {
protected:
    explicit FileFeed(int logdir_fd, Report &report) : logdir_fd_(logdir_fd), report_(report) {}
    // A '\n' when one is owed, else what the open file gives; 0 when the
    // file has nothing more now (or none is open).
    size_t from_file(char *out, size_t room);
    void close_file();

    int logdir_fd_;
    Report &report_;
    FeedFile file_;

private:
    bool mid_line_ = false;
    bool newline_owed_ = false;
};

class HistoryFeed : public FileFeed {
public:
    // `first_from`: where in the first file the text begins (see FeedFile::open).
    HistoryFeed(int logdir_fd, std::vector<HistoryFile> files, Report &report, uint64_t first_from = 0);
    size_t read(char *out, size_t room) override;

private:
    std::vector<HistoryFile> files_;
    uint64_t first_from_;
    size_t next_ = 0;
};

// The current files of one stream in the log directory itself: the backups
// that are there, then the working file, read as it grows. When the daemon
// rotates it (the name then stands for another file, or for none), the
// rest of the old file is read, then the backups that came after it, then
// the new working file.
class FollowFeed : public FileFeed {
public:
    FollowFeed(int logdir_fd, int stream, Report &report);
    size_t read(char *out, size_t room) override;

private:
    // Whether the working file's name stands for `f`.
    bool is_working(const FeedFile &f) const;
    bool take_snapshot();
    bool held(const FeedFile &f) const;

    int stream_;
    std::string working_;
    // Opened together, so that a rotation after the look renames nothing
    // that is still to be read: the backups not read yet, oldest first,
    // then the working file.
    std::deque<std::unique_ptr<FeedFile>> backups_;
    std::unique_ptr<FeedFile> next_working_;
    bool reading_working_ = false;
    bool rotated_ = false;
    // Backup generations at the last look, and whether the working file
    // read then is one of those that came since.
    uint64_t generations_ = 0;
    bool had_working_ = false;
    dev_t gone_dev_ = 0;
    ino_t gone_ino_ = 0;
};

}  // namespace morvex_cat
