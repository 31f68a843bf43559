// The DTLS transport over UDP, IPv4 and IPv6, and its authentication tokens.
#ifndef BRIVANE_TRANSPORT_DTLS_H
#define BRIVANE_TRANSPORT_DTLS_H

#include "brivane.h"
#include "brivane_dtls.h"
#include "brivane_platform_socket.h"

#include <stdint.h>

constexpr int32_t BRIVANE_TRANSPORT_DTLS_MAX_CLIENTS = 256;
constexpr uint32_t BRIVANE_TRANSPORT_DTLS_COOKIE_LENGTH = 32;
constexpr uint32_t BRIVANE_TRANSPORT_DTLS_TOKEN_MIN_LENGTH = 68;   // with the terminator
constexpr uint32_t BRIVANE_TRANSPORT_DTLS_TOKEN_MAX_LENGTH = 256;  // with the terminator
constexpr uint32_t BRIVANE_TRANSPORT_DTLS_TOKEN_HMAC_LENGTH = 32;
constexpr uint32_t BRIVANE_TRANSPORT_DTLS_TOKEN_SECRET_LENGTH = 32;
constexpr uint32_t BRIVANE_TRANSPORT_DTLS_USER_ID_SIZE = 64;     // with the terminator
constexpr uint32_t BRIVANE_TRANSPORT_DTLS_SESSION_ID_SIZE = 64;  // with the terminator
// Every UDP datagram of the transport fits; so does the application data decrypted out of one.
constexpr uint32_t BRIVANE_TRANSPORT_DTLS_RECEIVE_BUFFER_SIZE = 1280;
// The largest DTLS datagram: the receive buffer less the type byte.
constexpr uint32_t BRIVANE_TRANSPORT_DTLS_MTU = BRIVANE_TRANSPORT_DTLS_RECEIVE_BUFFER_SIZE - 1;

// The work of one poll on one socket: at most this many datagrams, and no more once this long has
// passed; the rest wait in the socket for the next poll, so the game's frame goes on. Enough to
// empty the socket of a frame's flood of small datagrams (about 1 us each when dropped unread).
constexpr uint32_t BRIVANE_TRANSPORT_DTLS_POLL_DATAGRAM_LIMIT = 4096;
constexpr uint64_t BRIVANE_TRANSPORT_DTLS_POLL_TIME_LIMIT_MICROSECONDS = 4000;
// Hellos cost a server HMACs and replies (about 15 us each): it handles a burst of this many, then
// this many a second. Others are dropped unread, so datagrams of connected clients behind them are
// still read within the poll's limits.
constexpr uint32_t BRIVANE_TRANSPORT_DTLS_HELLO_BURST = 64;
constexpr uint32_t BRIVANE_TRANSPORT_DTLS_HELLOS_PER_SECOND = 1024;
// Asked of the system for each socket's queue (it may give less), so that a frame's flood does not
// push out the datagrams of connected peers before the next poll reads them.
constexpr uint32_t BRIVANE_TRANSPORT_DTLS_SOCKET_RECEIVE_BUFFER = 4 * 1024 * 1024;
// Datagrams one read takes off a socket, and one send call takes when a session has several queued.
constexpr uint32_t BRIVANE_TRANSPORT_DTLS_RECEIVE_BATCH = BRIVANE_PLATFORM_BATCH_MAX;
constexpr uint32_t BRIVANE_TRANSPORT_DTLS_SEND_BATCH = 16;
// A slot that has not finished its handshake this long after the hello that made it is freed.
constexpr uint64_t BRIVANE_TRANSPORT_DTLS_HANDSHAKE_DEADLINE_MICROSECONDS = 2000000;
// Dropped datagrams are counted and reported at most once in this long.
constexpr uint64_t BRIVANE_TRANSPORT_DTLS_DROP_REPORT_INTERVAL_MICROSECONDS = 10000000;
// Tokens a server remembers with the address that first used them, until they expire.
constexpr int32_t BRIVANE_TRANSPORT_DTLS_TOKEN_USES = 512;

// The type byte that opens every UDP datagram.
enum brivane_transport_dtls_packet : uint8_t {
    BRIVANE_TRANSPORT_DTLS_PACKET_HELLO = 0,
    BRIVANE_TRANSPORT_DTLS_PACKET_COOKIE = 1,
    BRIVANE_TRANSPORT_DTLS_PACKET_DTLS = 2,
};

// The byte that opens every application message inside DTLS.
enum brivane_transport_dtls_message : uint8_t {
    BRIVANE_TRANSPORT_DTLS_MESSAGE_PACKET = 0,
    BRIVANE_TRANSPORT_DTLS_MESSAGE_DISCONNECT = 1,
};

enum brivane_transport_dtls_state : uint32_t {
    BRIVANE_TRANSPORT_DTLS_STATE_DISCONNECTED = 0,
    BRIVANE_TRANSPORT_DTLS_STATE_CONNECTING = 1,
    BRIVANE_TRANSPORT_DTLS_STATE_CONNECTED = 2,
};

enum brivane_transport_dtls_mode : uint32_t {
    BRIVANE_TRANSPORT_DTLS_MODE_NONE = 0,
    BRIVANE_TRANSPORT_DTLS_MODE_CLIENT = 1,
    BRIVANE_TRANSPORT_DTLS_MODE_SERVER = 2,
};

// What the polls know of a socket since the last one that reached the role's own checks (each
// poll loop, the polls until NONE, ends with one): a socket found empty is not read again before.
enum brivane_transport_dtls_socket_hint : uint32_t {
    BRIVANE_TRANSPORT_DTLS_SOCKET_UNKNOWN = 0,   // asked of the readiness check first, if there is one
    BRIVANE_TRANSPORT_DTLS_SOCKET_READABLE = 1,  // read without asking
    BRIVANE_TRANSPORT_DTLS_SOCKET_EMPTY = 2,     // found empty
};

// The datagrams of one socket read in one batch, handled one at a time from `next`.
struct brivane_transport_dtls_batch {
    brivane_platform_received datagrams[BRIVANE_TRANSPORT_DTLS_RECEIVE_BATCH];  // data: the buffers below
    brivane_platform_receive_batch receive;  // prepared once, over the datagrams
    uint32_t count;
    uint32_t next;
    uint32_t hint;  // brivane_transport_dtls_socket_hint
    uint8_t buffers[BRIVANE_TRANSPORT_DTLS_RECEIVE_BATCH][BRIVANE_TRANSPORT_DTLS_RECEIVE_BUFFER_SIZE];
};

// A token a server accepted, known by its HMAC, and the address it came from.
struct brivane_transport_dtls_token_use {
    uint8_t hmac[BRIVANE_TRANSPORT_DTLS_TOKEN_HMAC_LENGTH];
    uint64_t expiry;  // wall-clock seconds, as in the token
    brivane_platform_address address;
    bool used;
};

// Datagrams dropped without being handled: counted, and logged at most once per interval.
struct brivane_transport_dtls_drops {
    uint64_t total;
    uint64_t unreported;
    uint64_t last_report_time;  // valid once reported
    bool reported;
};

struct brivane_transport_dtls {
    // Server: its own certificate. Client: the certificate it trusts.
    brivane_dtls_certificate* certificate;
    brivane_platform_address client_addresses[BRIVANE_TRANSPORT_DTLS_MAX_CLIENTS];
    uint32_t client_states[BRIVANE_TRANSPORT_DTLS_MAX_CLIENTS];  // brivane_transport_dtls_state
    brivane_dtls_session* client_sessions[BRIVANE_TRANSPORT_DTLS_MAX_CLIENTS];
    // Slot creation, then every datagram the slot's session accepted.
    uint64_t client_last_receive_times[BRIVANE_TRANSPORT_DTLS_MAX_CLIENTS];
    char client_user_ids[BRIVANE_TRANSPORT_DTLS_MAX_CLIENTS][BRIVANE_TRANSPORT_DTLS_USER_ID_SIZE];
    brivane_platform_address server_address;
    // Client: its session, none until the server accepts. Server: the listening session.
    brivane_dtls_session* session;
    brivane_dtls_certificate* generated_certificate;
    brivane_dtls_private_key* generated_private_key;
    // Scratch for outgoing application data: the message byte and the data.
    uint8_t* message_buffer;
    brivane_dtls_private_key* private_key;
    uint64_t last_hello_time;          // valid while hello_sent
    uint64_t last_server_packet_time;  // client: connect, session creation, then every accepted datagram
    uint64_t protocol_id;
    uint64_t message_buffer_capacity;
    int32_t hello_attempts;  // hellos sent by polls since connect
    int32_t timeout;         // seconds; zero or negative turns the time-outs off
    brivane_platform_socket socket_ipv4;
    brivane_platform_socket socket_ipv6;
    uint32_t client_state;  // brivane_transport_dtls_state
    uint32_t mode;          // brivane_transport_dtls_mode
    uint16_t listen_port;
    uint8_t server_cookie[BRIVANE_TRANSPORT_DTLS_COOKIE_LENGTH];
    brivane_dtls_cookie_secrets cookie_secrets;  // sign the cookies of hellos
    uint8_t receive_buffer[BRIVANE_TRANSPORT_DTLS_RECEIVE_BUFFER_SIZE];
    char session_id[BRIVANE_TRANSPORT_DTLS_SESSION_ID_SIZE];
    char token[BRIVANE_TRANSPORT_DTLS_TOKEN_MAX_LENGTH];
    uint8_t token_secret[BRIVANE_TRANSPORT_DTLS_TOKEN_SECRET_LENGTH];
    // "Never happened" is a flag, not a time of 0: the clock may well start at 0.
    bool hello_sent;
    // Hellos sent in answer to COOKIE datagrams: at most one per hello interval.
    bool cookie_hello_sent;
    uint64_t last_cookie_hello_time;

    // Set-ups that were asked for and failed: connect_to_server (or start_server) refuses to run
    // without them rather than run with less.
    bool certificate_failed;
    bool private_key_failed;
    bool token_failed;
    // Client: the token is made here, again at each connect, from this user ID and lifetime.
    bool token_generated;
    char token_user_id[BRIVANE_TRANSPORT_DTLS_USER_ID_SIZE];
    int32_t token_lifetime;
    // The expiry of the last token a connect made; the next one expires later, so it differs.
    uint64_t token_last_expiry;
    bool token_expiry_used;

    // Server: when each slot was made (handshake deadline), and the tokens accepted so far.
    uint64_t client_connect_times[BRIVANE_TRANSPORT_DTLS_MAX_CLIENTS];
    brivane_transport_dtls_token_use token_uses[BRIVANE_TRANSPORT_DTLS_TOKEN_USES];

    // Limits of one poll on one socket; the defaults above, lowered by tests.
    uint32_t poll_datagram_limit;
    uint64_t poll_time_limit_microseconds;
    // Server: hellos it may handle now, in millionths of a hello, refilled as time passes.
    uint64_t hello_allowance;
    uint64_t hello_allowance_time;
    bool hello_allowance_started;
    brivane_transport_dtls_drops oversized_drops;
    brivane_transport_dtls_drops hello_drops;

    // Receiving in batches, per socket (IPv4, then IPv6), and one readiness check for both sockets
    // of a server (none for a single socket, or when the system could not make one).
    brivane_transport_dtls_batch batches[2];
    brivane_platform_socket_group socket_group;
    // The clock as the current poll last read it (at its start, then before each further datagram),
    // and whether it has handled a datagram since: a check after receiving reads it again only then.
    uint64_t poll_now;
    bool poll_handled;
    // Several datagrams a session has queued go out in one send call.
    uint8_t send_buffers[BRIVANE_TRANSPORT_DTLS_SEND_BATCH][BRIVANE_TRANSPORT_DTLS_RECEIVE_BUFFER_SIZE];
    // Server: the slots that are not DISCONNECTED, one bit each, and their addresses in an open
    // table (linear probing; -1 for a free entry) of twice as many entries as slots.
    uint64_t slots_in_use[BRIVANE_TRANSPORT_DTLS_MAX_CLIENTS / 64];
    int16_t slot_index[2 * BRIVANE_TRANSPORT_DTLS_MAX_CLIENTS];
};

// The record's functions.
int32_t brivane_transport_dtls_connect_to_server(void* context);
void brivane_transport_dtls_disconnect_client(int32_t client_index, void* context);
void brivane_transport_dtls_disconnect_from_server(void* context);
brivane_transport_event brivane_transport_dtls_poll(void* context);
void brivane_transport_dtls_send(int32_t client_index, const uint8_t* data, uint64_t bytes, void* context);
int32_t brivane_transport_dtls_start_server(void* context);
void brivane_transport_dtls_stop_server(void* context);

// Tokens: "user ID|session ID|expiry|HMAC". Generation writes at most 256 bytes into output.
int brivane_transport_dtls_token_generate(const brivane_transport_dtls* transport, const char* user_id,
                                          const char* session_id, int32_t lifetime_seconds, char* output);
// The slot is the one the sender already holds, or BRIVANE_TRANSPORT_DTLS_MAX_CLIENTS for none; the
// token's user ID lands in user_id (64 bytes). A token's HMAC and expiry land in `use`, if given.
int brivane_transport_dtls_token_validate(const brivane_transport_dtls* transport, const char* token, int32_t slot,
                                          char* user_id, brivane_transport_dtls_token_use* use = nullptr);

// Internal steps, reachable for tests and fuzz targets.
// Handles one datagram of `bytes` bytes already in receive_buffer, as if received from `from`.
brivane_transport_event brivane_transport_dtls_receive_datagram(brivane_transport_dtls* transport,
                                                                const brivane_platform_address* from, uint32_t bytes);
int brivane_transport_dtls_cookie_generate(const brivane_transport_dtls* transport,
                                           const brivane_platform_address* address, uint8_t* cookie);
int brivane_transport_dtls_cookie_validate(const brivane_transport_dtls* transport,
                                           const brivane_platform_address* address, const uint8_t* cookie);
int brivane_transport_dtls_addresses_equal(const brivane_platform_address* a, const brivane_platform_address* b);
// The port a role's socket is bound to, 0 without that socket: for a server given listen port 0.
uint16_t brivane_transport_dtls_local_port(const brivane_transport_dtls* transport, uint32_t family);

#endif
