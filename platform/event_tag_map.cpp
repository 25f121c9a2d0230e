// The event tag map: names for the tag numbers of binary event entries,
// from lines "NUMBER NAME [description]" of the event tag file.
//
// The whole file is read into one block; names are terminated in place and
// indexed by a sorted array, so a lookup is a binary search and the map is
// two allocations however many tags it holds. An event log holds a few
// tags over and over, so the tags found last are kept in a small table by
// their number's low bits, in front of the search.
#include "platform/event_tag_map.h"
#include "platform/liblog.h"
#include "platform/liblog_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// A tag file far larger than any real one is not read into memory.
constexpr size_t TAG_FILE_MAX = 16u << 20;

static bool is_blank(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\v' || ch == '\f';
}

// Parses one line (without its newline) and terminates the name in place.
// Returns false for a comment, an empty line or one that does not parse.
static bool parse_tag_line(char *line, char *end, event_tag *out)
{
    char *p = line;
    while (p < end && is_blank(*p))
        p++;
    if (p == end || *p < '0' || *p > '9')
        return false;
    uint32_t number = 0;
    for (; p < end && *p >= '0' && *p <= '9'; p++) {
        uint32_t digit = (uint32_t)(*p - '0');
        if (number > (UINT32_MAX - digit) / 10)
            return false;
        number = number * 10 + digit;
    }
    if (p == end || !is_blank(*p))
        return false;
    while (p < end && is_blank(*p))
        p++;
    char *name = p;
    while (p < end && !is_blank(*p) && *p != '\0')
        p++;
    if (p == name || (p < end && *p == '\0'))
        return false;
    // The byte behind the name is a blank, the newline or the spare byte
    // behind the block: all free to take the terminator.
    *p = '\0';
    out->number = number;
    out->name_len = (uint32_t)(p - name);
    out->name = name;
    return true;
}

static int compare_tags(const void *a, const void *b)
{
    const event_tag *x = (const event_tag *)a;
    const event_tag *y = (const event_tag *)b;
    if (x->number != y->number)
        return x->number < y->number ? -1 : 1;
    // Names lie in file order in the block: equal numbers keep that order.
    return x->name < y->name ? -1 : (x->name > y->name ? 1 : 0);
}

// Keeps the first line of each number; later lines of the same number are
// dropped as a writer's mistake.
static size_t drop_repeated_numbers(event_tag *tags, size_t count)
{
    size_t kept = 0;
    for (size_t i = 0; i < count; i++)
        if (kept == 0 || tags[kept - 1].number != tags[i].number)
            tags[kept++] = tags[i];
    return kept;
}

EventTagMap *event_tag_map_from_block(char *block, size_t len)
{
    EventTagMap *map = (EventTagMap *)calloc(1, sizeof(*map));
    size_t lines = 1;
    for (const char *p = block; (p = (const char *)memchr(p, '\n', (size_t)(block + len - p))) != nullptr; p++)
        lines++;
    event_tag *tags = lines <= SIZE_MAX / sizeof(*tags) ? (event_tag *)malloc(lines * sizeof(*tags)) : nullptr;
    if (map == nullptr || tags == nullptr) {
        free(map);
        free(tags);
        free(block);
        return nullptr;
    }
    size_t count = 0;
    char *line = block;
    char *block_end = block + len;
    while (line < block_end) {
        char *nl = (char *)memchr(line, '\n', (size_t)(block_end - line));
        char *line_end = nl != nullptr ? nl : block_end;
        if (parse_tag_line(line, line_end, &tags[count]))
            count++;
        line = line_end + 1;
    }
    qsort(tags, count, sizeof(*tags), compare_tags);
    map->block = block;
    map->tags = tags;
    map->count = drop_repeated_numbers(tags, count);
    return map;
}

// Reads the whole file into one malloc'd block with a spare byte behind it.
static char *read_whole_file(int fd, size_t *len_out)
{
    size_t size = 4096;
    size_t len = 0;
    char *block = (char *)malloc(size + 1);
    while (block != nullptr) {
        if (len == size) {
            char *bigger = size < TAG_FILE_MAX ? (char *)realloc(block, size * 2 + 1) : nullptr;
            if (bigger == nullptr)
                break;
            block = bigger;
            size *= 2;
        }
        ssize_t r = read(fd, block + len, size - len);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            break;
        if (r == 0) {
            *len_out = len;
            return block;
        }
        len += (size_t)r;
    }
    free(block);
    return nullptr;
}

EventTagMap *android_openEventTagMap(const char *file_name)
{
    if (file_name == nullptr)
        return nullptr;
    // Non-blocking, so that a FIFO in its place cannot hang the start.
    int fd = open(file_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    size_t len = 0;
    char *block = read_whole_file(fd, &len);
    close(fd);
    if (block == nullptr)
        return nullptr;
    return event_tag_map_from_block(block, len);
}

void android_closeEventTagMap(EventTagMap *map)
{
    if (map == nullptr)
        return;
    free(map->tags);
    free(map->block);
    free(map);
}

size_t event_tag_map_size(const EventTagMap *map)
{
    return map != nullptr ? map->count : 0;
}

const event_tag *event_tag_search(const EventTagMap *map, unsigned int tag)
{
    size_t lo = 0;
    size_t hi = map->count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        uint32_t number = map->tags[mid].number;
        if (number == tag) {
            map->found[tag % TAG_CACHE_SIZE] = &map->tags[mid];
            return &map->tags[mid];
        }
        if (number < tag)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

const char *android_lookupEventTag(const EventTagMap *map, unsigned int tag)
{
    size_t len = 0;
    return event_tag_lookup(map, tag, &len);
}
