// The client's clocks: their targets from the server-frame estimate and the round trips, the
// steering toward them, the skips and their warnings, and the correction of the estimate.
#include "brivane_client.h"
#include "client_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using brivane_test::LogCapture;
using client_test::ClientHarness;
using client_test::HarnessOptions;

namespace {

// The server-frame estimate S from which the expectations are measured. It is large enough for
// clocks placed behind it to stay at positive frames.
const double kServerFrame = 1000.0;

// Writes the round trips straight into the client's record, with the last sample as the newest. An
// empty list gives a count of 0 and an index of -1. Nothing checks the size here, so the list must
// fit the client's array.
void set_samples(brivane_client* client, const std::vector<float>& samples) {
    client->packet_latency_count = static_cast<int32_t>(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        client->packet_latencies[i] = samples[i];
    }
    client->packet_latency_index = static_cast<int32_t>(samples.size()) - 1;
}

// In the second case the mean L is 0.1 and W is 0.13, so input leads S by 0.13 * 60 = 7.8, rounded
// up to 8 frames. The maximum input delay of 50 ms covers 3, which leaves simulation 5 ahead.
// Interpolation lies behind S by the ticks of one send plus 0.9 frames, half of J in frames.
TEST(ClientClocks, TargetsFromTheRoundTrips) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        int32_t ticks_per_send;
        int32_t min_delay_milliseconds;
        double input;  // targets relative to S
        double interpolation;
        double simulation;
    };
    const Case cases[] = {
        {"no samples", {}, 1, 0, 0.0, -1.0, 0.0},
        // L 0.1 and W 0.13: J 0.03, a lead of ceil(7.8) = 8 frames, 3 of them covered by input delay.
        {"L 0.1, W 0.13", {0.13f, 0.07f}, 1, 0, 8.0, -0.9 - 1.0, 5.0},
        {"two ticks a send", {0.13f, 0.07f}, 2, 0, 8.0, -0.9 - 2.0, 5.0},
        {"the lead of the minimum delay", {}, 1, 100, 6.0, -1.0, 3.0},
        // A lead beyond delay and prediction together predicts the most it may.
        {"L 0.5", {0.5f}, 1, 0, 30.0, -1.0, 6.0},
    };
    for (const Case& c : cases) {
        HarnessOptions options;
        options.ticks_per_server_send = c.ticks_per_send;
        options.configure = [&](brivane_shared_configuration*, brivane_client_configuration* config) {
            config->min_input_delay_before_prediction_milliseconds = c.min_delay_milliseconds;
            // Creation refuses a maximum below the minimum, so for the 100 ms case the maximum is
            // raised with it.
            config->max_input_delay_before_prediction_milliseconds =
                c.min_delay_milliseconds > 50 ? c.min_delay_milliseconds : 50;
        };
        ClientHarness h(options);
        if (c.min_delay_milliseconds > 50) {
            // Once the client exists, its own copy is lowered to 50 ms, a pair that validation
            // would refuse. The minimum then asks for 6 frames of lead while delay covers only 3,
            // so the other 3 are left to prediction.
            h.client->client_configuration.max_input_delay_before_prediction_milliseconds = 50;
        }
        set_samples(h.client, c.samples);
        h.client->estimated_server_frame = brivane_frame_dbl{kServerFrame};
        // The clocks have not been set before, so this call puts them directly on their targets.
        // That is why the time scales are expected to stay at exactly 1.
        brivane_client_synchronize_time(h.client);
        EXPECT_NEAR(h.client->input_frame.raw_value - kServerFrame, c.input, 1e-4) << c.name;
        EXPECT_NEAR(h.client->interpolation_frame.raw_value - kServerFrame, c.interpolation, 1e-4) << c.name;
        EXPECT_NEAR(h.client->simulation_frame.raw_value - kServerFrame, c.simulation, 1e-4) << c.name;
        EXPECT_EQ(h.client->input_time_scale, 1.0f) << c.name;
        EXPECT_EQ(h.client->simulation_time_scale, 1.0f) << c.name;
    }
}

// Each clock placed off its target by `offset` seconds (positive: ahead), then steered once.
TEST(ClientClocks, SteeringAndSkips) {
    // The values index the two arrays of pointers below, so their order must match.
    enum Which { kInput, kInterpolation, kSimulation };
    struct Case {
        const char* name;
        Which clock;
        double offset;
        float mean;  // round trip
        float scale;
        double lands;  // where the clock ends, relative to its target; NAN: where it was
        const char* warning;
    };
    // Marks a case in which only the time scale changes. It is told apart with isnan, since NAN
    // compares unequal even to itself.
    const double stays = NAN;
    // Small errors change the speed by error / 0.3, limited to a tenth: 0.02 s gives about 1.067,
    // while 0.05 s would give 1.167 and is held at 1.1. At 0.2 s, or 12 frames, the clock jumps to
    // its target and the scale returns to 1.
    const Case cases[] = {
        {"0.02 s behind", kInput, -0.02, 0.0f, 1.0f + 0.02f / 0.3f, stays, nullptr},
        {"0.05 s behind", kSimulation, -0.05, 0.0f, 1.1f, stays, nullptr},
        {"0.05 s ahead", kInterpolation, 0.05, 0.0f, 0.9f, stays, nullptr},
        {"input 0.2 s behind", kInput, -0.2, 0.0f, 1.0f, 0.0,
         "Client input frame is way behind server. Skipping ahead 12 frames to catch up."},
        {"input 0.2 s ahead", kInput, 0.2, 0.0f, 1.0f, 0.0,
         "Client input frame is way ahead of server. Skipping back 12 frames to sync up."},
        {"interpolation 0.2 s behind", kInterpolation, -0.2, 0.0f, 1.0f, 0.0,
         "Client interpolation frame is way behind server. Skipping ahead 12 frames to catch up."},
        {"interpolation 0.2 s ahead", kInterpolation, 0.2, 0.0f, 1.0f, 0.0,
         "Client interpolation frame is way ahead of server. Skipping back 12 frames to sync up."},
        {"simulation 0.2 s behind", kSimulation, -0.2, 0.0f, 1.0f, 0.0,
         "Client simulation is way behind server. Skipping ahead 12 frames to catch up."},
        {"simulation 0.2 s ahead", kSimulation, 0.2, 0.0f, 1.0f, 0.0,
         "Client simulation is way ahead of server. Skipping back 12 frames to sync up."},
        // A round trip of 2 s or more: never back, ahead only as far as S.
        {"slow input ahead", kInput, 0.2, 2.0f, 0.9f, stays, nullptr},
        {"slow input behind, still ahead of S", kInput, -0.2, 2.0f, 1.1f, stays, nullptr},
        {"slow simulation behind S: to S", kSimulation, -0.2, 2.0f, 1.0f, -6.0, nullptr},
        {"slow interpolation behind", kInterpolation, -0.2, 2.0f, 1.0f, 0.0,
         "Client interpolation frame is way behind server. Skipping ahead 12 frames to catch up."},
    };
    for (const Case& c : cases) {
        ClientHarness h;
        // A mean of 0 stands for no samples at all, not for one sample of zero.
        set_samples(h.client, c.mean > 0.0f ? std::vector<float>{c.mean} : std::vector<float>{});
        h.client->estimated_server_frame = brivane_frame_dbl{kServerFrame};
        brivane_client_synchronize_time(h.client);  // every clock on its target
        brivane_frame_dbl* clocks[] = {&h.client->input_frame, &h.client->interpolation_frame,
                                       &h.client->simulation_frame};
        float* scales[] = {&h.client->input_time_scale, &h.client->interpolation_time_scale,
                           &h.client->simulation_time_scale};
        // The target is read back from the clock after the first call and not calculated, so these
        // cases don't depend on the formula for the targets.
        const double target = clocks[c.clock]->raw_value;
        // Offsets are in seconds and clocks in frames, at 60 a second. For the slow simulation,
        // prediction is limited to 6 frames, so its target is S + 6. Placed 12 frames back it
        // stands at S - 6 and is brought only to S, which is 6 short of the target.
        const double placed = target + c.offset * 60.0;
        *clocks[c.clock] = brivane_frame_dbl{placed};
        // Capturing starts after the first call, so only messages from the steering step are
        // counted.
        LogCapture log;
        brivane_client_synchronize_time(h.client);
        EXPECT_NEAR(*scales[c.clock], c.scale, 1e-5) << c.name;
        EXPECT_NEAR(clocks[c.clock]->raw_value, std::isnan(c.lands) ? placed : target + c.lands, 1e-4) << c.name;
        // The other two clocks are still on their targets, so a skip may produce one line and
        // steering none.
        EXPECT_EQ(LogCapture::lines().size(), c.warning ? 1u : 0u) << c.name;
        if (c.warning) {
            EXPECT_TRUE(LogCapture::contains(c.warning)) << c.name;
        }
    }
}

// The margin follows the spread of the round trips. Samples of 0.05 and 0.15 lie 0.05 s from their
// mean, which is 3 frames: a difference of 2 is smoothed by a hundredth to 0.02, while 4 resets
// the estimate with a warning. For 0.1 and 0.11 the margin is 0.3 frames, so 0.5 resets it without
// one.
TEST(ClientClocks, CorrectionOfTheServerFrame) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        double received;  // relative to S
        double lands;
        bool warned;
    };
    const Case cases[] = {
        {"no spread: S follows", {0.1f}, 0.3, 0.3, false},
        {"within the margin: smoothed", {0.05f, 0.15f}, 2.0, 0.02, false},
        {"beyond the margin: reset", {0.05f, 0.15f}, 4.0, 4.0, true},
        {"a margin below a frame: reset silently", {0.1f, 0.11f}, 0.5, 0.5, false},
    };
    for (const Case& c : cases) {
        ClientHarness h;
        set_samples(h.client, c.samples);
        h.client->estimated_server_frame = brivane_frame_dbl{kServerFrame};
        h.client->latest_received_server_frame = brivane_frame_dbl{kServerFrame + c.received};
        LogCapture log;
        brivane_client_correct_server_frame(h.client);
        EXPECT_NEAR(h.client->estimated_server_frame.raw_value, kServerFrame + c.lands, 1e-9) << c.name;
        EXPECT_EQ(LogCapture::count_containing("Server frame deviated from maximum expected error. Resetting to"),
                  c.warned ? 1 : 0)
            << c.name;
    }
    // The first update sets S.
    ClientHarness h;
    // The estimate has never been set, so the received frame is taken over whole, with no margin
    // or smoothing. 17.25 is exact in binary, which allows the comparison without a tolerance.
    h.client->latest_received_server_frame = brivane_frame_dbl{17.25};
    brivane_client_correct_server_frame(h.client);
    EXPECT_EQ(h.client->estimated_server_frame.raw_value, 17.25);
}

}  // namespace
