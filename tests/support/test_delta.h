// What the snapshot-delta and cache suites share: the server's two caches, writing a delta into
// bytes and reading it back, bit strings to hold against the format, and a counter of the game's
// entity_write_delta_function calls.
#ifndef BRIVANE_TEST_DELTA_H
#define BRIVANE_TEST_DELTA_H

#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "brivane_common_entities_cache.h"
#include "brivane_delta_cache.h"
#include "brivane_snapshot.h"
#include "brivane_snapshot_delta.h"
#include "brivane_snapshot_delta_fanout.h"
#include "test_world.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace brivane_test {

// The two caches a server owns.
struct DeltaCaches {
    brivane_common_entities_cache common;
    brivane_delta_cache delta;

    explicit DeltaCaches(const brivane_shared_configuration* configuration) {
        brivane_common_entities_cache_init(&common, configuration);
        brivane_delta_cache_init(&delta, configuration);
    }
    ~DeltaCaches() {
        brivane_delta_cache_shutdown(&delta);
        brivane_common_entities_cache_shutdown(&common);
    }
    DeltaCaches(const DeltaCaches&) = delete;
    DeltaCaches& operator=(const DeltaCaches&) = delete;
    void reset() {
        brivane_common_entities_cache_reset(&common);
        brivane_delta_cache_reset(&delta);
    }
};

// A written delta: its bytes and length in bits.
struct DeltaBits {
    std::vector<uint8_t> bytes;
    uint64_t length = 0;
    int result = 0;

    // The bits as '0' and '1'.
    std::string text() const {
        std::string bits;
        for (uint64_t k = 0; k < length; k++) {
            bits += (bytes[static_cast<size_t>(k / 8)] >> (7 - k % 8)) & 1 ? '1' : '0';
        }
        return bits;
    }
    bool operator==(const DeltaBits& other) const { return length == other.length && text() == other.text(); }
    bool operator!=(const DeltaBits& other) const { return !(*this == other); }
};

// The bits a writer holds, with the writer's result, and the writer shut down.
inline DeltaBits take_bits(brivane_bitwriter* writer, int result) {
    DeltaBits bits;
    bits.result = result;
    brivane_bitwriter_flush(writer);
    bits.length = brivane_bitwriter_get_length(writer);
    const uint8_t* data = brivane_bitwriter_get_data(writer);
    bits.bytes.assign(data, data + brivane_bitwriter_get_length_bytes(writer));
    brivane_bitwriter_shutdown(writer);
    return bits;
}

// Writes through the caches; without a delta cache when `delta_cache` is NULL.
inline DeltaBits write_delta(const brivane_snapshot* snapshot, const brivane_snapshot* base, uint32_t delta_flags,
                             brivane_common_entities_cache* common, brivane_delta_cache* delta_cache) {
    brivane_bitwriter writer;
    brivane_bitwriter_init_dynamic_with_configuration(&writer, 0, snapshot->shared_configuration);
    return take_bits(&writer, brivane_snapshot_write_delta(snapshot, &writer, base, delta_flags, common, delta_cache));
}

inline DeltaBits write_delta(const brivane_snapshot* snapshot, const brivane_snapshot* base, uint32_t delta_flags,
                             DeltaCaches& caches) {
    return write_delta(snapshot, base, delta_flags, &caches.common, &caches.delta);
}

// The entities a view holds, as the fan-out's bit set.
inline std::vector<uint64_t> members_of(const brivane_snapshot* view) {
    std::vector<uint64_t> words(static_cast<size_t>(brivane_snapshot_delta_fanout_words(view->shared_configuration)));
    for (int32_t i = 0; i < view->shared_configuration->max_entities; i++) {
        if (view->entity_types[i] >= 0) {
            words[static_cast<size_t>(i / 64)] |= uint64_t{1} << (i % 64);
        }
    }
    return words;
}

// Writes through the fan-out writer of the caches' send frame: views whose entities lie in their
// source snapshots, given as the entities they hold.
inline DeltaBits write_fanout(DeltaCaches& caches, const brivane_snapshot* snapshot, const brivane_snapshot* base,
                              uint32_t delta_flags) {
    brivane_bitwriter writer;
    brivane_bitwriter_init_dynamic_with_configuration(&writer, 0, snapshot->shared_configuration);
    const std::vector<uint64_t> members = members_of(snapshot);
    const std::vector<uint64_t> base_members = base ? members_of(base) : std::vector<uint64_t>();
    return take_bits(&writer, brivane_snapshot_delta_fanout_write(
                                  brivane_common_entities_cache_get_fanout(&caches.common), snapshot, members.data(),
                                  snapshot->shared_configuration->max_events, ~uint64_t{0}, base,
                                  base ? base_members.data() : nullptr, delta_flags, &writer));
}

// Reads a delta of `frame`; *position (when given) receives where the reader stopped.
inline int read_delta(brivane_snapshot* snapshot, const DeltaBits& bits, int32_t frame, const brivane_snapshot* base,
                      uint32_t delta_flags, uint64_t* position = nullptr) {
    brivane_bitreader reader;
    brivane_bitreader_init_with_configuration(&reader, bits.bytes.empty() ? nullptr : bits.bytes.data(), bits.length,
                                              snapshot->shared_configuration);
    const int result = brivane_snapshot_read_delta(snapshot, &reader, brivane_frame_int{frame}, base, delta_flags);
    if (position) {
        *position = brivane_bitreader_tell(&reader);
    }
    return result;
}

// `value` in `bits` binary digits, most significant first.
inline std::string binary(uint64_t value, int bits) {
    std::string text;
    for (int k = bits - 1; k >= 0; k--) {
        text += (value >> k) & 1 ? '1' : '0';
    }
    return text;
}

// The bits of an entity as a snapshot holds them (in its source snapshot's data when it has one).
inline std::string entity_bits(const brivane_snapshot* snapshot, int32_t entity_index) {
    const brivane_snapshot* holder = snapshot->source_snapshot ? snapshot->source_snapshot : snapshot;
    std::string bits;
    const int32_t offset = holder->entity_offsets[entity_index];
    for (int32_t k = 0; k < holder->entity_sizes[entity_index]; k++) {
        const int32_t at = offset + k;
        bits += (holder->data[at / 8] >> (7 - at % 8)) & 1 ? '1' : '0';
    }
    return bits;
}

// Counts the game's entity_write_delta_function calls while it lives, forwarding each.
class WriteDeltaCounter {
public:
    explicit WriteDeltaCounter(brivane_shared_configuration* configuration) : configuration_(configuration) {
        original() = configuration->entity_write_delta_function;
        count() = 0;
        configuration->entity_write_delta_function = &WriteDeltaCounter::hook;
    }
    ~WriteDeltaCounter() { configuration_->entity_write_delta_function = original(); }
    WriteDeltaCounter(const WriteDeltaCounter&) = delete;
    WriteDeltaCounter& operator=(const WriteDeltaCounter&) = delete;
    static int& count() {
        static int calls = 0;
        return calls;
    }

private:
    using Function = brivane_delta_result (*)(int32_t, uint32_t, uint32_t, brivane_bitwriter*, brivane_bitreader*,
                                              brivane_bitreader*, void*);
    static Function& original() {
        static Function function = nullptr;
        return function;
    }
    static brivane_delta_result hook(int32_t type, uint32_t base_flags, uint32_t flags, brivane_bitwriter* writer,
                                     brivane_bitreader* reader, brivane_bitreader* base, void* user_data) {
        count()++;
        return original()(type, base_flags, flags, writer, reader, base, user_data);
    }
    brivane_shared_configuration* configuration_;
};

// Puts a common-entities test in place for the length of a test.
class CommonTest {
public:
    explicit CommonTest(brivane_snapshot_common_test_function function) { brivane_snapshot_delta_set_common_test(function); }
    ~CommonTest() { brivane_snapshot_delta_set_common_test(nullptr); }
    CommonTest(const CommonTest&) = delete;
    CommonTest& operator=(const CommonTest&) = delete;
};

// A server world whose snapshots are built at chosen frames, with its caches.
struct Server : World {
    DeltaCaches caches;

    explicit Server(const GameLimits& limits = GameLimits()) : World(Role::Server, limits), caches(&game.configuration) {}

    int32_t crate(uint32_t value, int32_t player = -1) { return game.spawn(&simulation, TestGame::kCrate, player, value); }
    int32_t mover(uint32_t a, uint32_t b, int32_t player = -1) {
        return game.spawn(&simulation, TestGame::kMover, player, a, b);
    }
    void set(int32_t entity, uint32_t value0, uint32_t value1 = 0) {
        game.entities[static_cast<size_t>(entity)].values[0] = value0;
        game.entities[static_cast<size_t>(entity)].values[1] = value1;
    }
    void dormant(int32_t entity, bool on) {
        if (on) {
            simulation.entity_flags[entity] |= BRIVANE_ENTITY_FLAGS_DORMANT;
        } else {
            simulation.entity_flags[entity] &= ~static_cast<uint32_t>(BRIVANE_ENTITY_FLAGS_DORMANT);
        }
    }
    void build(brivane_snapshot* snapshot, int32_t frame) {
        simulation.frame = brivane_frame_int{frame};
        simulation.frame_dbl = brivane_frame_dbl{static_cast<double>(frame)};
        const uint32_t send = BRIVANE_SNAPSHOT_LOAD_FLAGS_ALL_ENTITIES | BRIVANE_SNAPSHOT_LOAD_FLAGS_EVENTS;
        EXPECT_EQ(brivane_snapshot_build(snapshot, &simulation, send, nullptr, 0), 1);
    }
    // A delta through emptied caches.
    DeltaBits write(const brivane_snapshot* snapshot, const brivane_snapshot* base, uint32_t flags) {
        caches.reset();
        return write_delta(snapshot, base, flags, caches);
    }
    const brivane_shared_configuration* configuration() const { return &game.configuration; }
};

// Unowned crates count as common: a test that writer and reader can both apply, since owner and
// type travel exactly.
inline int crates_are_common(const brivane_snapshot* snapshot, int32_t entity_index) {
    return snapshot->entity_types[entity_index] == TestGame::kCrate && snapshot->entity_owners[entity_index] < 0;
}

// A server's per-client view of a snapshot: the source's bookkeeping, its bits left in the source,
// and the client's players, each spectating itself.
inline void make_view(brivane_snapshot* view, const brivane_snapshot* source, brivane_player_mask players) {
    brivane_snapshot_copy(view, source);
    view->source_snapshot = source;
    view->player_mask = players;
    for (int32_t i = 0; i < source->shared_configuration->max_entities; i++) {
        view->entity_offsets[i] = -1;
    }
    for (int32_t p = 0; p < source->shared_configuration->max_players; p++) {
        view->spectated_players[p] = brivane_player_mask_is_set(&players, p) ? p : -1;
    }
}

}  // namespace brivane_test

#endif
