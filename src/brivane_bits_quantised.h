// What the bit writer and the bit reader derive alike for the quantised encodings: the IEEE layouts
// of floats and doubles, the checks of the compressed and quaternion parameters, and the width and
// step of a ranged value. A reader must derive exactly what the writer did, so both call these.
// All arithmetic stays in the value's own type; the build keeps it free of fused operations.
#ifndef BRIVANE_BITS_QUANTISED_H
#define BRIVANE_BITS_QUANTISED_H

#include "brivane_bits.h"
#include "brivane_log.h"
#include "brivane_registry.h"

#include <float.h>
#include <stdint.h>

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

#endif
