// Replay playback on the cube scene (cube_game.h; 901 cubes, 10 % moving, 60 Hz, a send every
// frame): a server run by its frame loop (the server fixture of the tests, no client) records 10
// minutes of replay in chunks of 10 s, kept in memory as a game keeps them; a client plays it back,
// asking for chunks through replay_chunk_request_function.
//
// Printed first: the replay's bytes per second over the 10 minutes, with the share of the chunks'
// first records (full snapshots). The updates the same scene sends one client are measured beside
// the replay stream by bench_server_rewind, on the same server.
//
// Google Benchmark:
//   BM_PlaybackFrame: one render frame of playback (1/60 s: a record read, its events loaded, the
//     remote world interpolated), the yardstick of a seek.
//   BM_Seek/into_chunk_ms: the frame that performs a seek from the start of the replay into its
//     middle (chunk 30), at 0, 5000 and 9983 ms into the chunk (its first, middle and last record):
//     the chunk asked for, the client reset, the chunk read from its start up to the seek time.
#include "brivane_client.h"
#include "brivane_frame.h"
#include "brivane_server.h"
#include "brivane_snapshot_delta.h"
#include "cube_game.h"
#include "replay_player.h"
#include "server_fixture.h"

#include <benchmark/benchmark.h>

#include <stdio.h>

#include <memory>
#include <vector>

namespace {

const int32_t kCubes = 901;
const int32_t kMovingPerMille = 100;
const int32_t kSnapshotBytes = 16384;
const int32_t kMinutes = 10;
const int32_t kMiddleChunk = 30;

struct StoredChunk {
    std::vector<uint8_t> bytes;
    brivane_replay_chunk record;
};

// The recorded replay, made once.
struct Replay {
    std::vector<StoredChunk> chunks;
    uint64_t bytes = 0;
    uint64_t first_record_bits = 0;  // the full snapshots that open the chunks
    double seconds = 0.0;
};

// The bits of a chunk's first record: the full snapshot alone, read as a playback client reads it.
uint64_t first_record_bits(const StoredChunk& chunk, brivane_simulation* simulation, brivane_snapshot* snapshot) {
    brivane_bitreader reader;
    brivane_bitreader_init_with_configuration(&reader, chunk.bytes.data(), chunk.bytes.size() * 8,
                                              simulation->shared_configuration);
    const brivane_frame_int frame =
        brivane_frame_int_from_milliseconds(simulation->shared_configuration, chunk.record.start_time_milliseconds);
    if (!brivane_simulation_read_string_pool_string(simulation, &reader) ||
        !brivane_snapshot_read_delta(snapshot, &reader, frame, nullptr, 13)) {
        return 0;
    }
    return brivane_bitreader_tell(&reader);
}

const Replay& replay() {
    static std::unique_ptr<Replay> recorded;
    if (recorded) {
        return *recorded;
    }
    recorded = std::make_unique<Replay>();
    brivane_set_log_level(BRIVANE_LOG_LEVEL_WARN);
    cube::CubeGame game;
    game.cubes.resize(kCubes);
    game.moving_per_mille = kMovingPerMille;
    server_test::ServerFixture fixture(brivane_test::GameLimits{kCubes, 8, 4, kSnapshotBytes});
    cube::configure(&fixture.game.configuration, &game);
    fixture.server_configuration.user_data = recorded.get();
    fixture.server_configuration.replay_chunk_written_function = [](const brivane_replay_chunk* chunk, void* user) {
        Replay* self = static_cast<Replay*>(user);
        self->chunks.push_back({std::vector<uint8_t>(chunk->data, chunk->data + chunk->size), *chunk});
        self->bytes += chunk->size;
    };
    if (!fixture.start()) {
        fprintf(stderr, "the server did not start\n");
        return *recorded;
    }
    const int32_t frames = kMinutes * 60 * fixture.configuration()->tick_rate;
    fixture.step(frames);
    brivane_server_replay_write_stop(fixture.server);
    brivane_snapshot snapshot;
    brivane_snapshot_init(&snapshot, &fixture.server->shared_configuration);
    brivane_simulation simulation;
    brivane_simulation_init(&simulation, &fixture.server->shared_configuration);
    for (StoredChunk& chunk : recorded->chunks) {
        chunk.record.data = chunk.bytes.data();
        recorded->first_record_bits += first_record_bits(chunk, &simulation, &snapshot);
    }
    brivane_simulation_shutdown(&simulation);
    brivane_snapshot_shutdown(&snapshot);
    const brivane_replay_chunk& first = recorded->chunks.front().record;
    const brivane_replay_chunk& last = recorded->chunks.back().record;
    recorded->seconds = (last.end_time_milliseconds - first.start_time_milliseconds) / 1000.0;
    return *recorded;
}

// A client playing the replay back from its first chunk, with the registry of the recording.
struct Viewer {
    cube::CubeGame game;
    std::unique_ptr<replay_test::ReplayPlayer> player;
    brivane_client* client = nullptr;

    Viewer() {
        const Replay& recorded = replay();
        game.cubes.resize(kCubes);
        player = std::make_unique<replay_test::ReplayPlayer>(
            brivane_test::GameLimits{kCubes, 8, 4, kSnapshotBytes},
            [this](brivane_shared_configuration* c) { cube::configure(c, &game); });
        client = player->client;
        for (const StoredChunk& chunk : recorded.chunks) {
            player->store.push_back(chunk.record);
        }
        player->play(0);
        player->frame();
    }
    void frame(float seconds) { player->frame(seconds); }
    int32_t shown_milliseconds() const {
        return brivane_frame_dbl_to_milliseconds(&client->shared_configuration, player->clock());
    }
};

void print_bandwidth() {
    const Replay& recorded = replay();
    const double bytes_per_second = double(recorded.bytes) / recorded.seconds;
    printf("Cube scene replay: %d cubes, %d%% moving, 60 Hz, a send every frame; %.1f s in %zu chunks, %llu bytes\n",
           kCubes, kMovingPerMille / 10, recorded.seconds, recorded.chunks.size(),
           static_cast<unsigned long long>(recorded.bytes));
    printf("replay stream: %.0f bytes/s, %.1f kbit/s; the chunks' first records (full snapshots) %.1f %% of it\n\n",
           bytes_per_second, bytes_per_second * 8 / 1000, 100.0 * double(recorded.first_record_bits) /
                                                              (8.0 * double(recorded.bytes)));
}

void BM_PlaybackFrame(benchmark::State& state) {
    Viewer viewer;
    const int32_t end_ms = replay().chunks.back().record.end_time_milliseconds;
    for (auto _ : state) {
        viewer.frame(1.0f / 60.0f);
        if (viewer.shown_milliseconds() >= end_ms - 100) {
            state.PauseTiming();
            brivane_client_replay_seek(viewer.client, 0);
            viewer.frame(0.0f);
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_PlaybackFrame)->Unit(benchmark::kMicrosecond);

void BM_Seek(benchmark::State& state) {
    Viewer viewer;
    const int32_t target = replay().chunks[kMiddleChunk].record.start_time_milliseconds + int32_t(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        brivane_client_replay_seek(viewer.client, 0);
        viewer.frame(0.0f);
        state.ResumeTiming();
        brivane_client_replay_seek(viewer.client, target);
        viewer.frame(0.0f);
    }
    if (viewer.client->replay_chunk.chunk_index != kMiddleChunk || viewer.shown_milliseconds() != target) {
        state.SkipWithError("the seek did not land");
    }
}
BENCHMARK(BM_Seek)->Arg(0)->Arg(5000)->Arg(9983)->ArgName("into_chunk_ms")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    cube::measure_widths();
    print_bandwidth();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
