/*
 * Tests a JSON writer that appends text to a growing buffer in memory or sends it to a FILE. Begin
 * and end calls push and pop a stack of scopes, which decides the indentation and the commas;
 * array elements are written with a null key. The in-memory tests go through Json, which shuts its
 * writer down on leaving the scope, and compare exact text. CountingAllocator drives the buffer
 * growth and failure cases, and AssertCapture collects the reports for misuse.
 */
#include "brivane_json.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <functional>
#include <string>

using brivane_test::AssertCapture;
using brivane_test::CountingAllocator;

namespace {

// A writer into memory for the duration of a test.
struct Json {
    brivane_json_writer writer;
    Json() { brivane_json_writer_init(&writer, nullptr); }
    ~Json() { brivane_json_writer_shutdown(&writer); }
    // The writer returns null before anything is written, and a std::string must not be built from
    // null.
    std::string text() const {
        const char* s = brivane_json_writer_get_string(&writer);
        return s ? s : "";
    }
};

// Closes every scope it opens, so callers can go on writing at the top level. Used for memory and
// file output alike, which makes the two texts comparable.
void write_example(brivane_json_writer* w) {
    brivane_json_writer_object_begin(w, nullptr);
    brivane_json_writer_int32(w, "a", 1);
    brivane_json_writer_array_begin(w, "b");
    brivane_json_writer_int32(w, nullptr, 2);
    brivane_json_writer_int32(w, nullptr, 3);
    brivane_json_writer_array_end(w);
    brivane_json_writer_object_end(w);
}

}  // namespace

TEST(Json, ExampleLayoutByteForByte) {
    Json j;
    write_example(&j.writer);
    // Two spaces per open scope, a comma only between items, and no newline after the final
    // bracket.
    EXPECT_EQ(j.text(), "{\n  \"a\": 1,\n  \"b\": [\n    2,\n    3\n  ]\n}");
    EXPECT_EQ(j.writer.length, j.text().size());
    EXPECT_EQ(j.writer.scopes.count, 0);
}

TEST(Json, LayoutCases) {
    struct Case {
        const char* name;
        std::function<void(brivane_json_writer*)> write;
        std::string expected;
    };
    // An empty scope still puts its closing bracket on a new line. At the top level nothing
    // separates values, so 1, -2 and "x" run together as 1-2"x". The integer cases use the
    // extremes, where a wrong sign or width would show.
    const Case cases[] = {
        {"keyed object at the top level",
         [](brivane_json_writer* w) {
             brivane_json_writer_object_begin(w, "k");
             brivane_json_writer_object_end(w);
         },
         "\"k\": {\n}"},
        {"top-level values follow each other directly",
         [](brivane_json_writer* w) {
             brivane_json_writer_int32(w, nullptr, 1);
             brivane_json_writer_int32(w, nullptr, -2);
             brivane_json_writer_string(w, nullptr, "x");
         },
         "1-2\"x\""},
        {"empty scopes inside a scope",
         [](brivane_json_writer* w) {
             brivane_json_writer_array_begin(w, nullptr);
             brivane_json_writer_object_begin(w, nullptr);
             brivane_json_writer_object_end(w);
             brivane_json_writer_array_begin(w, nullptr);
             brivane_json_writer_array_end(w);
             brivane_json_writer_array_end(w);
         },
         "[\n  {\n  },\n  [\n  ]\n]"},
        {"every value type",
         [](brivane_json_writer* w) {
             brivane_json_writer_object_begin(w, nullptr);
             brivane_json_writer_uint64(w, "u", UINT64_MAX);
             brivane_json_writer_int32(w, "i", INT32_MIN);
             brivane_json_writer_string(w, "s", "");
             brivane_json_writer_object_end(w);
         },
         "{\n  \"u\": 18446744073709551615,\n  \"i\": -2147483648,\n  \"s\": \"\"\n}"},
    };
    for (const Case& c : cases) {
        Json j;
        c.write(&j.writer);
        EXPECT_EQ(j.text(), c.expected) << c.name;
    }
}

TEST(Json, KeysAndStringsAreEscaped) {
    struct Case {
        const char* text;
        const char* escaped;
    };
    const Case cases[] = {
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\games\\", "C:\\\\games\\\\"},
        {"a\nb\tc\rd\be\ff", "a\\nb\\tc\\rd\\be\\ff"},
        {"\x01\x1f" "end", "\\u0001\\u001fend"},
        {"\"", "\\\""},
        // Bytes from 0x7F up are written as they are.
        {"caf\xc3\xa9\x7f", "caf\xc3\xa9\x7f"},
    };
    for (const Case& c : cases) {
        Json j;
        brivane_json_writer_object_begin(&j.writer, nullptr);
        // The same text serves as key and value, so both must be escaped alike.
        brivane_json_writer_string(&j.writer, c.text, c.text);
        brivane_json_writer_object_end(&j.writer);
        EXPECT_EQ(j.text(), std::string("{\n  \"") + c.escaped + "\": \"" + c.escaped + "\"\n}") << c.text;
    }
}

TEST(Json, FileReceivesTheSameText) {
    // tmpfile opens in binary mode, so newlines are stored as written and the bytes can be
    // compared; the file disappears when closed.
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    brivane_json_writer writer;
    brivane_json_writer_init(&writer, file);
    write_example(&writer);
    brivane_json_writer_string(&writer, "q\"", "line\n");
    // With a file there is no text in memory to return.
    EXPECT_EQ(brivane_json_writer_get_string(&writer), nullptr);
    // Shutdown leaves the file open: it belongs to the caller, who still reads and closes it
    // below.
    brivane_json_writer_shutdown(&writer);

    Json j;
    write_example(&j.writer);
    brivane_json_writer_string(&j.writer, "q\"", "line\n");

    // The position after the last write is the byte count, so it must be taken before the rewind.
    std::string written(static_cast<size_t>(ftell(file)), '\0');
    rewind(file);
    ASSERT_EQ(fread(&written[0], 1, written.size(), file), written.size());
    fclose(file);
    EXPECT_EQ(written, j.text());
}

TEST(Json, TextGrowsByHalfItsCapacity) {
    CountingAllocator allocator;
    Json j;
    EXPECT_EQ(brivane_json_writer_get_string(&j.writer), nullptr);
    brivane_json_writer_printf(&j.writer, "%s", "0123456789");
    // Ten characters and the terminating zero.
    EXPECT_EQ(j.writer.capacity, 11u);
    brivane_json_writer_printf(&j.writer, "%d", 42);
    // 13 bytes are needed; 11 plus half of it, rounded down, gives 16, which is enough.
    EXPECT_EQ(j.writer.capacity, 16u);
    brivane_json_writer_printf(&j.writer, "%s", "abc");
    // 15 characters and the zero fill the 16 bytes exactly, so no third allocation follows.
    EXPECT_EQ(j.writer.capacity, 16u);
    EXPECT_EQ(j.text(), "012345678942abc");
    EXPECT_EQ(CountingAllocator::state().sizes, (std::vector<uint64_t>{11, 16}));
}

TEST(Json, FailedGrowthKeepsTheText) {
    AssertCapture asserts;
    CountingAllocator allocator;
    Json j;
    brivane_json_writer_object_begin(&j.writer, nullptr);
    brivane_json_writer_int32(&j.writer, "a", 1);
    const std::string before = j.text();
    // Set only after some text exists, so that the failure hits a growing buffer and not the first
    // allocation.
    CountingAllocator::fail_after(0);
    brivane_json_writer_string(&j.writer, "long", std::string(200, 'x').c_str());
    // Only the beginning is compared: parts of the new item that still fit may have been added
    // after it.
    EXPECT_EQ(j.text().substr(0, before.size()), before);
    EXPECT_LE(j.writer.length, j.writer.capacity);
    ASSERT_GE(AssertCapture::count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "new_string");

    CountingAllocator::fail_after(-1);
    brivane_json_writer_printf(&j.writer, "%s", "!");
    // The failure is not permanent; once memory is available the writer appends again.
    EXPECT_EQ(j.text().back(), '!');
}

TEST(Json, MismatchedAndExtraClosingCallsAreReportedAndStillWritten) {
    AssertCapture asserts;
    Json j;
    brivane_json_writer_array_begin(&j.writer, nullptr);
    brivane_json_writer_object_end(&j.writer);
    ASSERT_EQ(AssertCapture::count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "node->scope_type == BRIVANE_JSON_SCOPE_TYPE_OBJECT");
    EXPECT_EQ(AssertCapture::reports()[0].function, "brivane_json_writer_object_end");
    // The mismatched end writes its bracket but does not pop, so the array is still open and the
    // right end call can close it.
    EXPECT_EQ(j.writer.scopes.count, 1);
    brivane_json_writer_array_end(&j.writer);
    brivane_json_writer_array_end(&j.writer);
    ASSERT_EQ(AssertCapture::count(), 2u);
    // The second array end finds no open scope. It is reported too, yet its bracket is written,
    // which accounts for the last line of the text.
    EXPECT_EQ(AssertCapture::reports()[1].expression, "node");
    EXPECT_EQ(j.text(), "[\n  }\n]\n]");

    // The list is shared by all captures, so it is emptied before the opposite mismatch is tested.
    AssertCapture::reports().clear();
    Json k;
    brivane_json_writer_object_begin(&k.writer, nullptr);
    brivane_json_writer_array_end(&k.writer);
    ASSERT_EQ(AssertCapture::count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "node->scope_type == BRIVANE_JSON_SCOPE_TYPE_ARRAY");
}

TEST(Json, NullWriterAndNullStringAreReported) {
    AssertCapture asserts;
    brivane_json_writer_object_begin(nullptr, "k");
    brivane_json_writer_int32(nullptr, "k", 1);
    brivane_json_writer_printf(nullptr, "%d", 1);
    EXPECT_EQ(brivane_json_writer_get_string(nullptr), nullptr);
    // Each of the four calls reports once and returns without using the writer.
    ASSERT_EQ(AssertCapture::count(), 4u);
    EXPECT_EQ(AssertCapture::reports()[3].expression, "writer");

    AssertCapture::reports().clear();
    Json j;
    brivane_json_writer_array_begin(&j.writer, nullptr);
    brivane_json_writer_string(&j.writer, nullptr, nullptr);
    ASSERT_EQ(AssertCapture::count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "value");
    // The value is checked before any output, so not even the newline and indentation of the item
    // appear.
    EXPECT_EQ(j.text(), "[");
    EXPECT_EQ(j.writer.scopes.count, 1);
}

TEST(Json, ShutdownFreesEverything) {
    CountingAllocator allocator;
    {
        Json j;
        write_example(&j.writer);
        // Shows that there is something to free; the inner block then ends the writer before the
        // final count.
        EXPECT_GE(CountingAllocator::live_blocks(), 2u);
    }
    EXPECT_EQ(CountingAllocator::live_blocks(), 0u);
}
