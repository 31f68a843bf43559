// The shared configuration as a game uses it through libbrivane.so: defaults and the protocol id,
// which covers the version, 15 settings and the registry, and nothing else.
#include "brivane.h"
#include "test_configuration.h"
#include "test_support.h"

#include <gtest/gtest.h>

// An independent digest to hold the library's against.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

using brivane_test::AssertCapture;
using brivane_test::LogCapture;
using brivane_test::Registry;

namespace {

using Edit = std::function<void(brivane_shared_configuration*)>;

// The protocol id of a valid configuration over a fresh registry filled by `fill`, after `edit`.
uint64_t protocol_id(const Edit& edit, const std::function<void(brivane_registry*)>& fill = nullptr) {
    // The registry must be new for each call: computing the id finalizes it, and a later call
    // could register nothing more in it.
    Registry registry;
    // An empty function means no registrations, which leaves a valid but empty registry.
    if (fill) {
        fill(registry);
    }
    brivane_shared_configuration configuration = brivane_test::valid_configuration(registry);
    // The edit comes last so that it overrides the values valid_configuration has set.
    if (edit) {
        edit(&configuration);
    }
    return brivane_shared_configuration_calculate_protocol_id(&configuration);
}

// The configuration stays unedited, so ids from two calls can differ only through what was
// registered.
uint64_t registry_id(const std::function<void(brivane_registry*)>& fill) { return protocol_id(nullptr, fill); }

// Appends the low `size` bytes of the value, most significant first, independent of the host's
// byte order. For example, 77 with size 4 becomes 00 00 00 4D.
void append_be(std::vector<uint8_t>* bytes, uint64_t value, int size) {
    for (int i = size - 1; i >= 0; i--) {
        bytes->push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// The terminating zero is left out, unlike the version string, which is hashed with its zero.
void append_text(std::vector<uint8_t>* bytes, const char* text) { bytes->insert(bytes->end(), text, text + strlen(text)); }

}  // namespace

TEST(PublicSharedConfiguration, DefaultsAreTheDocumentedOnes) {
    brivane_shared_configuration c;
    // The fill pattern makes a field that get_default leaves unwritten show up as 0xA5 bytes
    // instead of passing as zero by luck.
    memset(&c, 0xA5, sizeof(c));
    brivane_shared_configuration_get_default(&c);
    EXPECT_EQ(c.entity_create_function, nullptr);
    EXPECT_EQ(c.simulate_frame_function, nullptr);
    EXPECT_EQ(c.packet_compress_function, nullptr);
    EXPECT_EQ(c.snapshot_loaded_function, nullptr);
    EXPECT_EQ(c.user_data, nullptr);
    EXPECT_EQ(c.registry, nullptr);
    const brivane_transport zero_transport = {};
    // Comparing the bytes covers every member of the transport without naming them.
    EXPECT_EQ(memcmp(&c.transport, &zero_transport, sizeof(zero_transport)), 0);
    EXPECT_EQ(c.protocol_version, 0u);
    EXPECT_EQ(c.debug_flags, 0);
    EXPECT_EQ(c.delta_compression_history_milliseconds, 1500);
    // 31 has the five lowest bits set.
    EXPECT_EQ(c.feature_flags, 31);
    EXPECT_EQ(c.input_size_bytes, 0);
    EXPECT_EQ(c.max_clients, 16);
    EXPECT_EQ(c.max_entities, 1000);
    EXPECT_EQ(c.max_events, 1000);
    EXPECT_EQ(c.max_lag_compensation_milliseconds, 200);
    EXPECT_EQ(c.max_local_players, 8);
    EXPECT_EQ(c.max_packet_size_bytes, 262144);
    EXPECT_EQ(c.max_players, 16);
    EXPECT_EQ(c.replay_chunk_seconds, 10);
    EXPECT_EQ(c.saved_instant_replays, 1);
    EXPECT_EQ(c.snapshot_size_bytes, 4096);
    EXPECT_EQ(c.tick_rate, 60);
    EXPECT_EQ(c.ticks_per_server_send, 1);
    EXPECT_EQ(c.timeout_seconds, 5);
}

// Rebuilds the hashed bytes by hand and digests them with the separate xxHash header. A change to
// the order, width or byte order of any hashed value breaks the match, and it would also stop
// peers from agreeing on the id.
TEST(PublicSharedConfiguration, ProtocolIdIsTheDigestOfVersionSettingsAndRegistry) {
    Registry registry;
    // Eight different bytes in the hash make a wrong byte order visible, which a small value such
    // as 1 would show less clearly.
    ASSERT_EQ(brivane_registry_register_entity(registry, "Player", UINT64_C(0x0102030405060708)), 0);
    ASSERT_EQ(brivane_registry_register_event(registry, "Shot", 0xAB, BRIVANE_EVENT_FLAGS_RELIABLE), 0);
    ASSERT_EQ(brivane_registry_register_reliable_message(registry, "Chat", 0xCD), 0);
    ASSERT_EQ(brivane_registry_register_scene(registry, "Lobby"), 0);
    ASSERT_EQ(brivane_registry_register_string_pool(registry, "Names", 64), 0);
    brivane_shared_configuration c = brivane_test::valid_configuration(registry);
    // The protocol version is the seed of the digest and is not among the hashed bytes, so it is
    // passed separately to XXH64 below.
    c.protocol_version = UINT64_C(0x1122334455667788);
    c.max_events = 77;
    // A negative value checks the signed case: it is hashed as the bytes FF FF FF FD but logged as
    // -3.
    c.debug_flags = -3;

    std::vector<uint8_t> bytes;
    const char version[] = "Brivane 4.1.0";
    bytes.insert(bytes.end(), version, version + sizeof(version));  // with its zero: 14 bytes
    // The order is part of the id and runs alphabetically by field name. A new hashed setting has
    // to enter this list at the place where the library feeds it. input_size_bytes and
    // timeout_seconds are absent because they do not affect the id.
    const int32_t settings[] = {c.debug_flags,
                                c.delta_compression_history_milliseconds,
                                c.feature_flags,
                                c.max_clients,
                                c.max_entities,
                                c.max_events,
                                c.max_lag_compensation_milliseconds,
                                c.max_local_players,
                                c.max_packet_size_bytes,
                                c.max_players,
                                c.replay_chunk_seconds,
                                c.saved_instant_replays,
                                c.snapshot_size_bytes,
                                c.tick_rate,
                                c.ticks_per_server_send};
    for (int32_t value : settings) {
        // Each setting takes four bytes, so the fifteen of them make up the 60 in the size check
        // below.
        append_be(&bytes, static_cast<uint32_t>(value), 4);
    }
    // Entities, events and reliable messages follow in that order, each as its name and then its
    // 8-byte hash. The event's reliable flag adds nothing.
    append_text(&bytes, "Player");
    append_be(&bytes, UINT64_C(0x0102030405060708), 8);
    append_text(&bytes, "Shot");
    append_be(&bytes, 0xAB, 8);
    append_text(&bytes, "Chat");
    append_be(&bytes, 0xCD, 8);
    // Scenes and string pools contribute their names alone; the pool's size of 64 is not fed.
    append_text(&bytes, "Lobby");
    append_text(&bytes, "Names");
    // The sum is 122 bytes. Checking it first separates a mistake in this hand-made layout from a
    // real difference in the digest.
    ASSERT_EQ(bytes.size(), 14u + 60u + 6 + 8 + 4 + 8 + 4 + 8 + 5 + 5);

    // The capture starts only now, so the lines it holds come from this one calculation and the
    // first two have fixed positions.
    LogCapture log;
    EXPECT_EQ(brivane_shared_configuration_calculate_protocol_id(&c), XXH64(bytes.data(), bytes.size(), c.protocol_version));
    // Every step is logged at VERBOSE, in the order fed.
    ASSERT_GE(log.lines().size(), 2u);
    // Log lines print numbers in decimal: this is 0x1122334455667788, and the hash 0xAB further
    // down appears as 171.
    EXPECT_EQ(log.lines()[0].text, "Initializing protocol ID hash with protocol version: 1234605616436508552");
    EXPECT_EQ(log.lines()[1].text, "Hashing Brivane version string: Brivane 4.1.0");
    EXPECT_TRUE(log.contains("Hashing debug flags: -3"));
    EXPECT_TRUE(log.contains("Hashing max events: 77"));
    EXPECT_TRUE(log.contains("Hashing entity type 0 name: Player"));
    EXPECT_TRUE(log.contains("Hashing entity type 0 hash: 72623859790382856"));
    EXPECT_TRUE(log.contains("Hashing event type 0 hash: 171"));
    EXPECT_TRUE(log.contains("Hashing reliable message type 0 name: Chat"));
    EXPECT_TRUE(log.contains("Hashing scene 0 name: Lobby"));
    EXPECT_TRUE(log.contains("Hashing string pool 0 name: Names"));
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.level, BRIVANE_LOG_LEVEL_VERBOSE);
    }
    // Computing it finalized the registry.
    EXPECT_EQ(brivane_registry_register_scene(registry, "Arena"), -1);
}

// Peers with different settings must not end up with the same id, so each edit changes one hashed
// value and the result is compared with the base and with all earlier results.
TEST(PublicSharedConfiguration, ProtocolIdChangesWithEveryHashedValue) {
    const uint64_t base = protocol_id(nullptr);
    const std::vector<std::pair<const char*, Edit>> edits = {
        {"protocol_version", [](brivane_shared_configuration* c) { c->protocol_version = 1; }},
        {"debug_flags", [](brivane_shared_configuration* c) { c->debug_flags = 4; }},
        {"delta_compression_history_milliseconds",
         [](brivane_shared_configuration* c) { c->delta_compression_history_milliseconds++; }},
        {"feature_flags", [](brivane_shared_configuration* c) { c->feature_flags = 15; }},
        {"max_clients", [](brivane_shared_configuration* c) { c->max_clients--; }},
        {"max_entities", [](brivane_shared_configuration* c) { c->max_entities++; }},
        {"max_events", [](brivane_shared_configuration* c) { c->max_events++; }},
        {"max_lag_compensation_milliseconds",
         [](brivane_shared_configuration* c) { c->max_lag_compensation_milliseconds++; }},
        {"max_local_players", [](brivane_shared_configuration* c) { c->max_local_players++; }},
        {"max_packet_size_bytes", [](brivane_shared_configuration* c) { c->max_packet_size_bytes++; }},
        {"max_players", [](brivane_shared_configuration* c) { c->max_players++; }},
        {"replay_chunk_seconds", [](brivane_shared_configuration* c) { c->replay_chunk_seconds++; }},
        {"saved_instant_replays", [](brivane_shared_configuration* c) { c->saved_instant_replays++; }},
        {"snapshot_size_bytes", [](brivane_shared_configuration* c) { c->snapshot_size_bytes++; }},
        {"tick_rate", [](brivane_shared_configuration* c) { c->tick_rate++; }},
        {"ticks_per_server_send", [](brivane_shared_configuration* c) { c->ticks_per_server_send++; }},
    };
    // The base goes in first, so an edit that has no effect fails in the first comparison.
    std::vector<uint64_t> seen = {base};
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.first);
        // Every edit starts from a fresh valid configuration, so edits do not add up. Raising
        // either of two settings by one still gives different ids, because each setting has its
        // own place in the hashed bytes.
        const uint64_t id = protocol_id(edit.second);
        for (uint64_t other : seen) {
            EXPECT_NE(id, other);
        }
        seen.push_back(id);
    }
}

// These values may differ between peers that still have to agree on the id, such as callbacks and
// addresses that exist only in one process. Each edit must therefore give exactly the base id.
TEST(PublicSharedConfiguration, ProtocolIdIgnoresCallbacksUserDataTransportAndLocalSizes) {
    const uint64_t base = protocol_id(nullptr);
    // Static storage lets the lambda below use the address without capturing it; only the address
    // matters.
    static int game;
    // The transport edit captures this pointer, so the loopback has to live until the loop over
    // the edits has finished.
    brivane_transport_loopback* loopback = brivane_transport_loopback_create(0);
    const std::vector<std::pair<const char*, Edit>> edits = {
        {"input_size_bytes", [](brivane_shared_configuration* c) { c->input_size_bytes = 64; }},
        {"timeout_seconds", [](brivane_shared_configuration* c) { c->timeout_seconds = 30; }},
        {"callbacks",
         [](brivane_shared_configuration* c) {
             c->entity_create_function = nullptr;
             c->simulate_frame_function = nullptr;
             // A lambda without captures converts to the plain function pointer the field needs,
             // and int32_t{0} gives it the matching return type.
             c->packet_compress_function = [](int32_t, const uint8_t*, uint64_t, uint8_t*, uint64_t*, void*) {
                 return int32_t{0};
             };
         }},
        {"user_data", [](brivane_shared_configuration* c) { c->user_data = &game; }},
        {"transport",
         [loopback](brivane_shared_configuration* c) {
             // This fills the transport with a real interface, in contrast to the all-zero
             // default.
             brivane_transport_loopback_get_interface(&c->transport, loopback);
         }},
    };
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.first);
        EXPECT_EQ(protocol_id(edit.second), base);
    }
    brivane_transport_loopback_destroy(loopback);
}

// Five registries, four of them small variations on the same two entities, must give five
// different ids.
TEST(PublicSharedConfiguration, ProtocolIdCoversRegisteredNamesHashesAndOrder) {
    const uint64_t empty = registry_id(nullptr);
    // This pair is the reference: the next three change its order, one letter of a name, and one
    // hash.
    const uint64_t two = registry_id([](brivane_registry* r) {
        brivane_registry_register_entity(r, "Player", 1);
        brivane_registry_register_entity(r, "Rocket", 2);
    });
    // The same two types in another order get other indices, so peers registering them this way
    // must not match.
    const uint64_t swapped = registry_id([](brivane_registry* r) {
        brivane_registry_register_entity(r, "Rocket", 2);
        brivane_registry_register_entity(r, "Player", 1);
    });
    const uint64_t renamed = registry_id([](brivane_registry* r) {
        brivane_registry_register_entity(r, "Player", 1);
        brivane_registry_register_entity(r, "Rockets", 2);
    });
    // The names equal those of the reference, so only the hash of Rocket can set this id apart.
    const uint64_t rehashed = registry_id([](brivane_registry* r) {
        brivane_registry_register_entity(r, "Player", 1);
        brivane_registry_register_entity(r, "Rocket", 3);
    });
    const std::vector<uint64_t> ids = {empty, two, swapped, renamed, rehashed};
    for (size_t i = 0; i < ids.size(); i++) {
        // Starting at i + 1 compares each pair once, ten in all for five ids.
        for (size_t j = i + 1; j < ids.size(); j++) {
            EXPECT_NE(ids[i], ids[j]) << i << " and " << j;
        }
    }
    // Event flags and pool sizes are not part of it.
    EXPECT_EQ(registry_id([](brivane_registry* r) { brivane_registry_register_event(r, "Shot", 5, 0); }),
              registry_id([](brivane_registry* r) { brivane_registry_register_event(r, "Shot", 5, 3); }));
    // Two peers can therefore disagree about a pool's size, 2 against 900 here, without the id
    // revealing it.
    EXPECT_EQ(registry_id([](brivane_registry* r) { brivane_registry_register_string_pool(r, "Names", 2); }),
              registry_id([](brivane_registry* r) { brivane_registry_register_string_pool(r, "Names", 900); }));
}

// Names are fed with no count and no separator, so registries that feed the same bytes share an id.
// These collisions are part of the id as peers compute it; they are kept, not fixed.
TEST(PublicSharedConfiguration, ProtocolIdKeepsTheCollisionsOfItsByteLayout) {
    // Each entry holds a label and two ways of filling a registry that are different in meaning
    // but feed identical bytes.
    const std::vector<std::pair<const char*, std::pair<std::function<void(brivane_registry*)>,
                                                       std::function<void(brivane_registry*)>>>>
        collisions = {
            {"scene names split differently",
             {[](brivane_registry* r) {
                  // Both sides feed the bytes "abc", since nothing marks where one scene name
                  // ends.
                  brivane_registry_register_scene(r, "ab");
                  brivane_registry_register_scene(r, "c");
              },
              [](brivane_registry* r) {
                  brivane_registry_register_scene(r, "a");
                  brivane_registry_register_scene(r, "bc");
              }}},
            {"a scene or a string pool of one name",
             {[](brivane_registry* r) { brivane_registry_register_scene(r, "Names"); },
              [](brivane_registry* r) { brivane_registry_register_string_pool(r, "Names", 4); }}},
            {"the last scene's tail or the first pool's head",
             {[](brivane_registry* r) {
                  // Pool names directly follow scene names, so "LobbyNa" and "mes" join into
                  // "LobbyNames", just as "Lobby" and "Names" do.
                  brivane_registry_register_scene(r, "LobbyNa");
                  brivane_registry_register_string_pool(r, "mes", 4);
              },
              [](brivane_registry* r) {
                  brivane_registry_register_scene(r, "Lobby");
                  brivane_registry_register_string_pool(r, "Names", 4);
              }}},
            {"an entity type or an event type of one name and hash",
             {[](brivane_registry* r) { brivane_registry_register_entity(r, "Door", 9); },
              [](brivane_registry* r) { brivane_registry_register_event(r, "Door", 9, 0); }}},
            {"an event type or a reliable message type of one name and hash",
             {[](brivane_registry* r) { brivane_registry_register_event(r, "Chat", 9, 0); },
              [](brivane_registry* r) { brivane_registry_register_reliable_message(r, "Chat", 9); }}},
        };
    for (const auto& collision : collisions) {
        SCOPED_TRACE(collision.first);
        // Each side is registered in a registry of its own, so equal ids come from equal bytes and
        // not from shared state.
        EXPECT_EQ(registry_id(collision.second.first), registry_id(collision.second.second));
    }
    // Without a registry the id covers the configuration alone, like an empty registry.
    brivane_shared_configuration c = brivane_test::valid_configuration(nullptr);
    // A missing registry is reported to the assertion hook, yet the calculation still returns an
    // id, so the report has to be captured here.
    AssertCapture asserts;
    EXPECT_EQ(brivane_shared_configuration_calculate_protocol_id(&c), registry_id(nullptr));
    // The comparison above computes two ids but only one report is expected, so an empty registry
    // raises none.
    ASSERT_EQ(asserts.count(), 1u);
    EXPECT_EQ(asserts.reports()[0].expression, "registry");
}
