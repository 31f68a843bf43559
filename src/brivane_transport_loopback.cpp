// The loopback transport: two objects in one process that hand packets to each other through event
// queues in memory. Each object can play the client role (connected to its endpoint's server role)
// or the server role (with one client, always at client index 0), one connection at a time.
#include "brivane_transport_loopback.h"

#include "brivane_log.h"

#include <string.h>

namespace {

typedef brivane_transport_loopback loopback;

brivane_transport_event connection_event(uint32_t type) {
    brivane_transport_event event = {};
    event.type = type;
    return event;
}

// A queued PACKET whose bytes are a copy that belongs to the queue.
bool holds_copy(const brivane_transport_event& event) {
    return event.type == BRIVANE_TRANSPORT_EVENT_TYPE_PACKET && event.bytes > 0 && event.data;
}

// A packet copy lives in a block that starts with its capacity, so that a block freed by a poll can
// be kept and used again for any packet that fits it. Blocks hold at least one datagram's worth.
const uint64_t kCopyHeaderBytes = 16;
const uint64_t kCopyGranule = 2048;

uint64_t copy_capacity(const uint8_t* data) {
    uint64_t capacity = 0;
    memcpy(&capacity, data - kCopyHeaderBytes, sizeof(capacity));
    return capacity;
}

// A copy of `bytes` bytes from a spare block that fits, or a new block; NULL when none can be made.
uint8_t* take_copy(loopback* transport, uint64_t bytes) {
    for (int32_t i = transport->spare_copy_count - 1; i >= 0; --i) {
        uint8_t* data = transport->spare_copies[i];
        if (copy_capacity(data) >= bytes) {
            transport->spare_copies[i] = transport->spare_copies[--transport->spare_copy_count];
            return data;
        }
    }
    const uint64_t capacity = (bytes + kCopyGranule - 1) / kCopyGranule * kCopyGranule;
    uint8_t* block = static_cast<uint8_t*>(brivane_alloc(kCopyHeaderBytes + capacity));
    if (!block) {
        return nullptr;
    }
    memcpy(block, &capacity, sizeof(capacity));
    return block + kCopyHeaderBytes;
}

void free_copy(uint8_t* data) { brivane_free(data - kCopyHeaderBytes); }

// Keeps the block of a copy that left the queue, or frees it when enough are kept.
void give_back_copy(loopback* transport, uint8_t* data) {
    if (transport->spare_copy_count < BRIVANE_TRANSPORT_LOOPBACK_SPARE_COPIES) {
        transport->spare_copies[transport->spare_copy_count++] = data;
    } else {
        free_copy(data);
    }
}

brivane_transport_event take_oldest(loopback* transport) {
    brivane_transport_event& slot = transport->event_queue[transport->event_queue_start];
    const brivane_transport_event event = slot;
    slot = brivane_transport_event();
    transport->event_queue_start = (transport->event_queue_start + 1) % BRIVANE_TRANSPORT_LOOPBACK_MAX_EVENTS;
    transport->event_queue_length--;
    return event;
}

// Whether the oldest connection event waiting for this side is a DISCONNECTED: the side then still
// believes in a connection that has already ended.
bool disconnect_pending(const loopback* transport) {
    for (int32_t i = 0; i < transport->event_queue_length; ++i) {
        const uint32_t type =
            transport->event_queue[(transport->event_queue_start + i) % BRIVANE_TRANSPORT_LOOPBACK_MAX_EVENTS].type;
        if (type == BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED || type == BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED) {
            return type == BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED;
        }
    }
    return false;
}

// Points `transport` at `endpoint`, keeping the referrer lists in step so destroy can find every
// object that points at the one being destroyed.
void link_endpoint(loopback* transport, loopback* endpoint) {
    if (transport->endpoint == endpoint) {
        return;
    }
    if (loopback* old = transport->endpoint) {
        if (transport->referrer_previous) {
            transport->referrer_previous->referrer_next = transport->referrer_next;
        } else {
            old->referrers = transport->referrer_next;
        }
        if (transport->referrer_next) {
            transport->referrer_next->referrer_previous = transport->referrer_previous;
        }
        transport->referrer_next = nullptr;
        transport->referrer_previous = nullptr;
    }
    transport->endpoint = endpoint;
    if (endpoint) {
        transport->referrer_next = endpoint->referrers;
        if (endpoint->referrers) {
            endpoint->referrers->referrer_previous = transport;
        }
        endpoint->referrers = transport;
    }
}

// Ends the connection of one role of `transport` (the server role's client, or the client role's
// server): the peer is told first, then this side. A missing or unpaired peer is the caller's broken
// invariant; only this side changes then. `function` names the caller in the reports.
void end_connection(loopback* transport, bool server_role, const char* function) {
    loopback* peer = transport->endpoint;
    if (!peer) {
        brivane_assert("transport->endpoint", function, __FILE__, __LINE__);
    } else if (server_role ? !peer->connected_to_server : !peer->connected_to_client) {
        const char* expression =
            server_role ? "transport->endpoint->connected_to_server" : "transport->endpoint->connected_to_client";
        brivane_assert(expression, function, __FILE__, __LINE__);
    } else {
        if (server_role) {
            peer->connected_to_server = 0;
        } else {
            peer->connected_to_client = 0;
        }
        brivane_transport_loopback_queue_event(peer, connection_event(BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED));
    }
    if (server_role) {
        transport->connected_to_client = 0;
    } else {
        transport->connected_to_server = 0;
    }
    brivane_transport_loopback_queue_event(transport, connection_event(BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED));
}

}  // namespace

brivane_transport_loopback* brivane_transport_loopback_create(uint64_t max_packet_size) {
    loopback* transport = static_cast<loopback*>(brivane_alloc(sizeof(loopback)));
    BRIVANE_CHECK(transport, nullptr);
    memset(transport, 0, sizeof(loopback));
    const uint64_t size = max_packet_size > BRIVANE_TRANSPORT_LOOPBACK_MIN_PACKET_SIZE
                              ? max_packet_size
                              : BRIVANE_TRANSPORT_LOOPBACK_MIN_PACKET_SIZE;
    transport->packet_buffer = static_cast<uint8_t*>(brivane_alloc(size));
    if (!transport->packet_buffer) {
        brivane_assert("transport->packet_buffer", __func__, __FILE__, __LINE__);
        brivane_free(transport);
        return nullptr;
    }
    transport->max_packet_size = size;
    return transport;
}

void brivane_transport_loopback_destroy(brivane_transport_loopback* transport) {
    BRIVANE_CHECK(transport, );
    brivane_transport_loopback_disconnect_from_server(transport);
    brivane_transport_loopback_stop_server(transport);
    brivane_transport_loopback_clear_events(transport);
    while (transport->spare_copy_count > 0) {
        free_copy(transport->spare_copies[--transport->spare_copy_count]);
    }
    link_endpoint(transport, nullptr);
    while (transport->referrers) {
        link_endpoint(transport->referrers, nullptr);
    }
    brivane_free(transport->packet_buffer);
    brivane_free(transport);
}

brivane_transport* brivane_transport_loopback_get_interface(brivane_transport* transport_interface,
                                                            brivane_transport_loopback* transport) {
    BRIVANE_CHECK(transport_interface, nullptr);
    transport_interface->connect_to_server = brivane_transport_loopback_connect_to_server;
    transport_interface->disconnect_client = brivane_transport_loopback_disconnect_client;
    transport_interface->disconnect_from_server = brivane_transport_loopback_disconnect_from_server;
    transport_interface->poll = brivane_transport_loopback_poll;
    transport_interface->send = brivane_transport_loopback_send;
    transport_interface->start_server = brivane_transport_loopback_start_server;
    transport_interface->stop_server = brivane_transport_loopback_stop_server;
    transport_interface->context = transport;
    return transport_interface;
}

void brivane_transport_loopback_set_endpoint(brivane_transport_loopback* transport,
                                             brivane_transport_loopback* endpoint) {
    BRIVANE_CHECK(transport, );
    link_endpoint(transport, endpoint);
}

void brivane_transport_loopback_queue_event(brivane_transport_loopback* transport, brivane_transport_event event) {
    if (transport->event_queue_length >= BRIVANE_TRANSPORT_LOOPBACK_MAX_EVENTS) {
        BRIVANE_ASSERT(transport->event_queue_length < BRIVANE_TRANSPORT_LOOPBACK_MAX_EVENTS);
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to queue transport event because the buffer is full");
        return;
    }
    if (event.type == BRIVANE_TRANSPORT_EVENT_TYPE_PACKET) {
        if (event.bytes > transport->max_packet_size) {
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Failed to queue transport event because the packet is larger than the maximum size "
                        "specified on transport creation");
            return;
        }
        if (holds_copy(event)) {
            // The copy is made before the event is queued: the sender's buffer is only lent.
            uint8_t* copy = take_copy(transport, event.bytes);
            if (!copy) {
                brivane_assert("transport->event_queue[queue_index].data", __func__, __FILE__, __LINE__);
                return;
            }
            memcpy(copy, event.data, static_cast<size_t>(event.bytes));
            event.data = copy;
        } else if (event.bytes == 0) {
            event.data = nullptr;
        }
    }
    const int32_t queue_index =
        (transport->event_queue_start + transport->event_queue_length) % BRIVANE_TRANSPORT_LOOPBACK_MAX_EVENTS;
    transport->event_queue[queue_index] = event;
    transport->event_queue_length++;
}

void brivane_transport_loopback_clear_events(brivane_transport_loopback* transport) {
    while (transport->event_queue_length > 0) {
        const brivane_transport_event event = take_oldest(transport);
        if (holds_copy(event)) {
            give_back_copy(transport, const_cast<uint8_t*>(event.data));
        }
    }
}

brivane_transport_event brivane_transport_loopback_poll(void* context) {
    loopback* transport = static_cast<loopback*>(context);
    if (!transport) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to poll transport because the specified transport is not valid");
        return brivane_transport_event();
    }
    if (transport->event_queue_length == 0) {
        return brivane_transport_event();
    }
    brivane_transport_event event = take_oldest(transport);
    if (holds_copy(event)) {
        memcpy(transport->packet_buffer, event.data, static_cast<size_t>(event.bytes));
        give_back_copy(transport, const_cast<uint8_t*>(event.data));
        event.data = transport->packet_buffer;
    }
    return event;
}

int32_t brivane_transport_loopback_connect_to_server(void* context) {
    loopback* transport = static_cast<loopback*>(context);
    if (!transport) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to connect to server because the transport is not valid");
        return 0;
    }
    if (transport->connected_to_server) {
        brivane_transport_loopback_disconnect_from_server(transport);
    }
    if (!transport->endpoint) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to connect to server because no endpoint has been set");
        return 0;
    }
    if (transport->connected_to_client || transport->connected_to_server) {
        BRIVANE_ASSERT(!transport->connected_to_client);
        BRIVANE_ASSERT(!transport->connected_to_server);
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to connect to server because transport already has an established connection");
        return 0;
    }
    loopback* server = transport->endpoint;
    if (server->connected_to_client || server->connected_to_server) {
        BRIVANE_ASSERT(!transport->endpoint->connected_to_client);
        BRIVANE_ASSERT(!transport->endpoint->connected_to_server);
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to connect to server because server endpoint already has an established connection");
        return 0;
    }
    // A server role that has not been started would have no one to poll it, and nothing that
    // disconnects its client when it is destroyed.
    if (!server->server_started) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to connect to server because the server endpoint has not been started");
        return 0;
    }

    // Nothing of an earlier pairing survives, except that a server which has not yet seen the end of
    // its previous connection is still told of it before the new one.
    const bool tell_disconnect = disconnect_pending(server);
    link_endpoint(server, transport);
    server->connected_to_client = 1;
    brivane_transport_loopback_clear_events(server);
    if (tell_disconnect) {
        brivane_transport_loopback_queue_event(server, connection_event(BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED));
    }
    brivane_transport_loopback_queue_event(server, connection_event(BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED));

    transport->connected_to_server = 1;
    brivane_transport_loopback_clear_events(transport);
    brivane_transport_loopback_queue_event(transport, connection_event(BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED));
    return 1;
}

void brivane_transport_loopback_disconnect_client(int32_t client_index, void* context) {
    loopback* transport = static_cast<loopback*>(context);
    if (!transport) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to disconnect client because the transport is not valid");
        return;
    }
    if (client_index != 0 || !transport->connected_to_client) {
        return;
    }
    end_connection(transport, true, __func__);
}

void brivane_transport_loopback_disconnect_from_server(void* context) {
    loopback* transport = static_cast<loopback*>(context);
    if (!transport) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to disconnect from server because the transport is not valid");
        return;
    }
    if (!transport->connected_to_server) {
        return;
    }
    end_connection(transport, false, __func__);
}

void brivane_transport_loopback_send(int32_t client_index, const uint8_t* data, uint64_t bytes, void* context) {
    loopback* transport = static_cast<loopback*>(context);
    if (!transport) {
        BRIVANE_ASSERT(transport);
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to send packet because transport is not valid");
        return;
    }
    if (!transport->endpoint) {
        return;
    }
    if (!transport->connected_to_server && !(transport->connected_to_client && client_index == 0)) {
        return;
    }
    BRIVANE_ASSERT(transport->endpoint->endpoint == transport);
    BRIVANE_ASSERT(( transport->connected_to_client && transport->endpoint->connected_to_server ) ||
                   ( transport->connected_to_server && transport->endpoint->connected_to_client ));
    brivane_transport_event event = {};
    event.type = BRIVANE_TRANSPORT_EVENT_TYPE_PACKET;
    event.data = data;
    event.bytes = bytes;
    brivane_transport_loopback_queue_event(transport->endpoint, event);
}

void brivane_transport_loopback_stop_server(void* context) {
    loopback* transport = static_cast<loopback*>(context);
    if (!transport) {
        BRIVANE_ASSERT(transport);
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to stop server because transport is not valid");
        return;
    }
    if (!transport->server_started) {
        return;
    }
    if (transport->connected_to_client) {
        brivane_transport_loopback_disconnect_client(0, transport);
        BRIVANE_ASSERT(!transport->connected_to_client);
    }
    // Drops this side's own DISCONNECTED too; the peer's stays queued for it.
    brivane_transport_loopback_clear_events(transport);
    transport->server_started = 0;
}

int32_t brivane_transport_loopback_start_server(void* context) {
    loopback* transport = static_cast<loopback*>(context);
    if (!transport) {
        BRIVANE_ASSERT(transport);
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to start server because transport is not valid");
        return 0;
    }
    if (transport->server_started) {
        brivane_transport_loopback_stop_server(transport);
        BRIVANE_ASSERT(!transport->server_started);
    }
    BRIVANE_ASSERT(!transport->connected_to_client);
    if (transport->connected_to_server) {
        brivane_transport_loopback_disconnect_from_server(transport);
        BRIVANE_ASSERT(!transport->connected_to_server);
    }
    transport->server_started = 1;
    return 1;
}
