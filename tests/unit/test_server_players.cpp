// Players, bots, spectating, routing and the queries on players and clients.
#include "brivane_snapshot_delta.h"
#include "brivane_string_pool.h"
#include "server_fixture.h"
#include "test_support.h"
#include "test_world.h"

#include <gtest/gtest.h>

#include <limits.h>

#include <vector>

using namespace server_test;
using namespace brivane_test;

namespace {

// A started server with clients in slots 0 and 1 whose local player 0 joined (players 0 and 1).
struct TwoPlayers {
    ServerFixture f;
    TestClient* clients[2] = {nullptr, nullptr};

    // Connecting, waiting and then joining is a fixed order. The checks are EXPECTs because a
    // constructor cannot use gtest's fatal ASSERTs, so a failed setup still lets the test body
    // run.
    TwoPlayers() {
        f.start();
        for (int32_t slot = 0; slot < 2; slot++) {
            clients[slot] = f.connect_transport(slot);
        }
        EXPECT_TRUE(f.wait_connected());
        // Requests go out in slot order, and the tests count on the result: client 0 owns player 0
        // and client 1 owns player 1.
        for (TestClient* client : clients) {
            EXPECT_EQ(client->send(BRIVANE_YOJIMBO_CHANNEL_RELIABLE, write_join_request(f.configuration(), 0)), 1);
        }
        // The joins are only looked up after these passes, since sending a request does not by
        // itself create the player.
        for (int i = 0; i < 3; i++) {
            f.run(0.0f);
        }
        EXPECT_EQ(brivane_server_get_player_index(f.server, 0, 0), 0);
        EXPECT_EQ(brivane_server_get_player_index(f.server, 1, 0), 1);
    }
    brivane_simulation* simulation() { return brivane_server_get_simulation(f.server); }
    // Returns the entity's slot, which the tests use directly as an index into the simulation's
    // mask, owner and flag arrays.
    int32_t crate(uint32_t value) { return f.game.spawn(simulation(), TestGame::kCrate, -1, value); }

    // The entities of the full baseline the client received, as its snapshot reads them.
    std::vector<int32_t> baseline_entities(TestClient* client) {
        // Stops stepping as soon as a baseline is there, and does not step if one arrived earlier,
        // for instance while waiting for the other client. Routing and spectating must therefore
        // be set up before the first call.
        for (int i = 0; i < 20 && client->received[BRIVANE_YOJIMBO_CHANNEL_BASELINE].empty(); i++) {
            f.step();
        }
        std::vector<int32_t> entities;
        // A function that returns a value cannot use ASSERT, so the failure is recorded by hand
        // and the empty list returned.
        if (client->received[BRIVANE_YOJIMBO_CHANNEL_BASELINE].empty()) {
            ADD_FAILURE() << "no baseline";
            return entities;
        }
        const brivane_shared_configuration* configuration = f.configuration();
        // The message is read in place and stays in the queue, so a second call for the same
        // client decodes the same first baseline again.
        const Bytes& bytes = client->received[BRIVANE_YOJIMBO_CHANNEL_BASELINE].front();
        brivane_bitreader reader;
        brivane_message_reader_init(&reader, bytes.data(), bytes.size(), configuration);
        const int32_t pools = brivane_registry_string_pools_count(configuration->registry);
        // The strings themselves are not looked at, but their updates sit in the middle of the
        // message and must be consumed to reach what follows.
        brivane_string_pool* string_pools = brivane_string_pools_create(configuration->registry);
        int32_t type = -1;
        brivane_server_update_header header;
        brivane_update_base_selector selector;
        Snapshot read(configuration);
        // The operands follow the order of the fields in the message, and && stops at the first
        // failed read, so target_frame is used only once the header has been read. The base must
        // be NONE because the delta is decoded with a null base.
        const bool ok = brivane_message_read_type(&reader, &type) &&
                        brivane_message_read_server_update_header(&reader, configuration, &header) &&
                        brivane_string_pools_read_updates(string_pools, pools, &reader) &&
                        brivane_message_read_base_selector(&reader, &selector) &&
                        selector.base == BRIVANE_UPDATE_BASE_NONE &&
                        brivane_snapshot_read_delta(read.get(), &reader, header.target_frame, nullptr,
                                                    BRIVANE_SNAPSHOT_DELTA_FLAGS_DORMANCY);
        // Released before the result is checked, whether or not the message could be read.
        brivane_string_pools_destroy(string_pools, pools);
        EXPECT_TRUE(ok);
        // After a failed read the snapshot is not scanned. Slots are visited in ascending order,
        // so callers can compare the result with a list in spawn order.
        for (int32_t i = 0; ok && i < configuration->max_entities; i++) {
            if (read->entity_types[i] >= 0) {
                entities.push_back(i);
            }
        }
        return entities;
    }
};

// The server has four player slots here: with 0 and 2 occupied, the bots get 1 and 3, and the
// third request finds nothing and returns -1.
TEST(ServerPlayers, BotsTakeTheFreePlayerSlots) {
    ServerFixture f;
    ASSERT_NE(f.create(), nullptr);
    // Writing client_index directly marks the slots as occupied without connecting anyone.
    f.server->player_info[0].client_index = 0;
    f.server->player_info[2].client_index = 1;
    EXPECT_EQ(brivane_server_add_bot(f.server), 1);
    EXPECT_EQ(brivane_server_add_bot(f.server), 3);
    EXPECT_EQ(brivane_server_add_bot(f.server), -1);
    EXPECT_EQ(brivane_server_is_bot(f.server, 1), 1);
    EXPECT_EQ(f.server->simulation.spectated_players[3], 3);
    // The getter answers -1 although the simulation's own entry for the bot holds a player, as the
    // check after the setter shows.
    EXPECT_EQ(brivane_server_get_spectated_player(f.server, 1), -1) << "a bot has no client";
    brivane_server_set_spectated_player(f.server, 1, 0);
    EXPECT_EQ(f.server->simulation.spectated_players[1], 1) << "a bot spectates itself";
}

TEST(ServerPlayers, WithPacketGenerationABotHasAPseudoClient) {
    ServerFixture f;
    // Set before the server is created from this configuration.
    f.game.configuration.debug_flags |= BRIVANE_DEBUG_FLAGS_BOT_PACKET_GENERATION;
    std::vector<int32_t> left;
    f.server_configuration.user_data = &left;
    // The callback is a plain function pointer, so the lambda captures nothing and reaches the
    // list through user_data.
    f.server_configuration.player_left_function = [](int32_t player, void* user_data) {
        static_cast<std::vector<int32_t>*>(user_data)->push_back(player);
    };
    ASSERT_NE(f.create(), nullptr);
    // Occupying client slot 0 makes the bot's client index (1) differ from its player index (0),
    // so mixing up the two would show.
    f.server->client_info[0].connection_status = BRIVANE_CLIENT_CONNECTION_STATUS_CONNECTED;
    const int32_t bot = brivane_server_add_bot(f.server);
    ASSERT_EQ(bot, 0);
    EXPECT_EQ(brivane_server_get_client_index(f.server, bot), 1) << "the lowest disconnected slot";
    EXPECT_EQ(brivane_server_is_client_connected(f.server, 1), 1);
    EXPECT_EQ(brivane_server_get_player_index(f.server, 1, 0), bot);
    // Removing the bot also frees its pseudo client, whereas a real client stays connected when
    // its player is removed.
    brivane_server_remove_player(f.server, bot);
    EXPECT_EQ(brivane_server_is_client_connected(f.server, 1), 0) << "its record is reset";
    brivane_server_remove_player(f.server, bot);
    EXPECT_EQ(left, (std::vector<int32_t>{bot, bot})) << "a free slot is announced too";
}

TEST(ServerPlayers, ASpectatorReceivesWhatIsRoutedToThePlayerItSpectates) {
    TwoPlayers world;
    // Its routing is left as spawned, which reaches both clients.
    const int32_t to_all = world.crate(1);
    const int32_t to_0 = world.crate(2);
    const int32_t to_1 = world.crate(3);
    // Clearing comes first and the single player is added after; the other way round, the clear
    // would wipe out that player too.
    brivane_server_send_entity_to_no_players(world.f.server, to_0);
    brivane_server_send_entity_to_player(world.f.server, to_0, 0, 1);
    brivane_server_send_entity_to_no_players(world.f.server, to_1);
    brivane_server_send_entity_to_player(world.f.server, to_1, 1, 1);
    brivane_server_set_spectated_player(world.f.server, 0, 1);
    EXPECT_EQ(brivane_server_get_spectated_player(world.f.server, 0), 1);
    // to_0 is absent although it is routed to player 0 itself: spectating replaces the player's
    // own routing rather than adding to it.
    EXPECT_EQ(world.baseline_entities(world.clients[0]), (std::vector<int32_t>{to_all, to_1}));
    // The spectated player's own client is unaffected by being watched.
    EXPECT_EQ(world.baseline_entities(world.clients[1]), (std::vector<int32_t>{to_all, to_1}));
}

// Whether the game removes the player or its client leaves, the freed slot takes its bit out of
// every routing mask, so that the slot's next owner starts with nothing routed to it.
TEST(ServerPlayers, AFreedPlayerSlotLeavesEveryRoutingMask) {
    for (const bool disconnect : {false, true}) {
        SCOPED_TRACE(disconnect ? "client disconnected" : "player removed");
        TwoPlayers world;
        brivane_server* server = world.f.server;
        const int32_t crate = world.crate(1);
        brivane_server_send_entity_to_no_players(server, crate);
        brivane_server_send_entity_to_player(server, crate, 1, 1);
        // Player 0 is routed as well, so the send mask must shrink from players 0 and 1 to player
        // 0 alone; clearing the whole mask would fail the test.
        brivane_server_send_entity_to_player(server, crate, 0, 1);
        brivane_server_set_entity_predicted_for_player(server, crate, 1, 1);
        const int32_t event = world.f.game.spawn_event(world.simulation(), -1, 5);
        brivane_server_send_event_to_no_players(server, event);
        brivane_server_send_event_to_player(server, event, 1, 1);
        if (disconnect) {
            brivane_server_disconnect_client(server, 1);
        } else {
            brivane_server_remove_player(server, 1);
        }
        EXPECT_EQ(brivane_server_get_player_index(server, 1, 0), -1);
        EXPECT_EQ(brivane_server_is_client_connected(server, 1), disconnect ? 0 : 1) << "only a removal keeps it";
        EXPECT_EQ(world.simulation()->entity_send_masks[crate].words[0], mask_of({0}).words[0]);
        EXPECT_EQ(world.simulation()->entity_prediction_masks[crate].words[0], 0u);
        EXPECT_EQ(world.simulation()->event_send_masks[event].words[0], 0u);
        // The slot's next owner, a bot, starts with nothing routed to it.
        EXPECT_EQ(brivane_server_add_bot(server), 1);
        // The bot got slot 1 because player 0 still holds slot 0. A leftover bit would have routed
        // the crate to it.
        EXPECT_FALSE(brivane_player_mask_is_set(&world.simulation()->entity_send_masks[crate], 1));
    }
}

TEST(ServerPlayers, QueriesCheckTheirIndices) {
    AssertCapture asserts;
    LogCapture log;
    TwoPlayers world;
    brivane_server* server = world.f.server;
    const int32_t players = world.f.configuration()->max_players;
    const int32_t clients = world.f.configuration()->max_clients;
    // Covers just below the range, one past the player and client limits, and both ends of the
    // integer range, where index arithmetic could overflow.
    for (int32_t bad : {-1, INT32_MIN, players, clients, INT32_MAX}) {
        EXPECT_EQ(brivane_server_get_packet_latency(server, bad), 0.0f) << bad;
        EXPECT_EQ(brivane_server_get_client_index(server, bad), -1);
        EXPECT_EQ(brivane_server_get_player_index(server, bad, 0), -1);
        EXPECT_EQ(brivane_server_get_player_index(server, 0, bad), -1);
        EXPECT_EQ(brivane_server_is_bot(server, bad), 0);
        EXPECT_EQ(brivane_server_is_client_connected(server, bad), 0);
        EXPECT_EQ(brivane_server_is_client_loading(server, bad), 0);
        brivane_server_remove_player(server, bad);
        brivane_server_set_entity_owner(server, bad, 0);
        brivane_server_set_entity_predicted_for_player(server, 0, bad, 1);
    }
    // Taken before the next group, so the later count of 3 belongs entirely to the three calls in
    // between.
    EXPECT_EQ(AssertCapture::count(), 0u) << "these answer quietly";
    EXPECT_EQ(brivane_server_get_spectated_player(server, players), -1);
    brivane_server_send_entity_to_player(server, 0, players, 1);
    // Starts full, so a zero result proves that the call cleared the mask even though it rejected
    // the client index.
    brivane_player_mask mask = brivane_player_mask_all();
    brivane_server_get_local_player_mask(server, clients, &mask);
    EXPECT_EQ(mask.words[0], 0u);
    EXPECT_EQ(AssertCapture::count(), 3u) << "these report";
    // Both indices are bad, so the log tells which one is tested first.
    brivane_server_send_event_to_player(server, -1, -1, 1);
    EXPECT_EQ(LogCapture::count_containing("Invalid event index (-1)"), 1);
    EXPECT_EQ(LogCapture::count_containing("Invalid player index"), 0) << "the event index is tested first";
    // With a valid client the mask holds exactly its players, here player 1.
    brivane_server_get_local_player_mask(server, 1, &mask);
    EXPECT_EQ(mask.words[0], mask_of({1}).words[0]);
}

TEST(ServerPlayers, EntityAttributesAndPooledStrings) {
    LogCapture log;
    TwoPlayers world;
    brivane_server* server = world.f.server;
    brivane_simulation* simulation = world.simulation();
    const int32_t crate = world.crate(1);
    // The test spawns only one entity, so the slot after it is expected to be empty.
    const int32_t free_slot = crate + 1;
    brivane_server_set_entity_owner(server, crate, 1);
    EXPECT_EQ(simulation->entity_owners[crate], 1);
    // An invalid player is not ignored: it replaces the owner 1 set above with -1.
    brivane_server_set_entity_owner(server, crate, 99);
    EXPECT_EQ(simulation->entity_owners[crate], -1) << "a player out of range owns nothing";
    brivane_server_set_entity_owner(server, free_slot, 1);
    EXPECT_EQ(simulation->entity_owners[free_slot], -1) << "a free slot is left alone";
    brivane_server_set_entity_instant_replay_behavior(server, crate, BRIVANE_INSTANT_REPLAY_BEHAVIOR_LIVE);
    EXPECT_TRUE(simulation->entity_flags[crate] & BRIVANE_ENTITY_FLAGS_INSTANT_REPLAY_LIVE);
    // Passing 2 takes the flag away again, so a call replaces the earlier behavior instead of
    // adding to it.
    brivane_server_set_entity_instant_replay_behavior(server, crate, 2);
    EXPECT_FALSE(simulation->entity_flags[crate] & BRIVANE_ENTITY_FLAGS_INSTANT_REPLAY_LIVE);

    // A string added after the baseline of the current scene is announced once; one registered
    // before, or again, is not; nor is one while a new baseline is pending.
    const std::string late = "Adding string (";
    // The first string gets index 1, not 0, and new strings count up from there; a repeated string
    // returns the index it already has.
    EXPECT_EQ(brivane_server_register_string(server, 0, "early"), 1);
    world.f.step(2);
    // The announcement checks below mean something only once a baseline exists.
    ASSERT_GE(server->baseline_id, 0);
    EXPECT_EQ(brivane_server_register_string(server, 0, "early"), 1);
    EXPECT_EQ(LogCapture::count_containing(late), 0);
    EXPECT_EQ(brivane_server_register_string(server, 0, "late"), 2);
    EXPECT_EQ(brivane_server_register_string(server, 0, "late"), 2);
    EXPECT_EQ(LogCapture::count_containing(late), 1);
    // From here a new baseline is pending, so "pending" still gets its index, 3, but the
    // announcement count stays at 1.
    brivane_server_force_new_baseline(server);
    EXPECT_EQ(brivane_server_register_string(server, 0, "pending"), 3);
    EXPECT_EQ(LogCapture::count_containing(late), 1);
    // Neither a pool index of 5 nor a null text registers anything; both return -1.
    EXPECT_EQ(brivane_server_register_string(server, 5, "x"), -1);
    EXPECT_EQ(brivane_server_register_string(server, 0, nullptr), -1);
}

TEST(ServerPlayers, TimesInMilliseconds) {
    ServerFixture f;
    ASSERT_NE(f.create(), nullptr);
    // At 60 Hz, 90 frames are 90 * 1000 / 60 = 1500 ms. INT32_MAX milliseconds are passed at frame
    // 128849019, far below the last frame index.
    struct Case {
        int32_t frame;
        int32_t milliseconds;
    };
    // A frame count past 24.8 days at 60 Hz no longer fits 32-bit milliseconds: it saturates.
    const Case cases[] = {{90, 1500}, {0, 0}, {BRIVANE_FRAME_INDEX_COUNT - 1, INT32_MAX}};
    for (const Case& test : cases) {
        // The frame is written straight into the simulation, so large values need no stepping.
        f.server->simulation.frame = brivane_frame_int{test.frame};
        EXPECT_EQ(brivane_server_get_time_milliseconds(f.server), test.milliseconds) << test.frame;
        // Without input from the player, the interpolation time falls back to the server's time,
        // including the saturated value.
        EXPECT_EQ(brivane_server_get_player_interpolation_time(f.server, 0), test.milliseconds) << "no input";
    }
}

}  // namespace
