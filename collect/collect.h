// Log collection: reading the sources, the channel buffers and flushing.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "common/morvex.h"

constexpr int32_t FLUSH_THRESHOLD_BYTES = 4096;
constexpr int32_t QUIET_TIMEOUT_MS = 60000;
constexpr int LOG_READ_SIZE = 5120;             // one logger entry, header included
constexpr int LOG_PAYLOAD_MAX = 5119;            // longest payload decoded; a NUL follows it
constexpr int KERNEL_CHUNK_SIZE = 255;
constexpr int32_t KERNEL_DRAIN_MAX = 256 * 1024;   // kernel bytes read in one pass at most
constexpr int32_t HANG_UP_DRAIN_MAX = 16 * 1024 * 1024;   // read from a source that hung up, at most
constexpr int LINE_BUFFER_SIZE = 1024;
constexpr int EVENT_MESSAGE_SIZE = 1024;

extern int32_t channel_buffer_size;
extern char *channel_buffer_block;
extern uint32_t pending_bytes;
extern int quiet_flush_armed;   // 1: the buffers are written once no input came for quiet_timeout_ms
extern uint32_t total_write_size;
extern int32_t quiet_timeout_ms;   // QUIET_TIMEOUT_MS on a device

// The quiet time-out in force, for the event loop's wait: -1 while nothing
// calls for one.
inline int32_t quiet_flush_timeout_ms(void)
{
    return quiet_flush_armed ? quiet_timeout_ms : -1;
}

// channel buffers and flushing (buffers.cpp, flush.cpp)
void alloc_channel_buffers(void);
void init_flush_timing(void);
int32_t buffer_space(int index);
int append_to_channel(int index, const char *text, size_t len);
void flush_on_timeout(void);
int flush_channel(int index);
void flush_all_channels(void);
void flush_buffers_now(void);
// A rotation put off for a compression goes ahead once nothing holds the
// backups it shifts; the loop asks at every pass. 1 when it went ahead.
int rotate_when_due(void);
int write_straight(int index, const char *text, size_t len);

// the unfinished kernel line across a move (kernel_line.cpp)
void note_kernel_text_written(int fd, const char *data, size_t len);
void take_back_open_kernel_line(void);
// append_to_channel and write_straight give this when they kept `text`
// itself to finish writing it later: the caller must not release it. Only
// text larger than a channel buffer is kept so, and only the formatter's
// own allocations are ever that large.
constexpr int TEXT_KEPT = 1;
int text_waits(void);
int channel_text_waits(int index);   // text of this channel waits to be written

// when the working log set cannot take the text (write_faults.cpp)
void note_write_failure(int error);
void note_writing_resumed(void);
int writing_held(void);
void retry_writing_now(void);
void count_lost_text(size_t len);
int source_waits_for_storage(int index);
void init_write_faults(void);   // the host-run settings of this part
// A host run's process name while a source is left unread (unread-name).
constexpr const char UNREAD_NAME[] = "left-unread";
// Sources left unread bring no input that would try again: the loop waits
// no longer than the next try (-1 while every source is read, 0 when due),
// and tries at every pass once it is due. Asked at every pass, so the
// usual answer, storage that takes text, is given inline; the others
// while a write failure is in force.
int32_t fault_retry_wait_ms(void);
void retry_waiting_sources(void);
inline int32_t write_retry_wait_ms(void)
{
    return storage_fault.error == 0 ? -1 : fault_retry_wait_ms();
}
inline void retry_for_waiting_sources(void)
{
    if (storage_fault.error != 0)
        retry_waiting_sources();
}

// The bytes free at the end of a channel's buffer (from its write_pos on),
// for a line formatted in place there: 0 when the channel has no buffer or
// its record is broken. Inline, as it serves every line, with the checks of
// buffer_space: a write_pos before the buffer's start gives a used count
// that wraps far above any size, so one unsigned comparison covers both
// ends.
inline size_t channel_room(int index)
{
    const LogChannel &ch = channels[index];
    size_t used = size_t(ch.write_pos - ch.buf_start);
    if (ch.buf_start == nullptr || used > size_t(channel_buffer_size))
        return 0;
    return size_t(channel_buffer_size) - used;
}

// Takes `len` bytes written in place at the channel's tail into its buffer;
// they fit the room that channel_room reported.
inline void commit_to_channel(int index, size_t len)
{
    channels[index].write_pos += len;
}

// The flush rule, applied to every line: the buffers are written out once
// FLUSH_THRESHOLD_BYTES are pending, else the quiet time-out is armed.
// Inline, as below the threshold it is two stores.
inline void apply_flush_rule(uint32_t n)
{
    pending_bytes += n;
    if (pending_bytes >= uint32_t(FLUSH_THRESHOLD_BYTES))
        flush_buffers_now();
    else
        quiet_flush_armed = 1;
}

// 1 when a source is to be read no further while the storage takes no text
// (source_waits_for_storage); asked before every entry, so the usual answer,
// storage that takes text, is given inline.
inline int source_must_wait(int index)
{
    return storage_fault.error != 0 && source_waits_for_storage(index);
}

// reading the sources (source_read.cpp)
int32_t read_log_device(int index);   // returns the bytes read
void read_kernel_log(void);
void drain_source(int index);
void drain_hung_up_source(int index);
int format_entry(AndroidLogFormat *format, const AndroidLogEntry *entry, int index);
// The entry buffer: room for one entry in the logger driver's form, a
// 20-byte header and LOG_PAYLOAD_MAX bytes of payload.
char *log_entry_area(void);
// Decodes, formats and stores the entry that the entry buffer holds
// (`bytes_read` bytes of it are valid). Returns the length of the line
// stored (0 when filtered out), for the flush rule that the caller applies
// once it has noted the entry; ENTRY_NONE when the buffer holds no entry,
// ENTRY_FAILED when it could not be decoded or formatted.
constexpr int ENTRY_NONE = -1;
constexpr int ENTRY_FAILED = -2;
int take_log_entry(int index, ssize_t bytes_read);

// The log sources behind one interface (log_sources.cpp): the kernel
// logger devices where the device has them, else the log service's reader
// socket, one connection per stream. The event loop only opens, reads and
// reopens; it never learns which platform it runs on.
void settle_log_platform(void);     // which kind of source this device has, once
int open_log_source(int index);      // sets its record in the source table; 0 or -1
void reopen_log_sources(void);       // sources that the platform lets come back, when their try is due
// Milliseconds from `now` (monotonic_ms) until such a source is to be
// tried again: -1 while none waits for it, 0 when a try is due.
int32_t log_source_retry_wait_ms(int64_t now);

// Where reading a stream stands: the time of the newest entry, how many
// entries of exactly that time (`count`) there are, and who wrote the first
// of them and what (`first`, a hash of pid, tid and payload).
struct StreamMark {
    int known;
    int32_t sec;
    int32_t nsec;
    uint32_t count;
    uint32_t first;
};

// the resume record in the log directory (resume_state.cpp)
void load_resume_state(StreamMark marks[LOG_CHANNEL_COUNT]);   // this boot's newest marks, of every log directory
int save_resume_state(const StreamMark marks[LOG_CHANNEL_COUNT]);

// the log service's reader socket (log_service.cpp)
// After a flush: the streams whose lines taken so far are all on storage
// have their mark recorded.
void note_streams_stored(void);
int log_service_connect(int index);  // a descriptor, or -1
int read_log_service(int index);     // entries waiting; -1 when the service ended the connection
// Checks one message of the service and puts its entry into the entry
// buffer in the logger driver's form; returns the bytes valid there, or -1
// when the message holds no entry for channel `index`.
ssize_t service_entry_to_buffer(int index, const char *message, size_t len, char *entry, size_t room);
