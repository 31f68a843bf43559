// The registry of entity types, event types, reliable message types, scenes and string pools. Each
// kind lives in its own hash table; an item's index in its table is its registration order, and
// nothing is ever removed, so indices never change.
#ifndef BRIVANE_REGISTRY_H
#define BRIVANE_REGISTRY_H

#include "brivane.h"
#include "brivane_hash_table.h"

#include <stdint.h>

// Each descriptor owns its name (allocated through the allocator hook at registration).
struct brivane_entity_desc {
    char* name;
    uint64_t hash;  // given by the game
};

struct brivane_event_desc {
    char* name;
    uint64_t hash;
    uint32_t flags;  // brivane_event_flags
};

struct brivane_reliable_message_desc {
    char* name;
    uint64_t hash;
};

struct brivane_scene_desc {
    char* name;
};

struct brivane_string_pool_desc {
    char* name;
    int32_t max_strings;  // at least 1
};

struct brivane_registry {
    brivane_hash_table entity_descs;            // keyed by the type's hash
    brivane_hash_table event_descs;             // keyed by the type's hash
    brivane_hash_table reliable_message_descs;  // keyed by the type's hash
    brivane_hash_table scene_descs;             // keyed by XXH64 (seed 0) of the name
    brivane_hash_table string_pool_descs;       // keyed by XXH64 (seed 0) of the name
    int32_t finalized;                          // 1: every registration is refused
};

int32_t brivane_registry_entity_types_count(const brivane_registry* registry);
int32_t brivane_registry_event_types_count(const brivane_registry* registry);
int32_t brivane_registry_reliable_message_types_count(const brivane_registry* registry);
int32_t brivane_registry_scene_count(const brivane_registry* registry);
int32_t brivane_registry_string_pools_count(const brivane_registry* registry);

// NULL or 0 for an index without a descriptor, reported through the assertion hook.
const char* brivane_registry_get_entity_name(const brivane_registry* registry, int32_t index);
const char* brivane_registry_get_event_name(const brivane_registry* registry, int32_t index);
uint32_t brivane_registry_get_event_flags(const brivane_registry* registry, int32_t index);
const char* brivane_registry_get_string_pool_name(const brivane_registry* registry, int32_t index);
int32_t brivane_registry_get_string_pool_max_strings(const brivane_registry* registry, int32_t index);

void brivane_registry_finalize(brivane_registry* registry);
// Feeds the names and type hashes into the protocol id's hash state, and finalizes the registry.
void brivane_registry_hash_state_update(brivane_registry* registry, brivane_hash_state* hash_state);

// XXH64 with seed 0 over the name's bytes without the terminating zero: the key of scenes and pools.
uint64_t brivane_registry_name_hash(const char* name);

#endif
