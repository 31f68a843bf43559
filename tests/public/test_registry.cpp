// Registration as a game does it through libbrivane.so: indices in registration order, the same
// registration twice, hash collisions, refusals and the finalized registry.
#include "brivane.h"
#include "test_configuration.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

using brivane_test::AssertCapture;
using brivane_test::LogCapture;
using brivane_test::Registry;

namespace {

// The three kinds keyed by the game's hash, registered through one signature.
struct HashedKind {
    // The singular appears in the finalized sentence and labels the trace, while the collision
    // sentence needs the plural.
    const char* noun;  // as in "Failed to register <noun> because ..."
    const char* plural;
    int32_t (*register_type)(brivane_registry*, const char*, uint64_t);
};

// Events take a flags argument that the other two kinds lack. Fixing it here gives all three the
// signature that the table stores.
int32_t register_event(brivane_registry* registry, const char* name, uint64_t hash) {
    return brivane_registry_register_event(registry, name, hash, BRIVANE_EVENT_FLAGS_RELIABLE);
}

const HashedKind kHashedKinds[] = {
    {"entity", "entity types", brivane_registry_register_entity},
    {"event", "event types", register_event},
    {"reliable message", "reliable message types", brivane_registry_register_reliable_message},
};

// Only the low 32 bits of the hash are printed, in decimal: 0x12345678 appears as 305419896. The
// name already registered comes before the refused one.
std::string collision_sentence(const HashedKind& kind, unsigned low_bits, const char* stored, const char* given) {
    return std::string("Hash collision (") + std::to_string(low_bits) + ") between " + kind.plural + " " + stored +
           " and " + given +
           "! This should be extremely rare. To fix this, simply make a small change to one of the two types so "
           "that a different hash is generated.";
}

std::string finalized_sentence(const char* noun) {
    return std::string("Failed to register ") + noun + " because the registry has already been finalized for use";
}

// Computing the protocol id finalizes the registry as a side effect. The id itself is not needed
// here, so it is dropped.
void finalize(brivane_registry* registry) {
    brivane_shared_configuration configuration = brivane_test::valid_configuration(registry);
    (void)brivane_shared_configuration_calculate_protocol_id(&configuration);
}

}  // namespace

// Each kind gets a registry of its own, so its indices start at 0 and the expected numbers hold
// for all three. A type is identified by name and hash together, but a hash may belong to one name
// only.
TEST(PublicRegistry, HashedTypesAreNumberedInOrderAndRefuseCollisions) {
    for (const HashedKind& kind : kHashedKinds) {
        SCOPED_TRACE(kind.noun);
        Registry registry;
        LogCapture log;
        EXPECT_EQ(kind.register_type(registry, "Player", 0x1111), 0);
        EXPECT_EQ(kind.register_type(registry, "Rocket", 0x2222), 1);
        EXPECT_EQ(kind.register_type(registry, "", 0x3333), 2);  // an empty name is a name
        // The same name and hash again: the first index, nothing added.
        EXPECT_EQ(kind.register_type(registry, "Player", 0x1111), 0);
        // Index 3 shows that registering Player again used up no number.
        EXPECT_EQ(kind.register_type(registry, "Crate", 0x4444), 3);
        // The same name under another hash is another type.
        EXPECT_EQ(kind.register_type(registry, "Player", 0x5555), 4);
        // A repeated registration, an empty name and a known name with a new hash are all accepted
        // without a log line.
        EXPECT_TRUE(log.lines().empty());

        // A hash taken by another name: refused, and the first type keeps its index.
        const uint64_t hash = UINT64_C(0xABCDEF0012345678);
        // The upper half of this hash is nonzero so that the sentence below can show it being left
        // out.
        EXPECT_EQ(kind.register_type(registry, "Door", hash), 5);
        EXPECT_EQ(kind.register_type(registry, "Window", hash), -1);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].level, BRIVANE_LOG_LEVEL_ERROR);
        EXPECT_EQ(log.lines()[0].text, collision_sentence(kind, 0x12345678u, "Door", "Window"));
        EXPECT_EQ(kind.register_type(registry, "Door", hash), 5);
        // Door had 5 and the next new type gets 6, so the refused Window took no index.
        EXPECT_EQ(kind.register_type(registry, "Fence", 0x6666), 6);
    }
}

// Scenes and pools have separate numbering, both starting at 0. Without a hash there is nothing to
// collide, and a known name just returns its first index.
TEST(PublicRegistry, ScenesAndStringPoolsAreKeyedByName) {
    Registry registry;
    LogCapture log;
    EXPECT_EQ(brivane_registry_register_scene(registry, "Lobby"), 0);
    EXPECT_EQ(brivane_registry_register_scene(registry, "Arena"), 1);
    EXPECT_EQ(brivane_registry_register_scene(registry, "Lobby"), 0);
    EXPECT_EQ(brivane_registry_register_string_pool(registry, "Weapons", 16), 0);
    EXPECT_EQ(brivane_registry_register_string_pool(registry, "Names", 1), 1);  // only the empty string
    // A different size for a known pool is neither an error nor a new pool: the index stays 0 and
    // nothing is logged.
    EXPECT_EQ(brivane_registry_register_string_pool(registry, "Weapons", 99), 0);
    EXPECT_TRUE(log.lines().empty());
}

TEST(PublicRegistry, RefusesBadArgumentsWithTheirSentences) {
    Registry registry;
    struct Case {
        const char* what;
        // The registration runs while the table is being built, and its return value is kept here
        // for the loop to check.
        int32_t result;
        const char* sentence;   // NULL: no log line
        const char* assertion;  // NULL: no report
    };
    // Both captures must exist before the table, because its initializers make the calls that log
    // and report.
    LogCapture log;
    AssertCapture asserts;
    // Braced initializers are evaluated from left to right, so lines and reports arrive in table
    // order. Entities, events and messages only report, pools only log, and scenes do both.
    const Case cases[] = {
        {"entity without registry", brivane_registry_register_entity(nullptr, "A", 1), nullptr, "registry"},
        {"entity without name", brivane_registry_register_entity(registry, nullptr, 1), nullptr, "name"},
        {"event without name", brivane_registry_register_event(registry, nullptr, 1, 0), nullptr, "name"},
        {"message without name", brivane_registry_register_reliable_message(registry, nullptr, 1), nullptr, "name"},
        {"scene without registry", brivane_registry_register_scene(nullptr, "A"),
         "Failed to register scene because the specified registry was invalid", "registry"},
        {"scene without name", brivane_registry_register_scene(registry, nullptr),
         "Failed to register scene because no name was specified", "name"},
        {"scene with empty name", brivane_registry_register_scene(registry, ""),
         "Failed to register scene because no name was specified", "name[0] != '\\0'"},
        {"pool without registry", brivane_registry_register_string_pool(nullptr, "A", 4),
         "Failed to register string pool because the specified registry was invalid", nullptr},
        {"pool without name", brivane_registry_register_string_pool(registry, nullptr, 4),
         "Failed to register string pool because no name was specified", nullptr},
        {"pool with empty name", brivane_registry_register_string_pool(registry, "", 4),
         "Failed to register string pool because no name was specified", nullptr},
        {"pool of no strings", brivane_registry_register_string_pool(registry, "A", 0),
         "Failed to register string pool because an invalid number of maximum strings (0) was specified", nullptr},
    };
    // Each case logged at most one line and raised at most one report, in the order of the table.
    size_t line = 0;
    size_t report = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, -1);
        if (c.sentence) {
            // The bound is asserted first, so a missing line ends the test instead of indexing
            // past the end.
            ASSERT_LT(line, log.lines().size());
            EXPECT_EQ(log.lines()[line++].text, c.sentence);
        }
        if (c.assertion) {
            ASSERT_LT(report, asserts.reports().size());
            EXPECT_EQ(asserts.reports()[report++].expression, c.assertion);
        }
    }
    // Both positions must finish at the end of their lists, seven entries each. This catches a
    // line or report from a case whose table entry says NULL.
    EXPECT_EQ(line, log.lines().size());
    EXPECT_EQ(report, asserts.reports().size());
    // Nothing was added by the refusals.
    EXPECT_EQ(brivane_registry_register_entity(registry, "First", 1), 0);
    EXPECT_EQ(brivane_registry_register_scene(registry, "First"), 0);
    EXPECT_EQ(brivane_registry_register_string_pool(registry, "First", 2), 0);
}

TEST(PublicRegistry, RefusesEveryRegistrationOnceFinalized) {
    Registry registry;
    ASSERT_EQ(brivane_registry_register_entity(registry, "Player", 1), 0);
    // Finalizing comes before the captures because computing the id logs its own lines, which
    // would upset the exact count of five below.
    finalize(registry);
    LogCapture log;
    AssertCapture asserts;
    // An open registry would return 0 for this repeat, so the finalized check takes precedence
    // over the lookup of known types.
    EXPECT_EQ(brivane_registry_register_entity(registry, "Player", 1), -1);  // even a known type
    EXPECT_EQ(brivane_registry_register_event(registry, "Shot", 2, 0), -1);
    EXPECT_EQ(brivane_registry_register_reliable_message(registry, "Chat", 3), -1);
    EXPECT_EQ(brivane_registry_register_scene(registry, "Lobby"), -1);
    EXPECT_EQ(brivane_registry_register_string_pool(registry, "Names", 8), -1);
    // The nouns follow the order of the five calls above, since line i is compared with noun i.
    const char* nouns[] = {"entity", "event", "reliable message", "scene", "string pool"};
    ASSERT_EQ(log.lines().size(), 5u);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(log.lines()[i].text, finalized_sentence(nouns[i]));
        EXPECT_EQ(log.lines()[i].level, BRIVANE_LOG_LEVEL_ERROR);
    }
    // Every kind but string pools also reports to the assertion hook.
    ASSERT_EQ(asserts.count(), 4u);
    // The four reports carry the same expression, so they need no matching to their calls.
    for (const auto& report : asserts.reports()) {
        EXPECT_EQ(report.expression, "!registry->finalized");
    }
}
