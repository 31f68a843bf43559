// The random numbers of the randomized tests: xorshift64, seeded per run, so that a failing seed
// replays exactly.
#ifndef BRIVANE_TEST_RANDOM_H
#define BRIVANE_TEST_RANDOM_H

#include "brivane.h"
#include "brivane_player_mask.h"

#include <stdint.h>

namespace brivane_test {

struct Random {
    uint64_t state;
    explicit Random(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state >> 32);
    }
    int32_t below(int32_t n) { return static_cast<int32_t>(next() % static_cast<uint32_t>(n)); }
    bool chance(int32_t percent) { return below(100) < percent; }
    // All players, some of the first `players` (possibly every one of them) or none.
    brivane_player_mask mask(int32_t players) {
        const int32_t kind = below(3);
        if (kind == 0) {
            return brivane_player_mask_all();
        }
        brivane_player_mask mask = brivane_player_mask_none();
        if (kind == 1) {
            mask.words[0] = next() & ((uint64_t{1} << players) - 1);
        }
        return mask;
    }
};

}  // namespace brivane_test

#endif
