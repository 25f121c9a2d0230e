// Decompression with zlib rather than a gzip child: a damaged file still
// yields the text in front of the damage, and the tool says where it stopped.
#include "tools/gunzip.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <vector>

namespace morvex_cat {
namespace {

constexpr size_t chunk_bytes = 64 * 1024;
constexpr int gzip_window = 15 + 16;  // the largest window, gzip wrapper only

// Retries a read interrupted by a signal, so that EINTR does not end a copy halfway.
ssize_t read_some(int fd, unsigned char *buf, size_t size)
{
    for (;;) {
        ssize_t n = read(fd, buf, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// Releases zlib's memory on every return path of copy_gzip; started keeps inflateEnd away from a
// stream whose initialisation failed.
struct Inflater {
    z_stream zs{};
    bool started = false;
    ~Inflater()
    {
        if (started)
            inflateEnd(&zs);
    }
};

// Works on a copy of the result so far, so text_bytes still tells how much was passed on before
// the failure.
CopyResult failure(CopyResult r, CopyResult::Kind kind, std::string what)
{
    r.kind = kind;
    r.what = std::move(what);
    return r;
}

std::string zlib_message(const z_stream &zs)
{
    return zs.msg != nullptr ? zs.msg : "data error";
}

// Bytes count once the sink has accepted them; a refused piece is left out of text_bytes. An empty
// piece does not reach the sink.
bool pass_on(CopyResult &r, const TextSink &out, const unsigned char *text, size_t size)
{
    if (size == 0)
        return true;
    if (!out(std::string_view(reinterpret_cast<const char *>(text), size)))
        return false;
    r.text_bytes += size;
    return true;
}

}  // namespace

// Each round refills the input when it is used up, tests for the end, inflates one buffer, passes
// that text on and then looks at zlib's return code. The descriptor stays open for the caller.
CopyResult copy_gzip(int fd, const TextSink &out)
{
    CopyResult r;
    Inflater inf;
    z_stream &zs = inf.zs;
    if (inflateInit2(&zs, gzip_window) != Z_OK)
        return failure(r, CopyResult::read_failed, "zlib cannot start: out of memory");
    inf.started = true;

    std::vector<unsigned char> in(chunk_bytes), text(chunk_bytes);
    uint64_t file_bytes = 0;
    unsigned members = 0;        // members decoded to their end
    bool in_member = false;      // input of an unfinished member was given
    uint64_t member_text = 0;
    bool eof = false;
    bool output_pending = false; // the last call filled the buffer: it may hold more
    for (;;) {
        if (zs.avail_in == 0 && !eof) {
            ssize_t n = read_some(fd, in.data(), in.size());
            if (n < 0)
                return failure(r, CopyResult::read_failed, std::string("read error: ") + strerror(errno));
            eof = n == 0;
            file_bytes += static_cast<uint64_t>(n);
            zs.next_in = in.data();
            zs.avail_in = static_cast<uInt>(n);
        }
        // A full output buffer may mean that zlib holds more text although no input is left, so
        // the end is judged only after a call that did not fill it.
        if (zs.avail_in == 0 && eof && !output_pending) {
            // The end of the file is a proper end only between members: at least one was finished
            // and no input of another was given.
            if (members > 0 && !in_member)
                return r;
            return failure(r, CopyResult::damaged,
                           file_bytes == 0 ? "empty file, no gzip data" : "cut short, the compressed data ends early");
        }
        if (zs.avail_in > 0)
            in_member = true;
        zs.next_out = text.data();
        zs.avail_out = static_cast<uInt>(text.size());
        int ret = inflate(&zs, Z_NO_FLUSH);
        size_t produced = text.size() - zs.avail_out;
        output_pending = zs.avail_out == 0;
        // Done before the return code is examined, so that text decoded in the same call as an
        // error still reaches the sink.
        if (!pass_on(r, out, text.data(), produced))
            return failure(r, CopyResult::write_failed, "");
        member_text += produced;
        switch (ret) {
        case Z_OK:
        case Z_BUF_ERROR:  // no progress without more input; the loop reads it
            break;
        case Z_STREAM_END:
            // gzip -d reads concatenated members as one text; so do we.
            members++;
            in_member = false;
            member_text = 0;
            output_pending = false;
            // Input behind the finished member stays in place, and the next round decodes it as a
            // new member.
            inflateReset(&zs);
            break;
        case Z_MEM_ERROR:
            return failure(r, CopyResult::read_failed, "zlib: out of memory");
        case Z_NEED_DICT:
            return failure(r, CopyResult::damaged, "damaged: asks for a preset dictionary");
        default:
            // An error before a later member gave any text is reported as foreign data behind the
            // gzip data; in the first member, or after some text, it is damage.
            if (members > 0 && member_text == 0)
                return failure(r, CopyResult::damaged,
                               "damaged: unexpected data after the end of the gzip data (" + zlib_message(zs) + ")");
            return failure(r, CopyResult::damaged, "damaged: " + zlib_message(zs));
        }
    }
}

// Copies until a read gives 0, so an empty file is complete with 0 bytes. With full reads, 150000
// bytes go out as 65536, 65536 and 18928.
CopyResult copy_plain(int fd, const TextSink &out)
{
    CopyResult r;
    std::vector<unsigned char> buf(chunk_bytes);
    for (;;) {
        ssize_t n = read_some(fd, buf.data(), buf.size());
        if (n < 0)
            return failure(r, CopyResult::read_failed, std::string("read error: ") + strerror(errno));
        if (n == 0)
            return r;
        if (!pass_on(r, out, buf.data(), static_cast<size_t>(n)))
            return failure(r, CopyResult::write_failed, "");
    }
}

}  // namespace morvex_cat
