// The bit streams as a game uses them through libbrivane.so: records embedded in its own storage or
// created by the library, a round trip of every plain encoding, and bad data failing quietly.
#include "brivane.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string.h>

using brivane_test::AssertCapture;
using brivane_test::LogCapture;

namespace {

// What a game might keep per entity: the library's records embedded in its own.
struct GameSerializer {
    // The writes below need 243 bits, which round up to 31 bytes, so 32 is just enough.
    uint8_t buffer[32];
    brivane_bitwriter writer;
    brivane_bitreader reader;
};

}  // namespace

TEST(PublicBitstream, EmbeddedRecordsRoundTripEveryPlainEncoding) {
    GameSerializer serializer;
    memset(&serializer, 0, sizeof(serializer));
    brivane_bitwriter_init_fixed(&serializer.writer, serializer.buffer, 8 * sizeof(serializer.buffer));
    ASSERT_EQ(brivane_bitwriter_write_bit_1(&serializer.writer), 1);
    // The upper bound sets the width: 1000 fits in 10 bits, since 2^10 is 1024. The reader has to
    // pass the same bound or it would take a different number of bits.
    ASSERT_EQ(brivane_bitwriter_write_uint32(&serializer.writer, 300, 1000), 1);
    ASSERT_EQ(brivane_bitwriter_write_uint64(&serializer.writer, UINT64_C(1) << 40, UINT64_MAX), 1);
    // The range -128 to 127 spans 255 steps, so this takes 8 bits however large the type is.
    ASSERT_EQ(brivane_bitwriter_write_int32(&serializer.writer, -100, -128, 127), 1);
    // From INT64_MIN to 0 is a distance of 2^63, one more than 63 bits can hold, so the full 64
    // are needed.
    ASSERT_EQ(brivane_bitwriter_write_int64(&serializer.writer, -5, INT64_MIN, 0), 1);
    ASSERT_EQ(brivane_bitwriter_write_float(&serializer.writer, -0.25f), 1);
    ASSERT_EQ(brivane_bitwriter_write_double(&serializer.writer, 1e300), 1);
    brivane_bitwriter_flush(&serializer.writer);
    // One term per write, in order, 243 bits in all; no padding is added between values.
    EXPECT_EQ(brivane_bitwriter_get_length(&serializer.writer), 1u + 10 + 64 + 8 + 64 + 32 + 64);
    EXPECT_EQ(brivane_bitwriter_get_length_bytes(&serializer.writer), 31u);
    EXPECT_EQ(brivane_bitwriter_get_data(&serializer.writer), serializer.buffer);

    // The length is passed in bits, so the 5 unused bits of the last byte stay outside the
    // reader's range.
    brivane_bitreader_init(&serializer.reader, serializer.buffer, brivane_bitwriter_get_length(&serializer.writer));
    int bit = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    int32_t i32 = 0;
    int64_t i64 = 0;
    float f = 0;
    double d = 0;
    ASSERT_EQ(brivane_bitreader_read_bit(&serializer.reader, &bit), 1);
    ASSERT_EQ(brivane_bitreader_read_uint32(&serializer.reader, &u32, 1000), 1);
    ASSERT_EQ(brivane_bitreader_read_uint64(&serializer.reader, &u64, UINT64_MAX), 1);
    ASSERT_EQ(brivane_bitreader_read_int32(&serializer.reader, &i32, -128, 127), 1);
    ASSERT_EQ(brivane_bitreader_read_int64(&serializer.reader, &i64, INT64_MIN, 0), 1);
    ASSERT_EQ(brivane_bitreader_read_float(&serializer.reader, &f), 1);
    ASSERT_EQ(brivane_bitreader_read_double(&serializer.reader, &d), 1);
    EXPECT_EQ(bit, 1);
    EXPECT_EQ(u32, 300u);
    EXPECT_EQ(u64, UINT64_C(1) << 40);
    EXPECT_EQ(i32, -100);
    EXPECT_EQ(i64, -5);
    // Exact comparison is intended: floats and doubles take their full 32 and 64 bits, so nothing
    // is rounded.
    EXPECT_EQ(f, -0.25f);
    EXPECT_EQ(d, 1e300);
    // Ending exactly at the length shows that the reads consumed as many bits as the writes
    // produced.
    EXPECT_EQ(brivane_bitreader_tell(&serializer.reader), brivane_bitreader_get_length(&serializer.reader));
    brivane_bitwriter_shutdown(&serializer.writer);
}

TEST(PublicBitstream, CreatedRecordsCopyAndCompare) {
    brivane_bitwriter* writer = brivane_bitwriter_create();
    brivane_bitreader* reader = brivane_bitreader_create();
    brivane_bitreader* again = brivane_bitreader_create();
    ASSERT_TRUE(writer && reader && again);
    brivane_bitwriter_init_dynamic(writer, 0);
    const uint8_t source[3] = {0x12, 0x34, 0x56};
    brivane_bitreader_init(reader, source, 20);
    ASSERT_EQ(brivane_bitwriter_copy(writer, reader, 20), 1);
    brivane_bitwriter_flush(writer);
    // 20 bits are two whole bytes plus the upper half of 0x56. Bits fill a byte from the top, so
    // the 5 lands in the high half and the rest is zero: 0x50.
    EXPECT_EQ(brivane_bitwriter_get_data(writer)[2], 0x50);

    // Starts the source again from its first bit, so that both readers compare the same 20 bits.
    brivane_bitreader_init(reader, source, 20);
    brivane_bitreader_init(again, brivane_bitwriter_get_data(writer), brivane_bitwriter_get_length(writer));
    int equal = 0;
    // The return value says whether the comparison could be made; its outcome arrives separately
    // in equal, which starts at 0 so that a match has to be written.
    ASSERT_EQ(brivane_bitreader_equal(reader, again, 20, &equal), 1);
    EXPECT_EQ(equal, 1);
    EXPECT_EQ(brivane_bitwriter_capture_is_active(writer), 0);
    EXPECT_EQ(brivane_bitreader_validation_is_active(reader), 0);
    brivane_bitreader_destroy(again);
    brivane_bitreader_destroy(reader);
    brivane_bitwriter_destroy(writer);
}

TEST(PublicBitstream, BadDataFailsWithoutTheAssertionHook) {
    AssertCapture asserts;
    LogCapture log;
    const uint8_t data[1] = {0xF0};
    brivane_bitreader reader;
    // Only the upper four bits of 0xF0 are readable, exactly the width of one value with a maximum
    // of 9.
    brivane_bitreader_init(&reader, data, 4);
    uint32_t value = 77;
    EXPECT_EQ(brivane_bitreader_read_uint32(&reader, &value, 9), 0);  // 1111 is above 9
    EXPECT_EQ(brivane_bitreader_read_uint32(&reader, &value, 1), 0);  // nothing left
    // 77 is a marker: neither failed read may touch the output.
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(AssertCapture::count(), 0u);
    // Only the second read runs past the end; the out-of-range value must not be logged as an
    // overrun.
    EXPECT_EQ(LogCapture::count("Bitreader overrun"), 1);
}
