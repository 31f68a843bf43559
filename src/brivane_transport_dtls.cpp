// The DTLS transport over UDP and its authentication tokens.
//
// Every UDP datagram opens with a type byte; only the protocol ID is a multi-byte integer (big-endian).
//
//   type  name    direction         layout                                                   size
//   0     HELLO   client -> server  0 | cookie (32) | protocol ID (8) | token + zero (<= 256) 42..297
//                                   the server takes 109..297 bytes whose last byte is 0
//   0     accept  server -> client  0                                                        1
//   1     COOKIE  server -> client  1 | HMAC-SHA256 under the cookie secret of the client's    33
//                                   128-byte source address storage, zero-filled
//   2     DTLS    both              2 | one DTLS datagram (1..1279)                          2..1280
//
// Anything longer than 1280 bytes is none of these: dropped unread and counted. A DTLS datagram
// whose records cannot be authentic is discarded by the session before OpenSSL sees it.
//
// Datagrams are read in batches and handled one at a time. The polls until NONE (one loop of the
// connection layer) read each socket until they have found it empty once; a server first asks, in
// one call, which of its two sockets has anything. Several datagrams a session has queued at once
// (a handshake flight, the disconnect requests) leave in one send call.
//
// Inside DTLS every record is one message: 0 (PACKET) and one connection-layer packet, or 1
// (DISCONNECT), a disconnect request; anything after the 1 is ignored.
//
// Authentication token, terminated text of at most 256 bytes:
//
//   user ID | session ID | expiry | HMAC
//
//   user ID, session ID  0 to 63 characters each, neither "|" nor the zero byte
//   expiry               decimal digits, wall-clock seconds since 1970 after which the token is refused;
//                        empty counts as 0; more than 64 bits is malformed
//   HMAC                 64 hexadecimal digits (written lower case, read in either case): the 32 bytes
//                        of HMAC-SHA256, keyed with the 32-byte token secret, over the text before the
//                        last "|", high digit of each byte first
#include "brivane_transport_dtls.h"

#include "brivane_log.h"
#include "brivane_platform.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdio.h>
#include <string.h>

namespace {

const char kHexDigits[] = "0123456789abcdef";

// Every refusal of validation names its reason at VERBOSE only.
int reject_token(const char* reason) {
    brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, "Rejecting authentication token because %s",
                reason);
    return 0;
}

// Reads one ID field up to its "|" into `field` (64 bytes); on success `*cursor` is past the "|".
// 0 for a text that ends first, -1 for a 64th character.
int read_token_field(const char** cursor, char* field) {
    const char* p = *cursor;
    uint32_t length = 0;
    while (*p != '|') {
        if (*p == '\0') {
            return 0;
        }
        if (length == BRIVANE_TRANSPORT_DTLS_USER_ID_SIZE - 1) {
            return -1;
        }
        field[length++] = *p++;
    }
    field[length] = '\0';
    *cursor = p + 1;
    return 1;
}

int token_hmac(const brivane_transport_dtls* transport, const char* text, size_t length, uint8_t* output) {
    unsigned int hmac_length = 0;
    if (!HMAC(EVP_sha256(), transport->token_secret, BRIVANE_TRANSPORT_DTLS_TOKEN_SECRET_LENGTH,
              reinterpret_cast<const unsigned char*>(text), length, output, &hmac_length)) {
        brivane_dtls_log_openssl_error();
        return 0;
    }
    return static_cast<int>(hmac_length);
}

}  // namespace

namespace {

// Generation with a given expiry (wall-clock seconds).
int generate_token(const brivane_transport_dtls* transport, const char* user_id, const char* session_id,
                   uint64_t expiry, char* output) {
    if (strnlen(user_id, BRIVANE_TRANSPORT_DTLS_USER_ID_SIZE) >= BRIVANE_TRANSPORT_DTLS_USER_ID_SIZE) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to generate token because user ID is too long");
        return 0;
    }
    if (strnlen(session_id, BRIVANE_TRANSPORT_DTLS_SESSION_ID_SIZE) >= BRIVANE_TRANSPORT_DTLS_SESSION_ID_SIZE) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to generate token because session ID is too long");
        return 0;
    }
    // A "|" inside a field would move the fields: the token would name another user or session.
    if (strchr(user_id, '|')) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to generate token because user ID contains the separator '|'");
        return 0;
    }
    if (strchr(session_id, '|')) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to generate token because session ID contains the separator '|'");
        return 0;
    }
    char text[BRIVANE_TRANSPORT_DTLS_TOKEN_MAX_LENGTH];
    const int printed = snprintf(text, sizeof(text), "%s|%s|%llu", user_id, session_id,
                                 static_cast<unsigned long long>(expiry));
    uint8_t hmac[EVP_MAX_MD_SIZE];
    const int hmac_len = printed > 0 ? token_hmac(transport, text, static_cast<size_t>(printed), hmac) : 0;
    if (hmac_len != static_cast<int>(BRIVANE_TRANSPORT_DTLS_TOKEN_HMAC_LENGTH)) {
        // Memory ran out inside OpenSSL: a failure to report, not a misuse.
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to generate token because its HMAC could not be computed");
        return 0;
    }
    // 63 + 1 + 63 + 1 + 20 characters at most, so the HMAC always fits.
    size_t length = static_cast<size_t>(printed);
    text[length++] = '|';
    for (int i = 0; i < hmac_len; ++i) {
        text[length++] = kHexDigits[hmac[i] >> 4];
        text[length++] = kHexDigits[hmac[i] & 15];
    }
    text[length++] = '\0';
    const size_t token_len = length;
    BRIVANE_ASSERT(token_len >= BRIVANE_TRANSPORT_DTLS_TOKEN_MIN_LENGTH);
    BRIVANE_ASSERT(token_len <= BRIVANE_TRANSPORT_DTLS_TOKEN_MAX_LENGTH);
    memcpy(output, text, token_len);
    return 1;
}

// The expiry of a token made now for the lifetime; a negative lifetime counts as none.
uint64_t token_expiry(int32_t lifetime_seconds) {
    const int64_t expiry = brivane_platform_time() + (lifetime_seconds > 0 ? lifetime_seconds : 0);
    return expiry > 0 ? static_cast<uint64_t>(expiry) : 0;
}

}  // namespace

int brivane_transport_dtls_token_generate(const brivane_transport_dtls* transport, const char* user_id,
                                          const char* session_id, int32_t lifetime_seconds, char* output) {
    BRIVANE_CHECK(transport, 0);
    BRIVANE_CHECK(user_id, 0);
    BRIVANE_CHECK(session_id, 0);
    BRIVANE_CHECK(output, 0);
    return generate_token(transport, user_id, session_id, token_expiry(lifetime_seconds), output);
}

int brivane_transport_dtls_token_validate(const brivane_transport_dtls* transport, const char* token, int32_t slot,
                                          char* user_id, brivane_transport_dtls_token_use* use) {
    BRIVANE_CHECK(transport, 0);
    BRIVANE_CHECK(token, 0);
    BRIVANE_CHECK(user_id, 0);
    memset(user_id, 0, BRIVANE_TRANSPORT_DTLS_USER_ID_SIZE);
    const char* cursor = token;
    if (*cursor == '\0') {
        return reject_token("it is malformed");
    }
    int field = read_token_field(&cursor, user_id);
    if (field == 0) {
        return reject_token("it is malformed");
    }
    if (field < 0) {
        return reject_token("user ID is too long");
    }
    if (*cursor == '\0') {
        return reject_token("it is malformed");
    }
    char session_id[BRIVANE_TRANSPORT_DTLS_SESSION_ID_SIZE];
    field = read_token_field(&cursor, session_id);
    if (field == 0) {
        return reject_token("it is malformed");
    }
    if (field < 0) {
        return reject_token("session ID is too long");
    }
    if (*cursor == '\0') {
        return reject_token("it is malformed");
    }
    uint64_t expiry = 0;
    while (*cursor != '|') {
        if (*cursor == '\0') {
            return reject_token("it is malformed");
        }
        if (*cursor < '0' || *cursor > '9') {
            return reject_token("the expiration contains a non-digit character");
        }
        const uint64_t digit = static_cast<uint64_t>(*cursor - '0');
        if (expiry > (UINT64_MAX - digit) / 10) {
            return reject_token("it is malformed");
        }
        expiry = expiry * 10 + digit;
        ++cursor;
    }
    const size_t signed_length = static_cast<size_t>(cursor - token);
    ++cursor;
    uint8_t parsed_hmac[BRIVANE_TRANSPORT_DTLS_TOKEN_HMAC_LENGTH];
    for (uint32_t i = 0; i < BRIVANE_TRANSPORT_DTLS_TOKEN_HMAC_LENGTH; ++i) {
        const int high = OPENSSL_hexchar2int(static_cast<unsigned char>(cursor[0]));
        const int low = high < 0 ? -1 : OPENSSL_hexchar2int(static_cast<unsigned char>(cursor[1]));
        if (high < 0 || low < 0) {
            return reject_token("the HMAC is malformed");
        }
        parsed_hmac[i] = static_cast<uint8_t>(high << 4 | low);
        cursor += 2;
    }
    if (*cursor != '\0') {
        return reject_token("the HMAC is too long");
    }
    uint8_t calculated_hmac[EVP_MAX_MD_SIZE];
    const int calculated_hmac_len = token_hmac(transport, token, signed_length, calculated_hmac);
    if (calculated_hmac_len != static_cast<int>(BRIVANE_TRANSPORT_DTLS_TOKEN_HMAC_LENGTH)) {
        // Memory ran out inside OpenSSL: the token is neither good nor bad, and is not taken.
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to validate authentication token because its HMAC could not be computed");
        return 0;
    }
    if (CRYPTO_memcmp(calculated_hmac, parsed_hmac, BRIVANE_TRANSPORT_DTLS_TOKEN_HMAC_LENGTH) != 0) {
        return reject_token("the HMAC is incorrect");
    }
    if (strcmp(session_id, transport->session_id) != 0) {
        return reject_token("the session ID does not match");
    }
    const int64_t now = brivane_platform_time();
    if (now > 0 && expiry < static_cast<uint64_t>(now)) {
        return reject_token("it has expired");
    }
    for (int32_t i = 0; i < BRIVANE_TRANSPORT_DTLS_MAX_CLIENTS; ++i) {
        if (i != slot && transport->client_states[i] != BRIVANE_TRANSPORT_DTLS_STATE_DISCONNECTED &&
            strcmp(transport->client_user_ids[i], user_id) == 0) {
            return reject_token("the user ID is already communicating with the server");
        }
    }
    if (use) {
        memcpy(use->hmac, parsed_hmac, sizeof(use->hmac));
        use->expiry = expiry;
    }
    return 1;
}

// ------------------------------------------------------------------------------------------------
// The transport

namespace {

constexpr int32_t kDefaultTimeoutSeconds = 5;
constexpr uint64_t kMicrosecondsPerSecond = 1000000;
constexpr uint64_t kHelloIntervalMicroseconds = 500000;
constexpr int32_t kMaxHelloAttempts = 3;
constexpr uint32_t kDisconnectRequests = 10;
constexpr uint32_t kErrorTextSize = 1024;

// Hello layout, counted after the type byte.
constexpr uint32_t kHelloCookieOffset = 0;
constexpr uint32_t kHelloProtocolIdOffset = BRIVANE_TRANSPORT_DTLS_COOKIE_LENGTH;
constexpr uint32_t kHelloTokenOffset = kHelloProtocolIdOffset + 8;
constexpr uint32_t kHelloMinPayload = kHelloTokenOffset + BRIVANE_TRANSPORT_DTLS_TOKEN_MIN_LENGTH;  // 108
constexpr uint32_t kHelloMaxPayload = kHelloTokenOffset + BRIVANE_TRANSPORT_DTLS_TOKEN_MAX_LENGTH;  // 296
constexpr uint32_t kHelloMaxSize = 1 + kHelloMaxPayload;
constexpr uint32_t kCookiePacketSize = 1 + BRIVANE_TRANSPORT_DTLS_COOKIE_LENGTH;
// The type byte and the data of one message must fit one DTLS datagram.
constexpr uint64_t kMaxMessageBytes = BRIVANE_TRANSPORT_DTLS_MTU - 1;

brivane_transport_event no_event() {
    brivane_transport_event event;
    memset(&event, 0, sizeof(event));
    return event;
}

brivane_transport_event make_event(uint32_t type, int32_t client_index, const uint8_t* data = nullptr,
                                   uint64_t bytes = 0) {
    brivane_transport_event event = no_event();
    event.type = type;
    event.client_index = client_index;
    event.data = data;
    event.bytes = bytes;
    return event;
}

uint64_t now_microseconds() { return static_cast<uint64_t>(brivane_platform_monotonic_microseconds()); }

// Time since `then`, 0 if the clock reads earlier.
uint64_t elapsed_since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

bool timed_out(const brivane_transport_dtls* transport, uint64_t now, uint64_t then) {
    return transport->timeout > 0 &&
           elapsed_since(now, then) > static_cast<uint64_t>(transport->timeout) * kMicrosecondsPerSecond;
}

void write_uint64_big_endian(uint8_t* out, uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

uint64_t read_uint64_big_endian(const uint8_t* in) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = value << 8 | in[i];
    }
    return value;
}

bool in_role(const brivane_transport_dtls* transport) { return transport->mode != BRIVANE_TRANSPORT_DTLS_MODE_NONE; }

void log_socket_error(const char* format, int error_code) {
    char text[kErrorTextSize];
    brivane_platform_error_text(error_code, text, sizeof(text));
    brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, format, text, error_code);
}

void close_sockets(brivane_transport_dtls* transport) {
    // Datagrams read and not handled go with their sockets, as those still queued in them do.
    brivane_platform_socket_group_destroy(transport->socket_group);
    transport->socket_group = BRIVANE_PLATFORM_INVALID_SOCKET_GROUP;
    for (brivane_transport_dtls_batch& batch : transport->batches) {
        batch.count = 0;
        batch.next = 0;
        batch.hint = BRIVANE_TRANSPORT_DTLS_SOCKET_UNKNOWN;
    }
    brivane_platform_socket_close(transport->socket_ipv6);
    transport->socket_ipv6 = BRIVANE_PLATFORM_INVALID_SOCKET;
    brivane_platform_socket_close(transport->socket_ipv4);
    transport->socket_ipv4 = BRIVANE_PLATFORM_INVALID_SOCKET;
}

brivane_platform_socket create_socket(uint32_t family, const brivane_platform_address* bind_address) {
    if (bind_address && brivane_platform_address_family(bind_address) != family) {
        return BRIVANE_PLATFORM_INVALID_SOCKET;
    }
    const brivane_platform_socket socket = brivane_platform_socket_open(family);
    if (socket == BRIVANE_PLATFORM_INVALID_SOCKET) {
        return socket;
    }
    if (family == BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV6 && !brivane_platform_socket_set_ipv6_only(socket)) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to set the socket as IPv6 only");
        brivane_platform_socket_close(socket);
        return BRIVANE_PLATFORM_INVALID_SOCKET;
    }
    if (!brivane_platform_socket_set_non_blocking(socket)) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to set the socket as non-blocking");
        brivane_platform_socket_close(socket);
        return BRIVANE_PLATFORM_INVALID_SOCKET;
    }
    // A larger queue only helps under floods; the system's own size still works.
    (void)brivane_platform_socket_set_receive_buffer(socket, BRIVANE_TRANSPORT_DTLS_SOCKET_RECEIVE_BUFFER);
    brivane_platform_address any;
    if (!bind_address) {
        brivane_platform_address_set_any(&any, family, 0);
        bind_address = &any;
    }
    if (!brivane_platform_socket_bind(socket, bind_address)) {
        log_socket_error("Failed to bind socket: %s (%d)", brivane_platform_socket_last_error());
        brivane_platform_socket_close(socket);
        return BRIVANE_PLATFORM_INVALID_SOCKET;
    }
    return socket;
}

// The socket of the address's family; INVALID for an unknown family or a socket not open.
brivane_platform_socket socket_for(const brivane_transport_dtls* transport, const brivane_platform_address* to) {
    switch (brivane_platform_address_family(to)) {
    case BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4: return transport->socket_ipv4;
    case BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV6: return transport->socket_ipv6;
    default: return BRIVANE_PLATFORM_INVALID_SOCKET;
    }
}

void report_send(int64_t sent, uint32_t bytes, int error_code) {
    if (sent != static_cast<int64_t>(bytes)) {
        char text[kErrorTextSize];
        brivane_platform_error_text(error_code, text, sizeof(text));
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to send packet: %s (%d) (requested %d bytes but %d sent)", text, error_code,
                    static_cast<int>(bytes), static_cast<int>(sent));
    }
}

void send_raw(brivane_transport_dtls* transport, const brivane_platform_address* to, const uint8_t* data,
              uint32_t bytes) {
    const brivane_platform_socket socket = socket_for(transport, to);
    if (socket == BRIVANE_PLATFORM_INVALID_SOCKET) {
        return;
    }
    int error_code = 0;
    report_send(brivane_platform_socket_send(socket, to, data, bytes, &error_code), bytes, error_code);
}

// Sends the prepared datagrams: one alone as it is, several in one call; each failure is reported.
void send_datagrams(brivane_transport_dtls* transport, brivane_platform_outgoing* datagrams, uint32_t count) {
    if (count == 1) {
        send_raw(transport, datagrams[0].to, datagrams[0].data, datagrams[0].size);
        return;
    }
    const brivane_platform_socket socket = count > 0 ? socket_for(transport, datagrams[0].to)
                                                     : BRIVANE_PLATFORM_INVALID_SOCKET;
    if (socket == BRIVANE_PLATFORM_INVALID_SOCKET) {
        return;
    }
    brivane_platform_socket_send_batch(socket, datagrams, count);
    for (uint32_t i = 0; i < count; ++i) {
        report_send(datagrams[i].sent, datagrams[i].size, datagrams[i].error_code);
    }
}

// Sends every datagram the session has queued, up to a batch per call; 0 when the session has
// failed (after sending those taken before the failure).
int flush_outgoing(brivane_transport_dtls* transport, brivane_dtls_session* session,
                   const brivane_platform_address* to) {
    if (!session) {
        return 0;
    }
    for (;;) {
        brivane_platform_outgoing datagrams[BRIVANE_TRANSPORT_DTLS_SEND_BATCH];
        uint32_t count = 0;
        int result = -1;  // until the queue is found empty or failed
        while (result < 0 && count < BRIVANE_TRANSPORT_DTLS_SEND_BATCH) {
            uint8_t* packet = transport->send_buffers[count];
            uint32_t size = BRIVANE_TRANSPORT_DTLS_MTU;
            if (!brivane_dtls_session_outgoing_packet_dequeue(session, packet + 1, &size)) {
                result = 0;
            } else if (size == 0) {
                result = 1;
            } else {
                packet[0] = BRIVANE_TRANSPORT_DTLS_PACKET_DTLS;
                datagrams[count].to = to;
                datagrams[count].data = packet;
                datagrams[count].size = size + 1;
                datagrams[count].error_code = 0;
                datagrams[count].sent = -1;
                ++count;
            }
        }
        send_datagrams(transport, datagrams, count);
        if (result >= 0) {
            return result;
        }
    }
}

void send_hello(brivane_transport_dtls* transport, const brivane_platform_address* to) {
    if (transport->mode == BRIVANE_TRANSPORT_DTLS_MODE_CLIENT) {
        uint8_t packet[kHelloMaxSize];
        packet[0] = BRIVANE_TRANSPORT_DTLS_PACKET_HELLO;
        memcpy(packet + 1 + kHelloCookieOffset, transport->server_cookie, BRIVANE_TRANSPORT_DTLS_COOKIE_LENGTH);
        write_uint64_big_endian(packet + 1 + kHelloProtocolIdOffset, transport->protocol_id);
        uint32_t token_bytes =
            static_cast<uint32_t>(strnlen(transport->token, BRIVANE_TRANSPORT_DTLS_TOKEN_MAX_LENGTH)) + 1;
        if (token_bytes > BRIVANE_TRANSPORT_DTLS_TOKEN_MAX_LENGTH) {
            token_bytes = BRIVANE_TRANSPORT_DTLS_TOKEN_MAX_LENGTH;
        }
        memcpy(packet + 1 + kHelloTokenOffset, transport->token, token_bytes);
        packet[1 + kHelloTokenOffset + token_bytes - 1] = '\0';
        send_raw(transport, to, packet, 1 + kHelloTokenOffset + token_bytes);
        transport->last_hello_time = now_microseconds();
        transport->hello_sent = true;
    } else if (transport->mode == BRIVANE_TRANSPORT_DTLS_MODE_SERVER) {
        const uint8_t accept = BRIVANE_TRANSPORT_DTLS_PACKET_HELLO;
        send_raw(transport, to, &accept, 1);
    }
}

// The session and address a message to `client_index` goes to, or false when there is none.
bool message_target(brivane_transport_dtls* transport, int32_t client_index, brivane_dtls_session** session,
                    const brivane_platform_address** to) {
    if (transport->mode == BRIVANE_TRANSPORT_DTLS_MODE_CLIENT) {
        if (transport->client_state != BRIVANE_TRANSPORT_DTLS_STATE_CONNECTED) {
            return false;
        }
        *session = transport->session;
        *to = &transport->server_address;
        return true;
    }
    if (transport->mode == BRIVANE_TRANSPORT_DTLS_MODE_SERVER && client_index >= 0 &&
        client_index < BRIVANE_TRANSPORT_DTLS_MAX_CLIENTS &&
        transport->client_states[client_index] == BRIVANE_TRANSPORT_DTLS_STATE_CONNECTED) {
        *session = transport->client_sessions[client_index];
        *to = &transport->client_addresses[client_index];
        return true;
    }
    return false;
}

// Makes message_buffer hold at least `bytes`; false (capacity 0) when it cannot be had.
bool reserve_message_buffer(brivane_transport_dtls* transport, uint64_t bytes, uint64_t capacity) {
    if (transport->message_buffer_capacity >= bytes) {
        return transport->message_buffer != nullptr;
    }
    brivane_free(transport->message_buffer);
    transport->message_buffer = static_cast<uint8_t*>(brivane_alloc(capacity));
    transport->message_buffer_capacity = transport->message_buffer ? capacity : 0;
    if (!transport->message_buffer) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to allocate message buffer");
        return false;
    }
    return true;
}

void send_message(brivane_transport_dtls* transport, int32_t client_index, uint8_t type, const uint8_t* data,
                  uint64_t bytes) {
    brivane_dtls_session* session = nullptr;
    const brivane_platform_address* to = nullptr;
    if (!message_target(transport, client_index, &session, &to)) {
        return;
    }
    if (bytes > kMaxMessageBytes) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to send packet because it is larger than a datagram can carry (%llu bytes)",
                    static_cast<unsigned long long>(bytes));
        return;
    }
    const uint64_t needed = bytes + 1;
    if (reserve_message_buffer(transport, needed, needed + needed / 2)) {
        transport->message_buffer[0] = type;
        if (bytes > 0) {
            memcpy(transport->message_buffer + 1, data, static_cast<size_t>(bytes));
        }
        (void)brivane_dtls_session_outgoing_packet_enqueue(session, transport->message_buffer,
                                                           static_cast<uint32_t>(needed));
    }
    (void)flush_outgoing(transport, session, to);
}

// Ten requests to a connected target, each its own record and datagram, sent together at once.
void send_disconnect(brivane_transport_dtls* transport, int32_t client_index) {
    brivane_dtls_session* session = nullptr;
    const brivane_platform_address* to = nullptr;
    if (!message_target(transport, client_index, &session, &to)) {
        return;
    }
    static_assert(kDisconnectRequests <= BRIVANE_TRANSPORT_DTLS_SEND_BATCH, "the requests go in one send call");
    for (uint32_t i = 0; i < kDisconnectRequests; ++i) {
        if (transport->message_buffer_capacity > 0 || reserve_message_buffer(transport, 1, 1)) {
            transport->message_buffer[0] = BRIVANE_TRANSPORT_DTLS_MESSAGE_DISCONNECT;
            (void)brivane_dtls_session_outgoing_packet_enqueue(session, transport->message_buffer, 1);
        }
    }
    (void)flush_outgoing(transport, session, to);
}

// Slots in use: a bit each, and an open table from address to slot, so that neither a poll nor a
// datagram visits the slots that are free.

constexpr uint32_t kSlotIndexSize = 2 * BRIVANE_TRANSPORT_DTLS_MAX_CLIENTS;  // a power of two
constexpr uint32_t kSlotIndexMask = kSlotIndexSize - 1;
constexpr uint32_t kSlotWords = BRIVANE_TRANSPORT_DTLS_MAX_CLIENTS / 64;
static_assert((kSlotIndexSize & kSlotIndexMask) == 0, "the table's size is a power of two");

bool slot_in_use(const brivane_transport_dtls* transport, int32_t slot) {
    return transport->slots_in_use[slot / 64] >> (slot % 64) & 1;
}

// Where an address's search starts: the top bits of a multiplicative mix of its hash.
uint32_t slot_index_home(const brivane_platform_address* address) {
    return static_cast<uint32_t>((brivane_platform_address_hash(address) * 0x9e3779b97f4a7c15ULL) >> 32) &
           kSlotIndexMask;
}

// The table is never more than half full, so every search meets a free entry.
void slot_index_insert(brivane_transport_dtls* transport, int32_t slot) {
    uint32_t i = slot_index_home(&transport->client_addresses[slot]);
    while (transport->slot_index[i] >= 0) {
        i = (i + 1) & kSlotIndexMask;
    }
    transport->slot_index[i] = static_cast<int16_t>(slot);
}

// Removes the slot's entry, moving back the entries after it that would no longer be found.
void slot_index_remove(brivane_transport_dtls* transport, int32_t slot) {
    uint32_t hole = slot_index_home(&transport->client_addresses[slot]);
    while (transport->slot_index[hole] != slot) {
        if (transport->slot_index[hole] < 0) {
            return;
        }
        hole = (hole + 1) & kSlotIndexMask;
    }
    for (uint32_t i = (hole + 1) & kSlotIndexMask; transport->slot_index[i] >= 0; i = (i + 1) & kSlotIndexMask) {
        const uint32_t home = slot_index_home(&transport->client_addresses[transport->slot_index[i]]);
        // The entry stays when its home lies after the hole, up to the entry itself (cyclically).
        const bool stays = hole <= i ? hole < home && home <= i : hole < home || home <= i;
        if (!stays) {
            transport->slot_index[hole] = transport->slot_index[i];
            hole = i;
        }
    }
    transport->slot_index[hole] = -1;
}

// A free slot becomes CONNECTING for the address.
void take_slot(brivane_transport_dtls* transport, int32_t slot, const brivane_platform_address* from) {
    transport->client_addresses[slot] = *from;
    transport->client_states[slot] = BRIVANE_TRANSPORT_DTLS_STATE_CONNECTING;
    transport->slots_in_use[slot / 64] |= uint64_t{1} << (slot % 64);
    slot_index_insert(transport, slot);
}

// The lowest free slot, or -1.
int32_t free_slot(const brivane_transport_dtls* transport) {
    for (uint32_t word = 0; word < kSlotWords; ++word) {
        const uint64_t free_bits = ~transport->slots_in_use[word];
        if (free_bits != 0) {
            return static_cast<int32_t>(word * 64 + static_cast<uint32_t>(__builtin_ctzll(free_bits)));
        }
    }
    return -1;
}

// Frees a slot. A failed session gets nothing more sent through it.
void release_slot(brivane_transport_dtls* transport, int32_t slot, bool session_usable) {
    if (session_usable && transport->client_states[slot] == BRIVANE_TRANSPORT_DTLS_STATE_CONNECTED) {
        send_disconnect(transport, slot);
    }
    if (slot_in_use(transport, slot)) {
        slot_index_remove(transport, slot);
        transport->slots_in_use[slot / 64] &= ~(uint64_t{1} << (slot % 64));
    }
    transport->client_states[slot] = BRIVANE_TRANSPORT_DTLS_STATE_DISCONNECTED;
    memset(&transport->client_addresses[slot], 0, sizeof(transport->client_addresses[slot]));
    memset(transport->client_user_ids[slot], 0, sizeof(transport->client_user_ids[slot]));
    transport->client_last_receive_times[slot] = 0;
    transport->client_connect_times[slot] = 0;
    brivane_dtls_session_destroy(transport->client_sessions[slot]);
    transport->client_sessions[slot] = nullptr;
}

// Ends the client role. A failed session gets nothing more sent through it.
void end_client(brivane_transport_dtls* transport, bool session_usable) {
    if (transport->mode != BRIVANE_TRANSPORT_DTLS_MODE_CLIENT) {
        return;
    }
    if (session_usable && transport->client_state == BRIVANE_TRANSPORT_DTLS_STATE_CONNECTED) {
        send_disconnect(transport, 0);
    }
    transport->client_state = BRIVANE_TRANSPORT_DTLS_STATE_DISCONNECTED;
    brivane_dtls_session_destroy(transport->session);
    transport->session = nullptr;
    close_sockets(transport);
    transport->mode = BRIVANE_TRANSPORT_DTLS_MODE_NONE;
}

// The live slot held by an address, or -1.
int32_t find_slot(const brivane_transport_dtls* transport, const brivane_platform_address* address) {
    for (uint32_t i = slot_index_home(address); transport->slot_index[i] >= 0; i = (i + 1) & kSlotIndexMask) {
        const int32_t slot = transport->slot_index[i];
        if (brivane_transport_dtls_addresses_equal(&transport->client_addresses[slot], address)) {
            return slot;
        }
    }
    return -1;
}

// One more datagram dropped unhandled.
void note_drop(brivane_transport_dtls_drops* drops) {
    drops->total++;
    drops->unreported++;
}

void report_drops(brivane_transport_dtls_drops* drops, uint64_t now, const char* format, unsigned limit) {
    // Reported as they come, but never more than once per interval: a flood is not a log flood.
    if (drops->unreported == 0 ||
        (drops->reported && elapsed_since(now, drops->last_report_time) < BRIVANE_TRANSPORT_DTLS_DROP_REPORT_INTERVAL_MICROSECONDS)) {
        return;
    }
    brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE, format, limit,
                static_cast<unsigned long long>(drops->unreported));
    drops->unreported = 0;
    drops->reported = true;
    drops->last_report_time = now;
}

void report_all_drops(brivane_transport_dtls* transport) {
    if (transport->oversized_drops.unreported == 0 && transport->hello_drops.unreported == 0) {
        return;
    }
    const uint64_t now = now_microseconds();
    report_drops(&transport->oversized_drops, now, "Dropped datagrams larger than %u bytes: %llu",
                 BRIVANE_TRANSPORT_DTLS_RECEIVE_BUFFER_SIZE);
    report_drops(&transport->hello_drops, now, "Dropped hellos over the limit of %u a second: %llu",
                 BRIVANE_TRANSPORT_DTLS_HELLOS_PER_SECOND);
}

// Takes one hello from the server's allowance: a burst, then a steady rate. False when none is left.
bool take_hello_allowance(brivane_transport_dtls* transport) {
    constexpr uint64_t kOne = 1000000;  // the allowance counts millionths of a hello
    constexpr uint64_t kFull = BRIVANE_TRANSPORT_DTLS_HELLO_BURST * kOne;
    const uint64_t now = now_microseconds();
    if (!transport->hello_allowance_started) {
        transport->hello_allowance_started = true;
        transport->hello_allowance = kFull;
    } else {
        // Microseconds times hellos per second is millionths of a hello; past a full refill, no more.
        const uint64_t elapsed = elapsed_since(now, transport->hello_allowance_time);
        const uint64_t refill = elapsed >= kFull ? kFull : elapsed * BRIVANE_TRANSPORT_DTLS_HELLOS_PER_SECOND;
        transport->hello_allowance = transport->hello_allowance + refill > kFull ? kFull : transport->hello_allowance + refill;
    }
    transport->hello_allowance_time = now;
    if (transport->hello_allowance < kOne) {
        return false;
    }
    transport->hello_allowance -= kOne;
    return true;
}

bool token_use_live(const brivane_transport_dtls_token_use& use, int64_t now) {
    return use.used && (now <= 0 || use.expiry >= static_cast<uint64_t>(now));
}

// A token in clear can be seen and sent again by anyone: once accepted from one address, it is
// accepted from that address only, until it expires.
bool token_claimable(const brivane_transport_dtls* transport, const brivane_transport_dtls_token_use& token,
                     const brivane_platform_address* from) {
    const int64_t now = brivane_platform_time();
    for (const brivane_transport_dtls_token_use& use : transport->token_uses) {
        if (token_use_live(use, now) && memcmp(use.hmac, token.hmac, sizeof(use.hmac)) == 0 &&
            !brivane_transport_dtls_addresses_equal(&use.address, from)) {
            reject_token("it was accepted from another address");
            return false;
        }
    }
    return true;
}

// Remembers an accepted token with its address. When every entry is live, the one that expires
// first makes room.
void record_token_use(brivane_transport_dtls* transport, const brivane_transport_dtls_token_use& token,
                      const brivane_platform_address* from) {
    const int64_t now = brivane_platform_time();
    brivane_transport_dtls_token_use* entry = nullptr;
    for (brivane_transport_dtls_token_use& use : transport->token_uses) {
        if (use.used && memcmp(use.hmac, token.hmac, sizeof(use.hmac)) == 0) {
            entry = &use;
            break;
        }
        if (!entry || (token_use_live(*entry, now) && (!token_use_live(use, now) || use.expiry < entry->expiry))) {
            entry = &use;
        }
    }
    memcpy(entry->hmac, token.hmac, sizeof(entry->hmac));
    entry->expiry = token.expiry;
    entry->address = *from;
    entry->used = true;
}

void handle_hello(brivane_transport_dtls* transport, const brivane_platform_address* from, const uint8_t* payload,
                  uint32_t bytes) {
    if (transport->mode == BRIVANE_TRANSPORT_DTLS_MODE_CLIENT) {
        // The server's accept: the handshake may begin.
        if (!transport->session) {
            transport->session = brivane_dtls_session_create_client(transport->certificate);
            if (transport->session) {
                brivane_dtls_session_set_mtu(transport->session, BRIVANE_TRANSPORT_DTLS_MTU);
                // Once per connection: the handshake gets a whole time-out of its own.
                transport->last_server_packet_time = now_microseconds();
            }
        }
        return;
    }
    if (transport->mode != BRIVANE_TRANSPORT_DTLS_MODE_SERVER) {
        return;
    }
    if (bytes < kHelloMinPayload || bytes > kHelloMaxPayload || payload[bytes - 1] != 0) {
        return;
    }
    // Without a secret yet, a cookie would be predictable: nothing is answered.
    if (!transport->cookie_secrets.drawn) {
        return;
    }
    if (!take_hello_allowance(transport)) {
        note_drop(&transport->hello_drops);
        return;
    }
    if (!brivane_transport_dtls_cookie_validate(transport, from, payload + kHelloCookieOffset)) {
        uint8_t packet[kCookiePacketSize];
        packet[0] = BRIVANE_TRANSPORT_DTLS_PACKET_COOKIE;
        if (brivane_transport_dtls_cookie_generate(transport, from, packet + 1)) {
            send_raw(transport, from, packet, sizeof(packet));
        }
        return;
    }
    int32_t slot = find_slot(transport, from);
    char user_id[BRIVANE_TRANSPORT_DTLS_USER_ID_SIZE];
    brivane_transport_dtls_token_use token;
    if (!brivane_transport_dtls_token_validate(transport, reinterpret_cast<const char*>(payload + kHelloTokenOffset),
                                               slot >= 0 ? slot : BRIVANE_TRANSPORT_DTLS_MAX_CLIENTS, user_id,
                                               &token) ||
        !token_claimable(transport, token, from)) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Ignoring incoming connection because the client token was invalid");
        return;
    }
    const uint64_t protocol_id = read_uint64_big_endian(payload + kHelloProtocolIdOffset);
    if (protocol_id != transport->protocol_id) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Ignoring incoming connection because the client protocol ID (%llu) does not match the server "
                    "protocol ID (%llu)",
                    static_cast<unsigned long long>(protocol_id),
                    static_cast<unsigned long long>(transport->protocol_id));
        return;
    }
    if (slot < 0) {
        slot = free_slot(transport);
        if (slot < 0) {
            brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                        "Ignoring incoming connection because the maximum number of clients are already connected");
            return;
        }
        take_slot(transport, slot, from);
        transport->client_sessions[slot] = brivane_dtls_session_accept(transport->session);
        transport->client_last_receive_times[slot] = now_microseconds();
        transport->client_connect_times[slot] = transport->client_last_receive_times[slot];
        memcpy(transport->client_user_ids[slot], user_id, sizeof(user_id));
    }
    record_token_use(transport, token, from);
    if (transport->client_states[slot] == BRIVANE_TRANSPORT_DTLS_STATE_CONNECTING) {
        send_hello(transport, from);
    }
}

void handle_cookie(brivane_transport_dtls* transport, const brivane_platform_address* from, const uint8_t* payload,
                   uint32_t bytes) {
    if (transport->mode != BRIVANE_TRANSPORT_DTLS_MODE_CLIENT || transport->session ||
        bytes != BRIVANE_TRANSPORT_DTLS_COOKIE_LENGTH) {
        return;
    }
    memcpy(transport->server_cookie, payload, BRIVANE_TRANSPORT_DTLS_COOKIE_LENGTH);
    // Answered at once, but only once per hello interval: spoofed cookies must not make the client
    // an amplifier. A cookie held back goes out with the next regular hello.
    const uint64_t now = now_microseconds();
    if (transport->cookie_hello_sent && elapsed_since(now, transport->last_cookie_hello_time) < kHelloIntervalMicroseconds) {
        return;
    }
    transport->cookie_hello_sent = true;
    transport->last_cookie_hello_time = now;
    send_hello(transport, from);
}

// A DTLS datagram of `bytes` bytes at `datagram` (type byte included); decrypted into receive_buffer.
brivane_transport_event server_receive_dtls(brivane_transport_dtls* transport, const brivane_platform_address* from,
                                            const uint8_t* datagram, uint32_t bytes) {
    const int32_t slot = find_slot(transport, from);
    if (slot < 0) {
        return no_event();
    }
    brivane_dtls_session* session = transport->client_sessions[slot];
    uint8_t* buffer = transport->receive_buffer;
    uint32_t size = BRIVANE_TRANSPORT_DTLS_RECEIVE_BUFFER_SIZE;
    const uint32_t state = transport->client_states[slot];
    if (!brivane_dtls_session_receive_packet_associated(session, datagram + 1, bytes - 1, buffer, &size)) {
        release_slot(transport, slot, false);
        return state == BRIVANE_TRANSPORT_DTLS_STATE_CONNECTED
                   ? make_event(BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED, slot)
                   : no_event();
    }
    // Only what the session took keeps the slot alive: spoofed junk does not.
    if (brivane_dtls_session_last_packet_accepted(session)) {
        transport->client_last_receive_times[slot] = transport->poll_now;
    }
    if (size == 0) {
        return no_event();
    }
    if (buffer[0] == BRIVANE_TRANSPORT_DTLS_MESSAGE_PACKET) {
        // The connection layer hears of a client's packets only once it has heard of the client.
        if (state != BRIVANE_TRANSPORT_DTLS_STATE_CONNECTED) {
            return no_event();
        }
        return make_event(BRIVANE_TRANSPORT_EVENT_TYPE_PACKET, slot, buffer + 1, size - 1);
    }
    if (buffer[0] == BRIVANE_TRANSPORT_DTLS_MESSAGE_DISCONNECT) {
        brivane_log(BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE, "Received disconnect request from client %d",
                    slot);
        // No requests go back.
        transport->client_states[slot] = BRIVANE_TRANSPORT_DTLS_STATE_DISCONNECTED;
        release_slot(transport, slot, false);
        return state == BRIVANE_TRANSPORT_DTLS_STATE_CONNECTED
                   ? make_event(BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED, slot)
                   : no_event();
    }
    return no_event();
}

brivane_transport_event client_receive_dtls(brivane_transport_dtls* transport, const uint8_t* datagram,
                                            uint32_t bytes) {
    if (!transport->session) {
        return no_event();
    }
    uint8_t* buffer = transport->receive_buffer;
    uint32_t size = BRIVANE_TRANSPORT_DTLS_RECEIVE_BUFFER_SIZE;
    if (!brivane_dtls_session_receive_packet_associated(transport->session, datagram + 1, bytes - 1, buffer, &size)) {
        end_client(transport, false);
        return make_event(BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED, 0);
    }
    if (brivane_dtls_session_last_packet_accepted(transport->session)) {
        transport->last_server_packet_time = transport->poll_now;
    }
    // The handshake ends on a datagram from the server; CONNECTED goes out before any packet that
    // may follow it in the same poll.
    if (transport->client_state == BRIVANE_TRANSPORT_DTLS_STATE_CONNECTING &&
        brivane_dtls_session_is_handshake_complete(transport->session)) {
        transport->client_state = BRIVANE_TRANSPORT_DTLS_STATE_CONNECTED;
        return make_event(BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED, 0);
    }
    if (size == 0 || transport->client_state != BRIVANE_TRANSPORT_DTLS_STATE_CONNECTED) {
        return no_event();
    }
    if (buffer[0] == BRIVANE_TRANSPORT_DTLS_MESSAGE_PACKET) {
        return make_event(BRIVANE_TRANSPORT_EVENT_TYPE_PACKET, 0, buffer + 1, size - 1);
    }
    if (buffer[0] == BRIVANE_TRANSPORT_DTLS_MESSAGE_DISCONNECT) {
        brivane_log(BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE, "Received disconnect request from server");
        transport->client_state = BRIVANE_TRANSPORT_DTLS_STATE_DISCONNECTED;
        end_client(transport, false);
        return make_event(BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED, 0);
    }
    return no_event();
}

// The clock for the checks after receiving: the poll's last reading, read again when a datagram was
// handled since (its handling may have taken a while, and its times were taken before).
uint64_t clock_after_receiving(brivane_transport_dtls* transport) {
    if (transport->poll_handled) {
        transport->poll_now = now_microseconds();
        transport->poll_handled = false;
    }
    return transport->poll_now;
}

void rotate_cookie_secret(brivane_transport_dtls* transport) {
    // A failed draw is tried again at the next poll; until a first secret exists no hello is answered.
    if (!brivane_dtls_cookie_secrets_rotate(&transport->cookie_secrets, transport->poll_now)) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to generate cookie secret");
    }
}

brivane_transport_event client_poll(brivane_transport_dtls* transport) {
    if (transport->session) {
        if (!brivane_dtls_session_update(transport->session) ||
            !flush_outgoing(transport, transport->session, &transport->server_address)) {
            end_client(transport, false);
            return make_event(BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED, 0);
        }
        if (transport->client_state == BRIVANE_TRANSPORT_DTLS_STATE_CONNECTING &&
            brivane_dtls_session_is_handshake_complete(transport->session)) {
            transport->client_state = BRIVANE_TRANSPORT_DTLS_STATE_CONNECTED;
            return make_event(BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED, 0);
        }
    } else if (transport->client_state == BRIVANE_TRANSPORT_DTLS_STATE_CONNECTING) {
        if (!transport->hello_sent ||
            elapsed_since(now_microseconds(), transport->last_hello_time) >= kHelloIntervalMicroseconds) {
            if (transport->hello_attempts >= kMaxHelloAttempts && transport->timeout != 0) {
                end_client(transport, true);
                return make_event(BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED, 0);
            }
            send_hello(transport, &transport->server_address);
            transport->hello_attempts++;
        }
    }
    // Read after receiving, so that no datagram of this poll is newer than `now`.
    if (transport->client_state != BRIVANE_TRANSPORT_DTLS_STATE_DISCONNECTED &&
        timed_out(transport, clock_after_receiving(transport), transport->last_server_packet_time)) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE, "Connection to server timed out");
        return make_event(BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED, 0);
    }
    return no_event();
}

// One slot's handshake and time-outs.
brivane_transport_event poll_slot(brivane_transport_dtls* transport, int32_t slot, uint64_t now) {
    if (transport->client_states[slot] == BRIVANE_TRANSPORT_DTLS_STATE_CONNECTING) {
        brivane_dtls_session* session = transport->client_sessions[slot];
        if (!brivane_dtls_session_update(session) ||
            !flush_outgoing(transport, session, &transport->client_addresses[slot])) {
            release_slot(transport, slot, false);
            return no_event();
        }
        if (brivane_dtls_session_is_handshake_complete(session)) {
            transport->client_states[slot] = BRIVANE_TRANSPORT_DTLS_STATE_CONNECTED;
            return make_event(BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED, slot);
        }
        // Half-open: a valid token and no handshake. Freed early, or hellos alone fill the server.
        if (transport->timeout > 0 && elapsed_since(now, transport->client_connect_times[slot]) >
                                          BRIVANE_TRANSPORT_DTLS_HANDSHAKE_DEADLINE_MICROSECONDS) {
            release_slot(transport, slot, false);
            return no_event();
        }
    }
    const uint32_t state = transport->client_states[slot];
    if (state != BRIVANE_TRANSPORT_DTLS_STATE_DISCONNECTED &&
        timed_out(transport, now, transport->client_last_receive_times[slot])) {
        release_slot(transport, slot, true);
        if (state == BRIVANE_TRANSPORT_DTLS_STATE_CONNECTED) {
            brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE, "Connection to client %d timed out", slot);
            return make_event(BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED, slot);
        }
    }
    return no_event();
}

brivane_transport_event server_poll(brivane_transport_dtls* transport) {
    // Read after receiving, so that no slot's last receive time is newer than `now`.
    const uint64_t now = clock_after_receiving(transport);
    // The slots in use, in order: a free slot has nothing to do.
    for (uint32_t word = 0; word < kSlotWords; ++word) {
        for (uint64_t bits = transport->slots_in_use[word]; bits != 0; bits &= bits - 1) {
            const int32_t slot = static_cast<int32_t>(word * 64 + static_cast<uint32_t>(__builtin_ctzll(bits)));
            const brivane_transport_event event = poll_slot(transport, slot, now);
            if (event.type != BRIVANE_TRANSPORT_EVENT_TYPE_NONE) {
                return event;
            }
        }
    }
    return no_event();
}

}  // namespace

int brivane_transport_dtls_addresses_equal(const brivane_platform_address* a, const brivane_platform_address* b) {
    const int result = brivane_platform_address_compare(a, b);
    if (result < 0) {
        brivane_assert("0", __func__, __FILE__, __LINE__);
        return 0;
    }
    return result;
}

int brivane_transport_dtls_cookie_generate(const brivane_transport_dtls* transport,
                                           const brivane_platform_address* address, uint8_t* cookie) {
    uint8_t hmac[BRIVANE_DTLS_COOKIE_MAX_HMAC_SIZE];
    if (brivane_dtls_cookie_secrets_sign(&transport->cookie_secrets, address->storage, BRIVANE_PLATFORM_ADDRESS_SIZE,
                                         hmac) != BRIVANE_TRANSPORT_DTLS_COOKIE_LENGTH) {
        return 0;
    }
    memcpy(cookie, hmac, BRIVANE_TRANSPORT_DTLS_COOKIE_LENGTH);
    return 1;
}

int brivane_transport_dtls_cookie_validate(const brivane_transport_dtls* transport,
                                           const brivane_platform_address* address, const uint8_t* cookie) {
    return brivane_dtls_cookie_secrets_verify(&transport->cookie_secrets, address->storage,
                                              BRIVANE_PLATFORM_ADDRESS_SIZE, cookie,
                                              BRIVANE_TRANSPORT_DTLS_COOKIE_LENGTH);
}

namespace {

// Handles one datagram of `bytes` bytes at `datagram`: the type byte, then its payload.
brivane_transport_event handle_datagram(brivane_transport_dtls* transport, const brivane_platform_address* from,
                                        const uint8_t* datagram, uint32_t bytes) {
    if (bytes == 0 || bytes > BRIVANE_TRANSPORT_DTLS_RECEIVE_BUFFER_SIZE) {
        return no_event();
    }
    if (transport->mode == BRIVANE_TRANSPORT_DTLS_MODE_CLIENT &&
        !brivane_transport_dtls_addresses_equal(from, &transport->server_address)) {
        return no_event();
    }
    const uint8_t* payload = datagram + 1;
    switch (datagram[0]) {
    case BRIVANE_TRANSPORT_DTLS_PACKET_HELLO: handle_hello(transport, from, payload, bytes - 1); return no_event();
    case BRIVANE_TRANSPORT_DTLS_PACKET_COOKIE: handle_cookie(transport, from, payload, bytes - 1); return no_event();
    case BRIVANE_TRANSPORT_DTLS_PACKET_DTLS:
        if (bytes < 2) {
            return no_event();
        }
        if (transport->mode == BRIVANE_TRANSPORT_DTLS_MODE_SERVER) {
            return server_receive_dtls(transport, from, datagram, bytes);
        }
        if (transport->mode == BRIVANE_TRANSPORT_DTLS_MODE_CLIENT) {
            return client_receive_dtls(transport, datagram, bytes);
        }
        return no_event();
    default: return no_event();
    }
}

brivane_platform_socket socket_at(const brivane_transport_dtls* transport, uint32_t index) {
    return index == 0 ? transport->socket_ipv4 : transport->socket_ipv6;
}

// Reads the next batch of socket `index`. kRead: at least one datagram waits in the batch; kReset:
// the system reported an earlier datagram unreachable, and reading goes on; kNone: nothing more
// to read from this socket in this poll loop.
enum class ReadOutcome { kRead, kReset, kNone };

ReadOutcome read_batch(brivane_transport_dtls* transport, uint32_t index) {
    brivane_transport_dtls_batch* batch = &transport->batches[index];
    if (batch->hint == BRIVANE_TRANSPORT_DTLS_SOCKET_UNKNOWN &&
        transport->socket_group != BRIVANE_PLATFORM_INVALID_SOCKET_GROUP) {
        // One call answers for both sockets.
        const uint32_t ready = brivane_platform_socket_group_ready(transport->socket_group);
        for (uint32_t i = 0; i < 2; ++i) {
            transport->batches[i].hint =
                ready >> i & 1 ? BRIVANE_TRANSPORT_DTLS_SOCKET_READABLE : BRIVANE_TRANSPORT_DTLS_SOCKET_EMPTY;
        }
    }
    if (batch->hint == BRIVANE_TRANSPORT_DTLS_SOCKET_EMPTY) {
        return ReadOutcome::kNone;
    }
    uint32_t received = 0;
    int error_code = 0;
    const uint32_t result =
        brivane_platform_socket_receive_batch(socket_at(transport, index), &batch->receive, &received, &error_code);
    batch->next = 0;
    batch->count = received;
    switch (result) {
    case BRIVANE_PLATFORM_RECEIVE_DATAGRAM:
        // A batch that is not full emptied the socket.
        batch->hint = received < BRIVANE_TRANSPORT_DTLS_RECEIVE_BATCH ? BRIVANE_TRANSPORT_DTLS_SOCKET_EMPTY
                                                                      : BRIVANE_TRANSPORT_DTLS_SOCKET_READABLE;
        return ReadOutcome::kRead;
    case BRIVANE_PLATFORM_RECEIVE_RESET:
        batch->hint = BRIVANE_TRANSPORT_DTLS_SOCKET_READABLE;
        return ReadOutcome::kReset;
    case BRIVANE_PLATFORM_RECEIVE_ERROR: log_socket_error("Failed to receive packet: %s (%d)", error_code); break;
    default: break;
    }
    batch->hint = BRIVANE_TRANSPORT_DTLS_SOCKET_EMPTY;
    return ReadOutcome::kNone;
}

// Handles the datagrams of socket `index`, read in batches, until one makes an event, the socket is
// empty, or the poll's limits are reached (the rest wait, read or not, for the next poll).
brivane_transport_event receive_packets(brivane_transport_dtls* transport, uint32_t index) {
    brivane_transport_dtls_batch* batch = &transport->batches[index];
    if (socket_at(transport, index) == BRIVANE_PLATFORM_INVALID_SOCKET ||
        (batch->next == batch->count && batch->hint == BRIVANE_TRANSPORT_DTLS_SOCKET_EMPTY)) {
        return no_event();
    }
    // The poll's reading, unless a datagram of the other socket was handled since.
    const uint64_t start = clock_after_receiving(transport);
    for (uint32_t count = 0;; ++count) {
        if (count >= transport->poll_datagram_limit) {
            return no_event();
        }
        if (count > 0) {
            transport->poll_now = now_microseconds();
            if (elapsed_since(transport->poll_now, start) >= transport->poll_time_limit_microseconds) {
                return no_event();
            }
        }
        if (batch->next == batch->count) {
            const ReadOutcome outcome = read_batch(transport, index);
            if (outcome == ReadOutcome::kNone) {
                return no_event();
            }
            if (outcome == ReadOutcome::kReset) {
                continue;
            }
        }
        const brivane_platform_received* datagram = &batch->datagrams[batch->next++];
        // No datagram of the transport is this large: dropped, and reading goes on.
        if (datagram->result == BRIVANE_PLATFORM_RECEIVE_TOO_LARGE) {
            note_drop(&transport->oversized_drops);
            continue;
        }
        // An empty datagram carries nothing, not even a type byte: the next one may.
        if (datagram->size == 0) {
            continue;
        }
        transport->poll_handled = true;
        const brivane_transport_event event =
            handle_datagram(transport, &datagram->from, datagram->data, datagram->size);
        if (event.type != BRIVANE_TRANSPORT_EVENT_TYPE_NONE) {
            return event;
        }
    }
}

}  // namespace

brivane_transport_event brivane_transport_dtls_receive_datagram(brivane_transport_dtls* transport,
                                                                const brivane_platform_address* from, uint32_t bytes) {
    transport->poll_now = now_microseconds();
    transport->poll_handled = true;
    return handle_datagram(transport, from, transport->receive_buffer, bytes);
}

uint16_t brivane_transport_dtls_local_port(const brivane_transport_dtls* transport, uint32_t family) {
    const brivane_platform_socket socket =
        family == BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV6 ? transport->socket_ipv6 : transport->socket_ipv4;
    return socket == BRIVANE_PLATFORM_INVALID_SOCKET ? 0 : brivane_platform_socket_local_port(socket);
}

// ------------------------------------------------------------------------------------------------
// Record functions

namespace {

// A set-up that was asked for and failed makes a role refuse to start, naming the cause: a client
// that could not take its trusted certificate would otherwise trust any server.
bool refuse_failed_set_up(const brivane_transport_dtls* transport, const char* role) {
    const char* cause = transport->certificate_failed   ? "the certificate could not be set"
                        : transport->private_key_failed ? "the private key could not be set"
                        : nullptr;
    if (!cause) {
        return false;
    }
    brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Cannot %s because %s", role, cause);
    return true;
}

// The client's certificate and token are in place; a token it makes itself is made anew, so no two
// connects present the same one (a server takes a token from one address only).
bool client_set_up_complete(brivane_transport_dtls* transport) {
    if (refuse_failed_set_up(transport, "connect")) {
        return false;
    }
    const char* cause = nullptr;
    if (transport->token_failed) {
        cause = "the authentication token could not be set";
    } else if (transport->token_generated) {
        uint64_t expiry = token_expiry(transport->token_lifetime);
        if (transport->token_expiry_used && expiry <= transport->token_last_expiry) {
            expiry = transport->token_last_expiry + 1;
        }
        if (generate_token(transport, transport->token_user_id, transport->session_id, expiry, transport->token)) {
            transport->token_last_expiry = expiry;
            transport->token_expiry_used = true;
        } else {
            cause = "no authentication token could be generated";
        }
    } else if (transport->token[0] == '\0') {
        cause = "no authentication token is set";
    }
    if (cause) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Cannot connect because %s", cause);
        return false;
    }
    return true;
}

}  // namespace

int32_t brivane_transport_dtls_connect_to_server(void* context) {
    brivane_transport_dtls* transport = static_cast<brivane_transport_dtls*>(context);
    BRIVANE_CHECK(transport, 0);
    brivane_transport_dtls_disconnect_from_server(transport);
    brivane_transport_dtls_stop_server(transport);
    memset(transport->server_cookie, 0, sizeof(transport->server_cookie));
    transport->hello_attempts = 0;
    transport->hello_sent = false;
    transport->cookie_hello_sent = false;
    transport->last_server_packet_time = now_microseconds();
    const uint32_t family = brivane_platform_address_family(&transport->server_address);
    if (family == BRIVANE_PLATFORM_ADDRESS_FAMILY_NONE) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Invalid connection address");
        return 0;
    }
    if (!client_set_up_complete(transport)) {
        return 0;
    }
    brivane_platform_socket_layer_start();
    brivane_platform_socket* socket =
        family == BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4 ? &transport->socket_ipv4 : &transport->socket_ipv6;
    *socket = create_socket(family, nullptr);
    if (*socket == BRIVANE_PLATFORM_INVALID_SOCKET) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    family == BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4 ? "Failed to create IPv4 socket"
                                                                  : "Failed to create IPv6 socket");
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to create a listening socket");
        return 0;
    }
    transport->client_state = BRIVANE_TRANSPORT_DTLS_STATE_CONNECTING;
    transport->mode = BRIVANE_TRANSPORT_DTLS_MODE_CLIENT;
    return 1;
}

void brivane_transport_dtls_disconnect_client(int32_t client_index, void* context) {
    brivane_transport_dtls* transport = static_cast<brivane_transport_dtls*>(context);
    BRIVANE_CHECK(transport, );
    if (transport->mode != BRIVANE_TRANSPORT_DTLS_MODE_SERVER || client_index < 0 ||
        client_index >= BRIVANE_TRANSPORT_DTLS_MAX_CLIENTS) {
        return;
    }
    release_slot(transport, client_index, true);
}

void brivane_transport_dtls_disconnect_from_server(void* context) {
    brivane_transport_dtls* transport = static_cast<brivane_transport_dtls*>(context);
    BRIVANE_CHECK(transport, );
    end_client(transport, true);
}

brivane_transport_event brivane_transport_dtls_poll(void* context) {
    brivane_transport_dtls* transport = static_cast<brivane_transport_dtls*>(context);
    BRIVANE_CHECK(transport, no_event());
    // One reading serves the poll until it has to read again (see poll_now).
    transport->poll_now = now_microseconds();
    transport->poll_handled = false;
    if (transport->mode == BRIVANE_TRANSPORT_DTLS_MODE_SERVER) {
        rotate_cookie_secret(transport);
    }
    for (uint32_t index = 0; index < 2; ++index) {
        const brivane_transport_event event = receive_packets(transport, index);
        if (event.type != BRIVANE_TRANSPORT_EVENT_TYPE_NONE) {
            return event;
        }
    }
    // Each socket was read until empty or up to its limits: the next poll looks at them afresh.
    for (brivane_transport_dtls_batch& batch : transport->batches) {
        batch.hint = BRIVANE_TRANSPORT_DTLS_SOCKET_UNKNOWN;
    }
    report_all_drops(transport);
    if (transport->mode == BRIVANE_TRANSPORT_DTLS_MODE_CLIENT) {
        return client_poll(transport);
    }
    if (transport->mode == BRIVANE_TRANSPORT_DTLS_MODE_SERVER) {
        return server_poll(transport);
    }
    return no_event();
}

void brivane_transport_dtls_send(int32_t client_index, const uint8_t* data, uint64_t bytes, void* context) {
    brivane_transport_dtls* transport = static_cast<brivane_transport_dtls*>(context);
    BRIVANE_CHECK(transport, );
    BRIVANE_CHECK(data || bytes == 0, );
    send_message(transport, client_index, BRIVANE_TRANSPORT_DTLS_MESSAGE_PACKET, data, bytes);
}

int32_t brivane_transport_dtls_start_server(void* context) {
    brivane_transport_dtls* transport = static_cast<brivane_transport_dtls*>(context);
    BRIVANE_CHECK(transport, 0);
    brivane_transport_dtls_disconnect_from_server(transport);
    brivane_transport_dtls_stop_server(transport);
    if (refuse_failed_set_up(transport, "start server")) {
        return 0;
    }
    transport->hello_allowance_started = false;

    static const uint8_t kNoSecret[BRIVANE_TRANSPORT_DTLS_TOKEN_SECRET_LENGTH] = {0};
    if (memcmp(transport->token_secret, kNoSecret, sizeof(kNoSecret)) == 0) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "**SECURITY VULNERABILITY** Authentication token secret is not set. Incoming clients will not be "
                    "authenticated. **SECURITY VULNERABILITY**");
    }
    if (transport->session_id[0] == '\0') {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "**SECURITY VULNERABILITY** Session ID is not set. Incoming clients cannot be properly "
                    "authenticated. **SECURITY VULNERABILITY**");
    }
    const brivane_dtls_certificate* certificate = transport->certificate;
    const brivane_dtls_private_key* private_key = transport->private_key;
    if (!certificate) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "**SECURITY VULNERABILITY** No server certificate specified. Clients will be unable to validate "
                    "server identity. **SECURITY VULNERABILITY**");
        transport->generated_private_key = brivane_dtls_private_key_generate();
        transport->generated_certificate = brivane_dtls_certificate_generate_self_signed(transport->generated_private_key);
        certificate = transport->generated_certificate;
        private_key = transport->generated_private_key;
    }
    brivane_dtls_cookie_secrets_clear(&transport->cookie_secrets);
    // Without a certificate no client could ever finish a handshake: a failure, not a running server.
    transport->session = certificate ? brivane_dtls_session_create_listening(certificate, private_key) : nullptr;
    if (!transport->session) {
        if (!certificate) {
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to generate server certificate");
        }
        brivane_dtls_certificate_destroy(transport->generated_certificate);
        brivane_dtls_private_key_destroy(transport->generated_private_key);
        transport->generated_certificate = nullptr;
        transport->generated_private_key = nullptr;
        return 0;
    }
    brivane_dtls_session_set_mtu(transport->session, BRIVANE_TRANSPORT_DTLS_MTU);
    brivane_platform_socket_layer_start();
    brivane_platform_address address;
    brivane_platform_address_set_any(&address, BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4, transport->listen_port);
    transport->socket_ipv4 = create_socket(BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4, &address);
    if (transport->socket_ipv4 == BRIVANE_PLATFORM_INVALID_SOCKET) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to create IPv4 socket");
    }
    brivane_platform_address_set_any(&address, BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV6, transport->listen_port);
    transport->socket_ipv6 = create_socket(BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV6, &address);
    if (transport->socket_ipv6 == BRIVANE_PLATFORM_INVALID_SOCKET) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to create IPv6 socket");
    }
    transport->mode = BRIVANE_TRANSPORT_DTLS_MODE_SERVER;
    if (transport->socket_ipv4 == BRIVANE_PLATFORM_INVALID_SOCKET &&
        transport->socket_ipv6 == BRIVANE_PLATFORM_INVALID_SOCKET) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to create a listening socket");
        brivane_transport_dtls_stop_server(transport);
        return 0;
    }
    // Without a group (one socket, or none to be had) each socket is read in turn.
    if (transport->socket_ipv4 != BRIVANE_PLATFORM_INVALID_SOCKET &&
        transport->socket_ipv6 != BRIVANE_PLATFORM_INVALID_SOCKET) {
        const brivane_platform_socket sockets[] = {transport->socket_ipv4, transport->socket_ipv6};
        transport->socket_group = brivane_platform_socket_group_create(sockets, 2);
    }
    return 1;
}

void brivane_transport_dtls_stop_server(void* context) {
    brivane_transport_dtls* transport = static_cast<brivane_transport_dtls*>(context);
    BRIVANE_CHECK(transport, );
    if (transport->mode != BRIVANE_TRANSPORT_DTLS_MODE_SERVER) {
        return;
    }
    // Every slot goes, connected clients told so while the sockets are still open: a slot left
    // behind would outlive its listening session and block its user ID at the next start.
    for (int32_t slot = 0; slot < BRIVANE_TRANSPORT_DTLS_MAX_CLIENTS; ++slot) {
        if (transport->client_states[slot] != BRIVANE_TRANSPORT_DTLS_STATE_DISCONNECTED ||
            transport->client_sessions[slot]) {
            release_slot(transport, slot, true);
        }
    }
    brivane_dtls_session_destroy(transport->session);
    transport->session = nullptr;
    close_sockets(transport);
    brivane_dtls_certificate_destroy(transport->generated_certificate);
    brivane_dtls_private_key_destroy(transport->generated_private_key);
    transport->generated_certificate = nullptr;
    transport->generated_private_key = nullptr;
    brivane_dtls_cookie_secrets_clear(&transport->cookie_secrets);
    transport->mode = BRIVANE_TRANSPORT_DTLS_MODE_NONE;
}

// ------------------------------------------------------------------------------------------------
// Exported functions

brivane_transport_dtls* brivane_transport_dtls_create(void) {
    brivane_transport_dtls* transport =
        static_cast<brivane_transport_dtls*>(brivane_alloc(sizeof(brivane_transport_dtls)));
    if (!transport) {
        return nullptr;
    }
    memset(transport, 0, sizeof(*transport));
    transport->socket_ipv4 = BRIVANE_PLATFORM_INVALID_SOCKET;
    transport->socket_ipv6 = BRIVANE_PLATFORM_INVALID_SOCKET;
    transport->timeout = kDefaultTimeoutSeconds;
    transport->poll_datagram_limit = BRIVANE_TRANSPORT_DTLS_POLL_DATAGRAM_LIMIT;
    transport->poll_time_limit_microseconds = BRIVANE_TRANSPORT_DTLS_POLL_TIME_LIMIT_MICROSECONDS;
    transport->socket_group = BRIVANE_PLATFORM_INVALID_SOCKET_GROUP;
    for (brivane_transport_dtls_batch& batch : transport->batches) {
        for (uint32_t i = 0; i < BRIVANE_TRANSPORT_DTLS_RECEIVE_BATCH; ++i) {
            batch.datagrams[i].data = batch.buffers[i];
            batch.datagrams[i].capacity = BRIVANE_TRANSPORT_DTLS_RECEIVE_BUFFER_SIZE;
        }
        brivane_platform_receive_batch_prepare(&batch.receive, batch.datagrams, BRIVANE_TRANSPORT_DTLS_RECEIVE_BATCH);
    }
    for (int16_t& entry : transport->slot_index) {
        entry = -1;
    }
    return transport;
}

void brivane_transport_dtls_destroy(brivane_transport_dtls* transport) {
    if (!transport) {
        return;
    }
    brivane_transport_dtls_disconnect_from_server(transport);
    brivane_transport_dtls_stop_server(transport);
    brivane_free(transport->message_buffer);
    brivane_dtls_private_key_destroy(transport->private_key);
    brivane_dtls_certificate_destroy(transport->certificate);
    for (brivane_dtls_session* session : transport->client_sessions) {
        brivane_dtls_session_destroy(session);
    }
    OPENSSL_cleanse(transport->token_secret, sizeof(transport->token_secret));
    brivane_free(transport);
}

brivane_transport* brivane_transport_dtls_get_interface(brivane_transport* out, brivane_transport_dtls* transport) {
    BRIVANE_CHECK(out, nullptr);
    out->connect_to_server = brivane_transport_dtls_connect_to_server;
    out->disconnect_client = brivane_transport_dtls_disconnect_client;
    out->disconnect_from_server = brivane_transport_dtls_disconnect_from_server;
    out->poll = brivane_transport_dtls_poll;
    out->send = brivane_transport_dtls_send;
    out->start_server = brivane_transport_dtls_start_server;
    out->stop_server = brivane_transport_dtls_stop_server;
    out->context = transport;
    return out;
}

namespace {

// The setters that only work outside a role share their refusal.
bool refuse_in_role(const brivane_transport_dtls* transport, const char* refusal) {
    if (in_role(transport)) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "%s", refusal);
        return true;
    }
    return false;
}

// A text whose length + 1 exceeds `limit` is refused with `format` (length + 1, limit).
bool refuse_long_text(const char* text, size_t limit, const char* format) {
    const size_t length = strlen(text) + 1;
    if (length > limit) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, format, static_cast<int>(length),
                    static_cast<int>(limit));
        return true;
    }
    return false;
}

}  // namespace

void brivane_transport_dtls_set_authentication_token(brivane_transport_dtls* transport, const char* token) {
    if (!transport) {
        return;
    }
    BRIVANE_CHECK(token, );
    transport->token_generated = false;
    transport->token_failed = refuse_long_text(token, BRIVANE_TRANSPORT_DTLS_TOKEN_MAX_LENGTH,
                                               "Failed to set authentication token because the specified token (%d "
                                               "characters) exceeds the maximum number of characters (%d characters)");
    if (!transport->token_failed) {
        memcpy(transport->token, token, strlen(token) + 1);
    }
}

void brivane_transport_dtls_set_authentication_token_generated(brivane_transport_dtls* transport, const char* user_id,
                                                               int32_t lifetime_seconds) {
    if (!transport) {
        return;
    }
    BRIVANE_CHECK(user_id, );
    transport->token_generated = false;
    // Made now, so that a user ID it cannot take is refused here, and again at each connect.
    transport->token_failed =
        refuse_long_text(user_id, BRIVANE_TRANSPORT_DTLS_USER_ID_SIZE,
                         "Failed to set authentication token because the specified user ID (%d characters) exceeds the "
                         "maximum number of characters (%d characters)") ||
        !brivane_transport_dtls_token_generate(transport, user_id, transport->session_id, lifetime_seconds,
                                               transport->token);
    if (!transport->token_failed) {
        transport->token_generated = true;
        memcpy(transport->token_user_id, user_id, strlen(user_id) + 1);
        transport->token_lifetime = lifetime_seconds;
    }
}

void brivane_transport_dtls_set_authentication_token_secret(brivane_transport_dtls* transport, const uint8_t* secret,
                                                            int32_t bytes) {
    if (!transport) {
        return;
    }
    if (bytes != static_cast<int32_t>(BRIVANE_TRANSPORT_DTLS_TOKEN_SECRET_LENGTH)) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to set authentication token secret because the specified secret (%d bytes) does not match "
                    "the expected length (%d bytes)",
                    bytes, static_cast<int>(BRIVANE_TRANSPORT_DTLS_TOKEN_SECRET_LENGTH));
        return;
    }
    BRIVANE_CHECK(secret, );
    memcpy(transport->token_secret, secret, BRIVANE_TRANSPORT_DTLS_TOKEN_SECRET_LENGTH);
}

void brivane_transport_dtls_set_certificate(brivane_transport_dtls* transport, const char* certificate_pem,
                                            const char* private_key_pem) {
    if (!transport || refuse_in_role(transport, "Cannot set certificate while transport is running")) {
        return;
    }
    brivane_dtls_private_key_destroy(transport->private_key);
    brivane_dtls_certificate_destroy(transport->certificate);
    transport->private_key = private_key_pem ? brivane_dtls_private_key_create_from_pem(private_key_pem) : nullptr;
    transport->certificate = certificate_pem ? brivane_dtls_certificate_create_from_pem(certificate_pem) : nullptr;
    transport->private_key_failed = private_key_pem && !transport->private_key;
    transport->certificate_failed = certificate_pem && !transport->certificate;
}

void brivane_transport_dtls_set_connection_address(brivane_transport_dtls* transport, const char* address,
                                                   uint16_t port) {
    if (!transport || !address ||
        refuse_in_role(transport, "Cannot set connection address while transport is running")) {
        return;
    }
    if (!brivane_platform_address_parse(&transport->server_address, address, port)) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Invalid address: %s", address);
    }
}

void brivane_transport_dtls_set_listen_port(brivane_transport_dtls* transport, uint16_t port) {
    if (!transport || refuse_in_role(transport, "Cannot set listen port while transport is running")) {
        return;
    }
    transport->listen_port = port;
}

void brivane_transport_dtls_set_protocol_id(brivane_transport_dtls* transport, uint64_t protocol_id) {
    if (!transport || refuse_in_role(transport, "Cannot set protocol ID while transport is running")) {
        return;
    }
    transport->protocol_id = protocol_id;
}

void brivane_transport_dtls_set_session_id(brivane_transport_dtls* transport, const char* session_id) {
    if (!transport || refuse_in_role(transport, "Cannot set session ID while transport is running")) {
        return;
    }
    BRIVANE_CHECK(session_id, );
    if (refuse_long_text(session_id, BRIVANE_TRANSPORT_DTLS_SESSION_ID_SIZE,
                         "Failed to set the session ID because the specified ID (%d characters) exceeds the maximum "
                         "number of characters (%d characters)")) {
        return;
    }
    memcpy(transport->session_id, session_id, strlen(session_id) + 1);
}

void brivane_transport_dtls_set_timeout(brivane_transport_dtls* transport, int32_t seconds) {
    if (!transport || refuse_in_role(transport, "Cannot set timeout while transport is running")) {
        return;
    }
    transport->timeout = seconds;
}
