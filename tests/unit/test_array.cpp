/*
 * Checks a growable array of untyped elements through its C functions, with int32 values as the
 * elements. IntArray pairs init with shutdown, so a test starts from a known filling of 0, 1, 2
 * and so on and releases it at scope exit. The tests read the record's fields directly as well as
 * through the accessors, so that capacity, count and contents are checked apart. CountingAllocator
 * and AssertCapture are scoped objects read through static members, so their place relative to the
 * array decides which allocations and reports they see.
 */
#include "brivane_array.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <vector>

using brivane_test::AssertCapture;
using brivane_test::CountingAllocator;

namespace {

// An array of int32 elements holding 0, 1, ..., count - 1.
struct IntArray {
    brivane_array arr;
    explicit IntArray(int32_t count = 0) {
        brivane_array_init(&arr, sizeof(int32_t));
        for (int32_t i = 0; i < count; ++i) {
            *static_cast<int32_t*>(brivane_array_append(&arr)) = i;
        }
    }
    ~IntArray() { brivane_array_shutdown(&arr); }
    std::vector<int32_t> values() const {
        std::vector<int32_t> out;
        for (int32_t i = 0; i < brivane_array_get_count(&arr); ++i) {
            out.push_back(*static_cast<int32_t*>(brivane_array_get(&arr, i)));
        }
        return out;
    }
};

// Capacity times 4 bytes, in the order the blocks are requested. Ten elements do not fit in 9, so
// a seventh request goes to 13, and 13 * 4 = 52.
const std::vector<uint64_t> kGrowthBytes = {4, 8, 12, 16, 24, 36, 52};  // capacities 1, 2, 3, 4, 6, 9, 13

}  // namespace

TEST(Array, NextCapacity) {
    // From 2 on, a capacity is the previous one plus half of it rounded down: 9 + 4 = 13, 13 + 6 =
    // 19. Half of 0 or 1 is 0, so there the step has to be one.
    const int32_t expected[] = {1, 2, 3, 4, 6, 9, 13, 19, 28, 42, 63, 94};
    int32_t c = 0;
    for (int32_t next : expected) {
        c = brivane_array_next_capacity(c);
        EXPECT_EQ(c, next);
    }
    // Half as much again would pass INT32_MAX here, so the result has to stop there instead of
    // wrapping to a negative capacity.
    EXPECT_EQ(brivane_array_next_capacity(INT32_MAX - 5), INT32_MAX);
}

TEST(Array, AppendGrowsByTheGrowthRuleAndKeepsElements) {
    // Declared outside the inner scope so that it outlives the array and can still count blocks
    // after shutdown has run.
    CountingAllocator allocator;
    {
        IntArray a(10);
        EXPECT_EQ(CountingAllocator::state().sizes, kGrowthBytes);
        EXPECT_EQ(a.arr.capacity, 13);
        EXPECT_EQ(a.arr.count, 10);
        EXPECT_EQ(a.values(), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        EXPECT_EQ(CountingAllocator::live_blocks(), 1u);
    }
    EXPECT_EQ(CountingAllocator::live_blocks(), 0u);
}

TEST(Array, SetCountGrowsStepByStepAndKeepsCapacityWhenSmaller) {
    CountingAllocator allocator;
    IntArray a;
    brivane_array_set_count(&a.arr, 10);
    EXPECT_EQ(CountingAllocator::state().sizes, kGrowthBytes);
    EXPECT_EQ(a.arr.count, 10);
    brivane_array_set_count(&a.arr, 0);
    EXPECT_EQ(a.arr.count, 0);
    EXPECT_EQ(a.arr.capacity, 13);
}

TEST(Array, RemoveAtIndexKeepsOrder) {
    IntArray a(3);
    // With three elements, 3 is one past the last index; it and -1 must both change nothing.
    brivane_array_remove_at_index(&a.arr, 3);
    brivane_array_remove_at_index(&a.arr, -1);
    EXPECT_EQ(a.values(), (std::vector<int32_t>{0, 1, 2}));
    brivane_array_remove_at_index(&a.arr, 0);
    EXPECT_EQ(a.values(), (std::vector<int32_t>{1, 2}));
    brivane_array_remove_at_index(&a.arr, 1);
    EXPECT_EQ(a.values(), (std::vector<int32_t>{1}));
}

TEST(Array, GetOutsideTheCountIsNullWithoutReport) {
    AssertCapture asserts;
    IntArray a(2);
    EXPECT_EQ(brivane_array_get(&a.arr, 2), nullptr);
    EXPECT_EQ(brivane_array_get(&a.arr, -1), nullptr);
    EXPECT_EQ(AssertCapture::count(), 0u);
}

TEST(Array, FailedGrowthLeavesTheArrayAsItWas) {
    IntArray a(4);  // full at capacity 4
    const int32_t* entries = reinterpret_cast<int32_t*>(a.arr.entries);
    AssertCapture asserts;
    CountingAllocator allocator;
    CountingAllocator::fail_after(0);
    EXPECT_EQ(brivane_array_append(&a.arr), nullptr);
    ASSERT_EQ(AssertCapture::count(), 2u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "new_entries");
    EXPECT_EQ(AssertCapture::reports()[1].expression, "arr->count < arr->capacity");
    EXPECT_EQ(reinterpret_cast<int32_t*>(a.arr.entries), entries);
    EXPECT_EQ(a.arr.capacity, 4);
    EXPECT_EQ(a.values(), (std::vector<int32_t>{0, 1, 2, 3}));

    // set_count stops at the first failed step and leaves the count alone.
    CountingAllocator::fail_after(1);
    // One allocation is allowed, which takes the capacity from 4 to 6; the step to 9 fails, and 6
    // is kept although the count stays 4.
    brivane_array_set_count(&a.arr, 20);
    EXPECT_EQ(a.arr.capacity, 6);
    EXPECT_EQ(a.arr.count, 4);
    EXPECT_EQ(a.values(), (std::vector<int32_t>{0, 1, 2, 3}));
    CountingAllocator::fail_after(-1);
}

TEST(Array, SetCapacityZeroFreesTheBlock) {
    CountingAllocator allocator;
    IntArray a(3);
    // The count has to drop first, since a capacity below the count is refused.
    brivane_array_set_count(&a.arr, 0);
    brivane_array_set_capacity(&a.arr, 0);
    EXPECT_EQ(a.arr.entries, nullptr);
    EXPECT_EQ(a.arr.capacity, 0);
    EXPECT_EQ(CountingAllocator::live_blocks(), 0u);
    EXPECT_NE(brivane_array_append(&a.arr), nullptr);
}

TEST(Array, ShutdownClearsEveryField) {
    IntArray a(3);
    // The destructor shuts the same record down again, so shutdown has to accept a cleared record.
    brivane_array_shutdown(&a.arr);
    EXPECT_EQ(a.arr.entries, nullptr);
    EXPECT_EQ(a.arr.element_size, 0u);
    EXPECT_EQ(a.arr.capacity, 0);
    EXPECT_EQ(a.arr.count, 0);
}

TEST(Array, MisuseIsReported) {
    AssertCapture asserts;
    EXPECT_EQ(brivane_array_append(nullptr), nullptr);
    EXPECT_EQ(brivane_array_get(nullptr, 0), nullptr);
    EXPECT_EQ(brivane_array_get_count(nullptr), 0);
    brivane_array_set_count(nullptr, 1);
    ASSERT_EQ(AssertCapture::count(), 4u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "arr");

    AssertCapture::reports().clear();
    IntArray a(3);
    brivane_array_set_capacity(&a.arr, 2);
    brivane_array_set_count(&a.arr, -1);
    ASSERT_EQ(AssertCapture::count(), 2u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "capacity >= arr->count");
    EXPECT_EQ(AssertCapture::reports()[1].expression, "count >= 0");
    EXPECT_EQ(a.values(), (std::vector<int32_t>{0, 1, 2}));
}
