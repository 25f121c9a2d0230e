// How long the tests wait for what must come. Time-outs bound waits; they
// never assert speed. A wait is generous on a native build and twice that
// where the programs run under the emulator (qemu, maybe on a small busy
// machine); MORVEX_TEST_WAIT_SCALE, a factor from 1 to 100, stretches every
// wait further on a machine slower still. Header-only, so that tests that
// link no other support can use it.
#pragma once

#include <chrono>
#include <cstdlib>

namespace mvxtest {

inline double wait_scale(const char *emulator)
{
    if (const char *text = std::getenv("MORVEX_TEST_WAIT_SCALE")) {
        char *end = nullptr;
        double factor = std::strtod(text, &end);
        if (end != text && *end == '\0' && factor >= 1 && factor <= 100)
            return factor;
    }
    return emulator != nullptr && emulator[0] != '\0' ? 2.0 : 1.0;
}

inline std::chrono::milliseconds scaled_wait(std::chrono::milliseconds base, const char *emulator)
{
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(base.count()) * wait_scale(emulator)));
}

}  // namespace mvxtest
