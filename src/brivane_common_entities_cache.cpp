// The common-entities cache. Entry key: XXH64 (seed 0) over the snapshot's frame and the base's
// frame (each the frame plus its instant-replay frame offset, 4 bytes least significant first, -1
// without a base) and the base's identity (8 bytes, least significant first). Two bases of one
// frame that are different snapshots (a full baseline and a ring view) never share a section: under
// dormancy their sections differ.
#include "brivane_common_entities_cache.h"

#include "brivane_bitwriter.h"
#include "brivane_delta_cache.h"
#include "brivane_frame.h"
#include "brivane_log.h"
#include "brivane_player_mask.h"
#include "brivane_snapshot.h"
#include "brivane_snapshot_delta.h"
#include "brivane_snapshot_delta_fanout.h"

#include <xxhash.h>

namespace {

// Writes the part of a snapshot delta that clients can share and collects the indices of the
// entities left to each client's own part. On a miss the section goes into the cache's growing bit
// writer, an entry records where its bits and its index list lie, and the bits are then copied to
// the caller; a hit goes straight to the copy. With caching off the section goes directly into the
// caller's writer, while the index list still lands in the cache's array. Entries are offsets into
// that shared storage, so table, writer and array have to be emptied together.
const int kKeyBytes = 16;

// Adds the replay offset so that a replayed snapshot is keyed by its shifted frame: frame 500 with
// an offset of 20 gives 520.
int32_t key_frame(const brivane_snapshot* snapshot) {
    return brivane_frame_int_add(snapshot->frame, snapshot->instant_replay_frame_offset).raw_value;
}

// The snapshot whose content the base carries: views of one server snapshot share it.
uint64_t base_identity(const brivane_snapshot* delta_from) {
    if (!delta_from) {
        // No address is null, so 0 cannot be mistaken for a real base.
        return 0;
    }
    // Two views with one source yield the same address and can share a section. An address names a
    // snapshot only while that snapshot lives, so entries must be dropped by a reset before it
    // goes away.
    const brivane_snapshot* holder = delta_from->source_snapshot ? delta_from->source_snapshot : delta_from;
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(holder));
}

uint64_t key_hash(const brivane_common_entities_cache_entry* entry) {
    uint8_t bytes[kKeyBytes];
    // The casts through uint32_t keep a frame of -1 to four 0xFF bytes. Neither delta_flags nor
    // the snapshot's address is in the key, so writes between two resets that agree on frames and
    // base must also agree on those.
    const uint64_t values[3] = {static_cast<uint32_t>(entry->frame), static_cast<uint32_t>(entry->base_frame),
                                entry->base_identity};
    const int sizes[3] = {4, 4, 8};
    for (int v = 0, at = 0; v < 3; v++) {
        for (int i = 0; i < sizes[v]; i++) {
            // Shifting fixes the byte order on any machine: frame 0x01020304 is hashed as 04 03 02
            // 01. The sizes add up to 4 + 4 + 8 = kKeyBytes, so the whole array is filled.
            bytes[at++] = static_cast<uint8_t>(values[v] >> (8 * i));
        }
    }
    return XXH64(bytes, sizeof(bytes), 0);
}

// Writes the section's records and terminator into `target`, appending the other indices to the
// cache's list.
bool write_section(brivane_common_entities_cache* cache, const brivane_snapshot* snapshot, brivane_bitwriter* target,
                   const brivane_snapshot* delta_from, uint32_t delta_flags, brivane_delta_cache* delta_cache) {
    const int32_t entities = snapshot->shared_configuration->max_entities;
    // Common records are written alike for every client: with empty player masks.
    const brivane_player_mask none = brivane_player_mask_none();
    brivane_snapshot_expected_index expected;
    brivane_snapshot_expected_index_init(&expected, snapshot, delta_from, delta_flags, 1);
    // Starting from -1 asks for the first expected index, before any entity has been written.
    int32_t expected_index = brivane_snapshot_expected_index_next(&expected, -1);
    for (int32_t i = 0; i < entities; i++) {
        // An entity outside the common section leaves only its index behind, in ascending order,
        // and does not move expected_index.
        if (!brivane_snapshot_delta_is_in_common_section(snapshot, delta_from, i)) {
            int32_t* index = static_cast<int32_t*>(brivane_array_append(&cache->client_entity_indices));
            if (!index) {
                brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to cache common entities");
                return false;
            }
            *index = i;
            continue;
        }
        const int result = brivane_snapshot_write_entity_update(snapshot, target, delta_from, &none, &none, &none, &none,
                                                                delta_flags, delta_cache, i, expected_index);
        if (result == BRIVANE_SNAPSHOT_ENTITY_UPDATE_FAILED) {
            return false;
        }
        // Only a record that was really written moves the expected index on; an entity that
        // produced none leaves it for the next one to be measured against.
        if (result == BRIVANE_SNAPSHOT_ENTITY_UPDATE_WRITTEN) {
            expected_index = brivane_snapshot_expected_index_next(&expected, i);
        }
    }
    // The index range begins at -1, one below the first entity, so the terminator cannot be read
    // as an entity: with 100 entities it runs from -1 to 99.
    return brivane_bitwriter_write_bit_0(target) && brivane_bitwriter_write_int32(target, -1, -1, entities - 1);
}

}  // namespace

void brivane_common_entities_cache_init(brivane_common_entities_cache* cache,
                                        const brivane_shared_configuration* shared_configuration) {
    BRIVANE_CHECK(cache, );
    brivane_array_init(&cache->client_entity_indices, sizeof(int32_t));
    brivane_bitwriter_init_dynamic_with_configuration(&cache->bitwriter, 0, shared_configuration);
    brivane_hash_table_init(&cache->entry_table, sizeof(brivane_common_entities_cache_entry));
    cache->configuration = shared_configuration;
    cache->fanout = nullptr;
}

void brivane_common_entities_cache_reset(brivane_common_entities_cache* cache) {
    BRIVANE_CHECK(cache, );
    // The three stores go together: an entry kept past this point would refer to bits and indices
    // that later writes overwrite.
    brivane_array_set_count(&cache->client_entity_indices, 0);
    brivane_bitwriter_set_length(&cache->bitwriter, 0);
    brivane_hash_table_clear(&cache->entry_table);
    brivane_snapshot_delta_fanout_reset(cache->fanout);
}

void brivane_common_entities_cache_shutdown(brivane_common_entities_cache* cache) {
    BRIVANE_CHECK(cache, );
    brivane_snapshot_delta_fanout_destroy(cache->fanout);
    cache->fanout = nullptr;
    brivane_hash_table_shutdown(&cache->entry_table);
    brivane_bitwriter_shutdown(&cache->bitwriter);
    brivane_array_shutdown(&cache->client_entity_indices);
}

brivane_snapshot_delta_fanout* brivane_common_entities_cache_get_fanout(brivane_common_entities_cache* cache) {
    BRIVANE_CHECK(cache, nullptr);
    // A failed creation leaves the pointer null, so the next call tries again. Without a
    // configuration the answer stays null.
    if (!cache->fanout && cache->configuration) {
        cache->fanout = brivane_snapshot_delta_fanout_create(cache->configuration);
    }
    return cache->fanout;
}

int brivane_common_entities_cache_write(brivane_common_entities_cache* cache, const brivane_snapshot* snapshot,
                                        brivane_bitwriter* bitwriter, const brivane_snapshot* delta_from,
                                        uint32_t delta_flags, brivane_delta_cache* delta_cache,
                                        const int32_t** client_entity_indices, uint32_t* client_entity_count) {
    BRIVANE_CHECK(cache, 0);
    BRIVANE_CHECK(snapshot, 0);
    BRIVANE_CHECK(bitwriter, 0);
    BRIVANE_CHECK(client_entity_indices, 0);
    BRIVANE_CHECK(client_entity_count, 0);
    const brivane_shared_configuration* configuration = snapshot->shared_configuration;
    const bool capture = brivane_bitwriter_capture_is_active(bitwriter) != 0;
    // Logging and capture need the records to be written for real, into the caller's own writer,
    // so both switch the copying off.
    const bool caching = (configuration->feature_flags & BRIVANE_FEATURE_FLAGS_COMMON_ENTITIES_CACHE) &&
                         !(configuration->debug_flags & BRIVANE_DEBUG_FLAGS_SNAPSHOT_LOGGING) && !capture;
    brivane_common_entities_cache_entry key = {};
    key.frame = key_frame(snapshot);
    key.base_frame = delta_from ? key_frame(delta_from) : -1;
    key.base_identity = base_identity(delta_from);
    const uint64_t hash = key_hash(&key);
    const int32_t found = caching ? brivane_hash_table_find_first(&cache->entry_table, hash) : -1;
    if (capture) {
        brivane_bitwriter_capture_scope_begin(bitwriter, "Common Entities");
    }
    brivane_common_entities_cache_entry entry = key;
    bool ok = true;
    if (found < 0) {
        // The positions are taken before anything is appended. A section that fails halfway leaves
        // bits and indices behind, but no entry names them and the next section starts after them.
        const uint64_t start = brivane_bitwriter_tell(&cache->bitwriter);
        const int32_t first = brivane_array_get_count(&cache->client_entity_indices);
        ok = write_section(cache, snapshot, caching ? &cache->bitwriter : bitwriter, delta_from, delta_flags,
                           delta_cache);
        // The copy below reads the writer's memory, so the last bits have to be there before the
        // section is measured and used.
        brivane_bitwriter_flush(&cache->bitwriter);
        entry.bit_length = brivane_bitwriter_tell(&cache->bitwriter) - start;
        entry.bit_offset = start;
        entry.client_entity_count =
            static_cast<uint32_t>(brivane_array_get_count(&cache->client_entity_indices) - first);
        entry.client_entity_offset = static_cast<uint32_t>(first);
        if (ok && caching && brivane_hash_table_insert(&cache->entry_table, hash, &entry) < 0) {
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to cache common entities");
            ok = false;
        }
    } else {
        entry = *static_cast<const brivane_common_entities_cache_entry*>(
            brivane_hash_table_get(&cache->entry_table, found));
        // The table finds entries by hash alone. Comparing the key fields turns a collision into a
        // failed write instead of another base's section.
        if (entry.frame != key.frame || entry.base_frame != key.base_frame || entry.base_identity != key.base_identity) {
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Common entities cache hash collision");
            ok = false;
        }
    }
    if (ok && caching) {
        // A fresh section takes this path too: with caching on, write_section has filled only the
        // cache's writer.
        ok = brivane_delta_cache_copy_bits(&cache->bitwriter, entry.bit_offset, entry.bit_length, bitwriter) != 0;
    }
    // Failures above set `ok` instead of returning, so that a scope once begun is also ended.
    if (capture) {
        brivane_bitwriter_capture_scope_end(bitwriter);
    }
    if (!ok) {
        return 0;
    }
    // Read only now, because appending may have moved the array. It may have no memory yet when no
    // index was ever added; the pointer is then null and the count 0.
    const int32_t* indices = static_cast<const int32_t*>(static_cast<const void*>(cache->client_entity_indices.entries));
    *client_entity_indices = indices ? indices + entry.client_entity_offset : nullptr;
    *client_entity_count = entry.client_entity_count;
    return 1;
}
