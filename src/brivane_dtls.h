// DTLS sessions over OpenSSL that do no input or output of their own, certificates and keys, and
// the process-wide OpenSSL set-up.
//
// A session owns one OpenSSL SSL object whose reads come from a memory BIO and whose writes pass a
// filter BIO into a second memory BIO. The filter records the size of every datagram OpenSSL
// writes, so the owner can take the output back out one whole datagram at a time and send it
// itself; received datagrams are handed in one at a time.
#ifndef BRIVANE_DTLS_H
#define BRIVANE_DTLS_H

#include <stdint.h>

struct ssl_st;
struct ssl_ctx_st;
struct x509_st;
struct evp_pkey_st;
struct bio_st;
struct ssl_cipher_st;

// Datagrams the filter can hold before it refuses OpenSSL's writes.
constexpr uint32_t BRIVANE_DTLS_MAX_QUEUED_PACKETS = 64;
constexpr uint32_t BRIVANE_DTLS_COOKIE_SECRET_LENGTH = 32;
// MTU of a session until its owner sets one.
constexpr uint32_t BRIVANE_DTLS_DEFAULT_MTU = 576;

// Cookie secrets are replaced once they are older than this; a cookie made just before a
// replacement is still accepted under the previous secret.
constexpr uint64_t BRIVANE_DTLS_COOKIE_SECRET_LIFETIME_MICROSECONDS = 10000000;
// Room for any HMAC that signs a cookie.
constexpr uint32_t BRIVANE_DTLS_COOKIE_MAX_HMAC_SIZE = 64;

// A rotating pair of secrets that sign cookies with HMAC-SHA256: cookies are made under the
// current secret and accepted under either. Zero-filled means nothing drawn yet.
struct brivane_dtls_cookie_secrets {
    uint64_t time;  // monotonic microseconds of the last draw; valid once drawn
    uint8_t current[BRIVANE_DTLS_COOKIE_SECRET_LENGTH];
    uint8_t previous[BRIVANE_DTLS_COOKIE_SECRET_LENGTH];
    bool drawn;  // "never drawn" is a flag, not a time of 0: the clock may start at 0
};

// Draws a new current secret when none is drawn yet or the current one has reached its lifetime;
// the old current one becomes the previous one (on the first draw both take the new one). Returns 0
// when random bytes could not be drawn (logged; the secrets stay as they were), else 1.
int brivane_dtls_cookie_secrets_rotate(brivane_dtls_cookie_secrets* secrets, uint64_t now);
// The HMAC of `bytes` bytes of data (NULL with 0 bytes allowed) under the current secret into
// `hmac`; its length, or 0 on failure or when nothing is drawn yet.
uint32_t brivane_dtls_cookie_secrets_sign(const brivane_dtls_cookie_secrets* secrets, const uint8_t* data,
                                          uint64_t bytes, uint8_t hmac[BRIVANE_DTLS_COOKIE_MAX_HMAC_SIZE]);
// 1 when the cookie is the HMAC of the data under either secret, compared in constant time.
int brivane_dtls_cookie_secrets_verify(const brivane_dtls_cookie_secrets* secrets, const uint8_t* data,
                                       uint64_t bytes, const uint8_t* cookie, uint32_t cookie_length);
// Wipes both secrets; nothing is drawn afterwards.
void brivane_dtls_cookie_secrets_clear(brivane_dtls_cookie_secrets* secrets);

struct brivane_dtls_certificate {
    x509_st* certificate;
};

struct brivane_dtls_private_key {
    evp_pkey_st* private_key;
};

enum brivane_dtls_session_kind : uint32_t {
    BRIVANE_DTLS_SESSION_KIND_ACCEPTED = 0,
    BRIVANE_DTLS_SESSION_KIND_CLIENT = 1,
    BRIVANE_DTLS_SESSION_KIND_LISTENING = 2,
};

struct brivane_dtls_session {
    // Bytes the cookie callbacks hash; nothing fills them, so cookies cover zero bytes.
    const uint8_t* cookie_data;
    // Made by a client or listening session; an accepted session shares its listening session's.
    ssl_ctx_st* ssl_context;
    ssl_st* ssl;
    uint32_t mtu;
    uint32_t cookie_data_length;
    uint32_t kind;  // brivane_dtls_session_kind
    brivane_dtls_cookie_secrets cookie_secrets;
    // Whether the last received datagram carried application data or moved the handshake on.
    bool last_packet_accepted;
    // The smallest protected record under the suites in use (current, pending) when a datagram was
    // last checked, looked up again only when they change.
    const ssl_cipher_st* minimum_current;
    const ssl_cipher_st* minimum_pending;
    uint32_t record_minimum;
};

// State of one filter BIO: a ring of the sizes of the datagrams waiting in the memory BIO behind it.
struct brivane_dtls_filter {
    uint32_t count;
    uint32_t head;
    uint32_t sizes[BRIVANE_DTLS_MAX_QUEUED_PACKETS];
};

// Routes OpenSSL's memory through the allocator hook. Whether OpenSSL accepted it is ignored.
void brivane_dtls_init();
// Frees the process-wide filter BIO method, if one was made.
void brivane_dtls_shutdown();

// Logs the oldest error on OpenSSL's queue at ERROR, if there is one.
void brivane_dtls_log_openssl_error();

// Handles from PEM text (terminated); NULL on failure. Encrypted keys are refused, never prompted for.
brivane_dtls_certificate* brivane_dtls_certificate_create_from_pem(const char* pem);
brivane_dtls_private_key* brivane_dtls_private_key_create_from_pem(const char* pem);
// An RSA-2048 key with exponent 65537.
brivane_dtls_private_key* brivane_dtls_private_key_generate();
// A self-signed X.509 v3 certificate for the key: random 159-bit serial, valid for one hour from
// now, subject and issuer C=US, CN=Brivane, signed with SHA-256.
brivane_dtls_certificate* brivane_dtls_certificate_generate_self_signed(const brivane_dtls_private_key* private_key);
void brivane_dtls_certificate_destroy(brivane_dtls_certificate* certificate);
void brivane_dtls_private_key_destroy(brivane_dtls_private_key* private_key);

// A client session; without a trusted certificate the server's identity is not checked.
brivane_dtls_session* brivane_dtls_session_create_client(const brivane_dtls_certificate* trusted_certificate);
// The template of a server's sessions; it never handshakes itself.
brivane_dtls_session* brivane_dtls_session_create_listening(const brivane_dtls_certificate* certificate,
                                                            const brivane_dtls_private_key* private_key);
// A new server-side session made from a listening session.
brivane_dtls_session* brivane_dtls_session_accept(const brivane_dtls_session* listening);
void brivane_dtls_session_destroy(brivane_dtls_session* session);
void brivane_dtls_session_set_mtu(brivane_dtls_session* session, uint32_t mtu);

// Runs the handshake and its retransmission timer; 0 when the session has failed.
int brivane_dtls_session_update(brivane_dtls_session* session);
int brivane_dtls_session_is_handshake_complete(const brivane_dtls_session* session);
// Feeds one received datagram. On entry *size is the output's capacity, on success the number of
// application bytes written there (0 for none). 0 when the session has failed.
int brivane_dtls_session_receive_packet_associated(brivane_dtls_session* session, const uint8_t* data,
                                                   uint32_t bytes, uint8_t* output, uint32_t* size);
// After a successful receive: whether that datagram was application data or moved the handshake
// on, as opposed to something the session discarded.
int brivane_dtls_session_last_packet_accepted(const brivane_dtls_session* session);
// Encrypts one record of application data; dropped (with success) before the handshake finishes.
int brivane_dtls_session_outgoing_packet_enqueue(brivane_dtls_session* session, const uint8_t* data,
                                                 uint32_t bytes);
// Takes the next whole datagram. On entry *size is the capacity, on success the datagram's size
// (0 when none is queued). A datagram larger than the capacity fails and is discarded.
int brivane_dtls_session_outgoing_packet_dequeue(brivane_dtls_session* session, uint8_t* buffer, uint32_t* size);

// Internal steps, reachable for tests.
ssl_ctx_st* brivane_dtls_context_create(const brivane_dtls_certificate* trusted_certificate,
                                        const brivane_dtls_certificate* certificate,
                                        const brivane_dtls_private_key* private_key);
ssl_st* brivane_dtls_ssl_create(ssl_ctx_st* context);
unsigned int brivane_dtls_timer_callback(ssl_st* ssl, unsigned int previous_microseconds);
int brivane_dtls_filter_write(bio_st* bio, const char* data, int length);
long brivane_dtls_filter_ctrl(bio_st* bio, int command, long number, void* pointer);

#endif
