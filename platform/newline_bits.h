// The newlines of 64 bytes of text found in one go, as a mask of their
// places. A message of many lines is searched a block at a time and each
// line takes the next bit: a call of memchr for every line pays its fixed
// cost once a line, which for lines of a few dozen bytes is most of the
// search. Only where every processor of the kind has 16-byte compares
// (SSE2 on x86-64, Advanced SIMD on AArch64: WIDE_MOVES); elsewhere
// NEWLINE_BITS is 0 and the caller searches with memchr.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/short_copy.h"

// The compares come with the wide registers.
#define NEWLINE_BITS WIDE_MOVES
#if NEWLINE_BITS && defined(__x86_64__)
#include <emmintrin.h>
#elif NEWLINE_BITS
#include <arm_neon.h>
#endif

constexpr size_t NEWLINE_BLOCK = 64;

#if NEWLINE_BITS
// Bit i is set when p[i] is a newline, for the 64 bytes at p.
static inline __attribute__((always_inline)) uint64_t newline_bits(const char *p)
{
#if defined(__x86_64__)
    const __m128i nl = _mm_set1_epi8('\n');
    uint64_t b0 = (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)p), nl));
    uint64_t b1 = (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(p + 16)), nl));
    uint64_t b2 = (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(p + 32)), nl));
    uint64_t b3 = (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(p + 48)), nl));
    return b0 | b1 << 16 | b2 << 32 | b3 << 48;
#else
    // Each matching byte keeps the bit of its place in a group of eight;
    // three rounds of pairwise sums gather the 64 bits into one word.
    const uint8x16_t nl = vdupq_n_u8('\n');
    const uint8x16_t weight = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    const uint8_t *u = (const uint8_t *)p;
    uint8x16_t m0 = vandq_u8(vceqq_u8(vld1q_u8(u), nl), weight);
    uint8x16_t m1 = vandq_u8(vceqq_u8(vld1q_u8(u + 16), nl), weight);
    uint8x16_t m2 = vandq_u8(vceqq_u8(vld1q_u8(u + 32), nl), weight);
    uint8x16_t m3 = vandq_u8(vceqq_u8(vld1q_u8(u + 48), nl), weight);
    uint8x16_t s = vpaddq_u8(vpaddq_u8(m0, m1), vpaddq_u8(m2, m3));
    s = vpaddq_u8(s, s);
    return vgetq_lane_u64(vreinterpretq_u64_u8(s), 0);
#endif
}
#endif
