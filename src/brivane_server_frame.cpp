// The run loop and the simulation of one frame.
// Not built yet: every function answers its neutral result.
#include "brivane_server.h"

void brivane_server_run(brivane_server* server, float delta_seconds) {
}

int brivane_server_simulate_frame(brivane_server* server) { return 1; }

int brivane_server_build_baseline(brivane_server* server, int32_t reset) { return 0; }

void brivane_server_advance_snapshot_index(brivane_server* server) {}
