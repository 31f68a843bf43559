// Client and server bases.
#include "netcore/netcore_base.h"

namespace brivane_net {

namespace {

// Builds, drives and tears down the connections of one client or of a server's client slots. Each
// connection has its own memory range holding a message factory, a connection and an endpoint,
// created in that order and destroyed in reverse. For sending, the connection fills the shared
// packet buffer and the endpoint takes it from there; its callbacks come back through static
// functions that recover the owning object. Received data enters the endpoint, and the
// acknowledgements it collects are handed to the connection straight away. AdvanceTime must run
// regularly to move both along and to catch connection errors.
constexpr const char* kClientEndpointName = "client endpoint";
constexpr const char* kServerEndpointName = "server endpoint";

// Leaves the two callbacks unset; the caller must fill them in before an endpoint is created from
// the result. The context has to be a BaseClient or BaseServer pointer, because the static
// callbacks cast it back to exactly that type.
EndpointConfig MakeEndpointConfig(const ClientServerConfig& config, const char* name, int index, void* context) {
    EndpointConfig endpoint;
    endpoint.name = name;
    endpoint.index = index;
    endpoint.context = context;
    endpoint.maxPacketSize = config.maxPacketSize;
    endpoint.fragmentAbove = config.fragmentPacketsAbove;
    endpoint.fragmentSize = config.packetFragmentSize;
    endpoint.maxFragments = config.maxPacketFragments;
    endpoint.sentPacketsBufferSize = config.ackedPacketsBufferSize;
    endpoint.receivedPacketsBufferSize = config.receivedPacketsBufferSize;
    endpoint.fragmentReassemblyBufferSize = config.packetReassemblyBufferSize;
    endpoint.rttSmoothingFactor = config.rttSmoothingFactor;
    endpoint.clock = config.clockMicroseconds;
    return endpoint;
}

void FillNetworkInfo(const Endpoint* endpoint, NetworkInfo& info) {
    // Resetting first means that a missing endpoint yields default values, not leftovers from the
    // caller's earlier query.
    info = NetworkInfo();
    if (!endpoint) {
        return;
    }
    info.RTT = endpoint->GetRTT();
    info.packetLoss = endpoint->GetPacketLoss();
    endpoint->GetBandwidth(&info.sentBandwidth, &info.receivedBandwidth, &info.ackedBandwidth);
    info.numPacketsSent = endpoint->GetCounter(ENDPOINT_COUNTER_PACKETS_SENT);
    info.numPacketsReceived = endpoint->GetCounter(ENDPOINT_COUNTER_PACKETS_RECEIVED);
    info.numPacketsAcked = endpoint->GetCounter(ENDPOINT_COUNTER_PACKETS_ACKED);
}

// The connection reads only whole-word buffers' worth; packet buffers are rounded up to 4 bytes.
size_t PacketBufferBytes(const ClientServerConfig& config) { return (size_t(config.maxPacketSize) + 3) & ~size_t(3); }

// Everything one connection owns inside its arena, made and destroyed together.
struct ConnectionParts {
    // The memory and the allocator object come from the base allocator; the factory, connection
    // and endpoint come from the allocator below, and so live inside the memory.
    void* memory = nullptr;
    Allocator* allocator = nullptr;
    MessageFactory* factory = nullptr;
    Connection* connection = nullptr;
    Endpoint* endpoint = nullptr;
};

// Works on a partly built set as well, since null members are skipped, and leaves the set empty so
// that a second call does nothing.
void DestroyConnectionParts(Allocator& base, ConnectionParts& parts) {
    if (parts.allocator) {
        // The connection was given references to the factory and the allocator, so it goes before
        // both. The arena's destructor asserts that no block is live, so all three objects must be
        // gone before the allocator is.
        BRIVANE_NET_DELETE(*parts.allocator, Endpoint, parts.endpoint);
        BRIVANE_NET_DELETE(*parts.allocator, Connection, parts.connection);
        BRIVANE_NET_DELETE(*parts.allocator, MessageFactory, parts.factory);
    }
    // The allocator object is returned to the base, so an adapter's CreateAllocator has to place
    // it on the allocator it was passed.
    BRIVANE_NET_DELETE(base, Allocator, parts.allocator);
    BRIVANE_NET_FREE(base, parts.memory);
    parts = ConnectionParts();
}

// Each step runs only if the one before it succeeded, so a failure anywhere leaves the endpoint
// null and the single test at the end catches it. On failure everything is given back and parts is
// empty; on success the caller owns the parts.
bool CreateConnectionParts(Allocator& base, Adapter& adapter, const ClientServerConfig& config, int memoryBytes,
                           const EndpointConfig& endpointConfig, double time, ConnectionParts& parts) {
    parts.memory = BRIVANE_NET_ALLOCATE(base, size_t(memoryBytes));
    if (parts.memory) {
        parts.allocator = adapter.CreateAllocator(base, parts.memory, size_t(memoryBytes));
    }
    if (parts.allocator) {
        parts.factory = adapter.CreateMessageFactory(*parts.allocator);
    }
    if (parts.factory) {
        parts.connection = BRIVANE_NET_NEW(*parts.allocator, Connection, *parts.allocator, *parts.factory, config, time);
    }
    // A connection can be constructed and still be invalid. Skipping the endpoint then leads to
    // the common failure path.
    if (parts.connection && parts.connection->IsValid()) {
        parts.endpoint = BRIVANE_NET_NEW(*parts.allocator, Endpoint, *parts.allocator, endpointConfig, time);
    }
    if (!parts.endpoint || !parts.endpoint->IsValid()) {
        DestroyConnectionParts(base, parts);
        return false;
    }
    return true;
}

// The acknowledgements the endpoint collected go to the connection's channels.
void HandOverAcks(Endpoint& endpoint, Connection& connection) {
    int numAcks = 0;
    const uint16_t* acks = endpoint.GetAcks(&numAcks);
    connection.ProcessAcks(acks, numAcks);
    // Comes after ProcessAcks has read the array, and keeps the same acknowledgements from being
    // handed over twice.
    endpoint.ClearAcks();
}

// Packets of one datagram each, for as long as something is due and the call's share of bytes
// lasts (see SendDuePackets for a packet with nothing but the acknowledgements).
void SendDue(Connection& connection, Endpoint& endpoint, const ClientServerConfig& config, void* context, uint8_t* buffer) {
    const int bufferBytes = int(PacketBufferBytes(config));
    // One call may spend one maximum packet's worth of bytes, whether in a single large packet or
    // in several small ones.
    int remaining = config.maxPacketSize;
    for (int packets = 0;; ++packets) {
        // The limit shrinks with the remaining share, and never exceeds the buffer, which is the
        // maximum size rounded up to 4 (1201 gives 1204).
        const Connection::Shape shape{remaining < bufferBytes ? remaining : bufferBytes, config.fragmentPacketsAbove,
                                      config.packetFragmentSize};
        Connection::Generated generated;
        if (!connection.GeneratePacket(context, endpoint.GetNextPacketSequence(), buffer, shape, generated)) {
            return;
        }
        // A packet without entries is worth sending only as the first of the call, and then only
        // if an acknowledgement was asked for or nothing went out within the idle interval. After
        // a packet with content it would add nothing.
        if (generated.numEntries == 0 &&
            (packets > 0 || (!connection.IsAckRequested() && endpoint.SentWithin(kIdlePacketInterval)))) {
            return;
        }
        endpoint.SendPacket(buffer, generated.bytes);
        // The packet just sent answers the request, so the next call doesn't send an empty one for
        // it.
        connection.ClearAckRequest();
        remaining -= generated.bytes;
        // Stops once less than an unfragmented packet's worth is left. With a maximum of 4096, a
        // threshold of 1024 and packets of 1000 bytes, 1096 remain after the third and a fourth is
        // tried; then 96 remain and the loop ends.
        if (!generated.moreDue || remaining < config.fragmentPacketsAbove) {
            return;
        }
    }
}

}  // namespace

// The arena works inside the given memory but doesn't own it; whoever allocated the memory frees
// it after the arena is destroyed.
Allocator* Adapter::CreateAllocator(Allocator& allocator, void* memory, size_t bytes) {
    return BRIVANE_NET_NEW(allocator, ArenaAllocator, memory, bytes);
}

// An adapter has to override this: with a null factory, CreateConnectionParts fails, and
// CreateInternal and Start fail with it.
MessageFactory* Adapter::CreateMessageFactory(Allocator& allocator) { return nullptr; }

bool ValidateClientServerConfig(const ClientServerConfig& config) {
    // A power of two has a single bit set: 64 & 63 is 0, while 96 & 95 is 64. The first test
    // rejects zero and negative values.
    const auto powerOfTwo = [](int value) { return value > 0 && (value & (value - 1)) == 0; };
    // The fragment size is tested first, which keeps the division below from dividing by zero.
    // That division rounds up: 4000 bytes in fragments of 1024 need (4000 + 1023) / 1024 = 4
    // fragments.
    const bool packets = config.packetFragmentSize >= 1 && config.fragmentPacketsAbove >= 1 && config.maxPacketFragments >= 1 &&
                         config.maxPacketFragments <= kMaxPacketFragments &&
                         (config.maxPacketSize + config.packetFragmentSize - 1) / config.packetFragmentSize <= config.maxPacketFragments;
    // Packet sequences are 16-bit. A power of two divides their 65536 values evenly, and 32768 is
    // half of them.
    const bool windows = powerOfTwo(config.ackedPacketsBufferSize) && powerOfTwo(config.receivedPacketsBufferSize) &&
                         powerOfTwo(config.packetReassemblyBufferSize) && config.receivedPacketsBufferSize <= 32768 &&
                         config.ackedPacketsBufferSize <= 32768 && config.packetReassemblyBufferSize <= 32768;
    const bool memory = config.clientMemory > 0 && config.serverGlobalMemory > 0 && config.serverPerClientMemory > 0 &&
                        config.maxSimulatorPackets > 0;
    // The groups are asserted one by one so that a failed assert names the group; the result is
    // still returned for callers to act on.
    BRIVANE_NET_ASSERT(packets);
    BRIVANE_NET_ASSERT(windows);
    BRIVANE_NET_ASSERT(memory);
    return packets && windows && memory && ValidateConnectionConfig(config);
}

// ---- client -------------------------------------------------------------------------------------

BaseClient::BaseClient(Allocator& allocator, const ClientServerConfig& config, Adapter& adapter, double time)
    : m_allocator(&allocator),
      m_config(config),
      m_adapter(&adapter),
      m_time(time),
      m_context(nullptr),
      m_clientState(CLIENT_STATE_DISCONNECTED),
      m_clientIndex(-1),
      m_clientMemory(nullptr),
      m_clientAllocator(nullptr),
      m_messageFactory(nullptr),
      m_connection(nullptr),
      m_endpoint(nullptr),
      m_networkSimulator(nullptr),
      m_packetBuffer(nullptr) {
    // The result isn't needed here, because CreateInternal validates again and refuses to build
    // anything from a bad configuration.
    ValidateClientServerConfig(config);
    // Lives as long as the client, across any number of connections. If the allocation fails,
    // CreateInternal notices the null pointer.
    m_packetBuffer = static_cast<uint8_t*>(BRIVANE_NET_ALLOCATE(allocator, PacketBufferBytes(config)));
}

BaseClient::~BaseClient() {
    DestroyInternal();
    BRIVANE_NET_FREE(*m_allocator, m_packetBuffer);
}

// Starts by dropping the previous connection, so it can be called again to get a fresh one.
// Returns false with nothing left over when any part can't be made.
bool BaseClient::CreateInternal() {
    DestroyInternal();
    if (!m_packetBuffer || !ValidateClientServerConfig(m_config)) {
        return false;
    }
    ConnectionParts parts;
    EndpointConfig callbacks = MakeEndpointConfig(m_config, kClientEndpointName, 0, this);
    callbacks.transmitPacketFunction = StaticTransmitPacket;
    callbacks.processPacketFunction = StaticProcessPacket;
    if (!CreateConnectionParts(*m_allocator, *m_adapter, m_config, m_config.clientMemory, callbacks, m_time, parts)) {
        return false;
    }
    // Ownership moves to the members only now, when every part exists; until this point the local
    // set is the only record of them.
    m_clientMemory = parts.memory;
    m_clientAllocator = parts.allocator;
    m_messageFactory = parts.factory;
    m_connection = parts.connection;
    m_endpoint = parts.endpoint;
    if (m_config.networkSimulator) {
        // Taken from the client's outer allocator, so simulated packets don't use up the
        // connection's own memory.
        m_networkSimulator = BRIVANE_NET_NEW(*m_allocator, NetworkSimulator, *m_allocator, m_config.maxSimulatorPackets, m_time);
        if (!m_networkSimulator || !m_networkSimulator->IsValid()) {
            // Also deletes a simulator that was constructed but is invalid, along with the
            // connection parts.
            DestroyInternal();
            return false;
        }
    }
    return true;
}

// Clears every pointer it destroys, so it may run repeatedly or before anything was created. Other
// methods rely on these null pointers to tell that there is no connection.
void BaseClient::DestroyInternal() {
    BRIVANE_NET_DELETE(*m_allocator, NetworkSimulator, m_networkSimulator);
    m_networkSimulator = nullptr;
    ConnectionParts parts;
    parts.memory = m_clientMemory;
    parts.allocator = m_clientAllocator;
    parts.factory = m_messageFactory;
    parts.connection = m_connection;
    parts.endpoint = m_endpoint;
    DestroyConnectionParts(*m_allocator, parts);
    m_clientMemory = nullptr;
    m_clientAllocator = nullptr;
    m_messageFactory = nullptr;
    m_connection = nullptr;
    m_endpoint = nullptr;
}

void BaseClient::AdvanceTime(double time) {
    m_time = time;
    if (!m_connection) {
        return;
    }
    m_connection->AdvanceTime(time);
    // Returns at once after Disconnect, which may have destroyed the connection and the endpoint
    // used below.
    if (m_connection->GetErrorLevel() != CONNECTION_ERROR_NONE) {
        Disconnect();
        return;
    }
    m_endpoint->Update(time);
    // Update comes first, so that acknowledgements present after it reach the channels in the same
    // step.
    HandOverAcks(*m_endpoint, *m_connection);
    if (m_networkSimulator) {
        m_networkSimulator->AdvanceTime(time);
    }
}

// Messages come from the current connection's factory, so there are none to be had before
// CreateInternal succeeds or after DestroyInternal.
Message* BaseClient::CreateMessage(int type) {
    BRIVANE_NET_ASSERT(m_messageFactory);
    return m_messageFactory ? m_messageFactory->CreateMessage(type) : nullptr;
}

// Blocks are taken from the client's outer allocator, not from the connection's memory, so a large
// one doesn't crowd out messages. A size of zero or less gives null.
uint8_t* BaseClient::AllocateBlock(int bytes) {
    BRIVANE_NET_ASSERT(bytes > 0);
    return bytes > 0 ? static_cast<uint8_t*>(BRIVANE_NET_ALLOCATE(*m_allocator, size_t(bytes))) : nullptr;
}

void BaseClient::AttachBlockToMessage(Message* message, uint8_t* block, int bytes) {
    BRIVANE_NET_ASSERT(message && message->IsBlockMessage());
    if (message && message->IsBlockMessage()) {
        // The message is told which allocator the block belongs to, so the block has to come from
        // AllocateBlock. If the message is of another kind, nothing is attached and the block
        // stays with the caller.
        static_cast<BlockMessage*>(message)->AttachBlock(*m_allocator, block, bytes);
    }
}

// For blocks that were never attached to a message.
void BaseClient::FreeBlock(uint8_t* block) { BRIVANE_NET_FREE(*m_allocator, block); }

bool BaseClient::CanSendMessage(int channelIndex) const {
    return m_connection && m_connection->CanSendMessage(channelIndex);
}

bool BaseClient::HasMessagesToSend(int channelIndex) const {
    return m_connection && m_connection->HasMessagesToSend(channelIndex);
}

// Without a connection the message isn't passed on, and the caller still has to release it.
bool BaseClient::SendMessage(int channelIndex, Message* message) {
    BRIVANE_NET_ASSERT(m_connection);
    if (!m_connection) {
        return false;
    }
    return m_connection->SendMessage(channelIndex, message, m_context);
}

Message* BaseClient::ReceiveMessage(int channelIndex) {
    return m_connection ? m_connection->ReceiveMessage(channelIndex) : nullptr;
}

void BaseClient::ReleaseMessage(Message* message) {
    BRIVANE_NET_ASSERT(m_messageFactory);
    // The factory that made the message must still exist, so messages are to be released before
    // the connection is destroyed.
    if (m_messageFactory) {
        m_messageFactory->ReleaseMessage(message);
    }
}

void BaseClient::GetNetworkInfo(NetworkInfo& info) const { FillNetworkInfo(m_endpoint, info); }

// Sends one packet if the connection produces one, with no byte share and no test for idle or
// empty packets; SendDuePackets applies those.
void BaseClient::GenerateAndSendPacket() {
    if (!m_connection) {
        return;
    }
    // The connection is given the number under which the packet will go out, since ProcessAcks
    // later names packets by sequence. No other packet may be sent between this call and
    // SendPacket.
    const uint16_t sequence = m_endpoint->GetNextPacketSequence();
    int bytes = 0;
    if (m_connection->GeneratePacket(m_context, sequence, m_packetBuffer, int(PacketBufferBytes(m_config)), bytes)) {
        m_endpoint->SendPacket(m_packetBuffer, bytes);
    }
}

void BaseClient::SendDuePackets() {
    if (m_connection) {
        SendDue(*m_connection, *m_endpoint, m_config, m_context, m_packetBuffer);
    }
}

// Acknowledgements take effect at once: what they free may be sent again in this step.
void BaseClient::ReceivePacketData(const uint8_t* packetData, int packetBytes) {
    // Testing the endpoint is enough: it and the connection are set and cleared together.
    if (m_endpoint) {
        m_endpoint->ReceivePacket(packetData, packetBytes);
        HandOverAcks(*m_endpoint, *m_connection);
    }
}

bool BaseClient::ReadConnectionPacket(uint16_t packetSequence, const uint8_t* packetData, int packetBytes) {
    return m_connection && m_connection->ProcessPacket(m_context, packetSequence, packetData, packetBytes);
}

// The index is ignored because a client has a single endpoint, created with index 0.
void BaseClient::StaticTransmitPacket(void* context, int index, uint16_t sequence, const uint8_t* data, int bytes) {
    static_cast<BaseClient*>(context)->TransmitPacketFunction(sequence, data, bytes);
}

// Passes the verdict on the packet back to the endpoint.
bool BaseClient::StaticProcessPacket(void* context, int index, uint16_t sequence, const uint8_t* data, int bytes) {
    return static_cast<BaseClient*>(context)->ProcessPacketFunction(sequence, data, bytes);
}

// ---- server -------------------------------------------------------------------------------------

BaseServer::BaseServer(Allocator& allocator, const ClientServerConfig& config, Adapter& adapter, double time)
    : m_allocator(&allocator),
      m_config(config),
      m_adapter(&adapter),
      m_time(time),
      m_context(nullptr),
      m_running(false),
      m_maxClients(0),
      m_globalMemory(nullptr),
      m_globalAllocator(nullptr),
      m_networkSimulator(nullptr),
      m_packetBuffer(nullptr) {
    // All slots start null, not just those that Start will use, because DestroySlots walks the
    // whole array.
    for (int i = 0; i < kMaxClients; ++i) {
        m_clientMemory[i] = nullptr;
        m_clientAllocator[i] = nullptr;
        m_clientMessageFactory[i] = nullptr;
        m_clientConnection[i] = nullptr;
        m_clientEndpoint[i] = nullptr;
    }
}

// The qualified call runs this class's Stop even where a derived class has its own.
BaseServer::~BaseServer() { BaseServer::Stop(); }

// Reports failure through the state alone: after a failed start the server isn't running and has
// no clients. Besides the packet buffer and the allocator objects, it takes serverGlobalMemory
// plus serverPerClientMemory for each client; with 1 MiB and 2 MiB, 16 clients need 33 MiB.
void BaseServer::Start(int maxClients) {
    if (m_running) {
        BaseServer::Stop();
    }
    BRIVANE_NET_ASSERT(maxClients >= 1 && maxClients <= kMaxClients);
    if (maxClients < 1 || maxClients > kMaxClients || !ValidateClientServerConfig(m_config)) {
        return;
    }
    m_globalMemory = BRIVANE_NET_ALLOCATE(*m_allocator, size_t(m_config.serverGlobalMemory));
    if (m_globalMemory) {
        m_globalAllocator = m_adapter->CreateAllocator(*m_allocator, m_globalMemory, size_t(m_config.serverGlobalMemory));
    }
    m_packetBuffer = static_cast<uint8_t*>(BRIVANE_NET_ALLOCATE(*m_allocator, PacketBufferBytes(m_config)));
    bool created = m_globalAllocator && m_packetBuffer;
    if (created && m_config.networkSimulator) {
        // Lives in the global arena, unlike the client's simulator, so Stop must delete it before
        // that arena.
        m_networkSimulator =
            BRIVANE_NET_NEW(*m_globalAllocator, NetworkSimulator, *m_globalAllocator, m_config.maxSimulatorPackets, m_time);
        created = m_networkSimulator && m_networkSimulator->IsValid();
    }
    // Ends at the first slot that can't be built; that slot's parts come back null, and the slots
    // built before it are torn down by Stop below.
    for (int i = 0; created && i < maxClients; ++i) {
        EndpointConfig endpoint = MakeEndpointConfig(m_config, kServerEndpointName, i, this);
        endpoint.transmitPacketFunction = StaticTransmitPacket;
        endpoint.processPacketFunction = StaticProcessPacket;
        ConnectionParts parts;
        created = CreateConnectionParts(*m_allocator, *m_adapter, m_config, m_config.serverPerClientMemory, endpoint, m_time, parts);
        m_clientMemory[i] = parts.memory;
        m_clientAllocator[i] = parts.allocator;
        m_clientMessageFactory[i] = parts.factory;
        m_clientConnection[i] = parts.connection;
        m_clientEndpoint[i] = parts.endpoint;
    }
    m_maxClients = maxClients;
    // Set before the failure check, so that Stop has the last word and resets both values.
    m_running = true;
    if (!created) {
        BaseServer::Stop();
    }
}

void BaseServer::DestroySlots() {
    // Covers every slot whatever the current client count, since null entries pass through without
    // effect. A start that failed halfway is cleaned up the same way.
    for (int i = 0; i < kMaxClients; ++i) {
        ConnectionParts parts;
        parts.memory = m_clientMemory[i];
        parts.allocator = m_clientAllocator[i];
        parts.factory = m_clientMessageFactory[i];
        parts.connection = m_clientConnection[i];
        parts.endpoint = m_clientEndpoint[i];
        DestroyConnectionParts(*m_allocator, parts);
        m_clientMemory[i] = nullptr;
        m_clientAllocator[i] = nullptr;
        m_clientMessageFactory[i] = nullptr;
        m_clientConnection[i] = nullptr;
        m_clientEndpoint[i] = nullptr;
    }
}

// Also runs safely on a server that never started, as each step accepts null. The global arena
// goes only after the simulator in it, and its memory only after the arena object.
void BaseServer::Stop() {
    DestroySlots();
    if (m_globalAllocator) {
        BRIVANE_NET_DELETE(*m_globalAllocator, NetworkSimulator, m_networkSimulator);
    }
    m_networkSimulator = nullptr;
    BRIVANE_NET_DELETE(*m_allocator, Allocator, m_globalAllocator);
    m_globalAllocator = nullptr;
    BRIVANE_NET_FREE(*m_allocator, m_globalMemory);
    m_globalMemory = nullptr;
    BRIVANE_NET_FREE(*m_allocator, m_packetBuffer);
    m_packetBuffer = nullptr;
    m_running = false;
    m_maxClients = 0;
}

void BaseServer::AdvanceTime(double time) {
    m_time = time;
    // The running flag is tested again on each round, because DisconnectClient may stop the server
    // and destroy every slot.
    for (int i = 0; m_running && i < m_maxClients; ++i) {
        Connection* connection = m_clientConnection[i];
        connection->AdvanceTime(time);
        if (connection->GetErrorLevel() != CONNECTION_ERROR_NONE) {
            BRIVANE_NET_ERROR("client %d connection is in error state. disconnecting client\n", i);
            DisconnectClient(i);
            // If the server was stopped meanwhile, the connection pointer is dangling, so the
            // running flag is tested first. If DisconnectClient left the error in place, the slot
            // is reset here; otherwise the same error would come up again on every step.
            if (m_running && connection->GetErrorLevel() != CONNECTION_ERROR_NONE) {
                ResetClient(i);
            }
            continue;
        }
        Endpoint* endpoint = m_clientEndpoint[i];
        endpoint->Update(time);
        HandOverAcks(*endpoint, *connection);
    }
    if (m_networkSimulator) {
        m_networkSimulator->AdvanceTime(time);
    }
}

// A true result also means that the slot's pointers are all set, since a start that couldn't build
// every slot ends in Stop. The methods below dereference them on that ground.
bool BaseServer::ValidSlot(int clientIndex) const {
    BRIVANE_NET_ASSERT(m_running);
    BRIVANE_NET_ASSERT(clientIndex >= 0 && clientIndex < m_maxClients);
    return m_running && clientIndex >= 0 && clientIndex < m_maxClients;
}

// Readies a slot for another client while keeping its memory and objects, so pointers from the
// getters below stay valid.
void BaseServer::ResetClient(int clientIndex) {
    if (!ValidSlot(clientIndex)) {
        return;
    }
    m_clientEndpoint[clientIndex]->Reset();
    m_clientConnection[clientIndex]->Reset();
    // The error states are cleared after both resets, so an error raised while resetting doesn't
    // survive either.
    m_clientAllocator[clientIndex]->ClearError();
    m_clientMessageFactory[clientIndex]->ClearErrorLevel();
    // Packets still held for the old client would otherwise turn up in the connection of the next
    // one in this slot.
    if (m_networkSimulator && m_networkSimulator->IsActive()) {
        m_networkSimulator->DiscardClientPackets(clientIndex);
    }
}

// Each slot has its own factory, so the message must be sent and released with the same client
// index.
Message* BaseServer::CreateMessage(int clientIndex, int type) {
    return ValidSlot(clientIndex) ? m_clientMessageFactory[clientIndex]->CreateMessage(type) : nullptr;
}

uint8_t* BaseServer::AllocateBlock(int clientIndex, int bytes) {
    BRIVANE_NET_ASSERT(bytes > 0);
    if (!ValidSlot(clientIndex) || bytes <= 0) {
        return nullptr;
    }
    // From the server's outer allocator, so the block takes nothing from the slot's fixed memory.
    return static_cast<uint8_t*>(BRIVANE_NET_ALLOCATE(*m_allocator, size_t(bytes)));
}

void BaseServer::AttachBlockToMessage(int clientIndex, Message* message, uint8_t* block, int bytes) {
    BRIVANE_NET_ASSERT(message && message->IsBlockMessage());
    if (ValidSlot(clientIndex) && message && message->IsBlockMessage()) {
        static_cast<BlockMessage*>(message)->AttachBlock(*m_allocator, block, bytes);
    }
}

// Works for any index, even after the server stopped, because blocks don't belong to a slot.
void BaseServer::FreeBlock(int clientIndex, uint8_t* block) { BRIVANE_NET_FREE(*m_allocator, block); }

bool BaseServer::CanSendMessage(int clientIndex, int channelIndex) const {
    return ValidSlot(clientIndex) && m_clientConnection[clientIndex]->CanSendMessage(channelIndex);
}

bool BaseServer::HasMessagesToSend(int clientIndex, int channelIndex) const {
    return ValidSlot(clientIndex) && m_clientConnection[clientIndex]->HasMessagesToSend(channelIndex);
}

// On a bad slot the message isn't passed on and remains the caller's to release.
bool BaseServer::SendMessage(int clientIndex, int channelIndex, Message* message) {
    if (!ValidSlot(clientIndex)) {
        return false;
    }
    return m_clientConnection[clientIndex]->SendMessage(channelIndex, message, m_context);
}

Message* BaseServer::ReceiveMessage(int clientIndex, int channelIndex) {
    return ValidSlot(clientIndex) ? m_clientConnection[clientIndex]->ReceiveMessage(channelIndex) : nullptr;
}

void BaseServer::ReleaseMessage(int clientIndex, Message* message) {
    if (ValidSlot(clientIndex)) {
        m_clientMessageFactory[clientIndex]->ReleaseMessage(message);
    }
}

void BaseServer::GetNetworkInfo(int clientIndex, NetworkInfo& info) const {
    // An invalid slot becomes a null endpoint, which fills info with defaults.
    FillNetworkInfo(ValidSlot(clientIndex) ? m_clientEndpoint[clientIndex] : nullptr, info);
}

void BaseServer::GenerateAndSendPacket(int clientIndex) {
    if (!ValidSlot(clientIndex)) {
        return;
    }
    Endpoint* endpoint = m_clientEndpoint[clientIndex];
    const uint16_t sequence = endpoint->GetNextPacketSequence();
    int bytes = 0;
    // All slots share one packet buffer, so each packet has to be handed to its endpoint before
    // the next is generated, and calls for different clients must not overlap.
    if (m_clientConnection[clientIndex]->GeneratePacket(m_context, sequence, m_packetBuffer, int(PacketBufferBytes(m_config)), bytes)) {
        endpoint->SendPacket(m_packetBuffer, bytes);
    }
}

// The byte share applies to each client separately: a call for one slot takes nothing from
// another's.
void BaseServer::SendDuePackets(int clientIndex) {
    if (ValidSlot(clientIndex)) {
        SendDue(*m_clientConnection[clientIndex], *m_clientEndpoint[clientIndex], m_config, m_context, m_packetBuffer);
    }
}

void BaseServer::ReceivePacketData(int clientIndex, const uint8_t* packetData, int packetBytes) {
    if (ValidSlot(clientIndex)) {
        m_clientEndpoint[clientIndex]->ReceivePacket(packetData, packetBytes);
        // As on the client, handed over at once, so that what the acknowledgements free can be
        // sent again in the same step.
        HandOverAcks(*m_clientEndpoint[clientIndex], *m_clientConnection[clientIndex]);
    }
}

bool BaseServer::ReadConnectionPacket(int clientIndex, uint16_t packetSequence, const uint8_t* packetData, int packetBytes) {
    return ValidSlot(clientIndex) &&
           m_clientConnection[clientIndex]->ProcessPacket(m_context, packetSequence, packetData, packetBytes);
}

// The pointer is good until Stop or the next Start, which destroy the slot's objects.
Connection* BaseServer::GetClientConnection(int clientIndex) {
    return ValidSlot(clientIndex) ? m_clientConnection[clientIndex] : nullptr;
}

Endpoint* BaseServer::GetClientEndpoint(int clientIndex) {
    return ValidSlot(clientIndex) ? m_clientEndpoint[clientIndex] : nullptr;
}

Allocator* BaseServer::GetClientAllocator(int clientIndex) {
    return ValidSlot(clientIndex) ? m_clientAllocator[clientIndex] : nullptr;
}

// Here the index matters: it is the slot number given to the endpoint in Start, and it tells the
// server which client the packet is for.
void BaseServer::StaticTransmitPacket(void* context, int index, uint16_t sequence, const uint8_t* data, int bytes) {
    static_cast<BaseServer*>(context)->TransmitPacketFunction(index, sequence, data, bytes);
}

bool BaseServer::StaticProcessPacket(void* context, int index, uint16_t sequence, const uint8_t* data, int bytes) {
    return static_cast<BaseServer*>(context)->ProcessPacketFunction(index, sequence, data, bytes);
}

}  // namespace brivane_net
