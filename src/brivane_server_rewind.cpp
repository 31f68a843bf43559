// Lag compensation.
// Not built yet: every function answers its neutral result.
#include "brivane_server.h"

void brivane_server_rewind_begin(brivane_server* server, int32_t player_index, const int32_t* entity_indices, int32_t entity_count) {
}

void brivane_server_rewind_end(brivane_server* server) {
}
