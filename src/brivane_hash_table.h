// A dense store of fixed-size items indexed by caller-computed 64-bit hashes: open addressing with
// linear probing over twice as many buckets as items fit, so at most half of the buckets are in
// use and every probe ends at an empty bucket. Several items may share a hash; the caller compares
// item bytes while it walks equal hashes with find_first and find_next. Items stay dense: removing
// one moves the last item into its place, so iteration is a loop from 0 to count - 1.
#ifndef BRIVANE_HASH_TABLE_H
#define BRIVANE_HASH_TABLE_H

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
void* brivane_hash_table_get(const brivane_hash_table* hash_table, int32_t index);
// The first item with the hash in probe order, or -1.
int32_t brivane_hash_table_find_first(const brivane_hash_table* hash_table, uint64_t hash);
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

#endif
