// A network simulator between a peer and its transport: outgoing packets are held back by a
// latency with jitter, some are dropped and some duplicated, then taken out when their time comes.
// It is active while any of latency, jitter, loss or duplicates is not 0; setting the last of them
// back to 0 drops what it holds.
#ifndef BRIVANE_NETCORE_SIMULATOR_H
#define BRIVANE_NETCORE_SIMULATOR_H

#include "netcore/netcore_allocator.h"

namespace brivane_net {

class NetworkSimulator {
public:
    // Holds up to numPackets packets; the oldest is dropped to make room for a new one.
    NetworkSimulator(Allocator& allocator, int numPackets, double time);
    ~NetworkSimulator();
    NetworkSimulator(const NetworkSimulator&) = delete;
    NetworkSimulator& operator=(const NetworkSimulator&) = delete;

    bool IsValid() const { return m_entries != nullptr; }

    // Milliseconds; a packet waits latency plus a uniform draw from [-jitter, +jitter] (never less
    // than 0).
    void SetLatency(float milliseconds);
    void SetJitter(float milliseconds);
    // Percent, 0 to 100.
    void SetPacketLoss(float percent);
    void SetDuplicates(float percent);
    // The random source (xorshift64*); the same seed gives the same drops, delays and duplicates.
    void SetSeed(uint64_t seed);

    bool IsActive() const { return m_active; }

    // Copies the packet in (or drops it); `to` is the destination the caller routes by.
    void SendPacket(int to, const uint8_t* packetData, int packetBytes);
    // Hands out up to maxPackets packets whose time has come, oldest first; the caller frees each
    // into GetAllocator(). Returns how many.
    int ReceivePackets(int maxPackets, uint8_t* packetData[], int packetBytes[], int to[]);

    void DiscardPackets();
    void DiscardClientPackets(int clientIndex);
    void AdvanceTime(double time) { m_time = time; }

    Allocator& GetAllocator() { return *m_allocator; }
    int GetNumPendingPackets() const;

private:
    struct Entry {
        int to;
        double deliveryTime;
        uint8_t* data;
        int bytes;
    };

    double RandomUnit();
    double DrawDelay();
    void Queue(int to, const uint8_t* data, int bytes, double deliveryTime);
    void UpdateActive();
    Entry& Held(int i) const { return m_entries[(m_oldest + i) % m_numEntries]; }
    void Discard(bool all, int clientIndex);
    // Moves the oldest slot that may hold a packet past the empty ones.
    void Trim();

    Allocator* m_allocator;
    Entry* m_entries;
    int m_numEntries;
    int m_current;
    // Only the m_held slots from m_oldest up to m_current can hold packets (some of them empty):
    // the scans look at no others.
    int m_oldest;
    int m_held;
    double m_time;
    float m_latency;
    float m_jitter;
    float m_packetLoss;
    float m_duplicates;
    bool m_active;
    uint64_t m_random;
};

}  // namespace brivane_net

#endif
