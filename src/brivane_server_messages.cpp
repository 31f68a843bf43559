// What clients send, and the messages the server sends that are not updates: join responses,
// reliable messages and raw packets. The layouts are brivane_message.cpp's.
//
// Every byte here comes from a client and is read as hostile. A message is malformed (the handler
// returns 0 and the run loop disconnects its sender) when a field cannot be read, when its type is
// not one its channel carries (joins and reliable messages travel on channel 0, updates on channel
// 1, raw packets on channel 2, nothing on channel 3), when a game callback refuses it, or when an
// input run holds what no client sends:
//   - an input for a frame not after the update's acknowledged frame F, or more than the saved-input
//     count beyond the simulation's frame (inputs already simulated are read and dropped: a client
//     sends each input several times);
//   - an interpolation frame after the input's own frame;
//   - more entries than the saved-input count, or an input longer than input_size_bytes (or, when
//     that is 0, than one update carries).
// An update that is merely out of date (an older F or timestamp, shrinking string counts, no
// baseline yet) or that acknowledges a frame the server has not sent is ignored; it keeps its
// loading bit.
#include "brivane_server.h"

#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "brivane_frame.h"
#include "brivane_log.h"
#include "brivane_message.h"
#include "brivane_registry.h"
#include "brivane_shared_configuration.h"

#include <string.h>

namespace {

// The acknowledgement mask of an update: the eight sends before the acknowledged one.
constexpr int32_t kAckMaskBits = 8;
// Timestamps are 32-bit milliseconds: one at least half the range behind the stored one is older.
constexpr uint32_t kTimestampHalfRange = 0x80000000u;

const brivane_shared_configuration* configuration_of(const brivane_server* server) {
    return &server->shared_configuration;
}

// A size for a %u in a log line: one past 32 bits shows as the largest, not as its low bits.
unsigned logged_size(uint64_t size) { return static_cast<unsigned>(size > UINT32_MAX ? UINT32_MAX : size); }

// A fixed writer over packet_buffer; the bytes written, flushed, go to the client on the channel.
int send_written(brivane_server* server, brivane_bitwriter* bitwriter, int32_t client_index, int32_t channel) {
    brivane_bitwriter_flush(bitwriter);
    return brivane_server_send_message(server, client_index, channel, server->packet_buffer,
                                       brivane_bitwriter_get_length_bytes(bitwriter));
}

// ---- joins and reliable messages ----

int handle_player_join(brivane_server* server, int32_t client_index, brivane_bitreader* bitreader) {
    int32_t local_player_index = -1;
    if (!brivane_message_read_local_player_index(bitreader, configuration_of(server), &local_player_index)) {
        return 0;
    }
    brivane_client_info* client_info = &server->client_info[client_index];
    const int32_t player_index = client_info->player_indices[local_player_index];
    if (player_index >= 0) {
        brivane_server_send_player_join_response(server, client_index, local_player_index, player_index,
                                                 BRIVANE_PLAYER_JOIN_RESULT_SUCCESS);
        return 1;
    }
    if (client_info->join_pending[local_player_index]) {
        brivane_server_send_player_join_response(server, client_index, local_player_index, -1,
                                                 BRIVANE_PLAYER_JOIN_RESULT_ALREADY_PENDING);
        return 1;
    }
    client_info->join_pending[local_player_index] = 1;
    const brivane_server_configuration* server_configuration = &server->server_configuration;
    if (!server_configuration->player_join_requested_function) {
        brivane_server_complete_player_join(server, client_index, local_player_index, 0);
        return 1;
    }
    return server_configuration->player_join_requested_function(client_index, local_player_index, bitreader,
                                                                server_configuration->user_data) != 0;
}

int handle_reliable_message(brivane_server* server, int32_t client_index, brivane_bitreader* bitreader) {
    int32_t local_player_index = -1;
    if (!brivane_message_read_local_player_index(bitreader, configuration_of(server), &local_player_index)) {
        return 0;
    }
    const int32_t player_index = server->client_info[client_index].player_indices[local_player_index];
    if (player_index < 0) {
        return 1;  // no player there (any more): the rest is not read
    }
    int32_t message_type = -1;
    if (!brivane_message_read_reliable_message_type(bitreader, configuration_of(server), &message_type)) {
        return 0;
    }
    const brivane_server_configuration* server_configuration = &server->server_configuration;
    if (!server_configuration->reliable_message_received_function) {
        return 1;
    }
    return server_configuration->reliable_message_received_function(player_index, message_type, bitreader,
                                                                    server_configuration->user_data) != 0;
}

// ---- client updates ----

// The largest input a client may send, in bits: input_size_bytes when above 0, else what one update
// carries.
uint64_t max_input_bits(const brivane_server* server) {
    const int32_t input_size_bytes = configuration_of(server)->input_size_bytes;
    return static_cast<uint64_t>(input_size_bytes > 0 ? input_size_bytes : BRIVANE_YOJIMBO_MAX_PACKET_SIZE) * 8;
}

// Stores one input of a run as the player's saved input for its frame (the ring keeps only frames
// newer than its newest). 0 when the record's buffer cannot grow to hold it.
int store_input(brivane_player_info* player, brivane_frame_int frame, brivane_frame_dbl interpolation_frame,
                const brivane_bitwriter* input) {
    brivane_bitwriter* record = brivane_saved_inputs_insert(&player->saved_inputs, frame, interpolation_frame);
    if (!record) {
        return 1;
    }
    const uint64_t bits = brivane_bitwriter_get_length(input);
    if (bits > brivane_bitwriter_get_size(record)) {
        brivane_bitwriter_set_size(record, bits);
        if (brivane_bitwriter_get_size(record) < bits) {
            brivane_bitwriter_set_length(record, 0);
            return 0;  // logged by the bit writer
        }
    }
    if (bits > 0) {
        memcpy(brivane_bitwriter_get_data(record), brivane_bitwriter_get_data(input),
               static_cast<size_t>(brivane_bitwriter_get_length_bytes(input)));
    }
    brivane_bitwriter_set_length(record, bits);
    return 1;
}

// One local player's input run of an update that acknowledges `acked_frame`; the inputs go to
// `player` (NULL: the local player has no player, and the run is read and dropped).
int read_input_run(brivane_server* server, brivane_bitreader* bitreader, brivane_frame_int acked_frame,
                   brivane_player_info* player) {
    const brivane_shared_configuration* configuration = configuration_of(server);
    const int32_t saved_input_count = brivane_shared_configuration_get_saved_input_count(configuration);
    const uint64_t input_bits_limit = max_input_bits(server);
    const brivane_frame_int simulation_frame = server->simulation.frame;
    brivane_input_run_reader run_reader;
    brivane_input_run_reader_init(&run_reader, &server->input_bitwriters[0], &server->input_bitwriters[1], acked_frame);
    for (;;) {
        brivane_frame_int frame = {-1};
        brivane_frame_dbl interpolation_frame = {-1.0};
        brivane_bitwriter* input = nullptr;
        const int result =
            brivane_input_run_read_entry(&run_reader, bitreader, configuration, &frame, &interpolation_frame, &input);
        if (result == 2) {
            return 1;
        }
        if (result != 1 || run_reader.entry_count > saved_input_count ||
            brivane_frame_int_diff(frame, acked_frame) <= 0 ||
            brivane_frame_int_diff(frame, simulation_frame) > saved_input_count ||
            (brivane_frame_dbl_valid(interpolation_frame) &&
             brivane_frame_dbl_diff(interpolation_frame, brivane_frame_int_to_dbl(frame)) > 0.0) ||
            brivane_bitwriter_get_length(input) > input_bits_limit) {
            return 0;
        }
        if (player && brivane_frame_int_diff(frame, simulation_frame) > 0 &&
            !store_input(player, frame, interpolation_frame, input)) {
            return 0;
        }
    }
}

// The loopback client acknowledged past these updates: their recorded profiles go.
void drop_acknowledged_profiles(brivane_server* server, brivane_frame_int acked_frame, int32_t acked_baseline_id) {
    brivane_hash_table* profiles = &server->outgoing_profiles;
    for (int32_t index = brivane_hash_table_count(profiles) - 1; index >= 0; --index) {
        brivane_outgoing_profile* entry = static_cast<brivane_outgoing_profile*>(brivane_hash_table_get(profiles, index));
        const bool frame_acknowledged = brivane_frame_int_valid(entry->target_frame) &&
                                        brivane_frame_int_valid(acked_frame) &&
                                        brivane_frame_int_diff(entry->target_frame, acked_frame) <= 0;
        const bool baseline_acknowledged = entry->baseline_id >= 0 && entry->baseline_id <= acked_baseline_id;
        if (frame_acknowledged || baseline_acknowledged) {
            brivane_bitwriter_profile_shutdown(&entry->profile);
            brivane_hash_table_remove_item(profiles, index);
        }
    }
}

// Bit n of the client's mask: the update sent n sends ago arrived. The update acknowledges the send
// of `acked_frame`, and its mask the eight sends before that one.
void record_acknowledgements(brivane_server* server, brivane_client_info* client_info, brivane_frame_int acked_frame,
                             uint32_t ack_mask) {
    const brivane_snapshot* newest = &server->snapshots[server->latest_snapshot_index];
    if (!brivane_frame_int_valid(newest->frame) || !brivane_frame_int_valid(acked_frame)) {
        return;
    }
    const int32_t ticks_per_server_send = configuration_of(server)->ticks_per_server_send;
    const int32_t frames_ago = brivane_frame_int_diff(newest->frame, acked_frame);
    // Only frames that were sent: not ahead of the newest, and on a send frame.
    if (frames_ago < 0 || frames_ago % ticks_per_server_send != 0) {
        return;
    }
    const int32_t ago = frames_ago / ticks_per_server_send;
    brivane_heap_mask_set(&client_info->acked_snapshot_mask, ago);
    for (int32_t bit = 0; bit < kAckMaskBits; ++bit) {
        if (ack_mask & (1u << bit)) {
            brivane_heap_mask_set(&client_info->acked_snapshot_mask, ago + 1 + bit);
        }
    }
}

}  // namespace

int brivane_server_handle_message(brivane_server* server, int32_t client_index, int32_t channel,
                                  brivane_yojimbo_message* message) {
    BRIVANE_CHECK(server, 0);
    BRIVANE_CHECK(client_index >= 0 && client_index < server->shared_configuration.max_clients, 0);
    BRIVANE_CHECK(message, 0);
    const brivane_shared_configuration* configuration = configuration_of(server);
    const uint8_t* data = brivane_yojimbo_message_get_data(message);
    uint64_t size = brivane_yojimbo_message_get_size(message);

    if (channel == BRIVANE_YOJIMBO_CHANNEL_RAW) {
        const brivane_server_configuration* server_configuration = &server->server_configuration;
        if (!server_configuration->raw_packet_received_function) {
            return 1;
        }
        if (!server_configuration->raw_packet_received_function(client_index, data, size,
                                                                server_configuration->user_data)) {
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Server failed to process raw packet");
            return 0;
        }
        return 1;
    }
    // Clients send nothing on the baseline channel.
    if (channel != BRIVANE_YOJIMBO_CHANNEL_RELIABLE && channel != BRIVANE_YOJIMBO_CHANNEL_UPDATE) {
        return 0;
    }
    if (!brivane_message_decompress(configuration, client_index, server->packet_decompression_buffer, &data, &size)) {
        return 0;
    }
    brivane_bitreader bitreader;
    brivane_message_reader_init(&bitreader, data, size, configuration);
    int32_t message_type = -1;
    if (!brivane_message_read_type(&bitreader, &message_type)) {
        return 0;
    }
    const bool reliable_channel = channel == BRIVANE_YOJIMBO_CHANNEL_RELIABLE;
    switch (message_type) {
        case BRIVANE_MESSAGE_TYPE_PLAYER_JOIN:
            return reliable_channel && handle_player_join(server, client_index, &bitreader);
        case BRIVANE_MESSAGE_TYPE_RELIABLE_MESSAGE:
            return reliable_channel && handle_reliable_message(server, client_index, &bitreader);
        case BRIVANE_MESSAGE_TYPE_UPDATE:
            return !reliable_channel && brivane_server_handle_message_update(server, client_index, &bitreader);
        default:
            return 0;
    }
}

int brivane_server_handle_message_update(brivane_server* server, int32_t client_index, brivane_bitreader* bitreader) {
    BRIVANE_CHECK(server, 0);
    BRIVANE_CHECK(client_index >= 0 && client_index < server->shared_configuration.max_clients, 0);
    BRIVANE_CHECK(bitreader, 0);
    const brivane_shared_configuration* configuration = configuration_of(server);
    brivane_client_info* client_info = &server->client_info[client_index];

    int loading = 0;
    if (!brivane_bitreader_read_bit(bitreader, &loading)) {
        return 0;
    }
    client_info->loading = loading;

    brivane_frame_int acked_frame = {-1};
    if (!brivane_message_read_frame(bitreader, &acked_frame)) {
        return 0;
    }
    const bool has_acked_frame = brivane_frame_int_valid(client_info->acked_frame);
    if (has_acked_frame &&
        (!brivane_frame_int_valid(acked_frame) || brivane_frame_int_diff(acked_frame, client_info->acked_frame) < 0)) {
        return 1;  // older than what the client acknowledged before
    }
    if (brivane_frame_int_valid(acked_frame)) {
        const brivane_frame_int newest = server->snapshots[server->latest_snapshot_index].frame;
        if (!brivane_frame_int_valid(newest) || brivane_frame_int_diff(acked_frame, newest) > 0) {
            return 1;  // a frame the server has not sent
        }
    }

    uint32_t timestamp = 0;
    if (!brivane_message_read_uint32(bitreader, &timestamp)) {
        return 0;
    }
    if (has_acked_frame && timestamp - client_info->latest_timestamp >= kTimestampHalfRange) {
        return 1;  // sent before the update already taken
    }

    const int32_t string_pool_count = brivane_registry_string_pools_count(configuration->registry);
    for (int32_t pool = 0; pool < string_pool_count; ++pool) {
        int32_t count = 0;
        if (!brivane_message_read_string_count(bitreader, configuration, pool, &count)) {
            return 0;
        }
        if (count < client_info->known_string_counts[pool]) {
            return 1;
        }
        client_info->known_string_counts[pool] = count;
    }

    int32_t baseline_id = -1;
    if (!brivane_message_read_baseline_id(bitreader, &baseline_id)) {
        return 0;
    }
    if (baseline_id < 0) {
        return 1;  // a client sends updates only once it holds a baseline
    }

    uint32_t ack_mask = 0;
    const bool ack_masks = (configuration->feature_flags & BRIVANE_FEATURE_FLAGS_ACK_MASKS) != 0;
    if (brivane_frame_int_valid(acked_frame)) {
        if (ack_masks && !brivane_message_read_ack_mask(bitreader, &ack_mask)) {
            return 0;
        }
        for (int32_t local_player_index = 0; local_player_index < configuration->max_local_players;
             ++local_player_index) {
            int has_inputs = 0;
            if (!brivane_bitreader_read_bit(bitreader, &has_inputs)) {
                return 0;
            }
            if (!has_inputs) {
                continue;
            }
            const int32_t player_index = client_info->player_indices[local_player_index];
            brivane_player_info* player = player_index >= 0 ? &server->player_info[player_index] : nullptr;
            if (!read_input_run(server, bitreader, acked_frame, player)) {
                return 0;
            }
        }
    }

    if ((configuration->debug_flags & BRIVANE_DEBUG_FLAGS_SERIALIZATION_VALIDATION) &&
        brivane_yojimbo_server_is_loopback_client(server->yojimbo_server, client_index)) {
        drop_acknowledged_profiles(server, acked_frame, baseline_id);
    }
    if (ack_masks) {
        record_acknowledgements(server, client_info, acked_frame, ack_mask);
    }
    client_info->acked_baseline_id = baseline_id;
    client_info->acked_frame = acked_frame;
    client_info->last_receive_time = brivane_server_now(server);
    client_info->latest_timestamp = timestamp;
    return 1;
}

void brivane_server_complete_player_join(brivane_server* server, int32_t client_index, int32_t local_player_index,
                                         uint16_t error_code) {
    BRIVANE_CHECK(server, );
    BRIVANE_CHECK(client_index >= 0 && client_index < server->shared_configuration.max_clients, );
    BRIVANE_CHECK(local_player_index >= 0 && local_player_index < server->shared_configuration.max_local_players, );
    brivane_client_info* client_info = &server->client_info[client_index];
    if (!client_info->join_pending[local_player_index]) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Completing player join for local player %d on client %d failed because there is no player join "
                    "request pending",
                    local_player_index, client_index);
        return;
    }
    client_info->join_pending[local_player_index] = 0;
    if (error_code != 0) {
        brivane_log(BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Rejecting player join for local player %d on client %d because an error was passed from game "
                    "code",
                    local_player_index, client_index);
        brivane_server_send_player_join_response(server, client_index, local_player_index, -1, error_code);
        return;
    }
    int32_t player_index = 0;
    const int32_t max_players = server->shared_configuration.max_players;
    while (player_index < max_players &&
           (server->player_info[player_index].is_bot || server->player_info[player_index].client_index >= 0)) {
        ++player_index;
    }
    if (player_index == max_players) {
        brivane_server_send_player_join_response(server, client_index, local_player_index, -1,
                                                 BRIVANE_PLAYER_JOIN_RESULT_MAXIMUM_PLAYERS);
        return;
    }
    client_info->player_indices[local_player_index] = player_index;
    client_info->requested_spectated_players[local_player_index] = player_index;
    // During the client's instant replay its players spectate the replay's player, when it has one;
    // a player that joins then does too (it must spectate someone: the slot may hold -1 or whom
    // its last owner spectated).
    const bool replay_spectates = brivane_frame_int_valid(client_info->instant_replay_frame) &&
                                  client_info->instant_replay_spectated_player >= 0;
    server->simulation.spectated_players[player_index] =
        replay_spectates ? client_info->instant_replay_spectated_player : player_index;
    brivane_player_info* player = &server->player_info[player_index];
    player->client_index = client_index;
    player->local_player_index = local_player_index;
    brivane_server_send_player_join_response(server, client_index, local_player_index, player_index,
                                             BRIVANE_PLAYER_JOIN_RESULT_SUCCESS);
    const brivane_server_configuration* server_configuration = &server->server_configuration;
    if (server_configuration->player_joined_function) {
        server_configuration->player_joined_function(player_index, server_configuration->user_data);
    }
}

int brivane_server_send_player_join_response(brivane_server* server, int32_t client_index, int32_t local_player_index,
                                             int32_t player_index, int32_t result) {
    BRIVANE_CHECK(server, 0);
    BRIVANE_CHECK(client_index >= 0 && client_index < server->shared_configuration.max_clients, 0);
    if (server->client_info[client_index].connection_status != BRIVANE_CLIENT_CONNECTION_STATUS_CONNECTED) {
        return 1;
    }
    brivane_bitwriter bitwriter;
    brivane_message_writer_init(&bitwriter, server->packet_buffer, configuration_of(server));
    if (!brivane_message_write_player_join_response(&bitwriter, configuration_of(server), local_player_index, result,
                                                    player_index)) {
        return 0;
    }
    return send_written(server, &bitwriter, client_index, BRIVANE_YOJIMBO_CHANNEL_RELIABLE);
}

int32_t brivane_server_send_reliable_message(brivane_server* server, int32_t player_index, uint32_t message_type,
                                             const uint8_t* data, uint64_t size) {
    BRIVANE_CHECK(server, 0);
    BRIVANE_CHECK(player_index >= 0 && player_index < server->shared_configuration.max_players, 0);
    const brivane_player_info* player = &server->player_info[player_index];
    if (player->client_index < 0) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to send reliable message to player %d because it is not present", player_index);
        return 0;
    }
    if (size > BRIVANE_MESSAGE_MAX_PAYLOAD_SIZE) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to send reliable message to player %d because its size (%u) exceeds the maximum "
                    "supported size (%u)",
                    player_index, logged_size(size), static_cast<unsigned>(BRIVANE_MESSAGE_MAX_PAYLOAD_SIZE));
        return 0;
    }
    BRIVANE_CHECK(data || size == 0, 0);
    // A type beyond the signed range is out of range like any unregistered one.
    const int32_t type = message_type > static_cast<uint32_t>(INT32_MAX) ? -1 : static_cast<int32_t>(message_type);
    brivane_bitwriter bitwriter;
    brivane_message_writer_init(&bitwriter, server->packet_buffer, configuration_of(server));
    if (!brivane_message_write_reliable_message(&bitwriter, configuration_of(server), player->local_player_index, type,
                                                data, size)) {
        return 0;
    }
    return send_written(server, &bitwriter, player->client_index, BRIVANE_YOJIMBO_CHANNEL_RELIABLE);
}

int32_t brivane_server_send_raw_packet(brivane_server* server, int32_t client_index, const uint8_t* data,
                                       uint64_t size) {
    if (!server) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Server failed to send raw packet because the specified server is invalid");
        return 0;
    }
    if (client_index < 0 || client_index >= server->shared_configuration.max_clients) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Server failed to send raw packet because the specified client index (%d) is invalid",
                    client_index);
        return 0;
    }
    if (!data) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Server failed to send raw packet because the specified packet buffer is invalid");
        return 0;
    }
    if (size > BRIVANE_MESSAGE_MAX_PAYLOAD_SIZE) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Server failed to send raw packet because its size (%u) exceeds the maximum supported size (%u)",
                    logged_size(size), static_cast<unsigned>(BRIVANE_MESSAGE_MAX_PAYLOAD_SIZE));
        return 0;
    }
    // An empty packet carries nothing, and the connection layer takes no empty message.
    if (size == 0 || server->client_info[client_index].connection_status != BRIVANE_CLIENT_CONNECTION_STATUS_CONNECTED ||
        !server->yojimbo_server) {
        return 1;
    }
    return brivane_yojimbo_server_send_message(server->yojimbo_server, client_index, BRIVANE_YOJIMBO_CHANNEL_RAW, data,
                                               size);
}

int brivane_server_send_message(brivane_server* server, int32_t client_index, int32_t channel, const uint8_t* data,
                                uint64_t size) {
    BRIVANE_CHECK(server, 0);
    if (!server->yojimbo_server) {
        return 0;
    }
    if (!brivane_message_compress(configuration_of(server), client_index, server->packet_compression_buffer, &data,
                                  &size)) {
        return 0;
    }
    return brivane_yojimbo_server_send_message(server->yojimbo_server, client_index, channel, data, size);
}
