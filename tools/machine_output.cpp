#include "tools/machine_output.h"

#include <stdio.h>

namespace morvex_cat {
namespace {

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

void field(std::string &out, const char *name, std::string_view value)
{
    out += ",\"";
    out += name;
    out += "\":\"";
    json_escape(value, out);
    out += '"';
}

void number_field(std::string &out, const char *name, long long value)
{
    out += ",\"";
    out += name;
    out += "\":";
    out += value < 0 ? "null" : std::to_string(value);
}

}  // namespace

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

std::string json_entry(std::string_view text, TimeKey key, bool kernel, const EntryPlace &place)
{
    const std::string_view first = text.substr(0, text.find('\n'));
    const Header h = parse_header(first, kernel);
    const Anchor *anchor = place.anchor != nullptr && place.anchor->known ? place.anchor : nullptr;
    std::string out = "{\"time\":";
    if (key == untimed) {
        out += "null";
    } else {
        std::string t = key_text(key);
        t[10] = 'T';
        if (anchor != nullptr) {
            const int off = anchor->offset_minutes < 0 ? -anchor->offset_minutes : anchor->offset_minutes;
            char zone[8];
            snprintf(zone, sizeof zone, "%c%02d:%02d", anchor->offset_minutes < 0 ? '-' : '+', off / 60 % 100,
                     off % 60);
            t += zone;
        }
        out += '"' + t + '"';
    }
    if (anchor != nullptr)
        field(out, "boot_id", anchor->boot_id);
    else
        out += ",\"boot_id\":null";
    field(out, "run", place.run);
    field(out, "stream", place.stream);
    static const char letters[] = "??VDIWEFS";
    if (h.priority >= 2 && h.priority <= 8)
        field(out, "priority", std::string_view(&letters[h.priority], 1));
    else
        out += ",\"priority\":null";
    if (h.shape != Shape::none)
        field(out, "tag", h.tag);
    else
        out += ",\"tag\":null";
    if (kernel) {
        long level = -1;
        if (first.size() > 1 && first[0] == '<') {
            level = 0;
            for (size_t i = 1; i < first.size() && i < 9 && first[i] >= '0' && first[i] <= '9'; i++)
                level = level * 10 + (first[i] - '0');
            level %= 8;
        }
        number_field(out, "level", h.shape == Shape::kernel ? level : -1);
        if (h.uptime_us >= 0) {
            char up[40];
            snprintf(up, sizeof up, ",\"uptime\":%lld.%06lld", static_cast<long long>(h.uptime_us / 1000000),
                     static_cast<long long>(h.uptime_us % 1000000));
            out += up;
        } else {
            out += ",\"uptime\":null";
        }
    } else {
        number_field(out, "pid", h.pid);
        number_field(out, "tid", h.tid);
    }
    field(out, "message", entry_message(text, h));
    out += "}\n";
    return out;
}

}  // namespace morvex_cat
