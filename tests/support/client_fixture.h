// A client under test against a fake server, with a driven clock.
//
// The fake server is the connection layer's own server (no brivane_server behind it) over a pair of
// loopback transport objects, so the client connects through an ordinary transport record. The
// test writes every server message itself with the message codec: join responses, reliable
// messages, raw packets, and updates whose snapshots a server-side world of the test game builds
// (per-client views of the client's players, each spectating itself). What the client sends is
// collected per channel. The monotonic clock is the manual one: each frame moves it by the frame's
// delta, so every time rule of the client is driven by the test. No test framework is needed: the
// client's fuzz target drives it too.
#ifndef BRIVANE_CLIENT_FIXTURE_H
#define BRIVANE_CLIENT_FIXTURE_H

#include "../../examples/example_game.h"
#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "brivane_client.h"
#include "brivane_frame.h"
#include "brivane_message.h"
#include "brivane_platform.h"
#include "brivane_player_mask.h"
#include "brivane_transport_loopback.h"
#include "network_shim.h"
#include "test_delta.h"
#include "yojimbo_fixture.h"

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace client_test {

using brivane_test::GameLimits;
using brivane_test::TestGame;

// The manual clock for the length of a test, starting well after 0 so that timestamps are not 0.
struct ManualClock {
    int64_t now = 10 * 1000 * 1000;
    ManualClock() { brivane_platform_set_manual_clock(1, now); }
    ~ManualClock() { brivane_platform_set_manual_clock(0, 0); }
    void advance(int64_t microseconds) {
        now += microseconds;
        brivane_platform_set_manual_clock(1, now);
    }
};

struct HarnessOptions {
    GameLimits limits;
    int32_t tick_rate = 60;
    int32_t ticks_per_server_send = 1;
    int32_t max_local_players = 2;
    int32_t feature_flags = 31;
    // Last word on both configurations before the client is created.
    std::function<void(brivane_shared_configuration*, brivane_client_configuration*)> configure;
};

// The game's view of the client: its callbacks, recorded in order as short texts.
struct ClientHarness {
    ManualClock clock;
    TestGame server_game;  // the fake server's world
    TestGame game;         // the client's world
    brivane_simulation server_simulation;
    brivane_test::FakeOwner server_owner;
    brivane_test::DeltaCaches caches;
    brivane_transport_loopback* server_transport = nullptr;
    brivane_transport_loopback* client_transport = nullptr;
    brivane_shared_configuration server_shared;
    brivane_shared_configuration shared;
    brivane_client_configuration config;
    brivane_yojimbo_server* server = nullptr;
    brivane_client* client = nullptr;
    double server_time = 0.0;
    float frame_seconds;
    int failures = 0;  // server messages that could not be written or queued

    std::vector<std::string> calls;                                       // the client's callbacks
    std::vector<std::vector<uint8_t>> up[BRIVANE_YOJIMBO_CHANNEL_COUNT];  // what the client sent
    uint8_t input = 0;                                                    // the byte each sample writes
    bool fail_sample = false;
    int32_t raw_result = 1;
    int32_t reliable_result = 1;
    std::function<void(const std::string&)> on_call;                   // runs after each recorded callback
    std::function<void(brivane_simulation*)> on_simulate;              // the client game's simulate_frame_function
    bool record_frames = false;                                        // records "simulate F" for each frame simulated
    std::map<int32_t, std::unique_ptr<brivane_test::Snapshot>> views;  // per frame
    std::unique_ptr<brivane_test::Snapshot> baseline_view;

    explicit ClientHarness(const HarnessOptions& options = HarnessOptions())
        : server_game(options.limits), game(options.limits), caches(&server_game.configuration) {
        brivane_init();
        for (TestGame* g : {&server_game, &game}) {
            brivane_registry_register_reliable_message(g->registry, "Chat", 0x3001);
            brivane_registry_register_reliable_message(g->registry, "Score", 0x3002);
            g->configuration.tick_rate = options.tick_rate;
            g->configuration.ticks_per_server_send = options.ticks_per_server_send;
            g->configuration.max_local_players = options.max_local_players;
            g->configuration.feature_flags = options.feature_flags;
        }
        frame_seconds = 1.0f / static_cast<float>(options.tick_rate);
        server_owner.scratch.resize(static_cast<size_t>(options.limits.snapshot_size_bytes));
        const brivane_simulation_owner owner = server_owner.interface();
        brivane_simulation_init_server(&server_simulation, &server_game.configuration, &owner);

        server_transport = brivane_transport_loopback_create(0);
        client_transport = brivane_transport_loopback_create(0);
        brivane_transport_loopback_set_endpoint(client_transport, server_transport);
        server_shared = server_game.configuration;
        brivane_transport_loopback_get_interface(&server_shared.transport, server_transport);
        shared = game.configuration;
        brivane_transport_loopback_get_interface(&shared.transport, client_transport);

        brivane_client_configuration_get_default(&config);
        config.user_data = this;
        config.event_canceled_function = [](int32_t e, void* u) { self(u)->record("canceled " + std::to_string(e)); };
        config.event_confirmed_function = [](int32_t e, void* u) { self(u)->record("confirmed " + std::to_string(e)); };
        config.event_predicted_function = [](int32_t e, void* u) { self(u)->record("predicted " + std::to_string(e)); };
        config.input_sample_function = [](brivane_bitwriter* writer, int32_t local, void* u) -> int32_t {
            self(u)->record("sample " + std::to_string(local));
            return !self(u)->fail_sample && brivane_bitwriter_write_uint32(writer, self(u)->input, 0xFF);
        };
        config.player_join_result_function = [](int32_t local, int32_t player, int32_t result, void* u) {
            self(u)->record("join " + std::to_string(local) + " " + std::to_string(player) + " " +
                            std::to_string(result));
        };
        config.raw_packet_received_function = [](const uint8_t* data, uint64_t size, void* u) -> int32_t {
            self(u)->record("raw " + std::string(reinterpret_cast<const char*>(data), size));
            return self(u)->raw_result;
        };
        config.reliable_message_received_function = [](int32_t local, int32_t type, brivane_bitreader* reader,
                                                       void* u) -> int32_t {
            uint32_t value = 0;
            brivane_bitreader_read_uint32(reader, &value, 0xFF);
            self(u)->record("reliable " + std::to_string(local) + " " + std::to_string(type) + " " +
                            std::to_string(value));
            return self(u)->reliable_result;
        };
        config.predicted_frame_function = [](float, void* u) { self(u)->record("predicted frame"); };
        config.predicted_frame_rewind_function = [](void* u) { self(u)->record("rewind"); };
        game.on_simulate = [this](brivane_simulation* simulation) {
            if (record_frames) {
                record("simulate " + std::to_string(simulation->frame.raw_value));
            }
            if (on_simulate) {
                on_simulate(simulation);
            }
        };
        if (options.configure) {
            options.configure(&shared, &config);
            options.configure(&server_shared, &config);
        }
        server_game.configuration.ticks_per_server_send = server_shared.ticks_per_server_send;
        server = brivane_yojimbo_server_create(nullptr, &server_shared, nullptr, nullptr);
        client = brivane_client_create(&shared, &config);
    }
    ~ClientHarness() {
        if (client) {
            brivane_client_destroy(client);
        }
        if (server) {
            brivane_yojimbo_server_destroy(server);
        }
        views.clear();
        baseline_view.reset();
        sources.clear();
        baseline_source.reset();
        brivane_simulation_shutdown(&server_simulation);
        brivane_transport_loopback_destroy(client_transport);
        brivane_transport_loopback_destroy(server_transport);
        brivane_shutdown();
    }
    ClientHarness(const ClientHarness&) = delete;
    ClientHarness& operator=(const ClientHarness&) = delete;

    static ClientHarness* self(void* user_data) { return static_cast<ClientHarness*>(user_data); }
    void record(const std::string& call) {
        calls.push_back(call);
        if (on_call) {
            on_call(call);
        }
    }
    // The recorded calls that start with `prefix`, and forgets all.
    std::vector<std::string> take(const std::string& prefix = "") {
        std::vector<std::string> picked;
        for (const std::string& call : calls) {
            if (call.compare(0, prefix.size(), prefix) == 0) {
                picked.push_back(call);
            }
        }
        calls.clear();
        return picked;
    }

    // ---- driving ----

    // One render frame: the clock moves, the server takes in what arrived and sends what the test
    // queued, then the client runs both calls (and so receives it).
    void frame(float seconds = -1.0f) {
        const float dt = seconds < 0.0f ? frame_seconds : seconds;
        clock.advance(static_cast<int64_t>(static_cast<double>(dt) * 1e6));
        server_time += static_cast<double>(dt);
        brivane_yojimbo_server_advance_time(server, server_time);
        for (int32_t channel = 0; channel < BRIVANE_YOJIMBO_CHANNEL_COUNT; ++channel) {
            for (auto& bytes : yojimbo_test::drain(server, 0, channel)) {
                up[channel].push_back(std::move(bytes));
            }
        }
        brivane_yojimbo_server_send_packets(server);
        brivane_client_run_input(client, dt);
        brivane_client_run_simulation(client);
    }
    void frames(int count, float seconds = -1.0f) {
        for (int i = 0; i < count; ++i) {
            frame(seconds);
        }
    }
    // Connects and runs frames until the client is CONNECTED.
    bool connect() {
        brivane_client_connect(client);
        for (int i = 0; i < 10 && brivane_client_get_connection_state(client) != BRIVANE_CONNECTION_STATE_CONNECTED;
             ++i) {
            frame();
        }
        return brivane_client_get_connection_state(client) == BRIVANE_CONNECTION_STATE_CONNECTED;
    }
    int32_t state() { return brivane_client_get_connection_state(client); }

    // ---- server messages ----

    void send(int32_t channel, const std::vector<uint8_t>& bytes) {
        failures += brivane_yojimbo_server_send_message(server, 0, channel, bytes.data(), bytes.size()) == 1 ? 0 : 1;
    }
    // Writes one message with the codec into bytes.
    std::vector<uint8_t> message(const std::function<int(brivane_bitwriter*)>& write) {
        std::vector<uint8_t> buffer(static_cast<size_t>(server_shared.max_packet_size_bytes));
        brivane_bitwriter writer;
        brivane_message_writer_init(&writer, buffer.data(), &server_shared);
        failures += write(&writer) == 1 ? 0 : 1;
        brivane_bitwriter_flush(&writer);
        buffer.resize(static_cast<size_t>(brivane_bitwriter_get_length_bytes(&writer)));
        return buffer;
    }
    void join_response(int32_t local, int32_t result, int32_t player) {
        send(0, message([&](brivane_bitwriter* w) {
                 return brivane_message_write_player_join_response(w, &server_shared, local, result, player);
             }));
    }
    // Requests a join for the next local player and answers it with `player`; 1 when joined.
    bool join(int32_t player) {
        const int32_t local = brivane_client_request_player_join(client, nullptr, 0);
        if (local < 0) {
            return false;
        }
        join_response(local, 0, player);
        frames(2);
        return brivane_client_get_player(client, local) == player;
    }

    // The players the client has joined (the views are theirs).
    brivane_player_mask client_players() {
        brivane_player_mask mask = brivane_player_mask_none();
        for (int32_t local = 0; local < shared.max_local_players; ++local) {
            const int32_t player = brivane_client_get_player(client, local);
            if (player >= 0) {
                brivane_player_mask_set(&mask, player);
            }
        }
        return mask;
    }
    // Builds the server's world at `frame` and keeps the client's view of it.
    brivane_snapshot* build(int32_t frame) {
        auto source = std::make_unique<brivane_test::Snapshot>(&server_game.configuration);
        server_simulation.frame = brivane_frame_int{frame};
        server_simulation.frame_dbl = brivane_frame_dbl{static_cast<double>(frame)};
        const uint32_t flags = BRIVANE_SNAPSHOT_LOAD_FLAGS_ALL_ENTITIES | BRIVANE_SNAPSHOT_LOAD_FLAGS_EVENTS;
        failures += brivane_snapshot_build(source->get(), &server_simulation, flags, nullptr, 0) == 1 ? 0 : 1;
        auto view = std::make_unique<brivane_test::Snapshot>(&server_game.configuration);
        brivane_test::make_view(view->get(), source->get(), client_players());
        // The view refers to the source's bits: keep the source beside it.
        sources[frame] = std::move(source);
        brivane_snapshot* result = view->get();
        views[frame] = std::move(view);
        return result;
    }
    struct Update {
        int32_t frame = 0;
        brivane_update_base_selector selector = {BRIVANE_UPDATE_BASE_NONE, {-1}, 0};
        uint64_t sub_frame_time = 0;
        int32_t input_frame = -1;
        uint32_t echo = 0;
    };
    // The bytes of an update of `view` against `base` (NULL for none).
    std::vector<uint8_t> update_bytes(const Update& update, const brivane_snapshot* view,
                                      const brivane_snapshot* base) {
        std::vector<int32_t> known(static_cast<size_t>(server_simulation.string_pool_count), 1);
        return message([&](brivane_bitwriter* w) {
            brivane_server_update_header header = {brivane_frame_int{update.frame}, update.sub_frame_time,
                                                   brivane_frame_int{update.input_frame}, update.echo};
            uint32_t flags = BRIVANE_SNAPSHOT_DELTA_FLAGS_DORMANCY;
            if (base) {
                flags |= BRIVANE_SNAPSHOT_DELTA_FLAGS_INPUTS;
            }
            brivane_common_entities_cache_reset(&caches.common);
            brivane_delta_cache_reset(&caches.delta);
            return brivane_message_write_server_update_header(w, &server_shared, &header) &&
                   brivane_simulation_write_string_pool_updates(&server_simulation, w, known.data()) &&
                   brivane_message_write_base_selector(w, &update.selector) &&
                   brivane_snapshot_write_delta(view, w, base, flags, &caches.common, &caches.delta);
        });
    }
    // A full baseline of the world at `frame` with `id`, on channel 3.
    void send_baseline(int32_t frame, int32_t id, uint32_t echo = 0) {
        brivane_snapshot* view = build(frame);
        Update update;
        update.frame = frame;
        update.selector = {BRIVANE_UPDATE_BASE_NONE, {-1}, id};
        update.echo = echo;
        send(3, update_bytes(update, view, nullptr));
        baseline_view = std::move(views[frame]);
        baseline_source = std::move(sources[frame]);
        views.erase(frame);
        sources.erase(frame);
        served_frame = frame;
        served_baseline_id = id;
    }
    // What a server does every frame once the client holds a baseline: the next frame as a delta
    // against it, and one render frame.
    // Each delta echoes the timestamp of the client update received `echo_delay` frames before.
    void serve(int count = 1, float seconds = -1.0f) {
        for (int i = 0; i < count; ++i) {
            ++served_frame;
            ClientUpdate update;
            uint32_t echo = 0;
            if (last_update(&update)) {
                timestamps.push_back(update.timestamp);
                const size_t back = static_cast<size_t>(echo_delay);
                echo = timestamps.size() > back ? timestamps[timestamps.size() - 1 - back] : 0;
            }
            send_delta(served_frame, -1, served_baseline_id, echo);
            views.erase(served_frame);
            sources.erase(served_frame);
            frame(seconds);
        }
    }
    // A delta of the world at `frame` against the baseline (base_frame -1) or the view of
    // `base_frame`, on channel 1.
    void send_delta(int32_t frame, int32_t base_frame, int32_t baseline_id = 0, uint32_t echo = 0,
                    uint64_t sub_frame_time = 0) {
        brivane_snapshot* view = build(frame);
        Update update;
        update.frame = frame;
        update.echo = echo;
        update.sub_frame_time = sub_frame_time;
        const brivane_snapshot* base = nullptr;
        if (base_frame < 0) {
            update.selector = {BRIVANE_UPDATE_BASE_BASELINE, {-1}, baseline_id};
            base = baseline_view->get();
        } else {
            update.selector = {BRIVANE_UPDATE_BASE_SNAPSHOT, {base_frame}, -1};
            base = views.at(base_frame)->get();
        }
        send(1, update_bytes(update, view, base));
    }

    // ---- what the client sent ----

    struct ClientUpdate {
        int loading = 0;
        int32_t acked_frame = -1;
        uint32_t timestamp = 0;
        int32_t baseline_id = -1;
    };
    // The fields of the newest update before its string counts' end, or nullopt-like false.
    bool last_update(ClientUpdate* out) {
        if (up[1].empty()) {
            return false;
        }
        const std::vector<uint8_t>& bytes = up[1].back();
        brivane_bitreader reader;
        brivane_message_reader_init(&reader, bytes.data(), bytes.size(), &shared);
        int32_t type = -1;
        brivane_frame_int frame = {-1};
        int32_t count = 0;
        bool ok = brivane_message_read_type(&reader, &type) && type == BRIVANE_MESSAGE_TYPE_UPDATE &&
                  brivane_bitreader_read_bit(&reader, &out->loading) && brivane_message_read_frame(&reader, &frame) &&
                  brivane_message_read_uint32(&reader, &out->timestamp);
        for (int32_t pool = 0; ok && pool < server_simulation.string_pool_count; ++pool) {
            ok = brivane_message_read_string_count(&reader, &shared, pool, &count);
        }
        ok = ok && brivane_message_read_baseline_id(&reader, &out->baseline_id);
        out->acked_frame = frame.raw_value;
        return ok;
    }

    // Drops the kept views (not the baseline's) and what was recorded.
    void forget() {
        views.clear();
        sources.clear();
        calls.clear();
        timestamps.clear();
        for (auto& channel : up) {
            channel.clear();
        }
    }

    int32_t served_frame = 0;
    int32_t served_baseline_id = 0;
    int32_t echo_delay = 0;
    std::vector<uint32_t> timestamps;

private:
    std::map<int32_t, std::unique_ptr<brivane_test::Snapshot>> sources;
    std::unique_ptr<brivane_test::Snapshot> baseline_source;
};

// ---- the whole game ---------------------------------------------------------------------------

struct GameSessionOptions {
    int32_t ticks_per_server_send = 1;
    int32_t bots = 3;
    int32_t drones = 8;
    int32_t max_entities = example::kDefaultMaxEntities;
    uint64_t seed = 1;
    // Last word on both shared configurations.
    std::function<void(brivane_shared_configuration*)> adjust;
};

// The main example's game, a real server and a client, over the network shim on the manual clock.
struct GameSession {
    ManualClock clock;
    brivane_registry* registry = nullptr;
    brivane_shim::NetworkShim shim;
    example::ServerGame server;
    example::ClientGame client;
    int frame = 0;

    explicit GameSession(const GameSessionOptions& options = GameSessionOptions())
        : shim(options.seed, [this] { return static_cast<uint64_t>(clock.now); }),
          server(options.max_entities),
          client(options.max_entities) {
        brivane_init();
        registry = example::make_registry();
        server.verbose = false;
        client.verbose = false;
        auto adjust = [&options](brivane_shared_configuration* c) {
            c->ticks_per_server_send = options.ticks_per_server_send;
            if (options.adjust) {
                options.adjust(c);
            }
        };
        const brivane_transport server_transport = shim.server_record();
        const brivane_transport client_transport = shim.client_record(0);
        if (server.create(registry, server_transport, options.bots, options.drones, adjust) &&
            client.create(registry, client_transport, false, adjust)) {
            brivane_client_connect(client.client);
        }
    }
    ~GameSession() {
        client.destroy();
        server.destroy();
        brivane_registry_destroy(registry);
        brivane_shutdown();
    }
    GameSession(const GameSession&) = delete;
    GameSession& operator=(const GameSession&) = delete;

    bool ready() const { return server.server && client.client; }

    // One render frame of both: the clock moves, the server runs, then the client.
    void step(float seconds = 1.0f / example::kTickRate, bool sending = true) {
        clock.advance(static_cast<int64_t>(static_cast<double>(seconds) * 1e6));
        ++frame;
        server.run(frame, seconds, sending);
        client.run(frame, seconds, sending);
    }
    void steps(int count, float seconds = 1.0f / example::kTickRate, bool sending = true) {
        for (int i = 0; i < count; ++i) {
            step(seconds, sending);
        }
    }
};

}  // namespace client_test

#endif
