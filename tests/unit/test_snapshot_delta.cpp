// Snapshot deltas: the exact bits of the cases the format spells out, round trips of whole worlds
// with and without a base, dormancy, removals, event and input timing, interpolation offsets at
// several tick rates, and hostile bits that the reader must refuse with a log line.
#include "brivane_frame.h"
#include "brivane_player_mask.h"
#include "brivane_registry.h"
#include "test_delta.h"
#include "test_support.h"
#include "test_world.h"

#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using brivane_test::AssertCapture;
using brivane_test::binary;
using brivane_test::CommonTest;
using brivane_test::crates_are_common;
using brivane_test::DeltaBits;
using brivane_test::DeltaCaches;
using brivane_test::entity_bits;
using brivane_test::GameLimits;
using brivane_test::LogCapture;
using brivane_test::mask_of;
using brivane_test::read_delta;
using brivane_test::Role;
using brivane_test::Server;
using brivane_test::Snapshot;
using brivane_test::TestGame;
using brivane_test::World;
using brivane_test::write_delta;
using brivane_test::WriteDeltaCounter;

namespace {

// The flags decide which sections and records a delta holds, yet none of its bits name them. The
// reader has to be given the same flags as the writer, or it would take the bits of one section
// for those of another.
const uint32_t kDormancy = BRIVANE_SNAPSHOT_DELTA_FLAGS_DORMANCY;
const uint32_t kInputs = BRIVANE_SNAPSHOT_DELTA_FLAGS_INPUTS;
const uint32_t kOffsets = BRIVANE_SNAPSHOT_DELTA_FLAGS_INTERPOLATION_OFFSETS;
// Has the interpolation offsets but not kInputs, so a delta written with it carries interpolation
// frames without the inputs they belong to.
const uint32_t kReplayRecord = BRIVANE_SNAPSHOT_DELTA_FLAGS_ALL_SPECTATED |
                               BRIVANE_SNAPSHOT_DELTA_FLAGS_INTERPOLATION_OFFSETS |
                               BRIVANE_SNAPSHOT_DELTA_FLAGS_NO_SIMULATED_PLAYERS;

// Field widths of the test game's configuration: 4 players, 8 entities and events, 2 entity types,
// 2 scenes.
const std::string kNoReplay = "0";
// An index in int[-1, 7] has nine possible values, so it takes 4 bits and is stored plus one: -1
// is binary(0, 4) and slot 2 is binary(3, 4). The leading 0 is the same bit that opens a record
// whose index is not the expected one, so closing a section costs 5 bits.
const std::string kTerminator = "0" + binary(0, 4);  // bit 0, int[-1, 7] -1
const std::string kEventsEnd = "0";

std::string bit(bool value) { return value ? "1" : "0"; }

// Taken from the built snapshot instead of being written out as 0 or 1, so the expected strings
// follow whatever the build recorded for the entity.
std::string teleported(const brivane_snapshot* snapshot, int32_t entity) {
    return bit((snapshot->entity_flags[entity] & BRIVANE_ENTITY_FLAGS_TELEPORTED) != 0);
}

// What a receiver must hold of each entity after a read: type, owner, the header flags, bits.
void expect_entities_as_sent(const brivane_snapshot* read, const brivane_snapshot* sent) {
    // Other flags are masked off, because only these two are compared between the ends. Prediction
    // is left out here and checked by the tests that care about it.
    const uint32_t header = BRIVANE_ENTITY_FLAGS_DORMANT | BRIVANE_ENTITY_FLAGS_TELEPORTED;
    for (int32_t i = 0; i < sent->shared_configuration->max_entities; i++) {
        SCOPED_TRACE("entity " + std::to_string(i));
        EXPECT_EQ(read->entity_types[i], sent->entity_types[i]);
        // A negative type marks an empty slot. The types were compared just above, so an entity
        // the reader put into a slot that was empty on the sender is still caught; the remaining
        // fields of an empty slot are not looked at.
        if (sent->entity_types[i] < 0) {
            continue;
        }
        EXPECT_EQ(read->entity_owners[i], sent->entity_owners[i]);
        EXPECT_EQ(read->entity_flags[i] & header, sent->entity_flags[i] & header);
        // Compares the payloads bit for bit but not where they lie: entity_offsets may differ
        // between the two snapshots, since a reader can place copied entities and received ones in
        // an order of its own.
        EXPECT_EQ(entity_bits(read, i), entity_bits(sent, i));
        // The hash of what the receiver holds, whether it was computed or taken from the base.
        uint64_t hash = 0;
        // Recomputed from the reader's own snapshot, not compared with the sender's hash. The
        // prediction mask is part of the hash, and the ends can hold different masks: a sender's
        // mask of player 0 alone becomes a mask of all players on a receiver that simulates player
        // 0.
        EXPECT_EQ(brivane_snapshot_calculate_entity_hash(read, i, &hash), 1);
        EXPECT_EQ(read->entity_hashes[i], hash);
    }
}

}  // namespace

TEST(SnapshotDelta, TheEmptyWorldWithoutABaseIsSeventeenBits) {
    Server server;
    Snapshot snapshot(server.configuration());
    server.build(snapshot.get(), 10);
    const DeltaBits delta = server.write(snapshot.get(), nullptr, 0);
    ASSERT_EQ(delta.result, 1);
    // int[0, 4] 0, no replay, int[-1, 2] -1, two terminators, the events' end bit.
    EXPECT_EQ(delta.text(), "000" + kNoReplay + "00" + kTerminator + kTerminator + kEventsEnd);
    // 3 bits of player count, 1 of replay, 2 of scene, 5 for each of the two terminators and 1 for
    // the events: 3 + 1 + 2 + 5 + 5 + 1 = 17.
    EXPECT_EQ(delta.length, 17u);

    Snapshot read(server.configuration());
    uint64_t position = 0;
    ASSERT_EQ(read_delta(read.get(), delta, 10, nullptr, 0, &position), 1);
    EXPECT_EQ(position, 17u);
    // The frame number is not among the 17 bits. It comes from the argument given to read_delta,
    // so the caller has to know a delta's frame before reading it.
    EXPECT_EQ(read->frame.raw_value, 10);
    EXPECT_EQ(read->scene, -1);
    EXPECT_EQ(read->data_length_bits, 0u);
}

TEST(SnapshotDelta, RecordsCostWhatTheFormatSays) {
    // Each case: the base's world (frame 10) and the snapshot's (frame 11), and the bits of the
    // per-client section's records.
    struct Case {
        const char* name;
        uint32_t flags;
        // Runs on a fresh server before the base is built at frame 10.
        std::function<void(Server&)> before;  // the base's world
        // Runs on the same server once the base is built, so it holds only what differs at frame
        // 11; an empty function means the world did not change.
        std::function<void(Server&)> after;   // changes for the snapshot
        // A function and not a fixed string, because the teleported bit can be known only after
        // the snapshot has been built.
        std::function<std::string(const brivane_snapshot* snapshot, const brivane_snapshot* base)> records;
    };
    // A record opens with 1 if its index is the expected one, or with 0 and the index in 4 bits.
    // Next, 1 means the header is as in the base, while 0 is followed by an owner bit, a type bit
    // and the flags. Last, the payload has 1 and its new value, or 0 if unchanged. The first case
    // thus costs 1 + 1 + 1 + 16 = 19 bits.
    const Case cases[] = {
        {"an unchanged header with a changed payload: index, header, payload",
         0,
         [](Server& s) { s.crate(5); },
         [](Server& s) { s.set(0, 6); },
         [](const brivane_snapshot*, const brivane_snapshot*) { return "1" + std::string("1") + "1" + binary(6, 16); }},
        {"a new entity in an empty base slot carries flags, owner and type",
         0,
         [](Server&) {},
         [](Server& s) { s.crate(6); },
         [](const brivane_snapshot* snapshot, const brivane_snapshot*) {
             // No base entity expected: the index in full; dormant 0, predicted 0, teleported; no
             // owner; type Crate; the full form.
             return "0" + binary(1, 4) + "00" + teleported(snapshot, 0) + "0" + "0" + binary(6, 16);
         }},
        {"a changed owner", 0, [](Server& s) { s.crate(5, 1); },
         [](Server& s) { s.simulation.entity_owners[0] = 2; },
         [](const brivane_snapshot* snapshot, const brivane_snapshot*) {
             // Header changed; owner differs, type equal; flags; owner 2; payload unchanged.
             return "1" + std::string("0") + "0" + "1" + "00" + teleported(snapshot, 0) + "1" + binary(2, 2) + "0";
         }},
        {"an entity gone that was not dormant in the base leaves nothing", kDormancy,
         [](Server& s) { s.crate(5); },
         [](Server& s) { brivane_simulation_destroy_entity(&s.simulation, 0); },
         [](const brivane_snapshot*, const brivane_snapshot*) { return std::string(); }},
        {"an entity gone that was dormant in the base: index bits and a single 0", kDormancy,
         [](Server& s) {
             // What silence means depends on the base. An ordinary base entity without a record is
             // gone, but a dormant one without a record is unchanged. The removal of a dormant
             // entity must therefore be written out, here as index 0 (stored as 1) and a presence
             // bit of 0, 6 bits in all.
             s.crate(5);
             s.dormant(0, true);
         },
         [](Server& s) { brivane_simulation_destroy_entity(&s.simulation, 0); },
         [](const brivane_snapshot*, const brivane_snapshot*) { return "0" + binary(1, 4) + "0"; }},
        {"a dormant entity unchanged since its dormant base costs nothing", kDormancy,
         [](Server& s) {
             // The receiver fills this slot by copying it from its base, so the round trip below
             // must still find the crate although the delta holds no record of it.
             s.crate(5);
             s.dormant(0, true);
         },
         [](Server&) {},
         [](const brivane_snapshot*, const brivane_snapshot*) { return std::string(); }},
        {"a dormant base entity that changed: index in full, presence, header, payload", kDormancy,
         [](Server& s) {
             s.crate(5);
             s.dormant(0, true);
         },
         [](Server& s) {
             // Waking the crate changes its flags, so the header bit is 0 even though owner and
             // type stay equal. With the new payload the record takes 5 + 1 + 1 + 2 + 3 + 1 + 16 =
             // 29 bits.
             s.set(0, 7);
             s.dormant(0, false);
         },
         [](const brivane_snapshot* snapshot, const brivane_snapshot*) {
             return "0" + binary(1, 4) + "1" + "0" + "1" + "1" + "00" + teleported(snapshot, 0) + "1" + binary(7, 16);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        Snapshot base(server.configuration());
        Snapshot snapshot(server.configuration());
        c.before(server);
        server.build(base.get(), 10);
        c.after(server);
        server.build(snapshot.get(), 11);
        // The part around the records is 14 bits long: 1 for the mask, 1 for the replay, 1 for the
        // scene, 5 + 5 for the terminators and 1 for the events. A case whose records string is
        // empty must give exactly those 14.
        const DeltaBits delta = server.write(snapshot.get(), base.get(), c.flags);
        ASSERT_EQ(delta.result, 1);
        // Mask, replay and scene as the base's, no common entity, the records, no events.
        EXPECT_EQ(delta.text(), "0" + kNoReplay + "0" + kTerminator + c.records(snapshot.get(), base.get()) +
                                    kTerminator + kEventsEnd);

        // The receiver's base is itself read from a delta, not borrowed from the server. If the
        // writer relied on something in its base that no delta carried, the two bases would differ
        // and the comparison at the end of the loop could show it.
        Snapshot client_base(server.configuration());
        Snapshot read(server.configuration());
        ASSERT_EQ(read_delta(client_base.get(), server.write(base.get(), nullptr, c.flags), 10, nullptr, c.flags), 1);
        ASSERT_EQ(read_delta(read.get(), delta, 11, client_base.get(), c.flags), 1);
        expect_entities_as_sent(read.get(), snapshot.get());
    }
}

TEST(SnapshotDelta, DormantEntitiesAreCopiedFromTheBaseWithoutAskingTheGame) {
    Server server;
    for (uint32_t v = 0; v < 6; v++) {
        server.crate(100 + v);
        server.dormant(static_cast<int32_t>(v), true);
    }
    // Gives one of the untouched crates an owner, so that the copied fields compared further down
    // include an owner other than none.
    server.simulation.entity_owners[3] = 1;
    Snapshot base(server.configuration());
    Snapshot snapshot(server.configuration());
    server.build(base.get(), 20);
    // Entity 2 gets both a new value and a cleared dormant flag; the other five are left exactly
    // as the base holds them.
    server.set(2, 999);
    server.dormant(2, false);
    server.build(snapshot.get(), 21);

    Snapshot client_base(server.configuration());
    ASSERT_EQ(read_delta(client_base.get(), server.write(base.get(), nullptr, kDormancy), 20, nullptr, kDormancy), 1);
    DeltaBits delta;
    {
        // The block limits the counter to this one write, so the reads that follow do not run
        // under it. A counter made later starts again from zero, which is why the second one can
        // expect 6 and not 7.
        WriteDeltaCounter counter(&server.game.configuration);
        delta = server.write(snapshot.get(), base.get(), kDormancy);
        // With entity hashing only the changed entity reaches the game.
        EXPECT_EQ(WriteDeltaCounter::count(), 1);
    }
    ASSERT_EQ(delta.result, 1);
    // Only entity 2's record: index in full (no entity is expected), presence, header, payload.
    EXPECT_EQ(delta.text(), "0" + kNoReplay + "0" + kTerminator + "0" + binary(3, 4) + "1" + "0" + "1" + "1" + "00" +
                                teleported(snapshot.get(), 2) + "1" + binary(999, 16) + kTerminator + kEventsEnd);

    Snapshot read(server.configuration());
    ASSERT_EQ(read_delta(read.get(), delta, 21, client_base.get(), kDormancy), 1);
    expect_entities_as_sent(read.get(), snapshot.get());
    // Entity 2 is left out because it arrives as a record. The others are compared with the
    // client's own base, not with the server's snapshot, since fields such as the prediction masks
    // may differ between the two ends.
    for (int32_t i : {0, 1, 3, 4, 5}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read->entity_flags[i], client_base->entity_flags[i]);
        EXPECT_EQ(read->entity_hashes[i], client_base->entity_hashes[i]);
        EXPECT_EQ(read->entity_owners[i], client_base->entity_owners[i]);
        EXPECT_EQ(read->entity_prediction_masks[i].words[0], client_base->entity_prediction_masks[i].words[0]);
        EXPECT_EQ(read->entity_send_masks[i].words[0], client_base->entity_send_masks[i].words[0]);
        EXPECT_EQ(read->entity_types[i], client_base->entity_types[i]);
        EXPECT_EQ(entity_bits(read.get(), i), entity_bits(client_base.get(), i));
    }

    // Without entity hashing the game is asked, answers unchanged, and the records are taken back.
    server.game.configuration.feature_flags &= ~BRIVANE_FEATURE_FLAGS_ENTITY_HASHING;
    WriteDeltaCounter counter(&server.game.configuration);
    const DeltaBits unhashed = server.write(snapshot.get(), base.get(), kDormancy);
    EXPECT_EQ(WriteDeltaCounter::count(), 6);
    EXPECT_EQ(unhashed, delta);
}

TEST(SnapshotDelta, APlayerMaskLikeTheBaseCostsOneBitAndSpectatingComparesWithTheBase) {
    Server server;
    Snapshot base(server.configuration());
    Snapshot snapshot(server.configuration());
    server.build(base.get(), 10);
    server.build(snapshot.get(), 11);
    // The masks are set by hand after the build, the same in both snapshots. Each player in the
    // mask needs a spectated player as well, because the delta has an entry for each of them.
    for (brivane_snapshot* s : {base.get(), snapshot.get()}) {
        s->player_mask = mask_of({0, 2});
        s->spectated_players[0] = 3;
        s->spectated_players[2] = 2;
    }
    // The part after the mask and the spectating bits when the base is given: replay, scene, two
    // terminators and the events' end, 13 bits that stay the same in both comparisons against the
    // base.
    const std::string rest = kNoReplay + "0" + kTerminator + kTerminator + kEventsEnd;
    // The same mask: one bit; both players spectate as in the base.
    EXPECT_EQ(server.write(snapshot.get(), base.get(), 0).text(), "0" + std::string("0") + "0" + rest);
    // Player 0 changes whom it spectates.
    snapshot->spectated_players[0] = 1;
    // One bit says that the choice changed, then player 1 follows in the 2 bits that four players
    // need. Player 2 keeps its single 0, so the change makes the delta 2 bits longer.
    EXPECT_EQ(server.write(snapshot.get(), base.get(), 0).text(), "0" + ("1" + binary(1, 2)) + "0" + rest);
    // Without a base the reference is the player itself: 0 spectates 1, 2 itself.
    const DeltaBits whole = server.write(snapshot.get(), nullptr, 0);
    EXPECT_EQ(whole.text(), binary(2, 3) + binary(0, 2) + binary(2, 2) + ("1" + binary(1, 2)) + "0" + kNoReplay + "00" +
                                kTerminator + kTerminator + kEventsEnd);
    Snapshot read(server.configuration());
    ASSERT_EQ(read_delta(read.get(), whole, 11, nullptr, 0), 1);
    EXPECT_EQ(read->player_mask.words[0], mask_of({0, 2}).words[0]);
    EXPECT_EQ(read->spectated_players[0], 1);
    // Player 1 is not in the mask, so no bits speak of it and the reader leaves its entry at -1.
    EXPECT_EQ(read->spectated_players[1], -1);
    EXPECT_EQ(read->spectated_players[2], 2);
}

TEST(SnapshotDelta, SceneAndInstantReplayStateTravel) {
    Server server;
    Snapshot base(server.configuration());
    Snapshot snapshot(server.configuration());
    server.build(base.get(), 100);
    server.build(snapshot.get(), 101);
    snapshot->scene = 1;
    // Travels as a whole frame, not as an offset: 101 - 30 = 71, stored as 72 because the range
    // starts at -1. The reader turns it back into -30 with the frame number it was given, so
    // reading with another frame would give another offset.
    snapshot->instant_replay_frame_offset = -30;
    snapshot->instant_replay_context_entity_index = 5;
    snapshot->instant_replay_index = 0;
    snapshot->instant_replay_simulation_frame_offset = 12;
    // Replayed frame 71 in 29 bits, context changed (int[-1, 7] 5), saved replay changed (int[-1,
    // 0] 0), simulation offset int[0, 12] 12 in 4 bits; then the scene changed, int[-1, 2] 1.
    const std::string replay =
        "1" + binary(72, 29) + "1" + binary(6, 4) + "1" + binary(1, 1) + binary(12, 4) + "1" + binary(2, 2);
    for (uint32_t flags : {0u, kReplayRecord}) {
        SCOPED_TRACE(flags);
        const DeltaBits delta = server.write(snapshot.get(), base.get(), flags);
        ASSERT_EQ(delta.result, 1);
        // Compares the front of the delta only: the mask's single 0 and the 44 bits of replay and
        // scene. What comes after them depends on the flags, so the two passes could not share one
        // full string.
        EXPECT_EQ(delta.text().substr(0, 1 + replay.size()), "0" + replay);
        Snapshot read(server.configuration());
        // The sender's base serves the reader directly here. The world has no entities, so there
        // is nothing in which a received base would have to differ.
        ASSERT_EQ(read_delta(read.get(), delta, 101, base.get(), flags), 1);
        EXPECT_EQ(read->scene, 1);
        EXPECT_EQ(read->instant_replay_frame_offset, -30);
        EXPECT_EQ(read->instant_replay_context_entity_index, 5);
        EXPECT_EQ(read->instant_replay_index, 0);
        EXPECT_EQ(read->instant_replay_simulation_frame_offset, 12);
        // The reader keeps the flags it was called with in the snapshot, so they can be looked up
        // later although the bits do not hold them.
        EXPECT_EQ(read->delta_flags, flags);
    }
}

TEST(SnapshotDelta, ReliableEventsCarryTheirAge) {
    Server server;
    const int32_t alarm = brivane_registry_register_event(server.game.registry, "Alarm", 0x2002,
                                                          BRIVANE_EVENT_FLAGS_RELIABLE);
    // The expected bits below count on this index. With the sound at 0 and the alarm at 1, an
    // event type fits in 1 bit; another registration order would turn the type bits round.
    ASSERT_EQ(alarm, 1);
    Snapshot base(server.configuration());
    Snapshot snapshot(server.configuration());
    // Built before any event is spawned, so all four events are new to the base as far as its
    // contents go. Only the spawn frames set below decide which of them are sent.
    server.build(base.get(), 90);
    for (uint32_t value : {11u, 12u, 13u, 14u}) {
        const int32_t e = brivane_simulation_spawn_event(&server.simulation, value == 14 ? TestGame::kSound : alarm, -1);
        // The index returned by the spawn is also the slot in which the test game keeps the
        // event's value, so the two must be filled together for the payload to be found when the
        // snapshot is built.
        server.game.events[static_cast<size_t>(e)] = {true, value == 14 ? TestGame::kSound : alarm, value};
    }
    server.build(snapshot.get(), 100);
    // The ages are counted back from frame 100. The base is at frame 90, so an alarm's age lies in
    // int[1, 10] and takes 4 bits: frame 97 is age 3, stored as 2. An alarm sent as \"now\" needs
    // just one bit and no age.
    snapshot->event_spawn_frames[0] = brivane_frame_int{100};  // now
    snapshot->event_spawn_frames[1] = brivane_frame_int{97};   // three frames ago
    snapshot->event_spawn_frames[2] = brivane_frame_int{90};   // at the base's frame: not sent again
    snapshot->event_spawn_frames[3] = brivane_frame_int{95};   // not reliable: no age
    const DeltaBits delta = server.write(snapshot.get(), base.get(), 0);
    ASSERT_EQ(delta.result, 1);
    // Presence, type (1 bit), predicted, then for alarms "now" or int[1, 10] age.
    const std::string events = "1" + binary(1, 1) + "0" + "1" + binary(11, 16) + "1" + binary(1, 1) + "0" + "0" +
                               binary(2, 4) + binary(12, 16) + "1" + binary(0, 1) + "0" + binary(14, 16) + "0";
    EXPECT_EQ(delta.text(), "0" + kNoReplay + "0" + kTerminator + kTerminator + events);

    Snapshot read(server.configuration());
    ASSERT_EQ(read_delta(read.get(), delta, 100, base.get(), 0), 1);
    // The reader packs what it gets into the first slots, so its third event is the fourth one
    // sent, after the alarm of frame 90 was left out. The sound carries no age and is therefore
    // dated to the snapshot's own frame, 100 and not 95.
    const int32_t expected_spawns[] = {100, 97, 100};
    const int32_t expected_types[] = {alarm, alarm, TestGame::kSound};
    for (int32_t e = 0; e < 3; e++) {
        EXPECT_EQ(read->event_spawn_frames[e].raw_value, expected_spawns[e]);
        EXPECT_EQ(read->event_types[e], expected_types[e]);
    }
    EXPECT_EQ(read->event_types[3], -1);

    // Without a base an alarm from 2000 frames ago travels as the largest age, 1024.
    snapshot->event_spawn_frames[1] = brivane_frame_int{BRIVANE_FRAME_INDEX_COUNT - 1900};
    ASSERT_EQ(read_delta(read.get(), server.write(snapshot.get(), nullptr, 0), 100, nullptr, 0), 1);
    EXPECT_EQ(read->event_spawn_frames[1].raw_value, BRIVANE_FRAME_INDEX_COUNT - 924);
}

TEST(SnapshotDelta, MaxEventsAreReadAndOneMoreIsRefused) {
    Server server;
    Snapshot snapshot(server.configuration());
    // Eight events use up all the slots of the test game's limits, so the list is full when its
    // end bit is reached.
    for (uint32_t value = 0; value < 8; value++) {
        const int32_t e = brivane_simulation_spawn_event(&server.simulation, TestGame::kSound, -1);
        server.game.events[static_cast<size_t>(e)] = {true, TestGame::kSound, value};
    }
    server.build(snapshot.get(), 5);
    DeltaBits delta = server.write(snapshot.get(), nullptr, 0);
    Snapshot read(server.configuration());
    ASSERT_EQ(read_delta(read.get(), delta, 5, nullptr, 0), 1);
    EXPECT_EQ(read->event_types[7], TestGame::kSound);
    // A ninth event where the end bit belongs.
    const size_t end_bit = delta.length - 1;
    delta.bytes[end_bit / 8] |= static_cast<uint8_t>(0x80 >> (end_bit % 8));
    AssertCapture asserts;
    LogCapture log;
    EXPECT_EQ(read_delta(read.get(), delta, 5, nullptr, 0), 0);
    EXPECT_TRUE(log.contains("Failed to read snapshot delta because it holds more than 8 events"));
    // Bad bits come from outside and are answered with a log line and a result of 0. The assertion
    // hook is for mistakes in the program or the game, so it has to stay silent here.
    EXPECT_EQ(asserts.count(), 0u);
}

TEST(SnapshotDelta, InputsCarryTheirFrames) {
    Server server;
    Snapshot base(server.configuration());
    Snapshot snapshot(server.configuration());
    server.build(base.get(), 4990);
    server.build(snapshot.get(), 5000);
    const uint8_t byte = 0xA5;
    // A negative frame stands for no interpolation frame, so these inputs carry a frame and a
    // payload only.
    const brivane_frame_dbl none = {-1.0};
    brivane_snapshot_set_input(base.get(), 2, brivane_frame_int{4980}, none, &byte, 8);
    brivane_snapshot_set_input(snapshot.get(), 0, brivane_frame_int{5000}, none, &byte, 8);  // this frame
    brivane_snapshot_set_input(snapshot.get(), 1, brivane_frame_int{3000}, none, &byte, 8);  // 2000 frames old
    brivane_snapshot_set_input(snapshot.get(), 2, brivane_frame_int{4980}, none, &byte, 8);  // the base's frame
    brivane_snapshot_set_input(snapshot.get(), 3, brivane_frame_int{4999}, none, &byte, 8);  // in the mask
    // The receiver is player 3 in both snapshots, which keeps the mask and the spectating entry at
    // one 0 bit each in the expected text.
    snapshot->player_mask = mask_of({3});
    snapshot->spectated_players[3] = 3;
    base->player_mask = mask_of({3});
    base->spectated_players[3] = 3;
    // The base holds an input of player 2 only, so only that record has the extra bit asking
    // whether the frame is the base input's. Player 1 goes straight from \"not this frame\" to its
    // age, capped at 1024 and stored as 1023 in 10 bits.
    const DeltaBits delta = server.write(snapshot.get(), base.get(), kInputs);
    ASSERT_EQ(delta.result, 1);
    const std::string payload = binary(byte, 8);
    // Player 0 expected, this frame; player 1 expected, age int[1, 1024] 1024; player 2 expected,
    // the base input's frame. Player 3 is the receiver's own: the expected player reaches 4 and no
    // terminator follows.
    const std::string inputs = "1" + std::string("1") + payload + "1" + "0" + binary(1023, 10) + payload + "1" + "0" +
                               "1" + payload;
    EXPECT_EQ(delta.text(), "0" + std::string("0") + kNoReplay + "0" + kTerminator + kTerminator + kEventsEnd + inputs);

    Snapshot read(server.configuration());
    ASSERT_EQ(read_delta(read.get(), delta, 5000, base.get(), kInputs), 1);
    // Player 1's input comes back at frame 3976, not 3000, because its age was capped on the way.
    // Player 3's slot stays empty, as its input was not sent.
    const int32_t frames[] = {5000, 5000 - 1024, 4980, -1};
    for (int32_t p = 0; p < 4; p++) {
        SCOPED_TRACE(p);
        EXPECT_EQ(read->inputs[p].frame.raw_value, frames[p]);
        if (frames[p] >= 0) {
            EXPECT_EQ(brivane_bitwriter_get_length(&read->inputs[p].bitwriter), 8u);
            EXPECT_EQ(brivane_bitwriter_get_data(&read->inputs[p].bitwriter)[0], byte);
        }
    }

    // Every player in the mask: the section is empty, not even a terminator.
    snapshot->player_mask = mask_of({0, 1, 2, 3});
    for (int32_t p = 0; p < 4; p++) {
        snapshot->spectated_players[p] = p;
    }
    // With all four players in the mask nobody is left whose input could be sent, so asking for
    // inputs adds no bits at all.
    EXPECT_EQ(server.write(snapshot.get(), base.get(), kInputs).length, server.write(snapshot.get(), base.get(), 0).length);
}

TEST(SnapshotDelta, ABaseInputOfTheBasesOwnPlayerIsNotCompared) {
    // The base holds an input for player 1, its own player, which no delta carried to the client.
    // Once player 1 leaves the client, its input travels against no base input on both ends.
    Server server;
    Snapshot base(server.configuration());
    Snapshot snapshot(server.configuration());
    server.build(base.get(), 10);
    server.build(snapshot.get(), 11);
    const uint8_t byte = 0x3C;
    const brivane_frame_dbl none = {-1.0};
    // Player 1 belongs to the receiver at the base's frame, so the input set for it below stays on
    // the server and does not enter the delta of the base.
    base->player_mask = mask_of({0, 1});
    base->spectated_players[0] = 0;
    base->spectated_players[1] = 1;
    brivane_snapshot_set_input(base.get(), 1, brivane_frame_int{9}, none, &byte, 8);
    snapshot->player_mask = mask_of({0});
    snapshot->spectated_players[0] = 0;
    // Frame and payload equal those in the server's base. If the writer compared the two, it would
    // write bits that say \"as in the base\", while the client, whose base has no such input,
    // would read the same bits as something else.
    brivane_snapshot_set_input(snapshot.get(), 1, brivane_frame_int{9}, none, &byte, 8);

    Snapshot client_base(server.configuration());
    ASSERT_EQ(read_delta(client_base.get(), server.write(base.get(), nullptr, kInputs), 10, nullptr, kInputs), 1);
    // Confirms the difference the test is built on: the server's base has this input and the
    // client's does not.
    EXPECT_EQ(client_base->inputs[1].frame.raw_value, -1);
    Snapshot read(server.configuration());
    ASSERT_EQ(read_delta(read.get(), server.write(snapshot.get(), base.get(), kInputs), 11, client_base.get(), kInputs), 1);
    EXPECT_EQ(read->inputs[1].frame.raw_value, 9);
}

TEST(SnapshotDelta, InterpolationOffsetsAt60HzSendTheWholeFrameAndTheStep) {
    Server server;
    Snapshot snapshot(server.configuration());
    server.build(snapshot.get(), 200);
    const uint8_t byte = 1;
    // At 60 ticks a second a frame lasts 1000 / 60 = 16.67 ms and is divided into ceil(16.67) = 17
    // steps. The whole frame and the step within it travel separately.
    brivane_snapshot_set_input(snapshot.get(), 0, brivane_frame_int{200}, brivane_frame_dbl{100.5}, &byte, 8);
    const DeltaBits delta = server.write(snapshot.get(), nullptr, kOffsets);
    ASSERT_EQ(delta.result, 1);
    // x = 16.67 ms, N = 17: whole frame 100, step round(0.5 x 16.67) = 8 in int[0, 16]; player 0 is
    // expected, then the terminator.
    const std::string offsets = "1" + binary(101, 29) + binary(8, 5) + "0" + binary(0, 3);
    EXPECT_EQ(delta.text(), "000" + kNoReplay + "00" + kTerminator + kTerminator + kEventsEnd + offsets);
    Snapshot read(server.configuration());
    ASSERT_EQ(read_delta(read.get(), delta, 200, nullptr, kOffsets), 1);
    // The fraction is rounded to a step, so 100.5 comes back as 100 + 8/17, about 100.47. The
    // exact value sent is not to be expected on the receiver.
    EXPECT_DOUBLE_EQ(read->inputs[0].interpolation_frame.raw_value, 100.0 + 8.0 / 17.0);
    // Section 8 was not there: the record stays empty.
    EXPECT_EQ(read->inputs[0].frame.raw_value, -1);
}

TEST(SnapshotDelta, InterpolationOffsetsHoldSteadyOverManyRecordsAtEveryTickRate) {
    // Replay records, each read against the one before: the whole frame advances by one send and
    // the step stays the writer's, with one bit each, and the reader never drifts by a step.
    struct Case {
        int32_t tick_rate;
        double fraction;
    };
    // Step counts range from 34 at 30 ticks a second down to a single one at 1500, where a frame
    // lasts less than 1 ms and the step can only be 0. At 64 ticks a frame is 15.625 ms, so there
    // are 16 steps and 0.7 becomes round(10.94) = 11.
    const Case cases[] = {{30, 0.99}, {30, 0.8}, {60, 0.99}, {90, 0.99}, {120, 0.95}, {240, 0.99}, {64, 0.7}, {1500, 0.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE("tick rate " + std::to_string(c.tick_rate) + ", fraction " + std::to_string(c.fraction));
        Server server;
        server.game.configuration.tick_rate = c.tick_rate;
        const double x = 1000.0 / c.tick_rate;
        const int32_t steps = static_cast<int32_t>(ceil(x));
        // The cap keeps the step within 0 to steps - 1, so rounding up near the end of a frame
        // cannot yield a full frame's worth of steps.
        const int32_t step = std::min(static_cast<int32_t>(round(c.fraction * x)), steps - 1);
        // Two of each, taking turns as the snapshot and the base (a copy would not keep the
        // interpolation frames of records that hold no input).
        Snapshot sent[2] = {Snapshot(server.configuration()), Snapshot(server.configuration())};
        Snapshot read[2] = {Snapshot(server.configuration()), Snapshot(server.configuration())};
        const uint8_t byte = 1;
        for (int32_t record = 0; record < 40; record++) {
            // Even records use element 0 and odd ones element 1, and the other element is the
            // base: record 5 is built in 1 and sent against 0. The base must stay untouched until
            // the delta has been both written and read.
            brivane_snapshot* now_sent = sent[record % 2].get();
            brivane_snapshot* now_read = read[record % 2].get();
            const bool first = record == 0;
            const int32_t frame = 1000 + record;
            server.build(now_sent, frame);
            // The interpolation frame trails the snapshot by a little less than three frames with
            // a constant fraction. From record to record its whole part grows by 1, just as the
            // snapshot's frame does, and the step stays put.
            brivane_snapshot_set_input(now_sent, 0, brivane_frame_int{frame}, brivane_frame_dbl{frame - 3 + c.fraction},
                                       &byte, 8);
            const DeltaBits delta = server.write(now_sent, first ? nullptr : sent[1 - record % 2].get(), kReplayRecord);
            // The reader's base is its own previous result. A step lost in one record would be
            // carried into the next, so the absolute value expected below would be missed if an
            // error crept in anywhere in the forty records.
            ASSERT_EQ(read_delta(now_read, delta, frame, first ? nullptr : read[1 - record % 2].get(), kReplayRecord), 1);
            EXPECT_DOUBLE_EQ(now_read->inputs[0].interpolation_frame.raw_value,
                             frame - 3 + static_cast<double>(step) / steps);
            if (!first) {
                // Index bit, "advanced by one send", "same step", the terminator.
                EXPECT_EQ(delta.text().substr(delta.length - 7), "110" + ("0" + binary(0, 3)));
            }
        }
    }
}

TEST(SnapshotDelta, ARoundTripKeepsAWholeWorld) {
    // Crates and movers with and without owners, predicted by the receiver or not, teleports,
    // spectating, events and inputs; sent without a base, then against it with dormancy.
    Server server;
    // The players of the receiver. Player 2 spectates player 0, so the receiver simulates only 0
    // and 1 itself.
    server.owner.players = mask_of({0, 1, 2});
    server->spectated_players[0] = 0;
    server->spectated_players[1] = 1;
    server->spectated_players[2] = 0;
    server.crate(1);
    server.mover(2, 3, 0);
    server.crate(4, 2);
    server.mover(5, 6);
    server.crate(7, 1);
    // Entity 1 is predicted by a player whom the receiver simulates, entity 4 by one it does not
    // have. On the wire this becomes a single bit per entity and not a list of players.
    server->entity_prediction_masks[1] = mask_of({0});
    server->entity_prediction_masks[4] = mask_of({3});
    const int32_t e = brivane_simulation_spawn_event(&server.simulation, TestGame::kSound, -1);
    server.game.events[static_cast<size_t>(e)] = {true, TestGame::kSound, 77};
    server->event_prediction_masks[e] = mask_of({1});
    Snapshot base(server.configuration());
    server.build(base.get(), 300);
    const uint8_t byte = 9;
    // Player 3 is not one of the receiver's players, so its input is among those that travel.
    brivane_snapshot_set_input(base.get(), 3, brivane_frame_int{299}, brivane_frame_dbl{297.25}, &byte, 8);

    // From here on the world moves away from the base in several ways at once: a new payload, a
    // teleport, a removal, a new crate and a crate gone dormant.
    server.set(1, 20, 30);
    brivane_simulation_entity_teleported(&server.simulation, 3);
    brivane_simulation_destroy_entity(&server.simulation, 4);
    server.crate(8);
    server.dormant(0, true);
    Snapshot snapshot(server.configuration());
    server.build(snapshot.get(), 301);
    brivane_snapshot_set_input(snapshot.get(), 3, brivane_frame_int{300}, brivane_frame_dbl{298.25}, &byte, 8);
    const uint32_t flags = kDormancy | kInputs | kOffsets;

    Snapshot client_base(server.configuration());
    Snapshot read(server.configuration());
    const DeltaBits whole = server.write(base.get(), nullptr, flags);
    ASSERT_EQ(read_delta(client_base.get(), whole, 300, nullptr, flags), 1);
    expect_entities_as_sent(client_base.get(), base.get());
    const DeltaBits delta = server.write(snapshot.get(), base.get(), flags);
    uint64_t position = 0;
    ASSERT_EQ(read_delta(read.get(), delta, 301, client_base.get(), flags, &position), 1);
    // The reader has to stop exactly at the end. A section misread by a few bits could still give
    // plausible values, and this would reveal it.
    EXPECT_EQ(position, delta.length);
    expect_entities_as_sent(read.get(), snapshot.get());
    EXPECT_EQ(read->player_mask.words[0], mask_of({0, 1, 2}).words[0]);
    EXPECT_EQ(read->spectated_players[2], 0);
    // The receiver simulates players 0 and 1, who predict entity 1.
    EXPECT_EQ(read->entity_prediction_masks[1].words[0], brivane_player_mask_all().words[0]);
    EXPECT_EQ(client_base->event_types[0], TestGame::kSound);
    EXPECT_EQ(client_base->event_prediction_masks[0].words[0], brivane_player_mask_all().words[0]);
    EXPECT_EQ(read->event_types[0], -1);  // spawned before the base: not sent again
    EXPECT_EQ(read->inputs[3].frame.raw_value, 300);
    // 0.25 of a 16.67 ms frame is 4.17 ms, which rounds to step 4 of 17.
    EXPECT_DOUBLE_EQ(read->inputs[3].interpolation_frame.raw_value, 298.0 + 4.0 / 17.0);
    // Hashes are computed as the reader fills the snapshot.
    for (int32_t i = 0; i < 8; i++) {
        if (read->entity_types[i] >= 0) {
            uint64_t hash = 0;
            ASSERT_EQ(brivane_snapshot_calculate_entity_hash(read.get(), i, &hash), 1);
            EXPECT_EQ(read->entity_hashes[i], hash);
        }
    }
}

TEST(SnapshotDelta, InAnInstantReplayThePredictedBitNamesWhatTheSpectatedPlayersPredict) {
    // The receiver's player 0 and two entities, one predicted by player 0 and one by player 1. Live
    // and spectating itself, the receiver predicts the first; in an instant replay it simulates
    // nobody, and the bit says which entities the player it spectates predicts (they are shown at
    // that player's own, later, frame). Each snapshot is sent whole and against a live base in
    // which player 0 spectates itself.
    struct Case {
        const char* name;
        bool replay;
        int32_t spectated;
        bool first_predicted;
        bool second_predicted;
    };
    const Case cases[] = {
        {"live, spectating itself", false, 0, true, false},
        {"live, spectating player 1", false, 1, false, false},
        {"an instant replay of player 1", true, 1, false, true},
        {"an instant replay of itself", true, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        server.owner.players = mask_of({0});
        server->spectated_players[0] = 0;
        server.crate(1);
        server.crate(2);
        server->entity_prediction_masks[0] = mask_of({0});
        server->entity_prediction_masks[1] = mask_of({1});
        Snapshot base(server.configuration());
        server.build(base.get(), 40);
        // Changed after the base was built, so the base keeps player 0 spectating itself in all
        // four cases.
        server->spectated_players[0] = c.spectated;
        Snapshot snapshot(server.configuration());
        server.build(snapshot.get(), 41);
        if (c.replay) {
            // Set on the built snapshot: frame 41 then shows frame 21. The simulation itself knows
            // nothing of the replay.
            snapshot->instant_replay_frame_offset = -20;
            snapshot->instant_replay_simulation_frame_offset = 2;
        }
        Snapshot client_base(server.configuration());
        ASSERT_EQ(read_delta(client_base.get(), server.write(base.get(), nullptr, 0), 40, nullptr, 0), 1);
        // The predicted bits must come out the same whether a record is sent in full or left
        // unchanged against the base, since a base taken live can hold another answer for the same
        // entity.
        const brivane_snapshot* const bases[] = {nullptr, base.get()};
        for (const brivane_snapshot* against : bases) {
            SCOPED_TRACE(against ? "against the base" : "whole");
            Snapshot read(server.configuration());
            ASSERT_EQ(read_delta(read.get(), server.write(snapshot.get(), against, 0), 41,
                                 against ? client_base.get() : nullptr, 0),
                      1);
            expect_entities_as_sent(read.get(), snapshot.get());
            // A predicted entity has the mask of all players and an unpredicted one the empty
            // mask; the reader stores nothing in between.
            EXPECT_EQ(read->entity_prediction_masks[0].words[0],
                      (c.first_predicted ? brivane_player_mask_all() : brivane_player_mask_none()).words[0]);
            EXPECT_EQ(read->entity_prediction_masks[1].words[0],
                      (c.second_predicted ? brivane_player_mask_all() : brivane_player_mask_none()).words[0]);
        }
    }
}

TEST(SnapshotDelta, AnEntityAsInTheBaseTakesTheBasesHash) {
    // Six crates fill a 16-byte snapshot to its last bytes. Against a received base: unchanged
    // crates keep the base's hash; a changed prediction mask, owner or value gives a new one.
    Server server(GameLimits{8, 8, 4, 16});
    server.owner.players = mask_of({0});
    server->spectated_players[0] = 0;
    for (uint32_t v = 0; v < 6; v++) {
        server.crate(100 + v);
    }
    Snapshot base(server.configuration());
    server.build(base.get(), 50);
    // Three different reasons for a new hash, one crate each: who predicts it, who owns it and
    // what it holds. Crates 0, 2 and 4 are left alone.
    server->entity_prediction_masks[1] = mask_of({0});
    server->entity_owners[3] = 2;
    server.set(5, 7);
    Snapshot snapshot(server.configuration());
    server.build(snapshot.get(), 51);
    ASSERT_GT(snapshot->entity_offsets[5], 64);  // its bits compared within the buffer's last 8 bytes
    Snapshot client_base(server.configuration());
    Snapshot read(server.configuration());
    ASSERT_EQ(read_delta(client_base.get(), server.write(base.get(), nullptr, 0), 50, nullptr, 0), 1);
    ASSERT_EQ(read_delta(read.get(), server.write(snapshot.get(), base.get(), 0), 51, client_base.get(), 0), 1);
    expect_entities_as_sent(read.get(), snapshot.get());
    for (int32_t i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        const bool changed = i == 1 || i == 3 || i == 5;
        // Tested in both directions: an unchanged crate must have the base's hash, and a changed
        // one must not have kept it.
        EXPECT_EQ(read->entity_hashes[i] == client_base->entity_hashes[i], !changed);
    }
}

TEST(SnapshotDelta, TheExpectedIndexWalkAgreesWithTheFunctionAtEveryStep) {
    Server server;
    for (int32_t i = 0; i < 8; i++) {
        server.crate(static_cast<uint32_t>(i));
    }
    // Together with the removal of entity 6 this leaves 0, 3, 4 and 7 as the expected indices when
    // dormancy is on. Without it the dormant ones count too: 0, 1, 2, 3, 4, 5 and 7.
    for (int32_t i : {1, 2, 5}) {
        server.dormant(i, true);
    }
    brivane_simulation_destroy_entity(&server.simulation, 6);
    Snapshot base(server.configuration());
    server.build(base.get(), 3);
    for (uint32_t flags : {0u, kDormancy}) {
        // The walks go through the slots one by one, jump ahead, and go backwards from 6 to 2 to
        // 0. The walker keeps state between calls, so the last walk shows whether it still agrees
        // when the previous index gets smaller.
        for (const std::vector<int32_t>& walk : {std::vector<int32_t>{-1, 0, 1, 2, 3, 4, 5, 6, 7},
                                                 std::vector<int32_t>{-1, 3, 4, 7}, std::vector<int32_t>{-1, 6, 2, 0}}) {
            brivane_snapshot_expected_index expected;
            brivane_snapshot_expected_index_init(&expected, base.get(), base.get(), flags, 0);
            for (int32_t previous : walk) {
                SCOPED_TRACE("flags " + std::to_string(flags) + ", after " + std::to_string(previous));
                EXPECT_EQ(brivane_snapshot_expected_index_next(&expected, previous),
                          brivane_snapshot_get_next_expected_entity_index(base.get(), base.get(), flags, previous, 0));
            }
        }
    }
    EXPECT_EQ(brivane_snapshot_get_next_expected_entity_index(base.get(), base.get(), kDormancy, 2, 0), 3);
    EXPECT_EQ(brivane_snapshot_get_next_expected_entity_index(base.get(), base.get(), kDormancy, 4, 0), 7);
    EXPECT_EQ(brivane_snapshot_get_next_expected_entity_index(base.get(), base.get(), 0, 5, 0), 7);
    // Without a base there is nothing to tell which slots are in use, so the next slot is expected
    // whatever it holds: 6 after 5, although entity 6 was destroyed, and none after the last slot,
    // 7.
    EXPECT_EQ(brivane_snapshot_get_next_expected_entity_index(base.get(), nullptr, 0, 5, 0), 6);
    EXPECT_EQ(brivane_snapshot_get_next_expected_entity_index(base.get(), nullptr, 0, 7, 0), -1);
    EXPECT_EQ(brivane_snapshot_get_next_expected_entity_index(base.get(), base.get(), 0, 0, 1), -1);
}

TEST(SnapshotDelta, HostileBitsFailWithALogLineAndNeverReachTheAssertionHook) {
    Server server;
    // The 21 bits that follow an index when there is no base entity to compare with. The cases
    // below put different indices in front of it.
    const std::string crate = "000" + std::string("0") + "0" + binary(1, 16);  // flags, no owner, Crate, payload
    const std::string head = "000" + kNoReplay + "00";                           // no base: no players, no scene
    struct Case {
        const char* name;
        std::string bits;
        const char* sentence;
    };
    // Indices are stored plus one, so binary(3, 4) names entity 2 and binary(8, 4) the last slot,
    // 7. After slot 7 no index can be expected, which makes the 1 bit invalid. Scene 2 is stored
    // as 3 and replay frame 50 as 51 in the same way.
    const Case cases[] = {
        {"an index that does not increase", head + kTerminator + "0" + binary(3, 4) + crate + "0" + binary(3, 4) + crate,
         "Failed to read snapshot delta because entity index 2 does not follow entity index 2"},
        {"an index that goes back", head + kTerminator + "0" + binary(5, 4) + crate + "0" + binary(2, 4) + crate,
         "Failed to read snapshot delta because entity index 1 does not follow entity index 4"},
        {"an entity in both sections", head + "1" + crate + kTerminator + "1" + crate,
         "Failed to read snapshot delta because entity index 0 arrives twice"},
        {"a 1 bit after the last entity", head + kTerminator + "0" + binary(8, 4) + crate + "1",
         "Failed to read snapshot delta because the next expected entity index was invalid"},
        {"the scene count as a scene", "000" + kNoReplay + binary(3, 2),
         "Failed to read snapshot delta because scene 2 is not registered (2 scenes)"},
        {"an instant replay frame of -1", "000" + std::string("1") + binary(0, 29),
         "Failed to read snapshot delta because its instant replay frame -1 is invalid for frame 50"},
        {"an instant replay frame that is the live frame", "000" + std::string("1") + binary(51, 29),
         "Failed to read snapshot delta because its instant replay frame 50 is invalid for frame 50"},
        {"an instant replay frame after the live frame", "000" + std::string("1") + binary(61, 29),
         "Failed to read snapshot delta because its instant replay frame 60 is invalid for frame 50"},
        {"an input player out of order", head + kTerminator + kTerminator + kEventsEnd + "0" + binary(3, 3) + "1" +
                                             binary(1, 8) + "0" + binary(2, 3),
         "Failed to read snapshot delta because player 1 arrives out of order (expected 3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeltaBits delta;
        delta.length = c.bits.size();
        // Rounded up to whole bytes and cleared first, since the loop only sets the 1 bits.
        // Reading is bounded by the length in bits, not by the padding.
        delta.bytes.assign((c.bits.size() + 7) / 8, 0);
        for (size_t k = 0; k < c.bits.size(); k++) {
            if (c.bits[k] == '1') {
                delta.bytes[k / 8] |= static_cast<uint8_t>(0x80 >> (k % 8));
            }
        }
        Snapshot read(server.configuration());
        AssertCapture asserts;
        LogCapture log;
        // Inputs are switched on for all cases so that the last one reaches the input section. The
        // others are refused before they get that far.
        EXPECT_EQ(read_delta(read.get(), delta, 50, nullptr, kInputs), 0);
        EXPECT_TRUE(log.contains(c.sentence));
        EXPECT_EQ(asserts.count(), 0u);
        // A refused snapshot shows frame -1 and not 50, so it cannot be taken for one that holds
        // frame 50.
        EXPECT_EQ(read->frame.raw_value, -1);
    }
}

TEST(SnapshotDelta, EveryTruncationOfARealDeltaFailsCleanly) {
    Server server;
    server.owner.players = mask_of({1});
    server->spectated_players[1] = 1;
    server.crate(1);
    server.mover(2, 3, 1);
    server.crate(4);
    const int32_t e = brivane_simulation_spawn_event(&server.simulation, TestGame::kSound, -1);
    server.game.events[static_cast<size_t>(e)] = {true, TestGame::kSound, 5};
    Snapshot base(server.configuration());
    server.build(base.get(), 40);
    server.set(0, 9);
    server.dormant(2, true);
    Snapshot snapshot(server.configuration());
    server.build(snapshot.get(), 41);
    const uint8_t byte = 7;
    brivane_snapshot_set_input(snapshot.get(), 0, brivane_frame_int{40}, brivane_frame_dbl{39.5}, &byte, 8);
    const uint32_t flags = kDormancy | kInputs | kOffsets;
    const DeltaBits delta = server.write(snapshot.get(), base.get(), flags);
    ASSERT_EQ(delta.result, 1);
    Snapshot read(server.configuration());
    // The uncut delta must be readable first; otherwise the failures below would prove nothing
    // about the cuts.
    ASSERT_EQ(read_delta(read.get(), delta, 41, base.get(), flags), 1);
    AssertCapture asserts;
    LogCapture log(BRIVANE_LOG_LEVEL_ERROR);
    for (uint64_t length = 0; length < delta.length; length++) {
        DeltaBits cut = delta;
        // Only the length shrinks while the bytes stay in place, so the reader has to go by the
        // length it is given. The longest cut lacks a single bit and must fail as well, which
        // means that the delta ends without spare bits.
        cut.length = length;
        EXPECT_EQ(read_delta(read.get(), cut, 41, base.get(), flags), 0) << length;
    }
    EXPECT_EQ(asserts.count(), 0u);
}

TEST(SnapshotDelta, CallbackFailuresFailTheDeltaWithTheirSentences) {
    Server server;
    server.crate(1);
    Snapshot snapshot(server.configuration());
    server.build(snapshot.get(), 8);
    // Written while the game's functions are still in place, to have sound bits for the failing
    // read at the end.
    const DeltaBits good = server.write(snapshot.get(), nullptr, 0);
    // A reference, so a function replaced here takes effect in the server and in the snapshots
    // that use this configuration.
    brivane_shared_configuration& configuration = server.game.configuration;
    const auto write_delta_function = configuration.entity_write_delta_function;
    const auto read_delta_function = configuration.entity_read_delta_function;
    LogCapture log;
    configuration.entity_write_delta_function = brivane_test::stub::entity_delta;  // reads nothing
    {
        AssertCapture asserts;
        // The write still succeeds although the stub leaves bits unread; the mistake shows only
        // through the assertion hook. The capture ends with the block, before the failing
        // functions are tried.
        EXPECT_EQ(server.write(snapshot.get(), nullptr, 0).result, 1);
        // The game left the entity's bits unread: reported as the game's mistake.
        EXPECT_EQ(asserts.count(), 1u);
    }
    configuration.entity_write_delta_function = [](int32_t, uint32_t, uint32_t, brivane_bitwriter*, brivane_bitreader*,
                                                   brivane_bitreader*, void*) { return BRIVANE_DELTA_RESULT_FAILURE; };
    EXPECT_EQ(server.write(snapshot.get(), nullptr, 0).result, 0);
    EXPECT_TRUE(log.contains("Failed to write snapshot delta because entity index 0 (Crate) failed to write its delta"));
    // Both functions are swapped one at a time, so that the failure logged next can only come from
    // the read side.
    configuration.entity_write_delta_function = write_delta_function;
    configuration.entity_read_delta_function = [](int32_t, uint32_t, uint32_t, brivane_bitwriter*, brivane_bitreader*,
                                                  brivane_bitreader*, void*) { return BRIVANE_DELTA_RESULT_FAILURE; };
    Snapshot read(server.configuration());
    EXPECT_EQ(read_delta(read.get(), good, 8, nullptr, 0), 0);
    EXPECT_TRUE(log.contains("Failed to read snapshot delta because entity index 0 (Crate) failed to read its delta"));
    configuration.entity_read_delta_function = read_delta_function;
}

TEST(SnapshotDelta, AReadThatOutgrowsTheSnapshotFails) {
    // The writer's world fits its buffer; the reader's buffer is smaller.
    Server server(GameLimits{8, 8, 4, 64});
    for (uint32_t v = 0; v < 8; v++) {
        server.crate(v);
    }
    Snapshot snapshot(server.configuration());
    server.build(snapshot.get(), 8);
    const DeltaBits delta = server.write(snapshot.get(), nullptr, 0);
    // A copy, so the server keeps its 64 bytes. It is declared before the snapshot that points to
    // it and therefore outlives it.
    brivane_shared_configuration small = server.game.configuration;
    // Eight crates of 16 bits need 128 bits, and 15 bytes give 120. Seven fit in 112 bits and the
    // eighth does not, which is why the log line names entity index 7.
    small.snapshot_size_bytes = 15;
    Snapshot read(&small);
    AssertCapture asserts;
    LogCapture log;
    EXPECT_EQ(read_delta(read.get(), delta, 8, nullptr, 0), 0);
    EXPECT_EQ(asserts.count(), 0u);
    EXPECT_TRUE(log.contains("Failed to read snapshot delta because entity index 7 (Crate) failed to read its delta"));
}

TEST(SnapshotDelta, DormantCommonEntitiesAreCopiedInTheOrderOfTheirSlots) {
    // With a test that makes unowned crates common: the dormant crates of the common section come
    // over while the per-client section is read, among the per-client entities.
    CommonTest common(crates_are_common);
    Server server;
    // Slots 0 and 2 are unowned crates and so common; the movers in 1 and 4 and the owned crate in
    // 3 are per-client. Common and per-client entities thus alternate in slot order.
    server.crate(1);
    server.mover(2, 3);
    server.crate(4);
    server.crate(5, 1);
    server.mover(6, 7);
    for (int32_t i = 0; i < 5; i++) {
        server.dormant(i, true);
    }
    Snapshot base(server.configuration());
    server.build(base.get(), 60);
    server.set(4, 8, 9);
    server.dormant(4, false);
    brivane_simulation_destroy_entity(&server.simulation, 2);
    Snapshot snapshot(server.configuration());
    server.build(snapshot.get(), 61);
    Snapshot client_base(server.configuration());
    ASSERT_EQ(read_delta(client_base.get(), server.write(base.get(), nullptr, kDormancy), 60, nullptr, kDormancy), 1);
    const DeltaBits delta = server.write(snapshot.get(), base.get(), kDormancy);
    // Common: crate 2 removed (index 2 in full, gone). Per-client: mover 4 (index in full,
    // presence, header changed, payload).
    EXPECT_EQ(delta.text(), "0" + kNoReplay + "0" + "0" + binary(3, 4) + "0" + kTerminator + "0" + binary(5, 4) + "1" +
                                "0" + "1" + "1" + "00" + teleported(snapshot.get(), 4) + "1" + binary(8, 16) +
                                binary(9, 16) + kTerminator + kEventsEnd);
    Snapshot read(server.configuration());
    ASSERT_EQ(read_delta(read.get(), delta, 61, client_base.get(), kDormancy), 1);
    expect_entities_as_sent(read.get(), snapshot.get());
    // The copies lie in slot order after the base's: 0, 1, 3 before 4's record.
    EXPECT_LT(read->entity_offsets[0], read->entity_offsets[1]);
    // Slots 1 and 3 are per-client while slot 0 is common, yet all three are copied in one pass by
    // slot number, ahead of the received mover in slot 4.
    EXPECT_LT(read->entity_offsets[1], read->entity_offsets[3]);
    EXPECT_LT(read->entity_offsets[3], read->entity_offsets[4]);
}

TEST(SnapshotDelta, EntitiesEnteringOrLeavingTheCommonTestTravelPerClient) {
    // Owners change, so crates stop or start counting as common: such records go to the
    // per-client section, and the expected indices of both sections stay in step on both ends.
    CommonTest common(crates_are_common);
    for (uint32_t flags : {0u, kDormancy}) {
        SCOPED_TRACE(flags);
        Server server;
        server.crate(1);      // common, then owned
        server.crate(2, 1);   // owned, then common
        server.mover(3, 4);   // never common
        server.crate(5);      // common throughout
        server.crate(6, 2);   // owned throughout
        server.crate(7);      // common, dormant throughout
        server.dormant(5, true);
        Snapshot base(server.configuration());
        server.build(base.get(), 30);
        // The owner alone moves these two crates between the sections: slot 0 gains one and leaves
        // the common section, slot 1 loses its owner and joins the common crates.
        server->entity_owners[0] = 3;
        server->entity_owners[1] = -1;
        server.set(2, 9, 9);
        server.set(4, 10);
        Snapshot snapshot(server.configuration());
        server.build(snapshot.get(), 31);
        Snapshot client_base(server.configuration());
        ASSERT_EQ(read_delta(client_base.get(), server.write(base.get(), nullptr, flags), 30, nullptr, flags), 1);
        const DeltaBits delta = server.write(snapshot.get(), base.get(), flags);
        Snapshot read(server.configuration());
        uint64_t position = 0;
        ASSERT_EQ(read_delta(read.get(), delta, 31, client_base.get(), flags, &position), 1);
        // If the two ends disagreed about the section of an entity, their expected indices would
        // part and the reader would go astray in the bits; stopping exactly at the end speaks
        // against that.
        EXPECT_EQ(position, delta.length);
        expect_entities_as_sent(read.get(), snapshot.get());
    }
}
