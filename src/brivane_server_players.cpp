// Players, bots, spectating, routing and the queries on players, clients and time.
//
// Routing lives in the simulation's slots: an entity's or event's send mask (the players whose
// snapshots carry it) and an entity's prediction mask (the players whose clients predict it), one
// bit per player. A player slot that is freed takes its bits out of every mask, so that whoever
// takes the slot next starts with nothing routed to it.
//
// Index checks: entity routing and spectating report bad indices through the assertion hook,
// event routing and string registration log an ERROR sentence, the entity attribute and prediction
// setters ignore them, and the queries answer -1, 0 or an empty mask.
#include "brivane_server.h"

#include "brivane_frame.h"
#include "brivane_log.h"
#include "brivane_player_mask.h"
#include "brivane_registry.h"
#include "brivane_string_pool.h"

#include <string.h>

namespace {

// The bound is exclusive: with max_players 4, indices 0 to 3 pass while -1 and 4 fail. Like the
// three range helpers below it, it reads through server, so a null server has to be ruled out
// before the call.
bool player_in_range(const brivane_server* server, int32_t player_index) {
    return player_index >= 0 && player_index < server->shared_configuration.max_players;
}

bool client_in_range(const brivane_server* server, int32_t client_index) {
    return client_index >= 0 && client_index < server->shared_configuration.max_clients;
}

bool entity_in_range(const brivane_server* server, int32_t entity_index) {
    return entity_index >= 0 && entity_index < server->shared_configuration.max_entities;
}

bool event_in_range(const brivane_server* server, int32_t event_index) {
    return event_index >= 0 && event_index < server->shared_configuration.max_events;
}

// A slot counts as in use while its type is 0 or more; a negative type marks it free. The range
// test runs first, so the short-circuit keeps a bad index from reading outside entity_types.
bool entity_in_use(const brivane_server* server, int32_t entity_index) {
    return entity_in_range(server, entity_index) && server->simulation.entity_types[entity_index] >= 0;
}

// The assertion-hook checks of entity routing: the texts name the failed bound.
bool entity_checked(const brivane_server* server, int32_t entity_index, const char* function) {
    if (entity_index < 0) {
        // The caller passes its own __func__, because __func__ here would name this helper instead
        // of the routing function. The file and line still point into the helper. Returning false
        // afterwards keeps the caller off the mask array if the hook returns.
        brivane_assert("entity_index >= 0", function, __FILE__, __LINE__);
        return false;
    }
    if (entity_index >= server->shared_configuration.max_entities) {
        brivane_assert("entity_index < server->shared_configuration.max_entities", function, __FILE__, __LINE__);
        return false;
    }
    return true;
}

bool player_checked(const brivane_server* server, int32_t player_index, const char* function) {
    if (player_index < 0) {
        brivane_assert("player_index >= 0", function, __FILE__, __LINE__);
        return false;
    }
    if (player_index >= server->shared_configuration.max_players) {
        brivane_assert("player_index < server->shared_configuration.max_players", function, __FILE__, __LINE__);
        return false;
    }
    return true;
}

// Any nonzero value turns the bit on, so callers can pass their int32_t flag straight through. The
// index is not tested here; each caller has already checked it against max_players.
void set_player_bit(brivane_player_mask* mask, int32_t player_index, int32_t on) {
    if (on) {
        brivane_player_mask_set(mask, player_index);
    } else {
        brivane_player_mask_clear(mask, player_index);
    }
}

// The client and local index of a player with both (a joined player), or false.
bool joined(const brivane_server* server, int32_t player_index, int32_t* client_index, int32_t* local_player_index) {
    // Reads player_info without a range test, so player_index must be valid already. Both outputs
    // are written even when the answer is false, and may then hold -1 or another unusable index:
    // use them only after true. A bot without a client has a negative client_index and so does not
    // count as joined.
    const brivane_player_info* player = &server->player_info[player_index];
    *client_index = player->client_index;
    *local_player_index = player->local_player_index;
    return client_in_range(server, *client_index) && *local_player_index >= 0 &&
           *local_player_index < server->shared_configuration.max_local_players;
}

void event_index_error(int32_t event_index, const char* function) {
    brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Invalid event index (%d) specified in call to %s",
                event_index, function);
}

}  // namespace

// ---- players and bots ----

void brivane_server_free_player(brivane_server* server, int32_t player_index) {
    brivane_server_player_info_reset(&server->player_info[player_index]);
    brivane_simulation* simulation = &server->simulation;
    // For player 2 the shifted value is binary 100, so keep has every bit but that one, and a mask
    // of 0111 becomes 0011. The 64-bit constant matters, since shifting a plain int that far would
    // be undefined for high indices. Only words[0] is edited, which covers players 0 to 63.
    const uint64_t keep = ~(UINT64_C(1) << player_index);
    // The loops run over every entity and event slot rather than just those in use, because the
    // routing setters accept any index in range and may have set bits on an unused slot.
    for (int32_t e = 0; e < server->shared_configuration.max_entities; e++) {
        simulation->entity_send_masks[e].words[0] &= keep;
        simulation->entity_prediction_masks[e].words[0] &= keep;
    }
    for (int32_t v = 0; v < server->shared_configuration.max_events; v++) {
        simulation->event_send_masks[v].words[0] &= keep;
        simulation->event_prediction_masks[v].words[0] &= keep;
    }
}

int32_t brivane_server_add_bot(brivane_server* server) {
    BRIVANE_CHECK(server, -1);
    const brivane_shared_configuration* configuration = &server->shared_configuration;
    int32_t bot = -1;
    // Takes the lowest slot that is neither a bot nor tied to a client, and stops once bot is set.
    // With a client's player in slot 0 and a bot in slot 1, the result is 2.
    for (int32_t p = 0; p < configuration->max_players && bot < 0; p++) {
        const brivane_player_info* player = &server->player_info[p];
        if (!player->is_bot && player->client_index < 0) {
            bot = p;
        }
    }
    // Nothing has been changed at this point, so a full server is left exactly as it was.
    if (bot < 0) {
        return -1;
    }
    brivane_player_info* player = &server->player_info[bot];
    player->is_bot = 1;
    // The bot starts out spectating itself. This is written directly because
    // brivane_server_set_spectated_player returns early for a player without a client, which is
    // the normal state of a bot.
    server->simulation.spectated_players[bot] = bot;
    // With this debug flag the bot also occupies the first disconnected client as its local player
    // 0. Both directions of the link are written, client to player and player to client, since
    // lookups start from either side. If no client is disconnected, the bot is still added, just
    // without one.
    if (configuration->debug_flags & BRIVANE_DEBUG_FLAGS_BOT_PACKET_GENERATION) {
        for (int32_t c = 0; c < configuration->max_clients; c++) {
            brivane_client_info* client = &server->client_info[c];
            if (client->connection_status == BRIVANE_CLIENT_CONNECTION_STATUS_DISCONNECTED) {
                client->connection_status = BRIVANE_CLIENT_CONNECTION_STATUS_CONNECTED;
                client->player_indices[0] = bot;
                client->requested_spectated_players[0] = bot;
                player->client_index = c;
                player->local_player_index = 0;
                break;
            }
        }
    }
    return bot;
}

// The order matters: the client's side is unlinked while the player record still holds
// client_index, local_player_index and is_bot, then the record is reset, and the callback comes
// last.
void brivane_server_remove_player(brivane_server* server, int32_t player_index) {
    if (!server || !player_in_range(server, player_index)) {
        return;
    }
    const brivane_shared_configuration* configuration = &server->shared_configuration;
    brivane_player_info* player = &server->player_info[player_index];
    const int32_t client_index = player->client_index;
    if (client_index >= 0) {
        const int32_t local = player->local_player_index;
        // An inconsistent link is reported and the client arrays are left alone, as the indices
        // would fall outside them. The player is still freed afterwards and the callback still
        // runs.
        if (client_index >= configuration->max_clients) {
            brivane_assert("client_index < server->shared_configuration.max_clients", __func__, __FILE__, __LINE__);
        } else if (local < 0) {
            brivane_assert("local_player_index >= 0", __func__, __FILE__, __LINE__);
        } else if (local >= configuration->max_local_players) {
            brivane_assert("local_player_index < server->shared_configuration.max_local_players", __func__, __FILE__,
                           __LINE__);
        } else {
            brivane_client_info* client = &server->client_info[client_index];
            client->player_indices[local] = -1;
            client->requested_spectated_players[local] = -1;
            // Under this flag brivane_server_add_bot took over a whole client for the bot, so the
            // whole client record is reset, not just its one local slot. The is_bot test keeps a
            // real client, which may have other local players, from being reset when one of its
            // players leaves.
            if ((configuration->debug_flags & BRIVANE_DEBUG_FLAGS_BOT_PACKET_GENERATION) && player->is_bot) {
                brivane_server_client_info_reset(server, client);
            }
        }
    }
    brivane_server_free_player(server, player_index);
    // Runs after the slot is freed, so code in the callback that queries the player sees the reset
    // record. The index is passed by value and serves only to identify who left.
    if (server->server_configuration.player_left_function) {
        server->server_configuration.player_left_function(player_index, server->server_configuration.user_data);
    }
}

void brivane_server_remove_bot(brivane_server* server, int32_t player_index) {
    // Logged on every call, before any check, so a bad index or null server still produces the
    // warning.
    brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                "brivane_server_remove_bot is deprecated and will be removed in the next major release. Please use "
                "brivane_server_remove_player instead.");
    brivane_server_remove_player(server, player_index);
}

int32_t brivane_server_is_bot(brivane_server* server, int32_t player_index) {
    if (!server || !player_in_range(server, player_index)) {
        return 0;
    }
    return server->player_info[player_index].is_bot ? 1 : 0;
}

// ---- spectating ----

void brivane_server_set_spectated_player(brivane_server* server, int32_t player_index, int32_t spectated_player_index) {
    BRIVANE_CHECK(server, );
    BRIVANE_CHECK(player_index >= 0, );
    // The server check has to come first, because the range checks read max_players through it.
    BRIVANE_CHECK(player_index < server->shared_configuration.max_players, );
    BRIVANE_CHECK(spectated_player_index >= 0, );
    BRIVANE_CHECK(spectated_player_index < server->shared_configuration.max_players, );
    int32_t client_index = -1;
    int32_t local = -1;
    if (!joined(server, player_index, &client_index, &local)) {
        return;
    }
    brivane_client_info* client = &server->client_info[client_index];
    // The request is recorded in every case, but the simulation's value changes only while the
    // client has no valid instant_replay_frame. If player 1 asks for player 3 during a replay, the
    // getter answers 3 at once while simulation.spectated_players[1] keeps its earlier value.
    client->requested_spectated_players[local] = spectated_player_index;
    if (!brivane_frame_int_valid(client->instant_replay_frame)) {
        server->simulation.spectated_players[player_index] = spectated_player_index;
    }
}

int32_t brivane_server_get_spectated_player(brivane_server* server, int32_t player_index) {
    BRIVANE_CHECK(server, -1);
    BRIVANE_CHECK(player_index >= 0, -1);
    BRIVANE_CHECK(player_index < server->shared_configuration.max_players, -1);
    int32_t client_index = -1;
    int32_t local = -1;
    if (!joined(server, player_index, &client_index, &local)) {
        return -1;
    }
    // Answers with the client's request, not with simulation.spectated_players, so the two can
    // differ during an instant replay. A bot without a client gets -1 above, even though the
    // simulation has it spectating itself.
    return server->client_info[client_index].requested_spectated_players[local];
}

// ---- routing ----

void brivane_server_send_entity_to_all_players(brivane_server* server, int32_t entity_index) {
    BRIVANE_CHECK(server, );
    if (entity_checked(server, entity_index, __func__)) {
        brivane_player_mask_set_all(&server->simulation.entity_send_masks[entity_index]);
    }
}

void brivane_server_send_entity_to_no_players(brivane_server* server, int32_t entity_index) {
    BRIVANE_CHECK(server, );
    if (entity_checked(server, entity_index, __func__)) {
        brivane_player_mask_clear_all(&server->simulation.entity_send_masks[entity_index]);
    }
}

void brivane_server_send_entity_to_player(brivane_server* server, int32_t entity_index, int32_t player_index,
                                          int32_t send) {
    BRIVANE_CHECK(server, );
    // The short-circuit means that when both indices are bad only the entity index is reported.
    if (entity_checked(server, entity_index, __func__) && player_checked(server, player_index, __func__)) {
        set_player_bit(&server->simulation.entity_send_masks[entity_index], player_index, send);
    }
}

void brivane_server_send_event_to_all_players(brivane_server* server, int32_t event_index) {
    if (!server) {
        return;
    }
    if (!event_in_range(server, event_index)) {
        event_index_error(event_index, __func__);
        return;
    }
    brivane_player_mask_set_all(&server->simulation.event_send_masks[event_index]);
}

void brivane_server_send_event_to_no_players(brivane_server* server, int32_t event_index) {
    if (!server) {
        return;
    }
    // A null server returns silently above, whereas a bad index is logged with the name of the
    // public function, which __func__ supplies here.
    if (!event_in_range(server, event_index)) {
        event_index_error(event_index, __func__);
        return;
    }
    brivane_player_mask_clear_all(&server->simulation.event_send_masks[event_index]);
}

void brivane_server_send_event_to_player(brivane_server* server, int32_t event_index, int32_t player_index,
                                         int32_t send) {
    if (!server) {
        return;
    }
    if (!event_in_range(server, event_index)) {
        event_index_error(event_index, __func__);
        return;
    }
    if (!player_in_range(server, player_index)) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Invalid player index (%d) specified in call to brivane_server_send_event_to_player", player_index);
        return;
    }
    set_player_bit(&server->simulation.event_send_masks[event_index], player_index, send);
}

void brivane_server_send_event_to_same_as_entity(brivane_server* server, int32_t event_index, int32_t entity_index) {
    if (!server) {
        return;
    }
    if (!event_in_range(server, event_index)) {
        event_index_error(event_index, __func__);
        return;
    }
    if (!entity_in_range(server, entity_index)) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Invalid entity index (%d) specified in call to brivane_server_send_event_to_same_as_entity",
                    entity_index);
        return;
    }
    // Copies the mask as it stands now. Later changes to the entity's routing do not reach the
    // event, so route the entity first. The event's prediction mask is not touched.
    server->simulation.event_send_masks[event_index] = server->simulation.entity_send_masks[entity_index];
}

void brivane_server_set_entity_predicted_for_all_players(brivane_server* server, int32_t entity_index,
                                                         int32_t predicted) {
    // Only the range is tested, so prediction can be set on a slot whose type is negative. The
    // owner and flag setters below are stricter and require the entity to be in use.
    if (!server || !entity_in_range(server, entity_index)) {
        return;
    }
    brivane_player_mask* mask = &server->simulation.entity_prediction_masks[entity_index];
    if (predicted) {
        brivane_player_mask_set_all(mask);
    } else {
        brivane_player_mask_clear_all(mask);
    }
}

void brivane_server_set_entity_predicted_for_player(brivane_server* server, int32_t entity_index,
                                                    int32_t player_index, int32_t predicted) {
    if (!server || !entity_in_range(server, entity_index) || !player_in_range(server, player_index)) {
        return;
    }
    set_player_bit(&server->simulation.entity_prediction_masks[entity_index], player_index, predicted);
}

void brivane_server_set_entity_owner(brivane_server* server, int32_t entity_index, int32_t player_index) {
    if (!server || !entity_in_use(server, entity_index)) {
        return;
    }
    // An out-of-range player means no owner and is stored as -1 rather than ignored. With
    // max_players 4, passing 3 stores 3, while passing 4 or -1 clears the owner.
    server->simulation.entity_owners[entity_index] = player_in_range(server, player_index) ? player_index : -1;
}

void brivane_server_set_entity_instant_replay_behavior(brivane_server* server, int32_t entity_index,
                                                       int32_t behavior) {
    if (!server || !entity_in_use(server, entity_index)) {
        return;
    }
    // A reference, so the edits below reach the stored flags and leave the other bits alone. Any
    // behavior other than LIVE clears the bit.
    uint32_t& flags = server->simulation.entity_flags[entity_index];
    if (behavior == BRIVANE_INSTANT_REPLAY_BEHAVIOR_LIVE) {
        flags |= BRIVANE_ENTITY_FLAGS_INSTANT_REPLAY_LIVE;
    } else {
        flags &= ~static_cast<uint32_t>(BRIVANE_ENTITY_FLAGS_INSTANT_REPLAY_LIVE);
    }
}

void brivane_server_set_entity_requires_owner_input(brivane_server* server, int32_t entity_index,
                                                    int32_t requires_owner_input) {
    if (!server || !entity_in_use(server, entity_index)) {
        return;
    }
    uint32_t& flags = server->simulation.entity_flags[entity_index];
    // The stored bit has the opposite sense of the parameter: it is set when owner input is not
    // required. A flags value of 0 therefore means that input is required.
    if (requires_owner_input) {
        flags &= ~static_cast<uint32_t>(BRIVANE_ENTITY_FLAGS_OWNER_INPUT_NOT_REQUIRED);
    } else {
        flags |= BRIVANE_ENTITY_FLAGS_OWNER_INPUT_NOT_REQUIRED;
    }
}

// ---- strings ----

int32_t brivane_server_register_string(brivane_server* server, int32_t string_pool_index, const char* text) {
    if (!server) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Invalid server passed to brivane_server_register_string");
        return -1;
    }
    brivane_simulation* simulation = &server->simulation;
    if (string_pool_index < 0 || string_pool_index >= simulation->string_pool_count || !simulation->string_pools) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Invalid string pool index (%d) passed to brivane_server_register_string", string_pool_index);
        return -1;
    }
    if (!text) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Invalid string passed to brivane_server_register_string");
        return -1;
    }
    brivane_string_pool* pool = &simulation->string_pools[string_pool_index];
    // Comparing the count before and after tells a new string from one already in the pool: going
    // from 5 to 6 may warn, while staying at 5 does not.
    const int32_t before = brivane_string_pool_count(pool);
    const int32_t index = brivane_string_pool_emplace(pool, text);
    // The warning needs a baseline with a valid frame, made for the current scene, and no forced
    // new baseline pending. It is advice only: the string stays registered and its index is
    // returned either way.
    if (brivane_string_pool_count(pool) > before && brivane_frame_int_valid(server->baseline_snapshot.frame) &&
        server->baseline_snapshot.scene == simulation->scene && server->force_new_baseline == 0) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Adding string (%s) to string pool (%s) after baseline has been generated. Please consider "
                    "pre-registering this string",
                    text,
                    brivane_registry_get_string_pool_name(server->shared_configuration.registry, string_pool_index));
    }
    return index;
}

// ---- queries ----

int32_t brivane_server_get_client_index(brivane_server* server, int32_t player_index) {
    if (!server || !player_in_range(server, player_index)) {
        return -1;
    }
    return server->player_info[player_index].client_index;
}

int32_t brivane_server_get_player_index(brivane_server* server, int32_t client_index, int32_t local_player_index) {
    if (!server || !client_in_range(server, client_index) || local_player_index < 0 ||
        local_player_index >= server->shared_configuration.max_local_players) {
        return -1;
    }
    return server->client_info[client_index].player_indices[local_player_index];
}

void brivane_server_get_local_player_mask(brivane_server* server, int32_t client_index,
                                          brivane_player_mask* player_mask) {
    // Clearing comes before the checks so that a bad server or client index leaves the caller with
    // an empty mask instead of its old contents. The null test guards this early write; the check
    // below then reports the null.
    if (player_mask) {
        brivane_player_mask_clear_all(player_mask);
    }
    BRIVANE_CHECK(player_mask, );
    BRIVANE_CHECK(server, );
    BRIVANE_CHECK(client_index >= 0 && client_index < server->shared_configuration.max_clients, );
    brivane_server_fill_local_player_mask(server, client_index, player_mask);
}

int32_t brivane_server_get_player_interpolation_time(brivane_server* server, int32_t player_index) {
    BRIVANE_CHECK(server, 0);
    // An out-of-range player is not an error here: it falls through to the simulation's current
    // time, as does a player whose input interpolation frame is not valid. Callers cannot tell the
    // fallback from a player's own time.
    if (player_in_range(server, player_index)) {
        const brivane_frame_dbl frame =
            brivane_simulation_get_input_interpolation_frame(&server->simulation, player_index);
        if (brivane_frame_dbl_valid(frame)) {
            return brivane_frame_dbl_to_milliseconds(&server->shared_configuration, frame.raw_value);
        }
    }
    return brivane_frame_int_to_milliseconds(&server->shared_configuration, server->simulation.frame.raw_value);
}

float brivane_server_get_packet_latency(brivane_server* server, int32_t client_index) {
    BRIVANE_CHECK(server, 0.0f);
    // A result of 0 covers a bad index, an absent yojimbo server and a client that is not
    // connected, so it does not prove a fast connection.
    if (!client_in_range(server, client_index) || !server->yojimbo_server ||
        server->client_info[client_index].connection_status != BRIVANE_CLIENT_CONNECTION_STATUS_CONNECTED) {
        return 0.0f;
    }
    // The value is a round trip, not one way, and is scaled down by 1000: 50 becomes 0.05.
    return static_cast<float>(brivane_yojimbo_server_get_rtt(server->yojimbo_server, client_index) / 1000.0);
}

brivane_simulation* brivane_server_get_simulation(brivane_server* server) {
    BRIVANE_CHECK(server, nullptr);
    // Points at a member inside the server, so it must not be freed and is good only as long as
    // the server exists.
    return &server->simulation;
}

int32_t brivane_server_get_time_milliseconds(brivane_server* server) {
    if (!server) {
        return 0;
    }
    return brivane_frame_int_to_milliseconds(&server->shared_configuration, server->simulation.frame.raw_value);
}

int32_t brivane_server_is_client_connected(brivane_server* server, int32_t client_index) {
    if (!server || !client_in_range(server, client_index)) {
        return 0;
    }
    // Only the CONNECTED status counts; any other status gives 0. A client that
    // brivane_server_add_bot took for packet generation has that status too, so it also answers 1.
    return server->client_info[client_index].connection_status == BRIVANE_CLIENT_CONNECTION_STATUS_CONNECTED ? 1 : 0;
}

int32_t brivane_server_is_client_loading(brivane_server* server, int32_t client_index) {
    if (!server || !client_in_range(server, client_index)) {
        return 0;
    }
    return server->client_info[client_index].loading;
}
