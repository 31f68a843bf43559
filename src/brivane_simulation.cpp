// The simulation: slots of entities and events, spawning and destroying them, events' identity
// hashes and their index, the owner's questions, inputs, scenes and string pools; then loading
// snapshots into the world and interpolating it between two snapshots.
//
// A slot is in use exactly when its type is 0 or more. Slot searches are linear from index 0.
// Nothing here allocates after initialisation: the event index has room for every event slot.
#include "brivane_simulation.h"

#include "brivane_bitreader.h"
#include "brivane_frame.h"
#include "brivane_log.h"
#include "brivane_player_mask.h"
#include "brivane_registry.h"
#include "brivane_snapshot.h"

#include <string.h>

namespace {

// Stands for "no frame": free event slots hold it, and the frame questions return it when there is
// no simulation or no owner to answer them.
const brivane_frame_int kNoFrame = {-1};
const brivane_frame_dbl kNoFrameDbl = {-1.0};

// The texts handed to brivane_assert by the two index checks, so that every caller reports a bad
// index with the same words.
const char* const kEntityIndexCheck = "entity_index >= 0 && entity_index < simulation->shared_configuration->max_entities";
const char* const kEventIndexCheck = "event_index >= 0 && event_index < simulation->shared_configuration->max_events";

// These three are numbers of slots, not of live entities, events or players. The arrays of the
// simulation are allocated with them, so they bound every index.
int32_t entity_count(const brivane_simulation* simulation) { return simulation->shared_configuration->max_entities; }
int32_t event_count(const brivane_simulation* simulation) { return simulation->shared_configuration->max_events; }
int32_t player_count(const brivane_simulation* simulation) { return simulation->shared_configuration->max_players; }
void* user_data(const brivane_simulation* simulation) { return simulation->shared_configuration->user_data; }
const brivane_registry* registry(const brivane_simulation* simulation) {
    return simulation->shared_configuration->registry;
}

// Tests the range and nothing else: a free slot passes, so callers that need a live entity must
// look at its type as well.
bool entity_in_range(const brivane_simulation* simulation, int32_t entity_index) {
    return entity_index >= 0 && entity_index < entity_count(simulation);
}

// The range check of the functions that report a bad entity or event index.
bool entity_index_checked(const brivane_simulation* simulation, int32_t entity_index, const char* function) {
    if (!entity_in_range(simulation, entity_index)) {
        // The caller hands in its own name, because __func__ here would name this helper instead
        // of the function that got the bad index.
        brivane_assert(kEntityIndexCheck, function, __FILE__, __LINE__);
        return false;
    }
    return true;
}

// The twin of entity_index_checked for events. With max_events 0, which is a valid setting, no
// index passes.
bool event_index_checked(const brivane_simulation* simulation, int32_t event_index, const char* function) {
    if (event_index < 0 || event_index >= event_count(simulation)) {
        brivane_assert(kEventIndexCheck, function, __FILE__, __LINE__);
        return false;
    }
    return true;
}

// With this feature on, loading and interpolating take equal hashes as equal state and skip the
// game's callbacks for that entity.
bool hashing_enabled(const brivane_simulation* simulation) {
    return (simulation->shared_configuration->feature_flags & BRIVANE_FEATURE_FLAGS_ENTITY_HASHING) != 0;
}

// The range is tested first because a replay without a spectated player is given as -1, which must
// count as held by no mask.
bool mask_holds(const brivane_player_mask* mask, int32_t player_index) {
    return player_index >= 0 && player_index < BRIVANE_HARD_LIMIT_MAX_PLAYERS &&
           brivane_player_mask_is_set(mask, player_index);
}

// The full wipe used by brivane_simulation_reset. It calls no game callback and, unlike
// destroy_entity_slot, also forgets the teleport bit, the prediction mask and the hash.
void clear_entity_slot(brivane_simulation* simulation, int32_t entity_index) {
    simulation->entity_flags[entity_index] = 0;
    simulation->entity_hashes[entity_index] = 0;
    simulation->entity_owners[entity_index] = -1;
    simulation->entity_prediction_masks[entity_index] = brivane_player_mask_none();
    simulation->entity_send_masks[entity_index] = brivane_player_mask_all();
    simulation->entity_types[entity_index] = -1;
}

// Does not touch the event index. A caller must first remove the slot's entry, or clear the whole
// table as the reset does, because the stored hash that leads to the entry is set to 0 here.
void clear_event_slot(brivane_simulation* simulation, int32_t event_index) {
    simulation->event_hashes[event_index] = 0;
    simulation->event_instance_flags[event_index] = 0;
    simulation->event_prediction_masks[event_index] = brivane_player_mask_none();
    simulation->event_send_masks[event_index] = brivane_player_mask_all();
    simulation->event_spawn_frames[event_index] = kNoFrame;
    simulation->event_types[event_index] = -1;
}

// A used slot ends: the game's callback, then a free slot that keeps its teleport bit, prediction
// mask and hash.
void destroy_entity_slot(brivane_simulation* simulation, int32_t entity_index) {
    // Called while the slot is still in use, so the game can still ask for the entity's owner or
    // flags from inside the callback.
    simulation->shared_configuration->entity_destroy_function(entity_index, user_data(simulation));
    // The teleport bit has to survive because the next spawn in this slot flips it. Clearing it
    // here could give the old and the new entity the same bit, and two snapshots around the change
    // would then be blended into each other.
    simulation->entity_flags[entity_index] &= BRIVANE_ENTITY_FLAGS_TELEPORTED;
    simulation->entity_owners[entity_index] = -1;
    simulation->entity_send_masks[entity_index] = brivane_player_mask_all();
    simulation->entity_types[entity_index] = -1;
}

// Events go before entities, so an event's destroy callback still finds the entities in place.
// Both loops run from the last slot down to the first.
void destroy_everything(brivane_simulation* simulation) {
    for (int32_t event_index = event_count(simulation) - 1; event_index >= 0; event_index--) {
        brivane_simulation_destroy_event(simulation, event_index);
    }
    for (int32_t entity_index = entity_count(simulation) - 1; entity_index >= 0; entity_index--) {
        // destroy_entity_slot does not check for itself that the slot is in use, whereas
        // brivane_simulation_destroy_event in the loop above does.
        if (simulation->entity_types[entity_index] >= 0) {
            destroy_entity_slot(simulation, entity_index);
        }
    }
}

// Serves the shutdown and also an initialisation that stopped half way. In the second case the
// members not reached yet are still zero from the memset in brivane_simulation_init.
void free_arrays(brivane_simulation* simulation) {
    brivane_free_and_clear(&simulation->entity_owners);
    brivane_free_and_clear(&simulation->entity_flags);
    brivane_free_and_clear(&simulation->entity_hashes);
    brivane_free_and_clear(&simulation->entity_prediction_masks);
    brivane_free_and_clear(&simulation->entity_send_masks);
    brivane_free_and_clear(&simulation->entity_types);
    brivane_free_and_clear(&simulation->event_hashes);
    brivane_hash_table_shutdown(&simulation->event_index_by_hash);
    brivane_free_and_clear(&simulation->event_instance_flags);
    brivane_free_and_clear(&simulation->event_prediction_masks);
    brivane_free_and_clear(&simulation->event_send_masks);
    brivane_free_and_clear(&simulation->event_spawn_frames);
    brivane_free_and_clear(&simulation->event_types);
    brivane_input_view_shutdown(&simulation->inputs);
    brivane_free_and_clear(&simulation->spectated_players);
    // The pools get the pointer and the count by value, so both members have to be reset by hand
    // afterwards.
    brivane_string_pools_destroy(simulation->string_pools, simulation->string_pool_count);
    simulation->string_pools = nullptr;
    simulation->string_pool_count = 0;
}

// On failure it returns at once and keeps what it has allocated so far; brivane_simulation_init
// then releases everything through free_arrays. The assertion texts name brivane_simulation_init
// because that is the function the game called.
bool allocate_arrays(brivane_simulation* simulation) {
    const char* const kInit = "brivane_simulation_init";
    const int32_t entities = entity_count(simulation);
    const int32_t events = event_count(simulation);
    const int32_t players = player_count(simulation);
    if (!brivane_alloc_array(&simulation->entity_flags, entities, "simulation->entity_flags", kInit) ||
        !brivane_alloc_array(&simulation->entity_hashes, entities, "simulation->entity_hashes", kInit) ||
        !brivane_alloc_array(&simulation->entity_owners, entities, "simulation->entity_owners", kInit) ||
        !brivane_alloc_array(&simulation->entity_prediction_masks, entities, "simulation->entity_prediction_masks", kInit) ||
        !brivane_alloc_array(&simulation->entity_send_masks, entities, "simulation->entity_send_masks", kInit) ||
        !brivane_alloc_array(&simulation->entity_types, entities, "simulation->entity_types", kInit) ||
        !brivane_alloc_array(&simulation->event_hashes, events, "simulation->event_hashes", kInit)) {
        return false;
    }
    // max_events may be 0, and then the index is left without capacity; no event slot exists that
    // could be entered in it.
    if (events > 0) {
        brivane_hash_table_set_capacity(&simulation->event_index_by_hash, events);
        // The call's success is read from the capacity it left behind. It must equal the number of
        // event slots, since enter_event counts on room for all of them.
        if (simulation->event_index_by_hash.capacity != events) {
            brivane_assert("simulation->event_index_by_hash", "brivane_simulation_init", __FILE__, __LINE__);
            return false;
        }
    }
    if (!brivane_alloc_array(&simulation->event_instance_flags, events, "simulation->event_instance_flags", kInit) ||
        !brivane_alloc_array(&simulation->event_prediction_masks, events, "simulation->event_prediction_masks", kInit) ||
        !brivane_alloc_array(&simulation->event_send_masks, events, "simulation->event_send_masks", kInit) ||
        !brivane_alloc_array(&simulation->event_spawn_frames, events, "simulation->event_spawn_frames", kInit) ||
        !brivane_alloc_array(&simulation->event_types, events, "simulation->event_types", kInit)) {
        return false;
    }
    brivane_input_view_init(&simulation->inputs, players);
    // As with the event index, success is judged by the state left behind: a view that could not
    // be set up does not have the expected player count.
    if (simulation->inputs.player_count != players) {
        return false;  // reported by the input view
    }
    if (!brivane_alloc_array(&simulation->spectated_players, players, "simulation->spectated_players", kInit)) {
        return false;
    }
    // A registry without string pools leaves the pointer null and the count 0, as the memset set
    // them, and that is a complete initialisation.
    const int32_t pools = brivane_registry_string_pools_count(registry(simulation));
    if (pools > 0) {
        simulation->string_pools = brivane_string_pools_create(registry(simulation));
        if (!simulation->string_pools) {
            return false;  // reported by the pools
        }
        // Set before the pools are examined, so that if one of them turns out empty below,
        // free_arrays destroys the whole array with the right count.
        simulation->string_pool_count = pools;
        // A pool whose own allocations failed (reported by the pool) is kept by the pools as an
        // empty one; the simulation counts it as a failed initialisation.
        for (int32_t i = 0; i < pools; i++) {
            const brivane_string_pool* pool = &simulation->string_pools[i];
            if (pool->max_strings < 1 || pool->string_count < 1 ||
                pool->string_hash_table.capacity < pool->max_strings) {
                return false;
            }
        }
    }
    return true;
}

// The event slot entered under the hash, or -1.
int32_t find_entered_event(const brivane_simulation* simulation, uint64_t hash) {
    // Looking at the first match is enough. Events are entered only after this function found
    // nothing under their hash, so a hash has at most one entry.
    const int32_t item = brivane_hash_table_find_first(&simulation->event_index_by_hash, hash);
    if (item < 0) {
        return -1;
    }
    return *static_cast<const int32_t*>(brivane_hash_table_get(&simulation->event_index_by_hash, item));
}

// event_hashes must already hold the event's hash, because the entry is filed under it. The HASHED
// flag set at the end records that an entry exists; brivane_simulation_destroy_event relies on it
// to know that there is one to remove, and merging relies on it to pass over the event.
void enter_event(brivane_simulation* simulation, int32_t event_index) {
    if (brivane_hash_table_insert(&simulation->event_index_by_hash, simulation->event_hashes[event_index],
                                  &event_index) < 0) {
        // The index was made with room for every event slot, so this cannot happen.
        brivane_assert("brivane_hash_table_insert( &simulation->event_index_by_hash ) >= 0", __func__, __FILE__,
                       __LINE__);
        return;
    }
    simulation->event_instance_flags[event_index] |= BRIVANE_EVENT_INSTANCE_FLAGS_HASHED;
}

// Must run before clear_event_slot, which zeroes the hash that the search starts from. It compares
// the stored slot index instead of trusting the hash alone, so that another slot's entry under the
// same hash would be left in place.
void remove_entered_event(brivane_simulation* simulation, int32_t event_index) {
    brivane_hash_table* table = &simulation->event_index_by_hash;
    for (int32_t item = brivane_hash_table_find_first(table, simulation->event_hashes[event_index]); item >= 0;
         item = brivane_hash_table_find_next(table, item)) {
        if (*static_cast<const int32_t*>(brivane_hash_table_get(table, item)) == event_index) {
            brivane_hash_table_remove_item(table, item);
            return;
        }
    }
    // Reached only when a slot carries the HASHED flag but the index has no entry for it, which
    // means the two have come apart.
    brivane_assert("brivane_hash_table_remove_hash( &simulation->event_index_by_hash, hash )", __func__, __FILE__,
                   __LINE__);
}

// The callback is optional; validation does not ask for it, so it is tested on every call.
void call_snapshot_loaded(const brivane_simulation* simulation) {
    if (simulation->shared_configuration->snapshot_loaded_function) {
        simulation->shared_configuration->snapshot_loaded_function(user_data(simulation));
    }
}

// The simulation and a snapshot made for the same numbers of slots and players.
bool snapshot_fits(const brivane_simulation* simulation, const brivane_snapshot* snapshot) {
    const brivane_shared_configuration* a = simulation->shared_configuration;
    const brivane_shared_configuration* b = snapshot->shared_configuration;
    // Two different configurations are accepted when the three counts agree, because those are the
    // lengths of the arrays that loading walks in parallel. Other settings may differ: the readers
    // are opened with the snapshot's own configuration and data length.
    return a && b &&
           (a == b || (a->max_entities == b->max_entities && a->max_events == b->max_events &&
                       a->max_players == b->max_players));
}

// What the read and interpolate callbacks are told of the receiver.
uint32_t serialization_flags(const brivane_simulation* simulation, const brivane_snapshot* snapshot,
                             int32_t entity_index, const brivane_player_mask* simulated_player_mask,
                             const brivane_player_mask* spectated_player_mask) {
    // A server needs no masks to answer, which is why snapshot_masks may leave them empty there.
    if (brivane_simulation_is_server(simulation)) {
        return BRIVANE_SERIALIZATION_FLAGS_AUTHORITATIVE;
    }
    return brivane_snapshot_get_serialization_flags(snapshot, entity_index, simulated_player_mask,
                                                    spectated_player_mask);
}

// A reader over the snapshot's bits, standing at a bit string that starts at `offset`.
void open_reader(brivane_bitreader* bitreader, const brivane_snapshot* snapshot, int32_t offset) {
    brivane_bitreader_init_with_configuration(bitreader, snapshot->data, snapshot->data_length_bits,
                                              snapshot->shared_configuration);
    // A negative offset means there is no bit string. The reader is then placed at the end of the
    // data, so a callback that tries to read finds no bits left.
    brivane_bitreader_seek(bitreader, offset >= 0 ? static_cast<uint64_t>(offset) : snapshot->data_length_bits);
}

// The game's callbacks must read an entity's or event's bits to their end.
void check_entity_read_end(const brivane_bitreader* bitreader, const brivane_snapshot* snapshot,
                           int32_t entity_index, const char* expression, const char* function) {
    // Reports a mismatch but does not fail the load. The cast keeps the position because the
    // largest allowed snapshot, INT32_MAX / 8 bytes, has fewer bits than an int32_t can count.
    if (static_cast<int32_t>(brivane_bitreader_tell(bitreader)) !=
        snapshot->entity_offsets[entity_index] + snapshot->entity_sizes[entity_index]) {
        brivane_assert(expression, function, __FILE__, __LINE__);
    }
}

// Used by brivane_simulation_load_events alone, so the function name in the report is fixed
// instead of passed in.
void check_event_read_end(const brivane_bitreader* bitreader, const brivane_snapshot* snapshot, int32_t event_index) {
    if (static_cast<int32_t>(brivane_bitreader_tell(bitreader)) !=
        snapshot->event_offsets[event_index] + snapshot->event_sizes[event_index]) {
        brivane_assert(
            "(int32_t)brivane_bitreader_tell( &bitreader ) == snapshot->event_offsets[snapshot_event_index] + "
            "snapshot->event_sizes[snapshot_event_index]",
            "brivane_simulation_load_events", __FILE__, __LINE__);
    }
}

// The local entity is simulated here: in use, loaded, and simulated by this peer.
bool local_entity_simulated(brivane_simulation* simulation, int32_t entity_index) {
    // The NOT_LOADED test matters after a load of simulated entities that left this one out: its
    // state does not belong to the loaded frame, so it counts as not simulated until a later load
    // brings it in.
    return simulation->entity_types[entity_index] >= 0 &&
           (simulation->entity_flags[entity_index] & BRIVANE_ENTITY_FLAGS_NOT_LOADED) == 0 &&
           brivane_simulation_does_entity_have_simulated_state(simulation, entity_index);
}

bool snapshot_entity_simulated(brivane_simulation* simulation, const brivane_snapshot* snapshot,
                               int32_t entity_index) {
    // Asks with the prediction mask stored in the snapshot, not the local one, so it tells what
    // this peer would do with the entity once it is loaded. Within a brivane_simulated_scope the
    // answer comes from the stored test.
    return brivane_simulation_is_entity_simulated_internal(simulation,
                                                           &snapshot->entity_prediction_masks[entity_index]) != 0;
}

// A point between two frames at t: the fractional frames when a's is valid, else the whole frames.
brivane_frame_dbl blend_frames(brivane_frame_dbl a, brivane_frame_dbl b, brivane_frame_int a_frame,
                               brivane_frame_int b_frame, float t, const char* b_check) {
    // With a at 10.0, b at 12.0 and t 0.25 the result is 10.0 + 0.25 x 2.0 = 10.5.
    if (brivane_frame_dbl_valid(a)) {
        if (brivane_frame_dbl_valid(b)) {
            return brivane_frame_dbl_add(a, static_cast<double>(t) * brivane_frame_dbl_diff(b, a));
        }
        // Reports b's missing fractional frame and then goes on with the whole frames, so a usable
        // clock still comes out if those are valid.
        brivane_assert(b_check, "brivane_simulation_interpolate_snapshots", __FILE__, __LINE__);
    }
    // If either whole frame is missing too, there is nothing to blend and the caller stores "no
    // frame".
    if (!brivane_frame_int_valid(a_frame) || !brivane_frame_int_valid(b_frame)) {
        return kNoFrameDbl;
    }
    return brivane_frame_dbl_add(brivane_frame_int_to_dbl(a_frame),
                                 static_cast<double>(t) * brivane_frame_int_diff(b_frame, a_frame));
}

// The owner's answers, with the defaults of a missing function.
int32_t ask_rewind_player_mask(const brivane_simulation* simulation, brivane_player_mask* mask) {
    // Cleared before the owner is asked, so that a missing function gives an empty mask together
    // with the answer 0, which means not rewound.
    brivane_player_mask_clear_all(mask);
    return simulation->owner.get_rewind_player_mask
               ? simulation->owner.get_rewind_player_mask(mask, simulation->owner.context)
               : 0;
}

// The players' simulated and spectated masks of a snapshot, on a client; empty on a server.
void snapshot_masks(const brivane_simulation* simulation, const brivane_snapshot* snapshot,
                    brivane_player_mask* simulated_player_mask, brivane_player_mask* spectated_player_mask) {
    brivane_player_mask_clear_all(simulated_player_mask);
    brivane_player_mask_clear_all(spectated_player_mask);
    if (brivane_simulation_is_client(simulation)) {
        brivane_snapshot_get_simulated_player_mask(snapshot, simulated_player_mask);
        brivane_snapshot_get_spectated_player_mask(snapshot, spectated_player_mask);
    }
}

// Asked for every entity a build or load visits: the masks' one word is tested in place.
bool test_passes(const brivane_simulated_test& test, const brivane_player_mask* prediction_mask) {
    // The all case is the server that is not rewound: it simulates every entity, even one whose
    // prediction mask is empty. In any other case the entity must share at least one player with
    // the mask, so an empty mask lets nothing pass.
    return test.all || (prediction_mask->words[0] & test.mask.words[0]) != 0;
}

// The owner's answers now, as brivane_simulation_is_entity_simulated_internal (internal) and
// brivane_simulation_does_entity_have_simulated_state (state) give them. Only for a server or a
// client.
void take_simulated_tests(brivane_simulation* simulation, brivane_simulated_test* internal,
                          brivane_simulated_test* state) {
    // This must give the same answers as the unscoped paths of the two functions named above; a
    // rule changed in one place has to be changed in the other, or entities behave differently
    // inside and outside a load.
    internal->all = 0;
    brivane_player_mask_clear_all(&internal->mask);
    if (brivane_simulation_is_server(simulation)) {
        // A rewound server simulates only what the rewound players predict, a server that is not
        // rewound simulates everything. Both tests are alike on a server, as it plays no replay.
        internal->all = ask_rewind_player_mask(simulation, &internal->mask) ? 0 : 1;
        *state = *internal;
        return;
    }
    int32_t replay_player = -1;
    const bool replay = brivane_simulation_is_replay_playing(simulation, &replay_player) != 0;
    // While an instant replay is shown the offset is negative, the mask stays empty and no entity
    // passes as simulated.
    if (simulation->instant_replay_frame_offset >= 0) {
        if (!replay) {
            brivane_simulation_get_self_spectating_player_mask(simulation, &internal->mask);
        } else if (replay_player >= 0 && replay_player < BRIVANE_HARD_LIMIT_MAX_PLAYERS) {
            // A player outside the range is ignored and leaves the mask empty, the same "no" that
            // mask_holds gives.
            brivane_player_mask_set(&internal->mask, replay_player);
        }
    }
    *state = *internal;
    // In a replay the two tests part. With player 3 spectated, the first test passes entities
    // predicted for player 3, while the second passes none: the replay shows recorded state and
    // nothing is simulated here.
    if (replay) {
        brivane_player_mask_clear_all(&state->mask);
    }
}

}  // namespace

// Asks the owner once and stores the answers in the simulation, so that a loop over all entities
// does not ask again for each. The values found on entry are kept for the destructor, which makes
// nesting possible. Since the answers are frozen, create the scope only after setting what they
// depend on: the instant replay offset and the spectated players.
brivane_simulated_scope::brivane_simulated_scope(brivane_simulation* simulation)
    : simulation_(simulation),
      active_(simulation->simulated_tests_active),
      test_(simulation->simulated_test),
      state_test_(simulation->simulated_state_test) {
    // Without an owner there is nobody to ask, so the simulation's stored tests stay as they were.
    if (!brivane_simulation_is_server(simulation) && !brivane_simulation_is_client(simulation)) {
        return;
    }
    // Asked with any scope around this one put aside.
    simulation->simulated_tests_active = 0;
    take_simulated_tests(simulation, &simulation->simulated_test, &simulation->simulated_state_test);
    // Switched on only when both tests are complete, as any question asked from now on is answered
    // from them.
    simulation->simulated_tests_active = 1;
}

// Puts back the state from before the constructor, including that of a scope around this one. As a
// destructor it also covers the early return of a load that fails in the middle of its loop.
brivane_simulated_scope::~brivane_simulated_scope() {
    simulation_->simulated_tests_active = active_;
    simulation_->simulated_test = test_;
    simulation_->simulated_state_test = state_test_;
}

// ------------------------------------------------------------------------------------------------
// Lifecycle

int brivane_simulation_init(brivane_simulation* simulation, const brivane_shared_configuration* shared_configuration) {
    BRIVANE_CHECK(simulation, 0);
    BRIVANE_CHECK(shared_configuration, 0);
    // Everything the record held is dropped without being freed, so a simulation that is already
    // initialised must be shut down first.
    memset(simulation, 0, sizeof(*simulation));
    simulation->owner_role = BRIVANE_SIMULATION_OWNER_NONE;
    simulation->instant_replay_context_entity_index = -1;
    simulation->instant_replay_index = -1;
    simulation->instant_replay_simulation_frame_offset = -1;
    simulation->instant_replay_frame_offset = 0;
    // Only the pointer is kept. The configuration, and the registry and callbacks it refers to,
    // must stay in place until the simulation is shut down.
    simulation->shared_configuration = shared_configuration;
    // The table stores slot indices as its values, hence the element size. It is prepared before
    // the allocations because free_arrays shuts it down on failure too.
    brivane_hash_table_init(&simulation->event_index_by_hash, sizeof(int32_t));
    if (!allocate_arrays(simulation)) {
        free_arrays(simulation);
        // With no configuration set, a later brivane_simulation_shutdown returns without touching
        // anything, so a failed initialisation needs no clean-up by the caller.
        simulation->shared_configuration = nullptr;
        return 0;
    }
    // Writes -1 into every type. Until then the slots have no meaning, and a type of 0 would
    // already count as a slot in use.
    brivane_simulation_reset(simulation);
    return 1;
}

namespace {

// The owner is stored after brivane_simulation_init because that function clears the whole record.
// It also means that the reset inside it still sees no owner and calls no destroy callbacks. The
// owner record is copied, but its context pointer must stay valid for as long as questions are
// asked.
int init_with_owner(brivane_simulation* simulation, const brivane_shared_configuration* shared_configuration,
                    const brivane_simulation_owner* owner, int32_t role) {
    BRIVANE_CHECK(owner, 0);
    if (!brivane_simulation_init(simulation, shared_configuration)) {
        return 0;
    }
    simulation->owner = *owner;
    simulation->owner_role = role;
    return 1;
}

}  // namespace

// The server role sends the questions about rewinding and the event scratch buffer to the owner.
// Questions about replays and the predicted frame get their default answers without the owner
// being asked.
int brivane_simulation_init_server(brivane_simulation* simulation,
                                   const brivane_shared_configuration* shared_configuration,
                                   const brivane_simulation_owner* owner) {
    return init_with_owner(simulation, shared_configuration, owner, BRIVANE_SIMULATION_OWNER_SERVER);
}

// The client role is the reverse of the server's: the owner is asked about replays and the
// predicted frame, is never asked whether it is rewound, and gives no event scratch buffer.
int brivane_simulation_init_client(brivane_simulation* simulation,
                                   const brivane_shared_configuration* shared_configuration,
                                   const brivane_simulation_owner* owner) {
    return init_with_owner(simulation, shared_configuration, owner, BRIVANE_SIMULATION_OWNER_CLIENT);
}

void brivane_simulation_reset(brivane_simulation* simulation) {
    BRIVANE_CHECK(simulation, );
    BRIVANE_CHECK(simulation->shared_configuration, );
    // During initialisation the role is still NONE and the type arrays have not been filled, so
    // destroying by type would call the game for slots that never held anything.
    if (simulation->owner_role != BRIVANE_SIMULATION_OWNER_NONE) {
        destroy_everything(simulation);
    }
    simulation->frame = brivane_frame_int{0};
    simulation->frame_dbl = brivane_frame_dbl{0.0};
    simulation->interpolation_frame = kNoFrameDbl;
    simulation->scene = -1;
    simulation->simulating = 0;
    simulation->instant_replay_context_entity_index = -1;
    simulation->instant_replay_frame_offset = 0;
    simulation->instant_replay_index = -1;
    simulation->instant_replay_simulation_frame_offset = -1;
    for (int32_t entity_index = 0; entity_index < entity_count(simulation); entity_index++) {
        clear_entity_slot(simulation, entity_index);
    }
    // clear_event_slot leaves the index alone, so all entries are dropped together here, before
    // the hashes of the slots go.
    brivane_hash_table_clear(&simulation->event_index_by_hash);
    for (int32_t event_index = 0; event_index < event_count(simulation); event_index++) {
        clear_event_slot(simulation, event_index);
    }
    brivane_input_view_reset(&simulation->inputs);
    for (int32_t player_index = 0; player_index < player_count(simulation); player_index++) {
        // -1 means that the player spectates nobody.
        simulation->spectated_players[player_index] = -1;
    }
    brivane_string_pools_clear(simulation->string_pools, simulation->string_pool_count);
}

void brivane_simulation_shutdown(brivane_simulation* simulation) {
    BRIVANE_CHECK(simulation, );
    // No configuration means a failed initialisation or an earlier shutdown, so a second call does
    // nothing.
    if (!simulation->shared_configuration) {
        return;
    }
    // Must come before the arrays are freed and the configuration is dropped: the game's destroy
    // callbacks are reached through the configuration, and the types that say which slots are in
    // use lie in the arrays.
    destroy_everything(simulation);
    free_arrays(simulation);
    simulation->shared_configuration = nullptr;
}

int brivane_simulation_is_server(const brivane_simulation* simulation) {
    return simulation && simulation->owner_role == BRIVANE_SIMULATION_OWNER_SERVER;
}

int brivane_simulation_is_client(const brivane_simulation* simulation) {
    return simulation && simulation->owner_role == BRIVANE_SIMULATION_OWNER_CLIENT;
}

// ------------------------------------------------------------------------------------------------
// The owner's questions

void brivane_simulation_get_player_mask(brivane_simulation* simulation, brivane_player_mask* player_mask) {
    // The output is checked and cleared before the simulation is looked at, so a caller reads an
    // empty mask even when the simulation is null or the owner has no function for this.
    BRIVANE_CHECK(player_mask, );
    brivane_player_mask_clear_all(player_mask);
    BRIVANE_CHECK(simulation, );
    if (simulation->owner.get_player_mask) {
        simulation->owner.get_player_mask(player_mask, simulation->owner.context);
    }
}

// Two sets come out of one pass. With players 0 and 1 in the mask, a count of 4 and
// spectated_players {0, 2, -1, -1}, spectated becomes {0, 2} and self_spectating {0}. Both outputs
// are cleared first, so neither may be the same mask as players.
void brivane_simulation_derive_spectating_masks(const brivane_player_mask* players, const int32_t* spectated_players,
                                                int32_t player_count, brivane_player_mask* self_spectating,
                                                brivane_player_mask* spectated) {
    brivane_player_mask_clear_all(self_spectating);
    brivane_player_mask_clear_all(spectated);
    for (int32_t player_index = 0; player_index < player_count; player_index++) {
        const int32_t target = spectated_players[player_index];
        // Players outside the mask are skipped, and so are targets of -1 or beyond the count,
        // which would otherwise set a bit for a player that does not exist.
        if (!brivane_player_mask_is_set(players, player_index) || target < 0 || target >= player_count) {
            continue;
        }
        brivane_player_mask_set(spectated, target);
        if (target == player_index) {
            brivane_player_mask_set(self_spectating, player_index);
        }
    }
}

// Derived anew on each call from the owner's player mask and spectated_players, so the answer
// follows a snapshot load that replaced that array. The spectated set is worked out along the way
// and dropped.
void brivane_simulation_get_self_spectating_player_mask(brivane_simulation* simulation,
                                                        brivane_player_mask* player_mask) {
    BRIVANE_CHECK(player_mask, );
    brivane_player_mask_clear_all(player_mask);
    BRIVANE_CHECK(simulation, );
    brivane_player_mask local;
    brivane_player_mask spectated;
    brivane_simulation_get_player_mask(simulation, &local);
    brivane_simulation_derive_spectating_masks(&local, simulation->spectated_players, player_count(simulation),
                                               player_mask, &spectated);
}

// The same derivation as for the self spectating mask with the roles of the outputs swapped. A
// player who watches himself is in both sets.
void brivane_simulation_get_local_spectated_player_mask(brivane_simulation* simulation,
                                                        brivane_player_mask* player_mask) {
    BRIVANE_CHECK(player_mask, );
    brivane_player_mask_clear_all(player_mask);
    BRIVANE_CHECK(simulation, );
    brivane_player_mask local;
    brivane_player_mask self_spectating;
    brivane_simulation_get_player_mask(simulation, &local);
    brivane_simulation_derive_spectating_masks(&local, simulation->spectated_players, player_count(simulation),
                                               &self_spectating, player_mask);
}

// Only the owner's yes or no is used here; the mask of rewound players is dropped. A client always
// gets 0.
int brivane_simulation_is_rewound(brivane_simulation* simulation) {
    BRIVANE_CHECK(simulation, 0);
    brivane_player_mask mask;
    return brivane_simulation_is_server(simulation) && ask_rewind_player_mask(simulation, &mask);
}

int brivane_simulation_is_replay_playing(brivane_simulation* simulation, int32_t* spectated_player) {
    BRIVANE_CHECK(simulation, 0);
    int32_t player = -1;
    int32_t playing = 0;
    if (brivane_simulation_is_client(simulation) && simulation->owner.get_replay_spectated_player) {
        playing = simulation->owner.get_replay_spectated_player(&player, simulation->owner.context);
    }
    // The player is passed on only while a replay plays. Otherwise the caller reads -1, whatever
    // the owner wrote, and may pass null when it does not care.
    if (spectated_player) {
        *spectated_player = playing ? player : -1;
    }
    return playing ? 1 : 0;
}

// Anything but a client gets an invalid frame. Callers test for that:
// brivane_simulation_spawn_event then refuses to spawn on a client, and
// brivane_simulation_get_frame_type answers RESIMULATED.
brivane_frame_int brivane_simulation_get_predicted_frame(brivane_simulation* simulation) {
    BRIVANE_CHECK(simulation, kNoFrame);
    if (!brivane_simulation_is_client(simulation) || !simulation->owner.get_predicted_frame) {
        return kNoFrame;
    }
    return simulation->owner.get_predicted_frame(simulation->owner.context);
}

uint8_t* brivane_simulation_get_event_scratch_buffer(brivane_simulation* simulation) {
    BRIVANE_CHECK(simulation, nullptr);
    // Only a server has this buffer, so callers on other peers must expect null.
    if (!brivane_simulation_is_server(simulation) || !simulation->owner.get_event_scratch_buffer) {
        return nullptr;
    }
    return simulation->owner.get_event_scratch_buffer(simulation->owner.context);
}

// One shared player is enough. An entity with an empty mask is therefore relevant to nobody.
int brivane_entity_mask_is_relevant(const brivane_shared_configuration* shared_configuration,
                                    const brivane_player_mask* entity_mask, const brivane_player_mask* player_mask) {
    return !brivane_player_mask_is_intersection_empty(entity_mask, player_mask);
}

// The rule for who simulates an entity, given its prediction mask. A server simulates everything,
// or while rewound only what the rewound players predict. A client simulates nothing while an
// instant replay is shown, in a replay what is predicted for the spectated player, and otherwise
// what is predicted for local players who spectate themselves. take_simulated_tests holds the same
// rule in stored form.
int brivane_simulation_is_entity_simulated_internal(brivane_simulation* simulation,
                                                    const brivane_player_mask* prediction_mask) {
    BRIVANE_CHECK(simulation, 0);
    BRIVANE_CHECK(prediction_mask, 0);
    // Inside a scope the owner is not asked again, which keeps all entities of one load under the
    // same answers.
    if (simulation->simulated_tests_active) {
        return test_passes(simulation->simulated_test, prediction_mask) ? 1 : 0;
    }
    if (brivane_simulation_is_server(simulation)) {
        brivane_player_mask rewound;
        // Not rewound means the present frame, where the server has authority over every entity
        // whatever its mask says.
        if (!ask_rewind_player_mask(simulation, &rewound)) {
            return 1;
        }
        return brivane_entity_mask_is_relevant(simulation->shared_configuration, prediction_mask, &rewound);
    }
    if (!brivane_simulation_is_client(simulation)) {
        brivane_assert("simulation->client", __func__, __FILE__, __LINE__);
        return 0;
    }
    if (simulation->instant_replay_frame_offset < 0) {
        return 0;
    }
    int32_t replay_player = -1;
    if (brivane_simulation_is_replay_playing(simulation, &replay_player)) {
        // A replay without a valid spectated player gives -1 here, and mask_holds turns that into
        // "not simulated".
        return mask_holds(prediction_mask, replay_player) ? 1 : 0;
    }
    // A local player who watches somebody else does not count, so the entities predicted for such
    // a player are interpolated like the rest.
    brivane_player_mask self_spectating;
    brivane_simulation_get_self_spectating_player_mask(simulation, &self_spectating);
    return brivane_entity_mask_is_relevant(simulation->shared_configuration, prediction_mask, &self_spectating);
}

// ------------------------------------------------------------------------------------------------
// Entities

int32_t brivane_simulation_spawn_entity(brivane_simulation* simulation, int32_t entity_type_index,
                                        int32_t owner_player_index) {
    BRIVANE_CHECK(simulation, -1);
    // Checked before a slot is looked for, so that the log gives the real reason. Without it the
    // spawn would still be refused further down, but without a message.
    if (brivane_simulation_is_rewound(simulation)) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to spawn entity because the simulation is currently rewound. Simulation must be restored "
                    "before entities can be spawned.");
        return -1;
    }
    // Takes the lowest free slot and tries only that one. If
    // brivane_simulation_spawn_entity_at_index refuses it, the result is -1 without a look at
    // later slots.
    for (int32_t entity_index = 0; entity_index < entity_count(simulation); entity_index++) {
        if (simulation->entity_types[entity_index] < 0) {
            return brivane_simulation_spawn_entity_at_index(simulation, entity_type_index, entity_index,
                                                            owner_player_index)
                       ? entity_index
                       : -1;
        }
    }
    brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                "Failed to spawn entity because the maximum number of entities are already in use");
    return -1;
}

// Fills the slot's bookkeeping and nothing more: entity_create_function is not called, that
// happens only when an entity is created by loading a snapshot. The caller sets up the game's own
// state for the entity afterwards. Each refusal leaves the slot unchanged.
int brivane_simulation_spawn_entity_at_index(brivane_simulation* simulation, int32_t entity_type_index,
                                             int32_t entity_index, int32_t owner_player_index) {
    BRIVANE_CHECK(simulation, 0);
    const int32_t type_count = brivane_registry_entity_types_count(registry(simulation));
    if (entity_type_index < 0 || entity_type_index >= type_count) {
        if (entity_type_index >= type_count) {
            brivane_assert(
                "entity_type_index < brivane_registry_entity_types_count( simulation->shared_configuration->registry )",
                __func__, __FILE__, __LINE__);
        }
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Cannot spawn an entity with type index %d because it is not valid", entity_type_index);
        return 0;
    }
    // Has to come before the test for an occupied slot, which uses the index to read entity_types.
    if (!entity_in_range(simulation, entity_index)) {
        brivane_assert(entity_index < 0 ? "entity_index >= 0"
                                        : "entity_index < simulation->shared_configuration->max_entities",
                       __func__, __FILE__, __LINE__);
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Cannot spawn entity at invalid entity index %d", entity_index);
        return 0;
    }
    if (simulation->entity_types[entity_index] >= 0) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Cannot spawn entity at entity index %d because another entity already exists at that index",
                    entity_index);
        return 0;
    }
    // A client predicts what it spawns for every player; a server's entities are predicted by none
    // until the game says otherwise.
    const brivane_player_mask prediction_mask = brivane_simulation_is_client(simulation) ? brivane_player_mask_all() : brivane_player_mask_none();
    // Refuses without a log message. The empty mask of a server passes only when it is not
    // rewound. The full mask of a client fails while an instant replay is shown, when no local
    // player spectates itself, or in a replay that has no spectated player.
    if (!brivane_simulation_is_entity_simulated_internal(simulation, &prediction_mask)) {
        return 0;
    }
    // A player index that is out of range is not an error: the entity is spawned without an owner.
    const bool owner_valid = owner_player_index >= 0 && owner_player_index < player_count(simulation);
    simulation->entity_owners[entity_index] = owner_valid ? owner_player_index : -1;
    simulation->entity_send_masks[entity_index] = brivane_player_mask_all();
    // Flipping the kept bit tells this entity apart from the last one in the slot. If the old
    // entity had the bit at 1, the new one has 0, and brivane_simulation_interpolate_entity,
    // finding 1 in one snapshot and 0 in the next, does not blend between them even when both have
    // the same type.
    simulation->entity_flags[entity_index] ^= BRIVANE_ENTITY_FLAGS_TELEPORTED;
    simulation->entity_prediction_masks[entity_index] = prediction_mask;
    simulation->entity_types[entity_index] = entity_type_index;
    return 1;
}

void brivane_simulation_destroy_entity(brivane_simulation* simulation, int32_t entity_index) {
    BRIVANE_CHECK(simulation, );
    // The range is checked first because the second test indexes the array. A bad index is
    // reported, whereas destroying a free slot quietly does nothing, so the callback runs once per
    // entity.
    if (!entity_index_checked(simulation, entity_index, __func__) || simulation->entity_types[entity_index] < 0) {
        return;
    }
    destroy_entity_slot(simulation, entity_index);
}

void brivane_simulation_entity_teleported(brivane_simulation* simulation, int32_t entity_index) {
    BRIVANE_CHECK(simulation, );
    if (entity_index_checked(simulation, entity_index, __func__)) {
        // The bit is a toggle: what counts is that it differs between two snapshots, not its
        // value. Two calls between the same two snapshots bring it back to where it was, so call
        // this once for a move.
        simulation->entity_flags[entity_index] ^= BRIVANE_ENTITY_FLAGS_TELEPORTED;
    }
}

// A bad index gives 0 without a report. The value says something only in comparison with the value
// at another time.
int32_t brivane_simulation_get_teleport_flag(brivane_simulation* simulation, int32_t entity_index) {
    if (!simulation || !entity_in_range(simulation, entity_index)) {
        return 0;
    }
    return (simulation->entity_flags[entity_index] & BRIVANE_ENTITY_FLAGS_TELEPORTED) ? 1 : 0;
}

int32_t brivane_simulation_get_entity_owner(brivane_simulation* simulation, int32_t entity_index) {
    BRIVANE_CHECK(simulation, -1);
    if (!entity_index_checked(simulation, entity_index, __func__)) {
        return -1;
    }
    // Freed slots are set back to -1, so a slot without an entity and an entity without an owner
    // give the same answer.
    return simulation->entity_owners[entity_index];
}

// Uses the entity's local prediction mask. It differs from
// brivane_simulation_is_entity_simulated_internal in two ways: a free slot gives 0, and so does
// every entity during a replay, where state is played back and not simulated.
int32_t brivane_simulation_does_entity_have_simulated_state(brivane_simulation* simulation, int32_t entity_index) {
    if (!simulation || !entity_in_range(simulation, entity_index) || simulation->entity_types[entity_index] < 0) {
        return 0;
    }
    if (simulation->simulated_tests_active) {
        return test_passes(simulation->simulated_state_test, &simulation->entity_prediction_masks[entity_index]) ? 1
                                                                                                                : 0;
    }
    if (brivane_simulation_is_replay_playing(simulation, nullptr)) {
        return 0;
    }
    return brivane_simulation_is_entity_simulated_internal(simulation,
                                                           &simulation->entity_prediction_masks[entity_index]);
}

int32_t brivane_simulation_is_entity_simulated(brivane_simulation* simulation, int32_t entity_index) {
    // Adds the NOT_LOADED test to the question below it: an entity that this peer should simulate,
    // but whose state was left out of the last load, is not reported as simulated.
    if (!simulation || !entity_in_range(simulation, entity_index) ||
        (simulation->entity_flags[entity_index] & BRIVANE_ENTITY_FLAGS_NOT_LOADED)) {
        return 0;
    }
    return brivane_simulation_does_entity_have_simulated_state(simulation, entity_index);
}

// Chooses the clock by which the entity is shown. An entity that is loaded and simulated here runs
// on frame_dbl, all others on interpolation_frame, which is moved back while an instant replay is
// shown. The answer is -1 for a free slot or when the chosen clock has no valid frame.
int32_t brivane_simulation_get_entity_time_milliseconds(brivane_simulation* simulation, int32_t entity_index) {
    if (!simulation || !entity_in_range(simulation, entity_index) || simulation->entity_types[entity_index] < 0) {
        return -1;
    }
    const brivane_shared_configuration* configuration = simulation->shared_configuration;
    if ((simulation->entity_flags[entity_index] & BRIVANE_ENTITY_FLAGS_NOT_LOADED) == 0 &&
        brivane_simulation_does_entity_have_simulated_state(simulation, entity_index)) {
        BRIVANE_CHECK(brivane_frame_dbl_valid( simulation->frame_dbl ), -1);
        return brivane_frame_dbl_to_milliseconds(configuration, simulation->frame_dbl.raw_value);
    }
    BRIVANE_CHECK(brivane_frame_dbl_valid( simulation->interpolation_frame ), -1);
    if (simulation->instant_replay_frame_offset >= 0) {
        return brivane_frame_dbl_to_milliseconds(configuration, simulation->interpolation_frame.raw_value);
    }
    // An instant replay is shown: the spectated players' predicted entities trail by their own offset.
    brivane_player_mask spectated;
    brivane_simulation_get_local_spectated_player_mask(simulation, &spectated);
    // The offset is negative here. With interpolation_frame 300, an offset of -120 and a
    // simulation offset of -6, an entity predicted for a spectated player is shown at frame 174
    // and all others at 180.
    int32_t offset = simulation->instant_replay_frame_offset;
    if (brivane_entity_mask_is_relevant(configuration, &simulation->entity_prediction_masks[entity_index],
                                        &spectated)) {
        offset += simulation->instant_replay_simulation_frame_offset;
    }
    const brivane_frame_dbl shown = brivane_frame_dbl_add(simulation->interpolation_frame, offset);
    return brivane_frame_dbl_to_milliseconds(configuration, shown.raw_value);
}

// ------------------------------------------------------------------------------------------------
// Events

int32_t brivane_simulation_spawn_event(brivane_simulation* simulation, int32_t event_type_index,
                                       int32_t instigating_entity_index) {
    // Tested by hand instead of with BRIVANE_CHECK so that the log explains the failed spawn.
    if (!simulation) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to spawn event because an invalid simulation was specified");
        return -1;
    }
    const bool client = brivane_simulation_is_client(simulation) != 0;
    if (brivane_simulation_is_rewound(simulation)) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to spawn event because the simulation is currently rewound. Simulation must be restored "
                    "before events can be spawned.");
        return -1;
    }
    // A client spawns events only as predictions made while it simulates a frame. A server may
    // also spawn them between frames.
    if (client && !simulation->simulating) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to spawn event because the client is not currently simulating");
        return -1;
    }
    if (event_type_index < 0 || event_type_index >= brivane_registry_event_types_count(registry(simulation))) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Cannot spawn an event with type index %d because it is not valid", event_type_index);
        return -1;
    }
    brivane_player_mask prediction_mask = brivane_player_mask_none();
    // An index out of range, such as -1, means that no entity caused the event, and the prediction
    // mask stays empty. An index in range must name a live entity, or the event is refused.
    if (entity_in_range(simulation, instigating_entity_index)) {
        if (simulation->entity_types[instigating_entity_index] < 0) {
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Cannot spawn event because the instigating entity specified (%d) is invalid",
                        instigating_entity_index);
            return -1;
        }
        // The event is predicted for the same players as the entity that caused it.
        prediction_mask = simulation->entity_prediction_masks[instigating_entity_index];
    }
    if (client) {
        // A frame simulated again spawns nothing twice, and a client predicts events only for players.
        const brivane_frame_int predicted_frame = brivane_simulation_get_predicted_frame(simulation);
        // With a predicted frame of 50, spawning in frame 50 gives a difference of 0 and is
        // refused, as that frame is being simulated again; frame 51 gives 1 and is allowed. An
        // event without an instigating entity has an empty mask and so is never spawned on a
        // client.
        if (!brivane_frame_int_valid(predicted_frame) || !brivane_frame_int_valid(simulation->frame) ||
            brivane_frame_int_diff(simulation->frame, predicted_frame) < 1 ||
            brivane_player_mask_all_clear(&prediction_mask, player_count(simulation))) {
            // Returned without a log message. On a client -1 is an ordinary result, and game code
            // must be ready for it each time a frame is simulated again.
            return -1;
        }
    }
    for (int32_t event_index = 0; event_index < event_count(simulation); event_index++) {
        if (simulation->event_types[event_index] >= 0) {
            continue;
        }
        // The identity hash cannot be known yet, since the game writes the event's content only
        // after it gets the index. The event stays out of the index, without the HASHED flag,
        // until brivane_simulation_merge_predicted_events takes it in.
        simulation->event_hashes[event_index] = 0;
        simulation->event_prediction_masks[event_index] = prediction_mask;
        simulation->event_send_masks[event_index] = brivane_player_mask_all();
        // Between frames the event belongs to the frame that comes next: with frame 10 finished it
        // gets spawn frame 11. The spawn frame enters the hash, so it must be set before merging.
        simulation->event_spawn_frames[event_index] =
            simulation->simulating ? simulation->frame : brivane_frame_int_add(simulation->frame, 1);
        simulation->event_types[event_index] = event_type_index;
        simulation->event_instance_flags[event_index] =
            client ? BRIVANE_EVENT_INSTANCE_FLAGS_PREDICTED : BRIVANE_EVENT_INSTANCE_FLAGS_CONFIRMED;
        return event_index;
    }
    brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                "Failed to spawn event because the maximum number of events are already in use");
    return -1;
}

// The order matters. The index entry is found through event_hashes and so has to go first; the
// game's callback runs while the slot still holds the event; only then is the slot cleared. A free
// slot is left alone, so destroying an event twice calls the game once.
void brivane_simulation_destroy_event(brivane_simulation* simulation, int32_t event_index) {
    BRIVANE_CHECK(simulation, );
    if (!event_index_checked(simulation, event_index, __func__) || simulation->event_types[event_index] < 0) {
        return;
    }
    if (simulation->event_instance_flags[event_index] & BRIVANE_EVENT_INSTANCE_FLAGS_HASHED) {
        remove_entered_event(simulation, event_index);
    }
    simulation->shared_configuration->event_destroy_function(event_index, user_data(simulation));
    clear_event_slot(simulation, event_index);
}

// The identity of an event is made of three parts: the seed that the game's callback derives from
// the content, the spawn frame and the type. A client's prediction meets the confirmed event only
// if all three agree. On failure *hash is not written.
int brivane_simulation_get_event_hash(brivane_simulation* simulation, int32_t event_index, uint64_t* hash) {
    BRIVANE_CHECK(simulation, 0);
    if (!event_index_checked(simulation, event_index, __func__)) {
        return 0;
    }
    BRIVANE_CHECK(hash, 0);
    uint64_t seed = 0;
    if (!simulation->shared_configuration->event_hash_function(event_index, &seed, user_data(simulation))) {
        return 0;
    }
    brivane_hash_state state;
    brivane_hash_state_init(&state, seed);
    brivane_hash_state_update_int32(&state, simulation->event_spawn_frames[event_index].raw_value);
    brivane_hash_state_update_int32(&state, simulation->event_types[event_index]);
    *hash = brivane_hash_state_digest(&state);
    return 1;
}

// Gives each new event its hash and enters it in the index. Slots are visited from 0 upwards, so
// of two new events with the same hash, say in slots 2 and 5, the one in slot 2 is entered and the
// one in slot 5 is dropped. An event that was entered earlier wins over a new one in any slot.
void brivane_simulation_merge_predicted_events(brivane_simulation* simulation) {
    BRIVANE_CHECK(simulation, );
    for (int32_t event_index = 0; event_index < event_count(simulation); event_index++) {
        const int32_t type = simulation->event_types[event_index];
        // Events with the HASHED flag are in the index already and would find themselves there as
        // a duplicate.
        if (type < 0 || (simulation->event_instance_flags[event_index] & BRIVANE_EVENT_INSTANCE_FLAGS_HASHED)) {
            continue;
        }
        uint64_t hash = 0;
        if (!brivane_simulation_get_event_hash(simulation, event_index, &hash)) {
            // Entering it under a made-up hash could merge it with an unrelated event.
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Event (%s) could not be hashed and will be dropped.",
                        brivane_registry_get_event_name(registry(simulation), type));
            brivane_simulation_destroy_event(simulation, event_index);
            continue;
        }
        // Stored before the search because enter_event files the event under this value.
        simulation->event_hashes[event_index] = hash;
        const int32_t entered = find_entered_event(simulation, hash);
        if (entered < 0) {
            enter_event(simulation, event_index);
            continue;
        }
        // The age in the message is that of the event that stays, counted from its spawn frame to
        // the current frame.
        const int32_t frames_ago = brivane_frame_int_diff(simulation->frame, simulation->event_spawn_frames[entered]);
        const int32_t entered_type = simulation->event_types[entered];
        if (entered_type != type) {
            brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Event (%s) has the same hash as existing event of another type (%s) (spawned %d frames ago) "
                        "and will be silently dropped.",
                        brivane_registry_get_event_name(registry(simulation), type),
                        brivane_registry_get_event_name(registry(simulation), entered_type), frames_ago);
        } else {
            brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Event (%s) has the same hash as previous event (spawned %d frames ago) and will be silently "
                        "dropped.",
                        brivane_registry_get_event_name(registry(simulation), type), frames_ago);
        }
        // The duplicate never got the HASHED flag, so destroying it leaves the index entry of the
        // event that stays untouched.
        brivane_simulation_destroy_event(simulation, event_index);
    }
}

// ------------------------------------------------------------------------------------------------
// Frames, scenes and inputs

brivane_frame_type brivane_simulation_get_frame_type(brivane_simulation* simulation) {
    BRIVANE_CHECK(simulation, BRIVANE_FRAME_TYPE_AUTHORITATIVE);
    if (!brivane_simulation_is_client(simulation)) {
        return BRIVANE_FRAME_TYPE_AUTHORITATIVE;
    }
    const brivane_frame_int predicted_frame = brivane_simulation_get_predicted_frame(simulation);
    // A client that has predicted up to frame 50 gets PREDICTED for frame 51 and RESIMULATED for
    // frame 50 and earlier. Without a valid predicted frame the answer is RESIMULATED.
    if (brivane_frame_int_valid(predicted_frame) && brivane_frame_int_valid(simulation->frame) &&
        brivane_frame_int_diff(simulation->frame, predicted_frame) > 0) {
        return BRIVANE_FRAME_TYPE_PREDICTED;
    }
    return BRIVANE_FRAME_TYPE_RESIMULATED;
}

int32_t brivane_simulation_get_scene(brivane_simulation* simulation) {
    BRIVANE_CHECK(simulation, 0);
    return simulation->scene;
}

void brivane_simulation_set_scene(brivane_simulation* simulation, int32_t scene_index) {
    BRIVANE_CHECK(simulation, );
    const int32_t scene_count = brivane_registry_scene_count(registry(simulation));
    // An index beyond the registry's scenes is refused and the old scene stays in force.
    if (scene_index >= scene_count) {
        brivane_assert("scene_index < scene_count", __func__, __FILE__, __LINE__);
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to set simulation scene because the specified scene index (%d) is not valid", scene_index);
        return;
    }
    // Every negative index is stored as -1, the same "no scene" that the reset sets.
    simulation->scene = scene_index < 0 ? -1 : scene_index;
}

brivane_bitreader* brivane_simulation_get_input(brivane_simulation* simulation, int32_t player_index) {
    BRIVANE_CHECK(simulation, nullptr);
    return brivane_input_view_get_input(&simulation->inputs, player_index);
}

brivane_bitreader* brivane_simulation_get_previous_input(brivane_simulation* simulation, int32_t player_index) {
    BRIVANE_CHECK(simulation, nullptr);
    return brivane_input_view_get_previous_input(&simulation->inputs, player_index);
}

int32_t brivane_simulation_get_input_age(brivane_simulation* simulation, int32_t player_index) {
    BRIVANE_CHECK(simulation, 0);
    // Measured against the simulation's own frame, so the age of the same input changes when a
    // snapshot load moves that frame.
    return brivane_input_view_get_input_age(&simulation->inputs, player_index, simulation->frame);
}

brivane_frame_int brivane_simulation_get_input_frame(brivane_simulation* simulation, int32_t player_index) {
    BRIVANE_CHECK(simulation, kNoFrame);
    return brivane_input_view_get_input_frame(&simulation->inputs, player_index);
}

brivane_frame_dbl brivane_simulation_get_input_interpolation_frame(brivane_simulation* simulation,
                                                                   int32_t player_index) {
    BRIVANE_CHECK(simulation, kNoFrameDbl);
    return brivane_input_view_get_input_interpolation_frame(&simulation->inputs, player_index);
}

void brivane_simulation_set_input(brivane_simulation* simulation, int32_t player_index, const brivane_input* input) {
    BRIVANE_CHECK(simulation, );
    brivane_input_view_set_input(&simulation->inputs, player_index, input);
}

void brivane_simulation_set_previous_input(brivane_simulation* simulation, int32_t player_index,
                                           const brivane_input* input) {
    BRIVANE_CHECK(simulation, );
    brivane_input_view_set_previous_input(&simulation->inputs, player_index, input);
}

// ------------------------------------------------------------------------------------------------
// String pools

int32_t brivane_simulation_find_string(brivane_simulation* simulation, int32_t string_pool_index, const char* text) {
    if (!simulation) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Invalid simulation passed to brivane_simulation_find_string");
        return -1;
    }
    // A registry without pools leaves a null array with the count 0, and this is passed on as it
    // is here and in the other string functions; the pool functions take the count along to judge
    // the index.
    return brivane_string_pools_find_string(simulation->string_pools, simulation->string_pool_count,
                                            string_pool_index, text);
}

const char* brivane_simulation_get_string(brivane_simulation* simulation, int32_t string_pool_index,
                                          int32_t string_index) {
    if (!simulation) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Invalid simulation passed to brivane_simulation_get_string");
        // An empty text instead of null, so that the result can be printed or compared without a
        // test.
        return "";
    }
    return brivane_string_pools_get_string(simulation->string_pools, simulation->string_pool_count,
                                           string_pool_index, string_index);
}

int32_t brivane_simulation_get_string_count(brivane_simulation* simulation, int32_t string_pool_index) {
    if (!simulation) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Invalid simulation passed to brivane_simulation_get_string_count");
        return 0;
    }
    return brivane_string_pools_get_string_count(simulation->string_pools, simulation->string_pool_count,
                                                 string_pool_index);
}

int brivane_simulation_write_string_pool_updates(brivane_simulation* simulation, brivane_bitwriter* bitwriter,
                                                 const int32_t* known_counts) {
    BRIVANE_CHECK(simulation, 0);
    return brivane_string_pools_write_updates(simulation->string_pools, simulation->string_pool_count, bitwriter,
                                              known_counts, simulation->shared_configuration->debug_flags);
}

int brivane_simulation_read_string_pool_string(brivane_simulation* simulation, brivane_bitreader* bitreader) {
    BRIVANE_CHECK(simulation, 0);
    // Works on the same pools that the write function above sends from, here on the receiving
    // side. The reader is handed on at its current position.
    return brivane_string_pools_read_updates(simulation->string_pools, simulation->string_pool_count, bitreader);
}

// ------------------------------------------------------------------------------------------------
// Loading snapshots

int brivane_simulation_load_snapshot_no_callback(brivane_simulation* simulation, const brivane_snapshot* snapshot,
                                                 uint32_t load_flags, const int32_t* entity_indices,
                                                 int32_t entity_count_listed) {
    BRIVANE_CHECK(simulation, 0);
    BRIVANE_CHECK(snapshot, 0);
    // Must hold before any array is touched: the copy and the loops below use the simulation's
    // counts on the snapshot's arrays.
    BRIVANE_CHECK(snapshot_fits( simulation, snapshot ), 0);
    if (load_flags & BRIVANE_SNAPSHOT_LOAD_FLAGS_INTERPOLATED_ENTITIES) {
        // The fractional frame is preferred; a snapshot without one shows its whole frame, for
        // example 120 as 120.0.
        simulation->interpolation_frame = brivane_frame_dbl_valid(snapshot->interpolation_frame)
                                              ? snapshot->interpolation_frame
                                              : brivane_frame_int_to_dbl(snapshot->frame);
        simulation->scene = snapshot->scene;
    } else if (snapshot->instant_replay_frame_offset < 0 || simulation->instant_replay_frame_offset < 0) {
        // Reports success with nothing changed. A load of simulated entities alone has nothing to
        // do while either side shows an instant replay, because then no entity is simulated.
        return 1;
    }
    // frame_dbl is the clock of the simulated entities and moves only when they are loaded. The
    // whole frame below is set by each load that gets this far.
    if (load_flags & BRIVANE_SNAPSHOT_LOAD_FLAGS_SIMULATED_ENTITIES) {
        simulation->frame_dbl =
            brivane_frame_dbl_valid(snapshot->frame_dbl) ? snapshot->frame_dbl : brivane_frame_int_to_dbl(snapshot->frame);
    }
    simulation->frame = snapshot->frame;
    // Replaced before the simulated scope is created, because the set of players who spectate
    // themselves, and with it the entities this peer simulates, follows from this array.
    // snapshot_fits has shown that both arrays have the same length.
    memcpy(simulation->spectated_players, snapshot->spectated_players,
           static_cast<size_t>(player_count(simulation)) * sizeof(int32_t));
    brivane_player_mask simulated_player_mask;
    brivane_player_mask spectated_player_mask;
    snapshot_masks(simulation, snapshot, &simulated_player_mask, &spectated_player_mask);
    // Only a client takes over the state of an instant replay; a server keeps its own. The frame
    // offset is read by the test for simulated entities, so this too has to happen before the
    // scope below.
    if (brivane_simulation_is_client(simulation)) {
        simulation->instant_replay_context_entity_index = snapshot->instant_replay_context_entity_index;
        simulation->instant_replay_frame_offset = snapshot->instant_replay_frame_offset;
        simulation->instant_replay_index = snapshot->instant_replay_index;
        simulation->instant_replay_simulation_frame_offset = snapshot->instant_replay_simulation_frame_offset;
    }
    // A null list or a count of 0 means that all slots are visited, not that none are.
    const bool listed = entity_indices && entity_count_listed > 0;
    const int32_t visits = listed ? entity_count_listed : entity_count(simulation);
    // Created only now that the frame offset and the spectated players are those of the snapshot.
    // It lasts until the function returns, on the failing path as well.
    const brivane_simulated_scope simulated_scope(simulation);
    for (int32_t i = 0; i < visits; i++) {
        if (!brivane_simulation_load_snapshot_entity(simulation, snapshot, load_flags, &simulated_player_mask,
                                                     &spectated_player_mask, listed ? entity_indices[i] : i)) {
            // Entities visited earlier keep their newly loaded state, so after a 0 the world is a
            // mixture and should not be used before another load succeeds.
            return 0;
        }
    }
    return 1;
}

int brivane_simulation_load_snapshot(brivane_simulation* simulation, const brivane_snapshot* snapshot,
                                     uint32_t load_flags, const int32_t* entity_indices, int32_t entity_count_listed) {
    if (!brivane_simulation_load_snapshot_no_callback(simulation, snapshot, load_flags, entity_indices,
                                                      entity_count_listed)) {
        return 0;
    }
    // The game hears of the load only after every entity has been read, and not at all when one of
    // them failed.
    call_snapshot_loaded(simulation);
    return 1;
}

// Works in three steps: it removes a local entity that has no place in the result, decides whether
// the snapshot's entity is wanted under these flags, and then reads it. Skipping an entity counts
// as success; 0 means a bad index or a read callback that failed. The two player masks only feed
// the flags given to that callback.
int brivane_simulation_load_snapshot_entity(brivane_simulation* simulation, const brivane_snapshot* snapshot,
                                            uint32_t load_flags, const brivane_player_mask* simulated_player_mask,
                                            const brivane_player_mask* spectated_player_mask, int32_t entity_index) {
    BRIVANE_CHECK(simulation, 0);
    BRIVANE_CHECK(snapshot, 0);
    if (!entity_index_checked(simulation, entity_index, __func__)) {
        return 0;
    }
    const bool predicted_only = (load_flags & BRIVANE_SNAPSHOT_LOAD_FLAGS_PREDICTED_ONLY) != 0;
    const bool simulated = (load_flags & BRIVANE_SNAPSHOT_LOAD_FLAGS_SIMULATED_ENTITIES) != 0;
    const bool interpolated = (load_flags & BRIVANE_SNAPSHOT_LOAD_FLAGS_INTERPOLATED_ENTITIES) != 0;
    int32_t local_type = simulation->entity_types[entity_index];
    const int32_t snapshot_type = snapshot->entity_types[entity_index];

    // Removal of the local entity.
    if (local_type >= 0 && !predicted_only) {
        bool destroy;
        // A load of interpolated entities alone. What this peer simulates is left to the other
        // kind of load.
        if (!simulated) {
            if (local_entity_simulated(simulation, entity_index)) {
                return 1;
            }
            // Besides an entity that is gone or has another type, this removes one that the
            // snapshot wants simulated here: the load of simulated entities is the one that must
            // bring it in.
            destroy = local_type != snapshot_type || snapshot_entity_simulated(simulation, snapshot, entity_index);
        } else if (interpolated) {
            // With both kinds loaded the snapshot describes the complete world, so an entity goes
            // exactly when the snapshot has none or another type in its slot.
            destroy = local_type != snapshot_type;
        } else if (local_entity_simulated(simulation, entity_index)) {
            destroy = snapshot_type < 0 || local_type != snapshot_type;
        } else {
            // The local entity is not simulated here, so its absence from the snapshot is left for
            // the load of interpolated entities to act on. It goes only when the snapshot needs
            // the slot for an entity of another type that is simulated here.
            destroy = snapshot_type >= 0 && snapshot_type != local_type &&
                      snapshot_entity_simulated(simulation, snapshot, entity_index);
        }
        if (destroy) {
            // Only the type is freed, not the rest of the slot. If the snapshot has an entity to
            // load, the copies below overwrite the owner, flags, masks and hash.
            simulation->shared_configuration->entity_destroy_function(entity_index, user_data(simulation));
            simulation->entity_types[entity_index] = -1;
            // Keeps the local copy in step with the slot, since the tests below use it to decide
            // whether to create the entity.
            local_type = -1;
        }
    }

    // Selection.
    if (snapshot_type < 0) {
        return 1;
    }
    if (predicted_only) {
        // A client loads only those entities that it would simulate under the snapshot's
        // prediction mask.
        if (brivane_simulation_is_client(simulation)) {
            if (!snapshot_entity_simulated(simulation, snapshot, entity_index)) {
                return 1;
            }
        } else if (!brivane_simulation_is_server(simulation)) {
            brivane_assert("simulation->server", __func__, __FILE__, __LINE__);
            return 1;
        } else {
            // A server that is not rewound counts every entity as simulated, so asking that
            // question would select them all. Looking at the mask itself leaves out the entities
            // that no player predicts.
            if (brivane_player_mask_all_clear(&snapshot->entity_prediction_masks[entity_index],
                                              player_count(simulation))) {
                return 1;
            }
        }
    } else if (simulated && !interpolated) {
        if (!snapshot_entity_simulated(simulation, snapshot, entity_index)) {
            // The local entity stays but is marked, because its state was not taken from this
            // snapshot. Until a load clears the mark, it does not count as simulated here.
            if (local_type >= 0) {
                simulation->entity_flags[entity_index] |= BRIVANE_ENTITY_FLAGS_NOT_LOADED;
            }
            return 1;
        }
    } else if (!simulated && snapshot_entity_simulated(simulation, snapshot, entity_index)) {
        // This peer simulates the entity, so a load of interpolated entities must not overwrite it
        // with snapshot state.
        return 1;
    }

    // Load. An entity of another type that was not removed (a load of predicted entities only never
    // removes one) keeps its state: the snapshot's bits belong to another type.
    if (local_type >= 0 && local_type != snapshot_type) {
        return 1;
    }
    // Equal hashes are taken as equal state, which saves the read. A slot that was free or has
    // just been freed has the local type -1 and can never match. A load of predicted entities only
    // does not take this shortcut and always reads again.
    if (hashing_enabled(simulation) && !predicted_only && local_type == snapshot_type &&
        simulation->entity_hashes[entity_index] == snapshot->entity_hashes[entity_index]) {
        return 1;
    }
    // Copied before any callback runs, so that the game sees the snapshot's owner, flags and masks
    // when it asks during create or read.
    simulation->entity_flags[entity_index] = snapshot->entity_flags[entity_index];
    simulation->entity_hashes[entity_index] = snapshot->entity_hashes[entity_index];
    simulation->entity_owners[entity_index] = snapshot->entity_owners[entity_index];
    simulation->entity_prediction_masks[entity_index] = snapshot->entity_prediction_masks[entity_index];
    simulation->entity_send_masks[entity_index] = snapshot->entity_send_masks[entity_index];
    // An entity of the same type is read into in place, so the game keeps its object. Only an
    // empty slot gets a create call, and its type is set before that so the slot is already in
    // use.
    if (local_type < 0) {
        simulation->entity_types[entity_index] = snapshot_type;
        simulation->shared_configuration->entity_create_function(entity_index, snapshot_type, user_data(simulation));
    }
    // Has to follow the copy of the flags above, which would otherwise bring back a mark stored in
    // the snapshot.
    simulation->entity_flags[entity_index] &= ~static_cast<uint32_t>(BRIVANE_ENTITY_FLAGS_NOT_LOADED);
    brivane_bitreader bitreader;
    open_reader(&bitreader, snapshot, snapshot->entity_offsets[entity_index]);
    const uint32_t flags =
        serialization_flags(simulation, snapshot, entity_index, simulated_player_mask, spectated_player_mask);
    if (!simulation->shared_configuration->entity_read_function(entity_index, flags, &bitreader,
                                                                user_data(simulation))) {
        // The entity is already in its slot with the snapshot's bookkeeping, while the game's
        // state may be only partly read.
        return 0;
    }
    // A read callback that consumes too many or too few bits is reported, not refused. Each entity
    // is opened at its own offset, so the mistake does not shift the next one.
    check_entity_read_end(&bitreader, snapshot, entity_index,
                          "(int32_t)brivane_bitreader_tell( &bitreader ) == snapshot->entity_offsets[entity_index] + "
                          "snapshot->entity_sizes[entity_index]",
                          __func__);
    return 1;
}

// ------------------------------------------------------------------------------------------------
// Interpolating between two snapshots

int brivane_simulation_interpolate_snapshots(brivane_simulation* simulation, const brivane_snapshot* snapshot_a,
                                             const brivane_snapshot* snapshot_b, float t, uint32_t load_flags,
                                             const int32_t* entity_indices, int32_t entity_count_listed) {
    BRIVANE_CHECK(simulation, 0);
    BRIVANE_CHECK(snapshot_a, 0);
    BRIVANE_CHECK(snapshot_b, 0);
    BRIVANE_CHECK(snapshot_fits( simulation, snapshot_b ), 0);
    // The world is first set to a in full and then moved towards b. That is why every entity
    // skipped below is still correct: it simply shows a. This call also checks that a fits the
    // simulation, while b was checked above.
    if (!brivane_simulation_load_snapshot_no_callback(simulation, snapshot_a, load_flags, entity_indices,
                                                      entity_count_listed)) {
        return 0;
    }
    // The world shows a when the two cannot be blended.
    if (snapshot_a->scene != snapshot_b->scene ||
        (snapshot_a->instant_replay_frame_offset < 0) != (snapshot_b->instant_replay_frame_offset < 0)) {
        call_snapshot_loaded(simulation);
        return 1;
    }
    if (load_flags & BRIVANE_SNAPSHOT_LOAD_FLAGS_INTERPOLATED_ENTITIES) {
        // Replaces the frame that the load of a has just set. For a at 100.0 and b at 101.0 with t
        // 0.5 the clock shows 100.5.
        simulation->interpolation_frame =
            blend_frames(snapshot_a->interpolation_frame, snapshot_b->interpolation_frame, snapshot_a->frame,
                         snapshot_b->frame, t, "brivane_frame_dbl_valid( snapshot_b->interpolation_frame )");
    } else if (snapshot_a->instant_replay_frame_offset < 0 || snapshot_b->instant_replay_frame_offset < 0 ||
               simulation->instant_replay_frame_offset < 0) {
        // Matches the early return inside the load: with an instant replay on any of the three
        // sides there is no simulated entity to blend. The callback is still called, as the call
        // succeeds.
        call_snapshot_loaded(simulation);
        return 1;
    }
    if (load_flags & BRIVANE_SNAPSHOT_LOAD_FLAGS_SIMULATED_ENTITIES) {
        simulation->frame_dbl = blend_frames(snapshot_a->frame_dbl, snapshot_b->frame_dbl, snapshot_a->frame,
                                             snapshot_b->frame, t, "brivane_frame_dbl_valid( snapshot_b->frame_dbl )");
    }
    brivane_player_mask simulated_a;
    brivane_player_mask spectated_a;
    brivane_player_mask simulated_b;
    brivane_player_mask spectated_b;
    // Each snapshot gets its own pair of masks, since the spectated players may have changed
    // between a and b and the game's callback is told the flags of both.
    snapshot_masks(simulation, snapshot_a, &simulated_a, &spectated_a);
    snapshot_masks(simulation, snapshot_b, &simulated_b, &spectated_b);
    const bool listed = entity_indices && entity_count_listed > 0;
    const int32_t visits = listed ? entity_count_listed : entity_count(simulation);
    {
        // The block ends the scope before the callback below, so that questions the game asks from
        // there go to the owner and are not answered from the stored tests.
        const brivane_simulated_scope simulated_scope(simulation);
        for (int32_t i = 0; i < visits; i++) {
            if (!brivane_simulation_interpolate_entity(simulation, snapshot_a, snapshot_b, t, load_flags, &simulated_a,
                                                       &simulated_b, &spectated_a, &spectated_b,
                                                       listed ? entity_indices[i] : i)) {
                // Leaves without calling the game's callback, with some entities blended and the
                // rest still at a.
                return 0;
            }
        }
    }
    call_snapshot_loaded(simulation);
    return 1;
}

// Expects a to have been loaded already, and the world to show it. Each test that ends with 1
// before the readers are opened leaves the entity at a; 0 means a bad index or a failed callback.
int brivane_simulation_interpolate_entity(brivane_simulation* simulation, const brivane_snapshot* snapshot_a,
                                          const brivane_snapshot* snapshot_b, float t, uint32_t load_flags,
                                          const brivane_player_mask* simulated_player_mask_a,
                                          const brivane_player_mask* simulated_player_mask_b,
                                          const brivane_player_mask* spectated_player_mask_a,
                                          const brivane_player_mask* spectated_player_mask_b, int32_t entity_index) {
    BRIVANE_CHECK(simulation, 0);
    BRIVANE_CHECK(snapshot_a, 0);
    BRIVANE_CHECK(snapshot_b, 0);
    if (!entity_index_checked(simulation, entity_index, __func__)) {
        return 0;
    }
    // Only an entity of one type in the world and in both snapshots is blended: the bits of a and b
    // must belong to the entity they are read into.
    const int32_t type = snapshot_a->entity_types[entity_index];
    // The local type can differ from a's because a load may leave an entity out or keep another
    // one in the slot.
    if (type < 0 || simulation->entity_types[entity_index] != type || snapshot_b->entity_types[entity_index] != type) {
        return 1;
    }
    // The exclusive or is non-zero when the bit changed between a and b, after a teleport or a new
    // spawn in the slot. Blending would slide the entity across the gap, so it stays at a until b
    // is loaded.
    if ((snapshot_a->entity_flags[entity_index] ^ snapshot_b->entity_flags[entity_index]) &
        BRIVANE_ENTITY_FLAGS_TELEPORTED) {
        return 1;
    }
    // Equal hashes mean equal state in a and b, so every point between them is the state of a,
    // which is already loaded.
    if (hashing_enabled(simulation) &&
        snapshot_a->entity_hashes[entity_index] == snapshot_b->entity_hashes[entity_index]) {
        return 1;
    }
    const bool simulated = (load_flags & BRIVANE_SNAPSHOT_LOAD_FLAGS_SIMULATED_ENTITIES) != 0;
    const bool interpolated = (load_flags & BRIVANE_SNAPSHOT_LOAD_FLAGS_INTERPOLATED_ENTITIES) != 0;
    const bool local_simulated = local_entity_simulated(simulation, entity_index);
    // A load of interpolated entities alone skips those simulated here, and a load of simulated
    // entities alone skips the others. With both flags set, all are blended.
    if ((!simulated && local_simulated) || (simulated && !interpolated && !local_simulated)) {
        return 1;
    }
    brivane_bitreader bitreader_a;
    brivane_bitreader bitreader_b;
    open_reader(&bitreader_a, snapshot_a, snapshot_a->entity_offsets[entity_index]);
    open_reader(&bitreader_b, snapshot_b, snapshot_b->entity_offsets[entity_index]);
    const uint32_t flags_a =
        serialization_flags(simulation, snapshot_a, entity_index, simulated_player_mask_a, spectated_player_mask_a);
    const uint32_t flags_b =
        serialization_flags(simulation, snapshot_b, entity_index, simulated_player_mask_b, spectated_player_mask_b);
    // The blended state belongs to neither snapshot. If a's hash stayed, the next load of a
    // snapshot with that hash would take the entity as up to date and leave the blend in place. It
    // is set before the callback so that a failure leaves 0 as well.
    simulation->entity_hashes[entity_index] = 0;
    // The callback has to read both bit strings completely, whatever t is, as the two checks below
    // compare each reader with the end of its entity.
    if (!simulation->shared_configuration->entity_interpolate_function(entity_index, flags_a, flags_b, &bitreader_a,
                                                                       &bitreader_b, t, user_data(simulation))) {
        return 0;
    }
    check_entity_read_end(&bitreader_a, snapshot_a, entity_index,
                          "(int32_t)brivane_bitreader_tell( &bitreader_a ) == snapshot_a->entity_offsets[entity_index] "
                          "+ snapshot_a->entity_sizes[entity_index]",
                          __func__);
    check_entity_read_end(&bitreader_b, snapshot_b, entity_index,
                          "(int32_t)brivane_bitreader_tell( &bitreader_b ) == snapshot_b->entity_offsets[entity_index] "
                          "+ snapshot_b->entity_sizes[entity_index]",
                          __func__);
    return 1;
}

// ------------------------------------------------------------------------------------------------
// Loading events

int brivane_simulation_load_events(brivane_simulation* simulation, const brivane_snapshot* snapshot,
                                   int32_t spectated_player_events) {
    BRIVANE_CHECK(simulation, 0);
    BRIVANE_CHECK(snapshot, 0);
    BRIVANE_CHECK(snapshot_fits( simulation, snapshot ), 0);
    const brivane_shared_configuration* configuration = simulation->shared_configuration;
    int32_t replay_player = -1;
    const bool replay = brivane_simulation_is_replay_playing(simulation, &replay_player) != 0;
    // During replay playback the events predicted for the spectated player move to its own clock.
    int32_t shift = 0;
    if (replay && spectated_player_events && simulation->owner.get_clocks) {
        brivane_frame_dbl interpolation_frame = kNoFrameDbl;
        brivane_frame_dbl simulation_frame = kNoFrameDbl;
        simulation->owner.get_clocks(&interpolation_frame, &simulation_frame, simulation->owner.context);
        if (brivane_frame_dbl_valid(interpolation_frame) && brivane_frame_dbl_valid(simulation_frame)) {
            // The cast drops the fraction towards zero. With interpolation at 100.0 and simulation
            // at 103.5 the difference of -3.5 becomes -3, so an event spawned in frame 102 is
            // loaded with spawn frame 99.
            shift = static_cast<int32_t>(brivane_frame_dbl_diff(interpolation_frame, simulation_frame));
        }
    }
    int32_t slot = 0;
    for (int32_t snapshot_event_index = 0; snapshot_event_index < event_count(simulation); snapshot_event_index++) {
        const int32_t type = snapshot->event_types[snapshot_event_index];
        if (type < 0) {
            continue;
        }
        if (replay) {
            const bool for_spectated = mask_holds(&snapshot->event_prediction_masks[snapshot_event_index], replay_player);
            // In a replay two calls share the work: a non-zero spectated_player_events takes the
            // events predicted for the spectated player, 0 takes the rest. Made with both values,
            // the calls take each event once. Outside a replay nothing is filtered.
            if (spectated_player_events ? !for_spectated : for_spectated) {
                continue;
            }
        }
        // The search goes on from where the last event was placed, since all slots below are in
        // use. If the last copy was merged and destroyed, its slot is free again and is the next
        // one taken.
        while (slot < event_count(simulation) && simulation->event_types[slot] >= 0) {
            slot++;
        }
        if (slot >= event_count(simulation)) {
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Failed to load event from snapshot because the maximum number of events are already in use");
            return 0;
        }
        const brivane_frame_int spawn_frame = snapshot->event_spawn_frames[snapshot_event_index];
        // The slot is filled before the create callback, so the game can ask about the event from
        // there.
        simulation->event_types[slot] = type;
        simulation->event_instance_flags[slot] = BRIVANE_EVENT_INSTANCE_FLAGS_CONFIRMED;
        simulation->event_prediction_masks[slot] = snapshot->event_prediction_masks[snapshot_event_index];
        simulation->event_send_masks[slot] = snapshot->event_send_masks[snapshot_event_index];
        // The spawn frame goes into the event's hash, so the shift has to be applied before the
        // hash is computed. An invalid frame is kept as it is, because adding to it could make it
        // look valid.
        simulation->event_spawn_frames[slot] =
            brivane_frame_int_valid(spawn_frame) ? brivane_frame_int_add(spawn_frame, shift) : spawn_frame;
        configuration->event_create_function(slot, type, configuration->user_data);
        brivane_bitreader bitreader;
        open_reader(&bitreader, snapshot, snapshot->event_offsets[snapshot_event_index]);
        if (!configuration->event_read_function(slot, &bitreader, configuration->user_data)) {
            return 0;
        }
        check_event_read_end(&bitreader, snapshot, snapshot_event_index);
        uint64_t hash = 0;
        // Only possible after the read: the game's hash function gets just the slot index and
        // works from the content stored there.
        if (!brivane_simulation_get_event_hash(simulation, slot, &hash)) {
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Failed to load event (%s) from snapshot because it could not be hashed",
                        brivane_registry_get_event_name(configuration->registry, type));
            // The event has not been entered yet, so only the game's callback and the clearing of
            // the slot are carried out.
            brivane_simulation_destroy_event(simulation, slot);
            return 0;
        }
        simulation->event_hashes[slot] = hash;
        const int32_t entered = find_entered_event(simulation, hash);
        if (entered < 0) {
            // A new event keeps the slot. The flag set by this call also stops
            // brivane_simulation_merge_predicted_events from treating it as new later.
            enter_event(simulation, slot);
            continue;
        }
        // The same event, typically one the client predicted: it is confirmed and takes the
        // snapshot's state, and the copy goes again.
        simulation->event_instance_flags[entered] |= BRIVANE_EVENT_INSTANCE_FLAGS_CONFIRMED;
        if (simulation->event_types[entered] == type) {
            // The first read used up these bits, so the same reader is opened once more at the
            // event's start before the known event reads them.
            open_reader(&bitreader, snapshot, snapshot->event_offsets[snapshot_event_index]);
            if (!configuration->event_read_function(entered, &bitreader, configuration->user_data)) {
                return 0;
            }
            check_event_read_end(&bitreader, snapshot, snapshot_event_index);
        } else {
            brivane_assert("simulation->event_types[existing_event_index] == snapshot->event_types[snapshot_event_index]",
                           __func__, __FILE__, __LINE__);
        }
        // The copy does not carry the HASHED flag, so the index keeps pointing to the event that
        // stays. This also gives the slot back for the next event of the snapshot.
        brivane_simulation_destroy_event(simulation, slot);
    }
    return 1;
}
