// The client's clocks: the estimate S of the server's frame, and the input, interpolation and
// simulation clocks steered toward targets derived from S and the round-trip samples.
//
// With L the mean and W the worst round trip (seconds) and J = min(0.5, W - L):
//   input target          S + max(min input delay, ceil((J + min(2, L)) x tick_rate))
//   interpolation target  S - J / 2 x tick_rate - ticks_per_server_send
//   simulation target     S + the part of the input lead beyond the max input delay, at most the
//                         max predicted time
// A clock within 0.03 s of its target runs at 1 + error / 0.3; farther off it runs at 0.9 or 1.1,
// and 0.1 s or more off it skips (with a warning), except that a client whose mean round trip is 2 s
// or more never skips its input and simulation clocks back and moves them ahead only to S.
#include "brivane_client.h"

#include "brivane_frame.h"
#include "brivane_log.h"

#include <math.h>

namespace {

const float kMinTimeScale = 0.9f;
const float kMaxTimeScale = 1.1f;
// Seconds of error that move the time scale from 1 to its bound and beyond.
const float kSteeringSeconds = 0.3f;
const float kSkipSeconds = 0.1f;
// Smoothing of S per update that falls inside the jitter margin.
const double kServerFrameSmoothing = 0.01;
const float kMaxJitterBufferSeconds = 0.5f;
const float kMaxLatencySeconds = 2.0f;

struct Clock {
    brivane_frame_dbl* frame;
    float* time_scale;
    const char* ahead_message;
    const char* behind_message;
    bool interpolation;  // skips ahead whatever the latency; its error is divided in double
};

// The worst round trip minus the mean, never negative.
float jitter_margin_seconds(brivane_client* client) {
    const float margin =
        brivane_client_get_packet_latency_worst_case(client) - brivane_client_get_packet_latency(client);
    return margin > 0.0f ? margin : 0.0f;
}

void steer(brivane_client* client, const Clock& clock, brivane_frame_dbl target, bool slow) {
    if (!brivane_frame_dbl_valid(*clock.frame)) {
        *clock.frame = target;
        *clock.time_scale = 1.0f;
        return;
    }
    const int32_t tick_rate = client->shared_configuration.tick_rate;
    const double difference = brivane_frame_dbl_diff(target, *clock.frame);
    const float error = clock.frame == &client->simulation_frame
                            ? static_cast<float>(difference) / static_cast<float>(tick_rate)
                            : static_cast<float>(difference / static_cast<double>(tick_rate));
    float scale = error / kSteeringSeconds + 1.0f;
    if (scale < kMinTimeScale) {
        if (error <= -kSkipSeconds && slow) {
            brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE, clock.ahead_message, -difference);
            *clock.frame = target;
            scale = 1.0f;
        } else {
            scale = kMinTimeScale;
        }
    } else if (scale > kMaxTimeScale) {
        if (error < kSkipSeconds) {
            scale = kMaxTimeScale;
        } else if (clock.interpolation || slow) {
            brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE, clock.behind_message, difference);
            *clock.frame = target;
            scale = 1.0f;
        } else if (brivane_frame_dbl_diff(client->estimated_server_frame, *clock.frame) > 0.0) {
            *clock.frame = client->estimated_server_frame;
            scale = 1.0f;
        } else {
            scale = kMaxTimeScale;
        }
    }
    *clock.time_scale = scale;
}

}  // namespace

void brivane_client_correct_server_frame(brivane_client* client) {
    BRIVANE_CHECK(client, );
    BRIVANE_CHECK(brivane_frame_dbl_valid( client->latest_received_server_frame ), );
    if (!brivane_frame_dbl_valid(client->estimated_server_frame)) {
        client->estimated_server_frame = client->latest_received_server_frame;
        return;
    }
    const float margin = static_cast<float>(client->shared_configuration.tick_rate) * jitter_margin_seconds(client);
    const double deviation =
        brivane_frame_dbl_diff(client->latest_received_server_frame, client->estimated_server_frame);
    if (fabs(deviation) > static_cast<double>(margin)) {
        if (margin >= 1.0f) {
            brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Server frame deviated from maximum expected error. Resetting to %g (previously %g)",
                        client->latest_received_server_frame.raw_value, client->estimated_server_frame.raw_value);
        }
        client->estimated_server_frame = client->latest_received_server_frame;
    } else {
        client->estimated_server_frame =
            brivane_frame_dbl_add(client->estimated_server_frame, deviation * kServerFrameSmoothing);
    }
}

void brivane_client_synchronize_time(brivane_client* client) {
    BRIVANE_CHECK(client, );
    const brivane_frame_dbl server_frame = client->estimated_server_frame;
    if (!brivane_frame_dbl_valid(server_frame)) {
        return;
    }
    const brivane_client_configuration* configuration = &client->client_configuration;
    const float tick_rate = static_cast<float>(client->shared_configuration.tick_rate);
    const float latency = brivane_client_get_packet_latency(client);
    const float margin = jitter_margin_seconds(client);
    const float jitter_buffer = margin < kMaxJitterBufferSeconds ? margin : kMaxJitterBufferSeconds;
    const float capped_latency = latency < kMaxLatencySeconds ? latency : kMaxLatencySeconds;
    const bool slow = latency < kMaxLatencySeconds;

    const double min_lead = configuration->min_input_delay_before_prediction_milliseconds / 1000.0 * tick_rate;
    const double latency_lead = ceilf((jitter_buffer + capped_latency) * tick_rate);
    const double lead = min_lead > latency_lead ? min_lead : latency_lead;
    const brivane_frame_dbl input_target = brivane_frame_dbl_add(server_frame, lead);
    const brivane_frame_dbl interpolation_target = brivane_frame_dbl_add(
        server_frame, static_cast<double>(-0.5f * jitter_buffer * tick_rate) -
                          static_cast<double>(client->shared_configuration.ticks_per_server_send));
    const double delay = configuration->max_input_delay_before_prediction_milliseconds / 1000.0 * tick_rate;
    const double predicted = configuration->max_predicted_milliseconds / 1000.0 * tick_rate;
    const double offset = delay > lead ? 0.0 : (predicted + delay > lead ? lead - delay : predicted);
    const brivane_frame_dbl simulation_target = brivane_frame_dbl_add(server_frame, offset);

    const Clock input = {&client->input_frame, &client->input_time_scale,
                         "Client input frame is way ahead of server. Skipping back %g frames to sync up.",
                         "Client input frame is way behind server. Skipping ahead %g frames to catch up.", false};
    const Clock interpolation = {
        &client->interpolation_frame, &client->interpolation_time_scale,
        "Client interpolation frame is way ahead of server. Skipping back %g frames to sync up.",
        "Client interpolation frame is way behind server. Skipping ahead %g frames to catch up.", true};
    const Clock simulation = {&client->simulation_frame, &client->simulation_time_scale,
                              "Client simulation is way ahead of server. Skipping back %g frames to sync up.",
                              "Client simulation is way behind server. Skipping ahead %g frames to catch up.", false};
    steer(client, input, input_target, slow);
    steer(client, interpolation, interpolation_target, slow);
    steer(client, simulation, simulation_target, slow);
}
