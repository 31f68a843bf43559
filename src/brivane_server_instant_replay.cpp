// Instant replays: one client is shown a stretch of the recent past in place of the live world,
// streamed from the server ring (live history) or from a saved slot into which the game copied a
// stretch of the ring earlier. While a replay runs the client's views are built from it (views
// component) and the frame simulation advances it by one frame per simulated frame.
//
// Phase: ring snapshots exist only for send frames (multiples of ticks_per_server_send, tpss). A
// replay frame f advances with the server's frame, so it lands on a send frame exactly when the
// server does if f has the server frame's remainder modulo tpss; both starts align f so.
//
// Simulation offset: a spectated player who saw the world late (its input's interpolation frame
// behind its input frame) predicted its own entities against an older world. The replay shows that
// player's predicted entities from `offset` frames after the replayed frame, a multiple of tpss
// from 0 to the lag limit rounded down to a multiple of tpss, so that every offset names a ring
// frame and fits the field of the snapshot delta.
#include "brivane_server.h"

#include "brivane_frame.h"
#include "brivane_log.h"

#include <math.h>

namespace {

int32_t ticks_per_send(const brivane_server* server) { return server->shared_configuration.ticks_per_server_send; }

// The non-negative remainder of value modulo tpss.
int32_t remainder_of(int64_t value, int32_t tpss) {
    const int64_t r = value % tpss;
    return static_cast<int32_t>(r < 0 ? r + tpss : r);
}

// The server frame's phase: the remainder every replay frame must have.
int32_t server_phase(const brivane_server* server) { return remainder_of(server->frame.raw_value, ticks_per_send(server)); }

brivane_frame_int frame_from_time(const brivane_server* server, int32_t milliseconds) {
    return brivane_frame_int_from_milliseconds(&server->shared_configuration, milliseconds);
}

// The offset rule (see the top of the file), from the spectated player's input in the replay's
// first snapshot; 0 without a spectated player or a usable input.
int32_t simulation_offset(brivane_server* server, int32_t client_index, brivane_snapshot* first_snapshot,
                          int32_t spectated_player_index) {
    if (spectated_player_index < 0) {
        return 0;
    }
    const brivane_input* input = brivane_snapshot_get_input(first_snapshot, spectated_player_index);
    if (!input || !brivane_frame_int_valid(input->frame) || !brivane_frame_dbl_valid(input->interpolation_frame)) {
        return 0;
    }
    const brivane_shared_configuration* configuration = &server->shared_configuration;
    const int32_t tpss = ticks_per_send(server);
    // The same truncation as the delta's bound on the offset, then down to a whole number of sends.
    int32_t cap = static_cast<int32_t>((configuration->max_lag_compensation_milliseconds / 1000.0) *
                                       configuration->tick_rate);
    cap -= cap % tpss;
    // Both frames came from the client: a lag that is negative or beyond the cap is clamped.
    const double lag = brivane_frame_dbl_diff(brivane_frame_int_to_dbl(input->frame), input->interpolation_frame);
    const double offset = round(lag / tpss) * tpss;
    if (offset < 0.0) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Instant replay for client %d ignores the lag of player %d: its interpolation frame is after its "
                    "input frame",
                    client_index, spectated_player_index);
        return 0;
    }
    return offset > cap ? cap : static_cast<int32_t>(offset);
}

// The checks both starts share, after their own: 1 when the client may begin a replay.
int client_can_start(const brivane_server* server, int32_t client_index) {
    const brivane_client_info* client_info = &server->client_info[client_index];
    if (client_info->connection_status != BRIVANE_CLIENT_CONNECTION_STATUS_CONNECTED) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to play instant replay for client %d because that client is not connected", client_index);
        return 0;
    }
    if (brivane_frame_int_valid(client_info->instant_replay_frame)) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to play instant replay for client %d because that client is already playing an instant "
                    "replay",
                    client_index);
        return 0;
    }
    return 1;
}

// 1, with the warning, when the start lies before the oldest ring frame; `replay` names what
// starts ("Instant replay", "Saved instant replay").
int starts_before_history(brivane_frame_int oldest_frame, brivane_frame_int start_frame, const char* replay) {
    const int32_t behind = brivane_frame_int_diff(oldest_frame, start_frame);
    if (behind <= 0) {
        return 0;
    }
    brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                "Requested instant replay start frame is %d frames behind the oldest saved frame. %s will start from "
                "the oldest available frame. Increase instant_replay_max_seconds if more history is required for "
                "instant replays.",
                behind, replay);
    return 1;
}

// Negative times are refused; `action` names the call ("save", "start").
int times_valid(const char* action, int32_t start_time, int32_t end_time) {
    if (start_time < 0) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to %s instant replay because start_time %d is invalid", action, start_time);
        return 0;
    }
    if (end_time < 0) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to %s instant replay because end_time %d is invalid", action, end_time);
        return 0;
    }
    return 1;
}

int client_index_valid(const brivane_server* server, int32_t client_index) {
    if (client_index < 0 || client_index >= server->shared_configuration.max_clients) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to start instant replay because specified client %d is invalid", client_index);
        return 0;
    }
    return 1;
}

// A spectated player of max_players or more is refused; one below -1 counts as none.
int spectated_player_valid(const brivane_server* server, int32_t* spectated_player_index) {
    if (*spectated_player_index >= server->shared_configuration.max_players) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to start instant replay because specified player %d for spectating is invalid",
                    *spectated_player_index);
        return 0;
    }
    if (*spectated_player_index < -1) {
        *spectated_player_index = -1;
    }
    return 1;
}

// Every joined local player of the client spectates `spectated_player_index`, or with -1 the player
// it asked for.
void set_spectated_players(brivane_server* server, const brivane_client_info* client_info,
                           int32_t spectated_player_index) {
    for (int32_t local = 0; local < server->shared_configuration.max_local_players; ++local) {
        const int32_t player_index = client_info->player_indices[local];
        if (player_index < 0) {
            continue;
        }
        if (player_index >= server->shared_configuration.max_players) {
            brivane_assert("player_index < server->shared_configuration.max_players", __func__, __FILE__, __LINE__);
            continue;
        }
        server->simulation.spectated_players[player_index] =
            spectated_player_index >= 0 ? spectated_player_index : client_info->requested_spectated_players[local];
    }
}

// The client's replay fields, and with a spectated player every local player spectates it.
void begin_replay(brivane_server* server, int32_t client_index, int32_t spectated_player_index,
                  int32_t context_entity_index, brivane_frame_int start_frame, int64_t frames, int32_t slot_index,
                  int32_t offset) {
    brivane_client_info* client_info = &server->client_info[client_index];
    client_info->instant_replay_context_entity = context_entity_index;
    client_info->instant_replay_frame = start_frame;
    client_info->instant_replay_frames_remaining = frames > INT32_MAX ? INT32_MAX : static_cast<int32_t>(frames);
    client_info->instant_replay_spectated_player = spectated_player_index;
    client_info->instant_replay_slot_index = slot_index;
    client_info->instant_replay_simulation_offset = offset;
    if (spectated_player_index >= 0) {
        set_spectated_players(server, client_info, spectated_player_index);
    }
}

}  // namespace

void brivane_server_instant_replay_save(brivane_server* server, int32_t saved_instant_replay_slot_index,
                                        int32_t start_time, int32_t end_time) {
    if (!server) {
        return;
    }
    const brivane_shared_configuration* configuration = &server->shared_configuration;
    const int32_t slot_index = saved_instant_replay_slot_index;
    if (slot_index < 0 || slot_index >= configuration->saved_instant_replays) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to save instant replay because specified saved slot index %d is invalid", slot_index);
        return;
    }
    for (int32_t client_index = 0; client_index < configuration->max_clients; ++client_index) {
        if (server->client_info[client_index].instant_replay_slot_index == slot_index) {
            brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Failed to save instant replay because it is currently being streamed to client %d",
                        client_index);
            return;
        }
    }
    if (!times_valid("save", start_time, end_time)) {
        return;
    }
    const int32_t tpss = ticks_per_send(server);
    brivane_frame_int start_frame = frame_from_time(server, start_time);
    start_frame = brivane_frame_int_add(start_frame, -remainder_of(start_frame.raw_value, tpss));
    brivane_frame_int end_frame = frame_from_time(server, end_time);

    const brivane_frame_int oldest_frame = brivane_server_get_oldest_snapshot_frame(server);
    if (!brivane_frame_int_valid(oldest_frame)) {
        return;
    }
    const brivane_snapshot* latest_snapshot = &server->snapshots[server->latest_snapshot_index];
    BRIVANE_CHECK(brivane_frame_int_valid( latest_snapshot->frame ), );
    if (brivane_frame_int_diff(start_frame, latest_snapshot->frame) > 0) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to save instant replay because requested start frame is in the future.");
        return;
    }
    if (starts_before_history(oldest_frame, start_frame, "Saved instant replay")) {
        start_frame = oldest_frame;
    }
    if (brivane_frame_int_diff(end_frame, latest_snapshot->frame) > 0) {
        end_frame = latest_snapshot->frame;
    }

    brivane_saved_instant_replay* slot = &server->saved_instant_replays[slot_index];
    slot->snapshot_count = 0;
    for (brivane_frame_int frame = start_frame;
         brivane_frame_int_diff(frame, end_frame) <= 0 && slot->snapshot_count < server->snapshot_count;
         frame = brivane_frame_int_add(frame, tpss)) {
        const brivane_snapshot* snapshot = brivane_server_get_snapshot_for_frame(server, frame, -1);
        if (!snapshot) {
            brivane_assert("snapshot", __func__, __FILE__, __LINE__);
            return;
        }
        brivane_snapshot_copy(&slot->snapshots[slot->snapshot_count], snapshot);
        slot->snapshot_count++;
    }
}

void brivane_server_instant_replay_start(brivane_server* server, int32_t client_index, int32_t spectated_player_index,
                                         int32_t context_entity_index, int32_t start_time, int32_t end_time) {
    if (!server || !client_index_valid(server, client_index) ||
        !spectated_player_valid(server, &spectated_player_index)) {
        return;
    }
    if (!times_valid("start", start_time, end_time)) {
        return;
    }
    const int32_t tpss = ticks_per_send(server);
    const int32_t phase = server_phase(server);
    // Back to the nearest frame at or before it in the server frame's phase.
    brivane_frame_int start_frame = frame_from_time(server, start_time);
    start_frame = brivane_frame_int_add(start_frame, -remainder_of(int64_t{start_frame.raw_value} - phase, tpss));

    brivane_frame_int oldest_frame = brivane_server_get_oldest_snapshot_frame(server);
    if (!brivane_frame_int_valid(oldest_frame)) {
        return;
    }
    // Inside the game's simulation of a send frame, a full ring is about to take this frame in the
    // place of its oldest snapshot before the replay's first view is built from it: the oldest frame
    // a replay can show then is the next send's.
    const brivane_snapshot* replaced = &server->snapshots[(server->latest_snapshot_index + 1) % server->snapshot_count];
    if (server->simulation.simulating && remainder_of(server->frame.raw_value, tpss) == 0 &&
        brivane_frame_int_valid(replaced->frame)) {
        oldest_frame = brivane_frame_int_add(oldest_frame, tpss);
    }
    if (starts_before_history(oldest_frame, start_frame, "Instant replay")) {
        start_frame = brivane_frame_int_add(oldest_frame, remainder_of(int64_t{phase} - oldest_frame.raw_value, tpss));
    }
    if (brivane_frame_int_diff(start_frame, server->frame) > 0) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to play instant replay because requested start frame is in the future.");
        return;
    }
    const brivane_frame_int end_frame = frame_from_time(server, end_time);
    const int32_t frames = brivane_frame_int_diff(end_frame, start_frame);
    if (frames < 1) {
        return;
    }
    if (!client_can_start(server, client_index)) {
        return;
    }
    // The first send frame the replay shows; in the last send interval before the present it has
    // no snapshot yet.
    const brivane_frame_int first_frame =
        brivane_frame_int_add(start_frame, remainder_of(-int64_t{start_frame.raw_value}, tpss));
    brivane_snapshot* first_snapshot = brivane_server_get_snapshot_for_frame(server, first_frame, -1);
    if (!first_snapshot) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to play instant replay because requested start frame %d has no snapshot yet.",
                    start_frame.raw_value);
        return;
    }
    const int32_t offset = simulation_offset(server, client_index, first_snapshot, spectated_player_index);
    begin_replay(server, client_index, spectated_player_index, context_entity_index, start_frame, frames, -1, offset);
}

void brivane_server_instant_replay_start_saved(brivane_server* server, int32_t saved_instant_replay_slot_index,
                                               int32_t client_index, int32_t spectated_player_index,
                                               int32_t context_entity_index) {
    if (!server || !client_index_valid(server, client_index)) {
        return;
    }
    // A player beyond the slots is a mistake of the game's code: reported, then refused.
    if (spectated_player_index >= server->shared_configuration.max_players) {
        brivane_assert("spectate_player_index < server->shared_configuration.max_players", __func__, __FILE__,
                       __LINE__);
    }
    if (!spectated_player_valid(server, &spectated_player_index)) {
        return;
    }
    const int32_t slot_index = saved_instant_replay_slot_index;
    if (slot_index < 0 || slot_index >= server->shared_configuration.saved_instant_replays) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to start instant replay because specified slot %d is invalid", slot_index);
        return;
    }
    if (!client_can_start(server, client_index)) {
        return;
    }
    brivane_saved_instant_replay* slot = &server->saved_instant_replays[slot_index];
    if (slot->snapshot_count < 1) {
        return;
    }
    brivane_snapshot* first_snapshot = &slot->snapshots[0];
    const brivane_frame_int start_frame = first_snapshot->frame;
    BRIVANE_CHECK(brivane_frame_int_valid( start_frame ), );
    const int32_t tpss = ticks_per_send(server);
    int64_t frames = int64_t{tpss} * slot->snapshot_count;
    // Forward to the server frame's phase; the frames skipped are not shown.
    const int32_t skip = remainder_of(int64_t{server_phase(server)} - start_frame.raw_value, tpss);
    const brivane_frame_int replay_frame = brivane_frame_int_add(start_frame, skip);
    frames -= skip;
    // The slot ends where it ends: its last frames cannot be shown `offset` frames ahead.
    const int32_t offset = simulation_offset(server, client_index, first_snapshot, spectated_player_index);
    frames -= offset;
    if (frames < 1) {
        return;
    }
    begin_replay(server, client_index, spectated_player_index, context_entity_index, replay_frame, frames, slot_index,
                 offset);
}

// Ends the client's instant replay: its players spectate again whom they asked for. A client that
// is in none only has the fields reset.
void brivane_server_instant_replay_stop(brivane_server* server, int32_t client_index) {
    if (!server || client_index < 0 || client_index >= server->shared_configuration.max_clients) {
        return;
    }
    brivane_client_info* client_info = &server->client_info[client_index];
    if (client_info->connection_status != BRIVANE_CLIENT_CONNECTION_STATUS_CONNECTED) {
        return;
    }
    if (client_info->instant_replay_spectated_player >= 0) {
        set_spectated_players(server, client_info, -1);
    }
    brivane_server_client_info_reset_instant_replay(client_info);
}

int32_t brivane_server_instant_replay_is_playing(brivane_server* server, int32_t client_index) {
    if (!server || client_index < 0 || client_index >= server->shared_configuration.max_clients) {
        return 0;
    }
    return brivane_frame_int_valid(server->client_info[client_index].instant_replay_frame) ? 1 : 0;
}
