// Lag compensation: rewinding the server's world to what a player's client showed, and back.
#include "brivane_server.h"

#include "brivane_frame.h"
#include "server_history_fixture.h"
#include "test_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace brivane_test;

namespace {

// 60 Hz, a send every 3 frames, 200 ms of lag compensation (12 frames). Players 0 and 1 belong to
// clients 0 and 1, player 2 is a bot. Movers hold the frame they were last simulated in, so a
// rewound mover shows the time it was rewound to.
struct RewindWorld : HistoryServer {
    int32_t own = -1;          // a mover predicted by player 0: client 0 never rewinds it
    int32_t other = -1;        // a mover predicted by player 1: rewound for client 0
    int32_t remote = -1;       // a mover nobody predicts
    int32_t crate = -1;        // still
    int32_t newcomer = -1;     // spawned at frame 990
    int32_t gone = -1;         // destroyed at frame 995

    explicit RewindWorld(int32_t max_lag_milliseconds = 200)
        : HistoryServer(GameLimits(), [&](brivane_shared_configuration* shared, brivane_server_configuration*) {
              shared->tick_rate = 60;
              shared->ticks_per_server_send = 3;
              shared->max_lag_compensation_milliseconds = max_lag_milliseconds;
          }) {
        connect(0, 0);
        connect(1, 1);
        server->player_info[2].is_bot = 1;
        brivane_simulation* sim = simulation();
        own = game.spawn(sim, TestGame::kMover, 0, 0);
        other = game.spawn(sim, TestGame::kMover, 1, 0);
        remote = game.spawn(sim, TestGame::kMover, -1, 0);
        crate = game.spawn(sim, TestGame::kCrate, -1, 77);
        gone = game.spawn(sim, TestGame::kMover, -1, 0);
        sim->entity_prediction_masks[own] = mask_of({0});
        sim->entity_prediction_masks[other] = mask_of({1});
        game.on_simulate = [this](brivane_simulation* s) {
            const int32_t frame = s->frame.raw_value;
            for (int32_t i = 0; i < s->shared_configuration->max_entities; ++i) {
                if (s->entity_types[i] == TestGame::kMover) {
                    game.entities[i].values[0] = static_cast<uint32_t>(frame);
                    game.entities[i].values[1] = static_cast<uint32_t>(frame % 7);
                }
            }
            if (frame == 990) {
                newcomer = game.spawn(s, TestGame::kMover, -1, static_cast<uint32_t>(frame));
            }
            if (frame == 995) {
                brivane_simulation_destroy_entity(s, gone);
            }
        };
        run_to(1000);
    }

    void set_interpolation_frame(int32_t player, double frame) {
        simulation()->inputs.input_interpolation_frames[player] = brivane_frame_dbl{frame};
    }
    uint32_t value(int32_t entity) const { return game.entities[static_cast<size_t>(entity)].values[0]; }
};

// What a rewind must give back: the simulation's bookkeeping and the game's state, entity by entity.
// (The server's interpolation frame, which matters only while rewound, is left at the present.)
struct WorldImage {
    brivane_frame_int frame;
    int32_t scene;
    std::vector<int32_t> spectated, types, owners;
    std::vector<uint32_t> flags;
    std::vector<uint64_t> prediction, send;
    std::vector<GameEntity> entities;

    explicit WorldImage(RewindWorld& world) {
        brivane_simulation* sim = world.simulation();
        frame = sim->frame;
        scene = sim->scene;
        spectated.assign(sim->spectated_players, sim->spectated_players + sim->shared_configuration->max_players);
        for (int32_t i = 0; i < sim->shared_configuration->max_entities; ++i) {
            types.push_back(sim->entity_types[i]);
            const bool used = sim->entity_types[i] >= 0;
            owners.push_back(used ? sim->entity_owners[i] : -1);
            flags.push_back(used ? sim->entity_flags[i] : 0);
            prediction.push_back(used ? sim->entity_prediction_masks[i].words[0] : 0);
            send.push_back(used ? sim->entity_send_masks[i].words[0] : 0);
            entities.push_back(used ? world.game.entities[static_cast<size_t>(i)] : GameEntity());
        }
    }
    void expect_equal(const WorldImage& other) const {
        EXPECT_EQ(frame.raw_value, other.frame.raw_value);
        EXPECT_EQ(scene, other.scene);
        EXPECT_EQ(spectated, other.spectated);
        for (size_t i = 0; i < types.size(); ++i) {
            EXPECT_EQ(types[i], other.types[i]) << "entity " << i;
            EXPECT_EQ(owners[i], other.owners[i]) << "entity " << i;
            EXPECT_EQ(flags[i], other.flags[i]) << "entity " << i;
            EXPECT_EQ(prediction[i], other.prediction[i]) << "entity " << i;
            EXPECT_EQ(send[i], other.send[i]) << "entity " << i;
            EXPECT_EQ(entities[i].alive, other.entities[i].alive) << "entity " << i;
            EXPECT_EQ(entities[i].values[0], other.entities[i].values[0]) << "entity " << i;
            EXPECT_EQ(entities[i].values[1], other.entities[i].values[1]) << "entity " << i;
        }
    }
};

// The ring holds frames up to 999 (every third); the simulation is at frame 1000. The rewind time
// is clamped into [988, 1000]; alpha between the bookends into [0, 1].
TEST(ServerRewind, TimeClampedAndBookendsChosen) {
    struct Case {
        double interpolation_frame;
        uint32_t shown_frame;  // what a rewound mover shows
        double world_interpolation_frame;
        bool warned;  // a time ahead of the present is clamped with a warning
        bool limited;  // one behind the lag limit with a verbose line
    };
    const Case cases[] = {
        {980.5, 988, 988.0, false, true},    // behind the lag limit: 1000 - 12
        {10.0, 988, 988.0, false, true},     // far behind it
        {993.0, 993, 993.0, false, false},   // on a ring frame: that snapshot and alpha 0
        {994.5, 995, 994.5, false, false},   // between 993 and 996
        {999.0, 999, 999.0, false, false},   // the newest snapshot: the two newest, alpha 1
        {999.75, 999, 999.0, false, false},  // after the newest: alpha 1, no extrapolation
        {5000.0, 999, 999.0, true, false},   // ahead of the present
    };
    for (const Case& test : cases) {
        RewindWorld world;
        LogCapture log;
        world.set_interpolation_frame(0, test.interpolation_frame);
        brivane_server_rewind_begin(world.server, 0, nullptr, 0);
        SCOPED_TRACE(test.interpolation_frame);
        ASSERT_EQ(world.server->rewind_client_index, 0);
        EXPECT_EQ(world.value(world.remote), test.shown_frame);
        EXPECT_EQ(world.value(world.other), test.shown_frame);
        EXPECT_NEAR(world.simulation()->interpolation_frame.raw_value, test.world_interpolation_frame, 1e-4);
        EXPECT_EQ(LogCapture::count_containing("ahead of the current frame"), test.warned ? 1 : 0);
        EXPECT_EQ(LogCapture::count_containing("to the lag limit, frame 988.000"), test.limited ? 1 : 0);
        brivane_server_rewind_end(world.server);
        EXPECT_EQ(world.server->rewind_client_index, -1);
        EXPECT_EQ(world.value(world.remote), 1000u);
    }
}

// Rewound and restored, the world is the one before, entity by entity: an entity spawned since
// the rewound time goes and comes back, one destroyed since comes and goes again, the entities that
// the rewound client predicts are never touched.
TEST(ServerRewind, RestoredWorldIsTheWorldBefore) {
    RewindWorld world;
    world.set_interpolation_frame(0, 983.0);
    const WorldImage before(world);
    world.game.calls.clear();
    brivane_server_rewind_begin(world.server, 0, nullptr, 0);
    ASSERT_EQ(world.server->rewind_client_index, 0);
    EXPECT_EQ(world.value(world.remote), 988u);  // clamped to the limit
    EXPECT_EQ(world.simulation()->entity_types[world.newcomer], -1);
    EXPECT_EQ(world.simulation()->entity_types[world.gone], TestGame::kMover);
    EXPECT_EQ(world.value(world.own), 1000u);
    EXPECT_EQ(world.value(world.crate), 77u);
    // Spawning is refused while rewound.
    EXPECT_EQ(brivane_simulation_spawn_entity(world.simulation(), TestGame::kCrate, -1), -1);
    brivane_server_rewind_end(world.server);
    before.expect_equal(WorldImage(world));
    EXPECT_EQ(world.simulation()->interpolation_frame.raw_value, 1000.0);
    for (const CallRecord& call : world.game.calls) {
        EXPECT_NE(call.index, world.own) << "the client's own predicted entity was touched";
    }
}

TEST(ServerRewind, EntityListLimitsTheRewind) {
    RewindWorld world;
    world.set_interpolation_frame(0, 990.0);
    const int32_t list[] = {world.remote};
    brivane_server_rewind_begin(world.server, 0, list, 1);
    EXPECT_EQ(world.value(world.remote), 990u);
    EXPECT_EQ(world.value(world.other), 1000u);
    brivane_server_rewind_end(world.server);
    EXPECT_EQ(world.value(world.remote), 1000u);

    // A list as long as max_entities is accepted.
    std::vector<int32_t> all;
    for (int32_t i = 0; i < world.game.configuration.max_entities; ++i) {
        all.push_back(i);
    }
    brivane_server_rewind_begin(world.server, 0, all.data(), static_cast<int32_t>(all.size()));
    EXPECT_EQ(world.server->rewind_client_index, 0);
    EXPECT_EQ(world.value(world.other), 990u);
    brivane_server_rewind_end(world.server);
}

// Rewinds with one list, another, none and a list naming a slot twice, one after the other: each
// restores the world it found, and leaves the rewind snapshot as empty as a reset one, for a
// rewind resets only the slots it filled.
TEST(ServerRewind, EachRewindLeavesTheRewindSnapshotEmpty) {
    RewindWorld world;
    world.set_interpolation_frame(0, 990.0);
    Snapshot reset(&world.server->shared_configuration);
    const std::vector<std::vector<int32_t>> lists = {
        {world.remote}, {world.other, world.crate}, {}, {world.remote, world.remote}, {}};
    for (const std::vector<int32_t>& list : lists) {
        SCOPED_TRACE(list.size());
        const WorldImage before(world);
        brivane_server_rewind_begin(world.server, 0, list.empty() ? nullptr : list.data(),
                                    static_cast<int32_t>(list.size()));
        ASSERT_EQ(world.server->rewind_client_index, 0);
        const bool remote_listed = list.empty() || std::count(list.begin(), list.end(), world.remote) > 0;
        EXPECT_EQ(world.value(world.remote), remote_listed ? 990u : 1000u);
        brivane_server_rewind_end(world.server);
        before.expect_equal(WorldImage(world));
        const brivane_snapshot* left = &world.server->rewind_snapshot;
        EXPECT_EQ(left->frame.raw_value, -1);
        EXPECT_EQ(left->player_mask.words[0], 0u);
        EXPECT_EQ(left->data_length_bits, 0u);
        for (int32_t p = 0; p < world.server->shared_configuration.max_players; ++p) {
            EXPECT_EQ(left->spectated_players[p], -1);
        }
        for (int32_t e = 0; e < world.server->shared_configuration.max_entities; ++e) {
            EXPECT_EQ(left->entity_types[e], reset->entity_types[e]) << e;
            EXPECT_EQ(left->entity_offsets[e], reset->entity_offsets[e]) << e;
            EXPECT_EQ(left->entity_sizes[e], reset->entity_sizes[e]) << e;
            EXPECT_EQ(left->entity_hashes[e], reset->entity_hashes[e]) << e;
            EXPECT_EQ(left->entity_flags[e], reset->entity_flags[e]) << e;
            EXPECT_EQ(left->entity_owners[e], reset->entity_owners[e]) << e;
            EXPECT_EQ(left->entity_prediction_masks[e].words[0], reset->entity_prediction_masks[e].words[0]) << e;
            EXPECT_EQ(left->entity_send_masks[e].words[0], reset->entity_send_masks[e].words[0]) << e;
        }
    }
}

TEST(ServerRewind, RefusalsLeaveTheWorldAlone) {
    struct Case {
        const char* name;
        int32_t player;
        double interpolation_frame;
        std::vector<int32_t> list;
        int32_t count;
        bool rewind_first;  // a rewind already in progress
        const char* warning;  // NULL: silent
    };
    const std::vector<Case> cases = {
        {"player below range", -1, 990.0, {}, 0, false,
         "Failed to rewind simulation because specified player index -1 is invalid"},
        {"player above range", 4, 990.0, {}, 0, false,
         "Failed to rewind simulation because specified player index 4 is invalid"},
        {"negative count", 0, 990.0, {0}, -1, false,
         "Failed to rewind simulation for player 0 because the specified entity count (-1) was invalid"},
        {"count above max_entities", 0, 990.0, {0, 1, 2, 3, 4, 5, 6, 7, 0}, 9, false,
         "Failed to rewind simulation for player 0 because the specified entity count (9) was invalid"},
        {"entry equal to max_entities", 0, 990.0, {1, 8}, 2, false,
         "Failed to rewind simulation for player 0 because an invalid entity index (8) was specified"},
        {"negative entry", 0, 990.0, {-3}, 1, false,
         "Failed to rewind simulation for player 0 because an invalid entity index (-3) was specified"},
        {"already rewound", 1, 990.0, {}, 0, true,
         "Failed to rewind simulation for player 1 because a rewind is already in progress"},
        {"a bot", 2, 990.0, {}, 0, false,
         "Failed to rewind simulation for player 2 because it is not associated with any connected client"},
        {"no input yet", 0, -1.0, {}, 0, false, nullptr},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        RewindWorld world;
        AssertCapture asserts;
        for (int32_t player = 0; player < 3; ++player) {
            world.set_interpolation_frame(player, test.interpolation_frame);
        }
        if (test.rewind_first) {
            brivane_server_rewind_begin(world.server, 0, nullptr, 0);
        }
        const WorldImage before(world);
        LogCapture log;
        brivane_server_rewind_begin(world.server, test.player, test.list.empty() ? nullptr : test.list.data(),
                                    test.count);
        expect_only_log_line(test.warning);
        EXPECT_EQ(world.server->rewind_client_index, test.rewind_first ? 0 : -1);
        before.expect_equal(WorldImage(world));
        EXPECT_EQ(AssertCapture::count(), 0u);
        if (test.rewind_first) {
            brivane_server_rewind_end(world.server);
        }
    }

    LogCapture log;
    brivane_server_rewind_begin(nullptr, 0, nullptr, 0);
    EXPECT_TRUE(LogCapture::contains("Invalid server passed to brivane_server_rewind_begin"));
    RewindWorld world;
    brivane_server_rewind_end(world.server);
    EXPECT_TRUE(LogCapture::contains("End rewind called but no rewind is in progress"));
}

// An interpolation that fails part-way leaves nothing in the past; the failure is logged and no
// rewind is left in progress.
TEST(ServerRewind, FailedInterpolationIsUndone) {
    RewindWorld world;
    world.set_interpolation_frame(0, 991.5);
    const WorldImage before(world);
    world.game.fail_entity_interpolate = world.remote;  // after `other`, which has moved by then
    LogCapture log;
    brivane_server_rewind_begin(world.server, 0, nullptr, 0);
    EXPECT_TRUE(LogCapture::contains("Failed to rewind simulation while interpolating past snapshots"));
    EXPECT_EQ(world.server->rewind_client_index, -1);
    EXPECT_FALSE(brivane_frame_int_valid(world.server->rewind_snapshot.frame));
    world.game.fail_entity_interpolate = -1;
    before.expect_equal(WorldImage(world));
}

// A lag limit of 0 turns lag compensation off: nothing moves and the end is quiet.
TEST(ServerRewind, ZeroLagLimitMeansNoRewind) {
    RewindWorld world(0);
    world.set_interpolation_frame(0, 990.0);
    const WorldImage before(world);
    LogCapture log;
    brivane_server_rewind_begin(world.server, 0, nullptr, 0);
    EXPECT_EQ(world.server->rewind_client_index, -1);
    before.expect_equal(WorldImage(world));
    brivane_server_rewind_end(world.server);
    EXPECT_TRUE(LogCapture::lines().empty());
}

// Through the frame loop: a client's player joins and sends inputs sampled 5 frames behind; the
// game rewinds to what it saw inside its frame, reads the past, and the world is the present again
// when the rewind ends.
TEST(ServerRewind, InsideTheGamesFrame) {
    server_test::ServerFixture f;
    int32_t mover = -1;
    int32_t rewinds = 0;
    int32_t wrong = 0;
    f.game.on_simulate = [&](brivane_simulation* simulation) {
        const int32_t frame = simulation->frame.raw_value;
        if (mover < 0) {
            mover = f.game.spawn(simulation, TestGame::kMover, -1, 0);
        }
        f.game.entities[static_cast<size_t>(mover)].values[0] = static_cast<uint32_t>(frame);
        const brivane_frame_dbl t = brivane_simulation_get_input_interpolation_frame(simulation, 0);
        if (!brivane_frame_dbl_valid(t)) {
            return;
        }
        brivane_server_rewind_begin(f.server, 0, nullptr, 0);
        rewinds++;
        // The oldest history is frame 1: a time before it shows frame 1.
        const uint32_t shown = static_cast<uint32_t>(t.raw_value < 1.0 ? 1.0 : t.raw_value);
        wrong += f.game.entities[static_cast<size_t>(mover)].values[0] != shown ? 1 : 0;
        brivane_server_rewind_end(f.server);
        wrong += f.game.entities[static_cast<size_t>(mover)].values[0] != static_cast<uint32_t>(frame) ? 1 : 0;
    };
    LogCapture log(BRIVANE_LOG_LEVEL_WARN);
    JoinedClient joined(f);
    joined.lag = 5.0;
    joined.step(60);
    EXPECT_GT(rewinds, 50);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(f.server->rewind_client_index, -1);
    EXPECT_TRUE(LogCapture::lines().empty()) << LogCapture::lines()[0].text;
    EXPECT_EQ(brivane_server_started(f.server), 1);
}

}  // namespace
