// The updates the server writes for each client: the baseline handshake, the shared delta bases,
// the best base of a client, the size rules and the dump of unserved clients, with clients of the
// connection layer that read back what the server sent.
#include "brivane_player_mask.h"
#include "brivane_snapshot_delta_fanout.h"
#include "brivane_string_pool.h"
#include "server_fixture.h"
#include "test_delta.h"
#include "test_random.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace server_test;
using namespace brivane_test;

namespace {

// The fields of a server update before its snapshot delta.
struct Update {
    bool read = false;
    brivane_server_update_header header = {};
    brivane_update_base_selector selector = {};
};

Update read_update(const brivane_shared_configuration* configuration, const Bytes& bytes) {
    Update update;
    brivane_bitreader bitreader;
    brivane_message_reader_init(&bitreader, bytes.data(), bytes.size(), configuration);
    const int32_t pools = brivane_registry_string_pools_count(configuration->registry);
    brivane_string_pool* string_pools = brivane_string_pools_create(configuration->registry);
    int32_t type = -1;
    update.read = brivane_message_read_type(&bitreader, &type) && type == BRIVANE_MESSAGE_TYPE_UPDATE &&
                  brivane_message_read_server_update_header(&bitreader, configuration, &update.header) &&
                  brivane_string_pools_read_updates(string_pools, pools, &bitreader) &&
                  brivane_message_read_base_selector(&bitreader, &update.selector);
    brivane_string_pools_destroy(string_pools, pools);
    return update;
}

// The updates a client received on one channel since the last call.
std::vector<Update> take_updates(const ServerFixture& f, TestClient* client, int32_t channel) {
    std::vector<Update> updates;
    for (const Bytes& bytes : client->received[channel]) {
        updates.push_back(read_update(f.configuration(), bytes));
        EXPECT_TRUE(updates.back().read);
    }
    client->received[channel].clear();
    return updates;
}

// A client update that acknowledges the baseline `baseline_id` and, when not -1, `frame` with the
// sends before it in `mask`.
Bytes acknowledgement(const ServerFixture& f, int32_t baseline_id, int32_t frame, uint32_t mask, uint32_t timestamp) {
    ClientUpdate update;
    update.baseline_id = baseline_id;
    update.acked_frame = frame;
    update.ack_mask = mask;
    update.timestamp = timestamp;
    return write_update(f.configuration(), update);
}

TEST(ServerUpdates, ANewClientGetsTheBaselineAndNothingMoreUntilItReportsIt) {
    LogCapture log;
    ServerFixture f;
    TestClient* client = f.start_with_client(0);
    ASSERT_NE(client, nullptr);
    f.step(2);
    EXPECT_TRUE(LogCapture::contains("Sending baseline 0 to client 0..."));
    std::vector<Update> baselines = take_updates(f, client, BRIVANE_YOJIMBO_CHANNEL_BASELINE);
    ASSERT_EQ(baselines.size(), 1u);
    EXPECT_EQ(baselines[0].selector.base, BRIVANE_UPDATE_BASE_NONE);
    EXPECT_EQ(baselines[0].selector.baseline_id, 0);
    EXPECT_EQ(baselines[0].header.target_frame.raw_value, f.server->baseline_snapshot.frame.raw_value);
    f.step(5);
    EXPECT_TRUE(take_updates(f, client, BRIVANE_YOJIMBO_CHANNEL_BASELINE).empty());
    EXPECT_TRUE(take_updates(f, client, BRIVANE_YOJIMBO_CHANNEL_UPDATE).empty());
    EXPECT_EQ(LogCapture::count_containing("Sending baseline"), 1);

    // Holding the baseline, the client gets deltas against it; once it acknowledges one of them,
    // against that.
    ASSERT_EQ(client->send(BRIVANE_YOJIMBO_CHANNEL_UPDATE, acknowledgement(f, 0, -1, 0, 1)), 1);
    f.step(2);
    std::vector<Update> deltas = take_updates(f, client, BRIVANE_YOJIMBO_CHANNEL_UPDATE);
    ASSERT_FALSE(deltas.empty());
    EXPECT_EQ(deltas.back().selector.base, BRIVANE_UPDATE_BASE_BASELINE);
    EXPECT_EQ(deltas.back().selector.baseline_id, 0);
    const int32_t acked = deltas.back().header.target_frame.raw_value;
    ASSERT_EQ(client->send(BRIVANE_YOJIMBO_CHANNEL_UPDATE, acknowledgement(f, 0, acked, 0, 2)), 1);
    f.step(2);
    deltas = take_updates(f, client, BRIVANE_YOJIMBO_CHANNEL_UPDATE);
    ASSERT_FALSE(deltas.empty());
    EXPECT_EQ(deltas.back().selector.base, BRIVANE_UPDATE_BASE_SNAPSHOT);
    EXPECT_EQ(deltas.back().selector.base_frame.raw_value, acked);
    EXPECT_TRUE(take_updates(f, client, BRIVANE_YOJIMBO_CHANNEL_BASELINE).empty());
}

TEST(ServerUpdates, TheLoopbackClientsUpdatesKeepTheirProfilesUnderValidation) {
    for (const bool validation : {true, false}) {
        ServerFixture f;
        if (validation) {
            f.game.configuration.debug_flags |= BRIVANE_DEBUG_FLAGS_SERIALIZATION_VALIDATION;
        }
        ASSERT_NE(f.start_with_client(f.configuration()->max_clients - 1), nullptr);
        f.step(2);
        const brivane_frame_int baseline_frame = f.server->baseline_snapshot.frame;
        const brivane_bitwriter_profile* profile =
            brivane_server_get_outgoing_profile(f.server, baseline_frame, brivane_frame_int{-1}, 0);
        ASSERT_EQ(profile != nullptr, validation);
        if (profile) {
            const brivane_bitwriter_profile_node* root =
                static_cast<const brivane_bitwriter_profile_node*>(brivane_array_get(&profile->node_tree.nodes, 0));
            ASSERT_NE(root, nullptr);
            EXPECT_STREQ(root->name, "Baseline");
            EXPECT_GT(brivane_bitwriter_profile_node_tree_get_size(&profile->node_tree), 0u);
            EXPECT_EQ(brivane_server_get_outgoing_profile(f.server, baseline_frame, brivane_frame_int{-1}, 0), profile);
            EXPECT_EQ(brivane_server_get_outgoing_profile(f.server, baseline_frame, brivane_frame_int{-1}, 1), nullptr);
            // Once the client is gone (here with the stop) nothing reads them: a restarted server,
            // whose updates carry the same frames and ids again, must not meet them.
            brivane_server_stop(f.server);
            EXPECT_EQ(brivane_server_get_outgoing_profile(f.server, baseline_frame, brivane_frame_int{-1}, 0), nullptr);
            EXPECT_EQ(brivane_hash_table_count(&f.server->outgoing_profiles), 0);
        }
    }
}

// Three clients whose rings hold the views of agos {1, 2}, {2} and {3}.
struct ThreeClients {
    ServerFixture f;
    explicit ThreeClients(int32_t max_unique_deltas_per_send) {
        f.server_configuration.max_unique_deltas_per_send = max_unique_deltas_per_send;
        f.start();
        for (int32_t slot = 0; slot < 3; slot++) {
            f.connect_transport(slot);
        }
        EXPECT_TRUE(f.wait_connected());
        f.step(2);
        for (auto& client : f.clients) {
            EXPECT_EQ(client->send(BRIVANE_YOJIMBO_CHANNEL_UPDATE, acknowledgement(f, 0, -1, 0, 1)), 1);
        }
        // Deltas against the baseline for a few sends: each client's ring holds their views.
        f.step(6);
        const std::vector<int32_t> held[3] = {{1, 2}, {2}, {3}};
        for (int32_t c = 0; c < 3; c++) {
            brivane_client_info* client = &f.server->client_info[c];
            brivane_heap_mask_clear_all(&client->acked_snapshot_mask);
            for (int32_t ago : held[c]) {
                brivane_heap_mask_set(&client->acked_snapshot_mask, ago);
            }
        }
    }
    std::vector<int32_t> sorted() {
        brivane_server_sort_delta_snapshots(f.server);
        std::vector<int32_t> list;
        for (int32_t k = 0; k < f.server->client_snapshot_count; k++) {
            list.push_back(f.server->delta_from_snapshots_ago_sorted[k]);
            if (list.back() < 0) {
                break;
            }
        }
        return list;
    }
};

TEST(ServerUpdates, SharedBasesServeTheMostClientsFirst) {
    LogCapture log;
    ThreeClients three(0);
    EXPECT_EQ(three.sorted(), (std::vector<int32_t>{2, 3, -1}));
    EXPECT_EQ(LogCapture::count_containing("relative to the baseline"), 0);
    // Each client's best base is the first shared one it holds.
    for (int32_t c = 0; c < 3; c++) {
        brivane_client_info* client = &three.f.server->client_info[c];
        client->acked_frame = brivane_frame_int{three.f.newest_frame() - 1};
        const brivane_snapshot* base = brivane_server_get_best_delta_from(three.f.server, c);
        ASSERT_NE(base, nullptr);
        EXPECT_EQ(base->frame.raw_value, three.f.newest_frame() - (c == 2 ? 3 : 2));
    }
}

TEST(ServerUpdates, OneSharedBaseLeavesTheOthersToTheirBaseline) {
    LogCapture log;
    ThreeClients three(1);
    EXPECT_EQ(three.sorted(), (std::vector<int32_t>{2, -1}));
    EXPECT_EQ(LogCapture::count("1 client will receive their update relative to the baseline due to packet loss and "
                                "the configured max_unique_deltas_per_send (1)"),
              1);
    const int32_t newest = three.f.newest_frame();
    const std::string frames = "[" + std::to_string(newest - 2) + ", " + std::to_string(newest - 1) + "]";
    EXPECT_TRUE(LogCapture::contains("Chosen deltas:"));
    EXPECT_TRUE(LogCapture::contains("  " + std::to_string(newest - 2)));
    EXPECT_TRUE(LogCapture::contains("  Client 0 (SUCCESS): " + frames));
    EXPECT_TRUE(LogCapture::contains("  Client 2 (FAILURE): [" + std::to_string(newest - 3) + ", " +
                                     std::to_string(newest - 3) + "]"));
}

TEST(ServerUpdates, TheDumpOfOneClientStopsAt1023Characters) {
    LogCapture log;
    ServerFixture f;
    f.game.configuration.delta_compression_history_milliseconds = 10000;  // a ring of 600 sends
    TestClient* client = f.start_with_client(0);
    ASSERT_NE(client, nullptr);
    f.step(2);
    ASSERT_EQ(client->send(BRIVANE_YOJIMBO_CHANNEL_UPDATE, acknowledgement(f, 0, -1, 0, 1)), 1);
    f.step(3);
    brivane_client_info* info = &f.server->client_info[0];
    for (int32_t ago = 0; ago < f.server->client_snapshot_count; ago += 2) {
        brivane_heap_mask_set(&info->acked_snapshot_mask, ago);
    }
    LogCapture::clear();
    brivane_player_mask none = brivane_player_mask_none();
    brivane_server_log_sort_delta_snapshots_failure(f.server, &none);
    const std::string prefix = "  Client 0 (FAILURE): ";
    ASSERT_EQ(LogCapture::count_containing(prefix), 1);
    for (const LogLine& line : LogCapture::lines()) {
        if (line.text.compare(0, prefix.size(), prefix) == 0) {
            EXPECT_EQ(line.text.size() - prefix.size(), 1023u);
        }
    }
}

TEST(ServerUpdates, WithoutAcknowledgementMasksTheBaseIsTheViewOfTheAcknowledgedFrame) {
    ServerFixture f;
    f.game.configuration.feature_flags &= ~BRIVANE_FEATURE_FLAGS_ACK_MASKS;
    TestClient* client = f.start_with_client(0);
    ASSERT_NE(client, nullptr);
    f.step(2);
    ASSERT_EQ(client->send(BRIVANE_YOJIMBO_CHANNEL_UPDATE, acknowledgement(f, 0, -1, 0, 1)), 1);
    f.step(4);
    const int32_t newest = f.newest_frame();
    const int32_t ring = f.server->client_snapshot_count;
    struct Case {
        int32_t acked_frame;
        bool ring_view;  // else none: the update goes against the baseline
    };
    // Only a frame whose update went out counts: not one the ring no longer holds, nor one in the
    // future, nor one so old that its slot is the next view's.
    const Case cases[] = {
        {newest - 1, true}, {newest - 2, true}, {newest - 50, false}, {newest + 1, false},
        {newest - ring, false}, {newest - ring + 1, false},
    };
    brivane_client_info* info = &f.server->client_info[0];
    for (const Case& test : cases) {
        info->acked_frame = brivane_frame_int{test.acked_frame};
        const brivane_snapshot* base = brivane_server_get_best_delta_from(f.server, 0);
        EXPECT_EQ(base != nullptr, test.ring_view) << test.acked_frame;
        if (base) {
            EXPECT_EQ(base->frame.raw_value, test.acked_frame);
        }
    }
}

// A world of movers for the size rules, all of which change at once when asked. Its updates are
// larger than the connection layer delivers in a few frames: what matters here is what the server
// hands over, so the client acknowledges what it was sent without waiting for it.
struct Movers {
    ServerFixture f;
    TestClient* client = nullptr;
    explicit Movers(int32_t movers, int32_t ticks_per_send, int32_t refresh_seconds)
        : f(GameLimits{movers, 1, 4, movers * 4 + 64}) {
        f.game.configuration.ticks_per_server_send = ticks_per_send;
        // Without dormancy a mover unchanged since the baseline takes 3 bits, a changed one 35.
        f.game.configuration.feature_flags &= ~BRIVANE_FEATURE_FLAGS_DORMANCY;
        f.server_configuration.baseline_refresh_seconds = refresh_seconds;
        client = f.start_with_client(0);
        for (int32_t i = 0; client && i < movers; i++) {
            f.game.spawn(&f.server->simulation, TestGame::kMover, -1, 1, 2);
        }
    }
    void change_all() {
        for (GameEntity& entity : f.game.entities) {
            entity.values[0]++;
        }
    }
    // Whether the client was sent an update of the newest frame (its view of it is kept).
    bool sent_newest() {
        const brivane_client_info* info = &f.server->client_info[0];
        return info->snapshots[info->latest_snapshot_index].frame.raw_value == f.newest_frame();
    }
};

TEST(ServerUpdates, LargeDeltasAgainstAnOldBaselineMakeANewBaseline) {
    struct Case {
        int32_t movers;
        int32_t refresh_seconds;
        const char* warning;  // NULL: the delta is sent
    };
    // Deltas of about 5000 and 9000 bytes, 12 seconds after the baseline.
    const Case cases[] = {
        {1140, 10, "Client 0 requires a baseline delta but due to its size"},
        {1140, -1, nullptr},
        {2060, 10, "exceeded the maximum packet size for unreliable updates"},
        {2060, -1, "exceeded the maximum packet size for unreliable updates"},
        // About 8184 bytes: within 8192, but more than the update channel carries.
        {1866, -1, "exceeded the maximum packet size for unreliable updates"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::to_string(test.movers) + " movers, refresh " + std::to_string(test.refresh_seconds));
        LogCapture log;
        Movers world(test.movers, 60, test.refresh_seconds);
        ServerFixture& f = world.f;
        ASSERT_NE(world.client, nullptr);
        f.step(60);
        ASSERT_EQ(f.server->baseline_snapshot.frame.raw_value, 60);
        ASSERT_EQ(world.client->send(BRIVANE_YOJIMBO_CHANNEL_UPDATE, acknowledgement(f, 0, -1, 0, 1)), 1);
        f.step(60 * 12 - 1);
        EXPECT_TRUE(world.sent_newest());
        world.change_all();
        f.step();  // frame 780: the baseline is 720 frames old
        ASSERT_EQ(f.newest_frame(), 780);
        if (!test.warning) {
            EXPECT_TRUE(world.sent_newest());
            EXPECT_EQ(f.server->force_new_baseline, 0);
            EXPECT_EQ(LogCapture::count_containing("Previous baseline was generated"), 0);
            continue;
        }
        EXPECT_FALSE(world.sent_newest());
        EXPECT_EQ(LogCapture::count_containing(test.warning), 1);
        EXPECT_EQ(LogCapture::count_containing("Previous baseline was generated 12 seconds ago."), 1);
        EXPECT_EQ(f.server->force_new_baseline, 2);
        // The next send frame builds a new baseline without resetting the client, who takes it in
        // full.
        f.step(60);
        EXPECT_EQ(f.server->baseline_id, 1);
        EXPECT_EQ(f.server->client_info[0].acked_baseline_id, 0);
        EXPECT_TRUE(LogCapture::contains("Sending baseline 1 to client 0..."));
    }
}

TEST(ServerUpdates, ADeltaTooLargeForTheUpdateChannelMakesANewBaseline) {
    LogCapture log;
    Movers world(2060, 1, 10);
    ServerFixture& f = world.f;
    ASSERT_NE(world.client, nullptr);
    f.step(2);
    ASSERT_EQ(world.client->send(BRIVANE_YOJIMBO_CHANNEL_UPDATE, acknowledgement(f, 0, -1, 0, 1)), 1);
    f.step(2);
    ASSERT_TRUE(world.sent_newest());
    ASSERT_EQ(world.client->send(BRIVANE_YOJIMBO_CHANNEL_UPDATE, acknowledgement(f, 0, f.newest_frame(), 0, 2)), 1);
    world.change_all();
    f.step();
    ASSERT_NE(brivane_server_get_best_delta_from(f.server, 0), nullptr) << "a ring view is the base";
    EXPECT_FALSE(world.sent_newest());
    EXPECT_EQ(LogCapture::count_containing("Delta to client 0 ("), 1);
    EXPECT_EQ(f.server->force_new_baseline, 2);
    // Though its acknowledged view is still held, the client takes the new baseline in full.
    f.step();
    EXPECT_TRUE(LogCapture::contains("Sending baseline 1 to client 0..."));
    EXPECT_EQ(f.server->client_info[0].sent_baseline_id, 1);
}

}  // namespace

// ---- the fan-out against the plain writer, on whole servers ----

namespace {


const int32_t kPlayers = 6;
const int32_t kClients = 4;
const int32_t kEntities = 40;
const int32_t kEvents = 6;

// A server whose clients and players are set by hand, driven frame by frame by one seed: two of
// them run the same game, one writing through the fan-out and one through the plain writer.
struct RandomServer {
    TestGame game{GameLimits{kEntities, kEvents, kPlayers, 2048}};
    brivane_server* server = nullptr;
    Random random;
    brivane_saved_inputs inputs[kPlayers];

    explicit RandomServer(uint64_t seed) : random(seed) {
        game.configuration.max_clients = kClients;
        game.configuration.max_local_players = 2;
        // A ring of 6 views, so that every view's slot is soon built again.
        game.configuration.delta_compression_history_milliseconds = 100;
        if (random.chance(25)) {
            game.configuration.feature_flags &= ~BRIVANE_FEATURE_FLAGS_DORMANCY;
        }
        brivane_server_configuration configuration;
        brivane_server_configuration_get_default(&configuration);
        server = brivane_server_create(&game.configuration, &configuration);
        for (brivane_saved_inputs& saved : inputs) {
            brivane_saved_inputs_init(&saved, 4, &server->shared_configuration);
        }
        // Clients of one or two players; player 5 is a bot (no client).
        const int32_t locals[kClients][2] = {{0, -1}, {1, 2}, {3, -1}, {4, -1}};
        for (int32_t c = 0; c < kClients; c++) {
            brivane_client_info* client = &server->client_info[c];
            client->connection_status = BRIVANE_CLIENT_CONNECTION_STATUS_CONNECTED;
            for (int32_t l = 0; l < 2; l++) {
                const int32_t p = locals[c][l];
                client->player_indices[l] = p;
                client->requested_spectated_players[l] = p;
                if (p >= 0) {
                    server->player_info[p].client_index = c;
                    server->player_info[p].local_player_index = l;
                    server->simulation.spectated_players[p] = p;
                }
            }
        }
        server->player_info[5].is_bot = 1;
        server->simulation.spectated_players[5] = 5;
    }
    ~RandomServer() {
        for (brivane_saved_inputs& saved : inputs) {
            brivane_saved_inputs_shutdown(&saved);
        }
        brivane_server_destroy(server);
    }

    // One send frame of a changing world: entities and events come and go, masks, owners, flags,
    // spectating and inputs change.
    void simulate(int32_t frame) {
        brivane_simulation* simulation = &server->simulation;
        simulation->frame = brivane_frame_int{frame};
        simulation->frame_dbl = brivane_frame_dbl{static_cast<double>(frame)};
        for (int32_t i = 0; i < kEntities; i++) {
            if (simulation->entity_types[i] < 0) {
                if (random.chance(15)) {
                    const int32_t owner = random.chance(50) ? -1 : random.below(kPlayers);
                    const int32_t type = random.below(2);
                    brivane_simulation_spawn_entity_at_index(simulation, type, i, owner);
                    GameEntity& entity = game.entities[static_cast<size_t>(i)];
                    entity = GameEntity();
                    entity.alive = true;
                    entity.type = type;
                    entity.values[0] = random.next() & 0xFF;
                    simulation->entity_send_masks[i] = random.mask(kPlayers);
                    simulation->entity_prediction_masks[i] = random.mask(kPlayers);
                }
                continue;
            }
            if (random.chance(4)) {
                brivane_simulation_destroy_entity(simulation, i);
                continue;
            }
            if (random.chance(30)) {
                game.entities[static_cast<size_t>(i)].values[random.below(2)] = random.next() & 0xFF;
            }
            if (random.chance(6)) {
                brivane_server_set_entity_owner(server, i, random.chance(50) ? -1 : random.below(kPlayers));
            }
            if (random.chance(8)) {
                simulation->entity_send_masks[i] = random.mask(kPlayers);
            }
            if (random.chance(8)) {
                simulation->entity_prediction_masks[i] = random.mask(kPlayers);
            }
            if (random.chance(4)) {
                brivane_server_set_entity_requires_owner_input(server, i, random.chance(50));
            }
            if (random.chance(3)) {
                simulation->entity_flags[i] ^= BRIVANE_ENTITY_FLAGS_INSTANT_REPLAY_LIVE;
            }
            if (random.chance(3)) {
                brivane_simulation_entity_teleported(simulation, i);
            }
        }
        for (int32_t e = 0; e < kEvents; e++) {
            if (simulation->event_types[e] >= 0 && random.chance(50)) {
                brivane_simulation_destroy_event(simulation, e);
            }
        }
        if (random.chance(40)) {
            const int32_t event = game.spawn_event(simulation, -1, random.next() & 0xFF);
            if (event >= 0) {
                simulation->event_send_masks[event] = random.mask(kPlayers);
                simulation->event_prediction_masks[event] = random.mask(kPlayers);
            }
        }
        for (int32_t p = 0; p < kPlayers; p++) {
            if (random.chance(5) && p != 5) {
                brivane_server_set_spectated_player(server, p, random.below(kPlayers));
            }
            if (random.chance(70)) {
                brivane_bitwriter* writer = brivane_saved_inputs_insert(&inputs[p], brivane_frame_int{frame},
                                                                        brivane_frame_dbl{frame - 2.25});
                brivane_bitwriter_write_uint32(writer, random.next() & 0xFF, 0xFF);
                brivane_bitwriter_flush(writer);
            }
            brivane_simulation_set_input(simulation, p, brivane_saved_inputs_get(&inputs[p], brivane_frame_int{frame}));
        }
    }

    // The frame's ring snapshot and dormancy, and now and then a new baseline.
    void build(int32_t frame, bool baseline) {
        server->frame = brivane_frame_int{frame};
        const brivane_snapshot* previous = &server->snapshots[server->latest_snapshot_index];
        server->latest_snapshot_index = (server->latest_snapshot_index + 1) % server->snapshot_count;
        brivane_snapshot* snapshot = &server->snapshots[server->latest_snapshot_index];
        ASSERT_EQ(brivane_snapshot_build(snapshot, &server->simulation,
                                         BRIVANE_SNAPSHOT_LOAD_FLAGS_ALL_ENTITIES | BRIVANE_SNAPSHOT_LOAD_FLAGS_EVENTS,
                                         nullptr, 0),
                  1);
        ASSERT_EQ(brivane_server_calculate_dormancy(server, snapshot, previous), 1);
        if (baseline) {
            ASSERT_EQ(brivane_snapshot_build(&server->baseline_snapshot, &server->simulation,
                                             BRIVANE_SNAPSHOT_LOAD_FLAGS_ALL_ENTITIES, nullptr, 0),
                      1);
            server->baseline_id++;
        }
        brivane_common_entities_cache_reset(&server->common_entities_cache);
        brivane_delta_cache_reset(&server->delta_cache);
    }

    // The client's update of this frame against a base drawn from the same random numbers on both
    // servers: none (the full baseline), the baseline view, or a view of its ring.
    DeltaBits write(int32_t client_index, bool holds_baseline) {
        brivane_client_info* client = &server->client_info[client_index];
        const brivane_snapshot* base = nullptr;
        if (holds_baseline) {
            base = &client->baseline_view;
            const int32_t target = brivane_server_view_slot_for_frame(server, client, server->frame);
            const int32_t back = 1 + random.below(4);
            const int32_t slot = (client->latest_snapshot_index - back + 1 + server->client_snapshot_count) %
                                 server->client_snapshot_count;
            if (random.chance(75) && slot != target && brivane_frame_int_valid(client->snapshots[slot].frame)) {
                base = &client->snapshots[slot];
            }
        }
        brivane_bitwriter writer;
        brivane_bitwriter_init_dynamic_with_configuration(&writer, 0, &server->shared_configuration);
        return take_bits(&writer, brivane_server_write_snapshot_delta(server, client_index, base, &writer));
    }
};

}  // namespace

TEST(ServerUpdates, TheFanOutWritesEveryClientTheBitsOfThePlainWriter) {
    const int32_t kSeeds = 20;
    const int32_t kFrames = 40;
    for (uint64_t seed = 1; seed <= kSeeds; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomServer fanned(seed);
        RandomServer plain(seed);
        Random choices(seed);
        bool holds_baseline[kClients] = {};
        for (int32_t frame = 100; frame < 100 + kFrames; frame++) {
            const bool baseline = frame == 100 || choices.chance(5);
            for (RandomServer* server : {&fanned, &plain}) {
                server->simulate(frame);
                server->build(frame, baseline);
            }
            for (int32_t c = 0; c < kClients; c++) {
                holds_baseline[c] = holds_baseline[c] && !baseline;
                brivane_snapshot_delta_fanout_set_disabled(0);
                const DeltaBits fast = fanned.write(c, holds_baseline[c]);
                brivane_snapshot_delta_fanout_set_disabled(1);
                const DeltaBits slow = plain.write(c, holds_baseline[c]);
                brivane_snapshot_delta_fanout_set_disabled(0);
                ASSERT_EQ(fast.result, 1) << "frame " << frame << ", client " << c;
                ASSERT_EQ(slow.result, 1);
                ASSERT_EQ(fast.text(), slow.text()) << "frame " << frame << ", client " << c;
                holds_baseline[c] = true;
            }
        }
    }
}
