// A growable array of fixed-size elements, stored as raw bytes so one implementation serves every
// element type. The caller owns the record: init prepares it, shutdown frees what it holds.
#ifndef BRIVANE_ARRAY_H
#define BRIVANE_ARRAY_H

#include <stdint.h>

struct brivane_array {
    uint8_t* entries;       // capacity x element_size bytes; NULL while the capacity is 0
    uint64_t element_size;  // bytes per element
    int32_t capacity;       // elements the block can hold
    int32_t count;          // elements 0 to count - 1 are valid, in order
};

// The growth rule shared by the containers: c + 1 below 2, else c + c / 2, at most INT32_MAX.
int32_t brivane_array_next_capacity(int32_t capacity);

void brivane_array_init(brivane_array* arr, uint64_t element_size);
void brivane_array_shutdown(brivane_array* arr);
// Grows when full and returns the new last element (its bytes not initialised); NULL when the
// growth failed, with the array unchanged.
void* brivane_array_append(brivane_array* arr);
// NULL for an index outside 0 to count - 1, without a report.
void* brivane_array_get(const brivane_array* arr, int32_t index);
int32_t brivane_array_get_count(const brivane_array* arr);
// Moves the later elements down, keeping their order; an index out of range does nothing.
void brivane_array_remove_at_index(brivane_array* arr, int32_t index);
// Grows step by step when needed (new elements not initialised); a failed step leaves the count as
// it was. A smaller count keeps the capacity.
void brivane_array_set_count(brivane_array* arr, int32_t count);
// Moves the elements into a block of exactly `capacity` elements (at least count); a failed
// allocation is reported and leaves the array as it was.
void brivane_array_set_capacity(brivane_array* arr, int32_t capacity);

#endif
