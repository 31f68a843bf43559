/*
 * Tests a hash table that keeps items in a dense array and finds them through separate buckets
 * holding item indices, with collisions resolved by walking to the next bucket. Several items may
 * share a hash, and inserting, removing or resizing must keep the buckets and the array in step.
 * The tests read the table's fields directly, and a shared invariant check confirms that items
 * stay reachable after changes. A random run against a multimap covers combinations the small
 * cases miss, while the last tests cover failed allocations and invalid arguments.
 */
#include "brivane_hash_table.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <random>
#include <vector>

using brivane_test::AssertCapture;
using brivane_test::CountingAllocator;

namespace {

// Items are 4-byte tags, so the tests see which item ended where.
struct Table {
    brivane_hash_table table;
    // Initialising allocates nothing; the first insert does. The growth test relies on this when
    // it expects zero allocations.
    Table() { brivane_hash_table_init(&table, sizeof(uint32_t)); }
    ~Table() { brivane_hash_table_shutdown(&table); }
    int32_t insert(uint64_t hash, uint32_t tag) { return brivane_hash_table_insert(&table, hash, &tag); }
    // Dereferences the result unchecked, so the index must be below the table's count; out of
    // range, get returns null.
    uint32_t tag(int32_t index) const { return *static_cast<uint32_t*>(brivane_hash_table_get(&table, index)); }
    // Tags of every item with the hash, in probe order.
    std::vector<uint32_t> find_all(uint64_t hash) const {
        std::vector<uint32_t> tags;
        // Both find functions return item indices, not buckets, and -1 ends the walk.
        for (int32_t i = brivane_hash_table_find_first(&table, hash); i >= 0;
             i = brivane_hash_table_find_next(&table, i)) {
            tags.push_back(tag(i));
        }
        return tags;
    }
};

// Exactly count buckets are occupied, each naming a different item, and every item sits in the
// probe run from its home bucket with no empty bucket on the way.
void expect_invariants(const brivane_hash_table& t) {
    // With twice as many buckets as items at most, half of them stay empty, so a probe for a
    // missing hash always reaches an empty bucket and stops.
    ASSERT_EQ(t.bucket_count, 2 * t.capacity);
    std::vector<int> named(static_cast<size_t>(t.count), 0);
    int32_t occupied = 0;
    for (int32_t b = 0; b < t.bucket_count; ++b) {
        const int32_t index = t.bucket_indices[b];
        // A negative entry marks an empty bucket.
        if (index < 0) {
            continue;
        }
        ASSERT_LT(index, t.count);
        occupied++;
        named[static_cast<size_t>(index)]++;
        // Follows the path a lookup would take from the home bucket, wrapping at the end. With 16
        // buckets, hash 31 stored in bucket 4 starts at 15 and passes 0, 1, 2 and 3. An empty
        // bucket on that path would end the lookup too early.
        for (int32_t k = static_cast<int32_t>(t.hashes[index] % static_cast<uint64_t>(t.bucket_count)); k != b;
             k = (k + 1) % t.bucket_count) {
            ASSERT_GE(t.bucket_indices[k], 0) << "item " << index << " unreachable from its home bucket";
        }
    }
    EXPECT_EQ(occupied, t.count);
    // The total alone would also match if one item were named twice and another not at all, so
    // each item's count is checked too.
    for (int n : named) {
        EXPECT_EQ(n, 1);
    }
}

}  // namespace

TEST(HashTable, GrowsByTheGrowthRule) {
    // Declared before the table, so it is destroyed after it and the table's blocks are released
    // while the hook is still in place.
    CountingAllocator allocator;
    Table t;
    EXPECT_EQ(CountingAllocator::state().allocations, 0u);
    // Capacity grows by half, and by at least one: 0, 1, 2, 3, 4, 6, 9. The sixth item still fits
    // in 6, so only the seventh insert grows to 9.
    const int32_t capacities[] = {1, 2, 3, 4, 6, 6, 9};
    for (uint32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(t.insert(i * 7919, i), static_cast<int32_t>(i));
        EXPECT_EQ(t.table.capacity, capacities[i]) << "after insert " << i + 1;
        EXPECT_EQ(t.table.bucket_count, 2 * capacities[i]);
    }
    // Each growth changes the bucket count and with it the home buckets, so early items must still
    // be found after several rebuilds.
    for (uint32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(t.find_all(i * 7919), std::vector<uint32_t>{i});
    }
    expect_invariants(t.table);
}

TEST(HashTable, EqualHashesAreWalkedInInsertionOrder) {
    Table t;
    t.insert(5, 10);
    t.insert(6, 99);
    t.insert(5, 11);
    t.insert(5, 12);
    // Four items in 8 buckets: the run from home bucket 5 fills 5, 6, 7 and wraps to 0. The walk
    // must step over the item with hash 6 instead of stopping there.
    EXPECT_EQ(t.find_all(5), (std::vector<uint32_t>{10, 11, 12}));
    EXPECT_EQ(brivane_hash_table_find_next(&t.table, 3), -1);
    EXPECT_EQ(brivane_hash_table_find_first(&t.table, 7), -1);
}

TEST(HashTable, RemovingMovesTheLastItemIntoThePlace) {
    Table t;
    t.insert(100, 0xA);
    t.insert(200, 0xB);
    t.insert(300, 0xC);
    // The array stays dense, so item 2 moves to index 0, and the bucket that named 2 must now name
    // 0. An index kept from before a removal may therefore refer to another item or to none.
    EXPECT_EQ(brivane_hash_table_remove_item(&t.table, 0), 1);
    EXPECT_EQ(brivane_hash_table_count(&t.table), 2);
    EXPECT_EQ(t.tag(0), 0xCu);
    EXPECT_EQ(t.table.hashes[0], 300u);
    EXPECT_EQ(t.find_all(300), std::vector<uint32_t>{0xC});
    EXPECT_EQ(t.find_all(200), std::vector<uint32_t>{0xB});
    EXPECT_EQ(t.find_all(100), std::vector<uint32_t>{});
    EXPECT_EQ(brivane_hash_table_remove_hash(&t.table, 100), 0);
    EXPECT_EQ(brivane_hash_table_remove_hash(&t.table, 200), 1);
    EXPECT_EQ(t.find_all(300), std::vector<uint32_t>{0xC});
    expect_invariants(t.table);
}

TEST(HashTable, RemovalRepairsProbeRunsThatCrossTheEmptiedBucket) {
    // 16 buckets. Runs: hashes 0, 16 (home 0), 1, 2 fill buckets 0 to 3; 15 and 31 (home 15) wrap
    // around the end into bucket 4.
    Table t;
    // Reserved up front so that no insert rebuilds the buckets and the layout described above
    // holds.
    brivane_hash_table_set_capacity(&t.table, 8);
    const uint64_t hashes[] = {0, 16, 1, 2, 15, 31};
    for (uint32_t i = 0; i < 6; ++i) {
        t.insert(hashes[i], i);
    }
    // Hash 31 is item 5; buckets 15 and 0 to 3 are taken, so it ends in bucket 4.
    EXPECT_EQ(brivane_hash_table_find_bucket(&t.table, 5), 4);
    // Removing hash 0 empties bucket 0, which lies on the path of 16 (home 0) and of 31 (home 15).
    // Unless later items move back, both would become unreachable.
    for (uint64_t removed : {0ull, 15ull, 1ull}) {
        ASSERT_EQ(brivane_hash_table_remove_hash(&t.table, removed), 1);
        expect_invariants(t.table);
        for (int32_t i = 0; i < t.table.count; ++i) {
            // The hashes here are all different, so the first match must be the item itself.
            EXPECT_EQ(brivane_hash_table_find_first(&t.table, t.table.hashes[i]), i) << "after removing " << removed;
        }
    }
    EXPECT_EQ(t.find_all(16), std::vector<uint32_t>{1});
    EXPECT_EQ(t.find_all(31), std::vector<uint32_t>{5});
    EXPECT_EQ(t.find_all(2), std::vector<uint32_t>{3});
}

TEST(HashTable, AgreesWithAMultimapThroughRandomInsertsAndRemovals) {
    // Few distinct hashes over few buckets, so runs collide, wrap and share hashes all the time.
    std::mt19937 random(12345);
    Table t;
    std::multimap<uint64_t, uint32_t> model;
    uint32_t next_tag = 0;
    for (int step = 0; step < 4000; ++step) {
        const uint64_t hash = random() % 40;
        const unsigned action = random() % 4;
        // Inserting whenever the model is empty also keeps the item count above zero for the
        // remainder taken in the last branch.
        if (action < 2 || model.empty()) {
            ASSERT_GE(t.insert(hash, next_tag), 0);
            model.emplace(hash, next_tag++);
        } else if (action == 2) {
            const int removed = brivane_hash_table_remove_hash(&t.table, hash);
            ASSERT_EQ(removed, model.count(hash) > 0 ? 1 : 0);
            if (removed) {
                // The first in probe order may be any of the equal hashes: drop the tag that is gone.
                const std::vector<uint32_t> found = t.find_all(hash);
                const std::multiset<uint32_t> left(found.begin(), found.end());
                for (auto it = model.lower_bound(hash); it != model.upper_bound(hash); ++it) {
                    // Tags are unique, so the one tag in the model that the table no longer holds
                    // is the removed item.
                    if (left.count(it->second) == 0) {
                        model.erase(it);
                        break;
                    }
                }
            }
        } else {
            const int32_t index = static_cast<int32_t>(random() % static_cast<uint32_t>(t.table.count));
            // Hash and tag are read before the removal, since afterwards the last item may occupy
            // this index.
            const uint64_t item_hash = t.table.hashes[index];
            const uint32_t tag = t.tag(index);
            ASSERT_EQ(brivane_hash_table_remove_item(&t.table, index), 1);
            for (auto it = model.lower_bound(item_hash); it != model.upper_bound(item_hash); ++it) {
                if (it->second == tag) {
                    model.erase(it);
                    break;
                }
            }
        }
        ASSERT_EQ(t.table.count, static_cast<int32_t>(model.size()));
        expect_invariants(t.table);
        // A fatal check inside the helper returns only from the helper, so the loop has to stop
        // itself here.
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
    for (uint64_t hash = 0; hash < 40; ++hash) {
        std::multiset<uint32_t> expected;
        for (auto it = model.lower_bound(hash); it != model.upper_bound(hash); ++it) {
            expected.insert(it->second);
        }
        const std::vector<uint32_t> found = t.find_all(hash);
        // Compared without regard to order, because removals move items and may change the probe
        // order of equal hashes.
        EXPECT_EQ(std::multiset<uint32_t>(found.begin(), found.end()), expected) << "hash " << hash;
    }
}

TEST(HashTable, SetCapacityKeepsTheFirstItemsOrEmptiesTheTable) {
    Table t;
    for (uint32_t i = 0; i < 5; ++i) {
        t.insert(1000 + i, i);
    }
    // Shrinking keeps the items at indices 0 and 1 and drops the other three, whose hashes must no
    // longer be found.
    brivane_hash_table_set_capacity(&t.table, 2);
    EXPECT_EQ(t.table.count, 2);
    EXPECT_EQ(t.table.capacity, 2);
    EXPECT_EQ(t.find_all(1000), std::vector<uint32_t>{0});
    EXPECT_EQ(t.find_all(1001), std::vector<uint32_t>{1});
    EXPECT_EQ(t.find_all(1002), std::vector<uint32_t>{});
    expect_invariants(t.table);

    brivane_hash_table_set_capacity(&t.table, 0);
    EXPECT_EQ(t.table.count, 0);
    EXPECT_EQ(t.table.capacity, 0);
    EXPECT_EQ(t.table.bucket_count, 0);
    EXPECT_EQ(t.table.items, nullptr);
    // The item size survives, so the emptied table accepts inserts again without another init.
    EXPECT_EQ(t.table.item_size, sizeof(uint32_t));
    // With no buckets there is no home bucket to compute; the lookup has to return before taking a
    // remainder by zero.
    EXPECT_EQ(brivane_hash_table_find_first(&t.table, 1000), -1);
    EXPECT_EQ(t.insert(7, 7), 0);
}

TEST(HashTable, ClearKeepsTheBlocks) {
    Table t;
    for (uint32_t i = 0; i < 5; ++i) {
        t.insert(i, i);
    }
    int32_t* buckets = t.table.bucket_indices;
    brivane_hash_table_clear(&t.table);
    EXPECT_EQ(t.table.count, 0);
    EXPECT_EQ(t.table.capacity, 6);
    EXPECT_EQ(t.table.bucket_indices, buckets);
    // Keeping the block means its old entries must be marked empty, or this lookup would still
    // reach a cleared item.
    EXPECT_EQ(brivane_hash_table_find_first(&t.table, 3), -1);
    EXPECT_EQ(t.insert(3, 30), 0);
    EXPECT_EQ(t.find_all(3), std::vector<uint32_t>{30});
}

TEST(HashTable, FailedGrowthLeavesTheTableAsItWas) {
    Table t;
    t.insert(1, 11);
    t.insert(2, 22);  // full at capacity 2
    uint8_t* items = t.table.items;
    for (int64_t succeed : {0, 1, 2}) {  // the first, second or third new block fails
        AssertCapture asserts;
        // Installed after the table took its own blocks, so the live count below covers only those
        // from the failed growth.
        CountingAllocator allocator;
        CountingAllocator::fail_after(succeed);
        EXPECT_EQ(t.insert(3, 33), -1);
        // Two reports from one insert: the growth reports the missing block, then the insert finds
        // the table still full and returns -1.
        ASSERT_EQ(AssertCapture::count(), 2u);
        EXPECT_EQ(AssertCapture::reports()[0].expression, "new_bucket_indices && new_items && new_hashes");
        EXPECT_EQ(AssertCapture::reports()[1].expression, "hash_table->count < hash_table->capacity");
        EXPECT_EQ(CountingAllocator::live_blocks(), 0u) << "partial blocks are given back";
        EXPECT_EQ(t.table.items, items);
        EXPECT_EQ(t.table.count, 2);
        EXPECT_EQ(t.table.capacity, 2);
        EXPECT_EQ(t.find_all(1), std::vector<uint32_t>{11});
        EXPECT_EQ(t.find_all(2), std::vector<uint32_t>{22});
    }
}

TEST(HashTable, IndexOutOfRangeIsReported) {
    Table t;
    t.insert(1, 1);
    struct Case {
        int32_t index;
        const char* expression;
    };
    // With one item, -1 and 1 are the nearest indices outside the valid range on either side.
    const Case cases[] = {{-1, "index >= 0"}, {1, "index < hash_table->count"}};
    for (const Case& c : cases) {
        AssertCapture asserts;
        EXPECT_EQ(brivane_hash_table_get(&t.table, c.index), nullptr);
        EXPECT_EQ(brivane_hash_table_find_bucket(&t.table, c.index), -1);
        EXPECT_EQ(brivane_hash_table_find_next(&t.table, c.index), -1);
        EXPECT_EQ(brivane_hash_table_remove_item(&t.table, c.index), 0);
        // One report per call: each function stops at the failed bound and does not go on to
        // report it again through another.
        ASSERT_EQ(AssertCapture::count(), 4u);
        for (const auto& report : AssertCapture::reports()) {
            EXPECT_EQ(report.expression, c.expression);
        }
    }
    EXPECT_EQ(t.table.count, 1);
}

TEST(HashTable, NullTableIsReported) {
    AssertCapture asserts;
    // The item pointer is null as well, but the report names only the table.
    EXPECT_EQ(brivane_hash_table_insert(nullptr, 1, nullptr), -1);
    EXPECT_EQ(brivane_hash_table_find_first(nullptr, 1), -1);
    EXPECT_EQ(brivane_hash_table_count(nullptr), 0);
    EXPECT_EQ(brivane_hash_table_remove_hash(nullptr, 1), 0);
    EXPECT_EQ(brivane_hash_table_get(nullptr, 0), nullptr);
    ASSERT_EQ(AssertCapture::count(), 5u);
    for (const auto& report : AssertCapture::reports()) {
        EXPECT_EQ(report.expression, "hash_table");
    }
}
