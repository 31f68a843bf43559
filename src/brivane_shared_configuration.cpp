// The shared configuration: defaults, validation in a fixed order, the transport check, the protocol
// id and the derived counts.
//
// The protocol id is one XXH64 digest, seeded with protocol_version, over:
//
//   "Brivane 4.1.0" and its terminating zero   14 bytes
//   15 settings, each an int32 big-endian      debug_flags, delta_compression_history_milliseconds,
//                                              feature_flags, max_clients, max_entities, max_events,
//                                              max_lag_compensation_milliseconds, max_local_players,
//                                              max_packet_size_bytes, max_players, replay_chunk_seconds,
//                                              saved_instant_replays, snapshot_size_bytes, tick_rate,
//                                              ticks_per_server_send
//   the registry                               names and type hashes (see brivane_registry.cpp)
//
// input_size_bytes, timeout_seconds, the callbacks, user_data and transport do not enter it.
#include "brivane_shared_configuration.h"

#include "brivane_log.h"
#include "brivane_registry.h"

#include <string.h>

namespace {

// The defaults also size the history rings. 60 ticks a second over 1500 milliseconds is 60 x 1500
// = 90000 thousandths of a tick, so 90 saved inputs, and with a send on every tick 90 saved
// snapshots as well.
const int32_t kDefaultDeltaCompressionHistoryMilliseconds = 1500;
const int32_t kDefaultFeatureFlags = BRIVANE_FEATURE_FLAGS_COMMON_ENTITIES_CACHE | BRIVANE_FEATURE_FLAGS_DELTA_CACHE |
                                     BRIVANE_FEATURE_FLAGS_DORMANCY | BRIVANE_FEATURE_FLAGS_ENTITY_HASHING |
                                     BRIVANE_FEATURE_FLAGS_ACK_MASKS;
// Must not rise above kDefaultMaxPlayers, because checks_pass refuses a max_clients greater than
// max_players. 16 against 16 passes.
const int32_t kDefaultMaxClients = 16;
const int32_t kDefaultMaxEntities = 1000;
const int32_t kDefaultMaxEvents = 1000;
const int32_t kDefaultMaxLagCompensationMilliseconds = 200;
const int32_t kDefaultMaxLocalPlayers = 8;
const int32_t kDefaultMaxPacketSizeBytes = 262144;
const int32_t kDefaultMaxPlayers = 16;
const int32_t kDefaultReplayChunkSeconds = 10;
const int32_t kDefaultSavedInstantReplays = 1;
const int32_t kDefaultSnapshotSizeBytes = 4096;
const int32_t kDefaultTickRate = 60;
const int32_t kDefaultTicksPerServerSend = 1;
const int32_t kDefaultTimeoutSeconds = 5;

// Returns false so that a check can log and reject in one return statement. The message is an
// argument of "%s", so a percent sign inside it is printed as it stands.
bool fail(const char* message) {
    brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "%s", message);
    return false;
}

// A setting that must lie in [min, max].
bool in_range(int32_t value, int32_t min, int32_t max, const char* field) {
    // Both ends are allowed: with a min of 1 the value 1 passes, while 0 is logged and refused.
    if (value < min || value > max) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Invalid value %d specified for %s", value,
                    field);
        return false;
    }
    return true;
}

// No int32_t exceeds INT32_MAX, so only the lower end can refuse a value.
bool at_least(int32_t value, int32_t min, const char* field) { return in_range(value, min, INT32_MAX, field); }

// A player count from 1 to the hard limit.
bool player_count_valid(int32_t value, const char* field) {
    // Kept apart from in_range because its message also tells the reader what the limit is.
    if (value < 1 || value > BRIVANE_HARD_LIMIT_MAX_PLAYERS) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Invalid value %d specified for %s: must be greater than 0 and less than or equal to %d", value,
                    field, BRIVANE_HARD_LIMIT_MAX_PLAYERS);
        return false;
    }
    return true;
}

// Whether a function is set is worked out while a table of these is built, so pointers of
// different function types can share one array.
struct RequiredCallback {
    bool set;
    const char* message;
};

// Stops at the first missing function, so the order of the rows decides which single message is
// logged.
bool all_set(const RequiredCallback* callbacks, size_t count) {
    for (size_t i = 0; i < count; i++) {
        if (!callbacks[i].set) {
            return fail(callbacks[i].message);
        }
    }
    return true;
}

// Each failing check returns at once after logging, so one call reports one problem, and moving a
// check changes which problem a caller sees first. The configuration itself is left unchanged.
// debug_flags, feature_flags, timeout_seconds, protocol_version and user_data are accepted with
// any value, and a missing snapshot_loaded_function is allowed because the simulation tests it
// before calling.
bool checks_pass(const brivane_shared_configuration* c) {
    if (!at_least(c->delta_compression_history_milliseconds, 1, "delta_compression_history_milliseconds")) {
        return false;
    }
    const RequiredCallback callbacks[] = {
        {c->entity_create_function != nullptr, "entity_create_function must be specified"},
        {c->entity_destroy_function != nullptr, "entity_destroy_function must be specified"},
        {c->entity_interpolate_function != nullptr, "entity_interpolate_function must be specified"},
        {c->entity_read_function != nullptr, "entity_read_function must be specified"},
        {c->entity_read_delta_function != nullptr, "entity_read_delta_function must be specified"},
        {c->entity_write_function != nullptr, "entity_write_function must be specified"},
        {c->entity_write_delta_function != nullptr, "entity_write_delta_function must be specified"},
        {c->event_create_function != nullptr, "event_create_function must be specified"},
        {c->event_destroy_function != nullptr, "event_destroy_function must be specified"},
        {c->event_hash_function != nullptr, "event_hash_function must be specified"},
        {c->event_read_function != nullptr, "event_read_function must be specified"},
        {c->event_read_delta_function != nullptr, "event_read_delta_function must be specified"},
        {c->event_write_function != nullptr, "event_write_function must be specified"},
        {c->event_write_delta_function != nullptr, "event_write_delta_function must be specified"},
        {c->input_read_function != nullptr, "input_read_function must be specified"},
    };
    if (!all_set(callbacks, sizeof(callbacks) / sizeof(callbacks[0]))) {
        return false;
    }
    // An input of 0 bytes is valid, but both input callbacks are still required.
    if (!at_least(c->input_size_bytes, 0, "input_size_bytes")) {
        return false;
    }
    if (!c->input_write_function) {
        return fail("input_write_function must be specified");
    }
    if (!player_count_valid(c->max_clients, "max_clients")) {
        return false;
    }
    // Before the range test of max_players, as a signed comparison.
    if (c->max_clients > c->max_players) {
        // max_players has not been range checked yet. With max_clients 16 and max_players 0 the
        // check ends here, so the log speaks of max_clients and shows the 0 in brackets.
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Invalid value %d specified for max_clients, must be less than or equal to max_players (%d)",
                    c->max_clients, c->max_players);
        return false;
    }
    // max_events below 0 would size every event array negatively.
    if (!at_least(c->max_entities, 1, "max_entities") || !at_least(c->max_events, 0, "max_events") ||
        !at_least(c->max_lag_compensation_milliseconds, 0, "max_lag_compensation_milliseconds") ||
        !at_least(c->max_local_players, 1, "max_local_players") ||
        !at_least(c->max_packet_size_bytes, 1, "max_packet_size_bytes") ||
        !player_count_valid(c->max_players, "max_players")) {
        return false;
    }
    // Must be refused here, since brivane_shared_configuration_validate hands this pointer to
    // brivane_registry_finalize once all checks have passed.
    if (!c->registry) {
        return fail("A valid registry must be specified");
    }
    if (!at_least(c->replay_chunk_seconds, 1, "replay_chunk_seconds") ||
        !at_least(c->saved_instant_replays, 0, "saved_instant_replays")) {
        return false;
    }
    if (!c->simulate_frame_function) {
        return fail("simulate_frame_function must be specified");
    }
    // A snapshot's size in bits must fit the 31-bit positions of readers and profiles.
    if (!in_range(c->snapshot_size_bytes, 0, BRIVANE_SHARED_CONFIGURATION_MAX_SNAPSHOT_SIZE_BYTES,
                  "snapshot_size_bytes")) {
        return false;
    }
    // The transport comes last, so a message about it means that every other check has passed. Its
    // int result of 1 or 0 turns into the bool.
    return at_least(c->tick_rate, 1, "tick_rate") && at_least(c->ticks_per_server_send, 1, "ticks_per_server_send") &&
           brivane_shared_configuration_validate_transport(&c->transport);
}

// (a x b) / divisor, then rounded up to a whole thousandth, in 64 bits; at least 1 and at most
// INT32_MAX, so that a ring sized by it never has 0 slots.
int32_t thousandths_rounded_up(int64_t a, int64_t b, int64_t divisor) {
    // Two int32_t factors multiply to at most 2 to the power 62, which fits 64 bits. Adding 999
    // before dividing by 1000 rounds up: 60 x 1500 / 4 = 22500, then 23499 / 1000 = 23, while an
    // exact 90000 becomes 90999 / 1000 = 90.
    const int64_t count = ((a * b) / divisor + 999) / 1000;
    // Reached by a zero or negative tick rate or history, which validation refuses but a caller
    // may pass without validating.
    if (count < 1) {
        return 1;
    }
    return count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
}

}  // namespace

// Overwrites the whole record, so call it before setting fields of your own. The result does not
// pass validation yet: the required callbacks and the registry are still null and must be filled
// in by the game.
void brivane_shared_configuration_get_default(brivane_shared_configuration* shared_configuration) {
    BRIVANE_CHECK(shared_configuration, );
    // NULL callbacks, user_data and registry, an all-zero transport and protocol version 0.
    memset(shared_configuration, 0, sizeof(*shared_configuration));
    brivane_shared_configuration* c = shared_configuration;
    c->debug_flags = 0;
    c->delta_compression_history_milliseconds = kDefaultDeltaCompressionHistoryMilliseconds;
    c->feature_flags = kDefaultFeatureFlags;
    c->input_size_bytes = 0;
    c->max_clients = kDefaultMaxClients;
    c->max_entities = kDefaultMaxEntities;
    c->max_events = kDefaultMaxEvents;
    c->max_lag_compensation_milliseconds = kDefaultMaxLagCompensationMilliseconds;
    c->max_local_players = kDefaultMaxLocalPlayers;
    c->max_packet_size_bytes = kDefaultMaxPacketSizeBytes;
    c->max_players = kDefaultMaxPlayers;
    c->replay_chunk_seconds = kDefaultReplayChunkSeconds;
    c->saved_instant_replays = kDefaultSavedInstantReplays;
    c->snapshot_size_bytes = kDefaultSnapshotSizeBytes;
    c->tick_rate = kDefaultTickRate;
    c->ticks_per_server_send = kDefaultTicksPerServerSend;
    c->timeout_seconds = kDefaultTimeoutSeconds;
}

// A null configuration is both asserted and logged before 0 is returned. The configuration is
// const, but the registry it points to is changed on success.
int brivane_shared_configuration_validate(const brivane_shared_configuration* shared_configuration) {
    if (!shared_configuration) {
        brivane_assert("shared_configuration", __func__, __FILE__, __LINE__);
        fail("Shared configuration must be non-null");
        return 0;
    }
    if (!checks_pass(shared_configuration)) {
        return 0;
    }
    // Runs only after every check has passed, so a refused configuration leaves its registry as it
    // was and more can be corrected before the next try.
    brivane_registry_finalize(shared_configuration->registry);
    return 1;
}

// The context counts as part of the record: a transport with nothing but a context set is not
// taken as "no transport", and it then fails for want of connect_to_server.
int brivane_shared_configuration_validate_transport(const brivane_transport* transport) {
    BRIVANE_CHECK(transport, 0);
    const bool none = !transport->connect_to_server && !transport->disconnect_client &&
                      !transport->disconnect_from_server && !transport->poll && !transport->send &&
                      !transport->start_server && !transport->stop_server && !transport->context;
    if (none) {
        return 1;
    }
    // Only these four are required. disconnect_client, start_server and stop_server may stay null
    // in a transport that is otherwise filled in, yet setting any one of them makes these four
    // necessary.
    const RequiredCallback functions[] = {
        {transport->connect_to_server != nullptr, "The specified transport must specify a connect_to_server function"},
        {transport->disconnect_from_server != nullptr,
         "The specified transport must specify a disconnect_from_server function"},
        {transport->poll != nullptr, "The specified transport must specify a poll function"},
        {transport->send != nullptr, "The specified transport must specify a send function"},
    };
    return all_set(functions, sizeof(functions) / sizeof(functions[0])) ? 1 : 0;
}

// The order of the steps is part of the result. Moving, adding or dropping an update changes the
// id for the same settings, so peers that compare ids have to be built with the same sequence.
uint64_t brivane_shared_configuration_calculate_protocol_id(
    const brivane_shared_configuration* shared_configuration) {
    BRIVANE_CHECK(shared_configuration, 0);
    const brivane_shared_configuration* c = shared_configuration;
    brivane_hash_state hash_state;
    brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE,
                "Initializing protocol ID hash with protocol version: %llu",
                static_cast<unsigned long long>(c->protocol_version));
    brivane_hash_state_init(&hash_state, c->protocol_version);

    const char* version = brivane_version();
    brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, "Hashing Brivane version string: %s", version);
    // The added 1 takes in the terminating zero, which marks where the text ends and the settings
    // begin.
    brivane_hash_state_update(&hash_state, version, strlen(version) + 1);

    // The format is used directly as the log's format string with one int argument, so every row
    // needs exactly one %d.
    struct HashedSetting {
        int32_t value;
        const char* format;
    };
    // Rows are hashed from top to bottom, in the alphabetical order of the field names. A new
    // setting that both peers must agree on needs a row here, or a difference in it leaves the id
    // unchanged.
    const HashedSetting settings[] = {
        {c->debug_flags, "Hashing debug flags: %d"},
        {c->delta_compression_history_milliseconds, "Hashing delta compression history milliseconds: %d"},
        {c->feature_flags, "Hashing feature flags: %d"},
        {c->max_clients, "Hashing max clients: %d"},
        {c->max_entities, "Hashing max entities: %d"},
        {c->max_events, "Hashing max events: %d"},
        {c->max_lag_compensation_milliseconds, "Hashing max lag compensation milliseconds: %d"},
        {c->max_local_players, "Hashing max local players: %d"},
        {c->max_packet_size_bytes, "Hashing max packet size: %d"},
        {c->max_players, "Hashing max players: %d"},
        {c->replay_chunk_seconds, "Hashing replay chunk seconds: %d"},
        {c->saved_instant_replays, "Hashing saved instant replays: %d"},
        {c->snapshot_size_bytes, "Hashing snapshot size: %d"},
        {c->tick_rate, "Hashing tick rate: %d"},
        {c->ticks_per_server_send, "Hashing ticks per server send: %d"},
    };
    for (const HashedSetting& setting : settings) {
        brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, setting.format, setting.value);
        brivane_hash_state_update_int32(&hash_state, setting.value);
    }

    // A NULL registry is reported there and contributes nothing.
    brivane_registry_hash_state_update(c->registry, &hash_state);
    return brivane_hash_state_digest(&hash_state);
}

int32_t brivane_shared_configuration_get_saved_input_count(const brivane_shared_configuration* shared_configuration) {
    BRIVANE_CHECK(shared_configuration, 0);
    // Ticks per second times milliseconds gives thousandths of a tick, hence the divisor 1. 60
    // ticks over 1510 milliseconds is 90600, which rounds up to 91 frames.
    return thousandths_rounded_up(shared_configuration->tick_rate,
                                  shared_configuration->delta_compression_history_milliseconds, 1);
}

int32_t brivane_shared_configuration_get_saved_snapshot_count(
    const brivane_shared_configuration* shared_configuration) {
    BRIVANE_CHECK(shared_configuration, 0);
    // An unvalidated divisor below 1 counts as 1 rather than dividing by zero.
    const int32_t ticks_per_server_send =
        shared_configuration->ticks_per_server_send > 0 ? shared_configuration->ticks_per_server_send : 1;
    // Dividing by the ticks between sends turns ticks into sends: 60 ticks over 1500 milliseconds
    // with a send every 2 ticks gives 90000 / 2 = 45000, so 45 snapshots.
    return thousandths_rounded_up(shared_configuration->tick_rate,
                                  shared_configuration->delta_compression_history_milliseconds, ticks_per_server_send);
}
