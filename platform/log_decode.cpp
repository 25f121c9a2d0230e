// Decoding logger entries into AndroidLogEntry records. Payloads come from
// any process that can write to a logger device, so every length and count
// in them is checked against the payload before it is used.
#include "platform/liblog.h"
#include "platform/liblog_internal.h"

#include <string.h>

#include "platform/decimal.h"
#include "platform/short_copy.h"

static void fill_header_fields(const logger_entry *buf, AndroidLogEntry *entry)
{
    entry->tv_sec = buf->sec;
    entry->tv_nsec = buf->nsec;
    entry->pid = buf->pid;
    entry->tid = buf->tid;
}

// The end of a message that has lines, or that the driver cut short, from
// `from` on: its NUL, or for a cut message the last payload byte (none for
// no payload left at all). Out of line, so that the one-line entry, which
// never comes here, keeps the decoder small enough to be compiled into its
// caller where the library is linked in with it.
__attribute__((noinline)) static const char *message_end_from(const char *from, const char *message,
                                                               const char *end)
{
    const char *nul = (const char *)memchr(from, '\0', (size_t)(end - from));
    if (nul != nullptr)
        return nul;
    return end > message ? end - 1 : message;
}

// Text payload: priority byte, tag, NUL, message, NUL.
//
// A message that the driver cut short has no closing NUL. Its last payload
// byte then stands where the terminator would be and is left out of the
// message; the entry itself is never written to, so `message` is not
// terminated at `messageLen` in that case and users go by the length.
//
// A whole payload ends in a NUL, so one search for the first newline or
// NUL, which cannot run past that last byte, finds the message's end
// together with its first line's, and the formatter needs no search of its
// own. Only a message with lines looks on for its end. (32-bit ARM searches
// twice, see below.)
int android_log_processLogBuffer(struct logger_entry *buf, AndroidLogEntry *entry)
{
    size_t len = buf->len;
    if (len < 3)
        return -1;
    const char *payload = buf->msg;
    const char *end = payload + len;
    const char *tag = payload + 1;
    const char *tag_end = (const char *)memchr(tag, '\0', (size_t)(end - tag));
    if (tag_end == nullptr)
        return -1;
    const char *message = tag_end + 1;
    // Nothing fails from here on: what is known goes into the entry before
    // the search, which then need not keep it.
    fill_header_fields(buf, entry);
    entry->priority = (android_LogPriority)(uint8_t)payload[0];
    entry->tag = tag;
    entry->tagLen = (size_t)(tag_end - tag);
    entry->message = message;
    const char *message_end;
    const char *first_line_end = nullptr;
    if (message < end && end[-1] == '\0') {
#if defined(__arm__)
        // On 32-bit ARM the C library's search for one byte is far quicker
        // than its search for the first of two: the NUL and then the
        // newline before it, two searches, take a short line about a fifth
        // fewer instructions there than one search for either.
        message_end = (const char *)memchr(message, '\0', (size_t)(end - message));
        first_line_end = (const char *)memchr(message, '\n', (size_t)(message_end - message));
        if (first_line_end == nullptr)
            first_line_end = message_end;
#else
        first_line_end = strchrnul(message, '\n');
        message_end = *first_line_end == '\0' ? first_line_end : message_end_from(first_line_end, message, end);
#endif
    } else {
        message_end = message_end_from(message, message, end);
    }

    entry->messageLen = (size_t)(message_end - message);
    entry->firstLineEnd = first_line_end;
    return 0;
}

// Binary event payloads: a tag number and one typed value.

enum event_type : uint8_t {
    EVENT_TYPE_INT = 0,
    EVENT_TYPE_LONG = 1,
    EVENT_TYPE_STRING = 2,
    EVENT_TYPE_LIST = 3,
};

// Lists nest. Writers nest them a level or two; a payload that nests deeper
// than this is not a real event and does not decode.
constexpr int EVENT_LIST_DEPTH_MAX = 16;

// A value's text takes at most 12 bytes for the 5 payload bytes of an int
// (sign, ten digits and the comma behind it), 21 for the 9 of a long, one
// more than its length for the 5 and more of a string, and 3 for the 2 of a
// list ('[', ']' and a comma): never more than this many bytes for a byte of
// payload, even up to the byte where a broken value stops the walk. Where
// the scratch buffer holds that much, the text goes in without a check of
// room.
constexpr size_t EVENT_TEXT_PER_BYTE = 3;

// The value being read and the text being written. Where room is checked,
// text that does not fit is counted but not stored, so that the whole value
// is still checked.
struct event_cursor {
    const uint8_t *in;
    const uint8_t *in_end;
    char *out;
    char *out_end;     // where room for text ends, terminator not included
    bool cut;
    bool lines;        // the text may have newlines (only strings bring them)
};

static uint32_t load_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint64_t load_le64(const uint8_t *p)
{
    return (uint64_t)load_le32(p) | (uint64_t)load_le32(p + 4) << 32;
}

// The writers of text are inlined into the walk, so the cursor stays in
// registers.
#define EVENT_INLINE static inline __attribute__((always_inline))

template <bool checked>
EVENT_INLINE void emit(event_cursor *c, const char *text, size_t len)
{
    if constexpr (checked) {
        size_t room = (size_t)(c->out_end - c->out);
        if (len > room) {
            len = room;
            c->cut = true;
        }
        memcpy(c->out, text, len);
    } else {
        copy_short(c->out, text, len);
    }
    c->out += len;
}

// Sixteen bytes as one value, for finding newlines in strings as they are
// copied: an SSE2 register on x86-64, an Advanced SIMD one on AArch64.
// Where the processors of the kind may lack such registers (WIDE_MOVES is
// 0) the compiler would take them apart byte by byte, which costs more than
// the one search of the whole text that is made there instead.
typedef uint8_t bytes16 __attribute__((vector_size(16)));
typedef uint64_t words2 __attribute__((vector_size(16)));

// Whether one of the bytes of `a` and `b` is a newline.
EVENT_INLINE bool newline_in(bytes16 a, bytes16 b)
{
    words2 hits = (words2)((a == '\n') | (b == '\n'));
    return (hits[0] | hits[1]) != 0;
}

// Moves the first and the last sizeof(T) of `n` bytes, at least that many,
// which overlap as far as they must, and gives them in `first` and `last`.
template <typename T>
EVENT_INLINE void move_ends(char *q, const char *from, size_t n, T *first, T *last)
{
    memcpy(first, from, sizeof(T));
    memcpy(last, from + n - sizeof(T), sizeof(T));
    memcpy(q, first, sizeof(T));
    memcpy(q + n - sizeof(T), last, sizeof(T));
}

// Copies the `n` bytes of a string of at most 32 to `q` in moves of a fixed
// size, and tells whether one of them is a newline, from the same moves,
// so the text needs no search of its own.
EVENT_INLINE bool copy_short_string(char *q, const char *from, size_t n)
{
    bytes16 a, b;
    if (n >= 16) {
        move_ends(q, from, n, &a, &b);
    } else if (n >= 8) {
        uint64_t x, y;
        move_ends(q, from, n, &x, &y);
        a = (bytes16)(words2){x, y};
        b = a;
    } else if (n >= 4) {
        uint32_t x, y;
        move_ends(q, from, n, &x, &y);
        a = (bytes16)(words2){x | (uint64_t)y << 32, 0};
        b = a;
    } else {
        // Bytes 0, n / 2 and n - 1 are all of them.
        if (n == 0)
            return false;
        q[0] = from[0];
        q[n / 2] = from[n / 2];
        q[n - 1] = from[n - 1];
        return from[0] == '\n' || from[n / 2] == '\n' || from[n - 1] == '\n';
    }
    return newline_in(a, b);
}

template <bool checked>
EVENT_INLINE void emit_string(event_cursor *c, const char *text, size_t len)
{
    if (checked || !WIDE_MOVES || len > 32) {
        c->lines = true;
        emit<checked>(c, text, len);
        return;
    }
    if (copy_short_string(c->out, text, len))
        c->lines = true;
    c->out += len;
}

template <bool checked>
EVENT_INLINE void emit_char(event_cursor *c, char ch)
{
    if (!checked || c->out < c->out_end)
        *c->out++ = ch;
    else
        c->cut = true;
}

template <bool checked>
EVENT_INLINE void emit_int64(event_cursor *c, int64_t v)
{
    char text[DECIMAL_DIGITS_MAX + 1];
    char *end = text + sizeof(text);
    char *d = decimal_before(end, v < 0 ? 0 - (uint64_t)v : (uint64_t)v);
    if (v < 0)
        *--d = '-';
    emit<checked>(c, d, (size_t)(end - d));
}

// An int has at most 11 bytes with its sign. Where they surely fit, which
// is nearly always, the digits go straight to their place.
template <bool checked>
EVENT_INLINE void emit_int32(event_cursor *c, int32_t v)
{
    if (checked && c->out_end - c->out < 11) {
        emit_int64<checked>(c, v);
        return;
    }
    char *q = c->out;
    if (v < 0)
        *q++ = '-';
    uint32_t mag = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
    // Five digits, as pids and uids mostly have, in one test of the range.
    c->out = mag - 10000 < 90000 ? put_five_digits(q, mag) : put_decimal32(q, mag);
}

// Writes the text of the one value at c->in. Lists are walked in a loop:
// the values still to come of the innermost open list are counted in
// `values_left`, those of the lists around it wait on a small stack, so a
// hostile payload cannot exhaust the real one. Each value is read as its
// type byte together with its fixed part (an int, a long, a string's length
// or a list's count), checked against the payload left in one comparison.
template <bool checked>
EVENT_INLINE int decode_values(event_cursor *c)
{
    uint8_t outer_left[EVENT_LIST_DEPTH_MAX];
    unsigned values_left = 1;
    int depth = 0;
    const uint8_t *p = c->in;
    for (;;) {
        size_t left = (size_t)(c->in_end - p);
        if (left < 1)
            return -1;
        switch (p[0]) {
        case EVENT_TYPE_INT:
            if (left < 5)
                return -1;
            emit_int32<checked>(c, (int32_t)load_le32(p + 1));
            p += 5;
            break;
        case EVENT_TYPE_LONG:
            if (left < 9)
                return -1;
            emit_int64<checked>(c, (int64_t)load_le64(p + 1));
            p += 9;
            break;
        case EVENT_TYPE_STRING: {
            if (left < 5)
                return -1;
            uint32_t len = load_le32(p + 1);
            if (left - 5 < len)
                return -1;
            emit_string<checked>(c, (const char *)p + 5, len);
            p += 5 + len;
            break;
        }
        case EVENT_TYPE_LIST:
            if (depth >= EVENT_LIST_DEPTH_MAX || left < 2)
                return -1;
            emit_char<checked>(c, '[');
            if (p[1] > 0) {
                outer_left[depth++] = (uint8_t)values_left;
                values_left = p[1];
                p += 2;
                continue;
            }
            emit_char<checked>(c, ']');
            p += 2;
            break;
        default:
            return -1;
        }
        // The value ends the lists whose last value it was; the payload's
        // one value counts as a list of one, without brackets.
        while (--values_left == 0) {
            if (depth == 0) {
                c->in = p;
                return 0;
            }
            emit_char<checked>(c, ']');
            values_left = outer_left[--depth];
        }
        emit_char<checked>(c, ',');
    }
}

// The tag is the map's name for the number or "[N]". "[N]" has to outlive
// this call as long as the message does, so it goes at the start of the
// caller's scratch buffer, NUL-terminated, and the message follows it. One
// scratch buffer therefore serves one entry at a time, as it already does
// for the message.
//
// Everything it calls of its own is compiled into it (flatten): left to
// itself, the compiler calls the writer of numbers out of line, and the
// call costs about as much as the writing.
__attribute__((flatten))
int android_log_processBinaryLogBuffer(struct logger_entry *buf, AndroidLogEntry *entry, const EventTagMap *map,
                                       char *message_buf, int message_buf_len)
{
    if (buf->len < 4 || message_buf == nullptr || message_buf_len <= 0)
        return -1;
    const uint8_t *payload = (const uint8_t *)buf->msg;
    uint32_t tag_number = load_le32(payload);

    char *text = message_buf;
    size_t text_size = (size_t)message_buf_len;
    size_t tag_len = 0;
    const char *tag = event_tag_lookup(map, tag_number, &tag_len);
    if (tag == nullptr) {
        char digits[DECIMAL_DIGITS_MAX];
        char *end = digits + sizeof(digits);
        char *d = decimal_before(end, tag_number);
        size_t n = (size_t)(end - d);
        // "[N]" and its NUL, all of it or nothing.
        if (n + 3 > text_size)
            return -1;
        message_buf[0] = '[';
        memcpy(message_buf + 1, d, n);
        message_buf[n + 1] = ']';
        message_buf[n + 2] = '\0';
        tag = message_buf;
        tag_len = n + 2;
        text += n + 3;
        text_size -= n + 3;
    }
    // Room for one byte and the terminator at least, or a cut message would
    // have no place for its '!'.
    if (text_size < 2)
        return -1;

    size_t value_bytes = (size_t)buf->len - 4;   // below 65536: times 3 fits
    size_t room = text_size - 1;
    event_cursor c = {payload + 4, payload + buf->len, text, text + room, false, false};
    int decoded = value_bytes * EVENT_TEXT_PER_BYTE <= room ? decode_values<false>(&c) : decode_values<true>(&c);
    if (decoded != 0)
        return -1;
    size_t text_len = (size_t)(c.out - text);
    if (c.cut)
        text[text_len - 1] = '!';
    text[text_len] = '\0';

    fill_header_fields(buf, entry);
    entry->priority = ANDROID_LOG_INFO;
    entry->tag = tag;
    entry->tagLen = tag_len;
    entry->message = text;
    entry->messageLen = text_len;
    // Without a newline the message is one line; with one the formatter is
    // told where the first line ends all the same.
    const char *first_line_end = c.out;
    if (c.lines) {
        if (const char *nl = (const char *)memchr(text, '\n', text_len))
            first_line_end = nl;
    }
    entry->firstLineEnd = first_line_end;
    return 0;
}
