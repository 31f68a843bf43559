// Player masks: a single 64-bit word, bit i for player i.
#include "brivane_player_mask.h"

#include "brivane_log.h"

namespace {

// Every function here reads or writes words[0] alone and bounds its shifts by the hard limit. A
// higher limit would allow shifts of 64 or more, which are undefined, and a larger mask would
// leave words untouched.
static_assert(BRIVANE_HARD_LIMIT_MAX_PLAYERS == 64, "a player mask is one word");
static_assert(sizeof(brivane_player_mask) == sizeof(uint64_t), "a player mask is one word");

const uint64_t kAllPlayers = ~static_cast<uint64_t>(0);

// The bits of players 0 to player_count - 1 by the remainder rule: a remainder of 1 to 63 selects
// that many low bits, anything else the whole word.
uint64_t low_players(int32_t player_count) {
    // A count of 3 gives r = 3 and the bits 0b111; 70 gives r = 6 and the low six bits. In C++ the
    // remainder keeps the sign, so -1 gives r = -1, which must not reach the shift.
    const int32_t r = player_count % 64;
    return r >= 1 ? (static_cast<uint64_t>(1) << r) - 1 : kAllPlayers;
}

}  // namespace

void brivane_player_mask_clear_all(brivane_player_mask* mask) {
    BRIVANE_CHECK(mask, );
    mask->words[0] = 0;
}

void brivane_player_mask_set_all(brivane_player_mask* mask) {
    BRIVANE_CHECK(mask, );
    mask->words[0] = kAllPlayers;
}

void brivane_player_mask_set(brivane_player_mask* mask, int32_t player_index) {
    BRIVANE_CHECK(mask, );
    BRIVANE_CHECK(player_index >= 0, );
    BRIVANE_CHECK(player_index < BRIVANE_HARD_LIMIT_MAX_PLAYERS, );
    // The one is widened before shifting, since a 32-bit one could not reach players 32 to 63.
    mask->words[0] |= static_cast<uint64_t>(1) << player_index;
}

void brivane_player_mask_clear(brivane_player_mask* mask, int32_t player_index) {
    BRIVANE_CHECK(mask, );
    BRIVANE_CHECK(player_index >= 0, );
    BRIVANE_CHECK(player_index < BRIVANE_HARD_LIMIT_MAX_PLAYERS, );
    mask->words[0] &= ~(static_cast<uint64_t>(1) << player_index);
}

int brivane_player_mask_is_set(const brivane_player_mask* mask, int32_t player_index) {
    BRIVANE_CHECK(mask, 0);
    BRIVANE_CHECK(player_index >= 0, 0);
    BRIVANE_CHECK(player_index < BRIVANE_HARD_LIMIT_MAX_PLAYERS, 0);
    // Shifting down before narrowing to int keeps the bits of players 32 and up.
    return static_cast<int>((mask->words[0] >> player_index) & 1);
}

void brivane_player_mask_union(brivane_player_mask* dest, const brivane_player_mask* src) {
    BRIVANE_CHECK(dest, );
    BRIVANE_CHECK(src, );
    dest->words[0] |= src->words[0];
}

int brivane_player_mask_is_intersection_empty(const brivane_player_mask* mask1, const brivane_player_mask* mask2) {
    BRIVANE_CHECK(mask1, 1);
    BRIVANE_CHECK(mask2, 1);
    return (mask1->words[0] & mask2->words[0]) == 0 ? 1 : 0;
}

int brivane_player_mask_all_clear(const brivane_player_mask* mask, int32_t player_count) {
    BRIVANE_CHECK(mask, 0);
    // A count of 0 is not trivially clear: with only player 5 set the result is 0.
    return (mask->words[0] & low_players(player_count)) == 0 ? 1 : 0;
}

int brivane_player_mask_all_set(const brivane_player_mask* mask, int32_t player_count) {
    BRIVANE_CHECK(mask, 0);
    const uint64_t players = low_players(player_count);
    // For count 3 and word 0b1011, the masked value 0b011 differs from 0b111, giving 0; player 3
    // is ignored.
    return (mask->words[0] & players) == players ? 1 : 0;
}
