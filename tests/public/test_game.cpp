// The main example's game through libbrivane.so alone: a server and a client in one process over
// the loopback transport. What a game built on the shared library relies on: its player joins and
// gets a predicted pawn, the world replicates whole, reliable messages arrive once and in order,
// raw packets arrive, and leaving frees the player on the server.
#include "../../examples/example_game.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

const float kFrame = 1.0f / example::kTickRate;

TEST(Game, OverLoopbackThroughTheSharedLibrary) {
    ASSERT_EQ(brivane_init(), 1);
    brivane_registry* registry = example::make_registry();
    const brivane_transport none = {};
    {
        example::ServerGame server;
        example::ClientGame client;
        server.verbose = false;
        client.verbose = false;
        ASSERT_TRUE(server.create(registry, none, 3, 8));
        ASSERT_TRUE(client.create(registry, none, false));
        brivane_client_connect_loopback(client.client, server.server);
        int frame = 0;
        for (; frame < 300; ++frame) {
            server.run(frame, kFrame, true);
            client.run(frame, kFrame, true);
        }
        for (; frame < 360; ++frame) {
            server.run(frame, kFrame, false);
            client.run(frame, kFrame, false);
        }
        EXPECT_EQ(brivane_client_get_connection_state(client.client), BRIVANE_CONNECTION_STATE_CONNECTED);
        EXPECT_EQ(brivane_client_is_loopback(client.client), 1);
        const int32_t player = brivane_client_get_player(client.client, 0);
        ASSERT_GE(player, 0);
        EXPECT_EQ(client.peer.own_player, player);
        // Three bots' pawns, the player's own and eight drones, on both sides.
        EXPECT_EQ(client.peer.count_bodies(example::kPawn), 4);
        EXPECT_EQ(client.peer.count_bodies(example::kDrone), 8);
        EXPECT_EQ(server.peer.count_bodies(example::kPawn), 4);
        const int32_t pawn = client.peer.find_pawn(player);
        ASSERT_GE(pawn, 0);
        EXPECT_EQ(brivane_simulation_is_entity_simulated(brivane_client_get_simulation(client.client), pawn), 1);

        EXPECT_GT(client.pings.sent, 10u);
        EXPECT_EQ(client.pings.received, client.pings.sent);
        EXPECT_EQ(client.news.received, server.news[server.shared.max_clients - 1].sent);
        EXPECT_EQ(client.pings.out_of_order + client.news.out_of_order, 0u);
        EXPECT_GT(client.raw_received, 0u);
        EXPECT_GT(server.raw_received, 0u);
        EXPECT_EQ(client.raw_damaged + server.raw_damaged, 0u);
        size_t exact = 0;
        for (double error : client.peer.errors) {
            exact += error == 0.0 ? 1 : 0;
        }
        EXPECT_GE(exact, client.peer.errors.size() * 9 / 10);

        brivane_client_disconnect(client.client);
        for (int i = 0; i < 5; ++i) {
            server.run(frame++, kFrame, false);
        }
        EXPECT_EQ(server.peer.count_bodies(example::kPawn), 3);
        EXPECT_EQ(brivane_server_get_client_index(server.server, player), -1);
        client.destroy();
        server.destroy();
    }
    brivane_registry_destroy(registry);
    brivane_shutdown();
}

}  // namespace
