// A connection: the channels of one peer pair, and the connection packet that carries their
// entries. The packet layout is in netcore_connection.cpp.
#ifndef BRIVANE_NETCORE_CONNECTION_H
#define BRIVANE_NETCORE_CONNECTION_H

#include "netcore/netcore_channel.h"

namespace brivane_net {

enum ConnectionErrorLevel {
    CONNECTION_ERROR_NONE = 0,
    CONNECTION_ERROR_CHANNEL = 1,
    CONNECTION_ERROR_ALLOCATOR = 2,
    CONNECTION_ERROR_MESSAGE_FACTORY = 3,
    CONNECTION_ERROR_READ_PACKET_FAILED = 4,
};

// Bits a connection packet spends besides its entries: the entry count, the alignment before the
// check (at most 7) and the check itself.
constexpr int kConnectionPacketCheckBits = 32;
// Held back from the packet for safety, as the packing budget defines it.
constexpr int kConnectionPacketReserveBits = 16;

class Connection {
public:
    Connection(Allocator& allocator, MessageFactory& messageFactory, const ConnectionConfig& config, double time);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // False when the connection could not take its memory at construction.
    bool IsValid() const { return m_valid; }
    // Empties every channel and clears the error state.
    void Reset();

    bool CanSendMessage(int channelIndex) const;
    bool HasMessagesToSend(int channelIndex) const;
    // Takes the caller's reference in every case; false when the channel refused the message.
    bool SendMessage(int channelIndex, Message* message, void* context = nullptr);
    Message* ReceiveMessage(int channelIndex);
    void ReleaseMessage(Message* message);

    // Writes one connection packet (entries of every channel with something to send, then the
    // check) into packetData; maxPacketBytes should be a multiple of 4. False only when the packet
    // cannot be written.
    bool GeneratePacket(void* context, uint16_t packetSequence, uint8_t* packetData, int maxPacketBytes, int& packetBytes);
    // The same, kept to one datagram unless an item needs more: such a packet grows by whole
    // fragments, up to maxBytes.
    struct Shape {
        int maxBytes;
        int datagramBytes;
        int fragmentBytes;
    };
    struct Generated {
        int bytes = 0;
        int numEntries = 0;  // 0: nothing but the acknowledgements
        bool moreDue = false;  // a channel has more to send than this packet took
    };
    bool GeneratePacket(void* context, uint16_t packetSequence, uint8_t* packetData, const Shape& shape, Generated& generated);
    // True from a packet with channel entries read whole until ClearAckRequest: the peer waits for
    // its acknowledgement.
    bool IsAckRequested() const { return m_ackRequested; }
    void ClearAckRequest() { m_ackRequested = false; }
    // Reads a connection packet from a peer. False (with error texts) when it does not read whole,
    // which puts the connection into its error state.
    bool ProcessPacket(void* context, uint16_t packetSequence, const uint8_t* packetData, int packetBytes);
    void ProcessAcks(const uint16_t* acks, int numAcks);
    void AdvanceTime(double time);

    int GetErrorLevel() const;
    int GetNumChannels() const { return m_config.numChannels; }
    Channel* GetChannel(int channelIndex) { return m_channels[channelIndex]; }
    MessageFactory& GetMessageFactory() { return *m_messageFactory; }
    // Bits the channel entries of one packet may take in all.
    int GetPacketBudgetBits() const { return m_budgetBits; }

private:
    bool ValidChannel(int channelIndex) const;
    // Bits of a packet besides its entries: the reserve, the entry count, the alignment and the check.
    int PacketFixedBits() const;

    Allocator* m_allocator;
    MessageFactory* m_messageFactory;
    ConnectionConfig m_config;
    ChannelLayout m_layout;
    bool m_valid;
    int m_errorLevel;
    int m_budgetBits;
    bool m_ackRequested;
    Channel* m_channels[kMaxChannels];
    // Per channel: the message array of its entry and, for block fragments read from a peer, room
    // for one fragment.
    // The entries of the packet being written or read, one per channel at most.
    ChannelPacketData* m_entries;
    Message** m_messageScratch;
    uint8_t* m_fragmentScratch;
    int m_fragmentScratchStride;
};

}  // namespace brivane_net

#endif
