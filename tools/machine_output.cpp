#include "tools/machine_output.h"

#include <stdint.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvex_cat {
namespace {

// The bytes a JSON string holds as they are: printable ASCII but '"' and '\\'.
constexpr struct PlainBytes {
    bool b[256];
    constexpr PlainBytes() : b()
    {
        for (int c = 0x20; c < 0x7f; c++)
            b[c] = c != '"' && c != '\\';
    }
    constexpr bool operator[](unsigned char c) const { return b[c]; }
} plain_byte;

// The length of the valid UTF-8 character at the start of `s`, 0 if none.
size_t utf8_length(std::string_view s)
{
    const unsigned char c = static_cast<unsigned char>(s[0]);
    size_t n;
    uint32_t min;
    if (c < 0x80)
        return 1;
    if (c >= 0xc2 && c <= 0xdf)
        n = 2, min = 0x80;
    else if (c >= 0xe0 && c <= 0xef)
        n = 3, min = 0x800;
    else if (c >= 0xf0 && c <= 0xf4)
        n = 4, min = 0x10000;
    else
        return 0;
    if (s.size() < n)
        return 0;
    uint32_t cp = c & (0x3f >> (n - 1));
    for (size_t i = 1; i < n; i++) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if ((b & 0xc0) != 0x80)
            return 0;
        cp = cp << 6 | (b & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

// The number of bytes at the start of eight that a JSON string holds as
// they are (printable ASCII but '"' and '\\'); 8 when all are. The bytes
// of a word are tested together.
size_t plain_prefix8(const char *p)
{
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    uint64_t w;
    memcpy(&w, p, 8);
    auto has_zero = [](uint64_t v) { return (v - ones) & ~v & highs; };
    // A borrow marks only bytes above one that counts, so the lowest mark
    // is exact.
    const uint64_t special = (w & highs) | ((w - ones * 0x20) & ~w & highs) | has_zero(w ^ (ones * '"')) |
                             has_zero(w ^ (ones * '\\')) | has_zero(w ^ (ones * 0x7f));
    if (special == 0)
        return 8;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return static_cast<size_t>(__builtin_ctzll(special)) / 8;
#else
    size_t n = 0;
    while (plain_byte[static_cast<unsigned char>(p[n])])
        n++;
    return n;
#endif
}

// The same for a block: 16 bytes with SSE2, else eight.
#if defined(__SSE2__)
constexpr size_t block_bytes = 16;

size_t plain_prefix(const char *p)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    // as signed bytes, below ' ' is a control byte or one of 0x80 and above
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f))));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    return mask == 0 ? block_bytes : static_cast<size_t>(__builtin_ctz(mask));
}
#else
constexpr size_t block_bytes = 8;

size_t plain_prefix(const char *p)
{
    return plain_prefix8(p);
}
#endif

// The most bytes the escape of `n` bytes takes: "\\udcXX" for each.
constexpr size_t escaped_room(size_t n)
{
    return 6 * n;
}

// Writes the inside of a JSON string for `s` at `o`, which has
// escaped_room(s.size()) bytes; returns where it ended.
char *escape_into(std::string_view s, char *o)
{
    static const char hex[] = "0123456789abcdef";
    const char *p = s.data();
    const char *const end = p + s.size();
    while (p < end) {
        // the common case: printable ASCII, a block at a time. A block is
        // copied whole before it is known how much of it is plain: what
        // follows the plain part is written over, and the room holds it.
        while (static_cast<size_t>(end - p) >= block_bytes) {
            const size_t plain = plain_prefix(p);
            memcpy(o, p, block_bytes);
            p += plain;
            o += plain;
            if (plain < block_bytes)
                break;
        }
        // fewer left than a block: eight at a time, then bytes
        if (block_bytes > 8 && end - p >= 8) {
            const size_t plain = plain_prefix8(p);
            memcpy(o, p, 8);
            p += plain;
            o += plain;
        }
        while (p < end && plain_byte[static_cast<unsigned char>(*p)])
            *o++ = *p++;
        if (p == end)
            break;
        const unsigned char c = static_cast<unsigned char>(*p);
        const size_t n = utf8_length(std::string_view(p, static_cast<size_t>(end - p)));
        if (n == 0) {
            memcpy(o, "\\udc", 4);
            o[4] = hex[c >> 4];
            o[5] = hex[c & 15];
            o += 6;
            p++;
            continue;
        }
        if (n > 1) {
            memcpy(o, p, n);
            o += n;
        } else if (c == '"' || c == '\\') {
            *o++ = '\\';
            *o++ = static_cast<char>(c);
        } else if (c == '\n') {
            *o++ = '\\', *o++ = 'n';
        } else if (c == '\t') {
            *o++ = '\\', *o++ = 't';
        } else if (c == '\r') {
            *o++ = '\\', *o++ = 'r';
        } else if (c < 0x20 || c == 0x7f) {
            memcpy(o, "\\u00", 4);
            o[4] = hex[c >> 4];
            o[5] = hex[c & 15];
            o += 6;
        } else {
            *o++ = static_cast<char>(c);
        }
        p += n;
    }
    return o;
}

// "00" to "99".
constexpr struct DigitPairs {
    char c[200];
    constexpr DigitPairs() : c()
    {
        for (int i = 0; i < 100; i++) {
            c[2 * i] = static_cast<char>('0' + i / 10);
            c[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
} digit_pairs;

// One JSON object is written into a buffer made large enough for it first,
// so each piece is a plain copy without a check of room.
struct Writer {
    char *o;

    void text(std::string_view s)
    {
        memcpy(o, s.data(), s.size());
        o += s.size();
    }
    // `name` is the whole ",\"NAME\":" in front of the value.
    void string_field(std::string_view name, std::string_view value)
    {
        text(name);
        *o++ = '"';
        o = escape_into(value, o);
        *o++ = '"';
    }
    // Two digits a step: a division fewer for each.
    void digits(unsigned long long value, int at_least = 1)
    {
        char d[24];
        int n = sizeof d;
        while (value >= 100) {
            n -= 2;
            memcpy(d + n, &digit_pairs.c[value % 100 * 2], 2);
            value /= 100;
        }
        if (value >= 10) {
            n -= 2;
            memcpy(d + n, &digit_pairs.c[value * 2], 2);
        } else {
            d[--n] = static_cast<char>('0' + value);
        }
        while (static_cast<int>(sizeof d) - n < at_least)
            d[--n] = '0';
        text(std::string_view(d + n, sizeof d - static_cast<size_t>(n)));
    }
    void number_field(std::string_view name, long long value)
    {
        text(name);
        if (value < 0)
            text("null");
        else
            digits(static_cast<unsigned long long>(value));
    }
};

// The room of the fields besides the escaped strings: the time, the
// names, the numbers.
constexpr size_t fixed_room = 256;

// "YYYY-MM-DDThh:mm:ss.mmm" of `key`. The text up to the seconds changes
// once a second, and is kept from the entry before.
void time_chars(TimeKey key, EntryPlace &place, char out[23])
{
    const int64_t second = key >= 0 ? key / 1000 : (key - 999) / 1000;
    if (!place.second_known || place.second != second) {
        key_chars(second * 1000, 'T', place.second_text);
        place.second = second;
        place.second_known = true;
    }
    memcpy(out, place.second_text, 20);
    const int ms = static_cast<int>(key - second * 1000);
    out[20] = static_cast<char>('0' + ms / 100);
    out[21] = static_cast<char>('0' + ms / 10 % 10);
    out[22] = static_cast<char>('0' + ms % 10);
}

}  // namespace

std::string_view entry_message(std::string_view text, const Header &h, std::string &scratch)
{
    std::string_view whole = text;
    if (!whole.empty() && whole.back() == '\n')
        whole.remove_suffix(1);
    if (whole.find('\n') == std::string_view::npos) {
        if (h.shape == Shape::none)
            return whole;
        const size_t at = h.message_at < whole.size() ? h.message_at : whole.size();
        const size_t end = h.message_end < whole.size() ? h.message_end : whole.size();
        return whole.substr(at, end > at ? end - at : 0);
    }
    scratch = entry_message(text, h);
    return scratch;
}

std::string entry_message(std::string_view text, const Header &h)
{
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    const size_t nl = text.find('\n');
    std::string_view first = text.substr(0, nl);
    std::string message;
    if (h.shape != Shape::none) {
        const size_t at = h.message_at < first.size() ? h.message_at : first.size();
        const size_t end = h.message_end < first.size() ? h.message_end : first.size();
        message.assign(first.substr(at, end > at ? end - at : 0));
    } else {
        message.assign(first);
    }
    if (nl != std::string_view::npos) {
        std::string_view rest = text.substr(nl + 1);
        // a long entry ends in an empty line, and has its message below
        if (h.shape == Shape::long_header) {
            if (!rest.empty() && rest.back() == '\n')
                rest.remove_suffix(1);
            message.assign(rest);
        } else {
            message += '\n';
            message.append(rest);
        }
    }
    return message;
}

void json_escape(std::string_view s, std::string &out)
{
    const size_t had = out.size();
    out.resize(had + escaped_room(s.size()));
    char *end = escape_into(s, &out[had]);
    out.resize(static_cast<size_t>(end - out.data()));
}

// The run's fields are the same for each entry of an input: made once.
void make_place_fields(EntryPlace &place, const Anchor *anchor)
{
    if (!place.fields.empty())
        return;
    if (anchor != nullptr) {
        place.fields = ",\"boot_id\":\"";
        json_escape(anchor->boot_id, place.fields);
        place.fields += '"';
    } else {
        place.fields = ",\"boot_id\":null";
    }
    place.fields += ",\"run\":\"";
    json_escape(place.run, place.fields);
    place.fields += "\",\"stream\":\"";
    json_escape(place.stream, place.fields);
    place.fields += '"';
}

const Anchor *known_anchor(const EntryPlace &place)
{
    return place.anchor != nullptr && place.anchor->known ? place.anchor : nullptr;
}

size_t json_room(std::string_view text, const Header &h, EntryPlace &place)
{
    make_place_fields(place, known_anchor(place));
    // the message is at most the entry's text
    const size_t tag = h.shape != Shape::none ? h.tag.size() : 0;
    return fixed_room + place.fields.size() + escaped_room(tag) + escaped_room(text.size());
}

char *json_write(std::string_view text, const Header &h, TimeKey key, bool kernel, EntryPlace &place, char *at)
{
    const Anchor *anchor = known_anchor(place);
    make_place_fields(place, anchor);
    std::string scratch;
    const std::string_view message = entry_message(text, h, scratch);
    const std::string_view tag = h.shape != Shape::none ? h.tag : std::string_view();
    Writer w{at};

    w.text("{\"time\":");
    if (key == untimed) {
        w.text("null");
    } else {
        *w.o++ = '"';
        time_chars(key, place, w.o);
        w.o += 23;
        if (anchor != nullptr) {
            const int off = anchor->offset_minutes < 0 ? -anchor->offset_minutes : anchor->offset_minutes;
            *w.o++ = anchor->offset_minutes < 0 ? '-' : '+';
            w.digits(static_cast<unsigned>(off / 60 % 100), 2);
            *w.o++ = ':';
            w.digits(static_cast<unsigned>(off % 60), 2);
        }
        *w.o++ = '"';
    }
    w.text(place.fields);
    static const char letters[] = "??VDIWEFS";
    if (h.priority >= 2 && h.priority <= 8) {
        // a letter, which needs no escape
        w.text(",\"priority\":\"");
        *w.o++ = letters[h.priority];
        *w.o++ = '"';
    } else {
        w.text(",\"priority\":null");
    }
    if (h.shape != Shape::none)
        w.string_field(",\"tag\":", tag);
    else
        w.text(",\"tag\":null");
    if (kernel) {
        long level = -1;
        if (text.size() > 1 && text[0] == '<') {
            level = 0;
            for (size_t i = 1; i < text.size() && i < 9 && text[i] >= '0' && text[i] <= '9'; i++)
                level = level * 10 + (text[i] - '0');
            level %= 8;
        }
        w.number_field(",\"level\":", h.shape == Shape::kernel ? level : -1);
        if (h.uptime_us >= 0) {
            w.text(",\"uptime\":");
            w.digits(static_cast<unsigned long long>(h.uptime_us / 1000000));
            *w.o++ = '.';
            w.digits(static_cast<unsigned long long>(h.uptime_us % 1000000), 6);
        } else {
            w.text(",\"uptime\":null");
        }
    } else {
        w.number_field(",\"pid\":", h.pid);
        w.number_field(",\"tid\":", h.tid);
    }
    w.string_field(",\"message\":", message);
    w.text("}\n");
    return w.o;
}

std::string_view json_entry(std::string_view text, const Header &h, TimeKey key, bool kernel, EntryPlace &place,
                            std::string &room)
{
    const size_t need = json_room(text, h, place);
    if (room.size() < need)
        room.resize(need);
    char *end = json_write(text, h, key, kernel, place, &room[0]);
    return std::string_view(room.data(), static_cast<size_t>(end - room.data()));
}

std::string json_entry(std::string_view text, const Header &h, TimeKey key, bool kernel, EntryPlace &place)
{
    std::string room;
    return std::string(json_entry(text, h, key, kernel, place, room));
}

}  // namespace morvex_cat
