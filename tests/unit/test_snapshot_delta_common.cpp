// Snapshot deltas between a server and several clients over many frames of a changing world: each
// client reads back exactly what its view holds, and classifies every entity it read (the base of
// its later deltas) as common or not just as the server classifies the view.
//
// Entities spawn, go, change payload, owner, send and prediction masks, teleport, lie dormant and
// are shown live; clients hold one or two players who spectate themselves or others; updates get
// lost; the server builds each client's view as it does outside instant replays and writes it
// against a view that the client acknowledged a few sends back, against the full baseline it
// holds, or (the baseline itself) against nothing, with the send frame's caches shared by all
// clients; the same update written without any cache, and through the fan-out writer, must come
// out bit for bit the same. The game's payloads carry the serialization flags that the writer used, and the reader
// fails unless they are its own.
//
// Why the library counts no entity as common: send and prediction masks are not on the wire, so
// an entity whose masks just made it common and one whose masks did not can reach a client as the
// very same bits, while the writer of the next delta files one under "Common Entities" and the
// other under "Per-Client Entities" (AClientCannotTellWhichEntityBecameCommon below). No record of
// the section an entity arrived in helps: both arrived in the same one. Nor would the send frame's
// common-entities cache stay right: it hands one section and one per-client list to every client
// whose view has the same frames and base, yet an entity common in the base that left one client's
// view (its send mask no longer holds that client's players) is a removal there, while a client
// that still receives it must get it per client. To try a test of one's own, put it in place with
// brivane_test::CommonTest around these tests.
#include "brivane_frame.h"
#include "brivane_player_mask.h"
#include "brivane_simulation.h"
#include "test_delta.h"
#include "test_random.h"
#include "test_world.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

using brivane_test::DeltaBits;
using brivane_test::DeltaCaches;
using brivane_test::entity_bits;
using brivane_test::GameLimits;
using brivane_test::mask_of;
using brivane_test::Random;
using brivane_test::read_delta;
using brivane_test::Role;
using brivane_test::Snapshot;
using brivane_test::TestGame;
using brivane_test::World;
using brivane_test::write_delta;
using brivane_test::write_fanout;

namespace {

const int32_t kPlayers = 6;
const int32_t kEntities = 24;
const int32_t kRing = 8;      // the server's snapshots, each client's views and received snapshots
const int32_t kOldestBase = 6;  // sends back
const int32_t kFirstFrame = 100;
const int32_t kFrames = 60;
const int32_t kSeeds = 60;
const uint32_t kFlagBits = 4;  // serialization flags in a payload
const uint32_t kAllBuildFlags = BRIVANE_SNAPSHOT_LOAD_FLAGS_ALL_ENTITIES | BRIVANE_SNAPSHOT_LOAD_FLAGS_EVENTS;
const uint32_t kHeaderFlags = BRIVANE_ENTITY_FLAGS_DORMANT | BRIVANE_ENTITY_FLAGS_TELEPORTED;


// The game's delta callbacks, with the writer's serialization flags (the entity's and the base's)
// ahead of each payload; the reader refuses a payload written with other flags than its own.
using DeltaFunction = brivane_delta_result (*)(int32_t, uint32_t, uint32_t, brivane_bitwriter*, brivane_bitreader*,
                                               brivane_bitreader*, void*);
DeltaFunction g_game_write_delta = nullptr;
DeltaFunction g_game_read_delta = nullptr;

brivane_delta_result write_flagged_delta(int32_t type, uint32_t base_flags, uint32_t flags, brivane_bitwriter* writer,
                                         brivane_bitreader* reader, brivane_bitreader* base, void* user_data) {
    const uint64_t most = (1u << kFlagBits) - 1;
    if (!brivane_bitwriter_write_uint64(writer, flags, most) ||
        !brivane_bitwriter_write_uint64(writer, base_flags, most)) {
        return BRIVANE_DELTA_RESULT_FAILURE;
    }
    return g_game_write_delta(type, base_flags, flags, writer, reader, base, user_data);
}

brivane_delta_result read_flagged_delta(int32_t type, uint32_t base_flags, uint32_t flags, brivane_bitwriter* writer,
                                        brivane_bitreader* reader, brivane_bitreader* base, void* user_data) {
    const uint64_t most = (1u << kFlagBits) - 1;
    uint64_t written_flags = 0;
    uint64_t written_base_flags = 0;
    if (!brivane_bitreader_read_uint64(reader, &written_flags, most) ||
        !brivane_bitreader_read_uint64(reader, &written_base_flags, most)) {
        return BRIVANE_DELTA_RESULT_FAILURE;
    }
    if (written_flags != flags || written_base_flags != base_flags) {
        ADD_FAILURE() << "payload written with flags " << written_flags << "/" << written_base_flags << ", read with "
                      << flags << "/" << base_flags;
        return BRIVANE_DELTA_RESULT_FAILURE;
    }
    return g_game_read_delta(type, base_flags, flags, writer, reader, base, user_data);
}

void use_flagged_deltas(brivane_shared_configuration* configuration) {
    g_game_write_delta = configuration->entity_write_delta_function;
    g_game_read_delta = configuration->entity_read_delta_function;
    configuration->entity_write_delta_function = &write_flagged_delta;
    configuration->entity_read_delta_function = &read_flagged_delta;
}

inline bool meet(const brivane_player_mask& a, const brivane_player_mask& b) { return (a.words[0] & b.words[0]) != 0; }

// Whether entity i of `source` goes into a view for mask `players`: sent to one of them or to all.
bool relevant(const brivane_snapshot* source, int32_t i, const brivane_player_mask& players) {
    return meet(source->entity_send_masks[i], players) ||
           brivane_player_mask_all_set(&source->entity_send_masks[i], source->shared_configuration->max_players);
}

// A client's view of a server snapshot, as the server builds it outside an instant replay: the
// client's players and whom they spectate, and the entities relevant to them (live entities for
// the players themselves, the others for whom they show), bits left in the source.
void build_view(brivane_snapshot* view, const brivane_snapshot* source, const brivane_simulation* simulation,
                const brivane_player_mask& players) {
    const int32_t players_count = source->shared_configuration->max_players;
    const int32_t entities = source->shared_configuration->max_entities;
    brivane_snapshot_reset(view);
    view->frame = source->frame;
    view->scene = source->scene;
    view->player_mask = players;
    for (int32_t p = 0; p < players_count; p++) {
        if (brivane_player_mask_is_set(&players, p)) {
            view->spectated_players[p] = simulation->spectated_players[p];
        }
    }
    view->source_snapshot = source;
    brivane_player_mask shown;
    brivane_snapshot_get_spectated_player_mask(view, &shown);
    for (int32_t i = 0; i < entities; i++) {
        if (source->entity_types[i] < 0) {
            continue;
        }
        const bool live =
            (source->entity_flags[i] & BRIVANE_ENTITY_FLAGS_INSTANT_REPLAY_LIVE) && relevant(source, i, players);
        if (!live && !relevant(source, i, shown)) {
            continue;
        }
        view->entity_flags[i] = source->entity_flags[i];
        view->entity_hashes[i] = source->entity_hashes[i];
        view->entity_owners[i] = source->entity_owners[i];
        view->entity_prediction_masks[i] = source->entity_prediction_masks[i];
        view->entity_send_masks[i] = source->entity_send_masks[i];
        view->entity_sizes[i] = source->entity_sizes[i];
        view->entity_types[i] = source->entity_types[i];
        view->entity_offsets[i] = -1;
    }
}

// The server's dormancy pass: an entity that the game finds unchanged since the previous send is
// dormant.
void mark_dormancy(brivane_snapshot* now, const brivane_snapshot* previous) {
    const brivane_shared_configuration* configuration = now->shared_configuration;
    brivane_bitwriter scratch;
    brivane_bitwriter_init_dynamic(&scratch, 0);
    for (int32_t i = 0; i < configuration->max_entities; i++) {
        if (now->entity_types[i] < 0) {
            continue;
        }
        now->entity_flags[i] &= ~static_cast<uint32_t>(BRIVANE_ENTITY_FLAGS_DORMANT);
        if (!brivane_frame_int_valid(previous->frame) || previous->entity_types[i] != now->entity_types[i]) {
            continue;
        }
        brivane_bitreader reader;
        brivane_bitreader_init(&reader, now->data, now->data_length_bits);
        brivane_bitreader_seek(&reader, static_cast<uint64_t>(now->entity_offsets[i]));
        brivane_bitreader base;
        brivane_bitreader_init(&base, previous->data, previous->data_length_bits);
        brivane_bitreader_seek(&base, static_cast<uint64_t>(previous->entity_offsets[i]));
        const brivane_delta_result result = configuration->entity_write_delta_function(
            now->entity_types[i], BRIVANE_SERIALIZATION_FLAGS_AUTHORITATIVE, BRIVANE_SERIALIZATION_FLAGS_AUTHORITATIVE,
            &scratch, &reader, &base, configuration->user_data);
        if (result == BRIVANE_DELTA_RESULT_UNCHANGED) {
            now->entity_flags[i] |= BRIVANE_ENTITY_FLAGS_DORMANT;
        }
    }
    brivane_bitwriter_shutdown(&scratch);
}

// The first way in which what a client read differs from what the server's view means for that
// client, or "" when it holds exactly that.
std::string difference(const brivane_snapshot* read, const brivane_snapshot* view, uint32_t delta_flags) {
    if (read->frame.raw_value != view->frame.raw_value || read->scene != view->scene ||
        read->player_mask.words[0] != view->player_mask.words[0]) {
        return "frame, scene or player mask";
    }
    const brivane_shared_configuration* configuration = view->shared_configuration;
    for (int32_t p = 0; p < configuration->max_players; p++) {
        if (brivane_player_mask_is_set(&view->player_mask, p) &&
            read->spectated_players[p] != view->spectated_players[p]) {
            return "spectated player of player " + std::to_string(p);
        }
    }
    brivane_snapshot_delta_masks sent;
    brivane_snapshot_delta_masks got;
    brivane_snapshot_delta_get_masks(view, nullptr, delta_flags, &sent);
    brivane_snapshot_delta_get_masks(read, nullptr, delta_flags, &got);
    for (int32_t i = 0; i < configuration->max_entities; i++) {
        const std::string entity = "entity " + std::to_string(i) + ": ";
        if (read->entity_types[i] != view->entity_types[i]) {
            return entity + "type " + std::to_string(read->entity_types[i]) + " instead of " +
                   std::to_string(view->entity_types[i]);
        }
        if (view->entity_types[i] < 0) {
            continue;
        }
        if (read->entity_owners[i] != view->entity_owners[i]) {
            return entity + "owner";
        }
        if ((read->entity_flags[i] & kHeaderFlags) != (view->entity_flags[i] & kHeaderFlags)) {
            return entity + "dormant or teleported bit";
        }
        if (entity_bits(read, i) != entity_bits(view, i)) {
            return entity + "bits";
        }
        const bool predicted = meet(view->entity_prediction_masks[i], sent.simulated);
        if ((read->entity_prediction_masks[i].words[0] != 0) != predicted) {
            return entity + "predicted bit";
        }
        if (brivane_snapshot_get_serialization_flags(read, i, &got.simulated, &got.spectated) !=
            brivane_snapshot_get_serialization_flags(view, i, &sent.simulated, &sent.spectated)) {
            return entity + "serialization flags";
        }
        if ((brivane_snapshot_delta_is_entity_common(read, i) != 0) !=
            (brivane_snapshot_delta_is_entity_common(view, i) != 0)) {
            return entity + "common on one end only";
        }
    }
    return "";
}

using SnapshotPointer = std::unique_ptr<Snapshot>;

std::vector<SnapshotPointer> snapshots(const brivane_shared_configuration* configuration, int32_t count) {
    std::vector<SnapshotPointer> ring;
    for (int32_t k = 0; k < count; k++) {
        ring.push_back(std::make_unique<Snapshot>(configuration));
    }
    return ring;
}

struct Client {
    brivane_player_mask players;
    // The server's side: views by frame slot and the baseline view.
    std::vector<SnapshotPointer> views;
    SnapshotPointer baseline_view;
    // The client's side: what it read, by frame slot, and its baseline.
    std::vector<SnapshotPointer> received;
    std::vector<int32_t> acknowledged;  // frame read into each slot, -1 none
    SnapshotPointer baseline;
    bool holds_baseline = false;

    Client(const brivane_shared_configuration* configuration, brivane_player_mask client_players)
        : players(client_players),
          views(snapshots(configuration, kRing)),
          baseline_view(std::make_unique<Snapshot>(configuration)),
          received(snapshots(configuration, kRing)),
          acknowledged(kRing, -1),
          baseline(std::make_unique<Snapshot>(configuration)) {}
};

size_t slot(int32_t frame) { return static_cast<size_t>(frame % kRing); }

// A server world and its clients, run frame after frame from one seed. "" when every client read
// every update it received as its view, else where and how they first differed.
struct ServerRun {
    Random random;
    World server{Role::Server, GameLimits{kEntities, 8, kPlayers, 2048}};
    uint32_t delta_flags = 0;  // dormancy or not, for the run
    bool delta_cache = true;
    std::unique_ptr<DeltaCaches> caches;
    std::unique_ptr<DeltaCaches> uncached;
    std::vector<SnapshotPointer> ring;
    SnapshotPointer baseline;
    std::vector<std::unique_ptr<Client>> clients;

    explicit ServerRun(uint64_t seed) : random(seed) {
        brivane_shared_configuration* configuration = &server.game.configuration;
        use_flagged_deltas(configuration);
        if (random.chance(25)) {
            configuration->feature_flags &= ~static_cast<int32_t>(BRIVANE_FEATURE_FLAGS_DORMANCY);
        }
        if (random.chance(25)) {
            configuration->feature_flags &= ~static_cast<int32_t>(BRIVANE_FEATURE_FLAGS_ENTITY_HASHING);
        }
        delta_cache = !random.chance(20);
        if (configuration->feature_flags & BRIVANE_FEATURE_FLAGS_DORMANCY) {
            delta_flags = BRIVANE_SNAPSHOT_DELTA_FLAGS_DORMANCY;
        }
        caches = std::make_unique<DeltaCaches>(configuration);
        uncached = std::make_unique<DeltaCaches>(configuration);
        ring = snapshots(configuration, kRing);
        baseline = std::make_unique<Snapshot>(configuration);
        for (int32_t p = 0; p < kPlayers; p++) {
            brivane_player_mask_set(&server.owner.players, p);
            server->spectated_players[p] = p;
        }
        // 2 to 4 clients of one or two players each, some players left without a client.
        const int32_t count = 2 + random.below(3);
        int32_t next_player = 0;
        for (int32_t c = 0; c < count && next_player < kPlayers; c++) {
            brivane_player_mask players = mask_of({next_player++});
            if (next_player < kPlayers && random.chance(40)) {
                brivane_player_mask_set(&players, next_player++);
            }
            clients.push_back(std::make_unique<Client>(configuration, players));
        }
    }

    void spawn(int32_t i) {
        const int32_t type = random.below(2);
        const int32_t owner = random.chance(50) ? -1 : random.below(kPlayers);
        ASSERT_EQ(brivane_simulation_spawn_entity_at_index(&server.simulation, type, i, owner), 1);
        brivane_test::GameEntity& entity = server.game.entities[static_cast<size_t>(i)];
        entity = brivane_test::GameEntity();
        entity.alive = true;
        entity.type = type;
        entity.values[0] = random.next() & TestGame::kValueMax;
        server->entity_send_masks[i] = random.mask(kPlayers);
        server->entity_prediction_masks[i] = random.mask(kPlayers);
    }

    // One frame of the game: entities come, go and change, players change whom they spectate.
    void simulate() {
        for (int32_t i = 0; i < kEntities; i++) {
            if (server->entity_types[i] < 0) {
                if (random.chance(10)) {
                    spawn(i);
                }
                continue;
            }
            if (random.chance(4)) {
                brivane_simulation_destroy_entity(&server.simulation, i);
                continue;
            }
            brivane_test::GameEntity& entity = server.game.entities[static_cast<size_t>(i)];
            if (random.chance(30)) {
                entity.values[random.below(TestGame::values_of(entity.type))] = random.next() & TestGame::kValueMax;
            }
            if (random.chance(5)) {
                server->entity_owners[i] = random.chance(50) ? -1 : random.below(kPlayers);
            }
            if (random.chance(8)) {
                server->entity_send_masks[i] = random.mask(kPlayers);
            }
            if (random.chance(8)) {
                server->entity_prediction_masks[i] = random.mask(kPlayers);
            }
            if (random.chance(3)) {
                brivane_simulation_entity_teleported(&server.simulation, i);
            }
            if (random.chance(3)) {
                server->entity_flags[i] ^= BRIVANE_ENTITY_FLAGS_INSTANT_REPLAY_LIVE;
            }
        }
        for (int32_t p = 0; p < kPlayers; p++) {
            if (random.chance(5)) {
                server->spectated_players[p] = random.chance(50) ? p : random.below(kPlayers);
            }
        }
    }

    void build(brivane_snapshot* snapshot, int32_t frame, uint32_t build_flags) {
        server->frame = brivane_frame_int{frame};
        server->frame_dbl = brivane_frame_dbl{static_cast<double>(frame)};
        ASSERT_EQ(brivane_snapshot_build(snapshot, &server.simulation, build_flags, nullptr, 0), 1);
    }

    // One update: the view written against `base_view` (NULL: none), read by the client against
    // `client_base` into `into`, and compared.
    std::string update(const brivane_snapshot* view, const brivane_snapshot* base_view, brivane_snapshot* into,
                       const brivane_snapshot* client_base, uint32_t flags) {
        const DeltaBits delta =
            write_delta(view, base_view, flags, &caches->common, delta_cache ? &caches->delta : nullptr);
        if (delta.result != 1) {
            return "the write failed";
        }
        // The send frame's shared writers give every client the bits that a writer without any
        // cache gives it.
        uncached->reset();
        const DeltaBits plain = write_delta(view, base_view, flags, &uncached->common, nullptr);
        if (plain != delta) {
            return "the cached writer's bits differ from the uncached writer's";
        }
        const DeltaBits fanned = write_fanout(*caches, view, base_view, flags);
        if (fanned.result != 1 || fanned != plain) {
            return "the fan-out writer's bits differ from the uncached writer's";
        }
        uint64_t position = 0;
        if (read_delta(into, delta, view->frame.raw_value, client_base, flags, &position) != 1) {
            return "the read failed";
        }
        if (position != delta.length) {
            return "the read stopped at bit " + std::to_string(position) + " of " + std::to_string(delta.length);
        }
        return difference(into, view, flags);
    }

    // The update of one client in this send frame; *base_name tells which base it had.
    std::string send(Client& client, int32_t frame, const brivane_snapshot* newest, std::string* base_name) {
        if (!client.holds_baseline) {
            *base_name = "none (the full baseline)";
            build_view(client.baseline_view->get(), baseline->get(), &server.simulation, client.players);
            client.holds_baseline = true;
            return update(client.baseline_view->get(), nullptr, client.baseline->get(), nullptr, delta_flags);
        }
        // A view the client acknowledged (the newest, or any of the last sends), else its baseline.
        std::vector<int32_t> acknowledged;
        for (int32_t back = 1; back <= kOldestBase; back++) {
            const int32_t base_frame = frame - back;
            if (client.acknowledged[slot(base_frame)] == base_frame) {
                acknowledged.push_back(base_frame);
            }
        }
        const brivane_snapshot* base_view = client.baseline_view->get();
        const brivane_snapshot* client_base = client.baseline->get();
        *base_name = "the baseline view of frame " + std::to_string(base_view->frame.raw_value);
        if (!acknowledged.empty() && !random.chance(15)) {
            const size_t any = static_cast<size_t>(random.below(static_cast<int32_t>(acknowledged.size())));
            const int32_t base_frame = random.chance(50) ? acknowledged.front() : acknowledged[any];
            base_view = client.views[slot(base_frame)]->get();
            client_base = client.received[slot(base_frame)]->get();
            *base_name = "the view of frame " + std::to_string(base_frame);
        }
        brivane_snapshot* view = client.views[slot(frame)]->get();
        build_view(view, newest, &server.simulation, client.players);
        int32_t& acknowledged_frame = client.acknowledged[slot(frame)];
        acknowledged_frame = -1;
        if (random.chance(15)) {
            // Lost on the way: the server keeps its view, the client never reads it.
            return "";
        }
        const std::string result = update(view, base_view, client.received[slot(frame)]->get(),
                                          client_base, delta_flags | BRIVANE_SNAPSHOT_DELTA_FLAGS_INPUTS);
        acknowledged_frame = frame;
        return result;
    }

    std::string run() {
        for (int32_t frame = kFirstFrame; frame < kFirstFrame + kFrames; frame++) {
            simulate();
            brivane_snapshot* newest = ring[slot(frame)]->get();
            build(newest, frame, kAllBuildFlags);
            if (delta_flags & BRIVANE_SNAPSHOT_DELTA_FLAGS_DORMANCY) {
                mark_dormancy(newest, ring[slot(frame - 1)]->get());
            }
            // Now and then a new baseline, which every client takes in full.
            if (frame == kFirstFrame || random.chance(4)) {
                build(baseline->get(), frame, BRIVANE_SNAPSHOT_LOAD_FLAGS_ALL_ENTITIES);
                for (auto& client : clients) {
                    client->holds_baseline = false;
                    client->acknowledged.assign(kRing, -1);
                }
            }
            caches->reset();
            for (size_t c = 0; c < clients.size(); c++) {
                std::string base_name;
                const std::string failure = send(*clients[c], frame, newest, &base_name);
                if (!failure.empty()) {
                    return "frame " + std::to_string(frame) + ", client " + std::to_string(c) + ", base " + base_name +
                           ": " + failure;
                }
            }
        }
        return "";
    }
};

}  // namespace

TEST(SnapshotDeltaCommon, EveryClientReadsItsViewFrameAfterFrame) {
    for (uint64_t seed = 1; seed <= kSeeds; seed++) {
        ServerRun run(seed);
        const std::string failure = run.run();
        ASSERT_EQ(failure, "") << "seed " << seed;
    }
}

TEST(SnapshotDeltaCommon, AClientCannotTellWhichEntityBecameCommon) {
    // Two unowned crates, 0 and 1, that player 1 predicts (or that only player 0 receives) in
    // frame 10. From frame 11 on, in world "first" crate 0 is predicted by nobody (is sent to
    // everyone), in world "second" crate 1: that crate is then unowned, sent to all and predicted by
    // none. Crate 0 holds 10, 11, then p in "first" and q in "second"; crate 1 holds 20, 21, then q
    // in "first" and p in "second". The client of player 0 predicts neither, so frame 11 reaches it
    // as the same bits in both worlds and it holds the same of frame 11. Were such a crate common,
    // frame 12 against 11 would be the same bits in both worlds too (p in the common section and q
    // in the per-client one, each record at its section's expected index), though crate 0 holds p
    // in one world and q in the other: no client can read both right, whatever it stores.
    struct Case {
        const char* name;
        brivane_player_mask send_before;
        brivane_player_mask predicted_before;
    };
    const Case cases[] = {
        {"prediction", brivane_player_mask_all(), mask_of({1})},
        {"send", mask_of({0}), brivane_player_mask_none()},
    };
    const uint32_t kP = 1000;
    const uint32_t kQ = 2000;
    const uint32_t flags = BRIVANE_SNAPSHOT_DELTA_FLAGS_DORMANCY | BRIVANE_SNAPSHOT_DELTA_FLAGS_INPUTS;
    const brivane_player_mask client = mask_of({0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DeltaBits> frame_11;
        for (int32_t changed : {0, 1}) {
            SCOPED_TRACE(changed == 0 ? "first" : "second");
            World server(Role::Server);
            use_flagged_deltas(&server.game.configuration);
            DeltaCaches caches(&server.game.configuration);
            server->spectated_players[0] = 0;
            for (int32_t i = 0; i < 2; i++) {
                ASSERT_EQ(server.game.spawn(&server.simulation, TestGame::kCrate, -1, 0), i);
                server->entity_send_masks[i] = c.send_before;
                server->entity_prediction_masks[i] = c.predicted_before;
            }
            std::vector<SnapshotPointer> sources = snapshots(&server.game.configuration, 3);
            std::vector<SnapshotPointer> views = snapshots(&server.game.configuration, 3);
            std::vector<SnapshotPointer> copies = snapshots(&server.game.configuration, 3);
            for (int32_t k = 0; k < 3; k++) {
                const int32_t frame = 10 + k;
                if (k == 1) {
                    server->entity_send_masks[changed] = brivane_player_mask_all();
                    server->entity_prediction_masks[changed] = brivane_player_mask_none();
                }
                const bool swapped = k == 2 && changed == 1;
                server.game.entities[0].values[0] = k < 2 ? 10 + static_cast<uint32_t>(k) : swapped ? kQ : kP;
                server.game.entities[1].values[0] = k < 2 ? 20 + static_cast<uint32_t>(k) : swapped ? kP : kQ;
                server->frame = brivane_frame_int{frame};
                brivane_snapshot* source = sources[static_cast<size_t>(k)]->get();
                ASSERT_EQ(brivane_snapshot_build(source, &server.simulation, kAllBuildFlags, nullptr, 0), 1);
                brivane_snapshot* view = views[static_cast<size_t>(k)]->get();
                build_view(view, source, &server.simulation, client);
                // Frame 10 travels as the full baseline, each later frame against the one before.
                const brivane_snapshot* base = k > 0 ? views[static_cast<size_t>(k - 1)]->get() : nullptr;
                const brivane_snapshot* client_base = k > 0 ? copies[static_cast<size_t>(k - 1)]->get() : nullptr;
                const uint32_t frame_flags =
                    k > 0 ? flags : static_cast<uint32_t>(BRIVANE_SNAPSHOT_DELTA_FLAGS_DORMANCY);
                caches.reset();
                const DeltaBits delta = write_delta(view, base, frame_flags, caches);
                ASSERT_EQ(delta.result, 1);
                if (k == 1) {
                    frame_11.push_back(delta);
                }
                brivane_snapshot* copy = copies[static_cast<size_t>(k)]->get();
                ASSERT_EQ(read_delta(copy, delta, frame, client_base, frame_flags), 1) << "frame " << frame;
                EXPECT_EQ(difference(copy, view, frame_flags), "") << "frame " << frame;
            }
        }
        EXPECT_EQ(frame_11[0].text(), frame_11[1].text());
    }
}
