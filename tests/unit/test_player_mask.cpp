/*
 * Checks the player mask, a set of player indices kept as bits of a 64-bit word, where player n is
 * bit n. Tests build a mask from a literal word, apply one operation and compare the word or the 0
 * or 1 returned. Bad indices and null masks must be reported through the assert handler, which
 * AssertCapture records, while the call itself changes nothing and returns a fixed answer.
 */
#include "brivane_player_mask.h"
#include "test_support.h"

#include <gtest/gtest.h>

using brivane_test::AssertCapture;

namespace {

brivane_player_mask mask_of(uint64_t word) {
    brivane_player_mask mask;
    mask.words[0] = word;
    return mask;
}

}  // namespace

TEST(PlayerMask, SetClearAndTest) {
    AssertCapture asserts;
    brivane_player_mask mask = mask_of(0);
    brivane_player_mask_set(&mask, 0);
    brivane_player_mask_set(&mask, 63);
    // Bits 0 and 63 are the two ends of the word, where a shift done in too narrow a type would go
    // wrong.
    EXPECT_EQ(mask.words[0], 0x8000000000000001ull);
    EXPECT_EQ(brivane_player_mask_is_set(&mask, 63), 1);
    EXPECT_EQ(brivane_player_mask_is_set(&mask, 62), 0);
    brivane_player_mask_clear(&mask, 0);
    EXPECT_EQ(mask.words[0], 0x8000000000000000ull);
    brivane_player_mask_set_all(&mask);
    EXPECT_EQ(mask.words[0], ~0ull);
    brivane_player_mask_clear_all(&mask);
    EXPECT_EQ(mask.words[0], 0u);
    EXPECT_EQ(AssertCapture::count(), 0u);
}

TEST(PlayerMask, IndexOutsideTheLimitIsReportedAndChangesNothing) {
    struct Case {
        int32_t index;
        const char* expression;
    };
    const Case cases[] = {{64, "player_index < BRIVANE_HARD_LIMIT_MAX_PLAYERS"},
                          {-1, "player_index >= 0"},
                          {INT32_MIN, "player_index >= 0"}};
    for (const Case& c : cases) {
        AssertCapture asserts;
        // Players 0 and 2 are set, so both a stray set and a stray clear would be visible in the
        // word.
        brivane_player_mask mask = mask_of(0x5);
        brivane_player_mask_set(&mask, c.index);
        brivane_player_mask_clear(&mask, c.index);
        EXPECT_EQ(brivane_player_mask_is_set(&mask, c.index), 0);
        EXPECT_EQ(mask.words[0], 0x5u);
        // One report from each of set, clear and is_set.
        ASSERT_EQ(AssertCapture::count(), 3u);
        for (const auto& report : AssertCapture::reports()) {
            EXPECT_EQ(report.expression, c.expression);
        }
    }
}

TEST(PlayerMask, UnionAndIntersection) {
    brivane_player_mask a = mask_of(0x3);
    const brivane_player_mask b = mask_of(0x8000000000000004ull);
    EXPECT_EQ(brivane_player_mask_is_intersection_empty(&a, &b), 1);
    brivane_player_mask_union(&a, &b);
    EXPECT_EQ(a.words[0], 0x8000000000000007ull);
    EXPECT_EQ(brivane_player_mask_is_intersection_empty(&a, &b), 0);
}

TEST(PlayerMask, AllSetAndAllClearLookAtTheFirstPlayers) {
    struct Case {
        uint64_t word;
        int32_t count;
        int all_set, all_clear;
    };
    // With a count of 3 the bits that matter are 0x7, so 0xF still counts as all set and 0x8,
    // which is player 3 alone, as all clear. 0x5 is neither. A count of 67 leaves a remainder of 3
    // and acts like 3, while 64 leaves 0 and covers the full word.
    const Case cases[] = {
        {0x7, 3, 1, 0},
        {0xF, 3, 1, 0},
        {0x5, 3, 0, 0},
        {0x8, 3, 0, 1},
        {~0ull, 64, 1, 0},
        {~0ull - 1, 64, 0, 0},
        {0, 64, 0, 1},
        {0x8000000000000000ull, 63, 0, 1},
        {~0ull, 1, 1, 0},
        // A count whose remainder is 0 or negative tests the whole word.
        {0x1, 0, 0, 0},
        {~0ull, -3, 1, 0},
        {0x7, 67, 1, 0},
    };
    for (const Case& c : cases) {
        const brivane_player_mask mask = mask_of(c.word);
        EXPECT_EQ(brivane_player_mask_all_set(&mask, c.count), c.all_set) << std::hex << c.word << " n " << c.count;
        EXPECT_EQ(brivane_player_mask_all_clear(&mask, c.count), c.all_clear) << std::hex << c.word << " n " << c.count;
    }
}

TEST(PlayerMask, NullMasksAreReportedByName) {
    AssertCapture asserts;
    brivane_player_mask mask = mask_of(1);
    brivane_player_mask_set(nullptr, 1);
    EXPECT_EQ(brivane_player_mask_is_set(nullptr, 0), 0);
    // A null mask counts as having nothing in common with another, so the answer is 1, the same as
    // for an empty intersection.
    EXPECT_EQ(brivane_player_mask_is_intersection_empty(&mask, nullptr), 1);
    brivane_player_mask_union(nullptr, &mask);
    brivane_player_mask_union(&mask, nullptr);
    EXPECT_EQ(mask.words[0], 1u);
    // In the order of the calls above. The names differ by function, so a report also tells which
    // argument was null.
    const char* expected[] = {"mask", "mask", "mask2", "dest", "src"};
    ASSERT_EQ(AssertCapture::count(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(AssertCapture::reports()[i].expression, expected[i]);
    }
}
