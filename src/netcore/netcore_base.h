// Client and server bases. They own the connections, packet endpoints, message factories, arenas
// and the optional network simulator, and leave the moving of packets to a derived class, which
// implements the transmit and process functions and decides when packets go out (SendPackets) and
// come in (AdvanceTime). The Adapter is the derived code's callback object: it makes each
// connection's allocator and message factory and hears of clients arriving and leaving.
#ifndef BRIVANE_NETCORE_BASE_H
#define BRIVANE_NETCORE_BASE_H

#include "netcore/netcore_connection.h"
#include "netcore/netcore_endpoint.h"
#include "netcore/netcore_simulator.h"

namespace brivane_net {

// SendDuePackets: the shortest time between two packets that carry nothing the peer waits for.
constexpr double kIdlePacketInterval = 0.004;

class Adapter {
public:
    virtual ~Adapter() {}

    // An ArenaAllocator over `memory`, the object itself taken from `allocator`.
    virtual Allocator* CreateAllocator(Allocator& allocator, void* memory, size_t bytes);
    // The factory of one connection, taken from that connection's allocator. The default has no
    // message types to offer and returns NULL, which fails the connection's creation.
    virtual MessageFactory* CreateMessageFactory(Allocator& allocator);
    // Entry points of an in-process path that the bases never take; present for derived code.
    virtual void ClientSendLoopbackPacket(int clientIndex, const uint8_t* packetData, int packetBytes, uint64_t packetSequence) {}
    virtual void ServerSendLoopbackPacket(int clientIndex, const uint8_t* packetData, int packetBytes, uint64_t packetSequence) {}
    virtual void OnServerClientConnected(int clientIndex) {}
    virtual void OnServerClientDisconnected(int clientIndex) {}
};

// Statistics of one connection; all 0 while there is none.
struct NetworkInfo {
    float RTT = 0.0f;                // milliseconds
    float packetLoss = 0.0f;         // percent
    float sentBandwidth = 0.0f;      // kbit/s
    float receivedBandwidth = 0.0f;  // kbit/s
    float ackedBandwidth = 0.0f;     // kbit/s
    uint64_t numPacketsSent = 0;
    uint64_t numPacketsReceived = 0;
    uint64_t numPacketsAcked = 0;
};

enum ClientState {
    CLIENT_STATE_ERROR = -1,
    CLIENT_STATE_DISCONNECTED = 0,
    CLIENT_STATE_CONNECTING = 1,
    CLIENT_STATE_CONNECTED = 2,
};

class ClientInterface {
public:
    virtual ~ClientInterface() {}
    virtual void SetContext(void* context) = 0;
    virtual void Disconnect() = 0;
    virtual void SendPackets() = 0;
    virtual void ReceivePackets() = 0;
    virtual void AdvanceTime(double time) = 0;
    virtual bool IsConnecting() const = 0;
    virtual bool IsConnected() const = 0;
    virtual bool IsDisconnected() const = 0;
    virtual bool ConnectionFailed() const = 0;
    virtual ClientState GetClientState() const = 0;
    virtual int GetClientIndex() const = 0;
    virtual uint64_t GetClientId() const = 0;
    virtual double GetTime() const = 0;
    virtual Message* CreateMessage(int type) = 0;
    virtual uint8_t* AllocateBlock(int bytes) = 0;
    virtual void AttachBlockToMessage(Message* message, uint8_t* block, int bytes) = 0;
    virtual void FreeBlock(uint8_t* block) = 0;
    virtual bool CanSendMessage(int channelIndex) const = 0;
    virtual bool HasMessagesToSend(int channelIndex) const = 0;
    virtual bool SendMessage(int channelIndex, Message* message) = 0;
    virtual Message* ReceiveMessage(int channelIndex) = 0;
    virtual void ReleaseMessage(Message* message) = 0;
    virtual void GetNetworkInfo(NetworkInfo& info) const = 0;
    virtual void ConnectLoopback(int clientIndex, uint64_t clientId, int maxClients) = 0;
    virtual void DisconnectLoopback() = 0;
    virtual bool IsLoopback() const = 0;
    virtual void ProcessLoopbackPacket(const uint8_t* packetData, int packetBytes, uint64_t packetSequence) = 0;
};

// One connection to a server. Connect by CreateInternal (fresh connection, endpoint, factory, arena
// and simulator) and a state of CONNECTING; disconnect by Disconnect and DestroyInternal. The
// client's base allocator gives the arena's memory, outgoing blocks and simulator packets.
class BaseClient : public ClientInterface {
public:
    BaseClient(Allocator& allocator, const ClientServerConfig& config, Adapter& adapter, double time);
    ~BaseClient() override;
    BaseClient(const BaseClient&) = delete;
    BaseClient& operator=(const BaseClient&) = delete;

    void SetContext(void* context) override { m_context = context; }
    // Sets the state to disconnected; the derived class then releases its transport and calls
    // DestroyInternal.
    void Disconnect() override { SetClientState(CLIENT_STATE_DISCONNECTED); }
    // Stores the time; while a connection exists advances it, the endpoint and the simulator and
    // hands the endpoint's acks to the connection. A connection in error is ended by Disconnect and
    // the rest of the step is skipped.
    void AdvanceTime(double time) override;

    bool IsConnecting() const override { return m_clientState == CLIENT_STATE_CONNECTING; }
    bool IsConnected() const override { return m_clientState == CLIENT_STATE_CONNECTED; }
    bool IsDisconnected() const override { return m_clientState <= CLIENT_STATE_DISCONNECTED; }
    bool ConnectionFailed() const override { return m_clientState == CLIENT_STATE_ERROR; }
    ClientState GetClientState() const override { return m_clientState; }
    int GetClientIndex() const override { return m_clientIndex; }
    double GetTime() const override { return m_time; }

    // From the connection's factory; NULL without a connection.
    Message* CreateMessage(int type) override;
    // From the base allocator; a block attached here is freed through it with its message.
    uint8_t* AllocateBlock(int bytes) override;
    void AttachBlockToMessage(Message* message, uint8_t* block, int bytes) override;
    void FreeBlock(uint8_t* block) override;
    bool CanSendMessage(int channelIndex) const override;
    bool HasMessagesToSend(int channelIndex) const override;
    // Takes the message in every case; false when it was refused (or there is no connection).
    bool SendMessage(int channelIndex, Message* message) override;
    Message* ReceiveMessage(int channelIndex) override;
    void ReleaseMessage(Message* message) override;
    void GetNetworkInfo(NetworkInfo& info) const override;

    // The derived class moves the packets.
    virtual void TransmitPacketFunction(uint16_t packetSequence, const uint8_t* packetData, int packetBytes) = 0;
    virtual bool ProcessPacketFunction(uint16_t packetSequence, const uint8_t* packetData, int packetBytes) = 0;

    // Internals, for derived classes and tests.
    bool CreateInternal();
    void DestroyInternal();
    void SetClientState(ClientState state) { m_clientState = state; }
    // Writes one connection packet and hands it to the endpoint (one per call); nothing without a
    // connection.
    void GenerateAndSendPacket();
    // Sends what is due as packets of one datagram each (a packet is fragmented only for an item
    // too large for one datagram), up to maxPacketSize bytes in all per call. With nothing due, one
    // packet carries the acknowledgements, unless the peer sent no messages since our last packet
    // and that went out less than kIdlePacketInterval ago: a caller that ticks at 250 Hz or slower
    // sends a packet on every call. Nothing without a connection.
    void SendDuePackets();
    // A packet from the transport into the endpoint, which calls ProcessPacketFunction for each
    // whole payload.
    void ReceivePacketData(const uint8_t* packetData, int packetBytes);
    // The connection reads a payload, with the client's context; for ProcessPacketFunction.
    bool ReadConnectionPacket(uint16_t packetSequence, const uint8_t* packetData, int packetBytes);
    Connection* GetConnection() { return m_connection; }
    Endpoint* GetEndpoint() { return m_endpoint; }
    NetworkSimulator* GetNetworkSimulator() { return m_networkSimulator; }
    Allocator& GetAllocator() { return *m_allocator; }
    Allocator* GetClientAllocator() { return m_clientAllocator; }
    MessageFactory* GetMessageFactory() { return m_messageFactory; }
    const ClientServerConfig& GetConfig() const { return m_config; }
    void* GetContext() const { return m_context; }
    uint8_t* GetPacketBuffer() { return m_packetBuffer; }

private:
    static void StaticTransmitPacket(void* context, int index, uint16_t sequence, const uint8_t* data, int bytes);
    static bool StaticProcessPacket(void* context, int index, uint16_t sequence, const uint8_t* data, int bytes);

    Allocator* m_allocator;
    ClientServerConfig m_config;
    Adapter* m_adapter;
    double m_time;
    void* m_context;
    ClientState m_clientState;
    int m_clientIndex;
    void* m_clientMemory;
    Allocator* m_clientAllocator;
    MessageFactory* m_messageFactory;
    Connection* m_connection;
    Endpoint* m_endpoint;
    NetworkSimulator* m_networkSimulator;
    uint8_t* m_packetBuffer;
};

class ServerInterface {
public:
    virtual ~ServerInterface() {}
    virtual void SetContext(void* context) = 0;
    virtual void Start(int maxClients) = 0;
    virtual void Stop() = 0;
    virtual void DisconnectClient(int clientIndex) = 0;
    virtual void DisconnectAllClients() = 0;
    virtual void SendPackets() = 0;
    virtual void ReceivePackets() = 0;
    virtual void AdvanceTime(double time) = 0;
    virtual bool IsRunning() const = 0;
    virtual int GetMaxClients() const = 0;
    virtual bool IsClientConnected(int clientIndex) const = 0;
    virtual uint64_t GetClientId(int clientIndex) const = 0;
    virtual int GetNumConnectedClients() const = 0;
    virtual double GetTime() const = 0;
    virtual Message* CreateMessage(int clientIndex, int type) = 0;
    virtual uint8_t* AllocateBlock(int clientIndex, int bytes) = 0;
    virtual void AttachBlockToMessage(int clientIndex, Message* message, uint8_t* block, int bytes) = 0;
    virtual void FreeBlock(int clientIndex, uint8_t* block) = 0;
    virtual bool CanSendMessage(int clientIndex, int channelIndex) const = 0;
    virtual bool HasMessagesToSend(int clientIndex, int channelIndex) const = 0;
    virtual bool SendMessage(int clientIndex, int channelIndex, Message* message) = 0;
    virtual Message* ReceiveMessage(int clientIndex, int channelIndex) = 0;
    virtual void ReleaseMessage(int clientIndex, Message* message) = 0;
    virtual void GetNetworkInfo(int clientIndex, NetworkInfo& info) const = 0;
    virtual void ConnectLoopbackClient(int clientIndex, uint64_t clientId, const uint8_t* userData) = 0;
    virtual void DisconnectLoopbackClient(int clientIndex) = 0;
    virtual bool IsLoopbackClient(int clientIndex) const = 0;
    virtual void ProcessLoopbackPacket(int clientIndex, const uint8_t* packetData, int packetBytes, uint64_t packetSequence) = 0;
};

// Up to kMaxClients slots, each with its own arena, factory, connection and endpoint, made at Start
// and kept until Stop. Which slots hold a connected client is the derived class's to track.
class BaseServer : public ServerInterface {
public:
    BaseServer(Allocator& allocator, const ClientServerConfig& config, Adapter& adapter, double time);
    ~BaseServer() override;
    BaseServer(const BaseServer&) = delete;
    BaseServer& operator=(const BaseServer&) = delete;

    void SetContext(void* context) override { m_context = context; }
    // Stops first when running; then the global arena, the simulator and every slot. A slot that
    // cannot be made leaves the server stopped.
    void Start(int maxClients) override;
    void Stop() override;
    // Stores the time; while running advances every slot (connected or not) and hands over its acks.
    // A slot in error is reported ("client %d connection is in error state. disconnecting client")
    // and disconnected through DisconnectClient; a slot still in error after that is reset.
    void AdvanceTime(double time) override;

    bool IsRunning() const override { return m_running; }
    int GetMaxClients() const override { return m_maxClients; }
    double GetTime() const override { return m_time; }

    Message* CreateMessage(int clientIndex, int type) override;
    uint8_t* AllocateBlock(int clientIndex, int bytes) override;
    void AttachBlockToMessage(int clientIndex, Message* message, uint8_t* block, int bytes) override;
    void FreeBlock(int clientIndex, uint8_t* block) override;
    bool CanSendMessage(int clientIndex, int channelIndex) const override;
    bool HasMessagesToSend(int clientIndex, int channelIndex) const override;
    bool SendMessage(int clientIndex, int channelIndex, Message* message) override;
    Message* ReceiveMessage(int clientIndex, int channelIndex) override;
    void ReleaseMessage(int clientIndex, Message* message) override;
    void GetNetworkInfo(int clientIndex, NetworkInfo& info) const override;

    virtual void TransmitPacketFunction(int clientIndex, uint16_t packetSequence, const uint8_t* packetData, int packetBytes) = 0;
    virtual bool ProcessPacketFunction(int clientIndex, uint16_t packetSequence, const uint8_t* packetData, int packetBytes) = 0;

    // Internals, for derived classes and tests.
    void GenerateAndSendPacket(int clientIndex);
    // As BaseClient::SendDuePackets, for slot clientIndex.
    void SendDuePackets(int clientIndex);
    void ReceivePacketData(int clientIndex, const uint8_t* packetData, int packetBytes);
    bool ReadConnectionPacket(int clientIndex, uint16_t packetSequence, const uint8_t* packetData, int packetBytes);
    // Slot back to a fresh connection: endpoint, channels and queued messages, error states, and
    // the simulator's packets for it.
    void ResetClient(int clientIndex);
    Connection* GetClientConnection(int clientIndex);
    Endpoint* GetClientEndpoint(int clientIndex);
    Allocator* GetClientAllocator(int clientIndex);
    NetworkSimulator* GetNetworkSimulator() { return m_networkSimulator; }
    Allocator& GetAllocator() { return *m_allocator; }
    Allocator* GetGlobalAllocator() { return m_globalAllocator; }
    const ClientServerConfig& GetConfig() const { return m_config; }
    void* GetContext() const { return m_context; }
    Adapter& GetAdapter() { return *m_adapter; }

private:
    static void StaticTransmitPacket(void* context, int index, uint16_t sequence, const uint8_t* data, int bytes);
    static bool StaticProcessPacket(void* context, int index, uint16_t sequence, const uint8_t* data, int bytes);
    bool ValidSlot(int clientIndex) const;
    void DestroySlots();

    Allocator* m_allocator;
    ClientServerConfig m_config;
    Adapter* m_adapter;
    double m_time;
    void* m_context;
    bool m_running;
    int m_maxClients;
    void* m_globalMemory;
    Allocator* m_globalAllocator;
    NetworkSimulator* m_networkSimulator;
    uint8_t* m_packetBuffer;
    void* m_clientMemory[kMaxClients];
    Allocator* m_clientAllocator[kMaxClients];
    MessageFactory* m_clientMessageFactory[kMaxClients];
    Connection* m_clientConnection[kMaxClients];
    Endpoint* m_clientEndpoint[kMaxClients];
};

}  // namespace brivane_net

#endif
