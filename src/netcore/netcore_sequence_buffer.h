// A window of entries keyed by 16-bit wrapping sequence numbers: entry s lives in slot s mod size.
// The window ends at the newest sequence inserted; inserting a newer one moves it forward and
// evicts what falls out. Entries may own resources, so every eviction goes through a callback.
#ifndef BRIVANE_NETCORE_SEQUENCE_BUFFER_H
#define BRIVANE_NETCORE_SEQUENCE_BUFFER_H

#include "netcore/netcore_allocator.h"

namespace brivane_net {

template <typename T>
class SequenceBuffer {
public:
    static constexpr uint32_t kEmpty = 0xFFFFFFFF;

    SequenceBuffer() : m_entries(nullptr), m_sequences(nullptr), m_size(0), m_sequence(0) {}

    // False when the memory is not there.
    bool Create(Allocator& allocator, int size) {
        m_size = size;
        m_entries = static_cast<T*>(BRIVANE_NET_ALLOCATE(allocator, sizeof(T) * size_t(size)));
        m_sequences = static_cast<uint32_t*>(BRIVANE_NET_ALLOCATE(allocator, sizeof(uint32_t) * size_t(size)));
        if (!m_entries || !m_sequences) {
            return false;
        }
        for (int i = 0; i < size; ++i) {
            m_sequences[i] = kEmpty;
            new (&m_entries[i]) T();
        }
        m_sequence = 0;
        return true;
    }

    // The caller evicts the entries first (Reset with its callback).
    void Destroy(Allocator& allocator) {
        BRIVANE_NET_FREE(allocator, m_entries);
        BRIVANE_NET_FREE(allocator, m_sequences);
        m_entries = nullptr;
        m_sequences = nullptr;
    }

    template <typename Evict>
    void Reset(Evict evict) {
        for (int i = 0; i < m_size; ++i) {
            if (m_sequences[i] != kEmpty) {
                evict(m_entries[i]);
                m_sequences[i] = kEmpty;
            }
        }
        m_sequence = 0;
    }

    // One past the newest sequence inserted (0 before the first).
    uint16_t GetSequence() const { return m_sequence; }
    int GetSize() const { return m_size; }

    // How far `sequence` lies behind the next one: 1 for the newest, 0 or above 32768 for one
    // ahead of the window.
    uint16_t Behind(uint16_t sequence) const { return uint16_t(m_sequence - sequence); }
    // Too old to be held: more than `size` behind the next sequence.
    bool IsStale(uint16_t sequence) const {
        const uint16_t behind = Behind(sequence);
        return behind > uint32_t(m_size) && behind <= 32768;
    }

    // NULL for a stale sequence. Otherwise the entry for `sequence`, constructed afresh; whatever
    // occupied its slot, and every entry the window moves past, is evicted first.
    template <typename Evict>
    T* Insert(uint16_t sequence, Evict evict) {
        if (IsStale(sequence)) {
            return nullptr;
        }
        if (SequenceGreaterThan(uint16_t(sequence + 1), m_sequence)) {
            RemoveRange(m_sequence, sequence, evict);
            m_sequence = uint16_t(sequence + 1);
        }
        const int index = sequence % m_size;
        if (m_sequences[index] != kEmpty) {
            evict(m_entries[index]);
        }
        m_sequences[index] = sequence;
        new (&m_entries[index]) T();
        return &m_entries[index];
    }

    template <typename Evict>
    void Remove(uint16_t sequence, Evict evict) {
        const int index = sequence % m_size;
        if (m_sequences[index] == uint32_t(sequence)) {
            evict(m_entries[index]);
            m_sequences[index] = kEmpty;
        }
    }

    bool Exists(uint16_t sequence) const { return m_sequences[sequence % m_size] == uint32_t(sequence); }

    T* Find(uint16_t sequence) {
        const int index = sequence % m_size;
        return m_sequences[index] == uint32_t(sequence) ? &m_entries[index] : nullptr;
    }
    const T* Find(uint16_t sequence) const {
        const int index = sequence % m_size;
        return m_sequences[index] == uint32_t(sequence) ? &m_entries[index] : nullptr;
    }

    // Slot access for scans over the whole window.
    T* AtIndex(int index) { return m_sequences[index] != kEmpty ? &m_entries[index] : nullptr; }
    const T* AtIndex(int index) const { return m_sequences[index] != kEmpty ? &m_entries[index] : nullptr; }
    uint16_t SequenceAtIndex(int index) const { return uint16_t(m_sequences[index]); }

private:
    // Evicts the entries of sequences first to last (inclusive, wrapping).
    template <typename Evict>
    void RemoveRange(uint16_t first, uint16_t last, Evict evict) {
        const uint32_t count = uint32_t(uint16_t(last - first)) + 1;
        if (count >= uint32_t(m_size)) {
            for (int i = 0; i < m_size; ++i) {
                if (m_sequences[i] != kEmpty) {
                    evict(m_entries[i]);
                    m_sequences[i] = kEmpty;
                }
            }
            return;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const int index = uint16_t(first + i) % m_size;
            if (m_sequences[index] != kEmpty) {
                evict(m_entries[index]);
                m_sequences[index] = kEmpty;
            }
        }
    }

    T* m_entries;
    uint32_t* m_sequences;
    int m_size;
    uint16_t m_sequence;
};

// For entries that own nothing.
struct NoEviction {
    template <typename T>
    void operator()(T&) const {}
};

}  // namespace brivane_net

#endif
