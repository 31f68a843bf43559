// The packet endpoint: sequence numbers, acknowledgements, fragmentation and reassembly, round-trip
// time, packet loss and bandwidth for one connection. It frames payloads into packets and hands
// them to a transmit callback, and takes packets from the transport and hands whole payloads to a
// process callback. The packet layout is in netcore_endpoint.cpp.
#ifndef BRIVANE_NETCORE_ENDPOINT_H
#define BRIVANE_NETCORE_ENDPOINT_H

#include "netcore/netcore_config.h"
#include "netcore/netcore_sequence_buffer.h"

namespace brivane_net {

// Regular header: prefix, sequence, ack (1 or 2 bytes), 0 to 4 ack-bit bytes.
constexpr int kMaxPacketHeaderBytes = 9;
// Fragment header: prefix, sequence, fragment id, fragment count - 1.
constexpr int kFragmentHeaderBytes = 5;

struct EndpointConfig {
    const char* name = "endpoint";  // in error texts: "[%s] ..."
    int index = 0;                  // handed back to the callbacks (a server's slot)
    void* context = nullptr;
    int maxPacketSize = 8 * 1024;
    int fragmentAbove = 1024;
    int fragmentSize = 1024;
    int maxFragments = 8;
    int sentPacketsBufferSize = 256;
    int receivedPacketsBufferSize = 256;
    int fragmentReassemblyBufferSize = 64;
    float rttSmoothingFactor = 0.0025f;
    float packetLossSmoothingFactor = 0.1f;
    float bandwidthSmoothingFactor = 0.1f;
    // Added to every packet for the bandwidth figures: an IPv4 and a UDP header.
    int packetHeaderSize = 28;
    // The round-trip clock in microseconds, read as a packet goes out and as the packet that
    // acknowledges it is taken in; NULL takes the time of the last Update for both.
    int64_t (*clock)() = nullptr;
    void (*transmitPacketFunction)(void* context, int index, uint16_t sequence, const uint8_t* data, int bytes) = nullptr;
    // True when the payload was read whole; only then is the packet acknowledged.
    bool (*processPacketFunction)(void* context, int index, uint16_t sequence, const uint8_t* data, int bytes) = nullptr;
};

enum EndpointCounter {
    ENDPOINT_COUNTER_PACKETS_SENT,
    ENDPOINT_COUNTER_PACKETS_RECEIVED,
    ENDPOINT_COUNTER_PACKETS_ACKED,
    ENDPOINT_COUNTER_PACKETS_STALE,
    ENDPOINT_COUNTER_PACKETS_DUPLICATE,
    ENDPOINT_COUNTER_PACKETS_INVALID,
    ENDPOINT_COUNTER_PACKETS_TOO_LARGE_TO_SEND,
    ENDPOINT_COUNTER_PACKETS_TOO_LARGE_TO_RECEIVE,
    ENDPOINT_COUNTER_PACKETS_FAILED_TO_PROCESS,
    ENDPOINT_COUNTER_FRAGMENTS_SENT,
    ENDPOINT_COUNTER_FRAGMENTS_RECEIVED,
    ENDPOINT_COUNTER_FRAGMENTS_INVALID,
    ENDPOINT_NUM_COUNTERS
};

class Endpoint {
public:
    Endpoint(Allocator& allocator, const EndpointConfig& config, double time);
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // False when the endpoint could not take its memory at construction.
    bool IsValid() const { return m_valid; }

    uint16_t GetNextPacketSequence() const { return m_sequence; }
    // True when a packet went out less than `seconds` before the time of the last Update.
    bool SentWithin(double seconds) const { return m_sentAny && m_time - m_lastSendTime < seconds; }
    // Frames the payload (at most maxPacketSize bytes) under the next sequence number: one packet,
    // or fragments above fragmentAbove bytes, each handed to the transmit callback.
    void SendPacket(const uint8_t* packetData, int packetBytes);
    // A packet from the transport. Anything malformed is dropped; nothing read is trusted.
    void ReceivePacket(const uint8_t* packetData, int packetBytes);

    // Sequences of our packets that the peer acknowledged since the last ClearAcks.
    const uint16_t* GetAcks(int* numAcks) const {
        *numAcks = m_numAcks;
        return m_acks;
    }
    void ClearAcks() { m_numAcks = 0; }

    // Back to a fresh connection: sequence 0, nothing received, sent or being reassembled.
    void Reset();
    void Update(double time);

    float GetRTT() const { return m_rtt; }
    float GetPacketLoss() const { return m_packetLoss; }
    void GetBandwidth(float* sentKbps, float* receivedKbps, float* ackedKbps) const {
        *sentKbps = m_sentBandwidth;
        *receivedKbps = m_receivedBandwidth;
        *ackedKbps = m_ackedBandwidth;
    }
    uint64_t GetCounter(int counter) const { return m_counters[counter]; }
    const char* GetName() const { return m_config.name; }

    // What one update folds into the smoothed figures: packet loss in percent (below 0 when no
    // packet's fate is known yet) and the bandwidths in kbit/s.
    struct Samples {
        float packetLoss = -1.0f;
        float sentBandwidth = 0.0f;
        float receivedBandwidth = 0.0f;
        float ackedBandwidth = 0.0f;
    };
    // From the running sums, at the time of the last Update.
    Samples GetSamples() const;
    // The same from a scan of the windows: used once time has gone back, and by tests.
    Samples ScanSamples() const;

private:
    struct SentPacket {
        double time = 0.0;
        double moment = 0.0;  // on the round-trip clock, in seconds
        uint32_t bytes = 0;
        bool acked = false;
    };
    struct ReceivedPacket {
        double time = 0.0;
        uint32_t bytes = 0;
        uint32_t ordinal = 0;  // its arrival's place in m_arrivals
        bool counted = false;  // within the received sums
    };
    // An arrival, oldest first; an entry that has left the window leaves its arrival behind, which
    // then no longer matches it.
    struct Arrival {
        uint16_t sequence;
        uint32_t ordinal;
    };
    struct Reassembly {
        uint8_t* buffer = nullptr;  // kMaxPacketHeaderBytes + numFragments * fragmentSize
        int numFragments = 0;
        int numReceived = 0;
        int headerBytes = 0;
        int payloadBytes = 0;
        uint64_t received[kMaxPacketFragments / 64] = {};
    };
    // A received packet leaving the window leaves the sums.
    struct UncountReceived {
        Endpoint* endpoint;
        void operator()(ReceivedPacket& entry) const {
            if (entry.counted) {
                entry.counted = false;
                endpoint->m_receivedBytes -= entry.bytes;
                endpoint->m_receivedCounted--;
            }
        }
    };
    struct FreeReassembly {
        Allocator* allocator;
        void operator()(Reassembly& entry) const {
            BRIVANE_NET_FREE(*allocator, entry.buffer);
            entry.buffer = nullptr;
        }
    };

    int WriteHeader(uint8_t* out, uint16_t sequence) const;
    void ResetSums();
    // Keeps the sums as a packet goes out, before and after it enters the sent window.
    void SumSentLeaving();
    void SumSentEntering(uint16_t sequence, uint32_t bytes);
    void SumAcked(uint16_t sequence, const SentPacket& sent);
    // Judges the sent packets whose fate became known by the current time.
    void JudgeSums();
    void SumReceived(uint16_t sequence, ReceivedPacket& received);
    void PushArrival(uint16_t sequence, uint32_t ordinal);
    // Drops from the sums what is older than the bandwidth window at the current time.
    void ExpireSums();
    bool IsStaleReceived(uint16_t sequence) const;
    void ReceiveRegular(const uint8_t* data, int bytes);
    void ReceiveFragment(const uint8_t* data, int bytes);
    void ProcessAcks(uint16_t ack, uint32_t ackBits);
    void ComputeStatistics();
    double RoundTripClock() const;
    // Place of a sequence in the sent window: 0 is the oldest slot, size - 1 the newest packet;
    // size or more for a sequence outside the window.
    int SentPosition(uint16_t sequence) const;
    // Leading slots of the sent window judged by the acknowledgements (packets an ack mask can no
    // longer name) and the time by which a packet's acknowledgement is overdue.
    int AckJudged() const;
    double LossHorizon() const;

    Allocator* m_allocator;
    EndpointConfig m_config;
    bool m_valid;
    double m_time;
    double m_lastSendTime;
    bool m_sentAny;
    uint16_t m_sequence;
    float m_rtt;
    float m_packetLoss;
    float m_sentBandwidth;
    float m_receivedBandwidth;
    float m_ackedBandwidth;
    int m_numAcks;
    uint16_t* m_acks;
    uint8_t* m_scratch;
    SequenceBuffer<SentPacket> m_sentPackets;
    SequenceBuffer<ReceivedPacket> m_receivedPackets;
    SequenceBuffer<Reassembly> m_reassembly;
    uint64_t m_counters[ENDPOINT_NUM_COUNTERS];
    // The ack bits of our next header: bit i says that the newest received sequence less i was
    // received (as a look-up in the received window says).
    uint32_t m_receivedBits;
    // Sequences of ours known to be acknowledged: bit i is m_knownAck less i. A header's bits for
    // them need no look-up.
    uint16_t m_knownAck;
    uint32_t m_knownBits;
    bool m_haveKnown;

    // The newest of our sequences the peer acknowledged.
    uint16_t m_newestAcked;
    bool m_haveNewestAcked;

    // Running sums behind the statistics, the same figures that a scan of the windows gives:
    // - the newest m_sentCounted sent packets lie within the bandwidth window (sent packets have
    //   consecutive sequences and rising times), with their bytes and those of the acked ones;
    // - the leading m_judged slots of the sent window hold the packets whose fate is known (the
    //   longer of two prefixes: by the acknowledgements, and the m_timeJudged slots sent before the
    //   loss horizon): packets present and packets not acked;
    // - received packets within the bandwidth window, and their arrivals in order of time.
    // Once time has gone back (m_scanStatistics) the order of times no longer holds, and the
    // figures come from scans until the next Reset.
    int m_sentCounted;
    uint64_t m_sentBytes;
    uint64_t m_ackedBytes;
    int m_ackedCounted;
    int m_judged;
    int m_timeJudged;
    int m_judgedSent;
    int m_judgedLost;
    uint64_t m_receivedBytes;
    int m_receivedCounted;
    Arrival* m_arrivals;
    int m_arrivalCapacity;
    int m_arrivalHead;
    int m_arrivalCount;
    uint32_t m_nextOrdinal;
    bool m_scanStatistics;
};

// Header codec, shared with tests: bytes written (4 to 9), and bytes read or 0 when malformed.
int WritePacketHeader(uint8_t* out, uint16_t sequence, uint16_t ack, uint32_t ackBits);
int ReadPacketHeader(const uint8_t* data, int bytes, uint16_t* sequence, uint16_t* ack, uint32_t* ackBits);

}  // namespace brivane_net

#endif
