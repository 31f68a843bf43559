// The shared configuration: defaults, validation, the protocol id and the sizes derived from it.
#ifndef BRIVANE_SHARED_CONFIGURATION_H
#define BRIVANE_SHARED_CONFIGURATION_H

#include "brivane.h"

#include <stdint.h>

// The largest snapshot_size_bytes: a snapshot's size in bits must fit the 31-bit positions of the
// bit reader and the profiles.
const int32_t BRIVANE_SHARED_CONFIGURATION_MAX_SNAPSHOT_SIZE_BYTES = INT32_MAX / 8;

// 1 valid, 0 invalid with the first failing check's sentence logged at ERROR. Finalizes the
// registry of a valid configuration.
int brivane_shared_configuration_validate(const brivane_shared_configuration* shared_configuration);
// 1 for an all-zero record (no transport) or one with every function a transport must have.
int brivane_shared_configuration_validate_transport(const brivane_transport* transport);

// Frames that the delta compression history spans, a part frame counting as one: the size of every
// player's saved inputs. Computed in 64 bits; at least 1 and at most INT32_MAX.
int32_t brivane_shared_configuration_get_saved_input_count(const brivane_shared_configuration* shared_configuration);
// Server sends that the history spans, a part counting as one: the size of the snapshot rings.
// Computed in 64 bits; at least 1 and at most INT32_MAX.
int32_t brivane_shared_configuration_get_saved_snapshot_count(
    const brivane_shared_configuration* shared_configuration);

#endif
