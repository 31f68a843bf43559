// The JSON writer. Capture files and profiles carry names that games register, so keys and strings
// are escaped (quote, backslash and control characters); all other text is written as given.
#include "brivane_json.h"

#include "brivane_log.h"

#include <stdarg.h>
#include <string.h>

namespace {

// Writes indented JSON piece by piece to a file or to a growing string. Each value first passes
// through write_value_prefix, which uses the innermost entry of the scope stack for the separator
// and the stack's depth for the indentation. Opening a scope pushes an entry and closing it pops
// one, so begin and end calls must pair up. All text finally goes through write_formatted or
// write_raw, the two places that choose between file and memory.
const int32_t kIndentPerDepth = 2;

// Makes room for `length` more characters and the terminator; false (reported) when the text
// cannot grow, in which case it stays as it was.
bool reserve_text(brivane_json_writer* writer, uint64_t length) {
    // The extra 1 is for the terminator, which `length` leaves out. With capacity 100 and length
    // 95, adding 10 needs 106, and the text grows to 150.
    const uint64_t needed = writer->length + 1 + length;
    if (needed <= writer->capacity) {
        return true;
    }
    uint64_t capacity = writer->capacity + writer->capacity / 2;
    // Half as much again may still be too little, above all for the first text, when the capacity
    // is 0.
    if (capacity < needed) {
        capacity = needed;
    }
    // The result goes into its own variable because a failed reallocation leaves the old block in
    // place, and writer->string must keep pointing to it.
    char* new_string = static_cast<char*>(brivane_realloc(writer->string, capacity));
    BRIVANE_CHECK(new_string, false);
    writer->string = new_string;
    writer->capacity = capacity;
    return true;
}

void write_formatted(brivane_json_writer* writer, const char* format, va_list arguments) {
    if (writer->file) {
        vfprintf(writer->file, format, arguments);
        return;
    }
    va_list measure;
    // Measuring uses up an argument list, so it works on a copy and leaves `arguments` for the
    // real output.
    va_copy(measure, arguments);
    const int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0 || !reserve_text(writer, static_cast<uint64_t>(length))) {
        return;
    }
    vsnprintf(writer->string + writer->length, static_cast<size_t>(writer->capacity - writer->length), format,
              arguments);
    writer->length += static_cast<uint64_t>(length);
    writer->string[writer->length] = '\0';
}

// Takes a length because the runs passed by write_escaped end in the middle of a string, with no
// terminator there.
void write_raw(brivane_json_writer* writer, const char* text, uint64_t length) {
    if (writer->file) {
        fwrite(text, 1, static_cast<size_t>(length), writer->file);
        return;
    }
    if (!reserve_text(writer, length)) {
        return;
    }
    memcpy(writer->string + writer->length, text, static_cast<size_t>(length));
    writer->length += length;
    writer->string[writer->length] = '\0';
}

// The unsigned type matters: as a negative char, a UTF-8 byte of 0x80 or more would fall below
// 0x20 and be escaped.
bool needs_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

bool is_plain(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (needs_escape(*p)) {
            return false;
        }
    }
    return true;
}

// The characters of a key or string between its quotes, escaped as RFC 8259 requires.
void write_escaped(brivane_json_writer* writer, const char* text) {
    // `run` marks the start of text not yet written. For a"b the quote flushes a and writes the
    // escaped quote, then the terminator flushes b and ends the loop.
    const char* run = text;
    for (const char* p = text;; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c != '\0' && !needs_escape(c)) {
            continue;
        }
        if (p > run) {
            write_raw(writer, run, static_cast<uint64_t>(p - run));
        }
        if (c == '\0') {
            return;
        }
        run = p + 1;
        switch (c) {
            case '"': write_raw(writer, "\\\"", 2); break;
            case '\\': write_raw(writer, "\\\\", 2); break;
            case '\b': write_raw(writer, "\\b", 2); break;
            case '\f': write_raw(writer, "\\f", 2); break;
            case '\n': write_raw(writer, "\\n", 2); break;
            case '\r': write_raw(writer, "\\r", 2); break;
            case '\t': write_raw(writer, "\\t", 2); break;
            default: brivane_json_writer_printf(writer, "\\u%04x", c); break;
        }
    }
}

int32_t depth_width(const brivane_json_writer* writer) { return kIndentPerDepth * writer->scopes.count; }

// At depth 0 the index is -1, and callers take a NULL result to mean the top level.
brivane_json_writer_scope* innermost_scope(const brivane_json_writer* writer) {
    return static_cast<brivane_json_writer_scope*>(brivane_array_get(&writer->scopes, writer->scopes.count - 1));
}

// The separator from the previous item of the open scope, then the indentation and the key.
void write_value_prefix(brivane_json_writer* writer, const char* key) {
    brivane_json_writer_scope* scope = innermost_scope(writer);
    if (scope) {
        brivane_json_writer_printf(writer, "%s", scope->item_count < 1 ? "\n" : ",\n");
        scope->item_count++;
    }
    if (!key) {
        // Printing an empty string with a width of n gives n blanks, and none at depth 0.
        brivane_json_writer_printf(writer, "%*s", depth_width(writer), "");
    } else if (is_plain(key)) {
        brivane_json_writer_printf(writer, "%*s\"%s\": ", depth_width(writer), "", key);
    } else {
        brivane_json_writer_printf(writer, "%*s\"", depth_width(writer), "");
        write_escaped(writer, key);
        brivane_json_writer_printf(writer, "\": ");
    }
}

void begin_scope(brivane_json_writer* writer, const char* key, int32_t scope_type, const char* bracket) {
    // Comes before the append, so the new scope counts as an item of the one around it and its
    // bracket is indented at the outer depth.
    write_value_prefix(writer, key);
    brivane_json_writer_printf(writer, "%s", bracket);
    brivane_json_writer_scope* scope = static_cast<brivane_json_writer_scope*>(brivane_array_append(&writer->scopes));
    if (scope) {
        scope->item_count = 0;
        scope->scope_type = scope_type;
    }
}

// Pops the innermost scope when it has the type, then writes the closing text at the depth left.
// Reports a missing scope as "node" and another type with `type_check`, on behalf of `function`.
void end_scope(brivane_json_writer* writer, int32_t scope_type, char bracket, const char* type_check,
               const char* function) {
    const brivane_json_writer_scope* node = innermost_scope(writer);
    if (!node) {
        brivane_assert("node", function, __FILE__, __LINE__);  // and closes at depth 0
    } else if (node->scope_type == scope_type) {
        // Popping before the bracket is written lowers the depth by one, which lines the bracket
        // up with the line that opened the scope.
        brivane_array_set_count(&writer->scopes, writer->scopes.count - 1);
    } else {
        brivane_assert(type_check, function, __FILE__, __LINE__);
    }
    brivane_json_writer_printf(writer, "\n%*s%c", depth_width(writer), "", bracket);
}

}  // namespace

void brivane_json_writer_init(brivane_json_writer* writer, FILE* file) {
    BRIVANE_CHECK(writer, );
    brivane_array_init(&writer->scopes, sizeof(brivane_json_writer_scope));
    writer->file = file;
    writer->string = nullptr;
    writer->capacity = 0;
    writer->length = 0;
}

void brivane_json_writer_shutdown(brivane_json_writer* writer) {
    BRIVANE_CHECK(writer, );
    brivane_array_shutdown(&writer->scopes);
    brivane_free(writer->string);
    writer->string = nullptr;
    writer->capacity = 0;
    writer->length = 0;
}

void brivane_json_writer_object_begin(brivane_json_writer* writer, const char* key) {
    BRIVANE_CHECK(writer, );
    begin_scope(writer, key, BRIVANE_JSON_SCOPE_TYPE_OBJECT, "{");
}

void brivane_json_writer_object_end(brivane_json_writer* writer) {
    BRIVANE_CHECK(writer, );
    end_scope(writer, BRIVANE_JSON_SCOPE_TYPE_OBJECT, '}', "node->scope_type == BRIVANE_JSON_SCOPE_TYPE_OBJECT",
              __func__);
}

void brivane_json_writer_array_begin(brivane_json_writer* writer, const char* key) {
    BRIVANE_CHECK(writer, );
    begin_scope(writer, key, BRIVANE_JSON_SCOPE_TYPE_ARRAY, "[");
}

void brivane_json_writer_array_end(brivane_json_writer* writer) {
    BRIVANE_CHECK(writer, );
    end_scope(writer, BRIVANE_JSON_SCOPE_TYPE_ARRAY, ']', "node->scope_type == BRIVANE_JSON_SCOPE_TYPE_ARRAY",
              __func__);
}

void brivane_json_writer_int32(brivane_json_writer* writer, const char* key, int32_t value) {
    BRIVANE_CHECK(writer, );
    write_value_prefix(writer, key);
    brivane_json_writer_printf(writer, "%d", value);
}

void brivane_json_writer_uint64(brivane_json_writer* writer, const char* key, uint64_t value) {
    BRIVANE_CHECK(writer, );
    write_value_prefix(writer, key);
    // The cast fits the argument to %llu, as uint64_t is unsigned long on some platforms.
    brivane_json_writer_printf(writer, "%llu", static_cast<unsigned long long>(value));
}

void brivane_json_writer_string(brivane_json_writer* writer, const char* key, const char* value) {
    BRIVANE_CHECK(writer, );
    // Checked before the prefix, so a NULL value does not leave a key without a value in the
    // output.
    BRIVANE_CHECK(value, );
    write_value_prefix(writer, key);
    if (is_plain(value)) {
        brivane_json_writer_printf(writer, "\"%s\"", value);
        return;
    }
    write_raw(writer, "\"", 1);
    write_escaped(writer, value);
    write_raw(writer, "\"", 1);
}

// The writer keeps ownership. Any further write may move the text, so fetch the pointer again
// after writing. It stays NULL for a writer that goes to a file.
const char* brivane_json_writer_get_string(const brivane_json_writer* writer) {
    BRIVANE_CHECK(writer, nullptr);
    return writer->string;
}

// Adds text as it is, with no escaping, separator or item count; the value functions build on it
// after their prefix.
void brivane_json_writer_printf(brivane_json_writer* writer, const char* format, ...) {
    BRIVANE_CHECK(writer, );
    va_list arguments;
    va_start(arguments, format);
    write_formatted(writer, format, arguments);
    va_end(arguments);
}
