// Instant replays: saving a stretch of the ring, starting from live history and from a saved slot,
// the phase of the replay frame, the simulation offset of a spectated player who saw the world late,
// and every refusal.
#include "brivane_server.h"

#include "brivane_frame.h"
#include "server_history_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brivane_test;

namespace {

// 60 Hz, 10 s of history, ticks_per_server_send as given. Clients 0 and 1 are connected with
// players 0 and 1; client 2 is not. Player 1's inputs in every ring snapshot were sampled `lag`
// frames behind their frame.
struct ReplayHistory : HistoryServer {
    double lag = 0.0;

    explicit ReplayHistory(int32_t ticks_per_server_send = 2, int32_t max_lag_milliseconds = 200)
        : HistoryServer(GameLimits(), [&](brivane_shared_configuration* shared, brivane_server_configuration*) {
              shared->tick_rate = 60;
              shared->ticks_per_server_send = ticks_per_server_send;
              shared->max_lag_compensation_milliseconds = max_lag_milliseconds;
          }) {
        connect(0, 0);
        connect(1, 1);
        simulation()->spectated_players[0] = 0;
    }
    void run(int32_t frame) {
        run_to(frame, [this] {
            const uint8_t input = 7;
            const brivane_frame_int at = latest()->frame;
            ASSERT_EQ(brivane_snapshot_set_input(latest(), 1, at, brivane_frame_dbl{at.raw_value - lag}, &input, 8), 1);
        });
    }
    const brivane_client_info& client(int32_t index) const { return server->client_info[index]; }
    int32_t time_of(int32_t frame) const { return brivane_frame_int_to_milliseconds(&game.configuration, frame); }
};

// A replay of live history starts at the requested frame moved back into the server frame's
// phase, so that the frames it shows on send frames are ring frames.
TEST(ServerInstantReplay, LiveStartFollowsTheServerFramePhase) {
    struct Case {
        int32_t server_frame, start_time, end_time;
        int32_t start_frame, frames;
    };
    const Case cases[] = {
        {200, 1000, 1500, 60, 30},
        {201, 1000, 1500, 59, 31},
        {200, 1010, 1500, 60, 30},  // 61 back to 60
        {201, 1025, 1500, 61, 29},  // 62 back to 61
    };
    for (const Case& test : cases) {
        ReplayHistory history;
        history.run(test.server_frame);
        LogCapture log;
        brivane_server_instant_replay_start(history.server, 0, -1, 5, test.start_time, test.end_time);
        EXPECT_TRUE(LogCapture::lines().empty());
        const brivane_client_info& client = history.client(0);
        EXPECT_EQ(client.instant_replay_frame.raw_value, test.start_frame) << test.server_frame;
        EXPECT_EQ(client.instant_replay_frames_remaining, test.frames);
        EXPECT_EQ(client.instant_replay_context_entity, 5);
        EXPECT_EQ(client.instant_replay_spectated_player, -1);
        EXPECT_EQ(client.instant_replay_slot_index, -1);
        EXPECT_EQ(client.instant_replay_simulation_offset, 0);
        EXPECT_EQ(history.simulation()->spectated_players[0], 0);
    }
}

// A start older than the ring starts at the oldest frame of the right phase, with the frames
// missing in the warning; a save starts at the oldest frame.
TEST(ServerInstantReplay, StartsOlderThanTheHistory) {
    struct Case {
        int32_t server_frame, start_frame;
        const char* missing;
    };
    // The ring of 300 snapshots holds frames 202 to 800.
    const Case cases[] = {{800, 202, "142 frames behind"}, {801, 203, "143 frames behind"}};
    for (const Case& test : cases) {
        ReplayHistory history;
        history.run(test.server_frame);
        LogCapture log;
        brivane_server_instant_replay_start(history.server, 0, -1, -1, 1000, 13000);
        EXPECT_EQ(LogCapture::count_containing(test.missing), 1);
        EXPECT_EQ(LogCapture::count_containing("Instant replay will start from the oldest available frame"), 1);
        EXPECT_EQ(history.client(0).instant_replay_frame.raw_value, test.start_frame);
        EXPECT_EQ(history.client(0).instant_replay_frames_remaining, 780 - test.start_frame);
    }
    ReplayHistory history;
    history.run(800);
    LogCapture log;
    brivane_server_instant_replay_save(history.server, 0, 1000, 3000);
    EXPECT_EQ(LogCapture::count_containing("142 frames behind the oldest saved frame. Saved instant replay will"), 1);
    const brivane_saved_instant_replay& slot = history.server->saved_instant_replays[0];
    ASSERT_EQ(slot.snapshot_count, 0);  // ends before it starts: an empty slot
    brivane_server_instant_replay_save(history.server, 0, 3400, 3500);
    ASSERT_EQ(slot.snapshot_count, 4);  // 204, 206, 208, 210
    EXPECT_EQ(slot.snapshots[0].frame.raw_value, 204);
    EXPECT_EQ(slot.snapshots[3].frame.raw_value, 210);
}

// Saving copies one ring snapshot per send from the start rounded down to a send frame up to the
// end (at most the newest); saving again into an idle slot replaces it.
TEST(ServerInstantReplay, SaveCopiesTheRing) {
    ReplayHistory history;
    history.run(201);
    brivane_server_instant_replay_save(history.server, 0, 1010, 1100);  // frames 61 (down to 60) to 66
    const brivane_saved_instant_replay& slot = history.server->saved_instant_replays[0];
    ASSERT_EQ(slot.snapshot_count, 4);
    for (int32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(slot.snapshots[i].frame.raw_value, 60 + 2 * i);
    }
    brivane_server_instant_replay_save(history.server, 0, 3300, 9000);  // 198, 200; no later snapshot
    ASSERT_EQ(slot.snapshot_count, 2);
    EXPECT_EQ(slot.snapshots[0].frame.raw_value, 198);
    EXPECT_EQ(slot.snapshots[1].frame.raw_value, 200);
}

// A saved replay starts at the slot's first frame moved forward into the phase, runs the slot's
// frames less the frames skipped and less the offset; a live replay keeps its length.
TEST(ServerInstantReplay, SavedStartPhaseAndLength) {
    struct Case {
        int32_t ticks_per_send, server_frame;
        double lag;
        int32_t spectated;
        int32_t start_frame, frames, offset;
    };
    const Case cases[] = {
        {1, 200, 3.0, 1, 60, 7, 3},   // 10 snapshots, 3 frames late: 7 frames with an offset of 3
        {1, 200, 3.0, -5, 60, 10, 0}, // below -1 counts as none: no offset
        {2, 200, 0.0, -1, 60, 20, 0}, // 10 snapshots of 2 frames
        {2, 201, 0.0, -1, 61, 19, 0}, // one frame skipped into the odd phase
        {2, 201, 4.0, 1, 61, 15, 4},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.ticks_per_send * 1000 + test.server_frame);
        ReplayHistory history(test.ticks_per_send);
        history.lag = test.lag;
        history.run(test.server_frame);
        const int32_t last = 60 + 9 * test.ticks_per_send;
        brivane_server_instant_replay_save(history.server, 0, history.time_of(60), history.time_of(last));
        ASSERT_EQ(history.server->saved_instant_replays[0].snapshot_count, 10);
        LogCapture log;
        brivane_server_instant_replay_start_saved(history.server, 0, 0, test.spectated, 9);
        EXPECT_TRUE(LogCapture::lines().empty());
        const brivane_client_info& client = history.client(0);
        EXPECT_EQ(client.instant_replay_frame.raw_value, test.start_frame);
        EXPECT_EQ(client.instant_replay_frames_remaining, test.frames);
        EXPECT_EQ(client.instant_replay_simulation_offset, test.offset);
        EXPECT_EQ(client.instant_replay_slot_index, 0);
        EXPECT_EQ(client.instant_replay_spectated_player, test.spectated < 0 ? -1 : test.spectated);
        EXPECT_EQ(history.simulation()->spectated_players[0], test.spectated < 0 ? 0 : test.spectated);

        // The same stretch from live history keeps its length.
        brivane_server_instant_replay_start(history.server, 1, test.spectated, 9, history.time_of(60),
                                            history.time_of(70));
        EXPECT_EQ(history.client(1).instant_replay_frames_remaining, 70 - history.client(1).instant_replay_frame.raw_value);
        EXPECT_EQ(history.client(1).instant_replay_simulation_offset, test.offset);
    }
}

// The offset is the spectated player's lag rounded to whole sends, from 0 to the lag limit rounded
// down to whole sends: it always names a ring frame and fits the delta's bound.
TEST(ServerInstantReplay, SimulationOffsetOfALateSpectatedPlayer) {
    struct Case {
        int32_t ticks_per_send, max_lag_milliseconds;
        double lag;
        int32_t offset;
        bool warned;
    };
    const Case cases[] = {
        {1, 200, 3.0, 3, false},
        {1, 200, 20.0, 12, false},  // the cap: 200 ms at 60 Hz
        {5, 200, 14.0, 10, false},  // a cap of 12 frames rounds down to 10
        {5, 200, 7.0, 5, false},
        {5, 200, 12.4, 10, false},
        {2, 200, 0.9, 0, false},
        {2, 200, -4.0, 0, true},    // an interpolation frame after the input frame
        {2, 0, 6.0, 0, false},      // no lag compensation
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.lag);
        ReplayHistory history(test.ticks_per_send, test.max_lag_milliseconds);
        history.lag = test.lag;
        history.run(300);
        AssertCapture asserts;
        LogCapture log;
        brivane_server_instant_replay_start(history.server, 0, 1, -1, 1000, 2000);
        EXPECT_EQ(history.client(0).instant_replay_simulation_offset, test.offset);
        EXPECT_EQ(LogCapture::count_containing("its interpolation frame is after its input frame"), test.warned ? 1 : 0);
        EXPECT_EQ(AssertCapture::count(), 0u);
    }
}

// Each refusal is one WARN with its sentence and leaves the client out of any replay.
TEST(ServerInstantReplay, Refusals) {
    enum Call { Start, StartSaved, Save };
    struct Case {
        Call call;
        int32_t client, spectated, slot, start_time, end_time;
        const char* warning;            // NULL: silent
        const char* assertion = nullptr;  // reported through the assertion hook first
    };
    const Case cases[] = {
        {Start, -1, -1, 0, 1000, 2000, "Failed to start instant replay because specified client -1 is invalid"},
        {Start, 4, -1, 0, 1000, 2000, "Failed to start instant replay because specified client 4 is invalid"},
        {Start, 0, 4, 0, 1000, 2000, "Failed to start instant replay because specified player 4 for spectating is invalid"},
        {Start, 0, -1, 0, -1, 2000, "Failed to start instant replay because start_time -1 is invalid"},
        {Start, 0, -1, 0, 1000, -5, "Failed to start instant replay because end_time -5 is invalid"},
        {Start, 0, -1, 0, 5000, 6000, "Failed to play instant replay because requested start frame is in the future."},
        {Start, 0, -1, 0, 1000, 983, nullptr},  // ends at 59, where it starts in the odd phase
        {Start, 0, -1, 0, 1000, 500, nullptr},
        {Start, 2, -1, 0, 1000, 2000, "Failed to play instant replay for client 2 because that client is not connected"},
        {Start, 1, -1, 0, 1000, 2000,
         "Failed to play instant replay for client 1 because that client is already playing an instant replay"},
        // Frame 201 itself: the first send frame it shows (202) has no snapshot yet.
        {Start, 0, -1, 0, 3350, 4000, "Failed to play instant replay because requested start frame 201 has no snapshot yet."},
        {StartSaved, 5, -1, 0, 0, 0, "Failed to start instant replay because specified client 5 is invalid"},
        {StartSaved, 0, 9, 0, 0, 0, "Failed to start instant replay because specified player 9 for spectating is invalid",
         "spectate_player_index < server->shared_configuration.max_players"},
        {StartSaved, 0, -1, 1, 0, 0, "Failed to start instant replay because specified slot 1 is invalid"},
        {StartSaved, 0, -1, -1, 0, 0, "Failed to start instant replay because specified slot -1 is invalid"},
        {StartSaved, 2, -1, 0, 0, 0, "Failed to play instant replay for client 2 because that client is not connected"},
        {StartSaved, 1, -1, 0, 0, 0,
         "Failed to play instant replay for client 1 because that client is already playing an instant replay"},
        {Save, 0, -1, 1, 1000, 2000, "Failed to save instant replay because specified saved slot index 1 is invalid"},
        {Save, 0, -1, 0, -1, 2000, "Failed to save instant replay because start_time -1 is invalid"},
        {Save, 0, -1, 0, 1000, -1, "Failed to save instant replay because end_time -1 is invalid"},
        {Save, 0, -1, 0, 5000, 6000, "Failed to save instant replay because requested start frame is in the future."},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.warning ? test.warning : "silent");
        ReplayHistory history;
        history.run(201);
        brivane_server_instant_replay_start(history.server, 1, -1, -1, 1000, 2000);
        AssertCapture asserts;
        LogCapture log;
        switch (test.call) {
            case Start:
                brivane_server_instant_replay_start(history.server, test.client, test.spectated, -1, test.start_time,
                                                    test.end_time);
                break;
            case StartSaved:
                brivane_server_instant_replay_start_saved(history.server, test.slot, test.client, test.spectated, -1);
                break;
            case Save:
                brivane_server_instant_replay_save(history.server, test.slot, test.start_time, test.end_time);
                break;
        }
        expect_only_log_line(test.warning);
        EXPECT_FALSE(brivane_frame_int_valid(history.client(0).instant_replay_frame));
        ASSERT_EQ(AssertCapture::count(), test.assertion ? 1u : 0u);
        if (test.assertion) {
            EXPECT_EQ(AssertCapture::reports()[0].expression, std::string(test.assertion));
        }
    }
}

// A slot being streamed cannot be saved over; an empty slot starts nothing.
TEST(ServerInstantReplay, StreamedSlotsAndEmptySlots) {
    ReplayHistory history;
    history.run(200);
    LogCapture log;
    brivane_server_instant_replay_start_saved(history.server, 0, 0, -1, -1);
    EXPECT_TRUE(LogCapture::lines().empty());
    EXPECT_FALSE(brivane_frame_int_valid(history.client(0).instant_replay_frame));
    brivane_server_instant_replay_save(history.server, 0, 1000, 2000);
    brivane_server_instant_replay_start_saved(history.server, 0, 1, -1, -1);
    ASSERT_EQ(history.client(1).instant_replay_slot_index, 0);
    brivane_server_instant_replay_save(history.server, 0, 2000, 3000);
    EXPECT_EQ(LogCapture::count("Failed to save instant replay because it is currently being streamed to client 1"), 1);
    EXPECT_EQ(history.server->saved_instant_replays[0].snapshots[0].frame.raw_value, 60);

    // A slot whose first snapshot holds no frame starts nothing and is reported by its start frame.
    brivane_saved_instant_replay* broken = &history.server->saved_instant_replays[0];
    brivane_server_instant_replay_stop(history.server, 1);
    brivane_snapshot_reset(&broken->snapshots[0]);
    AssertCapture asserts;
    brivane_server_instant_replay_start_saved(history.server, 0, 0, -1, -1);
    ASSERT_EQ(AssertCapture::count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, std::string("brivane_frame_int_valid( start_frame )"));
    EXPECT_FALSE(brivane_frame_int_valid(history.client(0).instant_replay_frame));
}

// Through the frame loop: a replay of 30 frames advances one frame per simulated frame, the
// client's views show the replayed frame, and it ends on its 30th frame.
TEST(ServerInstantReplay, RunsThroughTheFrameLoop) {
    server_test::ServerFixture f;
    JoinedClient joined(f);
    joined.step(120);
    const brivane_shared_configuration* configuration = f.configuration();
    brivane_server_instant_replay_start(f.server, 0, -1, 3, brivane_frame_int_to_milliseconds(configuration, 30),
                                        brivane_frame_int_to_milliseconds(configuration, 60));
    ASSERT_EQ(brivane_server_instant_replay_is_playing(f.server, 0), 1);
    const brivane_client_info& client = f.server->client_info[0];
    for (int32_t shown = 31; shown < 60; ++shown) {
        joined.step();
        ASSERT_EQ(brivane_server_instant_replay_is_playing(f.server, 0), 1) << shown;
        EXPECT_EQ(client.instant_replay_frame.raw_value, shown);
        const brivane_snapshot& view = client.snapshots[client.latest_snapshot_index];
        EXPECT_EQ(view.frame.raw_value, f.server->frame.raw_value);
        EXPECT_EQ(view.instant_replay_frame_offset, shown - f.server->frame.raw_value);
        EXPECT_EQ(view.instant_replay_context_entity_index, 3);
    }
    joined.step();
    EXPECT_EQ(brivane_server_instant_replay_is_playing(f.server, 0), 0);
    EXPECT_EQ(client.snapshots[client.latest_snapshot_index].instant_replay_frame_offset, 0);
}

// A replay from before the history, started between frames or inside the game's frame: inside it,
// the ring takes that frame in the place of its oldest snapshot before the replay's first view, so
// the replay starts one send later; either way the first view shows the oldest frame left.
TEST(ServerInstantReplay, AStartInsideTheGamesFrameSkipsTheSnapshotTheFrameReplaces) {
    for (const bool inside : {false, true}) {
        SCOPED_TRACE(inside ? "inside the frame" : "between frames");
        server_test::ServerFixture f;
        f.server_configuration.instant_replay_max_seconds = 0;  // a ring of the delta history only
        bool start = false;
        auto start_replay = [&] { brivane_server_instant_replay_start(f.server, 0, -1, -1, 0, 100000); };
        f.game.on_simulate = [&](brivane_simulation*) {
            if (start) {
                start = false;
                start_replay();
            }
        };
        JoinedClient joined(f);
        joined.step(120);
        const int32_t oldest = brivane_server_get_oldest_snapshot_frame(f.server).raw_value;
        ASSERT_GT(oldest, 1) << "the ring is full";
        AssertCapture asserts;
        LogCapture log(BRIVANE_LOG_LEVEL_WARN);
        if (inside) {
            start = true;
        } else {
            start_replay();
        }
        joined.step();
        EXPECT_EQ(AssertCapture::count(), 0u);
        const brivane_client_info& client = f.server->client_info[0];
        ASSERT_EQ(brivane_server_instant_replay_is_playing(f.server, 0), 1);
        EXPECT_EQ(client.instant_replay_frame.raw_value, oldest + 1);
        const brivane_snapshot& view = client.snapshots[client.latest_snapshot_index];
        EXPECT_EQ(view.frame.raw_value, f.server->frame.raw_value);
        EXPECT_EQ(view.instant_replay_frame_offset, oldest + 1 - f.server->frame.raw_value);
    }
}

// An offset that points past the ring shrinks by one send per try: a replay 5 frames behind the
// present, spectating a player who saw the world 10 frames late (an offset of 10), finds that
// player's predicted entities 5 frames ahead, not 10. Offsets stay whole sends, so each try names
// a send frame and no lookup reaches the assertion hook.
TEST(ServerInstantReplay, OffsetPastTheRingShrinksBySends) {
    server_test::ServerFixture f;
    f.game.configuration.ticks_per_server_send = 5;
    JoinedClient joined(f);
    joined.lag = 10.0;
    joined.step(99);
    ASSERT_EQ(f.server->frame.raw_value, 100);
    const brivane_shared_configuration* configuration = f.configuration();
    AssertCapture asserts;
    LogCapture log(BRIVANE_LOG_LEVEL_WARN);
    brivane_server_instant_replay_start(f.server, 0, 0, -1, brivane_frame_int_to_milliseconds(configuration, 95),
                                        brivane_frame_int_to_milliseconds(configuration, 200));
    const brivane_client_info& client = f.server->client_info[0];
    ASSERT_EQ(client.instant_replay_frame.raw_value, 95);
    EXPECT_EQ(client.instant_replay_simulation_offset, 10);
    joined.step(5);  // frame 105: the replay shows 100; 110 holds nothing yet, 105 does
    EXPECT_EQ(client.instant_replay_frame.raw_value, 100);
    EXPECT_EQ(client.instant_replay_simulation_offset, 5);
    const brivane_snapshot& view = client.snapshots[client.latest_snapshot_index];
    EXPECT_EQ(view.frame.raw_value, 105);
    EXPECT_EQ(view.instant_replay_frame_offset, -5);
    EXPECT_EQ(view.instant_replay_simulation_frame_offset, 5);
    EXPECT_EQ(AssertCapture::count(), 0u);
    EXPECT_TRUE(LogCapture::lines().empty());
}

}  // namespace
