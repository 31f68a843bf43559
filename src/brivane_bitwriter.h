// The bit writer's internal interface: the write core that every encoding expands in place, and the
// functions only the library calls.
#ifndef BRIVANE_BITWRITER_H
#define BRIVANE_BITWRITER_H

#include "brivane.h"
#include "brivane_bits.h"
#include "brivane_log.h"

#include <stdint.h>

// Growth of an owned buffer: by half its size, never to fewer than this many bits.
#define BRIVANE_BITWRITER_MIN_GROWTH_BITS 128

void brivane_bitwriter_init_fixed_with_configuration(brivane_bitwriter* bitwriter, uint8_t* data, uint64_t size_bits,
                                                     const struct brivane_shared_configuration* configuration);
void brivane_bitwriter_init_dynamic_with_configuration(brivane_bitwriter* bitwriter, uint64_t size_bits,
                                                       const struct brivane_shared_configuration* configuration);
uint64_t brivane_bitwriter_get_size(const brivane_bitwriter* bitwriter);
// Grows an owned buffer to size_bits (content kept, bytes past the length zeroed). A failed
// allocation is logged and leaves the writer as it was: callers compare get_size afterwards.
void brivane_bitwriter_set_size(brivane_bitwriter* bitwriter, uint64_t size_bits);
// Stores the pending bits and changes no field: they stay pending.
void brivane_bitwriter_flush_no_seek(brivane_bitwriter* bitwriter);

// Slow path of the write core, for a write that does not fit: grows an owned buffer and writes, or
// fails a fixed one with "Bitwriter overflow". Out of line, so the fast path saves no registers.
__attribute__((cold, noinline)) int brivane_bitwriter_write_with_growth(brivane_bitwriter* bitwriter, uint64_t value,
                                                                       uint64_t max);
// Reports of the core's broken preconditions through the assertion hook; both return 0.
__attribute__((cold, noinline)) int brivane_bitwriter_report_above_bound();
__attribute__((cold, noinline)) int brivane_bitwriter_report_missing_record();

// The write core: `value` in bitwidth(max) bits at the write position. Every write of the library
// runs it expanded in place.
// The record is read into locals once and each changed field stored once: to the compiler the
// store of a finished word may alias the record, so nothing is read back after it.
static inline int brivane_bitwriter_write_uint64_inline(brivane_bitwriter* bitwriter, uint64_t value, uint64_t max) {
    if (BRIVANE_UNLIKELY(value > max)) {
        return brivane_bitwriter_report_above_bound();
    }
    if (BRIVANE_UNLIKELY(!bitwriter)) {
        return brivane_bitwriter_report_missing_record();
    }
    // Unsigned, so that the free bits (1 to 64 in a set-up record) load with no sign extension: a
    // sign-extending load of a field just stored waits for the store, where a plain one need not.
    const uint32_t bits = static_cast<uint32_t>(brivane_bits_width(max));
    uint8_t* const current = bitwriter->data_current;
    const uint32_t free_bits = static_cast<uint32_t>(bitwriter->scratch_free_bits);
    // The position plus bits, the position being 8 x (current - data_begin) + 64 - free_bits; the
    // constant part folds into one address computation.
    const uint64_t end = static_cast<uint64_t>(current - bitwriter->data_begin) * 8 + (64 + bits - free_bits);
    // The length never passes the size, so only a write that lengthens the stream needs room.
    if (end > bitwriter->length_bits) {
        if (BRIVANE_UNLIKELY(end > bitwriter->size_bits)) {
            return brivane_bitwriter_write_with_growth(bitwriter, value, max);
        }
        bitwriter->length_bits = end;
    }
    const uint64_t scratch = bitwriter->scratch;
    if (bits < free_bits) {
        bitwriter->scratch = (scratch << bits) | value;
        bitwriter->scratch_free_bits = static_cast<int32_t>(free_bits - bits);
    } else {
        // The value completes a word. free_bits is 1 to 64, so the double shift stays defined.
        brivane_bits_store_be64(current, ((scratch << (free_bits - 1)) << 1) | (value >> (bits - free_bits)));
        bitwriter->data_current = current + 8;
        bitwriter->scratch = value;
        bitwriter->scratch_free_bits = static_cast<int32_t>(free_bits + 64 - bits);
    }
    return 1;
}

// A frame number as a signed range from -1 (no frame) to 2^28 - 1: 29 bits holding frame + 1.
int brivane_bitwriter_write_frame(brivane_bitwriter* bitwriter, brivane_frame_int frame);

#endif
