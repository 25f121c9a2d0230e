// Realistic, deterministic device traffic: a seeded generator of logger
// entries for the four streams and of kernel lines. The same seed gives the
// same bytes on every host, native or ARM.
//
// What it makes: many tags and processes, priorities 2..7, one-line messages,
// multi-line entries (Java stack traces of ~40 "\tat ..." lines, small dumps
// with empty lines), long single entries of up to ~4000 bytes, binary events
// with ints, longs, strings and (nested) lists for the tags of the event tag
// map and a few unknown ones, and kernel lines such as
// "<6>[  123.456789] usb 1-1: new high-speed USB device number 2 using ehci-pci\n".
#pragma once

#include "sim/entry.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct EventTag {
    uint32_t number;
    std::string name;
};
// The "NUMBER NAME ..." lines of a tag map; comments, blank and bad lines skipped.
std::vector<EventTag> parse_event_tags(std::string_view text);

struct GeneratedEntry {
    Stream stream;
    std::string entry;   // header and payload
};

class Generator {
public:
    // `tags` are the event tags to use; empty: those of the default map.
    explicit Generator(uint64_t seed, std::vector<EventTag> tags = {});

    // An entry for one of the four streams, mostly main.
    GeneratedEntry next_entry();
    GeneratedEntry next_entry(Stream s);
    // One kernel line with its "<level>[uptime] " prefix and line end.
    std::string next_kmsg_line();

private:
    uint64_t next();
    uint32_t below(uint32_t n);
    // Kernel lines draw from their own sequence, so that the entries of a
    // seed are the same however many kernel lines are mixed in.
    uint32_t kernel_below(uint32_t n);
    std::string fill_kernel(std::string_view pattern);
    EntryOrigin next_origin(int32_t pid, int32_t tid);
    std::string fill(std::string_view pattern);
    std::string text_message(Stream s, int *priority, std::string *tag);
    std::string stack_trace(const std::string &package);
    std::string long_message();
    EventValue event_value(int depth);

    uint64_t state_;
    uint64_t kernel_state_;
    std::vector<EventTag> tags_;
    int64_t clock_ms_;
    int64_t uptime_us_;
};

}  // namespace sim
