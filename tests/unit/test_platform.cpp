/*
 * Checks the platform clocks: the monotonic clock over many back-to-back reads, the conversion of
 * ticks to microseconds, and the manual overrides. The conversion is tested with plain values, so
 * ranges that no real clock would reach soon are covered as well. The manual clock and manual time
 * are process-wide settings, so the test that turns them on must turn them off again for the tests
 * after it.
 */
#include "brivane_platform.h"

#include <gtest/gtest.h>

#include <limits>

TEST(Platform, MonotonicClockNeverDecreases) {
    int64_t previous = brivane_platform_monotonic_microseconds();
    EXPECT_GE(previous, 0);
    for (int i = 0; i < 100000; ++i) {
        const int64_t now = brivane_platform_monotonic_microseconds();
        // Equal readings are allowed, since two calls can fall within one microsecond.
        ASSERT_GE(now, previous);
        previous = now;
    }
}

TEST(Platform, TicksToMicrosecondsKeepsCountingPastTheProductRange) {
    struct Case {
        int64_t ticks;
        int64_t frequency;
        int64_t microseconds;
    };
    const int64_t max = std::numeric_limits<int64_t>::max();
    const Case cases[] = {
        {0, 10000000, 0},
        {9, 10000000, 0},  // truncated toward zero
        {10, 10000000, 1},
        {10000000, 10000000, 1000000},
        // 30 days at 10 MHz: ticks x 10^6 would pass 2^63.
        {25920000000000LL, 10000000, 2592000000000LL},
        // 200 years of nanoseconds.
        {6311520000000000000LL, 1000000000, 6311520000000000LL},
        {max, 1000000000, max / 1000},
        {123, 0, 0},   // no frequency
        {123, -5, 0},  // nonsense frequency
    };
    for (const Case& c : cases) {
        EXPECT_EQ(brivane_platform_ticks_to_microseconds(c.ticks, c.frequency), c.microseconds)
            << c.ticks << " / " << c.frequency;
    }
}

TEST(Platform, ManualClockDrivesTimeByHand) {
    brivane_platform_set_manual_clock(1, 5000000);
    EXPECT_EQ(brivane_platform_monotonic_microseconds(), 5000000);
    brivane_platform_advance_manual_clock(500000);
    EXPECT_EQ(brivane_platform_monotonic_microseconds(), 5500000);
    brivane_platform_set_manual_clock(0, 0);
    brivane_platform_set_manual_time(1, 1700000000);
    EXPECT_EQ(brivane_platform_time(), 1700000000);
    brivane_platform_set_manual_time(0, 0);
    // The real time is later than the manual value set above, so a larger result shows that the
    // override is off.
    EXPECT_GT(brivane_platform_time(), 1700000000);
}
