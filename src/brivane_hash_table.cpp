// The hash table. Removal repairs the probe run behind the emptied bucket by placing each later
// item of the run again, so no deleted-bucket markers are needed.
#include "brivane_hash_table.h"

#include "brivane_array.h"
#include "brivane_log.h"

#include <string.h>

namespace {

// Keeps items and their hashes packed by index, while a separate bucket array maps hash positions
// to those indices. An insert appends the item, growing first if the table is full, then probes
// for a bucket; lookups and removals walk the same probe path until they meet a match or an empty
// bucket. Growth rebuilds the bucket array from the stored hashes. The table must be initialised
// before use, because the item size set there drives every item copy and offset. Indices and item
// pointers are valid only until a removal or a capacity change.
const int32_t kEmptyBucket = -1;

uint8_t* item_at(const brivane_hash_table* hash_table, int32_t index) {
    return hash_table->items + static_cast<uint64_t>(index) * hash_table->item_size;
}

// Puts the item into the first empty bucket from its home bucket.
void place_item(brivane_hash_table* hash_table, int32_t index) {
    // Reads the stored hash, so hashes[index] must be set first. The loop ends because buckets
    // outnumber items two to one. With 8 buckets, hash 15 starts at bucket 7 and, if that is
    // taken, wraps to bucket 0.
    int32_t bucket = brivane_hash_table_home_bucket(hash_table, hash_table->hashes[index]);
    while (hash_table->bucket_indices[bucket] != kEmptyBucket) {
        bucket = brivane_hash_table_next_bucket(hash_table, bucket);
    }
    hash_table->bucket_indices[bucket] = index;
}

// Leaves item_size alone, so a table emptied this way can still grow again. The count is lost
// here, so a caller that keeps items must save it first.
void free_blocks(brivane_hash_table* hash_table) {
    brivane_free(hash_table->hashes);
    brivane_free(hash_table->items);
    brivane_free(hash_table->bucket_indices);
    hash_table->hashes = nullptr;
    hash_table->items = nullptr;
    hash_table->bucket_indices = nullptr;
    hash_table->capacity = 0;
    hash_table->count = 0;
    hash_table->bucket_count = 0;
}

// A size beyond 64 bits counts as a failed allocation.
void* alloc_elements(int32_t count, uint64_t element_size) {
    // The division needs a count of at least 1, which set_capacity ensures before it allocates.
    if (element_size > UINT64_MAX / static_cast<uint64_t>(count)) {
        return nullptr;
    }
    return brivane_alloc(static_cast<uint64_t>(count) * element_size);
}

// Removes the item in `bucket`; the last item moves into its index.
int32_t remove_at_bucket(brivane_hash_table* hash_table, int32_t bucket) {
    const int32_t index = hash_table->bucket_indices[bucket];
    const int32_t last = hash_table->count - 1;
    // The last item's bucket is found while the removed item's bucket is still occupied, since the
    // walk may pass through it and would stop early at a gap. Removing index 1 of 4 makes the
    // bucket that held 3 hold 1, then copies hash and bytes from 3 to 1.
    if (index < last) {
        int32_t last_bucket_index = brivane_hash_table_home_bucket(hash_table, hash_table->hashes[last]);
        while (hash_table->bucket_indices[last_bucket_index] != last) {
            BRIVANE_CHECK(hash_table->bucket_indices[last_bucket_index] >= 0, 0);
            last_bucket_index = brivane_hash_table_next_bucket(hash_table, last_bucket_index);
        }
        hash_table->bucket_indices[last_bucket_index] = index;
        hash_table->hashes[index] = hash_table->hashes[last];
        memcpy(item_at(hash_table, index), item_at(hash_table, last), hash_table->item_size);
    }
    hash_table->count--;
    hash_table->bucket_indices[bucket] = kEmptyBucket;

    // Every later item of the run may have probed past the emptied bucket: place each one again.
    for (int32_t b = brivane_hash_table_next_bucket(hash_table, bucket);
         hash_table->bucket_indices[b] != kEmptyBucket; b = brivane_hash_table_next_bucket(hash_table, b)) {
        // The item's own bucket is emptied before the search so that it can land there again. Say
        // buckets 2, 3 and 4 hold A, B and C with homes 2, 2 and 3: removing A moves B to 2, then
        // C to 3. Left alone, B would be unreachable behind the empty bucket 2.
        const int32_t moved = hash_table->bucket_indices[b];
        hash_table->bucket_indices[b] = kEmptyBucket;
        place_item(hash_table, moved);
    }
    return 1;
}

}  // namespace

void brivane_hash_table_init(brivane_hash_table* hash_table, uint64_t item_size) {
    BRIVANE_CHECK(hash_table, );
    // Blocks already held are not freed here. Capacity starts at 0, so the first insert allocates.
    memset(hash_table, 0, sizeof(*hash_table));
    hash_table->item_size = item_size;
}

void brivane_hash_table_shutdown(brivane_hash_table* hash_table) {
    free_blocks(hash_table);
    hash_table->item_size = 0;
}

void brivane_hash_table_clear(brivane_hash_table* hash_table) {
    BRIVANE_CHECK(hash_table, );
    hash_table->count = 0;
    if (hash_table->bucket_indices) {
        // Bytes of 0xFF make each int32_t read as -1, the empty marker. Old items and hashes stay
        // in memory but no bucket leads to them.
        memset(hash_table->bucket_indices, 0xFF, static_cast<uint64_t>(hash_table->bucket_count) * sizeof(int32_t));
    }
}

int32_t brivane_hash_table_count(const brivane_hash_table* hash_table) {
    BRIVANE_CHECK(hash_table, 0);
    return hash_table->count;
}

int32_t brivane_hash_table_insert(brivane_hash_table* hash_table, uint64_t hash, const void* data) {
    BRIVANE_CHECK(hash_table, -1);
    if (hash_table->count == hash_table->capacity) {
        brivane_hash_table_grow(hash_table);
    }
    // Growth returns no status, so its success shows only in the capacity.
    BRIVANE_CHECK(hash_table->count < hash_table->capacity, -1);
    const int32_t index = hash_table->count++;
    // Data must not point into this table's own items, as growth has already freed the old block
    // by now. With NULL the item's bytes are left unset for the caller to fill.
    if (data) {
        memcpy(item_at(hash_table, index), data, hash_table->item_size);
    }
    hash_table->hashes[index] = hash;
    place_item(hash_table, index);
    return index;
}

int32_t brivane_hash_table_find_next(const brivane_hash_table* hash_table, int32_t index) {
    BRIVANE_CHECK(hash_table, -1);
    const int32_t bucket = brivane_hash_table_find_bucket(hash_table, index);
    if (bucket < 0) {
        return -1;
    }
    const uint64_t hash = hash_table->hashes[index];
    for (int32_t b = brivane_hash_table_next_bucket(hash_table, bucket);;
         b = brivane_hash_table_next_bucket(hash_table, b)) {
        const int32_t other = hash_table->bucket_indices[b];
        // The empty marker equals the -1 that means not found, so one return serves both outcomes.
        if (other == kEmptyBucket || hash_table->hashes[other] == hash) {
            return other;
        }
    }
}

int32_t brivane_hash_table_find_bucket(const brivane_hash_table* hash_table, int32_t index) {
    BRIVANE_CHECK(hash_table, -1);
    BRIVANE_CHECK(index >= 0, -1);
    BRIVANE_CHECK(index < hash_table->count, -1);
    // Matches on the index, not the hash, so items sharing a hash are told apart.
    for (int32_t b = brivane_hash_table_home_bucket(hash_table, hash_table->hashes[index]);;
         b = brivane_hash_table_next_bucket(hash_table, b)) {
        const int32_t occupant = hash_table->bucket_indices[b];
        if (occupant == index) {
            return b;
        }
        if (occupant == kEmptyBucket) {
            return -1;
        }
    }
}

int32_t brivane_hash_table_remove_hash(brivane_hash_table* hash_table, uint64_t hash) {
    BRIVANE_CHECK(hash_table, 0);
    // Also keeps an unallocated table, whose bucket count is 0, away from the modulo in the home
    // bucket.
    if (hash_table->count < 1) {
        return 0;
    }
    for (int32_t b = brivane_hash_table_home_bucket(hash_table, hash);;
         b = brivane_hash_table_next_bucket(hash_table, b)) {
        const int32_t index = hash_table->bucket_indices[b];
        if (index == kEmptyBucket) {
            return 0;
        }
        if (hash_table->hashes[index] == hash) {
            return remove_at_bucket(hash_table, b);
        }
    }
}

int32_t brivane_hash_table_remove_item(brivane_hash_table* hash_table, int32_t index) {
    BRIVANE_CHECK(hash_table, 0);
    const int32_t bucket = brivane_hash_table_find_bucket(hash_table, index);
    if (bucket < 0) {
        return 0;
    }
    return remove_at_bucket(hash_table, bucket);
}

void brivane_hash_table_grow(brivane_hash_table* hash_table) {
    BRIVANE_CHECK(hash_table, );
    int32_t capacity = brivane_array_next_capacity(hash_table->capacity);
    if (capacity > BRIVANE_HASH_TABLE_MAX_CAPACITY) {
        capacity = BRIVANE_HASH_TABLE_MAX_CAPACITY;
    }
    // At the maximum capacity nothing changes, and the insert that asked for room then fails its
    // own check.
    if (capacity > hash_table->capacity) {
        brivane_hash_table_set_capacity(hash_table, capacity);
    }
}

void brivane_hash_table_set_capacity(brivane_hash_table* hash_table, int32_t capacity) {
    BRIVANE_CHECK(hash_table, );
    if (capacity < 1) {
        free_blocks(hash_table);
        return;
    }
    // Doubling the maximum, 1073741823, gives 2147483646, which still fits int32_t.
    BRIVANE_CHECK(capacity <= BRIVANE_HASH_TABLE_MAX_CAPACITY, );

    // Every new block is in hand before anything old is let go.
    const int32_t bucket_count = 2 * capacity;
    int32_t* new_bucket_indices = static_cast<int32_t*>(alloc_elements(bucket_count, sizeof(int32_t)));
    uint8_t* new_items = static_cast<uint8_t*>(alloc_elements(capacity, hash_table->item_size));
    uint64_t* new_hashes = static_cast<uint64_t*>(alloc_elements(capacity, sizeof(uint64_t)));
    if (!new_bucket_indices || !new_items || !new_hashes) {
        brivane_free(new_bucket_indices);
        brivane_free(new_items);
        brivane_free(new_hashes);
        brivane_assert("new_bucket_indices && new_items && new_hashes", __func__, __FILE__, __LINE__);
        return;
    }

    // Shrinking drops the highest indices: 10 items cut to capacity 4 keep 0 to 3.
    const int32_t kept = hash_table->count < capacity ? hash_table->count : capacity;
    if (kept > 0) {
        memcpy(new_items, hash_table->items, static_cast<uint64_t>(kept) * hash_table->item_size);
        memcpy(new_hashes, hash_table->hashes, static_cast<uint64_t>(kept) * sizeof(uint64_t));
    }
    const uint64_t item_size = hash_table->item_size;
    free_blocks(hash_table);
    hash_table->bucket_indices = new_bucket_indices;
    hash_table->items = new_items;
    hash_table->hashes = new_hashes;
    hash_table->item_size = item_size;
    hash_table->capacity = capacity;
    hash_table->bucket_count = bucket_count;
    // Home buckets depend on the bucket count, so old positions can't be copied: hash 13 sits at 5
    // of 8 buckets but at 13 of 16. The markers must be in place before any item is placed.
    memset(new_bucket_indices, 0xFF, static_cast<uint64_t>(bucket_count) * sizeof(int32_t));
    for (int32_t index = 0; index < kept; ++index) {
        place_item(hash_table, index);
    }
    hash_table->count = kept;
}
