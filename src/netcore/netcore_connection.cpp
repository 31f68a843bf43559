// The connection packet (bit stream, see netcore_bitstream.h):
//
//   entry count      int(0..numChannels): the channels with data; the others have no entry
//   entries          in increasing channel order, each channel at most once (netcore_channel.cpp)
//   check            aligned, then 32 bits holding 0x12345678; the last four bytes of the packet
//
// A packet with no entries (00 78 56 34 12) is still sent: it carries the acknowledgements.
//
// Packing: the budget is maxPacketSize x 8 - 16 bits, from which the packet's own fields (entry
// count, alignment and check) are taken first; channels 0 upwards then offer what fits in what is
// left, each entry costing its data plus 32 bits. Every count is an upper bound of what the writer
// emits, so a packet never exceeds maxPacketSize bytes. Kept to datagrams, the same budget is
// reckoned for one datagram's payload, and only an item that could not fit in that raises it
// (PacketBudget, netcore_channel.h).
#include "netcore/netcore_connection.h"

#include <string.h>

namespace brivane_net {

// The channels come first and the scratch arrays after them. m_valid turns true only on the last
// line, so an early return leaves an object that neither sends, receives, reads nor writes;
// callers must ask IsValid after constructing.
Connection::Connection(Allocator& allocator, MessageFactory& messageFactory, const ConnectionConfig& config, double time)
    : m_allocator(&allocator),
      m_messageFactory(&messageFactory),
      m_config(config),
      m_valid(false),
      m_errorLevel(CONNECTION_ERROR_NONE),
      m_budgetBits(0),
      m_ackRequested(false),
      m_entries(nullptr),
      m_messageScratch(nullptr),
      m_fragmentScratch(nullptr),
      m_fragmentScratchStride(0) {
    // Every slot is nulled, past numChannels too, because the destructor walks all kMaxChannels of
    // them and an early return below leaves the later ones unset.
    for (int i = 0; i < kMaxChannels; ++i) {
        m_channels[i] = nullptr;
    }
    // The layout points into the connection's own copy of the configuration, not at the argument,
    // which may be gone by the time a packet is read.
    m_layout.channels = m_config.channel;
    m_layout.numChannels = m_config.numChannels;
    m_layout.numMessageTypes = messageFactory.GetNumTypes();
    if (!ValidateConnectionConfig(config)) {
        return;
    }
    m_budgetBits = config.maxPacketSize * 8 - PacketFixedBits();
    int largestFragment = 0;
    for (int i = 0; i < config.numChannels; ++i) {
        const ChannelConfig& channel = config.channel[i];
        if (channel.type == CHANNEL_TYPE_RELIABLE_ORDERED) {
            m_channels[i] = BRIVANE_NET_NEW(allocator, ReliableOrderedChannel, allocator, messageFactory, channel, i, m_budgetBits, time);
            // Only reliable channels with blocks count towards the fragment scratch. The largest
            // size is the stride for all entries, since entry i of a packet being read may belong
            // to any channel.
            if (!channel.disableBlocks && channel.blockFragmentSize > largestFragment) {
                largestFragment = channel.blockFragmentSize;
            }
        } else {
            m_channels[i] = BRIVANE_NET_NEW(allocator, UnreliableUnorderedChannel, allocator, messageFactory, channel, i, m_budgetBits, time);
        }
        if (!m_channels[i] || !m_channels[i]->IsValid()) {
            return;
        }
    }
    m_entries = static_cast<ChannelPacketData*>(BRIVANE_NET_ALLOCATE(allocator, sizeof(ChannelPacketData) * size_t(config.numChannels)));
    for (int i = 0; m_entries && i < config.numChannels; ++i) {
        new (&m_entries[i]) ChannelPacketData();
    }
    m_messageScratch = static_cast<Message**>(
        BRIVANE_NET_ALLOCATE(allocator, sizeof(Message*) * size_t(kMaxMessagesPerPacket) * size_t(config.numChannels)));
    m_fragmentScratchStride = largestFragment;
    if (largestFragment > 0) {
        m_fragmentScratch = static_cast<uint8_t*>(BRIVANE_NET_ALLOCATE(allocator, size_t(largestFragment) * size_t(config.numChannels)));
    }
    m_valid = m_entries && m_messageScratch && (largestFragment == 0 || m_fragmentScratch);
}

Connection::~Connection() {
    for (int i = 0; i < kMaxChannels; ++i) {
        BRIVANE_NET_DELETE(*m_allocator, Channel, m_channels[i]);
    }
    BRIVANE_NET_FREE(*m_allocator, m_entries);
    BRIVANE_NET_FREE(*m_allocator, m_messageScratch);
    BRIVANE_NET_FREE(*m_allocator, m_fragmentScratch);
}

// An error held by the allocator or the message factory is not cleared here, so GetErrorLevel can
// still report one after a reset.
void Connection::Reset() {
    m_errorLevel = CONNECTION_ERROR_NONE;
    m_ackRequested = false;
    for (int i = 0; i < m_config.numChannels; ++i) {
        if (m_channels[i]) {
            m_channels[i]->Reset();
        }
    }
}

bool Connection::ValidChannel(int channelIndex) const {
    BRIVANE_NET_ASSERT(channelIndex >= 0 && channelIndex < m_config.numChannels);
    return m_valid && channelIndex >= 0 && channelIndex < m_config.numChannels;
}

bool Connection::CanSendMessage(int channelIndex) const {
    return ValidChannel(channelIndex) && m_channels[channelIndex]->CanSendMessage();
}

bool Connection::HasMessagesToSend(int channelIndex) const {
    return ValidChannel(channelIndex) && m_channels[channelIndex]->HasMessagesToSend();
}

bool Connection::SendMessage(int channelIndex, Message* message, void* context) {
    BRIVANE_NET_ASSERT(message);
    if (!message) {
        return false;
    }
    if (!ValidChannel(channelIndex)) {
        // The caller has handed over its reference, so a message that reaches no channel is
        // released here rather than leaked.
        m_messageFactory->ReleaseMessage(message);
        return false;
    }
    return m_channels[channelIndex]->SendMessage(message, context);
}

Message* Connection::ReceiveMessage(int channelIndex) {
    // Any error, even in another channel or in the allocator, holds back messages that had already
    // arrived. A null result alone therefore does not mean that the channel is empty.
    if (!ValidChannel(channelIndex) || GetErrorLevel() != CONNECTION_ERROR_NONE) {
        return nullptr;
    }
    return m_channels[channelIndex]->ReceiveMessage();
}

void Connection::ReleaseMessage(Message* message) { m_messageFactory->ReleaseMessage(message); }

// Only a failed packet read is stored in m_errorLevel; the other errors are looked up anew on each
// call. The first match wins, so a read failure hides a channel error that came with it.
int Connection::GetErrorLevel() const {
    if (m_errorLevel != CONNECTION_ERROR_NONE) {
        return m_errorLevel;
    }
    for (int i = 0; i < m_config.numChannels; ++i) {
        if (m_channels[i] && m_channels[i]->GetErrorLevel() != CHANNEL_ERROR_NONE) {
            return CONNECTION_ERROR_CHANNEL;
        }
    }
    if (m_allocator->GetErrorLevel() != ALLOCATOR_ERROR_NONE) {
        return CONNECTION_ERROR_ALLOCATOR;
    }
    if (m_messageFactory->GetErrorLevel() != MESSAGE_FACTORY_ERROR_NONE) {
        return CONNECTION_ERROR_MESSAGE_FACTORY;
    }
    return CONNECTION_ERROR_NONE;
}

void Connection::AdvanceTime(double time) {
    for (int i = 0; i < m_config.numChannels; ++i) {
        if (m_channels[i]) {
            m_channels[i]->AdvanceTime(time);
        }
    }
}

int Connection::PacketFixedBits() const {
    // Seven bits is the worst case of aligning to a byte. With three channels and a 2-bit entry
    // count the sum is 16 + 2 + 7 + 32 = 57 bits.
    return kConnectionPacketReserveBits + BitsRequired(0, uint32_t(m_config.numChannels)) + 7 + kConnectionPacketCheckBits;
}

bool Connection::GeneratePacket(void* context, uint16_t packetSequence, uint8_t* packetData, int maxPacketBytes,
                                int& packetBytes) {
    Generated generated;
    const bool written = GeneratePacket(context, packetSequence, packetData, Shape{maxPacketBytes, 0, 0}, generated);
    packetBytes = generated.bytes;
    return written;
}

bool Connection::GeneratePacket(void* context, uint16_t packetSequence, uint8_t* packetData, const Shape& shape, Generated& generated) {
    generated = Generated();
    if (!m_valid) {
        return false;
    }
    const int fixedBits = PacketFixedBits();
    // Rounded down to whole 32-bit words like the stream's size below: 1001 bytes count as 1000.
    // The product is taken in 64 bits because a large maxBytes times 8 would overflow an int.
    const int64_t largest = int64_t(shape.maxBytes & ~3) * 8 - fixedBits;
    const int maxBits = largest < m_budgetBits ? int(largest) : m_budgetBits;
    const bool datagrams = shape.datagramBytes > 0 && shape.fragmentBytes > 0;
    // With datagrams of 1024 bytes and 56 fixed bits the limit starts at 8192 - 56 = 8136 bits,
    // and maxBits stays the ceiling. Without datagrams limit and ceiling are equal, so there is
    // nothing to raise.
    const int limitBits = datagrams ? shape.datagramBytes * 8 - fixedBits : maxBits;
    PacketBudget budget(limitBits, maxBits, datagrams ? shape.fragmentBytes * 8 : 8, fixedBits);
    ChannelPacketData* entries = m_entries;
    int numEntries = 0;
    for (int i = 0; i < m_config.numChannels; ++i) {
        // Entries are packed without gaps while message arrays go by channel: if only channels 0
        // and 2 have data, they use entries 0 and 1 but arrays starting at 0 and 512. A channel
        // that offers nothing leaves its slot to the next one.
        ChannelPacketData& entry = entries[numEntries];
        entry = ChannelPacketData();
        entry.messages = m_messageScratch + size_t(i) * kMaxMessagesPerPacket;
        const int bits = m_channels[i]->GetPacketData(context, entry, packetSequence, budget);
        if (bits > 0) {
            budget.Commit(bits);
            numEntries++;
        }
    }
    WriteStream stream(*m_allocator, packetData, shape.maxBytes & ~3);
    stream.SetContext(context);
    bool written = stream.SerializeInteger(numEntries, 0, m_config.numChannels);
    for (int i = 0; written && i < numEntries; ++i) {
        written = entries[i].Serialize(stream, *m_messageFactory, m_layout);
    }
    written = written && stream.SerializeCheck();
    stream.Flush();
    // Released on failure as well, and only after writing, since the entries are what the stream
    // is written from.
    for (int i = 0; i < numEntries; ++i) {
        entries[i].Release(*m_messageFactory);
    }
    BRIVANE_NET_ASSERT(written);
    if (!written) {
        return false;
    }
    generated.bytes = stream.GetBytesProcessed();
    generated.numEntries = numEntries;
    generated.moreDue = budget.IsMoreDue();
    return true;
}

// All entries are read and the check verified before any channel processes one, so a packet that
// breaks off halfway delivers nothing. Once the connection is in error, further packets are
// refused unread.
bool Connection::ProcessPacket(void* context, uint16_t packetSequence, const uint8_t* packetData, int packetBytes) {
    if (!m_valid || GetErrorLevel() != CONNECTION_ERROR_NONE) {
        return false;
    }
    ChannelPacketData* entries = m_entries;
    int numEntries = 0;
    ReadStream stream(*m_allocator, packetData, packetBytes);
    stream.SetContext(context);
    int32_t count = 0;
    bool read = stream.SerializeInteger(count, 0, m_config.numChannels);
    int previousChannel = -1;
    for (int i = 0; read && i < count; ++i) {
        // Counted before it is read, so that the clean-up below also releases an entry that failed
        // partway.
        ChannelPacketData& entry = entries[numEntries++];
        entry = ChannelPacketData();
        // The channel is not known before its index is read, so every entry gets its own arrays.
        entry.messages = m_messageScratch + size_t(i) * kMaxMessagesPerPacket;
        entry.fragmentData = m_fragmentScratch ? m_fragmentScratch + size_t(i) * size_t(m_fragmentScratchStride) : nullptr;
        // Starting from -1, channel 0 is accepted first; a repeat such as 2 after 2 fails, which
        // keeps each channel to one entry per packet.
        read = entry.Serialize(stream, *m_messageFactory, m_layout) && entry.channelIndex > previousChannel;
        previousChannel = entry.channelIndex;
    }
    bool checked = read;
    if (read) {
        // Bits left over after the check also fail the packet, so nothing can trail behind it.
        checked = stream.SerializeCheck() && stream.GetBitsRemaining() == 0;
    }
    if (!read || !checked) {
        for (int i = 0; i < numEntries; ++i) {
            if (entries[i].messageFailedToSerialize) {
                m_channels[entries[i].channelIndex]->SetErrorLevel(CHANNEL_ERROR_FAILED_TO_SERIALIZE);
            }
            entries[i].Release(*m_messageFactory);
        }
        if (!read) {
            BRIVANE_NET_ERROR("error: serialize connection packet failed (read packet)\n");
        } else {
            BRIVANE_NET_ERROR("error: serialize check failed at end of connection packet (read packet)\n");
        }
        BRIVANE_NET_ERROR("error: failed to read packet\n");
        // Stays set until Reset, so one unreadable packet ends all reading and receiving on this
        // connection.
        m_errorLevel = CONNECTION_ERROR_READ_PACKET_FAILED;
        return false;
    }
    for (int i = 0; i < numEntries; ++i) {
        // An error in one channel does not stop the later entries from being processed; it shows
        // in the result of the final GetErrorLevel test.
        m_channels[entries[i].channelIndex]->ProcessPacketData(entries[i], packetSequence);
        entries[i].Release(*m_messageFactory);
    }
    // An empty packet neither cancels a request still open nor makes one, so a bare
    // acknowledgement does not call for another.
    m_ackRequested = m_ackRequested || numEntries > 0;
    return GetErrorLevel() == CONNECTION_ERROR_NONE;
}

void Connection::ProcessAcks(const uint16_t* acks, int numAcks) {
    if (numAcks <= 0) {
        return;
    }
    for (int j = 0; j < m_config.numChannels; ++j) {
        m_channels[j]->ProcessAcks(acks, numAcks);
    }
}

bool ValidateConnectionConfig(const ConnectionConfig& config) {
    bool valid = config.numChannels >= 1 && config.numChannels <= kMaxChannels && config.maxPacketSize >= 64;
    BRIVANE_NET_ASSERT(config.numChannels >= 1 && config.numChannels <= kMaxChannels);
    BRIVANE_NET_ASSERT(config.maxPacketSize >= 64);
    // Stops at the first bad channel, so only that one is reported. A channel count out of range
    // skips the loop, which keeps the index inside the fixed array.
    for (int i = 0; valid && i < config.numChannels; ++i) {
        const ChannelConfig& channel = config.channel[i];
        // 1024 & 1023 is 0, while 1000 & 999 is 992; value > 0 is needed because 0 would pass the
        // bit test.
        const auto powerOfTwo = [](int value) { return value > 0 && (value & (value - 1)) == 0; };
        // A message limit above kMaxMessagesPerPacket would not fit the scratch array of an entry.
        // A block size no smaller than its fragment keeps GetMaxFragmentsPerBlock at 1 or more;
        // the defaults give 262144 / 1024 = 256.
        const bool channelValid = (channel.type == CHANNEL_TYPE_RELIABLE_ORDERED || channel.type == CHANNEL_TYPE_UNRELIABLE_UNORDERED) &&
                                  powerOfTwo(channel.sentPacketBufferSize) && powerOfTwo(channel.messageSendQueueSize) &&
                                  powerOfTwo(channel.messageReceiveQueueSize) && channel.messageSendQueueSize <= 32768 &&
                                  channel.messageReceiveQueueSize <= 32768 && channel.maxMessagesPerPacket >= 1 &&
                                  channel.maxMessagesPerPacket <= kMaxMessagesPerPacket && channel.blockFragmentSize >= 1 &&
                                  channel.maxBlockSize >= channel.blockFragmentSize && channel.blockFragmentSize <= 65535;
        BRIVANE_NET_ASSERT(channelValid);
        valid = channelValid;
    }
    return valid;
}

}  // namespace brivane_net
