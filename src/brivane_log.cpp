// Process-wide hooks, the log function with its one shared text buffer, assertions and allocation.
#include "brivane_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

// Holds the process-wide hooks for assertions, logging and allocation, each preset to a default so
// calls work before any setup. A failed assertion goes to the assert hook, whose default logs it
// as an error; the log function formats into one shared buffer and passes that to the log hook.
// The buffer, like other memory here, comes from the allocator hook and is released through
// whichever hook is set at that time, so the allocator must be chosen before anything is
// allocated.
brivane_assert_function g_assert_hook = brivane_assert_default;
brivane_log_function g_log_hook = brivane_log_default;
brivane_allocator_function g_allocator_hook = brivane_realloc_default;
int g_log_level = BRIVANE_LOG_LEVEL_INFO;

// Holds only the message being delivered; grows to the longest message so far and never shrinks.
char* g_log_text = nullptr;
uint64_t g_log_text_capacity = 0;

const char* const kLevelLabels[BRIVANE_LOG_LEVEL_COUNT] = {"NONE", "ERROR", "WARN", "INFO", "VERBOSE"};
const char* const kSourceLabels[BRIVANE_LOG_SOURCE_COUNT] = {"BRIVANE", "YOJIMBO"};

}  // namespace

void brivane_set_assert_function(brivane_assert_function function) {
    g_assert_hook = function ? function : brivane_assert_default;
}

void brivane_set_log_function(brivane_log_function function) {
    g_log_hook = function ? function : brivane_log_default;
}

void brivane_set_log_level(int log_level) {
    // A level out of range leaves the old one in force. NONE is allowed and silences everything,
    // failed assertions under the default hook included.
    if (log_level >= BRIVANE_LOG_LEVEL_NONE && log_level < BRIVANE_LOG_LEVEL_COUNT) {
        g_log_level = log_level;
    }
}

void brivane_set_allocator(brivane_allocator_function function) {
    g_allocator_hook = function ? function : brivane_realloc_default;
}

int brivane_log_get_level() { return g_log_level; }

uint64_t brivane_log_get_capacity() { return g_log_text_capacity; }

void brivane_log(int log_level, int log_source, const char* format, ...) {
    // Kept in a variable so that a bad level is still dropped after the assert hook returns. The
    // default hook logs again from here, but with the valid ERROR level, so the nesting ends
    // there.
    const bool level_valid = log_level > BRIVANE_LOG_LEVEL_NONE && log_level < BRIVANE_LOG_LEVEL_COUNT;
    BRIVANE_ASSERT(log_level > BRIVANE_LOG_LEVEL_NONE && log_level < BRIVANE_LOG_LEVEL_COUNT);
    if (log_level > g_log_level || !level_valid) {
        return;
    }

    va_list arguments;
    va_start(arguments, format);
    va_list measure;
    va_copy(measure, arguments);
    const int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        va_end(arguments);
        return;
    }

    const uint64_t needed = static_cast<uint64_t>(length) + 1;
    if (needed > g_log_text_capacity) {
        // Freed and allocated anew instead of reallocated, since the old message need not be kept.
        if (g_log_text) {
            brivane_free(g_log_text);
            g_log_text = nullptr;
            g_log_text_capacity = 0;
        }
        g_log_text = static_cast<char*>(brivane_alloc(needed));
        if (!g_log_text) {
            // Dropped; the capacity stays 0 so the next message tries again.
            va_end(arguments);
            return;
        }
        g_log_text_capacity = needed;
    }

    vsnprintf(g_log_text, static_cast<size_t>(g_log_text_capacity), format, arguments);
    va_end(arguments);
    // The next message overwrites or frees this buffer, so a hook that wants to keep the text must
    // copy it.
    g_log_hook(log_level, log_source, g_log_text);
}

// Call it while the allocator that supplied the buffer is still set. A later message simply
// allocates a new one.
void brivane_log_shutdown() {
    if (g_log_text) {
        brivane_free(g_log_text);
    }
    g_log_text = nullptr;
    g_log_text_capacity = 0;
}

void brivane_log_default(int log_level, int log_source, const char* text) {
    if (!(log_level >= 0 && log_level < BRIVANE_LOG_LEVEL_COUNT)) {
        brivane_assert("log_level >= 0 && log_level < BRIVANE_LOG_LEVEL_COUNT", __func__, __FILE__, __LINE__);
        return;
    }
    if (!(log_source >= 0 && log_source < BRIVANE_LOG_SOURCE_COUNT)) {
        brivane_assert("log_source >= 0 && log_source < BRIVANE_LOG_SOURCE_COUNT", __func__, __FILE__, __LINE__);
        return;
    }
    // ERROR and anything below it go to stderr, the more talkative levels to stdout.
    FILE* stream = log_level <= BRIVANE_LOG_LEVEL_ERROR ? stderr : stdout;
    if (log_source == BRIVANE_LOG_SOURCE_YOJIMBO) {
        // The connection layer's texts carry their own line end.
        fprintf(stream, "[%s]: %s", kSourceLabels[log_source], text);
    } else {
        fprintf(stream, "[%s][%s]: %s\n", kSourceLabels[log_source], kLevelLabels[log_level], text);
    }
}

// Passes on only what follows the last slash or backslash, so src/brivane_log.cpp becomes
// brivane_log.cpp. A NULL path becomes an empty name.
void brivane_assert(const char* expression, const char* function, const char* path, int line) {
    const char* file = path;
    if (path) {
        for (const char* p = path; *p; ++p) {
            if (*p == '/' || *p == '\\') {
                file = p + 1;
            }
        }
    }
    g_assert_hook(expression, function, file ? file : "", line);
}

void brivane_assert_default(const char* expression, const char* function, const char* file, int line) {
    brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Assert failed (%s) in %s (%s:%d)", expression,
                function, file, line);
}

void* brivane_realloc_default(void* pointer, uint64_t size) {
    // Size 0 is the release request sent by brivane_free. It is handled apart because the result
    // of realloc with size 0 depends on the C library.
    if (size == 0) {
        free(pointer);
        return nullptr;
    }
    return realloc(pointer, static_cast<size_t>(size));
}

// The memory is not cleared, so callers that need zeros set them.
void* brivane_alloc(uint64_t size) { return g_allocator_hook(nullptr, size); }

// hook(NULL, 0) would be an allocation of 0 bytes under realloc semantics, not a release.
void brivane_free(void* pointer) {
    if (pointer) {
        (void)g_allocator_hook(pointer, 0);
    }
}

void* brivane_realloc(void* pointer, uint64_t size) { return g_allocator_hook(pointer, size); }
