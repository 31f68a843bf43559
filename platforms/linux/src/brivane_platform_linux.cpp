// Linux platform layer: CLOCK_MONOTONIC for the monotonic clock, time() for the wall clock.
#include "brivane_platform.h"

#include "brivane_log.h"

#include <time.h>

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;

bool g_clock_initialised = false;
bool g_clock_failed = false;
int64_t g_initial_ticks = 0;

bool g_manual_clock = false;
int64_t g_manual_microseconds = 0;
bool g_manual_time = false;
int64_t g_manual_seconds = 0;

// The monotonic clock as one nanosecond counter; fits signed 64 bits for 292 years of uptime.
bool read_ticks(int64_t* ticks) {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        return false;
    }
    *ticks = static_cast<int64_t>(ts.tv_sec) * kNanosecondsPerSecond + ts.tv_nsec;
    return true;
}

}  // namespace

int brivane_platform_init() { return 1; }

void brivane_platform_shutdown() {}

int64_t brivane_platform_ticks_to_microseconds(int64_t ticks, int64_t frequency) {
    if (frequency <= 0) {
        return 0;
    }
    // Whole seconds are split off because ticks * 10^6 would overflow at 10^9 Hz after about 2.6
    // hours of ticks. With 2500000000 ticks at that frequency, 2 seconds and a remainder of
    // 500000000 give 2000000 + 500000 = 2500000.
    const int64_t seconds = ticks / frequency;
    const int64_t remainder = ticks % frequency;
    // remainder < frequency, so remainder * 10^6 fits as long as frequency < 9.2 * 10^12 Hz.
    return seconds * 1000000 + remainder * 1000000 / frequency;
}

// Time runs from the first call made with the manual clock off: that call stores the zero point
// and returns a value near 0.
int64_t brivane_platform_monotonic_microseconds() {
    if (g_manual_clock) {
        return g_manual_microseconds;
    }
    if (!g_clock_initialised) {
        // Set before the reading, so a failed first read is asserted once and not tried again;
        // g_clock_failed then keeps the result at 0.
        g_clock_initialised = true;
        if (!read_ticks(&g_initial_ticks)) {
            brivane_assert("clock_gettime( CLOCK_MONOTONIC, &initial_counter )", __func__, __FILE__, __LINE__);
            g_clock_failed = true;
        }
    }
    int64_t now = 0;
    // A later read that fails gives 0 for that call alone, since g_clock_failed stays clear.
    if (g_clock_failed || !read_ticks(&now)) {
        return 0;
    }
    return brivane_platform_ticks_to_microseconds(now - g_initial_ticks, kNanosecondsPerSecond);
}

int64_t brivane_platform_time() {
    if (g_manual_time) {
        return g_manual_seconds;
    }
    return static_cast<int64_t>(time(nullptr));
}

void brivane_platform_set_manual_clock(int enabled, int64_t microseconds) {
    g_manual_clock = enabled != 0;
    g_manual_microseconds = microseconds;
}

// The sum grows even while the manual clock is off, but switching it on through
// brivane_platform_set_manual_clock overwrites it.
void brivane_platform_advance_manual_clock(int64_t microseconds) { g_manual_microseconds += microseconds; }

void brivane_platform_set_manual_time(int enabled, int64_t seconds) {
    g_manual_time = enabled != 0;
    g_manual_seconds = seconds;
}
