// The server's run loop: the cost of one brivane_server_run that simulates one frame of a world of
// 1000 entities (a quarter of them move every frame), with no clients and with 16 and 64 clients
// connected through the game transport, each sending one update with an input every frame; and the
// memory a server holds, per client slot and where it goes.
//
// Memory (printed first): the bytes taken through the allocator hook by brivane_server_create and
// then by brivane_server_start, at the shared defaults (16 clients, 16 players, 1000 entities and
// events, 4096-byte snapshots, 60 Hz, 1.5 s of delta history) and at 64 clients and players; the
// bytes one more client slot costs, and the share of its snapshot ring, its baseline view and the
// connection layer's arena.
//
// CPU (Google Benchmark): only brivane_server_run is timed; the clients' own work (writing their
// updates, their connection layer) is not. BM_ServerRunFrame/clients/1: the clients hold the
// baseline and acknowledge the newest snapshot, so the run takes in their messages, simulates and
// writes each client an update; /clients/0: the clients name a baseline the server never sent,
// so it handles their messages (inputs stored, acknowledgements taken) but writes them no update.
// Per client: the time beyond the run without clients, divided by the clients (one message each).
#include "server_fixture.h"
#include "test_support.h"

#include <benchmark/benchmark.h>

#include <stdio.h>

#include <memory>
#include <vector>

namespace {

constexpr int32_t kEntities = 1000;
constexpr int32_t kMovingShare = 4;  // one entity in this many moves every frame
constexpr uint32_t kValueMax = 0xFFFF;

// The benchmark's world: each entity holds two 16-bit values; its delta is a changed bit and, when
// changed, the two values.
struct World {
    uint32_t values[kEntities][2] = {};
    uint32_t frame = 0;
};
World& world() {
    static World w;
    return w;
}

int32_t entity_write(int32_t index, uint32_t, brivane_bitwriter* writer, void*) {
    const uint32_t* v = world().values[index];
    return brivane_bitwriter_write_uint32(writer, v[0], kValueMax) && brivane_bitwriter_write_uint32(writer, v[1], kValueMax);
}
int32_t entity_read(int32_t index, uint32_t, brivane_bitreader* reader, void*) {
    uint32_t* v = world().values[index];
    return brivane_bitreader_read_uint32(reader, &v[0], kValueMax) && brivane_bitreader_read_uint32(reader, &v[1], kValueMax);
}
brivane_delta_result entity_delta(int32_t, uint32_t, uint32_t, brivane_bitwriter* writer, brivane_bitreader* reader,
                                  brivane_bitreader* base, void*) {
    uint32_t v[2] = {};
    uint32_t b[2] = {};
    if (!brivane_bitreader_read_uint32(reader, &v[0], kValueMax) || !brivane_bitreader_read_uint32(reader, &v[1], kValueMax)) {
        return BRIVANE_DELTA_RESULT_FAILURE;
    }
    if (base && brivane_bitreader_read_uint32(base, &b[0], kValueMax) && brivane_bitreader_read_uint32(base, &b[1], kValueMax) &&
        v[0] == b[0] && v[1] == b[1]) {
        return brivane_bitwriter_write_bit_0(writer) ? BRIVANE_DELTA_RESULT_UNCHANGED : BRIVANE_DELTA_RESULT_FAILURE;
    }
    return brivane_bitwriter_write_bit_1(writer) && brivane_bitwriter_write_uint32(writer, v[0], kValueMax) &&
                   brivane_bitwriter_write_uint32(writer, v[1], kValueMax)
               ? BRIVANE_DELTA_RESULT_CHANGED
               : BRIVANE_DELTA_RESULT_FAILURE;
}
void simulate(brivane_simulation*, void*) {
    World& w = world();
    ++w.frame;
    for (int32_t i = static_cast<int32_t>(w.frame % kMovingShare); i < kEntities; i += kMovingShare) {
        w.values[i][0] = (w.values[i][0] + 3) & kValueMax;
        w.values[i][1] = (w.values[i][1] + 5) & kValueMax;
    }
}

// The shared defaults with the benchmark's world and `clients` client slots (and as many players,
// at least the default 16).
void configure(server_test::ServerFixture& f, int32_t clients) {
    brivane_shared_configuration* c = &f.game.configuration;
    brivane_shared_configuration defaults;
    brivane_shared_configuration_get_default(&defaults);
    c->max_entities = defaults.max_entities;
    c->max_events = defaults.max_events;
    c->snapshot_size_bytes = defaults.snapshot_size_bytes;
    c->max_clients = clients;
    c->max_players = clients > defaults.max_players ? clients : defaults.max_players;
    c->entity_write_function = entity_write;
    c->entity_read_function = entity_read;
    c->entity_write_delta_function = entity_delta;
    c->entity_read_delta_function = entity_delta;
    c->simulate_frame_function = simulate;
    c->snapshot_loaded_function = nullptr;
}

// ---- memory ----

uint64_t live_bytes() { return brivane_test::CountingAllocator::live_bytes(); }

struct Footprint {
    uint64_t created, started;
};

Footprint footprint(int32_t clients, int32_t players) {
    brivane_test::CountingAllocator allocator;
    server_test::ServerFixture f(brivane_test::GameLimits{kEntities, kEntities, players, 4096});
    configure(f, clients);
    f.game.configuration.max_players = players;
    const uint64_t before = live_bytes();
    f.create();
    const uint64_t created = live_bytes() - before;
    brivane_server_start(f.server);
    const uint64_t started = live_bytes() - before;
    brivane_server_destroy(f.server);
    f.server = nullptr;
    return Footprint{created, started};
}

uint64_t snapshot_bytes(const brivane_shared_configuration* configuration) {
    brivane_test::CountingAllocator allocator;
    brivane_snapshot snapshot;
    const uint64_t before = live_bytes();
    brivane_snapshot_init(&snapshot, configuration);
    const uint64_t bytes = live_bytes() - before;
    brivane_snapshot_shutdown(&snapshot);
    return bytes;
}

void print_memory() {
    brivane_set_log_level(BRIVANE_LOG_LEVEL_NONE);
    const Footprint defaults = footprint(16, 16);
    const Footprint many = footprint(64, 64);
    // One client slot: 64 and 16 slots, both with 64 players.
    const Footprint few_slots = footprint(16, 64);
    const double per_slot_created = double(many.created - few_slots.created) / 48.0;
    const double per_slot_started = double(many.started - few_slots.started) / 48.0;
    // The snapshots of a slot, as many players as the slots compared above.
    server_test::ServerFixture f(brivane_test::GameLimits{kEntities, kEntities, 64, 4096});
    configure(f, 64);
    const uint64_t snapshot = snapshot_bytes(f.configuration());
    const int32_t ring = brivane_shared_configuration_get_saved_snapshot_count(f.configuration());
    // Where the defaults go: every snapshot of the server, at 16 players.
    server_test::ServerFixture d(brivane_test::GameLimits{kEntities, kEntities, 16, 4096});
    configure(d, 16);
    d.create();
    const double mib = 1048576.0;
    const double default_snapshot = double(snapshot_bytes(d.configuration()));
    const int32_t server_ring = brivane_server_get_snapshot_count(d.server);
    const int32_t saved_slots = d.configuration()->saved_instant_replays;
    printf("Server memory through the allocator hook (MiB = 2^20 bytes)\n");
    printf("  shared defaults (16 clients, 16 players): created %.2f MiB, started %.2f MiB\n",
           defaults.created / mib, defaults.started / mib);
    printf("    snapshots of %.0f bytes: server ring %d (%.1f MiB), saved instant replay slots %d x %d (%.1f MiB),\n"
           "    16 client rings of %d views and a baseline view (%.1f MiB)\n",
           default_snapshot, server_ring, server_ring * default_snapshot / mib, saved_slots, server_ring,
           saved_slots * server_ring * default_snapshot / mib, ring, 16.0 * (ring + 1) * default_snapshot / mib);
    printf("  64 clients, 64 players:                   created %.2f MiB, started %.2f MiB\n",
           many.created / 1048576.0, many.started / 1048576.0);
    printf("  one client slot (64 players): %.0f bytes at creation, %.0f bytes once started\n", per_slot_created,
           per_slot_started);
    printf("    ring of %d views: %.1f%% (%llu bytes a snapshot), baseline view %.1f%%, the rest %.0f bytes\n", ring,
           100.0 * double(ring) * double(snapshot) / per_slot_created, static_cast<unsigned long long>(snapshot),
           100.0 * double(snapshot) / per_slot_created, per_slot_created - double(ring + 1) * double(snapshot));
    printf("    connection layer at start: %.0f bytes (%.1f%% of the started slot)\n\n",
           per_slot_started - per_slot_created, 100.0 * (per_slot_started - per_slot_created) / per_slot_started);
}

// ---- CPU ----

struct Scene {
    std::unique_ptr<server_test::ServerFixture> fixture;
    std::vector<std::unique_ptr<server_test::InputRing>> rings;
};

// A started server at frame 0 with `clients` transport clients, each with a joined player.
Scene make_scene(int32_t clients) {
    Scene scene;
    scene.fixture.reset(
        new server_test::ServerFixture(brivane_test::GameLimits{kEntities, kEntities, clients > 1 ? clients : 1, 4096}));
    server_test::ServerFixture& f = *scene.fixture;
    configure(f, clients > 1 ? clients : 1);
    f.start();
    brivane_simulation* simulation = &f.server->simulation;
    for (int32_t i = 0; i < kEntities; ++i) {
        brivane_simulation_spawn_entity(simulation, 1, -1);
    }
    for (int32_t slot = 0; slot < clients; ++slot) {
        f.connect_transport(slot);
    }
    if (!f.wait_connected()) {
        fprintf(stderr, "clients did not connect\n");
        abort();
    }
    for (const auto& client : f.clients) {
        client->send(BRIVANE_YOJIMBO_CHANNEL_RELIABLE, server_test::write_join_request(f.configuration(), 0));
        scene.rings.emplace_back(new server_test::InputRing(f.configuration(), 90));
    }
    f.step(2);
    return scene;
}

// Every client writes its update with one new input and sends it; packets go to the server's
// transport. Not timed.
void clients_send(server_test::ServerFixture& f, std::vector<std::unique_ptr<server_test::InputRing>>& rings,
                  uint32_t timestamp, int32_t baseline_id) {
    const double seconds = static_cast<double>(f.now_microseconds) / 1e6;
    const int32_t frame = f.server->frame.raw_value;
    for (size_t i = 0; i < f.clients.size(); ++i) {
        server_test::TestClient* client = f.clients[i].get();
        brivane_yojimbo_client_advance_time(client->connection, seconds);
        for (int32_t channel = 0; channel < BRIVANE_YOJIMBO_CHANNEL_COUNT; ++channel) {
            yojimbo_test::drain(client->connection, channel);
        }
        rings[i]->add(frame + 2, frame - 4.0, timestamp & 0xFF);
        server_test::ClientUpdate update;
        update.acked_frame = f.newest_frame();
        update.timestamp = timestamp;
        update.runs = {rings[i].get()};
        update.max_transmissions = 3;
        update.baseline_id = baseline_id;
        client->send(BRIVANE_YOJIMBO_CHANNEL_UPDATE, server_test::write_update(f.configuration(), update));
        brivane_yojimbo_client_send_packets(client->connection);
        for (auto& packet : client->transport.sent) {
            f.server_transport.queue_packet(client->slot, std::move(packet.second));
        }
        client->transport.sent.clear();
    }
}

void clients_receive(server_test::ServerFixture& f) {
    for (auto& packet : f.server_transport.sent) {
        f.clients[static_cast<size_t>(packet.first)]->transport.queue_packet(0, std::move(packet.second));
    }
    f.server_transport.sent.clear();
}

void BM_ServerRunFrame(benchmark::State& state) {
    brivane_set_log_level(BRIVANE_LOG_LEVEL_NONE);
    const int32_t clients = static_cast<int32_t>(state.range(0));
    const bool updates = state.range(1) != 0;
    Scene scene = make_scene(clients);
    server_test::ServerFixture& f = *scene.fixture;
    const float delta_seconds = f.frame_seconds();
    uint32_t timestamp = 1000;
    for (auto _ : state) {
        state.PauseTiming();
        f.now_microseconds += 16667;
        brivane_platform_set_manual_clock(1, f.now_microseconds);
        // The first baseline is 0; without updates the clients claim to hold baseline 1.
        clients_send(f, scene.rings, ++timestamp, updates ? 0 : 1);
        state.ResumeTiming();
        brivane_server_run(f.server, delta_seconds);
        state.PauseTiming();
        clients_receive(f);
        state.ResumeTiming();
    }
    if (brivane_server_started(f.server) != 1 || (clients > 0 && f.server->client_info[0].acked_frame.raw_value < 0)) {
        state.SkipWithError("the clients' updates were not taken");
    }
    state.counters["messages"] = benchmark::Counter(static_cast<double>(clients));
}
BENCHMARK(BM_ServerRunFrame)
    ->ArgNames({"clients", "updates"})
    ->Args({0, 1})
    ->Args({16, 0})
    ->Args({64, 0})
    ->Args({16, 1})
    ->Args({64, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    print_memory();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
