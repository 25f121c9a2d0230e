// Fuzz target: looking a zone up in a time-zone bundle and reading the rule
// string out of its TZif record. Every offset and length comes from the
// input; the rule that comes out must be one TZ may be set to.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fuzz.h"
#include "platform/time_zone.h"
#include "tests/support/tz_bundle.h"

// The input as a file, as the bundle is one on the device.
static int bundle_file(const uint8_t *data, size_t size)
{
    static FILE *file = tmpfile();
    if (file == nullptr)
        abort();
    int fd = fileno(file);
    if (ftruncate(fd, 0) != 0 || (size > 0 && pwrite(fd, data, size, 0) != (ssize_t)size))
        abort();
    return fd;
}

static void check(int fd, const char *zone)
{
    char rule[128];
    memset(rule, 'x', sizeof rule);
    TzLookup found = tz_bundle_rule(fd, zone, rule, sizeof rule);
    if (found < TZ_FOUND || found > TZ_BAD_RULE)
        abort();
    if (found != TZ_FOUND)
        return;
    size_t len = strnlen(rule, sizeof rule);
    if (len == 0 || len == sizeof rule || rule[0] == ':' || rule[0] == '/' || strstr(rule, "..") != nullptr ||
        strpbrk(rule, " \n\t\\") != nullptr)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = bundle_file(data, size);
    check(fd, "Asia/Kolkata");
    check(fd, "UTC");
    // The name of the first index entry, whatever the index offset says.
    char first[41] = "";
    if (size >= tztest::kHeaderSize + 40)
        memcpy(first, data + tztest::kHeaderSize, 40);
    check(fd, first);
    return 0;
}

std::vector<std::string> fuzz_seeds()
{
    const tztest::Zone kolkata = tztest::system_zone("Asia/Kolkata");
    const tztest::Zone utc = tztest::system_zone("UTC");
    return {
        tztest::bundle({kolkata, utc}),
        tztest::bundle({utc, tztest::system_zone("America/New_York")}),
        tztest::bundle({{"Asia/Kolkata", tztest::with_rule(kolkata.record, "<+0530>-5:30")}}),
        tztest::bundle({}),
    };
}
