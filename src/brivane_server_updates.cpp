// Delta bases, baselines per client and the writing of each client's update.
//
// Per client: without a baseline the full baseline travels on the reliable baseline channel; while
// it is in flight the client gets nothing; once the client reports its id, updates are deltas on
// the update channel against a view the client acknowledged (with acknowledgement masks, one of
// the send frame's shared bases) or else against the baseline the client holds. A base must be a
// view of the client's own ring that holds exactly the frame the choice names, and a view is kept
// in the ring only when its update was handed to the connection layer: whatever a client claims
// to have acknowledged, no delta is written against a base it was not sent.
//
// An update carries (layout in brivane_message.cpp): the header, the string pool block, the base
// selector and the snapshot delta. The deltas of a send frame go through the fan-out writer
// (brivane_snapshot_delta_fanout.h), which does the work that depends only on the pair of server
// snapshots once for all clients and gives each client the bits the plain writer would give it;
// instant replays, packet capture, snapshot logging and serialization validation take the plain
// writer.
#include "brivane_server.h"

#include "brivane_bitwriter.h"
#include "brivane_frame.h"
#include "brivane_log.h"
#include "brivane_message.h"
#include "brivane_player_mask.h"
#include "brivane_snapshot_delta.h"
#include "brivane_snapshot_delta_fanout.h"

#include <stdio.h>
#include <string.h>

namespace {

// Sends of history that the first shared base is taken from, in milliseconds.
const int32_t kFirstBaseWindowMilliseconds = 300;
// Baseline-relative updates above this size are checked against the size rules.
const uint64_t kBaselineDeltaCheckBytes = 1024;
// The largest update the connection layer takes on the unreliable update channel.
const uint64_t kUnreliableUpdateMaxBytes = BRIVANE_YOJIMBO_MAX_BINARY_MESSAGE_FIT;
// Buffers of the dump's acknowledged ranges and of capture labels.
const int kDumpTextBytes = 1024;
const int kLabelBytes = 256;

// (a mod n) in [0, n) for n >= 1, whatever the sign of a.
int32_t ring_index(int64_t a, int32_t n) {
    const int64_t r = a % n;
    return static_cast<int32_t>(r < 0 ? r + n : r);
}

const brivane_snapshot* newest_snapshot(const brivane_server* server) {
    return &server->snapshots[server->latest_snapshot_index];
}

bool ack_masks(const brivane_server* server) {
    return (server->shared_configuration.feature_flags & BRIVANE_FEATURE_FLAGS_ACK_MASKS) != 0;
}

bool connected(const brivane_client_info* client) {
    return client->connection_status == BRIVANE_CLIENT_CONNECTION_STATUS_CONNECTED;
}

// What the choice of bases needs of a client, taken once per choice.
struct Holder {
    brivane_client_info* client;
    brivane_frame_int newest_view_frame;  // -1: the client can hold nothing
    int32_t target_slot;                  // the slot the view of the newest server snapshot takes
};

Holder holder_of(brivane_server* server, brivane_client_info* client) {
    Holder holder = {client, brivane_frame_int{-1}, -1};
    const brivane_snapshot* newest_view = &client->snapshots[client->latest_snapshot_index];
    if (connected(client) && brivane_frame_int_valid(newest_view->frame)) {
        holder.newest_view_frame = newest_view->frame;
        const brivane_snapshot* target = newest_snapshot(server);
        if (brivane_frame_int_valid(target->frame)) {
            holder.target_slot = brivane_server_view_slot_for_frame(server, client, target->frame);
        }
    }
    return holder;
}

// The client's ring view of exactly `frame`, or NULL: n sends before its newest view, n in
// [0, ring size), and not the slot that the view of the newest server snapshot is about to take.
brivane_snapshot* held_view(const brivane_server* server, const Holder& holder, brivane_frame_int frame) {
    if (!brivane_frame_int_valid(holder.newest_view_frame) || !brivane_frame_int_valid(frame)) {
        return nullptr;
    }
    const int32_t behind = brivane_frame_int_diff(holder.newest_view_frame, frame);
    const int32_t n = behind / server->shared_configuration.ticks_per_server_send;
    const int32_t ring = server->client_snapshot_count;
    if (behind < 0 || n >= ring) {
        return nullptr;
    }
    const int32_t slot = ring_index(static_cast<int64_t>(holder.client->latest_snapshot_index) - n, ring);
    brivane_snapshot* view = &holder.client->snapshots[slot];
    return slot != holder.target_slot && view->frame.raw_value == frame.raw_value ? view : nullptr;
}

// The frame `ago` sends before the newest server snapshot.
brivane_frame_int frame_of_ago(const brivane_server* server, int32_t ago) {
    return brivane_frame_int_add(newest_snapshot(server)->frame, -ago * server->shared_configuration.ticks_per_server_send);
}

bool holds(const brivane_server* server, const Holder& holder, int32_t ago) {
    return brivane_heap_mask_is_set(&holder.client->acked_snapshot_mask, ago) &&
           held_view(server, holder, frame_of_ago(server, ago)) != nullptr;
}

bool has_acknowledgements(const brivane_client_info* client) {
    return connected(client) && brivane_frame_int_valid(client->snapshots[client->latest_snapshot_index].frame) &&
           brivane_heap_mask_any(&client->acked_snapshot_mask);
}

// The ago held by the most of `candidates` (a client mask) among [0, agos), the newest on ties; -1
// when none holds any. *clients receives its holders.
int32_t most_held(const brivane_server* server, const Holder* holders, uint64_t candidates, int32_t agos,
                  uint64_t* clients) {
    int32_t best = -1;
    int32_t best_count = 0;
    *clients = 0;
    for (int32_t ago = 0; ago < agos && candidates; ago++) {
        int32_t count = 0;
        uint64_t held = 0;
        for (uint64_t bits = candidates; bits; bits &= bits - 1) {
            const int32_t c = __builtin_ctzll(bits);
            if (holds(server, holders[c], ago)) {
                count++;
                held |= UINT64_C(1) << c;
            }
        }
        if (count > best_count) {
            best = ago;
            best_count = count;
            *clients = held;
            // No later ago can be held by more: the search ends at the first that all of them hold.
            if (held == candidates) {
                break;
            }
        }
    }
    return best;
}

uint64_t header_sub_frame_time(const brivane_server* server) {
    const uint64_t units = brivane_message_sub_frame_units(&server->shared_configuration);
    const double accumulated = server->tick_accumulator > 0.0 ? server->tick_accumulator : 0.0;
    return units ? static_cast<uint64_t>(static_cast<double>(units) * accumulated) % units : 0;
}

// The newest input the server holds of the client's first local player that has one; *bot is set
// when one of the players looked at is a bot.
brivane_frame_int header_input_frame(brivane_server* server, const brivane_client_info* client, bool* bot) {
    const brivane_shared_configuration* configuration = &server->shared_configuration;
    *bot = false;
    for (int32_t local = 0; local < configuration->max_local_players; local++) {
        const int32_t player_index = client->player_indices[local];
        if (player_index < 0 || player_index >= configuration->max_players) {
            continue;
        }
        brivane_player_info* player = &server->player_info[player_index];
        *bot = *bot || player->is_bot;
        const brivane_input* newest = brivane_saved_inputs_get_most_recent(&player->saved_inputs);
        if (newest && brivane_frame_int_valid(newest->frame)) {
            return newest->frame;
        }
    }
    return brivane_frame_int{-1};
}

uint32_t header_timestamp_echo(const brivane_server* server, const brivane_client_info* client) {
    if (client->latest_timestamp == 0) {
        return 0;
    }
    const uint64_t now = brivane_server_now(server);
    const uint64_t waited = now > client->last_receive_time ? now - client->last_receive_time : 0;
    return client->latest_timestamp + static_cast<uint32_t>(waited / 1000);
}

// The view written for a base: the newest ring view, or the baseline view for a full baseline.
brivane_snapshot* written_view(brivane_client_info* client, const brivane_snapshot* base) {
    return base ? &client->snapshots[client->latest_snapshot_index] : &client->baseline_view;
}

int32_t view_slot(const brivane_client_info* client, const brivane_snapshot* view) {
    return view == &client->baseline_view ? -1 : static_cast<int32_t>(view - client->snapshots);
}

// Forgets a view whose update did not go out, so that no later update takes it for a base; a ring
// view gives its slot back to the view before it.
void forget_view(brivane_server* server, int32_t client_index, brivane_snapshot* view, int32_t previous_index) {
    brivane_client_info* client = &server->client_info[client_index];
    view->frame = brivane_frame_int{-1};
    brivane_snapshot_delta_fanout_view_forget(brivane_snapshot_delta_fanout_view(
        brivane_common_entities_cache_get_fanout(&server->common_entities_cache), client_index,
        view_slot(client, view)));
    if (view != &client->baseline_view) {
        client->latest_snapshot_index = previous_index;
    }
}

uint64_t outgoing_profile_key(brivane_frame_int base_frame, brivane_frame_int target_frame, int32_t baseline_id) {
    brivane_hash_state state;
    brivane_hash_state_init(&state, 0);
    brivane_hash_state_update_int32(&state, brivane_frame_int_valid(base_frame) ? base_frame.raw_value : -1);
    brivane_hash_state_update_int32(&state, target_frame.raw_value);
    brivane_hash_state_update_int32(&state, baseline_id >= 0 ? baseline_id : -1);
    return brivane_hash_state_digest(&state);
}

// Attaches a new outgoing profile to the writer for the loopback client's validation; NULL when
// none is kept.
brivane_bitwriter_profile* begin_outgoing_profile(brivane_server* server, int32_t client_index,
                                                  const brivane_snapshot* view, const brivane_snapshot* base,
                                                  int32_t baseline_id, brivane_bitwriter* bitwriter) {
    if (!(server->shared_configuration.debug_flags & BRIVANE_DEBUG_FLAGS_SERIALIZATION_VALIDATION) ||
        !server->yojimbo_server || !brivane_yojimbo_server_is_loopback_client(server->yojimbo_server, client_index) ||
        bitwriter->profile) {
        return nullptr;
    }
    brivane_outgoing_profile entry;
    memset(static_cast<void*>(&entry), 0, sizeof(entry));
    entry.baseline_id = baseline_id;
    entry.target_frame = view->frame;
    entry.base_frame = base ? base->frame : brivane_frame_int{-1};
    const int32_t index = brivane_hash_table_insert(
        &server->outgoing_profiles, outgoing_profile_key(entry.base_frame, entry.target_frame, entry.baseline_id), &entry);
    if (index < 0) {
        return nullptr;
    }
    brivane_outgoing_profile* stored =
        static_cast<brivane_outgoing_profile*>(brivane_hash_table_get(&server->outgoing_profiles, index));
    brivane_bitwriter_profile_init(&stored->profile);
    brivane_bitwriter_profile_reset(&stored->profile, bitwriter, base ? "Update" : "Baseline", client_index);
    return &stored->profile;
}

// A profile's nodes name the tree that holds them: after the table moved its entries, they are
// set again.
void repair_profile(brivane_bitwriter_profile* profile) {
    brivane_bitwriter_profile_node_tree* tree = &profile->node_tree;
    for (int32_t k = 0; k < brivane_array_get_count(&tree->nodes); k++) {
        static_cast<brivane_bitwriter_profile_node*>(brivane_array_get(&tree->nodes, k))->tree = tree;
    }
}

// The update's label in a packet capture.
void update_label(char* label, const brivane_snapshot* base, const brivane_snapshot* baseline_view,
                  brivane_frame_int target_frame) {
    if (!base) {
        snprintf(label, kLabelBytes, "Baseline");
    } else if (base == baseline_view) {
        snprintf(label, kLabelBytes, "Update (baseline -> %d)", target_frame.raw_value);
    } else {
        snprintf(label, kLabelBytes, "Update (%d -> %d)", base->frame.raw_value, target_frame.raw_value);
    }
}

// Writes header, string pools and delta of one update. 1 written, 0 failed (logged).
int write_update(brivane_server* server, int32_t client_index, const brivane_snapshot* base,
                 const brivane_snapshot* target, brivane_bitwriter* bitwriter, bool* bot) {
    brivane_client_info* client = &server->client_info[client_index];
    const brivane_shared_configuration* configuration = &server->shared_configuration;
    const bool scopes = bitwriter->profile && !(configuration->debug_flags & BRIVANE_DEBUG_FLAGS_SERIALIZATION_VALIDATION);
    brivane_server_update_header header;
    header.target_frame = target->frame;
    header.sub_frame_time = header_sub_frame_time(server);
    header.input_frame = header_input_frame(server, client, bot);
    header.timestamp_echo = header_timestamp_echo(server, client);
    if (scopes) {
        brivane_bitwriter_capture_scope_begin(bitwriter, "Header");
    }
    const int header_written = brivane_message_write_server_update_header(bitwriter, configuration, &header);
    if (scopes) {
        brivane_bitwriter_capture_scope_end(bitwriter);
    }
    if (!header_written) {
        return 0;
    }
    if (scopes) {
        brivane_bitwriter_capture_scope_begin(bitwriter, "String Pool Updates");
    }
    const int pools_written =
        brivane_simulation_write_string_pool_updates(&server->simulation, bitwriter, client->known_string_counts);
    if (scopes) {
        brivane_bitwriter_capture_scope_end(bitwriter);
    }
    if (!pools_written) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to write string pool updates to client %d",
                    client_index);
        return 0;
    }
    if (!brivane_server_write_snapshot_delta(server, client_index, base, bitwriter)) {
        if (brivane_bitwriter_has_overflowed(bitwriter)) {
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Snapshot delta exceeded the maximum packet size (%d bytes)! Consider configuring Brivane with "
                        "a larger maximum packet size.",
                        configuration->max_packet_size_bytes);
        }
        return 0;
    }
    return 1;
}

// Whole seconds of a frame count at the tick rate.
int32_t seconds_of(const brivane_server* server, int32_t frames) {
    return static_cast<int32_t>(static_cast<int64_t>(frames) / server->shared_configuration.tick_rate);
}

// The size rules: true when the client is deferred (a new baseline is forced) instead of sent.
bool defer_for_size(brivane_server* server, int32_t client_index, const brivane_snapshot* base, uint64_t bytes) {
    brivane_client_info* client = &server->client_info[client_index];
    if (!base) {
        return false;
    }
    if (base != &client->baseline_view) {
        // A delta against a ring view that the update channel cannot carry would fail every send:
        // the client takes a new baseline in full instead.
        if (bytes <= kUnreliableUpdateMaxBytes) {
            return false;
        }
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Delta to client %d (%d bytes) exceeded the maximum packet size for unreliable updates (%d "
                    "bytes)! A new baseline will be generated and sent instead.",
                    client_index, static_cast<int32_t>(bytes), static_cast<int32_t>(kUnreliableUpdateMaxBytes));
        client->full_baseline_required = 1;
    } else {
        if (bytes <= kBaselineDeltaCheckBytes) {
            return false;
        }
        const int32_t age = brivane_frame_int_diff(server->frame, client->baseline_view.frame);
        const int32_t refresh = server->server_configuration.baseline_refresh_seconds;
        if (bytes > kUnreliableUpdateMaxBytes) {
            brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Baseline delta to client %d (%d bytes) exceeded the maximum packet size for unreliable "
                        "updates (%d bytes)! A new baseline will be generated and sent instead. Previous baseline was "
                        "generated %d seconds ago.",
                        client_index, static_cast<int32_t>(bytes), static_cast<int32_t>(kUnreliableUpdateMaxBytes),
                        seconds_of(server, age));
        } else if (refresh >= 0 &&
                   (age < 0 || static_cast<int64_t>(age) >=
                                   static_cast<int64_t>(refresh) * server->shared_configuration.tick_rate)) {
            brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Client %d requires a baseline delta but due to its size (%d bytes) a new baseline will be "
                        "generated and sent first instead. Previous baseline was generated %d seconds ago.",
                        client_index, static_cast<int32_t>(bytes), seconds_of(server, age));
        } else {
            return false;
        }
    }
    if (server->force_new_baseline != 1) {
        server->force_new_baseline = 2;
    }
    return true;
}

}  // namespace

void brivane_server_sort_delta_snapshots(brivane_server* server) {
    BRIVANE_CHECK(server, );
    int32_t* sorted = server->delta_from_snapshots_ago_sorted;
    const int32_t ring = server->client_snapshot_count;
    sorted[0] = -1;
    if (!ack_masks(server) || !brivane_frame_int_valid(newest_snapshot(server)->frame)) {
        return;
    }
    const brivane_shared_configuration* configuration = &server->shared_configuration;
    const int64_t window_sends = (static_cast<int64_t>(configuration->tick_rate) * kFirstBaseWindowMilliseconds /
                                      configuration->ticks_per_server_send +
                                  999) /
                                 1000;
    const int32_t window = static_cast<int32_t>(window_sends < ring ? window_sends : ring);
    const int32_t limit = server->server_configuration.max_unique_deltas_per_send;
    Holder holders[BRIVANE_HARD_LIMIT_MAX_PLAYERS];
    uint64_t waiting = 0;  // clients that acknowledged something
    for (int32_t c = 0; c < configuration->max_clients; c++) {
        holders[c] = holder_of(server, &server->client_info[c]);
        if (has_acknowledgements(&server->client_info[c])) {
            waiting |= UINT64_C(1) << c;
        }
    }
    // The first base among the newest sends, the others from the whole ring, each the base held by
    // the most clients that no earlier one serves.
    uint64_t covered = 0;
    int32_t count = 0;
    uint64_t clients = 0;
    const int32_t first = most_held(server, holders, waiting, window, &clients);
    if (first >= 0) {
        sorted[count++] = first;
        covered |= clients;
    }
    while ((limit == 0 || count < limit) && count < ring) {
        const int32_t ago = most_held(server, holders, waiting & ~covered, ring, &clients);
        if (ago < 0) {
            break;
        }
        sorted[count++] = ago;
        covered |= clients;
    }
    if (count < ring) {
        sorted[count] = -1;
    }
    const int32_t left_out = __builtin_popcountll(waiting & ~covered);
    if (left_out == 0) {
        return;
    }
    if (left_out == 1) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "1 client will receive their update relative to the baseline due to packet loss and the configured "
                    "max_unique_deltas_per_send (%d)",
                    limit);
    } else {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "%d clients will receive their updates relative to the baseline due to packet loss and the "
                    "configured max_unique_deltas_per_send (%d)",
                    left_out, limit);
    }
    brivane_player_mask mask;
    mask.words[0] = covered;
    brivane_server_log_sort_delta_snapshots_failure(server, &mask);
}

void brivane_server_log_sort_delta_snapshots_failure(brivane_server* server, const brivane_player_mask* covered_clients) {
    BRIVANE_CHECK(server, );
    BRIVANE_CHECK(covered_clients, );
    if (brivane_log_get_level() < BRIVANE_LOG_LEVEL_VERBOSE) {
        return;
    }
    const int32_t ring = server->client_snapshot_count;
    brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, "Chosen deltas:");
    for (int32_t k = 0; k < ring && server->delta_from_snapshots_ago_sorted[k] >= 0; k++) {
        brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, "  %d",
                    frame_of_ago(server, server->delta_from_snapshots_ago_sorted[k]).raw_value);
    }
    brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, "Acked snapshots:");
    const brivane_frame_int newest = newest_snapshot(server)->frame;
    for (int32_t c = 0; c < server->shared_configuration.max_clients; c++) {
        const brivane_client_info* client = &server->client_info[c];
        if (!has_acknowledgements(client)) {
            continue;
        }
        // Runs of acknowledged sends, oldest first, each up to the frame before the next lost send.
        char text[kDumpTextBytes];
        text[0] = '\0';
        int32_t length = 0;
        for (int32_t ago = ring - 1; ago >= 0 && length < kDumpTextBytes - 1; ago--) {
            if (!brivane_heap_mask_is_set(&client->acked_snapshot_mask, ago)) {
                continue;
            }
            int32_t last = ago;
            while (last > 0 && brivane_heap_mask_is_set(&client->acked_snapshot_mask, last - 1)) {
                last--;
            }
            const brivane_frame_int first_frame = frame_of_ago(server, ago);
            const brivane_frame_int end_frame =
                last == 0 ? newest : brivane_frame_int_add(frame_of_ago(server, last - 1), -1);
            const int written = snprintf(text + length, static_cast<size_t>(kDumpTextBytes - length),
                                         length == 0 ? "[%d, %d]" : " [%d, %d]", first_frame.raw_value,
                                         end_frame.raw_value);
            length = written < 0 ? kDumpTextBytes - 1
                                 : (length + written < kDumpTextBytes ? length + written : kDumpTextBytes - 1);
            ago = last;
        }
        brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, "  Client %d (%s): %s", c,
                    brivane_player_mask_is_set(covered_clients, c) ? "SUCCESS" : "FAILURE", text);
    }
}

brivane_snapshot* brivane_server_get_best_delta_from(brivane_server* server, int32_t client_index) {
    BRIVANE_CHECK(server, nullptr);
    if (client_index < 0 || client_index >= server->shared_configuration.max_clients) {
        return nullptr;
    }
    brivane_client_info* client = &server->client_info[client_index];
    if (!connected(client) || !brivane_frame_int_valid(newest_snapshot(server)->frame) ||
        !brivane_frame_int_valid(client->acked_frame) || client->acked_baseline_id < 0 ||
        client->acked_baseline_id != client->sent_baseline_id ||
        !brivane_frame_int_valid(client->snapshots[client->latest_snapshot_index].frame)) {
        return nullptr;
    }
    const Holder holder = holder_of(server, client);
    if (!ack_masks(server)) {
        return held_view(server, holder, client->acked_frame);
    }
    const int32_t* sorted = server->delta_from_snapshots_ago_sorted;
    for (int32_t k = 0; k < server->client_snapshot_count && sorted[k] >= 0; k++) {
        if (brivane_heap_mask_is_set(&client->acked_snapshot_mask, sorted[k])) {
            brivane_snapshot* view = held_view(server, holder, frame_of_ago(server, sorted[k]));
            if (view) {
                return view;
            }
        }
    }
    return nullptr;
}

int brivane_server_send_message_update(brivane_server* server, int32_t client_index) {
    BRIVANE_CHECK(server, 0);
    BRIVANE_CHECK(client_index >= 0 && client_index < server->shared_configuration.max_clients, 0);
    brivane_client_info* client = &server->client_info[client_index];
    if (!connected(client)) {
        return 1;
    }
    if (client->acked_baseline_id != server->baseline_id && client->sent_baseline_id == server->baseline_id) {
        return 1;
    }
    const brivane_snapshot* base =
        client->full_baseline_required ? nullptr : brivane_server_get_best_delta_from(server, client_index);
    if (!base) {
        // Against the baseline only when it was sent to this client: the id alone proves nothing.
        if (client->acked_baseline_id == server->baseline_id && client->sent_baseline_id == server->baseline_id &&
            server->baseline_id >= 0 &&
            client->baseline_view.frame.raw_value == server->baseline_snapshot.frame.raw_value &&
            brivane_frame_int_valid(client->baseline_view.frame)) {
            base = &client->baseline_view;
        } else if (server->baseline_id < 0) {
            return 1;
        } else {
            brivane_log(BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE, "Sending baseline %d to client %d...",
                        server->baseline_id, client_index);
        }
    }
    const brivane_snapshot* target = base ? newest_snapshot(server) : &server->baseline_snapshot;
    BRIVANE_CHECK(brivane_frame_int_valid( target->frame ), 0);
    brivane_bitwriter bitwriter;
    brivane_message_writer_init(&bitwriter, server->packet_buffer, &server->shared_configuration);
    if (server->capture_file) {
        char label[kLabelBytes];
        update_label(label, base, &client->baseline_view, target->frame);
        brivane_server_capture_update_begin(server, &bitwriter, label, client_index);
    }
    const int32_t previous_index = client->latest_snapshot_index;
    bool bot = false;
    const int written = write_update(server, client_index, base, target, &bitwriter, &bot);
    brivane_snapshot* view = written_view(client, base);
    if (!written) {
        brivane_server_capture_update_end(server, 0);
        if (view->frame.raw_value == target->frame.raw_value) {
            forget_view(server, client_index, view, previous_index);
        }
        return 0;
    }
    brivane_bitwriter_flush(&bitwriter);
    const uint64_t bytes = brivane_bitwriter_get_length_bytes(&bitwriter);
    if (defer_for_size(server, client_index, base, bytes)) {
        brivane_server_capture_update_end(server, 0);
        forget_view(server, client_index, view, previous_index);
        return 1;
    }
    brivane_server_capture_update_end(server, 1);
    if (bot) {
        // A bot's pseudo-client is written its updates but sent none; its baseline counts as sent,
        // so that its simulated acknowledgements lead to deltas.
        if (!base) {
            client->sent_baseline_id = server->baseline_id;
            client->full_baseline_required = 0;
        }
        return 1;
    }
    const int32_t channel = base ? BRIVANE_YOJIMBO_CHANNEL_UPDATE : BRIVANE_YOJIMBO_CHANNEL_BASELINE;
    if (!brivane_server_send_message(server, client_index, channel, server->packet_buffer, bytes)) {
        forget_view(server, client_index, view, previous_index);
        return 0;
    }
    if (!base) {
        client->sent_baseline_id = server->baseline_id;
        client->full_baseline_required = 0;
    }
    return 1;
}

int brivane_server_write_snapshot_delta(brivane_server* server, int32_t client_index, const brivane_snapshot* base,
                                        brivane_bitwriter* bitwriter) {
    BRIVANE_CHECK(server, 0);
    BRIVANE_CHECK(client_index >= 0 && client_index < server->shared_configuration.max_clients, 0);
    BRIVANE_CHECK(bitwriter, 0);
    const brivane_shared_configuration* configuration = &server->shared_configuration;
    brivane_client_info* client = &server->client_info[client_index];
    brivane_snapshot_delta_fanout* fanout = brivane_common_entities_cache_get_fanout(&server->common_entities_cache);
    const bool capture = brivane_bitwriter_capture_is_active(bitwriter) != 0;
    const bool fast = !capture && brivane_snapshot_delta_fanout_enabled(fanout, configuration);
    const brivane_snapshot* source = base ? newest_snapshot(server) : &server->baseline_snapshot;
    const int built = fast ? brivane_server_build_compact_snapshot_for_client(server, source, client_index)
                           : brivane_server_build_snapshot_for_client(server, source, client_index);
    if (!built) {
        return 0;
    }
    if (capture) {
        brivane_bitwriter_capture_scope_begin(bitwriter, "Snapshot Delta");
    }
    brivane_snapshot* view = written_view(client, base);
    brivane_update_base_selector selector;
    selector.base_frame = brivane_frame_int{-1};
    selector.baseline_id = -1;
    if (!base) {
        selector.base = BRIVANE_UPDATE_BASE_NONE;
        selector.baseline_id = server->baseline_id;
    } else if (base == &client->baseline_view) {
        selector.base = BRIVANE_UPDATE_BASE_BASELINE;
        selector.baseline_id = server->baseline_id;
    } else {
        selector.base = BRIVANE_UPDATE_BASE_SNAPSHOT;
        selector.base_frame = base->frame;
    }
    int ok = brivane_message_write_base_selector(bitwriter, &selector);
    // The loopback client's validation key names what the update carries: the baseline id of a
    // full baseline or of a delta against the baseline, the base frame of a delta.
    brivane_bitwriter_profile* outgoing =
        ok ? begin_outgoing_profile(server, client_index, view, base,
                                    selector.base == BRIVANE_UPDATE_BASE_SNAPSHOT ? -1 : server->baseline_id, bitwriter)
           : nullptr;
    uint32_t delta_flags = 0;
    if (configuration->feature_flags & BRIVANE_FEATURE_FLAGS_DORMANCY) {
        delta_flags |= BRIVANE_SNAPSHOT_DELTA_FLAGS_DORMANCY;
    }
    if (base) {
        delta_flags |= BRIVANE_SNAPSHOT_DELTA_FLAGS_INPUTS;
    }
    brivane_fanout_view* view_record = brivane_snapshot_delta_fanout_view(fanout, client_index, view_slot(client, view));
    brivane_fanout_view* base_record =
        base ? brivane_snapshot_delta_fanout_view(fanout, client_index, view_slot(client, base)) : nullptr;
    const bool view_compact = brivane_snapshot_delta_fanout_view_is_compact(view_record, view) != 0;
    const bool base_compact = base && brivane_snapshot_delta_fanout_view_is_compact(base_record, base) != 0;
    if (ok && fast && view_compact && (!base || base_compact)) {
        ok = brivane_snapshot_delta_fanout_write(
            fanout, view, view_record->members,
            brivane_snapshot_delta_fanout_view_event_count(view_record, configuration->max_events),
            view_record->inputs, base,
            base ? base_record->members : nullptr, delta_flags, bitwriter);
    } else if (ok) {
        // The plain writer reads every entity array.
        brivane_snapshot_delta_fanout_materialize(view_record, view);
        if (base_compact) {
            // The base is one of the client's own views.
            brivane_snapshot_delta_fanout_materialize(base_record, const_cast<brivane_snapshot*>(base));
        }
        const bool delta_cache = (configuration->feature_flags & BRIVANE_FEATURE_FLAGS_DELTA_CACHE) &&
                                 !(configuration->debug_flags & BRIVANE_DEBUG_FLAGS_SNAPSHOT_LOGGING) && !bitwriter->profile;
        ok = brivane_snapshot_write_delta(view, bitwriter, base, delta_flags, &server->common_entities_cache,
                                          delta_cache ? &server->delta_cache : nullptr);
    }
    if (outgoing) {
        brivane_bitwriter_profile_finish(outgoing);
    }
    if (capture) {
        brivane_bitwriter_capture_scope_end(bitwriter);
    }
    return ok;
}

brivane_bitwriter_profile* brivane_server_get_outgoing_profile(brivane_server* server, brivane_frame_int target_frame,
                                                               brivane_frame_int base_frame, int32_t baseline_id) {
    BRIVANE_CHECK(server, nullptr);
    if (!(server->shared_configuration.debug_flags & BRIVANE_DEBUG_FLAGS_SERIALIZATION_VALIDATION)) {
        return nullptr;
    }
    const int32_t index =
        brivane_hash_table_find_first(&server->outgoing_profiles, outgoing_profile_key(base_frame, target_frame, baseline_id));
    if (index < 0) {
        return nullptr;
    }
    brivane_outgoing_profile* entry =
        static_cast<brivane_outgoing_profile*>(brivane_hash_table_get(&server->outgoing_profiles, index));
    repair_profile(&entry->profile);
    return &entry->profile;
}
