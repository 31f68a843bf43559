// The common-entities cache: clients whose deltas run between the same snapshot frame and the same
// base get the same "Common Entities" section, so the server writes it once per send frame and
// copies it into every further delta that needs it. It also always produces the list of entity
// indices that the delta writer walks in its per-client section, cached or not.
#ifndef BRIVANE_COMMON_ENTITIES_CACHE_H
#define BRIVANE_COMMON_ENTITIES_CACHE_H

#include "brivane.h"
#include "brivane_array.h"
#include "brivane_hash_table.h"

#include <stdint.h>

struct brivane_delta_cache;
struct brivane_snapshot;
struct brivane_snapshot_delta_fanout;

struct brivane_common_entities_cache_entry {
    uint64_t bit_length;            // the section in bits, records and terminator included
    uint64_t bit_offset;            // where it begins in the cache's writer
    uint32_t client_entity_count;   // per-client indices of the section
    uint32_t client_entity_offset;  // index of the first of them in client_entity_indices
    int32_t frame;                  // key: snapshot frame plus its instant-replay frame offset
    int32_t base_frame;             // key: the same for the base, -1 without a base
    // Key: which base. Bases of one frame may differ in content (a client's full baseline and
    // another's ring view of the same frame differ in dormancy), so the key names the snapshot
    // whose bits the base carries: its source snapshot, or the base itself; 0 without a base.
    uint64_t base_identity;
};

struct brivane_common_entities_cache {
    brivane_bitwriter bitwriter;        // growing, with the configuration: the cached sections
    brivane_hash_table entry_table;     // of brivane_common_entities_cache_entry
    brivane_array client_entity_indices;  // int32: the per-client lists of every section since the reset
    // The send frame's fan-out writer of client updates, made on first use and reset with the cache.
    const brivane_shared_configuration* configuration;
    brivane_snapshot_delta_fanout* fanout;
};

// Nothing is allocated until the first write.
void brivane_common_entities_cache_init(brivane_common_entities_cache* cache,
                                        const brivane_shared_configuration* shared_configuration);
// Forgets every entry and list, keeping the memory.
void brivane_common_entities_cache_reset(brivane_common_entities_cache* cache);
void brivane_common_entities_cache_shutdown(brivane_common_entities_cache* cache);
// The fan-out writer that lives with the cache (brivane_snapshot_delta_fanout.h), made on first use;
// NULL when memory runs out.
brivane_snapshot_delta_fanout* brivane_common_entities_cache_get_fanout(brivane_common_entities_cache* cache);
// Writes the "Common Entities" section of the delta of `snapshot` against `delta_from` into
// `bitwriter` (from the cache when it holds the key) and hands back the per-client entity indices,
// valid until the next write through the cache. 1 done, 0 failed (logged, except a full writer).
int brivane_common_entities_cache_write(brivane_common_entities_cache* cache, const brivane_snapshot* snapshot,
                                        brivane_bitwriter* bitwriter, const brivane_snapshot* delta_from,
                                        uint32_t delta_flags, brivane_delta_cache* delta_cache,
                                        const int32_t** client_entity_indices, uint32_t* client_entity_count);

#endif
