// Plays arbitrary replay chunks through a client: whatever the bytes, the client never reaches the
// assertion hook (the hook here stops the run), never crashes or overreads, and a client that gave
// up playback is cleanly reset.
//
// Input: records of one byte of flags, a 16-bit little-endian length and that many bytes (a short
// last record takes what is left). Record i is the chunk of index i: its first 8 bytes are its
// start and end times (32-bit little-endian each), the rest its data. Record 0 starts playback;
// then each record's flags, in order, drive it: bits 0-4 run that many frames, bit 5 then seeks
// to the record's start time plus 7 ms a frame run, bit 6 then toggles the spectated player
// between none and player 0, and bit 7 makes the store answer for this chunk with the next index
// (another chunk's). The seeds (fuzz/tools/make_replay_corpus.cpp) are real recordings of the game
// below, played straight, with seeks and with a spectated player.
#include "brivane_frame.h"
#include "fuzz_support.h"
#include "replay_player.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

namespace {

const uint8_t kFramesMask = 31;
const uint8_t kSeek = 32;
const uint8_t kSpectate = 64;
const uint8_t kForeignIndex = 128;
const size_t kTimesBytes = 8;

int32_t read_int32(const uint8_t* bytes) {
    return int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24);
}

// The client and its store; made once.
struct World : replay_test::ReplayPlayer {
    std::vector<uint8_t> flags;  // of each chunk of the store

    World()
        : ReplayPlayer(brivane_test::GameLimits(), [](brivane_shared_configuration* c) {
              // The settings of the recordings the seeds hold.
              c->tick_rate = 60;
              c->ticks_per_server_send = 1;
              c->replay_chunk_seconds = 1;
          }) {}

    void checked_frame(float seconds) {
        frame(seconds);
        check();
    }
    void check() const {
        brivane_fuzz::check(client->latest_snapshot_index >= 0 && client->latest_snapshot_index < client->snapshot_count,
                            "ring index in range");
        brivane_fuzz::check(client->connection_state != BRIVANE_CONNECTION_STATE_CONNECTING, "never connecting");
        if (client->connection_state == BRIVANE_CONNECTION_STATE_DISCONNECTED) {
            brivane_fuzz::check(client->replay_chunk.chunk_index == -1 && client->replay_seek_chunk_index == -1 &&
                                    !brivane_frame_int_valid(client->snapshots[client->latest_snapshot_index].frame),
                                "a client that stopped playing is reset");
        }
    }
};

World& world_of_the_run() {
    static World* world = [] {
        brivane_set_log_function(brivane_fuzz::quiet_log);
        brivane_set_assert_function(brivane_fuzz::abort_on_assert);
        return new World();
    }();
    brivane_fuzz::check(world->client != nullptr, "set-up");
    return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& world = world_of_the_run();
    world.store.clear();
    world.flags.clear();
    world.requests.clear();
    world.game.calls.clear();  // the test game records every callback
    brivane_fuzz::for_each_record(data, size, [&world](uint8_t flags, const uint8_t* bytes, size_t length) {
        brivane_replay_chunk chunk;
        memset(&chunk, 0, sizeof(chunk));
        const int32_t index = int32_t(world.store.size());
        chunk.chunk_index = flags & kForeignIndex ? index + 1 : index;
        if (length >= kTimesBytes) {
            chunk.start_time_milliseconds = read_int32(bytes);
            chunk.end_time_milliseconds = read_int32(bytes + 4);
            chunk.data = length > kTimesBytes ? bytes + kTimesBytes : nullptr;
            chunk.size = length - kTimesBytes;
        }
        world.store.push_back(chunk);
        world.flags.push_back(flags);
    });
    if (world.store.empty()) {
        return 0;
    }
    brivane_client* client = world.client;
    world.play(0);
    for (size_t i = 0; i < world.store.size(); ++i) {
        const uint8_t flags = world.flags[i];
        const int frames = flags & kFramesMask;
        for (int f = 0; f < frames; ++f) {
            world.checked_frame(1.0f / 60.0f);
        }
        if (flags & kSeek) {
            const int64_t time = int64_t(world.store[i].start_time_milliseconds) + 7 * frames;
            brivane_client_replay_seek(client, time > INT32_MAX ? INT32_MAX : int32_t(time));
        }
        if (flags & kSpectate) {
            brivane_client_replay_set_spectated_player(
                client, brivane_client_replay_get_spectated_player(client) < 0 ? 0 : -1);
        }
    }
    world.checked_frame(1.0f / 60.0f);
    world.checked_frame(0.25f);
    brivane_client_disconnect(client);
    world.check();
    return 0;
}
