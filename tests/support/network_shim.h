// A network between one server and its clients, for tests and benchmarks: a pair of transport
// records (the server's, and one per client) whose packets wait in queues until their delivery
// time, each direction with its own latency, jitter, loss, duplication and reordering. Time is the
// caller's clock (the manual monotonic clock in tests), randomness a seeded generator, so a run is
// the same every time. Connecting and disconnecting are delivered at once; only packets travel.
//
// Uses only the public interface.
#ifndef BRIVANE_NETWORK_SHIM_H
#define BRIVANE_NETWORK_SHIM_H

#include "brivane.h"

#include <stdint.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace brivane_shim {

// One direction of every client's link.
struct LinkSettings {
    double latency_milliseconds = 0.0;
    double jitter_milliseconds = 0.0;  // each packet waits latency + uniform(-jitter, +jitter), never below 0
    double loss = 0.0;                 // fraction of packets dropped
    double duplicates = 0.0;           // fraction of packets delivered twice (the copy a little later)
    double reorder = 0.0;              // fraction of packets held back by reorder_milliseconds more
    double reorder_milliseconds = 20.0;
};

// Counts of one direction.
struct LinkCounts {
    uint64_t packets = 0;  // handed to send
    uint64_t bytes = 0;
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t delivered = 0;
};

class NetworkShim {
public:
    static const int32_t kMaxClients = 64;

    // `now` gives microseconds; it must never go back.
    NetworkShim(uint64_t seed, std::function<uint64_t()> now) : random_(seed), now_(std::move(now)) {
        for (int32_t i = 0; i < kMaxClients; ++i) {
            clients_[i].shim = this;
            clients_[i].index = i;
        }
    }
    NetworkShim(const NetworkShim&) = delete;
    NetworkShim& operator=(const NetworkShim&) = delete;

    LinkSettings up;    // client to server
    LinkSettings down;  // server to client
    LinkCounts up_counts;
    LinkCounts down_counts;

    // Both directions at once: `round_trip` split evenly.
    void set_round_trip(double round_trip_milliseconds, double jitter_milliseconds = 0.0, double loss = 0.0) {
        up.latency_milliseconds = down.latency_milliseconds = round_trip_milliseconds / 2.0;
        up.jitter_milliseconds = down.jitter_milliseconds = jitter_milliseconds;
        up.loss = down.loss = loss;
    }

    // A record must hold every function; each side's record refuses the other side's role.
    brivane_transport server_record() {
        brivane_transport transport = {};
        transport.connect_to_server = [](void*) -> int32_t { return 0; };
        transport.disconnect_from_server = [](void*) {};
        transport.disconnect_client = [](int32_t client_index, void* context) {
            NetworkShim* shim = static_cast<NetworkShim*>(context);
            if (client_index >= 0 && client_index < kMaxClients && shim->clients_[client_index].connected) {
                shim->clients_[client_index].connected = false;
                shim->clients_[client_index].events.push_back(control(BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED, 0));
                shim->drop_packets(client_index);
            }
        };
        transport.poll = [](void* context) { return static_cast<NetworkShim*>(context)->poll_server(); };
        transport.send = [](int32_t client_index, const uint8_t* data, uint64_t bytes, void* context) {
            NetworkShim* shim = static_cast<NetworkShim*>(context);
            if (client_index >= 0 && client_index < kMaxClients && shim->clients_[client_index].connected) {
                shim->carry(shim->down, shim->down_counts, client_index, false, data, bytes);
            }
        };
        transport.start_server = [](void* context) -> int32_t {
            static_cast<NetworkShim*>(context)->server_started_ = true;
            return 1;
        };
        transport.stop_server = [](void* context) {
            NetworkShim* shim = static_cast<NetworkShim*>(context);
            shim->server_started_ = false;
            for (int32_t i = 0; i < kMaxClients; ++i) {
                if (shim->clients_[i].connected) {
                    shim->clients_[i].connected = false;
                    shim->clients_[i].events.push_back(control(BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED, 0));
                }
            }
            shim->server_events_.clear();
            shim->in_flight_.clear();
        };
        transport.context = this;
        return transport;
    }

    brivane_transport client_record(int32_t client_index) {
        brivane_transport transport = {};
        transport.disconnect_client = [](int32_t, void*) {};
        transport.start_server = [](void*) -> int32_t { return 0; };
        transport.stop_server = [](void*) {};
        transport.connect_to_server = [](void* context) -> int32_t {
            Client* client = static_cast<Client*>(context);
            NetworkShim* shim = client->shim;
            if (!shim->server_started_ || client->connected) {
                return 0;
            }
            client->connected = true;
            client->events.push_back(control(BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED, 0));
            shim->server_events_.push_back(control(BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED, client->index));
            return 1;
        };
        transport.disconnect_from_server = [](void* context) {
            Client* client = static_cast<Client*>(context);
            if (client->connected) {
                client->connected = false;
                client->shim->server_events_.push_back(
                    control(BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED, client->index));
                client->shim->drop_packets(client->index);
            }
        };
        transport.poll = [](void* context) {
            return static_cast<Client*>(context)->shim->poll_client(static_cast<Client*>(context));
        };
        transport.send = [](int32_t, const uint8_t* data, uint64_t bytes, void* context) {
            Client* client = static_cast<Client*>(context);
            if (client->connected) {
                client->shim->carry(client->shim->up, client->shim->up_counts, client->index, true, data, bytes);
            }
        };
        transport.context = &clients_[client_index];
        return transport;
    }

    size_t packets_in_flight() const { return in_flight_.size(); }

private:
    struct Packet {
        uint64_t delivery_time;
        uint64_t order;  // sending order, for equal delivery times
        int32_t client_index;
        bool to_server;
        std::vector<uint8_t> bytes;
    };
    struct Client {
        NetworkShim* shim = nullptr;
        int32_t index = 0;
        bool connected = false;
        std::deque<brivane_transport_event> events;  // control events not yet polled
        std::vector<uint8_t> polled;                 // bytes of the packet polled last
    };

    static brivane_transport_event control(uint32_t type, int32_t client_index) {
        brivane_transport_event event = {};
        event.type = type;
        event.client_index = client_index;
        return event;
    }

    double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(random_); }

    void carry(const LinkSettings& link, LinkCounts& counts, int32_t client_index, bool to_server, const uint8_t* data,
               uint64_t bytes) {
        counts.packets++;
        counts.bytes += bytes;
        if (uniform() < link.loss) {
            counts.dropped++;
            return;
        }
        const int copies = uniform() < link.duplicates ? 2 : 1;
        counts.duplicated += static_cast<uint64_t>(copies - 1);
        for (int copy = 0; copy < copies; ++copy) {
            double delay = link.latency_milliseconds + (uniform() * 2.0 - 1.0) * link.jitter_milliseconds;
            if (uniform() < link.reorder) {
                delay += link.reorder_milliseconds;
            }
            delay += copy;  // a copy a millisecond behind
            const uint64_t wait = delay > 0.0 ? static_cast<uint64_t>(delay * 1000.0) : 0;
            in_flight_.push_back(
                Packet{now_() + wait, order_++, client_index, to_server, std::vector<uint8_t>(data, data + bytes)});
        }
    }

    void drop_packets(int32_t client_index) {
        in_flight_.erase(std::remove_if(in_flight_.begin(), in_flight_.end(),
                                        [client_index](const Packet& p) { return p.client_index == client_index; }),
                         in_flight_.end());
    }

    // The packet due first for the receiver, taken out of the queue; false when none is due.
    bool take_due(bool to_server, int32_t client_index, Packet* out) {
        const uint64_t now = now_();
        auto best = in_flight_.end();
        for (auto it = in_flight_.begin(); it != in_flight_.end(); ++it) {
            if (it->to_server != to_server || (!to_server && it->client_index != client_index) ||
                it->delivery_time > now) {
                continue;
            }
            if (best == in_flight_.end() || it->delivery_time < best->delivery_time ||
                (it->delivery_time == best->delivery_time && it->order < best->order)) {
                best = it;
            }
        }
        if (best == in_flight_.end()) {
            return false;
        }
        *out = std::move(*best);
        in_flight_.erase(best);
        return true;
    }

    brivane_transport_event poll_server() {
        if (!server_events_.empty()) {
            const brivane_transport_event event = server_events_.front();
            server_events_.pop_front();
            return event;
        }
        Packet packet;
        if (!server_started_ || !take_due(true, 0, &packet)) {
            return brivane_transport_event();
        }
        up_counts.delivered++;
        server_polled_ = std::move(packet.bytes);
        brivane_transport_event event = control(BRIVANE_TRANSPORT_EVENT_TYPE_PACKET, packet.client_index);
        event.data = server_polled_.data();
        event.bytes = server_polled_.size();
        return event;
    }

    brivane_transport_event poll_client(Client* client) {
        if (!client->events.empty()) {
            const brivane_transport_event event = client->events.front();
            client->events.pop_front();
            return event;
        }
        Packet packet;
        if (!take_due(false, client->index, &packet)) {
            return brivane_transport_event();
        }
        down_counts.delivered++;
        client->polled = std::move(packet.bytes);
        brivane_transport_event event = control(BRIVANE_TRANSPORT_EVENT_TYPE_PACKET, 0);
        event.data = client->polled.data();
        event.bytes = client->polled.size();
        return event;
    }

    std::mt19937_64 random_;
    std::function<uint64_t()> now_;
    bool server_started_ = false;
    std::deque<brivane_transport_event> server_events_;
    std::vector<uint8_t> server_polled_;
    std::vector<Packet> in_flight_;
    uint64_t order_ = 0;
    Client clients_[kMaxClients];
};

}  // namespace brivane_shim

#endif
