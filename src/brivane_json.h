// A streaming JSON writer into an open file or a growing text in memory, with a fixed indented
// layout: every value on its own line, indented by two blanks per open object or array, items
// separated by ",\n", an empty scope printed as its opening bracket, a newline, the indentation and
// the closing bracket. Keys and strings are escaped as JSON requires. The writer checks only that
// closing calls match what is open; the caller owns the writer record and the file.
#ifndef BRIVANE_JSON_H
#define BRIVANE_JSON_H

#include "brivane_array.h"

#include <stdint.h>
#include <stdio.h>

enum brivane_json_scope_type {
    BRIVANE_JSON_SCOPE_TYPE_OBJECT = 0,
    BRIVANE_JSON_SCOPE_TYPE_ARRAY = 1,
};

// One open object or array.
struct brivane_json_writer_scope {
    int32_t item_count;  // values written in it so far
    int32_t scope_type;  // brivane_json_scope_type
};

struct brivane_json_writer {
    brivane_array scopes;  // of brivane_json_writer_scope, innermost last; the depth is its count
    FILE* file;            // where text goes; NULL means into `string`
    char* string;          // the text in memory, zero-terminated once anything was written
    uint64_t capacity;     // bytes allocated for `string`
    uint64_t length;       // characters in `string`, without the terminator
};

void brivane_json_writer_init(brivane_json_writer* writer, FILE* file);
// Frees the scopes and the text; leaves the file open.
void brivane_json_writer_shutdown(brivane_json_writer* writer);

// A NULL key writes the value without one (inside an array, or at the top level).
void brivane_json_writer_object_begin(brivane_json_writer* writer, const char* key);
void brivane_json_writer_object_end(brivane_json_writer* writer);
void brivane_json_writer_array_begin(brivane_json_writer* writer, const char* key);
void brivane_json_writer_array_end(brivane_json_writer* writer);
void brivane_json_writer_int32(brivane_json_writer* writer, const char* key, int32_t value);
void brivane_json_writer_uint64(brivane_json_writer* writer, const char* key, uint64_t value);
void brivane_json_writer_string(brivane_json_writer* writer, const char* key, const char* value);

// The text in memory, NULL while nothing was written.
const char* brivane_json_writer_get_string(const brivane_json_writer* writer);

// Formatted output to the file, or appended to the text in memory, which grows by half its
// capacity at a time. A failed allocation keeps the text written so far and drops this output.
void brivane_json_writer_printf(brivane_json_writer* writer, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

#endif
