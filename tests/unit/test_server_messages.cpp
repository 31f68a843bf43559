// What the server does with what clients send (joins, reliable messages, raw packets, updates with
// their acknowledgements, masks and inputs), and the messages it sends back; hostile messages
// disconnect their sender and nobody else.
#include "server_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

using namespace server_test;
using namespace brivane_test;

namespace {

// A loopback client ends up in the last slot, so tests that use the default limits expect "client
// 3" in the log and in the slot checks. A test that passes other limits cannot use this constant:
// in the first test below the loopback client is client_info[1].
const int32_t kLoopbackSlot = 3;  // with the fixture's four client slots

// Reads a message the server sent on channel 0 as a reliable message.
struct ReliableMessage {
    // Both indices start at -1, so a message that failed to parse cannot pass for local player 0
    // or type 0.
    int32_t local_player_index = -1;
    int32_t message_type = -1;
    Bytes payload;
};

// Returns false as soon as the type, local index or reliable type cannot be read, or when the
// message is of another kind. Payload bytes are appended rather than assigned, so callers pass a
// fresh ReliableMessage for every call.
bool read_reliable_message(const brivane_shared_configuration* configuration, const Bytes& bytes,
                           ReliableMessage* message) {
    brivane_bitreader bitreader;
    brivane_message_reader_init(&bitreader, bytes.data(), bytes.size(), configuration);
    int32_t type = -1;
    if (!brivane_message_read_type(&bitreader, &type) || type != BRIVANE_MESSAGE_TYPE_RELIABLE_MESSAGE ||
        !brivane_message_read_local_player_index(&bitreader, configuration, &message->local_player_index) ||
        !brivane_message_read_reliable_message_type(&bitreader, configuration, &message->message_type)) {
        return false;
    }
    // What follows is the payload and the flush's zero bits.
    uint32_t byte = 0;
    // The loop stops when fewer than eight bits are left. With three registered types the header
    // takes 2 + 3 + 2 = 7 bits, so a four-byte payload makes 39 bits, sent as 40, and the one
    // padding bit is too short to be taken for a byte.
    while (brivane_bitreader_read_uint32(&bitreader, &byte, 255)) {
        message->payload.push_back(static_cast<uint8_t>(byte));
    }
    return true;
}

// Drains channel 0 of the client, so a second call sees only what arrived after the first.
// Everything waiting there has to be a join response; anything else fails the expectation. It uses
// EXPECT because gtest's ASSERT macros need a function that returns void.
std::vector<JoinResponse> join_responses(const ServerFixture& f, TestClient* client) {
    std::vector<JoinResponse> responses;
    for (const Bytes& bytes : client->received[BRIVANE_YOJIMBO_CHANNEL_RELIABLE]) {
        JoinResponse response;
        EXPECT_TRUE(read_join_response(f.configuration(), bytes, &response));
        responses.push_back(response);
    }
    client->received[BRIVANE_YOJIMBO_CHANNEL_RELIABLE].clear();
    return responses;
}

// Sends, lets the server take it in (and answer) without simulating, and collects the answer.
void deliver(ServerFixture& f, TestClient* client, int32_t channel, const Bytes& bytes) {
    // A failed ASSERT returns from deliver only, and the calling test carries on with its next
    // line.
    ASSERT_EQ(client->send(channel, bytes), 1);
    // Running for zero time makes the server process the message without advancing the simulation,
    // so the frame count grows by exactly the one step below.
    f.run(0.0f);
    f.step();  // answers leave the server on a send frame
    f.run(0.0f);
}

// What the game saw.
struct GameLog {
    // One line per callback, in the order the server made the calls; tests compare the whole list,
    // so a callback too many fails as surely as a missing one.
    std::vector<std::string> events;
    // These are what the callbacks return: 1 accepts, 0 refuses. They are looked up at call time
    // through user_data, so a test can switch one to 0 while the server is running.
    int32_t join_requested_result = 1;
    int32_t reliable_result = 1;
    int32_t raw_result = 1;
};
GameLog* game_log(void* user_data) { return static_cast<GameLog*>(user_data); }

// The lambdas capture nothing, because they have to convert to plain function pointers; the log
// reaches them through user_data instead. player_join_requested_function is left alone, so joins
// complete at once unless a test sets it. Tests call this before the server starts.
void record_joins_and_messages(brivane_server_configuration* configuration, GameLog* log) {
    configuration->user_data = log;
    configuration->player_joined_function = [](int32_t player, void* user_data) {
        game_log(user_data)->events.push_back("joined " + std::to_string(player));
    };
    configuration->reliable_message_received_function = [](int32_t player, int32_t type, brivane_bitreader* bitreader,
                                                           void* user_data) -> int32_t {
        uint32_t byte = 0;
        std::string text = "message " + std::to_string(player) + " " + std::to_string(type) + ":";
        // At most two payload bytes are logged, and a shorter payload just ends the text early:
        // {9, 8} of type 2 from player 0 becomes "message 0 2: 9 8", an empty one ends at the
        // colon.
        for (int i = 0; i < 2 && brivane_bitreader_read_uint32(bitreader, &byte, 255); ++i) {
            text += " " + std::to_string(byte);
        }
        game_log(user_data)->events.push_back(text);
        return game_log(user_data)->reliable_result;
    };
    configuration->raw_packet_received_function = [](int32_t client, const uint8_t* data, uint64_t size,
                                                      void* user_data) -> int32_t {
        // Logs client, size and first byte. Reading data[0] requires a packet of at least one
        // byte.
        game_log(user_data)->events.push_back("raw " + std::to_string(client) + " " + std::to_string(size) + " " +
                                              std::to_string(data[0]));
        return game_log(user_data)->raw_result;
    };
}

TEST(ServerMessages, JoinsWithoutAGameCallbackCompleteAtOnceUntilThePlayersRunOut) {
    LogCapture log;
    // These limits leave room for two players, so the third distinct join finds none free.
    ServerFixture f(GameLimits{8, 8, 2, 1024});
    GameLog game;
    record_joins_and_messages(&f.server_configuration, &game);
    ASSERT_NE(f.start(), nullptr);
    TestClient* a = f.connect_transport(0);
    TestClient* b = f.connect_loopback();
    ASSERT_TRUE(f.wait_connected());
    struct Case {
        TestClient* client;
        int32_t local_player_index;
        int32_t result;
        int32_t player_index;
    };
    const Case cases[] = {
        {a, 5, BRIVANE_PLAYER_JOIN_RESULT_SUCCESS, 0},
        {a, 5, BRIVANE_PLAYER_JOIN_RESULT_SUCCESS, 0},  // asked again: the same player
        {b, 0, BRIVANE_PLAYER_JOIN_RESULT_SUCCESS, 1},
        {b, 1, BRIVANE_PLAYER_JOIN_RESULT_MAXIMUM_PLAYERS, -1},
    };
    // The cases build on each other and must run in this order: the repeated request needs the
    // first to have succeeded, and the last one needs both players taken.
    for (const Case& test : cases) {
        deliver(f, test.client, BRIVANE_YOJIMBO_CHANNEL_RELIABLE, write_join_request(f.configuration(), test.local_player_index));
        const std::vector<JoinResponse> responses = join_responses(f, test.client);
        // Fatal on purpose, since the lines below index responses[0]. A refused join is answered
        // too, with player index -1, rather than met with silence.
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].local_player_index, test.local_player_index);
        EXPECT_EQ(responses[0].result, test.result);
        EXPECT_EQ(responses[0].player_index, test.player_index);
    }
    // Four requests give two events: neither the repeated request nor the refused one reaches the
    // game.
    EXPECT_EQ(game.events, (std::vector<std::string>{"joined 0", "joined 1"}));
    EXPECT_EQ(f.server->client_info[1].player_indices[0], 1);
    EXPECT_EQ(f.server->player_info[0].client_index, 0);
    EXPECT_EQ(f.server->player_info[0].local_player_index, 5);
    // A new player starts out spectating itself. The server keeps this twice, per player in the
    // simulation and per local index in the client's requested entries, and both have to agree.
    EXPECT_EQ(f.server->simulation.spectated_players[0], 0);
    EXPECT_EQ(f.server->client_info[0].requested_spectated_players[5], 0);
}

TEST(ServerMessages, TheGameAnswersJoinsLaterOrRefusesThem) {
    LogCapture log;
    ServerFixture f;
    GameLog game;
    record_joins_and_messages(&f.server_configuration, &game);
    // With this callback set, returning 1 does not complete the join; it stays pending until
    // brivane_server_complete_player_join is called. The callback also gets the request's payload,
    // of which the first byte is logged; it stays 0 if there is none.
    f.server_configuration.player_join_requested_function = [](int32_t client, int32_t local, brivane_bitreader* bitreader,
                                                               void* user_data) -> int32_t {
        uint32_t byte = 0;
        brivane_bitreader_read_uint32(bitreader, &byte, 255);
        game_log(user_data)->events.push_back("requested " + std::to_string(client) + " " + std::to_string(local) +
                                              " " + std::to_string(byte));
        return game_log(user_data)->join_requested_result;
    };
    TestClient* a = f.start_with_client(0);
    ASSERT_NE(a, nullptr);

    deliver(f, a, BRIVANE_YOJIMBO_CHANNEL_RELIABLE, write_join_request(f.configuration(), 2, Bytes{0x5A}));
    // No answer yet, although deliver gave the server a send frame: the request is waiting for the
    // game.
    EXPECT_TRUE(join_responses(f, a).empty());
    // The same local player asks again while pending. The server answers this itself without
    // calling the game, which is why the final event list holds no third "requested" line.
    deliver(f, a, BRIVANE_YOJIMBO_CHANNEL_RELIABLE, write_join_request(f.configuration(), 2));
    std::vector<JoinResponse> responses = join_responses(f, a);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].result, BRIVANE_PLAYER_JOIN_RESULT_ALREADY_PENDING);
    EXPECT_EQ(f.server->client_info[0].join_pending[2], 1);

    // The last argument is the result: 0 lets the player in, anything else refuses and goes to the
    // client unchanged, here as 7. Either way the request is no longer pending afterwards.
    brivane_server_complete_player_join(f.server, 0, 2, 7);
    EXPECT_EQ(LogCapture::count("Rejecting player join for local player 2 on client 0 because an error was passed from "
                                "game code"),
              1);
    // Completing a join that is not pending logs a line and sends nothing, so the client below
    // still finds exactly one response.
    brivane_server_complete_player_join(f.server, 0, 2, 0);
    EXPECT_EQ(LogCapture::count("Completing player join for local player 2 on client 0 failed because there is no "
                                "player join request pending"),
              1);
    // The completion was called outside deliver, so the test has to provide the send frame and
    // collect the answer itself.
    f.step();
    f.run(0.0f);
    responses = join_responses(f, a);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].result, 7);

    // After a refusal the same local index may ask again, and this time it gets player 0, the
    // index the refused join did not use up.
    deliver(f, a, BRIVANE_YOJIMBO_CHANNEL_RELIABLE, write_join_request(f.configuration(), 2, Bytes{0x11}));
    brivane_server_complete_player_join(f.server, 0, 2, 0);
    f.step();
    f.run(0.0f);
    responses = join_responses(f, a);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].result, BRIVANE_PLAYER_JOIN_RESULT_SUCCESS);
    EXPECT_EQ(responses[0].player_index, 0);
    // The payload bytes show up in decimal: 0x5A is 90 and 0x11 is 17. "joined" comes only after
    // the game has completed the join.
    EXPECT_EQ(game.events, (std::vector<std::string>{"requested 0 2 90", "requested 0 2 17", "joined 0"}));

    // A callback that refuses the request marks it malformed.
    game.join_requested_result = 0;
    // Local index 3 is used because index 2 has a player by now, and a repeated join would not
    // have to ask the game.
    deliver(f, a, BRIVANE_YOJIMBO_CHANNEL_RELIABLE, write_join_request(f.configuration(), 3));
    EXPECT_FALSE(f.slot_connected(0));
    EXPECT_EQ(LogCapture::count("Disconnecting client 0 due to malformed message"), 1);
}

// A player that joins while its client is shown an instant replay spectates whom the replay
// follows, as the client's other players do (itself when the replay follows no one), and whom it
// asked for once the replay stops: its entry is never left empty, and the updates go on.
TEST(ServerMessages, APlayerJoiningDuringAnInstantReplaySpectatesWhomTheReplayFollows) {
    // -1 is a replay that follows no one, 0 one that follows the client's first player.
    for (const int32_t followed : {-1, 0}) {
        SCOPED_TRACE(followed);
        LogCapture log(BRIVANE_LOG_LEVEL_NONE);
        ServerFixture f;
        TestClient* a = f.start_with_client(0);
        ASSERT_NE(a, nullptr);
        deliver(f, a, BRIVANE_YOJIMBO_CHANNEL_RELIABLE, write_join_request(f.configuration(), 0));
        uint32_t timestamp = 0;
        // Steps the server while acknowledging its newest frame each time. The timestamp has to
        // rise, or the updates would count as out of date; it is captured by reference, so the
        // first call uses 1 to 30 and the second goes on from 31.
        auto acknowledged_steps = [&](int frames) {
            for (int i = 0; i < frames; ++i) {
                ClientUpdate update;
                update.acked_frame = f.newest_frame();
                update.timestamp = ++timestamp;
                a->send(BRIVANE_YOJIMBO_CHANNEL_UPDATE, write_update(f.configuration(), update));
                f.step();
            }
        };
        // Builds up the past that the replay shows: thirty frames at 60 Hz are 500 ms, more than
        // the 200 ms it reaches back.
        acknowledged_steps(30);
        const int32_t now = brivane_server_get_time_milliseconds(f.server);
        // The end lies a second ahead, so the replay is still playing through the join and the
        // five steps that follow.
        brivane_server_instant_replay_start(f.server, 0, followed, -1, now - 200, now + 1000);
        ASSERT_EQ(brivane_server_instant_replay_is_playing(f.server, 0), 1);
        AssertCapture asserts;
        // Drops the updates received so far, so that those found further down prove that updates
        // went on once the replay had started.
        a->clear_received();
        deliver(f, a, BRIVANE_YOJIMBO_CHANNEL_RELIABLE, write_join_request(f.configuration(), 1));
        ASSERT_EQ(brivane_server_get_player_index(f.server, 0, 1), 1);
        acknowledged_steps(5);
        EXPECT_EQ(AssertCapture::count(), 0u);
        EXPECT_FALSE(a->received[BRIVANE_YOJIMBO_CHANNEL_UPDATE].empty());
        // The new player has index 1. When the replay follows player 0 the entry is 0; when it
        // follows no one the player spectates itself, 1.
        EXPECT_EQ(f.server->simulation.spectated_players[1], followed >= 0 ? followed : 1);
        brivane_server_instant_replay_stop(f.server, 0);
        // Stopping restores the requested target at once, without another step. The new player
        // never asked for anyone, so that is itself.
        EXPECT_EQ(f.server->simulation.spectated_players[1], 1);
    }
}

TEST(ServerMessages, JoinsAndReliableMessagesWaitWhileTheServerLoads) {
    ServerFixture f;
    GameLog game;
    record_joins_and_messages(&f.server_configuration, &game);
    TestClient* a = f.start_with_client(0);
    ASSERT_NE(a, nullptr);
    brivane_server_set_loading(f.server, 1);
    // deliver runs and steps the server, and still nothing reaches the game: the request is held
    // back, not answered or dropped.
    deliver(f, a, BRIVANE_YOJIMBO_CHANNEL_RELIABLE, write_join_request(f.configuration(), 0));
    EXPECT_TRUE(game.events.empty());
    brivane_server_set_loading(f.server, 0);
    // The client does not send again; the held request is handled on the first run after loading
    // ends.
    f.run(0.0f);
    EXPECT_EQ(game.events, (std::vector<std::string>{"joined 0"}));
}

TEST(ServerMessages, ReliableMessagesTravelBothWays) {
    LogCapture log;
    ServerFixture f;
    // Three types make the valid indices 0 to 2 and need two bits, so 3 can be written on the wire
    // without being valid. The out-of-range cases below rely on this. Registration comes before
    // the server starts.
    for (const char* name : {"Chat", "Vote", "Ping"}) {
        brivane_registry_register_reliable_message(f.game.registry, name, brivane_registry_name_hash(name));
    }
    GameLog game;
    record_joins_and_messages(&f.server_configuration, &game);
    TestClient* a = f.start_with_client(kLoopbackSlot);
    ASSERT_NE(a, nullptr);
    deliver(f, a, BRIVANE_YOJIMBO_CHANNEL_RELIABLE, write_join_request(f.configuration(), 1));
    // The client names its local player, 1, but the game is told the player index the server gave
    // it, 0.
    deliver(f, a, BRIVANE_YOJIMBO_CHANNEL_RELIABLE, write_reliable_message(f.configuration(), 1, 2, Bytes{9, 8}));
    // From a local player without a player: ignored before its type, even one out of range (3).
    Bytes unjoined = write_reliable_message(f.configuration(), 4, 0, Bytes{});
    // Bits fill a byte from the top, so bits 5 and 6 are 0x04 and 0x02. Setting both turns type 0
    // into type 3.
    unjoined[0] |= 0x06;  // bits 5 and 6, after the message type (2 bits) and the local index (3)
    deliver(f, a, BRIVANE_YOJIMBO_CHANNEL_RELIABLE, unjoined);
    EXPECT_EQ(game.events, (std::vector<std::string>{"joined 0", "message 0 2: 9 8"}));
    EXPECT_TRUE(f.slot_connected(kLoopbackSlot));

    // And back: every field and byte as written; an empty payload is a message too.
    a->clear_received();
    const uint8_t payload[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    {
        // A null payload is allowed when its size is 0; the capture shows that it does not trip an
        // assertion either.
        AssertCapture asserts;
        // The server addresses player 0, and the client finds its own local index, 1, in the
        // message.
        EXPECT_EQ(brivane_server_send_reliable_message(f.server, 0, 1, payload, 4), 1);
        EXPECT_EQ(brivane_server_send_reliable_message(f.server, 0, 2, nullptr, 0), 1);
        EXPECT_EQ(AssertCapture::count(), 0u);
    }
    f.step();
    f.run(0.0f);
    // The two messages arrive in the order they were sent, so they can be told apart by position.
    ASSERT_EQ(a->received[BRIVANE_YOJIMBO_CHANNEL_RELIABLE].size(), 2u);
    ReliableMessage message;
    ASSERT_TRUE(read_reliable_message(f.configuration(), a->received[BRIVANE_YOJIMBO_CHANNEL_RELIABLE][0], &message));
    EXPECT_EQ(message.local_player_index, 1);
    EXPECT_EQ(message.message_type, 1);
    EXPECT_EQ(message.payload, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    ReliableMessage empty;
    ASSERT_TRUE(read_reliable_message(f.configuration(), a->received[BRIVANE_YOJIMBO_CHANNEL_RELIABLE][1], &empty));
    EXPECT_EQ(empty.message_type, 2);
    EXPECT_EQ(empty.payload, Bytes());

    struct Refusal {
        int32_t player;
        uint32_t type;
        uint64_t size;
        const char* line;  // NULL: refused by the writer without a line of its own
    };
    // One byte over the 8192 limit, so that the oversized case points at memory that really
    // exists. The other cases use the first four bytes.
    const std::vector<uint8_t> large(8193, 1);
    // Player 1 has not joined, 3 is the first type beyond the registered ones, and 0x80000000
    // would be negative as a signed 32-bit number, which a check for too large a type alone could
    // miss.
    const Refusal refusals[] = {
        {1, 0, 4, "Failed to send reliable message to player 1 because it is not present"},
        {0, 0, 8193, "Failed to send reliable message to player 0 because its size (8193) exceeds the maximum supported size (8192)"},
        {0, 3, 4, nullptr},
        {0, 0x80000000u, 4, nullptr},
    };
    for (const Refusal& refusal : refusals) {
        // Cleared for every case, so each count covers only the line of the call being tested.
        LogCapture::clear();
        EXPECT_EQ(brivane_server_send_reliable_message(f.server, refusal.player, refusal.type, large.data(), refusal.size), 0);
        if (refusal.line) {
            EXPECT_EQ(LogCapture::count(refusal.line), 1);
        }
    }

    // A callback that refuses a message marks it malformed.
    game.reliable_result = 0;
    // The message itself is well formed and its type is registered; the callback's 0 is the one
    // thing that costs the client its connection.
    deliver(f, a, BRIVANE_YOJIMBO_CHANNEL_RELIABLE, write_reliable_message(f.configuration(), 1, 0, Bytes{1}));
    EXPECT_FALSE(f.slot_connected(kLoopbackSlot));
}

TEST(ServerMessages, RawPacketsTravelUnchangedBothWays) {
    LogCapture log;
    ServerFixture f;
    GameLog game;
    record_joins_and_messages(&f.server_configuration, &game);
    TestClient* a = f.start_with_client(1);
    ASSERT_NE(a, nullptr);
    // Raw bytes carry no message type: 0xFF would be type 3 anywhere else.
    deliver(f, a, BRIVANE_YOJIMBO_CHANNEL_RAW, Bytes{0xFF, 0x00, 0x01});
    EXPECT_EQ(game.events, (std::vector<std::string>{"raw 1 3 255"}));

    std::vector<uint8_t> bytes(8192);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The cast keeps the low byte, so index 37 gives 259 - 256 = 3. As 7 is odd, values repeat
        // only after 256 bytes, and a dropped or shifted byte would show in the comparison.
        bytes[i] = static_cast<uint8_t>(i * 7);
    }
    // Only the first 1000 of the 8192 bytes are sent, and the size received has to match as well
    // as the contents.
    EXPECT_EQ(brivane_server_send_raw_packet(f.server, 1, bytes.data(), 1000), 1);
    f.step();
    f.run(0.0f);
    ASSERT_EQ(a->received[BRIVANE_YOJIMBO_CHANNEL_RAW].size(), 1u);
    EXPECT_EQ(a->received[BRIVANE_YOJIMBO_CHANNEL_RAW][0], Bytes(bytes.begin(), bytes.begin() + 1000));

    // A result of 1 with no line means there was nothing to do, which the server does not treat as
    // an error.
    struct Refusal {
        brivane_server* server;
        int32_t client;
        const uint8_t* data;
        uint64_t size;
        int32_t result;
        const char* line;
    };
    // Sizes have to be compared in 64 bits: 2^32 + 1 cut to 32 bits would be 1 and pass. The log
    // shows 4294967295, the largest 32-bit value, instead of the real 4294967297.
    const Refusal refusals[] = {
        {nullptr, 1, bytes.data(), 4, 0, "Server failed to send raw packet because the specified server is invalid"},
        {f.server, -1, bytes.data(), 4, 0,
         "Server failed to send raw packet because the specified client index (-1) is invalid"},
        {f.server, 4, bytes.data(), 4, 0,
         "Server failed to send raw packet because the specified client index (4) is invalid"},
        {f.server, 1, nullptr, 4, 0, "Server failed to send raw packet because the specified packet buffer is invalid"},
        {f.server, 1, bytes.data(), 8193, 0,
         "Server failed to send raw packet because its size (8193) exceeds the maximum supported size (8192)"},
        {f.server, 1, bytes.data(), (uint64_t(1) << 32) + 1, 0,
         "Server failed to send raw packet because its size (4294967295) exceeds the maximum supported size (8192)"},
        {f.server, 2, bytes.data(), 4, 1, nullptr},  // a slot that is not connected: nothing to do
        {f.server, 1, bytes.data(), 0, 1, nullptr},  // nothing to send
    };
    std::vector<uint8_t> large(8193);
    a->clear_received();
    {
        AssertCapture asserts;
        for (const Refusal& refusal : refusals) {
            LogCapture::clear();
            // bytes ends at 8192, so the two oversized cases get the longer buffer. The
            // null-buffer case has size 4 and keeps its null.
            const uint8_t* data = refusal.size > 8192 ? large.data() : refusal.data;
            EXPECT_EQ(brivane_server_send_raw_packet(refusal.server, refusal.client, data, refusal.size),
                      refusal.result)
                << refusal.size;
            if (refusal.line) {
                EXPECT_EQ(LogCapture::count(refusal.line), 1);
            }
        }
        EXPECT_EQ(AssertCapture::count(), 0u);
    }
    // A send frame passes, and still nothing arrives: neither the refused packets nor the empty
    // one were queued.
    f.step();
    f.run(0.0f);
    EXPECT_TRUE(a->received[BRIVANE_YOJIMBO_CHANNEL_RAW].empty());

    game.raw_result = 0;
    // The byte has no meaning to the server; the client is disconnected because the game's
    // callback returned 0.
    deliver(f, a, BRIVANE_YOJIMBO_CHANNEL_RAW, Bytes{4});
    EXPECT_EQ(LogCapture::count("Server failed to process raw packet"), 1);
    EXPECT_FALSE(f.slot_connected(1));
}

// Joins and reliable messages travel on channel 0, updates on channel 1, nothing on channel 3:
// anything else is malformed. A join on channel 1 would pass a loading server's gate.
TEST(ServerMessages, AMessageTypeOffItsChannelIsMalformed) {
    // Each case gets a server of its own in the loop below, because a malformed message ends the
    // connection. A reliable message on its proper channel is not in the table;
    // ReliableMessagesTravelBothWays covers it.
    struct Case {
        int32_t channel;
        int message;  // 0 join request, 1 reliable message, 2 update, 3 the type 3
        bool malformed;
    };
    const Case cases[] = {
        {BRIVANE_YOJIMBO_CHANNEL_RELIABLE, 0, false}, {BRIVANE_YOJIMBO_CHANNEL_UPDATE, 0, true},
        {BRIVANE_YOJIMBO_CHANNEL_UPDATE, 1, true},    {BRIVANE_YOJIMBO_CHANNEL_RELIABLE, 2, true},
        {BRIVANE_YOJIMBO_CHANNEL_UPDATE, 2, false},   {BRIVANE_YOJIMBO_CHANNEL_RELIABLE, 3, true},
        {BRIVANE_YOJIMBO_CHANNEL_UPDATE, 3, true},    {BRIVANE_YOJIMBO_CHANNEL_BASELINE, 0, true},
        {BRIVANE_YOJIMBO_CHANNEL_BASELINE, 2, true},
    };
    for (const Case& test : cases) {
        LogCapture log;
        AssertCapture asserts;
        ServerFixture f;
        // Makes type 0 a registered type, so that the channel is the only thing wrong with the
        // reliable message.
        brivane_registry_register_reliable_message(f.game.registry, "Chat", 1);
        ASSERT_NE(f.start(), nullptr);
        TestClient* a = f.connect_transport(0);
        ASSERT_TRUE(f.wait_connected());
        // The order matches the numbers in Case::message. The last entry, 0xC0, has its top two
        // bits set, which is message type 3.
        const Bytes messages[] = {write_join_request(f.configuration(), 0),
                                  write_reliable_message(f.configuration(), 0, 0, Bytes{1}),
                                  write_update(f.configuration(), ClientUpdate()), Bytes{0xC0}};
        deliver(f, a, test.channel, messages[test.message]);
        EXPECT_EQ(f.slot_connected(0), !test.malformed) << test.channel << " " << test.message;
        EXPECT_EQ(LogCapture::count("Disconnecting client 0 due to malformed message"), test.malformed ? 1 : 0);
        // A bad message has to end in a disconnect, not in an assertion, since clients decide what
        // arrives here.
        EXPECT_EQ(asserts.count(), 0u);
    }
}

// One client's malformed message disconnects it; what else it sent in the same run is dropped, and
// the other client carries on both ways.
TEST(ServerMessages, AMalformedMessageDisconnectsOnlyItsSender) {
    LogCapture log;
    ServerFixture f;
    GameLog game;
    record_joins_and_messages(&f.server_configuration, &game);
    ASSERT_NE(f.start(), nullptr);
    TestClient* a = f.connect_loopback();
    TestClient* b = f.connect_transport(1);
    ASSERT_TRUE(f.wait_connected());
    // All four messages are sent before the server runs, so it meets them in one go. The broken
    // one comes first, which leaves the sender's join and raw packet to be dropped behind it.
    ASSERT_EQ(a->send(BRIVANE_YOJIMBO_CHANNEL_RELIABLE, Bytes{0xC0}), 1);
    ASSERT_EQ(a->send(BRIVANE_YOJIMBO_CHANNEL_RELIABLE, write_join_request(f.configuration(), 0)), 1);
    ASSERT_EQ(a->send(BRIVANE_YOJIMBO_CHANNEL_RAW, Bytes{7}), 1);
    ASSERT_EQ(b->send(BRIVANE_YOJIMBO_CHANNEL_RELIABLE, write_join_request(f.configuration(), 0)), 1);
    f.run(0.0f);
    EXPECT_EQ(LogCapture::count("Disconnecting client 3 due to malformed message"), 1);
    EXPECT_FALSE(f.slot_connected(kLoopbackSlot));
    // The single join belongs to client 1, as the next line confirms. Had the loopback client's
    // join gone through, there would be two events, and its raw packet would have added a third.
    EXPECT_EQ(game.events, (std::vector<std::string>{"joined 0"}));
    EXPECT_EQ(f.server->player_info[0].client_index, 1);

    b->clear_received();
    ASSERT_EQ(b->send(BRIVANE_YOJIMBO_CHANNEL_RAW, Bytes{8}), 1);
    // The temporary Bytes lives until the end of this statement, which is past the call but before
    // the steps that deliver the packet.
    EXPECT_EQ(brivane_server_send_raw_packet(f.server, 1, Bytes{6}.data(), 1), 1);
    // Covers both directions: the server takes in the 8, and the client receives the 6.
    f.step(2);
    EXPECT_TRUE(f.slot_connected(1));
    EXPECT_EQ(game.events.back(), "raw 1 1 8");
    EXPECT_EQ(b->received[BRIVANE_YOJIMBO_CHANNEL_RAW], (std::vector<Bytes>{Bytes{6}}));
}

// ---- client updates ----

// What the update handler keeps of a client.
struct Record {
    // names and teams are the known counts of string pools 0 and 1.
    int32_t acked_frame, timestamp, names, teams, baseline_id, loading;
    bool operator==(const Record& other) const {
        return acked_frame == other.acked_frame && timestamp == other.timestamp && names == other.names &&
               teams == other.teams && baseline_id == other.baseline_id && loading == other.loading;
    }
};
// Lets gtest print both records readably when a comparison fails; it has to sit in the same
// namespace as Record for gtest to find it.
std::ostream& operator<<(std::ostream& out, const Record& r) {
    return out << "{F " << r.acked_frame << ", T " << r.timestamp << ", counts " << r.names << "/" << r.teams << ", B "
               << r.baseline_id << ", loading " << r.loading << "}";
}

TEST(ServerMessages, UpdatesAreAppliedFieldByFieldAndOutOfDateOnesIgnored) {
    AssertCapture asserts;
    ServerFixture f;
    // Adds a second pool, so the test can tell whether counts are judged one by one or as a group.
    brivane_registry_register_string_pool(f.game.registry, "Teams", 4);
    TestClient* a = f.start_with_client(0);
    ASSERT_NE(a, nullptr);
    // Frames up to 20 have been sent, so the acknowledgements of 10 to 15 are possible and 25 is
    // not.
    f.step(20);
    ASSERT_EQ(f.newest_frame(), 20);
    // Exactly half the 32-bit range away from 100, the edge case of a comparison that wraps
    // around. The table expects it to count as older.
    const uint32_t older = 100u + 0x80000000u;
    struct Case {
        const char* what;
        ClientUpdate update;
        Record expected;
    };
    auto update = [](int32_t frame, uint32_t timestamp, std::vector<int32_t> counts, int32_t baseline, int32_t loading) {
        ClientUpdate u;
        u.acked_frame = frame;
        u.timestamp = timestamp;
        u.string_counts = counts;
        u.baseline_id = baseline;
        u.loading = loading;
        return u;
    };
    // All cases go to one client in sequence, so an expected record carries over what earlier rows
    // left. Equal frame and time are not out of date: names grows from 2 to 3. The loading flag is
    // taken even from updates that are otherwise ignored. When teams would shrink from 2 to 1,
    // names still moves to 4, but frame and timestamp stay at 10 and 100. The same holds when the
    // baseline goes from 0 to -1.
    const Case cases[] = {
        {"first", update(10, 100, {2, 2}, 0, 0), {10, 100, 2, 2, 0, 0}},
        {"same frame and time", update(10, 100, {3, 2}, 0, 0), {10, 100, 3, 2, 0, 0}},
        {"older timestamp keeps only loading", update(12, older, {3, 3}, 0, 1), {10, 100, 3, 2, 0, 1}},
        {"older frame", update(9, 101, {3, 3}, 0, 0), {10, 100, 3, 2, 0, 0}},
        {"no frame after one", update(-1, 101, {3, 3}, 0, 0), {10, 100, 3, 2, 0, 0}},
        {"a frame not sent yet", update(25, 101, {3, 3}, 0, 0), {10, 100, 3, 2, 0, 0}},
        {"second pool shrinks", update(14, 200, {4, 1}, 0, 0), {10, 100, 4, 2, 0, 0}},
        {"no baseline", update(14, 200, {4, 3}, -1, 0), {10, 100, 4, 3, 0, 0}},
        {"applied", update(15, 300, {4, 3}, 1, 0), {15, 300, 4, 3, 1, 0}},
    };
    const brivane_client_info* client_info = &f.server->client_info[0];
    for (const Case& test : cases) {
        ASSERT_EQ(a->send(BRIVANE_YOJIMBO_CHANNEL_UPDATE, write_update(f.configuration(), test.update)), 1);
        f.run(0.0f);
        const Record record = {client_info->acked_frame.raw_value, int32_t(client_info->latest_timestamp),
                               client_info->known_string_counts[0], client_info->known_string_counts[1],
                               client_info->acked_baseline_id, client_info->loading};
        EXPECT_EQ(record, test.expected) << test.what;
        // Being out of date is no offence: late updates are normal on a network, so the sender has
        // to stay connected.
        EXPECT_TRUE(f.slot_connected(0)) << test.what;
    }
    EXPECT_EQ(brivane_server_is_client_loading(f.server, 0), 0);
    EXPECT_EQ(asserts.count(), 0u);

    // The widths at the shared defaults' tick rate and players: type, loading, F, T, two counts (3
    // and 2 bits), baseline id, then the mask and eight joined bits only with a frame.
    EXPECT_EQ(write_update(f.configuration(), update(-1, 1, {1, 1}, 0, 0)).size(), (2u + 1 + 29 + 32 + 3 + 2 + 16 + 7) / 8);
    EXPECT_EQ(write_update(f.configuration(), update(5, 1, {1, 1}, 0, 0)).size(),
              (2u + 1 + 29 + 32 + 3 + 2 + 16 + 8 + 8 + 7) / 8);
}

// tpss 2, newest 100: F 96 with mask 00000101 acknowledges the sends 2, 3 and 5 ago; F 97 was never
// a send and F 102 not yet: nothing.
TEST(ServerMessages, AcknowledgementMasksMarkOnlySendsTheClientCanHold) {
    ServerFixture f;
    // Set before the server starts. With a send every second frame, a bit in the server's mask
    // stands for two frames: bit n is the send n * 2 frames before the newest.
    f.game.configuration.ticks_per_server_send = 2;
    TestClient* a = f.start_with_client(0);
    ASSERT_NE(a, nullptr);
    f.step(100);
    ASSERT_EQ(f.newest_frame(), 100);
    const brivane_heap_mask* mask = &f.server->client_info[0].acked_snapshot_mask;
    // Turns the mask into a list of indices, so a failure shows which bits differ. It reads
    // through the pointer, so every call sees the current state.
    auto set_bits = [mask]() {
        std::vector<int32_t> bits;
        for (int32_t bit = 0; bit < mask->bit_count; ++bit) {
            if (brivane_heap_mask_is_set(mask, bit)) {
                bits.push_back(bit);
            }
        }
        return bits;
    };
    struct Case {
        int32_t acked_frame;
        uint32_t mask;
        std::vector<int32_t> bits;
    };
    // F 96 is (100 - 96) / 2 = 2 sends back, and mask bits 0 and 2 name frames 94 and 90, which
    // are 3 and 5 back. The other two rows carry a full mask, so accepting either would visibly
    // add bits.
    const Case cases[] = {{96, 0x05, {2, 3, 5}}, {97, 0xFF, {2, 3, 5}}, {102, 0xFF, {2, 3, 5}}};
    uint32_t timestamp = 1;
    for (const Case& test : cases) {
        ClientUpdate update;
        // The timestamp rises with each case, so a row that changes nothing was turned down for
        // its frame and not for being late.
        update.acked_frame = test.acked_frame;
        update.ack_mask = test.mask;
        update.timestamp = timestamp++;
        ASSERT_EQ(a->send(BRIVANE_YOJIMBO_CHANNEL_UPDATE, write_update(f.configuration(), update)), 1);
        f.run(0.0f);
        EXPECT_EQ(set_bits(), test.bits) << test.acked_frame;
    }
    // The next send moves every bit up by one.
    f.step(2);
    // Bit 0 now stands for the new send, which nobody has acknowledged, so it stays clear.
    EXPECT_EQ(set_bits(), (std::vector<int32_t>{3, 4, 6}));
}

// Inputs of the client's players become their saved inputs, for frames still to simulate.
TEST(ServerMessages, InputRunsBecomeThePlayersInputs) {
    ServerFixture f;
    std::vector<uint32_t> inputs;
    // Notes the first input byte of player 0 for every simulated frame. Frames without an input
    // add nothing, so a gap would make the list shorter.
    f.game.on_simulate = [&inputs](brivane_simulation* simulation) {
        brivane_bitreader* input = brivane_simulation_get_input(simulation, 0);
        uint32_t byte = 0;
        if (input && brivane_bitreader_read_uint32(input, &byte, 255)) {
            inputs.push_back(byte);
        }
    };
    TestClient* a = f.start_with_client(0);
    ASSERT_NE(a, nullptr);
    // Local player 1 becomes player 0, so local and server indices differ and mixing them up would
    // fail the test.
    deliver(f, a, BRIVANE_YOJIMBO_CHANNEL_RELIABLE, write_join_request(f.configuration(), 1));
    f.step(8);
    const int32_t frame = f.server->frame.raw_value;  // 9
    InputRing ring(f.configuration(), 16);
    // Adds frames 7 to 12 around the current frame 9. Each value contains its frame, for example
    // 0x29 for frame 9, so the values show which inputs were used.
    for (int32_t i = -2; i <= 3; ++i) {
        ring.add(frame + i, frame + i - 4.5, static_cast<uint32_t>(0x20 + frame + i));
    }
    ClientUpdate update;
    // Acknowledges frame 6, so that the run, starting at 7, lies entirely after it.
    update.acked_frame = frame - 3;
    update.runs = {&ring, &ring};  // local player 0 has no player: its run is read and dropped
    ASSERT_EQ(a->send(BRIVANE_YOJIMBO_CHANNEL_UPDATE, write_update(f.configuration(), update)), 1);
    // Forgets whatever the earlier steps recorded; sending does not simulate, so the new inputs
    // have not been used yet.
    inputs.clear();
    f.step(3);
    // Frames up to `frame` were simulated already: dropped; the next three arrive in order.
    EXPECT_EQ(inputs, (std::vector<uint32_t>{0x20u + frame + 1, 0x20u + frame + 2, 0x20u + frame + 3}));
    const brivane_input* newest = brivane_saved_inputs_get_most_recent(&f.server->player_info[0].saved_inputs);
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->frame.raw_value, frame + 3);
    // Frame 12 was seen at 12 - 4.5 = 7.5. Half a frame at 60 Hz is 8.33 ms, sent as 8, and 8 * 60
    // / 1000 = 0.48, so it arrives as 7.48.
    EXPECT_DOUBLE_EQ(newest->interpolation_frame.raw_value, frame + 3 - 5 + 0.48);  // half a frame sent as 8 ms
    EXPECT_TRUE(f.slot_connected(0));
}

// The game's input codec for the size bound: a count of bytes, then the bytes.
int32_t write_counted_input(brivane_bitwriter* bitwriter, brivane_bitreader* input, brivane_bitreader*, void*) {
    // The reader's length is in bits. The count has to fit in 255, and an input of no bytes is
    // written as the count alone.
    const uint32_t count = static_cast<uint32_t>(brivane_bitreader_get_length(input) / 8);
    int ok = brivane_bitwriter_write_uint32(bitwriter, count, 255);
    uint32_t byte = 0;
    // Stops at the first read or write that fails and returns that failure, so a run that does not
    // fit is reported instead of being cut short silently.
    for (uint32_t i = 0; ok && i < count; ++i) {
        ok = brivane_bitreader_read_uint32(input, &byte, 255) && brivane_bitwriter_write_uint32(bitwriter, byte, 255);
    }
    return ok;
}
// The mirror image: the first parameter is now where the input goes and the second is the message.
// The count comes from the client and is not checked against input_size_bytes here; a byte that
// cannot be read or stored ends the loop and returns 0.
int32_t read_counted_input(brivane_bitwriter* input, brivane_bitreader* bitreader, brivane_bitreader*, void*) {
    uint32_t count = 0;
    int ok = brivane_bitreader_read_uint32(bitreader, &count, 255);
    uint32_t byte = 0;
    for (uint32_t i = 0; ok && i < count; ++i) {
        ok = brivane_bitreader_read_uint32(bitreader, &byte, 255) && brivane_bitwriter_write_uint32(input, byte, 255);
    }
    return ok;
}

// Runs that no client sends disconnect their sender: inputs beyond what the server keeps, before
// the acknowledged frame, seen after their own frame, too many, or too long.
TEST(ServerMessages, InputRunsOutsideTheirBoundsAreMalformed) {
    struct Case {
        const char* what;
        // Separate from acked so that a run can be valid to write and still wrong for the server.
        // The writer works from the reference, while the server judges the run by the F in the
        // update.
        int32_t reference;     // frames back from the simulation frame that the run is written against
        int32_t acked;         // frames back of the update's F
        int32_t first, count;  // frames of the inputs, from the simulation frame
        double lag;            // interpolation frame = frame - lag
        uint32_t extra_bytes;  // input bytes beyond the first
        bool malformed;
    };
    // Simulation frame S = 100, saved inputs 90 (60 Hz, 1.5 s), input_size_bytes 2.
    const Case cases[] = {
        {"the last frame kept", 0, 0, 90, 1, 3.0, 0, false},
        {"beyond it", 0, 0, 91, 1, 3.0, 0, true},
        {"at the acknowledged frame", 10, 3, -3, 1, 3.0, 0, true},
        {"seen at its own frame", 0, 0, 1, 1, 0.0, 0, false},
        {"seen after it", 0, 0, 1, 1, -0.5, 0, true},
        {"as many inputs as kept", 95, 95, -94, 90, 3.0, 0, false},
        {"one more", 95, 95, -94, 91, 3.0, 0, true},
        {"as long as input_size_bytes", 0, 0, 1, 1, 3.0, 1, false},
        {"longer", 0, 0, 1, 1, 3.0, 2, true},
    };
    for (const Case& test : cases) {
        LogCapture log(BRIVANE_LOG_LEVEL_NONE);
        AssertCapture asserts;
        ServerFixture f;
        // The small size and the counting codec are set before the server starts; the codec lets
        // an input carry more bytes than the server accepts.
        f.game.configuration.input_size_bytes = 2;
        f.game.configuration.input_write_function = write_counted_input;
        f.game.configuration.input_read_function = read_counted_input;
        ASSERT_NE(f.start(), nullptr);
        TestClient* a = f.connect_transport(0);
        ASSERT_TRUE(f.wait_connected());
        deliver(f, a, BRIVANE_YOJIMBO_CHANNEL_RELIABLE, write_join_request(f.configuration(), 0));
        // Computed from the current frame, as deliver has already stepped the server once.
        f.step(100 - f.server->frame.raw_value);
        const int32_t s = f.server->frame.raw_value;
        ASSERT_EQ(s, 100);
        // Room for 128 inputs, more than the 91 of the longest run, so none is lost before it is
        // written.
        InputRing ring(f.configuration(), 128);
        for (int32_t i = 0; i < test.count; ++i) {
            const int32_t frame = s + test.first + i;
            ring.add(frame, frame - test.lag, 1, test.extra_bytes);
        }
        // The run is written against its reference frame (as a client that acknowledged it would);
        // the update names F.
        Bytes buffer(8192);
        brivane_bitwriter w;
        brivane_message_writer_init(&w, buffer.data(), f.configuration());
        const brivane_frame_int acked = {s - test.acked};
        // Fields go out in the order the server reads them: type, loading, F, timestamp, the count
        // of the single string pool, baseline, mask, then local player 0's joined bit and run. The
        // assertion makes sure the whole run was written, so a rejection cannot come from a
        // message that was cut short.
        ASSERT_TRUE(brivane_message_write_type(&w, BRIVANE_MESSAGE_TYPE_UPDATE) && brivane_bitwriter_write_bit(&w, 0) &&
                    brivane_message_write_frame(&w, acked) && brivane_message_write_uint32(&w, 1) &&
                    brivane_message_write_string_count(&w, f.configuration(), 0, 1) &&
                    brivane_message_write_baseline_id(&w, 0) && brivane_message_write_ack_mask(&w, 0) &&
                    brivane_bitwriter_write_bit(&w, 1) &&
                    brivane_message_write_input_run(&w, f.configuration(), ring.saved(), brivane_frame_int{s - test.reference},
                                                    100, 8192 * 8, 0));
        // Each remaining local player still needs its joined bit, here 0 for none; without them
        // the message would end early and be malformed for the wrong reason.
        for (int32_t local = 1; local < f.configuration()->max_local_players; ++local) {
            brivane_bitwriter_write_bit(&w, 0);
        }
        ASSERT_EQ(a->send(BRIVANE_YOJIMBO_CHANNEL_UPDATE, flushed(&w, buffer)), 1);
        // Handled without a step, so the server still stands at frame 100 when it checks the
        // limits.
        f.run(0.0f);
        EXPECT_EQ(f.slot_connected(0), !test.malformed) << test.what;
        EXPECT_EQ(asserts.count(), 0u) << test.what;
    }
}

}  // namespace
