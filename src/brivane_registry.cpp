// The registry: registration with its refusals, finalization, lookups by index and the registry's
// part of the protocol id.
//
// What the registry feeds into the protocol id's hash state, each list in index order, with no
// count and no separator between names (only the concatenated bytes and their order matter):
//
//   entity types           name bytes (no terminating zero), then the game's hash as 8 bytes,
//                          most significant first
//   event types            the same; the event flags are not fed
//   reliable message types the same
//   scenes                 name bytes
//   string pools           name bytes; max_strings is not fed
#include "brivane_registry.h"

#include "brivane_log.h"

#include <string.h>

namespace {

// The descriptor kinds keyed by the game's hash, with the words of their log lines.
struct HashedKind {
    const char* name;         // "Failed to register <name> because ..."
    const char* plural;       // "Hash collision (%u) between <plural> %s and %s!"
    const char* hashing_name; // "Hashing <hashing_name> %d name: %s"
};

// These hold only words for log lines. The registering functions pair each with its table, so a
// new hashed kind also needs a table that create, destroy and the protocol hash know about.
const HashedKind kEntityKind = {"entity", "entity types", "entity type"};
const HashedKind kEventKind = {"event", "event types", "event type"};
const HashedKind kReliableMessageKind = {"reliable message", "reliable message types", "reliable message type"};

// The name is the first field of every descriptor.
const char* desc_name(const brivane_hash_table* table, int32_t index) {
    // Reads the start of the record as a pointer, whatever the kind. insert_desc and free_names
    // depend on the same layout, so moving the name within a descriptor breaks all three.
    return *static_cast<char* const*>(brivane_hash_table_get(table, index));
}

void log_finalized(const char* kind) {
    brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                "Failed to register %s because the registry has already been finalized for use", kind);
}

// Looks the key up: the stored index when the name matches, -1 with the collision line when another
// name holds the key, and -2 when the key is free.
const int32_t kKeyFree = -2;

// The three results must stay apart: callers return an index or -1 as it is and insert only on
// kKeyFree. Since nothing is inserted under a key already taken, a table holds one entry per key
// and the first hit is enough.
int32_t find_existing(const brivane_hash_table* table, uint64_t key, const char* name, const char* plural,
                      const char* things) {
    const int32_t index = brivane_hash_table_find_first(table, key);
    if (index < 0) {
        return kKeyFree;
    }
    const char* stored = desc_name(table, index);
    // A repeated registration is no error: the same key and name give back the index from the
    // first time.
    if (strcmp(stored, name) == 0) {
        return index;
    }
    // Only the low 32 bits of the key are printed, so 0x100000005 appears as 5, although the
    // lookup used all 64.
    brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                "Hash collision (%u) between %s %s and %s! This should be extremely rare. To fix this, simply "
                "make a small change to one of the two %s so that a different hash is generated.",
                static_cast<unsigned>(key & 0xFFFFFFFFu), plural, stored, name, things);
    return -1;
}

// Copies the name into the descriptor (whose first field is the name) and inserts it under the key.
// The new index, or -1 with the registry unchanged when memory runs out (already reported).
int32_t insert_desc(brivane_hash_table* table, uint64_t key, const char* name, void* desc) {
    // The registry keeps its own copy, terminating zero included, so the caller's string may go
    // away after the call.
    const size_t bytes = strlen(name) + 1;
    char* name_copy = static_cast<char*>(brivane_alloc(bytes));
    BRIVANE_CHECK(name_copy, -1);
    memcpy(name_copy, name, bytes);
    // Writes the pointer into the first field without knowing the descriptor's type. The callers
    // leave that field null and fill in the others.
    memcpy(desc, &name_copy, sizeof(name_copy));
    // The descriptor is a local of the registering function, so the table has to take over its
    // contents, and with them the ownership of the name.
    const int32_t index = brivane_hash_table_insert(table, key, desc);
    if (index < 0) {
        // Without an entry nothing else would own the copy, so it is freed here before the failure
        // is returned.
        brivane_free(name_copy);
    }
    return index;
}

// Entity, event and reliable message types: `desc` holds everything but the name.
int32_t register_hashed(brivane_hash_table* table, const HashedKind& kind, const char* name, uint64_t hash,
                        void* desc) {
    // An existing entry wins unchanged: whatever else the new descriptor carries, such as event
    // flags, is dropped.
    const int32_t existing = find_existing(table, hash, name, kind.plural, "types");
    if (existing != kKeyFree) {
        return existing;
    }
    return insert_desc(table, hash, name, desc);
}

// Reported in the name of the registering function.
bool refuse_if_finalized(const brivane_registry* registry, const char* kind, const char* function) {
    // Tested before the lookup, so after finalization even a name that is already registered is
    // refused with -1 instead of getting its index back.
    if (registry->finalized) {
        brivane_assert("!registry->finalized", function, __FILE__, __LINE__);
        log_finalized(kind);
        return true;
    }
    return false;
}

void free_names(brivane_hash_table* table) {
    // The names go first because their pointers are stored in the table's records, which shutdown
    // gives up.
    for (int32_t i = 0; i < brivane_hash_table_count(table); i++) {
        brivane_free(*static_cast<char**>(brivane_hash_table_get(table, i)));
    }
    brivane_hash_table_shutdown(table);
}

void feed_name(brivane_hash_state* hash_state, const char* name) {
    // The terminating zero is left out. This feeds the protocol id as well as the keys of scenes
    // and string pools, so a change here alters both.
    brivane_hash_state_update(hash_state, name, strlen(name));
}

// Entity, event and reliable message types: name bytes, then the game's hash.
template <typename Desc>
void feed_hashed(const brivane_hash_table* table, const HashedKind& kind, bool log_hash,
                 brivane_hash_state* hash_state) {
    // Index order is part of the result: the same types under different indices feed different
    // bytes.
    for (int32_t i = 0; i < brivane_hash_table_count(table); i++) {
        const Desc* desc = static_cast<const Desc*>(brivane_hash_table_get(table, i));
        brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, "Hashing %s %d name: %s",
                    kind.hashing_name, i, desc->name);
        feed_name(hash_state, desc->name);
        // Affects the log only. The hash is fed below in either case, also for reliable messages,
        // whose caller passes false.
        if (log_hash) {
            brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, "Hashing %s %d hash: %llu",
                        kind.hashing_name, i, static_cast<unsigned long long>(desc->hash));
        }
        brivane_hash_state_update_uint64(hash_state, desc->hash);
    }
}

// Scenes and string pools: name bytes only.
void feed_names(const brivane_hash_table* table, const char* hashing_name, brivane_hash_state* hash_state) {
    for (int32_t i = 0; i < brivane_hash_table_count(table); i++) {
        const char* name = desc_name(table, i);
        brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, "Hashing %s %d name: %s", hashing_name, i,
                    name);
        feed_name(hash_state, name);
    }
}

}  // namespace

// Scenes and string pools come without a hash from the game, so this digest of the name serves as
// their table key. The name must not be null; both registering functions check that first.
uint64_t brivane_registry_name_hash(const char* name) {
    brivane_hash_state hash_state;
    brivane_hash_state_init(&hash_state, 0);
    feed_name(&hash_state, name);
    return brivane_hash_state_digest(&hash_state);
}

brivane_registry* brivane_registry_create(void) {
    brivane_registry* registry = static_cast<brivane_registry*>(brivane_alloc(sizeof(brivane_registry)));
    BRIVANE_CHECK(registry, nullptr);
    // Each table is set up with the size of its own descriptor, since it holds the records as
    // plain bytes. The tables and the flag are all set by hand because the allocation is raw
    // memory.
    brivane_hash_table_init(&registry->entity_descs, sizeof(brivane_entity_desc));
    brivane_hash_table_init(&registry->event_descs, sizeof(brivane_event_desc));
    brivane_hash_table_init(&registry->reliable_message_descs, sizeof(brivane_reliable_message_desc));
    brivane_hash_table_init(&registry->scene_descs, sizeof(brivane_scene_desc));
    brivane_hash_table_init(&registry->string_pool_descs, sizeof(brivane_string_pool_desc));
    registry->finalized = 0;
    return registry;
}

void brivane_registry_destroy(brivane_registry* registry) {
    BRIVANE_CHECK(registry, );
    // Every name pointer handed out by the lookups ends here.
    free_names(&registry->entity_descs);
    free_names(&registry->event_descs);
    free_names(&registry->reliable_message_descs);
    free_names(&registry->scene_descs);
    free_names(&registry->string_pool_descs);
    brivane_free(registry);
}

int32_t brivane_registry_register_entity(brivane_registry* registry, const char* name, uint64_t hash) {
    BRIVANE_CHECK(registry, -1);
    // Only null is refused for entities, events and reliable messages; scenes and string pools
    // also turn down an empty name.
    BRIVANE_CHECK(name, -1);
    if (refuse_if_finalized(registry, kEntityKind.name, __func__)) {
        return -1;
    }
    brivane_entity_desc desc = {nullptr, hash};
    return register_hashed(&registry->entity_descs, kEntityKind, name, hash, &desc);
}

int32_t brivane_registry_register_event(brivane_registry* registry, const char* name, uint64_t hash,
                                        uint32_t flags) {
    BRIVANE_CHECK(registry, -1);
    BRIVANE_CHECK(name, -1);
    if (refuse_if_finalized(registry, kEventKind.name, __func__)) {
        return -1;
    }
    // Registering the same name and hash again with other flags returns the same index and keeps
    // the first flags.
    brivane_event_desc desc = {nullptr, hash, flags};
    return register_hashed(&registry->event_descs, kEventKind, name, hash, &desc);
}

int32_t brivane_registry_register_reliable_message(brivane_registry* registry, const char* name, uint64_t hash) {
    BRIVANE_CHECK(registry, -1);
    BRIVANE_CHECK(name, -1);
    if (refuse_if_finalized(registry, kReliableMessageKind.name, __func__)) {
        return -1;
    }
    brivane_reliable_message_desc desc = {nullptr, hash};
    return register_hashed(&registry->reliable_message_descs, kReliableMessageKind, name, hash, &desc);
}

int32_t brivane_registry_register_scene(brivane_registry* registry, const char* name) {
    if (!registry) {
        brivane_assert("registry", __func__, __FILE__, __LINE__);
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to register scene because the specified registry was invalid");
        return -1;
    }
    // The failed condition is passed as text, so the assertion tells a null name from an empty
    // one, while the log line is the same for both.
    if (!name || name[0] == '\0') {
        brivane_assert(name ? "name[0] != '\\0'" : "name", __func__, __FILE__, __LINE__);
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to register scene because no name was specified");
        return -1;
    }
    if (refuse_if_finalized(registry, "scene", __func__)) {
        return -1;
    }
    // The key comes from the name itself, so a repeated scene name always leads back to its first
    // entry. A collision needs two different names with the same digest.
    const uint64_t key = brivane_registry_name_hash(name);
    const int32_t existing = find_existing(&registry->scene_descs, key, name, "scenes", "scene names");
    if (existing != kKeyFree) {
        return existing;
    }
    brivane_scene_desc desc = {nullptr};
    return insert_desc(&registry->scene_descs, key, name, &desc);
}

int32_t brivane_registry_register_string_pool(brivane_registry* registry, const char* name, int32_t max_strings) {
    if (!registry) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to register string pool because the specified registry was invalid");
        return -1;
    }
    if (!name || name[0] == '\0') {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to register string pool because no name was specified");
        return -1;
    }
    // At least one string is required: 0 and negative counts are refused, 1 is the smallest pool.
    if (max_strings < 1) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to register string pool because an invalid number of maximum strings (%d) was specified",
                    max_strings);
        return -1;
    }
    // No assertion here, unlike the other kinds.
    if (registry->finalized) {
        log_finalized("string pool");
        return -1;
    }
    const uint64_t key = brivane_registry_name_hash(name);
    const int32_t existing =
        find_existing(&registry->string_pool_descs, key, name, "string pool", "string pool names");
    if (existing != kKeyFree) {
        return existing;
    }
    // max_strings is fixed by the first registration. A pool registered with 64 and then again
    // with 128 keeps 64, because the second call has already returned the existing index.
    brivane_string_pool_desc desc = {nullptr, max_strings};
    return insert_desc(&registry->string_pool_descs, key, name, &desc);
}

// Valid indices for the lookups run from 0 to this count minus 1. Without a registry the count is
// 0, so a loop over it does nothing.
int32_t brivane_registry_entity_types_count(const brivane_registry* registry) {
    BRIVANE_CHECK(registry, 0);
    return brivane_hash_table_count(&registry->entity_descs);
}

int32_t brivane_registry_event_types_count(const brivane_registry* registry) {
    BRIVANE_CHECK(registry, 0);
    return brivane_hash_table_count(&registry->event_descs);
}

int32_t brivane_registry_reliable_message_types_count(const brivane_registry* registry) {
    BRIVANE_CHECK(registry, 0);
    return brivane_hash_table_count(&registry->reliable_message_descs);
}

int32_t brivane_registry_scene_count(const brivane_registry* registry) {
    BRIVANE_CHECK(registry, 0);
    return brivane_hash_table_count(&registry->scene_descs);
}

int32_t brivane_registry_string_pools_count(const brivane_registry* registry) {
    BRIVANE_CHECK(registry, 0);
    return brivane_hash_table_count(&registry->string_pool_descs);
}

namespace {

// The descriptor at an index, or NULL (unreported: the callers report with their own expression).
template <typename Desc>
const Desc* desc_at(const brivane_hash_table* table, int32_t index) {
    // The range is tested before the table is asked, so a bad index, including the -1 of a failed
    // registration, gives null. The count itself is already out of range.
    if (index < 0 || index >= brivane_hash_table_count(table)) {
        return nullptr;
    }
    return static_cast<const Desc*>(brivane_hash_table_get(table, index));
}

}  // namespace

const char* brivane_registry_get_entity_name(const brivane_registry* registry, int32_t index) {
    BRIVANE_CHECK(registry, nullptr);
    const brivane_entity_desc* entity_desc = desc_at<brivane_entity_desc>(&registry->entity_descs, index);
    BRIVANE_CHECK(entity_desc, nullptr);
    // The string is the registry's own copy, allocated apart from the table, so it stays at its
    // address when more types are registered. The caller must not free it.
    return entity_desc->name;
}

const char* brivane_registry_get_event_name(const brivane_registry* registry, int32_t index) {
    BRIVANE_CHECK(registry, nullptr);
    const brivane_event_desc* event_desc = desc_at<brivane_event_desc>(&registry->event_descs, index);
    BRIVANE_CHECK(event_desc, nullptr);
    return event_desc->name;
}

uint32_t brivane_registry_get_event_flags(const brivane_registry* registry, int32_t index) {
    BRIVANE_CHECK(registry, 0);
    const brivane_event_desc* event_desc = desc_at<brivane_event_desc>(&registry->event_descs, index);
    // A failed lookup answers 0, which looks the same as an event registered with no flags.
    BRIVANE_CHECK(event_desc, 0);
    return event_desc->flags;
}

const char* brivane_registry_get_string_pool_name(const brivane_registry* registry, int32_t index) {
    BRIVANE_CHECK(registry, nullptr);
    const brivane_string_pool_desc* string_pool_desc =
        desc_at<brivane_string_pool_desc>(&registry->string_pool_descs, index);
    BRIVANE_CHECK(string_pool_desc, nullptr);
    return string_pool_desc->name;
}

int32_t brivane_registry_get_string_pool_max_strings(const brivane_registry* registry, int32_t index) {
    BRIVANE_CHECK(registry, 0);
    const brivane_string_pool_desc* string_pool_desc =
        desc_at<brivane_string_pool_desc>(&registry->string_pool_descs, index);
    // Here 0 does mark a failed lookup, because registration accepts no pool with fewer than 1
    // string.
    BRIVANE_CHECK(string_pool_desc, 0);
    return string_pool_desc->max_strings;
}

void brivane_registry_finalize(brivane_registry* registry) {
    BRIVANE_CHECK(registry, );
    // Registration is refused from here on, while lookups and counts work as before. Calling it
    // again changes nothing.
    registry->finalized = 1;
}

void brivane_registry_hash_state_update(brivane_registry* registry, brivane_hash_state* hash_state) {
    BRIVANE_CHECK(registry, );
    BRIVANE_CHECK(hash_state, );
    // Set before anything is fed, because a type registered later would get an index but be
    // missing from the protocol id. This is also why the registry is not const here.
    registry->finalized = 1;
    // The order of these five calls is part of the protocol id, like the index order within each
    // table. Both ends must register the same names in the same order to arrive at the same value,
    // and reordering the calls changes it for every registry that fills more than one table.
    feed_hashed<brivane_entity_desc>(&registry->entity_descs, kEntityKind, true, hash_state);
    feed_hashed<brivane_event_desc>(&registry->event_descs, kEventKind, true, hash_state);
    feed_hashed<brivane_reliable_message_desc>(&registry->reliable_message_descs, kReliableMessageKind, false,
                                               hash_state);
    // Keys are not fed for these two kinds, since they derive from the names that are.
    feed_names(&registry->scene_descs, "scene", hash_state);
    feed_names(&registry->string_pool_descs, "string pool", hash_state);
}
