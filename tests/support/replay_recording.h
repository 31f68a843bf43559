// A game recorded as replay chunks by a real server (its frame loop, one joined client whose inputs
// show the world 4 frames late), with what the server simulated on every frame: the playback tests
// hold what a client shows against it, and the replay fuzz target's seeds come from it.
//
// The game: three movers (the first owned by player 0, the client's, and predicted for it), each
// holding its frame plus its index, and a crate; a sound every 20 frames; a string registered at
// frame 900; scene 1 from the first frame. The recording starts at frame 1, the first send.
#ifndef BRIVANE_REPLAY_RECORDING_H
#define BRIVANE_REPLAY_RECORDING_H

#include "brivane_server.h"
#include "brivane_string_pool.h"
#include "server_fixture.h"
#include "server_history_fixture.h"

#include <stdint.h>

#include <map>
#include <vector>

namespace replay_test {

using brivane_test::TestGame;

struct Chunk {
    std::vector<uint8_t> bytes;
    brivane_replay_chunk record;  // data points into bytes once stored
};

// One entity slot: its type and values (type -1: empty).
struct Slot {
    int32_t type;
    uint32_t values[2];
    bool operator==(const Slot& other) const {
        return type == other.type && (type < 0 || (values[0] == other.values[0] && values[1] == other.values[1]));
    }
};
using World = std::vector<Slot>;

inline World world_of(const TestGame& game, const brivane_simulation* simulation) {
    World world;
    for (int32_t i = 0; i < game.configuration.max_entities; ++i) {
        const brivane_test::GameEntity& entity = game.entities[size_t(i)];
        world.push_back({simulation->entity_types[i], {entity.values[0], entity.values[1]}});
    }
    return world;
}

struct Settings {
    int32_t tick_rate = 60;
    int32_t ticks_per_server_send = 1;
    int32_t chunk_seconds = 10;
    int32_t frames = 2500;  // chunks 0 to 4: frames 1-601, 602-1202, 1203-1803, 1804-2404, 2405-2500
    int32_t history_milliseconds = 1500;
};

inline const int32_t kEventEvery = 20;
inline const int32_t kStringFrame = 900;
inline const char* const kString = "banner";

// What the server simulated, and the chunks it handed over.
struct Recording {
    Settings settings;
    std::vector<Chunk> chunks;
    std::map<int32_t, World> worlds;  // by frame
    std::vector<int32_t> event_frames;

    void apply(brivane_shared_configuration* configuration) const {
        configuration->tick_rate = settings.tick_rate;
        configuration->ticks_per_server_send = settings.ticks_per_server_send;
        configuration->replay_chunk_seconds = settings.chunk_seconds;
        configuration->delta_compression_history_milliseconds = settings.history_milliseconds;
    }
    int32_t last_frame() const { return worlds.rbegin()->first; }
};

inline Recording record(const Settings& settings) {
    Recording recording;
    recording.settings = settings;
    server_test::ServerFixture fixture;
    recording.apply(&fixture.game.configuration);
    fixture.server_configuration.user_data = &recording;
    fixture.server_configuration.replay_chunk_written_function = [](const brivane_replay_chunk* chunk, void* user) {
        Chunk stored;
        stored.bytes.assign(chunk->data, chunk->data + chunk->size);
        stored.record = *chunk;
        static_cast<Recording*>(user)->chunks.push_back(stored);
    };
    TestGame& game = fixture.game;
    game.on_simulate = [&](brivane_simulation* s) {
        const int32_t frame = s->frame.raw_value;
        if (frame == 1) {
            brivane_simulation_set_scene(s, 1);
        }
        for (int32_t i = 0; i < game.configuration.max_entities; ++i) {
            if (s->entity_types[i] == TestGame::kMover) {
                game.entities[size_t(i)].values[0] = uint32_t(frame + i) & TestGame::kValueMax;
            }
        }
        if (frame % kEventEvery == 0 && game.spawn_event(s, -1, uint32_t(frame)) >= 0) {
            recording.event_frames.push_back(frame);
        }
        if (frame == kStringFrame) {
            brivane_string_pool_emplace(&s->string_pools[0], kString);
        }
        recording.worlds[frame] = world_of(game, s);
    };
    brivane_test::JoinedClient joined(fixture);  // frame 1: the first send
    brivane_simulation* simulation = &fixture.server->simulation;
    for (int32_t i = 0; i < 3; ++i) {
        game.spawn(simulation, TestGame::kMover, i == 0 ? 0 : -1, 0, uint32_t(i));
    }
    game.spawn(simulation, TestGame::kCrate, -1, 5);
    brivane_server_set_entity_predicted_for_player(fixture.server, 0, 0, 1);
    joined.step(settings.frames - 1);
    brivane_server_replay_write_stop(fixture.server);
    for (Chunk& chunk : recording.chunks) {
        chunk.record.data = chunk.bytes.data();
    }
    game.on_simulate = nullptr;
    return recording;
}

}  // namespace replay_test

#endif
