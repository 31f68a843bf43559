// Logging, assertions and allocation: the frame every other component runs inside.
#ifndef BRIVANE_LOG_H
#define BRIVANE_LOG_H

#include "brivane.h"

#include <stdint.h>
#include <string.h>

// Formats completely, then hands the text to the log hook when the level passes the filter.
void brivane_log(int log_level, int log_source, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Strips the directories (either separator) from path and calls the assertion hook.
void brivane_assert(const char* expression, const char* function, const char* path, int line);

void* brivane_alloc(uint64_t size);
void brivane_free(void* pointer);
void* brivane_realloc(void* pointer, uint64_t size);

// Allocates `count` zeroed elements (at least one, so that an empty array still has a block) into
// *field. A failure leaves *field NULL, is reported through the assertion hook with `expression` in
// the name of `function`, and gives 0.
template <typename T>
int brivane_alloc_array(T** field, int64_t count, const char* expression, const char* function) {
    const uint64_t bytes = static_cast<uint64_t>(count > 0 ? count : 1) * sizeof(T);
    *field = static_cast<T*>(brivane_alloc(bytes));
    if (!*field) {
        brivane_assert(expression, function, __FILE__, __LINE__);
        return 0;
    }
    memset(static_cast<void*>(*field), 0, static_cast<size_t>(bytes));
    return 1;
}

// Frees through the allocator hook and forgets the block.
template <typename T>
void brivane_free_and_clear(T** field) {
    brivane_free(*field);
    *field = nullptr;
}

// Frees the shared log text buffer; the next message allocates it again.
void brivane_log_shutdown();

// The hooks' defaults, callable directly.
void brivane_assert_default(const char* expression, const char* function, const char* file, int line);
void brivane_log_default(int log_level, int log_source, const char* text);
void* brivane_realloc_default(void* pointer, uint64_t size);

// Current process-wide settings, for components that need to look (tests included).
int brivane_log_get_level();
uint64_t brivane_log_get_capacity();

// Checks a precondition; on failure reports it with its source text and returns `result` from the
// calling function. For functions without a result, leave `result` empty.
#define BRIVANE_CHECK(expression, result)                                          \
    do {                                                                           \
        if (!(expression)) {                                                       \
            brivane_assert(#expression, __func__, __FILE__, __LINE__);            \
            return result;                                                         \
        }                                                                          \
    } while (0)

// Reports a broken invariant and carries on.
#define BRIVANE_ASSERT(expression)                                                 \
    do {                                                                           \
        if (!(expression)) {                                                       \
            brivane_assert(#expression, __func__, __FILE__, __LINE__);            \
        }                                                                          \
    } while (0)

#endif
