// Replay playback: a game recorded by a real server (its frame loop, one joined client whose
// inputs show the world 4 frames late), stored chunk by chunk as a game stores them, and played
// back by a client on a driven clock. The game's store can drop, relabel, cut or spoil chunks.
#include "brivane_client.h"

#include "brivane_frame.h"
#include "brivane_platform.h"
#include "replay_player.h"
#include "replay_recording.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

using brivane_test::AssertCapture;
using brivane_test::LogCapture;
using brivane_test::TestGame;
using namespace replay_test;

namespace {

const Recording& standard() {
    static const Recording recording = record(Settings());
    return recording;
}

// A client playing a recording back. The game's store answers from its own copy of the chunks,
// which a test may spoil before playback starts.
struct Player : ReplayPlayer {
    const Recording& recording;
    std::vector<Chunk> chunks;

    explicit Player(const Recording& r, const std::function<void(brivane_shared_configuration*)>& configure = nullptr)
        : ReplayPlayer(brivane_test::GameLimits(),
                       [&](brivane_shared_configuration* c) {
                           r.apply(c);
                           if (configure) {
                               configure(c);
                           }
                       }),
          recording(r),
          chunks(r.chunks) {
        for (Chunk& chunk : chunks) {
            chunk.record.data = chunk.bytes.data();
        }
        EXPECT_NE(client, nullptr);
    }
    void play(int32_t chunk_index = 0) {
        store.clear();
        for (const Chunk& chunk : chunks) {
            store.push_back(chunk.record);
        }
        ReplayPlayer::play(chunk_index);
    }
    // Movers move a step a frame, so an interpolated world is the recorded one of the nearest frame.
    int32_t shown_frame() const { return int32_t(lround(clock())); }
    World world() const { return world_of(game, &client->simulation); }
    // The world shown is the recorded one of the frame the interpolation clock stands at.
    ::testing::AssertionResult shows_recorded_world() const {
        const auto found = recording.worlds.find(shown_frame());
        if (found == recording.worlds.end()) {
            return ::testing::AssertionFailure() << "no recorded frame " << shown_frame();
        }
        if (!(world() == found->second)) {
            return ::testing::AssertionFailure() << "world differs at frame " << shown_frame();
        }
        return ::testing::AssertionSuccess();
    }
};

// From its first chunk to its end, the replay shows every recorded frame as the server simulated
// it, each chunk asked for once in order (the first record of each a full snapshot, the others
// deltas), each event confirmed once and the mid-replay string known; at the end the last frame
// stays shown and playback stays on.
TEST(ClientReplay, PlaysTheRecordedGameFrameByFrame) {
    const Recording& recording = standard();
    ASSERT_EQ(recording.chunks.size(), 5u);
    EXPECT_EQ(recording.chunks[1].record.start_time_milliseconds, 10033);
    LogCapture log(BRIVANE_LOG_LEVEL_WARN);
    AssertCapture asserts;
    Player player(recording);
    player.play();
    EXPECT_EQ(brivane_client_replay_is_playing(player.client), 1);
    player.frame();  // the scene is taken over first
    int compared = 0;
    for (int32_t last = -1; player.shown_frame() != last;) {
        last = player.shown_frame();
        player.frame();
        ASSERT_TRUE(player.shows_recorded_world());
        compared++;
    }
    EXPECT_EQ(player.shown_frame(), recording.last_frame());
    EXPECT_GE(compared, recording.last_frame() - 3);
    player.frames(30);
    EXPECT_EQ(player.shown_frame(), recording.last_frame());
    EXPECT_TRUE(player.shows_recorded_world());
    EXPECT_EQ(brivane_client_replay_is_playing(player.client), 1);
    EXPECT_EQ(player.requests[0], 1);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(player.requests[i], int32_t(i) + 1);
    }
    EXPECT_EQ(player.confirmed, int(recording.event_frames.size()));
    EXPECT_EQ(player.predicted + player.canceled, 0);
    EXPECT_GE(brivane_string_pool_find(&player.client->simulation.string_pools[0], kString), 1);
    EXPECT_EQ(asserts.count(), 0u);
    EXPECT_TRUE(LogCapture::lines().empty()) << LogCapture::lines()[0].text;
}

// Seeks from a chunk in hand to a time: the chunks asked for, and the interpolation clock and the
// world after the step that performs it (a step of no time, so the clock stays where the seek put
// it). Chunk starts: 0 at 17 ms (frame 1), 1 at 10033 (602), 2 at 20050 (1203), 3 at 30067 (1804).
TEST(ClientReplay, Seeks) {
    struct Case {
        const char* name;
        int32_t from_chunk;
        int32_t time;
        std::vector<int32_t> store_order;  // the store's chunks by index (empty: as recorded)
        std::vector<int32_t> requests;
        double clock;
    };
    const Case cases[] = {
        {"to the middle, three chunks back", 3, 12500, {}, {1}, 750.0},
        {"to the start", 3, 0, {}, {0}, 1.0},
        {"before the start", 2, -5000, {}, {0}, 1.0},
        {"between two records", 0, 5010, {}, {}, 300.0 + 10.0 / 17.0},
        // The step reads ahead into the next chunk.
        {"to a chunk's last record", 0, 10017, {}, {1}, 601.0},
        // The estimate rounds below the chunk: its neighbour above holds the time.
        {"to a chunk's first record", 0, 10033, {}, {1}, 602.0},
        {"to the middle of the last chunk", 0, 41000, {}, {4}, 2460.0},
        // Chunk 2 missing from the store: the times of the later chunks lie one chunk ahead of the
        // estimate, and a time in the gap lands on the first record after it.
        {"beyond a gap, estimated a chunk late", 0, 35000, {0, 1, 3, 4}, {3, 2}, 2100.0},
        {"into a gap", 0, 25000, {0, 1, 3, 4}, {2, 1, 2}, 1804.0},
    };
    for (const Case& c : cases) {
        AssertCapture asserts;
        Player player(standard());
        if (!c.store_order.empty()) {
            std::vector<Chunk> reordered;
            for (int32_t original : c.store_order) {
                reordered.push_back(standard().chunks[size_t(original)]);
                reordered.back().record.chunk_index = int32_t(reordered.size()) - 1;
            }
            player.chunks = reordered;
        }
        player.play(c.from_chunk);
        player.frames(2);
        player.requests.clear();
        brivane_client_replay_seek(player.client, c.time);
        player.frame(0.0f);
        EXPECT_EQ(player.requests, c.requests) << c.name;
        EXPECT_NEAR(player.clock(), c.clock, 1e-9) << c.name;
        EXPECT_EQ(player.client->replay_seek_chunk_index, -1) << c.name;
        player.frame(0.0f);  // the scene, when the seek crossed into another
        player.frame(0.0f);
        EXPECT_TRUE(player.shows_recorded_world()) << c.name;
        player.frames(90);
        EXPECT_TRUE(player.shows_recorded_world()) << c.name;
        EXPECT_EQ(asserts.count(), 0u) << c.name;
    }
}

// A seek past the end stays pending and leaves the world as it was; another seek still works. A
// seek into a chunk re-reads the strings its first record carries.
TEST(ClientReplay, SeekPastTheEndWaitsForTheChunk) {
    Player player(standard());
    player.play(0);
    player.frames(60);
    const World before = player.world();
    const double clock = player.clock();
    brivane_client_replay_seek(player.client, 44000);  // chunk 4 ends at 41667 ms
    player.frames(5);
    EXPECT_EQ(player.client->replay_seek_chunk_index, 4);
    EXPECT_EQ(player.clock(), clock);
    EXPECT_TRUE(player.world() == before);
    EXPECT_EQ(brivane_client_replay_is_playing(player.client), 1);
    brivane_client_replay_seek(player.client, 61000);  // beyond any chunk the store holds
    player.frames(2);
    EXPECT_EQ(player.client->replay_seek_chunk_index, 6);
    brivane_client_replay_seek(player.client, 21000);
    player.frames(2);
    EXPECT_EQ(player.client->replay_seek_chunk_index, -1);
    EXPECT_NEAR(player.clock(), 1262.0, 1e-6);
    EXPECT_TRUE(player.shows_recorded_world());
    EXPECT_GE(brivane_string_pool_find(&player.client->simulation.string_pools[0], kString), 1);
}

// More ticks a send than a chunk has frames: every chunk holds one record, each chunk spans one
// send, and seeking divides by that span.
TEST(ClientReplay, ChunksOfOneRecord) {
    Settings settings;
    settings.tick_rate = 10;
    settings.ticks_per_server_send = 15;
    settings.chunk_seconds = 1;
    settings.frames = 300;
    settings.history_milliseconds = 6000;
    const Recording recording = record(settings);
    ASSERT_EQ(recording.chunks.size(), 20u);
    EXPECT_EQ(recording.chunks[3].record.start_time_milliseconds, recording.chunks[3].record.end_time_milliseconds);
    AssertCapture asserts;
    Player player(recording);
    player.play(0);
    player.frames(40, 0.1f);  // a frame a step
    EXPECT_TRUE(player.shows_recorded_world());
    brivane_client_replay_seek(player.client, 16000);  // in the send of frame 150, up to 165
    player.frame(0.0f);
    EXPECT_NEAR(player.clock(), 160.0, 1e-9);
    player.frames(10, 0.1f);
    EXPECT_TRUE(player.shows_recorded_world());
    EXPECT_EQ(asserts.count(), 0u);
}

// The spectated player: chosen during playback it seeks to the moment shown, and its clock runs
// the player's 4 frames of lag ahead of the interpolation clock; out of range it is none.
TEST(ClientReplay, SpectatedPlayer) {
    Player player(standard());
    EXPECT_EQ(brivane_client_replay_get_spectated_player(player.client), -1);
    player.play(1);
    player.frames(30);
    const double clock = player.clock();
    brivane_client_replay_set_spectated_player(player.client, 0);
    EXPECT_EQ(brivane_client_replay_get_spectated_player(player.client), 0);
    EXPECT_EQ(player.client->replay_seek_chunk_index, 1);
    EXPECT_EQ(player.client->replay_seek_time,
              brivane_frame_dbl_to_milliseconds(&player.game.configuration, clock));
    player.frame(0.0f);
    EXPECT_NEAR(player.clock(), clock, 0.06);  // to the millisecond
    EXPECT_NEAR(player.client->simulation_frame.raw_value - player.clock(), 4.0, 1e-6);
    player.frames(120);
    EXPECT_NEAR(player.client->simulation_frame.raw_value - player.clock(), 4.0, 0.01);
    EXPECT_TRUE(player.shows_recorded_world());
    brivane_client_replay_set_spectated_player(player.client, 99);
    EXPECT_EQ(brivane_client_replay_get_spectated_player(player.client), -1);
    player.frames(2);
    EXPECT_FALSE(brivane_frame_dbl_valid(player.client->simulation_frame));
}

// The spectated player's lag: the frames its view trailed the world by, as the records say, from 0
// (a view ahead of the record) up to the lag limit (200 ms: 12 frames). The clock, set 4 frames
// ahead by the seek, is steered to it without a skip.
TEST(ClientReplay, SpectatedPlayerLag) {
    const struct {
        double view_lag;
        double lag;
    } cases[] = {{4.0, 4.0}, {-3.0, 0.0}, {30.0, 12.0}};
    for (const auto& c : cases) {
        Player player(standard());
        player.play(1);
        player.frames(30);
        brivane_client_replay_set_spectated_player(player.client, 0);
        for (int i = 0; i < 240; ++i) {
            for (int32_t slot = 0; slot < player.client->snapshot_count; ++slot) {
                brivane_snapshot* snapshot = &player.client->snapshots[slot];
                if (brivane_frame_int_valid(snapshot->frame)) {
                    snapshot->inputs[0].interpolation_frame = {snapshot->frame.raw_value - c.view_lag};
                }
            }
            player.frame();
        }
        EXPECT_NEAR(player.client->simulation_frame.raw_value - player.clock(), c.lag, 0.01) << c.view_lag;
    }
}

// During playback the client opens no connection and sends nothing; a disconnect ends playback.
TEST(ClientReplay, NoNetwork) {
    struct Counts {
        int calls = 0;
    } counts;
    brivane_transport transport = {};
    transport.context = &counts;
    transport.connect_to_server = [](void* context) -> int32_t {
        static_cast<Counts*>(context)->calls++;
        return 1;
    };
    transport.send = [](int32_t, const uint8_t*, uint64_t, void* context) { static_cast<Counts*>(context)->calls++; };
    transport.poll = [](void* context) {
        static_cast<Counts*>(context)->calls++;
        return brivane_transport_event();
    };
    transport.disconnect_client = [](int32_t, void*) {};
    transport.disconnect_from_server = [](void*) {};
    transport.start_server = [](void*) -> int32_t { return 1; };
    transport.stop_server = [](void*) {};
    Player player(standard(), [&](brivane_shared_configuration* c) { c->transport = transport; });
    player.play(0);
    player.frames(20);
    EXPECT_EQ(counts.calls, 0);
    EXPECT_EQ(brivane_client_replay_is_playing(player.client), 1);
    brivane_client_disconnect(player.client);
    EXPECT_EQ(brivane_client_replay_is_playing(player.client), 0);
    EXPECT_EQ(brivane_client_get_connection_state(player.client), BRIVANE_CONNECTION_STATE_DISCONNECTED);
}

// Chunks from a damaged or foreign store: playback stops with an ERROR and a clean disconnect, or
// ends quietly where the game has no such chunk; never the assertion hook.
TEST(ClientReplay, HostileChunks) {
    const uint8_t small[16] = {};
    const char* const unreadable = "Stopping replay playback because snapshot could not be read";
    struct Case {
        const char* name;
        std::function<void(std::vector<Chunk>&)> spoil;
        int32_t seek;       // -1: play on
        const char* error;  // the reason logged; NULL: the replay ends quietly at chunk 1's end
        const char* stop;   // the line that stops playback, after the reason
    };
    const Case cases[] = {
        {"truncated", [](std::vector<Chunk>& s) { s[2].record.size /= 10; }, -1, unreadable, unreadable},
        {"too large for a reader",
         [&](std::vector<Chunk>& s) {
             s[2].record.data = small;
             s[2].record.size = uint64_t(1) << 28;
         },
         -1, "Replay chunk 2 is too large (268435456 bytes; at most 268435455 can be read)", unreadable},
        {"older than the record before",
         [](std::vector<Chunk>& s) {
             s[2].record = s[0].record;
             s[2].record.chunk_index = 2;
         },
         -1, "Replay chunk 2 is out of order: it starts at 17 ms, not after the record of 20033 ms", unreadable},
        {"another chunk's bytes, cut short",
         [](std::vector<Chunk>& s) {
             s[2].record.data = s[3].record.data;
             s[2].record.size = s[3].record.size / 10;
         },
         -1, unreadable, unreadable},
        {"garbage",
         [](std::vector<Chunk>& s) {
             for (size_t i = 0; i < s[2].bytes.size(); ++i) {
                 s[2].bytes[i] = uint8_t(0xFF ^ (i * 37));
             }
         },
         -1, unreadable, unreadable},
        {"truncated, seeked into", [](std::vector<Chunk>& s) { s[2].record.size /= 3; }, 29000,
         "Stopping replay playback because seeking failed", "Stopping replay playback because seeking failed"},
        {"another index", [](std::vector<Chunk>& s) { s[2].record.chunk_index = 3; }, -1, nullptr, nullptr},
        {"no bytes", [](std::vector<Chunk>& s) { s[2].record.size = 0; }, -1, nullptr, nullptr},
        {"ending before it starts", [](std::vector<Chunk>& s) { s[2].record.end_time_milliseconds = 0; }, -1, nullptr,
         nullptr},
    };
    for (const Case& c : cases) {
        LogCapture log(BRIVANE_LOG_LEVEL_WARN);
        AssertCapture asserts;
        Player player(standard());
        c.spoil(player.chunks);
        player.play(1);
        if (c.seek >= 0) {
            brivane_client_replay_seek(player.client, c.seek);
        }
        for (int i = 0; i < 800 && player.client->connection_state != BRIVANE_CONNECTION_STATE_DISCONNECTED; ++i) {
            player.frame();
            if (!c.error && i > 0) {  // the first frame takes the scene over
                ASSERT_TRUE(player.shows_recorded_world()) << c.name;
            }
        }
        EXPECT_EQ(asserts.count(), 0u) << c.name;
        if (c.error) {
            EXPECT_EQ(brivane_client_get_connection_state(player.client), BRIVANE_CONNECTION_STATE_DISCONNECTED)
                << c.name;
            EXPECT_GE(LogCapture::count(c.error), 1) << c.name;
            ASSERT_FALSE(LogCapture::lines().empty()) << c.name;
            EXPECT_EQ(LogCapture::lines().back().text, c.stop) << c.name;
        } else {
            EXPECT_EQ(brivane_client_replay_is_playing(player.client), 1) << c.name;
            EXPECT_EQ(player.shown_frame(), 1202) << c.name;
            EXPECT_TRUE(LogCapture::lines().empty()) << c.name;
        }
    }
}

// A game that disconnects the client from its chunk callback, while playing on or seeking, and
// answers all the same: the client stays disconnected and reset.
TEST(ClientReplay, DisconnectFromTheChunkCallback) {
    for (const bool seek : {false, true}) {
        AssertCapture asserts;
        Player player(standard());
        // It answers with the chunk all the same.
        player.client->client_configuration.replay_chunk_request_function = [](brivane_replay_chunk* chunk, void* u) {
            ReplayPlayer* self = static_cast<ReplayPlayer*>(u);
            brivane_client_disconnect(self->client);
            *chunk = self->store[size_t(chunk->chunk_index)];
        };
        player.play(0);
        if (seek) {
            brivane_client_replay_seek(player.client, 25000);
        }
        player.frames(700);
        EXPECT_EQ(brivane_client_get_connection_state(player.client), BRIVANE_CONNECTION_STATE_DISCONNECTED) << seek;
        EXPECT_FALSE(brivane_frame_int_valid(player.client->snapshots[player.client->latest_snapshot_index].frame));
        EXPECT_EQ(asserts.count(), 0u) << seek;
    }
}

// The first chunk as the game hands it to play: a bad one stops at the first frame.
TEST(ClientReplay, HostileFirstChunk) {
    const uint8_t small[16] = {};
    struct Case {
        const char* name;
        brivane_replay_chunk chunk;
    };
    const Case cases[] = {
        {"no bytes", {nullptr, 0, 0, 0, 1000}},
        {"no index", {small, 16, -1, 0, 1000}},
        {"zeros", {small, 16, 0, 0, 1000}},
        {"too large for a reader", {small, uint64_t(1) << 40, 0, 0, 1000}},
    };
    for (const Case& c : cases) {
        LogCapture log(BRIVANE_LOG_LEVEL_WARN);
        AssertCapture asserts;
        Player player(standard());
        brivane_client_replay_play(player.client, &c.chunk);
        player.frames(30);  // zeros read as a few empty records
        EXPECT_EQ(brivane_client_get_connection_state(player.client), BRIVANE_CONNECTION_STATE_DISCONNECTED)
            << c.name;
        EXPECT_EQ(LogCapture::count("Stopping replay playback because snapshot could not be read"), 1) << c.name;
        EXPECT_EQ(asserts.count(), 0u) << c.name;
    }
}

}  // namespace
