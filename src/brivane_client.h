// The client: one connection to a server (or the playback of a replay), its simulation, the ring
// of server snapshots it received, its local players' inputs and its four clocks.
//
// The client is split into components, one file each:
//   brivane_client.cpp             configuration, creation, reset, destruction, connecting, the
//                                  interrupted rule, loading and scene, join requests
//   brivane_client_input.cpp       brivane_client_run_input: input sampling and the client update
//   brivane_client_clocks.cpp      the server-frame estimate and the three steered clocks
//   brivane_client_messages.cpp    what the server sends: updates, join answers, reliable
//                                  messages, raw packets; the send path
//   brivane_client_prediction.cpp  brivane_client_run_simulation: interpolation, rewind and
//                                  prediction, render snapshots
//   brivane_client_events.cpp      predicted, confirmed and canceled events
//   brivane_client_replay.cpp      replay playback
//   brivane_client_statistics.cpp  statistics, player queries, network simulation settings
// The messages themselves are written and read by brivane_message.cpp, shared with the server.
#ifndef BRIVANE_CLIENT_H
#define BRIVANE_CLIENT_H

#include "brivane.h"
#include "brivane_input.h"
#include "brivane_profiling.h"
#include "brivane_simulation.h"
#include "brivane_snapshot.h"
#include "brivane_yojimbo.h"

#include <stdint.h>

enum brivane_local_player_state {
    BRIVANE_LOCAL_PLAYER_STATE_NONE = 0,
    BRIVANE_LOCAL_PLAYER_STATE_PENDING = 1,  // a join request is outstanding
    BRIVANE_LOCAL_PLAYER_STATE_JOINED = 2    // player_index holds the server's player
};

struct brivane_local_player {
    brivane_saved_inputs saved_inputs;
    int32_t state;         // brivane_local_player_state
    int32_t player_index;  // -1 none
};

// Round-trip samples kept for the statistics and the clocks.
#define BRIVANE_CLIENT_PACKET_LATENCY_SAMPLES 100

struct brivane_client {
    brivane_snapshot baseline_snapshot;       // the last full snapshot from the baseline channel
    brivane_client_configuration client_configuration;  // copy
    brivane_bitwriter_profile_validator bitwriter_profile_validator;  // serialization validation only
    brivane_snapshot render_snapshots[2];     // locally simulated state of the two newest predicted frames
    brivane_replay_chunk replay_chunk;        // the replay chunk being played back; chunk_index -1 none
    brivane_bitreader replay_bitreader;       // reads replay_chunk.data
    brivane_shared_configuration shared_configuration;  // copy
    brivane_simulation simulation;
    uint64_t creation_time;          // origin of update timestamps and of the connection layer's clock
    float pending_delta_seconds;     // left by run_input for run_simulation; -1 once consumed
    float real_delta_seconds_mean;   // exponential mean of the real time between run_input calls
    float real_delta_seconds_mean_square;
    brivane_frame_dbl input_frame;          // clock of input sampling
    brivane_frame_dbl interpolation_frame;  // clock at which the remote world is shown
    uint64_t last_hitch_time;        // last large delta, hitch or interruption
    uint64_t last_receive_time;      // last message handled from the server
    uint64_t last_send_time;         // last update sent
    brivane_frame_dbl latest_received_server_frame;  // frame and fraction of the newest accepted update
    brivane_local_player* local_players;   // max_local_players
    uint8_t* packet_buffer;                 // max_packet_size_bytes: outgoing payloads
    uint8_t* packet_compression_buffer;     // only with packet_compress_function
    uint8_t* packet_decompression_buffer;   // only with packet_decompress_function
    brivane_snapshot* current_render_snapshot;   // into render_snapshots
    brivane_snapshot* previous_render_snapshot;  // into render_snapshots
    brivane_frame_dbl estimated_server_frame;    // smoothed estimate of the server's frame
    brivane_frame_dbl simulation_frame;          // clock up to which the client predicts
    brivane_snapshot* snapshots;                 // ring of S received snapshots, one per send frame
    uint64_t time;                               // time of the last run_input
    brivane_yojimbo_client* yojimbo_client;
    int32_t baseline_id;               // id of baseline_snapshot, -1 none
    int32_t buffered_remote_inputs;    // input frames the server holds beyond its frame
    int32_t connection_state;          // brivane_connection_state
    float input_time_scale;
    int32_t instant_replay_playing;
    int32_t instant_replay_slot_index;
    float interpolation_time_scale;
    brivane_frame_int last_simulated_frame;  // whole simulation frame reached by the last step
    brivane_frame_int confirmed_frame;       // newest snapshot frame whose events were loaded
    int32_t latest_snapshot_index;           // ring index of the newest snapshot
    int32_t loading;
    int32_t render_interpolation;
    int32_t replay_seek_chunk_index;  // -1: no seek pending
    int32_t replay_seek_time;
    int32_t replay_spectated_player;
    int32_t packet_latency_count;     // samples held, at most BRIVANE_CLIENT_PACKET_LATENCY_SAMPLES
    int32_t packet_latency_index;     // slot of the newest sample
    float packet_latencies[BRIVANE_CLIENT_PACKET_LATENCY_SAMPLES];  // round trips in seconds
    int32_t scene;                    // the scene the game has loaded, -1 none
    float simulation_time_scale;
    brivane_frame_int predicted_frame;  // frame of the last predicted_frame_function call
    // Beyond the fields above.
    int32_t snapshot_count;  // S: the ring's size
    uint32_t reset_count;    // resets so far: a loop that calls the game stops when it moves
};

// ---- brivane_client.cpp ----
int brivane_client_configuration_validate(const brivane_client_configuration* client_configuration);
// Every per-connection field back to its value after reset.
void brivane_client_reset(brivane_client* client);
// Logs "Disconnecting", disconnects the connection layer and resets; nothing when DISCONNECTED.
void brivane_client_force_disconnect(brivane_client* client);
// A connect or a replay on a client that is not DISCONNECTED: reported for `function`, then the
// forced disconnect.
void brivane_client_disconnect_first(brivane_client* client, const char* function);
// A failure inside a frame: `text` at ERROR, then the forced disconnect; 0.
int brivane_client_fatal(brivane_client* client, const char* text);
// The monotonic clock in microseconds, never before `time`.
uint64_t brivane_client_now(const brivane_client* client);
// The ring slot `offset` slots from the newest (negative: older), never a negative index.
int32_t brivane_client_ring_index(const brivane_client* client, int64_t offset);
// 1 while a replay is played back: CONNECTED with a chunk or a pending seek.
int brivane_client_replay_active(const brivane_client* client);
// Advances the connection layer to `now`, lets it receive, and turns CONNECTING into CONNECTED
// when it reports a connection; its connection state (brivane_connection_state).
int brivane_client_advance_connection(brivane_client* client, uint64_t now);

// ---- brivane_client_input.cpp ----
int brivane_client_sample_inputs(brivane_client* client, brivane_frame_int frame);
int brivane_client_send_message_update(brivane_client* client);

// ---- brivane_client_clocks.cpp ----
// Corrects the server-frame estimate after the newest snapshot changed.
void brivane_client_correct_server_frame(brivane_client* client);
void brivane_client_synchronize_time(brivane_client* client);

// ---- brivane_client_messages.cpp ----
// Drains channels 0 to 3; 0 when a message was malformed (the caller forces a disconnect).
int brivane_client_receive_messages(brivane_client* client);
int brivane_client_handle_message(brivane_client* client, int32_t channel, brivane_yojimbo_message* message);
int brivane_client_handle_message_update(brivane_client* client, brivane_bitreader* bitreader);
int brivane_client_send_message(brivane_client* client, int32_t channel, const uint8_t* data, uint64_t size);

// ---- brivane_client_prediction.cpp ----
int brivane_client_simulate(brivane_client* client, float delta_seconds);
void brivane_client_setup_input(brivane_client* client, brivane_frame_int frame);
int brivane_client_swap_render_snapshots(brivane_client* client);
// The two ring snapshots around `frame` as the interpolation step pairs them, with the fraction
// between them; 0 when the ring holds no pair. Replay playback pairs its clocks alike.
int brivane_client_find_interpolation_pair(const brivane_client* client, brivane_frame_dbl frame,
                                           const brivane_snapshot** older, const brivane_snapshot** newer, float* t);
// The simulation takes a scene the game has not loaded (a bad index counts as none).
void brivane_client_take_scene(brivane_client* client, int32_t scene);

// ---- brivane_client_events.cpp ----
void brivane_client_process_events(brivane_client* client);
void brivane_client_clear_confirmed_flag_on_events(brivane_client* client);
// Calls event_canceled_function for each swept event announced as predicted and never confirmed,
// then destroys it. `before_frame` valid: only events spawned before it; -1: every event.
void brivane_client_cancel_events(brivane_client* client, brivane_frame_int before_frame);

// ---- brivane_client_replay.cpp ----
void brivane_client_run_replay(brivane_client* client, float delta_seconds);
// 1 read, 2 end of the replay, 0 failure.
int brivane_client_replay_read_next_snapshot(brivane_client* client);
int brivane_client_replay_read_snapshot(brivane_client* client, brivane_snapshot* target, brivane_frame_int frame,
                                        const brivane_snapshot* base);

// ---- brivane_client_statistics.cpp ----
float brivane_client_get_packet_latency_worst_case(brivane_client* client);
void brivane_client_get_local_players_self_spectating_mask(brivane_client* client, brivane_player_mask* mask);

#endif
