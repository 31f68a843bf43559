/*
 * Exercises arithmetic on frame numbers that live on a ring of 2^28 values, held either as 32-bit
 * integers or as doubles. The tests build frames from raw values, run one operation and compare
 * the raw result, mostly at the ring's ends and at half its size. AssertCapture collects the
 * reports made for invalid frames, so a test can check both the report and the value still
 * computed. Conversions to and from milliseconds take their rate from a small local configuration.
 */
#include "brivane_frame.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <math.h>

#include <string>

using brivane_test::AssertCapture;

namespace {

const int32_t kCount = BRIVANE_FRAME_INDEX_COUNT;
const int32_t kHalf = BRIVANE_FRAME_INDEX_COUNT / 2;

// Wraps the raw value without reducing or checking it, so the tests can also build invalid frames
// such as -1 or kCount.
brivane_frame_int fi(int32_t value) { return brivane_frame_int{value}; }
brivane_frame_dbl fd(double value) { return brivane_frame_dbl{value}; }

// Only the field the conversions read, standing in for the shared configuration.
struct TickRateConfiguration {
    // Frames per second: at 60, three frames last 3 * 1000 / 60 = 50 ms.
    int32_t tick_rate;
};

}  // namespace

TEST(Frame, Validity) {
    EXPECT_TRUE(brivane_frame_int_valid(fi(0)));
    EXPECT_TRUE(brivane_frame_int_valid(fi(kCount - 1)));
    EXPECT_FALSE(brivane_frame_int_valid(fi(kCount)));
    EXPECT_FALSE(brivane_frame_int_valid(fi(-1)));
    EXPECT_FALSE(brivane_frame_int_valid(fi(INT32_MIN)));
    EXPECT_TRUE(brivane_frame_dbl_valid(fd(0.0)));
    // Fractional frames run past the last integer frame, up to but not including kCount.
    EXPECT_TRUE(brivane_frame_dbl_valid(fd(kCount - 0.5)));
    EXPECT_FALSE(brivane_frame_dbl_valid(fd(kCount)));
    EXPECT_FALSE(brivane_frame_dbl_valid(fd(-0.25)));
    // NaN compares false with both bounds, so a check written as "not out of range" would let it
    // through.
    EXPECT_FALSE(brivane_frame_dbl_valid(fd(NAN)));
}

TEST(Frame, IntAddWrapsAroundTheRing) {
    struct Case {
        int32_t a, n, expected;
    };
    // The offset may span several rings: 5 - kCount - 3 is -kCount - 2, which reduces to kCount -
    // 2 only if the sign is mishandled; the listed results fix the reduction for both signs.
    const Case cases[] = {
        {kCount - 1, 1, 0},
        {0, -1, kCount - 1},
        {5, -kCount - 3, 2},
        {100, 2 * kCount + 7, 107},
        // Sums beyond 32 bits still reduce correctly.
        {kCount - 1, INT32_MAX, kCount - 2},
        {10, INT32_MIN, 10},
    };
    AssertCapture asserts;
    for (const Case& c : cases) {
        EXPECT_EQ(brivane_frame_int_add(fi(c.a), c.n).raw_value, c.expected) << c.a << " + " << c.n;
    }
    EXPECT_EQ(AssertCapture::count(), 0u);
}

TEST(Frame, IntDiffTakesTheShorterWayAndFlipsAtHalfTheRing) {
    struct Case {
        int32_t a, b, expected;
    };
    // At exactly half the ring both ways are equally long, and the sign is the opposite of plain
    // subtraction: kHalf - 0 gives -kHalf and 0 - kHalf gives kHalf. One step further, kHalf + 1 -
    // 0 gives -(kHalf - 1).
    const Case cases[] = {
        {0, kCount - 1, 1},        {kCount - 1, 0, -1},      {kHalf, 0, -kHalf},
        {0, kHalf, kHalf},         {kHalf - 1, 0, kHalf - 1}, {kHalf + 1, 0, -(kHalf - 1)},
        {0, kHalf - 1, -(kHalf - 1)}, {77, 77, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(brivane_frame_int_diff(fi(c.a), fi(c.b)), c.expected) << c.a << " - " << c.b;
    }
}

TEST(Frame, IntWrap) {
    // 2^31 is a multiple of 2^28, so INT32_MIN lands on 0 and INT32_MAX, one below such a
    // multiple, on the last frame.
    const int32_t cases[][2] = {{-1, kCount - 1}, {kCount, 0}, {INT32_MIN, 0}, {INT32_MAX, kCount - 1}, {42, 42}};
    for (const auto& c : cases) {
        EXPECT_EQ(brivane_frame_int_wrap(c[0]).raw_value, c[1]) << c[0];
    }
}

TEST(Frame, InvalidFramesAreReportedAndComputedAnyway) {
    AssertCapture asserts;
    EXPECT_EQ(brivane_frame_int_add(fi(-1), 1).raw_value, 0);
    // A fatal check, because the next lines index the first report and must not run on an empty
    // list.
    ASSERT_EQ(AssertCapture::count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "brivane_frame_int_valid( a )");
    EXPECT_EQ(AssertCapture::reports()[0].function, "brivane_frame_int_add");

    AssertCapture::reports().clear();
    // kCount is invalid but equivalent to 0 on the ring, so the distance is still 3.
    EXPECT_EQ(brivane_frame_int_diff(fi(3), fi(kCount)), 3);
    ASSERT_EQ(AssertCapture::count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "brivane_frame_int_valid( b )");

    // Extreme invalid values wrap in 32 bits rather than overflowing.
    AssertCapture::reports().clear();
    (void)brivane_frame_int_diff(fi(INT32_MAX), fi(INT32_MIN));
    EXPECT_EQ(AssertCapture::count(), 2u);

    AssertCapture::reports().clear();
    EXPECT_DOUBLE_EQ(brivane_frame_dbl_add(fd(-1.0), 2.0).raw_value, 1.0);
    (void)brivane_frame_dbl_diff(fd(1.0), fd(kCount));
    ASSERT_EQ(AssertCapture::count(), 2u);
    // The double versions check each bound separately, so the report names the bound that was
    // broken.
    EXPECT_EQ(AssertCapture::reports()[0].expression, "a.raw_value >= 0");
    EXPECT_EQ(AssertCapture::reports()[1].expression, "b.raw_value < BRIVANE_FRAME_INDEX_COUNT");
}

TEST(Frame, DblAddWrapsAndNeverReachesTheRingSize) {
    struct Case {
        double a, n, expected;
    };
    const Case cases[] = {
        {0.25, -0.5, kCount - 0.25},
        {kCount - 0.5, 1.0, 0.5},
        {10.5, 0.25, 10.75},
        {3.0, -3.0 * kCount, 3.0},
        // A remainder just below zero would round up to exactly 2^28, an invalid frame.
        {0.0, -1e-300, 0.0},
        {0.5, -0.5 - 1e-12, 0.0},
    };
    // Near 2^28 doubles are about 3e-8 apart, so -1e-12 + 2^28 rounds to 2^28 itself. The result
    // has to become 0 after that rounding, not before it.
    for (const Case& c : cases) {
        const brivane_frame_dbl r = brivane_frame_dbl_add(fd(c.a), c.n);
        EXPECT_DOUBLE_EQ(r.raw_value, c.expected) << c.a << " + " << c.n;
        EXPECT_TRUE(brivane_frame_dbl_valid(r)) << c.a << " + " << c.n;
    }
}

TEST(Frame, DblDiffFractionAndConversions) {
    EXPECT_DOUBLE_EQ(brivane_frame_dbl_diff(fd(0.5), fd(kCount - 0.5)), 1.0);
    EXPECT_DOUBLE_EQ(brivane_frame_dbl_diff(fd(kCount - 0.5), fd(0.5)), -1.0);
    // The tie at half the ring has the same sign as in the integer version.
    EXPECT_DOUBLE_EQ(brivane_frame_dbl_diff(fd(kHalf), fd(0.0)), -kHalf);
    EXPECT_DOUBLE_EQ(brivane_frame_dbl_diff(fd(0.0), fd(kHalf)), kHalf);
    EXPECT_DOUBLE_EQ(brivane_frame_dbl_fraction(fd(123.75)), 0.75);
    EXPECT_EQ(brivane_frame_dbl_to_int(fd(123.75)).raw_value, 123);
    // The conversion does not wrap: -1.0 stays -1 and is not turned into kCount - 1.
    EXPECT_EQ(brivane_frame_dbl_to_int(fd(-1.0)).raw_value, -1);
    EXPECT_DOUBLE_EQ(brivane_frame_int_to_dbl(fi(kCount - 1)).raw_value, kCount - 1.0);
}

TEST(Frame, MillisecondsRoundHalvesAwayFromZero) {
    const TickRateConfiguration sixty = {60};
    EXPECT_EQ(brivane_frame_int_to_milliseconds(&sixty, 3), 50);
    EXPECT_EQ(brivane_frame_int_to_milliseconds(&sixty, 1), 17);
    EXPECT_EQ(brivane_frame_int_to_milliseconds(&sixty, -1), -17);
    EXPECT_EQ(brivane_frame_dbl_to_milliseconds(&sixty, 1.5), 25);
    // 25 ms is exactly 1.5 frames at 60 Hz, and the half goes up to 2.
    EXPECT_EQ(brivane_frame_int_from_milliseconds(&sixty, 25).raw_value, 2);
    EXPECT_EQ(brivane_frame_int_from_milliseconds(&sixty, 50).raw_value, 3);
    // -17 ms is -1.02 frames, rounded to -1 and then wrapped to the last frame.
    EXPECT_EQ(brivane_frame_int_from_milliseconds(&sixty, -17).raw_value, kCount - 1);
}

TEST(Frame, MillisecondsBeyondThirtyTwoBits) {
    // A late frame at 60 Hz is more milliseconds than 32 bits hold: the result saturates instead of
    // being an undefined conversion.
    const TickRateConfiguration sixty = {60};
    EXPECT_EQ(brivane_frame_int_to_milliseconds(&sixty, kCount - 1), INT32_MAX);
    EXPECT_EQ(brivane_frame_int_to_milliseconds(&sixty, INT32_MIN), INT32_MIN);
    EXPECT_EQ(brivane_frame_dbl_to_milliseconds(&sixty, NAN), 0);
    // Frames beyond 32 bits still wrap into the ring exactly.
    const TickRateConfiguration fast = {2000};
    // 2^30 ms at 2000 Hz is 2^31 frames, eight full rings, hence 0. Three more milliseconds add
    // six frames, which would be lost if the frame count were clamped to 32 bits before wrapping.
    EXPECT_EQ(brivane_frame_int_from_milliseconds(&fast, 1 << 30).raw_value, 0);
    EXPECT_EQ(brivane_frame_int_from_milliseconds(&fast, (1 << 30) + 3).raw_value, 6);
}
