// The common-entities cache: one section per (frame, base) in a send frame, byte-identical for
// every client that shares it, with the same per-client list; keys that tell replayed frames and
// different bases of one frame apart; identical deltas when caching is bypassed; the collision
// sentence. Unowned crates count as common here (the library's own test admits none).
#include "brivane_hash_table.h"
#include "brivane_profiling.h"
#include "test_delta.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <xxhash.h>

#include <vector>

using brivane_test::CommonTest;
using brivane_test::crates_are_common;
using brivane_test::DeltaBits;
using brivane_test::DeltaCaches;
using brivane_test::entity_bits;
using brivane_test::LogCapture;
using brivane_test::make_view;
using brivane_test::mask_of;
using brivane_test::read_delta;
using brivane_test::Server;
using brivane_test::Snapshot;
using brivane_test::TestGame;
using brivane_test::write_delta;
using brivane_test::WriteDeltaCounter;

namespace {

const uint32_t kUpdate = BRIVANE_SNAPSHOT_DELTA_FLAGS_DORMANCY | BRIVANE_SNAPSHOT_DELTA_FLAGS_INPUTS;

// The section and list one write gives.
struct Section {
    DeltaBits bits;
    std::vector<int32_t> list;
};

Section write_section(brivane_common_entities_cache* cache, const brivane_snapshot* snapshot,
                      const brivane_snapshot* base, brivane_delta_cache* delta_cache = nullptr) {
    brivane_bitwriter writer;
    brivane_bitwriter_init_dynamic(&writer, 0);
    const int32_t* indices = nullptr;
    uint32_t count = 0;
    Section section;
    section.bits.result = brivane_common_entities_cache_write(cache, snapshot, &writer, base, kUpdate, delta_cache,
                                                              &indices, &count);
    brivane_bitwriter_flush(&writer);
    section.bits.length = brivane_bitwriter_get_length(&writer);
    const uint8_t* data = brivane_bitwriter_get_data(&writer);
    section.bits.bytes.assign(data, data + brivane_bitwriter_get_length_bytes(&writer));
    section.list.assign(indices, indices + count);
    brivane_bitwriter_shutdown(&writer);
    return section;
}

// Three common crates (slots 0, 2, 4), an owned crate and two movers; frame 10, then frame 11 in
// which crates 0 and 2 moved and the rest did not.
struct Crates : Server {
    CommonTest common{crates_are_common};
    Snapshot base;
    Snapshot newest;
    Crates() : base(&game.configuration), newest(&game.configuration) {
        crate(1);
        mover(2, 3);
        crate(4);
        crate(5, 1);
        crate(6);
        mover(7, 8, 2);
        build(base.get(), 10);
        set(0, 11);
        set(2, 12);
        build(newest.get(), 11);
    }
};

}  // namespace

TEST(CommonEntitiesCache, ClientsSharingFramesAndABaseGetOneSectionAndOneList) {
    Crates world;
    brivane_common_entities_cache& cache = world.caches.common;
    Snapshot views_of_base[2] = {Snapshot(world.configuration()), Snapshot(world.configuration())};
    Snapshot views[2] = {Snapshot(world.configuration()), Snapshot(world.configuration())};
    std::vector<Section> sections;
    WriteDeltaCounter counter(&world.game.configuration);
    for (int c = 0; c < 2; c++) {
        make_view(views_of_base[c].get(), world.base.get(), mask_of({c}));
        make_view(views[c].get(), world.newest.get(), mask_of({c}));
        sections.push_back(write_section(&cache, views[c].get(), views_of_base[c].get()));
        ASSERT_EQ(sections.back().bits.result, 1);
    }
    // The three common crates reached the game once, for the first client.
    EXPECT_EQ(WriteDeltaCounter::count(), 3);
    EXPECT_EQ(sections[1].bits, sections[0].bits);
    EXPECT_EQ(sections[1].list, sections[0].list);
    EXPECT_EQ(sections[0].list, (std::vector<int32_t>{1, 3, 5, 6, 7}));
    EXPECT_EQ(brivane_hash_table_count(&cache.entry_table), 1);
    // Three records with payloads against the base, then the terminator.
    EXPECT_EQ(sections[0].bits.text(), "1" + std::string("1") + "1" + brivane_test::binary(11, 16) + "1" + "1" + "1" +
                                           brivane_test::binary(12, 16) + "1" + "1" + "0" + "0" +
                                           brivane_test::binary(0, 4));

    // Against another base frame, or with no base, a section of its own.
    const Section whole = write_section(&cache, views[0].get(), nullptr);
    EXPECT_NE(whole.bits, sections[0].bits);
    EXPECT_EQ(brivane_hash_table_count(&cache.entry_table), 2);
    // A client shown an instant replay uses the replayed frame: frame 16 replaying 11 shares the
    // live section of frame 11.
    Snapshot replaying(world.configuration());
    make_view(replaying.get(), world.newest.get(), mask_of({3}));
    replaying->frame = brivane_frame_int{16};
    replaying->instant_replay_frame_offset = -5;
    replaying->instant_replay_simulation_frame_offset = 0;
    EXPECT_EQ(write_section(&cache, replaying.get(), views_of_base[0].get()).bits, sections[0].bits);
    EXPECT_EQ(brivane_hash_table_count(&cache.entry_table), 2);

    // After a reset the game is asked again.
    world.caches.reset();
    EXPECT_EQ(write_section(&cache, views[0].get(), views_of_base[0].get()).bits, sections[0].bits);
    EXPECT_EQ(WriteDeltaCounter::count(), 6 + 3);  // the section without a base asked for all three
}

TEST(CommonEntitiesCache, BasesOfOneFrameWithDifferentContentDoNotShareASection) {
    // Client A's base is the ring snapshot of frame 10, in which the crates are dormant; client
    // B's is the full baseline of the same frame, in which they are not. Both receive frame 11,
    // unchanged and dormant: A's section leaves the crates out, B's must carry them.
    Crates world;
    Snapshot ring(world.configuration());
    Snapshot baseline(world.configuration());
    Snapshot newest(world.configuration());
    world.build(baseline.get(), 10);
    for (int32_t i = 0; i < 6; i++) {
        world.dormant(i, true);
    }
    world.build(ring.get(), 10);
    world.build(newest.get(), 11);
    Snapshot client_ring(world.configuration());
    Snapshot client_baseline(world.configuration());
    ASSERT_EQ(read_delta(client_ring.get(), world.write(ring.get(), nullptr, kUpdate), 10, nullptr, kUpdate), 1);
    ASSERT_EQ(read_delta(client_baseline.get(), world.write(baseline.get(), nullptr, kUpdate), 10, nullptr, kUpdate), 1);

    world.caches.reset();
    const DeltaBits to_a = write_delta(newest.get(), ring.get(), kUpdate, world.caches);
    const DeltaBits to_b = write_delta(newest.get(), baseline.get(), kUpdate, world.caches);
    EXPECT_EQ(brivane_hash_table_count(&world.caches.common.entry_table), 2);
    Snapshot read_a(world.configuration());
    Snapshot read_b(world.configuration());
    ASSERT_EQ(read_delta(read_a.get(), to_a, 11, client_ring.get(), kUpdate), 1);
    ASSERT_EQ(read_delta(read_b.get(), to_b, 11, client_baseline.get(), kUpdate), 1);
    for (const brivane_snapshot* read : {read_a.get(), read_b.get()}) {
        for (int32_t i = 0; i < 6; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(read->entity_types[i], newest->entity_types[i]);
            EXPECT_EQ(entity_bits(read, i), entity_bits(newest.get(), i));
        }
    }
    EXPECT_LT(to_a.length, to_b.length);

    // Views of one server snapshot carry the same content: they share.
    Snapshot view_1(world.configuration());
    Snapshot view_2(world.configuration());
    make_view(view_1.get(), ring.get(), mask_of({1}));
    make_view(view_2.get(), ring.get(), mask_of({2}));
    world.caches.reset();
    write_delta(newest.get(), view_1.get(), kUpdate, world.caches);
    write_delta(newest.get(), view_2.get(), kUpdate, world.caches);
    EXPECT_EQ(brivane_hash_table_count(&world.caches.common.entry_table), 1);
}

TEST(CommonEntitiesCache, DeltasAreTheSameWhetherTheCachesServeThemOrNot) {
    // Caching is bypassed without its feature flag, under snapshot logging and while the writer
    // captures a profile (when the server passes no delta cache either); a missing delta cache
    // writes payloads directly. Each client's delta is
    // the same in every case, and a bypassed cache stores nothing.
    struct Case {
        const char* name;
        int32_t feature_flags_off;
        int32_t debug_flags;
        bool capture;
        bool delta_cache;
        int32_t common_entries;
    };
    const Case cases[] = {
        {"both caches", 0, 0, false, true, 1},
        {"no delta cache", 0, 0, false, false, 1},
        {"common cache feature off", BRIVANE_FEATURE_FLAGS_COMMON_ENTITIES_CACHE, 0, false, true, 0},
        {"snapshot logging", 0, BRIVANE_DEBUG_FLAGS_SNAPSHOT_LOGGING, false, false, 0},
        {"capture", 0, 0, true, false, 0},
    };
    Crates world;
    Snapshot view_of_base(world.configuration());
    Snapshot view(world.configuration());
    std::vector<DeltaBits> reference;
    for (int c = 0; c < 3; c++) {
        make_view(view_of_base.get(), world.base.get(), mask_of({c}));
        make_view(view.get(), world.newest.get(), mask_of({c}));
        DeltaCaches caches(world.configuration());
        reference.push_back(write_delta(view.get(), view_of_base.get(), kUpdate, &caches.common, nullptr));
        caches.reset();  // a fresh cache for each: nothing shared
    }
    const brivane_shared_configuration original = world.game.configuration;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.game.configuration = original;
        world.game.configuration.feature_flags &= ~c.feature_flags_off;
        world.game.configuration.debug_flags = c.debug_flags;
        LogCapture log(BRIVANE_LOG_LEVEL_INFO);
        world.caches.reset();
        for (int client = 0; client < 3; client++) {
            make_view(view_of_base.get(), world.base.get(), mask_of({client}));
            make_view(view.get(), world.newest.get(), mask_of({client}));
            brivane_bitwriter writer;
            brivane_bitwriter_init_dynamic_with_configuration(&writer, 0, world.configuration());
            brivane_bitwriter_profile profile;
            brivane_bitwriter_profile_init(&profile);
            if (c.capture) {
                brivane_bitwriter_profile_reset(&profile, &writer, "Update", 0);
            }
            ASSERT_EQ(brivane_snapshot_write_delta(view.get(), &writer, view_of_base.get(), kUpdate,
                                                   &world.caches.common, c.delta_cache ? &world.caches.delta : nullptr),
                      1);
            brivane_bitwriter_flush(&writer);
            DeltaBits bits;
            bits.length = brivane_bitwriter_get_length(&writer);
            bits.bytes.assign(brivane_bitwriter_get_data(&writer),
                              brivane_bitwriter_get_data(&writer) + brivane_bitwriter_get_length_bytes(&writer));
            EXPECT_EQ(bits, reference[static_cast<size_t>(client)]) << "client " << client;
            brivane_bitwriter_profile_reset(&profile, nullptr, nullptr, 0);
            brivane_bitwriter_profile_shutdown(&profile);
            brivane_bitwriter_shutdown(&writer);
        }
        EXPECT_EQ(brivane_hash_table_count(&world.caches.common.entry_table), c.common_entries);
        if (c.common_entries == 0) {
            // The section went straight into the update.
            EXPECT_EQ(brivane_bitwriter_get_length(&world.caches.common.bitwriter), 0u);
        }
    }
    world.game.configuration = original;
}

TEST(CommonEntitiesCache, AHashCollisionFailsTheWrite) {
    Crates world;
    uint8_t bytes[16] = {};
    const uint32_t frame = 11;
    const uint32_t base_frame = 10;
    const uint64_t identity = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(world.base.get()));
    for (int i = 0; i < 4; i++) {
        bytes[i] = static_cast<uint8_t>(frame >> (8 * i));
        bytes[4 + i] = static_cast<uint8_t>(base_frame >> (8 * i));
    }
    for (int i = 0; i < 8; i++) {
        bytes[8 + i] = static_cast<uint8_t>(identity >> (8 * i));
    }
    brivane_common_entities_cache_entry other = {};
    other.frame = 12;
    other.base_frame = 10;
    other.base_identity = identity;
    ASSERT_GE(brivane_hash_table_insert(&world.caches.common.entry_table, XXH64(bytes, sizeof(bytes), 0), &other), 0);
    LogCapture log;
    EXPECT_EQ(write_section(&world.caches.common, world.newest.get(), world.base.get()).bits.result, 0);
    EXPECT_TRUE(log.contains("Common entities cache hash collision"));
    EXPECT_EQ(write_delta(world.newest.get(), world.base.get(), kUpdate, world.caches).result, 0);
}
