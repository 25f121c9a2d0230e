// Decoding logger entries into AndroidLogEntry records. Payloads come from
// any process that can write to a logger device, so every length and count
// in them is checked against the payload before it is used.
#include "platform/liblog.h"
#include "platform/liblog_internal.h"

#include <string.h>

#include "platform/decimal.h"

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
// own. Only a message with lines looks on for its end.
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
        first_line_end = strchrnul(message, '\n');
        message_end = *first_line_end == '\0' ? first_line_end : message_end_from(first_line_end, message, end);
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

// Lists nest by recursion. Writers nest them a level or two; a payload that
// nests deeper than this is not a real event and does not decode, which
// keeps a hostile payload from exhausting the stack.
constexpr int EVENT_LIST_DEPTH_MAX = 16;

// The value being read and the text being written. Text that does not fit
// is counted but not stored, so that the whole value is still checked.
struct event_cursor {
    const uint8_t *in;
    const uint8_t *in_end;
    char *out;
    size_t out_room;   // bytes for text, terminator not included
    size_t out_len;    // bytes stored
    bool cut;
    bool strings;      // a string was written: the text may have lines
};

static uint32_t load_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint64_t load_le64(const uint8_t *p)
{
    return (uint64_t)load_le32(p) | (uint64_t)load_le32(p + 4) << 32;
}

static void emit(event_cursor *c, const char *text, size_t len)
{
    size_t room = c->out_room - c->out_len;
    if (len > room) {
        len = room;
        c->cut = true;
    }
    memcpy(c->out + c->out_len, text, len);
    c->out_len += len;
}

static void emit_char(event_cursor *c, char ch)
{
    if (c->out_len < c->out_room)
        c->out[c->out_len++] = ch;
    else
        c->cut = true;
}

static void emit_int64(event_cursor *c, int64_t v)
{
    char text[DECIMAL_DIGITS_MAX + 1];
    char *end = text + sizeof(text);
    char *d = decimal_before(end, v < 0 ? 0 - (uint64_t)v : (uint64_t)v);
    if (v < 0)
        *--d = '-';
    emit(c, d, (size_t)(end - d));
}

// An int has at most 11 bytes with its sign. Where they surely fit, which
// is nearly always, the digits go straight to their place.
static void emit_int32(event_cursor *c, int32_t v)
{
    if (c->out_room - c->out_len < 11) {
        emit_int64(c, v);
        return;
    }
    char *q = c->out + c->out_len;
    if (v < 0)
        *q++ = '-';
    uint32_t mag = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
    c->out_len = (size_t)(put_decimal32(q, mag) - c->out);
}

// Each value is read as its type byte together with its fixed part (an
// int, a long, a string's length or a list's count), checked against the
// payload left in one comparison.
static int decode_value(event_cursor *c, int depth)
{
    const uint8_t *p = c->in;
    size_t left = (size_t)(c->in_end - p);
    if (left < 1)
        return -1;
    switch (p[0]) {
    case EVENT_TYPE_INT:
        if (left < 5)
            return -1;
        c->in = p + 5;
        emit_int32(c, (int32_t)load_le32(p + 1));
        return 0;
    case EVENT_TYPE_LONG:
        if (left < 9)
            return -1;
        c->in = p + 9;
        emit_int64(c, (int64_t)load_le64(p + 1));
        return 0;
    case EVENT_TYPE_STRING: {
        if (left < 5)
            return -1;
        uint32_t len = load_le32(p + 1);
        if (left - 5 < len)
            return -1;
        c->in = p + 5 + len;
        c->strings = true;
        emit(c, (const char *)p + 5, len);
        return 0;
    }
    case EVENT_TYPE_LIST: {
        if (depth >= EVENT_LIST_DEPTH_MAX || left < 2)
            return -1;
        unsigned count = p[1];
        c->in = p + 2;
        emit_char(c, '[');
        for (unsigned i = 0; i < count; i++) {
            if (i > 0)
                emit_char(c, ',');
            if (decode_value(c, depth + 1) != 0)
                return -1;
        }
        emit_char(c, ']');
        return 0;
    }
    default:
        return -1;
    }
}

// The tag is the map's name for the number or "[N]". "[N]" has to outlive
// this call as long as the message does, so it goes at the start of the
// caller's scratch buffer, NUL-terminated, and the message follows it. One
// scratch buffer therefore serves one entry at a time, as it already does
// for the message.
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

    event_cursor c = {payload + 4, payload + buf->len, text, text_size - 1, 0, false, false};
    if (decode_value(&c, 0) != 0)
        return -1;
    if (c.cut)
        text[c.out_len - 1] = '!';
    text[c.out_len] = '\0';

    fill_header_fields(buf, entry);
    entry->priority = ANDROID_LOG_INFO;
    entry->tag = tag;
    entry->tagLen = tag_len;
    entry->message = text;
    entry->messageLen = c.out_len;
    // Only strings bring newlines: without one the message is one line, with
    // them the formatter is told where the first line ends all the same.
    const char *first_line_end = text + c.out_len;
    if (c.strings) {
        if (const char *nl = (const char *)memchr(text, '\n', c.out_len))
            first_line_end = nl;
    }
    entry->firstLineEnd = first_line_end;
    return 0;
}
