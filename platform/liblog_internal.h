// Inner entry points of the logging stand-in, for its own tests and fuzz
// targets; the daemon uses liblog.h only.
#pragma once

#include <stddef.h>

#include "platform/liblog.h"

// Indexes the text of an event tag file held in `block` (`len` bytes, one
// more byte writable behind them). Takes ownership of the malloc'd block,
// also on failure; null when out of memory.
EventTagMap *event_tag_map_from_block(char *block, size_t len);

// Number of tags in the map (duplicates counted once).
size_t event_tag_map_size(const EventTagMap *map);
