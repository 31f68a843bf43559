// The previous bit writer and bit reader (see previous_bitstream.h): the former headers and sources
// as they were, in one namespace. Not to be changed: it is what the current code is compared with.
#include "previous_bitstream.h"

#include "brivane_log.h"
#include "brivane_profiling.h"
#include "brivane_registry.h"

#include <float.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

namespace previous {

// ---- brivane_bits.h ----
// Bit-level helpers shared by the bit writer and the bit reader: widths of bounds and big-endian
// 64-bit words. Header only, so the hot paths expand them in place.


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

// ---- brivane_bits_quantised.h ----
// What the bit writer and the bit reader derive alike for the quantised encodings: the IEEE layouts
// of floats and doubles, the checks of the compressed and quaternion parameters, and the width and
// step of a ranged value. A reader must derive exactly what the writer did, so both call these.
// All arithmetic stays in the value's own type; the build keeps it free of fused operations.



// The widest quaternion component whose every step is exact in single precision: beyond it the
// largest step number rounds up past its bound.
#define BRIVANE_QUATERNION_MAX_BITS_PER_AXIS 24

// The IEEE-754 layout of float and double, and the limits of their quantised encodings.
template <typename T>
struct brivane_ieee;

template <>
struct brivane_ieee<float> {
    typedef uint32_t bits_type;
    static const int exponent_bits = 8;      // FLT_EXPONENT_BITS
    static const int significand_bits = 23;  // FLT_SIGNIFICAND_BITS
    static const int bias = 127;
    static constexpr float smallest_normal = FLT_MIN;
    static constexpr float raw_step_count = 2147483648.0f;  // 2^31: from here on, the raw bits
    static const int computed_step_bits = 23;               // widest k whose step is (max - min) / M
    static constexpr const char* exponent_too_large = "exponent_bits <= FLT_EXPONENT_BITS";
    static constexpr const char* significand_too_large = "significand_bits <= FLT_SIGNIFICAND_BITS";
    static constexpr const char* precision_negative = "precision >= 0.0f";
};

template <>
struct brivane_ieee<double> {
    typedef uint64_t bits_type;
    static const int exponent_bits = 11;     // DBL_EXPONENT_BITS
    static const int significand_bits = 52;  // DBL_SIGNIFICAND_BITS
    static const int bias = 1023;
    static constexpr double smallest_normal = DBL_MIN;
    static constexpr double raw_step_count = 9223372036854775808.0;  // 2^63
    static const int computed_step_bits = 52;
    static constexpr const char* exponent_too_large = "exponent_bits <= DBL_EXPONENT_BITS";
    static constexpr const char* significand_too_large = "significand_bits <= DBL_SIGNIFICAND_BITS";
    static constexpr const char* precision_negative = "precision >= 0.0";
};

// Only the first failing test is reported, in the name of `function`.
template <typename T>
inline bool brivane_bits_compressed_parameters_valid(uint32_t exponent_bits, uint32_t significand_bits,
                                                     const char* function) {
    const char* failed = nullptr;
    if (exponent_bits < 2) {
        failed = "exponent_bits >= 2";
    } else if (exponent_bits > static_cast<uint32_t>(brivane_ieee<T>::exponent_bits)) {
        failed = brivane_ieee<T>::exponent_too_large;
    } else if (significand_bits < 1) {
        failed = "significand_bits >= 1";
    } else if (significand_bits > static_cast<uint32_t>(brivane_ieee<T>::significand_bits)) {
        failed = brivane_ieee<T>::significand_too_large;
    }
    if (failed) {
        brivane_assert(failed, function, __FILE__, __LINE__);
        return false;
    }
    return true;
}

// Widths outside 1 to 24 are refused: 0 has no steps, and wider ones overflow their bound in single
// precision. Reported in the name of `function`.
inline bool brivane_bits_quaternion_parameters_valid(uint32_t bits_per_axis, const char* function) {
    const char* failed = nullptr;
    if (bits_per_axis > 32) {
        failed = "bits_per_axis <= 32";
    } else if (bits_per_axis < 1) {
        failed = "bits_per_axis > 0";
    } else if (bits_per_axis > BRIVANE_QUATERNION_MAX_BITS_PER_AXIS) {
        failed = "bits_per_axis <= BRIVANE_QUATERNION_MAX_BITS_PER_AXIS";
    }
    if (failed) {
        brivane_assert(failed, function, __FILE__, __LINE__);
        return false;
    }
    return true;
}

enum brivane_bits_range_mode {
    BRIVANE_BITS_RANGE_FAIL,       // refused: min > max or precision < 0
    BRIVANE_BITS_RANGE_RAW,        // the raw 32 or 64 bits
    BRIVANE_BITS_RANGE_QUANTISED,  // step numbers of `bits` bits
};

// The tests of the range's parameters, reported in the name of `function`: only the strict
// comparisons refuse, so NaN parameters are reported and go on. A precision below the smallest
// normal number (0 included) asks for the raw bits.
template <typename T>
inline brivane_bits_range_mode brivane_bits_range_check(T min, T max, T precision, const char* function) {
    if (!(max >= min)) {
        brivane_assert("min <= max", function, __FILE__, __LINE__);
        if (min > max) {
            return BRIVANE_BITS_RANGE_FAIL;
        }
    }
    if (!(precision >= 0)) {
        brivane_assert(brivane_ieee<T>::precision_negative, function, __FILE__, __LINE__);
        if (precision < 0) {
            return BRIVANE_BITS_RANGE_FAIL;
        }
    }
    return precision < brivane_ieee<T>::smallest_normal ? BRIVANE_BITS_RANGE_RAW : BRIVANE_BITS_RANGE_QUANTISED;
}

template <typename T>
struct brivane_bits_range_plan {
    int bits;           // k: 0 when min = max
    uint64_t max_step;  // M = 2^k - 1, the largest step number
    T step;             // the value of one step
};

// The width and step of a checked range. The raw bits when the step count reaches 2^31 (float) or
// 2^63 (double), or is not a number at all (NaN parameters), which no width could hold.
template <typename T>
inline brivane_bits_range_mode brivane_bits_range_derive(T min, T max, T precision,
                                                         brivane_bits_range_plan<T>* plan) {
    const T range = max - min;
    const T steps = range / precision;
    if (!(steps < brivane_ieee<T>::raw_step_count)) {
        return BRIVANE_BITS_RANGE_RAW;
    }
    // steps is 0 up to the limit here, so the conversion is defined. Rounded up to a whole count.
    uint64_t count = static_cast<uint64_t>(steps);
    if (steps > static_cast<T>(count)) {
        count++;
    }
    plan->bits = brivane_bits_width(count);
    plan->max_step = brivane_bits_mask(plan->bits);
    if (plan->bits == 0) {
        plan->step = 0;
    } else if (plan->bits <= brivane_ieee<T>::computed_step_bits) {
        plan->step = range / static_cast<T>(plan->max_step);
    } else {
        plan->step = precision;
    }
    return BRIVANE_BITS_RANGE_QUANTISED;
}

// The max_strings of the pool that a pooled string names, or 0 (logged) when the record carries no
// configuration or the pool does not exist. `verb` is "write" or "read".
inline int32_t brivane_bits_pooled_string_max_strings(const brivane_shared_configuration* configuration,
                                                      int32_t string_pool_index, const char* verb) {
    if (!configuration) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to %s pooled string because it is not supported in this context", verb);
        return 0;
    }
    const brivane_registry* registry = configuration->registry;
    if (string_pool_index < 0 || string_pool_index >= brivane_registry_string_pools_count(registry)) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to %s pooled string because an invalid string pool index was specified", verb);
        return 0;
    }
    return brivane_registry_get_string_pool_max_strings(registry, string_pool_index);
}

// ---- brivane_bitreader.h ----
// The bit reader's internal interface: the read core that every decoding expands in place, and the
// functions only the library calls.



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
// Away from the end of the data no read can overrun: a read from the loaded bits stays within
// bit_count while no loaded bit lies beyond it, and a read that loads the next 8 bytes stays within
// it while 64 bits or more are unloaded. So the fast paths test only the unloaded bits, and the
// test against the read position runs out of line, for the stream's last bits. The record is read
// into locals once and each changed field stored once.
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
    const uint8_t* const current = bitreader->data_current;
    const int scratch_bits = bitreader->scratch_bits;
    // Bits of the data not yet loaded; negative once the stream's last, partial byte is loaded.
    const int64_t unloaded =
        static_cast<int64_t>(bitreader->bit_count - 8 * static_cast<uint64_t>(current - bitreader->data_begin));
    uint64_t result;
    if (BRIVANE_LIKELY(bits <= scratch_bits && unloaded >= 0)) {
        result = brivane_bitreader_take_from_scratch(bitreader, bitreader->scratch, scratch_bits, bits, max);
    } else if (BRIVANE_LIKELY(bits > scratch_bits && unloaded >= 64)) {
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

// ---- brivane_bitwriter.h ----
// The bit writer's internal interface: the write core that every encoding expands in place, and the
// functions only the library calls.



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
    const int bits = brivane_bits_width(max);
    uint8_t* const current = bitwriter->data_current;
    const int free_bits = bitwriter->scratch_free_bits;
    // The position plus bits, the position being 8 x (current - data_begin) + 64 - free_bits; the
    // constant part folds into one address computation.
    const uint64_t end = static_cast<uint64_t>((current - bitwriter->data_begin) * 8 + (64 + bits)) -
                         static_cast<uint64_t>(static_cast<int64_t>(free_bits));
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
        bitwriter->scratch_free_bits = free_bits - bits;
    } else {
        // The value completes a word. free_bits is 1 to 64, so the double shift stays defined.
        brivane_bits_store_be64(current, ((scratch << (free_bits - 1)) << 1) | (value >> (bits - free_bits)));
        bitwriter->data_current = current + 8;
        bitwriter->scratch = value;
        bitwriter->scratch_free_bits = free_bits + 64 - bits;
    }
    return 1;
}

// A frame number as a signed range from -1 (no frame) to 2^28 - 1: 29 bits holding frame + 1.
int brivane_bitwriter_write_frame(brivane_bitwriter* bitwriter, brivane_frame_int frame);

// ---- brivane_bitwriter.cpp ----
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

// ---- brivane_bitreader.cpp ----
// The bit reader: reads back what the bit writer wrote (see the stream layout in
// brivane_bitwriter.cpp). Its data comes from the network and from replays, so running out of bits
// or meeting a value above its bound is a failure of the data: the read returns 0 and logs, and
// nothing reaches the assertion hook.
//
// Loaded bits wait left-aligned in a 64-bit scratch word; whole 8-byte words are loaded while at
// least 64 bits remain, the last partial word byte by byte, and no byte at or past
// (bit_count + 7) / 8 is ever loaded.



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

brivane_bitreader_taken brivane_bitreader_take_at_end(brivane_bitreader* bitreader, int bits) {
    const int scratch_bits = bitreader->scratch_bits;
    const uint64_t scratch = bitreader->scratch;
    const uint64_t loaded_bits = 8 * static_cast<uint64_t>(bitreader->data_current - bitreader->data_begin);
    // The read position (loaded_bits - scratch_bits, never negative) plus bits, against bit_count.
    if (loaded_bits - static_cast<uint64_t>(static_cast<int64_t>(scratch_bits)) + static_cast<uint64_t>(bits) >
        bitreader->bit_count) {
        return {0, brivane_bitreader_fail_overrun()};
    }
    if (bits <= scratch_bits) {
        return {brivane_bitreader_take_from_scratch(bitreader, scratch, scratch_bits, bits, UINT64_MAX), 1};
    }
    // More bits are needed, and the room test leaves at least that many unloaded: the next 8 bytes
    // while 64 bits or more are unloaded, else the rest byte by byte, never a byte past the data.
    const uint64_t unloaded = bitreader->bit_count - loaded_bits;
    const int bytes = unloaded >= 64 ? 8 : static_cast<int>((unloaded + 7) / 8);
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

void brivane_bitreader_init_with_configuration(brivane_bitreader* bitreader, const uint8_t* data, uint64_t size_bits,
                                               const struct brivane_shared_configuration* configuration) {
    BRIVANE_CHECK(bitreader, );
    brivane_bitreader_init(bitreader, data, size_bits);
    bitreader->configuration = configuration;
}

uint64_t brivane_bitreader_tell(const brivane_bitreader* bitreader) {
    BRIVANE_CHECK(bitreader, 0);
    return 8 * static_cast<uint64_t>(bitreader->data_current - bitreader->data_begin) -
           static_cast<uint64_t>(bitreader->scratch_bits);
}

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
    if (bits_in_byte == 0) {
        bitreader->scratch = 0;
        bitreader->scratch_bits = 0;
        return;
    }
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

int brivane_bitreader_read_frame(brivane_bitreader* bitreader, brivane_frame_int* frame) {
    BRIVANE_CHECK(frame, 0);
    return brivane_bitreader_read_int32(bitreader, &frame->raw_value, -1, BRIVANE_FRAME_INDEX_COUNT - 1);
}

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
    const uint64_t all_ones = brivane_bits_mask(ieee::exponent_bits);
    uint64_t stored_exponent;
    if (field == 0) {
        stored_exponent = 0;
    } else if (field == brivane_bits_mask(e_bits)) {
        stored_exponent = all_ones;
    } else {
        const uint64_t h = UINT64_C(1) << (e_bits - 1);
        stored_exponent = field - (h - 1) + static_cast<uint64_t>(ieee::bias);
    }
    const bits_type bits = static_cast<bits_type>((sign << (8 * sizeof(bits_type) - 1)) |
                                                  (stored_exponent << ieee::significand_bits) |
                                                  (s << (ieee::significand_bits - s_bits)));
    memcpy(value, &bits, sizeof(bits));
    return 1;
}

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
        const float unit = static_cast<float>(q) / max_float;
        const float centred = unit * 2.0f - 1.0f;
        const float component = centred * inverse_root_two;
        *destinations[i] = component;
        const float square = component * component;
        sum = sum + square;
    }
    // Not a unit quaternion: nothing is left for the largest component.
    if (sum >= 1.0f) {
        return 0;
    }
    *destinations[largest] = sqrtf(1.0f - sum);
    return 1;
}

int brivane_bitreader_read_string_pooled(brivane_bitreader* bitreader, int32_t string_pool_index,
                                         int32_t* string_index) {
    BRIVANE_CHECK(bitreader, 0);
    const int32_t max_strings =
        brivane_bits_pooled_string_max_strings(bitreader->configuration, string_pool_index, "read");
    if (max_strings < 1) {
        return 0;
    }
    return brivane_bitreader_read_int32(bitreader, string_index, 0, max_strings - 1);
}

}  // namespace previous
