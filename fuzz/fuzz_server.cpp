// Feeds arbitrary messages on every channel into a started server from one of its two connected
// clients (one in process, one through a transport record that the target drives), while the other
// client acknowledges its updates and exchanges raw packets with the server. The game joins,
// spectates, rewinds players and starts instant replays for the fuzzed client as it plays
// (server_harness.h), so what the fuzzed client sends (its inputs' interpolation frames, its
// requests) drives those too. The server must never reach the assertion hook (the hook stops the
// run), never crash or grow without bound, disconnect no one but the sender, and keep sending the
// other client updates; no rewind outlives its frame; whatever the sender claims to have
// acknowledged, no update it is sent is a delta against a base it was not sent. Input layout:
// server_harness.h.
#include "fuzz_support.h"
#include "brivane_string_pool.h"
#include "server_harness.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

using namespace server_fuzz;
using namespace server_test;

namespace {

// Live bytes through the allocator hook; the server's own must stay within a bound. Freed blocks
// of a megabyte or more (the connection arenas, made anew for every input) wait in a small pool
// for the next request of their size: the sanitizers make fresh large blocks slow.
constexpr uint64_t kPooledSize = 1u << 20;
constexpr size_t kPoolCapacity = 8;
struct LiveBytes {
    std::unordered_map<void*, uint64_t> blocks;
    std::vector<std::pair<void*, uint64_t>> pool;
    uint64_t total = 0;
};
LiveBytes& live() {
    static LiveBytes* bytes = new LiveBytes();
    return *bytes;
}
void* counting_hook(void* pointer, uint64_t size) {
    LiveBytes& l = live();
    uint64_t old_size = 0;
    if (pointer) {
        auto found = l.blocks.find(pointer);
        if (found != l.blocks.end()) {
            old_size = found->second;
            l.total -= found->second;
            l.blocks.erase(found);
        }
    }
    if (size == 0) {
        if (pointer && old_size >= kPooledSize && l.pool.size() < kPoolCapacity) {
            l.pool.emplace_back(pointer, old_size);
        } else {
            free(pointer);
        }
        return nullptr;
    }
    void* result = nullptr;
    if (!pointer && size >= kPooledSize) {
        for (size_t i = 0; i < l.pool.size(); ++i) {
            if (l.pool[i].second == size) {
                result = l.pool[i].first;
                l.pool.erase(l.pool.begin() + static_cast<long>(i));
                break;
            }
        }
    }
    if (!result) {
        result = realloc(pointer, size);
    }
    if (result) {
        l.blocks[result] = size;
        l.total += size;
    } else if (pointer) {
        l.blocks[pointer] = 0;  // realloc failed: the old block lives on, uncounted
    }
    return result;
}

// Beyond what the set-up holds: records bounded by their limits (inputs of 4 bytes, 90 per player).
constexpr uint64_t kGrowthBound = 4u << 20;

struct Harness {
    GameCounts counts;
    ServerFixture* fixture;
    uint64_t baseline = 0;

    Harness() {
        brivane_set_log_function(brivane_fuzz::quiet_log);
        brivane_set_allocator(counting_hook);
        fixture = new ServerFixture(brivane_test::GameLimits{8, 8, 4, 1024});
        brivane_set_assert_function(brivane_fuzz::abort_on_assert);
        configure(*fixture, &counts);
        brivane_fuzz::check(fixture->create() != nullptr, "server created");
        counts.server = fixture->server;
    }

    // A fresh start: frame 0, both clients connected, the world spawned, the client that is not
    // fuzzed joined, a few frames simulated, then a bot.
    void Reset(int32_t other_slot) {
        ServerFixture& f = *fixture;
        brivane_server_stop(f.server);
        f.clients.clear();
        f.server_transport.events.clear();
        f.server_transport.sent.clear();
        f.server_transport.disconnected_clients.clear();
        ResetCounts();  // the game plays no part in the set-up
        brivane_server_start(f.server);
        f.connect_transport(kTransportSlot);
        f.connect_loopback();
        brivane_fuzz::check(f.wait_connected(), "both clients connect");
        spawn_world();
        client(other_slot)->send(BRIVANE_YOJIMBO_CHANNEL_RELIABLE, write_join_request(f.configuration(), 0, Bytes{3}));
        f.step(kSetupFrames);
        brivane_fuzz::check(brivane_server_get_player_index(f.server, other_slot, 0) == kOtherPlayer,
                            "the other client joins");
        brivane_fuzz::check(brivane_server_add_bot(f.server) == kBot, "the bot comes after it");
        f.game.calls.clear();  // the test game's record of its callbacks
        ResetCounts();
    }

    void ResetCounts() {
        counts = GameCounts{};
        counts.server = fixture->server;
        counts.game = &fixture->game;
    }

    // Crates and movers: a mover owned and predicted by each of the players 0, 2 and 3, a crate by
    // player 2, and a crate sent only to player 2.
    void spawn_world() {
        ServerFixture& f = *fixture;
        brivane_simulation* simulation = brivane_server_get_simulation(f.server);
        struct Spawn {
            int32_t type;
            int32_t owner;  // also the one player that predicts it; -1 none
            int32_t only_to;  // the one player it is sent to; -1 all
        };
        const Spawn world[] = {{brivane_test::TestGame::kCrate, -1, -1}, {brivane_test::TestGame::kMover, 0, -1},
                               {brivane_test::TestGame::kMover, 2, -1},  {brivane_test::TestGame::kCrate, -1, 2},
                               {brivane_test::TestGame::kMover, 3, -1},  {brivane_test::TestGame::kCrate, 2, -1}};
        for (const Spawn& spawn : world) {
            const int32_t entity = f.game.spawn(simulation, spawn.type, spawn.owner, 7, 9);
            brivane_fuzz::check(entity >= 0, "the world spawns");
            if (spawn.owner >= 0) {
                brivane_server_set_entity_predicted_for_player(f.server, entity, spawn.owner, 1);
            }
            if (spawn.only_to >= 0) {
                brivane_server_send_entity_to_no_players(f.server, entity);
                brivane_server_send_entity_to_player(f.server, entity, spawn.only_to, 1);
            }
        }
    }

    TestClient* client(int32_t slot) {
        for (const auto& c : fixture->clients) {
            if (c->slot == slot) {
                return c.get();
            }
        }
        return nullptr;
    }
};

// Frames at the end of every input in which the other client must still be served.
constexpr int kClosingFrames = 4;

// What the client that is not fuzzed does with what it receives, and what it sends back.
struct OtherClient {
    TestClient* client;
    int32_t slot;
    int32_t newest_update = -1;  // target frame of the newest delta update received
    int32_t baseline_id = -1;    // the full baseline it holds
    uint32_t timestamp = 0;
    int updates = 0;
    int raw_packets = 0;

    void answer(ServerFixture& f) {
        for (const Bytes& bytes : client->received[BRIVANE_YOJIMBO_CHANNEL_UPDATE]) {
            brivane_bitreader bitreader;
            brivane_message_reader_init(&bitreader, bytes.data(), bytes.size(), f.configuration());
            int32_t type = -1;
            brivane_frame_int target = {-1};
            if (brivane_message_read_type(&bitreader, &type) && brivane_message_read_frame(&bitreader, &target) &&
                target.raw_value > newest_update) {
                newest_update = target.raw_value;
            }
            ++updates;
        }
        if (!client->received[BRIVANE_YOJIMBO_CHANNEL_BASELINE].empty()) {
            baseline_id = f.server->client_info[slot].sent_baseline_id;
        }
        raw_packets += static_cast<int>(client->received[BRIVANE_YOJIMBO_CHANNEL_RAW].size());
        client->clear_received();
        if (baseline_id >= 0) {
            ClientUpdate update;
            update.acked_frame = newest_update;
            update.baseline_id = baseline_id;
            update.timestamp = ++timestamp;
            client->send(BRIVANE_YOJIMBO_CHANNEL_UPDATE, write_update(f.configuration(), update));
        }
        const Bytes hello = {0x42, static_cast<uint8_t>(slot)};
        client->send(BRIVANE_YOJIMBO_CHANNEL_RAW, hello);
    }
};

// What the fuzzed client was sent: each delta it is sent must be against a frame it was sent (within
// the client ring's span of its newest one) or against the last full baseline it was sent.
struct SenderBases {
    std::set<int32_t> frames;
    int32_t newest = -1;
    int32_t baseline_id = -1;

    bool read(ServerFixture& f, const Bytes& bytes, brivane_server_update_header* header,
              brivane_update_base_selector* selector) {
        const brivane_shared_configuration* configuration = f.configuration();
        brivane_bitreader bitreader;
        brivane_message_reader_init(&bitreader, bytes.data(), bytes.size(), configuration);
        const int32_t pools = brivane_registry_string_pools_count(configuration->registry);
        brivane_string_pool* string_pools = brivane_string_pools_create(configuration->registry);
        int32_t type = -1;
        const bool read = brivane_message_read_type(&bitreader, &type) &&
                          brivane_message_read_server_update_header(&bitreader, configuration, header) &&
                          brivane_string_pools_read_updates(string_pools, pools, &bitreader) &&
                          brivane_message_read_base_selector(&bitreader, selector);
        brivane_string_pools_destroy(string_pools, pools);
        return read;
    }
    void take(ServerFixture& f, TestClient* client) {
        brivane_server_update_header header;
        brivane_update_base_selector selector;
        for (const Bytes& bytes : client->received[BRIVANE_YOJIMBO_CHANNEL_BASELINE]) {
            brivane_fuzz::check(read(f, bytes, &header, &selector) && selector.base == BRIVANE_UPDATE_BASE_NONE,
                                "a full baseline on the baseline channel");
            baseline_id = selector.baseline_id;
        }
        const int32_t span = f.server->client_snapshot_count * f.configuration()->ticks_per_server_send;
        for (const Bytes& bytes : client->received[BRIVANE_YOJIMBO_CHANNEL_UPDATE]) {
            brivane_fuzz::check(read(f, bytes, &header, &selector), "an update on the update channel");
            if (selector.base == BRIVANE_UPDATE_BASE_BASELINE) {
                brivane_fuzz::check(selector.baseline_id == baseline_id && baseline_id >= 0,
                                    "a delta against the baseline the client was sent");
            } else {
                const int32_t base = selector.base_frame.raw_value;
                brivane_fuzz::check(selector.base == BRIVANE_UPDATE_BASE_SNAPSHOT && frames.count(base) &&
                                        newest - base < span,
                                    "a delta against a frame the client was sent");
            }
            frames.insert(header.target_frame.raw_value);
            newest = header.target_frame.raw_value > newest ? header.target_frame.raw_value : newest;
        }
        client->received[BRIVANE_YOJIMBO_CHANNEL_BASELINE].clear();
        client->received[BRIVANE_YOJIMBO_CHANNEL_UPDATE].clear();
    }
};

Harness& GetHarness() {
    static Harness* harness = new Harness();
    return *harness;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    Harness& harness = GetHarness();
    const int32_t sender_slot = (data[0] & 1) ? kLoopbackSlot : kTransportSlot;
    const int32_t other_slot = sender_slot == kLoopbackSlot ? kTransportSlot : kLoopbackSlot;
    harness.Reset(other_slot);
    ServerFixture& f = *harness.fixture;
    harness.counts.fuzzed_slot = sender_slot;
    harness.counts.schedule = static_cast<uint8_t>(data[0] >> 1);
    TestClient* sender = harness.client(sender_slot);
    TestClient* other = harness.client(other_slot);
    // Both clients connected afresh hold the same as at every other start.
    const uint64_t at_start = live().total;
    if (harness.baseline == 0) {
        harness.baseline = at_start;
    }
    brivane_fuzz::check(at_start <= harness.baseline + kGrowthBound, "nothing is left over from earlier inputs");
    const Bytes hello = {0x42, static_cast<uint8_t>(other_slot)};

    // The other client plays its part: it acknowledges the baseline and the newest update it got
    // (the baseline's id is the one the server sent it), sends a raw packet every frame, and the
    // server sends it one back.
    OtherClient bystander{other, other_slot};
    SenderBases sent;
    auto frame = [&](bool step) {
        sent.take(f, sender);
        bystander.answer(f);
        brivane_server_send_raw_packet(f.server, other_slot, hello.data(), hello.size());
        if (step) {
            f.step();
        } else {
            f.run(0.0f);
        }
        brivane_fuzz::check(f.server->rewind_client_index < 0, "no rewind outlives its frame");
    };
    brivane_fuzz::for_each_record(data + 1, size - 1, [&](uint8_t flags, const uint8_t* bytes, size_t length) {
        const int32_t channel = flags & 3;
        if (length > 0 && sender->connected()) {
            sender->send(channel, Bytes(bytes, bytes + length));
        }
        frame((flags & kFlagStep) != 0);
    });
    const int raw_before = harness.counts.raw_packets[other_slot];
    const int updates_before = bystander.updates;
    const int raw_received_before = bystander.raw_packets;
    for (int i = 0; i < kClosingFrames; ++i) {
        frame(true);
    }
    bystander.answer(f);

    brivane_fuzz::check(f.slot_connected(other_slot) && other->connected(), "the other client stays connected");
    brivane_fuzz::check(harness.counts.raw_packets[other_slot] > raw_before, "the server hears the other client");
    brivane_fuzz::check(bystander.raw_packets > raw_received_before, "the other client hears the server");
    brivane_fuzz::check(bystander.updates > updates_before, "the other client receives updates");
    brivane_fuzz::check(live().total <= at_start + kGrowthBound, "memory stays bounded");
    return 0;
}
