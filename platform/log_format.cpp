// Format handles, priority filtering and the logcat line formats.
//
// Each format is a row of a table: a prefix and a suffix written around
// every line of the message, spelled with one-letter field codes. The
// prefix and suffix are rendered once per entry, and every line copies
// them. Fields are written by hand (no printf per line), and the time stamp
// text is rebuilt only when the entry's second differs from the last one.
#include "platform/liblog.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

struct AndroidLogFormat {
    AndroidLogPrintFormat print_format;
    android_LogPriority min_priority;
    // The last second broken down, as "MM-DD HH:MM:SS".
    bool time_valid;
    time_t time_sec;
    size_t time_len;
    char time_text[32];
};

// Field codes in the layouts; any other character stands for itself.
//   P priority letter      T tag, padded to 8     t tag as it is
//   I pid, right in 5      J tid, right in 5      M local time with ms
struct format_layout {
    const char *name;
    const char *prefix;
    const char *suffix;
    bool timed;           // uses M: the time text must be current
    bool whole_message;   // the message unchanged between prefix and suffix
};

// Indexed by AndroidLogPrintFormat.
constexpr format_layout layouts[] = {
    {nullptr, "", "", false, false},   // FORMAT_OFF
    {"brief", "P/T(I): ", "\n", false, false},
    {"process", "P(I) ", "  (t)\n", false, false},
    {"tag", "P/T: ", "\n", false, false},
    {"thread", "P(I:J) ", "\n", false, false},
    {"raw", "", "\n", false, false},
    {"time", "M P/T(I): ", "\n", true, false},
    {"threadtime", "M I J P T: ", "\n", true, false},
    {"long", "[ M I:J P/T ]\n", "\n\n", true, true},
};
constexpr size_t LAYOUT_COUNT = sizeof(layouts) / sizeof(layouts[0]);
static_assert(LAYOUT_COUNT == FORMAT_LONG + 1, "one layout per print format");

constexpr char priority_letters[] = "??VDIWEFS";

static char priority_letter(android_LogPriority priority)
{
    return priority >= 0 && priority <= ANDROID_LOG_SILENT ? priority_letters[priority] : '?';
}

AndroidLogFormat *android_log_format_new(void)
{
    AndroidLogFormat *format = (AndroidLogFormat *)calloc(1, sizeof(*format));
    if (format == nullptr)
        return nullptr;
    format->print_format = FORMAT_BRIEF;
    format->min_priority = ANDROID_LOG_VERBOSE;
    return format;
}

void android_log_format_free(AndroidLogFormat *format)
{
    free(format);
}

AndroidLogPrintFormat android_log_formatFromString(const char *name)
{
    if (name == nullptr)
        return FORMAT_OFF;
    for (size_t i = 1; i < LAYOUT_COUNT; i++)
        if (strcmp(name, layouts[i].name) == 0)
            return (AndroidLogPrintFormat)i;
    return FORMAT_OFF;
}

void android_log_setPrintFormat(AndroidLogFormat *format, AndroidLogPrintFormat print_format)
{
    int value = (int)print_format;
    if (format != nullptr && value > FORMAT_OFF && (size_t)value < LAYOUT_COUNT)
        format->print_format = print_format;
}

int android_log_shouldPrintLine(AndroidLogFormat *format, const char *tag, android_LogPriority priority)
{
    (void)tag;   // no tag rules: the daemon sets none
    return format != nullptr && priority >= format->min_priority;
}

static void refresh_time(AndroidLogFormat *format, time_t sec)
{
    if (format->time_valid && format->time_sec == sec)
        return;
    struct tm tm;
    size_t n = 0;
    if (localtime_r(&sec, &tm) != nullptr)
        n = strftime(format->time_text, sizeof(format->time_text), "%m-%d %H:%M:%S", &tm);
    if (n == 0) {
        static constexpr char unknown[] = "00-00 00:00:00";
        memcpy(format->time_text, unknown, sizeof(unknown));
        n = sizeof(unknown) - 1;
    }
    format->time_len = n;
    format->time_sec = sec;
    format->time_valid = true;
}

// The values of one entry's fields.
struct entry_fields {
    char priority;
    const char *tag;
    size_t tag_len;
    long pid;
    long tid;
    long ms;
    const char *time;
    size_t time_len;
};

// Counts every byte and stores those that fit in `cap`. The text is whole
// when the count is at most `cap`; otherwise only the count is of use.
struct text_writer {
    char *out;
    size_t cap;
    size_t len;
};

static void put_bytes(text_writer *w, const char *bytes, size_t n)
{
    if (w->len <= w->cap && n <= w->cap - w->len)
        memcpy(w->out + w->len, bytes, n);
    w->len += n;
}

static void put_fill(text_writer *w, char ch, size_t n)
{
    if (w->len <= w->cap && n <= w->cap - w->len)
        memset(w->out + w->len, ch, n);
    w->len += n;
}

// `text` left-aligned in at least `width` characters, as "%-8s".
static void put_padded(text_writer *w, const char *text, size_t n, size_t width)
{
    put_bytes(w, text, n);
    if (n < width)
        put_fill(w, ' ', width - n);
}

// A number in at least `width` characters, as "%5ld" (pad ' ') or "%03ld"
// (pad '0', which goes between the sign and the digits). Never cut.
static void put_number(text_writer *w, long value, size_t width, char pad)
{
    char digits[24];
    char *d = digits + sizeof(digits);
    unsigned long mag = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
    do {
        *--d = (char)('0' + mag % 10);
        mag /= 10;
    } while (mag != 0);
    size_t n = (size_t)(digits + sizeof(digits) - d);
    size_t used = n + (value < 0 ? 1 : 0);
    size_t fill = used < width ? width - used : 0;
    if (pad == ' ')
        put_fill(w, ' ', fill);
    if (value < 0)
        put_bytes(w, "-", 1);
    if (pad == '0')
        put_fill(w, '0', fill);
    put_bytes(w, d, n);
}

static void put_field(text_writer *w, char code, const entry_fields *f)
{
    switch (code) {
    case 'P':
        put_bytes(w, &f->priority, 1);
        break;
    case 'T':
        put_padded(w, f->tag, f->tag_len, 8);
        break;
    case 't':
        put_bytes(w, f->tag, f->tag_len);
        break;
    case 'I':
        put_number(w, f->pid, 5, ' ');
        break;
    case 'J':
        put_number(w, f->tid, 5, ' ');
        break;
    case 'M':
        put_bytes(w, f->time, f->time_len);
        put_bytes(w, ".", 1);
        put_number(w, f->ms, 3, '0');
        break;
    default:
        put_bytes(w, &code, 1);
        break;
    }
}

// Renders a prefix or suffix into `out` (`cap` bytes); returns its length,
// which may be more than `cap`.
static size_t render(char *out, size_t cap, const char *layout, const entry_fields *f)
{
    text_writer w = {out, cap, 0};
    for (const char *c = layout; *c != '\0'; c++)
        put_field(&w, *c, f);
    return w.len;
}

// A prefix or suffix rendered once into a small buffer, which is enough
// unless the tag is very long.
struct piece {
    char text[128];
    size_t len;
    const char *layout;
};

static void render_piece(piece *p, const char *layout, const entry_fields *f)
{
    p->layout = layout;
    p->len = render(p->text, sizeof(p->text), layout, f);
}

// Puts the piece at `q`: copied when it fit its buffer, else rendered again.
static char *place(char *q, const piece *p, const entry_fields *f)
{
    if (p->len <= sizeof(p->text))
        memcpy(q, p->text, p->len);
    else
        render(q, p->len, p->layout, f);
    return q + p->len;
}

static size_t count_newlines(const char *text, size_t len)
{
    size_t n = 0;
    const char *end = text + len;
    for (const char *p = text; (p = (const char *)memchr(p, '\n', (size_t)(end - p))) != nullptr; p++)
        n++;
    return n;
}

// Bytes of the whole text, or false when it cannot be sized.
static bool formatted_size(const format_layout *layout, size_t prefix_len, size_t suffix_len,
                           const char *message, size_t len, size_t *total)
{
    // The message wrapped whole has its header and ending even when it is
    // empty; cut into lines, an empty message has no line at all.
    if (layout->whole_message)
        return !__builtin_add_overflow(prefix_len + suffix_len, len, total);
    if (len == 0) {
        *total = 0;
        return true;
    }
    size_t newlines = count_newlines(message, len);
    // A newline at the very end closes the last line and opens none.
    size_t lines = newlines + (message[len - 1] != '\n' ? 1 : 0);
    size_t per_line;
    return !__builtin_add_overflow(prefix_len, suffix_len, &per_line) &&
           !__builtin_mul_overflow(lines, per_line, total) &&
           !__builtin_add_overflow(*total, len - newlines, total);
}

// Puts a piece behind every line: the first time from its buffer, then as
// a copy of that first one, which is whole even when the buffer was not.
static char *repeat(char *q, const piece *p, const char **first, const entry_fields *f)
{
    if (*first == nullptr) {
        *first = q;
        return place(q, p, f);
    }
    memcpy(q, *first, p->len);
    return q + p->len;
}

// Writes every line of the message between the prefix and the suffix.
static char *write_lines(char *out, const piece *prefix, const piece *suffix, const entry_fields *f,
                         const char *message, size_t len)
{
    char *q = out;
    const char *first_prefix = nullptr;
    const char *first_suffix = nullptr;
    const char *end = message + len;
    for (const char *line = message; line < end;) {
        const char *nl = (const char *)memchr(line, '\n', (size_t)(end - line));
        const char *line_end = nl != nullptr ? nl : end;
        q = repeat(q, prefix, &first_prefix, f);
        memcpy(q, line, (size_t)(line_end - line));
        q += line_end - line;
        q = repeat(q, suffix, &first_suffix, f);
        line = line_end + 1;
    }
    return q;
}

char *android_log_formatLogLine(AndroidLogFormat *format, char *default_buffer, size_t default_buffer_size,
                                const AndroidLogEntry *entry, size_t *out_length)
{
    if (format == nullptr || entry == nullptr || (entry->message == nullptr && entry->messageLen > 0))
        return nullptr;
    const format_layout *layout = &layouts[format->print_format];
    if (layout->timed)
        refresh_time(format, entry->tv_sec);

    const char *tag = entry->tag != nullptr ? entry->tag : "";
    entry_fields f = {priority_letter(entry->priority), tag, strlen(tag), (long)entry->pid, (long)entry->tid,
                      entry->tv_nsec / 1000000, format->time_text, format->time_len};
    piece prefix, suffix;
    render_piece(&prefix, layout->prefix, &f);
    render_piece(&suffix, layout->suffix, &f);
    const char *message = entry->message;
    size_t len = entry->messageLen;
    size_t total;
    if (!formatted_size(layout, prefix.len, suffix.len, message, len, &total) || total == SIZE_MAX)
        return nullptr;

    char *out = default_buffer;
    if (out == nullptr || total >= default_buffer_size) {
        out = (char *)malloc(total + 1);
        if (out == nullptr)
            return nullptr;
    }
    char *end = out;
    if (layout->whole_message) {
        end = place(out, &prefix, &f);
        if (len > 0)   // an empty message may have no text at all
            memcpy(end, message, len);
        end = place(end + len, &suffix, &f);
    } else if (len > 0) {
        end = write_lines(out, &prefix, &suffix, &f, message, len);
    }
    *end = '\0';
    if (out_length != nullptr)
        *out_length = (size_t)(end - out);
    return out;
}
