// The connection-layer adapter.
#include "brivane_yojimbo.h"

int brivane_yojimbo_init() { return 1; }

void brivane_yojimbo_shutdown() {}
