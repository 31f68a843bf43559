// A simulation owned by a fake server or client, for unit tests of the simulation, snapshots and
// what builds on them. The fake owner answers the simulation's questions from plain fields that a
// test sets: its players, a rewind, replay playback, the last predicted frame and the clocks.
#ifndef BRIVANE_TEST_WORLD_H
#define BRIVANE_TEST_WORLD_H

#include "brivane_player_mask.h"
#include "brivane_simulation.h"
#include "brivane_snapshot.h"
#include "test_game.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <initializer_list>
#include <vector>

namespace brivane_test {

inline brivane_player_mask mask_of(std::initializer_list<int32_t> players) {
    brivane_player_mask mask;
    brivane_player_mask_clear_all(&mask);
    for (int32_t player : players) {
        brivane_player_mask_set(&mask, player);
    }
    return mask;
}

struct FakeOwner {
    brivane_player_mask players = mask_of({});  // server: players in use; client: joined local players
    bool rewound = false;
    brivane_player_mask rewound_players = mask_of({});
    std::vector<uint8_t> scratch;  // the server's event scratch buffer
    bool scratch_in_use = false;
    bool replay_playing = false;
    int32_t replay_spectated_player = -1;
    brivane_frame_int predicted_frame = {-1};
    brivane_frame_dbl interpolation_frame = {-1.0};
    brivane_frame_dbl simulation_frame = {-1.0};

    brivane_simulation_owner interface() {
        brivane_simulation_owner owner;
        owner.get_player_mask = [](brivane_player_mask* mask, void* context) { *mask = self(context)->players; };
        owner.get_rewind_player_mask = [](brivane_player_mask* mask, void* context) -> int32_t {
            *mask = self(context)->rewound_players;
            return self(context)->rewound ? 1 : 0;
        };
        owner.get_event_scratch_buffer = [](void* context) -> uint8_t* {
            return self(context)->scratch_in_use ? nullptr : self(context)->scratch.data();
        };
        owner.get_replay_spectated_player = [](int32_t* player, void* context) -> int32_t {
            *player = self(context)->replay_spectated_player;
            return self(context)->replay_playing ? 1 : 0;
        };
        owner.get_predicted_frame = [](void* context) { return self(context)->predicted_frame; };
        owner.get_clocks = [](brivane_frame_dbl* interpolation, brivane_frame_dbl* simulation, void* context) {
            *interpolation = self(context)->interpolation_frame;
            *simulation = self(context)->simulation_frame;
        };
        owner.context = this;
        return owner;
    }

private:
    static FakeOwner* self(void* context) { return static_cast<FakeOwner*>(context); }
};

enum class Role { Server, Client };

// A game, its fake owner and the owner's simulation.
struct World {
    TestGame game;
    FakeOwner owner;
    brivane_simulation simulation;

    explicit World(Role role, const GameLimits& limits = GameLimits()) : game(limits) {
        owner.scratch.resize(static_cast<size_t>(limits.snapshot_size_bytes > 0 ? limits.snapshot_size_bytes : 1));
        const brivane_simulation_owner callbacks = owner.interface();
        if (role == Role::Server) {
            brivane_simulation_init_server(&simulation, &game.configuration, &callbacks);
        } else {
            brivane_simulation_init_client(&simulation, &game.configuration, &callbacks);
        }
    }
    ~World() { brivane_simulation_shutdown(&simulation); }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // A client whose local player `player` is joined and spectates itself, which makes the client
    // predict (and so spawn) entities.
    void join_self_spectating(int32_t player) {
        brivane_player_mask_set(&owner.players, player);
        simulation.spectated_players[player] = player;
    }

    // One frame as an owner runs it: frame set, simulating set around the game's simulate.
    void simulate(int32_t frame) {
        simulation.frame = brivane_frame_int{frame};
        simulation.frame_dbl = brivane_frame_dbl{static_cast<double>(frame)};
        simulation.simulating = 1;
        game.configuration.simulate_frame_function(&simulation, game.configuration.user_data);
        simulation.simulating = 0;
    }

    brivane_simulation* operator->() { return &simulation; }
};

// A snapshot made for a configuration, shut down with the test.
struct Snapshot {
    brivane_snapshot snapshot;
    explicit Snapshot(const brivane_shared_configuration* configuration) { brivane_snapshot_init(&snapshot, configuration); }
    ~Snapshot() { brivane_snapshot_shutdown(&snapshot); }
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    brivane_snapshot* get() { return &snapshot; }
    brivane_snapshot* operator->() { return &snapshot; }
};

// Refuses the first, second, third ... allocation of an init in turn: each failed init must be
// reported and leave no block behind, until one succeeds without a report. `init` returns its
// result, `shutdown` runs after every init (a failed one included).
template <typename Record>
void expect_init_fails_cleanly(int (*init)(Record*, const brivane_shared_configuration*),
                               void (*shutdown)(Record*), const brivane_shared_configuration* configuration) {
    for (int64_t succeed = 0;; succeed++) {
        CountingAllocator allocator;
        AssertCapture asserts;
        CountingAllocator::fail_after(succeed);
        Record record;
        const int result = init(&record, configuration);
        CountingAllocator::fail_after(-1);
        if (result) {
            EXPECT_EQ(AssertCapture::count(), 0u);
            shutdown(&record);
            shutdown(&record);  // the second does nothing
            EXPECT_EQ(CountingAllocator::live_blocks(), 0u);
            return;
        }
        EXPECT_GE(AssertCapture::count(), 1u) << "after " << succeed << " allocations";
        EXPECT_EQ(CountingAllocator::live_blocks(), 0u) << "after " << succeed << " allocations";
        shutdown(&record);
        ASSERT_LT(succeed, 100);
    }
}

}  // namespace brivane_test

#endif
