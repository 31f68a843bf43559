// The DTLS transport as a game sees it: only the public header, only through its record.
#include "brivane.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

using brivane_test::LogCapture;

namespace {

struct Side {
    brivane_transport record;
    std::string packets;
    int connected = 0;
    int disconnected = 0;

    // Drains the transport until it reports NONE, so one call may take in several events. Packet
    // bytes are copied before the next record.poll, so nothing here relies on event.data outliving
    // it.
    void poll() {
        for (;;) {
            const brivane_transport_event event = record.poll(record.context);
            if (event.type == BRIVANE_TRANSPORT_EVENT_TYPE_NONE) {
                return;
            }
            connected += event.type == BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED;
            disconnected += event.type == BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED;
            if (event.type == BRIVANE_TRANSPORT_EVENT_TYPE_PACKET) {
                // Packets are joined without a separator. A packet delivered twice would still be
                // caught, as "one packet" would become 20 bytes instead of 10.
                packets.append(reinterpret_cast<const char*>(event.data), static_cast<size_t>(event.bytes));
            }
        }
    }
};

}  // namespace

TEST(TransportDtls, ServerAndClientThroughTheirRecords) {
    ASSERT_EQ(brivane_init(), 1);
    const uint8_t secret[32] = {7, 7, 7};
    brivane_transport_dtls* server = brivane_transport_dtls_create();
    brivane_transport_dtls* client = brivane_transport_dtls_create();
    ASSERT_TRUE(server && client);
    // Both ends get the same secret, session id and protocol id, set before either one starts or
    // connects.
    for (brivane_transport_dtls* transport : {server, client}) {
        brivane_transport_dtls_set_authentication_token_secret(transport, secret, sizeof(secret));
        brivane_transport_dtls_set_session_id(transport, "public");
        brivane_transport_dtls_set_protocol_id(transport, 99);
    }
    Side server_side;
    Side client_side;
    ASSERT_EQ(brivane_transport_dtls_get_interface(&server_side.record, server), &server_side.record);
    brivane_transport_dtls_get_interface(&client_side.record, client);
    // The context is the transport object itself, which is why the calls below can pass server or
    // client directly.
    EXPECT_EQ(server_side.record.context, server);

    // A port of this process's own, so that parallel runs do not meet; the next one if it is taken.
    uint16_t port = 0;
    for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
        // The result stays within 20000 to 49999, so it fits 16 bits. Process 1000 tries 27000
        // first, then 27131.
        const uint16_t candidate = static_cast<uint16_t>(20000 + (getpid() * 7 + attempt * 131) % 30000);
        LogCapture log(BRIVANE_LOG_LEVEL_WARN);
        brivane_transport_dtls_set_listen_port(server, candidate);
        // A nonzero return is not enough: the log must also be free of the IPv4 socket failure.
        // The capture is made anew for each attempt, so a failure on an earlier port does not
        // count against this one.
        if (server_side.record.start_server(server) && LogCapture::count("Failed to create IPv4 socket") == 0) {
            port = candidate;
        } else {
            server_side.record.stop_server(server);
        }
    }
    ASSERT_NE(port, 0);

    brivane_transport_dtls_set_connection_address(client, "127.0.0.1", port);
    brivane_transport_dtls_set_authentication_token_generated(client, "player", 60);
    ASSERT_EQ(client_side.record.connect_to_server(client), 1);
    // The handshake takes an unknown number of polls. The limit of 200 rounds turns a connection
    // that never completes into a failed check instead of a hang.
    for (int round = 0; round < 200 && !(client_side.connected && server_side.connected); ++round) {
        client_side.poll();
        server_side.poll();
    }
    ASSERT_EQ(client_side.connected, 1);
    ASSERT_EQ(server_side.connected, 1);

    const std::string data = "one packet";
    client_side.record.send(0, reinterpret_cast<const uint8_t*>(data.data()), data.size(), client);
    server_side.record.send(0, reinterpret_cast<const uint8_t*>(data.data()), data.size(), server);
    for (int round = 0; round < 200 && (server_side.packets.empty() || client_side.packets.empty()); ++round) {
        server_side.poll();
        client_side.poll();
    }
    EXPECT_EQ(server_side.packets, data);
    EXPECT_EQ(client_side.packets, data);

    client_side.record.disconnect_from_server(client);
    server_side.poll();
    EXPECT_EQ(server_side.disconnected, 1);
    server_side.record.stop_server(server);
    brivane_transport_dtls_destroy(client);
    brivane_transport_dtls_destroy(server);
    brivane_shutdown();
}
