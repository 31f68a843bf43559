// Snapshot deltas: the writer and the reader of one format.
//
// A delta carries no length, alignment or end marker beyond its sections' own terminators. With
// P players, E entities, V events, ET entity types, VT event types, SC scenes, R saved instant
// replays, L the frames of the largest lag compensation, K ticks per server send, x = 1000 /
// tick_rate milliseconds per frame and N = ceil(x); int[lo, hi] is value - lo in bitwidth(hi - lo)
// bits and frame is int[-1, 2^28 - 1]:
//
//   1 player mask       with a base: bit, 0 = the base's mask (and the section ends). Then (or
//                       without a base) int[0, P] count, and int[0, P - 1] per player, ascending
//   2 spectating        per player of the mask: bit changed, then int[0, P - 1] when 1. Reference:
//                       the base's entry after a 0 in section 1, else the player itself
//   3 instant replay    bit in replay; then frame (replayed frame), bit + int[-1, E - 1] context
//                       entity, bit + int[-1, R - 1] saved replay, int[0, L] simulation offset
//                       (the bits say "differs from the base's, or from -1 without a base")
//   4 scene             with a base: bit changed, then int[-1, SC] when 1; without: int[-1, SC]
//   5 Common Entities   entity records, then the terminator bit 0, int[-1, E - 1] -1
//   6 Per-Client        entity records, then the terminator
//   7 Events            per event: bit 1, int[0, VT - 1] type, bit predicted, for a reliable type
//                       bit "spawned this frame" or bit 0 + int[1, D] age, then the stored bits;
//                       then bit 0. D: frames since the base, 1024 without one
//   8 Inputs            (delta flag INPUTS) per player outside the mask with an input: bit 1 for
//                       the expected player or bit 0 + int[-1, P - 1]; bit "this frame", else bit
//                       "the base input's frame" (when the base has one), else int[1, 1024] age;
//                       the game's input. Ends with bit 0 + int[-1, P - 1] -1, unless the expected
//                       player has reached P
//   9 Offsets           (delta flag INTERPOLATION_OFFSETS) per player with an input: index as in
//                       8; with a base interpolation frame bit "whole frame advanced by K", else
//                       frame; step int[0, N - 1] of the fraction, after a bit "step changed" when
//                       the base has one. Ends as 8
//
// Entity record, index i:
//   index      bit 1 when i is the expected index, else bit 0 + int[-1, E - 1] i
//   presence   only when the base entity is dormant (dormancy on): bit, 0 = removed (record ends)
//   header     base slot in use: bit 1 = type, owner, teleported, dormant and predicted all as in
//              the base; else bit 0, bit owner-equal, bit type-equal, then bits dormant,
//              predicted, teleported. Base slot empty: the three flag bits alone. Predicted:
//              a player the receiver simulates predicts the entity; in an instant replay, where
//              it simulates nobody, a player it spectates does
//   owner      unless equal: bit has-owner, then int[0, P - 1]
//   type       unless equal: int[0, ET - 1]
//   payload    entity_write_delta_function (against the base entity when the type is equal)
// The expected index is the next index whose base slot is in use, in this section and (with
// dormancy) not dormant; without a base simply the next index. A record whose entity was dormant in
// the base and is unchanged, header and payload, is taken back: it costs nothing, and the reader
// copies the entity from the base. An entity gone from the snapshot has no record, unless it was
// dormant in the base.
//
// Everything a reader takes from the bits is checked before it is used: entity indices increase
// within a section and fill each slot once, no more than max_events events, scenes and
// instant-replay frames that exist. A failure logs and returns 0.
#include "brivane_snapshot_delta.h"

#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "brivane_common_entities_cache.h"
#include "brivane_delta_cache.h"
#include "brivane_snapshot_delta_fanout.h"
#include "brivane_frame.h"
#include "brivane_log.h"
#include "brivane_player_mask.h"
#include "brivane_registry.h"
#include "brivane_simulation.h"

#include <math.h>
#include <stdio.h>

namespace {

// Largest frame number a field can carry. Fields made with put_frame start at -1, so "no frame"
// travels as raw 0 and frame f as f + 1. With the range given at the top, the span is 2^28, which
// needs 29 bits rather than 28.
const int32_t kFrameMax = BRIVANE_FRAME_INDEX_COUNT - 1;
// The largest age of an input, and of a reliable event sent without a base.
const int32_t kMaxAge = 1024;
// Capture and validation scope names are formatted into buffers of this size.
const int kScopeNameBytes = 256;
// The flags that a record header carries. The writer masks its comparison with these, so a
// difference in any other entity flag does not make a header "changed", and the reader takes just
// these from the base. An entity therefore ends up with the same flags whether its header was sent
// in full or as one bit.
const uint32_t kHeaderFlags = BRIVANE_ENTITY_FLAGS_DORMANT | BRIVANE_ENTITY_FLAGS_TELEPORTED;

// Replaces the test that sorts entities into the common or the per-client section; null selects
// brivane_snapshot_is_entity_common. The test is also applied to the base when the expected index
// is searched, so a writer and a reader using different tests would give different meanings to the
// same "expected" bit.
brivane_snapshot_common_test_function g_common_test = nullptr;

// The figures of the configuration that bound the fields.
struct Figures {
    // Borrowed. A Figures object is built on the stack for one call and EntityReader keeps a
    // reference to it, so neither may outlive that call or the configuration.
    const brivane_shared_configuration* configuration;
    int32_t players;
    int32_t entities;
    int32_t events;
    int32_t entity_types;
    int32_t event_types;
    int32_t scenes;
    int32_t replays;
    // Frames within the longest lag compensation, cut off rather than rounded: 250 ms at 30 ticks
    // per second gives 0.25 * 30 = 7.5, so 7. It is the upper bound of the replay's simulation
    // offset in section 3, on both ends.
    int32_t lag_frames;
    int32_t ticks_per_send;
    double frame_milliseconds;  // x
    // x rounded up, so that steps 0 to N - 1 cover a whole frame: at 60 ticks per second x is
    // 16.67 and N is 17; at 50 both are 20. Writer and reader scale by different ones of the two,
    // see writer_step and reader_step.
    int32_t steps;              // N
    bool logging;
    bool hashing;
    bool validation;

    // Turns the configuration and its registry into the bounds of the fields. Field widths follow
    // from these numbers, so both ends need equal player, entity, event and saved replay limits,
    // equal registered type and scene counts, and equal tick rates; a difference in one of them
    // can shift every bit behind the first field it affects.
    explicit Figures(const brivane_shared_configuration* c)
        : configuration(c),
          players(c->max_players),
          entities(c->max_entities),
          events(c->max_events),
          entity_types(brivane_registry_entity_types_count(c->registry)),
          event_types(brivane_registry_event_types_count(c->registry)),
          scenes(brivane_registry_scene_count(c->registry)),
          replays(c->saved_instant_replays),
          lag_frames(static_cast<int32_t>((c->max_lag_compensation_milliseconds / 1000.0) * c->tick_rate)),
          ticks_per_send(c->ticks_per_server_send),
          frame_milliseconds(1000.0 / c->tick_rate),
          steps(static_cast<int32_t>(ceil(1000.0 / c->tick_rate))),
          logging((c->debug_flags & BRIVANE_DEBUG_FLAGS_SNAPSHOT_LOGGING) != 0),
          hashing((c->feature_flags & BRIVANE_FEATURE_FLAGS_ENTITY_HASHING) != 0),
          validation((c->debug_flags & BRIVANE_DEBUG_FLAGS_SERIALIZATION_VALIDATION) != 0) {}
};

// Writes and reads through the bit streams' inline cores.

inline bool put_bit(brivane_bitwriter* bitwriter, bool bit) {
    // The last argument is the largest value the field can hold, not a bit count, as put_int shows
    // by passing max - min. For a single bit the two happen to be the same number.
    return brivane_bitwriter_write_uint64_inline(bitwriter, bit ? 1 : 0, 1) != 0;
}

// Writes the distance from min, so a range starting at -1 stays unsigned on the wire. Both
// subtractions are done in 64 bits, where no pair of int32_t values can overflow. Example: value 5
// in int[-1, 1023] becomes raw 6 with largest raw value 1024, which takes 11 bits.
inline bool put_int(brivane_bitwriter* bitwriter, int32_t value, int32_t min, int32_t max) {
    return brivane_bitwriter_write_uint64_inline(bitwriter, static_cast<uint64_t>(static_cast<int64_t>(value) - min),
                                                 static_cast<uint64_t>(static_cast<int64_t>(max) - min)) != 0;
}

inline bool put_frame(brivane_bitwriter* bitwriter, brivane_frame_int frame) {
    return put_int(bitwriter, frame.raw_value, -1, kFrameMax);
}

// On failure the output is left as it was. Callers rely on that together with short-circuit
// evaluation: they preset a default, then chain the reads with ||, and the first one that fails
// ends the chain before a later field is taken from the wrong position.
inline bool get_bit(brivane_bitreader* bitreader, bool* bit) {
    uint64_t value = 0;
    if (!brivane_bitreader_read_into(bitreader, &value, 1, "brivane_snapshot_read_delta")) {
        return false;
    }
    *bit = value != 0;
    return true;
}

// The mirror of put_int: raw 6 in int[-1, 1023] gives 5. The output changes only on success, which
// lets callers load it with the base's value first and read over it just when the "changed" bit is
// set. The range must not be empty, since max - min is passed on as an unsigned number.
inline bool get_int(brivane_bitreader* bitreader, int32_t* value, int32_t min, int32_t max) {
    uint64_t raw = 0;
    if (!brivane_bitreader_read_into(bitreader, &raw, static_cast<uint64_t>(static_cast<int64_t>(max) - min),
                                     "brivane_snapshot_read_delta")) {
        return false;
    }
    *value = static_cast<int32_t>(static_cast<int64_t>(raw) + min);
    return true;
}

inline bool get_frame(brivane_bitreader* bitreader, brivane_frame_int* frame) {
    return get_int(bitreader, &frame->raw_value, -1, kFrameMax);
}

// Logs why a read failed (a format with one or two numbers); always false.
bool read_failure(const char* format, int32_t a, int32_t b = 0) {
    brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, format, a, b);
    return false;
}

// Player p (0 to 63) in the mask: brivane_player_mask_is_set without its call, on the hot paths.
inline bool in_mask(const brivane_player_mask* mask, int32_t p) { return (mask->words[0] >> p) & 1; }

// Compares one 64-bit word, which holds all players because player indices end at 63. Two empty
// masks do not meet, so an empty simulated mask makes every predicted bit 0.
inline bool masks_meet(const brivane_player_mask* a, const brivane_player_mask* b) {
    return (a->words[0] & b->words[0]) != 0;
}

// A null snapshot counts as having every slot empty. This lets the code for deltas without a base
// ask the same question as the code with one; the index itself is not checked here.
inline bool in_use(const brivane_snapshot* snapshot, int32_t entity_index) {
    return snapshot && snapshot->entity_types[entity_index] >= 0;
}

// The players against whom an entity's predicted bit is taken: those the receiver simulates, and
// while an instant replay is shown, when it simulates nobody, those it spectates. The entities they
// predict are shown at their own, later, frame (the instant replay's simulation offset), and the
// bit is all the receiver learns of them. The receiver stores the bit as a mask of all players or
// none; the serialization flags stay the same for both ends, since the simulated mask is empty then.
inline const brivane_player_mask* predicting_players(const brivane_snapshot* snapshot,
                                                     const brivane_player_mask* simulated,
                                                     const brivane_player_mask* spectated) {
    return snapshot->instant_replay_frame_offset < 0 ? spectated : simulated;
}

// Decides whether a record has a presence bit. Writer and reader both call it with the same base
// and delta flags, so they agree on the bit without a word on the wire. Without the dormancy flag
// a dormant base entity is handled like any other.
inline bool has_dormant_base(const brivane_snapshot* delta_from, uint32_t delta_flags, int32_t entity_index) {
    return (delta_flags & BRIVANE_SNAPSHOT_DELTA_FLAGS_DORMANCY) && in_use(delta_from, entity_index) &&
           (delta_from->entity_flags[entity_index] & BRIVANE_ENTITY_FLAGS_DORMANT);
}

// Offsets and sizes are valid only together with the data of the snapshot they come from. A
// per-client view has its own types, owners, flags and masks but leaves the bit strings with its
// source, so each use of entity_offsets or entity_sizes for reading bits goes through here.
inline const brivane_snapshot* bits_holder(const brivane_snapshot* snapshot) {
    return snapshot->source_snapshot ? snapshot->source_snapshot : snapshot;
}

const char* entity_type_name(const brivane_shared_configuration* configuration, int32_t type) {
    return brivane_registry_get_entity_name(configuration->registry, type);
}

const char* event_type_name(const brivane_shared_configuration* configuration, int32_t type) {
    return brivane_registry_get_event_name(configuration->registry, type);
}

// A reader over exactly the bits of one entity (from the snapshot's source when it has one), so
// that a callback reading past them fails instead of reading the next entity.
bool open_entity_reader(const brivane_snapshot* snapshot, int32_t entity_index, brivane_bitreader* bitreader) {
    const brivane_snapshot* holder = bits_holder(snapshot);
    // An entity without bits has offset -1, which the check below turns into a failure. The sum of
    // offset and size is then made in 64 bits, so it cannot overflow before it is compared with
    // the length.
    const int32_t offset = holder->entity_offsets[entity_index];
    const int32_t size = holder->entity_sizes[entity_index];
    BRIVANE_CHECK(offset >= 0 && size >= 0, false);
    const uint64_t end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(size);
    BRIVANE_CHECK(end <= holder->data_length_bits, false);
    brivane_bitreader_init_with_configuration(bitreader, holder->data, end, snapshot->shared_configuration);
    // The reader starts at the front of the holder's buffer and is moved to the entity, so its
    // position counts from the buffer's start. That is why the checks after a payload compare it
    // with offset + size and not with the size alone.
    brivane_bitreader_seek(bitreader, static_cast<uint64_t>(offset));
    return true;
}

// A reader over a player's input, or false when the record is empty.
bool open_input_reader(const brivane_snapshot* snapshot, int32_t player_index, brivane_bitreader* bitreader) {
    const brivane_input* input = &snapshot->inputs[player_index];
    if (!brivane_frame_int_valid(input->frame)) {
        return false;
    }
    // Reads the bits out of the record's own writer, up to the length that writer reports. The
    // record must therefore be flushed before and must not be rewritten while the reader is in
    // use; read_inputs flushes each record before it marks it as filled.
    brivane_bitreader_init_with_configuration(bitreader, brivane_bitwriter_get_data(&input->bitwriter),
                                              brivane_bitwriter_get_length(&input->bitwriter),
                                              input->bitwriter.configuration);
    return true;
}

// The base's input of a player that the Inputs section compares against. Only players outside the
// base's own player mask count: the section never carries the others, so a receiver's copy of the
// base never holds them, and both ends must agree.
const brivane_input* base_input(const brivane_snapshot* delta_from, int32_t player_index) {
    if (!delta_from || in_mask(&delta_from->player_mask, player_index)) {
        return nullptr;
    }
    const brivane_input* input = &delta_from->inputs[player_index];
    return brivane_frame_int_valid(input->frame) ? input : nullptr;
}

// The lowest player index above `player_index` that is outside the mask (64 when none is).
int32_t next_player_outside(const brivane_player_mask* mask, int32_t player_index) {
    // Starting at player_index + 1 makes -1 the way to ask for the first player. The search runs
    // to the hard limit and not to the configured player count, so callers compare the result with
    // the latter. With players 0 and 2 in the mask, -1 gives 1 and 1 gives 3.
    for (int32_t p = player_index + 1; p < BRIVANE_HARD_LIMIT_MAX_PLAYERS; p++) {
        if (!in_mask(mask, p)) {
            return p;
        }
    }
    return BRIVANE_HARD_LIMIT_MAX_PLAYERS;
}

// The interpolation step that the writer sends: the fraction in steps of x milliseconds, rounded
// (halves away from zero), at most N - 1.
int32_t writer_step(const Figures& figures, brivane_frame_dbl interpolation_frame) {
    // At 60 ticks per second (x = 16.67, N = 17) a fraction of 0.5 is 8.33 and becomes step 8. A
    // fraction of 0.999 is 16.65 and rounds to 17, one more than the field's largest value, so it
    // is held at 16 instead of spilling into the next whole frame.
    const int32_t step =
        static_cast<int32_t>(round(brivane_frame_dbl_fraction(interpolation_frame) * figures.frame_milliseconds));
    return step < figures.steps ? step : figures.steps - 1;
}

// The step that the reader holds: it rebuilt the fraction as step / N, so the step is the fraction
// in steps of 1 / N. Rounding it in steps of x, as the writer rounds its own fraction, would give
// back one step less for the larger steps at most tick rates (30, 90, 120, 240 Hz) and make the
// interpolation frame drift.
int32_t reader_step(const Figures& figures, brivane_frame_dbl interpolation_frame) {
    // Example at 30 ticks per second, N = 34: step 33 was stored as 33 / 34 = 0.9706. Times 34
    // that is 33 again, while times x = 33.33 it is 32.35 and would round to 32. Rounding also
    // absorbs the small error left by adding the fraction to a large frame number.
    const int32_t step = static_cast<int32_t>(round(brivane_frame_dbl_fraction(interpolation_frame) * figures.steps));
    return step < figures.steps ? step : figures.steps - 1;
}

// The base's interpolation frame of a player, -1.0 when it does not count. The writer's base is the
// server's own snapshot, whose frame matters only when the player has an input there; the reader's
// base may hold interpolation frames without inputs (a record read without the Inputs section).
brivane_frame_dbl writer_base_interpolation_frame(const brivane_snapshot* delta_from, int32_t player_index) {
    const brivane_frame_dbl none = {-1.0};
    if (!delta_from || !brivane_frame_int_valid(delta_from->inputs[player_index].frame)) {
        return none;
    }
    const brivane_frame_dbl frame = delta_from->inputs[player_index].interpolation_frame;
    // An input without an interpolation frame is sent as frame -1 and stored by the reader as
    // -1.0. In the next delta neither end counts it as a base, so both expect the full form.
    return brivane_frame_dbl_valid(frame) ? frame : none;
}

brivane_frame_dbl reader_base_interpolation_frame(const brivane_snapshot* delta_from, int32_t player_index) {
    const brivane_frame_dbl none = {-1.0};
    if (!delta_from) {
        return none;
    }
    const brivane_frame_dbl frame = delta_from->inputs[player_index].interpolation_frame;
    return brivane_frame_dbl_valid(frame) ? frame : none;
}

// Frames from `frame` back to the base's frame: the largest age of a reliable event.
int32_t event_age_bound(brivane_frame_int frame, const brivane_snapshot* delta_from) {
    // With frame 110 against base 100 the bound is 10 and the age field is int[1, 10], 4 bits
    // wide. The result can fall below 1 when the base is not older than the frame; the event
    // reader tests for that before it reads an age.
    return delta_from ? brivane_frame_int_diff(frame, delta_from->frame) : kMaxAge;
}

void scope_name_entity(char* name, const brivane_shared_configuration* configuration, int32_t entity_index,
                       int32_t type) {
    // Under validation the name is the bare index, since the reader opens its own scope before it
    // has read the type and could not form the longer name. Without validation the type name is
    // added for whoever looks at the capture.
    if (configuration->debug_flags & BRIVANE_DEBUG_FLAGS_SERIALIZATION_VALIDATION) {
        snprintf(name, kScopeNameBytes, "Entity %d", entity_index);
    } else {
        snprintf(name, kScopeNameBytes, "Entity %d (%s)", entity_index, entity_type_name(configuration, type));
    }
}

// Takes back everything written since the position. Both the write position and the length go
// back, so the dropped bits no longer count as part of the delta and the next record starts where
// the dropped one did.
void roll_back(brivane_bitwriter* bitwriter, uint64_t position) {
    brivane_bitwriter_seek(bitwriter, position);
    brivane_bitwriter_set_length(bitwriter, position);
}

// An entity record's index: bit 1 for the expected index, else bit 0 and the index.
bool write_entity_index(brivane_bitwriter* bitwriter, int32_t entity_index, int32_t expected_entity_index,
                        int32_t entity_count) {
    // With 1024 entities the expected index costs 1 bit and any other 1 + 11 bits. The range
    // includes -1 because the section's terminator uses the same long form.
    return entity_index == expected_entity_index
               ? put_bit(bitwriter, true)
               : put_bit(bitwriter, false) && put_int(bitwriter, entity_index, -1, entity_count - 1);
}

// Sections 1 to 4, writer.

bool write_players(const Figures& figures, const brivane_snapshot* snapshot, const brivane_snapshot* delta_from,
                   brivane_bitwriter* bitwriter) {
    // Stays false without a base, which makes the list mandatory and sets each player's spectating
    // reference to the player itself.
    bool same_mask = false;
    if (delta_from) {
        same_mask = snapshot->player_mask.words[0] == delta_from->player_mask.words[0];
        if (!put_bit(bitwriter, !same_mask)) {
            return false;
        }
    }
    // A shift by 64 is undefined in C++, so a full set of 64 players is handled apart. For 4
    // players the result is binary 1111; mask bits at or above the player count are dropped, since
    // the index field could not hold them.
    const uint64_t valid = figures.players >= 64 ? ~UINT64_C(0) : (UINT64_C(1) << figures.players) - 1;
    const uint64_t players = snapshot->player_mask.words[0] & valid;
    if (!same_mask) {
        if (!put_int(bitwriter, __builtin_popcountll(players), 0, figures.players)) {
            return false;
        }
        // Each step clears the lowest set bit, which yields the players in ascending order. Mask
        // 0101 with 4 players is sent without a base as count 2 in 3 bits, then 0 and 2 in 2 bits
        // each.
        for (uint64_t bits = players; bits; bits &= bits - 1) {
            if (!put_int(bitwriter, __builtin_ctzll(bits), 0, figures.players - 1)) {
                return false;
            }
        }
    }
    for (uint64_t bits = players; bits; bits &= bits - 1) {
        const int32_t p = __builtin_ctzll(bits);
        const int32_t spectated = snapshot->spectated_players[p];
        // The field begins at 0 and has no code for "nobody", so a player of the mask without an
        // entry ends the delta with a failure instead of being sent.
        if (spectated < 0) {
            brivane_assert("spectated_player_index >= 0", "brivane_snapshot_write_delta", __FILE__, __LINE__);
            return false;
        }
        // read_players picks the same reference. It may depend only on what both ends know by now:
        // whether the mask was repeated. Two players who each watch themselves cost one 0 bit each
        // when the mask was sent anew.
        const int32_t reference = same_mask ? delta_from->spectated_players[p] : p;
        if (!put_bit(bitwriter, spectated != reference) ||
            (spectated != reference && !put_int(bitwriter, spectated, 0, figures.players - 1))) {
            return false;
        }
    }
    return true;
}

bool write_instant_replay(const Figures& figures, const brivane_snapshot* snapshot, const brivane_snapshot* delta_from,
                          brivane_bitwriter* bitwriter) {
    // A negative frame offset is what marks an instant replay throughout the delta code. Outside a
    // replay this single 0 bit is the section, and the reader keeps the values that the reset gave
    // it.
    const bool replay = snapshot->instant_replay_frame_offset < 0;
    if (!put_bit(bitwriter, replay)) {
        return false;
    }
    if (!replay) {
        return true;
    }
    const int32_t base_context = delta_from ? delta_from->instant_replay_context_entity_index : -1;
    const int32_t base_index = delta_from ? delta_from->instant_replay_index : -1;
    const int32_t context = snapshot->instant_replay_context_entity_index;
    const int32_t index = snapshot->instant_replay_index;
    const int32_t simulation_offset = snapshot->instant_replay_simulation_frame_offset;
    // Checked up front because the value is the last field of the section and its range comes from
    // the configuration: an offset above the lag compensation's frames has no code.
    BRIVANE_CHECK(simulation_offset >= 0 && simulation_offset <= figures.lag_frames, false);
    // The replayed frame is sent as an absolute frame: at frame 500 with offset -120 it is 380,
    // and the reader gets -120 back from 380 - 500. The && chain keeps the fields in wire order
    // and stops at the first write that is refused.
    return put_frame(bitwriter, brivane_frame_int_add(snapshot->frame, snapshot->instant_replay_frame_offset)) &&
           put_bit(bitwriter, context != base_context) &&
           (context == base_context || put_int(bitwriter, context, -1, figures.entities - 1)) &&
           put_bit(bitwriter, index != base_index) &&
           (index == base_index || put_int(bitwriter, index, -1, figures.replays - 1)) &&
           put_int(bitwriter, simulation_offset, 0, figures.lag_frames);
}

bool write_scene(const Figures& figures, const brivane_snapshot* snapshot, const brivane_snapshot* delta_from,
                 brivane_bitwriter* bitwriter) {
    if (delta_from) {
        // Against a base with the same scene the section is one bit. In full, 5 registered scenes
        // make int[-1, 5], a span of 6 in 3 bits.
        const bool changed = snapshot->scene != delta_from->scene;
        return put_bit(bitwriter, changed) && (!changed || put_int(bitwriter, snapshot->scene, -1, figures.scenes));
    }
    return put_int(bitwriter, snapshot->scene, -1, figures.scenes);
}

bool write_entity_terminator(const Figures& figures, brivane_bitwriter* bitwriter) {
    // Written out in the long form instead of through write_entity_index. Once no index is
    // expected any more the expected index is -1 as well, so that function would see a match and
    // write the bit 1, which the reader takes for another record.
    return put_bit(bitwriter, false) && put_int(bitwriter, -1, -1, figures.entities - 1);
}

// The expected index of the per-client section, searched among the section's own indices: an
// index qualifies only when its base entity is outside the common test, and such an index never
// travels in the common section, so it is on the list. The same answers as the walk over every
// slot, without visiting the common entities once per client.
struct PerClientExpectedIndex {
    // The reader finds its expected indices with brivane_snapshot_expected_index_next instead.
    // Both must give the same answer for the same previous record, so a change to what qualifies
    // has to be made in both places.
    const brivane_snapshot* delta_from;
    // Borrowed list of the section's entity indices, in ascending order. The order is needed
    // twice: the cursor moves only forward through it, and the reader refuses records whose
    // indices do not rise.
    const int32_t* indices;
    uint32_t count;
    int32_t entity_count;
    bool dormancy;
    // Position in the list, kept between calls so that a whole section passes over the list once.
    // It cannot go back, so `previous` must not fall from one call to the next.
    uint32_t cursor = 0;

    bool qualifies(int32_t i) const {
        return delta_from->entity_types[i] >= 0 &&
               !(dormancy && (delta_from->entity_flags[i] & BRIVANE_ENTITY_FLAGS_DORMANT)) &&
               !brivane_snapshot_delta_is_entity_common(delta_from, i);
    }
    // Example with dormancy, list 3, 5, 7, 9, where the base has 5 empty and 7 dormant: next(-1)
    // is 3 and next(3) is 9. When the list is used up the result is -1, which no record index
    // equals, so later records carry their index in full.
    int32_t next(int32_t previous) {
        if (!delta_from) {
            return previous + 1 < entity_count ? previous + 1 : -1;
        }
        // Indices at or below `previous`, and those that do not qualify, never will later.
        while (cursor < count && (indices[cursor] <= previous || !qualifies(indices[cursor]))) {
            cursor++;
        }
        return cursor < count ? indices[cursor] : -1;
    }
};

bool write_per_client_entities(const Figures& figures, const brivane_snapshot* snapshot,
                               const brivane_snapshot* delta_from, uint32_t delta_flags,
                               const brivane_snapshot_delta_masks& masks, brivane_delta_cache* delta_cache,
                               const int32_t* indices, uint32_t count, brivane_bitwriter* bitwriter) {
    brivane_bitwriter_capture_scope_begin(bitwriter, "Per-Client Entities");
    PerClientExpectedIndex expected = {delta_from, indices, count, figures.entities,
                                       (delta_flags & BRIVANE_SNAPSHOT_DELTA_FLAGS_DORMANCY) != 0};
    int32_t expected_index = expected.next(-1);
    for (uint32_t k = 0; k < count; k++) {
        const int32_t entity_index = indices[k];
        // The list may name slots that are empty on both sides; they have nothing to say. A slot
        // in use in the base alone still goes on, since a dormant entity that is gone needs a
        // record.
        if (!in_use(snapshot, entity_index) && !in_use(delta_from, entity_index)) {
            continue;
        }
        const int result = brivane_snapshot_write_entity_update(
            snapshot, bitwriter, delta_from, &masks.simulated, &masks.spectated, &masks.base_simulated,
            &masks.base_spectated, delta_flags, delta_cache, entity_index, expected_index);
        if (result == BRIVANE_SNAPSHOT_ENTITY_UPDATE_FAILED) {
            return false;
        }
        // The expected index moves only when a record really went out, because the reader can
        // advance only on records it sees. If a skipped dormant entity or a vanished one moved it,
        // the next "expected" bit would name different entities at the two ends.
        if (result == BRIVANE_SNAPSHOT_ENTITY_UPDATE_WRITTEN) {
            expected_index = expected.next(entity_index);
        }
    }
    const bool written = write_entity_terminator(figures, bitwriter);
    brivane_bitwriter_capture_scope_end(bitwriter);
    return written;
}

// Events of the slots below event_limit (the slots above it hold none).
bool write_events(const Figures& figures, const brivane_snapshot* snapshot, const brivane_snapshot* delta_from,
                  uint32_t delta_flags, const brivane_player_mask* simulated, int32_t event_limit,
                  brivane_bitwriter* bitwriter) {
    const brivane_shared_configuration* configuration = figures.configuration;
    // Asked once, so that event names are formatted only when a capture is running.
    const bool capture = brivane_bitwriter_capture_is_active(bitwriter) != 0;
    const int32_t age_bound = event_age_bound(snapshot->frame, delta_from);
    brivane_bitwriter_capture_scope_begin(bitwriter, "Events");
    const int32_t events = event_limit < figures.events ? event_limit : figures.events;
    for (int32_t e = 0; e < events; e++) {
        const int32_t offset = snapshot->event_offsets[e];
        if (offset < 0) {
            continue;
        }
        const int32_t type = snapshot->event_types[e];
        const brivane_frame_int spawn_frame = snapshot->event_spawn_frames[e];
        const uint32_t type_flags = brivane_registry_get_event_flags(configuration->registry, type);
        // Events up to the base's frame reached the receiver with the base: against base 100 an
        // event of frame 100 is left out and one of frame 101 is sent. The second test holds back
        // events of types flagged INSTANT_REPLAY_LIVE from a receiver that simulates no player.
        if ((delta_from && brivane_frame_int_diff(spawn_frame, delta_from->frame) < 1) ||
            ((type_flags & BRIVANE_EVENT_FLAGS_INSTANT_REPLAY_LIVE) &&
             (delta_flags & BRIVANE_SNAPSHOT_DELTA_FLAGS_NO_SIMULATED_PLAYERS))) {
            continue;
        }
        if (!put_bit(bitwriter, true)) {
            return false;
        }
        if (capture) {
            char name[kScopeNameBytes];
            if (figures.validation) {
                snprintf(name, sizeof(name), "Event");
            } else {
                snprintf(name, sizeof(name), "Event (%s)", event_type_name(configuration, type));
            }
            brivane_bitwriter_capture_scope_begin(bitwriter, name);
        }
        if (!put_int(bitwriter, type, 0, figures.event_types - 1) ||
            !put_bit(bitwriter, masks_meet(&snapshot->event_prediction_masks[e], simulated))) {
            return false;
        }
        // Other event types carry no spawn frame, and the reader gives them the frame of the
        // snapshot itself. A reliable event may be older than that, so its age is sent when it was
        // not spawned in this frame.
        if (type_flags & BRIVANE_EVENT_FLAGS_RELIABLE) {
            const bool now = spawn_frame.raw_value == snapshot->frame.raw_value;
            if (!put_bit(bitwriter, now)) {
                return false;
            }
            if (!now) {
                const int32_t age = brivane_frame_int_diff(snapshot->frame, spawn_frame);
                BRIVANE_CHECK(age >= 1, false);
                // Ages beyond the bound are sent as the bound. Without a base an event 5000 frames
                // old arrives with age 1024; with a base the test above already left out events
                // old enough to reach it.
                if (!put_int(bitwriter, age < age_bound ? age : age_bound, 1, age_bound)) {
                    return false;
                }
            }
        }
        brivane_bitreader stored;
        brivane_bitreader_init_with_configuration(&stored, snapshot->data, snapshot->data_length_bits, configuration);
        brivane_bitreader_seek(&stored, static_cast<uint64_t>(offset));
        const uint64_t size = static_cast<uint64_t>(snapshot->event_sizes[e]);
        // Stored event bits are already in the form that the reader's event_read_delta_function
        // expects, so they can be copied without asking the game. Under validation they go through
        // the game's write function instead; the result has to be the same layout, as the reader
        // has one path for both.
        if (!figures.validation) {
            if (!brivane_bitwriter_copy(bitwriter, &stored, size)) {
                brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                            "Failed to write event %s into snapshot delta", event_type_name(configuration, type));
                return false;
            }
        } else {
            // The base reader is null because events are not delta-coded against other events. The
            // overflow test catches a callback that returns success although the buffer ran full.
            if (!configuration->event_write_delta_function(type, bitwriter, &stored, nullptr, configuration->user_data) ||
                brivane_bitwriter_has_overflowed(bitwriter)) {
                brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                            "Failed to write snapshot delta because event %s failed to write its delta",
                            event_type_name(configuration, type));
                return false;
            }
        }
        // On both paths exactly the bits of this event must have been used up. A callback that
        // takes more would be reading the data of whatever lies behind it.
        BRIVANE_ASSERT(brivane_bitreader_tell( &stored ) == static_cast<uint64_t>(offset) + size);
        brivane_bitwriter_capture_scope_end(bitwriter);
    }
    const bool ended = put_bit(bitwriter, false);
    brivane_bitwriter_capture_scope_end(bitwriter);
    return ended;
}

// With 8 players the expected one costs 1 bit and another 1 + 4 bits. Passing -1 gives the
// terminator, which comes out in the long form because the expected player is 0 or higher.
bool write_player_index(const Figures& figures, brivane_bitwriter* bitwriter, int32_t player_index, int32_t expected) {
    if (player_index == expected) {
        return put_bit(bitwriter, true);
    }
    return put_bit(bitwriter, false) && put_int(bitwriter, player_index, -1, figures.players - 1);
}

bool write_player_terminator(const Figures& figures, brivane_bitwriter* bitwriter, int32_t expected) {
    // When the expected player has reached the player count there can be no further record, and
    // the reader's loop ends by the same condition without reading a bit. A terminator written
    // here would be taken for the start of the next section.
    return expected >= figures.players || write_player_index(figures, bitwriter, -1, expected);
}

// Inputs of the players of `input_players` (the others hold none).
bool write_inputs(const Figures& figures, const brivane_snapshot* snapshot, const brivane_snapshot* delta_from,
                  uint64_t input_players, brivane_bitwriter* bitwriter) {
    const brivane_shared_configuration* configuration = figures.configuration;
    const bool capture = brivane_bitwriter_capture_is_active(bitwriter) != 0;
    brivane_bitwriter_capture_scope_begin(bitwriter, "Inputs");
    // Players in the snapshot's mask have no record in this section, so they are also left out of
    // the expected sequence; counting them would cost the long index form after each of them.
    int32_t expected = next_player_outside(&snapshot->player_mask, -1);
    const uint64_t valid = figures.players >= 64 ? ~UINT64_C(0) : (UINT64_C(1) << figures.players) - 1;
    for (uint64_t bits = input_players & ~snapshot->player_mask.words[0] & valid; bits; bits &= bits - 1) {
        const int32_t p = __builtin_ctzll(bits);
        brivane_bitreader input_reader;
        // A player without an input gets no record. The expected player stays where it was, so the
        // next player with an input pays for a full index.
        if (!open_input_reader(snapshot, p, &input_reader)) {
            continue;
        }
        if (!write_player_index(figures, bitwriter, p, expected)) {
            return false;
        }
        if (capture) {
            char name[kScopeNameBytes];
            snprintf(name, sizeof(name), "Input (Player %d)", p);
            brivane_bitwriter_capture_scope_begin(bitwriter, name);
        }
        const brivane_frame_int input_frame = snapshot->inputs[p].frame;
        const brivane_input* base = base_input(delta_from, p);
        const bool now = input_frame.raw_value == snapshot->frame.raw_value;
        if (!put_bit(bitwriter, now)) {
            return false;
        }
        if (!now) {
            // The bit for the base's frame exists only when there is a base input; the reader
            // makes the same test with base_input before it reads. It covers an input that has not
            // changed since the base, at one bit instead of the 10-bit age.
            const bool as_base = base && base->frame.raw_value == input_frame.raw_value;
            if (base && !put_bit(bitwriter, as_base)) {
                return false;
            }
            if (!as_base) {
                const int32_t age = brivane_frame_int_diff(snapshot->frame, input_frame);
                // Ages above 1024 are sent as 1024. An input of frame 97 in the snapshot of frame
                // 100 has age 3, stored as raw 2.
                if (!put_int(bitwriter, age < kMaxAge ? age : kMaxAge, 1, kMaxAge)) {
                    return false;
                }
            }
        }
        brivane_bitreader base_reader;
        // The base reader is set up only when there is a base input; otherwise the callback gets
        // null and has to write the input on its own. The reader hands its callback null in the
        // same cases.
        const bool with_base = base && open_input_reader(delta_from, p, &base_reader);
        if (!configuration->input_write_function(bitwriter, &input_reader, with_base ? &base_reader : nullptr,
                                                 configuration->user_data) ||
            brivane_bitwriter_has_overflowed(bitwriter)) {
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Failed to write snapshot delta because input_write_function failed");
            return false;
        }
        brivane_bitwriter_capture_scope_end(bitwriter);
        // Continues from the player just written, not from the one that was expected, since the
        // indices between them had no record.
        expected = next_player_outside(&snapshot->player_mask, p);
    }
    const bool ended = write_player_terminator(figures, bitwriter, expected);
    brivane_bitwriter_capture_scope_end(bitwriter);
    return ended;
}

bool write_interpolation_offsets(const Figures& figures, const brivane_snapshot* snapshot,
                                 const brivane_snapshot* delta_from, uint64_t input_players,
                                 brivane_bitwriter* bitwriter) {
    brivane_bitwriter_capture_scope_begin(bitwriter, "Interpolation Offsets");
    // Starts at player 0 and counts each index, unlike the Inputs section: players of the
    // snapshot's own mask have offsets here too.
    int32_t expected = 0;
    for (int32_t p = 0; p < figures.players; p++) {
        const brivane_input* input = &snapshot->inputs[p];
        if (!((input_players >> p) & 1) || !brivane_frame_int_valid(input->frame)) {
            continue;
        }
        if (!write_player_index(figures, bitwriter, p, expected)) {
            return false;
        }
        // An input without an interpolation frame travels as frame -1 and step 0.
        const bool valid = brivane_frame_dbl_valid(input->interpolation_frame) != 0;
        const brivane_frame_int whole = valid ? brivane_frame_dbl_to_int(input->interpolation_frame) : brivane_frame_int{-1};
        const int32_t step = valid ? writer_step(figures, input->interpolation_frame) : 0;
        const brivane_frame_dbl base_frame = writer_base_interpolation_frame(delta_from, p);
        bool written;
        if (brivane_frame_dbl_valid(base_frame)) {
            // Between two snapshots that lie one send apart the whole frame normally moves on by
            // exactly the ticks per send. Example with 2 ticks: base 100.25 and now 102.25 give
            // "advanced" 1 and "step changed" 0, 2 bits in place of a full frame and a step.
            const bool advanced =
                valid && brivane_frame_int_diff(whole, brivane_frame_dbl_to_int(base_frame)) == figures.ticks_per_send;
            // Both steps come from the server's unrounded fractions and so use writer_step. The
            // receiver holds the rebuilt fraction and gets the same number from reader_step: at 60
            // ticks per second 0.25 is step 4 here, and 4 / 17 is step 4 there.
            const int32_t base_step = writer_step(figures, base_frame);
            written = put_bit(bitwriter, advanced) && (advanced || put_frame(bitwriter, whole)) &&
                      put_bit(bitwriter, step != base_step) &&
                      (step == base_step || put_int(bitwriter, step, 0, figures.steps - 1));
        } else {
            written = put_frame(bitwriter, whole) && put_int(bitwriter, step, 0, figures.steps - 1);
        }
        if (!written) {
            return false;
        }
        expected = p + 1;
    }
    const bool ended = write_player_terminator(figures, bitwriter, expected);
    brivane_bitwriter_capture_scope_end(bitwriter);
    return ended;
}

// Sections 7 to 9: events of the slots below event_limit, inputs of the players of input_players.
bool write_tail(const Figures& figures, const brivane_snapshot* snapshot, const brivane_snapshot* delta_from,
                uint32_t delta_flags, const brivane_player_mask* simulated, int32_t event_limit,
                uint64_t input_players, brivane_bitwriter* bitwriter) {
    // The order of the calls is the order on the wire. A section whose flag is off leaves no mark
    // at all, so the reader can only know about it by being given the same delta flags.
    return write_events(figures, snapshot, delta_from, delta_flags, simulated, event_limit, bitwriter) &&
           (!(delta_flags & BRIVANE_SNAPSHOT_DELTA_FLAGS_INPUTS) ||
            write_inputs(figures, snapshot, delta_from, input_players, bitwriter)) &&
           (!(delta_flags & BRIVANE_SNAPSHOT_DELTA_FLAGS_INTERPOLATION_OFFSETS) ||
            write_interpolation_offsets(figures, snapshot, delta_from, input_players, bitwriter));
}

// Sections 1 to 4, reader.

bool read_players(const Figures& figures, brivane_snapshot* snapshot, const brivane_snapshot* delta_from,
                  brivane_bitreader* bitreader) {
    bool same_mask = false;
    // The bit says "changed", so its sense is turned round. Without a base there is no bit and the
    // mask is read as a list.
    if (delta_from) {
        bool changed = false;
        if (!get_bit(bitreader, &changed)) {
            return false;
        }
        same_mask = !changed;
    }
    if (same_mask) {
        snapshot->player_mask = delta_from->player_mask;
    } else {
        int32_t count = 0;
        if (!get_int(bitreader, &count, 0, figures.players)) {
            return false;
        }
        // Indices are collected into the mask and the list is then forgotten. A repeated index
        // sets the same bit again, and the spectating entries below are read once per set bit, not
        // once per listed index.
        for (int32_t k = 0; k < count; k++) {
            int32_t p = 0;
            if (!get_int(bitreader, &p, 0, figures.players - 1)) {
                return false;
            }
            brivane_player_mask_set(&snapshot->player_mask, p);
        }
    }
    // Ascending over the mask, like the writer's loop over its set bits; the entries carry no
    // player index and are matched up by this order alone.
    for (int32_t p = 0; p < figures.players; p++) {
        if (!in_mask(&snapshot->player_mask, p)) {
            continue;
        }
        bool changed = false;
        if (!get_bit(bitreader, &changed)) {
            return false;
        }
        if (changed) {
            if (!get_int(bitreader, &snapshot->spectated_players[p], 0, figures.players - 1)) {
                return false;
            }
        } else {
            snapshot->spectated_players[p] = same_mask ? delta_from->spectated_players[p] : p;
        }
    }
    return true;
}

bool read_instant_replay(const Figures& figures, brivane_snapshot* snapshot, brivane_frame_int frame,
                         const brivane_snapshot* delta_from, brivane_bitreader* bitreader) {
    bool replay = false;
    if (!get_bit(bitreader, &replay)) {
        return false;
    }
    if (!replay) {
        // The snapshot was reset before, so its replay fields already say "no replay".
        return true;
    }
    brivane_frame_int replay_frame;
    if (!get_frame(bitreader, &replay_frame)) {
        return false;
    }
    // The replayed frame lies before the live one: anything else is no instant replay.
    const int32_t offset = brivane_frame_int_valid(replay_frame) ? brivane_frame_int_diff(replay_frame, frame) : 0;
    // An invalid frame was given offset 0 above and is refused here together with frames at or
    // after the live one. With live frame 500, a replayed frame of 380 gives -120 and passes.
    if (offset >= 0) {
        return read_failure("Failed to read snapshot delta because its instant replay frame %d is invalid for frame %d",
                            replay_frame.raw_value, frame.raw_value);
    }
    bool changed = false;
    int32_t context = delta_from ? delta_from->instant_replay_context_entity_index : -1;
    if (!get_bit(bitreader, &changed) || (changed && !get_int(bitreader, &context, -1, figures.entities - 1))) {
        return false;
    }
    int32_t index = delta_from ? delta_from->instant_replay_index : -1;
    if (!get_bit(bitreader, &changed) || (changed && !get_int(bitreader, &index, -1, figures.replays - 1))) {
        return false;
    }
    int32_t simulation_offset = 0;
    if (!get_int(bitreader, &simulation_offset, 0, figures.lag_frames)) {
        return false;
    }
    // Stored together once all fields are in. The offset also decides, in the sections that
    // follow, whom the player masks count as simulated, so it has to be in place before the masks
    // are derived.
    snapshot->instant_replay_frame_offset = offset;
    snapshot->instant_replay_context_entity_index = context;
    snapshot->instant_replay_index = index;
    snapshot->instant_replay_simulation_frame_offset = simulation_offset;
    return true;
}

bool read_scene(const Figures& figures, brivane_snapshot* snapshot, const brivane_snapshot* delta_from,
                brivane_bitreader* bitreader) {
    int32_t scene = delta_from ? delta_from->scene : -1;
    // True from the start so that a delta without a base, which has no "changed" bit, goes on to
    // read the scene. With a base the bit overwrites it and the base's scene stands unless it is
    // set.
    bool changed = true;
    if ((delta_from && !get_bit(bitreader, &changed)) || (changed && !get_int(bitreader, &scene, -1, figures.scenes))) {
        return false;
    }
    // The range runs to the scene count, which names no scene.
    if (scene >= figures.scenes) {
        return read_failure("Failed to read snapshot delta because scene %d is not registered (%d scenes)", scene,
                            figures.scenes);
    }
    snapshot->scene = scene;
    return true;
}

// Sections 7 to 9, reader.

bool read_events(const Figures& figures, brivane_snapshot* snapshot, brivane_frame_int frame,
                 const brivane_snapshot* delta_from, brivane_bitwriter* data, brivane_bitreader* bitreader) {
    const brivane_shared_configuration* configuration = figures.configuration;
    const int32_t age_bound = event_age_bound(frame, delta_from);
    brivane_bitreader_validation_scope_begin(bitreader, "Events");
    // Events are put into slots 0, 1, 2 and so on in order of arrival. The slot numbers they had
    // at the writer are not sent and need not be the same here.
    for (int32_t e = 0;; e++) {
        bool more = false;
        if (!get_bit(bitreader, &more)) {
            return false;
        }
        if (!more) {
            break;
        }
        if (e >= figures.events) {
            return read_failure("Failed to read snapshot delta because it holds more than %d events", figures.events);
        }
        brivane_bitreader_validation_scope_begin(bitreader, "Event");
        // Events share the data stream of the entities and lie behind them in the buffer; the
        // offset is where this one begins, in bits.
        const int32_t offset = static_cast<int32_t>(brivane_bitwriter_tell(data));
        int32_t type = -1;
        bool predicted = false;
        // Must come before the type is read: with no event types the range would be int[0, -1],
        // whose span turns into a huge unsigned number.
        if (figures.event_types < 1) {
            return read_failure("Failed to read snapshot delta because it holds an event but %d event types are "
                                "registered",
                                figures.event_types);
        }
        if (!get_int(bitreader, &type, 0, figures.event_types - 1) || !get_bit(bitreader, &predicted)) {
            return false;
        }
        brivane_frame_int spawn_frame = frame;
        if (brivane_registry_get_event_flags(configuration->registry, type) & BRIVANE_EVENT_FLAGS_RELIABLE) {
            bool now = false;
            if (!get_bit(bitreader, &now)) {
                return false;
            }
            if (!now) {
                // Guards the range int[1, D], which is empty when the base is not older than this
                // frame. The base can be used in the message without a test, since without one the
                // bound is 1024.
                if (age_bound < 1) {
                    return read_failure("Failed to read snapshot delta because event age is out of range for frame %d "
                                        "against base frame %d",
                                        frame.raw_value, delta_from->frame.raw_value);
                }
                int32_t age = 0;
                if (!get_int(bitreader, &age, 1, age_bound)) {
                    return false;
                }
                // Age 3 in frame 110 means the event was spawned in frame 107.
                spawn_frame = brivane_frame_int_add(frame, -age);
            }
        }
        // The data stream has a fixed size, the snapshot's buffer. A callback may return success
        // although its last writes no longer fitted, so the overflow is tested as well.
        if (!configuration->event_read_delta_function(type, data, bitreader, nullptr, configuration->user_data) ||
            brivane_bitwriter_has_overflowed(data)) {
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Failed to read snapshot delta because event %s failed to read its delta",
                        event_type_name(configuration, type));
            return false;
        }
        snapshot->event_offsets[e] = offset;
        snapshot->event_types[e] = type;
        // One bit cannot say who predicts the event. Stored as all players or none, it gives the
        // right answer to a later test against any mask that is not empty.
        snapshot->event_prediction_masks[e] = predicted ? brivane_player_mask_all() : brivane_player_mask_none();
        snapshot->event_spawn_frames[e] = spawn_frame;
        snapshot->event_sizes[e] = static_cast<int32_t>(brivane_bitwriter_tell(data)) - offset;
        brivane_bitreader_validation_scope_end(bitreader);
    }
    brivane_bitreader_validation_scope_end(bitreader);
    return true;
}

// The index of the next player record of sections 8 and 9: -1 at the section's end. Indices given
// in full must lie above the expected player.
bool read_player_index(const Figures& figures, brivane_bitreader* bitreader, int32_t expected, int32_t* player_index) {
    bool is_expected = false;
    if (!get_bit(bitreader, &is_expected)) {
        return false;
    }
    // Callers enter with an expected player below the player count, so it needs no range check
    // here.
    if (is_expected) {
        *player_index = expected;
        return true;
    }
    if (!get_int(bitreader, player_index, -1, figures.players - 1)) {
        return false;
    }
    // The expected player itself is refused too, since the writer uses the short form for it.
    // Lower indices would go back to a player already passed; -1 is let through as the end of the
    // section.
    if (*player_index >= 0 && *player_index <= expected) {
        return read_failure("Failed to read snapshot delta because player %d arrives out of order (expected %d)",
                            *player_index, expected);
    }
    return true;
}

bool read_inputs(const Figures& figures, brivane_snapshot* snapshot, brivane_frame_int frame,
                 const brivane_snapshot* delta_from, brivane_bitreader* bitreader) {
    const brivane_shared_configuration* configuration = figures.configuration;
    const bool validation = brivane_bitreader_validation_is_active(bitreader) != 0;
    brivane_bitreader_validation_scope_begin(bitreader, "Inputs");
    // Ends either at a terminator or, when no player outside the mask is left, without one,
    // exactly as write_player_terminator decides.
    for (int32_t expected = next_player_outside(&snapshot->player_mask, -1); expected < figures.players;) {
        int32_t p = -1;
        if (!read_player_index(figures, bitreader, expected, &p)) {
            return false;
        }
        if (p < 0) {
            break;
        }
        if (validation) {
            char name[kScopeNameBytes];
            snprintf(name, sizeof(name), "Input (Player %d)", p);
            brivane_bitreader_validation_scope_begin(bitreader, name);
        }
        const brivane_input* base = base_input(delta_from, p);
        brivane_frame_int input_frame = frame;
        bool now = false;
        if (!get_bit(bitreader, &now)) {
            return false;
        }
        if (!now) {
            bool as_base = false;
            if (base && !get_bit(bitreader, &as_base)) {
                return false;
            }
            if (as_base) {
                input_frame = base->frame;
            } else {
                int32_t age = 0;
                if (!get_int(bitreader, &age, 1, kMaxAge)) {
                    return false;
                }
                input_frame = brivane_frame_int_add(frame, -age);
            }
        }
        brivane_input* input = &snapshot->inputs[p];
        // The record is emptied first and gets its frame only after the game's function has
        // succeeded. If that fails, the half-filled bits stay behind an invalid frame, and a
        // reader of the record sees an empty one.
        input->frame = brivane_frame_int{-1};
        brivane_bitwriter_seek(&input->bitwriter, 0);
        brivane_bitwriter_set_length(&input->bitwriter, 0);
        brivane_bitreader base_reader;
        const bool with_base = base && open_input_reader(delta_from, p, &base_reader);
        if (!configuration->input_read_function(&input->bitwriter, bitreader, with_base ? &base_reader : nullptr,
                                                configuration->user_data)) {
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Failed to read snapshot delta because input_read_function failed");
            return false;
        }
        // Flushing has to come before the frame is set: from then on the record counts as filled,
        // and it can serve as the base of the next delta, where its bits are read straight from
        // the writer's data.
        brivane_bitwriter_flush(&input->bitwriter);
        input->frame = input_frame;
        input->transmission_count = 0;
        brivane_bitreader_validation_scope_end(bitreader);
        expected = next_player_outside(&snapshot->player_mask, p);
    }
    brivane_bitreader_validation_scope_end(bitreader);
    return true;
}

bool read_interpolation_offsets(const Figures& figures, brivane_snapshot* snapshot,
                                const brivane_snapshot* delta_from, brivane_bitreader* bitreader) {
    brivane_bitreader_validation_scope_begin(bitreader, "Interpolation Offsets");
    for (int32_t expected = 0; expected < figures.players;) {
        int32_t p = -1;
        if (!read_player_index(figures, bitreader, expected, &p)) {
            return false;
        }
        if (p < 0) {
            break;
        }
        const brivane_frame_dbl base_frame = reader_base_interpolation_frame(delta_from, p);
        const bool counts = brivane_frame_dbl_valid(base_frame) != 0;
        brivane_frame_int whole;
        bool advanced = false;
        if (counts && !get_bit(bitreader, &advanced)) {
            return false;
        }
        if (advanced) {
            // No frame is read in this case. Base 100 and 2 ticks per send give 102.
            whole = brivane_frame_int_add(brivane_frame_dbl_to_int(base_frame), figures.ticks_per_send);
        } else if (!get_frame(bitreader, &whole)) {
            return false;
        }
        // Presets the base's step, which stays when the "changed" bit is 0. The fraction built
        // from it is step / N and not step / x; at 60 ticks per second the largest is 16 / 17,
        // below 1, so a step cannot carry into the whole frame.
        int32_t step = counts ? reader_step(figures, base_frame) : 0;
        // Without a base there is no bit to read, and starting at true makes the step be read in
        // full.
        bool changed = !counts;
        if ((counts && !get_bit(bitreader, &changed)) || (changed && !get_int(bitreader, &step, 0, figures.steps - 1))) {
            return false;
        }
        // Frame -1: the writer had no interpolation frame.
        snapshot->inputs[p].interpolation_frame =
            brivane_frame_int_valid(whole)
                ? brivane_frame_dbl_add(brivane_frame_int_to_dbl(whole), static_cast<double>(step) / figures.steps)
                : brivane_frame_dbl{-1.0};
        expected = p + 1;
    }
    brivane_bitreader_validation_scope_end(bitreader);
    return true;
}

// Entity records, reader.

// The `count` bits (1 to 56) of `data` (`bytes` long) from bit `at`: one 8-byte load, or near the
// end of the buffer byte by byte, so that no byte beyond it is touched.
inline uint64_t bits_at(const uint8_t* data, uint64_t bytes, uint64_t at, int count) {
    const uint64_t first = at / 8;
    const int skip = static_cast<int>(at % 8);
    // Example for bit 13, 5 bits: the load begins at byte 1, the left shift by 5 drops the bits
    // before, and the right shift by 59 leaves the 5 wanted. A count above 56 could fail, as up to
    // 7 skipped bits have to fit into the same 64. A count of 0 would shift by 64, which is
    // undefined.
    if (first + 8 <= bytes) {
        return (brivane_bits_load_be64(data + first) << skip) >> (64 - count);
    }
    // The same example near the buffer's end: 5 skipped and 5 wanted bits lie in 2 bytes, so 16
    // bits are gathered and shifted right by 6. The mask then removes the skipped bits on top.
    const int byte_count = (skip + count + 7) / 8;
    uint64_t word = 0;
    for (int k = 0; k < byte_count; k++) {
        word = (word << 8) | data[first + static_cast<uint64_t>(k)];
    }
    return (word >> (byte_count * 8 - skip - count)) & brivane_bits_mask(count);
}

inline uint64_t buffer_bytes(const brivane_snapshot* snapshot) {
    // The allocated size, not the length in use. A load may run past the last written bit as long
    // as it stays inside the allocation, since bits_at cuts off what was not asked for.
    return static_cast<uint64_t>(snapshot->shared_configuration->snapshot_size_bytes);
}

// Bits [a, a + n) of `x` (`x_bytes` long) equal bits [b, b + n) of `y` (`y_bytes` long).
bool same_bits(const uint8_t* x, uint64_t x_bytes, uint64_t a, const uint8_t* y, uint64_t y_bytes, uint64_t b,
               uint64_t n) {
    for (; n > 0;) {
        // Works in pieces of at most 56 bits, the limit of bits_at: 130 bits are compared as 56,
        // 56 and 18. The two starting offsets may be aligned differently, because each side is
        // shifted on its own. Zero bits compare equal.
        const int count = n < 56 ? static_cast<int>(n) : 56;
        if (bits_at(x, x_bytes, a, count) != bits_at(y, y_bytes, b, count)) {
            return false;
        }
        a += static_cast<uint64_t>(count);
        b += static_cast<uint64_t>(count);
        n -= static_cast<uint64_t>(count);
    }
    return true;
}

// Entity i, just read (its bits in the snapshot's data), is the base's entity in everything its
// content hash covers (flags, owner, both masks, bits), and the base holds a hash of it: the base's
// hash is its hash, and it goes into the snapshot. The base's bits were checked to lie inside its
// holder's data when the entity was read against them.
bool same_as_base(brivane_snapshot* snapshot, const brivane_snapshot* delta_from, int32_t i) {
    const brivane_snapshot* holder = bits_holder(delta_from);
    const int32_t size = snapshot->entity_sizes[i];
    // A hash of 0 in the base means it was not computed and cannot be passed on. The cheap
    // comparisons come first and the bits last; the sizes must be found equal before, since one
    // length serves for both sides.
    if (delta_from->entity_hashes[i] == 0 || size != holder->entity_sizes[i] ||
        snapshot->entity_flags[i] != delta_from->entity_flags[i] ||
        snapshot->entity_owners[i] != delta_from->entity_owners[i] ||
        snapshot->entity_prediction_masks[i].words[0] != delta_from->entity_prediction_masks[i].words[0] ||
        snapshot->entity_send_masks[i].words[0] != delta_from->entity_send_masks[i].words[0] ||
        !same_bits(snapshot->data, buffer_bytes(snapshot), static_cast<uint64_t>(snapshot->entity_offsets[i]),
                   holder->data, buffer_bytes(holder), static_cast<uint64_t>(holder->entity_offsets[i]),
                   static_cast<uint64_t>(size))) {
        return false;
    }
    snapshot->entity_hashes[i] = delta_from->entity_hashes[i];
    return true;
}

struct EntityReader {
    // A reference, so the Figures object has to live as long as the reader; both are locals of
    // brivane_snapshot_read_entity_updates.
    const Figures& figures;
    brivane_snapshot* snapshot;
    // Writes into the snapshot's own data. The same stream also takes the dormant entities copied
    // from the base and later the events, so each entity's offset is simply the stream's position
    // when it begins.
    brivane_bitwriter* data;
    brivane_bitreader* bitreader;
    const brivane_snapshot* delta_from;
    const brivane_player_mask* simulated;
    const brivane_player_mask* spectated;
    // The base's masks are kept apart from the current ones because a payload is read with two
    // sets of serialization flags, and the base's have to be those its bits were written with.
    const brivane_player_mask* base_simulated;
    const brivane_player_mask* base_spectated;
    uint32_t delta_flags;

    bool slot_free(int32_t entity_index) const {
        // Rising indices rule out repeats within one section, but the same index could still turn
        // up once in each of the two. A type is stored as soon as a record's header is read, which
        // makes it the mark of a taken slot.
        if (snapshot->entity_types[entity_index] >= 0) {
            return read_failure("Failed to read snapshot delta because entity index %d arrives twice", entity_index);
        }
        return true;
    }

    // One record after its index bits.
    bool read_record(int32_t entity_index) {
        const brivane_shared_configuration* configuration = figures.configuration;
        if (!slot_free(entity_index)) {
            return false;
        }
        const bool base_in_use = in_use(delta_from, entity_index);
        if (has_dormant_base(delta_from, delta_flags, entity_index)) {
            bool present = false;
            if (!get_bit(bitreader, &present)) {
                return false;
            }
            // The slot stays empty as the reset left it. The record still counts for the caller,
            // which moves its previous index past it, so the gap filling does not bring the entity
            // back from the base.
            if (!present) {
                if (figures.logging) {
                    brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, "%d: Dormant entity %d (%s) removed",
                                static_cast<int32_t>(brivane_bitreader_tell(bitreader)), entity_index,
                                entity_type_name(configuration, delta_from->entity_types[entity_index]));
                }
                return true;
            }
        }
        bool unchanged = false;
        bool owner_equal = false;
        bool type_equal = false;
        if (base_in_use && !get_bit(bitreader, &unchanged)) {
            return false;
        }
        int32_t owner = -1;
        int32_t type = -1;
        // Reached with true only when the base slot is in use, because the bit is not read
        // otherwise; the uses of the base below depend on that. Owner and type are then taken from
        // the base by the same two flags that serve the partial case.
        if (unchanged) {
            owner_equal = type_equal = true;
            snapshot->entity_flags[entity_index] = delta_from->entity_flags[entity_index] & kHeaderFlags;
            snapshot->entity_prediction_masks[entity_index] = delta_from->entity_prediction_masks[entity_index];
        } else {
            bool dormant = false;
            bool predicted = false;
            bool teleported = false;
            // Wire order is owner-equal, type-equal, dormant, predicted, teleported. The first two
            // are missing without a base entity and stay false, so owner and type are read in
            // full.
            if ((base_in_use && (!get_bit(bitreader, &owner_equal) || !get_bit(bitreader, &type_equal))) ||
                !get_bit(bitreader, &dormant) || !get_bit(bitreader, &predicted) || !get_bit(bitreader, &teleported)) {
                return false;
            }
            snapshot->entity_flags[entity_index] =
                (dormant ? static_cast<uint32_t>(BRIVANE_ENTITY_FLAGS_DORMANT) : 0u) |
                (teleported ? static_cast<uint32_t>(BRIVANE_ENTITY_FLAGS_TELEPORTED) : 0u);
            snapshot->entity_prediction_masks[entity_index] =
                predicted ? brivane_player_mask_all() : brivane_player_mask_none();
        }
        if (owner_equal) {
            owner = delta_from->entity_owners[entity_index];
        } else {
            bool has_owner = false;
            // An owner of -1 is sent as a single 0 bit; the preset -1 then stands.
            if (!get_bit(bitreader, &has_owner) ||
                (has_owner && !get_int(bitreader, &owner, 0, figures.players - 1))) {
                return false;
            }
        }
        if (type_equal) {
            type = delta_from->entity_types[entity_index];
        } else {
            // With no entity types the range int[0, -1] would have no meaning, so this is refused
            // before the read.
            if (figures.entity_types < 1) {
                return read_failure("Failed to read snapshot delta because entity index %d arrives but %d entity types "
                                    "are registered",
                                    entity_index, figures.entity_types);
            }
            if (!get_int(bitreader, &type, 0, figures.entity_types - 1)) {
                return false;
            }
            if (figures.logging) {
                brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, "%d: Read entity type %s for entity index %d",
                            static_cast<int32_t>(brivane_bitreader_tell(bitreader)), entity_type_name(configuration, type),
                            entity_index);
            }
        }
        // Owner, type, flags and prediction mask must all be in the snapshot before the
        // serialization flags are asked for, since that function is handed the snapshot and the
        // index and not the values.
        snapshot->entity_owners[entity_index] = owner;
        snapshot->entity_types[entity_index] = type;
        const uint32_t flags = brivane_snapshot_delta_serialization_flags(snapshot, entity_index, snapshot->player_mask,
                                                                          *simulated, *spectated);
        const int32_t offset = static_cast<int32_t>(brivane_bitwriter_tell(data));
        brivane_delta_result result;
        // Only an entity of the same type can serve as the base of a payload. If a slot was reused
        // for another type, the payload is read as if the slot had been empty, with base flags 0
        // and no base reader, just as it was written.
        if (type_equal) {
            if (figures.logging) {
                brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, "%d: Reading entity delta %d (%s)",
                            static_cast<int32_t>(brivane_bitreader_tell(bitreader)), entity_index,
                            entity_type_name(configuration, type));
            }
            const uint32_t base_flags = brivane_snapshot_delta_serialization_flags(
                delta_from, entity_index, delta_from->player_mask, *base_simulated, *base_spectated);
            brivane_bitreader base_reader;
            if (!open_entity_reader(delta_from, entity_index, &base_reader)) {
                return false;
            }
            result = configuration->entity_read_delta_function(type, base_flags, flags, data, bitreader, &base_reader,
                                                               configuration->user_data);
        } else {
            if (figures.logging) {
                brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, "%d: Reading entity delta %d",
                            static_cast<int32_t>(brivane_bitreader_tell(bitreader)), entity_index);
            }
            result = configuration->entity_read_delta_function(type, 0, flags, data, bitreader, nullptr,
                                                               configuration->user_data);
        }
        // The snapshot's buffer does not grow, so too much data shows up as an overflow, which the
        // game's function may not have reported.
        if (result == BRIVANE_DELTA_RESULT_FAILURE || brivane_bitwriter_has_overflowed(data)) {
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Failed to read snapshot delta because entity index %d (%s) failed to read its delta",
                        entity_index, entity_type_name(configuration, type));
            return false;
        }
        snapshot->entity_offsets[entity_index] = offset;
        snapshot->entity_sizes[entity_index] = static_cast<int32_t>(brivane_bitwriter_tell(data)) - offset;
        // The comparison with the base and the content hash read the entity back from the
        // snapshot's buffer, so its last bits must have left the writer first.
        brivane_bitwriter_flush(data);
        // Most entities of a record are as in the base: their content hash is the base's.
        if (!(type_equal && figures.hashing && same_as_base(snapshot, delta_from, entity_index)) &&
            !brivane_snapshot_calculate_entity_hash(snapshot, entity_index, &snapshot->entity_hashes[entity_index])) {
            return false;
        }
        if (figures.logging) {
            brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, "%d: Read entity %d",
                        static_cast<int32_t>(brivane_bitreader_tell(bitreader)), entity_index);
        }
        return true;
    }
};

// Copies one entity, bookkeeping and bits, from the base.
bool copy_from_base(brivane_bitwriter* data, brivane_snapshot* snapshot, const brivane_snapshot* delta_from,
                    int32_t entity_index) {
    // A copied entity and a record could claim the same slot when the record came in the other
    // section; whichever comes second is refused.
    if (snapshot->entity_types[entity_index] >= 0) {
        return read_failure("Failed to read snapshot delta because entity index %d arrives twice", entity_index);
    }
    brivane_bitreader bits;
    if (!open_entity_reader(delta_from, entity_index, &bits)) {
        return false;
    }
    const int32_t offset = static_cast<int32_t>(brivane_bitwriter_tell(data));
    const int32_t size = bits_holder(delta_from)->entity_sizes[entity_index];
    if (!brivane_bitwriter_copy(data, &bits, static_cast<uint64_t>(size))) {
        return false;
    }
    // The bookkeeping is taken over first and the offset and size are set after it, because the
    // base's offset points into another buffer and would be wrong here.
    brivane_snapshot_delta_fanout_take_entity(snapshot, delta_from, entity_index);
    snapshot->entity_offsets[entity_index] = offset;
    snapshot->entity_sizes[entity_index] = size;
    return true;
}

inline bool is_dormant_in_section(const brivane_snapshot* delta_from, int32_t entity_index, bool common) {
    // The two sections together cover each dormant base entity once: the test gives one answer per
    // entity, and `common` picks the side.
    return in_use(delta_from, entity_index) && (delta_from->entity_flags[entity_index] & BRIVANE_ENTITY_FLAGS_DORMANT) &&
           (brivane_snapshot_delta_is_entity_common(delta_from, entity_index) != 0) == common;
}

}  // namespace

// Both sides of a delta ask this test about the base as well as the new snapshot, so changing it
// between the writing and the reading of one delta changes which entity an "expected" bit stands
// for.
void brivane_snapshot_delta_set_common_test(brivane_snapshot_common_test_function function) { g_common_test = function; }

int brivane_snapshot_delta_has_default_common_test() { return g_common_test ? 0 : 1; }

int brivane_snapshot_delta_is_entity_common(const brivane_snapshot* snapshot, int32_t entity_index) {
    return g_common_test ? g_common_test(snapshot, entity_index) : brivane_snapshot_is_entity_common(snapshot, entity_index);
}

int brivane_snapshot_delta_is_in_common_section(const brivane_snapshot* snapshot, const brivane_snapshot* delta_from,
                                                int32_t entity_index) {
    const bool base_in_use = in_use(delta_from, entity_index);
    // An entity travels in the common section only if it is common now and, where the base has it,
    // was common there too. One that was per-client in the base and is common now still goes per
    // client. An entity that is gone goes by the base alone, where its removal may have to be
    // told.
    if (in_use(snapshot, entity_index)) {
        return brivane_snapshot_delta_is_entity_common(snapshot, entity_index) &&
               (!base_in_use || brivane_snapshot_delta_is_entity_common(delta_from, entity_index));
    }
    return base_in_use && brivane_snapshot_delta_is_entity_common(delta_from, entity_index);
}

void brivane_snapshot_delta_player_masks(const brivane_snapshot* snapshot, brivane_player_mask* simulated,
                                         brivane_player_mask* spectated) {
    // Cleared before the null test, so a missing base yields two empty masks instead of leftovers.
    simulated->words[0] = 0;
    spectated->words[0] = 0;
    if (!snapshot) {
        return;
    }
    // Players of the mask, and whom they spectate, as brivane_snapshot_get_simulated_player_mask and
    // _get_spectated_player_mask derive them, one set bit at a time.
    const int32_t players = snapshot->shared_configuration->max_players;
    const uint64_t valid = players >= 64 ? ~UINT64_C(0) : (UINT64_C(1) << players) - 1;
    uint64_t self = 0;
    uint64_t shown = 0;
    for (uint64_t bits = snapshot->player_mask.words[0] & valid; bits; bits &= bits - 1) {
        const int32_t p = __builtin_ctzll(bits);
        const int32_t target = snapshot->spectated_players[p];
        // An entry of -1 or beyond the player count would make the shift below meaningless, so
        // such a player adds nothing to either mask.
        if (target < 0 || target >= players) {
            continue;
        }
        // Example: players 0 and 1 are in the mask, 0 watches itself and 1 watches player 3. Then
        // the shown mask is 0 and 3, and the simulated one just 0.
        shown |= UINT64_C(1) << target;
        self |= target == p ? UINT64_C(1) << p : 0;
    }
    // During an instant replay nobody is simulated, even a player watching itself. The flags
    // tested here are the snapshot's own, kept from when it was read.
    if (snapshot->instant_replay_frame_offset >= 0 &&
        !(snapshot->delta_flags & BRIVANE_SNAPSHOT_DELTA_FLAGS_NO_SIMULATED_PLAYERS)) {
        simulated->words[0] = self;
    }
    spectated->words[0] = (snapshot->delta_flags & BRIVANE_SNAPSHOT_DELTA_FLAGS_ALL_SPECTATED) ? ~UINT64_C(0) : shown;
}

void brivane_snapshot_delta_get_masks(const brivane_snapshot* snapshot, const brivane_snapshot* delta_from,
                                      uint32_t delta_flags, brivane_snapshot_delta_masks* masks) {
    BRIVANE_CHECK(masks, );
    // A snapshot built by the server has delta flags 0, while the receiver's copy keeps the flags
    // it was read with. Applying the call's flags on top, to snapshot and base alike, brings the
    // writer to the masks the reader works with.
    const bool none_simulated = (delta_flags & BRIVANE_SNAPSHOT_DELTA_FLAGS_NO_SIMULATED_PLAYERS) != 0;
    const bool all_spectated = (delta_flags & BRIVANE_SNAPSHOT_DELTA_FLAGS_ALL_SPECTATED) != 0;
    brivane_snapshot_delta_player_masks(snapshot, &masks->simulated, &masks->spectated);
    brivane_snapshot_delta_player_masks(delta_from, &masks->base_simulated, &masks->base_spectated);
    if (none_simulated) {
        brivane_player_mask_clear_all(&masks->simulated);
        brivane_player_mask_clear_all(&masks->base_simulated);
    }
    if (all_spectated) {
        brivane_player_mask_set_all(&masks->spectated);
        // Without a base the base's spectated mask stays empty.
        if (delta_from) {
            brivane_player_mask_set_all(&masks->base_spectated);
        }
    }
}

brivane_frame_int brivane_snapshot_get_entity_key_frame(const brivane_snapshot* snapshot, int32_t entity_index,
                                                        const brivane_player_mask* spectated_player_mask) {
    // Outside a replay every entity belongs to the snapshot's own frame. In a replay the content
    // comes from an earlier one: at frame 500 with offset -120 it is 380, and an entity that a
    // spectated player predicts is shown 12 frames later with simulation offset 12, so its key
    // frame is 392.
    if (snapshot->instant_replay_frame_offset >= 0) {
        return snapshot->frame;
    }
    brivane_frame_int frame = brivane_frame_int_add(snapshot->frame, snapshot->instant_replay_frame_offset);
    if (snapshot->instant_replay_simulation_frame_offset > 0 &&
        masks_meet(&snapshot->entity_prediction_masks[entity_index], spectated_player_mask)) {
        frame = brivane_frame_int_add(frame, snapshot->instant_replay_simulation_frame_offset);
    }
    return frame;
}

brivane_delta_result brivane_snapshot_write_entity_payload(const brivane_snapshot* snapshot,
                                                           const brivane_snapshot* delta_from, int32_t entity_index,
                                                           uint32_t base_serialization_flags,
                                                           uint32_t serialization_flags, brivane_bitwriter* bitwriter) {
    const brivane_shared_configuration* configuration = snapshot->shared_configuration;
    brivane_bitreader bitreader;
    brivane_bitreader base_bitreader;
    // The base reader is opened only when there is a base, and the callback gets null otherwise;
    // the unset reader is not touched in that case.
    if (!open_entity_reader(snapshot, entity_index, &bitreader) ||
        (delta_from && !open_entity_reader(delta_from, entity_index, &base_bitreader))) {
        return BRIVANE_DELTA_RESULT_FAILURE;
    }
    const brivane_delta_result result = configuration->entity_write_delta_function(
        snapshot->entity_types[entity_index], base_serialization_flags, serialization_flags, bitwriter, &bitreader,
        delta_from ? &base_bitreader : nullptr, configuration->user_data);
    // A callback that ignores a refused write must not leave a cut-off payload behind.
    if (result == BRIVANE_DELTA_RESULT_FAILURE || brivane_bitwriter_has_overflowed(bitwriter)) {
        return BRIVANE_DELTA_RESULT_FAILURE;
    }
    if (delta_from) {
        const brivane_snapshot* base_source = bits_holder(delta_from);
        // The game's function must read its base entity to the last bit. Leftover or missing bits
        // mean that its write and read sides disagree about the layout, so the position is
        // compared with the entity's end, both counted from the start of the holder's buffer.
        if (static_cast<int32_t>(brivane_bitreader_tell(&base_bitreader)) !=
            base_source->entity_offsets[entity_index] + base_source->entity_sizes[entity_index]) {
            brivane_assert("(int32_t)brivane_bitreader_tell( &base_bitreader ) == base_source->entity_offsets[entity_index] "
                           "+ base_source->entity_sizes[entity_index]",
                           "brivane_snapshot_write_entity_payload", __FILE__, __LINE__);
        }
    }
    const brivane_snapshot* snapshot_source = bits_holder(snapshot);
    if (static_cast<int32_t>(brivane_bitreader_tell(&bitreader)) !=
        snapshot_source->entity_offsets[entity_index] + snapshot_source->entity_sizes[entity_index]) {
        brivane_assert("(int32_t)brivane_bitreader_tell( &bitreader ) == snapshot_source->entity_offsets[entity_index] + "
                       "snapshot_source->entity_sizes[entity_index]",
                       "brivane_snapshot_write_entity_payload", __FILE__, __LINE__);
    }
    return result;
}

brivane_delta_result brivane_snapshot_write_entity_delta(int32_t entity_index, uint32_t base_serialization_flags,
                                                         uint32_t serialization_flags, brivane_bitwriter* bitwriter,
                                                         const brivane_snapshot* snapshot,
                                                         const brivane_snapshot* delta_from,
                                                         const brivane_player_mask* spectated_player_mask,
                                                         const brivane_player_mask* base_spectated_player_mask,
                                                         brivane_delta_cache* delta_cache) {
    BRIVANE_CHECK(snapshot, BRIVANE_DELTA_RESULT_FAILURE);
    BRIVANE_CHECK(bitwriter, BRIVANE_DELTA_RESULT_FAILURE);
    BRIVANE_CHECK(spectated_player_mask, BRIVANE_DELTA_RESULT_FAILURE);
    BRIVANE_CHECK(base_spectated_player_mask, BRIVANE_DELTA_RESULT_FAILURE);
    BRIVANE_CHECK(entity_index >= 0 && entity_index < snapshot->shared_configuration->max_entities,
                  BRIVANE_DELTA_RESULT_FAILURE);
    // Without a cache the payload is written straight into the delta. With one, the call goes
    // through a key, and clients whose keys are equal can share one payload.
    if (!delta_cache) {
        return brivane_snapshot_write_entity_payload(snapshot, delta_from, entity_index, base_serialization_flags,
                                                     serialization_flags, bitwriter);
    }
    brivane_delta_cache_entry entry;
    // The key has to name everything that shapes the payload: the entity, the flags and the frame
    // of both sides. The frame is the one the content belongs to and not the snapshot's, so that
    // replays of different moments sent in the same frame stay apart.
    entry.entity_index = entity_index;
    entry.serialization_flags = static_cast<int32_t>(serialization_flags);
    entry.frame = brivane_snapshot_get_entity_key_frame(snapshot, entity_index, spectated_player_mask).raw_value;
    // Without a base entity the payload is the entity's alone, whichever base the delta has: its key
    // says "no base", so that it never meets a payload made against a base entity of that frame.
    entry.base_serialization_flags = delta_from ? static_cast<int32_t>(base_serialization_flags) : 0;
    entry.base_frame =
        delta_from ? brivane_snapshot_get_entity_key_frame(delta_from, entity_index, base_spectated_player_mask).raw_value
                   : -1;
    return brivane_delta_cache_write(delta_cache, &entry, bitwriter, snapshot, delta_from);
}

int brivane_snapshot_write_entity_record(const brivane_shared_configuration* configuration,
                                         const brivane_snapshot_entity_side* now,
                                         const brivane_snapshot_entity_side* base, uint32_t delta_flags,
                                         brivane_delta_cache* delta_cache, int32_t entity_index,
                                         int32_t expected_entity_index, int32_t with_index,
                                         brivane_bitwriter* bitwriter) {
    BRIVANE_CHECK(configuration, 0);
    BRIVANE_CHECK(now && base, 0);
    BRIVANE_CHECK(bitwriter, 0);
    BRIVANE_CHECK(entity_index >= 0 && entity_index < configuration->max_entities, 0);
    // Runs once per entity and client: what it needs of the configuration is read where it is used.
    const bool logging = (configuration->debug_flags & BRIVANE_DEBUG_FLAGS_SNAPSHOT_LOGGING) != 0;
    const bool hashing = (configuration->feature_flags & BRIVANE_FEATURE_FLAGS_ENTITY_HASHING) != 0;
    // Bookkeeping is read from `entries`, while the payload is written from `snapshot`; the two
    // may differ, though brivane_snapshot_write_entity_update passes the same snapshot for both.
    const brivane_snapshot* entries = now->entries;
    const brivane_snapshot* base_entries = base->entries;
    const bool present = in_use(entries, entity_index);
    const bool base_in_use = in_use(base_entries, entity_index);
    const bool dormant_base = has_dormant_base(base_entries, delta_flags, entity_index);
    // An entity missing now and not dormant in the base needs no record: the reader leaves a slot
    // without one empty. With a dormant base the same silence would mean "copy it", so the removal
    // has to be spelled out.
    if (!present && !dormant_base) {
        return BRIVANE_SNAPSHOT_ENTITY_UPDATE_NOTHING;
    }
    // For a removed entity the base's type serves for names in logs and captures; it is not
    // written.
    const int32_t type = present ? entries->entity_types[entity_index] : base_entries->entity_types[entity_index];
    const int32_t owner = present ? entries->entity_owners[entity_index] : -1;
    const uint32_t flags = present ? entries->entity_flags[entity_index] : 0;
    const bool predicted = present && now->predicted;
    bool owner_equal = false;
    bool type_equal = false;
    bool unchanged = false;
    const uint32_t serialization_flags = present ? now->serialization_flags : 0;
    uint32_t base_serialization_flags = 0;
    if (present && base_in_use) {
        owner_equal = owner == base_entries->entity_owners[entity_index];
        type_equal = type == base_entries->entity_types[entity_index];
        // Set when the header can shrink to one bit. Predicted is compared as an answer and not as
        // a mask, since the receiver knows just the bit: two different masks that both meet the
        // predicting players count as equal.
        unchanged = owner_equal && type_equal && predicted == base->predicted &&
                    ((flags ^ base_entries->entity_flags[entity_index]) & kHeaderFlags) == 0;
        if (type_equal) {
            base_serialization_flags = base->serialization_flags;
        }
    }
    // A dormant entity whose content hash and flags match the base's leaves nothing on the wire, and
    // the game is not asked.
    const bool skip_by_hash = dormant_base && unchanged && hashing &&
                              entries->entity_hashes[entity_index] == base_entries->entity_hashes[entity_index] &&
                              serialization_flags == base_serialization_flags;
    if (skip_by_hash && !logging) {
        // The record would be written and taken back; skipping it first leaves the same bits.
        return BRIVANE_SNAPSHOT_ENTITY_UPDATE_NOTHING;
    }
    // Remembered before the index bits, so that a record taken back leaves no trace, its index
    // included.
    const uint64_t record_start = brivane_bitwriter_tell(bitwriter);
    if (logging) {
        brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, "%d: Writing entity %d (%s) (expected %d)",
                    static_cast<int32_t>(record_start), entity_index, entity_type_name(configuration, type),
                    expected_entity_index);
    }
    // With with_index 0 the caller takes care of the index itself. The rest of a record does not
    // depend on the expected index.
    if (with_index && !write_entity_index(bitwriter, entity_index, expected_entity_index, configuration->max_entities)) {
        return BRIVANE_SNAPSHOT_ENTITY_UPDATE_FAILED;
    }
    const bool capture = brivane_bitwriter_capture_is_active(bitwriter) != 0;
    if (capture) {
        char name[kScopeNameBytes];
        scope_name_entity(name, configuration, entity_index, type);
        brivane_bitwriter_capture_scope_begin(bitwriter, name);
    }
    if (dormant_base) {
        // The bit must follow the index at once, for the reader looks for it before the header.
        if (!put_bit(bitwriter, present)) {
            return BRIVANE_SNAPSHOT_ENTITY_UPDATE_FAILED;
        }
        if (!present) {
            if (logging) {
                brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, "%d: Dormant entity %d (%s) removed",
                            static_cast<int32_t>(brivane_bitwriter_tell(bitwriter)), entity_index,
                            entity_type_name(configuration, type));
            }
            brivane_bitwriter_capture_scope_end(bitwriter);
            return BRIVANE_SNAPSHOT_ENTITY_UPDATE_WRITTEN;
        }
    }
    bool header_written = true;
    if (base_in_use) {
        // Field for field the order in which read_record reads. Each write is tried only if those
        // before it succeeded, and one test at the end covers them all.
        header_written = put_bit(bitwriter, unchanged) &&
                         (unchanged || (put_bit(bitwriter, owner_equal) && put_bit(bitwriter, type_equal)));
    }
    if (header_written && !unchanged) {
        header_written = put_bit(bitwriter, (flags & BRIVANE_ENTITY_FLAGS_DORMANT) != 0) && put_bit(bitwriter, predicted) &&
                         put_bit(bitwriter, (flags & BRIVANE_ENTITY_FLAGS_TELEPORTED) != 0);
    }
    // Without a base entity both "equal" flags are false, so owner and type are written in full
    // although no bit has announced it.
    if (header_written && !owner_equal) {
        header_written = put_bit(bitwriter, owner >= 0) && (owner < 0 || put_int(bitwriter, owner, 0, configuration->max_players - 1));
    }
    if (header_written && !type_equal) {
        header_written = put_int(bitwriter, type, 0, brivane_registry_entity_types_count(configuration->registry) - 1);
    }
    if (!header_written) {
        return BRIVANE_SNAPSHOT_ENTITY_UPDATE_FAILED;
    }
    bool skip = skip_by_hash;
    if (!skip) {
        if (logging) {
            brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, "%d: Writing entity delta %d (%s)",
                        static_cast<int32_t>(brivane_bitwriter_tell(bitwriter)), entity_index,
                        entity_type_name(configuration, type));
        }
        // Base flags and base snapshot are given only for an equal type. Otherwise 0 and null go
        // in, the same pair that read_record uses.
        brivane_delta_result result = brivane_snapshot_write_entity_delta(
            entity_index, type_equal ? base_serialization_flags : 0, serialization_flags, bitwriter, now->snapshot,
            type_equal ? base->snapshot : nullptr, now->spectated_player_mask, base->spectated_player_mask,
            delta_cache);
        if (result == BRIVANE_DELTA_RESULT_FAILURE) {
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Failed to write snapshot delta because entity index %d (%s) failed to write its delta",
                        entity_index, entity_type_name(configuration, type));
            return BRIVANE_SNAPSHOT_ENTITY_UPDATE_FAILED;
        }
        // "Unchanged" from the game speaks of the content alone. Under different serialization
        // flags, or without a base of the same type, the receiver's copy need not be laid out like
        // the new one, so the record may not be dropped and the result is raised to "changed".
        if (result == BRIVANE_DELTA_RESULT_UNCHANGED && (!type_equal || base_serialization_flags != serialization_flags)) {
            result = BRIVANE_DELTA_RESULT_CHANGED;
        }
        // All three are needed. A live entity with an unchanged payload keeps its record, because
        // the reader copies only entities that are dormant in the base; without the record it
        // would vanish there.
        skip = dormant_base && unchanged && result == BRIVANE_DELTA_RESULT_UNCHANGED;
    }
    if (skip) {
        if (logging) {
            brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, "Skipping entity %d because it's dormant",
                        entity_index);
        }
        // Drops index, presence bit, header and payload. The caller gets "nothing" and leaves its
        // expected index alone, and the reader finds a gap that it fills from the base.
        roll_back(bitwriter, record_start);
        brivane_bitwriter_capture_scope_end(bitwriter);
        return BRIVANE_SNAPSHOT_ENTITY_UPDATE_NOTHING;
    }
    if (logging && (delta_flags & BRIVANE_SNAPSHOT_DELTA_FLAGS_DORMANCY)) {
        brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, "%d: Wrote entity %d",
                    static_cast<int32_t>(brivane_bitwriter_tell(bitwriter)), entity_index);
    }
    brivane_bitwriter_capture_scope_end(bitwriter);
    return BRIVANE_SNAPSHOT_ENTITY_UPDATE_WRITTEN;
}

int brivane_snapshot_write_entity_update(const brivane_snapshot* snapshot, brivane_bitwriter* bitwriter,
                                         const brivane_snapshot* delta_from,
                                         const brivane_player_mask* simulated_player_mask,
                                         const brivane_player_mask* spectated_player_mask,
                                         const brivane_player_mask* base_simulated_player_mask,
                                         const brivane_player_mask* base_spectated_player_mask, uint32_t delta_flags,
                                         brivane_delta_cache* delta_cache, int32_t entity_index,
                                         int32_t expected_entity_index) {
    BRIVANE_CHECK(snapshot, 0);
    BRIVANE_CHECK(bitwriter, 0);
    BRIVANE_CHECK(simulated_player_mask && spectated_player_mask, 0);
    BRIVANE_CHECK(base_simulated_player_mask && base_spectated_player_mask, 0);
    const brivane_shared_configuration* configuration = snapshot->shared_configuration;
    BRIVANE_CHECK(entity_index >= 0 && entity_index < configuration->max_entities, 0);
    // Both sides start with flags 0 and not predicted, and are filled in only as far as the slots
    // are in use. For a removed entity nothing more is needed than the two snapshots.
    brivane_snapshot_entity_side now = {snapshot, snapshot, 0, false, spectated_player_mask};
    brivane_snapshot_entity_side base = {delta_from, delta_from, 0, false, base_spectated_player_mask};
    if (in_use(snapshot, entity_index)) {
        now.serialization_flags = brivane_snapshot_get_serialization_flags(snapshot, entity_index,
                                                                           simulated_player_mask, spectated_player_mask);
        now.predicted = masks_meet(&snapshot->entity_prediction_masks[entity_index],
                                   predicting_players(snapshot, simulated_player_mask, spectated_player_mask));
        if (in_use(delta_from, entity_index)) {
            base.predicted = masks_meet(&delta_from->entity_prediction_masks[entity_index],
                                        predicting_players(delta_from, base_simulated_player_mask,
                                                           base_spectated_player_mask));
            // The base's flags matter only when the payload is written against it, so another type
            // leaves them at 0.
            if (delta_from->entity_types[entity_index] == snapshot->entity_types[entity_index]) {
                base.serialization_flags = brivane_snapshot_get_serialization_flags(
                    delta_from, entity_index, base_simulated_player_mask, base_spectated_player_mask);
            }
        }
    }
    return brivane_snapshot_write_entity_record(configuration, &now, &base, delta_flags, delta_cache, entity_index,
                                                expected_entity_index, 1, bitwriter);
}

void brivane_snapshot_expected_index_init(brivane_snapshot_expected_index* expected, const brivane_snapshot* snapshot,
                                          const brivane_snapshot* delta_from, uint32_t delta_flags, int32_t common) {
    BRIVANE_CHECK(expected, );
    BRIVANE_CHECK(snapshot, );
    expected->delta_from = delta_from;
    expected->entity_count = snapshot->shared_configuration->max_entities;
    expected->common = common ? 1 : 0;
    expected->dormancy = (delta_flags & BRIVANE_SNAPSHOT_DELTA_FLAGS_DORMANCY) ? 1 : 0;
    // A start beyond the last index means that nothing has been scanned: no valid candidate can
    // reach it, so the first call searches.
    expected->scanned_from = expected->entity_count;
    expected->found = -1;
}

int32_t brivane_snapshot_expected_index_next(brivane_snapshot_expected_index* expected, int32_t previous_entity_index) {
    BRIVANE_CHECK(expected, -1);
    const int32_t candidate = previous_entity_index + 1;
    // Past the last slot nothing can be expected; -1 tells the writer to use the long form and the
    // reader that an "expected" bit is invalid.
    if (candidate < 0 || candidate >= expected->entity_count) {
        return -1;
    }
    const brivane_snapshot* base = expected->delta_from;
    if (!base) {
        return candidate;
    }
    // Nothing qualifies from scanned_from up to found, so a candidate in between gets found.
    if (candidate >= expected->scanned_from && (expected->found < 0 || candidate <= expected->found)) {
        // Example: the base has 4 and 20 in this section. Asked after -1, the scan stops at 4.
        // Asked after 2, candidate 3 lies in the stretch already scanned and 4 is returned at
        // once. Asked after 4, candidate 5 is beyond it and a new scan finds 20.
        return expected->found;
    }
    // Remembers where this scan began, so the whole stretch up to the result can answer later
    // calls. A candidate before it starts a fresh scan, so calls may also go backwards.
    expected->scanned_from = candidate;
    expected->found = -1;
    for (int32_t i = candidate; i < expected->entity_count; i++) {
        // Three conditions: in use in the base, in this section by the base's own test, and not
        // dormant when dormancy is on. Dormant ones are passed over because most of them should
        // have no record, and expecting them would cost the next live entity its short index.
        if (base->entity_types[i] >= 0 && (brivane_snapshot_delta_is_entity_common(base, i) != 0) == (expected->common != 0) &&
            !(expected->dormancy && (base->entity_flags[i] & BRIVANE_ENTITY_FLAGS_DORMANT))) {
            expected->found = i;
            break;
        }
    }
    return expected->found;
}

int32_t brivane_snapshot_get_next_expected_entity_index(const brivane_snapshot* snapshot,
                                                        const brivane_snapshot* delta_from, uint32_t delta_flags,
                                                        int32_t previous_entity_index, int32_t common) {
    BRIVANE_CHECK(snapshot, -1);
    brivane_snapshot_expected_index expected;
    // Starts from nothing on each call and may scan many slots. Loops over a section should keep a
    // brivane_snapshot_expected_index instead, which remembers its last result.
    brivane_snapshot_expected_index_init(&expected, snapshot, delta_from, delta_flags, common);
    return brivane_snapshot_expected_index_next(&expected, previous_entity_index);
}

int brivane_snapshot_write_delta(const brivane_snapshot* snapshot, brivane_bitwriter* bitwriter,
                                 const brivane_snapshot* delta_from, uint32_t delta_flags,
                                 brivane_common_entities_cache* common_entities_cache,
                                 brivane_delta_cache* delta_cache) {
    BRIVANE_CHECK(snapshot, 0);
    BRIVANE_CHECK(snapshot->shared_configuration, 0);
    BRIVANE_CHECK(bitwriter, 0);
    BRIVANE_CHECK(common_entities_cache, 0);
    BRIVANE_CHECK(brivane_frame_int_valid( snapshot->frame ), 0);
    if (delta_from) {
        // Slots of the two snapshots are compared index by index and the field widths are shared,
        // so both must be made for the same sizes.
        BRIVANE_CHECK(brivane_snapshot_same_layout( snapshot, delta_from ), 0);
        BRIVANE_CHECK(brivane_frame_int_valid( delta_from->frame ), 0);
    }
    const Figures figures(snapshot->shared_configuration);
    if (figures.logging) {
        brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, "Writing snapshot delta from %d to %d",
                    delta_from ? delta_from->frame.raw_value : -1, snapshot->frame.raw_value);
    }
    // On failure the bits written so far stay in the bitwriter, so the caller must not send what
    // it holds after a 0.
    if (!write_players(figures, snapshot, delta_from, bitwriter) ||
        !write_instant_replay(figures, snapshot, delta_from, bitwriter) ||
        !write_scene(figures, snapshot, delta_from, bitwriter)) {
        return 0;
    }
    brivane_snapshot_delta_masks masks;
    brivane_snapshot_delta_get_masks(snapshot, delta_from, delta_flags, &masks);
    const int32_t* client_entity_indices = nullptr;
    uint32_t client_entity_count = 0;
    // The cache writes the common section and hands back the indices left for the per-client one.
    // It must come first: its section precedes the other on the wire, and the list is its result.
    if (!brivane_common_entities_cache_write(common_entities_cache, snapshot, bitwriter, delta_from, delta_flags,
                                             delta_cache, &client_entity_indices, &client_entity_count) ||
        !write_per_client_entities(figures, snapshot, delta_from, delta_flags, masks, delta_cache,
                                   client_entity_indices, client_entity_count, bitwriter)) {
        return 0;
    }
    // Here nothing is known about which slots are filled, so all events and all players are looked
    // at.
    return write_tail(figures, snapshot, delta_from, delta_flags, &masks.simulated, figures.events, ~UINT64_C(0),
                      bitwriter)
               ? 1
               : 0;
}

int brivane_snapshot_delta_write_header(const brivane_snapshot* snapshot, const brivane_snapshot* delta_from,
                                        brivane_bitwriter* bitwriter) {
    BRIVANE_CHECK(snapshot && snapshot->shared_configuration, 0);
    BRIVANE_CHECK(bitwriter, 0);
    // Sections 1 to 4 alone, for a caller that puts a delta together from parts. The order of the
    // parts has to be the one brivane_snapshot_write_delta uses, since nothing on the wire marks
    // where one ends.
    const Figures figures(snapshot->shared_configuration);
    return write_players(figures, snapshot, delta_from, bitwriter) &&
                   write_instant_replay(figures, snapshot, delta_from, bitwriter) &&
                   write_scene(figures, snapshot, delta_from, bitwriter)
               ? 1
               : 0;
}

int brivane_snapshot_delta_write_entity_terminator(const brivane_shared_configuration* configuration,
                                                   brivane_bitwriter* bitwriter) {
    BRIVANE_CHECK(configuration, 0);
    return put_bit(bitwriter, false) && put_int(bitwriter, -1, -1, configuration->max_entities - 1) ? 1 : 0;
}

int brivane_snapshot_delta_write_entity_index(const brivane_shared_configuration* configuration,
                                              int32_t entity_index, int32_t expected_entity_index,
                                              brivane_bitwriter* bitwriter) {
    return write_entity_index(bitwriter, entity_index, expected_entity_index, configuration->max_entities) ? 1 : 0;
}

int brivane_snapshot_delta_write_tail(const brivane_snapshot* snapshot, const brivane_snapshot* delta_from,
                                      uint32_t delta_flags, const brivane_player_mask* simulated_player_mask,
                                      int32_t event_limit, uint64_t input_players, brivane_bitwriter* bitwriter) {
    BRIVANE_CHECK(snapshot && snapshot->shared_configuration, 0);
    BRIVANE_CHECK(simulated_player_mask && bitwriter, 0);
    // The event limit and the player set are promises by the caller. An event at or above the
    // limit, or an input of a player outside the set, is left out without a word, so both must
    // cover every filled slot.
    const Figures figures(snapshot->shared_configuration);
    return write_tail(figures, snapshot, delta_from, delta_flags, simulated_player_mask, event_limit, input_players,
                      bitwriter)
               ? 1
               : 0;
}

int brivane_snapshot_append_dormant_common_entities(const brivane_snapshot* snapshot,
                                                    const brivane_snapshot* delta_from, int32_t first_entity_index,
                                                    int32_t last_entity_index, brivane_array* dormant_common_list) {
    BRIVANE_CHECK(snapshot, 0);
    BRIVANE_CHECK(delta_from, 0);
    BRIVANE_CHECK(dormant_common_list, 0);
    BRIVANE_CHECK(first_entity_index >= 0 && last_entity_index < snapshot->shared_configuration->max_entities, 0);
    // Called with rising ranges during the common section, so the list comes out in ascending
    // order, on which the cursor of brivane_snapshot_copy_dormant_entities depends.
    for (int32_t i = first_entity_index; i <= last_entity_index; i++) {
        if (!is_dormant_in_section(delta_from, i, true)) {
            continue;
        }
        int32_t* entry = static_cast<int32_t*>(brivane_array_append(dormant_common_list));
        if (!entry) {
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Failed to read snapshot delta because the dormant common entities could not be listed");
            return 0;
        }
        *entry = i;
    }
    return 1;
}

int brivane_snapshot_copy_dormant_entities(brivane_bitwriter* data_bitwriter, brivane_snapshot* snapshot,
                                           const brivane_snapshot* delta_from, const brivane_array* dormant_common_list,
                                           int32_t* list_cursor, int32_t first_entity_index,
                                           int32_t last_entity_index) {
    BRIVANE_CHECK(data_bitwriter, 0);
    BRIVANE_CHECK(snapshot, 0);
    BRIVANE_CHECK(delta_from, 0);
    BRIVANE_CHECK(dormant_common_list, 0);
    BRIVANE_CHECK(list_cursor, 0);
    BRIVANE_CHECK(first_entity_index >= 0 && last_entity_index < snapshot->shared_configuration->max_entities, 0);
    const int32_t count = brivane_array_get_count(dormant_common_list);
    // The cursor belongs to the caller and moves on across the calls of one section, so the list
    // is passed over once in total. It stops at the first index behind this range and leaves it
    // for a later one.
    for (; *list_cursor < count; ++*list_cursor) {
        const int32_t entity_index = *static_cast<const int32_t*>(brivane_array_get(dormant_common_list, *list_cursor));
        if (entity_index > last_entity_index) {
            break;
        }
        // An index below the range belongs to an entity that had a record of its own. With list 4,
        // 9 and a per-client record for 4, the next range begins at 5: 4 is passed over, as its
        // slot is filled, and 9 is copied.
        if (entity_index >= first_entity_index && !copy_from_base(data_bitwriter, snapshot, delta_from, entity_index)) {
            return 0;
        }
    }
    // After the listed common entities come the dormant per-client ones of the range. The copies
    // need not lie in index order in the data, since each slot has its own offset.
    for (int32_t i = first_entity_index; i <= last_entity_index; i++) {
        if (is_dormant_in_section(delta_from, i, false) && !copy_from_base(data_bitwriter, snapshot, delta_from, i)) {
            return 0;
        }
    }
    return 1;
}

int brivane_snapshot_read_entity_updates(brivane_snapshot* snapshot, brivane_bitwriter* data_bitwriter,
                                         brivane_bitreader* bitreader, const brivane_snapshot* delta_from,
                                         const brivane_player_mask* simulated_player_mask,
                                         const brivane_player_mask* spectated_player_mask,
                                         const brivane_player_mask* base_simulated_player_mask,
                                         const brivane_player_mask* base_spectated_player_mask, uint32_t delta_flags,
                                         brivane_array* dormant_common_list, int32_t common) {
    BRIVANE_CHECK(snapshot, 0);
    BRIVANE_CHECK(data_bitwriter, 0);
    BRIVANE_CHECK(bitreader, 0);
    BRIVANE_CHECK(simulated_player_mask && spectated_player_mask, 0);
    BRIVANE_CHECK(base_simulated_player_mask && base_spectated_player_mask, 0);
    BRIVANE_CHECK(dormant_common_list, 0);
    const Figures figures(snapshot->shared_configuration);
    const bool dormancy = delta_from && (delta_flags & BRIVANE_SNAPSHOT_DELTA_FLAGS_DORMANCY);
    const bool validation = brivane_bitreader_validation_is_active(bitreader) != 0;
    // Holds references and pointers to this call's arguments and figures, and no state of its own
    // between records; what was already read is seen from the snapshot's slots.
    EntityReader reader = {figures,
                           snapshot,
                           data_bitwriter,
                           bitreader,
                           delta_from,
                           simulated_player_mask,
                           spectated_player_mask,
                           base_simulated_player_mask,
                           base_spectated_player_mask,
                           delta_flags};
    brivane_snapshot_expected_index expected;
    brivane_snapshot_expected_index_init(&expected, snapshot, delta_from, delta_flags, common);
    int32_t list_cursor = 0;
    // The dormant entities between the previous record and this one stay as the base holds them.
    auto fill_gap = [&](int32_t first, int32_t last) {
        // In the common section dormant entities are just listed, not copied. One of them may have
        // turned per-client and still have a record in the next section, and an early copy would
        // then occupy its slot. An empty range, as between two neighbouring indices, does nothing.
        if (!dormancy || first > last) {
            return true;
        }
        return common ? brivane_snapshot_append_dormant_common_entities(snapshot, delta_from, first, last,
                                                                         dormant_common_list) != 0
                      : brivane_snapshot_copy_dormant_entities(data_bitwriter, snapshot, delta_from,
                                                               dormant_common_list, &list_cursor, first, last) != 0;
    };
    brivane_bitreader_validation_scope_begin(bitreader, common ? "Common Entities" : "Per-Client Entities");
    int32_t previous = -1;
    for (;;) {
        bool is_expected = false;
        if (!get_bit(bitreader, &is_expected)) {
            return 0;
        }
        int32_t entity_index = -1;
        int32_t expected_index = -1;
        if (is_expected) {
            // Searched for only when the bit calls for it, or below for the log, since a search
            // may scan many slots.
            expected_index = brivane_snapshot_expected_index_next(&expected, previous);
            if (expected_index < 0) {
                brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                            "Failed to read snapshot delta because the next expected entity index was invalid");
                return 0;
            }
            entity_index = expected_index;
        } else {
            if (!get_int(bitreader, &entity_index, -1, figures.entities - 1)) {
                return 0;
            }
            // The terminator. Index -1 cannot be mistaken for an entity, and it is tested before
            // the order check, which would refuse it.
            if (entity_index < 0) {
                break;
            }
            // Each index once, in order: a record may neither repeat an entity nor go back.
            if (entity_index <= previous) {
                return read_failure("Failed to read snapshot delta because entity index %d does not follow entity "
                                    "index %d",
                                    entity_index, previous);
            }
            if (figures.logging) {
                expected_index = brivane_snapshot_expected_index_next(&expected, previous);
            }
        }
        // The gap is closed before the record is read, so it covers just the indices strictly
        // between two records; the record's own slot is left to the record.
        if (!fill_gap(previous + 1, entity_index - 1)) {
            return 0;
        }
        if (figures.logging) {
            brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, "%d: Reading entity %d (expected %d)",
                        static_cast<int32_t>(brivane_bitreader_tell(bitreader)), entity_index, expected_index);
        }
        if (validation) {
            char name[kScopeNameBytes];
            snprintf(name, sizeof(name), "Entity %d", entity_index);
            brivane_bitreader_validation_scope_begin(bitreader, name);
        }
        if (!reader.read_record(entity_index)) {
            return 0;
        }
        brivane_bitreader_validation_scope_end(bitreader);
        previous = entity_index;
    }
    // The last gap runs from behind the last record to the final slot. Without it, dormant
    // entities at the end would be lost, and in a delta where nothing changed that would be all of
    // them.
    if (!fill_gap(previous + 1, figures.entities - 1)) {
        return 0;
    }
    brivane_bitreader_validation_scope_end(bitreader);
    return 1;
}

int brivane_snapshot_read_delta(brivane_snapshot* snapshot, brivane_bitreader* bitreader, brivane_frame_int frame,
                                const brivane_snapshot* delta_from, uint32_t delta_flags) {
    BRIVANE_CHECK(snapshot, 0);
    BRIVANE_CHECK(snapshot->shared_configuration, 0);
    BRIVANE_CHECK(snapshot->inputs, 0);
    BRIVANE_CHECK(bitreader, 0);
    BRIVANE_CHECK(brivane_frame_int_valid( frame ), 0);
    if (delta_from) {
        // The snapshot is reset before anything is read, which would wipe the base if the two were
        // the same.
        BRIVANE_CHECK(delta_from != snapshot, 0);
        BRIVANE_CHECK(brivane_snapshot_same_layout( snapshot, delta_from ), 0);
        BRIVANE_CHECK(brivane_frame_int_valid( delta_from->frame ), 0);
    }
    const Figures figures(snapshot->shared_configuration);
    if (figures.logging) {
        brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, "Reading snapshot delta from %d to %d",
                    delta_from ? delta_from->frame.raw_value : -1, frame.raw_value);
    }
    // The readers write only what differs from an empty snapshot: slots without a record, a replay
    // that is not shown, and players without an input all keep the values set here.
    brivane_snapshot_reset(snapshot);
    // Has to follow the reset, and has to precede the player masks, which are derived from the
    // snapshot's own flags.
    snapshot->delta_flags = delta_flags;
    if (!read_players(figures, snapshot, delta_from, bitreader) ||
        !read_instant_replay(figures, snapshot, frame, delta_from, bitreader) ||
        !read_scene(figures, snapshot, delta_from, bitreader)) {
        return 0;
    }
    brivane_snapshot_delta_masks masks;
    // Needs the player mask, the spectated players and the replay offset, so it cannot be done
    // before sections 1 to 3 are read.
    brivane_snapshot_delta_get_masks(snapshot, delta_from, delta_flags, &masks);
    brivane_bitwriter data;
    // The data is written straight into the snapshot's buffer by a writer of fixed size, given in
    // bits. Content that does not fit makes it overflow, which the entity and event readers test
    // for.
    brivane_bitwriter_init_fixed_with_configuration(
        &data, snapshot->data, 8 * static_cast<uint64_t>(figures.configuration->snapshot_size_bytes),
        figures.configuration);
    brivane_array dormant_common_list;
    brivane_array_init(&dormant_common_list, sizeof(int32_t));
    int ok = 1;
    // Common entities first, per-client ones second, as on the wire. The list of dormant common
    // entities that the first pass fills is used up by the second, so both share one array.
    for (int32_t common = 1; ok && common >= 0; common--) {
        ok = brivane_snapshot_read_entity_updates(snapshot, &data, bitreader, delta_from, &masks.simulated,
                                                  &masks.spectated, &masks.base_simulated, &masks.base_spectated,
                                                  delta_flags, &dormant_common_list, common);
    }
    // Reached after success and failure alike, since the loop ends by its condition instead of
    // returning; this is what frees the list when a section is broken.
    brivane_array_shutdown(&dormant_common_list);
    if (!ok || !read_events(figures, snapshot, frame, delta_from, &data, bitreader) ||
        ((delta_flags & BRIVANE_SNAPSHOT_DELTA_FLAGS_INPUTS) &&
         !read_inputs(figures, snapshot, frame, delta_from, bitreader)) ||
        ((delta_flags & BRIVANE_SNAPSHOT_DELTA_FLAGS_INTERPOLATION_OFFSETS) &&
         !read_interpolation_offsets(figures, snapshot, delta_from, bitreader))) {
        return 0;
    }
    // The last bits leave the writer before the length is taken and the snapshot is handed on.
    brivane_bitwriter_flush(&data);
    snapshot->data_length_bits = brivane_bitwriter_get_length(&data);
    // Set last, after every section has been accepted. A failed read leaves the snapshot partly
    // filled but with the frame of an empty one, which is why the section readers take the frame
    // as an argument instead of looking it up in the snapshot.
    snapshot->frame = frame;
    return 1;
}
