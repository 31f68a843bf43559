// Packet capture files: how the bits of every update the server writes were spent, as a Trace
// Event file that a trace viewer (Perfetto, chrome://tracing) opens.
//
// The file is one JSON document written by the JSON writer's layout (names escaped):
//
//   { "traceEvents": [                         the only member of the top-level object
//       process name   {"name": "process_name", "ph": "M", "pid": 1, "args": {"name": "Updates"}}
//       thread names   per client slot c from 0 to max_clients - 1:
//                      {"name": "thread_name", "ph": "M", "pid": 1, "tid": c,
//                       "args": {"name": "Server to Client c"}}
//       updates        per update written while the capture is open, in the order written, the
//                      complete events ("ph" "X") of its profile tree, "tid" its client slot: the
//                      root at "ts" capture_clock for "dur" its size in bits, each scope laid
//                      inside its parent (layout beside the profiler)
//   ] }
//
// The time axis counts bits: capture_clock starts at 0 with each capture and grows by each
// update's size, so updates follow each other without gaps. The document is closed when the
// capture stops, when another capture starts and when the server stops; a capture never stopped
// leaves it unterminated.
#include "brivane_server.h"

#include "brivane_log.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace {

// "Server to Client %d" with any int, and its zero.
const int kThreadNameBytes = 64;

void write_metadata_event(brivane_json_writer* json_writer, const char* name, int32_t tid, const char* label) {
    brivane_json_writer_object_begin(json_writer, nullptr);
    brivane_json_writer_string(json_writer, "name", name);
    brivane_json_writer_string(json_writer, "ph", "M");
    brivane_json_writer_int32(json_writer, "pid", 1);
    if (tid >= 0) {
        brivane_json_writer_int32(json_writer, "tid", tid);
    }
    brivane_json_writer_object_begin(json_writer, "args");
    brivane_json_writer_string(json_writer, "name", label);
    brivane_json_writer_object_end(json_writer);
    brivane_json_writer_object_end(json_writer);
}

}  // namespace

void brivane_server_capture_start(brivane_server* server, const char* path) {
    BRIVANE_CHECK(server, );
    if (server->shared_configuration.debug_flags & BRIVANE_DEBUG_FLAGS_SERIALIZATION_VALIDATION) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Packet captures are not supported while serialization validation is enabled");
        return;
    }
    if (!path || !path[0]) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to start packet capture because no file path was given");
        return;
    }
    // One capture at a time: the one open is finished first.
    brivane_server_capture_close(server);
    FILE* file = fopen(path, "w");
    if (!file) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to start packet capture because %s could not be opened for writing: %s", path,
                    strerror(errno));
        return;
    }
    server->capture_file = file;
    server->capture_clock = 0;
    brivane_json_writer* json_writer = &server->capture_json_writer;
    brivane_json_writer_init(json_writer, file);
    brivane_json_writer_object_begin(json_writer, nullptr);
    brivane_json_writer_array_begin(json_writer, "traceEvents");
    write_metadata_event(json_writer, "process_name", -1, "Updates");
    for (int32_t client_index = 0; client_index < server->shared_configuration.max_clients; ++client_index) {
        char label[kThreadNameBytes];
        snprintf(label, sizeof(label), "Server to Client %d", client_index);
        write_metadata_event(json_writer, "thread_name", client_index, label);
    }
}

void brivane_server_capture_stop(brivane_server* server) {
    BRIVANE_CHECK(server, );
    brivane_server_capture_close(server);
}

void brivane_server_capture_close(brivane_server* server) {
    BRIVANE_CHECK(server, );
    if (!server->capture_file) {
        return;
    }
    brivane_json_writer* json_writer = &server->capture_json_writer;
    brivane_json_writer_array_end(json_writer);
    brivane_json_writer_object_end(json_writer);
    brivane_json_writer_shutdown(json_writer);
    FILE* file = server->capture_file;
    server->capture_file = nullptr;
    // Write errors show only here: a full disk must not pass for a complete capture.
    const bool written = fflush(file) == 0 && !ferror(file);
    const bool closed = fclose(file) == 0;
    if (!written || !closed) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to write packet capture file: the capture is incomplete");
    }
}

void brivane_server_capture_update_begin(brivane_server* server, brivane_bitwriter* bitwriter, const char* name,
                                         int32_t client_index) {
    BRIVANE_CHECK(server, );
    if (!server->capture_file) {
        return;
    }
    brivane_bitwriter_profile_reset(&server->capture_profile, bitwriter, name, client_index);
}

void brivane_server_capture_update_end(brivane_server* server, int32_t written) {
    BRIVANE_CHECK(server, );
    brivane_bitwriter_profile* profile = &server->capture_profile;
    if (!server->capture_file || !profile->bitwriter) {
        return;
    }
    brivane_bitwriter_profile_finish(profile);
    if (written) {
        const uint64_t bits = brivane_bitwriter_profile_node_tree_get_size(&profile->node_tree);
        brivane_bitwriter_profile_write_tracing(profile, &server->capture_json_writer, server->capture_clock, bits);
        server->capture_clock += bits;
    }
    brivane_bitwriter_profile_reset(profile, nullptr, nullptr, 0);
}
