// brivane_client_run_input: the frame's delta and its guards, the input sampling on the input
// clock, and the client update.
#include "brivane_client.h"
#include "client_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <math.h>

#include <random>
#include <string>
#include <vector>

using brivane_test::AssertCapture;
using brivane_test::LogCapture;
using client_test::ClientHarness;
using client_test::HarnessOptions;

namespace {

// Connected, local player 0 joined as player 1, a baseline and one delta held: every clock runs.
void prime(ClientHarness& h) {
    ASSERT_TRUE(h.connect());
    ASSERT_TRUE(h.join(1));
    h.send_baseline(10, 0);
    h.frame();
    h.serve();
    ASSERT_TRUE(brivane_frame_dbl_valid(h.client->input_frame));
}

std::vector<int32_t> saved_frames(ClientHarness& h, int32_t local) {
    std::vector<int32_t> frames;
    brivane_saved_inputs* saved = &h.client->local_players[local].saved_inputs;
    for (int32_t k = 1; k <= saved->capacity; ++k) {
        const brivane_input* input = &saved->inputs[(saved->most_recent_index + k) % saved->capacity];
        if (brivane_frame_int_valid(input->frame)) {
            frames.push_back(input->frame.raw_value);
        }
    }
    return frames;
}

TEST(ClientInput, LargeDeltasAndHitches) {
    ClientHarness h;
    prime(h);
    h.serve(100);
    LogCapture log;
    // Half a second: one tick of clock time, 29 frames dropped.
    double before = h.client->estimated_server_frame.raw_value;
    h.serve(1, 0.5f);
    EXPECT_TRUE(LogCapture::contains(
        "Client experienced a large delta time! Dropped 29 frames. This can be safely ignored if debugging."));
    EXPECT_NEAR(h.client->estimated_server_frame.raw_value - before, 1.0, 1e-6);
    EXPECT_EQ(h.client->last_hitch_time, h.client->time);
    // Counted in float: 60 x 0.35f is 21 frames, one of them used.
    LogCapture::clear();
    h.serve(1, 0.35f);
    EXPECT_TRUE(LogCapture::contains(
        "Client experienced a large delta time! Dropped 20 frames. This can be safely ignored if debugging."));

    // A steady rate, then one frame of 100 ms: a hitch, whose delta counts whole.
    h.serve(200, 0.016f);
    LogCapture::clear();
    before = h.client->estimated_server_frame.raw_value;
    h.clock.advance(100000);
    brivane_client_run_input(h.client, 0.1f);
    EXPECT_EQ(LogCapture::count_containing("Client experienced a hitch! 0.1 seconds of real time has elapsed"), 1);
    EXPECT_EQ(h.client->pending_delta_seconds, 0.1f);
    EXPECT_NEAR(h.client->estimated_server_frame.raw_value - before, 6.0, 1e-4);
    EXPECT_EQ(h.client->last_hitch_time, h.client->time);

    // The first call after creation starts from means of 0.
    ClientHarness fresh;
    LogCapture::clear();
    fresh.frame(0.06f);
    EXPECT_EQ(LogCapture::count_containing("Client experienced a hitch!"), 1);
}

TEST(ClientInput, DeltasThatAreNoTimeCountAsZero) {
    struct Case {
        float delta;
        bool reported;
    };
    const Case cases[] = {{-0.01f, true}, {NAN, true}, {INFINITY, false}};
    for (const Case& c : cases) {
        ClientHarness h;
        prime(h);
        const double before = h.client->estimated_server_frame.raw_value;
        AssertCapture asserts;
        LogCapture log;
        h.clock.advance(16000);
        brivane_client_run_input(h.client, c.delta);
        EXPECT_EQ(h.client->pending_delta_seconds, 0.0f) << c.delta;
        EXPECT_EQ(h.client->estimated_server_frame.raw_value, before) << c.delta;
        EXPECT_EQ(AssertCapture::count(), c.reported ? 1u : 0u) << c.delta;
        EXPECT_FALSE(LogCapture::contains("Client experienced a large delta time!")) << c.delta;
        brivane_client_run_simulation(h.client);
        EXPECT_EQ(h.state(), BRIVANE_CONNECTION_STATE_CONNECTED);
    }
}

// The frames a call samples: every whole frame the input clock crosses, then every frame up to the
// one prediction is about to reach (so the input clock never trails it), at most as many as the
// saved inputs hold.
TEST(ClientInput, FramesSampledByACall) {
    struct Case {
        const char* name;
        double input_frame;
        double simulation_frame;
        float ticks;
        size_t samples;
        int32_t newest;
        double input_after;
    };
    const Case cases[] = {
        {"2.5 ticks from a fraction of 0.8", 100.8, 95.0, 2.5f, 3, 103, 103.3},
        {"none crossed", 100.2, 95.0, 0.5f, 0, -1, 100.7},
        {"up to the frame predicted next", 200.5, 204.2, 0.0f, 4, 204, 204.0},
        {"far behind", 200.5, 100000.0, 0.0f, 90, 100000, 100000.0},
    };
    for (const Case& c : cases) {
        ClientHarness h;
        prime(h);
        h.client->input_frame = brivane_frame_dbl{c.input_frame};
        h.client->simulation_frame = brivane_frame_dbl{c.simulation_frame};
        h.client->input_time_scale = 1.0f;
        h.client->simulation_time_scale = 1.0f;
        h.calls.clear();
        brivane_client_run_input(h.client, c.ticks / 60.0f);
        EXPECT_EQ(h.take("sample").size(), c.samples) << c.name;
        const std::vector<int32_t> frames = saved_frames(h, 0);
        EXPECT_EQ(frames.empty() ? -1 : frames.back(), c.newest) << c.name;
        EXPECT_NEAR(h.client->input_frame.raw_value, c.input_after, 1e-5) << c.name;
        EXPECT_EQ(h.client->simulation_frame.raw_value, c.simulation_frame) << c.name;
    }
}

TEST(ClientInput, UnevenFramesSampleEachFrameOnce) {
    ClientHarness h;
    prime(h);
    h.serve(30);
    // Uneven frames of any length: the saved frames run on without a gap or a repeat, as many as
    // whole frames the clock crossed.
    std::mt19937 random(5);
    std::uniform_real_distribution<float> seconds(0.001f, 0.04f);
    const int32_t first = brivane_frame_dbl_to_int(h.client->input_frame).raw_value;
    int32_t sampled = 0;
    for (int i = 0; i < 500; ++i) {
        h.calls.clear();
        h.serve(1, seconds(random));
        sampled += static_cast<int32_t>(h.take("sample").size());
    }
    const int32_t last = brivane_frame_dbl_to_int(h.client->input_frame).raw_value;
    EXPECT_EQ(sampled, last - first);
    const std::vector<int32_t> frames = saved_frames(h, 0);
    for (size_t i = 1; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i], frames[i - 1] + 1) << i;
    }
    EXPECT_EQ(frames.back(), last);
}

TEST(ClientInput, AFailedSampleDisconnects) {
    ClientHarness h;
    prime(h);
    h.fail_sample = true;
    LogCapture log;
    h.frame();
    EXPECT_TRUE(LogCapture::contains("Failed to sample input for local player 0"));
    EXPECT_TRUE(LogCapture::contains("Client encountered a fatal error while sampling input and will disconnect"));
    EXPECT_EQ(h.state(), BRIVANE_CONNECTION_STATE_DISCONNECTED);
}

// ---- the update ----------------------------------------------------------------------------------

// The update's input runs, read back the way the server reads them: per local player its entries'
// frames, or -1 for a player that is not joined.
std::vector<std::vector<int32_t>> read_runs(ClientHarness& h, const std::vector<uint8_t>& bytes) {
    brivane_bitreader reader;
    brivane_message_reader_init(&reader, bytes.data(), bytes.size(), &h.shared);
    int32_t type = 0;
    int loading = 0;
    brivane_frame_int acked = {-1};
    uint32_t value = 0;
    int32_t number = 0;
    EXPECT_TRUE(brivane_message_read_type(&reader, &type) && brivane_bitreader_read_bit(&reader, &loading) &&
                brivane_message_read_frame(&reader, &acked) && brivane_message_read_uint32(&reader, &value) &&
                brivane_message_read_string_count(&reader, &h.shared, 0, &number) &&
                brivane_message_read_baseline_id(&reader, &number) && brivane_message_read_ack_mask(&reader, &value));
    brivane_bitwriter scratch[2];
    brivane_bitwriter_init_dynamic_with_configuration(&scratch[0], 0, &h.shared);
    brivane_bitwriter_init_dynamic_with_configuration(&scratch[1], 0, &h.shared);
    std::vector<std::vector<int32_t>> runs;
    for (int32_t local = 0; local < h.shared.max_local_players; ++local) {
        int joined = 0;
        EXPECT_TRUE(brivane_bitreader_read_bit(&reader, &joined));
        runs.push_back(joined ? std::vector<int32_t>{} : std::vector<int32_t>{-1});
        if (!joined) {
            continue;
        }
        brivane_input_run_reader run;
        brivane_input_run_reader_init(&run, &scratch[0], &scratch[1], acked);
        for (;;) {
            brivane_frame_int frame;
            brivane_frame_dbl interpolation;
            brivane_bitwriter* input;
            const int result = brivane_input_run_read_entry(&run, &reader, &h.shared, &frame, &interpolation, &input);
            EXPECT_NE(result, 0);
            if (result != 1) {
                break;
            }
            runs.back().push_back(frame.raw_value);
        }
    }
    brivane_bitwriter_shutdown(&scratch[0]);
    brivane_bitwriter_shutdown(&scratch[1]);
    return runs;
}

TEST(ClientUpdate, InputsTravelUntilAcknowledgedOrSentEnough) {
    ClientHarness h;
    prime(h);
    ASSERT_EQ(brivane_client_request_player_join(h.client, nullptr, 0), 1);  // pending: bit 0
    h.up[1].clear();
    brivane_yojimbo_server_advance_time(h.server, h.server_time + 0.005);
    yojimbo_test::drain(h.server, 0, 1);
    h.client->input_frame = brivane_frame_dbl{20.5};
    h.client->simulation_frame = brivane_frame_dbl{15.0};
    // Frames 21 to 25, one a call; the newest snapshot is 11, so each update carries all that have
    // travelled fewer than three times.
    for (int i = 0; i < 5; ++i) {
        brivane_client_run_input(h.client, 1.0f / 60.0f);
    }
    std::vector<std::vector<std::vector<int32_t>>> updates;
    brivane_yojimbo_server_advance_time(h.server, h.server_time + 0.01);
    for (auto& bytes : yojimbo_test::drain(h.server, 0, 1)) {
        updates.push_back(read_runs(h, bytes));
    }
    ASSERT_EQ(updates.size(), 5u);
    const std::vector<std::vector<int32_t>> expected[] = {
        {{21}, {-1}}, {{21, 22}, {-1}}, {{21, 22, 23}, {-1}}, {{22, 23, 24}, {-1}}, {{23, 24, 25}, {-1}}};
    for (size_t i = 0; i < updates.size(); ++i) {
        EXPECT_EQ(updates[i], expected[i]) << i;
    }
}

TEST(ClientUpdate, WithoutASnapshotTheUpdateEndsAfterTheBaselineId) {
    ClientHarness h;
    ASSERT_TRUE(h.connect());
    ASSERT_TRUE(h.join(1));
    // No baseline held: the connection layer sends, the client writes no update.
    h.frames(3);
    EXPECT_TRUE(h.up[1].empty());
    EXPECT_EQ(h.client->last_send_time, h.client->time);
    h.send_baseline(10, 0);
    h.frames(3);
    ASSERT_FALSE(h.up[1].empty());
    // 2 + 1 + 29 + 32 + 3 (Names holds 8 strings: 1 to 8) + 16 bits: 83 bits, 11 bytes.
    EXPECT_EQ(h.up[1].back().size(), 11u);
    ClientHarness::ClientUpdate update;
    ASSERT_TRUE(h.last_update(&update));
    EXPECT_EQ(update.acked_frame, -1);
    EXPECT_EQ(update.baseline_id, 0);
    EXPECT_EQ(update.loading, 0);
}

// Inputs too large for one message: runs are cut to even shares, and the update still fits.
TEST(ClientUpdate, RunsAreCutToWhatOneMessageCarries) {
    HarnessOptions options;
    options.configure = [](brivane_shared_configuration* s, brivane_client_configuration* c) {
        c->max_input_transmissions = 100;
        // An input of 900 bytes, copied whole.
        s->input_write_function = [](brivane_bitwriter* writer, brivane_bitreader* reader, brivane_bitreader*,
                                     void*) -> int32_t { return brivane_bitwriter_copy(writer, reader, 900 * 8); };
        s->input_read_function = [](brivane_bitwriter* writer, brivane_bitreader* reader, brivane_bitreader*,
                                    void*) -> int32_t { return brivane_bitwriter_copy(writer, reader, 900 * 8); };
    };
    ClientHarness h(options);
    h.config.input_sample_function = nullptr;
    h.client->client_configuration.input_sample_function = [](brivane_bitwriter* writer, int32_t, void*) -> int32_t {
        for (int i = 0; i < 900; ++i) {
            if (!brivane_bitwriter_write_uint32(writer, static_cast<uint32_t>(i & 0xFF), 0xFF)) {
                return 0;
            }
        }
        return 1;
    };
    prime(h);
    ASSERT_TRUE(h.join(2));
    LogCapture log;
    h.up[1].clear();
    h.frames(30);
    EXPECT_EQ(h.state(), BRIVANE_CONNECTION_STATE_CONNECTED);
    EXPECT_FALSE(LogCapture::contains("Failed to send update to server and will disconnect as a result"));
    ASSERT_GT(h.up[1].size(), 20u);
    for (const auto& bytes : h.up[1]) {
        EXPECT_LE(bytes.size(), static_cast<size_t>(BRIVANE_YOJIMBO_MAX_BINARY_MESSAGE_FIT));
        const auto runs = read_runs(h, bytes);
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_GE(runs[0].size(), 1u);
        EXPECT_GE(runs[1].size(), 1u);
    }
}

}  // namespace
