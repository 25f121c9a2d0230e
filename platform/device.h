// The device's fixed paths and its log sources, as the daemon reaches them.
// On a host run every fixed path lies below MORVEX_SYSROOT and a logger
// device is a SEQPACKET socket; on the device these are the real paths and
// character devices.
#pragma once

#include <stddef.h>

// Writes where the fixed device path `path` lives into `out` (cut to
// `size` - 1 characters). Returns 0, or -1 when it had to be cut.
int device_path(const char *path, char *out, size_t size);

// Host runs only: the positive number of milliseconds that the file `name`
// below $MORVEX_SYSROOT/morvex-host/ holds, else 0 (no such file, or no
// positive number in it). A device build looks up nothing and gives 0.
int host_setting_ms(const char *name);

// 1 when `name` names one entry of a fixed directory (a property file, a
// reserved socket) and nothing beyond it: not empty, no '/', neither "."
// nor "..". A name from outside may be anything, and must not climb out of
// the directory or into one below it.
int device_entry_name_ok(const char *name);

// Opens a log source (a logger device or the kernel message log) read-only
// and non-blocking. Returns the descriptor or -1.
int log_source_open(const char *path);

// Unread bytes that the logger holds for this reader (LOGGER_GET_LOG_LEN), or -1.
int logger_backlog(int fd);

constexpr unsigned long LOGGER_GET_LOG_LEN = 0xAE02;
