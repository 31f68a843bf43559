// The whole game measured: the main example's server and one client over the network shim, on
// the manual clock, at round trips of 0, 50 and 150 ms, jitter of 0 and 10 ms, loss of 0 and 5 %
// and 1 or 2 ticks a send (60 Hz). Per scenario: the prediction error of the client's pawn at each
// rewind, the frames each prediction pass re-simulates against the round trip in frames, the
// interpolation delay against its target, kbit/s each way and warnings once settled. Then the
// clocks' convergence after the round trip steps from 50 to 150 ms, and the CPU of
// brivane_client_run_input + brivane_client_run_simulation per render frame with 1000 entities,
// with the allocations each frame makes once settled.
//
//   build/bench/bench_game [--quick] [--entities]   (--entities: only the 1000-entity run, to profile)
#include "client_fixture.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using client_test::GameSession;
using client_test::GameSessionOptions;

const float kFrameSeconds = 1.0f / example::kTickRate;

// Warnings of the library, counted while `counting` is on.
int g_warnings = 0;
bool g_counting = false;
void count_warnings(int level, int, const char* text) {
    if (level == BRIVANE_LOG_LEVEL_WARN && g_counting) {
        g_warnings++;
        if (g_warnings <= 3) {
            fprintf(stderr, "  warning: %s\n", text);
        }
    }
}

// Allocations through the library's hook, counted while `counting` is on.
uint64_t g_allocations = 0;
bool g_counting_allocations = false;
void* counting_allocator(void* pointer, uint64_t size) {
    if (size > 0 && g_counting_allocations) {
        g_allocations++;
    }
    if (size == 0) {
        free(pointer);
        return nullptr;
    }
    return realloc(pointer, size);
}

struct Figures {
    double error_mean = 0;
    double error_max = 0;
    double exact_share = 0;
    double frames_per_pass = 0;
    double delay_milliseconds = 0;  // S - X_p, the remote world behind the server's estimated frame
    double target_milliseconds = 0;
    double kbps_up = 0;
    double kbps_down = 0;
    int warnings = 0;
};

// The interpolation clock's target: S - J / 2 x tick_rate - ticks_per_server_send.
double interpolation_target_frames(brivane_client* client) {
    float margin = brivane_client_get_packet_latency_worst_case(client) - brivane_client_get_packet_latency(client);
    margin = margin < 0.0f ? 0.0f : (margin > 0.5f ? 0.5f : margin);
    return 0.5 * margin * example::kTickRate + client->shared_configuration.ticks_per_server_send;
}

Figures run_scenario(double round_trip, double jitter, double loss, int32_t ticks_per_send, int seconds) {
    GameSessionOptions options;
    options.ticks_per_server_send = ticks_per_send;
    GameSession game(options);
    Figures f;
    if (!game.ready()) {
        fprintf(stderr, "set-up failed\n");
        return f;
    }
    game.shim.set_round_trip(round_trip, jitter, loss);
    game.steps(3 * example::kTickRate);
    const size_t errors_before = game.client.peer.errors.size();
    const size_t passes_before = game.client.peer.passes.size();
    const uint64_t up_before = game.shim.up_counts.bytes;
    const uint64_t down_before = game.shim.down_counts.bytes;
    g_warnings = 0;
    g_counting = true;
    double delay_sum = 0;
    double target_sum = 0;
    const int frames = seconds * example::kTickRate;
    for (int i = 0; i < frames; ++i) {
        game.step();
        brivane_client* client = game.client.client;
        delay_sum += brivane_frame_dbl_diff(client->estimated_server_frame, client->interpolation_frame);
        target_sum += interpolation_target_frames(client);
    }
    g_counting = false;
    f.warnings = g_warnings;
    const std::vector<double>& errors = game.client.peer.errors;
    size_t exact = 0;
    for (size_t i = errors_before; i < errors.size(); ++i) {
        f.error_mean += errors[i];
        f.error_max = std::max(f.error_max, errors[i]);
        exact += errors[i] == 0.0 ? 1 : 0;
    }
    const size_t rewinds = errors.size() - errors_before;
    f.error_mean = rewinds ? f.error_mean / double(rewinds) : 0;
    f.exact_share = rewinds ? double(exact) / double(rewinds) : 0;
    const std::vector<int32_t>& passes = game.client.peer.passes;
    for (size_t i = passes_before; i < passes.size(); ++i) {
        f.frames_per_pass += passes[i];
    }
    f.frames_per_pass = passes.size() > passes_before ? f.frames_per_pass / double(passes.size() - passes_before) : 0;
    f.delay_milliseconds = delay_sum / frames / example::kTickRate * 1000.0;
    f.target_milliseconds = target_sum / frames / example::kTickRate * 1000.0;
    // What crossed the shim, connection-layer headers included.
    f.kbps_up = double(game.shim.up_counts.bytes - up_before) * 8.0 / 1000.0 / seconds;
    f.kbps_down = double(game.shim.down_counts.bytes - down_before) * 8.0 / 1000.0 / seconds;
    return f;
}

// Seconds after the round trip steps from 50 to 150 ms until each clock's lead over S (input,
// simulation) or lag behind it (interpolation) stays within a frame of where it settles; and the
// warnings once settled.
void latency_step() {
    GameSession game;
    if (!game.ready()) {
        return;
    }
    game.shim.set_round_trip(50.0);
    game.steps(5 * example::kTickRate);
    game.shim.set_round_trip(150.0);
    const int frames = 8 * example::kTickRate;
    std::vector<double> input_lead(frames), simulation_lead(frames), interpolation_lag(frames);
    for (int i = 0; i < frames; ++i) {
        game.step();
        brivane_client* client = game.client.client;
        input_lead[i] = brivane_frame_dbl_diff(client->input_frame, client->estimated_server_frame);
        simulation_lead[i] = brivane_frame_dbl_diff(client->simulation_frame, client->estimated_server_frame);
        interpolation_lag[i] = brivane_frame_dbl_diff(client->estimated_server_frame, client->interpolation_frame);
    }
    auto settled_after = [frames](const std::vector<double>& series) {
        const double final_value = series[frames - 1];
        int last_off = -1;
        for (int i = 0; i < frames; ++i) {
            if (fabs(series[i] - final_value) > 1.0) {
                last_off = i;
            }
        }
        return double(last_off + 1) / example::kTickRate;
    };
    g_warnings = 0;
    g_counting = true;
    game.steps(5 * example::kTickRate);
    g_counting = false;
    printf(
        "latency step 50 -> 150 ms: settled within a frame after input %.2f s (lead %.1f frames), simulation "
        "%.2f s (lead %.1f), interpolation %.2f s (lag %.1f); warnings once settled: %d\n",
        settled_after(input_lead), input_lead[frames - 1], settled_after(simulation_lead), simulation_lead[frames - 1],
        settled_after(interpolation_lag), interpolation_lag[frames - 1], g_warnings);
}

// CPU of the client's two run calls per render frame with 1000 entities, and allocations per frame.
void thousand_entities(int seconds) {
    GameSessionOptions options;
    options.max_entities = 1024;
    options.drones = 1000 - 4;  // and three bots' pawns and the player's
    GameSession game(options);
    if (!game.ready()) {
        fprintf(stderr, "set-up failed\n");
        return;
    }
    game.shim.set_round_trip(50.0, 5.0);
    game.steps(3 * example::kTickRate);
    const int entities = game.client.peer.count_bodies(example::kPawn) + game.client.peer.count_bodies(example::kDrone);
    std::vector<double> micros;
    uint64_t client_allocations = 0;
    uint64_t server_allocations = 0;
    const uint64_t down_before = game.shim.down_counts.bytes;
    const int frames = seconds * example::kTickRate;
    for (int i = 0; i < frames; ++i) {
        game.clock.advance(static_cast<int64_t>(double(kFrameSeconds) * 1e6));
        ++game.frame;
        g_allocations = 0;
        g_counting_allocations = true;
        game.server.run(game.frame, kFrameSeconds, true);
        server_allocations += g_allocations;
        g_allocations = 0;
        const auto start = std::chrono::steady_clock::now();
        brivane_client_run_input(game.client.client, kFrameSeconds);
        brivane_client_run_simulation(game.client.client);
        const auto end = std::chrono::steady_clock::now();
        client_allocations += g_allocations;
        g_counting_allocations = false;
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        // The game's own traffic, outside the measured calls.
        game.client.run(game.frame, 0.0f, false);
    }
    std::sort(micros.begin(), micros.end());
    double sum = 0;
    for (double m : micros) {
        sum += m;
    }
    printf(
        "1000 entities (%d in the client's world), 50 ms round trip: run_input + run_simulation %.1f us a frame "
        "mean, %.1f median, %.1f p99; %.0f kbit/s down; allocations per frame: client %.2f, server %.2f\n",
        entities, sum / double(micros.size()), micros[micros.size() / 2], micros[micros.size() * 99 / 100],
        double(game.shim.down_counts.bytes - down_before) * 8.0 / 1000.0 / seconds, double(client_allocations) / frames,
        double(server_allocations) / frames);
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    bool entities_only = false;
    for (int i = 1; i < argc; ++i) {
        quick = quick || strcmp(argv[i], "--quick") == 0;
        entities_only = entities_only || strcmp(argv[i], "--entities") == 0;
    }
    const int seconds = quick ? 3 : 10;
    brivane_set_log_function(count_warnings);
    brivane_set_allocator(counting_allocator);
    if (entities_only) {
        thousand_entities(seconds);
        brivane_set_allocator(nullptr);
        return 0;
    }
    printf(
        "round trip, jitter, loss, ticks a send | pawn error mean / max mm, exact share | frames per pass "
        "(round trip in frames) | interpolation delay behind S / target ms | kbit/s up / down | warnings\n");
    for (double round_trip : {0.0, 50.0, 150.0}) {
        for (double jitter : {0.0, 10.0}) {
            for (double loss : {0.0, 0.05}) {
                for (int32_t ticks : {1, 2}) {
                    const Figures f = run_scenario(round_trip, jitter, loss, ticks, seconds);
                    printf(
                        "%4.0f ms %3.0f ms %2.0f %% %d | %6.1f / %7.1f, %5.1f %% | %5.2f (%4.1f) | %5.1f / %5.1f | "
                        "%6.1f / %6.1f | %d\n",
                        round_trip, jitter, loss * 100, ticks, f.error_mean, f.error_max, f.exact_share * 100,
                        f.frames_per_pass, round_trip / 1000.0 * example::kTickRate, f.delay_milliseconds,
                        f.target_milliseconds, f.kbps_up, f.kbps_down, f.warnings);
                    fflush(stdout);
                }
            }
        }
    }
    latency_step();
    thousand_entities(seconds);
    brivane_set_allocator(nullptr);
    return 0;
}
