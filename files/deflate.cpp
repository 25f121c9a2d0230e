// The compression child's codec: libdeflate at level 5, which compresses
// text at about 0.6 times the CPU of zlib's level 5 natively and to a file
// no larger (bench/README.md has the measurement). libdeflate compresses
// whole buffers, so the file goes out as gzip members of at most
// MEMBER_BYTES of text each; gzip, zcat and the daemon's own readers take the
// members one after the other as one text. The buffers have a fixed size, so
// the child's memory does not grow with the file, and are the child's own
// allocation, so that none of them lies among the daemon's pages.
//
// Each member is a gzip header as zlib writes it for level 5 (the file's
// mtime, Unix), the raw deflate data and the CRC and length of its text.
#include "files/deflate.h"

#include <errno.h>
#include <libdeflate.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "files/compression.h"

static constexpr int DEFLATE_LEVEL = 5;
static constexpr size_t MEMBER_BYTES = 1 << 20;
static constexpr size_t GZIP_HEADER_BYTES = 10;
static constexpr size_t GZIP_TRAILER_BYTES = 8;
// Far above what level 5 makes of the worst text, which libdeflate bounds
// itself at a little over the text's own size.
static constexpr size_t MEMBER_OUT_BYTES = MEMBER_BYTES + MEMBER_BYTES / 8 + 4096;
static constexpr unsigned char GZIP_OS_UNIX = 3;

static constexpr size_t MEMBER_BUFFER_BYTES = GZIP_HEADER_BYTES + MEMBER_OUT_BYTES + GZIP_TRAILER_BYTES;

// One member's text and its gzip output.
struct member_buffers {
    unsigned char text[MEMBER_BYTES];
    unsigned char out[MEMBER_BUFFER_BYTES];
};

static void put_le32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

// Fills the member's text from `fd` up to MEMBER_BYTES or the end of the
// file: the bytes read, or -1 with errno set.
static ssize_t read_member(int fd, unsigned char *text)
{
    size_t have = 0;
    while (have < MEMBER_BYTES) {
        ssize_t n = read(fd, text + have, MEMBER_BYTES - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        note_compression_progress();
        if (n == 0)
            break;
        have += (size_t)n;
    }
    return (ssize_t)have;
}

static void put_header(unsigned char *header, time_t mtime)
{
    header[0] = 0x1f;
    header[1] = 0x8b;
    header[2] = 8;   // deflate
    header[3] = 0;   // no name, comment or extra field
    put_le32(header + 4, (uint32_t)mtime);
    header[8] = 0;   // neither the fastest nor the best level
    header[9] = GZIP_OS_UNIX;
}

void gzip_nothing(unsigned char *out, time_t mtime)
{
    put_header(out, mtime);
    // The final block of nothing as zlib writes it (libdeflate would store
    // an empty block), and the check and length of no text.
    static const unsigned char rest[GZIP_NOTHING_BYTES - GZIP_HEADER_BYTES] = {0x03, 0x00};
    memcpy(out + GZIP_HEADER_BYTES, rest, sizeof rest);
}

// One member of `len` bytes of text; 0 or an errno value.
static ErrnoValue write_member(libdeflate_compressor *c, member_buffers *b, int out_fd, size_t len, time_t mtime)
{
    if (len == 0) {
        gzip_nothing(b->out, mtime);
        return write_all(out_fd, b->out, GZIP_NOTHING_BYTES) == 0 ? 0 : errno;
    }
    put_header(b->out, mtime);
    unsigned char *data = b->out + GZIP_HEADER_BYTES;
    size_t n = libdeflate_deflate_compress(c, b->text, len, data, MEMBER_OUT_BYTES);
    if (n == 0)
        return EIO;
    put_le32(data + n, libdeflate_crc32(0, b->text, len));
    put_le32(data + n + 4, (uint32_t)len);
    return write_all(out_fd, b->out, GZIP_HEADER_BYTES + n + GZIP_TRAILER_BYTES) == 0 ? 0 : errno;
}

ErrnoValue gzip_file(int in_fd, int out_fd, time_t mtime, int32_t delay_ms)
{
    libdeflate_compressor *c = libdeflate_alloc_compressor(DEFLATE_LEVEL);
    member_buffers *b = (member_buffers *)malloc(sizeof(member_buffers));
    if (c == nullptr || b == nullptr) {
        if (c != nullptr)
            libdeflate_free_compressor(c);
        free(b);
        return ENOMEM;
    }
    int error = 0;
    // An empty file is one member of no text, as every gzip writer makes it.
    for (int members = 0;; members++) {
        ssize_t len = read_member(in_fd, b->text);
        if (len < 0) {
            error = errno;
            break;
        }
        if (len == 0 && members > 0)
            break;
        error = write_member(c, b, out_fd, (size_t)len, mtime);
        if (error != 0)
            break;
        note_compression_progress();
        if (members == 0 && len > 0)
            pause_half_written(delay_ms);   // a test's moment with the output half written
        if (len < (ssize_t)MEMBER_BYTES)
            break;
    }
    libdeflate_free_compressor(c);
    free(b);
    return error;
}
