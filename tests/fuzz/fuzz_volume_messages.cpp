// Fuzz target: the volume daemon's byte stream, cut into reads of any size,
// joined into broadcasts and matched against the storage roots. The input
// is eight bytes that give the sizes of the reads (1 to 4096, in turn), then
// the stream. What the daemon delivers is checked against a plain reading of
// the stream: each NUL-terminated broadcast of at most VOLD_MESSAGE_MAX
// bytes, in order, and nothing else.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz.h"
#include "storage/storage.h"

namespace {

// A root that is the start of another, as on devices with an internal and
// an external card below one mount point.
char internal_root[] = "/data";
char external_root[] = "/mnt/sdcard";
char secondary_root[] = "/mnt/sdcard/external_sd";

std::vector<std::string> delivered;

void record(const char *message)
{
    delivered.emplace_back(message);
    // No location is preferred or in use that a broadcast could move
    // logging to or from, and no location has a log directory: the
    // reactions run through their tests and touch nothing.
    react_to_volume_message(message);
}

std::vector<std::string> expected_broadcasts(std::string_view stream)
{
    std::vector<std::string> out;
    for (size_t nul; (nul = stream.find('\0')) != std::string_view::npos; stream.remove_prefix(nul + 1)) {
        if (nul <= VOLD_MESSAGE_MAX)
            out.emplace_back(stream.substr(0, nul));
    }
    return out;
}

// The root, directly followed by a space, at its first occurrence.
bool concerns(const char *root, std::string_view message)
{
    std::string_view r(root);
    size_t at = message.find(r);
    return r.find(' ') == std::string_view::npos && at != std::string_view::npos && at + r.size() < message.size() &&
           message[at + r.size()] == ' ';
}

void setup_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    storage_roots[LOC_INTERNAL] = internal_root;
    storage_roots[LOC_EXTERNAL] = external_root;
    storage_roots[LOC_SECONDARY] = secondary_root;
    config.use_secondary = 0;
    config.sequential_move = 0;
    current_location = LOC_INTERNAL;
    for (LogChannel &ch : channels)
        ch.out_fd = -1;
    for (InputSource &source : sources)
        source.in_fd = -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr size_t kSizeBytes = 8;
    if (size < kSizeBytes)
        return 0;
    setup_once();
    size_t reads[kSizeBytes / 2];
    for (size_t i = 0; i < kSizeBytes / 2; i++)
        reads[i] = (size_t(data[2 * i]) | size_t(data[2 * i + 1]) << 8) % VOLD_READ_SIZE + 1;
    std::string_view stream(reinterpret_cast<const char *>(data) + kSizeBytes, size - kSizeBytes);

    delivered.clear();
    reset_volume_messages();
    size_t k = 0;
    for (std::string_view rest = stream; !rest.empty(); k++) {
        size_t n = std::min(reads[k % (kSizeBytes / 2)], rest.size());
        // Each read in an allocation of its own size: a look past it is caught.
        char *chunk = static_cast<char *>(malloc(n));
        memcpy(chunk, rest.data(), n);
        take_volume_bytes(chunk, n, record);
        free(chunk);
        rest.remove_prefix(n);
    }
    if (delivered != expected_broadcasts(stream))
        abort();
    for (const std::string &m : delivered) {
        for (StorageLocation loc : {LOC_INTERNAL, LOC_EXTERNAL, LOC_SECONDARY}) {
            if (mount_point_matches(loc, m.c_str()) != int(concerns(storage_roots[loc], m)))
                abort();
        }
    }
    if (current_location != LOC_INTERNAL)
        abort();
    return 0;
}

std::vector<std::string> fuzz_seeds()
{
    auto nul_joined = [](std::initializer_list<std::string> messages) {
        std::string bytes;
        for (const std::string &m : messages)
            bytes += m + std::string(1, '\0');
        return bytes;
    };
    const std::string card = "605 Volume sdcard /mnt/sdcard/external_sd state changed from ";
    const std::string mounted = card + "3 (Checking) to 4 (Mounted)";
    const std::string checking = card + "1 (Idle-Unmounted) to 3 (Checking)";
    const std::string unmounting = "605 Volume sdcard /mnt/sdcard state changed from 4 (Mounted) to 5 (Unmounting)";
    const std::string removed = "632 Volume sdcard /mnt/sdcard/external_sd bad removal (179:1)";
    std::string all_at_once(8, '\xff');
    std::string byte_by_byte(8, '\0');
    std::string at_the_boundary("\xd3\x0f\x00\x10\xd3\x0f\x00\x10", 8);   // reads of 4052 and 4097 bytes
    std::vector<std::string> seeds;
    for (const std::string &reads : {all_at_once, byte_by_byte, at_the_boundary}) {
        seeds.push_back(reads + nul_joined({checking, mounted}));
        seeds.push_back(reads + nul_joined({unmounting, removed, "", mounted}));
        seeds.push_back(reads + std::string(4051, 'f') + std::string(1, '\0') + nul_joined({mounted}));
        seeds.push_back(reads + std::string(5000, 'x') + nul_joined({mounted}) + mounted);
    }
    return seeds;
}
