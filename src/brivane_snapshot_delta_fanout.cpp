// The fan-out writer. How a client's entity section is put together from the generic one:
//
//   generic section   for the pair (target source T, base source B or none): the records of a
//                     client whose target view holds exactly T's uniform entities and whose base
//                     view exactly B's, each with its index bits as that client's expected index
//                     gives them; written once per pair and send frame.
//   disturbances      the entities where a client's views differ from that client's (its
//                     members XOR the uniform bits, on either side): there the client writes its
//                     own record, whose body (all but the index bits) is cached per pair, entity
//                     and class (presence and serialization flags on both sides).
//   runs              the generic records between two disturbances are the client's own, bit for
//                     bit: only the first record's index bits can differ (the client's expected
//                     index there may not be the generic one), and then only that record's index
//                     is written anew. Further on the two expected indices either agree or both
//                     lie at or beyond the next disturbance, above every index in the run, so the
//                     record is not the expected one for either.
//
// The records are those of brivane_snapshot_write_entity_record, whose sides name the source
// snapshots: a compact view's entities are its source's.
#include "brivane_snapshot_delta_fanout.h"

#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "brivane_delta_cache.h"
#include "brivane_frame.h"
#include "brivane_log.h"
#include "brivane_player_mask.h"
#include "brivane_shared_configuration.h"
#include "brivane_snapshot_delta.h"

#include <string.h>

namespace {

// One switch for the whole process: brivane_snapshot_delta_fanout_enabled reads it, while
// brivane_snapshot_delta_fanout_write does not, so a caller has to ask before it chooses this
// path.
int g_disabled = 0;

// A record of the generic section: [start, end) in the fan-out's bits, body from `body`.
struct GenericRecord {
    // Positions are bit offsets, not pointers, because the writer's buffer may move as it grows.
    // Within one pair the records lie end to end, which lets a run be copied as the single stretch
    // from the first start to the last end.
    uint64_t start;
    uint64_t body;
    uint64_t end;
    int32_t index;
    int32_t expected;  // 1: its index bits say "the expected index"
};

// One generic section, found by its two source slots and its flags. Slots, record numbers and the
// pair's own index are meaningful only until the next reset, which sets all the counts back to 0.
struct Pair {
    int32_t target;  // source slot
    int32_t base;    // source slot, -1 none
    uint32_t delta_flags;
    int32_t first_record;
    int32_t record_count;
    // Raised once a client's entities are all written. At 0 the disturbed records go straight to
    // the client; from 1 on they go through the class cache.
    int32_t uses;  // clients written so far
};

// A cached record body: the bits [offset, offset + length) of the fan-out's writer.
struct ClassEntry {
    // Pair index from bit 40, entity index from bit 8, base side from bit 4, target side from bit
    // 0. See brivane_snapshot_delta_fanout_write, which puts it together.
    uint64_t key;
    uint64_t offset;
    uint32_t length;
    int32_t outcome;  // brivane_snapshot_entity_update_result
    uint32_t stamp;   // valid in the send frame of this stamp
};

// A described snapshot together with the frame it had at that moment. The same snapshot address
// with another frame counts as another source.
struct Source {
    brivane_fanout_source description;
    brivane_frame_int frame;
};

const uint32_t kMinClassCapacity = 64;

// Rounds up to whole 64-bit words: 64 entities take 1 word, 65 take 2.
inline int32_t words_for(int32_t bits) { return (bits + 63) / 64; }
inline bool bit_set(const uint64_t* words, int32_t i) { return (words[i >> 6] >> (i & 63)) & 1; }
inline void set_bit(uint64_t* words, int32_t i) { words[i >> 6] |= UINT64_C(1) << (i & 63); }

// The first set bit at or after `from` among `count` bits of `words`, -1 none.
inline int32_t next_set(const uint64_t* words, int32_t count, int32_t from) {
    // Callers pass the last index plus one, so the end of the range arrives here as from == count
    // and must not touch the array.
    if (from >= count) {
        return -1;
    }
    int32_t w = from >> 6;
    // Clears the bits below `from` in its first word. For from = 70 this is word 1 with bits 0 to
    // 5 cleared, so a set bit 71 is found as 64 + 7.
    uint64_t word = words[w] & (~UINT64_C(0) << (from & 63));
    // The last word is not cut at `count`: a set bit at or beyond it would be returned as an
    // index. The bit sets passed in must therefore keep those bits clear.
    const int32_t last = (count - 1) >> 6;
    for (;;) {
        if (word) {
            return (w << 6) + __builtin_ctzll(word);
        }
        if (++w > last) {
            return -1;
        }
        word = words[w];
    }
}

// Tells whether an entity can go into the generic section: no owner, nothing in the first
// prediction word, and sent to all `players`. An entity that fails this test goes into the
// source's special list instead.
inline bool uniform(const brivane_snapshot* s, int32_t i, int32_t players) {
    return s->entity_owners[i] < 0 && s->entity_prediction_masks[i].words[0] == 0 &&
           brivane_player_mask_all_set(&s->entity_send_masks[i], players);
}

// Makes room for `needed` items. On failure the array and its capacity stay as they were, so the
// caller can give up without losing what it holds. Items are moved by a plain reallocation, so T
// must be fit for a byte copy, and pointers into the array do not outlive a call.
template <typename T>
bool grow(T** items, int32_t* capacity, int32_t needed) {
    if (needed <= *capacity) {
        return true;
    }
    int32_t next = *capacity;
    while (next < needed) {
        next = brivane_array_next_capacity(next);
    }
    T* grown = static_cast<T*>(brivane_realloc(*items, static_cast<uint64_t>(next) * sizeof(T)));
    if (!grown) {
        return false;
    }
    *items = grown;
    *capacity = next;
    return true;
}

}  // namespace

struct brivane_snapshot_delta_fanout {
    const brivane_shared_configuration* configuration;
    int32_t entities;
    int32_t words;
    int32_t clients;
    int32_t slots;  // per client: the ring's views and the baseline view
    brivane_fanout_view* views;
    // One block for the member bits of all views, `words` words for each; the views point into it.
    uint64_t* view_words;
    // Pointers rather than values: brivane_snapshot_delta_fanout_describe hands out addresses
    // inside a Source, and these must hold when the array itself grows for the next one.
    Source** sources;
    int32_t source_count;
    int32_t source_capacity;
    Pair* pairs;
    int32_t pair_count;
    int32_t pair_capacity;
    GenericRecord* records;
    int32_t record_count;
    int32_t record_capacity;
    brivane_bitwriter bits;  // growing: generic sections and cached record bodies
    ClassEntry* classes;
    uint32_t class_capacity;  // a power of two, or 0
    uint32_t class_count;
    // Never 0 once created, so a zeroed class slot is a free one.
    uint32_t stamp;
    // build_pair uses the same two halves, with the candidates in the first one.
    // brivane_snapshot_delta_fanout_write may therefore fill its own only after find_pair has
    // returned.
    uint64_t* scratch;  // 2 x words: a client's disturbances and expected-index candidates
};

int32_t brivane_snapshot_delta_fanout_words(const brivane_shared_configuration* shared_configuration) {
    return words_for(shared_configuration->max_entities);
}

brivane_snapshot_delta_fanout* brivane_snapshot_delta_fanout_create(
    const brivane_shared_configuration* shared_configuration) {
    BRIVANE_CHECK(shared_configuration, nullptr);
    brivane_snapshot_delta_fanout* fanout =
        static_cast<brivane_snapshot_delta_fanout*>(brivane_alloc(sizeof(brivane_snapshot_delta_fanout)));
    if (!fanout) {
        return nullptr;
    }
    // From here on all pointers and counts are zero, so brivane_snapshot_delta_fanout_destroy can
    // take apart a half-built fan-out.
    memset(static_cast<void*>(fanout), 0, sizeof(*fanout));
    fanout->configuration = shared_configuration;
    fanout->entities = shared_configuration->max_entities;
    fanout->words = words_for(fanout->entities);
    fanout->clients = shared_configuration->max_clients;
    // One slot more than the saved snapshots; the last one holds the baseline view.
    fanout->slots = brivane_shared_configuration_get_saved_snapshot_count(shared_configuration) + 1;
    fanout->stamp = 1;
    brivane_bitwriter_init_dynamic_with_configuration(&fanout->bits, 0, shared_configuration);
    if (!brivane_alloc_array(&fanout->scratch, 2 * static_cast<int64_t>(fanout->words), "fanout->scratch",
                             "brivane_snapshot_delta_fanout_create")) {
        brivane_snapshot_delta_fanout_destroy(fanout);
        return nullptr;
    }
    return fanout;
}

// Sources are walked up to the capacity, not the count: a reset sets the count to 0 but keeps the
// allocated sources for reuse.
void brivane_snapshot_delta_fanout_destroy(brivane_snapshot_delta_fanout* fanout) {
    if (!fanout) {
        return;
    }
    for (int32_t k = 0; k < fanout->source_capacity; k++) {
        Source* source = fanout->sources[k];
        if (source) {
            brivane_free(source->description.uniform);
            brivane_free(source->description.awake);
            brivane_free(source->description.special);
            brivane_free(source->description.events);
            brivane_free(source);
        }
    }
    brivane_free(fanout->sources);
    brivane_free(fanout->pairs);
    brivane_free(fanout->records);
    brivane_free(fanout->classes);
    brivane_free(fanout->scratch);
    brivane_free(fanout->views);
    brivane_free(fanout->view_words);
    brivane_bitwriter_shutdown(&fanout->bits);
    brivane_free(fanout);
}

// Starts a new send frame. The counts drop to 0 while the memory stays for reuse, and the client
// views are left alone. Sources returned by brivane_snapshot_delta_fanout_describe before this
// must not be used after it, since their slots are filled again.
void brivane_snapshot_delta_fanout_reset(brivane_snapshot_delta_fanout* fanout) {
    if (!fanout) {
        return;
    }
    fanout->source_count = 0;
    fanout->pair_count = 0;
    fanout->record_count = 0;
    fanout->class_count = 0;
    // Entries of earlier stamps are free; on the wrap every slot is cleared once.
    if (++fanout->stamp == 0) {
        if (fanout->classes) {
            memset(static_cast<void*>(fanout->classes), 0, fanout->class_capacity * sizeof(ClassEntry));
        }
        fanout->stamp = 1;
    }
    // The cached offsets point into these bits, so the bits may be dropped only together with the
    // records and the class stamps above.
    brivane_bitwriter_set_length(&fanout->bits, 0);
}

void brivane_snapshot_delta_fanout_set_disabled(int disabled) { g_disabled = disabled; }

int brivane_snapshot_delta_fanout_enabled(const brivane_snapshot_delta_fanout* fanout,
                                          const brivane_shared_configuration* shared_configuration) {
    // With either flag set the fan-out is off. A copied run does not pass through
    // brivane_snapshot_write_entity_record again for the client that receives it.
    const uint32_t slower = BRIVANE_DEBUG_FLAGS_SNAPSHOT_LOGGING | BRIVANE_DEBUG_FLAGS_SERIALIZATION_VALIDATION;
    return fanout && !g_disabled && !(shared_configuration->debug_flags & slower) &&
                   brivane_snapshot_delta_has_default_common_test()
               ? 1
               : 0;
}

// Returns the description of a snapshot, scanning its entities and events once per send frame and
// finding it again by address and frame afterwards. The pointer holds until the reset. On NULL the
// source count is unchanged, so a later call starts from the same slot.
const brivane_fanout_source* brivane_snapshot_delta_fanout_describe(brivane_snapshot_delta_fanout* fanout,
                                                                    const brivane_snapshot* snapshot) {
    BRIVANE_CHECK(fanout && snapshot, nullptr);
    for (int32_t k = 0; k < fanout->source_count; k++) {
        Source* source = fanout->sources[k];
        if (source->description.snapshot == snapshot && source->frame.raw_value == snapshot->frame.raw_value) {
            return &source->description;
        }
    }
    if (fanout->source_count == fanout->source_capacity) {
        // Grown through a local copy so that the old capacity is still known below, where the new
        // slots are cleared.
        int32_t capacity = fanout->source_capacity;
        if (!grow(&fanout->sources, &capacity, fanout->source_count + 1)) {
            return nullptr;
        }
        for (int32_t k = fanout->source_capacity; k < capacity; k++) {
            // The reallocated part has no defined contents, and both the test for an empty slot
            // below and the destroy loop read these pointers.
            fanout->sources[k] = nullptr;
        }
        fanout->source_capacity = capacity;
    }
    Source*& slot = fanout->sources[fanout->source_count];
    // After a reset the slot still holds its arrays from an earlier frame. Their sizes depend on
    // the configuration alone, so they are filled again instead of allocated.
    if (!slot) {
        const char* function = "brivane_snapshot_delta_fanout_describe";
        Source* made = static_cast<Source*>(brivane_alloc(sizeof(Source)));
        if (!made) {
            return nullptr;
        }
        memset(static_cast<void*>(made), 0, sizeof(*made));
        const int32_t events = fanout->configuration->max_events;
        if (!brivane_alloc_array(&made->description.uniform, fanout->words, "source->uniform", function) ||
            !brivane_alloc_array(&made->description.awake, fanout->words, "source->awake", function) ||
            !brivane_alloc_array(&made->description.special, fanout->entities, "source->special", function) ||
            !brivane_alloc_array(&made->description.events, events, "source->events", function)) {
            // The events array is the last one allocated, so in this branch there is none to free.
            // The slot itself is still NULL and the source is not counted.
            brivane_free(made->description.uniform);
            brivane_free(made->description.awake);
            brivane_free(made->description.special);
            brivane_free(made);
            return nullptr;
        }
        slot = made;
    }
    Source* source = slot;
    brivane_fanout_source* d = &source->description;
    d->snapshot = snapshot;
    source->frame = snapshot->frame;
    memset(d->uniform, 0, static_cast<size_t>(fanout->words) * sizeof(uint64_t));
    memset(d->awake, 0, static_cast<size_t>(fanout->words) * sizeof(uint64_t));
    d->special_count = 0;
    const int32_t players = fanout->configuration->max_players;
    for (int32_t i = 0; i < fanout->entities; i++) {
        // A negative type is an empty entity slot. It gets neither a uniform nor an awake bit and
        // is not special.
        if (snapshot->entity_types[i] < 0) {
            continue;
        }
        if (!(snapshot->entity_flags[i] & BRIVANE_ENTITY_FLAGS_DORMANT)) {
            // Set for special entities as well as uniform ones:
            // brivane_snapshot_delta_fanout_write masks a client's whole base member set with
            // these bits, not just the uniform part.
            set_bit(d->awake, i);
        }
        if (uniform(snapshot, i, players)) {
            set_bit(d->uniform, i);
        } else {
            // Indices are added in ascending order, and the uniform and special entities together
            // are exactly those present.
            d->special[d->special_count++] = i;
        }
    }
    d->event_count = 0;
    for (int32_t e = 0; e < fanout->configuration->max_events; e++) {
        if (snapshot->event_offsets[e] >= 0) {
            d->events[d->event_count++] = e;
        }
    }
    // Counted only now that the description is complete.
    fanout->source_count++;
    return d;
}

// ---- view records ----

brivane_fanout_view* brivane_snapshot_delta_fanout_view(brivane_snapshot_delta_fanout* fanout, int32_t client_index,
                                                        int32_t slot) {
    // Slots run from -1, the baseline view, to slots - 2, the last of the ring.
    if (!fanout || client_index < 0 || client_index >= fanout->clients || slot < -1 || slot >= fanout->slots - 1) {
        return nullptr;
    }
    // The views are allocated at the first valid request, for all clients and slots at once.
    if (!fanout->views) {
        const char* function = "brivane_snapshot_delta_fanout_view";
        const int64_t count = static_cast<int64_t>(fanout->clients) * fanout->slots;
        if (!brivane_alloc_array(&fanout->view_words, count * fanout->words, "fanout->view_words", function)) {
            return nullptr;
        }
        if (!brivane_alloc_array(&fanout->views, count, "fanout->views", function)) {
            // Without this the next call, which still finds no views, would allocate the words
            // again and lose this block.
            brivane_free_and_clear(&fanout->view_words);
            return nullptr;
        }
        for (int64_t k = 0; k < count; k++) {
            brivane_fanout_view* view = &fanout->views[k];
            view->members = &fanout->view_words[k * fanout->words];
            // An unset frame and event count: the record does not stand for a view yet, and its
            // event count reads as the maximum.
            view->frame = brivane_frame_int{-1};
            view->event_count = -1;
        }
    }
    // The baseline sits behind the ring's views. With 33 slots, client 2 finds ring slot 5 at 2 *
    // 33 + 5 = 71 and its baseline at 2 * 33 + 32 = 98.
    const int32_t index = slot < 0 ? fanout->slots - 1 : slot;
    return &fanout->views[static_cast<int64_t>(client_index) * fanout->slots + index];
}

// A record describes a view only while both the frame and the source snapshot still match, so a
// view slot refilled for another frame is not read through an old record. The validity test keeps
// an unset record from matching an unset view.
int brivane_snapshot_delta_fanout_view_is_compact(const brivane_fanout_view* record, const brivane_snapshot* view) {
    return record && view && record->compact && record->frame.raw_value == view->frame.raw_value &&
                   brivane_frame_int_valid(view->frame) && record->source == view->source_snapshot
               ? 1
               : 0;
}

void brivane_snapshot_delta_fanout_view_forget(brivane_fanout_view* record) {
    if (record) {
        record->compact = 0;
        record->frame = brivane_frame_int{-1};
        record->source = nullptr;
    }
}

// First of three steps: begin copies the source's uniform entities,
// brivane_snapshot_delta_fanout_view_add sets the further ones this client sees, and
// brivane_snapshot_delta_fanout_view_end ties the record to the view's frame. Until the last step
// the record is not compact and cannot be taken for the view.
bool brivane_snapshot_delta_fanout_view_begin(brivane_snapshot_delta_fanout* fanout, brivane_fanout_view* record,
                                              const brivane_fanout_source* source) {
    if (!fanout || !record || !source) {
        return false;
    }
    memcpy(record->members, source->uniform, static_cast<size_t>(fanout->words) * sizeof(uint64_t));
    record->compact = 0;
    record->source = source->snapshot;
    return true;
}

// Adding an entity twice changes nothing. The index is not checked and must lie below the
// configuration's max_entities.
void brivane_snapshot_delta_fanout_view_add(brivane_fanout_view* record, int32_t entity_index) {
    set_bit(record->members, entity_index);
}

void brivane_snapshot_delta_fanout_view_end(brivane_fanout_view* record, const brivane_snapshot* view) {
    record->frame = view->frame;
    record->compact = 1;
}

// An unknown or out-of-range count becomes max_events, so a caller that looks at this many events
// still covers all of them.
int32_t brivane_snapshot_delta_fanout_view_event_count(const brivane_fanout_view* record, int32_t max_events) {
    return record && record->event_count >= 0 && record->event_count <= max_events ? record->event_count : max_events;
}

void brivane_snapshot_delta_fanout_view_set_event_count(brivane_fanout_view* record, int32_t event_count) {
    if (record) {
        record->event_count = event_count;
    }
}

// Copies one entity's fields from `from` into the view, except for the offset: that one refers to
// the source's own storage, and the view gets -1 instead.
void brivane_snapshot_delta_fanout_take_entity(brivane_snapshot* view, const brivane_snapshot* from, int32_t i) {
    view->entity_flags[i] = from->entity_flags[i];
    view->entity_hashes[i] = from->entity_hashes[i];
    view->entity_owners[i] = from->entity_owners[i];
    view->entity_prediction_masks[i] = from->entity_prediction_masks[i];
    view->entity_send_masks[i] = from->entity_send_masks[i];
    view->entity_sizes[i] = from->entity_sizes[i];
    view->entity_types[i] = from->entity_types[i];
    view->entity_offsets[i] = -1;
}

// Turns a compact view into a full one by writing out each entity's fields: members are taken from
// the source, all others become empty slots. The source snapshot must still hold the contents the
// record was made from. Does nothing for a view that is not compact, so a second call is harmless.
void brivane_snapshot_delta_fanout_materialize(brivane_fanout_view* record, brivane_snapshot* view) {
    if (!brivane_snapshot_delta_fanout_view_is_compact(record, view)) {
        return;
    }
    const int32_t entities = view->shared_configuration->max_entities;
    for (int32_t i = 0; i < entities; i++) {
        if (bit_set(record->members, i)) {
            brivane_snapshot_delta_fanout_take_entity(view, record->source, i);
            continue;
        }
        view->entity_flags[i] = 0;
        view->entity_hashes[i] = 0;
        view->entity_offsets[i] = -1;
        view->entity_owners[i] = -1;
        brivane_player_mask_clear_all(&view->entity_prediction_masks[i]);
        // An empty slot has type -1, no owner, and a send mask open to all players.
        brivane_player_mask_set_all(&view->entity_send_masks[i]);
        view->entity_sizes[i] = 0;
        view->entity_types[i] = -1;
    }
    // The view's own fields now count, and may change without the member bits following.
    record->compact = 0;
}

// ---- writing ----

namespace {

const brivane_player_mask kNone = {{0}};

// Finds the slot by address, so only a description handed out since the last reset is found.
int32_t source_slot(const brivane_snapshot_delta_fanout* fanout, const brivane_fanout_source* source) {
    for (int32_t k = 0; k < fanout->source_count; k++) {
        if (&fanout->sources[k]->description == source) {
            return k;
        }
    }
    return -1;
}

// The expected index after `previous` for a client whose base candidates are `candidates` (NULL:
// no base, where every next index is expected).
inline int32_t next_expected(const uint64_t* candidates, int32_t entities, int32_t previous) {
    if (!candidates) {
        // Without a base the prediction is simply the next index, and -1 past the last entity,
        // which no record index can equal.
        return previous + 1 < entities ? previous + 1 : -1;
    }
    return next_set(candidates, entities, previous + 1);
}

// The bits of the index field of a record that is not at the expected index.
int32_t full_index_bits(int32_t entities) { return 1 + brivane_bits_width(static_cast<uint64_t>(entities)); }

// Writes the generic section of the pair. False when a record failed (logged).
bool build_pair(brivane_snapshot_delta_fanout* fanout, Pair* pair) {
    const brivane_fanout_source* T = &fanout->sources[pair->target]->description;
    const brivane_fanout_source* B = pair->base >= 0 ? &fanout->sources[pair->base]->description : nullptr;
    const int32_t entities = fanout->entities;
    const int32_t words = fanout->words;
    const bool dormancy = (pair->delta_flags & BRIVANE_SNAPSHOT_DELTA_FLAGS_DORMANCY) != 0;
    // The predicted indices are the base's uniform entities; with dormancy on, those dormant in
    // the base are left out. brivane_snapshot_delta_fanout_write builds a client's candidates by
    // the same rule, and the two have to stay alike for the runs to match.
    uint64_t* candidates = B ? fanout->scratch : nullptr;
    uint64_t* both = fanout->scratch + words;
    for (int32_t w = 0; w < words; w++) {
        if (B) {
            candidates[w] = B->uniform[w] & (dormancy ? B->awake[w] : ~UINT64_C(0));
        }
        // An entity on either side may need a record: one only in T is new, one only in B is gone.
        both[w] = T->uniform[w] | (B ? B->uniform[w] : 0);
    }
    pair->first_record = fanout->record_count;
    pair->record_count = 0;
    // Both sides carry serialization flags 0 and the empty player mask, so nothing of a particular
    // client enters the shared bits.
    brivane_snapshot_entity_side now = {nullptr, T->snapshot, 0, false, &kNone};
    brivane_snapshot_entity_side base = {nullptr, B ? B->snapshot : nullptr, 0, false, &kNone};
    int32_t expected = next_expected(candidates, entities, -1);
    const int32_t index_bits = full_index_bits(entities);
    for (int32_t i = next_set(both, entities, 0); i >= 0; i = next_set(both, entities, i + 1)) {
        now.entries = bit_set(T->uniform, i) ? T->snapshot : nullptr;
        base.entries = B && bit_set(B->uniform, i) ? B->snapshot : nullptr;
        const uint64_t start = brivane_bitwriter_tell(&fanout->bits);
        const int result = brivane_snapshot_write_entity_record(fanout->configuration, &now, &base, pair->delta_flags,
                                                                nullptr, i, expected, 1, &fanout->bits);
        if (result == BRIVANE_SNAPSHOT_ENTITY_UPDATE_FAILED) {
            return false;
        }
        // An entity that needs no record leaves no entry and does not move the expected index,
        // exactly as in the per-client loop.
        if (result != BRIVANE_SNAPSHOT_ENTITY_UPDATE_WRITTEN) {
            continue;
        }
        if (!grow(&fanout->records, &fanout->record_capacity, fanout->record_count + 1)) {
            return false;
        }
        GenericRecord& record = fanout->records[fanout->record_count++];
        record.start = start;
        record.index = i;
        record.expected = i == expected ? 1 : 0;
        // The body starts after 1 bit when the index was the expected one. Otherwise the whole
        // index field is skipped: if the width is 10, the body starts 11 bits after the start.
        record.body = start + static_cast<uint64_t>(record.expected ? 1 : index_bits);
        record.end = brivane_bitwriter_tell(&fanout->bits);
        pair->record_count++;
        expected = next_expected(candidates, entities, i);
    }
    // copy_bits reads the writer's memory directly, so bits still held back in the writer must
    // reach it first.
    brivane_bitwriter_flush(&fanout->bits);
    return true;
}

// Looks up the pair or builds its section on first use. The search is linear over the pairs of
// this send frame. On NULL nothing is added: the pair count rises only after a successful build.
Pair* find_pair(brivane_snapshot_delta_fanout* fanout, const brivane_fanout_source* target,
                const brivane_fanout_source* base, uint32_t delta_flags) {
    const int32_t target_slot = source_slot(fanout, target);
    const int32_t base_slot = base ? source_slot(fanout, base) : -1;
    if (target_slot < 0 || (base && base_slot < 0)) {
        return nullptr;
    }
    for (int32_t k = 0; k < fanout->pair_count; k++) {
        Pair* pair = &fanout->pairs[k];
        if (pair->target == target_slot && pair->base == base_slot && pair->delta_flags == delta_flags) {
            return pair;
        }
    }
    if (!grow(&fanout->pairs, &fanout->pair_capacity, fanout->pair_count + 1)) {
        return nullptr;
    }
    // This pointer stays good through build_pair, which grows the records and the bits but not the
    // pairs.
    Pair* pair = &fanout->pairs[fanout->pair_count];
    pair->target = target_slot;
    pair->base = base_slot;
    pair->delta_flags = delta_flags;
    pair->uses = 0;
    if (!build_pair(fanout, pair)) {
        // The records written so far stay unreferenced until the reset.
        fanout->record_count = pair->first_record;
        return nullptr;
    }
    fanout->pair_count++;
    return pair;
}

// The table index is taken from the low bits, while the pair index sits from bit 40 up. The shifts
// and the multiplication carry those high bits down, so the same entity in different pairs spreads
// over the table.
inline uint64_t class_hash(uint64_t key) {
    key ^= key >> 33;
    key *= UINT64_C(0xff51afd7ed558ccd);
    key ^= key >> 33;
    return key;
}

// The cached body of this key, NULL when there is none.
ClassEntry* find_class(brivane_snapshot_delta_fanout* fanout, uint64_t key) {
    if (!fanout->class_capacity) {
        return nullptr;
    }
    const uint32_t mask = fanout->class_capacity - 1;
    for (uint32_t at = static_cast<uint32_t>(class_hash(key)) & mask;; at = (at + 1) & mask) {
        ClassEntry* entry = &fanout->classes[at];
        // A slot with another stamp ends the probe. This holds because entries are not removed one
        // by one within a send frame, and because insert_class keeps at least half of the table
        // free, so the loop always meets such a slot.
        if (entry->stamp != fanout->stamp) {
            return nullptr;
        }
        if (entry->key == key) {
            return entry;
        }
    }
}

// Adds an entry for a key that find_class did not find; it does not look for duplicates itself.
// The caller fills in offset, length and outcome. The entry's address is good only until the next
// insertion, which may move the table.
ClassEntry* insert_class(brivane_snapshot_delta_fanout* fanout, uint64_t key) {
    // Keeps the table at most half full: 64 slots take 32 entries, and the 33rd, with 2 * 33 = 66
    // > 64, doubles it to 128.
    if (2 * (fanout->class_count + 1) > fanout->class_capacity) {
        const uint32_t capacity = fanout->class_capacity ? 2 * fanout->class_capacity : kMinClassCapacity;
        ClassEntry* grown = static_cast<ClassEntry*>(brivane_alloc(capacity * sizeof(ClassEntry)));
        if (!grown) {
            return nullptr;
        }
        memset(static_cast<void*>(grown), 0, capacity * sizeof(ClassEntry));
        ClassEntry* old = fanout->classes;
        const uint32_t old_capacity = fanout->class_capacity;
        fanout->classes = grown;
        fanout->class_capacity = capacity;
        for (uint32_t k = 0; k < old_capacity; k++) {
            // Entries of earlier frames are dropped here, and the rest are placed anew because the
            // mask has changed.
            if (old[k].stamp == fanout->stamp) {
                const uint32_t mask = capacity - 1;
                uint32_t at = static_cast<uint32_t>(class_hash(old[k].key)) & mask;
                while (grown[at].stamp == fanout->stamp) {
                    at = (at + 1) & mask;
                }
                grown[at] = old[k];
            }
        }
        brivane_free(old);
    }
    const uint32_t mask = fanout->class_capacity - 1;
    uint32_t at = static_cast<uint32_t>(class_hash(key)) & mask;
    while (fanout->classes[at].stamp == fanout->stamp) {
        at = (at + 1) & mask;
    }
    ClassEntry* entry = &fanout->classes[at];
    entry->key = key;
    entry->stamp = fanout->stamp;
    fanout->class_count++;
    return entry;
}

// Appends the bits [from, to) of the fan-out's (flushed) writer to `out`, 64 at a time: the runs
// copied into every client's update are the fan-out's main traffic.
bool copy_bits(const brivane_snapshot_delta_fanout* fanout, uint64_t from, uint64_t to, brivane_bitwriter* out) {
    // Fetched on each call, since appending a cached body may have moved the buffer.
    const uint8_t* data = brivane_bitwriter_get_data(&fanout->bits);
    // A word is loaded from the byte of its first bit, and one byte after it: both inside the buffer.
    const uint64_t readable = brivane_bitwriter_get_size(&fanout->bits) / 8;
    // An unaligned load touches 9 bytes, 8 for the word and 1 for the bits shifted in. This also
    // keeps the subtraction below from wrapping around.
    if (to > from && (from >> 3) + 9 <= readable) {
        const uint64_t safe_end = (readable - 9) * 8 + 1;  // the last start at which a load stays inside
        uint64_t words = (to - from) / 64;
        // Counts the loads that start before safe_end. With 40 readable bytes and from = 5,
        // safe_end is 31 * 8 + 1 = 249 and (244 + 63) / 64 = 4 loads fit. A copy up to bit 205
        // needs 200 / 64 = 3 of them.
        const uint64_t safe_words = safe_end > from ? (safe_end - from + 63) / 64 : 0;
        words = words < safe_words ? words : safe_words;
        const int shift = static_cast<int>(from & 7);
        const uint8_t* at = data + (from >> 3);
        for (uint64_t k = 0; k < words; k++, at += 8) {
            // For shift 5 the word loses its top 5 bits on the left and takes the top 5 bits of
            // the ninth byte at its low end.
            const uint64_t word = (brivane_bits_load_be64(at) << shift) | (shift ? at[8] >> (8 - shift) : 0);
            if (!brivane_bitwriter_write_uint64_inline(out, word, UINT64_MAX)) {
                return false;
            }
        }
        from += 64 * words;
    }
    // The rest goes through the general copy: fewer than 64 bits as a rule, more when the loads
    // had to stop near the end of the buffer. In the example above from is now 197, which leaves 8
    // bits.
    return to <= from || brivane_delta_cache_copy_bits(&fanout->bits, from, to - from, out) != 0;
}

// What a client's views make of one entity.
struct ClientSide {
    const brivane_snapshot* view;
    const brivane_fanout_source* source;
    const uint64_t* members;
    brivane_player_mask simulated;
    brivane_player_mask spectated;
};

// Fills one side of a record for a client and adds to *key what the body depends on there. An
// absent entity leaves the key at 0; a present one sets bit 0 and its serialization flags, so
// clients with equal keys can share a body.
void entity_side(const ClientSide& c, int32_t i, brivane_snapshot_entity_side* side, uint32_t* key) {
    side->snapshot = c.source ? c.source->snapshot : nullptr;
    side->spectated_player_mask = &kNone;
    side->entries = nullptr;
    side->serialization_flags = 0;
    side->predicted = false;
    if (!c.source || !bit_set(c.members, i)) {
        // Covers both a missing base and an entity outside the client's view. The side then has no
        // entries, which is how the record writer is told of absence.
        return;
    }
    side->entries = c.source->snapshot;
    side->serialization_flags =
        brivane_snapshot_delta_serialization_flags(side->entries, i, c.view->player_mask, c.simulated, c.spectated);
    side->predicted = (side->serialization_flags & BRIVANE_SERIALIZATION_FLAGS_PREDICTED) != 0;
    *key |= 1u | side->serialization_flags;
}

}  // namespace

// Writes one client's update: header, entity section, events and inputs. Returns 0 on failure,
// when part of the update may already be in `bitwriter`, so the caller must not send it as it
// stands.
int brivane_snapshot_delta_fanout_write(brivane_snapshot_delta_fanout* fanout, const brivane_snapshot* view,
                                        const uint64_t* members, int32_t event_count, uint64_t input_players,
                                        const brivane_snapshot* base,
                                        const uint64_t* base_members, uint32_t delta_flags,
                                        brivane_bitwriter* bitwriter) {
    BRIVANE_CHECK(fanout && view && members && bitwriter, 0);
    BRIVANE_CHECK(view->source_snapshot, 0);
    BRIVANE_CHECK(!base || (base->source_snapshot && base_members), 0);
    const brivane_shared_configuration* configuration = fanout->configuration;
    const brivane_fanout_source* T = brivane_snapshot_delta_fanout_describe(fanout, view->source_snapshot);
    // Describing the base may grow the source array. T stays valid, because the sources themselves
    // do not move.
    const brivane_fanout_source* B = base ? brivane_snapshot_delta_fanout_describe(fanout, base->source_snapshot) : nullptr;
    if (!T || (base && !B)) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to write snapshot delta because the fan-out ran out of memory");
        return 0;
    }
    brivane_snapshot_delta_masks masks;
    brivane_snapshot_delta_get_masks(view, base, delta_flags, &masks);
    if (!brivane_snapshot_delta_write_header(view, base, bitwriter) ||
        !brivane_snapshot_delta_write_entity_terminator(configuration, bitwriter)) {
        return 0;
    }
    // Must come before the disturbances are computed, since building a pair overwrites the scratch
    // words.
    Pair* pair = find_pair(fanout, T, B, delta_flags);
    if (!pair) {
        return 0;
    }
    // The same pair after a growth of the pair array: held by index from here on.
    const int32_t pair_index = static_cast<int32_t>(pair - fanout->pairs);
    const int32_t entities = fanout->entities;
    const int32_t words = fanout->words;
    const bool dormancy = (delta_flags & BRIVANE_SNAPSHOT_DELTA_FLAGS_DORMANCY) != 0;
    uint64_t* disturbances = fanout->scratch;
    uint64_t* candidates = B ? fanout->scratch + words : nullptr;
    for (int32_t w = 0; w < words; w++) {
        // With members 1011 and uniform bits 0011 the difference is 1000: entity 3 is seen by this
        // client but is not in the generic section. A uniform entity the client does not see shows
        // up in the same way.
        uint64_t differ = members[w] ^ T->uniform[w];
        if (B) {
            differ |= base_members[w] ^ B->uniform[w];
            candidates[w] = base_members[w] & (dormancy ? B->awake[w] : ~UINT64_C(0));
        }
        disturbances[w] = differ;
    }
    const ClientSide now_side = {view, T, members, masks.simulated, masks.spectated};
    const ClientSide base_side = {base, B, base_members, masks.base_simulated, masks.base_spectated};
    // The first client of a pair writes its disturbed records directly, so a pair with a single
    // client pays nothing for caching. The second client fills the cache, and later ones find its
    // entries.
    const bool cache = fanout->pairs[pair_index].uses > 0;
    // Stays valid through the loop: records are added only by build_pair, and caching a body grows
    // the bits and the class table alone.
    const GenericRecord* records = fanout->records + fanout->pairs[pair_index].first_record;
    const int32_t record_count = fanout->pairs[pair_index].record_count;
    // The next generic record not yet copied or skipped. It moves forward only, so records and
    // disturbances are merged in a single pass.
    int32_t g = 0;
    int32_t expected = next_expected(candidates, entities, -1);
    for (int32_t d = next_set(disturbances, entities, 0);; d = next_set(disturbances, entities, d + 1)) {
        // After the last disturbance the limit is the entity count, and one more round copies the
        // remaining records.
        const int32_t limit = d < 0 ? entities : d;
        if (g < record_count && records[g].index < limit) {
            // With records 2, 5, 9 and 12 and a disturbance at 9, the first round copies 2 and 5
            // as one run, skips 9 in favour of the client's own record, and the next round copies
            // 12.
            const int32_t first = g;
            while (g < record_count && records[g].index < limit) {
                g++;
            }
            const GenericRecord& head = records[first];
            const bool is_expected = head.index == expected;
            uint64_t from = head.start;
            // Say the client's base holds 9 but B's uniform set does not, and 9 needed no record.
            // The client then still expects 9 when 12 comes, while the generic 12 was written as
            // expected. Its index is written in full and the copy starts at the body.
            if (is_expected != (head.expected != 0)) {
                if (!brivane_snapshot_delta_write_entity_index(configuration, head.index, expected, bitwriter)) {
                    return 0;
                }
                from = head.body;
            }
            if (!copy_bits(fanout, from, records[g - 1].end, bitwriter)) {
                return 0;
            }
            // Taken from the client's own candidates after the last record of the run, so it is
            // right for the disturbance or run that follows.
            expected = next_expected(candidates, entities, records[g - 1].index);
        }
        if (d < 0) {
            break;
        }
        // The generic record of a disturbed entity is stepped over, whatever the client's own
        // record turns out to be.
        if (g < record_count && records[g].index == d) {
            g++;
        }
        brivane_snapshot_entity_side now;
        brivane_snapshot_entity_side before;
        uint32_t key = 0;
        uint32_t base_key = 0;
        entity_side(now_side, d, &now, &key);
        entity_side(base_side, d, &before, &base_key);
        int result = BRIVANE_SNAPSHOT_ENTITY_UPDATE_NOTHING;
        if (!cache) {
            result = brivane_snapshot_write_entity_record(configuration, &now, &before, delta_flags, nullptr, d,
                                                          expected, 1, bitwriter);
        } else {
            // Each side's key has four bits here, and the entity index the 32 above them.
            // Serialization flags beyond 15 would run into the neighbouring field and mix up
            // different bodies.
            const uint64_t class_key = (static_cast<uint64_t>(pair_index) << 40) |
                                       (static_cast<uint64_t>(static_cast<uint32_t>(d)) << 8) | key | (base_key << 4);
            ClassEntry* entry = find_class(fanout, class_key);
            if (!entry) {
                const uint64_t offset = brivane_bitwriter_tell(&fanout->bits);
                // The 0 leaves out the index bits, which depend on the client; they are written
                // below, ahead of the copied body.
                const int outcome = brivane_snapshot_write_entity_record(configuration, &now, &before, delta_flags,
                                                                         nullptr, d, expected, 0, &fanout->bits);
                if (outcome == BRIVANE_SNAPSHOT_ENTITY_UPDATE_FAILED) {
                    return 0;
                }
                brivane_bitwriter_flush(&fanout->bits);
                entry = insert_class(fanout, class_key);
                if (!entry) {
                    brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to cache delta");
                    return 0;
                }
                entry->offset = offset;
                entry->length = static_cast<uint32_t>(brivane_bitwriter_tell(&fanout->bits) - offset);
                // "Nothing to write" is cached too, so later clients of the class skip the
                // comparison as well.
                entry->outcome = outcome;
            }
            result = entry->outcome;
            if (result == BRIVANE_SNAPSHOT_ENTITY_UPDATE_WRITTEN &&
                (!brivane_snapshot_delta_write_entity_index(configuration, d, expected, bitwriter) ||
                 !copy_bits(fanout, entry->offset, entry->offset + entry->length, bitwriter))) {
                return 0;
            }
        }
        if (result == BRIVANE_SNAPSHOT_ENTITY_UPDATE_FAILED) {
            return 0;
        }
        if (result == BRIVANE_SNAPSHOT_ENTITY_UPDATE_WRITTEN) {
            // A record that was not written leaves the expected index where it was, since the
            // reader learns of no index here.
            expected = next_expected(candidates, entities, d);
        }
    }
    // Reached only when all entities went through; a failed client leaves the count alone.
    fanout->pairs[pair_index].uses++;
    return brivane_snapshot_delta_write_entity_terminator(configuration, bitwriter) &&
                   brivane_snapshot_delta_write_tail(view, base, delta_flags, &masks.simulated, event_count, input_players,
                                                     bitwriter)
               ? 1
               : 0;
}
