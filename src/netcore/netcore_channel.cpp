// Message channels and the channel entry of a connection packet.
//
// Channel entry (bit stream, see netcore_bitstream.h):
//
//   channel index    int(0..numChannels - 1)
//   block flag       1 bit: 1 a block fragment follows, 0 messages follow
//
// Messages of a reliable-ordered channel (block flag 0):
//   has messages     1 bit; 0 ends the entry
//   message count    int(1..maxMessagesPerPacket)
//   first id         16 bits
//   ids 1 to n-1     each relative to the one before (below)
//   messages         per message: type int(0..numTypes - 1), then its body
//
// Messages of an unreliable-unordered channel (block flag 0): has messages, message count, then per
// message its type and body and, for a block message, the block: its size int(1..maxBlockSize),
// then its bytes (aligned). No ids.
//
// Block fragment (block flag 1, reliable-ordered channels only):
//   message id       16 bits
//   fragment count   int(1..maxBlockSize / blockFragmentSize), only when that maximum is above 1
//   fragment id      int(0..count - 1), only when count is above 1
//   fragment size    int(1..blockFragmentSize)
//   fragment data    aligned bytes
//   message type     fragment 0 only: int(0..numTypes - 1); must name a block message
//   message body     fragment 0 only
//
// Relative ids: with previous p and current c, d = c - p (c + 65536 - p when c < p):
//   d = 1: 1 | 2..6: 0 1, then int(2..6) | 7..23: 0 0 1, int(7..23) | 24..280: 0 0 0 1, int(24..280)
//   281..4377: 0 0 0 0 1, int(281..4377) | 4378..69914: 0 0 0 0 0 1, int(4378..69914)
//   otherwise: six 0 bits, then c in 32 bits (read modulo 65536).
//
// Choices of this implementation:
// - A reliable-ordered channel offers, per packet, either one fragment of the block that is its
//   oldest unacknowledged message, or messages in id order up to the first block. Message ids are
//   accepted from the next one expected up to messageReceiveQueueSize - 1 beyond it; beyond that
//   the channel is desynchronised. A block is taken only when it is the first id not yet received
//   (queued or delivered), so no fragment is ever acknowledged and then thrown away; a fragment of
//   any later id is a desync. A block message in a message list (without its block) fails the read.
// - Besides the resend times, a packet counts as lost once a packet sent kFastResendGap or more
//   after it is acknowledged while it is not: what it carried goes again in the next packet (a
//   duplicate that reordering makes is ignored by the receiver). This keeps one lost packet from
//   holding a reliable channel up for a whole resend time.
// - An unreliable-unordered channel sends each queued message once; a message that does not fit in
//   this packet waits, in order, for the next. Received messages beyond the receive queue are dropped.
// - A message that could never fit in a packet is refused when it is sent, so it cannot block its
//   channel.
// - Packing: entries share a PacketBudget (netcore_channel.h). A reliable channel's scan for due
//   messages starts at the first one never sent until the earliest resend time comes, and stops
//   once kMaxMisfits due messages did not fit: a packet is not worth a scan of the whole window.
#include "netcore/netcore_channel.h"

#include <string.h>

namespace brivane_net {

namespace {

#define SERIALIZE_OR_FAIL(expression) \
    do {                              \
        if (!(expression)) {          \
            return false;             \
        }                             \
    } while (0)

struct RelativeIdClass {
    int32_t min;
    int32_t max;
};

constexpr RelativeIdClass kRelativeIdClasses[] = {{1, 1}, {2, 6}, {7, 23}, {24, 280}, {281, 4377}, {4378, 69914}};
constexpr int kNumRelativeIdClasses = 6;

inline uint32_t RelativeDistance(uint16_t previous, uint16_t current) {
    const uint32_t c = current < previous ? uint32_t(current) + 65536 : current;
    return c - previous;
}

template <typename Stream>
bool SerializeRelativeId(Stream& stream, uint16_t previous, uint16_t& current) {
    if constexpr (Stream::IsWriting) {
        const int32_t d = int32_t(RelativeDistance(previous, current));
        for (int k = 0; k < kNumRelativeIdClasses; ++k) {
            if (d >= kRelativeIdClasses[k].min && d <= kRelativeIdClasses[k].max) {
                for (int z = 0; z < k; ++z) {
                    SERIALIZE_OR_FAIL(stream.SerializeBits(0, 1));
                }
                SERIALIZE_OR_FAIL(stream.SerializeBits(1, 1));
                int32_t value = d;
                return stream.SerializeInteger(value, kRelativeIdClasses[k].min, kRelativeIdClasses[k].max);
            }
        }
        for (int z = 0; z < kNumRelativeIdClasses; ++z) {
            SERIALIZE_OR_FAIL(stream.SerializeBits(0, 1));
        }
        uint32_t absolute = current;
        return stream.SerializeBits(absolute, 32);
    }
    for (int k = 0; k < kNumRelativeIdClasses; ++k) {
        uint32_t bit = 0;
        SERIALIZE_OR_FAIL(stream.SerializeBits(bit, 1));
        if (bit) {
            int32_t d = 0;
            SERIALIZE_OR_FAIL(stream.SerializeInteger(d, kRelativeIdClasses[k].min, kRelativeIdClasses[k].max));
            current = uint16_t(previous + d);
            return true;
        }
    }
    uint32_t absolute = 0;
    SERIALIZE_OR_FAIL(stream.SerializeBits(absolute, 32));
    current = uint16_t(absolute);
    return true;
}

// Bits the relative encoding of current after previous takes.
int RelativeIdBits(uint16_t previous, uint16_t current) {
    const int32_t d = int32_t(RelativeDistance(previous, current));
    for (int k = 0; k < kNumRelativeIdClasses; ++k) {
        if (d >= kRelativeIdClasses[k].min && d <= kRelativeIdClasses[k].max) {
            return k + 1 + BitsRequired(uint32_t(kRelativeIdClasses[k].min), uint32_t(kRelativeIdClasses[k].max));
        }
    }
    return kNumRelativeIdClasses + 32;
}

// Below this many bits left, a scan for more messages stops: nothing can fit any more.
constexpr int kGiveUpBits = 48;

// A scan for messages stops after this many due messages did not fit: the packet is about full.
constexpr int kMaxMisfits = 8;

// Later than any resend time.
constexpr double kNeverResend = 1e300;

// A packet this many sequences older than an acknowledged one, and not acknowledged itself, is lost;
// acks name at most 32 sequences, so older ones are left to the resend times.
constexpr int kFastResendGap = 3;
constexpr int kFastResendWindow = 32;

template <typename Stream>
bool SerializeMessageType(Stream& stream, MessageFactory& factory, int32_t& type) {
    return stream.SerializeInteger(type, 0, factory.GetNumTypes() - 1);
}

}  // namespace

// Reads a message type and makes a message of it; NULL (the entry marked as failed) when the type
// does not read or no message can be made.
static Message* ReadMessageType(ReadStream& stream, MessageFactory& factory, ChannelPacketData& data) {
    int32_t type = 0;
    Message* message = SerializeMessageType(stream, factory, type) ? factory.CreateMessageFromPeer(type) : nullptr;
    if (!message) {
        data.messageFailedToSerialize = true;
    }
    return message;
}

// The message list of an entry (both channel kinds): count, then ids for reliable channels, then
// per message type and body and, on unreliable channels, an inline block.
template <typename Stream>
static bool SerializeMessageList(Stream& stream, ChannelPacketData& data, MessageFactory& factory, const ChannelConfig& config,
                                 bool reliable) {
    uint32_t hasMessages = data.numMessages > 0 ? 1 : 0;
    SERIALIZE_OR_FAIL(stream.SerializeBits(hasMessages, 1));
    if (!hasMessages) {
        data.numMessages = 0;
        return true;
    }
    int32_t count = data.numMessages;
    SERIALIZE_OR_FAIL(stream.SerializeInteger(count, 1, config.maxMessagesPerPacket));
    uint16_t ids[kMaxMessagesPerPacket];
    if (reliable) {
        if constexpr (Stream::IsWriting) {
            for (int i = 0; i < count; ++i) {
                ids[i] = uint16_t(data.messages[i]->GetId());
            }
        }
        uint32_t first = ids[0];
        SERIALIZE_OR_FAIL(stream.SerializeBits(first, 16));
        ids[0] = uint16_t(first);
        for (int i = 1; i < count; ++i) {
            SERIALIZE_OR_FAIL(SerializeRelativeId(stream, ids[i - 1], ids[i]));
        }
    }
    if constexpr (Stream::IsReading) {
        data.numMessages = 0;
    }
    for (int i = 0; i < count; ++i) {
        if constexpr (Stream::IsReading) {
            Message* message = ReadMessageType(stream, factory, data);
            if (!message) {
                return false;
            }
            data.messages[data.numMessages++] = message;
            if (reliable) {
                message->SetId(ids[i]);
                // Blocks travel on reliable channels only as fragments.
                if (message->IsBlockMessage()) {
                    data.messageFailedToSerialize = true;
                    return false;
                }
            }
        } else {
            int32_t type = data.messages[i]->GetType();
            SERIALIZE_OR_FAIL(SerializeMessageType(stream, factory, type));
        }
        Message* message = data.messages[i];
        if (!message->SerializeInternal(stream)) {
            data.messageFailedToSerialize = true;
            return false;
        }
        if (!reliable && message->IsBlockMessage()) {
            BlockMessage* block = static_cast<BlockMessage*>(message);
            int32_t size = block->GetBlockSize();
            if (!stream.SerializeInteger(size, 1, config.maxBlockSize)) {
                data.messageFailedToSerialize = true;
                return false;
            }
            if (!stream.SerializeAlign()) {
                data.messageFailedToSerialize = true;
                return false;
            }
            if constexpr (Stream::IsReading) {
                if (stream.GetBitsRemaining() < int64_t(size) * 8) {
                    data.messageFailedToSerialize = true;
                    return false;
                }
                uint8_t* bytes = static_cast<uint8_t*>(BRIVANE_NET_ALLOCATE(stream.GetAllocator(), size_t(size)));
                if (!bytes) {
                    data.messageFailedToSerialize = true;
                    return false;
                }
                block->AttachBlock(stream.GetAllocator(), bytes, size);
            }
            if (!stream.SerializeBytes(block->GetBlockData(), size)) {
                data.messageFailedToSerialize = true;
                return false;
            }
        }
    }
    return true;
}

template <typename Stream>
static bool SerializeBlockFragment(Stream& stream, ChannelPacketData& data, MessageFactory& factory, const ChannelConfig& config) {
    uint32_t messageId = data.messageId;
    SERIALIZE_OR_FAIL(stream.SerializeBits(messageId, 16));
    data.messageId = uint16_t(messageId);
    const int maxFragments = config.GetMaxFragmentsPerBlock();
    int32_t numFragments = maxFragments > 1 ? data.numFragments : 1;
    if (maxFragments > 1) {
        SERIALIZE_OR_FAIL(stream.SerializeInteger(numFragments, 1, maxFragments));
    }
    int32_t fragmentId = numFragments > 1 ? data.fragmentId : 0;
    if (numFragments > 1) {
        SERIALIZE_OR_FAIL(stream.SerializeInteger(fragmentId, 0, numFragments - 1));
    }
    int32_t fragmentSize = data.fragmentSize;
    SERIALIZE_OR_FAIL(stream.SerializeInteger(fragmentSize, 1, config.blockFragmentSize));
    data.numFragments = uint16_t(numFragments);
    data.fragmentId = uint16_t(fragmentId);
    data.fragmentSize = uint16_t(fragmentSize);
    SERIALIZE_OR_FAIL(data.fragmentData && stream.SerializeAlign() && stream.SerializeBytes(data.fragmentData, fragmentSize));
    if (fragmentId != 0) {
        return true;
    }
    if constexpr (Stream::IsReading) {
        Message* message = ReadMessageType(stream, factory, data);
        if (!message) {
            return false;
        }
        if (!message->IsBlockMessage()) {
            factory.ReleaseMessage(message);
            data.messageFailedToSerialize = true;
            return false;
        }
        data.block = static_cast<BlockMessage*>(message);
    } else {
        int32_t type = data.block->GetType();
        SERIALIZE_OR_FAIL(SerializeMessageType(stream, factory, type));
    }
    if (!data.block->SerializeInternal(stream)) {
        data.messageFailedToSerialize = true;
        return false;
    }
    return true;
}

template <typename Stream>
bool ChannelPacketData::Serialize(Stream& stream, MessageFactory& factory, const ChannelLayout& layout) {
    int32_t index = channelIndex;
    SERIALIZE_OR_FAIL(stream.SerializeInteger(index, 0, layout.numChannels - 1));
    channelIndex = index;
    const ChannelConfig& config = layout.channels[channelIndex];
    uint32_t flag = blockMessage ? 1 : 0;
    SERIALIZE_OR_FAIL(stream.SerializeBits(flag, 1));
    blockMessage = flag != 0;
    const bool reliable = config.type == CHANNEL_TYPE_RELIABLE_ORDERED;
    if (blockMessage) {
        if (!reliable || config.disableBlocks) {
            messageFailedToSerialize = true;
            return false;
        }
        return SerializeBlockFragment(stream, *this, factory, config);
    }
    return SerializeMessageList(stream, *this, factory, config, reliable);
}

template bool ChannelPacketData::Serialize<ReadStream>(ReadStream&, MessageFactory&, const ChannelLayout&);
template bool ChannelPacketData::Serialize<WriteStream>(WriteStream&, MessageFactory&, const ChannelLayout&);

void ChannelPacketData::Release(MessageFactory& factory) {
    for (int i = 0; i < numMessages; ++i) {
        factory.ReleaseMessage(messages[i]);
    }
    numMessages = 0;
    if (block) {
        factory.ReleaseMessage(block);
        block = nullptr;
    }
}

const char* GetChannelErrorString(int error) {
    switch (error) {
        case CHANNEL_ERROR_NONE:
            return "none";
        case CHANNEL_ERROR_DESYNC:
            return "desync";
        case CHANNEL_ERROR_SEND_QUEUE_FULL:
            return "send queue full";
        case CHANNEL_ERROR_BLOCKS_DISABLED:
            return "blocks disabled";
        case CHANNEL_ERROR_FAILED_TO_SERIALIZE:
            return "failed to serialize";
        case CHANNEL_ERROR_OUT_OF_MEMORY:
            return "out of memory";
        default:
            return "unknown";
    }
}

Channel::Channel(Allocator& allocator, MessageFactory& factory, const ChannelConfig& config, int channelIndex, int maxEntryBits,
                 double time)
    : m_allocator(&allocator),
      m_factory(&factory),
      m_config(config),
      m_channelIndex(channelIndex),
      m_maxEntryBits(maxEntryBits),
      m_time(time),
      m_errorLevel(CHANNEL_ERROR_NONE) {
    memset(m_counters, 0, sizeof(m_counters));
    if (config.packetBudget > 0 && config.packetBudget * 8 < m_maxEntryBits) {
        m_maxEntryBits = config.packetBudget * 8;
    }
}

void Channel::SetErrorLevel(int errorLevel) {
    if (m_errorLevel == CHANNEL_ERROR_NONE && errorLevel != CHANNEL_ERROR_NONE) {
        BRIVANE_NET_ERROR("channel went into error state: %s\n", GetChannelErrorString(errorLevel));
    }
    m_errorLevel = errorLevel;
}

bool Channel::AcceptPacketData(const ChannelPacketData& packetData) {
    if (m_errorLevel != CHANNEL_ERROR_NONE) {
        return false;
    }
    if (packetData.messageFailedToSerialize) {
        SetErrorLevel(CHANNEL_ERROR_FAILED_TO_SERIALIZE);
        return false;
    }
    return true;
}

int Channel::MeasureMessage(Message* message, void* context, bool inlineBlock) const {
    MeasureStream stream(*m_allocator);
    stream.SetContext(context);
    if (!message->SerializeInternal(stream)) {
        return -1;
    }
    int64_t bits = BitsRequired(0, uint32_t(m_factory->GetNumTypes() - 1)) + stream.GetBitsProcessed();
    if (inlineBlock && message->IsBlockMessage()) {
        bits += BitsRequired(1, uint32_t(m_config.maxBlockSize)) + 7 +
                int64_t(static_cast<BlockMessage*>(message)->GetBlockSize()) * 8;
    }
    return bits > INT32_MAX ? INT32_MAX : int(bits);
}

bool Channel::CheckMessageFits(Message* message, int measuredBits) {
    if (measuredBits < 0) {
        BRIVANE_NET_ERROR("error: message of type %d on channel %d failed to measure. message not sent\n", message->GetType(),
                          m_channelIndex);
    } else if (measuredBits + kChannelEntryOverheadBits > m_maxEntryBits) {
        BRIVANE_NET_ERROR("error: message on channel %d can never fit in a packet (%d bits, at most %d). message not sent\n",
                          m_channelIndex, measuredBits, m_maxEntryBits - kChannelEntryOverheadBits);
    } else {
        return true;
    }
    m_counters[CHANNEL_COUNTER_MESSAGES_REFUSED]++;
    m_factory->ReleaseMessage(message);
    return false;
}

// ---- reliable-ordered ---------------------------------------------------------------------------

ReliableOrderedChannel::ReliableOrderedChannel(Allocator& allocator, MessageFactory& factory, const ChannelConfig& config,
                                               int channelIndex, int maxEntryBits, double time)
    : Channel(allocator, factory, config, channelIndex, maxEntryBits, time),
      m_valid(false),
      m_sendMessageId(0),
      m_receiveMessageId(0),
      m_oldestUnackedMessageId(0),
      m_unsentId(0),
      m_nextResendTime(kNeverResend),
      m_newestAck(0),
      m_haveNewestAck(false) {
    bool created = m_sendQueue.Create(allocator, config.messageSendQueueSize) &&
                   m_sentPackets.Create(allocator, config.sentPacketBufferSize) &&
                   m_receiveQueue.Create(allocator, config.messageReceiveQueueSize);
    if (created && !config.disableBlocks) {
        const size_t maxFragments = size_t(config.GetMaxFragmentsPerBlock());
        m_sendBlock.ackedFragment = static_cast<uint8_t*>(BRIVANE_NET_ALLOCATE(allocator, maxFragments));
        m_sendBlock.fragmentSendTime = static_cast<double*>(BRIVANE_NET_ALLOCATE(allocator, maxFragments * sizeof(double)));
        m_receiveBlock.receivedFragment = static_cast<uint8_t*>(BRIVANE_NET_ALLOCATE(allocator, maxFragments));
        created = m_sendBlock.ackedFragment && m_sendBlock.fragmentSendTime && m_receiveBlock.receivedFragment;
    }
    m_valid = created;
}

ReliableOrderedChannel::~ReliableOrderedChannel() {
    if (m_valid) {
        Reset();
    }
    m_sendQueue.Destroy(*m_allocator);
    m_sentPackets.Destroy(*m_allocator);
    m_receiveQueue.Destroy(*m_allocator);
    BRIVANE_NET_FREE(*m_allocator, m_sendBlock.ackedFragment);
    BRIVANE_NET_FREE(*m_allocator, m_sendBlock.fragmentSendTime);
    BRIVANE_NET_FREE(*m_allocator, m_receiveBlock.receivedFragment);
}

void ReliableOrderedChannel::Reset() {
    m_errorLevel = CHANNEL_ERROR_NONE;
    m_sendMessageId = 0;
    m_receiveMessageId = 0;
    m_oldestUnackedMessageId = 0;
    m_unsentId = 0;
    m_nextResendTime = kNeverResend;
    m_haveNewestAck = false;
    m_sendQueue.Reset(ReleaseSendEntry{m_factory});
    m_sentPackets.Reset(FreeSentPacket{m_allocator});
    m_receiveQueue.Reset(ReleaseReceiveEntry{m_factory});
    ClearSendBlock();
    ClearReceiveBlock();
    memset(m_counters, 0, sizeof(m_counters));
}

void ReliableOrderedChannel::ClearSendBlock() { m_sendBlock.active = false; }

void ReliableOrderedChannel::ClearReceiveBlock() {
    BRIVANE_NET_FREE(*m_allocator, m_receiveBlock.blockData);
    m_receiveBlock.blockData = nullptr;
    if (m_receiveBlock.blockMessage) {
        m_factory->ReleaseMessage(m_receiveBlock.blockMessage);
        m_receiveBlock.blockMessage = nullptr;
    }
    m_receiveBlock.active = false;
}

bool ReliableOrderedChannel::CanSendMessage() const {
    return uint16_t(m_sendMessageId - m_oldestUnackedMessageId) < uint32_t(m_config.messageSendQueueSize);
}

bool ReliableOrderedChannel::SendMessage(Message* message, void* context) {
    BRIVANE_NET_ASSERT(CanSendMessage());
    if (!CanSendMessage() || m_errorLevel != CHANNEL_ERROR_NONE) {
        m_counters[CHANNEL_COUNTER_MESSAGES_REFUSED]++;
        m_factory->ReleaseMessage(message);
        return false;
    }
    const int measuredBits = MeasureMessage(message, context, false);
    if (message->IsBlockMessage()) {
        BlockMessage* block = static_cast<BlockMessage*>(message);
        const int largest = m_config.GetMaxFragmentsPerBlock() * m_config.blockFragmentSize;
        BRIVANE_NET_ASSERT(!m_config.disableBlocks);
        BRIVANE_NET_ASSERT(block->GetBlockData() && block->GetBlockSize() > 0);
        if (m_config.disableBlocks || !block->GetBlockData() || block->GetBlockSize() <= 0) {
            m_counters[CHANNEL_COUNTER_MESSAGES_REFUSED]++;
            m_factory->ReleaseMessage(message);
            return false;
        }
        if (block->GetBlockSize() > largest) {
            BRIVANE_NET_ERROR("error: block of %d bytes on channel %d is larger than the largest block of %d bytes. message not sent\n",
                              block->GetBlockSize(), m_channelIndex, largest);
            m_counters[CHANNEL_COUNTER_MESSAGES_REFUSED]++;
            m_factory->ReleaseMessage(message);
            return false;
        }
    }
    if (!CheckMessageFits(message, measuredBits)) {
        return false;
    }
    message->SetId(m_sendMessageId);
    SendEntry* entry = m_sendQueue.Insert(m_sendMessageId, ReleaseSendEntry{m_factory});
    entry->message = message;
    entry->measuredBits = measuredBits;
    entry->block = message->IsBlockMessage();
    entry->timeLastSent = -1.0;
    m_sendMessageId++;
    m_counters[CHANNEL_COUNTER_MESSAGES_SENT]++;
    return true;
}

Message* ReliableOrderedChannel::ReceiveMessage() {
    if (m_errorLevel != CHANNEL_ERROR_NONE) {
        return nullptr;
    }
    ReceiveEntry* entry = m_receiveQueue.Find(m_receiveMessageId);
    if (!entry) {
        return nullptr;
    }
    Message* message = entry->message;
    entry->message = nullptr;
    m_receiveQueue.Remove(m_receiveMessageId, NoEviction());
    m_receiveMessageId++;
    m_counters[CHANNEL_COUNTER_MESSAGES_RECEIVED]++;
    return message;
}

int ReliableOrderedChannel::GetPacketData(void* context, ChannelPacketData& packetData, uint16_t packetSequence,
                                          PacketBudget& budget) {
    if (m_errorLevel != CHANNEL_ERROR_NONE || !HasMessagesToSend()) {
        return 0;
    }
    const SendEntry* oldest = m_sendQueue.Find(m_oldestUnackedMessageId);
    if (oldest && oldest->block) {
        return GetFragmentPacketData(packetData, packetSequence, budget);
    }
    return GetMessagePacketData(packetData, packetSequence, budget);
}

int ReliableOrderedChannel::UnsentOffset() const {
    const int window = uint16_t(m_sendMessageId - m_oldestUnackedMessageId);
    const int offset = uint16_t(m_unsentId - m_oldestUnackedMessageId);
    return offset <= window ? offset : 0;
}

void ReliableOrderedChannel::MarkUnsent(uint16_t messageId) {
    if (uint16_t(messageId - m_oldestUnackedMessageId) < UnsentOffset()) {
        m_unsentId = messageId;
    }
}

// Messages in id order that are due: never sent, marked for sending again, or last sent a resend
// time ago. Until the earliest resend time comes, the messages before m_unsentId are not looked at.
int ReliableOrderedChannel::GetMessagePacketData(ChannelPacketData& packetData, uint16_t packetSequence, PacketBudget& budget) {
    uint16_t ids[kMaxMessagesPerPacket];
    int numMessages = 0;
    int usedBits = kChannelEntryOverheadBits;
    const double resendTime = double(m_config.messageResendTime);
    const int window = uint16_t(m_sendMessageId - m_oldestUnackedMessageId);
    const int unsentOffset = UnsentOffset();
    const bool resendsMayBeDue = m_time >= m_nextResendTime;
    int offset = resendsMayBeDue ? 0 : unsentOffset;
    // The earliest resend time of the sent messages this scan sees, and the first message it leaves
    // unsent.
    double nextResendTime = kNeverResend;
    int firstUnsent = -1;
    int misfits = 0;
    for (; offset < window; ++offset) {
        if (budget.GetRoom(usedBits) < kGiveUpBits || misfits >= kMaxMisfits || numMessages == m_config.maxMessagesPerPacket) {
            budget.SetMoreDue();
            break;
        }
        const uint16_t id = uint16_t(m_oldestUnackedMessageId + offset);
        SendEntry* entry = m_sendQueue.Find(id);
        if (!entry) {
            continue;
        }
        if (entry->block) {
            break;
        }
        const bool sent = entry->timeLastSent >= 0.0;
        if (entry->timeLastSent + resendTime > m_time) {
            if (sent) {
                nextResendTime = entry->timeLastSent + resendTime < nextResendTime ? entry->timeLastSent + resendTime : nextResendTime;
            } else if (firstUnsent < 0) {
                firstUnsent = offset;
            }
            continue;
        }
        const int bits = entry->measuredBits + (numMessages == 0 ? 0 : RelativeIdBits(ids[numMessages - 1], id));
        if (usedBits + bits > m_maxEntryBits || !budget.Fits(usedBits, bits)) {
            budget.SetMoreDue();
            misfits++;
            if (sent) {
                nextResendTime = m_time;
            } else if (firstUnsent < 0) {
                firstUnsent = offset;
            }
            continue;
        }
        packetData.messages[numMessages] = entry->message;
        m_factory->AcquireMessage(entry->message);
        ids[numMessages++] = id;
        usedBits += bits;
        entry->timeLastSent = m_time;
        nextResendTime = m_time + resendTime < nextResendTime ? m_time + resendTime : nextResendTime;
    }
    // Everything before the new m_unsentId has been sent. The resend time may only rise when this
    // scan saw every message up to it; otherwise it stays as low as what the scan did not see.
    const bool sawAllSent = resendsMayBeDue && offset >= unsentOffset;
    if (!sawAllSent) {
        nextResendTime = m_nextResendTime < nextResendTime ? m_nextResendTime : nextResendTime;
    }
    if (resendsMayBeDue && offset < unsentOffset) {
        // Stopped among messages that were all sent before: m_unsentId stands.
    } else {
        m_unsentId = uint16_t(m_oldestUnackedMessageId + (firstUnsent >= 0 ? firstUnsent : offset));
    }
    m_nextResendTime = nextResendTime;
    if (numMessages == 0) {
        return 0;
    }
    SentPacket* sent = m_sentPackets.Insert(packetSequence, FreeSentPacket{m_allocator});
    if (sent) {
        sent->timeSent = m_time;
        sent->messageIds = static_cast<uint16_t*>(BRIVANE_NET_ALLOCATE(*m_allocator, sizeof(uint16_t) * size_t(numMessages)));
        if (sent->messageIds) {
            memcpy(sent->messageIds, ids, sizeof(uint16_t) * size_t(numMessages));
            sent->numMessageIds = numMessages;
        }
    }
    packetData.channelIndex = m_channelIndex;
    packetData.blockMessage = false;
    packetData.numMessages = numMessages;
    return usedBits;
}

int ReliableOrderedChannel::GetFragmentPacketData(ChannelPacketData& packetData, uint16_t packetSequence, PacketBudget& budget) {
    SendEntry* entry = m_sendQueue.Find(m_oldestUnackedMessageId);
    BlockMessage* block = static_cast<BlockMessage*>(entry->message);
    const int fragmentSize = m_config.blockFragmentSize;
    if (!m_sendBlock.active) {
        m_sendBlock.active = true;
        m_sendBlock.blockSize = block->GetBlockSize();
        m_sendBlock.numFragments = (m_sendBlock.blockSize + fragmentSize - 1) / fragmentSize;
        m_sendBlock.numAckedFragments = 0;
        m_sendBlock.messageId = m_oldestUnackedMessageId;
        memset(m_sendBlock.ackedFragment, 0, size_t(m_sendBlock.numFragments));
        for (int i = 0; i < m_sendBlock.numFragments; ++i) {
            m_sendBlock.fragmentSendTime[i] = -1.0;
        }
    }
    int fragmentId = -1;
    for (int i = 0; i < m_sendBlock.numFragments; ++i) {
        if (!m_sendBlock.ackedFragment[i] &&
            m_sendBlock.fragmentSendTime[i] + double(m_config.blockFragmentResendTime) <= m_time) {
            fragmentId = i;
            break;
        }
    }
    if (fragmentId < 0) {
        return 0;
    }
    const int numFragments = m_sendBlock.numFragments;
    const int bytes = fragmentId == numFragments - 1 ? m_sendBlock.blockSize - fragmentId * fragmentSize : fragmentSize;
    const int maxFragments = m_config.GetMaxFragmentsPerBlock();
    int bits = kChannelEntryOverheadBits + 16 + (maxFragments > 1 ? BitsRequired(1, uint32_t(maxFragments)) : 0) +
               (numFragments > 1 ? BitsRequired(0, uint32_t(numFragments - 1)) : 0) +
               BitsRequired(1, uint32_t(fragmentSize)) + 7 + bytes * 8;
    if (fragmentId == 0) {
        bits += entry->measuredBits;
    }
    if (!budget.Fits(kChannelEntryOverheadBits, bits - kChannelEntryOverheadBits)) {
        return 0;
    }
    packetData.channelIndex = m_channelIndex;
    packetData.blockMessage = true;
    packetData.messageId = m_sendBlock.messageId;
    packetData.fragmentId = uint16_t(fragmentId);
    packetData.fragmentSize = uint16_t(bytes);
    packetData.numFragments = uint16_t(numFragments);
    packetData.fragmentData = block->GetBlockData() + size_t(fragmentId) * size_t(fragmentSize);
    if (fragmentId == 0) {
        m_factory->AcquireMessage(block);
        packetData.block = block;
    }
    SentPacket* sent = m_sentPackets.Insert(packetSequence, FreeSentPacket{m_allocator});
    if (sent) {
        sent->timeSent = m_time;
        sent->block = true;
        sent->blockMessageId = m_sendBlock.messageId;
        sent->blockFragmentId = uint16_t(fragmentId);
    }
    m_sendBlock.fragmentSendTime[fragmentId] = m_time;
    // Another fragment may be due as well.
    budget.SetMoreDue();
    return bits;
}

void ReliableOrderedChannel::UpdateOldestUnacked() {
    while (m_oldestUnackedMessageId != m_sendMessageId && !m_sendQueue.Exists(m_oldestUnackedMessageId)) {
        m_oldestUnackedMessageId++;
    }
}

// Each sent packet is looked at once, when it first lies kFastResendGap behind the newest
// acknowledged packet.
void ReliableOrderedChannel::ResendOvertaken(uint16_t ackedSequence) {
    int lastGap = kFastResendWindow;
    if (m_haveNewestAck) {
        if (!SequenceGreaterThan(ackedSequence, m_newestAck)) {
            return;
        }
        const int advance = uint16_t(ackedSequence - m_newestAck);
        if (advance + kFastResendGap - 1 < lastGap) {
            lastGap = advance + kFastResendGap - 1;
        }
    }
    m_newestAck = ackedSequence;
    m_haveNewestAck = true;
    for (int gap = kFastResendGap; gap <= lastGap; ++gap) {
        SentPacket* sent = m_sentPackets.Find(uint16_t(ackedSequence - gap));
        if (!sent || sent->acked || sent->overtaken) {
            continue;
        }
        sent->overtaken = true;
        if (sent->block) {
            const int fragmentId = sent->blockFragmentId;
            if (m_sendBlock.active && m_sendBlock.messageId == sent->blockMessageId && fragmentId < m_sendBlock.numFragments &&
                !m_sendBlock.ackedFragment[fragmentId] && m_sendBlock.fragmentSendTime[fragmentId] == sent->timeSent) {
                m_sendBlock.fragmentSendTime[fragmentId] = -1.0;
            }
            continue;
        }
        for (int i = 0; i < sent->numMessageIds; ++i) {
            SendEntry* entry = m_sendQueue.Find(sent->messageIds[i]);
            if (entry && entry->timeLastSent == sent->timeSent) {
                entry->timeLastSent = -1.0;
                MarkUnsent(sent->messageIds[i]);
            }
        }
    }
}

// All acknowledgements of the batch first, then the losses they reveal: a packet acknowledged in
// the same batch is not taken for lost.
void ReliableOrderedChannel::ProcessAcks(const uint16_t* packetSequences, int numAcks) {
    for (int i = 0; i < numAcks; ++i) {
        ProcessAck(packetSequences[i]);
    }
    // Any acknowledged packet, whether it carried this channel's data or not, reveals losses before
    // it. The endpoint lists the newest first; taken oldest first, every acknowledged packet's elders
    // are looked at, as when each was checked on its own.
    for (int i = numAcks - 1; i >= 0; --i) {
        ResendOvertaken(packetSequences[i]);
    }
}

void ReliableOrderedChannel::ProcessAck(uint16_t packetSequence) {
    SentPacket* sent = m_sentPackets.Find(packetSequence);
    if (!sent || sent->acked) {
        return;
    }
    sent->acked = true;
    if (sent->block) {
        const int fragmentId = sent->blockFragmentId;
        if (m_sendBlock.active && m_sendBlock.messageId == sent->blockMessageId && fragmentId < m_sendBlock.numFragments &&
            !m_sendBlock.ackedFragment[fragmentId]) {
            m_sendBlock.ackedFragment[fragmentId] = 1;
            m_sendBlock.numAckedFragments++;
            if (m_sendBlock.numAckedFragments == m_sendBlock.numFragments) {
                ClearSendBlock();
                m_sendQueue.Remove(sent->blockMessageId, ReleaseSendEntry{m_factory});
                UpdateOldestUnacked();
            }
        }
        return;
    }
    for (int i = 0; i < sent->numMessageIds; ++i) {
        m_sendQueue.Remove(sent->messageIds[i], ReleaseSendEntry{m_factory});
    }
    BRIVANE_NET_FREE(*m_allocator, sent->messageIds);
    sent->messageIds = nullptr;
    sent->numMessageIds = 0;
    UpdateOldestUnacked();
}

bool ReliableOrderedChannel::QueueReceived(Message* message, uint16_t messageId) {
    if (uint16_t(messageId - m_receiveMessageId) >= uint32_t(m_config.messageReceiveQueueSize)) {
        SetErrorLevel(CHANNEL_ERROR_DESYNC);
        return false;
    }
    ReceiveEntry* entry = m_receiveQueue.Insert(messageId, ReleaseReceiveEntry{m_factory});
    if (!entry) {
        SetErrorLevel(CHANNEL_ERROR_DESYNC);
        return false;
    }
    m_factory->AcquireMessage(message);
    entry->message = message;
    return true;
}

void ReliableOrderedChannel::ProcessPacketData(const ChannelPacketData& packetData, uint16_t packetSequence) {
    if (!AcceptPacketData(packetData)) {
        return;
    }
    if (packetData.blockMessage) {
        ProcessFragment(packetData);
    } else {
        ProcessMessages(packetData);
    }
}

void ReliableOrderedChannel::ProcessMessages(const ChannelPacketData& packetData) {
    for (int i = 0; i < packetData.numMessages; ++i) {
        Message* message = packetData.messages[i];
        const uint16_t id = uint16_t(message->GetId());
        if (SequenceLessThan(id, m_receiveMessageId) || m_receiveQueue.Exists(id)) {
            continue;
        }
        if (!QueueReceived(message, id)) {
            return;
        }
    }
}

void ReliableOrderedChannel::ProcessFragment(const ChannelPacketData& packetData) {
    uint16_t firstMissing = m_receiveMessageId;
    for (int i = 0; i < m_config.messageReceiveQueueSize && m_receiveQueue.Exists(firstMissing); ++i) {
        firstMissing++;
    }
    const uint16_t id = packetData.messageId;
    if (SequenceLessThan(id, firstMissing)) {
        return;
    }
    if (id != firstMissing || uint16_t(id - m_receiveMessageId) >= uint32_t(m_config.messageReceiveQueueSize)) {
        SetErrorLevel(CHANNEL_ERROR_DESYNC);
        return;
    }
    const int fragmentSize = m_config.blockFragmentSize;
    const int numFragments = packetData.numFragments;
    const int fragmentId = packetData.fragmentId;
    if (fragmentId < numFragments - 1 && packetData.fragmentSize != fragmentSize) {
        SetErrorLevel(CHANNEL_ERROR_FAILED_TO_SERIALIZE);
        return;
    }
    if (m_receiveBlock.active && m_receiveBlock.messageId != id) {
        ClearReceiveBlock();
    }
    if (!m_receiveBlock.active) {
        m_receiveBlock.blockData =
            static_cast<uint8_t*>(BRIVANE_NET_ALLOCATE(*m_allocator, size_t(numFragments) * size_t(fragmentSize)));
        if (!m_receiveBlock.blockData) {
            SetErrorLevel(CHANNEL_ERROR_OUT_OF_MEMORY);
            return;
        }
        m_receiveBlock.active = true;
        m_receiveBlock.numFragments = numFragments;
        m_receiveBlock.numReceivedFragments = 0;
        m_receiveBlock.messageId = id;
        m_receiveBlock.blockSize = 0;
        memset(m_receiveBlock.receivedFragment, 0, size_t(numFragments));
    }
    if (numFragments != m_receiveBlock.numFragments) {
        SetErrorLevel(CHANNEL_ERROR_FAILED_TO_SERIALIZE);
        return;
    }
    if (m_receiveBlock.receivedFragment[fragmentId]) {
        return;
    }
    m_receiveBlock.receivedFragment[fragmentId] = 1;
    m_receiveBlock.numReceivedFragments++;
    memcpy(m_receiveBlock.blockData + size_t(fragmentId) * size_t(fragmentSize), packetData.fragmentData,
           size_t(packetData.fragmentSize));
    if (fragmentId == numFragments - 1) {
        m_receiveBlock.blockSize = (numFragments - 1) * fragmentSize + packetData.fragmentSize;
    }
    if (fragmentId == 0) {
        m_factory->AcquireMessage(packetData.block);
        m_receiveBlock.blockMessage = packetData.block;
    }
    if (m_receiveBlock.numReceivedFragments < numFragments) {
        return;
    }
    if (m_receiveBlock.blockSize > m_config.maxBlockSize) {
        ClearReceiveBlock();
        return;
    }
    BlockMessage* block = m_receiveBlock.blockMessage;
    block->SetId(id);
    block->AttachBlock(*m_allocator, m_receiveBlock.blockData, m_receiveBlock.blockSize);
    m_receiveBlock.blockData = nullptr;
    QueueReceived(block, id);
    ClearReceiveBlock();
}

// ---- unreliable-unordered -----------------------------------------------------------------------

UnreliableUnorderedChannel::UnreliableUnorderedChannel(Allocator& allocator, MessageFactory& factory, const ChannelConfig& config,
                                                       int channelIndex, int maxEntryBits, double time)
    : Channel(allocator, factory, config, channelIndex, maxEntryBits, time),
      m_valid(false),
      m_sendQueue(nullptr),
      m_sendStart(0),
      m_sendCount(0),
      m_receiveQueue(nullptr),
      m_receiveStart(0),
      m_receiveCount(0) {
    m_sendQueue = static_cast<QueuedMessage*>(
        BRIVANE_NET_ALLOCATE(allocator, sizeof(QueuedMessage) * size_t(config.messageSendQueueSize)));
    m_receiveQueue = static_cast<Message**>(BRIVANE_NET_ALLOCATE(allocator, sizeof(Message*) * size_t(config.messageReceiveQueueSize)));
    m_valid = m_sendQueue && m_receiveQueue;
}

UnreliableUnorderedChannel::~UnreliableUnorderedChannel() {
    if (m_valid) {
        Reset();
    }
    BRIVANE_NET_FREE(*m_allocator, m_sendQueue);
    BRIVANE_NET_FREE(*m_allocator, m_receiveQueue);
}

void UnreliableUnorderedChannel::Reset() {
    m_errorLevel = CHANNEL_ERROR_NONE;
    for (int i = 0; i < m_sendCount; ++i) {
        m_factory->ReleaseMessage(m_sendQueue[(m_sendStart + i) % m_config.messageSendQueueSize].message);
    }
    for (int i = 0; i < m_receiveCount; ++i) {
        m_factory->ReleaseMessage(m_receiveQueue[(m_receiveStart + i) % m_config.messageReceiveQueueSize]);
    }
    m_sendStart = m_sendCount = 0;
    m_receiveStart = m_receiveCount = 0;
    memset(m_counters, 0, sizeof(m_counters));
}

bool UnreliableUnorderedChannel::SendMessage(Message* message, void* context) {
    BRIVANE_NET_ASSERT(CanSendMessage());
    if (!CanSendMessage() || m_errorLevel != CHANNEL_ERROR_NONE) {
        m_counters[CHANNEL_COUNTER_MESSAGES_REFUSED]++;
        m_factory->ReleaseMessage(message);
        return false;
    }
    const int measuredBits = MeasureMessage(message, context, true);
    if (!CheckMessageFits(message, measuredBits)) {
        return false;
    }
    m_sendQueue[(m_sendStart + m_sendCount) % m_config.messageSendQueueSize] = QueuedMessage{message, measuredBits};
    m_sendCount++;
    m_counters[CHANNEL_COUNTER_MESSAGES_SENT]++;
    return true;
}

Message* UnreliableUnorderedChannel::ReceiveMessage() {
    if (m_errorLevel != CHANNEL_ERROR_NONE || m_receiveCount == 0) {
        return nullptr;
    }
    Message* message = m_receiveQueue[m_receiveStart];
    m_receiveStart = (m_receiveStart + 1) % m_config.messageReceiveQueueSize;
    m_receiveCount--;
    m_counters[CHANNEL_COUNTER_MESSAGES_RECEIVED]++;
    return message;
}

int UnreliableUnorderedChannel::GetPacketData(void* context, ChannelPacketData& packetData, uint16_t packetSequence,
                                              PacketBudget& budget) {
    if (m_errorLevel != CHANNEL_ERROR_NONE || m_sendCount == 0) {
        return 0;
    }
    int usedBits = kChannelEntryOverheadBits;
    int numMessages = 0;
    while (m_sendCount > 0 && numMessages < m_config.maxMessagesPerPacket) {
        const QueuedMessage& queued = m_sendQueue[m_sendStart];
        if (usedBits + queued.measuredBits > m_maxEntryBits || !budget.Fits(usedBits, queued.measuredBits)) {
            break;
        }
        packetData.messages[numMessages++] = queued.message;
        usedBits += queued.measuredBits;
        m_sendStart = (m_sendStart + 1) % m_config.messageSendQueueSize;
        m_sendCount--;
    }
    if (m_sendCount > 0) {
        budget.SetMoreDue();
    }
    if (numMessages == 0) {
        return 0;
    }
    packetData.channelIndex = m_channelIndex;
    packetData.blockMessage = false;
    packetData.numMessages = numMessages;
    return usedBits;
}

void UnreliableUnorderedChannel::ProcessPacketData(const ChannelPacketData& packetData, uint16_t packetSequence) {
    if (!AcceptPacketData(packetData)) {
        return;
    }
    for (int i = 0; i < packetData.numMessages; ++i) {
        if (m_receiveCount == m_config.messageReceiveQueueSize) {
            m_counters[CHANNEL_COUNTER_MESSAGES_DROPPED]++;
            continue;
        }
        Message* message = packetData.messages[i];
        message->SetId(packetSequence);
        m_factory->AcquireMessage(message);
        m_receiveQueue[(m_receiveStart + m_receiveCount) % m_config.messageReceiveQueueSize] = message;
        m_receiveCount++;
    }
}

}  // namespace brivane_net
