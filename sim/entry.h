// Building logger entries byte for byte as the logger driver hands them to a
// reader: the 20-byte little-endian header of platform/liblog.h, then the
// payload. Text entries carry priority, tag and message; event entries a tag
// number and one binary value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// The logger devices of the device, in the daemon's channel order.
enum class Stream { main = 0, radio = 1, events = 2, system = 3 };
constexpr int kStreamCount = 4;
constexpr Stream kStreams[kStreamCount] = {Stream::main, Stream::radio, Stream::events, Stream::system};

const char *stream_name(Stream s);
// Accepts "main", "radio", "events", "system"; false for anything else.
bool parse_stream(std::string_view name, Stream *out);

// Who wrote an entry and when. The fixed default time keeps generated and
// test traffic independent of the clock (2024-06-10 06:13:20 UTC).
struct EntryOrigin {
    int32_t pid = 1234;
    int32_t tid = 1234;
    int32_t sec = 1718000000;
    int32_t nsec = 0;
};

// The largest payload a header can announce.
constexpr size_t kMaxPayload = 0xffff;

// A whole entry with `payload` behind a header whose length field is the
// payload's size. Throws std::length_error when it does not fit 16 bits.
std::string make_entry(std::string_view payload, const EntryOrigin &origin);
// The same with a length field that says whatever the caller wants: entries
// that lie about their size, for the daemon's robustness tests.
std::string make_entry_with_length(uint16_t length_field, std::string_view payload, const EntryOrigin &origin);

// Text payload: priority byte, tag, NUL, message, NUL.
std::string text_payload(int priority, std::string_view tag, std::string_view message);
std::string text_entry(int priority, std::string_view tag, std::string_view message, const EntryOrigin &origin = {});

// A value of a binary event, built up by the caller and encoded as the event
// decoder expects it. text() is what a reader shows for it.
class EventValue {
public:
    static EventValue of_int(int32_t v);
    static EventValue of_long(int64_t v);
    static EventValue of_string(std::string v);
    // At most 255 items: the count is one byte. Throws std::length_error.
    static EventValue of_list(std::vector<EventValue> items);

    void encode(std::string &out) const;
    std::string encoded() const;
    std::string text() const;

private:
    enum Type : uint8_t { INT = 0, LONG = 1, STRING = 2, LIST = 3 };
    Type type_ = INT;
    int64_t number_ = 0;
    std::string string_;
    std::vector<EventValue> items_;
};

// Event payload: tag number (4 bytes little-endian), then the value; writers
// of real devices often append a newline, which readers skip.
std::string event_payload(uint32_t tag, const EventValue &value, bool trailing_newline = false);
std::string event_entry(uint32_t tag, const EventValue &value, const EntryOrigin &origin = {},
                        bool trailing_newline = false);

// The header fields of a raw entry; false when it is shorter than a header.
struct EntryHeader {
    uint16_t len;
    uint16_t pad;
    int32_t pid;
    int32_t tid;
    int32_t sec;
    int32_t nsec;
};
bool parse_header(std::string_view entry, EntryHeader *out);

void put_le16(std::string &out, uint16_t v);
void put_le32(std::string &out, uint32_t v);
void put_le64(std::string &out, uint64_t v);

}  // namespace sim
