// Validation of the shared configuration (its order and sentences), the transport record check and
// the derived saved-input and saved-snapshot counts.
#include "brivane_registry.h"
#include "brivane_shared_configuration.h"
#include "test_configuration.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using brivane_test::AssertCapture;
using brivane_test::LogCapture;
using brivane_test::Registry;

namespace {

using Edit = std::function<void(brivane_shared_configuration*)>;

// Pairs one edit with the complete log line it must provoke. The line is compared for equality, so
// the wording, the printed value and the punctuation are all part of what the tests hold fixed.
struct Refusal {
    const char* sentence;
    Edit edit;
};

// Validates a valid configuration after `edit`; returns the result and the ERROR lines logged.
int validate_after(const Edit& edit, std::vector<std::string>* errors, brivane_registry* registry) {
    // The configuration is a local value, so an edit cannot carry over into the next call. The
    // registry belongs to the caller, who can still look at its finalized flag after validation
    // returns.
    brivane_shared_configuration c = brivane_test::valid_configuration(registry);
    edit(&c);
    // The capture starts after the edit has run, so that the collected lines come from the
    // validation call.
    LogCapture log;
    const int result = brivane_shared_configuration_validate(&c);
    for (const auto& line : log.lines()) {
        // Lines of other levels are passed over. An accepted configuration is therefore one that
        // logs no error, not necessarily one that logs nothing.
        if (line.level == BRIVANE_LOG_LEVEL_ERROR) {
            // Appends to the caller's vector without clearing it first. A test that validates
            // twice with the same vector has to empty it in between, or its count of errors covers
            // both runs.
            errors->push_back(line.text);
        }
    }
    return result;
}

// These four functions exist to give the transport record non-null pointers. The validation tests
// look at whether a function is set, not at what it returns.
int32_t noop_connect(void*) { return 1; }
void noop_disconnect(void*) {}
brivane_transport_event noop_poll(void*) { return brivane_transport_event{}; }
void noop_send(int32_t, const uint8_t*, uint64_t, void*) {}

// Starts from a zeroed record and sets just the four required functions, so the context stays
// null. A test that accepts this record thereby shows that a transport needs no context of its
// own.
brivane_transport minimal_transport() {
    brivane_transport t = {};
    t.connect_to_server = noop_connect;
    t.disconnect_from_server = noop_disconnect;
    t.poll = noop_poll;
    t.send = noop_send;
    return t;
}

}  // namespace

// Successful validation has a side effect: it finalizes the registry that the configuration points
// to. The other tests rely on this when they create a fresh registry for each case.
TEST(SharedConfiguration, ValidConfigurationPassesAndFinalizesTheRegistry) {
    Registry registry;
    brivane_shared_configuration c = brivane_test::valid_configuration(registry);
    LogCapture log;
    EXPECT_EQ(brivane_shared_configuration_validate(&c), 1);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(registry.registry->finalized, 1);
}

TEST(SharedConfiguration, EachCheckRefusesWithItsOwnSentence) {
    // Most rows break a single field of a valid configuration, so the sentence identifies the
    // check that spoke. The rows follow the alphabetical order of the field names. The valid
    // configuration has 16 for both max_clients and max_players, which is why setting max_players
    // to 0 is reported by the comparison of 16 with 0, while setting it to 65 passes that
    // comparison and is reported by the range check of max_players.
    const Refusal refusals[] = {
        {"Invalid value 0 specified for delta_compression_history_milliseconds",
         [](brivane_shared_configuration* c) { c->delta_compression_history_milliseconds = 0; }},
        {"entity_create_function must be specified",
         [](brivane_shared_configuration* c) { c->entity_create_function = nullptr; }},
        {"entity_destroy_function must be specified",
         [](brivane_shared_configuration* c) { c->entity_destroy_function = nullptr; }},
        {"entity_interpolate_function must be specified",
         [](brivane_shared_configuration* c) { c->entity_interpolate_function = nullptr; }},
        {"entity_read_function must be specified",
         [](brivane_shared_configuration* c) { c->entity_read_function = nullptr; }},
        {"entity_read_delta_function must be specified",
         [](brivane_shared_configuration* c) { c->entity_read_delta_function = nullptr; }},
        {"entity_write_function must be specified",
         [](brivane_shared_configuration* c) { c->entity_write_function = nullptr; }},
        {"entity_write_delta_function must be specified",
         [](brivane_shared_configuration* c) { c->entity_write_delta_function = nullptr; }},
        {"event_create_function must be specified",
         [](brivane_shared_configuration* c) { c->event_create_function = nullptr; }},
        {"event_destroy_function must be specified",
         [](brivane_shared_configuration* c) { c->event_destroy_function = nullptr; }},
        {"event_hash_function must be specified",
         [](brivane_shared_configuration* c) { c->event_hash_function = nullptr; }},
        {"event_read_function must be specified",
         [](brivane_shared_configuration* c) { c->event_read_function = nullptr; }},
        {"event_read_delta_function must be specified",
         [](brivane_shared_configuration* c) { c->event_read_delta_function = nullptr; }},
        {"event_write_function must be specified",
         [](brivane_shared_configuration* c) { c->event_write_function = nullptr; }},
        {"event_write_delta_function must be specified",
         [](brivane_shared_configuration* c) { c->event_write_delta_function = nullptr; }},
        {"input_read_function must be specified",
         [](brivane_shared_configuration* c) { c->input_read_function = nullptr; }},
        {"Invalid value -1 specified for input_size_bytes",
         [](brivane_shared_configuration* c) { c->input_size_bytes = -1; }},
        {"input_write_function must be specified",
         [](brivane_shared_configuration* c) { c->input_write_function = nullptr; }},
        {"Invalid value 0 specified for max_clients: must be greater than 0 and less than or equal to 64",
         [](brivane_shared_configuration* c) { c->max_clients = 0; }},
        // The range of max_clients is tested before it is compared with an out-of-range max_players.
        {"Invalid value 65 specified for max_clients: must be greater than 0 and less than or equal to 64",
         [](brivane_shared_configuration* c) {
             // With max_players at 70 the comparison 65 <= 70 would pass, so only the range check
             // of max_clients can produce this sentence. The 70 is out of range as well, so the
             // row also shows that max_clients is judged before max_players.
             c->max_clients = 65;
             c->max_players = 70;
         }},
        {"Invalid value 17 specified for max_clients, must be less than or equal to max_players (16)",
         [](brivane_shared_configuration* c) { c->max_clients = 17; }},
        {"Invalid value 16 specified for max_clients, must be less than or equal to max_players (0)",
         [](brivane_shared_configuration* c) { c->max_players = 0; }},
        {"Invalid value 0 specified for max_entities", [](brivane_shared_configuration* c) { c->max_entities = 0; }},
        {"Invalid value -1 specified for max_events", [](brivane_shared_configuration* c) { c->max_events = -1; }},
        {"Invalid value -1 specified for max_lag_compensation_milliseconds",
         [](brivane_shared_configuration* c) { c->max_lag_compensation_milliseconds = -1; }},
        {"Invalid value 0 specified for max_local_players",
         [](brivane_shared_configuration* c) { c->max_local_players = 0; }},
        {"Invalid value 0 specified for max_packet_size_bytes",
         [](brivane_shared_configuration* c) { c->max_packet_size_bytes = 0; }},
        {"Invalid value 65 specified for max_players: must be greater than 0 and less than or equal to 64",
         [](brivane_shared_configuration* c) { c->max_players = 65; }},
        {"A valid registry must be specified", [](brivane_shared_configuration* c) { c->registry = nullptr; }},
        {"Invalid value 0 specified for replay_chunk_seconds",
         [](brivane_shared_configuration* c) { c->replay_chunk_seconds = 0; }},
        {"Invalid value -1 specified for saved_instant_replays",
         [](brivane_shared_configuration* c) { c->saved_instant_replays = -1; }},
        {"simulate_frame_function must be specified",
         [](brivane_shared_configuration* c) { c->simulate_frame_function = nullptr; }},
        {"Invalid value -1 specified for snapshot_size_bytes",
         [](brivane_shared_configuration* c) { c->snapshot_size_bytes = -1; }},
        // Its size in bits would pass the 31-bit positions of readers and profiles.
        {"Invalid value 268435456 specified for snapshot_size_bytes",
         [](brivane_shared_configuration* c) { c->snapshot_size_bytes = 268435456; }},
        {"Invalid value 0 specified for tick_rate", [](brivane_shared_configuration* c) { c->tick_rate = 0; }},
        {"Invalid value 0 specified for ticks_per_server_send",
         [](brivane_shared_configuration* c) { c->ticks_per_server_send = 0; }},
        {"The specified transport must specify a connect_to_server function",
         [](brivane_shared_configuration* c) { c->transport.context = c; }},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.sentence);
        // Each case gets its own registry, because a case that wrongly passed would finalize it
        // and spoil the finalized check of the cases after it.
        Registry registry;
        std::vector<std::string> errors;
        EXPECT_EQ(validate_after(refusal.edit, &errors, registry), 0);
        // ASSERT rather than EXPECT, since the next line reads errors[0] and must not run on an
        // empty vector. The exact count also shows that validation stops at its first failure
        // instead of listing several.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], refusal.sentence);
        EXPECT_EQ(registry.registry->finalized, 0);  // a refused configuration finalizes nothing
    }
}

TEST(SharedConfiguration, OnlyTheFirstFailingCheckSpeaks) {
    Registry registry;
    std::vector<std::string> errors;
    // The defaults alone: no callbacks.
    EXPECT_EQ(validate_after([](brivane_shared_configuration* c) { brivane_shared_configuration_get_default(c); },
                             &errors, registry),
              0);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "entity_create_function must be specified");

    // validate_after appends, so the error of the first run has to go before the second is
    // counted. The registry can serve again because a refused configuration leaves it unfinalized.
    errors.clear();
    EXPECT_EQ(validate_after(
                  [](brivane_shared_configuration* c) {
                      // The three faults are set in the reverse of the order in which validation
                      // meets them. The report names max_entities, so the order of the checks
                      // decides and not the order of the assignments.
                      c->ticks_per_server_send = 0;
                      c->registry = nullptr;
                      c->max_entities = 0;
                  },
                  &errors, registry),
              0);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Invalid value 0 specified for max_entities");
}

TEST(SharedConfiguration, AcceptsTheEdgesOfEveryRange) {
    // Each edit moves fields to the last value that is still accepted; the refusal table holds
    // many of the neighbours just outside. For example max_events may be 0 but not -1, and
    // snapshot_size_bytes may be 268435455 but not 268435456. The first is 2147483640 bits, which
    // still fits 31 bits, and the second is 2147483648, which does not.
    const Edit edges[] = {
        [](brivane_shared_configuration* c) { c->delta_compression_history_milliseconds = 1; },
        [](brivane_shared_configuration* c) {
            // Both limits move together, because max_clients may not exceed max_players. Raising
            // max_clients alone to 64 would be refused against the 16 players of the valid
            // configuration.
            c->max_clients = 64;
            c->max_players = 64;
        },
        [](brivane_shared_configuration* c) {
            // Lowering max_players alone to 1 would leave 16 clients for one player and fail the
            // comparison, so the lower edge also needs both fields.
            c->max_clients = 1;
            c->max_players = 1;
        },
        [](brivane_shared_configuration* c) { c->max_events = 0; },
        [](brivane_shared_configuration* c) { c->snapshot_size_bytes = 0; },
        [](brivane_shared_configuration* c) { c->snapshot_size_bytes = 268435455; },
        [](brivane_shared_configuration* c) { c->timeout_seconds = -1; },
        [](brivane_shared_configuration* c) { c->transport = minimal_transport(); },
        [](brivane_shared_configuration* c) {
            // These two callbacks are optional, unlike the ones in the refusal table. Zero is
            // accepted for lag compensation and saved instant replays, whereas -1 is refused for
            // both.
            c->packet_compress_function = nullptr;
            c->snapshot_loaded_function = nullptr;
            c->max_lag_compensation_milliseconds = 0;
            c->saved_instant_replays = 0;
        },
    };
    // The edits carry no label, so the trace shows their position counted from 0. A failure under
    // trace 5, for instance, concerns the largest accepted snapshot size.
    int i = 0;
    for (const Edit& edit : edges) {
        SCOPED_TRACE(i++);
        // An accepted configuration finalizes its registry, so sharing one between the cases would
        // let an earlier case affect a later one.
        Registry registry;
        std::vector<std::string> errors;
        EXPECT_EQ(validate_after(edit, &errors, registry), 1);
        EXPECT_TRUE(errors.empty());
    }
}

TEST(SharedConfiguration, MissingConfigurationIsReported) {
    LogCapture log;
    // A null configuration is reported twice, by an assertion and by a log line, so both are
    // captured.
    AssertCapture asserts;
    EXPECT_EQ(brivane_shared_configuration_validate(nullptr), 0);
    ASSERT_EQ(asserts.count(), 1u);
    // The expression is the source text of the asserted condition. Renaming the parameter in the
    // validation function changes this string and fails the test.
    EXPECT_EQ(asserts.reports()[0].expression, "shared_configuration");
    EXPECT_TRUE(log.contains("Shared configuration must be non-null"));
}

TEST(SharedConfiguration, TransportRecordNeedsItsFourFunctionsOrNothing) {
    struct Case {
        const char* sentence;  // NULL: valid
        std::function<void(brivane_transport*)> edit;
    };
    // Every edit starts from a complete record. An entirely empty record is valid and stands for
    // no custom transport, but as soon as one field is set, all four functions are required.
    const Case cases[] = {
        {nullptr, [](brivane_transport* t) { *t = brivane_transport{}; }},
        {nullptr, [](brivane_transport*) {}},
        {"The specified transport must specify a connect_to_server function",
         [](brivane_transport* t) {
             *t = brivane_transport{};
             // The address serves only as some non-null value. It makes the record non-empty, so
             // the absent functions are no longer excused.
             t->context = t;
         }},
        {"The specified transport must specify a connect_to_server function",
         [](brivane_transport* t) { t->connect_to_server = nullptr; }},
        {"The specified transport must specify a disconnect_from_server function",
         [](brivane_transport* t) { t->disconnect_from_server = nullptr; }},
        {"The specified transport must specify a poll function", [](brivane_transport* t) { t->poll = nullptr; }},
        {"The specified transport must specify a send function", [](brivane_transport* t) { t->send = nullptr; }},
        // The first missing function in order is named.
        {"The specified transport must specify a poll function",
         [](brivane_transport* t) {
             t->poll = nullptr;
             t->send = nullptr;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sentence ? c.sentence : "valid");
        brivane_transport transport = minimal_transport();
        c.edit(&transport);
        LogCapture log;
        // The sentence doubles as the expected result: null means the record must pass with 1, and
        // any text means it must be refused with 0.
        EXPECT_EQ(brivane_shared_configuration_validate_transport(&transport), c.sentence ? 0 : 1);
        if (c.sentence) {
            // Here lines of every captured level count, not just errors, so a refusal has to
            // produce exactly one line in total.
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].text, c.sentence);
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
    // The loopback transport's record is a complete one.
    brivane_transport_loopback* loopback = brivane_transport_loopback_create(0);
    // Left uninitialised on purpose of the call below, which has to fill in the four functions
    // before the record is validated.
    brivane_transport record;
    brivane_transport_loopback_get_interface(&record, loopback);
    EXPECT_EQ(brivane_shared_configuration_validate_transport(&record), 1);
    brivane_transport_loopback_destroy(loopback);
}

TEST(SharedConfiguration, DerivedCountsRoundUpAndNeverReachZero) {
    struct Case {
        int32_t tick_rate, history_milliseconds, ticks_per_server_send;
        int32_t saved_inputs, saved_snapshots;
    };
    // The input count is tick_rate * milliseconds / 1000, rounded up; the snapshot count divides
    // that by ticks_per_server_send and rounds up again. 60 * 1500 / 1000 gives 90 inputs, and 90
    // / 4 = 22.5 gives 23 snapshots. 60 * 1 / 1000 = 0.06 still gives 1. In the row of two
    // millions the product is 10^12, so the multiplication has to be done in 64 bits although the
    // result, 10^9, fits 32.
    const Case cases[] = {
        {60, 1500, 1, 90, 90},
        {60, 1500, 4, 90, 23},
        {60, 1, 1, 1, 1},
        {30, 100, 1, 3, 3},
        {60, 1500, 100000, 90, 1},           // fewer than one send: still one snapshot
        {1000000, 1000000, 1, 1000000000, 1000000000},  // beyond 32 bits while multiplying
        {INT32_MAX, INT32_MAX, 1, INT32_MAX, INT32_MAX},  // beyond 32 bits as a result: capped
        {0, 1500, 0, 1, 1},                  // unvalidated: no division by zero, no empty ring
        {-60, 1500, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tick_rate) + " " + std::to_string(c.history_milliseconds) + " " +
                     std::to_string(c.ticks_per_server_send));
        // The configuration is filled with defaults and never validated, because the rows with a
        // tick rate of 0 or -60 would be refused. The count functions have to cope with such
        // values themselves.
        brivane_shared_configuration configuration;
        brivane_shared_configuration_get_default(&configuration);
        configuration.tick_rate = c.tick_rate;
        configuration.delta_compression_history_milliseconds = c.history_milliseconds;
        configuration.ticks_per_server_send = c.ticks_per_server_send;
        EXPECT_EQ(brivane_shared_configuration_get_saved_input_count(&configuration), c.saved_inputs);
        EXPECT_EQ(brivane_shared_configuration_get_saved_snapshot_count(&configuration), c.saved_snapshots);
    }
    // A null configuration gives 0, the one case in which the lower bound of 1 does not apply.
    // Each of the two calls raises its own assertion, hence the total of 2.
    AssertCapture asserts;
    EXPECT_EQ(brivane_shared_configuration_get_saved_input_count(nullptr), 0);
    EXPECT_EQ(brivane_shared_configuration_get_saved_snapshot_count(nullptr), 0);
    EXPECT_EQ(asserts.count(), 2u);
}
