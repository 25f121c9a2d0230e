// Taking stored names apart and making them. Names on storage may be
// anything anyone wrote, so each is matched exactly, over its length and
// never past a directory entry's longest name, and a number is never
// converted where it could overflow.
#include "files/layout.h"

#include <stdio.h>
#include <string.h>

static int is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The strict comparison refuses a name that is nothing but the suffix, so ".gz" alone does not
// match and the length left after stripping is never 0.
static int ends_with(const char *name, size_t len, const char *suffix)
{
    size_t suffix_len = strlen(suffix);
    return len > suffix_len && memcmp(name + len - suffix_len, suffix, suffix_len) == 0;
}

// The stream whose working file the `len` bytes at `name` are, or -1.
static int working_stream(const char *name, size_t len)
{
    for (int s = 0; s < STREAM_COUNT; s++) {
        const char *file = stream_table[s].file;
        // Lengths are compared first, so memcmp never reads past the `len` bytes, which need not
        // end in a terminator.
        if (strlen(file) == len && memcmp(name, file, len) == 0)
            return s;
    }
    return -1;
}

// Digits as a number; -1 above INT32_MAX.
static int64_t digits_value(const char *digits, size_t len)
{
    int64_t value = 0;
    for (size_t i = 0; i < len; i++) {
        value = value * 10 + (digits[i] - '0');
        // Tested after each digit: the value before a step is at most INT32_MAX, so ten times it
        // plus 9 still fits in 64 bits however long the run is. An empty run gives 0.
        if (value > INT32_MAX)
            return -1;
    }
    return value;
}

// backup.<digits>.F over `len` bytes, F a working file.
static int parse_backup(const char *name, size_t len, StoredName *out)
{
    size_t prefix = sizeof BACKUP_PREFIX - 1;
    if (len <= prefix || memcmp(name, BACKUP_PREFIX, prefix) != 0)
        return -1;
    size_t at = prefix;
    while (at < len && is_digit(name[at]))
        at++;
    // Refuses a name with no digits after the prefix, and one that ends with its digits; `at >=
    // len` has to come before name[at] is read.
    if (at == prefix || at >= len || name[at] != '.')
        return -1;
    int stream = working_stream(name + at + 1, len - at - 1);
    if (stream < 0)
        return -1;
    out->kind = NAME_BACKUP;
    out->stream = stream;
    out->digits = name + prefix;
    out->digit_len = at - prefix;
    // A number too large to convert becomes -1 but the name still counts as a backup; its digits
    // stay available through `digits`, which points into the caller's name and lives only as long
    // as that does.
    out->number = digits_value(out->digits, out->digit_len);
    return 0;
}

int parse_file_name(const char *name, size_t len, StoredName *out)
{
    *out = {NAME_OTHER, -1, FORM_PLAIN, len, nullptr, 0, -1};
    if (name == nullptr || len > STORED_NAME_MAX)
        return -1;
    size_t plain_len = len;
    int form = FORM_PLAIN;
    // One suffix at most is taken off: "log.main.txt.gz" (15 bytes) leaves the 12 of
    // "log.main.txt", while "log.main.txt.gz.part" leaves "log.main.txt.gz", which is no working
    // file, and is refused.
    if (ends_with(name, len, COMPRESSED_SUFFIX)) {
        form = FORM_COMPRESSED;
        plain_len = len - (sizeof COMPRESSED_SUFFIX - 1);
    } else if (ends_with(name, len, TEMP_SUFFIX)) {
        form = FORM_TEMPORARY;
        plain_len = len - (sizeof TEMP_SUFFIX - 1);
    }
    int stream = working_stream(name, plain_len);
    if (stream >= 0) {
        out->kind = NAME_WORKING;
        out->stream = stream;
    } else if (parse_backup(name, plain_len, out) != 0) {
        return -1;
    }
    out->form = form;
    out->plain_len = plain_len;
    return 0;
}

int parse_file_name(const char *name, StoredName *out)
{
    // Looking one byte past the limit lets a longer name arrive as 256 bytes and be refused,
    // instead of being cut to 255 and perhaps accepted.
    return parse_file_name(name, name != nullptr ? strnlen(name, STORED_NAME_MAX + 1) : 0, out);
}

// Indexed by NameForm, so the order must follow that enum's values.
static constexpr const char *form_suffix[] = {"", COMPRESSED_SUFFIX, TEMP_SUFFIX};

static int fits(int n, size_t size)
{
    // snprintf returns the length it wanted to write, without the terminator, so a result equal to
    // `size` was already cut short. The sign is tested before the cast would turn a negative into
    // a huge size.
    return n >= 0 && size_t(n) < size ? 0 : -1;
}

int format_backup_name(char *out, size_t size, int64_t number, int stream, int form)
{
    // Both values index tables below, so they are checked before use.
    if (stream < 0 || stream >= STREAM_COUNT || form < FORM_PLAIN || form > FORM_TEMPORARY)
        return -1;
    return fits(snprintf(out, size, "%s%lld.%s%s", BACKUP_PREFIX, static_cast<long long>(number),
                         stream_table[stream].file, form_suffix[form]),
                size);
}

int format_form_name(char *out, size_t size, const char *name, int form)
{
    if (form < FORM_PLAIN || form > FORM_TEMPORARY)
        return -1;
    return fits(snprintf(out, size, "%s%s", name, form_suffix[form]), size);
}

// ---- archive sets ------------------------------------------------------------

static int holds(const char *name, size_t len, const char *part)
{
    size_t part_len = strlen(part);
    // Written as a sum because `len - part_len` would wrap round for a name shorter than the part.
    for (size_t at = 0; at + part_len <= len; at++) {
        if (memcmp(name + at, part, part_len) == 0)
            return 1;
    }
    return 0;
}

static int all_digits(const char *s, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        if (!is_digit(s[i]))
            return 0;
    }
    return len > 0;
}

// The caller must already know that both characters are digits.
static int two_digits(const char *s)
{
    return (s[0] - '0') * 10 + (s[1] - '0');
}

// "No.5_20140305070809": the time after the first underscore, the year
// unpadded (one to six digits).
static SetStamp parse_stamp(const char *name, size_t len)
{
    SetStamp s = {0, 0, 0, 0, 0, 0, 0};
    size_t mark = sizeof SET_MARK - 1;
    const void *bar = memchr(name, '_', len);
    if (len < mark || memcmp(name, SET_MARK, mark) != 0 || bar == nullptr)
        return s;
    size_t underscore = size_t(static_cast<const char *>(bar) - name);
    const char *t = name + underscore + 1;
    size_t t_len = len - underscore - 1;
    // Ten digits are month to second, so 11 to 16 leave one to six for the year, and the fixed
    // offsets below stay inside the name.
    if (underscore < mark || !all_digits(name + mark, underscore - mark) || !all_digits(t, t_len) || t_len < 11 ||
        t_len > 16)
        return s;
    // In "No.5_20140305070809" 14 digits follow the underscore: 4 make the year 2014, and the
    // rest, "0305070809", reads as 5 March, 07:08:09.
    size_t year_len = t_len - 10;
    s.year = int(digits_value(t, year_len));
    t += year_len;
    s.month = two_digits(t);
    s.day = two_digits(t + 2);
    s.hour = two_digits(t + 4);
    s.minute = two_digits(t + 6);
    s.second = two_digits(t + 8);
    // A field out of range clears only `known`; the numbers read stay in the stamp, so `known`
    // must be looked at first. Second 60 admits a leap second.
    s.known = s.month >= 1 && s.month <= 12 && s.day >= 1 && s.day <= 31 && s.hour <= 23 && s.minute <= 59 &&
              s.second <= 60;
    return s;
}

// The first run of digits, its value capped at INT32_MAX.
size_t first_digit_run(const char *name, size_t len, const char **digits)
{
    size_t start = 0;
    while (start < len && !is_digit(name[start]))
        start++;
    size_t end = start;
    while (end < len && is_digit(name[end]))
        end++;
    *digits = name + start;
    return end - start;
}

static void first_number(const char *name, size_t len, StoredSet *out)
{
    // The search starts at the front of the name, not after SET_MARK, so "2No.5" has the number 2.
    // Without digits, as in "last", the number is 0.
    out->digit_len = first_digit_run(name, len, &out->digits);
    int64_t value = digits_value(out->digits, out->digit_len);
    out->number = value < 0 ? INT32_MAX : int32_t(value);
}

int parse_set_name(const char *name, size_t len, StoredSet *out)
{
    *out = {SET_NONE, name, 0, 0, {0, 0, 0, 0, 0, 0, 0}};
    if (name == nullptr || len > STORED_NAME_MAX)
        return -1;
    size_t last_len = sizeof LAST_SET - 1;
    if (len == last_len && memcmp(name, LAST_SET, last_len) == 0)
        out->kind = SET_LAST;
    else if (holds(name, len, SET_MARK))
        out->kind = SET_NUMBERED;
    else
        return -1;
    first_number(name, len, out);
    // A stamp that cannot be read does not refuse the set; it only leaves `stamp.known` at 0.
    out->stamp = parse_stamp(name, len);
    return 0;
}

int parse_set_name(const char *name, StoredSet *out)
{
    return parse_set_name(name, name != nullptr ? strnlen(name, STORED_NAME_MAX + 1) : 0, out);
}

int format_set_name(char *out, size_t size, int64_t number, const struct tm &t)
{
    // The remainder keeps the number within ten digits: 2147483646 stays as it is and 2147483647
    // becomes 0.
    long sequence = static_cast<long>(number % SET_NUMBER_MODULUS);
    return fits(snprintf(out, size, "%s%ld_%d%02d%02d%02d%02d%02d", SET_MARK, sequence, t.tm_year + 1900,
                         t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec),
                size);
}
