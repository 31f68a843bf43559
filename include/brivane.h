/*
 * Brivane: server-authoritative replication for multiplayer games.
 *
 * The whole public interface of libbrivane. Valid C99 and C++. Every function is prefixed
 * `brivane_`; results are 1 for success and 0 for failure, an index or -1, or NULL from a failed
 * create. Nothing throws and nothing ends the process. All calls come from one thread at a time.
 */
#ifndef BRIVANE_H
#define BRIVANE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(BRIVANE_BUILDING_LIBRARY)
#define BRIVANE_API __declspec(dllexport)
#else
#define BRIVANE_API __declspec(dllimport)
#endif
#else
#define BRIVANE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------------
 * Start-up, version and process-wide hooks
 *
 * brivane_init / brivane_shutdown are reference counted: only the first init and the last shutdown
 * do work. The hooks and the log level may be set at any time, before init included; passing NULL
 * restores the default hook. The allocator hook has realloc semantics (allocate is hook(NULL, n),
 * free is hook(p, 0)) and must stay the same while anything it allocated is alive.
 * ---------------------------------------------------------------------------------------------- */

#define BRIVANE_VERSION_STRING "Brivane 4.1.0"

typedef enum brivane_log_level {
    BRIVANE_LOG_LEVEL_NONE = 0,
    BRIVANE_LOG_LEVEL_ERROR = 1,
    BRIVANE_LOG_LEVEL_WARN = 2,
    BRIVANE_LOG_LEVEL_INFO = 3,
    BRIVANE_LOG_LEVEL_VERBOSE = 4,
    BRIVANE_LOG_LEVEL_COUNT = 5
} brivane_log_level;

typedef enum brivane_log_source {
    BRIVANE_LOG_SOURCE_BRIVANE = 0,
    BRIVANE_LOG_SOURCE_YOJIMBO = 1,
    BRIVANE_LOG_SOURCE_COUNT = 2
} brivane_log_source;

/* Called for every failed check of the library; the default logs the report at ERROR and returns.
 * The function that checked then returns its neutral result (0, -1, NULL or nothing). */
typedef void (*brivane_assert_function)(const char* expression, const char* function, const char* file,
                                        int line);
/* Receives finished text, valid only for the duration of the call. */
typedef void (*brivane_log_function)(int log_level, int log_source, const char* text);
/* realloc semantics: (NULL, n) allocates, (p, n) resizes, (p, 0) frees and returns NULL. */
typedef void* (*brivane_allocator_function)(void* pointer, uint64_t size);

BRIVANE_API int brivane_init(void);
BRIVANE_API void brivane_shutdown(void);
BRIVANE_API const char* brivane_version(void);
BRIVANE_API void brivane_set_assert_function(brivane_assert_function function);
BRIVANE_API void brivane_set_log_function(brivane_log_function function);
BRIVANE_API void brivane_set_log_level(int log_level);
BRIVANE_API void brivane_set_allocator(brivane_allocator_function function);

/* ------------------------------------------------------------------------------------------------
 * Frame numbers and player masks
 *
 * The simulation counts fixed ticks in a ring of BRIVANE_FRAME_INDEX_COUNT frame indices: whole
 * frames as brivane_frame_int (0 to 2^28 - 1, -1 meaning no frame) and fractional frames as
 * brivane_frame_dbl (0 up to but not including 2^28) for clocks and interpolation. A player mask
 * holds one bit per player, bit i of the word for player i. All three are plain values, copied by
 * assignment.
 * ---------------------------------------------------------------------------------------------- */

#define BRIVANE_FRAME_INDEX_COUNT 268435456
#define BRIVANE_HARD_LIMIT_MAX_PLAYERS 64

typedef struct brivane_frame_int {
    int32_t raw_value;
} brivane_frame_int;

typedef struct brivane_frame_dbl {
    double raw_value;
} brivane_frame_dbl;

typedef struct brivane_player_mask {
    uint64_t words[(BRIVANE_HARD_LIMIT_MAX_PLAYERS + 63) / 64];
} brivane_player_mask;

/* ------------------------------------------------------------------------------------------------
 * Hash state
 *
 * An incremental XXH64 hash. The record may live on the stack or inside another record
 * (brivane_hash_state_init prepares it) or be allocated with brivane_hash_state_create. Integers
 * are fed as their big-endian bytes, so a hash over integers is the same on every host. The digest
 * leaves the state as it was: feeding may go on and a later digest covers everything fed since
 * init.
 * ---------------------------------------------------------------------------------------------- */

/* Room for the xxHash streaming state, which stays opaque to the game. */
#define BRIVANE_HASH_STATE_WORDS 11

typedef struct brivane_hash_state {
    uint64_t xxhash_state[BRIVANE_HASH_STATE_WORDS];
} brivane_hash_state;

/* NULL when the allocation fails; the content is undefined until brivane_hash_state_init. */
BRIVANE_API brivane_hash_state* brivane_hash_state_create(void);
BRIVANE_API void brivane_hash_state_destroy(brivane_hash_state* state);
BRIVANE_API void brivane_hash_state_init(brivane_hash_state* state, uint64_t seed);
/* Feeds the bytes as they are. NULL data is refused (and reported) even with size 0. */
BRIVANE_API void brivane_hash_state_update(brivane_hash_state* state, const void* data, uint64_t size);
BRIVANE_API void brivane_hash_state_update_uint32(brivane_hash_state* state, uint32_t value);
BRIVANE_API void brivane_hash_state_update_uint64(brivane_hash_state* state, uint64_t value);
BRIVANE_API void brivane_hash_state_update_int32(brivane_hash_state* state, int32_t value);
BRIVANE_API void brivane_hash_state_update_int64(brivane_hash_state* state, int64_t value);
BRIVANE_API uint64_t brivane_hash_state_digest(const brivane_hash_state* state);

/* ------------------------------------------------------------------------------------------------
 * Bit streams
 *
 * The bit writer turns values into a string of bits and the bit reader reads them back; every
 * payload of the library and the game's own entity, event and input encodings use them. Stream bit
 * k is bit 7 - (k mod 8) of byte k / 8: most significant bit first. A bounded value whose largest
 * value is max takes as many bits as max has binary digits (none for max = 0); the stream carries
 * no widths, so writer and reader must pass the same bounds. Positions, lengths and sizes are in
 * bits. Results of type int are 1 for success and 0 for failure.
 *
 * The records are public so that games can embed them; change them only through these functions.
 * A fixed writer writes into the caller's buffer of (size_bits + 7) / 8 bytes and fails a write that
 * does not fit (has_overflowed then answers 1 until the next set-up, seek or set_length); a dynamic
 * writer owns its buffer and grows it. Written bits reach the buffer in whole 64-bit words: call
 * flush before get_data. A reader never owns or changes its data and holds fewer than 2^31 bits; a
 * read past its end fails and consumes nothing, a value above its bound fails after its bits. These
 * are failures of the data: they are logged, never reported to the assertion hook. create / destroy
 * allocate the record; init / shutdown use the caller's storage.
 * ---------------------------------------------------------------------------------------------- */

typedef struct brivane_bitwriter {
    uint8_t* data_begin;   /* start of the buffer; NULL while there is none */
    uint8_t* data_current; /* the byte at which the pending bits will be stored */
    struct brivane_bitwriter_profile* profile;               /* attached profile, or NULL */
    const struct brivane_shared_configuration* configuration; /* for pooled strings, or NULL */
    uint64_t scratch;          /* pending bits, in its low bits */
    uint64_t length_bits;      /* length of the stream */
    uint64_t size_bits;        /* capacity */
    int32_t scratch_free_bits; /* 64 minus the number of pending bits */
    int32_t memory_managed_externally; /* 1: fixed buffer owned by the caller; 0: owned, grows */
    int32_t overflowed;        /* 1 after a write failed for lack of room in a fixed buffer */
} brivane_bitwriter;

typedef struct brivane_bitreader {
    const uint8_t* data_begin;   /* start of the data; never owned */
    const uint8_t* data_current; /* the next byte to load */
    struct brivane_bitwriter_profile_validator* validator;    /* attached validator, or NULL */
    const struct brivane_shared_configuration* configuration; /* for pooled strings, or NULL */
    uint64_t scratch;     /* loaded bits not yet read, left-aligned */
    uint64_t bit_count;   /* readable bits */
    uint64_t size_bits;   /* the size given at set-up */
    int32_t scratch_bits; /* loaded bits not yet read */
} brivane_bitreader;

BRIVANE_API brivane_bitwriter* brivane_bitwriter_create(void);
BRIVANE_API void brivane_bitwriter_destroy(brivane_bitwriter* bitwriter);
BRIVANE_API void brivane_bitwriter_init_fixed(brivane_bitwriter* bitwriter, uint8_t* data, uint64_t size_bits);
BRIVANE_API void brivane_bitwriter_init_dynamic(brivane_bitwriter* bitwriter, uint64_t size_bits);
BRIVANE_API void brivane_bitwriter_shutdown(brivane_bitwriter* bitwriter);
BRIVANE_API uint64_t brivane_bitwriter_tell(const brivane_bitwriter* bitwriter);
/* Moves the write position, at most to the length; the length stays. */
BRIVANE_API void brivane_bitwriter_seek(brivane_bitwriter* bitwriter, uint64_t position);
BRIVANE_API uint64_t brivane_bitwriter_get_length(const brivane_bitwriter* bitwriter);
BRIVANE_API uint64_t brivane_bitwriter_get_length_bytes(const brivane_bitwriter* bitwriter);
BRIVANE_API void brivane_bitwriter_set_length(brivane_bitwriter* bitwriter, uint64_t bits);
BRIVANE_API uint8_t* brivane_bitwriter_get_data(const brivane_bitwriter* bitwriter);
/* Stores the pending bits (the last byte padded with 0 bits); the position stays. */
BRIVANE_API void brivane_bitwriter_flush(brivane_bitwriter* bitwriter);
BRIVANE_API int brivane_bitwriter_has_overflowed(const brivane_bitwriter* bitwriter);
BRIVANE_API int brivane_bitwriter_write_bit(brivane_bitwriter* bitwriter, int value);
BRIVANE_API int brivane_bitwriter_write_bit_0(brivane_bitwriter* bitwriter);
BRIVANE_API int brivane_bitwriter_write_bit_1(brivane_bitwriter* bitwriter);
BRIVANE_API int brivane_bitwriter_write_uint32(brivane_bitwriter* bitwriter, uint32_t value, uint32_t max);
BRIVANE_API int brivane_bitwriter_write_uint64(brivane_bitwriter* bitwriter, uint64_t value, uint64_t max);
BRIVANE_API int brivane_bitwriter_write_int32(brivane_bitwriter* bitwriter, int32_t value, int32_t min, int32_t max);
BRIVANE_API int brivane_bitwriter_write_int64(brivane_bitwriter* bitwriter, int64_t value, int64_t min, int64_t max);
/* The raw IEEE-754 bits: 32 and 64 bits. */
BRIVANE_API int brivane_bitwriter_write_float(brivane_bitwriter* bitwriter, float value);
BRIVANE_API int brivane_bitwriter_write_double(brivane_bitwriter* bitwriter, double value);
/* Reads count bits from the reader and writes them. */
BRIVANE_API int brivane_bitwriter_copy(brivane_bitwriter* bitwriter, brivane_bitreader* bitreader, uint64_t count);
/* Named scopes for the library's bit-stream profiler; they do nothing unless a profile is attached. */
BRIVANE_API int brivane_bitwriter_capture_is_active(const brivane_bitwriter* bitwriter);
BRIVANE_API void brivane_bitwriter_capture_scope_begin(brivane_bitwriter* bitwriter, const char* name);
BRIVANE_API void brivane_bitwriter_capture_scope_end(brivane_bitwriter* bitwriter);

BRIVANE_API brivane_bitreader* brivane_bitreader_create(void);
BRIVANE_API void brivane_bitreader_destroy(brivane_bitreader* bitreader);
BRIVANE_API void brivane_bitreader_init(brivane_bitreader* bitreader, const uint8_t* data, uint64_t size_bits);
BRIVANE_API uint64_t brivane_bitreader_tell(const brivane_bitreader* bitreader);
/* Moves the read position, at most to the end. */
BRIVANE_API void brivane_bitreader_seek(brivane_bitreader* bitreader, uint64_t position);
BRIVANE_API const uint8_t* brivane_bitreader_get_data(const brivane_bitreader* bitreader);
BRIVANE_API uint64_t brivane_bitreader_get_length(const brivane_bitreader* bitreader);
BRIVANE_API uint64_t brivane_bitreader_get_length_bytes(const brivane_bitreader* bitreader);
/* Every read leaves its destination untouched when it fails. */
BRIVANE_API int brivane_bitreader_read_bit(brivane_bitreader* bitreader, int* value);
BRIVANE_API int brivane_bitreader_read_uint32(brivane_bitreader* bitreader, uint32_t* value, uint32_t max);
BRIVANE_API int brivane_bitreader_read_uint64(brivane_bitreader* bitreader, uint64_t* value, uint64_t max);
BRIVANE_API int brivane_bitreader_read_int32(brivane_bitreader* bitreader, int32_t* value, int32_t min, int32_t max);
BRIVANE_API int brivane_bitreader_read_int64(brivane_bitreader* bitreader, int64_t* value, int64_t min, int64_t max);
BRIVANE_API int brivane_bitreader_read_float(brivane_bitreader* bitreader, float* value);
BRIVANE_API int brivane_bitreader_read_double(brivane_bitreader* bitreader, double* value);
/* Compares the next count bits of both readers; both advance by the bits compared, up to and
 * including the first 64-bit chunk that differs. */
BRIVANE_API int brivane_bitreader_equal(brivane_bitreader* bitreader1, brivane_bitreader* bitreader2, uint64_t count,
                                        int* equal);
/* Scopes checked against the writer's profile by the library's validator; they do nothing unless a
 * validator is attached. The capture and validation names are the same operations. */
BRIVANE_API int brivane_bitreader_capture_is_active(const brivane_bitreader* bitreader);
BRIVANE_API int brivane_bitreader_validation_is_active(const brivane_bitreader* bitreader);
BRIVANE_API void brivane_bitreader_capture_scope_begin(brivane_bitreader* bitreader, const char* name);
BRIVANE_API void brivane_bitreader_validation_scope_begin(brivane_bitreader* bitreader, const char* name);
BRIVANE_API void brivane_bitreader_capture_scope_end(brivane_bitreader* bitreader);
BRIVANE_API void brivane_bitreader_validation_scope_end(brivane_bitreader* bitreader);

/* ------------------------------------------------------------------------------------------------
 * Registry
 * ---------------------------------------------------------------------------------------------- */

/* ------------------------------------------------------------------------------------------------
 * Transports
 *
 * A transport moves whole packets between one server and its clients and reports clients arriving
 * and leaving. The game places a record of its functions in the shared configuration; `context` is
 * passed as the last argument of every function and is not owned by the record. An all-zero record
 * means no transport. The record is copied by value wherever it is stored.
 * ---------------------------------------------------------------------------------------------- */

typedef enum brivane_transport_event_type {
    BRIVANE_TRANSPORT_EVENT_TYPE_NONE = 0,
    BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED = 1,
    BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED = 2,
    BRIVANE_TRANSPORT_EVENT_TYPE_PACKET = 3
} brivane_transport_event_type;

/* What poll returns. A zero-filled event is the NONE event. `data` stays valid until the next poll
 * of the same transport. */
typedef struct brivane_transport_event {
    const uint8_t* data;
    uint64_t bytes;
    int32_t client_index;
    uint32_t type; /* brivane_transport_event_type */
} brivane_transport_event;

typedef struct brivane_transport {
    int32_t (*connect_to_server)(void* context);
    void (*disconnect_client)(int32_t client_index, void* context);
    void (*disconnect_from_server)(void* context);
    brivane_transport_event (*poll)(void* context);
    void (*send)(int32_t client_index, const uint8_t* data, uint64_t bytes, void* context);
    int32_t (*start_server)(void* context);
    void (*stop_server)(void* context);
    void* context;
} brivane_transport;

/* Loopback transport
 *
 * Two objects in one process that hand packets to each other through event queues in memory, for
 * local play and for a server and a client in one process. The client-role object is given its
 * peer with brivane_transport_loopback_set_endpoint before it connects; the connect tells the
 * server-role object who its client is, and succeeds only once that object's server role has been
 * started. Each object queues up to 1024 events and carries packets of up to `max_packet_size`
 * bytes, never fewer than the connection layer's largest datagram. The game owns both objects;
 * destroying one disconnects it and clears every endpoint that pointed at it. */

typedef struct brivane_transport_loopback brivane_transport_loopback;

/* NULL when memory runs out. */
BRIVANE_API brivane_transport_loopback* brivane_transport_loopback_create(uint64_t max_packet_size);
BRIVANE_API void brivane_transport_loopback_destroy(brivane_transport_loopback* transport);
/* Fills `transport_interface` with the loopback functions and `context` = transport; returns it. */
BRIVANE_API brivane_transport* brivane_transport_loopback_get_interface(brivane_transport* transport_interface,
                                                                        brivane_transport_loopback* transport);
/* Sets the peer (another loopback object or NULL); nothing else changes. */
BRIVANE_API void brivane_transport_loopback_set_endpoint(brivane_transport_loopback* transport,
                                                         brivane_transport_loopback* endpoint);

/* DTLS transport
 *
 * Connection-layer packets over UDP (IPv4 and IPv6), encrypted by DTLS 1.2 or later. One object
 * takes either role: as a client it connects to one server, as a server it admits up to 256
 * clients. Before any DTLS state is made for a client, a stateless hello exchange checks a cookie
 * bound to the client's address, an authentication token ("user ID|session ID|expiry|HMAC-SHA256",
 * signed with a 32-byte secret the server shares with whoever issues tokens) and the protocol ID.
 * The game owns the object: make it, configure it outside a role, put the record from
 * brivane_transport_dtls_get_interface in the shared configuration, and destroy it after the server
 * or client that uses it. Everything happens inside the record's functions, mostly in poll.
 * Insecure set-ups (no token secret, no session ID, no server certificate, no trusted certificate
 * on the client) still run and are logged as security warnings. Refusals are logged at ERROR; a NULL
 * transport makes every function here do nothing. Packets passed to send must leave room for DTLS:
 * about 1200 bytes is the most one datagram carries. */
typedef struct brivane_transport_dtls brivane_transport_dtls;

/* A new transport in no role, with a 5-second time-out; NULL if it cannot be allocated. */
BRIVANE_API brivane_transport_dtls* brivane_transport_dtls_create(void);
/* Ends either role (a connected peer is told), then frees everything the transport holds. */
BRIVANE_API void brivane_transport_dtls_destroy(brivane_transport_dtls* transport);
/* Fills `out` with the transport's functions and `context` = transport; returns `out`. */
BRIVANE_API brivane_transport* brivane_transport_dtls_get_interface(brivane_transport* out,
                                                                    brivane_transport_dtls* transport);

/* Client: the token to present, at most 255 characters. Allowed in any role. */
BRIVANE_API void brivane_transport_dtls_set_authentication_token(brivane_transport_dtls* transport, const char* token);
/* Client: a token made here from the user ID (at most 63 characters, no "|"), this transport's
 * session ID and secret, valid for `lifetime_seconds` from now. Allowed in any role. */
BRIVANE_API void brivane_transport_dtls_set_authentication_token_generated(brivane_transport_dtls* transport,
                                                                           const char* user_id,
                                                                           int32_t lifetime_seconds);
/* The 32-byte secret that signs tokens (server: checks them). Allowed in any role. */
BRIVANE_API void brivane_transport_dtls_set_authentication_token_secret(brivane_transport_dtls* transport,
                                                                        const uint8_t* secret, int32_t bytes);
/* PEM texts, either may be NULL. Server: its certificate and private key (without one, a
 * self-signed certificate is generated at start). Client: the certificate it trusts; the key is
 * not used. */
BRIVANE_API void brivane_transport_dtls_set_certificate(brivane_transport_dtls* transport,
                                                        const char* certificate_pem, const char* private_key_pem);
/* Client: the server's numeric IPv6 or IPv4 address and port. */
BRIVANE_API void brivane_transport_dtls_set_connection_address(brivane_transport_dtls* transport,
                                                               const char* address, uint16_t port);
/* Server: the UDP port of both sockets. */
BRIVANE_API void brivane_transport_dtls_set_listen_port(brivane_transport_dtls* transport, uint16_t port);
/* Both sides: a server admits only clients that give the same ID (see the shared configuration). */
BRIVANE_API void brivane_transport_dtls_set_protocol_id(brivane_transport_dtls* transport, uint64_t protocol_id);
/* Both sides: at most 63 characters; a server admits only tokens made for the same session. */
BRIVANE_API void brivane_transport_dtls_set_session_id(brivane_transport_dtls* transport, const char* session_id);
/* Seconds without traffic before a connection is dropped; zero or less turns time-outs off. */
BRIVANE_API void brivane_transport_dtls_set_timeout(brivane_transport_dtls* transport, int32_t seconds);

/* ------------------------------------------------------------------------------------------------
 * Shared configuration
 * ---------------------------------------------------------------------------------------------- */

/* ------------------------------------------------------------------------------------------------
 * Simulation
 * ---------------------------------------------------------------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* BRIVANE_H */
