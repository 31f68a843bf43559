// String pools (interning, limits, the full-pool listing) and the string pool update block (its
// exact bits, round trips, and malformed blocks that must add nothing).
#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "brivane_profiling.h"
#include "brivane_registry.h"
#include "brivane_string_pool.h"
#include "test_configuration.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using brivane_test::AssertCapture;
using brivane_test::LogCapture;
using brivane_test::Registry;

namespace {

// Ties a single pool's init and shutdown to a scope, so a test that leaves early through an ASSERT
// still shuts its pool down. The default name "Weapons" appears in the log sentences that the
// limit tests compare word for word, so changing it breaks them.
struct Pool {
    brivane_string_pool pool;
    explicit Pool(int32_t max_strings, const char* name = "Weapons") { brivane_string_pool_init(&pool, name, max_strings); }
    ~Pool() { brivane_string_pool_shutdown(&pool); }
    // Overloaded so that `&pool` in a test yields the library's pool pointer rather than a
    // `Pool*`. The constructor and destructor are unaffected: there `&pool` names the member, and
    // the built-in operator applies.
    brivane_string_pool* operator&() { return &pool; }
};

// The pools of a registry with the given sizes, named P0, P1, ...
struct Pools {
    // Declared before the pool array. The destructor body destroys the pools first, and the
    // registry member goes only afterwards.
    Registry registry;
    brivane_string_pool* pools = nullptr;
    int32_t count = 0;
    // Registration has to be complete before the create call below, because the pools are built
    // from what the registry holds at that point. The returned index must equal the position in
    // `max_strings`, since tests address pools by that position.
    explicit Pools(const std::vector<int32_t>& max_strings) {
        for (size_t i = 0; i < max_strings.size(); i++) {
            const std::string name = "P" + std::to_string(i);
            EXPECT_EQ(brivane_registry_register_string_pool(registry, name.c_str(), max_strings[i]),
                      static_cast<int32_t>(i));
        }
        pools = brivane_string_pools_create(registry);
        // Kept because the library's array functions take the length separately; nothing in the
        // pointer itself carries it.
        count = static_cast<int32_t>(max_strings.size());
    }
    ~Pools() { brivane_string_pools_destroy(pools, count); }
    // Strings held per pool, including the empty string at index 0, so an untouched pool reports
    // 1. The round trip test passes this result straight to the writer as the receiver's known
    // counts.
    std::vector<int32_t> counts() const {
        std::vector<int32_t> result;
        for (int32_t i = 0; i < count; i++) {
            result.push_back(brivane_string_pool_count(&pools[i]));
        }
        return result;
    }
    // Copies the strings of pool `p` in index order, so comparing two results checks both the
    // texts and the indices they were given.
    std::vector<std::string> texts(int32_t p) const {
        std::vector<std::string> result;
        for (int32_t i = 0; i < brivane_string_pool_count(&pools[p]); i++) {
            result.push_back(brivane_string_pool_get(&pools[p], i));
        }
        return result;
    }
};

// Bits written by `write` as '0' and '1'.
struct Bits {
    brivane_bitwriter writer;
    Bits() { brivane_bitwriter_init_dynamic(&writer, 0); }
    ~Bits() { brivane_bitwriter_shutdown(&writer); }
    // Flushes before asking for data and length, so that bits the writer still holds are part of
    // the result. The length is in bits, which lets a test see a block of a single bit exactly.
    std::string text() {
        brivane_bitwriter_flush(&writer);
        std::string bits;
        const uint8_t* data = brivane_bitwriter_get_data(&writer);
        for (uint64_t k = 0; k < brivane_bitwriter_get_length(&writer); k++) {
            // The first bit written is the highest bit of its byte. For k = 10 this reads byte 1
            // and shifts it right by 5, giving the third bit from the top.
            bits += (data[k / 8] >> (7 - k % 8)) & 1 ? '1' : '0';
        }
        return bits;
    }
};

// A stream from '0' and '1' characters (others ignored), for blocks written by hand.
struct Stream {
    // The reader is given a pointer into this vector, so the vector must live and stay unchanged
    // for as long as the reader is used.
    std::vector<uint8_t> bytes;
    uint64_t bits = 0;
    brivane_bitreader reader;
    explicit Stream(const std::string& text) {
        for (char c : text) {
            if (c != '0' && c != '1') {
                continue;
            }
            if (bits % 8 == 0) {
                // Starts a zeroed byte at every eighth bit, so '0' characters need no write and
                // unused low bits stay 0. "101" becomes the byte 0xA0 with `bits` = 3.
                bytes.push_back(0);
            }
            if (c == '1') {
                bytes.back() |= static_cast<uint8_t>(0x80 >> (bits % 8));
            }
            bits++;
        }
        // Runs after the loop because a later push_back could move the bytes. The exact bit count
        // is passed rather than a whole number of bytes, so a block can end in the middle of a
        // field.
        brivane_bitreader_init(&reader, bytes.empty() ? nullptr : bytes.data(), bits);
    }
};

// Spells a text as it travels in an update block: eight bits per character, highest first, then a
// zero byte as terminator. "x" gives "01111000 00000000 "; the spaces are for reading and `Stream`
// drops them.
std::string byte_bits(const std::string& text) {
    std::string bits;
    // The terminator is added as a one-character string because appending the literal "\0" would
    // stop at its first zero and add nothing.
    for (char c : text + std::string(1, '\0')) {
        for (int b = 7; b >= 0; b--) {
            bits += (static_cast<uint8_t>(c) >> b) & 1 ? '1' : '0';
        }
        bits += ' ';
    }
    return bits;
}

}  // namespace

// Index 0 belongs to the empty string from the start, and it counts towards the limit: a pool with
// max_strings 1 is already full when fresh. Out-of-range indices on either side give null.
TEST(StringPool, FreshPoolHoldsTheEmptyString) {
    Pool pool(4);
    EXPECT_EQ(brivane_string_pool_count(&pool), 1);
    EXPECT_STREQ(brivane_string_pool_get(&pool, 0), "");
    EXPECT_EQ(brivane_string_pool_find(&pool, ""), 0);
    EXPECT_EQ(brivane_string_pool_emplace(&pool, ""), 0);
    EXPECT_EQ(brivane_string_pool_get(&pool, 1), nullptr);
    EXPECT_EQ(brivane_string_pool_get(&pool, -1), nullptr);
    Pool single(1);
    EXPECT_EQ(brivane_string_pool_count(&single), 1);
}

TEST(StringPool, InternsEachTextOnceInOrder) {
    Pool pool(100);
    EXPECT_EQ(brivane_string_pool_emplace(&pool, "rifle"), 1);
    EXPECT_EQ(brivane_string_pool_emplace(&pool, "pistol"), 2);
    EXPECT_EQ(brivane_string_pool_emplace(&pool, "rifle"), 1);
    EXPECT_EQ(brivane_string_pool_count(&pool), 3);
    EXPECT_EQ(brivane_string_pool_find(&pool, "pistol"), 2);
    EXPECT_EQ(brivane_string_pool_find(&pool, "rocket"), -1);
    // A prefix of a stored text must not match, so the lookup has to compare the full length.
    EXPECT_EQ(brivane_string_pool_find(&pool, "rifl"), -1);
    // Interning more texts must leave earlier indices alone. The loop below fills the pool to
    // exactly its limit: the empty string, two weapons and 97 numbered texts make 100.
    EXPECT_STREQ(brivane_string_pool_get(&pool, 1), "rifle");
    // Enough texts to grow the byte store many times; each keeps its index.
    for (int i = 3; i < 100; i++) {
        ASSERT_EQ(brivane_string_pool_emplace(&pool, ("text " + std::to_string(i)).c_str()), i);
    }
    for (int i = 3; i < 100; i++) {
        EXPECT_EQ(brivane_string_pool_find(&pool, ("text " + std::to_string(i)).c_str()), i);
        EXPECT_EQ(brivane_string_pool_get(&pool, i), "text " + std::to_string(i));
    }
    brivane_string_pool_clear(&pool);
    EXPECT_EQ(brivane_string_pool_count(&pool), 1);
    EXPECT_EQ(brivane_string_pool_find(&pool, "rifle"), -1);
    // "pistol" had index 2 before the clear. Getting 1 now shows that both the old lookup entry
    // and the old numbering are gone, while the empty string keeps index 0.
    EXPECT_EQ(brivane_string_pool_emplace(&pool, "pistol"), 1);
}

// The limit of 1024 in the message includes the terminator, so 1023 characters is the longest text
// accepted and 1024 is the first one refused. A refusal returns -1 and leaves the count unchanged.
TEST(StringPool, TakesTextsOfUpTo1023Characters) {
    Pool pool(4);
    const std::string longest(1023, 'x');
    const std::string too_long(1024, 'y');
    LogCapture log;
    EXPECT_EQ(brivane_string_pool_emplace(&pool, longest.c_str()), 1);
    EXPECT_EQ(brivane_string_pool_find(&pool, longest.c_str()), 1);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(brivane_string_pool_emplace(&pool, too_long.c_str()), -1);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "Failed to add new string (" + too_long +
                                       ") to string pool (Weapons) because the string exceeds the maximum number of "
                                       "characters (1024)");
    EXPECT_EQ(brivane_string_pool_find(&pool, too_long.c_str()), -1);  // silently
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(brivane_string_pool_count(&pool), 2);
}

// The limit of 3 includes the empty string, so "a" and "b" fill the pool. The lookup of a known
// text has to come before the limit check, otherwise emplacing "b" again would fail and add log
// lines to the five expected ones.
TEST(StringPool, FullPoolListsItsStrings) {
    Pool pool(3);
    EXPECT_EQ(brivane_string_pool_emplace(&pool, "a"), 1);
    EXPECT_EQ(brivane_string_pool_emplace(&pool, "b"), 2);
    LogCapture log;
    EXPECT_EQ(brivane_string_pool_emplace(&pool, "b"), 2);  // known texts are still found
    EXPECT_EQ(brivane_string_pool_emplace(&pool, "c"), -1);
    const std::vector<std::string> expected = {
        "Failed to add new string (c) to string pool (Weapons) because the maximum number of strings (3) has been "
        "reached",
        "Existing strings in pool:", "    0: ", "    1: a", "    2: b"};
    ASSERT_EQ(log.lines().size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(log.lines()[i].text, expected[i]);
        EXPECT_EQ(log.lines()[i].level, BRIVANE_LOG_LEVEL_ERROR);
    }
    EXPECT_EQ(brivane_string_pool_count(&pool), 3);
}

// The argument is the number of strings to keep, counting the empty string: 2 leaves "" and "a".
TEST(StringPool, TruncateDropsTheNewestStrings) {
    Pool pool(8);
    for (const char* text : {"a", "b", "c", "d"}) {
        brivane_string_pool_emplace(&pool, text);
    }
    brivane_string_pool_truncate(&pool, 2);
    EXPECT_EQ(brivane_string_pool_count(&pool), 2);
    EXPECT_EQ(brivane_string_pool_find(&pool, "a"), 1);
    EXPECT_EQ(brivane_string_pool_find(&pool, "b"), -1);
    // "d" sat at index 4 before the truncation. It must now be added afresh at 2, which would fail
    // if the lookup still remembered the dropped entry.
    EXPECT_EQ(brivane_string_pool_emplace(&pool, "d"), 2);
    EXPECT_EQ(brivane_string_pool_emplace(&pool, "b"), 3);
    EXPECT_STREQ(brivane_string_pool_get(&pool, 2), "d");
}

TEST(StringPools, FollowTheRegistryAndCheckTheirArguments) {
    // The second pool has room for the empty string and one more, so "kept" fills it.
    Pools pools({16, 2});
    EXPECT_STREQ(pools.pools[0].name, "P0");
    EXPECT_EQ(pools.pools[1].max_strings, 2);
    EXPECT_EQ(brivane_string_pool_emplace(&pools.pools[1], "kept"), 1);
    LogCapture log;
    EXPECT_EQ(brivane_string_pools_find_string(pools.pools, pools.count, 1, "kept"), 1);
    EXPECT_STREQ(brivane_string_pools_get_string(pools.pools, pools.count, 1, 1), "kept");
    // A string index past the end returns null without a log line, unlike the bad pool indices
    // further down, which are reported.
    EXPECT_EQ(brivane_string_pools_get_string(pools.pools, pools.count, 1, 2), nullptr);
    EXPECT_EQ(brivane_string_pools_get_string_count(pools.pools, pools.count, 1), 2);
    EXPECT_TRUE(log.lines().empty());

    // Each bad argument has its own neutral result: -1 for a find, an empty string (not null) for
    // a get, 0 for a count. Each also logs one sentence, in call order, which the list below
    // relies on.
    EXPECT_EQ(brivane_string_pools_find_string(pools.pools, pools.count, 2, "kept"), -1);
    EXPECT_EQ(brivane_string_pools_find_string(pools.pools, pools.count, 0, nullptr), -1);
    EXPECT_STREQ(brivane_string_pools_get_string(pools.pools, pools.count, -1, 0), "");
    EXPECT_EQ(brivane_string_pools_get_string_count(pools.pools, pools.count, 2), 0);
    const std::vector<std::string> expected = {
        "Invalid string pool index (2) passed to brivane_simulation_find_string",
        "Invalid string passed to brivane_simulation_find_string",
        "Invalid string pool index (-1) passed to brivane_simulation_get_string",
        "Invalid string pool index (2) passed to brivane_simulation_get_string_count"};
    ASSERT_EQ(log.lines().size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(log.lines()[i].text, expected[i]);
    }

    brivane_string_pools_clear(pools.pools, pools.count);
    // Clearing keeps the pools themselves and their empty strings, hence a count of 1 each rather
    // than 0.
    EXPECT_EQ(pools.counts(), (std::vector<int32_t>{1, 1}));
    Registry empty;
    EXPECT_EQ(brivane_string_pools_create(empty), nullptr);
}

// The layout is one bit for whether the block has content, then one bit per pool for whether it
// has new strings. A pool that does gives the index of its first new string, then the strings,
// each followed by a bit telling whether another comes. The index is written once per pool, since
// later strings follow on. With max_strings 16 it takes 4 bits.
TEST(StringPoolUpdate, WritesTheDocumentedBits) {
    Pools pools({16, 16});
    ASSERT_EQ(brivane_string_pool_emplace(&pools.pools[1], "ab"), 1);
    {
        Bits bits;
        // Counts the receiver already holds, so also the index of the first string to send. Pool 0
        // holds 1 and sends nothing ("0"); pool 1 holds 2, so it sends from index 1: "1", "0001",
        // then "ab", its terminator and a final "0".
        const int32_t known[] = {1, 1};
        ASSERT_EQ(brivane_string_pools_write_updates(pools.pools, pools.count, &bits.writer, known, 0), 1);
        EXPECT_EQ(bits.text(), "1" "0" "1" "0001" "01100001" "01100010" "00000000" "0");
    }
    {
        // Nothing new: exactly one bit, and what came before stays.
        Bits bits;
        ASSERT_EQ(brivane_bitwriter_write_uint32(&bits.writer, 5, 7), 1);
        const int32_t known[] = {1, 2};
        ASSERT_EQ(brivane_string_pools_write_updates(pools.pools, pools.count, &bits.writer, known, 0), 1);
        EXPECT_EQ(bits.text(), "101" "0");
    }
    {
        // No pools at all.
        Bits bits;
        ASSERT_EQ(brivane_string_pools_write_updates(nullptr, 0, &bits.writer, nullptr, 0), 1);
        EXPECT_EQ(bits.text(), "0");
    }
    {
        // Several strings of one pool, from a count the receiver reports below 0 (it holds none).
        ASSERT_EQ(brivane_string_pool_emplace(&pools.pools[0], "x"), 1);
        Bits bits;
        // The negative count is treated as 0, so the empty string itself is sent: index "0000" and
        // a lone zero byte. The "1" after it announces "x". Of the last two zeros, the first ends
        // pool 0 and the second says pool 1 has nothing new.
        const int32_t known[] = {-5, 2};
        ASSERT_EQ(brivane_string_pools_write_updates(pools.pools, pools.count, &bits.writer, known, 0), 1);
        EXPECT_EQ(bits.text(), "1" "1" "0000" "00000000" "1" "01111000" "00000000" "0" "0");
    }
}

TEST(StringPoolUpdate, FailsOnAFullFixedWriter) {
    Pools pools({16});
    ASSERT_EQ(brivane_string_pool_emplace(&pools.pools[0], "long enough"), 1);
    // Room for 32 bits, while the block needs 102: two flag bits, 4 index bits and 12 bytes for
    // the text with its terminator. Only the flag "more" bit would come on top, so the write must
    // run out inside the string.
    uint8_t buffer[4];
    brivane_bitwriter writer;
    brivane_bitwriter_init_fixed(&writer, buffer, 32);
    const int32_t known[] = {1};
    LogCapture log;
    EXPECT_EQ(brivane_string_pools_write_updates(pools.pools, pools.count, &writer, known, 0), 0);
    EXPECT_TRUE(log.contains("Bitwriter overflow"));
}

TEST(StringPoolUpdate, NamesACaptureScopePerString) {
    Pools pools({16});
    ASSERT_EQ(brivane_string_pool_emplace(&pools.pools[0], "ab"), 1);
    ASSERT_EQ(brivane_string_pool_emplace(&pools.pools[0], std::string(1023, 'z').c_str()), 2);
    // Scope names are expected only without the validation flag; with it set, the same write must
    // succeed and add no nodes.
    for (int32_t debug_flags : {0, static_cast<int32_t>(BRIVANE_DEBUG_FLAGS_SERIALIZATION_VALIDATION)}) {
        SCOPED_TRACE(debug_flags);
        Bits bits;
        brivane_bitwriter_profile profile;
        brivane_bitwriter_profile_init(&profile);
        brivane_bitwriter_profile_reset(&profile, &bits.writer, "Update", 0);
        const int32_t known[] = {1};
        ASSERT_EQ(brivane_string_pools_write_updates(pools.pools, pools.count, &bits.writer, known, debug_flags), 1);
        brivane_bitwriter_profile_finish(&profile);
        std::vector<std::string> names;
        // Starts at 1 because node 0 is not one of the strings' scopes: the two strings must
        // account for all nodes after it.
        for (int32_t i = 1; i < brivane_array_get_count(&profile.node_tree.nodes); i++) {
            const auto* node =
                static_cast<const brivane_bitwriter_profile_node*>(brivane_array_get(&profile.node_tree.nodes, i));
            names.push_back(node->name ? node->name : "");
        }
        if (debug_flags == 0) {
            ASSERT_EQ(names.size(), 2u);
            EXPECT_EQ(names[0], "String (ab)");
            EXPECT_EQ(names[1], "String (" + std::string(1023, 'z') + ")");  // the longest text fits whole
        } else {
            EXPECT_TRUE(names.empty());
        }
        // The profile was bound to `bits.writer`, so it is reset with no writer and shut down
        // while `bits` is still alive.
        brivane_bitwriter_profile_reset(&profile, nullptr, nullptr, 0);
        brivane_bitwriter_profile_shutdown(&profile);
    }
}

// Both sides need the same pool sizes, because the width of the index depends on max_strings and
// is not sent. The size 300 adds indices that do not fit in one byte.
TEST(StringPoolUpdate, ReaderRebuildsTheWritersPools) {
    Pools server({16, 4, 300});
    Pools client({16, 4, 300});
    const char* texts[][3] = {{"rifle", "pistol", ""}, {"red", "", ""}, {"Ann", "Bob", "Cy"}};
    for (int round = 0; round < 3; round++) {
        for (int32_t p = 0; p < 3; p++) {
            // Empty entries mean that nothing is added to that pool in that round. They cannot be
            // passed on, since emplacing "" returns 0 and would fail the check.
            if (texts[p][round][0]) {
                ASSERT_GT(brivane_string_pool_emplace(&server.pools[p], texts[p][round]), 0);
            }
        }
        Bits bits;
        // Taken from the client anew each round, so only the difference is sent. The counts are
        // {1, 1, 1}, then {2, 2, 2}, then {3, 2, 3}, which makes the second and third rounds skip
        // pools with no news.
        const std::vector<int32_t> known = client.counts();
        ASSERT_EQ(brivane_string_pools_write_updates(server.pools, server.count, &bits.writer, known.data(), 0), 1);
        brivane_bitwriter_flush(&bits.writer);
        brivane_bitreader reader;
        brivane_bitreader_init(&reader, brivane_bitwriter_get_data(&bits.writer),
                               brivane_bitwriter_get_length(&bits.writer));
        ASSERT_EQ(brivane_string_pools_read_updates(client.pools, client.count, &reader), 1);
        // The reader must stop exactly at the end of the block; otherwise data written after it in
        // a larger stream would be read from the wrong position.
        EXPECT_EQ(brivane_bitreader_tell(&reader), brivane_bitreader_get_length(&reader));
        for (int32_t p = 0; p < 3; p++) {
            EXPECT_EQ(client.texts(p), server.texts(p));
        }
    }
}

TEST(StringPoolUpdate, RepeatedStringsAreSkipped) {
    Pools server({16});
    for (const char* text : {"a", "b", "c"}) {
        brivane_string_pool_emplace(&server.pools[0], text);
    }
    Pools client({16});
    brivane_string_pool_emplace(&client.pools[0], "a");
    brivane_string_pool_emplace(&client.pools[0], "b");
    // The server still believes the client holds only the empty string.
    Bits bits;
    // The block therefore starts at index 1, though the client already holds 3 strings. "a" and
    // "b" match what the client has at 1 and 2 and are passed over, and "c" is appended at 3. Such
    // an overlap is accepted; a gap past the count is not.
    const int32_t known[] = {1};
    ASSERT_EQ(brivane_string_pools_write_updates(server.pools, server.count, &bits.writer, known, 0), 1);
    Stream stream(bits.text());
    ASSERT_EQ(brivane_string_pools_read_updates(client.pools, client.count, &stream.reader), 1);
    EXPECT_EQ(client.texts(0), server.texts(0));
}

TEST(StringPoolUpdate, MalformedBlocksFailCleanlyAndAddNothing) {
    struct Case {
        const char* what;
        std::string bits;
        const char* sentence;  // the reader's ERROR line
    };
    // Two pools: max_strings 16 (4-bit index) and 4 (2-bit index); each reader holds "" and "a" in
    // the first pool and "" in the second.
    const std::string x = byte_bits("x");
    const std::string y = byte_bits("y");
    // Each block breaks one rule at a chosen point. In "1 1 0010", the bits say that the block has
    // content, that the first pool has a record, and that it starts at index 2, the next free one
    // there. Several cases add "x" successfully before failing, so they also check that the
    // addition is taken back.
    const Case cases[] = {
        {"empty block", "", "Failed to read string pool update because the block is empty"},
        {"first index beyond the count", "1 1 0011" + x + "0 0",
         "Failed to read string pool update because string index 3 does not follow the 2 strings of string pool "
         "(P0)"},
        {"a later pool fails after the first added", "1 1 0010" + x + "0 1 10" + y + "0",
         "Failed to read string pool update because string index 2 does not follow the 1 strings of string pool "
         "(P1)"},
        {"ends inside a string", "1 1 0010 0111", "Failed to read string pool update because the block ended inside "
                                                  "a string"},
        {"ends before the more bit", "1 1 0010" + x, "Failed to read string pool update because the block ended before "
                                                     "the end of a string pool"},
        {"ends before the second pool", "1 1 0010" + x + "0",
         "Failed to read string pool update because the block ended before the record of a string pool"},
        {"ends before the index", "1 1 00", "Failed to read string pool update because the block ended before a string "
                                            "index"},
        {"a string of 1024 characters", "1 1 0010" + [] {
             // 1024 characters with no terminator, after which the stream ends. The length limit
             // has to be noticed first, or the sentence would be the one about ending inside a
             // string.
             std::string s;
             for (int i = 0; i < 1024; i++) s += "01111000";
             return s;
         }(),
         "Failed to read string pool update because a string exceeds the maximum number of characters"},
        {"a new string the pool already holds", "1 1 0010" + byte_bits("a") + "0 0",
         "Failed to read string pool update because a new string is already in string pool (P0)"},
        {"one new string twice", "1 1 0010" + x + "1" + x + "0 0",
         "Failed to read string pool update because a new string is already in string pool (P0)"},
        {"more strings than the pool holds", "1 0 1 01" + x + "1" + y + "1" + byte_bits("z") + "1" + byte_bits("w") +
                                                 "0",
         "Failed to read string pool update because string pool (P1) already holds its maximum number of strings "
         "(4)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // New pools for each case, so a string left behind by one block cannot affect the next.
        Pools pools({16, 4});
        ASSERT_EQ(brivane_string_pool_emplace(&pools.pools[0], "a"), 1);
        Stream stream(c.bits);
        LogCapture log;
        AssertCapture asserts;
        EXPECT_EQ(brivane_string_pools_read_updates(pools.pools, pools.count, &stream.reader), 0);
        EXPECT_EQ(asserts.count(), 0u);  // peer data never reaches the assertion hook
        EXPECT_TRUE(log.contains(c.sentence));
        // Compares the texts and not just the counts, so a string that was replaced rather than
        // added would also show.
        EXPECT_EQ(pools.texts(0), (std::vector<std::string>{"", "a"}));
        EXPECT_EQ(pools.texts(1), (std::vector<std::string>{""}));
    }
}

TEST(StringPoolUpdate, AbsentBlockAndNoPoolsReadAsNothing) {
    Pools pools({16});
    Stream absent("0");
    EXPECT_EQ(brivane_string_pools_read_updates(pools.pools, pools.count, &absent.reader), 1);
    // An absent block costs exactly one bit, and the reader must be left right behind it.
    EXPECT_EQ(brivane_bitreader_tell(&absent.reader), 1u);
    Stream present("1");
    // With no pools there are no records to expect after the first bit, so a block of just "1" is
    // complete.
    EXPECT_EQ(brivane_string_pools_read_updates(nullptr, 0, &present.reader), 1);
    EXPECT_EQ(pools.counts(), (std::vector<int32_t>{1}));
}

TEST(StringPoolUpdate, ManyPoolsAreUndoneToo) {
    // Round brackets matter here: this is forty entries of 4, where braces would give the two
    // entries 40 and 4.
    std::vector<int32_t> sizes(40, 4);
    Pools pools(sizes);
    // Every pool but the last takes "x"; the last one fails.
    std::string bits = "1";
    for (int i = 0; i < 39; i++) {
        bits += "1 01" + byte_bits("x") + "0";
    }
    // Index 3 ("11") leaves a gap after the single string of the last pool, so the failure comes
    // only once 39 pools have taken "x". All of them must fall back to a count of 1, however many
    // pools were touched.
    bits += "1 11" + byte_bits("x") + "0";
    Stream stream(bits);
    LogCapture log;
    EXPECT_EQ(brivane_string_pools_read_updates(pools.pools, pools.count, &stream.reader), 0);
    EXPECT_EQ(pools.counts(), std::vector<int32_t>(40, 1));
}
