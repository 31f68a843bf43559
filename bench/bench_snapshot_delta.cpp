// Snapshot deltas: the bandwidth of the cube scene, and the CPU cost of a send frame's updates.
//
// The cube game (cube_game.h): a deterministic share of the cubes moves and turns every tick.
//
// Bandwidth (printed first, one run, side by side): 901 cubes at 60 Hz, ticks_per_server_send 1
// (the default: 60 sends per second), kbit/s per client of
//   (a) full snapshots: the library's delta without a base (what a full baseline costs),
//   (b) the library's deltas against an acknowledged snapshot 1 and 6 sends back, with and
//       without dormancy (the server marks cubes unchanged since the previous send dormant),
//   (c) a plain reference scheme: one changed bit per cube, then the game's same payload,
// and the library's framing beyond the game's payload: bits per unchanged and per changed cube.
//
// CPU (Google Benchmark): the deltas of one send frame for 1, 16 and 64 clients whose views share
// their bases, through the shared caches (reset per send frame as the server does), and reading
// one delta; 1000 cubes; ns per entity and client.
#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "brivane_common_entities_cache.h"
#include "brivane_delta_cache.h"
#include "brivane_registry.h"
#include "brivane_simulation.h"
#include "brivane_snapshot.h"
#include "brivane_snapshot_delta.h"
#include "cube_game.h"
#include "test_configuration.h"
#include "test_delta.h"
#include "test_world.h"

#include <benchmark/benchmark.h>

#include <math.h>
#include <stdio.h>

#include <memory>
#include <vector>

namespace {

using cube::CubeGame;
using cube::g_widths;
using cube::kTickRate;
const int32_t kTicksPerSend = 1;  // the default of ticks_per_server_send
const int32_t kBandwidthCubes = 901;
const int32_t kCpuCubes = 1000;
const int32_t kPlayers = 64;
const int32_t kSnapshotBytes = 16384;
const int32_t kPacketBytes = 65536;
const int32_t kRing = 8;
const uint32_t kUpdateFlags = BRIVANE_SNAPSHOT_DELTA_FLAGS_DORMANCY | BRIVANE_SNAPSHOT_DELTA_FLAGS_INPUTS;

// A server simulating the scene, with a ring of its send snapshots.
struct Scene {
    brivane_test::Registry registry;
    brivane_shared_configuration configuration;
    CubeGame game;
    brivane_test::FakeOwner owner;
    brivane_simulation simulation;
    std::vector<std::unique_ptr<brivane_test::Snapshot>> ring;
    bool dormancy;
    int32_t ticks_per_send;
    int32_t sends = 0;

    Scene(int32_t cubes, int32_t moving_per_mille, bool with_dormancy, int32_t ticks = kTicksPerSend)
        : dormancy(with_dormancy), ticks_per_send(ticks) {
        brivane_registry_register_entity(registry, "Cube", 0xC0BE);
        configuration = brivane_test::valid_configuration(registry);
        configuration.max_entities = cubes;
        configuration.max_players = kPlayers;
        configuration.max_clients = kPlayers;
        configuration.max_events = 0;
        configuration.snapshot_size_bytes = kSnapshotBytes;
        configuration.tick_rate = kTickRate;
        configuration.ticks_per_server_send = ticks_per_send;
        if (!dormancy) {
            configuration.feature_flags &= ~BRIVANE_FEATURE_FLAGS_DORMANCY;
        }
        configuration.user_data = &game;
        configuration.entity_write_function = &CubeGame::write;
        configuration.entity_write_delta_function = &CubeGame::write_delta;
        configuration.entity_read_delta_function = &CubeGame::read_delta;
        game.cubes.resize(static_cast<size_t>(cubes));
        game.moving_per_mille = moving_per_mille;
        owner.scratch.resize(kSnapshotBytes);
        owner.players = brivane_test::mask_of({0});
        const brivane_simulation_owner callbacks = owner.interface();
        brivane_simulation_init_server(&simulation, &configuration, &callbacks);
        simulation.spectated_players[0] = 0;
        for (int32_t i = 0; i < cubes; i++) {
            brivane_simulation_spawn_entity(&simulation, 0, -1);
        }
        for (int32_t k = 0; k < kRing; k++) {
            ring.push_back(std::make_unique<brivane_test::Snapshot>(&configuration));
        }
    }
    ~Scene() { brivane_simulation_shutdown(&simulation); }
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // Simulates the ticks up to the next send and builds its snapshot into the ring. Cubes that did
    // not move since the previous send are dormant, as the server's dormancy pass marks them.
    void step() {
        game.tick += ticks_per_send;
        sends++;
        for (int32_t i = 0; i < static_cast<int32_t>(game.cubes.size()); i++) {
            game.place(i);
            const bool still = dormancy && sends > 1 && !game.moving(i);
            if (still) {
                simulation.entity_flags[i] |= BRIVANE_ENTITY_FLAGS_DORMANT;
            } else {
                simulation.entity_flags[i] &= ~static_cast<uint32_t>(BRIVANE_ENTITY_FLAGS_DORMANT);
            }
        }
        simulation.frame = brivane_frame_int{game.tick};
        simulation.frame_dbl = brivane_frame_dbl{static_cast<double>(game.tick)};
        brivane_snapshot_build(snapshot(0), &simulation,
                               BRIVANE_SNAPSHOT_LOAD_FLAGS_ALL_ENTITIES | BRIVANE_SNAPSHOT_LOAD_FLAGS_EVENTS, nullptr,
                               0);
    }
    // The snapshot `ago` sends back.
    brivane_snapshot* snapshot(int32_t ago) {
        return ring[static_cast<size_t>(((sends - ago) % kRing + kRing) % kRing)]->get();
    }
};

// The library's caches and a packet buffer.
struct Writer {
    brivane_test::DeltaCaches caches;
    std::vector<uint8_t> packet;
    explicit Writer(const brivane_shared_configuration* configuration) : caches(configuration), packet(kPacketBytes) {}
    void reset() { caches.reset(); }
    // Bits of one delta, or 0 when it failed.
    uint64_t write(const brivane_snapshot* snapshot, const brivane_snapshot* base, uint32_t flags, bool use_delta_cache = true) {
        brivane_bitwriter writer;
        brivane_bitwriter_init_fixed_with_configuration(&writer, packet.data(), 8 * packet.size(),
                                                        snapshot->shared_configuration);
        if (!brivane_snapshot_write_delta(snapshot, &writer, base, flags, &caches.common,
                                          use_delta_cache ? &caches.delta : nullptr)) {
            return 0;
        }
        brivane_bitwriter_flush(&writer);
        return brivane_bitwriter_get_length(&writer);
    }
};

// The game's payload of a cube against the base, in bits; *changed tells whether it changed.
int payload_bits(const brivane_snapshot* snapshot, const brivane_snapshot* base, int32_t i, bool* changed) {
    std::vector<uint8_t> scratch(64);
    brivane_bitwriter writer;
    brivane_bitwriter_init_fixed(&writer, scratch.data(), 8 * scratch.size());
    brivane_bitreader reader;
    brivane_bitreader_init(&reader, snapshot->data, snapshot->data_length_bits);
    brivane_bitreader_seek(&reader, static_cast<uint64_t>(snapshot->entity_offsets[i]));
    brivane_bitreader base_reader;
    if (base) {
        brivane_bitreader_init(&base_reader, base->data, base->data_length_bits);
        brivane_bitreader_seek(&base_reader, static_cast<uint64_t>(base->entity_offsets[i]));
    }
    const brivane_delta_result result =
        CubeGame::write_delta(0, 0, 0, &writer, &reader, base ? &base_reader : nullptr, nullptr);
    *changed = result == BRIVANE_DELTA_RESULT_CHANGED;
    return static_cast<int>(brivane_bitwriter_tell(&writer));
}

// One tick's figures for one base distance.
struct Sample {
    double library = 0;    // bits of the library's delta
    double reference = 0;  // bits of the reference scheme
    double payload = 0;    // the game's payload bits inside the library's delta
    double changed = 0;    // cubes that changed against the base
    double unchanged_records = 0;
    double changed_records = 0;
};

// Bits of a delta between two snapshots of the same frames with no cube at all: the sections that
// do not depend on the entities.
uint64_t fixed_bits(Scene& scene, Writer& writer, int32_t ago, uint32_t flags) {
    brivane_test::Snapshot empty(&scene.configuration);
    brivane_test::Snapshot empty_base(&scene.configuration);
    for (brivane_test::Snapshot* s : {&empty, &empty_base}) {
        brivane_snapshot_copy(s->get(), scene.snapshot(s == &empty ? 0 : ago));
        for (int32_t i = 0; i < scene.configuration.max_entities; i++) {
            (*s)->entity_types[i] = -1;
        }
    }
    writer.reset();
    return writer.write(empty.get(), empty_base.get(), flags);
}

struct Row {
    double full_kbps = 0;
    double library_kbps[2][2] = {};    // [dormancy][1 or 6 back]
    double reference_kbps[2] = {};     // [1 or 6 back]
    double framing_unchanged[2][2] = {};
    double framing_changed[2][2] = {};
    double changed_per_send[2] = {};
};

const int32_t kAgos[2] = {1, 6};
const int32_t kWarmUp = 8;
const int32_t kMeasured = 120;

double kbps(double bits_per_send, int32_t ticks_per_send) {
    return bits_per_send * kTickRate / ticks_per_send / 1000.0;
}

// Runs the scene at one share of moving cubes, with and without dormancy.
Row bandwidth_row(int32_t moving_per_mille, int32_t ticks_per_send) {
    Row row;
    for (int dormancy = 0; dormancy < 2; dormancy++) {
        Scene scene(kBandwidthCubes, moving_per_mille, dormancy != 0, ticks_per_send);
        Writer writer(&scene.configuration);
        const uint32_t flags = dormancy ? kUpdateFlags : static_cast<uint32_t>(BRIVANE_SNAPSHOT_DELTA_FLAGS_INPUTS);
        Sample sums[2];
        double full = 0;
        uint64_t fixed[2] = {0, 0};
        for (int32_t t = 0; t < kWarmUp + kMeasured; t++) {
            scene.step();
            if (t < kWarmUp) {
                continue;
            }
            if (t == kWarmUp) {
                for (int a = 0; a < 2; a++) {
                    fixed[a] = fixed_bits(scene, writer, kAgos[a], flags);
                }
            }
            const brivane_snapshot* snapshot = scene.snapshot(0);
            writer.reset();
            full += static_cast<double>(writer.write(snapshot, nullptr, flags & ~BRIVANE_SNAPSHOT_DELTA_FLAGS_INPUTS));
            for (int a = 0; a < 2; a++) {
                const brivane_snapshot* base = scene.snapshot(kAgos[a]);
                writer.reset();
                Sample& sum = sums[a];
                sum.library += static_cast<double>(writer.write(snapshot, base, flags));
                for (int32_t i = 0; i < kBandwidthCubes; i++) {
                    bool changed = false;
                    const int bits = payload_bits(snapshot, base, i, &changed);
                    sum.reference += 1 + (changed ? bits : 0);
                    sum.changed += changed ? 1 : 0;
                    // A cube unchanged and dormant on both sides leaves no record.
                    const bool skipped = dormancy && !changed &&
                                         (base->entity_flags[i] & snapshot->entity_flags[i] & BRIVANE_ENTITY_FLAGS_DORMANT);
                    if (!skipped) {
                        sum.payload += bits;
                        (changed ? sum.changed_records : sum.unchanged_records) += 1;
                    }
                }
            }
        }
        row.full_kbps = kbps(full / kMeasured, ticks_per_send);
        for (int a = 0; a < 2; a++) {
            const Sample& sum = sums[a];
            row.library_kbps[dormancy][a] = kbps(sum.library / kMeasured, ticks_per_send);
            row.reference_kbps[a] = kbps(sum.reference / kMeasured, ticks_per_send);
            row.changed_per_send[a] = sum.changed / kMeasured;
            const double framing = sum.library - sum.payload - static_cast<double>(fixed[a]) * kMeasured;
            const double unchanged_cubes = static_cast<double>(kBandwidthCubes) * kMeasured - sum.changed;
            if (sum.changed_records == 0) {
                row.framing_unchanged[dormancy][a] = unchanged_cubes > 0 ? framing / unchanged_cubes : 0.0;
                row.framing_changed[dormancy][a] = -1;  // none changed
            } else {
                // An unchanged record carries its index and header bits: 2, its index being the
                // expected one (as the rows without changes measure); the rest is the changed records'.
                const double unchanged_framing = 2.0 * sum.unchanged_records;
                row.framing_unchanged[dormancy][a] = unchanged_cubes > 0 ? unchanged_framing / unchanged_cubes : 0.0;
                row.framing_changed[dormancy][a] = (framing - unchanged_framing) / sum.changed_records;
            }
        }
    }
    return row;
}

void print_bandwidth() {
    printf("Cube scene: %d cubes, %d Hz, ticks_per_server_send %d (%d sends/s); full form %d + %d bits per cube\n",
           kBandwidthCubes, kTickRate, kTicksPerSend, kTickRate / kTicksPerSend, g_widths.position, g_widths.orientation);
    printf("kbit/s per client. (a) full = delta without a base; (b) library deltas, D = dormancy; (c) reference = "
           "1 changed bit per cube + the same payload\n");
    printf("%-12s %9s | %9s %9s %9s %9s | %9s %9s | %11s %11s\n", "moving", "(a) full", "1 back D", "1 back",
           "6 back D", "6 back", "(c) ref 1", "(c) ref 6", "lib/ref 1 D", "lib/ref 6 D");
    struct Share {
        int32_t per_mille;
        int32_t ticks_per_send;
    };
    // The last row: the same scene at 30 sends per second, for comparison.
    const Share shares[] = {{0, kTicksPerSend}, {100, kTicksPerSend}, {500, kTicksPerSend}, {1000, kTicksPerSend},
                            {100, 2}};
    const int count = static_cast<int>(sizeof(shares) / sizeof(shares[0]));
    Row rows[sizeof(shares) / sizeof(shares[0])];
    for (int r = 0; r < count; r++) {
        rows[r] = bandwidth_row(shares[r].per_mille, shares[r].ticks_per_send);
        const Row& row = rows[r];
        char label[32];
        snprintf(label, sizeof(label), "%d%% @%d/s", shares[r].per_mille / 10, kTickRate / shares[r].ticks_per_send);
        printf("%-12s %9.1f | %9.1f %9.1f %9.1f %9.1f | %9.1f %9.1f | %11.3f %11.3f\n", label, row.full_kbps,
               row.library_kbps[1][0], row.library_kbps[0][0], row.library_kbps[1][1], row.library_kbps[0][1],
               row.reference_kbps[0], row.reference_kbps[1], row.library_kbps[1][0] / row.reference_kbps[0],
               row.library_kbps[1][1] / row.reference_kbps[1]);
    }
    printf("Framing beyond the game's payload, bits per unchanged / per changed cube (the sections' fixed bits "
           "aside; - where no cube changed):\n");
    printf("%-12s | %-17s | %-17s | %-17s | %-17s\n", "moving", "1 back D", "1 back", "6 back D", "6 back");
    for (int r = 0; r < count; r++) {
        const Row& row = rows[r];
        printf("%3d%% @%d/s  |", shares[r].per_mille / 10, kTickRate / shares[r].ticks_per_send);
        for (int a = 0; a < 2; a++) {
            for (int d = 1; d >= 0; d--) {
                char changed[16];
                if (row.framing_changed[d][a] < 0) {
                    snprintf(changed, sizeof(changed), "-");
                } else {
                    snprintf(changed, sizeof(changed), "%.2f", row.framing_changed[d][a]);
                }
                printf(" %6.2f / %-8s |", row.framing_unchanged[d][a], changed);
            }
        }
        printf(" %.0f changed per send\n", row.changed_per_send[0]);
    }
    printf("\n");
}

// CPU: one send frame's updates for `clients` clients whose views share their bases.
struct SendFrame {
    Scene scene;
    Writer writer;
    std::vector<std::unique_ptr<brivane_test::Snapshot>> views;
    std::vector<std::unique_ptr<brivane_test::Snapshot>> views_of_base;

    SendFrame(int32_t clients, int32_t moving_per_mille)
        : scene(kCpuCubes, moving_per_mille, true), writer(&scene.configuration) {
        for (int32_t t = 0; t < kWarmUp; t++) {
            scene.step();
        }
        for (int32_t c = 0; c < clients; c++) {
            views.push_back(std::make_unique<brivane_test::Snapshot>(&scene.configuration));
            views_of_base.push_back(std::make_unique<brivane_test::Snapshot>(&scene.configuration));
            // Each client's views, as the server builds them: bits left in the server's snapshots.
            brivane_test::make_view(views.back()->get(), scene.snapshot(0), brivane_test::mask_of({c}));
            brivane_test::make_view(views_of_base.back()->get(), scene.snapshot(1), brivane_test::mask_of({c}));
        }
    }
    uint64_t write_all(bool use_delta_cache) {
        writer.reset();
        uint64_t bits = 0;
        for (size_t c = 0; c < views.size(); c++) {
            bits += writer.write(views[c]->get(), views_of_base[c]->get(), kUpdateFlags, use_delta_cache);
        }
        return bits;
    }
};

// Unowned cubes sent to everyone and predicted by no one (every cube of the scene).
int common_cubes(const brivane_snapshot* snapshot, int32_t entity_index) {
    return snapshot->entity_owners[entity_index] < 0 && snapshot->entity_send_masks[entity_index].words[0] == ~0ull &&
           snapshot->entity_prediction_masks[entity_index].words[0] == 0;
}

// Seconds per entity and client, and per send frame (printed with SI prefixes: 25n is 25 ns).
void set_rates(benchmark::State& state, int64_t clients) {
    const auto inverse_rate = benchmark::Counter::kIsRate | benchmark::Counter::kInvert;
    state.counters["per_entity"] =
        benchmark::Counter(static_cast<double>(state.iterations() * clients * kCpuCubes), inverse_rate);
    state.counters["per_send_frame"] = benchmark::Counter(static_cast<double>(state.iterations()), inverse_rate);
}

// Args: clients, moving per mille.
void BM_WriteSendFrame(benchmark::State& state) {
    SendFrame frame(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame.write_all(true));
    }
    set_rates(state, state.range(0));
}

// The same without the delta cache: every client's payloads are written by the game.
void BM_WriteSendFrameNoDeltaCache(benchmark::State& state) {
    SendFrame frame(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame.write_all(false));
    }
    set_rates(state, state.range(0));
}

// What the common-entities cache gives once cubes count as common (owner none, sent to all,
// predicted by none): the library's own test admits no entity today.
void BM_WriteSendFrameCommonCubes(benchmark::State& state) {
    brivane_snapshot_delta_set_common_test(common_cubes);
    {
        SendFrame frame(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
        for (auto _ : state) {
            benchmark::DoNotOptimize(frame.write_all(true));
        }
    }
    brivane_snapshot_delta_set_common_test(nullptr);
    set_rates(state, state.range(0));
}

void BM_ReadDelta(benchmark::State& state) {
    SendFrame frame(1, static_cast<int32_t>(state.range(1)));
    brivane_test::Snapshot client_base(&frame.scene.configuration);
    brivane_test::Snapshot read(&frame.scene.configuration);
    Writer& writer = frame.writer;
    const uint64_t base_bits = writer.write(frame.views_of_base[0]->get(), nullptr, BRIVANE_SNAPSHOT_DELTA_FLAGS_DORMANCY);
    brivane_bitreader reader;
    brivane_bitreader_init_with_configuration(&reader, writer.packet.data(), base_bits, &frame.scene.configuration);
    brivane_snapshot_read_delta(client_base.get(), &reader, frame.views_of_base[0]->get()->frame, nullptr,
                                BRIVANE_SNAPSHOT_DELTA_FLAGS_DORMANCY);
    writer.reset();
    const uint64_t bits = writer.write(frame.views[0]->get(), frame.views_of_base[0]->get(), kUpdateFlags);
    const brivane_frame_int target = frame.views[0]->get()->frame;
    for (auto _ : state) {
        brivane_bitreader_init_with_configuration(&reader, writer.packet.data(), bits, &frame.scene.configuration);
        if (!brivane_snapshot_read_delta(read.get(), &reader, target, client_base.get(), kUpdateFlags)) {
            state.SkipWithError("read failed");
            break;
        }
    }
    set_rates(state, 1);
}

void Arguments(benchmark::internal::Benchmark* benchmark) {
    for (int64_t moving : {100, 1000}) {
        for (int64_t clients : {1, 16, 64}) {
            benchmark->Args({clients, moving});
        }
    }
    benchmark->ArgNames({"clients", "moving_per_mille"})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_WriteSendFrame)->Apply(Arguments);
BENCHMARK(BM_WriteSendFrameNoDeltaCache)->Apply(Arguments);
BENCHMARK(BM_WriteSendFrameCommonCubes)->Apply(Arguments);
BENCHMARK(BM_ReadDelta)->Args({1, 100})->Args({1, 1000})->ArgNames({"clients", "moving_per_mille"})->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    cube::measure_widths();
    print_bandwidth();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
