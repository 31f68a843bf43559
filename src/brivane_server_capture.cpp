// Packet capture files.
// Not built yet: every function answers its neutral result.
#include "brivane_server.h"

void brivane_server_capture_start(brivane_server* server, const char* path) {
}

void brivane_server_capture_stop(brivane_server* server) {
}

void brivane_server_capture_close(brivane_server* server) {}
