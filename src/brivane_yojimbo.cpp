// The connection-layer adapter: messages, factory, allocator, configuration, the client and server
// over transport records, and the flat functions the library's server and client call.
#include "brivane_yojimbo.h"

#include "brivane_log.h"
#include "brivane_platform.h"
#include "brivane_shared_configuration.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <new>

namespace {

using brivane_net::ClientServerConfig;
using brivane_net::Message;
using brivane_net::NetworkSimulator;

// Channel kinds, indexed by channel.
constexpr brivane_net::ChannelType kChannelTypes[BRIVANE_YOJIMBO_CHANNEL_COUNT] = {
    brivane_net::CHANNEL_TYPE_RELIABLE_ORDERED, brivane_net::CHANNEL_TYPE_UNRELIABLE_UNORDERED,
    brivane_net::CHANNEL_TYPE_UNRELIABLE_UNORDERED, brivane_net::CHANNEL_TYPE_RELIABLE_ORDERED};

// One figure sizes the sent-packet buffer, the send queue and the receive queue of a channel. The
// configuration loop gives it to all three, so a change here moves them together.
constexpr int kQueueSize = 1024;
constexpr int kMaxMessagesPerPacket = 256;
// Used as the split threshold, the packet fragment size and the block fragment size. The loopback
// transport's minimum packet size of 1038 is built on it (5 + 9 + 1024), so raising this value
// means raising that one too, or fragment 0 no longer fits the smallest loopback buffer.
constexpr int kFragmentSize = 1024;
constexpr float kMessageResendTime = 0.1f;
constexpr float kBlockFragmentResendTime = 0.25f;
// Serves twice: as the configured maxSimulatorPackets and, through m_config, as the most packets
// one AdvanceTime drains. A simulator full of due packets can therefore empty in a single call, in
// 4096 / 256 = 16 batches.
constexpr int kMaxSimulatorPackets = 4096;
constexpr int kReassemblyBufferSize = 64;
constexpr int kAckBufferSize = 256;
constexpr float kRttSmoothingFactor = 0.0025f;
// Simulator packets taken per batch while draining.
constexpr int kSimulatorBatch = 256;
// Outgoing payloads are copied into the connection's arena while this much of it stays free for
// what the peer sends; beyond that they come from the allocator hook.
constexpr size_t kArenaKeptFree = BRIVANE_YOJIMBO_CONNECTION_MEMORY / 4;

// A transport's 64-bit length as the connection library's int, or -1 when there is no packet to
// feed (no data, no bytes, or more than an int can say).
int packet_length(const brivane_transport_event& event) {
    // The bound is checked in 64 bits before the cast, because a larger length would not survive
    // the conversion to int. A 1038-byte packet gives 1038; a null pointer, zero bytes or a length
    // of 2147483648 gives -1. Callers test for a result above 0, which covers every refusal at
    // once.
    if (!event.data || event.bytes == 0 || event.bytes > uint64_t(INT_MAX)) {
        return -1;
    }
    return int(event.bytes);
}

// A transport record may leave `send` empty, and then the packet is dropped without a report.
// `bytes` must not be negative: the cast to uint64_t would turn -1 into 2^64 - 1.
void send_through(const brivane_transport* transport, int32_t client_index, const uint8_t* data, int bytes) {
    if (transport && transport->send) {
        transport->send(client_index, data, uint64_t(bytes), transport->context);
    }
}

// Hands up to `limit` due packets of an active simulator to `route`(destination, data, bytes) and
// frees each into the simulator's allocator.
template <typename Route>
void drain_simulator(NetworkSimulator* simulator, int limit, Route route) {
    // A connection without a simulator, or with one that is not active, has nothing to drain. The
    // transmit functions make the same two tests, so a packet takes either the direct path or this
    // one.
    if (!simulator || !simulator->IsActive()) {
        return;
    }
    uint8_t* data[kSimulatorBatch];
    int bytes[kSimulatorBatch];
    int to[kSimulatorBatch];
    for (int taken = 0; taken < limit;) {
        // The batch never exceeds the stack arrays nor what is left of `limit`. With a limit of
        // 300 the first round asks for 256 packets and the second for at most 44.
        const int batch = limit - taken < kSimulatorBatch ? limit - taken : kSimulatorBatch;
        const int count = simulator->ReceivePackets(batch, data, bytes, to);
        // An empty batch means no more packets are due now; those still delayed stay in the
        // simulator for a later call.
        if (count <= 0) {
            return;
        }
        for (int i = 0; i < count; ++i) {
            route(to[i], data[i], bytes[i]);
            // ReceivePackets hands over ownership of each block, so it is freed here, once the
            // route has returned. A route must therefore finish with the bytes during its call and
            // may not keep the pointer.
            BRIVANE_NET_FREE(simulator->GetAllocator(), data[i]);
        }
        taken += count;
    }
}

// Hashes the address only and never reads the message, so it also works for a pointer whose
// message is already gone. The multiplier is odd, which makes the product one-to-one modulo 2^64:
// two different addresses never share a hash.
uint64_t message_hash(const Message* message) {
    return uint64_t(reinterpret_cast<uintptr_t>(message)) * 0x9E3779B97F4A7C15ull;
}

}  // namespace

namespace Brivane {

// ---- messages, factory, allocator, adapter ------------------------------------------------------

BinaryMessage::~BinaryMessage() {
    // A null m_allocator marks a message that owns no payload. The payload must go back to the
    // allocator that supplied it, either the connection's arena or the allocator hook, which is
    // why each message carries its own pointer.
    if (m_allocator) {
        BRIVANE_NET_FREE(*m_allocator, m_data);
        m_data = nullptr;
    }
}

brivane_net::Message* MessageFactory::CreateMessageInternal(int type) {
    brivane_net::Message* message = nullptr;
    // Messages come from the factory's allocator. An unknown type and a failed allocation both end
    // as a null result, and the type is stamped only on a message that exists.
    if (type == YOJIMBO_MESSAGE_BINARY) {
        message = BRIVANE_NET_NEW(GetAllocator(), BinaryMessage);
    } else if (type == YOJIMBO_MESSAGE_BLOCK) {
        message = BRIVANE_NET_NEW(GetAllocator(), BlockMessage);
    }
    if (message) {
        SetMessageType(message, type);
    }
    return message;
}

// Takes memory from the library's own allocation hook. A failure is reported twice: by the null
// result and by the error level, which stays readable on the allocator afterwards. `file` and
// `line` belong to the interface and are not used.
void* YojimboAllocator::Allocate(size_t size, const char* file, int line) {
    void* pointer = brivane_alloc(size);
    if (!pointer) {
        SetErrorLevel(brivane_net::ALLOCATOR_ERROR_OUT_OF_MEMORY);
    }
    return pointer;
}

void YojimboAllocator::Free(void* pointer, const char* file, int line) {
    if (pointer) {
        brivane_free(pointer);
    }
}

brivane_net::MessageFactory* YojimboAdapter::CreateMessageFactory(brivane_net::Allocator& allocator) {
    // The factory is built in the allocator it is given and is also handed that allocator, so the
    // messages it makes later come from the same memory.
    return BRIVANE_NET_NEW(allocator, MessageFactory, allocator);
}

// The connection library's own in-process path; packets here travel through loopback transports.
void YojimboAdapter::ClientSendLoopbackPacket(int clientIndex, const uint8_t* packetData, int packetBytes,
                                              uint64_t packetSequence) {
    // Every path ends in a failed assertion: without a server this one fires, with a server the
    // one below does. The packet itself is not used.
    BRIVANE_ASSERT(m_server != nullptr);
    if (m_server) {
        BRIVANE_ASSERT(0);
    }
}

void YojimboAdapter::ServerSendLoopbackPacket(int clientIndex, const uint8_t* packetData, int packetBytes,
                                              uint64_t packetSequence) {
    BRIVANE_ASSERT(clientIndex == 0);
    BRIVANE_ASSERT(m_client);
    if (m_client) {
        BRIVANE_ASSERT(0);
    }
}

void YojimboAdapter::OnServerClientConnected(int clientIndex) {
    // The callback gets the owning server object, not the adapter. With no owner or no callback
    // set, the event ends here.
    if (m_server && m_onClientConnected) {
        m_onClientConnected(m_server, clientIndex);
    }
}

void YojimboAdapter::OnServerClientDisconnected(int clientIndex) {
    if (m_server && m_onClientDisconnected) {
        m_onClientDisconnected(m_server, clientIndex);
    }
}

// ---- client -------------------------------------------------------------------------------------

YojimboModularTransportClient::YojimboModularTransportClient(YojimboAllocator& allocator,
                                                             const ClientServerConfig& config, brivane_client* owner,
                                                             const brivane_shared_configuration* shared_configuration)
    : brivane_net::BaseClient(allocator, config, m_adapter, 0.0),
      m_allocator(&allocator),
      m_config(config),
      m_loopbackTransport(nullptr),
      m_loopbackTransportInterface(),
      m_loopbackServer(nullptr),
      m_transport(&shared_configuration->transport) {
    // The base class is constructed before the members, so the owner is filled in here, after the
    // adapter's own constructor has run.
    m_adapter.m_client = owner;
    brivane_hash_table_init(&m_outstandingMessages, sizeof(Message*));
    // Made for every client, even one that will only use the game's transport, so that a later
    // loopback connect needs no new object. When it fails, the pointer stays null and
    // brivane_yojimbo_client_create gives up on the client.
    m_loopbackTransport = brivane_transport_loopback_create(uint64_t(shared_configuration->max_packet_size_bytes));
    if (m_loopbackTransport) {
        brivane_transport_loopback_get_interface(&m_loopbackTransportInterface, m_loopbackTransport);
    }
}

YojimboModularTransportClient::~YojimboModularTransportClient() {
    // Held messages are released before the table that lists them is shut down. After a Disconnect
    // the table is already empty and this does nothing.
    ReleaseOutstandingMessages();
    brivane_hash_table_shutdown(&m_outstandingMessages);
    if (m_loopbackTransport) {
        brivane_transport_loopback_destroy(m_loopbackTransport);
        m_loopbackTransport = nullptr;
    }
}

// m_loopbackServer is the one switch between the two transports: set, traffic goes through the
// loopback interface; null, through the game's record. Changing it reroutes the next poll and the
// next send at once.
const brivane_transport* YojimboModularTransportClient::CurrentTransport() const {
    return m_loopbackServer ? &m_loopbackTransportInterface : m_transport;
}

// Ends the connection on whichever transport carries it. The loopback branch needs
// m_loopbackServer still set to know where to go, so it is cleared only after the call; from then
// on CurrentTransport returns the game's transport.
void YojimboModularTransportClient::Disconnect() {
    brivane_net::BaseClient::Disconnect();
    if (m_loopbackServer) {
        m_loopbackTransportInterface.disconnect_from_server(m_loopbackTransportInterface.context);
        m_loopbackServer = nullptr;
    } else if (m_transport->disconnect_from_server) {
        m_transport->disconnect_from_server(m_transport->context);
    }
    // Must come before DestroyInternal: messages the caller still holds, and their payloads, can
    // live in the connection's memory, and their release needs the connection that made them.
    ReleaseOutstandingMessages();
    DestroyInternal();
}

void YojimboModularTransportClient::SendPackets() {
    if (IsConnected()) {
        SendDuePackets();
    }
}

// Sets the new time, then takes in events until the transport reports NONE, and finally sends the
// delayed packets that have come due. Incoming packets are fed to the connection here, so this
// call has to come before messages are read in a tick.
void YojimboModularTransportClient::AdvanceTime(double time) {
    brivane_net::BaseClient::AdvanceTime(time);
    for (;;) {
        // Looked up again on each pass because a DISCONNECTED event runs Disconnect, which can
        // switch from loopback to the game's transport. A pointer fetched once before the loop
        // would go on polling the old one.
        const brivane_transport* transport = CurrentTransport();
        if (!transport->poll) {
            break;
        }
        const brivane_transport_event transport_event = transport->poll(transport->context);
        if (transport_event.type == BRIVANE_TRANSPORT_EVENT_TYPE_NONE) {
            break;
        }
        switch (transport_event.type) {
        case BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED:
            // Only an attempt in progress can succeed; a late CONNECTED after a refusal or a
            // disconnect is stale.
            if (IsConnecting()) {
                SetClientState(brivane_net::CLIENT_STATE_CONNECTED);
            }
            break;
        case BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED:
            brivane_log(BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE, "Disconnect event received from client transport");
            // Disconnect tears down the connection and also tells the transport, even though the
            // transport reported the loss itself. The state is set afterwards so that it is the
            // last word on the client.
            Disconnect();
            SetClientState(brivane_net::CLIENT_STATE_DISCONNECTED);
            break;
        case BRIVANE_TRANSPORT_EVENT_TYPE_PACKET: {
            // Without a connection there is no endpoint, and the packet is dropped.
            const int bytes = packet_length(transport_event);
            // The data is handed on before the next poll. The loopback transport keeps only the
            // packet of the last PACKET event in its buffer, so the pointer must not be stored
            // past this pass of the loop.
            if (bytes > 0) {
                ReceivePacketData(transport_event.data, bytes);
            }
            break;
        }
        default:
            break;
        }
    }
    // The transport is chosen when the packet leaves, not when it entered the simulator. The
    // destination index is ignored because a client has a single peer. After a disconnect in the
    // loop above there may be no simulator, which drain_simulator accepts.
    drain_simulator(GetNetworkSimulator(), m_config.maxSimulatorPackets, [this](int, const uint8_t* data, int bytes) {
        send_through(CurrentTransport(), 0, data, bytes);
    });
}

uint64_t YojimboModularTransportClient::GetClientId() const {
    BRIVANE_ASSERT(0);
    return 0;
}

void YojimboModularTransportClient::ConnectLoopback(int, uint64_t, int) { BRIVANE_ASSERT(0); }

void YojimboModularTransportClient::DisconnectLoopback() { BRIVANE_ASSERT(0); }

void YojimboModularTransportClient::ProcessLoopbackPacket(const uint8_t*, int, uint64_t) { BRIVANE_ASSERT(0); }

// With an active simulator the packet only enters its queue, and AdvanceTime sends it once it is
// due. Otherwise it goes out at once. Destination 0 is a placeholder that the client's drain does
// not look at.
void YojimboModularTransportClient::TransmitPacketFunction(uint16_t, const uint8_t* packetData, int packetBytes) {
    NetworkSimulator* simulator = GetNetworkSimulator();
    if (simulator && simulator->IsActive()) {
        simulator->SendPacket(0, packetData, packetBytes);
        return;
    }
    send_through(CurrentTransport(), 0, packetData, packetBytes);
}

bool YojimboModularTransportClient::ProcessPacketFunction(uint16_t packetSequence, const uint8_t* packetData,
                                                          int packetBytes) {
    return ReadConnectionPacket(packetSequence, packetData, packetBytes);
}

// Records a message handed to the caller so that Disconnect can take it back. The table stores the
// pointer value, not the message. If the insert fails the message is released here, and the caller
// must not use it again after a false result.
bool YojimboModularTransportClient::TrackMessage(Message* message) {
    if (brivane_hash_table_insert(&m_outstandingMessages, message_hash(message), &message) < 0) {
        ReleaseMessage(message);
        return false;
    }
    return true;
}

// `message` is looked up by address and is not dereferenced before a match is found. A pointer
// that was already released, by the caller or by a Disconnect, finds no entry and is ignored.
void YojimboModularTransportClient::ReleaseTrackedMessage(Message* message) {
    const uint64_t hash = message_hash(message);
    for (int32_t index = brivane_hash_table_find_first(&m_outstandingMessages, hash); index >= 0;
         index = brivane_hash_table_find_next(&m_outstandingMessages, index)) {
        // Table items are plain bytes, so the stored pointer is copied out with memcpy. The full
        // comparison below still decides, since the table finds entries by hash alone.
        Message* tracked;
        memcpy(&tracked, brivane_hash_table_get(&m_outstandingMessages, index), sizeof(tracked));
        if (tracked == message) {
            // The entry leaves the table before the message is released, so the table does not
            // list a message that is gone.
            brivane_hash_table_remove_item(&m_outstandingMessages, index);
            ReleaseMessage(message);
            return;
        }
    }
}

// Messages still held by the caller go with their connection; a later release of one is ignored.
void YojimboModularTransportClient::ReleaseOutstandingMessages() {
    const int32_t count = brivane_hash_table_count(&m_outstandingMessages);
    // Walks the items by index from 0 to count - 1 and leaves the table untouched meanwhile;
    // removing inside the loop could move items under the index. The table is cleared in one step
    // at the end.
    for (int32_t index = 0; index < count; ++index) {
        Message* message;
        memcpy(&message, brivane_hash_table_get(&m_outstandingMessages, index), sizeof(message));
        ReleaseMessage(message);
    }
    brivane_hash_table_clear(&m_outstandingMessages);
}

// ---- server -------------------------------------------------------------------------------------

YojimboModularTransportServer::YojimboModularTransportServer(YojimboAllocator& allocator,
                                                             const ClientServerConfig& config, brivane_server* owner,
                                                             const brivane_shared_configuration* shared_configuration)
    : brivane_net::BaseServer(allocator, config, m_adapter, 0.0),
      m_allocator(&allocator),
      m_clientConnected(),
      m_config(config),
      m_loopbackClientConnected(false),
      m_loopbackTransport(nullptr),
      m_loopbackTransportInterface(),
      m_transport(&shared_configuration->transport) {
    m_adapter.m_server = owner;
    m_loopbackTransport = brivane_transport_loopback_create(uint64_t(shared_configuration->max_packet_size_bytes));
    if (m_loopbackTransport) {
        brivane_transport_loopback_get_interface(&m_loopbackTransportInterface, m_loopbackTransport);
    }
}

YojimboModularTransportServer::~YojimboModularTransportServer() {
    // Covers a server destroyed while running. Stop also has to come before the loopback object is
    // destroyed, because it calls through that object's interface.
    Stop();
    if (m_loopbackTransport) {
        brivane_transport_loopback_destroy(m_loopbackTransport);
        m_loopbackTransport = nullptr;
    }
}

void YojimboModularTransportServer::Start(int maxClients) {
    // Starting a running server is a restart: both transports are stopped first, then started
    // again below.
    if (IsRunning()) {
        Stop();
    }
    brivane_net::BaseServer::Start(maxClients);
    // Nothing of an earlier run holds a slot.
    for (bool& connected : m_clientConnected) {
        connected = false;
    }
    m_loopbackClientConnected = false;
    if (!IsRunning()) {
        return;
    }
    // Called without a null test, unlike the game's functions, so a server without a loopback
    // transport must not be started. brivane_yojimbo_server_create keeps that rule. The transports
    // start after the slots are cleared, so their first events find every slot free.
    m_loopbackTransportInterface.start_server(m_loopbackTransportInterface.context);
    if (m_transport->start_server) {
        m_transport->start_server(m_transport->context);
    }
}

void YojimboModularTransportServer::Stop() {
    // The transports are told only if the server was running, and before the base class stops,
    // because IsRunning has to be asked while it still gives the old answer. A second Stop skips
    // both.
    if (IsRunning()) {
        if (m_transport->stop_server) {
            m_transport->stop_server(m_transport->context);
        }
        m_loopbackTransportInterface.stop_server(m_loopbackTransportInterface.context);
    }
    brivane_net::BaseServer::Stop();
}

void YojimboModularTransportServer::DisconnectClient(int clientIndex) {
    // An index out of range or an empty slot is ignored, so callers may pass any number and may
    // disconnect twice.
    if (!IsClientConnected(clientIndex)) {
        return;
    }
    // The transport must be told before OnClientDisconnected, which clears the flag
    // IsLoopbackClient reads; afterwards the in-process client would be looked for on the game's
    // transport. Its index on the loopback transport is 0, whatever its slot here: with 8 slots,
    // slot 7 becomes client 0.
    if (IsLoopbackClient(clientIndex)) {
        m_loopbackTransportInterface.disconnect_client(0, m_loopbackTransportInterface.context);
    } else if (m_transport->disconnect_client) {
        m_transport->disconnect_client(clientIndex, m_transport->context);
    }
    OnClientDisconnected(clientIndex);
}

void YojimboModularTransportServer::DisconnectAllClients() {
    for (int i = 0; i < GetMaxClients(); ++i) {
        DisconnectClient(i);
    }
}

void YojimboModularTransportServer::SendPackets() {
    for (int i = 0; IsRunning() && i < GetMaxClients(); ++i) {
        if (IsClientConnected(i)) {
            SendDuePackets(i);
        }
    }
}

// Turns the loopback transport's events into events of one fixed slot, the last one. The index in
// the event is not used as a slot, since the loopback transport serves a single client.
void YojimboModularTransportServer::PollLoopback() {
    const int loopbackSlot = GetMaxClients() - 1;
    for (;;) {
        const brivane_transport_event transport_event = m_loopbackTransportInterface.poll(m_loopbackTransportInterface.context);
        if (transport_event.type == BRIVANE_TRANSPORT_EVENT_TYPE_NONE) {
            break;
        }
        switch (transport_event.type) {
        case BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED:
            // A client that came back before its departure was seen: the old connection ends first.
            BRIVANE_ASSERT(!m_loopbackClientConnected);
            // The old connection is ended through OnClientDisconnected and not DisconnectClient.
            // The latter would call disconnect_client(0) on the loopback transport, and by now
            // index 0 is the client that has just connected.
            if (m_loopbackClientConnected) {
                OnClientDisconnected(loopbackSlot);
            }
            // Reached with the slot free or held by a game-transport client; a previous in-process
            // client was removed just above. Both flags are set before the callback, so that calls
            // made from it see the slot as connected and are routed to the loopback transport.
            if (!m_clientConnected[loopbackSlot]) {
                m_clientConnected[loopbackSlot] = true;
                m_loopbackClientConnected = true;
                m_adapter.OnServerClientConnected(loopbackSlot);
            } else {
                // A game-transport client holds the slot.
                m_loopbackTransportInterface.disconnect_client(transport_event.client_index,
                                                               m_loopbackTransportInterface.context);
            }
            break;
        case BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED:
            // A departure can arrive for a client that was refused or already disconnected by the
            // server. Without this test it would end whichever game-transport client holds the
            // last slot.
            if (m_loopbackClientConnected) {
                OnClientDisconnected(loopbackSlot);
            }
            break;
        case BRIVANE_TRANSPORT_EVENT_TYPE_PACKET: {
            // Packets of an in-process client that was just turned away are dropped.
            const int bytes = packet_length(transport_event);
            if (m_loopbackClientConnected && bytes > 0) {
                ReceivePacketData(loopbackSlot, transport_event.data, bytes);
            }
            break;
        }
        default:
            break;
        }
    }
}

void YojimboModularTransportServer::PollTransport() {
    if (!m_transport->poll) {
        return;
    }
    const int maxClients = GetMaxClients();
    for (;;) {
        const brivane_transport_event transport_event = m_transport->poll(m_transport->context);
        if (transport_event.type == BRIVANE_TRANSPORT_EVENT_TYPE_NONE) {
            break;
        }
        const int32_t index = transport_event.client_index;
        // While the in-process client holds the last slot, game-transport clients use the others.
        const int limit = m_loopbackClientConnected ? maxClients - 1 : maxClients;
        switch (transport_event.type) {
        case BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED:
            BRIVANE_ASSERT(transport_event.client_index >= 0);
            // The limit is worked out for each event because a callback may have changed who holds
            // the last slot. With 8 slots, index 7 is accepted while no in-process client is
            // connected and turned away while one is. A refused client is disconnected on the
            // transport so that it does not wait for a server that ignores it.
            if (index < 0 || index >= limit) {
                if (m_transport->disconnect_client) {
                    m_transport->disconnect_client(index, m_transport->context);
                }
            } else if (m_clientConnected[index]) {
                // This branch is entered only when the slot is taken, so the assertion fails each
                // time it is reached: a second CONNECTED for one slot is reported. The existing
                // connection is left as it is.
                BRIVANE_ASSERT(!m_clientConnected[transport_event.client_index]);
            } else {
                m_clientConnected[index] = true;
                m_adapter.OnServerClientConnected(index);
            }
            break;
        case BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED:
            // A game's transport may report a departure twice, or one from a slot it never
            // connected: nothing of ours to end.
            if (index >= 0 && index < limit && m_clientConnected[index]) {
                OnClientDisconnected(index);
            } else {
                brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE,
                            "Ignoring a transport disconnect for client slot %d, which is not connected", int(index));
            }
            break;
        case BRIVANE_TRANSPORT_EVENT_TYPE_PACKET: {
            BRIVANE_ASSERT(transport_event.client_index >= 0);
            BRIVANE_ASSERT(transport_event.client_index < maxClients);
            // An empty datagram is a peer's doing, not the transport's: dropped without a report.
            BRIVANE_ASSERT(transport_event.data || transport_event.bytes == 0);
            const int bytes = packet_length(transport_event);
            if (index >= 0 && index < maxClients && bytes > 0) {
                ReceivePacketData(index, transport_event.data, bytes);
            }
            break;
        }
        default:
            break;
        }
    }
}

void YojimboModularTransportServer::DrainSimulator() {
    // Here the destination matters, as one simulator holds the packets of all slots. It is
    // resolved when the packet comes due: the in-process client's slot maps to loopback index 0,
    // any other is passed on unchanged.
    drain_simulator(GetNetworkSimulator(), m_config.maxSimulatorPackets, [this](int to, const uint8_t* data, int bytes) {
        if (IsLoopbackClient(to)) {
            send_through(&m_loopbackTransportInterface, 0, data, bytes);
        } else {
            send_through(m_transport, to, data, bytes);
        }
    });
}

void YojimboModularTransportServer::AdvanceTime(double time) {
    if (IsRunning()) {
        // Loopback goes first. An in-process client and a game-transport client that both ask for
        // the last slot in one tick are settled in favour of the in-process one, and PollTransport
        // then already sees the reduced limit.
        PollLoopback();
        PollTransport();
    }
    brivane_net::BaseServer::AdvanceTime(time);
    DrainSimulator();
}

bool YojimboModularTransportServer::IsClientConnected(int clientIndex) const {
    // The range test comes before the array access, so any index may be asked about, negative ones
    // included. DisconnectClient and the sending functions rely on this instead of checking for
    // themselves.
    return clientIndex >= 0 && clientIndex < GetMaxClients() && m_clientConnected[clientIndex];
}

uint64_t YojimboModularTransportServer::GetClientId(int) const {
    BRIVANE_ASSERT(0);
    return 0;
}

int YojimboModularTransportServer::GetNumConnectedClients() const {
    int count = 0;
    for (int i = 0; i < GetMaxClients(); ++i) {
        count += IsClientConnected(i) ? 1 : 0;
    }
    return count;
}

void YojimboModularTransportServer::ConnectLoopbackClient(int, uint64_t, const uint8_t*) { BRIVANE_ASSERT(0); }

void YojimboModularTransportServer::DisconnectLoopbackClient(int) { BRIVANE_ASSERT(0); }

bool YojimboModularTransportServer::IsLoopbackClient(int clientIndex) const {
    // The slot number alone is not enough: the last slot may equally belong to a game-transport
    // client, and only the flag tells the two apart.
    return m_loopbackClientConnected && clientIndex == GetMaxClients() - 1;
}

void YojimboModularTransportServer::ProcessLoopbackPacket(int, const uint8_t*, int, uint64_t) { BRIVANE_ASSERT(0); }

void YojimboModularTransportServer::TransmitPacketFunction(int clientIndex, uint16_t, const uint8_t* packetData,
                                                           int packetBytes) {
    NetworkSimulator* simulator = GetNetworkSimulator();
    // The same choice as on the client, with the slot kept as the destination so that
    // DrainSimulator can route the packet later.
    if (simulator && simulator->IsActive()) {
        simulator->SendPacket(clientIndex, packetData, packetBytes);
    } else if (IsLoopbackClient(clientIndex)) {
        send_through(&m_loopbackTransportInterface, 0, packetData, packetBytes);
    } else {
        send_through(m_transport, clientIndex, packetData, packetBytes);
    }
}

bool YojimboModularTransportServer::ProcessPacketFunction(int clientIndex, uint16_t packetSequence,
                                                          const uint8_t* packetData, int packetBytes) {
    return ReadConnectionPacket(clientIndex, packetSequence, packetData, packetBytes);
}

// The single place where a slot is given up, whoever ended the connection. It does not tell the
// transport; a caller that starts the disconnect does that first.
void YojimboModularTransportServer::OnClientDisconnected(int clientIndex) {
    const int maxClients = GetMaxClients();
    BRIVANE_ASSERT(clientIndex >= 0);
    BRIVANE_ASSERT(clientIndex < maxClients);
    if (clientIndex < 0 || clientIndex >= maxClients) {
        return;
    }
    if (!m_clientConnected[clientIndex]) {
        BRIVANE_ASSERT(m_clientConnected[clientIndex]);
        return;
    }
    // The flags are cleared before the callback, so a disconnect or a send made from inside it
    // finds the slot empty and does nothing. ResetClient comes last, which leaves the connection's
    // own state in place while the callback runs.
    m_clientConnected[clientIndex] = false;
    if (m_loopbackClientConnected && clientIndex == maxClients - 1) {
        m_loopbackClientConnected = false;
    }
    m_adapter.OnServerClientDisconnected(clientIndex);
    ResetClient(clientIndex);
}

}  // namespace Brivane

// ---- configuration ------------------------------------------------------------------------------

ClientServerConfig* brivane_yojimbo_configuration_build(ClientServerConfig* config,
                                                        const brivane_shared_configuration* shared_configuration) {
    BRIVANE_CHECK(config, nullptr);
    BRIVANE_CHECK(shared_configuration, nullptr);
    *config = ClientServerConfig();
    // Each connection gets this same amount, and kArenaKeptFree is a quarter of it. Changing the
    // memory size therefore also moves the point at which outgoing payloads turn to the allocator
    // hook.
    config->clientMemory = BRIVANE_YOJIMBO_CONNECTION_MEMORY;
    config->serverGlobalMemory = BRIVANE_YOJIMBO_CONNECTION_MEMORY;
    config->serverPerClientMemory = BRIVANE_YOJIMBO_CONNECTION_MEMORY;
    // Only a default: both create functions overwrite it, the server with false and the client
    // with its own argument.
    config->networkSimulator = true;
    config->maxSimulatorPackets = kMaxSimulatorPackets;
    config->fragmentPacketsAbove = kFragmentSize;
    config->packetFragmentSize = kFragmentSize;
    // Rounds up, so that a last, partly filled fragment is counted. A maximum of 2500 bytes, for
    // example, would give (2500 + 1023) / 1024 = 3 fragments.
    config->maxPacketFragments = (BRIVANE_YOJIMBO_MAX_PACKET_SIZE + kFragmentSize - 1) / kFragmentSize;
    config->packetReassemblyBufferSize = kReassemblyBufferSize;
    config->ackedPacketsBufferSize = kAckBufferSize;
    config->receivedPacketsBufferSize = kAckBufferSize;
    config->rttSmoothingFactor = kRttSmoothingFactor;
    config->clockMicroseconds = brivane_platform_monotonic_microseconds;
    // A small configured packet size does not shrink the blocks below
    // BRIVANE_YOJIMBO_MIN_BLOCK_SIZE; the larger of the two values wins.
    const int max_block_size = shared_configuration->max_packet_size_bytes > BRIVANE_YOJIMBO_MIN_BLOCK_SIZE
                                   ? shared_configuration->max_packet_size_bytes
                                   : BRIVANE_YOJIMBO_MIN_BLOCK_SIZE;
    // Fills every channel the library has room for, in use or not. Type and block size follow in
    // the second loop, which stops at BRIVANE_YOJIMBO_CHANNEL_COUNT because kChannelTypes has no
    // entries past it.
    for (int k = 0; k < brivane_net::kMaxChannels; ++k) {
        brivane_net::ChannelConfig& channel = config->channel[k];
        channel.disableBlocks = false;
        channel.sentPacketBufferSize = kQueueSize;
        channel.messageSendQueueSize = kQueueSize;
        channel.messageReceiveQueueSize = kQueueSize;
        channel.maxMessagesPerPacket = kMaxMessagesPerPacket;
        channel.packetBudget = -1;
        channel.blockFragmentSize = kFragmentSize;
        channel.messageResendTime = kMessageResendTime;
        channel.blockFragmentResendTime = kBlockFragmentResendTime;
    }
    for (int k = 0; k < BRIVANE_YOJIMBO_CHANNEL_COUNT; ++k) {
        config->channel[k].type = kChannelTypes[k];
        config->channel[k].maxBlockSize = max_block_size;
    }
    config->maxPacketSize = BRIVANE_YOJIMBO_MAX_PACKET_SIZE;
    config->numChannels = BRIVANE_YOJIMBO_CHANNEL_COUNT;
    // Derived from the shared configuration alone, so a client and a server built from equal
    // configurations arrive at the same ID. Both log it at creation, which makes a mismatch easy
    // to find.
    config->protocolId = brivane_shared_configuration_calculate_protocol_id(shared_configuration);
    config->timeout = shared_configuration->timeout_seconds;
    return config;
}

// ---- sending and receiving, shared by both sides ------------------------------------------------

namespace {

// The operations of one connection, on a client or on one server slot.
struct ClientSide {
    // A view, not an owner: it holds a reference and is passed by value. ClientSide and ServerSide
    // offer the same five calls, which lets the templates below be written once for both
    // directions.
    Brivane::YojimboModularTransportClient& client;
    brivane_net::Allocator* ConnectionAllocator() { return client.GetClientAllocator(); }
    bool CanSendMessage(int channel) const { return client.CanSendMessage(channel); }
    Message* CreateMessage(int type) { return client.CreateMessage(type); }
    bool SendMessage(int channel, Message* message) { return client.SendMessage(channel, message); }
    void ReleaseMessage(Message* message) { client.ReleaseMessage(message); }
};

// The server's counterpart: the slot index is stored once here and added to each call, so the
// shared code never handles it.
struct ServerSide {
    Brivane::YojimboModularTransportServer& server;
    int client_index;
    brivane_net::Allocator* ConnectionAllocator() { return server.GetClientAllocator(client_index); }
    bool CanSendMessage(int channel) const { return server.CanSendMessage(client_index, channel); }
    Message* CreateMessage(int type) { return server.CreateMessage(client_index, type); }
    bool SendMessage(int channel, Message* message) { return server.SendMessage(client_index, channel, message); }
    void ReleaseMessage(Message* message) { server.ReleaseMessage(client_index, message); }
};

// The payload copied into the connection's arena, or through `hook` when the arena is too full;
// `owner` is the allocator the copy goes back to. NULL when neither has the room.
template <typename Side>
uint8_t* copy_payload(Side& side, Brivane::YojimboAllocator& hook, const uint8_t* data, uint64_t size,
                      brivane_net::Allocator** owner) {
    *owner = side.ConnectionAllocator();
    uint8_t* copy = nullptr;
    // There may be no connection allocator at all; the copy then goes straight to the hook.
    if (*owner) {
        copy = static_cast<uint8_t*>((*owner)->TryAllocate(size_t(size), kArenaKeptFree, __FILE__, __LINE__));
    }
    if (!copy) {
        *owner = &hook;
        // *owner changes together with the source of the memory. Whoever frees the copy uses
        // *owner, so the two must not drift apart.
        copy = static_cast<uint8_t*>(BRIVANE_NET_ALLOCATE(hook, size_t(size)));
    }
    if (copy) {
        memcpy(copy, data, size_t(size));
    }
    return copy;
}

// Everything of a send after the side's own connection check. The payload is copied; the
// connection owns the message from SendMessage on, and may still refuse it (a message too large for
// any packet, a block larger than its channel takes), which gives 0.
template <typename Side>
int32_t send_payload(Side side, Brivane::YojimboAllocator& allocator, int32_t channel_index, const uint8_t* data,
                     uint64_t message_size, const char* oversize_sentence) {
    // Broken arguments are caught before a message is created, so these returns have nothing to
    // clean up.
    BRIVANE_CHECK(channel_index >= 0, 0);
    BRIVANE_CHECK(channel_index < BRIVANE_YOJIMBO_CHANNEL_COUNT, 0);
    BRIVANE_CHECK(message_size > 0, 0);
    BRIVANE_CHECK(data, 0);
    // A full queue is the peer not acknowledging: a refusal, not a broken invariant.
    if (!side.CanSendMessage(channel_index)) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to send message because the send queue of channel %d is full", channel_index);
        return 0;
    }
    if (channel_index == BRIVANE_YOJIMBO_CHANNEL_BASELINE) {
        // AttachBlock takes the size as an int, so this only keeps the cast below exact. The real
        // limit, the channel's maxBlockSize, is applied by SendMessage.
        BRIVANE_CHECK(message_size <= (size_t)INT32_MAX, 0);
        Message* message = side.CreateMessage(Brivane::YOJIMBO_MESSAGE_BLOCK);
        BRIVANE_CHECK(message, 0);
        brivane_net::Allocator* owner = nullptr;
        uint8_t* block_data = copy_payload(side, allocator, data, message_size, &owner);
        if (!block_data) {
            BRIVANE_ASSERT(block_data);
            // SendMessage has not been called yet, so the message still belongs to this function
            // and has to be released here. The binary path below does the same.
            side.ReleaseMessage(message);
            return 0;
        }
        // The block gets the allocator that copy_payload chose, so that its memory returns to the
        // arena or to the hook, whichever it came from.
        static_cast<Brivane::BlockMessage*>(message)->AttachBlock(*owner, block_data, int(message_size));
        return side.SendMessage(channel_index, message) ? 1 : 0;
    }
    // Applies to the binary channels only. Blocks left the function above, since they are sent in
    // fragments and may be larger than a packet.
    if (message_size > BRIVANE_YOJIMBO_MAX_PACKET_SIZE) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, oversize_sentence, BRIVANE_YOJIMBO_MAX_PACKET_SIZE);
        return 0;
    }
    Brivane::BinaryMessage* message = static_cast<Brivane::BinaryMessage*>(side.CreateMessage(Brivane::YOJIMBO_MESSAGE_BINARY));
    BRIVANE_CHECK(message, 0);
    message->m_data = copy_payload(side, allocator, data, message_size, &message->m_allocator);
    if (!message->m_data) {
        BRIVANE_ASSERT(message->m_data);
        // copy_payload has already pointed m_allocator at the hook, even though it got no memory.
        // Resetting it tells the destructor that there is no payload to free.
        message->m_allocator = nullptr;
        side.ReleaseMessage(message);
        return 0;
    }
    message->m_sizeInBytes = uint32_t(message_size);
    return side.SendMessage(channel_index, message) ? 1 : 0;
}

// The next message worth handing out: a binary message with bytes or a block message; anything
// else is released and skipped.
template <typename Receive, typename Release>
Message* receive_payload(Receive receive, Release release) {
    // Loops so that one unusable message does not hide the good ones queued behind it; null means
    // the channel is empty. Ownership of the returned message passes to the caller, while a
    // skipped one is released here.
    while (Message* message = receive()) {
        if (message->IsBlockMessage()) {
            BRIVANE_ASSERT(message->GetType() == Brivane::YOJIMBO_MESSAGE_BLOCK);
            // Repeats the asserted condition, so that a mismatched message is still skipped where
            // execution continues after a failed assertion. The binary branch does the same with
            // its size and data.
            if (message->GetType() == Brivane::YOJIMBO_MESSAGE_BLOCK) {
                return message;
            }
        } else if (message->GetType() == Brivane::YOJIMBO_MESSAGE_BINARY) {
            Brivane::BinaryMessage* binaryMessage = static_cast<Brivane::BinaryMessage*>(message);
            BRIVANE_ASSERT(binaryMessage->m_sizeInBytes > 0);
            BRIVANE_ASSERT(binaryMessage->m_data);
            if (binaryMessage->m_sizeInBytes > 0 && binaryMessage->m_data) {
                return message;
            }
        }
        release(message);
    }
    return nullptr;
}

void log_protocol_id(const char* format, const ClientServerConfig& config) {
    // The cast matches the %llu in the format: uint64_t is unsigned long on some platforms, which
    // is a different type for a variadic call.
    brivane_log(BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE, format, static_cast<unsigned long long>(config.protocolId));
}

// The first steps of both connects: the previous connection ends.
void begin_connect(brivane_yojimbo_client* yojimbo_client) {
    BRIVANE_ASSERT(yojimbo_client->client.IsDisconnected());
    brivane_log(BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE, "Initiating connection via yojimbo");
    // Runs even when the assertion above has just reported a client that was still connected, so
    // the new attempt starts from a torn-down connection in either case.
    yojimbo_client->client.Disconnect();
    yojimbo_client->client.m_loopbackServer = nullptr;
}

// Fresh internals, then the transport's connect decides between connecting and the error state.
// Each connection's simulator draws its own drops and delays: with one seed for all, every
// connection would lose the same packets, and the first seconds of that one sequence lose about
// twice what a 2 % setting asks for. Drawn from the clock and a count of connections (the manual
// clock of tests keeps it repeatable).
uint64_t simulator_seed() {
    static uint64_t connections = 0;
    brivane_hash_state state;
    brivane_hash_state_init(&state, 0);
    brivane_hash_state_update_int64(&state, brivane_platform_monotonic_microseconds());
    // The count keeps two connections apart when the clock reads the same for both: within one
    // microsecond they still hash 1 and 2. It is a plain static without a lock, so connects must
    // not run on several threads at once.
    brivane_hash_state_update_uint64(&state, ++connections);
    return brivane_hash_state_digest(&state);
}

void finish_connect(Brivane::YojimboModularTransportClient& client, const brivane_transport* transport) {
    if (!client.CreateInternal()) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to connect to server because the connection could not be created");
        // Disconnect comes first and the error state after it, so that ERROR is what remains
        // visible. The failing transport below is handled in the same order.
        client.Disconnect();
        client.SetClientState(brivane_net::CLIENT_STATE_ERROR);
        return;
    }
    // Seeded after CreateInternal and before the transport connects, so that the connection's
    // first packet already draws from its own sequence.
    if (NetworkSimulator* simulator = client.GetNetworkSimulator()) {
        simulator->SetSeed(simulator_seed());
    }
    // A record without connect_to_server counts as a failed connect. A nonzero result means only
    // that the attempt has begun: the CONNECTED event is seen at a later poll in AdvanceTime,
    // which accepts it because the state has been set to CONNECTING by then.
    if (transport->connect_to_server && transport->connect_to_server(transport->context)) {
        client.SetClientState(brivane_net::CLIENT_STATE_CONNECTING);
        return;
    }
    brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Transport failed to initiate connect to server");
    client.Disconnect();
    client.SetClientState(brivane_net::CLIENT_STATE_ERROR);
}

brivane_net::NetworkInfo client_network_info(brivane_yojimbo_client* yojimbo_client) {
    brivane_net::NetworkInfo info;
    yojimbo_client->client.GetNetworkInfo(info);
    return info;
}

}  // namespace

// ---- client functions ---------------------------------------------------------------------------

brivane_yojimbo_client* brivane_yojimbo_client_create(brivane_client* client,
                                                      const brivane_shared_configuration* shared_configuration,
                                                      int32_t network_simulation_enabled) {
    // The client keeps a pointer to the transport inside shared_configuration, so the
    // configuration must outlive the client.
    BRIVANE_CHECK(shared_configuration, nullptr);
    void* memory = brivane_alloc(sizeof(brivane_yojimbo_client));
    if (!memory) {
        return nullptr;
    }
    brivane_yojimbo_client* yojimbo_client = static_cast<brivane_yojimbo_client*>(memory);
    // The block is raw memory, so both members are constructed in place. The allocator comes first
    // because the client's constructor already receives it; destroy takes them down in the
    // opposite order.
    new (&yojimbo_client->allocator) Brivane::YojimboAllocator();
    ClientServerConfig config;
    brivane_yojimbo_configuration_build(&config, shared_configuration);
    // Only the value 1 turns the simulator on; any other nonzero value leaves it off.
    config.networkSimulator = network_simulation_enabled == 1;
    log_protocol_id("Client protocol ID: %llu", config);
    new (&yojimbo_client->client)
        Brivane::YojimboModularTransportClient(yojimbo_client->allocator, config, client, shared_configuration);
    // The constructor cannot return an error, so its allocations are checked here. Both members
    // are fully constructed by this point, which is why the ordinary destroy function can clean
    // up.
    if (!yojimbo_client->client.m_loopbackTransport || !yojimbo_client->client.GetPacketBuffer()) {
        brivane_yojimbo_client_destroy(yojimbo_client);
        return nullptr;
    }
    return yojimbo_client;
}

void brivane_yojimbo_client_destroy(brivane_yojimbo_client* yojimbo_client) {
    BRIVANE_CHECK(yojimbo_client, );
    if (!yojimbo_client->client.IsDisconnected()) {
        brivane_log(BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE, "Yojimbo disconnecting");
        yojimbo_client->client.Disconnect();
    }
    yojimbo_client->client.~YojimboModularTransportClient();
    yojimbo_client->allocator.~YojimboAllocator();
    brivane_free(yojimbo_client);
}

void brivane_yojimbo_client_connect(brivane_yojimbo_client* yojimbo_client) {
    BRIVANE_CHECK(yojimbo_client, );
    begin_connect(yojimbo_client);
    finish_connect(yojimbo_client->client, yojimbo_client->client.m_transport);
}

void brivane_yojimbo_client_connect_loopback(brivane_yojimbo_client* yojimbo_client, brivane_server* server,
                                             brivane_yojimbo_server* yojimbo_server) {
    BRIVANE_CHECK(yojimbo_client, );
    BRIVANE_CHECK(server, );
    begin_connect(yojimbo_client);
    Brivane::YojimboModularTransportClient& client = yojimbo_client->client;
    // The client joins the server's own loopback transport, so the server has to exist and be
    // running. begin_connect has already ended the previous connection, so a refusal leaves the
    // client in the error state and not on its old server.
    if (!yojimbo_server || !yojimbo_server->server.IsRunning()) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to connect to server through loopback because the server is not started");
        client.SetClientState(brivane_net::CLIENT_STATE_ERROR);
        return;
    }
    // Set before finish_connect because a failure there calls Disconnect, which uses this pointer
    // to pick the loopback transport. It is also what brivane_yojimbo_client_get_server returns.
    client.m_loopbackServer = server;
    // The two loopback objects must be linked before finish_connect calls connect_to_server, which
    // works on the peer set here.
    brivane_transport_loopback_set_endpoint(client.m_loopbackTransport, yojimbo_server->server.m_loopbackTransport);
    finish_connect(client, &client.m_loopbackTransportInterface);
}

void brivane_yojimbo_client_disconnect(brivane_yojimbo_client* yojimbo_client) {
    BRIVANE_CHECK(yojimbo_client, );
    if (yojimbo_client->client.IsDisconnected()) {
        return;
    }
    brivane_log(BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE, "Yojimbo disconnecting");
    yojimbo_client->client.Disconnect();
}

int32_t brivane_yojimbo_client_connection_state(brivane_yojimbo_client* yojimbo_client) {
    BRIVANE_CHECK(yojimbo_client, 0);
    if (yojimbo_client->client.IsConnected()) {
        return BRIVANE_CONNECTION_STATE_CONNECTED;
    }
    // Whatever is neither connected nor connecting is reported as disconnected, including a client
    // left in the error state by a failed connect.
    return yojimbo_client->client.IsConnecting() ? BRIVANE_CONNECTION_STATE_CONNECTING : BRIVANE_CONNECTION_STATE_DISCONNECTED;
}

void brivane_yojimbo_client_advance_time(brivane_yojimbo_client* yojimbo_client, double time) {
    BRIVANE_CHECK(yojimbo_client, );
    yojimbo_client->client.AdvanceTime(time);
}

void brivane_yojimbo_client_receive_packets(brivane_yojimbo_client* yojimbo_client) {
    BRIVANE_CHECK(yojimbo_client, );
    yojimbo_client->client.ReceivePackets();
}

void brivane_yojimbo_client_send_packets(brivane_yojimbo_client* yojimbo_client) {
    BRIVANE_CHECK(yojimbo_client, );
    yojimbo_client->client.SendPackets();
}

int32_t brivane_yojimbo_client_send_message(brivane_yojimbo_client* yojimbo_client, int32_t channel_index,
                                            const uint8_t* data, uint64_t message_size) {
    BRIVANE_CHECK(yojimbo_client, 0);
    // Sending while not connected is treated as a misuse and fails a check. The server function
    // returns 0 quietly instead, since a client can leave between two calls of the game.
    BRIVANE_CHECK(yojimbo_client->client.IsConnected(), 0);
    return send_payload(ClientSide{yojimbo_client->client}, yojimbo_client->allocator, channel_index, data, message_size,
                        "Failed to send message to server because it exceeds the maximum packet size of %d bytes");
}

brivane_yojimbo_message* brivane_yojimbo_client_receive_message(brivane_yojimbo_client* yojimbo_client,
                                                                int32_t channel_index) {
    BRIVANE_CHECK(yojimbo_client, nullptr);
    BRIVANE_CHECK(channel_index >= 0, nullptr);
    BRIVANE_CHECK(channel_index < BRIVANE_YOJIMBO_CHANNEL_COUNT, nullptr);
    Brivane::YojimboModularTransportClient& client = yojimbo_client->client;
    Message* message = receive_payload([&] { return client.ReceiveMessage(channel_index); },
                                       [&](Message* skipped) { client.ReleaseMessage(skipped); });
    // If the message cannot be tracked, TrackMessage has released it already, and the caller gets
    // null as if the channel were empty.
    return message && client.TrackMessage(message) ? message : nullptr;
}

void brivane_yojimbo_client_release_message(brivane_yojimbo_client* yojimbo_client, brivane_yojimbo_message* message) {
    BRIVANE_CHECK(yojimbo_client, );
    BRIVANE_CHECK(message, );
    // Goes through the tracking table, so a message that Disconnect already took back may still be
    // passed in here.
    yojimbo_client->client.ReleaseTrackedMessage(message);
}

float brivane_yojimbo_client_get_rtt(brivane_yojimbo_client* yojimbo_client) {
    BRIVANE_CHECK(yojimbo_client, 0.0f);
    return client_network_info(yojimbo_client).RTT;
}

float brivane_yojimbo_client_get_packet_loss(brivane_yojimbo_client* yojimbo_client) {
    BRIVANE_CHECK(yojimbo_client, 0.0f);
    return client_network_info(yojimbo_client).packetLoss;
}

float brivane_yojimbo_client_get_received_bandwidth(brivane_yojimbo_client* yojimbo_client) {
    BRIVANE_CHECK(yojimbo_client, 0.0f);
    return client_network_info(yojimbo_client).receivedBandwidth;
}

float brivane_yojimbo_client_get_sent_bandwidth(brivane_yojimbo_client* yojimbo_client) {
    BRIVANE_CHECK(yojimbo_client, 0.0f);
    return client_network_info(yojimbo_client).sentBandwidth;
}

brivane_server* brivane_yojimbo_client_get_server(brivane_yojimbo_client* yojimbo_client) {
    BRIVANE_CHECK(yojimbo_client, nullptr);
    // Non-null only during a loopback connection; Disconnect clears it, and a connect through the
    // game's transport never sets it.
    return yojimbo_client->client.m_loopbackServer;
}

int32_t brivane_yojimbo_client_is_loopback(brivane_yojimbo_client* yojimbo_client) {
    BRIVANE_CHECK(yojimbo_client, 0);
    return yojimbo_client->client.IsLoopback() ? 1 : 0;
}

void brivane_yojimbo_client_set_packet_jitter(brivane_yojimbo_client* yojimbo_client, float milliseconds) {
    BRIVANE_CHECK(yojimbo_client, );
    // Without a simulator the value is dropped, not remembered for a later connection. Latency and
    // packet loss below behave the same way.
    if (NetworkSimulator* simulator = yojimbo_client->client.GetNetworkSimulator()) {
        simulator->SetJitter(milliseconds);
    }
}

void brivane_yojimbo_client_set_packet_latency(brivane_yojimbo_client* yojimbo_client, float milliseconds) {
    BRIVANE_CHECK(yojimbo_client, );
    if (NetworkSimulator* simulator = yojimbo_client->client.GetNetworkSimulator()) {
        simulator->SetLatency(milliseconds);
    }
}

void brivane_yojimbo_client_set_packet_loss(brivane_yojimbo_client* yojimbo_client, float percent) {
    BRIVANE_CHECK(yojimbo_client, );
    if (NetworkSimulator* simulator = yojimbo_client->client.GetNetworkSimulator()) {
        simulator->SetPacketLoss(percent);
    }
}

// ---- server functions ---------------------------------------------------------------------------

brivane_yojimbo_server* brivane_yojimbo_server_create(brivane_server* server,
                                                      const brivane_shared_configuration* shared_configuration,
                                                      Brivane::ServerClientFunction on_client_connected,
                                                      Brivane::ServerClientFunction on_client_disconnected) {
    // The server also points into shared_configuration for its transport, so the configuration
    // must live until the server is destroyed.
    BRIVANE_CHECK(shared_configuration, nullptr);
    void* memory = brivane_alloc(sizeof(brivane_yojimbo_server));
    if (!memory) {
        return nullptr;
    }
    brivane_yojimbo_server* yojimbo_server = static_cast<brivane_yojimbo_server*>(memory);
    new (&yojimbo_server->allocator) Brivane::YojimboAllocator();
    ClientServerConfig config;
    brivane_yojimbo_configuration_build(&config, shared_configuration);
    config.networkSimulator = false;
    log_protocol_id("Server protocol ID: %llu", config);
    new (&yojimbo_server->server)
        Brivane::YojimboModularTransportServer(yojimbo_server->allocator, config, server, shared_configuration);
    // Set before Start, so that the callbacks are in place before any transport can report a
    // client.
    yojimbo_server->server.m_adapter.m_onClientConnected = on_client_connected;
    yojimbo_server->server.m_adapter.m_onClientDisconnected = on_client_disconnected;
    // Start calls the loopback interface without a null test, so it is skipped when the loopback
    // transport could not be made. The server is then not running, and the next test handles this
    // case and a failed Start alike.
    if (yojimbo_server->server.m_loopbackTransport) {
        yojimbo_server->server.Start(shared_configuration->max_clients);
    }
    if (!yojimbo_server->server.IsRunning()) {
        brivane_yojimbo_server_destroy(yojimbo_server);
        return nullptr;
    }
    return yojimbo_server;
}

void brivane_yojimbo_server_destroy(brivane_yojimbo_server* yojimbo_server) {
    BRIVANE_CHECK(yojimbo_server, );
    // The destructor calls Stop again, which then finds the server not running and leaves the
    // transports alone. The allocator is destroyed last because the server's memory came from it.
    yojimbo_server->server.Stop();
    yojimbo_server->server.~YojimboModularTransportServer();
    yojimbo_server->allocator.~YojimboAllocator();
    brivane_free(yojimbo_server);
}

void brivane_yojimbo_server_advance_time(brivane_yojimbo_server* yojimbo_server, double time) {
    BRIVANE_CHECK(yojimbo_server, );
    yojimbo_server->server.AdvanceTime(time);
}

void brivane_yojimbo_server_receive_packets(brivane_yojimbo_server* yojimbo_server) {
    BRIVANE_CHECK(yojimbo_server, );
    yojimbo_server->server.ReceivePackets();
}

void brivane_yojimbo_server_send_packets(brivane_yojimbo_server* yojimbo_server) {
    BRIVANE_CHECK(yojimbo_server, );
    yojimbo_server->server.SendPackets();
}

int32_t brivane_yojimbo_server_send_message(brivane_yojimbo_server* yojimbo_server, int32_t client_index,
                                            int32_t channel_index, const uint8_t* data, uint64_t message_size) {
    BRIVANE_CHECK(yojimbo_server, 0);
    BRIVANE_CHECK(yojimbo_server->server.IsRunning(), 0);
    if (!yojimbo_server->server.IsClientConnected(client_index)) {
        return 0;
    }
    return send_payload(ServerSide{yojimbo_server->server, client_index}, yojimbo_server->allocator, channel_index, data,
                        message_size,
                        "Failed to send message to client because it exceeds the maximum unreliable packet size of %d bytes");
}

brivane_yojimbo_message* brivane_yojimbo_server_receive_message(brivane_yojimbo_server* yojimbo_server,
                                                                int32_t client_index, int32_t channel_index) {
    BRIVANE_CHECK(yojimbo_server, nullptr);
    BRIVANE_CHECK(client_index >= 0, nullptr);
    BRIVANE_CHECK(client_index < yojimbo_server->server.GetMaxClients(), nullptr);
    BRIVANE_CHECK(channel_index >= 0, nullptr);
    BRIVANE_CHECK(channel_index < BRIVANE_YOJIMBO_CHANNEL_COUNT, nullptr);
    Brivane::YojimboModularTransportServer& server = yojimbo_server->server;
    // Unlike the client, the server keeps no table of handed-out messages. The caller has to
    // release each one once, with the same client_index it was received with.
    return receive_payload([&] { return server.ReceiveMessage(client_index, channel_index); },
                           [&](Message* skipped) { server.ReleaseMessage(client_index, skipped); });
}

void brivane_yojimbo_server_release_message(brivane_yojimbo_server* yojimbo_server, int32_t client_index,
                                            brivane_yojimbo_message* message) {
    BRIVANE_CHECK(yojimbo_server, );
    BRIVANE_CHECK(message, );
    BRIVANE_CHECK(client_index >= 0, );
    BRIVANE_CHECK(client_index < yojimbo_server->server.GetMaxClients(), );
    yojimbo_server->server.ReleaseMessage(client_index, message);
}

void brivane_yojimbo_server_disconnect_client(brivane_yojimbo_server* yojimbo_server, int32_t client_index) {
    BRIVANE_CHECK(yojimbo_server, );
    yojimbo_server->server.DisconnectClient(client_index);
}

float brivane_yojimbo_server_get_rtt(brivane_yojimbo_server* yojimbo_server, int32_t client_index) {
    BRIVANE_CHECK(yojimbo_server, 0.0f);
    // An empty slot or a bad index reads as 0, the same value a failed check gives.
    if (!yojimbo_server->server.IsClientConnected(client_index)) {
        return 0.0f;
    }
    brivane_net::NetworkInfo info;
    yojimbo_server->server.GetNetworkInfo(client_index, info);
    return info.RTT;
}

int32_t brivane_yojimbo_server_is_loopback_client(brivane_yojimbo_server* yojimbo_server, int32_t client_index) {
    BRIVANE_CHECK(yojimbo_server, 0);
    return yojimbo_server->server.IsLoopbackClient(client_index) ? 1 : 0;
}

// ---- messages -----------------------------------------------------------------------------------

namespace {

// Reports a message whose block flag and type disagree; the flag decides.
void check_message_kind(brivane_yojimbo_message* yojimbo_message) {
    if (yojimbo_message->IsBlockMessage()) {
        BRIVANE_ASSERT(yojimbo_message->GetType() == Brivane::YOJIMBO_MESSAGE_BLOCK);
    } else {
        BRIVANE_ASSERT(yojimbo_message->GetType() == Brivane::YOJIMBO_MESSAGE_BINARY);
    }
}

}  // namespace

// The pointer belongs to the message and is valid only until the message is released. For a block
// message the bytes come from the attached block, for a binary one from its own copy.
const uint8_t* brivane_yojimbo_message_get_data(brivane_yojimbo_message* yojimbo_message) {
    BRIVANE_CHECK(yojimbo_message, nullptr);
    check_message_kind(yojimbo_message);
    if (yojimbo_message->IsBlockMessage()) {
        return static_cast<Brivane::BlockMessage*>(yojimbo_message)->GetBlockData();
    }
    return static_cast<Brivane::BinaryMessage*>(yojimbo_message)->m_data;
}

uint64_t brivane_yojimbo_message_get_size(brivane_yojimbo_message* yojimbo_message) {
    BRIVANE_CHECK(yojimbo_message, 0);
    check_message_kind(yojimbo_message);
    if (yojimbo_message->IsBlockMessage()) {
        return uint64_t(static_cast<Brivane::BlockMessage*>(yojimbo_message)->GetBlockSize());
    }
    return static_cast<Brivane::BinaryMessage*>(yojimbo_message)->m_sizeInBytes;
}

// ---- start-up -----------------------------------------------------------------------------------

int brivane_yojimbo_init() {
    // Log level and hooks are set before Initialize, so that whatever the library reports while
    // starting up already reaches Brivane's log and assertion handler.
    brivane_net::SetLogLevel(brivane_net::LOG_LEVEL_ERROR);
    brivane_net::SetAssertFunction(brivane_assert);
    brivane_net::SetPrintFunction(brivane_yojimbo_printf);
    return brivane_net::Initialize() ? 1 : 0;
}

void brivane_yojimbo_shutdown() { brivane_net::Shutdown(); }

// Formats into a fixed buffer, so longer text is cut, while the result is still the full length as
// with printf. With a 256-byte buffer, for instance, a 300-character line would log 255 characters
// and return 300.
int brivane_yojimbo_printf(const char* format, ...) {
    char text[BRIVANE_YOJIMBO_PRINT_BUFFER_SIZE];
    va_list arguments;
    va_start(arguments, format);
    const int length = vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    // A negative length means the formatting failed and the buffer has no text worth logging. The
    // finished text is passed as an argument to "%s", so a percent sign in it is not read as a
    // format again.
    if (length >= 0) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_YOJIMBO, "%s", text);
    }
    return length;
}
