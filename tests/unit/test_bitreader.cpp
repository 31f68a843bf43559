// The bit reader: reading back the writer's encodings, and failing on bad data without touching the
// assertion hook or any byte past its data.
#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

using brivane_test::AssertCapture;
using brivane_test::LogCapture;

namespace {

// Bytes from a text of '0' and '1' (other characters are skipped), the last byte padded with 0.
struct Bits {
    // Room for 512 digits, the longest text the constructor can take. It has to start as zeros,
    // because digits are merged in with OR and the tail of the last byte is left as it is.
    uint8_t bytes[64] = {};
    uint64_t count = 0;
    explicit Bits(const char* text) {
        for (const char* c = text; *c; c++) {
            if (*c == '0' || *c == '1') {
                // The first digit lands in the highest bit of its byte, the order the reader uses.
                // The eleventh digit (count 10) goes to byte 1, shifted left by 7 - 2 = 5.
                bytes[count / 8] |= static_cast<uint8_t>((*c - '0') << (7 - count % 8));
                count++;
            }
        }
    }
};

// The `width` stream bits of `bytes` from `position` on, as a number.
uint64_t stream_value(const uint8_t* bytes, uint64_t position, int width) {
    // Works bit by bit from the high end of each byte, without the word loads and scratch bits of
    // the reader, so it can serve as an independent reference for it.
    uint64_t value = 0;
    for (int k = 0; k < width; k++) {
        const uint64_t bit = position + static_cast<uint64_t>(k);
        value = (value << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1);
    }
    return value;
}

// Reads `width`-bit values with `read`(value) from the reader's position `start` on while they fit in
// `total` bits, checking each against `bytes` and the position after it; returns the position
// reached (at most 200 values).
template <typename Read>
uint64_t read_while_they_fit(const brivane_bitreader* reader, const uint8_t* bytes, uint64_t start, uint64_t total,
                             int width, Read read) {
    uint64_t position = start;
    // The limit of 200 is what ends the loop for width 0, where the position never moves. The 181
    // one-bit reads of the page-end pattern stay under it, so there any other width runs until the
    // next value would not fit.
    for (int i = 0; i < 200 && position + static_cast<uint64_t>(width) <= total; i++) {
        uint64_t value = 0;
        EXPECT_EQ(read(&value), 1) << "width " << width << " at " << position;
        EXPECT_EQ(value, stream_value(bytes, position, width)) << "width " << width << " at " << position;
        position += static_cast<uint64_t>(width);
        EXPECT_EQ(brivane_bitreader_tell(reader), position) << "width " << width;
    }
    return position;
}

// The last `size` bytes of a readable page that is followed by an inaccessible one: a load past
// the data faults at once.
class GuardedBytes {
public:
    // The size must not exceed one page, because the bytes are placed inside the first of the two
    // pages.
    explicit GuardedBytes(const uint8_t* data, size_t size) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Both pages come from one mapping, so the second is certain to follow the first directly,
        // and one munmap over both lengths releases them.
        void* block = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(block, MAP_FAILED);
        base_ = static_cast<uint8_t*>(block);
        EXPECT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
        // Puts the last byte right before the protected page. With pages of 4096 bytes, 2 bytes of
        // data start at offset 4094, so even an eight-byte load at their start would fault.
        data_ = base_ + page_ - size;
        memcpy(data_, data, size);
    }
    ~GuardedBytes() { munmap(base_, 2 * page_); }
    const uint8_t* data() const { return data_; }

private:
    size_t page_ = 0;
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
};

// 23 bytes of a fixed pattern at the end of a guarded page, read as 181 bits: whole words and a
// partial one.
struct PatternAtPageEnd {
    uint8_t bytes[23];
    // 23 * 8 - 3 = 181 bits: two words of 64 bits and 53 bits more, with the last byte holding 5
    // valid bits and 3 that must not be handed out.
    const uint64_t total = sizeof(bytes) * 8 - 3;
    // Has to stay below `bytes`, since members are initialised in the order they are declared: its
    // initialiser fills `bytes` and then copies them. The copy is what the reader sees, and
    // `bytes` stays as the reference for stream_value.
    GuardedBytes guarded;

    PatternAtPageEnd() : guarded(fill(bytes), sizeof(bytes)) {}
    static const uint8_t* fill(uint8_t* bytes) {
        for (size_t i = 0; i < sizeof(PatternAtPageEnd::bytes); i++) {
            // Keeps the low byte of the product: 0x9D, 0x3A, 0xD7 and so on. The factor is odd, so
            // the 23 bytes all differ and a load from the wrong byte shows up as a wrong value.
            bytes[i] = static_cast<uint8_t>(0x9D * (i + 1));
        }
        return bytes;
    }
};

}  // namespace

TEST(Bitreader, ReadsBackEveryWriterEncoding) {
    brivane_bitwriter writer;
    brivane_bitwriter_init_dynamic(&writer, 0);
    ASSERT_EQ(brivane_bitwriter_write_bit(&writer, 1), 1);
    ASSERT_EQ(brivane_bitwriter_write_uint32(&writer, 1000, 1023), 1);
    // Starts at bit 11, after the single bit and the ten bits of the 1023 bound, so the wide
    // values from here on do not lie on byte boundaries.
    ASSERT_EQ(brivane_bitwriter_write_uint32(&writer, 0xDEADBEEF, UINT32_MAX), 1);
    ASSERT_EQ(brivane_bitwriter_write_uint64(&writer, UINT64_C(0x0123456789ABCDEF), UINT64_MAX), 1);
    // A bound of 0 leaves a single possible value, so nothing needs to go into the stream; the
    // int32 range 5 to 5 below is the same case for signed values.
    ASSERT_EQ(brivane_bitwriter_write_uint64(&writer, 0, 0), 1);
    // A signed value is stored as its distance from the minimum: -7 becomes 3, and the span of 20
    // needs 5 bits.
    ASSERT_EQ(brivane_bitwriter_write_int32(&writer, -7, -10, 10), 1);
    ASSERT_EQ(brivane_bitwriter_write_int32(&writer, 5, 5, 5), 1);
    // This span is 2^64 - 1, which does not fit in a signed 64-bit number, so the distance has to
    // be computed unsigned.
    ASSERT_EQ(brivane_bitwriter_write_int64(&writer, INT64_MIN, INT64_MIN, INT64_MAX), 1);
    ASSERT_EQ(brivane_bitwriter_write_int64(&writer, -2, -3, 100), 1);
    ASSERT_EQ(brivane_bitwriter_write_frame(&writer, brivane_frame_int{-1}), 1);
    ASSERT_EQ(brivane_bitwriter_write_frame(&writer, brivane_frame_int{(1 << 28) - 1}), 1);
    // The reader works on the writer's own buffer, so pending bits must be flushed into it first,
    // and the writer may be shut down only after the last read.
    brivane_bitwriter_flush(&writer);

    brivane_bitreader reader;
    // The plain init keeps whatever configuration pointer it finds in the record, so the record is
    // zeroed to start without one.
    memset(&reader, 0, sizeof(reader));
    brivane_bitreader_init(&reader, brivane_bitwriter_get_data(&writer), brivane_bitwriter_get_length(&writer));
    int bit = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 1;
    int32_t i32 = 0;
    int64_t i64 = 0;
    brivane_frame_int frame = {0};
    // The stream carries neither types nor bounds, so the reads have to repeat the writes in the
    // same order and with the same bounds.
    ASSERT_EQ(brivane_bitreader_read_bit(&reader, &bit), 1);
    EXPECT_EQ(bit, 1);
    ASSERT_EQ(brivane_bitreader_read_uint32(&reader, &u32, 1023), 1);
    EXPECT_EQ(u32, 1000u);
    ASSERT_EQ(brivane_bitreader_read_uint32(&reader, &u32, UINT32_MAX), 1);
    EXPECT_EQ(u32, 0xDEADBEEFu);
    ASSERT_EQ(brivane_bitreader_read_uint64(&reader, &u64, UINT64_MAX), 1);
    EXPECT_EQ(u64, UINT64_C(0x0123456789ABCDEF));
    // Takes no bits but must still store 0 over the value left by the previous read.
    ASSERT_EQ(brivane_bitreader_read_uint64(&reader, &u64, 0), 1);
    EXPECT_EQ(u64, 0u);
    ASSERT_EQ(brivane_bitreader_read_int32(&reader, &i32, -10, 10), 1);
    EXPECT_EQ(i32, -7);
    ASSERT_EQ(brivane_bitreader_read_int32(&reader, &i32, 5, 5), 1);
    EXPECT_EQ(i32, 5);
    ASSERT_EQ(brivane_bitreader_read_int64(&reader, &i64, INT64_MIN, INT64_MAX), 1);
    EXPECT_EQ(i64, INT64_MIN);
    ASSERT_EQ(brivane_bitreader_read_int64(&reader, &i64, -3, 100), 1);
    EXPECT_EQ(i64, -2);
    ASSERT_EQ(brivane_bitreader_read_frame(&reader, &frame), 1);
    EXPECT_EQ(frame.raw_value, -1);
    ASSERT_EQ(brivane_bitreader_read_frame(&reader, &frame), 1);
    EXPECT_EQ(frame.raw_value, (1 << 28) - 1);
    // Ending exactly at the length shows that both sides agreed on the widths too; a value check
    // alone could miss surplus bits at the end.
    EXPECT_EQ(brivane_bitreader_tell(&reader), brivane_bitreader_get_length(&reader));
    brivane_bitwriter_shutdown(&writer);
}

TEST(Bitreader, ValueAboveItsBoundFailsAsBadDataAndLeavesTheDestination) {
    AssertCapture asserts;
    LogCapture log;
    // Three groups of three bits: 6, 7 and 6. A bound of 5 also takes three bits, so 6 and 7 can
    // appear in the stream although no valid write with that bound produces them.
    const Bits bits("110 111 110");
    brivane_bitreader reader;
    brivane_bitreader_init(&reader, bits.bytes, bits.count);

    uint64_t u64 = 42;
    EXPECT_EQ(brivane_bitreader_read_uint64(&reader, &u64, 5), 0);
    EXPECT_EQ(u64, 42u);
    EXPECT_EQ(brivane_bitreader_tell(&reader), 3u);  // the bits stay consumed
    uint32_t u32 = 42;
    EXPECT_EQ(brivane_bitreader_read_uint32(&reader, &u32, 5), 0);
    EXPECT_EQ(u32, 42u);
    int32_t i32 = 42;
    // The span from 10 to 15 is 5, and the stored 6 would give 16. The check has to be made on the
    // distance from the minimum, before anything is stored.
    EXPECT_EQ(brivane_bitreader_read_int32(&reader, &i32, 10, 15), 0);
    EXPECT_EQ(i32, 42);
    EXPECT_EQ(brivane_bitreader_tell(&reader), 9u);

    // Bad data is not a mistake of the caller, so it is logged as a warning and the assertion hook
    // stays silent.
    EXPECT_EQ(AssertCapture::count(), 0u);
    EXPECT_EQ(LogCapture::count("Bitreader read a value above its bound"), 3);
    EXPECT_EQ(LogCapture::lines()[0].level, BRIVANE_LOG_LEVEL_WARN);

    // With the bound the writer used, the same bits read fine.
    brivane_bitreader_seek(&reader, 0);
    // A bound of 7 uses up all eight patterns of three bits, so no stored value can be above it.
    EXPECT_EQ(brivane_bitreader_read_uint64(&reader, &u64, 7), 1);
    EXPECT_EQ(u64, 6u);
}

TEST(Bitreader, OverrunConsumesNothingAndNeverLoadsPastTheData) {
    const uint8_t bytes[2] = {0xFF, 0xFF};
    GuardedBytes guarded(bytes, sizeof(bytes));
    AssertCapture asserts;
    LogCapture log;
    brivane_bitreader reader;
    // Takes 13 of the 16 bits. The three bits after them are set as well, so a reader that went by
    // loaded bytes instead of the bit count would return 1 on the fourteenth read.
    brivane_bitreader_init(&reader, guarded.data(), 13);
    for (int i = 0; i < 13; i++) {
        int bit = 0;
        ASSERT_EQ(brivane_bitreader_read_bit(&reader, &bit), 1);
        EXPECT_EQ(bit, 1);
    }
    int bit = 7;
    EXPECT_EQ(brivane_bitreader_read_bit(&reader, &bit), 0);
    EXPECT_EQ(bit, 7);
    EXPECT_EQ(brivane_bitreader_tell(&reader), 13u);
    EXPECT_EQ(LogCapture::count("Bitreader overrun"), 1);
    EXPECT_EQ(LogCapture::lines()[0].level, BRIVANE_LOG_LEVEL_WARN);
    EXPECT_EQ(AssertCapture::count(), 0u);
    // A bound of 0 still reads at the very end.
    uint64_t value = 9;
    EXPECT_EQ(brivane_bitreader_read_uint64(&reader, &value, 0), 1);
    EXPECT_EQ(value, 0u);

    // A wide read that does not fit consumes nothing: the bits are still there for a narrower one.
    brivane_bitreader_seek(&reader, 3);
    // From position 3 there are 10 bits left. The 64-bit read has to fail before it takes any of
    // them, or the ten-bit read after it could not return 1023.
    EXPECT_EQ(brivane_bitreader_read_uint64(&reader, &value, UINT64_MAX), 0);
    EXPECT_EQ(brivane_bitreader_tell(&reader), 3u);
    EXPECT_EQ(brivane_bitreader_read_uint64(&reader, &value, (1u << 10) - 1), 1);
    EXPECT_EQ(value, (1u << 10) - 1);
    EXPECT_EQ(AssertCapture::count(), 0u);
}

TEST(Bitreader, ReadsAcrossWordsAtEveryAlignment) {
    // Whole words and a partial one at the end of a guarded page, read with every width.
    const PatternAtPageEnd data;
    // Stepping by the width moves the start through different offsets in bytes and words. Width 64
    // reads at 0 and 64 and stops with 53 bits left, while width 7 crosses a byte boundary on most
    // reads.
    for (int width = 1; width <= 64; width++) {
        brivane_bitreader reader;
        brivane_bitreader_init(&reader, data.guarded.data(), data.total);
        read_while_they_fit(&reader, data.bytes, 0, data.total, width, [&](uint64_t* value) {
            return brivane_bitreader_read_uint64(&reader, value, brivane_bits_mask(width));
        });
    }
}

TEST(Bitreader, ThirtyTwoBitReadsAtEveryWidthAndStartRunUpToTheEnd) {
    // The 32-bit reads take their own fast path (no test for 0 bits, run-time widths), and a read
    // near the end of the data takes the checked path: every width of 0 to 32 bits from every start
    // within a byte, up to the last bit of data at the end of a guarded page, then one read too many.
    const PatternAtPageEnd data;
    AssertCapture asserts;
    LogCapture log;
    for (int width = 0; width <= 32; width++) {
        const uint32_t max = static_cast<uint32_t>(brivane_bits_mask(width));
        for (uint64_t start = 0; start < 8; start++) {
            brivane_bitreader reader;
            brivane_bitreader_init(&reader, data.guarded.data(), data.total);
            brivane_bitreader_seek(&reader, start);
            const uint64_t position =
                read_while_they_fit(&reader, data.bytes, start, data.total, width, [&](uint64_t* value) {
                    // Starts at a value no zero-bit read may leave: at width 0 the reference value
                    // is 0, so the read has to store it.
                    uint32_t narrow = 0xDEAD;
                    const int ok = brivane_bitreader_read_uint32(&reader, &narrow, max);
                    *value = narrow;
                    return ok;
                });
            // A read of 0 bits always fits, so there is no read too many for this width.
            if (width == 0) {
                continue;
            }
            uint32_t value = 0xDEAD;
            // Fewer bits are left than the width. Width 32 from start 7 makes five reads, up to
            // 167, and leaves 14 bits, which must stay unread.
            EXPECT_EQ(brivane_bitreader_read_uint32(&reader, &value, max), 0) << width << " from " << start;
            EXPECT_EQ(value, 0xDEADu);
            EXPECT_EQ(brivane_bitreader_tell(&reader), position);
        }
    }
    EXPECT_EQ(AssertCapture::count(), 0u);
    // One overrun for each of the 32 non-zero widths from each of the 8 starts, so the reads that
    // fitted logged none.
    EXPECT_EQ(LogCapture::count("Bitreader overrun"), 32 * 8);
}

TEST(Bitreader, SeekStopsAtTheEndAndResumesMidByte) {
    const Bits bits("1010 0110 1100 1");
    brivane_bitreader reader;
    brivane_bitreader_init(&reader, bits.bytes, bits.count);
    brivane_bitreader_seek(&reader, 1000);
    EXPECT_EQ(brivane_bitreader_tell(&reader), 13u);
    brivane_bitreader_seek(&reader, 6);
    EXPECT_EQ(brivane_bitreader_tell(&reader), 6u);
    uint32_t value = 0;
    // Takes the last two bits of the first byte, 10, and the five valid bits of the second, 11001,
    // ending exactly at bit 13. The seek back from the end must therefore have reloaded the first
    // byte.
    ASSERT_EQ(brivane_bitreader_read_uint32(&reader, &value, 0x7F), 1);
    EXPECT_EQ(value, 0x59u);  // 1011001
    EXPECT_EQ(brivane_bitreader_get_length_bytes(&reader), 2u);
    EXPECT_EQ(brivane_bitreader_get_data(&reader), bits.bytes);
}

TEST(Bitreader, EqualComparesChunksAndStopsAtTheFirstDifference) {
    const Bits a("0111 0000 1111");
    const Bits b("1111 0000 1111");
    brivane_bitreader first;
    brivane_bitreader second;
    int equal = -1;

    brivane_bitreader_init(&first, a.bytes, a.count);
    brivane_bitreader_init(&second, a.bytes, a.count);
    ASSERT_EQ(brivane_bitreader_equal(&first, &second, 12, &equal), 1);
    EXPECT_EQ(equal, 1);
    // Both readers stand at their end here; comparing nothing succeeds and counts as equal instead
    // of overrunning.
    ASSERT_EQ(brivane_bitreader_equal(&first, &second, 0, &equal), 1);
    EXPECT_EQ(equal, 1);

    brivane_bitreader_init(&first, a.bytes, a.count);
    brivane_bitreader_init(&second, b.bytes, b.count);
    // The return value tells whether the bits could be read, and `equal` tells whether they
    // matched. The difference is in the first bit, yet both readers end at 12, because the chunk
    // holding it is read whole on both sides.
    ASSERT_EQ(brivane_bitreader_equal(&first, &second, 12, &equal), 1);
    EXPECT_EQ(equal, 0);
    EXPECT_EQ(brivane_bitreader_tell(&first), 12u);
    EXPECT_EQ(brivane_bitreader_tell(&second), 12u);

    // The second reader runs out: the first has consumed its chunk already.
    LogCapture log;
    brivane_bitreader_init(&first, a.bytes, a.count);
    brivane_bitreader_init(&second, b.bytes, 8);
    EXPECT_EQ(brivane_bitreader_equal(&first, &second, 12, &equal), 0);
    EXPECT_EQ(brivane_bitreader_tell(&first), 12u);
    EXPECT_EQ(brivane_bitreader_tell(&second), 0u);
}

TEST(Bitreader, BadSetUpsGiveAnEmptyReader) {
    AssertCapture asserts;
    LogCapture log;
    brivane_bitreader reader;
    brivane_bitreader_init(&reader, nullptr, 64);
    ASSERT_EQ(AssertCapture::count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "data || size_bits == 0");
    EXPECT_EQ(brivane_bitreader_get_length(&reader), 0u);
    int bit = 0;
    // An empty reader fails through its length of 0, so the null data pointer is not followed.
    EXPECT_EQ(brivane_bitreader_read_bit(&reader, &bit), 0);
    brivane_bitreader_seek(&reader, 5);
    EXPECT_EQ(brivane_bitreader_tell(&reader), 0u);

    // The bits left to load are counted in 32 bits: 2^31 bits or more are refused.
    const uint8_t byte = 0xFF;
    // A single byte stands behind this size, so the refusal has to come from the size alone,
    // before anything is loaded.
    brivane_bitreader_init(&reader, &byte, UINT64_C(1) << 31);
    EXPECT_EQ(brivane_bitreader_get_length(&reader), 0u);
    EXPECT_EQ(LogCapture::count("Bitreader refused 2147483648 bits of data; it reads at most 2147483647"), 1);
    EXPECT_EQ(brivane_bitreader_read_bit(&reader, &bit), 0);
    // The largest accepted size. Only the length is queried afterwards, since the data is still
    // one byte.
    brivane_bitreader_init(&reader, &byte, (UINT64_C(1) << 31) - 1);
    EXPECT_EQ(brivane_bitreader_get_length(&reader), (UINT64_C(1) << 31) - 1);
    EXPECT_EQ(AssertCapture::count(), 1u);
}

TEST(Bitreader, MisuseIsReportedAndConsumesNothing) {
    AssertCapture asserts;
    const Bits bits("1010 1010");
    brivane_bitreader reader;
    brivane_bitreader_init(&reader, bits.bytes, bits.count);
    int32_t i32 = 3;
    EXPECT_EQ(brivane_bitreader_read_int32(&reader, &i32, 2, 1), 0);
    int64_t i64 = 3;
    EXPECT_EQ(brivane_bitreader_read_int64(&reader, &i64, 2, 1), 0);
    EXPECT_EQ(brivane_bitreader_read_uint32(&reader, nullptr, 7), 0);
    // The destination is the int32 from above, so the later check for 3 covers this call as well.
    EXPECT_EQ(brivane_bitreader_read_bit(nullptr, reinterpret_cast<int*>(&i32)), 0);
    int equal = 0;
    EXPECT_EQ(brivane_bitreader_equal(&reader, nullptr, 1, &equal), 0);
    EXPECT_EQ(brivane_bitreader_tell(&reader), 0u);
    EXPECT_EQ(i32, 3);
    ASSERT_EQ(AssertCapture::count(), 5u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "max >= min");
    EXPECT_EQ(AssertCapture::reports()[0].function, "brivane_bitreader_read_int32");
    EXPECT_EQ(AssertCapture::reports()[1].function, "brivane_bitreader_read_int64");
    EXPECT_EQ(AssertCapture::reports()[2].expression, "value");
    EXPECT_EQ(AssertCapture::reports()[3].expression, "bitreader");
    // The report for the null reader names tell and not read_bit, so the read goes through tell
    // before it uses the record.
    EXPECT_EQ(AssertCapture::reports()[3].function, "brivane_bitreader_tell");
    EXPECT_EQ(AssertCapture::reports()[4].expression, "bitreader2");
}

TEST(Bitreader, CreatedReaderIsEmptyUntilSetUpAndKeepsItsConfiguration) {
    brivane_bitreader* reader = brivane_bitreader_create();
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(brivane_bitreader_get_length(reader), 0u);
    // Used for its address alone, as a recognisable pointer. No configuration lies behind it, so
    // nothing called here may look into it.
    const int marker = 0;
    const auto* configuration = reinterpret_cast<const struct brivane_shared_configuration*>(&marker);
    const Bits bits("1");
    brivane_bitreader_init_with_configuration(reader, bits.bytes, 1, configuration);
    EXPECT_EQ(reader->configuration, configuration);
    brivane_bitreader_init(reader, bits.bytes, 1);
    EXPECT_EQ(reader->configuration, configuration);
    EXPECT_EQ(reader->validator, nullptr);
    brivane_bitreader_destroy(reader);
}
