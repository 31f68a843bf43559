// Configuration of connections and of the client and server bases. Both peers must be given equal
// configurations: channel kinds, block sizes and the packet numbers shape what goes on the wire.
#ifndef BRIVANE_NETCORE_CONFIG_H
#define BRIVANE_NETCORE_CONFIG_H

#include "netcore/netcore_core.h"

namespace brivane_net {

constexpr int kMaxChannels = 64;
constexpr int kMaxClients = 64;
// Upper limits that sizes of fixed arrays rest on; configurations beyond them are refused.
constexpr int kMaxMessagesPerPacket = 256;
constexpr int kMaxPacketFragments = 256;

enum ChannelType {
    CHANNEL_TYPE_RELIABLE_ORDERED = 0,
    CHANNEL_TYPE_UNRELIABLE_UNORDERED = 1,
};

struct ChannelConfig {
    ChannelType type = CHANNEL_TYPE_RELIABLE_ORDERED;
    bool disableBlocks = false;
    int sentPacketBufferSize = 1024;
    int messageSendQueueSize = 1024;
    int messageReceiveQueueSize = 1024;
    int maxMessagesPerPacket = 256;
    // Largest share of a packet, in bytes, this channel may take; -1 for no limit of its own.
    int packetBudget = -1;
    int maxBlockSize = 256 * 1024;
    int blockFragmentSize = 1024;
    float messageResendTime = 0.1f;
    float blockFragmentResendTime = 0.25f;

    // The fragment-count field counts up to this many fragments; blocks are at most this many
    // fragments long.
    int GetMaxFragmentsPerBlock() const { return maxBlockSize / blockFragmentSize; }
};

struct ConnectionConfig {
    int numChannels = 1;
    int maxPacketSize = 8 * 1024;
    ChannelConfig channel[kMaxChannels];
};

struct ClientServerConfig : ConnectionConfig {
    uint64_t protocolId = 0;
    int timeout = 10;
    int clientMemory = 10 * 1024 * 1024;
    int serverGlobalMemory = 10 * 1024 * 1024;
    int serverPerClientMemory = 10 * 1024 * 1024;
    bool networkSimulator = true;
    int maxSimulatorPackets = 4 * 1024;
    int fragmentPacketsAbove = 1024;
    int packetFragmentSize = 1024;
    int maxPacketFragments = 8;
    int packetReassemblyBufferSize = 64;
    int ackedPacketsBufferSize = 256;
    int receivedPacketsBufferSize = 256;
    float rttSmoothingFactor = 0.0025f;
    // Clock of the round-trip times, in microseconds, read at the moments packets go out and come
    // in; NULL takes the time handed to AdvanceTime.
    int64_t (*clockMicroseconds)() = nullptr;
};

// True when the sizes fit the library's fixed limits; reports what does not through the assertion
// hook (a configuration is the program's own).
bool ValidateConnectionConfig(const ConnectionConfig& config);
bool ValidateClientServerConfig(const ClientServerConfig& config);

}  // namespace brivane_net

#endif
