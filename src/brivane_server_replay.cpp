// The replay stream: while replay writing is on, every send frame's server snapshot is appended to
// the chunk being assembled, and each finished chunk is handed to replay_chunk_written_function.
//
// A replay is a run of chunks numbered 0, 1, 2, ... (chunk_index). A chunk's data is one bit
// string, most significant bit first, flushed to whole bytes (the last byte padded with 0 bits).
// It holds one record per send frame, in frame order, back to back, with no count, separator or
// padding between records:
//
//   record       string block   the string pool update block (layout in brivane_string_pool.cpp)
//                               against the strings the replay has carried: every string of every
//                               pool beyond the empty string in a chunk's first record, afterwards
//                               only the strings new since the record before
//                snapshot       a snapshot delta (layout in brivane_snapshot_delta.cpp) of the send
//                               frame's server snapshot, written and read with the delta flags
//                               ALL_SPECTATED | INTERPOLATION_OFFSETS | NO_SIMULATED_PLAYERS (13):
//                               the chunk's first record against no base (a full snapshot), every
//                               other record against the record before it, ticks_per_server_send
//                               frames earlier. The delta carries its own frame: a reader gives the
//                               first record start_time's frame and each next one the previous
//                               frame + ticks_per_server_send.
//
// The chunk record: start_time_milliseconds and end_time_milliseconds are the times of the first
// and the last record (a frame's time is 1000 / tick_rate x frame, rounded). A chunk holds the
// records whose times lie at most replay_chunk_seconds x 1000 ms after its first record's; the
// next record starts the next chunk. So a reader may begin at any chunk: its first record needs
// nothing from earlier chunks, neither a base nor a string. A record whose base would not be the
// record before it (the ring lost it) also starts a chunk, and so does a record whose time runs
// backwards or stands still for twice a chunk's frames (the frame counter wrapped, or times passed
// the 32-bit range of the chunk record): each chunk stays readable and bounded.
//
// Writing is optional: a failure to write a record (a game callback, memory) logs one ERROR, drops
// that record, hands over the records before it and turns writing off until
// brivane_server_replay_write_start; the game goes on.
#include "brivane_server.h"

#include "brivane_bitwriter.h"
#include "brivane_frame.h"
#include "brivane_log.h"
#include "brivane_snapshot_delta.h"
#include "brivane_string_pool.h"

#include <string.h>

namespace {

const uint32_t kReplayDeltaFlags = BRIVANE_SNAPSHOT_DELTA_FLAGS_ALL_SPECTATED |
                                   BRIVANE_SNAPSHOT_DELTA_FLAGS_INTERPOLATION_OFFSETS |
                                   BRIVANE_SNAPSHOT_DELTA_FLAGS_NO_SIMULATED_PLAYERS;

void begin_chunk(brivane_server* server, int32_t time_milliseconds, brivane_frame_int frame) {
    server->replay_chunk.start_time_milliseconds = time_milliseconds;
    server->replay_chunk_start_frame = frame;
    // Index 0 of every pool, the empty string, is always known.
    for (int32_t pool = 0; pool < server->simulation.string_pool_count; ++pool) {
        server->replay_string_counts[pool] = 1;
    }
}

// The base of the next record when it continues the chunk being assembled, else NULL: the chunk is
// full, its times ran backwards or stood still too long, or the ring entry before the newest is not
// the record before it.
const brivane_snapshot* continuing_base(const brivane_server* server, const brivane_snapshot* latest_snapshot,
                                        int32_t time_milliseconds) {
    const brivane_shared_configuration* configuration = &server->shared_configuration;
    const int64_t elapsed = int64_t{time_milliseconds} - server->replay_chunk.start_time_milliseconds;
    const int64_t chunk_frames = int64_t{configuration->replay_chunk_seconds} * configuration->tick_rate;
    const int32_t span = brivane_frame_int_diff(latest_snapshot->frame, server->replay_chunk_start_frame);
    if (elapsed < 0 || elapsed > int64_t{configuration->replay_chunk_seconds} * 1000 || span > 2 * chunk_frames) {
        return nullptr;
    }
    const int32_t ring = server->snapshot_count;
    const brivane_snapshot* base = &server->snapshots[(server->latest_snapshot_index - 1 + ring) % ring];
    if (!brivane_frame_int_valid(base->frame) ||
        brivane_frame_int_diff(latest_snapshot->frame, base->frame) != configuration->ticks_per_server_send) {
        return nullptr;
    }
    return base;
}

void empty_writer(brivane_bitwriter* bitwriter, uint64_t length_bits) {
    brivane_bitwriter_seek(bitwriter, length_bits);
    brivane_bitwriter_set_length(bitwriter, length_bits);
}

// The recorder failed: the partial record goes, the records before it are handed over and writing
// stops until it is started again.
int fail_writing(brivane_server* server, uint64_t record_start) {
    brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                "Failed to write the replay; replay writing is off until brivane_server_replay_write_start is called");
    empty_writer(&server->replay_bitwriter, record_start);
    brivane_server_replay_write_stop(server);
    return 1;
}

}  // namespace

void brivane_server_replay_write_start(brivane_server* server) {
    if (!server) {
        return;
    }
    server->replay_writing_enabled = 1;
}

void brivane_server_replay_write_stop(brivane_server* server) {
    if (!server || !server->replay_writing_enabled) {
        return;
    }
    brivane_server_replay_flush(server);
    memset(&server->replay_chunk, 0, sizeof(server->replay_chunk));
    server->replay_chunk.chunk_index = -1;
    server->replay_writing_enabled = 0;
}

int brivane_server_write_snapshot_to_replay(brivane_server* server) {
    BRIVANE_CHECK(server, 0);
    if (!server->replay_writing_enabled ||
        (server->shared_configuration.debug_flags & BRIVANE_DEBUG_FLAGS_SNAPSHOT_LOGGING)) {
        return 1;
    }
    brivane_bitwriter* bitwriter = &server->replay_bitwriter;
    const brivane_snapshot* latest_snapshot = &server->snapshots[server->latest_snapshot_index];
    if (!brivane_frame_int_valid(latest_snapshot->frame)) {
        brivane_assert("brivane_frame_int_valid( latest_snapshot->frame )", __func__, __FILE__, __LINE__);
        return fail_writing(server, brivane_bitwriter_get_length(bitwriter));
    }
    const int32_t time_milliseconds =
        brivane_frame_int_to_milliseconds(&server->shared_configuration, latest_snapshot->frame.raw_value);

    const brivane_snapshot* base = nullptr;
    if (server->replay_chunk.chunk_index < 0) {
        server->replay_chunk.chunk_index = 0;
        begin_chunk(server, time_milliseconds, latest_snapshot->frame);
    } else {
        base = continuing_base(server, latest_snapshot, time_milliseconds);
        if (!base) {
            brivane_server_replay_flush(server);
            if (!server->replay_writing_enabled) {
                return 1;  // the chunk's callback stopped writing
            }
            server->replay_chunk.chunk_index++;
            begin_chunk(server, time_milliseconds, latest_snapshot->frame);
        }
    }

    const uint64_t record_start = brivane_bitwriter_get_length(bitwriter);
    if (!brivane_simulation_write_string_pool_updates(&server->simulation, bitwriter, server->replay_string_counts)) {
        return fail_writing(server, record_start);
    }
    // The common-entities cache still holds the previous send frame's sections until the run loop
    // resets it for this send frame's updates: start it afresh so this record reads none of them.
    brivane_common_entities_cache_reset(&server->common_entities_cache);
    if (!brivane_snapshot_write_delta(latest_snapshot, bitwriter, base, kReplayDeltaFlags,
                                      &server->common_entities_cache, nullptr)) {
        return fail_writing(server, record_start);
    }
    for (int32_t pool = 0; pool < server->simulation.string_pool_count; ++pool) {
        server->replay_string_counts[pool] = brivane_string_pool_count(&server->simulation.string_pools[pool]);
    }
    server->replay_chunk.end_time_milliseconds = time_milliseconds;
    return 1;
}

void brivane_server_replay_flush(brivane_server* server) {
    BRIVANE_CHECK(server, );
    // A chunk callback that stops writing flushes again: the chunk in hand is not handed twice.
    if (server->replay_flushing) {
        return;
    }
    brivane_bitwriter* bitwriter = &server->replay_bitwriter;
    brivane_bitwriter_flush(bitwriter);
    server->replay_chunk.data = brivane_bitwriter_get_data(bitwriter);
    server->replay_chunk.size = brivane_bitwriter_get_length_bytes(bitwriter);
    const brivane_server_configuration* configuration = &server->server_configuration;
    if (server->replay_chunk.size > 0 && configuration->replay_chunk_written_function) {
        const brivane_replay_chunk chunk = server->replay_chunk;
        server->replay_flushing = 1;
        configuration->replay_chunk_written_function(&chunk, configuration->user_data);
        server->replay_flushing = 0;
    }
    server->replay_chunk.data = nullptr;
    server->replay_chunk.size = 0;
    empty_writer(bitwriter, 0);
}
