// Time for time-outs and intervals: a clock that never jumps with the
// wall clock (CLOCK_MONOTONIC), in milliseconds from an arbitrary start.
#pragma once

#include <stdint.h>

int64_t monotonic_ms(void);
