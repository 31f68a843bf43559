// The server fuzz target's set-up, shared with the tool that writes its seed corpus: a server with
// two client slots, a client in process (slot 1) and one through the game transport (slot 0), and
// three frames simulated before the input is played.
//
// Input: one byte whose bit 0 picks the sender (0 the transport client, 1 the in-process one), then
// records (fuzz_support.h): flag bits 0-1 give the channel, bit 2 set simulates a frame after the
// record (else the server only takes in what arrived); the record's bytes are the message.
#ifndef BRIVANE_FUZZ_SERVER_HARNESS_H
#define BRIVANE_FUZZ_SERVER_HARNESS_H

#include "server_fixture.h"

#include <stdint.h>

namespace server_fuzz {

constexpr int32_t kTransportSlot = 0;
constexpr int32_t kLoopbackSlot = 1;
constexpr int32_t kSetupFrames = 3;
constexpr uint8_t kFlagStep = 4;
// A raw packet or join payload starting with this byte is refused by the game.
constexpr uint8_t kRefusedByte = 0xEE;

// What the game saw, per client slot.
struct GameCounts {
    int raw_packets[2] = {};
    int reliable_messages = 0;
    int joins = 0;
    brivane_server* server = nullptr;
};

inline GameCounts* counts_of(void* user_data) { return static_cast<GameCounts*>(user_data); }

// Small limits, so that what the fuzzer sends reaches them: four players, two client slots, two
// local players, inputs of at most 4 bytes, 250 ms of history (15 snapshots and saved inputs), two
// reliable message types and the test game's string pool.
inline void configure(server_test::ServerFixture& f, GameCounts* counts) {
    brivane_registry_register_reliable_message(f.game.registry, "Chat", 0x3001);
    brivane_registry_register_reliable_message(f.game.registry, "Vote", 0x3002);
    f.game.configuration.max_clients = 2;
    f.game.configuration.max_local_players = 2;
    f.game.configuration.delta_compression_history_milliseconds = 250;
    f.game.configuration.input_size_bytes = 4;
    f.server_configuration.instant_replay_max_seconds = 0;
    f.server_configuration.user_data = counts;
    f.server_configuration.raw_packet_received_function = [](int32_t client, const uint8_t* data, uint64_t size,
                                                             void* user_data) -> int32_t {
        counts_of(user_data)->raw_packets[client & 1]++;
        return size > 0 && data[0] != kRefusedByte;
    };
    f.server_configuration.reliable_message_received_function = [](int32_t, int32_t message_type, brivane_bitreader*,
                                                                   void* user_data) -> int32_t {
        counts_of(user_data)->reliable_messages++;
        return message_type == 0;  // the game refuses votes
    };
    // Answers at once from inside the callback, or refuses the request.
    f.server_configuration.player_join_requested_function = [](int32_t client, int32_t local, brivane_bitreader* bitreader,
                                                               void* user_data) -> int32_t {
        uint32_t byte = 0;
        brivane_bitreader_read_uint32(bitreader, &byte, 255);
        if (byte == kRefusedByte) {
            return 0;
        }
        counts_of(user_data)->joins++;
        brivane_server_complete_player_join(counts_of(user_data)->server, client, local, byte == 1 ? 9 : 0);
        return 1;
    };
}

// The record of one message in the input's form.
inline void append_record(std::vector<uint8_t>& input, int32_t channel, bool step, const std::vector<uint8_t>& bytes) {
    input.push_back(static_cast<uint8_t>(channel | (step ? kFlagStep : 0)));
    input.push_back(static_cast<uint8_t>(bytes.size()));
    input.push_back(static_cast<uint8_t>(bytes.size() >> 8));
    input.insert(input.end(), bytes.begin(), bytes.end());
}

}  // namespace server_fuzz

#endif
