// Our stand-in for the device's utility library: system properties, the
// reserved local socket namespace and the atomic exchange.
#pragma once

#include <stdint.h>

constexpr int PROPERTY_KEY_MAX = 32;
constexpr int PROPERTY_VALUE_MAX = 92;   // terminator included

// Fills `value` (PROPERTY_VALUE_MAX bytes) with the property's value, or with
// `default_value` when it is not set. Returns the length of what was stored.
int property_get(const char *key, char *value, const char *default_value);

constexpr int ANDROID_SOCKET_NAMESPACE_ABSTRACT = 0;
constexpr int ANDROID_SOCKET_NAMESPACE_RESERVED = 1;
constexpr int ANDROID_SOCKET_NAMESPACE_FILESYSTEM = 2;

// Connects to a local socket and returns its descriptor, or -1.
int socket_local_client(const char *name, int namespace_id, int type);

// Stores `new_value` into `*ptr` and returns the old value, in one atomic step.
int32_t __atomic_swap(int32_t new_value, volatile int32_t *ptr);
