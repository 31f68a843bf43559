// brivane_client_run_input: the frame's real duration and its guards, the connection layer, the
// clocks, the sampling of each joined local player's input once per new whole input frame, and the
// client update that carries the inputs to the server.
//
// The update's layout is the client update of brivane_message.cpp. Its input runs are cut short
// when one more input would make the payload larger than one connection-layer message carries: the
// inputs left out are newer than those written and travel in the next update.
#include "brivane_client.h"

#include "brivane_bitwriter.h"
#include "brivane_frame.h"
#include "brivane_log.h"
#include "brivane_message.h"
#include "brivane_registry.h"

#include <math.h>

namespace {

// Factor of the exponential means of the real frame time.
const float kMeanFactor = 0.01f;
// A frame this much longer than the mean (and beyond two deviations) is a hitch.
const float kHitchSeconds = 0.05f;
// Deltas above this many ticks are replaced by one tick.
const float kLargeDeltaTicks = 10.0f;

// The delta the frame uses: a negative, NaN or infinite one counts as 0.
float checked_delta(float delta_seconds) {
    if (!(delta_seconds >= 0.0f)) {
        brivane_assert("delta_seconds >= 0.0f", "brivane_client_run_input", __FILE__, __LINE__);
        return 0.0f;
    }
    return isfinite(delta_seconds) ? delta_seconds : 0.0f;
}

// Large deltas and hitches: the delta to use, with last_hitch_time moved when either happened.
float guard_delta(brivane_client* client, float delta, float real_seconds, uint64_t now) {
    client->real_delta_seconds_mean += (real_seconds - client->real_delta_seconds_mean) * kMeanFactor;
    client->real_delta_seconds_mean_square +=
        (real_seconds * real_seconds - client->real_delta_seconds_mean_square) * kMeanFactor;
    const float mean = client->real_delta_seconds_mean;
    // A variance that rounds below zero is none.
    const float variance = client->real_delta_seconds_mean_square - mean * mean;
    const float deviation = variance > 0.0f ? sqrtf(variance) : 0.0f;
    const float tick_rate = static_cast<float>(client->shared_configuration.tick_rate);
    if (delta > kLargeDeltaTicks / tick_rate) {
        // The frames as the game counts them, in float: 0.35 s at 60 Hz is 21 frames, not 20.99.
        const float dropped = tick_rate * delta;
        const int32_t frames = dropped >= 2147483648.0f ? INT32_MAX : static_cast<int32_t>(dropped);
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Client experienced a large delta time! Dropped %d frames. This can be safely ignored if "
                    "debugging.",
                    frames - 1);
        client->last_hitch_time = now;
        return 1.0f / tick_rate;
    }
    if (deviation > 0.0f && real_seconds - mean > kHitchSeconds &&
        static_cast<double>(real_seconds) > static_cast<double>(mean) + 2.0 * static_cast<double>(deviation)) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Client experienced a hitch! %g seconds of real time has elapsed since last run. This can be "
                    "safely ignored if debugging.",
                    static_cast<double>(real_seconds));
        client->last_hitch_time = now;
    }
    return delta;
}

void advance(brivane_frame_dbl* clock, float frames) {
    if (brivane_frame_dbl_valid(*clock)) {
        *clock = brivane_frame_dbl_add(*clock, static_cast<double>(frames));
    }
}

// Samples frame `frame`; 0 after a failure (logged and disconnected) or when the game reset the
// client from inside its callback (the caller then stops).
int sample(brivane_client* client, brivane_frame_int frame) {
    const uint32_t resets = client->reset_count;
    if (!brivane_client_sample_inputs(client, frame)) {
        if (client->reset_count == resets) {
            brivane_client_fatal(client, "Client encountered a fatal error while sampling input and will disconnect");
        }
        return 0;
    }
    return client->reset_count == resets;
}

// Steps 10.1 to 10.5: the input clock moves on by the delta and every whole frame it crosses is
// sampled, then it catches up with the frame prediction is about to reach. 0 when the call ends.
int sample_input_frames(brivane_client* client, float delta, int* sampled) {
    const float tick_rate = static_cast<float>(client->shared_configuration.tick_rate);
    const brivane_frame_dbl saved_simulation_frame = client->simulation_frame;
    advance(&client->simulation_frame, delta * client->simulation_time_scale * tick_rate);

    // Frames are counted on whole parts, so float and double rounding can neither skip one nor take
    // one twice.
    brivane_frame_int whole = brivane_frame_dbl_to_int(client->input_frame);
    advance(&client->input_frame, delta * client->input_time_scale * tick_rate);
    const int32_t crossed = brivane_frame_int_diff(brivane_frame_dbl_to_int(client->input_frame), whole);
    for (int32_t k = 0; k < crossed; ++k) {
        whole = brivane_frame_int_add(whole, 1);
        *sampled = 1;
        if (!sample(client, whole)) {
            return 0;
        }
    }
    if (brivane_frame_dbl_valid(client->simulation_frame)) {
        const brivane_frame_int target = brivane_frame_dbl_to_int(client->simulation_frame);
        // The inputs ring keeps this many frames: older ones would be overwritten unsent.
        const int32_t capacity = client->local_players[0].saved_inputs.capacity;
        if (brivane_frame_int_diff(target, whole) > capacity) {
            whole = brivane_frame_int_add(target, -capacity);
        }
        while (brivane_frame_int_diff(target, whole) > 0) {
            client->input_frame = brivane_frame_int_to_dbl(target);
            whole = brivane_frame_int_add(whole, 1);
            *sampled = 1;
            if (!sample(client, whole)) {
                return 0;
            }
        }
    }
    client->simulation_frame = saved_simulation_frame;
    return 1;
}

// Bits of the ack mask field's condition: ring slot i + 1 before the newest holds exactly the frame
// i + 1 sends before F.
uint32_t ack_mask(const brivane_client* client, brivane_frame_int latest_frame) {
    uint32_t mask = 0;
    for (int32_t i = 0; i < 8; ++i) {
        const brivane_snapshot* snapshot = &client->snapshots[brivane_client_ring_index(client, -(i + 1))];
        const brivane_frame_int expected =
            brivane_frame_int_add(latest_frame, -(i + 1) * client->shared_configuration.ticks_per_server_send);
        if (snapshot->frame.raw_value == expected.raw_value) {
            mask |= 1u << i;
        }
    }
    return mask;
}

// The input runs of every local player. One message carries at most so much: each joined player
// may fill an even share of what is left (what one leaves goes to the next), after the bits the
// players behind it need at the least.
int write_input_runs(brivane_client* client, brivane_bitwriter* bitwriter, brivane_frame_int latest_frame) {
    const brivane_shared_configuration* configuration = &client->shared_configuration;
    const int64_t limit_bytes = configuration->max_packet_size_bytes < BRIVANE_YOJIMBO_MAX_BINARY_MESSAGE_FIT
                                    ? configuration->max_packet_size_bytes
                                    : BRIVANE_YOJIMBO_MAX_BINARY_MESSAGE_FIT;
    const uint64_t limit_bits = static_cast<uint64_t>(limit_bytes) * 8u;
    const uint32_t max_transmissions = static_cast<uint32_t>(client->client_configuration.max_input_transmissions);
    const int32_t local_count = configuration->max_local_players;
    for (int32_t local = 0; local < local_count; ++local) {
        brivane_local_player* local_player = &client->local_players[local];
        const bool joined = local_player->state == BRIVANE_LOCAL_PLAYER_STATE_JOINED;
        if (!brivane_bitwriter_write_bit(bitwriter, joined ? 1 : 0)) {
            return 0;
        }
        if (!joined) {
            continue;
        }
        uint64_t reserve_bits = 0;
        uint64_t sharing = 1;
        for (int32_t later = local + 1; later < local_count; ++later) {
            reserve_bits += 1;
            if (client->local_players[later].state == BRIVANE_LOCAL_PLAYER_STATE_JOINED) {
                reserve_bits += brivane_message_input_run_end_bits();
                sharing += 1;
            }
        }
        const uint64_t used = brivane_bitwriter_tell(bitwriter);
        const uint64_t left = limit_bits > used + reserve_bits ? limit_bits - used - reserve_bits : 0;
        if (!brivane_message_write_input_run(bitwriter, configuration, &local_player->saved_inputs, latest_frame,
                                             max_transmissions, used + left / sharing, 0)) {
            return 0;
        }
    }
    return 1;
}

}  // namespace

void brivane_client_run_input(brivane_client* client, float delta_seconds) {
    BRIVANE_CHECK(client, );
    float delta = checked_delta(delta_seconds);
    const uint64_t now = brivane_client_now(client);
    const float real_seconds = static_cast<float>(static_cast<double>(now - client->time) / 1000000.0);
    client->time = now;
    delta = guard_delta(client, delta, real_seconds, now);
    client->pending_delta_seconds = delta;

    if (client->connection_state == BRIVANE_CONNECTION_STATE_DISCONNECTED || brivane_client_replay_active(client)) {
        return;
    }
    brivane_client_advance_connection(client, now);
    // While connecting, and until the clocks run, every call sends.
    bool send = true;
    if (client->connection_state == BRIVANE_CONNECTION_STATE_CONNECTED) {
        if (brivane_client_is_connection_interrupted(client)) {
            delta = 0.0f;
            client->pending_delta_seconds = 0.0f;
            client->last_hitch_time = now;
        }
        const float tick_rate = static_cast<float>(client->shared_configuration.tick_rate);
        advance(&client->estimated_server_frame, tick_rate * delta);
        advance(&client->interpolation_frame, delta * client->interpolation_time_scale * tick_rate);
        if (brivane_frame_dbl_valid(client->input_frame)) {
            int sampled = 0;
            if (!sample_input_frames(client, delta, &sampled)) {
                return;
            }
            // An interrupted connection still hears from the client once a tick.
            const uint64_t tick_microseconds = 1000000u / static_cast<uint64_t>(client->shared_configuration.tick_rate);
            send = sampled || (brivane_client_is_connection_interrupted(client) &&
                               now - client->last_send_time >= tick_microseconds);
        }
    }
    if (send) {
        if (!brivane_client_send_message_update(client)) {
            brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Failed to send update to server and will disconnect as a result");
            brivane_client_force_disconnect(client);
            return;
        }
        brivane_yojimbo_client_send_packets(client->yojimbo_client);
        client->last_send_time = now;
    }
    if (brivane_yojimbo_client_connection_state(client->yojimbo_client) == BRIVANE_CONNECTION_STATE_DISCONNECTED) {
        brivane_client_force_disconnect(client);
    }
}

int brivane_client_sample_inputs(brivane_client* client, brivane_frame_int frame) {
    BRIVANE_CHECK(client, 0);
    brivane_frame_dbl interpolation_frame = {-1.0};
    if (brivane_frame_dbl_valid(client->interpolation_frame) && brivane_frame_dbl_valid(client->input_frame) &&
        brivane_frame_dbl_valid(client->simulation_frame)) {
        interpolation_frame = brivane_frame_dbl_add(
            client->interpolation_frame, brivane_frame_dbl_diff(client->input_frame, client->simulation_frame));
    }
    const uint32_t resets = client->reset_count;
    for (int32_t local = 0; local < client->shared_configuration.max_local_players; ++local) {
        brivane_local_player* local_player = &client->local_players[local];
        if (local_player->state != BRIVANE_LOCAL_PLAYER_STATE_JOINED) {
            continue;
        }
        brivane_bitwriter* bitwriter =
            brivane_saved_inputs_insert(&local_player->saved_inputs, frame, interpolation_frame);
        if (!bitwriter) {
            continue;
        }
        if (!client->client_configuration.input_sample_function(bitwriter, local,
                                                                client->client_configuration.user_data)) {
            brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Failed to sample input for local player %d", local);
            return 0;
        }
        if (client->reset_count != resets) {
            return 1;  // the game reset the client: its players are gone
        }
        brivane_bitwriter_flush(bitwriter);
    }
    return 1;
}

int brivane_client_send_message_update(brivane_client* client) {
    BRIVANE_CHECK(client, 0);
    if (brivane_yojimbo_client_connection_state(client->yojimbo_client) != BRIVANE_CONNECTION_STATE_CONNECTED ||
        client->baseline_id < 0) {
        return 1;
    }
    const brivane_shared_configuration* configuration = &client->shared_configuration;
    brivane_bitwriter bitwriter;
    brivane_message_writer_init(&bitwriter, client->packet_buffer, configuration);
    const brivane_frame_int latest_frame = client->snapshots[client->latest_snapshot_index].frame;
    const bool loading = client->loading != 0 || client->scene != client->simulation.scene;
    const uint32_t timestamp = static_cast<uint32_t>((client->time - client->creation_time) / 1000u);
    int ok = brivane_message_write_type(&bitwriter, BRIVANE_MESSAGE_TYPE_UPDATE) &&
             brivane_bitwriter_write_bit(&bitwriter, loading ? 1 : 0) &&
             brivane_message_write_frame(&bitwriter, latest_frame) &&
             brivane_message_write_uint32(&bitwriter, timestamp);
    const int32_t pool_count = brivane_registry_string_pools_count(configuration->registry);
    for (int32_t pool = 0; ok && pool < pool_count; ++pool) {
        ok = brivane_message_write_string_count(&bitwriter, configuration, pool,
                                                brivane_string_pool_count(&client->simulation.string_pools[pool]));
    }
    ok = ok && brivane_message_write_baseline_id(&bitwriter, client->baseline_id);
    const bool latest_valid = brivane_frame_int_valid(latest_frame) != 0;
    if (ok && latest_valid && (configuration->feature_flags & BRIVANE_FEATURE_FLAGS_ACK_MASKS)) {
        ok = brivane_message_write_ack_mask(&bitwriter, ack_mask(client, latest_frame));
    }
    if (ok && latest_valid) {
        ok = write_input_runs(client, &bitwriter, latest_frame);
    }
    if (!ok) {
        return 0;
    }
    brivane_bitwriter_flush(&bitwriter);
    return brivane_client_send_message(client, BRIVANE_YOJIMBO_CHANNEL_UPDATE, client->packet_buffer,
                                       brivane_bitwriter_get_length_bytes(&bitwriter));
}
