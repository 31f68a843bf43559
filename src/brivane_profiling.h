// The bit-stream profiler and validator: debugging instruments for messages written with the bit
// writer and read with the bit reader.
//
// A profile, attached to a writer, records the named scopes that the writing code opens and closes
// (brivane_bitwriter_capture_scope_begin / _end) as a tree of bit ranges; it copes with a writer
// that seeks back and overwrites by pruning the scopes written past the point where their parent
// closed. The server turns the tree into trace events for packet captures.
//
// A validator, attached to a reader together with the writer's profile of the same message, records
// the reader's scopes the same way and checks each against the profile: same scopes, same order,
// same bit positions. At the first difference it logs one ERROR line and both trees as JSON at
// INFO, and detaches itself.
//
// Nodes live in one array per tree and refer to each other by index; a reset keeps the storage.
#ifndef BRIVANE_PROFILING_H
#define BRIVANE_PROFILING_H

#include "brivane.h"
#include "brivane_array.h"
#include "brivane_json.h"

#include <stdint.h>

struct brivane_bitwriter_profile_node_tree;

// One scope.
struct brivane_bitwriter_profile_node {
    brivane_bitwriter_profile_node_tree* tree;  // the tree that holds it
    brivane_array children_indices;             // int32 indices of its children in `nodes`, in order opened
    char* name;                                 // owned copy; NULL without a name or when the copy failed
    uint64_t begin;                             // bit position where it opened
    uint64_t end;                               // bit position where it closed; 0 while open
    int32_t parent_index;                       // -1 for the root
};

struct brivane_bitwriter_profile_node_tree {
    brivane_array nodes;        // of brivane_bitwriter_profile_node; node 0 is the root
    int32_t active_node_index;  // innermost open scope, -1 when none
    int32_t tid;                // written as "tid" in the tree's trace events
};

struct brivane_bitwriter_profile {
    brivane_bitwriter_profile_node_tree node_tree;
    brivane_bitwriter* bitwriter;  // attached writer, whose `profile` points back; NULL when detached
};

struct brivane_bitwriter_profile_validator {
    brivane_bitwriter_profile_node_tree node_tree;  // the reader's scopes
    brivane_array child_cursors;  // int32 per open expected scope, innermost last: children entered
    brivane_bitreader* bitreader;  // attached reader, whose `validator` points back; NULL when detached
    const brivane_bitwriter_profile* profile;  // the expected profile, owned by whoever wrote it
    int32_t expected_node_index;               // node of the expected tree the reader is in
};

// Node trees, shared by profiles and validators.
void brivane_bitwriter_profile_node_tree_init(brivane_bitwriter_profile_node_tree* node_tree);
// Appends a node at `position` under `parent` (-1 for none) with a copy of `name`; its index, or -1
// when the node could not be stored.
int32_t brivane_bitwriter_profile_node_init(brivane_bitwriter_profile_node_tree* node_tree, uint64_t position,
                                            int32_t parent, const char* name);
// Discards every node (keeping the storage) and, with a root name, opens the root at `position`.
void brivane_bitwriter_profile_node_tree_reset(brivane_bitwriter_profile_node_tree* node_tree, uint64_t position,
                                               const char* root_name, int32_t tid);
void brivane_bitwriter_profile_node_tree_shutdown(brivane_bitwriter_profile_node_tree* node_tree);
// Opens a scope under the active one.
void brivane_bitwriter_profile_node_tree_begin(brivane_bitwriter_profile_node_tree* node_tree, const char* name,
                                               uint64_t position);
// Closes the active scope: drops its children that end past `position`, or drops the scope itself
// when `position` lies before its begin.
void brivane_bitwriter_profile_node_tree_end(brivane_bitwriter_profile_node_tree* node_tree, uint64_t position);
// Closes every open scope at `position`.
void brivane_bitwriter_profile_node_tree_finish(brivane_bitwriter_profile_node_tree* node_tree, uint64_t position);
// Bits covered by the root; 0 without a root.
uint64_t brivane_bitwriter_profile_node_tree_get_size(const brivane_bitwriter_profile_node_tree* node_tree);
// The node's keys ("name", "begin", "end", "children") into the object the caller has opened.
void brivane_bitwriter_profile_node_write_json(const brivane_bitwriter_profile_node* node,
                                               brivane_json_writer* json_writer);
// Trace events of the node and its descendants, children laid end to end from `ts`.
void brivane_bitwriter_profile_node_write_tracing(const brivane_bitwriter_profile_node* node,
                                                  brivane_json_writer* json_writer, uint64_t ts, uint64_t dur);

// Profiles: init -> reset with a writer -> scopes -> finish -> size and trace events -> reset with
// NULL -> ... -> shutdown.
void brivane_bitwriter_profile_init(brivane_bitwriter_profile* bitwriter_profile);
void brivane_bitwriter_profile_shutdown(brivane_bitwriter_profile* bitwriter_profile);
void brivane_bitwriter_profile_reset(brivane_bitwriter_profile* bitwriter_profile, brivane_bitwriter* bitwriter,
                                     const char* root_name, int32_t tid);
void brivane_bitwriter_profile_begin(brivane_bitwriter_profile* bitwriter_profile, const char* name);
void brivane_bitwriter_profile_end(brivane_bitwriter_profile* bitwriter_profile);
void brivane_bitwriter_profile_finish(brivane_bitwriter_profile* bitwriter_profile);
void brivane_bitwriter_profile_write_tracing(const brivane_bitwriter_profile* bitwriter_profile,
                                             brivane_json_writer* json_writer, uint64_t ts, uint64_t dur);

// Validators: init -> reset with a reader and the writer's profile, per message -> the reader's
// scopes -> ... -> shutdown. begin and end answer 1 for a match, 0 for a mismatch or nothing to
// compare.
void brivane_bitwriter_profile_validator_init(brivane_bitwriter_profile_validator* bitwriter_profile_validator);
void brivane_bitwriter_profile_validator_shutdown(brivane_bitwriter_profile_validator* bitwriter_profile_validator);
void brivane_bitwriter_profile_validator_reset(brivane_bitwriter_profile_validator* bitwriter_profile_validator,
                                               brivane_bitreader* bitreader,
                                               const brivane_bitwriter_profile* bitwriter_profile);
int brivane_bitwriter_profile_validator_begin(brivane_bitwriter_profile_validator* bitwriter_profile_validator,
                                              const char* name);
int brivane_bitwriter_profile_validator_end(brivane_bitwriter_profile_validator* bitwriter_profile_validator);
// Finishes, detaches, and logs both trees at INFO.
void brivane_bitwriter_profile_validator_log(brivane_bitwriter_profile_validator* bitwriter_profile_validator);

#endif
