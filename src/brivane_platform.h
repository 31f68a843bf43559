// The platform layer: clocks and start-up. One implementation per platform under platforms/.
#ifndef BRIVANE_PLATFORM_H
#define BRIVANE_PLATFORM_H

#include <stdint.h>

int brivane_platform_init();
void brivane_platform_shutdown();

// Microseconds since the first call of the process; never decreases.
int64_t brivane_platform_monotonic_microseconds();

// Seconds since 1970-01-01 00:00 UTC.
int64_t brivane_platform_time();

// Converts elapsed counter ticks to microseconds without overflowing the intermediate product:
// whole seconds and the remainder are converted separately. A frequency of 0 or less gives 0.
int64_t brivane_platform_ticks_to_microseconds(int64_t ticks, int64_t frequency);

// Test seam: while enabled, the monotonic clock returns the value set here instead of reading the
// system, so time-outs can be driven by hand. Disabling returns to the system clock.
void brivane_platform_set_manual_clock(int enabled, int64_t microseconds);
void brivane_platform_advance_manual_clock(int64_t microseconds);
// Same for the wall clock.
void brivane_platform_set_manual_time(int enabled, int64_t seconds);

#endif
