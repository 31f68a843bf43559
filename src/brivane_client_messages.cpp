// What the server sends the client, and the client's own send path.
//
// The formats are those of brivane_message.cpp. Everything read here comes from the network: a
// message that cannot be what the server writes is malformed (logged, and the caller disconnects);
// one that is merely stale (older than what the client holds, or against a base it no longer
// holds) is dropped without a word. Deltas go into the snapshot ring, one slot per server send
// counted from the newest; a full snapshot goes to the baseline slot outside the ring.
#include "brivane_client.h"

#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "brivane_frame.h"
#include "brivane_log.h"
#include "brivane_message.h"
#include "brivane_server.h"
#include "brivane_snapshot_delta.h"

namespace {

// Round trips above this are not believed (one absurd echo would hold the clocks for 100 samples).
const float kMaxRoundTripSeconds = 10.0f;
// Half the 32-bit range: an unsigned difference at or above it is read as negative. A clock at
// 1000 ms minus an echo of 1005 wraps to 0xFFFFFFFB, so the echo lies 5 ms ahead.
const uint32_t kTimestampAhead = 0x80000000u;

// A size for a "%u" of a refusal: beyond 32 bits it reads as the largest (never as its low bits).
unsigned printable_size(uint64_t size) { return static_cast<unsigned>(size > UINT32_MAX ? UINT32_MAX : size); }

// The 0 is the handlers' failure value, so `return malformed(...)` logs and refuses in one step.
// The text goes through "%s", so a percent sign in it is printed as it stands.
int malformed(const char* text) {
    brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "%s", text);
    return 0;
}

// Returns 0 only for a response that cannot be read or that repeats a player already held. A
// refused join is a valid answer and returns 1, so the connection stays up.
int handle_join_response(brivane_client* client, brivane_bitreader* bitreader) {
    const brivane_shared_configuration* configuration = &client->shared_configuration;
    int32_t local = -1;
    int32_t result = 0;
    if (!brivane_message_read_local_player_index(bitreader, configuration, &local) ||
        !brivane_message_read_join_result(bitreader, &result)) {
        return 0;
    }
    brivane_local_player* local_player = &client->local_players[local];
    // The state is tested before the rest of the message is read: an answer nobody waits for is
    // dropped, and the connection is kept.
    if (local_player->state != BRIVANE_LOCAL_PLAYER_STATE_PENDING) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Aborting player join for local player %d because there is no player join request pending", local);
        return 1;
    }
    const brivane_client_configuration* client_configuration = &client->client_configuration;
    if (result == BRIVANE_PLAYER_JOIN_RESULT_SUCCESS) {
        int32_t player_index = -1;
        if (!brivane_message_read_player_index(bitreader, configuration, &player_index)) {
            return 0;
        }
        // One player cannot be two local players.
        if (brivane_client_get_local_player_index(client, player_index) >= 0) {
            return malformed("Bad packet: player join response names a player another local player holds");
        }
        // State and index are stored before the callback, so the game sees the joined player from
        // inside it. The callback may also reset the client, so nothing is written to the local
        // player afterwards.
        local_player->state = BRIVANE_LOCAL_PLAYER_STATE_JOINED;
        local_player->player_index = player_index;
        if (client_configuration->player_join_result_function) {
            client_configuration->player_join_result_function(local, player_index, result,
                                                              client_configuration->user_data);
        }
        return 1;
    }
    if (result == BRIVANE_PLAYER_JOIN_RESULT_ALREADY_PENDING) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Player join failed for local player %d because there is already a player join request pending",
                    local);
    } else if (result == BRIVANE_PLAYER_JOIN_RESULT_MAXIMUM_PLAYERS) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Player join failed for local player %d because there the server has reached the maximum number "
                    "of players",
                    local);
    } else {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Player join failed for local player %d because there the server returned error code %d from "
                    "game code",
                    local, result);
    }
    // Leaving PENDING before the callback means that a second answer to the same request is
    // dropped by the check above. The callback gets -1 as the player index on every refusal.
    local_player->state = BRIVANE_LOCAL_PLAYER_STATE_NONE;
    if (client_configuration->player_join_result_function) {
        client_configuration->player_join_result_function(local, -1, result, client_configuration->user_data);
    }
    return 1;
}

// Reads only the local player and the message type. The game's callback then reads the payload
// straight from the same bitreader, and a 0 from it counts as a malformed message, which ends the
// connection.
int handle_reliable_message(brivane_client* client, brivane_bitreader* bitreader) {
    int32_t local = -1;
    if (!brivane_message_read_local_player_index(bitreader, &client->shared_configuration, &local)) {
        return 0;
    }
    // A message for a local player that is not joined is skipped without an error, its payload
    // unread.
    if (client->local_players[local].state != BRIVANE_LOCAL_PLAYER_STATE_JOINED) {
        return 1;
    }
    int32_t message_type = -1;
    if (!brivane_message_read_reliable_message_type(bitreader, &client->shared_configuration, &message_type)) {
        return 0;
    }
    const brivane_client_configuration* client_configuration = &client->client_configuration;
    if (!client_configuration->reliable_message_received_function) {
        return 1;
    }
    return client_configuration->reliable_message_received_function(local, message_type, bitreader,
                                                                    client_configuration->user_data)
               ? 1
               : 0;
}

// The round trip of an update's echo in milliseconds; 0 with the message logged for an echo that
// lies ahead of the client's own clock.
int round_trip_milliseconds(brivane_client* client, uint32_t echo, uint32_t* milliseconds) {
    *milliseconds = 0;
    // An echo of 0 stands for no measurement: it passes with 0 ms here, and record_round_trip
    // skips it.
    if (echo == 0) {
        return 1;
    }
    // Unsigned subtraction stays right when the millisecond counter wraps: a clock at 5 and an
    // echo of 0xFFFFFFFB give 10 ms.
    uint32_t rtt = static_cast<uint32_t>((client->time - client->creation_time) / 1000u) - echo;
    if (rtt >= kTimestampAhead) {
        // client->time is set once per brivane_client_run_input and may lag behind the echo, so
        // the clock is read again before the message is refused. With client->time at 1000 ms, an
        // echo of 1003 and a clock now at 1004, the second difference is 1: the echo is accepted,
        // and the round trip counts as 0.
        rtt = static_cast<uint32_t>((brivane_client_now(client) - client->creation_time) / 1000u) - echo;
        if (rtt >= kTimestampAhead) {
            return malformed("Bad packet: invalid timestamp");
        }
        rtt = 0;
    }
    *milliseconds = rtt;
    return 1;
}

void record_round_trip(brivane_client* client, uint32_t echo, uint32_t milliseconds) {
    // Updates sent before the last hitch, large delta or interruption say nothing of the network.
    if (echo == 0 || client->creation_time + static_cast<uint64_t>(echo) * 1000u < client->last_hitch_time) {
        return;
    }
    float seconds = static_cast<float>(milliseconds) / 1000.0f;
    // A longer round trip is held at the limit and still recorded: 25000 ms enters as 10 s.
    if (seconds > kMaxRoundTripSeconds) {
        seconds = kMaxRoundTripSeconds;
    }
    // The index moves before the write, so it names the newest sample. Once the array is full,
    // each new sample replaces the oldest and the count stays at its maximum.
    client->packet_latency_index = (client->packet_latency_index + 1) % BRIVANE_CLIENT_PACKET_LATENCY_SAMPLES;
    client->packet_latencies[client->packet_latency_index] = seconds;
    if (client->packet_latency_count < BRIVANE_CLIENT_PACKET_LATENCY_SAMPLES) {
        client->packet_latency_count++;
    }
}

// Attaches the validator when serialization validation is on and the in-process server kept the
// profile of this update: 1 attached, 0 not.
int attach_validator(brivane_client* client, brivane_bitreader* bitreader, brivane_frame_int target_frame,
                     brivane_frame_int base_frame, int32_t baseline_id) {
    if (!(client->shared_configuration.debug_flags & BRIVANE_DEBUG_FLAGS_SERIALIZATION_VALIDATION)) {
        return 0;
    }
    brivane_server* server = brivane_yojimbo_client_get_server(client->yojimbo_client);
    if (!server) {
        return 0;
    }
    // The three keys must be those the server stored the profile under. If it has none for them,
    // the update is read without validation.
    const brivane_bitwriter_profile* profile =
        brivane_server_get_outgoing_profile(server, target_frame, base_frame, baseline_id);
    if (!profile) {
        return 0;
    }
    brivane_bitwriter_profile_validator_reset(&client->bitwriter_profile_validator, bitreader, profile);
    return 1;
}

// Moves the newest slot forward to `slot`, emptying the slots passed over; from an empty ring the
// walk goes once around.
void advance_ring(brivane_client* client, int32_t slot) {
    // Adding snapshot_count keeps the dividend from going negative, as % would keep the sign. With
    // 8 slots, the newest at 6 and `slot` at 1, the result is 3 steps: 7 and 0 are emptied and 1
    // becomes the newest.
    int32_t steps = (slot - client->latest_snapshot_index + client->snapshot_count) % client->snapshot_count;
    if (steps == 0) {
        steps = client->snapshot_count;
    }
    for (int32_t k = 0; k < steps; ++k) {
        client->latest_snapshot_index = (client->latest_snapshot_index + 1) % client->snapshot_count;
        // The target slot already holds the snapshot just read, so it must not be reset.
        if (client->latest_snapshot_index != slot) {
            brivane_snapshot_reset(&client->snapshots[client->latest_snapshot_index]);
        }
    }
}

}  // namespace

// Drains the channels in index order. Only a message its handler refused gives 0; a lost
// connection or a client reset by a callback ends the call with 1.
int brivane_client_receive_messages(brivane_client* client) {
    BRIVANE_CHECK(client, 0);
    const uint32_t resets = client->reset_count;
    for (int32_t channel = 0; channel < BRIVANE_YOJIMBO_CHANNEL_COUNT; ++channel) {
        // Reliable messages stay unread in the connection layer while the client loads; the other
        // channels are still drained. The flag is tested once, before the channel's first message.
        if (channel == BRIVANE_YOJIMBO_CHANNEL_RELIABLE && client->loading) {
            continue;
        }
        for (;;) {
            if (brivane_yojimbo_client_connection_state(client->yojimbo_client) != BRIVANE_CONNECTION_STATE_CONNECTED) {
                return 1;
            }
            brivane_yojimbo_message* message = brivane_yojimbo_client_receive_message(client->yojimbo_client, channel);
            if (!message) {
                break;
            }
            const int handled = brivane_client_handle_message(client, channel, message);
            // A callback that reset the client took the connection, and its messages, with it.
            if (client->reset_count != resets) {
                return 1;
            }
            // The release comes before the test of `handled`, so a refused message is given back
            // as well. The data the handler read belongs to the message and must not be used after
            // this.
            brivane_yojimbo_client_release_message(client->yojimbo_client, message);
            client->last_receive_time = brivane_client_now(client);
            if (!handled) {
                brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                            "Disconnecting from server due to malformed message");
                return 0;
            }
        }
    }
    return 1;
}

// Raw packets reach the game's callback just as they arrived, with no decompression and no message
// type. On the other channels the type read from the message, not the channel, picks the handler.
int brivane_client_handle_message(brivane_client* client, int32_t channel, brivane_yojimbo_message* message) {
    BRIVANE_CHECK(client, 0);
    BRIVANE_CHECK(message, 0);
    const uint8_t* data = brivane_yojimbo_message_get_data(message);
    uint64_t size = brivane_yojimbo_message_get_size(message);
    const brivane_client_configuration* client_configuration = &client->client_configuration;
    if (channel == BRIVANE_YOJIMBO_CHANNEL_RAW) {
        if (client_configuration->raw_packet_received_function &&
            !client_configuration->raw_packet_received_function(data, size, client_configuration->user_data)) {
            return malformed("Client failed to process raw packet");
        }
        return 1;
    }
    // `data` and `size` are passed by address because decompression can change both, so the
    // bitreader must be set up after this call.
    if (!brivane_message_decompress(&client->shared_configuration, -1, client->packet_decompression_buffer, &data,
                                    &size)) {
        return 0;
    }
    brivane_bitreader bitreader;
    brivane_message_reader_init(&bitreader, data, size, &client->shared_configuration);
    int32_t message_type = -1;
    if (!brivane_message_read_type(&bitreader, &message_type)) {
        return 0;
    }
    switch (message_type) {
        case BRIVANE_MESSAGE_TYPE_PLAYER_JOIN:
            return handle_join_response(client, &bitreader);
        case BRIVANE_MESSAGE_TYPE_RELIABLE_MESSAGE:
            return handle_reliable_message(client, &bitreader);
        case BRIVANE_MESSAGE_TYPE_UPDATE:
            return brivane_client_handle_message_update(client, &bitreader);
        // An unknown type is refused like a malformed message, and the caller disconnects.
        default:
            return 0;
    }
}

// The fields must be read in exactly this order, since each read starts where the last one ended.
// The newest slot, the baseline id, the latency samples and the received server frame change only
// after the snapshot has been read and validated, so a dropped or refused update leaves them
// alone.
int brivane_client_handle_message_update(brivane_client* client, brivane_bitreader* bitreader) {
    BRIVANE_CHECK(client, 0);
    BRIVANE_CHECK(bitreader, 0);
    const brivane_shared_configuration* configuration = &client->shared_configuration;
    const int32_t ticks_per_send = configuration->ticks_per_server_send;
    brivane_frame_int target_frame = {-1};
    if (!brivane_message_read_frame(bitreader, &target_frame)) {
        return 0;
    }
    if (!brivane_frame_int_valid(target_frame)) {
        return malformed("Bad packet: invalid frame");
    }
    brivane_server_update_header header;
    header.target_frame = target_frame;
    if (!brivane_message_read_sub_frame_time(bitreader, configuration, &header.sub_frame_time)) {
        return 0;
    }
    // Unlike the target frame, an invalid input frame is accepted; it just leaves
    // buffered_remote_inputs as it was.
    if (!brivane_message_read_frame(bitreader, &header.input_frame) ||
        !brivane_message_read_uint32(bitreader, &header.timestamp_echo)) {
        return 0;
    }
    uint32_t round_trip = 0;
    // Worked out early so that a bad echo refuses the message before any snapshot is touched, but
    // recorded only once a delta is accepted. Stale updates and full snapshots add no sample.
    if (!round_trip_milliseconds(client, header.timestamp_echo, &round_trip)) {
        return 0;
    }
    // This runs before the staleness tests, so updates dropped further down still have their
    // string data read. The base selector behind it can't be reached otherwise.
    if (!brivane_simulation_read_string_pool_string(&client->simulation, bitreader)) {
        return malformed("Failed to read string pools delta");
    }
    brivane_update_base_selector selector;
    if (!brivane_message_read_base_selector(bitreader, &selector)) {
        return 0;
    }
    // A delta goes to the slot of its frame, which must be newer than the newest; a full snapshot
    // is taken whatever the ring holds (a refreshed baseline is older than the ring's deltas).
    const brivane_snapshot* latest = &client->snapshots[client->latest_snapshot_index];
    // With an empty ring there is no frame to count from, and the first delta goes into the newest
    // slot itself.
    int32_t slot = client->latest_snapshot_index;
    if (selector.base != BRIVANE_UPDATE_BASE_NONE && brivane_frame_int_valid(latest->frame)) {
        // With 3 ticks per send and the newest frame at 120, target 129 is 3 sends ahead. Targets
        // 122 and 118 both divide to 0, as integer division cuts toward zero, and are dropped
        // along with older ones.
        const int32_t sends_ahead = brivane_frame_int_diff(target_frame, latest->frame) / ticks_per_send;
        if (sends_ahead < 1) {
            return 1;
        }
        slot = brivane_client_ring_index(client, sends_ahead);
    }
    const brivane_snapshot* base = nullptr;
    brivane_snapshot* target = &client->snapshots[slot];
    brivane_frame_int profile_base_frame = {-1};
    int32_t profile_baseline_id = -1;
    switch (selector.base) {
        case BRIVANE_UPDATE_BASE_BASELINE:
            // client->baseline_id is itself negative while no baseline is held, so without this
            // test a negative id could match it and the delta would be read against an empty
            // baseline.
            if (selector.baseline_id < 0) {
                return malformed("Bad packet: delta against no baseline");
            }
            if (selector.baseline_id != client->baseline_id) {
                return 1;
            }
            base = &client->baseline_snapshot;
            // The in-process server keeps the profile of a baseline-relative update under the
            // baseline's frame and id.
            profile_base_frame = base->frame;
            profile_baseline_id = selector.baseline_id;
            break;
        case BRIVANE_UPDATE_BASE_SNAPSHOT: {
            if (!brivane_frame_int_valid(latest->frame)) {
                return malformed("Bad packet: delta without valid snapshot");
            }
            // With 3 ticks per send and the newest frame at 120, base 114 is 2 sends ago and base
            // 123 gives -1, which is refused. Base 121 divides to 0 and passes here, but fails the
            // exact frame comparison below.
            const int32_t sends_ago = brivane_frame_int_diff(latest->frame, selector.base_frame) / ticks_per_send;
            if (sends_ago < 0) {
                return malformed("Bad packet: delta ahead of most recent");
            }
            // Beyond the ring's length the index would wrap onto a slot of a newer frame.
            if (sends_ago >= client->snapshot_count) {
                return 1;
            }
            // The slot may have been emptied or hold another frame, so its frame must match
            // exactly. With 8 slots, a base 5 sends ago and a target 3 sends ahead share one slot.
            const brivane_snapshot* held = &client->snapshots[brivane_client_ring_index(client, -sends_ago)];
            // A base in the slot the delta goes to would be overwritten while it is read.
            if (held->frame.raw_value != selector.base_frame.raw_value || held == target) {
                return 1;
            }
            base = held;
            profile_base_frame = selector.base_frame;
            break;
        }
        default:
            if (selector.baseline_id < 0) {
                return malformed("Bad packet: full snapshot without baseline id");
            }
            // `base` stays null, which marks the full snapshot for the steps below; no ring slot
            // is written.
            target = &client->baseline_snapshot;
            profile_baseline_id = selector.baseline_id;
            break;
    }
    // Nothing between here and the detach below returns, so the validator never stays attached to
    // a bitreader whose message is finished. A baseline delta is looked up by frame and id, a
    // snapshot delta by its base frame with id -1, and a full snapshot by its id with base frame
    // -1.
    const int validating = attach_validator(client, bitreader, target_frame, profile_base_frame, profile_baseline_id);
    uint32_t delta_flags = 0;
    if (configuration->feature_flags & BRIVANE_FEATURE_FLAGS_DORMANCY) {
        delta_flags |= BRIVANE_SNAPSHOT_DELTA_FLAGS_DORMANCY;
    }
    // Only deltas are read with the inputs flag; a full snapshot is read without it. The flags
    // must agree with those the server wrote with.
    if (base) {
        delta_flags |= BRIVANE_SNAPSHOT_DELTA_FLAGS_INPUTS;
    }
    const int read = brivane_snapshot_read_delta(target, bitreader, target_frame, base, delta_flags);
    // A validator that vanished from the bitreader during the read signals a mismatch. This is
    // worked out before the reset below, so that detaching it is not taken for one.
    const int mismatch = validating && !bitreader->validator;
    if (validating && bitreader->validator) {
        brivane_bitwriter_profile_validator_reset(&client->bitwriter_profile_validator, nullptr, nullptr);
    }
    if (!read) {
        return malformed("Failed to read snapshot delta");
    }
    if (mismatch) {
        return malformed("Validation failed");
    }
    // The id is taken over only now that the snapshot is complete. From here on deltas against
    // this id are accepted, and brivane_client_send_message_update starts sending once the id is
    // no longer negative.
    if (!base) {
        client->baseline_id = selector.baseline_id;
        return 1;
    }
    // Must follow the read, because the base may lie in a slot that is passed over: with 8 slots
    // and a target 3 sends ahead, a base 6 sends ago sits 2 slots ahead and would be emptied. The
    // emptied slots also keep ack_mask from reporting frames that never came.
    advance_ring(client, slot);
    record_round_trip(client, header.timestamp_echo, round_trip);
    if (brivane_frame_int_valid(header.input_frame)) {
        // Input frame 126 against target frame 120 gives 6; the value is negative when the inputs
        // lag behind the server.
        client->buffered_remote_inputs = brivane_frame_int_diff(header.input_frame, target_frame);
    }
    // The sub-frame time is a fraction of a frame: 25 units, if a frame had 100, turn frame 120
    // into 120.25.
    client->latest_received_server_frame =
        brivane_frame_dbl_add(brivane_frame_int_to_dbl(target_frame),
                              static_cast<double>(header.sub_frame_time) /
                                  static_cast<double>(brivane_message_sub_frame_units(configuration)));
    return 1;
}

// Compression may change `data` and `size`, so the size is tested after it. A closed connection
// gives 0 here, which is why brivane_client_send_message_update tests the connection first:
// brivane_client_run_input disconnects when that call fails.
int brivane_client_send_message(brivane_client* client, int32_t channel, const uint8_t* data, uint64_t size) {
    BRIVANE_CHECK(client, 0);
    if (!brivane_message_compress(&client->shared_configuration, -1, client->packet_compression_buffer, &data, &size)) {
        return 0;
    }
    // The connection layer takes messages only while it is connected, and only with bytes in them.
    if (size == 0 ||
        brivane_yojimbo_client_connection_state(client->yojimbo_client) != BRIVANE_CONNECTION_STATE_CONNECTED) {
        return 0;
    }
    return brivane_yojimbo_client_send_message(client->yojimbo_client, channel, data, size) ? 1 : 0;
}

// Builds the message in packet_buffer, which the client update also uses, so it must be handed on
// before anything else is written there. 0 means that nothing was sent.
int32_t brivane_client_send_reliable_message(brivane_client* client, int32_t local_player_index, int32_t message_type,
                                             const uint8_t* data, uint64_t size) {
    BRIVANE_CHECK(client, 0);
    BRIVANE_CHECK(local_player_index >= 0 && local_player_index < client->shared_configuration.max_local_players, 0);
    if (client->local_players[local_player_index].state != BRIVANE_LOCAL_PLAYER_STATE_JOINED) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to send reliable message for local player %d because it has not joined",
                    local_player_index);
        return 0;
    }
    if (size > BRIVANE_MESSAGE_MAX_PAYLOAD_SIZE) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to send reliable message for local player %d because its size (%u) exceeds the maximum "
                    "supported size (%u)",
                    local_player_index, printable_size(size),
                    static_cast<unsigned>(BRIVANE_MESSAGE_MAX_PAYLOAD_SIZE));
        return 0;
    }
    brivane_bitwriter bitwriter;
    brivane_message_writer_init(&bitwriter, client->packet_buffer, &client->shared_configuration);
    // A null `data` is allowed only for an empty payload.
    if ((size > 0 && !data) || !brivane_message_write_reliable_message(&bitwriter, &client->shared_configuration,
                                                                       local_player_index, message_type, data, size)) {
        return 0;
    }
    // Bits still held in the writer must reach packet_buffer before it is sent.
    brivane_bitwriter_flush(&bitwriter);
    return brivane_client_send_message(client, BRIVANE_YOJIMBO_CHANNEL_RELIABLE, client->packet_buffer,
                                       brivane_bitwriter_get_length_bytes(&bitwriter));
}

// Sends the bytes without a header or compression, as the raw branch of
// brivane_client_handle_message expects them.
int32_t brivane_client_send_raw_packet(brivane_client* client, const uint8_t* data, uint64_t size) {
    if (!client) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Client failed to send raw packet because the specified client is invalid");
        return 0;
    }
    if (!data) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Client failed to send raw packet because the specified packet buffer is invalid");
        return 0;
    }
    if (size > BRIVANE_MESSAGE_MAX_PAYLOAD_SIZE) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Client failed to send raw packet because its size (%u) exceeds the maximum supported size (%u)",
                    printable_size(size),
                    static_cast<unsigned>(BRIVANE_MESSAGE_MAX_PAYLOAD_SIZE));
        return 0;
    }
    // With nothing to send, no connection or a replay running, the call succeeds without sending.
    // The null check comes first, so a null buffer fails even with size 0.
    if (size == 0 || client->connection_state != BRIVANE_CONNECTION_STATE_CONNECTED ||
        brivane_client_replay_active(client)) {
        return 1;
    }
    // The client can still count as connected after the connection layer has dropped, until
    // brivane_client_run_input notices; in that gap the call fails.
    if (brivane_yojimbo_client_connection_state(client->yojimbo_client) != BRIVANE_CONNECTION_STATE_CONNECTED) {
        return 0;
    }
    return brivane_yojimbo_client_send_message(client->yojimbo_client, BRIVANE_YOJIMBO_CHANNEL_RAW, data, size) ? 1 : 0;
}
