// The server: one authoritative simulation, the client slots and player slots around it, and the
// machinery that turns each send frame into one update per client.
//
// The server is split into components, one file each:
//   brivane_server.cpp                configuration, creation, start, stop, destroy, loading,
//                                     client slots connecting and disconnecting
//   brivane_server_frame.cpp          the run loop, one simulated frame, baselines, the ring
//   brivane_server_messages.cpp       what clients send: joins, reliable messages, raw packets,
//                                     client updates; sending joins, reliable messages, raw packets
//   brivane_server_views.cpp          each client's view of a snapshot, dormancy, lookups by frame
//   brivane_server_updates.cpp        delta bases, baselines per client, writing each update
//   brivane_server_players.cpp        bots, removal, spectating, routing, queries
//   brivane_server_instant_replay.cpp instant replays
//   brivane_server_rewind.cpp         lag compensation
//   brivane_server_replay.cpp         the replay stream
//   brivane_server_capture.cpp        packet capture files
// The messages themselves are written and read by brivane_message.cpp, shared with the client.
//
// Ring sizes: the server ring holds R snapshots (enough for the instant replay history and the
// delta history); each client's ring of views holds S, the shared configuration's saved snapshot
// count.
#ifndef BRIVANE_SERVER_H
#define BRIVANE_SERVER_H

#include "brivane.h"
#include "brivane_common_entities_cache.h"
#include "brivane_delta_cache.h"
#include "brivane_hash_table.h"
#include "brivane_heap_mask.h"
#include "brivane_input.h"
#include "brivane_json.h"
#include "brivane_profiling.h"
#include "brivane_simulation.h"
#include "brivane_snapshot.h"
#include "brivane_yojimbo.h"

#include <stdint.h>
#include <stdio.h>

// One client slot.
struct brivane_client_info {
    brivane_heap_mask acked_snapshot_mask;  // S bits, only with ack masks: bit n = the update sent n sends ago arrived
    brivane_snapshot baseline_view;         // the client's view of the current baseline
    int32_t* known_string_counts;           // per string pool: the counts the client last reported (NULL: no pools)
    uint64_t last_receive_time;             // monotonic microseconds of the last accepted update
    int32_t* player_indices;                // per local player: its player, -1 none
    int32_t* requested_spectated_players;   // per local player: whom it asked to spectate, -1 none
    int32_t* join_pending;                  // per local player: 1 while a join waits for the game
    brivane_snapshot* snapshots;            // ring of S views, one per send
    int32_t acked_baseline_id;              // the baseline id the client reported holding, -1 none
    int32_t sent_baseline_id;               // the id of the last full baseline sent to it, -1 none
    int32_t connection_status;              // brivane_client_connection_status
    int32_t instant_replay_context_entity;
    brivane_frame_int instant_replay_frame;  // the replayed frame now shown; -1: no instant replay
    int32_t instant_replay_frames_remaining;
    int32_t instant_replay_spectated_player;
    int32_t instant_replay_slot_index;        // saved slot streamed, -1 live history
    int32_t instant_replay_simulation_offset;  // frames the spectated player's predicted entities lag
    brivane_frame_int acked_frame;             // frame the client's last accepted update acknowledged
    uint32_t latest_timestamp;                 // timestamp of that update
    int32_t latest_snapshot_index;             // ring index of the newest view
    int32_t loading;                           // the loading bit of the client's last update
    // Beyond the fields above, for the server's updates:
    int32_t full_baseline_required;  // 1: the next update is a full baseline (its deltas outgrew the update channel)
};

// One player slot. Free when it is no bot and has no client.
struct brivane_player_info {
    brivane_saved_inputs saved_inputs;
    int32_t is_bot;
    int32_t client_index;        // -1 none
    int32_t local_player_index;  // -1 none
};

// A stretch of the server ring copied for a later instant replay.
struct brivane_saved_instant_replay {
    brivane_snapshot* snapshots;  // as many as the server ring
    int32_t snapshot_count;
};

// The profile of one update sent to the in-process client, kept until it acknowledges past it, so
// that the client's reader can be validated against it.
struct brivane_outgoing_profile {
    int32_t baseline_id;
    brivane_frame_int target_frame;
    brivane_frame_int base_frame;
    brivane_bitwriter_profile profile;
};

struct brivane_server {
    brivane_snapshot baseline_snapshot;             // the current full baseline; frame -1 until the first
    brivane_bitwriter_profile capture_profile;      // profile of the update being written while capturing
    brivane_json_writer capture_json_writer;        // writes the capture file
    brivane_common_entities_cache common_entities_cache;  // reset on each send frame
    brivane_delta_cache delta_cache;                      // reset on each send frame
    brivane_hash_table outgoing_profiles;           // of brivane_outgoing_profile
    brivane_replay_chunk replay_chunk;              // the chunk being assembled; chunk_index -1 none
    brivane_bitwriter replay_bitwriter;             // growing: the chunk's data
    brivane_snapshot rewind_snapshot;               // saved by a rewind; also the dormancy pass's scratch
    brivane_bitwriter input_bitwriters[2];          // growing scratch writers for input runs
    brivane_server_configuration server_configuration;  // copy
    brivane_shared_configuration shared_configuration;  // copy
    brivane_simulation simulation;
    double tick_accumulator;        // real time not yet simulated, in frames
    uint64_t capture_clock;         // bits captured so far: the capture's time axis
    uint64_t last_time;             // newest monotonic microseconds seen by the run loop
    uint64_t connection_start_time; // monotonic microseconds at start
    FILE* capture_file;             // NULL: no capture
    brivane_client_info* client_info;         // max_clients
    int32_t* delta_from_snapshots_ago_sorted;  // S: delta bases of this send in sends ago, -1 ends
    uint8_t* packet_buffer;                    // max_packet_size_bytes: every outgoing message
    uint8_t* packet_compression_buffer;        // only with packet_compress_function
    uint8_t* packet_decompression_buffer;      // only with packet_decompress_function
    brivane_player_info* player_info;          // max_players
    int32_t* replay_string_counts;             // per string pool (NULL: no pools): strings the replay carried
    int32_t* rewind_entity_list;               // max_entities
    brivane_saved_instant_replay* saved_instant_replays;  // saved_instant_replays slots, NULL for none
    brivane_snapshot* snapshots;               // the server ring: one per send frame
    brivane_yojimbo_server* yojimbo_server;    // NULL: stopped
    int32_t baseline_id;                       // id of baseline_snapshot, -1 none
    brivane_frame_int frame;                   // frames simulated since start
    int32_t latest_snapshot_index;             // ring index of the newest server snapshot
    int32_t loading;
    int32_t force_new_baseline;  // 0; 1 new baseline that every client takes; 2 new baseline, clients keep their ids
    int32_t replay_writing_enabled;
    int32_t rewind_client_index;  // client of the rewound player, -1 none
    int32_t rewind_entity_count;  // entries of rewind_entity_list in use
    // Beyond the fields above: the ring sizes, fixed at creation.
    int32_t snapshot_count;         // R
    int32_t client_snapshot_count;  // S
    int32_t stopping;               // 1 while brivane_server_stop runs (callbacks may call back in)
    // The replay stream (brivane_server_replay.cpp).
    brivane_frame_int replay_chunk_start_frame;  // frame of the first record of the chunk being assembled
    int32_t replay_flushing;                     // 1 while replay_chunk_written_function runs
    // The run loop's guards (brivane_server_frame.cpp).
    int32_t running;               // 1 while brivane_server_run runs: a nested run does nothing
    int32_t stop_requested;        // a game callback stopped the server inside a run: done when it returns
    int32_t invalid_delta_logged;  // the WARN of a negative or non-finite delta_seconds was given
    // Lag compensation (brivane_server_rewind.cpp).
    brivane_player_mask rewind_player_mask;  // the local players of rewind_client_index when the rewind began
};

// Ids of full baselines run from 0 to BRIVANE_BASELINE_ID_COUNT - 1; -1 means none.
#define BRIVANE_BASELINE_ID_COUNT 65534

// ---- brivane_server.cpp ----
// 1 valid; 0 with the reason logged.
int brivane_server_configuration_validate(const brivane_server_configuration* server_configuration);
// R: the server ring's size.
int32_t brivane_server_get_snapshot_count(const brivane_server* server);
void brivane_server_client_info_reset(brivane_server* server, brivane_client_info* client_info);
// The instant replay fields alone: no replay.
void brivane_server_client_info_reset_instant_replay(brivane_client_info* client_info);
// A free player slot: no bot, no client, its saved inputs reset (the routing masks are left alone:
// brivane_server_free_player below takes the slot out of them).
void brivane_server_player_info_reset(brivane_player_info* player);
// Called by the connection layer when a slot connects or disconnects (whoever started it).
void brivane_server_on_client_connected(brivane_server* server, int32_t client_index);
void brivane_server_on_client_disconnected(brivane_server* server, int32_t client_index);
// The monotonic clock in microseconds.
uint64_t brivane_server_now(const brivane_server* server);
// The players of the client's local players (empty for a client index out of range).
void brivane_server_fill_local_player_mask(const brivane_server* server, int32_t client_index,
                                           brivane_player_mask* player_mask);

// ---- brivane_server_frame.cpp ----
// 1 on success, 0 on a fatal failure (the run loop then stops the server).
int brivane_server_simulate_frame(brivane_server* server);
// reset 1: every client takes the new baseline. 1 built, 0 failed (the id is not advanced).
int brivane_server_build_baseline(brivane_server* server, int32_t reset);
void brivane_server_advance_snapshot_index(brivane_server* server);
// Puts back what a rewind moved and ends it (the rewind snapshot is loaded with the rewind's entity
// list); "Failed to undo rewind" when the load fails. Nothing without a rewind in progress.
void brivane_server_rewind_undo(brivane_server* server);

// ---- brivane_server_messages.cpp ----
// 1 handled (or ignored), 0 malformed: the run loop disconnects the client.
int brivane_server_handle_message(brivane_server* server, int32_t client_index, int32_t channel,
                                  brivane_yojimbo_message* message);
int brivane_server_handle_message_update(brivane_server* server, int32_t client_index, brivane_bitreader* bitreader);
// 1 sent or not needed, 0 failed.
int brivane_server_send_player_join_response(brivane_server* server, int32_t client_index, int32_t local_player_index,
                                             int32_t player_index, int32_t result);
// Compresses when the game set a compressor, then hands the bytes to the connection layer. 1 sent.
int brivane_server_send_message(brivane_server* server, int32_t client_index, int32_t channel, const uint8_t* data,
                                uint64_t size);

// ---- brivane_server_updates.cpp ----
void brivane_server_sort_delta_snapshots(brivane_server* server);
brivane_snapshot* brivane_server_get_best_delta_from(brivane_server* server, int32_t client_index);
// 1 done (sent, skipped or deferred), 0 failed.
int brivane_server_send_message_update(brivane_server* server, int32_t client_index);
int brivane_server_write_snapshot_delta(brivane_server* server, int32_t client_index, const brivane_snapshot* base,
                                        brivane_bitwriter* bitwriter);
brivane_bitwriter_profile* brivane_server_get_outgoing_profile(brivane_server* server, brivane_frame_int target_frame,
                                                               brivane_frame_int base_frame, int32_t baseline_id);
void brivane_server_log_sort_delta_snapshots_failure(brivane_server* server, const brivane_player_mask* covered_clients);

// ---- brivane_server_players.cpp ----
// Frees a player slot (brivane_server_player_info_reset) and takes its bit out of every entity's
// and event's send and prediction mask, so that whoever takes the slot next inherits nothing that
// was routed to the old player. No callback runs. The index must be in range.
void brivane_server_free_player(brivane_server* server, int32_t player_index);

// ---- brivane_server_views.cpp ----
// The full view (every entity array filled), as the slower paths and the replays need it.
int brivane_server_build_snapshot_for_client(brivane_server* server, const brivane_snapshot* source,
                                             int32_t client_index);
// The same view, compact when it is live (brivane_snapshot_delta_fanout.h): what updates are
// written from.
int brivane_server_build_compact_snapshot_for_client(brivane_server* server, const brivane_snapshot* source,
                                                     int32_t client_index);
// The ring slot of the client's view of `frame`: k sends after its newest view (k = 1 when it has
// none), modulo the ring size.
int32_t brivane_server_view_slot_for_frame(const brivane_server* server, const brivane_client_info* client,
                                           brivane_frame_int frame);
int brivane_server_copy_entity_to_client_snapshot(brivane_server* server, int32_t client_index, brivane_snapshot* view,
                                                  brivane_bitwriter* view_bitwriter, const brivane_snapshot* from,
                                                  brivane_bitreader* from_bitreader, int32_t entity_index);
int brivane_server_is_entity_relevant(const brivane_server* server, const brivane_snapshot* view,
                                      const brivane_snapshot* snapshot, int32_t entity_index,
                                      const brivane_player_mask* player_mask);
int brivane_server_calculate_dormancy(brivane_server* server, brivane_snapshot* new_snapshot,
                                      const brivane_snapshot* previous_snapshot);
// slot_index -1: the server ring.
brivane_snapshot* brivane_server_get_snapshot_for_frame(brivane_server* server, brivane_frame_int frame,
                                                        int32_t slot_index);
brivane_frame_int brivane_server_get_oldest_snapshot_frame(const brivane_server* server);

// ---- brivane_server_replay.cpp ----
// Appends the newest ring snapshot to the replay (on every send frame, after it is built). Never
// fails the frame: 1 also when nothing is written, and when the recorder failed (logged, and
// writing is then off until brivane_server_replay_write_start). 0 only for a NULL server.
int brivane_server_write_snapshot_to_replay(brivane_server* server);
// Hands the chunk being assembled to the game (when it holds bytes) and empties the writer.
void brivane_server_replay_flush(brivane_server* server);

// ---- brivane_server_capture.cpp ----
// Ends the capture's document and closes the file; nothing without an open capture.
void brivane_server_capture_close(brivane_server* server);
// Around the writing of one update, while a capture is open (both do nothing otherwise): begin
// attaches the capture profile to the update's writer at its position, the root scope named after
// the update and the client slot as its track; end finishes the profile and, when the update was
// written (written 1), adds its events to the capture at capture_clock and advances the clock by
// its size in bits; then it empties the profile.
void brivane_server_capture_update_begin(brivane_server* server, brivane_bitwriter* bitwriter, const char* name,
                                         int32_t client_index);
void brivane_server_capture_update_end(brivane_server* server, int32_t written);

#endif
