// The replay stream.
// Not built yet: every function answers its neutral result.
#include "brivane_server.h"

void brivane_server_replay_write_start(brivane_server* server) {
}

void brivane_server_replay_write_stop(brivane_server* server) {
}

int brivane_server_write_snapshot_to_replay(brivane_server* server) { return 1; }

void brivane_server_replay_flush(brivane_server* server) {}
