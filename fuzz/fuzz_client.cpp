// Feeds arbitrary server messages on every channel into a connected client: join answers and
// reliable messages on channel 0, updates on 1 and 3, raw packets on 2, between frames of the
// client's run calls, while it loads or waits for a scene or not. Whatever the bytes, the client
// never reaches the assertion hook (the hook here stops the run), never crashes or overreads, and a
// client that gave up is cleanly reset. The set-up and the record format are in
// client_fuzz_world.h; the seed corpus holds real server messages for that set-up.
#include "client_fuzz_world.h"
#include "fuzz_support.h"

#include <stddef.h>
#include <stdint.h>

namespace {

void check_client(const brivane_client* client) {
    brivane_fuzz::check(client->latest_snapshot_index >= 0 && client->latest_snapshot_index < client->snapshot_count,
                        "ring index in range");
    brivane_fuzz::check(
        client->packet_latency_count >= 0 && client->packet_latency_count <= BRIVANE_CLIENT_PACKET_LATENCY_SAMPLES,
        "round-trip samples in range");
    if (client->connection_state == BRIVANE_CONNECTION_STATE_DISCONNECTED) {
        brivane_fuzz::check(client->baseline_id == -1 && client->local_players[0].state == 0 &&
                                !brivane_frame_dbl_valid(client->estimated_server_frame),
                            "a disconnected client is reset");
    }
}

client_test::ClientHarness& world_of_the_run() {
    static client_test::ClientHarness* world = [] {
        brivane_set_log_function(brivane_fuzz::quiet_log);
        brivane_set_assert_function(brivane_fuzz::abort_on_assert);
        return brivane_fuzz::make_client_fuzz_world().release();
    }();
    brivane_fuzz::check(world != nullptr, "set-up");
    return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    client_test::ClientHarness* world = &world_of_the_run();
    brivane_fuzz::check(brivane_fuzz::client_fuzz_prime(*world), "a new connection");
    brivane_fuzz::for_each_record(data, size, [world](uint8_t flags, const uint8_t* bytes, size_t length) {
        brivane_fuzz::client_fuzz_record(*world, flags, bytes, length);
        check_client(world->client);
    });
    world->frames(2);
    check_client(world->client);
    world->forget();
    return 0;
}
