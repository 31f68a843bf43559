// Throughput of the bit writer and bit reader, in values per second, side by side with a minimal
// hand-written bit packer of the same bit order (inlined, no checks) as the limit: single bits,
// 10-bit and 32-bit ranged integers, through the exported functions and the internal cores.
// After the runs it prints each variant's slowdown against the reference; on a shared machine run
// it with --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true to compare medians.
#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"

#include <benchmark/benchmark.h>

#include <stdio.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kValuesPerIteration = 4096;
// Room for the values at 32 bits each, plus a word of slack for the reference reader's last load.
constexpr size_t kBufferBytes = kValuesPerIteration * 4 + 16;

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
std::vector<uint8_t> make_stream(const Workload& workload, const std::vector<uint32_t>& values) {
    std::vector<uint8_t> buffer(kBufferBytes, 0);
    ReferenceWriter writer(buffer.data());
    for (uint32_t value : values) {
        writer.write(value, workload.bits);
    }
    writer.write(0, 63);  // flushes the last pending bits
    return buffer;
}

// Runs `write_all`(buffer, values) per iteration: kValuesPerIteration values of the workload.
template <typename WriteAll>
void run_writes(benchmark::State& state, uint32_t max, WriteAll write_all) {
    const std::vector<uint32_t> values = make_values(max);
    std::vector<uint8_t> buffer(kBufferBytes);
    for (auto _ : state) {
        write_all(buffer.data(), values);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kValuesPerIteration);
}

// Runs `read_all`(stream, bit_count) per iteration over a stream of the workload's values; it
// returns the sum of what it read.
template <typename ReadAll>
void run_reads(benchmark::State& state, int bits, uint32_t max, ReadAll read_all) {
    const std::vector<uint8_t> stream = make_stream({"", max, bits}, make_values(max));
    const uint64_t bit_count = static_cast<uint64_t>(kValuesPerIteration) * static_cast<uint64_t>(bits);
    for (auto _ : state) {
        benchmark::DoNotOptimize(read_all(stream.data(), bit_count));
    }
    state.SetItemsProcessed(state.iterations() * kValuesPerIteration);
}

template <int kBits, uint32_t kMax>
void write_reference(benchmark::State& state) {
    run_writes(state, kMax, [](uint8_t* buffer, const std::vector<uint32_t>& values) {
        ReferenceWriter writer(buffer);
        for (uint32_t value : values) {
            writer.write(value, kBits);
        }
        benchmark::DoNotOptimize(writer);
    });
}

template <int kBits, uint32_t kMax>
void write_core(benchmark::State& state) {
    brivane_bitwriter writer;
    run_writes(state, kMax, [&writer](uint8_t* buffer, const std::vector<uint32_t>& values) {
        brivane_bitwriter_init_fixed(&writer, buffer, kBufferBytes * 8);
        for (uint32_t value : values) {
            brivane_bitwriter_write_uint64_inline(&writer, value, kMax);
        }
        benchmark::DoNotOptimize(writer);
    });
}

template <int kBits, uint32_t kMax>
void write_exported(benchmark::State& state) {
    brivane_bitwriter writer;
    run_writes(state, kMax, [&writer](uint8_t* buffer, const std::vector<uint32_t>& values) {
        brivane_bitwriter_init_fixed(&writer, buffer, kBufferBytes * 8);
        for (uint32_t value : values) {
            if (kBits == 1) {
                brivane_bitwriter_write_bit(&writer, static_cast<int>(value));
            } else {
                brivane_bitwriter_write_uint32(&writer, value, kMax);
            }
        }
        benchmark::DoNotOptimize(writer);
    });
}

template <int kBits, uint32_t kMax>
void read_reference(benchmark::State& state) {
    run_reads(state, kBits, kMax, [](const uint8_t* stream, uint64_t) {
        ReferenceReader reader(stream);
        uint64_t sum = 0;
        for (int i = 0; i < kValuesPerIteration; i++) {
            sum += reader.read(kBits);
        }
        return sum;
    });
}

template <int kBits, uint32_t kMax>
void read_core(benchmark::State& state) {
    brivane_bitreader reader = {};
    run_reads(state, kBits, kMax, [&reader](const uint8_t* stream, uint64_t bit_count) {
        brivane_bitreader_init(&reader, stream, bit_count);
        uint64_t sum = 0;
        for (int i = 0; i < kValuesPerIteration; i++) {
            uint64_t value = 0;
            brivane_bitreader_read_uint64_inline(&reader, &value, kMax);
            sum += value;
        }
        return sum;
    });
}

template <int kBits, uint32_t kMax>
void read_exported(benchmark::State& state) {
    brivane_bitreader reader = {};
    run_reads(state, kBits, kMax, [&reader](const uint8_t* stream, uint64_t bit_count) {
        brivane_bitreader_init(&reader, stream, bit_count);
        uint64_t sum = 0;
        for (int i = 0; i < kValuesPerIteration; i++) {
            if (kBits == 1) {
                int value = 0;
                brivane_bitreader_read_bit(&reader, &value);
                sum += static_cast<uint64_t>(value);
            } else {
                uint32_t value = 0;
                brivane_bitreader_read_uint32(&reader, &value, kMax);
                sum += value;
            }
        }
        return sum;
    });
}

template <int kBits, uint32_t kMax>
void register_workload(const char* name) {
    const std::string suffix = std::string("/") + name;
    benchmark::RegisterBenchmark(("write/reference" + suffix).c_str(), write_reference<kBits, kMax>);
    benchmark::RegisterBenchmark(("write/core" + suffix).c_str(), write_core<kBits, kMax>);
    benchmark::RegisterBenchmark(("write/exported" + suffix).c_str(), write_exported<kBits, kMax>);
    benchmark::RegisterBenchmark(("read/reference" + suffix).c_str(), read_reference<kBits, kMax>);
    benchmark::RegisterBenchmark(("read/core" + suffix).c_str(), read_core<kBits, kMax>);
    benchmark::RegisterBenchmark(("read/exported" + suffix).c_str(), read_exported<kBits, kMax>);
}

// Prints as usual and keeps each run's values per second for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions the median stands for the run; without, the single run does.
        for (const Run& run : runs) {
            const auto rate = run.counters.find("items_per_second");
            if (rate == run.counters.end()) {
                continue;
            }
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                rates_[name] = rate->second.value;
                medians_[name] = true;
            } else if (run.run_type == Run::RT_Iteration && !medians_[name]) {
                rates_[name] = rate->second.value;
            }
        }
    }
    // reference rate / variant rate: how many times slower than the hand-written packer.
    void print_ratios() const {
        printf("\nslowdown against the reference packer (1.00 = as fast):\n");
        for (const char* direction : {"write", "read"}) {
            for (const Workload& workload : kWorkloads) {
                const std::string suffix = std::string("/") + workload.name;
                const auto reference = rates_.find(std::string(direction) + "/reference" + suffix);
                const auto core = rates_.find(std::string(direction) + "/core" + suffix);
                const auto exported = rates_.find(std::string(direction) + "/exported" + suffix);
                if (reference == rates_.end() || core == rates_.end() || exported == rates_.end()) {
                    continue;
                }
                printf("  %-5s %-6s  core %.2fx (goal 1.3x)  exported %.2fx (goal 2x)\n", direction, workload.name,
                       reference->second / core->second, reference->second / exported->second);
            }
        }
    }

private:
    std::map<std::string, double> rates_;
    std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    register_workload<1, 1>("bit");
    register_workload<10, 1023>("uint10");
    register_workload<32, UINT32_MAX>("uint32");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
