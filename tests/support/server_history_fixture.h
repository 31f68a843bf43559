// A created server over the test game whose history a test drives by hand, as the frame loop
// would: frames advance one by one, each send frame builds the next ring snapshot, and client slots
// are marked connected with their players. No connection layer is needed.
#ifndef BRIVANE_SERVER_HISTORY_FIXTURE_H
#define BRIVANE_SERVER_HISTORY_FIXTURE_H

#include "brivane_frame.h"
#include "brivane_server.h"
#include "server_fixture.h"
#include "test_game.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>

namespace brivane_test {

struct HistoryServer {
    TestGame game;
    brivane_server_configuration server_configuration;
    brivane_server* server = nullptr;

    // `configure` may change both configurations before the server is created.
    explicit HistoryServer(const GameLimits& limits = GameLimits(),
                           const std::function<void(brivane_shared_configuration*, brivane_server_configuration*)>&
                               configure = nullptr)
        : game(limits) {
        brivane_server_configuration_get_default(&server_configuration);
        server_configuration.write_replay_on_start = 0;
        if (configure) {
            configure(&game.configuration, &server_configuration);
        }
        server = brivane_server_create(&game.configuration, &server_configuration);
        EXPECT_NE(server, nullptr);
    }
    ~HistoryServer() { brivane_server_destroy(server); }
    HistoryServer(const HistoryServer&) = delete;
    HistoryServer& operator=(const HistoryServer&) = delete;

    brivane_simulation* simulation() { return &server->simulation; }
    int32_t tpss() const { return server->shared_configuration.ticks_per_server_send; }
    brivane_snapshot* latest() { return &server->snapshots[server->latest_snapshot_index]; }

    // One frame: the game's simulate runs; on a send frame the ring advances and the new snapshot
    // is built (events and all entities, as the frame loop builds it), then `on_send` runs.
    void step(const std::function<void()>& on_send = nullptr) {
        server->frame = brivane_frame_int_add(server->frame, 1);  // wraps at 2^28 as the server's
        brivane_simulation* sim = simulation();
        sim->frame = server->frame;
        sim->frame_dbl = brivane_frame_dbl{static_cast<double>(server->frame.raw_value)};
        sim->simulating = 1;
        game.configuration.simulate_frame_function(sim, game.configuration.user_data);
        sim->simulating = 0;
        if (server->frame.raw_value % tpss() != 0) {
            return;
        }
        server->latest_snapshot_index = (server->latest_snapshot_index + 1) % server->snapshot_count;
        ASSERT_EQ(brivane_snapshot_build(latest(), sim,
                                         BRIVANE_SNAPSHOT_LOAD_FLAGS_EVENTS | BRIVANE_SNAPSHOT_LOAD_FLAGS_ALL_ENTITIES,
                                         nullptr, 0),
                  1);
        if (on_send) {
            on_send();
        }
    }
    void run_to(int32_t frame, const std::function<void()>& on_send = nullptr) {
        while (server->frame.raw_value < frame) {
            step(on_send);
        }
    }

    // The slot connected, its local player 0 being `player`.
    void connect(int32_t client_index, int32_t player_index) {
        server->client_info[client_index].connection_status = BRIVANE_CLIENT_CONNECTION_STATUS_CONNECTED;
        server->client_info[client_index].player_indices[0] = player_index;
        server->player_info[player_index].client_index = client_index;
        server->player_info[player_index].local_player_index = 0;
    }
};

// A started server (a fixture of the frame loop) with one client in slot 0 whose local player 0
// joined as player 0; each step sends a client update acknowledging the newest snapshot, with an
// input for the next frame sampled `lag` frames behind it, then runs one frame.
struct JoinedClient {
    server_test::ServerFixture& fixture;
    server_test::TestClient* client = nullptr;
    server_test::InputRing ring;
    double lag = 4.0;

    explicit JoinedClient(server_test::ServerFixture& f) : fixture(f), ring(f.configuration(), 90) {
        f.game.configuration.input_size_bytes = 1;
        client = f.start_with_client(0);
        EXPECT_NE(client, nullptr);
        if (client) {
            client->send(BRIVANE_YOJIMBO_CHANNEL_RELIABLE, server_test::write_join_request(f.configuration(), 0));
            f.step();
        }
        EXPECT_EQ(f.server->player_info[0].client_index, 0);
    }
    void step(int32_t frames = 1) {
        for (int32_t i = 0; i < frames && client; ++i) {
            const int32_t frame = fixture.server->frame.raw_value;
            ring.add(frame + 1, frame + 1 - lag, 0);
            server_test::ClientUpdate update;
            update.acked_frame = fixture.newest_frame();
            update.runs = {&ring};
            client->send(BRIVANE_YOJIMBO_CHANNEL_UPDATE, server_test::write_update(fixture.configuration(), update));
            fixture.step();
        }
    }
};

// The captured log holds exactly this one line at `level`, or nothing when `text` is NULL.
inline void expect_only_log_line(const char* text, int level = BRIVANE_LOG_LEVEL_WARN) {
    if (!text) {
        EXPECT_TRUE(LogCapture::lines().empty());
        return;
    }
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_EQ(LogCapture::lines()[0].text, text);
    EXPECT_EQ(LogCapture::lines()[0].level, level);
}

}  // namespace brivane_test

#endif
