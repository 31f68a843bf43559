// The growable array. Every block comes from the allocator hook; a new block is in hand before the
// old one is let go, so a failed allocation never loses elements.
#include "brivane_array.h"

#include "brivane_log.h"

#include <string.h>

// Below 2, half the capacity rounds down to 0 and c + c / 2 would never grow, so 1 is added
// instead. From 0 the capacities run 1, 2, 3, 4, 6, 9, 13.
int32_t brivane_array_next_capacity(int32_t capacity) {
    if (capacity < 2) {
        return capacity + 1;
    }
    // Summed in 64 bits because the result can pass INT32_MAX: 1500000000 grows to 2250000000,
    // which is then cut to 2147483647.
    const int64_t next = static_cast<int64_t>(capacity) + capacity / 2;
    return next > INT32_MAX ? INT32_MAX : static_cast<int32_t>(next);
}

void brivane_array_init(brivane_array* arr, uint64_t element_size) {
    BRIVANE_CHECK(arr, );
    arr->entries = nullptr;
    arr->element_size = element_size;
    arr->capacity = 0;
    arr->count = 0;
}

void brivane_array_shutdown(brivane_array* arr) {
    BRIVANE_CHECK(arr, );
    brivane_free(arr->entries);
    arr->entries = nullptr;
    arr->element_size = 0;
    arr->capacity = 0;
    arr->count = 0;
}

void* brivane_array_append(brivane_array* arr) {
    BRIVANE_CHECK(arr, nullptr);
    if (arr->count == arr->capacity) {
        brivane_array_set_capacity(arr, brivane_array_next_capacity(arr->capacity));
    }
    // brivane_array_set_capacity returns nothing, so failed growth shows only as a capacity still
    // equal to the count. The pointer returned below holds until the block is next replaced or
    // freed.
    BRIVANE_CHECK(arr->count < arr->capacity, nullptr);
    arr->count++;
    return arr->entries + static_cast<uint64_t>(arr->count - 1) * arr->element_size;
}

void* brivane_array_get(const brivane_array* arr, int32_t index) {
    BRIVANE_CHECK(arr, nullptr);
    if (index < 0 || index >= arr->count) {
        return nullptr;
    }
    return arr->entries + static_cast<uint64_t>(index) * arr->element_size;
}

int32_t brivane_array_get_count(const brivane_array* arr) {
    BRIVANE_CHECK(arr, 0);
    return arr->count;
}

void brivane_array_remove_at_index(brivane_array* arr, int32_t index) {
    BRIVANE_CHECK(arr, );
    if (index < 0 || index >= arr->count) {
        return;
    }
    uint8_t* element = arr->entries + static_cast<uint64_t>(index) * arr->element_size;
    // With 5 elements of 8 bytes, removing index 1 moves 3 elements, 24 bytes; removing the last
    // moves none. The two ranges can overlap, hence memmove.
    const uint64_t later = static_cast<uint64_t>(arr->count - 1 - index) * arr->element_size;
    if (later > 0) {
        memmove(element, element + arr->element_size, later);
    }
    arr->count--;
}

void brivane_array_set_count(brivane_array* arr, int32_t count) {
    BRIVANE_CHECK(arr, );
    BRIVANE_CHECK(count >= 0, );
    // From empty, a count of 5 steps through 1, 2, 3, 4 and ends at 6. A capacity that did not
    // rise means the step failed, and returning then keeps the loop from spinning.
    while (arr->capacity < count) {
        const int32_t before = arr->capacity;
        brivane_array_set_capacity(arr, brivane_array_next_capacity(arr->capacity));
        if (arr->capacity <= before) {
            return;
        }
    }
    arr->count = count;
}

void brivane_array_set_capacity(brivane_array* arr, int32_t capacity) {
    BRIVANE_CHECK(arr, );
    BRIVANE_CHECK(capacity >= arr->count, );
    // Handled apart because the overflow test below divides by the capacity.
    if (capacity == 0) {
        brivane_free(arr->entries);
        arr->entries = nullptr;
        arr->capacity = 0;
        return;
    }
    // A size beyond 64 bits counts as a failed allocation.
    const bool fits = arr->element_size <= UINT64_MAX / static_cast<uint64_t>(capacity);
    uint8_t* new_entries =
        fits ? static_cast<uint8_t*>(brivane_alloc(static_cast<uint64_t>(capacity) * arr->element_size)) : nullptr;
    BRIVANE_CHECK(new_entries, );
    // With no elements the old block may be NULL, which memcpy must not be given.
    if (arr->count > 0) {
        memcpy(new_entries, arr->entries, static_cast<uint64_t>(arr->count) * arr->element_size);
    }
    brivane_free(arr->entries);
    arr->entries = new_entries;
    arr->capacity = capacity;
}
