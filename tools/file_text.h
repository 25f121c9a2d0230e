// The text of one history file, plain or gzip, handed out piece by piece so
// that several files can be read side by side. Decompression is zlib's
// rather than a gzip child's: a damaged file still yields the text in front
// of the damage, and the reader can say where it stopped.
#pragma once

#include <stdint.h>
#include <zlib.h>

#include <memory>
#include <string>

namespace morvex_cat {

class FileText {
public:
    enum State { reading, complete, damaged, read_failed };

    // Takes over the descriptor; it is closed with the reader.
    FileText(int fd, bool compressed);
    ~FileText();
    FileText(const FileText &) = delete;
    FileText &operator=(const FileText &) = delete;

    // Up to `room` bytes of text into `out`. 0 when nothing more is there;
    // state() then tells why. A plain file that is still being written may
    // give more on a later call.
    size_t read(char *out, size_t room);

    State state() const { return state_; }
    const std::string &what() const { return what_; }   // for damaged and read_failed
    uint64_t text_bytes() const { return text_bytes_; } // handed out so far

private:
    size_t read_plain(char *out, size_t room);
    size_t read_gzip(char *out, size_t room);
    size_t fail(State state, std::string what);

    int fd_;
    bool compressed_;
    State state_ = reading;
    std::string what_;
    uint64_t text_bytes_ = 0;

    // gzip only
    z_stream zs_{};
    bool zlib_started_ = false;
    std::unique_ptr<unsigned char[]> in_;
    uint64_t file_bytes_ = 0;
    unsigned members_ = 0;       // members decoded to their end
    bool in_member_ = false;     // input of an unfinished member was given
    uint64_t member_text_ = 0;
    bool eof_ = false;
    bool output_pending_ = false; // the last call filled the room: zlib may hold more
};

}  // namespace morvex_cat
