/*
 * Turns monotonic seconds and nanoseconds into whole milliseconds, rounding down: 2 s 1999999 ns
 * gives 2001.
 */
#include "platform/clock.h"

#include <time.h>

int64_t monotonic_ms(void)
{
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
