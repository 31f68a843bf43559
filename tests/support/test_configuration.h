// A shared configuration that passes validation: every required callback set to a stub that
// succeeds, and a registry. Uses only the public interface, for unit and interface tests alike.
#ifndef BRIVANE_TEST_CONFIGURATION_H
#define BRIVANE_TEST_CONFIGURATION_H

#include "brivane.h"

namespace brivane_test {

namespace stub {
// Stubs leave their parameters unnamed because they read none of them, so a null user_data is fine
// here.
inline void entity_create(int32_t, int32_t, void*) {}
inline void entity_destroy(int32_t, void*) {}
// Returns success without consuming a bit from either reader.
inline int32_t entity_interpolate(int32_t, uint32_t, uint32_t, brivane_bitreader*, brivane_bitreader*, float, void*) {
    return 1;
}
inline int32_t entity_read(int32_t, uint32_t, brivane_bitreader*, void*) { return 1; }
// Fills both the read-delta and write-delta slots, which share one signature. It answers UNCHANGED
// without touching the writer or the readers, so no delta bits come from it.
inline brivane_delta_result entity_delta(int32_t, uint32_t, uint32_t, brivane_bitwriter*, brivane_bitreader*,
                                         brivane_bitreader*, void*) {
    return BRIVANE_DELTA_RESULT_UNCHANGED;
}
inline int32_t entity_write(int32_t, uint32_t, brivane_bitwriter*, void*) { return 1; }
inline void event_create(int32_t, int32_t, void*) {}
inline void event_destroy(int32_t, void*) {}
// Overwrites the seed with 0 whatever the event holds, so all events hash alike under this stub.
inline int32_t event_hash(int32_t, uint64_t* seed, void*) {
    *seed = 0;
    return 1;
}
inline int32_t event_read(int32_t, brivane_bitreader*, void*) { return 1; }
inline int32_t event_delta(int32_t, brivane_bitwriter*, brivane_bitreader*, brivane_bitreader*, void*) { return 1; }
inline int32_t event_write(int32_t, brivane_bitwriter*, void*) { return 1; }
// Serves as both input_read_function and input_write_function; success here means that nothing was
// copied to the writer.
inline int32_t input_delta(brivane_bitwriter*, brivane_bitreader*, brivane_bitreader*, void*) { return 1; }
inline void simulate_frame(struct brivane_simulation*, void*) {}
}  // namespace stub

// The defaults with every required callback and the given registry.
inline brivane_shared_configuration valid_configuration(brivane_registry* registry) {
    // Left uninitialised until the next call fills it, so the defaults must come before the
    // overrides below; the other way round they could overwrite the callbacks.
    brivane_shared_configuration c;
    brivane_shared_configuration_get_default(&c);
    c.entity_create_function = stub::entity_create;
    c.entity_destroy_function = stub::entity_destroy;
    c.entity_interpolate_function = stub::entity_interpolate;
    c.entity_read_function = stub::entity_read;
    c.entity_read_delta_function = stub::entity_delta;
    c.entity_write_function = stub::entity_write;
    c.entity_write_delta_function = stub::entity_delta;
    c.event_create_function = stub::event_create;
    c.event_destroy_function = stub::event_destroy;
    c.event_hash_function = stub::event_hash;
    c.event_read_function = stub::event_read;
    c.event_read_delta_function = stub::event_delta;
    c.event_write_function = stub::event_write;
    c.event_write_delta_function = stub::event_delta;
    c.input_read_function = stub::input_delta;
    c.input_write_function = stub::input_delta;
    c.simulate_frame_function = stub::simulate_frame;
    // The configuration borrows this pointer. The caller keeps ownership and must keep the
    // registry alive for as long as the configuration is used.
    c.registry = registry;
    return c;
}

// A registry for the length of a test.
struct Registry {
    // Created by the member initializer, which is why the constructor can stay defaulted; the
    // destructor releases it.
    brivane_registry* registry = brivane_registry_create();
    Registry() = default;
    ~Registry() { brivane_registry_destroy(registry); }
    // A copy would hold the same pointer, and both destructors would destroy it.
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
    // Lets a Registry be passed straight to valid_configuration and the brivane_registry_*
    // functions. The pointer it yields is valid while this object lives.
    operator brivane_registry*() const { return registry; }
};

}  // namespace brivane_test

#endif
