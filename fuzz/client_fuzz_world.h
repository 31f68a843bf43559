// The connected client that fuzz_client feeds, shared with the tool that writes its seed corpus
// from real server messages: a client joined as player 1 (local player 0) against the fake server
// of the client tests, holding a full baseline (frame 10, id 0) and deltas up to frame 16, with a
// mover it predicts (entity 0), a crate (entity 1) and measured round trips. Everything runs on the
// manual clock, so the same set-up gives the same state every time.
//
// Fuzz input: records of one byte of flags, a 16-bit little-endian length and that many bytes (a
// short last record takes what is left). Flag bits 0-1 pick the channel the server sends the bytes
// on (0 reliable, 1 update, 2 raw, 3 baseline); bit 2 then runs one frame; bit 3 makes that frame
// a long one (a quarter second); bits 4-5 set the client's loading flag (bit 4) and scene (bit 5,
// scene 1) before it. Empty records only run the frame.
#ifndef BRIVANE_FUZZ_CLIENT_WORLD_H
#define BRIVANE_FUZZ_CLIENT_WORLD_H

#include "client_fixture.h"

#include <stdint.h>

#include <memory>

namespace brivane_fuzz {

const uint8_t kClientRecordChannel = 3;
const uint8_t kClientRecordFrame = 4;
const uint8_t kClientRecordLongFrame = 8;
const uint8_t kClientRecordLoading = 16;
const uint8_t kClientRecordScene = 32;
const int32_t kClientFuzzNewestFrame = 16;

inline client_test::HarnessOptions client_fuzz_options() {
    client_test::HarnessOptions options;
    options.limits.max_entities = 8;
    options.limits.max_events = 4;
    options.limits.max_players = 4;
    options.limits.snapshot_size_bytes = 512;
    options.configure = [](brivane_shared_configuration* s, brivane_client_configuration*) {
        s->delta_compression_history_milliseconds = 200;  // a ring of 12
    };
    return options;
}

// The harness with the server's world in it; NULL when a step of the set-up failed. Made once: each
// input then starts from a new connection (client_fuzz_prime).
inline std::unique_ptr<client_test::ClientHarness> make_client_fuzz_world() {
    auto h = std::make_unique<client_test::ClientHarness>(client_fuzz_options());
    if (!h->client) {
        return nullptr;
    }
    brivane_test::TestGame& game = h->server_game;
    const int32_t mover = game.spawn(&h->server_simulation, brivane_test::TestGame::kMover, 1, 100, 200);
    game.spawn(&h->server_simulation, brivane_test::TestGame::kCrate, -1, 5);
    if (mover != 0) {
        return nullptr;
    }
    brivane_player_mask_set(&h->server_simulation.entity_prediction_masks[mover], 1);
    return h;
}

// Drops whatever connection there was and makes the primed one; 0 when a step failed.
inline int client_fuzz_prime(client_test::ClientHarness& h) {
    // The client's goodbye frees the server's slot (a client that gave up sent it already).
    brivane_client_disconnect(h.client);
    brivane_client_set_loading(h.client, 0);  // set after a disconnect, these would carry over
    brivane_client_set_scene(h.client, -1);
    h.frame();
    h.forget();
    h.failures = 0;
    if (!h.connect() || !h.join(1)) {
        return 0;
    }
    h.send_baseline(10, 0);
    h.frame();
    h.echo_delay = 3;
    h.serve(kClientFuzzNewestFrame - 10);
    // What the prime kept goes now, so that an input frees all it allocates.
    h.forget();
    return h.failures == 0 && h.state() == BRIVANE_CONNECTION_STATE_CONNECTED &&
           h.client->snapshots[h.client->latest_snapshot_index].frame.raw_value == kClientFuzzNewestFrame;
}

// One record: the bytes on the channel the flags pick (empty bytes send nothing), then the frame.
inline void client_fuzz_record(client_test::ClientHarness& h, uint8_t flags, const uint8_t* bytes, size_t length) {
    if (length > 0) {
        brivane_yojimbo_server_send_message(h.server, 0, flags & kClientRecordChannel, bytes, length);
    }
    if (flags & kClientRecordFrame) {
        brivane_client_set_loading(h.client, (flags & kClientRecordLoading) ? 1 : 0);
        brivane_client_set_scene(h.client, (flags & kClientRecordScene) ? 1 : -1);
        h.frame((flags & kClientRecordLongFrame) ? 0.25f : -1.0f);
    }
}

}  // namespace brivane_fuzz

#endif
