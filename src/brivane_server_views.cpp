// Each client's view of a server snapshot, dormancy, and snapshot lookups by frame.
// Not built yet: every function answers its neutral result.
#include "brivane_server.h"

int brivane_server_build_snapshot_for_client(brivane_server* server, const brivane_snapshot* source,
                                             int32_t client_index) {
    return 0;
}

int brivane_server_copy_entity_to_client_snapshot(brivane_server* server, int32_t client_index, brivane_snapshot* view,
                                                  brivane_bitwriter* view_bitwriter, const brivane_snapshot* from,
                                                  brivane_bitreader* from_bitreader, int32_t entity_index) {
    return 0;
}

int brivane_server_is_entity_relevant(const brivane_server* server, const brivane_snapshot* view,
                                      const brivane_snapshot* snapshot, int32_t entity_index,
                                      const brivane_player_mask* player_mask) {
    return 0;
}

int brivane_server_calculate_dormancy(brivane_server* server, brivane_snapshot* new_snapshot,
                                      const brivane_snapshot* previous_snapshot) {
    return 1;
}

brivane_snapshot* brivane_server_get_snapshot_for_frame(brivane_server* server, brivane_frame_int frame,
                                                        int32_t slot_index) {
    return nullptr;
}

brivane_frame_int brivane_server_get_oldest_snapshot_frame(const brivane_server* server) {
    return brivane_frame_int{-1};
}
