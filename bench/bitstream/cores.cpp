// The batches that expand their code in place: the reference with its state in registers, the
// reference with its state in a memory record, and the library's internal write and read cores on
// the fixture's records. Built into libbench_bitstream_cores.so with its own copy of the internal
// library (see bench_bitstream_parts.h).
#include "bench_bitstream_parts.h"
#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"

#include <benchmark/benchmark.h>

namespace bench_bitstream {
namespace {

// Hands the reference's final state to the optimiser by value, so that the object itself never
// has its address taken and its fields stay in registers inside the loop.
template <typename Reference>
void keep_state(const Reference& reference) {
    auto current = reference.current;
    uint64_t scratch = reference.scratch;
    benchmark::DoNotOptimize(current);
    benchmark::DoNotOptimize(scratch);
}

// For the reloaded reference, a point the compiler cannot see through, so that the record is read
// back from memory after it; nothing for the others.
template <Variant kVariant>
inline void reload_if() {
    if (kVariant == kReferenceReloaded) {
        __asm__ __volatile__("" ::: "memory");
    }
}

// Out of line and aligned to a cache line, so that a loop whose code stays the same keeps its
// alignment, and its speed, from build to build.
template <int kBits, uint32_t kMax, Variant kVariant>
__attribute__((noinline, aligned(64))) uint64_t write_batch(Fixture* fixture) {
    const uint32_t* values = fixture->values.data();
    uint8_t* buffer = fixture->buffer;
    if (kVariant == kReference) {
        ReferenceWriter writer(buffer);
        for (int i = 0; i < kValuesPerIteration; i++) {
            writer.write(values[i], kBits);
        }
        keep_state(writer);
    } else if (kVariant == kReferenceInMemory || kVariant == kReferenceReloaded) {
        ReferenceWriter* writer = &fixture->reference_writer;
        *writer = ReferenceWriter(buffer);
        for (int i = 0; i < kValuesPerIteration; i++) {
            reload_if<kVariant>();
            writer->write(values[i], kBits);
        }
    } else {
        brivane_bitwriter* writer = &fixture->writer;
        brivane_bitwriter_init_fixed(writer, buffer, kBufferBytes * 8);
        for (int i = 0; i < kValuesPerIteration; i++) {
            brivane_bitwriter_write_uint64_inline(writer, values[i], kMax);
        }
    }
    return 0;
}

template <int kBits, uint32_t kMax, Variant kVariant>
__attribute__((noinline, aligned(64))) uint64_t read_batch(Fixture* fixture) {
    const uint8_t* stream = fixture->stream;
    uint64_t sum = 0;
    if (kVariant == kReference) {
        ReferenceReader reader(stream);
        for (int i = 0; i < kValuesPerIteration; i++) {
            sum += reader.read(kBits);
        }
        keep_state(reader);
    } else if (kVariant == kReferenceInMemory || kVariant == kReferenceReloaded) {
        ReferenceReader* reader = &fixture->reference_reader;
        *reader = ReferenceReader(stream);
        for (int i = 0; i < kValuesPerIteration; i++) {
            reload_if<kVariant>();
            sum += reader->read(kBits);
        }
    } else {
        brivane_bitreader* reader = &fixture->reader;
        brivane_bitreader_init(reader, stream, fixture->stream_bits);
        for (int i = 0; i < kValuesPerIteration; i++) {
            uint64_t value = 0;
            brivane_bitreader_read_uint64_inline(reader, &value, kMax);
            sum += value;
        }
    }
    return sum;
}

template <int kBits, uint32_t kMax>
void batches(Batch write[kCoreBatchCount], Batch read[kCoreBatchCount]) {
    static_assert(kCoreBatchCount == 4, "one batch per variant before the floor");
    write[kReference] = write_batch<kBits, kMax, kReference>;
    write[kReferenceInMemory] = write_batch<kBits, kMax, kReferenceInMemory>;
    write[kReferenceReloaded] = write_batch<kBits, kMax, kReferenceReloaded>;
    write[kCore] = write_batch<kBits, kMax, kCore>;
    read[kReference] = read_batch<kBits, kMax, kReference>;
    read[kReferenceInMemory] = read_batch<kBits, kMax, kReferenceInMemory>;
    read[kReferenceReloaded] = read_batch<kBits, kMax, kReferenceReloaded>;
    read[kCore] = read_batch<kBits, kMax, kCore>;
}

}  // namespace
}  // namespace bench_bitstream

void bench_bitstream_core_batches(int workload, bench_bitstream::Batch write[bench_bitstream::kCoreBatchCount],
                                  bench_bitstream::Batch read[bench_bitstream::kCoreBatchCount]) {
    using namespace bench_bitstream;
    static_assert(kWorkloads[0].bits == 1 && kWorkloads[1].bits == 10 && kWorkloads[2].bits == 32, "workloads");
    if (workload == 0) {
        batches<1, 1>(write, read);
    } else if (workload == 1) {
        batches<10, 1023>(write, read);
    } else {
        batches<32, UINT32_MAX>(write, read);
    }
}
