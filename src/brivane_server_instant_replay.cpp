// Instant replays.
// Stopping a replay and asking whether one plays are built; the rest answers its neutral result.
#include "brivane_server.h"

#include "brivane_frame.h"
#include "brivane_log.h"

void brivane_server_instant_replay_save(brivane_server* server, int32_t saved_instant_replay_slot_index, int32_t start_time, int32_t end_time) {
}

void brivane_server_instant_replay_start(brivane_server* server, int32_t client_index, int32_t spectated_player_index, int32_t context_entity_index, int32_t start_time, int32_t end_time) {
}

void brivane_server_instant_replay_start_saved(brivane_server* server, int32_t saved_instant_replay_slot_index, int32_t client_index, int32_t spectated_player_index, int32_t context_entity_index) {
}

// Ends the client's instant replay: its players spectate again whom they asked for. A client that
// is in none only has the fields reset.
void brivane_server_instant_replay_stop(brivane_server* server, int32_t client_index) {
    if (!server || client_index < 0 || client_index >= server->shared_configuration.max_clients) {
        return;
    }
    brivane_client_info* client_info = &server->client_info[client_index];
    if (client_info->connection_status != BRIVANE_CLIENT_CONNECTION_STATUS_CONNECTED) {
        return;
    }
    if (client_info->instant_replay_spectated_player >= 0) {
        for (int32_t local = 0; local < server->shared_configuration.max_local_players; ++local) {
            const int32_t player_index = client_info->player_indices[local];
            if (player_index < 0) {
                continue;
            }
            if (player_index >= server->shared_configuration.max_players) {
                brivane_assert("player_index < server->shared_configuration.max_players", __func__, __FILE__, __LINE__);
                continue;
            }
            server->simulation.spectated_players[player_index] = client_info->requested_spectated_players[local];
        }
    }
    brivane_server_client_info_reset_instant_replay(client_info);
}

int32_t brivane_server_instant_replay_is_playing(brivane_server* server, int32_t client_index) {
    if (!server || client_index < 0 || client_index >= server->shared_configuration.max_clients) {
        return 0;
    }
    return brivane_frame_int_valid(server->client_info[client_index].instant_replay_frame) ? 1 : 0;
}
