// Copying the text of one history file to the output, decompressing gzip
// files on the way and telling how far a damaged one could be read.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>

namespace morvex_cat {

// Takes the next piece of text; false when it could not be written.
using TextSink = std::function<bool(std::string_view)>;

struct CopyResult {
    enum Kind { complete, damaged, read_failed, write_failed } kind = complete;
    std::string what;         // for damaged and read_failed
    uint64_t text_bytes = 0;  // text passed to the sink, also before a failure
};

// Reads the gzip file on fd to its end: every member of it, as gzip -d does.
CopyResult copy_gzip(int fd, const TextSink &out);

CopyResult copy_plain(int fd, const TextSink &out);

}  // namespace morvex_cat
