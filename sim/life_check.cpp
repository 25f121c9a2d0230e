/*
 * Makes the lines expected for raw log entries and compares them with the text found in storage.
 * LineMaker decodes an entry with the platform's liblog and formats it; text_lines cuts stored
 * text into lines. check_lines then matches every stored line to an owed position, an allowed
 * foreign line or neither, and finally counts the owed positions left unmatched. The matching is
 * per place for order, but shared by all places for which copies are found.
 */
#include "sim/life_check.h"

#include "collect/collect.h"
#include "platform/liblog.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

namespace sim {

namespace {

// Limits only the examples kept for the report; the counters go on beyond it.
constexpr size_t kMaxProblems = 8;

void note(LineCheck *c, const std::string &what, const std::string &line)
{
    if (c->problems.size() < kMaxProblems)
        c->problems.push_back(what + ": " + line.substr(0, 160));
}

}  // namespace

// The format name is checked before anything is allocated, so the throw leaves nothing to free.
LineMaker::LineMaker(const std::string &format_name, const std::string &tag_map_path)
{
    AndroidLogPrintFormat f = android_log_formatFromString(format_name.c_str());
    if (f == FORMAT_OFF)
        throw std::invalid_argument("no such line format: " + format_name);
    format_ = android_log_format_new();
    android_log_setPrintFormat(format_, f);
    map_ = android_openEventTagMap(tag_map_path.c_str());
}

LineMaker::~LineMaker()
{
    android_log_format_free(format_);
    if (map_ != nullptr)
        android_closeEventTagMap(map_);
}

// The daemon's way with an entry: one read of at most LOG_READ_SIZE bytes
// (the socket cuts a longer entry there), a length field lowered to what was
// read, a NUL behind the payload, then decoding and formatting.
std::string LineMaker::text(Stream s, std::string_view entry) const
{
    // One byte more than a read can fill, for the NUL. The alignment is needed because the bytes
    // are used as a logger_entry below.
    alignas(logger_entry) char raw[LOG_READ_SIZE + 1];
    size_t n = std::min(entry.size(), static_cast<size_t>(LOG_READ_SIZE));
    if (n < LOGGER_ENTRY_HEADER_SIZE)
        return {};
    std::memcpy(raw, entry.data(), n);
    logger_entry *header = reinterpret_cast<logger_entry *>(raw);
    // The smallest of the stated length, the payload limit and what was really read: a header that
    // says 100 with 50 payload bytes behind it gives 50. Header and payload thus stay within n,
    // and the NUL fits.
    size_t len = std::min<size_t>({header->len, static_cast<size_t>(LOG_PAYLOAD_MAX), n - LOGGER_ENTRY_HEADER_SIZE});
    header->len = static_cast<uint16_t>(len);
    raw[LOGGER_ENTRY_HEADER_SIZE + len] = '\0';

    AndroidLogEntry decoded;
    char event_text[EVENT_MESSAGE_SIZE];
    int r = s == Stream::events
                ? android_log_processBinaryLogBuffer(header, &decoded, map_, event_text, sizeof(event_text))
                : android_log_processLogBuffer(header, &decoded);
    if (r < 0 || android_log_shouldPrintLine(format_, decoded.tag, decoded.priority) == 0)
        return {};
    char small[LINE_BUFFER_SIZE];
    size_t out_len = 0;
    char *line = android_log_formatLogLine(format_, small, sizeof(small), &decoded, &out_len);
    if (line == nullptr)
        return {};
    std::string out(line, out_len);
    // android_log_formatLogLine returns `small` when the line fits and a malloc'd buffer when it
    // does not; only the latter is ours to free.
    if (line != small)
        std::free(line);
    return out;
}

// "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a", and empty text gives no lines.
std::vector<std::string> text_lines(std::string_view text)
{
    std::vector<std::string> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        lines.emplace_back(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    return lines;
}

LineCheck check_lines(const std::vector<std::string> &expected, const std::vector<StoredText> &stored,
                      const std::vector<std::string> &foreign)
{
    LineCheck c;
    c.expected = expected.size();
    // Where each distinct line is owed, in order, and how many of those
    // copies have been found so far.
    struct Owed {
        std::vector<size_t> at;
        std::vector<bool> found;
    };
    // The keys are views into `expected`, which must not change while the map is used. The
    // positions in `at` rise, as they are added in owed order.
    std::unordered_map<std::string_view, Owed> owed;
    for (size_t i = 0; i < expected.size(); i++)
        owed[expected[i]].at.push_back(i);
    for (auto &kv : owed)
        kv.second.found.assign(kv.second.at.size(), false);
    // How many more times each foreign line may be found; every match uses one up.
    std::unordered_map<std::string, uint64_t> known;
    for (const std::string &f : foreign)
        known[f]++;

    for (const StoredText &place : stored) {
        // The owed position of the last line matched in this place.
        size_t last = 0;
        // Tells "nothing matched here yet" from "the last match was position 0".
        bool any = false;
        for (const std::string &line : text_lines(place.text)) {
            c.stored++;
            auto it = owed.find(line);
            if (it == owed.end()) {
                auto k = known.find(line);
                if (k != known.end() && k->second > 0) {
                    k->second--;
                    c.foreign++;
                } else {
                    c.unknown++;
                    note(&c, "not owed, in " + place.where, line);
                }
                continue;
            }
            // The first copy not yet found that comes after the last match
            // here; failing that, any copy not yet found.
            Owed &o = it->second;
            // at.size() stands for no copy. With A, B, A owed and A, A, B stored, the As take
            // positions 0 and 2, and B at 1 is then out of order.
            size_t pick = o.at.size();
            for (size_t j = 0; j < o.at.size(); j++) {
                if (o.found[j])
                    continue;
                if (pick == o.at.size())
                    pick = j;
                if (!any || o.at[j] > last) {
                    pick = j;
                    break;
                }
            }
            if (pick == o.at.size()) {
                c.duplicated++;
                note(&c, "found again, in " + place.where, line);
                continue;
            }
            o.found[pick] = true;
            if (any && o.at[pick] < last) {
                c.out_of_order++;
                note(&c, "out of order, in " + place.where, line);
            }
            // The highest position so far is kept, not the latest. With A, B, C owed and C, A, B
            // stored, both A and B count as out of order.
            last = std::max(last, o.at[pick]);
            any = true;
        }
    }
    for (size_t i = 0; i < expected.size(); i++) {
        // Position i was entered under this very line, so the search always finds it, and each
        // copy of a repeated line is judged by itself.
        const Owed &o = owed[expected[i]];
        size_t j = static_cast<size_t>(std::find(o.at.begin(), o.at.end(), i) - o.at.begin());
        if (!o.found[j]) {
            c.missing++;
            note(&c, "missing", expected[i]);
        }
    }
    return c;
}

}  // namespace sim
