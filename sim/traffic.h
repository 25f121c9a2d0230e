// Feeding a device with a plan of traffic: replayed captures first, then
// generated entries with kernel lines mixed in evenly. Paced by a rate, or
// else as fast as the reader takes it: each item waits for room in its ring,
// so that nothing is dropped.
#pragma once

#include "sim/device.h"
#include "sim/replay.h"

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace sim {

struct TrafficPlan {
    std::vector<std::pair<Stream, ReplayCapture>> replays;
    uint64_t entries = 0;      // generated logger entries, all four streams
    uint64_t kmsg_lines = 0;   // generated kernel lines
    uint64_t seed = 1;
    double rate = 0;           // items a second; 0: as fast as the reader takes them
};

// The entries of a replayed capture, as the feeder writes them.
std::string replay_entry(const ReplayEntry &e);

// Returns false when `stop` ended the feed before the plan was done.
bool feed_traffic(Device &device, const TrafficPlan &plan, const std::atomic<bool> *stop = nullptr);

}  // namespace sim
