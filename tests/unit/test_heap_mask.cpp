/*
 * Tests a bit mask kept in heap words: moving every bit up by one, setting, querying and clearing,
 * and the empty mask that results from a count of zero or less or from a failed allocation. Mask
 * ties init and shutdown to a scope, and the tests pass its member straight to the C functions.
 * Where an AssertCapture or CountingAllocator is used, it is created before the Mask, so it sees
 * the mask's init and outlives its shutdown.
 */
#include "brivane_heap_mask.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <vector>

using brivane_test::AssertCapture;
using brivane_test::CountingAllocator;

namespace {

struct Mask {
    brivane_heap_mask mask;
    explicit Mask(int32_t bits) { brivane_heap_mask_init(&mask, bits); }
    ~Mask() { brivane_heap_mask_shutdown(&mask); }
    // Stops at bit_count, so stray bits above the count would not show here; the words are
    // inspected directly for that.
    std::vector<int32_t> set_bits() const {
        std::vector<int32_t> out;
        for (int32_t i = 0; i < mask.bit_count; ++i) {
            if (brivane_heap_mask_is_set(&mask, i)) {
                out.push_back(i);
            }
        }
        return out;
    }
};

}  // namespace

TEST(HeapMask, ShiftUpCarriesAcrossWordsAndDropsTheTopBit) {
    struct Case {
        int32_t bits;
        std::vector<int32_t> before, after;
    };
    // Words hold 64 bits: 63 to 64 crosses a word, while 69 of 70 and 63 of 64 have no place to go
    // and vanish.
    const Case cases[] = {
        {70, {69}, {}},
        {70, {63}, {64}},
        {70, {0, 5, 68}, {1, 6, 69}},
        {64, {63, 0}, {1}},
        {130, {63, 127, 129}, {64, 128}},
        {1, {0}, {}},
    };
    for (const Case& c : cases) {
        Mask m(c.bits);
        for (int32_t bit : c.before) {
            brivane_heap_mask_set(&m.mask, bit);
        }
        brivane_heap_mask_shift_up(&m.mask);
        EXPECT_EQ(m.set_bits(), c.after) << c.bits << " bits";
    }
}

TEST(HeapMask, BitsAboveTheCountStayZero) {
    Mask m(70);
    EXPECT_EQ(m.mask.bit_count, 70);
    ASSERT_NE(m.mask.words, nullptr);
    m.mask.words[1] = 0x3F;  // bits 64 to 69
    // 0x3F becomes 0x7E; its bit 6 would be index 70, so it is masked off, leaving 0x3E.
    brivane_heap_mask_shift_up(&m.mask);
    EXPECT_EQ(m.mask.words[1], 0x3Eu);
}

TEST(HeapMask, EmptyMaskAllocatesNothingAndShiftsNothing) {
    CountingAllocator allocator;
    for (int32_t bits : {0, -5}) {
        Mask m(bits);
        EXPECT_EQ(m.mask.words, nullptr);
        EXPECT_EQ(m.mask.bit_count, 0);
        EXPECT_EQ(brivane_heap_mask_any(&m.mask), 0);
        brivane_heap_mask_shift_up(&m.mask);
        brivane_heap_mask_clear_all(&m.mask);
    }
    EXPECT_EQ(CountingAllocator::state().allocations, 0u);
}

TEST(HeapMask, SetAnyClearAndIndicesOutOfRange) {
    AssertCapture asserts;
    Mask m(10);
    // Setting just past either end is ignored without a report.
    brivane_heap_mask_set(&m.mask, 10);
    brivane_heap_mask_set(&m.mask, -1);
    EXPECT_EQ(brivane_heap_mask_any(&m.mask), 0);
    EXPECT_EQ(AssertCapture::count(), 0u);
    brivane_heap_mask_set(&m.mask, 9);
    EXPECT_EQ(brivane_heap_mask_any(&m.mask), 1);
    EXPECT_EQ(brivane_heap_mask_is_set(&m.mask, -1), 0);
    EXPECT_EQ(AssertCapture::count(), 0u);
    // Querying is stricter than setting: an index at or above the count is reported, a negative
    // one just gives 0.
    EXPECT_EQ(brivane_heap_mask_is_set(&m.mask, 10), 0);
    ASSERT_EQ(AssertCapture::count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "bit_index < mask->bit_count");
    brivane_heap_mask_clear_all(&m.mask);
    EXPECT_EQ(brivane_heap_mask_any(&m.mask), 0);
}

TEST(HeapMask, FailedAllocationGivesAnEmptyMask) {
    AssertCapture asserts;
    CountingAllocator allocator;
    CountingAllocator::fail_after(0);
    Mask m(100);
    EXPECT_EQ(m.mask.words, nullptr);
    EXPECT_EQ(m.mask.bit_count, 0);
    ASSERT_EQ(AssertCapture::count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "words");
    brivane_heap_mask_set(&m.mask, 3);
    brivane_heap_mask_shift_up(&m.mask);
    EXPECT_EQ(brivane_heap_mask_any(&m.mask), 0);
}
