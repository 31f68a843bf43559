// Throughput of the bit writer and bit reader, in values per second: single bits, 10-bit and 32-bit
// ranged integers, through the internal cores and through libbrivane.so's exported functions, side
// by side with a minimal hand-written bit packer of the same bit order (no checks) in three forms:
// - the reference, its state in registers: the limit;
// - the reference in memory, its state in a record in the caller's memory as the library's records
//   are: what the cores, expanded in place, are measured against (goal: within 1.3x);
// - the reference reloaded: the same, with the record read back from memory for every value, as a
//   compiler must wherever the loop has an out-of-line path (the cores have one, for failures),
//   where for the reference in memory it keeps the fields in registers;
// - the floor, the reference behind one call per value into a small shared library of its own,
//   reached through the PLT: what the exported functions, which this program reaches through the
//   PLT of libbrivane.so as a game does, are measured against (goal: within 1.2x).
// The parts and why they are built so are in bitstream/bench_bitstream_parts.h.
//
// Two measures:
// - Google Benchmark's values per second for each variant, 9 repetitions in random interleaved
//   order unless told otherwise, each with its data at another place (see kPlacementSpan).
// - A paired comparison, printed last: rounds in which every variant runs back to back in rotating
//   order, each ratio taken within its round and the median taken over the rounds. Load elsewhere
//   and changes of clock speed hit all variants alike, so these ratios hold still where separate
//   timings drift by tens of percent; they still move by some 10% with the state of a shared
//   machine, so compare two builds in runs that alternate. These are the figures to quote.
// On a shared machine run it pinned to one core, three times:
//   for i in 1 2 3; do taskset -c 3 build/bench/bench_bitstream --paired_only; done
// (--paired_only skips the Google Benchmark runs.)
//
// Instruction counts do not depend on the machine's load. With --iterations=N every benchmark runs
// exactly N batches of 4096 values and the paired comparison is skipped; under callgrind the
// inclusive cost of each write_batch<...>, read_batch<...> (the last template argument is the
// variant, in the order of the enum in bench_bitstream_parts.h), exported_* and floor_* divided by
// N * 4096 is the cost of one value:
//   valgrind --tool=callgrind --callgrind-out-file=bits.out build/bench/bench_bitstream --iterations=100
//   callgrind_annotate --inclusive=yes bits.out | grep -E '(write|read)_batch<|exported_|floor_'
#include "bitstream/bench_bitstream_parts.h"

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

using namespace bench_bitstream;

namespace {

constexpr int kDefaultRepetitions = 9;
constexpr double kDefaultMinTimeSeconds = 0.1;
constexpr int kPairedRounds = 3000;
constexpr int kPairedBatchesPerBlock = 4;
constexpr const char* kVariantNames[kVariantCount] = {
    "reference", "reference_in_memory", "reference_reloaded", "core", "floor", "exported"};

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

// The next placement of the buffer and the stream.
void move_data(Fixture* fixture) {
    fixture->placement = (fixture->placement + kPlacementStep) % kPlacementSpan;
    fixture->buffer = fixture->buffer_storage.data() + fixture->placement;
    memcpy(fixture->stream_storage.data() + fixture->placement, fixture->stream_content.data(),
           fixture->stream_content.size());
    fixture->stream = fixture->stream_storage.data() + fixture->placement;
}

void set_up(Fixture* fixture, const Workload& workload) {
    fixture->values = make_values(workload.max);
    fixture->stream_content = make_stream(workload.bits, fixture->values);
    fixture->stream_storage.assign(kBufferBytes + kPlacementSpan, 0);
    fixture->buffer_storage.assign(kBufferBytes + kPlacementSpan, 0);
    fixture->stream_bits = static_cast<uint64_t>(kValuesPerIteration) * static_cast<uint64_t>(workload.bits);
    memset(&fixture->writer, 0, sizeof(fixture->writer));
    memset(&fixture->reader, 0, sizeof(fixture->reader));
    move_data(fixture);
}

// The game's side: one call per value, into libbrivane.so or into the floor's library, through the
// PLT. Out of line and aligned to a cache line, as the batches of the cores' library are.
template <int kBits, uint32_t kMax>
__attribute__((noinline, aligned(64))) uint64_t exported_write(Fixture* fixture) {
    const uint32_t* values = fixture->values.data();
    brivane_bitwriter* writer = &fixture->writer;
    brivane_bitwriter_init_fixed(writer, fixture->buffer, kBufferBytes * 8);
    for (int i = 0; i < kValuesPerIteration; i++) {
        if (kBits == 1) {
            brivane_bitwriter_write_bit(writer, static_cast<int>(values[i]));
        } else {
            brivane_bitwriter_write_uint32(writer, values[i], kMax);
        }
    }
    return 0;
}

template <int kBits, uint32_t kMax>
__attribute__((noinline, aligned(64))) uint64_t floor_write(Fixture* fixture) {
    const uint32_t* values = fixture->values.data();
    ReferenceWriter* writer = &fixture->reference_writer;
    *writer = ReferenceWriter(fixture->buffer);
    for (int i = 0; i < kValuesPerIteration; i++) {
        bench_bitstream_floor_write(writer, values[i], kBits);
    }
    return 0;
}

template <int kBits, uint32_t kMax>
__attribute__((noinline, aligned(64))) uint64_t exported_read(Fixture* fixture) {
    brivane_bitreader* reader = &fixture->reader;
    brivane_bitreader_init(reader, fixture->stream, fixture->stream_bits);
    uint64_t sum = 0;
    for (int i = 0; i < kValuesPerIteration; i++) {
        if (kBits == 1) {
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

template <int kBits, uint32_t kMax>
__attribute__((noinline, aligned(64))) uint64_t floor_read(Fixture* fixture) {
    ReferenceReader* reader = &fixture->reference_reader;
    *reader = ReferenceReader(fixture->stream);
    uint64_t sum = 0;
    for (int i = 0; i < kValuesPerIteration; i++) {
        uint32_t value = 0;
        bench_bitstream_floor_read(reader, &value, kBits);
        sum += value;
    }
    return sum;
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
    Fixture fixture;
    set_up(&fixture, *workload);
    for (size_t i = 0; i < runs % (kPlacementSpan / 64); i++) {
        move_data(&fixture);
    }
    runs++;
    for (auto _ : state) {
        benchmark::DoNotOptimize(batch(&fixture));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kValuesPerIteration);
}

void register_comparison(const Comparison& comparison) {
    g_comparisons.push_back(comparison);
    for (int variant = 0; variant < kVariantCount; variant++) {
        const std::string name = comparison.direction + "/" + kVariantNames[variant] + "/" + comparison.workload->name;
        benchmark::internal::Benchmark* registered =
            benchmark::RegisterBenchmark(name.c_str(), run_benchmark, comparison.workload, comparison.batches[variant]);
        if (g_fixed_iterations > 0) {
            registered->Iterations(g_fixed_iterations);
        }
    }
}

template <int kBits, uint32_t kMax>
void register_workload(int index) {
    const Workload* workload = &kWorkloads[index];
    Comparison write = {"write", workload, {}};
    Comparison read = {"read", workload, {}};
    bench_bitstream_core_batches(index, write.batches, read.batches);
    write.batches[kFloor] = floor_write<kBits, kMax>;
    write.batches[kExported] = exported_write<kBits, kMax>;
    read.batches[kFloor] = floor_read<kBits, kMax>;
    read.batches[kExported] = exported_read<kBits, kMax>;
    register_comparison(write);
    register_comparison(read);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The ratios printed, each of two variants timed in the same round.
struct Ratio {
    const char* name;
    Variant variant;
    Variant against;
};
const Ratio kRatios[] = {{"in memory / reference", kReferenceInMemory, kReference},
                         {"core / in memory (goal 1.3)", kCore, kReferenceInMemory},
                         {"core / reloaded", kCore, kReferenceReloaded},
                         {"exported / floor (goal 1.2)", kExported, kFloor}};
constexpr int kRatioCount = sizeof(kRatios) / sizeof(kRatios[0]);

// Paired rounds for one comparison: nanoseconds per value of each variant (median over the rounds)
// and the median over the rounds of each ratio within a round.
void compare_paired(const Comparison& comparison, double ns_per_value[kVariantCount], double ratio[kRatioCount]) {
    Fixture fixture;
    set_up(&fixture, *comparison.workload);
    std::vector<double> times[kVariantCount];
    std::vector<double> ratios[kRatioCount];
    for (int round = 0; round < kPairedRounds; round++) {
        double elapsed[kVariantCount];
        for (int step = 0; step < kVariantCount; step++) {
            const int variant = (round + step) % kVariantCount;
            const auto start = std::chrono::steady_clock::now();
            for (int batch = 0; batch < kPairedBatchesPerBlock; batch++) {
                benchmark::DoNotOptimize(comparison.batches[variant](&fixture));
                benchmark::ClobberMemory();
            }
            const auto stop = std::chrono::steady_clock::now();
            elapsed[variant] = std::chrono::duration<double, std::nano>(stop - start).count();
        }
        for (int variant = 0; variant < kVariantCount; variant++) {
            times[variant].push_back(elapsed[variant] / (kPairedBatchesPerBlock * kValuesPerIteration));
        }
        for (int r = 0; r < kRatioCount; r++) {
            ratios[r].push_back(elapsed[kRatios[r].variant] / elapsed[kRatios[r].against]);
        }
        move_data(&fixture);
    }
    for (int variant = 0; variant < kVariantCount; variant++) {
        ns_per_value[variant] = median(times[variant]);
    }
    for (int r = 0; r < kRatioCount; r++) {
        ratio[r] = median(ratios[r]);
    }
}

void print_comparisons() {
    printf(
        "\nPaired comparison, %d rounds of %d values per variant: ns per value (median over the rounds) "
        "and ratios of two variants (median over the rounds of the ratio within a round):\n",
        kPairedRounds, kPairedBatchesPerBlock * kValuesPerIteration);
    printf("  %-12s %-12s %-12s %-12s %-12s %-12s %-12s", "", "reference", "in memory", "reloaded", "core", "floor",
           "exported");
    for (const Ratio& ratio : kRatios) {
        printf(" | %s", ratio.name);
    }
    printf("\n");
    for (const Comparison& comparison : g_comparisons) {
        double ns_per_value[kVariantCount];
        double ratio[kRatioCount];
        compare_paired(comparison, ns_per_value, ratio);
        printf("  %-5s %-6s", comparison.direction.c_str(), comparison.workload->name);
        for (double ns : ns_per_value) {
            printf(" %9.3f ns", ns);
        }
        for (int r = 0; r < kRatioCount; r++) {
            printf(" | %*.2fx", static_cast<int>(strlen(kRatios[r].name)) - 1, ratio[r]);
        }
        printf("\n");
        fflush(stdout);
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
    register_workload<1, 1>(0);
    register_workload<10, 1023>(1);
    register_workload<32, UINT32_MAX>(2);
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
