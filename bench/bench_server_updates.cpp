// The server's send frames with many clients: the cube scene (cube_game.h, 1000 cubes) on a real
// server with connection-layer clients in every slot.
//
// Send frame (Google Benchmark, manual time): one send frame's updates for 1, 16 and 64 clients:
// the caches' reset, the choice of shared bases and each client's update (view, delta, handed to
// the connection layer when it fits the update channel), every client acknowledging the previous
// send. Beside the fan-out writer, the same send frame through the plain writer (full views, the
// common-entities and delta caches), and "write" rows that leave out the hand-off (at 100 %
// moving a delta does not fit the update channel, so the server would defer it instead).
//
// Tick (printed first): the whole brivane_server_run of each frame at 60 Hz (messages in,
// simulation, snapshot, dormancy, replay record, views, deltas, packets out), with clients that
// read every update and acknowledge what they received, as a share of the 16.7 ms frame on one
// core; the bytes the server sends each client per second; how many full baselines it sends.
//
// Memory (printed first): bytes per client slot at the default configuration, created and started.
#include "brivane_common_entities_cache.h"
#include "brivane_delta_cache.h"
#include "brivane_log.h"
#include "brivane_snapshot_delta_fanout.h"
#include "brivane_string_pool.h"
#include "cube_game.h"
#include "server_fixture.h"

#include <benchmark/benchmark.h>

#include <stdio.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace cube;

const int32_t kCubes = 1000;
const int32_t kSlots = 64;
const int32_t kSnapshotBytes = 16384;
const int32_t kWarmUpFrames = 30;
const double kFrameSeconds = 1.0 / kTickRate;

// The cube game behind the server: the game's simulation moves the cubes every tick.
CubeGame g_cubes;

void cube_simulate(brivane_simulation*, void*) {
    g_cubes.tick++;
    for (int32_t i = 0; i < static_cast<int32_t>(g_cubes.cubes.size()); i++) {
        g_cubes.place(i);
    }
}
void cube_nothing(int32_t, int32_t, void*) {}
void cube_gone(int32_t, void*) {}
int32_t cube_write(int32_t index, uint32_t flags, brivane_bitwriter* writer, void*) {
    return CubeGame::write(index, flags, writer, &g_cubes);
}

// What a client keeps of the updates it reads: enough to acknowledge them.
struct Acknowledger {
    int32_t baseline_id = -1;
    int32_t newest = -1;
    std::set<int32_t> frames;  // received on the update channel

    void read(const brivane_shared_configuration* configuration, const server_test::Bytes& bytes) {
        brivane_bitreader reader;
        brivane_message_reader_init(&reader, bytes.data(), bytes.size(), configuration);
        const int32_t pools = brivane_registry_string_pools_count(configuration->registry);
        brivane_string_pool* string_pools = brivane_string_pools_create(configuration->registry);
        int32_t type = -1;
        brivane_server_update_header header;
        brivane_update_base_selector selector;
        if (brivane_message_read_type(&reader, &type) &&
            brivane_message_read_server_update_header(&reader, configuration, &header) &&
            brivane_string_pools_read_updates(string_pools, pools, &reader) &&
            brivane_message_read_base_selector(&reader, &selector)) {
            if (selector.base == BRIVANE_UPDATE_BASE_NONE) {
                baseline_id = selector.baseline_id;
            } else {
                frames.insert(header.target_frame.raw_value);
                newest = newest > header.target_frame.raw_value ? newest : header.target_frame.raw_value;
            }
        }
        brivane_string_pools_destroy(string_pools, pools);
        while (!frames.empty() && *frames.begin() < newest - 64) {
            frames.erase(frames.begin());
        }
    }
    server_test::ClientUpdate update(uint32_t timestamp) const {
        server_test::ClientUpdate update;
        update.baseline_id = baseline_id;
        update.acked_frame = newest;
        update.timestamp = timestamp;
        for (int32_t i = 0; i < 8; i++) {
            if (frames.count(newest - (i + 1))) {
                update.ack_mask |= 1u << i;
            }
        }
        return update;
    }
};

// A started server of the cube scene with `clients` connected clients (no players: every cube is
// sent to all and owned by none).
struct CubeServer {
    server_test::ServerFixture f;
    std::vector<Acknowledger> acknowledgers;
    uint64_t server_bytes = 0;  // sent through the game transport
    uint32_t timestamp = 1;

    CubeServer(int32_t clients, int32_t moving_per_mille)
        : f(brivane_test::GameLimits{kCubes, 0, kSlots, kSnapshotBytes}) {
        brivane_shared_configuration& c = f.game.configuration;
        c.max_clients = kSlots;
        c.entity_create_function = &cube_nothing;
        c.entity_destroy_function = &cube_gone;
        c.entity_write_function = &cube_write;
        c.entity_write_delta_function = &CubeGame::write_delta;
        c.entity_read_delta_function = &CubeGame::read_delta;
        c.simulate_frame_function = &cube_simulate;
        c.snapshot_loaded_function = nullptr;
        g_cubes.cubes.assign(static_cast<size_t>(kCubes), Cube());
        g_cubes.moving_per_mille = moving_per_mille;
        g_cubes.tick = 0;
        f.start();
        for (int32_t i = 0; i < kCubes; i++) {
            brivane_simulation_spawn_entity(&f.server->simulation, 0, -1);
        }
        for (int32_t slot = 0; slot < clients; slot++) {
            f.connect_transport(slot);
        }
        f.wait_connected(40);
        acknowledgers.resize(static_cast<size_t>(clients));
    }

    // The clients read what arrived and acknowledge it, a frame later.
    void clients_answer() {
        f.now_microseconds += static_cast<int64_t>(kFrameSeconds * 1e6);
        brivane_platform_set_manual_clock(1, f.now_microseconds);
        const double seconds = static_cast<double>(f.now_microseconds) / 1e6;
        timestamp++;
        for (size_t k = 0; k < f.clients.size(); k++) {
            server_test::TestClient* client = f.clients[k].get();
            brivane_yojimbo_client_advance_time(client->connection, seconds);
            brivane_yojimbo_client_receive_packets(client->connection);
            for (int32_t channel : {BRIVANE_YOJIMBO_CHANNEL_UPDATE, BRIVANE_YOJIMBO_CHANNEL_BASELINE}) {
                for (const server_test::Bytes& bytes : yojimbo_test::drain(client->connection, channel)) {
                    acknowledgers[k].read(f.configuration(), bytes);
                }
            }
            if (acknowledgers[k].baseline_id >= 0) {
                client->send(BRIVANE_YOJIMBO_CHANNEL_UPDATE,
                             server_test::write_update(f.configuration(), acknowledgers[k].update(timestamp)));
            }
            brivane_yojimbo_client_send_packets(client->connection);
            for (auto& packet : client->transport.sent) {
                f.server_transport.queue_packet(client->slot, std::move(packet.second));
            }
            client->transport.sent.clear();
        }
    }
    // What the server sent goes to its clients.
    void deliver() {
        for (auto& packet : f.server_transport.sent) {
            server_bytes += packet.second.size();
            f.clients[static_cast<size_t>(packet.first)]->transport.queue_packet(0, std::move(packet.second));
        }
        f.server_transport.sent.clear();
    }
    // One frame of the game, the server's run timed.
    double frame() {
        clients_answer();
        const auto start = std::chrono::steady_clock::now();
        brivane_server_run(f.server, static_cast<float>(kFrameSeconds));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        deliver();
        return elapsed;
    }
    // The run's steps up to the send frame's updates: the network in, every message handled, one
    // frame simulated (a send frame at one tick per send).
    void before_updates() {
        brivane_server* server = f.server;
        brivane_yojimbo_server_advance_time(
            server->yojimbo_server, static_cast<double>(static_cast<uint64_t>(f.now_microseconds) -
                                                        server->connection_start_time) / 1e6);
        brivane_yojimbo_server_receive_packets(server->yojimbo_server);
        for (int32_t c = 0; c < server->shared_configuration.max_clients; c++) {
            for (int32_t channel = 0; channel < BRIVANE_YOJIMBO_CHANNEL_COUNT; channel++) {
                while (brivane_yojimbo_message* message =
                           brivane_yojimbo_server_receive_message(server->yojimbo_server, c, channel)) {
                    brivane_server_handle_message(server, c, channel, message);
                    brivane_yojimbo_server_release_message(server->yojimbo_server, c, message);
                }
            }
        }
        brivane_server_simulate_frame(server);
    }
};

// Counts the full baselines the server announces.
int g_baselines_sent = 0;
void count_baselines(int, int, const char* text) {
    if (strncmp(text, "Sending baseline", 16) == 0) {
        g_baselines_sent++;
    }
}

void print_ticks() {
    printf("Whole server tick at %d Hz, %d cubes (simulate, snapshot, dormancy, replay record, views, deltas, "
           "packets; messages in), one core:\n",
           kTickRate, kCubes);
    printf("%-8s %-8s %12s %12s %14s %16s\n", "moving", "clients", "ms/tick", "of 16.7 ms", "kbit/s/client",
           "baselines/s/cl");
    brivane_set_log_function(&count_baselines);
    for (int32_t moving : {100, 500, 1000}) {
        for (int32_t clients : {1, 16, 64}) {
            CubeServer server(clients, moving);
            for (int32_t i = 0; i < kWarmUpFrames; i++) {
                server.frame();
            }
            const int32_t frames = 240;
            server.server_bytes = 0;
            g_baselines_sent = 0;
            double total = 0;
            for (int32_t i = 0; i < frames; i++) {
                total += server.frame();
            }
            const double per_tick = total / frames;
            const double seconds = frames * kFrameSeconds;
            printf("%-8s %-8d %12.3f %11.1f%% %14.1f %16.2f\n", (std::to_string(moving / 10) + "%").c_str(), clients,
                   per_tick * 1e3, 100.0 * per_tick / kFrameSeconds,
                   static_cast<double>(server.server_bytes) * 8 / 1000 / seconds / clients,
                   g_baselines_sent / seconds / clients);
        }
    }
    brivane_set_log_function(nullptr);
    printf("\n");
}

// Live bytes through the allocator hook.
std::unordered_map<void*, uint64_t> g_blocks;
uint64_t g_live = 0;
void* counting_allocator(void* pointer, uint64_t size) {
    if (pointer) {
        g_live -= g_blocks[pointer];
        g_blocks.erase(pointer);
    }
    if (size == 0) {
        free(pointer);
        return nullptr;
    }
    void* result = realloc(pointer, size);
    if (result) {
        g_blocks[result] = size;
        g_live += size;
    }
    return result;
}

void print_memory() {
    brivane_init();
    brivane_set_allocator(&counting_allocator);
    uint64_t created[2] = {0, 0};
    uint64_t started[2] = {0, 0};
    const int32_t slots[2] = {1, 16};
    for (int k = 0; k < 2; k++) {
        brivane_test::Registry registry;
        brivane_registry_register_entity(registry, "Cube", 1);
        brivane_shared_configuration configuration = brivane_test::valid_configuration(registry);
        configuration.max_clients = slots[k];
        configuration.max_players = 16;
        brivane_server_configuration server_configuration;
        brivane_server_configuration_get_default(&server_configuration);
        const uint64_t before = g_live;
        brivane_server* server = brivane_server_create(&configuration, &server_configuration);
        created[k] = g_live - before;
        brivane_server_start(server);
        started[k] = g_live - before;
        brivane_server_destroy(server);
    }
    brivane_set_allocator(nullptr);
    brivane_shutdown();
    printf("Memory per client slot at the defaults (1000 entities and events, 4096-byte snapshots, 90 views):\n");
    printf("  created %.2f MB, started %.2f MB (connection layer included)\n\n",
           static_cast<double>(created[1] - created[0]) / 15 / 1e6,
           static_cast<double>(started[1] - started[0]) / 15 / 1e6);
}

// One send frame's updates, timed alone, for clients that acknowledged the previous send.
enum Path { kFanOut = 0, kPlain = 1 };

void BM_SendFrame(benchmark::State& state) {
    const int32_t clients = static_cast<int32_t>(state.range(0));
    const int32_t moving = static_cast<int32_t>(state.range(1));
    const bool plain = state.range(2) == kPlain;
    const bool hand_off = state.range(3) != 0;
    brivane_set_log_level(BRIVANE_LOG_LEVEL_ERROR);
    brivane_snapshot_delta_fanout_set_disabled(plain ? 1 : 0);
    {
        CubeServer world(clients, moving);
        brivane_server* server = world.f.server;
        for (int32_t i = 0; i < kWarmUpFrames; i++) {
            world.frame();
        }
        std::vector<uint8_t> packet(static_cast<size_t>(server->shared_configuration.max_packet_size_bytes));
        uint64_t bytes = 0;
        int64_t updates = 0;
        for (auto _ : state) {
            if (hand_off) {
                // The clients' acknowledgements arrive as they do in a run.
                world.clients_answer();
                world.before_updates();
            } else {
                // Nothing is handed over, so each client is taken to have acknowledged the previous
                // send and to hold the baseline.
                brivane_server_simulate_frame(server);
                for (int32_t c = 0; c < clients; c++) {
                    brivane_client_info* client = &server->client_info[c];
                    client->acked_baseline_id = client->sent_baseline_id = server->baseline_id;
                    client->acked_frame = brivane_frame_int_add(server->frame, -1);
                    brivane_heap_mask_set(&client->acked_snapshot_mask, 1);
                }
            }
            const auto start = std::chrono::steady_clock::now();
            brivane_common_entities_cache_reset(&server->common_entities_cache);
            brivane_delta_cache_reset(&server->delta_cache);
            brivane_server_sort_delta_snapshots(server);
            for (int32_t c = 0; c < clients; c++) {
                if (hand_off) {
                    brivane_server_send_message_update(server, c);
                    continue;
                }
                // What an update costs before it is handed over: its view and delta.
                brivane_bitwriter writer;
                brivane_message_writer_init(&writer, packet.data(), &server->shared_configuration);
                const brivane_snapshot* base = brivane_server_get_best_delta_from(server, c);
                brivane_server_write_snapshot_delta(server, c, base ? base : &server->client_info[c].baseline_view,
                                                    &writer);
                brivane_bitwriter_flush(&writer);
                bytes += brivane_bitwriter_get_length_bytes(&writer);
            }
            state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            updates += clients;
            if (hand_off) {
                brivane_yojimbo_server_send_packets(server->yojimbo_server);
                const uint64_t sent_before = world.server_bytes;
                world.deliver();
                bytes += world.server_bytes - sent_before;
            }
        }
        state.counters["per_client"] = benchmark::Counter(static_cast<double>(updates), benchmark::Counter::kIsRate |
                                                                                            benchmark::Counter::kInvert);
        state.counters["bytes_per_update"] = static_cast<double>(bytes) / static_cast<double>(updates > 0 ? updates : 1);
    }
    brivane_snapshot_delta_fanout_set_disabled(0);
}

void SendFrameArguments(benchmark::internal::Benchmark* benchmark) {
    for (int64_t hand_off : {1, 0}) {
        for (int64_t moving : {100, 1000}) {
            if (hand_off && moving == 1000) {
                continue;
            }
            for (int64_t path : {kFanOut, kPlain}) {
                for (int64_t clients : {1, 16, 64}) {
                    benchmark->Args({clients, moving, path, hand_off});
                }
            }
        }
    }
    benchmark->ArgNames({"clients", "moving_per_mille", "plain", "hand_off"})
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_SendFrame)->Apply(SendFrameArguments);

}  // namespace

// --figures_only prints the memory and tick figures alone; --no_figures runs the benchmarks alone.
int main(int argc, char** argv) {
    measure_widths();
    bool figures = true;
    bool benchmarks = true;
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        const std::string argument = argv[i];
        if (argument == "--figures_only") {
            benchmarks = false;
        } else if (argument == "--no_figures") {
            figures = false;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    if (figures) {
        print_memory();
        print_ticks();
    }
    if (!benchmarks) {
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
