// Players, bots, spectating, routing and the queries on players, clients and time.
// Not built yet: every function answers its neutral result.
#include "brivane_server.h"

int32_t brivane_server_is_client_connected(brivane_server* server, int32_t client_index) {
    return 0;
}

int32_t brivane_server_is_client_loading(brivane_server* server, int32_t client_index) {
    return 0;
}

brivane_simulation* brivane_server_get_simulation(brivane_server* server) {
    return nullptr;
}

int32_t brivane_server_get_time_milliseconds(brivane_server* server) {
    return 0;
}

int32_t brivane_server_add_bot(brivane_server* server) {
    return 0;
}

void brivane_server_remove_player(brivane_server* server, int32_t player_index) {
}

void brivane_server_remove_bot(brivane_server* server, int32_t player_index) {
}

int32_t brivane_server_is_bot(brivane_server* server, int32_t player_index) {
    return 0;
}

int32_t brivane_server_get_client_index(brivane_server* server, int32_t player_index) {
    return 0;
}

int32_t brivane_server_get_player_index(brivane_server* server, int32_t client_index, int32_t local_player_index) {
    return 0;
}

void brivane_server_get_local_player_mask(brivane_server* server, int32_t client_index, brivane_player_mask* player_mask) {
}

void brivane_server_set_spectated_player(brivane_server* server, int32_t player_index, int32_t spectated_player_index) {
}

int32_t brivane_server_get_spectated_player(brivane_server* server, int32_t player_index) {
    return 0;
}

int32_t brivane_server_get_player_interpolation_time(brivane_server* server, int32_t player_index) {
    return 0;
}

float brivane_server_get_packet_latency(brivane_server* server, int32_t client_index) {
    return 0.0f;
}

void brivane_server_send_entity_to_all_players(brivane_server* server, int32_t entity_index) {
}

void brivane_server_send_entity_to_no_players(brivane_server* server, int32_t entity_index) {
}

void brivane_server_send_entity_to_player(brivane_server* server, int32_t entity_index, int32_t player_index, int32_t send) {
}

void brivane_server_send_event_to_all_players(brivane_server* server, int32_t event_index) {
}

void brivane_server_send_event_to_no_players(brivane_server* server, int32_t event_index) {
}

void brivane_server_send_event_to_player(brivane_server* server, int32_t event_index, int32_t player_index, int32_t send) {
}

void brivane_server_send_event_to_same_as_entity(brivane_server* server, int32_t event_index, int32_t entity_index) {
}

void brivane_server_set_entity_predicted_for_all_players(brivane_server* server, int32_t entity_index, int32_t predicted) {
}

void brivane_server_set_entity_predicted_for_player(brivane_server* server, int32_t entity_index, int32_t player_index, int32_t predicted) {
}

void brivane_server_set_entity_owner(brivane_server* server, int32_t entity_index, int32_t player_index) {
}

void brivane_server_set_entity_instant_replay_behavior(brivane_server* server, int32_t entity_index, brivane_instant_replay_behavior behavior) {
}

void brivane_server_set_entity_requires_owner_input(brivane_server* server, int32_t entity_index, int32_t requires_owner_input) {
}

int32_t brivane_server_register_string(brivane_server* server, int32_t string_pool_index, const char* text) {
    return 0;
}
