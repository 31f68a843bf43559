// Packet capture files: their outer structure, the events of each update, opening and closing.
// Every file is parsed as JSON; the test reads the events from the parsed document.
#include "brivane_server.h"

#include "json_parser.h"
#include "server_history_fixture.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace brivane_test;

namespace {

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A path in the test's temporary directory, removed before and after.
struct TempPath {
    std::string path;
    explicit TempPath(const std::string& name)
        : path(::testing::TempDir() + "brivane_capture_" + std::to_string(getpid()) + "_" + name) {
        remove(path.c_str());
    }
    ~TempPath() { remove(path.c_str()); }
};

// The capture's "traceEvents", or an empty list (with a failure) when the file is not the document.
std::vector<Json> trace_events(const std::string& path) {
    Json document;
    const std::string text = read_file(path);
    if (!JsonParser(text).parse(&document) || document.kind != Json::Object || document.members.size() != 1 ||
        !document.get("traceEvents") || document.get("traceEvents")->kind != Json::Array) {
        ADD_FAILURE() << "not a complete capture document:\n" << text;
        return {};
    }
    return document.get("traceEvents")->items;
}

// The process name and one thread name per client slot, in order.
void expect_header(const std::vector<Json>& events, int32_t clients) {
    ASSERT_GE(events.size(), static_cast<size_t>(1 + clients));
    EXPECT_EQ(events[0].string_at("name"), "process_name");
    EXPECT_EQ(events[0].string_at("ph"), "M");
    EXPECT_EQ(events[0].number_at("pid"), 1);
    EXPECT_EQ(events[0].get("tid"), nullptr);
    ASSERT_NE(events[0].get("args"), nullptr);
    EXPECT_EQ(events[0].get("args")->string_at("name"), "Updates");
    for (int32_t c = 0; c < clients; ++c) {
        const Json& event = events[static_cast<size_t>(1 + c)];
        EXPECT_EQ(event.string_at("name"), "thread_name");
        EXPECT_EQ(event.string_at("ph"), "M");
        EXPECT_EQ(event.number_at("pid"), 1);
        EXPECT_EQ(event.number_at("tid"), c);
        ASSERT_NE(event.get("args"), nullptr);
        EXPECT_EQ(event.get("args")->string_at("name"), "Server to Client " + std::to_string(c));
    }
}

GameLimits two_clients() {
    GameLimits limits;
    limits.max_players = 2;
    return limits;
}

// Writes an update of `bits` bits through the capture, its bits split over the named scopes.
void capture_update(brivane_server* server, const char* name, int32_t client_index,
                    const std::vector<std::pair<const char*, int>>& scopes, int32_t written = 1) {
    brivane_bitwriter writer;
    brivane_bitwriter_init_dynamic(&writer, 0);
    brivane_server_capture_update_begin(server, &writer, name, client_index);
    for (const auto& scope : scopes) {
        brivane_bitwriter_capture_scope_begin(&writer, scope.first);
        for (int i = 0; i < scope.second; ++i) {
            brivane_bitwriter_write_bit_1(&writer);
        }
        brivane_bitwriter_capture_scope_end(&writer);
    }
    brivane_server_capture_update_end(server, written);
    EXPECT_EQ(writer.profile, nullptr);
    brivane_bitwriter_shutdown(&writer);
}

TEST(ServerCapture, EmptyCaptureHoldsTheTrackNames) {
    HistoryServer history(two_clients());
    TempPath file("empty.json");
    brivane_server_capture_start(history.server, file.path.c_str());
    brivane_server_capture_stop(history.server);
    const std::vector<Json> events = trace_events(file.path);
    EXPECT_EQ(events.size(), 3u);
    expect_header(events, 2);
    brivane_server_capture_stop(history.server);  // nothing open: nothing happens

    // Destroying a server that was never started completes an open capture too.
    TempPath unstopped("destroyed.json");
    {
        HistoryServer destroyed(two_clients());
        brivane_server_capture_start(destroyed.server, unstopped.path.c_str());
    }
    expect_header(trace_events(unstopped.path), 2);
}

// Updates follow each other on one axis counted in bits; scopes are laid inside their update; an
// update that was not written adds nothing. Names are escaped.
TEST(ServerCapture, UpdatesAreBoxesOfTheirSize) {
    HistoryServer history(two_clients());
    TempPath file("updates.json");
    brivane_server_capture_start(history.server, file.path.c_str());
    capture_update(history.server, "Update (1 -> 2)", 1, {{"Part \"A\"", 60}, {"B\\", 40}});
    capture_update(history.server, "Update (baseline -> 3)", 0, {{"C", 40}}, 0);
    capture_update(history.server, "Baseline", 0, {{"C", 40}});
    EXPECT_EQ(history.server->capture_clock, 140u);
    brivane_server_capture_stop(history.server);

    const std::vector<Json> events = trace_events(file.path);
    expect_header(events, 2);
    struct Expected {
        const char* name;
        int tid, ts, dur;
    };
    const Expected expected[] = {
        {"Update (1 -> 2) (100 bits)", 1, 0, 100},
        {"Part \"A\" (60 bits)", 1, 0, 60},
        {"B\\ (40 bits)", 1, 60, 40},
        {"Baseline (40 bits)", 0, 100, 40},
        {"C (40 bits)", 0, 100, 40},
    };
    ASSERT_EQ(events.size(), 3u + 5u);
    for (size_t i = 0; i < 5; ++i) {
        const Json& event = events[3 + i];
        EXPECT_EQ(event.string_at("name"), expected[i].name);
        EXPECT_EQ(event.string_at("ph"), "X");
        EXPECT_EQ(event.number_at("pid"), 1);
        EXPECT_EQ(event.number_at("tid"), expected[i].tid) << expected[i].name;
        EXPECT_EQ(event.number_at("ts"), expected[i].ts) << expected[i].name;
        EXPECT_EQ(event.number_at("dur"), expected[i].dur) << expected[i].name;
        ASSERT_NE(event.get("args"), nullptr);
        EXPECT_EQ(event.get("args")->number_at("bits"), expected[i].dur);
    }
}

TEST(ServerCapture, RefusedStartsAndBadPaths) {
    TempPath file("refused.json");
    {
        HistoryServer validating(two_clients(), [](brivane_shared_configuration* shared, brivane_server_configuration*) {
            shared->debug_flags = BRIVANE_DEBUG_FLAGS_SERIALIZATION_VALIDATION;
        });
        LogCapture log;
        brivane_server_capture_start(validating.server, file.path.c_str());
        EXPECT_EQ(LogCapture::count("Packet captures are not supported while serialization validation is enabled"), 1);
        EXPECT_FALSE(file_exists(file.path));
        EXPECT_EQ(validating.server->capture_file, nullptr);
    }
    HistoryServer history(two_clients());
    const std::string missing_directory = ::testing::TempDir() + "brivane_no_such_directory/capture.json";
    struct Case {
        const char* path;
        const char* error_part;
    };
    const Case cases[] = {
        {nullptr, "Failed to start packet capture because no file path was given"},
        {"", "Failed to start packet capture because no file path was given"},
        {missing_directory.c_str(), "could not be opened for writing"},
    };
    for (const Case& test : cases) {
        LogCapture log;
        AssertCapture asserts;
        brivane_server_capture_start(history.server, test.path);
        EXPECT_EQ(LogCapture::count_containing(test.error_part), 1) << (test.path ? test.path : "NULL");
        ASSERT_EQ(LogCapture::lines().size(), 1u);
        EXPECT_EQ(LogCapture::lines()[0].level, BRIVANE_LOG_LEVEL_ERROR);
        EXPECT_EQ(history.server->capture_file, nullptr);
        EXPECT_EQ(AssertCapture::count(), 0u);
    }

    // A write that fails (a full device) is reported when the capture closes.
    if (file_exists("/dev/full")) {
        LogCapture log;
        brivane_server_capture_start(history.server, "/dev/full");
        ASSERT_NE(history.server->capture_file, nullptr);
        brivane_server_capture_stop(history.server);
        EXPECT_EQ(LogCapture::count_containing("Failed to write packet capture file"), 1);
        EXPECT_EQ(history.server->capture_file, nullptr);
    }
}

// A second start finishes the first file; stopping the server closes the capture as stop does.
TEST(ServerCapture, SecondStartAndServerStopCloseTheFile) {
    HistoryServer history(two_clients());
    TempPath first("first.json");
    TempPath second("second.json");
    brivane_server_capture_start(history.server, first.path.c_str());
    capture_update(history.server, "Baseline", 1, {{"A", 8}});
    brivane_server_capture_start(history.server, second.path.c_str());
    EXPECT_EQ(history.server->capture_clock, 0u);
    capture_update(history.server, "Baseline", 0, {{"A", 16}});
    EXPECT_EQ(trace_events(first.path).size(), 3u + 2u);

    brivane_server_start(history.server);
    brivane_server_stop(history.server);
    EXPECT_EQ(history.server->capture_file, nullptr);
    const std::vector<Json> events = trace_events(second.path);
    ASSERT_EQ(events.size(), 3u + 2u);
    EXPECT_EQ(events[3].number_at("dur"), 16);
    brivane_server_capture_stop(history.server);
    EXPECT_EQ(trace_events(second.path).size(), 3u + 2u);
}

// Through the frame loop: every update sent to the client is one box on its track, boxes laid end
// to end, each as long as the message in bits; the server's stop completes the file.
TEST(ServerCapture, UpdatesOfAServedClient) {
    TempPath file("served.json");
    server_test::ServerFixture f;
    JoinedClient joined(f);
    brivane_server_capture_start(f.server, file.path.c_str());
    joined.client->clear_received();
    joined.step(30);
    std::vector<size_t> sizes;  // bytes of each update the client got, baselines and deltas
    for (int32_t channel : {BRIVANE_YOJIMBO_CHANNEL_UPDATE, BRIVANE_YOJIMBO_CHANNEL_BASELINE}) {
        for (const server_test::Bytes& message : joined.client->received[channel]) {
            sizes.push_back(message.size());
        }
    }
    brivane_server_stop(f.server);
    double clock = 0;
    size_t roots = 0;
    for (const Json& event : trace_events(file.path)) {
        const std::string name = event.string_at("name");
        if (name.rfind("Update (", 0) != 0 && name.rfind("Baseline (", 0) != 0) {
            continue;
        }
        EXPECT_EQ(event.number_at("tid"), 0);
        EXPECT_EQ(event.number_at("ts"), clock) << name;
        const double bits = event.number_at("dur");
        EXPECT_GT(bits, 0);
        clock += bits;
        roots++;
    }
    EXPECT_EQ(roots, sizes.size());
    EXPECT_GE(roots, 29u);
    double bytes = 0;
    for (size_t size : sizes) {
        bytes += static_cast<double>(size);
    }
    // Each message is its bits flushed to whole bytes.
    EXPECT_LE(clock, 8 * bytes);
    EXPECT_GT(clock, 8 * bytes - 8 * static_cast<double>(sizes.size()));
}

}  // namespace
