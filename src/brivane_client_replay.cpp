// Replay playback: the client shows a recorded replay from chunks the game hands it.
// Not built yet: every function answers its neutral result. The run calls already take the
// playback branches (brivane_client_replay_active), so that playback only needs filling in here.
#include "brivane_client.h"

void brivane_client_replay_play(brivane_client* client, const brivane_replay_chunk* first_chunk) {}

int32_t brivane_client_replay_is_playing(brivane_client* client) { return 0; }

void brivane_client_replay_seek(brivane_client* client, int32_t time_milliseconds) {}

void brivane_client_replay_set_spectated_player(brivane_client* client, int32_t player_index) {}

int32_t brivane_client_replay_get_spectated_player(brivane_client* client) { return 0; }

void brivane_client_run_replay(brivane_client* client, float delta_seconds) {}

int brivane_client_replay_read_next_snapshot(brivane_client* client) { return 0; }

int brivane_client_replay_read_snapshot(brivane_client* client, brivane_snapshot* target, brivane_frame_int frame,
                                        const brivane_snapshot* base) {
    return 0;
}
