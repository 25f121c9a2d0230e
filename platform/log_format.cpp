// Format handles, priority filtering and the logcat line formats.
//
// Each format is a row of a table: a prefix and a suffix written around
// every line of the message, spelled with one-letter field codes. The
// prefix and suffix are rendered once per entry, at its first line, and
// every later line copies them. Fields are written by hand (no printf), and
// the time stamp text is rebuilt only when the entry's second differs from
// the last one.
//
// Most entries fit the caller's buffer with room to spare, so the text is
// written there at once, line after line, each line first checked against
// the room left. Only text that may not fit is sized exactly, to choose
// between that buffer and a new allocation. The lines of a message of many
// lines after its first take a loop of their own: the prefix in one fixed
// move, the line with its newline as the suffix, the newlines found 64
// bytes at a time.
//
// Every layout has a formatter of its own, made from its field codes when
// this file is compiled: a one-line entry, nearly every entry, is written by
// straight code with what the layout needs decided in advance (the fields
// before the tag at fixed places when their values are usual), and takes
// the tag's length and the message's first line end from the decoder when it
// left them.
#include "platform/liblog.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "platform/decimal.h"
#include "platform/newline_bits.h"
#include "platform/short_copy.h"

// The writers of a line's parts, put together into one routine per layout.
#define LINE_PART static inline __attribute__((always_inline))

// "MM-DD HH:MM:SS.", the time stamp up to its milliseconds; every field of
// it has two digits, so the text always has this length.
constexpr size_t TIME_TEXT_LEN = 15;
constexpr size_t TAG_WIDTH = 8;   // the tag column, as "%-8s"

// The text of a usual pid or tid (0 to 99999) in its five places, kept
// for the ids seen last: a log is written by a few processes and threads at
// a time, so most ids of a line are found here and copied in one move. Slots
// go by the id's low bits; pids and tids share them, as the same number has
// the same text.
constexpr size_t ID_TEXT_SLOTS = 64;
struct id_text {
    int32_t id;     // -1 for an empty slot
    char text[8];   // five places, the blank after them, two bytes the next fields cover
    int32_t unused;   // sixteen bytes a slot: a slot's place is a shift of its index
};

struct AndroidLogFormat {
    AndroidLogPrintFormat print_format;
    android_LogPriority min_priority;
    // The last second broken down.
    bool time_valid;
    time_t time_sec;
    char time_text[TIME_TEXT_LEN];
    id_text ids[ID_TEXT_SLOTS];
};

// One entry as the field writers take it: the entry, its tag made safe to
// read and measured, and the time text of its second. Each writer takes
// from the entry only what its field shows.
struct entry_fields {
    const AndroidLogEntry *entry;
    const char *tag;
    size_t tag_len;
    const char *time;   // TIME_TEXT_LEN bytes
    id_text *ids;       // ID_TEXT_SLOTS of them
};

constexpr char priority_letters[] = "??VDIWEFS";

LINE_PART char priority_letter(android_LogPriority priority)
{
    return priority >= 0 && priority <= ANDROID_LOG_SILENT ? priority_letters[priority] : '?';
}

// The writers of the fields store without checking and return the end of
// what they wrote: the caller has made sure of the room, with the bounds of
// field_bound below.

// A number in at least `width` characters, as "%5ld" (pad ' ') or "%03ld"
// (pad '0', which goes between the sign and the digits). Never cut.
__attribute__((noinline)) static char *put_number(char *q, long value, size_t width, char pad)
{
    char digits[DECIMAL_DIGITS_MAX];
    char *end = digits + sizeof(digits);
    unsigned long mag = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
    char *d = decimal_before(end, mag);
    size_t n = (size_t)(end - d);
    size_t used = n + (value < 0 ? 1 : 0);
    size_t fill = used < width ? width - used : 0;
    if (pad == ' ') {
        memset(q, ' ', fill);
        q += fill;
    }
    if (value < 0)
        *q++ = '-';
    if (pad == '0') {
        memset(q, '0', fill);
        q += fill;
    }
    memcpy(q, d, n);
    return q + n;
}

// A pid or tid as "%5ld". The usual 0 to 99999 goes right-aligned behind
// four blanks, which its digits cover as far as they reach: the last two
// digits (or the one) at the end, the ones above them before, without a
// loop. Other values take the general way.
// A pid or tid of 0 to 99999 in its five places.
LINE_PART void put_usual_id(char *q, unsigned v)
{
    unsigned high = v / 100, low = v % 100;
    memcpy(q, "    ", 4);
    if (v < 10) {
        q[4] = (char)('0' + v);
    } else {
        put_two_digits(q + 3, low);
        if (high >= 100)
            q[0] = (char)('0' + high / 100);
        if (high >= 10)
            put_two_digits(q + 1, high % 100);
        else if (high > 0)
            q[2] = (char)('0' + high);
    }
}

LINE_PART char *put_id(char *q, long value)
{
    if ((unsigned long)value > 99999)
        return put_number(q, value, 5, ' ');
    put_usual_id(q, (unsigned)value);
    return q + 5;
}

// Milliseconds of 0 to 999 as "%03ld".
LINE_PART void put_usual_ms(char *q, unsigned ms)
{
    q[0] = (char)('0' + ms / 100);
    put_two_digits(q + 1, ms % 100);
}

// The time stamp and its milliseconds as "%03ld"; 0 to 999 directly.
LINE_PART char *put_time(char *q, const entry_fields *f)
{
    memcpy(q, f->time, TIME_TEXT_LEN);
    q += TIME_TEXT_LEN;
    long ms_value = f->entry->tv_nsec / 1000000;
    if ((unsigned long)ms_value > 999)
        return put_number(q, ms_value, 3, '0');
    put_usual_ms(q, (unsigned)ms_value);
    return q + 3;
}

// The tag as it is.
LINE_PART char *put_tag(char *q, const entry_fields *f)
{
    copy_short(q, f->tag, f->tag_len);
    return q + f->tag_len;
}

// The tag left-aligned in at least 8 characters, as "%-8s". A short tag is
// copied over eight blanks, so the padding needs no length of its own.
LINE_PART char *put_padded_tag(char *q, const entry_fields *f)
{
    if (f->tag_len >= TAG_WIDTH)
        return put_tag(q, f);
    memcpy(q, "        ", TAG_WIDTH);
    copy_short(q, f->tag, f->tag_len);
    return q + TAG_WIDTH;
}

// Field codes in the layouts; any other character stands for itself.
//   P priority letter      T tag, padded to 8     t tag as it is
//   I pid, right in 5      J tid, right in 5      M local time with ms
template <char Code>
LINE_PART char *put_field(char *q, const entry_fields *f)
{
    if constexpr (Code == 'P') {
        *q = priority_letter(f->entry->priority);
        return q + 1;
    } else if constexpr (Code == 'T') {
        return put_padded_tag(q, f);
    } else if constexpr (Code == 't') {
        return put_tag(q, f);
    } else if constexpr (Code == 'I') {
        return put_id(q, (long)f->entry->pid);
    } else if constexpr (Code == 'J') {
        return put_id(q, (long)f->entry->tid);
    } else if constexpr (Code == 'M') {
        return put_time(q, f);
    } else {
        *q = Code;
        return q + 1;
    }
}

// Each code writes at most the bytes below; a tag takes its own length, at
// least 8. A number never has more than DECIMAL_DIGITS_MAX bytes with its
// sign (a long is the widest), which is more than any width it is padded to.
constexpr size_t field_bound(char code)
{
    switch (code) {
    case 'T':
    case 't':
        return 0;
    case 'I':
    case 'J':
        return DECIMAL_DIGITS_MAX;
    case 'M':
        return TIME_TEXT_LEN + DECIMAL_DIGITS_MAX;
    default:
        return 1;
    }
}

constexpr size_t layout_length(const char *layout)
{
    size_t n = 0;
    while (layout[n] != '\0')
        n++;
    return n;
}

constexpr size_t bound_of(const char *layout)
{
    size_t n = 0;
    for (; *layout != '\0'; layout++)
        n += field_bound(*layout);
    return n;
}

constexpr size_t count_of(const char *layout, char a, char b)
{
    size_t n = 0;
    for (; *layout != '\0'; layout++)
        n += *layout == a || *layout == b;
    return n;
}

// Renders a prefix or suffix at `q` and returns its end.
using render_fn = char *(char *q, const entry_fields *f);

// A layout is turned into straight code when this file is compiled: one
// put_field per character, each chosen by its code, so no layout text is
// looked at while an entry is formatted.
template <const char *Layout, size_t... I>
LINE_PART char *render_codes(char *q, const entry_fields *f, std::index_sequence<I...>)
{
    (void)f;   // unused by a layout without fields
    ((q = put_field<Layout[I]>(q, f)), ...);
    return q;
}

template <const char *Layout>
static char *render(char *q, const entry_fields *f)
{
    return render_codes<Layout>(q, f, std::make_index_sequence<layout_length(Layout)>());
}

// The fields before a layout's tag take a fixed width when their values are
// usual ones (ids of up to five digits, milliseconds below 1000), as they
// nearly always are: each is then written at its own fixed place, with no
// field waiting for the end of the one before it.
constexpr size_t usual_width(char code)
{
    switch (code) {
    case 'I':
    case 'J':
        return 5;
    case 'M':
        return TIME_TEXT_LEN + 3;
    default:
        return 1;
    }
}

constexpr size_t fixed_run(const char *layout)
{
    size_t n = 0;
    while (layout[n] != '\0' && layout[n] != 'T' && layout[n] != 't')
        n++;
    return n;
}

constexpr size_t usual_offset(const char *layout, size_t fields)
{
    size_t at = 0;
    for (size_t i = 0; i < fields; i++)
        at += usual_width(layout[i]);
    return at;
}

constexpr bool run_has(const char *layout, char code)
{
    for (size_t i = 0; i < fixed_run(layout); i++)
        if (layout[i] == code)
            return true;
    return false;
}

// A slot is filled out of line: it is rare, and its divisions would take
// registers that the one-line path then has to save for every entry.
// The blank behind the id goes into the slot with it: the fixed run does
// not write a blank that follows an id again (id_carries_blank).
__attribute__((noinline, cold)) static void fill_id_slot(id_text *slot, unsigned v)
{
    put_usual_id(slot->text, v);
    slot->text[5] = ' ';
    slot->id = (int32_t)v;
}

// A usual id at its fixed place, from its slot when the slot holds it.
// Eight bytes go in one move: the id, a blank (covered by the field after
// the id when that is no blank) and two bytes of the fields after it,
// which are written later.
LINE_PART void put_known_id(char *q, id_text *ids, unsigned v)
{
    id_text *slot = &ids[v % ID_TEXT_SLOTS];
    if (__builtin_expect(slot->id != (int32_t)v, 0))
        fill_id_slot(slot, v);
    memcpy(q, slot->text, sizeof slot->text);
}

// The texts of the milliseconds 0 to 999, four bytes apart: the three
// digits and a byte that the field after them covers, so that each goes
// in one move of four bytes, with no division.
struct ms_text_table {
    char text[4000];
    constexpr ms_text_table() : text()
    {
        for (int i = 0; i < 1000; i++) {
            text[4 * i] = (char)('0' + i / 100);
            text[4 * i + 1] = (char)('0' + i / 10 % 10);
            text[4 * i + 2] = (char)('0' + i % 10);
        }
    }
};
inline constexpr ms_text_table ms_texts{};
static_assert(field_bound('M') >= TIME_TEXT_LEN + 4, "room for the milliseconds' fourth byte");

template <char Code>
LINE_PART void put_usual_field(char *q, const entry_fields *f, unsigned ms)
{
    if constexpr (Code == 'I') {
        put_known_id(q, f->ids, (unsigned)f->entry->pid);
    } else if constexpr (Code == 'J') {
        put_known_id(q, f->ids, (unsigned)f->entry->tid);
    } else if constexpr (Code == 'M') {
        memcpy(q, f->time, TIME_TEXT_LEN);
        memcpy(q + TIME_TEXT_LEN, ms_texts.text + 4 * ms, 4);
    } else {
        put_field<Code>(q, f);
    }
}

// Whether character `i` of a fixed run is a blank that the id before it
// brought from its slot.
constexpr bool id_carries_blank(const char *layout, size_t i)
{
    return i > 0 && layout[i] == ' ' && (layout[i - 1] == 'I' || layout[i - 1] == 'J');
}

template <const char *Layout, size_t I>
LINE_PART void put_usual_field_at(char *q, const entry_fields *f, unsigned ms)
{
    if constexpr (!id_carries_blank(Layout, I))
        put_usual_field<Layout[I]>(q + usual_offset(Layout, I), f, ms);
}

template <const char *Layout, size_t... I>
LINE_PART char *render_usual_run(char *q, const entry_fields *f, unsigned ms, std::index_sequence<I...>)
{
    (void)f;
    (void)ms;
    (put_usual_field_at<Layout, I>(q, f, ms), ...);
    return q + usual_offset(Layout, sizeof...(I));
}

template <const char *Layout, size_t Start, size_t... I>
LINE_PART char *render_from(char *q, const entry_fields *f, std::index_sequence<I...>)
{
    (void)f;
    ((q = put_field<Layout[Start + I]>(q, f)), ...);
    return q;
}

// Whether the values of a layout's fixed run are usual ones; the
// milliseconds, which the test needs, go to `ms`.
template <const char *Layout>
LINE_PART bool usual_values(const entry_fields *f, unsigned *ms)
{
    (void)f;
    *ms = 0;
    if constexpr (run_has(Layout, 'I') || run_has(Layout, 'J') || run_has(Layout, 'M')) {
        // Nanoseconds of 0 to 999999999 are the usual ones; their
        // milliseconds take a 32-bit division. Any other value goes the
        // general way, which writes the same text.
        unsigned long nsec = (unsigned long)f->entry->tv_nsec;
        *ms = (uint32_t)nsec / 1000000u;
        return (!run_has(Layout, 'I') || (unsigned long)(long)f->entry->pid <= 99999) &&
               (!run_has(Layout, 'J') || (unsigned long)(long)f->entry->tid <= 99999) &&
               (!run_has(Layout, 'M') || nsec <= 999999999ul);
    }
    return true;
}

// A prefix or suffix whose fixed run has usual values: the run at fixed
// places, the rest field after field.
template <const char *Layout>
LINE_PART char *render_usual(char *q, const entry_fields *f, unsigned ms)
{
    constexpr size_t run = fixed_run(Layout);
    q = render_usual_run<Layout>(q, f, ms, std::make_index_sequence<run>());
    return render_from<Layout, run>(q, f, std::make_index_sequence<layout_length(Layout) - run>());
}

// A prefix or suffix, its fixed run at fixed places when the values allow.
template <const char *Layout>
LINE_PART char *render_line_part(char *q, const entry_fields *f)
{
    unsigned ms;
    if (usual_values<Layout>(f, &ms))
        return render_usual<Layout>(q, f, ms);
    return render_codes<Layout>(q, f, std::make_index_sequence<layout_length(Layout)>());
}

// Formats one entry in one layout: android_log_formatLogLine once the
// format is known.
using format_fn = char *(AndroidLogFormat *format, char *default_buffer, size_t default_buffer_size,
                         const AndroidLogEntry *entry, size_t *out_length);

template <const char *Prefix, const char *Suffix, bool WholeMessage>
static char *format_any(AndroidLogFormat *format, char *default_buffer, size_t default_buffer_size,
                        const AndroidLogEntry *entry, size_t *out_length);
template <const char *Prefix, const char *Suffix>
static char *format_line(AndroidLogFormat *format, char *default_buffer, size_t default_buffer_size,
                         const AndroidLogEntry *entry, size_t *out_length);

struct format_layout {
    const char *name;
    render_fn *prefix;
    render_fn *suffix;
    format_fn *format;        // any entry
    format_fn *format_line;   // an entry of one line whose end is known
    bool whole_message;       // the message unchanged between prefix and suffix
};

template <const char *Prefix, const char *Suffix, bool WholeMessage = false>
constexpr format_layout make_layout(const char *name)
{
    static_assert(count_of(Prefix, 'T', 't') + count_of(Suffix, 'T', 't') <= 1, "one tag field at most");
    return {name,
            &render<Prefix>,
            &render<Suffix>,
            &format_any<Prefix, Suffix, WholeMessage>,
            WholeMessage ? &format_any<Prefix, Suffix, WholeMessage> : &format_line<Prefix, Suffix>,
            WholeMessage};
}

// The layouts, in the field codes of put_field. Each has a name of its own
// because a layout is a template argument of its writer.
constexpr char nothing[] = "";
constexpr char line_end[] = "\n";
constexpr char brief_prefix[] = "P/T(I): ";
constexpr char process_prefix[] = "P(I) ";
constexpr char process_suffix[] = "  (t)\n";
constexpr char tag_prefix[] = "P/T: ";
constexpr char thread_prefix[] = "P(I:J) ";
constexpr char time_prefix[] = "M P/T(I): ";
constexpr char threadtime_prefix[] = "M I J P T: ";
constexpr char long_prefix[] = "[ M I:J P/T ]\n";
constexpr char long_suffix[] = "\n\n";

// Indexed by AndroidLogPrintFormat.
constexpr format_layout layouts[] = {
    make_layout<nothing, nothing>(nullptr),   // FORMAT_OFF
    make_layout<brief_prefix, line_end>("brief"),
    make_layout<process_prefix, process_suffix>("process"),
    make_layout<tag_prefix, line_end>("tag"),
    make_layout<thread_prefix, line_end>("thread"),
    make_layout<nothing, line_end>("raw"),
    make_layout<time_prefix, line_end>("time"),
    make_layout<threadtime_prefix, line_end>("threadtime"),
    make_layout<long_prefix, long_suffix, true>("long"),
};
constexpr size_t LAYOUT_COUNT = sizeof(layouts) / sizeof(layouts[0]);
static_assert(LAYOUT_COUNT == FORMAT_LONG + 1, "one layout per print format");

AndroidLogFormat *android_log_format_new(void)
{
    AndroidLogFormat *format = (AndroidLogFormat *)calloc(1, sizeof(*format));
    if (format == nullptr)
        return nullptr;
    format->print_format = FORMAT_BRIEF;
    format->min_priority = ANDROID_LOG_VERBOSE;
    for (id_text &slot : format->ids)
        slot.id = -1;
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
    if (format != nullptr && value > FORMAT_OFF && (size_t)value < LAYOUT_COUNT) {
        format->print_format = print_format;
        // Set again when the configuration is applied again, which is also
        // when local time may have changed: the last second's text goes.
        format->time_valid = false;
    }
}

int android_log_shouldPrintLine(AndroidLogFormat *format, const char *tag, android_LogPriority priority)
{
    (void)tag;   // no tag rules: the daemon sets none
    return format != nullptr && priority >= format->min_priority;
}

__attribute__((noinline)) static void break_down_time(AndroidLogFormat *format, time_t sec)
{
    // "%m-%d %H:%M:%S." by hand: localtime gives every field in 0..60, so
    // each is two digits (the modulo only keeps a broken libc in the table).
    struct tm tm;
    char *t = format->time_text;
    if (localtime_r(&sec, &tm) != nullptr) {
        put_two_digits(t, (unsigned)(tm.tm_mon + 1) % 100);
        put_two_digits(t + 3, (unsigned)tm.tm_mday % 100);
        put_two_digits(t + 6, (unsigned)tm.tm_hour % 100);
        put_two_digits(t + 9, (unsigned)tm.tm_min % 100);
        put_two_digits(t + 12, (unsigned)tm.tm_sec % 100);
    } else {
        memcpy(t, "00-00 00:00:00", 14);
    }
    t[2] = '-';
    t[5] = ' ';
    t[8] = ':';
    t[11] = ':';
    t[14] = '.';
    format->time_sec = sec;
    format->time_valid = true;
}

// The time text of the entry's second, broken down again only when the
// second is not the last one's.
LINE_PART void refresh_time(AndroidLogFormat *format, time_t sec)
{
    if (!format->time_valid || format->time_sec != sec)
        break_down_time(format, sec);
}

// A prefix or suffix: rendered where it is first put, copied from there
// for every later line.
struct piece {
    render_fn *render;
    const char *text;   // null until rendered
    size_t len;
};

static char *put_piece(char *q, piece *p, const entry_fields *f)
{
    if (p->text == nullptr) {
        char *end = p->render(q, f);
        p->text = q;
        p->len = (size_t)(end - q);
        return end;
    }
    if (p->len == 1)   // most suffixes are "\n"
        *q = *p->text;
    else
        memcpy(q, p->text, p->len);
    return q + p->len;
}

// One entry on its way into text. The message is written line by line from
// `line` on (the message wrapped whole is one line); `nl` is the newline that
// ends that line, or null for the last.
struct format_job {
    entry_fields f;
    piece prefix;
    piece suffix;
    // The most bytes prefix and suffix take together, exact once rendered.
    size_t bound;
    const char *stop;   // the end of the message
    const char *line;
    const char *nl;
    bool more;          // lines remain to be written
};

// A prefix of up to this many bytes is copied for every line in one move
// of this fixed size where moves are wide, which costs less than a call of
// memcpy; the bytes past the prefix land where the line is copied next.
constexpr size_t PREFIX_MOVE = 64;

// The prefix as four 16-byte values rather than an array of bytes, which
// the compiler can keep in registers across the lines.
typedef char move16 __attribute__((vector_size(16)));
struct prefix_move {
    move16 part[PREFIX_MOVE / 16];
};

// The lines that end in a newline, once the prefix is rendered and when the
// suffix is that newline (every layout but "process"): each is the prefix
// and the line copied with its newline, while the prefix's whole move and
// the line surely fit. The writers below stop at the last line when it has
// no newline (`nl` null), at a line that may not fit, and at the end (`more`
// false); the general step of put_lines takes over from there.
struct newline_lines {
    prefix_move prefix;
    size_t prefix_len;
    // Every line starts before this, PREFIX_MOVE + prefix_len before the
    // buffer's end: a line of n bytes at q fits when prefix_len + n <
    // last_start - q, which keeps the next start before it too, and leaves
    // the room of a prefix's whole move behind every line.
    const char *last_start;
    const char *stop;
};

// Puts the line up to its newline `nl` at `*q` when it fits.
LINE_PART bool put_newline_line(const newline_lines *w, char **q, const char **line, const char *nl)
{
    size_t n = (size_t)(nl + 1 - *line);
    if (w->prefix_len + n >= (size_t)(w->last_start - *q))
        return false;
#if WIDE_MOVES
    for (size_t i = 0; i < PREFIX_MOVE / 16; i++)
        memcpy(*q + 16 * i, &w->prefix.part[i], 16);
    // The room behind the line holds a prefix's whole move: a line moves
    // whole in one fixed move of 64 or 128 bytes, when the message has as
    // many from the line on, and what lands past it is written over next.
    size_t left = (size_t)(w->stop - *line);
    if (n <= PREFIX_MOVE && left >= PREFIX_MOVE)
        memcpy(*q + w->prefix_len, *line, PREFIX_MOVE);
    else if (n <= 2 * PREFIX_MOVE && left >= 2 * PREFIX_MOVE)
        memcpy(*q + w->prefix_len, *line, 2 * PREFIX_MOVE);
    else
        copy_line(*q + w->prefix_len, *line, n);
#else
    memcpy(*q, &w->prefix, w->prefix_len);
    memcpy(*q + w->prefix_len, *line, n);
#endif
    *q += w->prefix_len + n;
    *line = nl + 1;
    return true;
}

// Each newline found by its own memchr.
LINE_PART char *put_lines_by_memchr(const newline_lines *w, char *q, const char **line_at, const char **nl_at,
                                    bool *more)
{
    const char *line = *line_at;
    const char *nl = *nl_at;
    while (put_newline_line(w, &q, &line, nl)) {
        if (line == w->stop) {
            *more = false;
            break;
        }
        nl = (const char *)memchr(line, '\n', (size_t)(w->stop - line));
        if (nl == nullptr)
            break;
    }
    *line_at = line;
    *nl_at = nl;
    return q;
}

#if NEWLINE_BITS
// The newlines after the first found a block of 64 bytes at a time, for
// text of at least a block after the first line. The last block ends at
// `stop` and may begin before the end of the one ahead of it, whose bits it
// drops.
LINE_PART char *put_lines_by_blocks(const newline_lines *w, char *q, const char **line_at, const char **nl_at,
                                    bool *more)
{
    const char *line = *line_at;
    const char *nl = *nl_at;
    const char *stop = w->stop;
    bool fits = put_newline_line(w, &q, &line, nl);
    const char *block = line;
    uint64_t bits = fits ? newline_bits(block) : 0;
    while (fits) {
        while (bits != 0) {
            nl = block + (unsigned)__builtin_ctzll(bits);
            bits &= bits - 1;
            fits = put_newline_line(w, &q, &line, nl);
            if (!fits)
                break;
        }
        size_t left = (size_t)(stop - block);
        if (!fits || left <= NEWLINE_BLOCK)
            break;
        block += NEWLINE_BLOCK;
        left -= NEWLINE_BLOCK;
        bits = left >= NEWLINE_BLOCK ? newline_bits(block)
                                     : newline_bits(stop - NEWLINE_BLOCK) >> (NEWLINE_BLOCK - left);
    }
    if (fits) {
        nl = nullptr;
        *more = line != stop;
    }
    *line_at = line;
    *nl_at = nl;
    return q;
}
#endif

// Writes the lines that are left at `q`, each only when it surely fits
// before `limit` with a byte to spare for the terminator. Returns where the
// text stopped; `job->more` is false once every line is written.
static char *put_lines(format_job *job, char *q, const char *limit)
{
    // The job's place in the message is kept in locals while the lines go
    // out, since every store of text could otherwise be one into the job.
    const char *line = job->line;
    const char *nl = job->nl;
    const char *stop = job->stop;
    size_t bound = job->bound;
    bool more = job->more;
    while (more) {
        // After the first line, lines that end in a newline go the quick
        // way while the prefix is short and the buffer's end is far.
        if (nl != nullptr && job->prefix.text != nullptr && job->prefix.len <= PREFIX_MOVE &&
            job->suffix.len == 1 && *job->suffix.text == '\n' &&
            (size_t)(limit - q) > PREFIX_MOVE + job->prefix.len) {
            newline_lines w = {{}, job->prefix.len, limit - PREFIX_MOVE - job->prefix.len, stop};
            memcpy(&w.prefix, job->prefix.text, job->prefix.len);
#if NEWLINE_BITS
            if ((size_t)(stop - (nl + 1)) >= NEWLINE_BLOCK)
                q = put_lines_by_blocks(&w, q, &line, &nl, &more);
            else
#endif
                q = put_lines_by_memchr(&w, q, &line, &nl, &more);
            if (!more)
                break;
        }
        const char *line_end = nl != nullptr ? nl : stop;
        size_t n = (size_t)(line_end - line);
        size_t room = (size_t)(limit - q);
        if (bound >= room || n >= room - bound)
            break;
        q = put_piece(q, &job->prefix, &job->f);
        if (n > 0)   // an empty message may have no text at all
            memcpy(q, line, n);
        q = put_piece(q + n, &job->suffix, &job->f);
        bound = job->prefix.len + job->suffix.len;
        // A newline at the very end closes the last line and opens none.
        if (nl == nullptr || nl + 1 == stop) {
            more = false;
        } else {
            line = nl + 1;
            nl = (const char *)memchr(line, '\n', (size_t)(stop - line));
        }
    }
    job->line = line;
    job->nl = nl;
    job->bound = bound;
    job->more = more;
    return q;
}

static size_t count_newlines(const char *from, const char *stop)
{
    size_t n = 0;
#if NEWLINE_BITS
    // A bit cleared at a time: lines have dozens of bytes, so a block holds
    // one or two, and a popcount is a call where the processor may lack it.
    for (; (size_t)(stop - from) >= NEWLINE_BLOCK; from += NEWLINE_BLOCK)
        for (uint64_t bits = newline_bits(from); bits != 0; bits &= bits - 1)
            n++;
#endif
    for (const char *p = from; p < stop && (p = (const char *)memchr(p, '\n', (size_t)(stop - p))) != nullptr; p++)
        n++;
    return n;
}

// Bytes of the lines left, with prefix and suffix rendered; false when the
// count does not fit a size_t.
static bool rest_size(const format_job *job, size_t *total)
{
    if (!job->more) {
        *total = 0;
        return true;
    }
    // Without a newline (always so for the message wrapped whole) what is
    // left is one line.
    size_t bytes = (size_t)(job->stop - job->line);
    size_t newlines = 0, lines = 1;
    if (job->nl != nullptr) {
        newlines = 1 + count_newlines(job->nl + 1, job->stop);
        lines = newlines + (job->stop[-1] != '\n' ? 1 : 0);
    }
    return !__builtin_mul_overflow(lines, job->bound, total) &&
           !__builtin_add_overflow(*total, bytes - newlines, total);
}

// The text and its terminator at `out`, which has room for exactly that.
static size_t finish_in(format_job *job, char *out, char *q, size_t total)
{
    char *end = put_lines(job, q, out + total + 1);
    *end = '\0';
    return (size_t)(end - out);
}

// Text that may not fit the default buffer, none of it written yet: the
// prefix and suffix are rendered into scratch space to learn their lengths,
// the text is sized exactly and goes into the default buffer if it fits
// there with its terminator, or else into a new allocation.
static char *format_sized(format_job *job, char *default_buffer, size_t default_buffer_size, size_t *length)
{
    char small[256];
    char *scratch = small;
    if (job->bound > sizeof(small)) {
        scratch = (char *)malloc(job->bound);   // only for tags of hundreds of bytes
        if (scratch == nullptr)
            return nullptr;
    }
    put_piece(put_piece(scratch, &job->prefix, &job->f), &job->suffix, &job->f);
    job->bound = job->prefix.len + job->suffix.len;

    char *out = nullptr;
    size_t total;
    if (rest_size(job, &total) && total != SIZE_MAX) {
        out = default_buffer;
        if (out == nullptr || total >= default_buffer_size)
            out = (char *)malloc(total + 1);
        if (out != nullptr)
            *length = finish_in(job, out, out, total);
    }
    if (scratch != small)
        free(scratch);
    return out;
}

// The default buffer filled up after some lines, sized exactly: the text
// cannot fit there. It moves to a new allocation, of the lines written and
// those left.
static char *move_to_allocation(format_job *job, const char *written, size_t written_len, size_t *length)
{
    size_t rest, total;
    if (!rest_size(job, &rest) || __builtin_add_overflow(written_len, rest, &total) || total == SIZE_MAX)
        return nullptr;
    char *out = (char *)malloc(total + 1);
    if (out == nullptr)
        return nullptr;
    memcpy(out, written, written_len);
    *length = finish_in(job, out, out + written_len, total);
    return out;
}

// Any text at all: lines one after the other into the default buffer while
// they surely fit, and the text sized exactly when they may not. Kept out
// of line, so that the registers and stack of all this do not weigh on the
// one-line entries, which never come here.
__attribute__((noinline)) static char *format_lines(format_job *job, char *default_buffer,
                                                    size_t default_buffer_size, size_t *length)
{
    char *q = default_buffer;
    if (default_buffer != nullptr)
        q = put_lines(job, default_buffer, default_buffer + default_buffer_size);
    // Done, and room for the terminator even when there was no line.
    if (q != nullptr && !job->more && q < default_buffer + default_buffer_size) {
        *q = '\0';
        *length = (size_t)(q - default_buffer);
        return default_buffer;
    }
    if (job->prefix.text != nullptr)
        return move_to_allocation(job, default_buffer, (size_t)(q - default_buffer), length);
    return format_sized(job, default_buffer, default_buffer_size, length);
}

// The message's first newline, or null when it has none; the one that the
// decoder found when it left it, which is checked to be one.
static const char *first_newline(const char *message, size_t len, const char *known)
{
    const char *stop = message + len;
    if (known == stop)
        return nullptr;
    if (known != nullptr && known >= message && known < stop && *known == '\n')
        return known;
    return (const char *)memchr(message, '\n', len);
}

// The fields of an entry, its tag made safe to read and measured.
LINE_PART entry_fields fields_of(AndroidLogFormat *format, const AndroidLogEntry *entry)
{
    const char *tag = entry->tag != nullptr ? entry->tag : "";
    size_t tag_len = entry->tag != nullptr && entry->tagLen != 0 ? entry->tagLen : strlen(tag);
    return {entry, tag, tag_len, format->time_text, format->ids};
}

// Text of many lines, or text that may not fit the default buffer. Kept
// out of line with all its state, so that none of it weighs on the one-line
// entries, which never come here.
__attribute__((noinline)) static char *format_job_text(const format_layout *layout, const entry_fields *f,
                                                       size_t bound, const char *nl, char *default_buffer,
                                                       size_t default_buffer_size, size_t *out_length)
{
    const AndroidLogEntry *entry = f->entry;
    const char *message = entry->message;
    size_t len = entry->messageLen;
    bool any_line = layout->whole_message || len > 0;
    format_job job = {*f, {layout->prefix, nullptr, 0}, {layout->suffix, nullptr, 0}, bound, message + len, message,
                      nl, any_line};
    size_t length = 0;
    char *out = format_lines(&job, default_buffer, default_buffer_size, &length);
    if (out != nullptr && out_length != nullptr)
        *out_length = length;
    return out;
}

// Any entry in one layout.
template <const char *Prefix, const char *Suffix, bool WholeMessage>
__attribute__((noinline)) static char *format_any(AndroidLogFormat *format, char *default_buffer,
                                                  size_t default_buffer_size, const AndroidLogEntry *entry,
                                                  size_t *out_length)
{
    constexpr bool timed = count_of(Prefix, 'M', 'M') + count_of(Suffix, 'M', 'M') > 0;
    constexpr bool tagged = count_of(Prefix, 'T', 't') + count_of(Suffix, 'T', 't') > 0;
    if constexpr (timed)
        refresh_time(format, entry->tv_sec);

    entry_fields f = fields_of(format, entry);
    size_t bound = bound_of(Prefix) + bound_of(Suffix);
    if (tagged && __builtin_add_overflow(bound, f.tag_len > TAG_WIDTH ? f.tag_len : TAG_WIDTH, &bound))
        return nullptr;
    const char *message = entry->message;
    size_t len = entry->messageLen;
    // Cut into lines, an empty message has none; wrapped whole, it is one.
    const char *nl = !WholeMessage && len > 0 ? first_newline(message, len, entry->firstLineEnd) : nullptr;

    // Most entries are one line that fits the default buffer with room to
    // spare: written there at once, without the bookkeeping of many lines.
    if (nl == nullptr && (len > 0 || WholeMessage) && default_buffer != nullptr && bound < default_buffer_size &&
        len < default_buffer_size - bound) {
        char *q = render_line_part<Prefix>(default_buffer, &f);
        if (len > 0)   // an empty message may have no text at all
            memcpy(q, message, len);
        q = render_line_part<Suffix>(q + len, &f);
        *q = '\0';
        if (out_length != nullptr)
            *out_length = (size_t)(q - default_buffer);
        return default_buffer;
    }
    return format_job_text(&layouts[format->print_format], &f, bound, nl, default_buffer, default_buffer_size,
                           out_length);
}

// The usual entry, as the decoder leaves it, goes the shortest way: one line
// whose end (message + messageLen, the caller has seen to that) and tag
// length the decoder found, of the second formatted last, with usual values,
// that fits the default buffer. Everything else is left to format_any, as a
// tail call, so that this path has none of the general one's checks and
// calls nothing but memcpy, last, with only the buffer needed after it.
template <const char *Prefix, const char *Suffix>
static char *format_line(AndroidLogFormat *format, char *default_buffer, size_t default_buffer_size,
                         const AndroidLogEntry *entry, size_t *out_length)
{
    constexpr bool timed = count_of(Prefix, 'M', 'M') + count_of(Suffix, 'M', 'M') > 0;
    constexpr bool tagged = count_of(Prefix, 'T', 't') + count_of(Suffix, 'T', 't') > 0;
    const char *message = entry->message;
    size_t len = entry->messageLen;
    if (entry->tag != nullptr && entry->tagLen != 0 && default_buffer != nullptr &&
        (!timed || (format->time_valid && format->time_sec == entry->tv_sec))) {
        entry_fields f = {entry, entry->tag, entry->tagLen, format->time_text, format->ids};
        constexpr size_t fixed = bound_of(Prefix) + bound_of(Suffix);
        size_t tag_room = !tagged ? 0 : f.tag_len > TAG_WIDTH ? f.tag_len : TAG_WIDTH;
        unsigned prefix_ms, suffix_ms;
        // Each part is held against what the parts before it leave of the
        // buffer, so that no sum of them can overflow.
        if (fixed < default_buffer_size && tag_room < default_buffer_size - fixed &&
            len < default_buffer_size - fixed - tag_room && usual_values<Prefix>(&f, &prefix_ms) &&
            usual_values<Suffix>(&f, &suffix_ms)) {
            char *q = render_usual<Prefix>(default_buffer, &f, prefix_ms);
            char *end = render_usual<Suffix>(q + len, &f, suffix_ms);
            *end = '\0';
            if (out_length != nullptr)
                *out_length = (size_t)(end - default_buffer);
            memcpy(q, message, len);
            return default_buffer;
        }
    }
    return format_any<Prefix, Suffix, false>(format, default_buffer, default_buffer_size, entry, out_length);
}

char *android_log_formatLogLine(AndroidLogFormat *format, char *default_buffer, size_t default_buffer_size,
                                const AndroidLogEntry *entry, size_t *out_length)
{
    if (format == nullptr || entry == nullptr || (entry->message == nullptr && entry->messageLen > 0))
        return nullptr;
    const format_layout &layout = layouts[format->print_format];
    // One line that the decoder measured, nearly every entry, or any other.
    if (entry->messageLen > 0 && entry->firstLineEnd == entry->message + entry->messageLen)
        return layout.format_line(format, default_buffer, default_buffer_size, entry, out_length);
    return layout.format(format, default_buffer, default_buffer_size, entry, out_length);
}
