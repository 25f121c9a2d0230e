// The event tag map's records, for the lookup that the event decoder makes
// for every entry: the probe of the table of tags found last is inlined
// there, and only a tag not found there goes to the binary search.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/liblog.h"

struct event_tag {
    uint32_t number;
    uint32_t name_len;
    const char *name;
};

constexpr size_t TAG_CACHE_SIZE = 64;   // a power of two

struct EventTagMap {
    char *block;
    event_tag *tags;
    size_t count;
    // Tags found before, by number % TAG_CACHE_SIZE; null where none is.
    // Filled by the lookups, which do not change the map otherwise.
    mutable const event_tag *found[TAG_CACHE_SIZE];
};

// The binary search for a tag not in the table of tags found last, which
// it then enters there; null when the map has no such tag.
const event_tag *event_tag_search(const EventTagMap *map, unsigned int tag);

// android_lookupEventTag, which also gives the name's length in `*len`.
inline const char *event_tag_lookup(const EventTagMap *map, unsigned int tag, size_t *len)
{
    if (map == nullptr)
        return nullptr;
    const event_tag *hit = map->found[tag % TAG_CACHE_SIZE];
    if (hit == nullptr || hit->number != tag) {
        hit = event_tag_search(map, tag);
        if (hit == nullptr)
            return nullptr;
    }
    *len = hit->name_len;
    return hit->name;
}
