// String pools and the string pool update block.
//
// Update block, most significant bit first; a ranged integer in [lo, hi] is value - lo in
// bitwidth(hi - lo) bits:
//
//   present              1 bit     0: nothing new in any pool, and the block ends here
//   then per registered pool, in index order:
//     has_new            1 bit     0: nothing new in this pool
//     first_index        ranged [0, max_strings - 1], only when has_new is 1
//     per string:
//       characters       8 bits each, then one zero byte
//       more             1 bit     1: another string follows, its index one higher
//
// Example: two pools (max_strings 16) where only the second has one new string "ab" beyond a
// known count of 1: 1 0 1 0001 01100001 01100010 00000000 0.
//
// A block without new strings is always the single bit 0. The reader skips strings it already
// holds and adds the others; a malformed block fails as a whole and adds nothing.
#include "brivane_string_pool.h"

#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "brivane_log.h"
#include "brivane_registry.h"

#include <stdio.h>
#include <string.h>

namespace {

// Index of the text "" in a pool that has storage: brivane_string_pool_clear adds it before any
// other text, so real texts start at index 1.
const int32_t kEmptyString = 0;
// "String (" + the longest text + ")", with its zero.
const size_t kScopeNameBytes = 1040;
// The largest byte value, used as the range when both write_text and read_text handle a character:
// 0 to 255 takes 8 bits. Writer and reader must keep the same range, or the bits after the first
// character no longer line up.
const uint32_t kCharacterMax = 255;
// Pools whose counts a block reader keeps on the stack; more take a heap block.
const int32_t kStackPools = 32;

// Hashes the text together with its zero byte, so `bytes` must be the length plus one. emplace and
// find both pass that count; if one of them left out the zero, its keys would not match those in
// the table and stored texts would not be found.
uint64_t text_key(const char* text, size_t bytes) {
    brivane_hash_state hash_state;
    brivane_hash_state_init(&hash_state, 0);
    brivane_hash_state_update(&hash_state, text, bytes);
    return brivane_hash_state_digest(&hash_state);
}

// The offset is in bytes, from the start of the pool's one buffer. The result is a C string
// because each text is stored with its zero byte.
const char* text_at(const brivane_string_pool* string_pool, int32_t offset) {
    return reinterpret_cast<const char*>(string_pool->strings.entries) + offset;
}

// The walk over every entry with the text's key: the index of the equal text, or -1.
int32_t find_with_key(const brivane_string_pool* string_pool, const char* text, uint64_t key) {
    const brivane_hash_table* table = &string_pool->string_hash_table;
    for (int32_t item = brivane_hash_table_find_first(table, key); item >= 0;
         item = brivane_hash_table_find_next(table, item)) {
        const int32_t existing_string_index = *static_cast<const int32_t*>(brivane_hash_table_get(table, item));
        // The index comes out of the table and is about to be used on string_offsets, of which
        // only the first string_count entries are filled. An entry out of range is passed over and
        // the walk goes on.
        if (existing_string_index < 0 || existing_string_index >= string_pool->string_count) {
            BRIVANE_ASSERT(existing_string_index >= 0);
            BRIVANE_ASSERT(existing_string_index < string_pool->string_count);
            continue;
        }
        const int32_t existing_string_offset = string_pool->string_offsets[existing_string_index];
        if (existing_string_offset < 0 || existing_string_offset >= brivane_array_get_count(&string_pool->strings)) {
            BRIVANE_ASSERT(existing_string_offset >= 0);
            BRIVANE_ASSERT(existing_string_offset < brivane_array_get_count( &string_pool->strings ));
            continue;
        }
        // Equal keys do not prove equal texts, so the text itself decides. A collision costs one
        // more comparison and the walk moves on to the next item with that key.
        if (strcmp(text_at(string_pool, existing_string_offset), text) == 0) {
            return existing_string_index;
        }
    }
    return -1;
}

// Appends a text known to be new; its index, or -1 when there is no room for it (logged).
int32_t add_text(brivane_string_pool* string_pool, const char* text, size_t bytes, uint64_t key) {
    // The new string takes the next free index, and its bytes go at the current end of the buffer.
    // The caller must have checked that string_count is below max_strings, since string_offsets
    // has just max_strings entries and is not grown here.
    const int32_t index = string_pool->string_count;
    const int32_t offset = brivane_array_get_count(&string_pool->strings);
    const int64_t end = static_cast<int64_t>(offset) + static_cast<int64_t>(bytes);
    // The sum is made in 64 bits so that it can't wrap. Past INT32_MAX the array is left at its
    // old size, which the next test then reports as no room.
    if (end <= INT32_MAX) {
        brivane_array_set_count(&string_pool->strings, static_cast<int32_t>(end));
    }
    // Comparing the size reached with the size wanted covers both cases: a resize that was skipped
    // above, and one that did not reach the new size.
    if (brivane_array_get_count(&string_pool->strings) != end) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to add new string (%s) to string pool (%s) because there is no room for its text", text,
                    string_pool->name);
        return -1;
    }
    memcpy(string_pool->strings.entries + offset, text, bytes);
    string_pool->string_offsets[index] = offset;
    // The count goes up before the insert so that, if the insert fails,
    // brivane_string_pool_truncate sees index + 1 strings and really drops the new one. With the
    // old count it would return at once and leave the text's bytes in the buffer.
    string_pool->string_count = index + 1;
    // Item number and string index must be the same: the first string is item 0, the next item 1,
    // and so on. brivane_string_pool_truncate relies on this when it removes items from the end,
    // so any other result counts as a failure.
    if (brivane_hash_table_insert(&string_pool->string_hash_table, key, &index) != index) {
        // Reported by the table; undone, so that table items stay in string order.
        brivane_assert("brivane_hash_table_insert( &string_pool->string_hash_table, hash, &index ) == index", __func__,
                       __FILE__, __LINE__);
        brivane_string_pool_truncate(string_pool, index);
        return -1;
    }
    return index;
}

}  // namespace

// Prepares the pool and ends by adding the empty string through brivane_string_pool_clear. `name`
// is kept as a pointer, not copied, so it must outlive the pool. A pool without its offset array
// keeps max_strings at 0, and the other functions then treat it as a pool with no room.
void brivane_string_pool_init(brivane_string_pool* string_pool, const char* name, int32_t max_strings) {
    BRIVANE_CHECK(string_pool != 0, );
    memset(string_pool, 0, sizeof(*string_pool));
    BRIVANE_ASSERT(name);
    string_pool->name = name;
    if (max_strings < 1) {
        // The registry never lets one through: room for the empty string at least.
        brivane_assert("max_strings >= 1", __func__, __FILE__, __LINE__);
        max_strings = 1;
    }
    // The table and the byte array are initialised before the allocation that may fail, so
    // brivane_string_pool_shutdown finds both initialised even after the early return.
    brivane_hash_table_init(&string_pool->string_hash_table, sizeof(int32_t));
    brivane_hash_table_set_capacity(&string_pool->string_hash_table, max_strings);
    brivane_array_init(&string_pool->strings, 1);
    // The offsets get their full size here and are never resized, which is why every path that
    // adds a string must respect max_strings.
    string_pool->string_offsets =
        static_cast<int32_t*>(brivane_alloc(static_cast<uint64_t>(max_strings) * sizeof(int32_t)));
    if (!string_pool->string_offsets) {
        // A pool that holds nothing, not even the empty string.
        brivane_assert("string_pool->string_offsets", __func__, __FILE__, __LINE__);
        return;
    }
    // Set only once the offsets exist. A max_strings above 0 is what allows emplace to store a
    // text and clear to add the empty string.
    string_pool->max_strings = max_strings;
    brivane_string_pool_clear(string_pool);
}

// Leaves both counts at 0 as well as freeing the storage, so a later get returns NULL and a later
// emplace finds no room. The name stays, for the messages.
void brivane_string_pool_shutdown(brivane_string_pool* string_pool) {
    BRIVANE_CHECK(string_pool != 0, );
    string_pool->max_strings = 0;
    string_pool->string_count = 0;
    brivane_array_shutdown(&string_pool->strings);
    brivane_free(string_pool->string_offsets);
    string_pool->string_offsets = nullptr;
    brivane_hash_table_shutdown(&string_pool->string_hash_table);
}

// Drops the texts but keeps the offset array. Old offsets may stay in it, because entries at or
// above string_count are not read before add_text fills them again.
void brivane_string_pool_clear(brivane_string_pool* string_pool) {
    BRIVANE_CHECK(string_pool != 0, );
    brivane_hash_table_clear(&string_pool->string_hash_table);
    brivane_array_set_count(&string_pool->strings, 0);
    string_pool->string_count = 0;
    // A pool whose offset array could not be allocated has max_strings 0. Without this test, each
    // clear of such a pool would log a failed emplace.
    if (string_pool->max_strings > 0) {
        const int32_t index = brivane_string_pool_emplace(string_pool, "");
        BRIVANE_ASSERT(index == kEmptyString);
    }
}

int32_t brivane_string_pool_count(const brivane_string_pool* string_pool) {
    BRIVANE_CHECK(string_pool != 0, 0);
    return string_pool->string_count;
}

// Looks the text up first and adds it only when it is missing, so adding the same text twice gives
// the same index. A text already stored is found even when the pool is full; just a new one fails
// then.
int32_t brivane_string_pool_emplace(brivane_string_pool* string_pool, const char* text) {
    BRIVANE_CHECK(string_pool != 0, -1);
    BRIVANE_CHECK(text, -1);
    // Counts the zero byte, so a text of 1023 characters gives 1024 and passes, while one of 1024
    // characters gives 1025 and is refused.
    const size_t bytes = strlen(text) + 1;
    if (bytes > BRIVANE_STRING_POOL_MAX_CHARACTERS) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to add new string (%s) to string pool (%s) because the string exceeds the maximum number "
                    "of characters (%d)",
                    text, string_pool->name, BRIVANE_STRING_POOL_MAX_CHARACTERS);
        return -1;
    }
    const uint64_t key = text_key(text, bytes);
    const int32_t existing = find_with_key(string_pool, text, key);
    if (existing >= 0) {
        return existing;
    }
    if (string_pool->string_count < string_pool->max_strings) {
        return add_text(string_pool, text, bytes, key);
    }
    brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                "Failed to add new string (%s) to string pool (%s) because the maximum number of strings (%d) has been "
                "reached",
                text, string_pool->name, string_pool->max_strings);
    brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Existing strings in pool:");
    // Runs to max_strings rather than string_count; the two are equal here, since this point is
    // reached only when the pool is full.
    for (int32_t i = 0; i < string_pool->max_strings; i++) {
        const char* existing_text = brivane_string_pool_get(string_pool, i);
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "    %d: %s", i,
                    existing_text ? existing_text : "");
    }
    return -1;
}

// Adds nothing and logs nothing for a text that is missing or too long. The limit matches emplace:
// length 1023 is looked up, with 1024 bytes hashed, and length 1024 returns -1.
int32_t brivane_string_pool_find(const brivane_string_pool* string_pool, const char* text) {
    BRIVANE_CHECK(string_pool != 0, -1);
    BRIVANE_CHECK(text, -1);
    // Longer texts are never stored; the scan stops at the limit.
    const size_t length = strnlen(text, BRIVANE_STRING_POOL_MAX_CHARACTERS);
    if (length >= BRIVANE_STRING_POOL_MAX_CHARACTERS) {
        return -1;
    }
    return find_with_key(string_pool, text, text_key(text, length + 1));
}

// The pointer leads into the pool's own buffer, so callers should use it before the pool next
// changes and not keep it: clear, truncate and shutdown drop the bytes, and adding a text resizes
// the array.
const char* brivane_string_pool_get(const brivane_string_pool* string_pool, int32_t string_index) {
    BRIVANE_CHECK(string_pool != 0, nullptr);
    if (string_index < 0 || string_index >= string_pool->string_count) {
        return nullptr;
    }
    return text_at(string_pool, string_pool->string_offsets[string_index]);
}

// Cuts the table, the byte buffer and the count back together, as all three must describe the same
// strings. A count at or above the current one changes nothing. add_text uses this to undo a
// failed insert, and brivane_string_pools_read_updates to undo a failed block.
void brivane_string_pool_truncate(brivane_string_pool* string_pool, int32_t count) {
    BRIVANE_CHECK(string_pool != 0, );
    BRIVANE_CHECK(count >= 0, );
    if (count >= string_pool->string_count) {
        return;
    }
    // Table items are in string order, so the dropped strings are the table's last items.
    while (brivane_hash_table_count(&string_pool->string_hash_table) > count) {
        brivane_hash_table_remove_item(&string_pool->string_hash_table,
                                       brivane_hash_table_count(&string_pool->string_hash_table) - 1);
    }
    // The offset of the first dropped string is also the number of bytes in the strings kept. With
    // "", "ab" and "cde" the offsets are 0, 1 and 4, so truncating to 2 keeps 4 bytes. The offset
    // has to be read while the strings still count as stored.
    brivane_array_set_count(&string_pool->strings, count > 0 ? string_pool->string_offsets[count] : 0);
    string_pool->string_count = count;
}

// Pool i of the array is pool i of the registry. The array does not carry its length, so callers
// must pass the same count to the other brivane_string_pools_ functions.
brivane_string_pool* brivane_string_pools_create(const brivane_registry* registry) {
    const int32_t pool_count = brivane_registry_string_pools_count(registry);
    if (pool_count < 1) {
        return nullptr;
    }
    brivane_string_pool* string_pools = static_cast<brivane_string_pool*>(
        brivane_alloc(static_cast<uint64_t>(pool_count) * sizeof(brivane_string_pool)));
    BRIVANE_CHECK(string_pools, nullptr);
    for (int32_t i = 0; i < pool_count; i++) {
        // A pool that runs out of memory here does not fail the whole array: it stays in place
        // with max_strings 0, and the other pools keep their indices.
        brivane_string_pool_init(&string_pools[i], brivane_registry_get_string_pool_name(registry, i),
                                 brivane_registry_get_string_pool_max_strings(registry, i));
    }
    return string_pools;
}

void brivane_string_pools_destroy(brivane_string_pool* string_pools, int32_t pool_count) {
    if (!string_pools) {
        return;
    }
    for (int32_t i = pool_count - 1; i >= 0; i--) {
        brivane_string_pool_shutdown(&string_pools[i]);
    }
    brivane_free(string_pools);
}

// Accepts a NULL array, which brivane_string_pools_create returns for a registry without pools.
void brivane_string_pools_clear(brivane_string_pool* string_pools, int32_t pool_count) {
    for (int32_t i = 0; string_pools && i < pool_count; i++) {
        brivane_string_pool_clear(&string_pools[i]);
    }
}

namespace {

// With a pool_count of 0 every index is refused, so the callers do not touch a NULL array of
// pools. `function` is the name that appears in the message.
bool pool_index_valid(int32_t pool_count, int32_t string_pool_index, const char* function) {
    if (string_pool_index < 0 || string_pool_index >= pool_count) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Invalid string pool index (%d) passed to %s", string_pool_index, function);
        return false;
    }
    return true;
}

}  // namespace

int32_t brivane_string_pools_find_string(const brivane_string_pool* string_pools, int32_t pool_count,
                                         int32_t string_pool_index, const char* text) {
    if (!pool_index_valid(pool_count, string_pool_index, "brivane_simulation_find_string")) {
        return -1;
    }
    if (!text) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Invalid string passed to brivane_simulation_find_string");
        return -1;
    }
    return brivane_string_pool_find(&string_pools[string_pool_index], text);
}

// The two kinds of bad index give different results: a bad pool index is logged and gives an empty
// string, while a bad string index gives NULL, which callers must test for.
const char* brivane_string_pools_get_string(const brivane_string_pool* string_pools, int32_t pool_count,
                                            int32_t string_pool_index, int32_t string_index) {
    if (!pool_index_valid(pool_count, string_pool_index, "brivane_simulation_get_string")) {
        return "";
    }
    return brivane_string_pool_get(&string_pools[string_pool_index], string_index);
}

int32_t brivane_string_pools_get_string_count(const brivane_string_pool* string_pools, int32_t pool_count,
                                              int32_t string_pool_index) {
    if (!pool_index_valid(pool_count, string_pool_index, "brivane_simulation_get_string_count")) {
        return 0;
    }
    return brivane_string_pool_count(&string_pools[string_pool_index]);
}

namespace {

// The text and its zero byte, 8 bits a character.
bool write_text(brivane_bitwriter* bitwriter, const char* text) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    size_t i = 0;
    do {
        // The byte is written before it is tested, so the zero goes out too and an empty text
        // still takes 8 bits. The reader needs that zero to find the end, as no length is sent.
        if (!brivane_bitwriter_write_uint32(bitwriter, bytes[i], kCharacterMax)) {
            return false;
        }
    } while (bytes[i++] != 0);
    return true;
}

// Writes the strings from `known` to the end of the pool. The caller must have checked that known
// is at least 0 and below string_count: the loop then runs at least once, as the format needs a
// string after has_new, and known fits the range up to max_strings - 1.
bool write_pool_strings(const brivane_string_pool* string_pool, int32_t known, brivane_bitwriter* bitwriter,
                        bool scopes) {
    const int32_t count = string_pool->string_count;
    // Only the first index is sent; the reader counts up from it. With max_strings 16 the index
    // takes 4 bits, so a known count of 1 goes out as 0001.
    if (!brivane_bitwriter_write_int32(bitwriter, known, 0, string_pool->max_strings - 1)) {
        return false;
    }
    for (int32_t i = known; i < count; i++) {
        const char* text = brivane_string_pool_get(string_pool, i);
        if (scopes) {
            char scope_name[kScopeNameBytes];
            snprintf(scope_name, sizeof(scope_name), "String (%s)", text);
            brivane_bitwriter_capture_scope_begin(bitwriter, scope_name);
        }
        const bool written = write_text(bitwriter, text);
        if (scopes) {
            // The scope is closed before `written` is tested, so a failed write doesn't leave it
            // open. The bit that says whether more strings follow falls outside the scope.
            brivane_bitwriter_capture_scope_end(bitwriter);
        }
        // The bit is 1 for all but the last string. With known 1 and count 3, string 1 is followed
        // by 1 and string 2 by 0.
        if (!written || !brivane_bitwriter_write_bit(bitwriter, i + 1 < count)) {
            return false;
        }
    }
    return true;
}

// Replaces everything written since `position` by the single bit 0.
int write_empty_block(brivane_bitwriter* bitwriter, uint64_t position, uint64_t length) {
    // Both values must have been taken before the block's first bit. Restoring the length as well
    // as the position drops the has_new bits already written: with three pools and nothing new,
    // the bits 1 0 0 0 become the single bit 0.
    brivane_bitwriter_seek(bitwriter, position);
    brivane_bitwriter_set_length(bitwriter, length);
    return brivane_bitwriter_write_bit_0(bitwriter);
}

}  // namespace

int brivane_string_pools_write_updates(const brivane_string_pool* string_pools, int32_t pool_count,
                                       brivane_bitwriter* bitwriter, const int32_t* known_counts,
                                       int32_t debug_flags) {
    BRIVANE_CHECK(bitwriter, 0);
    BRIVANE_CHECK(known_counts || pool_count < 1, 0);
    // Remembered before anything is written, because whether the block is empty is known only
    // after every pool has been visited.
    const uint64_t position = brivane_bitwriter_tell(bitwriter);
    const uint64_t length = brivane_bitwriter_get_length(bitwriter);
    // Written as if there were something new. If no pool has anything, write_empty_block replaces
    // it at the end.
    if (!brivane_bitwriter_write_bit_1(bitwriter)) {
        return 0;
    }
    const bool scopes =
        brivane_bitwriter_capture_is_active(bitwriter) && !(debug_flags & BRIVANE_DEBUG_FLAGS_SERIALIZATION_VALIDATION);
    bool any_new = false;
    for (int32_t p = 0; string_pools && p < pool_count; p++) {
        const brivane_string_pool* string_pool = &string_pools[p];
        // A count from a peer below 0 means it holds nothing yet.
        const int32_t known = known_counts[p] > 0 ? known_counts[p] : 0;
        // A known count equal to the pool's or above it means nothing to send, so a count that is
        // too large does not reach the ranged write of the first index.
        const bool has_new = string_pool->string_count > known;
        if (!brivane_bitwriter_write_bit(bitwriter, has_new)) {
            return 0;
        }
        if (has_new) {
            any_new = true;
            if (!write_pool_strings(string_pool, known, bitwriter, scopes)) {
                return 0;
            }
        }
    }
    if (!any_new) {
        return write_empty_block(bitwriter, position, length);
    }
    return 1;
}

namespace {

// Returns false so that the readers below can log and fail in one statement. Undoing what the
// block has added so far is left to brivane_string_pools_read_updates.
bool fail_block(const char* reason) {
    brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to read string pool update because %s",
                reason);
    return false;
}

// One text of at most 1023 characters and its zero byte into `text`.
bool read_text(brivane_bitreader* bitreader, char* text) {
    // The loop bound is the size of the caller's buffer. A text of 1023 characters still has room
    // for its zero as byte 1024; if byte 1024 is not zero, the read fails without writing past the
    // buffer.
    for (int i = 0; i < BRIVANE_STRING_POOL_MAX_CHARACTERS; i++) {
        uint32_t character = 0;
        if (!brivane_bitreader_read_uint32(bitreader, &character, kCharacterMax)) {
            return fail_block("the block ended inside a string");
        }
        text[i] = static_cast<char>(character);
        if (character == 0) {
            return true;
        }
    }
    return fail_block("a string exceeds the maximum number of characters");
}

// One pool's record after its has_new bit of 1.
bool read_pool_strings(brivane_string_pool* string_pool, brivane_bitreader* bitreader) {
    // Such a pool would give the range [0, -1] for the first index, so it is refused before that
    // read.
    if (string_pool->max_strings < 1) {
        return fail_block("the string pool holds no strings");
    }
    int32_t first_index = 0;
    if (!brivane_bitreader_read_int32(bitreader, &first_index, 0, string_pool->max_strings - 1)) {
        return fail_block("the block ended before a string index");
    }
    char text[BRIVANE_STRING_POOL_MAX_CHARACTERS];
    // 64 bits: a long run of strings may count past the 32-bit range.
    int64_t string_index = first_index;
    int more = 1;
    while (more) {
        if (!read_text(bitreader, text)) {
            return false;
        }
        // Read again for each string, since the one before may have been added. Below the count,
        // the string is already held: its text is read just to move past it and is not compared
        // with the stored one. With 3 strings held and a block starting at 1, strings 1 and 2 are
        // passed over and string 3 is added.
        const int32_t count = brivane_string_pool_count(string_pool);
        if (string_index >= count) {
            // A new string: it must take the next free index, and stored nothing has been yet.
            if (string_index != count) {
                // A gap can't be filled later, because a pool hands out indices in order. With 3
                // strings held, a block starting at 5 fails here, as storing its first text would
                // give it index 3 and the two sides would disagree.
                brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                            "Failed to read string pool update because string index %lld does not follow the %d "
                            "strings of string pool (%s)",
                            static_cast<long long>(string_index), count, string_pool->name);
                return false;
            }
            if (count >= string_pool->max_strings) {
                // Tested before emplace, which on a full pool would log every string it holds.
                brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                            "Failed to read string pool update because string pool (%s) already holds its maximum "
                            "number of strings (%d)",
                            string_pool->name, string_pool->max_strings);
                return false;
            }
            if (brivane_string_pool_find(string_pool, text) >= 0) {
                // A text may have just one index. emplace would return the old index for a
                // repeated text and add nothing, so a repeat is refused here with its own message.
                // This also catches a text that comes twice in the same block, as the first one is
                // stored by then.
                brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                            "Failed to read string pool update because a new string is already in string pool (%s)",
                            string_pool->name);
                return false;
            }
            // The index must be the one the sender uses, so any other result, -1 included, fails
            // the block.
            if (brivane_string_pool_emplace(string_pool, text) != string_index) {
                return fail_block("a new string could not be stored");
            }
        }
        if (!brivane_bitreader_read_bit(bitreader, &more)) {
            return fail_block("the block ended before the end of a string pool");
        }
        string_index++;
    }
    return true;
}

// Each pool has a has_new bit even when nothing follows it, so both sides must have the same pools
// in the same order. Pools read before a failure keep their new strings until the caller truncates
// them.
bool read_pools(brivane_string_pool* string_pools, int32_t pool_count, brivane_bitreader* bitreader) {
    for (int32_t p = 0; p < pool_count; p++) {
        int has_new = 0;
        if (!brivane_bitreader_read_bit(bitreader, &has_new)) {
            return fail_block("the block ended before the record of a string pool");
        }
        if (has_new && !read_pool_strings(&string_pools[p], bitreader)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Strings are added while the block is being read, and a failure part way is undone from counts
// taken beforehand. That is enough because reading only appends: cutting each pool back to its old
// count restores what it held. The bit reader itself is not moved back.
int brivane_string_pools_read_updates(brivane_string_pool* string_pools, int32_t pool_count,
                                      brivane_bitreader* bitreader) {
    BRIVANE_CHECK(bitreader, 0);
    int present = 0;
    if (!brivane_bitreader_read_bit(bitreader, &present)) {
        fail_block("the block is empty");
        return 0;
    }
    // A first bit of 0 is a complete block. A reader without pools has nowhere to put strings, so
    // it also succeeds, having read just that bit.
    if (!present || !string_pools || pool_count < 1) {
        return 1;
    }
    // The counts before the block, to undo a block that fails part way.
    int32_t stack_counts[kStackPools];
    int32_t* counts = stack_counts;
    if (pool_count > kStackPools) {
        counts = static_cast<int32_t*>(brivane_alloc(static_cast<uint64_t>(pool_count) * sizeof(int32_t)));
        if (!counts) {
            fail_block("memory ran out");
            return 0;
        }
    }
    for (int32_t p = 0; p < pool_count; p++) {
        counts[p] = brivane_string_pool_count(&string_pools[p]);
    }
    const bool read = read_pools(string_pools, pool_count, bitreader);
    if (!read) {
        // Runs over all pools, including those the block never reached; for them the count has not
        // changed and truncating does nothing.
        for (int32_t p = 0; p < pool_count; p++) {
            brivane_string_pool_truncate(&string_pools[p], counts[p]);
        }
    }
    // Only a heap block is freed; with 32 pools or fewer, counts still points to the stack array.
    if (counts != stack_counts) {
        brivane_free(counts);
    }
    return read ? 1 : 0;
}
