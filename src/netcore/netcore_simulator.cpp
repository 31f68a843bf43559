// The network simulator. Packets sit in a ring in the order they were sent; a full ring drops its
// oldest packet. Only the stretch of the ring from the oldest packet held to the newest is looked
// at, so that taking packets out costs what is held, not the ring's size. Delays and drops come from a seeded xorshift64* generator; jitter is uniform, so
// packets with different draws overtake each other (reordering). A duplicate gets its own delay.
#include "netcore/netcore_simulator.h"

#include <string.h>

namespace brivane_net {

namespace {

constexpr uint64_t kDefaultSeed = 0x9E3779B97F4A7C15ull;

}  // namespace

NetworkSimulator::NetworkSimulator(Allocator& allocator, int numPackets, double time)
    : m_allocator(&allocator),
      m_entries(nullptr),
      m_numEntries(numPackets),
      m_current(0),
      m_oldest(0),
      m_held(0),
      m_time(time),
      m_latency(0.0f),
      m_jitter(0.0f),
      m_packetLoss(0.0f),
      m_duplicates(0.0f),
      m_active(false),
      m_random(kDefaultSeed) {
    BRIVANE_NET_ASSERT(numPackets > 0);
    if (numPackets > 0) {
        m_entries = static_cast<Entry*>(BRIVANE_NET_ALLOCATE(allocator, sizeof(Entry) * size_t(numPackets)));
    }
    if (m_entries) {
        // A null data pointer marks a slot as empty, so zeroing makes the whole ring start out
        // empty.
        memset(m_entries, 0, sizeof(Entry) * size_t(numPackets));
    }
}

NetworkSimulator::~NetworkSimulator() {
    if (m_entries) {
        // Each held packet is a separate allocation owned by its slot, so the copies go before the
        // array that points to them.
        DiscardPackets();
        BRIVANE_NET_FREE(*m_allocator, m_entries);
    }
}

// Zero is replaced because the xorshift steps would turn a zero state into zero forever.
void NetworkSimulator::SetSeed(uint64_t seed) { m_random = seed ? seed : kDefaultSeed; }

double NetworkSimulator::RandomUnit() {
    m_random ^= m_random >> 12;
    m_random ^= m_random << 25;
    m_random ^= m_random >> 27;
    const uint64_t value = m_random * 0x2545F4914F6CDD1Dull;
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53; the
    // result is at least 0 and below 1.
    return double(value >> 11) * (1.0 / 9007199254740992.0);
}

double NetworkSimulator::DrawDelay() {
    // Maps the draw from [0, 1) to [-1, 1). With latency 100, jitter 20 and a draw of 0.25 this is
    // 100 - 0.5 * 20 = 90 ms, returned as 0.09 to match m_time. Latency 10 with the same jitter
    // can go negative, which becomes no delay.
    double delay = double(m_latency) + (RandomUnit() * 2.0 - 1.0) * double(m_jitter);
    return delay < 0.0 ? 0.0 : delay / 1000.0;
}

void NetworkSimulator::UpdateActive() {
    const bool active = m_latency != 0.0f || m_jitter != 0.0f || m_packetLoss != 0.0f || m_duplicates != 0.0f;
    // Only the change from active to inactive discards packets; changing one setting while another
    // is non-zero keeps them, with the delivery times they already have.
    if (m_active && !active) {
        DiscardPackets();
    }
    m_active = active;
}

void NetworkSimulator::SetLatency(float milliseconds) {
    m_latency = milliseconds;
    UpdateActive();
}

void NetworkSimulator::SetJitter(float milliseconds) {
    m_jitter = milliseconds;
    UpdateActive();
}

void NetworkSimulator::SetPacketLoss(float percent) {
    m_packetLoss = percent;
    UpdateActive();
}

void NetworkSimulator::SetDuplicates(float percent) {
    m_duplicates = percent;
    UpdateActive();
}

void NetworkSimulator::Queue(int to, const uint8_t* data, int bytes, double deliveryTime) {
    Entry& entry = m_entries[m_current];
    if (entry.data) {
        BRIVANE_NET_FREE(*m_allocator, entry.data);
        entry.data = nullptr;
    }
    // An empty packet still gets one byte, because its slot needs a non-null pointer to count as
    // occupied.
    uint8_t* copy = static_cast<uint8_t*>(BRIVANE_NET_ALLOCATE(*m_allocator, size_t(bytes > 0 ? bytes : 1)));
    // m_current has not moved yet, so the next packet tries this same slot again.
    if (!copy) {
        return;
    }
    if (bytes > 0) {
        memcpy(copy, data, size_t(bytes));
    }
    entry.to = to;
    entry.deliveryTime = deliveryTime;
    entry.data = copy;
    entry.bytes = bytes;
    m_current = (m_current + 1) % m_numEntries;
    // A full ring has just written over its oldest slot.
    if (m_held == m_numEntries) {
        // In a full ring m_current and m_oldest are the same slot. With 4 slots and both at 2, the
        // write replaces slot 2 and both move to 3.
        m_oldest = m_current;
    } else {
        m_held++;
    }
}

void NetworkSimulator::Trim() {
    // Only empty slots at the old end are given up. If A, B and C are held and B leaves first, the
    // span stays 3; once A leaves, it shrinks to C alone.
    while (m_held > 0 && !m_entries[m_oldest].data) {
        m_oldest = (m_oldest + 1) % m_numEntries;
        m_held--;
    }
}

void NetworkSimulator::SendPacket(int to, const uint8_t* packetData, int packetBytes) {
    if (!m_entries) {
        return;
    }
    // A draw is below 100, so 100 percent drops every packet. At 0 no number is drawn, so turning
    // loss on also shifts the later delays for the same seed.
    if (m_packetLoss > 0.0f && RandomUnit() * 100.0 < double(m_packetLoss)) {
        return;
    }
    Queue(to, packetData, packetBytes, m_time + DrawDelay());
    if (m_duplicates > 0.0f && RandomUnit() * 100.0 < double(m_duplicates)) {
        // The duplicate takes a slot of its own, and in a full ring it pushes out one more packet.
        Queue(to, packetData, packetBytes, m_time + DrawDelay());
    }
}

int NetworkSimulator::ReceivePackets(int maxPackets, uint8_t* packetData[], int packetBytes[], int to[]) {
    if (!m_entries) {
        return 0;
    }
    int n = 0;
    for (int i = 0; i < m_held && n < maxPackets; ++i) {
        Entry& entry = Held(i);
        // A packet not yet due is passed over rather than ending the scan, which lets later ones
        // overtake it. Packets due in the same call come out in the order sent.
        if (!entry.data || entry.deliveryTime > m_time) {
            continue;
        }
        packetData[n] = entry.data;
        packetBytes[n] = entry.bytes;
        to[n] = entry.to;
        n++;
        // Ownership passes to the caller here; clearing the pointer keeps the slot from being
        // freed or handed out again.
        entry.data = nullptr;
    }
    // Runs after the loop because Held(i) counts from m_oldest, and moving that during the scan
    // would skip slots.
    Trim();
    return n;
}

void NetworkSimulator::DiscardPackets() { Discard(true, 0); }

void NetworkSimulator::DiscardClientPackets(int clientIndex) { Discard(false, clientIndex); }

void NetworkSimulator::Discard(bool all, int clientIndex) {
    for (int i = 0; i < m_held; ++i) {
        Entry& entry = Held(i);
        if (entry.data && (all || entry.to == clientIndex)) {
            BRIVANE_NET_FREE(*m_allocator, entry.data);
            entry.data = nullptr;
        }
    }
    Trim();
}

int NetworkSimulator::GetNumPendingPackets() const {
    int n = 0;
    for (int i = 0; i < m_held; ++i) {
        // m_held also counts emptied slots between packets, so the occupied ones are counted one
        // by one.
        n += Held(i).data ? 1 : 0;
    }
    return n;
}

}  // namespace brivane_net
