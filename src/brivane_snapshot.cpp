// Snapshots: building one from a simulation, copying, content hashes, inputs, serialization flags
// and the player masks derived from a snapshot.
//
// A built snapshot's data holds, one after another with no padding:
//
//   entity bit strings   in slot order (or list order), as entity_write_function wrote them
//   event bit strings    in slot order (server only), each as event_write_delta_function wrote it
//                        against no base (as event_write_function wrote it under serialization
//                        validation)
//
// entity_offsets / event_offsets give where each begins and entity_sizes / event_sizes its length,
// in bits. The buffer is fixed: a write that does not fit fails and marks the writer overflowed,
// and a build that overflowed fails, whatever the game's callback answered.
#include "brivane_snapshot.h"

#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "brivane_frame.h"
#include "brivane_log.h"
#include "brivane_player_mask.h"
#include "brivane_registry.h"
#include "brivane_simulation.h"

#include <string.h>

namespace {

// An invalid frame marks absence here: a snapshot with frame -1 has not been built, and an input
// slot with frame -1 holds no input, whatever its bit writer still contains.
const brivane_frame_int kNoFrame = {-1};
const brivane_frame_dbl kNoFrameDbl = {-1.0};

// Bytes of a chunked hash feed: the entity's bits go to the hash state this many at a time.
const int kHashFeedBytes = 256;

// These shorthands read the configuration without a null check, so the caller must have made sure
// the snapshot has one. The array lengths come from here, so the configuration has to keep its
// values for as long as the snapshot lives.
int32_t entity_count(const brivane_snapshot* snapshot) { return snapshot->shared_configuration->max_entities; }
int32_t event_count(const brivane_snapshot* snapshot) { return snapshot->shared_configuration->max_events; }
int32_t player_count(const brivane_snapshot* snapshot) { return snapshot->shared_configuration->max_players; }
// The cast comes before the multiplication's result is used, so the product is computed in 64
// bits: 300,000,000 bytes give 2,400,000,000 bits, which a 32-bit int could not hold.
uint64_t size_bits(const brivane_snapshot* snapshot) {
    return 8 * static_cast<uint64_t>(snapshot->shared_configuration->snapshot_size_bytes);
}

// Reports a bad index under the calling function's name, which is why the name is passed in, and
// returns false so that the caller can leave with its own failure value. Valid indices run from 0
// to max_entities - 1.
bool entity_index_checked(const brivane_snapshot* snapshot, int32_t entity_index, const char* function) {
    if (entity_index < 0 || entity_index >= entity_count(snapshot)) {
        brivane_assert("entity_index >= 0 && entity_index < snapshot->shared_configuration->max_entities", function,
                       __FILE__, __LINE__);
        return false;
    }
    return true;
}

// Looks the name up through the type stored in the snapshot, not the simulation's, so the slot's
// type must be stored before an error message asks for the name.
const char* entity_name(const brivane_snapshot* snapshot, int32_t entity_index) {
    return brivane_registry_get_entity_name(snapshot->shared_configuration->registry,
                                            snapshot->entity_types[entity_index]);
}

const char* event_name(const brivane_snapshot* snapshot, int32_t event_index) {
    return brivane_registry_get_event_name(snapshot->shared_configuration->registry,
                                           snapshot->event_types[event_index]);
}

// Gives back the bit writers' buffers but not the inputs array itself. It has to run before that
// array is freed, because the writers live inside it. A null array, as left by a failed allocation
// or an earlier shutdown, is accepted.
void shutdown_inputs(brivane_snapshot* snapshot) {
    if (!snapshot->inputs) {
        return;
    }
    for (int32_t player_index = player_count(snapshot) - 1; player_index >= 0; player_index--) {
        brivane_bitwriter_shutdown(&snapshot->inputs[player_index].bitwriter);
        snapshot->inputs[player_index].frame = kNoFrame;
    }
}

// Serves both shutdown and an init that failed halfway, so it must cope with a snapshot in which
// some arrays were never allocated. An array added to the snapshot needs a line here as well as in
// allocate_everything, reset and copy.
void free_everything(brivane_snapshot* snapshot) {
    brivane_free(snapshot->spectated_players);
    shutdown_inputs(snapshot);
    brivane_free(snapshot->inputs);
    brivane_free(snapshot->event_offsets);
    brivane_free(snapshot->event_prediction_masks);
    brivane_free(snapshot->event_send_masks);
    brivane_free(snapshot->event_sizes);
    brivane_free(snapshot->event_spawn_frames);
    brivane_free(snapshot->event_types);
    brivane_free(snapshot->entity_flags);
    brivane_free(snapshot->entity_hashes);
    brivane_free(snapshot->entity_offsets);
    brivane_free(snapshot->entity_owners);
    brivane_free(snapshot->entity_prediction_masks);
    brivane_free(snapshot->entity_send_masks);
    brivane_free(snapshot->entity_sizes);
    brivane_free(snapshot->entity_types);
    brivane_free(snapshot->data);
    // The configuration pointer is kept across the wipe. The null inputs pointer then tells build,
    // copy and the input functions that the snapshot has no storage, while the configuration still
    // lets a later shutdown call get past its first test.
    const brivane_shared_configuration* configuration = snapshot->shared_configuration;
    memset(snapshot, 0, sizeof(*snapshot));
    snapshot->shared_configuration = configuration;
    snapshot->frame = kNoFrame;
}

// Allocates the arrays, then a bit writer for each player. It frees nothing itself on failure: the
// chain stops at the first allocation that fails, and init hands the partly filled snapshot to
// free_everything.
bool allocate_everything(brivane_snapshot* snapshot) {
    const char* const kInit = "brivane_snapshot_init";
    const int32_t entities = entity_count(snapshot);
    const int32_t events = event_count(snapshot);
    const int32_t players = player_count(snapshot);
    if (!brivane_alloc_array(&snapshot->data, snapshot->shared_configuration->snapshot_size_bytes, "snapshot->data", kInit) ||
        !brivane_alloc_array(&snapshot->entity_flags, entities, "snapshot->entity_flags", kInit) ||
        !brivane_alloc_array(&snapshot->entity_hashes, entities, "snapshot->entity_hashes", kInit) ||
        !brivane_alloc_array(&snapshot->entity_offsets, entities, "snapshot->entity_offsets", kInit) ||
        !brivane_alloc_array(&snapshot->entity_owners, entities, "snapshot->entity_owners", kInit) ||
        !brivane_alloc_array(&snapshot->entity_prediction_masks, entities, "snapshot->entity_prediction_masks", kInit) ||
        !brivane_alloc_array(&snapshot->entity_send_masks, entities, "snapshot->entity_send_masks", kInit) ||
        !brivane_alloc_array(&snapshot->entity_sizes, entities, "snapshot->entity_sizes", kInit) ||
        !brivane_alloc_array(&snapshot->entity_types, entities, "snapshot->entity_types", kInit) ||
        !brivane_alloc_array(&snapshot->event_offsets, events, "snapshot->event_offsets", kInit) ||
        !brivane_alloc_array(&snapshot->event_prediction_masks, events, "snapshot->event_prediction_masks", kInit) ||
        !brivane_alloc_array(&snapshot->event_send_masks, events, "snapshot->event_send_masks", kInit) ||
        !brivane_alloc_array(&snapshot->event_sizes, events, "snapshot->event_sizes", kInit) ||
        !brivane_alloc_array(&snapshot->event_spawn_frames, events, "snapshot->event_spawn_frames", kInit) ||
        !brivane_alloc_array(&snapshot->event_types, events, "snapshot->event_types", kInit) ||
        !brivane_alloc_array(&snapshot->inputs, players, "snapshot->inputs", kInit) ||
        !brivane_alloc_array(&snapshot->spectated_players, players, "snapshot->spectated_players", kInit)) {
        return false;
    }
    // This is a starting size, not a limit: brivane_snapshot_set_input enlarges a player's writer
    // when a longer input arrives.
    const uint64_t input_bits = 8 * static_cast<uint64_t>(snapshot->shared_configuration->input_size_bytes);
    for (int32_t player_index = 0; player_index < players; player_index++) {
        brivane_bitwriter* bitwriter = &snapshot->inputs[player_index].bitwriter;
        brivane_bitwriter_init_dynamic_with_configuration(bitwriter, input_bits, snapshot->shared_configuration);
        // The initialiser's outcome is judged by the size the writer ended up with, so a buffer
        // that could not be allocated shows up as a size other than the one asked for.
        if (brivane_bitwriter_get_size(bitwriter) != input_bits) {
            return false;  // reported by the bit writer
        }
    }
    return true;
}

// The players' masks that a client's build passes to the game.
void build_masks(brivane_snapshot* snapshot, brivane_simulation* simulation, brivane_player_mask* simulated,
                 brivane_player_mask* spectated) {
    // Both masks are cleared first because a server's build goes no further than the player mask.
    // Empty masks do no harm there, since brivane_snapshot_add_entity passes the authoritative
    // flag on a server and doesn't consult them.
    brivane_player_mask_clear_all(simulated);
    brivane_player_mask_clear_all(spectated);
    brivane_simulation_get_player_mask(simulation, &snapshot->player_mask);
    if (brivane_simulation_is_client(simulation)) {
        // The replay fields must be copied before the masks are derived:
        // brivane_snapshot_get_simulated_player_mask reads instant_replay_frame_offset and answers
        // with an empty mask when it is negative. The spectated players and the player mask have
        // to be in the snapshot by now for the same reason.
        snapshot->instant_replay_context_entity_index = simulation->instant_replay_context_entity_index;
        snapshot->instant_replay_frame_offset = simulation->instant_replay_frame_offset;
        snapshot->instant_replay_index = simulation->instant_replay_index;
        snapshot->instant_replay_simulation_frame_offset = simulation->instant_replay_simulation_frame_offset;
        brivane_snapshot_get_simulated_player_mask(snapshot, simulated);
        brivane_snapshot_get_spectated_player_mask(snapshot, spectated);
    }
}

// Events in slot order, each written by the game into the borrowed scratch buffer and then into the
// snapshot in its delta form against no base. 0 on failure; *check_overflow says whether the
// failure may be the snapshot's size.
int add_events(brivane_snapshot* snapshot, brivane_simulation* simulation, brivane_bitwriter* bitwriter,
               bool* check_overflow) {
    *check_overflow = true;
    const brivane_shared_configuration* configuration = snapshot->shared_configuration;
    uint8_t* scratch = brivane_simulation_get_event_scratch_buffer(simulation);
    if (!scratch) {
        // The buffer holds the world of a rewind in progress.
        brivane_assert("!brivane_frame_int_valid( simulation->server->rewind_snapshot.frame )", "brivane_snapshot_build",
                       __FILE__, __LINE__);
        return 1;
    }
    // With validation on, the event's plain form is stored instead of its delta form, so the
    // stored bits are exactly what event_write_function produced.
    const bool validation = (configuration->debug_flags & BRIVANE_DEBUG_FLAGS_SERIALIZATION_VALIDATION) != 0;
    for (int32_t event_index = 0; event_index < event_count(snapshot); event_index++) {
        const int32_t type = simulation->event_types[event_index];
        // A negative type marks an empty slot. The snapshot's slot then keeps what reset gave it:
        // type -1, offset -1 and size 0.
        if (type < 0) {
            continue;
        }
        brivane_bitwriter scratch_writer;
        // The writer starts afresh for every event, so one buffer serves them in turn and each
        // event overwrites the last. The event's bits must therefore have reached the snapshot
        // before the loop moves on.
        brivane_bitwriter_init_fixed_with_configuration(&scratch_writer, scratch, size_bits(snapshot), configuration);
        // The offset is taken before anything of this event is written. Positions are stored as
        // int32_t, so they must stay below 2,147,483,648 bits, which is a buffer of 256 MiB.
        snapshot->event_offsets[event_index] = static_cast<int32_t>(brivane_bitwriter_tell(bitwriter));
        snapshot->event_prediction_masks[event_index] = simulation->event_prediction_masks[event_index];
        snapshot->event_send_masks[event_index] = simulation->event_send_masks[event_index];
        snapshot->event_spawn_frames[event_index] = simulation->event_spawn_frames[event_index];
        // Stored ahead of the write because event_name reads the type from the snapshot when a
        // failure is logged.
        snapshot->event_types[event_index] = type;
        if (!configuration->event_write_function(event_index, &scratch_writer, configuration->user_data) ||
            brivane_bitwriter_has_overflowed(&scratch_writer)) {
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Failed to build snapshot because event index %d (%s) could not be written", event_index,
                        event_name(snapshot, event_index));
            *check_overflow = false;
            return 0;
        }
        // The reader below works on the scratch memory directly, so bits still held inside the
        // writer have to be put there first.
        brivane_bitwriter_flush(&scratch_writer);
        brivane_bitreader scratch_reader;
        // The reader ends at the event's own length, not at the buffer's, which keeps leftovers of
        // a longer earlier event out of reach.
        brivane_bitreader_init_with_configuration(&scratch_reader, scratch, brivane_bitwriter_get_length(&scratch_writer),
                                                  configuration);
        if (!validation) {
            if (!configuration->event_write_delta_function(type, bitwriter, &scratch_reader, nullptr,
                                                           configuration->user_data) ||
                brivane_bitwriter_has_overflowed(bitwriter)) {
                brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                            "Failed to build snapshot because delta for event index %d (%s) could not be written",
                            event_index, event_name(snapshot, event_index));
                return 0;
            }
        } else if (!brivane_bitwriter_copy(bitwriter, &scratch_reader, brivane_bitwriter_get_length(&scratch_writer))) {
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Failed to build snapshot because event index %d (%s) could not be copied", event_index,
                        event_name(snapshot, event_index));
            return 0;
        }
        // The size is the distance the snapshot's writer moved. An event that began at bit 120 and
        // left the writer at bit 183 has offset 120 and size 63; the next event begins at 183, in
        // the middle of a byte.
        snapshot->event_sizes[event_index] =
            static_cast<int32_t>(brivane_bitwriter_tell(bitwriter)) - snapshot->event_offsets[event_index];
    }
    return 1;
}

// Each player's current input of the simulation.
int add_inputs(brivane_snapshot* snapshot, brivane_simulation* simulation) {
    for (int32_t player_index = 0; player_index < player_count(snapshot); player_index++) {
        brivane_bitreader* input = brivane_simulation_get_input(simulation, player_index);
        if (!input) {
            snapshot->inputs[player_index].frame = kNoFrame;
            continue;
        }
        if (!brivane_snapshot_set_input(snapshot, player_index, brivane_simulation_get_input_frame(simulation, player_index),
                                        brivane_simulation_get_input_interpolation_frame(simulation, player_index),
                                        brivane_bitreader_get_data(input), brivane_bitreader_get_length(input))) {
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Failed to build snapshot because the input of player %d could not be copied", player_index);
            return 0;
        }
    }
    return 1;
}

// Feeds bytes to a hash state in chunks, so that many small pieces cost few hash updates.
struct HashFeed {
    brivane_hash_state* state;
    uint8_t bytes[kHashFeedBytes];
    int count = 0;

    // On entry count is below kHashFeedBytes, so the store stays inside the array; flushing as
    // soon as the array is full restores that for the next call.
    void put(uint8_t byte) {
        bytes[count++] = byte;
        if (count == kHashFeedBytes) {
            flush();
        }
    }
    // A value's low `size` bytes, least significant first.
    void put_little_endian(uint64_t value, int size) {
        for (int i = 0; i < size; i++) {
            put(static_cast<uint8_t>(value >> (8 * i)));
        }
    }
    // Puts out 8 bytes whatever the value, most significant first, so a short last piece of an
    // entity is widened with leading zeros: 0x0102 becomes six zero bytes, then 01 02.
    void put_big_endian(uint64_t value) {
        for (int i = 0; i < 8; i++) {
            put(static_cast<uint8_t>(value >> (56 - 8 * i)));
        }
    }
    // Does nothing when no bytes wait, so the closing call is harmless even if the last put has
    // just filled the array and flushed it.
    void flush() {
        if (count > 0) {
            brivane_hash_state_update(state, bytes, static_cast<uint64_t>(count));
            count = 0;
        }
    }
};

}  // namespace

// Returns 1 with an empty snapshot ready to be built, or 0 with nothing left allocated. The
// configuration is kept by pointer and must outlive the snapshot. An initialised snapshot must be
// shut down before it is initialised again, since the old array pointers are wiped without being
// freed.
int brivane_snapshot_init(brivane_snapshot* snapshot, const brivane_shared_configuration* shared_configuration) {
    BRIVANE_CHECK(snapshot, 0);
    // The wipe comes before the configuration is checked, so after a missing configuration the
    // snapshot holds null pointers and brivane_snapshot_shutdown returns at once.
    memset(snapshot, 0, sizeof(*snapshot));
    snapshot->frame = kNoFrame;
    BRIVANE_CHECK(shared_configuration, 0);
    snapshot->shared_configuration = shared_configuration;
    if (!allocate_everything(snapshot)) {
        free_everything(snapshot);
        return 0;
    }
    brivane_snapshot_reset(snapshot);
    return 1;
}

// Returns the snapshot to its empty state while keeping its memory. The bytes in data and in the
// input writers stay as they were; lengths, offsets, types and frames are what make them count as
// absent.
void brivane_snapshot_reset(brivane_snapshot* snapshot) {
    BRIVANE_CHECK(snapshot, );
    snapshot->delta_flags = 0;
    snapshot->frame = kNoFrame;
    snapshot->frame_dbl = kNoFrameDbl;
    snapshot->interpolation_frame = kNoFrameDbl;
    snapshot->scene = -1;
    snapshot->data_length_bits = 0;
    snapshot->source_snapshot = nullptr;
    // A snapshot without arrays still gets its plain fields reset above, but everything that
    // follows indexes arrays and has to stop here.
    BRIVANE_CHECK(snapshot->inputs, );
    snapshot->player_mask = brivane_player_mask_none();
    snapshot->instant_replay_context_entity_index = -1;
    snapshot->instant_replay_frame_offset = 0;
    snapshot->instant_replay_index = -1;
    snapshot->instant_replay_simulation_frame_offset = -1;
    // Made once: a call per slot would cost more than the slot (every record a replay seek reads).
    const brivane_player_mask none = brivane_player_mask_none();
    const brivane_player_mask all = brivane_player_mask_all();
    for (int32_t entity_index = 0; entity_index < entity_count(snapshot); entity_index++) {
        snapshot->entity_flags[entity_index] = 0;
        snapshot->entity_hashes[entity_index] = 0;
        snapshot->entity_offsets[entity_index] = -1;
        snapshot->entity_owners[entity_index] = -1;
        snapshot->entity_prediction_masks[entity_index] = none;
        // The send mask defaults to all players and the prediction mask to none, so a slot whose
        // masks nobody sets is addressed to everyone and predicted by no one.
        snapshot->entity_send_masks[entity_index] = all;
        snapshot->entity_sizes[entity_index] = 0;
        snapshot->entity_types[entity_index] = -1;
    }
    for (int32_t event_index = 0; event_index < event_count(snapshot); event_index++) {
        snapshot->event_offsets[event_index] = -1;
        snapshot->event_prediction_masks[event_index] = none;
        snapshot->event_send_masks[event_index] = all;
        snapshot->event_sizes[event_index] = 0;
        snapshot->event_spawn_frames[event_index] = kNoFrame;
        snapshot->event_types[event_index] = -1;
    }
    for (int32_t player_index = 0; player_index < player_count(snapshot); player_index++) {
        snapshot->inputs[player_index].frame = kNoFrame;
        snapshot->inputs[player_index].interpolation_frame = kNoFrameDbl;
        snapshot->spectated_players[player_index] = -1;
    }
}

// A snapshot that never received a configuration has nothing to free, so it is left alone.
// Otherwise the snapshot is emptied but keeps its configuration pointer.
void brivane_snapshot_shutdown(brivane_snapshot* snapshot) {
    BRIVANE_CHECK(snapshot, );
    if (!snapshot->shared_configuration) {
        return;
    }
    free_everything(snapshot);
}

// Resets the snapshot, writes the entities, then on a server the events and inputs, then computes
// the hashes, and fills in the frame last. Because the frame comes last, a failed build returns 0
// with frame still -1, even though some slots may already describe entities that were written.
int brivane_snapshot_build(brivane_snapshot* snapshot, brivane_simulation* simulation, uint32_t build_flags,
                           const int32_t* entity_indices, int32_t entity_count_listed) {
    BRIVANE_CHECK(snapshot, 0);
    BRIVANE_CHECK(simulation, 0);
    BRIVANE_CHECK(brivane_frame_int_valid( simulation->frame ), 0);
    BRIVANE_CHECK(snapshot->shared_configuration, 0);
    BRIVANE_CHECK(snapshot->inputs, 0);
    const brivane_shared_configuration* configuration = snapshot->shared_configuration;
    // A snapshot made for other sizes than the simulation's would be overrun.
    BRIVANE_CHECK(configuration->max_entities == simulation->shared_configuration->max_entities &&
                      configuration->max_events == simulation->shared_configuration->max_events &&
                      configuration->max_players == simulation->shared_configuration->max_players,
                  0);
    // Besides emptying the slots, this clears delta_flags. Those flags can force the simulated or
    // spectated mask to a fixed answer, so values left from an earlier use would distort the masks
    // derived below.
    brivane_snapshot_reset(snapshot);
    brivane_bitwriter bitwriter;
    brivane_bitwriter_init_fixed_with_configuration(&bitwriter, snapshot->data, size_bits(snapshot), configuration);
    // Has to precede build_masks, which derives both masks from the snapshot's own list of
    // spectated players.
    memcpy(snapshot->spectated_players, simulation->spectated_players,
           static_cast<size_t>(player_count(snapshot)) * sizeof(int32_t));
    brivane_player_mask simulated_player_mask;
    brivane_player_mask spectated_player_mask;
    build_masks(snapshot, simulation, &simulated_player_mask, &spectated_player_mask);

    // A list with no entries counts as no list: a non-null pointer with a count of 0 visits every
    // slot, not none. With a list, entities are written in its order, and an index given twice is
    // written twice, the slot then describing the later copy.
    const bool listed = entity_indices && entity_count_listed > 0;
    const int32_t visits = listed ? entity_count_listed : entity_count(snapshot);
    bool check_overflow = true;
    bool built = true;
    for (int32_t i = 0; i < visits && built; i++) {
        built = brivane_snapshot_add_entity(snapshot, simulation, &bitwriter, &simulated_player_mask,
                                            &spectated_player_mask, build_flags, listed ? entity_indices[i] : i) != 0;
    }
    if (built && (build_flags & BRIVANE_SNAPSHOT_LOAD_FLAGS_EVENTS)) {
        if (!brivane_simulation_is_server(simulation)) {
            brivane_assert("simulation->server", __func__, __FILE__, __LINE__);
        } else {
            // Inputs are copied only after the events succeeded. They go to the players' own
            // writers, so they take no room in the snapshot's data.
            built = add_events(snapshot, simulation, &bitwriter, &check_overflow) && add_inputs(snapshot, simulation);
        }
    }
    // The hashes below are computed from snapshot->data itself, so bits the writer still holds
    // must reach the buffer first.
    brivane_bitwriter_flush(&bitwriter);
    for (int32_t i = 0; i < visits && built; i++) {
        const int32_t entity_index = listed ? entity_indices[i] : i;
        // Visited slots can be empty or filtered out by the build flags; their type is still -1,
        // and the hash function refuses such a slot, which would fail the whole build.
        if (entity_index < 0 || entity_index >= entity_count(snapshot) || snapshot->entity_types[entity_index] < 0) {
            continue;
        }
        built = brivane_snapshot_calculate_entity_hash(snapshot, entity_index, &snapshot->entity_hashes[entity_index]) != 0;
        // The simulation gets the same value, so its hash for this entity matches the bits just
        // written.
        simulation->entity_hashes[entity_index] = snapshot->entity_hashes[entity_index];
    }
    if (!built) {
        // The size advice is given only if the snapshot's own writer overflowed and the failure
        // did not come from the scratch buffer. Other failures have been logged where they
        // happened.
        if (check_overflow && brivane_bitwriter_has_overflowed(&bitwriter)) {
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Snapshot has reached its maximum size (%d bytes)! Consider configuring Brivane with a larger "
                        "snapshot size.",
                        configuration->snapshot_size_bytes);
        }
        return 0;
    }
    snapshot->frame = simulation->frame;
    snapshot->frame_dbl = simulation->frame_dbl;
    // A server has no separate interpolation time here, so its own frame is recorded in that
    // place; a client records the time it was interpolating at.
    snapshot->interpolation_frame =
        brivane_simulation_is_server(simulation) ? simulation->frame_dbl : simulation->interpolation_frame;
    snapshot->scene = simulation->scene;
    snapshot->data_length_bits = brivane_bitwriter_get_length(&bitwriter);
    return 1;
}

// Writes one entity at the writer's current position and records its slot. Returns 1 also when the
// entity is absent or filtered out, so the caller goes on; 0 means a bad index or a failed write
// and ends the build. The snapshot should have been reset beforehand, because a skipped slot is
// left untouched.
int brivane_snapshot_add_entity(brivane_snapshot* snapshot, brivane_simulation* simulation,
                                brivane_bitwriter* bitwriter, const brivane_player_mask* simulated_player_mask,
                                const brivane_player_mask* spectated_player_mask, uint32_t build_flags,
                                int32_t entity_index) {
    BRIVANE_CHECK(snapshot, 0);
    BRIVANE_CHECK(simulation, 0);
    BRIVANE_CHECK(bitwriter, 0);
    if (!entity_index_checked(snapshot, entity_index, __func__)) {
        return 0;
    }
    const int32_t type = simulation->entity_types[entity_index];
    if (type < 0) {
        return 1;
    }
    const bool with_simulated = (build_flags & BRIVANE_SNAPSHOT_LOAD_FLAGS_SIMULATED_ENTITIES) != 0;
    const bool with_interpolated = (build_flags & BRIVANE_SNAPSHOT_LOAD_FLAGS_INTERPOLATED_ENTITIES) != 0;
    // A simulated entity needs the simulated flag. Any other entity is left out only when the
    // simulated flag is set without the interpolated one. So simulated alone gives simulated
    // entities, both flags give both kinds, and interpolated alone or neither flag gives just the
    // entities that are not simulated.
    if (brivane_simulation_is_entity_simulated(simulation, entity_index) ? !with_simulated
                                                                         : (with_simulated && !with_interpolated)) {
        return 1;
    }
    // Owner, prediction mask and type must be stored before the serialization flags are worked out
    // below, since brivane_snapshot_get_serialization_flags reads them from the snapshot and
    // refuses a slot whose type is negative. The error message needs the type too.
    snapshot->entity_flags[entity_index] = simulation->entity_flags[entity_index];
    snapshot->entity_owners[entity_index] = simulation->entity_owners[entity_index];
    snapshot->entity_prediction_masks[entity_index] = simulation->entity_prediction_masks[entity_index];
    snapshot->entity_send_masks[entity_index] = simulation->entity_send_masks[entity_index];
    snapshot->entity_types[entity_index] = type;
    const int32_t offset = static_cast<int32_t>(brivane_bitwriter_tell(bitwriter));
    snapshot->entity_offsets[entity_index] = offset;
    // On a server the authoritative flag stands alone; the owner and prediction flags are a
    // client's view and depend on the masks that build_masks fills in for clients.
    const uint32_t serialization_flags =
        brivane_simulation_is_server(simulation)
            ? static_cast<uint32_t>(BRIVANE_SERIALIZATION_FLAGS_AUTHORITATIVE)
            : brivane_snapshot_get_serialization_flags(snapshot, entity_index, simulated_player_mask,
                                                       spectated_player_mask);
    const brivane_shared_configuration* configuration = snapshot->shared_configuration;
    // A callback that ignores a refused write must not leave a cut-off entity behind.
    if (!configuration->entity_write_function(entity_index, serialization_flags, bitwriter, configuration->user_data) ||
        brivane_bitwriter_has_overflowed(bitwriter)) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to build snapshot because entity index %d (%s) could not be written", entity_index,
                    entity_name(snapshot, entity_index));
        return 0;
    }
    // Set only after a successful write. For example, an entity starting at bit 64 that leaves the
    // writer at bit 164 gets size 100, and the following entity starts at 164.
    snapshot->entity_sizes[entity_index] = static_cast<int32_t>(brivane_bitwriter_tell(bitwriter)) - offset;
    return 1;
}

// Hashes the entity's flags, owner, the first word of each of its two masks, and then its bits.
// The index must name a filled slot and the data must already be flushed. Two entities with equal
// bits but different owners therefore feed different bytes.
int brivane_snapshot_calculate_entity_hash(const brivane_snapshot* snapshot, int32_t entity_index, uint64_t* hash) {
    BRIVANE_CHECK(snapshot, 0);
    BRIVANE_CHECK(snapshot->shared_configuration, 0);
    if (!entity_index_checked(snapshot, entity_index, __func__)) {
        return 0;
    }
    BRIVANE_CHECK(hash, 0);
    BRIVANE_CHECK(snapshot->entity_types[entity_index] >= 0, 0);
    // With hashing turned off the call succeeds and gives 0, the value that stands for no hash, so
    // a build does not fail over it.
    if ((snapshot->shared_configuration->feature_flags & BRIVANE_FEATURE_FLAGS_ENTITY_HASHING) == 0) {
        *hash = 0;
        return 1;
    }
    brivane_hash_state state;
    brivane_hash_state_init(&state, 0);
    HashFeed feed;
    feed.state = &state;
    // The widths are fixed at 4, 4, 8 and 8 bytes, 24 in all. Changing a width or the order
    // changes every hash, so values computed before and after could not be compared.
    feed.put_little_endian(snapshot->entity_flags[entity_index], 4);
    feed.put_little_endian(static_cast<uint32_t>(snapshot->entity_owners[entity_index]), 4);
    feed.put_little_endian(snapshot->entity_prediction_masks[entity_index].words[0], 8);
    feed.put_little_endian(snapshot->entity_send_masks[entity_index].words[0], 8);
    const int32_t offset = snapshot->entity_offsets[entity_index];
    const int32_t size = snapshot->entity_sizes[entity_index];
    brivane_bitreader bitreader;
    // The reader covers the whole buffer and not data_length_bits, because build calculates the
    // hashes before it sets that length; until then it is 0 from the reset.
    brivane_bitreader_init_with_configuration(&bitreader, snapshot->data, size_bits(snapshot),
                                              snapshot->shared_configuration);
    // Reset leaves the offset at -1, which would become a huge position once cast to unsigned, so
    // it is turned away before the seek.
    bool readable = offset >= 0 && size >= 0;
    if (readable) {
        brivane_bitreader_seek(&bitreader, static_cast<uint64_t>(offset));
        // Reading the position back shows whether the seek reached the offset, so an offset the
        // reader did not accept is treated as unreadable.
        readable = brivane_bitreader_tell(&bitreader) == static_cast<uint64_t>(offset);
    }
    // Takes up to 64 bits at a time. An entity of 100 bits is read as 64 and then 36, and each
    // piece is fed as 8 bytes, so 16 bytes follow the 24 fed above. The 40 bytes reach the hash
    // state in a single update by the flush after the loop. A size of 0 reads nothing and hashes
    // just the fields.
    for (int32_t remaining = size; readable && remaining > 0;) {
        const int chunk = remaining < 64 ? remaining : 64;
        uint64_t value = 0;
        readable = brivane_bitreader_read_uint64_inline(&bitreader, &value, brivane_bits_mask(chunk)) != 0;
        feed.put_big_endian(value);
        remaining -= chunk;
    }
    if (!readable) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to calculate hash for entity index %d (%s)",
                    entity_index, entity_name(snapshot, entity_index));
        return 0;
    }
    feed.flush();
    const uint64_t digest = brivane_hash_state_digest(&state);
    // 0 means "no hash".
    *hash = digest != 0 ? digest : 1;
    return 1;
}

// Tells whether one snapshot's arrays can be copied over the other's without overrunning. The same
// configuration settles it at once; otherwise the sizes must be equal. The input size is not
// compared, since brivane_snapshot_set_input enlarges the destination's buffers when needed.
// Missing or shut-down snapshots give 0.
int brivane_snapshot_same_layout(const brivane_snapshot* a, const brivane_snapshot* b) {
    if (!a || !b || !a->shared_configuration || !b->shared_configuration || !a->inputs || !b->inputs) {
        return 0;
    }
    const brivane_shared_configuration* x = a->shared_configuration;
    const brivane_shared_configuration* y = b->shared_configuration;
    return x == y || (x->max_entities == y->max_entities && x->max_events == y->max_events &&
                      x->max_players == y->max_players && x->snapshot_size_bytes == y->snapshot_size_bytes);
}

// Copies into the arrays dest already owns and allocates only where an input needs more room. The
// two snapshots share no buffers afterwards, but source_snapshot is copied as a bare pointer, so
// both refer to the same snapshot there.
void brivane_snapshot_copy(brivane_snapshot* dest, const brivane_snapshot* source) {
    BRIVANE_CHECK(dest, );
    BRIVANE_CHECK(source, );
    BRIVANE_CHECK(brivane_snapshot_same_layout( dest, source ), );
    BRIVANE_ASSERT(brivane_frame_int_valid( source->frame ));
    // Copying onto itself must stop here, since memcpy does not allow source and destination to
    // overlap.
    if (dest == source) {
        return;
    }
    dest->delta_flags = source->delta_flags;
    dest->frame = source->frame;
    dest->frame_dbl = source->frame_dbl;
    dest->interpolation_frame = source->interpolation_frame;
    dest->instant_replay_context_entity_index = source->instant_replay_context_entity_index;
    dest->instant_replay_frame_offset = source->instant_replay_frame_offset;
    dest->instant_replay_index = source->instant_replay_index;
    dest->instant_replay_simulation_frame_offset = source->instant_replay_simulation_frame_offset;
    dest->player_mask = source->player_mask;
    dest->scene = source->scene;
    dest->source_snapshot = source->source_snapshot;
    // The length never passes the buffer in a sound snapshot; the copy stays inside it regardless.
    const uint64_t length_bits = source->data_length_bits < size_bits(source) ? source->data_length_bits : size_bits(source);
    dest->data_length_bits = length_bits;
    // Only the part in use is copied; bytes of dest beyond it keep their old contents, and no
    // offset of the copied snapshot should lead to them.
    memcpy(dest->data, source->data, static_cast<size_t>(brivane_bits_to_bytes(length_bits)));
    const size_t entities = static_cast<size_t>(entity_count(source));
    memcpy(dest->entity_flags, source->entity_flags, entities * sizeof(uint32_t));
    memcpy(dest->entity_hashes, source->entity_hashes, entities * sizeof(uint64_t));
    memcpy(dest->entity_offsets, source->entity_offsets, entities * sizeof(int32_t));
    memcpy(dest->entity_owners, source->entity_owners, entities * sizeof(int32_t));
    memcpy(dest->entity_prediction_masks, source->entity_prediction_masks, entities * sizeof(brivane_player_mask));
    memcpy(dest->entity_send_masks, source->entity_send_masks, entities * sizeof(brivane_player_mask));
    memcpy(dest->entity_sizes, source->entity_sizes, entities * sizeof(int32_t));
    memcpy(dest->entity_types, source->entity_types, entities * sizeof(int32_t));
    const size_t events = static_cast<size_t>(event_count(source));
    memcpy(dest->event_offsets, source->event_offsets, events * sizeof(int32_t));
    memcpy(dest->event_prediction_masks, source->event_prediction_masks, events * sizeof(brivane_player_mask));
    memcpy(dest->event_send_masks, source->event_send_masks, events * sizeof(brivane_player_mask));
    memcpy(dest->event_sizes, source->event_sizes, events * sizeof(int32_t));
    memcpy(dest->event_spawn_frames, source->event_spawn_frames, events * sizeof(brivane_frame_int));
    memcpy(dest->event_types, source->event_types, events * sizeof(int32_t));
    memcpy(dest->spectated_players, source->spectated_players,
           static_cast<size_t>(player_count(source)) * sizeof(int32_t));
    for (int32_t player_index = 0; player_index < player_count(source); player_index++) {
        const brivane_input* input = &source->inputs[player_index];
        // An empty slot needs only its frame cleared; whatever bits dest had for this player are
        // then ignored by brivane_snapshot_get_input.
        if (!brivane_frame_int_valid(input->frame)) {
            dest->inputs[player_index].frame = kNoFrame;
            continue;
        }
        // Goes through the setter and not a struct copy, because a plain copy of the bit writer
        // would leave both snapshots pointing at one buffer. The setter also starts
        // transmission_count at 0, so the count is not carried over.
        brivane_snapshot_set_input(dest, player_index, input->frame, input->interpolation_frame,
                                   brivane_bitwriter_get_data(&input->bitwriter),
                                   brivane_bitwriter_get_length(&input->bitwriter));
    }
}

// Returns null for a bad player index as well as for a slot without an input. The result points
// into the snapshot, which keeps ownership.
brivane_input* brivane_snapshot_get_input(brivane_snapshot* snapshot, int32_t player_index) {
    BRIVANE_CHECK(snapshot, nullptr);
    BRIVANE_CHECK(snapshot->inputs, nullptr);
    BRIVANE_CHECK(player_index >= 0 && player_index < snapshot->shared_configuration->max_players, nullptr);
    brivane_input* input = &snapshot->inputs[player_index];
    if (!brivane_frame_int_valid(input->frame)) {
        return nullptr;
    }
    // The slot's reader is set up anew on every call, so reading starts at the first bit each
    // time. Two callers holding the same player's input share that one reader, and the second call
    // rewinds the first caller's position.
    brivane_bitreader_init_with_configuration(&input->bitreader, brivane_bitwriter_get_data(&input->bitwriter),
                                              brivane_bitwriter_get_length(&input->bitwriter),
                                              input->bitwriter.configuration);
    return input;
}

// Replaces a player's input with a copy of the given bits. A null data pointer is allowed only
// with length 0, which stores a valid but empty input. The data must not lie in this slot's own
// buffer, since the buffer may be resized and is then filled with memcpy.
int brivane_snapshot_set_input(brivane_snapshot* snapshot, int32_t player_index, brivane_frame_int frame,
                               brivane_frame_dbl interpolation_frame, const uint8_t* data, uint64_t length_bits) {
    BRIVANE_CHECK(snapshot, 0);
    BRIVANE_CHECK(snapshot->inputs, 0);
    BRIVANE_CHECK(player_index >= 0 && player_index < snapshot->shared_configuration->max_players, 0);
    BRIVANE_CHECK(data || length_bits == 0, 0);
    brivane_input* input = &snapshot->inputs[player_index];
    brivane_bitwriter* bitwriter = &input->bitwriter;
    // The slot is marked empty before its buffer is touched and gets its frame at the very end, so
    // a failure to enlarge the buffer leaves a slot without input and not the new frame with the
    // old bits.
    input->frame = kNoFrame;
    brivane_bitwriter_seek(bitwriter, 0);
    brivane_bitwriter_set_length(bitwriter, 0);
    if (length_bits > brivane_bitwriter_get_size(bitwriter)) {
        // The record keeps the larger buffer for the inputs that follow.
        brivane_bitwriter_set_size(bitwriter, length_bits);
        // The size is read back to learn whether the buffer really grew; copying without this test
        // could run past its end.
        if (brivane_bitwriter_get_size(bitwriter) < length_bits) {
            return 0;  // logged by the bit writer
        }
    }
    if (length_bits > 0) {
        memcpy(brivane_bitwriter_get_data(bitwriter), data, static_cast<size_t>(brivane_bits_to_bytes(length_bits)));
    }
    // The bits were put in place by memcpy, which the writer knows nothing of, so its length has
    // to be set by hand for brivane_snapshot_get_input and brivane_snapshot_copy to see them.
    brivane_bitwriter_set_length(bitwriter, length_bits);
    input->frame = frame;
    input->interpolation_frame = interpolation_frame;
    input->transmission_count = 0;
    return 1;
}

// Works out how a client relates to an entity, each flag tested on its own so that several can be
// set together. If the local player mask holds player 2 and the spectated mask does not, an entity
// owned by 2 gets the owner-local flag, plus the predicted flag if its prediction mask is relevant
// to the simulated players. A result of 0 can mean no relation or a refused call.
uint32_t brivane_snapshot_get_serialization_flags(const brivane_snapshot* snapshot, int32_t entity_index,
                                                  const brivane_player_mask* simulated_player_mask,
                                                  const brivane_player_mask* spectated_player_mask) {
    BRIVANE_CHECK(snapshot, 0);
    if (!entity_index_checked(snapshot, entity_index, __func__)) {
        return 0;
    }
    BRIVANE_CHECK(snapshot->entity_types[entity_index] >= 0, 0);
    BRIVANE_CHECK(simulated_player_mask, 0);
    BRIVANE_CHECK(spectated_player_mask, 0);
    uint32_t flags = 0;
    const int32_t owner = snapshot->entity_owners[entity_index];
    // An entity without an owner has -1, and the upper bound keeps the number inside what a player
    // mask can hold, so neither mask test is made with a player it has no bit for.
    const bool owned = owner >= 0 && owner < BRIVANE_HARD_LIMIT_MAX_PLAYERS;
    if (owned && brivane_player_mask_is_set(&snapshot->player_mask, owner)) {
        flags |= BRIVANE_SERIALIZATION_FLAGS_OWNER_LOCAL;
    }
    if (brivane_entity_mask_is_relevant(snapshot->shared_configuration, &snapshot->entity_prediction_masks[entity_index],
                                        simulated_player_mask)) {
        flags |= BRIVANE_SERIALIZATION_FLAGS_PREDICTED;
    }
    if (owned && brivane_player_mask_is_set(spectated_player_mask, owner)) {
        flags |= BRIVANE_SERIALIZATION_FLAGS_OWNER_SPECTATED;
    }
    return flags;
}

// Derives the mask from the snapshot's local players and its list of spectated players. The output
// is cleared first, so a null snapshot, a negative replay offset or the no-simulated-players flag
// gives an empty mask and not the caller's old contents.
void brivane_snapshot_get_simulated_player_mask(const brivane_snapshot* snapshot, brivane_player_mask* player_mask) {
    BRIVANE_CHECK(player_mask, );
    brivane_player_mask_clear_all(player_mask);
    if (!snapshot || snapshot->instant_replay_frame_offset < 0 ||
        (snapshot->delta_flags & BRIVANE_SNAPSHOT_DELTA_FLAGS_NO_SIMULATED_PLAYERS)) {
        return;
    }
    // The derivation fills two masks at once; here the first goes to the caller and the second is
    // dropped, while brivane_snapshot_get_spectated_player_mask does the reverse.
    brivane_player_mask spectated;
    brivane_simulation_derive_spectating_masks(&snapshot->player_mask, snapshot->spectated_players,
                                               player_count(snapshot), player_mask, &spectated);
}

void brivane_snapshot_get_spectated_player_mask(const brivane_snapshot* snapshot, brivane_player_mask* player_mask) {
    BRIVANE_CHECK(player_mask, );
    brivane_player_mask_clear_all(player_mask);
    if (!snapshot) {
        return;
    }
    // This flag overrides the derivation, so the list of spectated players has no influence while
    // it is set. Unlike the simulated mask, a negative replay offset does not empty this one.
    if (snapshot->delta_flags & BRIVANE_SNAPSHOT_DELTA_FLAGS_ALL_SPECTATED) {
        brivane_player_mask_set_all(player_mask);
        return;
    }
    brivane_player_mask self_spectating;
    brivane_simulation_derive_spectating_masks(&snapshot->player_mask, snapshot->spectated_players,
                                               player_count(snapshot), &self_spectating, player_mask);
}

// Common entities are written once for every client with empty player masks, so the reader stores
// an empty prediction mask and an all-players send mask for them, and for every other entity it
// stores an all-players send mask and a prediction mask of all players or none, depending on the
// receiver. Both ends must agree on this test for the snapshot and for its base, yet the reader
// cannot see a send mask or which players predict an entity, so any test that admits an entity
// can disagree between the ends and desynchronise the delta. No entity counts as common: the
// common section holds only its terminator and every entity travels per client.
int brivane_snapshot_is_entity_common(const brivane_snapshot* snapshot, int32_t entity_index) {
    BRIVANE_CHECK(snapshot, 0);
    // The index is still checked so that a bad one is reported, although the answer is 0 either
    // way and a caller cannot tell the two apart by it.
    if (!entity_index_checked(snapshot, entity_index, __func__)) {
        return 0;
    }
    return 0;
}
