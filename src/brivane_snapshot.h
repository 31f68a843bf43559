// Snapshots: one frame of a simulation in serialized form. The bit strings of the game's entities
// (and, on the server, of its events) lie one after another in one buffer; per-slot bookkeeping
// (type, owner, flags, player masks, content hash, offset and size in bits) lies beside them, with
// each player's input of the frame, whom each player spectates, the scene and the instant-replay
// state. Rings, per-client views, baselines, the rewind snapshot, saved instant replays and render
// snapshots are all snapshots. Everything is allocated at init and keeps its size.
#ifndef BRIVANE_SNAPSHOT_H
#define BRIVANE_SNAPSHOT_H

#include "brivane.h"
#include "brivane_input.h"

#include <stdint.h>

struct brivane_simulation;

// Which entities a build or a load takes (the same values serve both).
enum brivane_snapshot_load_flags {
    BRIVANE_SNAPSHOT_LOAD_FLAGS_EVENTS = 1,                 // build: events and inputs (server only)
    BRIVANE_SNAPSHOT_LOAD_FLAGS_INTERPOLATED_ENTITIES = 2,  // entities this peer does not simulate
    BRIVANE_SNAPSHOT_LOAD_FLAGS_PREDICTED_ONLY = 4,         // load: only entities someone predicts
    BRIVANE_SNAPSHOT_LOAD_FLAGS_SIMULATED_ENTITIES = 8,     // entities this peer simulates
    BRIVANE_SNAPSHOT_LOAD_FLAGS_ALL_ENTITIES = 10
};

// How a snapshot delta was written and read; never on the wire, so both ends pass the same value.
// A read snapshot keeps its flags, which shape its simulated and spectated player masks.
enum brivane_snapshot_delta_flags {
    BRIVANE_SNAPSHOT_DELTA_FLAGS_ALL_SPECTATED = 1,          // every player counts as spectated
    BRIVANE_SNAPSHOT_DELTA_FLAGS_INPUTS = 2,                 // the inputs section is present
    BRIVANE_SNAPSHOT_DELTA_FLAGS_INTERPOLATION_OFFSETS = 4,  // the interpolation offsets section is present
    BRIVANE_SNAPSHOT_DELTA_FLAGS_NO_SIMULATED_PLAYERS = 8,   // the receiver simulates no player
    BRIVANE_SNAPSHOT_DELTA_FLAGS_DORMANCY = 16               // dormant entities of the base may be skipped
};

struct brivane_snapshot {
    uint8_t* data;                               // snapshot_size_bytes
    uint32_t* entity_flags;                      // brivane_entity_flags
    uint64_t* entity_hashes;                     // content hash, 0 when not computed
    int32_t* entity_offsets;                     // bit offset in data (or source_snapshot's), -1 none
    int32_t* entity_owners;                      // -1 none
    brivane_player_mask* entity_prediction_masks;
    brivane_player_mask* entity_send_masks;
    int32_t* entity_sizes;                       // bits
    int32_t* entity_types;                       // -1: slot empty
    int32_t* event_offsets;                      // -1: slot empty
    brivane_player_mask* event_prediction_masks;
    brivane_player_mask* event_send_masks;
    int32_t* event_sizes;                        // bits
    brivane_frame_int* event_spawn_frames;
    int32_t* event_types;                        // -1 none
    brivane_frame_dbl frame_dbl;                 // -1.0 none
    brivane_input* inputs;                       // per player; frame above 2^28 - 1 marks an empty record
    brivane_frame_dbl interpolation_frame;       // -1.0 none
    brivane_player_mask player_mask;             // the players whose view this is
    const brivane_shared_configuration* shared_configuration;  // not owned
    uint64_t data_length_bits;
    const brivane_snapshot* source_snapshot;     // holds the entity bit strings of a per-client view
    int32_t* spectated_players;                  // per player, -1 none
    uint32_t delta_flags;                        // with which it was read; 0 for a built snapshot
    brivane_frame_int frame;                     // -1 none
    int32_t instant_replay_context_entity_index;
    int32_t instant_replay_frame_offset;
    int32_t instant_replay_index;
    int32_t instant_replay_simulation_frame_offset;
    int32_t scene;
};

// Allocates everything (a failure is reported with the field's expression, frees what was made and
// returns 0) and resets.
int brivane_snapshot_init(brivane_snapshot* snapshot, const brivane_shared_configuration* shared_configuration);
void brivane_snapshot_reset(brivane_snapshot* snapshot);
// Resets what a build without events fills with this list (every slot without one): the fields
// that are not per slot, the players' entries and the listed slots. After a build into a reset
// snapshot it leaves the snapshot as brivane_snapshot_reset does, at the cost of the list.
void brivane_snapshot_reset_entities(brivane_snapshot* snapshot, const int32_t* entity_indices, int32_t entity_count);
// Frees everything; a second shutdown does nothing.
void brivane_snapshot_shutdown(brivane_snapshot* snapshot);

// Serializes the simulation's frame. build_flags: brivane_snapshot_load_flags. 1 built; 0 failed
// (logged), leaving a partly filled snapshot whose frame is still -1.
int brivane_snapshot_build(brivane_snapshot* snapshot, brivane_simulation* simulation, uint32_t build_flags,
                           const int32_t* entity_indices, int32_t entity_count);
// The same, for a snapshot that is reset already (brivane_snapshot_reset, or
// brivane_snapshot_reset_entities after the last such build): only its fields that are not per
// slot and the players' entries are reset first, not every slot. With events it is a full build.
int brivane_snapshot_build_into_empty(brivane_snapshot* snapshot, brivane_simulation* simulation, uint32_t build_flags,
                                      const int32_t* entity_indices, int32_t entity_count);
// One slot of a build: 1 added or skipped, 0 failed.
int brivane_snapshot_add_entity(brivane_snapshot* snapshot, brivane_simulation* simulation,
                                brivane_bitwriter* bitwriter, const brivane_player_mask* simulated_player_mask,
                                const brivane_player_mask* spectated_player_mask, uint32_t build_flags,
                                int32_t entity_index);
// 1 with the hash (0 without entity hashing, never 0 with it); 0 when the entity's bits cannot be
// read (logged).
int brivane_snapshot_calculate_entity_hash(const brivane_snapshot* snapshot, int32_t entity_index, uint64_t* hash);
// Refused (reported) when dest was made for a configuration of other sizes.
void brivane_snapshot_copy(brivane_snapshot* dest, const brivane_snapshot* source);
// 1 when both snapshots have the same numbers of entities, events and players and the same buffer.
int brivane_snapshot_same_layout(const brivane_snapshot* a, const brivane_snapshot* b);
// The player's input with its reader at the start, or NULL for an empty record.
brivane_input* brivane_snapshot_get_input(brivane_snapshot* snapshot, int32_t player_index);
// Fills a player's input record with a copy of the bits; the record's writer grows when they do
// not fit. 0 when it cannot grow (logged), with the record left empty.
int brivane_snapshot_set_input(brivane_snapshot* snapshot, int32_t player_index, brivane_frame_int frame,
                               brivane_frame_dbl interpolation_frame, const uint8_t* data, uint64_t length_bits);
uint32_t brivane_snapshot_get_serialization_flags(const brivane_snapshot* snapshot, int32_t entity_index,
                                                  const brivane_player_mask* simulated_player_mask,
                                                  const brivane_player_mask* spectated_player_mask);
// The players that the receiving client simulates itself, and those whose view the snapshot shows.
void brivane_snapshot_get_simulated_player_mask(const brivane_snapshot* snapshot, brivane_player_mask* player_mask);
void brivane_snapshot_get_spectated_player_mask(const brivane_snapshot* snapshot, brivane_player_mask* player_mask);
// 1 when the entity travels in the section that is written once for all clients.
int brivane_snapshot_is_entity_common(const brivane_snapshot* snapshot, int32_t entity_index);

#endif
