// The server fuzz target's set-up, shared with the tool that writes its seed corpus: a server with
// two client slots, a client in process (slot 1) and one through the game transport (slot 0), and
// three frames simulated before the input is played. The client that is not fuzzed joins one
// player during the set-up, and a bot comes after it; the world holds a few crates and movers,
// some predicted for one player, some sent to one player only.
//
// Input: one byte whose bit 0 picks the sender (0 the transport client, 1 the in-process one) and
// whose bits 1-7 pick the game's schedule (below), then records (fuzz_support.h): flag bits 0-1
// give the channel, bit 2 set simulates a frame after the record (else the server only takes in
// what arrived); the record's bytes are the message.
//
// The game, every simulated frame once the input plays: the movers move; every 8 frames each
// joined player spectates the next player in use; every joined player is rewound to what its
// client showed when it sampled its current input (the hostile interpolation frames of the fuzzed
// client drive these), with no entity list, a short one or one of every slot, and now and then the
// last rewind is left for the frame loop to end; and on a period the schedule picks, the fuzzed
// client is started an instant replay (live, live spectating a player, or saved first and started
// from the slot) or has its replay stopped. A Chat message is a request of its sender's player: a
// first byte below 0x80 asks to spectate a player in use (the game picks it by that byte), one of
// 0x80 or more asks for an instant replay spectating the player its low seven bits less 64 name
// (-64 to 63: the game passes it on unchecked, the server refuses what is out of range).
#ifndef BRIVANE_FUZZ_SERVER_HARNESS_H
#define BRIVANE_FUZZ_SERVER_HARNESS_H

#include "server_fixture.h"

#include <stdint.h>

namespace server_fuzz {

constexpr int32_t kTransportSlot = 0;
constexpr int32_t kLoopbackSlot = 1;
constexpr int32_t kSetupFrames = 3;
constexpr int32_t kOtherPlayer = 0;  // the player the client that is not fuzzed joins
constexpr int32_t kBot = 1;          // the fuzzed client's players come after these two
constexpr uint8_t kFlagStep = 4;
// A raw packet or join payload starting with this byte is refused by the game.
constexpr uint8_t kRefusedByte = 0xEE;

// What the game saw, per client slot, and what it does.
struct GameCounts {
    int raw_packets[2] = {};
    int reliable_messages = 0;
    int joins = 0;
    brivane_server* server = nullptr;
    brivane_test::TestGame* game = nullptr;
    int32_t fuzzed_slot = -1;  // -1: the set-up, the game only moves its movers
    uint8_t schedule = 0;      // the input's bits 1-7
};

inline GameCounts* counts_of(void* user_data) { return static_cast<GameCounts*>(user_data); }

constexpr int32_t kEntities = 8;
constexpr int32_t kSpectatePeriod = 8;
constexpr int32_t kSavedSlot = 0;
constexpr int32_t kContextEntity = 2;

// The players in use (bots and joined players) and, of them, the joined ones; counts of each.
inline void players_in_use(const brivane_server* server, int32_t* in_use, int* in_use_count, int32_t* joined,
                           int* joined_count) {
    *in_use_count = 0;
    *joined_count = 0;
    for (int32_t p = 0; p < server->shared_configuration.max_players; ++p) {
        const brivane_player_info* player = &server->player_info[p];
        if (player->is_bot || player->client_index >= 0) {
            in_use[(*in_use_count)++] = p;
        }
        if (player->client_index >= 0 && player->local_player_index >= 0) {
            joined[(*joined_count)++] = p;
        }
    }
}

// The fuzzed client's first joined player, or -1.
inline int32_t fuzzed_player(const GameCounts* counts) {
    for (int32_t local = 0; local < counts->server->shared_configuration.max_local_players; ++local) {
        const int32_t player = brivane_server_get_player_index(counts->server, counts->fuzzed_slot, local);
        if (player >= 0) {
            return player;
        }
    }
    return -1;
}

// Every joined player rewound in turn; the entity list varies with the frame and the player.
inline void rewind_players(GameCounts* counts, int32_t frame, const int32_t* joined, int joined_count) {
    static const int32_t kAllSlots[kEntities] = {0, 1, 2, 3, 4, 5, 6, 7};
    brivane_server* server = counts->server;
    for (int i = 0; i < joined_count; ++i) {
        const int32_t player = joined[i];
        const int32_t mode = (frame + player) % 3;
        const int32_t listed = mode == 0 ? 0 : (mode == 1 ? 1 + frame % 3 : kEntities);
        brivane_server_rewind_begin(server, player, listed ? kAllSlots + (kEntities - listed) : nullptr, listed);
        if (server->rewind_client_index < 0) {
            continue;
        }
        brivane_server_get_player_interpolation_time(server, player);
        // Now and then the frame loop ends the last one.
        if (i + 1 == joined_count && frame % 13 == 0) {
            return;
        }
        brivane_server_rewind_end(server);
    }
}

// On the schedule's period, an instant replay for the fuzzed client starts or stops.
inline void schedule_replay(GameCounts* counts, int32_t frame, const int32_t* joined, int joined_count) {
    const int32_t period = 3 + (counts->schedule & 7);
    if (frame % period != 0) {
        return;
    }
    brivane_server* server = counts->server;
    const int32_t now = brivane_server_get_time_milliseconds(server);
    const int32_t spectated = joined_count > 0 ? joined[(frame / period) % joined_count] : -1;
    const int32_t back = 17 * (1 + (frame / period + (counts->schedule >> 3)) % 15);
    switch ((frame / period + (counts->schedule >> 5)) % 4) {
        case 0:
            brivane_server_instant_replay_start(server, counts->fuzzed_slot, -1, -1, now - back, now + 50);
            break;
        case 1:
            brivane_server_instant_replay_start(server, counts->fuzzed_slot, spectated, kContextEntity, now - back,
                                                now - back / 2);
            break;
        case 2:
            if (!brivane_server_instant_replay_is_playing(server, counts->fuzzed_slot)) {
                brivane_server_instant_replay_save(server, kSavedSlot, now - back, now);
            }
            brivane_server_instant_replay_start_saved(server, kSavedSlot, counts->fuzzed_slot, spectated,
                                                      kContextEntity);
            break;
        default:
            brivane_server_instant_replay_stop(server, counts->fuzzed_slot);
            break;
    }
}

inline void play_frame(GameCounts* counts, brivane_simulation* simulation) {
    const int32_t frame = simulation->frame.raw_value;
    for (int32_t e = 0; e < kEntities; ++e) {
        if (simulation->entity_types[e] == brivane_test::TestGame::kMover) {
            counts->game->entities[static_cast<size_t>(e)].values[0] = static_cast<uint32_t>(frame * (e + 1)) & 0xFFFF;
        }
    }
    if (counts->fuzzed_slot < 0) {
        return;
    }
    brivane_server* server = counts->server;
    int32_t in_use[BRIVANE_HARD_LIMIT_MAX_PLAYERS];
    int32_t joined[BRIVANE_HARD_LIMIT_MAX_PLAYERS];
    int in_use_count = 0;
    int joined_count = 0;
    players_in_use(server, in_use, &in_use_count, joined, &joined_count);
    if (frame % kSpectatePeriod == 0) {
        for (int i = 0; i < joined_count; ++i) {
            brivane_server_set_spectated_player(server, joined[i], in_use[(i + 1 + frame / kSpectatePeriod) % in_use_count]);
        }
    }
    rewind_players(counts, frame, joined, joined_count);
    schedule_replay(counts, frame, joined, joined_count);
}

// A Chat message's request (see the top of the file).
inline void chat_request(GameCounts* counts, int32_t player, brivane_bitreader* bitreader) {
    uint32_t byte = 0;
    if (!counts->server || !brivane_bitreader_read_uint32(bitreader, &byte, 255)) {
        return;
    }
    brivane_server* server = counts->server;
    if (byte >= 0x80) {
        const int32_t requested = static_cast<int32_t>(byte & 0x7F) - 64;
        const int32_t now = brivane_server_get_time_milliseconds(server);
        brivane_server_instant_replay_start(server, brivane_server_get_client_index(server, player), requested, -1,
                                            now - 100, now);
        return;
    }
    int32_t in_use[BRIVANE_HARD_LIMIT_MAX_PLAYERS];
    int32_t joined[BRIVANE_HARD_LIMIT_MAX_PLAYERS];
    int in_use_count = 0;
    int joined_count = 0;
    players_in_use(server, in_use, &in_use_count, joined, &joined_count);
    brivane_server_set_spectated_player(server, player, in_use[byte % static_cast<uint32_t>(in_use_count)]);
}

// Small limits, so that what the fuzzer sends reaches them: eight entities, four players, two client
// slots, two local players, inputs of at most 4 bytes, 250 ms of history (15 snapshots and saved
// inputs), 200 ms of lag compensation (12 frames), one saved instant replay slot, two reliable
// message types and the test game's string pool.
inline void configure(server_test::ServerFixture& f, GameCounts* counts) {
    brivane_registry_register_reliable_message(f.game.registry, "Chat", 0x3001);
    brivane_registry_register_reliable_message(f.game.registry, "Vote", 0x3002);
    f.game.configuration.max_clients = 2;
    f.game.configuration.max_local_players = 2;
    f.game.configuration.delta_compression_history_milliseconds = 250;
    f.game.configuration.input_size_bytes = 4;
    f.game.configuration.max_lag_compensation_milliseconds = 200;
    f.game.configuration.saved_instant_replays = 1;
    f.server_configuration.instant_replay_max_seconds = 0;
    f.server_configuration.user_data = counts;
    counts->game = &f.game;
    f.game.on_simulate = [counts](brivane_simulation* simulation) { play_frame(counts, simulation); };
    f.server_configuration.bot_input_sample_function = [](brivane_bitwriter* bitwriter, int32_t player,
                                                          void*) -> int32_t {
        return brivane_bitwriter_write_uint32(bitwriter, static_cast<uint32_t>(player), 255);
    };
    f.server_configuration.raw_packet_received_function = [](int32_t client, const uint8_t* data, uint64_t size,
                                                             void* user_data) -> int32_t {
        counts_of(user_data)->raw_packets[client & 1]++;
        return size > 0 && data[0] != kRefusedByte;
    };
    f.server_configuration.reliable_message_received_function = [](int32_t player, int32_t message_type,
                                                                   brivane_bitreader* bitreader,
                                                                   void* user_data) -> int32_t {
        counts_of(user_data)->reliable_messages++;
        if (message_type == 0) {
            chat_request(counts_of(user_data), player, bitreader);
        }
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
