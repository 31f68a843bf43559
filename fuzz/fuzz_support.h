// What every fuzz target shares: hooks that make a reached assertion hook a crash and keep the log
// quiet, and an invariant check that aborts.
#ifndef BRIVANE_FUZZ_SUPPORT_H
#define BRIVANE_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

namespace brivane_fuzz {

inline void abort_on_assert(const char* expression, const char* function, const char* file, int line) {
    fprintf(stderr, "assertion hook reached: %s in %s (%s:%d)\n", expression, function, file, line);
    abort();
}

inline void quiet_log(int, int, const char*) {}

inline void check(bool condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "invariant broken: %s\n", what);
        abort();
    }
}

// Walks records of one byte of flags, a 16-bit little-endian length and that many bytes (a short
// last record takes what is left): record(flags, bytes, length) for each.
template <typename Record>
void for_each_record(const uint8_t* data, size_t size, Record record) {
    size_t offset = 0;
    while (offset + 3 <= size) {
        const uint8_t flags = data[offset];
        size_t length = size_t(data[offset + 1]) | (size_t(data[offset + 2]) << 8);
        offset += 3;
        if (length > size - offset) {
            length = size - offset;
        }
        record(flags, data + offset, length);
        offset += length;
    }
}

}  // namespace brivane_fuzz

#endif
