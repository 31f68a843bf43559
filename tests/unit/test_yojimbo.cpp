#include "brivane_log.h"
#include "brivane_platform.h"
#include "brivane_yojimbo.h"
#include "network_shim.h"
#include "test_configuration.h"
#include "test_support.h"
#include "yojimbo_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using brivane_test::AssertCapture;
using brivane_test::CountingAllocator;
using brivane_test::LogCapture;
using brivane_test::LogLine;
using namespace yojimbo_test;

namespace {

const uint32_t CONNECTED = BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED;
const uint32_t DISCONNECTED = BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED;
const int32_t kMaxClients = 4;
const int32_t kLoopbackSlot = kMaxClients - 1;

// The library started, a registry, and the owners' copies of the shared configuration: the
// server's with the game transport `server_transport`, the clients' with `client_transport`.
class YojimboTest : public ::testing::Test {
protected:
    void SetUp() override {
        brivane_init();
        shared = brivane_test::valid_configuration(registry);
        shared.max_clients = kMaxClients;
        shared.max_players = kMaxClients;
        client_shared = shared;
    }
    void TearDown() override {
        for (brivane_yojimbo_client* client : clients) {
            brivane_yojimbo_client_destroy(client);
        }
        if (server) {
            brivane_yojimbo_server_destroy(server);
        }
        brivane_shutdown();
    }

    void use_server_transport() { shared.transport = server_transport.record(); }
    void use_client_transport() { client_shared.transport = client_transport.record(); }

    brivane_yojimbo_server* start_server() {
        server = brivane_yojimbo_server_create(events.owner(), &shared, ServerEvents::connected, ServerEvents::disconnected);
        return server;
    }
    brivane_yojimbo_client* make_client(int32_t network_simulation_enabled = 0) {
        brivane_yojimbo_client* client = brivane_yojimbo_client_create(nullptr, &client_shared, network_simulation_enabled);
        clients.push_back(client);
        return client;
    }
    brivane_yojimbo_client* connect_loopback(int32_t network_simulation_enabled = 0) {
        brivane_yojimbo_client* client = make_client(network_simulation_enabled);
        brivane_yojimbo_client_connect_loopback(client, events.owner(), server);
        return client;
    }
    // One frame of both sides: advance, then send. Loopback packets are seen at the next advance.
    void step(int frames = 1) {
        for (int i = 0; i < frames; ++i) {
            time += 0.01;
            for (brivane_yojimbo_client* client : clients) {
                brivane_yojimbo_client_advance_time(client, time);
                brivane_yojimbo_client_send_packets(client);
            }
            if (server) {
                brivane_yojimbo_server_advance_time(server, time);
                brivane_yojimbo_server_send_packets(server);
            }
        }
    }

    brivane_test::Registry registry;
    brivane_shared_configuration shared;
    brivane_shared_configuration client_shared;
    ScriptedTransport server_transport;
    ScriptedTransport client_transport;
    ServerEvents events;
    brivane_yojimbo_server* server = nullptr;
    std::vector<brivane_yojimbo_client*> clients;
    double time = 0.0;
};

// ---- configuration ------------------------------------------------------------------------------

TEST_F(YojimboTest, ConfigurationHasFourChannelsAndTheLargerBlockSize) {
    struct Case {
        int32_t max_packet_size_bytes;
        int expected_block_size;
    };
    for (const Case& c : {Case{262144, 262144}, Case{1000000, 1000000}, Case{1000, 262144}}) {
        shared.max_packet_size_bytes = c.max_packet_size_bytes;
        brivane_net::ClientServerConfig config;
        brivane_yojimbo_configuration_build(&config, &shared);
        EXPECT_EQ(config.numChannels, 4);
        EXPECT_EQ(config.maxPacketSize, 8192);
        EXPECT_EQ(config.maxPacketFragments, 8);
        EXPECT_EQ(config.packetFragmentSize, 1024);
        EXPECT_EQ(config.clientMemory, 10 * 1024 * 1024);
        EXPECT_EQ(config.serverPerClientMemory, 10 * 1024 * 1024);
        EXPECT_TRUE(config.networkSimulator);
        EXPECT_EQ(config.protocolId, brivane_shared_configuration_calculate_protocol_id(&shared));
        EXPECT_EQ(config.timeout, shared.timeout_seconds);
        const int types[4] = {0, 1, 1, 0};
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(int(config.channel[k].type), types[k]) << k;
            EXPECT_EQ(config.channel[k].maxBlockSize, c.expected_block_size) << k;
            EXPECT_EQ(config.channel[k].messageSendQueueSize, 1024);
            EXPECT_EQ(config.channel[k].maxMessagesPerPacket, 256);
            EXPECT_EQ(config.channel[k].packetBudget, -1);
        }
        EXPECT_TRUE(brivane_net::ValidateClientServerConfig(config));
    }
}

// ---- messages -----------------------------------------------------------------------------------

// Counts what goes through it; can refuse.
class TestAllocator : public brivane_net::Allocator {
public:
    void* Allocate(size_t size, const char*, int) override {
        if (refuse) {
            return nullptr;
        }
        live++;
        return brivane_alloc(size);
    }
    void Free(void* pointer, const char*, int) override {
        if (pointer) {
            live--;
            frees++;
            brivane_free(pointer);
        }
    }
    bool refuse = false;
    int live = 0;
    int frees = 0;
};

std::vector<uint8_t> write_message(Brivane::BinaryMessage& message, int leading_bits) {
    TestAllocator allocator;
    std::vector<uint8_t> buffer(64);
    brivane_net::WriteStream stream(allocator, buffer.data(), int(buffer.size()));
    EXPECT_TRUE(stream.SerializeBits(0, leading_bits));
    EXPECT_TRUE(message.SerializeInternal(stream));
    stream.Flush();
    buffer.resize(size_t(stream.GetBytesProcessed()));
    return buffer;
}

TEST(YojimboMessage, BinaryMessageRoundTripsAndMeasuresItsUpperBound) {
    TestAllocator allocator;
    for (int leading_bits : {0, 8, 3}) {
        uint8_t byte = 0xA7;
        Brivane::BinaryMessage sent;
        sent.m_data = &byte;
        sent.m_sizeInBytes = 1;
        const std::vector<uint8_t> bytes = write_message(sent, leading_bits);
        sent.m_data = nullptr;

        brivane_net::ReadStream stream(allocator, bytes.data(), int(bytes.size()));
        uint32_t skipped;
        ASSERT_TRUE(stream.SerializeBits(skipped, leading_bits));
        {
            Brivane::BinaryMessage received;
            ASSERT_TRUE(received.SerializeInternal(stream)) << leading_bits;
            ASSERT_EQ(received.m_sizeInBytes, 1u);
            EXPECT_EQ(received.m_data[0], 0xA7);
            EXPECT_EQ(received.m_allocator, &allocator);
        }
        EXPECT_EQ(allocator.live, 0);
    }
    for (uint32_t n : {1u, 100u, 8192u}) {
        std::vector<uint8_t> data(n);
        Brivane::BinaryMessage message;
        message.m_data = data.data();
        message.m_sizeInBytes = n;
        brivane_net::MeasureStream stream(allocator);
        ASSERT_TRUE(message.SerializeInternal(stream));
        EXPECT_EQ(stream.GetBitsProcessed(), int64_t(32 + 8 * n + 7));
        message.m_data = nullptr;
    }
}

// Bytes from a peer: every malformed form fails its read without a report, and a message that got
// no bytes frees nothing.
TEST(YojimboMessage, MalformedBinaryMessagesFailSilently) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool refuse_allocation;
    };
    // Length 2 little-endian, then bytes. A leading bit shifts the length by one bit.
    const std::vector<Case> cases = {
        {"length 0", {0, 0, 0, 0, 0xAA}, false},
        {"length beyond the bits left", {3, 0, 0, 0, 0xAA, 0xBB}, false},
        {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 0xAA}, false},
        {"short length", {2, 0}, false},
        {"allocation refused", {2, 0, 0, 0, 0xAA, 0xBB}, true},
    };
    AssertCapture asserts;
    for (const Case& c : cases) {
        TestAllocator allocator;
        allocator.refuse = c.refuse_allocation;
        {
            Brivane::BinaryMessage message;
            brivane_net::ReadStream stream(allocator, c.bytes.data(), int(c.bytes.size()));
            EXPECT_FALSE(message.SerializeInternal(stream)) << c.name;
        }
        EXPECT_EQ(allocator.frees, 0) << c.name;
    }
    // Non-zero alignment bits: one leading bit, then the length, then set padding bits.
    {
        TestAllocator allocator;
        const std::vector<uint8_t> bytes = {0x02, 0x00, 0x00, 0x00, 0xFE, 0xAA};
        brivane_net::ReadStream stream(allocator, bytes.data(), int(bytes.size()));
        uint32_t bit;
        ASSERT_TRUE(stream.SerializeBits(bit, 1));
        Brivane::BinaryMessage message;
        EXPECT_FALSE(message.SerializeInternal(stream));
    }
    EXPECT_EQ(AssertCapture::count(), 0u);
}

TEST(YojimboMessage, FactoryMakesTheTwoTypes) {
    TestAllocator allocator;
    Brivane::MessageFactory factory(allocator);
    brivane_net::Message* binary = factory.CreateMessage(Brivane::YOJIMBO_MESSAGE_BINARY);
    ASSERT_NE(binary, nullptr);
    EXPECT_EQ(binary->GetType(), 0);
    EXPECT_EQ(binary->GetRefCount(), 1);
    EXPECT_EQ(binary->GetId(), 0);
    EXPECT_FALSE(binary->IsBlockMessage());
    EXPECT_EQ(static_cast<Brivane::BinaryMessage*>(binary)->m_data, nullptr);

    brivane_net::Message* block = factory.CreateMessage(Brivane::YOJIMBO_MESSAGE_BLOCK);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->GetType(), 1);
    EXPECT_TRUE(block->IsBlockMessage());
    brivane_net::MeasureStream stream(allocator);
    EXPECT_TRUE(block->SerializeInternal(stream));
    EXPECT_EQ(stream.GetBitsProcessed(), 0);

    EXPECT_EQ(factory.CreateMessageFromPeer(2), nullptr);
    factory.ReleaseMessage(binary);
    factory.ReleaseMessage(block);
    EXPECT_EQ(allocator.live, 0);
}

TEST(YojimboAllocatorTest, FailureEntersTheErrorStateAndLogsOnce) {
    ASSERT_EQ(brivane_init(), 1);
    {
        LogCapture log;
        CountingAllocator counting;
        Brivane::YojimboAllocator allocator;
        void* block = allocator.Allocate(64, __FILE__, __LINE__);
        ASSERT_NE(block, nullptr);
        allocator.Free(block, __FILE__, __LINE__);
        allocator.Free(nullptr, __FILE__, __LINE__);
        EXPECT_EQ(CountingAllocator::live_blocks(), 0u);
        brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, "%s", std::string(500, '-').c_str());
        CountingAllocator::fail_after(0);
        EXPECT_EQ(allocator.Allocate(64, __FILE__, __LINE__), nullptr);
        EXPECT_EQ(allocator.Allocate(64, __FILE__, __LINE__), nullptr);
        EXPECT_EQ(allocator.GetErrorLevel(), brivane_net::ALLOCATOR_ERROR_OUT_OF_MEMORY);
        CountingAllocator::fail_after(-1);
        ASSERT_EQ(LogCapture::count("allocator went into error state: out of memory\n"), 1);
        for (const auto& line : LogCapture::lines()) {
            if (line.text.find("allocator") != std::string::npos) {
                EXPECT_EQ(line.level, BRIVANE_LOG_LEVEL_ERROR);
                EXPECT_EQ(line.source, BRIVANE_LOG_SOURCE_YOJIMBO);
            }
        }
    }
    brivane_shutdown();
}

TEST(YojimboPrint, TextIsLoggedAsConnectionLayerErrorAndCut) {
    LogCapture log;
    EXPECT_EQ(brivane_yojimbo_printf("client %d in error\n", 3), 18);
    const std::string long_text(5000, 'x');
    EXPECT_EQ(brivane_yojimbo_printf("%s", long_text.c_str()), 5000);
    ASSERT_EQ(LogCapture::lines().size(), 2u);
    EXPECT_EQ(LogCapture::lines()[0].text, "client 3 in error\n");
    EXPECT_EQ(LogCapture::lines()[0].level, BRIVANE_LOG_LEVEL_ERROR);
    EXPECT_EQ(LogCapture::lines()[0].source, BRIVANE_LOG_SOURCE_YOJIMBO);
    EXPECT_EQ(LogCapture::lines()[1].text, std::string(4095, 'x'));
}

// ---- messages between a server and an in-process client -----------------------------------------

TEST_F(YojimboTest, LoopbackClientExchangesMessagesOnAllFourChannels) {
    shared.max_packet_size_bytes = 300 * 1024;
    client_shared = shared;
    ASSERT_NE(start_server(), nullptr);
    brivane_yojimbo_client* client = connect_loopback();
    EXPECT_EQ(brivane_yojimbo_client_connection_state(client), BRIVANE_CONNECTION_STATE_CONNECTING);
    step(2);
    ASSERT_EQ(brivane_yojimbo_client_connection_state(client), BRIVANE_CONNECTION_STATE_CONNECTED);
    EXPECT_EQ(events.events, std::vector<std::string>{"+3"});
    EXPECT_EQ(brivane_yojimbo_server_is_loopback_client(server, kLoopbackSlot), 1);
    EXPECT_EQ(brivane_yojimbo_server_is_loopback_client(server, 0), 0);
    EXPECT_EQ(brivane_yojimbo_client_is_loopback(client), 1);
    EXPECT_EQ(brivane_yojimbo_client_get_server(client), events.owner());

    const std::vector<uint8_t> block = pattern(300000, 9);
    for (int channel = 0; channel < 3; ++channel) {
        const std::vector<uint8_t> up = pattern(100 + channel, channel);
        const std::vector<uint8_t> down = pattern(200 + channel, 10 + channel);
        EXPECT_EQ(brivane_yojimbo_client_send_message(client, channel, up.data(), up.size()), 1);
        EXPECT_EQ(brivane_yojimbo_server_send_message(server, kLoopbackSlot, channel, down.data(), down.size()), 1);
    }
    EXPECT_EQ(brivane_yojimbo_server_send_message(server, kLoopbackSlot, 3, block.data(), block.size()), 1);
    const std::vector<uint8_t> small_block = pattern(10, 77);
    EXPECT_EQ(brivane_yojimbo_client_send_message(client, 3, small_block.data(), small_block.size()), 1);

    std::vector<std::vector<uint8_t>> at_server[4];
    std::vector<std::vector<uint8_t>> at_client[4];
    for (int frame = 0; frame < 1000 && at_client[3].empty(); ++frame) {
        step();
        for (int channel = 0; channel < 4; ++channel) {
            for (auto& bytes : drain(server, kLoopbackSlot, channel)) {
                at_server[channel].push_back(std::move(bytes));
            }
            for (auto& bytes : drain(client, channel)) {
                at_client[channel].push_back(std::move(bytes));
            }
        }
    }
    for (int channel = 0; channel < 3; ++channel) {
        ASSERT_EQ(at_server[channel].size(), 1u) << channel;
        EXPECT_EQ(at_server[channel][0], pattern(100 + channel, channel));
        ASSERT_EQ(at_client[channel].size(), 1u) << channel;
        EXPECT_EQ(at_client[channel][0], pattern(200 + channel, 10 + channel));
    }
    ASSERT_EQ(at_client[3].size(), 1u);
    EXPECT_TRUE(at_client[3][0] == block);
    ASSERT_EQ(at_server[3].size(), 1u);
    EXPECT_EQ(at_server[3][0], small_block);
}

// Payload copies live in the connection's arena: steady traffic on every channel, both ways,
// allocates nothing through the hook once the first exchanges have sized everything. A queue the
// arena cannot hold (beside the room it keeps for what the peer sends) overflows to the hook; the
// connection stays healthy, everything arrives, and the overflow goes back.
// (The game transports here keep their packets outside the hook.)
TEST_F(YojimboTest, PayloadCopiesLiveInTheConnectionsArena) {
    use_server_transport();
    use_client_transport();
    ASSERT_NE(start_server(), nullptr);
    brivane_yojimbo_client* client = make_client();
    brivane_yojimbo_client_connect(client);
    client_transport.queue(CONNECTED, 0);
    server_transport.queue(CONNECTED, 0);
    const int32_t slot = 0;
    auto frame_of_both = [&] {
        step();
        relay(client_transport, server_transport, slot);
        relay(server_transport, client_transport, 0);
    };
    frame_of_both();
    ASSERT_EQ(brivane_yojimbo_client_connection_state(client), BRIVANE_CONNECTION_STATE_CONNECTED);
    CountingAllocator counting;
    auto allocations = [] { return CountingAllocator::state().allocations + CountingAllocator::state().reallocations; };
    uint64_t steady = 0;
    for (int frame = 0; frame < 300; ++frame) {
        const uint64_t before = allocations();
        for (int channel = 0; channel < 4; ++channel) {
            if (channel == 3 && frame % 20 != 0) {
                continue;
            }
            const std::vector<uint8_t> up = pattern(channel == 3 ? 3000 : 50 + channel, frame);
            const std::vector<uint8_t> down = pattern(channel == 3 ? 5000 : 400 + channel, frame);
            ASSERT_EQ(brivane_yojimbo_client_send_message(client, channel, up.data(), up.size()), 1);
            ASSERT_EQ(brivane_yojimbo_server_send_message(server, slot, channel, down.data(), down.size()), 1);
        }
        frame_of_both();
        for (int channel = 0; channel < 4; ++channel) {
            drain(server, slot, channel);
            drain(client, channel);
        }
        steady += frame >= 100 ? allocations() - before : 0;
    }
    EXPECT_EQ(steady, 0u);

    for (int frame = 0; frame < 20; ++frame) {
        frame_of_both();
        drain(server, slot, 0);
        drain(server, slot, 3);
    }
    const uint64_t live = CountingAllocator::live_blocks();
    const std::vector<uint8_t> big = pattern(8000, 3);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(brivane_yojimbo_client_send_message(client, 0, big.data(), big.size()), 1);
    }
    EXPECT_GT(CountingAllocator::live_blocks(), live);
    size_t arrived = 0;
    for (int frame = 0; frame < 3000 && arrived < 1000; ++frame) {
        frame_of_both();
        for (const auto& bytes : drain(server, slot, 0)) {
            ASSERT_EQ(bytes, big);
            arrived++;
        }
    }
    EXPECT_EQ(arrived, 1000u);
    frame_of_both();  // the last acknowledgement
    frame_of_both();
    EXPECT_EQ(brivane_yojimbo_client_connection_state(client), BRIVANE_CONNECTION_STATE_CONNECTED);
    EXPECT_EQ(CountingAllocator::live_blocks(), live);
}

// Channel 1's limits: the adapter's own limit, and the connection packet's, which is 17 bytes lower.
TEST_F(YojimboTest, BinaryMessageSizesOnChannelOne) {
    ASSERT_NE(start_server(), nullptr);
    brivane_yojimbo_client* client = connect_loopback();
    step(2);
    struct Case {
        uint64_t bytes;
        int32_t result;
        const char* error;
    };
    const Case cases[] = {
        {8175, 1, nullptr},
        {8176, 0, "can never fit in a packet"},
        {8192, 0, "can never fit in a packet"},
        {8193, 0, "exceeds the maximum"},
    };
    LogCapture log;
    for (const Case& c : cases) {
        const std::vector<uint8_t> data = pattern(c.bytes, 1);
        LogCapture::clear();
        EXPECT_EQ(brivane_yojimbo_client_send_message(client, 1, data.data(), data.size()), c.result) << c.bytes;
        EXPECT_EQ(brivane_yojimbo_server_send_message(server, kLoopbackSlot, 1, data.data(), data.size()), c.result)
            << c.bytes;
        if (c.error) {
            EXPECT_EQ(LogCapture::count_containing(c.error), 2) << c.bytes;
        }
    }
    EXPECT_TRUE(LogCapture::contains("Failed to send message to server because it exceeds the maximum packet size of 8192 bytes"));
    EXPECT_TRUE(LogCapture::contains(
        "Failed to send message to client because it exceeds the maximum unreliable packet size of 8192 bytes"));
    step(2);
    const auto up = drain(server, kLoopbackSlot, 1);
    const auto down = drain(client, 1);
    ASSERT_EQ(up.size(), 1u);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(up[0], pattern(8175, 1));
    EXPECT_EQ(down[0], pattern(8175, 1));
}

// A block beyond what the fragment-count field can describe is refused and freed; so is one larger
// than the channel's largest block.
TEST_F(YojimboTest, BlocksTheFragmentCountCannotDescribeAreRefused) {
    shared.max_packet_size_bytes = 300000;  // 292 whole fragments: 299008 bytes
    client_shared = shared;
    ASSERT_NE(start_server(), nullptr);
    brivane_yojimbo_client* client = connect_loopback();
    step(2);
    LogCapture log;
    brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, "%s", std::string(500, '-').c_str());
    CountingAllocator counting;
    for (size_t bytes : {size_t(299009), size_t(300000), size_t(400000)}) {
        const std::vector<uint8_t> data(bytes, 1);
        EXPECT_EQ(brivane_yojimbo_client_send_message(client, 3, data.data(), data.size()), 0) << bytes;
        EXPECT_EQ(brivane_yojimbo_server_send_message(server, kLoopbackSlot, 3, data.data(), data.size()), 0) << bytes;
    }
    EXPECT_EQ(LogCapture::count_containing("is larger than the largest block"), 6);
    EXPECT_EQ(CountingAllocator::live_blocks(), 0u);
    const std::vector<uint8_t> fits(299008, 2);
    EXPECT_EQ(brivane_yojimbo_client_send_message(client, 3, fits.data(), fits.size()), 1);
}

TEST_F(YojimboTest, SendRefusals) {
    ASSERT_NE(start_server(), nullptr);
    brivane_yojimbo_client* client = connect_loopback();
    step(2);
    const uint8_t byte = 1;
    {
        // A free slot: 0 without any report.
        AssertCapture asserts;
        LogCapture log;
        EXPECT_EQ(brivane_yojimbo_server_send_message(server, 0, 1, &byte, 1), 0);
        EXPECT_EQ(brivane_yojimbo_server_send_message(server, 64, 1, &byte, 1), 0);
        EXPECT_EQ(AssertCapture::count(), 0u);
        EXPECT_TRUE(LogCapture::lines().empty());
    }
    struct Case {
        int32_t channel;
        uint64_t bytes;
        const char* expression;
    };
    for (const Case& c : {Case{-1, 1, "channel_index >= 0"}, Case{4, 1, "channel_index < BRIVANE_YOJIMBO_CHANNEL_COUNT"},
                          Case{0, 0, "message_size > 0"}}) {
        AssertCapture asserts;
        EXPECT_EQ(brivane_yojimbo_client_send_message(client, c.channel, &byte, c.bytes), 0);
        EXPECT_EQ(brivane_yojimbo_server_send_message(server, kLoopbackSlot, c.channel, &byte, c.bytes), 0);
        ASSERT_EQ(AssertCapture::count(), 2u) << c.expression;
        EXPECT_EQ(AssertCapture::reports()[0].expression, c.expression);
    }
    {
        AssertCapture asserts;
        brivane_yojimbo_client* idle = make_client();
        EXPECT_EQ(brivane_yojimbo_client_send_message(idle, 0, &byte, 1), 0);
        ASSERT_EQ(AssertCapture::count(), 1u);
        EXPECT_EQ(AssertCapture::reports()[0].expression, "yojimbo_client->client.IsConnected()");
    }
}

// The peer not acknowledging fills the reliable queue: a refusal, never an assertion.
TEST_F(YojimboTest, FullReliableQueueRefusesWithoutAssertion) {
    ASSERT_NE(start_server(), nullptr);
    brivane_yojimbo_client* client = connect_loopback();
    step(2);
    AssertCapture asserts;
    LogCapture log;
    const uint8_t byte = 1;
    for (int i = 0; i < 1024; ++i) {
        ASSERT_EQ(brivane_yojimbo_client_send_message(client, 0, &byte, 1), 1) << i;
    }
    EXPECT_EQ(brivane_yojimbo_client_send_message(client, 0, &byte, 1), 0);
    EXPECT_EQ(AssertCapture::count(), 0u);
    EXPECT_TRUE(LogCapture::contains("Failed to send message because the send queue of channel 0 is full"));
}

// ---- connection states --------------------------------------------------------------------------

TEST_F(YojimboTest, ClientConnectionStateFollowsTheTransport) {
    use_client_transport();
    brivane_yojimbo_client* client = make_client();
    EXPECT_EQ(brivane_yojimbo_client_connection_state(client), BRIVANE_CONNECTION_STATE_DISCONNECTED);
    LogCapture log;

    client_transport.connect_result = 0;
    brivane_yojimbo_client_connect(client);
    EXPECT_TRUE(LogCapture::contains("Transport failed to initiate connect to server"));
    EXPECT_EQ(brivane_yojimbo_client_connection_state(client), BRIVANE_CONNECTION_STATE_DISCONNECTED);
    // A late CONNECTED after the refusal is stale.
    client_transport.queue(CONNECTED, 0);
    step();
    EXPECT_EQ(brivane_yojimbo_client_connection_state(client), BRIVANE_CONNECTION_STATE_DISCONNECTED);

    client_transport.connect_result = 1;
    const int disconnects_before = client_transport.disconnects_from_server;
    brivane_yojimbo_client_connect(client);
    EXPECT_EQ(client_transport.disconnects_from_server, disconnects_before + 1);  // before every connect
    EXPECT_EQ(brivane_yojimbo_client_connection_state(client), BRIVANE_CONNECTION_STATE_CONNECTING);
    step();
    EXPECT_EQ(brivane_yojimbo_client_connection_state(client), BRIVANE_CONNECTION_STATE_CONNECTING);
    EXPECT_TRUE(client_transport.sent.empty());  // nothing leaves before the connection is up
    client_transport.queue(CONNECTED, 0);
    step();
    EXPECT_EQ(brivane_yojimbo_client_connection_state(client), BRIVANE_CONNECTION_STATE_CONNECTED);
    EXPECT_FALSE(client_transport.sent.empty());
    EXPECT_EQ(client_transport.sent[0].first, 0);
    EXPECT_EQ(brivane_yojimbo_client_is_loopback(client), 0);

    client_transport.queue(DISCONNECTED, 0);
    client_transport.queue_packet(0, {1, 2, 3, 4, 5, 6});  // no connection any more: dropped
    step();
    EXPECT_EQ(brivane_yojimbo_client_connection_state(client), BRIVANE_CONNECTION_STATE_DISCONNECTED);
    EXPECT_TRUE(LogCapture::contains("Disconnect event received from client transport"));
    EXPECT_TRUE(client_transport.events.empty());
}

TEST_F(YojimboTest, ClientWithoutATransportConnectsOnlyThroughLoopback) {
    LogCapture log;
    brivane_yojimbo_client* client = make_client();
    brivane_yojimbo_client_connect(client);
    EXPECT_TRUE(LogCapture::contains("Transport failed to initiate connect to server"));
    EXPECT_EQ(brivane_yojimbo_client_connection_state(client), BRIVANE_CONNECTION_STATE_DISCONNECTED);

    // The server is not started.
    brivane_yojimbo_client_connect_loopback(client, events.owner(), nullptr);
    EXPECT_TRUE(LogCapture::contains("Failed to connect to server through loopback because the server is not started"));
    EXPECT_EQ(brivane_yojimbo_client_connection_state(client), BRIVANE_CONNECTION_STATE_DISCONNECTED);
    EXPECT_EQ(brivane_yojimbo_client_get_server(client), nullptr);

    ASSERT_NE(start_server(), nullptr);
    brivane_yojimbo_client_connect_loopback(client, events.owner(), server);
    step(2);
    EXPECT_EQ(brivane_yojimbo_client_connection_state(client), BRIVANE_CONNECTION_STATE_CONNECTED);
    brivane_yojimbo_client_disconnect(client);
    EXPECT_EQ(brivane_yojimbo_client_get_server(client), nullptr);
    EXPECT_EQ(brivane_yojimbo_client_is_loopback(client), 0);
    step();
    EXPECT_EQ(events.events, (std::vector<std::string>{"+3", "-3"}));
}

// ---- slots --------------------------------------------------------------------------------------

TEST_F(YojimboTest, LoopbackClientHoldsTheLastSlotAgainstTheGameTransport) {
    use_server_transport();
    ASSERT_NE(start_server(), nullptr);
    EXPECT_EQ(server_transport.starts, 1);
    connect_loopback();
    step(2);
    ASSERT_EQ(events.events, std::vector<std::string>{"+3"});

    server_transport.queue(CONNECTED, 3);
    server_transport.queue(CONNECTED, 2);
    server_transport.queue(CONNECTED, 7);
    step();
    EXPECT_EQ(server_transport.disconnected_clients, (std::vector<int32_t>{3, 7}));
    EXPECT_EQ(events.events, (std::vector<std::string>{"+3", "+2"}));
    EXPECT_TRUE(brivane_yojimbo_server_is_loopback_client(server, 3));
    // The refused client's departure is not the loopback client's.
    server_transport.queue(DISCONNECTED, 3);
    server_transport.queue(DISCONNECTED, 2);
    step();
    EXPECT_EQ(events.events, (std::vector<std::string>{"+3", "+2", "-2"}));
    EXPECT_TRUE(brivane_yojimbo_server_is_loopback_client(server, 3));
}

TEST_F(YojimboTest, InProcessClientIsTurnedAwayWhenAGameClientHoldsTheLastSlot) {
    use_server_transport();
    ASSERT_NE(start_server(), nullptr);
    server_transport.queue(CONNECTED, 3);
    step();
    ASSERT_EQ(events.events, std::vector<std::string>{"+3"});
    brivane_yojimbo_client* client = connect_loopback();
    step(3);
    EXPECT_EQ(brivane_yojimbo_client_connection_state(client), BRIVANE_CONNECTION_STATE_DISCONNECTED);
    EXPECT_EQ(brivane_yojimbo_client_get_server(client), nullptr);
    EXPECT_EQ(events.events, std::vector<std::string>{"+3"});
    EXPECT_FALSE(brivane_yojimbo_server_is_loopback_client(server, 3));
    // Nothing of the in-process client went out through the game's transport.
    for (const auto& packet : server_transport.sent) {
        EXPECT_EQ(packet.first, 3);
    }
}

TEST_F(YojimboTest, ServerDisconnectsTellTheRightTransport) {
    use_server_transport();
    ASSERT_NE(start_server(), nullptr);
    brivane_yojimbo_client* client = connect_loopback();
    server_transport.queue(CONNECTED, 1);
    step(2);
    ASSERT_EQ(events.events, (std::vector<std::string>{"+3", "+1"}));

    brivane_yojimbo_server_disconnect_client(server, 0);  // free: no transport call
    EXPECT_TRUE(server_transport.disconnected_clients.empty());
    brivane_yojimbo_server_disconnect_client(server, 1);
    EXPECT_EQ(server_transport.disconnected_clients, std::vector<int32_t>{1});
    brivane_yojimbo_server_disconnect_client(server, 3);
    EXPECT_TRUE(server_transport.disconnected_clients.size() == 1);
    EXPECT_EQ(events.events, (std::vector<std::string>{"+3", "+1", "-1", "-3"}));
    step();
    EXPECT_EQ(brivane_yojimbo_client_connection_state(client), BRIVANE_CONNECTION_STATE_DISCONNECTED);
    EXPECT_EQ(brivane_yojimbo_server_get_rtt(server, 3), 0.0f);
}

// A game's transport may report departures of slots that hold nobody: twice for one client, for a
// slot never connected, for the in-process client's slot, for no slot at all. Each is ignored
// with a VERBOSE line; the clients that are connected stay.
TEST_F(YojimboTest, TransportDisconnectsOfSlotsNotConnectedAreIgnored) {
    use_server_transport();
    ASSERT_NE(start_server(), nullptr);
    connect_loopback();
    server_transport.queue(CONNECTED, 1);
    server_transport.queue(CONNECTED, 2);
    server_transport.queue(DISCONNECTED, 2);
    step(2);
    ASSERT_EQ(events.events, (std::vector<std::string>{"+3", "+1", "+2", "-2"}));
    AssertCapture asserts;
    LogCapture log;
    const int32_t ignored[] = {2, 0, kLoopbackSlot, kMaxClients, -1};
    for (const int32_t slot : ignored) {
        server_transport.queue(DISCONNECTED, slot);
    }
    step();
    EXPECT_EQ(AssertCapture::count(), 0u);
    EXPECT_EQ(events.events, (std::vector<std::string>{"+3", "+1", "+2", "-2"}));
    for (const int32_t slot : ignored) {
        const std::string line =
            "Ignoring a transport disconnect for client slot " + std::to_string(slot) + ", which is not connected";
        ASSERT_EQ(LogCapture::count(line), 1) << slot;
    }
    for (const LogLine& line : LogCapture::lines()) {
        EXPECT_EQ(line.level, BRIVANE_LOG_LEVEL_VERBOSE) << line.text;
    }
    EXPECT_TRUE(server->server.IsClientConnected(1));
    EXPECT_TRUE(brivane_yojimbo_server_is_loopback_client(server, kLoopbackSlot));
}

// The in-process client leaves and comes back before the server looks: the server sees the end
// of the old connection, then the new one, and the slot starts over.
TEST_F(YojimboTest, LoopbackReconnectBeforeTheServerSawTheDisconnect) {
    ASSERT_NE(start_server(), nullptr);
    brivane_yojimbo_client* client = connect_loopback();
    step(2);
    const uint8_t first = 1;
    ASSERT_EQ(brivane_yojimbo_client_send_message(client, 0, &first, 1), 1);
    step(3);
    ASSERT_EQ(drain(server, kLoopbackSlot, 0).size(), 1u);

    brivane_yojimbo_client_disconnect(client);
    brivane_yojimbo_client_connect_loopback(client, events.owner(), server);
    step(2);
    EXPECT_EQ(events.events, (std::vector<std::string>{"+3", "-3", "+3"}));
    ASSERT_EQ(brivane_yojimbo_client_connection_state(client), BRIVANE_CONNECTION_STATE_CONNECTED);
    // Message ids start over on the new connection and are delivered.
    const uint8_t second = 2;
    ASSERT_EQ(brivane_yojimbo_client_send_message(client, 0, &second, 1), 1);
    step(3);
    const auto received = drain(server, kLoopbackSlot, 0);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0][0], 2);
}

TEST_F(YojimboTest, RestartClearsTheSlotsOfTheEarlierRun) {
    ASSERT_NE(start_server(), nullptr);
    brivane_yojimbo_client* client = connect_loopback();
    step(2);
    server->server.Stop();
    server->server.Start(kMaxClients);
    EXPECT_EQ(server->server.GetNumConnectedClients(), 0);
    step(2);  // the old client hears of the stop
    EXPECT_EQ(brivane_yojimbo_client_connection_state(client), BRIVANE_CONNECTION_STATE_DISCONNECTED);
    brivane_yojimbo_client_connect_loopback(client, events.owner(), server);
    step(2);
    EXPECT_EQ(brivane_yojimbo_client_connection_state(client), BRIVANE_CONNECTION_STATE_CONNECTED);
    EXPECT_TRUE(brivane_yojimbo_server_is_loopback_client(server, kLoopbackSlot));
}

// ---- receiving and releasing --------------------------------------------------------------------

TEST_F(YojimboTest, MessageReleasedAfterItsConnectionWentAwayIsSafe) {
    ASSERT_NE(start_server(), nullptr);
    brivane_yojimbo_client* client = connect_loopback();
    step(2);
    const uint8_t bytes[3] = {1, 2, 3};
    ASSERT_EQ(brivane_yojimbo_server_send_message(server, kLoopbackSlot, 0, bytes, 3), 1);
    ASSERT_EQ(brivane_yojimbo_server_send_message(server, kLoopbackSlot, 1, bytes, 3), 1);
    step(3);
    brivane_yojimbo_message* held = brivane_yojimbo_client_receive_message(client, 0);
    ASSERT_NE(held, nullptr);
    AssertCapture asserts;
    brivane_yojimbo_client_disconnect(client);
    brivane_yojimbo_client_release_message(client, held);

    // The same across a reconnect, and on the server after the slot was disconnected.
    brivane_yojimbo_client_connect_loopback(client, events.owner(), server);
    step(2);
    ASSERT_EQ(brivane_yojimbo_client_send_message(client, 1, bytes, 3), 1);
    step(2);
    brivane_yojimbo_message* at_server = brivane_yojimbo_server_receive_message(server, kLoopbackSlot, 1);
    ASSERT_NE(at_server, nullptr);
    brivane_yojimbo_server_disconnect_client(server, kLoopbackSlot);
    EXPECT_EQ(payload(at_server), std::vector<uint8_t>(bytes, bytes + 3));
    brivane_yojimbo_server_release_message(server, kLoopbackSlot, at_server);
    EXPECT_EQ(AssertCapture::count(), 0u);
}

TEST_F(YojimboTest, ReceiveAndReleaseCheckTheirIndices) {
    ASSERT_NE(start_server(), nullptr);
    brivane_yojimbo_client* client = make_client();
    AssertCapture asserts;
    EXPECT_EQ(brivane_yojimbo_server_receive_message(server, -1, 0), nullptr);
    EXPECT_EQ(brivane_yojimbo_server_receive_message(server, kMaxClients, 0), nullptr);
    EXPECT_EQ(brivane_yojimbo_server_receive_message(server, 0, 4), nullptr);
    EXPECT_EQ(brivane_yojimbo_client_receive_message(client, -1), nullptr);
    int dummy = 0;
    brivane_yojimbo_server_release_message(server, kMaxClients, reinterpret_cast<brivane_yojimbo_message*>(&dummy));
    brivane_yojimbo_server_release_message(server, 0, nullptr);
    brivane_yojimbo_client_release_message(client, nullptr);
    EXPECT_EQ(AssertCapture::count(), 7u);
    EXPECT_EQ(brivane_yojimbo_server_receive_message(server, 0, 0), nullptr);  // a free slot is empty
    EXPECT_EQ(brivane_yojimbo_client_receive_message(client, 0), nullptr);     // no connection
    EXPECT_EQ(AssertCapture::count(), 7u);
}

// ---- a transport of the test's own --------------------------------------------------------------

// A client and a server joined by two scripted transports: messages, statistics and a malformed
// packet, which ends the slot's connection without an assertion.
TEST_F(YojimboTest, GameTransportCarriesMessagesThroughTheRecord) {
    use_server_transport();
    use_client_transport();
    ASSERT_NE(start_server(), nullptr);
    brivane_yojimbo_client* client = make_client();
    brivane_yojimbo_client_connect(client);
    EXPECT_EQ(client_transport.connects, 1);
    client_transport.queue(CONNECTED, 0);
    server_transport.queue(CONNECTED, 0);
    std::vector<std::vector<uint8_t>> at_server;
    std::vector<std::vector<uint8_t>> at_client;
    for (int frame = 0; frame < 200; ++frame) {
        const std::vector<uint8_t> up = pattern(40, frame);
        const std::vector<uint8_t> down = pattern(60, frame);
        if (brivane_yojimbo_client_connection_state(client) == BRIVANE_CONNECTION_STATE_CONNECTED) {
            EXPECT_EQ(brivane_yojimbo_client_send_message(client, frame % 3, up.data(), up.size()), 1);
            EXPECT_EQ(brivane_yojimbo_server_send_message(server, 0, frame % 3, down.data(), down.size()), 1);
        }
        step();
        relay(client_transport, server_transport, 0);
        for (const auto& packet : server_transport.sent) {
            ASSERT_EQ(packet.first, 0);
        }
        relay(server_transport, client_transport, 0);
        for (int channel = 0; channel < 3; ++channel) {
            for (auto& bytes : drain(server, 0, channel)) {
                at_server.push_back(std::move(bytes));
            }
            for (auto& bytes : drain(client, channel)) {
                at_client.push_back(std::move(bytes));
            }
        }
    }
    EXPECT_GE(at_server.size(), 195u);
    EXPECT_GE(at_client.size(), 195u);
    EXPECT_GT(brivane_yojimbo_server_get_rtt(server, 0), 0.0f);
    EXPECT_GT(brivane_yojimbo_client_get_rtt(client), 0.0f);
    EXPECT_GT(brivane_yojimbo_client_get_sent_bandwidth(client), 0.0f);
    EXPECT_GT(brivane_yojimbo_client_get_received_bandwidth(client), 0.0f);
    EXPECT_EQ(brivane_yojimbo_client_get_packet_loss(client), 0.0f);

    AssertCapture asserts;
    LogCapture log;
    // A regular packet header (sequence 5000) with a connection packet whose check is wrong.
    server_transport.queue_packet(0, {0x00, 0x88, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04});
    server_transport.queue_packet(0, {});
    step();
    EXPECT_EQ(AssertCapture::count(), 0u);
    EXPECT_TRUE(LogCapture::contains("error: failed to read packet\n"));
    EXPECT_EQ(events.events, (std::vector<std::string>{"+0", "-0"}));
    EXPECT_EQ(server_transport.disconnected_clients, std::vector<int32_t>{0});
}

TEST_F(YojimboTest, StoppedServerTellsItsTransportsAndPollsNothing) {
    use_server_transport();
    ASSERT_NE(start_server(), nullptr);
    brivane_yojimbo_client* client = connect_loopback();
    step(2);
    server->server.Stop();
    EXPECT_EQ(server_transport.stops, 1);
    const int polls = server_transport.polls;
    step(2);
    EXPECT_EQ(server_transport.polls, polls);
    EXPECT_EQ(brivane_yojimbo_client_connection_state(client), BRIVANE_CONNECTION_STATE_DISCONNECTED);
}

// ---- network simulator --------------------------------------------------------------------------

class YojimboSimulatorTest : public YojimboTest {
protected:
    // Frames until a 1-byte message from the client reaches the server on channel 1, or -1.
    int frames_to_arrive(brivane_yojimbo_client* client) {
        const uint8_t byte = 7;
        EXPECT_EQ(brivane_yojimbo_client_send_message(client, 1, &byte, 1), 1);
        for (int frame = 1; frame <= 100; ++frame) {
            step();
            if (!drain(server, kLoopbackSlot, 1).empty()) {
                return frame;
            }
        }
        return -1;
    }
};

TEST_F(YojimboSimulatorTest, SettersActOnlyWhenEnabledAndOnlyOnTheCurrentConnection) {
    ASSERT_NE(start_server(), nullptr);
    brivane_yojimbo_client* plain = connect_loopback(0);
    step(2);
    brivane_yojimbo_client_set_packet_latency(plain, 200.0f);
    brivane_yojimbo_client_set_packet_loss(plain, 100.0f);
    EXPECT_LE(frames_to_arrive(plain), 2);
    brivane_yojimbo_client_disconnect(plain);
    step();

    brivane_yojimbo_client* simulated = make_client(1);
    brivane_yojimbo_client_set_packet_latency(simulated, 200.0f);  // no connection yet: nothing
    brivane_yojimbo_client_connect_loopback(simulated, events.owner(), server);
    step(2);
    ASSERT_EQ(brivane_yojimbo_client_connection_state(simulated), BRIVANE_CONNECTION_STATE_CONNECTED);
    EXPECT_LE(frames_to_arrive(simulated), 2);

    brivane_yojimbo_client_set_packet_latency(simulated, 100.0f);
    brivane_yojimbo_client_set_packet_jitter(simulated, 0.0f);
    const int delayed = frames_to_arrive(simulated);
    EXPECT_GE(delayed, 10);
    EXPECT_LE(delayed, 12);

    // A new connection starts with a quiet simulator.
    brivane_yojimbo_client_disconnect(simulated);
    brivane_yojimbo_client_connect_loopback(simulated, events.owner(), server);
    step(2);
    ASSERT_EQ(brivane_yojimbo_client_connection_state(simulated), BRIVANE_CONNECTION_STATE_CONNECTED);
    EXPECT_LE(frames_to_arrive(simulated), 2);

    brivane_yojimbo_client_set_packet_loss(simulated, 100.0f);
    EXPECT_EQ(frames_to_arrive(simulated), -1);
    step(200);  // losses count once their acks are overdue
    EXPECT_GT(brivane_yojimbo_client_get_packet_loss(simulated), 0.0f);
}

// ---- statistics over a network of known shape -------------------------------------------------

// A server and a client joined by a network shim, on the manual clock.
class ShimLink {
public:
    ShimLink(const brivane_shared_configuration& shared, int32_t network_simulation_enabled)
        : shim_(11, [] { return uint64_t(brivane_platform_monotonic_microseconds()); }) {
        brivane_platform_set_manual_clock(1, kStart);
        server_shared_ = shared;
        server_shared_.transport = shim_.server_record();
        client_shared_ = shared;
        client_shared_.transport = shim_.client_record(0);
        server = brivane_yojimbo_server_create(events_.owner(), &server_shared_, ServerEvents::connected,
                                               ServerEvents::disconnected);
        client = brivane_yojimbo_client_create(nullptr, &client_shared_, network_simulation_enabled);
        brivane_yojimbo_client_connect(client);
    }
    ~ShimLink() {
        brivane_yojimbo_client_destroy(client);
        brivane_yojimbo_server_destroy(server);
        brivane_platform_set_manual_clock(0, 0);
    }
    ShimLink(const ShimLink&) = delete;
    ShimLink& operator=(const ShimLink&) = delete;

    brivane_shim::NetworkShim& shim() { return shim_; }
    int64_t elapsed() const { return brivane_platform_monotonic_microseconds() - kStart; }

    // One pump of both sides, then the clock moves on by `step` microseconds. Each side takes in
    // what arrived, sends its messages on channel 1 and sends its packets. The connection is handed
    // the time of the current 60 Hz frame, as a game that advances it once a frame would.
    void pump(int64_t step, int client_messages, size_t client_bytes) {
        const double frame_time = double(elapsed() / kFrameMicroseconds * kFrameMicroseconds) / 1e6;
        brivane_yojimbo_client_advance_time(client, frame_time);
        if (brivane_yojimbo_client_connection_state(client) == BRIVANE_CONNECTION_STATE_CONNECTED) {
            const std::vector<uint8_t> up(client_bytes, 0x5A);
            for (int i = 0; i < client_messages; ++i) {
                EXPECT_EQ(brivane_yojimbo_client_send_message(client, 1, up.data(), up.size()), 1);
            }
        }
        brivane_yojimbo_client_send_packets(client);
        drain(client, 1);
        brivane_yojimbo_server_advance_time(server, frame_time);
        const uint8_t down[20] = {};
        if (server->server.IsClientConnected(0)) {
            EXPECT_EQ(brivane_yojimbo_server_send_message(server, 0, 1, down, sizeof(down)), 1);
        }
        brivane_yojimbo_server_send_packets(server);
        drain(server, 0, 1);
        brivane_platform_advance_manual_clock(step);
    }

    brivane_yojimbo_server* server = nullptr;
    brivane_yojimbo_client* client = nullptr;

private:
    static const int64_t kStart = 1000000;
    static const int64_t kFrameMicroseconds = 16667;
    brivane_shim::NetworkShim shim_;
    brivane_shared_configuration server_shared_;
    brivane_shared_configuration client_shared_;
    ServerEvents events_;
};

// A round trip runs from the moment a packet goes out to the moment the packet acknowledging it is
// taken in, whatever time the connection is handed: a local network reads the time between two
// pumps, 40 ms each way reads 80 ms, and jitter moves it no further than its own size.
TEST_F(YojimboTest, RoundTripTimesRunFromSendingToTakingTheAcknowledgementIn) {
    struct Case {
        const char* name;
        double round_trip_milliseconds;  // half each way
        double jitter_milliseconds;      // each way
        int64_t pump_microseconds;
        float expected_milliseconds;
        float tolerance_milliseconds;
    };
    const Case cases[] = {
        {"a local network, pumped every 0.1 ms", 0.0, 0.0, 100, 0.1f, 0.01f},
        {"40 ms each way, pumped every ms", 80.0, 0.0, 1000, 80.0f, 0.01f},
        {"40 ms each way with 5 ms of jitter", 80.0, 5.0, 1000, 80.0f, 5.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShimLink link(shared, 0);
        link.shim().set_round_trip(c.round_trip_milliseconds, c.jitter_milliseconds);
        while (link.elapsed() < 2000000) {
            link.pump(c.pump_microseconds, 1, 20);
        }
        EXPECT_NEAR(brivane_yojimbo_client_get_rtt(link.client), c.expected_milliseconds, c.tolerance_milliseconds);
        EXPECT_NEAR(brivane_yojimbo_server_get_rtt(link.server, 0), c.expected_milliseconds, c.tolerance_milliseconds);
    }
}

// The loss figure is the share of packets lost among those whose fate is known: through the
// client's simulator it reads back what was set, also when a round trip holds many more packets
// than an acknowledgement can name, and climbs to 100 % when nothing gets through. The tolerance
// is three standard deviations of the share lost among the about 20000 packets a run sends
// (0.3 points at 2 %, 0.65 at 10 %), rounded up.
TEST_F(YojimboTest, PacketLossReadsTheLossOfTheLink) {
    struct Case {
        const char* name;
        double round_trip_milliseconds;
        int messages_a_frame;  // 900 bytes each: a datagram each
        float loss_percent;
        int seconds;
        float tolerance;
    };
    const Case cases[] = {
        {"80 ms, a packet a frame, no loss", 80.0, 1, 0.0f, 60, 0.0f},
        {"80 ms, a packet a frame, 2 %", 80.0, 1, 2.0f, 340, 0.4f},
        {"80 ms, a packet a frame, 10 %", 80.0, 1, 10.0f, 340, 0.8f},
        {"600 ms, four packets a frame, no loss", 600.0, 4, 0.0f, 30, 0.0f},
        {"600 ms, four packets a frame, 2 %", 600.0, 4, 2.0f, 90, 0.4f},
        {"600 ms, four packets a frame, 10 %", 600.0, 4, 10.0f, 90, 0.8f},
        {"80 ms, nothing gets through", 80.0, 1, 100.0f, 10, 0.5f},
    };
    const int kSettleSeconds = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShimLink link(shared, 1);
        link.shim().set_round_trip(c.round_trip_milliseconds);
        link.pump(16667, 0, 0);
        brivane_yojimbo_client_set_packet_loss(link.client, c.loss_percent);
        double sum = 0.0;
        int readings = 0;
        for (int frame = 1; frame < c.seconds * 60; ++frame) {
            link.pump(16667, c.messages_a_frame, 900);
            if (frame % 60 == 0 && frame >= kSettleSeconds * 60) {
                sum += brivane_yojimbo_client_get_packet_loss(link.client);
                readings++;
            }
        }
        EXPECT_NEAR(sum / readings, c.loss_percent, c.tolerance);
    }
}

TEST(YojimboHandles, NullHandlesAreReportedAndNeutral) {
    AssertCapture asserts;
    const uint8_t byte = 1;
    EXPECT_EQ(brivane_yojimbo_client_send_message(nullptr, 0, &byte, 1), 0);
    EXPECT_EQ(brivane_yojimbo_client_receive_message(nullptr, 0), nullptr);
    EXPECT_EQ(brivane_yojimbo_client_connection_state(nullptr), 0);
    EXPECT_EQ(brivane_yojimbo_client_get_packet_loss(nullptr), 0.0f);
    EXPECT_EQ(brivane_yojimbo_client_get_server(nullptr), nullptr);
    EXPECT_EQ(brivane_yojimbo_server_send_message(nullptr, 0, 0, &byte, 1), 0);
    EXPECT_EQ(brivane_yojimbo_server_get_rtt(nullptr, 0), 0.0f);
    EXPECT_EQ(brivane_yojimbo_message_get_data(nullptr), nullptr);
    EXPECT_EQ(brivane_yojimbo_message_get_size(nullptr), 0u);
    brivane_yojimbo_client_destroy(nullptr);
    brivane_yojimbo_server_destroy(nullptr);
    ASSERT_EQ(AssertCapture::count(), 11u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "yojimbo_client");
    EXPECT_EQ(AssertCapture::reports()[5].expression, "yojimbo_server");
    EXPECT_EQ(AssertCapture::reports()[7].expression, "yojimbo_message");
}

}  // namespace
