// The client's configuration, creation, reset and destruction, connecting and disconnecting, the
// interrupted rule, the loading flag and scene, join requests, and the answers the client gives
// its simulation.
//
// Everything the client will ever need is allocated at creation; a creation that fails part-way
// frees what it made and returns NULL. Every way into DISCONNECTED goes through
// brivane_client_reset, which counts resets: a game callback may disconnect (or even reconnect)
// the client from inside a run call, and the loops that call the game compare the count to stop
// working on a world that is gone.
#include "brivane_client.h"

#include "brivane_bitwriter.h"
#include "brivane_frame.h"
#include "brivane_log.h"
#include "brivane_message.h"
#include "brivane_platform.h"
#include "brivane_player_mask.h"
#include "brivane_registry.h"
#include "brivane_server.h"
#include "brivane_shared_configuration.h"

#include <string.h>

namespace {

// Defaults of the client configuration.
const int32_t kDefaultInterruptedTimeoutMilliseconds = 500;
// The numbers here pass the numeric checks of brivane_client_configuration_validate, which wants 0
// <= minimum <= maximum delay (0 <= 0 <= 50), at least one transmission and a prediction limit of
// 0 or more. Keep that true when changing one.
const int32_t kDefaultMinInputDelayMilliseconds = 0;
const int32_t kDefaultMaxInputDelayMilliseconds = 50;
const int32_t kDefaultMaxInputTransmissions = 3;
const int32_t kDefaultMaxPredictedMilliseconds = 100;
// Interpolation pairs two ring snapshots and events compare a snapshot with the one before it.
const int32_t kMinSnapshotCount = 2;

// Frame 0 is a real frame, so "no frame" needs a negative value. The zeroed record of a new client
// would read as frame 0 until brivane_client_reset stores these.
const brivane_frame_dbl kNoFrameDbl = {-1.0};
const brivane_frame_int kNoFrame = {-1};

// ---- what the simulation asks of its client ----

void owner_get_player_mask(brivane_player_mask* player_mask, void* context) {
    const brivane_client* client = static_cast<const brivane_client*>(context);
    // The mask is cleared before the guard below, so a client without a player array answers with
    // an empty mask and not with leftover bits.
    brivane_player_mask_clear_all(player_mask);
    if (!client->local_players) {
        return;
    }
    for (int32_t local = 0; local < client->shared_configuration.max_local_players; ++local) {
        const brivane_local_player* local_player = &client->local_players[local];
        // A pending player still has index -1, and an index at or past max_players has no place in
        // the mask, so both the state and the range are tested before the bit is set.
        if (local_player->state == BRIVANE_LOCAL_PLAYER_STATE_JOINED && local_player->player_index >= 0 &&
            local_player->player_index < client->shared_configuration.max_players) {
            brivane_player_mask_set(player_mask, local_player->player_index);
        }
    }
}

// The return value says whether a replay is active, and the player is written either way: -1 with
// 0, or the stored choice with 1. That choice can itself be -1, the value a reset leaves.
int32_t owner_get_replay_spectated_player(int32_t* player, void* context) {
    const brivane_client* client = static_cast<const brivane_client*>(context);
    if (!brivane_client_replay_active(client)) {
        *player = -1;
        return 0;
    }
    *player = client->replay_spectated_player;
    return 1;
}

brivane_frame_int owner_get_predicted_frame(void* context) {
    return static_cast<const brivane_client*>(context)->predicted_frame;
}

// Both clocks are read from the client at the moment of the call, so a change of either one shows
// at the next question. After a reset both are -1.
void owner_get_clocks(brivane_frame_dbl* interpolation_frame, brivane_frame_dbl* simulation_frame, void* context) {
    const brivane_client* client = static_cast<const brivane_client*>(context);
    *interpolation_frame = client->interpolation_frame;
    *simulation_frame = client->simulation_frame;
}

// ---- creation and destruction ----

// Every part that creation may have made, in the order of destruction; copes with a client that
// creation left half-built (every pointer it did not fill is NULL, every record zero).
void destroy_parts(brivane_client* client) {
    // The simulation goes first because its owner callbacks point back into this client. Should it
    // ask anything while shutting down, the local players and clocks are still there.
    brivane_simulation_shutdown(&client->simulation);
    if (client->yojimbo_client) {
        brivane_yojimbo_client_destroy(client->yojimbo_client);
        client->yojimbo_client = nullptr;
    }
    if (client->snapshots) {
        // snapshot_count was stored before create_parts ran, so this loop covers the whole array
        // even if creation stopped at one of its snapshots. The records after that one are still
        // zero, and shutdown has to accept them.
        for (int32_t i = client->snapshot_count - 1; i >= 0; --i) {
            brivane_snapshot_shutdown(&client->snapshots[i]);
        }
        brivane_free_and_clear(&client->snapshots);
    }
    brivane_snapshot_shutdown(&client->render_snapshots[1]);
    brivane_snapshot_shutdown(&client->render_snapshots[0]);
    brivane_bitwriter_profile_validator_shutdown(&client->bitwriter_profile_validator);
    brivane_free_and_clear(&client->packet_decompression_buffer);
    brivane_free_and_clear(&client->packet_compression_buffer);
    brivane_free_and_clear(&client->packet_buffer);
    if (client->local_players) {
        // The array is freed only after each player's saved inputs, since the records that lead to
        // them live inside it.
        for (int32_t local = client->shared_configuration.max_local_players - 1; local >= 0; --local) {
            brivane_local_player* local_player = &client->local_players[local];
            local_player->state = BRIVANE_LOCAL_PLAYER_STATE_NONE;
            local_player->player_index = -1;
            brivane_saved_inputs_shutdown(&local_player->saved_inputs);
        }
        brivane_free_and_clear(&client->local_players);
    }
    brivane_snapshot_shutdown(&client->baseline_snapshot);
}

// The three packet buffers share one size, so a packet that fits the plain buffer has equal room
// in the compression and decompression buffers.
int allocate_buffer(uint8_t** buffer, const brivane_shared_configuration* configuration, const char* expression) {
    return brivane_alloc_array(buffer, configuration->max_packet_size_bytes, expression, "brivane_client_create");
}

// Steps 3 to 9 of creation; 0 at the first part that could not be made.
int create_parts(brivane_client* client) {
    // This points at the client's own copy of the configuration, not at the caller's. A part that
    // keeps the pointer can use it as long as the client lives.
    const brivane_shared_configuration* configuration = &client->shared_configuration;
    if (!brivane_snapshot_init(&client->baseline_snapshot, configuration)) {
        return 0;
    }
    if (!brivane_alloc_array(&client->local_players, configuration->max_local_players, "client->local_players",
                             "brivane_client_create")) {
        return 0;
    }
    const int32_t saved_input_count = brivane_shared_configuration_get_saved_input_count(configuration);
    for (int32_t local = 0; local < configuration->max_local_players; ++local) {
        brivane_local_player* local_player = &client->local_players[local];
        // The state and index are set before the saved inputs are made, so even a player whose
        // inputs fail below is a proper empty slot.
        local_player->state = BRIVANE_LOCAL_PLAYER_STATE_NONE;
        local_player->player_index = -1;
        brivane_saved_inputs_init(&local_player->saved_inputs, saved_input_count, configuration);
        // The init call gives no result to test, so a failed allocation is recognised by its
        // capacity: less than one saved input means creation stops here.
        if (local_player->saved_inputs.capacity < 1) {
            return 0;
        }
    }
    // The compression and decompression buffers are made only if the configuration has the
    // matching function; otherwise their pointers stay NULL. Code that uses one of them must test
    // the same function first.
    if (!allocate_buffer(&client->packet_buffer, configuration, "client->packet_buffer") ||
        (configuration->packet_compress_function &&
         !allocate_buffer(&client->packet_compression_buffer, configuration, "client->packet_compression_buffer")) ||
        (configuration->packet_decompress_function &&
         !allocate_buffer(&client->packet_decompression_buffer, configuration,
                          "client->packet_decompression_buffer"))) {
        return 0;
    }
    brivane_bitwriter_profile_validator_init(&client->bitwriter_profile_validator);
    if (!brivane_snapshot_init(&client->render_snapshots[0], configuration) ||
        !brivane_snapshot_init(&client->render_snapshots[1], configuration)) {
        return 0;
    }
    if (!brivane_alloc_array(&client->snapshots, client->snapshot_count, "client->snapshots",
                             "brivane_client_create")) {
        return 0;
    }
    for (int32_t i = 0; i < client->snapshot_count; ++i) {
        if (!brivane_snapshot_init(&client->snapshots[i], configuration)) {
            return 0;
        }
    }
    // The owner record is how the simulation reaches its client without knowing its type. The
    // context is the client's address, which the four callbacks cast back, so the client must stay
    // where it was allocated.
    brivane_simulation_owner owner = {};
    owner.get_player_mask = owner_get_player_mask;
    owner.get_replay_spectated_player = owner_get_replay_spectated_player;
    owner.get_predicted_frame = owner_get_predicted_frame;
    owner.get_clocks = owner_get_clocks;
    owner.context = client;
    if (!brivane_simulation_init_client(&client->simulation, configuration, &owner)) {
        return 0;
    }
    // The transport is made last because it receives the client itself: by now every buffer,
    // snapshot and player it could reach through that pointer exists.
    client->yojimbo_client =
        brivane_yojimbo_client_create(client, configuration, client->client_configuration.network_simulation_enabled);
    if (!client->yojimbo_client) {
        brivane_assert("client->yojimbo_client", "brivane_client_create", __FILE__, __LINE__);
        return 0;
    }
    return 1;
}

// The fixed 0 lets a validator log and fail in one return statement. The text goes through "%s" so
// that a percent sign in it is printed and not read as a format.
int log_invalid(const char* text) {
    brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "%s", text);
    return 0;
}

// A chunk index of 0 is a loaded chunk to brivane_client_replay_active, so the -1 must follow the
// memset. The reader is left on no data, so it no longer points into the old chunk.
void reset_replay_chunk(brivane_client* client) {
    memset(&client->replay_chunk, 0, sizeof(client->replay_chunk));
    client->replay_chunk.chunk_index = -1;
    brivane_bitreader_init(&client->replay_bitreader, nullptr, 0);
}

}  // namespace

// ---- configuration ----

void brivane_client_configuration_get_default(brivane_client_configuration* client_configuration) {
    BRIVANE_CHECK(client_configuration, );
    // Clearing the record also clears the callbacks. The result is therefore not yet valid: the
    // game must still set the three event functions and input_sample_function before creation
    // accepts it.
    memset(client_configuration, 0, sizeof(*client_configuration));
    client_configuration->connection_interrupted_timeout_milliseconds = kDefaultInterruptedTimeoutMilliseconds;
    client_configuration->min_input_delay_before_prediction_milliseconds = kDefaultMinInputDelayMilliseconds;
    client_configuration->max_input_delay_before_prediction_milliseconds = kDefaultMaxInputDelayMilliseconds;
    client_configuration->max_input_transmissions = kDefaultMaxInputTransmissions;
    client_configuration->max_predicted_milliseconds = kDefaultMaxPredictedMilliseconds;
    client_configuration->network_simulation_enabled = 0;
}

// The checks stop at the first failure, so a configuration with several errors reports them one
// per attempt. Nothing is modified; the result is 1 for valid and 0 otherwise.
int brivane_client_configuration_validate(const brivane_client_configuration* client_configuration) {
    if (!client_configuration) {
        brivane_assert("client_configuration", __func__, __FILE__, __LINE__);
        return log_invalid("Client configuration must be non-null");
    }
    const brivane_client_configuration* c = client_configuration;
    if (!c->event_canceled_function) {
        return log_invalid("event_canceled_function must be specified");
    }
    if (!c->event_confirmed_function) {
        return log_invalid("event_confirmed_function must be specified");
    }
    if (!c->event_predicted_function) {
        return log_invalid("event_predicted_function must be specified");
    }
    if (!c->input_sample_function) {
        return log_invalid("input_sample_function must be specified");
    }
    if (c->min_input_delay_before_prediction_milliseconds < 0) {
        return log_invalid("min_input_delay_before_prediction_milliseconds must be 0 or greater");
    }
    // Equal limits are allowed and give a fixed delay. Raising only the minimum to 60 over the
    // default maximum of 50 fails here. As the minimum is already known to be 0 or more, this also
    // rules out a negative maximum.
    if (c->max_input_delay_before_prediction_milliseconds < c->min_input_delay_before_prediction_milliseconds) {
        return log_invalid(
            "max_input_delay_before_prediction_milliseconds must be greater than or equal to "
            "min_input_delay_before_prediction_milliseconds");
    }
    // Zero is refused here, while the prediction limit below accepts it.
    if (c->max_input_transmissions <= 0) {
        return log_invalid("max_input_transmissions must be greater than 0");
    }
    if (c->max_predicted_milliseconds < 0) {
        return log_invalid("max_predicted_milliseconds must be 0 or greater");
    }
    return 1;
}

// ---- creation, reset, destruction ----

brivane_client* brivane_client_create(const brivane_shared_configuration* shared_configuration,
                                      const brivane_client_configuration* client_configuration) {
    // Both configurations and the snapshot count are checked before anything is allocated, so
    // these early returns have nothing to free.
    if (!brivane_shared_configuration_validate(shared_configuration) ||
        !brivane_client_configuration_validate(client_configuration)) {
        return nullptr;
    }
    const int32_t snapshot_count = brivane_shared_configuration_get_saved_snapshot_count(shared_configuration);
    // Besides serving interpolation, the minimum keeps the divisor in brivane_client_ring_index
    // from being zero.
    if (snapshot_count < kMinSnapshotCount) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "delta_compression_history_milliseconds must span at least %d server sends on a client",
                    kMinSnapshotCount);
        return nullptr;
    }
    brivane_client* client = static_cast<brivane_client*>(brivane_alloc(sizeof(brivane_client)));
    if (!client) {
        return nullptr;
    }
    // destroy_parts relies on this: a part that creation did not reach must read as NULL or zero,
    // not as whatever the allocation held.
    memset(static_cast<void*>(client), 0, sizeof(*client));
    client->client_configuration = *client_configuration;
    // One reading feeds all three times, so the transport's clock, which counts from
    // creation_time, starts near 0, and client->time is a lower bound that brivane_client_now can
    // compare with from the first call.
    const uint64_t now = static_cast<uint64_t>(brivane_platform_monotonic_microseconds());
    client->creation_time = now;
    client->last_hitch_time = now;
    client->time = now;
    // create_parts takes its sizes from these two fields, so they must be filled before it runs.
    client->shared_configuration = *shared_configuration;
    client->snapshot_count = snapshot_count;
    if (!create_parts(client)) {
        destroy_parts(client);
        brivane_free(client);
        return nullptr;
    }
    // Replaces the zeros by the real starting values, such as -1 for the frames and the scene, and
    // points the render snapshots at their records. It also counts as the first reset, so
    // reset_count is 1 in a new client.
    brivane_client_reset(client);
    return client;
}

// The record is freed after its parts, because the simulation and the transport both hold its
// address.
void brivane_client_destroy(brivane_client* client) {
    BRIVANE_CHECK(client, );
    destroy_parts(client);
    brivane_free(client);
}

// Returns the client to its state after creation but keeps what outlives a connection: both
// configurations, the allocations, the transport, the creation time and client->time. It does not
// tell the transport, so a live connection must be closed first, as
// brivane_client_force_disconnect does. The client must be fully created, since the loops below
// use its arrays without testing them.
void brivane_client_reset(brivane_client* client) {
    BRIVANE_CHECK(client, );
    brivane_simulation_reset(&client->simulation);
    client->pending_delta_seconds = -1.0f;
    client->real_delta_seconds_mean = 0.0f;
    client->real_delta_seconds_mean_square = 0.0f;
    client->input_frame = kNoFrameDbl;
    client->interpolation_frame = kNoFrameDbl;
    client->last_receive_time = 0;
    client->last_send_time = 0;
    client->latest_received_server_frame = kNoFrameDbl;
    // These pointers lead into the client's own record. A bytewise copy of a client would
    // therefore still point at the snapshots of the first one.
    client->current_render_snapshot = &client->render_snapshots[0];
    client->previous_render_snapshot = &client->render_snapshots[1];
    client->estimated_server_frame = kNoFrameDbl;
    client->simulation_frame = kNoFrameDbl;
    client->baseline_id = -1;
    client->buffered_remote_inputs = 0;
    client->connection_state = BRIVANE_CONNECTION_STATE_DISCONNECTED;
    client->input_time_scale = 1.0f;
    client->instant_replay_playing = 0;
    client->instant_replay_slot_index = -1;
    client->interpolation_time_scale = 1.0f;
    client->last_simulated_frame = kNoFrame;
    client->confirmed_frame = kNoFrame;
    client->latest_snapshot_index = 0;
    client->loading = 0;
    client->render_interpolation = 1;
    // Together with the chunk index of -1 from reset_replay_chunk, this ends a replay:
    // brivane_client_replay_active tests both for 0 or more.
    client->replay_seek_chunk_index = -1;
    client->replay_seek_time = -1;
    client->replay_spectated_player = -1;
    client->packet_latency_count = 0;
    client->packet_latency_index = 0;
    client->scene = -1;
    client->simulation_time_scale = 1.0f;
    client->predicted_frame = kNoFrame;
    reset_replay_chunk(client);
    brivane_snapshot_reset(&client->baseline_snapshot);
    brivane_snapshot_reset(&client->render_snapshots[0]);
    brivane_snapshot_reset(&client->render_snapshots[1]);
    for (int32_t local = 0; local < client->shared_configuration.max_local_players; ++local) {
        brivane_local_player* local_player = &client->local_players[local];
        local_player->state = BRIVANE_LOCAL_PLAYER_STATE_NONE;
        local_player->player_index = -1;
        brivane_saved_inputs_reset(&local_player->saved_inputs);
    }
    for (int32_t i = 0; i < client->snapshot_count; ++i) {
        brivane_snapshot_reset(&client->snapshots[i]);
    }
    // The count carries on over resets and is not cleared with the rest. If it restarted, a loop
    // that saved it before a callback could find the same number after a disconnect and reconnect
    // and carry on with the old world.
    client->reset_count++;
}

// ---- connecting ----

void brivane_client_force_disconnect(brivane_client* client) {
    // A second disconnect does nothing: no log line, no call to the transport and no new reset
    // count, so a loop comparing the count is not stopped without cause.
    if (client->connection_state == BRIVANE_CONNECTION_STATE_DISCONNECTED) {
        return;
    }
    brivane_log(BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE, "Disconnecting");
    // The transport has its own connection state, which the reset does not touch, so it is told
    // separately.
    brivane_yojimbo_client_disconnect(client->yojimbo_client);
    brivane_client_reset(client);
}

// Connecting while not disconnected is reported under the name of the public function that was
// called. If the assertion hook returns, the old connection is dropped, so the caller can go on
// from DISCONNECTED in either case.
void brivane_client_disconnect_first(brivane_client* client, const char* function) {
    if (client->connection_state != BRIVANE_CONNECTION_STATE_DISCONNECTED) {
        brivane_assert("client->connection_state == BRIVANE_CONNECTION_STATE_DISCONNECTED", function, __FILE__,
                       __LINE__);
        brivane_client_force_disconnect(client);
    }
}

// Returns 0 so that a failing step can log, disconnect and report failure in one statement. The
// world has been reset when this returns, so the caller must not go on with values it read from it
// earlier.
int brivane_client_fatal(brivane_client* client, const char* text) {
    brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "%s", text);
    brivane_client_force_disconnect(client);
    return 0;
}

namespace {

// Steps 1 to 3 of both connects.
void begin_connect(brivane_client* client, const char* function) {
    brivane_client_disconnect_first(client, function);
    brivane_log(BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE, "Initiating connection");
    // This must follow the disconnect above, whose reset would overwrite it, and precede the
    // transport's connect. brivane_client_advance_connection promotes a client only from
    // CONNECTING.
    client->connection_state = BRIVANE_CONNECTION_STATE_CONNECTING;
}

}  // namespace

void brivane_client_connect(brivane_client* client) {
    BRIVANE_CHECK(client, );
    begin_connect(client, __func__);
    brivane_yojimbo_client_connect(client->yojimbo_client);
}

// A loopback client also starts in CONNECTING and becomes CONNECTED in
// brivane_client_advance_connection, so the game sees the same states as over a network.
void brivane_client_connect_loopback(brivane_client* client, brivane_server* server) {
    BRIVANE_CHECK(client, );
    BRIVANE_CHECK(server, );
    begin_connect(client, __func__);
    brivane_yojimbo_client_connect_loopback(client->yojimbo_client, server, server->yojimbo_server);
}

// NULL is accepted silently here, unlike in the connect functions, so a shutdown path can call
// this without knowing whether a client was made.
void brivane_client_disconnect(brivane_client* client) {
    if (!client) {
        return;
    }
    brivane_client_force_disconnect(client);
}

// This is the client's own state, not the transport's. The transport may have finished connecting
// while this still says CONNECTING, until the next brivane_client_advance_connection.
brivane_connection_state brivane_client_get_connection_state(brivane_client* client) {
    BRIVANE_CHECK(client, BRIVANE_CONNECTION_STATE_DISCONNECTED);
    return static_cast<brivane_connection_state>(client->connection_state);
}

int32_t brivane_client_is_connection_interrupted(brivane_client* client) {
    if (!client) {
        return 0;
    }
    const brivane_snapshot* latest = &client->snapshots[client->latest_snapshot_index];
    // A timeout below 1 switches the rule off. The frame test below matters after a reset:
    // last_receive_time is then 0, and the whole clock reading would count as silence for a client
    // that has no snapshot yet.
    const int32_t timeout_milliseconds = client->client_configuration.connection_interrupted_timeout_milliseconds;
    // A replay needs no server, so its silence interrupts nothing.
    if (!brivane_frame_int_valid(latest->frame) || timeout_milliseconds < 1 || brivane_client_replay_active(client) ||
        brivane_yojimbo_client_is_loopback(client->yojimbo_client)) {
        return 0;
    }
    const uint64_t now = brivane_client_now(client);
    // The times are unsigned, so a receive time later than now would wrap to an enormous silence;
    // it counts as 0 instead. With the default timeout of 500 the limit is 500000 microseconds:
    // 499999 gives 0 and 500000 gives 1.
    const uint64_t silence = now >= client->last_receive_time ? now - client->last_receive_time : 0;
    return silence >= static_cast<uint64_t>(timeout_milliseconds) * 1000u ? 1 : 0;
}

int32_t brivane_client_is_loopback(brivane_client* client) {
    if (!client) {
        return 0;
    }
    return brivane_yojimbo_client_is_loopback(client->yojimbo_client);
}

// The result is not below client->time even if the platform clock steps back: that is asserted and
// the stored time returned, so unsigned differences from client->time cannot wrap. It does not
// store the new time; advancing client->time is up to the caller.
uint64_t brivane_client_now(const brivane_client* client) {
    const uint64_t current_time = static_cast<uint64_t>(brivane_platform_monotonic_microseconds());
    if (current_time < client->time) {
        brivane_assert("current_time >= client->time", __func__, __FILE__, __LINE__);
        return client->time;
    }
    return current_time;
}

// The remainder in C++ takes the sign of the dividend, so a step back past slot 0 has to be
// lifted. With 8 snapshots, latest 2 and offset -5, the remainder is -3 and the slot 5; offset 7
// gives 9 % 8, slot 1. The sum is made in 64 bits so that a large frame difference does not
// overflow.
int32_t brivane_client_ring_index(const brivane_client* client, int64_t offset) {
    const int64_t r = (static_cast<int64_t>(client->latest_snapshot_index) + offset) % client->snapshot_count;
    return static_cast<int32_t>(r < 0 ? r + client->snapshot_count : r);
}

// A seek that has a target chunk but no loaded chunk yet already counts as a replay. Index 0 is a
// real chunk, hence the tests for 0 or more.
int brivane_client_replay_active(const brivane_client* client) {
    return client->connection_state == BRIVANE_CONNECTION_STATE_CONNECTED &&
           (client->replay_chunk.chunk_index >= 0 || client->replay_seek_chunk_index >= 0);
}

// Gives the transport its time in seconds since creation, so 2500000 microseconds become 2.5. The
// difference is unsigned, so now must not lie before creation_time; a value from
// brivane_client_now meets that.
int brivane_client_advance_connection(brivane_client* client, uint64_t now) {
    brivane_yojimbo_client_advance_time(client->yojimbo_client,
                                        static_cast<double>(now - client->creation_time) / 1000000.0);
    brivane_yojimbo_client_receive_packets(client->yojimbo_client);
    // Read after the packets are received, so a connection they complete is seen in the same call.
    // Only the step from CONNECTING to CONNECTED is taken here; the transport's state is returned
    // so that the caller can act on a lost or failed connection.
    const int32_t state = brivane_yojimbo_client_connection_state(client->yojimbo_client);
    if (client->connection_state == BRIVANE_CONNECTION_STATE_CONNECTING &&
        state == BRIVANE_CONNECTION_STATE_CONNECTED) {
        client->connection_state = BRIVANE_CONNECTION_STATE_CONNECTED;
    }
    return state;
}

// ---- join requests ----

int32_t brivane_client_request_player_join(brivane_client* client, const uint8_t* data, uint64_t size) {
    BRIVANE_CHECK(client, -1);
    int32_t local = -1;
    // The lowest free slot is taken. Pending slots are passed over like joined ones, so two
    // requests in a row get different players, and -1 means that every slot is in use.
    for (int32_t i = 0; i < client->shared_configuration.max_local_players; ++i) {
        if (client->local_players[i].state == BRIVANE_LOCAL_PLAYER_STATE_NONE) {
            local = i;
            break;
        }
    }
    if (local < 0) {
        return -1;
    }
    if (data && size > BRIVANE_MESSAGE_MAX_PAYLOAD_SIZE) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to request player join for local player %d because its size (%llu) exceeds the maximum "
                    "supported size (%u)",
                    local, static_cast<unsigned long long>(size),
                    static_cast<unsigned>(BRIVANE_MESSAGE_MAX_PAYLOAD_SIZE));
        return -1;
    }
    // The message is built in the client's shared packet buffer, so it must be sent before
    // anything else writes there.
    brivane_bitwriter bitwriter;
    brivane_message_writer_init(&bitwriter, client->packet_buffer, &client->shared_configuration);
    const uint8_t* payload = size > 0 ? data : nullptr;
    if (brivane_message_write_player_join_request(&bitwriter, &client->shared_configuration, local, payload, size)) {
        brivane_log(BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE, "Requesting player join for local player %d",
                    local);
        // Up to 63 bits can still wait in the writer's scratch word; a message of 20 bits would be
        // there entirely. Without the flush, the buffer would be sent without its last bits.
        brivane_bitwriter_flush(&bitwriter);
        if (brivane_client_send_message(client, BRIVANE_YOJIMBO_CHANNEL_RELIABLE, client->packet_buffer,
                                        brivane_bitwriter_get_length_bytes(&bitwriter))) {
            // The slot is claimed only once the message has been handed over. A failed write or
            // send leaves it free, so the same player can be requested again.
            client->local_players[local].state = BRIVANE_LOCAL_PLAYER_STATE_PENDING;
            return local;
        }
    }
    brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                "Failed to write player join packet for local player %d", local);
    return -1;
}

// ---- loading and scene ----

void brivane_client_set_loading(brivane_client* client, int32_t loading) {
    BRIVANE_CHECK(client, );
    // The value is stored as given and brivane_client_is_loading returns it unchanged. A reset
    // clears it, so a game still loading after a disconnect has to set it again.
    client->loading = loading;
}

int32_t brivane_client_is_loading(brivane_client* client) {
    BRIVANE_CHECK(client, 0);
    return client->loading;
}

void brivane_client_set_scene(brivane_client* client, int32_t scene_index) {
    BRIVANE_CHECK(client, );
    const int32_t scene_count = brivane_registry_scene_count(client->shared_configuration.registry);
    // With three scenes, 2 is accepted and 3 is refused, which leaves the previous scene in place.
    // A negative index is not an error: it means no scene and is stored as -1 whatever its value,
    // so -7 reads back as -1.
    if (scene_index >= scene_count) {
        brivane_assert("scene_index < scene_count", __func__, __FILE__, __LINE__);
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to set client scene because the specified scene index (%d) is not valid", scene_index);
        return;
    }
    client->scene = scene_index < 0 ? -1 : scene_index;
}

int32_t brivane_client_get_scene(brivane_client* client) {
    BRIVANE_CHECK(client, 0);
    return client->scene;
}
