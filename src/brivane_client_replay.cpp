// Replay playback: in place of a connection, the client shows a replay the server recorded, from
// chunks the game hands it on request (the layout of a chunk is described at the top of
// brivane_server_replay.cpp). Each record becomes one ring snapshot; the remote world is shown at
// the interpolation clock, and the entities of one chosen player, the replay's spectated player,
// at that player's own lagged time, as the player saw them.
//
// Reading. A chunk's first record is a full snapshot of the frame of its start time; every later
// record is a delta against the record before it, ticks_per_server_send frames on, until the
// newest record reaches the chunk's end time. Then the game is asked for the chunk with the next
// index, whose first record must come after the newest one. Whatever a chunk holds is hostile (it
// comes from a file): a record that does not read, a chunk too large for a bit reader or one out of
// order stops playback with an ERROR and a clean disconnect; a chunk the game does not have ends
// the replay quietly, the world staying at its last records.
//
// Seeking estimates the chunk that holds the seek time from the chunk in hand. A chunk spans its
// records plus one send (the next record opens the next chunk), and the writer also starts a chunk
// early when its ring lost the record before; so the estimate may miss by a chunk or more. The
// seek then steps to the neighbouring chunk, a few requests a frame, and lands on the first record
// at or after the seek time when it falls before a chunk (a gap, or the replay's start). A seek
// beyond the chunks the game holds stays pending, as does one whose chunk the game does not hold
// yet.
#include "brivane_client.h"

#include "brivane_bitreader.h"
#include "brivane_frame.h"
#include "brivane_log.h"
#include "brivane_snapshot_delta.h"
#include "brivane_string_pool.h"

#include <math.h>
#include <string.h>

namespace {

const uint32_t kReplayDeltaFlags = BRIVANE_SNAPSHOT_DELTA_FLAGS_ALL_SPECTATED |
                                   BRIVANE_SNAPSHOT_DELTA_FLAGS_INTERPOLATION_OFFSETS |
                                   BRIVANE_SNAPSHOT_DELTA_FLAGS_NO_SIMULATED_PLAYERS;
// A bit reader holds fewer than 2^31 bits.
const uint64_t kMaxChunkBytes = BRIVANE_BITREADER_MAX_SIZE_BITS / 8;
// Neighbouring chunks a seek asks for in one frame before it carries on in the next.
const int32_t kMaxSeekSteps = 8;
// The spectated player's clock closes its distance to the target over this many seconds.
const double kSimulationCatchUpSeconds = 0.3;
const float kMinTimeScale = 0.9f;
const float kMaxTimeScale = 1.1f;

const char* const kReadFailed = "Stopping replay playback because snapshot could not be read";
const char* const kEventsFailed = "Stopping replay playback because event loading failed";
const char* const kSeekFailedText = "Stopping replay playback because seeking failed";
const char* const kInterpolationFailed =
    "Client encountered a fatal error while interpolating snapshots and will disconnect";
const char* const kNoInterpolation = "Valid interpolation not found for frame %g";

brivane_snapshot* newest(brivane_client* client) { return &client->snapshots[client->latest_snapshot_index]; }

int32_t milliseconds_of(const brivane_client* client, brivane_frame_int frame) {
    return brivane_frame_int_to_milliseconds(&client->shared_configuration, frame.raw_value);
}

brivane_frame_int frame_of(const brivane_client* client, int32_t milliseconds) {
    return brivane_frame_int_from_milliseconds(&client->shared_configuration, milliseconds);
}

// The record from the game is usable: bytes, times in order and the index asked for. A chunk of
// one record has its end at its start.
bool acceptable(const brivane_replay_chunk& chunk, int32_t chunk_index) {
    return chunk.data && chunk.size > 0 && chunk.end_time_milliseconds >= chunk.start_time_milliseconds &&
           chunk.chunk_index == chunk_index;
}

// 0 (logged) for a chunk whose bits a reader cannot hold.
int fits_a_reader(const brivane_replay_chunk& chunk) {
    if (chunk.size <= kMaxChunkBytes) {
        return 1;
    }
    brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                "Replay chunk %d is too large (%llu bytes; at most %llu can be read)", chunk.chunk_index,
                static_cast<unsigned long long>(chunk.size), static_cast<unsigned long long>(kMaxChunkBytes));
    return 0;
}

void install_chunk(brivane_client* client, const brivane_replay_chunk& chunk) {
    client->replay_chunk = chunk;
    brivane_bitreader_init_with_configuration(&client->replay_bitreader, chunk.data, chunk.size * 8,
                                              &client->shared_configuration);
}

// The chunk in hand is let go before the game is asked for another; its index and times stay.
void release_chunk(brivane_client* client) {
    client->replay_chunk.data = nullptr;
    client->replay_chunk.size = 0;
    brivane_bitreader_init(&client->replay_bitreader, nullptr, 0);
}

// The game's chunk of `chunk_index` (an empty record when it has none).
brivane_replay_chunk request_chunk(brivane_client* client, int32_t chunk_index) {
    release_chunk(client);
    brivane_replay_chunk chunk;
    memset(&chunk, 0, sizeof(chunk));
    chunk.chunk_index = chunk_index;
    const brivane_client_configuration* configuration = &client->client_configuration;
    if (configuration->replay_chunk_request_function) {
        configuration->replay_chunk_request_function(&chunk, configuration->user_data);
    }
    return chunk;
}

// The next chunk replaces the used one: 1 taken, 2 the game has none (the replay ended), 0 a chunk
// that cannot be played (logged).
int take_next_chunk(brivane_client* client) {
    if (client->replay_chunk.chunk_index == INT32_MAX) {
        return 2;
    }
    const int32_t chunk_index = client->replay_chunk.chunk_index + 1;
    const uint32_t resets = client->reset_count;
    const brivane_replay_chunk chunk = request_chunk(client, chunk_index);
    if (client->reset_count != resets) {
        return 0;  // the game disconnected the client from its callback
    }
    if (!acceptable(chunk, chunk_index)) {
        return 2;
    }
    if (!fits_a_reader(chunk)) {
        return 0;
    }
    const brivane_frame_int first = frame_of(client, chunk.start_time_milliseconds);
    const brivane_snapshot* latest = newest(client);
    if (brivane_frame_int_valid(latest->frame) && brivane_frame_int_diff(first, latest->frame) <= 0) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Replay chunk %d is out of order: it starts at %d ms, not after the record of %d ms",
                    chunk_index, chunk.start_time_milliseconds, milliseconds_of(client, latest->frame));
        return 0;
    }
    install_chunk(client, chunk);
    return 1;
}

// Runs a library call that may call the game: false when the call failed or the game's callback
// reset the client (the step must stop either way).
template <typename Call>
bool still_playing(brivane_client* client, Call call) {
    const uint32_t resets = client->reset_count;
    return call() && client->reset_count == resets;
}

// `text` at ERROR and a forced disconnect, unless a game callback already reset the client.
void stop(brivane_client* client, uint32_t resets, const char* text) {
    if (client->reset_count == resets) {
        brivane_client_fatal(client, text);
    }
}

int load_events(brivane_client* client, int32_t spectated_player_events) {
    return brivane_simulation_load_events(&client->simulation, newest(client), spectated_player_events);
}

// Step results of the replay step's parts: go on, or the step ends (the world as it stands, or a
// client that stopped playing).
enum Progress { kGoOn, kEndStep };

// Reads records while the whole part of `clock` has reached the newest record, loading each new
// record's events: those of everyone but the spectated player, and with `spectated_too` then the
// spectated player's own. Confirmed flags are cleared before the first load of the step. At the
// end of the replay the clock stays on the last record, which goes on being shown, and a chunk
// the game adds later carries on from there.
Progress read_up_to(brivane_client* client, brivane_frame_dbl* clock, bool spectated_too, bool* cleared) {
    const brivane_frame_int whole = brivane_frame_dbl_to_int(*clock);
    while (brivane_frame_int_valid(newest(client)->frame) &&
           brivane_frame_int_diff(newest(client)->frame, whole) <= 0) {
        const uint32_t resets = client->reset_count;
        const int read = brivane_client_replay_read_next_snapshot(client);
        if (read == 2 && client->reset_count == resets) {
            *clock = brivane_frame_int_to_dbl(newest(client)->frame);
            return kGoOn;
        }
        if (read != 1 || client->reset_count != resets) {
            stop(client, resets, kReadFailed);
            return kEndStep;
        }
        if (!*cleared) {
            brivane_client_clear_confirmed_flag_on_events(client);
            *cleared = true;
        }
        if (!still_playing(client, [&] { return load_events(client, 0); }) ||
            (spectated_too && !still_playing(client, [&] { return load_events(client, 1); }))) {
            stop(client, resets, kEventsFailed);
            return kEndStep;
        }
    }
    return kGoOn;
}

// The pair of ring snapshots around `clock` interpolated with `load_flags`; kEndStep after a
// warning (no pair) or a failure.
Progress interpolate_at(brivane_client* client, brivane_frame_dbl clock, uint32_t load_flags,
                        const brivane_snapshot** older_out) {
    const brivane_snapshot* older = nullptr;
    const brivane_snapshot* newer = nullptr;
    float t = 0.0f;
    if (!brivane_frame_dbl_valid(clock) || !brivane_frame_int_valid(newest(client)->frame) ||
        !brivane_client_find_interpolation_pair(client, clock, &older, &newer, &t)) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE, kNoInterpolation, clock.raw_value);
        brivane_client_process_events(client);
        return kEndStep;
    }
    if (older_out) {
        *older_out = older;
        if (client->scene != older->scene) {
            brivane_client_take_scene(client, older->scene);
            return kEndStep;
        }
    }
    const uint32_t resets = client->reset_count;
    if (!still_playing(client, [&] {
            return brivane_simulation_interpolate_snapshots(&client->simulation, older, newer, t, load_flags, nullptr,
                                                            0);
        })) {
        stop(client, resets, kInterpolationFailed);
        return kEndStep;
    }
    return kGoOn;
}

// The spectated player's target on its own clock: the interpolation clock plus the lag the player
// saw the world with (its input's interpolation frame behind the record), 0 up to the lag limit.
// Invalid when there is no spectated player or the record knows no such frame.
brivane_frame_dbl spectated_target(const brivane_client* client, const brivane_snapshot* older) {
    const int32_t player = client->replay_spectated_player;
    if (player < 0 || player >= client->shared_configuration.max_players) {
        return brivane_frame_dbl{-1.0};
    }
    const brivane_frame_dbl seen = older->inputs[player].interpolation_frame;
    if (!brivane_frame_dbl_valid(seen)) {
        return brivane_frame_dbl{-1.0};
    }
    const brivane_shared_configuration* configuration = &client->shared_configuration;
    const double max_lag =
        configuration->max_lag_compensation_milliseconds / 1000.0 * static_cast<double>(configuration->tick_rate);
    double lag = brivane_frame_dbl_diff(brivane_frame_int_to_dbl(older->frame), seen);
    lag = lag < 0.0 ? 0.0 : (lag > max_lag ? max_lag : lag);
    return brivane_frame_dbl_add(client->interpolation_frame, lag);
}

// Advances the spectated player's clock towards `target`, never skipping.
void steer_simulation_clock(brivane_client* client, brivane_frame_dbl target, float delta_seconds) {
    const double tick_rate = static_cast<double>(client->shared_configuration.tick_rate);
    if (!brivane_frame_dbl_valid(client->simulation_frame)) {
        client->simulation_frame = target;
        client->simulation_time_scale = 1.0f;
        return;
    }
    client->simulation_frame = brivane_frame_dbl_add(
        client->simulation_frame, static_cast<double>(delta_seconds) * client->simulation_time_scale * tick_rate);
    const double error_seconds = brivane_frame_dbl_diff(target, client->simulation_frame) / tick_rate;
    const double scale = error_seconds / kSimulationCatchUpSeconds + 1.0;
    client->simulation_time_scale = static_cast<float>(
        scale < kMinTimeScale ? kMinTimeScale : (scale > kMaxTimeScale ? kMaxTimeScale : scale));
}

// ---- seeking ----

enum SeekResult { kSeekPending, kSeekDone, kSeekFailed };

// The chunk a seek wants, from the hand or from the game. 1 acceptable, 0 not, -1 too large.
int obtain_chunk(brivane_client* client, int32_t chunk_index, brivane_replay_chunk* chunk) {
    if (client->replay_chunk.chunk_index == chunk_index && client->replay_chunk.data) {
        *chunk = client->replay_chunk;
    } else {
        *chunk = request_chunk(client, chunk_index);
    }
    if (!acceptable(*chunk, chunk_index)) {
        return 0;
    }
    return fits_a_reader(*chunk) ? 1 : -1;
}

// The end of a chunk's time: its last record shows the world up to the next send.
int32_t covered_until(const brivane_client* client, const brivane_replay_chunk& chunk) {
    const int32_t until = milliseconds_of(client, brivane_frame_int_add(frame_of(client, chunk.end_time_milliseconds),
                                                                         client->shared_configuration.ticks_per_server_send));
    // Sends shorter than a millisecond: the end itself is covered.
    if (until > chunk.end_time_milliseconds) {
        return until;
    }
    return chunk.end_time_milliseconds < INT32_MAX ? chunk.end_time_milliseconds + 1 : INT32_MAX;
}

// Finds the chunk that holds the seek time, stepping from the wanted one to its neighbours. The
// chunk to seek in goes to *found; kSeekPending when it is not there (yet).
SeekResult find_seek_chunk(brivane_client* client, brivane_replay_chunk* found) {
    const int32_t seek_time = client->replay_seek_time;
    int32_t chunk_index = client->replay_seek_chunk_index;
    int obtained = obtain_chunk(client, chunk_index, found);
    int32_t direction = 0;  // +1 stepping to later chunks, -1 to earlier ones
    for (int32_t steps = 0; obtained > 0; ++steps) {
        const bool later = covered_until(client, *found) <= seek_time;
        const bool earlier = !later && found->start_time_milliseconds > seek_time && chunk_index > 0;
        if ((!later && !earlier) || (earlier && direction > 0)) {
            return kSeekDone;  // holds the seek time, or the seek time lies in a gap before it
        }
        if (steps == kMaxSeekSteps) {
            client->replay_seek_chunk_index = chunk_index;  // carry on from here next frame
            return kSeekPending;
        }
        if (later && chunk_index == INT32_MAX) {
            return kSeekPending;  // no index after it
        }
        const int32_t next_index = chunk_index + (later ? 1 : -1);
        brivane_replay_chunk next;
        obtained = obtain_chunk(client, next_index, &next);
        if (obtained == 0 && later) {
            client->replay_seek_chunk_index = chunk_index;  // beyond the chunks the game holds
            return kSeekPending;
        }
        if (obtained == 0 || (earlier && covered_until(client, next) <= seek_time)) {
            // No earlier chunk holds it: the first record of this one is the first after it.
            obtained = obtain_chunk(client, chunk_index, found);
            return obtained > 0 ? kSeekDone : (obtained == 0 ? kSeekPending : kSeekFailed);
        }
        chunk_index = next_index;
        *found = next;
        direction = later ? 1 : -1;
    }
    return obtained == 0 ? kSeekPending : kSeekFailed;
}

// The seek: the world rebuilt from the chunk that holds the seek time, up to the record whose send
// window holds it, with the interpolation clock placed inside that window.
SeekResult perform_seek(brivane_client* client) {
    brivane_replay_chunk chunk;
    const uint32_t requested = client->reset_count;
    const SeekResult found = find_seek_chunk(client, &chunk);
    if (client->reset_count != requested) {
        return kSeekFailed;  // the game disconnected the client from its callback
    }
    if (found == kSeekFailed) {
        brivane_client_fatal(client, kSeekFailedText);
    }
    if (found != kSeekDone) {
        return found;
    }
    int32_t seek_time = client->replay_seek_time;
    const int32_t spectated_player = client->replay_spectated_player;
    const int32_t scene = client->scene;
    brivane_client_reset(client);
    client->connection_state = BRIVANE_CONNECTION_STATE_CONNECTED;
    install_chunk(client, chunk);
    client->replay_spectated_player = spectated_player;
    client->scene = scene;

    const uint32_t resets = client->reset_count;
    const int32_t ticks_per_send = client->shared_configuration.ticks_per_server_send;
    for (;;) {
        if (brivane_client_replay_read_next_snapshot(client) != 1 || client->reset_count != resets) {
            stop(client, resets, kSeekFailedText);
            return kSeekFailed;
        }
        const brivane_frame_int frame = newest(client)->frame;
        const int32_t window_start = milliseconds_of(client, frame);
        const int32_t window_end = milliseconds_of(client, brivane_frame_int_add(frame, ticks_per_send));
        if (window_start > seek_time) {
            seek_time = window_start;  // the seek time lies before this chunk's first record
        }
        if (seek_time < window_end || window_end <= window_start) {
            // The clock runs through the send's frames as the time runs through its window.
            const double fraction = window_end > window_start ? static_cast<double>(seek_time - window_start) /
                                                                    static_cast<double>(window_end - window_start)
                                                              : 0.0;
            client->interpolation_frame = brivane_frame_dbl_add(brivane_frame_int_to_dbl(frame), fraction * ticks_per_send);
            break;
        }
    }
    if (!still_playing(client, [&] { return load_events(client, 0); })) {
        stop(client, resets, kEventsFailed);
        return kSeekFailed;
    }
    client->replay_seek_chunk_index = -1;
    client->replay_seek_time = -1;
    return kSeekDone;
}

// The first two records after the start of playback, and the interpolation clock on the first.
Progress start_playback(brivane_client* client) {
    const uint32_t resets = client->reset_count;
    brivane_frame_int first = {-1};
    for (int record = 0; record < 2; ++record) {
        const int read = brivane_client_replay_read_next_snapshot(client);
        if (read == 2 && record > 0) {
            break;  // a replay of one record
        }
        if (read != 1 || client->reset_count != resets) {
            stop(client, resets, kReadFailed);
            return kEndStep;
        }
        if (record == 0) {
            first = newest(client)->frame;
        }
        if (!still_playing(client, [&] { return load_events(client, 0); })) {
            stop(client, resets, kEventsFailed);
            return kEndStep;
        }
    }
    client->interpolation_frame = brivane_frame_int_to_dbl(first);
    return kGoOn;
}

}  // namespace

void brivane_client_replay_play(brivane_client* client, const brivane_replay_chunk* first_chunk) {
    BRIVANE_CHECK(client, );
    BRIVANE_CHECK(first_chunk, );
    brivane_client_disconnect_first(client, __func__);
    brivane_log(BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE, "Playing replay");
    client->connection_state = BRIVANE_CONNECTION_STATE_CONNECTED;
    if (first_chunk->chunk_index < 0 || !fits_a_reader(*first_chunk)) {
        brivane_client_fatal(client, kReadFailed);
        return;
    }
    install_chunk(client, *first_chunk);
}

int32_t brivane_client_replay_is_playing(brivane_client* client) {
    BRIVANE_CHECK(client, 0);
    return brivane_client_replay_active(client);
}

void brivane_client_replay_seek(brivane_client* client, int32_t time_milliseconds) {
    BRIVANE_CHECK(client, );
    if (!brivane_client_replay_active(client)) {
        return;
    }
    const brivane_shared_configuration* configuration = &client->shared_configuration;
    const double tick_rate = static_cast<double>(configuration->tick_rate);
    const int64_t ticks_per_send = configuration->ticks_per_server_send;
    // The send frame at or before the seek time, in milliseconds, without wrapping (a time before
    // frame 0 stays before it).
    int64_t frame = llround(static_cast<double>(time_milliseconds) * tick_rate / 1000.0);
    const int64_t remainder = frame % ticks_per_send;
    frame -= remainder < 0 ? remainder + ticks_per_send : remainder;
    const double send_time = static_cast<double>(frame) * 1000.0 / tick_rate;
    // A chunk spans its records and the send that opens the next chunk; a chunk of one record
    // (more ticks a send than a chunk's frames) spans that one send.
    const int64_t chunk_frames =
        static_cast<int64_t>(tick_rate) * configuration->replay_chunk_seconds / ticks_per_send * ticks_per_send;
    const double chunk_milliseconds = static_cast<double>(chunk_frames + ticks_per_send) * 1000.0 / tick_rate;
    const brivane_replay_chunk* chunk = &client->replay_chunk;
    const double wanted = trunc(chunk->chunk_index + (send_time - chunk->start_time_milliseconds) / chunk_milliseconds);
    double replay_start = chunk->start_time_milliseconds - chunk->chunk_index * chunk_milliseconds;
    replay_start = replay_start < INT32_MIN ? INT32_MIN : (replay_start > INT32_MAX ? INT32_MAX : replay_start);
    const int32_t start_time = static_cast<int32_t>(llround(replay_start));
    if (wanted >= 0.0) {
        // The last index keeps a neighbour above it.
        client->replay_seek_chunk_index = wanted < INT32_MAX - 1 ? static_cast<int32_t>(wanted) : INT32_MAX - 1;
        client->replay_seek_time = time_milliseconds > start_time ? time_milliseconds : start_time;
    } else {
        client->replay_seek_chunk_index = 0;
        client->replay_seek_time = start_time;
    }
}

void brivane_client_replay_set_spectated_player(brivane_client* client, int32_t player_index) {
    BRIVANE_CHECK(client, );
    if (!brivane_client_replay_active(client)) {
        return;
    }
    const bool valid = player_index >= 0 && player_index < client->shared_configuration.max_players;
    client->replay_spectated_player = valid ? player_index : -1;
    // The world is rebuilt from the moment shown, with the new player's view.
    if (client->replay_seek_chunk_index < 0 && brivane_frame_dbl_valid(client->interpolation_frame)) {
        brivane_client_replay_seek(
            client, brivane_frame_dbl_to_milliseconds(&client->shared_configuration, client->interpolation_frame.raw_value));
    }
}

int32_t brivane_client_replay_get_spectated_player(brivane_client* client) {
    BRIVANE_CHECK(client, -1);
    return client->replay_spectated_player;
}

void brivane_client_run_replay(brivane_client* client, float delta_seconds) {
    BRIVANE_CHECK(client, );
    BRIVANE_CHECK(client->connection_state == BRIVANE_CONNECTION_STATE_CONNECTED, );
    if (client->loading) {
        return;
    }
    if (client->replay_seek_chunk_index >= 0 && perform_seek(client) != kSeekDone) {
        return;
    }
    if (!brivane_frame_int_valid(newest(client)->frame) && start_playback(client) != kGoOn) {
        return;
    }
    if (!brivane_frame_dbl_valid(client->interpolation_frame)) {
        brivane_client_process_events(client);
        return;
    }
    const double tick_rate = static_cast<double>(client->shared_configuration.tick_rate);
    client->interpolation_frame =
        brivane_frame_dbl_add(client->interpolation_frame,
                              static_cast<double>(delta_seconds) * client->interpolation_time_scale * tick_rate);
    bool cleared = false;
    if (read_up_to(client, &client->interpolation_frame, false, &cleared) != kGoOn) {
        return;
    }
    const brivane_snapshot* older = nullptr;
    if (interpolate_at(client, client->interpolation_frame, BRIVANE_SNAPSHOT_LOAD_FLAGS_ALL_ENTITIES, &older) !=
        kGoOn) {
        return;
    }
    const brivane_frame_dbl target = spectated_target(client, older);
    if (!brivane_frame_dbl_valid(target)) {
        brivane_client_process_events(client);
        return;
    }
    steer_simulation_clock(client, target, delta_seconds);
    if (read_up_to(client, &client->simulation_frame, true, &cleared) != kGoOn ||
        interpolate_at(client, client->simulation_frame, BRIVANE_SNAPSHOT_LOAD_FLAGS_SIMULATED_ENTITIES, nullptr) !=
            kGoOn) {
        return;
    }
    brivane_client_process_events(client);
}

int brivane_client_replay_read_next_snapshot(brivane_client* client) {
    BRIVANE_CHECK(client, 0);
    BRIVANE_CHECK(client->replay_chunk.chunk_index >= 0, 0);
    const int32_t ticks_per_send = client->shared_configuration.ticks_per_server_send;
    for (;;) {
        brivane_snapshot* latest = newest(client);
        const bool in_hand = client->replay_chunk.data != nullptr;
        brivane_frame_int frame = {-1};
        const brivane_snapshot* base = nullptr;
        if (in_hand && brivane_bitreader_tell(&client->replay_bitreader) == 0) {
            frame = frame_of(client, client->replay_chunk.start_time_milliseconds);  // a chunk's first record
        } else if (!brivane_frame_int_valid(latest->frame)) {
            return 0;  // nothing read yet and no chunk to read from
        } else if (in_hand && milliseconds_of(client, latest->frame) < client->replay_chunk.end_time_milliseconds) {
            frame = brivane_frame_int_add(latest->frame, ticks_per_send);
            base = latest;
        } else {
            const int taken = take_next_chunk(client);
            if (taken != 1) {
                return taken;
            }
            continue;  // its first record
        }
        client->latest_snapshot_index = brivane_client_ring_index(client, 1);
        return brivane_client_replay_read_snapshot(client, newest(client), frame, base);
    }
}

int brivane_client_replay_read_snapshot(brivane_client* client, brivane_snapshot* target, brivane_frame_int frame,
                                        const brivane_snapshot* base) {
    BRIVANE_CHECK(client, 0);
    BRIVANE_CHECK(target, 0);
    return brivane_simulation_read_string_pool_string(&client->simulation, &client->replay_bitreader) &&
           brivane_snapshot_read_delta(target, &client->replay_bitreader, frame, base, kReplayDeltaFlags);
}
