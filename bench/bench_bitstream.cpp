// Throughput of the bit writer and bit reader, in values per second, side by side with a minimal
// hand-written bit packer of the same bit order (inlined, no checks, its state in registers) as the
// limit: single bits, 10-bit and 32-bit ranged integers, through the exported functions and the
// internal cores. The writer and reader records live in the caller's memory, as in a game. Two more
// forms of the reference (its state in memory; behind a call) show what the design itself costs.
//
// Two measures:
// - Google Benchmark's values per second for each variant, 9 repetitions in random interleaved
//   order unless told otherwise, each with its data at another place (see kPlacementSpan).
// - A paired comparison, printed last: rounds in which every variant runs back to back with the
//   reference in rotating order, each ratio taken within its round and the median taken over the
//   rounds. Load elsewhere and changes of clock speed hit all variants alike, so these ratios hold
//   still where separate timings drift by tens of percent; they still move by some 10% with the
//   state of a shared machine, so compare two builds in runs that alternate. These are the figures
//   to quote.
// On a shared machine run it pinned to one core: taskset -c 3 build/bench/bench_bitstream
// (--paired_only skips the Google Benchmark runs.)
//
// Instruction counts do not depend on the machine's load. With --iterations=N every benchmark runs
// exactly N batches of 4096 values and the paired comparison is skipped; under callgrind the
// inclusive cost of each write_batch<...> and read_batch<...> divided by N * 4096 is the cost of one
// value (the last template argument is the variant, in the order of the enum below):
//   valgrind --tool=callgrind --callgrind-out-file=bits.out build/bench/bench_bitstream --iterations=100
//   callgrind_annotate --inclusive=yes bits.out | grep -E ' (write|read)_batch<'
#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kValuesPerIteration = 4096;
// Room for the values at 32 bits each, plus a word of slack for the reference reader's last load.
constexpr size_t kBufferBytes = kValuesPerIteration * 4 + 16;
constexpr int kDefaultRepetitions = 9;
constexpr double kDefaultMinTimeSeconds = 0.1;
constexpr int kPairedRounds = 3000;
constexpr int kPairedBatchesPerBlock = 4;
// Where the data lies decides some figures by itself: in a few placements the CPU takes a load from
// the record as depending on an earlier store into the buffer (their addresses alike in the low 12
// bits) and waits for it, which can double a variant's time. So the buffer and the stream move
// through 64 offsets within a page, one step per paired round and per Google Benchmark run, and the
// medians report the usual placements.
constexpr size_t kPlacementSpan = 4096;
constexpr size_t kPlacementStep = 64 * 17;  // visits every multiple of 64 below the span

// Most significant bit first, gathered in the low bits of a 64-bit word and stored big-endian.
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
            brivane_bits_store_be64(current, ((scratch << (free_bits - 1)) << 1) | (value >> (bits - free_bits)));
            current += 8;
            scratch = value;
            free_bits += 64 - bits;
        }
    }
};

// Loaded bits left-aligned in a 64-bit word, 8 bytes at a time; widths of 1 to 63 bits.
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
        scratch = brivane_bits_load_be64(current);
        current += 8;
        const uint64_t value = (high << rest) | (scratch >> (64 - rest));
        scratch <<= rest;
        bits_left = 64 - rest;
        return value;
    }
};

// Hands the reference's final state to the optimiser by value, so that the object itself never
// has its address taken and its fields stay in registers inside the loop.
template <typename Reference>
void keep_state(const Reference& reference) {
    auto current = reference.current;
    uint64_t scratch = reference.scratch;
    benchmark::DoNotOptimize(current);
    benchmark::DoNotOptimize(scratch);
}

struct Workload {
    const char* name;
    uint32_t max;
    int bits;
};
const Workload kWorkloads[] = {{"bit", 1, 1}, {"uint10", 1023, 10}, {"uint32", UINT32_MAX, 32}};

std::vector<uint32_t> make_values(uint32_t max) {
    std::mt19937 random(1234);
    std::vector<uint32_t> values(kValuesPerIteration);
    for (uint32_t& value : values) {
        value = static_cast<uint32_t>(random()) & max;
    }
    return values;
}

// The stream of the workload's values, for the read benchmarks.
std::vector<uint8_t> make_stream(int bits, const std::vector<uint32_t>& values) {
    std::vector<uint8_t> buffer(kBufferBytes, 0);
    ReferenceWriter writer(buffer.data());
    for (uint32_t value : values) {
        writer.write(value, bits);
    }
    writer.write(0, 63);  // flushes the last pending bits
    return buffer;
}

// Everything one workload's batches use: its values, their stream, a buffer to write into, and a
// writer and a reader record in the caller's memory.
struct Fixture {
    std::vector<uint32_t> values;
    std::vector<uint8_t> stream_content;
    std::vector<uint8_t> stream_storage;
    std::vector<uint8_t> buffer_storage;
    const uint8_t* stream = nullptr;
    uint8_t* buffer = nullptr;
    uint64_t stream_bits;
    size_t placement = 0;
    brivane_bitwriter writer;
    brivane_bitreader reader;
    ReferenceWriter reference_writer{nullptr};
    ReferenceReader reference_reader{nullptr};

    explicit Fixture(const Workload& workload)
        : values(make_values(workload.max)),
          stream_content(make_stream(workload.bits, values)),
          stream_storage(kBufferBytes + kPlacementSpan),
          buffer_storage(kBufferBytes + kPlacementSpan),
          stream_bits(static_cast<uint64_t>(kValuesPerIteration) * static_cast<uint64_t>(workload.bits)),
          writer(),
          reader() {
        move_data();
    }

    // The next placement of the buffer and the stream.
    void move_data() {
        placement = (placement + kPlacementStep) % kPlacementSpan;
        buffer = buffer_storage.data() + placement;
        memcpy(stream_storage.data() + placement, stream_content.data(), stream_content.size());
        stream = stream_storage.data() + placement;
    }
};

// The reference with its state in registers is the limit. Two more forms of the same reference show
// how much of the distance comes from the design rather than from the library's checks: its state in
// a record in the caller's memory, as the library's records are ("in memory"), and that record
// passed to an out-of-line function per value, as a game calls the exported functions ("called").
enum Variant { kReference, kReferenceInMemory, kReferenceCalled, kCore, kExported, kVariantCount };
constexpr const char* kVariantNames[] = {"reference", "reference_in_memory", "reference_called", "core",
                                         "exported"};

// The reference behind a call: one value per call, the width passed in, no checks.
__attribute__((noinline)) void reference_write_called(ReferenceWriter* writer, uint64_t value, int bits) {
    writer->write(value, bits);
}

__attribute__((noinline)) uint64_t reference_read_called(ReferenceReader* reader, int bits) {
    return reader->read(bits);
}

// One batch: kValuesPerIteration values written into the fixture's buffer. Out of line, so that the
// same code runs under Google Benchmark and in the paired comparison, and aligned to a cache line,
// so that a loop whose code stays the same keeps its alignment, and its speed, from build to build.
template <int kBits, uint32_t kMax, Variant kVariant>
__attribute__((noinline, aligned(64))) void write_batch(Fixture* fixture) {
    const uint32_t* values = fixture->values.data();
    uint8_t* buffer = fixture->buffer;
    if (kVariant == kReference) {
        ReferenceWriter writer(buffer);
        for (int i = 0; i < kValuesPerIteration; i++) {
            writer.write(values[i], kBits);
        }
        keep_state(writer);
        return;
    }
    if (kVariant == kReferenceInMemory || kVariant == kReferenceCalled) {
        ReferenceWriter* writer = &fixture->reference_writer;
        *writer = ReferenceWriter(buffer);
        for (int i = 0; i < kValuesPerIteration; i++) {
            if (kVariant == kReferenceInMemory) {
                writer->write(values[i], kBits);
            } else {
                reference_write_called(writer, values[i], kBits);
            }
        }
        return;
    }
    brivane_bitwriter* writer = &fixture->writer;
    brivane_bitwriter_init_fixed(writer, buffer, kBufferBytes * 8);
    for (int i = 0; i < kValuesPerIteration; i++) {
        if (kVariant == kCore) {
            brivane_bitwriter_write_uint64_inline(writer, values[i], kMax);
        } else if (kBits == 1) {
            brivane_bitwriter_write_bit(writer, static_cast<int>(values[i]));
        } else {
            brivane_bitwriter_write_uint32(writer, values[i], kMax);
        }
    }
}

// One batch: the kValuesPerIteration values of the fixture's stream read back; returns their sum.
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
        return sum;
    }
    if (kVariant == kReferenceInMemory || kVariant == kReferenceCalled) {
        ReferenceReader* reader = &fixture->reference_reader;
        *reader = ReferenceReader(stream);
        for (int i = 0; i < kValuesPerIteration; i++) {
            sum += kVariant == kReferenceInMemory ? reader->read(kBits) : reference_read_called(reader, kBits);
        }
        return sum;
    }
    brivane_bitreader* reader = &fixture->reader;
    brivane_bitreader_init(reader, stream, fixture->stream_bits);
    for (int i = 0; i < kValuesPerIteration; i++) {
        if (kVariant == kCore) {
            uint64_t value = 0;
            brivane_bitreader_read_uint64_inline(reader, &value, kMax);
            sum += value;
        } else if (kBits == 1) {
            int value = 0;
            brivane_bitreader_read_bit(reader, &value);
            sum += static_cast<uint64_t>(value);
        } else {
            uint32_t value = 0;
            brivane_bitreader_read_uint32(reader, &value, kMax);
            sum += value;
        }
    }
    return sum;
}

// A batch of either direction, with its result consumed.
using Batch = void (*)(Fixture*);

template <int kBits, uint32_t kMax, Variant kVariant>
void run_write_batch(Fixture* fixture) {
    write_batch<kBits, kMax, kVariant>(fixture);
    benchmark::ClobberMemory();
}

template <int kBits, uint32_t kMax, Variant kVariant>
void run_read_batch(Fixture* fixture) {
    benchmark::DoNotOptimize(read_batch<kBits, kMax, kVariant>(fixture));
}

struct Comparison {
    std::string direction;
    const Workload* workload;
    Batch batches[kVariantCount];
};
std::vector<Comparison> g_comparisons;

// A fixed number of iterations per benchmark (for instruction counts), or 0 for timed runs.
int64_t g_fixed_iterations = 0;
// Only the paired comparison, without the Google Benchmark runs.
bool g_paired_only = false;

void run_benchmark(benchmark::State& state, const Workload* workload, Batch batch) {
    static size_t runs = 0;
    Fixture fixture(*workload);
    for (size_t i = 0; i < runs % (kPlacementSpan / 64); i++) {
        fixture.move_data();
    }
    runs++;
    for (auto _ : state) {
        batch(&fixture);
    }
    state.SetItemsProcessed(state.iterations() * kValuesPerIteration);
}

void register_comparison(const Comparison& comparison) {
    g_comparisons.push_back(comparison);
    for (int variant = 0; variant < kVariantCount; variant++) {
        const std::string name =
            comparison.direction + "/" + kVariantNames[variant] + "/" + comparison.workload->name;
        benchmark::internal::Benchmark* registered = benchmark::RegisterBenchmark(
            name.c_str(), run_benchmark, comparison.workload, comparison.batches[variant]);
        if (g_fixed_iterations > 0) {
            registered->Iterations(g_fixed_iterations);
        }
    }
}

template <int kBits, uint32_t kMax>
void register_workload(const Workload* workload) {
    register_comparison({"write",
                         workload,
                         {run_write_batch<kBits, kMax, kReference>, run_write_batch<kBits, kMax, kReferenceInMemory>,
                          run_write_batch<kBits, kMax, kReferenceCalled>, run_write_batch<kBits, kMax, kCore>,
                          run_write_batch<kBits, kMax, kExported>}});
    register_comparison({"read",
                         workload,
                         {run_read_batch<kBits, kMax, kReference>, run_read_batch<kBits, kMax, kReferenceInMemory>,
                          run_read_batch<kBits, kMax, kReferenceCalled>, run_read_batch<kBits, kMax, kCore>,
                          run_read_batch<kBits, kMax, kExported>}});
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Paired rounds for one comparison: nanoseconds per value of each variant (median over the rounds)
// and the median over the rounds of each variant's time divided by the reference's.
void compare_paired(const Comparison& comparison, double ns_per_value[kVariantCount], double ratio[kVariantCount]) {
    Fixture fixture(*comparison.workload);
    std::vector<double> times[kVariantCount];
    std::vector<double> ratios[kVariantCount];
    for (int round = 0; round < kPairedRounds; round++) {
        double elapsed[kVariantCount];
        for (int step = 0; step < kVariantCount; step++) {
            const int variant = (round + step) % kVariantCount;
            const auto start = std::chrono::steady_clock::now();
            for (int batch = 0; batch < kPairedBatchesPerBlock; batch++) {
                comparison.batches[variant](&fixture);
            }
            const auto stop = std::chrono::steady_clock::now();
            elapsed[variant] = std::chrono::duration<double, std::nano>(stop - start).count();
        }
        for (int variant = 0; variant < kVariantCount; variant++) {
            times[variant].push_back(elapsed[variant] / (kPairedBatchesPerBlock * kValuesPerIteration));
            ratios[variant].push_back(elapsed[variant] / elapsed[kReference]);
        }
        fixture.move_data();
    }
    for (int variant = 0; variant < kVariantCount; variant++) {
        ns_per_value[variant] = median(times[variant]);
        ratio[variant] = median(ratios[variant]);
    }
}

void print_comparisons() {
    printf("\nPaired comparison, %d rounds of %d values per variant: ns per value and millions of values "
           "per second (medians over the rounds), and slowdown against the reference (median over the "
           "rounds of the ratio within a round):\n",
           kPairedRounds, kPairedBatchesPerBlock * kValuesPerIteration);
    printf("  %-12s  %-22s  %-29s  %-29s  %-29s  %-29s\n", "", "reference", "reference in memory",
           "reference called", "core (goal 1.3x)", "exported (goal 2x)");
    for (const Comparison& comparison : g_comparisons) {
        double ns_per_value[kVariantCount];
        double ratio[kVariantCount];
        compare_paired(comparison, ns_per_value, ratio);
        printf("  %-5s %-6s", comparison.direction.c_str(), comparison.workload->name);
        for (int variant = 0; variant < kVariantCount; variant++) {
            printf("  %5.3f ns %7.0f M/s", ns_per_value[variant], 1e3 / ns_per_value[variant]);
            if (variant != kReference) {
                printf(" %5.2fx", ratio[variant]);
            }
        }
        printf("\n");
    }
}

bool has_argument(int argc, char** argv, const char* prefix) {
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], prefix, strlen(prefix)) == 0) {
            return true;
        }
    }
    return false;
}

void warn_unless_pinned() {
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && CPU_COUNT(&cpus) > 1) {
        fprintf(stderr, "note: not pinned to one core; on a shared machine run it under taskset -c N\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Our own option first, then defaults for what the caller left unsaid.
    std::vector<char*> arguments;
    for (int i = 0; i < argc; i++) {
        if (i > 0 && strncmp(argv[i], "--iterations=", 13) == 0) {
            g_fixed_iterations = atoll(argv[i] + 13);
        } else if (i > 0 && strcmp(argv[i], "--paired_only") == 0) {
            g_paired_only = true;
        } else {
            arguments.push_back(argv[i]);
        }
    }
    static char repetitions[64];
    static char min_time[64];
    static char interleaving[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates_only[] = "--benchmark_display_aggregates_only=true";
    if (g_fixed_iterations == 0 && !has_argument(argc, argv, "--benchmark_repetitions")) {
        snprintf(repetitions, sizeof(repetitions), "--benchmark_repetitions=%d", kDefaultRepetitions);
        arguments.push_back(repetitions);
        if (!has_argument(argc, argv, "--benchmark_enable_random_interleaving")) {
            arguments.push_back(interleaving);
        }
        if (!has_argument(argc, argv, "--benchmark_display_aggregates_only")) {
            arguments.push_back(aggregates_only);
        }
    }
    if (g_fixed_iterations == 0 && !has_argument(argc, argv, "--benchmark_min_time")) {
        snprintf(min_time, sizeof(min_time), "--benchmark_min_time=%g", kDefaultMinTimeSeconds);
        arguments.push_back(min_time);
    }
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);

    warn_unless_pinned();
    register_workload<1, 1>(&kWorkloads[0]);
    register_workload<10, 1023>(&kWorkloads[1]);
    register_workload<32, UINT32_MAX>(&kWorkloads[2]);
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) {
        return 1;
    }
    if (!g_paired_only) {
        benchmark::RunSpecifiedBenchmarks();
    }
    if (g_fixed_iterations == 0) {
        print_comparisons();
    }
    benchmark::Shutdown();
    return 0;
}
