// The whole game end to end: the main example's server and client over the network shim, on the
// manual clock. What a game relies on: its player joins, its predicted pawn lands exactly where the
// server puts it, prediction runs as far ahead as the round trip, reliable messages arrive once
// and in order, and the client follows the server through a new baseline.
#include "brivane_client.h"
#include "brivane_server.h"
#include "client_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using client_test::GameSession;
using client_test::GameSessionOptions;

namespace {

const int kWarmUpFrames = 120;

// Errors after warm-up, and how many of them are 0.
struct Agreement {
    size_t rewinds = 0;
    size_t exact = 0;
};

Agreement agreement_since(const example::Peer& peer, size_t first) {
    Agreement a;
    for (size_t i = first; i < peer.errors.size(); ++i) {
        a.rewinds++;
        a.exact += peer.errors[i] == 0.0 ? 1 : 0;
    }
    return a;
}

double mean_pass_since(const example::Peer& peer, size_t first) {
    double sum = 0.0;
    for (size_t i = first; i < peer.passes.size(); ++i) {
        sum += peer.passes[i];
    }
    return peer.passes.size() > first ? sum / static_cast<double>(peer.passes.size() - first) : 0.0;
}

TEST(ClientGame, PredictionAndMessagesOverTheNetwork) {
    struct Case {
        double round_trip;
        double jitter;
        double loss;
        int32_t ticks_per_send;
    };
    const Case cases[] = {
        {0.0, 0.0, 0.0, 1}, {100.0, 0.0, 0.0, 1}, {100.0, 10.0, 0.0, 2}, {300.0, 10.0, 0.05, 1}, {60.0, 0.0, 0.05, 2},
    };
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.round_trip) + " ms, jitter " + std::to_string(c.jitter) + ", loss " +
                                 std::to_string(c.loss) + ", " + std::to_string(c.ticks_per_send) + " ticks a send";
        GameSessionOptions options;
        options.ticks_per_server_send = c.ticks_per_send;
        GameSession game(options);
        ASSERT_TRUE(game.ready()) << name;
        game.shim.set_round_trip(c.round_trip, c.jitter, c.loss);
        game.steps(kWarmUpFrames);
        ASSERT_GE(game.client.peer.own_player, 0) << name;
        const size_t errors_before = game.client.peer.errors.size();
        const size_t passes_before = game.client.peer.passes.size();
        game.steps(360);
        game.steps(120, 1.0f / example::kTickRate, false);  // quiet: what is on its way arrives

        const Agreement a = agreement_since(game.client.peer, errors_before);
        ASSERT_GT(a.rewinds, 200u) << name;
        if (c.loss == 0.0) {
            EXPECT_EQ(a.exact, a.rewinds) << name;
        } else {
            EXPECT_GE(a.exact, a.rewinds * 95 / 100) << name;
        }
        // A pass re-simulates about the round trip in frames (as far as the client may predict), plus
        // the margins.
        const double frames = mean_pass_since(game.client.peer, passes_before);
        const double predicted =
            c.round_trip < example::kMaxPredictedMilliseconds ? c.round_trip : example::kMaxPredictedMilliseconds;
        const double round_trip_frames = predicted / 1000.0 * example::kTickRate;
        EXPECT_GE(frames, round_trip_frames * 0.5) << name;
        EXPECT_LE(frames, round_trip_frames + 4.0 + c.ticks_per_send) << name;
        // Reliable messages: every ping echoed, in order, news in order.
        EXPECT_GT(game.client.pings.sent, 20u) << name;
        EXPECT_EQ(game.client.pings.received, game.client.pings.sent) << name;
        EXPECT_EQ(game.client.pings.out_of_order + game.client.news.out_of_order, 0u) << name;
        EXPECT_EQ(game.client.news.received, game.server.news[0].sent) << name;
        EXPECT_EQ(game.client.raw_damaged + game.server.raw_damaged, 0u) << name;
        EXPECT_GT(game.client.raw_received, 0u) << name;
        EXPECT_EQ(brivane_client_get_connection_state(game.client.client), BRIVANE_CONNECTION_STATE_CONNECTED) << name;
    }
}

// A server that refreshes its baselines: the client takes each new one even though its ring holds
// newer deltas, and goes on predicting exactly.
TEST(ClientGame, TheClientFollowsANewBaseline) {
    GameSession game;
    ASSERT_TRUE(game.ready());
    game.shim.set_round_trip(80.0);
    game.steps(kWarmUpFrames);
    const int32_t first_id = game.client.client->baseline_id;
    ASSERT_GE(first_id, 0);
    for (int refresh = 0; refresh < 3; ++refresh) {
        brivane_server_force_new_baseline(game.server.server);
        game.steps(60);
        EXPECT_EQ(game.client.client->baseline_id, first_id + refresh + 1);
    }
    const size_t errors_before = game.client.peer.errors.size();
    game.steps(120);
    const Agreement a = agreement_since(game.client.peer, errors_before);
    EXPECT_GT(a.rewinds, 100u);
    EXPECT_EQ(a.exact, a.rewinds);
}

// Duplicated and reordered packets both ways change nothing a game sees.
TEST(ClientGame, DuplicatesAndReorderingAreHarmless) {
    GameSession game;
    ASSERT_TRUE(game.ready());
    game.shim.set_round_trip(60.0, 5.0);
    for (brivane_shim::LinkSettings* link : {&game.shim.up, &game.shim.down}) {
        link->duplicates = 0.2;
        link->reorder = 0.2;
    }
    game.steps(480);
    game.steps(120, 1.0f / example::kTickRate, false);
    EXPECT_GT(game.shim.up_counts.duplicated + game.shim.down_counts.duplicated, 100u);
    EXPECT_EQ(game.client.pings.received, game.client.pings.sent);
    EXPECT_EQ(game.client.pings.out_of_order + game.client.news.out_of_order, 0u);
    const Agreement a = agreement_since(game.client.peer, 60);
    EXPECT_GE(a.exact, a.rewinds * 95 / 100);
}

}  // namespace

namespace {

// With serialization validation, every update the in-process server writes is read back against
// the profile the server kept of it: a reader that does not match its writer ends the connection.
brivane_delta_result read_delta_with_a_scope_of_its_own(int32_t type, uint32_t base_flags, uint32_t flags,
                                                        brivane_bitwriter* writer, brivane_bitreader* reader,
                                                        brivane_bitreader* base, void* user_data) {
    brivane_bitreader_validation_scope_begin(reader, "Not written");
    const brivane_delta_result result =
        example::entity_read_delta(type, base_flags, flags, writer, reader, base, user_data);
    brivane_bitreader_validation_scope_end(reader);
    return result;
}

TEST(ClientGame, SerializationValidationOverLoopback) {
    for (bool matching : {true, false}) {
        brivane_test::LogCapture log(BRIVANE_LOG_LEVEL_WARN);
        client_test::ManualClock clock;
        ASSERT_EQ(brivane_init(), 1);
        brivane_registry* registry = example::make_registry();
        {
            example::ServerGame server;
            example::ClientGame client;
            server.verbose = false;
            client.verbose = false;
            auto validate = [](brivane_shared_configuration* c) {
                c->debug_flags = BRIVANE_DEBUG_FLAGS_SERIALIZATION_VALIDATION;
            };
            auto mismatch = [&](brivane_shared_configuration* c) {
                validate(c);
                if (!matching) {
                    c->entity_read_delta_function = read_delta_with_a_scope_of_its_own;
                }
            };
            const brivane_transport none = {};
            ASSERT_TRUE(server.create(registry, none, 3, 8, validate));
            ASSERT_TRUE(client.create(registry, none, false, mismatch));
            brivane_client_connect_loopback(client.client, server.server);
            for (int frame = 0; frame < 240; ++frame) {
                clock.advance(16667);
                server.run(frame, 1.0f / example::kTickRate, true);
                client.run(frame, 1.0f / example::kTickRate, true);
            }
            EXPECT_EQ(brivane_test::LogCapture::contains("Validation failed"), !matching);
            if (matching) {
                EXPECT_EQ(brivane_client_get_connection_state(client.client), BRIVANE_CONNECTION_STATE_CONNECTED);
                EXPECT_GE(client.peer.own_player, 0);
            }
            client.destroy();
            server.destroy();
        }
        brivane_registry_destroy(registry);
        brivane_shutdown();
    }
}

}  // namespace
