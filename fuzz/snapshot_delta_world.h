// The world that fuzz_snapshot_delta reads against, shared with the tool that writes its seed
// corpus from real deltas: a server world of crates, movers, events and inputs; an empty base, a
// filled base and the client's copy of the filled base (all at frame 90); and the newest snapshot
// (frame 100), which changed, removed and added entities.
//
// Fuzz input: one option byte, then the delta's bytes. Option bits 0-1 choose the base (0 none,
// 1 empty, 2 filled, 3 the client's copy of the filled base), bits 2-6 are the delta flags, bit 7
// makes unowned crates common (the library's own test admits no entity).
#ifndef BRIVANE_FUZZ_SNAPSHOT_DELTA_WORLD_H
#define BRIVANE_FUZZ_SNAPSHOT_DELTA_WORLD_H

#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "brivane_common_entities_cache.h"
#include "brivane_delta_cache.h"
#include "brivane_registry.h"
#include "brivane_snapshot_delta.h"
#include "test_world.h"

#include <stdint.h>

namespace brivane_fuzz {

const int32_t kBaseFrame = 90;
// Ten frames after the bases, which leaves room for events whose spawn frame falls between the
// two, such as 91 and 96 below.
const int32_t kFrame = 100;
// The masks split the byte without overlap: 3, 31 << 2 = 124 and 128 add up to 255. An option of
// 0x86 holds base 2, a flags value of 1 once shifted down, and the common bit.
const uint8_t kOptionBase = 3;
const int kOptionFlagsShift = 2;
const uint8_t kOptionFlags = 31 << kOptionFlagsShift;
const uint8_t kOptionCommon = 128;

// Reads only the snapshot's type and owner arrays. Player 0 is a real owner, so the test is for a
// negative owner, not for zero.
inline int crates_are_common(const brivane_snapshot* snapshot, int32_t entity_index) {
    return snapshot->entity_types[entity_index] == brivane_test::TestGame::kCrate &&
           snapshot->entity_owners[entity_index] < 0;
}

// The set-up has to fit in these limits: it spawns eleven entities and three events in all, and
// its player numbers run up to 3, the last one that four players allow.
inline brivane_test::GameLimits delta_fuzz_limits() {
    brivane_test::GameLimits limits;
    limits.max_entities = 16;
    limits.max_events = 6;
    limits.max_players = 4;
    limits.snapshot_size_bytes = 512;
    return limits;
}

// One simulation is changed step by step, and each snapshot keeps the state at the moment it was
// built, so the order of changes and builds decides what a delta holds. Member order matters too:
// server comes first because the snapshots are constructed from its configuration, and so it is
// destroyed last.
struct DeltaFuzzWorld {
    brivane_test::World server;
    brivane_test::Snapshot empty_base;
    brivane_test::Snapshot filled_base;
    brivane_test::Snapshot client_base;
    brivane_test::Snapshot newest;
    brivane_common_entities_cache common;
    brivane_delta_cache delta;
    bool ready = true;  // every step of the set-up succeeded

    DeltaFuzzWorld()
        : server(brivane_test::Role::Server, delta_fuzz_limits()),
          empty_base(&server.game.configuration),
          filled_base(&server.game.configuration),
          client_base(&server.game.configuration),
          newest(&server.game.configuration) {
        brivane_test::TestGame& game = server.game;
        const int32_t alarm =
            brivane_registry_register_event(game.registry, "Alarm", 0x2002, BRIVANE_EVENT_FLAGS_RELIABLE);
        brivane_common_entities_cache_init(&common, &game.configuration);
        brivane_delta_cache_init(&delta, &game.configuration);
        server.owner.players = brivane_test::mask_of({0, 2});
        server->spectated_players[0] = 0;
        server->spectated_players[2] = 1;
        // Has to come before the first spawn: that is what makes this base empty.
        build(empty_base.get(), kBaseFrame);
        // Of the ten entities, i = 1, 4 and 7 are movers, passed i % 4 = 1, 0 and 3; the other
        // seven are crates, of which 0 and 5 are passed 1 and the rest -1.
        for (uint32_t i = 0; i < 10; i++) {
            if (i % 3 == 1) {
                game.spawn(&server.simulation, brivane_test::TestGame::kMover, static_cast<int32_t>(i % 4), i, i + 1);
            } else {
                game.spawn(&server.simulation, brivane_test::TestGame::kCrate, i % 5 == 0 ? 1 : -1, i);
            }
            if (i % 2 == 0) {
                // Slots 0, 2, 4, 6 and 8 become dormant. Here i is used as the slot, so the spawns
                // must fill the slots in order from 0.
                server->entity_flags[i] |= BRIVANE_ENTITY_FLAGS_DORMANT;
            }
        }
        // Slots 1 and 4 both hold movers; one is predicted for player 0, the other for player 1,
        // whom player 2 spectates.
        server->entity_prediction_masks[1] = brivane_test::mask_of({0});
        server->entity_prediction_masks[4] = brivane_test::mask_of({1});
        spawn_event(alarm, 5);
        spawn_event(brivane_test::TestGame::kSound, 6);
        build(filled_base.get(), kBaseFrame);
        // Set by hand after the build. Against the newest snapshot, event slot 0 keeps frame 88,
        // slot 1 goes from 90 to 91 and slot 2 is new at 96.
        filled_base->event_spawn_frames[0] = brivane_frame_int{kBaseFrame - 2};
        filled_base->event_spawn_frames[1] = brivane_frame_int{kBaseFrame};
        const uint8_t byte = 0x5A;
        brivane_snapshot_set_input(filled_base.get(), 1, brivane_frame_int{89}, brivane_frame_dbl{87.5}, &byte, 8);
        brivane_snapshot_set_input(filled_base.get(), 3, brivane_frame_int{90}, brivane_frame_dbl{88.25}, &byte, 8);

        // From here on the filled base is fixed and the world moves on: crate 3 was awake and
        // changes, mover 4 wakes and changes, dormant crate 6 and mover 7 go, and one mover is
        // added.
        game.entities[3].values[0] = 33;
        server->entity_flags[4] &= ~static_cast<uint32_t>(BRIVANE_ENTITY_FLAGS_DORMANT);
        game.entities[4].values[0] = 44;
        brivane_simulation_destroy_entity(&server.simulation, 6);
        brivane_simulation_destroy_entity(&server.simulation, 7);
        game.spawn(&server.simulation, brivane_test::TestGame::kMover, 3, 70, 71);
        spawn_event(alarm, 8);
        build(newest.get(), kFrame);
        newest->event_spawn_frames[0] = brivane_frame_int{kBaseFrame - 2};
        newest->event_spawn_frames[1] = brivane_frame_int{kBaseFrame + 1};
        newest->event_spawn_frames[2] = brivane_frame_int{kFrame - 4};
        // The first frame less the second is 1.5 and 1.75 in the filled base, then 1.5 and -1.75
        // here, so the newest snapshot has a difference of each sign.
        brivane_snapshot_set_input(newest.get(), 1, brivane_frame_int{99}, brivane_frame_dbl{97.5}, &byte, 8);
        brivane_snapshot_set_input(newest.get(), 3, brivane_frame_int{97}, brivane_frame_dbl{98.75}, &byte, 8);

        // The client's copy of the filled base, as a full baseline brings it.
        brivane_bitwriter writer;
        brivane_bitwriter_init_dynamic_with_configuration(&writer, 0, &game.configuration);
        const uint32_t flags = BRIVANE_SNAPSHOT_DELTA_FLAGS_DORMANCY | BRIVANE_SNAPSHOT_DELTA_FLAGS_INPUTS |
                               BRIVANE_SNAPSHOT_DELTA_FLAGS_INTERPOLATION_OFFSETS;
        // With no base the whole snapshot is written. Once ready is false, the && skips this step
        // and the read after it.
        ready = ready && brivane_snapshot_write_delta(filled_base.get(), &writer, nullptr, flags, &common, &delta) == 1;
        brivane_bitwriter_flush(&writer);
        brivane_bitreader reader;
        brivane_bitreader_init_with_configuration(&reader, brivane_bitwriter_get_data(&writer),
                                                  brivane_bitwriter_get_length(&writer), &game.configuration);
        // The flags must be the ones used for writing, since they decide what the reader expects
        // in the bits.
        ready = ready && brivane_snapshot_read_delta(client_base.get(), &reader, brivane_frame_int{kBaseFrame}, nullptr,
                                                     flags) == 1;
        // Only now, because the reader works on the writer's data.
        brivane_bitwriter_shutdown(&writer);
    }
    ~DeltaFuzzWorld() {
        // Runs before the members are destroyed, so the configuration the caches were set up with
        // still exists.
        brivane_delta_cache_shutdown(&delta);
        brivane_common_entities_cache_shutdown(&common);
    }
    // A copy would shut the same two caches down a second time.
    DeltaFuzzWorld(const DeltaFuzzWorld&) = delete;
    DeltaFuzzWorld& operator=(const DeltaFuzzWorld&) = delete;

    // The base an option byte names, or NULL.
    const brivane_snapshot* base(uint8_t option) {
        switch (option & kOptionBase) {
            case 1:
                return empty_base.get();
            case 2:
                return filled_base.get();
            case 3:
                return client_base.get();
            default:
                return nullptr;
        }
    }

private:
    // Moves the simulation to the given frame, in both its integer and its double form, then
    // captures it. A failure clears ready for good, and later builds are skipped.
    void build(brivane_snapshot* snapshot, int32_t frame) {
        server->frame = brivane_frame_int{frame};
        server->frame_dbl = brivane_frame_dbl{static_cast<double>(frame)};
        ready = ready && brivane_snapshot_build(snapshot, &server.simulation,
                                       BRIVANE_SNAPSHOT_LOAD_FLAGS_ALL_ENTITIES | BRIVANE_SNAPSHOT_LOAD_FLAGS_EVENTS,
                                                nullptr, 0) == 1;
    }
    void spawn_event(int32_t type, uint32_t value) {
        const int32_t e = brivane_simulation_spawn_event(&server.simulation, type, -1);
        // A negative index means that no event was spawned; cast to size_t it would point far
        // outside the array.
        if (e >= 0) {
            server.game.events[static_cast<size_t>(e)] = {true, type, value};
        }
    }
};

}  // namespace brivane_fuzz

#endif
