// The replay stream: chunks as the game receives them, read back record by record the way a
// playback client reads them, and held against the world the server simulated.
#include "brivane_server.h"

#include "brivane_bitreader.h"
#include "brivane_common_entities_cache.h"
#include "brivane_frame.h"
#include "brivane_registry.h"
#include "brivane_snapshot_delta.h"
#include "brivane_string_pool.h"
#include "server_fixture.h"
#include "server_history_fixture.h"
#include "test_world.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

using namespace brivane_test;

namespace {

const uint32_t kReplayFlags = 13;

struct Chunk {
    std::vector<uint8_t> bytes;
    int32_t chunk_index;
    int32_t start_time;
    int32_t end_time;
};

// What one entity slot held: its type and values (-1: empty).
struct Slot {
    int32_t type;
    uint32_t values[2];
    bool operator==(const Slot& other) const {
        return type == other.type && (type < 0 || (values[0] == other.values[0] && values[1] == other.values[1]));
    }
};
using World = std::vector<Slot>;

// Put in the server's copy of the configuration: the game's entity delta, or a failure while
// g_fail_deltas is set (the game's own copy keeps the real callback).
bool g_fail_deltas = false;
brivane_delta_result write_delta_failing_on_demand(int32_t type, uint32_t base_flags, uint32_t flags,
                                                   brivane_bitwriter* writer, brivane_bitreader* reader,
                                                   brivane_bitreader* base, void* user_data) {
    return g_fail_deltas ? BRIVANE_DELTA_RESULT_FAILURE
                         : static_cast<TestGame*>(user_data)->configuration.entity_write_delta_function(
                               type, base_flags, flags, writer, reader, base, user_data);
}

// Runs `run` with every entity delta failing: the recorder's ERRORs logged meanwhile (the server
// never says it shuts down).
int recorder_errors_while_failing(const std::function<void()>& run) {
    LogCapture log;
    g_fail_deltas = true;
    run();
    g_fail_deltas = false;
    EXPECT_EQ(LogCapture::count_containing("will shutdown"), 0);
    return LogCapture::count_containing("Failed to write the replay");
}

// What the game was given: every chunk (copied) and the world of every frame the replay showed.
struct Recording {
    std::vector<Chunk> chunks;
    std::map<int32_t, World> worlds;  // by frame
    brivane_server* stop_writing_in = nullptr;  // a callback that stops writing on this server

    void attach(brivane_server_configuration* configuration) {
        configuration->replay_chunk_written_function = [](const brivane_replay_chunk* chunk, void* user_data) {
            Recording* recording = static_cast<Recording*>(user_data);
            recording->chunks.push_back({std::vector<uint8_t>(chunk->data, chunk->data + chunk->size),
                                         chunk->chunk_index, chunk->start_time_milliseconds,
                                         chunk->end_time_milliseconds});
            if (recording->stop_writing_in) {
                brivane_server_replay_write_stop(recording->stop_writing_in);
            }
        };
        configuration->user_data = this;
    }
    void remember(TestGame& game, const brivane_simulation* simulation) {
        World& world = worlds[simulation->frame.raw_value];
        world.clear();
        for (int32_t i = 0; i < game.configuration.max_entities; ++i) {
            const GameEntity& entity = game.entities[static_cast<size_t>(i)];
            world.push_back({simulation->entity_types[i], {entity.values[0], entity.values[1]}});
        }
    }
};

// Movers hold the frame they were simulated in (plus their index), in their 16 bits.
void move_movers(TestGame& game, brivane_simulation* simulation) {
    for (int32_t i = 0; i < simulation->shared_configuration->max_entities; ++i) {
        if (simulation->entity_types[i] == TestGame::kMover) {
            game.entities[static_cast<size_t>(i)].values[0] =
                static_cast<uint32_t>(simulation->frame.raw_value + i) & TestGame::kValueMax;
        }
    }
}

// 60 Hz, a send every frame, chunks of 10 s. Every send frame is appended to the replay and the
// world it showed remembered.
struct ReplayServer : HistoryServer {
    Recording recording;
    std::vector<Chunk>& chunks = recording.chunks;

    explicit ReplayServer(uint32_t debug_flags = 0)
        : HistoryServer(GameLimits(), [&](brivane_shared_configuration* shared, brivane_server_configuration* configuration) {
              shared->tick_rate = 60;
              shared->ticks_per_server_send = 1;
              shared->replay_chunk_seconds = 10;
              shared->debug_flags = debug_flags;
              configuration->instant_replay_max_seconds = 1;
              configuration->write_replay_on_start = 1;
              recording.attach(configuration);
          }) {
        brivane_simulation* sim = simulation();
        for (int32_t i = 0; i < 3; ++i) {
            game.spawn(sim, TestGame::kMover, -1, 0);
        }
        game.spawn(sim, TestGame::kCrate, -1, 5);
        game.on_simulate = [this](brivane_simulation* s) { move_movers(game, s); };
    }

    void append() {
        recording.remember(game, simulation());
        EXPECT_EQ(brivane_server_write_snapshot_to_replay(server), 1);
    }
    // The record of frame 0 (the frame loop's first send is frame 1; this one starts at 0 ms).
    void append_frame_zero() {
        ASSERT_EQ(brivane_snapshot_build(latest(), simulation(), 11, nullptr, 0), 1);
        append();
    }
    void run_appending(int32_t frame) {
        run_to(frame, [this] { append(); });
    }
    int32_t add_string(const char* text) { return brivane_string_pool_emplace(&simulation()->string_pools[0], text); }
};

struct ReadRecord {
    int32_t frame;
    uint64_t string_block_bits;
    World world;
};

World world_of(const brivane_snapshot* snapshot) {
    World world;
    const brivane_shared_configuration* configuration = snapshot->shared_configuration;
    for (int32_t i = 0; i < configuration->max_entities; ++i) {
        Slot slot = {snapshot->entity_types[i], {0, 0}};
        if (slot.type >= 0) {
            brivane_bitreader reader;
            brivane_bitreader_init(&reader, snapshot->data, snapshot->data_length_bits);
            brivane_bitreader_seek(&reader, static_cast<uint64_t>(snapshot->entity_offsets[i]));
            for (int v = 0; v < TestGame::values_of(slot.type); ++v) {
                EXPECT_TRUE(brivane_bitreader_read_uint32(&reader, &slot.values[v], TestGame::kValueMax));
            }
        }
        world.push_back(slot);
    }
    return world;
}

// Reads a chunk on its own, as a playback client starting there would: the first record against
// no base at the frame of start_time, each next one against the record before, up to end_time.
// The string pools carry over from the caller (fresh ones for a chunk read on its own).
std::vector<ReadRecord> read_chunk(const Chunk& chunk, const brivane_shared_configuration* configuration,
                                   brivane_string_pool* pools) {
    std::vector<ReadRecord> records;
    brivane_bitreader reader;
    brivane_bitreader_init(&reader, chunk.bytes.data(), chunk.bytes.size() * 8);
    Snapshot a(configuration);
    Snapshot b(configuration);
    brivane_snapshot* current = a.get();
    brivane_snapshot* base = nullptr;
    const int32_t pool_count = brivane_registry_string_pools_count(configuration->registry);
    const brivane_frame_int last = brivane_frame_int_from_milliseconds(configuration, chunk.end_time);
    for (brivane_frame_int frame = brivane_frame_int_from_milliseconds(configuration, chunk.start_time);
         brivane_frame_int_diff(frame, last) <= 0; frame = brivane_frame_int_add(frame, configuration->ticks_per_server_send)) {
        const uint64_t before = brivane_bitreader_tell(&reader);
        EXPECT_EQ(brivane_string_pools_read_updates(pools, pool_count, &reader), 1) << frame.raw_value;
        const uint64_t block_bits = brivane_bitreader_tell(&reader) - before;
        if (!brivane_snapshot_read_delta(current, &reader, frame, base, kReplayFlags)) {
            ADD_FAILURE() << "record of frame " << frame.raw_value << " unreadable";
            return records;
        }
        records.push_back({frame.raw_value, block_bits, world_of(current)});
        base = current;
        current = current == a.get() ? b.get() : a.get();
    }
    EXPECT_LT(chunk.bytes.size() * 8 - brivane_bitreader_tell(&reader), 8u) << "bits left after the last record";
    return records;
}

struct Pools {
    brivane_string_pool* pools;
    int32_t count;
    explicit Pools(const brivane_shared_configuration* configuration)
        : pools(brivane_string_pools_create(configuration->registry)),
          count(brivane_registry_string_pools_count(configuration->registry)) {}
    ~Pools() { brivane_string_pools_destroy(pools, count); }
    int32_t strings() const { return brivane_string_pool_count(&pools[0]); }
};

// Every record of every chunk is the world the server simulated on that frame.
void expect_chunks_show_the_game(const Recording& recording, const brivane_shared_configuration* configuration) {
    for (const Chunk& chunk : recording.chunks) {
        Pools pools(configuration);
        for (const ReadRecord& record : read_chunk(chunk, configuration, pools.pools)) {
            ASSERT_EQ(recording.worlds.count(record.frame), 1u) << record.frame;
            EXPECT_TRUE(record.world == recording.worlds.at(record.frame))
                << "chunk " << chunk.chunk_index << " frame " << record.frame;
        }
    }
}
void expect_chunks_show_the_game(ReplayServer& replay) {
    expect_chunks_show_the_game(replay.recording, &replay.game.configuration);
}

// With writing off up to frame `off_until` no chunk comes; started again, writing begins a new
// replay at chunk 0 (the one chunk handed over by the stop at `until`); every chunk shows the game.
void expect_restart_begins_a_replay(ReplayServer& replay, int32_t off_until, int32_t until) {
    const size_t chunks = replay.chunks.size();
    replay.run_appending(off_until);
    brivane_server_replay_write_stop(replay.server);  // off already: nothing
    EXPECT_EQ(replay.chunks.size(), chunks);
    brivane_server_replay_write_start(replay.server);
    replay.run_appending(until);
    brivane_server_replay_write_stop(replay.server);
    ASSERT_EQ(replay.chunks.size(), chunks + 1);
    EXPECT_EQ(replay.chunks.back().chunk_index, 0);
    EXPECT_EQ(replay.chunks.back().start_time,
              brivane_frame_int_to_milliseconds(&replay.game.configuration, off_until + 1));
    expect_chunks_show_the_game(replay);
}

// A chunk beginning at 0 ms holds the records up to and including 10 000 ms (frame 600); frame
// 601 starts the next chunk with a full snapshot, readable on its own. The first record of each
// chunk carries every string; a string registered mid-chunk travels once, in the next record.
TEST(ServerReplay, ChunksAndTheirStrings) {
    ReplayServer replay;
    replay.add_string("alpha");
    replay.append_frame_zero();
    replay.run_to(299, [&] { replay.append(); });
    replay.add_string("beta \"quoted\"");
    replay.run_appending(600);
    EXPECT_TRUE(replay.chunks.empty());
    replay.run_appending(601);
    ASSERT_EQ(replay.chunks.size(), 1u);
    EXPECT_EQ(replay.chunks[0].chunk_index, 0);
    EXPECT_EQ(replay.chunks[0].start_time, 0);
    EXPECT_EQ(replay.chunks[0].end_time, 10000);
    replay.run_appending(1202);
    ASSERT_EQ(replay.chunks.size(), 2u);
    EXPECT_EQ(replay.chunks[1].chunk_index, 1);
    EXPECT_EQ(replay.chunks[1].start_time, 10017);  // frame 601
    EXPECT_EQ(replay.chunks[1].end_time, 20017);    // frame 1201, not the next chunk's first
    brivane_server_replay_write_stop(replay.server);
    ASSERT_EQ(replay.chunks.size(), 3u);
    EXPECT_EQ(replay.chunks[2].chunk_index, 2);
    EXPECT_EQ(replay.chunks[2].start_time, replay.chunks[2].end_time);  // frame 1202 alone

    expect_chunks_show_the_game(replay);
    for (const Chunk& chunk : replay.chunks) {
        Pools pools(&replay.game.configuration);
        const std::vector<ReadRecord> records = read_chunk(chunk, &replay.game.configuration, pools.pools);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(pools.strings(), 3);
        for (size_t i = 0; i < records.size(); ++i) {
            // Only the first record of a chunk and the first written after "beta" was added hold strings.
            const bool carries = i == 0 || records[i].frame == 300;
            EXPECT_EQ(records[i].string_block_bits > 1, carries) << "frame " << records[i].frame;
        }
    }
    EXPECT_EQ(read_chunk(replay.chunks[0], &replay.game.configuration, Pools(&replay.game.configuration).pools).size(),
              601u);
}

// Stopping hands over the partial chunk; starting again begins a new replay at chunk 0 with a full
// snapshot. Writing off writes nothing, and so does snapshot logging.
TEST(ServerReplay, StopStartAndTheDebugFlag) {
    ReplayServer replay;
    replay.run_appending(100);
    brivane_server_replay_write_stop(replay.server);
    ASSERT_EQ(replay.chunks.size(), 1u);
    EXPECT_EQ(replay.chunks[0].chunk_index, 0);
    EXPECT_EQ(replay.chunks[0].start_time, 17);
    EXPECT_EQ(replay.chunks[0].end_time, 1667);
    EXPECT_EQ(replay.server->replay_chunk.chunk_index, -1);
    expect_restart_begins_a_replay(replay, 200, 250);

    // A chunk callback that stops writing gets that chunk once, and nothing is written after it.
    brivane_server_replay_write_start(replay.server);
    replay.recording.stop_writing_in = replay.server;
    replay.run_appending(1000);
    EXPECT_EQ(replay.chunks.size(), 3u);
    EXPECT_EQ(replay.server->replay_writing_enabled, 0);
    EXPECT_EQ(brivane_bitwriter_get_length(&replay.server->replay_bitwriter), 0u);

    ReplayServer logging(BRIVANE_DEBUG_FLAGS_SNAPSHOT_LOGGING);
    LogCapture quiet(BRIVANE_LOG_LEVEL_NONE);
    logging.run_appending(700);
    brivane_server_replay_write_stop(logging.server);
    EXPECT_TRUE(logging.chunks.empty());
    EXPECT_EQ(brivane_bitwriter_get_length(&logging.server->replay_bitwriter), 0u);
}

// The chunk's writer is emptied, not freed, at each hand-over: once the first chunk has been
// handed over, a chunk of the same size allocates nothing.
TEST(ServerReplay, LaterChunksReuseTheWriter) {
    ReplayServer replay;
    replay.run_appending(602);  // frames 1 to 601, then 602 begins the next
    ASSERT_EQ(replay.chunks.size(), 1u);
    CountingAllocator allocator;
    replay.run_appending(1202);
    EXPECT_EQ(replay.chunks.size(), 1u);
    EXPECT_EQ(CountingAllocator::state().allocations + CountingAllocator::state().reallocations, 0u);
    replay.run_appending(1203);
    EXPECT_EQ(replay.chunks.size(), 2u);
}

// Chunk times are 32-bit milliseconds: from frame 128 849 019 at 60 Hz (24.8 days) they stand
// still at the largest value, and when the frame counter wraps they run backwards. Chunks still
// end: at twice their frames while times stand still, at once when they run backwards.
TEST(ServerReplay, ChunksEndWhenTimesStopOrRunBackwards) {
    struct Case {
        int32_t first_frame, frames;
    };
    const Case cases[] = {{128849019 - 300, 3000}, {BRIVANE_FRAME_INDEX_COUNT - 300, 600}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.first_frame);
        ReplayServer replay;
        replay.server->frame = brivane_frame_int{test.first_frame};
        for (int32_t i = 0; i < test.frames; ++i) {
            replay.step([&] { replay.append(); });
        }
        brivane_server_replay_write_stop(replay.server);
        ASSERT_GE(replay.chunks.size(), test.frames == 3000 ? 3u : 2u);
        for (const Chunk& chunk : replay.chunks) {
            EXPECT_LE(chunk.bytes.size(), replay.chunks[0].bytes.size() * 3) << chunk.chunk_index;
        }
        // After the wrap the times start again from 0: that chunk reads as any other.
        if (test.frames == 600) {
            Pools pools(&replay.game.configuration);
            EXPECT_EQ(replay.chunks.back().start_time, 0);
            EXPECT_EQ(read_chunk(replay.chunks.back(), &replay.game.configuration, pools.pools).size(), 301u);
        }
    }
}

// A record that cannot be written drops itself, hands over the records before it and turns
// writing off with one ERROR; the frame still succeeds. Starting again begins a new replay.
TEST(ServerReplay, RecorderFailureTurnsWritingOff) {
    ReplayServer replay;
    const brivane_shared_configuration& game = replay.game.configuration;
    replay.server->shared_configuration.entity_write_delta_function = write_delta_failing_on_demand;
    replay.run_appending(50);
    EXPECT_EQ(recorder_errors_while_failing([&] { replay.run_appending(60); }), 1);
    EXPECT_EQ(replay.server->replay_writing_enabled, 0);
    ASSERT_EQ(replay.chunks.size(), 1u);
    EXPECT_EQ(replay.chunks[0].end_time, brivane_frame_int_to_milliseconds(&game, 50));
    expect_restart_begins_a_replay(replay, 70, 80);
}

// The common-entities cache may still hold sections of an earlier send frame under the key this
// record will use (here: the last send of a run stopped after frame 1, caches survive a stop). The
// record must be written from the snapshot itself. (With the library's own common test no entity
// is common; one that makes every entity common lets the cached sections show.)
TEST(ServerReplay, RecordIgnoresStaleCacheEntries) {
    struct CommonTest {
        CommonTest() {
            brivane_snapshot_delta_set_common_test([](const brivane_snapshot*, int32_t) { return 1; });
        }
        ~CommonTest() { brivane_snapshot_delta_set_common_test(nullptr); }
    } every_entity_common;
    ReplayServer replay;
    {
        Snapshot stale(&replay.game.configuration);
        ASSERT_EQ(brivane_snapshot_build(stale.get(), replay.simulation(), 11, nullptr, 0), 1);
        stale->frame = brivane_frame_int{1};
        stale->entity_types[0] = -1;  // and every mover still at frame 0
        brivane_bitwriter scratch;
        brivane_bitwriter_init_dynamic(&scratch, 0);
        const int32_t* list = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(brivane_common_entities_cache_write(&replay.server->common_entities_cache, stale.get(), &scratch,
                                                      nullptr, kReplayFlags, nullptr, &list, &count),
                  1);
        brivane_bitwriter_shutdown(&scratch);
    }
    replay.run_appending(3);
    brivane_server_replay_write_stop(replay.server);
    ASSERT_EQ(replay.chunks.size(), 1u);
    expect_chunks_show_the_game(replay);
}

// Through the frame loop: every send frame is recorded, chunks are handed over as they fill and
// by the server's stop, and a recorder that fails stops the replay, not the game.
TEST(ServerReplay, ThroughTheFrameLoop) {
    Recording recording;
    server_test::ServerFixture f;
    f.game.configuration.replay_chunk_seconds = 1;
    f.game.configuration.ticks_per_server_send = 2;
    recording.attach(&f.server_configuration);
    int32_t mover = -1;
    f.game.on_simulate = [&](brivane_simulation* simulation) {
        if (mover < 0 || simulation->entity_types[mover] < 0) {  // again after a stop
            mover = f.game.spawn(simulation, TestGame::kMover, -1, 0);
        }
        move_movers(f.game, simulation);
        recording.remember(f.game, simulation);
    };
    ASSERT_NE(f.start(), nullptr);
    f.step(150);
    ASSERT_EQ(recording.chunks.size(), 2u);  // sends 2 to 62 and 64 to 124
    EXPECT_EQ(recording.chunks[1].start_time, brivane_frame_int_to_milliseconds(f.configuration(), 64));
    brivane_server_stop(f.server);
    ASSERT_EQ(recording.chunks.size(), 3u);
    EXPECT_EQ(recording.chunks[2].chunk_index, 2);
    EXPECT_EQ(recording.chunks[2].end_time, brivane_frame_int_to_milliseconds(f.configuration(), 150));
    expect_chunks_show_the_game(recording, f.configuration());

    // Started again: a new replay at chunk 0. The recorder fails: one ERROR, the game plays on.
    recording.chunks.clear();
    brivane_server_start(f.server);
    f.server->shared_configuration.entity_write_delta_function = write_delta_failing_on_demand;
    f.step(20);
    EXPECT_EQ(recorder_errors_while_failing([&] { f.step(20); }), 1);
    EXPECT_EQ(brivane_server_started(f.server), 1);
    EXPECT_EQ(f.server->frame.raw_value, 40);
    ASSERT_EQ(recording.chunks.size(), 1u);
    EXPECT_EQ(recording.chunks[0].chunk_index, 0);
    EXPECT_EQ(recording.chunks[0].end_time, brivane_frame_int_to_milliseconds(f.configuration(), 20));
    expect_chunks_show_the_game(recording, f.configuration());
}

}  // namespace
