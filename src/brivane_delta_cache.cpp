// The delta cache. Entry key: XXH64 (seed 0) over entity_index, serialization_flags, frame,
// base_serialization_flags and base_frame, each 4 bytes least significant first. A key whose hash
// is there but whose fields differ is a collision, which fails the write rather than hand out
// another entity's bits.
#include "brivane_delta_cache.h"

#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "brivane_log.h"
#include "brivane_snapshot.h"
#include "brivane_snapshot_delta.h"

#include <xxhash.h>

namespace {

// Stores entity payloads by a five-field key and hands out copies of their bits. A write hashes
// the key and looks it up: a hit copies the stored range, a miss lets the snapshot code append the
// payload to the cache's writer, records its range and then copies it the same way. The table and
// the writer depend on each other, since entries are bit offsets into the writer, so they are
// reset as a pair. The copy helper works on any flushed writer and keeps no state.
const int kKeyFields = 5;

// Fixes the byte order whatever the machine's own: 0x01020304 becomes 04 03 02 01, and -1 becomes
// four 0xFF bytes.
void put_le32(uint8_t* bytes, int32_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
    bytes[0] = static_cast<uint8_t>(v);
    bytes[1] = static_cast<uint8_t>(v >> 8);
    bytes[2] = static_cast<uint8_t>(v >> 16);
    bytes[3] = static_cast<uint8_t>(v >> 24);
}

uint64_t key_hash(const brivane_delta_cache_entry* entry) {
    // The same five fields as in same_key. A key field added to one must be added to the other, or
    // different payloads would pass as equal.
    const int32_t fields[kKeyFields] = {entry->entity_index, entry->serialization_flags, entry->frame,
                                        entry->base_serialization_flags, entry->base_frame};
    uint8_t bytes[4 * kKeyFields];
    for (int i = 0; i < kKeyFields; i++) {
        put_le32(&bytes[4 * i], fields[i]);
    }
    return XXH64(bytes, sizeof(bytes), 0);
}

bool same_key(const brivane_delta_cache_entry* a, const brivane_delta_cache_entry* b) {
    return a->entity_index == b->entity_index && a->serialization_flags == b->serialization_flags &&
           a->frame == b->frame && a->base_serialization_flags == b->base_serialization_flags &&
           a->base_frame == b->base_frame;
}

}  // namespace

void brivane_delta_cache_init(brivane_delta_cache* delta_cache, const brivane_shared_configuration* shared_configuration) {
    BRIVANE_CHECK(delta_cache, );
    brivane_bitwriter_init_dynamic_with_configuration(&delta_cache->bitwriter, 0, shared_configuration);
    brivane_hash_table_init(&delta_cache->entry_table, sizeof(brivane_delta_cache_entry));
}

void brivane_delta_cache_reset(brivane_delta_cache* delta_cache) {
    BRIVANE_CHECK(delta_cache, );
    // Writer and table are emptied together: the next payload begins at bit 0 again, where an old
    // entry would still point.
    brivane_bitwriter_set_length(&delta_cache->bitwriter, 0);
    brivane_hash_table_clear(&delta_cache->entry_table);
}

void brivane_delta_cache_shutdown(brivane_delta_cache* delta_cache) {
    BRIVANE_CHECK(delta_cache, );
    brivane_hash_table_shutdown(&delta_cache->entry_table);
    brivane_bitwriter_shutdown(&delta_cache->bitwriter);
}

int brivane_delta_cache_copy_bits(const brivane_bitwriter* cache_bitwriter, uint64_t bit_offset, uint64_t bit_length,
                                  brivane_bitwriter* bitwriter) {
    BRIVANE_CHECK(cache_bitwriter, 0);
    BRIVANE_CHECK(bitwriter, 0);
    brivane_bitreader bitreader;
    // The reader works directly on the cache writer's memory, so that writer must not grow or
    // change while the copy runs.
    brivane_bitreader_init(&bitreader, brivane_bitwriter_get_data(cache_bitwriter),
                           brivane_bitwriter_get_length(cache_bitwriter));
    brivane_bitreader_seek(&bitreader, bit_offset);
    return brivane_bitwriter_copy(bitwriter, &bitreader, bit_length);
}

brivane_delta_result brivane_delta_cache_write(brivane_delta_cache* delta_cache, brivane_delta_cache_entry* cache_entry,
                                               brivane_bitwriter* bitwriter, const brivane_snapshot* snapshot,
                                               const brivane_snapshot* delta_from) {
    BRIVANE_CHECK(delta_cache, BRIVANE_DELTA_RESULT_FAILURE);
    BRIVANE_CHECK(cache_entry, BRIVANE_DELTA_RESULT_FAILURE);
    BRIVANE_CHECK(bitwriter, BRIVANE_DELTA_RESULT_FAILURE);
    BRIVANE_CHECK(snapshot, BRIVANE_DELTA_RESULT_FAILURE);
    // On a hit these stay as set here: the caller's entry keeps length 0, offset 0 and a failure
    // result, and the real result is the return value alone.
    cache_entry->bit_length = 0;
    cache_entry->bit_offset = 0;
    cache_entry->delta_result = BRIVANE_DELTA_RESULT_FAILURE;
    const uint64_t hash = key_hash(cache_entry);
    const int32_t found = brivane_hash_table_find_first(&delta_cache->entry_table, hash);
    if (found >= 0) {
        const brivane_delta_cache_entry* entry =
            static_cast<const brivane_delta_cache_entry*>(brivane_hash_table_get(&delta_cache->entry_table, found));
        if (!same_key(entry, cache_entry)) {
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Delta cache hash collision");
            return BRIVANE_DELTA_RESULT_FAILURE;
        }
        // The caller's writer may already be partly filled; the payload is appended at its current
        // position, which need not match the alignment it had in the cache.
        if (!brivane_delta_cache_copy_bits(&delta_cache->bitwriter, entry->bit_offset, entry->bit_length, bitwriter)) {
            return BRIVANE_DELTA_RESULT_FAILURE;
        }
        return static_cast<brivane_delta_result>(entry->delta_result);
    }
    brivane_bitwriter* cache_writer = &delta_cache->bitwriter;
    // Taken before the payload is written, so that the length can be found by subtraction: from
    // 1200 to 1450 is 250 bits.
    cache_entry->bit_offset = brivane_bitwriter_tell(cache_writer);
    const brivane_delta_result result = brivane_snapshot_write_entity_payload(
        snapshot, delta_from, cache_entry->entity_index, static_cast<uint32_t>(cache_entry->base_serialization_flags),
        static_cast<uint32_t>(cache_entry->serialization_flags), cache_writer);
    // Nothing is stored for a failed payload. Bits it left in the cache's writer belong to no
    // entry, and the same key is tried afresh next time.
    if (result == BRIVANE_DELTA_RESULT_FAILURE) {
        return result;
    }
    // Pending bits must reach the writer's memory before the copy below, or a later hit, reads
    // them.
    brivane_bitwriter_flush(cache_writer);
    cache_entry->delta_result = result;
    cache_entry->bit_length = brivane_bitwriter_tell(cache_writer) - cache_entry->bit_offset;
    // Stored before the copy, so a caller's writer that turns out to be full does not cost the
    // next client the cached payload.
    if (brivane_hash_table_insert(&delta_cache->entry_table, hash, cache_entry) < 0) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to cache delta");
        return BRIVANE_DELTA_RESULT_FAILURE;
    }
    if (!brivane_delta_cache_copy_bits(cache_writer, cache_entry->bit_offset, cache_entry->bit_length, bitwriter)) {
        return BRIVANE_DELTA_RESULT_FAILURE;
    }
    // The game's own result is passed on, and a later hit returns the same value from the entry.
    return result;
}
