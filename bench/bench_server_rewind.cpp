// The server's history on the cube scene (cube_game.h; 10 % of the cubes move), a server run by
// its frame loop with one client whose player has joined and acknowledges every update (the
// server fixture of the tests, on a manual clock):
//
// Printed first (one run, side by side): 901 cubes at 60 Hz, a send every frame. Bytes per second
// of the replay stream the server writes (chunks of 10 s, each beginning with a full snapshot),
// next to the bytes of the updates the same server sends the client (its deltas against the
// acknowledged view, dormancy on, as the client receives them); the bits per cube of each.
//
// Google Benchmark, 1000 cubes:
//   BM_RewindBeginEnd/listed: one brivane_server_rewind_begin + _end for the client's player
//     (rewound 4 frames, between two snapshots), limited to 1, 10 or 100 listed cubes, or all (0);
//     next to BM_SendSnapshotBuild, the snapshot the server builds of the same world on every send
//     frame, as the yardstick.
//   BM_ReplayRecord: what replay writing adds to every send frame: one record of that world.
//   BM_SendFrame/replay: one frame of the server with the client live (0) or in an instant replay
//     of live history (1), the client's own processing included alike; the difference is what a
//     client in an instant replay costs per send frame.
#include "brivane_bitwriter.h"
#include "brivane_frame.h"
#include "brivane_server.h"
#include "cube_game.h"
#include "server_fixture.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <memory>
#include <vector>

namespace {

const int32_t kMovingPerMille = 100;
const int32_t kSnapshotBytes = 16384;
const double kInputLag = 4.0;  // frames between an input and the world its client showed

// The server of the scene and its client.
struct CubeServer {
    cube::CubeGame game;
    server_test::ServerFixture fixture;
    server_test::TestClient* client = nullptr;
    std::unique_ptr<server_test::InputRing> ring;
    uint64_t replay_bytes = 0;
    int32_t replay_first_ms = -1;
    int32_t replay_last_ms = -1;
    int32_t replay_chunks = 0;

    explicit CubeServer(int32_t cubes)
        : fixture(brivane_test::GameLimits{cubes, 8, 4, kSnapshotBytes}) {
        game.cubes.resize(static_cast<size_t>(cubes));
        game.moving_per_mille = kMovingPerMille;
        cube::configure(&fixture.game.configuration, &game);
        fixture.server_configuration.user_data = this;
        fixture.server_configuration.replay_chunk_written_function = [](const brivane_replay_chunk* chunk,
                                                                         void* user_data) {
            CubeServer* self = static_cast<CubeServer*>(user_data);
            // The first chunk starts with the run; the figures take whole chunks after it.
            if (chunk->chunk_index < 1) {
                return;
            }
            if (self->replay_first_ms < 0) {
                self->replay_first_ms = chunk->start_time_milliseconds;
            }
            self->replay_last_ms = chunk->end_time_milliseconds;
            self->replay_bytes += chunk->size;
            self->replay_chunks++;
        };
        client = fixture.start_with_client(0);
        if (!client) {
            fprintf(stderr, "the client did not connect\n");
            return;
        }
        ring = std::make_unique<server_test::InputRing>(fixture.configuration(), 90);
        client->send(BRIVANE_YOJIMBO_CHANNEL_RELIABLE, server_test::write_join_request(fixture.configuration(), 0));
        fixture.step();
    }
    brivane_server* server() { return fixture.server; }

    // One frame: the client acknowledges the newest snapshot and sends its next input.
    void step() {
        const int32_t frame = server()->frame.raw_value;
        ring->add(frame + 1, frame + 1 - kInputLag, 0);
        server_test::ClientUpdate update;
        update.acked_frame = fixture.newest_frame();
        update.runs = {ring.get()};
        update.max_transmissions = 3;
        client->send(BRIVANE_YOJIMBO_CHANNEL_UPDATE, server_test::write_update(fixture.configuration(), update));
        fixture.step();
    }
    // Bytes of the updates the client has received since the last call.
    uint64_t take_received_bytes() {
        uint64_t bytes = 0;
        for (int32_t channel : {BRIVANE_YOJIMBO_CHANNEL_UPDATE, BRIVANE_YOJIMBO_CHANNEL_BASELINE}) {
            for (const server_test::Bytes& message : client->received[channel]) {
                bytes += message.size();
            }
        }
        client->clear_received();
        return bytes;
    }
};

void print_bandwidth() {
    brivane_set_log_level(BRIVANE_LOG_LEVEL_WARN);
    const int32_t cubes = 901;
    CubeServer scene(cubes);
    if (!scene.client) {
        return;
    }
    const int32_t tick_rate = scene.fixture.configuration()->tick_rate;
    // Chunk 0 holds frames 1 to 601; whole chunks 1 to 5 hold frames 602 to 3606, the last handed
    // over by the record of frame 3607. The update of a send frame reaches the client in the next
    // frame's step: after the step that reaches frame `first` it holds the updates before it.
    const int32_t first = 602;
    const int32_t last = 3606;
    while (scene.server()->frame.raw_value < first) {
        scene.step();
    }
    scene.take_received_bytes();
    while (scene.server()->frame.raw_value < last + 1) {
        scene.step();
    }
    const uint64_t update_bytes = scene.take_received_bytes();
    const double seconds = static_cast<double>(last - first + 1) / tick_rate;
    const double replay = static_cast<double>(scene.replay_bytes) / seconds;
    const double updates = static_cast<double>(update_bytes) / seconds;
    const double per_cube_and_send = 8.0 / (static_cast<double>(tick_rate) * cubes);
    printf("Cube scene through the server: %d cubes, %d%% moving, %d Hz, a send every frame; %.1f s (%d chunks "
           "of the replay, %d to %d ms)\n",
           cubes, kMovingPerMille / 10, tick_rate, seconds, scene.replay_chunks, scene.replay_first_ms,
           scene.replay_last_ms);
    printf("%-24s %12s %10s %16s\n", "", "bytes/s", "kbit/s", "bits/cube/send");
    printf("%-24s %12.0f %10.1f %16.2f\n", "replay stream", replay, replay * 8 / 1000, replay * per_cube_and_send);
    printf("%-24s %12.0f %10.1f %16.2f\n", "updates to one client", updates, updates * 8 / 1000,
           updates * per_cube_and_send);
    printf("replay / updates: %.3f\n\n", replay / updates);
}

// The scene of 1000 cubes after two seconds, shared by the benchmarks.
CubeServer& scene_1000() {
    static std::unique_ptr<CubeServer> scene;
    if (!scene) {
        brivane_set_log_level(BRIVANE_LOG_LEVEL_WARN);
        scene = std::make_unique<CubeServer>(1000);
        for (int32_t i = 0; i < 120; ++i) {
            scene->step();
        }
    }
    return *scene;
}

void BM_RewindBeginEnd(benchmark::State& state) {
    CubeServer& scene = scene_1000();
    const int32_t listed = static_cast<int32_t>(state.range(0));
    std::vector<int32_t> list;
    for (int32_t i = 0; i < listed; ++i) {
        list.push_back(i * 10 % 1000);  // spread: moving and still cubes alike
    }
    brivane_server* server = scene.server();
    for (auto _ : state) {
        brivane_server_rewind_begin(server, 0, listed ? list.data() : nullptr, listed);
        if (server->rewind_client_index != 0) {
            state.SkipWithError("no rewind");
            break;
        }
        brivane_server_rewind_end(server);
    }
}
BENCHMARK(BM_RewindBeginEnd)->Arg(1)->Arg(10)->Arg(100)->Arg(0)->ArgName("listed")->Unit(benchmark::kMicrosecond);

void BM_SendSnapshotBuild(benchmark::State& state) {
    CubeServer& scene = scene_1000();
    brivane_snapshot snapshot;
    brivane_snapshot_init(&snapshot, &scene.server()->shared_configuration);
    for (auto _ : state) {
        benchmark::DoNotOptimize(brivane_snapshot_build(&snapshot, &scene.server()->simulation,
                                                        BRIVANE_SNAPSHOT_LOAD_FLAGS_EVENTS |
                                                            BRIVANE_SNAPSHOT_LOAD_FLAGS_ALL_ENTITIES,
                                                        nullptr, 0));
    }
    brivane_snapshot_shutdown(&snapshot);
}
BENCHMARK(BM_SendSnapshotBuild)->Unit(benchmark::kMicrosecond);

// One record appended to the replay (the newest snapshot against the one before), as every send
// frame appends one while replay writing is on; the chunk is emptied again after each.
void BM_ReplayRecord(benchmark::State& state) {
    CubeServer& scene = scene_1000();
    brivane_server* server = scene.server();
    brivane_bitwriter* writer = &server->replay_bitwriter;
    const uint64_t length = brivane_bitwriter_get_length(writer);
    for (auto _ : state) {
        benchmark::DoNotOptimize(brivane_server_write_snapshot_to_replay(server));
        brivane_bitwriter_seek(writer, length);
        brivane_bitwriter_set_length(writer, length);
    }
}
BENCHMARK(BM_ReplayRecord)->Unit(benchmark::kMicrosecond);

void BM_SendFrame(benchmark::State& state) {
    CubeServer& scene = scene_1000();
    const bool replay = state.range(0) != 0;
    brivane_server* server = scene.server();
    const brivane_shared_configuration* configuration = &server->shared_configuration;
    brivane_server_instant_replay_stop(server, 0);
    for (auto _ : state) {
        if (replay && !brivane_server_instant_replay_is_playing(server, 0)) {
            // The last 1.5 s again, 90 frames; restarted when it ends.
            const int32_t now = brivane_frame_int_to_milliseconds(configuration, server->frame.raw_value);
            brivane_server_instant_replay_start(server, 0, -1, -1, now - 1500, now);
        }
        scene.step();
    }
    scene.take_received_bytes();
    brivane_server_instant_replay_stop(server, 0);
}
BENCHMARK(BM_SendFrame)->Arg(0)->Arg(1)->ArgName("replay")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    cube::measure_widths();
    // --no_bandwidth leaves the printed figures out (for profiling the benchmarks alone).
    if (argc > 1 && strcmp(argv[1], "--no_bandwidth") == 0) {
        argv[1] = argv[0];
        argc--;
        argv++;
    } else {
        print_bandwidth();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    scene_1000();  // set up before any benchmark runs, so that a profile of one shows it alone
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
