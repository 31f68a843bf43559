// A dense store of fixed-size items indexed by caller-computed 64-bit hashes: open addressing with
// linear probing over twice as many buckets as items fit, so at most half of the buckets are in
// use and every probe ends at an empty bucket. Several items may share a hash; the caller compares
// item bytes while it walks equal hashes with find_first and find_next. Items stay dense: removing
// one moves the last item into its place, so iteration is a loop from 0 to count - 1.
#ifndef BRIVANE_HASH_TABLE_H
#define BRIVANE_HASH_TABLE_H

#include "brivane_log.h"

#include <stdint.h>

struct brivane_hash_table {
    int32_t* bucket_indices;  // per bucket: the index of the item in it, or -1 when empty
    uint8_t* items;           // capacity x item_size bytes; items 0 to count - 1 are valid
    uint64_t* hashes;         // the hash of each item, parallel to items
    uint64_t item_size;
    int32_t capacity;
    int32_t count;
    int32_t bucket_count;  // 2 x capacity
};

// The largest capacity whose bucket count still fits 32 bits.
const int32_t BRIVANE_HASH_TABLE_MAX_CAPACITY = INT32_MAX / 2;

void brivane_hash_table_init(brivane_hash_table* hash_table, uint64_t item_size);
void brivane_hash_table_shutdown(brivane_hash_table* hash_table);
// Empties the table; capacity and blocks stay.
void brivane_hash_table_clear(brivane_hash_table* hash_table);
int32_t brivane_hash_table_count(const brivane_hash_table* hash_table);
// Grows when full and appends the item (copying item_size bytes from data unless it is NULL);
// returns its index, or -1 when the growth failed, with the table unchanged.
int32_t brivane_hash_table_insert(brivane_hash_table* hash_table, uint64_t hash, const void* data);
inline void* brivane_hash_table_get(const brivane_hash_table* hash_table, int32_t index);
// The first item with the hash in probe order, or -1.
inline int32_t brivane_hash_table_find_first(const brivane_hash_table* hash_table, uint64_t hash);
// The next item after `index` with the same hash in probe order, or -1.
int32_t brivane_hash_table_find_next(const brivane_hash_table* hash_table, int32_t index);
// The bucket that holds the item, or -1.
int32_t brivane_hash_table_find_bucket(const brivane_hash_table* hash_table, int32_t index);
// Remove the first item with the hash, or the item at the index: 1 removed, 0 not found. The last
// item takes the removed item's index.
int32_t brivane_hash_table_remove_hash(brivane_hash_table* hash_table, uint64_t hash);
int32_t brivane_hash_table_remove_item(brivane_hash_table* hash_table, int32_t index);
// set_capacity with the next capacity by the containers' growth rule.
void brivane_hash_table_grow(brivane_hash_table* hash_table);
// Rebuilds with that capacity, keeping the first min(count, capacity) items in order; below 1 it
// frees everything. A failed allocation is reported and leaves the table as it was.
void brivane_hash_table_set_capacity(brivane_hash_table* hash_table, int32_t capacity);

// Lookups are the hot path of every caller, so they are inline.

// The bucket where an item's probe run starts: its full 64-bit hash modulo the bucket count.
inline int32_t brivane_hash_table_home_bucket(const brivane_hash_table* hash_table, uint64_t hash) {
    return static_cast<int32_t>(hash % static_cast<uint64_t>(hash_table->bucket_count));
}

inline int32_t brivane_hash_table_next_bucket(const brivane_hash_table* hash_table, int32_t bucket) {
    return bucket + 1 == hash_table->bucket_count ? 0 : bucket + 1;
}

inline void* brivane_hash_table_get(const brivane_hash_table* hash_table, int32_t index) {
    BRIVANE_CHECK(hash_table, nullptr);
    BRIVANE_CHECK(index >= 0, nullptr);
    BRIVANE_CHECK(index < hash_table->count, nullptr);
    return hash_table->items + static_cast<uint64_t>(index) * hash_table->item_size;
}

inline int32_t brivane_hash_table_find_first(const brivane_hash_table* hash_table, uint64_t hash) {
    BRIVANE_CHECK(hash_table, -1);
    if (hash_table->count < 1) {
        return -1;
    }
    const int32_t* buckets = hash_table->bucket_indices;
    const uint64_t* hashes = hash_table->hashes;
    for (int32_t bucket = brivane_hash_table_home_bucket(hash_table, hash);;
         bucket = brivane_hash_table_next_bucket(hash_table, bucket)) {
        const int32_t index = buckets[bucket];
        if (index < 0 || hashes[index] == hash) {
            return index;
        }
    }
}

#endif
