// The device's fixed paths and its log sources, as the daemon reaches them.
// On a host run every fixed path lies below MORVEX_SYSROOT and a logger
// device is a SEQPACKET socket; on the device these are the real paths and
// character devices.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Writes where the fixed device path `path` lives into `out` (cut to
// `size` - 1 characters). Returns 0, or -1 when it had to be cut.
int device_path(const char *path, char *out, size_t size);

// A host run's own setting (README, "Host runs"): the number in the file
// $MORVEX_SYSROOT/morvex-host/NAME goes into `*value` when it is above 0,
// and 0 is returned; else -1, `*value` untouched. A device build reads no
// such file and always returns -1.
int host_setting(const char *name, int32_t *value);
// 1 when a host run has the file $MORVEX_SYSROOT/morvex-host/NAME, whatever
// it holds; else 0, and always 0 on a device.
int host_flag(const char *name);

// 1 when `name` names one entry of a fixed directory (a property file, a
// reserved socket) and nothing beyond it: not empty, no '/', neither "."
// nor "..". A name from outside may be anything, and must not climb out of
// the directory or into one below it.
int device_entry_name_ok(const char *name);

// Opens a log source (a logger device or the kernel message log) read-only
// and non-blocking. Returns the descriptor or -1.
int log_source_open(const char *path);

// On a host run, the connection that log_source_open made to the main
// logger device while it still is that connection; -1 otherwise (and on a
// device, where the device is opened for writing as a file).
int main_device_connection(void);

// Unread bytes that the logger holds for this reader (LOGGER_GET_LOG_LEN), or -1.
int logger_backlog(int fd);

constexpr unsigned long LOGGER_GET_LOG_LEN = 0xAE02;
