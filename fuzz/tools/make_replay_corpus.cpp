// Writes the seed corpus of fuzz_replay: real recordings of the replay test game (chunks of 1 s,
// 60 Hz, a send every frame), played straight, with seeks, with a spectated player and with a chunk
// answered under another index. The input format is described at the top of fuzz/fuzz_replay.cpp.
//
//   g++ -std=c++17 -Isrc -Iinclude -Itests/support -Ifuzz fuzz/tools/make_replay_corpus.cpp
//       build/libbrivane_internal.a -lgtest -lssl -lcrypto -lxxhash -lpthread -o /tmp/make_replay_corpus
//   /tmp/make_replay_corpus fuzz/corpus/replay
#include "replay_recording.h"

#include <stdio.h>

#include <string>
#include <vector>

namespace {

void put_int32(std::vector<uint8_t>* out, int32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out->push_back(uint8_t(uint32_t(value) >> shift));
    }
}

// The chunks from `first` on as records, the flags of record i being flags[i] (31 when missing).
std::vector<uint8_t> input(const replay_test::Recording& recording, size_t first, const std::vector<uint8_t>& flags) {
    std::vector<uint8_t> out;
    for (size_t i = first; i < recording.chunks.size(); ++i) {
        const replay_test::Chunk& chunk = recording.chunks[i];
        const size_t length = chunk.bytes.size() + 8;
        out.push_back(i - first < flags.size() ? flags[i - first] : 31);
        out.push_back(uint8_t(length));
        out.push_back(uint8_t(length >> 8));
        put_int32(&out, chunk.record.start_time_milliseconds);
        put_int32(&out, chunk.record.end_time_milliseconds);
        out.insert(out.end(), chunk.bytes.begin(), chunk.bytes.end());
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_replay_corpus DIR\n");
        return 2;
    }
    replay_test::Settings settings;
    settings.chunk_seconds = 1;
    settings.frames = 200;  // chunks of frames 1-61, 62-122, 123-183, 184-200
    const replay_test::Recording recording = replay_test::record(settings);
    const uint8_t seek = 32;
    const uint8_t spectate = 64;
    const uint8_t foreign = 128;
    const struct {
        const char* name;
        size_t first;
        std::vector<uint8_t> flags;
    } seeds[] = {
        {"straight", 0, {}},
        {"seeks", 0, {uint8_t(seek | 10), uint8_t(seek | 3), 31, uint8_t(seek | 1)}},
        {"spectated", 0, {uint8_t(spectate | 20), 31, uint8_t(seek | 5), uint8_t(spectate | 8)}},
        {"another_index", 0, {31, 31, uint8_t(foreign | 31)}},
        {"from_chunk_1", 1, {}},
    };
    for (const auto& seed : seeds) {
        const std::vector<uint8_t> bytes = input(recording, seed.first, seed.flags);
        const std::string path = std::string(argv[1]) + "/" + seed.name;
        FILE* file = fopen(path.c_str(), "wb");
        if (!file || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || fclose(file) != 0) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    printf("%zu chunks, %zu seeds\n", recording.chunks.size(), sizeof(seeds) / sizeof(seeds[0]));
    return 0;
}
