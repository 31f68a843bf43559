// The heap bit mask, used for per-client windows that move up by one each time a snapshot is kept.
#include "brivane_heap_mask.h"

#include "brivane_log.h"

#include <string.h>

namespace {

// Stores bits in 64-bit words allocated once at init, and derives the word count from the bit
// count whenever whole words are walked. An empty mask has zero words, so the operations leave it
// alone and queries within their bounds find nothing set.
const int32_t kWordBits = 64;

int32_t word_count(const brivane_heap_mask* mask) {
    // Rounds up in 64 bits so that a count near INT32_MAX can't overflow: 100 bits give 163 / 64 =
    // 2 words.
    return static_cast<int32_t>((static_cast<int64_t>(mask->bit_count) + kWordBits - 1) / kWordBits);
}

}  // namespace

void brivane_heap_mask_init(brivane_heap_mask* mask, int32_t bit_count) {
    // Set first, so each early return leaves a valid empty mask.
    mask->words = nullptr;
    mask->bit_count = 0;
    if (bit_count < 1) {
        return;
    }
    const uint64_t bytes = (static_cast<uint64_t>(bit_count) + kWordBits - 1) / kWordBits * sizeof(uint64_t);
    uint64_t* words = static_cast<uint64_t*>(brivane_alloc(bytes));
    BRIVANE_CHECK(words, );
    memset(words, 0, bytes);
    mask->words = words;
    mask->bit_count = bit_count;
}

void brivane_heap_mask_shutdown(brivane_heap_mask* mask) {
    brivane_free(mask->words);
    mask->words = nullptr;
    mask->bit_count = 0;
}

void brivane_heap_mask_clear_all(brivane_heap_mask* mask) {
    if (mask->words) {
        memset(mask->words, 0, static_cast<uint64_t>(word_count(mask)) * sizeof(uint64_t));
    }
}

int brivane_heap_mask_any(const brivane_heap_mask* mask) {
    const int32_t n = word_count(mask);
    for (int32_t k = 0; k < n; ++k) {
        if (mask->words[k] != 0) {
            return 1;
        }
    }
    return 0;
}

void brivane_heap_mask_set(brivane_heap_mask* mask, int32_t bit_index) {
    if (bit_index < 0 || bit_index >= mask->bit_count) {
        return;
    }
    mask->words[bit_index / kWordBits] |= static_cast<uint64_t>(1) << (bit_index % kWordBits);
}

int brivane_heap_mask_is_set(const brivane_heap_mask* mask, int32_t bit_index) {
    BRIVANE_CHECK(bit_index < mask->bit_count, 0);
    if (bit_index < 0) {
        return 0;
    }
    return static_cast<int>((mask->words[bit_index / kWordBits] >> (bit_index % kWordBits)) & 1);
}

void brivane_heap_mask_shift_up(brivane_heap_mask* mask) {
    const int32_t n = word_count(mask);
    if (n == 0) {
        return;
    }
    // Runs from the top down so that each word takes its lower neighbour's old top bit, as when
    // bit 63 becomes bit 64.
    for (int32_t k = n - 1; k >= 1; --k) {
        mask->words[k] = (mask->words[k] << 1) | (mask->words[k - 1] >> (kWordBits - 1));
    }
    mask->words[0] <<= 1;
    const int32_t used = mask->bit_count % kWordBits;
    // With 100 bits, 36 are used in the last word, and bit 99 moved to 100 is cut off; otherwise
    // the any test would still see it. At 0 the word is full, and masking would wipe it.
    if (used != 0) {
        mask->words[n - 1] &= (static_cast<uint64_t>(1) << used) - 1;
    }
}
