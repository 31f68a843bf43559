// Each client's view of a server snapshot, the dormancy pass and the lookups by frame, on a server
// whose client slots and players are set by hand (no connection layer).
#include "brivane_server.h"

#include "brivane_frame.h"
#include "brivane_player_mask.h"
#include "brivane_snapshot_delta_fanout.h"
#include "test_game.h"
#include "test_support.h"
#include "test_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace brivane_test;

namespace {

const uint32_t kSendFlags = BRIVANE_SNAPSHOT_LOAD_FLAGS_ALL_ENTITIES | BRIVANE_SNAPSHOT_LOAD_FLAGS_EVENTS;

struct ViewServer {
    TestGame game;
    brivane_server* server = nullptr;

    explicit ViewServer(const GameLimits& limits = GameLimits{8, 8, 4, 1024}, int32_t ticks_per_send = 1)
        : game(limits) {
        game.configuration.ticks_per_server_send = ticks_per_send;
        brivane_server_configuration configuration;
        brivane_server_configuration_get_default(&configuration);
        server = brivane_server_create(&game.configuration, &configuration);
    }
    ~ViewServer() { brivane_server_destroy(server); }
    ViewServer(const ViewServer&) = delete;
    ViewServer& operator=(const ViewServer&) = delete;

    brivane_simulation* simulation() { return &server->simulation; }

    // Client slot `client` connected, its local player 0 being `player`, who spectates itself.
    void join(int32_t client, int32_t player) {
        brivane_client_info* info = &server->client_info[client];
        info->connection_status = BRIVANE_CLIENT_CONNECTION_STATUS_CONNECTED;
        info->player_indices[0] = player;
        info->requested_spectated_players[0] = player;
        server->player_info[player].client_index = client;
        server->player_info[player].local_player_index = 0;
        server->simulation.spectated_players[player] = player;
    }
    int32_t spawn(int32_t type, int32_t owner, brivane_player_mask send, brivane_player_mask predicted = {{0}}) {
        const int32_t entity = game.spawn(simulation(), type, owner, 7, 8);
        server->simulation.entity_send_masks[entity] = send;
        server->simulation.entity_prediction_masks[entity] = predicted;
        return entity;
    }
    // The next send frame's ring snapshot, built from the simulation at `frame`.
    brivane_snapshot* send_frame(int32_t frame) {
        server->frame = brivane_frame_int{frame};
        server->simulation.frame = brivane_frame_int{frame};
        server->simulation.frame_dbl = brivane_frame_dbl{static_cast<double>(frame)};
        server->latest_snapshot_index = (server->latest_snapshot_index + 1) % server->snapshot_count;
        brivane_snapshot* snapshot = &server->snapshots[server->latest_snapshot_index];
        EXPECT_EQ(brivane_snapshot_build(snapshot, simulation(), kSendFlags, nullptr, 0), 1);
        return snapshot;
    }
    brivane_snapshot* newest_view(int32_t client) {
        brivane_client_info* info = &server->client_info[client];
        return &info->snapshots[info->latest_snapshot_index];
    }
    // The client's view of `source`, built in full and compact: both forms must hold the same.
    brivane_snapshot* view(int32_t client, const brivane_snapshot* source) {
        EXPECT_EQ(brivane_server_build_snapshot_for_client(server, source, client), 1);
        const std::vector<int32_t> full = entities(newest_view(client));
        EXPECT_EQ(brivane_server_build_compact_snapshot_for_client(server, source, client), 1);
        brivane_snapshot* view = newest_view(client);
        const int32_t slot = server->client_info[client].latest_snapshot_index;
        brivane_fanout_view* record = brivane_snapshot_delta_fanout_view(
            brivane_common_entities_cache_get_fanout(&server->common_entities_cache), client, slot);
        EXPECT_EQ(brivane_snapshot_delta_fanout_view_is_compact(record, view), 1);
        brivane_snapshot_delta_fanout_materialize(record, view);
        EXPECT_EQ(entities(view), full) << "the compact view differs from the full one";
        return view;
    }
    static std::vector<int32_t> entities(const brivane_snapshot* view) {
        std::vector<int32_t> held;
        for (int32_t i = 0; i < view->shared_configuration->max_entities; i++) {
            if (view->entity_types[i] >= 0) {
                held.push_back(i);
            }
        }
        return held;
    }
};

TEST(ServerViews, RelevancyBySendMaskSpectatingAndContextEntity) {
    ViewServer s;
    s.join(0, 0);
    s.join(1, 1);
    const int32_t to_all = s.spawn(TestGame::kCrate, -1, brivane_player_mask_all());
    const int32_t to_0 = s.spawn(TestGame::kCrate, -1, mask_of({0}));
    const int32_t to_1 = s.spawn(TestGame::kCrate, -1, mask_of({1}));
    const int32_t to_none = s.spawn(TestGame::kCrate, -1, mask_of({}));
    const int32_t live_to_0 = s.spawn(TestGame::kMover, 1, mask_of({0}));
    s.simulation()->entity_flags[live_to_0] |= BRIVANE_ENTITY_FLAGS_INSTANT_REPLAY_LIVE;
    // Every one of the 4 players, not all 64 bits: sent to everyone as well.
    const int32_t to_players = s.spawn(TestGame::kCrate, -1, mask_of({0, 1, 2, 3}));
    struct Case {
        const char* name;
        int32_t spectates;       // whom player 0 spectates
        int32_t context_entity;  // of client 0
        std::vector<int32_t> seen;
    };
    const Case cases[] = {
        {"own view", 0, -1, {to_all, to_0, live_to_0, to_players}},
        // What is sent to the spectated player, not what is sent only to the spectator, unless it
        // stays live.
        {"spectating player 1", 1, -1, {to_all, to_1, live_to_0, to_players}},
        {"with a context entity", 0, to_none, {to_all, to_0, to_none, live_to_0, to_players}},
    };
    int32_t frame = 10;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        s.simulation()->spectated_players[0] = test.spectates;
        s.server->client_info[0].instant_replay_context_entity = test.context_entity;
        const brivane_snapshot* source = s.send_frame(frame++);
        const brivane_snapshot* view = s.view(0, source);
        EXPECT_EQ(ViewServer::entities(view), test.seen);
        EXPECT_EQ(view->spectated_players[0], test.spectates);
        EXPECT_EQ(view->player_mask.words[0], mask_of({0}).words[0]);
        // The relevancy test is what decides: the view holds the entities it admits for the
        // spectated player (and the live one, admitted for the client's own player).
        const brivane_player_mask spectated = mask_of({test.spectates});
        const brivane_player_mask own = mask_of({0});
        for (int32_t i = 0; i <= to_players; i++) {
            SCOPED_TRACE(i);
            const brivane_player_mask* against = i == live_to_0 ? &own : &spectated;
            const bool held = std::find(test.seen.begin(), test.seen.end(), i) != test.seen.end();
            EXPECT_EQ(brivane_server_is_entity_relevant(s.server, view, source, i, against), held ? 1 : 0);
        }
    }
    // The other client's own view, unchanged by what player 0 spectates.
    EXPECT_EQ(ViewServer::entities(s.view(1, s.send_frame(frame))), (std::vector<int32_t>{to_all, to_1, to_players}));
    // A client none of whose players has joined yet is shown what is sent to every player.
    s.server->client_info[2].connection_status = BRIVANE_CLIENT_CONNECTION_STATUS_CONNECTED;
    EXPECT_EQ(ViewServer::entities(s.view(2, s.send_frame(frame + 1))), (std::vector<int32_t>{to_all, to_players}));
}

TEST(ServerViews, PredictedEntitiesBringTheirOwnersInputs) {
    ViewServer s;
    s.join(0, 0);
    s.join(1, 1);
    brivane_simulation* simulation = s.simulation();
    // Player 0 predicts player 1's mover, which needs its owner's input, and a crate of player 2
    // that does not.
    const int32_t mover = s.spawn(TestGame::kMover, 1, brivane_player_mask_all(), mask_of({0}));
    const int32_t crate = s.spawn(TestGame::kCrate, 2, brivane_player_mask_all(), mask_of({0}));
    brivane_server_set_entity_requires_owner_input(s.server, crate, 0);
    const uint8_t input_bits[1] = {0xA5};
    for (int32_t player = 0; player < 3; player++) {
        brivane_saved_inputs* saved = &s.server->player_info[player].saved_inputs;
        brivane_bitwriter* writer = brivane_saved_inputs_insert(saved, brivane_frame_int{20}, brivane_frame_dbl{18.5});
        ASSERT_NE(writer, nullptr);
        brivane_bitwriter_write_uint32(writer, input_bits[0], 0xFF);
        brivane_bitwriter_flush(writer);
        brivane_simulation_set_input(simulation, player, brivane_saved_inputs_get(saved, brivane_frame_int{20}));
    }
    const brivane_snapshot* view = s.view(0, s.send_frame(20));
    EXPECT_EQ(ViewServer::entities(view), (std::vector<int32_t>{mover, crate}));
    EXPECT_EQ(view->inputs[1].frame.raw_value, 20);
    EXPECT_DOUBLE_EQ(view->inputs[1].interpolation_frame.raw_value, 18.5);
    EXPECT_EQ(brivane_bitwriter_get_data(&view->inputs[1].bitwriter)[0], 0xA5);
    EXPECT_EQ(view->inputs[0].frame.raw_value, -1) << "the client's own input is its own";
    EXPECT_EQ(view->inputs[2].frame.raw_value, -1) << "the crate does not need its owner's input";
    // Without an input of the owner in the snapshot, the view has none either.
    brivane_simulation_set_input(simulation, 1, nullptr);
    EXPECT_EQ(s.view(0, s.send_frame(21))->inputs[1].frame.raw_value, -1);
}

TEST(ServerViews, EventsFollowWhomTheyAreSentToAndWhetherTheyArePredicted) {
    ViewServer s;
    s.join(0, 0);
    uint32_t value = 1;
    for (const brivane_player_mask& send : {brivane_player_mask_all(), mask_of({0}), mask_of({1})}) {
        const int32_t event = s.game.spawn_event(s.simulation(), -1, value++);
        s.simulation()->event_send_masks[event] = send;
    }
    const brivane_snapshot* source = s.send_frame(5);
    const brivane_snapshot* view = s.view(0, source);
    int32_t events = 0;
    while (events < 8 && view->event_offsets[events] >= 0) {
        EXPECT_EQ(view->event_send_masks[events].words[0], source->event_send_masks[events].words[0]);
        EXPECT_EQ(view->event_spawn_frames[events].raw_value, source->event_spawn_frames[events].raw_value);
        events++;
    }
    EXPECT_EQ(events, 2) << "the event sent only to player 1 stays out";
}

TEST(ServerViews, DormancyMarksWhatDidNotChangeSinceThePreviousSend) {
    struct Case {
        const char* name;
        bool dormancy;
        bool change;
        bool dormant;  // every entity of the second send
    };
    const Case cases[] = {
        {"unchanged", true, false, true},
        {"changed", true, true, false},
        {"dormancy off", false, false, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Forty movers fill the snapshot but for 16 bits, and each delta takes a bit more than its
        // mover: a pass whose deltas all went into one scratch buffer would run out of it.
        const int32_t movers = 40;
        ViewServer s(GameLimits{movers, 1, 4, (movers * 32 + 16) / 8});
        if (!test.dormancy) {
            s.server->shared_configuration.feature_flags &= ~BRIVANE_FEATURE_FLAGS_DORMANCY;
        }
        for (int32_t i = 0; i < movers; i++) {
            s.spawn(TestGame::kMover, -1, brivane_player_mask_all());
        }
        // The first send has no previous one (the rewind snapshot holds no frame).
        brivane_snapshot* first = s.send_frame(1);
        ASSERT_EQ(brivane_server_calculate_dormancy(s.server, first, &s.server->rewind_snapshot), 1);
        for (int32_t i = 0; i < movers; i++) {
            ASSERT_FALSE(first->entity_flags[i] & BRIVANE_ENTITY_FLAGS_DORMANT) << "no previous send";
            if (test.change) {
                s.game.entities[static_cast<size_t>(i)].values[0]++;
            }
        }
        brivane_snapshot* second = s.send_frame(2);
        ASSERT_EQ(brivane_server_calculate_dormancy(s.server, second, first), 1);
        for (int32_t i = 0; i < movers; i++) {
            EXPECT_EQ((second->entity_flags[i] & BRIVANE_ENTITY_FLAGS_DORMANT) != 0, test.dormant) << "entity " << i;
        }
    }
}

TEST(ServerViews, SnapshotsByFrameAndTheOldestFrame) {
    ViewServer s(GameLimits{8, 8, 4, 1024}, 2);
    EXPECT_EQ(brivane_server_get_oldest_snapshot_frame(s.server).raw_value, -1);
    EXPECT_EQ(brivane_server_get_snapshot_for_frame(s.server, brivane_frame_int{2}, -1), nullptr);
    for (int32_t frame = 2; frame <= 2 * (s.server->snapshot_count + 3); frame += 2) {
        s.send_frame(frame);
    }
    const int32_t newest = 2 * (s.server->snapshot_count + 3);
    const int32_t oldest = newest - 2 * (s.server->snapshot_count - 1);
    EXPECT_EQ(brivane_server_get_oldest_snapshot_frame(s.server).raw_value, oldest);
    for (int32_t frame : {newest, oldest, newest - 10}) {
        const brivane_snapshot* snapshot = brivane_server_get_snapshot_for_frame(s.server, brivane_frame_int{frame}, -1);
        ASSERT_NE(snapshot, nullptr) << frame;
        EXPECT_EQ(snapshot->frame.raw_value, frame);
    }
    // Beyond either end of the ring, or ahead of the newest by less than a send: none, unreported.
    AssertCapture asserts;
    for (int32_t frame : {oldest - 2, newest + 2, newest + 1, -1}) {
        EXPECT_EQ(brivane_server_get_snapshot_for_frame(s.server, brivane_frame_int{frame}, -1), nullptr) << frame;
    }
    EXPECT_EQ(brivane_server_get_snapshot_for_frame(s.server, brivane_frame_int{newest}, 0), nullptr) << "empty slot";
    EXPECT_EQ(AssertCapture::count(), 0u);
}

TEST(ServerViews, AnInstantReplaysSimulationOffsetNeverDropsBelowZero) {
    // The predicted entities are looked for 5, 3 and 1 frames after the replayed one, each ahead of
    // the ring (or between two sends); the offset then stops at 0, whatever the step.
    AssertCapture asserts;
    ViewServer s(GameLimits{8, 8, 4, 1024}, 2);
    s.join(0, 0);
    s.spawn(TestGame::kCrate, -1, brivane_player_mask_all());
    s.send_frame(98);
    const brivane_snapshot* newest = s.send_frame(100);
    brivane_client_info* client = &s.server->client_info[0];
    client->instant_replay_frame = brivane_frame_int{98};
    client->instant_replay_simulation_offset = 5;
    ASSERT_EQ(brivane_server_build_snapshot_for_client(s.server, newest, 0), 1);
    EXPECT_EQ(client->instant_replay_simulation_offset, 0);
    const brivane_snapshot* view = s.newest_view(0);
    EXPECT_EQ(view->instant_replay_frame_offset, -2);
    EXPECT_EQ(view->instant_replay_simulation_frame_offset, 0);
    EXPECT_EQ(view->source_snapshot, nullptr) << "a replayed view holds its own bits";
}

TEST(ServerViews, RefusesClientsThatCannotHaveAView) {
    AssertCapture asserts;
    ViewServer s;
    const brivane_snapshot* source = s.send_frame(3);
    EXPECT_EQ(brivane_server_build_snapshot_for_client(s.server, source, 0), 0) << "not connected";
    EXPECT_EQ(brivane_server_build_snapshot_for_client(s.server, source, -1), 0);
    EXPECT_EQ(brivane_server_build_snapshot_for_client(s.server, source, 4), 0);
    s.join(0, 0);
    EXPECT_EQ(brivane_server_build_snapshot_for_client(s.server, &s.server->rewind_snapshot, 0), 0) << "no frame";
    EXPECT_EQ(AssertCapture::count(), 4u);
}

}  // namespace
