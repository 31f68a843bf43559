// Delta bases, baselines per client and the writing of each update.
// Not built yet: every function answers its neutral result.
#include "brivane_server.h"

void brivane_server_sort_delta_snapshots(brivane_server* server) {}

brivane_snapshot* brivane_server_get_best_delta_from(brivane_server* server, int32_t client_index) { return nullptr; }

int brivane_server_send_message_update(brivane_server* server, int32_t client_index) { return 1; }

int brivane_server_write_snapshot_delta(brivane_server* server, int32_t client_index, const brivane_snapshot* base,
                                        brivane_bitwriter* bitwriter) {
    return 0;
}

brivane_bitwriter_profile* brivane_server_get_outgoing_profile(brivane_server* server, brivane_frame_int target_frame,
                                                               brivane_frame_int base_frame, int32_t baseline_id) {
    return nullptr;
}

void brivane_server_log_sort_delta_snapshots_failure(brivane_server* server,
                                                     const brivane_player_mask* covered_clients) {}
