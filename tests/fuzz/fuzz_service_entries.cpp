// Fuzz target: one message of the log service's reader socket, as the
// daemon checks it and puts its entry into the entry buffer. The first input
// byte picks the stream the connection is for; the rest is the message, in
// an allocation of exactly its size, and the entry buffer is one of exactly
// the daemon's size, so that a look past either is caught. A message taken
// must agree with a plain reading of its header: the payload from hdr_size
// on, no longer than the length field or the room, and for a header that
// carries a log id (28 bytes and more), that of the stream.
#include <stdlib.h>
#include <string.h>

#include "collect/collect.h"
#include "fuzz.h"

namespace {

uint32_t le(const uint8_t *p, size_t n)
{
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++)
        v |= uint32_t(p[i]) << (8 * i);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int index = data[0] % 4;
    size_t len = size - 1;
    uint8_t *message = static_cast<uint8_t *>(malloc(len > 0 ? len : 1));
    memcpy(message, data + 1, len);
    constexpr size_t room = LOGGER_ENTRY_HEADER_SIZE + LOG_PAYLOAD_MAX;
    char *entry = static_cast<char *>(malloc(room));
    ssize_t valid = service_entry_to_buffer(index, reinterpret_cast<const char *>(message), len, entry, room);

    bool acceptable = len >= 20;
    size_t header = acceptable ? le(message + 2, 2) : 0;
    acceptable = acceptable && header >= 20 && header <= len;
    acceptable = acceptable && (header < 28 || le(message + 20, 4) == uint32_t(index));
    if ((valid >= 0) != acceptable)
        abort();
    if (valid >= 0) {
        size_t payload = len - header;
        payload = payload < le(message, 2) ? payload : le(message, 2);
        payload = payload < room - LOGGER_ENTRY_HEADER_SIZE ? payload : room - LOGGER_ENTRY_HEADER_SIZE;
        const uint8_t *e = reinterpret_cast<const uint8_t *>(entry);
        if (size_t(valid) != LOGGER_ENTRY_HEADER_SIZE + payload || le(e, 2) != payload || le(e + 2, 2) != 0 ||
            memcmp(e + 4, message + 4, 16) != 0 || memcmp(e + LOGGER_ENTRY_HEADER_SIZE, message + header, payload) != 0)
            abort();
    }
    free(entry);
    free(message);
    return 0;
}

std::vector<std::string> fuzz_seeds()
{
    auto message = [](char stream, uint16_t header, uint32_t lid, const std::string &payload, int len_delta = 0) {
        std::string m(1, stream);
        uint16_t len = uint16_t(payload.size() + len_delta);
        m += char(len & 0xff);
        m += char(len >> 8);
        m += char(header & 0xff);
        m += char(header >> 8);
        m += std::string("\x01\x02\x00\x00\x03\x04\x00\x00\x80\x99\x66\x66\x00\x00\x00\x00", 16);
        for (size_t at = 20; at < header; at += 4)
            m += std::string(1, char(at == 20 ? lid : 0)) + std::string(3, '\0');
        return m + payload;
    };
    const std::string text = std::string("\x04Tag\0hello\0", 11);
    return {
        message(0, 20, 0, text),         message(1, 24, 1000, text), message(2, 24, 2, "\x10\x4e\x00\x00\x00\x07\x00\x00\x00"),
        message(3, 28, 3, text),         message(0, 28, 9, text),    message(1, 28, 1, text, 40),
        message(2, 19, 2, text),         message(3, 200, 3, text),   message(0, 28, 0, std::string(6000, 'x')),
        std::string("\x00\x05\x00", 3),
    };
}
