// The connection layer over the DTLS transport on 127.0.0.1: a server and a client exchange
// messages on all four channels through real UDP sockets, on a driven clock.
#include "brivane_platform.h"
#include "brivane_platform_socket.h"
#include "brivane_transport_dtls.h"
#include "brivane_yojimbo.h"
#include "dtls_fixture.h"
#include "test_configuration.h"
#include "yojimbo_fixture.h"

#include <gtest/gtest.h>

#include <vector>

using namespace yojimbo_test;

namespace {

// Runs a full session between one server and one client in a single process, single-threaded, with
// each side owning its own DTLS transport. Both transports are given the same session id, protocol
// id and token secret, and the client is pointed at the port the server reports. Nothing moves by
// itself: one step lambda advances the time and pumps both ends, and each phase (connect,
// exchange, disconnect) repeats it until its condition holds or a frame limit runs out. The
// assertions after each loop tell success from a timeout.
const char kSession[] = "adapter-dtls";

// Fills the secret with a fixed sequence, 1, 6, 11 up to 31 * 5 + 1 = 156, so no byte wraps.
// Client and server both call this, which gives them identical secrets.
void set_secret(brivane_transport_dtls* transport) {
    uint8_t secret[32];
    for (int i = 0; i < 32; ++i) {
        secret[i] = uint8_t(i * 5 + 1);
    }
    brivane_transport_dtls_set_authentication_token_secret(transport, secret, sizeof(secret));
}

TEST(YojimboDtls, MessagesOnAllFourChannelsOverUdp) {
    ASSERT_EQ(brivane_init(), 1);
    brivane_platform_set_manual_clock(1, 1000000);
    {
        // The inner scope makes the registry, events and configurations go away before
        // brivane_shutdown runs.
        brivane_test::Registry registry;
        brivane_shared_configuration server_shared = brivane_test::valid_configuration(registry);
        server_shared.max_clients = 2;
        server_shared.max_players = 2;
        // Copied before either transport is filled in, so each side later stores its own interface
        // while the remaining settings stay equal.
        brivane_shared_configuration client_shared = server_shared;
        const uint64_t protocol_id = brivane_shared_configuration_calculate_protocol_id(&server_shared);

        brivane_transport_dtls* server_dtls = brivane_transport_dtls_create();
        const brivane_test::DtlsIdentity& identity = brivane_test::identity();
        brivane_transport_dtls_set_certificate(server_dtls, identity.certificate_pem.c_str(), identity.key_pem.c_str());
        set_secret(server_dtls);
        brivane_transport_dtls_set_session_id(server_dtls, kSession);
        brivane_transport_dtls_set_protocol_id(server_dtls, protocol_id);
        // The interface has to be in the configuration before the server is created from it.
        brivane_transport_dtls_get_interface(&server_shared.transport, server_dtls);
        ServerEvents events;
        brivane_yojimbo_server* server =
            brivane_yojimbo_server_create(events.owner(), &server_shared, ServerEvents::connected, ServerEvents::disconnected);
        ASSERT_NE(server, nullptr);

        brivane_transport_dtls* client_dtls = brivane_transport_dtls_create();
        // The port is asked of the server's transport once the server exists, so the test needs no
        // fixed port number.
        brivane_transport_dtls_set_connection_address(
            client_dtls, "127.0.0.1", brivane_transport_dtls_local_port(server_dtls, BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4));
        brivane_transport_dtls_set_certificate(client_dtls, identity.certificate_pem.c_str(), nullptr);
        set_secret(client_dtls);
        brivane_transport_dtls_set_session_id(client_dtls, kSession);
        brivane_transport_dtls_set_protocol_id(client_dtls, protocol_id);
        brivane_transport_dtls_set_authentication_token_generated(client_dtls, "player", 60);
        brivane_transport_dtls_get_interface(&client_shared.transport, client_dtls);
        brivane_yojimbo_client* client = brivane_yojimbo_client_create(nullptr, &client_shared, 0);
        ASSERT_NE(client, nullptr);
        brivane_yojimbo_client_connect(client);

        double time = 0.0;
        // Both clocks must move together: 0.01 seconds here equals 10000 units of the manual
        // clock. The client goes first, so the server can pick up its packets within the same
        // step, while the server's answers wait for the next one.
        auto step = [&] {
            time += 0.01;
            brivane_platform_advance_manual_clock(10000);
            brivane_yojimbo_client_advance_time(client, time);
            brivane_yojimbo_client_send_packets(client);
            brivane_yojimbo_server_advance_time(server, time);
            brivane_yojimbo_server_send_packets(server);
        };
        // Waits for both views of the connection, the server's event and the client's state, since
        // they can change in different steps. The limit of 500 steps is 5 seconds of driven time.
        for (int frame = 0; frame < 500 && (events.events.empty() || brivane_yojimbo_client_connection_state(client) !=
                                                                          BRIVANE_CONNECTION_STATE_CONNECTED);
             ++frame) {
            step();
        }
        ASSERT_EQ(brivane_yojimbo_client_connection_state(client), BRIVANE_CONNECTION_STATE_CONNECTED);
        ASSERT_EQ(events.events, std::vector<std::string>{"+0"});

        // One size per channel, used in both directions. The second pattern argument differs by
        // direction, for example 2 up and 12 down on channel 2.
        const size_t sizes[4] = {500, 1000, 64, 100000};
        for (int channel = 0; channel < 4; ++channel) {
            const std::vector<uint8_t> up = pattern(sizes[channel], channel);
            const std::vector<uint8_t> down = pattern(sizes[channel], 10 + channel);
            ASSERT_EQ(brivane_yojimbo_client_send_message(client, channel, up.data(), up.size()), 1);
            ASSERT_EQ(brivane_yojimbo_server_send_message(server, 0, channel, down.data(), down.size()), 1);
        }
        std::vector<std::vector<uint8_t>> at_server[4];
        std::vector<std::vector<uint8_t>> at_client[4];
        // True once every channel has at least one message on both sides; the exact count is
        // checked after the loop.
        auto complete = [&] {
            for (int channel = 0; channel < 4; ++channel) {
                if (at_server[channel].empty() || at_client[channel].empty()) {
                    return false;
                }
            }
            return true;
        };
        for (int frame = 0; frame < 2000 && !complete(); ++frame) {
            step();
            for (int channel = 0; channel < 4; ++channel) {
                for (auto& bytes : drain(server, 0, channel)) {
                    at_server[channel].push_back(std::move(bytes));
                }
                for (auto& bytes : drain(client, channel)) {
                    at_client[channel].push_back(std::move(bytes));
                }
            }
        }
        for (int channel = 0; channel < 4; ++channel) {
            // Requiring exactly one message catches duplicates received so far and also protects
            // the [0] accesses below.
            ASSERT_EQ(at_server[channel].size(), 1u) << channel;
            ASSERT_EQ(at_client[channel].size(), 1u) << channel;
            EXPECT_TRUE(at_server[channel][0] == pattern(sizes[channel], channel)) << channel;
            EXPECT_TRUE(at_client[channel][0] == pattern(sizes[channel], 10 + channel)) << channel;
        }

        // The client leaves; the server hears of it through the transport.
        brivane_yojimbo_client_disconnect(client);
        // Both ends keep being stepped after the disconnect, for at most 200 steps or 2 driven
        // seconds, until a second event arrives.
        for (int frame = 0; frame < 200 && events.events.size() < 2; ++frame) {
            step();
        }
        EXPECT_EQ(events.events, (std::vector<std::string>{"+0", "-0"}));

        // The endpoints go before the transports, because each was created with an interface to
        // its transport.
        brivane_yojimbo_client_destroy(client);
        brivane_yojimbo_server_destroy(server);
        brivane_transport_dtls_destroy(client_dtls);
        brivane_transport_dtls_destroy(server_dtls);
    }
    brivane_platform_set_manual_clock(0, 0);
    brivane_shutdown();
}

}  // namespace
