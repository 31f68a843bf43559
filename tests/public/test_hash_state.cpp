// The hash state as a game uses it: a record on its own stack, through libbrivane.so only.
#include "brivane.h"

#include <gtest/gtest.h>

// Taking a digest does not close the state: the empty digest is read first, and the update after
// it still gives the plain digest of "abc" with seed 0.
TEST(PublicHashState, StackRecordHashesWithXxh64) {
    brivane_hash_state state;
    brivane_hash_state_init(&state, 0);
    EXPECT_EQ(brivane_hash_state_digest(&state), 0xef46db3751d8e999ull);
    brivane_hash_state_update(&state, "abc", 3);
    EXPECT_EQ(brivane_hash_state_digest(&state), 0x44bc2cf5ad770999ull);
}

TEST(PublicHashState, CreatedRecordMatchesStackRecord) {
    brivane_hash_state* created = brivane_hash_state_create();
    ASSERT_NE(created, nullptr);
    brivane_hash_state local;
    brivane_hash_state_init(created, 42);
    brivane_hash_state_init(&local, 42);
    // The integer is hashed most significant byte first whatever the host's byte order, so it must
    // match the bytes 1 to 8 fed to the other state. Both states share seed 42.
    brivane_hash_state_update_uint64(created, 0x0102030405060708ull);
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    brivane_hash_state_update(&local, bytes, sizeof(bytes));
    EXPECT_EQ(brivane_hash_state_digest(created), brivane_hash_state_digest(&local));
    brivane_hash_state_destroy(created);
}
