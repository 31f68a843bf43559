// The whole library end to end: the arena's server with eight clients over DTLS on 127.0.0.1 (real
// UDP sockets, one DTLS transport per client, tokens made from the secret the server checks) and
// one client over loopback, two bots, for 30 simulated seconds on the manual clock (localhost
// delivers each datagram at once, so the handshakes need no real time to pass). Along the way: a
// rewind in every frame, a packet capture, spectating, an instant replay, replay writing, and at
// the end the replay played back. What each client must see is checked frame by frame or at set
// moments; memory is back where it started once everything is destroyed.
//
// Timeline (frames of 1/60 s): clients join in the first frames; 120-180 the capture; from 300
// client 7's player spectates client 0's; from 720 the loopback client is shown an instant replay
// of 8 to 11 s from client 1's view; the last 1.5 s send no new messages, so all can arrive.
#include "brivane_platform_socket.h"
#include "brivane_server.h"
#include "brivane_transport_dtls.h"
#include "dtls_fixture.h"
#include "end_to_end_session.h"
#include "end_to_end_game.h"
#include "json_parser.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using brivane_test::Json;
using brivane_test::JsonParser;
using end_to_end::Bodies;
using end_to_end::Body;
using end_to_end::Client;
using end_to_end::frame_of_milliseconds;
using end_to_end::kFrameSeconds;
using end_to_end::kTickRate;
using end_to_end::Server;

const int32_t kDtlsClients = 8;
const int32_t kMaxClients = kDtlsClients + 1;  // the loopback client takes the last slot
const int32_t kLoopback = kMaxClients - 1;
const int32_t kBots = 2;
const int32_t kDrones = 8;
const int32_t kFrames = 30 * kTickRate;
const int32_t kQuietFrames = 90;
const int32_t kSettledFrame = 120;  // everyone has joined and is shown a world by then
const int32_t kCaptureFrames[2] = {120, 180};
const int32_t kSpectator = 7;
const int32_t kSpectated = 0;
const int32_t kSpectateFrame = 300;
const int32_t kReplayFrame = 720;
const int32_t kReplayFrom = 8000;  // milliseconds of the server's time
const int32_t kReplayTo = 11000;
const int32_t kReplayView = 1;      // the client whose player the instant replay follows
const int32_t kDelayedClients = 4;  // clients 4 to 7 run with the default input delay
const char kSession[] = "end-to-end";
const double kFrameMilliseconds = 1000.0 / kTickRate;

void set_secret(brivane_transport_dtls* transport) {
    uint8_t secret[32];
    for (int i = 0; i < 32; ++i) {
        secret[i] = uint8_t(i * 7 + 3);
    }
    brivane_transport_dtls_set_authentication_token_secret(transport, secret, sizeof(secret));
}

// A rewind the server made for a client's player: the frame simulated and the time the player saw.
struct Rewind {
    int32_t slot;
    int32_t frame;
    int32_t seen;
};

// What the test saw go wrong, counted with the first example of each kind.
struct Faults {
    std::map<std::string, int> counts;
    std::map<std::string, std::string> first;
    void add(const std::string& kind, const std::string& example) {
        if (counts[kind]++ == 0) {
            first[kind] = example;
        }
    }
    std::string report() const {
        std::string text;
        for (const auto& entry : counts) {
            text += entry.first + ": " + std::to_string(entry.second) + " (first: " + first.at(entry.first) + ")\n";
        }
        return text;
    }
};

bool same_world(const Bodies& shown, const Bodies& recorded) {
    for (size_t i = 0; i < shown.size(); ++i) {
        const Body& a = shown[i];
        const Body& b = recorded[i];
        if (a.alive != b.alive || (a.alive && (a.type != b.type || a.x != b.x || a.y != b.y))) {
            return false;
        }
    }
    return true;
}

// The drones with an owner that a client shows: each is the drone of the player it is routed to.
std::vector<int32_t> owned_drones(Client& client) {
    std::vector<int32_t> owners;
    for (size_t i = 0; i < client.peer.bodies.size(); ++i) {
        const int32_t owner = brivane_simulation_get_entity_owner(client.peer.simulation, int32_t(i));
        if (client.peer.bodies[i].alive && client.peer.bodies[i].type == example::kDrone && owner >= 0) {
            owners.push_back(owner);
        }
    }
    return owners;
}

class Match {
public:
    end_to_end::FrameClock clock;
    brivane_registry* registry = nullptr;
    brivane_transport_dtls* server_dtls = nullptr;
    std::vector<brivane_transport_dtls*> client_dtls;
    std::unique_ptr<Server> server;
    std::vector<std::unique_ptr<Client>> clients;  // by slot: DTLS 0 to 7, loopback 8
    std::vector<Rewind> rewinds;
    Faults faults;
    bool rewinding = false;

    // The server and every client, connecting.
    bool start(int32_t dtls_clients) {
        registry = example::make_registry();
        const brivane_test::DtlsIdentity& identity = brivane_test::identity();
        brivane_shared_configuration probe =
            example::make_configuration(registry, nullptr, example::kDefaultMaxEntities);
        probe.max_clients = kMaxClients;
        const uint64_t protocol_id = brivane_shared_configuration_calculate_protocol_id(&probe);
        auto configure = [&](brivane_transport_dtls* transport) {
            set_secret(transport);
            brivane_transport_dtls_set_session_id(transport, kSession);
            brivane_transport_dtls_set_protocol_id(transport, protocol_id);
        };
        server_dtls = brivane_transport_dtls_create();
        configure(server_dtls);
        brivane_transport_dtls_set_certificate(server_dtls, identity.certificate_pem.c_str(), identity.key_pem.c_str());
        brivane_transport_dtls_set_listen_port(server_dtls, 0);
        brivane_transport server_record;
        brivane_transport_dtls_get_interface(&server_record, server_dtls);
        server.reset(new Server());
        server->on_frame = [this](brivane_simulation* simulation) { rewind(simulation); };
        if (!server->create(registry, server_record, kMaxClients, kBots, kDrones)) {
            return false;
        }
        const uint16_t port = brivane_transport_dtls_local_port(server_dtls, BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4);
        clients.resize(size_t(kMaxClients));
        // The loopback client first: it takes the last slot.
        clients[kLoopback].reset(new Client());
        const brivane_transport none = {};
        if (!clients[kLoopback]->create(registry, none, kMaxClients)) {
            return false;
        }
        brivane_client_connect_loopback(clients[kLoopback]->client, server->server);
        for (int32_t slot = 0; slot < dtls_clients; ++slot) {
            brivane_transport_dtls* transport = brivane_transport_dtls_create();
            client_dtls.push_back(transport);
            configure(transport);
            brivane_transport_dtls_set_certificate(transport, identity.certificate_pem.c_str(), nullptr);
            brivane_transport_dtls_set_connection_address(transport, "127.0.0.1", port);
            brivane_transport_dtls_set_authentication_token_generated(transport,
                                                                      ("player-" + std::to_string(slot)).c_str(), 60);
            brivane_transport record;
            brivane_transport_dtls_get_interface(&record, transport);
            clients[size_t(slot)].reset(new Client());
            const bool delayed = slot >= kDelayedClients;
            if (!clients[size_t(slot)]->create(registry, record, kMaxClients,
                                               [delayed](brivane_client_configuration* c) {
                                                   if (delayed) {
                                                       brivane_client_configuration defaults;
                                                       brivane_client_configuration_get_default(&defaults);
                                                       c->max_input_delay_before_prediction_milliseconds =
                                                           defaults.max_input_delay_before_prediction_milliseconds;
                                                   }
                                               })) {
                return false;
            }
            brivane_client_connect(clients[size_t(slot)]->client);
        }
        return true;
    }

    // One frame of the server and of every client.
    void step(bool sending) {
        clock.next();
        server->run(clock.frame, kFrameSeconds, sending);
        for (std::unique_ptr<Client>& client : clients) {
            if (client) {
                client->run(clock.frame, kFrameSeconds, sending);
            }
        }
    }

    int32_t player_of(int32_t slot) { return brivane_client_get_player(clients[size_t(slot)]->client, 0); }

    // Lag compensation in every frame, for the clients' players in turn: the world moves back to
    // where the player's client showed it, except what that client predicts, and comes back.
    void rewind(brivane_simulation* simulation) {
        if (!rewinding) {
            return;
        }
        const int32_t server_frame = frame_of_milliseconds(brivane_server_get_time_milliseconds(server->server));
        const int32_t slot = server_frame % kDtlsClients;
        const int32_t player = brivane_server_get_player_index(server->server, slot, 0);
        if (player < 0 || !brivane_simulation_get_input(simulation, player) ||
            brivane_simulation_get_input_age(simulation, player) != 0) {
            return;
        }
        const Bodies live = server->peer.bodies;
        brivane_server_rewind_begin(server->server, player, nullptr, 0);
        const int32_t seen = brivane_server_get_player_interpolation_time(server->server, player);
        const std::string where = "frame " + std::to_string(server_frame) + " player " + std::to_string(player);
        for (size_t i = 0; i < live.size(); ++i) {
            const Body& body = server->peer.bodies[i];
            if (!body.alive) {
                continue;
            }
            const bool predicted =
                body.type == example::kPawn && brivane_simulation_get_entity_owner(simulation, int32_t(i)) == player;
            if (predicted ? body.x != live[i].x || body.y != live[i].y
                          : !server->history.holds(int32_t(i), body, seen)) {
                faults.add("rewound world not as the player saw it", where + " entity " + std::to_string(i));
            }
        }
        brivane_server_rewind_end(server->server);
        if (!same_world(server->peer.bodies, live)) {
            faults.add("world not back after the rewind", where);
        }
        rewinds.push_back({slot, server_frame, seen});
    }

    // What every joined client shows of the remote world is where the server had it at the time
    // shown (during an instant replay too: that time is then in the past).
    void check_shown_worlds() {
        for (int32_t slot = 0; slot < kMaxClients; ++slot) {
            Client& client = *clients[size_t(slot)];
            for (size_t i = 0; i < client.peer.bodies.size(); ++i) {
                const Body& body = client.peer.bodies[i];
                if (!body.alive || brivane_simulation_is_entity_simulated(client.peer.simulation, int32_t(i))) {
                    continue;
                }
                const int32_t shown =
                    brivane_simulation_get_entity_time_milliseconds(client.peer.simulation, int32_t(i));
                if (!server->history.holds(int32_t(i), body, shown)) {
                    faults.add("shown where the server never had it",
                               "frame " + std::to_string(clock.frame) + " client " + std::to_string(slot) + " entity " +
                                   std::to_string(i) + " at " + std::to_string(shown) + " ms");
                }
            }
        }
    }

    void stop() {
        clients.clear();
        server.reset();
        for (brivane_transport_dtls* transport : client_dtls) {
            brivane_transport_dtls_destroy(transport);
        }
        client_dtls.clear();
        if (server_dtls) {
            brivane_transport_dtls_destroy(server_dtls);
            server_dtls = nullptr;
        }
        if (registry) {
            brivane_registry_destroy(registry);
            registry = nullptr;
        }
    }
    ~Match() { stop(); }
};

// A path in the test's temporary directory, removed before and after.
struct TempPath {
    std::string path;
    explicit TempPath(const std::string& name)
        : path(::testing::TempDir() + "brivane_end_to_end_" + std::to_string(getpid()) + "_" + name) {
        remove(path.c_str());
    }
    ~TempPath() { remove(path.c_str()); }
};

// The capture holds one track per client slot and, on them, every update a box as long as its
// bits, one after the other, with its parts inside it; every connected client got an update on
// (almost) every send frame of the capture.
void check_capture(const std::string& path, int32_t send_frames) {
    Json document;
    const std::string text = brivane_test::read_file(path);
    ASSERT_TRUE(JsonParser(text).parse(&document)) << "not a complete JSON document";
    ASSERT_NE(document.get("traceEvents"), nullptr);
    const std::vector<Json>& events = document.get("traceEvents")->items;
    ASSERT_GE(events.size(), size_t(1 + kMaxClients));
    EXPECT_EQ(events[0].string_at("name"), "process_name");
    std::vector<int> updates(size_t(kMaxClients), 0);
    double clock = 0;
    double box_start = 0, box_end = 0;
    for (size_t i = 1; i < events.size(); ++i) {
        const Json& event = events[i];
        const int32_t tid = int32_t(event.number_at("tid"));
        ASSERT_TRUE(tid >= 0 && tid < kMaxClients) << i;
        if (i <= size_t(kMaxClients)) {
            EXPECT_EQ(event.string_at("ph"), "M");
            EXPECT_EQ(event.get("args")->string_at("name"), "Server to Client " + std::to_string(i - 1));
            continue;
        }
        const std::string name = event.string_at("name");
        const double ts = event.number_at("ts");
        const double dur = event.number_at("dur");
        ASSERT_EQ(event.string_at("ph"), "X");
        if (name.rfind("Update (", 0) == 0 || name.rfind("Baseline (", 0) == 0) {
            EXPECT_EQ(ts, clock) << name;
            EXPECT_GT(dur, 0) << name;
            EXPECT_EQ(event.get("args")->number_at("bits"), dur);
            clock += dur;
            box_start = ts;
            box_end = ts + dur;
            updates[size_t(tid)]++;
        } else {
            EXPECT_GE(ts, box_start) << name;
            EXPECT_LE(ts + dur, box_end) << name;
        }
    }
    for (int32_t slot = 0; slot < kMaxClients; ++slot) {
        EXPECT_GE(updates[size_t(slot)], send_frames - 2) << "client " << slot;
        EXPECT_LE(updates[size_t(slot)], send_frames + 1) << "client " << slot;
    }
}

TEST(EndToEnd, EightDtlsClientsAndALoopbackClientForThirtySeconds) {
    brivane_test::CountingAllocator allocator;
    brivane_test::LogCapture log(BRIVANE_LOG_LEVEL_WARN);
    TempPath capture("capture.json");
    // OpenSSL's and the library's process-wide state come first: a short match of one DTLS client
    // (which also generates the certificate's key), then the count starts.
    ASSERT_EQ(brivane_init(), 1);
    {
        Match warm_up;
        ASSERT_TRUE(warm_up.start(1));
        for (int i = 0; i < kTickRate; ++i) {
            warm_up.step(true);
        }
        ASSERT_GE(warm_up.player_of(0), 0);
    }
    brivane_shutdown();
    OPENSSL_thread_stop();
    const uint64_t start_blocks = brivane_test::CountingAllocator::live_blocks();
    const uint64_t start_bytes = brivane_test::CountingAllocator::live_bytes();

    ASSERT_EQ(brivane_init(), 1);
    {
        Match match;
        ASSERT_TRUE(match.start(kDtlsClients));
        Server& server = *match.server;
        std::vector<std::unique_ptr<Client>>& clients = match.clients;
        Client& loopback = *clients[kLoopback];
        int32_t replay_frames = 0;  // frames the loopback client was shown the instant replay
        int32_t replay_earliest = INT32_MAX, replay_latest = INT32_MIN;
        while (match.clock.frame < kFrames) {
            match.step(match.clock.frame < kFrames - kQuietFrames);
            const int32_t frame = match.clock.frame;
            if (frame == kSettledFrame - 1) {
                for (int32_t slot = 0; slot < kMaxClients; ++slot) {
                    ASSERT_GE(match.player_of(slot), 0) << "client " << slot << " has not joined";
                }
                match.rewinding = true;
            }
            if (frame == kCaptureFrames[0]) {
                brivane_server_capture_start(server.server, capture.path.c_str());
            }
            if (frame == kCaptureFrames[1]) {
                brivane_server_capture_stop(server.server);
            }
            if (frame == kSpectateFrame) {
                brivane_server_set_spectated_player(server.server, match.player_of(kSpectator),
                                                    match.player_of(kSpectated));
            }
            if (frame == kReplayFrame) {
                const int32_t followed = match.player_of(kReplayView);
                brivane_server_instant_replay_start(server.server, kLoopback, followed, server.peer.find_pawn(followed),
                                                    kReplayFrom, kReplayTo);
                // The followed player's predicted pawn is shown later than the rest, as the player
                // saw it: the shown worlds check that the client reports that time for it.
                EXPECT_GE(server.server->client_info[kLoopback].instant_replay_simulation_offset, 1);
            }
            if (frame >= kSettledFrame) {
                match.check_shown_worlds();
            }
            if (brivane_client_instant_replay_is_playing(loopback.client)) {
                replay_frames++;
                const int32_t shown = loopback.shown_time();
                replay_earliest = std::min(replay_earliest, shown);
                replay_latest = std::max(replay_latest, shown);
                EXPECT_EQ(brivane_client_instant_replay_get_context_entity_index(loopback.client),
                          loopback.peer.find_pawn(match.player_of(kReplayView)));
                if (frame == kReplayFrame + 90) {
                    // The replay shows what the followed player was shown then.
                    EXPECT_EQ(brivane_client_get_spectated_player(loopback.client, 0), match.player_of(kReplayView));
                    EXPECT_EQ(owned_drones(loopback), std::vector<int32_t>{match.player_of(kReplayView)});
                }
            }
            // Routed drones reach only the player they are sent to, or whoever spectates it.
            if (frame == kSpectateFrame - 20 || frame == kSpectateFrame + 300 || frame == kFrames) {
                for (int32_t slot = 0; slot < kDtlsClients; ++slot) {
                    const bool spectating = slot == kSpectator && frame > kSpectateFrame;
                    const int32_t shown_player = match.player_of(spectating ? kSpectated : slot);
                    EXPECT_EQ(owned_drones(*clients[size_t(slot)]), std::vector<int32_t>{shown_player})
                        << "client " << slot << " at frame " << frame;
                    EXPECT_EQ(brivane_client_get_spectated_player(clients[size_t(slot)]->client, 0), shown_player);
                }
            }
        }
        EXPECT_EQ(match.faults.report(), "");
        EXPECT_EQ(brivane_client_instant_replay_is_playing(loopback.client), 0);
        // 180 frames from 8 s: the frames shown run from the replay's start to its end.
        EXPECT_NEAR(replay_frames, (kReplayTo - kReplayFrom) / kFrameMilliseconds, 3);
        EXPECT_NEAR(replay_earliest, kReplayFrom, 3 * kFrameMilliseconds);
        EXPECT_NEAR(replay_latest, kReplayTo, 3 * kFrameMilliseconds);

        // Every client joined its own player, and sees every player's pawn and the public drones.
        EXPECT_EQ(server.players(), kMaxClients + kBots);
        std::vector<int32_t> players;
        for (int32_t slot = 0; slot < kMaxClients; ++slot) {
            Client& client = *clients[size_t(slot)];
            SCOPED_TRACE("client " + std::to_string(slot));
            const int32_t player = match.player_of(slot);
            players.push_back(player);
            EXPECT_EQ(brivane_server_get_client_index(server.server, player), slot);
            EXPECT_EQ(brivane_client_is_loopback(client.client), slot == kLoopback ? 1 : 0);
            EXPECT_EQ(client.peer.count_bodies(example::kPawn), kMaxClients + kBots);
            EXPECT_EQ(client.peer.count_bodies(example::kDrone), kDrones + 1);
            // Its own pawn is predicted, and prediction meets the server's frames, unless the
            // player watches another player.
            const int32_t pawn = client.peer.find_pawn(player);
            ASSERT_GE(pawn, 0);
            EXPECT_EQ(brivane_simulation_is_entity_simulated(client.peer.simulation, pawn), slot == kSpectator ? 0 : 1);
            const bool delayed = slot >= kDelayedClients && slot < kDtlsClients;
            if (slot != kSpectator) {
                EXPECT_EQ(brivane_client_get_input_delay_frames(client.client) > 0, delayed);
                EXPECT_EQ(brivane_client_get_predicted_frames(client.client) > 0, !delayed);
            }
            size_t exact = 0;
            for (double error : client.peer.errors) {
                exact += error == 0.0 ? 1 : 0;
            }
            EXPECT_GE(exact, client.peer.errors.size() * 9 / 10);
            // Reliable messages both ways once each and in order, raw packets in order.
            EXPECT_GT(client.pings.sent, 10u);
            EXPECT_EQ(client.pings.received, client.pings.sent);
            EXPECT_EQ(server.pings[slot].received, client.pings.sent);
            EXPECT_EQ(client.news.received, server.news[slot].sent);
            EXPECT_EQ(client.pings.out_of_order + client.news.out_of_order + server.pings[slot].out_of_order, 0u);
            EXPECT_GT(client.raws.received, 100u);
            EXPECT_EQ(client.raws.out_of_order + server.raws[size_t(slot)].out_of_order, 0u);
            EXPECT_GE(server.raws[size_t(slot)].received + 1, client.raw_sent);
            EXPECT_EQ(client.raw_damaged, 0u);
            EXPECT_GT(client.peer.shots_confirmed, 0u);
            // On localhost, in step: a round trip takes the frame the reply waits for, and nothing
            // is lost.
            EXPECT_NEAR(brivane_client_get_packet_latency(client.client) * 1000.0, kFrameMilliseconds, 1.001);
            EXPECT_EQ(brivane_client_get_packet_loss(client.client), 0.0f);
        }
        std::sort(players.begin(), players.end());
        EXPECT_EQ(std::unique(players.begin(), players.end()), players.end());
        EXPECT_EQ(server.raw_damaged, 0u);

        // A rewind in nearly every frame since the clients settled; each went to the time the
        // player saw when its client first predicted the frame (to a frame).
        EXPECT_GE(match.rewinds.size(), size_t((kFrames - kSettledFrame) * 9 / 10));
        size_t paired = 0;
        for (const Rewind& rewind : match.rewinds) {
            const std::map<int32_t, int32_t>& shown = clients[size_t(rewind.slot)]->shown_when_predicted;
            const auto when = shown.find(rewind.frame);
            if (when != shown.end()) {
                paired++;
                EXPECT_NEAR(rewind.seen, when->second, kFrameMilliseconds + 1) << "frame " << rewind.frame;
            }
        }
        EXPECT_GE(paired, match.rewinds.size() / 3);

        check_capture(capture.path, kCaptureFrames[1] - kCaptureFrames[0]);

        // Everyone leaves; the server's stop hands over the replay's last chunk.
        for (std::unique_ptr<Client>& client : clients) {
            brivane_client_disconnect(client->client);
        }
        for (int i = 0; i < 10; ++i) {
            match.step(false);
        }
        EXPECT_EQ(server.players(), kBots);
        brivane_server_stop(server.server);
        std::vector<brivane_replay_chunk> chunks = server.replay();
        ASSERT_GE(chunks.size(), 3u);

        // The replay played back is the world the server simulated, frame by frame, also after a
        // seek back.
        Client& viewer = *clients[0];
        viewer.replay_chunks = chunks;
        brivane_client_replay_play(viewer.client, &chunks[0]);
        const int32_t seek_at = kFrames / 2;
        const int32_t seek_to = 5000;
        const int32_t playback_frames = seek_at + kFrames - frame_of_milliseconds(seek_to) + 2 * kTickRate;
        int32_t compared = 0, differing = 0, last_shown = -1;
        for (int32_t i = 0; i < playback_frames; ++i) {
            match.clock.next();
            if (i == seek_at) {
                brivane_client_replay_seek(viewer.client, seek_to);
            }
            brivane_client_run_input(viewer.client, i == seek_at ? 0.0f : kFrameSeconds);
            brivane_client_run_simulation(viewer.client);
            const int32_t scene = brivane_simulation_get_scene(viewer.peer.simulation);
            if (scene != brivane_client_get_scene(viewer.client)) {
                brivane_client_set_scene(viewer.client, scene);
                continue;
            }
            const int32_t shown = viewer.shown_time();
            const auto recorded = server.history.worlds.find(frame_of_milliseconds(shown));
            if (shown < 0 || recorded == server.history.worlds.end()) {
                continue;
            }
            compared++;
            differing += same_world(viewer.peer.bodies, recorded->second) ? 0 : 1;
            last_shown = shown;
        }
        EXPECT_EQ(brivane_client_replay_is_playing(viewer.client), 1);
        EXPECT_EQ(differing, 0);
        EXPECT_GE(compared, playback_frames - 3 * kTickRate);
        EXPECT_EQ(last_shown, chunks.back().end_time_milliseconds);
        brivane_client_disconnect(viewer.client);
    }
    EXPECT_EQ(brivane_test::LogCapture::count_containing("rror"), 0);
    brivane_shutdown();
    OPENSSL_thread_stop();
    EXPECT_EQ(brivane_test::CountingAllocator::live_blocks(), start_blocks);
    EXPECT_EQ(brivane_test::CountingAllocator::live_bytes(), start_bytes);
}

// During an instant replay that follows a player, the client shows that player's predicted pawn
// as the player saw it, instant_replay_simulation_offset frames later than the rest of the world,
// and brivane_simulation_get_entity_time_milliseconds reports that later time for it. The client
// learns which entities those are from the predicted bit of a replay view's entity records, taken
// against the spectated players (nobody is simulated in an instant replay).
TEST(EndToEnd, InstantReplayReportsTheTimeAFollowedPlayersPawnIsShownAt) {
    end_to_end::ShimGame game(3);
    game.shim.set_round_trip(80.0);
    ASSERT_TRUE(game.server.create(game.registry, game.shim.server_record(), 3, 0, 4));
    Client* followed = game.add_client();
    Client* watcher = game.add_client();
    ASSERT_TRUE(followed && watcher);
    while (game.clock.frame < 5 * kTickRate) {
        game.step();
    }
    const int32_t player = brivane_client_get_player(followed->client, 0);
    ASSERT_GE(player, 0);
    brivane_server_instant_replay_start(game.server.server, 1, player, -1, 1000, 3000);
    int32_t checked = 0;
    int32_t elsewhere = 0;
    while (game.clock.frame < 8 * kTickRate) {
        game.step();
        const int32_t pawn = watcher->peer.find_pawn(player);
        if (!brivane_client_instant_replay_is_playing(watcher->client) || pawn < 0) {
            continue;
        }
        const int32_t shown = brivane_simulation_get_entity_time_milliseconds(watcher->peer.simulation, pawn);
        elsewhere += game.server.history.holds(pawn, watcher->peer.bodies[size_t(pawn)], shown) ? 0 : 1;
        checked++;
    }
    EXPECT_GT(checked, kTickRate);
    EXPECT_EQ(elsewhere, 0) << "of " << checked << " frames of the instant replay";
}

}  // namespace
