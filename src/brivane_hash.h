// The incremental XXH64 hash state. Its functions are exported and declared in brivane.h; the
// library's own uses keep the record inside theirs or on the stack and call brivane_hash_state_init.
#ifndef BRIVANE_HASH_H
#define BRIVANE_HASH_H

#include "brivane.h"

#endif
