// The delta cache: on each send frame the server writes one snapshot delta per client, and an
// entity whose payload runs between the same two frames with the same serialization flags gets the
// same bits whoever receives it. The cache keeps each such payload once, in a growing bit writer,
// keyed by a hash of its key; later deltas copy the bits instead of calling the game again. The
// server empties it once per send frame.
#ifndef BRIVANE_DELTA_CACHE_H
#define BRIVANE_DELTA_CACHE_H

#include "brivane.h"
#include "brivane_hash_table.h"

#include <stdint.h>

struct brivane_snapshot;

// The caller fills the key (the last five fields); the cache fills the rest.
struct brivane_delta_cache_entry {
    uint64_t bit_length;               // length of the payload in bits
    uint64_t bit_offset;               // where it begins in the cache's writer
    int32_t delta_result;              // brivane_delta_result of entity_write_delta_function
    int32_t entity_index;              // key
    int32_t serialization_flags;       // key: the receiver's flags for the entity
    int32_t frame;                     // key: frame of the entity's bits
    int32_t base_serialization_flags;  // key: the base entity's flags, 0 without a base entity
    int32_t base_frame;                // key: frame of the base entity's bits, -1 without a base entity
};

struct brivane_delta_cache {
    brivane_bitwriter bitwriter;    // growing, with the configuration: the payloads one after another
    brivane_hash_table entry_table;  // of brivane_delta_cache_entry
};

// Nothing is allocated until the first write.
void brivane_delta_cache_init(brivane_delta_cache* delta_cache, const brivane_shared_configuration* shared_configuration);
// Forgets every entry, keeping the memory.
void brivane_delta_cache_reset(brivane_delta_cache* delta_cache);
void brivane_delta_cache_shutdown(brivane_delta_cache* delta_cache);
// Writes the payload of the entry's entity into `bitwriter`: from the cache when the key is there,
// else through entity_write_delta_function into the cache and then copied. The payload's
// brivane_delta_result; 0 also for a failure of the cache (logged) or a failed copy (not logged).
brivane_delta_result brivane_delta_cache_write(brivane_delta_cache* delta_cache, brivane_delta_cache_entry* cache_entry,
                                               brivane_bitwriter* bitwriter, const brivane_snapshot* snapshot,
                                               const brivane_snapshot* delta_from);

// Appends `bit_length` bits that begin at `bit_offset` of a flushed cache writer to `bitwriter`.
// 1, or 0 when `bitwriter` is full.
int brivane_delta_cache_copy_bits(const brivane_bitwriter* cache_bitwriter, uint64_t bit_offset, uint64_t bit_length,
                                  brivane_bitwriter* bitwriter);

#endif
