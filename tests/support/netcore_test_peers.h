// Test peers for the connection library: a binary message and factory shaped like the adapter's,
// a client and a server base whose packets go through an in-memory link, and the four-channel
// configuration the adapter builds. Shared by unit tests, the fuzz target and the benchmark.
#ifndef BRIVANE_NETCORE_TEST_PEERS_H
#define BRIVANE_NETCORE_TEST_PEERS_H

#include "netcore/netcore_base.h"

#include <string.h>

#include <deque>
#include <vector>

namespace netcore_test {

using namespace brivane_net;

// The last entry is the number of types, which the factory passes to its base; a new type goes
// before it and needs a branch in CreateMessageInternal.
enum { TEST_MESSAGE_BINARY = 0, TEST_MESSAGE_BLOCK = 1, TEST_NUM_MESSAGE_TYPES = 2 };

// A byte payload: its length in 32 bits (above 0), then the bytes, aligned.
class TestBinaryMessage : public Message {
public:
    // The allocator m_data came from, and the mark that this message owns it: while it is null the
    // destructor frees nothing.
    Allocator* m_allocator = nullptr;
    uint8_t* m_data = nullptr;
    uint32_t m_sizeInBytes = 0;

    ~TestBinaryMessage() override {
        if (m_allocator) {
            BRIVANE_NET_FREE(*m_allocator, m_data);
            m_data = nullptr;
        }
    }

    template <typename Stream>
    bool Serialize(Stream& stream) {
        if constexpr (Stream::IsWriting) {
            if (!m_data || m_sizeInBytes == 0) {
                return false;
            }
        }
        // A local copy, so that a length read from the stream reaches m_sizeInBytes only after it
        // has been checked.
        uint32_t size = m_sizeInBytes;
        if (!stream.SerializeBits(size, 32)) {
            return false;
        }
        if constexpr (Stream::IsReading) {
            // Data already present means the message was filled before; reading again would lose
            // that buffer.
            if (size == 0 || m_data) {
                return false;
            }
            // The length is compared with what is left in the packet before anything is allocated:
            // a claim of 1000 bytes needs 8000 bits and fails with 800 left. The 64-bit product
            // matters, since 0x20000000 * 8 would wrap to 0 in 32 bits.
            if (!stream.SerializeAlign() || stream.GetBitsRemaining() < int64_t(size) * 8) {
                return false;
            }
            m_sizeInBytes = size;
            m_allocator = &stream.GetAllocator();
            m_data = static_cast<uint8_t*>(BRIVANE_NET_ALLOCATE(*m_allocator, size));
            if (!m_data) {
                return false;
            }
        } else {
            // Matches the reader's alignment, so that both sides find the bytes at the same bit
            // position.
            if (!stream.SerializeAlign()) {
                return false;
            }
        }
        return stream.SerializeBytes(m_data, int(m_sizeInBytes));
    }
    BRIVANE_NET_VIRTUAL_SERIALIZE_FUNCTIONS()
};

// Adds no fields: its payload is the base's block, which MessageBytes reads.
class TestBlockMessage : public BlockMessage {};

class TestMessageFactory : public MessageFactory {
public:
    explicit TestMessageFactory(Allocator& allocator) : MessageFactory(allocator, TEST_NUM_MESSAGE_TYPES) {}

protected:
    // An unknown type or a failed allocation gives null, and only a real message gets its type
    // set.
    Message* CreateMessageInternal(int type) override {
        Message* message = nullptr;
        if (type == TEST_MESSAGE_BINARY) {
            message = BRIVANE_NET_NEW(GetAllocator(), TestBinaryMessage);
        } else if (type == TEST_MESSAGE_BLOCK) {
            message = BRIVANE_NET_NEW(GetAllocator(), TestBlockMessage);
        }
        if (message) {
            SetMessageType(message, type);
        }
        return message;
    }
};

class TestAdapter : public Adapter {
public:
    // The factory lives in the allocator it is given and receives the same one for its messages.
    MessageFactory* CreateMessageFactory(Allocator& allocator) override {
        return BRIVANE_NET_NEW(allocator, TestMessageFactory, allocator);
    }
};

// The adapter's four channels: reliable 0, unreliable 1 and 2, reliable 3 (blocks).
inline ClientServerConfig MakeTestConfig(int maxBlockSize = 256 * 1024) {
    ClientServerConfig config;
    // ReleaseAllReceived loops over four channels as well, so the two counts must change together.
    config.numChannels = 4;
    config.maxPacketSize = 8192;
    const ChannelType types[4] = {CHANNEL_TYPE_RELIABLE_ORDERED, CHANNEL_TYPE_UNRELIABLE_UNORDERED,
                                  CHANNEL_TYPE_UNRELIABLE_UNORDERED, CHANNEL_TYPE_RELIABLE_ORDERED};
    for (int i = 0; i < 4; ++i) {
        config.channel[i].type = types[i];
        config.channel[i].maxBlockSize = maxBlockSize;
    }
    config.networkSimulator = false;
    // Fixed budgets, whatever maxBlockSize is: 2 MiB equals eight blocks of the default 256 KiB.
    config.clientMemory = 2 * 1024 * 1024;
    config.serverGlobalMemory = 1024 * 1024;
    config.serverPerClientMemory = 2 * 1024 * 1024;
    return config;
}

// An owned copy of a transmitted packet. The server stores the destination slot in clientIndex;
// the client stores 0.
struct Packet {
    int clientIndex;
    std::vector<uint8_t> bytes;
};

// A binary message with these bytes, or NULL.
inline Message* MakeBinary(MessageFactory* factory, Allocator& allocator, const uint8_t* data, int bytes) {
    TestBinaryMessage* message = factory ? static_cast<TestBinaryMessage*>(factory->CreateMessage(TEST_MESSAGE_BINARY)) : nullptr;
    if (!message) {
        return nullptr;
    }
    // Must be the allocator used for m_data on the next line, because the destructor frees through
    // it. The byte count must be above 0, or Serialize refuses to write the message.
    message->m_allocator = &allocator;
    message->m_data = static_cast<uint8_t*>(BRIVANE_NET_ALLOCATE(allocator, size_t(bytes)));
    memcpy(message->m_data, data, size_t(bytes));
    message->m_sizeInBytes = uint32_t(bytes);
    return message;
}

// Copies the payload, so the result stays valid after the message is released. Any message that is
// not a block is taken to be a TestBinaryMessage.
inline std::vector<uint8_t> MessageBytes(Message* message) {
    if (message->IsBlockMessage()) {
        BlockMessage* block = static_cast<BlockMessage*>(message);
        return std::vector<uint8_t>(block->GetBlockData(), block->GetBlockData() + block->GetBlockSize());
    }
    TestBinaryMessage* binary = static_cast<TestBinaryMessage*>(message);
    return std::vector<uint8_t>(binary->m_data, binary->m_data + binary->m_sizeInBytes);
}

// Moves a simulator's due packets, with their destinations, into an outbox.
inline void DrainInto(NetworkSimulator* simulator, std::deque<Packet>& outbox) {
    if (!simulator || !simulator->IsActive()) {
        return;
    }
    uint8_t* data[256];
    int bytes[256];
    int to[256];
    int n;
    // Works in batches until nothing is due: 300 packets come as 256, then 44, then a call that
    // returns 0.
    while ((n = simulator->ReceivePackets(256, data, bytes, to)) > 0) {
        for (int i = 0; i < n; ++i) {
            outbox.push_back(Packet{to[i], std::vector<uint8_t>(data[i], data[i] + bytes[i])});
            // The buffers handed out belong to the caller, so each is freed once its bytes are
            // copied.
            BRIVANE_NET_FREE(simulator->GetAllocator(), data[i]);
        }
    }
}

// Client whose transmitted packets are collected in `outbox`.
class TestClient : public BaseClient {
public:
    TestClient(Allocator& allocator, const ClientServerConfig& config, Adapter& adapter)
        : BaseClient(allocator, config, adapter, 0.0) {}
    // Called here because the override is no longer reachable from the base's destructor.
    ~TestClient() override { Disconnect(); }

    // There is no handshake: once its resources exist the client counts as connected. The server's
    // side is separate and needs ConnectSlot. The leading Disconnect drops an earlier connection,
    // so Connect can be repeated.
    bool Connect() {
        Disconnect();
        if (!CreateInternal()) {
            return false;
        }
        SetClientState(CLIENT_STATE_CONNECTED);
        return true;
    }
    void Disconnect() override {
        BaseClient::Disconnect();
        // Counts calls, not lost connections: Connect calls this too, so disconnects is already 1
        // after the first Connect. Tests should compare against the value after connecting.
        disconnects++;
        DestroyInternal();
    }
    // One packet per call, or what is due in packets of one datagram each (the adapter's way).
    void SendPackets() override {
        if (IsConnected()) {
            if (sendDue) {
                SendDuePackets();
            } else {
                GenerateAndSendPacket();
            }
        }
    }
    // Nothing to poll: Deliver pushes arriving packets in through ReceivePacketData.
    void ReceivePackets() override {}
    uint64_t GetClientId() const override { return 0; }
    void ConnectLoopback(int, uint64_t, int) override {}
    void DisconnectLoopback() override {}
    bool IsLoopback() const override { return false; }
    void ProcessLoopbackPacket(const uint8_t*, int, uint64_t) override {}

    void TransmitPacketFunction(uint16_t, const uint8_t* data, int bytes) override {
        // With an active simulator the packet does not reach the outbox until DrainSimulator is
        // called after it falls due.
        if (NetworkSimulator* simulator = GetNetworkSimulator(); simulator && simulator->IsActive()) {
            simulator->SendPacket(0, data, bytes);
            return;
        }
        outbox.push_back(Packet{0, std::vector<uint8_t>(data, data + bytes)});
    }
    bool ProcessPacketFunction(uint16_t sequence, const uint8_t* data, int bytes) override {
        return ReadConnectionPacket(sequence, data, bytes);
    }
    // Moves the simulator's due packets into the outbox.
    void DrainSimulator() { DrainInto(GetNetworkSimulator(), outbox); }

    std::deque<Packet> outbox;
    int disconnects = 0;
    bool sendDue = false;
};

class TestServer : public BaseServer {
public:
    TestServer(Allocator& allocator, const ClientServerConfig& config, Adapter& adapter)
        : BaseServer(allocator, config, adapter, 0.0) {}
    ~TestServer() override { Stop(); }

    // Clears the flags of all slots, so a restarted server begins with nobody connected; the
    // outbox and the disconnected list keep their contents.
    void Start(int maxClients) override {
        BaseServer::Start(maxClients);
        for (bool& flag : connected) {
            flag = false;
        }
    }
    // Sets the flag before telling the adapter, so the callback already sees the slot as
    // connected. The index is not checked here and must lie below GetMaxClients().
    void ConnectSlot(int clientIndex) {
        connected[clientIndex] = true;
        GetAdapter().OnServerClientConnected(clientIndex);
    }
    void DisconnectClient(int clientIndex) override {
        // A slot that is not connected is left alone, so each connection adds at most one entry to
        // disconnected.
        if (!IsClientConnected(clientIndex)) {
            return;
        }
        // Cleared before the callback, so that a nested DisconnectClient for this slot returns at
        // once. The slot is reset last, after the adapter has been told.
        connected[clientIndex] = false;
        disconnected.push_back(clientIndex);
        GetAdapter().OnServerClientDisconnected(clientIndex);
        ResetClient(clientIndex);
    }
    void DisconnectAllClients() override {
        for (int i = 0; i < GetMaxClients(); ++i) {
            DisconnectClient(i);
        }
    }
    void SendPackets() override {
        // IsRunning is asked again on each pass, which ends the loop if the server stops while
        // sending.
        for (int i = 0; IsRunning() && i < GetMaxClients(); ++i) {
            if (IsClientConnected(i)) {
                if (sendDue) {
                    SendDuePackets(i);
                } else {
                    GenerateAndSendPacket(i);
                }
            }
        }
    }
    void ReceivePackets() override {}
    bool IsClientConnected(int clientIndex) const override {
        // The range check comes first and guards the array: -1 or an index at GetMaxClients()
        // gives false.
        return clientIndex >= 0 && clientIndex < GetMaxClients() && connected[clientIndex];
    }
    uint64_t GetClientId(int) const override { return 0; }
    int GetNumConnectedClients() const override {
        int n = 0;
        for (int i = 0; i < GetMaxClients(); ++i) {
            n += connected[i] ? 1 : 0;
        }
        return n;
    }
    void ConnectLoopbackClient(int, uint64_t, const uint8_t*) override {}
    void DisconnectLoopbackClient(int) override {}
    bool IsLoopbackClient(int) const override { return false; }
    void ProcessLoopbackPacket(int, const uint8_t*, int, uint64_t) override {}

    void TransmitPacketFunction(int clientIndex, uint16_t, const uint8_t* data, int bytes) override {
        if (NetworkSimulator* simulator = GetNetworkSimulator(); simulator && simulator->IsActive()) {
            // The slot travels with the packet and comes back as the destination in DrainInto.
            simulator->SendPacket(clientIndex, data, bytes);
            return;
        }
        outbox.push_back(Packet{clientIndex, std::vector<uint8_t>(data, data + bytes)});
    }
    bool ProcessPacketFunction(int clientIndex, uint16_t sequence, const uint8_t* data, int bytes) override {
        return ReadConnectionPacket(clientIndex, sequence, data, bytes);
    }
    void DrainSimulator() { DrainInto(GetNetworkSimulator(), outbox); }

    bool connected[kMaxClients] = {};
    // Slots in the order they were disconnected; one that reconnects and leaves again appears
    // twice.
    std::vector<int> disconnected;
    std::deque<Packet> outbox;
    bool sendDue = false;
};

// Moves every packet in `from` into the receiver; for a server, into the packet's slot.
inline void Deliver(TestClient& from, TestServer& to, int clientIndex) {
    // The slot comes from the argument, because a client marks its own packets 0. Packets added to
    // the outbox during delivery are delivered too.
    while (!from.outbox.empty()) {
        Packet packet = std::move(from.outbox.front());
        from.outbox.pop_front();
        to.ReceivePacketData(clientIndex, packet.bytes.data(), int(packet.bytes.size()));
    }
}

// The whole outbox goes to this one client without a look at clientIndex; with several slots
// connected, the caller has to sort the packets itself.
inline void Deliver(TestServer& from, TestClient& to) {
    while (!from.outbox.empty()) {
        Packet packet = std::move(from.outbox.front());
        from.outbox.pop_front();
        to.ReceivePacketData(packet.bytes.data(), int(packet.bytes.size()));
    }
}

// Takes and releases every message waiting on every channel of both peers.
template <typename Client, typename Server>
void ReleaseAllReceived(Client& client, Server& server, int clientIndex) {
    for (int channel = 0; channel < 4; ++channel) {
        // Each message goes back to the peer that handed it out, the server's with its slot, and
        // the loop ends when the channel returns null.
        while (Message* message = client.ReceiveMessage(channel)) {
            client.ReleaseMessage(message);
        }
        while (Message* message = server.ReceiveMessage(clientIndex, channel)) {
            server.ReleaseMessage(clientIndex, message);
        }
    }
}

}  // namespace netcore_test

#endif
