// The main example: a small replicated game on the public interface alone. A server runs an arena
// with bots and drones; a client joins a player whose pawn walks by its inputs. The client predicts
// its pawn ahead of the server and shows the rest of the world interpolated a little in the past;
// both sides exchange reliable messages and raw packets. Once a second the client prints what a
// game programmer watches: frames, players, entities, the prediction error of its pawn, the frames
// each prediction pass re-simulates, the interpolation delay, the round trip and the bandwidth.
//
//   brivane_example [--seconds N]                      both in this process, over the loopback
//                                                      transport, the client's packets through a
//                                                      simulated network (--latency MS, --jitter MS,
//                                                      --loss PERCENT; 40, 5 and 2 by default)
//   brivane_example --dtls-server PORT SECRETHEX       the server alone, over DTLS on UDP PORT; it
//                                                      stops when its client has left
//   brivane_example --dtls-client HOST PORT SECRETHEX  the client alone, to HOST (a name or a
//                                                      numeric address) PORT
//   brivane_example --replay DIR                       records a game to DIR, a file per replay
//                                                      chunk, and plays it back with seeks
//                                                      (example_replay.cpp)
//
// SECRETHEX is the 32-byte token secret as 64 hexadecimal digits (make one with
// `openssl rand -hex 32`); both sides must be given the same. The DTLS server generates its own
// self-signed certificate, which this client does not check (the library says so in a security
// warning). The run lasts --seconds (default 5). The program exits 0 only when the run met its
// checks: the player joined, its predicted pawn agreed with the server once the server had its
// inputs, and every reliable message arrived once and in order.
#include "brivane.h"
#include "example_game.h"
#include "example_replay.h"

#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <string>
#include <vector>

namespace {

using example::Peer;

const double kFrameSeconds = 1.0 / example::kTickRate;
// No new reliable message leaves during the last stretch, so that all can arrive.
const double kQuietSeconds = 1.5;
// How long a DTLS server waits for its client beyond the run time.
const double kServerWaitSeconds = 15.0;
const char* kSessionId = "brivane-example";
const int32_t kBots = 3;
const int32_t kDrones = 8;
const int32_t kMaxEntities = 64;
const int32_t kPingEvery = 15;  // frames
const int32_t kNewsEvery = 20;
const int32_t kRawEvery = 6;
// Rewinds before this many are the start-up; the agreement is judged on the rest.
const size_t kWarmUpRewinds = 30;
const double kRequiredAgreement = 0.9;
const int32_t kLossMeasuringFrames = 2 * example::kTickRate;

double monotonic_seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

void sleep_until(double when) {
    const double wait = when - monotonic_seconds();
    if (wait > 0) {
        timespec ts;
        ts.tv_sec = time_t(wait);
        ts.tv_nsec = long((wait - double(ts.tv_sec)) * 1e9);
        nanosleep(&ts, nullptr);
    }
}

// ---- numbered messages ----------------------------------------------------------------------------

std::vector<uint8_t> numbered(uint32_t sequence, bool raw) {
    std::vector<uint8_t> bytes;
    if (raw) {
        bytes = {'r', 'a', 'w'};
    }
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(uint8_t(sequence >> shift));
    }
    return bytes;
}

bool read_raw(const uint8_t* data, uint64_t size, uint32_t* sequence) {
    if (size != 7 || memcmp(data, "raw", 3) != 0) {
        return false;
    }
    *sequence = uint32_t(data[3]) << 24 | uint32_t(data[4]) << 16 | uint32_t(data[5]) << 8 | data[6];
    return true;
}

bool read_sequence(brivane_bitreader* reader, uint32_t* sequence) {
    *sequence = 0;
    for (int i = 0; i < 4; ++i) {
        uint32_t byte = 0;
        if (!brivane_bitreader_read_uint32(reader, &byte, 255)) {
            return false;
        }
        *sequence = *sequence << 8 | byte;
    }
    return true;
}

// What arrived of a numbered stream: in order, once each.
struct Stream {
    uint32_t sent = 0;
    uint32_t received = 0;
    uint32_t out_of_order = 0;
    void take(uint32_t sequence) {
        if (sequence != received) {
            out_of_order++;
        }
        received = sequence + 1;
    }
};

// ---- the server -----------------------------------------------------------------------------------

struct Server {
    Peer peer{kMaxEntities, 64};
    brivane_shared_configuration shared;
    brivane_server_configuration config;
    brivane_server* server = nullptr;
    Stream pings[4];  // per client slot
    Stream news[4];
    uint32_t raw_sent[4] = {};
    uint32_t raw_received = 0;
    uint32_t raw_damaged = 0;
    int arrivals = 0;
    int departures = 0;

    static Server* of(void* user_data) { return static_cast<Server*>(user_data); }

    int32_t spawn(int32_t type, int32_t owner, int32_t x, int32_t y) {
        brivane_simulation* simulation = brivane_server_get_simulation(server);
        const int32_t index = brivane_simulation_spawn_entity(simulation, type, owner);
        if (index >= 0) {
            example::Body& body = peer.bodies[size_t(index)];
            body.alive = true;
            body.type = type;
            body.x = x;
            body.y = y;
        }
        return index;
    }

    void configure() {
        brivane_server_configuration_get_default(&config);
        config.user_data = this;
        config.client_connected_function = [](int32_t client_index, void* u) {
            printf("server: client %d connected\n", client_index);
            of(u)->arrivals++;
            of(u)->pings[client_index] = Stream();
            of(u)->news[client_index] = Stream();
        };
        config.client_disconnected_function = [](int32_t client_index, void* u) {
            printf("server: client %d left\n", client_index);
            of(u)->departures++;
        };
        config.bot_input_sample_function = [](brivane_bitwriter* writer, int32_t player, void* u) -> int32_t {
            return example::write_input(writer, example::scripted_input(player, of(u)->peer.server_frames));
        };
        config.player_joined_function = [](int32_t player, void* u) {
            Server* self = of(u);
            const int32_t pawn = self->spawn(example::kPawn, player, 0, 0);
            brivane_server_set_entity_predicted_for_player(self->server, pawn, player, 1);
            printf("server: player %d joined with pawn %d\n", player, pawn);
        };
        config.player_left_function = [](int32_t player, void* u) {
            Server* self = of(u);
            const int32_t pawn = self->peer.find_pawn(player);
            if (pawn >= 0) {
                brivane_simulation_destroy_entity(brivane_server_get_simulation(self->server), pawn);
            }
        };
        config.raw_packet_received_function = [](int32_t, const uint8_t* data, uint64_t size, void* u) -> int32_t {
            uint32_t sequence = 0;
            if (!read_raw(data, size, &sequence)) {
                of(u)->raw_damaged++;
            }
            of(u)->raw_received++;
            return 1;
        };
        config.reliable_message_received_function = [](int32_t player, int32_t type, brivane_bitreader* reader,
                                                       void* u) -> int32_t {
            Server* self = of(u);
            uint32_t sequence = 0;
            const int32_t client_index = brivane_server_get_client_index(self->server, player);
            if (type != example::kPing || client_index < 0 || client_index >= 4 || !read_sequence(reader, &sequence)) {
                return 0;
            }
            self->pings[client_index].take(sequence);
            const std::vector<uint8_t> pong = numbered(sequence, false);
            brivane_server_send_reliable_message(self->server, player, example::kPing, pong.data(), pong.size());
            return 1;
        };
    }

    bool create(brivane_registry* registry, const brivane_transport& transport) {
        peer.is_server = true;
        shared = example::make_configuration(registry, &peer, kMaxEntities);
        shared.transport = transport;
        configure();
        server = brivane_server_create(&shared, &config);
        if (!server) {
            return false;
        }
        brivane_server_start(server);
        peer.simulation = brivane_server_get_simulation(server);
        brivane_simulation_set_scene(peer.simulation, 0);
        for (int32_t i = 0; i < kBots; ++i) {
            const int32_t bot = brivane_server_add_bot(server);
            spawn(example::kPawn, bot, (i + 1) * 200000, 0);
        }
        for (int32_t i = 0; i < kDrones; ++i) {
            spawn(example::kDrone, -1, -500000 + i * 120000, 300000);
        }
        return true;
    }

    // One game frame: the library's run, then what the game sends its players.
    void run(int frame, bool sending) {
        brivane_server_run(server, float(kFrameSeconds));
        for (int32_t client_index = 0; sending && client_index < shared.max_clients; ++client_index) {
            if (!brivane_server_is_client_connected(server, client_index)) {
                continue;
            }
            const int32_t player = brivane_server_get_player_index(server, client_index, 0);
            if (player >= 0 && frame % kNewsEvery == 0) {
                const std::vector<uint8_t> bytes = numbered(news[client_index].sent, false);
                if (brivane_server_send_reliable_message(server, player, example::kNews, bytes.data(), bytes.size())) {
                    news[client_index].sent++;
                }
            }
            if (frame % kRawEvery == 0) {
                const std::vector<uint8_t> bytes = numbered(raw_sent[client_index]++, true);
                brivane_server_send_raw_packet(server, client_index, bytes.data(), bytes.size());
            }
        }
    }

    int32_t players() const {
        int32_t n = 0;
        for (int32_t p = 0; p < shared.max_players; ++p) {
            n += brivane_server_get_client_index(server, p) >= 0 || brivane_server_is_bot(server, p) ? 1 : 0;
        }
        return n;
    }

    void destroy() {
        if (server) {
            brivane_server_stop(server);
            brivane_server_destroy(server);
            server = nullptr;
        }
    }
};

// ---- the client -----------------------------------------------------------------------------------

struct Client {
    Peer peer{kMaxEntities, 64};
    brivane_shared_configuration shared;
    brivane_client_configuration config;
    brivane_client* client = nullptr;
    uint32_t input_step = 0;
    Stream pings;
    Stream news;
    uint32_t raw_sent = 0;
    uint32_t raw_received = 0;
    uint32_t raw_damaged = 0;
    int32_t connected_frames = 0;
    size_t errors_reported = 0;
    size_t passes_reported = 0;
    bool simulator_set = false;
    bool join_requested = false;
    float latency = 0.0f;
    float jitter = 0.0f;
    float loss = 0.0f;

    static Client* of(void* user_data) { return static_cast<Client*>(user_data); }

    void configure() {
        brivane_client_configuration_get_default(&config);
        // No input delay covers the lead: all of it is predicted, so the pawn answers at once.
        config.max_input_delay_before_prediction_milliseconds = 0;
        config.user_data = this;
        config.event_predicted_function = [](int32_t, void* u) { of(u)->peer.shots_predicted++; };
        config.event_confirmed_function = [](int32_t, void* u) { of(u)->peer.shots_confirmed++; };
        config.event_canceled_function = [](int32_t, void* u) { of(u)->peer.shots_canceled++; };
        config.input_sample_function = [](brivane_bitwriter* writer, int32_t, void* u) -> int32_t {
            Client* self = of(u);
            return example::write_input(writer, example::scripted_input(self->peer.own_player, self->input_step++));
        };
        config.player_join_result_function = [](int32_t local, int32_t player, int32_t result, void* u) {
            printf("client: local player %d %s player %d (result %d)\n", local,
                   result == 0 ? "joined as" : "was refused", player, result);
            if (result == 0) {
                of(u)->peer.own_player = player;
            }
        };
        config.raw_packet_received_function = [](const uint8_t* data, uint64_t size, void* u) -> int32_t {
            uint32_t sequence = 0;
            if (!read_raw(data, size, &sequence)) {
                of(u)->raw_damaged++;
            }
            of(u)->raw_received++;
            return 1;
        };
        config.reliable_message_received_function = [](int32_t, int32_t type, brivane_bitreader* reader,
                                                       void* u) -> int32_t {
            uint32_t sequence = 0;
            if (!read_sequence(reader, &sequence)) {
                return 0;
            }
            (type == example::kPing ? of(u)->pings : of(u)->news).take(sequence);
            return 1;
        };
        config.predicted_frame_function = [](float, void* u) {
            Peer& side = of(u)->peer;
            side.passes.push_back(side.frames_this_pass);
            side.frames_this_pass = 0;
            side.first_of_pass = true;
        };
    }

    bool create(brivane_registry* registry, const brivane_transport& transport, bool simulated) {
        shared = example::make_configuration(registry, &peer, kMaxEntities);
        shared.transport = transport;
        configure();
        config.network_simulation_enabled = simulated ? 1 : 0;
        client = brivane_client_create(&shared, &config);
        peer.simulation = client ? brivane_client_get_simulation(client) : nullptr;
        return client != nullptr;
    }

    // One render frame: the two run calls, then the game's own traffic.
    void run(int frame, bool sending) {
        brivane_client_run_input(client, float(kFrameSeconds));
        brivane_client_run_simulation(client);
        if (brivane_client_get_connection_state(client) != BRIVANE_CONNECTION_STATE_CONNECTED) {
            return;
        }
        connected_frames++;
        if (!simulator_set && config.network_simulation_enabled) {
            // The simulator belongs to the connection: set it once the connection is up.
            brivane_client_set_packet_latency(client, latency / 1000.0f);
            brivane_client_set_packet_jitter(client, jitter / 1000.0f);
            brivane_client_set_packet_loss(client, loss / 100.0f);
            simulator_set = true;
        }
        // The server's scene, once the game has "loaded" it.
        const int32_t scene = brivane_simulation_get_scene(peer.simulation);
        if (scene != brivane_client_get_scene(client)) {
            brivane_client_set_scene(client, scene);
        }
        if (brivane_client_get_player(client, 0) < 0) {
            if (!join_requested) {
                join_requested = brivane_client_request_player_join(client, nullptr, 0) >= 0;
            }
            return;
        }
        if (sending && frame % kPingEvery == 0) {
            const std::vector<uint8_t> bytes = numbered(pings.sent, false);
            if (brivane_client_send_reliable_message(client, 0, example::kPing, bytes.data(), bytes.size())) {
                pings.sent++;
            }
        }
        if (frame % kRawEvery == 0) {
            const std::vector<uint8_t> bytes = numbered(raw_sent++, true);
            brivane_client_send_raw_packet(client, bytes.data(), bytes.size());
        }
    }

    void print_second(int second, const Server* server) {
        double error_sum = 0.0;
        double error_max = 0.0;
        const size_t rewinds = peer.errors.size() - errors_reported;
        for (size_t i = errors_reported; i < peer.errors.size(); ++i) {
            error_sum += peer.errors[i];
            error_max = peer.errors[i] > error_max ? peer.errors[i] : error_max;
        }
        errors_reported = peer.errors.size();
        double frames_sum = 0.0;
        const size_t passes = peer.passes.size() - passes_reported;
        for (size_t i = passes_reported; i < peer.passes.size(); ++i) {
            frames_sum += peer.passes[i];
        }
        passes_reported = peer.passes.size();
        const int32_t own = peer.find_pawn(peer.own_player);
        const int32_t frame =
            own >= 0 ? int32_t(lround(brivane_simulation_get_entity_time_milliseconds(peer.simulation, own) *
                                      double(example::kTickRate) / 1000.0))
                     : -1;
        printf("[%2d s] frame %d", second, frame);
        if (server) {
            printf(" (server %d)", server->peer.server_frames);
        }
        printf(" | players %d | entities %d", server ? server->players() : peer.count_bodies(example::kPawn),
               peer.count_bodies(example::kPawn) + peer.count_bodies(example::kDrone));
        if (rewinds > 0) {
            printf(" | pawn error %.1f mm mean, %.1f max, %zu rewinds", error_sum / double(rewinds), error_max,
                   rewinds);
        } else {
            printf(" | pawn error - (nothing predicted yet)");
        }
        printf(" | re-simulated %.1f frames/pass", passes ? frames_sum / double(passes) : 0.0);
        printf(" | interpolation %d ms behind", -brivane_client_get_interpolation_offset_ms(client));
        printf(" | round trip %.1f ms", brivane_client_get_packet_latency(client) * 1000.0);
        printf(" | up %.1f, down %.1f kbit/s", brivane_client_get_kbps_sent(client),
               brivane_client_get_kbps_received(client));
        if (connected_frames < kLossMeasuringFrames) {
            printf(" | loss measuring\xE2\x80\xA6");
        } else {
            printf(" | loss %.1f %%", brivane_client_get_packet_loss(client) * 100.0);
        }
        printf("\n");
        fflush(stdout);
    }

    // The run's checks, each printed.
    bool check() {
        bool ok = true;
        auto report = [&ok](bool passed, const char* what) {
            printf("client: %s %s\n", passed ? "ok    " : "FAILED", what);
            ok = ok && passed;
        };
        report(peer.own_player >= 0, "the player joined");
        size_t agreeing = 0;
        const size_t judged = peer.errors.size() > kWarmUpRewinds ? peer.errors.size() - kWarmUpRewinds : 0;
        for (size_t i = kWarmUpRewinds; i < peer.errors.size(); ++i) {
            agreeing += peer.errors[i] == 0.0 ? 1 : 0;
        }
        printf("client: %zu of %zu rewinds found the predicted pawn exactly where the server put it\n", agreeing,
               judged);
        report(judged > 0 && double(agreeing) >= kRequiredAgreement * double(judged),
               "the predicted pawn agreed with the server");
        printf("client: reliable pings %u sent, %u echoed; news %u received; out of order %u\n", pings.sent,
               pings.received, news.received, pings.out_of_order + news.out_of_order);
        report(pings.sent > 0 && pings.received == pings.sent && news.received > 0 &&
                   pings.out_of_order + news.out_of_order == 0,
               "every reliable message arrived once and in order");
        printf("client: raw packets %u sent, %u received (unreliable: some may be lost), %u damaged\n", raw_sent,
               raw_received, raw_damaged);
        report(raw_received > 0 && raw_damaged == 0, "raw packets arrived undamaged");
        printf("client: shots %llu predicted, %llu confirmed, %llu canceled\n",
               (unsigned long long)peer.shots_predicted, (unsigned long long)peer.shots_confirmed,
               (unsigned long long)peer.shots_canceled);
        return ok;
    }
};

// ---- the run --------------------------------------------------------------------------------------

bool parse_secret(const char* hex, uint8_t secret[32]) {
    if (strlen(hex) != 64) {
        return false;
    }
    for (int i = 0; i < 32; ++i) {
        char digits[3] = {hex[2 * i], hex[2 * i + 1], 0};
        char* end = nullptr;
        const long value = strtol(digits, &end, 16);
        if (*end != 0) {
            return false;
        }
        secret[i] = uint8_t(value);
    }
    return true;
}

bool parse_port(const char* text, uint16_t* port) {
    char* end = nullptr;
    const long value = strtol(text, &end, 10);
    if (*end != 0 || value < 1 || value > 65535) {
        return false;
    }
    *port = uint16_t(value);
    return true;
}

// The numeric address of a host name (the transport takes numbers only); empty when unknown.
std::string resolve(const char* host) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
        return std::string();
    }
    char numeric[NI_MAXHOST] = {};
    const int result =
        getnameinfo(found->ai_addr, found->ai_addrlen, numeric, sizeof(numeric), nullptr, 0, NI_NUMERICHOST);
    freeaddrinfo(found);
    return result == 0 ? std::string(numeric) : std::string();
}

int usage() {
    fprintf(stderr,
            "usage: brivane_example [--seconds N] [--latency MS] [--jitter MS] [--loss PERCENT]\n"
            "       brivane_example --dtls-server PORT SECRETHEX [--seconds N]\n"
            "       brivane_example --dtls-client HOST PORT SECRETHEX [--seconds N]\n"
            "       brivane_example --replay DIR [--seconds N]\n");
    return 2;
}

void print_log(int log_level, int log_source, const char* text) {
    // Connection steps and trouble; the library's traces stay quiet.
    if (log_level <= BRIVANE_LOG_LEVEL_WARN || strstr(text, "onnect") || strstr(text, "join")) {
        printf("log (%s): %s%s", log_source == BRIVANE_LOG_SOURCE_YOJIMBO ? "connection layer" : "library", text,
               text[0] && text[strlen(text) - 1] == '\n' ? "" : "\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    enum Mode { LOOPBACK, DTLS_SERVER, DTLS_CLIENT } mode = LOOPBACK;
    double seconds = 5.0;
    const char* host = nullptr;
    uint16_t port = 0;
    uint8_t secret[32];
    Client client;
    client.latency = 40.0f;
    client.jitter = 5.0f;
    client.loss = 2.0f;
    const char* replay_directory = nullptr;
    std::vector<const char*> arguments(argv + 1, argv + argc);
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string argument = arguments[i];
        const bool has_value = i + 1 < arguments.size();
        if (argument == "--seconds" && has_value) {
            seconds = atof(arguments[++i]);
        } else if (argument == "--latency" && has_value) {
            client.latency = float(atof(arguments[++i]));
        } else if (argument == "--jitter" && has_value) {
            client.jitter = float(atof(arguments[++i]));
        } else if (argument == "--loss" && has_value) {
            client.loss = float(atof(arguments[++i]));
        } else if (argument == "--replay" && has_value) {
            replay_directory = arguments[++i];
        } else if (argument == "--dtls-server" && i + 2 < arguments.size()) {
            mode = DTLS_SERVER;
            if (!parse_port(arguments[i + 1], &port) || !parse_secret(arguments[i + 2], secret)) {
                return usage();
            }
            i += 2;
        } else if (argument == "--dtls-client" && i + 3 < arguments.size()) {
            mode = DTLS_CLIENT;
            host = arguments[i + 1];
            if (!parse_port(arguments[i + 2], &port) || !parse_secret(arguments[i + 3], secret)) {
                return usage();
            }
            i += 3;
        } else {
            return usage();
        }
    }
    if (seconds < kQuietSeconds + 1.0) {
        return usage();
    }
    if (replay_directory) {
        return example::run_replay(replay_directory, seconds);
    }

    brivane_set_log_function(print_log);
    printf("%s\n", brivane_version());
    if (!brivane_init()) {
        fprintf(stderr, "brivane_init failed\n");
        return 1;
    }
    brivane_registry* registry = example::make_registry();
    brivane_transport no_transport = {};
    brivane_transport dtls_interface = {};
    brivane_transport_dtls* dtls = nullptr;
    if (mode != LOOPBACK) {
        brivane_shared_configuration probe = example::make_configuration(registry, nullptr, kMaxEntities);
        dtls = brivane_transport_dtls_create();
        brivane_transport_dtls_set_protocol_id(dtls, brivane_shared_configuration_calculate_protocol_id(&probe));
        brivane_transport_dtls_set_session_id(dtls, kSessionId);
        brivane_transport_dtls_set_authentication_token_secret(dtls, secret, 32);
        if (mode == DTLS_SERVER) {
            brivane_transport_dtls_set_listen_port(dtls, port);
        } else {
            const std::string address = resolve(host);
            if (address.empty()) {
                fprintf(stderr, "cannot resolve %s\n", host);
                return 1;
            }
            printf("client: %s is %s\n", host, address.c_str());
            brivane_transport_dtls_set_connection_address(dtls, address.c_str(), port);
            brivane_transport_dtls_set_authentication_token_generated(dtls, "example-client", 3600);
        }
        brivane_transport_dtls_get_interface(&dtls_interface, dtls);
    }

    Server server;
    bool ok = false;
    const bool with_server = mode != DTLS_CLIENT;
    const bool with_client = mode != DTLS_SERVER;
    if ((with_server && !server.create(registry, mode == DTLS_SERVER ? dtls_interface : no_transport)) ||
        (with_client &&
         !client.create(registry, mode == DTLS_CLIENT ? dtls_interface : no_transport, mode == LOOPBACK))) {
        fprintf(stderr, "could not create the %s\n", with_server && !server.server ? "server" : "client");
    } else {
        if (mode == LOOPBACK) {
            printf(
                "server and client in this process over the loopback transport; the client's packets cross a "
                "simulated network of %.0f ms latency, %.0f ms jitter and %.0f %% loss\n",
                double(client.latency), double(client.jitter), double(client.loss));
            brivane_client_connect_loopback(client.client, server.server);
        } else if (mode == DTLS_SERVER) {
            printf("DTLS server on port %u with %d bots and %d drones, waiting for a client\n", unsigned(port), kBots,
                   kDrones);
        } else {
            printf("DTLS client connecting to %s port %u\n", host, unsigned(port));
            brivane_client_connect(client.client);
        }
        if (with_client) {
            printf(
                "Updates travel on an unreliable channel: a lost one is expected, and the next one makes it "
                "good.\n");
        }
        const double run_seconds = mode == DTLS_SERVER ? seconds + kServerWaitSeconds : seconds;
        const double start = monotonic_seconds();
        for (int frame = 1;; ++frame) {
            const double time = frame * kFrameSeconds;
            if (time >= run_seconds || (mode == DTLS_SERVER && server.departures > 0)) {
                break;
            }
            const bool sending = time < seconds - kQuietSeconds;
            if (with_server) {
                server.run(frame, sending);
            }
            if (with_client) {
                client.run(frame, sending);
                if (frame % example::kTickRate == 0) {
                    client.print_second(frame / example::kTickRate, with_server ? &server : nullptr);
                }
            } else if (frame % (5 * example::kTickRate) == 0) {
                printf("[%2d s] server frame %u, %d players\n", frame / example::kTickRate, server.peer.server_frames,
                       server.players());
            }
            sleep_until(start + time);
        }
        if (with_client) {
            ok = client.check();
            brivane_client_disconnect(client.client);
        }
        if (mode == DTLS_SERVER) {
            printf("server: %d client(s) came, pings in order %s, %u raw packets received (%u damaged)\n",
                   server.arrivals, server.pings[0].out_of_order == 0 ? "yes" : "NO", server.raw_received,
                   server.raw_damaged);
            ok = server.arrivals > 0 && server.departures > 0 && server.pings[0].received > 0 &&
                 server.pings[0].out_of_order == 0 && server.raw_damaged == 0;
        }
    }
    if (client.client) {
        brivane_client_destroy(client.client);
    }
    server.destroy();
    if (dtls) {
        brivane_transport_dtls_destroy(dtls);
    }
    brivane_registry_destroy(registry);
    brivane_shutdown();
    printf("%s\n", ok ? "example: all checks passed" : "example: FAILED");
    return ok ? 0 : 1;
}
