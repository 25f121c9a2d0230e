// Local time on a device. A static binary on the device finds neither
// /etc/localtime nor TZ (init sets none), so its local time is UTC while the
// device's own tools show the user's zone. The zone's name is the property
// persist.sys.timezone; its rules are in the platform's time-zone bundle,
// one file holding the TZif record of every zone. The rule string at the
// end of a record (TZif version 2 and later) gives the zone's offsets and
// daylight-saving changes from today on, which is what TZ can hold; times
// before the zone's last change of rules do not matter to a log.
//
// The bundle is outside input: every offset and length in it is checked
// against the file before it is used, and only the rule string goes further.
#include "platform/time_zone.h"

#include "platform/cutils.h"
#include "platform/device.h"
#include "platform/getprop.h"
#include "platform/liblog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static constexpr const char *ZONE_PROPERTY = "persist.sys.timezone";

// An update of the zone rules, when one is installed, comes before the
// bundle of the system image.
static constexpr const char *bundle_paths[] = {
    "/data/misc/zoneinfo/current/tzdata",
    "/system/usr/share/zoneinfo/tzdata",
};

// The bundle: "tzdata" and the data version in 12 bytes, then the offsets
// of the index, the data and the zone table (big-endian 32 bits). An index
// entry: the zone name (NUL-padded), the start of its record counted from
// the data offset, the record's length and the zone's raw offset.
static constexpr size_t BUNDLE_HEADER_SIZE = 24;
static constexpr size_t INDEX_ENTRY_SIZE = 52;
static constexpr size_t ZONE_NAME_SIZE = 40;
static constexpr size_t INDEX_CHUNK = 32;   // entries read at a time

// A TZif header: "TZif", the version, 15 reserved bytes, then six counts.
static constexpr size_t TZIF_HEADER_SIZE = 44;
static constexpr size_t TZIF_COUNTS = 20;

static constexpr size_t RULE_SIZE = 128;   // longer than any rule in use

static uint32_t be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

// Exactly `len` bytes at `offset`, or -1.
static int read_at(int fd, void *buf, size_t len, uint64_t offset)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = pread(fd, (char *)buf + got, len - got, (off_t)(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        got += (size_t)n;
    }
    return 0;
}

// Whether an index entry's name field names `zone` (`len` bytes).
static bool names_zone(const unsigned char *field, const char *zone, size_t len)
{
    return memcmp(field, zone, len) == 0 && (len == ZONE_NAME_SIZE || field[len] == '\0');
}

// Finds the zone's record: its offset in the file and its length.
static TzLookup find_record(int fd, uint64_t file_size, const char *zone, uint64_t *offset, uint64_t *length)
{
    unsigned char header[BUNDLE_HEADER_SIZE];
    if (read_at(fd, header, sizeof header, 0) != 0 || memcmp(header, "tzdata", 6) != 0)
        return TZ_BAD_BUNDLE;
    uint64_t index = be32(header + 12);
    uint64_t data = be32(header + 16);
    if (index < BUNDLE_HEADER_SIZE || data < index || data > file_size)
        return TZ_BAD_BUNDLE;
    size_t zone_len = strnlen(zone, ZONE_NAME_SIZE + 1);
    if (zone_len == 0 || zone_len > ZONE_NAME_SIZE)
        return TZ_NO_ZONE;
    uint64_t count = (data - index) / INDEX_ENTRY_SIZE;
    unsigned char chunk[INDEX_CHUNK * INDEX_ENTRY_SIZE];
    for (uint64_t first = 0; first < count; first += INDEX_CHUNK) {
        size_t n = count - first < INDEX_CHUNK ? (size_t)(count - first) : INDEX_CHUNK;
        if (read_at(fd, chunk, n * INDEX_ENTRY_SIZE, index + first * INDEX_ENTRY_SIZE) != 0)
            return TZ_BAD_BUNDLE;
        for (size_t i = 0; i < n; i++) {
            const unsigned char *entry = chunk + i * INDEX_ENTRY_SIZE;
            if (!names_zone(entry, zone, zone_len))
                continue;
            *offset = data + be32(entry + ZONE_NAME_SIZE);
            *length = be32(entry + ZONE_NAME_SIZE + 4);
            return *offset + *length <= file_size ? TZ_FOUND : TZ_BAD_RECORD;
        }
    }
    return TZ_NO_ZONE;
}

// The bytes of the data block behind a TZif header whose transition times
// are `time_size` bytes wide.
static uint64_t tzif_block_size(const unsigned char *header, uint64_t time_size)
{
    const unsigned char *counts = header + TZIF_COUNTS;
    uint64_t isutcnt = be32(counts), isstdcnt = be32(counts + 4), leapcnt = be32(counts + 8);
    uint64_t timecnt = be32(counts + 12), typecnt = be32(counts + 16), charcnt = be32(counts + 20);
    return timecnt * (time_size + 1) + typecnt * 6 + charcnt + leapcnt * (time_size + 4) + isstdcnt + isutcnt;
}

static bool tzif_header_ok(const unsigned char *header)
{
    return memcmp(header, "TZif", 4) == 0;
}

// What TZ may be set to: a POSIX zone text (names, offsets, the change
// rules) and nothing that the C library would read as a file name, which a
// leading ':' or '/', or a "..", would make it.
static bool rule_ok(const char *rule)
{
    static constexpr char rule_chars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789<>+-:,./";
    char first = rule[0];
    bool starts_with_name = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') || first == '<';
    return starts_with_name && rule[strspn(rule, rule_chars)] == '\0' && strstr(rule, "..") == nullptr;
}

// The footer of the record: a line end, the rule string, a line end.
static TzLookup read_rule(int fd, uint64_t footer, uint64_t end, char *rule, size_t size)
{
    char text[RULE_SIZE + 1];
    size_t len = end - footer < sizeof text ? (size_t)(end - footer) : sizeof text;
    if (len < 2 || read_at(fd, text, len, footer) != 0 || text[0] != '\n')
        return TZ_BAD_RECORD;
    char *close = (char *)memchr(text + 1, '\n', len - 1);
    if (close == nullptr)
        return TZ_BAD_RULE;   // unterminated, or longer than any rule
    size_t rule_len = (size_t)(close - (text + 1));
    if (rule_len == 0)
        return TZ_NO_RULE;
    if (rule_len >= size)
        return TZ_BAD_RULE;
    memcpy(rule, text + 1, rule_len);
    rule[rule_len] = '\0';
    return rule_ok(rule) ? TZ_FOUND : TZ_BAD_RULE;
}

// A record holds a version 1 header and data, then (version 2 and later)
// the same again with 64-bit times, then the footer.
static TzLookup rule_from_record(int fd, uint64_t offset, uint64_t length, char *rule, size_t size)
{
    unsigned char header[TZIF_HEADER_SIZE];
    if (length < TZIF_HEADER_SIZE || read_at(fd, header, sizeof header, offset) != 0 || !tzif_header_ok(header))
        return TZ_BAD_RECORD;
    if (header[4] < '2')
        return TZ_NO_RULE;
    uint64_t second = TZIF_HEADER_SIZE + tzif_block_size(header, 4);
    if (second + TZIF_HEADER_SIZE > length || read_at(fd, header, sizeof header, offset + second) != 0 ||
        !tzif_header_ok(header))
        return TZ_BAD_RECORD;
    uint64_t footer = second + TZIF_HEADER_SIZE + tzif_block_size(header, 8);
    if (footer >= length)
        return TZ_BAD_RECORD;
    return read_rule(fd, offset + footer, offset + length, rule, size);
}

TzLookup tz_bundle_rule(int fd, const char *zone, char *rule, size_t size)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return TZ_NO_BUNDLE;
    if (zone == nullptr || rule == nullptr || size == 0)
        return TZ_NO_ZONE;
    uint64_t offset = 0;
    uint64_t length = 0;
    TzLookup found = find_record(fd, (uint64_t)st.st_size, zone, &offset, &length);
    if (found != TZ_FOUND)
        return found;
    return rule_from_record(fd, offset, length, rule, size);
}

static TzLookup rule_from_bundle(const char *bundle, const char *zone, char *rule, size_t size)
{
    char path[256];
    if (device_path(bundle, path, sizeof path) != 0)
        return TZ_NO_BUNDLE;
    // Non-blocking, so that a FIFO in the bundle's place cannot hang the open.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return TZ_NO_BUNDLE;
    TzLookup found = tz_bundle_rule(fd, zone, rule, size);
    close(fd);
    return found;
}

// Indexed by TzLookup.
static constexpr const char *lookup_texts[] = {
    "",
    "it cannot be read",
    "it is not a time-zone bundle",
    "the zone is not in it",
    "the zone's record is damaged",
    "the zone's record has no rule string",
    "the zone's rule string is not usable",
};
static_assert(sizeof lookup_texts / sizeof lookup_texts[0] == TZ_BAD_RULE + 1, "a text for every result");

// The zone last set, and its rule: the zone local time follows while TZ
// still holds that rule (UTC before any, on a device).
static char zone_in_use[PROPERTY_VALUE_MAX];
static char rule_in_use[RULE_SIZE];

static const char *local_zone_name(void)
{
    const char *tz = getenv("TZ");
    return zone_in_use[0] != '\0' && tz != nullptr && strcmp(tz, rule_in_use) == 0 ? zone_in_use : "UTC";
}

int time_zone_setup(const char *log_tag)
{
    char program[256];
    if (property_program(program, sizeof program) != 0)
        return 0;   // a host run with the environment's TZ
    char zone[PROPERTY_VALUE_MAX];
    if (property_get(ZONE_PROPERTY, zone, "") == 0) {
        __android_log_print(ANDROID_LOG_WARN, log_tag, "Time zone not set: %s is empty; line times stay in %s.",
                            ZONE_PROPERTY, local_zone_name());
        return -1;
    }
    // The message names the bundle that came furthest.
    TzLookup furthest = TZ_NO_BUNDLE;
    const char *furthest_bundle = bundle_paths[0];
    char rule[RULE_SIZE];
    for (const char *bundle : bundle_paths) {
        TzLookup found = rule_from_bundle(bundle, zone, rule, sizeof rule);
        if (found == TZ_FOUND && setenv("TZ", rule, 1) == 0) {
            tzset();
            memcpy(zone_in_use, zone, sizeof zone_in_use);
            memcpy(rule_in_use, rule, sizeof rule_in_use);
            return 0;
        }
        if (found >= furthest) {
            furthest = found;
            furthest_bundle = bundle;
        }
    }
    __android_log_print(ANDROID_LOG_WARN, log_tag, "Time zone %s not set from %s: %s; line times stay in %s.", zone,
                        furthest_bundle, lookup_texts[furthest], local_zone_name());
    return -1;
}
