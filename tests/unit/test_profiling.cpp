// The bit-stream profiler and validator: scope trees, pruning after seeks, JSON and trace events,
// and validation of a reader against the writer's profile.
#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "brivane_json.h"
#include "brivane_profiling.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

using brivane_test::AssertCapture;
using brivane_test::CountingAllocator;
using brivane_test::LogCapture;

namespace {

// Equality lets whole lists of events be compared in one EXPECT_EQ. The name includes the bit
// count as the profiler prints it, so sizes are checked along with names.
struct TraceEvent {
    std::string name;
    uint64_t ts;
    uint64_t dur;
    bool operator==(const TraceEvent& other) const {
        return name == other.name && ts == other.ts && dur == other.dur;
    }
};

// Kept in the same namespace as TraceEvent so that GoogleTest finds it by argument-dependent
// lookup and prints readable events when a comparison fails.
std::ostream& operator<<(std::ostream& stream, const TraceEvent& event) {
    return stream << "{" << event.name << ", " << event.ts << ", " << event.dur << "}";
}

// The trace events of a profile, in order.
std::vector<TraceEvent> trace_events(const brivane_bitwriter_profile* profile, uint64_t ts, uint64_t dur) {
    brivane_json_writer json;
    brivane_json_writer_init(&json, nullptr);
    // The profile writes a series of event objects, and the array around them makes the text
    // well-formed JSON.
    brivane_json_writer_array_begin(&json, nullptr);
    brivane_bitwriter_profile_write_tracing(profile, &json, ts, dur);
    brivane_json_writer_array_end(&json);
    // Copied into a string before the writer is shut down, as the text belongs to the writer.
    const std::string text = brivane_json_writer_get_string(&json);
    brivane_json_writer_shutdown(&json);

    std::vector<TraceEvent> events;
    // Fixes the order of the keys as well as pid 1 and the phase X. An event in another layout
    // does not match and goes missing from the result, so a change of format appears in the tests
    // as a shorter list.
    const std::regex event(
        "\"pid\": 1,\\s*\"tid\": -?\\d+,\\s*\"name\": \"([^\"]*)\",\\s*\"ph\": \"X\",\\s*\"ts\": (\\d+),\\s*"
        "\"dur\": (\\d+),\\s*\"args\": \\{\\s*\"bits\": -?\\d+\\s*\\}");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), event); it != std::sregex_iterator(); ++it) {
        events.push_back({(*it)[1], std::stoull((*it)[2]), std::stoull((*it)[3])});
    }
    return events;
}

std::string tree_json(const brivane_bitwriter_profile_node_tree* tree) {
    brivane_json_writer json;
    brivane_json_writer_init(&json, nullptr);
    // The node writes its keys without braces of its own, so the object is opened and closed here.
    // The tree must have a root, since node 0 is read without a check.
    brivane_json_writer_object_begin(&json, nullptr);
    brivane_bitwriter_profile_node_write_json(static_cast<const brivane_bitwriter_profile_node*>(
                                                  brivane_array_get(&tree->nodes, 0)),
                                              &json);
    brivane_json_writer_object_end(&json);
    const std::string text = brivane_json_writer_get_string(&json);
    brivane_json_writer_shutdown(&json);
    return text;
}

// Nodes are numbered in the order their scopes began, with the root at 0. The pointer leads into
// the tree's own array, so look it up again after beginning a scope instead of keeping it.
const brivane_bitwriter_profile_node* node(const brivane_bitwriter_profile_node_tree* tree, int32_t index) {
    return static_cast<const brivane_bitwriter_profile_node*>(brivane_array_get(&tree->nodes, index));
}

// Names of a node's children, in order.
std::vector<std::string> children(const brivane_bitwriter_profile_node_tree* tree, int32_t index) {
    std::vector<std::string> names;
    const brivane_bitwriter_profile_node* parent = node(tree, index);
    for (int32_t i = 0; i < brivane_array_get_count(&parent->children_indices); i++) {
        // The list holds indices into the tree's nodes, not pointers, so each child takes a second
        // lookup.
        const int32_t child = *static_cast<const int32_t*>(brivane_array_get(&parent->children_indices, i));
        names.push_back(node(tree, child)->name ? node(tree, child)->name : "<null>");
    }
    return names;
}

void write_bits(brivane_bitwriter* writer, int count) {
    for (int i = 0; i < count; i++) {
        ASSERT_EQ(brivane_bitwriter_write_bit_1(writer), 1);
    }
}

// A dynamic writer with an attached profile whose root opens at 0.
struct ProfiledWriter {
    brivane_bitwriter writer;
    brivane_bitwriter_profile profile;
    explicit ProfiledWriter(const char* root = "Root", int32_t tid = 3) {
        // The writer must exist before the reset, which attaches the profile to it and opens the
        // root scope at the current position.
        brivane_bitwriter_init_dynamic(&writer, 0);
        brivane_bitwriter_profile_init(&profile);
        brivane_bitwriter_profile_reset(&profile, &writer, root, tid);
    }
    ~ProfiledWriter() {
        // The profile goes first because shutting it down while attached clears the pointer held
        // in the writer.
        brivane_bitwriter_profile_shutdown(&profile);
        brivane_bitwriter_shutdown(&writer);
    }
    void scope(const char* name, int bits) {
        brivane_bitwriter_capture_scope_begin(&writer, name);
        write_bits(&writer, bits);
        brivane_bitwriter_capture_scope_end(&writer);
    }
    const brivane_bitwriter_profile_node_tree* tree() const { return &profile.node_tree; }
};

}  // namespace

TEST(Profiling, ScopesFormATreeAndTraceEventsSplitTheParentsTime) {
    ProfiledWriter profiled;
    EXPECT_EQ(brivane_bitwriter_capture_is_active(&profiled.writer), 1);
    profiled.scope("A", 10);
    profiled.scope("B", 20);
    brivane_bitwriter_profile_finish(&profiled.profile);
    // Finishing closes the root and also detaches the profile, so later writes are no longer
    // captured.
    EXPECT_EQ(brivane_bitwriter_capture_is_active(&profiled.writer), 0);
    EXPECT_EQ(profiled.writer.profile, nullptr);

    EXPECT_EQ(brivane_bitwriter_profile_node_tree_get_size(profiled.tree()), 30u);
    EXPECT_EQ(children(profiled.tree(), 0), (std::vector<std::string>{"A", "B"}));
    // With 30 units for 30 bits, each bit takes one: A covers 100 to 110 and B starts at 110. In
    // the next check 10 units are shared out: A gets 10 * 10 / 30 = 3 and B gets 20 * 10 / 30 = 6,
    // starting at 7 + 3 = 10. Rounding down leaves the last unit of the parent uncovered.
    EXPECT_EQ(trace_events(&profiled.profile, 100, 30),
              (std::vector<TraceEvent>{{"Root (30 bits)", 100, 30}, {"A (10 bits)", 100, 10}, {"B (20 bits)", 110, 20}}));
    // Children get their share of the parent's duration, truncated, laid end to end.
    EXPECT_EQ(trace_events(&profiled.profile, 7, 10),
              (std::vector<TraceEvent>{{"Root (30 bits)", 7, 10}, {"A (10 bits)", 7, 3}, {"B (20 bits)", 10, 6}}));
    EXPECT_NE(tree_json(profiled.tree()).find("\"name\": \"Root\""), std::string::npos);
}

TEST(Profiling, TraceEventsNameOneBitAndSkipEmptyScopes) {
    ProfiledWriter profiled;
    profiled.scope("flag", 1);
    // Begins and ends at the same position, so it covers no bits and must be absent from the
    // events below.
    brivane_bitwriter_capture_scope_begin(&profiled.writer, "empty");
    brivane_bitwriter_capture_scope_end(&profiled.writer);
    brivane_bitwriter_profile_finish(&profiled.profile);
    EXPECT_EQ(trace_events(&profiled.profile, 0, 1), (std::vector<TraceEvent>{{"Root (1 bit)", 0, 1},
                                                                              {"flag (1 bit)", 0, 1}}));

    // A scope of no bits hides its children too.
    brivane_bitwriter_profile_node_tree tree;
    brivane_bitwriter_profile_node_tree_init(&tree);
    brivane_bitwriter_profile_node_tree_reset(&tree, 5, "Empty", 0);
    brivane_bitwriter_profile_node_init(&tree, 5, 0, "Child");
    // The ends are set by hand to get a parent of no bits, 5 to 5, around a child of four, 5 to 9.
    // Ordinary scopes do not end up like this, because closing a parent prunes children that reach
    // past it.
    const_cast<brivane_bitwriter_profile_node*>(node(&tree, 0))->end = 5;
    const_cast<brivane_bitwriter_profile_node*>(node(&tree, 1))->end = 9;
    brivane_json_writer json;
    brivane_json_writer_init(&json, nullptr);
    brivane_bitwriter_profile_node_write_tracing(node(&tree, 0), &json, 0, 10);
    // No text at all means that the writer was never written to, for the child as little as for
    // the parent.
    EXPECT_EQ(brivane_json_writer_get_string(&json), nullptr);
    brivane_json_writer_shutdown(&json);
    brivane_bitwriter_profile_node_tree_shutdown(&tree);
}

// P opens at 30, keep covers 30 to 40 and C covers 40 to 60. After the seek P closes at 45, so C,
// which ends beyond that, is dropped, while keep ends before it and stays.
TEST(Profiling, SeekingBackPrunesScopesWrittenPastTheClose) {
    ProfiledWriter profiled;
    write_bits(&profiled.writer, 30);
    brivane_bitwriter_capture_scope_begin(&profiled.writer, "P");
    profiled.scope("keep", 10);
    profiled.scope("C", 20);  // 40 to 60
    brivane_bitwriter_seek(&profiled.writer, 45);
    brivane_bitwriter_capture_scope_end(&profiled.writer);
    EXPECT_EQ(children(profiled.tree(), 1), (std::vector<std::string>{"keep"}));
    EXPECT_EQ(node(profiled.tree(), 1)->end, 45u);
    // Closing P makes its parent, the root, the active scope again, even though a child was pruned
    // on the way.
    EXPECT_EQ(profiled.tree()->active_node_index, 0);
}

// A covers 0 to 10 and X begins at 10. The seek to 5 makes X close before it began, so it is taken
// out of the root's list instead of being kept with a negative length. A stays, although it ends
// past 5, because the root itself is still open.
TEST(Profiling, ScopeClosedBeforeItsBeginLeavesItsParent) {
    ProfiledWriter profiled;
    profiled.scope("A", 10);
    brivane_bitwriter_capture_scope_begin(&profiled.writer, "X");
    write_bits(&profiled.writer, 10);
    brivane_bitwriter_seek(&profiled.writer, 5);
    brivane_bitwriter_capture_scope_end(&profiled.writer);
    EXPECT_EQ(children(profiled.tree(), 0), (std::vector<std::string>{"A"}));
    EXPECT_EQ(profiled.tree()->active_node_index, 0);

    // A root that closes before its begin has no parent to leave.
    brivane_bitwriter_seek(&profiled.writer, 0);
    brivane_bitwriter_profile_reset(&profiled.profile, &profiled.writer, "Late", 0);
    brivane_bitwriter_profile_finish(&profiled.profile);
    EXPECT_EQ(profiled.tree()->active_node_index, -1);
}

// Sets up a scope that is active but missing from its parent's list. When it is dropped, removing
// simply the last child would take away A, which is a valid scope.
TEST(Profiling, DroppedScopeIsRemovedByItsIndexNotTheLastChild) {
    AssertCapture asserts;
    CountingAllocator allocator;
    brivane_bitwriter_profile_node_tree tree;
    brivane_bitwriter_profile_node_tree_init(&tree);
    // Room for the nodes is reserved up front, so that adding X's node needs no allocation and the
    // count of allowed allocations below applies to its name and the child list.
    brivane_array_set_capacity(&tree.nodes, 8);
    brivane_bitwriter_profile_node_tree_reset(&tree, 0, "Root", 0);
    brivane_bitwriter_profile_node_tree_begin(&tree, "A", 0);
    brivane_bitwriter_profile_node_tree_end(&tree, 10);
    // X's name is copied, but it never reaches the root's child list (the list cannot grow).
    CountingAllocator::fail_after(1);
    brivane_bitwriter_profile_node_tree_begin(&tree, "X", 20);
    // Turns the failures off again before the checks, which allocate strings of their own.
    CountingAllocator::fail_after(-1);
    EXPECT_EQ(children(&tree, 0), (std::vector<std::string>{"A"}));
    // X is node 2 and active although the root does not list it.
    ASSERT_EQ(tree.active_node_index, 2);
    // Ending at 15, before the begin at 20, makes the tree drop X and so takes the path that
    // removes a child from the parent.
    brivane_bitwriter_profile_node_tree_end(&tree, 15);
    EXPECT_EQ(children(&tree, 0), (std::vector<std::string>{"A"}));
    EXPECT_EQ(tree.active_node_index, 0);
    brivane_bitwriter_profile_node_tree_shutdown(&tree);
}

// A scope whose name could not be copied still counts its bits. Trace events give it a placeholder
// name and JSON leaves the key out, so a null name is never handed on as text.
TEST(Profiling, NameThatFailedToCopyIsNeverPrinted) {
    CountingAllocator allocator;
    AssertCapture asserts;
    brivane_bitwriter writer;
    brivane_bitwriter_init_dynamic(&writer, 256);
    brivane_bitwriter_profile profile;
    brivane_bitwriter_profile_init(&profile);
    // Reserves the nodes, as in the test above, to keep the allocation failure away from the node
    // itself.
    brivane_array_set_capacity(&profile.node_tree.nodes, 8);
    brivane_bitwriter_profile_reset(&profile, &writer, "Root", 0);
    // Room for the child's index, so that only the name copy fails.
    brivane_array_set_capacity(&const_cast<brivane_bitwriter_profile_node*>(node(&profile.node_tree, 0))->children_indices,
                               4);
    // The very next allocation fails, which here is the copy of "lost".
    CountingAllocator::fail_after(0);
    brivane_bitwriter_capture_scope_begin(&writer, "lost");
    CountingAllocator::fail_after(-1);
    write_bits(&writer, 4);
    brivane_bitwriter_capture_scope_end(&writer);
    brivane_bitwriter_profile_finish(&profile);
    EXPECT_EQ(node(&profile.node_tree, 1)->name, nullptr);
    EXPECT_EQ(trace_events(&profile, 0, 4),
              (std::vector<TraceEvent>{{"Root (4 bits)", 0, 4}, {"(unnamed) (4 bits)", 0, 4}}));
    // The JSON of that node has no name at all: only the root's.
    const std::string json = tree_json(&profile.node_tree);
    // The first and last occurrence are the same, so the key appears once. The check after it
    // makes sure the nameless child was really visited and not simply absent.
    EXPECT_EQ(json.find("\"name\""), json.rfind("\"name\"")) << json;
    EXPECT_NE(json.find("\"children\""), std::string::npos) << json;
    brivane_bitwriter_profile_shutdown(&profile);
    brivane_bitwriter_shutdown(&writer);
}

// Finishing with scopes still open must leave a usable tree: the root, outer and inner all end at
// the current position, 3, and the two open scopes together give one log line.
TEST(Profiling, UnbalancedScopesAreLoggedAndClosed) {
    LogCapture log;
    ProfiledWriter profiled;
    brivane_bitwriter_capture_scope_begin(&profiled.writer, "outer");
    brivane_bitwriter_capture_scope_begin(&profiled.writer, "inner");
    write_bits(&profiled.writer, 3);
    brivane_bitwriter_profile_finish(&profiled.profile);
    EXPECT_EQ(LogCapture::count("Not all capture scopes closed"), 1);
    EXPECT_EQ(LogCapture::lines()[0].level, BRIVANE_LOG_LEVEL_ERROR);
    for (int32_t i = 0; i < 3; i++) {
        EXPECT_EQ(node(profiled.tree(), i)->end, 3u) << i;
    }
    // -1 means that no scope is open, not even the root.
    EXPECT_EQ(profiled.tree()->active_node_index, -1);

    brivane_bitwriter_profile_reset(&profiled.profile, &profiled.writer, "Root", 0);
    // The reset leaves just the root open, so this first end closes it. The second end has nothing
    // left to match and is the one logged.
    brivane_bitwriter_capture_scope_end(&profiled.writer);
    brivane_bitwriter_capture_scope_end(&profiled.writer);
    EXPECT_EQ(LogCapture::count("Capture scope end encountered without matching begin"), 1);
}

TEST(Profiling, AttachingAndDetaching) {
    AssertCapture asserts;
    brivane_bitwriter writer;
    brivane_bitwriter_init_dynamic(&writer, 0);
    // Without a profile the scope calls do nothing.
    brivane_bitwriter_capture_scope_begin(&writer, "nothing");
    brivane_bitwriter_capture_scope_end(&writer);
    EXPECT_EQ(AssertCapture::count(), 0u);

    brivane_bitwriter_profile first;
    brivane_bitwriter_profile second;
    brivane_bitwriter_profile_init(&first);
    brivane_bitwriter_profile_init(&second);
    brivane_bitwriter_profile_reset(&first, &writer, "First", 1);
    brivane_bitwriter_profile_reset(&second, &writer, "Second", 2);
    // Attaching to a writer that already has a profile is reported, but it goes ahead, and the
    // newer profile takes the writer over.
    ASSERT_EQ(AssertCapture::count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "!bitwriter->profile");
    EXPECT_EQ(writer.profile, &second);
    // The first profile lets go without taking the writer from the second.
    brivane_bitwriter_profile_reset(&first, nullptr, nullptr, 0);
    // The first profile still refers to the writer, so its release has to compare the writer's
    // pointer with itself before clearing it. Otherwise the second profile would be cut off here.
    EXPECT_EQ(writer.profile, &second);
    EXPECT_EQ(brivane_array_get_count(&first.node_tree.nodes), 0);
    // A profile shut down while attached lets go of its writer.
    brivane_bitwriter_profile_shutdown(&second);
    EXPECT_EQ(writer.profile, nullptr);
    brivane_bitwriter_profile_shutdown(&first);

    brivane_bitwriter_profile_begin(nullptr, "x");
    // The first profile has been shut down and has no writer, so the call stops at that check and
    // touches nothing else.
    brivane_bitwriter_profile_end(&first);
    ASSERT_EQ(AssertCapture::count(), 3u);
    EXPECT_EQ(AssertCapture::reports()[1].expression, "bitwriter_profile");
    EXPECT_EQ(AssertCapture::reports()[2].expression, "bitwriter_profile->bitwriter");
    brivane_bitwriter_shutdown(&writer);
}

TEST(Profiling, JsonOfALeafHasNoChildrenKey) {
    ProfiledWriter profiled("Leaf");
    write_bits(&profiled.writer, 2);
    brivane_bitwriter_profile_finish(&profiled.profile);
    // Compared in full to fix the keys, their order and the indentation. The positions are in
    // bits.
    EXPECT_EQ(tree_json(profiled.tree()), "{\n  \"name\": \"Leaf\",\n  \"begin\": 0,\n  \"end\": 2\n}");
}

// ---- Validation ----

namespace {

// A message of a header (8 bits) and a body (12 bits), written under a profile.
struct ValidationFixture {
    // Declared first so that it is destroyed last: the reader works on the writer's data and the
    // validator compares with the profile.
    ProfiledWriter profiled{"Update", 4};
    brivane_bitreader reader;
    brivane_bitwriter_profile_validator validator;
    ValidationFixture() {
        profiled.scope("header", 8);
        profiled.scope("body", 12);
        // Finished before the flush, so the root ends at the 20 bits written. The flush is then
        // needed to bring the last bits into the buffer given to the reader.
        brivane_bitwriter_profile_finish(&profiled.profile);
        brivane_bitwriter_flush(&profiled.writer);
        brivane_bitreader_init(&reader, brivane_bitwriter_get_data(&profiled.writer),
                               brivane_bitwriter_get_length(&profiled.writer));
        brivane_bitwriter_profile_validator_init(&validator);
        brivane_bitwriter_profile_validator_reset(&validator, &reader, &profiled.profile);
    }
    // Runs before the members are destroyed, so the validator lets go while the profile and the
    // reader still exist.
    ~ValidationFixture() { brivane_bitwriter_profile_validator_shutdown(&validator); }
    void skip(int bits) {
        for (int i = 0; i < bits; i++) {
            int bit;
            ASSERT_EQ(brivane_bitreader_read_bit(&reader, &bit), 1);
        }
    }
    // Goes through the reader, which passes the scope on to its validator when it has one. After a
    // mismatch has detached the validator, the bits are still read but not compared.
    void scope(const char* name, int bits) {
        brivane_bitreader_validation_scope_begin(&reader, name);
        skip(bits);
        brivane_bitreader_validation_scope_end(&reader);
    }
};

}  // namespace

// Uses both routes into the validator: direct calls, whose result of 1 means a match, and the
// reader's capture scopes. They can be mixed because they feed the same tree.
TEST(Validation, ReaderThatFollowsTheWriterMatches) {
    LogCapture log;
    ValidationFixture fixture;
    EXPECT_EQ(brivane_bitreader_validation_is_active(&fixture.reader), 1);
    EXPECT_EQ(brivane_bitreader_capture_is_active(&fixture.reader), 1);
    EXPECT_EQ(brivane_bitwriter_profile_validator_begin(&fixture.validator, "header"), 1);
    fixture.skip(8);
    EXPECT_EQ(brivane_bitwriter_profile_validator_end(&fixture.validator), 1);
    brivane_bitreader_capture_scope_begin(&fixture.reader, "body");
    fixture.skip(12);
    brivane_bitreader_capture_scope_end(&fixture.reader);
    EXPECT_TRUE(LogCapture::lines().empty());
    // The thread id comes from the writer's profile, which the fixture created with 4.
    EXPECT_EQ(fixture.validator.node_tree.tid, 4);
    EXPECT_EQ(children(&fixture.validator.node_tree, 0), (std::vector<std::string>{"header", "body"}));
    // A reader that matched keeps its validator, whereas a mismatch would have removed it.
    EXPECT_EQ(fixture.reader.validator, &fixture.validator);
}

TEST(Validation, FirstMismatchLogsOnceWithBothTreesAndDetaches) {
    struct Case {
        const char* what;
        std::function<void(ValidationFixture&)> read;
        std::string error;
    };
    // The writer's header covers 0 to 8 and its body 8 to 20. The late start reads header and one
    // more bit, so body begins at 9. The early end reads 7 bits of 8. The extra scope begins at
    // 20, where the writer has no further scope and the root should end.
    const Case cases[] = {
        {"another name", [](ValidationFixture& f) { f.scope("footer", 8); },
         "Validation failed! Expected scope header does not match read scope footer"},
        {"a late start",
         [](ValidationFixture& f) {
             f.scope("header", 8);
             f.skip(1);
             f.scope("body", 11);
         },
         "Validation failed! Reading for scope body expected to start at offset 8 but started at 9"},
        {"an early end", [](ValidationFixture& f) { f.scope("header", 7); },
         "Validation failed! Reading for scope header expected to end at offset 8 but ended at 7"},
        {"one scope too many",
         [](ValidationFixture& f) {
             f.scope("header", 8);
             f.scope("body", 12);
             f.scope("extra", 0);
         },
         "Validation failed! Expected scope Update to end at offset 20 but reader began scope extra at offset 20 "
         "instead"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        ValidationFixture fixture;
        c.read(fixture);
        // Later scopes are no longer compared.
        fixture.scope("after", 0);
        // The error, the writer's tree and the reader's tree. If the scope after the mismatch were
        // still compared, there would be more lines.
        ASSERT_EQ(LogCapture::lines().size(), 3u) << c.what;
        EXPECT_EQ(LogCapture::lines()[0].text, c.error) << c.what;
        EXPECT_EQ(LogCapture::lines()[0].level, BRIVANE_LOG_LEVEL_ERROR);
        // rfind with position 0 can match at the very start alone, so this tests for a prefix and
        // leaves the rest of the tree open.
        EXPECT_EQ(LogCapture::lines()[1].text.rfind("Bitwriter:\n{\n  \"name\": \"Update\"", 0), 0u) << c.what;
        // The reader's root has its own fixed name, so the names of the two roots are not compared
        // with each other.
        EXPECT_EQ(LogCapture::lines()[2].text.rfind("Bitreader:\n{\n  \"name\": \"Validation\"", 0), 0u) << c.what;
        EXPECT_EQ(LogCapture::lines()[1].level, BRIVANE_LOG_LEVEL_INFO);
        EXPECT_EQ(fixture.reader.validator, nullptr) << c.what;
        EXPECT_EQ(brivane_bitreader_validation_is_active(&fixture.reader), 0);
    }
}

// Without a profile there is nothing to compare with, so the reset releases the reader that the
// fixture had attached and empties the tree, even though a reader is passed in.
TEST(Validation, ResetWithoutAProfileComparesNothing) {
    AssertCapture asserts;
    ValidationFixture fixture;
    brivane_bitwriter_profile_validator_reset(&fixture.validator, &fixture.reader, nullptr);
    EXPECT_EQ(fixture.reader.validator, nullptr);
    EXPECT_EQ(brivane_array_get_count(&fixture.validator.node_tree.nodes), 0);
    // The call returns 0, as for a mismatch, and reports the absent reader. Asking for the log
    // then reports the absent profile, which gives the two reports below.
    EXPECT_EQ(brivane_bitwriter_profile_validator_begin(&fixture.validator, "header"), 0);
    brivane_bitwriter_profile_validator_log(&fixture.validator);
    ASSERT_EQ(AssertCapture::count(), 2u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "bitwriter_profile_validator->bitreader");
    EXPECT_EQ(AssertCapture::reports()[1].expression, "bitwriter_profile_validator->profile");
}
