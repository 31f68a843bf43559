// The main example's replay mode: brivane_example --replay DIR [--seconds N]
//
// A server runs the example's arena (bots walking by their scripted inputs and firing, drones)
// with replay writing on; each chunk it hands over goes to its own file in DIR, chunk_<index>.bin,
// and its times to DIR/chunks.txt ("<index> <start ms> <end ms>" a line), as a game would keep a
// replay to watch later. The recording is made as fast as the machine runs it, with no client.
// Then a client plays the files back: it asks for chunks by index and the game reads them from
// the files. Once a second of replay time it prints what it shows; it seeks into the middle of the
// replay, back near the start and to the last chunk, and plays on to the end. Every frame shown
// is held against the world the server simulated at that time.
#include "example_replay.h"

#include "brivane.h"
#include "example_game.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

namespace example {
namespace {

const int32_t kChunkSeconds = 2;
const int32_t kBots = 3;
const int32_t kDrones = 8;
const int32_t kMaxEntities = 64;
const float kFrameSeconds = 1.0f / kTickRate;
// A chunk file larger than this is not a chunk of ours.
const long kMaxChunkFileBytes = 64L * 1024 * 1024;

struct ChunkTimes {
    int32_t start = 0;
    int32_t end = 0;
};

// The bodies of a world, by entity index.
using Bodies = std::vector<Body>;

bool same_bodies(const Bodies& a, const Bodies& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].alive != b[i].alive || (a[i].alive && (a[i].type != b[i].type || a[i].x != b[i].x ||
                                                        a[i].y != b[i].y))) {
            return false;
        }
    }
    return true;
}

std::string chunk_path(const std::string& directory, int32_t chunk_index) {
    return directory + "/chunk_" + std::to_string(chunk_index) + ".bin";
}

// ---- recording ------------------------------------------------------------------------------------

struct Recorder {
    std::string directory;
    Peer peer{kMaxEntities, 64};
    brivane_server* server = nullptr;
    std::map<int32_t, Bodies> worlds;  // by time in milliseconds
    std::map<int32_t, ChunkTimes> chunks;
    bool failed = false;

    static Recorder* of(void* user_data) { return static_cast<Recorder*>(user_data); }

    // Writes one chunk to its file; its bytes are the server's only during this call.
    void store(const brivane_replay_chunk* chunk) {
        const std::string path = chunk_path(directory, chunk->chunk_index);
        FILE* file = fopen(path.c_str(), "wb");
        if (!file || fwrite(chunk->data, 1, size_t(chunk->size), file) != chunk->size || fclose(file) != 0) {
            fprintf(stderr, "replay: cannot write %s\n", path.c_str());
            failed = true;
            return;
        }
        chunks[chunk->chunk_index] = {chunk->start_time_milliseconds, chunk->end_time_milliseconds};
        printf("recorded chunk %d: %d to %d ms, %llu bytes\n", chunk->chunk_index, chunk->start_time_milliseconds,
               chunk->end_time_milliseconds, static_cast<unsigned long long>(chunk->size));
    }

    bool record(brivane_registry* registry, double seconds) {
        peer.is_server = true;
        brivane_shared_configuration shared = make_configuration(registry, &peer, kMaxEntities);
        shared.replay_chunk_seconds = kChunkSeconds;
        brivane_server_configuration config;
        brivane_server_configuration_get_default(&config);
        config.write_replay_on_start = 1;
        config.user_data = this;
        config.replay_chunk_written_function = [](const brivane_replay_chunk* chunk, void* u) { of(u)->store(chunk); };
        config.bot_input_sample_function = [](brivane_bitwriter* writer, int32_t player, void* u) -> int32_t {
            return write_input(writer, scripted_input(player, of(u)->peer.server_frames));
        };
        server = brivane_server_create(&shared, &config);
        if (!server) {
            return false;
        }
        brivane_server_start(server);
        peer.simulation = brivane_server_get_simulation(server);
        brivane_simulation_set_scene(peer.simulation, 0);
        for (int32_t i = 0; i < kBots; ++i) {
            peer.spawn(kPawn, brivane_server_add_bot(server), (i + 1) * 200000, 0);
        }
        for (int32_t i = 0; i < kDrones; ++i) {
            peer.spawn(kDrone, -1, -500000 + i * 120000, 300000);
        }
        const int32_t frames = int32_t(seconds * kTickRate);
        for (int32_t frame = 0; frame < frames; ++frame) {
            brivane_server_run(server, kFrameSeconds);
            worlds[brivane_server_get_time_milliseconds(server)] = peer.bodies;
        }
        brivane_server_replay_write_stop(server);  // hands over the last chunk
        brivane_server_stop(server);
        brivane_server_destroy(server);
        server = nullptr;
        return !failed && write_index();
    }

    bool write_index() const {
        FILE* file = fopen((directory + "/chunks.txt").c_str(), "w");
        if (!file) {
            return false;
        }
        for (const auto& chunk : chunks) {
            fprintf(file, "%d %d %d\n", chunk.first, chunk.second.start, chunk.second.end);
        }
        return fclose(file) == 0;
    }
};

// ---- playback -------------------------------------------------------------------------------------

struct Viewer {
    std::string directory;
    const std::map<int32_t, Bodies>* worlds = nullptr;
    std::map<int32_t, ChunkTimes> chunks;  // read back from chunks.txt
    std::vector<uint8_t> bytes;            // the chunk the client reads, kept until it asks for the next
    Peer peer{kMaxEntities, 64};
    brivane_client* client = nullptr;
    int32_t frames_compared = 0;
    int32_t frames_differing = 0;
    int32_t shots_seen = 0;
    int32_t last_printed_second = -1;
    int32_t missing_reported = -1;

    static Viewer* of(void* user_data) { return static_cast<Viewer*>(user_data); }

    bool read_index() {
        FILE* file = fopen((directory + "/chunks.txt").c_str(), "r");
        if (!file) {
            return false;
        }
        int32_t index = 0;
        ChunkTimes times;
        while (fscanf(file, "%d %d %d", &index, &times.start, &times.end) == 3) {
            chunks[index] = times;
        }
        fclose(file);
        return !chunks.empty();
    }

    // The game's answer to a chunk request: the file's bytes, or nothing (the record stays empty).
    void load(brivane_replay_chunk* chunk) {
        const auto times = chunks.find(chunk->chunk_index);
        if (times == chunks.end()) {
            // At the end of the replay the client asks again every frame.
            if (chunk->chunk_index != missing_reported) {
                printf("  the client asks for chunk %d: there is none (the replay ends there)\n", chunk->chunk_index);
                missing_reported = chunk->chunk_index;
            }
            return;
        }
        printf("  the client asks for chunk %d", chunk->chunk_index);
        FILE* file = fopen(chunk_path(directory, chunk->chunk_index).c_str(), "rb");
        long size = -1;
        if (file && fseek(file, 0, SEEK_END) == 0) {
            size = ftell(file);
            rewind(file);
        }
        if (!file || size <= 0 || size > kMaxChunkFileBytes) {
            printf(": its file is missing or not a chunk\n");
            if (file) {
                fclose(file);
            }
            return;
        }
        bytes.resize(size_t(size));
        const bool read = fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
        fclose(file);
        if (!read) {
            printf(": its file cannot be read\n");
            return;
        }
        chunk->data = bytes.data();
        chunk->size = bytes.size();
        chunk->start_time_milliseconds = times->second.start;
        chunk->end_time_milliseconds = times->second.end;
        printf(" (%d to %d ms, %zu bytes from its file)\n", times->second.start, times->second.end, bytes.size());
    }

    bool create(brivane_registry* registry) {
        brivane_shared_configuration shared = make_configuration(registry, &peer, kMaxEntities);
        shared.replay_chunk_seconds = kChunkSeconds;
        brivane_client_configuration config;
        brivane_client_configuration_get_default(&config);
        config.user_data = this;
        config.event_confirmed_function = [](int32_t, void* u) { of(u)->shots_seen++; };
        config.event_predicted_function = [](int32_t, void*) {};
        config.event_canceled_function = [](int32_t, void*) {};
        config.input_sample_function = [](brivane_bitwriter*, int32_t, void*) -> int32_t { return 1; };
        config.replay_chunk_request_function = [](brivane_replay_chunk* chunk, void* u) { of(u)->load(chunk); };
        client = brivane_client_create(&shared, &config);
        peer.simulation = client ? brivane_client_get_simulation(client) : nullptr;
        return client != nullptr;
    }

    // The time shown, from any entity on the interpolated timeline; -1 before anything is shown.
    int32_t shown_time() {
        for (size_t i = 0; i < peer.bodies.size(); ++i) {
            if (peer.bodies[i].alive) {
                return brivane_simulation_get_entity_time_milliseconds(peer.simulation, int32_t(i));
            }
        }
        return -1;
    }

    // One render frame of playback, and the shown world held against the recorded one.
    void frame(float seconds) {
        brivane_client_run_input(client, seconds);
        brivane_client_run_simulation(client);
        const int32_t scene = brivane_simulation_get_scene(peer.simulation);
        if (scene != brivane_client_get_scene(client)) {
            printf("  the replay shows scene %d: loaded\n", scene);
            brivane_client_set_scene(client, scene);
            return;
        }
        const int32_t time = shown_time();
        const auto recorded = worlds->find(time);
        if (time < 0 || recorded == worlds->end()) {
            return;
        }
        frames_compared++;
        if (!same_bodies(peer.bodies, recorded->second)) {
            frames_differing++;
        }
        if (time / 1000 != last_printed_second) {
            last_printed_second = time / 1000;
            print(time);
        }
    }

    void print(int32_t time) {
        int32_t pawns = peer.count_bodies(kPawn);
        int32_t drones = peer.count_bodies(kDrone);
        const Body* first_pawn = nullptr;
        for (const Body& body : peer.bodies) {
            if (body.alive && body.type == kPawn) {
                first_pawn = &body;
                break;
            }
        }
        printf("[replay %5.2f s] %d pawns, %d drones", time / 1000.0, pawns, drones);
        if (first_pawn) {
            printf(" | first pawn at (%.1f, %.1f) m", first_pawn->x / 1000.0, first_pawn->y / 1000.0);
        }
        printf(" | shots seen %d | %s\n", shots_seen, frames_differing == 0 ? "as recorded" : "DIFFERS");
    }

    // Asks for a seek and runs the frame that performs it; the time shown then.
    int32_t seek(int32_t time) {
        printf("seek to %.2f s\n", time / 1000.0);
        brivane_client_replay_seek(client, time);
        last_printed_second = -1;
        frame(0.0f);
        const int32_t shown = shown_time();
        printf("  the client now shows %.3f s\n", shown / 1000.0);
        return shown;
    }

    void play(int32_t frames) {
        for (int32_t i = 0; i < frames; ++i) {
            frame(kFrameSeconds);
        }
    }
};

bool make_directory(const std::string& directory) {
    return mkdir(directory.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

int run_replay(const char* directory, double seconds) {
    if (!make_directory(directory)) {
        fprintf(stderr, "replay: cannot make %s\n", directory);
        return 1;
    }
    if (!brivane_init()) {
        return 1;
    }
    brivane_registry* registry = make_registry();
    bool ok = false;
    Recorder recorder;
    recorder.directory = directory;
    Viewer viewer;
    viewer.directory = directory;
    viewer.worlds = &recorder.worlds;
    printf("recording %.1f s of the arena (%d bots, %d drones) to %s in chunks of %d s\n", seconds, kBots, kDrones,
           directory, kChunkSeconds);
    if (!recorder.record(registry, seconds) || !viewer.read_index() || !viewer.create(registry)) {
        fprintf(stderr, "replay: the recording could not be made or read back\n");
    } else {
        const int32_t first_time = viewer.chunks.begin()->second.start;
        const int32_t last_time = viewer.chunks.rbegin()->second.end;
        // Seeks go to the times of whole frames, where the world shown is a recorded one.
        auto frame_time = [](int32_t time) {
            return int32_t(lround(lround(time * double(kTickRate) / 1000.0) * 1000.0 / kTickRate));
        };
        const int32_t middle = frame_time((first_time + last_time) / 2);
        const int32_t early = frame_time(first_time + 500);
        const int32_t late = frame_time(viewer.chunks.rbegin()->second.start + 100);
        printf("playing back from chunk 0 (%d chunks, %d to %d ms)\n", int(viewer.chunks.size()), first_time,
               last_time);
        brivane_replay_chunk chunk = {};
        chunk.chunk_index = 0;
        viewer.load(&chunk);  // its bytes stay with the game until the client asks for the next chunk
        brivane_client_replay_play(viewer.client, &chunk);
        viewer.play(kTickRate + kTickRate / 2);
        const int32_t in_middle = viewer.seek(middle);
        viewer.play(kTickRate);
        const int32_t near_start = viewer.seek(early);
        viewer.play(kTickRate / 2);
        const int32_t in_last_chunk = viewer.seek(late);
        viewer.play(int32_t(seconds * kTickRate));  // to the end, and on
        const int32_t at_end = viewer.shown_time();
        printf("played back %d frames, %d differing from the recording; %d shots seen\n", viewer.frames_compared,
               viewer.frames_differing, viewer.shots_seen);
        ok = viewer.frames_differing == 0 && viewer.frames_compared > 3 * kTickRate && in_middle == middle &&
             near_start == early && in_last_chunk == late && at_end == last_time && viewer.shots_seen > 0 &&
             brivane_client_replay_is_playing(viewer.client);
        printf("replay: %s\n", ok ? "the playback showed the recorded game, seeks included"
                                  : "FAILED: the playback did not show the recorded game");
        brivane_client_disconnect(viewer.client);
    }
    if (viewer.client) {
        brivane_client_destroy(viewer.client);
    }
    brivane_registry_destroy(registry);
    brivane_shutdown();
    return ok ? 0 : 1;
}

}  // namespace example
