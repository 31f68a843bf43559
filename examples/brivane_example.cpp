// The main example: a server and a client exchange messages on all four channels of the
// connection layer and print round-trip time, packet loss and bandwidth once a second.
//
//   brivane_example                                   both in this process, over the loopback
//                                                     transport, through the network simulator
//   brivane_example --dtls-server PORT SECRETHEX      the server alone, over DTLS on UDP PORT
//   brivane_example --dtls-client HOST PORT SECRETHEX the client alone, to HOST (numeric) PORT
//
// SECRETHEX is the 32-byte token secret as 64 hexadecimal digits; both sides must be given the
// same. The DTLS server generates its own self-signed certificate, which this client does not
// check (the library says so in a security warning). Add --seconds N to run N seconds (default 5).
//
// The server and client objects of the library are not there yet, so this drives the connection
// layer directly through its internal functions and links the internal library.
#include "brivane.h"
#include "brivane_yojimbo.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

namespace {

const int kFramesPerSecond = 60;
const double kFrameSeconds = 1.0 / kFramesPerSecond;
// Nothing new is sent during the last stretch, so reliable messages can all arrive.
const double kQuietSeconds = 1.5;
// How long a DTLS server waits for its client beyond the run time.
const double kServerWaitSeconds = 15.0;
const char* kSessionId = "brivane-example";

// Network simulator settings of the in-process client.
const float kLatencyMilliseconds = 40.0f;
const float kJitterMilliseconds = 5.0f;
const float kLossPercent = 5.0f;

struct ChannelTraffic {
    const char* name;
    int every_frames;  // one message each this many frames
    int bytes;
};
const ChannelTraffic kTraffic[BRIVANE_YOJIMBO_CHANNEL_COUNT] = {
    {"reliable", 10, 32}, {"update", 1, 100}, {"raw", 5, 48}, {"baseline", 60, 20000}};

// Message bytes: a 32-bit sequence number, then bytes that depend on it and on the channel.
std::vector<uint8_t> make_message(int channel, uint32_t sequence) {
    std::vector<uint8_t> data(size_t(kTraffic[channel].bytes));
    memcpy(data.data(), &sequence, sizeof(sequence));
    for (size_t i = sizeof(sequence); i < data.size(); ++i) {
        data[i] = uint8_t(sequence * 13 + i * 7 + channel);
    }
    return data;
}

// What one side sent and received.
struct Peer {
    uint32_t sent[BRIVANE_YOJIMBO_CHANNEL_COUNT] = {};
    uint32_t received[BRIVANE_YOJIMBO_CHANNEL_COUNT] = {};
    int damaged = 0;  // wrong bytes, or a reliable message out of order

    void take(int channel, brivane_yojimbo_message* message) {
        const uint8_t* data = brivane_yojimbo_message_get_data(message);
        const uint64_t size = brivane_yojimbo_message_get_size(message);
        uint32_t sequence = 0;
        if (size >= sizeof(sequence)) {
            memcpy(&sequence, data, sizeof(sequence));
        }
        const bool reliable = channel == BRIVANE_YOJIMBO_CHANNEL_RELIABLE || channel == BRIVANE_YOJIMBO_CHANNEL_BASELINE;
        if (make_message(channel, sequence) != std::vector<uint8_t>(data, data + size) ||
            (reliable && sequence != received[channel])) {
            damaged++;
        }
        received[channel]++;
    }
    void send(int channel, int frame, int32_t (*send_function)(void*, int32_t, const uint8_t*, uint64_t), void* side) {
        if (frame % kTraffic[channel].every_frames != 0) {
            return;
        }
        const std::vector<uint8_t> data = make_message(channel, sent[channel]);
        if (send_function(side, channel, data.data(), data.size())) {
            sent[channel]++;
        }
    }
};

// The server's owner: which slots are connected, and what each side saw.
struct ServerOwner {
    bool connected[64] = {};
    int arrivals = 0;
    int departures = 0;

    static void on_connected(brivane_server* server, int32_t client_index) {
        ServerOwner* owner = reinterpret_cast<ServerOwner*>(server);
        owner->connected[client_index] = true;
        owner->arrivals++;
        printf("server: client %d connected\n", client_index);
    }
    static void on_disconnected(brivane_server* server, int32_t client_index) {
        ServerOwner* owner = reinterpret_cast<ServerOwner*>(server);
        owner->connected[client_index] = false;
        owner->departures++;
        printf("server: client %d disconnected\n", client_index);
    }
};

struct Example {
    brivane_shared_configuration shared;
    ServerOwner owner;
    brivane_yojimbo_server* server = nullptr;
    brivane_yojimbo_client* client = nullptr;
    int32_t slot = -1;  // the server's client slot that the server talks to
    Peer at_server;
    Peer at_client;
};

int32_t server_send(void* example, int32_t channel, const uint8_t* data, uint64_t bytes) {
    Example* e = static_cast<Example*>(example);
    return brivane_yojimbo_server_send_message(e->server, e->slot, channel, data, bytes);
}

int32_t client_send(void* example, int32_t channel, const uint8_t* data, uint64_t bytes) {
    return brivane_yojimbo_client_send_message(static_cast<Example*>(example)->client, channel, data, bytes);
}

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

void print_second(Example& e, int second) {
    printf("[%2d s]", second);
    if (e.server && e.slot >= 0) {
        printf(" server: round trip %.1f ms, received", brivane_yojimbo_server_get_rtt(e.server, e.slot));
        for (int c = 0; c < BRIVANE_YOJIMBO_CHANNEL_COUNT; ++c) {
            printf(" %s %u", kTraffic[c].name, e.at_server.received[c]);
        }
        printf(";");
    }
    if (e.client) {
        printf(" client: round trip %.1f ms, loss %.1f %%, sent %.1f kbit/s, received %.1f kbit/s, received",
               brivane_yojimbo_client_get_rtt(e.client), brivane_yojimbo_client_get_packet_loss(e.client),
               brivane_yojimbo_client_get_sent_bandwidth(e.client),
               brivane_yojimbo_client_get_received_bandwidth(e.client));
        for (int c = 0; c < BRIVANE_YOJIMBO_CHANNEL_COUNT; ++c) {
            printf(" %s %u", kTraffic[c].name, e.at_client.received[c]);
        }
    }
    printf("\n");
    fflush(stdout);
}

// The first connected slot, or -1.
int32_t connected_slot(const Example& e) {
    for (int32_t i = 0; i < e.shared.max_clients; ++i) {
        if (e.owner.connected[i]) {
            return i;
        }
    }
    return -1;
}

// Runs frames of driven time, paced to the wall clock, until `seconds` have passed or `done` says.
template <typename Done>
void run(Example& e, double seconds, Done done) {
    const double start = monotonic_seconds();
    double time = 0.0;
    bool client_was_connected = false;
    for (int frame = 1; time < seconds && !done(time); ++frame) {
        time = frame * kFrameSeconds;
        const bool sending = time < seconds - kQuietSeconds;
        if (e.server) {
            brivane_yojimbo_server_advance_time(e.server, time);
            e.slot = connected_slot(e);
            for (int c = 0; e.slot >= 0 && c < BRIVANE_YOJIMBO_CHANNEL_COUNT; ++c) {
                while (brivane_yojimbo_message* message = brivane_yojimbo_server_receive_message(e.server, e.slot, c)) {
                    e.at_server.take(c, message);
                    brivane_yojimbo_server_release_message(e.server, e.slot, message);
                }
                if (sending) {
                    e.at_server.send(c, frame, server_send, &e);
                }
            }
        }
        if (e.client) {
            brivane_yojimbo_client_advance_time(e.client, time);
            const bool connected = brivane_yojimbo_client_connection_state(e.client) == BRIVANE_CONNECTION_STATE_CONNECTED;
            if (connected && !client_was_connected) {
                printf("client: connected%s\n", brivane_yojimbo_client_is_loopback(e.client) ? " through loopback" : "");
                // The simulator belongs to the connection, so it is set up once the connection is.
                if (brivane_yojimbo_client_is_loopback(e.client)) {
                    brivane_yojimbo_client_set_packet_latency(e.client, kLatencyMilliseconds);
                    brivane_yojimbo_client_set_packet_jitter(e.client, kJitterMilliseconds);
                    brivane_yojimbo_client_set_packet_loss(e.client, kLossPercent);
                }
            }
            client_was_connected = connected;
            for (int c = 0; connected && c < BRIVANE_YOJIMBO_CHANNEL_COUNT; ++c) {
                while (brivane_yojimbo_message* message = brivane_yojimbo_client_receive_message(e.client, c)) {
                    e.at_client.take(c, message);
                    brivane_yojimbo_client_release_message(e.client, message);
                }
                if (sending) {
                    e.at_client.send(c, frame, client_send, &e);
                }
            }
            brivane_yojimbo_client_send_packets(e.client);
        }
        if (e.server) {
            brivane_yojimbo_server_send_packets(e.server);
        }
        if (frame % kFramesPerSecond == 0) {
            print_second(e, frame / kFramesPerSecond);
        }
        sleep_until(start + time);
    }
}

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

int usage() {
    fprintf(stderr,
            "usage: brivane_example [--seconds N]\n"
            "       brivane_example --dtls-server PORT SECRETHEX [--seconds N]\n"
            "       brivane_example --dtls-client HOST PORT SECRETHEX [--seconds N]\n");
    return 2;
}

// Every channel carried something to this side, nothing arrived damaged, and every reliable
// message the other side sent (when it is in this process) arrived.
bool check(const char* side, const Peer& received, const Peer* sender) {
    bool ok = received.damaged == 0;
    for (int c = 0; c < BRIVANE_YOJIMBO_CHANNEL_COUNT; ++c) {
        ok = ok && received.received[c] > 0;
        const bool reliable = c == BRIVANE_YOJIMBO_CHANNEL_RELIABLE || c == BRIVANE_YOJIMBO_CHANNEL_BASELINE;
        if (sender && reliable) {
            ok = ok && received.received[c] == sender->sent[c];
        }
    }
    printf("%s: %s (", side, ok ? "every channel delivered" : "FAILED");
    for (int c = 0; c < BRIVANE_YOJIMBO_CHANNEL_COUNT; ++c) {
        if (sender) {
            printf("%s%s %u of %u", c ? ", " : "", kTraffic[c].name, received.received[c], sender->sent[c]);
        } else {
            printf("%s%s %u", c ? ", " : "", kTraffic[c].name, received.received[c]);
        }
    }
    printf(", %d damaged)\n", received.damaged);
    return ok;
}

void print_log(int log_level, int log_source, const char* text) {
    // Connection steps and trouble; the library's traces stay quiet.
    if (log_level <= BRIVANE_LOG_LEVEL_WARN || strstr(text, "connect") || strstr(text, "Connect")) {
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
    std::vector<const char*> arguments(argv + 1, argv + argc);
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string argument = arguments[i];
        if (argument == "--seconds" && i + 1 < arguments.size()) {
            seconds = atof(arguments[++i]);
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

    brivane_set_log_function(print_log);
    printf("%s\n", brivane_version());
    if (!brivane_init()) {
        fprintf(stderr, "brivane_init failed\n");
        return 1;
    }
    brivane_registry* registry = brivane_registry_create();
    Example e;
    brivane_shared_configuration_get_default(&e.shared);
    e.shared.registry = registry;
    e.shared.max_clients = 4;
    e.shared.max_players = 4;
    const uint64_t protocol_id = brivane_shared_configuration_calculate_protocol_id(&e.shared);

    brivane_transport_dtls* dtls = nullptr;
    if (mode != LOOPBACK) {
        dtls = brivane_transport_dtls_create();
        brivane_transport_dtls_set_protocol_id(dtls, protocol_id);
        brivane_transport_dtls_set_session_id(dtls, kSessionId);
        brivane_transport_dtls_set_authentication_token_secret(dtls, secret, 32);
        if (mode == DTLS_SERVER) {
            brivane_transport_dtls_set_listen_port(dtls, port);
        } else {
            brivane_transport_dtls_set_connection_address(dtls, host, port);
            brivane_transport_dtls_set_authentication_token_generated(dtls, "example-client", 3600);
        }
        brivane_transport_dtls_get_interface(&e.shared.transport, dtls);
    }

    bool ok = false;
    if (mode == LOOPBACK || mode == DTLS_SERVER) {
        e.server = brivane_yojimbo_server_create(reinterpret_cast<brivane_server*>(&e.owner), &e.shared,
                                                 ServerOwner::on_connected, ServerOwner::on_disconnected);
    }
    if (mode == LOOPBACK || mode == DTLS_CLIENT) {
        e.client = brivane_yojimbo_client_create(nullptr, &e.shared, 1);
    }
    if ((mode != DTLS_CLIENT && !e.server) || (mode != DTLS_SERVER && !e.client)) {
        fprintf(stderr, "could not create the connection layer\n");
    } else if (mode == LOOPBACK) {
        printf("server and client in one process, over the loopback transport, through a simulated network of "
               "%.0f ms latency, %.0f ms jitter and %.0f %% loss from the client\n",
               double(kLatencyMilliseconds), double(kJitterMilliseconds), double(kLossPercent));
        brivane_yojimbo_client_connect_loopback(e.client, reinterpret_cast<brivane_server*>(&e.owner), e.server);
        run(e, seconds, [](double) { return false; });
        const bool server_ok = check("server", e.at_server, &e.at_client);
        const bool client_ok = check("client", e.at_client, &e.at_server);
        ok = server_ok && client_ok;
    } else if (mode == DTLS_SERVER) {
        printf("DTLS server on port %u, waiting for a client\n", unsigned(port));
        // Until the client has come and gone, or the time is up.
        run(e, seconds + kServerWaitSeconds, [&e](double) { return e.owner.departures > 0; });
        ok = e.owner.arrivals > 0 && check("server", e.at_server, nullptr);
    } else {
        printf("DTLS client connecting to %s port %u\n", host, unsigned(port));
        brivane_yojimbo_client_connect(e.client);
        run(e, seconds, [](double) { return false; });
        ok = check("client", e.at_client, nullptr);
        brivane_yojimbo_client_disconnect(e.client);
    }

    if (e.client) {
        brivane_yojimbo_client_destroy(e.client);
    }
    if (e.server) {
        // A server tells its clients before it goes.
        for (int32_t i = 0; i < e.shared.max_clients; ++i) {
            if (e.owner.connected[i]) {
                brivane_yojimbo_server_disconnect_client(e.server, i);
            }
        }
        brivane_yojimbo_server_destroy(e.server);
    }
    if (dtls) {
        brivane_transport_dtls_destroy(dtls);
    }
    brivane_registry_destroy(registry);
    brivane_shutdown();
    return ok ? 0 : 1;
}
