// What every fuzz target shares: hooks that make a reached assertion hook a crash and keep the log
// quiet, and an invariant check that aborts.
#ifndef BRIVANE_FUZZ_SUPPORT_H
#define BRIVANE_FUZZ_SUPPORT_H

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

}  // namespace brivane_fuzz

#endif
