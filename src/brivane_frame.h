// Frame numbers: wrapping arithmetic over the ring of 2^28 frame indices, and conversions between
// frames and milliseconds at the configured tick rate.
#ifndef BRIVANE_FRAME_H
#define BRIVANE_FRAME_H

#include "brivane.h"

#include <stdint.h>

// 0 <= raw_value < 2^28, as one unsigned comparison.
inline int brivane_frame_int_valid(brivane_frame_int frame) {
    return static_cast<uint32_t>(frame.raw_value) <= static_cast<uint32_t>(BRIVANE_FRAME_INDEX_COUNT - 1);
}

// 0 <= raw_value < 2^28; a NaN is invalid.
inline int brivane_frame_dbl_valid(brivane_frame_dbl frame) {
    return frame.raw_value >= 0.0 && frame.raw_value < static_cast<double>(BRIVANE_FRAME_INDEX_COUNT);
}

// (a + n) reduced into [0, 2^28); the sum is formed in 64 bits, so no count overflows it.
brivane_frame_int brivane_frame_int_add(brivane_frame_int a, int32_t n);
// a - b the shorter way around the ring, in [-2^27, 2^27]; exactly half the ring flips its sign.
int32_t brivane_frame_int_diff(brivane_frame_int a, brivane_frame_int b);
// x reduced into [0, 2^28).
brivane_frame_int brivane_frame_int_wrap(int32_t x);

// (a + n) reduced into [0, 2^28); never exactly 2^28.
brivane_frame_dbl brivane_frame_dbl_add(brivane_frame_dbl a, double n);
// a - b the shorter way around the ring, with the thresholds of the integer difference.
double brivane_frame_dbl_diff(brivane_frame_dbl a, brivane_frame_dbl b);
// a minus its whole part.
double brivane_frame_dbl_fraction(brivane_frame_dbl a);

brivane_frame_int brivane_frame_dbl_to_int(brivane_frame_dbl a);
brivane_frame_dbl brivane_frame_int_to_dbl(brivane_frame_int a);

// The conversions at a given tick rate (frames per second). Results round to the nearest whole
// number, halves away from zero; milliseconds beyond the 32-bit range saturate at its ends.
int32_t brivane_frame_int_to_milliseconds_at_tick_rate(int32_t tick_rate, int32_t frames);
int32_t brivane_frame_dbl_to_milliseconds_at_tick_rate(int32_t tick_rate, double frames);
brivane_frame_int brivane_frame_int_from_milliseconds_at_tick_rate(int32_t tick_rate, int32_t milliseconds);

// The same conversions at the `tick_rate` of a shared configuration. Templates so that this header
// needs only the name of the configuration record; they resolve where the caller uses them.
template <typename SharedConfiguration>
inline int32_t brivane_frame_int_to_milliseconds(const SharedConfiguration* shared_configuration, int32_t frames) {
    return brivane_frame_int_to_milliseconds_at_tick_rate(shared_configuration->tick_rate, frames);
}

template <typename SharedConfiguration>
inline int32_t brivane_frame_dbl_to_milliseconds(const SharedConfiguration* shared_configuration, double frames) {
    return brivane_frame_dbl_to_milliseconds_at_tick_rate(shared_configuration->tick_rate, frames);
}

template <typename SharedConfiguration>
inline brivane_frame_int brivane_frame_int_from_milliseconds(const SharedConfiguration* shared_configuration,
                                                             int32_t milliseconds) {
    return brivane_frame_int_from_milliseconds_at_tick_rate(shared_configuration->tick_rate, milliseconds);
}

#endif
