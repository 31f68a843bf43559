// Saved inputs and the simulation's input view.
//
// The ring: capacity records, the newest at most_recent_index, each older one a step back (modulo
// capacity). Frames only grow along the ring, but frames may be missing (an input never received),
// so the slot of a frame is where it would be if none had been skipped, and the search walks on
// from there. Frames are compared the short way around the 2^28 ring of frame numbers.
#include "brivane_input.h"

#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "brivane_frame.h"
#include "brivane_log.h"

#include <string.h>

namespace {

// Keeps each player's recent inputs in a ring and shows the simulation one current and one
// previous input per player. A caller gets a bit writer from the insert function, fills it, and
// later looks a frame up with the get function, which points the record's reader at the written
// bits. The record can then go to the view's setters, which set up a separate reader over the same
// bits and, for the current input, copy its frames. A capacity or player count of 0 stands for a
// failed or closed structure, for which lookups give their empty result.
const brivane_frame_int kNoFrame = {-1};
const brivane_frame_dbl kNoInterpolationFrame = {-1.0};

// a modulo m for m >= 1, never negative (a plain % is negative for a negative a).
int32_t ring_index(int64_t a, int32_t m) {
    // The remainder takes the sign of a in C++, so -1 modulo 8 comes out as -1 and is moved up to
    // 7.
    const int64_t r = a % m;
    return static_cast<int32_t>(r < 0 ? r + m : r);
}

bool record_valid(const brivane_input* input) { return brivane_frame_int_valid(input->frame) != 0; }

}  // namespace

void brivane_saved_inputs_init(brivane_saved_inputs* saved_inputs, int32_t saved_input_count,
                               const brivane_shared_configuration* shared_configuration) {
    BRIVANE_CHECK(saved_inputs, );
    // Emptied before the remaining checks, so that an early return leaves a ring of capacity 0,
    // which shutdown, insert and get all accept.
    saved_inputs->inputs = nullptr;
    saved_inputs->capacity = 0;
    saved_inputs->most_recent_index = 0;
    BRIVANE_CHECK(shared_configuration, );
    if (saved_input_count < 1) {
        brivane_assert("saved_input_count > 0", __func__, __FILE__, __LINE__);
        // The ring goes on with one slot after the report, because ring_index needs a modulus of
        // at least 1.
        saved_input_count = 1;
    }
    int32_t input_size_bytes = shared_configuration->input_size_bytes;
    if (input_size_bytes < 0) {
        brivane_assert("shared_configuration->input_size_bytes >= 0", __func__, __FILE__, __LINE__);
        input_size_bytes = 0;
    }
    const uint64_t bytes = static_cast<uint64_t>(saved_input_count) * sizeof(brivane_input);
    saved_inputs->inputs = static_cast<brivane_input*>(brivane_alloc(bytes));
    BRIVANE_CHECK(saved_inputs->inputs, );
    memset(saved_inputs->inputs, 0, static_cast<size_t>(bytes));
    for (int32_t i = 0; i < saved_input_count; i++) {
        brivane_input* input = &saved_inputs->inputs[i];
        // The size is given in bits, so 16 input bytes become 128. The configuration stored here
        // is the one brivane_saved_inputs_get later hands to the record's reader.
        brivane_bitwriter_init_dynamic_with_configuration(&input->bitwriter, 8 * static_cast<uint64_t>(input_size_bytes),
                                                          shared_configuration);
        // Needed after the memset: 0 is a valid frame, so a zeroed record would pass for a real
        // input.
        input->frame = kNoFrame;
    }
    // Set last, so the ring counts as usable only once every slot has a writer and an empty frame.
    saved_inputs->capacity = saved_input_count;
}

void brivane_saved_inputs_shutdown(brivane_saved_inputs* saved_inputs) {
    BRIVANE_CHECK(saved_inputs, );
    for (int32_t i = 0; i < saved_inputs->capacity; i++) {
        // The writers live inside the array, so they are shut down before it is freed.
        brivane_bitwriter_shutdown(&saved_inputs->inputs[i].bitwriter);
    }
    brivane_free(saved_inputs->inputs);
    saved_inputs->inputs = nullptr;
    saved_inputs->capacity = 0;
}

void brivane_saved_inputs_reset(brivane_saved_inputs* saved_inputs) {
    BRIVANE_CHECK(saved_inputs, );
    for (int32_t i = 0; i < saved_inputs->capacity; i++) {
        // Clearing the frame is enough to empty a record, and its writer stays for reuse. With the
        // newest record empty, the next insert takes any valid frame, even one older than those
        // dropped here.
        saved_inputs->inputs[i].frame = kNoFrame;
    }
}

brivane_bitwriter* brivane_saved_inputs_insert(brivane_saved_inputs* saved_inputs, brivane_frame_int frame,
                                               brivane_frame_dbl interpolation_frame) {
    BRIVANE_CHECK(saved_inputs, nullptr);
    // Not a frame at all (frames may come from the network): nothing to keep.
    if (saved_inputs->capacity < 1 || !brivane_frame_int_valid(frame)) {
        return nullptr;
    }
    const brivane_input* newest = &saved_inputs->inputs[saved_inputs->most_recent_index];
    // Only a strictly newer frame gets in, which keeps frames rising along the ring as the search
    // in brivane_saved_inputs_get requires. Duplicates and late arrivals are refused. The
    // difference wraps, so frame 0 after 2^28 - 1 counts as 1 ahead and is accepted.
    if (record_valid(newest) && brivane_frame_int_diff(frame, newest->frame) < 1) {
        return nullptr;
    }
    // The slot after the newest holds the oldest record once the ring is full, so that is the one
    // lost. Frames that were skipped take up no slot.
    saved_inputs->most_recent_index = ring_index(saved_inputs->most_recent_index + 1, saved_inputs->capacity);
    brivane_input* input = &saved_inputs->inputs[saved_inputs->most_recent_index];
    input->frame = frame;
    input->interpolation_frame = interpolation_frame;
    input->transmission_count = 0;
    // The slot's writer is reused, so its position and length go back to 0 to keep bits of the
    // former input out of the new one.
    brivane_bitwriter_seek(&input->bitwriter, 0);
    brivane_bitwriter_set_length(&input->bitwriter, 0);
    return &input->bitwriter;
}

// Finds the slot where the search can start, walks towards the newest record and remembers the
// last one that is not newer than the wanted frame. Since frames rise along the ring, that is the
// exact match or the nearest older input.
brivane_input* brivane_saved_inputs_get(brivane_saved_inputs* saved_inputs, brivane_frame_int frame) {
    BRIVANE_CHECK(saved_inputs, nullptr);
    if (saved_inputs->capacity < 1 || !brivane_frame_int_valid(frame)) {
        return nullptr;
    }
    const int32_t capacity = saved_inputs->capacity;
    const int32_t newest = saved_inputs->most_recent_index;
    if (!record_valid(&saved_inputs->inputs[newest])) {
        return nullptr;
    }
    // How far the newest record is ahead of the wanted frame.
    const int32_t ahead = brivane_frame_int_diff(saved_inputs->inputs[newest].frame, frame);
    int32_t start;
    int32_t visits;
    // With gaps between frames the wanted one may still be held although it is at least a whole
    // capacity behind, so the walk covers the full ring from the slot after the newest, the oldest
    // one when the ring is full.
    if (ahead >= capacity) {
        start = ring_index(static_cast<int64_t>(newest) + 1, capacity);
        visits = capacity;
    } else if (ahead < 0) {
        // The wanted frame is newer than everything held, so the newest record is the answer and
        // one visit is enough.
        start = newest;
        visits = 1;
    } else {
        // Each step back lowers the frame by at least 1, so the record for the frame cannot lie
        // before this slot. With capacity 8 and frame 100 in slot 2, a search for 97 has ahead 3,
        // starts at slot 2 - 3 = -1, which is 7, and visits slots 7, 0, 1 and 2.
        start = ring_index(static_cast<int64_t>(newest) - ahead, capacity);
        visits = ahead + 1;
    }
    brivane_input* found = nullptr;
    for (int32_t i = 0; i < visits; i++) {
        brivane_input* input = &saved_inputs->inputs[ring_index(static_cast<int64_t>(start) + i, capacity)];
        // Slots not filled since init or a reset can lie before the valid records, so an empty one
        // is passed over and does not end the walk.
        if (!record_valid(input)) {
            continue;
        }
        const int32_t d = brivane_frame_int_diff(input->frame, frame);
        // Every later record is newer still. If slots 7, 0, 1 and 2 hold 95, 96, 99 and 100, a
        // search for 97 stops at 99 and returns 96.
        if (d > 0) {
            break;
        }
        found = input;
        if (d == 0) {
            break;
        }
    }
    if (found) {
        // Done on each lookup because the writer may have been refilled since the last one. The
        // reader covers the writer's own bits, so it must not be used after the slot is
        // overwritten.
        brivane_bitreader_init_with_configuration(&found->bitreader, brivane_bitwriter_get_data(&found->bitwriter),
                                                  brivane_bitwriter_get_length(&found->bitwriter),
                                                  found->bitwriter.configuration);
    }
    return found;
}

// Since the reader is not set up here, a record from this function needs that done before it goes
// to the view's setters, which take data and length from the reader.
brivane_input* brivane_saved_inputs_get_most_recent(brivane_saved_inputs* saved_inputs) {
    BRIVANE_CHECK(saved_inputs, nullptr);
    if (saved_inputs->capacity < 1) {
        return nullptr;
    }
    brivane_input* input = &saved_inputs->inputs[saved_inputs->most_recent_index];
    return record_valid(input) ? input : nullptr;
}

namespace {

// The player index checks of the simulation's input functions, in their words.
bool player_index_valid(const brivane_input_view* input_view, int32_t player_index, const char* function) {
    if (player_index < 0) {
        brivane_assert("player_index >= 0", function, __FILE__, __LINE__);
        return false;
    }
    if (player_index >= input_view->player_count) {
        brivane_assert("player_index < simulation->shared_configuration->max_players", function, __FILE__, __LINE__);
        return false;
    }
    return true;
}

// Gives the view a reader of its own over the input's bits, so reading through the view does not
// move the saved record's reader. No input becomes a reader of length 0, which reader_from_start
// turns into NULL.
void set_reader(brivane_bitreader* reader, const brivane_input* input) {
    if (input) {
        brivane_bitreader_init_with_configuration(reader, brivane_bitreader_get_data(&input->bitreader),
                                                  brivane_bitreader_get_length(&input->bitreader),
                                                  input->bitreader.configuration);
    } else {
        brivane_bitreader_init_with_configuration(reader, nullptr, 0, nullptr);
    }
}

// Each call rewinds the same reader, so asking twice for a player's input restarts reading for
// whoever holds the first pointer. An input of 0 bits gives NULL just like a missing one.
brivane_bitreader* reader_from_start(brivane_bitreader* reader) {
    if (brivane_bitreader_get_length(reader) == 0) {
        return nullptr;
    }
    brivane_bitreader_seek(reader, 0);
    return reader;
}

template <typename T>
T* alloc_per_player(int32_t player_count) {
    const uint64_t bytes = static_cast<uint64_t>(player_count) * sizeof(T);
    T* entries = static_cast<T*>(brivane_alloc(bytes));
    if (entries) {
        memset(entries, 0, static_cast<size_t>(bytes));
    }
    return entries;
}

// Also serves a half-finished init, since brivane_free ignores null pointers. The memset leaves
// player_count at 0, so a second shutdown does nothing.
void free_arrays(brivane_input_view* input_view) {
    brivane_free(input_view->input_bitreaders);
    brivane_free(input_view->input_frames);
    brivane_free(input_view->input_interpolation_frames);
    brivane_free(input_view->previous_input_bitreaders);
    memset(input_view, 0, sizeof(*input_view));
}

}  // namespace

void brivane_input_view_init(brivane_input_view* input_view, int32_t player_count) {
    BRIVANE_CHECK(input_view, );
    memset(input_view, 0, sizeof(*input_view));
    BRIVANE_CHECK(player_count > 0, );
    input_view->input_bitreaders = alloc_per_player<brivane_bitreader>(player_count);
    input_view->input_frames = alloc_per_player<brivane_frame_int>(player_count);
    input_view->input_interpolation_frames = alloc_per_player<brivane_frame_dbl>(player_count);
    input_view->previous_input_bitreaders = alloc_per_player<brivane_bitreader>(player_count);
    const struct {
        const void* entries;
        const char* expression;
    } arrays[] = {
        {input_view->input_bitreaders, "input_view->input_bitreaders"},
        {input_view->input_frames, "input_view->input_frames"},
        {input_view->input_interpolation_frames, "input_view->input_interpolation_frames"},
        {input_view->previous_input_bitreaders, "input_view->previous_input_bitreaders"},
    };
    // All four allocations are tried first; the first null one is reported by its own expression
    // and the others are released.
    for (const auto& array : arrays) {
        if (!array.entries) {
            brivane_assert(array.expression, __func__, __FILE__, __LINE__);
            free_arrays(input_view);
            return;
        }
    }
    // Must come before the reset, which loops over player_count and whose setters check indices
    // against it.
    input_view->player_count = player_count;
    brivane_input_view_reset(input_view);
}

void brivane_input_view_shutdown(brivane_input_view* input_view) {
    BRIVANE_CHECK(input_view, );
    free_arrays(input_view);
}

void brivane_input_view_reset(brivane_input_view* input_view) {
    BRIVANE_CHECK(input_view, );
    for (int32_t player_index = 0; player_index < input_view->player_count; player_index++) {
        // The setters replace the zeroed entries with proper empty ones; a frame left at 0 would
        // read as a real input frame.
        brivane_input_view_set_input(input_view, player_index, nullptr);
        brivane_input_view_set_previous_input(input_view, player_index, nullptr);
    }
}

brivane_bitreader* brivane_input_view_get_input(brivane_input_view* input_view, int32_t player_index) {
    BRIVANE_CHECK(input_view, nullptr);
    if (!player_index_valid(input_view, player_index, "brivane_simulation_get_input")) {
        return nullptr;
    }
    return reader_from_start(&input_view->input_bitreaders[player_index]);
}

brivane_bitreader* brivane_input_view_get_previous_input(brivane_input_view* input_view, int32_t player_index) {
    BRIVANE_CHECK(input_view, nullptr);
    if (!player_index_valid(input_view, player_index, "brivane_simulation_get_previous_input")) {
        return nullptr;
    }
    return reader_from_start(&input_view->previous_input_bitreaders[player_index]);
}

// An input of frame 97 seen at frame 100 has age 3, and one newer than `frame` gives a negative
// age. A 0 can therefore mean a fresh input, no input or a bad index.
int32_t brivane_input_view_get_input_age(const brivane_input_view* input_view, int32_t player_index,
                                         brivane_frame_int frame) {
    BRIVANE_CHECK(input_view, 0);
    if (!player_index_valid(input_view, player_index, "brivane_simulation_get_input_age")) {
        return 0;
    }
    const brivane_frame_int input_frame = input_view->input_frames[player_index];
    if (!brivane_frame_int_valid(input_frame) || !brivane_frame_int_valid(frame)) {
        return 0;
    }
    return brivane_frame_int_diff(frame, input_frame);
}

brivane_frame_int brivane_input_view_get_input_frame(const brivane_input_view* input_view, int32_t player_index) {
    BRIVANE_CHECK(input_view, kNoFrame);
    if (!player_index_valid(input_view, player_index, "brivane_simulation_get_input_frame")) {
        return kNoFrame;
    }
    return input_view->input_frames[player_index];
}

brivane_frame_dbl brivane_input_view_get_input_interpolation_frame(const brivane_input_view* input_view,
                                                                   int32_t player_index) {
    BRIVANE_CHECK(input_view, kNoInterpolationFrame);
    if (!player_index_valid(input_view, player_index, "brivane_simulation_get_input_interpolation_frame")) {
        return kNoInterpolationFrame;
    }
    return input_view->input_interpolation_frames[player_index];
}

void brivane_input_view_set_input(brivane_input_view* input_view, int32_t player_index, const brivane_input* input) {
    BRIVANE_CHECK(input_view, );
    if (!player_index_valid(input_view, player_index, "brivane_simulation_set_input")) {
        return;
    }
    set_reader(&input_view->input_bitreaders[player_index], input);
    // The frames are copied and outlive the record, while the reader set above still depends on
    // the record's bits.
    input_view->input_frames[player_index] = input ? input->frame : kNoFrame;
    input_view->input_interpolation_frames[player_index] = input ? input->interpolation_frame : kNoInterpolationFrame;
}

void brivane_input_view_set_previous_input(brivane_input_view* input_view, int32_t player_index,
                                           const brivane_input* input) {
    BRIVANE_CHECK(input_view, );
    if (!player_index_valid(input_view, player_index, "brivane_simulation_set_previous_input")) {
        return;
    }
    // No frames are stored for the previous input, so the frame and age queries keep describing
    // the current one.
    set_reader(&input_view->previous_input_bitreaders[player_index], input);
}
