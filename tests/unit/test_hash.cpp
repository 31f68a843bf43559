/*
 * Checks an incremental 64-bit hash against XXH64, both through fixed digests and by calling the
 * library directly. A state is initialised with a seed, fed bytes or integers in pieces, and
 * digested, which may happen more than once along the way. Integers must hash like their
 * big-endian bytes, so digests do not depend on the machine's byte order. The remaining tests
 * cover reports for null arguments and the allocation of states on the heap.
 */
#include "brivane_hash.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <vector>

using brivane_test::AssertCapture;
using brivane_test::CountingAllocator;

namespace {

// Reference path for the other tests: the whole input in one update. Pass at least one byte, since
// an empty vector may have a null data pointer, and null is reported even with size zero.
uint64_t digest_of_bytes(const std::vector<uint8_t>& bytes, uint64_t seed = 0) {
    brivane_hash_state state;
    brivane_hash_state_init(&state, seed);
    brivane_hash_state_update(&state, bytes.data(), bytes.size());
    return brivane_hash_state_digest(&state);
}

}  // namespace

TEST(Hash, KnownDigests) {
    brivane_hash_state state;
    brivane_hash_state_init(&state, 0);
    // A literal digest pins the algorithm itself, whereas a comparison with XXH64 would follow the
    // linked library if that changed.
    EXPECT_EQ(brivane_hash_state_digest(&state), 0xef46db3751d8e999ull);
    brivane_hash_state_update(&state, "abc", 3);
    EXPECT_EQ(brivane_hash_state_digest(&state), 0x44bc2cf5ad770999ull);
    // With a seed and nothing fed: the digest of the empty input with that seed.
    brivane_hash_state_init(&state, 12345);
    EXPECT_EQ(brivane_hash_state_digest(&state), XXH64("", 0, 12345));
}

TEST(Hash, IntegersAreFedAsBigEndianBytes) {
    struct Case {
        void (*feed)(brivane_hash_state*);
        std::vector<uint8_t> bytes;
    };
    // Signed values are fed as two's complement at their own width: an int32 of -1 is four 255
    // bytes, not eight. Widening it first would change the digest.
    const Case cases[] = {
        {[](brivane_hash_state* s) { brivane_hash_state_update_uint32(s, 0x01020304u); }, {1, 2, 3, 4}},
        {[](brivane_hash_state* s) { brivane_hash_state_update_uint64(s, 1); }, {0, 0, 0, 0, 0, 0, 0, 1}},
        {[](brivane_hash_state* s) { brivane_hash_state_update_uint64(s, 0x0102030405060708ull); },
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {[](brivane_hash_state* s) { brivane_hash_state_update_int32(s, -1); }, {255, 255, 255, 255}},
        {[](brivane_hash_state* s) { brivane_hash_state_update_int32(s, -2); }, {255, 255, 255, 254}},
        {[](brivane_hash_state* s) { brivane_hash_state_update_int64(s, -1); },
         {255, 255, 255, 255, 255, 255, 255, 255}},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        brivane_hash_state state;
        // A nonzero seed shared by both sides, so the integer functions are compared from the same
        // starting state.
        brivane_hash_state_init(&state, 7);
        cases[i].feed(&state);
        EXPECT_EQ(brivane_hash_state_digest(&state), digest_of_bytes(cases[i].bytes, 7)) << "case " << i;
    }
}

TEST(Hash, DigestLeavesTheStateAsItWas) {
    brivane_hash_state state;
    brivane_hash_state_init(&state, 0);
    brivane_hash_state_update(&state, "abc", 3);
    const uint64_t first = brivane_hash_state_digest(&state);
    // Digesting must not finalise the state in place; otherwise this second digest, or the "de"
    // appended below, would give a different result.
    EXPECT_EQ(brivane_hash_state_digest(&state), first);
    brivane_hash_state_update(&state, "de", 2);
    EXPECT_EQ(brivane_hash_state_digest(&state), XXH64("abcde", 5, 0));
}

TEST(Hash, PiecesGiveTheDigestOfTheWhole) {
    // XXH64 consumes input in stripes of 32 bytes, so this length is exactly one stripe. Feeding
    // 31 bytes and then 1 makes the second update complete a partly filled buffer.
    std::vector<uint8_t> bytes(32);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 37 + 1);
    }
    const uint64_t whole = XXH64(bytes.data(), bytes.size(), 99);
    EXPECT_EQ(digest_of_bytes(bytes, 99), whole);

    brivane_hash_state state;
    brivane_hash_state_init(&state, 99);
    brivane_hash_state_update(&state, bytes.data(), 31);
    brivane_hash_state_update(&state, bytes.data() + 31, 1);
    EXPECT_EQ(brivane_hash_state_digest(&state), whole);

    brivane_hash_state_init(&state, 99);
    for (size_t i = 0; i < 32; i += 4) {
        // The top byte is cast before its shift because a byte of 128 or more, promoted to int,
        // would be shifted into the sign bit. The big-endian feed then restores the original byte
        // order.
        brivane_hash_state_update_uint32(&state, static_cast<uint32_t>(bytes[i]) << 24 | bytes[i + 1] << 16 |
                                                     bytes[i + 2] << 8 | bytes[i + 3]);
    }
    EXPECT_EQ(brivane_hash_state_digest(&state), whole);
}

TEST(Hash, NullDataIsReportedEvenWithSizeZero) {
    for (uint64_t size : {0ull, 5ull}) {
        AssertCapture asserts;
        brivane_hash_state state;
        brivane_hash_state_init(&state, 0);
        brivane_hash_state_update(&state, "x", 1);
        brivane_hash_state_update(&state, nullptr, size);
        ASSERT_EQ(AssertCapture::count(), 1u) << size;
        // The report carries the source text of the failed check, so rewording that check in the
        // implementation also means changing this string.
        EXPECT_EQ(AssertCapture::reports()[0].expression, "XXH64_update( &state->xxhash_state, data, size ) == XXH_OK");
        EXPECT_EQ(AssertCapture::reports()[0].function, "brivane_hash_state_update");
        // The failed update leaves the state usable, with "x" still its whole input.
        EXPECT_EQ(brivane_hash_state_digest(&state), XXH64("x", 1, 0));
    }
}

TEST(Hash, NullStateIsReportedByEveryFunction) {
    AssertCapture asserts;
    brivane_hash_state_destroy(nullptr);
    brivane_hash_state_init(nullptr, 1);
    brivane_hash_state_update(nullptr, "x", 1);
    brivane_hash_state_update_uint32(nullptr, 1);
    brivane_hash_state_update_uint64(nullptr, 1);
    brivane_hash_state_update_int32(nullptr, 1);
    brivane_hash_state_update_int64(nullptr, 1);
    EXPECT_EQ(brivane_hash_state_digest(nullptr), 0u);
    // Eight calls, eight reports: the integer variants must not report the same null twice on
    // their way to the byte update.
    ASSERT_EQ(AssertCapture::count(), 8u);
    for (const auto& report : AssertCapture::reports()) {
        EXPECT_EQ(report.expression, "state");
    }
}

TEST(Hash, CreateAndDestroyGoThroughTheAllocatorHook) {
    CountingAllocator allocator;
    brivane_hash_state* state = brivane_hash_state_create();
    ASSERT_NE(state, nullptr);
    // The hook is in place before the state is created and stays until after it is destroyed, so
    // the block is counted both in and out.
    EXPECT_EQ(CountingAllocator::live_blocks(), 1u);
    brivane_hash_state_init(state, 0);
    EXPECT_EQ(brivane_hash_state_digest(state), 0xef46db3751d8e999ull);
    brivane_hash_state_destroy(state);
    EXPECT_EQ(CountingAllocator::live_blocks(), 0u);

    AssertCapture asserts;
    // Zero allocations may still succeed, so the very next one fails; create then reports it and
    // returns null.
    CountingAllocator::fail_after(0);
    EXPECT_EQ(brivane_hash_state_create(), nullptr);
    ASSERT_EQ(AssertCapture::count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "state");
}
