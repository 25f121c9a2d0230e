// Fuzz target: the stored layout's parsers on names of any bytes, as a
// card that anyone wrote may hold them. Each name is held in an allocation
// of exactly its length, so that a read past it is caught; what a parser
// takes apart must put the name together again.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "files/layout.h"
#include "fuzz.h"

namespace {

// Ends the process by abort, which a fuzzer reports as a crash; unlike assert, it stays active
// when NDEBUG is defined.
void require(bool holds)
{
    if (!holds)
        abort();
}

void check_file_name(const char *name, size_t len)
{
    StoredName parsed;
    int result = parse_file_name(name, len, &parsed);
    // The kind must be set on failure too: a rejected name has to leave NAME_OTHER behind, not an
    // unset or half-parsed kind.
    require((result == 0) == (parsed.kind != NAME_OTHER));
    if (result != 0)
        return;
    require(len <= STORED_NAME_MAX && parsed.stream >= 0 && parsed.stream < STREAM_COUNT);
    // Indexed by parsed.form, so the order here has to follow the values of the form constants.
    const char *suffixes[] = {"", COMPRESSED_SUFFIX, TEMP_SUFFIX};
    // Built from the digits as written, not from the number, so that leading zeros survive:
    // backup.0012.log.system.txt has to come back with 0012.
    std::string plain = parsed.kind == NAME_WORKING
                            ? std::string(stream_table[parsed.stream].file)
                            : BACKUP_PREFIX + std::string(parsed.digits, parsed.digit_len) + "." +
                                  stream_table[parsed.stream].file;
    require(plain.size() == parsed.plain_len && plain + suffixes[parsed.form] == std::string(name, len));
    if (parsed.kind != NAME_BACKUP)
        return;
    require(parsed.digit_len > 0 && parsed.number >= -1 && parsed.number <= INT32_MAX);
    char again[STORED_NAME_MAX + 1];
    // Formatting starts from the number and can't restore leading zeros: 0012 would come back as
    // 12. Such names are left out, as is a number of -1; a lone 0 is kept.
    if (parsed.number >= 0 && (parsed.digits[0] != '0' || parsed.digit_len == 1)) {
        require(format_backup_name(again, sizeof again, parsed.number, parsed.stream, parsed.form) == 0);
        require(std::string(again) == std::string(name, len));
    }
}

void check_set_name(const char *name, size_t len)
{
    StoredSet set;
    int result = parse_set_name(name, len, &set);
    require((result == 0) == (set.kind != SET_NONE));
    if (result != 0)
        return;
    // The digits are a range inside the caller's name, not a copy, so they are valid only as long
    // as that name.
    require(set.digits >= name && set.digits + set.digit_len <= name + len && set.number >= 0);
    for (size_t i = 0; i < set.digit_len; i++)
        require(set.digits[i] >= '0' && set.digits[i] <= '9');
    // Second 60 is let through, as in a leap second.
    if (set.stamp.known)
        require(set.stamp.month >= 1 && set.stamp.month <= 12 && set.stamp.day >= 1 && set.stamp.day <= 31 &&
                set.stamp.hour <= 23 && set.stamp.minute <= 59 && set.stamp.second <= 60);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *name = static_cast<char *>(malloc(size == 0 ? 1 : size));
    if (name == nullptr)
        return 0;
    // No NUL is appended, so a parser that relies on one instead of on len reads past the
    // allocation.
    memcpy(name, data, size);
    check_file_name(name, size);
    check_set_name(name, size);
    free(name);
    return 0;
}

std::vector<std::string> fuzz_seeds()
{
    return {"log.main.txt",
            "log.crash.txt.gz",
            "log.kernel.txt.part",
            "backup.3.log.radio.txt.gz",
            "backup.0012.log.system.txt",
            "backup.2147483648.log.events.txt.part",
            "backup..log.main.txt",
            "No.5_20140305070809",
            "No.12_9990101000000",
            "last",
            "old No.3",
            std::string("log.main.txt\0.gz", 16),
            std::string(255, '9')};
}
