// Frame numbers over the ring of 2^28 indices, and their conversions to and from milliseconds.
#include "brivane_frame.h"

#include "brivane_log.h"

#include <math.h>

namespace {

const int64_t kFrameCount = BRIVANE_FRAME_INDEX_COUNT;
const int32_t kHalfRing = BRIVANE_FRAME_INDEX_COUNT / 2;
const double kFrameCountDouble = static_cast<double>(BRIVANE_FRAME_INDEX_COUNT);
const double kHalfRingDouble = static_cast<double>(BRIVANE_FRAME_INDEX_COUNT / 2);

// x mod 2^28 with the remainder taking the sign of x, then lifted into [0, 2^28).
int32_t frame_reduce(int64_t x) {
    int64_t r = x % kFrameCount;
    if (r < 0) {
        r += kFrameCount;
    }
    return static_cast<int32_t>(r);
}

// Truncates toward zero into 32 bits; values beyond the range saturate and a NaN gives 0, where a
// plain conversion would be undefined.
int32_t double_to_int32(double value) {
    if (!(value == value)) {
        return 0;
    }
    if (value >= 2147483648.0) {
        return INT32_MAX;
    }
    if (value <= -2147483649.0) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

}  // namespace

brivane_frame_int brivane_frame_int_add(brivane_frame_int a, int32_t n) {
    BRIVANE_ASSERT(brivane_frame_int_valid( a ));
    return brivane_frame_int{frame_reduce(static_cast<int64_t>(a.raw_value) + n)};
}

int32_t brivane_frame_int_diff(brivane_frame_int a, brivane_frame_int b) {
    BRIVANE_ASSERT(brivane_frame_int_valid( a ));
    BRIVANE_ASSERT(brivane_frame_int_valid( b ));
    // 32-bit arithmetic that wraps instead of overflowing when an invalid frame comes through.
    const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(a.raw_value) - static_cast<uint32_t>(b.raw_value));
    if (d <= -kHalfRing) {
        return d + BRIVANE_FRAME_INDEX_COUNT;
    }
    if (d >= kHalfRing) {
        return d - BRIVANE_FRAME_INDEX_COUNT;
    }
    return d;
}

brivane_frame_int brivane_frame_int_wrap(int32_t x) { return brivane_frame_int{frame_reduce(x)}; }

brivane_frame_dbl brivane_frame_dbl_add(brivane_frame_dbl a, double n) {
    BRIVANE_ASSERT(a.raw_value >= 0);
    BRIVANE_ASSERT(a.raw_value < BRIVANE_FRAME_INDEX_COUNT);
    double r = fmod(a.raw_value + n, kFrameCountDouble);
    if (r < 0.0) {
        r += kFrameCountDouble;
        // A remainder just below zero rounds up to 2^28, which is frame 0 on the ring.
        if (r >= kFrameCountDouble) {
            r = 0.0;
        }
    }
    return brivane_frame_dbl{r};
}

double brivane_frame_dbl_diff(brivane_frame_dbl a, brivane_frame_dbl b) {
    BRIVANE_ASSERT(a.raw_value >= 0);
    BRIVANE_ASSERT(a.raw_value < BRIVANE_FRAME_INDEX_COUNT);
    BRIVANE_ASSERT(b.raw_value >= 0);
    BRIVANE_ASSERT(b.raw_value < BRIVANE_FRAME_INDEX_COUNT);
    double d = a.raw_value - b.raw_value;
    if (d <= -kHalfRingDouble) {
        d += kFrameCountDouble;
    } else if (d >= kHalfRingDouble) {
        d -= kFrameCountDouble;
    }
    return d;
}

double brivane_frame_dbl_fraction(brivane_frame_dbl a) {
    return a.raw_value - static_cast<double>(double_to_int32(a.raw_value));
}

brivane_frame_int brivane_frame_dbl_to_int(brivane_frame_dbl a) {
    return brivane_frame_int{double_to_int32(a.raw_value)};
}

brivane_frame_dbl brivane_frame_int_to_dbl(brivane_frame_int a) {
    return brivane_frame_dbl{static_cast<double>(a.raw_value)};
}

int32_t brivane_frame_int_to_milliseconds_at_tick_rate(int32_t tick_rate, int32_t frames) {
    return brivane_frame_dbl_to_milliseconds_at_tick_rate(tick_rate, static_cast<double>(frames));
}

int32_t brivane_frame_dbl_to_milliseconds_at_tick_rate(int32_t tick_rate, double frames) {
    const double milliseconds_per_frame = 1000.0 / tick_rate;
    return double_to_int32(round(milliseconds_per_frame * frames));
}

brivane_frame_int brivane_frame_int_from_milliseconds_at_tick_rate(int32_t tick_rate, int32_t milliseconds) {
    const double frames_per_millisecond = tick_rate / 1000.0;
    // At most 2^31 x 2^31 / 1000 in magnitude, so the whole number fits 64 bits before the ring.
    return brivane_frame_int{frame_reduce(static_cast<int64_t>(round(frames_per_millisecond * milliseconds)))};
}
