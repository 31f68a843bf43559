// Reads arbitrary bytes as a string pool update block into pools that already hold some strings.
// A block either succeeds, adding only new distinct strings after the ones held, or fails and
// leaves every pool exactly as it was; peer data never reaches the assertion hook (it aborts).
// Pools the reader rebuilt are then written back as a block and read into fresh pools, which must
// come out equal.
//
// Input: a pool count byte, then per pool a size byte and a fill byte, then the block's bytes.
#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "fuzz_support.h"
#include "brivane_registry.h"
#include "brivane_string_pool.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using brivane_fuzz::abort_on_assert;
using brivane_fuzz::check;
using brivane_fuzz::quiet_log;

namespace {

const int32_t kSizes[] = {1, 2, 3, 16, 255, 256, 300, 4097};
const int kMaxPools = 4;
const int kMaxFill = 8;

std::vector<std::vector<std::string>> contents(const brivane_string_pool* pools, int32_t count) {
    std::vector<std::vector<std::string>> result(static_cast<size_t>(count));
    for (int32_t p = 0; p < count; p++) {
        for (int32_t i = 0; i < brivane_string_pool_count(&pools[p]); i++) {
            result[static_cast<size_t>(p)].push_back(brivane_string_pool_get(&pools[p], i));
        }
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 1) {
        return 0;
    }
    brivane_set_assert_function(abort_on_assert);
    brivane_set_log_function(quiet_log);

    const int32_t pool_count = 1 + input[0] % kMaxPools;
    size_t at = 1;
    brivane_registry* registry = brivane_registry_create();
    std::vector<int> fills;
    for (int32_t p = 0; p < pool_count; p++) {
        const uint8_t size_byte = at < size ? input[at++] : 0;
        const uint8_t fill_byte = at < size ? input[at++] : 0;
        const int32_t max_strings = kSizes[size_byte % (sizeof(kSizes) / sizeof(kSizes[0]))];
        const std::string name = "Pool" + std::to_string(p);
        check(brivane_registry_register_string_pool(registry, name.c_str(), max_strings) == p, "registration");
        fills.push_back(fill_byte % kMaxFill < max_strings ? fill_byte % kMaxFill : max_strings - 1);
    }
    brivane_string_pool* pools = brivane_string_pools_create(registry);
    for (int32_t p = 0; p < pool_count; p++) {
        for (int i = 0; i < fills[static_cast<size_t>(p)]; i++) {
            const std::string text = "s" + std::to_string(i);
            check(brivane_string_pool_emplace(&pools[p], text.c_str()) == i + 1, "fill");
        }
    }

    // An exact-size heap copy, so that a load past the block is caught.
    const size_t block_bytes = size - at;
    uint8_t* block = static_cast<uint8_t*>(malloc(block_bytes ? block_bytes : 1));
    memcpy(block, input + at, block_bytes);
    brivane_bitreader reader;
    brivane_bitreader_init(&reader, block_bytes ? block : nullptr, 8 * static_cast<uint64_t>(block_bytes));

    const auto before = contents(pools, pool_count);
    const int read = brivane_string_pools_read_updates(pools, pool_count, &reader);
    const auto after = contents(pools, pool_count);
    check(brivane_bitreader_tell(&reader) <= brivane_bitreader_get_length(&reader), "reader position");
    if (!read) {
        check(after == before, "a failed block adds nothing");
    }
    for (int32_t p = 0; p < pool_count; p++) {
        const auto& old_texts = before[static_cast<size_t>(p)];
        const auto& new_texts = after[static_cast<size_t>(p)];
        check(new_texts.size() >= old_texts.size(), "strings are only added");
        check(static_cast<int32_t>(new_texts.size()) <= pools[p].max_strings, "within the pool's size");
        check(std::equal(old_texts.begin(), old_texts.end(), new_texts.begin()), "held strings stay");
        check(std::set<std::string>(new_texts.begin(), new_texts.end()).size() == new_texts.size(),
              "each text once");
        for (size_t i = 0; i < new_texts.size(); i++) {
            check(brivane_string_pool_find(&pools[p], new_texts[i].c_str()) == static_cast<int32_t>(i),
                  "every text is found at its index");
        }
    }

    // What was read travels again, from nothing known, into fresh pools.
    brivane_bitwriter writer;
    brivane_bitwriter_init_dynamic(&writer, 0);
    const std::vector<int32_t> known(static_cast<size_t>(pool_count), 1);
    check(brivane_string_pools_write_updates(pools, pool_count, &writer, known.data(), 0) == 1, "write");
    brivane_bitwriter_flush(&writer);
    brivane_string_pool* copies = brivane_string_pools_create(registry);
    brivane_bitreader copy_reader;
    brivane_bitreader_init(&copy_reader, brivane_bitwriter_get_data(&writer), brivane_bitwriter_get_length(&writer));
    check(brivane_string_pools_read_updates(copies, pool_count, &copy_reader) == 1, "read back");
    check(contents(copies, pool_count) == after, "round trip");
    check(brivane_bitreader_tell(&copy_reader) == brivane_bitreader_get_length(&copy_reader), "whole block read");

    brivane_string_pools_destroy(copies, pool_count);
    brivane_bitwriter_shutdown(&writer);
    free(block);
    brivane_string_pools_destroy(pools, pool_count);
    brivane_registry_destroy(registry);
    brivane_set_assert_function(nullptr);
    brivane_set_log_function(nullptr);
    return 0;
}
