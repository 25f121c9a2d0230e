#include "tools/machine_output.h"

#include <stdio.h>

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

// `name` is the whole ",\"NAME\":" in front of the value.
void field(std::string &out, std::string_view name, std::string_view value)
{
    out.append(name);
    out += '"';
    json_escape(value, out);
    out += '"';
}

void number_field(std::string &out, std::string_view name, long long value)
{
    out.append(name);
    if (value < 0) {
        out.append("null", 4);
        return;
    }
    char digits[24];
    size_t n = sizeof digits;
    do {
        digits[--n] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    out.append(digits + n, sizeof digits - n);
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
    static const char hex[] = "0123456789abcdef";
    while (!s.empty()) {
        // the common case: a run of printable ASCII that needs no escape
        size_t plain = 0;
        while (plain < s.size() && plain_byte[static_cast<unsigned char>(s[plain])])
            plain++;
        if (plain > 0) {
            out.append(s.data(), plain);
            s.remove_prefix(plain);
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(s[0]);
        const size_t n = utf8_length(s);
        if (n == 0) {
            out += "\\udc";
            out += hex[c >> 4];
            out += hex[c & 15];
            s.remove_prefix(1);
            continue;
        }
        if (n > 1) {
            out.append(s.substr(0, n));
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
        s.remove_prefix(n);
    }
}

void json_entry(std::string_view text, const Header &h, TimeKey key, bool kernel, EntryPlace &place,
                std::string &out)
{
    const Anchor *anchor = place.anchor != nullptr && place.anchor->known ? place.anchor : nullptr;
    out.clear();
    out += "{\"time\":";
    if (key == untimed) {
        out.append("null", 4);
    } else {
        char t[32];
        t[0] = '"';
        key_chars(key, 'T', t + 1);
        size_t n = 24;
        if (anchor != nullptr) {
            const int off = anchor->offset_minutes < 0 ? -anchor->offset_minutes : anchor->offset_minutes;
            t[n++] = anchor->offset_minutes < 0 ? '-' : '+';
            t[n++] = static_cast<char>('0' + off / 600 % 10);
            t[n++] = static_cast<char>('0' + off / 60 % 10);
            t[n++] = ':';
            t[n++] = static_cast<char>('0' + off % 60 / 10);
            t[n++] = static_cast<char>('0' + off % 10);
        }
        t[n++] = '"';
        out.append(t, n);
    }
    if (place.fields.empty()) {
        if (anchor != nullptr)
            field(place.fields, ",\"boot_id\":", anchor->boot_id);
        else
            place.fields += ",\"boot_id\":null";
        field(place.fields, ",\"run\":", place.run);
        field(place.fields, ",\"stream\":", place.stream);
    }
    out += place.fields;
    static const char letters[] = "??VDIWEFS";
    if (h.priority >= 2 && h.priority <= 8)
        field(out, ",\"priority\":", std::string_view(&letters[h.priority], 1));
    else
        out += ",\"priority\":null";
    if (h.shape != Shape::none)
        field(out, ",\"tag\":", h.tag);
    else
        out += ",\"tag\":null";
    if (kernel) {
        long level = -1;
        if (text.size() > 1 && text[0] == '<') {
            level = 0;
            for (size_t i = 1; i < text.size() && i < 9 && text[i] >= '0' && text[i] <= '9'; i++)
                level = level * 10 + (text[i] - '0');
            level %= 8;
        }
        number_field(out, ",\"level\":", h.shape == Shape::kernel ? level : -1);
        if (h.uptime_us >= 0) {
            char up[40];
            snprintf(up, sizeof up, ",\"uptime\":%lld.%06lld", static_cast<long long>(h.uptime_us / 1000000),
                     static_cast<long long>(h.uptime_us % 1000000));
            out += up;
        } else {
            out += ",\"uptime\":null";
        }
    } else {
        number_field(out, ",\"pid\":", h.pid);
        number_field(out, ",\"tid\":", h.tid);
    }
    std::string scratch;
    field(out, ",\"message\":", entry_message(text, h, scratch));
    out += "}\n";
}

std::string json_entry(std::string_view text, const Header &h, TimeKey key, bool kernel, EntryPlace &place)
{
    std::string out;
    json_entry(text, h, key, kernel, place, out);
    return out;
}

}  // namespace morvex_cat
