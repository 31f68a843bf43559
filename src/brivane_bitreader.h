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
// Takes a value of `bits` bits (1 to 64) from the loaded bits (`scratch`, `scratch_bits` as read from
// the record) followed by a newly loaded `word` of `word_bits` bits; more than scratch_bits bits are
// asked for, and at most scratch_bits + word_bits.
static inline uint64_t brivane_bitreader_take_with_word(brivane_bitreader* bitreader, uint64_t scratch,
                                                        int scratch_bits, uint64_t word, int word_bits, int bits) {
    // The word lines up behind the loaded bits (scratch_bits is 0 to 63 here; the bits below them
    // are 0), and the value is the top of that window.
    const uint64_t result = (scratch | (word >> scratch_bits)) >> (64 - bits);
    const int rest = bits - scratch_bits;
    bitreader->scratch = (word << (rest - 1)) << 1;
    bitreader->scratch_bits = word_bits - rest;
    return result;
}

// The value of the top `bits` bits of the loaded bits (`scratch`, `scratch_bits` as read from the
// record), which it consumes; bits is 0 to scratch_bits. `max` is the read's bound.
static inline uint64_t brivane_bitreader_take_from_scratch(brivane_bitreader* bitreader, uint64_t scratch,
                                                           int scratch_bits, int bits, uint64_t max) {
    uint64_t result;
    if (BRIVANE_BITS_KNOWN_BELOW_2_63(max)) {
        // bits is 0 to 63: both shifts stay defined, and 0 bits give 0 and change nothing.
        result = (scratch >> 1) >> (63 - bits);
        bitreader->scratch = scratch << bits;
    } else if (bits == 0) {
        return 0;
    } else {
        result = scratch >> (64 - bits);
        bitreader->scratch = (scratch << (bits - 1)) << 1;
    }
    bitreader->scratch_bits = scratch_bits - bits;
    return result;
}

// The value read near the end of the data, or ok 0 after an overrun (logged).
struct brivane_bitreader_taken {
    uint64_t value;
    int ok;
};

// A read of `bits` bits near the end of the data, where it may overrun or need the stream's last
// partial word: the steps of the read core up to the bound, with the room checked against the read
// position. Out of line; it serves at most the last 64 bits of a stream.
__attribute__((noinline)) brivane_bitreader_taken brivane_bitreader_take_at_end(brivane_bitreader* bitreader, int bits);

// The same read finished, bound and destination included: the core reaches it by a tail call.
template <typename T>
__attribute__((noinline)) int brivane_bitreader_read_at_end(brivane_bitreader* bitreader, T* value, uint64_t max) {
    const brivane_bitreader_taken taken = brivane_bitreader_take_at_end(bitreader, brivane_bits_width(max));
    if (!taken.ok) {
        return 0;
    }
    if (taken.value > max) {
        return brivane_bitreader_fail_above_bound();
    }
    *value = static_cast<T>(taken.value);
    return 1;
}

// The read core, storing into any destination type that holds bitwidth(max) bits (int for single
// bits); `function` names the caller in the report of a NULL destination. A read past the end fails
// and consumes nothing; a value above max fails after its bits are consumed; the destination is
// written only on success.
// Away from the end of the data no read can overrun. Loaded bits lie beyond bit_count only once the
// last, partial byte of the data is loaded, and the reader loads that byte only for a read that
// ends in it, which leaves fewer than 8 loaded bits: so a read that finds 8 or more loaded bits
// takes them with no other test, the fastest path and by far the most common one. With fewer, a
// read from the loaded bits stays within bit_count while that byte is not loaded, and a read that
// loads the next 8 bytes stays within it while 8 whole bytes or more are unloaded. The test against
// the read position runs out of line, for the stream's last bits. The record is read into locals
// once and each changed field stored once.
// kLocalDestination says how a read near the end finishes. True for a destination among the
// caller's locals: the value comes back from the out-of-line step, so the local never has its
// address taken and may stay in a register. False for a destination in memory anyway (what the
// exported functions are given): the out-of-line step stores it, in a tail call, so that the core
// needs no saved registers.
template <typename T, bool kLocalDestination = false>
static inline int brivane_bitreader_read_into(brivane_bitreader* bitreader, T* value, uint64_t max,
                                              const char* function) {
    if (BRIVANE_UNLIKELY(!bitreader)) {
        return brivane_bitreader_report_missing_record();
    }
    if (BRIVANE_UNLIKELY(!value)) {
        return brivane_bitreader_report_missing_destination(function);
    }
    const int bits = brivane_bits_width(max);
    const int scratch_bits = bitreader->scratch_bits;
    uint64_t result;
    if (BRIVANE_LIKELY((bits > 8 ? bits : 8) <= scratch_bits)) {
        result = brivane_bitreader_take_from_scratch(bitreader, bitreader->scratch, scratch_bits, bits, max);
    } else {
        const uint8_t* const current = bitreader->data_current;
        // Whole bytes of the data not yet loaded (its whole bytes end at data_begin + bit_count / 8):
        // negative once its last, partial byte is loaded, whose padding then ends the loaded bits.
        const ptrdiff_t unloaded_bytes = (bitreader->data_begin + (bitreader->bit_count >> 3)) - current;
        if (BRIVANE_LIKELY(unloaded_bytes >= 0 && bits <= scratch_bits)) {
            result = brivane_bitreader_take_from_scratch(bitreader, bitreader->scratch, scratch_bits, bits, max);
        } else if (BRIVANE_LIKELY(unloaded_bytes >= 8 && bits > scratch_bits)) {
            // bits is 1 to 64 and scratch_bits 0 to 63 here, so every shift stays defined.
            const uint64_t word = brivane_bits_load_be64(current);
            bitreader->data_current = current + 8;
            result = brivane_bitreader_take_with_word(bitreader, bitreader->scratch, scratch_bits, word, 64, bits);
        } else if (!kLocalDestination) {
            return brivane_bitreader_read_at_end(bitreader, value, max);
        } else {
            const brivane_bitreader_taken taken = brivane_bitreader_take_at_end(bitreader, bits);
            if (!taken.ok) {
                return 0;
            }
            result = taken.value;
        }
    }
    if (BRIVANE_UNLIKELY(result > max)) {
        return brivane_bitreader_fail_above_bound();
    }
    *value = static_cast<T>(result);
    return 1;
}

// The read core: a value of bitwidth(max) bits from the read position. Every read of the library
// runs it expanded in place; the library's decoders read into their locals.
static inline int brivane_bitreader_read_uint64_inline(brivane_bitreader* bitreader, uint64_t* value, uint64_t max) {
    return brivane_bitreader_read_into<uint64_t, true>(bitreader, value, max, "brivane_bitreader_read_uint64_inline");
}

// A frame number written by brivane_bitwriter_write_frame.
int brivane_bitreader_read_frame(brivane_bitreader* bitreader, brivane_frame_int* frame);

#endif
