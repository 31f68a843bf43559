// An allocated bit set of any length. Bit i is bit (i mod 64) of word i / 64; the bits above
// bit_count in the last word are always 0. The functions expect a valid record.
#ifndef BRIVANE_HEAP_MASK_H
#define BRIVANE_HEAP_MASK_H

#include <stdint.h>

struct brivane_heap_mask {
    uint64_t* words;    // (bit_count + 63) / 64 words; NULL for an empty mask
    int32_t bit_count;
};

// A count below 1, or a failed allocation (reported), gives an empty mask.
void brivane_heap_mask_init(brivane_heap_mask* mask, int32_t bit_count);
void brivane_heap_mask_shutdown(brivane_heap_mask* mask);
void brivane_heap_mask_clear_all(brivane_heap_mask* mask);
int brivane_heap_mask_any(const brivane_heap_mask* mask);
// An index outside 0 to bit_count - 1 does nothing.
void brivane_heap_mask_set(brivane_heap_mask* mask, int32_t bit_index);
int brivane_heap_mask_is_set(const brivane_heap_mask* mask, int32_t bit_index);
// Every bit moves up by one position: bit 0 becomes 0 and the top bit falls off.
void brivane_heap_mask_shift_up(brivane_heap_mask* mask);

#endif
