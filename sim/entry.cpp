/*
 * Turns text messages and binary event values into raw log entries held in strings, and reads the
 * header fields back. text_entry and event_entry first build a payload, then pass it to
 * make_entry, which checks the size and has make_entry_with_length put the header in front.
 * Multi-byte numbers go through the put_le helpers, which append to the caller's string, so the
 * order of the calls is the layout of the bytes. EventValue encodes itself the same way, lists
 * recursing into their items. parse_header undoes the header alone and does not compare its length
 * with the bytes that follow.
 */
#include "sim/entry.h"

#include "platform/liblog.h"

#include <cstddef>
#include <stdexcept>

namespace sim {

namespace {

// Indexed by the numeric value of Stream, so the order here must follow that enum.
constexpr const char *kStreamNames[kStreamCount] = {"main", "radio", "events", "system"};

// The header is written field by field in little-endian order, so the bytes
// are those of the device whatever the host's byte order; the offsets are
// those of struct logger_entry.
static_assert(offsetof(logger_entry, len) == 0 && offsetof(logger_entry, pad) == 2 &&
                  offsetof(logger_entry, pid) == 4 && offsetof(logger_entry, tid) == 8 &&
                  offsetof(logger_entry, sec) == 12 && offsetof(logger_entry, nsec) == 16,
              "header layout");

uint32_t get_le32(std::string_view s, size_t at)
{
    // Each char passes through uint8_t first: where char is signed, a byte such as 0xff would
    // otherwise widen to 0xffffffff and spoil the higher bytes. The caller must make sure that
    // four bytes exist from `at` on.
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

}  // namespace

const char *stream_name(Stream s)
{
    return kStreamNames[static_cast<int>(s)];
}

bool parse_stream(std::string_view name, Stream *out)
{
    // The match is exact and case-sensitive; *out is left untouched when no name fits.
    for (Stream s : kStreams) {
        if (name == kStreamNames[static_cast<int>(s)]) {
            *out = s;
            return true;
        }
    }
    return false;
}

void put_le16(std::string &out, uint16_t v)
{
    // Low byte first: 0x1234 is appended as 34 12.
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

void put_le32(std::string &out, uint32_t v)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void put_le64(std::string &out, uint64_t v)
{
    for (int shift = 0; shift < 64; shift += 8)
        out.push_back(static_cast<char>((v >> shift) & 0xff));
}

std::string make_entry_with_length(uint16_t length_field, std::string_view payload, const EntryOrigin &origin)
{
    // length_field is written as given and never compared with the payload, so the string holds
    // header plus payload.size() bytes whatever the header says.
    std::string e;
    e.reserve(LOGGER_ENTRY_HEADER_SIZE + payload.size());
    put_le16(e, length_field);
    put_le16(e, 0);
    put_le32(e, static_cast<uint32_t>(origin.pid));
    put_le32(e, static_cast<uint32_t>(origin.tid));
    put_le32(e, static_cast<uint32_t>(origin.sec));
    put_le32(e, static_cast<uint32_t>(origin.nsec));
    e.append(payload);
    return e;
}

std::string make_entry(std::string_view payload, const EntryOrigin &origin)
{
    // Must come before the narrowing cast below: 65536 bytes would otherwise be announced as 0.
    if (payload.size() > kMaxPayload)
        throw std::length_error("logger entry payload of " + std::to_string(payload.size()) + " bytes");
    return make_entry_with_length(static_cast<uint16_t>(payload.size()), payload, origin);
}

bool parse_header(std::string_view entry, EntryHeader *out)
{
    // Covers all the fixed offsets read below, the last field ending at byte 20. A short entry
    // leaves *out unchanged.
    if (entry.size() < LOGGER_ENTRY_HEADER_SIZE)
        return false;
    // len and pad share the first four bytes, len in the low half: 05 00 00 00 gives len 5 and pad
    // 0.
    uint32_t first = get_le32(entry, 0);
    out->len = static_cast<uint16_t>(first & 0xffff);
    out->pad = static_cast<uint16_t>(first >> 16);
    out->pid = static_cast<int32_t>(get_le32(entry, 4));
    out->tid = static_cast<int32_t>(get_le32(entry, 8));
    out->sec = static_cast<int32_t>(get_le32(entry, 12));
    out->nsec = static_cast<int32_t>(get_le32(entry, 16));
    return true;
}

std::string text_payload(int priority, std::string_view tag, std::string_view message)
{
    std::string p;
    // The 3 extra bytes are the priority and the two NULs: tag "ab" with message "hi" makes 7
    // bytes.
    p.reserve(tag.size() + message.size() + 3);
    p.push_back(static_cast<char>(priority));
    p.append(tag);
    p.push_back('\0');
    p.append(message);
    p.push_back('\0');
    return p;
}

std::string text_entry(int priority, std::string_view tag, std::string_view message, const EntryOrigin &origin)
{
    return make_entry(text_payload(priority, tag, message), origin);
}

EventValue EventValue::of_int(int32_t v)
{
    EventValue e;
    e.type_ = INT;
    e.number_ = v;
    return e;
}

EventValue EventValue::of_long(int64_t v)
{
    EventValue e;
    e.type_ = LONG;
    e.number_ = v;
    return e;
}

EventValue EventValue::of_string(std::string v)
{
    EventValue e;
    e.type_ = STRING;
    e.string_ = std::move(v);
    return e;
}

EventValue EventValue::of_list(std::vector<EventValue> items)
{
    // encode() writes the count as a single byte, so 256 items would go out as a count of 0.
    if (items.size() > 255)
        throw std::length_error("event list of " + std::to_string(items.size()) + " items");
    EventValue e;
    e.type_ = LIST;
    e.items_ = std::move(items);
    return e;
}

void EventValue::encode(std::string &out) const
{
    // The enum's numeric value is itself the type byte, so renumbering Type changes the format. A
    // list holding the int 1 becomes 03 01 00 01 00 00 00: list, one item, int, value.
    out.push_back(static_cast<char>(type_));
    switch (type_) {
    case INT:
        // number_ is 64 bits wide for both integer types; of_int stored a 32-bit value, so
        // narrowing it again loses nothing, and -1 becomes ff ff ff ff.
        put_le32(out, static_cast<uint32_t>(static_cast<int32_t>(number_)));
        break;
    case LONG:
        put_le64(out, static_cast<uint64_t>(number_));
        break;
    case STRING:
        put_le32(out, static_cast<uint32_t>(string_.size()));
        out.append(string_);
        break;
    case LIST:
        out.push_back(static_cast<char>(items_.size()));
        for (const EventValue &item : items_)
            item.encode(out);
        break;
    }
}

std::string EventValue::encoded() const
{
    std::string out;
    encode(out);
    return out;
}

std::string EventValue::text() const
{
    switch (type_) {
    case INT:
    case LONG:
        return std::to_string(number_);
    case STRING:
        return string_;
    case LIST:
        break;
    }
    // Lists nest in the output, as in [1,[2,abc]], and an empty one gives []. Strings are neither
    // quoted nor escaped, so a comma inside one looks like a separator.
    std::string t = "[";
    for (size_t i = 0; i < items_.size(); i++) {
        if (i > 0)
            t += ',';
        t += items_[i].text();
    }
    return t + "]";
}

std::string event_payload(uint32_t tag, const EventValue &value, bool trailing_newline)
{
    std::string p;
    put_le32(p, tag);
    value.encode(p);
    // The newline is part of the payload, so the length that make_entry puts in the header counts
    // it.
    if (trailing_newline)
        p.push_back('\n');
    return p;
}

std::string event_entry(uint32_t tag, const EventValue &value, const EntryOrigin &origin, bool trailing_newline)
{
    return make_entry(event_payload(tag, value, trailing_newline), origin);
}

}  // namespace sim
