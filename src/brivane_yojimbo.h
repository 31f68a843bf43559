// The connection-layer adapter: runs the connection library's clients and servers over any
// brivane_transport record. The server and the client of the library hold one handle each and call
// only the flat brivane_yojimbo_ functions below; the classes are here for them and for tests.
//
// Channels (all four are configured on every connection):
//
//   0 BRIVANE_YOJIMBO_CHANNEL_RELIABLE  reliable-ordered     binary messages (joins, reliable messages)
//   1 BRIVANE_YOJIMBO_CHANNEL_UPDATE    unreliable-unordered binary messages (updates)
//   2 BRIVANE_YOJIMBO_CHANNEL_RAW       unreliable-unordered binary messages (raw packets)
//   3 BRIVANE_YOJIMBO_CHANNEL_BASELINE  reliable-ordered     block messages (full baselines)
//
// Message bodies:
//
//   binary (type 0)   length   32 bits, above 0
//                     align, then `length` bytes
//   block  (type 1)   nothing: the block travels as the channel's block fragments
//
// A server has max_clients slots, fed by the game's transport and by a loopback transport of its
// own; an in-process client connected through loopback always holds the last slot.
#ifndef BRIVANE_YOJIMBO_H
#define BRIVANE_YOJIMBO_H

#include "brivane.h"
#include "brivane_transport_loopback.h"
#include "netcore/netcore_base.h"

#include <stdint.h>

#include "brivane_hash_table.h"

typedef enum brivane_yojimbo_channel {
    BRIVANE_YOJIMBO_CHANNEL_RELIABLE = 0,
    BRIVANE_YOJIMBO_CHANNEL_UPDATE = 1,
    BRIVANE_YOJIMBO_CHANNEL_RAW = 2,
    BRIVANE_YOJIMBO_CHANNEL_BASELINE = 3,
    BRIVANE_YOJIMBO_CHANNEL_COUNT = 4
} brivane_yojimbo_channel;

// Largest payload of one binary message (channels 0 to 2). A connection packet is at most this
// size including its own fields, so the connection library itself refuses binary messages above
// BRIVANE_YOJIMBO_MAX_BINARY_MESSAGE_FIT bytes with an error of its own.
#define BRIVANE_YOJIMBO_MAX_PACKET_SIZE 8192
#define BRIVANE_YOJIMBO_MAX_BINARY_MESSAGE_FIT 8175
// Every channel's largest block is at least this, or max_packet_size_bytes when larger.
#define BRIVANE_YOJIMBO_MIN_BLOCK_SIZE 262144
#define BRIVANE_YOJIMBO_CONNECTION_MEMORY (10 * 1024 * 1024)
// Buffer of the print hook; longer texts are cut.
#define BRIVANE_YOJIMBO_PRINT_BUFFER_SIZE 4096

// The game-facing objects that own handles; opaque here.
struct brivane_server;
struct brivane_client;

namespace Brivane {

enum YojimboMessageType {
    YOJIMBO_MESSAGE_BINARY = 0,
    YOJIMBO_MESSAGE_BLOCK = 1,
    YOJIMBO_MESSAGE_TYPE_COUNT = 2,
};

// One payload of 1 to BRIVANE_YOJIMBO_MAX_PACKET_SIZE bytes. m_data comes from m_allocator and goes
// back to it; both are NULL while the message holds no bytes.
class BinaryMessage : public brivane_net::Message {
public:
    brivane_net::Allocator* m_allocator = nullptr;
    uint8_t* m_data = nullptr;
    uint32_t m_sizeInBytes = 0;

    ~BinaryMessage() override;

    template <typename Stream>
    bool Serialize(Stream& stream);
    BRIVANE_NET_VIRTUAL_SERIALIZE_FUNCTIONS()
};

// Writing needs bytes (the program's own invariant); reading fails, without a report, on a length of
// 0, non-zero alignment bits, a length beyond the bits left or a failed allocation.
template <typename Stream>
bool BinaryMessage::Serialize(Stream& stream) {
    if constexpr (Stream::IsWriting) {
        BRIVANE_NET_ASSERT(m_data != nullptr);
        BRIVANE_NET_ASSERT(m_sizeInBytes > 0);
        if (!m_data || m_sizeInBytes == 0) {
            return false;
        }
        return stream.SerializeBits(m_sizeInBytes, 32) && stream.SerializeAlign() &&
               stream.SerializeBytes(m_data, int(m_sizeInBytes));
    } else {
        BRIVANE_NET_ASSERT(m_data == nullptr);
        uint32_t size = 0;
        if (m_data || !stream.SerializeBits(size, 32) || size == 0 || !stream.SerializeAlign() ||
            stream.GetBitsRemaining() < int64_t(size) * 8) {
            return false;
        }
        m_allocator = &stream.GetAllocator();
        m_data = static_cast<uint8_t*>(BRIVANE_NET_ALLOCATE(*m_allocator, size));
        if (!m_data) {
            return false;
        }
        m_sizeInBytes = size;
        return stream.SerializeBytes(m_data, int(size));
    }
}

// A payload of any size up to the channel's largest block, as an attached block.
class BlockMessage : public brivane_net::BlockMessage {};

class MessageFactory : public brivane_net::MessageFactory {
public:
    explicit MessageFactory(brivane_net::Allocator& allocator)
        : brivane_net::MessageFactory(allocator, YOJIMBO_MESSAGE_TYPE_COUNT) {}

protected:
    brivane_net::Message* CreateMessageInternal(int type) override;
};

// Everything the connection library allocates outside its arenas, through the allocator hook.
class YojimboAllocator : public brivane_net::Allocator {
public:
    void* Allocate(size_t size, const char* file, int line) override;
    void Free(void* pointer, const char* file, int line) override;
};

typedef void (*ServerClientFunction)(brivane_server* server, int32_t client_index);

// The connection library's callback object. On a server it reports slots connecting and
// disconnecting to the owning server through the two functions given at creation.
class YojimboAdapter : public brivane_net::Adapter {
public:
    brivane_client* m_client = nullptr;
    brivane_server* m_server = nullptr;
    ServerClientFunction m_onClientConnected = nullptr;
    ServerClientFunction m_onClientDisconnected = nullptr;

    brivane_net::MessageFactory* CreateMessageFactory(brivane_net::Allocator& allocator) override;
    void ClientSendLoopbackPacket(int clientIndex, const uint8_t* packetData, int packetBytes,
                                  uint64_t packetSequence) override;
    void ServerSendLoopbackPacket(int clientIndex, const uint8_t* packetData, int packetBytes,
                                  uint64_t packetSequence) override;
    void OnServerClientConnected(int clientIndex) override;
    void OnServerClientDisconnected(int clientIndex) override;
};

// One connection to a server, through the game's transport or, to a server in this process,
// through a loopback transport of its own.
class YojimboModularTransportClient : public brivane_net::BaseClient {
public:
    YojimboModularTransportClient(YojimboAllocator& allocator, const brivane_net::ClientServerConfig& config,
                                  brivane_client* owner, const brivane_shared_configuration* shared_configuration);
    ~YojimboModularTransportClient() override;

    void Disconnect() override;
    void SendPackets() override;
    void ReceivePackets() override {}
    void AdvanceTime(double time) override;
    uint64_t GetClientId() const override;
    void ConnectLoopback(int clientIndex, uint64_t clientId, int maxClients) override;
    void DisconnectLoopback() override;
    bool IsLoopback() const override { return m_loopbackServer != nullptr; }
    void ProcessLoopbackPacket(const uint8_t* packetData, int packetBytes, uint64_t packetSequence) override;
    void TransmitPacketFunction(uint16_t packetSequence, const uint8_t* packetData, int packetBytes) override;
    bool ProcessPacketFunction(uint16_t packetSequence, const uint8_t* packetData, int packetBytes) override;

    // Hands a received message out, remembering it so a release after the connection went away is
    // recognised; false (message released) when it cannot be remembered.
    bool TrackMessage(brivane_net::Message* message);
    // Releases a message handed out by the current connection; one whose connection is gone was
    // freed with it, and is ignored.
    void ReleaseTrackedMessage(brivane_net::Message* message);

    YojimboAdapter m_adapter;
    YojimboAllocator* m_allocator;
    brivane_net::ClientServerConfig m_config;
    brivane_transport_loopback* m_loopbackTransport;
    brivane_transport m_loopbackTransportInterface;
    brivane_server* m_loopbackServer;
    const brivane_transport* m_transport;
    // Messages handed out and not yet released, keyed by address.
    brivane_hash_table m_outstandingMessages;

private:
    // The record packets currently go through: the loopback one while connected to a server in
    // this process, else the game's.
    const brivane_transport* CurrentTransport() const;
    void ReleaseOutstandingMessages();
};

// Up to max_clients slots, fed by the game's transport and by a loopback transport of its own.
class YojimboModularTransportServer : public brivane_net::BaseServer {
public:
    YojimboModularTransportServer(YojimboAllocator& allocator, const brivane_net::ClientServerConfig& config,
                                  brivane_server* owner, const brivane_shared_configuration* shared_configuration);
    ~YojimboModularTransportServer() override;

    void Start(int maxClients) override;
    void Stop() override;
    void DisconnectClient(int clientIndex) override;
    void DisconnectAllClients() override;
    void SendPackets() override;
    void ReceivePackets() override {}
    void AdvanceTime(double time) override;
    bool IsClientConnected(int clientIndex) const override;
    uint64_t GetClientId(int clientIndex) const override;
    int GetNumConnectedClients() const override;
    void ConnectLoopbackClient(int clientIndex, uint64_t clientId, const uint8_t* userData) override;
    void DisconnectLoopbackClient(int clientIndex) override;
    bool IsLoopbackClient(int clientIndex) const override;
    void ProcessLoopbackPacket(int clientIndex, const uint8_t* packetData, int packetBytes,
                               uint64_t packetSequence) override;
    void TransmitPacketFunction(int clientIndex, uint16_t packetSequence, const uint8_t* packetData,
                                int packetBytes) override;
    bool ProcessPacketFunction(int clientIndex, uint16_t packetSequence, const uint8_t* packetData,
                               int packetBytes) override;

    // Clears the slot and tells the owning server; nothing for a slot that is not connected.
    void OnClientDisconnected(int clientIndex);

    YojimboAdapter m_adapter;
    YojimboAllocator* m_allocator;
    bool m_clientConnected[brivane_net::kMaxClients];
    brivane_net::ClientServerConfig m_config;
    bool m_loopbackClientConnected;
    brivane_transport_loopback* m_loopbackTransport;
    brivane_transport m_loopbackTransportInterface;
    const brivane_transport* m_transport;

private:
    void PollLoopback();
    void PollTransport();
    void DrainSimulator();
};

}  // namespace Brivane

struct brivane_yojimbo_client {
    Brivane::YojimboAllocator allocator;
    Brivane::YojimboModularTransportClient client;
};

struct brivane_yojimbo_server {
    Brivane::YojimboAllocator allocator;
    Brivane::YojimboModularTransportServer server;
};

// A received message: a Brivane::BinaryMessage or a Brivane::BlockMessage.
typedef brivane_net::Message brivane_yojimbo_message;

// The connection configuration of a shared configuration: four channels, 8192-byte packets, the
// protocol id, 10 MiB arenas, blocks up to the larger of 262144 and max_packet_size_bytes.
brivane_net::ClientServerConfig* brivane_yojimbo_configuration_build(
    brivane_net::ClientServerConfig* config, const brivane_shared_configuration* shared_configuration);

// ---- client ----
// `shared_configuration` is the owner's copy: its transport record is used in place. The network
// simulator exists only when network_simulation_enabled is 1.
brivane_yojimbo_client* brivane_yojimbo_client_create(brivane_client* client,
                                                      const brivane_shared_configuration* shared_configuration,
                                                      int32_t network_simulation_enabled);
void brivane_yojimbo_client_destroy(brivane_yojimbo_client* yojimbo_client);
// Through the shared configuration's transport.
void brivane_yojimbo_client_connect(brivane_yojimbo_client* yojimbo_client);
// To `server` in this process, whose connection-layer server is `yojimbo_server` (NULL while that
// server is stopped, which fails the connect).
void brivane_yojimbo_client_connect_loopback(brivane_yojimbo_client* yojimbo_client, brivane_server* server,
                                             brivane_yojimbo_server* yojimbo_server);
void brivane_yojimbo_client_disconnect(brivane_yojimbo_client* yojimbo_client);
// brivane_connection_state: 2 connected, 1 connecting, else 0.
int32_t brivane_yojimbo_client_connection_state(brivane_yojimbo_client* yojimbo_client);
void brivane_yojimbo_client_advance_time(brivane_yojimbo_client* yojimbo_client, double time);
void brivane_yojimbo_client_receive_packets(brivane_yojimbo_client* yojimbo_client);
void brivane_yojimbo_client_send_packets(brivane_yojimbo_client* yojimbo_client);
// Copies the payload (into the connection's arena while it has room); 1 queued, 0 refused.
int32_t brivane_yojimbo_client_send_message(brivane_yojimbo_client* yojimbo_client, int32_t channel_index,
                                            const uint8_t* data, uint64_t message_size);
brivane_yojimbo_message* brivane_yojimbo_client_receive_message(brivane_yojimbo_client* yojimbo_client,
                                                                int32_t channel_index);
void brivane_yojimbo_client_release_message(brivane_yojimbo_client* yojimbo_client,
                                            brivane_yojimbo_message* message);
// Round-trip time of the connection in milliseconds, from a packet going out to its
// acknowledgement being taken in (the monotonic clock); 0 without one.
float brivane_yojimbo_client_get_rtt(brivane_yojimbo_client* yojimbo_client);
// Percent of the packets whose fate is known that were never acknowledged.
float brivane_yojimbo_client_get_packet_loss(brivane_yojimbo_client* yojimbo_client);
float brivane_yojimbo_client_get_received_bandwidth(brivane_yojimbo_client* yojimbo_client);
float brivane_yojimbo_client_get_sent_bandwidth(brivane_yojimbo_client* yojimbo_client);
brivane_server* brivane_yojimbo_client_get_server(brivane_yojimbo_client* yojimbo_client);
int32_t brivane_yojimbo_client_is_loopback(brivane_yojimbo_client* yojimbo_client);
// The current connection's simulator only; nothing without one.
void brivane_yojimbo_client_set_packet_jitter(brivane_yojimbo_client* yojimbo_client, float milliseconds);
void brivane_yojimbo_client_set_packet_latency(brivane_yojimbo_client* yojimbo_client, float milliseconds);
void brivane_yojimbo_client_set_packet_loss(brivane_yojimbo_client* yojimbo_client, float percent);

// ---- server ----
// Running with shared_configuration->max_clients slots when it returns; NULL when it cannot be made.
// `shared_configuration` is the owner's copy (its transport record is used in place); the two
// functions hear of every slot that connects and disconnects.
brivane_yojimbo_server* brivane_yojimbo_server_create(brivane_server* server,
                                                      const brivane_shared_configuration* shared_configuration,
                                                      Brivane::ServerClientFunction on_client_connected,
                                                      Brivane::ServerClientFunction on_client_disconnected);
void brivane_yojimbo_server_destroy(brivane_yojimbo_server* yojimbo_server);
void brivane_yojimbo_server_advance_time(brivane_yojimbo_server* yojimbo_server, double time);
void brivane_yojimbo_server_receive_packets(brivane_yojimbo_server* yojimbo_server);
void brivane_yojimbo_server_send_packets(brivane_yojimbo_server* yojimbo_server);
int32_t brivane_yojimbo_server_send_message(brivane_yojimbo_server* yojimbo_server, int32_t client_index,
                                            int32_t channel_index, const uint8_t* data, uint64_t message_size);
brivane_yojimbo_message* brivane_yojimbo_server_receive_message(brivane_yojimbo_server* yojimbo_server,
                                                                int32_t client_index, int32_t channel_index);
void brivane_yojimbo_server_release_message(brivane_yojimbo_server* yojimbo_server, int32_t client_index,
                                            brivane_yojimbo_message* message);
void brivane_yojimbo_server_disconnect_client(brivane_yojimbo_server* yojimbo_server, int32_t client_index);
float brivane_yojimbo_server_get_rtt(brivane_yojimbo_server* yojimbo_server, int32_t client_index);
int32_t brivane_yojimbo_server_is_loopback_client(brivane_yojimbo_server* yojimbo_server, int32_t client_index);

// ---- messages ----
const uint8_t* brivane_yojimbo_message_get_data(brivane_yojimbo_message* yojimbo_message);
uint64_t brivane_yojimbo_message_get_size(brivane_yojimbo_message* yojimbo_message);

// ---- start-up ----
// Errors only, assertions to the assertion hook, texts through brivane_yojimbo_printf; 1 on success.
int brivane_yojimbo_init();
void brivane_yojimbo_shutdown();
// Logs the formatted text (cut to BRIVANE_YOJIMBO_PRINT_BUFFER_SIZE) as ERROR from source YOJIMBO;
// the number of characters formatted, or -1.
int brivane_yojimbo_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
