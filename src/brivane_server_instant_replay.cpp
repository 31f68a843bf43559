// Instant replays.
// Not built yet: every function answers its neutral result.
#include "brivane_server.h"

void brivane_server_instant_replay_save(brivane_server* server, int32_t saved_instant_replay_slot_index, int32_t start_time, int32_t end_time) {
}

void brivane_server_instant_replay_start(brivane_server* server, int32_t client_index, int32_t spectated_player_index, int32_t context_entity_index, int32_t start_time, int32_t end_time) {
}

void brivane_server_instant_replay_start_saved(brivane_server* server, int32_t saved_instant_replay_slot_index, int32_t client_index, int32_t spectated_player_index, int32_t context_entity_index) {
}

void brivane_server_instant_replay_stop(brivane_server* server, int32_t client_index) {
}

int32_t brivane_server_instant_replay_is_playing(brivane_server* server, int32_t client_index) {
    return 0;
}
