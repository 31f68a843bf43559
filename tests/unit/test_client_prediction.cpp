// brivane_client_run_simulation: the rewind-and-predict pass, the render snapshots, the remote
// world at the interpolation clock, and predicted, confirmed and canceled events.
#include "brivane_client.h"
#include "client_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using brivane_test::AssertCapture;
using brivane_test::LogCapture;
using brivane_test::TestGame;
using client_test::ClientHarness;
using client_test::HarnessOptions;

namespace {

ClientHarness* g_harness = nullptr;

// The harness whose client's loads and simulated frames are recorded as "loaded F" and
// "simulate F", F the simulation's frame.
struct Recording {
    explicit Recording(ClientHarness& h) {
        g_harness = &h;
        h.client->shared_configuration.snapshot_loaded_function = [](void*) {
            g_harness->record("loaded " + std::to_string(g_harness->client->simulation.frame.raw_value));
        };
        h.record_frames = true;
    }
    ~Recording() { g_harness = nullptr; }
};

// Connected, local player 0 joined as player 1, which owns and predicts a mover (entity 0); a
// crate (entity 1) belongs to nobody. Served up to frame 20.
void start(ClientHarness& h) {
    ASSERT_TRUE(h.connect());
    ASSERT_TRUE(h.join(1));
    const int32_t mover = h.server_game.spawn(&h.server_simulation, TestGame::kMover, 1, 100, 200);
    const int32_t crate = h.server_game.spawn(&h.server_simulation, TestGame::kCrate, -1, 5);
    ASSERT_EQ(mover, 0);
    ASSERT_EQ(crate, 1);
    brivane_player_mask_set(&h.server_simulation.entity_prediction_masks[mover], 1);
    h.send_baseline(10, 0);
    h.frame();
    h.serve(10);
    ASSERT_EQ(h.client->snapshots[h.client->latest_snapshot_index].frame.raw_value, 20);
}

TEST(ClientPrediction, APassOfFiveFrames) {
    struct Case {
        const char* name;
        int32_t predicted_frame;  // relative to the newest snapshot; -99 none
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"never predicted before",
         -99,
         {"loaded 20", "simulate 21", "loaded 21", "simulate 22", "loaded 22", "simulate 23", "loaded 23",
          "simulate 24", "loaded 24", "simulate 25", "loaded 25", "predicted frame"}},
        // The rewound frame and a re-simulated one meet the last predicted frame.
        {"predicted up to the rewound frame",
         0,
         {"loaded 20", "rewind", "simulate 21", "loaded 21", "simulate 22", "loaded 22", "simulate 23", "loaded 23",
          "simulate 24", "loaded 24", "simulate 25", "loaded 25", "predicted frame"}},
        {"predicted up to frame 23",
         3,
         {"loaded 20", "simulate 21", "loaded 21", "simulate 22", "loaded 22", "simulate 23", "rewind", "loaded 23",
          "simulate 24", "loaded 24", "simulate 25", "loaded 25", "predicted frame"}},
    };
    for (const Case& c : cases) {
        ClientHarness h;
        start(h);
        Recording recording(h);
        h.client->predicted_frame = brivane_frame_int{c.predicted_frame == -99 ? -1 : 20 + c.predicted_frame};
        h.client->simulation_frame = brivane_frame_dbl{25.5};
        h.calls.clear();
        ASSERT_EQ(brivane_client_simulate(h.client, 0.016f), 1);
        EXPECT_EQ(h.take(), c.calls) << c.name;
        EXPECT_EQ(h.client->predicted_frame.raw_value, 25) << c.name;
        EXPECT_EQ(h.client->current_render_snapshot->frame.raw_value, 25) << c.name;
        EXPECT_EQ(h.client->previous_render_snapshot->frame.raw_value, 24) << c.name;
        EXPECT_EQ(brivane_simulation_get_frame_type(&h.client->simulation), BRIVANE_FRAME_TYPE_RESIMULATED);
    }
}

// With the clock on the newest snapshot: a load, the predicted frame, one render snapshot.
TEST(ClientPrediction, NothingToPredict) {
    ClientHarness h;
    start(h);
    Recording recording(h);
    h.client->simulation_frame = brivane_frame_dbl{20.25};
    h.client->predicted_frame = brivane_frame_int{-1};
    h.calls.clear();
    ASSERT_EQ(brivane_client_simulate(h.client, 0.016f), 1);
    EXPECT_EQ(h.take(), (std::vector<std::string>{"loaded 20", "predicted frame"}));
    EXPECT_EQ(h.client->current_render_snapshot->frame.raw_value, 20);
}

// Calls that find the client not as they need it report which invariant broke, and do nothing.
TEST(ClientPrediction, BrokenInvariantsAreReportedByTheirExpression) {
    ClientHarness h;  // nothing received: the ring is empty, no server frame known
    struct Case {
        const char* expression;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"brivane_frame_int_valid( latest_snapshot->frame )",
         [&] { EXPECT_EQ(brivane_client_simulate(h.client, 0.016f), 1); }},
        {"brivane_frame_int_valid( frame )", [&] { brivane_client_setup_input(h.client, brivane_frame_int{-1}); }},
        {"brivane_frame_int_valid( latest_snapshot->frame )",
         [&] { brivane_client_setup_input(h.client, brivane_frame_int{5}); }},
        {"brivane_frame_dbl_valid( client->latest_received_server_frame )",
         [&] { brivane_client_correct_server_frame(h.client); }},
    };
    for (const Case& c : cases) {
        AssertCapture asserts;
        c.call();
        ASSERT_EQ(AssertCapture::count(), 1u) << c.expression;
        EXPECT_EQ(AssertCapture::reports()[0].expression, c.expression);
        EXPECT_FALSE(brivane_frame_dbl_valid(h.client->estimated_server_frame)) << c.expression;
    }
}

// Two ticks a send: each even predicted frame is loaded back from its own render snapshot.
TEST(ClientPrediction, TwoTicksASendReloadEvenFrames) {
    HarnessOptions options;
    options.ticks_per_server_send = 2;
    ClientHarness h(options);
    ASSERT_TRUE(h.connect());
    ASSERT_TRUE(h.join(1));
    brivane_player_mask_set(
        &h.server_simulation
             .entity_prediction_masks[h.server_game.spawn(&h.server_simulation, TestGame::kMover, 1, 1, 2)],
        1);
    h.send_baseline(10, 0);
    h.frame();
    h.send_delta(12, -1, 0);
    h.frame();
    Recording recording(h);
    h.client->simulation_frame = brivane_frame_dbl{16.0};
    h.client->predicted_frame = brivane_frame_int{-1};
    h.calls.clear();
    ASSERT_EQ(brivane_client_simulate(h.client, 0.016f), 1);
    EXPECT_EQ(h.take(), (std::vector<std::string>{"loaded 12", "simulate 13", "simulate 14", "loaded 14", "simulate 15",
                                                  "simulate 16", "loaded 16", "predicted frame"}));
}

// Snapshots stop coming: a pass simulates at most the frames that saved inputs cover.
TEST(ClientPrediction, APassIsBoundedWhenSnapshotsStop) {
    ClientHarness h;
    start(h);
    Recording recording(h);
    h.client->simulation_frame = brivane_frame_dbl{20.0 + 5000.0};
    h.calls.clear();
    ASSERT_EQ(brivane_client_simulate(h.client, 0.016f), 1);
    const std::vector<std::string> simulated = h.take("simulate");
    ASSERT_EQ(simulated.size(), static_cast<size_t>(h.client->local_players[0].saved_inputs.capacity));
    EXPECT_EQ(simulated.back(), "simulate 5020");
}

// The predicted mover moves by its input on the client: value 0 grows by the input byte each
// frame. The render state trails the simulation clock by one frame; without render
// interpolation it is the newest predicted frame.
TEST(ClientPrediction, RenderStateOfThePredictedEntity) {
    ClientHarness h;
    start(h);
    Recording recording(h);
    h.on_simulate = [&](brivane_simulation* simulation) {
        brivane_bitreader* input = brivane_simulation_get_input(simulation, 1);
        uint32_t step = 0;
        if (input && brivane_bitreader_read_uint32(input, &step, 0xFF)) {
            h.game.entities[0].values[0] += step;
        }
    };
    h.input = 3;
    h.echo_delay = 6;  // a round trip of about 100 ms: more lead than the input delay covers
    h.serve(60);
    EXPECT_EQ(h.state(), BRIVANE_CONNECTION_STATE_CONNECTED);
    ASSERT_GT(brivane_client_get_predicted_frames(h.client), 0);
    const brivane_snapshot* current = h.client->current_render_snapshot;
    const brivane_snapshot* previous = h.client->previous_render_snapshot;
    ASSERT_EQ(current->frame.raw_value, brivane_frame_dbl_to_int(h.client->simulation_frame).raw_value);
    // The server never moves it: every predicted frame adds 3 to what the newest snapshot says.
    const int32_t ahead = current->frame.raw_value - h.served_frame;
    EXPECT_EQ(brivane_client_get_predicted_frames(h.client), ahead);
    const double t = brivane_frame_dbl_fraction(h.client->simulation_frame);
    EXPECT_NEAR(h.game.entities[0].values[0], 100 + 3 * (ahead - 1) + 3 * t, 0.51);
    brivane_client_set_render_interpolation(h.client, 0);
    h.serve();
    EXPECT_EQ(h.game.entities[0].values[0],
              100u + 3u * static_cast<uint32_t>(h.client->current_render_snapshot->frame.raw_value - h.served_frame));
    (void)previous;
}

// The remote crate shows the server's state at the interpolation clock, behind the newest
// snapshot by one send.
TEST(ClientPrediction, TheRemoteWorldIsInterpolated) {
    ClientHarness h;
    start(h);
    for (int i = 0; i < 30; ++i) {
        h.server_game.entities[1].values[0] = static_cast<uint32_t>(10 * (h.served_frame + 1));
        h.serve();
    }
    const double shown = h.client->interpolation_frame.raw_value;
    EXPECT_NEAR(shown, h.served_frame - 1.0, 0.5);
    EXPECT_NEAR(h.game.entities[1].values[0], 10.0 * shown, 0.51);
    EXPECT_EQ(brivane_client_get_interpolation_offset_ms(h.client),
              static_cast<int32_t>(lround((shown - h.served_frame) / 60.0 * 1000.0)));
}

// ---- events ---------------------------------------------------------------------------------------

// The client predicts a sound at frame `at` from its mover; the server spawns the same one when
// `server_too`. A server event travels in the update of its frame (these deltas are against the
// baseline, so it would travel in every later one): the fake server keeps it for that frame only.
struct EventGame {
    ClientHarness h;
    int32_t at = 0;
    bool server_too;
    int32_t server_event_at = -1;  // frame of a server event, and its instigator and value
    int32_t server_event_instigator = 0;
    uint32_t server_event_value = 0;

    explicit EventGame(bool server_spawns) : server_too(server_spawns) {
        start(h);
        h.echo_delay = 6;
        h.serve(30);  // round trips measured: prediction runs ahead
        at = h.served_frame + 10;
        h.on_simulate = [this](brivane_simulation* simulation) {
            if (simulation->frame.raw_value == at) {
                h.game.spawn_event(simulation, 0, 77);
            }
        };
        if (server_too) {
            server_event_at = at;
            server_event_value = 77;
        }
    }
    // Serves until the server's frame reaches `frame`; the client's event calls on the way.
    std::vector<std::string> serve_to(int32_t frame) {
        while (h.served_frame < frame) {
            const bool event = h.served_frame + 1 == server_event_at;
            if (event) {
                h.server_simulation.frame = brivane_frame_int{server_event_at - 1};
                EXPECT_EQ(h.server_game.spawn_event(&h.server_simulation, server_event_instigator, server_event_value),
                          0);
            }
            h.serve();
            if (event) {
                brivane_simulation_destroy_event(&h.server_simulation, 0);
            }
        }
        std::vector<std::string> events;
        for (const std::string& call : h.take()) {
            if ((call.rfind("predicted ", 0) == 0 && call != "predicted frame") || call.rfind("confirmed", 0) == 0 ||
                call.rfind("canceled", 0) == 0) {
                events.push_back(call);
            }
        }
        return events;
    }
};

TEST(ClientEvents, PredictedThenConfirmed) {
    EventGame g(true);
    ASSERT_GT(brivane_client_get_predicted_frames(g.h.client), 1);
    // Announced once the shown (render) frame reaches it, before the server's copy arrives.
    EXPECT_EQ(g.serve_to(g.at - 1), std::vector<std::string>{"predicted 0"});
    EXPECT_EQ(g.serve_to(g.at), std::vector<std::string>{"confirmed 0"});
    EXPECT_EQ(g.h.client->simulation.event_types[0], TestGame::kSound);
    // Gone from the server's snapshots: destroyed without a word.
    EXPECT_EQ(g.serve_to(g.at + 5), std::vector<std::string>{});
    EXPECT_EQ(g.h.client->simulation.event_types[0], -1);
}

TEST(ClientEvents, PredictedThenCanceled) {
    EventGame g(false);
    EXPECT_EQ(g.serve_to(g.at - 1), std::vector<std::string>{"predicted 0"});
    EXPECT_EQ(g.serve_to(g.at + 1), std::vector<std::string>{"canceled 0"});
    EXPECT_EQ(g.h.client->simulation.event_types[0], -1);
    EXPECT_EQ(g.serve_to(g.at + 5), std::vector<std::string>{});
}

// A sound the server spawns for nobody's prediction is announced when the interpolation clock
// reaches it, through its confirmation alone.
TEST(ClientEvents, ARemoteEventOnTheInterpolatedTimeline) {
    EventGame g(false);
    g.h.on_simulate = nullptr;
    const int32_t at = g.h.served_frame + 3;
    g.server_event_at = at;
    g.server_event_instigator = 1;  // the crate: nobody predicts it
    g.server_event_value = 55;
    EXPECT_EQ(g.serve_to(at), std::vector<std::string>{});
    EXPECT_LT(g.h.client->interpolation_frame.raw_value, at);
    EXPECT_EQ(g.serve_to(at + 2), std::vector<std::string>{"confirmed 0"});
    EXPECT_GE(g.h.client->interpolation_frame.raw_value, at);
}

// A skip of the simulation clock cancels what was announced and destroys everything predicted.
TEST(ClientEvents, AClockSkipCancels) {
    EventGame g(false);
    EXPECT_EQ(g.serve_to(g.at - 1), std::vector<std::string>{"predicted 0"});
    g.h.client->simulation_frame = brivane_frame_dbl_add(g.h.client->simulation_frame, 50.0);
    g.h.on_simulate = nullptr;
    EXPECT_EQ(g.serve_to(g.at), std::vector<std::string>{"canceled 0"});
    EXPECT_EQ(g.h.client->simulation.event_types[0], -1);
}

// event_canceled_function may take the world down itself; the client then touches nothing more.
TEST(ClientEvents, ACancelCallbackThatDisconnects) {
    EventGame g(false);
    EXPECT_EQ(g.serve_to(g.at - 1), std::vector<std::string>{"predicted 0"});
    g.h.on_call = [&](const std::string& call) {
        if (call == "canceled 0") {
            brivane_client_disconnect(g.h.client);
        }
    };
    EXPECT_EQ(g.serve_to(g.at + 1), std::vector<std::string>{"canceled 0"});
    EXPECT_EQ(g.h.state(), BRIVANE_CONNECTION_STATE_DISCONNECTED);
}

}  // namespace
