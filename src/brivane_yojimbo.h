// The connection-layer adapter.
#ifndef BRIVANE_YOJIMBO_H
#define BRIVANE_YOJIMBO_H

// Starts the connection layer; 1 on success.
int brivane_yojimbo_init();
void brivane_yojimbo_shutdown();

#endif
