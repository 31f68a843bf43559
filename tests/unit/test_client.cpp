// The client's configuration, creation, connecting, the interrupted rule, join requests and
// answers, loading and scene.
#include "brivane_client.h"
#include "brivane_server.h"
#include "client_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

using brivane_test::AssertCapture;
using brivane_test::CountingAllocator;
using brivane_test::LogCapture;
using client_test::ClientHarness;
using client_test::HarnessOptions;

namespace {

// ---- configuration and creation -----------------------------------------------------------------

TEST(ClientConfiguration, DefaultsMakeADisconnectedClient) {
    brivane_client_configuration config;
    // Filling the struct with 0x5A first means a field the defaults call forgot would hold junk.
    // Without it, the zero and null expectations below could pass on memory that merely happened
    // to be zero.
    memset(&config, 0x5A, sizeof(config));
    brivane_client_configuration_get_default(&config);
    EXPECT_EQ(config.connection_interrupted_timeout_milliseconds, 500);
    EXPECT_EQ(config.min_input_delay_before_prediction_milliseconds, 0);
    EXPECT_EQ(config.max_input_delay_before_prediction_milliseconds, 50);
    EXPECT_EQ(config.max_input_transmissions, 3);
    EXPECT_EQ(config.max_predicted_milliseconds, 100);
    EXPECT_EQ(config.network_simulation_enabled, 0);
    EXPECT_EQ(config.user_data, nullptr);
    EXPECT_EQ(config.player_join_result_function, nullptr);

    ClientHarness h;
    ASSERT_NE(h.client, nullptr);
    EXPECT_EQ(h.state(), BRIVANE_CONNECTION_STATE_DISCONNECTED);
    // A fresh client answers -1 for "no scene", and a local slot without a player answers -1 too.
    // Zero can't serve for either, because scene 0 and player 0 are real indices.
    EXPECT_EQ(brivane_client_get_scene(h.client), -1);
    EXPECT_EQ(brivane_client_is_loading(h.client), 0);
    EXPECT_EQ(brivane_client_is_render_interpolation_enabled(h.client), 1);
    EXPECT_EQ(brivane_client_get_player(h.client, 0), -1);
}

TEST(ClientConfiguration, ValidationReportsTheFirstFailingCheck) {
    // Each case starts from the harness's working configuration and breaks it through `change`, so
    // the message names the one rule being tested. Creation must then yield no client and log that
    // message once.
    struct Case {
        const char* message;
        std::function<void(brivane_shared_configuration*, brivane_client_configuration*)> change;
    };
    const Case cases[] = {
        {"event_canceled_function must be specified",
         [](brivane_shared_configuration*, brivane_client_configuration* c) {
             // Two functions are cleared here, yet only the message for the first is expected.
             // This pins the order of the checks and shows that validation stops at the first
             // failure.
             c->event_canceled_function = nullptr;
             c->input_sample_function = nullptr;
         }},
        {"event_confirmed_function must be specified",
         [](brivane_shared_configuration*, brivane_client_configuration* c) { c->event_confirmed_function = nullptr; }},
        {"event_predicted_function must be specified",
         [](brivane_shared_configuration*, brivane_client_configuration* c) { c->event_predicted_function = nullptr; }},
        {"input_sample_function must be specified",
         [](brivane_shared_configuration*, brivane_client_configuration* c) { c->input_sample_function = nullptr; }},
        {"min_input_delay_before_prediction_milliseconds must be 0 or greater",
         [](brivane_shared_configuration*, brivane_client_configuration* c) {
             c->min_input_delay_before_prediction_milliseconds = -1;
         }},
        {"max_input_delay_before_prediction_milliseconds must be greater than or equal to "
         "min_input_delay_before_prediction_milliseconds",
         [](brivane_shared_configuration*, brivane_client_configuration* c) {
             // Both values are acceptable alone, being 0 or greater, so only the comparison
             // between them can fail: 19 is one below the minimum of 20.
             c->min_input_delay_before_prediction_milliseconds = 20;
             c->max_input_delay_before_prediction_milliseconds = 19;
         }},
        {"max_input_transmissions must be greater than 0",
         [](brivane_shared_configuration*, brivane_client_configuration* c) { c->max_input_transmissions = 0; }},
        {"max_predicted_milliseconds must be 0 or greater",
         [](brivane_shared_configuration*, brivane_client_configuration* c) { c->max_predicted_milliseconds = -1; }},
        // Interpolation needs two snapshots in the ring.
        {"delta_compression_history_milliseconds must span at least 2 server sends on a client",
         [](brivane_shared_configuration* s, brivane_client_configuration*) {
             // At 60 Hz two sends lie about 16.7 ms apart, so 10 ms can't span them. The accepted
             // case at the end of this test uses 17 ms, the first whole number that does.
             s->delta_compression_history_milliseconds = 10;
         }},
    };
    for (const Case& c : cases) {
        // The capture must exist before the harness, because the harness creates the client in its
        // constructor and the validation message is logged at that moment.
        LogCapture log;
        HarnessOptions options;
        options.configure = c.change;
        ClientHarness h(options);
        EXPECT_EQ(h.client, nullptr) << c.message;
        EXPECT_EQ(LogCapture::count(c.message), 1) << c.message;
        // Finding the expected text once doesn't rule out a second, different error. Counting the
        // lines at error level shows that nothing was reported beyond the first failing check.
        int errors = 0;
        for (const brivane_test::LogLine& line : LogCapture::lines()) {
            errors += line.level == BRIVANE_LOG_LEVEL_ERROR ? 1 : 0;
        }
        EXPECT_EQ(errors, 1) << c.message;
    }
    {
        // A null configuration also goes through the assertion hook. Capturing it lets the test
        // read the report, and the 0 returned shows that the call carries on after the hook and
        // refuses.
        AssertCapture asserts;
        LogCapture log;
        EXPECT_EQ(brivane_client_configuration_validate(nullptr), 0);
        EXPECT_TRUE(LogCapture::contains("Client configuration must be non-null"));
        // This check is fatal because the next line reads the first report, which would be out of
        // range if none had been captured.
        ASSERT_EQ(AssertCapture::count(), 1u);
        EXPECT_EQ(AssertCapture::reports()[0].expression, "client_configuration");
    }
    // The bounds themselves are accepted.
    HarnessOptions options;
    options.configure = [](brivane_shared_configuration* s, brivane_client_configuration* c) {
        // Minimum and maximum are equal here, so the rule is "greater than or equal". A prediction
        // limit of 0 is likewise accepted, next to the -1 refused above.
        c->min_input_delay_before_prediction_milliseconds = 20;
        c->max_input_delay_before_prediction_milliseconds = 20;
        c->max_predicted_milliseconds = 0;
        s->delta_compression_history_milliseconds = 17;  // two sends at 60 Hz
    };
    ClientHarness h(options);
    EXPECT_NE(h.client, nullptr);
}

// Each allocation of creation refused in turn: NULL, every block given back, until all succeed.
TEST(ClientCreation, FailsCleanlyAtEveryAllocation) {
    HarnessOptions options;
    options.configure = [](brivane_shared_configuration* s, brivane_client_configuration*) {
        s->delta_compression_history_milliseconds = 50;
        // The lambda captures nothing, so it converts to a plain function pointer, and the same
        // pointer serves for both directions. It is never expected to do real work, as this test
        // only creates and destroys clients.
        s->packet_compress_function = [](int32_t, const uint8_t*, uint64_t, uint8_t*, uint64_t*, void*) -> int32_t {
            return 0;
        };
        s->packet_decompress_function = s->packet_compress_function;
    };
    // This harness lends its valid shared and client configurations to the loop. Its own client
    // must be created before any allocation is refused, which also proves that the configuration
    // itself is no cause of failure.
    ClientHarness h(options);
    ASSERT_NE(h.client, nullptr);
    LogCapture log(BRIVANE_LOG_LEVEL_NONE);
    // Pass 0 refuses the first allocation, pass 1 lets one through and refuses the next, and so
    // on. The loop has no end condition of its own: it leaves at the first pass in which creation
    // gets everything it asks for.
    for (int64_t succeed = 0;; ++succeed) {
        // A new counter for each pass keeps the live-block check local to that pass. The harness's
        // client is still alive, so the zero expected below can't include its blocks.
        CountingAllocator allocator;
        AssertCapture asserts;
        CountingAllocator::fail_after(succeed);
        brivane_client* client = brivane_client_create(&h.shared, &h.config);
        // Refusal is switched off straight after creation, so that the checks, the messages and
        // the destroy call below run with a working allocator.
        CountingAllocator::fail_after(-1);
        if (client) {
            // The successful pass must raise no assertion, and destroying the client must give
            // back every block, which checks the normal teardown with the same counter as the
            // failed passes.
            EXPECT_EQ(AssertCapture::count(), 0u);
            brivane_client_destroy(client);
            EXPECT_EQ(CountingAllocator::live_blocks(), 0u);
            break;
        }
        // The object itself fails silently; every later part is reported.
        EXPECT_GE(AssertCapture::count(), succeed > 0 ? 1u : 0u) << "after " << succeed << " allocations";
        EXPECT_EQ(CountingAllocator::live_blocks(), 0u) << "after " << succeed << " allocations";
        // This bounds the loop: if creation never succeeded, it would otherwise run for ever.
        // Being fatal, it leaves the test at once.
        ASSERT_LT(succeed, 2000);
    }
}

// ---- connecting -----------------------------------------------------------------------------------

TEST(ClientConnection, ThroughATransportRecord) {
    ClientHarness h;
    LogCapture log;
    brivane_client_connect(h.client);
    EXPECT_EQ(h.state(), BRIVANE_CONNECTION_STATE_CONNECTING);
    EXPECT_TRUE(LogCapture::contains("Initiating connection"));
    ASSERT_TRUE(h.connect());
    EXPECT_EQ(brivane_client_is_loopback(h.client), 0);
    // While no baseline is held, the connection layer's packets still go out but no update.
    EXPECT_TRUE(h.up[1].empty());

    // Connecting again first drops the connection, through the assertion hook.
    {
        AssertCapture asserts;
        // The log still holds "Initiating connection" from the first connect. Clearing it makes
        // the count of 1 below refer to the reconnect alone.
        LogCapture::clear();
        // The client gets a player before it reconnects, so that the -1 expected at the end of
        // this block shows that reconnecting dropped the local player along with the old
        // connection.
        ASSERT_TRUE(h.join(1));
        brivane_client_connect(h.client);
        ASSERT_EQ(AssertCapture::count(), 1u);
        // The report carries the text of the asserted condition, so renaming the field or the
        // enumerator in the client means changing this string as well.
        EXPECT_EQ(AssertCapture::reports()[0].expression,
                  "client->connection_state == BRIVANE_CONNECTION_STATE_DISCONNECTED");
        EXPECT_EQ(LogCapture::count("Disconnecting"), 1);
        EXPECT_EQ(LogCapture::count("Initiating connection"), 1);
        EXPECT_EQ(h.state(), BRIVANE_CONNECTION_STATE_CONNECTING);
        EXPECT_EQ(brivane_client_get_player(h.client, 0), -1);
    }
    brivane_client_disconnect(h.client);
    EXPECT_EQ(h.state(), BRIVANE_CONNECTION_STATE_DISCONNECTED);
    // A disconnected client's run calls do nothing; a server that goes away disconnects it.
    h.frames(3);
    ASSERT_TRUE(h.connect());
    // The server drops the client on its own side. The client's state is checked only after some
    // frames, since it has to run to learn of this.
    brivane_yojimbo_server_disconnect_client(h.server, 0);
    h.frames(3);
    EXPECT_EQ(h.state(), BRIVANE_CONNECTION_STATE_DISCONNECTED);
    // A null client is accepted by these three calls: disconnecting does nothing, and both queries
    // answer 0.
    brivane_client_disconnect(nullptr);
    EXPECT_EQ(brivane_client_is_loopback(nullptr), 0);
    EXPECT_EQ(brivane_client_is_connection_interrupted(nullptr), 0);
}

TEST(ClientConnection, ThroughLoopbackToAServerInThisProcess) {
    ClientHarness h;
    brivane_server_configuration server_configuration;
    brivane_server_configuration_get_default(&server_configuration);
    // This is a real server, separate from the harness's transport server, and it is built from
    // the harness's server-side shared configuration.
    brivane_server* server = brivane_server_create(&h.server_shared, &server_configuration);
    ASSERT_NE(server, nullptr);
    brivane_server_start(server);
    brivane_client_connect_loopback(h.client, server);
    EXPECT_EQ(h.state(), BRIVANE_CONNECTION_STATE_CONNECTING);
    for (int i = 0; i < 5; ++i) {
        // The client runs before the server in each pass, so whatever the server sends in one pass
        // is seen by the client in the next. An exchange therefore needs several passes, and the
        // test checks only the state reached after them.
        h.frame();
        brivane_server_run(server, h.frame_seconds);
    }
    EXPECT_EQ(h.state(), BRIVANE_CONNECTION_STATE_CONNECTED);
    EXPECT_EQ(brivane_client_is_loopback(h.client), 1);
    // The loopback client occupies the last client slot, `max_clients - 1`, and not the first free
    // one.
    EXPECT_EQ(brivane_server_is_client_connected(server, h.server_shared.max_clients - 1), 1);
    // The server's baseline and updates arrive; on loopback silence never interrupts.
    ASSERT_EQ(brivane_client_request_player_join(h.client, nullptr, 0), 0);
    for (int i = 0; i < 20; ++i) {
        h.frame();
        brivane_server_run(server, h.frame_seconds);
    }
    EXPECT_EQ(brivane_client_get_player(h.client, 0), 0);
    EXPECT_GE(h.client->baseline_id, 0);
    EXPECT_TRUE(brivane_frame_int_valid(h.client->snapshots[h.client->latest_snapshot_index].frame));
    // The clock jumps 10,000,000 microseconds, or 10 seconds, which is twenty times the default
    // time-out of 500 ms. A client on a transport would count as interrupted here.
    h.clock.advance(10000000);
    EXPECT_EQ(brivane_client_is_connection_interrupted(h.client), 0);
    // The client leaves while the server it was handed by pointer still exists; only then is the
    // server destroyed.
    brivane_client_disconnect(h.client);
    brivane_server_destroy(server);
}

// ---- the interrupted rule -------------------------------------------------------------------------

// A connected client holding a baseline and one delta, then silence.
void receive_first_snapshot(ClientHarness& h) {
    ASSERT_TRUE(h.connect());
    ASSERT_TRUE(h.join(1));
    // Channel 1 is drained before channel 3: the delta waits until the baseline is held.
    h.send_baseline(10, 0);
    h.frames(2);
    h.send_delta(11, -1, 0);
    h.frames(2);
    ASSERT_EQ(h.client->snapshots[h.client->latest_snapshot_index].frame.raw_value, 11);
}

// The rule compares the time since the last receive with the time-out, and the limit is inclusive:
// 499,999 microseconds of silence is still fine, 500,000 is interrupted. A time-out of 0 switches
// the rule off, and so does a playing replay.
TEST(ClientInterrupted, AfterTheTimeoutOfSilenceOnly) {
    struct Case {
        const char* name;
        int32_t timeout;
        bool replay;
        int64_t silence;
        int32_t interrupted;
    };
    const Case cases[] = {
        {"just before the time-out", 500, false, 499999, 0},
        {"at the time-out", 500, false, 500000, 1},
        {"rule off", 0, false, 10000000, 0},
        // 2^31 - 1 milliseconds: the time-out in microseconds needs 64 bits.
        {"longest time-out", INT32_MAX, false, 10000000, 0},
        {"a replay plays", 500, true, 10000000, 0},
    };
    for (const Case& c : cases) {
        HarnessOptions options;
        options.configure = [&](brivane_shared_configuration*, brivane_client_configuration* config) {
            config->connection_interrupted_timeout_milliseconds = c.timeout;
        };
        ClientHarness h(options);
        // A client that has never connected isn't interrupted, whatever its time-out.
        EXPECT_EQ(brivane_client_is_connection_interrupted(h.client), 0);
        receive_first_snapshot(h);
        // This sets the silence exactly, however long the setup took. With a last receive at
        // 100,000, a clock at 133,000 and a silence of 500,000, it advances by 467,000 and ends at
        // 600,000, which is 500,000 after the last receive.
        h.clock.advance(c.silence - h.clock.now + static_cast<int64_t>(h.client->last_receive_time));
        if (c.replay) {
            // A chunk index of 0 is enough to make the client count as playing a replay, so no
            // recording has to be loaded for this case.
            h.client->replay_chunk.chunk_index = 0;
        }
        EXPECT_EQ(brivane_client_is_connection_interrupted(h.client), c.interrupted) << c.name;
    }
    // Before any snapshot the server may be silent for ever.
    ClientHarness h;
    // The client is connected but holds no snapshot, so ten seconds of silence don't count.
    ASSERT_TRUE(h.connect());
    h.clock.advance(10000000);
    EXPECT_EQ(brivane_client_is_connection_interrupted(h.client), 0);
}

TEST(ClientInterrupted, ClocksStandStillAndUpdatesGoOutOncePerTick) {
    ClientHarness h;
    receive_first_snapshot(h);
    // The input clock is not yet relied on right after the first snapshot. These frames let it
    // become valid, which the next line requires before its value can be compared.
    h.frames(3);
    ASSERT_TRUE(brivane_frame_dbl_valid(h.client->input_frame));
    // 600,000 microseconds is past the default time-out of 500 ms. One more frame then runs under
    // the interrupted rule before the clocks are recorded as the reference.
    h.clock.advance(600000);
    h.frame();
    ASSERT_EQ(brivane_client_is_connection_interrupted(h.client), 1);
    const brivane_frame_dbl server_frame = h.client->estimated_server_frame;
    const brivane_frame_dbl input_frame = h.client->input_frame;
    // Only updates sent while interrupted are to be counted, so the ones collected earlier are
    // removed.
    h.up[1].clear();
    // 4 ms frames: 25 of them span 100 ms, six ticks of 16,666 microseconds.
    for (int i = 0; i < 25; ++i) {
        h.frame(0.004f);
    }
    // The comparison is exact: the clocks must not move at all, not even by a rounding error,
    // during the 100 ms.
    EXPECT_EQ(h.client->estimated_server_frame.raw_value, server_frame.raw_value);
    EXPECT_EQ(h.client->input_frame.raw_value, input_frame.raw_value);
    // One update per frame would give 25 packets. The range of 5 or 6 instead of a fixed number
    // allows for where in a tick the 100 ms begin.
    EXPECT_GE(h.up[1].size(), 5u);
    EXPECT_LE(h.up[1].size(), 6u);
}

// ---- joins ------------------------------------------------------------------------------------------

TEST(ClientJoin, RequestsTakeTheFirstFreeSlotAndCarryThePayload) {
    ClientHarness h;
    LogCapture log;
    // Not connected: nothing can be sent.
    EXPECT_EQ(brivane_client_request_player_join(h.client, nullptr, 0), -1);
    EXPECT_TRUE(LogCapture::contains("Failed to write player join packet for local player 0"));
    ASSERT_TRUE(h.connect());
    const uint8_t payload[3] = {0xA1, 0xB2, 0xC3};
    EXPECT_EQ(brivane_client_request_player_join(h.client, payload, sizeof(payload)), 0);
    EXPECT_TRUE(LogCapture::contains("Requesting player join for local player 0"));
    // With a length of 0 the payload pointer is ignored; the second packet checked below holds no
    // payload byte.
    EXPECT_EQ(brivane_client_request_player_join(h.client, payload, 0), 1);
    // Both slots pending: no slot, no message, nothing sent.
    LogCapture::clear();
    // The harness has two local players and both are waiting for an answer, so a third request
    // finds no slot. It returns -1 just like a failed send but logs nothing.
    EXPECT_EQ(brivane_client_request_player_join(h.client, payload, sizeof(payload)), -1);
    EXPECT_TRUE(LogCapture::lines().empty());
    h.frames(2);
    // Type 0 in 2 bits and the local index in 1 bit (two local players), then the payload.
    ASSERT_EQ(h.up[0].size(), 2u);
    // Three header bits shift each payload byte right by three, so every byte is split over two.
    // The 27 bits of A1 B2 C3 become 14 36 58 60, with the last five bits zero. The casts cut off
    // what the left shifts push above eight bits.
    EXPECT_EQ(h.up[0][0], (std::vector<uint8_t>{0x00 | (0xA1 >> 3), uint8_t(0xA1 << 5 | 0xB2 >> 3),
                                                uint8_t(0xB2 << 5 | 0xC3 >> 3), uint8_t(0xC3 << 5)}));
    // Type 00 followed by index 1 gives the bits 001, which padded to a byte is 0x20.
    EXPECT_EQ(h.up[0][1], (std::vector<uint8_t>{0x20}));
}

TEST(ClientJoin, AnOversizedPayloadIsRefused) {
    ClientHarness h;
    ASSERT_TRUE(h.connect());
    LogCapture log;
    // 8193 is one byte over the limit of 8192, so this is the smallest payload refused for its
    // size.
    const std::vector<uint8_t> payload(8193, 7);
    EXPECT_EQ(brivane_client_request_player_join(h.client, payload.data(), payload.size()), -1);
    EXPECT_TRUE(
        LogCapture::contains("Failed to request player join for local player 0 because its size (8193) exceeds "
                             "the maximum supported size (8192)"));
    // A refused request leaves the slot free, which is why the next request, with 8000 bytes, is
    // given index 0.
    EXPECT_EQ(h.client->local_players[0].state, BRIVANE_LOCAL_PLAYER_STATE_NONE);
    EXPECT_EQ(brivane_client_request_player_join(h.client, payload.data(), 8000), 0);
}

// Each result ends the request in the same way: a warning, a call to the join result function and
// a free slot. The two named results have their own text, while codes from the game are quoted by
// number.
TEST(ClientJoin, AnswersByResult) {
    struct Case {
        int32_t result;
        const char* warning;
    };
    const Case cases[] = {
        {BRIVANE_PLAYER_JOIN_RESULT_ALREADY_PENDING,
         "Player join failed for local player 0 because there is already a player join request pending"},
        {BRIVANE_PLAYER_JOIN_RESULT_MAXIMUM_PLAYERS,
         "Player join failed for local player 0 because there the server has reached the maximum number of players"},
        {1, "Player join failed for local player 0 because there the server returned error code 1 from game code"},
        {65535,
         "Player join failed for local player 0 because there the server returned error code 65535 from game code"},
    };
    for (const Case& c : cases) {
        ClientHarness h;
        ASSERT_TRUE(h.connect());
        LogCapture log;
        ASSERT_EQ(brivane_client_request_player_join(h.client, nullptr, 0), 0);
        // The arguments are the local index, the result and the player. Although player 0 is named
        // here, the callback must receive -1, because a failed join assigns no player.
        h.join_response(0, c.result, 0);
        h.frames(2);
        EXPECT_TRUE(LogCapture::contains(c.warning)) << c.result;
        EXPECT_EQ(h.take("join"), std::vector<std::string>{"join 0 -1 " + std::to_string(c.result)});
        EXPECT_EQ(h.client->local_players[0].state, BRIVANE_LOCAL_PLAYER_STATE_NONE);
        // A refused join is a normal answer and not a malformed message, so the connection stays
        // up.
        EXPECT_EQ(h.state(), BRIVANE_CONNECTION_STATE_CONNECTED);
    }
}

TEST(ClientJoin, SuccessAndAnswersThatDoNotFit) {
    ClientHarness h;
    ASSERT_TRUE(h.connect());
    LogCapture log;
    // No request pending: warned, nothing changes.
    h.join_response(1, 0, 3);
    h.frames(2);
    EXPECT_TRUE(LogCapture::contains(
        "Aborting player join for local player 1 because there is no player join request pending"));
    EXPECT_EQ(brivane_client_get_player(h.client, 1), -1);
    ASSERT_TRUE(h.join(3));
    // The entry reads local player 0, player 3, result 0. It is the only one expected, so the
    // answer dropped above didn't reach the callback.
    EXPECT_EQ(h.take("join"), std::vector<std::string>{"join 0 3 0"});
    // The reverse lookup goes from player to local index and gives -1 for a player that no local
    // slot holds.
    EXPECT_EQ(brivane_client_get_local_player_index(h.client, 3), 0);
    EXPECT_EQ(brivane_client_get_local_player_index(h.client, 2), -1);
    // A second local player given the same player is not something a server says.
    ASSERT_EQ(brivane_client_request_player_join(h.client, nullptr, 0), 1);
    // Local player 0 already holds player 3. Accepting this would make the reverse lookup
    // ambiguous, so the client treats the message as malformed and disconnects, unlike the merely
    // unexpected answer above.
    h.join_response(1, 0, 3);
    h.frames(2);
    EXPECT_TRUE(LogCapture::contains("Bad packet: player join response names a player another local player holds"));
    EXPECT_TRUE(LogCapture::contains("Disconnecting from server due to malformed message"));
    EXPECT_EQ(h.state(), BRIVANE_CONNECTION_STATE_DISCONNECTED);
}

// ---- loading and scene --------------------------------------------------------------------------

TEST(ClientScene, SetScene) {
    ClientHarness h;
    brivane_client_set_scene(h.client, 1);
    EXPECT_EQ(brivane_client_get_scene(h.client), 1);
    // A negative scene is folded to -1, the value for "no scene", and needs no warning.
    brivane_client_set_scene(h.client, -5);
    EXPECT_EQ(brivane_client_get_scene(h.client), -1);
    // A valid scene is set again so that the refused call below can be seen to leave it at 1. From
    // -1, a reset to "no scene" would go unnoticed.
    brivane_client_set_scene(h.client, 1);
    {
        AssertCapture asserts;
        LogCapture log;
        brivane_client_set_scene(h.client, 2);  // Lobby and Arena are registered
        EXPECT_EQ(AssertCapture::count(), 1u);
        EXPECT_TRUE(
            LogCapture::contains("Failed to set client scene because the specified scene index (2) is not valid"));
        EXPECT_EQ(brivane_client_get_scene(h.client), 1);
    }
    // The loading value is kept as given and not reduced to 0 or 1.
    brivane_client_set_loading(h.client, 7);
    EXPECT_EQ(brivane_client_is_loading(h.client), 7);
    ASSERT_TRUE(h.connect());
    // Disconnecting clears the loading value and the scene, so both are back to what a fresh
    // client reports and must be set again for the next connection.
    brivane_client_disconnect(h.client);
    EXPECT_EQ(brivane_client_is_loading(h.client), 0);
    EXPECT_EQ(brivane_client_get_scene(h.client), -1);
}

}  // namespace
