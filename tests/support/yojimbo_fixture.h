// Fixtures for the connection-layer adapter: a transport of the test's own behind a transport
// record, a recorder of the server callbacks, and a server with in-process or transport clients
// driven by a stepped clock. Shared by the adapter's unit tests and its fuzz target.
#ifndef BRIVANE_YOJIMBO_FIXTURE_H
#define BRIVANE_YOJIMBO_FIXTURE_H

#include "brivane_yojimbo.h"

#include <stdint.h>
#include <string.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace yojimbo_test {

// A transport whose events the test scripts and whose calls it records. PACKET events keep their
// bytes here; the polled packet stays valid until the next poll.
struct ScriptedTransport {
    // One scripted event together with the storage for its packet bytes. The event's data pointer
    // is not set while it waits here; poll fills it in once the bytes have reached their final
    // place.
    struct Queued {
        brivane_transport_event event;
        std::vector<uint8_t> bytes;
    };
    std::deque<Queued> events;
    // Backing store of the last non-empty packet handed out by poll, whose event points into this
    // vector. Changing it invalidates that pointer.
    std::vector<uint8_t> polled;
    std::vector<int32_t> disconnected_clients;
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> sent;
    // Returned unchanged by connect_to_server, so set it before the adapter connects.
    int32_t connect_result = 1;
    int connects = 0;
    int disconnects_from_server = 0;
    int polls = 0;
    int starts = 0;
    int stops = 0;

    // Bytes and data stay zero, so a PACKET event queued this way arrives as an empty packet.
    void queue(uint32_t type, int32_t client_index) {
        brivane_transport_event event = {};
        event.type = type;
        event.client_index = client_index;
        events.push_back(Queued{event, {}});
    }
    void queue_packet(int32_t client_index, std::vector<uint8_t> bytes) {
        brivane_transport_event event = {};
        event.type = BRIVANE_TRANSPORT_EVENT_TYPE_PACKET;
        event.client_index = client_index;
        // The size is taken here because the next statement moves the vector away.
        event.bytes = bytes.size();
        events.push_back(Queued{event, std::move(bytes)});
    }
    // Counts connects, disconnects and sends, but not polls, starts or stops: one connect and two
    // sends give 3. Since relay clears the sent list, the total can also drop.
    int calls() const { return connects + disconnects_from_server + int(disconnected_clients.size()) + int(sent.size()); }

    // The callbacks capture nothing, so they convert to plain function pointers and reach their
    // state through context. That is the address of this object, which must therefore neither move
    // nor be destroyed while the record is in use.
    brivane_transport record() {
        brivane_transport transport = {};
        transport.connect_to_server = [](void* context) -> int32_t {
            ScriptedTransport* self = static_cast<ScriptedTransport*>(context);
            self->connects++;
            return self->connect_result;
        };
        transport.disconnect_client = [](int32_t client_index, void* context) {
            static_cast<ScriptedTransport*>(context)->disconnected_clients.push_back(client_index);
        };
        transport.disconnect_from_server = [](void* context) {
            static_cast<ScriptedTransport*>(context)->disconnects_from_server++;
        };
        transport.poll = [](void* context) -> brivane_transport_event {
            ScriptedTransport* self = static_cast<ScriptedTransport*>(context);
            self->polls++;
            if (self->events.empty()) {
                return brivane_transport_event();
            }
            // Moved out first, because pop_front destroys the element.
            Queued queued = std::move(self->events.front());
            self->events.pop_front();
            // An empty packet keeps its null data pointer and leaves the previously polled bytes
            // alone.
            if (queued.event.type == BRIVANE_TRANSPORT_EVENT_TYPE_PACKET && !queued.bytes.empty()) {
                self->polled = std::move(queued.bytes);
                // Set only after the move: queued is a local that ends with this call, while
                // polled lives on in the transport.
                queued.event.data = self->polled.data();
            }
            return queued.event;
        };
        transport.send = [](int32_t client_index, const uint8_t* data, uint64_t bytes, void* context) {
            // Copied, so the record of what was sent does not depend on the caller's buffer after
            // the call.
            static_cast<ScriptedTransport*>(context)->sent.emplace_back(client_index, std::vector<uint8_t>(data, data + bytes));
        };
        transport.start_server = [](void* context) -> int32_t {
            static_cast<ScriptedTransport*>(context)->starts++;
            return 1;
        };
        transport.stop_server = [](void* context) { static_cast<ScriptedTransport*>(context)->stops++; };
        transport.context = this;
        return transport;
    }
};

// Moves what `from` sent into `to` as PACKET events for `client_index`.
inline void relay(ScriptedTransport& from, ScriptedTransport& to, int32_t client_index) {
    // The index each packet was sent to is dropped, so packets for different clients all arrive
    // under client_index.
    for (auto& packet : from.sent) {
        to.queue_packet(client_index, std::move(packet.second));
    }
    // The payloads have been moved from; left in place, the next relay would deliver them again
    // without their bytes.
    from.sent.clear();
}

// What the connection layer told the owning server, as "+slot" and "-slot".
struct ServerEvents {
    std::vector<std::string> events;

    static void connected(brivane_server* server, int32_t client_index) {
        // The server pointer is really the ServerEvents that owner() disguised, so these callbacks
        // work only when owner() was what the adapter received.
        reinterpret_cast<ServerEvents*>(server)->events.push_back("+" + std::to_string(client_index));
    }
    static void disconnected(brivane_server* server, int32_t client_index) {
        reinterpret_cast<ServerEvents*>(server)->events.push_back("-" + std::to_string(client_index));
    }
    brivane_server* owner() { return reinterpret_cast<brivane_server*>(this); }
};

inline std::vector<uint8_t> pattern(size_t bytes, uint32_t seed) {
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        // The i >> 8 term keeps 256-byte blocks from repeating, since i * 7 alone has that period
        // in a byte. With seed 1, byte 0 is 131 and byte 256 is 132. Seeds that differ by a
        // multiple of 256 give the same data.
        data[i] = uint8_t(seed * 131 + i * 7 + (i >> 8));
    }
    return data;
}

inline std::vector<uint8_t> payload(brivane_yojimbo_message* message) {
    const uint8_t* data = brivane_yojimbo_message_get_data(message);
    return std::vector<uint8_t>(data, data + brivane_yojimbo_message_get_size(message));
}

inline std::vector<std::vector<uint8_t>> drain(brivane_yojimbo_client* client, int32_t channel) {
    std::vector<std::vector<uint8_t>> received;
    while (brivane_yojimbo_message* message = brivane_yojimbo_client_receive_message(client, channel)) {
        // Copied before the release, after which the message must not be read.
        received.push_back(payload(message));
        brivane_yojimbo_client_release_message(client, message);
    }
    return received;
}

// The same for one client slot of the server; messages of other slots and channels stay queued.
inline std::vector<std::vector<uint8_t>> drain(brivane_yojimbo_server* server, int32_t client_index, int32_t channel) {
    std::vector<std::vector<uint8_t>> received;
    while (brivane_yojimbo_message* message = brivane_yojimbo_server_receive_message(server, client_index, channel)) {
        received.push_back(payload(message));
        brivane_yojimbo_server_release_message(server, client_index, message);
    }
    return received;
}

}  // namespace yojimbo_test

#endif
