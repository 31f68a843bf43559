// The bit reader's internal interface: the read core that every decoding expands in place, and the
// functions only the library calls.
#ifndef BRIVANE_BITREADER_H
#define BRIVANE_BITREADER_H

#include "brivane.h"
#include "brivane_bits.h"
#include "brivane_log.h"

#include <stdint.h>

// Readers hold fewer than 2^31 bits, so every position fits the signed 32-bit numbers that
// profiles and peers use; a set-up with more fails with size 0.
#define BRIVANE_BITREADER_MAX_SIZE_BITS UINT64_C(0x7fffffff)

void brivane_bitreader_init_with_configuration(brivane_bitreader* bitreader, const uint8_t* data, uint64_t size_bits,
                                               const struct brivane_shared_configuration* configuration);

// Slow paths of the read core, out of line so that the fast path saves no registers. Running out of
// data and a value above its bound are failures of the data: logged at WARN, never reported to the
// assertion hook; both return 0.
__attribute__((cold, noinline)) int brivane_bitreader_fail_overrun();
__attribute__((cold, noinline)) int brivane_bitreader_fail_above_bound();
// Reports of the core's broken preconditions through the assertion hook; both return 0.
__attribute__((cold, noinline)) int brivane_bitreader_report_missing_record();
__attribute__((cold, noinline)) int brivane_bitreader_report_missing_destination(const char* function);
// Takes a value of `bits` bits (1 to 64) from the loaded bits followed by a newly loaded `word` of
// `word_bits` bits; more than scratch_bits bits are asked for, and at most scratch_bits + word_bits.
static inline uint64_t brivane_bitreader_take_with_word(brivane_bitreader* bitreader, uint64_t word, int word_bits,
                                                        int bits) {
    // The word lines up behind the loaded bits (scratch_bits is 0 to 63 here; the bits below them
    // are 0), and the value is the top of that window.
    const int scratch_bits = bitreader->scratch_bits;
    const uint64_t result = (bitreader->scratch | (word >> scratch_bits)) >> (64 - bits);
    const int rest = bits - scratch_bits;
    bitreader->scratch = (word << (rest - 1)) << 1;
    bitreader->scratch_bits = word_bits - rest;
    return result;
}

// A read that needs the stream's last partial word, loaded byte by byte; the core has checked the
// record, the destination and the room. Out of line, and a tail call of the core.
template <typename T>
__attribute__((noinline)) int brivane_bitreader_read_from_tail(brivane_bitreader* bitreader, T* value, uint64_t max) {
    const uint64_t unloaded =
        bitreader->bit_count - 8 * static_cast<uint64_t>(bitreader->data_current - bitreader->data_begin);
    const int bytes = static_cast<int>((unloaded + 7) / 8);
    uint64_t word = 0;
    for (int i = 0; i < bytes; i++) {
        word |= static_cast<uint64_t>(bitreader->data_current[i]) << (56 - 8 * i);
    }
    bitreader->data_current += bytes;
    const uint64_t result = brivane_bitreader_take_with_word(bitreader, word, 8 * bytes, brivane_bits_width(max));
    if (result > max) {
        return brivane_bitreader_fail_above_bound();
    }
    *value = static_cast<T>(result);
    return 1;
}

// The read core, storing into any destination type that holds bitwidth(max) bits (int for single
// bits); `function` names the caller in the report of a NULL destination. A read past the end fails
// and consumes nothing; a value above max fails after its bits are consumed; the destination is
// written only on success.
template <typename T>
static inline int brivane_bitreader_read_into(brivane_bitreader* bitreader, T* value, uint64_t max,
                                              const char* function) {
    if (BRIVANE_UNLIKELY(!bitreader)) {
        return brivane_bitreader_report_missing_record();
    }
    if (BRIVANE_UNLIKELY(!value)) {
        return brivane_bitreader_report_missing_destination(function);
    }
    const int bits = brivane_bits_width(max);
    const uint64_t loaded_bits = 8 * static_cast<uint64_t>(bitreader->data_current - bitreader->data_begin);
    if (BRIVANE_UNLIKELY(loaded_bits - static_cast<uint64_t>(bitreader->scratch_bits) + static_cast<uint64_t>(bits) >
                         bitreader->bit_count)) {
        return brivane_bitreader_fail_overrun();
    }
    if (bits == 0) {
        *value = 0;
        return 1;
    }
    // bits is 1 to 64 from here, so every shift below stays defined.
    uint64_t result;
    const int scratch_bits = bitreader->scratch_bits;
    if (bits <= scratch_bits) {
        result = bitreader->scratch >> (64 - bits);
        bitreader->scratch = (bitreader->scratch << (bits - 1)) << 1;
        bitreader->scratch_bits = scratch_bits - bits;
    } else if (BRIVANE_LIKELY(bitreader->bit_count - loaded_bits >= 64)) {
        const uint64_t word = brivane_bits_load_be64(bitreader->data_current);
        bitreader->data_current += 8;
        result = brivane_bitreader_take_with_word(bitreader, word, 64, bits);
    } else {
        return brivane_bitreader_read_from_tail(bitreader, value, max);
    }
    if (BRIVANE_UNLIKELY(result > max)) {
        return brivane_bitreader_fail_above_bound();
    }
    *value = static_cast<T>(result);
    return 1;
}

// The read core: a value of bitwidth(max) bits from the read position. Every read of the library
// runs it expanded in place.
static inline int brivane_bitreader_read_uint64_inline(brivane_bitreader* bitreader, uint64_t* value, uint64_t max) {
    return brivane_bitreader_read_into(bitreader, value, max, "brivane_bitreader_read_uint64_inline");
}

// A frame number written by brivane_bitwriter_write_frame.
int brivane_bitreader_read_frame(brivane_bitreader* bitreader, brivane_frame_int* frame);

#endif
