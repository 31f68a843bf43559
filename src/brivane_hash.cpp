// XXH64 streaming hash behind the public hash state. Integers are fed as big-endian bytes, so
// hashes over integers agree between hosts of either byte order.
#include "brivane_hash.h"

#include "brivane_log.h"

// The state's layout, so that it can live inside the public record instead of on the heap.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

static_assert(sizeof(brivane_hash_state::xxhash_state) >= sizeof(XXH64_state_t),
              "brivane_hash_state must hold the xxHash streaming state");
static_assert(alignof(brivane_hash_state) >= alignof(XXH64_state_t),
              "brivane_hash_state must be aligned for the xxHash streaming state");

namespace {

// The public record is storage for the xxHash state and is only ever used as one.
XXH64_state_t* xxhash(brivane_hash_state* state) { return reinterpret_cast<XXH64_state_t*>(state->xxhash_state); }

const XXH64_state_t* xxhash(const brivane_hash_state* state) {
    return reinterpret_cast<const XXH64_state_t*>(state->xxhash_state);
}

const char* const kUpdateCheck = "XXH64_update( &state->xxhash_state, data, size ) == XXH_OK";

}  // namespace

brivane_hash_state* brivane_hash_state_create(void) {
    brivane_hash_state* state = static_cast<brivane_hash_state*>(brivane_alloc(sizeof(brivane_hash_state)));
    BRIVANE_CHECK(state, nullptr);
    return state;
}

void brivane_hash_state_destroy(brivane_hash_state* state) {
    BRIVANE_CHECK(state, );
    brivane_free(state);
}

void brivane_hash_state_init(brivane_hash_state* state, uint64_t seed) {
    BRIVANE_CHECK(state, );
    XXH64_reset(xxhash(state), seed);
}

void brivane_hash_state_update(brivane_hash_state* state, const void* data, uint64_t size) {
    BRIVANE_CHECK(state, );
    // xxHash itself accepts NULL with any size in release builds; a NULL here is the caller's bug.
    if (!data || XXH64_update(xxhash(state), data, static_cast<size_t>(size)) != XXH_OK) {
        brivane_assert(kUpdateCheck, __func__, __FILE__, __LINE__);
    }
}

void brivane_hash_state_update_uint32(brivane_hash_state* state, uint32_t value) {
    BRIVANE_CHECK(state, );
    const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    XXH64_update(xxhash(state), bytes, sizeof(bytes));
}

void brivane_hash_state_update_uint64(brivane_hash_state* state, uint64_t value) {
    BRIVANE_CHECK(state, );
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    }
    XXH64_update(xxhash(state), bytes, sizeof(bytes));
}

void brivane_hash_state_update_int32(brivane_hash_state* state, int32_t value) {
    BRIVANE_CHECK(state, );
    brivane_hash_state_update_uint32(state, static_cast<uint32_t>(value));
}

void brivane_hash_state_update_int64(brivane_hash_state* state, int64_t value) {
    BRIVANE_CHECK(state, );
    brivane_hash_state_update_uint64(state, static_cast<uint64_t>(value));
}

uint64_t brivane_hash_state_digest(const brivane_hash_state* state) {
    BRIVANE_CHECK(state, 0);
    return XXH64_digest(xxhash(state));
}
