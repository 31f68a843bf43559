// The messages between client and server: one codec for both directions. The layout of every
// message is described at the top of brivane_message.cpp; the snapshot delta inside an update is
// brivane_snapshot_delta's and the string pool block brivane_string_pool's.
//
// Writers return 1, or 0 when a write did not fit or a value was out of its range (nothing is sent
// then). Readers return 1, or 0 for bits that cannot be a message (the receiver drops its peer);
// they never reach the assertion hook on any input.
#ifndef BRIVANE_MESSAGE_H
#define BRIVANE_MESSAGE_H

#include "brivane.h"
#include "brivane_input.h"

#include <stdint.h>

// The first field of every payload but a raw packet; 3 is always malformed.
enum brivane_message_type {
    BRIVANE_MESSAGE_TYPE_PLAYER_JOIN = 0,
    BRIVANE_MESSAGE_TYPE_RELIABLE_MESSAGE = 1,
    BRIVANE_MESSAGE_TYPE_UPDATE = 2,
    BRIVANE_MESSAGE_TYPE_COUNT = 3
};

// The largest raw packet and the largest reliable message payload, in bytes.
#define BRIVANE_MESSAGE_MAX_PAYLOAD_SIZE 8192

// The largest baseline id on the wire (ids in use run to one below it; -1 means none).
#define BRIVANE_MESSAGE_BASELINE_ID_MAX 65534

// A fixed writer over an end's packet_buffer (max_packet_size_bytes), with the configuration for
// pooled strings.
void brivane_message_writer_init(brivane_bitwriter* bitwriter, uint8_t* packet_buffer,
                                 const brivane_shared_configuration* shared_configuration);
// A reader over a received payload, with the configuration for pooled strings. The payload must be
// shorter than 2^28 bytes (every channel's payloads are).
void brivane_message_reader_init(brivane_bitreader* bitreader, const uint8_t* data, uint64_t size,
                                 const brivane_shared_configuration* shared_configuration);

// ---- compression hooks ----
// Runs packet_compress_function (or packet_decompress_function) of the configuration into `buffer`
// (max_packet_size_bytes) when it is set and points *data / *size at the result; without a hook
// both stay. 0 with the ERROR logged when the hook fails or overruns the buffer. peer_index: the
// client slot on a server, -1 on a client.
int brivane_message_compress(const brivane_shared_configuration* shared_configuration, int32_t peer_index,
                             uint8_t* buffer, const uint8_t** data, uint64_t* size);
int brivane_message_decompress(const brivane_shared_configuration* shared_configuration, int32_t peer_index,
                               uint8_t* buffer, const uint8_t** data, uint64_t* size);

// ---- fields ----
int brivane_message_write_type(brivane_bitwriter* bitwriter, int32_t message_type);
// Any 2-bit value; the caller treats 3 as malformed.
int brivane_message_read_type(brivane_bitreader* bitreader, int32_t* message_type);
int brivane_message_write_local_player_index(brivane_bitwriter* bitwriter,
                                             const brivane_shared_configuration* shared_configuration,
                                             int32_t local_player_index);
int brivane_message_read_local_player_index(brivane_bitreader* bitreader,
                                            const brivane_shared_configuration* shared_configuration,
                                            int32_t* local_player_index);
int brivane_message_write_player_index(brivane_bitwriter* bitwriter,
                                       const brivane_shared_configuration* shared_configuration, int32_t player_index);
int brivane_message_read_player_index(brivane_bitreader* bitreader,
                                      const brivane_shared_configuration* shared_configuration, int32_t* player_index);
// A brivane_player_join_result or a game error code: -2 to 65535.
int brivane_message_write_join_result(brivane_bitwriter* bitwriter, int32_t result);
int brivane_message_read_join_result(brivane_bitreader* bitreader, int32_t* result);
// A registered reliable message type; with none registered every type fails.
int brivane_message_write_reliable_message_type(brivane_bitwriter* bitwriter,
                                                const brivane_shared_configuration* shared_configuration,
                                                int32_t message_type);
int brivane_message_read_reliable_message_type(brivane_bitreader* bitreader,
                                               const brivane_shared_configuration* shared_configuration,
                                               int32_t* message_type);
int brivane_message_write_frame(brivane_bitwriter* bitwriter, brivane_frame_int frame);
int brivane_message_read_frame(brivane_bitreader* bitreader, brivane_frame_int* frame);
int brivane_message_write_uint32(brivane_bitwriter* bitwriter, uint32_t value);
int brivane_message_read_uint32(brivane_bitreader* bitreader, uint32_t* value);
int brivane_message_write_baseline_id(brivane_bitwriter* bitwriter, int32_t baseline_id);
int brivane_message_read_baseline_id(brivane_bitreader* bitreader, int32_t* baseline_id);
// The count of strings of pool `string_pool_index`: 1 to its max_strings.
int brivane_message_write_string_count(brivane_bitwriter* bitwriter,
                                       const brivane_shared_configuration* shared_configuration,
                                       int32_t string_pool_index, int32_t count);
int brivane_message_read_string_count(brivane_bitreader* bitreader,
                                      const brivane_shared_configuration* shared_configuration,
                                      int32_t string_pool_index, int32_t* count);
int brivane_message_write_ack_mask(brivane_bitwriter* bitwriter, uint32_t ack_mask);
int brivane_message_read_ack_mask(brivane_bitreader* bitreader, uint32_t* ack_mask);
// `size` bytes copied bit for bit (no alignment).
int brivane_message_write_bytes(brivane_bitwriter* bitwriter, const uint8_t* data, uint64_t size);
// U = 1000000 / tick_rate: the units of a frame in the sub-frame time of a server update.
uint64_t brivane_message_sub_frame_units(const brivane_shared_configuration* shared_configuration);
// How far the server's clock ran past its last frame, in 1/U frame; a value of U or more fails.
int brivane_message_write_sub_frame_time(brivane_bitwriter* bitwriter,
                                         const brivane_shared_configuration* shared_configuration, uint64_t value);
int brivane_message_read_sub_frame_time(brivane_bitreader* bitreader,
                                        const brivane_shared_configuration* shared_configuration, uint64_t* value);

// ---- whole messages and headers ----
// Join request: type 0, local player index, the game's payload (none for NULL data or size 0).
int brivane_message_write_player_join_request(brivane_bitwriter* bitwriter,
                                              const brivane_shared_configuration* shared_configuration,
                                              int32_t local_player_index, const uint8_t* data, uint64_t size);
// Join response: type 0, local player index, result, and for result 0 the player index.
int brivane_message_write_player_join_response(brivane_bitwriter* bitwriter,
                                               const brivane_shared_configuration* shared_configuration,
                                               int32_t local_player_index, int32_t result, int32_t player_index);
// Reliable message: type 1, local player index, message type, the game's payload.
int brivane_message_write_reliable_message(brivane_bitwriter* bitwriter,
                                           const brivane_shared_configuration* shared_configuration,
                                           int32_t local_player_index, int32_t message_type, const uint8_t* data,
                                           uint64_t size);

// The fields of a server update before its string pool block.
struct brivane_server_update_header {
    brivane_frame_int target_frame;  // the snapshot the update carries
    uint64_t sub_frame_time;         // 0 to U - 1
    brivane_frame_int input_frame;   // the newest input the server holds of the client, -1 none
    uint32_t timestamp_echo;         // 0: no timestamp held
};
// Writes the type too; the reader starts after the type.
int brivane_message_write_server_update_header(brivane_bitwriter* bitwriter,
                                               const brivane_shared_configuration* shared_configuration,
                                               const brivane_server_update_header* header);
int brivane_message_read_server_update_header(brivane_bitreader* bitreader,
                                              const brivane_shared_configuration* shared_configuration,
                                              brivane_server_update_header* header);

// The base of the snapshot delta in a server update.
enum brivane_update_base {
    BRIVANE_UPDATE_BASE_BASELINE = 0,  // delta against the full baseline with baseline_id
    BRIVANE_UPDATE_BASE_SNAPSHOT = 1,  // delta against the client's ring snapshot of base_frame
    BRIVANE_UPDATE_BASE_NONE = 2       // a full snapshot, the new baseline with baseline_id
};
struct brivane_update_base_selector {
    int32_t base;                  // brivane_update_base
    brivane_frame_int base_frame;  // BRIVANE_UPDATE_BASE_SNAPSHOT: a valid frame; else -1
    int32_t baseline_id;           // BRIVANE_UPDATE_BASE_BASELINE and _NONE; else -1
};
int brivane_message_write_base_selector(brivane_bitwriter* bitwriter, const brivane_update_base_selector* selector);
int brivane_message_read_base_selector(brivane_bitreader* bitreader, brivane_update_base_selector* selector);

// ---- input runs of a client update ----
// Writes one local player's run: the inputs of the ring, oldest first, whose frame is valid and
// after `acked_frame` and that travelled fewer than `max_transmissions` times, each counting one
// more transmission, then the end marker. An input is left out, and the run ends, when writing it
// would leave fewer than `reserve_bits` bits below `limit_bits` after the end marker (so an update
// never outgrows what one message carries). 1 written, 0 failed.
int brivane_message_write_input_run(brivane_bitwriter* bitwriter,
                                    const brivane_shared_configuration* shared_configuration,
                                    brivane_saved_inputs* saved_inputs, brivane_frame_int acked_frame,
                                    uint32_t max_transmissions, uint64_t limit_bits, uint64_t reserve_bits);
// Bits of an empty run's end marker.
uint64_t brivane_message_input_run_end_bits();

// Reads one run entry by entry. The game's input_read_function rebuilds each input into one of the
// two scratch writers, in turn, so the previous entry stays readable as the base of the next.
struct brivane_input_run_reader {
    brivane_bitwriter* scratch_bitwriters[2];
    brivane_bitreader base_bitreader;    // over the previous entry's input
    brivane_frame_int previous_frame;
    brivane_frame_int previous_interpolation_whole;
    int32_t previous_step;
    int32_t entry_count;                 // entries read so far
    int32_t current;                     // scratch writer of the newest entry
};
// acked_frame: F of the update, the reference of the first entry's frame.
void brivane_input_run_reader_init(brivane_input_run_reader* run_reader, brivane_bitwriter* scratch_bitwriter_a,
                                   brivane_bitwriter* scratch_bitwriter_b, brivane_frame_int acked_frame);
// 1 an entry: its frame, rebuilt interpolation frame and the writer (flushed) that holds its input;
// 2 the end marker; 0 malformed (a field out of range or the game's read failed).
int brivane_input_run_read_entry(brivane_input_run_reader* run_reader, brivane_bitreader* bitreader,
                                 const brivane_shared_configuration* shared_configuration, brivane_frame_int* frame,
                                 brivane_frame_dbl* interpolation_frame, brivane_bitwriter** input);

#endif
