// The client's statistics, the figures derived from its clocks and ring, its players and the
// network simulator settings.
#include "brivane_client.h"
#include "client_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

using brivane_test::AssertCapture;
using brivane_test::LogCapture;
using client_test::ClientHarness;
using client_test::HarnessOptions;

namespace {

// Stands in for the client's own sampling: the index moves first, so packet_latency_index names
// the newest sample, and it wraps at the ring size. The count stops at that size, after which each
// new sample overwrites the oldest.
void add_sample(brivane_client* client, float seconds) {
    client->packet_latency_index = (client->packet_latency_index + 1) % BRIVANE_CLIENT_PACKET_LATENCY_SAMPLES;
    client->packet_latencies[client->packet_latency_index] = seconds;
    if (client->packet_latency_count < BRIVANE_CLIENT_PACKET_LATENCY_SAMPLES) {
        client->packet_latency_count++;
    }
}

TEST(ClientStatistics, RoundTripFigures) {
    struct Case {
        std::vector<float> samples;
        float latency;
        float worst;
        float jitter;
        float buffer;
    };
    std::vector<float> many;
    for (int i = 0; i < 150; ++i) {
        // Pushes 101 to 150 overwrite the fifty 1.0 samples, leaving a hundred of 0.2. If an old
        // one still counted, the worst case would read 1.0.
        many.push_back(i < 50 ? 1.0f : 0.2f);  // only the newest 100 count
    }
    // For 0.1 and 0.3 the mean is 0.2 and the squared deviations add up to 0.02. Dividing by n - 1
    // = 1 and taking the root gives the jitter 0.14142; dividing by n would give 0.1. The buffer
    // is worst minus mean, 0.3 - 0.2 = 0.1. No samples, or just one, must give a jitter of 0.
    const Case cases[] = {
        {{}, 0.0f, 0.0f, 0.0f, 0.0f},
        {{0.1f}, 0.1f, 0.1f, 0.0f, 0.0f},
        {{0.1f, 0.3f}, 0.2f, 0.3f, 0.14142f, 0.1f},
        {many, 0.2f, 0.2f, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        ClientHarness h;
        for (float sample : c.samples) {
            add_sample(h.client, sample);
        }
        EXPECT_NEAR(brivane_client_get_packet_latency(h.client), c.latency, 1e-5f);
        EXPECT_NEAR(brivane_client_get_packet_latency_worst_case(h.client), c.worst, 1e-6f);
        EXPECT_NEAR(brivane_client_get_packet_jitter(h.client), c.jitter, 1e-4f);
        EXPECT_NEAR(brivane_client_get_jitter_buffer(h.client), c.buffer, 1e-5f);
        // The tolerance above would let a tiny negative value through, which rounding can produce
        // when the mean of equal samples lands just above the worst one.
        EXPECT_GE(brivane_client_get_jitter_buffer(h.client), 0.0f);
    }
}

TEST(ClientStatistics, FiguresOfTheClocks) {
    struct Case {
        const char* name;
        int32_t tick_rate;
        double input;
        double interpolation;
        double simulation;
        int32_t newest;
        int32_t input_delay;
        int32_t predicted;
        int32_t offset_milliseconds;
    };
    // Expected delays count whole frames: 108.5 against 104.9 is 108 - 104 = 4, and against 99.0
    // it is 108 - 99 = 9. Predicted frames are 104 - 100 = 4, and 99 - 100 is held at 0. The
    // offset is (97 - 100) / 60 s = -50 ms. A clock at -1 is not running and its figures are 0;
    // offsets too large for 32 bits saturate.
    const Case cases[] = {
        {"3 frames behind at 60 Hz", 60, 108.5, 97.0, 104.9, 100, 4, 4, -50},
        {"a simulation clock behind the newest", 60, 108.5, 97.0, 99.0, 100, 9, 0, -50},
        {"clocks not running", 60, -1.0, -1.0, -1.0, 100, 0, 0, 0},
        // Half the frame ring at 1 Hz is more milliseconds than 32 bits hold.
        {"far behind at 1 Hz", 1, -1.0, 10.0, -1.0, 134217720, 0, 0, INT32_MIN},
        {"far ahead at 1 Hz", 1, -1.0, 134217720.0, -1.0, 1, 0, 0, INT32_MAX},
    };
    for (const Case& c : cases) {
        HarnessOptions options;
        options.tick_rate = c.tick_rate;
        options.configure = [](brivane_shared_configuration* s, brivane_client_configuration*) {
            s->delta_compression_history_milliseconds = 3000;
        };
        ClientHarness h(options);
        ASSERT_NE(h.client, nullptr) << c.name;
        h.client->input_frame = brivane_frame_dbl{c.input};
        h.client->interpolation_frame = brivane_frame_dbl{c.interpolation};
        h.client->simulation_frame = brivane_frame_dbl{c.simulation};
        // The newest frame is found through latest_snapshot_index, so the slot it names is the one
        // to change.
        h.client->snapshots[h.client->latest_snapshot_index].frame = brivane_frame_int{c.newest};
        EXPECT_EQ(brivane_client_get_input_delay_frames(h.client), c.input_delay) << c.name;
        EXPECT_EQ(brivane_client_get_predicted_frames(h.client), c.predicted) << c.name;
        EXPECT_EQ(brivane_client_get_interpolation_offset_ms(h.client), c.offset_milliseconds) << c.name;
    }
}

TEST(ClientStatistics, PlayersAndNeutralAnswers) {
    ClientHarness h;
    ASSERT_TRUE(h.connect());
    ASSERT_TRUE(h.join(2));
    EXPECT_EQ(brivane_client_get_player(h.client, 0), 2);
    EXPECT_EQ(brivane_client_get_player(h.client, 5), -1);
    // The reverse lookup of the one above: player 2 sits at local index 0, while a player that is
    // not local, or a negative one, gives -1.
    EXPECT_EQ(brivane_client_get_local_player_index(h.client, 2), 0);
    EXPECT_EQ(brivane_client_get_local_player_index(h.client, 3), -1);
    EXPECT_EQ(brivane_client_get_local_player_index(h.client, -1), -1);
    EXPECT_EQ(brivane_client_get_spectated_player(h.client, 1), -1);
    // The array is indexed by player number, not local index: player 2 now watches itself. The
    // getter reaches the same slot through local index 0, and the mask gets bit 2.
    h.client->simulation.spectated_players[2] = 2;
    EXPECT_EQ(brivane_client_get_spectated_player(h.client, 0), 2);
    brivane_player_mask mask;
    brivane_client_get_local_players_self_spectating_mask(h.client, &mask);
    EXPECT_EQ(mask.words[0], 1u << 2);
    EXPECT_EQ(brivane_client_get_simulation(h.client), &h.client->simulation);

    // Each of the next four calls reports one assertion and still returns its neutral answer. The
    // two render interpolation calls accept null silently, so the count stays at 4.
    AssertCapture asserts;
    EXPECT_EQ(brivane_client_get_packet_latency(nullptr), 0.0f);
    EXPECT_EQ(brivane_client_get_player(nullptr, 0), -1);
    EXPECT_EQ(brivane_client_get_simulation_time_scale(nullptr), 1.0f);
    EXPECT_EQ(brivane_client_instant_replay_get_context_entity_index(nullptr), -1);
    EXPECT_EQ(AssertCapture::count(), 4u);
    EXPECT_EQ(brivane_client_is_render_interpolation_enabled(nullptr), 1);
    brivane_client_set_render_interpolation(nullptr, 0);
    EXPECT_EQ(AssertCapture::count(), 4u);
}

TEST(ClientNetworkSimulation, SettersActOnlyWhenEnabledAndClamp) {
    {
        ClientHarness h;
        ASSERT_TRUE(h.connect());
        // Capture starts after connecting, so only the setters' lines can be counted.
        LogCapture log;
        brivane_client_set_packet_loss(h.client, 0.05f);
        EXPECT_TRUE(LogCapture::contains(
            "Cannot set client packet loss because the network simulation is not enabled in the client configuration"));
        brivane_client_set_packet_latency(h.client, 0.05f);
        brivane_client_set_packet_jitter(h.client, 0.05f);
        EXPECT_EQ(LogCapture::count_containing("Cannot set client packet"), 3);
    }
    HarnessOptions options;
    options.configure = [](brivane_shared_configuration*, brivane_client_configuration* c) {
        c->network_simulation_enabled = 1;
    };
    ClientHarness h(options);
    ASSERT_TRUE(h.connect());
    brivane_net::NetworkSimulator* simulator = h.client->yojimbo_client->client.GetNetworkSimulator();
    ASSERT_NE(simulator, nullptr);
    struct Case {
        void (*setter)(brivane_client*, float);
        float value;
        const char* warning;  // NULL: taken as it is
        bool active;
    };
    // The rows share one client, so their order matters: loss clamped to 1 turns the simulator on,
    // and the next row must turn it off again with 0 before latency alone turns it on.
    const Case cases[] = {
        {brivane_client_set_packet_latency, NAN, "Client packet latency nan is out of range and was set to 0", false},
        {brivane_client_set_packet_jitter, -0.01f, "Client packet jitter -0.01 is out of range and was set to 0",
         false},
        {brivane_client_set_packet_loss, -0.5f, "Client packet loss -0.5 is out of range and was set to 0", false},
        {brivane_client_set_packet_loss, 1.5f, "Client packet loss 1.5 is out of range and was set to 1", true},
        {brivane_client_set_packet_loss, 0.0f, nullptr, false},
        {brivane_client_set_packet_latency, 0.04f, nullptr, true},
    };
    for (const Case& c : cases) {
        // A new capture for each row makes the line count belong to this one setter call.
        LogCapture log;
        c.setter(h.client, c.value);
        EXPECT_EQ(LogCapture::lines().size(), c.warning ? 1u : 0u) << c.value;
        if (c.warning) {
            EXPECT_TRUE(LogCapture::contains(c.warning)) << c.value;
        }
        // Shows that the clamped value reached the simulator, not just the log: a setting forced
        // to 0 leaves it inactive.
        EXPECT_EQ(simulator->IsActive(), c.active) << c.value;
    }
}

}  // namespace
