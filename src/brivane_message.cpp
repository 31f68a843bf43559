// The client-server messages: one writer and one reader of each format, used by both ends.
//
// Channels: 0 reliable-ordered (join requests and responses, reliable messages), 1 unreliable
// (client updates; server updates that are deltas), 2 unreliable (raw packets: the game's bytes,
// nothing else, never compressed), 3 reliable-ordered blocks (server updates that carry a full
// baseline). Both ends drain 0, 1, 2, 3 in that order; a loading receiver leaves 0 waiting.
//
// A payload is written MSB first into the sender's packet_buffer (max_packet_size_bytes) and
// flushed to whole bytes (the pad bits are 0 and stay readable behind the last field); then, when
// the game set one, it goes through packet_compress_function. Notation: uint(m) is a value in
// [0, m] in bitwidth(m) bits, int(a, b) is value - a in bitwidth(b - a) bits (no bits when a = b),
// frame is int(-1, 2^28 - 1), uint32 is uint(2^32 - 1), bytes(n) is n bytes bit for bit. LP =
// max_local_players, P = max_players, RT = registered reliable message types, Q =
// ceil(1000 / tick_rate), U = 1000000 / tick_rate (integer division). At the shared defaults a
// local player index takes 3 bits, a player index 4, q 5 and the sub-frame time 15.
//
//   every payload     uint(2) message type: 0 player join, 1 reliable message, 2 update, 3 malformed
//
//   join request      int(0, LP - 1) local player index (the first without a join state)
//   (client, ch 0)    bytes(n) the game's payload, absent when it gave none
//   join response     int(0, LP - 1) local player index
//   (server, ch 0)    int(-2, 65535) result: 0 joined, -1 no free player slot, -2 already pending,
//                     1 to 65535 the game's error code (17 bits)
//                     int(0, P - 1) player index, only for result 0
//   reliable message  int(0, LP - 1) local player index (client: the sender; server: the
//   (both, ch 0)      addressee's local index on its client)
//                     int(0, RT - 1) reliable message type (not read for a local player that
//                     has no player on the receiving side)
//                     bytes(n), n at most 8192, the game's payload
//
//   client update     bit loading
//   (ch 1)            frame F: the newest snapshot the client holds, -1 none
//                     uint32 timestamp: client milliseconds since its creation, low 32 bits
//                     int(1, max_strings) per registered string pool: strings the client holds
//                     int(-1, 65534) baseline id held
//                     uint(255) ack mask, only with ack masks and F valid: bit i = the ring
//                     slot i + 1 before the newest holds frame F - (i + 1) x ticks_per_server_send
//                     input runs, only with F valid: per local player index, bit joined, and for
//                     a joined player its run
//   input run         entries, oldest first, each:
//                       frame: bit 1 = previous entry's frame + 1 (F + 1 for the first), or
//                         bit 0 + frame
//                       interpolation frame, whole part: the first entry a frame; later bit 1 =
//                         previous whole part + 1, or bit 0 + frame
//                       interpolation frame, q = fraction x 1000 / tick_rate rounded (at most
//                         Q - 1): the first entry int(0, Q - 1); later bit 1 + int(0, Q - 1), or
//                         bit 0 = the previous q. Read back as whole + q / 1000 x tick_rate
//                       the game's input (input_write_function against the previous entry's
//                       input, none for the first)
//                     end marker: bit 0 + frame -1
//
//   server update     frame target frame
//   (ch 1 delta,      uint(U) sub-frame time: how far the server's clock ran past the target's
//   ch 3 baseline)    frame, in 1/U frame (always below U)
//                     frame input frame: the newest input the server holds of the client's first
//                     local player that has one, -1 none
//                     uint32 timestamp echo: 0 without a timestamp, else the client's timestamp
//                     plus the milliseconds the server held it
//                     string pool block
//                     base selector: bit 1 + int(-1, 65534) baseline id: delta against that
//                     baseline (ch 1); bit 0 + frame (valid): delta against the client's ring
//                     snapshot of that frame (ch 1); bit 0 + frame -1 + int(-1, 65534) id: a full
//                     snapshot that becomes the baseline with that id (ch 3)
//                     snapshot delta
//
// Readers check every field against its range and the end of the payload; a failure makes the
// whole message malformed, and the receiver drops its peer.
#include "brivane_message.h"

#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "brivane_frame.h"
#include "brivane_log.h"
#include "brivane_registry.h"

#include <math.h>

namespace {

// Frames are written with the bit writer's own encoding; a run's end marker is bit 0 + frame -1.
constexpr uint64_t kFrameBits = 29;

uint32_t local_player_max(const brivane_shared_configuration* shared_configuration) {
    return static_cast<uint32_t>(shared_configuration->max_local_players - 1);
}

int32_t reliable_message_type_count(const brivane_shared_configuration* shared_configuration) {
    return shared_configuration->registry
               ? brivane_registry_reliable_message_types_count(shared_configuration->registry)
               : 0;
}

// Q: the steps of an interpolation frame's fraction, one per millisecond of a frame.
int32_t interpolation_steps(const brivane_shared_configuration* shared_configuration) {
    return (1000 + shared_configuration->tick_rate - 1) / shared_configuration->tick_rate;
}

// q of an interpolation frame: its fraction in milliseconds, rounded, at most Q - 1.
int32_t interpolation_step(const brivane_shared_configuration* shared_configuration, brivane_frame_dbl frame) {
    const int32_t steps = interpolation_steps(shared_configuration);
    const double milliseconds =
        brivane_frame_dbl_fraction(frame) * 1000.0 / static_cast<double>(shared_configuration->tick_rate);
    const int32_t step = static_cast<int32_t>(round(milliseconds));
    return step < steps ? step : steps - 1;
}

int write_bit(brivane_bitwriter* bitwriter, int value) { return brivane_bitwriter_write_bit(bitwriter, value); }

int read_bit(brivane_bitreader* bitreader, int* value) { return brivane_bitreader_read_bit(bitreader, value); }

int hook_result(const brivane_shared_configuration* shared_configuration, int32_t succeeded, uint64_t output_size,
                const char* failed, const char* too_large) {
    // An empty result cannot travel: the connection layer carries no empty message.
    if (!succeeded || output_size == 0) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "%s", failed);
        return 0;
    }
    if (output_size > static_cast<uint64_t>(shared_configuration->max_packet_size_bytes)) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "%s", too_large);
        return 0;
    }
    return 1;
}

}  // namespace

void brivane_message_writer_init(brivane_bitwriter* bitwriter, uint8_t* packet_buffer,
                                 const brivane_shared_configuration* shared_configuration) {
    brivane_bitwriter_init_fixed_with_configuration(
        bitwriter, packet_buffer, static_cast<uint64_t>(shared_configuration->max_packet_size_bytes) * 8,
        shared_configuration);
}

void brivane_message_reader_init(brivane_bitreader* bitreader, const uint8_t* data, uint64_t size,
                                 const brivane_shared_configuration* shared_configuration) {
    brivane_bitreader_init_with_configuration(bitreader, data, size * 8, shared_configuration);
}

int brivane_message_compress(const brivane_shared_configuration* shared_configuration, int32_t peer_index,
                             uint8_t* buffer, const uint8_t** data, uint64_t* size) {
    if (!shared_configuration->packet_compress_function) {
        return 1;
    }
    uint64_t output_size = static_cast<uint64_t>(shared_configuration->max_packet_size_bytes);
    const int32_t succeeded = shared_configuration->packet_compress_function(peer_index, *data, *size, buffer,
                                                                             &output_size, shared_configuration->user_data);
    if (!hook_result(shared_configuration, succeeded, output_size, "Packet compression failed",
                     "Packet compression returned a size larger than the buffer provided")) {
        return 0;
    }
    *data = buffer;
    *size = output_size;
    return 1;
}

int brivane_message_decompress(const brivane_shared_configuration* shared_configuration, int32_t peer_index,
                               uint8_t* buffer, const uint8_t** data, uint64_t* size) {
    if (!shared_configuration->packet_decompress_function) {
        return 1;
    }
    uint64_t output_size = static_cast<uint64_t>(shared_configuration->max_packet_size_bytes);
    const int32_t succeeded = shared_configuration->packet_decompress_function(
        peer_index, *data, *size, buffer, &output_size, shared_configuration->user_data);
    if (!hook_result(shared_configuration, succeeded, output_size, "Packet decompression failed",
                     "Packet decompression returned a size larger than the buffer provided")) {
        return 0;
    }
    *data = buffer;
    *size = output_size;
    return 1;
}

int brivane_message_write_type(brivane_bitwriter* bitwriter, int32_t message_type) {
    return message_type >= 0 && message_type < BRIVANE_MESSAGE_TYPE_COUNT &&
           brivane_bitwriter_write_uint32(bitwriter, static_cast<uint32_t>(message_type), 3);
}

int brivane_message_read_type(brivane_bitreader* bitreader, int32_t* message_type) {
    uint32_t value = 0;
    if (!brivane_bitreader_read_uint32(bitreader, &value, 3)) {
        return 0;
    }
    *message_type = static_cast<int32_t>(value);
    return 1;
}

int brivane_message_write_local_player_index(brivane_bitwriter* bitwriter,
                                             const brivane_shared_configuration* shared_configuration,
                                             int32_t local_player_index) {
    return local_player_index >= 0 && local_player_index < shared_configuration->max_local_players &&
           brivane_bitwriter_write_uint32(bitwriter, static_cast<uint32_t>(local_player_index),
                                          local_player_max(shared_configuration));
}

int brivane_message_read_local_player_index(brivane_bitreader* bitreader,
                                            const brivane_shared_configuration* shared_configuration,
                                            int32_t* local_player_index) {
    uint32_t value = 0;
    if (!brivane_bitreader_read_uint32(bitreader, &value, local_player_max(shared_configuration))) {
        return 0;
    }
    *local_player_index = static_cast<int32_t>(value);
    return 1;
}

int brivane_message_write_player_index(brivane_bitwriter* bitwriter,
                                       const brivane_shared_configuration* shared_configuration,
                                       int32_t player_index) {
    return player_index >= 0 && player_index < shared_configuration->max_players &&
           brivane_bitwriter_write_uint32(bitwriter, static_cast<uint32_t>(player_index),
                                          static_cast<uint32_t>(shared_configuration->max_players - 1));
}

int brivane_message_read_player_index(brivane_bitreader* bitreader,
                                      const brivane_shared_configuration* shared_configuration,
                                      int32_t* player_index) {
    uint32_t value = 0;
    if (!brivane_bitreader_read_uint32(bitreader, &value, static_cast<uint32_t>(shared_configuration->max_players - 1))) {
        return 0;
    }
    *player_index = static_cast<int32_t>(value);
    return 1;
}

int brivane_message_write_join_result(brivane_bitwriter* bitwriter, int32_t result) {
    return result >= -2 && result <= 65535 && brivane_bitwriter_write_int32(bitwriter, result, -2, 65535);
}

int brivane_message_read_join_result(brivane_bitreader* bitreader, int32_t* result) {
    return brivane_bitreader_read_int32(bitreader, result, -2, 65535);
}

int brivane_message_write_reliable_message_type(brivane_bitwriter* bitwriter,
                                                const brivane_shared_configuration* shared_configuration,
                                                int32_t message_type) {
    const int32_t count = reliable_message_type_count(shared_configuration);
    return message_type >= 0 && message_type < count &&
           brivane_bitwriter_write_uint32(bitwriter, static_cast<uint32_t>(message_type),
                                          static_cast<uint32_t>(count - 1));
}

int brivane_message_read_reliable_message_type(brivane_bitreader* bitreader,
                                               const brivane_shared_configuration* shared_configuration,
                                               int32_t* message_type) {
    const int32_t count = reliable_message_type_count(shared_configuration);
    uint32_t value = 0;
    if (count < 1 || !brivane_bitreader_read_uint32(bitreader, &value, static_cast<uint32_t>(count - 1))) {
        return 0;
    }
    *message_type = static_cast<int32_t>(value);
    return 1;
}

int brivane_message_write_frame(brivane_bitwriter* bitwriter, brivane_frame_int frame) {
    return (frame.raw_value == -1 || brivane_frame_int_valid(frame)) && brivane_bitwriter_write_frame(bitwriter, frame);
}

int brivane_message_read_frame(brivane_bitreader* bitreader, brivane_frame_int* frame) {
    return brivane_bitreader_read_frame(bitreader, frame);
}

int brivane_message_write_uint32(brivane_bitwriter* bitwriter, uint32_t value) {
    return brivane_bitwriter_write_uint32(bitwriter, value, UINT32_MAX);
}

int brivane_message_read_uint32(brivane_bitreader* bitreader, uint32_t* value) {
    return brivane_bitreader_read_uint32(bitreader, value, UINT32_MAX);
}

int brivane_message_write_baseline_id(brivane_bitwriter* bitwriter, int32_t baseline_id) {
    return baseline_id >= -1 && baseline_id <= BRIVANE_MESSAGE_BASELINE_ID_MAX &&
           brivane_bitwriter_write_int32(bitwriter, baseline_id, -1, BRIVANE_MESSAGE_BASELINE_ID_MAX);
}

int brivane_message_read_baseline_id(brivane_bitreader* bitreader, int32_t* baseline_id) {
    return brivane_bitreader_read_int32(bitreader, baseline_id, -1, BRIVANE_MESSAGE_BASELINE_ID_MAX);
}

int brivane_message_write_string_count(brivane_bitwriter* bitwriter,
                                       const brivane_shared_configuration* shared_configuration,
                                       int32_t string_pool_index, int32_t count) {
    const int32_t max_strings =
        brivane_registry_get_string_pool_max_strings(shared_configuration->registry, string_pool_index);
    return max_strings >= 1 && count >= 1 && count <= max_strings &&
           brivane_bitwriter_write_int32(bitwriter, count, 1, max_strings);
}

int brivane_message_read_string_count(brivane_bitreader* bitreader,
                                      const brivane_shared_configuration* shared_configuration,
                                      int32_t string_pool_index, int32_t* count) {
    const int32_t max_strings =
        brivane_registry_get_string_pool_max_strings(shared_configuration->registry, string_pool_index);
    return max_strings >= 1 && brivane_bitreader_read_int32(bitreader, count, 1, max_strings);
}

int brivane_message_write_ack_mask(brivane_bitwriter* bitwriter, uint32_t ack_mask) {
    return brivane_bitwriter_write_uint32(bitwriter, ack_mask, 255);
}

int brivane_message_read_ack_mask(brivane_bitreader* bitreader, uint32_t* ack_mask) {
    return brivane_bitreader_read_uint32(bitreader, ack_mask, 255);
}

int brivane_message_write_bytes(brivane_bitwriter* bitwriter, const uint8_t* data, uint64_t size) {
    if (size == 0) {
        return 1;
    }
    if (!data || size > BRIVANE_BITREADER_MAX_SIZE_BITS / 8) {
        return 0;
    }
    brivane_bitreader bitreader;
    brivane_bitreader_init(&bitreader, data, size * 8);
    return brivane_bitwriter_copy(bitwriter, &bitreader, size * 8);
}

uint64_t brivane_message_sub_frame_units(const brivane_shared_configuration* shared_configuration) {
    return 1000000u / static_cast<uint64_t>(shared_configuration->tick_rate);
}

int brivane_message_write_sub_frame_time(brivane_bitwriter* bitwriter,
                                         const brivane_shared_configuration* shared_configuration, uint64_t value) {
    const uint64_t units = brivane_message_sub_frame_units(shared_configuration);
    return (value < units || (units == 0 && value == 0)) && brivane_bitwriter_write_uint64(bitwriter, value, units);
}

int brivane_message_read_sub_frame_time(brivane_bitreader* bitreader,
                                        const brivane_shared_configuration* shared_configuration, uint64_t* value) {
    const uint64_t units = brivane_message_sub_frame_units(shared_configuration);
    uint64_t read = 0;
    // The writer sends a remainder modulo U: U itself would put the server a whole frame further.
    if (!brivane_bitreader_read_uint64(bitreader, &read, units) || (units > 0 && read >= units)) {
        return 0;
    }
    *value = read;
    return 1;
}

int brivane_message_write_player_join_request(brivane_bitwriter* bitwriter,
                                              const brivane_shared_configuration* shared_configuration,
                                              int32_t local_player_index, const uint8_t* data, uint64_t size) {
    return brivane_message_write_type(bitwriter, BRIVANE_MESSAGE_TYPE_PLAYER_JOIN) &&
           brivane_message_write_local_player_index(bitwriter, shared_configuration, local_player_index) &&
           (!data || brivane_message_write_bytes(bitwriter, data, size));
}

int brivane_message_write_player_join_response(brivane_bitwriter* bitwriter,
                                               const brivane_shared_configuration* shared_configuration,
                                               int32_t local_player_index, int32_t result, int32_t player_index) {
    return brivane_message_write_type(bitwriter, BRIVANE_MESSAGE_TYPE_PLAYER_JOIN) &&
           brivane_message_write_local_player_index(bitwriter, shared_configuration, local_player_index) &&
           brivane_message_write_join_result(bitwriter, result) &&
           (result != BRIVANE_PLAYER_JOIN_RESULT_SUCCESS ||
            brivane_message_write_player_index(bitwriter, shared_configuration, player_index));
}

int brivane_message_write_reliable_message(brivane_bitwriter* bitwriter,
                                           const brivane_shared_configuration* shared_configuration,
                                           int32_t local_player_index, int32_t message_type, const uint8_t* data,
                                           uint64_t size) {
    return brivane_message_write_type(bitwriter, BRIVANE_MESSAGE_TYPE_RELIABLE_MESSAGE) &&
           brivane_message_write_local_player_index(bitwriter, shared_configuration, local_player_index) &&
           brivane_message_write_reliable_message_type(bitwriter, shared_configuration, message_type) &&
           size <= BRIVANE_MESSAGE_MAX_PAYLOAD_SIZE && (size == 0 || brivane_message_write_bytes(bitwriter, data, size));
}

int brivane_message_write_server_update_header(brivane_bitwriter* bitwriter,
                                               const brivane_shared_configuration* shared_configuration,
                                               const brivane_server_update_header* header) {
    return brivane_message_write_type(bitwriter, BRIVANE_MESSAGE_TYPE_UPDATE) &&
           brivane_message_write_frame(bitwriter, header->target_frame) &&
           brivane_message_write_sub_frame_time(bitwriter, shared_configuration, header->sub_frame_time) &&
           brivane_message_write_frame(bitwriter, header->input_frame) &&
           brivane_message_write_uint32(bitwriter, header->timestamp_echo);
}

int brivane_message_read_server_update_header(brivane_bitreader* bitreader,
                                              const brivane_shared_configuration* shared_configuration,
                                              brivane_server_update_header* header) {
    return brivane_message_read_frame(bitreader, &header->target_frame) &&
           brivane_message_read_sub_frame_time(bitreader, shared_configuration, &header->sub_frame_time) &&
           brivane_message_read_frame(bitreader, &header->input_frame) &&
           brivane_message_read_uint32(bitreader, &header->timestamp_echo);
}

int brivane_message_write_base_selector(brivane_bitwriter* bitwriter, const brivane_update_base_selector* selector) {
    switch (selector->base) {
        case BRIVANE_UPDATE_BASE_BASELINE:
            return write_bit(bitwriter, 1) && brivane_message_write_baseline_id(bitwriter, selector->baseline_id);
        case BRIVANE_UPDATE_BASE_SNAPSHOT:
            return brivane_frame_int_valid(selector->base_frame) && write_bit(bitwriter, 0) &&
                   brivane_message_write_frame(bitwriter, selector->base_frame);
        case BRIVANE_UPDATE_BASE_NONE:
            return write_bit(bitwriter, 0) && brivane_message_write_frame(bitwriter, brivane_frame_int{-1}) &&
                   brivane_message_write_baseline_id(bitwriter, selector->baseline_id);
        default:
            return 0;
    }
}

int brivane_message_read_base_selector(brivane_bitreader* bitreader, brivane_update_base_selector* selector) {
    int against_baseline = 0;
    if (!read_bit(bitreader, &against_baseline)) {
        return 0;
    }
    selector->base_frame = brivane_frame_int{-1};
    selector->baseline_id = -1;
    if (against_baseline) {
        selector->base = BRIVANE_UPDATE_BASE_BASELINE;
        return brivane_message_read_baseline_id(bitreader, &selector->baseline_id);
    }
    if (!brivane_message_read_frame(bitreader, &selector->base_frame)) {
        return 0;
    }
    if (brivane_frame_int_valid(selector->base_frame)) {
        selector->base = BRIVANE_UPDATE_BASE_SNAPSHOT;
        return 1;
    }
    selector->base = BRIVANE_UPDATE_BASE_NONE;
    return brivane_message_read_baseline_id(bitreader, &selector->baseline_id);
}

uint64_t brivane_message_input_run_end_bits() { return 1 + kFrameBits; }

namespace {

// The whole part of an interpolation frame on the wire: -1 for an input sampled without one.
brivane_frame_int interpolation_whole(brivane_frame_dbl interpolation_frame) {
    return brivane_frame_dbl_valid(interpolation_frame) ? brivane_frame_dbl_to_int(interpolation_frame)
                                                        : brivane_frame_int{-1};
}

struct RunWriterState {
    brivane_frame_int previous_frame;
    brivane_frame_int previous_whole;
    int32_t previous_step;
    brivane_input* previous_input;
};

int write_input_entry(brivane_bitwriter* bitwriter, const brivane_shared_configuration* shared_configuration,
                      RunWriterState* state, brivane_input* input) {
    const int32_t steps = interpolation_steps(shared_configuration);
    const brivane_frame_int whole = interpolation_whole(input->interpolation_frame);
    const int32_t step = brivane_frame_int_valid(whole) ? interpolation_step(shared_configuration, input->interpolation_frame) : 0;
    const bool first = state->previous_input == nullptr;

    const bool next_frame = brivane_frame_int_add(state->previous_frame, 1).raw_value == input->frame.raw_value;
    if (!write_bit(bitwriter, next_frame ? 1 : 0) || (!next_frame && !brivane_message_write_frame(bitwriter, input->frame))) {
        return 0;
    }
    if (first) {
        if (!brivane_message_write_frame(bitwriter, whole) ||
            !brivane_bitwriter_write_int32(bitwriter, step, 0, steps - 1)) {
            return 0;
        }
    } else {
        const bool next_whole = brivane_frame_int_valid(state->previous_whole) && brivane_frame_int_valid(whole) &&
                                brivane_frame_int_add(state->previous_whole, 1).raw_value == whole.raw_value;
        const bool step_changed = step != state->previous_step;
        if (!write_bit(bitwriter, next_whole ? 1 : 0) || (!next_whole && !brivane_message_write_frame(bitwriter, whole)) ||
            !write_bit(bitwriter, step_changed ? 1 : 0) ||
            (step_changed && !brivane_bitwriter_write_int32(bitwriter, step, 0, steps - 1))) {
            return 0;
        }
    }

    brivane_bitwriter_flush(&input->bitwriter);
    brivane_bitreader_init_with_configuration(&input->bitreader, brivane_bitwriter_get_data(&input->bitwriter),
                                              brivane_bitwriter_get_length(&input->bitwriter), shared_configuration);
    brivane_bitreader* base_bitreader = nullptr;
    if (!first) {
        brivane_input* base = state->previous_input;
        brivane_bitreader_init_with_configuration(&base->bitreader, brivane_bitwriter_get_data(&base->bitwriter),
                                                  brivane_bitwriter_get_length(&base->bitwriter), shared_configuration);
        base_bitreader = &base->bitreader;
    }
    if (!shared_configuration->input_write_function ||
        !shared_configuration->input_write_function(bitwriter, &input->bitreader, base_bitreader,
                                                    shared_configuration->user_data) ||
        brivane_bitwriter_has_overflowed(bitwriter)) {
        return 0;
    }
    state->previous_frame = input->frame;
    state->previous_whole = whole;
    state->previous_step = step;
    state->previous_input = input;
    return 1;
}

}  // namespace

int brivane_message_write_input_run(brivane_bitwriter* bitwriter,
                                    const brivane_shared_configuration* shared_configuration,
                                    brivane_saved_inputs* saved_inputs, brivane_frame_int acked_frame,
                                    uint32_t max_transmissions, uint64_t limit_bits, uint64_t reserve_bits) {
    RunWriterState state = {acked_frame, brivane_frame_int{-1}, 0, nullptr};
    const int32_t capacity = saved_inputs->capacity;
    for (int32_t k = 1; k <= capacity; ++k) {
        // Oldest first: the slot after the newest holds the oldest record.
        brivane_input* input = &saved_inputs->inputs[(saved_inputs->most_recent_index + k) % capacity];
        if (!brivane_frame_int_valid(input->frame) || brivane_frame_int_diff(input->frame, acked_frame) <= 0 ||
            input->transmission_count >= max_transmissions) {
            continue;
        }
        const uint64_t entry_begin = brivane_bitwriter_tell(bitwriter);
        const RunWriterState before = state;
        const int written = write_input_entry(bitwriter, shared_configuration, &state, input);
        if (!written && !brivane_bitwriter_has_overflowed(bitwriter)) {
            return 0;  // the game's write failed
        }
        // An input that does not fit ends the run: it travels in a later update, and the older
        // ones have travelled already.
        if (!written || brivane_bitwriter_tell(bitwriter) + brivane_message_input_run_end_bits() + reserve_bits > limit_bits) {
            brivane_bitwriter_seek(bitwriter, entry_begin);
            brivane_bitwriter_set_length(bitwriter, entry_begin);
            state = before;
            break;
        }
        ++input->transmission_count;
    }
    return write_bit(bitwriter, 0) && brivane_message_write_frame(bitwriter, brivane_frame_int{-1});
}

void brivane_input_run_reader_init(brivane_input_run_reader* run_reader, brivane_bitwriter* scratch_bitwriter_a,
                                   brivane_bitwriter* scratch_bitwriter_b, brivane_frame_int acked_frame) {
    run_reader->scratch_bitwriters[0] = scratch_bitwriter_a;
    run_reader->scratch_bitwriters[1] = scratch_bitwriter_b;
    brivane_bitreader_init(&run_reader->base_bitreader, nullptr, 0);
    run_reader->previous_frame = acked_frame;
    run_reader->previous_interpolation_whole = brivane_frame_int{-1};
    run_reader->previous_step = 0;
    run_reader->entry_count = 0;
    run_reader->current = 1;
}

int brivane_input_run_read_entry(brivane_input_run_reader* run_reader, brivane_bitreader* bitreader,
                                 const brivane_shared_configuration* shared_configuration, brivane_frame_int* frame,
                                 brivane_frame_dbl* interpolation_frame, brivane_bitwriter** input) {
    const int32_t steps = interpolation_steps(shared_configuration);
    const bool first = run_reader->entry_count == 0;
    int next_frame = 0;
    brivane_frame_int entry_frame = brivane_frame_int_add(run_reader->previous_frame, 1);
    if (!read_bit(bitreader, &next_frame) || (!next_frame && !brivane_message_read_frame(bitreader, &entry_frame))) {
        return 0;
    }
    if (!next_frame && entry_frame.raw_value == -1) {
        return 2;
    }
    brivane_frame_int whole = brivane_frame_int{-1};
    int32_t step = run_reader->previous_step;
    if (first) {
        if (!brivane_message_read_frame(bitreader, &whole) || !brivane_bitreader_read_int32(bitreader, &step, 0, steps - 1)) {
            return 0;
        }
    } else {
        int next_whole = 0;
        int step_changed = 0;
        if (!read_bit(bitreader, &next_whole)) {
            return 0;
        }
        if (next_whole) {
            // Only an interpolation frame the previous entry had can advance by one.
            if (!brivane_frame_int_valid(run_reader->previous_interpolation_whole)) {
                return 0;
            }
            whole = brivane_frame_int_add(run_reader->previous_interpolation_whole, 1);
        } else if (!brivane_message_read_frame(bitreader, &whole)) {
            return 0;
        }
        if (!read_bit(bitreader, &step_changed) ||
            (step_changed && !brivane_bitreader_read_int32(bitreader, &step, 0, steps - 1))) {
            return 0;
        }
    }

    const int32_t current = 1 - run_reader->current;
    brivane_bitwriter* scratch = run_reader->scratch_bitwriters[current];
    brivane_bitwriter_seek(scratch, 0);
    brivane_bitwriter_set_length(scratch, 0);
    brivane_bitreader* base_bitreader = nullptr;
    if (!first) {
        const brivane_bitwriter* base = run_reader->scratch_bitwriters[run_reader->current];
        brivane_bitreader_init_with_configuration(&run_reader->base_bitreader, brivane_bitwriter_get_data(base),
                                                  brivane_bitwriter_get_length(base), shared_configuration);
        base_bitreader = &run_reader->base_bitreader;
    }
    if (!shared_configuration->input_read_function ||
        !shared_configuration->input_read_function(scratch, bitreader, base_bitreader, shared_configuration->user_data)) {
        return 0;
    }
    brivane_bitwriter_flush(scratch);

    run_reader->current = current;
    run_reader->previous_frame = entry_frame;
    run_reader->previous_interpolation_whole = whole;
    run_reader->previous_step = step;
    ++run_reader->entry_count;
    *frame = entry_frame;
    *interpolation_frame =
        brivane_frame_int_valid(whole)
            ? brivane_frame_dbl_add(brivane_frame_int_to_dbl(whole),
                                    static_cast<double>(step) / 1000.0 * static_cast<double>(shared_configuration->tick_rate))
            : brivane_frame_dbl{-1.0};
    *input = scratch;
    return 1;
}
