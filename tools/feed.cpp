#include "tools/feed.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvex_cat {
namespace {

// The most backups opened at one look; more rotations than this between
// two looks (at hundreds of MiB a second) would take too many descriptors.
constexpr uint64_t most_new_backups = 64;
// A look that a rotation crossed is taken again this often, a moment apart,
// before it waits for the next turn.
constexpr int most_tries = 10;
constexpr int retry_pause_ms = 2;

}  // namespace

bool FeedFile::open(int logdir_fd, const HistoryFile &f, Report &report, bool quiet_if_gone, uint64_t from)
{
    std::string why;
    bool compressed;
    struct stat st;
    relative_ = relative_path(f);
    errno = 0;
    int fd = open_history_file(logdir_fd, f, compressed, st, why);
    if (fd < 0) {
        if (!(quiet_if_gone && errno == ENOENT))
            report.trouble(relative_, why);
        return false;
    }
    if (compressed && !f.compressed)
        relative_ += COMPRESSED_SUFFIX;
    if (!compressed && from > 0 && from <= static_cast<uint64_t>(st.st_size))
        lseek(fd, static_cast<off_t>(from), SEEK_SET);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    text_ = std::make_unique<FileText>(fd, compressed);
    return true;
}

bool FeedFile::close(Report &report)
{
    bool cut = false;
    if (text_ && (text_->state() == FileText::damaged || text_->state() == FileText::read_failed)) {
        report.trouble(relative_,
                       text_->what() + ", after " + std::to_string(text_->text_bytes()) + " bytes of text");
        cut = true;
    }
    text_.reset();
    return cut;
}

size_t FileFeed::from_file(char *out, size_t room)
{
    size_t n = 0;
    if (newline_owed_) {
        newline_owed_ = false;
        out[0] = '\n';
        n = 1;
    } else if (file_.is_open()) {
        n = file_.read(out, room);
    }
    if (n > 0) {
        mid_line_ = out[n - 1] != '\n';
        state_ = State::more;
    }
    return n;
}

void FileFeed::close_file()
{
    // The rest of a line cut off by the damage is lost. Text that ends
    // inside a line at the end of a complete file goes on in the next one:
    // a rotation may fall in the middle of kernel text.
    if (file_.close(report_) && mid_line_)
        newline_owed_ = true;
}

HistoryFeed::HistoryFeed(int logdir_fd, std::vector<HistoryFile> files, Report &report, uint64_t first_from)
    : FileFeed(logdir_fd, report), files_(std::move(files)), first_from_(first_from)
{
}

size_t HistoryFeed::read(char *out, size_t room)
{
    for (;;) {
        if (size_t n = from_file(out, room))
            return n;
        if (file_.is_open()) {
            close_file();
            continue;
        }
        if (next_ == files_.size()) {
            state_ = State::ended;
            return 0;
        }
        file_.open(logdir_fd_, files_[next_], report_, false, next_ == 0 ? first_from_ : 0);
        next_++;
    }
}

FollowFeed::FollowFeed(int logdir_fd, int stream, Report &report)
    : FileFeed(logdir_fd, report), stream_(stream), working_(working_name(stream))
{
}

bool FollowFeed::is_working(const FeedFile &f) const
{
    struct stat st;
    return fstatat(logdir_fd_, working_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == f.dev() &&
           st.st_ino == f.ino();
}

bool FollowFeed::held(const FeedFile &f) const
{
    auto same = [&f](const FeedFile &g) { return g.is_open() && g.dev() == f.dev() && g.ino() == f.ino(); };
    if (same(file_) || (next_working_ && same(*next_working_)))
        return true;
    for (const auto &b : backups_)
        if (same(*b))
            return true;
    return false;
}

// By the rotation protocol (files/layout.h) the backups that came since the
// last look are the lowest numbers, one for each rotation, and the oldest
// of them is the working file read then, when there was one. They are
// opened with the working file, and the backup numbers are counted before
// and after: when they moved, a rotation came in between, and the look is
// taken again. So it is while a number is missing (a rotation's renames are
// under way), and when the working file opened is no longer the one of that
// name (a listing taken during the renames may miss a name).
bool FollowFeed::take_snapshot()
{
    for (int tries = 1;; tries++) {
        backups_.clear();
        next_working_.reset();
        const BackupNumbers before = backup_numbers(logdir_fd_, stream_);

        bool moved = false;
        struct stat st;
        if (fstatat(logdir_fd_, working_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            !(st.st_dev == gone_dev_ && st.st_ino == gone_ino_)) {
            next_working_ = std::make_unique<FeedFile>();
            if (!next_working_->open(logdir_fd_, {"", working_, false}, report_, true)) {
                // Gone between the two calls: a rotation. Any other failure
                // is said once, not again at every look.
                moved = errno == ENOENT;
                if (!moved) {
                    gone_dev_ = st.st_dev;
                    gone_ino_ = st.st_ino;
                }
                next_working_.reset();
            }
        }
        const uint64_t generations = before.generations;
        const uint64_t rotated =
            generations > generations_ ? generations - generations_ - (had_working_ ? 1 : 0) : 0;
        const uint64_t unread = rotated < most_new_backups ? rotated : most_new_backups;
        for (uint64_t n = unread; n-- > 0;) {
            auto b = std::make_unique<FeedFile>();
            if (b->open(logdir_fd_, {"", backup_name(n, stream_), false}, report_, true) && !held(*b))
                backups_.push_back(std::move(b));
        }
        const BackupNumbers after = backup_numbers(logdir_fd_, stream_);
        moved = moved || (next_working_ != nullptr && !is_working(*next_working_));
        const bool changed = after.generations != generations || after.present != before.present || moved;
        if (changed || !before.gapless()) {
            if (tries < most_tries) {
                poll(nullptr, 0, retry_pause_ms);
                continue;
            }
            // Rotations keep coming: a look taken now might open the wrong
            // backups. Nothing is taken from it; the next turn looks again.
            // A gap that stays is someone's doing, not a rotation's.
            if (changed) {
                backups_.clear();
                next_working_.reset();
                return false;
            }
        }
        if (rotated > unread)
            report_.note(backup_name(rotated - 1, stream_),
                         "more rotations than can be read at once; the oldest of them left out");
        generations_ = generations;
        had_working_ = next_working_ != nullptr;
        return next_working_ != nullptr || !backups_.empty();
    }
}

size_t FollowFeed::read(char *out, size_t room)
{
    for (;;) {
        if (size_t n = from_file(out, room))
            return n;
        if (file_.is_open()) {
            if (reading_working_ && !rotated_ && file_.state() == FileText::complete) {
                if (is_working(file_)) {
                    state_ = State::blocked;
                    return 0;
                }
                // Renamed away: written to its end before, so one more
                // read to its end takes the rest.
                rotated_ = true;
                continue;
            }
            if (reading_working_ && file_.state() == FileText::read_failed) {
                gone_dev_ = file_.dev();
                gone_ino_ = file_.ino();
            }
            close_file();
            reading_working_ = false;
            rotated_ = false;
            continue;
        }
        if (!backups_.empty()) {
            file_ = std::move(*backups_.front());
            backups_.pop_front();
            continue;
        }
        if (next_working_) {
            file_ = std::move(*next_working_);
            next_working_.reset();
            reading_working_ = true;
            continue;
        }
        if (!take_snapshot()) {
            state_ = State::blocked;
            return 0;
        }
    }
}

}  // namespace morvex_cat
