// The server's configuration, creation, start, stop and loading flag.
#include "brivane_server.h"

#include "brivane_shared_configuration.h"
#include "server_fixture.h"
#include "test_game.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <vector>

using namespace brivane_test;

namespace {

// Takes servers through creation, start, stop and destruction, mostly by altering a default
// configuration, passing it to create along with the shared game configuration, and inspecting the
// fields of the result. Creation either yields a server or returns null with nothing left
// allocated. The last tests run a server inside a fixture, where a queued transport event or a
// client message takes effect at the next step. Log, assertion and allocator captures are scoped
// objects, declared ahead of the calls they observe.
brivane_server_configuration default_server_configuration() {
    brivane_server_configuration configuration;
    // The struct starts out uninitialised, so its fields hold usable values only because this call
    // fills them in.
    brivane_server_configuration_get_default(&configuration);
    return configuration;
}

TEST(Server, ConfigurationDefaults) {
    const brivane_server_configuration configuration = default_server_configuration();
    EXPECT_EQ(configuration.instant_replay_max_seconds, 10);
    EXPECT_EQ(configuration.max_unique_deltas_per_send, 3);
    EXPECT_EQ(configuration.baseline_refresh_seconds, 10);
    // Exactly 1 matters here, since that is the value that turns replay writing on at creation.
    EXPECT_EQ(configuration.write_replay_on_start, 1);
    EXPECT_EQ(configuration.user_data, nullptr);
    EXPECT_EQ(configuration.client_connected_function, nullptr);
}

TEST(Server, RingSizes) {
    struct Case {
        int32_t tick_rate, ticks_per_server_send, instant_replay_max_seconds;
        int32_t ring, client_ring;
    };
    // The client ring spans the 1500 ms delta history; the server ring the instant replay history,
    // or the client ring when that is longer.
    const Case cases[] = {{60, 2, 10, 300, 45}, {60, 2, 0, 45, 45}, {60, 1, 1, 90, 90}, {10, 3, 10, 33, 5}};
    for (const Case& test : cases) {
        // A new game per case, because the tick settings are written into its configuration.
        TestGame game(GameLimits{2, 2, 2, 64});
        game.configuration.tick_rate = test.tick_rate;
        game.configuration.ticks_per_server_send = test.ticks_per_server_send;
        brivane_server_configuration server_configuration = default_server_configuration();
        server_configuration.instant_replay_max_seconds = test.instant_replay_max_seconds;
        brivane_server* server = brivane_server_create(&game.configuration, &server_configuration);
        ASSERT_NE(server, nullptr);
        EXPECT_EQ(brivane_server_get_snapshot_count(server), test.ring) << test.tick_rate << "/" << test.ticks_per_server_send;
        EXPECT_EQ(server->client_snapshot_count, test.client_ring);
        // The mask needs one bit for each entry of the client ring, so the two sizes must change
        // together.
        EXPECT_EQ(server->client_info[0].acked_snapshot_mask.bit_count, test.client_ring);
        brivane_server_destroy(server);
    }
}

TEST(Server, CreationRefusesInvalidConfigurations) {
    LogCapture log;
    AssertCapture asserts;
    TestGame game(GameLimits{2, 2, 2, 64});
    EXPECT_EQ(brivane_server_create(&game.configuration, nullptr), nullptr);
    EXPECT_TRUE(LogCapture::contains("Server configuration must be non-null"));
    EXPECT_EQ(AssertCapture::count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "server_configuration");

    struct Case {
        int32_t instant_replay_max_seconds, max_unique_deltas_per_send, baseline_refresh_seconds;
        const char* refusal;  // NULL: accepted
    };
    // Negative replay seconds and delta limits are refused, but a negative baseline refresh is
    // accepted, and so is zero in all three fields.
    const Case cases[] = {
        {-1, 3, 10, "Invalid value -1 specified for instant_replay_max_seconds"},
        {10, -2, 10, "Invalid value -2 specified for max_unique_deltas_per_send"},
        {10, 3, -5, nullptr},
        {0, 0, 0, nullptr},
    };
    for (const Case& test : cases) {
        // Clearing the log first makes the count below cover this case alone.
        LogCapture::clear();
        brivane_server_configuration configuration = default_server_configuration();
        configuration.instant_replay_max_seconds = test.instant_replay_max_seconds;
        configuration.max_unique_deltas_per_send = test.max_unique_deltas_per_send;
        configuration.baseline_refresh_seconds = test.baseline_refresh_seconds;
        brivane_server* server = brivane_server_create(&game.configuration, &configuration);
        EXPECT_EQ(server != nullptr, test.refusal == nullptr);
        if (test.refusal) {
            EXPECT_EQ(LogCapture::count(test.refusal), 1);
        }
        // Refused cases arrive here with a null server, so the loop relies on destroy accepting
        // null.
        brivane_server_destroy(server);
    }
    // A shared configuration that fails its own validation.
    game.configuration.max_entities = 0;
    // The server's own configuration is back to its defaults, which leaves the zero max_entities
    // as the cause of the refusal.
    const brivane_server_configuration configuration = default_server_configuration();
    EXPECT_EQ(brivane_server_create(&game.configuration, &configuration), nullptr);
}

TEST(Server, ReplayWritingIsOnFromCreationOnlyForExactlyOne) {
    TestGame game(GameLimits{2, 2, 2, 64});
    // 2 and -1 show that the setting is compared with 1 and not treated as a truth value. The
    // chunk index and baseline id start at -1 whatever the setting.
    for (int32_t value : {1, 2, 0, -1}) {
        brivane_server_configuration configuration = default_server_configuration();
        configuration.write_replay_on_start = value;
        brivane_server* server = brivane_server_create(&game.configuration, &configuration);
        ASSERT_NE(server, nullptr);
        EXPECT_EQ(server->replay_writing_enabled, value == 1 ? 1 : 0);
        EXPECT_EQ(server->replay_chunk.chunk_index, -1);
        EXPECT_EQ(server->baseline_id, -1);
        brivane_server_destroy(server);
    }
}

// Refuses the first, second, third ... allocation of a creation in turn: each failure returns NULL
// and leaves nothing allocated, until a creation succeeds.
TEST(Server, CreationThatRunsOutOfMemoryFreesEverything) {
    TestGame game(GameLimits{2, 2, 2, 64});
    // A low tick rate and one second of replay keep the rings short, which limits how many rounds
    // the loop below needs.
    game.configuration.tick_rate = 4;
    game.configuration.max_clients = 2;
    game.configuration.max_local_players = 2;
    // The lambda captures nothing, so it converts to the plain function pointer the configuration
    // holds, and the same pointer can serve for decompression.
    game.configuration.packet_compress_function = [](int32_t, const uint8_t*, uint64_t, uint8_t*, uint64_t*,
                                                     void*) -> int32_t { return 1; };
    game.configuration.packet_decompress_function = game.configuration.packet_compress_function;
    game.configuration.input_size_bytes = 4;
    brivane_server_configuration configuration = default_server_configuration();
    configuration.instant_replay_max_seconds = 1;
    LogCapture log(BRIVANE_LOG_LEVEL_NONE);
    for (int64_t succeed = 0;; succeed++) {
        // Both captures are made anew in each round, so blocks or assertions from one failed
        // creation do not count against the next.
        CountingAllocator allocator;
        AssertCapture asserts;
        // Lets this many allocations through before one is refused: 0 refuses the first, 1 the
        // second, and so on. The round in which creation needs no more than that succeeds and ends
        // the loop.
        CountingAllocator::fail_after(succeed);
        brivane_server* server = brivane_server_create(&game.configuration, &configuration);
        // Lifts the limit before the checks and the destroy, so that it applies to the creation
        // alone.
        CountingAllocator::fail_after(-1);
        if (server) {
            EXPECT_EQ(AssertCapture::count(), 0u);
            brivane_server_destroy(server);
            EXPECT_EQ(CountingAllocator::live_blocks(), 0u);
            break;
        }
        EXPECT_EQ(CountingAllocator::live_blocks(), 0u) << "after " << succeed << " allocations";
        // Bounds the loop, which would otherwise run forever if creation never succeeded.
        ASSERT_LT(succeed, 5000);
    }
}

TEST(Server, StartAndStop) {
    TestGame game(GameLimits{2, 2, 2, 64});
    const brivane_server_configuration configuration = default_server_configuration();
    brivane_server* server = brivane_server_create(&game.configuration, &configuration);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(brivane_server_started(server), 0);
    brivane_server_stop(server);  // a stopped server stays as it is
    brivane_server_start(server);
    EXPECT_EQ(brivane_server_started(server), 1);
    // Keeping the pointer lets the check below prove that a second start leaves the running
    // connection layer in place instead of building another.
    brivane_yojimbo_server* first = server->yojimbo_server;
    brivane_server_start(server);
    EXPECT_EQ(server->yojimbo_server, first);
    brivane_server_stop(server);
    EXPECT_EQ(brivane_server_started(server), 0);
    brivane_server_start(server);  // may start again
    EXPECT_EQ(brivane_server_started(server), 1);
    brivane_server_destroy(server);  // stops
}

TEST(Server, LeavingLoadingForcesANewBaseline) {
    TestGame game(GameLimits{2, 2, 2, 64});
    const brivane_server_configuration configuration = default_server_configuration();
    brivane_server* server = brivane_server_create(&game.configuration, &configuration);
    ASSERT_NE(server, nullptr);
    // The server is not loading yet, so clearing the flag is no transition and requests no
    // baseline. Only the step from 1 to 0 further down does.
    brivane_server_set_loading(server, 0);
    EXPECT_EQ(server->force_new_baseline, 0);
    brivane_server_set_loading(server, 1);
    EXPECT_EQ(brivane_server_is_loading(server), 1);
    EXPECT_EQ(server->force_new_baseline, 0);
    brivane_server_set_loading(server, 0);
    EXPECT_EQ(server->force_new_baseline, 1);
    // The field already holds 1, so a repeated write of 1 would go unnoticed. The value 2 shows
    // that clearing an already clear flag leaves the field untouched, while the explicit request
    // afterwards overwrites it.
    server->force_new_baseline = 2;
    brivane_server_set_loading(server, 0);
    EXPECT_EQ(server->force_new_baseline, 2);
    brivane_server_force_new_baseline(server);
    EXPECT_EQ(server->force_new_baseline, 1);
    {
        LogCapture log;
        brivane_server_force_new_baseline(nullptr);
        EXPECT_TRUE(LogCapture::contains("Invalid server passed to brivane_server_force_new_baseline"));
    }
    brivane_server_destroy(server);
}

// A record reset leaves nothing of the slot's last client: every field takes its fresh value again
// (last_receive_time alone keeps its own).
TEST(Server, AClientRecordResetLeavesNothingOfTheLastClient) {
    TestGame game(GameLimits{2, 2, 2, 64});
    const brivane_server_configuration configuration = default_server_configuration();
    brivane_server* server = brivane_server_create(&game.configuration, &configuration);
    ASSERT_NE(server, nullptr);
    brivane_client_info* client = &server->client_info[0];
    ASSERT_NE(client->known_string_counts, nullptr);
    // These addresses are taken before the reset and read after it. The one into
    // known_string_counts therefore also needs the reset to keep that array where it is. The
    // entries at index 1 would expose a reset that handles only the first element.
    int32_t* const fields[] = {&client->acked_baseline_id,
                               &client->sent_baseline_id,
                               &client->connection_status,
                               &client->instant_replay_context_entity,
                               &client->instant_replay_frame.raw_value,
                               &client->instant_replay_frames_remaining,
                               &client->instant_replay_spectated_player,
                               &client->instant_replay_slot_index,
                               &client->instant_replay_simulation_offset,
                               &client->acked_frame.raw_value,
                               &client->latest_snapshot_index,
                               &client->loading,
                               &client->full_baseline_required,
                               &client->player_indices[1],
                               &client->requested_spectated_players[1],
                               &client->join_pending[1],
                               &client->known_string_counts[0]};
    std::vector<int32_t> fresh;
    for (int32_t* field : fields) {
        // Saves the value the field had at creation before overwriting it, so the test does not
        // have to spell out each default.
        fresh.push_back(*field);
        *field = 77;
    }
    client->latest_timestamp = 77;
    brivane_heap_mask_set(&client->acked_snapshot_mask, 3);
    brivane_server_client_info_reset(server, client);
    for (size_t i = 0; i < fresh.size(); ++i) {
        EXPECT_EQ(*fields[i], fresh[i]) << "field " << i;
    }
    EXPECT_EQ(client->latest_timestamp, 0u);
    EXPECT_FALSE(brivane_heap_mask_is_set(&client->acked_snapshot_mask, 3));
    brivane_server_destroy(server);
}

// Every block a server takes from the allocator hook goes back: creation, start, a hundred clients
// arriving and leaving through the game transport, stop and destroy.
TEST(Server, EveryBlockGoesBackAfterClientsCameAndWent) {
    LogCapture log(BRIVANE_LOG_LEVEL_NONE);
    // Declared before the fixture, so it is also destroyed after it, and the fixture's teardown
    // still runs under the counting hook.
    CountingAllocator allocator;
    server_test::ServerFixture f;  // the library started under the counting hook
    // Counted after the fixture is built, so its own blocks are part of the baseline and the final
    // comparison concerns the server alone.
    const uint64_t before = CountingAllocator::live_blocks();
    ASSERT_NE(f.start(), nullptr);
    for (int32_t i = 0; i < 100; ++i) {
        // Cycles through slots 0, 1 and 2, so each slot is taken and given up more than thirty
        // times and a leak per connection would add up.
        const int32_t slot = i % 3;
        f.server_transport.queue(BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED, slot);
        f.step();
        ASSERT_TRUE(f.slot_connected(slot));
        f.server_transport.queue(BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED, slot);
        f.step();
        ASSERT_FALSE(f.slot_connected(slot));
    }
    brivane_server_stop(f.server);
    brivane_server_destroy(f.server);
    // The server is gone, so the fixture must not be left holding its address.
    f.server = nullptr;
    EXPECT_EQ(CountingAllocator::live_blocks(), before);
}

// Once every record has its size, frames allocate nothing: not for the messages a client sends,
// its inputs, the snapshots or the updates, nor for the connection layer's copy of each update it
// is handed (that lives in the connection's arena).
TEST(Server, ASteadyRunAllocatesNothingPerFrame) {
    LogCapture log(BRIVANE_LOG_LEVEL_NONE);
    CountingAllocator allocator;
    server_test::ServerFixture f;
    f.game.configuration.input_size_bytes = 1;
    server_test::TestClient* client = f.start_with_client(0);
    ASSERT_NE(client, nullptr);
    // The replay's first chunk grows until it is handed over (its steady state: test_server_replay).
    brivane_server_replay_write_stop(f.server);
    client->send(BRIVANE_YOJIMBO_CHANNEL_RELIABLE, server_test::write_join_request(f.configuration(), 0));
    f.step();
    ASSERT_GE(f.server->player_info[0].client_index, 0);
    server_test::InputRing ring(f.configuration(), 90);
    // Reallocations count too, since a buffer that grows in place of a new one would otherwise be
    // missed.
    auto allocations = []() { return CountingAllocator::state().allocations + CountingAllocator::state().reallocations; };
    uint64_t during_frames = 0;
    uint64_t live_at_start = 0;
    for (int32_t i = 0; i < 400; ++i) {
        // The first 100 frames let buffers reach their size; the remaining 300 are measured.
        if (i == 100) {
            live_at_start = CountingAllocator::live_blocks();
        }
        const int32_t frame = f.server->frame.raw_value;
        // Each input is meant for two frames past the server's current one. The mask keeps the
        // value within the single input byte configured above, so it wraps to 0 at pass 256.
        ring.add(frame + 2, frame - 3.0, static_cast<uint32_t>(i & 0xFF));
        server_test::ClientUpdate update;
        update.acked_frame = f.newest_frame();
        update.timestamp = static_cast<uint32_t>(i + 1);
        update.runs = {&ring};
        update.max_transmissions = 3;
        client->send(BRIVANE_YOJIMBO_CHANNEL_UPDATE, server_test::write_update(f.configuration(), update));
        // Read after the client's message has been built and sent, so only the server's step is
        // measured.
        const uint64_t start = allocations();
        f.step();
        if (i >= 100) {
            during_frames += allocations() - start;
        }
    }
    EXPECT_EQ(during_frames, 0u);
    EXPECT_EQ(CountingAllocator::live_blocks(), live_at_start);
    const brivane_input* newest = brivane_saved_inputs_get_most_recent(&f.server->player_info[0].saved_inputs);
    ASSERT_NE(newest, nullptr);
    // Shows that inputs really arrived, so the zero above does not come from an idle server. The
    // last one was added for two frames ahead and the step then advanced the server by one: sent
    // at frame 500 it is for 502, and the server now stands at 501.
    EXPECT_EQ(newest->frame.raw_value, f.server->frame.raw_value + 1);
}

}  // namespace
