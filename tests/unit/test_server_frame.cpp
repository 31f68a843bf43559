// The server's run loop with a driven clock: time into whole frames, send frames, baselines,
// event expiry, bot inputs, simulated acknowledgements, fatal frames, and game callbacks that call
// back into the server.
#include "server_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <math.h>

#include <set>

using namespace server_test;
using namespace brivane_test;

namespace {

TEST(ServerFrame, ElapsedTimeBecomesAtMostOneFrameForAHitchAndNoneForInvalidTime) {
    LogCapture log;
    ServerFixture f;
    ASSERT_NE(f.start(), nullptr);
    struct Case {
        float delta_seconds;
        int32_t frames;          // simulated by this run
        const char* large_delta;  // the WARN, or NULL
    };
    const Case cases[] = {
        {1.0f, 1, "Server experienced a large delta time! Dropped 59 frames. This can be safely ignored if debugging."},
        {0.0f, 0, nullptr},
        {-1.0f, 0, nullptr},
        {NAN, 0, nullptr},
        {INFINITY, 0, nullptr},
        {1e30f, 1,
         "Server experienced a large delta time! Dropped 2147483646 frames. This can be safely ignored if debugging."},
        {10.0f / 60.0f, 10, nullptr},
    };
    int invalid = 0;
    for (const Case& test : cases) {
        LogCapture::clear();
        const int32_t before = f.server->frame.raw_value;
        brivane_server_run(f.server, test.delta_seconds);
        EXPECT_EQ(f.server->frame.raw_value - before, test.frames) << test.delta_seconds;
        EXPECT_EQ(LogCapture::count_containing("large delta time"), test.large_delta ? 1 : 0) << test.delta_seconds;
        if (test.large_delta) {
            EXPECT_EQ(LogCapture::count(test.large_delta), 1);
        }
        EXPECT_GE(f.server->tick_accumulator, 0.0);
        EXPECT_LT(f.server->tick_accumulator, 1.0);
        invalid += LogCapture::count_containing("invalid delta time");
    }
    // The three invalid deltas gave one WARN between them.
    EXPECT_EQ(invalid, 1);
}

TEST(ServerFrame, OnlySendFramesBuildSnapshotsAndSendPackets) {
    ServerFixture f;
    f.game.configuration.ticks_per_server_send = 3;
    std::vector<int32_t> simulated;
    f.game.on_simulate = [&simulated](brivane_simulation* simulation) { simulated.push_back(simulation->frame.raw_value); };
    ASSERT_NE(f.start_with_client(0), nullptr);
    std::vector<int32_t> snapshot_frames;
    std::vector<int32_t> sending_frames;
    for (int i = 0; i < 9; ++i) {
        const int32_t newest = f.newest_frame();
        const uint64_t packets = f.server_packets;
        f.step();
        if (f.newest_frame() != newest) {
            snapshot_frames.push_back(f.newest_frame());
        }
        if (f.server_packets != packets) {
            sending_frames.push_back(f.server->frame.raw_value);
        }
    }
    EXPECT_EQ(simulated, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(snapshot_frames, (std::vector<int32_t>{3, 6, 9}));
    EXPECT_EQ(sending_frames, (std::vector<int32_t>{3, 6, 9}));
}

TEST(ServerFrame, BaselinesComeWithTheFirstSendFrameAfterLoadingAndWithASceneChange) {
    LogCapture log;
    ServerFixture f;
    f.game.configuration.ticks_per_server_send = 2;
    ASSERT_NE(f.start_with_client(0), nullptr);
    brivane_client_info* client_info = &f.server->client_info[0];
    auto baseline_line = [](int32_t id) { return "Building server baseline " + std::to_string(id) + "..."; };

    client_info->acked_baseline_id = client_info->sent_baseline_id = 7;
    f.step();
    EXPECT_EQ(f.server->baseline_id, -1);
    f.step();
    EXPECT_EQ(LogCapture::count(baseline_line(0)), 1);
    EXPECT_EQ(f.server->baseline_id, 0);
    EXPECT_EQ(f.server->baseline_snapshot.frame.raw_value, 2);
    EXPECT_EQ(client_info->acked_baseline_id, -1);
    EXPECT_EQ(client_info->sent_baseline_id, 0);  // reset, then sent the new baseline at once

    // While loading the ring repeats the last snapshot under new frames and no baseline is built;
    // leaving loading builds one, and every client takes it.
    brivane_server_set_loading(f.server, 1);
    f.step(4);
    EXPECT_EQ(f.newest_frame(), 6);
    EXPECT_EQ(f.server->baseline_id, 0);
    client_info->acked_baseline_id = client_info->sent_baseline_id = 0;
    brivane_server_set_loading(f.server, 0);
    f.step(2);
    EXPECT_EQ(LogCapture::count(baseline_line(1)), 1);
    EXPECT_EQ(f.server->baseline_snapshot.frame.raw_value, 8);
    EXPECT_EQ(client_info->acked_baseline_id, -1);

    brivane_simulation_set_scene(&f.server->simulation, 1);
    f.step(2);
    EXPECT_EQ(LogCapture::count(baseline_line(2)), 1);
    EXPECT_EQ(f.server->baseline_snapshot.scene, 1);
    f.step(6);
    EXPECT_EQ(f.server->baseline_id, 2);
}

// A reliable event stays until every client acknowledged a frame at or after its spawn, but a client
// whose acknowledgement fell out of the server ring no longer holds it back; an unreliable event goes
// once a snapshot carried it.
TEST(ServerFrame, ReliableEventsWaitForLaggingClientsWithinTheRing) {
    struct Case {
        bool client;
        int32_t acked_later;  // frame the client acknowledges after frame 12; -1 never
        int32_t released;     // the frame whose simulation destroys the reliable event
    };
    // tick 60, tpss 1, no instant replay history: a ring of 90 frames.
    const Case cases[] = {{false, -1, 11}, {true, 10, 13}, {true, -1, 99}};
    for (const Case& test : cases) {
        ServerFixture f;
        const int32_t alert = brivane_registry_register_event(f.game.registry, "Alert", 0x2002, BRIVANE_EVENT_FLAGS_RELIABLE);
        f.server_configuration.instant_replay_max_seconds = 0;
        int32_t reliable = -1;
        int32_t unreliable = -1;
        f.game.on_simulate = [&](brivane_simulation* simulation) {
            if (simulation->frame.raw_value == 10) {
                reliable = brivane_simulation_spawn_event(simulation, alert, -1);
                unreliable = brivane_simulation_spawn_event(simulation, TestGame::kSound, -1);
            }
        };
        ASSERT_NE(f.start(), nullptr);
        ASSERT_EQ(brivane_server_get_snapshot_count(f.server), 90);
        TestClient* client = test.client ? f.connect_transport(0) : nullptr;
        ASSERT_TRUE(f.wait_connected());
        auto acknowledge = [&](int32_t frame) {
            ClientUpdate update;
            update.acked_frame = frame;
            update.timestamp = static_cast<uint32_t>(frame + 1);
            ASSERT_EQ(client->send(BRIVANE_YOJIMBO_CHANNEL_UPDATE, write_update(f.configuration(), update)), 1);
        };
        int32_t released = -1;
        int32_t unreliable_released = -1;
        for (int32_t frame = 1; frame <= 120 && released < 0; ++frame) {
            if (client && frame == 9) {
                acknowledge(8);
            }
            if (client && test.acked_later >= 0 && frame == 13) {
                acknowledge(test.acked_later);
            }
            f.step();
            ASSERT_EQ(f.server->frame.raw_value, frame);
            if (frame > 10 && unreliable_released < 0 && f.server->simulation.event_types[unreliable] < 0) {
                unreliable_released = frame;
            }
            if (frame > 10 && f.server->simulation.event_types[reliable] < 0) {
                released = frame;
            }
        }
        if (client) {
            EXPECT_EQ(f.server->client_info[0].acked_frame.raw_value, test.acked_later >= 0 ? test.acked_later : 8);
        }
        EXPECT_EQ(unreliable_released, 11);
        EXPECT_EQ(released, test.released) << test.client << " " << test.acked_later;
    }
}

// A ring of one snapshot holds no previous send to compare against: nothing counts as unchanged.
TEST(ServerFrame, ARingOfOneSnapshotMarksNothingDormant) {
    ServerFixture f;
    f.game.configuration.tick_rate = 1;
    f.game.configuration.delta_compression_history_milliseconds = 1000;
    f.server_configuration.instant_replay_max_seconds = 0;
    ASSERT_NE(f.start(), nullptr);
    ASSERT_EQ(brivane_server_get_snapshot_count(f.server), 1);
    const int32_t entity = f.game.spawn(&f.server->simulation, TestGame::kCrate, -1, 1);
    ASSERT_GE(entity, 0);
    f.game.on_simulate = [&f, entity](brivane_simulation*) { f.game.entities[size_t(entity)].values[0]++; };
    for (int i = 0; i < 3; ++i) {
        f.step();
        EXPECT_EQ(f.server->snapshots[0].entity_flags[entity] & BRIVANE_ENTITY_FLAGS_DORMANT, 0u) << i;
    }
}

int32_t write_bot_input(brivane_bitwriter* bitwriter, int32_t player_index, void*) {
    return brivane_bitwriter_write_uint32(bitwriter, static_cast<uint32_t>(0x40 + player_index), 255);
}
int32_t refuse_bot_input(brivane_bitwriter*, int32_t, void*) { return 0; }

TEST(ServerFrame, BotInputsReachTheSimulationAndAFailedOneStopsTheServer) {
    struct Case {
        decltype(&write_bot_input) sample;
        bool stops;
    };
    for (const Case& test : {Case{write_bot_input, false}, Case{refuse_bot_input, true}, Case{nullptr, true}}) {
        LogCapture log;
        ServerFixture f;
        f.server_configuration.bot_input_sample_function = test.sample;
        uint32_t seen = 0;
        f.game.on_simulate = [&seen](brivane_simulation* simulation) {
            brivane_bitreader* input = brivane_simulation_get_input(simulation, 2);
            if (input) {
                brivane_bitreader_read_uint32(input, &seen, 255);
            }
        };
        ASSERT_NE(f.start(), nullptr);
        f.connect_transport(0);
        ASSERT_TRUE(f.wait_connected());
        f.server->player_info[2].is_bot = 1;
        f.step();
        EXPECT_EQ(brivane_server_started(f.server), test.stops ? 0 : 1);
        EXPECT_EQ(seen, test.stops ? 0u : 0x42u);
        EXPECT_EQ(LogCapture::count("Failed to sample bot input for player 2"), test.stops ? 1 : 0);
        EXPECT_EQ(LogCapture::count("Server encountered a fatal error while simulating and will shutdown"),
                  test.stops ? 1 : 0);
        EXPECT_EQ(LogCapture::count("Client 0 disconnected"), test.stops ? 1 : 0);
        // A stopped server's run does nothing.
        f.step(3);
        EXPECT_EQ(f.server->frame.raw_value, test.stops ? 0 : 4);
    }
}

// Bot pseudo-clients acknowledge as if they were clients: the first acknowledgement lies one to D
// sends back, D = sends per second / 5, and at least 1 below five sends a second.
TEST(ServerFrame, SimulatedAcknowledgementsStartWithinTheLastFifthOfASecond) {
    struct Case {
        int32_t tick_rate, ticks_per_server_send;
        int32_t most_sends_back;
    };
    for (const Case& test : {Case{4, 1, 1}, Case{60, 1, 12}, Case{60, 3, 4}}) {
        LogCapture log(BRIVANE_LOG_LEVEL_NONE);
        ServerFixture f;
        f.game.configuration.tick_rate = test.tick_rate;
        f.game.configuration.ticks_per_server_send = test.ticks_per_server_send;
        f.game.configuration.debug_flags = BRIVANE_DEBUG_FLAGS_BOT_PACKET_GENERATION;
        f.server_configuration.bot_input_sample_function = write_bot_input;
        ASSERT_NE(f.start(), nullptr);
        // Player 0 is a bot whose pseudo-client holds slot 0.
        brivane_client_info* pseudo = &f.server->client_info[0];
        pseudo->connection_status = BRIVANE_CLIENT_CONNECTION_STATUS_CONNECTED;
        pseudo->player_indices[0] = 0;
        f.server->player_info[0].is_bot = 1;
        f.server->player_info[0].client_index = 0;
        f.server->player_info[0].local_player_index = 0;
        f.server->simulation.spectated_players[0] = 0;  // a bot spectates itself
        f.step(test.ticks_per_server_send);
        ASSERT_EQ(brivane_server_started(f.server), 1);
        const int32_t first = pseudo->acked_frame.raw_value;
        const int32_t back = brivane_frame_int_diff(f.server->frame, pseudo->acked_frame);
        EXPECT_EQ(back % test.ticks_per_server_send, 0);
        EXPECT_GE(back, test.ticks_per_server_send);
        EXPECT_LE(back, test.most_sends_back * test.ticks_per_server_send);
        // Whatever baseline was sent counts as acknowledged at the next send; a full baseline
        // written for the pseudo-client counts as taken, so it is not written again every send.
        pseudo->sent_baseline_id = 4;
        pseudo->full_baseline_required = 1;
        f.step(test.ticks_per_server_send);
        EXPECT_EQ(pseudo->acked_baseline_id, 4);
        EXPECT_EQ(pseudo->full_baseline_required, 0);
        EXPECT_EQ(pseudo->acked_frame.raw_value,
                  brivane_frame_int_add(brivane_frame_int{first}, test.ticks_per_server_send).raw_value);
    }
}

TEST(ServerFrame, InstantReplaysAdvanceWithTheFramesAndStopThemselves) {
    ServerFixture f;
    ASSERT_NE(f.start_with_client(0), nullptr);
    brivane_client_info* client_info = &f.server->client_info[0];
    client_info->player_indices[0] = 1;
    client_info->requested_spectated_players[0] = 1;
    f.server->simulation.spectated_players[1] = 3;  // what the replay shows
    client_info->instant_replay_frame = brivane_frame_int{40};
    client_info->instant_replay_frames_remaining = 3;
    client_info->instant_replay_spectated_player = 3;
    EXPECT_EQ(brivane_server_instant_replay_is_playing(f.server, 0), 1);
    f.step(2);
    EXPECT_EQ(client_info->instant_replay_frame.raw_value, 42);
    EXPECT_EQ(brivane_server_instant_replay_is_playing(f.server, 0), 1);
    f.step();
    EXPECT_EQ(brivane_server_instant_replay_is_playing(f.server, 0), 0);
    EXPECT_EQ(client_info->instant_replay_spectated_player, -1);
    EXPECT_EQ(client_info->instant_replay_simulation_offset, -1);
    EXPECT_EQ(f.server->simulation.spectated_players[1], 1);
    EXPECT_EQ(brivane_server_instant_replay_is_playing(f.server, 9), 0);
    EXPECT_EQ(brivane_server_instant_replay_is_playing(nullptr, 0), 0);
}

// Game callbacks run inside the server's calls and may call back in.
struct Reentry {
    ServerFixture* fixture = nullptr;
    int stops = 0;
    int destroys = 0;
    int runs = 0;
    std::set<std::string> seen;
};
Reentry* reentry_of(void* user_data) { return static_cast<Reentry*>(user_data); }

TEST(ServerFrame, AStopFromACallbackInsideARunTakesEffectWhenTheCallbackReturns) {
    AssertCapture asserts;
    ServerFixture f;
    Reentry reentry;
    f.server_configuration.user_data = &reentry;
    // A connecting client makes the game stop the server (inside the connection layer's poll), and
    // a raw packet makes it run the server again and try to destroy it.
    f.server_configuration.client_connected_function = [](int32_t, void* user_data) {
        Reentry* r = reentry_of(user_data);
        if (r->stops++ == 0) {
            brivane_server_stop(r->fixture->server);
            // Not yet: the poll that called us is still running.
            r->seen.insert(brivane_server_started(r->fixture->server) ? "started" : "stopped");
        }
    };
    f.server_configuration.raw_packet_received_function = [](int32_t, const uint8_t*, uint64_t, void* user_data) -> int32_t {
        Reentry* r = reentry_of(user_data);
        const int32_t frame = r->fixture->server->frame.raw_value;
        brivane_server_run(r->fixture->server, 1.0f);  // nested: nothing
        r->seen.insert(r->fixture->server->frame.raw_value == frame ? "nested run did nothing" : "nested run ran");
        brivane_server_destroy(r->fixture->server);  // refused
        return 1;
    };
    reentry.fixture = &f;
    ASSERT_NE(f.start(), nullptr);
    f.connect_transport(0);
    f.run(0.0f);
    EXPECT_EQ(brivane_server_started(f.server), 0);
    EXPECT_EQ(reentry.seen, (std::set<std::string>{"started"}));
    EXPECT_EQ(asserts.count(), 0u);

    brivane_server_start(f.server);
    f.clients.clear();
    TestClient* client = f.connect_transport(1);
    ASSERT_TRUE(f.wait_connected());
    client->send(BRIVANE_YOJIMBO_CHANNEL_RAW, Bytes{1, 2, 3});
    f.step();
    EXPECT_TRUE(reentry.seen.count("nested run did nothing"));
    ASSERT_EQ(asserts.count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "!server->running");
    EXPECT_EQ(brivane_server_started(f.server), 1);
    EXPECT_EQ(f.server->frame.raw_value, 1);
}

TEST(ServerFrame, CallbacksOfAStopCannotRunStopOrDestroyTheServer) {
    AssertCapture asserts;
    LogCapture log;
    ServerFixture f;
    Reentry reentry;
    reentry.fixture = &f;
    f.server_configuration.user_data = &reentry;
    auto call_back_in = [](int32_t, void* user_data) {
        Reentry* r = reentry_of(user_data);
        brivane_server* server = r->fixture->server;
        brivane_server_run(server, 1.0f);
        brivane_server_stop(server);
        brivane_server_start(server);
        brivane_server_destroy(server);
        r->runs++;
    };
    f.server_configuration.player_left_function = call_back_in;
    f.server_configuration.client_disconnected_function = call_back_in;
    ASSERT_NE(f.start(), nullptr);
    TestClient* a = f.connect_transport(0);
    TestClient* b = f.connect_loopback();
    ASSERT_TRUE(f.wait_connected());
    for (TestClient* client : {a, b}) {
        client->send(BRIVANE_YOJIMBO_CHANNEL_RELIABLE, write_join_request(f.configuration(), 0));
    }
    f.step();
    ASSERT_GE(f.server->player_info[1].client_index, 0);
    const int32_t frame = f.server->frame.raw_value;
    brivane_server_stop(f.server);
    // Two players left and two clients disconnected; each callback's calls did nothing but refuse.
    EXPECT_EQ(reentry.runs, 4);
    EXPECT_EQ(brivane_server_started(f.server), 0);
    EXPECT_EQ(f.server->frame.raw_value, 0);
    EXPECT_EQ(frame, 1);
    EXPECT_EQ(asserts.count(), 4u);
    for (const AssertReport& report : AssertCapture::reports()) {
        EXPECT_EQ(report.expression, "!server->stopping");
    }
    EXPECT_EQ(LogCapture::count("Client 0 disconnected"), 1);
    EXPECT_EQ(LogCapture::count("Client 3 disconnected"), 1);
    // The server is whole: it starts and runs again.
    brivane_server_start(f.server);
    f.step(2);
    EXPECT_EQ(f.server->frame.raw_value, 2);
}

}  // namespace
