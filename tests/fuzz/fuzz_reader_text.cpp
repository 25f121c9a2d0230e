// Fuzz target: what morvex-cat makes of a stored line, which may hold any
// bytes: its header in every shape, a time anchor, a time typed by the
// user, the message, the line in logcat's other formats, and JSON. The JSON
// text must be valid UTF-8 and give the bytes back: each "\udcXX" escape a
// byte of its own, everything else as written.
#include <stdlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz.h"
#include "tools/anchor.h"
#include "tools/line_format.h"
#include "tools/line_header.h"
#include "tools/log_time.h"
#include "tools/machine_output.h"

namespace {

using namespace morvex_cat;

bool valid_utf8(std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

int hex_value(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The bytes a JSON string body written by json_escape stands for.
std::string unescaped(std::string_view s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\') {
            if (static_cast<unsigned char>(s[i]) < 0x20 || s[i] == '"')
                abort();   // must have been escaped
            out += s[i];
            continue;
        }
        if (++i >= s.size())
            abort();
        switch (s[i]) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'u': {
            if (i + 4 >= s.size())
                abort();
            int v = 0;
            for (int k = 1; k <= 4; k++) {
                int h = hex_value(s[i + k]);
                if (h < 0)
                    abort();
                v = v * 16 + h;
            }
            i += 4;
            if (v >= 0xdc80 && v <= 0xdcff)
                out += static_cast<char>(v - 0xdc00);   // a byte of no character
            else if (v < 0x20 || v == 0x7f)
                out += static_cast<char>(v);
            else
                abort();
            break;
        }
        default:
            abort();
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> fuzz_seeds()
{
    return {
        "12-21 05:00:00.000   701   701 I morvex  : time anchor: boot_id=0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3 "
        "wall=2026-12-21T05:00:00.000000+01:00 zone=CET uptime=10.000000 clock=boottime reason=start",
        "12-21 05:00:00.048   234   248 F ActivityManager: Start proc 1926:com.example.mail/u0a31 for service",
        "<4>[   10.058044] lowmemorykiller: Killing 'com.example.chat' (2179), adj 83",
        "[ 03-05 06:00:07.630  1433: 1445 E/AndroidRuntime ]\nFATAL EXCEPTION: main\n\n",
        "E/AndroidRuntime( 1433): FATAL \xff\xfe exception \xc3\xa9",
        "I( 1234) message  (Tag)",
        "2026-12-21T04:01:30+01:00",
        "-10min",
        "@1797829200",
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::string_view line = std::string_view(input).substr(0, input.find('\n'));
    for (bool kernel : {false, true}) {
        const Header h = parse_header(line, kernel);
        if (h.shape != Shape::none && h.message_at > line.size())
            abort();
        // a kernel line's tag is "kernel"; any other lies in the line
        if (h.shape != Shape::kernel && !h.tag.empty() &&
            (h.tag.data() < line.data() || h.tag.data() + h.tag.size() > line.data() + line.size()))
            abort();
        std::string scratch;
        const std::string message = entry_message(input, h);
        if (entry_message(input, h, scratch) != message)
            abort();
        Anchor a;
        a.known = true;
        a.year = 2026;
        a.month = 12;
        a.day = 21;
        EntryPlace place{"main", "current", &a, {}};
        const std::string json = json_entry(input, h, kernel ? untimed : 0, kernel, place);
        if (!valid_utf8(json) || json.back() != '\n')
            abort();
        const size_t at = json.find(",\"message\":\"");
        if (at == std::string::npos || json.compare(json.size() - 3, 3, "\"}\n") != 0)
            abort();
        if (unescaped(std::string_view(json).substr(at + 12, json.size() - at - 15)) != message)
            abort();
        LineFormat f;
        for (const char *word : {"long", "year", "epoch", "color"}) {
            std::string why;
            add_format_word(f, word, why);
            format_entry(f, input, 0, kernel, &a);
        }
    }
    Anchor anchor;
    if (parse_anchor(line, anchor)) {
        if (!anchor.known || anchor.boot_id.empty())
            abort();
        anchor.key_of_uptime(anchor.uptime_us + 1234567);
        anchor.wall_text();
        anchor.utc_ms();
    }
    UserTime t;
    if (parse_user_time(line, t))
        user_time_key(t, RunYear{2026, 12}, true, 60);
    return 0;
}
