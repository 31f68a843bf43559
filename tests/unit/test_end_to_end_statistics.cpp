// Every client statistic against a known network: a real server and client of the arena over the
// network shim (40 ms each way, with jitter or loss), both run once per 1/60 s frame on the manual
// clock. The shim's records are wrapped so that the test knows what really crossed: which of the
// client's packets were dropped and how many bytes went each way.
//
// Why the figures come out as they do, and the tolerances:
// - A crossing of d ms is taken in by the receiver's next run, ceil(d / frame) frames after it was
//   sent (both sides run every frame, the server first): 40 ms takes 3 frames, so a round trip
//   without jitter is 6 frames, 100 ms, to the millisecond of the timestamps. With a uniform
//   jitter of +-10 ms a crossing takes 2 or 3 frames: every round trip lies in 4 to 6 frames, and
//   their spread (the jitter figure) is that of the sum of two such draws, 8.8 ms; half to one and
//   a half times that is allowed, as the server echoes only the newest of updates that arrive
//   together. Without network jitter every round trip is the same: jitter and jitter buffer stay
//   below the 1 ms of the timestamps' resolution.
// - Loss is what the connection layer sees of the client's packets: those never acknowledged, over
//   the 128 packets sent between 128 and 256 packets ago, smoothed by 0.1 per frame. It must lie
//   within the true share of the shim's drops over those windows in the last 40 frames, give or
//   take one packet of 128 for where the window's edge falls, and downward losses must not count
//   (only acknowledgements are lost then, and every packet carries 32 of them). Over a whole run its
//   mean is the client-to-server drop rate within 3 standard deviations of the binomial draw.
// - Bandwidth: the bytes of the last second each way, with an IPv4 and UDP header (28 bytes) per
//   packet, within 3 % (a packet more or less at the window's edge is 1/60 of the rate).
// - The clocks, with the client's default input delay (50 ms: D = 3 frames) and prediction limit:
//   the input clock leads the server by lead = ceil(worst round trip in frames) frames, of which
//   D are input delay and the rest predicted: input delay D and lead - D predicted frames, each
//   give or take one frame (they are the whole parts of fractional clocks). The remote world is
//   shown half the jitter buffer plus one send behind the server's frame, and the newest snapshot is
//   up to a frame behind that frame: the offset is -(0.5 J + 1) frames within a frame. The
//   simulation clock runs within a frame of its target once steady: its time scale within
//   1 +- 1/60 / 0.3. Inputs reach the server before their frame by about the jitter buffer, never
//   after it: 0 to ceil(J) + 1 buffered frames.
#include "brivane_client.h"
#include "end_to_end_session.h"
#include "end_to_end_game.h"

#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace {

using end_to_end::Client;
using end_to_end::kFrameSeconds;
using end_to_end::kTickRate;
using end_to_end::Server;

const double kFrameMilliseconds = 1000.0 / kTickRate;
const int kFrames = 20 * kTickRate;
const int kPacketHeaderBytes = 28;
// Round trips are timed in whole milliseconds, and read back as float seconds.
const double kResolution = 1.0 + 1e-3;

// Frames a crossing takes: latency uniform in [latency - jitter, latency + jitter], taken in at the
// receiver's next frame. Mean, spread and bounds, in frames.
struct Crossing {
    double mean = 0, variance = 0, fastest = 0, slowest = 0;
    Crossing(double latency, double jitter) {
        const int steps = 20000;
        fastest = ceil((latency - jitter) / kFrameMilliseconds);
        slowest = ceil((latency + jitter) / kFrameMilliseconds);
        double sum = 0, square = 0;
        for (int i = 0; i < steps; ++i) {
            const double delay = latency - jitter + 2.0 * jitter * (i + 0.5) / steps;
            const double frames = ceil(delay / kFrameMilliseconds);
            sum += frames;
            square += frames * frames;
        }
        mean = sum / steps;
        variance = square / steps - mean * mean;
    }
};

// The shim's records with what crossed them written down, frame by frame.
struct Accounting {
    brivane_shim::NetworkShim* shim;
    brivane_transport server_record;
    brivane_transport client_record;
    std::vector<bool> up_dropped;  // per packet the client sent, in order
    uint64_t up_bytes = 0;         // with the header of each packet
    uint64_t down_bytes = 0;
    std::deque<uint64_t> up_per_frame;  // cumulative, one entry per frame
    std::deque<uint64_t> down_per_frame;

    explicit Accounting(brivane_shim::NetworkShim* s)
        : shim(s), server_record(s->server_record()), client_record(s->client_record(0)) {}

    brivane_transport wrapped_client_record() {
        brivane_transport record = client_record;
        record.context = this;
        record.connect_to_server = [](void* c) { return self(c)->client_record.connect_to_server(inner(c)); };
        record.disconnect_from_server = [](void* c) { self(c)->client_record.disconnect_from_server(inner(c)); };
        record.disconnect_client = [](int32_t i, void* c) { self(c)->client_record.disconnect_client(i, inner(c)); };
        record.start_server = [](void* c) { return self(c)->client_record.start_server(inner(c)); };
        record.stop_server = [](void* c) { self(c)->client_record.stop_server(inner(c)); };
        record.send = [](int32_t i, const uint8_t* data, uint64_t bytes, void* c) {
            Accounting* a = self(c);
            const uint64_t dropped = a->shim->up_counts.dropped;
            a->client_record.send(i, data, bytes, inner(c));
            a->up_dropped.push_back(a->shim->up_counts.dropped != dropped);
            a->up_bytes += bytes + kPacketHeaderBytes;
        };
        record.poll = [](void* c) {
            const brivane_transport_event event = self(c)->client_record.poll(inner(c));
            if (event.type == BRIVANE_TRANSPORT_EVENT_TYPE_PACKET) {
                self(c)->down_bytes += event.bytes + kPacketHeaderBytes;
            }
            return event;
        };
        return record;
    }
    void end_frame() {
        up_per_frame.push_back(up_bytes);
        down_per_frame.push_back(down_bytes);
    }
    // kbit/s over the last second (one frame's worth of entries per frame).
    static double rate(const std::deque<uint64_t>& cumulative) {
        const size_t n = cumulative.size();
        return double(cumulative[n - 1] - cumulative[n - 1 - size_t(kTickRate)]) * 8.0 / 1000.0;
    }
    // Percent of the client's packets dropped among those the estimate has judged.
    // The connection layer judges the packets of its 256-packet sent window whose fate is known:
    // those 32 or more before the newest acknowledged one (a round trip holds about 6 packets here).
    double window_loss() const {
        const size_t n = up_dropped.size();
        int lost = 0;
        for (size_t i = n - 256; i < n - kUnjudgedPackets; ++i) {
            lost += up_dropped[i] ? 1 : 0;
        }
        return 100.0 * lost / double(256 - kUnjudgedPackets);
    }
    static constexpr size_t kUnjudgedPackets = 38;

private:
    static Accounting* self(void* c) { return static_cast<Accounting*>(c); }
    static void* inner(void* c) { return self(c)->client_record.context; }
};

struct Network {
    const char* name;
    double latency;  // each way, milliseconds
    double jitter;   // each way, +- milliseconds
    double loss;     // each way
};

TEST(EndToEndStatistics, EveryFigureAgainstAKnownNetwork) {
    const Network networks[] = {
        {"40 ms each way", 40, 0, 0},
        {"40 ms +- 10 ms each way", 40, 10, 0},
        {"40 ms each way, 5 % lost each way", 40, 0, 0.05},
    };
    for (const Network& network : networks) {
        SCOPED_TRACE(network.name);
        end_to_end::ShimGame game(7);
        game.shim.up = game.shim.down = brivane_shim::LinkSettings{network.latency, network.jitter, network.loss};
        Accounting accounting(&game.shim);
        ASSERT_TRUE(game.server.create(game.registry, accounting.server_record, 4, 2, 8));
        const brivane_transport record = accounting.wrapped_client_record();
        Client* client = game.add_client(
            [](brivane_client_configuration* c) {
                brivane_client_configuration defaults;
                brivane_client_configuration_get_default(&defaults);
                c->max_input_delay_before_prediction_milliseconds =
                    defaults.max_input_delay_before_prediction_milliseconds;
                c->max_predicted_milliseconds = defaults.max_predicted_milliseconds;
            },
            &record);
        ASSERT_NE(client, nullptr);
        {
            std::deque<double> window_losses;
            double loss_sum = 0;   // readings over the last three quarters of the run
            double truth_sum = 0;  // the windows' true loss at the same frames
            int loss_readings = 0;
            while (game.clock.frame < kFrames) {
                game.step();
                accounting.end_frame();
                if (accounting.up_dropped.size() >= 256) {
                    window_losses.push_back(accounting.window_loss());
                    if (window_losses.size() > 40) {
                        window_losses.pop_front();
                    }
                }
                if (game.clock.frame > kFrames / 4) {
                    loss_sum += brivane_client_get_packet_loss(client->client) * 100.0;
                    truth_sum += window_losses.back();
                    loss_readings++;
                }
            }
            brivane_client* c = client->client;
            ASSERT_GE(brivane_client_get_player(c, 0), 0);

            const Crossing crossing(network.latency, network.jitter);
            const double fastest = 2 * crossing.fastest * kFrameMilliseconds;
            const double slowest = 2 * crossing.slowest * kFrameMilliseconds;
            const double latency = brivane_client_get_packet_latency(c) * 1000.0;
            const double worst = brivane_client_get_packet_latency_worst_case(c) * 1000.0;
            const double jitter = brivane_client_get_packet_jitter(c) * 1000.0;
            const double buffer = brivane_client_get_jitter_buffer(c) * 1000.0;
            EXPECT_GE(latency, fastest - kResolution);
            EXPECT_LE(worst, slowest + kResolution);
            EXPECT_GE(worst, latency - 1e-3);
            if (network.jitter == 0) {
                EXPECT_NEAR(latency, slowest, kResolution);
                EXPECT_LT(jitter, kResolution);
                EXPECT_LT(buffer, kResolution);
            } else {
                const double spread = sqrt(2 * crossing.variance) * kFrameMilliseconds;
                EXPECT_GT(jitter, 0.5 * spread);
                EXPECT_LT(jitter, 1.5 * spread);
                EXPECT_GT(buffer, 0.0);
                EXPECT_LE(buffer, slowest - fastest + kResolution);
            }

            const double loss = brivane_client_get_packet_loss(c) * 100.0;
            const auto extremes = std::minmax_element(window_losses.begin(), window_losses.end());
            const double edge = 100.0 / 128.0;
            EXPECT_GE(loss, *extremes.first - edge);
            EXPECT_LE(loss, *extremes.second + edge);
            EXPECT_NEAR(loss_sum / loss_readings, truth_sum / loss_readings, edge) << "mean of the readings";
            // The readings cover the packets of their windows, one more per frame.
            const double rate = network.loss * 100.0;
            const double deviation = sqrt(rate * (100.0 - rate) / (loss_readings + 128.0));
            EXPECT_NEAR(loss_sum / loss_readings, rate, 3 * deviation + edge) << "mean of the readings";

            EXPECT_NEAR(brivane_client_get_kbps_sent(c), Accounting::rate(accounting.up_per_frame),
                        0.03 * Accounting::rate(accounting.up_per_frame));
            EXPECT_NEAR(brivane_client_get_kbps_received(c), Accounting::rate(accounting.down_per_frame),
                        0.03 * Accounting::rate(accounting.down_per_frame));

            const int32_t delay = 3;
            const double buffer_frames = (worst - latency) / kFrameMilliseconds;
            const int32_t lead = int32_t(ceil(worst / kFrameMilliseconds - 1e-3));
            EXPECT_NEAR(brivane_client_get_input_delay_frames(c), delay, 1);
            EXPECT_NEAR(brivane_client_get_predicted_frames(c), lead - delay, 1);
            EXPECT_NEAR(brivane_client_get_interpolation_offset_ms(c), -(0.5 * buffer_frames + 1) * kFrameMilliseconds,
                        kFrameMilliseconds);
            EXPECT_NEAR(brivane_client_get_simulation_time_scale(c), 1.0, 1.0 / kTickRate / 0.3);
            EXPECT_GE(brivane_client_get_buffered_remote_inputs(c), 0);
            EXPECT_LE(brivane_client_get_buffered_remote_inputs(c), ceil(buffer_frames) + 1);
        }
        game.clients.clear();  // its record's context, the accounting, goes first
    }
}

// A connection's simulator drops what it was asked to from its first seconds on. With one
// built-in seed for every connection, the first draws of that seed dropped 25 of the first 600
// packets at 2 % (4.2 %; the binomial mean is 12 with a standard deviation of 3.4), so every
// connection saw about twice the loss it asked for, and lost the same packets.
TEST(EndToEndStatistics, SimulatedLossOfAConnectionsFirstSecondsIsTheSetting) {
    end_to_end::ShimGame game(7);
    ASSERT_TRUE(game.server.create(game.registry, game.shim.server_record(), 4, 2, 8));
    Client* client = game.add_client([](brivane_client_configuration* c) { c->network_simulation_enabled = 1; });
    ASSERT_NE(client, nullptr);
    const double rate = 0.02;
    const int packets = 600;
    uint64_t sent_before = 0;
    uint64_t passed_before = 0;
    while (game.clock.frame < 10 * packets) {
        game.step();
        brivane_net::NetworkInfo info;
        client->client->yojimbo_client->client.GetNetworkInfo(info);
        if (sent_before == 0 &&
            brivane_client_get_connection_state(client->client) == BRIVANE_CONNECTION_STATE_CONNECTED) {
            brivane_client_set_packet_loss(client->client, float(rate));
            sent_before = info.numPacketsSent;
            passed_before = game.shim.up_counts.packets;
        } else if (sent_before > 0 && info.numPacketsSent - sent_before >= uint64_t(packets)) {
            const double dropped =
                double(info.numPacketsSent - sent_before) - double(game.shim.up_counts.packets - passed_before);
            EXPECT_NEAR(dropped, rate * packets, 3 * sqrt(rate * (1 - rate) * packets));
            break;
        }
    }
}

// The server's round trip (brivane_server_get_packet_latency) is the network's: it once read one
// server frame short (83 ms for the 100 ms the client measures over 40 ms each way, and 0 on
// localhost), because acknowledgements were timed at the previous run.
TEST(EndToEndStatistics, ServerRoundTripIsTheNetworksOne) {
    end_to_end::ShimGame game(7);
    game.shim.set_round_trip(80.0);
    ASSERT_TRUE(game.server.create(game.registry, game.shim.server_record(), 4, 0, 8));
    ASSERT_NE(game.add_client(), nullptr);
    while (game.clock.frame < 10 * kTickRate) {
        game.step();
    }
    // 40 ms take 3 frames each way, as for the client (the test above).
    EXPECT_NEAR(brivane_server_get_packet_latency(game.server.server, 0) * 1000.0, 6 * kFrameMilliseconds, kResolution);
}

}  // namespace
