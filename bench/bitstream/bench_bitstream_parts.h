// What the three parts of the bit-stream benchmark share: the reference bit packer, the workloads,
// the fixture every batch runs on, and the entry points of the two shared libraries.
//
// - bench_bitstream (the program) plays the game: it calls libbrivane.so's exported functions
//   through the PLT, and the floor the same way.
// - libbench_bitstream_floor.so holds the floor: the reference packer behind one call per value,
//   in a shared library of its own, so that each value pays the same call as an exported function.
// - libbench_bitstream_cores.so holds the batches that expand code in place: the reference with its
//   state in registers and in a memory record, and the library's internal cores. It carries its own
//   copy of the internal library, none of whose symbols it exports, so the program's calls of
//   brivane_* functions still reach libbrivane.so.
#ifndef BENCH_BITSTREAM_PARTS_H
#define BENCH_BITSTREAM_PARTS_H

#include "brivane.h"

#include <stdint.h>
#include <string.h>

#include <vector>

#define BENCH_BITSTREAM_EXPORT extern "C" __attribute__((visibility("default")))

namespace bench_bitstream {

constexpr int kValuesPerIteration = 4096;
// Room for the values at 32 bits each, plus a word of slack for the reference reader's last load.
constexpr size_t kBufferBytes = kValuesPerIteration * 4 + 16;
// Where the data lies decides some figures by itself: in a few placements the CPU takes a load from
// the record as depending on an earlier store into the buffer (their addresses alike in the low 12
// bits) and waits for it, which can double a variant's time. So the buffer and the stream move
// through 64 offsets within a page, one step per paired round and per Google Benchmark run, and the
// medians report the usual placements.
constexpr size_t kPlacementSpan = 4096;
constexpr size_t kPlacementStep = 64 * 17;  // visits every multiple of 64 below the span

inline uint64_t load_be64(const uint8_t* bytes) {
    uint64_t word;
    memcpy(&word, bytes, sizeof(word));
    return __builtin_bswap64(word);
}

inline void store_be64(uint8_t* bytes, uint64_t word) {
    word = __builtin_bswap64(word);
    memcpy(bytes, &word, sizeof(word));
}

// The reference writer: most significant bit first, gathered in the low bits of a 64-bit word and
// stored big-endian; no checks.
struct ReferenceWriter {
    uint8_t* current;
    uint64_t scratch = 0;
    int free_bits = 64;

    explicit ReferenceWriter(uint8_t* data) : current(data) {}
    inline __attribute__((always_inline)) void write(uint64_t value, int bits) {
        if (bits < free_bits) {
            scratch = (scratch << bits) | value;
            free_bits -= bits;
        } else {
            store_be64(current, ((scratch << (free_bits - 1)) << 1) | (value >> (bits - free_bits)));
            current += 8;
            scratch = value;
            free_bits += 64 - bits;
        }
    }
};

// The reference reader: loaded bits left-aligned in a 64-bit word, 8 bytes at a time; widths of 1
// to 63 bits; no checks.
struct ReferenceReader {
    const uint8_t* current;
    uint64_t scratch = 0;
    int bits_left = 0;

    explicit ReferenceReader(const uint8_t* data) : current(data) {}
    inline __attribute__((always_inline)) uint64_t read(int bits) {
        if (bits <= bits_left) {
            const uint64_t value = scratch >> (64 - bits);
            scratch <<= bits;
            bits_left -= bits;
            return value;
        }
        const uint64_t high = (scratch >> 1) >> (63 - bits_left);
        const int rest = bits - bits_left;
        scratch = load_be64(current);
        current += 8;
        const uint64_t value = (high << rest) | (scratch >> (64 - rest));
        scratch <<= rest;
        bits_left = 64 - rest;
        return value;
    }
};

struct Workload {
    const char* name;
    uint32_t max;
    int bits;
};
constexpr int kWorkloadCount = 3;
constexpr Workload kWorkloads[kWorkloadCount] = {{"bit", 1, 1}, {"uint10", 1023, 10}, {"uint32", UINT32_MAX, 32}};

// Everything one workload's batches use: its values, their stream, a buffer to write into, and
// the records of the library and of the reference in the caller's memory, as a game keeps them.
struct Fixture {
    std::vector<uint32_t> values;
    std::vector<uint8_t> stream_content;
    std::vector<uint8_t> stream_storage;
    std::vector<uint8_t> buffer_storage;
    const uint8_t* stream = nullptr;
    uint8_t* buffer = nullptr;
    uint64_t stream_bits = 0;
    size_t placement = 0;
    brivane_bitwriter writer;
    brivane_bitreader reader;
    ReferenceWriter reference_writer{nullptr};
    ReferenceReader reference_reader{nullptr};
};

// One batch: kValuesPerIteration values written into the fixture's buffer (returning 0) or read
// from its stream (returning their sum).
using Batch = uint64_t (*)(Fixture*);

// The variants, in the order of the paired comparison's columns. The reference with its state in
// registers is the limit; with its state in a memory record, as the library's records are, it is
// what the cores are measured against. The compiler keeps that record's fields in registers too
// wherever nothing in the loop could change them; "reloaded" is the same reference with the record
// read back from memory for every value, as the compiler must in any loop that has an out-of-line
// path (as the cores have, for their failures): what keeping the state in memory itself costs.
// Behind a call into a shared library the reference is the floor of the exported functions.
enum Variant { kReference, kReferenceInMemory, kReferenceReloaded, kCore, kFloor, kExported, kVariantCount };
// The variants whose batches libbench_bitstream_cores.so holds: those before kFloor.
constexpr int kCoreBatchCount = kFloor;

}  // namespace bench_bitstream

// libbench_bitstream_cores.so: the batches of the variants before kFloor for a workload (an index
// into kWorkloads), for writing and for reading, indexed by variant.
BENCH_BITSTREAM_EXPORT void bench_bitstream_core_batches(int workload,
                                                         bench_bitstream::Batch write[bench_bitstream::kCoreBatchCount],
                                                         bench_bitstream::Batch read[bench_bitstream::kCoreBatchCount]);

// libbench_bitstream_floor.so: the reference behind one call per value, `bits` given by the caller
// and no checks, with the shapes of the exported functions (a result, a destination for reads).
BENCH_BITSTREAM_EXPORT int bench_bitstream_floor_write(bench_bitstream::ReferenceWriter* writer, uint64_t value,
                                                       int bits);
BENCH_BITSTREAM_EXPORT int bench_bitstream_floor_read(bench_bitstream::ReferenceReader* reader, uint32_t* value,
                                                      int bits);

#endif
