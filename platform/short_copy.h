// Copying the short texts of a line (a tag, a number's digits) in fixed-size
// moves instead of a call of memcpy, which costs more than the copy itself
// for a few bytes.
#pragma once

#include <stddef.h>
#include <string.h>

// Whether a move of 16 bytes is one load and one store on every processor
// of the kind (SSE2 on x86-64, Advanced SIMD on AArch64). The baseline of
// 32-bit ARM has no such registers: a fixed move of 64 bytes is many word
// moves there, and a call of memcpy, which uses what the processor has,
// costs less.
#if (defined(__x86_64__) && defined(__SSE2__)) || (defined(__aarch64__) && defined(__ARM_NEON))
#define WIDE_MOVES 1
#else
#define WIDE_MOVES 0
#endif

// Copies `n` bytes in two moves of a fixed size that overlap as far as they
// must; more than 64 bytes take one memcpy.
static inline __attribute__((always_inline)) void copy_short(char *q, const char *from, size_t n)
{
    if (n >= 8) {
        if (n <= 16) {
            memcpy(q, from, 8);
            memcpy(q + n - 8, from + n - 8, 8);
        } else if (n <= 32) {
            memcpy(q, from, 16);
            memcpy(q + n - 16, from + n - 16, 16);
        } else if (n <= 64) {
            memcpy(q, from, 32);
            memcpy(q + n - 32, from + n - 32, 32);
        } else {
            memcpy(q, from, n);
        }
    } else if (n >= 4) {
        memcpy(q, from, 4);
        memcpy(q + n - 4, from + n - 4, 4);
    } else if (n >= 2) {
        memcpy(q, from, 2);
        memcpy(q + n - 2, from + n - 2, 2);
    } else if (n == 1) {
        *q = *from;
    }
}

// The same for a line of a message, which is most often longer: up to 128
// bytes in four moves of 32 that overlap as far as they must.
static inline __attribute__((always_inline)) void copy_line(char *q, const char *from, size_t n)
{
    if (n > 64 && n <= 128) {
        memcpy(q, from, 32);
        memcpy(q + 32, from + 32, 32);
        memcpy(q + n - 64, from + n - 64, 32);
        memcpy(q + n - 32, from + n - 32, 32);
    } else {
        copy_short(q, from, n);
    }
}
