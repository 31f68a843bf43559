// Message channels of a connection: what each puts into a packet, what it takes out of one, and
// what it does when the peer acknowledges a packet. The channel entry layout is in
// netcore_channel.cpp.
#ifndef BRIVANE_NETCORE_CHANNEL_H
#define BRIVANE_NETCORE_CHANNEL_H

#include "netcore/netcore_config.h"
#include "netcore/netcore_message.h"
#include "netcore/netcore_sequence_buffer.h"

namespace brivane_net {

enum ChannelErrorLevel {
    CHANNEL_ERROR_NONE = 0,
    CHANNEL_ERROR_DESYNC = 1,
    CHANNEL_ERROR_SEND_QUEUE_FULL = 2,
    CHANNEL_ERROR_BLOCKS_DISABLED = 3,
    CHANNEL_ERROR_FAILED_TO_SERIALIZE = 4,
    CHANNEL_ERROR_OUT_OF_MEMORY = 5,
};

const char* GetChannelErrorString(int error);

enum ChannelCounter {
    CHANNEL_COUNTER_MESSAGES_SENT,
    CHANNEL_COUNTER_MESSAGES_RECEIVED,
    CHANNEL_COUNTER_MESSAGES_REFUSED,
    CHANNEL_COUNTER_MESSAGES_DROPPED,
    CHANNEL_NUM_COUNTERS
};

// Everything the connection needs to read and write channel entries.
struct ChannelLayout {
    const ChannelConfig* channels;
    int numChannels;
    int numMessageTypes;
};

// One channel entry of a connection packet. Every message (and the block message of a fragment)
// held here carries one reference of its own, which Release gives back.
struct ChannelPacketData {
    int channelIndex = 0;
    bool blockMessage = false;
    bool messageFailedToSerialize = false;
    // Messages (block flag 0): an array the connection provides, maxMessagesPerPacket long.
    int numMessages = 0;
    Message** messages = nullptr;
    // Block fragment (block flag 1).
    BlockMessage* block = nullptr;  // fragment 0 only
    uint8_t* fragmentData = nullptr;
    uint16_t messageId = 0;
    uint16_t fragmentId = 0;
    uint16_t fragmentSize = 0;
    uint16_t numFragments = 0;

    void Release(MessageFactory& factory);

    template <typename Stream>
    bool Serialize(Stream& stream, MessageFactory& factory, const ChannelLayout& layout);
};

// Per-entry overhead counted against the packet budget: channel index, block flag and the entry's
// own header fit in it for every entry form.
constexpr int kChannelEntryOverheadBits = 32;

// The room that the channel entries of one packet share, in bits. Entries fill it up to a limit:
// the whole packet, or one datagram when packets are kept to datagrams. An item that could not fit
// in an empty packet of that limit (a large message, a block fragment) may raise it, up to the
// largest packet, to the end of the last fragment the packet then needs: only a packet carrying
// such an item is fragmented, and its last fragment is filled.
class PacketBudget {
public:
    // limitBits: what entries may take of a packet kept to its first size; maxBits: of the largest
    // packet; fragmentBits and fixedBits: a fragment's size and the packet's own bits, so that a
    // raised limit ends where a fragment does.
    PacketBudget(int limitBits, int maxBits, int fragmentBits, int fixedBits)
        : m_used(0), m_limit(limitBits < maxBits ? limitBits : maxBits), m_first(m_limit), m_max(maxBits),
          m_fragmentBits(fragmentBits), m_fixedBits(fixedBits) {}

    int GetUsedBits() const { return m_used; }
    // Room left under the current limit for an entry that already holds `pending` bits.
    int GetRoom(int pending) const { return m_limit - m_used - pending; }
    // True when an item of `bits` fits beside the `pending` bits of an entry not yet committed;
    // raises the limit for an item too large for an empty packet of the first limit.
    bool Fits(int pending, int bits) {
        const int64_t needed = int64_t(m_used) + pending + bits;
        if (needed <= m_limit) {
            return true;
        }
        if (needed > m_max || int64_t(bits) + kChannelEntryOverheadBits <= m_first) {
            m_moreDue = true;
            return false;
        }
        const int64_t fragments = (needed + m_fixedBits + m_fragmentBits - 1) / m_fragmentBits;
        const int64_t raised = fragments * m_fragmentBits - m_fixedBits;
        m_limit = raised < m_max ? int(raised) : m_max;
        return true;
    }
    void Commit(int bits) { m_used += bits; }
    // A channel left something due out of this packet (Fits failing says so by itself).
    void SetMoreDue() { m_moreDue = true; }
    bool IsMoreDue() const { return m_moreDue; }

private:
    bool m_moreDue = false;
    int m_used;
    int m_limit;
    int m_first;
    int m_max;
    int m_fragmentBits;
    int m_fixedBits;
};

class Channel {
public:
    Channel(Allocator& allocator, MessageFactory& factory, const ChannelConfig& config, int channelIndex, int maxEntryBits,
            double time);
    virtual ~Channel() {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    virtual bool IsValid() const = 0;
    virtual void Reset() = 0;
    virtual bool CanSendMessage() const = 0;
    virtual bool HasMessagesToSend() const = 0;
    // Takes the caller's reference in every case. False, with an error text, for a message that
    // can never fit in a packet; false, with an assertion, for a full queue.
    virtual bool SendMessage(Message* message, void* context) = 0;
    // The next message in delivery order, owned by the caller; NULL when none (or in error).
    virtual Message* ReceiveMessage() = 0;
    virtual void AdvanceTime(double time) { m_time = time; }
    // Fills the entry with what fits in the budget; returns its bits (entry overhead included),
    // which the caller commits, or 0 when there is nothing to send.
    virtual int GetPacketData(void* context, ChannelPacketData& packetData, uint16_t packetSequence, PacketBudget& budget) = 0;
    virtual void ProcessPacketData(const ChannelPacketData& packetData, uint16_t packetSequence) = 0;
    // Our packets that the peer acknowledged, as one batch.
    virtual void ProcessAcks(const uint16_t* packetSequences, int numAcks) = 0;

    int GetErrorLevel() const { return m_errorLevel; }
    // Prints "channel went into error state: %s" when a healthy channel enters an error.
    void SetErrorLevel(int errorLevel);
    int GetChannelIndex() const { return m_channelIndex; }
    uint64_t GetCounter(int counter) const { return m_counters[counter]; }

protected:
    // Bits of a message as the channel would write it: type and body, and an inline block.
    int MeasureMessage(Message* message, void* context, bool inlineBlock) const;
    // False when the channel is in error or the entry failed to read (which puts it in error).
    bool AcceptPacketData(const ChannelPacketData& packetData);
    // Refuses (and releases) a message too large for any packet; true when it may be queued.
    bool CheckMessageFits(Message* message, int measuredBits);

    Allocator* m_allocator;
    MessageFactory* m_factory;
    ChannelConfig m_config;
    int m_channelIndex;
    // What one channel entry may take of an otherwise empty packet, overhead included.
    int m_maxEntryBits;
    double m_time;
    int m_errorLevel;
    uint64_t m_counters[CHANNEL_NUM_COUNTERS];
};

class ReliableOrderedChannel : public Channel {
public:
    ReliableOrderedChannel(Allocator& allocator, MessageFactory& factory, const ChannelConfig& config, int channelIndex,
                           int maxEntryBits, double time);
    ~ReliableOrderedChannel() override;

    bool IsValid() const override { return m_valid; }
    void Reset() override;
    bool CanSendMessage() const override;
    bool HasMessagesToSend() const override { return m_oldestUnackedMessageId != m_sendMessageId; }
    bool SendMessage(Message* message, void* context) override;
    Message* ReceiveMessage() override;
    int GetPacketData(void* context, ChannelPacketData& packetData, uint16_t packetSequence, PacketBudget& budget) override;
    void ProcessPacketData(const ChannelPacketData& packetData, uint16_t packetSequence) override;
    void ProcessAcks(const uint16_t* packetSequences, int numAcks) override;

    uint16_t GetSendMessageId() const { return m_sendMessageId; }
    uint16_t GetReceiveMessageId() const { return m_receiveMessageId; }
    uint16_t GetOldestUnackedMessageId() const { return m_oldestUnackedMessageId; }

private:
    struct SendEntry {
        Message* message = nullptr;
        double timeLastSent = -1.0;
        int measuredBits = 0;
        bool block = false;
    };
    struct SentPacket {
        double timeSent = 0.0;
        uint16_t* messageIds = nullptr;
        int numMessageIds = 0;
        bool acked = false;
        bool overtaken = false;
        bool block = false;
        uint16_t blockMessageId = 0;
        uint16_t blockFragmentId = 0;
    };
    struct ReceiveEntry {
        Message* message = nullptr;
    };
    struct SendBlock {
        bool active = false;
        int blockSize = 0;
        int numFragments = 0;
        int numAckedFragments = 0;
        uint16_t messageId = 0;
        uint8_t* ackedFragment = nullptr;
        double* fragmentSendTime = nullptr;
    };
    struct ReceiveBlock {
        bool active = false;
        int numFragments = 0;
        int numReceivedFragments = 0;
        uint16_t messageId = 0;
        int blockSize = 0;
        uint8_t* receivedFragment = nullptr;
        uint8_t* blockData = nullptr;
        BlockMessage* blockMessage = nullptr;
    };
    struct ReleaseSendEntry {
        MessageFactory* factory;
        void operator()(SendEntry& entry) const {
            if (entry.message) {
                factory->ReleaseMessage(entry.message);
                entry.message = nullptr;
            }
        }
    };
    struct ReleaseReceiveEntry {
        MessageFactory* factory;
        void operator()(ReceiveEntry& entry) const {
            if (entry.message) {
                factory->ReleaseMessage(entry.message);
                entry.message = nullptr;
            }
        }
    };
    struct FreeSentPacket {
        Allocator* allocator;
        void operator()(SentPacket& entry) const {
            BRIVANE_NET_FREE(*allocator, entry.messageIds);
            entry.messageIds = nullptr;
        }
    };

    int GetMessagePacketData(ChannelPacketData& packetData, uint16_t packetSequence, PacketBudget& budget);
    int GetFragmentPacketData(ChannelPacketData& packetData, uint16_t packetSequence, PacketBudget& budget);
    void ProcessAck(uint16_t packetSequence);
    // Offset from the oldest unacknowledged id of the first message that may never have been sent.
    int UnsentOffset() const;
    void MarkUnsent(uint16_t messageId);
    void ProcessMessages(const ChannelPacketData& packetData);
    void ProcessFragment(const ChannelPacketData& packetData);
    void UpdateOldestUnacked();
    void ResendOvertaken(uint16_t ackedSequence);
    void ClearReceiveBlock();
    void ClearSendBlock();
    // Inserts a received message into the receive window (taking a reference); false on desync.
    bool QueueReceived(Message* message, uint16_t messageId);

    bool m_valid;
    uint16_t m_sendMessageId;
    uint16_t m_receiveMessageId;
    uint16_t m_oldestUnackedMessageId;
    // Every message from the oldest unacknowledged one up to m_unsentId has been sent at least once
    // and none of them is due for a resend before m_nextResendTime, so a packet's scan for messages
    // starts at m_unsentId until then.
    uint16_t m_unsentId;
    double m_nextResendTime;
    // The newest acknowledged packet whose elders have been checked for overtaken ones.
    uint16_t m_newestAck;
    bool m_haveNewestAck;
    SequenceBuffer<SendEntry> m_sendQueue;
    SequenceBuffer<SentPacket> m_sentPackets;
    SequenceBuffer<ReceiveEntry> m_receiveQueue;
    SendBlock m_sendBlock;
    ReceiveBlock m_receiveBlock;
};

class UnreliableUnorderedChannel : public Channel {
public:
    UnreliableUnorderedChannel(Allocator& allocator, MessageFactory& factory, const ChannelConfig& config, int channelIndex,
                               int maxEntryBits, double time);
    ~UnreliableUnorderedChannel() override;

    bool IsValid() const override { return m_valid; }
    void Reset() override;
    bool CanSendMessage() const override { return m_sendCount < m_config.messageSendQueueSize; }
    bool HasMessagesToSend() const override { return m_sendCount > 0; }
    bool SendMessage(Message* message, void* context) override;
    Message* ReceiveMessage() override;
    int GetPacketData(void* context, ChannelPacketData& packetData, uint16_t packetSequence, PacketBudget& budget) override;
    void ProcessPacketData(const ChannelPacketData& packetData, uint16_t packetSequence) override;
    void ProcessAcks(const uint16_t*, int) override {}

private:
    struct QueuedMessage {
        Message* message;
        int measuredBits;
    };

    bool m_valid;
    QueuedMessage* m_sendQueue;
    int m_sendStart;
    int m_sendCount;
    Message** m_receiveQueue;
    int m_receiveStart;
    int m_receiveCount;
};

}  // namespace brivane_net

#endif
