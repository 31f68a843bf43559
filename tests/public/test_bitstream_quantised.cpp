// The quantised encodings as a game uses them through libbrivane.so: one round trip of each, and
// pooled strings refused on a writer the game set up itself.
#include "brivane.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <math.h>

using brivane_test::LogCapture;

// One writer takes all five values and one reader returns them in the same order. The 92 bits hold
// only the encoded values, so each read has to repeat the parameters of its write.
TEST(PublicBitstreamQuantised, EveryEncodingRoundTrips) {
    uint8_t buffer[32] = {};
    brivane_bitwriter writer;
    brivane_bitwriter_init_fixed(&writer, buffer, 8 * sizeof(buffer));
    ASSERT_EQ(brivane_bitwriter_write_float_compressed(&writer, 0.1f, 5, 10), 1);
    ASSERT_EQ(brivane_bitwriter_write_double_compressed(&writer, -2.5, 11, 20), 1);
    ASSERT_EQ(brivane_bitwriter_write_float_range(&writer, 0.3f, -1.0f, 1.0f, 0.01f), 1);
    ASSERT_EQ(brivane_bitwriter_write_double_range(&writer, 5.0, 0.0, 10.0, 0.1), 1);
    ASSERT_EQ(brivane_bitwriter_write_quaternion(&writer, 0, 0, 0, 1, 9), 1);
    brivane_bitwriter_flush(&writer);
    // The length is in bits and flushing does not round it up: 1 + 5 + 10, then 1 + 11 + 20. The
    // ranges have 201 and 101 steps to tell apart, so they take 8 and 7 bits.
    EXPECT_EQ(brivane_bitwriter_get_length(&writer), 16u + 32 + 8 + 7 + 29);
    EXPECT_EQ(buffer[0], 0x2E);  // 0.1 in the half-precision layout: 0x2E66
    EXPECT_EQ(buffer[1], 0x66);

    brivane_bitreader reader;
    brivane_bitreader_init(&reader, buffer, brivane_bitwriter_get_length(&writer));
    float f = 0;
    double d = 0;
    ASSERT_EQ(brivane_bitreader_read_float_compressed(&reader, &f, 5, 10), 1);
    EXPECT_EQ(f, 0.0999755859375f);
    ASSERT_EQ(brivane_bitreader_read_double_compressed(&reader, &d, 11, 20), 1);
    EXPECT_EQ(d, -2.5);
    ASSERT_EQ(brivane_bitreader_read_float_range(&reader, &f, -1.0f, 1.0f, 0.01f), 1);
    EXPECT_NEAR(f, 0.3f, 0.005f);
    ASSERT_EQ(brivane_bitreader_read_double_range(&reader, &d, 0.0, 10.0, 0.1), 1);
    // Seven bits give codes 0 to 127 over the whole range, so 5.0 lands on 63.5, is stored as 64
    // and reads back as 64 * 10 / 127.
    EXPECT_EQ(d, 5.039370078740157);
    float x, y, z, w;
    ASSERT_EQ(brivane_bitreader_read_quaternion(&reader, &x, &y, &z, &w, 9), 1);
    EXPECT_NEAR(w, 1.0f, 1e-5f);
    EXPECT_EQ(brivane_bitreader_tell(&reader), brivane_bitreader_get_length(&reader));
}

TEST(PublicBitstreamQuantised, PooledStringsNeedTheLibrarysWriters) {
    uint8_t buffer[8];
    brivane_bitwriter writer;
    brivane_bitwriter_init_fixed(&writer, buffer, 64);
    LogCapture log;
    // The refusal returns 0 and leaves the writer's position alone, as the length check below
    // confirms.
    EXPECT_EQ(brivane_bitwriter_write_string_pooled(&writer, 0, 1), 0);
    EXPECT_TRUE(log.contains("Failed to write pooled string because it is not supported in this context"));
    EXPECT_EQ(brivane_bitwriter_get_length(&writer), 0u);
}
