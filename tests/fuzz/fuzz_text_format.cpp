// Fuzz target: the text entry decoder and every line format.
// Input: format byte, default buffer size byte, then the raw entry.
#include <stdlib.h>

#include "fuzz.h"
#include "platform/liblog.h"
#include "tests/platform/test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    int print_format = data[0] % 10;   // 0 and 9: not a format
    // Ranges from 0 to 2040 bytes in steps of 8, so that buffers too small for a line are tried as
    // well as ample ones.
    size_t buffer_size = (size_t)data[1] * 8;
    fuzz::Entry raw(data + 2, size - 2);
    AndroidLogEntry entry = {};
    if (android_log_processLogBuffer(raw.get(), &entry) != 0)
        return 0;
    const char *payload = raw.get()->msg;
    // Tag and message point into raw's payload and are not copies, so raw must outlive entry. A
    // message may end exactly where the payload does, hence > and not >=.
    if (entry.tag < payload || entry.message < payload ||
        entry.message + entry.messageLen > payload + raw.payload_size())
        abort();
    fuzz::format_and_check(print_format, buffer_size, &entry);
    return 0;
}

std::vector<std::string> fuzz_seeds()
{
    using test::text_payload;
    std::vector<std::string> seeds;
    const std::string payloads[] = {
        text_payload(4, "ActivityManager", "Start proc com.example"),
        text_payload(6, "AndroidRuntime", "FATAL EXCEPTION: main\n\tat A.b(A.java:1)\n\n\tat C.d(C.java:2)\n"),
        text_payload(2, "", ""),
        text_payload(3, "T", "\n\n"),
        std::string("\4Tag\0cut short", 14),
    };
    // Carries on across both loops: the 15 seeds take formats 1 to 8, then 1 to 7. Buffer bytes 0,
    // 4 and 128 ask for 0, 32 and 1024 bytes.
    int format = 1;
    for (const std::string &p : payloads) {
        for (uint8_t buffer : {(uint8_t)0, (uint8_t)4, (uint8_t)128}) {
            std::string seed = {(char)format, (char)buffer};
            seeds.push_back(seed + test::RawEntry(p, 1234 * format, -format, 1700000000 + format).bytes());
            format = format % 8 + 1;
        }
    }
    return seeds;
}
