// The packet endpoint.
//
// Regular packet (prefix bit 0 clear); 16-bit fields little-endian:
//
//   byte 0     prefix: bit 0 = 0; bits 1-4 set when byte 0-3 of the ack bits follows (a byte equal
//              to 0xFF is left out); bit 5 set when the ack is sent as a one-byte difference;
//              bits 6-7 = 0
//   2 bytes    sequence of this packet
//   1 byte     (sequence - ack) mod 65536, when bit 5 is set (the difference is at most 255)
//   2 bytes    ack, otherwise
//   0-4 bytes  the ack-bit bytes present, low byte first
//   rest       payload: one connection packet of at most maxPacketSize bytes
//
// ack is the newest sequence received from the peer (65535 before any); bit i of the ack bits says
// that sequence ack - i was received and read whole.
//
// Fragment packet (payload above fragmentAbove bytes):
//
//   byte 0     prefix = 1
//   2 bytes    sequence of the fragmented packet
//   1 byte     fragment id, 0 to count - 1
//   1 byte     fragment count - 1 (count at most maxFragments)
//   4-9 bytes  fragment 0 only: the regular header of the packet, same sequence
//   data       fragmentSize bytes; the last fragment 1 to fragmentSize bytes
//
// Choices of this implementation:
// - A sequence already received is dropped as a duplicate, so a payload is processed at most once.
// - The sent window (sentPacketsBufferSize) bounds which packets an ack can still name; acks for
//   sequences outside it, never sent or already acknowledged are ignored.
// - The reassembly window holds fragmentReassemblyBufferSize sequences; a fragment of a newer
//   sequence moves the window and evicts (frees) what falls out of it, a fragment behind the window
//   is stale. Memory for a packet is taken at its first fragment and released when it completes or
//   is evicted.
// - Round-trip time: from the moment a packet went out to the moment the packet acknowledging it
//   was taken in, both read from the clock of the configuration (the time of the last Update
//   without one), so that neither waits for the caller's next Update.
// - Packet loss: the share of never acknowledged packets among those in the sent window whose fate
//   is known, smoothed by packetLossSmoothingFactor on every update. A packet's fate is known once
//   the peer acknowledged a sequence kAckBits or more past it (no ack mask can name it any more),
//   or once it went out longer ago than the loss horizon: the larger of kLossTimeoutSeconds and
//   kLossTimeoutRoundTrips round trips, for a peer whose acknowledgements stopped. Packets still
//   in flight are never counted, however many a round trip holds.
// - Bandwidth: bytes (with packetHeaderSize per packet) of the packets in each window sent,
//   received or acked during the last second, over one second, or over the span the full window
//   covers when it holds less than a second; smoothed by bandwidthSmoothingFactor.
#include "netcore/netcore_endpoint.h"

#include <math.h>
#include <string.h>

namespace brivane_net {

namespace {

constexpr int kPrefixFragment = 1;
constexpr int kPrefixAckDifference = 1 << 5;
constexpr int kPrefixReservedBits = 0xC0;
constexpr double kBandwidthWindowSeconds = 1.0;
// Width of the ack mask of a header.
constexpr int kAckBits = 32;
constexpr double kLossTimeoutSeconds = 1.0;
constexpr double kLossTimeoutRoundTrips = 2.0;

}  // namespace

int WritePacketHeader(uint8_t* out, uint16_t sequence, uint16_t ack, uint32_t ackBits) {
    uint8_t prefix = 0;
    for (int i = 0; i < 4; ++i) {
        if (((ackBits >> (8 * i)) & 0xFF) != 0xFF) {
            prefix |= uint8_t(1 << (i + 1));
        }
    }
    const uint16_t difference = uint16_t(sequence - ack);
    if (difference <= 255) {
        prefix |= kPrefixAckDifference;
    }
    int n = 0;
    out[n++] = prefix;
    out[n++] = uint8_t(sequence);
    out[n++] = uint8_t(sequence >> 8);
    if (difference <= 255) {
        out[n++] = uint8_t(difference);
    } else {
        out[n++] = uint8_t(ack);
        out[n++] = uint8_t(ack >> 8);
    }
    for (int i = 0; i < 4; ++i) {
        if (prefix & (1 << (i + 1))) {
            out[n++] = uint8_t(ackBits >> (8 * i));
        }
    }
    return n;
}

int ReadPacketHeader(const uint8_t* data, int bytes, uint16_t* sequence, uint16_t* ack, uint32_t* ackBits) {
    if (bytes < 3) {
        return 0;
    }
    const uint8_t prefix = data[0];
    if ((prefix & kPrefixFragment) || (prefix & kPrefixReservedBits)) {
        return 0;
    }
    int needed = 3 + ((prefix & kPrefixAckDifference) ? 1 : 2);
    for (int i = 0; i < 4; ++i) {
        needed += (prefix >> (i + 1)) & 1;
    }
    if (bytes < needed) {
        return 0;
    }
    int n = 1;
    *sequence = uint16_t(data[n] | (data[n + 1] << 8));
    n += 2;
    if (prefix & kPrefixAckDifference) {
        *ack = uint16_t(*sequence - data[n]);
        n += 1;
    } else {
        *ack = uint16_t(data[n] | (data[n + 1] << 8));
        n += 2;
    }
    uint32_t bits = 0xFFFFFFFF;
    for (int i = 0; i < 4; ++i) {
        if (prefix & (1 << (i + 1))) {
            bits &= ~(uint32_t(0xFF) << (8 * i));
            bits |= uint32_t(data[n++]) << (8 * i);
        }
    }
    *ackBits = bits;
    return n;
}

Endpoint::Endpoint(Allocator& allocator, const EndpointConfig& config, double time)
    : m_allocator(&allocator),
      m_config(config),
      m_valid(false),
      m_time(time),
      m_lastSendTime(0.0),
      m_sentAny(false),
      m_sequence(0),
      m_rtt(0.0f),
      m_packetLoss(0.0f),
      m_sentBandwidth(0.0f),
      m_receivedBandwidth(0.0f),
      m_ackedBandwidth(0.0f),
      m_numAcks(0),
      m_acks(nullptr),
      m_scratch(nullptr),
      m_receivedBits(0),
      m_knownAck(0),
      m_knownBits(0),
      m_haveKnown(false),
      m_newestAcked(0),
      m_haveNewestAcked(false),
      m_arrivals(nullptr),
      m_arrivalCapacity(0) {
    ResetSums();
    memset(m_counters, 0, sizeof(m_counters));
    BRIVANE_NET_ASSERT(config.maxFragments >= 1 && config.maxFragments <= kMaxPacketFragments);
    BRIVANE_NET_ASSERT(config.fragmentSize >= 1 && config.fragmentAbove >= 1);
    if (config.maxFragments < 1 || config.maxFragments > kMaxPacketFragments || config.fragmentSize < 1) {
        return;
    }
    m_acks = static_cast<uint16_t*>(BRIVANE_NET_ALLOCATE(allocator, sizeof(uint16_t) * size_t(config.sentPacketsBufferSize)));
    const int largest = config.fragmentSize > config.fragmentAbove ? config.fragmentSize : config.fragmentAbove;
    m_scratch = static_cast<uint8_t*>(BRIVANE_NET_ALLOCATE(allocator, size_t(kFragmentHeaderBytes + kMaxPacketHeaderBytes + largest)));
    // Every packet received after the oldest live arrival has a sequence within a window's width
    // either side of it, so no more arrivals than this are ever held.
    m_arrivalCapacity = 2 * config.receivedPacketsBufferSize + 1;
    m_arrivals = static_cast<Arrival*>(BRIVANE_NET_ALLOCATE(allocator, sizeof(Arrival) * size_t(m_arrivalCapacity)));
    const bool created = m_sentPackets.Create(allocator, config.sentPacketsBufferSize) &&
                         m_receivedPackets.Create(allocator, config.receivedPacketsBufferSize) &&
                         m_reassembly.Create(allocator, config.fragmentReassemblyBufferSize);
    m_valid = created && m_acks && m_scratch && m_arrivals;
}

Endpoint::~Endpoint() {
    if (m_reassembly.GetSize() > 0 && m_valid) {
        m_reassembly.Reset(FreeReassembly{m_allocator});
    }
    m_sentPackets.Destroy(*m_allocator);
    m_receivedPackets.Destroy(*m_allocator);
    m_reassembly.Destroy(*m_allocator);
    BRIVANE_NET_FREE(*m_allocator, m_acks);
    BRIVANE_NET_FREE(*m_allocator, m_scratch);
    BRIVANE_NET_FREE(*m_allocator, m_arrivals);
}

void Endpoint::Reset() {
    if (!m_valid) {
        return;
    }
    m_sequence = 0;
    m_sentAny = false;
    m_numAcks = 0;
    m_rtt = 0.0f;
    m_packetLoss = 0.0f;
    m_sentBandwidth = 0.0f;
    m_receivedBandwidth = 0.0f;
    m_ackedBandwidth = 0.0f;
    m_sentPackets.Reset(NoEviction());
    m_receivedPackets.Reset(NoEviction());
    m_reassembly.Reset(FreeReassembly{m_allocator});
    memset(m_counters, 0, sizeof(m_counters));
    m_receivedBits = 0;
    m_haveKnown = false;
    m_haveNewestAcked = false;
    ResetSums();
}

// A sequence as many as the received window holds, or more, behind the next expected one (one
// past the newest received) is stale.
bool Endpoint::IsStaleReceived(uint16_t sequence) const {
    const uint16_t behind = m_receivedPackets.Behind(sequence);
    return behind >= uint32_t(m_receivedPackets.GetSize()) && behind <= 32768;
}

int Endpoint::WriteHeader(uint8_t* out, uint16_t sequence) const {
    return WritePacketHeader(out, sequence, uint16_t(m_receivedPackets.GetSequence() - 1), m_receivedBits);
}

void Endpoint::SendPacket(const uint8_t* packetData, int packetBytes) {
    if (!m_valid) {
        return;
    }
    if (packetBytes > m_config.maxPacketSize) {
        BRIVANE_NET_ERROR("[%s] packet too large to send. packet is %d bytes, maximum is %d\n", m_config.name, packetBytes,
                          m_config.maxPacketSize);
        m_counters[ENDPOINT_COUNTER_PACKETS_TOO_LARGE_TO_SEND]++;
        return;
    }
    BRIVANE_NET_ASSERT(packetData || packetBytes == 0);
    const uint16_t sequence = m_sequence++;
    m_sentAny = true;
    m_lastSendTime = m_time;
    uint8_t header[kMaxPacketHeaderBytes];
    const int headerBytes = WriteHeader(header, sequence);
    SumSentLeaving();
    SentPacket* sent = m_sentPackets.Insert(sequence, NoEviction());
    sent->time = m_time;
    sent->moment = RoundTripClock();
    m_counters[ENDPOINT_COUNTER_PACKETS_SENT]++;

    if (packetBytes <= m_config.fragmentAbove) {
        memcpy(m_scratch, header, size_t(headerBytes));
        if (packetBytes > 0) {
            memcpy(m_scratch + headerBytes, packetData, size_t(packetBytes));
        }
        sent->bytes = uint32_t(headerBytes + packetBytes + m_config.packetHeaderSize);
        SumSentEntering(sequence, sent->bytes);
        m_config.transmitPacketFunction(m_config.context, m_config.index, sequence, m_scratch, headerBytes + packetBytes);
        return;
    }

    const int numFragments = (packetBytes + m_config.fragmentSize - 1) / m_config.fragmentSize;
    BRIVANE_NET_ASSERT(numFragments <= m_config.maxFragments);
    if (numFragments > m_config.maxFragments) {
        SumSentEntering(sequence, 0);
        return;
    }
    uint32_t wireBytes = 0;
    for (int id = 0; id < numFragments; ++id) {
        int n = 0;
        m_scratch[n++] = kPrefixFragment;
        m_scratch[n++] = uint8_t(sequence);
        m_scratch[n++] = uint8_t(sequence >> 8);
        m_scratch[n++] = uint8_t(id);
        m_scratch[n++] = uint8_t(numFragments - 1);
        if (id == 0) {
            memcpy(m_scratch + n, header, size_t(headerBytes));
            n += headerBytes;
        }
        const int offset = id * m_config.fragmentSize;
        const int slice = packetBytes - offset < m_config.fragmentSize ? packetBytes - offset : m_config.fragmentSize;
        memcpy(m_scratch + n, packetData + offset, size_t(slice));
        n += slice;
        wireBytes += uint32_t(n + m_config.packetHeaderSize);
        m_counters[ENDPOINT_COUNTER_FRAGMENTS_SENT]++;
        m_config.transmitPacketFunction(m_config.context, m_config.index, sequence, m_scratch, n);
    }
    sent->bytes = wireBytes;
    SumSentEntering(sequence, wireBytes);
}

void Endpoint::ReceivePacket(const uint8_t* packetData, int packetBytes) {
    if (!m_valid) {
        return;
    }
    if (!packetData || packetBytes < 1 ||
        packetBytes > m_config.maxPacketSize + kMaxPacketHeaderBytes + kFragmentHeaderBytes) {
        m_counters[ENDPOINT_COUNTER_PACKETS_INVALID]++;
        return;
    }
    if (packetData[0] & kPrefixFragment) {
        ReceiveFragment(packetData, packetBytes);
    } else {
        ReceiveRegular(packetData, packetBytes);
    }
}

void Endpoint::ReceiveRegular(const uint8_t* data, int bytes) {
    uint16_t sequence;
    uint16_t ack;
    uint32_t ackBits;
    const int headerBytes = ReadPacketHeader(data, bytes, &sequence, &ack, &ackBits);
    if (headerBytes == 0) {
        m_counters[ENDPOINT_COUNTER_PACKETS_INVALID]++;
        return;
    }
    const int payloadBytes = bytes - headerBytes;
    if (payloadBytes > m_config.maxPacketSize) {
        BRIVANE_NET_ERROR("[%s] packet too large to receive. packet is at %d bytes, maximum is %d\n", m_config.name,
                          payloadBytes, m_config.maxPacketSize);
        m_counters[ENDPOINT_COUNTER_PACKETS_TOO_LARGE_TO_RECEIVE]++;
        return;
    }
    if (IsStaleReceived(sequence)) {
        m_counters[ENDPOINT_COUNTER_PACKETS_STALE]++;
        return;
    }
    if (m_receivedPackets.Exists(sequence)) {
        m_counters[ENDPOINT_COUNTER_PACKETS_DUPLICATE]++;
        return;
    }
    if (!m_config.processPacketFunction(m_config.context, m_config.index, sequence, data + headerBytes, payloadBytes)) {
        BRIVANE_NET_ERROR("[%s] process packet failed\n", m_config.name);
        m_counters[ENDPOINT_COUNTER_PACKETS_FAILED_TO_PROCESS]++;
        return;
    }
    // Sequences within a window's width of the newest leave the window only as it moves past
    // them, so the ack bits follow from the moves and the arrivals.
    const uint16_t next = m_receivedPackets.GetSequence();
    ReceivedPacket* received = m_receivedPackets.Insert(sequence, UncountReceived{this});
    const int moved = uint16_t(m_receivedPackets.GetSequence() - next);
    m_receivedBits = moved >= 32 ? 0 : m_receivedBits << moved;
    const int behind = uint16_t(m_receivedPackets.GetSequence() - 1 - sequence);
    if (received && behind < 32) {
        m_receivedBits |= uint32_t(1) << behind;
    }
    if (m_receivedPackets.GetSize() < 32) {
        m_receivedBits &= (uint32_t(1) << m_receivedPackets.GetSize()) - 1;
    }
    if (received) {
        received->time = m_time;
        received->bytes = uint32_t(headerBytes + payloadBytes + m_config.packetHeaderSize);
        SumReceived(sequence, *received);
    }
    m_counters[ENDPOINT_COUNTER_PACKETS_RECEIVED]++;
    ProcessAcks(ack, ackBits);
}

// Bits for sequences already known to be acknowledged are skipped: a look-up would find them
// acknowledged, or gone from the sent window, and skip them too.
void Endpoint::ProcessAcks(uint16_t ack, uint32_t ackBits) {
    uint32_t known = 0;
    const int ahead = uint16_t(ack - m_knownAck);
    const int behind = uint16_t(m_knownAck - ack);
    if (m_haveKnown) {
        known = ahead < 32 ? m_knownBits << ahead : behind < 32 ? m_knownBits >> behind : 0;
    }
    uint32_t found = 0;
    double now = -1.0;  // read at the first new acknowledgement
    for (uint32_t todo = ackBits & ~known; todo != 0; todo &= todo - 1) {
        const int i = __builtin_ctz(todo);
        const uint16_t sequence = uint16_t(ack - i);
        SentPacket* sent = m_sentPackets.Find(sequence);
        if (!sent || m_numAcks >= m_sentPackets.GetSize()) {
            continue;
        }
        found |= uint32_t(1) << i;
        if (sent->acked) {
            continue;
        }
        sent->acked = true;
        SumAcked(sequence, *sent);
        m_acks[m_numAcks++] = sequence;
        m_counters[ENDPOINT_COUNTER_PACKETS_ACKED]++;
        if (now < 0.0) {
            now = RoundTripClock();
        }
        const float sample = float((now - sent->moment) * 1000.0);
        if (m_rtt == 0.0f || fabsf(m_rtt - sample) < 0.00001f) {
            m_rtt = sample;
        } else {
            m_rtt += (sample - m_rtt) * m_config.rttSmoothingFactor;
        }
    }
    // What was found lies in the sent window, so it is newer than a newest that has left it.
    if (found != 0) {
        const uint16_t newest = uint16_t(ack - __builtin_ctz(found));
        const int newer = uint16_t(newest - m_newestAcked);
        const bool left = SentPosition(m_newestAcked) >= m_sentPackets.GetSize();
        if (!m_haveNewestAcked || left || (newer != 0 && newer < 32768)) {
            m_newestAcked = newest;
            m_haveNewestAcked = true;
        }
    }
    // Keep what is known against the newer of the two acks.
    if (!m_haveKnown || (ahead != 0 && ahead < 32768)) {
        m_knownBits = known | found;
        m_knownAck = ack;
        m_haveKnown = true;
    } else if (behind < 32) {
        m_knownBits |= found << behind;
    }
}

void Endpoint::ReceiveFragment(const uint8_t* data, int bytes) {
    if (bytes < kFragmentHeaderBytes || data[0] != kPrefixFragment) {
        m_counters[ENDPOINT_COUNTER_FRAGMENTS_INVALID]++;
        return;
    }
    const uint16_t sequence = uint16_t(data[1] | (data[2] << 8));
    const int fragmentId = data[3];
    const int numFragments = data[4] + 1;
    if (numFragments > m_config.maxFragments || fragmentId >= numFragments) {
        m_counters[ENDPOINT_COUNTER_FRAGMENTS_INVALID]++;
        return;
    }
    int offset = kFragmentHeaderBytes;
    int headerBytes = 0;
    if (fragmentId == 0) {
        uint16_t innerSequence;
        uint16_t ack;
        uint32_t ackBits;
        headerBytes = ReadPacketHeader(data + offset, bytes - offset, &innerSequence, &ack, &ackBits);
        if (headerBytes == 0 || innerSequence != sequence) {
            m_counters[ENDPOINT_COUNTER_FRAGMENTS_INVALID]++;
            return;
        }
        offset += headerBytes;
    }
    const int fragmentBytes = bytes - offset;
    const bool last = fragmentId == numFragments - 1;
    if (fragmentBytes < 1 || fragmentBytes > m_config.fragmentSize || (!last && fragmentBytes != m_config.fragmentSize)) {
        m_counters[ENDPOINT_COUNTER_FRAGMENTS_INVALID]++;
        return;
    }
    if (IsStaleReceived(sequence) || m_receivedPackets.Exists(sequence)) {
        m_counters[ENDPOINT_COUNTER_PACKETS_DUPLICATE]++;
        return;
    }

    Reassembly* entry = m_reassembly.Find(sequence);
    if (!entry) {
        entry = m_reassembly.Insert(sequence, FreeReassembly{m_allocator});
        if (!entry) {
            BRIVANE_NET_ERROR("[%s] ignoring invalid fragment. could not insert in reassembly buffer (stale)\n", m_config.name);
            m_counters[ENDPOINT_COUNTER_FRAGMENTS_INVALID]++;
            return;
        }
        entry->buffer = static_cast<uint8_t*>(
            BRIVANE_NET_ALLOCATE(*m_allocator, size_t(kMaxPacketHeaderBytes) + size_t(numFragments) * size_t(m_config.fragmentSize)));
        if (!entry->buffer) {
            m_reassembly.Remove(sequence, FreeReassembly{m_allocator});
            return;
        }
        entry->numFragments = numFragments;
    }
    if (entry->numFragments != numFragments) {
        BRIVANE_NET_ERROR("[%s] ignoring invalid fragment. fragment count mismatch. expected %d, got %d\n", m_config.name,
                          entry->numFragments, numFragments);
        m_counters[ENDPOINT_COUNTER_FRAGMENTS_INVALID]++;
        return;
    }
    const uint64_t bit = uint64_t(1) << (fragmentId % 64);
    if (entry->received[fragmentId / 64] & bit) {
        BRIVANE_NET_ERROR("[%s] ignoring fragment %d of packet %d. fragment already received\n", m_config.name, fragmentId,
                          int(sequence));
        m_counters[ENDPOINT_COUNTER_FRAGMENTS_INVALID]++;
        return;
    }
    entry->received[fragmentId / 64] |= bit;
    entry->numReceived++;
    m_counters[ENDPOINT_COUNTER_FRAGMENTS_RECEIVED]++;
    if (fragmentId == 0) {
        entry->headerBytes = headerBytes;
        memcpy(entry->buffer + kMaxPacketHeaderBytes - headerBytes, data + kFragmentHeaderBytes, size_t(headerBytes));
    }
    if (last) {
        entry->payloadBytes = (numFragments - 1) * m_config.fragmentSize + fragmentBytes;
    }
    memcpy(entry->buffer + kMaxPacketHeaderBytes + size_t(fragmentId) * size_t(m_config.fragmentSize), data + offset,
           size_t(fragmentBytes));
    if (entry->numReceived == entry->numFragments) {
        ReceiveRegular(entry->buffer + kMaxPacketHeaderBytes - entry->headerBytes, entry->headerBytes + entry->payloadBytes);
        m_reassembly.Remove(sequence, FreeReassembly{m_allocator});
    }
}

void Endpoint::Update(double time) {
    if (time < m_time) {
        m_scanStatistics = true;
    }
    m_time = time;
    if (m_valid) {
        if (!m_scanStatistics) {
            ExpireSums();
            JudgeSums();
        }
        ComputeStatistics();
    }
}

namespace {

// Bytes over the last second as kbit/s; over the span the window covers when it is full of packets
// from the last second.
float Bandwidth(uint64_t bytes, bool windowFull, double oldest, double now) {
    double span = kBandwidthWindowSeconds;
    if (windowFull && now - oldest > 0.001) {
        span = now - oldest;
    }
    return float(double(bytes) * 8.0 / 1000.0 / span);
}

// Bytes of the window's entries from the last second, as kbit/s.
template <typename Entry, typename Select>
float WindowBandwidth(const SequenceBuffer<Entry>& window, double now, Select select) {
    uint64_t bytes = 0;
    int counted = 0;
    double oldest = now;
    for (int i = 0; i < window.GetSize(); ++i) {
        const Entry* entry = window.AtIndex(i);
        if (!entry || !select(*entry) || entry->time < now - kBandwidthWindowSeconds || entry->time > now) {
            continue;
        }
        bytes += entry->bytes;
        counted++;
        oldest = entry->time < oldest ? entry->time : oldest;
    }
    return Bandwidth(bytes, counted == window.GetSize(), oldest, now);
}

inline void Smooth(float* value, float sample, float factor) {
    if (fabsf(*value - sample) < 0.00001f) {
        *value = sample;
    } else {
        *value += (sample - *value) * factor;
    }
}

}  // namespace

void Endpoint::ResetSums() {
    m_sentCounted = 0;
    m_sentBytes = 0;
    m_ackedBytes = 0;
    m_ackedCounted = 0;
    m_judged = 0;
    m_timeJudged = 0;
    m_judgedSent = 0;
    m_judgedLost = 0;
    m_receivedBytes = 0;
    m_receivedCounted = 0;
    m_arrivalHead = 0;
    m_arrivalCount = 0;
    m_nextOrdinal = 0;
    m_scanStatistics = false;
}

// The window's oldest slot leaves it, with its packet when it holds one; the judged slots move
// down by one.
void Endpoint::SumSentLeaving() {
    const int size = m_sentPackets.GetSize();
    const SentPacket* leaving = m_sentPackets.Find(uint16_t(m_sentPackets.GetSequence() - size));
    m_timeJudged -= m_timeJudged > 0 ? 1 : 0;
    if (m_judged > 0) {
        m_judged--;
        if (leaving) {
            m_judgedSent--;
            m_judgedLost -= leaving->acked ? 0 : 1;
        }
    }
    if (!leaving) {
        return;
    }
    if (m_sentCounted == size) {
        m_sentCounted--;
        m_sentBytes -= leaving->bytes;
        if (leaving->acked) {
            m_ackedBytes -= leaving->bytes;
            m_ackedCounted--;
        }
    }
}

// The newest packet is within the last second.
void Endpoint::SumSentEntering(uint16_t sequence, uint32_t bytes) {
    m_sentCounted++;
    m_sentBytes += bytes;
}

void Endpoint::SumAcked(uint16_t sequence, const SentPacket& sent) {
    const int behind = uint16_t(m_sentPackets.GetSequence() - sequence);
    if (behind >= 1 && behind <= m_sentCounted) {
        m_ackedBytes += sent.bytes;
        m_ackedCounted++;
    }
    if (SentPosition(sequence) < m_judged) {
        m_judgedLost--;
    }
}

double Endpoint::RoundTripClock() const {
    return m_config.clock ? double(m_config.clock()) / 1e6 : m_time;
}

int Endpoint::SentPosition(uint16_t sequence) const {
    return uint16_t(sequence - uint16_t(m_sentPackets.GetSequence() - m_sentPackets.GetSize()));
}

int Endpoint::AckJudged() const {
    const int position = m_haveNewestAcked ? SentPosition(m_newestAcked) : m_sentPackets.GetSize();
    return position < m_sentPackets.GetSize() && position >= kAckBits ? position - (kAckBits - 1) : 0;
}

double Endpoint::LossHorizon() const {
    const double roundTrips = kLossTimeoutRoundTrips * double(m_rtt) / 1000.0;
    return m_time - (roundTrips > kLossTimeoutSeconds ? roundTrips : kLossTimeoutSeconds);
}

// Sent times rise with the slots (only slots never used, at the front, are empty), so the slots
// before the horizon are a prefix, and it moves by as much as time, the round trip and the sends
// moved it since the last update.
void Endpoint::JudgeSums() {
    const int size = m_sentPackets.GetSize();
    const uint16_t oldest = uint16_t(m_sentPackets.GetSequence() - size);
    const auto at = [&](int position) { return m_sentPackets.Find(uint16_t(oldest + position)); };
    const double horizon = LossHorizon();
    while (m_timeJudged > 0) {
        const SentPacket* sent = at(m_timeJudged - 1);
        if (!sent || sent->time <= horizon) {
            break;
        }
        m_timeJudged--;
    }
    while (m_timeJudged < size) {
        const SentPacket* sent = at(m_timeJudged);
        if (sent && sent->time > horizon) {
            break;
        }
        m_timeJudged++;
    }
    const int ackJudged = AckJudged();
    const int judged = ackJudged > m_timeJudged ? ackJudged : m_timeJudged;
    for (; m_judged < judged; ++m_judged) {
        if (const SentPacket* sent = at(m_judged)) {
            m_judgedSent++;
            m_judgedLost += sent->acked ? 0 : 1;
        }
    }
    for (; m_judged > judged; --m_judged) {
        if (const SentPacket* sent = at(m_judged - 1)) {
            m_judgedSent--;
            m_judgedLost -= sent->acked ? 0 : 1;
        }
    }
}

void Endpoint::SumReceived(uint16_t sequence, ReceivedPacket& received) {
    received.ordinal = m_nextOrdinal++;
    received.counted = true;
    m_receivedBytes += received.bytes;
    m_receivedCounted++;
    PushArrival(sequence, received.ordinal);
}

void Endpoint::PushArrival(uint16_t sequence, uint32_t ordinal) {
    const auto live = [this](const Arrival& arrival) {
        const ReceivedPacket* received = m_receivedPackets.Find(arrival.sequence);
        return received && received->ordinal == arrival.ordinal;
    };
    if (m_arrivalCount == m_arrivalCapacity) {
        // Arrivals of packets that left the window make room; at most a window's worth are live.
        int kept = 0;
        for (int i = 0; i < m_arrivalCount; ++i) {
            const Arrival arrival = m_arrivals[(m_arrivalHead + i) % m_arrivalCapacity];
            if (live(arrival)) {
                m_arrivals[(m_arrivalHead + kept++) % m_arrivalCapacity] = arrival;
            }
        }
        m_arrivalCount = kept;
    }
    m_arrivals[(m_arrivalHead + m_arrivalCount) % m_arrivalCapacity] = Arrival{sequence, ordinal};
    m_arrivalCount++;
}

void Endpoint::ExpireSums() {
    const double horizon = m_time - kBandwidthWindowSeconds;
    const uint16_t next = m_sentPackets.GetSequence();
    while (m_sentCounted > 0) {
        const SentPacket* oldest = m_sentPackets.Find(uint16_t(next - m_sentCounted));
        if (oldest && oldest->time >= horizon) {
            break;
        }
        if (oldest) {
            m_sentBytes -= oldest->bytes;
            if (oldest->acked) {
                m_ackedBytes -= oldest->bytes;
                m_ackedCounted--;
            }
        }
        m_sentCounted--;
    }
    while (m_arrivalCount > 0) {
        const Arrival& arrival = m_arrivals[m_arrivalHead];
        ReceivedPacket* received = m_receivedPackets.Find(arrival.sequence);
        if (received && received->ordinal == arrival.ordinal) {
            if (received->time >= horizon) {
                break;
            }
            UncountReceived{this}(*received);
        }
        m_arrivalHead = (m_arrivalHead + 1) % m_arrivalCapacity;
        m_arrivalCount--;
    }
}

Endpoint::Samples Endpoint::GetSamples() const {
    Samples samples;
    if (m_judgedSent > 0) {
        samples.packetLoss = float(m_judgedLost) * 100.0f / float(m_judgedSent);
    }
    const int size = m_sentPackets.GetSize();
    double sentOldest = m_time;
    if (const SentPacket* oldest = m_sentCounted > 0 ? m_sentPackets.Find(uint16_t(m_sentPackets.GetSequence() - m_sentCounted)) : nullptr) {
        sentOldest = oldest->time;
    }
    samples.sentBandwidth = Bandwidth(m_sentBytes, m_sentCounted == size, sentOldest, m_time);
    samples.ackedBandwidth = Bandwidth(m_ackedBytes, m_ackedCounted == size, sentOldest, m_time);
    // Arrivals are in order of time: the first live one is the oldest packet.
    double receivedOldest = m_time;
    for (int i = 0; m_receivedCounted > 0 && i < m_arrivalCount; ++i) {
        const Arrival& arrival = m_arrivals[(m_arrivalHead + i) % m_arrivalCapacity];
        const ReceivedPacket* received = m_receivedPackets.Find(arrival.sequence);
        if (received && received->ordinal == arrival.ordinal) {
            receivedOldest = received->time;
            break;
        }
    }
    samples.receivedBandwidth =
        Bandwidth(m_receivedBytes, m_receivedCounted == m_receivedPackets.GetSize(), receivedOldest, m_time);
    return samples;
}

Endpoint::Samples Endpoint::ScanSamples() const {
    Samples samples;
    const int size = m_sentPackets.GetSize();
    const uint16_t oldest = uint16_t(m_sentPackets.GetSequence() - size);
    const double horizon = LossHorizon();
    int timeJudged = 0;
    while (timeJudged < size) {
        const SentPacket* sent = m_sentPackets.Find(uint16_t(oldest + timeJudged));
        if (sent && sent->time > horizon) {
            break;
        }
        timeJudged++;
    }
    const int judged = AckJudged() > timeJudged ? AckJudged() : timeJudged;
    int numSent = 0;
    int numLost = 0;
    for (int i = 0; i < judged; ++i) {
        if (const SentPacket* sent = m_sentPackets.Find(uint16_t(oldest + i))) {
            numSent++;
            numLost += sent->acked ? 0 : 1;
        }
    }
    if (numSent > 0) {
        samples.packetLoss = float(numLost) * 100.0f / float(numSent);
    }
    samples.sentBandwidth = WindowBandwidth(m_sentPackets, m_time, [](const SentPacket&) { return true; });
    samples.receivedBandwidth = WindowBandwidth(m_receivedPackets, m_time, [](const ReceivedPacket&) { return true; });
    samples.ackedBandwidth = WindowBandwidth(m_sentPackets, m_time, [](const SentPacket& p) { return p.acked; });
    return samples;
}

void Endpoint::ComputeStatistics() {
    const Samples samples = m_scanStatistics ? ScanSamples() : GetSamples();
    if (samples.packetLoss >= 0.0f) {
        Smooth(&m_packetLoss, samples.packetLoss, m_config.packetLossSmoothingFactor);
    }
    const float factor = m_config.bandwidthSmoothingFactor;
    Smooth(&m_sentBandwidth, samples.sentBandwidth, factor);
    Smooth(&m_receivedBandwidth, samples.receivedBandwidth, factor);
    Smooth(&m_ackedBandwidth, samples.ackedBandwidth, factor);
}

}  // namespace brivane_net
