// Each client's view of a server snapshot, the dormancy pass, and snapshot lookups by frame.
//
// A view holds what the client may see of a server snapshot S: the entities relevant to whom its
// players show, the events split by whether a shown player predicts them, and the inputs of the
// owners of the entities those players predict. While the client is streamed an instant replay the
// view mixes three snapshots: I, the replayed frame (what the client interpolates), R, the frame
// whose predicted entities the spectated player saw (I plus the simulation offset), and S for the
// entities and events that stay live. Outside a replay all three are S and the view leaves the
// entity bit strings in S.
//
// Live views come in two forms with the same meaning. The full form fills the view's entity arrays
// (brivane_server_build_snapshot_for_client). The compact form, which the update writer builds for
// every client on every send frame, leaves them alone: its entities are its source's, one bit per
// entity saying which, held by the fan-out (brivane_snapshot_delta_fanout). A compact view is made
// full when a slower path needs its arrays.
#include "brivane_server.h"

#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "brivane_frame.h"
#include "brivane_log.h"
#include "brivane_player_mask.h"
#include "brivane_registry.h"
#include "brivane_snapshot_delta.h"
#include "brivane_snapshot_delta_fanout.h"

#include <string.h>

namespace {

const brivane_frame_int kNoFrame = {-1};

// (a mod n) in [0, n) for n >= 1, whatever the sign of a.
int32_t ring_index(int64_t a, int32_t n) {
    const int64_t r = a % n;
    return static_cast<int32_t>(r < 0 ? r + n : r);
}

inline bool meet(const brivane_player_mask& a, const brivane_player_mask& b) { return (a.words[0] & b.words[0]) != 0; }

const char* entity_name(const brivane_server* server, int32_t type) {
    return brivane_registry_get_entity_name(server->shared_configuration.registry, type);
}

const char* event_name(const brivane_server* server, int32_t type) {
    return brivane_registry_get_event_name(server->shared_configuration.registry, type);
}

// The snapshots and masks a view is built from.
struct ViewSources {
    const brivane_server* server;
    const brivane_snapshot* view;  // its instant-replay context entity is set
    const brivane_snapshot* S;  // source
    const brivane_snapshot* I;  // interpolation
    const brivane_snapshot* R;  // replay (predicted entities)
    brivane_player_mask players;    // PM
    brivane_player_mask spectated;  // SP
    int32_t player_count;
    bool replay;
};

bool relevant(const ViewSources& v, const brivane_snapshot* x, int32_t i, const brivane_player_mask& mask) {
    return brivane_server_is_entity_relevant(v.server, v.view, x, i, &mask) != 0;
}

bool needs_owner_input(const brivane_snapshot* x, int32_t i) {
    return !(x->entity_flags[i] & BRIVANE_ENTITY_FLAGS_OWNER_INPUT_NOT_REQUIRED) && x->entity_owners[i] >= 0;
}

// Which snapshot entity i of the view comes from (NULL: not in the view), and the owner whose input
// the view then needs (-1 none). The first rule that applies: live, predicted, other. Runs for
// every entity of every full view: the relevancy test is taken inline.
__attribute__((flatten)) const brivane_snapshot* choose_entity(const ViewSources& v, int32_t i, int32_t* owner_input) {
    *owner_input = -1;
    const brivane_snapshot* S = v.S;
    if (S->entity_types[i] >= 0 && (S->entity_flags[i] & BRIVANE_ENTITY_FLAGS_INSTANT_REPLAY_LIVE) &&
        v.I->entity_types[i] == S->entity_types[i] && (v.I->entity_flags[i] & BRIVANE_ENTITY_FLAGS_INSTANT_REPLAY_LIVE) &&
        relevant(v, S, i, v.players)) {
        if (needs_owner_input(S, i) && meet(S->entity_prediction_masks[i], v.spectated)) {
            *owner_input = S->entity_owners[i];
        }
        return S;
    }
    const brivane_snapshot* R = v.R;
    if (R->entity_types[i] >= 0 && meet(R->entity_prediction_masks[i], v.spectated) && relevant(v, R, i, v.spectated)) {
        if (needs_owner_input(R, i)) {
            *owner_input = R->entity_owners[i];
        }
        return R;
    }
    const brivane_snapshot* I = v.I;
    if (I->entity_types[i] >= 0 && !meet(I->entity_prediction_masks[i], v.spectated) &&
        relevant(v, I, i, v.spectated)) {
        return I;
    }
    return nullptr;
}

void add_input_player(brivane_player_mask* inputs, int32_t owner, int32_t player_count) {
    if (owner >= 0 && owner < player_count) {
        brivane_player_mask_set(inputs, owner);
    }
}

// A reader over exactly the bits of entity i of x (or of x's source), so that a game callback
// cannot read into the next entity. False when the bookkeeping points outside the data.
bool open_entity_reader(const brivane_snapshot* x, int32_t i, brivane_bitreader* bitreader) {
    const brivane_snapshot* holder = x->source_snapshot ? x->source_snapshot : x;
    const int64_t offset = holder->entity_offsets[i];
    const int64_t size = holder->entity_sizes[i];
    if (offset < 0 || size < 0 || static_cast<uint64_t>(offset + size) > holder->data_length_bits) {
        return false;
    }
    brivane_bitreader_init_with_configuration(bitreader, holder->data, static_cast<uint64_t>(offset + size),
                                              x->shared_configuration);
    brivane_bitreader_seek(bitreader, static_cast<uint64_t>(offset));
    return true;
}

// Resets what a view takes from its header: every field but the entity and event arrays, the
// data length and the inputs.
void reset_view_header(brivane_snapshot* view) {
    view->delta_flags = 0;
    view->frame = kNoFrame;
    view->frame_dbl = brivane_frame_dbl{-1.0};
    view->interpolation_frame = brivane_frame_dbl{-1.0};
    view->scene = -1;
    view->data_length_bits = 0;
    view->source_snapshot = nullptr;
    brivane_player_mask_clear_all(&view->player_mask);
    view->instant_replay_context_entity_index = -1;
    view->instant_replay_frame_offset = 0;
    view->instant_replay_index = -1;
    view->instant_replay_simulation_frame_offset = -1;
}

void reset_event_slots(brivane_snapshot* view, int32_t first, int32_t count) {
    for (int32_t e = first; e < count; e++) {
        view->event_offsets[e] = -1;
        brivane_player_mask_clear_all(&view->event_prediction_masks[e]);
        brivane_player_mask_set_all(&view->event_send_masks[e]);
        view->event_sizes[e] = 0;
        view->event_spawn_frames[e] = kNoFrame;
        view->event_types[e] = -1;
    }
}

// The view that a build from `source` fills: the baseline view, or the ring slot k sends after the
// client's newest view (k = 1 when it has none).
brivane_snapshot* target_view(brivane_server* server, brivane_client_info* client, const brivane_snapshot* source,
                              int32_t* slot) {
    if (source == &server->baseline_snapshot) {
        *slot = -1;
        return &client->baseline_view;
    }
    *slot = brivane_server_view_slot_for_frame(server, client, source->frame);
    return &client->snapshots[*slot];
}

// The instant-replay frame offset of a ring view of `source`: below 0 while the client is streamed
// an instant replay, else 0.
int32_t replay_offset(const brivane_client_info* client, const brivane_snapshot* source, bool ring_view) {
    if (!ring_view || !brivane_frame_int_valid(client->instant_replay_frame)) {
        return 0;
    }
    const int32_t offset = brivane_frame_int_diff(client->instant_replay_frame, source->frame);
    return offset < 0 ? offset : 0;
}

// The view's header, its sources and masks (the view was reset as far as its build needs). False
// (reported) when an instant replay's snapshots are missing.
bool prepare_view(brivane_server* server, brivane_client_info* client, const brivane_snapshot* source,
                  brivane_snapshot* view, bool ring_view, ViewSources* v) {
    const brivane_shared_configuration* configuration = &server->shared_configuration;
    view->frame = source->frame;
    v->server = server;
    v->view = view;
    v->S = source;
    v->I = source;
    v->R = source;
    v->replay = false;
    if (ring_view) {
        view->instant_replay_context_entity_index = client->instant_replay_context_entity;
        view->instant_replay_index = client->instant_replay_slot_index;
        view->instant_replay_simulation_frame_offset = client->instant_replay_simulation_offset;
        view->instant_replay_frame_offset = replay_offset(client, source, true);
        v->replay = view->instant_replay_frame_offset < 0;
    }
    view->scene = source->scene;
    brivane_server_fill_local_player_mask(server, static_cast<int32_t>(client - server->client_info),
                                          &view->player_mask);
    v->players = view->player_mask;
    v->player_count = configuration->max_players;
    // Entries of the players of the mask; the others are -1 already.
    for (uint64_t bits = view->player_mask.words[0]; bits; bits &= bits - 1) {
        const int32_t p = __builtin_ctzll(bits);
        view->spectated_players[p] = server->simulation.spectated_players[p];
    }
    brivane_player_mask simulated;
    brivane_snapshot_delta_player_masks(view, &simulated, &v->spectated);
    if (!v->replay) {
        view->source_snapshot = source;
        return true;
    }
    const brivane_snapshot* I =
        brivane_server_get_snapshot_for_frame(server, client->instant_replay_frame, client->instant_replay_slot_index);
    if (!I) {
        brivane_assert("interpolation_snapshot", "brivane_server_build_snapshot_for_client", __FILE__, __LINE__);
        return false;
    }
    const brivane_snapshot* R = I;
    // The predicted entities come from later by the simulation offset; while no snapshot is held
    // there the offset shrinks by one send, never below 0.
    while (client->instant_replay_simulation_offset >= 1) {
        R = brivane_server_get_snapshot_for_frame(
            server, brivane_frame_int_add(client->instant_replay_frame, client->instant_replay_simulation_offset),
            client->instant_replay_slot_index);
        if (R) {
            break;
        }
        client->instant_replay_simulation_offset -= configuration->ticks_per_server_send;
        if (client->instant_replay_simulation_offset < 0) {
            client->instant_replay_simulation_offset = 0;
        }
        R = I;
    }
    view->instant_replay_simulation_frame_offset = client->instant_replay_simulation_offset;
    v->I = I;
    v->R = R;
    return true;
}

// Events: from R those a shown player predicts, from I those it does not (both sent to a shown
// player, and not of a live type), and during a replay from S the live ones sent to the client's
// players. Appended to the view's first slots. False (logged) when one cannot be copied.
// With a description of S (a live view), only S's slots in use are visited.
bool add_events(brivane_server* server, int32_t client_index, brivane_snapshot* view, const ViewSources& v,
                const brivane_fanout_source* described, brivane_bitwriter* writer, int32_t* event_count) {
    const brivane_shared_configuration* configuration = &server->shared_configuration;
    const int32_t events = configuration->max_events;
    int32_t count = 0;
    auto copy = [&](const brivane_snapshot* x, int32_t e) {
        const int32_t type = x->event_types[e];
        const int64_t offset = x->event_offsets[e];
        const int64_t size = x->event_sizes[e];
        bool ok = count < events && size >= 0 && static_cast<uint64_t>(offset + size) <= x->data_length_bits;
        if (ok) {
            const uint64_t position = brivane_bitwriter_tell(writer);
            brivane_bitreader reader;
            brivane_bitreader_init_with_configuration(&reader, x->data, x->data_length_bits, configuration);
            brivane_bitreader_seek(&reader, static_cast<uint64_t>(offset));
            ok = brivane_bitwriter_copy(writer, &reader, static_cast<uint64_t>(size)) != 0;
            if (ok) {
                view->event_offsets[count] = static_cast<int32_t>(position);
                view->event_prediction_masks[count] = x->event_prediction_masks[e];
                view->event_send_masks[count] = x->event_send_masks[e];
                view->event_sizes[count] = static_cast<int32_t>(size);
                view->event_types[count] = type;
                view->event_spawn_frames[count] =
                    brivane_frame_int_add(v.S->frame, -brivane_frame_int_diff(x->frame, x->event_spawn_frames[e]));
                count++;
            }
        }
        if (!ok) {
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Server failed to copy event (%s) when building snapshot for client %d",
                        event_name(server, type), client_index);
        }
        return ok;
    };
    auto live_type = [&](const brivane_snapshot* x, int32_t e) {
        return (brivane_registry_get_event_flags(configuration->registry, x->event_types[e]) &
                BRIVANE_EVENT_FLAGS_INSTANT_REPLAY_LIVE) != 0;
    };
    bool ok = true;
    const int32_t slots = described ? described->event_count : events;
    for (int32_t k = 0; ok && k < slots; k++) {
        const int32_t e = described ? described->events[k] : k;
        const brivane_snapshot* R = v.R;
        if (R->event_offsets[e] >= 0 && meet(R->event_prediction_masks[e], v.spectated) &&
            meet(R->event_send_masks[e], v.spectated) && !live_type(R, e)) {
            ok = copy(R, e);
        }
        const brivane_snapshot* I = v.I;
        if (ok && I->event_offsets[e] >= 0 && !meet(I->event_prediction_masks[e], v.spectated) &&
            (meet(I->event_send_masks[e], v.spectated) ||
             brivane_player_mask_all_set(&I->event_send_masks[e], v.player_count)) &&
            !live_type(I, e)) {
            ok = copy(I, e);
        }
        const brivane_snapshot* S = v.S;
        if (ok && v.replay && S->event_offsets[e] >= 0 &&
            (meet(S->event_send_masks[e], v.players) ||
             brivane_player_mask_all_set(&S->event_send_masks[e], v.player_count)) &&
            live_type(S, e)) {
            ok = copy(S, e);
        }
    }
    *event_count = count;
    return ok;
}

// The inputs of the players in `inputs`, from I, moved to S's frame; the records of `emptied` (the
// players the view's last build gave an input) that are not among them are emptied.
bool add_inputs(brivane_snapshot* view, const ViewSources& v, const brivane_player_mask& inputs, uint64_t emptied) {
    const int32_t shift = brivane_frame_int_diff(v.S->frame, v.I->frame);
    for (uint64_t bits = emptied & ~inputs.words[0]; bits; bits &= bits - 1) {
        brivane_input* record = &view->inputs[__builtin_ctzll(bits)];
        record->frame = kNoFrame;
        record->interpolation_frame = brivane_frame_dbl{-1.0};
    }
    for (uint64_t bits = inputs.words[0]; bits; bits &= bits - 1) {
        const int32_t p = __builtin_ctzll(bits);
        brivane_input* record = &view->inputs[p];
        record->frame = kNoFrame;
        record->interpolation_frame = brivane_frame_dbl{-1.0};
        const brivane_input* input = &v.I->inputs[p];
        if (!brivane_frame_int_valid(input->frame)) {
            continue;
        }
        const brivane_frame_dbl interpolation = brivane_frame_dbl_valid(input->interpolation_frame)
                                                    ? brivane_frame_dbl_add(input->interpolation_frame, shift)
                                                    : input->interpolation_frame;
        if (!brivane_snapshot_set_input(view, p, brivane_frame_int_add(input->frame, shift), interpolation,
                                        brivane_bitwriter_get_data(&input->bitwriter),
                                        brivane_bitwriter_get_length(&input->bitwriter))) {
            return false;
        }
    }
    return true;
}

// Builds the client's view of `source`, compact when `compact_wanted` and the view is live. 1 built,
// 0 failed.
int build_view(brivane_server* server, const brivane_snapshot* source, int32_t client_index, bool compact_wanted) {
    const brivane_shared_configuration* configuration = &server->shared_configuration;
    BRIVANE_CHECK(client_index >= 0 && client_index < configuration->max_clients, 0);
    brivane_client_info* client = &server->client_info[client_index];
    BRIVANE_CHECK(client->connection_status == BRIVANE_CLIENT_CONNECTION_STATUS_CONNECTED, 0);
    BRIVANE_CHECK(source, 0);
    BRIVANE_CHECK(brivane_frame_int_valid( source->frame ), 0);
    int32_t slot = -1;
    brivane_snapshot* view = target_view(server, client, source, &slot);
    brivane_snapshot_delta_fanout* fanout = brivane_common_entities_cache_get_fanout(&server->common_entities_cache);
    brivane_fanout_view* record = brivane_snapshot_delta_fanout_view(fanout, client_index, slot);
    const brivane_fanout_source* described = nullptr;
    if (compact_wanted && record && replay_offset(client, source, slot >= 0) == 0 &&
        brivane_snapshot_delta_fanout_enabled(fanout, configuration)) {
        described = brivane_snapshot_delta_fanout_describe(fanout, source);
    }
    // Without memory for a description the view is built in full.
    const bool compact = described && brivane_snapshot_delta_fanout_view_begin(fanout, record, described);
    int32_t previous_events = 0;
    if (compact) {
        // The entity arrays stay as they are; the events and inputs are emptied as they are filled.
        previous_events = brivane_snapshot_delta_fanout_view_event_count(record, configuration->max_events);
        for (uint64_t bits = view->player_mask.words[0]; bits; bits &= bits - 1) {
            view->spectated_players[__builtin_ctzll(bits)] = -1;
        }
        reset_view_header(view);
    } else {
        described = nullptr;
        brivane_snapshot_delta_fanout_view_forget(record);
        brivane_snapshot_reset(view);
    }
    ViewSources v;
    if (!prepare_view(server, client, source, view, slot >= 0, &v)) {
        view->frame = kNoFrame;
        brivane_snapshot_delta_fanout_view_forget(record);
        return 0;
    }
    brivane_bitwriter writer;
    brivane_bitwriter_init_fixed_with_configuration(
        &writer, view->data, 8 * static_cast<uint64_t>(configuration->snapshot_size_bytes), configuration);
    brivane_player_mask inputs = brivane_player_mask_none();
    bool ok = true;
    if (compact) {
        // The uniform entities (sent to all, no owner, predicted by none) are in every live view;
        // the others are chosen one by one.
        for (int32_t k = 0; k < described->special_count; k++) {
            const int32_t i = described->special[k];
            int32_t owner = -1;
            if (choose_entity(v, i, &owner)) {
                brivane_snapshot_delta_fanout_view_add(record, i);
                add_input_player(&inputs, owner, v.player_count);
            }
        }
    } else {
        for (int32_t i = 0; ok && i < configuration->max_entities; i++) {
            int32_t owner = -1;
            const brivane_snapshot* from = choose_entity(v, i, &owner);
            if (!from) {
                continue;
            }
            add_input_player(&inputs, owner, v.player_count);
            brivane_bitreader reader;
            brivane_bitreader_init_with_configuration(&reader, from->data, from->data_length_bits, configuration);
            ok = brivane_server_copy_entity_to_client_snapshot(server, client_index, view, &writer, from, &reader, i) != 0;
        }
    }
    int32_t event_count = 0;
    ok = ok && add_events(server, client_index, view, v, described, &writer, &event_count);
    if (previous_events > event_count) {
        reset_event_slots(view, event_count, previous_events);
    }
    brivane_snapshot_delta_fanout_view_set_event_count(record, ok ? event_count : -1);
    // A full build emptied every record; a compact one empties those its last build filled.
    const uint64_t filled = compact && record ? record->inputs : 0;
    ok = ok && add_inputs(view, v, inputs, filled);
    if (record) {
        record->inputs = inputs.words[0] | (ok ? 0 : filled);
    }
    if (!ok) {
        view->frame = kNoFrame;
        brivane_snapshot_delta_fanout_view_forget(record);
        return 0;
    }
    brivane_bitwriter_flush(&writer);
    view->data_length_bits = brivane_bitwriter_get_length(&writer);
    if (compact) {
        brivane_snapshot_delta_fanout_view_end(record, view);
    }
    if (slot >= 0) {
        client->latest_snapshot_index = slot;
    }
    return 1;
}

}  // namespace

int32_t brivane_server_view_slot_for_frame(const brivane_server* server, const brivane_client_info* client,
                                           brivane_frame_int frame) {
    const brivane_snapshot* newest = &client->snapshots[client->latest_snapshot_index];
    int64_t k = 1;
    if (brivane_frame_int_valid(newest->frame)) {
        k = brivane_frame_int_diff(frame, newest->frame) / server->shared_configuration.ticks_per_server_send;
    }
    return ring_index(static_cast<int64_t>(client->latest_snapshot_index) + k, server->client_snapshot_count);
}

int brivane_server_build_snapshot_for_client(brivane_server* server, const brivane_snapshot* source,
                                             int32_t client_index) {
    BRIVANE_CHECK(server, 0);
    return build_view(server, source, client_index, false);
}

int brivane_server_build_compact_snapshot_for_client(brivane_server* server, const brivane_snapshot* source,
                                                     int32_t client_index) {
    BRIVANE_CHECK(server, 0);
    return build_view(server, source, client_index, true);
}

int brivane_server_copy_entity_to_client_snapshot(brivane_server* server, int32_t client_index, brivane_snapshot* view,
                                                  brivane_bitwriter* view_bitwriter, const brivane_snapshot* from,
                                                  brivane_bitreader* from_bitreader, int32_t entity_index) {
    BRIVANE_CHECK(server, 0);
    BRIVANE_CHECK(view && view_bitwriter && from && from_bitreader, 0);
    BRIVANE_CHECK(entity_index >= 0 && entity_index < server->shared_configuration.max_entities, 0);
    brivane_snapshot_delta_fanout_take_entity(view, from, entity_index);
    if (view->source_snapshot) {
        return 1;
    }
    const int64_t offset = from->entity_offsets[entity_index];
    const int64_t size = from->entity_sizes[entity_index];
    const uint64_t position = brivane_bitwriter_tell(view_bitwriter);
    bool ok = offset >= 0 && size >= 0 && static_cast<uint64_t>(offset + size) <= brivane_bitreader_get_length(from_bitreader);
    if (ok) {
        brivane_bitreader_seek(from_bitreader, static_cast<uint64_t>(offset));
        ok = brivane_bitwriter_copy(view_bitwriter, from_bitreader, static_cast<uint64_t>(size)) != 0;
    }
    if (!ok) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Server failed to copy entity %d (%s) when building snapshot for client %d", entity_index,
                    entity_name(server, from->entity_types[entity_index]), client_index);
        view->entity_types[entity_index] = -1;
        return 0;
    }
    view->entity_offsets[entity_index] = static_cast<int32_t>(position);
    return 1;
}

// What decides which entities a view holds: the view builder asks it for each one.
int brivane_server_is_entity_relevant(const brivane_server* server, const brivane_snapshot* view,
                                      const brivane_snapshot* snapshot, int32_t entity_index,
                                      const brivane_player_mask* player_mask) {
    BRIVANE_CHECK(server, 0);
    BRIVANE_CHECK(view && snapshot && player_mask, 0);
    BRIVANE_CHECK(entity_index >= 0 && entity_index < server->shared_configuration.max_entities, 0);
    const brivane_player_mask& send = snapshot->entity_send_masks[entity_index];
    return meet(send, *player_mask) || brivane_player_mask_all_set(&send, server->shared_configuration.max_players) ||
                   entity_index == view->instant_replay_context_entity_index
               ? 1
               : 0;
}

int brivane_server_calculate_dormancy(brivane_server* server, brivane_snapshot* new_snapshot,
                                      const brivane_snapshot* previous_snapshot) {
    BRIVANE_CHECK(server, 0);
    const brivane_shared_configuration* configuration = &server->shared_configuration;
    if (!(configuration->feature_flags & BRIVANE_FEATURE_FLAGS_DORMANCY)) {
        return 1;
    }
    BRIVANE_CHECK(new_snapshot && previous_snapshot, 0);
    // The rewind snapshot's buffer is the scratch space, free only while no rewind holds it.
    if (brivane_frame_int_valid(server->rewind_snapshot.frame)) {
        brivane_assert("!brivane_frame_int_valid( server->rewind_snapshot.frame )", __func__, __FILE__, __LINE__);
        return 0;
    }
    const int32_t entities = configuration->max_entities;
    // A snapshot is not its own previous send (a ring of one holds no earlier one).
    if (!brivane_frame_int_valid(previous_snapshot->frame) || previous_snapshot == new_snapshot) {
        for (int32_t i = 0; i < entities; i++) {
            new_snapshot->entity_flags[i] &= ~static_cast<uint32_t>(BRIVANE_ENTITY_FLAGS_DORMANT);
        }
        return 1;
    }
    for (int32_t i = 0; i < entities; i++) {
        const int32_t type = new_snapshot->entity_types[i];
        if (type < 0) {
            continue;
        }
        uint32_t& flags = new_snapshot->entity_flags[i];
        if (previous_snapshot->entity_types[i] != type) {
            flags &= ~static_cast<uint32_t>(BRIVANE_ENTITY_FLAGS_DORMANT);
            continue;
        }
        // A fresh scratch writer per entity: what one delta writes never crowds out the next.
        brivane_bitwriter scratch;
        brivane_bitwriter_init_fixed_with_configuration(
            &scratch, server->rewind_snapshot.data, 8 * static_cast<uint64_t>(configuration->snapshot_size_bytes),
            configuration);
        brivane_bitreader reader;
        brivane_bitreader base;
        brivane_delta_result result = BRIVANE_DELTA_RESULT_FAILURE;
        if (open_entity_reader(new_snapshot, i, &reader) && open_entity_reader(previous_snapshot, i, &base)) {
            result = configuration->entity_write_delta_function(type, BRIVANE_SERIALIZATION_FLAGS_AUTHORITATIVE,
                                                                BRIVANE_SERIALIZATION_FLAGS_AUTHORITATIVE, &scratch,
                                                                &reader, &base, configuration->user_data);
        }
        if (result == BRIVANE_DELTA_RESULT_UNCHANGED) {
            flags |= BRIVANE_ENTITY_FLAGS_DORMANT;
        } else if (result == BRIVANE_DELTA_RESULT_CHANGED) {
            flags &= ~static_cast<uint32_t>(BRIVANE_ENTITY_FLAGS_DORMANT);
        } else {
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Failed to calculate dormancy because entity index %d (%s) failed to write its delta", i,
                        entity_name(server, type));
            return 0;
        }
    }
    return 1;
}

brivane_snapshot* brivane_server_get_snapshot_for_frame(brivane_server* server, brivane_frame_int frame,
                                                        int32_t slot_index) {
    BRIVANE_CHECK(server, nullptr);
    if (!brivane_frame_int_valid(frame)) {
        return nullptr;
    }
    const int32_t ticks_per_send = server->shared_configuration.ticks_per_server_send;
    brivane_snapshot* candidate = nullptr;
    if (slot_index < 0) {
        const brivane_snapshot* newest = &server->snapshots[server->latest_snapshot_index];
        if (!brivane_frame_int_valid(newest->frame)) {
            return nullptr;
        }
        // A later frame, even by less than one send, is not held yet.
        const int32_t behind = brivane_frame_int_diff(newest->frame, frame);
        const int32_t n = behind / ticks_per_send;
        if (behind < 0 || n >= server->snapshot_count) {
            return nullptr;
        }
        candidate = &server->snapshots[ring_index(static_cast<int64_t>(server->latest_snapshot_index) - n,
                                                  server->snapshot_count)];
    } else {
        if (slot_index >= server->shared_configuration.saved_instant_replays || !server->saved_instant_replays) {
            return nullptr;
        }
        brivane_saved_instant_replay* saved = &server->saved_instant_replays[slot_index];
        if (saved->snapshot_count < 1) {
            return nullptr;
        }
        const int32_t after = brivane_frame_int_diff(frame, saved->snapshots[0].frame);
        const int32_t k = after / ticks_per_send;
        if (after < 0 || k >= saved->snapshot_count) {
            return nullptr;
        }
        candidate = &saved->snapshots[k];
    }
    if (candidate->frame.raw_value != frame.raw_value) {
        brivane_assert("snapshot->frame.raw_value == frame.raw_value", __func__, __FILE__, __LINE__);
        return nullptr;
    }
    return candidate;
}

brivane_frame_int brivane_server_get_oldest_snapshot_frame(const brivane_server* server) {
    BRIVANE_CHECK(server, kNoFrame);
    for (int32_t step = 1; step <= server->snapshot_count; step++) {
        const brivane_snapshot* snapshot =
            &server->snapshots[ring_index(static_cast<int64_t>(server->latest_snapshot_index) + step,
                                          server->snapshot_count)];
        if (brivane_frame_int_valid(snapshot->frame)) {
            return snapshot->frame;
        }
    }
    return kNoFrame;
}
