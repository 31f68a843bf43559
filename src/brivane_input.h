// Players' inputs: one input record, the ring of recent inputs that every player keeps
// (saved inputs), and the per-player view of inputs that the simulation gives the game while a
// frame is simulated (the input view, embedded in the simulation).
#ifndef BRIVANE_INPUT_H
#define BRIVANE_INPUT_H

#include "brivane.h"

#include <stdint.h>

// One player's input for one frame: bits that only the game understands.
struct brivane_input {
    brivane_bitreader bitreader;  // over the bits of bitwriter; set up anew by whoever reads the input
    brivane_bitwriter bitwriter;  // growing; carries the shared configuration (for pooled strings)
    brivane_frame_int frame;      // any value above 2^28 - 1 (normally -1) marks the record empty
    brivane_frame_dbl interpolation_frame;  // the client's interpolation frame when it was sampled
    uint32_t transmission_count;            // client updates that carried it; 0 when filled
};

// The ring of a player's recent inputs. Valid records have strictly increasing frames in ring
// order, ending at most_recent_index.
struct brivane_saved_inputs {
    brivane_input* inputs;
    int32_t capacity;  // at least 1 once initialised; 0 after a failed allocation or shutdown
    int32_t most_recent_index;
};

void brivane_saved_inputs_init(brivane_saved_inputs* saved_inputs, int32_t saved_input_count,
                               const brivane_shared_configuration* shared_configuration);
void brivane_saved_inputs_shutdown(brivane_saved_inputs* saved_inputs);
// Every record becomes empty; most_recent_index stays.
void brivane_saved_inputs_reset(brivane_saved_inputs* saved_inputs);
// Overwrites the slot after the newest with a record for `frame` and returns its bit writer,
// emptied, for the caller to write and flush. NULL, with the ring unchanged, when `frame` is not a
// valid frame or not newer than the newest record.
brivane_bitwriter* brivane_saved_inputs_insert(brivane_saved_inputs* saved_inputs, brivane_frame_int frame,
                                               brivane_frame_dbl interpolation_frame);
// The record for `frame` or else the newest older one, with its bit reader set up anew; NULL when
// there is none.
brivane_input* brivane_saved_inputs_get(brivane_saved_inputs* saved_inputs, brivane_frame_int frame);
// The newest record (its reader untouched), or NULL when the ring is empty.
brivane_input* brivane_saved_inputs_get_most_recent(brivane_saved_inputs* saved_inputs);

// The inputs the simulation shows the game for the frame being simulated, one entry per player.
// The simulation embeds one and forwards its input functions here (the exported
// brivane_simulation_get_input, _get_previous_input and _get_input_age, and the internal
// _get_input_frame, _get_input_interpolation_frame, _set_input and _set_previous_input). Player
// indices outside 0 to player_count - 1 are reported as the simulation's, and give the neutral
// result.
struct brivane_input_view {
    brivane_bitreader* input_bitreaders;           // length 0 when the player has no input
    brivane_frame_int* input_frames;               // -1 when there is none
    brivane_frame_dbl* input_interpolation_frames; // -1.0 when there is none
    brivane_bitreader* previous_input_bitreaders;  // length 0 when there is none
    int32_t player_count;                          // max_players
};

// Allocates the four arrays (reported with the field's expression on failure, which leaves a view
// of 0 players) and empties every entry.
void brivane_input_view_init(brivane_input_view* input_view, int32_t player_count);
void brivane_input_view_shutdown(brivane_input_view* input_view);
// Every player: both readers empty, frame -1, interpolation frame -1.0.
void brivane_input_view_reset(brivane_input_view* input_view);
// The player's reader moved to bit 0, or NULL when it has no bits.
brivane_bitreader* brivane_input_view_get_input(brivane_input_view* input_view, int32_t player_index);
brivane_bitreader* brivane_input_view_get_previous_input(brivane_input_view* input_view, int32_t player_index);
// Frames from the input's frame to `frame` (the simulation's); 0 when there is no input.
int32_t brivane_input_view_get_input_age(const brivane_input_view* input_view, int32_t player_index,
                                         brivane_frame_int frame);
// -1 and -1.0 on a bad player index.
brivane_frame_int brivane_input_view_get_input_frame(const brivane_input_view* input_view, int32_t player_index);
brivane_frame_dbl brivane_input_view_get_input_interpolation_frame(const brivane_input_view* input_view,
                                                                   int32_t player_index);
// With an input (whose bitreader the caller has set up, as brivane_saved_inputs_get does): the
// player's reader covers the input's bits, with its configuration, and the frames are the input's.
// With NULL: empty reader, frame -1, interpolation frame -1.0.
void brivane_input_view_set_input(brivane_input_view* input_view, int32_t player_index, const brivane_input* input);
// The same for the previous-frame reader alone.
void brivane_input_view_set_previous_input(brivane_input_view* input_view, int32_t player_index,
                                           const brivane_input* input);

#endif
