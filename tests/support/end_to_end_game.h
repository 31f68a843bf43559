// The main example's arena (example_game.h: pawns walked by their players' inputs, bots, drones,
// shots, pings and news, raw packets) grown for the end-to-end tests: a server with any number of
// client slots, whose every joined player also gets a drone of its own that only that player is
// sent, which keeps the replay chunks it hands over and the world of every frame, and can run the
// test's code inside each frame; clients that keep raw packets in order and the time they showed
// when they first predicted each frame. Uses only the public interface; the tests drive the clock.
#ifndef BRIVANE_END_TO_END_GAME_H
#define BRIVANE_END_TO_END_GAME_H

#include "../../examples/example_game.h"
#include "brivane.h"

#include <math.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <vector>

namespace end_to_end {

using example::Body;
using example::Stream;
using Bodies = std::vector<Body>;

const int32_t kTickRate = example::kTickRate;
const float kFrameSeconds = 1.0f / float(kTickRate);

inline int32_t frame_of_milliseconds(double milliseconds) { return int32_t(lround(milliseconds * kTickRate / 1000.0)); }

// Each frame's world as the server simulated it (the state after the frame).
struct History {
    std::map<int32_t, Bodies> worlds;

    // Whether `body`, shown for slot `index` at `milliseconds` (a time rounded to the millisecond),
    // lies where the server had it then: inside the box of its recorded positions in the frames
    // around that time, each of which holds the same kind of body there.
    bool holds(int32_t index, const Body& body, int32_t milliseconds) const {
        const int32_t first = int32_t(floor((milliseconds - 0.5) * kTickRate / 1000.0));
        const int32_t last = int32_t(ceil((milliseconds + 0.5) * kTickRate / 1000.0));
        int32_t low_x = INT32_MAX, high_x = INT32_MIN, low_y = INT32_MAX, high_y = INT32_MIN;
        for (int32_t frame = first; frame <= last; ++frame) {
            const auto world = worlds.find(frame);
            if (world == worlds.end()) {
                continue;
            }
            const Body& recorded = world->second[size_t(index)];
            if (!recorded.alive || recorded.type != body.type) {
                return false;
            }
            low_x = recorded.x < low_x ? recorded.x : low_x;
            high_x = recorded.x > high_x ? recorded.x : high_x;
            low_y = recorded.y < low_y ? recorded.y : low_y;
            high_y = recorded.y > high_y ? recorded.y : high_y;
        }
        return low_x <= body.x && body.x <= high_x && low_y <= body.y && body.y <= high_y;
    }
};

struct StoredChunk {
    std::vector<uint8_t> bytes;
    brivane_replay_chunk record;  // its data points into bytes
};

// The side that owns a world, found from the world (the user_data of the shared callbacks).
template <typename Side>
std::map<const example::Peer*, Side*>& owners() {
    static std::map<const example::Peer*, Side*> sides;
    return sides;
}
template <typename Side>
Side* owner_of(void* user_data) {
    return owners<Side>().at(static_cast<const example::Peer*>(user_data));
}

class Server : public example::ServerGame {
public:
    std::vector<Stream> raws;         // per client slot, in order
    std::vector<int32_t> own_drones;  // per player: the drone routed to that player alone, -1 none
    std::vector<StoredChunk> chunks;
    History history;
    // Runs at the end of every simulated frame, inside simulate_frame_function.
    std::function<void(brivane_simulation*)> on_frame;

    Server() {
        verbose = false;
        owners<Server>()[&peer] = this;
    }
    ~Server() {
        destroy();
        owners<Server>().erase(&peer);
    }

    static Server* of(void* user_data) { return static_cast<Server*>(static_cast<example::ServerGame*>(user_data)); }

    // A started server with `max_clients` client slots, its bots and drones.
    bool create(brivane_registry* registry, const brivane_transport& transport, int32_t max_clients, int32_t bots,
                int32_t drones) {
        raws.assign(size_t(max_clients), Stream());
        own_drones.assign(size_t(example::kMaxPlayers), -1);
        adjust_configuration = [this](brivane_server_configuration* c) {
            joined = c->player_joined_function;
            left = c->player_left_function;
            c->player_joined_function = [](int32_t player, void* u) {
                Server* self = of(u);
                self->joined(player, u);
                const int32_t drone = self->spawn(example::kDrone, player, player * 30000, example::kArena / 4);
                brivane_server_send_entity_to_no_players(self->server, drone);
                brivane_server_send_entity_to_player(self->server, drone, player, 1);
                self->own_drones[size_t(player)] = drone;
            };
            c->player_left_function = [](int32_t player, void* u) {
                Server* self = of(u);
                self->left(player, u);
                if (self->own_drones[size_t(player)] >= 0) {
                    brivane_simulation_destroy_entity(self->peer.simulation, self->own_drones[size_t(player)]);
                    self->own_drones[size_t(player)] = -1;
                }
            };
            c->raw_packet_received_function = [](int32_t slot, const uint8_t* data, uint64_t size, void* u) -> int32_t {
                uint32_t sequence = 0;
                if (example::read_raw(data, size, &sequence)) {
                    of(u)->raws[size_t(slot)].take(sequence);
                } else {
                    of(u)->raw_damaged++;
                }
                return 1;
            };
            c->replay_chunk_written_function = [](const brivane_replay_chunk* chunk, void* u) {
                StoredChunk stored;
                stored.bytes.assign(chunk->data, chunk->data + chunk->size);
                stored.record = *chunk;
                of(u)->chunks.push_back(stored);
            };
        };
        return ServerGame::create(registry, transport, bots, drones, [max_clients](brivane_shared_configuration* s) {
            s->max_clients = max_clients;
            s->simulate_frame_function = [](brivane_simulation* simulation, void* user_data) {
                example::simulate_frame(simulation, user_data);
                Server* self = owner_of<Server>(user_data);
                if (self->on_frame) {
                    self->on_frame(simulation);
                }
            };
        });
    }

    // One game frame, and the world it left kept.
    void run(int32_t frame, float seconds, bool sending) {
        ServerGame::run(frame, seconds, sending);
        history.worlds[frame_of_milliseconds(brivane_server_get_time_milliseconds(server))] = peer.bodies;
    }

    // The replay chunks handed over, in order of their index.
    std::vector<brivane_replay_chunk> replay() {
        std::vector<brivane_replay_chunk> records;
        for (StoredChunk& chunk : chunks) {
            chunk.record.data = chunk.bytes.data();
            records.push_back(chunk.record);
        }
        return records;
    }

private:
    void (*joined)(int32_t, void*) = nullptr;
    void (*left)(int32_t, void*) = nullptr;
};

class Client : public example::ClientGame {
public:
    Stream raws;  // from the server, in order
    // The replay this client plays back, by chunk index, as a game keeps it.
    std::vector<brivane_replay_chunk> replay_chunks;
    // Per predicted frame: the time at which the remote world was shown when that frame was first
    // predicted (milliseconds): the time the player saw when it acted.
    std::map<int32_t, int32_t> shown_when_predicted;

    Client() {
        verbose = false;
        owners<Client>()[&peer] = this;
    }
    ~Client() {
        destroy();
        owners<Client>().erase(&peer);
    }

    static Client* of(void* user_data) { return static_cast<Client*>(static_cast<example::ClientGame*>(user_data)); }

    // `adjust` has the last word on the client configuration.
    bool create(brivane_registry* registry, const brivane_transport& transport, int32_t max_clients,
                const std::function<void(brivane_client_configuration*)>& adjust = {}) {
        adjust_configuration = [adjust](brivane_client_configuration* c) {
            c->raw_packet_received_function = [](const uint8_t* data, uint64_t size, void* u) -> int32_t {
                uint32_t sequence = 0;
                if (example::read_raw(data, size, &sequence)) {
                    of(u)->raws.take(sequence);
                } else {
                    of(u)->raw_damaged++;
                }
                return 1;
            };
            c->replay_chunk_request_function = [](brivane_replay_chunk* chunk, void* u) {
                const std::vector<brivane_replay_chunk>& chunks = of(u)->replay_chunks;
                if (chunk->chunk_index >= 0 && size_t(chunk->chunk_index) < chunks.size()) {
                    *chunk = chunks[size_t(chunk->chunk_index)];
                }
            };
            if (adjust) {
                adjust(c);
            }
        };
        return ClientGame::create(registry, transport, false, [max_clients](brivane_shared_configuration* s) {
            s->max_clients = max_clients;
            s->simulate_frame_function = [](brivane_simulation* simulation, void* user_data) {
                Client* self = owner_of<Client>(user_data);
                const int32_t own = self->peer.find_pawn(self->peer.own_player);
                if (own >= 0 && brivane_simulation_get_frame_type(simulation) == BRIVANE_FRAME_TYPE_PREDICTED) {
                    const int32_t frame =
                        frame_of_milliseconds(brivane_simulation_get_entity_time_milliseconds(simulation, own));
                    self->shown_when_predicted.emplace(frame, self->shown_time());
                }
                example::simulate_frame(simulation, user_data);
            };
        });
    }

    // The time at which the remote world is shown: that of a body this side does not simulate.
    int32_t shown_time() {
        for (size_t i = 0; i < peer.bodies.size(); ++i) {
            if (peer.bodies[i].alive && !brivane_simulation_is_entity_simulated(peer.simulation, int32_t(i))) {
                return brivane_simulation_get_entity_time_milliseconds(peer.simulation, int32_t(i));
            }
        }
        return -1;
    }
};

}  // namespace end_to_end

#endif
