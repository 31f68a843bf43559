// The bit writer: bit order, bounds, fixed and owned buffers, seeking, lengths and copying.
#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

using brivane_test::AssertCapture;
using brivane_test::CountingAllocator;
using brivane_test::LogCapture;

namespace {

// The first `bits` stream bits of a buffer as '0' and '1'.
std::string stream_bits(const uint8_t* data, uint64_t bits) {
    std::string text;
    for (uint64_t k = 0; k < bits; k++) {
        // Bit k sits in byte k / 8, and 7 - k % 8 counts down from the top bit: k = 0 tests 0x80
        // of byte 0, k = 9 tests 0x40 of byte 1. The caller must not ask for more bits than the
        // buffer holds; with 0 bits a null pointer is never read.
        text += (data[k / 8] >> (7 - k % 8)) & 1 ? '1' : '0';
    }
    return text;
}

// Flushes and returns every bit of the stream.
std::string written_bits(brivane_bitwriter* writer) {
    // Bits short of a full 64-bit word are held outside the buffer, so reading without this flush
    // would miss the tail. The flush keeps the position, so a test may go on writing afterwards.
    brivane_bitwriter_flush(writer);
    return stream_bits(brivane_bitwriter_get_data(writer), brivane_bitwriter_get_length(writer));
}

// A dynamic writer for the length of a test.
struct DynamicWriter {
    brivane_bitwriter writer;
    // A size of 0 starts the writer without a buffer; the first write then has to allocate one.
    explicit DynamicWriter(uint64_t size_bits = 0) { brivane_bitwriter_init_dynamic(&writer, size_bits); }
    ~DynamicWriter() { brivane_bitwriter_shutdown(&writer); }
    brivane_bitwriter* operator->() { return &writer; }
    // The conversion lets a DynamicWriter be passed straight to the C functions, which take a
    // pointer.
    operator brivane_bitwriter*() { return &writer; }
};

}  // namespace

TEST(Bitwriter, LaysBitsMostSignificantFirst) {
    DynamicWriter writer;
    // 5 under the bound 7 takes three bits, 101. The single 1 after it gives 1011, which the flush
    // pads to 1011 0000, or 0xB0.
    ASSERT_EQ(brivane_bitwriter_write_uint32(writer, 5, 7), 1);
    ASSERT_EQ(brivane_bitwriter_write_bit_1(writer), 1);
    brivane_bitwriter_flush(writer);
    EXPECT_EQ(brivane_bitwriter_get_length_bytes(writer), 1u);
    EXPECT_EQ(brivane_bitwriter_get_data(writer)[0], 0xB0);
    // The padding is not part of the stream: one byte is stored, but the position stays at 4 bits.
    EXPECT_EQ(brivane_bitwriter_tell(writer), 4u);

    ASSERT_EQ(brivane_bitwriter_write_uint32(writer, 4, 7), 1);  // fills the rest of the byte: 1011 100 0
    ASSERT_EQ(brivane_bitwriter_write_bit_0(writer), 1);
    ASSERT_EQ(brivane_bitwriter_write_uint32(writer, 0xAB, 0xFF), 1);
    brivane_bitwriter_flush(writer);
    // 1011 1000 is 0xB8, so the new bits took the place of the padding from the first flush. The
    // stream is now byte aligned, which is why 0xAB shows up unchanged in the next byte.
    EXPECT_EQ(brivane_bitwriter_get_data(writer)[0], 0xB8);
    EXPECT_EQ(brivane_bitwriter_get_data(writer)[1], 0xAB);
}

TEST(Bitwriter, FieldTakesTheBitWidthOfItsBound) {
    struct Case {
        uint64_t max;
        uint64_t bits;
    };
    // The width is the number of binary digits in the bound: 5 is 101 and takes 3, 8 is 1000 and
    // takes 4, 0 takes none. Pairs such as 7 and 8 or 255 and 256 catch a width that is off by one
    // around a power of two.
    const Case cases[] = {{0, 0}, {1, 1}, {5, 3}, {7, 3}, {8, 4}, {255, 8}, {256, 9}, {UINT32_MAX, 32},
                          {UINT64_C(1) << 63, 64}, {UINT64_MAX, 64}};
    for (const Case& c : cases) {
        DynamicWriter writer;
        ASSERT_EQ(brivane_bitwriter_write_uint64(writer, c.max, c.max), 1) << c.max;
        EXPECT_EQ(brivane_bitwriter_tell(writer), c.bits) << c.max;
        EXPECT_EQ(brivane_bitwriter_get_length(writer), c.bits) << c.max;
        // Larger bounds do not survive the cast to 32 bits below, so they are tested with the
        // 64-bit function alone.
        if (c.max > UINT32_MAX) {
            continue;
        }
        // The 32-bit functions compute the width their own way; both ends must agree with it.
        const uint32_t max = static_cast<uint32_t>(c.max);
        // This field follows the 64-bit one in the same writer, so equal widths put the position
        // at exactly twice the expected bits.
        ASSERT_EQ(brivane_bitwriter_write_uint32(writer, max, max), 1) << c.max;
        EXPECT_EQ(brivane_bitwriter_tell(writer), 2 * c.bits) << c.max;
        brivane_bitwriter_flush(writer);
        brivane_bitreader reader;
        brivane_bitreader_init(&reader, brivane_bitwriter_get_data(writer), brivane_bitwriter_get_length(writer));
        // Starting from 1 matters for the bound 0: the reader consumes no bits there and must
        // still store 0.
        uint32_t value = 1;
        ASSERT_EQ(brivane_bitreader_read_uint32(&reader, &value, max), 1) << c.max;
        EXPECT_EQ(value, max);
        // Only the first field is read, the one written by the 64-bit function, so this checks the
        // 32-bit read against the 64-bit write.
        EXPECT_EQ(brivane_bitreader_tell(&reader), c.bits) << c.max;
    }
}

TEST(Bitwriter, StoresWholeWordsBigEndianBeforeAFlush) {
    uint8_t buffer[16];
    // The 0xEE filler makes a byte that the writer has not touched recognisable.
    memset(buffer, 0xEE, sizeof(buffer));
    brivane_bitwriter writer;
    brivane_bitwriter_init_fixed(&writer, buffer, 128);
    // These 64 bits complete a whole word, which reaches the buffer at once, highest byte first.
    // The next 3 bits start a new word and wait for the flush.
    ASSERT_EQ(brivane_bitwriter_write_uint64(&writer, UINT64_C(0x0102030405060708), UINT64_MAX), 1);
    ASSERT_EQ(brivane_bitwriter_write_uint32(&writer, 0x5, 0x7), 1);
    const uint8_t word[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(memcmp(buffer, word, 8), 0);
    EXPECT_EQ(buffer[8], 0xEE);  // the pending 3 bits are not stored yet

    brivane_bitwriter_flush(&writer);
    EXPECT_EQ(buffer[8], 0xA0);  // 101 and five padding 0 bits
    // The flush stores only the bytes that hold written bits, not the whole pending word.
    EXPECT_EQ(buffer[9], 0xEE);
    EXPECT_EQ(brivane_bitwriter_tell(&writer), 67u);
    // Writing on after the flush continues the same byte.
    ASSERT_EQ(brivane_bitwriter_write_bit_1(&writer), 1);
    brivane_bitwriter_flush(&writer);
    // 101 followed by the new 1 is 1011, so the byte becomes 1011 0000.
    EXPECT_EQ(buffer[8], 0xB0);
}

TEST(Bitwriter, ValueAboveItsBoundIsRefusedWithNothingWritten) {
    AssertCapture asserts;
    DynamicWriter writer;
    // 6 would fit in the three bits that the bound 5 takes. The check is therefore against the
    // bound itself and not against the field width.
    EXPECT_EQ(brivane_bitwriter_write_uint32(writer, 6, 5), 0);
    ASSERT_EQ(AssertCapture::count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "value <= max");
    // The 32-bit call is reported under the name of the 64-bit inline function, so this
    // expectation holds only while the 32-bit write goes through it.
    EXPECT_EQ(AssertCapture::reports()[0].function, "brivane_bitwriter_write_uint64_inline");
    EXPECT_EQ(brivane_bitwriter_tell(writer), 0u);

    EXPECT_EQ(brivane_bitwriter_write_uint32(writer, 5, 5), 1);
    // A nonzero argument counts as a single 1 bit, so 7 adds one bit to 101 and the stream reads
    // 1011.
    EXPECT_EQ(brivane_bitwriter_write_bit(writer, 7), 1);
    EXPECT_EQ(written_bits(writer), "1011");
}

TEST(Bitwriter, ZeroBoundWritesNothingEvenWhenFull) {
    uint8_t buffer[1] = {0};
    brivane_bitwriter writer;
    brivane_bitwriter_init_fixed(&writer, buffer, 8);
    // This uses up the last free bit, so a write of even one bit would now overflow.
    ASSERT_EQ(brivane_bitwriter_write_uint32(&writer, 0xFF, 0xFF), 1);
    LogCapture log;
    EXPECT_EQ(brivane_bitwriter_write_uint64(&writer, 0, 0), 1);
    // With min equal to max the range is 0, so the offset needs no bits and the write succeeds in
    // a full buffer.
    EXPECT_EQ(brivane_bitwriter_write_int32(&writer, 5, 5, 5), 1);
    EXPECT_EQ(brivane_bitwriter_tell(&writer), 8u);
    EXPECT_EQ(brivane_bitwriter_has_overflowed(&writer), 0);
    EXPECT_TRUE(LogCapture::lines().empty());
}

TEST(Bitwriter, FixedBufferOverflowChangesNothingAndSetsTheFlag) {
    uint8_t buffer[3] = {0, 0, 0x5A};  // the third byte is a canary past the 10-bit buffer
    brivane_bitwriter writer;
    // The limit is counted in bits: 10 bits end inside the second byte, and the 6 bits left in
    // that byte are out of bounds for writes.
    brivane_bitwriter_init_fixed(&writer, buffer, 10);
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(brivane_bitwriter_write_bit_1(&writer), 1);
    }
    LogCapture log;
    AssertCapture asserts;
    EXPECT_EQ(brivane_bitwriter_write_bit_1(&writer), 0);
    EXPECT_EQ(LogCapture::count("Bitwriter overflow"), 1);
    EXPECT_EQ(LogCapture::lines()[0].level, BRIVANE_LOG_LEVEL_WARN);
    // Running out of room is reported by the return value, a warning and the flag. Assertions are
    // kept for wrong arguments.
    EXPECT_EQ(AssertCapture::count(), 0u);
    EXPECT_EQ(brivane_bitwriter_has_overflowed(&writer), 1);
    EXPECT_EQ(brivane_bitwriter_tell(&writer), 10u);
    EXPECT_EQ(brivane_bitwriter_get_length(&writer), 10u);
    EXPECT_EQ(written_bits(&writer), "1111111111");
    // Bits 8 and 9 are ones and the flush pads the rest with zeros, giving 1100 0000.
    EXPECT_EQ(buffer[1], 0xC0);
    EXPECT_EQ(buffer[2], 0x5A);

    // A seek clears the overflow flag, which lets a caller go back and use the writer again.
    brivane_bitwriter_seek(&writer, 0);
    EXPECT_EQ(brivane_bitwriter_has_overflowed(&writer), 0);
}

TEST(Bitwriter, WriteThatDoesNotFitFailsWhole) {
    uint8_t buffer[4];
    memset(buffer, 0xFF, sizeof(buffer));
    brivane_bitwriter writer;
    brivane_bitwriter_init_fixed(&writer, buffer, 32);
    ASSERT_EQ(brivane_bitwriter_write_uint32(&writer, 0, (1u << 13) - 1), 1);
    LogCapture log;
    EXPECT_EQ(brivane_bitwriter_write_uint32(&writer, (1u << 20) - 1, (1u << 20) - 1), 0);  // 19 bits left
    EXPECT_EQ(brivane_bitwriter_tell(&writer), 13u);
    EXPECT_EQ(brivane_bitwriter_get_length(&writer), 13u);
    brivane_bitwriter_flush(&writer);
    // The 13 zero bits and 3 padding bits fill the first two bytes. The last two still hold 0xFF,
    // which shows that no part of the refused 20-bit value was stored.
    EXPECT_EQ(stream_bits(buffer, 32), std::string(16, '0') + std::string(16, '1'));
    // What does fit still goes in.
    EXPECT_EQ(brivane_bitwriter_write_uint32(&writer, (1u << 19) - 1, (1u << 19) - 1), 1);
    EXPECT_EQ(written_bits(&writer), std::string(13, '0') + std::string(19, '1'));
}

TEST(Bitwriter, OwnedBufferGrowsByHalfFromAFloorOf128Bits) {
    // The allocator outlives the inner block, so the writer's destructor has returned its buffer
    // before the live blocks are counted.
    CountingAllocator allocator;
    {
        DynamicWriter writer;
        EXPECT_EQ(brivane_bitwriter_get_size(writer), 0u);
        EXPECT_EQ(brivane_bitwriter_get_data(writer), nullptr);
        ASSERT_EQ(brivane_bitwriter_write_bit_1(writer), 1);
        EXPECT_EQ(brivane_bitwriter_get_size(writer), 128u);
        // One bit is already written, so the loop starts at 1 and ends with 129 bits. The last one
        // passes 128 and grows the buffer by half, to 192.
        for (int i = 1; i < 129; i++) {
            ASSERT_EQ(brivane_bitwriter_write_bit_1(writer), 1);
        }
        EXPECT_EQ(brivane_bitwriter_get_size(writer), 192u);
        // One wide write may grow several times: 192 -> 288 -> 432.
        for (int i = 0; i < 4; i++) {
            // The stream length goes through 193, 257, 321 and 385 bits. Passing 192 gives a size
            // of 288, and passing 288 gives 432.
            ASSERT_EQ(brivane_bitwriter_write_uint64(writer, UINT64_MAX, UINT64_MAX), 1);
        }
        EXPECT_EQ(brivane_bitwriter_get_size(writer), 432u);
        EXPECT_EQ(written_bits(writer), std::string(129 + 256, '1'));
        // Bytes past the length of a grown buffer are cleared.
        const uint8_t* data = brivane_bitwriter_get_data(writer);
        // 385 bits take 49 bytes, so the loop checks bytes 49 to 53.
        for (uint64_t i = brivane_bitwriter_get_length_bytes(writer); i < 432 / 8; i++) {
            EXPECT_EQ(data[i], 0) << i;
        }
    }
    // These are the requested sizes in bytes for 128, 192, 288 and 432 bits.
    const std::vector<uint64_t> sizes = {16, 24, 36, 54};
    EXPECT_EQ(CountingAllocator::state().sizes, sizes);
    EXPECT_EQ(CountingAllocator::live_blocks(), 0u);
}

TEST(Bitwriter, FailedAllocationsLeaveAUsableWriter) {
    CountingAllocator allocator;
    AssertCapture asserts;
    LogCapture log;
    // A plain writer is used here because it must be shut down before the final block count, which
    // a destructor at the end of the test would miss.
    brivane_bitwriter writer;
    // The log text buffer must exist before allocations fail, or the lines are dropped.
    brivane_log(BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE, "%0100d", 0);
    LogCapture::clear();
    // The log's own buffer stays allocated, so the test compares with this baseline at the end
    // instead of with 0.
    const uint64_t log_blocks = CountingAllocator::live_blocks();

    CountingAllocator::fail_after(0);
    brivane_bitwriter_init_dynamic(&writer, 64);
    ASSERT_EQ(AssertCapture::count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "bitwriter->data_begin");
    EXPECT_EQ(AssertCapture::reports()[0].function, "brivane_bitwriter_init_dynamic");
    // The size stays 0 although 64 bits were asked for, so later writes see that there is no room
    // and try to grow.
    EXPECT_EQ(brivane_bitwriter_get_size(&writer), 0u);
    EXPECT_EQ(brivane_bitwriter_get_data(&writer), nullptr);

    // Growth fails: the write fails, nothing is stored through the missing buffer.
    EXPECT_EQ(brivane_bitwriter_write_bit_1(&writer), 0);
    EXPECT_EQ(LogCapture::count("Bitwriter failed to grow its buffer to 128 bits"), 1);
    // The flag stays clear when growth fails; here only the return value and the log line tell the
    // caller.
    EXPECT_EQ(brivane_bitwriter_has_overflowed(&writer), 0);
    EXPECT_EQ(brivane_bitwriter_tell(&writer), 0u);
    // Lengthening needs a buffer too. When none can be had, the length stays at 0 instead of
    // covering memory that does not exist.
    brivane_bitwriter_set_length(&writer, 100);
    EXPECT_EQ(brivane_bitwriter_get_length(&writer), 0u);

    CountingAllocator::fail_after(-1);
    // The writer recovers without a new init once allocation works again.
    ASSERT_EQ(brivane_bitwriter_write_uint32(&writer, 0xAB, 0xFF), 1);
    // A failed growth of a buffer that exists keeps it and its bits.
    brivane_bitwriter_set_length(&writer, 128);
    brivane_bitwriter_seek(&writer, 128);
    CountingAllocator::fail_after(0);
    EXPECT_EQ(brivane_bitwriter_write_bit_1(&writer), 0);
    EXPECT_EQ(brivane_bitwriter_get_size(&writer), 128u);
    CountingAllocator::fail_after(-1);
    brivane_bitwriter_flush(&writer);
    EXPECT_EQ(brivane_bitwriter_get_data(&writer)[0], 0xAB);
    // The one report is still that of the failed init; failed growth adds none.
    EXPECT_EQ(AssertCapture::count(), 1u);
    brivane_bitwriter_shutdown(&writer);
    EXPECT_EQ(CountingAllocator::live_blocks(), log_blocks);
}

TEST(Bitwriter, SignedRangesStoreTheOffsetFromMin) {
    struct Case {
        int64_t value, min, max;
        const char* bits;
    };
    // The field holds value - min and is as wide as max - min needs. For -3 in -5 to 2 the offset
    // is 2 and the range 7, giving 010 in three bits. From -1 to (1 << 28) - 1 the range is 1 <<
    // 28, which takes 29 bits.
    const Case cases[] = {
        {-3, -5, 2, "010"},
        {5, 5, 5, ""},
        {INT32_MIN, INT32_MIN, INT32_MAX, "00000000000000000000000000000000"},
        {INT32_MAX, INT32_MIN, INT32_MAX, "11111111111111111111111111111111"},
        {-1, -1, (1 << 28) - 1, "00000000000000000000000000000"},
        {0, -1, (1 << 28) - 1, "00000000000000000000000000001"},
        {(1 << 28) - 1, -1, (1 << 28) - 1, "10000000000000000000000000000"},
    };
    for (const Case& c : cases) {
        DynamicWriter writer;
        ASSERT_EQ(brivane_bitwriter_write_int32(writer, static_cast<int32_t>(c.value), static_cast<int32_t>(c.min),
                                                static_cast<int32_t>(c.max)),
                  1);
        EXPECT_EQ(written_bits(writer), c.bits) << c.value;
        // The 64-bit function must give the same bits, since the width follows from the range and
        // not from the argument type.
        DynamicWriter wide;
        ASSERT_EQ(brivane_bitwriter_write_int64(wide, c.value, c.min, c.max), 1);
        EXPECT_EQ(written_bits(wide), c.bits) << c.value;
    }
    // The full range does not fit a signed 64-bit integer but does fit 64 unsigned bits. The
    // offset of -1 from INT64_MIN is 2^63 - 1, hence one 0 and 63 ones.
    DynamicWriter full;
    ASSERT_EQ(brivane_bitwriter_write_int64(full, INT64_MIN, INT64_MIN, INT64_MAX), 1);
    ASSERT_EQ(brivane_bitwriter_write_int64(full, -1, INT64_MIN, INT64_MAX), 1);
    EXPECT_EQ(written_bits(full), std::string(64, '0') + "0" + std::string(63, '1'));
}

TEST(Bitwriter, ValuesOutsideTheirRangeAreRefused) {
    struct Case {
        int32_t value, min, max;
        const char* expression;
        const char* function;
    };
    // The last case has min above max. No value can pass both checks then, and 0 already fails the
    // one against min.
    const Case cases[] = {
        {-6, -5, 2, "value >= min", "brivane_bitwriter_write_int32"},
        {3, -5, 2, "value <= max", "brivane_bitwriter_write_int32"},
        {0, 1, 0, "value >= min", "brivane_bitwriter_write_int32"},
    };
    for (const Case& c : cases) {
        // Each case gets its own capture, so the count starts from zero again.
        AssertCapture asserts;
        DynamicWriter writer;
        EXPECT_EQ(brivane_bitwriter_write_int32(writer, c.value, c.min, c.max), 0);
        EXPECT_EQ(brivane_bitwriter_tell(writer), 0u);
        ASSERT_EQ(AssertCapture::count(), 1u);
        EXPECT_EQ(AssertCapture::reports()[0].expression, c.expression);
        EXPECT_EQ(AssertCapture::reports()[0].function, c.function);
    }
    AssertCapture asserts;
    DynamicWriter writer;
    EXPECT_EQ(brivane_bitwriter_write_int64(writer, INT64_MIN, INT64_MIN + 1, 0), 0);
    // A frame number is checked against a range as well: 1 << 28 trips the upper check and -2 the
    // lower one.
    EXPECT_EQ(brivane_bitwriter_write_frame(writer, brivane_frame_int{1 << 28}), 0);
    EXPECT_EQ(brivane_bitwriter_write_frame(writer, brivane_frame_int{-2}), 0);
    ASSERT_EQ(AssertCapture::count(), 3u);
    EXPECT_EQ(AssertCapture::reports()[0].function, "brivane_bitwriter_write_int64");
    EXPECT_EQ(AssertCapture::reports()[1].expression, "value <= max");
    EXPECT_EQ(AssertCapture::reports()[2].expression, "value >= min");
    EXPECT_EQ(brivane_bitwriter_tell(writer), 0u);
}

TEST(Bitwriter, SeekBackOverwritesAndClearsTheRestOfTheByte) {
    DynamicWriter writer;
    for (int i = 0; i < 16; i++) {
        ASSERT_EQ(brivane_bitwriter_write_bit_1(writer), 1);
    }
    // Two zeros written at position 2 turn the first byte into 1100, and the flush clears its last
    // four bits although they were ones. Overwriting in mid-stream therefore loses the rest of the
    // last byte touched, while later bytes and the length stay as they were.
    brivane_bitwriter_seek(writer, 2);
    EXPECT_EQ(brivane_bitwriter_tell(writer), 2u);
    ASSERT_EQ(brivane_bitwriter_write_uint32(writer, 0, 3), 1);
    brivane_bitwriter_flush(writer);
    EXPECT_EQ(brivane_bitwriter_get_data(writer)[0], 0xC0);
    EXPECT_EQ(brivane_bitwriter_get_data(writer)[1], 0xFF);
    EXPECT_EQ(brivane_bitwriter_get_length(writer), 16u);
    EXPECT_EQ(brivane_bitwriter_tell(writer), 4u);

    // A seek past the end stops at the length of 16 bits.
    brivane_bitwriter_seek(writer, 1000);
    EXPECT_EQ(brivane_bitwriter_tell(writer), 16u);
}

TEST(Bitwriter, RollbackWithSeekAndSetLength) {
    uint8_t buffer[2] = {0, 0};
    brivane_bitwriter writer;
    brivane_bitwriter_init_fixed(&writer, buffer, 16);
    ASSERT_EQ(brivane_bitwriter_write_uint32(&writer, 0x2B, 0x3F), 1);
    // Position and length are saved separately because a seek back leaves the length alone; both
    // are needed to undo a write.
    const uint64_t position = brivane_bitwriter_tell(&writer);
    const uint64_t length = brivane_bitwriter_get_length(&writer);
    {
        LogCapture log;
        // This brings the stream to 14 of 16 bits, so the next 8-bit write cannot fit and sets the
        // flag.
        ASSERT_EQ(brivane_bitwriter_write_uint32(&writer, 0xFF, 0xFF), 1);
        ASSERT_EQ(brivane_bitwriter_write_uint32(&writer, 0xFF, 0xFF), 0);
    }
    ASSERT_EQ(brivane_bitwriter_has_overflowed(&writer), 1);
    brivane_bitwriter_seek(&writer, position);
    brivane_bitwriter_set_length(&writer, length);
    EXPECT_EQ(brivane_bitwriter_tell(&writer), position);
    EXPECT_EQ(brivane_bitwriter_get_length(&writer), length);
    EXPECT_EQ(brivane_bitwriter_has_overflowed(&writer), 0);
    // 0x2B under the bound 0x3F is 101011, so the six bits from before the rollback are intact.
    EXPECT_EQ(written_bits(&writer), "101011");

    // Emptying keeps the buffer.
    brivane_bitwriter_seek(&writer, 0);
    brivane_bitwriter_set_length(&writer, 0);
    EXPECT_EQ(brivane_bitwriter_get_length(&writer), 0u);
    EXPECT_EQ(brivane_bitwriter_get_data(&writer), buffer);
}

TEST(Bitwriter, SetLengthShortensTheStreamAndStopsAtAFixedSize) {
    AssertCapture asserts;
    uint8_t buffer[2] = {0, 0};
    brivane_bitwriter writer;
    brivane_bitwriter_init_fixed(&writer, buffer, 12);
    ASSERT_EQ(brivane_bitwriter_write_uint32(&writer, 0x3FF, 0x3FF), 1);
    // Shortening below the position pulls the position back as well, here from 10 to 4.
    brivane_bitwriter_set_length(&writer, 4);
    EXPECT_EQ(brivane_bitwriter_tell(&writer), 4u);
    EXPECT_EQ(brivane_bitwriter_get_length(&writer), 4u);
    EXPECT_EQ(AssertCapture::count(), 0u);

    // The request for 20 bits is reported and then cut to the 12 bits the buffer has.
    brivane_bitwriter_set_length(&writer, 20);
    EXPECT_EQ(brivane_bitwriter_get_length(&writer), 12u);
    ASSERT_EQ(AssertCapture::count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "bits <= bitwriter->size_bits");

    // The caller owns a fixed buffer, so the writer cannot resize it and the size stays at 12.
    brivane_bitwriter_set_size(&writer, 64);
    ASSERT_EQ(AssertCapture::count(), 2u);
    EXPECT_EQ(AssertCapture::reports()[1].expression, "!bitwriter->memory_managed_externally");
    EXPECT_EQ(brivane_bitwriter_get_size(&writer), 12u);

    // An owned writer grows to exactly the new length, and never shrinks below it.
    DynamicWriter owned;
    brivane_bitwriter_set_length(owned, 200);
    EXPECT_EQ(brivane_bitwriter_get_size(owned), 200u);
    EXPECT_EQ(brivane_bitwriter_get_length(owned), 200u);
    // Lengthening does not move the position; the next write still goes to the start.
    EXPECT_EQ(brivane_bitwriter_tell(owned), 0u);
    // A size of 100 would cut off part of the 200-bit stream, so the request is reported and
    // ignored.
    brivane_bitwriter_set_size(owned, 100);
    EXPECT_EQ(AssertCapture::reports().back().expression, "size_bits >= bitwriter->length_bits");
    EXPECT_EQ(brivane_bitwriter_get_size(owned), 200u);
}

namespace {

// Hands out blocks full of 0xCD, as a reused heap block might be.
void* dirty_allocator(void* pointer, uint64_t size) {
    if (size == 0) {
        free(pointer);
        return nullptr;
    }
    // With a null pointer realloc acts as malloc, so this one call serves both new blocks and
    // growth.
    void* block = realloc(pointer, size);
    // Only new blocks are filled; on a resize the old contents must survive.
    if (block && !pointer) {
        memset(block, 0xCD, size);
    }
    return block;
}

}  // namespace

TEST(Bitwriter, OwnedBufferCarriesNoStaleBytesIntoALengthenedStream) {
    // The allocator has to be in place before the writer is built, since the constructor already
    // allocates the 64 bits.
    brivane_set_allocator(dirty_allocator);
    DynamicWriter writer(64);
    ASSERT_EQ(brivane_bitwriter_write_uint32(writer, 0x7, 0x7), 1);
    // The length now covers 61 bits that were never written. They must read as zeros and not as
    // the 0xCD filler.
    brivane_bitwriter_set_length(writer, 64);
    EXPECT_EQ(written_bits(writer), "111" + std::string(61, '0'));
    // The buffer must go back through the allocator it came from, so the shutdown comes before the
    // allocator is reset. The destructor then shuts the writer down a second time, so shutdown has
    // to accept a writer that is already shut down.
    brivane_bitwriter_shutdown(writer);
    brivane_set_allocator(nullptr);
}

TEST(Bitwriter, MisuseIsReportedWithoutTouchingMemory) {
    AssertCapture asserts;
    LogCapture log;
    EXPECT_EQ(brivane_bitwriter_write_bit_1(nullptr), 0);
    EXPECT_EQ(brivane_bitwriter_write_uint32(nullptr, 1, 1), 0);
    ASSERT_EQ(AssertCapture::count(), 2u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "bitwriter");
    // A write asks for the position first, so a null writer is reported from there, once per call.
    EXPECT_EQ(AssertCapture::reports()[0].function, "brivane_bitwriter_tell");
    // Asking a null writer for the flag returns 0 without a report, unlike a write.
    EXPECT_EQ(brivane_bitwriter_has_overflowed(nullptr), 0);
    EXPECT_EQ(AssertCapture::count(), 2u);

    // A NULL fixed buffer gives a writer without room, never a write through NULL.
    brivane_bitwriter writer;
    brivane_bitwriter_init_fixed(&writer, nullptr, 64);
    EXPECT_EQ(AssertCapture::reports().back().expression, "data");
    EXPECT_EQ(brivane_bitwriter_get_size(&writer), 0u);
    // A fixed writer without room behaves like a full one: the write fails and the flag is set.
    EXPECT_EQ(brivane_bitwriter_write_bit_1(&writer), 0);
    EXPECT_EQ(brivane_bitwriter_has_overflowed(&writer), 1);
    brivane_bitwriter_flush(&writer);

    // A created record must be set up first; using it anyway is refused.
    brivane_bitwriter* created = brivane_bitwriter_create();
    ASSERT_NE(created, nullptr);
    // Earlier steps have already added reports, so the check is for one more than this count.
    const size_t before = AssertCapture::count();
    EXPECT_EQ(brivane_bitwriter_write_bit_1(created), 0);
    EXPECT_EQ(AssertCapture::count(), before + 1);
    EXPECT_EQ(AssertCapture::reports().back().expression, "bitwriter->scratch_free_bits > 0");
    EXPECT_EQ(brivane_bitwriter_get_data(created), nullptr);
    // The refused write does no lasting harm: the same record works once it is initialised.
    brivane_bitwriter_init_dynamic(created, 8);
    EXPECT_EQ(brivane_bitwriter_write_bit_1(created), 1);
    brivane_bitwriter_destroy(created);
}

TEST(Bitwriter, CreateAndDestroyGoThroughTheAllocator) {
    CountingAllocator allocator;
    brivane_bitwriter* writer = brivane_bitwriter_create();
    ASSERT_NE(writer, nullptr);
    brivane_bitwriter_init_dynamic(writer, 1000);
    // The two live blocks are the record and its buffer.
    EXPECT_EQ(CountingAllocator::live_blocks(), 2u);
    brivane_bitwriter_destroy(writer);
    EXPECT_EQ(CountingAllocator::live_blocks(), 0u);

    // A fixed buffer is never freed.
    uint8_t buffer[4];
    writer = brivane_bitwriter_create();
    brivane_bitwriter_init_fixed(writer, buffer, 32);
    brivane_bitwriter_destroy(writer);
    // The first destroy freed the record and its buffer, the second only the record, which makes
    // three.
    EXPECT_EQ(CountingAllocator::state().frees, 3u);

    AssertCapture asserts;
    CountingAllocator::fail_after(0);
    EXPECT_EQ(brivane_bitwriter_create(), nullptr);
    ASSERT_EQ(AssertCapture::count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].function, "brivane_bitwriter_create");
}

TEST(Bitwriter, CopyMovesBitsInChunksOf64) {
    DynamicWriter source;
    for (int i = 0; i < 130; i++) {
        // The bit is 1 when i is a multiple of 3, so the pattern is 100100 and so on. As 64 is not
        // a multiple of 3, a chunk that is swapped or repeated would show.
        ASSERT_EQ(brivane_bitwriter_write_bit(source, (i * 7) % 3 == 0), 1);
    }
    const std::string bits = written_bits(source);
    brivane_bitreader reader;
    brivane_bitreader_init(&reader, brivane_bitwriter_get_data(source), 130);

    DynamicWriter target;
    ASSERT_EQ(brivane_bitwriter_write_uint32(target, 5, 7), 1);  // copied bits need not be aligned
    // 130 bits are moved as 64, 64 and 2, so both full chunks and a short last one are covered.
    ASSERT_EQ(brivane_bitwriter_copy(target, &reader, 130), 1);
    EXPECT_EQ(written_bits(target), "101" + bits);
    EXPECT_EQ(brivane_bitreader_tell(&reader), 130u);
    // Copying 0 bits succeeds even though the reader is at its end.
    EXPECT_EQ(brivane_bitwriter_copy(target, &reader, 0), 1);

    // A reader with fewer bits: the whole chunks that fit are copied, then the copy fails.
    LogCapture log;
    // The first 64 bits fit. The second chunk wants 64 with only 36 left, so it fails whole and
    // both reader and writer stop at 64.
    brivane_bitreader_init(&reader, brivane_bitwriter_get_data(source), 100);
    DynamicWriter short_target;
    EXPECT_EQ(brivane_bitwriter_copy(short_target, &reader, 130), 0);
    EXPECT_EQ(brivane_bitwriter_tell(short_target), 64u);
    EXPECT_EQ(brivane_bitreader_tell(&reader), 64u);
    EXPECT_EQ(written_bits(short_target), bits.substr(0, 64));
    EXPECT_EQ(LogCapture::count("Bitreader overrun"), 1);
}

TEST(Bitwriter, RawFloatsKeepEveryBitPattern) {
    uint32_t nan_bits = 0x7FA12345u;  // a signalling NaN with a payload
    float nan_with_payload;
    // memcpy moves the bits without a numeric conversion, which might alter a signalling NaN.
    memcpy(&nan_with_payload, &nan_bits, sizeof(nan_bits));
    const float floats[] = {nan_with_payload, -0.0f, INFINITY, -INFINITY, 1e-45f, 3.5f};
    // The values include a negative zero, the smallest subnormal, an infinity and a NaN, where a
    // numeric conversion could easily lose bits.
    const double doubles[] = {-0.0, 4.9406564584124654e-324, -INFINITY, NAN, 1.0 / 3.0};

    DynamicWriter writer;
    for (float value : floats) {
        ASSERT_EQ(brivane_bitwriter_write_float(writer, value), 1);
    }
    for (double value : doubles) {
        ASSERT_EQ(brivane_bitwriter_write_double(writer, value), 1);
    }
    EXPECT_EQ(brivane_bitwriter_tell(writer), 6u * 32 + 5u * 64);
    brivane_bitwriter_flush(writer);

    brivane_bitreader reader;
    brivane_bitreader_init(&reader, brivane_bitwriter_get_data(writer), brivane_bitwriter_get_length(writer));
    for (float expected : floats) {
        float value;
        ASSERT_EQ(brivane_bitreader_read_float(&reader, &value), 1);
        // The comparison is by bytes because a NaN never equals itself, and -0.0 == 0.0 would hide
        // a lost sign.
        EXPECT_EQ(memcmp(&value, &expected, sizeof(value)), 0);
    }
    for (double expected : doubles) {
        double value;
        ASSERT_EQ(brivane_bitreader_read_double(&reader, &value), 1);
        EXPECT_EQ(memcmp(&value, &expected, sizeof(value)), 0);
    }
    // The first float's bits lead the stream unchanged.
    EXPECT_EQ(stream_bits(brivane_bitwriter_get_data(writer), 12), "011111111010");
}
