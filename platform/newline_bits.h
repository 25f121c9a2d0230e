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
    // Loaded four ways apart, register k holding the bytes 4i + k: shifts
    // and inserts gather each register's compare into bit k of every group
    // of four, and the narrowing shift packs them, so that bit 4i + k is
    // byte 4i + k.
    const uint8x16x4_t v = vld4q_u8((const uint8_t *)p);
    const uint8x16_t nl = vdupq_n_u8('\n');
    uint8x16_t t0 = vsriq_n_u8(vceqq_u8(v.val[1], nl), vceqq_u8(v.val[0], nl), 1);
    uint8x16_t t1 = vsriq_n_u8(vceqq_u8(v.val[3], nl), vceqq_u8(v.val[2], nl), 1);
    uint8x16_t t2 = vsriq_n_u8(t1, t0, 2);
    uint8x16_t t3 = vsriq_n_u8(t2, t2, 4);
    uint8x8_t packed = vshrn_n_u16(vreinterpretq_u16_u8(t3), 4);
    return vget_lane_u64(vreinterpret_u64_u8(packed), 0);
#endif
}
#endif
