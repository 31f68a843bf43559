// The bit reader: reads back what the bit writer wrote (see the stream layout in
// brivane_bitwriter.cpp). Its data comes from the network and from replays, so running out of bits
// or meeting a value above its bound is a failure of the data: the read returns 0 and logs, and
// nothing reaches the assertion hook.
//
// Loaded bits wait left-aligned in a 64-bit scratch word; whole 8-byte words are loaded while at
// least 64 bits remain, then the whole bytes left, and the last, partial byte only for a read that
// ends in it (so that 8 or more loaded bits never include its padding); no byte at or past
// (bit_count + 7) / 8 is ever loaded.
#include "brivane_bitreader.h"

#include "brivane_bits_quantised.h"
#include "brivane_profiling.h"

#include <math.h>
#include <string.h>

namespace {

void zero_record(brivane_bitreader* bitreader) { memset(bitreader, 0, sizeof(*bitreader)); }

}  // namespace

int brivane_bitreader_fail_overrun() {
    brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE, "Bitreader overrun");
    return 0;
}

int brivane_bitreader_fail_above_bound() {
    brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE, "Bitreader read a value above its bound");
    return 0;
}

// The record test of the core is the one of the position computation.
int brivane_bitreader_report_missing_record() {
    brivane_assert("bitreader", "brivane_bitreader_tell", __FILE__, __LINE__);
    return 0;
}

int brivane_bitreader_report_missing_destination(const char* function) {
    brivane_assert("value", function, __FILE__, __LINE__);
    return 0;
}

// Takes the next bits and returns them with a success flag. The room test has to come before the
// scratch test, because scratch can hold padding: with 20 bits of data, a read of 18 loads 3 bytes
// and leaves 6 bits waiting, of which only 2 are data, so a further read of 3 must fail (24 - 6 +
// 3 = 21). A failed read leaves the reader as it was.
brivane_bitreader_taken brivane_bitreader_take_at_end(brivane_bitreader* bitreader, int bits) {
    const int scratch_bits = bitreader->scratch_bits;
    const uint64_t scratch = bitreader->scratch;
    const uint64_t loaded_bits = 8 * static_cast<uint64_t>(bitreader->data_current - bitreader->data_begin);
    // The read position (loaded_bits - scratch_bits, never negative) plus bits, against bit_count.
    if (loaded_bits - static_cast<uint64_t>(static_cast<int64_t>(scratch_bits)) + static_cast<uint64_t>(bits) >
        bitreader->bit_count) {
        return {0, brivane_bitreader_fail_overrun()};
    }
    // Past this branch the read ends beyond the loaded bits yet within bit_count, so loaded_bits
    // is below bit_count and the subtraction further down cannot wrap.
    if (bits <= scratch_bits) {
        return {brivane_bitreader_take_from_scratch(bitreader, scratch, scratch_bits, bits, UINT64_MAX), 1};
    }
    // More bits are needed, and the room test leaves at least that many unloaded: the next 8 bytes
    // while 64 bits or more are unloaded, else the whole bytes left, with the last, partial byte
    // only when the read ends in it, which then leaves fewer than 8 loaded bits (the core relies on
    // it). Never a byte past the data.
    const uint64_t unloaded = bitreader->bit_count - loaded_bits;
    // With 20 bits unloaded and scratch empty, a read of 10 loads 2 bytes, while a read of 18
    // needs the partial third.
    int bytes = 8;
    if (unloaded < 64) {
        bytes = static_cast<int>(unloaded / 8);
        if (bits > scratch_bits + 8 * bytes) {
            bytes++;
        }
    }
    // Built byte by byte with the first byte on top, whatever the host's byte order: 0xAB, 0xCD
    // gives 0xABCD000000000000. Bytes not loaded stay 0.
    uint64_t word = 0;
    for (int i = 0; i < bytes; i++) {
        word |= static_cast<uint64_t>(bitreader->data_current[i]) << (56 - 8 * i);
    }
    bitreader->data_current += bytes;
    return {brivane_bitreader_take_with_word(bitreader, scratch, scratch_bits, word, 8 * bytes, bits), 1};
}

brivane_bitreader* brivane_bitreader_create(void) {
    brivane_bitreader* bitreader = static_cast<brivane_bitreader*>(brivane_alloc(sizeof(brivane_bitreader)));
    BRIVANE_CHECK(bitreader, nullptr);
    zero_record(bitreader);
    return bitreader;
}

void brivane_bitreader_destroy(brivane_bitreader* bitreader) {
    BRIVANE_CHECK(bitreader, );
    zero_record(bitreader);
    brivane_free(bitreader);
}

// Keeps the pointer and copies nothing, so the data must outlive the reader's use of it. The
// validator is dropped on each call, but the configuration is left as it was, so a reused reader
// still has its earlier one.
void brivane_bitreader_init(brivane_bitreader* bitreader, const uint8_t* data, uint64_t size_bits) {
    BRIVANE_CHECK(bitreader, );
    bitreader->data_begin = data;
    bitreader->data_current = data;
    bitreader->scratch = 0;
    bitreader->scratch_bits = 0;
    bitreader->validator = nullptr;
    if (!data && size_bits != 0) {
        // An empty reader rather than reads through the missing data.
        size_bits = 0;
        brivane_assert("data || size_bits == 0", "brivane_bitreader_init", __FILE__, __LINE__);
    } else if (size_bits > BRIVANE_BITREADER_MAX_SIZE_BITS) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Bitreader refused %llu bits of data; it reads at most %llu",
                    static_cast<unsigned long long>(size_bits),
                    static_cast<unsigned long long>(BRIVANE_BITREADER_MAX_SIZE_BITS));
        size_bits = 0;
    }
    bitreader->bit_count = size_bits;
    bitreader->size_bits = size_bits;
}

// Stores only a pointer; brivane_bitreader_read_string_pooled uses the configuration on each call,
// so it has to live as long as those reads.
void brivane_bitreader_init_with_configuration(brivane_bitreader* bitreader, const uint8_t* data, uint64_t size_bits,
                                               const struct brivane_shared_configuration* configuration) {
    BRIVANE_CHECK(bitreader, );
    brivane_bitreader_init(bitreader, data, size_bits);
    bitreader->configuration = configuration;
}

// Loaded bits less those still waiting in scratch: 2 bytes loaded with 11 bits waiting is position
// 5.
uint64_t brivane_bitreader_tell(const brivane_bitreader* bitreader) {
    BRIVANE_CHECK(bitreader, 0);
    return 8 * static_cast<uint64_t>(bitreader->data_current - bitreader->data_begin) -
           static_cast<uint64_t>(bitreader->scratch_bits);
}

// Moves to an absolute position, forwards or back; one beyond the end is silently taken as the
// end. Scratch is rebuilt from the data, so no bits loaded earlier survive.
void brivane_bitreader_seek(brivane_bitreader* bitreader, uint64_t position) {
    BRIVANE_CHECK(bitreader, );
    const uint64_t p = position < bitreader->bit_count ? position : bitreader->bit_count;
    if (!bitreader->data_begin) {
        // Only an empty reader has no data; its one position is 0.
        bitreader->scratch = 0;
        bitreader->scratch_bits = 0;
        return;
    }
    bitreader->data_current = bitreader->data_begin + p / 8;
    const int bits_in_byte = static_cast<int>(p % 8);
    // On a byte boundary nothing is loaded. That matters at the end of the data, where
    // data_current may point one past the last byte and must not be read.
    if (bits_in_byte == 0) {
        bitreader->scratch = 0;
        bitreader->scratch_bits = 0;
        return;
    }
    // Position 13 is 5 bits into byte 1: the shift by 61 pushes out those 5 and leaves the other 3
    // at the top of scratch. With data_current then at byte 2, brivane_bitreader_tell gives 16 - 3
    // = 13.
    bitreader->scratch = static_cast<uint64_t>(*bitreader->data_current) << (56 + bits_in_byte);
    bitreader->scratch_bits = 8 - bits_in_byte;
    bitreader->data_current++;
}

const uint8_t* brivane_bitreader_get_data(const brivane_bitreader* bitreader) {
    BRIVANE_CHECK(bitreader, nullptr);
    return bitreader->data_begin;
}

uint64_t brivane_bitreader_get_length(const brivane_bitreader* bitreader) {
    BRIVANE_CHECK(bitreader, 0);
    return bitreader->bit_count;
}

uint64_t brivane_bitreader_get_length_bytes(const brivane_bitreader* bitreader) {
    BRIVANE_CHECK(bitreader, 0);
    return brivane_bits_to_bytes(bitreader->bit_count);
}

BRIVANE_BITS_HOT_FUNCTION
int brivane_bitreader_read_bit(brivane_bitreader* bitreader, int* value) {
    return brivane_bitreader_read_into(bitreader, value, 1, __func__);
}

BRIVANE_BITS_HOT_FUNCTION
int brivane_bitreader_read_uint32(brivane_bitreader* bitreader, uint32_t* value, uint32_t max) {
    return brivane_bitreader_read_into(bitreader, value, max, __func__);
}

BRIVANE_BITS_HOT_FUNCTION
int brivane_bitreader_read_uint64(brivane_bitreader* bitreader, uint64_t* value, uint64_t max) {
    return brivane_bitreader_read_into(bitreader, value, max, __func__);
}

namespace {

// min + r, with r read against the bound max - min, wrapping in the destination's width.
template <typename Signed, typename Unsigned>
int read_signed(brivane_bitreader* bitreader, Signed* value, Signed min, Signed max, const char* function) {
    if (!value) {
        return brivane_bitreader_report_missing_destination(function);
    }
    if (!(max >= min)) {
        brivane_assert("max >= min", function, __FILE__, __LINE__);
        return 0;
    }
    Unsigned offset = 0;
    // Unsigned subtraction lets the range span the whole type, where a signed one would overflow:
    // INT32_MIN to INT32_MAX gives UINT32_MAX. For -10 to 5 the range is 15, and an offset of 7
    // yields -3.
    const Unsigned range = static_cast<Unsigned>(max) - static_cast<Unsigned>(min);
    if (!brivane_bitreader_read_into(bitreader, &offset, range, function)) {
        return 0;
    }
    *value = static_cast<Signed>(static_cast<Unsigned>(min) + offset);
    return 1;
}

}  // namespace

BRIVANE_BITS_HOT_FUNCTION
int brivane_bitreader_read_int32(brivane_bitreader* bitreader, int32_t* value, int32_t min, int32_t max) {
    return read_signed<int32_t, uint32_t>(bitreader, value, min, max, __func__);
}

BRIVANE_BITS_HOT_FUNCTION
int brivane_bitreader_read_int64(brivane_bitreader* bitreader, int64_t* value, int64_t min, int64_t max) {
    return read_signed<int64_t, uint64_t>(bitreader, value, min, max, __func__);
}

BRIVANE_BITS_HOT_FUNCTION
int brivane_bitreader_read_float(brivane_bitreader* bitreader, float* value) {
    BRIVANE_CHECK(value, 0);
    // The 32 bits are the float's own representation, moved by memcpy because a pointer cast would
    // break the aliasing rules. Any pattern is accepted, so NaN and infinity can come out.
    uint32_t bits = 0;
    if (!brivane_bitreader_read_into(bitreader, &bits, UINT32_MAX, __func__)) {
        return 0;
    }
    memcpy(value, &bits, sizeof(bits));
    return 1;
}

BRIVANE_BITS_HOT_FUNCTION
int brivane_bitreader_read_double(brivane_bitreader* bitreader, double* value) {
    BRIVANE_CHECK(value, 0);
    uint64_t bits = 0;
    if (!brivane_bitreader_read_uint64_inline(bitreader, &bits, UINT64_MAX)) {
        return 0;
    }
    memcpy(value, &bits, sizeof(bits));
    return 1;
}

// Accepts -1 besides the indices from 0. The stored number is the offset from -1, so 0 means -1
// and 1 means frame 0.
int brivane_bitreader_read_frame(brivane_bitreader* bitreader, brivane_frame_int* frame) {
    BRIVANE_CHECK(frame, 0);
    return brivane_bitreader_read_int32(bitreader, &frame->raw_value, -1, BRIVANE_FRAME_INDEX_COUNT - 1);
}

// Compares the next count bits of both readers and advances them. The return value tells whether
// the reads worked; the verdict is in equal, which a failed read leaves unwritten. A count of 0
// reports equal. After a mismatch both readers stand just behind the chunk of up to 64 bits that
// differed, which may be short of count.
int brivane_bitreader_equal(brivane_bitreader* bitreader1, brivane_bitreader* bitreader2, uint64_t count,
                            int* equal) {
    BRIVANE_CHECK(bitreader1, 0);
    BRIVANE_CHECK(bitreader2, 0);
    BRIVANE_CHECK(equal, 0);
    while (count > 0) {
        const int chunk = count < 64 ? static_cast<int>(count) : 64;
        count -= static_cast<uint64_t>(chunk);
        const uint64_t max = brivane_bits_mask(chunk);
        uint64_t value1 = 0;
        uint64_t value2 = 0;
        if (!brivane_bitreader_read_uint64_inline(bitreader1, &value1, max) ||
            !brivane_bitreader_read_uint64_inline(bitreader2, &value2, max)) {
            return 0;
        }
        if (value1 != value2) {
            *equal = 0;
            return 1;
        }
    }
    *equal = 1;
    return 1;
}

// On a reader, capture and validation scopes are two names for the same operations. The
// validator's results concern only its report: the read goes on either way.
int brivane_bitreader_capture_is_active(const brivane_bitreader* bitreader) {
    BRIVANE_CHECK(bitreader, 0);
    return bitreader->validator ? 1 : 0;
}

int brivane_bitreader_validation_is_active(const brivane_bitreader* bitreader) {
    BRIVANE_CHECK(bitreader, 0);
    return bitreader->validator ? 1 : 0;
}

// Without a validator the scope calls do nothing. brivane_bitreader_init clears that pointer, so a
// validator must be attached after it.
void brivane_bitreader_capture_scope_begin(brivane_bitreader* bitreader, const char* name) {
    BRIVANE_CHECK(bitreader, );
    if (bitreader->validator) {
        (void)brivane_bitwriter_profile_validator_begin(bitreader->validator, name);
    }
}

void brivane_bitreader_validation_scope_begin(brivane_bitreader* bitreader, const char* name) {
    BRIVANE_CHECK(bitreader, );
    if (bitreader->validator) {
        (void)brivane_bitwriter_profile_validator_begin(bitreader->validator, name);
    }
}

void brivane_bitreader_capture_scope_end(brivane_bitreader* bitreader) {
    BRIVANE_CHECK(bitreader, );
    if (bitreader->validator) {
        (void)brivane_bitwriter_profile_validator_end(bitreader->validator);
    }
}

void brivane_bitreader_validation_scope_end(brivane_bitreader* bitreader) {
    BRIVANE_CHECK(bitreader, );
    if (bitreader->validator) {
        (void)brivane_bitwriter_profile_validator_end(bitreader->validator);
    }
}

// Quantised encodings: the readers of what the quantised writers wrote (layouts in
// brivane_bitwriter.cpp), deriving widths and steps exactly as the writers do.

namespace {

// Sign, exponent and significand come in that order from the top bit, read as one number, and are
// widened to the full IEEE layout. With 5 exponent and 10 significand bits, a float stored as
// 0x3E00 has sign 0, field 15 and s 512; the exponent becomes 15 - 15 + 127 = 127, s moves up 13
// bits, and the result is 1.5.
template <typename T>
int read_compressed(brivane_bitreader* bitreader, T* value, uint32_t exponent_bits, uint32_t significand_bits,
                    const char* function) {
    typedef brivane_ieee<T> ieee;
    typedef typename ieee::bits_type bits_type;
    BRIVANE_CHECK(bitreader, 0);
    if (!value) {
        return brivane_bitreader_report_missing_destination(function);
    }
    if (!brivane_bits_compressed_parameters_valid<T>(exponent_bits, significand_bits, function)) {
        return 0;
    }
    const int e_bits = static_cast<int>(exponent_bits);
    const int s_bits = static_cast<int>(significand_bits);
    uint64_t v = 0;
    if (!brivane_bitreader_read_uint64_inline(bitreader, &v, brivane_bits_mask(1 + e_bits + s_bits))) {
        return 0;
    }
    const uint64_t sign = v >> (e_bits + s_bits);
    const uint64_t field = (v >> s_bits) & brivane_bits_mask(e_bits);
    const uint64_t s = v & brivane_bits_mask(s_bits);
    // The two extreme fields keep their IEEE meaning and skip the rebias: 0 for zero and
    // subnormals, all ones for infinity and NaN. Rebiased like the rest, field 31 of 5 bits would
    // turn an infinity into 65536.
    const uint64_t all_ones = brivane_bits_mask(ieee::exponent_bits);
    uint64_t stored_exponent;
    if (field == 0) {
        stored_exponent = 0;
    } else if (field == brivane_bits_mask(e_bits)) {
        stored_exponent = all_ones;
    } else {
        const uint64_t h = UINT64_C(1) << (e_bits - 1);
        // For a small field the subtraction wraps, and adding the bias wraps it back: 1 - 15 + 127
        // = 113.
        stored_exponent = field - (h - 1) + static_cast<uint64_t>(ieee::bias);
    }
    const bits_type bits = static_cast<bits_type>((sign << (8 * sizeof(bits_type) - 1)) |
                                                  (stored_exponent << ieee::significand_bits) |
                                                  (s << (ieee::significand_bits - s_bits)));
    memcpy(value, &bits, sizeof(bits));
    return 1;
}

// Chooses between raw and quantised from min, max and precision alone; nothing in the stream says
// which was used, so reader and writer must pass the same three values.
template <typename T>
int read_range(brivane_bitreader* bitreader, T* value, T min, T max, T precision,
               int (*read_raw)(brivane_bitreader*, T*), const char* function) {
    BRIVANE_CHECK(bitreader, 0);
    if (!value) {
        return brivane_bitreader_report_missing_destination(function);
    }
    const brivane_bits_range_mode mode = brivane_bits_range_check<T>(min, max, precision, function);
    if (mode == BRIVANE_BITS_RANGE_FAIL) {
        return 0;
    }
    brivane_bits_range_plan<T> plan;
    // The derivation runs only when the check did not already settle on raw, so plan may be used
    // only below this branch. A raw value is returned as stored, without the clamp to max.
    if (mode == BRIVANE_BITS_RANGE_RAW ||
        brivane_bits_range_derive<T>(min, max, precision, &plan) == BRIVANE_BITS_RANGE_RAW) {
        return read_raw(bitreader, value);
    }
    if (plan.bits == 0) {
        *value = min;
        return 1;
    }
    uint64_t q = 0;
    if (!brivane_bitreader_read_uint64_inline(bitreader, &q, plan.max_step)) {
        return 0;
    }
    // A product, then a sum: never one fused operation.
    const T product = static_cast<T>(q) * plan.step;
    // With a min of -1 and a step of 0.5, q = 3 gives 1.5 - 1 = 0.5. Rounding can lift the top
    // step slightly over max, hence the clamp.
    T result = product + min;
    if (result > max) {
        result = max;
    }
    *value = result;
    return 1;
}

}  // namespace

int brivane_bitreader_read_float_compressed(brivane_bitreader* bitreader, float* value, uint32_t exponent_bits,
                                            uint32_t significand_bits) {
    return read_compressed<float>(bitreader, value, exponent_bits, significand_bits, __func__);
}

int brivane_bitreader_read_double_compressed(brivane_bitreader* bitreader, double* value, uint32_t exponent_bits,
                                             uint32_t significand_bits) {
    return read_compressed<double>(bitreader, value, exponent_bits, significand_bits, __func__);
}

int brivane_bitreader_read_float_range(brivane_bitreader* bitreader, float* value, float min, float max,
                                       float precision) {
    return read_range<float>(bitreader, value, min, max, precision, brivane_bitreader_read_float, __func__);
}

int brivane_bitreader_read_double_range(brivane_bitreader* bitreader, double* value, double min, double max,
                                        double precision) {
    return read_range<double>(bitreader, value, min, max, precision, brivane_bitreader_read_double, __func__);
}

// Reads the index of the largest component, then the other three in x, y, z, w order, and works
// out the largest from the unit length. It comes back positive, which suits rotations since q and
// -q stand for the same one. Components are stored as they arrive, so after a return of 0 some
// outputs may already have changed.
int brivane_bitreader_read_quaternion(brivane_bitreader* bitreader, float* x, float* y, float* z, float* w,
                                      uint32_t bits_per_axis) {
    BRIVANE_CHECK(bitreader, 0);
    if (!brivane_bits_quaternion_parameters_valid(bits_per_axis, __func__)) {
        return 0;
    }
    float* destinations[4] = {x, y, z, w};
    const char* names[4] = {"x", "y", "z", "w"};
    bool missing = false;
    for (int i = 0; i < 4; i++) {
        if (!destinations[i]) {
            brivane_assert(names[i], __func__, __FILE__, __LINE__);
            missing = true;
        }
    }
    if (missing) {
        return 0;
    }
    uint64_t largest = 0;
    if (!brivane_bitreader_read_uint64_inline(bitreader, &largest, 3)) {
        return 0;
    }
    const uint64_t max = brivane_bits_mask(static_cast<int>(bits_per_axis));
    const float max_float = static_cast<float>(max);
    // The three smaller components of a unit quaternion cannot exceed 1 / sqrt(2) in magnitude, as
    // two that large already bring the sum of squares to 1. The codes therefore spread over
    // -0.7071 to 0.7071 and not -1 to 1.
    const float inverse_root_two = 1.0f / sqrtf(2.0f);
    float sum = 0.0f;
    for (uint64_t i = 0; i < 4; i++) {
        if (i == largest) {
            continue;
        }
        uint64_t q = 0;
        if (!brivane_bitreader_read_uint64_inline(bitreader, &q, max)) {
            return 0;
        }
        // With 10 bits per axis, q = 0 gives -0.7071 and q = 1023 gives 0.7071. As 1023 is odd, no
        // code gives exactly 0; 511 gives about -0.0007.
        const float unit = static_cast<float>(q) / max_float;
        const float centred = unit * 2.0f - 1.0f;
        const float component = centred * inverse_root_two;
        *destinations[i] = component;
        const float square = component * component;
        sum = sum + square;
    }
    // Not a unit quaternion: nothing is left for the largest component.
    if (sum >= 1.0f) {
        // Three extreme codes add up to about 1.5, so bad data can get here; going on would take
        // the root of a negative number.
        return 0;
    }
    *destinations[largest] = sqrtf(1.0f - sum);
    return 1;
}

// Reads an index into a string pool, not the text. The pool's maximum sets the bound of the read,
// so reader and writer need configurations that agree on it.
int brivane_bitreader_read_string_pooled(brivane_bitreader* bitreader, int32_t string_pool_index,
                                         int32_t* string_index) {
    BRIVANE_CHECK(bitreader, 0);
    const int32_t max_strings =
        brivane_bits_pooled_string_max_strings(bitreader->configuration, string_pool_index, "read");
    // Stopping here keeps a maximum of 0 from asking brivane_bitreader_read_int32 for the range 0
    // to -1, which it reports as an assertion.
    if (max_strings < 1) {
        return 0;
    }
    return brivane_bitreader_read_int32(bitreader, string_index, 0, max_strings - 1);
}
