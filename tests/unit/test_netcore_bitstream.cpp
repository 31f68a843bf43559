// Bit streams of the connection packet: bit order, ranged integers, alignment, bytes, measuring.
#include "netcore_test_peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace netcore_test;

namespace {

using Bytes = std::vector<uint8_t>;

}  // namespace

TEST(NetBitStream, LeastSignificantBitFirst) {
    // A value and the number of bits it is written with.
    struct Field {
        uint32_t value;
        int bits;
    };
    struct Case {
        std::vector<Field> fields;
        Bytes expected;
    };
    // Later fields go above earlier ones in a byte. In the fourth case 1 sits at bit 0, the next 1
    // at bit 3 and the last at bit 6, giving 0x01 + 0x08 + 0x40 = 0x49; the eight zero bits then
    // run into a second byte.
    const Case cases[] = {
        {{{1, 1}, {0, 1}, {1, 1}}, {0x05}},
        {{{0x3, 2}, {0x1F, 5}, {1, 1}}, {0xFF}},
        {{{0x12345678, 32}}, {0x78, 0x56, 0x34, 0x12}},
        {{{1, 3}, {1, 2}, {0, 1}, {1, 1}, {0, 8}}, {0x49, 0x00}},
        {{{0xABC, 12}, {0x5, 4}, {0x1, 1}}, {0xBC, 0x5A, 0x01}},
    };
    for (const Case& c : cases) {
        uint8_t buffer[16] = {};
        WriteStream stream(GetDefaultAllocator(), buffer, sizeof(buffer));
        for (const Field& field : c.fields) {
            ASSERT_TRUE(stream.SerializeBits(field.value, field.bits));
        }
        // The last bits may still be held by the stream until it is flushed, so the buffer is
        // compared afterwards.
        stream.Flush();
        EXPECT_EQ(Bytes(buffer, buffer + stream.GetBytesProcessed()), c.expected);
        // The reader gets the expected bytes and not the written ones, so an error made the same
        // way on both sides cannot cancel out.
        ReadStream in(GetDefaultAllocator(), c.expected.data(), int(c.expected.size()));
        for (const Field& field : c.fields) {
            uint32_t value = 0;
            ASSERT_TRUE(in.SerializeBits(value, field.bits));
            EXPECT_EQ(value, field.value);
        }
    }
}

TEST(NetBitStream, RangedIntegerWidthsAndRangeChecks) {
    struct Case {
        int32_t min;
        int32_t max;
        int bits;
    };
    // The width follows from max - min and not from max: 1 to 256 spans 255 and takes 8 bits, 1 to
    // 262144 takes 18. A range with one value takes none.
    const Case cases[] = {{0, 4, 3}, {0, 3, 2}, {1, 256, 8}, {0, 1, 1}, {1, 1024, 10}, {1, 262144, 18}, {5, 5, 0}, {1, 976, 10}};
    for (const Case& c : cases) {
        EXPECT_EQ(BitsRequired(uint32_t(c.min), uint32_t(c.max)), c.bits) << c.min << ".." << c.max;
        uint8_t buffer[8] = {};
        WriteStream stream(GetDefaultAllocator(), buffer, sizeof(buffer));
        EXPECT_TRUE(stream.SerializeInteger(c.max, c.min, c.max));
        // Refused, and the bit count below shows that a refused value leaves nothing in the
        // stream.
        EXPECT_FALSE(stream.SerializeInteger(c.max + 1, c.min, c.max));
        EXPECT_EQ(stream.GetBitsProcessed(), c.bits);
    }
    // An entry count of 5 to 7 does not decode as int(0..4).
    for (uint8_t raw = 0; raw < 8; ++raw) {
        // 0 to 4 needs 3 bits, which can also hold 5, 6 and 7. The reader has to check the range
        // after reading.
        ReadStream in(GetDefaultAllocator(), &raw, 1);
        int32_t value = -1;
        EXPECT_EQ(in.SerializeInteger(value, 0, 4), raw <= 4) << int(raw);
    }
}

TEST(NetBitStream, BytesAtEveryBitOffsetReadBackFromAnExactBuffer) {
    // Offsets up to 40 cover the eight positions within a byte and also go past a 32-bit word; the
    // lengths include 0 and sizes that are no multiple of four.
    for (int offset = 0; offset <= 40; ++offset) {
        for (int length = 0; length <= 13; ++length) {
            Bytes payload(static_cast<size_t>(length));
            for (int i = 0; i < length; ++i) {
                payload[size_t(i)] = uint8_t(0xA0 + i);
            }
            uint8_t buffer[64] = {};
            WriteStream stream(GetDefaultAllocator(), buffer, sizeof(buffer));
            // The offset in fields of at most 32 bits, as every caller writes them.
            for (int done = 0; done < offset; done += 20) {
                // Offset 33, for example, becomes a field of 20 bits and one of 13, both with the
                // value 1.
                ASSERT_TRUE(stream.SerializeBits(1u, std::min(20, offset - done)));
            }
            if (offset % 8 != 0) {
                // Bytes may only follow an aligned position. The refused call must leave the
                // stream as it was, or the comparison further down would fail.
                EXPECT_FALSE(stream.SerializeBytes(payload.data(), length));  // not aligned
            }
            ASSERT_TRUE(stream.SerializeAlign());
            ASSERT_TRUE(stream.SerializeBytes(payload.data(), length));
            // A marker behind the bytes: it reads back as 5 only if both sides advanced by the
            // same amount.
            ASSERT_TRUE(stream.SerializeBits(0x5, 3));
            stream.Flush();
            // Exactly as long as what was written, so any overread shows under the sanitizer.
            Bytes written(buffer, buffer + stream.GetBytesProcessed());
            ReadStream in(GetDefaultAllocator(), written.data(), int(written.size()));
            // The fields are split as they were written, since the stream itself does not record
            // widths.
            for (int done = 0; done < offset; done += 20) {
                uint32_t head = 0;
                ASSERT_TRUE(in.SerializeBits(head, std::min(20, offset - done)));
                ASSERT_EQ(head, 1u);
            }
            Bytes back(static_cast<size_t>(length));
            ASSERT_TRUE(in.SerializeAlign());
            ASSERT_TRUE(in.SerializeBytes(back.data(), length));
            uint32_t tail = 0;
            ASSERT_TRUE(in.SerializeBits(tail, 3));
            EXPECT_EQ(back, payload) << offset << " " << length;
            EXPECT_EQ(tail, 5u) << offset << " " << length;
            // The marker leaves five padding bits in the last byte. Aligning skips them, after
            // which not a single byte is left to read.
            EXPECT_FALSE(in.SerializeAlign() && in.SerializeBytes(back.data(), 1));
        }
    }
}

TEST(NetBitStream, ReadsFailInsteadOfRunningPastTheEnd) {
    const Bytes data = {0xFF, 0x01};
    ReadStream in(GetDefaultAllocator(), data.data(), int(data.size()));
    uint32_t value = 0;
    EXPECT_TRUE(in.SerializeBits(value, 9));
    // Seven bits are left, so eight are refused. The next line still gets its seven, which shows
    // that a failed read consumes nothing.
    EXPECT_FALSE(in.SerializeBits(value, 8));
    EXPECT_TRUE(in.SerializeBits(value, 7));
    EXPECT_EQ(in.GetBitsRemaining(), 0);
    EXPECT_FALSE(in.SerializeBits(value, 1));
    EXPECT_FALSE(in.SerializeCheck());
}

TEST(NetBitStream, AlignmentPaddingMustBeZero) {
    const Bytes good = {0x01, 0xEE};
    // 0x05 has bit 2 set. Bit 0 is read as data and bits 1 to 7 are padding, so this byte is
    // refused while 0x01 passes.
    const Bytes bad = {0x05, 0xEE};
    for (const Bytes* data : {&good, &bad}) {
        ReadStream in(GetDefaultAllocator(), data->data(), int(data->size()));
        uint32_t bit = 0;
        ASSERT_TRUE(in.SerializeBits(bit, 1));
        EXPECT_EQ(in.SerializeAlign(), data == &good);
    }
    // Aligned already: nothing to read, so even an empty remainder aligns.
    ReadStream empty(GetDefaultAllocator(), nullptr, 0);
    EXPECT_TRUE(empty.SerializeAlign());
}

TEST(NetBitStream, BinaryMessageMeasuresItsLargestSize) {
    TestMessageFactory factory(GetDefaultAllocator());
    for (int n : {1, 3, 100, 8192}) {
        Bytes payload(size_t(n), 0x42);
        Message* message = MakeBinary(&factory, GetDefaultAllocator(), payload.data(), n);
        MeasureStream measure(GetDefaultAllocator());
        ASSERT_TRUE(message->SerializeInternal(measure));
        // 32 bits of length, the bytes, and 7 bits for the worst alignment. Where the message will
        // start is not known when measuring, so one byte counts as 47 bits although 40 are enough
        // at an aligned position.
        EXPECT_EQ(measure.GetBitsProcessed(), 32 + 8 * n + 7);
        factory.ReleaseMessage(message);
    }
}

TEST(NetBitStream, BinaryMessageReadFailures) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
    };
    // The length comes first as 32 bits, lowest byte first. The case near 2^32 matters because the
    // length times 8 no longer fits into 32 bits; a check that wrapped around would accept it.
    const Case cases[] = {
        {"one byte", {0x01, 0x00, 0x00, 0x00, 0x7F}, true},
        {"length 0", {0x00, 0x00, 0x00, 0x00, 0x7F}, false},
        {"longer than the bits left", {0x02, 0x00, 0x00, 0x00, 0x7F}, false},
        {"length near 2^32", {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, false},
        {"length cut short", {0x01, 0x00, 0x00}, false},
    };
    TestMessageFactory factory(GetDefaultAllocator());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Message* message = factory.CreateMessage(TEST_MESSAGE_BINARY);
        ReadStream in(GetDefaultAllocator(), c.bytes.data(), int(c.bytes.size()));
        EXPECT_EQ(message->SerializeInternal(in), c.ok);
        // The message is released whether or not reading worked, as a failed read leaves it with
        // the caller.
        factory.ReleaseMessage(message);
    }
    // Padding before the bytes must be zero: a bit first, then the message misaligned by one.
    const Bytes misaligned = {0x03, 0x00, 0x00, 0x00, 0x02, 0x7F};
    Message* message = factory.CreateMessage(TEST_MESSAGE_BINARY);
    ReadStream in(GetDefaultAllocator(), misaligned.data(), int(misaligned.size()));
    uint32_t bit = 0;
    ASSERT_TRUE(in.SerializeBits(bit, 1));
    EXPECT_FALSE(message->SerializeInternal(in));
    factory.ReleaseMessage(message);
    // No message is left over, not even from the reads that failed.
    EXPECT_EQ(factory.GetNumLiveMessages(), 0);
}
