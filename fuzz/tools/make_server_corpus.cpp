// Writes the seed corpus of fuzz_server: the messages a client sends (joins, reliable messages, raw
// packets, updates with acknowledgements and input runs, the game's Chat requests), written with
// the message codec as a client writes them, in the target's input form (server_harness.h), from
// either client.
//
//   g++ -std=c++17 -Isrc -Iinclude -Iplatforms/linux/src -Itests/support -Ifuzz
//       fuzz/tools/make_server_corpus.cpp build/libbrivane_internal.a -lssl -lcrypto -lxxhash
//       -o /tmp/make_server_corpus
//   /tmp/make_server_corpus fuzz/corpus/server
#include "server_harness.h"

#include <stdio.h>

#include <string>
#include <vector>

using namespace server_fuzz;
using namespace server_test;

namespace {

void save(const std::string& directory, int index, const std::vector<uint8_t>& bytes) {
    const std::string path = directory + "/seed-" + std::to_string(index);
    if (FILE* file = fopen(path.c_str(), "wb")) {
        fwrite(bytes.data(), 1, bytes.size(), file);
        fclose(file);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string directory = argc > 1 ? argv[1] : ".";
    brivane_set_log_level(BRIVANE_LOG_LEVEL_NONE);
    GameCounts counts;
    ServerFixture f(brivane_test::GameLimits{8, 8, 4, 1024});
    configure(f, &counts);
    const brivane_shared_configuration* configuration = f.configuration();
    // The set-up leaves the server at frame kSetupFrames; a join with a frame makes it one more.
    const int32_t frame = kSetupFrames + 1;

    InputRing ring(configuration, 16);
    for (int32_t i = 1; i <= 4; ++i) {
        ring.add(frame + i, frame + i - 3.4, static_cast<uint32_t>(0x30 + i));
    }
    ClientUpdate no_snapshot;
    no_snapshot.acked_frame = -1;
    ClientUpdate with_inputs;
    with_inputs.acked_frame = frame;
    with_inputs.timestamp = 40;
    with_inputs.string_counts = {2};
    with_inputs.ack_mask = 0x05;
    with_inputs.runs = {&ring, &ring};
    ClientUpdate loading = with_inputs;
    loading.loading = 1;
    loading.acked_frame = frame - 1;
    loading.timestamp = 41;

    const Bytes join = write_join_request(configuration, 0, Bytes{3});
    const Bytes join_second = write_join_request(configuration, 1);
    const Bytes refused_join = write_join_request(configuration, 1, Bytes{kRefusedByte});
    const Bytes rejected_join = write_join_request(configuration, 1, Bytes{1});
    const Bytes chat = write_reliable_message(configuration, 0, 0, Bytes{'h', 'i'});
    const Bytes vote = write_reliable_message(configuration, 1, 1, Bytes{7});
    const Bytes update = write_update(configuration, with_inputs);
    ring.add(frame + 5, frame + 2.0, 0x40);
    const Bytes update_later = write_update(configuration, loading);
    const Bytes first_update = write_update(configuration, no_snapshot);
    // Acknowledgements of every kind, honest and not: sends it was sent, with masks, a frame far
    // ahead, and a baseline it was never sent.
    auto acknowledge = [&](int32_t acked_frame, uint32_t mask, int32_t baseline_id, uint32_t timestamp) {
        ClientUpdate update;
        update.acked_frame = acked_frame;
        update.ack_mask = mask;
        update.baseline_id = baseline_id;
        update.timestamp = timestamp;
        return write_update(configuration, update);
    };

    struct Seed {
        uint8_t sender;
        std::vector<std::pair<int32_t, Bytes>> messages;  // channel, bytes; every one simulates a frame
    };
    const Seed seeds[] = {
        {0, {{0, join}, {1, first_update}, {1, update}, {0, chat}, {2, Bytes{1, 2, 3}}}},
        {1, {{0, join}, {0, join_second}, {1, update}, {1, update_later}, {0, vote}}},
        {0, {{0, join}, {0, rejected_join}, {1, update}, {2, Bytes{kRefusedByte}}}},
        {1, {{2, Bytes{9}}, {0, refused_join}}},
        {0, {{0, join}, {3, update}, {1, join}}},
        {1, {{0, Bytes{0xC0}}, {1, update}}},
        {0,
         {{1, acknowledge(-1, 0, 0, 50)},
          {1, acknowledge(frame, 0xFF, 0, 51)},
          {1, acknowledge(frame + 1, 0x03, 0, 52)},
          {1, acknowledge(frame + 200, 0xFF, 0, 53)},
          {1, acknowledge(frame + 2, 0xA5, 1, 54)},
          {1, acknowledge(frame + 3, 0x01, 0, 55)}}},
    };
    int index = 0;
    for (const Seed& seed : seeds) {
        std::vector<uint8_t> input = {seed.sender};
        for (const auto& message : seed.messages) {
            append_record(input, message.first, true, message.second);
        }
        save(directory, index++, input);
    }

    // A client that plays: it joins one or two players, then sends an update every frame that
    // acknowledges the newest frame and carries inputs for the next few, sampled against worlds
    // shown late by a few frames, by far more than the lag limit, by none, or by a fraction; and
    // Chat requests to spectate (below 0x80) and for instant replays (players 2 and 1, -64, 63 and
    // -1). The first byte's bits 1-7 pick the game's schedule.
    struct Player {
        uint8_t first_byte;
        int32_t local_players;
        std::vector<double> lags;  // frames behind, per update in turn
        std::vector<uint8_t> chats;
    };
    const Player players[] = {
        {0x00, 1, {3.4, 500.0, 0.0, 0.5, 12.0, 2.0}, {0x01, 0xC2, 0x80, 0xFF, 0x03}},
        {0x13, 2, {4.0, 0.25, 40.0, 1.0}, {0x02, 0xC1}},
        {0x6A, 1, {6.0, 6.0, 100000.0, 3.0}, {0xBF, 0x00}},
    };
    for (const Player& player : players) {
        std::vector<uint8_t> input = {player.first_byte};
        for (int32_t local = 0; local < player.local_players; ++local) {
            append_record(input, BRIVANE_YOJIMBO_CHANNEL_RELIABLE, true, write_join_request(configuration, local));
        }
        // The set-up ends at frame kSetupFrames; every record simulates one frame.
        int32_t now = kSetupFrames + player.local_players;
        InputRing played(configuration, 16);
        for (int32_t i = 0; i < 24; ++i) {
            const double lag = player.lags[static_cast<size_t>(i) % player.lags.size()];
            for (int32_t ahead = 1; ahead <= 3; ++ahead) {
                played.add(now + ahead, now + ahead - lag, static_cast<uint32_t>(now + ahead));
            }
            ClientUpdate update;
            update.acked_frame = now;
            update.timestamp = static_cast<uint32_t>(100 + i);
            update.ack_mask = 0xFF;
            update.max_transmissions = 2;
            for (int32_t local = 0; local < player.local_players; ++local) {
                update.runs.push_back(&played);
            }
            append_record(input, BRIVANE_YOJIMBO_CHANNEL_UPDATE, true, write_update(configuration, update));
            ++now;
            if (i % 4 == 3 && static_cast<size_t>(i / 4) < player.chats.size()) {
                const uint8_t chat = player.chats[static_cast<size_t>(i / 4)];
                append_record(input, BRIVANE_YOJIMBO_CHANNEL_RELIABLE, false,
                              write_reliable_message(configuration, 0, 0, Bytes{chat}));
            }
        }
        save(directory, index++, input);
    }
    printf("%d seeds\n", index);
    return 0;
}
