// Reading a property through the platform's getprop program, which is how a
// device answers property_get (see properties.cpp).
#pragma once

#include <stddef.h>

// How long getprop may take before it is killed and the property counts as
// not set. The program answers in milliseconds; this bounds one that hangs.
constexpr int GETPROP_TIMEOUT_MS = 5000;

// Runs `program NAME` (no shell) and stores the first line of what it
// prints, at most `size` - 1 bytes and without the line end, into `value`.
// Returns the length stored, or -1 when the program could not be started,
// gave no line within `timeout_ms`, or the name is not one to pass (empty,
// or starting with '-'). The program is gone when this returns.
int getprop_run(const char *program, const char *name, char *value, size_t size, int timeout_ms);

// The getprop program that properties are read through: /system/bin/getprop
// on a device. A host run reads the property files instead, unless a test
// put a program at morvex-host/getprop below the sysroot. Returns 0 with the
// path in `out`, or -1 when properties are files.
int property_program(char *out, size_t size);
