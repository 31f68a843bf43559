// Soak: a client and a server over a link with seeded loss, latency, jitter (so reordering) and
// duplicates, in simulated time. Every reliable message and block arrives once, intact and in
// order; no unreliable message arrives twice; memory returns to where it was.
#include "brivane_log.h"
#include "netcore_test_peers.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

using namespace netcore_test;
using brivane_test::CountingAllocator;

namespace {

using Bytes = std::vector<uint8_t>;

// Simulated time added per Step, so the 600 sending steps cover 6.0 and the drain may take up to
// 60.0 more, ten times as long, before a run is given up.
constexpr double kStep = 0.01;
constexpr int kSendSteps = 600;
constexpr int kMaxDrainSteps = 6000;

// A payload whose first four bytes number it and whose rest follows from the number.
Bytes Numbered(uint32_t number, int size) {
    // Sizes below 4 are raised to 4 so that the number always fits. SendSome asks for sizes from 1
    // up, so a request for 1 byte gives 4.
    Bytes bytes(static_cast<size_t>(size < 4 ? 4 : size));
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first, the order NumberOf reads back: 0x01020304 is stored as 04 03 02 01.
        bytes[size_t(i)] = uint8_t(number >> (8 * i));
    }
    for (size_t i = 4; i < bytes.size(); ++i) {
        // Cut to one byte, so number 1 has 131 + 4 * 17 = 199 at index 4, and number 2 has 330 -
        // 256 = 74 there. Neighbouring payloads therefore differ throughout, and bytes mixed up
        // between messages show in the comparison.
        bytes[i] = uint8_t(number * 131 + i * 17);
    }
    return bytes;
}

// Needs at least four bytes, which Numbered guarantees for what Soak sends.
uint32_t NumberOf(const Bytes& bytes) {
    return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) | (uint32_t(bytes[3]) << 24);
}

// Both lists are in order, of sending and of arrival, so that ExpectExactly can compare them index
// by index.
struct Stream {
    std::vector<Bytes> sent;
    std::vector<Bytes> received;
};

// Members are destroyed in reverse order, so the server and the client go before the config,
// allocator and adapter they were constructed with. Keep those three declared first.
struct Soak {
    TestAdapter adapter;
    DefaultAllocator hook;
    ClientServerConfig config;
    TestClient client;
    TestServer server;
    std::mt19937 random;
    double time = 0.0;
    Stream up;       // client -> server, channel 0
    Stream down;     // server -> client, channel 0
    Stream blocks;   // server -> client, channel 3
    // Index 0 holds the numbers that reached the server, index 1 those that reached the client.
    std::set<uint32_t> unreliableSeen[2];
    int unreliableDuplicates = 0;
    // One counter serves both directions, so a number belongs to a single unreliable message of
    // the run.
    uint32_t unreliableNumber = 0;

    // The generator and the client's simulator start from the same seed and the server's simulator
    // from the next one: 1005, 1005 and 1006 for a loss of 5. Of the two slots started, just slot
    // 1 is connected; slot 0 stays idle as the baseline for the memory check at the end of the
    // test.
    Soak(float loss, uint32_t seed, bool sendDue) : config(Config()), client(hook, config, adapter), server(hook, config, adapter), random(seed) {
        client.sendDue = sendDue;
        server.sendDue = sendDue;
        server.Start(2);
        server.ConnectSlot(1);
        client.Connect();
        for (NetworkSimulator* simulator : {client.GetNetworkSimulator(), server.GetNetworkSimulator()}) {
            simulator->SetSeed(seed++);
            simulator->SetLatency(40.0f);
            simulator->SetJitter(25.0f);
            simulator->SetPacketLoss(loss);
            simulator->SetDuplicates(5.0f);
        }
    }
    static ClientServerConfig Config() {
        ClientServerConfig config = MakeTestConfig();
        config.networkSimulator = true;
        return config;
    }
    void SendSome(int step) {
        // About one step in three sends here. When the channel has no room the message is skipped
        // before it is recorded, so sent lists what was really handed over.
        if (random() % 3 == 0 && client.CanSendMessage(0)) {
            up.sent.push_back(Numbered(uint32_t(up.sent.size()), 1 + int(random() % 1200)));
            client.SendMessage(0, MakeBinary(client.GetMessageFactory(), client.GetAllocator(), up.sent.back().data(), int(up.sent.back().size())));
        }
        if (random() % 3 == 0 && server.CanSendMessage(1, 0)) {
            down.sent.push_back(Numbered(uint32_t(down.sent.size()), 1 + int(random() % 900)));
            server.SendMessage(1, 0, MakeBinary(&server.GetClientConnection(1)->GetMessageFactory(), server.GetAllocator(),
                                                down.sent.back().data(), int(down.sent.back().size())));
        }
        // Steps 0, 150, 300 and 450 of the 600 get here, so one block of each size is sent and the
        // test can expect exactly four. The size of 1 becomes 4 in Numbered.
        if (step % 150 == 0) {
            const int sizes[] = {256 * 1024, 1, 5000, 70000};
            blocks.sent.push_back(Numbered(uint32_t(blocks.sent.size()), sizes[blocks.sent.size() % 4]));
            const Bytes& block = blocks.sent.back();
            Message* message = server.CreateMessage(1, TEST_MESSAGE_BLOCK);
            // The message gets its own buffer, and the copy in blocks.sent stays behind to be
            // compared with what arrives.
            uint8_t* data = server.AllocateBlock(1, int(block.size()));
            memcpy(data, block.data(), block.size());
            server.AttachBlockToMessage(1, message, data, int(block.size()));
            server.SendMessage(1, 3, message);
        }
        // Unreliable both ways, each numbered uniquely.
        const Bytes a = Numbered(unreliableNumber++, 1 + int(random() % 300));
        // The client uses channels 1 and 2 and the server channel 1, which is why Collect empties
        // two unreliable channels on the server and one on the client.
        client.SendMessage(1 + int(random() % 2), MakeBinary(client.GetMessageFactory(), client.GetAllocator(), a.data(), int(a.size())));
        const Bytes b = Numbered(unreliableNumber++, 1 + int(random() % 300));
        server.SendMessage(1, 1, MakeBinary(&server.GetClientConnection(1)->GetMessageFactory(), server.GetAllocator(), b.data(), int(b.size())));
    }
    // Time moves first, then packets are handed over, then messages are read, and sending comes
    // last. What SendPackets produces is therefore delivered in the next Step at the earliest.
    void Step() {
        time += kStep;
        client.AdvanceTime(time);
        server.AdvanceTime(time);
        client.DrainSimulator();
        server.DrainSimulator();
        while (!client.outbox.empty()) {
            // The packet is removed after the call, because its bytes are still owned by the front
            // of the outbox while they are read.
            server.ReceivePacketData(1, client.outbox.front().bytes.data(), int(client.outbox.front().bytes.size()));
            client.outbox.pop_front();
        }
        while (!server.outbox.empty()) {
            client.ReceivePacketData(server.outbox.front().bytes.data(), int(server.outbox.front().bytes.size()));
            server.outbox.pop_front();
        }
        Collect();
        client.SendPackets();
        server.SendPackets();
    }
    void Unreliable(Message* message, int side) {
        // insert reports false in second when the number is already in the set, which makes this
        // the second arrival of the same message.
        if (!unreliableSeen[side].insert(NumberOf(MessageBytes(message))).second) {
            unreliableDuplicates++;
        }
    }
    // Empties the channels in use until they return null. The bytes are taken out before
    // ReleaseMessage, after which the message must not be touched.
    void Collect() {
        while (Message* message = server.ReceiveMessage(1, 0)) {
            up.received.push_back(MessageBytes(message));
            server.ReleaseMessage(1, message);
        }
        for (int channel : {1, 2}) {
            while (Message* message = server.ReceiveMessage(1, channel)) {
                Unreliable(message, 0);
                server.ReleaseMessage(1, message);
            }
        }
        while (Message* message = client.ReceiveMessage(0)) {
            down.received.push_back(MessageBytes(message));
            client.ReleaseMessage(message);
        }
        while (Message* message = client.ReceiveMessage(1)) {
            Unreliable(message, 1);
            client.ReleaseMessage(message);
        }
        while (Message* message = client.ReceiveMessage(3)) {
            blocks.received.push_back(MessageBytes(message));
            client.ReleaseMessage(message);
        }
    }
    bool Done() const {
        // Extra messages also count as done, so a repeated delivery ends the drain and is then
        // caught by the size check in ExpectExactly. Unreliable messages are left out because they
        // may be lost.
        return up.received.size() >= up.sent.size() && down.received.size() >= down.sent.size() &&
               blocks.received.size() >= blocks.sent.size();
    }
};

void ExpectExactly(const Stream& stream, const char* name) {
    EXPECT_EQ(stream.received.size(), stream.sent.size()) << name;
    size_t mismatches = 0;
    // Stops at the shorter list. If 0, 1, 2 were sent and 0, 2 arrived, the sizes differ and index
    // 1 counts as one mismatch.
    for (size_t i = 0; i < stream.received.size() && i < stream.sent.size(); ++i) {
        mismatches += stream.received[i] == stream.sent[i] ? 0 : 1;
    }
    EXPECT_EQ(mismatches, 0u) << name;
}

}  // namespace

// Both ways of sending: a packet per call, and what is due in packets of one datagram each.
TEST(NetSoak, EverythingReliableArrivesOnceInOrderAndMemoryReturns) {
    struct Run {
        bool sendDue;
        float loss;
    };
    std::vector<Run> runs;
    for (const bool sendDue : {false, true}) {
        for (const float loss : {0.0f, 1.0f, 5.0f, 20.0f}) {
            runs.push_back(Run{sendDue, loss});
        }
    }
    for (const Run& run : runs) {
        const bool sendDue = run.sendDue;
        const float loss = run.loss;
        SCOPED_TRACE("loss " + std::to_string(loss) + (sendDue ? ", due packets" : ", a packet per call"));
        brivane_test::LogCapture log;
        CountingAllocator counting;
        {
            // The inner block destroys the client and server before the live counts are checked
            // below. Seeds depend on the loss alone, so both ways of sending start from the same
            // ones.
            Soak soak(loss, 1000 + uint32_t(loss), sendDue);
            for (int step = 0; step < kSendSteps; ++step) {
                soak.SendSome(step);
                soak.Step();
            }
            int drainSteps = 0;
            // Nothing new is sent while draining. Reaching the limit is not reported here; the
            // comparisons that follow fail instead.
            for (; drainSteps < kMaxDrainSteps && !soak.Done(); ++drainSteps) {
                soak.Step();
            }
            RecordProperty("drain_steps_" + std::to_string(int(loss)) + (sendDue ? "_due" : ""), drainSteps);
            ExpectExactly(soak.up, "client to server");
            ExpectExactly(soak.down, "server to client");
            ExpectExactly(soak.blocks, "blocks");
            EXPECT_EQ(soak.blocks.sent.size(), 4u);
            EXPECT_EQ(soak.unreliableDuplicates, 0);
            // Without any arrivals the check for duplicates above would prove nothing.
            EXPECT_GT(soak.unreliableSeen[0].size() + soak.unreliableSeen[1].size(), 0u);

            // Disconnecting gives back the client's connection and the server slot's contents.
            const uint64_t withConnection = CountingAllocator::live_bytes();
            // Both allocators are looked up while slot 1 is still connected. Slot 0 never held a
            // client, so its bytes in use show what an empty slot costs.
            ArenaAllocator* slot = static_cast<ArenaAllocator*>(soak.server.GetClientAllocator(1));
            ArenaAllocator* idle = static_cast<ArenaAllocator*>(soak.server.GetClientAllocator(0));
            soak.client.Disconnect();
            soak.server.DisconnectClient(1);
            EXPECT_GE(withConnection - CountingAllocator::live_bytes(), uint64_t(soak.config.clientMemory));
            EXPECT_EQ(slot->GetBytesInUse(), idle->GetBytesInUse());
        }
        // Duplicated fragments are reported through the log, whose text buffer lives on.
        brivane_log_shutdown();
        EXPECT_EQ(CountingAllocator::live_blocks(), 0u);
        EXPECT_EQ(CountingAllocator::live_bytes(), 0u);
    }
}
