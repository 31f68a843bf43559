// A server under test, driven by a manual clock, with connection-layer clients around it: one in
// process through the server's loopback transport, and any number through the server's game
// transport, a scripted record whose packets the fixture carries between the two ends. The clients
// are bare connection-layer clients (no brivane_client): tests write what a client sends with the
// message codec, as a client does, and read what the server sends back the same way.
//
// Shared by the server's unit tests, its fuzz target and its benchmark; uses no test framework.
#ifndef BRIVANE_SERVER_FIXTURE_H
#define BRIVANE_SERVER_FIXTURE_H

#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "brivane_frame.h"
#include "brivane_input.h"
#include "brivane_message.h"
#include "brivane_platform.h"
#include "brivane_registry.h"
#include "brivane_server.h"
#include "brivane_shared_configuration.h"
#include "brivane_yojimbo.h"
#include "test_game.h"
#include "yojimbo_fixture.h"

#include <stdint.h>

#include <memory>
#include <vector>

namespace server_test {

using Bytes = std::vector<uint8_t>;

// One client of the server: a connection-layer client only.
struct TestClient {
    brivane_shared_configuration shared;       // the client's copy (its own transport record)
    yojimbo_test::ScriptedTransport transport;  // a transport client's transport
    brivane_yojimbo_client* connection = nullptr;
    int32_t slot = -1;  // its client slot on the server
    bool loopback = false;
    std::vector<Bytes> received[BRIVANE_YOJIMBO_CHANNEL_COUNT];  // what arrived, per channel

    TestClient() = default;
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;
    ~TestClient() {
        if (connection) {
            brivane_yojimbo_client_destroy(connection);
        }
    }

    bool connected() const {
        return brivane_yojimbo_client_connection_state(connection) == BRIVANE_CONNECTION_STATE_CONNECTED;
    }
    // Queues a message; 1 when the connection layer took it.
    int send(int32_t channel, const Bytes& bytes) {
        return connected() && !bytes.empty() &&
               brivane_yojimbo_client_send_message(connection, channel, bytes.data(), bytes.size());
    }
    void clear_received() {
        for (std::vector<Bytes>& channel : received) {
            channel.clear();
        }
    }
};

// A ring of one local player's inputs, as a client keeps them: one-byte inputs (the test game's).
class InputRing {
public:
    InputRing(const brivane_shared_configuration* configuration, int32_t capacity) {
        brivane_saved_inputs_init(&saved_, capacity, configuration);
    }
    ~InputRing() { brivane_saved_inputs_shutdown(&saved_); }
    InputRing(const InputRing&) = delete;
    InputRing& operator=(const InputRing&) = delete;

    void add(int32_t frame, double interpolation_frame, uint32_t byte, uint32_t extra_bytes = 0) {
        brivane_bitwriter* bitwriter =
            brivane_saved_inputs_insert(&saved_, brivane_frame_int{frame}, brivane_frame_dbl{interpolation_frame});
        if (bitwriter) {
            brivane_bitwriter_write_uint32(bitwriter, byte, 255);
            for (uint32_t i = 0; i < extra_bytes; ++i) {
                brivane_bitwriter_write_uint32(bitwriter, 0, 255);
            }
            brivane_bitwriter_flush(bitwriter);
        }
    }
    brivane_saved_inputs* saved() { return &saved_; }

private:
    brivane_saved_inputs saved_;
};

// The fields of a client update; runs[l] is local player l's ring (NULL: not joined).
struct ClientUpdate {
    int32_t loading = 0;
    int32_t acked_frame = -1;
    uint32_t timestamp = 1;
    std::vector<int32_t> string_counts;  // empty: 1 for every registered pool
    int32_t baseline_id = 0;
    uint32_t ack_mask = 0;
    std::vector<InputRing*> runs;
    uint32_t max_transmissions = 1000;
};

inline Bytes flushed(brivane_bitwriter* bitwriter, const Bytes& buffer) {
    brivane_bitwriter_flush(bitwriter);
    return Bytes(buffer.begin(), buffer.begin() + static_cast<long>(brivane_bitwriter_get_length_bytes(bitwriter)));
}

// What a client writes, through the codec. Each returns the payload, empty when a write failed.
inline Bytes write_join_request(const brivane_shared_configuration* configuration, int32_t local_player_index,
                                const Bytes& payload = Bytes()) {
    Bytes buffer(static_cast<size_t>(configuration->max_packet_size_bytes));
    brivane_bitwriter bitwriter;
    brivane_message_writer_init(&bitwriter, buffer.data(), configuration);
    if (!brivane_message_write_player_join_request(&bitwriter, configuration, local_player_index,
                                                   payload.empty() ? nullptr : payload.data(), payload.size())) {
        return Bytes();
    }
    return flushed(&bitwriter, buffer);
}

inline Bytes write_reliable_message(const brivane_shared_configuration* configuration, int32_t local_player_index,
                                    int32_t message_type, const Bytes& payload) {
    Bytes buffer(static_cast<size_t>(configuration->max_packet_size_bytes));
    brivane_bitwriter bitwriter;
    brivane_message_writer_init(&bitwriter, buffer.data(), configuration);
    if (!brivane_message_write_reliable_message(&bitwriter, configuration, local_player_index, message_type,
                                                payload.data(), payload.size())) {
        return Bytes();
    }
    return flushed(&bitwriter, buffer);
}

inline Bytes write_update(const brivane_shared_configuration* configuration, const ClientUpdate& update) {
    Bytes buffer(static_cast<size_t>(configuration->max_packet_size_bytes));
    brivane_bitwriter bitwriter;
    brivane_message_writer_init(&bitwriter, buffer.data(), configuration);
    brivane_bitwriter* w = &bitwriter;
    const brivane_frame_int acked_frame = {update.acked_frame};
    bool ok = brivane_message_write_type(w, BRIVANE_MESSAGE_TYPE_UPDATE) &&
              brivane_bitwriter_write_bit(w, update.loading) && brivane_message_write_frame(w, acked_frame) &&
              brivane_message_write_uint32(w, update.timestamp);
    const int32_t pools = brivane_registry_string_pools_count(configuration->registry);
    for (int32_t pool = 0; ok && pool < pools; ++pool) {
        const int32_t count = pool < int32_t(update.string_counts.size()) ? update.string_counts[size_t(pool)] : 1;
        ok = brivane_message_write_string_count(w, configuration, pool, count);
    }
    ok = ok && brivane_message_write_baseline_id(w, update.baseline_id);
    if (ok && brivane_frame_int_valid(acked_frame)) {
        if (configuration->feature_flags & BRIVANE_FEATURE_FLAGS_ACK_MASKS) {
            ok = brivane_message_write_ack_mask(w, update.ack_mask);
        }
        for (int32_t local = 0; ok && local < configuration->max_local_players; ++local) {
            InputRing* ring = local < int32_t(update.runs.size()) ? update.runs[size_t(local)] : nullptr;
            ok = brivane_bitwriter_write_bit(w, ring ? 1 : 0) &&
                 (!ring || brivane_message_write_input_run(w, configuration, ring->saved(), acked_frame,
                                                           update.max_transmissions,
                                                           uint64_t(configuration->max_packet_size_bytes) * 8, 0));
        }
    }
    return ok ? flushed(w, buffer) : Bytes();
}

// What the server sent on channel 0, read back.
struct JoinResponse {
    int32_t local_player_index = -1;
    int32_t result = -99;
    int32_t player_index = -1;
};

inline bool read_join_response(const brivane_shared_configuration* configuration, const Bytes& bytes,
                               JoinResponse* response) {
    brivane_bitreader bitreader;
    brivane_message_reader_init(&bitreader, bytes.data(), bytes.size(), configuration);
    int32_t type = -1;
    return brivane_message_read_type(&bitreader, &type) && type == BRIVANE_MESSAGE_TYPE_PLAYER_JOIN &&
           brivane_message_read_local_player_index(&bitreader, configuration, &response->local_player_index) &&
           brivane_message_read_join_result(&bitreader, &response->result) &&
           (response->result != BRIVANE_PLAYER_JOIN_RESULT_SUCCESS ||
            brivane_message_read_player_index(&bitreader, configuration, &response->player_index));
}

class ServerFixture {
public:
    brivane_test::TestGame game;
    brivane_server_configuration server_configuration;
    yojimbo_test::ScriptedTransport server_transport;  // the server's game transport
    brivane_server* server = nullptr;
    std::vector<std::unique_ptr<TestClient>> clients;
    int64_t now_microseconds = 1000000;
    uint64_t server_packets = 0;  // packets the server sent through its game transport so far

    explicit ServerFixture(const brivane_test::GameLimits& limits = brivane_test::GameLimits{8, 8, 4, 1024})
        : game(limits) {
        brivane_init();
        brivane_platform_set_manual_clock(1, now_microseconds);
        brivane_server_configuration_get_default(&server_configuration);
        game.configuration.transport = server_transport.record();
    }
    ~ServerFixture() {
        clients.clear();
        if (server) {
            brivane_server_destroy(server);
        }
        brivane_platform_set_manual_clock(0, 0);
        brivane_shutdown();
    }
    ServerFixture(const ServerFixture&) = delete;
    ServerFixture& operator=(const ServerFixture&) = delete;

    const brivane_shared_configuration* configuration() const { return &game.configuration; }
    float frame_seconds() const { return 1.0f / static_cast<float>(game.configuration.tick_rate); }

    brivane_server* create() {
        server = brivane_server_create(&game.configuration, &server_configuration);
        return server;
    }
    brivane_server* start() {
        if (!server && !create()) {
            return nullptr;
        }
        brivane_server_start(server);
        return server;
    }

    // A client in process; it takes the last slot.
    TestClient* connect_loopback() {
        TestClient* client = add_client(game.configuration.max_clients - 1, true);
        brivane_yojimbo_client_connect_loopback(client->connection, server, server->yojimbo_server);
        return client;
    }
    // A client through the game transport, in `slot`.
    TestClient* connect_transport(int32_t slot) {
        TestClient* client = add_client(slot, false);
        brivane_yojimbo_client_connect(client->connection);
        client->transport.queue(BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED, 0);
        server_transport.queue(BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED, slot);
        return client;
    }
    // Starts the server and connects one client in `slot` (in process for the last slot); NULL
    // when either fails.
    TestClient* start_with_client(int32_t slot) {
        if (!start()) {
            return nullptr;
        }
        TestClient* client = slot == game.configuration.max_clients - 1 ? connect_loopback() : connect_transport(slot);
        return wait_connected() ? client : nullptr;
    }
    // Runs frames (with no time) until every client is connected; false when one never is.
    bool wait_connected(int attempts = 20) {
        for (int i = 0; i < attempts; ++i) {
            bool all = true;
            for (const auto& client : clients) {
                all = all && client->connected() && server->client_info[client->slot].connection_status ==
                                                        BRIVANE_CLIENT_CONNECTION_STATUS_CONNECTED;
            }
            if (all) {
                return true;
            }
            run(0.0f);
        }
        return false;
    }

    // One game frame: the clients take in what arrived and send what they queued; the server runs
    // with delta_seconds; what it sent goes on its way. The clock moves by delta_seconds.
    void run(float delta_seconds) {
        now_microseconds += static_cast<int64_t>(static_cast<double>(delta_seconds) * 1e6);
        brivane_platform_set_manual_clock(1, now_microseconds);
        const double seconds = static_cast<double>(now_microseconds) / 1e6;
        for (const auto& client : clients) {
            brivane_yojimbo_client_advance_time(client->connection, seconds);
            brivane_yojimbo_client_receive_packets(client->connection);
            for (int32_t channel = 0; channel < BRIVANE_YOJIMBO_CHANNEL_COUNT; ++channel) {
                for (Bytes& bytes : yojimbo_test::drain(client->connection, channel)) {
                    client->received[channel].push_back(std::move(bytes));
                }
            }
            brivane_yojimbo_client_send_packets(client->connection);
            if (!client->loopback) {
                for (auto& packet : client->transport.sent) {
                    server_transport.queue_packet(client->slot, std::move(packet.second));
                }
                client->transport.sent.clear();
            }
        }
        brivane_server_run(server, delta_seconds);
        server_packets += server_transport.sent.size();
        for (auto& packet : server_transport.sent) {
            if (TestClient* client = transport_client(packet.first)) {
                client->transport.queue_packet(0, std::move(packet.second));
            }
        }
        server_transport.sent.clear();
        for (int32_t slot : server_transport.disconnected_clients) {
            if (TestClient* client = transport_client(slot)) {
                client->transport.queue(BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED, 0);
            }
        }
        server_transport.disconnected_clients.clear();
    }
    // Whole frames at tick_rate.
    void step(int frames = 1) {
        for (int i = 0; i < frames; ++i) {
            run(frame_seconds());
        }
    }

    bool slot_connected(int32_t slot) const {
        return server->client_info[slot].connection_status == BRIVANE_CLIENT_CONNECTION_STATUS_CONNECTED;
    }
    int32_t newest_frame() const { return server->snapshots[server->latest_snapshot_index].frame.raw_value; }

private:
    TestClient* add_client(int32_t slot, bool loopback) {
        clients.push_back(std::unique_ptr<TestClient>(new TestClient()));
        TestClient* client = clients.back().get();
        client->shared = game.configuration;
        client->shared.transport = loopback ? brivane_transport() : client->transport.record();
        client->slot = slot;
        client->loopback = loopback;
        client->connection = brivane_yojimbo_client_create(nullptr, &client->shared, 0);
        return client;
    }
    TestClient* transport_client(int32_t slot) {
        for (const auto& client : clients) {
            if (!client->loopback && client->slot == slot) {
                return client.get();
            }
        }
        return nullptr;
    }
};

}  // namespace server_test

#endif
