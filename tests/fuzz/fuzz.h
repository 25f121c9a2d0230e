// Shared by the fuzz targets and their replay driver.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "platform/liblog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Valid inputs of the target, which the replay driver mutates.
std::vector<std::string> fuzz_seeds();

namespace fuzz {

// The logger entry that the fuzz input describes: its 20-byte header
// (zero-filled when the input is shorter), with a payload length no larger
// than the bytes that follow. Held in an allocation of exactly header +
// payload, as a read from the device leaves it, so that reading past the
// payload is caught.
class Entry {
public:
    Entry(const uint8_t *data, size_t size);
    ~Entry();
    Entry(const Entry &) = delete;
    Entry &operator=(const Entry &) = delete;
    logger_entry *get() { return (logger_entry *)bytes_; }
    size_t payload_size() const { return payload_; }

private:
    uint8_t *bytes_;
    size_t payload_;
};

// Formats a decoded entry in the given format with a default buffer of
// `buffer_size` bytes and checks the result's invariants; aborts on a fault.
void format_and_check(int print_format, size_t buffer_size, const AndroidLogEntry *entry);

}  // namespace fuzz
