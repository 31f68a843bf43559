// The fan-out writer: the snapshot deltas of one send frame for many clients, with the work that
// depends only on the pair of server snapshots (the target and the base) done once for all of
// them. Every delta it writes has exactly the bits that brivane_snapshot_write_delta writes for
// the same views.
//
// It works on compact views: a view of a server snapshot (its source) that leaves the entities in
// the source and says by one bit per entity which of them it holds. Outside instant replays the
// server's per-client views are such views: every client holds the uniform entities of the source
// (sent to all players, owned by none, predicted by none), whose records come out the same for
// every client, and each client adds the few others that its players see (relevancy, owners,
// prediction). For a pair of sources the fan-out writes, once, the entity section of a client who
// holds just the uniform entities (the generic section), and each client's section is that
// section with the client's own records merged in: the runs in between are copied bit for bit,
// and each client writes only its own records (whose bodies are shared, through a cache, with the
// clients whose records for that entity come out the same).
//
// The fan-out also keeps, per client and view slot, the record of which entities each compact view
// holds. Everything that depends on a send frame's snapshots is forgotten by
// brivane_snapshot_delta_fanout_reset, which the server's common-entities cache reset calls once
// per send frame; the view records last until the views are rebuilt.
#ifndef BRIVANE_SNAPSHOT_DELTA_FANOUT_H
#define BRIVANE_SNAPSHOT_DELTA_FANOUT_H

#include "brivane.h"
#include "brivane_snapshot.h"

#include <stdint.h>

struct brivane_snapshot_delta_fanout;

// A source snapshot as the fan-out sees it in one send frame.
struct brivane_fanout_source {
    const brivane_snapshot* snapshot;
    uint64_t* uniform;  // words: in use, sent to all players, no owner, predicted by none
    uint64_t* awake;    // words: in use and not dormant
    int32_t* special;   // the other slots in use, ascending
    int32_t special_count;
    int32_t* events;    // event slots in use, ascending
    int32_t event_count;
};

// What the fan-out knows of one client view (a ring slot or the baseline view).
struct brivane_fanout_view {
    uint64_t* members;                // words: the source's entities the view holds (compact views)
    const brivane_snapshot* source;   // of the compact view
    brivane_frame_int frame;          // of the compact view; -1 none
    int32_t compact;                  // 1: the view's entity arrays are not filled
    int32_t event_count;              // event slots its last build filled; -1 unknown
    uint64_t inputs;                  // players whose input records its last build filled
};

// Created on first use by the common-entities cache (NULL when memory runs out).
brivane_snapshot_delta_fanout* brivane_snapshot_delta_fanout_create(
    const brivane_shared_configuration* shared_configuration);
void brivane_snapshot_delta_fanout_destroy(brivane_snapshot_delta_fanout* fanout);
// Forgets every source and pair (once per send frame); view records stay.
void brivane_snapshot_delta_fanout_reset(brivane_snapshot_delta_fanout* fanout);

// 1 when deltas may go through the fan-out: no snapshot logging, no serialization validation, the
// library's own common-entities test, and not switched off (tests compare both paths).
int brivane_snapshot_delta_fanout_enabled(const brivane_snapshot_delta_fanout* fanout,
                                          const brivane_shared_configuration* shared_configuration);
void brivane_snapshot_delta_fanout_set_disabled(int disabled);

// The source's description for this send frame, made on first use; NULL when memory runs out.
const brivane_fanout_source* brivane_snapshot_delta_fanout_describe(brivane_snapshot_delta_fanout* fanout,
                                                                    const brivane_snapshot* snapshot);

// ---- view records ----
// The record of a client's view slot (-1: its baseline view); NULL without a fan-out or out of range.
brivane_fanout_view* brivane_snapshot_delta_fanout_view(brivane_snapshot_delta_fanout* fanout, int32_t client_index,
                                                        int32_t slot);
// 1 when the view is compact: its record says so for the view's frame and source.
int brivane_snapshot_delta_fanout_view_is_compact(const brivane_fanout_view* record, const brivane_snapshot* view);
void brivane_snapshot_delta_fanout_view_forget(brivane_fanout_view* record);
// Starts a compact view of `source` holding its uniform entities; false when memory runs out.
bool brivane_snapshot_delta_fanout_view_begin(brivane_snapshot_delta_fanout* fanout, brivane_fanout_view* record,
                                              const brivane_fanout_source* source);
void brivane_snapshot_delta_fanout_view_add(brivane_fanout_view* record, int32_t entity_index);
void brivane_snapshot_delta_fanout_view_end(brivane_fanout_view* record, const brivane_snapshot* view);
// The event slots to empty before a rebuild: the record's count, or every slot when unknown.
int32_t brivane_snapshot_delta_fanout_view_event_count(const brivane_fanout_view* record, int32_t max_events);
void brivane_snapshot_delta_fanout_view_set_event_count(brivane_fanout_view* record, int32_t event_count);
// Entity i of `from` into the view's arrays, its bits left where they are (offset -1).
void brivane_snapshot_delta_fanout_take_entity(brivane_snapshot* view, const brivane_snapshot* from, int32_t i);
// Fills a compact view's entity arrays from its source, making it a full view.
void brivane_snapshot_delta_fanout_materialize(brivane_fanout_view* record, brivane_snapshot* view);

// Writes the delta of `view` against `base` (NULL: none), both views of server snapshots (their
// source_snapshot) whose entities are the bits of `members` and `base_members`: the bits that
// brivane_snapshot_write_delta writes for the same views. The views' own fields give everything
// but their entities (their entity arrays are not read); their events lie in the slots below
// event_count, and only the players of input_players (bit p for player p) may have inputs. 1
// written, 0 failed (logged, but for a full writer).
int brivane_snapshot_delta_fanout_write(brivane_snapshot_delta_fanout* fanout, const brivane_snapshot* view,
                                        const uint64_t* members, int32_t event_count, uint64_t input_players,
                                        const brivane_snapshot* base,
                                        const uint64_t* base_members, uint32_t delta_flags,
                                        brivane_bitwriter* bitwriter);

// Words of an entity bit set for the configuration.
int32_t brivane_snapshot_delta_fanout_words(const brivane_shared_configuration* shared_configuration);

#endif
