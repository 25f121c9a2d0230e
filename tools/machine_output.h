// The output for programs: -o json writes one JSON object a line for each
// entry, -o cat the message alone. Stored lines are bytes that may be
// anything; the JSON text is valid UTF-8 whatever they are.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

#include "tools/anchor.h"
#include "tools/line_header.h"
#include "tools/log_time.h"

namespace morvex_cat {

// The message of an entry whose first line has header `h`: the text after
// the header, and the lines after the first (a long entry's message, lines
// of no known shape), without the last line end.
std::string entry_message(std::string_view text, const Header &h);
// The same without a copy where the message is one piece of `text`;
// `scratch` holds it otherwise.
std::string_view entry_message(std::string_view text, const Header &h, std::string &scratch);

// `bytes` as the inside of a JSON string. Valid UTF-8 stays as it is; a
// byte that is not part of a valid character is written as the escape of
// the lone surrogate U+DC00 + byte, as Python's "surrogateescape" does, so
// that the original bytes can be had back from the text.
void json_escape(std::string_view bytes, std::string &out);

struct EntryPlace {
    const char *stream;       // its name
    std::string run;          // the run's name (and location, with several)
    const Anchor *anchor;     // the run's anchor (not known: none)
    std::string fields;       // its boot_id, run and stream as JSON, made at the first entry
    // The time text up to the seconds of the last entry, as entries of one
    // second share it.
    bool second_known = false;
    int64_t second = 0;
    char second_text[23] = {};
};

// One JSON object and '\n' for the entry `text` sorted by `key`.
// `h` is the header of its first line.
std::string json_entry(std::string_view text, const Header &h, TimeKey key, bool kernel, EntryPlace &place);
// The most bytes the object of an entry takes.
size_t json_room(std::string_view text, const Header &h, EntryPlace &place);
// The object written at `at`, which has json_room() bytes; returns its end.
char *json_write(std::string_view text, const Header &h, TimeKey key, bool kernel, EntryPlace &place, char *at);
// The same written into `room`, which keeps its size from one entry to the
// next (it only grows); the object is the view returned.
std::string_view json_entry(std::string_view text, const Header &h, TimeKey key, bool kernel, EntryPlace &place,
                            std::string &room);

}  // namespace morvex_cat
