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
// warning). The run lasts --seconds (default 5). With a server in this process, --capture FILE
// writes a capture of every update it sends, to open in a trace viewer (see the README). The
// program exits 0 only when the run met its checks: the player joined, its predicted pawn agreed
// with the server once the server had its inputs, and every reliable message arrived once and in
// order.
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

const double kFrameSeconds = 1.0 / example::kTickRate;
// No new reliable message leaves during the last stretch, so that all can arrive.
const double kQuietSeconds = 1.5;
// How long a DTLS server waits for its client beyond the run time.
const double kServerWaitSeconds = 15.0;
const char* kSessionId = "brivane-example";
const int32_t kBots = 3;
const int32_t kDrones = 8;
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

// ---- what the client prints and checks ----------------------------------------------------------

void print_second(example::ClientGame& game, int second, const example::ServerGame* server) {
    double error_sum = 0.0;
    double error_max = 0.0;
    const size_t rewinds = game.peer.errors.size() - game.errors_reported;
    for (size_t i = game.errors_reported; i < game.peer.errors.size(); ++i) {
        error_sum += game.peer.errors[i];
        error_max = game.peer.errors[i] > error_max ? game.peer.errors[i] : error_max;
    }
    game.errors_reported = game.peer.errors.size();
    double frames_sum = 0.0;
    const size_t passes = game.peer.passes.size() - game.passes_reported;
    for (size_t i = game.passes_reported; i < game.peer.passes.size(); ++i) {
        frames_sum += game.peer.passes[i];
    }
    game.passes_reported = game.peer.passes.size();
    const int32_t own = game.peer.find_pawn(game.peer.own_player);
    const int32_t frame =
        own >= 0 ? int32_t(lround(brivane_simulation_get_entity_time_milliseconds(game.peer.simulation, own) *
                                  double(example::kTickRate) / 1000.0))
                 : -1;
    printf("[%2d s] frame %d", second, frame);
    if (server) {
        printf(" (server %d)", server->peer.server_frames);
    }
    printf(" | players %d | entities %d", server ? server->players() : game.peer.count_bodies(example::kPawn),
           game.peer.count_bodies(example::kPawn) + game.peer.count_bodies(example::kDrone));
    if (rewinds > 0) {
        printf(" | pawn error %.1f mm mean, %.1f max, %zu rewinds", error_sum / double(rewinds), error_max, rewinds);
    } else {
        printf(" | pawn error - (nothing predicted yet)");
    }
    printf(" | re-simulated %.1f frames/pass", passes ? frames_sum / double(passes) : 0.0);
    printf(" | interpolation %d ms behind", -brivane_client_get_interpolation_offset_ms(game.client));
    printf(" | round trip %.1f ms", brivane_client_get_packet_latency(game.client) * 1000.0);
    printf(" | up %.1f, down %.1f kbit/s", brivane_client_get_kbps_sent(game.client),
           brivane_client_get_kbps_received(game.client));
    if (game.connected_frames < kLossMeasuringFrames) {
        printf(" | loss measuring\xE2\x80\xA6");
    } else {
        printf(" | loss %.1f %%", brivane_client_get_packet_loss(game.client) * 100.0);
    }
    printf("\n");
    fflush(stdout);
}

// The run's checks, each printed.
bool check(example::ClientGame& game) {
    bool ok = true;
    auto report = [&ok](bool passed, const char* what) {
        printf("client: %s %s\n", passed ? "ok    " : "FAILED", what);
        ok = ok && passed;
    };
    report(game.peer.own_player >= 0, "the player joined");
    size_t agreeing = 0;
    const size_t judged = game.peer.errors.size() > kWarmUpRewinds ? game.peer.errors.size() - kWarmUpRewinds : 0;
    for (size_t i = kWarmUpRewinds; i < game.peer.errors.size(); ++i) {
        agreeing += game.peer.errors[i] == 0.0 ? 1 : 0;
    }
    printf("client: %zu of %zu rewinds found the predicted pawn exactly where the server put it\n", agreeing, judged);
    report(judged > 0 && double(agreeing) >= kRequiredAgreement * double(judged),
           "the predicted pawn agreed with the server");
    printf("client: reliable pings %u sent, %u echoed; news %u received; out of order %u\n", game.pings.sent,
           game.pings.received, game.news.received, game.pings.out_of_order + game.news.out_of_order);
    report(game.pings.sent > 0 && game.pings.received == game.pings.sent && game.news.received > 0 &&
               game.pings.out_of_order + game.news.out_of_order == 0,
           "every reliable message arrived once and in order");
    printf("client: raw packets %u sent, %u received (unreliable: some may be lost), %u damaged\n", game.raw_sent,
           game.raw_received, game.raw_damaged);
    report(game.raw_received > 0 && game.raw_damaged == 0, "raw packets arrived undamaged");
    printf("client: shots %llu predicted, %llu confirmed, %llu canceled\n",
           (unsigned long long)game.peer.shots_predicted, (unsigned long long)game.peer.shots_confirmed,
           (unsigned long long)game.peer.shots_canceled);
    return ok;
}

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
            "usage: brivane_example [--seconds N] [--latency MS] [--jitter MS] [--loss PERCENT] [--capture FILE]\n"
            "       brivane_example --dtls-server PORT SECRETHEX [--seconds N] [--capture FILE]\n"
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
    example::ClientGame client;
    client.latency = 40.0f;
    client.jitter = 5.0f;
    client.loss = 2.0f;
    const char* replay_directory = nullptr;
    const char* capture_path = nullptr;
    std::vector<const char*> arguments(argv + 1, argv + argc);
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string argument = arguments[i];
        const bool has_value = i + 1 < arguments.size();
        if (argument == "--seconds" && has_value) {
            seconds = atof(arguments[++i]);
        } else if (argument == "--capture" && has_value) {
            capture_path = arguments[++i];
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
        fprintf(stderr, "--seconds must be at least %.1f\n", kQuietSeconds + 1.0);
        return usage();
    }
    // A capture needs the server in this process.
    if (capture_path && mode == DTLS_CLIENT) {
        fprintf(stderr, "--capture needs the server in this process\n");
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
        brivane_shared_configuration probe =
            example::make_configuration(registry, nullptr, example::kDefaultMaxEntities);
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

    example::ServerGame server;
    bool ok = false;
    const bool with_server = mode != DTLS_CLIENT;
    const bool with_client = mode != DTLS_SERVER;
    if ((with_server &&
         !server.create(registry, mode == DTLS_SERVER ? dtls_interface : no_transport, kBots, kDrones)) ||
        (with_client &&
         !client.create(registry, mode == DTLS_CLIENT ? dtls_interface : no_transport, mode == LOOPBACK))) {
        fprintf(stderr, "could not create the %s\n", with_server && !server.server ? "server" : "client");
    } else {
        if (capture_path && with_server) {
            // Closed when the server stops.
            brivane_server_capture_start(server.server, capture_path);
            printf("capturing the server's updates to %s\n", capture_path);
        }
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
                server.run(frame, float(kFrameSeconds), sending);
            }
            if (with_client) {
                client.run(frame, float(kFrameSeconds), sending);
                if (frame % example::kTickRate == 0) {
                    print_second(client, frame / example::kTickRate, with_server ? &server : nullptr);
                }
            } else if (frame % (5 * example::kTickRate) == 0) {
                printf("[%2d s] server frame %u, %d players\n", frame / example::kTickRate, server.peer.server_frames,
                       server.players());
            }
            sleep_until(start + time);
        }
        if (with_client) {
            ok = check(client);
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
    client.destroy();
    server.destroy();
    if (dtls) {
        brivane_transport_dtls_destroy(dtls);
    }
    brivane_registry_destroy(registry);
    brivane_shutdown();
    printf("%s\n", ok ? "example: all checks passed" : "example: FAILED");
    return ok ? 0 : 1;
}
