// Moving data from the log sources into the channel buffers: logger entries
// are decoded and formatted into lines, kernel text is copied as it is.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "collect/collect.h"
#include "platform/device.h"

static char default_line_buffer[LINE_BUFFER_SIZE];

// One entry as read: header, payload, and room for the NUL stored behind it.
alignas(logger_entry) static char entry_buffer[LOGGER_ENTRY_HEADER_SIZE + LOG_PAYLOAD_MAX + 1];
static char event_message_buffer[EVENT_MESSAGE_SIZE];
// Room for a line end before the chunk (see keep_kernel_text), the chunk
// and the NUL stored behind it.
static char kernel_chunk[1 + KERNEL_CHUNK_SIZE + 1];

// A line is formatted straight into the free end of its channel's buffer
// when that has at least the room of the default line buffer, which saves
// copying every line once more. The formatter hands back the buffer it was
// given exactly when the line fit there, so such a line only needs taking
// in. Any other line (longer than the free end, or formatted into the
// default line buffer) is copied in by append_to_channel, which flushes
// first when it does not fit, so the buffers end up holding the same bytes
// either way.
int format_entry(AndroidLogFormat *format, const AndroidLogEntry *entry, int index)
{
    if (android_log_shouldPrintLine(format, entry->tag, entry->priority) == 0)
        return 0;
    size_t room = channel_room(index);
    bool in_place = room >= sizeof default_line_buffer;
    char *dest = in_place ? channels[index].write_pos : default_line_buffer;
    size_t dest_size = in_place ? room : sizeof default_line_buffer;
    size_t len = 0;
    char *line = android_log_formatLogLine(format, dest, dest_size, entry, &len);
    if (line == nullptr)
        return -1;
    if (in_place && line == dest) {
        commit_to_channel(index, len);
        return int(len);
    }
    int stored = append_to_channel(index, line, len);
    if (line != dest && stored != TEXT_KEPT)
        free(line);
    return stored < 0 ? -1 : int(len);
}

// A logger read is judged by what it returned: a read shorter than a header
// holds no entry, and a length field that claims more than was read (or more
// than the buffer holds) is lowered, so no byte of an earlier entry is ever
// decoded as part of this one.
static int clamp_entry(ssize_t bytes_read)
{
    if (bytes_read < ssize_t(LOGGER_ENTRY_HEADER_SIZE))
        return -1;
    logger_entry *entry = reinterpret_cast<logger_entry *>(entry_buffer);
    size_t payload_read = size_t(bytes_read) - LOGGER_ENTRY_HEADER_SIZE;
    size_t len = entry->len;
    if (len > size_t(LOG_PAYLOAD_MAX))
        len = LOG_PAYLOAD_MAX;
    if (len > payload_read)
        len = payload_read;
    entry->len = uint16_t(len);
    entry_buffer[LOGGER_ENTRY_HEADER_SIZE + len] = '\0';
    return 0;
}

char *log_entry_area(void)
{
    return entry_buffer;
}

static int decode_entry(int index, AndroidLogEntry *decoded)
{
    logger_entry *raw = reinterpret_cast<logger_entry *>(entry_buffer);
    if (index == CH_EVENTS)
        return android_log_processBinaryLogBuffer(raw, decoded, event_tag_map, event_message_buffer,
                                                  sizeof event_message_buffer);
    return android_log_processLogBuffer(raw, decoded);
}

// A logger that fails is beyond repair for this process; what the buffers
// hold is written out before it ends. Standard error is /dev/null on a
// device, so the end is also said on the system log, where it can be seen.
[[noreturn]] static void end_on_failed_read(int index, ssize_t n, int error)
{
    const char *source = channel_source_paths[index].text;
    if (n < 0)
        __android_log_print(ANDROID_LOG_ERROR, MORVEX_TAG, "Reading %s failed: %s; morvex ends.", source,
                            strerror(error));
    else
        __android_log_print(ANDROID_LOG_ERROR, MORVEX_TAG, "Reading %s gave no entry; morvex ends.", source);
    flush_all_channels();
    exit(1);
}

int take_log_entry(int index, ssize_t bytes_read)
{
    if (clamp_entry(bytes_read) < 0)
        return ENTRY_NONE;
    AndroidLogEntry decoded;
    if (decode_entry(index, &decoded) < 0)
        return ENTRY_FAILED;
    int r = format_entry(log_format, &decoded, index);
    return r < 0 ? ENTRY_FAILED : r;
}

// A card to be left takes no more text: what waits in the source is read
// once logging has moved. While the storage takes none, a source whose
// buffer is full is read no further: its text waits in the source.
static int reading_goes_on(int index)
{
    return !storage_fault.leave_card && !source_must_wait(index);
}

// The drain ends once what it took adds up to the backlog seen at its
// start: a line stored counts by its length, an entry that stored nothing
// (filtered out, empty, too short) by the bytes read for it. Entries that
// store nothing still count, or a writer that keeps sending them would hold
// the loop here while the other sources, the volume daemon and the signals
// wait. Returns the bytes read.
int32_t read_log_device(int index)
{
    int fd = sources[index].in_fd;
    int32_t backlog = logger_backlog(fd);
    int32_t taken = 0;
    while (backlog > 0 && reading_goes_on(index)) {
        ssize_t n = read(fd, entry_buffer, LOG_READ_SIZE);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            int error = errno;
            if (n < 0)
                perror("logcat read");
            end_on_failed_read(index, n, error);
        }
        taken += int32_t(n);
        int r = take_log_entry(index, n);
        if (r < 0) {
            if (r == ENTRY_FAILED)
                break;
            backlog -= int32_t(n);   // ENTRY_NONE
            continue;
        }
        apply_flush_rule(uint32_t(r));
        backlog -= r > 0 ? r : int32_t(n);
    }
    return taken;
}

// Kernel text is read in chunks that do not end at line ends. A chunk that
// cannot be kept (writing is held and the buffer is full) cuts a line, and
// the text kept on either side of the gap must not make one line of two:
// the rest of the cut line is skipped, as lost, and the line kept open
// before the gap is ended before any later text is kept.
static int kernel_skipping = 0;     // dropping input up to its next line end
static int kernel_dropped = 0;      // text was dropped since the last text kept
static int kernel_line_open = 0;    // the text kept so far does not end a line

// Keeps `len` bytes of kernel text; `text[-1]` is free for the line end that
// ends a line cut by a gap. -1 when it was dropped (and counted as lost).
static int keep_kernel_text(char *text, size_t len)
{
    if (kernel_dropped && kernel_line_open) {
        // Only together: a line end kept without the text would be no text sent.
        if (buffer_space(CH_KERNEL) < int32_t(len + 1))
            flush_buffers_now();
        if (buffer_space(CH_KERNEL) < int32_t(len + 1)) {
            count_lost_text(len);
            return -1;
        }
        *--text = '\n';
        len++;
    }
    return append_to_channel(CH_KERNEL, text, len);
}

static int take_kernel_chunk(char *chunk, size_t len)
{
    size_t skipped = 0;
    if (kernel_skipping) {
        const char *end = static_cast<const char *>(memchr(chunk, '\n', len));
        skipped = end != nullptr ? size_t(end - chunk) + 1 : len;
        kernel_skipping = end == nullptr;
        count_lost_text(skipped);
    }
    char *rest = chunk + skipped;
    size_t rest_len = len - skipped;
    if (rest_len == 0)
        return 0;
    int ends_line = rest[rest_len - 1] == '\n';
    if (keep_kernel_text(rest, rest_len) < 0) {
        kernel_dropped = 1;
        kernel_skipping = !ends_line;
        return -1;
    }
    kernel_dropped = 0;
    kernel_line_open = !ends_line;
    return 0;
}

// Reads kernel text until the log is empty or `bound` bytes have come.
// `heed_storage`: stops too where reading must wait for the storage, and at
// a chunk that could not be kept. Returns the bytes read.
static int32_t read_kernel_text(int32_t bound, int heed_storage)
{
    int fd = sources[CH_KERNEL].in_fd;
    char *chunk = kernel_chunk + 1;
    int32_t taken = 0;
    ssize_t n;
    while (taken < bound && (!heed_storage || reading_goes_on(CH_KERNEL)) &&
           (n = read(fd, chunk, KERNEL_CHUNK_SIZE)) > 0) {
        taken += int32_t(n);
        chunk[n] = '\0';
        if (take_kernel_chunk(chunk, size_t(n)) < 0) {
            if (heed_storage)
                break;
            continue;
        }
        apply_flush_rule(uint32_t(n));
    }
    return taken;
}

// Kernel text is drained up to a bound a pass, which a full kernel log
// buffer does not reach: a kernel that keeps writing does not hold the loop.
void read_kernel_log(void)
{
    read_kernel_text(KERNEL_DRAIN_MAX, 1);
}

// Everything a source holds, for the end of the process: what it held when
// the drain began, not what writers add meanwhile. One drain of a logger
// stops once the lines it stored add up to the backlog it saw, which lines
// longer than their entries reach before the last entry: drain again until
// the bytes read cover the backlog seen first.
void drain_source(int index)
{
    if (index == CH_KERNEL) {
        read_kernel_log();
        return;
    }
    int fd = sources[index].in_fd;
    for (int32_t left = logger_backlog(fd); left > 0;) {
        int32_t taken = read_log_device(index);
        if (taken <= 0)
            return;
        left -= taken;
    }
}

// A source that hung up has handed over all it ever will, and what it
// still holds is gone once it is closed: it is read to its end (EAGAIN or
// end of file), whatever the backlog, the room or the storage. An entry or
// chunk that cannot be kept is counted as lost and the drain goes on.
// Nothing should add to a source that hung up; should something go on
// writing into one that reported an error, the drain stops at many times
// what any logger ring or kernel log holds.
void drain_hung_up_source(int index)
{
    if (index == CH_KERNEL) {
        for (int32_t taken = 0; taken < HANG_UP_DRAIN_MAX;) {
            int32_t n = read_kernel_text(KERNEL_DRAIN_MAX, 0);
            if (n <= 0)
                return;
            taken += n;
        }
        return;
    }
    int fd = sources[index].in_fd;
    for (int32_t taken = 0; taken < HANG_UP_DRAIN_MAX;) {
        ssize_t n = read(fd, entry_buffer, LOG_READ_SIZE);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        taken += int32_t(n);
        int r = take_log_entry(index, n);
        if (r >= 0)
            apply_flush_rule(uint32_t(r));
    }
}
