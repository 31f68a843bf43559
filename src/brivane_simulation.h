// The simulation: the replicated world of one server or one client. Fixed arrays of entity and
// event slots hold the library's bookkeeping of each slot (type, owner, flags, player masks,
// hash); the state itself lives in the game, which finds it by slot index and moves it in and out
// of snapshots through the callbacks of the shared configuration.
//
// The simulation asks its owner questions while it runs (is a rewind in progress, which players
// are local, is a replay played back, which frame was predicted last). The owner answers through
// a brivane_simulation_owner: a record of functions and a context that the server and the client
// fill in, and that tests fake.
#ifndef BRIVANE_SIMULATION_H
#define BRIVANE_SIMULATION_H

#include "brivane.h"
#include "brivane_hash_table.h"
#include "brivane_input.h"
#include "brivane_string_pool.h"

#include <stdint.h>

struct brivane_snapshot;

// Bits of event_instance_flags.
enum brivane_event_instance_flags {
    BRIVANE_EVENT_INSTANCE_FLAGS_CONFIRMED_NOTIFIED = 1,  // event_confirmed_function has run
    BRIVANE_EVENT_INSTANCE_FLAGS_CONFIRMED = 2,           // spawned on the server or present in a server snapshot
    BRIVANE_EVENT_INSTANCE_FLAGS_HASHED = 4,              // entered in event_index_by_hash
    BRIVANE_EVENT_INSTANCE_FLAGS_PREDICTED = 8,           // spawned by the client's prediction
    BRIVANE_EVENT_INSTANCE_FLAGS_PREDICTED_NOTIFIED = 16  // announced to the game
};

enum brivane_simulation_owner_role {
    BRIVANE_SIMULATION_OWNER_NONE = 0,  // after brivane_simulation_init alone: no callback runs on reset
    BRIVANE_SIMULATION_OWNER_SERVER = 1,
    BRIVANE_SIMULATION_OWNER_CLIENT = 2
};

// What the simulation asks of the server or client that owns it. The owner fills the functions of
// its role and leaves the others NULL; a NULL function answers "no" (0, -1, an empty mask or no
// frame). Every function receives `context` last.
struct brivane_simulation_owner {
    // Both roles: the players whose view this peer's snapshots show. On a server every player slot
    // in use (a bot or a client's player); on a client the players of its joined local players.
    void (*get_player_mask)(brivane_player_mask* player_mask, void* context);
    // Server: 1 while a rewind is in progress, with *player_mask set to the players of the
    // rewound client's local players; 0 when none is.
    int32_t (*get_rewind_player_mask)(brivane_player_mask* player_mask, void* context);
    // Server: a buffer of snapshot_size_bytes that a snapshot build borrows to serialize events
    // (the rewind snapshot's data), or NULL while it holds a rewind in progress.
    uint8_t* (*get_event_scratch_buffer)(void* context);
    // Client: 1 while a replay is played back, with *player set to the player the replay follows
    // (-1 none); 0 otherwise.
    int32_t (*get_replay_spectated_player)(int32_t* player, void* context);
    // Client: the frame of its last predicted_frame_function call; -1 when there is none.
    brivane_frame_int (*get_predicted_frame)(void* context);
    // Client: its interpolation and simulation clocks (events of a replay's spectated player move by
    // their difference).
    void (*get_clocks)(brivane_frame_dbl* interpolation_frame, brivane_frame_dbl* simulation_frame, void* context);
    void* context;
};

// Whether entities are simulated on this peer, as the owner's answers give it at one moment: every
// entity (all 1), or those whose prediction mask shares a player with `mask` (none when empty).
struct brivane_simulated_test {
    int32_t all;
    brivane_player_mask mask;
};

struct brivane_simulation {
    brivane_simulation_owner owner;
    int32_t owner_role;  // brivane_simulation_owner_role
    int32_t* entity_owners;                         // owning player per slot, -1 none
    uint32_t* entity_flags;                         // brivane_entity_flags
    uint64_t* entity_hashes;                        // content hash, 0 when not computed
    brivane_player_mask* entity_prediction_masks;   // players whose clients predict the entity
    brivane_player_mask* entity_send_masks;         // players who receive it
    int32_t* entity_types;                          // type index, -1 marks a free slot
    uint64_t* event_hashes;                         // identity hash, 0 when not computed
    brivane_hash_table event_index_by_hash;         // int32 event slots by identity hash, capacity max_events
    uint32_t* event_instance_flags;                 // brivane_event_instance_flags
    brivane_player_mask* event_prediction_masks;
    brivane_player_mask* event_send_masks;
    brivane_frame_int* event_spawn_frames;          // -1 for a free slot
    int32_t* event_types;                           // -1 marks a free slot
    brivane_frame_dbl frame_dbl;                    // fractional frame of the locally simulated world
    brivane_frame_dbl interpolation_frame;          // frame at which remote state is shown, -1.0 none
    brivane_frame_int frame;                        // the frame being simulated
    brivane_input_view inputs;                      // each player's current and previous input
    int32_t instant_replay_context_entity_index;    // -1 none
    int32_t instant_replay_frame_offset;            // 0 live; below 0: replayed frame minus live frame
    int32_t instant_replay_index;                   // saved replay slot shown, -1 none
    int32_t instant_replay_simulation_frame_offset; // extra frames for spectated players' predicted entities
    int32_t scene;                                  // -1 none
    const brivane_shared_configuration* shared_configuration;  // the owner's copy; NULL after shutdown
    int32_t simulating;                             // 1 while simulate_frame_function runs
    int32_t* spectated_players;                     // per player: the player it spectates, -1 none
    brivane_string_pool* string_pools;              // one per registered pool; NULL when there are none
    int32_t string_pool_count;
    // While a build, load or interpolation visits the entities (brivane_simulated_scope): the answers
    // of brivane_simulation_is_entity_simulated_internal and of
    // brivane_simulation_does_entity_have_simulated_state, taken once from the owner.
    int32_t simulated_tests_active;
    brivane_simulated_test simulated_test;
    brivane_simulated_test simulated_state_test;
};

// For its lifetime, the simulation answers which entities it simulates from the owner's answers
// taken when it was made, instead of asking the owner again for every entity; then what held
// before holds again (scopes nest). A build, load or interpolation opens one around its visit of
// the entities: the owner's answers do not change inside it. A simulation without an owner role
// keeps asking (and reporting) as before.
class brivane_simulated_scope {
public:
    explicit brivane_simulated_scope(brivane_simulation* simulation);
    ~brivane_simulated_scope();
    brivane_simulated_scope(const brivane_simulated_scope&) = delete;
    brivane_simulated_scope& operator=(const brivane_simulated_scope&) = delete;

private:
    brivane_simulation* simulation_;
    int32_t active_;
    brivane_simulated_test test_;
    brivane_simulated_test state_test_;
};

// Allocates every array (a failure is reported with the field's expression, frees what was made
// and returns 0: the owner must then fail its own creation) and resets. No owner: no callback runs
// until brivane_simulation_init_server or _init_client has set one.
int brivane_simulation_init(brivane_simulation* simulation, const brivane_shared_configuration* shared_configuration);
int brivane_simulation_init_server(brivane_simulation* simulation,
                                   const brivane_shared_configuration* shared_configuration,
                                   const brivane_simulation_owner* owner);
int brivane_simulation_init_client(brivane_simulation* simulation,
                                   const brivane_shared_configuration* shared_configuration,
                                   const brivane_simulation_owner* owner);
// With an owner: destroys every event (highest slot first), then every entity, through the game's
// callbacks. Then the empty world at frame 0.
void brivane_simulation_reset(brivane_simulation* simulation);
// Destroys everything through the callbacks and frees every array; a second shutdown does nothing.
void brivane_simulation_shutdown(brivane_simulation* simulation);

int brivane_simulation_is_server(const brivane_simulation* simulation);
int brivane_simulation_is_client(const brivane_simulation* simulation);

// 1 spawned, 0 refused (logged, except a client that predicts for no local player).
int brivane_simulation_spawn_entity_at_index(brivane_simulation* simulation, int32_t entity_type_index,
                                             int32_t entity_index, int32_t owner_player_index);
void brivane_simulation_destroy_event(brivane_simulation* simulation, int32_t event_index);
// XXH64 seeded with the game's seed over the spawn frame and the type. 1, or 0 when the game's
// event_hash_function fails.
int brivane_simulation_get_event_hash(brivane_simulation* simulation, int32_t event_index, uint64_t* hash);
// Enters every event not yet entered under its identity hash; an event whose hash is taken, or
// cannot be computed, is destroyed with a log line.
void brivane_simulation_merge_predicted_events(brivane_simulation* simulation);
// 1 when an entity with this prediction mask is simulated on this peer.
int brivane_simulation_is_entity_simulated_internal(brivane_simulation* simulation,
                                                    const brivane_player_mask* prediction_mask);
// 1 when the two masks share a player.
int brivane_entity_mask_is_relevant(const brivane_shared_configuration* shared_configuration,
                                    const brivane_player_mask* entity_mask, const brivane_player_mask* player_mask);

// The owner's answers, with the NULL defaults applied.
void brivane_simulation_get_player_mask(brivane_simulation* simulation, brivane_player_mask* player_mask);
// Client: the players of player_mask (its joined local players) that spectate themselves, and the
// players that those local players spectate (as the simulation's spectated_players say).
void brivane_simulation_get_self_spectating_player_mask(brivane_simulation* simulation,
                                                        brivane_player_mask* player_mask);
void brivane_simulation_get_local_spectated_player_mask(brivane_simulation* simulation,
                                                        brivane_player_mask* player_mask);
// Of the players in `players`: those whose spectated_players entry is themselves, and the players
// they spectate.
void brivane_simulation_derive_spectating_masks(const brivane_player_mask* players, const int32_t* spectated_players,
                                                int32_t player_count, brivane_player_mask* self_spectating,
                                                brivane_player_mask* spectated);
// Server: 1 while a rewind is in progress.
int brivane_simulation_is_rewound(brivane_simulation* simulation);
// Client: 1 while a replay is played back (with its spectated player, -1 none, when asked).
int brivane_simulation_is_replay_playing(brivane_simulation* simulation, int32_t* spectated_player);
brivane_frame_int brivane_simulation_get_predicted_frame(brivane_simulation* simulation);
uint8_t* brivane_simulation_get_event_scratch_buffer(brivane_simulation* simulation);

// The input view (the exported getters are declared in brivane.h). -1 and -1.0 on a bad player.
brivane_frame_int brivane_simulation_get_input_frame(brivane_simulation* simulation, int32_t player_index);
brivane_frame_dbl brivane_simulation_get_input_interpolation_frame(brivane_simulation* simulation,
                                                                   int32_t player_index);
void brivane_simulation_set_input(brivane_simulation* simulation, int32_t player_index, const brivane_input* input);
void brivane_simulation_set_previous_input(brivane_simulation* simulation, int32_t player_index,
                                           const brivane_input* input);

// The string pool update block (layout beside the pools): the strings of each pool beyond the
// count the receiver already holds (known_counts, one per registered pool). 1 written, 0 failed.
int brivane_simulation_write_string_pool_updates(brivane_simulation* simulation, brivane_bitwriter* bitwriter,
                                                 const int32_t* known_counts);
// Reads a block from a peer into the pools: 1 read, 0 for a malformed block (logged).
int brivane_simulation_read_string_pool_string(brivane_simulation* simulation, brivane_bitreader* bitreader);

// Loading and interpolating snapshots: brivane_snapshot_load_flags choose the entities. Each
// returns 1, or 0 when a game callback failed or no event slot was free (what was loaded before
// stays). The entity list is used when it is not NULL and its count is 1 or more; otherwise every
// slot is visited.
int brivane_simulation_load_snapshot(brivane_simulation* simulation, const brivane_snapshot* snapshot,
                                     uint32_t load_flags, const int32_t* entity_indices, int32_t entity_count);
// The same without snapshot_loaded_function.
int brivane_simulation_load_snapshot_no_callback(brivane_simulation* simulation, const brivane_snapshot* snapshot,
                                                 uint32_t load_flags, const int32_t* entity_indices,
                                                 int32_t entity_count);
int brivane_simulation_load_snapshot_entity(brivane_simulation* simulation, const brivane_snapshot* snapshot,
                                            uint32_t load_flags, const brivane_player_mask* simulated_player_mask,
                                            const brivane_player_mask* spectated_player_mask, int32_t entity_index);
int brivane_simulation_interpolate_snapshots(brivane_simulation* simulation, const brivane_snapshot* snapshot_a,
                                             const brivane_snapshot* snapshot_b, float t, uint32_t load_flags,
                                             const int32_t* entity_indices, int32_t entity_count);
int brivane_simulation_interpolate_entity(brivane_simulation* simulation, const brivane_snapshot* snapshot_a,
                                          const brivane_snapshot* snapshot_b, float t, uint32_t load_flags,
                                          const brivane_player_mask* simulated_player_mask_a,
                                          const brivane_player_mask* simulated_player_mask_b,
                                          const brivane_player_mask* spectated_player_mask_a,
                                          const brivane_player_mask* spectated_player_mask_b, int32_t entity_index);
// Brings the snapshot's events into the world; one the world already holds under the same
// identity hash (a predicted one) is confirmed and takes the snapshot's state instead.
int brivane_simulation_load_events(brivane_simulation* simulation, const brivane_snapshot* snapshot,
                                   int32_t spectated_player_events);

#endif
