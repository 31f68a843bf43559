// Two loopback transports driven through their records, as a game or the connection layer does.
#include "brivane.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <vector>

using brivane_test::CountingAllocator;
using brivane_test::LogCapture;

// Drives two loopback transports through their records and checks the order of events, the bytes
// delivered and the memory left at the end. The client object is pointed at the server object, the
// server role is started, and only then can the client connect. Sends and disconnects wait as
// events until the receiving side polls, one event per call, so the tests can queue several and
// then check their order. The second test covers a connect made before the server role is started.
TEST(PublicTransportLoopback, PairExchangesPacketsThroughItsRecordsAndFreesEverything) {
    // Declared before the transports are created, so that the final count of live blocks covers
    // their allocations.
    CountingAllocator allocator;
    LogCapture log;
    brivane_transport_loopback* client_object = brivane_transport_loopback_create(1500);
    brivane_transport_loopback* server_object = brivane_transport_loopback_create(1500);
    ASSERT_NE(client_object, nullptr);
    ASSERT_NE(server_object, nullptr);
    brivane_transport client;
    brivane_transport server;
    ASSERT_EQ(brivane_transport_loopback_get_interface(&client, client_object), &client);
    ASSERT_EQ(brivane_transport_loopback_get_interface(&server, server_object), &server);
    brivane_transport_loopback_set_endpoint(client_object, server_object);

    ASSERT_EQ(server.start_server(server.context), 1);
    ASSERT_EQ(client.connect_to_server(client.context), 1);

    const std::vector<uint8_t> request = {1, 2, 3, 4, 5};
    // The client sends before either side has polled. The server must still see CONNECTED first
    // and the packet second.
    client.send(0, request.data(), request.size(), client.context);
    EXPECT_EQ(server.poll(server.context).type, (uint32_t)BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED);
    const brivane_transport_event arrived = server.poll(server.context);
    ASSERT_EQ(arrived.type, (uint32_t)BRIVANE_TRANSPORT_EVENT_TYPE_PACKET);
    EXPECT_EQ(std::vector<uint8_t>(arrived.data, arrived.data + arrived.bytes), request);

    const std::vector<uint8_t> reply(1500, 0xAB);
    server.send(0, reply.data(), reply.size(), server.context);
    // The client has not polled yet, so the disconnect comes behind the connect and the reply. The
    // polls below must give CONNECTED, PACKET, DISCONNECTED and then NONE; a disconnect that
    // dropped waiting events would lose the reply.
    server.disconnect_client(0, server.context);
    EXPECT_EQ(client.poll(client.context).type, (uint32_t)BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED);
    const brivane_transport_event answer = client.poll(client.context);
    ASSERT_EQ(answer.type, (uint32_t)BRIVANE_TRANSPORT_EVENT_TYPE_PACKET);
    EXPECT_EQ(std::vector<uint8_t>(answer.data, answer.data + answer.bytes), reply);
    EXPECT_EQ(client.poll(client.context).type, (uint32_t)BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED);
    EXPECT_EQ(client.poll(client.context).type, (uint32_t)BRIVANE_TRANSPORT_EVENT_TYPE_NONE);

    // Left queued on purpose: destroy frees it.
    ASSERT_EQ(client.connect_to_server(client.context), 1);
    client.send(0, request.data(), request.size(), client.context);
    server.stop_server(server.context);
    brivane_transport_loopback_destroy(client_object);
    brivane_transport_loopback_destroy(server_object);
    // Read after both destroy calls, so the packet nobody polled has to be gone as well.
    EXPECT_EQ(CountingAllocator::live_blocks(), 0u);
    EXPECT_TRUE(LogCapture::lines().empty());
}

TEST(PublicTransportLoopback, ConnectWaitsForTheServerRoleToStart) {
    LogCapture log;
    brivane_transport_loopback* client_object = brivane_transport_loopback_create(1500);
    brivane_transport_loopback* server_object = brivane_transport_loopback_create(1500);
    brivane_transport client;
    brivane_transport_loopback_get_interface(&client, client_object);
    brivane_transport_loopback_set_endpoint(client_object, server_object);
    // start_server was not called on the server object, so the connect is refused with 0 and one
    // log line, even though the endpoint is set.
    EXPECT_EQ(client.connect_to_server(client.context), 0);
    EXPECT_EQ(LogCapture::count("Failed to connect to server because the server endpoint has not been started"), 1);
    // A refused connect leaves no event behind, not even DISCONNECTED, so the caller learns of it
    // from the return value.
    EXPECT_EQ(client.poll(client.context).type, (uint32_t)BRIVANE_TRANSPORT_EVENT_TYPE_NONE);
    brivane_transport_loopback_destroy(client_object);
    brivane_transport_loopback_destroy(server_object);
}
