// Decimal numbers written by hand for the formatter and the event decoder:
// two digits a step from a table of the pairs "00" to "99", so a number
// takes half the divisions of a digit-by-digit loop and no printf.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

struct decimal_pair_table {
    char text[200];
    constexpr decimal_pair_table() : text()
    {
        for (int i = 0; i < 100; i++) {
            text[2 * i] = (char)('0' + i / 10);
            text[2 * i + 1] = (char)('0' + i % 10);
        }
    }
};
inline constexpr decimal_pair_table decimal_pairs{};

// The most digits a 64-bit number has.
constexpr size_t DECIMAL_DIGITS_MAX = 20;

// The two digits of `v` (0 to 99) at `q`.
inline void put_two_digits(char *q, unsigned v)
{
    memcpy(q, decimal_pairs.text + 2 * v, 2);
}

// Writes the digits of `v` so that they end just before `end` and returns
// the first one; `end` needs DECIMAL_DIGITS_MAX bytes of room before it.
// Values that fit 32 bits, nearly all of them, take 32-bit divisions, which
// a 32-bit ARM core does without a library call.
inline char *decimal_before(char *end, uint64_t v)
{
    while (v > UINT32_MAX) {
        uint64_t rest = v / 100;
        end -= 2;
        put_two_digits(end, (unsigned)(v - rest * 100));
        v = rest;
    }
    uint32_t u = (uint32_t)v;
    while (u >= 100) {
        uint32_t rest = u / 100;
        end -= 2;
        put_two_digits(end, u - rest * 100);
        u = rest;
    }
    if (u >= 10) {
        end -= 2;
        put_two_digits(end, u);
    } else {
        *--end = (char)('0' + u);
    }
    return end;
}

// The number of digits of `v`, which fits 32 bits.
inline size_t decimal_length32(uint32_t v)
{
    if (v < 100000)
        return v < 100 ? (v < 10 ? 1 : 2) : (v < 1000 ? 3 : (v < 10000 ? 4 : 5));
    return v < 10000000 ? (v < 1000000 ? 6 : 7) : (v < 100000000 ? 8 : (v < 1000000000 ? 9 : 10));
}

// Writes the digits of `v` at `q` and returns their end; `q` needs 10 bytes
// of room. Values below 100000, nearly every int an event carries, take
// straight code of one or two divisions by constants and no loop.
inline char *put_decimal32(char *q, uint32_t v)
{
    if (v < 100) {
        if (v < 10) {
            *q = (char)('0' + v);
            return q + 1;
        }
        put_two_digits(q, v);
        return q + 2;
    }
    if (v < 10000) {
        uint32_t high = v / 100, low = v % 100;
        if (high < 10) {
            *q = (char)('0' + high);
            put_two_digits(q + 1, low);
            return q + 3;
        }
        put_two_digits(q, high);
        put_two_digits(q + 2, low);
        return q + 4;
    }
    if (v < 100000) {
        uint32_t first = v / 10000, rest = v % 10000;
        *q = (char)('0' + first);
        put_two_digits(q + 1, rest / 100);
        put_two_digits(q + 3, rest % 100);
        return q + 5;
    }
    char *end = q + decimal_length32(v);
    decimal_before(end, v);
    return end;
}

// The five digits of `v` (below 100000), leading zeros included, at `q`,
// with multiplications only: v / 10^4 as a 32-bit fixed-point fraction
// (429497 is 2^32 / 10^4 rounded up) has the first digit above its point,
// and each multiplication of what lies below it by 100 brings up the next
// pair. The rounding stays below the last digit for every such `v`.
inline char *put_five_digits(char *q, uint32_t v)
{
    uint64_t t = (uint64_t)v * 429497u;
    *q = (char)('0' + (uint32_t)(t >> 32));
    t = (uint64_t)(uint32_t)t * 100u;
    put_two_digits(q + 1, (unsigned)(t >> 32));
    t = (uint64_t)(uint32_t)t * 100u;
    put_two_digits(q + 3, (unsigned)(t >> 32));
    return q + 5;
}
