// The bit writer: values into a string of bits, into a fixed buffer of the caller's or an owned one
// that grows.
//
// Stream layout (shared with the bit reader):
//
//   stream bit k          bit 7 - (k mod 8) of byte k / 8; bit 7 is the most significant
//   a value of n bits     n consecutive stream bits, its most significant bit first
//   a stream of L bits    (L + 7) / 8 bytes; the last byte is padded with 0 bits
//   bounded value <= m    bitwidth(m) bits: 0 for m = 0, else floor(log2 m) + 1
//   signed in [lo, hi]    value - lo with bound hi - lo
//   float, double         the raw IEEE-754 bits, 32 and 64 bits
//   frame number          signed range -1 to 2^28 - 1: 29 bits holding frame + 1
//
// Example: 3 bits of 5 and then a 1 bit give the byte B0 (1011 0000).
//
// Pending bits gather in the low bits of a 64-bit scratch word and are stored as whole big-endian
// words as they fill; the last partial word reaches memory on flush, seek, set_length or growth.
#include "brivane_bitwriter.h"

#include "brivane_bitreader.h"
#include "brivane_bits_quantised.h"
#include "brivane_profiling.h"

#include <math.h>
#include <string.h>

namespace {

// A record that no init function set up has no valid scratch state; using it is a program error.
bool writer_is_set_up(const brivane_bitwriter* bitwriter, const char* function) {
    if (bitwriter->scratch_free_bits < 1 || bitwriter->scratch_free_bits > 64) {
        brivane_assert("bitwriter->scratch_free_bits > 0", function, __FILE__, __LINE__);
        return false;
    }
    return true;
}

uint64_t position_of(const brivane_bitwriter* bitwriter) {
    return 8 * static_cast<uint64_t>(bitwriter->data_current - bitwriter->data_begin) +
           static_cast<uint64_t>(64 - bitwriter->scratch_free_bits);
}

// Bytes of the buffer that may be written: none without a buffer.
uint64_t buffer_bytes(const brivane_bitwriter* bitwriter) {
    return bitwriter->data_begin ? brivane_bits_to_bytes(bitwriter->size_bits) : 0;
}

// Places the write position at p (at most the length): the first p mod 8 bits of the byte that
// holds p become the pending bits again. The pending bits must have been stored first.
void reseat(brivane_bitwriter* bitwriter, uint64_t p) {
    bitwriter->data_current = bitwriter->data_begin ? bitwriter->data_begin + p / 8 : nullptr;
    const int bits_in_byte = static_cast<int>(p % 8);
    bitwriter->scratch_free_bits = 64 - bits_in_byte;
    bitwriter->scratch = bits_in_byte ? static_cast<uint64_t>(*bitwriter->data_current >> (8 - bits_in_byte)) : 0;
}

void zero_record(brivane_bitwriter* bitwriter) { memset(bitwriter, 0, sizeof(*bitwriter)); }

void free_owned_buffer(brivane_bitwriter* bitwriter) {
    if (!bitwriter->memory_managed_externally && bitwriter->data_begin) {
        brivane_free(bitwriter->data_begin);
    }
}

}  // namespace

int brivane_bitwriter_report_above_bound() {
    brivane_assert("value <= max", "brivane_bitwriter_write_uint64_inline", __FILE__, __LINE__);
    return 0;
}

// The record test of the core is the one of the position computation.
int brivane_bitwriter_report_missing_record() {
    brivane_assert("bitwriter", "brivane_bitwriter_tell", __FILE__, __LINE__);
    return 0;
}

brivane_bitwriter* brivane_bitwriter_create(void) {
    brivane_bitwriter* bitwriter = static_cast<brivane_bitwriter*>(brivane_alloc(sizeof(brivane_bitwriter)));
    BRIVANE_CHECK(bitwriter, nullptr);
    zero_record(bitwriter);
    return bitwriter;
}

void brivane_bitwriter_destroy(brivane_bitwriter* bitwriter) {
    BRIVANE_CHECK(bitwriter, );
    free_owned_buffer(bitwriter);
    zero_record(bitwriter);
    brivane_free(bitwriter);
}

void brivane_bitwriter_init_fixed(brivane_bitwriter* bitwriter, uint8_t* data, uint64_t size_bits) {
    BRIVANE_CHECK(bitwriter, );
    bitwriter->profile = nullptr;
    bitwriter->configuration = nullptr;
    bitwriter->scratch = 0;
    bitwriter->length_bits = 0;
    bitwriter->overflowed = 0;
    bitwriter->scratch_free_bits = 64;
    bitwriter->memory_managed_externally = 1;
    bitwriter->data_begin = data;
    bitwriter->data_current = data;
    bitwriter->size_bits = size_bits;
    if (!data) {
        // No room at all rather than writes through the missing buffer.
        bitwriter->size_bits = 0;
        brivane_assert("data", "brivane_bitwriter_init_fixed", __FILE__, __LINE__);
    }
}

void brivane_bitwriter_init_fixed_with_configuration(brivane_bitwriter* bitwriter, uint8_t* data, uint64_t size_bits,
                                                     const struct brivane_shared_configuration* configuration) {
    BRIVANE_CHECK(bitwriter, );
    brivane_bitwriter_init_fixed(bitwriter, data, size_bits);
    bitwriter->configuration = configuration;
}

void brivane_bitwriter_init_dynamic(brivane_bitwriter* bitwriter, uint64_t size_bits) {
    BRIVANE_CHECK(bitwriter, );
    zero_record(bitwriter);
    bitwriter->scratch_free_bits = 64;
    if (size_bits == 0) {
        return;
    }
    const uint64_t bytes = brivane_bits_to_bytes(size_bits);
    uint8_t* data = static_cast<uint8_t*>(brivane_alloc(bytes));
    if (!data) {
        // Size 0: the first write tries to allocate again.
        brivane_assert("bitwriter->data_begin", "brivane_bitwriter_init_dynamic", __FILE__, __LINE__);
        return;
    }
    // Cleared, so that bytes a write never reached (after set_length) carry no stale heap content.
    memset(data, 0, static_cast<size_t>(bytes));
    bitwriter->data_begin = data;
    bitwriter->data_current = data;
    bitwriter->size_bits = size_bits;
}

void brivane_bitwriter_init_dynamic_with_configuration(brivane_bitwriter* bitwriter, uint64_t size_bits,
                                                       const struct brivane_shared_configuration* configuration) {
    BRIVANE_CHECK(bitwriter, );
    brivane_bitwriter_init_dynamic(bitwriter, size_bits);
    bitwriter->configuration = configuration;
}

void brivane_bitwriter_shutdown(brivane_bitwriter* bitwriter) {
    BRIVANE_CHECK(bitwriter, );
    free_owned_buffer(bitwriter);
    zero_record(bitwriter);
}

uint64_t brivane_bitwriter_tell(const brivane_bitwriter* bitwriter) {
    BRIVANE_CHECK(bitwriter, 0);
    return position_of(bitwriter);
}

void brivane_bitwriter_flush_no_seek(brivane_bitwriter* bitwriter) {
    BRIVANE_CHECK(bitwriter, );
    const int pending = 64 - bitwriter->scratch_free_bits;
    if (pending <= 0 || pending > 64) {
        return;
    }
    // The pending bits, left-aligned; free bits are 0 to 63 here.
    const uint64_t bits = bitwriter->scratch << bitwriter->scratch_free_bits;
    const uint64_t offset = static_cast<uint64_t>(bitwriter->data_current - bitwriter->data_begin);
    const uint64_t limit = buffer_bytes(bitwriter);
    const int bytes = (pending + 7) / 8;
    for (int i = 0; i < bytes; i++) {
        if (offset + static_cast<uint64_t>(i) >= limit) {
            brivane_assert("data_current < bitwriter->data_begin + ( bitwriter->size_bits + 7 ) / 8", __func__,
                           __FILE__, __LINE__);
            return;
        }
        bitwriter->data_current[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    }
}

void brivane_bitwriter_flush(brivane_bitwriter* bitwriter) {
    BRIVANE_CHECK(bitwriter, );
    if (!writer_is_set_up(bitwriter, __func__)) {
        return;
    }
    const uint64_t position = position_of(bitwriter);
    brivane_bitwriter_flush_no_seek(bitwriter);
    reseat(bitwriter, position);
}

void brivane_bitwriter_seek(brivane_bitwriter* bitwriter, uint64_t position) {
    BRIVANE_CHECK(bitwriter, );
    if (!writer_is_set_up(bitwriter, __func__)) {
        return;
    }
    bitwriter->overflowed = 0;
    brivane_bitwriter_flush_no_seek(bitwriter);
    reseat(bitwriter, position < bitwriter->length_bits ? position : bitwriter->length_bits);
}

uint64_t brivane_bitwriter_get_length(const brivane_bitwriter* bitwriter) {
    BRIVANE_CHECK(bitwriter, 0);
    return bitwriter->length_bits;
}

uint64_t brivane_bitwriter_get_length_bytes(const brivane_bitwriter* bitwriter) {
    BRIVANE_CHECK(bitwriter, 0);
    return brivane_bits_to_bytes(bitwriter->length_bits);
}

void brivane_bitwriter_set_length(brivane_bitwriter* bitwriter, uint64_t bits) {
    BRIVANE_CHECK(bitwriter, );
    if (!writer_is_set_up(bitwriter, __func__)) {
        return;
    }
    bitwriter->overflowed = 0;
    if (position_of(bitwriter) > bits) {
        brivane_bitwriter_flush_no_seek(bitwriter);
        reseat(bitwriter, bits < bitwriter->length_bits ? bits : bitwriter->length_bits);
    }
    if (bits > bitwriter->size_bits) {
        if (bitwriter->memory_managed_externally) {
            brivane_assert("bits <= bitwriter->size_bits", __func__, __FILE__, __LINE__);
            bitwriter->length_bits = bitwriter->size_bits;
            return;
        }
        brivane_bitwriter_set_size(bitwriter, bits);
        if (bits > bitwriter->size_bits) {
            // The growth failed (and was logged): the length cannot pass the buffer.
            bitwriter->length_bits = bitwriter->size_bits;
            return;
        }
    }
    bitwriter->length_bits = bits;
}

uint64_t brivane_bitwriter_get_size(const brivane_bitwriter* bitwriter) {
    BRIVANE_CHECK(bitwriter, 0);
    return bitwriter->size_bits;
}

void brivane_bitwriter_set_size(brivane_bitwriter* bitwriter, uint64_t size_bits) {
    BRIVANE_CHECK(bitwriter, );
    BRIVANE_CHECK(!bitwriter->memory_managed_externally, );
    // The buffer only grows: a smaller one would cut off written bits the length still counts.
    BRIVANE_CHECK(size_bits >= bitwriter->length_bits, );
    if (!writer_is_set_up(bitwriter, __func__)) {
        return;
    }
    bitwriter->overflowed = 0;
    const uint64_t position = position_of(bitwriter);
    brivane_bitwriter_flush_no_seek(bitwriter);
    const uint64_t old_bytes = buffer_bytes(bitwriter);
    const uint64_t new_bytes = brivane_bits_to_bytes(size_bits);
    if (new_bytes != old_bytes || !bitwriter->data_begin) {
        uint8_t* data = nullptr;
        if (new_bytes > 0) {
            data = static_cast<uint8_t*>(brivane_realloc(bitwriter->data_begin, new_bytes));
            if (!data) {
                brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                            "Bitwriter failed to grow its buffer to %llu bits",
                            static_cast<unsigned long long>(size_bits));
                return;
            }
        } else if (bitwriter->data_begin) {
            brivane_free(bitwriter->data_begin);
        }
        bitwriter->data_begin = data;
    }
    bitwriter->size_bits = size_bits;
    const uint64_t kept_bytes = brivane_bits_to_bytes(bitwriter->length_bits);
    if (new_bytes > kept_bytes) {
        memset(bitwriter->data_begin + kept_bytes, 0, static_cast<size_t>(new_bytes - kept_bytes));
    }
    reseat(bitwriter, position);
}

int brivane_bitwriter_write_with_growth(brivane_bitwriter* bitwriter, uint64_t value, uint64_t max) {
    if (!writer_is_set_up(bitwriter, "brivane_bitwriter_write_uint64_inline")) {
        return 0;
    }
    const uint64_t end = position_of(bitwriter) + static_cast<uint64_t>(brivane_bits_width(max));
    while (end > bitwriter->size_bits) {
        if (bitwriter->memory_managed_externally) {
            brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE, "Bitwriter overflow");
            bitwriter->overflowed = 1;
            return 0;
        }
        const uint64_t size = bitwriter->size_bits;
        if (size > UINT64_MAX - size / 2) {
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Bitwriter failed to grow its buffer beyond %llu bits", static_cast<unsigned long long>(size));
            return 0;
        }
        uint64_t grown = size + size / 2;
        if (grown < BRIVANE_BITWRITER_MIN_GROWTH_BITS) {
            grown = BRIVANE_BITWRITER_MIN_GROWTH_BITS;
        }
        brivane_bitwriter_set_size(bitwriter, grown);
        if (bitwriter->size_bits != grown) {
            return 0;
        }
    }
    return brivane_bitwriter_write_uint64_inline(bitwriter, value, max);
}

uint8_t* brivane_bitwriter_get_data(const brivane_bitwriter* bitwriter) {
    BRIVANE_CHECK(bitwriter, nullptr);
    return bitwriter->data_begin;
}

int brivane_bitwriter_has_overflowed(const brivane_bitwriter* bitwriter) {
    return bitwriter ? bitwriter->overflowed : 0;
}

BRIVANE_BITS_HOT_FUNCTION
int brivane_bitwriter_write_bit(brivane_bitwriter* bitwriter, int value) {
    return brivane_bitwriter_write_uint64_inline(bitwriter, value ? 1 : 0, 1);
}

BRIVANE_BITS_HOT_FUNCTION
int brivane_bitwriter_write_bit_0(brivane_bitwriter* bitwriter) {
    return brivane_bitwriter_write_uint64_inline(bitwriter, 0, 1);
}

BRIVANE_BITS_HOT_FUNCTION
int brivane_bitwriter_write_bit_1(brivane_bitwriter* bitwriter) {
    return brivane_bitwriter_write_uint64_inline(bitwriter, 1, 1);
}

BRIVANE_BITS_HOT_FUNCTION
int brivane_bitwriter_write_uint32(brivane_bitwriter* bitwriter, uint32_t value, uint32_t max) {
    return brivane_bitwriter_write_uint64_inline(bitwriter, value, max);
}

BRIVANE_BITS_HOT_FUNCTION
int brivane_bitwriter_write_uint64(brivane_bitwriter* bitwriter, uint64_t value, uint64_t max) {
    return brivane_bitwriter_write_uint64_inline(bitwriter, value, max);
}

// Differences of the sign-extended operands, as unsigned 64-bit numbers (wrapping for int64).
BRIVANE_BITS_HOT_FUNCTION
int brivane_bitwriter_write_int32(brivane_bitwriter* bitwriter, int32_t value, int32_t min, int32_t max) {
    BRIVANE_CHECK(value >= min, 0);
    BRIVANE_CHECK(value <= max, 0);
    return brivane_bitwriter_write_uint64_inline(
        bitwriter, static_cast<uint64_t>(static_cast<int64_t>(value)) - static_cast<uint64_t>(static_cast<int64_t>(min)),
        static_cast<uint64_t>(static_cast<int64_t>(max)) - static_cast<uint64_t>(static_cast<int64_t>(min)));
}

BRIVANE_BITS_HOT_FUNCTION
int brivane_bitwriter_write_int64(brivane_bitwriter* bitwriter, int64_t value, int64_t min, int64_t max) {
    BRIVANE_CHECK(value >= min, 0);
    BRIVANE_CHECK(value <= max, 0);
    return brivane_bitwriter_write_uint64_inline(bitwriter, static_cast<uint64_t>(value) - static_cast<uint64_t>(min),
                                                 static_cast<uint64_t>(max) - static_cast<uint64_t>(min));
}

BRIVANE_BITS_HOT_FUNCTION
int brivane_bitwriter_write_float(brivane_bitwriter* bitwriter, float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return brivane_bitwriter_write_uint64_inline(bitwriter, bits, UINT32_MAX);
}

BRIVANE_BITS_HOT_FUNCTION
int brivane_bitwriter_write_double(brivane_bitwriter* bitwriter, double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return brivane_bitwriter_write_uint64_inline(bitwriter, bits, UINT64_MAX);
}

int brivane_bitwriter_write_frame(brivane_bitwriter* bitwriter, brivane_frame_int frame) {
    return brivane_bitwriter_write_int32(bitwriter, frame.raw_value, -1, BRIVANE_FRAME_INDEX_COUNT - 1);
}

// In chunks of 64 bits and then the rest. Bits copied before a failure stay written and consumed.
int brivane_bitwriter_copy(brivane_bitwriter* bitwriter, brivane_bitreader* bitreader, uint64_t count) {
    BRIVANE_CHECK(bitwriter, 0);
    BRIVANE_CHECK(bitreader, 0);
    while (count > 0) {
        const int chunk = count < 64 ? static_cast<int>(count) : 64;
        count -= static_cast<uint64_t>(chunk);
        const uint64_t max = brivane_bits_mask(chunk);
        uint64_t value = 0;
        if (!brivane_bitreader_read_uint64_inline(bitreader, &value, max) ||
            !brivane_bitwriter_write_uint64_inline(bitwriter, value, max)) {
            return 0;
        }
    }
    return 1;
}

int brivane_bitwriter_capture_is_active(const brivane_bitwriter* bitwriter) {
    BRIVANE_CHECK(bitwriter, 0);
    return bitwriter->profile ? 1 : 0;
}

void brivane_bitwriter_capture_scope_begin(brivane_bitwriter* bitwriter, const char* name) {
    BRIVANE_CHECK(bitwriter, );
    if (bitwriter->profile) {
        brivane_bitwriter_profile_begin(bitwriter->profile, name);
    }
}

void brivane_bitwriter_capture_scope_end(brivane_bitwriter* bitwriter) {
    BRIVANE_CHECK(bitwriter, );
    if (bitwriter->profile) {
        brivane_bitwriter_profile_end(bitwriter->profile);
    }
}

// Quantised encodings (shared derivations in brivane_bits_quantised.h):
//
//   compressed    sign (1 bit), exponent field (E bits), significand (S bits), as one value of
//                 1 + E + S bits; the field holds the exponent + 2^(E-1) - 1, 0 for zero and all ones
//                 for infinities and NaNs, as in IEEE but with no subnormal numbers
//   ranged        the step number q = round((value - min) / step) in k bits; nothing when k = 0;
//                 the raw IEEE bits when the precision is below the smallest normal number or asks
//                 for 2^31 (float) or 2^63 (double) steps or more
//   quaternion    the index of the largest component (2 bits), then the other three in x, y, z, w
//                 order, each round(((sqrt(2) c) 0.5 + 0.5) (2^b - 1)) in b bits
//   pooled string the string's index with bound max_strings - 1 of its pool
//
// Example: 1.0f compressed with E = 5, S = 10 is (0, 15, 0): the 16 bits 0x3C00.

namespace {

// A rounded step number that is not a number, negative or beyond 64 bits cannot be converted; the
// core's report of a value above its bound stands for it.
template <typename T>
int write_step_number(brivane_bitwriter* bitwriter, T rounded, uint64_t max) {
    if (!(rounded >= 0) || !(rounded < static_cast<T>(18446744073709551616.0))) {
        return brivane_bitwriter_report_above_bound();
    }
    return brivane_bitwriter_write_uint64_inline(bitwriter, static_cast<uint64_t>(rounded), max);
}

template <typename T>
int write_compressed(brivane_bitwriter* bitwriter, T value, uint32_t exponent_bits, uint32_t significand_bits,
                     const char* function) {
    typedef brivane_ieee<T> ieee;
    typedef typename ieee::bits_type bits_type;
    BRIVANE_CHECK(bitwriter, 0);
    if (!brivane_bits_compressed_parameters_valid<T>(exponent_bits, significand_bits, function)) {
        return 0;
    }
    const int full = ieee::significand_bits;
    const int e_bits = static_cast<int>(exponent_bits);
    const int s_bits = static_cast<int>(significand_bits);
    bits_type bits;
    memcpy(&bits, &value, sizeof(bits));
    const uint64_t sign = static_cast<uint64_t>(bits >> (8 * sizeof(bits_type) - 1));
    const int stored_exponent = static_cast<int>((bits >> full) & brivane_bits_mask(ieee::exponent_bits));
    const uint64_t m = static_cast<uint64_t>(bits) & brivane_bits_mask(full);
    const int e = stored_exponent - ieee::bias;
    const int h = 1 << (e_bits - 1);
    const uint64_t s_all_ones = brivane_bits_mask(s_bits);

    int exponent;
    uint64_t s;
    if (stored_exponent == static_cast<int>(brivane_bits_mask(ieee::exponent_bits))) {
        // Infinity or NaN: the top S bits of the significand, and a NaN whose kept bits are all 0 keeps
        // its top bit (a quiet NaN) rather than turning into infinity.
        exponent = h;
        s = m >> (full - s_bits);
        if (m != 0 && s == 0) {
            s = UINT64_C(1) << (s_bits - 1);
        }
    } else if (e <= 1 - h) {
        // Zero, subnormal or too small: a zero of the same sign.
        exponent = 1 - h;
        s = 0;
    } else if (e > h - 1) {
        // Too large: the largest finite magnitude, never infinity.
        exponent = h - 1;
        s = s_all_ones;
    } else if (s_bits == full) {
        exponent = e;
        s = m;
    } else {
        // Round on the first dropped bit, a tie going away from zero; a carry moves into the exponent
        // except at the largest exponent, where the largest magnitude stays.
        exponent = e;
        uint64_t t = m >> (full - 1 - s_bits);
        if (t == brivane_bits_mask(s_bits + 1)) {
            if (e < h - 1) {
                s = 0;
                exponent = e + 1;
            } else {
                s = s_all_ones;
            }
        } else {
            t += t & 1;
            s = t >> 1;
        }
    }
    const uint64_t field = static_cast<uint64_t>(exponent + h - 1);
    const uint64_t v = (sign << (e_bits + s_bits)) | (field << s_bits) | s;
    return brivane_bitwriter_write_uint64_inline(bitwriter, v, brivane_bits_mask(1 + e_bits + s_bits));
}

template <typename T, typename Round>
int write_range(brivane_bitwriter* bitwriter, T value, T min, T max, T precision, Round round_half_away,
                int (*write_raw)(brivane_bitwriter*, T), const char* function) {
    BRIVANE_CHECK(bitwriter, 0);
    const brivane_bits_range_mode mode = brivane_bits_range_check<T>(min, max, precision, function);
    if (mode == BRIVANE_BITS_RANGE_FAIL) {
        return 0;
    }
    if (mode == BRIVANE_BITS_RANGE_RAW) {
        return write_raw(bitwriter, value);
    }
    if (!(value >= min)) {
        brivane_assert("value >= min", function, __FILE__, __LINE__);
        if (min > value) {
            return 0;
        }
    }
    brivane_bits_range_plan<T> plan;
    if (brivane_bits_range_derive<T>(min, max, precision, &plan) == BRIVANE_BITS_RANGE_RAW) {
        return write_raw(bitwriter, value);
    }
    if (plan.bits == 0) {
        return 1;
    }
    const T offset = value - min;
    return write_step_number<T>(bitwriter, round_half_away(offset / plan.step), plan.max_step);
}

}  // namespace

int brivane_bitwriter_write_float_compressed(brivane_bitwriter* bitwriter, float value, uint32_t exponent_bits,
                                             uint32_t significand_bits) {
    return write_compressed<float>(bitwriter, value, exponent_bits, significand_bits, __func__);
}

int brivane_bitwriter_write_double_compressed(brivane_bitwriter* bitwriter, double value, uint32_t exponent_bits,
                                              uint32_t significand_bits) {
    return write_compressed<double>(bitwriter, value, exponent_bits, significand_bits, __func__);
}

int brivane_bitwriter_write_float_range(brivane_bitwriter* bitwriter, float value, float min, float max,
                                        float precision) {
    return write_range<float>(bitwriter, value, min, max, precision, roundf, brivane_bitwriter_write_float, __func__);
}

int brivane_bitwriter_write_double_range(brivane_bitwriter* bitwriter, double value, double min, double max,
                                         double precision) {
    return write_range<double>(bitwriter, value, min, max, precision, static_cast<double (*)(double)>(round),
                               brivane_bitwriter_write_double, __func__);
}

int brivane_bitwriter_write_quaternion(brivane_bitwriter* bitwriter, float x, float y, float z, float w,
                                       uint32_t bits_per_axis) {
    BRIVANE_CHECK(bitwriter, 0);
    if (!brivane_bits_quaternion_parameters_valid(bits_per_axis, __func__)) {
        return 0;
    }
    // A NaN has no largest component and no step number.
    if (isnan(x) || isnan(y) || isnan(z) || isnan(w)) {
        brivane_assert("!isnan( x ) && !isnan( y ) && !isnan( z ) && !isnan( w )", __func__, __FILE__, __LINE__);
        return 0;
    }
    float c[4] = {x, y, z, w};
    int largest = 0;
    float largest_magnitude = fabsf(c[0]);
    for (int i = 1; i < 4; i++) {
        if (fabsf(c[i]) > largest_magnitude) {
            largest = i;
            largest_magnitude = fabsf(c[i]);
        }
    }
    // q and -q are the same rotation: make the largest positive.
    if (c[largest] < 0.0f) {
        for (float& component : c) {
            component = -component;
        }
    }
    if (!brivane_bitwriter_write_uint64_inline(bitwriter, static_cast<uint64_t>(largest), 3)) {
        return 0;
    }
    const uint64_t max = brivane_bits_mask(static_cast<int>(bits_per_axis));
    const float max_float = static_cast<float>(max);
    const float root_two = sqrtf(2.0f);
    for (int i = 0; i < 4; i++) {
        if (i == largest) {
            continue;
        }
        const float scaled = root_two * c[i];
        const float unit = scaled * 0.5f + 0.5f;
        if (!write_step_number<float>(bitwriter, roundf(unit * max_float), max)) {
            return 0;
        }
    }
    return 1;
}

int brivane_bitwriter_write_string_pooled(brivane_bitwriter* bitwriter, int32_t string_pool_index,
                                          int32_t string_index) {
    BRIVANE_CHECK(bitwriter, 0);
    const int32_t max_strings =
        brivane_bits_pooled_string_max_strings(bitwriter->configuration, string_pool_index, "write");
    if (max_strings < 1) {
        return 0;
    }
    return brivane_bitwriter_write_int32(bitwriter, string_index, 0, max_strings - 1);
}
