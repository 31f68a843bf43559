// Snapshot deltas: one snapshot as a bit string relative to a base snapshot that the receiver
// holds (or to nothing), and the reader that rebuilds the snapshot from it. Writer and reader are
// two halves of one format; the layout is described at the top of brivane_snapshot_delta.cpp.
//
// The library writes the bookkeeping (player masks, spectating, instant-replay state, scene, entity
// indices, headers, owners, types, event timing, input timing, interpolation offsets); the game
// writes the entity, event and input payloads through its delta callbacks. Entities unchanged
// since a base in which they were dormant cost nothing; the entities common to every client are
// written once per send frame through the common-entities cache.
#ifndef BRIVANE_SNAPSHOT_DELTA_H
#define BRIVANE_SNAPSHOT_DELTA_H

#include "brivane.h"
#include "brivane_array.h"
#include "brivane_snapshot.h"

#include <stdint.h>

struct brivane_common_entities_cache;
struct brivane_delta_cache;

// Results of brivane_snapshot_write_entity_update.
enum brivane_snapshot_entity_update_result {
    BRIVANE_SNAPSHOT_ENTITY_UPDATE_FAILED = 0,
    BRIVANE_SNAPSHOT_ENTITY_UPDATE_NOTHING = 1,  // nothing left on the wire
    BRIVANE_SNAPSHOT_ENTITY_UPDATE_WRITTEN = 2   // a record written
};

// Writes `snapshot` as a delta against `delta_from` (NULL: against nothing). delta_flags:
// brivane_snapshot_delta_flags, which the reader must be given too. The common-entities cache is
// always needed (its list of indices drives the per-client section); the delta cache may be NULL.
// 1 written; 0 failed (a callback failure is logged; a full fixed writer is left to the caller).
int brivane_snapshot_write_delta(const brivane_snapshot* snapshot, brivane_bitwriter* bitwriter,
                                 const brivane_snapshot* delta_from, uint32_t delta_flags,
                                 brivane_common_entities_cache* common_entities_cache,
                                 brivane_delta_cache* delta_cache);

// Resets `snapshot` and fills it from a delta of frame `frame` (a valid frame: the caller checks
// the frame it took from a message) against `delta_from`, which must be the base the writer used.
// The bits are hostile: 1 read; 0 failed with a log line, leaving a partly filled snapshot whose
// frame is still -1.
int brivane_snapshot_read_delta(brivane_snapshot* snapshot, brivane_bitreader* bitreader, brivane_frame_int frame,
                                const brivane_snapshot* delta_from, uint32_t delta_flags);

// The simulated (S) and spectated (T) masks of the snapshot and those of its base (BS, BT) that a
// delta uses, with the delta flags applied. Both halves derive them alike.
struct brivane_snapshot_delta_masks {
    brivane_player_mask simulated;
    brivane_player_mask spectated;
    brivane_player_mask base_simulated;
    brivane_player_mask base_spectated;
};
void brivane_snapshot_delta_get_masks(const brivane_snapshot* snapshot, const brivane_snapshot* delta_from,
                                      uint32_t delta_flags, brivane_snapshot_delta_masks* masks);
// The snapshot's simulated and spectated masks (brivane_snapshot_get_simulated_player_mask and
// _get_spectated_player_mask, with the snapshot's own delta flags), both empty for NULL.
void brivane_snapshot_delta_player_masks(const brivane_snapshot* snapshot, brivane_player_mask* simulated,
                                         brivane_player_mask* spectated);

// brivane_snapshot_get_serialization_flags of entity i (in use) of `entries` for a snapshot with
// this player mask, without the argument checks, for the loops that run once per entity: a view may
// name its source as `entries`, which holds the entity but not the view's players.
inline uint32_t brivane_snapshot_delta_serialization_flags(const brivane_snapshot* entries, int32_t i,
                                                           const brivane_player_mask& player_mask,
                                                           const brivane_player_mask& simulated,
                                                           const brivane_player_mask& spectated) {
    const int32_t owner = entries->entity_owners[i];
    const bool owned = owner >= 0 && owner < BRIVANE_HARD_LIMIT_MAX_PLAYERS;
    uint32_t flags = 0;
    if (owned && ((player_mask.words[0] >> owner) & 1)) {
        flags |= BRIVANE_SERIALIZATION_FLAGS_OWNER_LOCAL;
    }
    if ((entries->entity_prediction_masks[i].words[0] & simulated.words[0]) != 0) {
        flags |= BRIVANE_SERIALIZATION_FLAGS_PREDICTED;
    }
    if (owned && ((spectated.words[0] >> owner) & 1)) {
        flags |= BRIVANE_SERIALIZATION_FLAGS_OWNER_SPECTATED;
    }
    return flags;
}

// One entity record (brivane_snapshot_entity_update_result). The writer of each section calls it
// for every index of the section that is in use in the snapshot or in the base.
int brivane_snapshot_write_entity_update(const brivane_snapshot* snapshot, brivane_bitwriter* bitwriter,
                                         const brivane_snapshot* delta_from,
                                         const brivane_player_mask* simulated_player_mask,
                                         const brivane_player_mask* spectated_player_mask,
                                         const brivane_player_mask* base_simulated_player_mask,
                                         const brivane_player_mask* base_spectated_player_mask, uint32_t delta_flags,
                                         brivane_delta_cache* delta_cache, int32_t entity_index,
                                         int32_t expected_entity_index);

// One side of an entity record: the entity in the snapshot being written, or in the base.
struct brivane_snapshot_entity_side {
    // Type, owner, flags and hash of each slot (a slot of type -1, or NULL, is not in use). A view
    // that leaves its entities in its source may name the source here.
    const brivane_snapshot* entries;
    // The snapshot whose bits (its own, or its source's) the payload reads, with its instant-replay
    // fields for the delta cache's key frames.
    const brivane_snapshot* snapshot;
    uint32_t serialization_flags;  // the entity's, for the receiver, when in use
    bool predicted;                // its prediction mask meets S (or BS); T (or BT) in an instant replay
    const brivane_player_mask* spectated_player_mask;  // T, or BT
};

// One entity record from its two sides (brivane_snapshot_entity_update_result): with_index 0 leaves
// out the record's index bits, for a record body that a caller places after an index of its own.
int brivane_snapshot_write_entity_record(const brivane_shared_configuration* configuration,
                                         const brivane_snapshot_entity_side* now,
                                         const brivane_snapshot_entity_side* base, uint32_t delta_flags,
                                         brivane_delta_cache* delta_cache, int32_t entity_index,
                                         int32_t expected_entity_index, int32_t with_index,
                                         brivane_bitwriter* bitwriter);

// The pieces of a delta around its entity sections, for a writer of those sections of its own:
// sections 1 to 4; an entity section's terminator; a record's index bits; sections 7 to 9, with
// the events of the slots below event_limit and the inputs of the players of input_players (bit p
// for player p; the other players' records must be empty). 1 written, 0 failed.
int brivane_snapshot_delta_write_header(const brivane_snapshot* snapshot, const brivane_snapshot* delta_from,
                                        brivane_bitwriter* bitwriter);
int brivane_snapshot_delta_write_entity_terminator(const brivane_shared_configuration* configuration,
                                                   brivane_bitwriter* bitwriter);
int brivane_snapshot_delta_write_entity_index(const brivane_shared_configuration* configuration,
                                              int32_t entity_index, int32_t expected_entity_index,
                                              brivane_bitwriter* bitwriter);
int brivane_snapshot_delta_write_tail(const brivane_snapshot* snapshot, const brivane_snapshot* delta_from,
                                      uint32_t delta_flags, const brivane_player_mask* simulated_player_mask,
                                      int32_t event_limit, uint64_t input_players, brivane_bitwriter* bitwriter);

// The game's payload of one entity, through the delta cache when one is given. delta_from is NULL
// when the base holds no entity of the same type at the index. The result is the game's, before
// the rule that turns UNCHANGED into CHANGED.
brivane_delta_result brivane_snapshot_write_entity_delta(int32_t entity_index, uint32_t base_serialization_flags,
                                                         uint32_t serialization_flags, brivane_bitwriter* bitwriter,
                                                         const brivane_snapshot* snapshot,
                                                         const brivane_snapshot* delta_from,
                                                         const brivane_player_mask* spectated_player_mask,
                                                         const brivane_player_mask* base_spectated_player_mask,
                                                         brivane_delta_cache* delta_cache);

// The payload written straight into `bitwriter` by entity_write_delta_function, over readers of the
// entity's bits (and the base entity's, when delta_from is given). Used by the delta cache too.
brivane_delta_result brivane_snapshot_write_entity_payload(const brivane_snapshot* snapshot,
                                                           const brivane_snapshot* delta_from, int32_t entity_index,
                                                           uint32_t base_serialization_flags,
                                                           uint32_t serialization_flags, brivane_bitwriter* bitwriter);

// The frame whose server bits a view holds for the entity: the snapshot's frame, or while an
// instant replay is shown the replayed frame (plus the simulation offset for entities that a
// spectated player predicts). The key frames of the delta cache.
brivane_frame_int brivane_snapshot_get_entity_key_frame(const brivane_snapshot* snapshot, int32_t entity_index,
                                                        const brivane_player_mask* spectated_player_mask);

// Reads the records of one entity section (common 1: "Common Entities", 0: "Per-Client
// Entities") into `snapshot`, its bits going to `data_bitwriter`, with the dormant copies of the
// gaps between records. `dormant_common_list` (int32 indices) collects the dormant common entities
// of the first section for the copies of the second. 1 read, 0 failed.
int brivane_snapshot_read_entity_updates(brivane_snapshot* snapshot, brivane_bitwriter* data_bitwriter,
                                         brivane_bitreader* bitreader, const brivane_snapshot* delta_from,
                                         const brivane_player_mask* simulated_player_mask,
                                         const brivane_player_mask* spectated_player_mask,
                                         const brivane_player_mask* base_simulated_player_mask,
                                         const brivane_player_mask* base_spectated_player_mask, uint32_t delta_flags,
                                         brivane_array* dormant_common_list, int32_t common);

// The index a record after `previous_entity_index` is expected to have (costing one bit), or -1.
int32_t brivane_snapshot_get_next_expected_entity_index(const brivane_snapshot* snapshot,
                                                        const brivane_snapshot* delta_from, uint32_t delta_flags,
                                                        int32_t previous_entity_index, int32_t common);

// The expected index as the writer and reader walk a section upward: the same answers as
// brivane_snapshot_get_next_expected_entity_index, in linear time over the whole section.
struct brivane_snapshot_expected_index {
    const brivane_snapshot* delta_from;
    int32_t entity_count;
    int32_t common;
    int32_t dormancy;
    int32_t scanned_from;  // no candidate from here up to `found` (exclusive) qualifies
    int32_t found;         // the first qualifying index at or above scanned_from, -1 none
};
void brivane_snapshot_expected_index_init(brivane_snapshot_expected_index* expected, const brivane_snapshot* snapshot,
                                          const brivane_snapshot* delta_from, uint32_t delta_flags, int32_t common);
int32_t brivane_snapshot_expected_index_next(brivane_snapshot_expected_index* expected, int32_t previous_entity_index);

// Reader: copies the dormant entities of the gap first..last (inclusive) from the base: the entries
// of the dormant common list in the gap (from *list_cursor on), then the base's dormant entities of
// the per-client section. 1, or 0 when the data writer is full or a slot is already filled.
int brivane_snapshot_copy_dormant_entities(brivane_bitwriter* data_bitwriter, brivane_snapshot* snapshot,
                                           const brivane_snapshot* delta_from, const brivane_array* dormant_common_list,
                                           int32_t* list_cursor, int32_t first_entity_index,
                                           int32_t last_entity_index);
// Reader: appends the base's dormant common entities of the gap first..last to the list. 0 when
// the list cannot grow.
int brivane_snapshot_append_dormant_common_entities(const brivane_snapshot* snapshot,
                                                    const brivane_snapshot* delta_from, int32_t first_entity_index,
                                                    int32_t last_entity_index, brivane_array* dormant_common_list);

// Section membership: 1 when the index travels in "Common Entities" (in use with the common test
// true and, in the base, empty or common; or empty and common in the base).
int brivane_snapshot_delta_is_in_common_section(const brivane_snapshot* snapshot, const brivane_snapshot* delta_from,
                                                int32_t entity_index);

// The common-entities test that every part of the delta applies: brivane_snapshot_is_entity_common,
// unless a test has put one of its own in its place (NULL restores it). The library never changes it.
typedef int (*brivane_snapshot_common_test_function)(const brivane_snapshot* snapshot, int32_t entity_index);
void brivane_snapshot_delta_set_common_test(brivane_snapshot_common_test_function function);
int brivane_snapshot_delta_is_entity_common(const brivane_snapshot* snapshot, int32_t entity_index);
// 1 while the library's own test is in place.
int brivane_snapshot_delta_has_default_common_test();

#endif
