// A small game for the suites that need real callbacks: two entity types holding a few integers,
// one event type and one-byte inputs, with simple interpolate and delta callbacks. Every callback
// is recorded, so tests can check which ran, in which order and with which flags; knobs make a
// chosen callback fail or misbehave. Uses only the public interface.
//
// Registered besides: the scenes Lobby and Arena and the string pool Names (8 strings).
//
// Encodings (every value in 16 bits):
//   Crate (type 0)   value[0]
//   Mover (type 1)   value[0], value[1]
//   Sound (event 0)  value
//   input            one byte
//   entity delta     against a base: bit 0 unchanged, or bit 1 and the full form; without one: the
//                    full form
//   event delta      the full form (events are sent against no base)
#ifndef BRIVANE_TEST_GAME_H
#define BRIVANE_TEST_GAME_H

#include "brivane.h"
#include "test_configuration.h"

#include <math.h>
#include <stdint.h>

#include <functional>
#include <vector>

namespace brivane_test {

// The kinds of callback that TestGame logs. Hashing, the delta callbacks, input copying and
// simulate_frame leave no record, so a test cannot find them in the log.
enum class Call {
    EntityCreate,
    EntityDestroy,
    EntityWrite,
    EntityRead,
    EntityInterpolate,
    EventCreate,
    EventDestroy,
    EventWrite,
    EventRead,
    SnapshotLoaded
};

struct CallRecord {
    Call call;
    int32_t index;   // entity or event slot, -1 for SnapshotLoaded
    int32_t type;    // type index where the callback is told one, else -1
    uint32_t flags;  // serialization flags (the first snapshot's for EntityInterpolate)

    // Flags are left out of the comparison: two EntityWrite records for slot 3 and type 0 are
    // equal even when their flags differ. A test that cares about flags must check that field
    // itself.
    bool operator==(const CallRecord& other) const {
        return call == other.call && index == other.index && type == other.type;
    }
};

// The game's own state for one entity slot. The default value is an empty slot, and entity_destroy
// assigns it back to clear one.
struct GameEntity {
    bool alive = false;
    int32_t type = -1;
    uint32_t values[2] = {0, 0};
};

struct GameEvent {
    bool alive = false;
    int32_t type = -1;
    uint32_t value = 0;
};

// Sizes for the configuration and the slot vectors. max_players sets the client limit as well.
struct GameLimits {
    int32_t max_entities = 8;
    int32_t max_events = 8;
    int32_t max_players = 4;
    int32_t snapshot_size_bytes = 1024;
};

class TestGame {
public:
    // Entity and event types are numbered separately, so kCrate and kSound can both be 0. The
    // constructor registers Crate before Mover, in the order of these indices.
    static constexpr int32_t kCrate = 0;
    static constexpr int32_t kMover = 1;
    static constexpr int32_t kSound = 0;
    // The range bound passed to reads and writes of entity and event values. Both sides must use
    // the same bound, or the bit widths would no longer match.
    static constexpr uint32_t kValueMax = 0xFFFF;

    Registry registry;
    // Its user_data points back at this object, and its registry pointer at the member above, so
    // it must not be used after the game is gone.
    brivane_shared_configuration configuration;
    // Indexed by simulation slot and sized once in the constructor. The callbacks are told a slot
    // but no simulation, so two simulations sharing this game would write to the same entries.
    std::vector<GameEntity> entities;
    std::vector<GameEvent> events;
    // Grows with each recorded callback and is not cleared by this class; a test that wants just
    // the later calls clears it first.
    std::vector<CallRecord> calls;

    // Knobs: the slot whose callback returns 0 (-1 none).
    int32_t fail_entity_write = -1;
    // The failing read is still recorded, but it consumes no bits and leaves the slot's values as
    // they were.
    int32_t fail_entity_read = -1;
    int32_t fail_entity_interpolate = -1;
    int32_t fail_event_write = -1;
    int32_t fail_event_read = -1;
    // A failing hash leaves the seed untouched and, unlike the other failing slots, adds nothing
    // to the log.
    int32_t fail_event_hash = -1;
    // A plain switch rather than a slot, because the delta callback is told the event's type and
    // not its index.
    bool fail_event_write_delta = false;
    // entity_write answers 1 even when the writer refused a write (a careless game).
    bool ignore_refused_writes = false;
    // Extra 0 bits that entity_write appends to every entity (to fill a small buffer).
    int32_t entity_padding_bits = 0;
    // Run by simulate_frame with the simulation being advanced; while it is empty, a frame does
    // nothing in the game.
    std::function<void(brivane_simulation*)> on_simulate;

    explicit TestGame(const GameLimits& limits = GameLimits()) {
        brivane_registry_register_entity(registry, "Crate", 0x1001);
        brivane_registry_register_entity(registry, "Mover", 0x1002);
        brivane_registry_register_event(registry, "Sound", 0x2001, 0);
        brivane_registry_register_scene(registry, "Lobby");
        brivane_registry_register_scene(registry, "Arena");
        brivane_registry_register_string_pool(registry, "Names", 8);
        // Starts from the stub configuration, then replaces its stubs with the callbacks below.
        // This assignment overwrites the whole structure, so the limits and user_data have to be
        // set after it.
        configuration = valid_configuration(registry);
        configuration.max_entities = limits.max_entities;
        configuration.max_events = limits.max_events;
        configuration.max_players = limits.max_players;
        configuration.max_clients = limits.max_players;
        configuration.snapshot_size_bytes = limits.snapshot_size_bytes;
        // The callbacks are static functions, and this pointer is how they find their TestGame
        // again through self().
        configuration.user_data = this;
        configuration.entity_create_function = &TestGame::entity_create;
        configuration.entity_destroy_function = &TestGame::entity_destroy;
        configuration.entity_interpolate_function = &TestGame::entity_interpolate;
        configuration.entity_read_function = &TestGame::entity_read;
        configuration.entity_read_delta_function = &TestGame::entity_read_delta;
        configuration.entity_write_function = &TestGame::entity_write;
        configuration.entity_write_delta_function = &TestGame::entity_write_delta;
        configuration.event_create_function = &TestGame::event_create;
        configuration.event_destroy_function = &TestGame::event_destroy;
        configuration.event_hash_function = &TestGame::event_hash;
        configuration.event_read_function = &TestGame::event_read;
        // Reading uses event_delta directly while writing goes through event_write_delta, so
        // fail_event_write_delta affects the writing side alone.
        configuration.event_read_delta_function = &TestGame::event_delta;
        configuration.event_write_function = &TestGame::event_write;
        configuration.event_write_delta_function = &TestGame::event_write_delta;
        configuration.input_read_function = &TestGame::input_copy;
        configuration.input_write_function = &TestGame::input_copy;
        configuration.simulate_frame_function = &TestGame::simulate_frame;
        configuration.snapshot_loaded_function = &TestGame::snapshot_loaded;
        entities.resize(static_cast<size_t>(limits.max_entities));
        // A negative limit is raised to 0 before the cast, since -1 as a size_t would ask for an
        // enormous vector. With 0 events the vector stays empty.
        events.resize(static_cast<size_t>(limits.max_events > 0 ? limits.max_events : 0));
    }
    // A copy's configuration would keep user_data pointing at the first object, so its callbacks
    // would change the wrong game.
    TestGame(const TestGame&) = delete;
    TestGame& operator=(const TestGame&) = delete;

    // How many 16-bit values a type serializes. Anything other than kMover counts as one value,
    // including the -1 of an empty slot.
    static int values_of(int32_t type) { return type == kMover ? 2 : 1; }

    // Spawns through the simulation and gives the slot its state, as a game does.
    int32_t spawn(brivane_simulation* simulation, int32_t type, int32_t owner, uint32_t value0, uint32_t value1 = 0) {
        // A negative index means that no slot was given; it is passed back to the caller and no
        // game state changes.
        const int32_t index = brivane_simulation_spawn_entity(simulation, type, owner);
        if (index >= 0) {
            GameEntity& entity = entities[static_cast<size_t>(index)];
            // Sets the complete state here, so the result does not depend on what entity_create
            // left in the slot. A Crate keeps value1 in memory, but its serialized form leaves it
            // out.
            entity.alive = true;
            entity.type = type;
            entity.values[0] = value0;
            entity.values[1] = value1;
        }
        return index;
    }

    // Works as spawn does, for the one event type. The value should stay within kValueMax, the
    // bound used when it is written.
    int32_t spawn_event(brivane_simulation* simulation, int32_t instigator, uint32_t value) {
        const int32_t index = brivane_simulation_spawn_event(simulation, kSound, instigator);
        if (index >= 0) {
            GameEvent& event = events[static_cast<size_t>(index)];
            event.alive = true;
            event.type = kSound;
            event.value = value;
        }
        return index;
    }

    size_t count(Call call) const {
        size_t n = 0;
        for (const CallRecord& record : calls) {
            n += record.call == call ? 1 : 0;
        }
        return n;
    }
    // The recorded calls of these kinds, in order.
    std::vector<CallRecord> calls_of(std::initializer_list<Call> kinds) const {
        // The outer loop walks the log, so the result keeps call order whatever order the kinds
        // are given in. Naming a kind twice would list its records twice.
        std::vector<CallRecord> picked;
        for (const CallRecord& record : calls) {
            for (Call kind : kinds) {
                if (record.call == kind) {
                    picked.push_back(record);
                }
            }
        }
        return picked;
    }

private:
    static TestGame* self(void* user_data) { return static_cast<TestGame*>(user_data); }
    // Callbacks that receive no flags are logged with 0.
    void record(Call call, int32_t index, int32_t type, uint32_t flags = 0) { calls.push_back({call, index, type, flags}); }

    // Stops at the first refused read, when earlier values may already be stored. Callers
    // therefore read into local arrays and copy to the entity after success.
    static int read_values(brivane_bitreader* reader, int count, uint32_t* values) {
        for (int i = 0; i < count; i++) {
            if (!brivane_bitreader_read_uint32(reader, &values[i], kValueMax)) {
                return 0;
            }
        }
        return 1;
    }
    // Carries on after a refused write and reports the failure at the end. The &= keeps the lowest
    // bit, so it counts on the writer answering exactly 1 for success.
    static int write_values(brivane_bitwriter* writer, int count, const uint32_t* values) {
        int ok = 1;
        for (int i = 0; i < count; i++) {
            ok &= brivane_bitwriter_write_uint32(writer, values[i], kValueMax);
        }
        return ok;
    }

    static void entity_create(int32_t index, int32_t type, void* user_data) {
        GameEntity& entity = self(user_data)->entities[static_cast<size_t>(index)];
        // Clears the whole slot first, so values from an earlier occupant cannot show through
        // before the new state is read.
        entity = GameEntity();
        entity.alive = true;
        entity.type = type;
        self(user_data)->record(Call::EntityCreate, index, type);
    }
    static void entity_destroy(int32_t index, void* user_data) {
        self(user_data)->entities[static_cast<size_t>(index)] = GameEntity();
        // The callback is not told a type, and the slot has just been cleared, so -1 is logged.
        self(user_data)->record(Call::EntityDestroy, index, -1);
    }
    static int32_t entity_write(int32_t index, uint32_t flags, brivane_bitwriter* writer, void* user_data) {
        TestGame* game = self(user_data);
        const GameEntity& entity = game->entities[static_cast<size_t>(index)];
        game->record(Call::EntityWrite, index, entity.type, flags);
        // The values come first and the padding after them, the order in which entity_read and
        // entity_interpolate consume them. With 5 padding bits a Crate takes 16 + 5 = 21 bits and
        // a Mover 32 + 5 = 37.
        int ok = write_values(writer, values_of(entity.type), entity.values);
        for (int32_t i = 0; i < game->entity_padding_bits; i++) {
            ok &= brivane_bitwriter_write_bit_0(writer);
        }
        // Checked after writing, so a forced failure leaves the entity's bits in the writer, and
        // the caller has to cope with a partly advanced buffer. It also takes precedence over
        // ignore_refused_writes.
        if (index == game->fail_entity_write) {
            return 0;
        }
        return game->ignore_refused_writes ? 1 : ok;
    }
    static int32_t entity_read(int32_t index, uint32_t flags, brivane_bitreader* reader, void* user_data) {
        TestGame* game = self(user_data);
        GameEntity& entity = game->entities[static_cast<size_t>(index)];
        game->record(Call::EntityRead, index, entity.type, flags);
        if (index == game->fail_entity_read) {
            return 0;
        }
        // Read into locals so that a refused read leaves the entity unchanged. For a Crate the
        // second value stays 0, and that 0 is stored below.
        uint32_t values[2] = {0, 0};
        if (!read_values(reader, values_of(entity.type), values)) {
            return 0;
        }
        // Skips the bits that entity_write appended. The results are ignored, so data without
        // padding still reads successfully; the delta callbacks pass on the values alone.
        for (uint32_t padding = 0, i = 0; i < static_cast<uint32_t>(game->entity_padding_bits); i++) {
            brivane_bitreader_read_uint32(reader, &padding, 1);
        }
        entity.values[0] = values[0];
        entity.values[1] = values[1];
        return 1;
    }
    static int32_t entity_interpolate(int32_t index, uint32_t flags_a, uint32_t, brivane_bitreader* reader_a,
                                      brivane_bitreader* reader_b, float t, void* user_data) {
        TestGame* game = self(user_data);
        GameEntity& entity = game->entities[static_cast<size_t>(index)];
        // Logged before the failure check, so a forced failure still shows up in the log. The
        // second snapshot's flags are not recorded.
        game->record(Call::EntityInterpolate, index, entity.type, flags_a);
        if (index == game->fail_entity_interpolate) {
            return 0;
        }
        const int count = values_of(entity.type);
        uint32_t a[2] = {0, 0};
        uint32_t b[2] = {0, 0};
        // Both ends must be read in full before the entity changes; if either falls short, it
        // keeps its previous values.
        if (!read_values(reader_a, count, a) || !read_values(reader_b, count, b)) {
            return 0;
        }
        for (uint32_t padding = 0, i = 0; i < static_cast<uint32_t>(game->entity_padding_bits); i++) {
            brivane_bitreader_read_uint32(reader_a, &padding, 1);
            brivane_bitreader_read_uint32(reader_b, &padding, 1);
        }
        for (int i = 0; i < count; i++) {
            // The difference is taken in double because unsigned subtraction would wrap when the
            // value falls: from 20 to 10 at t = 0.5 gives 15. lround rounds halves away from zero,
            // so 10 to 20 at t = 0.25 is 12.5 and becomes 13.
            entity.values[i] = static_cast<uint32_t>(lround(a[i] + t * (static_cast<double>(b[i]) - a[i])));
        }
        return 1;
    }
    // Works on serialized bits: the current state comes from the reader and the older one from
    // base, not from the entities vector. It can therefore encode a snapshot after the live entity
    // has moved on.
    static brivane_delta_result entity_write_delta(int32_t type, uint32_t, uint32_t, brivane_bitwriter* writer,
                                                   brivane_bitreader* reader, brivane_bitreader* base,
                                                   void*) {
        const int count = values_of(type);
        uint32_t values[2] = {0, 0};
        if (!read_values(reader, count, values)) {
            return BRIVANE_DELTA_RESULT_FAILURE;
        }
        if (base) {
            uint32_t base_values[2] = {0, 0};
            if (!read_values(base, count, base_values)) {
                return BRIVANE_DELTA_RESULT_FAILURE;
            }
            // Comparing both values is right for a Crate too, as its unread second value is 0 on
            // both sides.
            if (values[0] == base_values[0] && values[1] == base_values[1]) {
                // An unchanged entity costs one bit. A Mover going from (5, 7) to (5, 8) costs 1 +
                // 32 = 33 bits, since both values are sent when either differs.
                return brivane_bitwriter_write_bit_0(writer) ? BRIVANE_DELTA_RESULT_UNCHANGED
                                                             : BRIVANE_DELTA_RESULT_FAILURE;
            }
            if (!brivane_bitwriter_write_bit_1(writer)) {
                return BRIVANE_DELTA_RESULT_FAILURE;
            }
        }
        // Without a base there is no leading bit, and the result is CHANGED even if the values are
        // all 0. The reading side must be given a base in exactly the same cases.
        return write_values(writer, count, values) ? BRIVANE_DELTA_RESULT_CHANGED : BRIVANE_DELTA_RESULT_FAILURE;
    }
    // Reverses entity_write_delta: takes the delta from the reader and writes the entity's full
    // form to the writer, using base for the values when nothing changed.
    static brivane_delta_result entity_read_delta(int32_t type, uint32_t, uint32_t, brivane_bitwriter* writer,
                                                  brivane_bitreader* reader, brivane_bitreader* base, void*) {
        const int count = values_of(type);
        uint32_t values[2] = {0, 0};
        brivane_delta_result result = BRIVANE_DELTA_RESULT_CHANGED;
        // Starting at 1 sends the case without a base to the full form. The && below then skips
        // the leading bit, which the writer did not produce.
        int changed = 1;
        if (base && !brivane_bitreader_read_bit(reader, &changed)) {
            return BRIVANE_DELTA_RESULT_FAILURE;
        }
        // Reached with 0 only after the leading bit was read, which requires a base, so base is
        // not null here.
        if (!changed) {
            if (!read_values(base, count, values)) {
                return BRIVANE_DELTA_RESULT_FAILURE;
            }
            result = BRIVANE_DELTA_RESULT_UNCHANGED;
        } else if (!read_values(reader, count, values)) {
            return BRIVANE_DELTA_RESULT_FAILURE;
        }
        // The full values are written in both cases, so an UNCHANGED entity is also complete in
        // the output and needs no base to be read later.
        return write_values(writer, count, values) ? result : BRIVANE_DELTA_RESULT_FAILURE;
    }

    static void event_create(int32_t index, int32_t type, void* user_data) {
        GameEvent& event = self(user_data)->events[static_cast<size_t>(index)];
        // Resets the slot before marking it alive, so the value is 0 until event_read or
        // spawn_event supplies one.
        event = GameEvent();
        event.alive = true;
        event.type = type;
        self(user_data)->record(Call::EventCreate, index, type);
    }
    static void event_destroy(int32_t index, void* user_data) {
        self(user_data)->events[static_cast<size_t>(index)] = GameEvent();
        self(user_data)->record(Call::EventDestroy, index, -1);
    }
    // Replaces the seed with the event's value instead of mixing it in, so two events with the
    // same value get the same hash whatever slots they occupy.
    static int32_t event_hash(int32_t index, uint64_t* seed, void* user_data) {
        TestGame* game = self(user_data);
        if (index == game->fail_event_hash) {
            return 0;
        }
        *seed = game->events[static_cast<size_t>(index)].value;
        return 1;
    }
    static int32_t event_write(int32_t index, brivane_bitwriter* writer, void* user_data) {
        TestGame* game = self(user_data);
        game->record(Call::EventWrite, index, game->events[static_cast<size_t>(index)].type);
        // Fails before any bit is written, whereas a forced entity_write failure comes after its
        // bits.
        if (index == game->fail_event_write) {
            return 0;
        }
        return brivane_bitwriter_write_uint32(writer, game->events[static_cast<size_t>(index)].value, kValueMax);
    }
    static int32_t event_read(int32_t index, brivane_bitreader* reader, void* user_data) {
        TestGame* game = self(user_data);
        game->record(Call::EventRead, index, game->events[static_cast<size_t>(index)].type);
        if (index == game->fail_event_read) {
            return 0;
        }
        // Reads straight into the slot with no local copy in between, and passes the reader's
        // answer back as the result.
        return brivane_bitreader_read_uint32(reader, &game->events[static_cast<size_t>(index)].value, kValueMax);
    }
    // Copies one value from reader to writer and ignores the base, so the same function suits both
    // directions. If the read fails, the && stops before anything is written.
    static int32_t event_delta(int32_t, brivane_bitwriter* writer, brivane_bitreader* reader, brivane_bitreader*,
                               void*) {
        uint32_t value = 0;
        return brivane_bitreader_read_uint32(reader, &value, kValueMax) &&
               brivane_bitwriter_write_uint32(writer, value, kValueMax);
    }
    static int32_t event_write_delta(int32_t type, brivane_bitwriter* writer, brivane_bitreader* reader,
                                     brivane_bitreader* base, void* user_data) {
        if (self(user_data)->fail_event_write_delta) {
            return 0;
        }
        return event_delta(type, writer, reader, base, user_data);
    }
    // Reading and writing an input are the same one-byte copy, so one function fills both slots.
    // No base is used, and repeated inputs are not shortened.
    static int32_t input_copy(brivane_bitwriter* writer, brivane_bitreader* reader, brivane_bitreader*, void*) {
        uint32_t byte = 0;
        return brivane_bitreader_read_uint32(reader, &byte, 0xFF) && brivane_bitwriter_write_uint32(writer, byte, 0xFF);
    }
    static void simulate_frame(brivane_simulation* simulation, void* user_data) {
        // Calling an empty std::function would throw, so a game without a hook skips the call.
        if (self(user_data)->on_simulate) {
            self(user_data)->on_simulate(simulation);
        }
    }
    // Concerns a whole snapshot and not a slot, so index and type are both -1. Its place in the
    // log shows which callbacks ran before the load was reported.
    static void snapshot_loaded(void* user_data) { self(user_data)->record(Call::SnapshotLoaded, -1, -1); }
};

}  // namespace brivane_test

#endif
