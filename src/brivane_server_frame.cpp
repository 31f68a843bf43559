// The run loop and the simulation of one frame, the baseline build, the advance of the snapshot
// ring and the simulated acknowledgements of bot pseudo-clients.
//
// One brivane_server_run: the connection layer takes in arrivals, departures and packets; every
// client's messages are handled (a malformed one disconnects its sender, and the rest of what that
// client sent in this run is dropped); the elapsed time becomes whole frames at tick_rate, at most
// ten a call; every ticks_per_server_send-th frame builds the ring snapshot, the baseline when
// one is due and one update per client, and only then do packets leave the server.
//
// Game callbacks run inside a run. One that stops the server has its stop carried out as soon as
// the callback returns, at the next point where the run holds nothing of the connection layer; one
// that runs the server again from inside does nothing.
#include "brivane_server.h"

#include "brivane_frame.h"
#include "brivane_log.h"
#include "brivane_player_mask.h"
#include "brivane_registry.h"
#include "brivane_shared_configuration.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Snapshot build flags: the ring holds events and every entity, the baseline every entity alone.
constexpr uint32_t kRingSnapshotFlags = BRIVANE_SNAPSHOT_LOAD_FLAGS_EVENTS | BRIVANE_SNAPSHOT_LOAD_FLAGS_ALL_ENTITIES;
constexpr uint32_t kBaselineSnapshotFlags = BRIVANE_SNAPSHOT_LOAD_FLAGS_ALL_ENTITIES;
// A delta_seconds of more than this many frames is a hitch: one frame's worth is used instead.
constexpr float kLargeDeltaFrames = 10.0f;
// Simulated acknowledgements start up to one fifth of a second back, and about nine sends in ten of
// a bot pseudo-client count as acknowledged.
constexpr int32_t kSimulatedAckStartDivisor = 5;
constexpr double kSimulatedAckThreshold = 3276.7;

const brivane_shared_configuration* configuration_of(const brivane_server* server) {
    return &server->shared_configuration;
}

bool is_send_frame(const brivane_server* server, brivane_frame_int frame) {
    return frame.raw_value % configuration_of(server)->ticks_per_server_send == 0;
}

brivane_snapshot* latest_snapshot_of(brivane_server* server) { return &server->snapshots[server->latest_snapshot_index]; }

// The next id of the baseline numbering.
int32_t next_baseline_id(const brivane_server* server) { return (server->baseline_id + 1) % BRIVANE_BASELINE_ID_COUNT; }

void log_building_baseline(int32_t baseline_id) {
    brivane_log(BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE, "Building server baseline %d...", baseline_id);
}

// Builds baseline_snapshot under the next id; with reset every client must take it in full.
int build_baseline_snapshot(brivane_server* server, int32_t reset) {
    const int32_t baseline_id = next_baseline_id(server);
    log_building_baseline(baseline_id);
    if (!brivane_snapshot_build(&server->baseline_snapshot, &server->simulation, kBaselineSnapshotFlags, nullptr, 0)) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to build baseline snapshot");
        return 0;
    }
    server->baseline_id = baseline_id;
    if (reset == 1) {
        for (int32_t client_index = 0; client_index < configuration_of(server)->max_clients; ++client_index) {
            server->client_info[client_index].acked_baseline_id = -1;
            server->client_info[client_index].sent_baseline_id = -1;
        }
    }
    return 1;
}

// ---- the delta_seconds a run is given ----

// The seconds to simulate: a negative, NaN or infinite delta counts as 0 (one WARN per server); a
// hitch longer than ten frames counts as one frame.
float usable_delta_seconds(brivane_server* server, float delta_seconds) {
    const int32_t tick_rate = configuration_of(server)->tick_rate;
    if (!(delta_seconds >= 0.0f) || isinf(delta_seconds)) {
        if (!server->invalid_delta_logged) {
            server->invalid_delta_logged = 1;
            brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Server was given an invalid delta time (%g seconds); it counts as 0",
                        static_cast<double>(delta_seconds));
        }
        return 0.0f;
    }
    if (delta_seconds > kLargeDeltaFrames / static_cast<float>(tick_rate)) {
        // Saturates instead of overflowing for a delta of any size.
        const double frames = static_cast<double>(static_cast<float>(tick_rate) * delta_seconds);
        const int32_t whole_frames = frames >= 2147483648.0 ? INT32_MAX : static_cast<int32_t>(frames);
        const int32_t dropped = whole_frames - 1;
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Server experienced a large delta time! Dropped %d frames. This can be safely ignored if "
                    "debugging.",
                    dropped);
        return 1.0f / static_cast<float>(tick_rate);
    }
    return delta_seconds;
}

// ---- messages ----

// Hands every message of one channel of a client to the handler. 0 when one was malformed: the
// client is disconnected, and what else it sent in this run is not looked at.
int drain_channel(brivane_server* server, int32_t client_index, int32_t channel) {
    brivane_yojimbo_server* yojimbo_server = server->yojimbo_server;
    while (brivane_yojimbo_message* message = brivane_yojimbo_server_receive_message(yojimbo_server, client_index, channel)) {
        const int handled = brivane_server_handle_message(server, client_index, channel, message);
        if (!handled) {
            brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Disconnecting client %d due to malformed message", client_index);
            brivane_yojimbo_server_disconnect_client(yojimbo_server, client_index);
        }
        brivane_yojimbo_server_release_message(yojimbo_server, client_index, message);
        if (!handled) {
            return 0;
        }
        if (server->stop_requested) {
            return 1;
        }
    }
    return 1;
}

void receive_messages(brivane_server* server) {
    const int32_t max_clients = configuration_of(server)->max_clients;
    for (int32_t client_index = 0; client_index < max_clients && !server->stop_requested; ++client_index) {
        for (int32_t channel = 0; channel < BRIVANE_YOJIMBO_CHANNEL_COUNT && !server->stop_requested; ++channel) {
            // Joins and reliable messages wait while the server loads.
            if (channel == BRIVANE_YOJIMBO_CHANNEL_RELIABLE && server->loading) {
                continue;
            }
            if (!drain_channel(server, client_index, channel)) {
                break;
            }
        }
    }
}

// ---- one frame ----

void advance_instant_replays(brivane_server* server) {
    for (int32_t client_index = 0; client_index < configuration_of(server)->max_clients; ++client_index) {
        brivane_client_info* client_info = &server->client_info[client_index];
        if (!brivane_frame_int_valid(client_info->instant_replay_frame)) {
            continue;
        }
        if (client_info->instant_replay_frames_remaining > 1) {
            client_info->instant_replay_frames_remaining--;
            client_info->instant_replay_frame = brivane_frame_int_add(client_info->instant_replay_frame, 1);
        } else {
            brivane_server_instant_replay_stop(server, client_index);
        }
    }
}

void advance_simulation_frame(brivane_simulation* simulation) {
    simulation->frame = brivane_frame_int_add(simulation->frame, 1);
    simulation->frame_dbl = brivane_frame_dbl_add(simulation->frame_dbl, 1.0);
}

// A frame while loading: no game code runs, and a send frame repeats the previous snapshot.
int simulate_loading_frame(brivane_server* server, int32_t previous_index) {
    brivane_simulation* simulation = &server->simulation;
    advance_simulation_frame(simulation);
    if (!is_send_frame(server, server->frame)) {
        return 1;
    }
    brivane_server_advance_snapshot_index(server);
    brivane_snapshot* snapshot = latest_snapshot_of(server);
    const brivane_snapshot* previous = &server->snapshots[previous_index];
    if (!brivane_frame_int_valid(previous->frame)) {
        brivane_snapshot_reset(snapshot);
    } else if (snapshot != previous) {
        brivane_snapshot_copy(snapshot, previous);
    }
    snapshot->frame = simulation->frame;
    snapshot->frame_dbl = simulation->frame_dbl;
    snapshot->interpolation_frame = simulation->interpolation_frame;
    snapshot->scene = simulation->scene;
    return brivane_server_write_snapshot_to_replay(server);
}

// The oldest frame that a client still has to acknowledge before reliable events may go: among
// connected clients with an acknowledged frame, outside an instant replay, whose acknowledged frame
// the ring still reaches (a client stuck further back holds nothing back). -1 when none.
brivane_frame_int oldest_acknowledged_frame(const brivane_server* server, brivane_frame_int newest) {
    const brivane_shared_configuration* configuration = configuration_of(server);
    const int64_t ring_frames = static_cast<int64_t>(server->snapshot_count) * configuration->ticks_per_server_send;
    brivane_frame_int oldest = {-1};
    for (int32_t client_index = 0; client_index < configuration->max_clients; ++client_index) {
        const brivane_client_info* client_info = &server->client_info[client_index];
        if (client_info->connection_status != BRIVANE_CLIENT_CONNECTION_STATUS_CONNECTED ||
            !brivane_frame_int_valid(client_info->acked_frame) ||
            brivane_frame_int_valid(client_info->instant_replay_frame) ||
            brivane_frame_int_diff(newest, client_info->acked_frame) >= ring_frames) {
            continue;
        }
        if (!brivane_frame_int_valid(oldest) || brivane_frame_int_diff(client_info->acked_frame, oldest) < 0) {
            oldest = client_info->acked_frame;
        }
    }
    return oldest;
}

// Destroys the events that the snapshot of `newest` carried, except reliable ones spawned after a
// frame that some client has not acknowledged yet.
void expire_events(brivane_server* server, brivane_frame_int newest) {
    if (!brivane_frame_int_valid(newest)) {
        return;
    }
    brivane_simulation* simulation = &server->simulation;
    const brivane_shared_configuration* configuration = configuration_of(server);
    const brivane_frame_int oldest_acked = oldest_acknowledged_frame(server, newest);
    for (int32_t event_index = 0; event_index < configuration->max_events; ++event_index) {
        const int32_t type = simulation->event_types[event_index];
        const brivane_frame_int spawn_frame = simulation->event_spawn_frames[event_index];
        if (type < 0 || !brivane_frame_int_valid(spawn_frame) || brivane_frame_int_diff(spawn_frame, newest) > 0) {
            continue;
        }
        const bool reliable =
            (brivane_registry_get_event_flags(configuration->registry, type) & BRIVANE_EVENT_FLAGS_RELIABLE) != 0;
        if (reliable && brivane_frame_int_valid(oldest_acked) && brivane_frame_int_diff(spawn_frame, oldest_acked) > 0) {
            continue;
        }
        brivane_simulation_destroy_event(simulation, event_index);
    }
}

// Hands each player's inputs of the frame to the simulation; bots sample theirs first. 0 when a
// bot's sampling failed.
int apply_inputs(brivane_server* server) {
    brivane_simulation* simulation = &server->simulation;
    const brivane_server_configuration* server_configuration = &server->server_configuration;
    const brivane_frame_int frame = server->frame;
    const brivane_frame_int previous_frame = brivane_frame_int_add(frame, -1);
    for (int32_t player_index = 0; player_index < configuration_of(server)->max_players; ++player_index) {
        brivane_player_info* player = &server->player_info[player_index];
        brivane_simulation_set_previous_input(simulation, player_index,
                                              brivane_saved_inputs_get(&player->saved_inputs, previous_frame));
        if (player->is_bot) {
            brivane_bitwriter* bitwriter =
                brivane_saved_inputs_insert(&player->saved_inputs, frame, brivane_frame_int_to_dbl(frame));
            if (bitwriter) {
                if (!server_configuration->bot_input_sample_function ||
                    !server_configuration->bot_input_sample_function(bitwriter, player_index,
                                                                     server_configuration->user_data)) {
                    brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                                "Failed to sample bot input for player %d", player_index);
                    return 0;
                }
                brivane_bitwriter_flush(bitwriter);
            }
        }
        brivane_simulation_set_input(simulation, player_index, brivane_saved_inputs_get(&player->saved_inputs, frame));
    }
    return 1;
}

void run_game_frame(brivane_server* server) {
    brivane_simulation* simulation = &server->simulation;
    const brivane_shared_configuration* configuration = configuration_of(server);
    if (configuration->feature_flags & BRIVANE_FEATURE_FLAGS_ENTITY_HASHING) {
        memset(simulation->entity_hashes, 0, static_cast<size_t>(configuration->max_entities) * sizeof(uint64_t));
    }
    if (configuration->simulate_frame_function) {
        simulation->simulating = 1;
        configuration->simulate_frame_function(simulation, configuration->user_data);
        simulation->simulating = 0;
    }
    if (server->rewind_client_index >= 0) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Simulation frame ended while a rewind was still in progress! Make sure all calls to "
                    "brivane_server_rewind_begin have matching calls to brivane_server_rewind_end.");
        brivane_server_rewind_undo(server);
    }
}

// The ring snapshot of a send frame, the baseline when one is forced, dormancy, the replay stream,
// and the predicted entities loaded back. 0 on a fatal failure.
int build_send_frame_snapshot(brivane_server* server, int32_t previous_index) {
    brivane_simulation* simulation = &server->simulation;
    brivane_server_advance_snapshot_index(server);
    brivane_snapshot* snapshot = latest_snapshot_of(server);
    if (!brivane_snapshot_build(snapshot, simulation, kRingSnapshotFlags, nullptr, 0)) {
        return 0;
    }
    if (server->baseline_snapshot.scene != snapshot->scene) {
        server->force_new_baseline = 1;
    }
    if (!server->loading && server->force_new_baseline) {
        if (!build_baseline_snapshot(server, server->force_new_baseline)) {
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Server failed to build baseline");
            return 0;
        }
        server->force_new_baseline = 0;
    }
    // A ring of one snapshot has no previous one to compare against: nothing is dormant.
    if (&server->snapshots[previous_index] != snapshot &&
        !brivane_server_calculate_dormancy(server, snapshot, &server->snapshots[previous_index])) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to calculate dormancy!");
    }
    if (!brivane_server_write_snapshot_to_replay(server)) {
        return 0;
    }
    return brivane_simulation_load_snapshot(simulation, snapshot, BRIVANE_SNAPSHOT_LOAD_FLAGS_PREDICTED_ONLY, nullptr, 0);
}

// ---- a send frame ----

void simulate_acknowledgements(brivane_server* server) {
    const brivane_shared_configuration* configuration = configuration_of(server);
    const int32_t ticks_per_server_send = configuration->ticks_per_server_send;
    const int32_t client_snapshot_count = server->client_snapshot_count;
    // The first acknowledgement lies between one and D sends back; below five sends a second D is 1.
    int32_t start_range = (configuration->tick_rate / ticks_per_server_send) / kSimulatedAckStartDivisor;
    if (start_range < 1) {
        start_range = 1;
    }
    const uint64_t now = brivane_server_now(server);
    for (int32_t client_index = 0; client_index < configuration->max_clients; ++client_index) {
        brivane_client_info* client_info = &server->client_info[client_index];
        const int32_t player_index = client_info->player_indices[0];
        if (player_index < 0 || player_index >= configuration->max_players || !server->player_info[player_index].is_bot) {
            continue;
        }
        client_info->acked_baseline_id = client_info->sent_baseline_id;
        if (!brivane_frame_int_valid(client_info->acked_frame)) {
            const int32_t sends_back = rand() % start_range + 1;
            client_info->acked_frame = brivane_frame_int_add(server->frame, -sends_back * ticks_per_server_send);
        } else {
            client_info->acked_frame = brivane_frame_int_add(client_info->acked_frame, ticks_per_server_send);
        }
        client_info->last_receive_time = now;
        if (!(configuration->feature_flags & BRIVANE_FEATURE_FLAGS_ACK_MASKS)) {
            continue;
        }
        BRIVANE_ASSERT(server->snapshots[server->latest_snapshot_index].frame.raw_value == server->frame.raw_value);
        const int32_t ago = brivane_frame_int_diff(server->frame, client_info->acked_frame) / ticks_per_server_send;
        const brivane_snapshot* newest_view = &client_info->snapshots[client_info->latest_snapshot_index];
        if (!brivane_frame_int_valid(newest_view->frame)) {
            continue;
        }
        const int32_t views_back = brivane_frame_int_diff(newest_view->frame, client_info->acked_frame) / ticks_per_server_send;
        if (views_back < 0 || views_back >= client_snapshot_count) {
            continue;
        }
        const int32_t slot = (client_info->latest_snapshot_index - views_back + client_snapshot_count) % client_snapshot_count;
        if (client_info->snapshots[slot].frame.raw_value == client_info->acked_frame.raw_value &&
            static_cast<double>(rand()) > kSimulatedAckThreshold) {
            brivane_heap_mask_set(&client_info->acked_snapshot_mask, ago);
        }
    }
}

// The snapshot is built; now the baseline when none exists, the shared delta bases and one update
// per client, then the packets. 0 when the first baseline failed (the server stops).
int send_updates(brivane_server* server) {
    const brivane_shared_configuration* configuration = configuration_of(server);
    brivane_common_entities_cache_reset(&server->common_entities_cache);
    brivane_delta_cache_reset(&server->delta_cache);
    const brivane_snapshot* latest_snapshot = latest_snapshot_of(server);
    BRIVANE_ASSERT(brivane_frame_int_valid( latest_snapshot->frame ));
    if (latest_snapshot->scene != server->baseline_snapshot.scene) {
        server->force_new_baseline = 1;
    }
    if (!server->loading && !brivane_frame_int_valid(server->baseline_snapshot.frame) &&
        !brivane_server_build_baseline(server, 1)) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Server failed to build baseline and will shutdown");
        return 0;
    }
    if (configuration->debug_flags & BRIVANE_DEBUG_FLAGS_BOT_PACKET_GENERATION) {
        simulate_acknowledgements(server);
    }
    brivane_server_sort_delta_snapshots(server);
    for (int32_t client_index = 0; client_index < configuration->max_clients; ++client_index) {
        if (!brivane_server_send_message_update(server, client_index)) {
            brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to send update to client %d",
                        client_index);
        }
    }
    brivane_yojimbo_server_send_packets(server->yojimbo_server);
    return 1;
}

void run(brivane_server* server, float delta_seconds) {
    uint64_t current_time = brivane_server_now(server);
    BRIVANE_ASSERT(current_time >= server->last_time);
    if (current_time < server->last_time) {
        current_time = server->last_time;
    }
    server->last_time = current_time;

    brivane_yojimbo_server_advance_time(server->yojimbo_server,
                                        static_cast<double>(server->last_time - server->connection_start_time) / 1e6);
    if (server->stop_requested) {
        return;
    }
    brivane_yojimbo_server_receive_packets(server->yojimbo_server);
    receive_messages(server);
    if (server->stop_requested) {
        return;
    }

    const float seconds = usable_delta_seconds(server, delta_seconds);
    server->tick_accumulator += static_cast<double>(static_cast<float>(configuration_of(server)->tick_rate) * seconds);
    while (server->tick_accumulator >= 1.0) {
        server->tick_accumulator -= 1.0;
        if (!brivane_server_simulate_frame(server)) {
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Server encountered a fatal error while simulating and will shutdown");
            brivane_server_stop(server);
            return;
        }
        if (server->stop_requested) {
            return;
        }
        if (!is_send_frame(server, server->frame)) {
            continue;
        }
        if (!send_updates(server)) {
            brivane_server_stop(server);
            return;
        }
        if (server->stop_requested) {
            return;
        }
    }
}

}  // namespace

void brivane_server_run(brivane_server* server, float delta_seconds) {
    BRIVANE_CHECK(server, );
    // Stopped (time does not accumulate), stopping, or a game callback of this very run.
    if (!server->yojimbo_server || server->stopping || server->running) {
        return;
    }
    server->running = 1;
    run(server, delta_seconds);
    server->running = 0;
    if (server->stop_requested) {
        server->stop_requested = 0;
        brivane_server_stop(server);
    }
}

int brivane_server_simulate_frame(brivane_server* server) {
    BRIVANE_CHECK(server, 0);
    // P: the newest ring snapshot before this frame.
    const int32_t previous_index = server->latest_snapshot_index;
    const brivane_frame_int previous_frame = server->snapshots[previous_index].frame;

    server->frame = brivane_frame_int_add(server->frame, 1);
    advance_instant_replays(server);
    if (server->loading) {
        return simulate_loading_frame(server, previous_index);
    }
    expire_events(server, previous_frame);
    if (!apply_inputs(server)) {
        return 0;
    }
    advance_simulation_frame(&server->simulation);
    run_game_frame(server);
    // A callback stopped the server: the run loop carries the stop out next.
    if (server->stop_requested || !is_send_frame(server, server->frame)) {
        return 1;
    }
    return build_send_frame_snapshot(server, previous_index);
}

int brivane_server_build_baseline(brivane_server* server, int32_t reset) {
    BRIVANE_CHECK(server, 0);
    return build_baseline_snapshot(server, reset);
}

void brivane_server_advance_snapshot_index(brivane_server* server) {
    BRIVANE_CHECK(server, );
    server->latest_snapshot_index = (server->latest_snapshot_index + 1) % server->snapshot_count;
    if (!(configuration_of(server)->feature_flags & BRIVANE_FEATURE_FLAGS_ACK_MASKS)) {
        return;
    }
    for (int32_t client_index = 0; client_index < configuration_of(server)->max_clients; ++client_index) {
        brivane_heap_mask_shift_up(&server->client_info[client_index].acked_snapshot_mask);
    }
}

void brivane_server_rewind_undo(brivane_server* server) {
    BRIVANE_CHECK(server, );
    if (server->rewind_client_index < 0) {
        return;
    }
    // rewind_client_index still selects the entities the rewind moved.
    if (!brivane_simulation_load_snapshot(&server->simulation, &server->rewind_snapshot,
                                          BRIVANE_SNAPSHOT_LOAD_FLAGS_INTERPOLATED_ENTITIES, server->rewind_entity_list,
                                          server->rewind_entity_count)) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to undo rewind");
    }
    server->rewind_client_index = -1;
    // Only what the rewind filled: the snapshot is then as reset as before it.
    brivane_snapshot_reset_entities(&server->rewind_snapshot, server->rewind_entity_list, server->rewind_entity_count);
}
