// Fuzz target: the event tag file parser and lookups in what it built.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz.h"
#include "platform/liblog.h"
#include "platform/liblog_internal.h"
#include "tests/platform/test_util.h"

static void check_name(const char *name)
{
    if (name == nullptr)
        return;
    size_t len = strlen(name);
    if (len == 0 || strpbrk(name, " \t\r\n") != nullptr)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    EventTagMap *map = test::tag_map_from_text(std::string((const char *)data, size));
    if (map == nullptr)
        abort();
    // Numbers that the input itself may hold, and a few fixed ones.
    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t n;
        memcpy(&n, data + i, 4);
        check_name(android_lookupEventTag(map, n % 100000));
        check_name(android_lookupEventTag(map, n));
    }
    // Every run of digits in the text, as the parser would read it.
    for (size_t i = 0; i < size;) {
        uint64_t n = 0;
        size_t start = i;
        while (i < size && data[i] >= '0' && data[i] <= '9' && i - start < 12)
            n = n * 10 + (data[i++] - '0');
        if (i > start && n <= UINT32_MAX)
            check_name(android_lookupEventTag(map, (unsigned)n));
        i += i == start;
    }
    for (unsigned n : {0u, 1u, 42u, 4294967295u})
        check_name(android_lookupEventTag(map, n));
    android_closeEventTagMap(map);
    return 0;
}

std::vector<std::string> fuzz_seeds()
{
    return {
        "42 answer (value|1|5)\n2718 euler\n# comment\n\n7\tseven\r\n",
        "4294967295 largest\n0 zero\n1 one trailing words",
        "bad line\n12x nope\n99999999999 overflow\n13\n",
        std::string("3 three\0x\n4 fo\0ur\n5 five\n", 25),
        "20003 dvm_lock_sample (process|3),(main|1|5),(thread|3),(time|1|3),(file|3),(line|1|5),(ownerfile|3),(ownerline|1|5),(sample_percent|1|6)\n",
    };
}
