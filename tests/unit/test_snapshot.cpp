// Snapshots: which entities a build takes, the serialization flags it passes, the overflow
// sentences, events and inputs, content hashes, copies, inputs and the derived player masks.
#include "brivane_bitreader.h"
#include "brivane_snapshot.h"
#include "test_support.h"
#include "test_world.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using brivane_test::AssertCapture;
using brivane_test::Call;
using brivane_test::CallRecord;
using brivane_test::GameLimits;
using brivane_test::LogCapture;
using brivane_test::mask_of;
using brivane_test::Role;
using brivane_test::Snapshot;
using brivane_test::TestGame;
using brivane_test::World;

namespace {

const uint32_t kAll = BRIVANE_SNAPSHOT_LOAD_FLAGS_ALL_ENTITIES;
// Server builds in these tests pass this set. The events bit also brings in player inputs, so a
// build with kAll holds neither.
const uint32_t kServerSend = BRIVANE_SNAPSHOT_LOAD_FLAGS_ALL_ENTITIES | BRIVANE_SNAPSHOT_LOAD_FLAGS_EVENTS;

// A slot counts as taken when its entity type is not negative; an empty slot holds -1. The result
// is a set, so it says nothing about the order in which entities were written. Tests that care
// about order look at entity_offsets instead.
std::set<int32_t> slots_in(const brivane_snapshot* snapshot) {
    std::set<int32_t> slots;
    for (int32_t i = 0; i < snapshot->shared_configuration->max_entities; i++) {
        if (snapshot->entity_types[i] >= 0) {
            slots.insert(i);
        }
    }
    return slots;
}

// Values of an entity as the snapshot holds them.
std::vector<uint32_t> bits_of(const brivane_snapshot* snapshot, int32_t entity_index) {
    brivane_bitreader reader;
    brivane_bitreader_init(&reader, snapshot->data, snapshot->data_length_bits);
    // Offsets and sizes are counted in bits, not bytes, so the offset goes to the seek as it
    // stands.
    brivane_bitreader_seek(&reader, static_cast<uint64_t>(snapshot->entity_offsets[entity_index]));
    std::vector<uint32_t> values;
    // The test entities write 16-bit values: one for a crate, two for a mover. A size of 32
    // therefore gives two values and a size of 0 gives none. A failed read is recorded by EXPECT
    // and still pushes a value, because ASSERT cannot be used in a function that returns
    // something.
    for (int32_t bit = 0; bit < snapshot->entity_sizes[entity_index]; bit += 16) {
        uint32_t value = 0;
        EXPECT_EQ(brivane_bitreader_read_uint32(&reader, &value, 0xFFFF), 1);
        values.push_back(value);
    }
    return values;
}

// A client whose local player 0 spectates itself, holding an entity it predicts (slot 0, owned by
// player 0), one that another player predicts (slot 1) and one nobody predicts (slot 2, owned by 0).
struct ClientWorld : World {
    ClientWorld() : World(Role::Client) {
        join_self_spectating(0);
        game.spawn(&simulation, TestGame::kCrate, 0, 10);
        game.spawn(&simulation, TestGame::kMover, 2, 11, 12);
        game.spawn(&simulation, TestGame::kCrate, 0, 13);
        simulation.entity_prediction_masks[0] = mask_of({0});
        simulation.entity_prediction_masks[1] = mask_of({2});
        simulation.entity_prediction_masks[2] = mask_of({});
        // Drops the calls recorded during setup, so that calls[0] is the first callback of
        // whatever the test does next. The flag checks further down index the list on that ground.
        game.calls.clear();
    }
};

}  // namespace

// The three slots of ClientWorld are split by whether the local player 0 predicts them. Slot 0 has
// player 0 in its prediction mask and is simulated; slot 1 (predicted by player 2) and slot 2
// (predicted by nobody) are interpolated. Owning slot 2 does not make it simulated. Each case
// builds from a fresh world and snapshot.
TEST(Snapshot, BuildFlagsChooseTheEntities) {
    struct Case {
        uint32_t flags;
        std::set<int32_t> slots;
        size_t assertions;
    };
    const Case cases[] = {
        {BRIVANE_SNAPSHOT_LOAD_FLAGS_SIMULATED_ENTITIES, {0}, 0},
        {BRIVANE_SNAPSHOT_LOAD_FLAGS_INTERPOLATED_ENTITIES, {1, 2}, 0},
        {kAll, {0, 1, 2}, 0},
        {kServerSend, {0, 1, 2}, 1},  // events belong to the server: reported and left out
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        ClientWorld client;
        Snapshot snapshot(&client.game.configuration);
        AssertCapture asserts;
        // The build returns 1 in the last case too: asking a client for events raises an assertion
        // but does not fail the build.
        ASSERT_EQ(brivane_snapshot_build(snapshot.get(), &client.simulation, c.flags, nullptr, 0), 1);
        EXPECT_EQ(slots_in(snapshot.get()), c.slots);
        EXPECT_EQ(AssertCapture::count(), c.assertions);
        // A crate takes 16 bits and a mover 32, which is why slot 1 counts twice. Slots 1 and 2
        // give 16 * (0 + 2 + 1) = 48 bits, all three give 64. This also shows that nothing but
        // entity bits goes into the data of these builds.
        EXPECT_EQ(snapshot->data_length_bits, 16u * (c.slots.count(0) + 2 * c.slots.count(1) + c.slots.count(2)));
    }
}

TEST(Snapshot, AnEntityListChoosesTheSlotsAndTheirOrder) {
    World server(Role::Server);
    // Each crate gets its own value, so the bits read back later tell which slot they came from.
    for (uint32_t value : {1u, 2u, 3u}) {
        server.game.spawn(&server.simulation, TestGame::kCrate, -1, value);
    }
    Snapshot snapshot(&server.game.configuration);
    // Slot 2 is listed first and so starts at bit 0; slot 0 follows its 16 bits and starts at 16.
    // Slot 1 is not listed and stays empty. The later build without a list goes in slot order,
    // which puts slot 2 behind two crates, at bit 32.
    const int32_t list[] = {2, 0};
    ASSERT_EQ(brivane_snapshot_build(snapshot.get(), &server.simulation, kAll, list, 2), 1);
    EXPECT_EQ(slots_in(snapshot.get()), (std::set<int32_t>{0, 2}));
    EXPECT_EQ(snapshot->entity_offsets[2], 0);
    EXPECT_EQ(snapshot->entity_offsets[0], 16);
    EXPECT_EQ(bits_of(snapshot.get(), 0), (std::vector<uint32_t>{1}));
    // A list with a count of 0 is no list.
    ASSERT_EQ(brivane_snapshot_build(snapshot.get(), &server.simulation, kAll, list, 0), 1);
    EXPECT_EQ(slots_in(snapshot.get()), (std::set<int32_t>{0, 1, 2}));
    EXPECT_EQ(snapshot->entity_offsets[2], 32);
}

TEST(Snapshot, TheServerPassesAuthoritativeFlagsAndAClientItsMasks) {
    World server(Role::Server);
    server.game.spawn(&server.simulation, TestGame::kCrate, 0, 1);
    server.game.spawn(&server.simulation, TestGame::kMover, -1, 2, 3);
    Snapshot server_snapshot(&server.game.configuration);
    ASSERT_EQ(brivane_snapshot_build(server_snapshot.get(), &server.simulation, kServerSend, nullptr, 0), 1);
    // The crate is owned by player 0 and the mover by nobody, yet both get the same flags: on a
    // server they do not depend on the owner. The loop would pass on an empty list, so the count
    // after it is needed to show that both entities were written.
    for (const CallRecord& call : server.game.calls_of({Call::EntityWrite})) {
        EXPECT_EQ(call.flags, static_cast<uint32_t>(BRIVANE_SERIALIZATION_FLAGS_AUTHORITATIVE));
    }
    EXPECT_EQ(server.game.count(Call::EntityWrite), 2u);

    ClientWorld client;
    Snapshot render(&client.game.configuration);
    ASSERT_EQ(brivane_snapshot_build(render.get(), &client.simulation, kAll, nullptr, 0), 1);
    // A client's snapshot carries its local player as its player mask, whereas a server's carries
    // the players of its owner.
    EXPECT_EQ(render->player_mask.words[0], mask_of({0}).words[0]);
    // Slots 0 and 2 belong to player 0, who is local and spectates itself, so both owner flags are
    // set for them. PREDICTED is added for slot 0 alone, because slot 2 has an empty prediction
    // mask. Slot 1 is owned and predicted by player 2, who is neither local nor spectated here,
    // and gets no flag.
    const uint32_t local = BRIVANE_SERIALIZATION_FLAGS_OWNER_LOCAL | BRIVANE_SERIALIZATION_FLAGS_OWNER_SPECTATED;
    EXPECT_EQ(client.game.calls_of({Call::EntityWrite}),
              (std::vector<CallRecord>{{Call::EntityWrite, 0, TestGame::kCrate, 0},
                                       {Call::EntityWrite, 1, TestGame::kMover, 0},
                                       {Call::EntityWrite, 2, TestGame::kCrate, 0}}));
    EXPECT_EQ(client.game.calls[0].flags, local | BRIVANE_SERIALIZATION_FLAGS_PREDICTED);
    EXPECT_EQ(client.game.calls[1].flags, 0u);
    EXPECT_EQ(client.game.calls[2].flags, local);
}

// Each case fails the build in one place and checks the complete list of error lines. The first
// line names the entity or event that failed. The size line follows only when the buffer ran out,
// so a callback that fails with room left gives a single line.
TEST(Snapshot, AFullBufferFailsTheBuildWithTheSentencesInOrder) {
    // The 4 in this sentence is the snapshot_size_bytes set in the loop below; the two have to
    // change together.
    const std::string size_line =
        "Snapshot has reached its maximum size (4 bytes)! Consider configuring Brivane with a larger snapshot size.";
    struct Case {
        const char* name;
        int32_t movers;  // 32 bits each
        int32_t events;  // 16 bits each, after one 16-bit crate
        void (*tweak)(TestGame&);
        std::vector<std::string> lines;
    };
    // The buffer holds 32 bits. With two movers, the first fills it and the second is refused.
    // With a crate and two events, the crate and event 0 take 16 bits each and event 1 finds no
    // room. The same load with serialization validation switched on fails at the same event, but
    // while copying its raw bits, hence the other wording.
    const Case cases[] = {
        {"an entity that does not fit", 2, 0, [](TestGame&) {},
         {"Failed to build snapshot because entity index 1 (Mover) could not be written", size_line}},
        {"a callback that ignores the refused write", 2, 0, [](TestGame& g) { g.ignore_refused_writes = true; },
         {"Failed to build snapshot because entity index 1 (Mover) could not be written", size_line}},
        {"a failing entity callback with room left", 0, 0, [](TestGame& g) { g.fail_entity_write = 0; },
         {"Failed to build snapshot because entity index 0 (Crate) could not be written"}},
        {"an event delta that does not fit", 0, 2, [](TestGame&) {},
         {"Failed to build snapshot because delta for event index 1 (Sound) could not be written", size_line}},
        {"a failing event callback", 0, 1, [](TestGame& g) { g.fail_event_write = 0; },
         {"Failed to build snapshot because event index 0 (Sound) could not be written"}},
        {"a failing event delta callback", 0, 1, [](TestGame& g) { g.fail_event_write_delta = true; },
         {"Failed to build snapshot because delta for event index 0 (Sound) could not be written"}},
        {"raw event bits that do not fit", 0, 2,
         [](TestGame& g) { g.configuration.debug_flags = BRIVANE_DEBUG_FLAGS_SERIALIZATION_VALIDATION; },
         {"Failed to build snapshot because event index 1 (Sound) could not be copied", size_line}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GameLimits limits;
        limits.snapshot_size_bytes = 4;
        World server(Role::Server, limits);
        // The crate is there only when no movers are, because a mover has to fill the 32 bits
        // exactly for index 1 to be the one that fails.
        if (c.movers == 0) {
            server.game.spawn(&server.simulation, TestGame::kCrate, -1, 1);
        }
        for (int32_t i = 0; i < c.movers; i++) {
            server.game.spawn(&server.simulation, TestGame::kMover, -1, 1, 2);
        }
        for (int32_t i = 0; i < c.events; i++) {
            server.game.spawn_event(&server.simulation, -1, 5);
        }
        // The tweak comes after the spawns, so that it affects the build alone and the entities
        // and events are created with normal callbacks and settings.
        c.tweak(server.game);
        Snapshot snapshot(&server.game.configuration);
        LogCapture log(BRIVANE_LOG_LEVEL_ERROR);
        EXPECT_EQ(brivane_snapshot_build(snapshot.get(), &server.simulation, kServerSend, nullptr, 0), 0);
        std::vector<std::string> lines;
        for (const auto& line : LogCapture::lines()) {
            lines.push_back(line.text);
        }
        EXPECT_EQ(lines, c.lines);
        // A failed build leaves the frame at -1, the invalid value that a fresh or reset snapshot
        // has too. The frame thus tells whether a snapshot was completed.
        EXPECT_EQ(snapshot->frame.raw_value, -1);
    }
}

TEST(Snapshot, TheServerSnapshotHoldsEventsInTheirDeltaFormAndInputs) {
    World server(Role::Server);
    server.game.spawn(&server.simulation, TestGame::kCrate, -1, 1);
    server.game.spawn_event(&server.simulation, -1, 7);
    server.game.spawn_event(&server.simulation, -1, 8);
    // Leaves a gap at event index 0. The snapshot keeps events at their own index instead of
    // closing up: entry 0 reads -1 for type and offset, and the remaining event stays at index 1.
    brivane_simulation_destroy_event(&server.simulation, 0);
    server->event_prediction_masks[1] = mask_of({3});
    brivane_input input = {};
    brivane_bitwriter_init_dynamic(&input.bitwriter, 8);
    brivane_bitwriter_write_uint32(&input.bitwriter, 0x5A, 0xFF);
    // The writer is flushed before its data is handed to the reader, so that the 8 bits are in the
    // buffer by then. The reader is set over the writer's own data, and the writer is shut down
    // only after the last build of the test.
    brivane_bitwriter_flush(&input.bitwriter);
    brivane_bitreader_init(&input.bitreader, brivane_bitwriter_get_data(&input.bitwriter), 8);
    input.frame = brivane_frame_int{5};
    input.interpolation_frame = brivane_frame_dbl{3.25};
    brivane_simulation_set_input(&server.simulation, 1, &input);
    // The world moves to frame 6 after the spawns and with an input of frame 5. The checks below
    // can then tell the snapshot's own frame from the event's spawn frame (1) and from the frames
    // of the input (5 and 3.25), which must come through unchanged.
    server->frame = brivane_frame_int{6};
    server->frame_dbl = brivane_frame_dbl{6.0};
    server.owner.players = mask_of({1, 2});

    Snapshot snapshot(&server.game.configuration);
    ASSERT_EQ(brivane_snapshot_build(snapshot.get(), &server.simulation, kServerSend, nullptr, 0), 1);
    EXPECT_EQ(snapshot->event_types[0], -1);
    EXPECT_EQ(snapshot->event_offsets[0], -1);
    EXPECT_EQ(snapshot->event_types[1], TestGame::kSound);
    // The event starts right behind the 16 bits of the crate; the destroyed event takes no room in
    // the data.
    EXPECT_EQ(snapshot->event_offsets[1], 16);
    EXPECT_EQ(snapshot->event_sizes[1], 16);
    EXPECT_EQ(snapshot->event_spawn_frames[1].raw_value, 1);
    EXPECT_EQ(snapshot->event_prediction_masks[1].words[0], mask_of({3}).words[0]);
    EXPECT_EQ(snapshot->player_mask.words[0], mask_of({1, 2}).words[0]);
    EXPECT_EQ(snapshot->frame.raw_value, 6);
    EXPECT_EQ(snapshot->interpolation_frame.raw_value, 6.0);  // a server shows its own frame

    EXPECT_EQ(brivane_snapshot_get_input(snapshot.get(), 0), nullptr);
    brivane_input* copied = brivane_snapshot_get_input(snapshot.get(), 1);
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->frame.raw_value, 5);
    EXPECT_EQ(copied->interpolation_frame.raw_value, 3.25);
    uint32_t byte = 0;
    ASSERT_EQ(brivane_bitreader_read_uint32(&copied->bitreader, &byte, 0xFF), 1);
    EXPECT_EQ(byte, 0x5Au);

    // Without the events flag neither events nor inputs are taken.
    ASSERT_EQ(brivane_snapshot_build(snapshot.get(), &server.simulation, kAll, nullptr, 0), 1);
    EXPECT_EQ(snapshot->event_types[1], -1);
    EXPECT_EQ(brivane_snapshot_get_input(snapshot.get(), 1), nullptr);

    // While the scratch buffer holds a rewind, events are left out and the build is reported.
    server.owner.scratch_in_use = true;
    AssertCapture asserts;
    ASSERT_EQ(brivane_snapshot_build(snapshot.get(), &server.simulation, kServerSend, nullptr, 0), 1);
    EXPECT_EQ(snapshot->event_types[1], -1);
    ASSERT_EQ(AssertCapture::count(), 1u);
    // The text is the asserted condition itself, spaces included, so rewording that condition in
    // the library means changing it here.
    EXPECT_EQ(AssertCapture::reports()[0].expression,
              "!brivane_frame_int_valid( simulation->server->rewind_snapshot.frame )");
    brivane_bitwriter_shutdown(&input.bitwriter);
}

// The expected hash is worked out a second time inside the test, from the snapshot's fields and
// bits. A change to the order, width or byte order of what the library hashes therefore shows up
// here as a mismatch.
TEST(Snapshot, ContentHashesCoverBookkeepingAndBits) {
    World server(Role::Server);
    server.game.spawn(&server.simulation, TestGame::kMover, 1, 0xABCD, 0x1234);
    server.game.spawn(&server.simulation, TestGame::kMover, 1, 0xABCD, 0x1234);
    brivane_simulation_entity_teleported(&server.simulation, 1);
    Snapshot snapshot(&server.game.configuration);
    ASSERT_EQ(brivane_snapshot_build(snapshot.get(), &server.simulation, kAll, nullptr, 0), 1);
    // Zero is the value for a hash that was not calculated, as with the feature switched off at
    // the end of this test, so a real hash must differ from it.
    ASSERT_NE(snapshot->entity_hashes[0], 0u);
    EXPECT_EQ(server->entity_hashes[0], snapshot->entity_hashes[0]);  // the simulation keeps it
    // The same bits with a different teleport bit: another hash.
    EXPECT_NE(snapshot->entity_hashes[0], snapshot->entity_hashes[1]);

    // The definition: flags, owner, prediction and send masks as little-endian bytes, then the
    // bits in 64-bit chunks (the last one short), each fed big-endian.
    auto expected = [](const brivane_snapshot* s, int32_t entity) {
        brivane_hash_state state;
        brivane_hash_state_init(&state, 0);
        // An entity without an owner has -1 here, which the cast turns into 0xFFFFFFFF before it
        // is split into bytes.
        const uint32_t words[2] = {s->entity_flags[entity], static_cast<uint32_t>(s->entity_owners[entity])};
        for (uint32_t word : words) {
            // The bytes are taken out by shifting, so the result does not depend on the byte order
            // of the machine.
            const uint8_t bytes[4] = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
            brivane_hash_state_update(&state, bytes, 4);
        }
        for (uint64_t mask : {s->entity_prediction_masks[entity].words[0], s->entity_send_masks[entity].words[0]}) {
            uint8_t bytes[8];
            for (int i = 0; i < 8; i++) {
                bytes[i] = uint8_t(mask >> (8 * i));
            }
            brivane_hash_state_update(&state, bytes, 8);
        }
        brivane_bitreader reader;
        // The reader spans the whole 1024-byte buffer and not data_length_bits, because the span
        // cases below hash bits far beyond the 64 that the build wrote.
        brivane_bitreader_init(&reader, s->data, 8 * 1024);
        brivane_bitreader_seek(&reader, static_cast<uint64_t>(s->entity_offsets[entity]));
        for (int32_t left = s->entity_sizes[entity]; left > 0; left -= 64) {
            const int32_t bits = left < 64 ? left : 64;
            uint64_t chunk = 0;
            // The last argument is the largest value to read and so sets the number of bits. For
            // 65 bits the first pass reads 64 and the second reads 1, with a maximum of (1 << 1) -
            // 1 = 1. A full chunk needs its own branch, since shifting a 64-bit value by 64 is
            // undefined.
            EXPECT_EQ(brivane_bitreader_read_uint64(&reader, &chunk, bits == 64 ? UINT64_MAX : (UINT64_C(1) << bits) - 1),
                      1);
            brivane_hash_state_update_uint64(&state, chunk);
        }
        return brivane_hash_state_digest(&state);
    };
    EXPECT_EQ(bits_of(snapshot.get(), 1), (std::vector<uint32_t>{0xABCD, 0x1234}));  // 32 bits: one short chunk
    EXPECT_EQ(snapshot->entity_hashes[1], expected(snapshot.get(), 1));
    // Longer bit strings too: chunks that end short, and more bytes than one hash update takes.
    {
        Snapshot spans(&server.game.configuration);
        brivane_snapshot_copy(spans.get(), snapshot.get());
        // Fills the whole buffer with bytes that differ from their neighbours, so a read at a
        // wrong offset gives other bits and another hash.
        for (int32_t i = 0; i < 1024; i++) {
            spans->data[i] = static_cast<uint8_t>(i * 37 + 11);
        }
        // The spans cover no chunk at all, 64 + 1 bits, 27 full chunks and 63 bits, 31 full chunks
        // and 16 bits, and the entire buffer as 128 full chunks. Offsets 3 and 5 start inside a
        // byte.
        const struct {
            int32_t offset, size;
        } cases[] = {{0, 0}, {5, 65}, {3, 1791}, {3, 2000}, {0, 8 * 1024}};
        for (const auto& span : cases) {
            spans->entity_offsets[1] = span.offset;
            spans->entity_sizes[1] = span.size;
            uint64_t hash = 0;
            ASSERT_EQ(brivane_snapshot_calculate_entity_hash(spans.get(), 1, &hash), 1);
            EXPECT_EQ(hash, expected(spans.get(), 1)) << span.size << " bits";
        }
    }

    // Each piece of bookkeeping changes the hash.
    const uint64_t base = snapshot->entity_hashes[1];
    // Every change is made to a fresh copy, so each is compared with the base on its own. The last
    // one leaves the bookkeeping alone and removes the bits: an entity without bits still has a
    // hash, and not 0.
    const struct {
        const char* name;
        void (*change)(brivane_snapshot*);
    } changes[] = {
        {"flags", [](brivane_snapshot* s) { s->entity_flags[1] ^= BRIVANE_ENTITY_FLAGS_DORMANT; }},
        {"owner", [](brivane_snapshot* s) { s->entity_owners[1] = 2; }},
        {"prediction mask", [](brivane_snapshot* s) { s->entity_prediction_masks[1] = mask_of({0}); }},
        {"send mask", [](brivane_snapshot* s) { s->entity_send_masks[1] = mask_of({0}); }},
        {"no bits", [](brivane_snapshot* s) { s->entity_sizes[1] = 0; }},
    };
    for (const auto& change : changes) {
        Snapshot changed(&server.game.configuration);
        brivane_snapshot_copy(changed.get(), snapshot.get());
        change.change(changed.get());
        uint64_t hash = 0;
        ASSERT_EQ(brivane_snapshot_calculate_entity_hash(changed.get(), 1, &hash), 1);
        EXPECT_NE(hash, base) << change.name;
        EXPECT_NE(hash, 0u) << change.name;
    }

    // Bits beyond the buffer cannot be hashed.
    LogCapture log;
    // The entity is 32 bits long, so from bit 8184 it would run to 8216, past the 8192 bits of the
    // buffer.
    snapshot->entity_offsets[1] = 8 * 1024 - 8;
    uint64_t hash = 0;
    EXPECT_EQ(brivane_snapshot_calculate_entity_hash(snapshot.get(), 1, &hash), 0);
    EXPECT_EQ(LogCapture::count("Failed to calculate hash for entity index 1 (Mover)"), 1);

    // Without entity hashing every hash is 0.
    server.game.configuration.feature_flags &= ~BRIVANE_FEATURE_FLAGS_ENTITY_HASHING;
    // The snapshot and the simulation both hold hashes from the first build. This build has to
    // overwrite them with 0 rather than leave the old ones standing.
    ASSERT_EQ(brivane_snapshot_build(snapshot.get(), &server.simulation, kAll, nullptr, 0), 1);
    EXPECT_EQ(snapshot->entity_hashes[0], 0u);
    EXPECT_EQ(server->entity_hashes[0], 0u);
}

TEST(Snapshot, CopiesKeepTheirConfigurationAndRefuseAnotherLayout) {
    World server(Role::Server);
    server.game.spawn(&server.simulation, TestGame::kCrate, 0, 1);
    server.game.spawn(&server.simulation, TestGame::kMover, -1, 2, 3);
    server->entity_prediction_masks[7] = mask_of({1, 63});  // a free slot's mask is copied too
    server->frame = brivane_frame_int{9};
    Snapshot source(&server.game.configuration);
    ASSERT_EQ(brivane_snapshot_build(source.get(), &server.simulation, kAll, nullptr, 0), 1);
    // Set on the snapshot directly as well, so that the copy has a known mask to carry for the
    // free slot whatever the build stored there.
    source->entity_prediction_masks[7] = mask_of({1, 63});
    source->instant_replay_frame_offset = -4;
    brivane_snapshot_set_input(source.get(), 3, brivane_frame_int{8}, brivane_frame_dbl{7.5},
                               reinterpret_cast<const uint8_t*>("\xC3\x3C\xFF"), 20);

    // Layout is compared by sizes, not by address, so this second record is accepted. The
    // destination keeps pointing to its own record after the copy, which is why the record is
    // declared before the snapshot and outlives it.
    brivane_shared_configuration same = server.game.configuration;  // same sizes, another record
    Snapshot dest(&same);
    brivane_snapshot_copy(dest.get(), source.get());
    EXPECT_EQ(dest->shared_configuration, &same);
    EXPECT_EQ(dest->frame.raw_value, 9);
    EXPECT_EQ(dest->instant_replay_frame_offset, -4);
    EXPECT_EQ(dest->data_length_bits, source->data_length_bits);
    EXPECT_EQ(bits_of(dest.get(), 1), (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(dest->entity_prediction_masks[7].words[0], mask_of({1, 63}).words[0]);
    EXPECT_EQ(dest->entity_hashes[1], source->entity_hashes[1]);
    brivane_input* input = brivane_snapshot_get_input(dest.get(), 3);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->frame.raw_value, 8);
    // The length stays at exactly 20 bits and is not rounded up to the 24 of the three bytes that
    // hold them.
    EXPECT_EQ(brivane_bitreader_get_length(&input->bitreader), 20u);
    EXPECT_EQ(brivane_snapshot_get_input(dest.get(), 2), nullptr);

    // Another number of entities: refused, dest untouched.
    GameLimits bigger;
    bigger.max_entities = 16;
    TestGame other(bigger);
    Snapshot foreign(&other.configuration);
    AssertCapture asserts;
    brivane_snapshot_copy(foreign.get(), source.get());
    ASSERT_EQ(AssertCapture::count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "brivane_snapshot_same_layout( dest, source )");
    EXPECT_EQ(foreign->frame.raw_value, -1);
    EXPECT_EQ(foreign->entity_types[0], -1);

    // A source without a frame is reported and copied all the same.
    brivane_snapshot_reset(source.get());
    brivane_snapshot_copy(dest.get(), source.get());
    // The count is 2 because the same capture already holds the refused copy. The reset source
    // still replaces everything checked here: the earlier entities disappear from dest, and so
    // does the input of player 3.
    EXPECT_EQ(AssertCapture::count(), 2u);
    EXPECT_EQ(dest->frame.raw_value, -1);
    EXPECT_EQ(dest->entity_types[1], -1);
    for (int32_t player = 0; player < 4; player++) {
        EXPECT_EQ(brivane_snapshot_get_input(dest.get(), player), nullptr);
    }
}

TEST(Snapshot, InputsLongerThanTheirRecordGrowIt) {
    World server(Role::Server);
    Snapshot snapshot(&server.game.configuration);  // input_size_bytes 0: no room at first
    // 315 bits are 39 whole bytes and 3 bits, so the source needs 40 bytes. The comparison below
    // stops at 39 because only 3 bits of the last byte belong to the input.
    std::vector<uint8_t> bits(40, 0x6B);
    ASSERT_EQ(brivane_snapshot_set_input(snapshot.get(), 0, brivane_frame_int{1}, brivane_frame_dbl{0.5}, bits.data(),
                                         315),
              1);
    brivane_input* input = brivane_snapshot_get_input(snapshot.get(), 0);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(brivane_bitreader_get_length(&input->bitreader), 315u);
    EXPECT_EQ(memcmp(brivane_bitreader_get_data(&input->bitreader), bits.data(), 39), 0);
    // A shorter input then replaces the longer one in the record that has grown, and the newer
    // frame is returned.
    EXPECT_EQ(brivane_snapshot_set_input(snapshot.get(), 0, brivane_frame_int{2}, brivane_frame_dbl{1.5}, bits.data(),
                                         8),
              1);
    EXPECT_EQ(brivane_snapshot_get_input(snapshot.get(), 0)->frame.raw_value, 2);
    brivane_snapshot_reset(snapshot.get());
    EXPECT_EQ(brivane_snapshot_get_input(snapshot.get(), 0), nullptr);
    AssertCapture asserts;
    // An index out of range gives null, as a missing input does, but is reported as well. The
    // capture starts after the lookup for player 0, so the one assertion counted is this one.
    EXPECT_EQ(brivane_snapshot_get_input(snapshot.get(), 4), nullptr);
    EXPECT_EQ(AssertCapture::count(), 1u);
}

// Both masks are worked out from the snapshot's fields on each call, so the test sets the fields
// by hand and needs no build.
TEST(Snapshot, PlayerMasksFollowSpectatingReplaysAndDeltaFlags) {
    World server(Role::Server);
    Snapshot snapshot(&server.game.configuration);
    snapshot->player_mask = mask_of({0, 1, 2});
    // Player 0 watches itself and player 1 watches player 3, which makes the spectated mask {0,
    // 3}; the -1 of player 2 adds nobody. Player 3 is watched but is not in the snapshot's player
    // mask, so only player 0 is left as simulated.
    snapshot->spectated_players[0] = 0;
    snapshot->spectated_players[1] = 3;
    snapshot->spectated_players[2] = -1;
    snapshot->spectated_players[3] = 3;  // not one of the snapshot's players
    struct Case {
        int32_t instant_replay_frame_offset;
        uint32_t delta_flags;
        uint64_t simulated;
        uint64_t spectated;
    };
    // A negative replay offset and the flag for no simulated players both empty the simulated mask
    // and leave the spectated one alone. The flag for all spectated does the reverse: it sets all
    // 64 bits of the spectated word and keeps player 0 as simulated.
    const Case cases[] = {
        {0, 0, mask_of({0}).words[0], mask_of({0, 3}).words[0]},
        {-10, 0, 0, mask_of({0, 3}).words[0]},
        {0, BRIVANE_SNAPSHOT_DELTA_FLAGS_NO_SIMULATED_PLAYERS, 0, mask_of({0, 3}).words[0]},
        {0, BRIVANE_SNAPSHOT_DELTA_FLAGS_ALL_SPECTATED, mask_of({0}).words[0], ~0ull},
    };
    for (const Case& c : cases) {
        snapshot->instant_replay_frame_offset = c.instant_replay_frame_offset;
        snapshot->delta_flags = c.delta_flags;
        brivane_player_mask simulated;
        brivane_player_mask spectated;
        brivane_snapshot_get_simulated_player_mask(snapshot.get(), &simulated);
        brivane_snapshot_get_spectated_player_mask(snapshot.get(), &spectated);
        EXPECT_EQ(simulated.words[0], c.simulated) << c.instant_replay_frame_offset << " " << c.delta_flags;
        EXPECT_EQ(spectated.words[0], c.spectated) << c.instant_replay_frame_offset << " " << c.delta_flags;
    }
    // The mask starts with player 5 in it, so the 0 below shows that a null snapshot clears the
    // output instead of leaving it as it was.
    brivane_player_mask none = mask_of({5});
    brivane_snapshot_get_spectated_player_mask(nullptr, &none);
    EXPECT_EQ(none.words[0], 0u);
}

TEST(Snapshot, NoEntityCountsAsCommon) {
    World server(Role::Server);
    server.game.spawn(&server.simulation, TestGame::kCrate, -1, 1);  // no owner, sent to all, predicted by none
    server.game.spawn(&server.simulation, TestGame::kCrate, 1, 1);
    Snapshot snapshot(&server.game.configuration);
    ASSERT_EQ(brivane_snapshot_build(snapshot.get(), &server.simulation, kAll, nullptr, 0), 1);
    // Even slot 0, which has nothing tied to a single player, is answered with 0, the same as the
    // owned crate in slot 1.
    EXPECT_EQ(brivane_snapshot_is_entity_common(snapshot.get(), 0), 0);
    EXPECT_EQ(brivane_snapshot_is_entity_common(snapshot.get(), 1), 0);
}

TEST(Snapshot, AFailedAllocationAtInitialisationLeavesNothingBehind) {
    TestGame game;
    // With a size of 0 the input records start without room and grow on the first input. A size
    // above 0 makes initialisation allocate them, which adds those allocations to the ones that
    // can fail here.
    game.configuration.input_size_bytes = 4;  // the input records allocate too
    brivane_test::expect_init_fails_cleanly(&brivane_snapshot_init, &brivane_snapshot_shutdown, &game.configuration);
}
