// The server's configuration, creation, start, stop and destruction, its loading flag, and what
// happens when the connection layer reports a client slot connecting or disconnecting.
//
// Everything the server will ever need is allocated at creation (the connection layer adds its
// arenas at start); a creation that fails part-way frees what it made and returns NULL, and
// destroy copes with such a half-built server. Stop and destroy run game callbacks
// (player_left_function, client_disconnected_function, replay_chunk_written_function): while they
// run the server refuses to start, stop, run or be destroyed again, so a callback that calls back
// in cannot pull the server apart under its own feet. A stop asked for by a callback inside
// brivane_server_run is carried out by the run as soon as that callback returns; destroying the
// server from such a callback is refused.
#include "brivane_server.h"

#include "brivane_bitwriter.h"
#include "brivane_frame.h"
#include "brivane_log.h"
#include "brivane_platform.h"
#include "brivane_player_mask.h"
#include "brivane_registry.h"
#include "brivane_shared_configuration.h"

#include <string.h>

namespace {

// The count sizes the per-client and replay string arrays at creation, and the client reset later
// loops up to it again, so it has to stay the same for the server's whole life.
int32_t string_pool_count(const brivane_server* server) {
    return brivane_registry_string_pools_count(server->shared_configuration.registry);
}

// ---- what the simulation asks of its server ----

void owner_get_player_mask(brivane_player_mask* player_mask, void* context) {
    // create_parts registers the server itself as the callback context, so the cast only undoes
    // that.
    const brivane_server* server = static_cast<const brivane_server*>(context);
    brivane_player_mask_clear_all(player_mask);
    // The mask is cleared before this test, so a server without its player array still reports a
    // valid, empty mask.
    if (!server->player_info) {
        return;
    }
    for (int32_t player_index = 0; player_index < server->shared_configuration.max_players; ++player_index) {
        const brivane_player_info* player = &server->player_info[player_index];
        // A slot is taken when it holds a bot or belongs to a client.
        // brivane_server_player_info_reset sets is_bot to 0 and client_index to -1, which is what
        // takes a freed slot out of the mask.
        if (player->is_bot || player->client_index >= 0) {
            brivane_player_mask_set(player_mask, player_index);
        }
    }
}

// The rewound client's players as they were when the rewind began: the end restores the same
// entities that the beginning saved.
int32_t owner_get_rewind_player_mask(brivane_player_mask* player_mask, void* context) {
    const brivane_server* server = static_cast<const brivane_server*>(context);
    // A negative index means that no rewind is under way: the caller gets an empty mask and a 0 to
    // tell it from a rewind that saved no players.
    if (server->rewind_client_index < 0) {
        brivane_player_mask_clear_all(player_mask);
        return 0;
    }
    *player_mask = server->rewind_player_mask;
    return 1;
}

// The buffer is only lent: the server keeps owning it, and null means that a rewind currently
// occupies it.
uint8_t* owner_get_event_scratch_buffer(void* context) {
    brivane_server* server = static_cast<brivane_server*>(context);
    // The rewind snapshot's buffer is free whenever it holds no rewind.
    return brivane_frame_int_valid(server->rewind_snapshot.frame) ? nullptr : server->rewind_snapshot.data;
}

// ---- creation and destruction ----

int init_snapshots(brivane_snapshot** snapshots, int32_t count, const brivane_shared_configuration* configuration,
                   const char* expression, const char* function) {
    // The array pointer reaches the caller's field before the first snapshot is set up, so after a
    // failure in the loop shutdown_snapshots can still find the ones already made.
    if (!brivane_alloc_array(snapshots, count, expression, function)) {
        return 0;
    }
    for (int32_t i = 0; i < count; ++i) {
        if (!brivane_snapshot_init(&(*snapshots)[i], configuration)) {
            return 0;
        }
    }
    return 1;
}

// Shuts down every snapshot of an array that init_snapshots filled (wholly or in part: the array was
// zeroed, and a zeroed snapshot shuts down as nothing) from the last to the first.
void shutdown_snapshots(brivane_snapshot** snapshots, int32_t count) {
    // The array may never have been allocated although count is positive, because the counts are
    // fixed before create_parts begins.
    if (!*snapshots) {
        return;
    }
    for (int32_t i = count - 1; i >= 0; --i) {
        brivane_snapshot_shutdown(&(*snapshots)[i]);
    }
    brivane_free_and_clear(snapshots);
}

// Builds one client slot and needs client_snapshot_count to be set already. It stops at the first
// failed allocation and cleans up nothing itself; shutdown_client_info handles the partly filled
// slot later.
int init_client_info(brivane_server* server, brivane_client_info* client_info) {
    const brivane_shared_configuration* configuration = &server->shared_configuration;
    const char* function = "brivane_server_create";
    // Without this feature flag the mask keeps null words, which is how
    // brivane_server_client_info_reset knows to leave it alone.
    if (configuration->feature_flags & BRIVANE_FEATURE_FLAGS_ACK_MASKS) {
        brivane_heap_mask_init(&client_info->acked_snapshot_mask, server->client_snapshot_count);
        // The result of the mask's setup shows only in its words pointer, so null here is the sign
        // of a failed allocation.
        if (!client_info->acked_snapshot_mask.words) {
            return 0;
        }
    }
    // With no string pools the array stays null and nothing is allocated, so that an empty request
    // cannot be taken for a failure.
    if (string_pool_count(server) > 0 &&
        !brivane_alloc_array(&client_info->known_string_counts, string_pool_count(server),
                             "client_info->known_string_counts", function)) {
        return 0;
    }
    // The chain stops at the first failure, leaving the later members zeroed for
    // shutdown_client_info.
    if (!brivane_snapshot_init(&client_info->baseline_view, configuration) ||
        !brivane_alloc_array(&client_info->player_indices, configuration->max_local_players,
                             "client_info->player_indices", function) ||
        !brivane_alloc_array(&client_info->requested_spectated_players, configuration->max_local_players,
                             "client_info->requested_spectated_players", function) ||
        !brivane_alloc_array(&client_info->join_pending, configuration->max_local_players, "client_info->join_pending",
                             function) ||
        !init_snapshots(&client_info->snapshots, server->client_snapshot_count, configuration,
                        "client_info->snapshots", function)) {
        return 0;
    }
    // This must come last, because the reset writes into the arrays made above. It is also
    // necessary: in zeroed memory every local player would point at player 0 instead of -1, no
    // player.
    brivane_server_client_info_reset(server, client_info);
    return 1;
}

// Takes the slot apart in the reverse order of init_client_info. It also runs on slots that
// creation never reached, which are still zeroed.
void shutdown_client_info(brivane_server* server, brivane_client_info* client_info) {
    shutdown_snapshots(&client_info->snapshots, server->client_snapshot_count);
    brivane_free_and_clear(&client_info->join_pending);
    brivane_free_and_clear(&client_info->requested_spectated_players);
    brivane_free_and_clear(&client_info->player_indices);
    brivane_snapshot_shutdown(&client_info->baseline_view);
    brivane_free_and_clear(&client_info->known_string_counts);
    brivane_heap_mask_shutdown(&client_info->acked_snapshot_mask);
}

// Steps 4 to 9 of creation. 0 when an allocation failed; what was made is freed by destroy_parts.
int create_parts(brivane_server* server) {
    const brivane_shared_configuration* configuration = &server->shared_configuration;
    const char* function = "brivane_server_create";

    if (!brivane_snapshot_init(&server->baseline_snapshot, configuration)) {
        return 0;
    }
    brivane_bitwriter_profile_init(&server->capture_profile);

    // The whole array exists before any slot is filled. If slot 3 fails, destroy_parts still walks
    // all max_clients slots and finds the ones after it zeroed.
    if (!brivane_alloc_array(&server->client_info, configuration->max_clients, "server->client_info", function)) {
        return 0;
    }
    for (int32_t client_index = 0; client_index < configuration->max_clients; ++client_index) {
        if (!init_client_info(server, &server->client_info[client_index])) {
            return 0;
        }
    }

    brivane_common_entities_cache_init(&server->common_entities_cache, configuration);
    brivane_delta_cache_init(&server->delta_cache, configuration);
    if (!brivane_alloc_array(&server->delta_from_snapshots_ago_sorted, server->client_snapshot_count,
                             "server->delta_from_snapshots_ago_sorted", function)) {
        return 0;
    }
    // Only the first element gets a value here. The write relies on client_snapshot_count being at
    // least 1.
    server->delta_from_snapshots_ago_sorted[0] = -1;
    brivane_hash_table_init(&server->outgoing_profiles, sizeof(brivane_outgoing_profile));
    if (!brivane_alloc_array(&server->packet_buffer, configuration->max_packet_size_bytes, "server->packet_buffer",
                             function)) {
        return 0;
    }
    // The compression and decompression buffers depend on separate hooks, so either can be null
    // while the other exists. Both are as large as the largest packet.
    if (configuration->packet_compress_function &&
        !brivane_alloc_array(&server->packet_compression_buffer, configuration->max_packet_size_bytes,
                             "server->packet_compression_buffer", function)) {
        return 0;
    }
    if (configuration->packet_decompress_function &&
        !brivane_alloc_array(&server->packet_decompression_buffer, configuration->max_packet_size_bytes,
                             "server->packet_decompression_buffer", function)) {
        return 0;
    }

    if (!brivane_alloc_array(&server->player_info, configuration->max_players, "server->player_info", function)) {
        return 0;
    }
    const int32_t saved_input_count = brivane_shared_configuration_get_saved_input_count(configuration);
    for (int32_t player_index = 0; player_index < configuration->max_players; ++player_index) {
        brivane_player_info* player = &server->player_info[player_index];
        brivane_saved_inputs_init(&player->saved_inputs, saved_input_count, configuration);
        // The setup of the saved inputs returns nothing that is checked here; a capacity below 1
        // is how a failed allocation shows.
        if (player->saved_inputs.capacity < 1) {
            return 0;
        }
        // Marks the slot as free. Without it the zeroed client_index would make every player look
        // as if it belonged to client 0.
        brivane_server_player_info_reset(player);
    }

    brivane_bitwriter_init_dynamic_with_configuration(&server->replay_bitwriter, 0, configuration);
    if (string_pool_count(server) > 0 &&
        !brivane_alloc_array(&server->replay_string_counts, string_pool_count(server), "server->replay_string_counts",
                             function)) {
        return 0;
    }
    // One element per possible entity, so the list has room even when a rewind involves all of
    // them.
    if (!brivane_alloc_array(&server->rewind_entity_list, configuration->max_entities, "server->rewind_entity_list",
                             function) ||
        !brivane_snapshot_init(&server->rewind_snapshot, configuration)) {
        return 0;
    }
    // With no saved replays configured the pointer stays null, and destroy_parts uses that to skip
    // its loop over the slots.
    if (configuration->saved_instant_replays > 0) {
        if (!brivane_alloc_array(&server->saved_instant_replays, configuration->saved_instant_replays,
                                 "server->saved_instant_replays", function)) {
            return 0;
        }
        for (int32_t slot = 0; slot < configuration->saved_instant_replays; ++slot) {
            // Each saved replay gets a ring as long as the server's own. With 2 saved replays and
            // a snapshot_count of 200, that is 400 snapshots besides the server's 200.
            if (!init_snapshots(&server->saved_instant_replays[slot].snapshots, server->snapshot_count, configuration,
                                "saved_instant_replay->snapshots", function)) {
                return 0;
            }
        }
    }
    // The widening comes before the multiplication: an input of 300,000,000 bytes is 2,400,000,000
    // bits, which no longer fits in a signed 32-bit integer.
    const uint64_t input_bits = static_cast<uint64_t>(configuration->input_size_bytes) * 8;
    for (brivane_bitwriter& input_bitwriter : server->input_bitwriters) {
        brivane_bitwriter_init_dynamic_with_configuration(&input_bitwriter, input_bits, configuration);
        // Inputs of size 0 are allowed and may leave the writer without data, so a null buffer
        // counts as a failure only when bits were asked for.
        if (input_bits > 0 && !brivane_bitwriter_get_data(&input_bitwriter)) {
            return 0;
        }
    }
    if (!init_snapshots(&server->snapshots, server->snapshot_count, configuration, "server->snapshots", function)) {
        return 0;
    }

    // The simulation is set up last because these callbacks read player_info, the rewind snapshot
    // and the rewind mask, all of which must be in place before it can call them. Its result
    // becomes the result of create_parts.
    brivane_simulation_owner owner = {};
    owner.get_player_mask = owner_get_player_mask;
    owner.get_rewind_player_mask = owner_get_rewind_player_mask;
    owner.get_event_scratch_buffer = owner_get_event_scratch_buffer;
    owner.context = server;
    return brivane_simulation_init_server(&server->simulation, configuration, &owner);
}

// Forgets the profiles of the updates sent to the in-process client, shutting each down.
void drop_outgoing_profiles(brivane_server* server) {
    // The profiles are shut down one by one first, because clearing the table discards the entries
    // through which they are reached.
    for (int32_t i = 0; i < brivane_hash_table_count(&server->outgoing_profiles); ++i) {
        brivane_outgoing_profile* entry =
            static_cast<brivane_outgoing_profile*>(brivane_hash_table_get(&server->outgoing_profiles, i));
        brivane_bitwriter_profile_shutdown(&entry->profile);
    }
    brivane_hash_table_clear(&server->outgoing_profiles);
}

// Frees everything creation made, in the reverse order; every part tolerates never having been made.
void destroy_parts(brivane_server* server) {
    const brivane_shared_configuration* configuration = &server->shared_configuration;
    // The counts used here are set before create_parts starts, so they are right even when
    // creation failed at its first allocation.
    shutdown_snapshots(&server->snapshots, server->snapshot_count);
    for (int32_t i = 1; i >= 0; --i) {
        brivane_bitwriter_shutdown(&server->input_bitwriters[i]);
    }
    // The loop reads the elements of the array, so unlike the plain frees around it this part
    // needs its own null test.
    if (server->saved_instant_replays) {
        for (int32_t slot = configuration->saved_instant_replays - 1; slot >= 0; --slot) {
            shutdown_snapshots(&server->saved_instant_replays[slot].snapshots, server->snapshot_count);
        }
        brivane_free_and_clear(&server->saved_instant_replays);
    }
    brivane_snapshot_shutdown(&server->rewind_snapshot);
    brivane_free_and_clear(&server->rewind_entity_list);
    brivane_free_and_clear(&server->replay_string_counts);
    brivane_bitwriter_shutdown(&server->replay_bitwriter);
    if (server->player_info) {
        for (int32_t player_index = configuration->max_players - 1; player_index >= 0; --player_index) {
            brivane_player_info* player = &server->player_info[player_index];
            // Creation may have stopped before this player's inputs were allocated; the reset
            // works on those inputs, so it is left out for such a player.
            if (player->saved_inputs.inputs) {
                brivane_server_player_info_reset(player);
            }
            brivane_saved_inputs_shutdown(&player->saved_inputs);
        }
        brivane_free_and_clear(&server->player_info);
    }
    brivane_free_and_clear(&server->packet_decompression_buffer);
    brivane_free_and_clear(&server->packet_compression_buffer);
    brivane_free_and_clear(&server->packet_buffer);
    // This has to come before the table is shut down, since the table's entries hold the profiles
    // to release.
    drop_outgoing_profiles(server);
    brivane_hash_table_shutdown(&server->outgoing_profiles);
    brivane_free_and_clear(&server->delta_from_snapshots_ago_sorted);
    brivane_delta_cache_shutdown(&server->delta_cache);
    brivane_common_entities_cache_shutdown(&server->common_entities_cache);
    if (server->client_info) {
        for (int32_t client_index = configuration->max_clients - 1; client_index >= 0; --client_index) {
            shutdown_client_info(server, &server->client_info[client_index]);
        }
        brivane_free_and_clear(&server->client_info);
    }
    brivane_bitwriter_profile_shutdown(&server->capture_profile);
    brivane_snapshot_shutdown(&server->baseline_snapshot);
}

// Creation and stop share this, so a restarted server begins with the same chunk state as a new
// one. Stop calls it only after brivane_server_replay_flush, which still needs the chunk.
void reset_replay_chunk(brivane_server* server) {
    memset(&server->replay_chunk, 0, sizeof(server->replay_chunk));
    server->replay_chunk.chunk_index = -1;
}

}  // namespace

// The zero fill leaves every field not named below at 0, including the callbacks. The server tests
// its callbacks for null before calling them, so a game sets only those it wants.
void brivane_server_configuration_get_default(brivane_server_configuration* server_configuration) {
    // The second argument of BRIVANE_CHECK is the value returned when the condition fails; it is
    // empty in functions that return nothing.
    BRIVANE_CHECK(server_configuration, );
    memset(server_configuration, 0, sizeof(*server_configuration));
    server_configuration->instant_replay_max_seconds = 10;
    server_configuration->max_unique_deltas_per_send = 3;
    server_configuration->baseline_refresh_seconds = 10;
    server_configuration->write_replay_on_start = 1;
}

// Only a null pointer and negative numbers are refused. Zero passes: with
// instant_replay_max_seconds at 0, creation falls back to the length of the delta history for its
// snapshot ring.
int brivane_server_configuration_validate(const brivane_server_configuration* server_configuration) {
    if (!server_configuration) {
        brivane_assert("server_configuration", __func__, __FILE__, __LINE__);
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Server configuration must be non-null");
        return 0;
    }
    if (server_configuration->instant_replay_max_seconds < 0) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Invalid value %d specified for instant_replay_max_seconds",
                    server_configuration->instant_replay_max_seconds);
        return 0;
    }
    if (server_configuration->max_unique_deltas_per_send < 0) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Invalid value %d specified for max_unique_deltas_per_send",
                    server_configuration->max_unique_deltas_per_send);
        return 0;
    }
    return 1;
}

// Both configurations are copied, so the caller's structs may go away afterwards. Pointers inside
// them, such as the registry and user_data, are still shared and must stay valid as long as the
// server.
brivane_server* brivane_server_create(const brivane_shared_configuration* shared_configuration,
                                      const brivane_server_configuration* server_configuration) {
    if (!brivane_shared_configuration_validate(shared_configuration) ||
        !brivane_server_configuration_validate(server_configuration)) {
        return nullptr;
    }
    brivane_server* server = static_cast<brivane_server*>(brivane_alloc(sizeof(brivane_server)));
    if (!server) {
        return nullptr;
    }
    // The cleanup after a failed creation depends on this: zeroed members are how destroy_parts
    // recognises what was never made.
    memset(static_cast<void*>(server), 0, sizeof(*server));
    server->shared_configuration = *shared_configuration;
    server->server_configuration = *server_configuration;
    server->baseline_id = -1;
    server->tick_accumulator = 0.0;
    server->capture_file = nullptr;
    server->frame = brivane_frame_int{0};
    server->latest_snapshot_index = 0;
    server->loading = 0;
    server->force_new_baseline = 0;
    reset_replay_chunk(server);
    server->rewind_client_index = -1;
    // Only the exact value 1 turns replay writing on; a 2, for example, leaves it off.
    server->replay_writing_enabled = server_configuration->write_replay_on_start == 1 ? 1 : 0;
    server->yojimbo_server = nullptr;

    // R: the instant replay history in sends, or the delta history when that is longer; at least 1.
    const brivane_shared_configuration* configuration = &server->shared_configuration;
    // The cast makes the whole product 64-bit, and multiplying before dividing keeps the
    // precision. A tick rate of 60, 10 seconds and 7 ticks per send give 600 / 7 = 85; dividing
    // first would give 8 * 10 = 80.
    const int64_t history = static_cast<int64_t>(configuration->tick_rate) *
                            server_configuration->instant_replay_max_seconds / configuration->ticks_per_server_send;
    // Both counts must be set before create_parts, which sizes the client and server snapshot
    // arrays with them.
    server->client_snapshot_count = brivane_shared_configuration_get_saved_snapshot_count(configuration);
    const int64_t ring = server->client_snapshot_count > history ? server->client_snapshot_count : history;
    // With a history of 200 sends and 60 client snapshots the ring is 200; with a history of 0 it
    // is 60. The limit is applied while the value is still 64-bit, so the narrowing cannot turn it
    // negative.
    server->snapshot_count = static_cast<int32_t>(ring < 1 ? 1 : (ring > INT32_MAX ? INT32_MAX : ring));

    // The simulation goes first, as it was made last and its callbacks look into the server's
    // parts. The server's own memory goes last.
    if (!create_parts(server)) {
        brivane_simulation_shutdown(&server->simulation);
        destroy_parts(server);
        brivane_free(server);
        return nullptr;
    }
    return server;
}

void brivane_server_destroy(brivane_server* server) {
    BRIVANE_CHECK(server, );
    // A game callback of a stop or a run must not destroy the server out from under it.
    BRIVANE_CHECK(!server->stopping, );
    // The refusal has to come before the stop below: during a run, stop only records the request
    // and returns, and the code after it would free the server while the run still uses it.
    BRIVANE_CHECK(!server->running, );
    brivane_server_stop(server);
    // A capture may be open on a server that was never started (stop then does nothing).
    brivane_server_capture_close(server);
    brivane_simulation_shutdown(&server->simulation);
    destroy_parts(server);
    brivane_free(server);
}

// Starting a server that is already started changes nothing, and its clients stay connected.
void brivane_server_start(brivane_server* server) {
    BRIVANE_CHECK(server, );
    if (server->yojimbo_server || server->stopping) {
        return;
    }
    // The clock is read once, so both times begin equal and no time has passed before the first
    // run.
    const uint64_t now = brivane_server_now(server);
    server->connection_start_time = now;
    server->last_time = now;
    // If this fails the pointer stays null, so brivane_server_started keeps returning 0 and a
    // later start can try again.
    server->yojimbo_server = brivane_yojimbo_server_create(server, &server->shared_configuration,
                                                           brivane_server_on_client_connected,
                                                           brivane_server_on_client_disconnected);
    BRIVANE_ASSERT(server->yojimbo_server);
}

// Ends the session but keeps the memory allocated at creation, so the same server can be started
// again. On a server that is not started it does nothing.
void brivane_server_stop(brivane_server* server) {
    BRIVANE_CHECK(server, );
    if (!server->yojimbo_server || server->stopping) {
        return;
    }
    // Inside a run the connection layer may be in the middle of a call: the run stops the server
    // once it is out of it.
    if (server->running) {
        server->stop_requested = 1;
        return;
    }
    // From here until the flag is cleared at the end, game callbacks that call start or stop
    // return at once, and destroy is refused.
    server->stopping = 1;
    const brivane_shared_configuration* configuration = &server->shared_configuration;

    // The flush comes before the disconnects and resets, while the replay chunk and the session's
    // state are still intact.
    brivane_server_replay_flush(server);
    for (int32_t client_index = 0; client_index < configuration->max_clients; ++client_index) {
        // Disconnecting goes through the connection layer while it still exists, because its
        // report to brivane_server_on_client_disconnected is what frees the players and tells the
        // game that they left.
        if (server->client_info[client_index].connection_status == BRIVANE_CLIENT_CONNECTION_STATUS_CONNECTED) {
            brivane_yojimbo_server_disconnect_client(server->yojimbo_server, client_index);
        }
    }
    brivane_server_capture_close(server);
    brivane_simulation_reset(&server->simulation);
    brivane_yojimbo_server_destroy(server->yojimbo_server);
    // This pointer doubles as the started flag, so from here on the server counts as stopped.
    server->yojimbo_server = nullptr;

    // These values repeat the ones set by brivane_server_create. A new session field that must not
    // survive a restart has to be reset in both places.
    server->tick_accumulator = 0.0;
    server->baseline_id = -1;
    server->frame = brivane_frame_int{0};
    server->latest_snapshot_index = 0;
    server->loading = 0;
    server->force_new_baseline = 0;
    reset_replay_chunk(server);
    server->rewind_client_index = -1;
    brivane_snapshot_reset(&server->baseline_snapshot);
    // This covers every slot, connected or not. Slots already reset by their disconnect are simply
    // given the same values again.
    for (int32_t client_index = 0; client_index < configuration->max_clients; ++client_index) {
        brivane_server_client_info_reset(server, &server->client_info[client_index]);
    }
    // Players of clients already left above; bots leave silently.
    for (int32_t player_index = 0; player_index < configuration->max_players; ++player_index) {
        brivane_server_player_info_reset(&server->player_info[player_index]);
    }
    // The frame counter restarts at 0, so snapshots left from the old session could be mistaken
    // for frames of the new one with the same numbers.
    brivane_snapshot_reset(&server->rewind_snapshot);
    for (int32_t i = 0; i < server->snapshot_count; ++i) {
        brivane_snapshot_reset(&server->snapshots[i]);
    }
    server->stopping = 0;
}

// During a stop this still returns 1 in the callbacks caused by the disconnects, because the
// connection layer is destroyed after them.
int32_t brivane_server_started(brivane_server* server) {
    BRIVANE_CHECK(server, 0);
    return server->yojimbo_server ? 1 : 0;
}

void brivane_server_set_loading(brivane_server* server, int32_t loading) {
    BRIVANE_CHECK(server, );
    // Only the change from loading to not loading asks for a new baseline. Setting 0 twice, or
    // going from 0 to 1, leaves the request flag as it was.
    if (server->loading && !loading) {
        server->force_new_baseline = 1;
    }
    server->loading = loading;
}

int32_t brivane_server_is_loading(brivane_server* server) {
    BRIVANE_CHECK(server, 0);
    return server->loading;
}

// Only raises a flag and builds nothing itself. Calling it twice before the flag is used is the
// same as calling it once, and a stop drops a pending request.
void brivane_server_force_new_baseline(brivane_server* server) {
    if (!server) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Invalid server passed to brivane_server_force_new_baseline");
        return;
    }
    server->force_new_baseline = 1;
}

void brivane_server_disconnect_client(brivane_server* server, int32_t client_index) {
    // The index is tested before it is used to read client_info. An empty slot, a bad index and a
    // server that is not started are all ignored silently, so the game may call this twice for one
    // client.
    if (!server || !server->yojimbo_server || client_index < 0 ||
        client_index >= server->shared_configuration.max_clients ||
        server->client_info[client_index].connection_status != BRIVANE_CLIENT_CONNECTION_STATUS_CONNECTED) {
        return;
    }
    brivane_yojimbo_server_disconnect_client(server->yojimbo_server, client_index);
}

// The length of the server's ring as chosen at creation, which can be larger than the number of
// snapshots kept for each client.
int32_t brivane_server_get_snapshot_count(const brivane_server* server) {
    BRIVANE_CHECK(server, 0);
    return server->snapshot_count;
}

// Returns a slot to its unconnected state without freeing anything. It needs a fully built slot,
// and it does not touch player_info: players owned by the client must be freed separately.
void brivane_server_client_info_reset(brivane_server* server, brivane_client_info* client_info) {
    BRIVANE_CHECK(server, );
    BRIVANE_CHECK(client_info, );
    const brivane_shared_configuration* configuration = &server->shared_configuration;
    client_info->acked_baseline_id = -1;
    client_info->sent_baseline_id = -1;
    client_info->connection_status = BRIVANE_CLIENT_CONNECTION_STATUS_DISCONNECTED;
    brivane_server_client_info_reset_instant_replay(client_info);
    client_info->acked_frame = brivane_frame_int{-1};
    client_info->latest_timestamp = 0;
    client_info->latest_snapshot_index = 0;
    client_info->loading = 0;
    client_info->full_baseline_required = 0;
    // The words are null when the ack mask feature is off.
    if (client_info->acked_snapshot_mask.words) {
        brivane_heap_mask_clear_all(&client_info->acked_snapshot_mask);
    }
    brivane_snapshot_reset(&client_info->baseline_view);
    // The three arrays run in parallel, one element per local player. Empty is -1, because 0 is a
    // real player index.
    for (int32_t local = 0; local < configuration->max_local_players; ++local) {
        client_info->player_indices[local] = -1;
        client_info->requested_spectated_players[local] = -1;
        client_info->join_pending[local] = 0;
    }
    // The counts start at 1, not at the 0 of fresh memory, so a slot must pass through here before
    // use. Without pools the array is null and the loop does not run.
    for (int32_t pool = 0; pool < string_pool_count(server); ++pool) {
        client_info->known_string_counts[pool] = 1;
    }
    for (int32_t i = 0; i < server->client_snapshot_count; ++i) {
        brivane_snapshot_reset(&client_info->snapshots[i]);
    }
}

// Only clears the slot's own record: no callback is made and nothing else is told. A player who
// leaves during play goes through brivane_server_free_player instead.
void brivane_server_player_info_reset(brivane_player_info* player) {
    player->is_bot = 0;
    player->client_index = -1;
    player->local_player_index = -1;
    brivane_saved_inputs_reset(&player->saved_inputs);
}

// Touches only the replay fields, so a client's replay can be ended while its connection,
// acknowledgements and players stay as they are.
void brivane_server_client_info_reset_instant_replay(brivane_client_info* client_info) {
    client_info->instant_replay_context_entity = -1;
    client_info->instant_replay_frame = brivane_frame_int{-1};
    client_info->instant_replay_frames_remaining = 0;
    client_info->instant_replay_spectated_player = -1;
    client_info->instant_replay_slot_index = -1;
    client_info->instant_replay_simulation_offset = -1;
}

void brivane_server_on_client_connected(brivane_server* server, int32_t client_index) {
    BRIVANE_CHECK(server, );
    BRIVANE_CHECK(client_index >= 0 && client_index < server->shared_configuration.max_clients, );
    // The client is turned away before its status becomes connected.
    // brivane_server_disconnect_client would ignore such a slot, so the connection layer is called
    // directly.
    if (server->shared_configuration.debug_flags & BRIVANE_DEBUG_FLAGS_BOT_PACKET_GENERATION) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Client %d connected but is not supported because packet generation for bots is enabled and will "
                    "be disconnected",
                    client_index);
        brivane_yojimbo_server_disconnect_client(server->yojimbo_server, client_index);
        return;
    }
    brivane_log(BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE, "Client %d connected", client_index);
    // The status is set before the callback, so a game that rejects the client from inside it can
    // already use brivane_server_disconnect_client.
    server->client_info[client_index].connection_status = BRIVANE_CLIENT_CONNECTION_STATUS_CONNECTED;
    if (server->server_configuration.client_connected_function) {
        server->server_configuration.client_connected_function(client_index, server->server_configuration.user_data);
    }
}

void brivane_server_on_client_disconnected(brivane_server* server, int32_t client_index) {
    BRIVANE_CHECK(server, );
    BRIVANE_CHECK(client_index >= 0 && client_index < server->shared_configuration.max_clients, );
    brivane_log(BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE, "Client %d disconnected", client_index);
    // Matches the refusal on connecting: the game never heard of this client and it was given no
    // status, so there is nothing to undo or report.
    if (server->shared_configuration.debug_flags & BRIVANE_DEBUG_FLAGS_BOT_PACKET_GENERATION) {
        return;
    }
    const brivane_server_configuration* server_configuration = &server->server_configuration;
    // The loop goes on after a match because one client can own several players. If client 2 owns
    // players 4 and 5, the game is told about 4 and then 5. Slots with client_index -1 never
    // match, as the index is at least 0 here.
    for (int32_t player_index = 0; player_index < server->shared_configuration.max_players; ++player_index) {
        brivane_player_info* player = &server->player_info[player_index];
        if (player->client_index != client_index) {
            continue;
        }
        // The slot's next owner must not inherit what was routed to this player.
        brivane_server_free_player(server, player_index);
        // The player is already freed when the game hears of it, so the callback should rely on
        // the index alone.
        if (server_configuration->player_left_function) {
            server_configuration->player_left_function(player_index, server_configuration->user_data);
        }
    }
    // The slot is reset after its players are gone but before the final callback, so the game
    // finds it disconnected when client_disconnected_function runs.
    brivane_server_client_info_reset(server, &server->client_info[client_index]);
    // The in-process client, always in the last slot, is the only one whose updates keep their
    // profiles: those it never acknowledged would otherwise outlive it, and the frames of a
    // restarted server would find them in place of their own.
    if (client_index == server->shared_configuration.max_clients - 1) {
        drop_outgoing_profiles(server);
    }
    if (server_configuration->client_disconnected_function) {
        server_configuration->client_disconnected_function(client_index, server_configuration->user_data);
    }
}

// The time comes from a monotonic clock, so it suits measuring intervals and does not tell the
// time of day.
uint64_t brivane_server_now(const brivane_server* server) {
    (void)server;
    return static_cast<uint64_t>(brivane_platform_monotonic_microseconds());
}

void brivane_server_fill_local_player_mask(const brivane_server* server, int32_t client_index,
                                           brivane_player_mask* player_mask) {
    // Clearing first means that an index out of range gives an empty mask and not whatever the
    // caller's mask held before.
    brivane_player_mask_clear_all(player_mask);
    if (client_index < 0 || client_index >= server->shared_configuration.max_clients) {
        return;
    }
    const brivane_client_info* client_info = &server->client_info[client_index];
    for (int32_t local = 0; local < server->shared_configuration.max_local_players; ++local) {
        const int32_t player_index = client_info->player_indices[local];
        // Unused local slots hold -1 and are skipped. A client with player indices 3 and -1 yields
        // a mask with only player 3.
        if (player_index >= 0 && player_index < server->shared_configuration.max_players) {
            brivane_player_mask_set(player_mask, player_index);
        }
    }
}
