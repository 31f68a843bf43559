// Loading snapshots into a simulation and interpolating between two: load flags, removals and
// creations, hash skips, type rules, teleports, scenes, the frame arithmetic across the wrap,
// loading events and merging them with predicted ones, and a steady loop that allocates nothing.
#include "brivane_frame.h"
#include "brivane_simulation.h"
#include "brivane_snapshot.h"
#include "test_support.h"
#include "test_world.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

using brivane_test::AssertCapture;
using brivane_test::Call;
using brivane_test::CallRecord;
using brivane_test::CountingAllocator;
using brivane_test::GameLimits;
using brivane_test::LogCapture;
using brivane_test::mask_of;
using brivane_test::Role;
using brivane_test::Snapshot;
using brivane_test::TestGame;
using brivane_test::World;

namespace {

// The entity flags choose what a load touches, while kServerSend is what Link builds with. It adds
// the event bit, so one snapshot holds both kinds of data, yet the tests load entities with
// link.load and events with a separate brivane_simulation_load_events call.
const uint32_t kInterpolated = BRIVANE_SNAPSHOT_LOAD_FLAGS_INTERPOLATED_ENTITIES;
const uint32_t kSimulated = BRIVANE_SNAPSHOT_LOAD_FLAGS_SIMULATED_ENTITIES;
const uint32_t kAll = BRIVANE_SNAPSHOT_LOAD_FLAGS_ALL_ENTITIES;
const uint32_t kPredictedOnly = BRIVANE_SNAPSHOT_LOAD_FLAGS_PREDICTED_ONLY;
const uint32_t kServerSend = BRIVANE_SNAPSHOT_LOAD_FLAGS_ALL_ENTITIES | BRIVANE_SNAPSHOT_LOAD_FLAGS_EVENTS;

// A server that makes snapshots of player 0's view and a client, whose local player 0 spectates
// itself, that loads them.
struct Link {
    // Both worlds get the same GameLimits, so a limit set for a test holds on either side. Each
    // world has its own game object: a value changed in server.game reaches client.game only
    // through a snapshot.
    World server;
    World client;

    // The constructor makes player 0 local to the client but does not make it join there. Tests in
    // which the client spawns or predicts before its first load call join_self_spectating(0)
    // first.
    explicit Link(const GameLimits& limits = GameLimits()) : server(Role::Server, limits), client(Role::Client, limits) {
        server.owner.players = mask_of({0});
        server->spectated_players[0] = 0;
        client.owner.players = mask_of({0});
    }

    // Spawns on the server and returns the slot. The mask is written after the spawn, so the
    // argument replaces whatever the game set from the owner. Callers count on slots being filled
    // from the lowest: the first spawn lands in slot 0 and the next in slot 1.
    int32_t spawn(int32_t type, int32_t owner, brivane_player_mask prediction_mask, uint32_t value0,
                  uint32_t value1 = 0) {
        const int32_t entity = server.game.spawn(&server.simulation, type, owner, value0, value1);
        server->entity_prediction_masks[entity] = prediction_mask;
        return entity;
    }

    // Stamps the whole and the fractional frame together so that they agree in the snapshot. The
    // function returns void because ASSERT_EQ needs that, and a failure here leaves only this
    // helper: the calling test carries on.
    void build(Snapshot& snapshot, int32_t frame) {
        server->frame = brivane_frame_int{frame};
        server->frame_dbl = brivane_frame_dbl{static_cast<double>(frame)};
        ASSERT_EQ(brivane_snapshot_build(snapshot.get(), &server.simulation, kServerSend, nullptr, 0), 1);
    }

    // The client predicts, for the entity it spawns in slot 0, one event in `frame` (the first
    // frame after its last predicted one) and merges it.
    void predict_event(int32_t frame, uint32_t value) {
        // Setting predicted_frame to frame - 1 makes `frame` a new prediction: for frame 11 it is
        // set to 10. The event itself comes from the on_simulate hook, so it is spawned while the
        // frame runs.
        client.join_self_spectating(0);
        client.owner.predicted_frame = brivane_frame_int{frame - 1};
        const int32_t instigator = client.game.spawn(&client.simulation, TestGame::kCrate, 0, 1);
        // The hook captures `this` and stays installed after the helper returns. The Link must
        // therefore not move, and a later client.simulate would spawn the event once more unless
        // the hook is replaced.
        client.game.on_simulate = [this, instigator, value](brivane_simulation* s) {
            client.game.spawn_event(s, instigator, value);
        };
        client.simulate(frame);
        // The merge enters the predicted event in event_index_by_hash, where a later event load
        // finds it. The tests that follow rely on this one entry.
        brivane_simulation_merge_predicted_events(&client.simulation);
    }

    int load(Snapshot& snapshot, uint32_t flags) {
        return brivane_simulation_load_snapshot(&client.simulation, snapshot.get(), flags, nullptr, 0);
    }

    // Slots whose entity the client game created or read in the calls so far.
    std::set<int32_t> read_slots() const {
        // Built from the EntityRead records alone. A set folds repeated reads of a slot into one,
        // so tests that care how often a slot was read use count() instead. Clearing game.calls
        // restarts the collection.
        std::set<int32_t> slots;
        for (const CallRecord& call : client.game.calls_of({Call::EntityRead})) {
            slots.insert(call.index);
        }
        return slots;
    }
    // Reads the client's copy of the state, so it shows what a load or a blend really wrote and
    // not what the server holds now.
    uint32_t value(int32_t entity, int i = 0) const { return client.game.entities[entity].values[i]; }
};

}  // namespace

// Each flag set gets a fresh Link, because entities left by an earlier load would hide what the
// next one selects. Slot 0 is predicted by the client's player and slot 1 is not, so the two slots
// tell the simulated and interpolated halves apart.
TEST(SnapshotLoading, LoadFlagsSelectTheEntities) {
    struct Case {
        uint32_t flags;
        std::set<int32_t> loaded;
    };
    const Case cases[] = {
        {kAll, {0, 1}},
        {kInterpolated, {1}},
        {kSimulated, {0}},
        {kPredictedOnly, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        Link link;
        link.spawn(TestGame::kCrate, 0, mask_of({0}), 5);     // predicted by the client's player
        link.spawn(TestGame::kMover, 1, mask_of({}), 6, 7);  // remote
        // The scene is changed before the build so that the snapshot carries 1, which differs from
        // the -1 a client keeps when its scene is not loaded.
        brivane_simulation_set_scene(&link.server.simulation, 1);
        Snapshot snapshot(&link.server.game.configuration);
        link.build(snapshot, 20);
        // The fractional frames are overwritten after the build with values that differ from each
        // other and from the whole frame 20. If the load copied the wrong field, the checks below
        // would show it.
        snapshot->interpolation_frame = brivane_frame_dbl{17.5};
        snapshot->frame_dbl = brivane_frame_dbl{20.25};
        ASSERT_EQ(link.load(snapshot, c.flags), 1);
        EXPECT_EQ(link.read_slots(), c.loaded);
        EXPECT_EQ(link.client.game.count(Call::EntityCreate), c.loaded.size());
        EXPECT_EQ(link.client.game.count(Call::SnapshotLoaded), 1u);
        // The whole frame is taken over with any of the four flag sets, unlike the fields below.
        // Interpolation frame and scene come only with the interpolated flag, and frame_dbl only
        // with the simulated one; otherwise they keep -1.0, -1 and 0.0.
        EXPECT_EQ(link.client->frame.raw_value, 20);
        const bool interpolated = (c.flags & kInterpolated) != 0;
        EXPECT_EQ(link.client->interpolation_frame.raw_value, interpolated ? 17.5 : -1.0);
        EXPECT_EQ(link.client->scene, interpolated ? 1 : -1);
        EXPECT_EQ(link.client->frame_dbl.raw_value, (c.flags & kSimulated) ? 20.25 : 0.0);
        for (int32_t entity : c.loaded) {
            EXPECT_EQ(link.value(entity), entity == 0 ? 5u : 6u);
        }
    }

    // A server loading only what someone predicts.
    Link link;
    link.spawn(TestGame::kCrate, 0, mask_of({3}), 5);
    link.spawn(TestGame::kCrate, 1, mask_of({}), 6);
    Snapshot snapshot(&link.server.game.configuration);
    link.build(snapshot, 20);
    // This world has the server role and the test gives it no local players. Slot 0 is still
    // loaded, because its mask names player 3, while slot 1 has an empty mask and stays unused
    // (-1).
    World other_server(Role::Server);
    ASSERT_EQ(brivane_simulation_load_snapshot(&other_server.simulation, snapshot.get(), kPredictedOnly, nullptr, 0), 1);
    EXPECT_EQ(other_server->entity_types[0], TestGame::kCrate);
    EXPECT_EQ(other_server->entity_types[1], -1);
}

TEST(SnapshotLoading, SimulatedLoadsMarkWhatThisPeerDoesNotSimulateAsNotLoaded) {
    Link link;
    const int32_t entity = link.spawn(TestGame::kCrate, 0, mask_of({0}), 5);
    Snapshot first(&link.server.game.configuration);
    link.build(first, 20);
    ASSERT_EQ(link.load(first, kAll), 1);
    EXPECT_EQ(brivane_simulation_is_entity_simulated(&link.client.simulation, entity), 1);

    // The server hands the entity to another player.
    link.server->entity_prediction_masks[entity] = mask_of({2});
    // The new value makes a read visible: 5 means the client's state was left alone, 9 means the
    // second snapshot was read.
    link.server.game.entities[entity].values[0] = 9;
    Snapshot second(&link.server.game.configuration);
    link.build(second, 21);
    // Clearing the calls drops the create and read of the first load, so the checks see only what
    // the second one did.
    link.client.game.calls.clear();
    ASSERT_EQ(link.load(second, kSimulated), 1);
    EXPECT_TRUE(link.read_slots().empty());
    EXPECT_EQ(link.client.game.count(Call::EntityDestroy), 0u);
    EXPECT_EQ(link.value(entity), 5u);  // state left as it was
    // The flag keeps two questions apart. The entity still has simulated state from the first
    // load, so it is neither destroyed nor overwritten, but it no longer counts as simulated,
    // because player 2 predicts it now.
    EXPECT_TRUE(link.client->entity_flags[entity] & BRIVANE_ENTITY_FLAGS_NOT_LOADED);
    EXPECT_EQ(brivane_simulation_does_entity_have_simulated_state(&link.client.simulation, entity), 1);
    EXPECT_EQ(brivane_simulation_is_entity_simulated(&link.client.simulation, entity), 0);

    ASSERT_EQ(link.load(second, kAll), 1);  // the next load that reads it clears the bit
    EXPECT_EQ(link.read_slots(), (std::set<int32_t>{entity}));
    EXPECT_FALSE(link.client->entity_flags[entity] & BRIVANE_ENTITY_FLAGS_NOT_LOADED);
    EXPECT_EQ(link.value(entity), 9u);
}

// With hashing on, an entity whose content matches what the client already holds is not read
// again. Running the same steps with the feature off shows that the skip comes from hashing and
// nothing else.
TEST(SnapshotLoading, UnchangedEntitiesAreReadOnceWithEntityHashing) {
    for (bool hashing : {true, false}) {
        SCOPED_TRACE(hashing);
        Link link;
        if (!hashing) {
            // The flag is cleared on both sides, and before the Snapshot is made from the server's
            // configuration, so that the snapshot and both worlds agree on it.
            link.server.game.configuration.feature_flags &= ~BRIVANE_FEATURE_FLAGS_ENTITY_HASHING;
            link.client.game.configuration.feature_flags &= ~BRIVANE_FEATURE_FLAGS_ENTITY_HASHING;
        }
        link.spawn(TestGame::kCrate, 1, mask_of({}), 5);
        link.spawn(TestGame::kMover, 1, mask_of({}), 6, 7);
        Snapshot snapshot(&link.server.game.configuration);
        link.build(snapshot, 20);
        ASSERT_EQ(link.load(snapshot, kAll), 1);
        ASSERT_EQ(link.load(snapshot, kAll), 1);
        // Two entities loaded twice make 4 reads without hashing. With it the second load reads
        // neither, which leaves 2.
        EXPECT_EQ(link.client.game.count(Call::EntityRead), hashing ? 2u : 4u);

        // Only slot 1 gets new content. With hashing the third load reads slot 1 alone; without it
        // slot 0 is read as well, though nothing in it changed.
        link.server.game.entities[1].values[1] = 8;  // one entity changes
        Snapshot changed(&link.server.game.configuration);
        link.build(changed, 21);
        link.client.game.calls.clear();
        ASSERT_EQ(link.load(changed, kAll), 1);
        EXPECT_EQ(link.read_slots(), (hashing ? std::set<int32_t>{1} : std::set<int32_t>{0, 1}));
        EXPECT_EQ(link.value(1, 1), 8u);
    }
}

TEST(SnapshotLoading, ATypeChangeDestroysThenCreatesThenReads) {
    Link link;
    link.spawn(TestGame::kCrate, 1, mask_of({}), 5);
    link.spawn(TestGame::kCrate, 1, mask_of({}), 6);
    Snapshot first(&link.server.game.configuration);
    link.build(first, 20);
    ASSERT_EQ(link.load(first, kAll), 1);

    // Both slots are freed before the new spawn, which takes the lowest one. To the client, slot 0
    // changes from a Crate to a Mover between the snapshots, while slot 1 simply disappears.
    brivane_simulation_destroy_entity(&link.server.simulation, 0);
    brivane_simulation_destroy_entity(&link.server.simulation, 1);
    link.spawn(TestGame::kMover, 1, mask_of({}), 7, 8);  // slot 0 again, another type; slot 1 gone
    Snapshot second(&link.server.game.configuration);
    link.build(second, 21);
    link.client.game.calls.clear();
    ASSERT_EQ(link.load(second, kAll), 1);
    // The order matters: the old entity must be gone before its slot is created as another type,
    // and the new one must exist before its bits are read. Slot 0 goes through all three steps
    // before slot 1 is destroyed. Destroy records carry -1 as their type.
    EXPECT_EQ(link.client.game.calls_of({Call::EntityDestroy, Call::EntityCreate, Call::EntityRead}),
              (std::vector<CallRecord>{{Call::EntityDestroy, 0, -1, 0},
                                       {Call::EntityCreate, 0, TestGame::kMover, 0},
                                       {Call::EntityRead, 0, TestGame::kMover, 0},
                                       {Call::EntityDestroy, 1, -1, 0}}));
    EXPECT_EQ(link.value(0, 1), 8u);
    EXPECT_EQ(link.client->entity_types[1], -1);
}

TEST(SnapshotLoading, NoLoadReadsTheBitsOfOneTypeIntoAnEntityOfAnother) {
    Link link;
    link.spawn(TestGame::kMover, 0, mask_of({0}), 7, 8);
    link.spawn(TestGame::kMover, 0, mask_of({0}), 9, 10);
    Snapshot snapshot(&link.server.game.configuration);
    link.build(snapshot, 20);
    Snapshot later(&link.server.game.configuration);
    // The values change between the two builds so that equal content cannot be the reason why no
    // blend happens below.
    link.server.game.entities[0].values[0] = 11;
    link.server.game.entities[1].values[0] = 12;
    link.build(later, 21);
    // The client holds Crates in both slots: one it predicts, one it does not.
    link.client.join_self_spectating(0);
    link.client.game.spawn(&link.client.simulation, TestGame::kCrate, 0, 1);
    link.client.game.spawn(&link.client.simulation, TestGame::kCrate, 0, 2);
    // Player 0 predicts both Movers in the snapshots. Emptying the client's own mask for slot 1
    // covers the case where the client and the snapshot disagree about who predicts the entity.
    link.client->entity_prediction_masks[1] = mask_of({});
    link.client.game.calls.clear();

    // Loads of predicted entities only never destroy, so they must leave such a slot alone.
    ASSERT_EQ(link.load(snapshot, kPredictedOnly), 1);
    ASSERT_EQ(brivane_simulation_interpolate_snapshots(&link.client.simulation, snapshot.get(), later.get(), 0.5f,
                                                       kPredictedOnly, nullptr, 0),
              1);
    // An empty list covers each way of touching the slots: a create or read would put Mover data
    // into a Crate, and a destroy is not allowed with this flag. The types and the values 1 and 2
    // must survive both calls.
    EXPECT_EQ(link.client.game.calls_of({Call::EntityDestroy, Call::EntityCreate, Call::EntityRead,
                                         Call::EntityInterpolate}),
              std::vector<CallRecord>{});
    EXPECT_EQ(link.client->entity_types[0], TestGame::kCrate);
    EXPECT_EQ(link.client->entity_types[1], TestGame::kCrate);
    EXPECT_EQ(link.value(0), 1u);
    EXPECT_EQ(link.value(1), 2u);
}

// Each case has the same Mover in snapshots a and b, and changes one condition on the server
// between the builds or on the client before the call. When no blend is possible, the client must
// end up with a's state, not b's.
TEST(SnapshotLoading, InterpolationBlendsOnlyWhatCanBeBlended) {
    struct Case {
        const char* name;
        std::function<void(Link&)> between;  // changes made on the server between a and b
        std::function<void(Link&)> tweak;    // on the client before interpolating
        bool interpolated;
        int result;
        size_t loaded_calls;
    };
    const Case cases[] = {
        {"a moving entity", [](Link&) {}, [](Link&) {}, true, 1, 1},
        {"a teleport", [](Link& l) { brivane_simulation_entity_teleported(&l.server.simulation, 0); }, [](Link&) {},
         false, 1, 1},
        {"another scene", [](Link& l) { brivane_simulation_set_scene(&l.server.simulation, 1); }, [](Link&) {}, false,
         1, 1},
        {"unchanged content",
         [](Link& l) {
             l.server.game.entities[0].values[0] = 100;
             l.server.game.entities[0].values[1] = 200;
         },
         [](Link&) {}, false, 1, 1},
        {"a failing callback", [](Link&) {}, [](Link& l) { l.client.game.fail_entity_interpolate = 0; }, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        link.spawn(TestGame::kMover, 1, mask_of({}), 100, 200);
        Snapshot a(&link.server.game.configuration);
        link.build(a, 20);
        // One value rises and the other falls, so the blend is tried in both directions. The
        // unsigned values would wrap if the falling difference were taken without care.
        link.server.game.entities[0].values[0] = 200;
        link.server.game.entities[0].values[1] = 100;
        // Runs after the new values are set, which lets the "unchanged content" case put back 100
        // and 200 so that both snapshots hold equal content.
        c.between(link);
        Snapshot b(&link.server.game.configuration);
        link.build(b, 22);
        c.tweak(link);
        const int result = brivane_simulation_interpolate_snapshots(&link.client.simulation, a.get(), b.get(), 0.25f,
                                                                    kAll, nullptr, 0);
        EXPECT_EQ(result, c.result);
        // The failing callback is still counted as called. SnapshotLoaded is not: it is called
        // once when the interpolation succeeds and not at all when it fails.
        EXPECT_EQ(link.client.game.count(Call::EntityInterpolate), c.interpolated ? 1u : 0u);
        EXPECT_EQ(link.client.game.count(Call::SnapshotLoaded), c.loaded_calls);
        if (c.result && c.interpolated) {
            // With t = 0.25 the values are 100 + 0.25 * 100 = 125 and 200 - 0.25 * 100 = 175, and
            // the frame is 20 + 0.25 * 2 = 20.5.
            EXPECT_EQ(link.value(0, 0), 125u);
            EXPECT_EQ(link.value(0, 1), 175u);
            // The hash must be cleared after a blend. If it kept the hash of a or b, a later load
            // of that snapshot could skip the entity as unchanged and leave the blended values
            // standing.
            EXPECT_EQ(link.client->entity_hashes[0], 0u);  // matches neither snapshot
            EXPECT_EQ(link.client->interpolation_frame.raw_value, 20.5);
        } else if (c.result) {
            EXPECT_EQ(link.value(0, 0), 100u);  // exactly as in a
            EXPECT_EQ(link.value(0, 1), 200u);
        }
    }
}

// A client whose world last showed an instant replay interpolates two live snapshots: which
// entities it simulates is told from the live state that snapshot a brings, so the entity its
// player predicts is left to prediction and only the other one is blended.
TEST(SnapshotLoading, InterpolationTellsSimulatedEntitiesByTheStateItLoads) {
    Link link;
    const int32_t predicted = link.spawn(TestGame::kMover, 0, mask_of({0}), 100, 200);
    const int32_t remote = link.spawn(TestGame::kMover, 1, mask_of({}), 100, 200);
    link.client.join_self_spectating(0);
    // The client spawns its own Mover first, and it must land in the same slot as the server's
    // predicted one, or the checks by slot would compare different entities.
    ASSERT_EQ(link.client.game.spawn(&link.client.simulation, TestGame::kMover, 0, 100, 200), predicted);
    Snapshot a(&link.server.game.configuration);
    link.build(a, 20);
    for (int32_t entity : {predicted, remote}) {
        link.server.game.entities[static_cast<size_t>(entity)].values[0] = 200;
    }
    Snapshot b(&link.server.game.configuration);
    link.build(b, 22);
    // Puts the client in the state an instant replay leaves behind. The snapshots are live, so
    // interpolating must set the offset back to 0, and must do so before it sorts entities into
    // simulated and interpolated.
    link.client->instant_replay_frame_offset = -3;
    link.client.game.calls.clear();
    ASSERT_EQ(brivane_simulation_interpolate_snapshots(&link.client.simulation, a.get(), b.get(), 0.5f, kInterpolated,
                                                       nullptr, 0),
              1);
    EXPECT_EQ(link.client->instant_replay_frame_offset, 0);
    const std::vector<CallRecord> blended = link.client.game.calls_of({Call::EntityInterpolate});
    ASSERT_EQ(blended.size(), 1u);
    EXPECT_EQ(blended[0].index, remote);
    // Had the predicted entity been blended too, it would read 150 like the remote one: 100 + 0.5
    // * (200 - 100). It keeps the 100 that the client spawned it with.
    EXPECT_EQ(link.value(predicted), 100u);
    EXPECT_EQ(link.value(remote), 150u);
}

TEST(SnapshotLoading, InterpolationFramesWrapAtTheEndOfTheFrameRing) {
    const double top = BRIVANE_FRAME_INDEX_COUNT;
    struct Case {
        double a_fractional;  // -1: invalid, the whole frames are used
        double b_fractional;
        int32_t a_frame;
        int32_t b_frame;
        float t;
        double expected;
    };
    // Frames live on a ring, and the blend takes the shorter way round. From top - 1 to 1 is 2
    // frames, so t = 0.5 gives top, which wraps to 0. From 1 to top - 1 is -2, so t = 1 gives -1,
    // which wraps to top - 1. With whole frames, top - 2 to 2 is 4 frames, and t = 0.75 gives top
    // + 1, which is 1.
    const Case cases[] = {
        {top - 1, 1.0, 5, 6, 0.0f, top - 1},
        {top - 1, 1.0, 5, 6, 0.5f, 0.0},
        {top - 1, 1.0, 5, 6, 1.0f, 1.0},
        {1.0, top - 1, 5, 6, 1.0f, top - 1},
        {-1.0, -1.0, BRIVANE_FRAME_INDEX_COUNT - 2, 2, 0.0f, top - 2},
        {-1.0, -1.0, BRIVANE_FRAME_INDEX_COUNT - 2, 2, 0.75f, 1.0},
        {-1.0, -1.0, BRIVANE_FRAME_INDEX_COUNT - 2, 2, 1.0f, 2.0},
    };
    Link link;
    link.spawn(TestGame::kCrate, 1, mask_of({}), 1);
    Snapshot a(&link.server.game.configuration);
    Snapshot b(&link.server.game.configuration);
    // The snapshots are built once and only their frame fields are rewritten for each case, since
    // the entity plays no part here.
    link.build(a, 5);
    link.build(b, 6);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a_fractional << " " << c.a_frame << " t " << c.t);
        for (brivane_snapshot* s : {a.get(), b.get()}) {
            const bool is_a = s == a.get();
            s->frame = brivane_frame_int{is_a ? c.a_frame : c.b_frame};
            s->interpolation_frame = brivane_frame_dbl{is_a ? c.a_fractional : c.b_fractional};
            // Both fractional fields get the same value, so one expected number serves both
            // checks. With -1.0 in them the result must come from the whole frames instead.
            s->frame_dbl = s->interpolation_frame;
        }
        ASSERT_EQ(brivane_simulation_interpolate_snapshots(&link.client.simulation, a.get(), b.get(), c.t, kAll,
                                                           nullptr, 0),
                  1);
        // Exact comparison works because each t in the table (0, 0.5, 0.75 and 1) is a binary
        // fraction and the frames are whole numbers, so nothing is rounded.
        EXPECT_EQ(link.client->interpolation_frame.raw_value, c.expected);
        EXPECT_EQ(link.client->frame_dbl.raw_value, c.expected);
    }
}

TEST(SnapshotLoading, EventsMergeWithTheEventsTheClientPredicted) {
    Link link;
    link.predict_event(11, 5);  // the client predicts an event in frame 11 ...
    // ... which the server spawns too, with another one.
    link.server.game.on_simulate = [&](brivane_simulation* s) {
        link.server.game.spawn_event(s, -1, 5);
        link.server.game.spawn_event(s, -1, 6);
    };
    link.server.simulate(11);
    // Marks the server's first event as predicted by player 0, the client's own player. The second
    // event keeps its mask, which the check for an empty mask below relies on.
    link.server->event_prediction_masks[0] = mask_of({0});
    Snapshot snapshot(&link.server.game.configuration);
    link.build(snapshot, 11);
    link.client.game.calls.clear();

    ASSERT_EQ(brivane_simulation_load_events(&link.client.simulation, snapshot.get(), 0), 1);
    // An event's identity is known only after it has been read, so each one is first read into a
    // free slot. The first event (5) goes to slot 1, matches the predicted event in slot 0, is
    // read into that slot, and slot 1 is freed. The second (6) matches nothing and stays in slot
    // 1. The instigators differ (-1 on the server, an entity on the client), yet the events match.
    EXPECT_EQ(link.client.game.calls_of({Call::EventCreate, Call::EventRead, Call::EventDestroy}),
              (std::vector<CallRecord>{{Call::EventCreate, 1, TestGame::kSound, 0},
                                       {Call::EventRead, 1, TestGame::kSound, 0},
                                       {Call::EventRead, 0, TestGame::kSound, 0},
                                       {Call::EventDestroy, 1, -1, 0},
                                       {Call::EventCreate, 1, TestGame::kSound, 0},
                                       {Call::EventRead, 1, TestGame::kSound, 0}}));
    // The merged event keeps its PREDICTED flag and gains CONFIRMED. The event that came only from
    // the server never has PREDICTED.
    EXPECT_EQ(link.client->event_instance_flags[0],
              static_cast<uint32_t>(BRIVANE_EVENT_INSTANCE_FLAGS_PREDICTED | BRIVANE_EVENT_INSTANCE_FLAGS_HASHED |
                                    BRIVANE_EVENT_INSTANCE_FLAGS_CONFIRMED));
    EXPECT_EQ(link.client->event_instance_flags[1],
              static_cast<uint32_t>(BRIVANE_EVENT_INSTANCE_FLAGS_HASHED | BRIVANE_EVENT_INSTANCE_FLAGS_CONFIRMED));
    EXPECT_EQ(link.client.game.events[1].value, 6u);
    EXPECT_EQ(link.client->event_spawn_frames[1].raw_value, 11);
    EXPECT_EQ(link.client->event_prediction_masks[1].words[0], 0u);
    EXPECT_EQ(brivane_hash_table_count(&link.client->event_index_by_hash), 2);

    // Loading the same events again finds both entered.
    link.client.game.calls.clear();
    ASSERT_EQ(brivane_simulation_load_events(&link.client.simulation, snapshot.get(), 0), 1);
    // Both events are again read into a temporary slot, recognised by their hash and dropped from
    // that slot. That makes two creates and two destroys, and the table does not grow.
    EXPECT_EQ(link.client.game.count(Call::EventCreate), 2u);
    EXPECT_EQ(link.client.game.count(Call::EventDestroy), 2u);
    EXPECT_EQ(brivane_hash_table_count(&link.client->event_index_by_hash), 2);
}

// The three failures strike at successive stages: finding a slot, reading into it and hashing the
// result. In each the load returns 0, and the event the client predicted must stay in the table.
TEST(SnapshotLoading, EventLoadsFailWhenTheWorldCannotTakeThem) {
    struct Case {
        const char* name;
        int32_t client_events;
        void (*tweak)(TestGame&);
        const char* sentence;  // NULL: none
        int32_t events_left;
    };
    const Case cases[] = {
        {"no free slot", 1, [](TestGame&) {},
         "Failed to load event from snapshot because the maximum number of events are already in use", 1},
        {"a failing read", 2, [](TestGame& g) { g.fail_event_read = 1; }, nullptr, 2},
        {"an identity that cannot be computed", 2, [](TestGame& g) { g.fail_event_hash = 1; },
         "Failed to load event (Sound) from snapshot because it could not be hashed", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GameLimits limits;
        // The limit decides which stage is reached. With 1 slot the predicted event already fills
        // the table; with 2 the load gets slot 1, the index at which the other two cases make the
        // callback fail.
        limits.max_events = c.client_events;
        Link link(limits);
        link.predict_event(11, 5);
        // The value 6 differs from the predicted 5, so this event cannot be taken for the
        // predicted one and needs a slot of its own.
        link.server.game.spawn_event(&link.server.simulation, -1, 6);
        Snapshot snapshot(&link.server.game.configuration);
        link.build(snapshot, 11);
        // The failure is switched on after the snapshot is built, and the captures start after
        // that, so they see only what the load itself reports.
        c.tweak(link.client.game);
        LogCapture log(BRIVANE_LOG_LEVEL_ERROR);
        AssertCapture asserts;
        EXPECT_EQ(brivane_simulation_load_events(&link.client.simulation, snapshot.get(), 0), 0);
        EXPECT_EQ(LogCapture::lines().size(), c.sentence ? 1u : 0u);
        if (c.sentence) {
            EXPECT_EQ(LogCapture::count(c.sentence), 1);
        }
        // Counts occupied slots. After a failed read the half-loaded event still holds its slot (2
        // used), while after a failed hash it has been removed again (1 used).
        int32_t used = 0;
        for (int32_t e = 0; e < c.client_events; e++) {
            used += link.client->event_types[e] >= 0 ? 1 : 0;
        }
        EXPECT_EQ(used, c.events_left);
        EXPECT_EQ(brivane_hash_table_count(&link.client->event_index_by_hash), 1);  // only the predicted one
        EXPECT_EQ(AssertCapture::count(), 0u);
    }
}

// The last argument of the event load picks a half: 0 takes the events that the spectated player
// did not predict, 1 takes those it did. Here player 2 is spectated and predicts only the event
// with value 5.
TEST(SnapshotLoading, ReplayPlaybackSplitsEventsByTheSpectatedPlayer) {
    Link link;
    link.server.game.spawn_event(&link.server.simulation, -1, 5);
    link.server.game.spawn_event(&link.server.simulation, -1, 6);
    link.server->event_prediction_masks[0] = mask_of({2});
    Snapshot snapshot(&link.server.game.configuration);
    link.build(snapshot, 30);  // both spawned for frame 1
    link.client.owner.replay_playing = true;
    link.client.owner.replay_spectated_player = 2;
    // The simulation runs 3.7 frames ahead of interpolation, of which 3 whole frames count. The
    // predicted event, spawned for frame 1, moves to 1 - 3 = -2, which wraps to
    // BRIVANE_FRAME_INDEX_COUNT - 2. The other event keeps frame 1.
    link.client.owner.interpolation_frame = brivane_frame_dbl{100.0};
    link.client.owner.simulation_frame = brivane_frame_dbl{103.7};

    ASSERT_EQ(brivane_simulation_load_events(&link.client.simulation, snapshot.get(), 0), 1);
    EXPECT_EQ(link.client.game.events[0].value, 6u);  // only the event nobody spectated predicts
    EXPECT_EQ(link.client->event_spawn_frames[0].raw_value, 1);
    EXPECT_EQ(link.client->event_types[1], -1);
    ASSERT_EQ(brivane_simulation_load_events(&link.client.simulation, snapshot.get(), 1), 1);
    EXPECT_EQ(link.client.game.events[1].value, 5u);
    EXPECT_EQ(link.client->event_spawn_frames[1].raw_value, BRIVANE_FRAME_INDEX_COUNT - 2);  // moved by -3 frames
    EXPECT_EQ(link.client->event_types[2], -1);
}

// Frames of a server and a client as their owners will run them, over and over: nothing may be
// allocated once the first frames have sized the input records (the saved inputs' 8 included).
TEST(SnapshotLoading, SteadyFramesAllocateNothing) {
    // Declared before everything that allocates, so it is destroyed last and is still there when
    // the others release their memory.
    CountingAllocator allocator;
    Link link;
    link.client.join_self_spectating(0);
    link.client.owner.predicted_frame = brivane_frame_int{0};
    link.spawn(TestGame::kMover, 0, mask_of({0}), 1, 2);
    link.spawn(TestGame::kCrate, 1, mask_of({}), 3);
    // The two snapshots take turns: in frame 5 ring[1] is built anew and ring[0] still holds frame
    // 4. The client reads the newest one through the copy in `view`.
    Snapshot ring[2] = {Snapshot(&link.server.game.configuration), Snapshot(&link.server.game.configuration)};
    Snapshot view(&link.server.game.configuration);
    Snapshot render(&link.client.game.configuration);
    brivane_saved_inputs inputs;
    brivane_saved_inputs_init(&inputs, 8, &link.server.game.configuration);
    link.server.game.on_simulate = [&](brivane_simulation* s) {
        // A short-lived entity and event every frame.
        const int32_t spark = link.server.game.spawn(s, TestGame::kCrate, -1, 9);
        link.server.game.spawn_event(s, spark, static_cast<uint32_t>(s->frame.raw_value));
        brivane_simulation_destroy_entity(s, spark);
        // Gives the Mover new content in every frame. With equal content its blend would be
        // skipped, and the check on EntityInterpolate at the end would fail.
        link.server.game.entities[0].values[0] = static_cast<uint32_t>(s->frame.raw_value);
    };
    link.client.game.on_simulate = [&](brivane_simulation* s) {
        link.client.game.spawn_event(s, 0, static_cast<uint32_t>(s->frame.raw_value));
    };
    uint64_t allocations_after_warm_up = 0;
    for (int32_t frame = 1; frame <= 40; frame++) {
        // Reallocations are added to the count, here and at the end, because a buffer that grows
        // in place of a new one would otherwise go unnoticed.
        if (frame == 10) {  // every input record, here and in the snapshots, has grown once by now
            allocations_after_warm_up = CountingAllocator::state().allocations + CountingAllocator::state().reallocations;
        }
        brivane_bitwriter* input = brivane_saved_inputs_insert(&inputs, brivane_frame_int{frame}, brivane_frame_dbl{frame - 2.0});
        brivane_bitwriter_write_uint32(input, static_cast<uint32_t>(frame) & 0xFF, 0xFF);
        // The flush finishes the record before brivane_saved_inputs_get hands the same frame's
        // input to the server.
        brivane_bitwriter_flush(input);
        brivane_simulation_set_input(&link.server.simulation, 0, brivane_saved_inputs_get(&inputs, brivane_frame_int{frame}));
        link.server.simulate(frame);
        // Events older than a frame expire.
        for (int32_t e = 0; e < link.server->shared_configuration->max_events; e++) {
            // The hook adds one event per frame, so without this the event slots would fill up. An
            // event from frame 4 is still there in frame 5 and goes in frame 6, where the
            // difference is 2. It is therefore in two successive snapshots, and the client loads
            // it twice.
            if (link.server->event_types[e] >= 0 && brivane_frame_int_diff(link.server->frame, link.server->event_spawn_frames[e]) > 1) {
                brivane_simulation_destroy_event(&link.server.simulation, e);
            }
        }
        Snapshot& newest = ring[frame % 2];
        Snapshot& older = ring[(frame + 1) % 2];
        ASSERT_EQ(brivane_snapshot_build(newest.get(), &link.server.simulation, kServerSend, nullptr, 0), 1);
        ASSERT_EQ(brivane_simulation_load_snapshot(&link.server.simulation, newest.get(), kPredictedOnly, nullptr, 0), 1);
        brivane_snapshot_copy(view.get(), newest.get());

        // In frame 1 the older snapshot has not been built yet, so there is nothing to interpolate
        // from.
        if (frame > 1) {
            ASSERT_EQ(brivane_simulation_interpolate_snapshots(&link.client.simulation, older.get(), view.get(), 0.5f,
                                                               kAll, nullptr, 0),
                      1);
        }
        ASSERT_EQ(brivane_simulation_load_events(&link.client.simulation, view.get(), 0), 1);
        // Simulated state is reset to the server's frame before the client predicts one frame
        // beyond it. Events are loaded first, and those spawned by the prediction are merged
        // afterwards.
        ASSERT_EQ(brivane_simulation_load_snapshot(&link.client.simulation, view.get(), kSimulated, nullptr, 0), 1);
        link.client.simulate(frame + 1);
        brivane_simulation_merge_predicted_events(&link.client.simulation);
        // Moved on only after the frame has been simulated and merged, so that the next round's
        // frame again counts as one not yet predicted.
        link.client.owner.predicted_frame = brivane_frame_int{frame + 1};
        ASSERT_EQ(brivane_snapshot_build(render.get(), &link.client.simulation, kSimulated, nullptr, 0), 1);
        // Frees each event slot on the client, whichever side the event came from, so that the
        // next round starts with an empty table and cannot run out of slots.
        for (int32_t e = 0; e < link.client->shared_configuration->max_events; e++) {
            if (link.client->event_types[e] >= 0) {
                brivane_simulation_destroy_event(&link.client.simulation, e);
            }
        }
    }
    EXPECT_EQ(CountingAllocator::state().allocations + CountingAllocator::state().reallocations,
              allocations_after_warm_up);
    // Guards against a hollow pass: a loop that never blended an entity or created an event would
    // allocate nothing either.
    EXPECT_GT(link.client.game.count(Call::EntityInterpolate), 0u);
    EXPECT_GT(link.client.game.count(Call::EventCreate), 0u);
    brivane_saved_inputs_shutdown(&inputs);
}
