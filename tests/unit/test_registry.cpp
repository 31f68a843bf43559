// The registry's internal lookups: counts, names, flags and pool sizes by index, bad indices, and
// finalization.
#include "brivane_registry.h"
#include "test_configuration.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string.h>

using brivane_test::AssertCapture;
using brivane_test::Registry;

// Registers named types, scenes and string pools, then reads counts, names, flags and limits back
// from the registry. Each kind numbers its own entries from zero in order of registration, and
// registering a known name again hands back the old index instead of adding an entry. A failed
// lookup returns null or zero and raises an assertion, which a capture object collects so that the
// test can carry on. Each test builds its own registry, so no state passes between them.
TEST(Registry, LooksDescriptorsUpByIndex) {
    Registry registry;
    char name[] = "Player";
    ASSERT_EQ(brivane_registry_register_entity(registry, name, 10), 0);
    ASSERT_EQ(brivane_registry_register_entity(registry, "Rocket", 11), 1);
    ASSERT_EQ(brivane_registry_register_event(registry, "Shot", 12, BRIVANE_EVENT_FLAGS_RELIABLE), 0);
    // A second registration keeps the first flags.
    ASSERT_EQ(brivane_registry_register_event(registry, "Shot", 12, BRIVANE_EVENT_FLAGS_INSTANT_REPLAY_LIVE), 0);
    ASSERT_EQ(brivane_registry_register_reliable_message(registry, "Chat", 13), 0);
    ASSERT_EQ(brivane_registry_register_scene(registry, "Lobby"), 0);
    ASSERT_EQ(brivane_registry_register_string_pool(registry, "Names", 7), 0);
    // The repeated name gets index 0 again and its new limit of 70 is dropped: the checks below
    // still find one pool with a limit of 7.
    ASSERT_EQ(brivane_registry_register_string_pool(registry, "Names", 70), 0);
    strcpy(name, "Ghost!");  // the registry holds its own copy

    EXPECT_EQ(brivane_registry_entity_types_count(registry), 2);
    EXPECT_EQ(brivane_registry_event_types_count(registry), 1);
    EXPECT_EQ(brivane_registry_reliable_message_types_count(registry), 1);
    EXPECT_EQ(brivane_registry_scene_count(registry), 1);
    EXPECT_EQ(brivane_registry_string_pools_count(registry), 1);
    EXPECT_STREQ(brivane_registry_get_entity_name(registry, 0), "Player");
    EXPECT_STREQ(brivane_registry_get_entity_name(registry, 1), "Rocket");
    EXPECT_STREQ(brivane_registry_get_event_name(registry, 0), "Shot");
    EXPECT_EQ(brivane_registry_get_event_flags(registry, 0), static_cast<uint32_t>(BRIVANE_EVENT_FLAGS_RELIABLE));
    EXPECT_STREQ(brivane_registry_get_string_pool_name(registry, 0), "Names");
    EXPECT_EQ(brivane_registry_get_string_pool_max_strings(registry, 0), 7);
}

TEST(Registry, ManyRegistrationsKeepTheirIndicesAcrossGrowth) {
    Registry registry;
    char name[16];
    for (int i = 0; i < 300; i++) {
        snprintf(name, sizeof(name), "Type%d", i);
        // The buffer is rewritten on each pass, so an entry that kept the pointer instead of a
        // copy would end up showing a later name.
        ASSERT_EQ(brivane_registry_register_entity(registry, name, 1000u + static_cast<uint64_t>(i)), i);
        ASSERT_EQ(brivane_registry_register_scene(registry, name), i);
    }
    for (int i = 0; i < 300; i++) {
        snprintf(name, sizeof(name), "Type%d", i);
        EXPECT_STREQ(brivane_registry_get_entity_name(registry, i), name);
        // Registering the same name and hash again has to find the existing entry, so the last one
        // returns 299 and not 300.
        EXPECT_EQ(brivane_registry_register_entity(registry, name, 1000u + static_cast<uint64_t>(i)), i);
        EXPECT_EQ(brivane_registry_register_scene(registry, name), i);
    }
}

TEST(Registry, BadIndicesAndMissingRegistriesAreReported) {
    Registry registry;
    ASSERT_EQ(brivane_registry_register_entity(registry, "Player", 1), 0);
    // Capture starts after the valid registration, so the list holds only what the bad calls below
    // raise.
    AssertCapture asserts;
    // With one entity registered, index 1 is the first past the end, and -1 tests the lower bound.
    EXPECT_EQ(brivane_registry_get_entity_name(registry, 1), nullptr);
    EXPECT_EQ(brivane_registry_get_entity_name(registry, -1), nullptr);
    EXPECT_EQ(brivane_registry_get_event_name(registry, 0), nullptr);
    EXPECT_EQ(brivane_registry_get_event_flags(registry, 0), 0u);
    EXPECT_EQ(brivane_registry_get_string_pool_name(registry, 0), nullptr);
    EXPECT_EQ(brivane_registry_get_string_pool_max_strings(registry, 0), 0);
    EXPECT_EQ(brivane_registry_entity_types_count(nullptr), 0);
    EXPECT_EQ(brivane_registry_string_pools_count(nullptr), 0);
    // One expression per call above, in call order: two for entities, two for events, two for
    // string pools, two for the null registry.
    const char* expected[] = {"entity_desc", "entity_desc", "event_desc", "event_desc",
                              "string_pool_desc", "string_pool_desc", "registry", "registry"};
    // A wrong count ends the test here, before the loop could index past the reports.
    ASSERT_EQ(asserts.count(), 8u);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(asserts.reports()[i].expression, expected[i]);
    }
}

TEST(Registry, FinalizationIsOneWayAndNamesHashWithoutTheirZero) {
    Registry registry;
    EXPECT_EQ(registry.registry->finalized, 0);
    brivane_registry_finalize(registry);
    EXPECT_EQ(registry.registry->finalized, 1);
    brivane_registry_finalize(registry);  // stays finalized
    EXPECT_EQ(registry.registry->finalized, 1);
    EXPECT_EQ(brivane_registry_name_hash(""), UINT64_C(0xEF46DB3751D8E999));  // XXH64 of nothing, seed 0
}
