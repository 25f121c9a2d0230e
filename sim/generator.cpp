/*
 * Invents log entries and kernel lines from a seed by filling in tables of sample messages.
 * next_entry picks a stream and a process, then text_message or event_value makes up the content,
 * next_origin moves the clock on and stamps it, and the functions of sim/entry.h encode the
 * result. next_kmsg_line works beside this with a random state and an uptime of its own. Each draw
 * advances one of the two states, so adding, dropping or reordering a draw, or resizing a table,
 * changes what a given seed produces from there on.
 */
#include "sim/generator.h"

#include "sim/device.h"
#include "sim/text.h"

#include <cstdio>
#include <cstring>
#include <functional>

namespace sim {

namespace {

// A row supplies only the pid of an entry in next_entry; the name is there for whoever reads the
// table.
struct Process {
    const char *name;
    int32_t pid;
};

// The processes of a phone some minutes after boot.
constexpr Process kProcesses[] = {
    {"system_server", 512},        {"com.android.phone", 803},    {"com.example.launcher", 1021},
    {"com.example.mail", 1288},    {"com.example.maps", 1433},    {"com.example.music", 1502},
    {"com.example.camera", 1617},  {"com.example.browser", 1744}, {"com.example.chat", 1890},
    {"com.example.weather", 2011}, {"com.example.notes", 2150},   {"com.example.gallery", 2269},
    {"surfaceflinger", 221},       {"mediaserver", 234},          {"rild", 198},
    {"wpa_supplicant", 611},       {"netd", 187},                 {"vold", 172},
    {"installd", 240},             {"keystore", 246},             {"drmserver", 233},
    {"com.example.sync", 2402},    {"com.example.calendar", 2533}, {"com.example.store", 2678},
};

// What a tag usually says; '#' and '@' vary (see fill_with).
struct TagTalk {
    const char *tag;
    const char *pattern;
};

// Rows are drawn with equal chance, so a tag's share grows with its rows: ActivityManager has 3 of
// 20. A pattern cannot contain a literal '#' or '@', since fill_with replaces both.
constexpr TagTalk kMainTalk[] = {
    {"ActivityManager", "Start proc # for activity @/.Main: pid=# uid=# gids={#, #}"},
    {"ActivityManager", "Displayed @/.Main: +#ms"},
    {"ActivityManager", "Process @ (pid #) has died"},
    {"dalvikvm", "GC_CONCURRENT freed #K, #% free #K/#K, paused #ms+#ms"},
    {"dalvikvm", "GC_FOR_ALLOC freed #K, #% free #K/#K, paused #ms"},
    {"MailSync", "fetched # messages from folder @ in # ms"},
    {"MapTiles", "tile cache hit rate #%, # tiles on disk"},
    {"Choreographer", "Skipped # frames!  The application may be doing too much work on its main thread."},
    {"OpenGLRenderer", "Enabling debug mode #"},
    {"AudioTrack", "obtainBuffer timed out (is the CPU pegged?) # user=#, server=#"},
    {"ChatClient", "connection to @ established after # retries"},
    {"ChatClient", "message # delivered to @"},
    {"BrowserTabs", "restored # tabs, # from cache"},
    {"Weather", "forecast for @ updated, # hours ahead"},
    {"NotesDb", "vacuum took # ms, # pages freed"},
    {"GalleryScan", "scanned # files in @, # new"},
    {"StoreClient", "update check: # packages current, # pending"},
    {"SyncManager", "sync of @ finished: # added, # changed, # deleted"},
    {"Camera", "preview size #x#, fps #"},
    {"MusicPlayback", "track @ started at position # ms"},
};

constexpr TagTalk kSystemTalk[] = {
    {"PowerManagerService", "Going to sleep due to @ (uid #)"},
    {"PowerManagerService", "Waking up from sleep (uid #)"},
    {"WindowManager", "Changing focus from @ to @"},
    {"PackageManager", "Package @ codePath changed, # libraries linked"},
    {"BatteryService", "level:# scale:100 status:# health:2 present:true voltage:# temperature:#"},
    {"ConnectivityService", "NetworkAgentInfo [@ - #] validation passed"},
    {"AlarmManager", "# alarms delivered to @"},
    {"InputReader", "Touch device @ reconfigured, # pointers"},
    {"StorageManager", "volume @ free space # MB"},
    {"ThermalService", "zone @ at # mC, throttling level #"},
    {"JobScheduler", "job # of @ ran for # ms"},
    {"BackupManager", "backup pass for @ scheduled in # s"},
};

constexpr TagTalk kRadioTalk[] = {
    {"RILJ", "[#]> SIGNAL_STRENGTH"},
    {"RILJ", "[#]< OPERATOR {@, @, #}"},
    {"RILJ", "[UNSL]< UNSOL_RESPONSE_NETWORK_STATE_CHANGED"},
    {"GSM", "Poll ServiceState done: oldSS=[# home] newSS=[# home] oldGprs=# newData=#"},
    {"GSM", "handlePollStateResult: cell location lac=# cid=#"},
    {"DataConnection", "DcActiveState: setup data call done, cid=# apn=@"},
    {"PhoneInterfaceManager", "call state changed to #"},
    {"SmsDispatcher", "message reference # sent to @"},
};

// The first two words must remain package names, because text_message picks the package of a crash
// from just those. Event strings and long messages draw from this table too.
constexpr const char *kWords[] = {
    "com.example.mail", "com.example.maps", "inbox", "wlan0", "rmnet0", "alarm", "contacts", "ehci",
    "sdcard1", "power_key", "lid", "screen_timeout", "Berlin", "Lisbon", "Oslo", "@home", "archive",
    "drafts", "DCIM/Camera", "Music/Live", "com.example.store", "com.example.chat", "internet", "mms",
    "thermal0", "battery", "usb0", "gallery.db", "notes.db", "calendar",
};

constexpr const char *kExceptions[] = {
    "java.lang.IllegalStateException: Fragment not attached to a context",
    "java.lang.NullPointerException: Attempt to read from a null object reference",
    "java.lang.IndexOutOfBoundsException: Index: 7, Size: 7",
    "java.lang.RuntimeException: Unable to resume activity",
    "android.database.sqlite.SQLiteException: no such column: folder_id",
};

// stack_trace searches for the last dot of a name and steps past it without a null check, so every
// name here needs at least one dot.
constexpr const char *kFrames[] = {
    "ui.MessageList.bind", "ui.MessageList.onScroll", "data.FolderCache.load", "data.Store.query",
    "net.SyncTask.run", "net.HttpPool.take", "media.Decoder.feed", "media.Decoder.drain",
    "util.Json.parseObject", "util.Json.parseValue", "app.MainActivity.onResume", "app.Router.dispatch",
};

// The level ends up between the angle brackets at the start of the kernel line.
struct KernelTalk {
    int level;
    const char *pattern;
};

constexpr KernelTalk kKernelTalk[] = {
    {6, "usb 1-1: new high-speed USB device number # using ehci-pci"},
    {6, "usb 1-1: New USB device found, idVendor=18d1, idProduct=4ee7"},
    {6, "mmc1: new high speed SDHC card at address #"},
    {6, "mmcblk1: mmc1:0001 SD16G 14.8 GiB"},
    {6, " mmcblk1: p1"},
    {4, "healthd: battery l=# v=# t=# h=2 st=# chg=u"},
    {6, "wlan0: associated with @, signal # dBm"},
    {3, "binder: # RLIMIT_NICE not set"},
    {4, "lowmemorykiller: Killing '@' (#), adj #, to free #kB"},
    {6, "EXT4-fs (mmcblk0p9): re-mounted. Opts: (null)"},
    {5, "audit: type=1400 audit(#.#:#): avc: denied { read } for pid=# comm=\"@\""},
    {7, "cpufreq: cpu# switching to # kHz"},
    {2, "thermal: zone # critical temperature reached (# C), shutting down"},
};

// Takes the array by reference so that its size is deduced; a plain pointer does not compile. That
// is why text_message carries the row count n along with its talk pointer.
template <typename T, size_t N>
constexpr size_t count_of(const T (&)[N])
{
    return N;
}

}  // namespace

std::vector<EventTag> parse_event_tags(std::string_view text)
{
    std::vector<EventTag> tags;
    while (!text.empty()) {
        // Without a final newline nl is npos: substr then takes the whole rest as the line, and
        // text becomes empty, which ends the loop.
        size_t nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.empty() || line.front() == '#')
            continue;
        std::vector<std::string> words = split_words(line);
        int64_t number;
        // A line counts only if it has at least two words and the first is a number that fits 32
        // bits. Further words are ignored, and a number listed twice is kept twice, which doubles
        // its chance of being drawn.
        if (words.size() >= 2 && parse_int(words[0], 0, UINT32_MAX, &number))
            tags.push_back(EventTag{static_cast<uint32_t>(number), words[1]});
    }
    return tags;
}

// The kernel sequence starts from the inverted seed, so the two states differ from the outset. The
// entry clock starts at the default second of EntryOrigin, in milliseconds, and the uptime at 5
// seconds, in microseconds.
Generator::Generator(uint64_t seed, std::vector<EventTag> tags)
    : state_(seed), kernel_state_(~seed), tags_(std::move(tags)), clock_ms_(int64_t{EntryOrigin{}.sec} * 1000), uptime_us_(5000000)
{
    // next_entry draws an index below tags_.size(), and a size of 0 would be a division by zero
    // there, hence the fallback to the default map.
    if (tags_.empty())
        tags_ = parse_event_tags(Device::default_event_tags());
}

// splitmix64: tiny, and its output is fixed by the seed on every platform.
static uint64_t splitmix(uint64_t *state)
{
    // Only this addition changes the state, wrapping modulo 2^64; the mixing that follows works on
    // the copy z.
    uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

uint64_t Generator::next()
{
    return splitmix(&state_);
}

// Gives 0 to n - 1, and n must not be 0. The modulo favours low results slightly, which is
// negligible for the small ranges used here against 64 random bits.
uint32_t Generator::below(uint32_t n)
{
    return static_cast<uint32_t>(next() % n);
}

uint32_t Generator::kernel_below(uint32_t n)
{
    return static_cast<uint32_t>(splitmix(&kernel_state_) % n);
}

EntryOrigin Generator::next_origin(int32_t pid, int32_t tid)
{
    // Steps 0 to 39 ms per entry, so entries may share a millisecond but the millisecond clock
    // never runs backwards.
    clock_ms_ += below(40);
    EntryOrigin o;
    o.pid = pid;
    o.tid = tid;
    o.sec = static_cast<int32_t>(clock_ms_ / 1000);
    // The milliseconds within the second plus a random part below one millisecond. A remainder of
    // 25 gives 25000000 to 25999999, and the largest possible result is 999999999, still under a
    // full second.
    o.nsec = static_cast<int32_t>(clock_ms_ % 1000) * 1000000 + static_cast<int32_t>(below(1000000));
    return o;
}

// A pattern's '#' becomes a number and '@' a word.
static std::string fill_with(std::string_view pattern, const std::function<uint32_t(uint32_t)> &below)
{
    // Each placeholder gets a draw of its own: numbers from 0 to 4999, words from kWords. Inserted
    // text is not scanned again, so the word "@home" keeps its '@'.
    std::string out;
    for (char c : pattern) {
        if (c == '#')
            out += std::to_string(below(5000));
        else if (c == '@')
            out += kWords[below(count_of(kWords))];
        else
            out += c;
    }
    return out;
}

std::string Generator::fill(std::string_view pattern)
{
    return fill_with(pattern, [this](uint32_t n) { return below(n); });
}

// Shares the substitution with fill but passes kernel_below, so filling a kernel pattern leaves
// the entry sequence where it was.
std::string Generator::fill_kernel(std::string_view pattern)
{
    return fill_with(pattern, [this](uint32_t n) { return kernel_below(n); });
}

std::string Generator::stack_trace(const std::string &package)
{
    std::string t = "FATAL EXCEPTION: main\nProcess: " + package + ", PID: " + std::to_string(1000 + below(3000)) +
                    "\n" + kExceptions[below(count_of(kExceptions))];
    // With the three lines above, the 40 frames make a message of 43 lines that travels as one
    // entry.
    for (int i = 0; i < 40; i++) {
        const char *frame = kFrames[below(count_of(kFrames))];
        const char *file = std::strrchr(frame, '.') + 1;
        t += "\n\tat " + package + "." + frame + "(" + std::string(file) + ".java:" + std::to_string(20 + below(900)) +
             ")";
    }
    return t;
}

std::string Generator::long_message()
{
    // The target is 1000 to 3999 bytes. The loop runs past it by part of a word=number pair and
    // the final substr cuts back to exactly this length, often in the middle of a pair.
    size_t want = 1000 + below(3000);
    std::string m = "state dump:";
    while (m.size() < want)
        m += " " + std::string(kWords[below(count_of(kWords))]) + "=" + std::to_string(below(100000));
    return m.substr(0, want);
}

// Draws a priority, then the kind of message. On main, kinds 0 to 3 are crashes and 4 to 6 dumps;
// system and radio have no crashes, so there 0 to 6 are all dumps. Kinds 7 to 9 are long messages
// and the remaining 90 in 100 a filled pattern. Both out parameters are set on every path. Events
// are not meant to come here: they would get the main table.
std::string Generator::text_message(Stream s, int *priority, std::string *tag)
{
    const TagTalk *talk = kMainTalk;
    size_t n = count_of(kMainTalk);
    if (s == Stream::system) {
        talk = kSystemTalk;
        n = count_of(kSystemTalk);
    } else if (s == Stream::radio) {
        talk = kRadioTalk;
        n = count_of(kRadioTalk);
    }
    // Verbose and debug are the bulk of a device's log, fatal is rare.
    static constexpr int kPriorityWeights[] = {10, 30, 35, 12, 10, 3};   // V D I W E F
    // Walks the weights, subtracting each one passed. A pick of 45 passes 10 and 30, leaving 5,
    // which is below 35, so the priority is 4. The weights must add up to 100: with a smaller sum
    // a high pick would run off the end and yield priority 8.
    uint32_t pick = below(100);
    *priority = 2;
    for (int w : kPriorityWeights) {
        if (pick < static_cast<uint32_t>(w))
            break;
        pick -= static_cast<uint32_t>(w);
        (*priority)++;
    }
    uint32_t kind = below(100);
    if (s == Stream::main && kind < 4) {
        *priority = 6;
        *tag = "AndroidRuntime";
        // Indexes 0 and 1 of kWords, the two package names. The crash has replaced the priority
        // drawn above with 6.
        return stack_trace(kWords[below(2)]);
    }
    if (kind < 7) {
        *tag = "dumpsys";
        return "== @ ==\n" + fill("entries: #\npending: #\n\nlast error: @") + (below(2) ? "\n" : "");
    }
    if (kind < 10) {
        *tag = talk[below(static_cast<uint32_t>(n))].tag;
        return long_message();
    }
    const TagTalk &t = talk[below(static_cast<uint32_t>(n))];
    *tag = t.tag;
    return fill(t.pattern);
}

GeneratedEntry Generator::next_entry()
{
    uint32_t pick = below(100);
    // Out of 100 picks, 60 go to main, 15 to system, 10 to radio and the remaining 15 to events.
    Stream s = pick < 60 ? Stream::main : pick < 75 ? Stream::system : pick < 85 ? Stream::radio : Stream::events;
    return next_entry(s);
}

// Makes an int, a long, a string or a list, calling itself with depth + 1 for list items. From
// depth 2 on the list case is out of reach, which ends the recursion.
EventValue Generator::event_value(int depth)
{
    uint32_t kind = below(depth > 1 ? 3 : 4);   // lists nest two deep at most
    switch (kind) {
    case 0:
        // Keeps the low 32 bits of the draw, so negative values occur as often as positive ones.
        return EventValue::of_int(static_cast<int32_t>(next()));
    case 1:
        return EventValue::of_long(static_cast<int64_t>(next()));
    case 2:
        return EventValue::of_string(kWords[below(count_of(kWords))]);
    default:
        break;
    }
    std::vector<EventValue> items;
    uint32_t count = 1 + below(5);
    for (uint32_t i = 0; i < count; i++)
        items.push_back(event_value(depth + 1));
    // One list in ten gets an extra pair such as [7,nested], whatever its depth; inside a list at
    // depth 1 that makes a third level. A list thus has at most 6 items, far from the 255 that
    // of_list accepts.
    if (below(10) == 0)
        items.push_back(EventValue::of_list({EventValue::of_int(static_cast<int32_t>(below(10))),
                                             EventValue::of_string("nested")}));
    return EventValue::of_list(std::move(items));
}

GeneratedEntry Generator::next_entry(Stream s)
{
    const Process &p = kProcesses[below(count_of(kProcesses))];
    // A third of the entries come from the main thread, where tid equals pid; the others use pid +
    // 1 to pid + 40.
    int32_t tid = below(3) == 0 ? p.pid : p.pid + 1 + static_cast<int32_t>(below(40));
    if (s == Stream::events) {
        // Now and then a number the map does not know: shown as "[N]".
        uint32_t tag = below(12) == 0 ? 90000 + below(100) : tags_[below(static_cast<uint32_t>(tags_.size()))].number;
        // Built before next_origin is called, so the draws for the value come ahead of those for
        // the timestamp.
        EventValue v = event_value(0);
        return {s, event_entry(tag, v, next_origin(p.pid, tid), below(2) == 0)};
    }
    int priority;
    std::string tag;
    // Needs a statement of its own: it fills priority and tag, which must be set before they are
    // passed to text_entry.
    std::string message = text_message(s, &priority, &tag);
    return {s, text_entry(priority, tag, message, next_origin(p.pid, tid))};
}

std::string Generator::next_kmsg_line()
{
    // Moves on by less than a quarter of a second and never back, so the stamps of successive
    // lines do not decrease.
    uptime_us_ += kernel_below(250000);
    const KernelTalk &k = kKernelTalk[kernel_below(count_of(kKernelTalk))];
    char prefix[48];
    // Seconds are padded with spaces to five places and microseconds with zeros to six: level 6 at
    // 5123456 us gives "<6>[    5.123456] ".
    std::snprintf(prefix, sizeof(prefix), "<%d>[%5lld.%06lld] ", k.level, static_cast<long long>(uptime_us_ / 1000000),
                  static_cast<long long>(uptime_us_ % 1000000));
    return prefix + fill_kernel(k.pattern) + "\n";
}

}  // namespace sim
