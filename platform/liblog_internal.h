// Inner entry points of the logging stand-in, for its own tests and fuzz
// targets; the daemon uses liblog.h only.
#pragma once

#include <stddef.h>

#include "platform/event_tag_map.h"
#include "platform/liblog.h"

// Indexes the text of an event tag file held in `block` (`len` bytes, one
// more byte writable behind them). Takes ownership of the malloc'd block,
// also on failure; null when out of memory.
EventTagMap *event_tag_map_from_block(char *block, size_t len);

// Number of tags in the map (duplicates counted once).
size_t event_tag_map_size(const EventTagMap *map);

// The system log's writers.

// The most payload bytes one entry carries on the logger driver.
constexpr size_t LOGGER_ENTRY_MAX_PAYLOAD = 4076;

// The length of `text` (`len` bytes) cut to at most `max` bytes, short of a
// UTF-8 character that would be split.
size_t log_text_cut(const char *text, size_t len, size_t max);

// Writes one entry to a logger device in one writev: the priority byte, the
// tag and a NUL, the message (`len` bytes) and a NUL, the texts cut so that
// the payload stays within LOGGER_ENTRY_MAX_PAYLOAD. Returns the bytes
// written, or -1 when the whole entry did not go out.
int log_entry_write(int fd, int priority, const char *tag, const char *message, size_t len);

// The same entry as one datagram of the log service's writer socket: the
// 11-byte header (main log id, thread id, wall time) before the payload.
// Returns the payload bytes written, or -1.
int log_service_entry_write(int fd, int priority, const char *tag, const char *message, size_t len);

// One message as one entry on the main logger device, opened at the first
// message, or where the device has none, on the log service's writer
// socket; on standard error when neither can be opened or takes no entry.
// Returns the bytes written, or -1.
int log_to_device(int priority, const char *tag, const char *message, size_t len);

// One message as the `brief` line of its entry on standard error.
int log_to_stderr(int priority, const char *tag, const char *message, size_t len);

// The descriptor log_to_device writes to (-1 while none is open), and
// closing it, so that the next message opens the device again.
int log_device_fd(void);
int log_device_is_service(void);   // 1 while that is the writer socket
void log_device_close(void);
