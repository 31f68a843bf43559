// The manual clock of the end-to-end tests, one step per game frame, each frame's time to the
// microsecond (a second of frames is a whole second), and a game of the arena over the network
// shim on that clock. The clock drives the library's monotonic clock, an internal seam, so only
// unit tests use these.
#ifndef BRIVANE_END_TO_END_SESSION_H
#define BRIVANE_END_TO_END_SESSION_H

#include "brivane_platform.h"
#include "end_to_end_game.h"
#include "network_shim.h"

#include <math.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <vector>

namespace end_to_end {

struct FrameClock {
    static const int64_t kStart = 10 * 1000 * 1000;  // well after 0, so that timestamps are not 0
    int32_t frame = 0;

    FrameClock() { set(); }
    ~FrameClock() { brivane_platform_set_manual_clock(0, 0); }
    FrameClock(const FrameClock&) = delete;
    FrameClock& operator=(const FrameClock&) = delete;

    int64_t now() const { return kStart + int64_t(llround(frame * 1e6 / kTickRate)); }
    void set() const { brivane_platform_set_manual_clock(1, now()); }
    void next() {
        ++frame;
        set();
    }
    std::function<uint64_t()> source() const {
        return [this] { return uint64_t(now()); };
    }
};

// A server of the arena and its clients over the shim, stepped a frame at a time.
struct ShimGame {
    FrameClock clock;
    brivane_shim::NetworkShim shim;
    brivane_registry* registry = nullptr;
    Server server;
    std::vector<std::unique_ptr<Client>> clients;

    explicit ShimGame(uint64_t seed) : shim(seed, clock.source()) {
        brivane_init();
        registry = example::make_registry();
    }
    ~ShimGame() {
        clients.clear();
        server.destroy();
        brivane_registry_destroy(registry);
        brivane_shutdown();
    }
    ShimGame(const ShimGame&) = delete;
    ShimGame& operator=(const ShimGame&) = delete;

    // A client connecting through `transport` (by default the shim's record of the next client
    // slot); NULL when it cannot be made.
    Client* add_client(const std::function<void(brivane_client_configuration*)>& adjust = {},
                       const brivane_transport* transport = nullptr) {
        clients.emplace_back(new Client());
        const brivane_transport record = transport ? *transport : shim.client_record(int32_t(clients.size() - 1));
        if (!clients.back()->create(registry, record, server.shared.max_clients, adjust)) {
            return nullptr;
        }
        brivane_client_connect(clients.back()->client);
        return clients.back().get();
    }
    void step(bool sending = true) {
        clock.next();
        server.run(clock.frame, kFrameSeconds, sending);
        for (std::unique_ptr<Client>& client : clients) {
            client->run(clock.frame, kFrameSeconds, sending);
        }
    }
};

}  // namespace end_to_end

#endif
