// The simulation: slots, spawning and destroying with their refusals, teleport flags, owners,
// teardown order, events with identity hashes and the merge of predicted events, frame types,
// scenes, the owner's questions and the entities' display times.
#include "brivane_frame.h"
#include "brivane_simulation.h"
#include "brivane_snapshot.h"
#include "brivane_string_pool.h"
#include "test_support.h"
#include "test_world.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using brivane_test::AssertCapture;
using brivane_test::Call;
using brivane_test::CallRecord;
using brivane_test::GameLimits;
using brivane_test::LogCapture;
using brivane_test::mask_of;
using brivane_test::Role;
using brivane_test::TestGame;
using brivane_test::World;

namespace {

// Builds the limits for a World. Small numbers let a test fill all slots with a few spawns, and
// make the first index past the end easy to name.
GameLimits limits(int32_t entities, int32_t events, int32_t players = 4) {
    GameLimits l;
    l.max_entities = entities;
    l.max_events = events;
    l.max_players = players;
    return l;
}

// A client that predicts for its local player 0 and has predicted up to `predicted_frame`.
struct PredictingClient : World {
    // With the default of 10, frame 10 counts as already predicted and frame 11 is the first new
    // one. Event spawning depends on that boundary. Joining local player 0 as its own spectator is
    // what lets the client predict at all.
    explicit PredictingClient(int32_t predicted_frame = 10) : World(Role::Client) {
        join_self_spectating(0);
        owner.predicted_frame = brivane_frame_int{predicted_frame};
    }
};

}  // namespace

TEST(Simulation, SpawnsIntoTheFirstFreeSlotUntilFull) {
    LogCapture log;
    // Three entity slots and two event slots, so the fourth entity and the third event are the
    // first to be refused.
    World world(Role::Server, limits(3, 2));
    EXPECT_EQ(world.game.spawn(&world.simulation, TestGame::kCrate, -1, 1), 0);
    EXPECT_EQ(world.game.spawn(&world.simulation, TestGame::kMover, -1, 2), 1);
    EXPECT_EQ(world.game.spawn(&world.simulation, TestGame::kCrate, -1, 3), 2);
    EXPECT_EQ(world.game.spawn(&world.simulation, TestGame::kCrate, -1, 4), -1);
    EXPECT_EQ(LogCapture::count("Failed to spawn entity because the maximum number of entities are already in use"), 1);

    brivane_simulation_destroy_entity(&world.simulation, 1);
    EXPECT_EQ(world.game.calls_of({Call::EntityDestroy}), (std::vector<CallRecord>{{Call::EntityDestroy, 1, -1, 0}}));
    // A type of -1 marks a free slot. The tests in this suite read it directly to tell whether an
    // entity or event still exists.
    EXPECT_EQ(world->entity_types[1], -1);
    brivane_simulation_destroy_entity(&world.simulation, 1);  // a free slot is left alone
    EXPECT_EQ(world.game.count(Call::EntityDestroy), 1u);
    // Slots 0 and 2 are still taken, so the search from the start finds slot 1 again. Indices are
    // reused at once, and an index alone does not identify an entity over time.
    EXPECT_EQ(world.game.spawn(&world.simulation, TestGame::kMover, -1, 5), 1);

    EXPECT_EQ(world.game.spawn_event(&world.simulation, -1, 7), 0);
    EXPECT_EQ(world.game.spawn_event(&world.simulation, -1, 8), 1);
    EXPECT_EQ(world.game.spawn_event(&world.simulation, -1, 9), -1);
    EXPECT_EQ(LogCapture::count("Failed to spawn event because the maximum number of events are already in use"), 1);
    brivane_simulation_destroy_event(&world.simulation, 0);
    // Freeing an event also resets its spawn frame to -1, so a stale frame number cannot be read
    // from the free slot.
    EXPECT_EQ(world->event_spawn_frames[0].raw_value, -1);
    EXPECT_EQ(world.game.spawn_event(&world.simulation, -1, 9), 0);
}

TEST(Simulation, RefusedSpawnsNameTheirReason) {
    struct Case {
        int32_t type;
        int32_t index;  // -2: the exported spawn, else spawn at this index
        const char* sentence;
        size_t assertions;
    };
    // The assertion count separates ordinary refusals from programming errors. A type of -1 and an
    // occupied slot are only logged, while a type or index past the end, or a negative index, also
    // raises an assertion.
    const Case cases[] = {
        {-1, -2, "Cannot spawn an entity with type index -1 because it is not valid", 0},
        {2, -2, "Cannot spawn an entity with type index 2 because it is not valid", 1},
        {0, -1, "Cannot spawn entity at invalid entity index -1", 1},
        {0, 4, "Cannot spawn entity at invalid entity index 4", 1},
        {0, 0, "Cannot spawn entity at entity index 0 because another entity already exists at that index", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sentence);
        // Four entity slots make 4 the first index past the end, which the table uses as its upper
        // bad index.
        World world(Role::Server, limits(4, 4));
        // Takes slot 0 for the case that needs an occupied slot. It also means that a spawn that
        // wrongly succeeded through the first-free search would land in slot 1, which is checked
        // at the end of the loop.
        ASSERT_EQ(world.game.spawn(&world.simulation, TestGame::kCrate, -1, 1), 0);
        LogCapture log;
        AssertCapture asserts;
        if (c.index == -2) {
            // The two spawn functions report failure differently. This one returns an index, so
            // failure is -1; spawning at a given index returns a success flag, so failure is 0.
            EXPECT_EQ(brivane_simulation_spawn_entity(&world.simulation, c.type, -1), -1);
        } else {
            EXPECT_EQ(brivane_simulation_spawn_entity_at_index(&world.simulation, c.type, c.index, -1), 0);
        }
        EXPECT_EQ(LogCapture::count(c.sentence), 1);
        EXPECT_EQ(AssertCapture::count(), c.assertions);
        EXPECT_EQ(world->entity_types[1], -1);
    }
    // Events: a bad type and an instigator in range whose slot is free.
    World world(Role::Server, limits(4, 4));
    LogCapture log;
    EXPECT_EQ(brivane_simulation_spawn_event(&world.simulation, 1, -1), -1);
    // Index 3 lies within the four slots but nothing lives there, so the range check alone would
    // not catch it.
    EXPECT_EQ(brivane_simulation_spawn_event(&world.simulation, TestGame::kSound, 3), -1);
    EXPECT_EQ(brivane_simulation_spawn_event(nullptr, TestGame::kSound, -1), -1);
    EXPECT_EQ(LogCapture::count("Cannot spawn an event with type index 1 because it is not valid"), 1);
    EXPECT_EQ(LogCapture::count("Cannot spawn event because the instigating entity specified (3) is invalid"), 1);
    EXPECT_EQ(LogCapture::count("Failed to spawn event because an invalid simulation was specified"), 1);
}

TEST(Simulation, EverySpawnAndTeleportFlipsTheTeleportBit) {
    AssertCapture asserts;
    World world(Role::Server, limits(2, 1));
    const int32_t first = world.game.spawn(&world.simulation, TestGame::kCrate, -1, 1);
    // The bit starts at 0 and each spawn or teleport flips it: 1 after this spawn, still 1 after
    // the destroy, 0 after the second spawn and 1 again after the teleport. Because the free slot
    // keeps its bit, a change of occupant stays visible even when the slot index and the type are
    // the same.
    const int32_t bit = brivane_simulation_get_teleport_flag(&world.simulation, first);
    brivane_simulation_destroy_entity(&world.simulation, first);
    EXPECT_EQ(brivane_simulation_get_teleport_flag(&world.simulation, first), bit);  // kept by the free slot
    // An entity spawned into a slot freed in the same frame differs from the one before it.
    ASSERT_EQ(world.game.spawn(&world.simulation, TestGame::kCrate, -1, 2), first);
    EXPECT_NE(brivane_simulation_get_teleport_flag(&world.simulation, first), bit);
    brivane_simulation_entity_teleported(&world.simulation, first);
    EXPECT_EQ(brivane_simulation_get_teleport_flag(&world.simulation, first), bit);
    brivane_simulation_entity_teleported(&world.simulation, 1);  // a free slot flips too
    // Slot 1 has never been used, so a single flip takes it from its initial 0 to 1.
    EXPECT_EQ(brivane_simulation_get_teleport_flag(&world.simulation, 1), 1);
    // Out of range: 0 without a report from the getter, a report from the setter.
    EXPECT_EQ(brivane_simulation_get_teleport_flag(&world.simulation, 2), 0);
    EXPECT_EQ(brivane_simulation_get_teleport_flag(nullptr, 0), 0);
    // Checked before the setter is called with a bad index, so that the count covers the getter
    // calls alone.
    EXPECT_EQ(AssertCapture::count(), 0u);
    brivane_simulation_entity_teleported(&world.simulation, 2);
    ASSERT_EQ(AssertCapture::count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].expression,
              "entity_index >= 0 && entity_index < simulation->shared_configuration->max_entities");
}

TEST(Simulation, OwnersOutsideThePlayersAreNone) {
    World world(Role::Server, limits(4, 1, 16));
    // Pairs of requested and stored owner for 16 players. 15 is the last valid player; 16 and -5
    // are both turned into -1, and the spawn itself still succeeds.
    const int32_t cases[][2] = {{0, 0}, {15, 15}, {16, -1}, {-5, -1}};
    for (const auto& c : cases) {
        const int32_t entity = world.game.spawn(&world.simulation, TestGame::kCrate, c[0], 0);
        EXPECT_EQ(brivane_simulation_get_entity_owner(&world.simulation, entity), c[1]) << "owner " << c[0];
    }
    // Entity 1 was spawned with owner 15, so the -1 that follows comes from freeing the slot and
    // not from the value it was spawned with.
    brivane_simulation_destroy_entity(&world.simulation, 1);
    EXPECT_EQ(brivane_simulation_get_entity_owner(&world.simulation, 1), -1);
    AssertCapture asserts;
    EXPECT_EQ(brivane_simulation_get_entity_owner(&world.simulation, 4), -1);
    EXPECT_EQ(AssertCapture::count(), 1u);
}

TEST(Simulation, TeardownDestroysEventsThenEntitiesHighestFirst) {
    World world(Role::Server, limits(4, 4));
    EXPECT_TRUE(world.game.calls.empty());  // the reset inside initialisation calls nothing
    // Leaves two entities and two events in slots 0 and 1 and then forgets the recorded calls, so
    // that what is recorded afterwards belongs to the teardown alone.
    auto populate = [&] {
        world.game.spawn(&world.simulation, TestGame::kCrate, -1, 1);
        world.game.spawn(&world.simulation, TestGame::kMover, -1, 2);
        world.game.spawn_event(&world.simulation, -1, 3);
        world.game.spawn_event(&world.simulation, -1, 4);
        world.game.calls.clear();
    };
    // Events go before entities, so an event's destroy callback runs while the entities still
    // exist. Within each kind the highest index goes first.
    const std::vector<CallRecord> order = {
        {Call::EventDestroy, 1, -1, 0}, {Call::EventDestroy, 0, -1, 0},
        {Call::EntityDestroy, 1, -1, 0}, {Call::EntityDestroy, 0, -1, 0}};
    populate();
    // Reset runs the destroy callbacks and returns the frame to 0, but the simulation stays
    // usable: it is populated again below without a new initialisation.
    brivane_simulation_reset(&world.simulation);
    EXPECT_EQ(world.game.calls, order);
    EXPECT_EQ(world->entity_types[0], -1);
    EXPECT_EQ(world->event_types[0], -1);
    EXPECT_EQ(world->frame.raw_value, 0);

    populate();
    brivane_simulation_shutdown(&world.simulation);
    EXPECT_EQ(world.game.calls, order);
    brivane_simulation_shutdown(&world.simulation);  // the second does nothing
    // The recorded calls are not cleared between the two shutdowns, so an unchanged size means
    // that the second one ran no callback.
    EXPECT_EQ(world.game.calls.size(), order.size());

    // Without an owner nothing has callbacks to run.
    TestGame game;
    // This simulation is initialised directly and never given a server or client as its owner.
    // Reset and shutdown both have to accept that state.
    brivane_simulation bare;
    ASSERT_EQ(brivane_simulation_init(&bare, &game.configuration), 1);
    brivane_simulation_reset(&bare);
    brivane_simulation_shutdown(&bare);
    EXPECT_TRUE(game.calls.empty());
}

TEST(Simulation, ServerEventsBelongToTheFrameTheyAreSpawnedFor) {
    World world(Role::Server);
    int32_t inside = -1;
    // The callback runs while the frame is being simulated, so this event is spawned inside a
    // frame and the later one between two frames.
    world.game.on_simulate = [&](brivane_simulation* simulation) { inside = world.game.spawn_event(simulation, -1, 1); };
    world.simulate(41);
    // Frame 41 is finished by now, so an event spawned here counts towards the next frame, 42.
    // Without that it would carry a frame that has already been simulated.
    const int32_t between = world.game.spawn_event(&world.simulation, -1, 2);
    ASSERT_GE(inside, 0);
    ASSERT_GE(between, 0);
    EXPECT_EQ(world->event_spawn_frames[inside].raw_value, 41);
    EXPECT_EQ(world->event_spawn_frames[between].raw_value, 42);
    EXPECT_EQ(world->event_instance_flags[inside], static_cast<uint32_t>(BRIVANE_EVENT_INSTANCE_FLAGS_CONFIRMED));
    EXPECT_EQ(brivane_simulation_get_frame_type(&world.simulation), BRIVANE_FRAME_TYPE_AUTHORITATIVE);
    // The spawn frame wraps at the end of the frame ring.
    world->frame = brivane_frame_int{BRIVANE_FRAME_INDEX_COUNT - 1};
    // This spawn also happens between frames, so its frame is the current index plus one. From the
    // last index, BRIVANE_FRAME_INDEX_COUNT - 1, that leads back to 0.
    EXPECT_EQ(world->event_spawn_frames[world.game.spawn_event(&world.simulation, -1, 3)].raw_value, 0);
}

TEST(Simulation, ClientsPredictEventsOnlyInNewFrames) {
    LogCapture log;
    PredictingClient client(10);
    const int32_t entity = client.game.spawn(&client.simulation, TestGame::kMover, 0, 1, 2);
    ASSERT_GE(entity, 0);  // a client spawns what it predicts, for every player
    // The whole mask is set, for all 64 possible players, although this world has only a few. A
    // freshly predicted entity is thus treated as predicted whoever is being asked about.
    EXPECT_TRUE(brivane_player_mask_all_set(&client->entity_prediction_masks[entity], 64));

    struct Result {
        int32_t event;
        // The event starts at -2, which is neither an index nor the -1 of a refusal. If the
        // callback did not run, the checks below would fail instead of passing by accident.
        brivane_frame_type type;
    } result = {-2, BRIVANE_FRAME_TYPE_AUTHORITATIVE};
    client.game.on_simulate = [&](brivane_simulation* simulation) {
        result = {client.game.spawn_event(simulation, entity, 5), brivane_simulation_get_frame_type(simulation)};
    };
    client.simulate(10);  // simulated again after a rewind: nothing is spawned twice, silently
    EXPECT_EQ(result.event, -1);
    EXPECT_EQ(result.type, BRIVANE_FRAME_TYPE_RESIMULATED);
    EXPECT_TRUE(LogCapture::lines().empty());
    // Frame 11 is beyond the predicted 10, so the same callback that was refused a moment ago now
    // gets an event.
    client.simulate(11);
    ASSERT_GE(result.event, 0);
    EXPECT_EQ(result.type, BRIVANE_FRAME_TYPE_PREDICTED);
    EXPECT_EQ(client->event_instance_flags[result.event], static_cast<uint32_t>(BRIVANE_EVENT_INSTANCE_FLAGS_PREDICTED));
    EXPECT_EQ(client->event_spawn_frames[result.event].raw_value, 11);

    // No instigator: an empty prediction mask, silently refused; outside a frame: refused aloud.
    client.game.on_simulate = [&](brivane_simulation* simulation) {
        // Only the event is replaced, so the frame type in result still dates from frame 11 and is
        // not checked for this step.
        result.event = client.game.spawn_event(simulation, -1, 6);
    };
    client.simulate(12);
    EXPECT_EQ(result.event, -1);
    EXPECT_TRUE(LogCapture::lines().empty());
    // The instigator is the valid one here, so the refusal comes only from the call being made
    // outside simulate.
    EXPECT_EQ(client.game.spawn_event(&client.simulation, entity, 7), -1);
    EXPECT_EQ(LogCapture::count("Failed to spawn event because the client is not currently simulating"), 1);

    // A client without predicted_frame_function never has a predicted frame.
    client.owner.predicted_frame = brivane_frame_int{-1};
    // With a predicted frame of -1 the comparison is not applied: frame 13 is greater than -1, yet
    // it counts as resimulated and its event is refused.
    client.game.on_simulate = [&](brivane_simulation* simulation) {
        result = {client.game.spawn_event(simulation, entity, 8), brivane_simulation_get_frame_type(simulation)};
    };
    client.simulate(13);
    EXPECT_EQ(result.event, -1);
    EXPECT_EQ(result.type, BRIVANE_FRAME_TYPE_RESIMULATED);
}

TEST(Simulation, ClientsSpawnEntitiesOnlyWhilePredictingForALocalPlayer) {
    LogCapture log;
    World client(Role::Client);
    EXPECT_EQ(client.game.spawn(&client.simulation, TestGame::kCrate, -1, 1), -1);  // no local player
    // Local player 1 now spectates itself, and that alone turns the refusal above into a
    // successful spawn.
    client.join_self_spectating(1);
    EXPECT_EQ(client.game.spawn(&client.simulation, TestGame::kCrate, -1, 1), 0);
    client->spectated_players[1] = 2;  // spectating someone else: it predicts nothing
    // The type and arguments are those of the spawn that just succeeded, and slots are still free.
    // The refusal therefore follows from whom the local player spectates.
    EXPECT_EQ(client.game.spawn(&client.simulation, TestGame::kCrate, -1, 1), -1);
    EXPECT_TRUE(LogCapture::lines().empty());
}

TEST(Simulation, ARewoundServerRefusesSpawnsAndSimulatesOnlyTheRewoundPlayers) {
    LogCapture log;
    World server(Role::Server);
    const int32_t predicted = server.game.spawn(&server.simulation, TestGame::kCrate, 0, 1);
    const int32_t other = server.game.spawn(&server.simulation, TestGame::kCrate, -1, 2);
    // Sets the prediction mask directly, as if player 0 had predicted this entity. The other
    // entity keeps the mask it was spawned with.
    server->entity_prediction_masks[predicted] = mask_of({0});
    EXPECT_EQ(brivane_simulation_is_entity_simulated(&server.simulation, other), 1);  // no rewind: everything

    server.owner.rewound = true;
    // An entity is simulated during a rewind if its mask shares a player with this one. The mask
    // {0} of the first entity meets {0, 1} in player 0; the other entity has no player in common.
    server.owner.rewound_players = mask_of({0, 1});
    EXPECT_EQ(brivane_simulation_is_entity_simulated(&server.simulation, predicted), 1);
    EXPECT_EQ(brivane_simulation_is_entity_simulated(&server.simulation, other), 0);
    EXPECT_EQ(server.game.spawn(&server.simulation, TestGame::kCrate, -1, 3), -1);
    EXPECT_EQ(server.game.spawn_event(&server.simulation, -1, 3), -1);
    EXPECT_EQ(LogCapture::count("Failed to spawn entity because the simulation is currently rewound. Simulation must "
                                "be restored before entities can be spawned."),
              1);
    EXPECT_EQ(LogCapture::count("Failed to spawn event because the simulation is currently rewound. Simulation must "
                                "be restored before events can be spawned."),
              1);
    // The rewind snapshot saves only what the rewound client interpolated.
    brivane_snapshot rewind;
    ASSERT_EQ(brivane_snapshot_init(&rewind, &server.game.configuration), 1);
    // The flag selects interpolated entities, the opposite of those being simulated, so the
    // snapshot leaves the predicted entity's slot at -1 and stores the other one.
    ASSERT_EQ(brivane_snapshot_build(&rewind, &server.simulation, BRIVANE_SNAPSHOT_LOAD_FLAGS_INTERPOLATED_ENTITIES,
                                     nullptr, 0),
              1);
    EXPECT_EQ(rewind.entity_types[predicted], -1);
    EXPECT_EQ(rewind.entity_types[other], TestGame::kCrate);
    brivane_snapshot_shutdown(&rewind);

    brivane_simulation_destroy_entity(&server.simulation, other);  // destroying is not refused
    EXPECT_EQ(server->entity_types[other], -1);
}

TEST(Simulation, ClientsSimulateWhatTheirSelfSpectatingPlayersOrTheReplayPredict) {
    World client(Role::Client);
    client.join_self_spectating(0);
    // Both players are local but differ in whom they watch: player 0 itself, player 1 the remote
    // player 3. Only the first kind contributes to what the client predicts, so the mask {3} is
    // not simulated.
    client.owner.players = mask_of({0, 1});
    client->spectated_players[1] = 3;
    const brivane_player_mask mine = mask_of({0});
    const brivane_player_mask spectated = mask_of({3});
    EXPECT_EQ(brivane_simulation_is_entity_simulated_internal(&client.simulation, &mine), 1);
    EXPECT_EQ(brivane_simulation_is_entity_simulated_internal(&client.simulation, &spectated), 0);

    // The two answers swap without any change to the local players: while a replay plays, they are
    // ignored and only the replay's spectated player counts.
    client.owner.replay_playing = true;  // replay playback follows its spectated player alone
    client.owner.replay_spectated_player = 3;
    EXPECT_EQ(brivane_simulation_is_entity_simulated_internal(&client.simulation, &mine), 0);
    EXPECT_EQ(brivane_simulation_is_entity_simulated_internal(&client.simulation, &spectated), 1);
    // With -1 the replay follows nobody, so even the mask that matched a moment ago no longer
    // does.
    client.owner.replay_spectated_player = -1;
    EXPECT_EQ(brivane_simulation_is_entity_simulated_internal(&client.simulation, &spectated), 0);

    client.owner.replay_playing = false;  // an instant replay shows everything interpolated
    // A nonzero offset is enough to mark an instant replay. Player 0 still spectates itself, but
    // its entities are no longer simulated.
    client->instant_replay_frame_offset = -30;
    EXPECT_EQ(brivane_simulation_is_entity_simulated_internal(&client.simulation, &mine), 0);

    AssertCapture asserts;  // a simulation without an owner simulates nothing
    TestGame game;
    // Has neither a server nor a client, so there is nobody to ask which players predict. The
    // function answers 0 and asserts on the client pointer.
    brivane_simulation bare;
    brivane_simulation_init(&bare, &game.configuration);
    EXPECT_EQ(brivane_simulation_is_entity_simulated_internal(&bare, &mine), 0);
    brivane_simulation_shutdown(&bare);
    ASSERT_EQ(AssertCapture::count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "simulation->client");
}

TEST(Simulation, PredictedEventsWithOneIdentityMergeIntoTheFirst) {
    LogCapture log(BRIVANE_LOG_LEVEL_WARN);
    PredictingClient client(10);
    const int32_t entity = client.game.spawn(&client.simulation, TestGame::kCrate, 0, 1);
    std::vector<int32_t> spawned;
    // Three spawns with the contents 5, 6 and 5 in the same frame and from the same instigator.
    // All three get a slot at first, because duplicates are found by the merge and not by the
    // spawn.
    client.game.on_simulate = [&](brivane_simulation* simulation) {
        spawned.push_back(client.game.spawn_event(simulation, entity, 5));
        spawned.push_back(client.game.spawn_event(simulation, entity, 6));
        spawned.push_back(client.game.spawn_event(simulation, entity, 5));  // the same event as the first
    };
    client.simulate(11);
    ASSERT_EQ(spawned, (std::vector<int32_t>{0, 1, 2}));
    // Merging is a separate step after the frame. It hashes the new predicted events, enters each
    // hash in the index and drops an event whose hash is already there.
    brivane_simulation_merge_predicted_events(&client.simulation);
    EXPECT_EQ(LogCapture::count(
                  "Event (Sound) has the same hash as previous event (spawned 0 frames ago) and will be silently dropped."),
              1);
    EXPECT_EQ(client->event_types[2], -1);
    // The later duplicate goes through the normal destroy callback, so the game can release
    // whatever it created for slot 2. Slot 0 keeps the identity.
    EXPECT_EQ(client.game.calls_of({Call::EventDestroy}), (std::vector<CallRecord>{{Call::EventDestroy, 2, -1, 0}}));
    for (int32_t event : {0, 1}) {
        EXPECT_TRUE(client->event_instance_flags[event] & BRIVANE_EVENT_INSTANCE_FLAGS_HASHED);
        uint64_t hash = 0;
        ASSERT_EQ(brivane_simulation_get_event_hash(&client.simulation, event, &hash), 1);
        // The stored hash has to equal one computed afresh, since the index finds events by the
        // stored value.
        EXPECT_EQ(client->event_hashes[event], hash);
    }
    EXPECT_NE(client->event_hashes[0], client->event_hashes[1]);

    // The identity covers the frame: the same content two frames later is another event.
    client.game.on_simulate = [&](brivane_simulation* simulation) { client.game.spawn_event(simulation, entity, 5); };
    // Frame 13 reuses slot 2, which the merge had freed, so the event surviving there is the new
    // one.
    client.simulate(13);
    brivane_simulation_merge_predicted_events(&client.simulation);
    EXPECT_EQ(client->event_types[2], TestGame::kSound);
    // The three entries are content 5 and content 6 from frame 11, and content 5 from frame 13.
    EXPECT_EQ(brivane_hash_table_count(&client->event_index_by_hash), 3);

    // Destroying an entered event takes it out of the index, so its identity is free again.
    brivane_simulation_destroy_event(&client.simulation, 0);
    EXPECT_EQ(brivane_hash_table_count(&client->event_index_by_hash), 2);
}

TEST(Simulation, AnEventWhoseIdentityCannotBeComputedIsDropped) {
    LogCapture log;
    AssertCapture asserts;
    PredictingClient client(10);
    const int32_t entity = client.game.spawn(&client.simulation, TestGame::kCrate, 0, 1);
    client.game.on_simulate = [&](brivane_simulation* simulation) {
        client.game.spawn_event(simulation, entity, 5);
        client.game.spawn_event(simulation, entity, 6);
    };
    client.simulate(11);
    // Makes the hash callback fail for event 0. It is set after the frame, so both events are
    // spawned normally and the failure first shows in the merge.
    client.game.fail_event_hash = 0;
    brivane_simulation_merge_predicted_events(&client.simulation);
    EXPECT_EQ(LogCapture::count("Event (Sound) could not be hashed and will be dropped."), 1);
    EXPECT_EQ(client->event_types[0], -1);
    // The failure of one event does not stop the merge: the next one is still hashed and gains the
    // HASHED flag beside PREDICTED.
    EXPECT_EQ(client->event_instance_flags[1], static_cast<uint32_t>(BRIVANE_EVENT_INSTANCE_FLAGS_PREDICTED |
                                                                     BRIVANE_EVENT_INSTANCE_FLAGS_HASHED));
    // Only event 1 was entered. The dropped event must leave no entry behind, or the index would
    // point to a free slot.
    EXPECT_EQ(brivane_hash_table_count(&client->event_index_by_hash), 1);
    EXPECT_EQ(AssertCapture::count(), 0u);
}

TEST(Simulation, ScenesAreRegisteredIndicesOrNone) {
    World world(Role::Server);
    EXPECT_EQ(brivane_simulation_get_scene(&world.simulation), -1);
    brivane_simulation_set_scene(&world.simulation, 1);
    EXPECT_EQ(brivane_simulation_get_scene(&world.simulation), 1);
    LogCapture log;
    AssertCapture asserts;
    // Any negative index means no scene. It is stored as -1, not as the value given, and is no
    // error.
    brivane_simulation_set_scene(&world.simulation, -5);
    EXPECT_EQ(brivane_simulation_get_scene(&world.simulation), -1);
    EXPECT_TRUE(LogCapture::lines().empty());
    // Sets a scene again first, so that the check after the refused call can tell an unchanged
    // scene from a cleared one.
    brivane_simulation_set_scene(&world.simulation, 1);
    brivane_simulation_set_scene(&world.simulation, 2);  // two scenes are registered
    EXPECT_EQ(brivane_simulation_get_scene(&world.simulation), 1);
    EXPECT_EQ(LogCapture::count("Failed to set simulation scene because the specified scene index (2) is not valid"), 1);
    ASSERT_EQ(AssertCapture::count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "scene_index < scene_count");
}

TEST(Simulation, InputsAreTheOwnersToSetAndTheGamesToRead) {
    World world(Role::Server);
    brivane_saved_inputs saved;
    brivane_saved_inputs_init(&saved, 4, &world.game.configuration);
    // Opens the entry for frame 8 and hands back the writer for its data. The interpolation frame
    // is a fraction, 6.5, because the sender may have been showing a moment between two frames.
    brivane_bitwriter* writer = brivane_saved_inputs_insert(&saved, brivane_frame_int{8}, brivane_frame_dbl{6.5});
    brivane_bitwriter_write_uint32(writer, 0xA5, 0xFF);
    // The writer may still hold bits that have not reached its buffer, so it has to be flushed
    // before the input is read.
    brivane_bitwriter_flush(writer);
    brivane_simulation_set_input(&world.simulation, 2, brivane_saved_inputs_get(&saved, brivane_frame_int{8}));
    world->frame = brivane_frame_int{10};
    // The age is the current frame minus the frame of the input: 10 - 8 = 2.
    EXPECT_EQ(brivane_simulation_get_input_age(&world.simulation, 2), 2);
    EXPECT_EQ(brivane_simulation_get_input_frame(&world.simulation, 2).raw_value, 8);
    EXPECT_EQ(brivane_simulation_get_input_interpolation_frame(&world.simulation, 2).raw_value, 6.5);
    for (int read = 0; read < 2; read++) {  // every call reads from the start
        uint32_t byte = 0;
        ASSERT_EQ(brivane_bitreader_read_uint32(brivane_simulation_get_input(&world.simulation, 2), &byte, 0xFF), 1);
        EXPECT_EQ(byte, 0xA5u);
    }
    // Only one input was ever set for this player, so there is no earlier one to return. Callers
    // have to expect null here.
    EXPECT_EQ(brivane_simulation_get_previous_input(&world.simulation, 2), nullptr);
    brivane_simulation_reset(&world.simulation);
    EXPECT_EQ(brivane_simulation_get_input(&world.simulation, 2), nullptr);
    // The saved inputs are released only after the reset has made the simulation let go of them.
    brivane_saved_inputs_shutdown(&saved);
}

TEST(Simulation, EntitiesAreShownAtTheSimulationOrTheInterpolationTime) {
    World client(Role::Client);  // 60 frames a second
    client.join_self_spectating(0);
    client.owner.players = mask_of({0, 1});
    client->spectated_players[1] = 2;
    const int32_t own = client.game.spawn(&client.simulation, TestGame::kCrate, 0, 1);
    const int32_t remote = client.game.spawn(&client.simulation, TestGame::kCrate, 2, 1);
    const int32_t spectated = client.game.spawn(&client.simulation, TestGame::kCrate, 2, 1);
    // Spawning on the client set the prediction masks for every player, so both are narrowed by
    // hand: nobody predicts the remote entity, and only player 2, whom local player 1 watches,
    // predicts the third.
    client->entity_prediction_masks[remote] = mask_of({});
    client->entity_prediction_masks[spectated] = mask_of({2});
    // The two clocks are set far apart so that each result shows which one was used. At 60 frames
    // a second, frame 120 is 2000 milliseconds and frame 60 is 1000.
    client->frame_dbl = brivane_frame_dbl{120.0};
    client->interpolation_frame = brivane_frame_dbl{60.0};
    EXPECT_EQ(brivane_simulation_get_entity_time_milliseconds(&client.simulation, own), 2000);
    EXPECT_EQ(brivane_simulation_get_entity_time_milliseconds(&client.simulation, remote), 1000);
    client->entity_flags[own] |= BRIVANE_ENTITY_FLAGS_NOT_LOADED;  // not loaded: shown interpolated
    EXPECT_EQ(brivane_simulation_get_entity_time_milliseconds(&client.simulation, own), 1000);

    // An instant replay 30 frames back, whose spectated players' predicted entities trail by 6 more.
    client->instant_replay_frame_offset = -30;
    client->instant_replay_simulation_frame_offset = 6;
    // Counted from the interpolation frame: 60 - 30 = 30 frames is 500 milliseconds. The entity of
    // the spectated player also gets the second offset, so 60 - 30 + 6 = 36 frames gives 600.
    EXPECT_EQ(brivane_simulation_get_entity_time_milliseconds(&client.simulation, remote), 500);
    EXPECT_EQ(brivane_simulation_get_entity_time_milliseconds(&client.simulation, spectated), 600);
    EXPECT_EQ(brivane_simulation_get_entity_time_milliseconds(&client.simulation, 7), -1);  // a free slot
}

TEST(Simulation, AFailedAllocationAtInitialisationLeavesNothingBehind) {
    TestGame game;
    // Initialisation and shutdown are handed over as a pair, together with the configuration that
    // the initialisation takes.
    brivane_test::expect_init_fails_cleanly(&brivane_simulation_init, &brivane_simulation_shutdown,
                                            &game.configuration);
}

TEST(Simulation, StringPoolsTravelInUpdateBlocksAndEmptyOnReset) {
    World server(Role::Server);
    World client(Role::Client);
    ASSERT_EQ(server->string_pool_count, 1);
    // The first added string gets index 1, not 0, because a pool already holds one entry when it
    // is created.
    ASSERT_EQ(brivane_string_pool_emplace(&server->string_pools[0], "ada"), 1);
    ASSERT_EQ(brivane_string_pool_emplace(&server->string_pools[0], "grace"), 2);
    brivane_bitwriter writer;
    brivane_bitwriter_init_dynamic(&writer, 0);
    // One number per string pool: how many strings the receiver already has. With 1 it knows just
    // the initial entry, so the update has to carry both added strings.
    const int32_t known[] = {1};
    ASSERT_EQ(brivane_simulation_write_string_pool_updates(&server.simulation, &writer, known), 1);
    brivane_bitwriter_flush(&writer);
    brivane_bitreader reader;
    // The reader is set up on the writer's own data, which is why the writer is shut down only
    // after the block has been read.
    brivane_bitreader_init(&reader, brivane_bitwriter_get_data(&writer), brivane_bitwriter_get_length(&writer));
    ASSERT_EQ(brivane_simulation_read_string_pool_string(&client.simulation, &reader), 1);
    brivane_bitwriter_shutdown(&writer);
    // The initial entry plus the two received strings. Indices have to match the server's, so
    // grace is again found at 2.
    EXPECT_EQ(brivane_simulation_get_string_count(&client.simulation, 0), 3);
    EXPECT_STREQ(brivane_simulation_get_string(&client.simulation, 0, 2), "grace");
    EXPECT_EQ(brivane_simulation_find_string(&client.simulation, 0, "ada"), 1);
    EXPECT_EQ(brivane_simulation_get_string(&client.simulation, 0, 3), nullptr);

    brivane_simulation_reset(&client.simulation);  // a client starts again from the empty string
    EXPECT_EQ(brivane_simulation_get_string_count(&client.simulation, 0), 1);
    EXPECT_EQ(brivane_simulation_find_string(&client.simulation, 0, "ada"), -1);

    LogCapture log;
    EXPECT_EQ(brivane_simulation_find_string(nullptr, 0, "ada"), -1);
    // The getter has two kinds of failure: a null simulation gives an empty text, while an index
    // past the end of a valid pool gave null above. Callers need to allow for both.
    EXPECT_STREQ(brivane_simulation_get_string(nullptr, 0, 0), "");
    EXPECT_EQ(brivane_simulation_get_string_count(nullptr, 0), 0);
    // There is a single pool, so index 1 is the first invalid one. It yields 0 and a log line of
    // its own, distinct from that for a null simulation.
    EXPECT_EQ(brivane_simulation_get_string_count(&client.simulation, 1), 0);
    EXPECT_EQ(LogCapture::count("Invalid simulation passed to brivane_simulation_find_string"), 1);
    EXPECT_EQ(LogCapture::count("Invalid simulation passed to brivane_simulation_get_string"), 1);
    EXPECT_EQ(LogCapture::count("Invalid simulation passed to brivane_simulation_get_string_count"), 1);
    EXPECT_EQ(LogCapture::count("Invalid string pool index (1) passed to brivane_simulation_get_string_count"), 1);
}
