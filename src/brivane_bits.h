// Bit-level helpers shared by the bit writer and the bit reader: widths of bounds and big-endian
// 64-bit words. Header only, so the hot paths expand them in place.
#ifndef BRIVANE_BITS_H
#define BRIVANE_BITS_H

#include <stdint.h>
#include <string.h>

#define BRIVANE_LIKELY(expression) __builtin_expect(!!(expression), 1)
#define BRIVANE_UNLIKELY(expression) __builtin_expect(!!(expression), 0)

// For the exported reads and writes of one value, which games call in their innermost loops: kept
// together in the hot text section and started on a cache line, so that each fast path spans as few
// lines as its length allows, whatever code comes before it in its file.
#define BRIVANE_BITS_HOT_FUNCTION __attribute__((hot, aligned(64)))

// True where the compiler can tell, after inlining, that x is below 2^63 (a bound widened from 32
// bits, a constant); false where it cannot, which is always safe. Only for choosing between two
// equivalent computations. Write it into the condition itself: kept in a variable, it is decided
// before inlining, as false.
#define BRIVANE_BITS_KNOWN_BELOW_2_63(x) (__builtin_constant_p((x) >> 63) && ((x) >> 63) == 0)

// Number of binary digits of max: 0 for 0, else floor(log2 max) + 1. A field whose largest value is
// max takes this many bits. Branch-free either way:
// - where the compiler knows that max has no top bit (a bound widened from 32 bits), the index of
//   the top bit of 2 max + 1, which lies one place above max's (bit 0 for max = 0): lea and bsr;
// - else the index of the top bit of (max | 1), plus one unless max is 0.
static inline int brivane_bits_width(uint64_t max) {
    if (BRIVANE_BITS_KNOWN_BELOW_2_63(max)) {
        return 63 ^ __builtin_clzll(2 * max + 1);
    }
    return (63 ^ __builtin_clzll(max | 1)) + (max != 0);
}

// Bytes that hold a stream of `bits` bits, without overflowing near 2^64.
static inline uint64_t brivane_bits_to_bytes(uint64_t bits) { return bits / 8 + (bits % 8 != 0 ? 1 : 0); }

// 2^bits - 1 for bits from 0 to 64.
static inline uint64_t brivane_bits_mask(int bits) { return bits >= 64 ? UINT64_MAX : (UINT64_C(1) << bits) - 1; }

static inline uint64_t brivane_bits_load_be64(const uint8_t* bytes) {
    uint64_t word;
    memcpy(&word, bytes, sizeof(word));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

static inline void brivane_bits_store_be64(uint8_t* bytes, uint64_t word) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    memcpy(bytes, &word, sizeof(word));
}

#endif
