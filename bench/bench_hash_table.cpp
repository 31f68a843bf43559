// Hash-table insert and find cost per operation at 1k and 100k items, next to std::unordered_map
// with the same keys. Keys are well-mixed 64-bit hashes, as the library's callers compute them;
// items are 8 bytes. Insert builds a table from empty (growth and teardown included); find looks
// up every key once, in a shuffled order, and reads the item.
#include "brivane_hash_table.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

// The seed is fixed, so each call with the same count returns the same keys in the same order, and
// the table and the map are timed on identical data.
std::vector<uint64_t> make_keys(int64_t count) {
    std::mt19937_64 random(0x5eed);
    std::vector<uint64_t> keys(static_cast<size_t>(count));
    for (uint64_t& key : keys) {
        key = random();
    }
    return keys;
}

// Takes the vector by value, so the caller's keys keep their insertion order while the copy is
// reordered. The fixed seed gives both find benchmarks the same lookup order.
std::vector<uint64_t> shuffled(std::vector<uint64_t> keys) {
    std::mt19937_64 random(0xf00d);
    std::shuffle(keys.begin(), keys.end(), random);
    return keys;
}

// Call it after the timing loop, when the iteration count is final. The inverted rate makes per_op
// the seconds spent on one operation: 50 iterations of 1000 keys are 50000 operations, and if they
// took 1 ms in all, per_op reads 20 ns.
void set_per_op(benchmark::State& state, int64_t ops_per_iteration) {
    state.SetItemsProcessed(state.iterations() * ops_per_iteration);
    state.counters["per_op"] = benchmark::Counter(static_cast<double>(state.iterations() * ops_per_iteration),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_HashTableInsert(benchmark::State& state) {
    const std::vector<uint64_t> keys = make_keys(state.range(0));
    for (auto _ : state) {
        brivane_hash_table table;
        brivane_hash_table_init(&table, sizeof(uint64_t));
        for (size_t i = 0; i < keys.size(); ++i) {
            // The item's type must keep the size passed to init, since insert receives only an
            // untyped pointer.
            const uint64_t item = i;
            benchmark::DoNotOptimize(brivane_hash_table_insert(&table, keys[i], &item));
        }
        // Stays inside the timed loop, as the map's destructor does in the benchmark below, so
        // both pay for teardown.
        brivane_hash_table_shutdown(&table);
    }
    set_per_op(state, state.range(0));
}

void BM_UnorderedMapInsert(benchmark::State& state) {
    const std::vector<uint64_t> keys = make_keys(state.range(0));
    for (auto _ : state) {
        std::unordered_map<uint64_t, uint64_t> map;
        for (size_t i = 0; i < keys.size(); ++i) {
            benchmark::DoNotOptimize(map.emplace(keys[i], i));
        }
    }
    set_per_op(state, state.range(0));
}

void BM_HashTableFind(benchmark::State& state) {
    const std::vector<uint64_t> keys = make_keys(state.range(0));
    const std::vector<uint64_t> lookups = shuffled(keys);
    brivane_hash_table table;
    brivane_hash_table_init(&table, sizeof(uint64_t));
    // Filled before the timing loop, so only lookups are measured.
    for (size_t i = 0; i < keys.size(); ++i) {
        const uint64_t item = i;
        brivane_hash_table_insert(&table, keys[i], &item);
    }
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint64_t key : lookups) {
            // The index goes unchecked because every lookup key was inserted above.
            const int32_t index = brivane_hash_table_find_first(&table, key);
            sum += *static_cast<const uint64_t*>(brivane_hash_table_get(&table, index));
        }
        // Using the sum keeps the compiler from dropping the lookups and reads as dead code.
        benchmark::DoNotOptimize(sum);
    }
    brivane_hash_table_shutdown(&table);
    set_per_op(state, state.range(0));
}

void BM_UnorderedMapFind(benchmark::State& state) {
    const std::vector<uint64_t> keys = make_keys(state.range(0));
    const std::vector<uint64_t> lookups = shuffled(keys);
    std::unordered_map<uint64_t, uint64_t> map;
    for (size_t i = 0; i < keys.size(); ++i) {
        map.emplace(keys[i], i);
    }
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint64_t key : lookups) {
            // Relies on every key being present: dereferencing the end iterator of a failed find
            // is undefined.
            sum += map.find(key)->second;
        }
        benchmark::DoNotOptimize(sum);
    }
    set_per_op(state, state.range(0));
}

}  // namespace

// Each argument is the key count that state.range(0) returns. Keep the sizes equal between table
// and map, or their per_op figures no longer compare.
BENCHMARK(BM_HashTableInsert)->Arg(1000)->Arg(100000);
BENCHMARK(BM_UnorderedMapInsert)->Arg(1000)->Arg(100000);
BENCHMARK(BM_HashTableFind)->Arg(1000)->Arg(100000);
BENCHMARK(BM_UnorderedMapFind)->Arg(1000)->Arg(100000);

BENCHMARK_MAIN();
