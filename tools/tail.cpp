#include "tools/tail.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "tools/line_header.h"
#include "tools/stream_reader.h"

namespace morvex_cat {
namespace {

// How much is looked at for a header: at the start of the file, and from
// the window's start on.
constexpr size_t look_bytes = 64 * 1024;

// The first whole line in `text` from `from` on that has a header (a line
// cut by the end of what was read is not looked at); npos when there is
// none. `timed` says whether that line has a time.
size_t first_header(std::string_view text, size_t from, int stream, const Anchor *anchor, bool &timed)
{
    const bool kernel = stream == kernel_stream;
    while (from < text.size()) {
        const size_t nl = text.find('\n', from);
        if (nl == std::string_view::npos)
            break;
        const Header h = parse_header(text.substr(from, nl - from), kernel);
        if (h.shape != Shape::none) {
            timed = line_is_timed(h, kernel, anchor);
            return from;
        }
        from = nl + 1;
    }
    return std::string_view::npos;
}

// Up to look_bytes of the file from `at`; empty at its end or on an error.
std::string_view read_at(int fd, char *buf, uint64_t at)
{
    ssize_t n;
    do
        n = pread(fd, buf, look_bytes, static_cast<off_t>(at));
    while (n < 0 && errno == EINTR);
    return n > 0 ? std::string_view(buf, static_cast<size_t>(n)) : std::string_view();
}

}  // namespace

uint64_t tail_start(int logdir_fd, const HistoryFile &file, int stream, const Anchor *anchor, uint64_t window)
{
    bool compressed;
    struct stat st;
    std::string why;
    const int fd = open_history_file(logdir_fd, file, compressed, st, why);
    if (fd < 0)
        return 0;
    uint64_t start = 0;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::unique_ptr<char[]> buf(new char[look_bytes]);
    bool first_timed = false, timed = false;
    if (!compressed && size > window &&
        first_header(read_at(fd, buf.get(), 0), 0, stream, anchor, first_timed) != std::string_view::npos) {
        // from the byte before the window, so that a line starting right at
        // it is found
        const uint64_t before = size - window - 1;
        const std::string_view text = read_at(fd, buf.get(), before);
        const size_t nl = text.find('\n');
        size_t at = nl == std::string_view::npos ? nl : nl + 1;
        while (at != std::string_view::npos && at < text.size()) {
            at = first_header(text, at, stream, anchor, timed);
            if (at == std::string_view::npos)
                break;
            if (timed == first_timed) {
                start = before + at;
                break;
            }
            at = text.find('\n', at);
            at = at == std::string_view::npos ? at : at + 1;
        }
    }
    close(fd);
    return start;
}

}  // namespace morvex_cat
