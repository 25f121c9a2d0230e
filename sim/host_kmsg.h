// The host's own kernel messages as the simulated device's kernel log: the
// records of /dev/kmsg ("PRI,SEQ,TS_USEC,FLAGS;TEXT", one a read, followed by
// " KEY=VALUE" lines) become the lines a reader of /proc/kmsg sees,
// "<PRI>[SSSSS.UUUUUU] TEXT\n". /dev/kmsg is read without consuming anything:
// every reader gets the whole buffer, and the host's own syslog keeps it.
#pragma once

#include "sim/device.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// One /dev/kmsg record as a /proc/kmsg line. Nothing for a record whose
// prefix does not parse (no ';', a priority or time that is not a number).
std::optional<std::string> kmsg_record_line(std::string_view record);

struct HostKmsgCounts {
    uint64_t records = 0;    // turned into lines
    uint64_t malformed = 0;  // records that did not parse
    uint64_t lost = 0;       // overwritten in the host's buffer before we read them
};

// Opens the host's kernel message device for reading, positioned at its
// oldest record. -1 with the reason in `why` when we are not root or it
// cannot be read.
int open_host_kmsg(std::string *why, const char *path = "/dev/kmsg");

// Reads records from `fd` (each read one record, as /dev/kmsg hands them
// out; non-blocking or not) and writes their lines into the device's kernel
// log until `stop` is set or the source ends. Each line waits for room in
// the kernel ring, so that none is dropped on our side.
HostKmsgCounts forward_kmsg_records(int fd, Device &device, const std::atomic<bool> &stop);

}  // namespace sim
