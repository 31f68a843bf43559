// Lag compensation: the world moved back to what one player's client showed when it made that
// player's current input, for the game to judge an action against, and then put back.
//
// Which entities move: while rewind_client_index names a client, the simulation counts as simulated
// exactly the entities that one of that client's local players predicts (brivane_server.cpp
// answers the simulation's question), so saving the present, moving to the past and restoring, all
// done with INTERPOLATED_ENTITIES, touch only what that client interpolated, and the same entities
// each time. An entity list narrows all three further.
//
// The rewind time is the interpolation frame of the player's current input: a value the client
// sent. It is kept within [frame - lag limit, frame], and alpha between the two ring snapshots
// around it within [0, 1], so no client can make the server extrapolate. A rewind that fails after
// the world began to move is undone before the failure returns: the world is never left partly in
// the past.
#include "brivane_server.h"

#include "brivane_frame.h"
#include "brivane_log.h"

#include <math.h>

namespace {

// The lag limit in frames (fractional); 0 when lag compensation is off.
double lag_limit_frames(const brivane_shared_configuration* configuration) {
    return configuration->max_lag_compensation_milliseconds / 1000.0 * configuration->tick_rate;
}

// Bookends of t: walking the ring from the newest snapshot to the oldest, the first valid snapshot
// at or before t that has a valid newer neighbour is the older bookend, that neighbour the newer.
// A t older than every pair gives the two oldest. 0 with fewer than two valid snapshots.
int find_bookends(const brivane_server* server, brivane_frame_dbl t, const brivane_snapshot** older,
                  const brivane_snapshot** newer) {
    const int32_t ring = server->snapshot_count;
    const brivane_snapshot* previous = nullptr;  // the valid snapshot visited just before
    const brivane_snapshot* oldest_pair[2] = {nullptr, nullptr};
    for (int32_t i = 0; i < ring; ++i) {
        const brivane_snapshot* snapshot = &server->snapshots[(server->latest_snapshot_index - i + ring) % ring];
        if (!brivane_frame_int_valid(snapshot->frame)) {
            continue;
        }
        if (previous) {
            oldest_pair[0] = snapshot;
            oldest_pair[1] = previous;
            if (brivane_frame_dbl_diff(t, brivane_frame_int_to_dbl(snapshot->frame)) >= 0.0) {
                break;
            }
        }
        previous = snapshot;
    }
    *older = oldest_pair[0];
    *newer = oldest_pair[1];
    return oldest_pair[0] ? 1 : 0;
}

}  // namespace

void brivane_server_rewind_begin(brivane_server* server, int32_t player_index, const int32_t* entity_indices,
                                 int32_t entity_count) {
    if (!server) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Invalid server passed to brivane_server_rewind_begin");
        return;
    }
    const brivane_shared_configuration* configuration = &server->shared_configuration;
    if (player_index < 0 || player_index >= configuration->max_players) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to rewind simulation because specified player index %d is invalid", player_index);
        return;
    }
    if (entity_indices && (entity_count < 0 || entity_count > configuration->max_entities)) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to rewind simulation for player %d because the specified entity count (%d) was invalid",
                    player_index, entity_count);
        return;
    }
    if (server->rewind_client_index >= 0) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to rewind simulation for player %d because a rewind is already in progress",
                    player_index);
        return;
    }
    // A lag limit of 0 turns lag compensation off: nothing moves (and the end does nothing).
    const double lag_frames = lag_limit_frames(configuration);
    if (!(lag_frames > 0.0)) {
        return;
    }
    brivane_simulation* simulation = &server->simulation;
    brivane_frame_dbl t = brivane_simulation_get_input_interpolation_frame(simulation, player_index);
    if (!brivane_frame_dbl_valid(t)) {
        return;  // no input yet, or one sampled before the client showed the world
    }
    const int32_t client_index = server->player_info[player_index].client_index;
    if (client_index < 0 || client_index >= configuration->max_clients) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to rewind simulation for player %d because it is not associated with any connected client",
                    player_index);
        return;
    }

    // The client chose t: no later than the present, no older than the lag limit.
    if (!brivane_frame_int_valid(simulation->frame)) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to rewind simulation for player %d because snapshot bookends could not be found",
                    player_index);
        return;
    }
    const brivane_frame_dbl now = brivane_frame_int_to_dbl(simulation->frame);
    if (brivane_frame_dbl_diff(t, now) > 0.0) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Rewind for player %d clamped interpolation frame %.3f, which is ahead of the current frame %d",
                    player_index, t.raw_value, simulation->frame.raw_value);
        t = now;
    }
    const brivane_frame_dbl oldest_allowed = brivane_frame_dbl_add(now, -lag_frames);
    if (brivane_frame_dbl_diff(t, oldest_allowed) < 0.0) {
        brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Rewind for player %d clamped interpolation frame %.3f to the lag limit, frame %.3f", player_index,
                    t.raw_value, oldest_allowed.raw_value);
        t = oldest_allowed;
    }

    const brivane_snapshot* older = nullptr;
    const brivane_snapshot* newer = nullptr;
    if (!brivane_frame_int_valid(server->snapshots[server->latest_snapshot_index].frame) ||
        !find_bookends(server, t, &older, &newer)) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to rewind simulation for player %d because snapshot bookends could not be found",
                    player_index);
        return;
    }
    const double span = brivane_frame_int_diff(newer->frame, older->frame);
    float alpha = static_cast<float>(brivane_frame_dbl_diff(t, brivane_frame_int_to_dbl(older->frame)) / span);
    alpha = alpha < 0.0f ? 0.0f : (alpha > 1.0f ? 1.0f : alpha);

    brivane_server_fill_local_player_mask(server, client_index, &server->rewind_player_mask);
    server->rewind_client_index = client_index;
    server->rewind_entity_count = 0;
    if (entity_indices && entity_count >= 1) {
        for (int32_t i = 0; i < entity_count; ++i) {
            const int32_t entity_index = entity_indices[i];
            if (entity_index < 0 || entity_index >= configuration->max_entities) {
                brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                            "Failed to rewind simulation for player %d because an invalid entity index (%d) was "
                            "specified",
                            player_index, entity_index);
                server->rewind_client_index = -1;
                return;
            }
            server->rewind_entity_list[i] = entity_index;
        }
        server->rewind_entity_count = entity_count;
    }
    const int32_t* list = server->rewind_entity_count > 0 ? server->rewind_entity_list : nullptr;

    // Outside a rewind the rewind snapshot is kept reset (its end resets what it filled).
    if (!brivane_snapshot_build_into_empty(&server->rewind_snapshot, simulation,
                                           BRIVANE_SNAPSHOT_LOAD_FLAGS_INTERPOLATED_ENTITIES, list,
                                           server->rewind_entity_count)) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to build snapshot for rewind");
        server->rewind_client_index = -1;
        brivane_snapshot_reset(&server->rewind_snapshot);
        return;
    }
    if (!brivane_simulation_interpolate_snapshots(simulation, older, newer, alpha,
                                                  BRIVANE_SNAPSHOT_LOAD_FLAGS_INTERPOLATED_ENTITIES, list,
                                                  server->rewind_entity_count)) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to rewind simulation while interpolating past snapshots");
        // Part of the world may have moved: bring it back to the present.
        brivane_server_rewind_undo(server);
    }
}

void brivane_server_rewind_end(brivane_server* server) {
    BRIVANE_CHECK(server, );
    if (server->rewind_client_index < 0) {
        // With lag compensation off no begin ever starts a rewind: pairing calls is not a mistake.
        if (lag_limit_frames(&server->shared_configuration) > 0.0) {
            brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                        "End rewind called but no rewind is in progress");
        }
        return;
    }
    brivane_server_rewind_undo(server);
}
