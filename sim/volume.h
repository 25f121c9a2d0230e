// The volume daemon's broadcasts and a scripted timeline of them.
//
// Timeline script: one step a line, blank lines and lines starting with '#'
// are skipped. AT_MS is the time in milliseconds from the start of the
// timeline (steps are played in time order, equal times in line order):
//
//   AT_MS mount ROOT            605 ... state changed from 3 (Checking) to 4 (Mounted)
//   AT_MS unmount ROOT          605 ... state changed from 4 (Mounted) to 5 (Unmounting)
//   AT_MS bad-removal ROOT      632 Volume sdcard ROOT bad removal (179:1)
//   AT_MS insert ROOT           630 Volume sdcard ROOT disk inserted (179:0)
//   AT_MS state ROOT FROM TO    605 with any two state numbers 0..8
//   AT_MS batch ROOT            a mount as the volume daemon often sends it: the
//                               1 -> 3 and 3 -> 4 broadcasts together in one write
//   AT_MS raw TEXT              TEXT (the rest of the line) as one message
//   AT_MS bytes TEXT            TEXT with C escapes (\0 \n \t \\ \xHH) written as
//                               it stands, no terminator added
//
// Every step is one write; every message in it ends with a NUL (except in
// `bytes`, which says itself where its NULs are).
#pragma once

#include "sim/device.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Volume state numbers and their names as the volume daemon prints them.
constexpr int kVolumeStateCount = 9;
// Null for a number outside 0..8.
const char *volume_state_name(int state);

std::string volume_state_message(std::string_view root, int from, int to, std::string_view label = "sdcard");
std::string volume_bad_removal_message(std::string_view root, std::string_view label = "sdcard");
std::string volume_disk_inserted_message(std::string_view root, std::string_view label = "sdcard");

struct VolumeStep {
    int64_t at_ms = 0;
    std::string bytes;       // exactly what one write carries
    unsigned messages = 1;   // how many broadcasts that is
    int line = 0;            // where the script said it
};

// Throws std::runtime_error("volume script line N: ...") on the first line
// that does not parse.
std::vector<VolumeStep> parse_volume_script(std::string_view text);
// "\0", "\n", "\t", "\\", "\xHH"; throws std::runtime_error on a bad escape.
std::string unescape_bytes(std::string_view text);

// Sends each step at `start` + its time. Returns false when `stop` was set
// before the last step went out.
bool play_volume_script(Device &device, const std::vector<VolumeStep> &steps, Clock::time_point start,
                        const std::atomic<bool> *stop = nullptr);

}  // namespace sim
