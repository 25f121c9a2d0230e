/*
 * Rewrites stored log entries in another logcat layout. add_format_word fills a LineFormat word by
 * word, and format_entry then applies it to one entry at a time: it parses the first line's
 * header, decides whether the entry holds what the layout needs, renders the time once and has
 * line_of put the prefix before each message line. An entry that does not fit keeps its stored
 * text, and colouring comes last, over either result.
 */
#include "tools/line_format.h"

#include <stdio.h>

#include <utility>

#include "tools/machine_output.h"

namespace morvex_cat {
namespace {

using FormatShape = LineFormat::Shape;

// as_stored has no word here, so once a format word has been accepted no later word brings it
// back.
constexpr std::pair<std::string_view, FormatShape> shapes[] = {
    {"brief", FormatShape::brief}, {"process", FormatShape::process},       {"tag", FormatShape::tag},
    {"thread", FormatShape::thread}, {"raw", FormatShape::raw},             {"time", FormatShape::time},
    {"threadtime", FormatShape::threadtime}, {"long", FormatShape::long_},
};

// logcat's colours: D blue, I green, W orange, E and F red.
const char *colour_of(int priority)
{
    switch (priority) {
    case 3: return "\033[38;5;75m";
    case 4: return "\033[38;5;40m";
    case 5: return "\033[38;5;166m";
    case 6:
    case 7: return "\033[38;5;196m";
    default: return nullptr;
    }
}

// The key counts milliseconds of local time, so UTC is the key minus the anchor's offset: at 120
// minutes, 7200000 is taken off. Without a known offset the key is used as it stands and no " UTC"
// or zone suffix is added. epoch wins over the other modifiers, and utc over zone.
std::string time_text(const LineFormat &f, TimeKey key, const Anchor *anchor)
{
    const bool offset_known = anchor != nullptr && anchor->known;
    const int offset = offset_known ? anchor->offset_minutes : 0;
    if (f.epoch) {
        const int64_t utc = key - int64_t{offset} * 60000;
        char t[40];
        snprintf(t, sizeof t, "%lld.%03lld", static_cast<long long>(utc >= 0 ? utc / 1000 : (utc - 999) / 1000),
                 static_cast<long long>(((utc % 1000) + 1000) % 1000));
        return t;
    }
    const TimeKey shown_key = f.utc && offset_known ? key - int64_t{offset} * 60000 : key;
    std::string t = key_text(shown_key);   // YYYY-MM-DD hh:mm:ss.mmm
    // Drops "YYYY-", leaving the month first as logcat prints it.
    if (!f.year)
        t.erase(0, 5);
    if (f.utc && offset_known) {
        t += " UTC";
    } else if (f.zone && offset_known) {
        // The sign is split off first, as division would lose it for offsets under an hour: -30 /
        // 60 is 0. An offset of -210 gives " -0330".
        const int off = offset < 0 ? -offset : offset;
        char z[16];
        snprintf(z, sizeof z, " %c%02d%02d", offset < 0 ? '-' : '+', off / 60, off % 60);
        t += z;
    }
    return t;
}

// One line of the message with the format's prefix.
void line_of(const LineFormat &f, std::string &out, const Header &h, const std::string &when, std::string_view msg)
{
    // Indexed by priority, V at 2 to S at 8; the test below keeps other values out. A stored '?'
    // was parsed as 8, so it comes out as S.
    static const char letters[] = "??VDIWEFS";
    const char p = h.priority >= 2 && h.priority <= 8 ? letters[h.priority] : '?';
    const std::string tag(h.tag);
    // Formats such as brief store no thread, so the process number stands in for it.
    const long pid = h.pid, tid = h.tid < 0 ? h.pid : h.tid;
    char head[160];
    switch (f.shape) {
    case FormatShape::brief:
        snprintf(head, sizeof head, "%c/%-8s(%5ld): ", p, tag.c_str(), pid);
        break;
    case FormatShape::process:
        snprintf(head, sizeof head, "%c(%5ld) ", p, pid);
        break;
    case FormatShape::tag:
        snprintf(head, sizeof head, "%c/%-8s: ", p, tag.c_str());
        break;
    case FormatShape::thread:
        snprintf(head, sizeof head, "%c(%5ld:%5ld) ", p, pid, tid);
        break;
    case FormatShape::raw:
        head[0] = '\0';
        break;
    case FormatShape::time:
        snprintf(head, sizeof head, "%s %c/%-8s(%5ld): ", when.c_str(), p, tag.c_str(), pid);
        break;
    // Only threadtime arrives here, since format_entry resolves as_stored and handles long_
    // itself.
    default:
        snprintf(head, sizeof head, "%s %5ld %5ld %c %-8s: ", when.c_str(), pid, tid, p, tag.c_str());
        break;
    }
    out += head;
    out.append(msg);
    if (f.shape == FormatShape::process)
        out += "  (" + tag + ")";
    out += '\n';
}

}  // namespace

// Words accumulate in f: a later format replaces an earlier one, while modifiers add up. Matching
// is exact, so "utc" is refused, and a refused word leaves f unchanged.
bool add_format_word(LineFormat &f, std::string_view word, std::string &why)
{
    for (const auto &[name, shape] : shapes)
        if (word == name) {
            f.shape = shape;
            return true;
        }
    static constexpr std::pair<std::string_view, bool LineFormat::*> modifiers[] = {
        {"year", &LineFormat::year}, {"zone", &LineFormat::zone},   {"UTC", &LineFormat::utc},
        {"epoch", &LineFormat::epoch}, {"color", &LineFormat::color}, {"colour", &LineFormat::color},
    };
    for (const auto &[name, flag] : modifiers)
        if (word == name) {
            f.*flag = true;
            return true;
        }
    why = std::string(word) +
          ": not a format (brief process tag thread raw time threadtime long) nor a modifier (year zone UTC epoch "
          "color)";
    return false;
}

std::string format_entry(const LineFormat &f, std::string_view text, TimeKey key, bool kernel, const Anchor *anchor)
{
    const std::string_view first = text.substr(0, text.find('\n'));
    const Header h = parse_header(first, kernel);
    std::string out;
    const bool needs_time = f.shape == FormatShape::time || f.shape == FormatShape::threadtime ||
                            f.shape == FormatShape::long_ || (f.shape == FormatShape::as_stored && h.has_time);
    // Kernel text and entries without a pid, such as those stored in the tag format, keep their
    // text even for raw. With as_stored, colour alone is no reason to rebuild the entry.
    const bool fits = !kernel && h.shape != Shape::none && h.pid >= 0 && (!needs_time || key != untimed) &&
                      (f.shape != FormatShape::as_stored || f.year || f.zone || f.utc || f.epoch);
    if (!fits) {
        out.assign(text);
    } else {
        const std::string when = key != untimed ? time_text(f, key, anchor) : std::string();
        const std::string message = entry_message(text, h);
        LineFormat shown = f;
        // A modifier alone keeps the layout of a timed entry: year on a stored time line gives a
        // time line with its year.
        if (shown.shape == FormatShape::as_stored)
            shown.shape = h.shape == Shape::time ? FormatShape::time
                          : h.shape == Shape::long_header ? FormatShape::long_ : FormatShape::threadtime;
        if (shown.shape == FormatShape::long_) {
            static const char letters[] = "??VDIWEFS";
            char head[200];
            snprintf(head, sizeof head, "[ %s %5ld:%5ld %c/%-8s ]\n", when.c_str(), h.pid, h.tid < 0 ? h.pid : h.tid,
                     h.priority >= 2 && h.priority <= 8 ? letters[h.priority] : '?', std::string(h.tag).c_str());
            out = head + message + "\n\n";
        } else {
            std::string_view rest = message;
            // The end is tested after the output, so an empty message still gets its prefixed
            // line, and "a\nb" gives two.
            for (;;) {
                const size_t nl = rest.find('\n');
                line_of(shown, out, h, when, rest.substr(0, nl));
                if (nl == std::string_view::npos)
                    break;
                rest.remove_prefix(nl + 1);
            }
        }
    }
    // Outside the fits test, so kernel lines and others kept as stored are coloured too; V, S and
    // lines without a priority stay plain.
    const char *colour = f.color ? colour_of(h.priority) : nullptr;
    if (colour != nullptr && !out.empty()) {
        // The reset goes before the final newline, so the colour ends on the entry's own line and
        // the text still ends in '\n'.
        const bool ends = out.back() == '\n';
        if (ends)
            out.pop_back();
        out = colour + out + "\033[0m" + (ends ? "\n" : "");
    }
    return out;
}

}  // namespace morvex_cat
