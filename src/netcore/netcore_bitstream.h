// Bit streams of the connection packet.
//
// A stream is packed least significant bit first: stream bit k is bit (k mod 8) of byte (k div 8),
// and a field of n bits stores its value's bit 0 first. The writer collects bits in a 64-bit scratch
// and stores whole 32-bit little-endian words, which gives the same bytes. A ranged integer
// int(min..max) holding v is stored as v - min in BitsRequired(min, max) bits. Aligning adds zero
// bits up to the next byte boundary; a reader fails when those bits are missing or not zero. Bytes
// are copied unchanged at a byte boundary: the caller aligns first.
//
// Three streams share one interface so that a single template Serialize(Stream&) writes, reads and
// measures a structure: WriteStream, ReadStream and MeasureStream. Every Serialize* call returns
// false when the stream cannot hold or yield the field; a reader never reads past its buffer.
#ifndef BRIVANE_NETCORE_BITSTREAM_H
#define BRIVANE_NETCORE_BITSTREAM_H

#include "netcore/netcore_allocator.h"

#include <string.h>

namespace brivane_net {

// 0 when min = max, otherwise floor(log2(max - min)) + 1.
inline int BitsRequired(uint32_t min, uint32_t max) {
    return min == max ? 0 : 32 - __builtin_clz(max - min);
}

inline uint32_t LoadLittleEndian32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void StoreLittleEndian32(uint8_t* p, uint32_t value) {
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
    p[2] = uint8_t(value >> 16);
    p[3] = uint8_t(value >> 24);
}

// Writes into a buffer whose size is a multiple of 4 bytes. The caller checks room with
// GetBitsAvailable; the streams do.
class BitWriter {
public:
    BitWriter(uint8_t* data, int bytes)
        : m_data(data), m_numBits(int64_t(bytes / 4) * 32), m_bitsWritten(0), m_scratch(0), m_scratchBits(0), m_wordIndex(0) {
        BRIVANE_NET_ASSERT(bytes % 4 == 0);
    }

    void WriteBits(uint32_t value, int bits) {
        if (bits == 0) {
            return;
        }
        const uint64_t mask = (uint64_t(1) << bits) - 1;
        m_scratch |= (uint64_t(value) & mask) << m_scratchBits;
        m_scratchBits += bits;
        if (m_scratchBits >= 32) {
            StoreLittleEndian32(m_data + 4 * m_wordIndex, uint32_t(m_scratch));
            m_wordIndex++;
            m_scratch >>= 32;
            m_scratchBits -= 32;
        }
        m_bitsWritten += bits;
    }

    int GetAlignBits() const { return int((8 - m_bitsWritten % 8) % 8); }

    void WriteAlign() { WriteBits(0, GetAlignBits()); }

    // Aligned: whole words are copied straight into the buffer.
    void WriteBytes(const uint8_t* data, int bytes) {
        int head = int((4 - (m_bitsWritten / 8) % 4) % 4);
        if (head > bytes) {
            head = bytes;
        }
        for (int i = 0; i < head; ++i) {
            WriteBits(data[i], 8);
        }
        if (head == bytes) {
            return;
        }
        const int words = (bytes - head) / 4;
        if (words > 0) {
            memcpy(m_data + 4 * m_wordIndex, data + head, size_t(words) * 4);
            m_wordIndex += words;
            m_bitsWritten += int64_t(words) * 32;
        }
        for (int i = head + words * 4; i < bytes; ++i) {
            WriteBits(data[i], 8);
        }
    }

    // Stores the partial last word (zero padded).
    void FlushBits() {
        if (m_scratchBits > 0) {
            StoreLittleEndian32(m_data + 4 * m_wordIndex, uint32_t(m_scratch));
            m_wordIndex++;
            m_scratch = 0;
            m_scratchBits = 0;
        }
    }

    int64_t GetBitsWritten() const { return m_bitsWritten; }
    int64_t GetBitsAvailable() const { return m_numBits - m_bitsWritten; }
    int GetBytesWritten() const { return int((m_bitsWritten + 7) / 8); }

private:
    uint8_t* m_data;
    int64_t m_numBits;
    int64_t m_bitsWritten;
    uint64_t m_scratch;
    int m_scratchBits;
    int m_wordIndex;
};

// Reads a buffer of any size; the last partial word is loaded byte by byte, so nothing past the
// buffer is touched. The caller checks WouldReadPastEnd first; the streams do.
class BitReader {
public:
    BitReader(const uint8_t* data, int bytes)
        : m_data(data), m_numBytes(bytes), m_numBits(int64_t(bytes) * 8), m_bitsRead(0), m_scratch(0), m_scratchBits(0), m_wordIndex(0) {}

    bool WouldReadPastEnd(int64_t bits) const { return m_bitsRead + bits > m_numBits; }

    uint32_t ReadBits(int bits) {
        if (bits == 0) {
            return 0;
        }
        if (m_scratchBits < bits) {
            m_scratch |= uint64_t(LoadWord(m_wordIndex)) << m_scratchBits;
            m_scratchBits += 32;
            m_wordIndex++;
        }
        const uint32_t value = uint32_t(m_scratch & ((uint64_t(1) << bits) - 1));
        m_scratch >>= bits;
        m_scratchBits -= bits;
        m_bitsRead += bits;
        return value;
    }

    int GetAlignBits() const { return int((8 - m_bitsRead % 8) % 8); }

    // False when the padding is missing or not zero.
    bool ReadAlign() {
        const int bits = GetAlignBits();
        if (WouldReadPastEnd(bits)) {
            return false;
        }
        return ReadBits(bits) == 0;
    }

    // Aligned, and the caller has checked that the bytes are there.
    void ReadBytes(uint8_t* data, int bytes) {
        int head = int((4 - (m_bitsRead / 8) % 4) % 4);
        if (head > bytes) {
            head = bytes;
        }
        int i = 0;
        for (; i < head; ++i) {
            data[i] = uint8_t(ReadBits(8));
        }
        // At a word boundary the scratch holds either nothing or the whole next word.
        if (m_scratchBits == 32) {
            for (int j = 0; j < 4 && i < bytes; ++j, ++i) {
                data[i] = uint8_t(ReadBits(8));
            }
        }
        if (i < bytes && m_scratchBits == 0) {
            const int words = (bytes - i) / 4;
            if (words > 0) {
                memcpy(data + i, m_data + m_bitsRead / 8, size_t(words) * 4);
                m_wordIndex += words;
                m_bitsRead += int64_t(words) * 32;
                i += words * 4;
            }
        }
        for (; i < bytes; ++i) {
            data[i] = uint8_t(ReadBits(8));
        }
    }

    int64_t GetBitsRead() const { return m_bitsRead; }
    int64_t GetBitsRemaining() const { return m_numBits - m_bitsRead; }

private:
    uint32_t LoadWord(int index) const {
        const int offset = index * 4;
        if (offset + 4 <= m_numBytes) {
            return LoadLittleEndian32(m_data + offset);
        }
        uint32_t value = 0;
        for (int i = 0; offset + i < m_numBytes; ++i) {
            value |= uint32_t(m_data[offset + i]) << (8 * i);
        }
        return value;
    }

    const uint8_t* m_data;
    int m_numBytes;
    int64_t m_numBits;
    int64_t m_bitsRead;
    uint64_t m_scratch;
    int m_scratchBits;
    int m_wordIndex;
};

constexpr uint32_t kSerializeCheckValue = 0x12345678;

// What every stream shares: the allocator that reading allocates from and the caller's context.
class BaseStream {
public:
    explicit BaseStream(Allocator& allocator) : m_allocator(&allocator), m_context(nullptr) {}
    Allocator& GetAllocator() { return *m_allocator; }
    void SetContext(void* context) { m_context = context; }
    void* GetContext() const { return m_context; }

private:
    Allocator* m_allocator;
    void* m_context;
};

class WriteStream : public BaseStream {
public:
    enum { IsWriting = 1, IsReading = 0 };

    WriteStream(Allocator& allocator, uint8_t* buffer, int bytes) : BaseStream(allocator), m_writer(buffer, bytes) {}

    bool SerializeInteger(int32_t value, int32_t min, int32_t max) {
        if (value < min || value > max) {
            return false;
        }
        return SerializeBits(uint32_t(int64_t(value) - min), BitsRequired(uint32_t(min), uint32_t(max)));
    }
    bool SerializeBits(uint32_t value, int bits) {
        if (m_writer.GetBitsAvailable() < bits) {
            return false;
        }
        m_writer.WriteBits(value, bits);
        return true;
    }
    // The stream must be aligned (SerializeAlign) first.
    bool SerializeBytes(const uint8_t* data, int bytes) {
        if (bytes < 0 || m_writer.GetAlignBits() != 0 || m_writer.GetBitsAvailable() < int64_t(bytes) * 8) {
            return false;
        }
        m_writer.WriteBytes(data, bytes);
        return true;
    }
    bool SerializeAlign() { return SerializeBits(0, m_writer.GetAlignBits()); }
    int GetAlignBits() const { return m_writer.GetAlignBits(); }
    bool SerializeCheck() { return SerializeAlign() && SerializeBits(kSerializeCheckValue, 32); }

    void Flush() { m_writer.FlushBits(); }
    int64_t GetBitsProcessed() const { return m_writer.GetBitsWritten(); }
    int64_t GetBitsRemaining() const { return m_writer.GetBitsAvailable(); }
    int GetBytesProcessed() const { return m_writer.GetBytesWritten(); }

private:
    BitWriter m_writer;
};

class ReadStream : public BaseStream {
public:
    enum { IsWriting = 0, IsReading = 1 };

    ReadStream(Allocator& allocator, const uint8_t* buffer, int bytes) : BaseStream(allocator), m_reader(buffer, bytes) {}

    // Fails when the bits are not there or the value decodes outside [min, max].
    bool SerializeInteger(int32_t& value, int32_t min, int32_t max) {
        if (min > max) {
            return false;
        }
        uint32_t raw;
        if (!SerializeBits(raw, BitsRequired(uint32_t(min), uint32_t(max)))) {
            return false;
        }
        const int64_t decoded = int64_t(min) + int64_t(raw);
        if (decoded > max) {
            return false;
        }
        value = int32_t(decoded);
        return true;
    }
    bool SerializeBits(uint32_t& value, int bits) {
        if (m_reader.WouldReadPastEnd(bits)) {
            return false;
        }
        value = m_reader.ReadBits(bits);
        return true;
    }
    // The stream must be aligned (SerializeAlign) first.
    bool SerializeBytes(uint8_t* data, int bytes) {
        if (bytes < 0 || m_reader.GetAlignBits() != 0 || m_reader.WouldReadPastEnd(int64_t(bytes) * 8)) {
            return false;
        }
        m_reader.ReadBytes(data, bytes);
        return true;
    }
    bool SerializeAlign() { return m_reader.ReadAlign(); }
    int GetAlignBits() const { return m_reader.GetAlignBits(); }
    bool SerializeCheck() {
        uint32_t value;
        return SerializeAlign() && SerializeBits(value, 32) && value == kSerializeCheckValue;
    }

    void Flush() {}
    int64_t GetBitsProcessed() const { return m_reader.GetBitsRead(); }
    int64_t GetBitsRemaining() const { return m_reader.GetBitsRemaining(); }
    int GetBytesProcessed() const { return int((m_reader.GetBitsRead() + 7) / 8); }

private:
    BitReader m_reader;
};

// Counts an upper bound of what a write would take without touching any data: an alignment is
// always counted as 7 bits, the largest gap it can leave.
class MeasureStream : public BaseStream {
public:
    enum { IsWriting = 1, IsReading = 0 };

    explicit MeasureStream(Allocator& allocator) : BaseStream(allocator), m_bits(0) {}

    bool SerializeInteger(int32_t value, int32_t min, int32_t max) {
        if (value < min || value > max) {
            return false;
        }
        m_bits += BitsRequired(uint32_t(min), uint32_t(max));
        return true;
    }
    bool SerializeBits(uint32_t value, int bits) {
        m_bits += bits;
        return true;
    }
    bool SerializeBytes(const uint8_t* data, int bytes) {
        m_bits += int64_t(bytes) * 8;
        return true;
    }
    bool SerializeAlign() {
        m_bits += 7;
        return true;
    }
    int GetAlignBits() const { return 7; }
    bool SerializeCheck() {
        SerializeAlign();
        m_bits += 32;
        return true;
    }

    void Flush() {}
    int64_t GetBitsProcessed() const { return m_bits; }
    int64_t GetBitsRemaining() const { return INT32_MAX; }
    int GetBytesProcessed() const { return int((m_bits + 7) / 8); }

private:
    int64_t m_bits;
};

}  // namespace brivane_net

#endif
