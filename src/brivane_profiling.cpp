// The bit-stream profiler and validator (see brivane_profiling.h).
//
// Output formats:
//
//   tree JSON     {"name": text, "begin": int32, "end": int32, "children": [{...}, ...]}
//                 "name" is left out when the node has none, "children" when it has no children;
//                 positions are the low 32 bits.
//   trace event   {"pid": 1, "tid": tid, "name": "<name> (<n> bit|bits)", "ph": "X", "ts": uint64,
//                  "dur": uint64, "args": {"bits": n}}
//                 one per node of n = end - begin != 0 bits, as siblings in the caller's array; a
//                 node's children follow it, laid end to end from its ts, each given its share of
//                 the parent's dur in proportion to its bits.
#include "brivane_profiling.h"

#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "brivane_log.h"

#include <stdio.h>
#include <string.h>

namespace {

// Trace event names are cut to this many characters.
constexpr int kMaxTraceNameLength = 255;
// Stands in for a node without a name (none given, or its copy failed) wherever text is printed.
const char* const kUnnamed = "(unnamed)";
// Labels the root of the reader's tree in the logged JSON. It is never compared with the root name
// of the profile, because validation starts with the root's children.
const char* const kValidationRootName = "Validation";

using Node = brivane_bitwriter_profile_node;
using Tree = brivane_bitwriter_profile_node_tree;

// A null pointer must not reach a %s, so names on their way to a log line or to snprintf go
// through here first. The JSON form of a node leaves the key out instead.
const char* printable(const char* name) { return name ? name : kUnnamed; }

// The pointer aims into the array's storage, so an append to the same tree may invalidate it.
// Callers have to allow for a null result, for instance when a root's parent_index of -1 is looked
// up.
Node* node_at(const Tree* tree, int32_t index) { return static_cast<Node*>(brivane_array_get(&tree->nodes, index)); }

// The node named by a child index, reporting an index outside the tree.
const Node* child_at(const Tree* tree, const int32_t* child_node_index) {
    // child_index_at may hand over null, so the pointer is tested before it is read. A failed
    // check returns null, and the JSON and tracing writers then skip that child and go on with the
    // next.
    BRIVANE_CHECK(child_node_index, nullptr);
    BRIVANE_CHECK(*child_node_index >= 0, nullptr);
    const int32_t num_nodes = brivane_array_get_count(&tree->nodes);
    BRIVANE_CHECK(*child_node_index < num_nodes, nullptr);
    const Node* child_node = node_at(tree, *child_node_index);
    BRIVANE_CHECK(child_node, nullptr);
    return child_node;
}

int32_t child_count(const Node* node) { return brivane_array_get_count(&node->children_indices); }

// Yields an index into the tree's node array rather than a node, since indices stay valid when an
// append moves the nodes.
const int32_t* child_index_at(const Node* node, int32_t i) {
    return static_cast<const int32_t*>(brivane_array_get(&node->children_indices, i));
}

// Each node owns two allocations, its name and its list of children. Both must be released before
// the count drops to 0, because their pointers are out of reach afterwards.
void discard_nodes(Tree* tree) {
    const int32_t count = brivane_array_get_count(&tree->nodes);
    for (int32_t i = 0; i < count; i++) {
        Node* node = node_at(tree, i);
        brivane_array_shutdown(&node->children_indices);
        brivane_free(node->name);
        node->name = nullptr;
    }
    brivane_array_set_count(&tree->nodes, 0);
}

// Nodes keep their own copy, so a caller may pass a name that lives no longer than the call. Null
// means no name or no memory, and the node is kept in both cases.
char* copy_name(const char* name) {
    if (!name) {
        return nullptr;
    }
    // The extra byte holds the terminating zero, which memcpy brings along: "move" takes 5 bytes.
    const size_t bytes = strlen(name) + 1;
    char* copy = static_cast<char*>(brivane_alloc(bytes));
    if (copy) {
        memcpy(copy, name, bytes);
    }
    return copy;
}

// Rule of a scope that closes: the active node closes at `position`.
void end_active(Tree* tree, uint64_t position) {
    // Each call moves active_node_index to the parent, or to -1 when the node is not found. A
    // parent is stored before its children and so has a lower index, which is why a loop that
    // calls this until the index is negative comes to an end.
    const int32_t node_index = tree->active_node_index;
    Node* node = node_at(tree, node_index);
    if (!node) {
        tree->active_node_index = -1;
        return;
    }
    // The parent becomes active before any pruning, so the scope counts as closed on every path
    // below, even when it is dropped.
    tree->active_node_index = node->parent_index;
    node->end = position;
    // Example: a scope opened at 10 has children 10 to 20 and 20 to 40, then the writer seeks back
    // to 30 and closes it. Its end becomes 30, the second child is removed because 40 > 30, and
    // the first stays. A child that ends exactly at the close stays too. Only the index leaves the
    // list; the node remains in the tree's array until the next reset or shutdown.
    if (position >= node->begin) {
        // Children that end past the close were written before the writer went back over them.
        for (int32_t i = child_count(node) - 1; i >= 0; i--) {
            const int32_t* child_index = child_index_at(node, i);
            const Node* child = child_index ? node_at(tree, *child_index) : nullptr;
            if (!child || child->end > node->end) {
                // Walking from the last entry to the first means that a removal cannot shift an
                // entry still to be visited.
                brivane_array_remove_at_index(&node->children_indices, i);
            }
        }
        return;
    }
    // The writer went back before the scope even began: the scope leaves its parent's children.
    Node* parent_node = node_at(tree, node->parent_index);
    // The root has parent_index -1 and no list to leave.
    if (!parent_node) {
        return;
    }
    // The search starts at the back because no sibling can be added while this scope is open, so
    // its index was the last one appended.
    for (int32_t i = child_count(parent_node) - 1; i >= 0; i--) {
        const int32_t* child_index = child_index_at(parent_node, i);
        if (child_index && *child_index == node_index) {
            brivane_array_remove_at_index(&parent_node->children_indices, i);
            return;
        }
    }
}

// The expected tree's root, written as one object.
void log_tree(const char* format, const Tree* tree) {
    // The format must take exactly one %s, which receives the whole JSON text. The object is
    // opened here because the node writer only adds keys to an open one; a tree without a root is
    // therefore logged as an empty object.
    brivane_json_writer json_writer;
    brivane_json_writer_init(&json_writer, nullptr);
    brivane_json_writer_object_begin(&json_writer, nullptr);
    const Node* root_node = node_at(tree, 0);
    if (root_node) {
        brivane_bitwriter_profile_node_write_json(root_node, &json_writer);
    }
    brivane_json_writer_object_end(&json_writer);
    // The text comes from the writer, so it is logged before the writer is shut down.
    const char* text = brivane_json_writer_get_string(&json_writer);
    brivane_log(BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE, format, text ? text : "");
    brivane_json_writer_shutdown(&json_writer);
}

// The innermost cursor tells which child of the expected scope the reader should open next. With
// no cursors the index asked for is -1, and the caller checks the result for null. The pointer
// must not be used after push_cursor, whose append may move the array.
int32_t* top_cursor(brivane_bitwriter_profile_validator* validator) {
    return static_cast<int32_t*>(
        brivane_array_get(&validator->child_cursors, brivane_array_get_count(&validator->child_cursors) - 1));
}

// A scope just entered has had none of its children read, so its cursor starts at 0.
void push_cursor(brivane_bitwriter_profile_validator* validator) {
    int32_t* cursor = static_cast<int32_t*>(brivane_array_append(&validator->child_cursors));
    if (cursor) {
        *cursor = 0;
    }
}

// Cuts the link in both directions. The writer's pointer is cleared only while it still names this
// profile, so a writer that has since been given to another profile keeps that one. On a detached
// profile this does nothing.
void detach_writer(brivane_bitwriter_profile* profile) {
    if (profile->bitwriter && profile->bitwriter->profile == profile) {
        profile->bitwriter->profile = nullptr;
    }
    profile->bitwriter = nullptr;
}

// Same rule as detach_writer. A validator's reset puts itself into the reader whatever was there
// before, so the earlier validator may find another one in its place and must leave it alone.
void detach_reader(brivane_bitwriter_profile_validator* validator) {
    if (validator->bitreader && validator->bitreader->validator == validator) {
        validator->bitreader->validator = nullptr;
    }
    validator->bitreader = nullptr;
}

}  // namespace

// ---- Node trees ----

void brivane_bitwriter_profile_node_tree_init(brivane_bitwriter_profile_node_tree* node_tree) {
    BRIVANE_CHECK(node_tree, );
    brivane_array_init(&node_tree->nodes, sizeof(brivane_bitwriter_profile_node));
    // No scope can open until a reset with a root name, since begin insists on an active node.
    node_tree->active_node_index = -1;
    node_tree->tid = 0;
}

int32_t brivane_bitwriter_profile_node_init(brivane_bitwriter_profile_node_tree* node_tree, uint64_t position,
                                            int32_t parent, const char* name) {
    BRIVANE_CHECK(node_tree, -1);
    // Taken before the append, the count is the index the new node will get.
    const int32_t index = brivane_array_get_count(&node_tree->nodes);
    Node* node = static_cast<Node*>(brivane_array_append(&node_tree->nodes));
    if (!node) {
        return -1;
    }
    // Writing a node looks up its children through this pointer, so the tree must stay at the same
    // address while it holds nodes. A copy of the struct would have nodes that still point to the
    // first one.
    node->tree = node_tree;
    brivane_array_init(&node->children_indices, sizeof(int32_t));
    node->name = copy_name(name);
    node->begin = position;
    node->end = 0;
    node->parent_index = parent;
    // Looked up after the append, which may have moved the nodes.
    Node* parent_node = parent >= 0 ? node_at(node_tree, parent) : nullptr;
    // The root passes -1 and is listed nowhere. Other nodes are listed with their parent in the
    // order they open, and the validator's cursors rely on that order.
    if (parent_node) {
        int32_t* child_index = static_cast<int32_t*>(brivane_array_append(&parent_node->children_indices));
        if (child_index) {
            *child_index = index;
        }
    }
    return index;
}

void brivane_bitwriter_profile_node_tree_reset(brivane_bitwriter_profile_node_tree* node_tree, uint64_t position,
                                               const char* root_name, int32_t tid) {
    BRIVANE_CHECK(node_tree, );
    // The old nodes go first so that the new root lands at index 0, where size, tracing, logging
    // and the validator look for it.
    discard_nodes(node_tree);
    node_tree->tid = tid;
    node_tree->active_node_index = -1;
    // Without a root name the tree stays empty, and a later begin is turned away by its check on
    // the active node.
    if (root_name) {
        node_tree->active_node_index = brivane_bitwriter_profile_node_init(node_tree, position, -1, root_name);
    }
}

void brivane_bitwriter_profile_node_tree_shutdown(brivane_bitwriter_profile_node_tree* node_tree) {
    BRIVANE_CHECK(node_tree, );
    discard_nodes(node_tree);
    brivane_array_shutdown(&node_tree->nodes);
    node_tree->active_node_index = -1;
    node_tree->tid = 0;
}

void brivane_bitwriter_profile_node_tree_begin(brivane_bitwriter_profile_node_tree* node_tree, const char* name,
                                               uint64_t position) {
    BRIVANE_CHECK(node_tree, );
    // Requiring an active scope keeps the tree to a single root: a parentless node comes only from
    // a reset.
    BRIVANE_CHECK(node_tree->active_node_index >= 0, );
    const int32_t index = brivane_bitwriter_profile_node_init(node_tree, position, node_tree->active_node_index, name);
    if (index >= 0) {
        node_tree->active_node_index = index;
    }
}

void brivane_bitwriter_profile_node_tree_end(brivane_bitwriter_profile_node_tree* node_tree, uint64_t position) {
    BRIVANE_CHECK(node_tree, );
    // An unmatched end is logged and leaves the tree as it is.
    if (node_tree->active_node_index < 0) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Capture scope end encountered without matching begin");
        return;
    }
    end_active(node_tree, position);
}

void brivane_bitwriter_profile_node_tree_finish(brivane_bitwriter_profile_node_tree* node_tree, uint64_t position) {
    BRIVANE_CHECK(node_tree, );
    // With balanced scopes only the root is still open, and this closes it. With root, outer and
    // inner open, it closes inner, finds outer active, logs one error, and the loop closes outer
    // and the root at the same position.
    brivane_bitwriter_profile_node_tree_end(node_tree, position);
    if (node_tree->active_node_index >= 0) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Not all capture scopes closed");
        while (node_tree->active_node_index >= 0) {
            end_active(node_tree, position);
        }
    }
}

uint64_t brivane_bitwriter_profile_node_tree_get_size(const brivane_bitwriter_profile_node_tree* node_tree) {
    BRIVANE_CHECK(node_tree, 0);
    const Node* root_node = node_at(node_tree, 0);
    // Meaningful only once the root has closed, because an open node still has end 0. The root
    // need not begin at 0: one that runs from 16 to 56 gives 40 bits.
    return root_node ? root_node->end - root_node->begin : 0;
}

void brivane_bitwriter_profile_node_write_json(const brivane_bitwriter_profile_node* node,
                                               brivane_json_writer* json_writer) {
    BRIVANE_CHECK(node, );
    BRIVANE_CHECK(node->tree, );
    BRIVANE_CHECK(json_writer, );
    if (node->name) {
        brivane_json_writer_string(json_writer, "name", node->name);
    }
    // The cast through uint32_t keeps the low 32 bits, so positions with bit 31 set come out
    // negative.
    brivane_json_writer_int32(json_writer, "begin", static_cast<int32_t>(static_cast<uint32_t>(node->begin)));
    brivane_json_writer_int32(json_writer, "end", static_cast<int32_t>(static_cast<uint32_t>(node->end)));
    const int32_t count = child_count(node);
    if (count == 0) {
        return;
    }
    brivane_json_writer_array_begin(json_writer, "children");
    for (int32_t i = 0; i < count; i++) {
        // Pruned scopes are absent from the list and so from the output, though their nodes still
        // sit in the array. Each child gets its own object before the recursive call, which goes
        // as deep as the scopes are nested.
        const Node* child = child_at(node->tree, child_index_at(node, i));
        if (child) {
            brivane_json_writer_object_begin(json_writer, nullptr);
            brivane_bitwriter_profile_node_write_json(child, json_writer);
            brivane_json_writer_object_end(json_writer);
        }
    }
    brivane_json_writer_array_end(json_writer);
}

void brivane_bitwriter_profile_node_write_tracing(const brivane_bitwriter_profile_node* node,
                                                  brivane_json_writer* json_writer, uint64_t ts, uint64_t dur) {
    BRIVANE_CHECK(node, );
    BRIVANE_CHECK(node->tree, );
    BRIVANE_CHECK(json_writer, );
    // Unsigned 32-bit subtraction gives the right length even when the positions cross 2^32: begin
    // 0xFFFFFFF0 and end 0x100000010 leave 0x10 - 0xFFFFFFF0, which wraps to 32.
    const int32_t bits = static_cast<int32_t>(static_cast<uint32_t>(node->end) - static_cast<uint32_t>(node->begin));
    // An empty scope gives no event, and its children are passed over with it. Returning here also
    // keeps 0 out of the division below.
    if (bits == 0) {
        return;
    }
    char name[kMaxTraceNameLength + 1];
    // snprintf cuts at the end, so a very long scope name loses its bit count here; the count is
    // still written under "args".
    snprintf(name, sizeof(name), "%s (%d %s)", printable(node->name), bits, bits == 1 ? "bit" : "bits");
    brivane_json_writer_object_begin(json_writer, nullptr);
    brivane_json_writer_int32(json_writer, "pid", 1);
    brivane_json_writer_int32(json_writer, "tid", node->tree->tid);
    brivane_json_writer_string(json_writer, "name", name);
    brivane_json_writer_string(json_writer, "ph", "X");
    brivane_json_writer_uint64(json_writer, "ts", ts);
    brivane_json_writer_uint64(json_writer, "dur", dur);
    brivane_json_writer_object_begin(json_writer, "args");
    brivane_json_writer_int32(json_writer, "bits", bits);
    brivane_json_writer_object_end(json_writer);
    // The event closes before the children are written, because events stand side by side in the
    // array. Nesting shows only in their ts and dur ranges.
    brivane_json_writer_object_end(json_writer);

    uint64_t child_ts = ts;
    const int32_t count = child_count(node);
    for (int32_t i = 0; i < count; i++) {
        const Node* child = child_at(node->tree, child_index_at(node, i));
        if (!child) {
            continue;
        }
        // Example: 40 bits with ts 1000 and dur 100, and children of 10 and 30 bits. The first
        // gets 10 * 100 / 40 = 25 at 1000, the second 75 at 1025. Multiplying first matters, since
        // 10 / 40 alone would be 0 in integers.
        const uint64_t child_dur = bits > 0 ? (child->end - child->begin) * dur / static_cast<uint64_t>(bits) : 0;
        brivane_bitwriter_profile_node_write_tracing(child, json_writer, child_ts, child_dur);
        // The child's own begin plays no part in its ts. Bits the parent wrote outside its
        // children therefore do not show where they lie in the stream.
        child_ts += child_dur;
    }
}

// ---- Profiles ----

void brivane_bitwriter_profile_init(brivane_bitwriter_profile* bitwriter_profile) {
    BRIVANE_CHECK(bitwriter_profile, );
    brivane_bitwriter_profile_node_tree_init(&bitwriter_profile->node_tree);
    bitwriter_profile->bitwriter = nullptr;
}

// Detaches too, so that the writer never reaches a profile that has been shut down.
void brivane_bitwriter_profile_shutdown(brivane_bitwriter_profile* bitwriter_profile) {
    BRIVANE_CHECK(bitwriter_profile, );
    detach_writer(bitwriter_profile);
    brivane_bitwriter_profile_node_tree_shutdown(&bitwriter_profile->node_tree);
}

void brivane_bitwriter_profile_reset(brivane_bitwriter_profile* bitwriter_profile, brivane_bitwriter* bitwriter,
                                     const char* root_name, int32_t tid) {
    BRIVANE_CHECK(bitwriter_profile, );
    // Detaching first lets a profile be reset with the writer it is already attached to: the
    // assertion below then finds the writer's slot empty.
    detach_writer(bitwriter_profile);
    if (!bitwriter) {
        brivane_bitwriter_profile_node_tree_reset(&bitwriter_profile->node_tree, 0, nullptr, 0);
        return;
    }
    // A writer has one profile at a time; this one takes it over.
    BRIVANE_ASSERT(!bitwriter->profile);
    bitwriter->profile = bitwriter_profile;
    bitwriter_profile->bitwriter = bitwriter;
    brivane_bitwriter_profile_node_tree_reset(&bitwriter_profile->node_tree, brivane_bitwriter_tell(bitwriter),
                                              root_name, tid);
}

void brivane_bitwriter_profile_begin(brivane_bitwriter_profile* bitwriter_profile, const char* name) {
    BRIVANE_CHECK(bitwriter_profile, );
    // The position is read from the attached writer at the moment of the call, so begin has to
    // come before the scope's first bit is written and end after its last.
    BRIVANE_CHECK(bitwriter_profile->bitwriter, );
    brivane_bitwriter_profile_node_tree_begin(&bitwriter_profile->node_tree, name,
                                              brivane_bitwriter_tell(bitwriter_profile->bitwriter));
}

void brivane_bitwriter_profile_end(brivane_bitwriter_profile* bitwriter_profile) {
    BRIVANE_CHECK(bitwriter_profile, );
    BRIVANE_CHECK(bitwriter_profile->bitwriter, );
    brivane_bitwriter_profile_node_tree_end(&bitwriter_profile->node_tree,
                                            brivane_bitwriter_tell(bitwriter_profile->bitwriter));
}

void brivane_bitwriter_profile_finish(brivane_bitwriter_profile* bitwriter_profile) {
    BRIVANE_CHECK(bitwriter_profile, );
    BRIVANE_CHECK(bitwriter_profile->bitwriter, );
    brivane_bitwriter_profile_node_tree_finish(&bitwriter_profile->node_tree,
                                               brivane_bitwriter_tell(bitwriter_profile->bitwriter));
    // Comes after the tell above, because it clears the writer pointer. The tree stays readable
    // for sizes and trace events, while further begin and end calls stop at their check on the
    // writer.
    detach_writer(bitwriter_profile);
}

void brivane_bitwriter_profile_write_tracing(const brivane_bitwriter_profile* bitwriter_profile,
                                             brivane_json_writer* json_writer, uint64_t ts, uint64_t dur) {
    BRIVANE_CHECK(bitwriter_profile, );
    BRIVANE_CHECK(json_writer, );
    const brivane_bitwriter_profile_node_tree* node_tree = &bitwriter_profile->node_tree;
    // A profile reset without a writer has no root, and the call ends here. Otherwise the caller
    // must have an array open, as events are written as objects without a key.
    BRIVANE_CHECK(brivane_array_get_count( &node_tree->nodes ) > 0, );
    brivane_bitwriter_profile_node_write_tracing(node_at(node_tree, 0), json_writer, ts, dur);
}

// ---- Validators ----

void brivane_bitwriter_profile_validator_init(brivane_bitwriter_profile_validator* bitwriter_profile_validator) {
    BRIVANE_CHECK(bitwriter_profile_validator, );
    brivane_bitwriter_profile_node_tree_init(&bitwriter_profile_validator->node_tree);
    brivane_array_init(&bitwriter_profile_validator->child_cursors, sizeof(int32_t));
    bitwriter_profile_validator->bitreader = nullptr;
    bitwriter_profile_validator->profile = nullptr;
    // An index of -1 and an empty cursor list belong together: the reader is in no expected scope.
    bitwriter_profile_validator->expected_node_index = -1;
}

// Detaches too, so that the reader never reaches a validator that has been shut down.
void brivane_bitwriter_profile_validator_shutdown(brivane_bitwriter_profile_validator* bitwriter_profile_validator) {
    BRIVANE_CHECK(bitwriter_profile_validator, );
    detach_reader(bitwriter_profile_validator);
    brivane_array_shutdown(&bitwriter_profile_validator->child_cursors);
    brivane_bitwriter_profile_node_tree_shutdown(&bitwriter_profile_validator->node_tree);
    bitwriter_profile_validator->profile = nullptr;
    bitwriter_profile_validator->expected_node_index = -1;
}

void brivane_bitwriter_profile_validator_reset(brivane_bitwriter_profile_validator* bitwriter_profile_validator,
                                               brivane_bitreader* bitreader,
                                               const brivane_bitwriter_profile* bitwriter_profile) {
    BRIVANE_CHECK(bitwriter_profile_validator, );
    brivane_bitwriter_profile_validator* validator = bitwriter_profile_validator;
    // A message that stopped at a mismatch leaves its cursors behind, so they are cleared on every
    // reset.
    brivane_array_set_count(&validator->child_cursors, 0);
    detach_reader(validator);
    if (!bitreader || !bitwriter_profile) {
        validator->profile = nullptr;
        validator->expected_node_index = -1;
        brivane_bitwriter_profile_node_tree_reset(&validator->node_tree, 0, nullptr, 0);
        return;
    }
    validator->bitreader = bitreader;
    bitreader->validator = validator;
    // The profile is borrowed and read on each begin and end, so it must keep its nodes until
    // validation is over. It has to be finished first, since closing positions are compared and an
    // open node has end 0.
    validator->profile = bitwriter_profile;
    // The reader counts as already inside the expected root, so the first begin is matched against
    // the root's first child. The cursor pushed next belongs to the root.
    validator->expected_node_index = 0;
    push_cursor(validator);
    brivane_bitwriter_profile_node_tree_reset(&validator->node_tree, brivane_bitreader_tell(bitreader),
                                              kValidationRootName, bitwriter_profile->node_tree.tid);
}

int brivane_bitwriter_profile_validator_begin(brivane_bitwriter_profile_validator* bitwriter_profile_validator,
                                              const char* name) {
    BRIVANE_CHECK(bitwriter_profile_validator, 0);
    brivane_bitwriter_profile_validator* validator = bitwriter_profile_validator;
    BRIVANE_CHECK(bitwriter_profile_validator->bitreader, 0);
    const uint64_t position = brivane_bitreader_tell(validator->bitreader);
    // Recorded before any comparison, so that a scope that does not match still appears in the
    // reader's tree when both are logged.
    brivane_bitwriter_profile_node_tree_begin(&validator->node_tree, name, position);

    BRIVANE_CHECK(bitwriter_profile_validator->profile, 0);
    const Tree* expected_tree = &validator->profile->node_tree;
    const Node* parent_node = node_at(expected_tree, validator->expected_node_index);
    BRIVANE_CHECK(parent_node, 0);
    int32_t* cursor = top_cursor(validator);
    BRIVANE_CHECK(cursor, 0);

    // The cursor counts the children already entered. With two expected children and a cursor of
    // 2, this is a third scope that the profile does not have.
    if (*cursor >= child_count(parent_node)) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Validation failed! Expected scope %s to end at offset %u but reader began scope %s at offset "
                    "%u instead",
                    printable(parent_node->name), static_cast<unsigned>(parent_node->end), printable(name),
                    static_cast<unsigned>(position));
        brivane_bitwriter_profile_validator_log(validator);
        return 0;
    }
    const int32_t* child_node_index = child_index_at(parent_node, *cursor);
    const Node* child_node = child_at(expected_tree, child_node_index);
    if (!child_node) {
        return 0;
    }
    (*cursor)++;
    // The cursor was advanced before the push, which may move the array it points into; pointers
    // into the expected tree are unaffected. For a root with two children the cursors read 0, then
    // 1 0 inside the first, 1 after its end, and 2 0 inside the second.
    validator->expected_node_index = *child_node_index;
    push_cursor(validator);

    // A name that is missing on either side matches nothing.
    if (!child_node->name || !name || strcmp(child_node->name, name) != 0) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Validation failed! Expected scope %s does not match read scope %s", printable(child_node->name),
                    printable(name));
        // Logging also closes the reader's scopes and detaches, so this is the last comparison
        // until the next reset.
        brivane_bitwriter_profile_validator_log(validator);
        return 0;
    }
    // The full 64-bit positions are compared; only the message is limited to the low 32 bits.
    if (child_node->begin != position) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Validation failed! Reading for scope %s expected to start at offset %u but started at %u",
                    printable(child_node->name), static_cast<unsigned>(child_node->begin),
                    static_cast<unsigned>(position));
        brivane_bitwriter_profile_validator_log(validator);
        return 0;
    }
    return 1;
}

int brivane_bitwriter_profile_validator_end(brivane_bitwriter_profile_validator* bitwriter_profile_validator) {
    BRIVANE_CHECK(bitwriter_profile_validator, 0);
    brivane_bitwriter_profile_validator* validator = bitwriter_profile_validator;
    BRIVANE_CHECK(bitwriter_profile_validator->bitreader, 0);
    const uint64_t position = brivane_bitreader_tell(validator->bitreader);
    // The reader's scope closes whatever the comparison says, so the logged tree has the position
    // where the reader stopped.
    brivane_bitwriter_profile_node_tree_end(&validator->node_tree, position);

    BRIVANE_CHECK(bitwriter_profile_validator->profile, 0);
    const Node* node = node_at(&validator->profile->node_tree, validator->expected_node_index);
    BRIVANE_CHECK(node, 0);
    if (node->end != position) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Validation failed! Reading for scope %s expected to end at offset %u but ended at %u",
                    printable(node->name), static_cast<unsigned>(node->end), static_cast<unsigned>(position));
        brivane_bitwriter_profile_validator_log(validator);
        return 0;
    }
    // Only a match steps back to the parent. The parent's cursor already points past this child,
    // so the next begin is compared with the following sibling.
    validator->expected_node_index = node->parent_index;
    const int32_t cursors = brivane_array_get_count(&validator->child_cursors);
    if (cursors > 0) {
        brivane_array_set_count(&validator->child_cursors, cursors - 1);
    }
    return 1;
}

void brivane_bitwriter_profile_validator_log(brivane_bitwriter_profile_validator* bitwriter_profile_validator) {
    BRIVANE_CHECK(bitwriter_profile_validator, );
    brivane_bitwriter_profile_validator* validator = bitwriter_profile_validator;
    // Without a reader, for example after a mismatch has detached it, the trees are logged as they
    // stand.
    if (validator->bitreader) {
        // A reader stopped at a mismatch is inside its scopes: they close without further lines, so
        // that the mismatch stays the one ERROR line.
        const uint64_t position = brivane_bitreader_tell(validator->bitreader);
        while (validator->node_tree.active_node_index >= 0) {
            end_active(&validator->node_tree, position);
        }
        detach_reader(validator);
    }
    BRIVANE_CHECK(bitwriter_profile_validator->profile, );
    // Both trees are written last, once the reader's scopes have their ends.
    log_tree("Bitwriter:\n%s", &validator->profile->node_tree);
    log_tree("Bitreader:\n%s", &validator->node_tree);
}
