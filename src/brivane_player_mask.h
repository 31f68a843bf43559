// Player masks: one bit per player index, for prediction and send masks and for sets of players.
#ifndef BRIVANE_PLAYER_MASK_H
#define BRIVANE_PLAYER_MASK_H

#include "brivane.h"

#include <stdint.h>

void brivane_player_mask_clear_all(brivane_player_mask* mask);
// Every bit, all 64, whatever the configured number of players.
void brivane_player_mask_set_all(brivane_player_mask* mask);
// An index outside 0 to 63 is reported and changes nothing.
void brivane_player_mask_set(brivane_player_mask* mask, int32_t player_index);
void brivane_player_mask_clear(brivane_player_mask* mask, int32_t player_index);
int brivane_player_mask_is_set(const brivane_player_mask* mask, int32_t player_index);
// Every player, and none, as values.
inline brivane_player_mask brivane_player_mask_all() {
    brivane_player_mask mask;
    brivane_player_mask_set_all(&mask);
    return mask;
}
inline brivane_player_mask brivane_player_mask_none() {
    brivane_player_mask mask;
    brivane_player_mask_clear_all(&mask);
    return mask;
}
// dest = dest OR src.
void brivane_player_mask_union(brivane_player_mask* dest, const brivane_player_mask* src);
// 1 when no player is in both masks.
int brivane_player_mask_is_intersection_empty(const brivane_player_mask* mask1, const brivane_player_mask* mask2);
// Whether none (all) of players 0 to player_count - 1 are set; a count of 64, or one whose
// remainder by 64 is 0 or negative, tests the whole word.
int brivane_player_mask_all_clear(const brivane_player_mask* mask, int32_t player_count);
int brivane_player_mask_all_set(const brivane_player_mask* mask, int32_t player_count);

#endif
