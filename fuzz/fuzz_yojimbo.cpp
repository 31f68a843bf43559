// Feeds arbitrary packets through transport records into the connection-layer adapter: a server
// with a game-transport client in slot 0 and an in-process client in its last slot, and a client
// connected through a game transport. Reaches the adapter's poll loops, its binary and block
// messages and the receive and release paths. Bytes from a peer must never reach the assertion
// hook, so the hook here stops the run.
//
// Input: records of one byte of flags, a 16-bit little-endian length and that many bytes (a short
// last record takes what is left). Flag bit 0 picks the receiver (0 the server, 1 the client);
// bit 1 then advances every peer by 50 ms, lets all send and drains every channel; bits 2-3 pick
// the server slot; bit 4, for the server, has the game transport report that slot's departure
// first, whether or not it holds anybody. The records of fuzz_connection's corpus read the same way.
#include "brivane_yojimbo.h"
#include "fuzz_support.h"
#include "test_configuration.h"
#include "yojimbo_fixture.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

using namespace yojimbo_test;

namespace {

const int32_t kMaxClients = 4;

// Made once: the connection arenas are large, so inputs share them and each input starts from
// fresh connections.
struct Harness {
    brivane_registry* registry;
    brivane_shared_configuration server_shared;
    brivane_shared_configuration client_shared;
    brivane_shared_configuration loopback_shared;
    ScriptedTransport server_transport;
    ScriptedTransport client_transport;
    ServerEvents events;
    brivane_yojimbo_server* server;
    brivane_yojimbo_client* client;
    brivane_yojimbo_client* loopback;
    double time = 0.0;

    Harness() {
        brivane_set_log_function(brivane_fuzz::quiet_log);
        brivane_init();
        brivane_set_assert_function(brivane_fuzz::abort_on_assert);
        registry = brivane_registry_create();
        server_shared = brivane_test::valid_configuration(registry);
        server_shared.max_clients = kMaxClients;
        server_shared.max_players = kMaxClients;
        client_shared = server_shared;
        loopback_shared = server_shared;
        server_shared.transport = server_transport.record();
        client_shared.transport = client_transport.record();
        server = brivane_yojimbo_server_create(events.owner(), &server_shared, ServerEvents::connected,
                                               ServerEvents::disconnected);
        client = brivane_yojimbo_client_create(nullptr, &client_shared, 0);
        loopback = brivane_yojimbo_client_create(nullptr, &loopback_shared, 0);
        if (!server || !client || !loopback) {
            abort();
        }
    }

    void Reset() {
        brivane_yojimbo_client_disconnect(client);
        brivane_yojimbo_client_disconnect(loopback);
        for (int32_t i = 0; i < kMaxClients; ++i) {
            brivane_yojimbo_server_disconnect_client(server, i);
        }
        server_transport.events.clear();
        client_transport.events.clear();
        Step();
        brivane_yojimbo_client_connect(client);
        client_transport.queue(BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED, 0);
        server_transport.queue(BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED, 0);
        brivane_yojimbo_client_connect_loopback(loopback, events.owner(), server);
        Step();
    }

    void Drain() {
        for (int32_t channel = 0; channel < BRIVANE_YOJIMBO_CHANNEL_COUNT; ++channel) {
            drain(client, channel);
            drain(loopback, channel);
            for (int32_t i = 0; i < kMaxClients; ++i) {
                drain(server, i, channel);
            }
        }
    }

    void Step() {
        time += 0.05;
        brivane_yojimbo_client_advance_time(client, time);
        brivane_yojimbo_client_advance_time(loopback, time);
        brivane_yojimbo_server_advance_time(server, time);
        brivane_yojimbo_client_send_packets(client);
        brivane_yojimbo_client_send_packets(loopback);
        brivane_yojimbo_server_send_packets(server);
        server_transport.sent.clear();
        client_transport.sent.clear();
        Drain();
    }
};

Harness& GetHarness() {
    static Harness* harness = new Harness();
    return *harness;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Harness& harness = GetHarness();
    harness.Reset();
    brivane_fuzz::for_each_record(data, size, [&harness](uint8_t flags, const uint8_t* bytes, size_t length) {
        std::vector<uint8_t> packet(bytes, bytes + length);
        if (flags & 1) {
            harness.client_transport.queue_packet(0, std::move(packet));
        } else {
            if (flags & 16) {
                harness.server_transport.queue(BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED, (flags >> 2) & 3);
            }
            harness.server_transport.queue_packet((flags >> 2) & 3, std::move(packet));
        }
        if (flags & 2) {
            harness.Step();
        }
    });
    harness.Step();
    return 0;
}
