/*
 * Drives pairs of loopback transports, which stand for a client and a server inside one process
 * and hand events straight to each other. A send puts a copy of the packet in the peer's event
 * queue, and a poll takes the oldest event out of the caller's own queue. The order is to start
 * the server role, point the client's endpoint at it, connect, and then poll both sides. The tests
 * compare the polled events with the two connection flags and the endpoint pointers, while capture
 * objects on the stack collect log lines, assertion reports and allocation counts.
 */
#include "brivane_log.h"
#include "brivane_transport_loopback.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using brivane_test::AssertCapture;
using brivane_test::CountingAllocator;
using brivane_test::LogCapture;

namespace {

// Typed as uint32_t so that braced lists of them compare directly with the vector that drain
// returns.
const uint32_t NONE = BRIVANE_TRANSPORT_EVENT_TYPE_NONE;
const uint32_t CONNECTED = BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED;
const uint32_t DISCONNECTED = BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED;
const uint32_t PACKET = BRIVANE_TRANSPORT_EVENT_TYPE_PACKET;

// Bytes whose content depends on a seed, so a packet delivered out of order or mixed up shows.
std::vector<uint8_t> pattern(uint64_t bytes, uint32_t seed) {
    std::vector<uint8_t> data(bytes);
    for (uint64_t i = 0; i < bytes; ++i) {
        // The cast keeps the low 8 bits: seed 1 starts 31, 38, 45 and seed 2 starts 62, 69, 76.
        // Seeds that are 256 apart give the same bytes, so a test with more seeds than that needs
        // a second mark, such as the length.
        data[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    }
    return data;
}

void send(brivane_transport_loopback* from, int32_t client_index, const std::vector<uint8_t>& data) {
    brivane_transport_loopback_send(client_index, data.data(), data.size(), from);
}

// Polls until NONE and returns the event types in order.
std::vector<uint32_t> drain(brivane_transport_loopback* transport) {
    std::vector<uint32_t> types;
    // Packet contents are thrown away here, so a test that checks bytes has to poll by hand.
    // Draining also leaves the queue empty for the next step.
    for (;;) {
        const brivane_transport_event event = brivane_transport_loopback_poll(transport);
        if (event.type == NONE) {
            return types;
        }
        types.push_back(event.type);
    }
}

// A client-role object pointed at a started server-role object, not yet connected.
struct Pair {
    explicit Pair(uint64_t max_packet_size = 2000)
        : client(brivane_transport_loopback_create(max_packet_size)),
          server(brivane_transport_loopback_create(max_packet_size)) {
        // Starting the server role is what lets a later connect succeed; setting the endpoint
        // alone changes neither side's connection.
        brivane_transport_loopback_start_server(server);
        brivane_transport_loopback_set_endpoint(client, server);
    }
    // Destroy reports a null pointer as an assertion, so a test that destroys one side itself must
    // put a new object in its place before the pair goes out of scope.
    ~Pair() {
        brivane_transport_loopback_destroy(client);
        brivane_transport_loopback_destroy(server);
    }
    // A copy would destroy the same two objects a second time.
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    // Connects and takes the two CONNECTED events.
    void connect() {
        // A failed ASSERT returns only from this helper; the calling test carries on. On success
        // both queues are empty afterwards.
        ASSERT_EQ(brivane_transport_loopback_connect_to_server(client), 1);
        ASSERT_EQ(drain(server), std::vector<uint32_t>({CONNECTED}));
        ASSERT_EQ(drain(client), std::vector<uint32_t>({CONNECTED}));
    }

    brivane_transport_loopback* client;
    brivane_transport_loopback* server;
};

}  // namespace

TEST(TransportLoopback, ConnectPairsBothSidesAndRefusesEveryOtherPairing) {
    LogCapture log;
    AssertCapture asserts;
    Pair pair;
    ASSERT_EQ(brivane_transport_loopback_connect_to_server(pair.client), 1);
    // Only the client was given an endpoint, so the server's pointer back to it was set by the
    // connect call. Replies travel through it.
    EXPECT_EQ(pair.server->endpoint, pair.client);
    for (brivane_transport_loopback* side : {pair.server, pair.client}) {
        const brivane_transport_event event = brivane_transport_loopback_poll(side);
        EXPECT_EQ(event.type, CONNECTED);
        EXPECT_EQ(event.client_index, 0);
        EXPECT_EQ(event.data, nullptr);
        EXPECT_EQ(event.bytes, 0u);
        EXPECT_EQ(brivane_transport_loopback_poll(side).type, NONE);
    }
    EXPECT_TRUE(pair.client->connected_to_server);
    EXPECT_TRUE(pair.server->connected_to_client);
    EXPECT_TRUE(LogCapture::lines().empty());

    // A third object with neither endpoint nor connection, used to try pairings that must be
    // refused while the pair stays connected.
    brivane_transport_loopback* other = brivane_transport_loopback_create(2000);
    EXPECT_EQ(brivane_transport_loopback_connect_to_server(other), 0);
    EXPECT_TRUE(LogCapture::contains("Failed to connect to server because no endpoint has been set"));

    brivane_transport_loopback_set_endpoint(other, pair.server);
    EXPECT_EQ(brivane_transport_loopback_connect_to_server(other), 0);
    EXPECT_TRUE(LogCapture::contains(
        "Failed to connect to server because server endpoint already has an established connection"));
    // A count of one also shows that the missing endpoint above was only logged, while a server
    // that is already taken is logged and asserted.
    ASSERT_EQ(AssertCapture::count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "!transport->endpoint->connected_to_client");

    // The server side holds a connection, so it cannot also connect as a client.
    EXPECT_EQ(brivane_transport_loopback_connect_to_server(pair.server), 0);
    EXPECT_TRUE(LogCapture::contains(
        "Failed to connect to server because transport already has an established connection"));
    ASSERT_EQ(AssertCapture::count(), 2u);
    EXPECT_EQ(AssertCapture::reports()[1].expression, "!transport->connected_to_client");
    // All three refusals are warnings; connecting to a server role that is not started is logged
    // as an error instead, as the next test shows.
    for (const auto& line : LogCapture::lines()) {
        EXPECT_EQ(line.level, BRIVANE_LOG_LEVEL_WARN) << line.text;
        EXPECT_EQ(line.source, BRIVANE_LOG_SOURCE_BRIVANE) << line.text;
    }

    // Nothing of the refused attempts reached the pair.
    EXPECT_EQ(drain(pair.server), std::vector<uint32_t>());
    EXPECT_EQ(drain(pair.client), std::vector<uint32_t>());
    EXPECT_EQ(pair.server->endpoint, pair.client);
    brivane_transport_loopback_destroy(other);
}

TEST(TransportLoopback, ConnectToAServerRoleThatIsNotStartedFails) {
    LogCapture log;
    Pair pair;
    // Undoes the start made by the pair's constructor but leaves the client pointing at the
    // server.
    brivane_transport_loopback_stop_server(pair.server);
    EXPECT_EQ(brivane_transport_loopback_connect_to_server(pair.client), 0);
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_EQ(LogCapture::lines()[0].level, BRIVANE_LOG_LEVEL_ERROR);
    EXPECT_EQ(LogCapture::lines()[0].text,
              "Failed to connect to server because the server endpoint has not been started");
    // A refused connect must leave no half-made pairing: no flag set, no pointer back from the
    // server, no event on either side.
    EXPECT_FALSE(pair.client->connected_to_server);
    EXPECT_FALSE(pair.server->connected_to_client);
    EXPECT_EQ(pair.server->endpoint, nullptr);
    EXPECT_EQ(drain(pair.server), std::vector<uint32_t>());
    EXPECT_EQ(drain(pair.client), std::vector<uint32_t>());

    // Starting the role is enough for the retry, because the client's endpoint survived both the
    // stop and the failed attempt.
    brivane_transport_loopback_start_server(pair.server);
    pair.connect();
}

TEST(TransportLoopback, PacketsFollowTheConnectedEventAndRepliesGoToClientZeroOnly) {
    LogCapture log;
    Pair pair;
    const std::vector<uint8_t> request = pattern(300, 1);
    send(pair.client, 0, request);  // before connecting: nowhere to go
    ASSERT_EQ(brivane_transport_loopback_connect_to_server(pair.client), 1);
    send(pair.client, 5, request);  // a client sends whatever index it is given

    EXPECT_EQ(brivane_transport_loopback_poll(pair.server).type, CONNECTED);
    const brivane_transport_event arrived = brivane_transport_loopback_poll(pair.server);
    ASSERT_EQ(arrived.type, PACKET);
    // The 5 passed to send does not reach the server, which knows its single peer as client 0.
    EXPECT_EQ(arrived.client_index, 0);
    ASSERT_EQ(arrived.bytes, request.size());
    EXPECT_EQ(std::vector<uint8_t>(arrived.data, arrived.data + arrived.bytes), request);
    EXPECT_EQ(brivane_transport_loopback_poll(pair.server).type, NONE);

    const std::vector<uint8_t> reply = pattern(40, 2);
    // Index 1 names no client of a loopback server, so this reply is dropped without a log line.
    // The one reply the client receives is the next one.
    send(pair.server, 1, reply);
    send(pair.server, 0, reply);
    EXPECT_EQ(brivane_transport_loopback_poll(pair.client).type, CONNECTED);
    const brivane_transport_event answer = brivane_transport_loopback_poll(pair.client);
    // The type is asserted first because a NONE event carries no bytes to build the vector from.
    ASSERT_EQ(answer.type, PACKET);
    EXPECT_EQ(std::vector<uint8_t>(answer.data, answer.data + answer.bytes), reply);
    EXPECT_EQ(brivane_transport_loopback_poll(pair.client).type, NONE);
    EXPECT_TRUE(LogCapture::lines().empty());
}

TEST(TransportLoopback, PacketSizeIsLimitedByTheReceiverButNeverBelowTheLargestDatagram) {
    struct Case {
        uint64_t created;
        uint64_t bytes;
        bool delivered;
    };
    // Sizes sit on both sides of each limit: 2000 passes and 2001 fails. Creation sizes of 100 and
    // 0 are raised to 1038, so 1038 bytes still pass and 1039 do not.
    const Case cases[] = {
        {2000, 2000, true}, {2000, 2001, false}, {100, 1038, true}, {100, 1039, false}, {0, 1038, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.created) + " / " + std::to_string(c.bytes));
        LogCapture log;
        Pair pair(c.created);
        EXPECT_EQ(pair.server->max_packet_size, c.created > 1038 ? c.created : 1038u);
        pair.connect();
        const std::vector<uint8_t> data = pattern(c.bytes, 3);
        send(pair.client, 0, data);
        const brivane_transport_event event = brivane_transport_loopback_poll(pair.server);
        if (c.delivered) {
            ASSERT_EQ(event.type, PACKET);
            EXPECT_EQ(std::vector<uint8_t>(event.data, event.data + event.bytes), data);
            EXPECT_TRUE(LogCapture::lines().empty());
        } else {
            // A packet that is too large is dropped whole and not cut to fit, and the log line is
            // the only sign of it.
            EXPECT_EQ(event.type, NONE);
            ASSERT_EQ(LogCapture::lines().size(), 1u);
            EXPECT_EQ(LogCapture::lines()[0].level, BRIVANE_LOG_LEVEL_ERROR);
            EXPECT_EQ(LogCapture::lines()[0].text,
                      "Failed to queue transport event because the packet is larger than the maximum size "
                      "specified on transport creation");
        }
    }
}

TEST(TransportLoopback, FullQueueDropsTheNextEventAndKeepsTheFirst1024InOrder) {
    LogCapture log;
    AssertCapture asserts;
    Pair pair;
    pair.connect();
    // Move the ring's start away from 0 so the full queue wraps around the end of the array.
    for (uint32_t i = 0; i < 600; ++i) {
        send(pair.client, 0, pattern(8, i));
    }
    // With the CONNECTED event the server has now polled 601 events. If the start moves one place
    // per poll it stands at 601, and the 1024 events that follow run past the end of the array and
    // on to index 600.
    EXPECT_EQ(drain(pair.server).size(), 600u);

    for (uint32_t i = 0; i < BRIVANE_TRANSPORT_LOOPBACK_MAX_EVENTS; ++i) {
        // The varying length tells apart packets whose bytes agree. Seeds 0 and 256 both start
        // with 0, 7, 14, but their lengths are 8 and 9, and seeds 512 and 768 give 10 and 11.
        send(pair.client, 0, pattern(8 + i % 5, i));
    }
    EXPECT_TRUE(LogCapture::lines().empty());
    // One event more than the queue holds. The newcomer is refused; the oldest event is not pushed
    // out to make room.
    send(pair.client, 0, pattern(8, 9999));
    EXPECT_TRUE(LogCapture::contains("Failed to queue transport event because the buffer is full"));
    ASSERT_EQ(AssertCapture::count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].expression,
              "transport->event_queue_length < BRIVANE_TRANSPORT_LOOPBACK_MAX_EVENTS");

    // Comparing each packet after the refused send also shows that it overwrote no queued entry.
    for (uint32_t i = 0; i < BRIVANE_TRANSPORT_LOOPBACK_MAX_EVENTS; ++i) {
        const brivane_transport_event event = brivane_transport_loopback_poll(pair.server);
        ASSERT_EQ(event.type, PACKET) << i;
        ASSERT_EQ(std::vector<uint8_t>(event.data, event.data + event.bytes), pattern(8 + i % 5, i)) << i;
    }
    EXPECT_EQ(brivane_transport_loopback_poll(pair.server).type, NONE);
}

TEST(TransportLoopback, PolledDataLivesInThePacketBufferUntilTheNextPoll) {
    Pair pair;
    pair.connect();
    send(pair.client, 0, pattern(50, 1));
    send(pair.client, 0, pattern(50, 2));
    const brivane_transport_event first = brivane_transport_loopback_poll(pair.server);
    // The event points into the transport's own buffer, so the caller must not free it.
    EXPECT_EQ(first.data, pair.server->packet_buffer);
    EXPECT_EQ(std::vector<uint8_t>(first.data, first.data + 50), pattern(50, 1));
    const brivane_transport_event second = brivane_transport_loopback_poll(pair.server);
    EXPECT_EQ(second.data, pair.server->packet_buffer);
    // Both events share one address, so the first pointer now reads the second packet. Code that
    // needs the bytes after another poll has to copy them.
    EXPECT_EQ(std::vector<uint8_t>(first.data, first.data + 50), pattern(50, 2));
}

TEST(TransportLoopback, ZeroBytePacketArrivesWithoutAPointer) {
    CountingAllocator allocator;
    Pair pair;
    pair.connect();
    // Taken after creating and connecting, so the comparison below covers the send alone.
    const uint64_t allocations = CountingAllocator::state().allocations;
    const uint8_t byte = 7;
    // The pointer is valid and only the size is 0, so the null pointer in the polled event comes
    // from the size and not from the argument.
    brivane_transport_loopback_send(0, &byte, 0, pair.client);
    EXPECT_EQ(CountingAllocator::state().allocations, allocations);
    const brivane_transport_event event = brivane_transport_loopback_poll(pair.server);
    EXPECT_EQ(event.type, PACKET);
    EXPECT_EQ(event.data, nullptr);
    EXPECT_EQ(event.bytes, 0u);
}

// Every way a pairing ends: the packets already sent arrive first, then DISCONNECTED; a stopping
// server drops what was queued for itself.
TEST(TransportLoopback, EveryDisconnectEndsBothSidesAfterThePacketsAlreadySent) {
    struct Case {
        const char* name;
        std::function<void(Pair&)> end;
        std::vector<uint32_t> server_events;
    };
    // The client's queue ends the same way in each row, so only the server's events are listed.
    // Starting the server role on a connected client first ends its connection, and starting a
    // running server again acts like a stop, which empties its own queue and leaves no
    // DISCONNECTED there.
    const std::vector<Case> cases = {
        {"client disconnects", [](Pair& p) { brivane_transport_loopback_disconnect_from_server(p.client); },
         {PACKET, DISCONNECTED}},
        {"client starts its own server role", [](Pair& p) { brivane_transport_loopback_start_server(p.client); },
         {PACKET, DISCONNECTED}},
        {"server disconnects client 0", [](Pair& p) { brivane_transport_loopback_disconnect_client(0, p.server); },
         {PACKET, DISCONNECTED}},
        {"server stops", [](Pair& p) { brivane_transport_loopback_stop_server(p.server); }, {}},
        {"server starts again", [](Pair& p) { brivane_transport_loopback_start_server(p.server); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        AssertCapture asserts;
        Pair pair;
        pair.connect();
        // One packet waits in each direction when the connection ends, so the drains below show
        // which side keeps its queue.
        send(pair.client, 0, pattern(20, 1));
        send(pair.server, 0, pattern(20, 2));
        // A server disconnects only client 0.
        brivane_transport_loopback_disconnect_client(1, pair.server);
        c.end(pair);
        // The flags drop at once, while the packet and DISCONNECTED are still waiting to be
        // polled. A cleared flag therefore does not mean an empty queue.
        EXPECT_FALSE(pair.client->connected_to_server);
        EXPECT_FALSE(pair.server->connected_to_client);
        EXPECT_EQ(drain(pair.client), std::vector<uint32_t>({PACKET, DISCONNECTED}));
        EXPECT_EQ(drain(pair.server), c.server_events);
        EXPECT_EQ(AssertCapture::count(), 0u);
        EXPECT_TRUE(LogCapture::lines().empty());
        // Disconnecting again is harmless.
        brivane_transport_loopback_disconnect_from_server(pair.client);
        brivane_transport_loopback_disconnect_client(0, pair.server);
        // The repeated calls must not queue a second DISCONNECTED.
        EXPECT_EQ(drain(pair.client), std::vector<uint32_t>());
        EXPECT_EQ(drain(pair.server), std::vector<uint32_t>());
    }
}

// A client that connects again before its server polled the end of the previous connection: the
// server sees that end before the new CONNECTED, and nothing else of the old pairing.
TEST(TransportLoopback, ReconnectBeforeTheServerPolledIsADisconnectFollowedByAConnect) {
    struct Case {
        const char* name;
        bool server_saw_connected;
        bool disconnect_first;  // otherwise connect is called on a connected client
        std::vector<uint32_t> server_events;
    };
    // If the server never polled the first CONNECTED, a DISCONNECTED would end a connection it had
    // not heard of, so it sees only the new CONNECTED. In the other two rows it did see the first
    // one and must be told that it ended.
    const Case cases[] = {
        {"after a disconnect", true, true, {DISCONNECTED, CONNECTED}},
        {"while still connected", true, false, {DISCONNECTED, CONNECTED}},
        {"server never saw the first connection", false, true, {CONNECTED}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        // Calls connect directly because the pair's helper drains both queues, and this test needs
        // the old events to stay unpolled.
        ASSERT_EQ(brivane_transport_loopback_connect_to_server(pair.client), 1);
        if (c.server_saw_connected) {
            EXPECT_EQ(brivane_transport_loopback_poll(pair.server).type, CONNECTED);
        }
        // These packets belong to the first connection and must not show up in the second.
        send(pair.client, 0, pattern(20, 1));
        send(pair.server, 0, pattern(20, 2));
        if (c.disconnect_first) {
            brivane_transport_loopback_disconnect_from_server(pair.client);
        }
        ASSERT_EQ(brivane_transport_loopback_connect_to_server(pair.client), 1);
        EXPECT_EQ(drain(pair.server), c.server_events);
        // The first CONNECTED and the server's packet were still queued for the client; connecting
        // again discards them, leaving one event.
        EXPECT_EQ(drain(pair.client), std::vector<uint32_t>({CONNECTED}));
        EXPECT_TRUE(pair.client->connected_to_server);
        EXPECT_TRUE(pair.server->connected_to_client);
    }
}

TEST(TransportLoopback, DestroyDisconnectsAndClearsEveryEndpointPointingAtIt) {
    LogCapture log;
    AssertCapture asserts;
    {
        // The server side goes first: its client is told and forgets it, and so does an object that
        // only pointed at it.
        Pair pair;
        // Points at the server without being connected to it, so destroying the server must clear
        // this pointer too, or it would dangle.
        brivane_transport_loopback* bystander = brivane_transport_loopback_create(2000);
        brivane_transport_loopback_set_endpoint(bystander, pair.server);
        ASSERT_EQ(brivane_transport_loopback_connect_to_server(pair.client), 1);
        brivane_transport_loopback_destroy(pair.server);
        // Gives the pair's destructor a live object to destroy. Nothing points at this replacement
        // and its server role is not started.
        pair.server = brivane_transport_loopback_create(2000);
        // The client had not polled its CONNECTED yet, so it gets both events, in the order they
        // happened.
        EXPECT_EQ(drain(pair.client), std::vector<uint32_t>({CONNECTED, DISCONNECTED}));
        EXPECT_FALSE(pair.client->connected_to_server);
        EXPECT_EQ(pair.client->endpoint, nullptr);
        EXPECT_EQ(bystander->endpoint, nullptr);
        EXPECT_EQ(brivane_transport_loopback_connect_to_server(pair.client), 0);
        EXPECT_TRUE(LogCapture::contains("Failed to connect to server because no endpoint has been set"));
        // With the endpoint cleared the packet has nowhere to go. The send must return without
        // raising an assertion, which the count at the end of the test confirms.
        send(pair.client, 0, pattern(10, 1));
        brivane_transport_loopback_destroy(bystander);
    }
    {
        // The client side goes first: the server is told and forgets it.
        Pair pair;
        pair.connect();
        brivane_transport_loopback_destroy(pair.client);
        EXPECT_EQ(drain(pair.server), std::vector<uint32_t>({DISCONNECTED}));
        EXPECT_FALSE(pair.server->connected_to_client);
        EXPECT_EQ(pair.server->endpoint, nullptr);
        pair.client = brivane_transport_loopback_create(2000);
        brivane_transport_loopback_set_endpoint(pair.client, pair.server);
        // The server role was not stopped by losing its client, so a new client can connect
        // without another start.
        pair.connect();
    }
    EXPECT_EQ(AssertCapture::count(), 0u);
}

TEST(TransportLoopback, EndpointsMayBeRepointedAndEachObjectMayPlayBothRolesInTurn) {
    brivane_transport_loopback* a = brivane_transport_loopback_create(2000);
    brivane_transport_loopback* b = brivane_transport_loopback_create(2000);
    brivane_transport_loopback* c = brivane_transport_loopback_create(2000);
    // a serves b, then b serves a; c points at each in turn.
    brivane_transport_loopback_start_server(a);
    brivane_transport_loopback_set_endpoint(b, a);
    // The endpoint of c goes to a, then b, then back to a, so destroying a later has to clear a
    // pointer that had been moved away and returned.
    brivane_transport_loopback_set_endpoint(c, a);
    brivane_transport_loopback_set_endpoint(c, b);
    brivane_transport_loopback_set_endpoint(c, a);
    ASSERT_EQ(brivane_transport_loopback_connect_to_server(b), 1);
    // Stopping also drops what was queued for a itself, including the CONNECTED it never polled.
    // That is why a shows only one CONNECTED further down, from its time as a client.
    brivane_transport_loopback_stop_server(a);
    EXPECT_EQ(drain(b), std::vector<uint32_t>({CONNECTED, DISCONNECTED}));

    // From here the roles are swapped: b has been a client and now serves, and a connects to it.
    brivane_transport_loopback_start_server(b);
    brivane_transport_loopback_set_endpoint(a, b);
    ASSERT_EQ(brivane_transport_loopback_connect_to_server(a), 1);
    EXPECT_EQ(drain(b), std::vector<uint32_t>({CONNECTED}));
    EXPECT_EQ(drain(a), std::vector<uint32_t>({CONNECTED}));

    // Destroying a clears the pointers of b (its server) and of c.
    brivane_transport_loopback_destroy(a);
    EXPECT_EQ(b->endpoint, nullptr);
    EXPECT_EQ(c->endpoint, nullptr);
    // Here the destroyed object was the client, so the surviving server side learns of the end
    // through its own queue.
    EXPECT_EQ(drain(b), std::vector<uint32_t>({DISCONNECTED}));
    brivane_transport_loopback_destroy(c);
    brivane_transport_loopback_destroy(b);
}

// Repointing a connected object breaks the pairing's invariants: each is reported, nothing crashes,
// and the side acted on still ends its own connection.
TEST(TransportLoopback, RepointingAConnectedObjectIsReportedAsABrokenInvariant) {
    // Declared before the pair and so destroyed after it, which means an assertion raised while
    // the pair is torn down is still captured.
    AssertCapture asserts;
    Pair pair;
    brivane_transport_loopback* other = brivane_transport_loopback_create(2000);
    pair.connect();

    // The client still counts as connected but now points at an object that neither points back
    // nor has a connection. The real server keeps its pointer to the client and its connected
    // flag.
    brivane_transport_loopback_set_endpoint(pair.client, other);
    send(pair.client, 0, pattern(10, 1));
    // One send breaks two rules: the endpoint does not point back at the sender, and the flags of
    // the two objects do not match as client and server.
    ASSERT_EQ(AssertCapture::count(), 2u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "transport->endpoint->endpoint == transport");
    EXPECT_EQ(AssertCapture::reports()[1].expression,
              "( transport->connected_to_client && transport->endpoint->connected_to_server ) || "
              "( transport->connected_to_server && transport->endpoint->connected_to_client )");
    // The assertions report the fault but do not stop the send, so the packet lands with the wrong
    // receiver.
    EXPECT_EQ(drain(other), std::vector<uint32_t>({PACKET}));

    brivane_transport_loopback_disconnect_from_server(pair.client);
    ASSERT_EQ(AssertCapture::count(), 3u);
    // Indexes are running totals across the whole test, so this is the third report and the first
    // from a disconnect.
    EXPECT_EQ(AssertCapture::reports()[2].expression, "transport->endpoint->connected_to_client");
    EXPECT_EQ(AssertCapture::reports()[2].function, "brivane_transport_loopback_disconnect_from_server");
    EXPECT_EQ(drain(pair.client), std::vector<uint32_t>({DISCONNECTED}));
    // The object pointed at held no connection, so it gets no DISCONNECTED for one.
    EXPECT_EQ(drain(other), std::vector<uint32_t>());

    // The server was untouched by the client's disconnect and still believes it is connected.
    // Taking its endpoint away leaves a connection with no peer, which its disconnect reports and
    // then ends on its own side.
    brivane_transport_loopback_set_endpoint(pair.server, nullptr);
    brivane_transport_loopback_disconnect_client(0, pair.server);
    ASSERT_EQ(AssertCapture::count(), 4u);
    EXPECT_EQ(AssertCapture::reports()[3].expression, "transport->endpoint");
    EXPECT_EQ(AssertCapture::reports()[3].function, "brivane_transport_loopback_disconnect_client");
    EXPECT_FALSE(pair.server->connected_to_client);
    EXPECT_EQ(drain(pair.server), std::vector<uint32_t>({DISCONNECTED}));
    brivane_transport_loopback_destroy(other);
}

TEST(TransportLoopback, MemoryComesFromTheHookAndIsAllReturned) {
    // Set up outside the inner scope so that the pair is both created and destroyed while
    // allocations are counted.
    CountingAllocator allocator;
    {
        Pair pair;
        pair.connect();
        // Queued and never polled on both sides.
        for (uint32_t i = 0; i < 5; ++i) {
            send(pair.client, 0, pattern(100, i));
            send(pair.server, 0, pattern(100, i));
        }
        send(pair.client, 0, pattern(100, 9));
        // One copy has been handed out by a poll and the others are still queued, so destruction
        // has to give back both kinds.
        EXPECT_EQ(brivane_transport_loopback_poll(pair.server).type, PACKET);
        // Each object takes two blocks, itself and its packet buffer, which makes 4 for the pair.
        // More than 4 means that packet copies are held as well.
        EXPECT_GT(CountingAllocator::live_blocks(), 4u);
    }
    // The 4 blocks of the pair and a copy for each of the 11 packets sent come to 15, since no
    // copy had been freed for reuse before the last send.
    EXPECT_GT(CountingAllocator::state().allocations, 12u);
    EXPECT_EQ(CountingAllocator::live_blocks(), 0u);
}

// Copies freed by polls serve the next packets: after the first exchanges, traffic in both
// directions, of any size up to the largest, allocates nothing.
TEST(TransportLoopback, SteadyTrafficAllocatesNothing) {
    CountingAllocator allocator;
    Pair pair;
    pair.connect();
    const auto exchange = [&](uint32_t round) {
        for (uint32_t i = 0; i < 8; ++i) {
            // Adding 1 after the modulo keeps the size between 1 and the constant. Size 0 is
            // avoided because such a packet makes no copy. In round 0 the first two sizes are 1
            // and 978.
            const size_t bytes = 1 + (round * 131 + i * 977) % BRIVANE_TRANSPORT_LOOPBACK_MIN_PACKET_SIZE;
            send(pair.client, 0, pattern(bytes, i));
            send(pair.server, 0, pattern(bytes, i + 1));
        }
        for (uint32_t i = 0; i < 8; ++i) {
            // The same formula as in the sending loop, so each poll knows the length to expect;
            // the two must change together.
            const size_t bytes = 1 + (round * 131 + i * 977) % BRIVANE_TRANSPORT_LOOPBACK_MIN_PACKET_SIZE;
            const brivane_transport_event up = brivane_transport_loopback_poll(pair.server);
            // Polling both sides before comparing is fine because each transport has its own
            // packet buffer. The seed differs by one between the directions, so swapped packets
            // would show.
            const brivane_transport_event down = brivane_transport_loopback_poll(pair.client);
            ASSERT_EQ(std::vector<uint8_t>(up.data, up.data + up.bytes), pattern(bytes, i));
            ASSERT_EQ(std::vector<uint8_t>(down.data, down.data + down.bytes), pattern(bytes, i + 1));
        }
    };
    // The first round may allocate: it queues eight packets each way before polling, the most that
    // is outstanding in any round.
    exchange(0);
    const uint64_t allocations = CountingAllocator::state().allocations;
    for (uint32_t round = 1; round < 50; ++round) {
        exchange(round);
    }
    // Later rounds use other sizes than the first, so a copy first made for a small packet must be
    // reusable for a larger one.
    EXPECT_EQ(CountingAllocator::state().allocations, allocations);
}

TEST(TransportLoopback, PacketWhoseCopyCannotBeMadeIsReportedAndDropped) {
    LogCapture log;
    AssertCapture asserts;
    CountingAllocator allocator;
    Pair pair;
    pair.connect();
    // Counted after connecting, so that it covers the blocks of the pair and nothing queued.
    const uint64_t live = CountingAllocator::live_blocks();
    std::vector<uint8_t> data = pattern(64, 1);
    // An argument of 0 makes the next allocation fail, and -1 lifts the limit again. Between the
    // two only the copy of this packet is requested.
    CountingAllocator::fail_after(0);
    send(pair.client, 0, data);
    CountingAllocator::fail_after(-1);
    ASSERT_EQ(AssertCapture::count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "transport->event_queue[queue_index].data");
    // The failed packet must not leave an entry without data behind, so the queue length stays 0.
    EXPECT_EQ(pair.server->event_queue_length, 0);
    EXPECT_EQ(CountingAllocator::live_blocks(), live);

    // The sender's buffer is reused at once; what arrives next is only the next packet.
    data = pattern(64, 2);
    // The next packet goes through, which shows that a failed copy does not end the connection.
    send(pair.client, 0, data);
    const brivane_transport_event event = brivane_transport_loopback_poll(pair.server);
    ASSERT_EQ(event.type, PACKET);
    EXPECT_EQ(std::vector<uint8_t>(event.data, event.data + event.bytes), pattern(64, 2));
    EXPECT_EQ(brivane_transport_loopback_poll(pair.server).type, NONE);
}

TEST(TransportLoopback, CreateReportsWhatCouldNotBeAllocated) {
    struct Case {
        int64_t successes;
        const char* expression;
    };
    // The number is how many allocations succeed first: with 0 the object itself cannot be made,
    // with 1 the object exists but its packet buffer does not.
    const Case cases[] = {{0, "transport"}, {1, "transport->packet_buffer"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        AssertCapture asserts;
        CountingAllocator allocator;
        CountingAllocator::fail_after(c.successes);
        EXPECT_EQ(brivane_transport_loopback_create(2000), nullptr);
        ASSERT_EQ(AssertCapture::count(), 1u);
        EXPECT_EQ(AssertCapture::reports()[0].expression, c.expression);
        // In the second case the object had already been allocated, so create must give it back
        // before returning null.
        EXPECT_EQ(CountingAllocator::live_blocks(), 0u);
    }
}

TEST(TransportLoopback, NullTransportIsReportedByEveryFunction) {
    struct Case {
        const char* name;
        std::function<void()> call;
        int level;  // 0: no log line
        const char* text;
        bool assertion;
    };
    const uint8_t byte = 0;
    // The rows fall into three groups. Connect, both disconnects and poll log a warning only;
    // send, start and stop log an error and assert; destroy and set_endpoint assert without
    // logging. Calls that return a value check it inside their lambda.
    const std::vector<Case> cases = {
        {"connect", [] { EXPECT_EQ(brivane_transport_loopback_connect_to_server(nullptr), 0); },
         BRIVANE_LOG_LEVEL_WARN, "Failed to connect to server because the transport is not valid", false},
        {"disconnect_client", [] { brivane_transport_loopback_disconnect_client(0, nullptr); },
         BRIVANE_LOG_LEVEL_WARN, "Failed to disconnect client because the transport is not valid", false},
        {"disconnect_from_server", [] { brivane_transport_loopback_disconnect_from_server(nullptr); },
         BRIVANE_LOG_LEVEL_WARN, "Failed to disconnect from server because the transport is not valid", false},
        {"poll", [] { EXPECT_EQ(brivane_transport_loopback_poll(nullptr).type, NONE); }, BRIVANE_LOG_LEVEL_WARN,
         "Failed to poll transport because the specified transport is not valid", false},
        {"send", [&byte] { brivane_transport_loopback_send(0, &byte, 1, nullptr); }, BRIVANE_LOG_LEVEL_ERROR,
         "Failed to send packet because transport is not valid", true},
        {"start_server", [] { EXPECT_EQ(brivane_transport_loopback_start_server(nullptr), 0); },
         BRIVANE_LOG_LEVEL_ERROR, "Failed to start server because transport is not valid", true},
        {"stop_server", [] { brivane_transport_loopback_stop_server(nullptr); }, BRIVANE_LOG_LEVEL_ERROR,
         "Failed to stop server because transport is not valid", true},
        {"destroy", [] { brivane_transport_loopback_destroy(nullptr); }, 0, "", true},
        {"set_endpoint", [] { brivane_transport_loopback_set_endpoint(nullptr, nullptr); }, 0, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        AssertCapture asserts;
        c.call();
        if (c.level) {
            ASSERT_EQ(LogCapture::lines().size(), 1u);
            EXPECT_EQ(LogCapture::lines()[0].level, c.level);
            EXPECT_EQ(LogCapture::lines()[0].source, BRIVANE_LOG_SOURCE_BRIVANE);
            EXPECT_EQ(LogCapture::lines()[0].text, c.text);
        } else {
            EXPECT_TRUE(LogCapture::lines().empty());
        }
        // Checked for both outcomes, so an assertion added to a function that only warns would
        // fail here as well.
        ASSERT_EQ(AssertCapture::count(), c.assertion ? 1u : 0u);
        if (c.assertion) {
            EXPECT_EQ(AssertCapture::reports()[0].expression, "transport");
        }
    }
}

TEST(TransportLoopback, InterfaceRecordCarriesTheObjectAsContext) {
    Pair pair;
    // Starts zeroed, so a field that matches below must have been filled in by the call.
    brivane_transport record = {};
    EXPECT_EQ(brivane_transport_loopback_get_interface(&record, pair.server), &record);
    EXPECT_EQ(record.context, pair.server);
    // The record holds the public functions themselves, with no wrappers between. They take the
    // transport as their last argument, where a caller passes the record's context.
    EXPECT_EQ(record.connect_to_server, &brivane_transport_loopback_connect_to_server);
    EXPECT_EQ(record.disconnect_client, &brivane_transport_loopback_disconnect_client);
    EXPECT_EQ(record.disconnect_from_server, &brivane_transport_loopback_disconnect_from_server);
    EXPECT_EQ(record.poll, &brivane_transport_loopback_poll);
    EXPECT_EQ(record.send, &brivane_transport_loopback_send);
    EXPECT_EQ(record.start_server, &brivane_transport_loopback_start_server);
    EXPECT_EQ(record.stop_server, &brivane_transport_loopback_stop_server);

    AssertCapture asserts;
    // Only the record is null here; the transport is valid, so the report must name the interface
    // argument.
    EXPECT_EQ(brivane_transport_loopback_get_interface(nullptr, pair.server), nullptr);
    ASSERT_EQ(AssertCapture::count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "transport_interface");
}
