// The client's statistics (round trips from its own timestamp samples; loss and bandwidth from the
// connection layer), the figures derived from its clocks and snapshot ring, its players and
// instant replays, the render interpolation switch and the network simulator settings.
#include "brivane_client.h"

#include "brivane_frame.h"
#include "brivane_log.h"
#include "brivane_player_mask.h"

#include <math.h>

namespace {

// Each round-trip sample held, newest first.
template <typename Visit>
void for_each_sample(const brivane_client* client, Visit visit) {
    // The index names the newest slot and k steps back into older ones. Adding the ring size first
    // keeps the left side of % from going negative, since C++ would then give a negative
    // remainder: with index 0 and k 1 the slot is the last one in the ring. The count must not
    // exceed the ring size, or slots would be visited twice.
    for (int32_t k = 0; k < client->packet_latency_count; ++k) {
        const int32_t slot = (client->packet_latency_index - k + BRIVANE_CLIENT_PACKET_LATENCY_SAMPLES) %
                             BRIVANE_CLIENT_PACKET_LATENCY_SAMPLES;
        visit(client->packet_latencies[slot]);
    }
}

// A simulator setting as the simulator can take it: NaN and values below `low` become `low`,
// values above `high` become `high`, with a warning naming the setting.
float clamped_setting(float value, float low, float high, const char* name) {
    // The test is written as a negated >= because any comparison with NaN is false, so NaN takes
    // the same branch as a value that is too low. With low 0 and high 1, -0.5 and NaN give 0, 1.5
    // gives 1, and 0.3 passes unchanged.
    const float clamped = !(value >= low) ? low : (value > high ? high : value);
    if (clamped != value || isnan(value)) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Client packet %s %g is out of range and was set to %g", name, static_cast<double>(value),
                    static_cast<double>(clamped));
    }
    return clamped;
}

// One simulator setting (`name` as the warnings say it), in the simulator's unit: value x scale.
void set_simulator(brivane_client* client, float value, float high, const char* name, float scale,
                   void (*setter)(brivane_yojimbo_client*, float)) {
    // Only the exact value 1 counts as enabled. Otherwise the setting is dropped with a warning
    // and not kept for later.
    if (client->client_configuration.network_simulation_enabled != 1) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Cannot set client packet %s because the network simulation is not enabled in the client "
                    "configuration",
                    name);
        return;
    }
    // Clamping comes before scaling, so the limits and the warning are in the caller's unit. A
    // loss of 1.5 is reported as set to 1 and reaches the setter as 100.
    setter(client->yojimbo_client, clamped_setting(value, 0.0f, high, name) * scale);
}

// The pointer leads into the snapshot ring and is tied to the slot that was latest at the time of
// the call, so callers read it at once and don't keep it.
const brivane_frame_int* latest_frame(const brivane_client* client) {
    return &client->snapshots[client->latest_snapshot_index].frame;
}

}  // namespace

float brivane_client_get_packet_latency(brivane_client* client) {
    BRIVANE_CHECK(client, 0.0f);
    float sum = 0.0f;
    const float count = static_cast<float>(client->packet_latency_count);
    // Each sample is divided before it is added: 0.04 and 0.06 add 0.02 and 0.03 for a mean of
    // 0.05. With no samples the lambda never runs, so the zero count divides nothing and the
    // result is 0.
    for_each_sample(client, [&](float sample) { sum += sample / count; });
    return sum;
}

float brivane_client_get_packet_latency_worst_case(brivane_client* client) {
    BRIVANE_CHECK(client, 0.0f);
    float worst = 0.0f;
    // Starting from 0 makes an empty ring report 0.
    for_each_sample(client, [&](float sample) { worst = sample > worst ? sample : worst; });
    return worst;
}

float brivane_client_get_packet_jitter(brivane_client* client) {
    BRIVANE_CHECK(client, 0.0f);
    // A spread needs two samples, and the divisor below would be 0 with just one.
    if (client->packet_latency_count < 2) {
        return 0.0f;
    }
    const float mean = brivane_client_get_packet_latency(client);
    // Count minus one makes this the sample standard deviation. For 0.04 and 0.06 the mean is
    // 0.05, the squared deviations add up to 0.0002, the divisor is 1 and the result is about
    // 0.014.
    const float divisor = static_cast<float>(client->packet_latency_count - 1);
    float sum = 0.0f;
    for_each_sample(client, [&](float sample) { sum += (sample - mean) * (sample - mean) / divisor; });
    return sqrtf(sum);
}

float brivane_client_get_jitter_buffer(brivane_client* client) {
    BRIVANE_CHECK(client, 0.0f);
    const float buffer =
        brivane_client_get_packet_latency_worst_case(client) - brivane_client_get_packet_latency(client);
    // The mean is a sum of rounded parts and can land slightly above the worst sample when all are
    // equal, so a negative difference becomes 0. Samples of 0.04 and 0.06 give 0.01.
    return buffer > 0.0f ? buffer : 0.0f;
}

float brivane_client_get_packet_loss(brivane_client* client) {
    BRIVANE_CHECK(client, 0.0f);
    // Dividing by 100 gives the same fraction scale that brivane_client_set_packet_loss accepts.
    return brivane_yojimbo_client_get_packet_loss(client->yojimbo_client) / 100.0f;
}

float brivane_client_get_kbps_sent(brivane_client* client) {
    BRIVANE_CHECK(client, 0.0f);
    return brivane_yojimbo_client_get_sent_bandwidth(client->yojimbo_client);
}

float brivane_client_get_kbps_received(brivane_client* client) {
    BRIVANE_CHECK(client, 0.0f);
    return brivane_yojimbo_client_get_received_bandwidth(client->yojimbo_client);
}

int32_t brivane_client_get_buffered_remote_inputs(brivane_client* client) {
    BRIVANE_CHECK(client, 0);
    return client->buffered_remote_inputs;
}

int32_t brivane_client_get_input_delay_frames(brivane_client* client) {
    BRIVANE_CHECK(client, 0);
    if (!brivane_frame_dbl_valid(client->input_frame) || !brivane_frame_dbl_valid(client->simulation_frame)) {
        return 0;
    }
    // Both clocks are reduced to whole frames before subtracting, so the result counts frame steps
    // and not a rounded fractional gap.
    const int32_t frames = brivane_frame_int_diff(brivane_frame_dbl_to_int(client->input_frame),
                                                  brivane_frame_dbl_to_int(client->simulation_frame));
    return frames > 0 ? frames : 0;
}

int32_t brivane_client_get_predicted_frames(brivane_client* client) {
    BRIVANE_CHECK(client, 0);
    // Until the latest snapshot slot holds a valid frame there is nothing to measure the
    // prediction against, so the answer is 0.
    if (!brivane_frame_dbl_valid(client->simulation_frame) || !brivane_frame_int_valid(*latest_frame(client))) {
        return 0;
    }
    const int32_t frames =
        brivane_frame_int_diff(brivane_frame_dbl_to_int(client->simulation_frame), *latest_frame(client));
    return frames > 0 ? frames : 0;
}

int32_t brivane_client_get_interpolation_offset_ms(brivane_client* client) {
    BRIVANE_CHECK(client, 0);
    if (!brivane_frame_dbl_valid(client->interpolation_frame) || !brivane_frame_int_valid(*latest_frame(client))) {
        return 0;
    }
    // The snapshot frame is widened to the fractional type so the clock's fraction survives.
    // Unlike the two frame counts above, the sign is kept.
    const double frames =
        brivane_frame_dbl_diff(client->interpolation_frame, brivane_frame_int_to_dbl(*latest_frame(client)));
    // Frames over tick rate gives seconds, then milliseconds: -3 frames at 60 ticks per second is
    // -50.
    const double milliseconds = round(frames / client->shared_configuration.tick_rate * 1000.0);
    // Half the frame ring at tick rate 1 is far beyond 32 bits of milliseconds.
    if (milliseconds >= static_cast<double>(INT32_MAX)) {
        return INT32_MAX;
    }
    if (milliseconds <= static_cast<double>(INT32_MIN)) {
        return INT32_MIN;
    }
    // Converting a double outside the int32_t range is undefined behaviour, so the cast comes only
    // after both limits were handled.
    return static_cast<int32_t>(milliseconds);
}

float brivane_client_get_simulation_time_scale(brivane_client* client) {
    BRIVANE_CHECK(client, 1.0f);
    return client->simulation_time_scale;
}

brivane_simulation* brivane_client_get_simulation(brivane_client* client) {
    BRIVANE_CHECK(client, nullptr);
    // This is the address of a member inside the client, so it is valid only as long as the client
    // is and must not be freed separately.
    return &client->simulation;
}

int32_t brivane_client_get_player(brivane_client* client, int32_t local_player_index) {
    BRIVANE_CHECK(client, -1);
    if (local_player_index < 0 || local_player_index >= client->shared_configuration.max_local_players) {
        return -1;
    }
    return client->local_players[local_player_index].player_index;
}

int32_t brivane_client_get_local_player_index(brivane_client* client, int32_t player_index) {
    BRIVANE_CHECK(client, -1);
    // A local slot can itself hold a negative player index, so searching for one could match such
    // a slot and return it as a real answer.
    if (player_index < 0) {
        return -1;
    }
    for (int32_t local = 0; local < client->shared_configuration.max_local_players; ++local) {
        if (client->local_players[local].player_index == player_index) {
            return local;
        }
    }
    return -1;
}

int32_t brivane_client_get_spectated_player(brivane_client* client, int32_t local_player_index) {
    BRIVANE_CHECK(client, -1);
    const int32_t player_index = brivane_client_get_player(client, local_player_index);
    if (player_index < 0) {
        return -1;
    }
    // The player index subscripts spectated_players next, so it is checked against max_players
    // first.
    BRIVANE_CHECK(player_index < client->shared_configuration.max_players, -1);
    return client->simulation.spectated_players[player_index];
}

void brivane_client_get_local_players_self_spectating_mask(brivane_client* client, brivane_player_mask* mask) {
    BRIVANE_CHECK(mask, );
    // Clearing comes before the client check, so a null client still leaves an empty mask and no
    // stale bits.
    brivane_player_mask_clear_all(mask);
    BRIVANE_CHECK(client, );
    for (int32_t local = 0; local < client->shared_configuration.max_local_players; ++local) {
        const int32_t player_index = client->local_players[local].player_index;
        // The range tests come first because && stops there, which keeps a negative or too large
        // index from reaching the array. The bit set is the player index, not the local one.
        if (player_index >= 0 && player_index < client->shared_configuration.max_players &&
            client->simulation.spectated_players[player_index] == player_index) {
            brivane_player_mask_set(mask, player_index);
        }
    }
}

int32_t brivane_client_instant_replay_is_playing(brivane_client* client) {
    BRIVANE_CHECK(client, 0);
    return client->instant_replay_playing;
}

int32_t brivane_client_instant_replay_get_playing_slot_index(brivane_client* client) {
    BRIVANE_CHECK(client, 0);
    return client->instant_replay_slot_index;
}

int32_t brivane_client_instant_replay_get_context_entity_index(brivane_client* client) {
    BRIVANE_CHECK(client, -1);
    return client->simulation.instant_replay_context_entity_index;
}

void brivane_client_set_render_interpolation(brivane_client* client, int32_t enabled) {
    if (client) {
        // Any nonzero value is stored as 1, so the getter returns only what was normalized here.
        client->render_interpolation = enabled ? 1 : 0;
    }
}

int32_t brivane_client_is_render_interpolation_enabled(brivane_client* client) {
    // A null client reports interpolation as enabled.
    return client ? client->render_interpolation : 1;
}

void brivane_client_set_packet_latency(brivane_client* client, float seconds) {
    BRIVANE_CHECK(client, );
    // Seconds become milliseconds, so 0.05 is passed on as 50. The infinite upper limit means only
    // negative values and NaN are corrected.
    set_simulator(client, seconds, INFINITY, "latency", 1000.0f, brivane_yojimbo_client_set_packet_latency);
}

void brivane_client_set_packet_jitter(brivane_client* client, float seconds) {
    BRIVANE_CHECK(client, );
    set_simulator(client, seconds, INFINITY, "jitter", 1000.0f, brivane_yojimbo_client_set_packet_jitter);
}

void brivane_client_set_packet_loss(brivane_client* client, float fraction) {
    BRIVANE_CHECK(client, );
    // A fraction becomes a percentage, so 0.25 is passed on as 25, and the limit of 1 caps it at
    // 100.
    set_simulator(client, fraction, 1.0f, "loss", 100.0f, brivane_yojimbo_client_set_packet_loss);
}
