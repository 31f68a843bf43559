// Reads arbitrary bytes as a snapshot delta against no base, an empty base, a filled base and the
// client's copy of it, with any delta flags, with and without common entities. Peer data never
// reaches the assertion hook (it aborts). A failed read leaves the frame at -1; a successful one
// leaves a snapshot whose every entity, event and input lies inside its buffer, whose indices
// name registered things, and whose stored hashes are the hashes of what it holds.
#include "brivane_frame.h"
#include "fuzz_support.h"
#include "snapshot_delta_world.h"

#include <stdlib.h>
#include <string.h>

using brivane_fuzz::abort_on_assert;
using brivane_fuzz::check;
using brivane_fuzz::quiet_log;

namespace {

void check_read(const brivane_snapshot* snapshot) {
    const brivane_shared_configuration* configuration = snapshot->shared_configuration;
    const uint64_t length = snapshot->data_length_bits;
    check(length <= 8 * static_cast<uint64_t>(configuration->snapshot_size_bytes), "data inside the buffer");
    check(snapshot->scene >= -1 && snapshot->scene < brivane_registry_scene_count(configuration->registry), "scene");
    check(snapshot->instant_replay_frame_offset <= 0, "instant replay frame before the live frame");
    for (int32_t i = 0; i < configuration->max_entities; i++) {
        const int32_t type = snapshot->entity_types[i];
        if (type < 0) {
            continue;
        }
        check(type < brivane_registry_entity_types_count(configuration->registry), "entity type");
        check(snapshot->entity_owners[i] >= -1 && snapshot->entity_owners[i] < configuration->max_players, "owner");
        check(snapshot->entity_offsets[i] >= 0 && snapshot->entity_sizes[i] >= 0 &&
                  static_cast<uint64_t>(snapshot->entity_offsets[i]) + snapshot->entity_sizes[i] <= length,
              "entity bits inside the data");
        uint64_t hash = 0;
        check(brivane_snapshot_calculate_entity_hash(snapshot, i, &hash) == 1 && hash == snapshot->entity_hashes[i],
              "stored hash");
    }
    for (int32_t e = 0; e < configuration->max_events; e++) {
        if (snapshot->event_types[e] < 0) {
            continue;
        }
        check(snapshot->event_types[e] < brivane_registry_event_types_count(configuration->registry), "event type");
        check(static_cast<uint64_t>(snapshot->event_offsets[e]) + snapshot->event_sizes[e] <= length,
              "event bits inside the data");
        check(brivane_frame_int_valid(snapshot->event_spawn_frames[e]), "spawn frame");
    }
    for (int32_t p = 0; p < configuration->max_players; p++) {
        const brivane_frame_int frame = snapshot->inputs[p].frame;
        check(frame.raw_value == -1 || brivane_frame_int_valid(frame), "input frame");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 1) {
        return 0;
    }
    brivane_set_assert_function(abort_on_assert);
    brivane_set_log_function(quiet_log);
    static brivane_fuzz::DeltaFuzzWorld* world = new brivane_fuzz::DeltaFuzzWorld();
    check(world->ready, "set-up");
    world->server.game.calls.clear();

    const uint8_t option = input[0];
    const uint32_t flags = (option & brivane_fuzz::kOptionFlags) >> brivane_fuzz::kOptionFlagsShift;
    brivane_snapshot_delta_set_common_test((option & brivane_fuzz::kOptionCommon) ? brivane_fuzz::crates_are_common
                                                                                  : nullptr);
    // An exact-size heap copy, so that a load past the delta is caught.
    const size_t bytes = size - 1;
    uint8_t* delta = static_cast<uint8_t*>(malloc(bytes ? bytes : 1));
    memcpy(delta, input + 1, bytes);
    brivane_bitreader reader;
    brivane_bitreader_init_with_configuration(&reader, bytes ? delta : nullptr, 8 * static_cast<uint64_t>(bytes),
                                              &world->server.game.configuration);
    brivane_test::Snapshot read(&world->server.game.configuration);
    const int result =
        brivane_snapshot_read_delta(read.get(), &reader, brivane_frame_int{brivane_fuzz::kFrame}, world->base(option), flags);
    check(brivane_bitreader_tell(&reader) <= brivane_bitreader_get_length(&reader), "reader position");
    if (result) {
        check(read->frame.raw_value == brivane_fuzz::kFrame, "frame set");
        check(read->delta_flags == flags, "delta flags kept");
        check_read(read.get());
    } else {
        check(read->frame.raw_value == -1, "a failed read leaves no frame");
    }
    free(delta);
    brivane_snapshot_delta_set_common_test(nullptr);
    brivane_set_assert_function(nullptr);
    brivane_set_log_function(nullptr);
    return 0;
}
