// String pools: each distinct text gets a small index that entities and events send instead of the
// text, and each text crosses the network once, in the string pool update block. Index 0 is always
// the empty string; indices follow the order texts are added and never change until the pool is
// cleared.
//
// The simulation keeps one pool per registered pool (an array in registry order) and forwards its
// string functions to the brivane_string_pools_ functions below: the exported
// brivane_simulation_find_string, _get_string and _get_string_count, and the update block's
// brivane_simulation_write_string_pool_updates and _read_string_pool_string.
#ifndef BRIVANE_STRING_POOL_H
#define BRIVANE_STRING_POOL_H

#include "brivane.h"
#include "brivane_array.h"
#include "brivane_hash_table.h"

#include <stdint.h>

// Bytes of the longest string with its terminating zero: 1023 characters.
#define BRIVANE_STRING_POOL_MAX_CHARACTERS 1024

struct brivane_registry;

struct brivane_string_pool {
    const char* name;                       // the registry's copy, used in place
    brivane_hash_table string_hash_table;   // int32 string indices, keyed by XXH64 of text and zero
    int32_t* string_offsets;                // max_strings entries: byte offset of each string in strings
    brivane_array strings;                  // bytes: every string with its zero, in index order
    int32_t max_strings;                    // at least 1
    int32_t string_count;
};

void brivane_string_pool_init(brivane_string_pool* string_pool, const char* name, int32_t max_strings);
void brivane_string_pool_shutdown(brivane_string_pool* string_pool);
// Only the empty string remains.
void brivane_string_pool_clear(brivane_string_pool* string_pool);
int32_t brivane_string_pool_count(const brivane_string_pool* string_pool);
// The text's index, found or added; -1 (logged) for a text of 1024 characters or more or a full pool.
int32_t brivane_string_pool_emplace(brivane_string_pool* string_pool, const char* text);
// The text's index, or -1.
int32_t brivane_string_pool_find(const brivane_string_pool* string_pool, const char* text);
// The text at an index, or NULL outside 0 to count - 1.
const char* brivane_string_pool_get(const brivane_string_pool* string_pool, int32_t string_index);
// Keeps the first `count` strings (at least 1: the empty string) and drops the rest.
void brivane_string_pool_truncate(brivane_string_pool* string_pool, int32_t count);

// One pool per pool of the registry, each with its registered name and max_strings; NULL when the
// registry has none or memory runs out (reported as "string_pools").
brivane_string_pool* brivane_string_pools_create(const struct brivane_registry* registry);
// Shuts the pools down from the last to the first and frees the array.
void brivane_string_pools_destroy(brivane_string_pool* string_pools, int32_t pool_count);
void brivane_string_pools_clear(brivane_string_pool* string_pools, int32_t pool_count);

// The simulation's string functions after its own NULL check, with its messages: a bad pool index
// or text is logged at ERROR in the name of the brivane_simulation_ function.
int32_t brivane_string_pools_find_string(const brivane_string_pool* string_pools, int32_t pool_count,
                                         int32_t string_pool_index, const char* text);
// An empty string for a bad pool index; NULL, silently, for an index outside the pool.
const char* brivane_string_pools_get_string(const brivane_string_pool* string_pools, int32_t pool_count,
                                            int32_t string_pool_index, int32_t string_index);
int32_t brivane_string_pools_get_string_count(const brivane_string_pool* string_pools, int32_t pool_count,
                                              int32_t string_pool_index);

// The update block (layout in brivane_string_pool.cpp). known_counts holds, per pool, the number
// of strings the receiver already has. 1 written, 0 failed (the writer then holds a partial block).
// debug_flags: the shared configuration's; serialization validation leaves out the capture scopes.
int brivane_string_pools_write_updates(const brivane_string_pool* string_pools, int32_t pool_count,
                                       brivane_bitwriter* bitwriter, const int32_t* known_counts,
                                       int32_t debug_flags);
// Reads a block from a peer: 1 read (new strings added), 0 for a malformed block, which is logged
// and adds nothing to any pool.
int brivane_string_pools_read_updates(brivane_string_pool* string_pools, int32_t pool_count,
                                      brivane_bitreader* bitreader);

#endif
