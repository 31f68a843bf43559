// The delta cache: one call of the game per payload key within a send frame, the same bits and
// result for every later client, a fresh start after a reset, no sharing between a payload made
// against a base entity and one made without, and the collision sentence.
#include "brivane_hash_table.h"
#include "test_delta.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <xxhash.h>

using brivane_test::AssertCapture;
using brivane_test::DeltaBits;
using brivane_test::LogCapture;
using brivane_test::make_view;
using brivane_test::mask_of;
using brivane_test::read_delta;
using brivane_test::Server;
using brivane_test::Snapshot;
using brivane_test::write_delta;
using brivane_test::WriteDeltaCounter;

namespace {

const uint32_t kUpdate = BRIVANE_SNAPSHOT_DELTA_FLAGS_DORMANCY | BRIVANE_SNAPSHOT_DELTA_FLAGS_INPUTS;

// A server with four entities, player 1 owning the mover in slot 1, a ring snapshot at frame 10
// and the newest at frame 11 in which everything moved.
struct Sends : Server {
    Snapshot base;
    Snapshot newest;
    Sends() : base(&game.configuration), newest(&game.configuration) {
        crate(1);
        mover(2, 3, 1);
        crate(4);
        mover(5, 6);
        build(base.get(), 10);
        for (int32_t i = 0; i < 4; i++) {
            set(i, 10 + static_cast<uint32_t>(i), 20);
        }
        build(newest.get(), 11);
    }
    // A client's update through the shared caches, from its views of both snapshots.
    DeltaBits update(brivane_player_mask players) {
        Snapshot view_base(&game.configuration);
        Snapshot view(&game.configuration);
        make_view(view_base.get(), base.get(), players);
        make_view(view.get(), newest.get(), players);
        return write_delta(view.get(), view_base.get(), kUpdate, caches);
    }
};

}  // namespace

TEST(DeltaCache, EachPayloadKeyReachesTheGameOncePerSendFrame) {
    Sends sends;
    WriteDeltaCounter counter(&sends.game.configuration);
    const DeltaBits first = sends.update(mask_of({0}));
    EXPECT_EQ(WriteDeltaCounter::count(), 4);
    // Another client whose serialization flags are the same for every entity.
    const DeltaBits second = sends.update(mask_of({2}));
    EXPECT_EQ(WriteDeltaCounter::count(), 4);
    EXPECT_EQ(second, first);
    // Player 1 owns the mover in slot 1: its flags differ for this client, and so does its key.
    const DeltaBits third = sends.update(mask_of({1}));
    EXPECT_EQ(WriteDeltaCounter::count(), 5);
    EXPECT_EQ(brivane_hash_table_count(&sends.caches.delta.entry_table), 5);
    // A new send frame asks the game again.
    sends.caches.reset();
    EXPECT_EQ(sends.update(mask_of({0})), first);
    EXPECT_EQ(WriteDeltaCounter::count(), 9);
}

TEST(DeltaCache, AStoredUnchangedResultTravelsWithTheBits) {
    // Unchanged entities of a dormant base are taken back whether the game answered or the cache.
    Sends sends;
    for (int32_t i = 0; i < 4; i++) {
        sends.set(i, 7, 7);
        sends.dormant(i, true);
    }
    sends.build(sends.base.get(), 10);
    sends.build(sends.newest.get(), 11);
    sends.game.configuration.feature_flags &= ~BRIVANE_FEATURE_FLAGS_ENTITY_HASHING;
    WriteDeltaCounter counter(&sends.game.configuration);
    const DeltaBits first = sends.update(mask_of({0}));
    const DeltaBits second = sends.update(mask_of({2}));
    EXPECT_EQ(WriteDeltaCounter::count(), 4);
    EXPECT_EQ(second, first);
    // Mask, spectating, replay, scene, two empty sections, events, the inputs' terminator.
    EXPECT_EQ(first.length, 1u + 1u + 1u + 1u + 5u + 5u + 1u + 4u);
}

TEST(DeltaCache, APayloadWithoutABaseEntityNeverServesOneWithABaseEntity) {
    // Two clients share base frame 10, but only the first had crate 0 in its view then. The second
    // must get the crate whole, not the first one's "unchanged" bit.
    Server server;
    server.crate(5);
    Snapshot base(&server.game.configuration);
    Snapshot newest(&server.game.configuration);
    server.build(base.get(), 10);
    server.build(newest.get(), 11);
    Snapshot views_of_base[2] = {Snapshot(&server.game.configuration), Snapshot(&server.game.configuration)};
    Snapshot views[2] = {Snapshot(&server.game.configuration), Snapshot(&server.game.configuration)};
    for (int c = 0; c < 2; c++) {
        make_view(views_of_base[c].get(), base.get(), mask_of({c}));
        make_view(views[c].get(), newest.get(), mask_of({c}));
    }
    views_of_base[1]->entity_types[0] = -1;  // not relevant to the second client at frame 10
    Snapshot client_bases[2] = {Snapshot(&server.game.configuration), Snapshot(&server.game.configuration)};
    for (int c = 0; c < 2; c++) {
        ASSERT_EQ(read_delta(client_bases[c].get(), server.write(views_of_base[c].get(), nullptr, 0), 10, nullptr, 0), 1);
    }
    // One send frame: both updates through the same caches.
    server.caches.reset();
    for (int c = 0; c < 2; c++) {
        SCOPED_TRACE(c);
        Snapshot read(&server.game.configuration);
        const DeltaBits delta = write_delta(views[c].get(), views_of_base[c].get(), kUpdate, server.caches);
        ASSERT_EQ(delta.result, 1);
        ASSERT_EQ(read_delta(read.get(), delta, 11, client_bases[c].get(), kUpdate), 1);
        EXPECT_EQ(read->entity_types[0], brivane_test::TestGame::kCrate);
        EXPECT_EQ(brivane_test::entity_bits(read.get(), 0), brivane_test::binary(5, 16));
    }
    EXPECT_EQ(brivane_hash_table_count(&server.caches.delta.entry_table), 2);
}

TEST(DeltaCache, AHashCollisionFailsTheWrite) {
    Sends sends;
    brivane_delta_cache_entry key = {};
    key.entity_index = 0;
    key.serialization_flags = 0;
    key.frame = 11;
    key.base_serialization_flags = 0;
    key.base_frame = 10;
    const int32_t fields[] = {key.entity_index, key.serialization_flags, key.frame, key.base_serialization_flags,
                              key.base_frame};
    uint8_t bytes[20];
    for (int i = 0; i < 20; i++) {
        bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(fields[i / 4]) >> (8 * (i % 4)));
    }
    brivane_delta_cache_entry other = key;
    other.entity_index = 3;
    ASSERT_GE(brivane_hash_table_insert(&sends.caches.delta.entry_table, XXH64(bytes, sizeof(bytes), 0), &other), 0);
    brivane_bitwriter writer;
    brivane_bitwriter_init_dynamic(&writer, 0);
    LogCapture log;
    EXPECT_EQ(brivane_delta_cache_write(&sends.caches.delta, &key, &writer, sends.newest.get(), sends.base.get()),
              BRIVANE_DELTA_RESULT_FAILURE);
    EXPECT_TRUE(log.contains("Delta cache hash collision"));
    EXPECT_EQ(brivane_bitwriter_get_length(&writer), 0u);
    brivane_bitwriter_shutdown(&writer);
    AssertCapture asserts;
    EXPECT_EQ(brivane_delta_cache_write(nullptr, &key, &writer, sends.newest.get(), nullptr), BRIVANE_DELTA_RESULT_FAILURE);
    EXPECT_EQ(asserts.reports().at(0).expression, "delta_cache");
    EXPECT_EQ(brivane_delta_cache_write(&sends.caches.delta, nullptr, &writer, sends.newest.get(), nullptr),
              BRIVANE_DELTA_RESULT_FAILURE);
    EXPECT_EQ(asserts.reports().at(1).expression, "cache_entry");
}
