// Fuzz target: the binary event decoder, with and without a tag map, into
// scratch buffers of any size, then formatted.
// Input: flags byte (bit 0: use the map; the rest: format), scratch size
// byte, then the raw entry.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz.h"
#include "platform/liblog.h"
#include "tests/platform/test_util.h"

static const EventTagMap *tiny_map()
{
    static const EventTagMap *map = test::tag_map_from_text("42 answer (value|1)\n2718 euler\n7 s\n");
    return map;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const EventTagMap *map = (data[0] & 1) ? tiny_map() : nullptr;
    int print_format = (data[0] >> 1) % 10;
    size_t scratch_size = (size_t)data[1] * 5;
    fuzz::Entry raw(data + 2, size - 2);
    char *scratch = (char *)malloc(scratch_size > 0 ? scratch_size : 1);
    AndroidLogEntry entry = {};
    if (android_log_processBinaryLogBuffer(raw.get(), &entry, map, scratch, (int)scratch_size) == 0) {
        // The message and a "[N]" tag lie in the scratch buffer, terminated.
        if (entry.priority != ANDROID_LOG_INFO || entry.message < scratch ||
            entry.message + entry.messageLen >= scratch + scratch_size || entry.message[entry.messageLen] != '\0')
            abort();
        if (entry.tag[0] == '[' && (entry.tag != scratch || strlen(entry.tag) >= (size_t)(entry.message - scratch)))
            abort();
        fuzz::format_and_check(print_format, 256, &entry);
    }
    free(scratch);
    return 0;
}

std::vector<std::string> fuzz_seeds()
{
    using namespace test;
    const std::string values[] = {
        ev_int(-5),
        ev_long(INT64_MIN),
        ev_string("com.example.app"),
        ev_list({ev_int(1), ev_string("x"), ev_list({ev_int(2), ev_long(3)})}),
        ev_list({}),
        std::string("\3\1\3\1\3\1\3\1", 8) + ev_int(9) + "\n",
    };
    std::vector<std::string> seeds;
    uint32_t tags[] = {42, 7, 99, 2718, 0xffffffffu};
    int i = 0;
    for (const std::string &v : values) {
        for (uint8_t scratch : {(uint8_t)1, (uint8_t)3, (uint8_t)205}) {
            std::string seed = {(char)(i % 20), (char)scratch};
            seeds.push_back(seed + RawEntry(le32(tags[i % 5]) + v).bytes());
            i++;
        }
    }
    return seeds;
}
