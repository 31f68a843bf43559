// The simulation's exported functions as a game reaches them through libbrivane.so: a missing
// simulation gives the neutral result, with a report or a log line where the function makes one.
#include "brivane.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using brivane_test::AssertCapture;
using brivane_test::LogCapture;

// Calls the listed simulation functions with a null simulation and checks the result, the
// assertion reports and the logged warnings of each call. A table of rows holds a lambda that
// makes the call and compares its result, plus the number of reports and the log line to expect.
// One loop runs the rows, each under its own pair of captures, so a row sees only what its own
// call produced. A function that reports nothing and logs nothing is still pinned, because its row
// expects zero of both.
TEST(PublicSimulation, AMissingSimulationGivesTheNeutralResult) {
    struct Case {
        const char* name;
        // Functions that return nothing have no value to compare, so their lambdas return true and
        // such a row checks only that the call comes back and what it reports.
        std::function<bool()> call;  // true when the result is the neutral one
        size_t assertions;
        const char* log_line;  // NULL: none
    };
    // The neutral value depends on the function: -1 where 0 could be a real index, a null pointer
    // for inputs, 0 for flags. get_string must give an empty string and not null, since the row
    // builds a std::string from it.
    const Case cases[] = {
        {"spawn_entity", [] { return brivane_simulation_spawn_entity(nullptr, 0, -1) == -1; }, 1, nullptr},
        {"destroy_entity", [] { brivane_simulation_destroy_entity(nullptr, 0); return true; }, 1, nullptr},
        {"entity_teleported", [] { brivane_simulation_entity_teleported(nullptr, 0); return true; }, 1, nullptr},
        {"get_teleport_flag", [] { return brivane_simulation_get_teleport_flag(nullptr, 0) == 0; }, 0, nullptr},
        {"get_entity_owner", [] { return brivane_simulation_get_entity_owner(nullptr, 0) == -1; }, 1, nullptr},
        {"is_entity_simulated", [] { return brivane_simulation_is_entity_simulated(nullptr, 0) == 0; }, 0, nullptr},
        {"does_entity_have_simulated_state",
         [] { return brivane_simulation_does_entity_have_simulated_state(nullptr, 0) == 0; }, 0, nullptr},
        {"get_entity_time_milliseconds",
         [] { return brivane_simulation_get_entity_time_milliseconds(nullptr, 0) == -1; }, 0, nullptr},
        {"spawn_event", [] { return brivane_simulation_spawn_event(nullptr, 0, -1) == -1; }, 0,
         "Failed to spawn event because an invalid simulation was specified"},
        {"get_frame_type",
         [] { return brivane_simulation_get_frame_type(nullptr) == BRIVANE_FRAME_TYPE_AUTHORITATIVE; }, 1, nullptr},
        {"get_scene", [] { return brivane_simulation_get_scene(nullptr) == 0; }, 1, nullptr},
        {"set_scene", [] { brivane_simulation_set_scene(nullptr, 0); return true; }, 1, nullptr},
        {"get_input", [] { return brivane_simulation_get_input(nullptr, 0) == nullptr; }, 1, nullptr},
        {"get_previous_input", [] { return brivane_simulation_get_previous_input(nullptr, 0) == nullptr; }, 1, nullptr},
        {"get_input_age", [] { return brivane_simulation_get_input_age(nullptr, 0) == 0; }, 1, nullptr},
        {"find_string", [] { return brivane_simulation_find_string(nullptr, 0, "a") == -1; }, 0,
         "Invalid simulation passed to brivane_simulation_find_string"},
        {"get_string", [] { return std::string(brivane_simulation_get_string(nullptr, 0, 0)).empty(); }, 0,
         "Invalid simulation passed to brivane_simulation_get_string"},
        {"get_string_count", [] { return brivane_simulation_get_string_count(nullptr, 0) == 0; }, 0,
         "Invalid simulation passed to brivane_simulation_get_string_count"},
    };
    for (const Case& c : cases) {
        // All rows share the same checks below, so the trace is what names the failing function.
        SCOPED_TRACE(c.name);
        // The expected counts are per row: spawn_entity and destroy_entity each expect 1 report,
        // and captures that lived across rows could show the second one 2.
        LogCapture log(BRIVANE_LOG_LEVEL_WARN);
        AssertCapture asserts;
        EXPECT_TRUE(c.call());
        EXPECT_EQ(AssertCapture::count(), c.assertions);
        if (c.assertions > 0) {
            EXPECT_EQ(AssertCapture::reports()[0].expression, "simulation");
        }
        // The total and the match below work together: one line in all, and it is the expected
        // one, so an extra warning fails the row too.
        EXPECT_EQ(LogCapture::lines().size(), c.log_line ? 1u : 0u);
        if (c.log_line) {
            EXPECT_EQ(LogCapture::count(c.log_line), 1);
        }
    }
}
