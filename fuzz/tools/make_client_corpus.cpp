// Writes the seed corpus of fuzz_client: real server messages for the primed client of
// client_fuzz_world.h (newest snapshot 16, baseline 10 with id 0), one input per scenario, each
// message a record followed by a frame.
//
//   g++ -std=c++17 -Isrc -Iinclude -Itests/support -Ifuzz fuzz/tools/make_client_corpus.cpp
//       build/libbrivane_internal.a -lssl -lcrypto -lxxhash -o /tmp/make_client_corpus
//   /tmp/make_client_corpus fuzz/corpus/client
#include "client_fuzz_world.h"

#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Harness = client_test::ClientHarness;

// One message before it is put into file form. The size is written in two bytes, so bytes may hold
// at most 65535.
struct Record {
    uint8_t flags;
    std::vector<uint8_t> bytes;
};

// Writes frame as a delta. A negative base_frame selects the baseline named by baseline_id;
// otherwise the base is the snapshot of base_frame, built here from the server's present state.
// The half of the selector that is not used is -1: (17, 16, -1) names snapshot 16, (17, -1, 0)
// names baseline 0.
std::vector<uint8_t> delta(Harness& h, int32_t frame, int32_t base_frame, int32_t baseline_id, uint32_t echo) {
    Harness::Update update;
    update.frame = frame;
    update.echo = echo;
    update.sub_frame_time = 1234;
    update.input_frame = frame + 2;
    const brivane_snapshot* base = nullptr;
    if (base_frame < 0) {
        update.selector = {BRIVANE_UPDATE_BASE_BASELINE, {-1}, baseline_id};
        base = h.baseline_view->get();
    } else {
        update.selector = {BRIVANE_UPDATE_BASE_SNAPSHOT, {base_frame}, -1};
        base = h.build(base_frame);
    }
    return h.update_bytes(update, h.build(frame), base);
}

// Writes the frame in full, with no base. The id is the one that later deltas pass as baseline_id
// to build on it.
std::vector<uint8_t> baseline(Harness& h, int32_t frame, int32_t id) {
    Harness::Update update;
    update.frame = frame;
    update.selector = {BRIVANE_UPDATE_BASE_NONE, {-1}, id};
    return h.update_bytes(update, h.build(frame), nullptr);
}

const uint8_t kFrame = brivane_fuzz::kClientRecordFrame;

}  // namespace

int main(int argc, char** argv) {
    const std::string directory = argc > 1 ? argv[1] : ".";
    auto world = brivane_fuzz::make_client_fuzz_world();
    if (!world || !brivane_fuzz::client_fuzz_prime(*world)) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    Harness& h = *world;
    const uint32_t echo = 50;
    std::vector<std::vector<Record>> inputs;
    inputs.push_back({{kFrame | 1, delta(h, 17, -1, 0, echo)}});
    // Each delta builds on the frame before it in the chain 16, 17, 18, 20. Frame 19 is left out,
    // so the last one spans two frames.
    inputs.push_back({{kFrame | 1, delta(h, 17, 16, -1, echo)},
                      {kFrame | 1, delta(h, 18, 17, -1, echo)},
                      {kFrame | 1, delta(h, 20, 18, -1, echo)}});
    // Braced lists are evaluated from left to right, so baseline 1 is written before the delta
    // that names it.
    inputs.push_back({{kFrame | 3, baseline(h, 19, 1)}, {kFrame | 1, delta(h, 21, -1, 1, echo)}});
    // A server sound in frame 17, for the predicted mover and for nobody.
    h.server_simulation.frame = brivane_frame_int{16};
    // The events stay in the server's world while both deltas below are written, one against
    // snapshot 16 and one against baseline 0.
    h.server_game.spawn_event(&h.server_simulation, 0, 77);
    h.server_game.spawn_event(&h.server_simulation, 1, 55);
    inputs.push_back({{kFrame | 1, delta(h, 17, 16, -1, echo)}, {kFrame | 1, delta(h, 18, -1, 0, echo)}});
    // The messages above are already bytes, so removing the events does not touch them; left in
    // place, they would show up in the inputs that follow.
    brivane_simulation_destroy_event(&h.server_simulation, 1);
    brivane_simulation_destroy_event(&h.server_simulation, 0);
    const uint8_t chat = 42;
    inputs.push_back({{kFrame | 0, h.message([&](brivane_bitwriter* w) {
                           return brivane_message_write_reliable_message(w, &h.server_shared, 0, 1, &chat, 1);
                       })},
                      {kFrame | 0, h.message([&](brivane_bitwriter* w) {
                           return brivane_message_write_player_join_response(w, &h.server_shared, 1, 0, 2);
                       })},
                      {kFrame | 2, {'r', 'a', 'w'}}});
    inputs.push_back({{kFrame | brivane_fuzz::kClientRecordLoading | 1, delta(h, 17, 16, -1, echo)},
                      {kFrame | brivane_fuzz::kClientRecordScene | brivane_fuzz::kClientRecordLongFrame | 1,
                       delta(h, 18, 17, -1, echo)}});
    // A longer run: a delta a frame for twenty frames, a new baseline in the middle.
    std::vector<Record> run;
    // Frames 17 to 26 each build on the frame before. At 27 a baseline of frame 26 with id 2 goes
    // in first, and frames 27 to 36 all build on it: twenty deltas and one baseline.
    for (int32_t frame = 17; frame < 37; ++frame) {
        if (frame == 27) {
            run.push_back({kFrame | 3, baseline(h, 26, 2)});
        }
        run.push_back({kFrame | 1, frame < 27 ? delta(h, frame, frame - 1, -1, echo) : delta(h, frame, -1, 2, echo)});
    }
    inputs.push_back(run);
    // Failures add up in the harness while the messages are made, so one check here covers them
    // all, before the first file is opened.
    if (h.failures) {
        fprintf(stderr, "a message could not be written\n");
        return 1;
    }
    int written = 0;
    for (const auto& input : inputs) {
        std::vector<uint8_t> bytes;
        for (const Record& record : input) {
            bytes.push_back(record.flags);
            // Low byte first: a message of 300 bytes gives 0x2C, then 0x01.
            bytes.push_back(static_cast<uint8_t>(record.bytes.size() & 0xFF));
            bytes.push_back(static_cast<uint8_t>(record.bytes.size() >> 8));
            bytes.insert(bytes.end(), record.bytes.begin(), record.bytes.end());
        }
        const std::string path = directory + "/seed-" + std::to_string(written);
        FILE* file = fopen(path.c_str(), "wb");
        // The result of fclose counts as well, because buffered bytes may reach the disk only
        // then, and a full disk would show up there.
        if (!file || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || fclose(file) != 0) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        // Goes up only after a complete file, so it is both the next file's number and the count
        // printed at the end.
        ++written;
    }
    printf("%d inputs written\n", written);
    return 0;
}
