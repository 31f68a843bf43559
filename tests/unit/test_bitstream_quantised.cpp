// The quantised encodings of the bit streams: compressed and ranged floats and doubles,
// smallest-three quaternions and pooled strings, against worked values and their bits.
#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "brivane_registry.h"
#include "test_configuration.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <string>

using brivane_test::AssertCapture;
using brivane_test::LogCapture;
using brivane_test::Registry;

namespace {

// A writer and, once it is done, a reader over what it wrote.
struct Stream {
    brivane_bitwriter writer;
    brivane_bitreader reader;
    // Starts with no size given, so the writer has to grow as bits arrive. The destructor releases
    // the writer alone: the reader is a view of the writer's data and must not be used after it.
    Stream() { brivane_bitwriter_init_dynamic(&writer, 0); }
    ~Stream() { brivane_bitwriter_shutdown(&writer); }
    uint64_t length() { return brivane_bitwriter_get_length(&writer); }
    // Starts a fresh reader at the first bit on each call, which is why a test can take value()
    // and afterwards decode the same stream again. The flush has to come before the data is handed
    // over. The reader gets the writer's own configuration, so that pooled strings are read
    // against the same pools.
    brivane_bitreader* read() {
        brivane_bitwriter_flush(&writer);
        brivane_bitreader_init_with_configuration(&reader, brivane_bitwriter_get_data(&writer), length(),
                                                  writer.configuration);
        return &reader;
    }
    // The whole stream as one number (at most 64 bits).
    uint64_t value() {
        const uint64_t bits = length();
        uint64_t v = 0;
        if (bits > 0) {
            // The largest value allowed sets how many bits are read: for 16 bits it is 65535, so
            // exactly 16 are taken. A shift by 64 is undefined, hence the separate case for a full
            // 64 bits. An empty stream skips the read and gives 0.
            EXPECT_EQ(brivane_bitreader_read_uint64(read(), &v, bits >= 64 ? UINT64_MAX : (UINT64_C(1) << bits) - 1), 1);
        }
        return v;
    }
};

// Lets two floats be compared by pattern, which tells -0.0 from 0.0 where == would call them
// equal.
uint32_t float_bits(float f) {
    uint32_t bits;
    memcpy(&bits, &f, sizeof(bits));
    return bits;
}

float bits_float(uint32_t bits) {
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}

// Packs a 16-bit layout: sign in bit 15, a 5-bit exponent field with bias 15, 10 significand bits.
// For 1.0 the field is 15, and 15 << 10 is 0x3C00.
uint64_t half(uint64_t sign, uint64_t field, uint64_t significand) { return (sign << 15) | (field << 10) | significand; }

}  // namespace

// Every case is written with 5 exponent and 10 significand bits, so 1 + 5 + 10 = 16 bits, checked
// first as a raw number and then through the matching reader.
TEST(CompressedFloat, HalfPrecisionLayoutMatchesTheWorkedValues) {
    struct Case {
        const char* what;
        float value;
        uint64_t expected;
        float read_back;  // NaN: any NaN
    };
    const float nan_low_payload = bits_float(0x7F800001u);  // set significand bits all below the top 10
    // For 0.1 = 1.6 * 2^-4 the field is 15 - 4 = 11 and 0.6 * 1024 = 614.4 rounds to 614, giving
    // 0x2C00 + 0x266 = 0x2E66. A significand that rounds up to 1024 carries into the exponent, as
    // 2 - 2^-11 does. At the very top that carry would reach field 31, which means infinity, so
    // finite values stop at 65504 instead. Field 0 stands for zero: anything that stays below
    // 2^-14 loses its magnitude and keeps its sign.
    const Case cases[] = {
        {"1.0", 1.0f, 0x3C00, 1.0f},
        {"0.1", 0.1f, 0x2E66, 0.0999755859375f},
        {"largest finite", ldexpf(2.0f - ldexpf(1, -10), 15), half(0, 30, 1023), 65504.0f},
        {"half a step above the largest", ldexpf(2.0f - ldexpf(1, -11), 15), half(0, 30, 1023), 65504.0f},
        {"1e10", 1e10f, half(0, 30, 1023), 65504.0f},
        {"-1e10", -1e10f, half(1, 30, 1023), -65504.0f},
        {"one step above 1", 1.0f + ldexpf(1, -10), half(0, 15, 1), 1.0f + ldexpf(1, -10)},
        {"rounds up into the exponent", 2.0f - ldexpf(1, -11), half(0, 16, 0), 2.0f},
        {"tie rounds away from zero", 1.0f + ldexpf(1, -11), half(0, 15, 1), 1.0f + ldexpf(1, -10)},
        {"below a tie rounds down", 1.0f + ldexpf(1, -12), half(0, 15, 0), 1.0f},
        {"1e-10", 1e-10f, half(0, 0, 0), 0.0f},
        {"-1e-10", -1e-10f, half(1, 0, 0), -0.0f},
        {"+infinity", INFINITY, half(0, 31, 0), INFINITY},
        {"-infinity", -INFINITY, half(1, 31, 0), -INFINITY},
        {"quiet NaN", NAN, half(0, 31, 512), NAN},
        // Cut to its top 10 bits it would be infinity: it stays a NaN.
        {"NaN with only low payload bits", nan_low_payload, half(0, 31, 512), NAN},
        {"smallest exponent of the layout", ldexpf(1, -14), half(0, 1, 0), ldexpf(1, -14)},
        {"just below it", ldexpf(1, -15), half(0, 0, 0), 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stream stream;
        ASSERT_EQ(brivane_bitwriter_write_float_compressed(&stream.writer, c.value, 5, 10), 1);
        EXPECT_EQ(stream.length(), 16u);
        EXPECT_EQ(stream.value(), c.expected);
        float read = 123.0f;
        ASSERT_EQ(brivane_bitreader_read_float_compressed(stream.read(), &read, 5, 10), 1);
        if (isnan(c.read_back)) {
            EXPECT_TRUE(isnan(read));
        } else {
            // Compared as bits because -1e-10 has to come back as -0.0, which a plain comparison
            // with 0.0 would not prove.
            EXPECT_EQ(float_bits(read), float_bits(c.read_back));
        }
    }
}

TEST(CompressedFloat, FullLayoutKeepsEveryFloatButSubnormals) {
    // The counter has 64 bits because a 32-bit one would wrap and never pass UINT32_MAX. The odd
    // step changes the low bits as well as the high ones, and its 65552 patterns take in both
    // signs, zero, subnormals and NaNs.
    for (uint64_t pattern = 0; pattern <= UINT32_MAX; pattern += 65521) {
        const float value = bits_float(static_cast<uint32_t>(pattern));
        Stream stream;
        ASSERT_EQ(brivane_bitwriter_write_float_compressed(&stream.writer, value, 8, 23), 1);
        float read = 0;
        ASSERT_EQ(brivane_bitreader_read_float_compressed(stream.read(), &read, 8, 23), 1);
        if (fpclassify(value) == FP_SUBNORMAL) {
            // A subnormal has exponent field 0, which this encoding reads as zero, so nothing but
            // the sign bit is left of it.
            ASSERT_EQ(float_bits(read), float_bits(value) & 0x80000000u) << pattern;
        } else {
            ASSERT_EQ(float_bits(read), float_bits(value)) << pattern;
        }
    }
}

TEST(CompressedDouble, ClampsAndPassesAsTheLayoutAllows) {
    Stream clamped;
    // With 8 exponent bits the bias is 127, so 1e300 is far out of range and becomes the largest
    // finite value of the layout, (2 - 2^-40) * 2^127. The width is 1 + 8 + 40 = 49 bits.
    ASSERT_EQ(brivane_bitwriter_write_double_compressed(&clamped.writer, 1e300, 8, 40), 1);
    EXPECT_EQ(clamped.length(), 49u);
    double read = 0;
    ASSERT_EQ(brivane_bitreader_read_double_compressed(clamped.read(), &read, 8, 40), 1);
    EXPECT_EQ(read, ldexp(2.0 - ldexp(1, -40), 127));

    // With 11 and 52 bits the layout is that of a double itself, so each value must come back
    // exactly, out to the largest finite and the smallest normal one.
    const double values[] = {1.0, -0.1, 1e300, -1e-300, 3.141592653589793, INFINITY, DBL_MAX, DBL_MIN};
    for (double value : values) {
        Stream stream;
        ASSERT_EQ(brivane_bitwriter_write_double_compressed(&stream.writer, value, 11, 52), 1);
        EXPECT_EQ(stream.length(), 64u);
        ASSERT_EQ(brivane_bitreader_read_double_compressed(stream.read(), &read, 11, 52), 1);
        EXPECT_EQ(read, value);
    }
    Stream nan;
    // A NaN has to stay a NaN even where 4 significand bits are left to mark it.
    ASSERT_EQ(brivane_bitwriter_write_double_compressed(&nan.writer, NAN, 3, 4), 1);
    ASSERT_EQ(brivane_bitreader_read_double_compressed(nan.read(), &read, 3, 4), 1);
    EXPECT_TRUE(isnan(read));
}

TEST(Compressed, BadParametersAreReportedAndWriteNothing) {
    struct Case {
        bool is_double;
        uint32_t exponent_bits, significand_bits;
        const char* expression;
    };
    // The limits are those of the type: 8 and 23 bits for a float, 11 and 52 for a double. The
    // exponent width is tested before the significand width, which the last case shows by having
    // both wrong.
    const Case cases[] = {
        {false, 1, 10, "exponent_bits >= 2"},
        {false, 9, 10, "exponent_bits <= FLT_EXPONENT_BITS"},
        {true, 12, 10, "exponent_bits <= DBL_EXPONENT_BITS"},
        {false, 5, 0, "significand_bits >= 1"},
        {false, 5, 24, "significand_bits <= FLT_SIGNIFICAND_BITS"},
        {true, 5, 53, "significand_bits <= DBL_SIGNIFICAND_BITS"},
        {true, 1, 0, "exponent_bits >= 2"},  // only the first failing test is reported
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        Stream stream;
        AssertCapture asserts;
        const int written = c.is_double ? brivane_bitwriter_write_double_compressed(&stream.writer, 1.0, c.exponent_bits,
                                                                                    c.significand_bits)
                                        : brivane_bitwriter_write_float_compressed(&stream.writer, 1.0f,
                                                                                   c.exponent_bits, c.significand_bits);
        EXPECT_EQ(written, 0);
        EXPECT_EQ(stream.length(), 0u);
        double d = 0;
        float f = 0;
        // The stream is empty here, yet the one report from the reader names the bad parameter:
        // the widths are tested before any bits are asked for.
        const int read = c.is_double ? brivane_bitreader_read_double_compressed(stream.read(), &d, c.exponent_bits,
                                                                                c.significand_bits)
                                     : brivane_bitreader_read_float_compressed(stream.read(), &f, c.exponent_bits,
                                                                               c.significand_bits);
        EXPECT_EQ(read, 0);
        ASSERT_EQ(asserts.count(), 2u);
        EXPECT_EQ(asserts.reports()[0].expression, c.expression);
        EXPECT_EQ(asserts.reports()[1].expression, c.expression);
        // Writer and reader report the same expression, so the function name is what shows that
        // the second report came from the reader.
        EXPECT_EQ(asserts.reports()[1].function,
                  c.is_double ? "brivane_bitreader_read_double_compressed" : "brivane_bitreader_read_float_compressed");
    }
    AssertCapture asserts;
    Stream stream;
    // The layout is a valid one this time, which leaves the missing destination as the sole thing
    // to report.
    EXPECT_EQ(brivane_bitreader_read_float_compressed(stream.read(), nullptr, 5, 10), 0);
    ASSERT_EQ(asserts.count(), 1u);
    EXPECT_EQ(asserts.reports()[0].expression, "value");
}

TEST(RangedDouble, QuantisesToTheWorkedSteps) {
    struct Case {
        double value;
        uint64_t q;
        double read_back;
    };
    // A range of 10 at precision 0.1 needs 100 steps, which takes 7 bits. The range is then spread
    // over all 127 steps those bits can count, so the real step is 10 / 127, about 0.0787, finer
    // than asked for. For 5.0 that gives 63.5, rounded to 64, and 64 * 10 / 127 reads back as
    // 5.03937.
    const Case cases[] = {
        {0.0, 0, 0.0},
        {5.0, 64, 5.039370078740157},  // 63.5 rounds away from zero
        {10.0, 127, 10.0},
        {10.03, 127, 10.0},  // a little above max reads back as max
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Stream stream;
        ASSERT_EQ(brivane_bitwriter_write_double_range(&stream.writer, c.value, 0.0, 10.0, 0.1), 1);
        EXPECT_EQ(stream.length(), 7u);
        EXPECT_EQ(stream.value(), c.q);
        double read = -1;
        ASSERT_EQ(brivane_bitreader_read_double_range(stream.read(), &read, 0.0, 10.0, 0.1), 1);
        EXPECT_EQ(read, c.read_back);
    }
    Stream stream;
    AssertCapture asserts;
    // The upper limit is held against the rounded step number, not the value: 10.03 gives 127.38
    // and still fits as 127, while 10.05 gives 127.64, rounds to 128 and is refused.
    EXPECT_EQ(brivane_bitwriter_write_double_range(&stream.writer, 10.05, 0.0, 10.0, 0.1), 0);  // q = 128
    EXPECT_EQ(stream.length(), 0u);
    ASSERT_EQ(asserts.count(), 1u);
    EXPECT_EQ(asserts.reports()[0].expression, "value <= max");
}

TEST(Ranged, WidthsFollowTheStepCount) {
    struct Case {
        const char* what;
        bool is_double;
        double value, min, max, precision;
        uint64_t bits;
        double read_back;
    };
    // The step count is (max - min) / precision, and the width is what it takes to hold that
    // count. From -10 to -1 at 0.5 there are 18 steps, so 5 bits and a real step of 9 / 31; -2.5
    // lies 25.83 steps up and is sent as 26. A range of 2^30 at precision 1 needs 31 bits, as 30
    // bits stop at 2^30 - 1. Raw values are not held to the range, and with min = max the value is
    // not looked at, so 7 reads back as 3 without a report.
    const Case cases[] = {
        {"precision 0: raw float, below min too", false, -7.25, 0, 1, 0, 32, -7.25},
        {"precision 0: raw double", true, -7.25, 0, 1, 0, 64, -7.25},
        {"precision below the smallest normal float", false, 0.5, 0, 1, 1e-39, 32, 0.5},
        {"min = max: nothing, reads min", false, 3, 3, 3, 0.5, 0, 3},
        {"min = max, value above", true, 7, 3, 3, 0.5, 0, 3},
        {"precision coarser than the range: one bit", false, 1, 0, 1, 5, 1, 1},
        {"float with 2^31 steps or more: raw", false, 0.25, 0, 1, 1e-10, 32, 0.25},
        {"double with 2^63 steps or more: raw", true, 0.25, 0, 1, 1e-19, 64, 0.25},
        {"float step count just below 2^31: step is the precision", false, 12345, 0, 1073741824, 1, 31, 12345},
        {"double of 52 bits: computed step", true, 1, 0, 4503599627370495.0, 1, 52, 1},
        {"double of 53 bits: step is the precision", true, 3, 0, 4503599627370496.0, 1, 53, 3},
        {"negative range", true, -2.5, -10, -1, 0.5, 5, 26 * (9.0 / 31) - 10},  // 18 steps in 5 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stream stream;
        LogCapture log;
        AssertCapture asserts;
        // No case expects -99, so a read that stores nothing cannot pass by chance.
        double read = -99;
        if (c.is_double) {
            ASSERT_EQ(brivane_bitwriter_write_double_range(&stream.writer, c.value, c.min, c.max, c.precision), 1);
            EXPECT_EQ(stream.length(), c.bits);
            ASSERT_EQ(brivane_bitreader_read_double_range(stream.read(), &read, c.min, c.max, c.precision), 1);
        } else {
            // The arguments are narrowed for both writer and reader. They must get the same min,
            // max and precision, since the width is worked out from these and is not in the
            // stream.
            const float f = static_cast<float>(c.value);
            ASSERT_EQ(brivane_bitwriter_write_float_range(&stream.writer, f, static_cast<float>(c.min),
                                                          static_cast<float>(c.max), static_cast<float>(c.precision)),
                      1);
            EXPECT_EQ(stream.length(), c.bits);
            float read_float = -99;
            ASSERT_EQ(brivane_bitreader_read_float_range(stream.read(), &read_float, static_cast<float>(c.min),
                                                         static_cast<float>(c.max), static_cast<float>(c.precision)),
                      1);
            read = read_float;
        }
        // Allows a few units in the last place, because the expected value of the negative range
        // is itself computed with rounding.
        EXPECT_DOUBLE_EQ(read, c.read_back);
        EXPECT_EQ(asserts.count(), 0u);
    }
}

TEST(Ranged, BadArgumentsAreReportedWhereTheyStand) {
    struct Case {
        const char* what;
        int result;
        const char* expression;
    };
    Stream stream;
    AssertCapture asserts;
    float f = 0;
    double d = 0;
    // The calls run while this array is filled. A braced list is evaluated left to right, so
    // report i belongs to case i, provided that each call reports exactly once. The capture has to
    // be declared before the array for the reports to land in it.
    const Case cases[] = {
        {"min above max", brivane_bitwriter_write_float_range(&stream.writer, 1, 2, 1, 0.1f), "min <= max"},
        {"negative precision", brivane_bitwriter_write_float_range(&stream.writer, 1, 0, 2, -0.1f), "precision >= 0.0f"},
        {"negative double precision", brivane_bitwriter_write_double_range(&stream.writer, 1, 0, 2, -0.1),
         "precision >= 0.0"},
        {"value below min", brivane_bitwriter_write_double_range(&stream.writer, -1, 0, 2, 0.1), "value >= min"},
        {"reader min above max", brivane_bitreader_read_double_range(stream.read(), &d, 2, 1, 0.1), "min <= max"},
        {"reader negative precision", brivane_bitreader_read_float_range(stream.read(), &f, 0, 1, -1),
         "precision >= 0.0f"},
        {"reader without destination", brivane_bitreader_read_float_range(stream.read(), nullptr, 0, 1, 0.1f),
         "value"},
    };
    ASSERT_EQ(asserts.count(), sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < asserts.count(); i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(cases[i].result, 0);
        EXPECT_EQ(asserts.reports()[i].expression, cases[i].expression);
    }
    // Each refused write must leave the stream as it was, with no partial value in it.
    EXPECT_EQ(stream.length(), 0u);

    // A NaN value passes the strict test with a report, then has no step number.
    asserts.reports().clear();
    EXPECT_EQ(brivane_bitwriter_write_float_range(&stream.writer, NAN, 0, 1, 0.1f), 0);
    ASSERT_EQ(asserts.count(), 2u);
    EXPECT_EQ(asserts.reports()[0].expression, "value >= min");
    EXPECT_EQ(asserts.reports()[1].expression, "value <= max");
    // A NaN precision is reported and then sends the raw bits, on both sides alike.
    asserts.reports().clear();
    ASSERT_EQ(brivane_bitwriter_write_float_range(&stream.writer, 0.75f, 0, 1, NAN), 1);
    // This stream also took the refused writes above, so 32 bits means that this one write is all
    // it holds.
    EXPECT_EQ(stream.length(), 32u);
    ASSERT_EQ(brivane_bitreader_read_float_range(stream.read(), &f, 0, 1, NAN), 1);
    EXPECT_EQ(f, 0.75f);
    // One report from the writer and one from the reader. Unlike a negative precision, a NaN does
    // not make the call fail.
    EXPECT_EQ(asserts.count(), 2u);
}

TEST(Quaternion, WorkedValuesAndTheirBits) {
    Stream identity;
    ASSERT_EQ(brivane_bitwriter_write_quaternion(&identity.writer, 0, 0, 0, 1, 9), 1);
    EXPECT_EQ(identity.length(), 29u);
    // Two bits for the index of the largest component, then the three others in order at 9 bits
    // each: 2 + 27 = 29. The first field written ends up on top. Index 3 is w, and each zero is
    // sent as 256.
    EXPECT_EQ(identity.value(), (UINT64_C(3) << 27) | (UINT64_C(256) << 18) | (UINT64_C(256) << 9) | 256);
    float x, y, z, w;
    ASSERT_EQ(brivane_bitreader_read_quaternion(identity.read(), &x, &y, &z, &w, 9), 1);
    // Zero has no step of its own. The others lie within 1/sqrt(2) either way, so zero falls at
    // 255.5 of 511 steps, rounds to 256 and reads back as half a step, 0.0013838. The reader then
    // gets w as sqrt(1 - x*x - y*y - z*z), a little under 1.
    EXPECT_NEAR(x, 0.0013838f, 1e-7);
    EXPECT_NEAR(y, 0.0013838f, 1e-7);
    EXPECT_NEAR(z, 0.0013838f, 1e-7);
    EXPECT_NEAR(w, 0.9999971f, 1e-7);

    Stream negated;  // the same rotation, written identically
    ASSERT_EQ(brivane_bitwriter_write_quaternion(&negated.writer, 0, 0, 0, -1, 9), 1);
    // The 29 bits have no room for the sign of the largest component, so the writer has to send
    // the equivalent quaternion in which it is positive.
    EXPECT_EQ(negated.value(), identity.value());

    Stream tie;  // a tie keeps the lowest index
    ASSERT_EQ(brivane_bitwriter_write_quaternion(&tie.writer, 0.5f, 0.5f, 0.5f, 0.5f, 9), 1);
    // With index 0 the fields are y, z and w. 0.5 lies (0.5 + 0.70711) * 511 / 1.41421 = 436.17
    // steps up, sent as 436.
    EXPECT_EQ(tie.value(), (UINT64_C(0) << 27) | (UINT64_C(436) << 18) | (UINT64_C(436) << 9) | 436);
}

TEST(Quaternion, RoundTripsUnitQuaternionsAtEveryWidth) {
    // A fixed seed repeats the same quaternions on each run, so a failure can be reproduced. Four
    // normal deviates scaled to length 1 favour no direction.
    std::mt19937 random(7);
    std::normal_distribution<float> normal;
    for (uint32_t bits : {2u, 9u, 16u, 24u}) {
        SCOPED_TRACE(bits);
        // Tolerance: a component moves by at most half a step of sqrt(2) / (2^b - 1), plus what the
        // largest takes from the others' errors.
        const float tolerance = 4.0f * 1.41421356f / static_cast<float>((1u << bits) - 1) + 1e-5f;
        for (int i = 0; i < 200; i++) {
            float q[4] = {normal(random), normal(random), normal(random), normal(random)};
            if (i == 0) {
                // A quarter turn: two equal largest components, one step above the others' bound.
                q[0] = 0.70710677f;
                q[1] = 0.70710677f;
                q[2] = q[3] = 0;
            }
            const float norm = sqrtf(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
            for (float& c : q) {
                c /= norm;
            }
            Stream stream;
            ASSERT_EQ(brivane_bitwriter_write_quaternion(&stream.writer, q[0], q[1], q[2], q[3], bits), 1);
            EXPECT_EQ(stream.length(), 2u + 3 * bits);
            float r[4];
            const int read = brivane_bitreader_read_quaternion(stream.read(), &r[0], &r[1], &r[2], &r[3], bits);
            // At 2 bits a component can be -0.707, -0.236, 0.236 or 0.707. Three components of 0.5
            // lie 2.56 steps up, round to 0.707 each and square-sum to 1.5, which leaves no real
            // value for the largest, so the reader refuses.
            if (bits == 2 && !read) {
                continue;  // so coarse that the three sent components may square-sum past 1
            }
            ASSERT_EQ(read, 1);
            // q and -q are one rotation.
            const float dot = q[0] * r[0] + q[1] * r[1] + q[2] * r[2] + q[3] * r[3];
            // The quaternion comes back with its largest component positive. If that one was
            // negative in q, every sign is flipped, the dot product is negative, and r is turned
            // round before comparing.
            const float sign = dot < 0 ? -1.0f : 1.0f;
            for (int k = 0; k < 4; k++) {
                // The formula would allow 1.89 at 2 bits, which hardly tests anything for
                // components within -1 to 1, so a limit of 1 is used there.
                EXPECT_NEAR(r[k] * sign, q[k], bits == 2 ? 1.0f : tolerance) << "component " << k;
            }
        }
    }
}

TEST(Quaternion, RefusesWidthsWithoutExactStepsAndNaNs) {
    struct Case {
        uint32_t bits;
        const char* expression;
    };
    // The general limit of 32 is tested before the encoding's own, so 33 is reported by the first
    // while 25 and 32 get past it and fail the second. The round trip above shows that 24 is
    // accepted.
    const Case cases[] = {
        {33, "bits_per_axis <= 32"},
        {0, "bits_per_axis > 0"},
        {25, "bits_per_axis <= BRIVANE_QUATERNION_MAX_BITS_PER_AXIS"},
        {32, "bits_per_axis <= BRIVANE_QUATERNION_MAX_BITS_PER_AXIS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        Stream stream;
        AssertCapture asserts;
        EXPECT_EQ(brivane_bitwriter_write_quaternion(&stream.writer, 0, 0, 0, 1, c.bits), 0);
        EXPECT_EQ(stream.length(), 0u);
        float x, y, z, w;
        EXPECT_EQ(brivane_bitreader_read_quaternion(stream.read(), &x, &y, &z, &w, c.bits), 0);
        ASSERT_EQ(asserts.count(), 2u);
        EXPECT_EQ(asserts.reports()[0].expression, c.expression);
        EXPECT_EQ(asserts.reports()[1].expression, c.expression);
    }
    const float nan = NAN;
    // Any comparison with a NaN is false, so a search for the largest component could pass over
    // one. The writer therefore tests all four up front, whichever place the NaN is in, and
    // reports once before anything is written.
    const float components[][4] = {{nan, 0, 0, 1}, {0, 0, 0, nan}, {0, nan, 0, 1}};
    for (const auto& q : components) {
        Stream stream;
        AssertCapture asserts;
        EXPECT_EQ(brivane_bitwriter_write_quaternion(&stream.writer, q[0], q[1], q[2], q[3], 9), 0);
        EXPECT_EQ(stream.length(), 0u);
        ASSERT_EQ(asserts.count(), 1u);
        EXPECT_EQ(asserts.reports()[0].expression, "!isnan( x ) && !isnan( y ) && !isnan( z ) && !isnan( w )");
    }
    // An infinite component other than the largest has no step number either.
    Stream stream;
    AssertCapture asserts;
    // Both infinities have the same magnitude, so the tie goes to x and -infinity is left among
    // the components to be sent.
    EXPECT_EQ(brivane_bitwriter_write_quaternion(&stream.writer, INFINITY, -INFINITY, 0, 0, 9), 0);
    ASSERT_EQ(asserts.count(), 1u);
    EXPECT_EQ(asserts.reports()[0].expression, "value <= max");
}

TEST(Quaternion, ReaderRefusesWhatIsNoUnitQuaternion) {
    // Index 0, then y, z and w at the top of their range: they square-sum to 1.5.
    Stream stream;
    // Lays out by hand what the writer would send at 9 bits: a limit of 3 takes 2 bits for the
    // index and a limit of 511 takes 9 for each component.
    ASSERT_EQ(brivane_bitwriter_write_uint32(&stream.writer, 0, 3), 1);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(brivane_bitwriter_write_uint32(&stream.writer, 511, 511), 1);
    }
    LogCapture log;
    AssertCapture asserts;
    float x = 42, y = 0, z = 0, w = 0;
    EXPECT_EQ(brivane_bitreader_read_quaternion(stream.read(), &x, &y, &z, &w, 9), 0);
    // The sent components are stored as they are decoded, the largest after the sum has been
    // tested. After a failed read the destinations are therefore a mix of new and old values and
    // must not be used as a quaternion.
    EXPECT_EQ(x, 42.0f);  // the largest is left untouched
    EXPECT_NEAR(y, 0.70710677f, 1e-6);
    EXPECT_TRUE(log.lines().empty());
    // Bad data in the stream makes the call fail quietly, whereas a wrong argument from the
    // caller, as below, raises a report.
    EXPECT_EQ(asserts.count(), 0u);

    // Missing destinations are reported by name.
    EXPECT_EQ(brivane_bitreader_read_quaternion(stream.read(), nullptr, &y, nullptr, &w, 9), 0);
    // Each destination is tested even after one has failed, so a single call gives two reports
    // here.
    ASSERT_EQ(asserts.count(), 2u);
    EXPECT_EQ(asserts.reports()[0].expression, "x");
    EXPECT_EQ(asserts.reports()[1].expression, "z");
}

namespace {

// Pools of 1, 256 and 257 strings and a writer that carries their configuration.
struct PooledStream : Stream {
    // Must be declared before the configuration: members are initialised in this order, and the
    // configuration is built from the registry.
    Registry registry;
    brivane_shared_configuration configuration = brivane_test::valid_configuration(registry);
    PooledStream() {
        // Registration returns the pool's index, counted from 0. The tests below use these numbers
        // 0, 1 and 2 to name the pools.
        EXPECT_EQ(brivane_registry_register_string_pool(registry, "One", 1), 0);
        EXPECT_EQ(brivane_registry_register_string_pool(registry, "Byte", 256), 1);
        EXPECT_EQ(brivane_registry_register_string_pool(registry, "Wider", 257), 2);
        // The base constructor has already set the writer up without a configuration. This sets it
        // up again with one, which read() then hands on to the reader.
        brivane_bitwriter_init_dynamic_with_configuration(&writer, 0, &configuration);
    }
};

}  // namespace

TEST(PooledString, TakesTheWidthOfItsPool) {
    struct Case {
        int32_t pool, index;
        uint64_t bits;
    };
    // The width follows from the highest index, not the one sent: 256 strings need 0 to 255, so 8
    // bits, and 257 need 9 even for index 3. A pool of one string takes no bits at all.
    const Case cases[] = {{0, 0, 0}, {1, 255, 8}, {2, 256, 9}, {2, 3, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pool);
        PooledStream stream;
        ASSERT_EQ(brivane_bitwriter_write_string_pooled(&stream.writer, c.pool, c.index), 1);
        EXPECT_EQ(stream.length(), c.bits);
        // Starting at -1 shows that the reader stores index 0 for the one-string pool, although
        // there are no bits to read.
        int32_t read = -1;
        ASSERT_EQ(brivane_bitreader_read_string_pooled(stream.read(), c.pool, &read), 1);
        EXPECT_EQ(read, c.index);
    }
    PooledStream stream;
    AssertCapture asserts;
    // The pool itself is valid, so a bad index is caught by the range test of the number written:
    // 256 is one past the last string.
    EXPECT_EQ(brivane_bitwriter_write_string_pooled(&stream.writer, 1, 256), 0);
    EXPECT_EQ(brivane_bitwriter_write_string_pooled(&stream.writer, 1, -1), 0);
    ASSERT_EQ(asserts.count(), 2u);
    EXPECT_EQ(asserts.reports()[0].expression, "value <= max");
    EXPECT_EQ(asserts.reports()[1].expression, "value >= min");
}

TEST(PooledString, NeedsAConfigurationAndAPool) {
    PooledStream stream;
    LogCapture log;
    // Pools 0 to 2 exist, so -1 and 3 lie just outside on either side. A bad pool is logged as an
    // error, unlike a bad string index, which raises an assertion report.
    EXPECT_EQ(brivane_bitwriter_write_string_pooled(&stream.writer, -1, 0), 0);
    EXPECT_EQ(brivane_bitwriter_write_string_pooled(&stream.writer, 3, 0), 0);
    int32_t index = 0;
    EXPECT_EQ(brivane_bitreader_read_string_pooled(stream.read(), 3, &index), 0);
    Stream plain;  // set up as a game would, without a configuration
    // Pool 0 would be valid with a configuration. The message differs from the one for a bad pool
    // index, so the two causes can be told apart in the log.
    EXPECT_EQ(brivane_bitwriter_write_string_pooled(&plain.writer, 0, 0), 0);
    EXPECT_EQ(brivane_bitreader_read_string_pooled(plain.read(), 0, &index), 0);
    // In the order of the five calls above, since the lines are compared by position.
    const char* expected[] = {"Failed to write pooled string because an invalid string pool index was specified",
                              "Failed to write pooled string because an invalid string pool index was specified",
                              "Failed to read pooled string because an invalid string pool index was specified",
                              "Failed to write pooled string because it is not supported in this context",
                              "Failed to read pooled string because it is not supported in this context"};
    ASSERT_EQ(log.lines().size(), 5u);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(log.lines()[i].text, expected[i]);
        EXPECT_EQ(log.lines()[i].level, BRIVANE_LOG_LEVEL_ERROR);
    }
    EXPECT_EQ(stream.length(), 0u);
}
