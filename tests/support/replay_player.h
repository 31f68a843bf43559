// A client that plays a replay back on the manual clock, its chunks answered from a store the way a
// game answers replay_chunk_request_function, and the scene the replay shows loaded the way a game
// loads it. The world is the test game's (a caller may put another game's callbacks in). Shared by
// the playback tests, the replay fuzz target and the replay benchmark; uses no test framework.
#ifndef BRIVANE_REPLAY_PLAYER_H
#define BRIVANE_REPLAY_PLAYER_H

#include "brivane_client.h"
#include "brivane_platform.h"
#include "test_game.h"

#include <stdint.h>

#include <functional>
#include <vector>

namespace replay_test {

struct ReplayPlayer {
    brivane_test::TestGame game;
    brivane_client_configuration config;
    brivane_client* client = nullptr;
    std::vector<brivane_replay_chunk> store;  // the game's chunks, by index
    std::vector<int32_t> requests;            // the indices asked for, in order
    int confirmed = 0;
    int predicted = 0;
    int canceled = 0;
    int64_t now = 10 * 1000 * 1000;

    // `configure` has the last word on the shared configuration before the client is made.
    explicit ReplayPlayer(const brivane_test::GameLimits& limits,
                          const std::function<void(brivane_shared_configuration*)>& configure)
        : game(limits) {
        brivane_init();
        brivane_platform_set_manual_clock(1, now);
        configure(&game.configuration);
        brivane_client_configuration_get_default(&config);
        config.user_data = this;
        config.event_confirmed_function = [](int32_t, void* u) { self(u)->confirmed++; };
        config.event_predicted_function = [](int32_t, void* u) { self(u)->predicted++; };
        config.event_canceled_function = [](int32_t, void* u) { self(u)->canceled++; };
        config.input_sample_function = [](brivane_bitwriter*, int32_t, void*) -> int32_t { return 1; };
        config.replay_chunk_request_function = [](brivane_replay_chunk* chunk, void* u) {
            ReplayPlayer* player = self(u);
            player->requests.push_back(chunk->chunk_index);
            if (chunk->chunk_index >= 0 && size_t(chunk->chunk_index) < player->store.size()) {
                *chunk = player->store[size_t(chunk->chunk_index)];
            }
        };
        client = brivane_client_create(&game.configuration, &config);
    }
    ~ReplayPlayer() {
        if (client) {
            brivane_client_destroy(client);
        }
        brivane_platform_set_manual_clock(0, 0);
        brivane_shutdown();
    }
    ReplayPlayer(const ReplayPlayer&) = delete;
    ReplayPlayer& operator=(const ReplayPlayer&) = delete;
    static ReplayPlayer* self(void* user_data) { return static_cast<ReplayPlayer*>(user_data); }

    void play(int32_t chunk_index) { brivane_client_replay_play(client, &store[size_t(chunk_index)]); }
    // One render frame; then the game loads the scene the replay shows.
    void frame(float seconds = 1.0f / 60.0f) {
        now += int64_t(double(seconds) * 1e6);
        brivane_platform_set_manual_clock(1, now);
        brivane_client_run_input(client, seconds);
        brivane_client_run_simulation(client);
        const int32_t scene = client->simulation.scene;
        if (client->connection_state == BRIVANE_CONNECTION_STATE_CONNECTED && scene != client->scene) {
            brivane_client_set_scene(client, scene);
        }
    }
    void frames(int count, float seconds = 1.0f / 60.0f) {
        for (int i = 0; i < count; ++i) {
            frame(seconds);
        }
    }
    double clock() const { return client->interpolation_frame.raw_value; }
};

}  // namespace replay_test

#endif
