/*
 * Builds the volume daemon's broadcast texts, compiles a timeline script into steps and plays
 * those steps into a device. parse_volume_script looks up each line's action in kActions, whose
 * build function fills the step's bytes and message count through the message builders or
 * unescape_bytes. The finished steps are sorted by time, and play_volume_script relies on that
 * order. Script mistakes leave through script_error, which puts the line number in front.
 */
#include "sim/volume.h"

#include "sim/text.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace sim {

namespace {

// The index is the state number, so the order must stay as it is, and each number below
// kVolumeStateCount needs a name here.
constexpr const char *kStateNames[kVolumeStateCount] = {
    "No-Media", "Idle-Unmounted", "Pending", "Checking", "Mounted",
    "Unmounting", "Formatting", "Shared-Unmounted", "Shared-Mounted",
};

// Being [[noreturn]], it lets callers go on as if their check had passed, as state_arg does with
// `v`.
[[noreturn]] void script_error(int line, const std::string &what)
{
    throw std::runtime_error("volume script line " + std::to_string(line) + ": " + what);
}

int state_arg(const std::string &word, int line)
{
    int64_t v;
    if (!parse_int(word, 0, kVolumeStateCount - 1, &v))
        script_error(line, "not a volume state (0..8): '" + word + "'");
    return static_cast<int>(v);
}

// The message builders leave the terminator off; batch needs one after each of its two messages.
std::string with_nul(std::string m)
{
    m.push_back('\0');
    return m;
}

// What one action of the script writes, and how many broadcasts that is.
struct Action {
    const char *name;
    size_t words;   // arguments after the action's name; raw and bytes take the rest of the line
    void (*build)(const std::vector<std::string> &args, std::string_view rest, int line, VolumeStep *step);
};

// parse_volume_script checks the number of arguments before build runs, which is why a[0] to a[2]
// are read without a test. `messages` keeps its default of 1 unless the action sets it.
const Action kActions[] = {
    {"mount", 1,
     [](const std::vector<std::string> &a, std::string_view, int, VolumeStep *s) {
         s->bytes = with_nul(volume_state_message(a[0], 3, 4));
     }},
    {"unmount", 1,
     [](const std::vector<std::string> &a, std::string_view, int, VolumeStep *s) {
         s->bytes = with_nul(volume_state_message(a[0], 4, 5));
     }},
    {"bad-removal", 1,
     [](const std::vector<std::string> &a, std::string_view, int, VolumeStep *s) {
         s->bytes = with_nul(volume_bad_removal_message(a[0]));
     }},
    {"insert", 1,
     [](const std::vector<std::string> &a, std::string_view, int, VolumeStep *s) {
         s->bytes = with_nul(volume_disk_inserted_message(a[0]));
     }},
    {"state", 3,
     [](const std::vector<std::string> &a, std::string_view, int line, VolumeStep *s) {
         s->bytes = with_nul(volume_state_message(a[0], state_arg(a[1], line), state_arg(a[2], line)));
     }},
    {"batch", 1,
     [](const std::vector<std::string> &a, std::string_view, int, VolumeStep *s) {
         s->bytes = with_nul(volume_state_message(a[0], 1, 3)) + with_nul(volume_state_message(a[0], 3, 4));
         s->messages = 2;
     }},
    {"raw", 0,
     [](const std::vector<std::string> &, std::string_view rest, int line, VolumeStep *s) {
         if (rest.empty())
             script_error(line, "raw needs a text");
         s->bytes = with_nul(std::string(rest));
     }},
    {"bytes", 0,
     [](const std::vector<std::string> &, std::string_view rest, int line, VolumeStep *s) {
         if (rest.empty())
             script_error(line, "bytes needs a text");
         try {
             s->bytes = unescape_bytes(rest);
         } catch (const std::runtime_error &e) {
             // Thrown again with the line number, which unescape_bytes does not know.
             script_error(line, e.what());
         }
         // Each NUL ends a message, so "a\0b\0" counts as 2; a text without a NUL still counts as
         // 1.
         s->messages = static_cast<unsigned>(std::max<std::ptrdiff_t>(1, std::count(s->bytes.begin(), s->bytes.end(), '\0')));
     }},
};

// The text after the first `n` words of `line`, leading blanks removed.
std::string_view after_words(std::string_view line, size_t n)
{
    size_t at = 0;
    for (size_t w = 0; w < n; w++) {
        at = line.find_first_not_of(" \t", at);
        at = at == std::string_view::npos ? line.size() : line.find_first_of(" \t", at);
        if (at == std::string_view::npos)
            return {};
    }
    size_t start = line.find_first_not_of(" \t", at);
    return start == std::string_view::npos ? std::string_view() : line.substr(start);
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

const char *volume_state_name(int state)
{
    return state >= 0 && state < kVolumeStateCount ? kStateNames[state] : nullptr;
}

std::string volume_state_message(std::string_view root, int from, int to, std::string_view label)
{
    const char *from_name = volume_state_name(from);
    const char *to_name = volume_state_name(to);
    // State numbers from a script were checked by state_arg before, so a bad one there is reported
    // with its line and does not get here.
    if (from_name == nullptr || to_name == nullptr)
        throw std::invalid_argument("volume state out of range");
    return "605 Volume " + std::string(label) + " " + std::string(root) + " state changed from " +
           std::to_string(from) + " (" + from_name + ") to " + std::to_string(to) + " (" + to_name + ")";
}

std::string volume_bad_removal_message(std::string_view root, std::string_view label)
{
    return "632 Volume " + std::string(label) + " " + std::string(root) + " bad removal (179:1)";
}

std::string volume_disk_inserted_message(std::string_view root, std::string_view label)
{
    return "630 Volume " + std::string(label) + " " + std::string(root) + " disk inserted (179:0)";
}

std::string unescape_bytes(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        if (++i == text.size())
            throw std::runtime_error("'\\' at the end");
        switch (text[i]) {
        // Takes a single character: "\012" is a NUL followed by "12", not an octal escape.
        case '0': out.push_back('\0'); break;
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case '\\': out.push_back('\\'); break;
        case 'x': {
            // A digit beyond the end counts as -1 like a wrong one, so a cut-off "\x4" throws. For
            // "\x41", 4 * 16 + 1 gives 65, 'A'.
            int hi = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
            int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                throw std::runtime_error("\\x needs two hex digits");
            out.push_back(static_cast<char>(hi * 16 + lo));
            // Leaves `i` on the second digit; the loop's own step moves past it.
            i += 2;
            break;
        }
        default:
            throw std::runtime_error(std::string("unknown escape \\") + text[i]);
        }
    }
    return out;
}

std::vector<VolumeStep> parse_volume_script(std::string_view text)
{
    std::vector<VolumeStep> steps;
    int line_no = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view raw_line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // Counted before blank lines and comments are skipped, so that errors name the line as the
        // script numbers it.
        line_no++;
        // Besides a '\r' this takes off trailing blanks of a raw or bytes text; in bytes, a final
        // `\x20` keeps one.
        std::string_view line = trim(raw_line);
        if (line.empty() || line.front() == '#')
            continue;
        std::vector<std::string> words = split_words(line);
        if (words.size() < 2)
            script_error(line_no, "expected 'AT_MS ACTION ...'");
        VolumeStep step;
        step.line = line_no;
        if (!parse_int(words[0], 0, INT64_C(1) << 40, &step.at_ms))
            script_error(line_no, "not a time in milliseconds: '" + words[0] + "'");
        const Action *action = nullptr;
        for (const Action &a : kActions)
            if (words[1] == a.name)
                action = &a;
        if (action == nullptr)
            script_error(line_no, "unknown action '" + words[1] + "'");
        std::vector<std::string> args(words.begin() + 2, words.end());
        // A count of 0 marks raw and bytes, which test for an empty rest themselves.
        if (action->words > 0 && args.size() != action->words)
            script_error(line_no, words[1] + " takes " + std::to_string(action->words) + " argument(s)");
        action->build(args, after_words(line, 2), line_no, &step);
        steps.push_back(std::move(step));
    }
    // A plain std::sort could swap steps with equal times.
    std::stable_sort(steps.begin(), steps.end(),
                     [](const VolumeStep &a, const VolumeStep &b) { return a.at_ms < b.at_ms; });
    return steps;
}

// `steps` must be in time order, as parse_volume_script returns them: each step is waited for in
// turn, so an early one placed behind a later one would go out late.
bool play_volume_script(Device &device, const std::vector<VolumeStep> &steps, Clock::time_point start,
                        const std::atomic<bool> *stop)
{
    for (const VolumeStep &step : steps) {
        auto due = start + Millis(step.at_ms);
        // Short naps, so that a stop request is seen within a few ms.
        while (Clock::now() < due) {
            if (stop != nullptr && stop->load())
                return false;
            std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), Millis(10)));
        }
        // A step that is already due skips the loop above, so the flag is asked again before each
        // write.
        if (stop != nullptr && stop->load())
            return false;
        device.send_volume_raw(step.bytes, step.messages);
    }
    return true;
}

}  // namespace sim
