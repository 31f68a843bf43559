// Channels, connections and the client and server bases, between a client and a server slot over
// an in-memory link.
#include "netcore_test_peers.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace netcore_test;
using brivane_test::CountingAllocator;
using brivane_test::LogCapture;

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes depend on the seed as well as the index, so payloads with different seeds differ and a
// mix-up or a shifted copy shows. The values wrap modulo 256: Payload(3, 10) is 310, 317, 324,
// stored as 54, 61, 68.
Bytes Payload(int n, int seed) {
    Bytes payload(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        payload[size_t(i)] = uint8_t(seed * 31 + i * 7);
    }
    return payload;
}

// A client and a server with one connected slot, joined by their outboxes instead of sockets.
// Nothing moves until a test calls Step, or takes packets out of an outbox by hand. The adapter is
// declared before the two peers that are built with it, so it is destroyed after them.
struct Link {
    TestAdapter adapter;
    ClientServerConfig config;
    TestClient client;
    TestServer server;
    // The one clock both peers are given. It starts at 0, and tests that bypass Step add to it by
    // hand and pass it on themselves.
    double time = 0.0;
    // Return true to drop the n-th packet in that direction.
    std::function<bool(int)> dropUp;
    std::function<bool(int)> dropDown;
    // These counts number the packets from 0 for the drop functions. They advance only while a
    // drop function is set, because the test for an empty function comes first in the condition.
    int up = 0;
    int down = 0;

    // Puts both ends directly into the connected state, with no handshake. The server has to be
    // started before its slot can be connected. Both peers get the same configuration, which the
    // packet format depends on.
    explicit Link(const ClientServerConfig& c = MakeTestConfig(), Allocator& allocator = GetDefaultAllocator())
        : config(c), client(allocator, c, adapter), server(allocator, c, adapter) {
        server.Start(1);
        server.ConnectSlot(0);
        client.Connect();
    }
    // The message comes from the client's own factory and allocator. The result is that of
    // SendMessage, so false means that the channel refused the message.
    bool ClientSend(int channel, const Bytes& payload) {
        return client.SendMessage(channel, MakeBinary(client.GetMessageFactory(), client.GetAllocator(), payload.data(), int(payload.size())));
    }
    // Slot messages must come from the factory of that slot's connection, which is looked up anew
    // for each send because the connection may have been reset in between.
    bool ServerSend(int channel, const Bytes& payload) {
        return server.SendMessage(0, channel, MakeBinary(server.GetClientConnection(0) ? &server.GetClientConnection(0)->GetMessageFactory() : nullptr,
                                                         server.GetAllocator(), payload.data(), int(payload.size())));
    }
    // The block is allocated for the same slot as the message, filled, and attached before the
    // send; a block message without its block does not serialize. Channel 3 is the one these tests
    // use for blocks.
    bool ServerSendBlock(const Bytes& payload) {
        Message* message = server.CreateMessage(0, TEST_MESSAGE_BLOCK);
        uint8_t* block = server.AllocateBlock(0, int(payload.size()));
        memcpy(block, payload.data(), payload.size());
        server.AttachBlockToMessage(0, message, block, int(payload.size()));
        return server.SendMessage(0, 3, message);
    }
    // One round trip in a fixed order. Both clocks move first, then the client's packets reach the
    // server before the server sends, so the server's packet can already acknowledge them. A
    // message and its acknowledgement can thus both cross within one step. Packets left in an
    // outbox by an earlier SendPackets call are delivered here too.
    void Step(double dt = 0.01) {
        time += dt;
        client.AdvanceTime(time);
        server.AdvanceTime(time);
        client.SendPackets();
        while (!client.outbox.empty()) {
            // The packet is moved out before its queue entry goes, so its bytes stay valid during
            // delivery. A dropped packet leaves the queue in the same way and is simply not handed
            // over.
            Packet packet = std::move(client.outbox.front());
            client.outbox.pop_front();
            if (!(dropUp && dropUp(up++))) {
                server.ReceivePacketData(0, packet.bytes.data(), int(packet.bytes.size()));
            }
        }
        server.SendPackets();
        while (!server.outbox.empty()) {
            Packet packet = std::move(server.outbox.front());
            server.outbox.pop_front();
            if (!(dropDown && dropDown(down++))) {
                client.ReceivePacketData(packet.bytes.data(), int(packet.bytes.size()));
            }
        }
    }
    // Takes messages until the channel returns null. The bytes are copied out before the message
    // is released, so the result does not depend on the connection's memory.
    std::vector<Bytes> DrainServer(int channel) {
        std::vector<Bytes> received;
        while (Message* message = server.ReceiveMessage(0, channel)) {
            received.push_back(MessageBytes(message));
            server.ReleaseMessage(0, message);
        }
        return received;
    }
    // The client's counterpart of DrainServer, with the same order of copy and release.
    std::vector<Bytes> DrainClient(int channel) {
        std::vector<Bytes> received;
        while (Message* message = client.ReceiveMessage(channel)) {
            received.push_back(MessageBytes(message));
            client.ReleaseMessage(message);
        }
        return received;
    }
};

// A connection packet with one entry, written by hand: what a hostile or broken peer may send.
Bytes HandMadePacket(const ClientServerConfig& config, uint16_t sequence, ChannelPacketData& entry, MessageFactory& factory) {
    Bytes payload(8192);
    WriteStream stream(GetDefaultAllocator(), payload.data(), int(payload.size()));
    // The payload starts with the number of entries, written in the range 0 to 4. A reader must
    // use the same range, since it decides how many bits the number takes.
    int count = 1;
    EXPECT_TRUE(stream.SerializeInteger(count, 0, 4));
    EXPECT_TRUE(entry.Serialize(stream, factory, ChannelLayout{config.channel, config.numChannels, TEST_NUM_MESSAGE_TYPES}));
    EXPECT_TRUE(stream.SerializeCheck());
    // Bits still held back by the stream have to reach the buffer before the payload is cut to the
    // bytes processed and copied.
    stream.Flush();
    payload.resize(size_t(stream.GetBytesProcessed()));
    uint8_t header[kMaxPacketHeaderBytes];
    // No acknowledgement bits are set, so the header acknowledges nothing and the receiver's
    // reaction comes from the entry alone.
    const int n = WritePacketHeader(header, sequence, 65535, 0);
    Bytes packet(header, header + n);
    packet.insert(packet.end(), payload.begin(), payload.end());
    // The entry's messages go back to the caller's factory while it still exists; the check after
    // this proves that none is left over.
    entry.Release(factory);
    EXPECT_EQ(factory.GetNumLiveMessages(), 0);
    return packet;
}

// Builds a packet with one message under a chosen id. A binary message gets one byte of data, and
// any other type becomes a block message with no block attached, which is the malformed case. The
// packet sequence is 0, so it suits a connection that has not received anything yet.
Bytes MessageEntryPacket(const ClientServerConfig& config, int channel, uint16_t id, int messageType) {
    TestMessageFactory factory(GetDefaultAllocator());
    const uint8_t byte = 1;
    Message* message = messageType == TEST_MESSAGE_BINARY ? MakeBinary(&factory, GetDefaultAllocator(), &byte, 1)
                                                          : factory.CreateMessage(TEST_MESSAGE_BLOCK);
    message->SetId(id);
    ChannelPacketData entry;
    entry.channelIndex = channel;
    entry.numMessages = 1;
    // Points at a local variable, which is enough because the entry is written out and released
    // before this function returns.
    entry.messages = &message;
    return HandMadePacket(config, 0, entry, factory);
}

// Builds a packet with one block fragment for channel 3. The fields are written as given, without
// a check that id, count and size agree, so that tests can make them contradict each other. The
// packet sequence is a parameter because a second packet under the same sequence would be dropped
// as a duplicate.
Bytes FragmentEntryPacket(const ClientServerConfig& config, uint16_t sequence, uint16_t id, int fragmentId, int count, int size) {
    Bytes data(static_cast<size_t>(size), 0x77);
    TestMessageFactory factory(GetDefaultAllocator());
    ChannelPacketData entry;
    entry.channelIndex = 3;
    entry.blockMessage = true;
    entry.messageId = id;
    entry.fragmentId = uint16_t(fragmentId);
    entry.numFragments = uint16_t(count);
    entry.fragmentSize = uint16_t(size);
    entry.fragmentData = data.data();
    // Fragment 0 also carries the block message itself; the other fragments carry data alone.
    if (fragmentId == 0) {
        entry.block = static_cast<BlockMessage*>(factory.CreateMessage(TEST_MESSAGE_BLOCK));
    }
    return HandMadePacket(config, sequence, entry, factory);
}

}  // namespace

TEST(NetChannel, ReliableOrderedArrivesOnceInOrderDespiteLoss) {
    Link link;
    // About one packet in eight lost each way, drawn at random (seeded).
    std::mt19937 random(5);
    link.dropUp = [&random](int) { return random() % 8 == 0; };
    link.dropDown = [&random](int) { return random() % 8 == 0; };
    std::vector<Bytes> sent;
    for (int i = 0; i < 300; ++i) {
        // Sizes run through 1 to 700 bytes: message 0 has 1 byte, message 1 has 38, and message 19
        // has 4, since 703 % 700 is 3. The 300 messages stay below the 1024 that the queue holds,
        // so no send is refused.
        sent.push_back(Payload(1 + (i * 37) % 700, i));
        ASSERT_TRUE(link.ClientSend(0, sent.back()));
    }
    std::vector<Bytes> received;
    // Ends as soon as everything has arrived. The limit of 400 steps, 4 seconds of link time,
    // turns a stalled channel into a failed comparison instead of an endless loop.
    for (int step = 0; step < 400 && received.size() < sent.size(); ++step) {
        link.Step();
        for (Bytes& bytes : link.DrainServer(0)) {
            received.push_back(std::move(bytes));
        }
    }
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    // Fifty more steps give late duplicates a chance to show up, and let the last acknowledgements
    // come back so that the client's queue empties.
    for (int step = 0; step < 50; ++step) {
        link.Step();
    }
    EXPECT_TRUE(link.DrainServer(0).empty());
    EXPECT_FALSE(link.client.HasMessagesToSend(0));
}

TEST(NetChannel, UnackedMessagesGoAgainAfterTheResendTime) {
    Link link;
    link.dropUp = [](int n) { return n == 0; };
    ASSERT_TRUE(link.ClientSend(0, {1, 2, 3}));
    // Moves only the client's clock, makes one packet and throws it away, so the message is never
    // acknowledged. A packet of more than 13 bytes counts as carrying the message. The bytes are
    // copied before the outbox is cleared.
    const auto carried = [&](double dt) {
        link.time += dt;
        link.client.AdvanceTime(link.time);
        link.client.SendPackets();
        const Bytes packet = link.client.outbox.back().bytes;
        link.client.outbox.clear();
        return packet.size() > 13;
    };
    // The calls add up to 0, 0.05, 0.099 and 0.101 seconds since the first send, on either side of
    // the 0.1 second resend time. Packets sent in between without the message must not restart
    // that wait.
    EXPECT_TRUE(carried(0.0));     // first send, lost
    EXPECT_FALSE(carried(0.05));   // too early
    EXPECT_FALSE(carried(0.049));  // 0.099 s after
    EXPECT_TRUE(carried(0.002));   // 0.101 s after
}

TEST(NetChannel, UnreliableMessagesArriveAtMostOnce) {
    Link link;
    ASSERT_TRUE(link.ClientSend(1, {9, 9}));
    link.client.SendPackets();
    ASSERT_EQ(link.client.outbox.size(), 1u);
    const Bytes packet = link.client.outbox.front().bytes;
    link.client.outbox.clear();
    // The same packet, with the same sequence, is delivered three times, and the message may come
    // out once.
    for (int i = 0; i < 3; ++i) {
        link.server.ReceivePacketData(0, packet.data(), int(packet.size()));
    }
    EXPECT_EQ(link.DrainServer(1).size(), 1u);
    // Lost messages are not sent again.
    ASSERT_TRUE(link.ClientSend(2, {7}));
    // The one step that should carry the message loses everything. The link is then open for 30
    // steps, so anything sent again would arrive and fail the check.
    link.dropUp = [](int) { return true; };
    link.Step();
    link.dropUp = nullptr;
    for (int i = 0; i < 30; ++i) {
        link.Step();
    }
    EXPECT_TRUE(link.DrainServer(2).empty());
}

TEST(NetChannel, LargestBlockArrivesIntactOneFragmentPerPacket) {
    Link link;
    std::mt19937 random(11);
    // Only packets towards the client are lost here, so fragments go missing while the
    // acknowledgements get through.
    link.dropDown = [&random](int) { return random() % 5 == 0; };
    // 256 KiB in fragments of 1024 bytes is 256 fragments. Lost ones must be sent again before the
    // block is complete.
    const Bytes block = Payload(256 * 1024, 3);
    ASSERT_TRUE(link.ServerSendBlock(block));
    ASSERT_TRUE(link.ServerSend(0, {1}));  // after the block on another channel
    std::vector<Bytes> received;
    int steps = 0;
    while (received.empty() && steps++ < 2000) {
        link.Step(0.02);
        for (const Packet& packet : link.server.outbox) {
            EXPECT_LE(packet.bytes.size(), 1038u);
        }
        received = link.DrainClient(3);
    }
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], block);
    EXPECT_EQ(link.DrainClient(0).size(), 1u);
}

TEST(NetChannel, MessagesThatCanNeverFitAreRefusedWhenSent) {
    struct Case {
        int channel;
        int bytes;
        bool accepted;
    };
    // The cases sit on both sides of the limit. With a packet payload of at most 8192 bytes, 8175
    // is the largest binary message that still leaves room for what is written around it; one byte
    // more is refused on the spot.
    const Case cases[] = {{0, 8175, true}, {0, 8176, false}, {1, 8175, true}, {1, 8192, false}, {2, 8176, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channel) + ":" + std::to_string(c.bytes));
        // Each case has its own log capture and its own link, so the expected counts hold per case
        // and no refused message affects the next one.
        LogCapture log;
        Link link;
        EXPECT_EQ(link.ClientSend(c.channel, Payload(c.bytes, 1)), c.accepted);
        EXPECT_EQ(LogCapture::count_containing("can never fit in a packet"), c.accepted ? 0 : 1);
        if (c.accepted) {
            // One step is enough, because an accepted message fits into a single packet.
            link.Step();
            EXPECT_EQ(link.DrainServer(c.channel).size(), 1u);
        }
        // A refused message must not stay in the queue, where it could never be sent. For an
        // accepted message this line asks nothing.
        EXPECT_FALSE(link.client.HasMessagesToSend(c.channel) && !c.accepted);
    }
}

TEST(NetChannel, BlocksAboveTheLargestAreRefused) {
    struct Case {
        int maxBlockSize;
        int bytes;
        bool accepted;
    };
    // The limit is the configured size rounded down to whole fragments of 1024 bytes. 262144 is
    // exactly 256 fragments and stays as it is, while 1000000 holds 976 whole fragments, so 999424
    // bytes pass and 999425 do not.
    for (const Case& c : {Case{262144, 262144, true}, Case{262144, 262145, false}, Case{1000000, 999424, true},
                          Case{1000000, 999425, false}}) {
        LogCapture log;
        Link link(MakeTestConfig(c.maxBlockSize));
        EXPECT_EQ(link.ServerSendBlock(Payload(c.bytes, 2)), c.accepted) << c.bytes;
        EXPECT_EQ(LogCapture::count_containing("is larger than the largest block"), c.accepted ? 0 : 1);
    }
}

TEST(NetChannel, SendQueueHoldsAtMost1024Unacked) {
    Link link;
    // No step runs while the queue fills, so nothing is acknowledged and each message keeps its
    // place. The byte wraps after 255, which does not matter because the test counts messages
    // without comparing them.
    for (int i = 0; i < 1024; ++i) {
        ASSERT_TRUE(link.client.CanSendMessage(0));
        ASSERT_TRUE(link.ClientSend(0, {uint8_t(i)}));
    }
    EXPECT_FALSE(link.client.CanSendMessage(0));
    // The limit applies per channel: a full channel 0 leaves channel 1 open.
    EXPECT_TRUE(link.client.CanSendMessage(1));
    size_t received = 0;
    // Delivery brings acknowledgements back, and these free the places in the queue, so sending is
    // possible again afterwards.
    for (int i = 0; i < 20; ++i) {
        link.Step();
        received += link.DrainServer(0).size();
    }
    EXPECT_TRUE(link.client.CanSendMessage(0));
    EXPECT_EQ(received, 1024u);
}

TEST(NetChannel, HostileEntriesEndTheConnection) {
    // The packets are written with the same configuration that Link uses by default; otherwise the
    // channel layout might differ and they could fail for another reason.
    const ClientServerConfig config = MakeTestConfig();
    struct Case {
        const char* name;
        Bytes packet;
        const char* channelError;
    };
    // A fresh channel expects id 0. Id 1024 is therefore the first one outside a window of 1024
    // messages, and block id 1 is ahead of the block still awaited. The short fragment is number 0
    // of 2, and just the last one may have fewer than 1024 bytes.
    const Case cases[] = {
        {"message id 1024 past the next expected", MessageEntryPacket(config, 0, 1024, TEST_MESSAGE_BINARY),
         "channel went into error state: desync\n"},
        {"block message without its block", MessageEntryPacket(config, 0, 0, TEST_MESSAGE_BLOCK),
         "channel went into error state: failed to serialize\n"},
        {"fragment of a later block", FragmentEntryPacket(config, 0, 1, 0, 2, 1024), "channel went into error state: desync\n"},
        {"short fragment that is not the last", FragmentEntryPacket(config, 0, 0, 0, 2, 100),
         "channel went into error state: failed to serialize\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Link link;
        // The packet goes straight to the server, past the client. Receiving it puts the channel
        // into its error state at once.
        link.server.ReceivePacketData(0, c.packet.data(), int(c.packet.size()));
        EXPECT_EQ(LogCapture::count(c.channelError), 1);
        // The connection is not torn down during receipt. The next AdvanceTime finds the error,
        // logs it and disconnects the slot, so this call has to come before the checks below.
        link.server.AdvanceTime(0.01);
        EXPECT_EQ(LogCapture::count("client 0 connection is in error state. disconnecting client\n"), 1);
        EXPECT_EQ(link.server.disconnected, std::vector<int>{0});
        // The same packet at the client ends the client's connection silently.
        link.client.ReceivePacketData(c.packet.data(), int(c.packet.size()));
        link.client.AdvanceTime(0.01);
        EXPECT_TRUE(link.client.IsDisconnected());
        EXPECT_EQ(link.client.GetConnection(), nullptr);
    }
}

TEST(NetChannel, FragmentCountMismatchWithinOneBlockEndsTheConnection) {
    LogCapture log;
    Link link;
    const ClientServerConfig& config = link.config;
    // The first fragment to arrive is number 1 of 3, which fixes the count for block 0. The next
    // claims a count of 2 for the same block. Their packet sequences 0 and 1 differ, so the second
    // one gets as far as the channel.
    const Bytes first = FragmentEntryPacket(config, 0, 0, 1, 3, 1024);
    const Bytes second = FragmentEntryPacket(config, 1, 0, 0, 2, 1024);
    link.client.ReceivePacketData(first.data(), int(first.size()));
    link.client.ReceivePacketData(second.data(), int(second.size()));
    EXPECT_EQ(LogCapture::count("channel went into error state: failed to serialize\n"), 1);
}

TEST(NetChannel, ANextBlockIsTakenWhileTheFirstWaitsUndelivered) {
    Link link;
    // Both blocks need three fragments: 3000 bytes are 1024, 1024 and 952, and 2500 bytes are
    // 1024, 1024 and 452.
    const Bytes a = Payload(3000, 1);
    const Bytes b = Payload(2500, 2);
    ASSERT_TRUE(link.ServerSendBlock(a));
    ASSERT_TRUE(link.ServerSendBlock(b));
    // The client does not drain channel 3 until both blocks are in.
    for (int step = 0; step < 50 && link.server.HasMessagesToSend(0, 3); ++step) {
        link.Step();
    }
    // If the client held back the second block until the first was drained, the server would still
    // have it queued when the 50 steps run out. The drain after this also checks the order.
    EXPECT_FALSE(link.server.HasMessagesToSend(0, 3));
    EXPECT_EQ(link.DrainClient(3), (std::vector<Bytes>{a, b}));
}

TEST(NetChannel, PacketsNeverExceedTheLargestPayload) {
    LogCapture log;
    Link link;
    for (int i = 0; i < 40; ++i) {
        // Sizes go from 700 to 6550 bytes, so each message fits alone but several together soon
        // exceed a packet. Channels 0, 1 and 2 take turns.
        ASSERT_TRUE(link.ClientSend(i % 3, Payload(700 + i * 150, i)));
    }
    int packets = 0;
    for (int step = 0; step < 40; ++step) {
        // Steps of 0.2 seconds are longer than the resend time, and no packet is delivered.
        // Unacknowledged reliable messages are therefore due in each round, with about 50 KB on
        // channel 0 alone competing for one packet.
        link.time += 0.2;
        link.client.AdvanceTime(link.time);
        link.client.SendPackets();
        packets++;
        link.client.outbox.clear();
    }
    EXPECT_EQ(LogCapture::count_containing("packet too large to send"), 0);
    EXPECT_GT(packets, 0);
}

TEST(NetBase, StatisticsAndMemoryOfAClientConnection) {
    CountingAllocator counting;
    const uint64_t before = CountingAllocator::live_blocks();
    {
        // The inner scope destroys the link and its allocator before live blocks are compared with
        // the count taken at the start.
        DefaultAllocator hook;
        Link link(MakeTestConfig(), hook);
        NetworkInfo info;
        for (int i = 0; i < 100; ++i) {
            link.ClientSend(0, Payload(100, i));
            link.ServerSend(1, Payload(200, i));
            link.Step(0.016);
            link.DrainServer(0);
            link.DrainClient(1);
        }
        link.client.GetNetworkInfo(info);
        EXPECT_GT(info.numPacketsAcked, 90u);
        EXPECT_GT(info.sentBandwidth, 0.0f);
        EXPECT_GT(info.receivedBandwidth, 0.0f);
        // The client sends exactly one packet per step. The bound for acknowledged packets is
        // looser.
        EXPECT_EQ(info.numPacketsSent, 100u);
        link.client.Disconnect();
        // After a disconnect the figures are zero; the old connection's values must not linger.
        link.client.GetNetworkInfo(info);
        EXPECT_EQ(info.RTT, 0.0f);
        EXPECT_EQ(info.numPacketsSent, 0u);
        // The server slot's arena is back where it was after a reset.
        Allocator* arena = link.server.GetClientAllocator(0);
        link.server.DisconnectClient(0);
        // The reference is taken after a first reset and not before the first connection. A second
        // session on the same slot has to return to it, so anything that leaks per session would
        // raise the number.
        const size_t afterReset = static_cast<ArenaAllocator*>(arena)->GetBytesInUse();
        link.server.ConnectSlot(0);
        link.client.Connect();
        for (int i = 0; i < 20; ++i) {
            link.ClientSend(0, Payload(100, i));
            link.Step();
        }
        link.server.DisconnectClient(0);
        EXPECT_EQ(static_cast<ArenaAllocator*>(arena)->GetBytesInUse(), afterReset);
    }
    EXPECT_EQ(CountingAllocator::live_blocks(), before);
}

TEST(NetBase, ASlotInErrorThatIsNotConnectedIsResetOnce) {
    LogCapture log;
    Link link;
    // The slot is disconnected first, so the bad packet puts a connection into error that has no
    // client to lose.
    link.server.DisconnectClient(0);
    const Bytes bad = {0x3E, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x07};
    link.server.ReceivePacketData(0, bad.data(), int(bad.size()));
    // The first step reports and resets the slot. If the reset left the error in place, the later
    // steps would log the line again.
    for (int i = 0; i < 3; ++i) {
        link.Step();
    }
    EXPECT_EQ(LogCapture::count("client 0 connection is in error state. disconnecting client\n"), 1);
    EXPECT_EQ(link.server.GetClientConnection(0)->GetErrorLevel(), CONNECTION_ERROR_NONE);
}

// One SendDuePackets call: regular packets of at most one datagram, unless a message needs more;
// then only its packet is fragmented, and the small messages after it fill its last fragment.
TEST(NetBase, DuePacketsAreOneDatagramEachUnlessAMessageNeedsMore) {
    struct Case {
        const char* name;
        std::vector<int> sizes;
        int fragmentedPackets;
    };
    const Case cases[] = {
        {"small messages", std::vector<int>(100, 64), 0},
        {"one message above a datagram", [] {
             // Small messages stand both before and after the large one, which shows that those
             // before it travel in order and those after it fill up its last fragment.
             std::vector<int> sizes(5, 64);
             sizes.push_back(1500);
             sizes.insert(sizes.end(), 40, 64);
             return sizes;
         }(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        link.client.sendDue = true;
        link.server.sendDue = true;
        std::vector<Bytes> sent;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            sent.push_back(Payload(c.sizes[i], int(i)));
            ASSERT_TRUE(link.ClientSend(0, sent.back()));
        }
        // One call with the clock at 0, and the outbox is examined before anything is delivered.
        // The first Step further down then hands over these same packets.
        link.client.SendPackets();
        size_t total = 0;
        int fragmented = 0;
        size_t lastFragment = 0;
        for (const Packet& packet : link.client.outbox) {
            total += packet.bytes.size();
            // The lowest bit of the first byte marks a fragment; byte 3 is the fragment id and
            // byte 4 the count less one. Counting fragments with id 0 therefore counts fragmented
            // packets, and equal bytes 3 and 4 mark the last fragment.
            if (packet.bytes[0] & 1) {
                fragmented += packet.bytes[3] == 0 ? 1 : 0;
                lastFragment = packet.bytes[3] == packet.bytes[4] ? packet.bytes.size() - kFragmentHeaderBytes : lastFragment;
            } else {
                EXPECT_LE(packet.bytes.size(), size_t(1024 + kMaxPacketHeaderBytes));
            }
        }
        EXPECT_GT(link.client.outbox.size(), 1u);
        EXPECT_LE(total, size_t(8192 + 8 * (kMaxPacketHeaderBytes + kFragmentHeaderBytes)));
        EXPECT_EQ(fragmented, c.fragmentedPackets);
        if (fragmented > 0) {
            // 1500 bytes alone would leave roughly 476 for the second fragment, and with the five
            // messages before them roughly 796. More than 900 means that later messages were
            // added.
            EXPECT_GT(lastFragment, 900u);
        }
        std::vector<Bytes> received;
        for (int step = 0; step < 20 && received.size() < sent.size(); ++step) {
            link.Step();
            for (Bytes& bytes : link.DrainServer(0)) {
                received.push_back(std::move(bytes));
            }
        }
        EXPECT_EQ(received, sent);
    }
}

// With nothing due, SendDuePackets sends a packet only when it carries something: the first one,
// an acknowledgement the peer waits for, or one after kIdlePacketInterval.
TEST(NetBase, DuePacketsWithNothingDue) {
    Link link;
    link.client.sendDue = true;
    link.server.sendDue = true;
    // Clears the outbox before sending, not after, so the new packet stays there for toServer to
    // deliver.
    const auto sends = [](auto& peer) {
        peer.outbox.clear();
        peer.SendPackets();
        return peer.outbox.size();
    };
    const auto toServer = [&link] {
        ASSERT_FALSE(link.client.outbox.empty());
        const Bytes& packet = link.client.outbox.back().bytes;
        link.server.ReceivePacketData(0, packet.data(), int(packet.size()));
    };
    EXPECT_EQ(sends(link.server), 1u);  // nothing went out yet
    EXPECT_EQ(sends(link.server), 0u);
    // Acknowledgements alone ask for no answer; messages do.
    EXPECT_EQ(sends(link.client), 1u);
    toServer();
    EXPECT_EQ(sends(link.server), 0u);
    EXPECT_EQ(sends(link.client), 0u);
    // The message makes the server owe an acknowledgement. It sends that once, and the call after
    // it finds nothing due again.
    ASSERT_TRUE(link.ClientSend(1, {1, 2, 3}));
    EXPECT_EQ(sends(link.client), 1u);
    toServer();
    EXPECT_EQ(sends(link.server), 1u);
    EXPECT_EQ(sends(link.server), 0u);
    // A caller ticking at the interval or slower sends on every call.
    link.time += kIdlePacketInterval;
    link.client.AdvanceTime(link.time);
    EXPECT_EQ(sends(link.client), 1u);
}

TEST(NetBase, PacketsGoThroughTheSimulatorWhenItIsActive) {
    ClientServerConfig config = MakeTestConfig();
    config.networkSimulator = true;
    Link link(config);
    NetworkSimulator* simulator = link.client.GetNetworkSimulator();
    ASSERT_NE(simulator, nullptr);
    ASSERT_NE(link.server.GetNetworkSimulator(), nullptr);
    // The latency is in milliseconds while AdvanceTime takes seconds, so the packet is due at 0.1.
    simulator->SetLatency(100.0f);
    link.client.SendPackets();
    EXPECT_TRUE(link.client.outbox.empty());
    link.client.AdvanceTime(0.1);
    // Time alone does not put the packet into the outbox; draining the simulator does.
    link.client.DrainSimulator();
    EXPECT_EQ(link.client.outbox.size(), 1u);
    // Each connection gets a fresh simulator.
    link.client.Connect();
    // The simulator is fetched again after Connect, because the earlier pointer belongs to the
    // previous connection. The latency set on that one must not carry over.
    EXPECT_FALSE(link.client.GetNetworkSimulator()->IsActive());
}

TEST(NetChannel, ALostPacketIsResentOnceLaterPacketsAreAcked) {
    Link link;
    link.dropUp = [](int n) { return n == 0; };
    ASSERT_TRUE(link.ClientSend(0, {4, 2}));
    double arrived = -1.0;
    for (int step = 0; step < 50 && arrived < 0.0; ++step) {
        // Steps of 1 millisecond keep the whole exchange far below the resend time, so a timer
        // cannot be what brings the message back.
        link.Step(0.001);
        if (!link.DrainServer(0).empty()) {
            arrived = link.time;
        }
    }
    // Well before the 0.1 s resend time: packets 1 to 3 were acked while packet 0 was not.
    EXPECT_GT(arrived, 0.0);
    EXPECT_LT(arrived, 0.01);
}

// The first acknowledgement after 40 packets names only the newest 32, so packet 0 lies beyond its
// mask; the older packets it acknowledges still reveal the loss, and the message goes at once.
TEST(NetChannel, ALossRevealedByAFarAckIsResentAtOnce) {
    Link link;
    // The clock stands still, so nothing is resent and packet i carries message i alone.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(link.ClientSend(0, Payload(10, i)));
        link.client.SendPackets();
    }
    link.client.outbox.pop_front();  // lost
    Deliver(link.client, link.server, 0);
    // 39 messages have arrived, but the channel is ordered and holds them all back until message 0
    // is there.
    EXPECT_TRUE(link.DrainServer(0).empty());
    // This header acknowledges 39 and, with its 32 bits, the sequences down to 8. Packets 0 to 7
    // are not named.
    link.server.SendPackets();
    Deliver(link.server, link.client);
    link.client.SendPackets();
    Deliver(link.client, link.server, 0);
    EXPECT_EQ(link.DrainServer(0).size(), 40u);
}
