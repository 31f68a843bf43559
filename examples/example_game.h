// The main example's game, on the public interface alone: pawns that players and bots walk around
// an arena by their inputs, drones the server drives, shots as events, and the callbacks that
// replicate them. One Peer is one side's world (the server's or a client's); the same code
// simulates both, so a client that predicts its pawn with the inputs the server used arrives at
// exactly the server's position.
//
// Encodings (positions in millimetres, integers, so prediction repeats the server exactly):
//   pawn, drone   x, y: int(-kArena, kArena) each (21 bits)
//   delta         bit 0: unchanged; bit 1, then per axis: bit 1 + int(-63, 64) change, or bit 0 +
//                 the full value
//   shot          the shooter's player index, int(0, kMaxPlayers - 1)
//   input         dx, dy: uint(2) each (0 -1, 1 stay, 2 +1); fire: 1 bit
//   reliable      Ping (type 0, both ways: the client's sequence, echoed by the server) and News
//                 (type 1, server to client): a 32-bit sequence number
//   raw packet    "raw", a 32-bit sequence number
#ifndef BRIVANE_EXAMPLE_GAME_H
#define BRIVANE_EXAMPLE_GAME_H

#include "brivane.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <vector>

namespace example {

// The simulation, the frame numbers worked out in simulate_frame and the periods below all count
// in these ticks, so at 60 a second kFireEvery = 45 means a shot each 0.75 s.
const int32_t kTickRate = 60;
const int32_t kMaxPlayers = 16;
const int32_t kArena = 1000000;  // half the arena's side, in millimetres
// Far beyond kSmallChange, so an axis a pawn has walked along, even for one frame, is sent in
// full.
const int32_t kPawnStep = 1500;  // millimetres a frame at full input (90 m/s: fast enough to see)
// Seven frames of drift make 56, still within the short form; after eight, +64 just fits but -64
// does not, and that axis is sent in full.
const int32_t kDroneStep = 8;  // drones drift: their deltas stay small
// The coded range is -63 to +64, which is 128 values and so exactly 7 bits; the spare value goes
// to the positive side.
const int32_t kSmallChange = 63;  // a delta axis within this fits 7 bits
const int32_t kFireEvery = 45;    // frames between a player's shots
const int32_t kDefaultMaxEntities = 64;
const int32_t kMaxPredictedMilliseconds = 250;
const int32_t kMaxEvents = 64;
const int32_t kPingEvery = 15;  // frames between the client's pings
const int32_t kNewsEvery = 20;  // and the server's news
const int32_t kRawEvery = 6;    // and each side's raw packets
// These hashes go into the registry next to the names, and both sides must register the same ones.
const uint64_t kPawnHash = 0xB1A7E5A001ull;
const uint64_t kDroneHash = 0xB1A7E5A002ull;
const uint64_t kShotHash = 0xB1A7E5B001ull;
const uint64_t kPingHash = 0xB1A7E5C001ull;
const uint64_t kNewsHash = 0xB1A7E5C002ull;

// These values stand for the registration order in make_registry (Pawn, then Drone). Reordering
// one without the other would spawn the wrong type.
enum EntityType { kPawn = 0, kDrone = 1 };
// Same rule as for the entity types: make_registry registers Ping first and News second, and these
// numbers are what the send calls pass.
enum MessageType { kPing = 0, kNews = 1 };

// The game's half of an entity, kept at the entity's index in Peer::bodies. A free slot equals
// Body(), so loops must test alive before they read the rest.
struct Body {
    bool alive = false;
    int32_t type = -1;
    int32_t x = 0;
    int32_t y = 0;
};

// The game's half of an event, kept at the event's index in Peer::shots. The player is all that is
// replicated, and it is also what event_hash identifies the shot by.
struct Shot {
    bool alive = false;
    int32_t player = 0;
};

// One input: each axis -1, 0 or +1, and the trigger.
struct Input {
    int32_t dx = 0;
    int32_t dy = 0;
    bool fire = false;
};

// The walk of a player or bot: a square of 60 frames a side, started at a phase of its own.
inline Input scripted_input(int32_t player_index, uint32_t step) {
    // Unsigned arithmetic makes any index usable, even -1 before a client has joined: the sum
    // wraps and the direction still falls in 0 to 3. Example: player 1 at step 43 gives t = 60,
    // the first frame of the second side, walking +y.
    const uint32_t t = step + static_cast<uint32_t>(player_index) * 17u;
    static const int32_t directions[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    Input input;
    input.dx = directions[(t / 60u) % 4u][0];
    input.dy = directions[(t / 60u) % 4u][1];
    // For player 1 the first shot comes at step 28, where t = 45. 45 and 60 are out of step, so
    // shots fall at different places along a side.
    input.fire = t % kFireEvery == 0;
    return input;
}

// Adding 1 moves -1..1 to 0..2, since the writer takes unsigned values up to the given maximum.
// The first write that fails ends the chain and gives 0.
inline int write_input(brivane_bitwriter* writer, const Input& input) {
    return brivane_bitwriter_write_uint32(writer, static_cast<uint32_t>(input.dx + 1), 2) &&
           brivane_bitwriter_write_uint32(writer, static_cast<uint32_t>(input.dy + 1), 2) &&
           brivane_bitwriter_write_bit(writer, input.fire ? 1 : 0);
}

// Mirror of write_input: the fields must be read in the order they were written. The output is
// filled after all three reads succeed, so a failure leaves *input as it was.
inline int read_input(brivane_bitreader* reader, Input* input) {
    uint32_t dx = 0;
    uint32_t dy = 0;
    int fire = 0;
    if (!brivane_bitreader_read_uint32(reader, &dx, 2) || !brivane_bitreader_read_uint32(reader, &dy, 2) ||
        !brivane_bitreader_read_bit(reader, &fire)) {
        return 0;
    }
    input->dx = static_cast<int32_t>(dx) - 1;
    input->dy = static_cast<int32_t>(dy) - 1;
    input->fire = fire != 0;
    return 1;
}

// Steps a coordinate, wrapping at the arena's edge.
inline int32_t step_coordinate(int32_t value, int32_t change) {
    int64_t next = static_cast<int64_t>(value) + change;
    if (next > kArena) {
        next -= 2 * kArena;
    } else if (next < -kArena) {
        next += 2 * kArena;
    }
    return static_cast<int32_t>(next);
}

// One side's world, the user_data of its shared configuration.
struct Peer {
    // Picks the branch in simulate_frame, so it has to be set before the first frame runs.
    bool is_server = false;
    // Indexed directly by the library's entity and event indices, with no bounds check in the
    // callbacks: the sizes must be at least the configured max_entities and max_events.
    std::vector<Body> bodies;
    std::vector<Shot> shots;
    brivane_simulation* simulation = nullptr;
    int32_t drone_count = 0;  // server: drones it drives
    // Counts simulated server frames and serves as the script step of the bots, which have no
    // client to count for them.
    uint32_t server_frames = 0;

    // Client figures, gathered by the game's own code as a game would.
    int32_t own_player = -1;
    // Set by the client's predicted_frame_function when a pass ends and cleared by the first
    // simulate_frame after it, so the prediction error is measured at most once per pass.
    bool first_of_pass = true;
    int32_t frames_this_pass = 0;
    // Where the own pawn stood after a frame was predicted. The frame number tells a current entry
    // from one left 256 frames ago in the same slot.
    struct Predicted {
        int32_t frame = -1;
        int32_t x = 0;
        int32_t y = 0;
    };
    // A ring indexed by frame modulo its size. It must hold more frames than one pass can predict:
    // 250 ms at 60 ticks is 15, far below 256.
    std::vector<Predicted> history = std::vector<Predicted>(256);
    // Per rewind: the distance between what was predicted for a frame and the server's state of it.
    std::vector<double> errors;
    std::vector<int32_t> passes;  // frames simulated per prediction pass
    uint64_t shots_predicted = 0;
    uint64_t shots_confirmed = 0;
    uint64_t shots_canceled = 0;

    explicit Peer(int32_t max_entities, int32_t max_events)
        : bodies(static_cast<size_t>(max_entities)), shots(static_cast<size_t>(max_events)) {}

    // Server: an entity spawned in the simulation with its body at (x, y); the index, or -1.
    int32_t spawn(int32_t type, int32_t owner, int32_t x, int32_t y) {
        const int32_t index = brivane_simulation_spawn_entity(simulation, type, owner);
        if (index >= 0) {
            Body& body = bodies[size_t(index)];
            body.alive = true;
            body.type = type;
            body.x = x;
            body.y = y;
        }
        return index;
    }

    int32_t count_bodies(int32_t type) const {
        int32_t n = 0;
        for (const Body& body : bodies) {
            n += body.alive && body.type == type ? 1 : 0;
        }
        return n;
    }
    // Ownership is held by the library, not in Body, so each living pawn is looked up there. The
    // lowest matching index wins; -1 means no simulation yet, no valid player or no pawn.
    int32_t find_pawn(int32_t player) const {
        if (!simulation || player < 0) {
            return -1;
        }
        for (size_t i = 0; i < bodies.size(); ++i) {
            if (bodies[i].alive && bodies[i].type == kPawn &&
                brivane_simulation_get_entity_owner(simulation, static_cast<int32_t>(i)) == player) {
                return static_cast<int32_t>(i);
            }
        }
        return -1;
    }
};

// Fits the callbacks of the shared configuration, whose user data is the Peer. The callbacks of
// the server and client configurations receive the game object instead and use of().
inline Peer* peer_of(void* user_data) { return static_cast<Peer*>(user_data); }

// ---- entities ---------------------------------------------------------------------------------

inline void entity_create(int32_t index, int32_t type, void* user_data) {
    Body& body = peer_of(user_data)->bodies[static_cast<size_t>(index)];
    body = Body();
    body.alive = true;
    body.type = type;
}

inline void entity_destroy(int32_t index, void* user_data) {
    peer_of(user_data)->bodies[static_cast<size_t>(index)] = Body();
}

// The one layout of a full position. The full-state, delta and interpolation code all rely on it,
// so a change here must be matched in read_position. A value outside the arena does not fit the
// range, hence the wrapping and clamping elsewhere.
inline int write_position(brivane_bitwriter* writer, int32_t x, int32_t y) {
    return brivane_bitwriter_write_int32(writer, x, -kArena, kArena) &&
           brivane_bitwriter_write_int32(writer, y, -kArena, kArena);
}

inline int read_position(brivane_bitreader* reader, int32_t* x, int32_t* y) {
    return brivane_bitreader_read_int32(reader, x, -kArena, kArena) &&
           brivane_bitreader_read_int32(reader, y, -kArena, kArena);
}

// Produces the full state that entity_write_delta later reads back as its input, so both must
// agree on the layout.
inline int32_t entity_write(int32_t index, uint32_t, brivane_bitwriter* writer, void* user_data) {
    const Body& body = peer_of(user_data)->bodies[static_cast<size_t>(index)];
    return write_position(writer, body.x, body.y);
}

inline int32_t entity_read(int32_t index, uint32_t, brivane_bitreader* reader, void* user_data) {
    Body& body = peer_of(user_data)->bodies[static_cast<size_t>(index)];
    return read_position(reader, &body.x, &body.y);
}

// Both snapshots are read before the body is touched, so a failed read leaves the entity where it
// was. Writes straight into the body; no game step is run for it here.
inline int32_t entity_interpolate(int32_t index, uint32_t, uint32_t, brivane_bitreader* reader_a,
                                  brivane_bitreader* reader_b, float t, void* user_data) {
    int32_t ax = 0, ay = 0, bx = 0, by = 0;
    if (!read_position(reader_a, &ax, &ay) || !read_position(reader_b, &bx, &by)) {
        return 0;
    }
    Body& body = peer_of(user_data)->bodies[static_cast<size_t>(index)];
    // A wrap at the edge is a jump, not a glide across the arena.
    const bool jumped = abs(bx - ax) > kArena || abs(by - ay) > kArena;
    // Going from 999000 to -999500 is a difference of 1998500, more than half the arena's width,
    // so it counts as a wrap. The entity then holds the first position until t reaches 0.5 and
    // takes the second one from there, on both axes at once.
    const double u = jumped ? (t < 0.5f ? 0.0 : 1.0) : static_cast<double>(t);
    // Worked in double and rounded: from 0 to 1500 at t = 0.25 gives 375.
    body.x = static_cast<int32_t>(lround(ax + u * (static_cast<double>(bx) - ax)));
    body.y = static_cast<int32_t>(lround(ay + u * (static_cast<double>(by) - ay)));
    // With t outside 0 to 1 the result could leave the arena; the clamp keeps it within what
    // write_position can encode.
    body.x = body.x > kArena ? kArena : (body.x < -kArena ? -kArena : body.x);
    body.y = body.y > kArena ? kArena : (body.y < -kArena ? -kArena : body.y);
    return 1;
}

// A change of 8 costs 1 + 7 = 8 bits; a change of 1500 costs 1 + 21 = 22 bits, as it falls back to
// the full value. The 64-bit difference cannot overflow whatever the two values are.
inline int write_axis_delta(brivane_bitwriter* writer, int32_t value, int32_t base) {
    const int64_t change = static_cast<int64_t>(value) - base;
    if (change >= -kSmallChange && change <= kSmallChange + 1) {
        return brivane_bitwriter_write_bit_1(writer) &&
               brivane_bitwriter_write_int32(writer, static_cast<int32_t>(change), -kSmallChange, kSmallChange + 1);
    }
    return brivane_bitwriter_write_bit_0(writer) && brivane_bitwriter_write_int32(writer, value, -kArena, kArena);
}

// The leading bit chooses the form, and base must be the same value the writer used, or the short
// form gives a wrong position without any error.
inline int read_axis_delta(brivane_bitreader* reader, int32_t base, int32_t* value) {
    int small = 0;
    if (!brivane_bitreader_read_bit(reader, &small)) {
        return 0;
    }
    if (!small) {
        return brivane_bitreader_read_int32(reader, value, -kArena, kArena);
    }
    int32_t change = 0;
    if (!brivane_bitreader_read_int32(reader, &change, -kSmallChange, kSmallChange + 1)) {
        return 0;
    }
    const int64_t next = static_cast<int64_t>(base) + change;
    // A short change may carry a base near the edge out of the arena: 999990 + 20 is refused,
    // because write_position could not encode the result.
    if (next < -kArena || next > kArena) {
        return 0;
    }
    *value = static_cast<int32_t>(next);
    return 1;
}

// Works on encoded states, not on bodies: reader holds the state to send and base an earlier one.
// A changed entity costs at most 1 + 22 + 22 = 45 bits, a drifting drone 1 + 8 + 8 = 17, an
// unchanged one a single bit.
inline brivane_delta_result entity_write_delta(int32_t, uint32_t, uint32_t, brivane_bitwriter* writer,
                                               brivane_bitreader* reader, brivane_bitreader* base, void*) {
    int32_t x = 0, y = 0, bx = 0, by = 0;
    if (!read_position(reader, &x, &y)) {
        return BRIVANE_DELTA_RESULT_FAILURE;
    }
    // Without a base the full position goes out with no leading bit. entity_read_delta takes the
    // same path, so both sides must agree on whether there is a base, or the bits are misread from
    // here on.
    if (!base) {
        return write_position(writer, x, y) ? BRIVANE_DELTA_RESULT_CHANGED : BRIVANE_DELTA_RESULT_FAILURE;
    }
    if (!read_position(base, &bx, &by)) {
        return BRIVANE_DELTA_RESULT_FAILURE;
    }
    if (x == bx && y == by) {
        return brivane_bitwriter_write_bit_0(writer) ? BRIVANE_DELTA_RESULT_UNCHANGED : BRIVANE_DELTA_RESULT_FAILURE;
    }
    return brivane_bitwriter_write_bit_1(writer) && write_axis_delta(writer, x, bx) && write_axis_delta(writer, y, by)
               ? BRIVANE_DELTA_RESULT_CHANGED
               : BRIVANE_DELTA_RESULT_FAILURE;
}

// Inverse of entity_write_delta: it turns delta bits back into a full encoded state in writer.
// That output is in the layout of write_position, ready for entity_read or for use as a later
// base.
inline brivane_delta_result entity_read_delta(int32_t, uint32_t, uint32_t, brivane_bitwriter* writer,
                                              brivane_bitreader* reader, brivane_bitreader* base, void*) {
    int32_t x = 0, y = 0;
    if (!base) {
        return read_position(reader, &x, &y) && write_position(writer, x, y) ? BRIVANE_DELTA_RESULT_CHANGED
                                                                             : BRIVANE_DELTA_RESULT_FAILURE;
    }
    int32_t bx = 0, by = 0;
    int changed = 0;
    if (!read_position(base, &bx, &by) || !brivane_bitreader_read_bit(reader, &changed)) {
        return BRIVANE_DELTA_RESULT_FAILURE;
    }
    // The base is still written out in full, since the caller needs a complete state even when
    // nothing moved.
    if (!changed) {
        return write_position(writer, bx, by) ? BRIVANE_DELTA_RESULT_UNCHANGED : BRIVANE_DELTA_RESULT_FAILURE;
    }
    return read_axis_delta(reader, bx, &x) && read_axis_delta(reader, by, &y) && write_position(writer, x, y)
               ? BRIVANE_DELTA_RESULT_CHANGED
               : BRIVANE_DELTA_RESULT_FAILURE;
}

// ---- events -----------------------------------------------------------------------------------

inline void event_create(int32_t index, int32_t, void* user_data) {
    peer_of(user_data)->shots[static_cast<size_t>(index)] = Shot();
    peer_of(user_data)->shots[static_cast<size_t>(index)].alive = true;
}

inline void event_destroy(int32_t index, void* user_data) {
    peer_of(user_data)->shots[static_cast<size_t>(index)] = Shot();
}

// The seed is the shooter, so a shot predicted by a client and the server's shot of the same
// player get the same seed, while shots of two players get different ones. A shot whose player was
// not filled in would pass for player 0's.
inline int32_t event_hash(int32_t index, uint64_t* seed, void* user_data) {
    *seed = static_cast<uint64_t>(peer_of(user_data)->shots[static_cast<size_t>(index)].player);
    return 1;
}

// The player must be in 0 to kMaxPlayers - 1; a negative one would turn into a huge unsigned value
// that does not fit the range.
inline int32_t event_write(int32_t index, brivane_bitwriter* writer, void* user_data) {
    return brivane_bitwriter_write_uint32(
        writer, static_cast<uint32_t>(peer_of(user_data)->shots[static_cast<size_t>(index)].player), kMaxPlayers - 1);
}

inline int32_t event_read(int32_t index, brivane_bitreader* reader, void* user_data) {
    uint32_t player = 0;
    if (!brivane_bitreader_read_uint32(reader, &player, kMaxPlayers - 1)) {
        return 0;
    }
    peer_of(user_data)->shots[static_cast<size_t>(index)].player = static_cast<int32_t>(player);
    return 1;
}

// Serves as both the read and the write delta callback: a shot is one small number, so it ignores
// the base and passes the value through in the same encoding both ways.
inline int32_t event_copy(int32_t, brivane_bitwriter* writer, brivane_bitreader* reader, brivane_bitreader*, void*) {
    uint32_t player = 0;
    return brivane_bitreader_read_uint32(reader, &player, kMaxPlayers - 1) &&
           brivane_bitwriter_write_uint32(writer, player, kMaxPlayers - 1);
}

// ---- inputs -----------------------------------------------------------------------------------

inline int32_t input_copy(brivane_bitwriter* writer, brivane_bitreader* reader, brivane_bitreader*, void*) {
    Input input;
    return read_input(reader, &input) && write_input(writer, input);
}

// ---- the frame --------------------------------------------------------------------------------

// A frame of either side: every pawn this side simulates walks by its player's input and may fire;
// the server also drives its drones.
inline void simulate_frame(brivane_simulation* simulation, void* user_data) {
    Peer* peer = peer_of(user_data);
    // find_pawn just below asks the library for owners, so the pointer has to be in place even if
    // this frame runs before create() has stored it.
    peer->simulation = simulation;
    const bool client = !peer->is_server;
    int32_t own = -1;
    if (client && peer->own_player >= 0) {
        own = peer->find_pawn(peer->own_player);
    }
    // The first frame of a prediction pass starts from the server's state of the frame before it.
    if (client && own >= 0 && peer->first_of_pass) {
        // Converts the time in milliseconds to a frame number: 116.67 ms * 60 / 1000 is about 7.
        // Rounding matters, as a value just under 7 would be cut down to 6 and the comparison
        // would hit the wrong frame.
        const int32_t frame =
            static_cast<int32_t>(lround(brivane_simulation_get_entity_time_milliseconds(simulation, own) *
                                        static_cast<double>(kTickRate) / 1000.0));
        const Peer::Predicted& predicted = peer->history[static_cast<size_t>(frame - 1) % peer->history.size()];
        // Slots are shared by frames 256 apart; without this test a leftover entry, or one that
        // was skipped, would be measured as a huge false error.
        if (predicted.frame == frame - 1) {
            const Body& body = peer->bodies[static_cast<size_t>(own)];
            peer->errors.push_back(
                hypot(static_cast<double>(body.x - predicted.x), static_cast<double>(body.y - predicted.y)));
        }
    }
    peer->first_of_pass = false;
    peer->frames_this_pass++;
    for (size_t i = 0; i < peer->bodies.size(); ++i) {
        Body& body = peer->bodies[i];
        const int32_t index = static_cast<int32_t>(i);
        // On a client, entities it does not simulate are left alone, as their positions come from
        // entity_interpolate or entity_read; stepping them here as well would move them twice.
        if (!body.alive || (client && !brivane_simulation_is_entity_simulated(simulation, index))) {
            continue;
        }
        if (body.type == kDrone) {
            // The direction follows from the index alone, so it needs no stored state. Index 5
            // gives (+8, 0), index 0 gives (-8, -8), and index 4 gives (0, 0): a drone that stands
            // still and whose delta is the single unchanged bit.
            body.x = step_coordinate(body.x, kDroneStep * ((index % 3) - 1));
            body.y = step_coordinate(body.y, kDroneStep * (((index / 3) % 3) - 1));
            continue;
        }
        const int32_t player = brivane_simulation_get_entity_owner(simulation, index);
        brivane_bitreader* reader = player >= 0 ? brivane_simulation_get_input(simulation, player) : nullptr;
        Input input;
        // A pawn with no owner, no input for this frame or an unreadable one stands still and does
        // not fire; the frame goes on with the next entity.
        if (!reader || !read_input(reader, &input)) {
            continue;
        }
        // One of the axes is 0 in the scripted walk, so a pawn covers 1500 mm a frame, and 60
        // frames make a side of 90 m.
        body.x = step_coordinate(body.x, input.dx * kPawnStep);
        body.y = step_coordinate(body.y, input.dy * kPawnStep);
        if (input.fire) {
            // A client predicts only frames it has not predicted before; the library refuses the others.
            const int32_t shot = brivane_simulation_spawn_event(simulation, 0, index);
            // A negative result means the event was refused, and there is no slot to fill. The
            // player is stored after the spawn call because event_create resets the slot.
            if (shot >= 0) {
                peer->shots[static_cast<size_t>(shot)].alive = true;
                peer->shots[static_cast<size_t>(shot)].player = player;
            }
        }
    }
    // Uses the index found before the loop. When a frame is simulated again after a rewind, its
    // slot is overwritten, so the history holds the latest prediction of each frame, the one the
    // next error is measured against.
    if (client && own >= 0) {
        const Body& body = peer->bodies[static_cast<size_t>(own)];
        const int32_t frame =
            static_cast<int32_t>(lround(brivane_simulation_get_entity_time_milliseconds(simulation, own) *
                                        static_cast<double>(kTickRate) / 1000.0));
        Peer::Predicted& slot = peer->history[static_cast<size_t>(frame) % peer->history.size()];
        slot.frame = frame;
        slot.x = body.x;
        slot.y = body.y;
    }
    if (!client) {
        peer->server_frames++;
    }
}

// The registry both sides build alike.
inline brivane_registry* make_registry() {
    brivane_registry* registry = brivane_registry_create();
    brivane_registry_register_entity(registry, "Pawn", kPawnHash);
    brivane_registry_register_entity(registry, "Drone", kDroneHash);
    brivane_registry_register_event(registry, "Shot", kShotHash, 0);
    brivane_registry_register_reliable_message(registry, "Ping", kPingHash);
    brivane_registry_register_reliable_message(registry, "News", kNewsHash);
    brivane_registry_register_scene(registry, "Arena");
    return registry;
}

// The shared configuration of one side.
inline brivane_shared_configuration make_configuration(brivane_registry* registry, Peer* peer, int32_t max_entities) {
    brivane_shared_configuration c;
    // Defaults first, so fields not set below keep the library's values; calling it later would
    // undo the assignments.
    brivane_shared_configuration_get_default(&c);
    c.entity_create_function = entity_create;
    c.entity_destroy_function = entity_destroy;
    c.entity_interpolate_function = entity_interpolate;
    c.entity_read_function = entity_read;
    c.entity_read_delta_function = entity_read_delta;
    c.entity_write_function = entity_write;
    c.entity_write_delta_function = entity_write_delta;
    c.event_create_function = event_create;
    c.event_destroy_function = event_destroy;
    c.event_hash_function = event_hash;
    c.event_read_function = event_read;
    c.event_read_delta_function = event_copy;
    c.event_write_function = event_write;
    c.event_write_delta_function = event_copy;
    c.input_read_function = input_copy;
    c.input_write_function = input_copy;
    c.simulate_frame_function = simulate_frame;
    c.user_data = peer;
    c.registry = registry;
    c.tick_rate = kTickRate;
    c.max_players = kMaxPlayers;
    // ServerGame keeps its per-client arrays at kMaxPlayers entries and loops to this value, so it
    // must not be raised above that.
    c.max_clients = 4;
    c.max_local_players = 1;
    // Has to match the size given to the Peer. It also sets the snapshot room below: 8 bytes an
    // entity covers the 42 bits of a full position and the 45 of the largest delta; 64 entities
    // give 576 bytes.
    c.max_entities = max_entities;
    c.max_events = kMaxEvents;
    // Every entity may change each frame: room for all of them, as full state.
    c.snapshot_size_bytes = 64 + max_entities * 8;
    return c;
}

// ---- numbered messages ----------------------------------------------------------------------------

inline std::vector<uint8_t> numbered(uint32_t sequence, bool raw) {
    std::vector<uint8_t> bytes;
    if (raw) {
        bytes = {'r', 'a', 'w'};
    }
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(uint8_t(sequence >> shift));
    }
    return bytes;
}

// The size is tested before any byte is read, so a short packet is refused without reading past
// its end. The casts to uint32_t matter: a byte of 128 or more shifted by 24 would not fit a
// signed int.
inline bool read_raw(const uint8_t* data, uint64_t size, uint32_t* sequence) {
    if (size != 7 || memcmp(data, "raw", 3) != 0) {
        return false;
    }
    *sequence = uint32_t(data[3]) << 24 | uint32_t(data[4]) << 16 | uint32_t(data[5]) << 8 | data[6];
    return true;
}

// Reads the bytes that numbered(sequence, false) wrote, 8 bits at a time, highest first. After a
// failure *sequence holds a partial number, so callers must check the result before using it.
inline bool read_sequence(brivane_bitreader* reader, uint32_t* sequence) {
    *sequence = 0;
    for (int i = 0; i < 4; ++i) {
        uint32_t byte = 0;
        if (!brivane_bitreader_read_uint32(reader, &byte, 255)) {
            return false;
        }
        *sequence = *sequence << 8 | byte;
    }
    return true;
}

// What arrived of a numbered stream: in order, once each.
struct Stream {
    uint32_t sent = 0;
    uint32_t received = 0;
    uint32_t out_of_order = 0;
    void take(uint32_t sequence) {
        // A gap counts once, however wide: with 3 expected, 5 adds one and the stream then expects
        // 6. A repeated 5 is counted again, as it is not 6.
        if (sequence != received) {
            out_of_order++;
        }
        received = sequence + 1;
    }
};

// ---- the server -----------------------------------------------------------------------------------

struct ServerGame {
    Peer peer;
    int32_t max_entities;
    brivane_shared_configuration shared;
    brivane_server_configuration config;
    brivane_server* server = nullptr;
    // Per client slot: a configuration holds at most max_players (kMaxPlayers) client slots.
    Stream pings[kMaxPlayers];
    Stream news[kMaxPlayers];
    uint32_t raw_sent[kMaxPlayers] = {};
    uint32_t raw_received = 0;
    uint32_t raw_damaged = 0;
    int arrivals = 0;
    int departures = 0;

    bool verbose = true;  // prints arrivals, departures and joins
    // When set, has the last word on the server configuration (tests add callbacks of their own).
    std::function<void(brivane_server_configuration*)> adjust_configuration;

    explicit ServerGame(int32_t entities = kDefaultMaxEntities) : peer(entities, kMaxEvents), max_entities(entities) {}
    // The configurations hold pointers to this object and to its peer, so a copy would leave the
    // callbacks working on the original.
    ServerGame(const ServerGame&) = delete;
    ServerGame& operator=(const ServerGame&) = delete;

    // Right for the server configuration's callbacks, whose user data is the ServerGame. The
    // shared configuration passes the Peer, and casting that here would be wrong.
    static ServerGame* of(void* user_data) { return static_cast<ServerGame*>(user_data); }

    int32_t spawn(int32_t type, int32_t owner, int32_t x, int32_t y) { return peer.spawn(type, owner, x, y); }

    // Starts again from the defaults, so changes made to config beforehand are lost;
    // adjust_configuration is the place for them. The lambdas capture nothing, as they must
    // convert to plain function pointers, and reach the game through the user data.
    void configure() {
        brivane_server_configuration_get_default(&config);
        config.user_data = this;
        config.client_connected_function = [](int32_t client_index, void* u) {
            if (of(u)->verbose) {
                printf("server: client %d connected\n", client_index);
            }
            of(u)->arrivals++;
            // A slot can be taken by another client later, so its numbering starts from 0 again;
            // otherwise the first message of the newcomer would count as out of order.
            of(u)->pings[client_index] = Stream();
            of(u)->news[client_index] = Stream();
        };
        config.client_disconnected_function = [](int32_t client_index, void* u) {
            if (of(u)->verbose) {
                printf("server: client %d left\n", client_index);
            }
            of(u)->departures++;
        };
        // Bots walk the same script as clients, with server_frames as the step and their player
        // index shifting the phase.
        config.bot_input_sample_function = [](brivane_bitwriter* writer, int32_t player, void* u) -> int32_t {
            return write_input(writer, scripted_input(player, of(u)->peer.server_frames));
        };
        // The pawn is owned by the player, which is how simulate_frame finds its input and
        // find_pawn finds the pawn. It is then marked as predicted for that same player, so its
        // client can move it ahead of the server.
        config.player_joined_function = [](int32_t player, void* u) {
            ServerGame* self = of(u);
            const int32_t pawn = self->spawn(kPawn, player, 0, 0);
            brivane_server_set_entity_predicted_for_player(self->server, pawn, player, 1);
            if (self->verbose) {
                printf("server: player %d joined with pawn %d\n", player, pawn);
            }
        };
        config.player_left_function = [](int32_t player, void* u) {
            ServerGame* self = of(u);
            const int32_t pawn = self->peer.find_pawn(player);
            if (pawn >= 0) {
                brivane_simulation_destroy_entity(brivane_server_get_simulation(self->server), pawn);
            }
        };
        // A damaged packet adds to both counters, so the intact ones are raw_received less
        // raw_damaged.
        config.raw_packet_received_function = [](int32_t, const uint8_t* data, uint64_t size, void* u) -> int32_t {
            uint32_t sequence = 0;
            if (!read_raw(data, size, &sequence)) {
                of(u)->raw_damaged++;
            }
            of(u)->raw_received++;
            return 1;
        };
        config.reliable_message_received_function = [](int32_t player, int32_t type, brivane_bitreader* reader,
                                                       void* u) -> int32_t {
            ServerGame* self = of(u);
            uint32_t sequence = 0;
            const int32_t client_index = brivane_server_get_client_index(self->server, player);
            // The index check comes before pings[] is touched: a player without a client has no
            // slot there. Anything but a well-formed Ping is refused with 0, and no echo is sent.
            if (type != kPing || client_index < 0 || client_index >= kMaxPlayers || !read_sequence(reader, &sequence)) {
                return 0;
            }
            self->pings[client_index].take(sequence);
            // The echo carries the client's own number, so the client can check with its Stream
            // that the answers come back in order and once each.
            const std::vector<uint8_t> pong = numbered(sequence, false);
            brivane_server_send_reliable_message(self->server, player, kPing, pong.data(), pong.size());
            return 1;
        };
    }

    // A started server with its bots and drones; `adjust` (when given) has the last word on the
    // configuration.
    bool create(brivane_registry* registry, const brivane_transport& transport, int32_t bots, int32_t drones,
                const std::function<void(brivane_shared_configuration*)>& adjust = nullptr) {
        // Set before anything is created: the Peer starts out as a client, and the server's frames
        // would otherwise be treated as prediction.
        peer.is_server = true;
        shared = make_configuration(registry, &peer, max_entities);
        shared.transport = transport;
        if (adjust) {
            adjust(&shared);
        }
        configure();
        if (adjust_configuration) {
            adjust_configuration(&config);
        }
        // On failure server stays null, so a later destroy() does nothing.
        server = brivane_server_create(&shared, &config);
        if (!server) {
            return false;
        }
        brivane_server_start(server);
        // Must come before the spawn calls below, which go through peer.simulation.
        peer.simulation = brivane_server_get_simulation(server);
        brivane_simulation_set_scene(peer.simulation, 0);
        for (int32_t i = 0; i < bots; ++i) {
            const int32_t bot = brivane_server_add_bot(server);
            spawn(kPawn, bot, (i + 1) * 200000, 0);
        }
        for (int32_t i = 0; i < drones; ++i) {
            // A grid of 64 to a row, 15 m apart, starting a quarter of the way in from the corner.
            // Drone 65 is in column 1 of row 1, at (-485000, -485000). Owner -1 means no player,
            // so no input is looked up.
            spawn(kDrone, -1, -kArena / 2 + (i % 64) * 15000, -kArena / 2 + (i / 64) * 15000);
        }
        return true;
    }

    // One game frame: the library's run, then what the game sends its players.
    void run(int frame, float seconds, bool sending) {
        brivane_server_run(server, seconds);
        for (int32_t client_index = 0; sending && client_index < shared.max_clients; ++client_index) {
            if (!brivane_server_is_client_connected(server, client_index)) {
                continue;
            }
            const int32_t player = brivane_server_get_player_index(server, client_index, 0);
            // A connected client may not have joined yet, and news is addressed to a player, so it
            // waits for one. Raw packets go to the client slot and need no player.
            if (player >= 0 && frame % kNewsEvery == 0) {
                const std::vector<uint8_t> bytes = numbered(news[client_index].sent, false);
                // The number moves on only if the message was accepted. A refused one is tried
                // again with the same number at the next turn, so the client sees no gap.
                if (brivane_server_send_reliable_message(server, player, kNews, bytes.data(), bytes.size())) {
                    news[client_index].sent++;
                }
            }
            if (frame % kRawEvery == 0) {
                // Here the number is used up whatever the send returns, so gaps in raw numbers are
                // normal; the receivers check the form of the packet and not its order.
                const std::vector<uint8_t> bytes = numbered(raw_sent[client_index]++, true);
                brivane_server_send_raw_packet(server, client_index, bytes.data(), bytes.size());
            }
        }
    }

    // A player index counts if a client or a bot holds it. Needs a created server.
    int32_t players() const {
        int32_t n = 0;
        for (int32_t p = 0; p < shared.max_players; ++p) {
            n += brivane_server_get_client_index(server, p) >= 0 || brivane_server_is_bot(server, p) ? 1 : 0;
        }
        return n;
    }

    // Stops before destroying, and clears the pointer so that a second call does nothing.
    void destroy() {
        if (server) {
            brivane_server_stop(server);
            brivane_server_destroy(server);
            server = nullptr;
        }
    }
};

// ---- the client -----------------------------------------------------------------------------------

struct ClientGame {
    Peer peer;
    int32_t max_entities;
    brivane_shared_configuration shared;
    brivane_client_configuration config;
    brivane_client* client = nullptr;
    // Moves on with each input sampled, not with each frame simulated. Frames predicted again read
    // the input already recorded and do not advance the script.
    uint32_t input_step = 0;
    Stream pings;
    Stream news;
    uint32_t raw_sent = 0;
    uint32_t raw_received = 0;
    uint32_t raw_damaged = 0;
    int32_t connected_frames = 0;
    size_t errors_reported = 0;
    size_t passes_reported = 0;
    // Both flags make a step happen once over many calls of run().
    bool simulator_set = false;
    bool join_requested = false;
    // Latency and jitter in milliseconds, loss in percent; run() converts them for the library.
    // They have to be set before the connection is up, as they are read once.
    float latency = 0.0f;
    float jitter = 0.0f;
    float loss = 0.0f;

    bool verbose = true;  // prints the join
    // When set, has the last word on the client configuration (tests add callbacks of their own).
    std::function<void(brivane_client_configuration*)> adjust_configuration;

    explicit ClientGame(int32_t entities = kDefaultMaxEntities) : peer(entities, kMaxEvents), max_entities(entities) {}
    ClientGame(const ClientGame&) = delete;
    ClientGame& operator=(const ClientGame&) = delete;

    static ClientGame* of(void* user_data) { return static_cast<ClientGame*>(user_data); }

    // Like the server's configure(), it begins from the defaults. create() calls it, and the
    // simulator switch is set after it for that reason.
    void configure() {
        brivane_client_configuration_get_default(&config);
        // No input delay covers the lead: all of it is predicted (up to a quarter second of round
        // trip), so the pawn answers at once.
        config.max_input_delay_before_prediction_milliseconds = 0;
        // Limits how far ahead the client runs: 250 ms at 60 ticks is 15 frames, which also bounds
        // the work of simulating again after a rewind.
        config.max_predicted_milliseconds = kMaxPredictedMilliseconds;
        config.user_data = this;
        config.event_predicted_function = [](int32_t, void* u) { of(u)->peer.shots_predicted++; };
        config.event_confirmed_function = [](int32_t, void* u) { of(u)->peer.shots_confirmed++; };
        config.event_canceled_function = [](int32_t, void* u) { of(u)->peer.shots_canceled++; };
        // own_player may still be -1 here, which scripted_input accepts. The server reads the
        // encoded input rather than running the script for this player, so the two need not agree
        // on the step.
        config.input_sample_function = [](brivane_bitwriter* writer, int32_t, void* u) -> int32_t {
            ClientGame* self = of(u);
            return write_input(writer, scripted_input(self->peer.own_player, self->input_step++));
        };
        config.player_join_result_function = [](int32_t local, int32_t player, int32_t result, void* u) {
            if (of(u)->verbose) {
                printf("client: local player %d %s player %d (result %d)\n", local,
                       result == 0 ? "joined as" : "was refused", player, result);
            }
            // Until this sets own_player, simulate_frame finds no own pawn, and neither errors nor
            // history are recorded. A refusal leaves it as it was.
            if (result == 0) {
                of(u)->peer.own_player = player;
            }
        };
        config.raw_packet_received_function = [](const uint8_t* data, uint64_t size, void* u) -> int32_t {
            uint32_t sequence = 0;
            if (!read_raw(data, size, &sequence)) {
                of(u)->raw_damaged++;
            }
            of(u)->raw_received++;
            return 1;
        };
        // A Ping here is the server's echo of one this client sent; any other type is taken as
        // News. The two are numbered separately and so need a Stream each.
        config.reliable_message_received_function = [](int32_t, int32_t type, brivane_bitreader* reader,
                                                       void* u) -> int32_t {
            uint32_t sequence = 0;
            if (!read_sequence(reader, &sequence)) {
                return 0;
            }
            (type == kPing ? of(u)->pings : of(u)->news).take(sequence);
            return 1;
        };
        // Closes a prediction pass: stores how many frames it simulated, then readies the counters
        // so that the next simulate_frame is treated as the first of a new pass.
        config.predicted_frame_function = [](float, void* u) {
            Peer& side = of(u)->peer;
            side.passes.push_back(side.frames_this_pass);
            side.frames_this_pass = 0;
            side.first_of_pass = true;
        };
    }

    // `simulated`: the connection's network simulator is on (set from latency, jitter and loss).
    bool create(brivane_registry* registry, const brivane_transport& transport, bool simulated,
                const std::function<void(brivane_shared_configuration*)>& adjust = nullptr) {
        // The peer keeps is_server = false, which makes simulate_frame predict and measure instead
        // of driving the whole world.
        shared = make_configuration(registry, &peer, max_entities);
        shared.transport = transport;
        if (adjust) {
            adjust(&shared);
        }
        configure();
        // After configure(), which would reset it, and before adjust_configuration, which may
        // still overrule it. run() looks at the final value.
        config.network_simulation_enabled = simulated ? 1 : 0;
        if (adjust_configuration) {
            adjust_configuration(&config);
        }
        client = brivane_client_create(&shared, &config);
        // A failed create leaves a null simulation, which find_pawn accepts.
        peer.simulation = client ? brivane_client_get_simulation(client) : nullptr;
        return client != nullptr;
    }

    // One render frame: the two run calls, then the game's own traffic.
    void run(int frame, float seconds, bool sending) {
        // Input is sampled before the simulation runs, so the frames simulated in this call can
        // use it.
        brivane_client_run_input(client, seconds);
        brivane_client_run_simulation(client);
        // Everything below needs a live connection, while the two calls above must go on without
        // one, since they are what carries the connecting itself.
        if (brivane_client_get_connection_state(client) != BRIVANE_CONNECTION_STATE_CONNECTED) {
            return;
        }
        connected_frames++;
        if (!simulator_set && config.network_simulation_enabled) {
            // The simulator belongs to the connection: set it once the connection is up.
            brivane_client_set_packet_latency(client, latency / 1000.0f);
            brivane_client_set_packet_jitter(client, jitter / 1000.0f);
            brivane_client_set_packet_loss(client, loss / 100.0f);
            simulator_set = true;
        }
        // The server's scene, once the game has "loaded" it.
        const int32_t scene = brivane_simulation_get_scene(peer.simulation);
        // Reports the scene just when it differs, so the call is not repeated each frame; a game
        // with real loading would delay it until the scene is ready.
        if (scene != brivane_client_get_scene(client)) {
            brivane_client_set_scene(client, scene);
        }
        if (brivane_client_get_player(client, 0) < 0) {
            // A request that could not be made is tried again on the next frame; once one is
            // accepted the flag stops further ones, and run() returns here until the player
            // exists.
            if (!join_requested) {
                join_requested = brivane_client_request_player_join(client, nullptr, 0) >= 0;
            }
            return;
        }
        if (sending && frame % kPingEvery == 0) {
            const std::vector<uint8_t> bytes = numbered(pings.sent, false);
            // As with the server's news, a refused ping keeps its number for the next try, so the
            // server's Stream for this client stays gapless.
            if (brivane_client_send_reliable_message(client, 0, kPing, bytes.data(), bytes.size())) {
                pings.sent++;
            }
        }
        if (frame % kRawEvery == 0) {
            const std::vector<uint8_t> bytes = numbered(raw_sent++, true);
            brivane_client_send_raw_packet(client, bytes.data(), bytes.size());
        }
    }

    // Clearing the pointer makes a second call do nothing, and so does a call after a failed
    // create().
    void destroy() {
        if (client) {
            brivane_client_destroy(client);
            client = nullptr;
        }
    }
};

}  // namespace example

#endif
