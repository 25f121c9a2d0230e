// Reading a history file's text: plain files as they are, gzip files through
// zlib, every member of them as gzip -d does.
#include "tools/file_text.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace morvex_cat {
namespace {

constexpr size_t input_bytes = 64 * 1024;
constexpr int gzip_window = 15 + 16;  // the largest window, gzip wrapper only

// A signal that arrives before any byte was read gives EINTR and is retried, so callers see a
// count, 0 at the end of the file, or a real error.
ssize_t read_some(int fd, void *buf, size_t size)
{
    for (;;) {
        ssize_t n = ::read(fd, buf, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

std::string zlib_message(const z_stream &zs)
{
    return zs.msg != nullptr ? zs.msg : "data error";
}

}  // namespace

FileText::FileText(int fd, bool compressed) : fd_(fd), compressed_(compressed)
{
    if (!compressed_)
        return;
    // On failure zlib_started_ stays false and in_ stays null: the destructor then skips
    // inflateEnd, and read_gzip returns at its state check before it touches the buffer.
    if (inflateInit2(&zs_, gzip_window) != Z_OK) {
        fail(read_failed, "zlib cannot start: out of memory");
        return;
    }
    zlib_started_ = true;
    in_.reset(new unsigned char[input_bytes]);
}

FileText::~FileText()
{
    if (zlib_started_)
        inflateEnd(&zs_);
    if (fd_ >= 0)
        close(fd_);
}

// The 0 lets a reader end with one return statement; where text was already produced, the caller
// drops it and returns the count.
size_t FileText::fail(State state, std::string what)
{
    state_ = state;
    what_ = std::move(what);
    return 0;
}

size_t FileText::read(char *out, size_t room)
{
    // Without this a plain read of size 0 would return 0 and be taken for the end of the file.
    if (room == 0)
        return 0;
    size_t n = compressed_ ? read_gzip(out, room) : read_plain(out, room);
    text_bytes_ += n;
    return n;
}

size_t FileText::read_plain(char *out, size_t room)
{
    // A read error is final, but complete is not: a plain file that has grown gives its new bytes
    // and goes back to reading.
    if (state_ == read_failed)
        return 0;
    ssize_t n = read_some(fd_, out, room);
    if (n < 0)
        return fail(read_failed, std::string("read error: ") + strerror(errno));
    state_ = n == 0 ? complete : reading;
    return static_cast<size_t>(n);
}

size_t FileText::read_gzip(char *out, size_t room)
{
    if (state_ != reading)
        return 0;
    for (;;) {
        if (zs_.avail_in == 0 && !eof_) {
            ssize_t n = read_some(fd_, in_.get(), input_bytes);
            if (n < 0)
                return fail(read_failed, std::string("read error: ") + strerror(errno));
            eof_ = n == 0;
            file_bytes_ += static_cast<uint64_t>(n);
            zs_.next_in = in_.get();
            zs_.avail_in = static_cast<uInt>(n);
        }
        // When the last call filled the room, zlib may still hold decoded text although the input
        // is used up, so inflate has to run again before the end is judged.
        if (zs_.avail_in == 0 && eof_ && !output_pending_) {
            if (members_ > 0 && !in_member_) {
                state_ = complete;
                return 0;
            }
            return fail(damaged,
                        file_bytes_ == 0 ? "empty file, no gzip data" : "cut short, the compressed data ends early");
        }
        if (zs_.avail_in > 0)
            in_member_ = true;
        const uInt want = room > (1u << 30) ? (1u << 30) : static_cast<uInt>(room);
        zs_.next_out = reinterpret_cast<unsigned char *>(out);
        zs_.avail_out = want;
        int ret = inflate(&zs_, Z_NO_FLUSH);
        size_t produced = want - zs_.avail_out;
        output_pending_ = zs_.avail_out == 0;
        member_text_ += produced;
        switch (ret) {
        case Z_OK:
        case Z_BUF_ERROR:  // no progress without more input; the loop reads it
            break;
        case Z_STREAM_END:
            // gzip -d reads concatenated members as one text; so do we.
            members_++;
            in_member_ = false;
            member_text_ = 0;
            output_pending_ = false;
            // This leaves next_in and avail_in alone, so input left behind the finished member is
            // decoded next as the start of another.
            inflateReset(&zs_);
            break;
        case Z_MEM_ERROR:
            fail(read_failed, "zlib: out of memory");
            return produced;
        case Z_NEED_DICT:
            fail(damaged, "damaged: asks for a preset dictionary");
            return produced;
        default:
            if (members_ > 0 && member_text_ == 0)
                fail(damaged, "damaged: unexpected data after the end of the gzip data (" + zlib_message(zs_) + ")");
            else
                fail(damaged, "damaged: " + zlib_message(zs_));
            return produced;
        }
        // A pass can use up input without giving text, for instance a gzip header. Looping then
        // means that 0 comes back for a nonzero room only once state_ has left reading.
        if (produced > 0)
            return produced;
    }
}

}  // namespace morvex_cat
