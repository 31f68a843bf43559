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

/* Quantised encodings
 *
 * Encodings that trade precision for bits, for the game's entity, event and input callbacks. The
 * stream carries no parameters: read with exactly the parameters that were written.
 *
 * Compressed float or double: the sign, an exponent of exponent_bits (2 to 8 for floats, 2 to 11
 * for doubles) and a significand of significand_bits (1 to 23, 1 to 52), rounded to nearest with
 * ties away from zero; 1 + exponent_bits + significand_bits bits. There are no subnormal numbers
 * (they and magnitudes too small become signed zeros), magnitudes too large become the largest
 * finite one, infinities stay infinities and NaNs stay NaNs. With 5 and 10 bits the layout is that
 * of IEEE half precision: 1.0 is 0x3C00.
 *
 * Ranged float or double: the value in [min, max] as one of 2^k equal steps, k the fewest bits
 * whose steps are no coarser than precision; 0 bits when min = max. A precision of 0 (below the
 * smallest normal number) or one that asks for too many steps sends the raw 32 or 64 bits. A value
 * a little above max reads back as max.
 *
 * Quaternion: a unit quaternion as the index of its largest component (2 bits) and the other three
 * in bits_per_axis bits each (1 to 24, so that every step is exact in single precision); the
 * largest reads back as the root of what the others leave, never negative. A NaN component is
 * refused.
 *
 * Pooled string: the index of a string in a registered string pool, in the bits that the pool's
 * max_strings needs. Only writers and readers that the library sets up for its callbacks carry the
 * configuration this needs; others refuse with a log line. */
BRIVANE_API int brivane_bitwriter_write_float_compressed(brivane_bitwriter* bitwriter, float value,
                                                         uint32_t exponent_bits, uint32_t significand_bits);
BRIVANE_API int brivane_bitwriter_write_double_compressed(brivane_bitwriter* bitwriter, double value,
                                                          uint32_t exponent_bits, uint32_t significand_bits);
BRIVANE_API int brivane_bitreader_read_float_compressed(brivane_bitreader* bitreader, float* value,
                                                        uint32_t exponent_bits, uint32_t significand_bits);
BRIVANE_API int brivane_bitreader_read_double_compressed(brivane_bitreader* bitreader, double* value,
                                                         uint32_t exponent_bits, uint32_t significand_bits);
BRIVANE_API int brivane_bitwriter_write_float_range(brivane_bitwriter* bitwriter, float value, float min, float max,
                                                    float precision);
BRIVANE_API int brivane_bitwriter_write_double_range(brivane_bitwriter* bitwriter, double value, double min,
                                                     double max, double precision);
BRIVANE_API int brivane_bitreader_read_float_range(brivane_bitreader* bitreader, float* value, float min, float max,
                                                   float precision);
BRIVANE_API int brivane_bitreader_read_double_range(brivane_bitreader* bitreader, double* value, double min,
                                                    double max, double precision);
BRIVANE_API int brivane_bitwriter_write_quaternion(brivane_bitwriter* bitwriter, float x, float y, float z, float w,
                                                   uint32_t bits_per_axis);
BRIVANE_API int brivane_bitreader_read_quaternion(brivane_bitreader* bitreader, float* x, float* y, float* z,
                                                  float* w, uint32_t bits_per_axis);
BRIVANE_API int brivane_bitwriter_write_string_pooled(brivane_bitwriter* bitwriter, int32_t string_pool_index,
                                                      int32_t string_index);
BRIVANE_API int brivane_bitreader_read_string_pooled(brivane_bitreader* bitreader, int32_t string_pool_index,
                                                     int32_t* string_index);

/* ------------------------------------------------------------------------------------------------
 * Registry
 *
 * The game's declaration of what it replicates: entity types, event types, reliable message types,
 * scenes and string pools. Each kind is numbered from 0 in registration order, and those indices
 * travel on the wire, so server and clients must register the same things in the same order.
 * Entity, event and reliable message types are keyed by a 64-bit hash that the game computes;
 * scenes and string pools by the hash of their name. Registering the same name and hash again gives
 * the first index; a hash already taken by another name is refused (-1). Validating a shared
 * configuration or computing its protocol id finalizes the registry: every later registration is
 * refused. Names are copied. The game destroys the registry after every server and client that
 * uses it.
 * ---------------------------------------------------------------------------------------------- */

typedef struct brivane_registry brivane_registry;

typedef enum brivane_event_flags {
    /* During an instant replay the event is sent from the live simulation. */
    BRIVANE_EVENT_FLAGS_INSTANT_REPLAY_LIVE = 1,
    /* Kept by the server until every client has acknowledged a frame at or after its spawn. */
    BRIVANE_EVENT_FLAGS_RELIABLE = 2
} brivane_event_flags;

/* NULL when memory runs out. */
BRIVANE_API brivane_registry* brivane_registry_create(void);
BRIVANE_API void brivane_registry_destroy(brivane_registry* registry);
/* Each returns the index of the type, scene or pool, or -1 when refused (the reason is logged). */
BRIVANE_API int32_t brivane_registry_register_entity(brivane_registry* registry, const char* name, uint64_t hash);
/* flags: brivane_event_flags; a type registered again keeps the flags of its first registration. */
BRIVANE_API int32_t brivane_registry_register_event(brivane_registry* registry, const char* name, uint64_t hash,
                                                    uint32_t flags);
BRIVANE_API int32_t brivane_registry_register_reliable_message(brivane_registry* registry, const char* name,
                                                               uint64_t hash);
BRIVANE_API int32_t brivane_registry_register_scene(brivane_registry* registry, const char* name);
/* max_strings (at least 1) counts the empty string that every pool holds at index 0. */
BRIVANE_API int32_t brivane_registry_register_string_pool(brivane_registry* registry, const char* name,
                                                          int32_t max_strings);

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

/* The functions a transport provides; the connection layer calls them from the game's thread, inside
 * its own calls. One object may serve in one role at a time: the server role (start_server to
 * stop_server) or the client role (connect_to_server to disconnect_from_server); each start of a
 * role ends the other. `client_index` names a client slot of the server role, 0 up to the
 * transport's own limit; a client has only its server, and passes and receives 0. A NULL function
 * is skipped: a NULL poll reports nothing, a NULL connect_to_server fails the connect. */
typedef struct brivane_transport {
    /* Client role: begins connecting to the server the transport was configured with. Called when
     * the game's client connects, before its first poll. 1 when the attempt has begun (CONNECTED or
     * DISCONNECTED follows from poll), 0 when it could not begin (the reason is the transport's to
     * log). */
    int32_t (*connect_to_server)(void* context);
    /* Server role: ends the connection of one client, which is told where the transport can tell
     * it. No event follows for it. Called when the server drops a client, and for a CONNECTED
     * event the server cannot take (a slot beyond its limit). */
    void (*disconnect_client)(int32_t client_index, void* context);
    /* Client role: ends the connection (the server is told where the transport can tell it); no
     * event follows. Called when the game's client disconnects or after it saw DISCONNECTED. */
    void (*disconnect_from_server)(void* context);
    /* Both roles: does the transport's work and returns its next event, NONE when there is none.
     * The connection layer calls it once per update of the server or client, then again until it
     * returns NONE. A PACKET event's `data` (`bytes` bytes) belongs to the transport and stays valid
     * until the next poll; `client_index` is the sending slot (0 on a client). */
    brivane_transport_event (*poll)(void* context);
    /* Both roles: sends one packet of `bytes` bytes to a client slot (server) or to the server
     * (client; `client_index` 0). The data is copied or sent before the call returns and stays the
     * caller's. Packets are whole datagrams of the connection layer, at most its largest datagram
     * (1038 bytes); a packet to a slot that is not connected is dropped. Nothing is reported back. */
    void (*send)(int32_t client_index, const uint8_t* data, uint64_t bytes, void* context);
    /* Server role: begins serving. Called when the game's server starts, before its first poll; 1
     * when serving, 0 when it could not start (the connection layer carries on without clients
     * from this transport). */
    int32_t (*start_server)(void* context);
    /* Server role: stops serving. Called when the game's server stops; clients the transport still
     * holds are its own to end (the DTLS transport tells those connected). */
    void (*stop_server)(void* context);
    /* Passed as the last argument of every function above; not owned by the record. */
    void* context;
} brivane_transport;

/* Loopback transport
 *
 * Two objects in one process that hand packets to each other through event queues in memory, for
 * local play and for a server and a client in one process. The client-role object is given its
 * peer with brivane_transport_loopback_set_endpoint before it connects; the connect tells the
 * server-role object who its client is, and succeeds only once that object's server role has been
 * started. Each object queues up to 1024 events and carries packets of up to `max_packet_size`
 * bytes, never fewer than the connection layer's largest datagram (1038 bytes: a fragment of 1024
 * bytes behind its 5-byte fragment header and a packet header of at most 9). The game owns both objects;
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
 * about 1200 bytes is the most one datagram carries.
 *
 * Configure outside a role (the token setters may be called in any role), in this order: the
 * certificate, the token secret, the session ID and the protocol ID, then the token. A generated
 * token is made again at each connect from the secret and session ID set by then, so calling its
 * setter early does no harm; a token given as text must have been made for them. A set-up that was
 * asked for and failed (a certificate or key that did not parse or could not be kept, a token
 * refused) makes connect_to_server, or start_server, fail with an ERROR that names it, as does a
 * client without any token: a client never runs with less than it was given.
 *
 * Tokens are bearer credentials: the hello carries them in clear, and whoever holds one may connect
 * as its user until it expires, so give them a short life (seconds to minutes). A server takes a
 * token from the first address that presents it only, until it expires; a client therefore needs a
 * fresh token for each connect, which a generated token is. Under attack a server keeps its pace:
 * one poll reads a bounded number of datagrams for a bounded time, handles a bounded number of
 * hellos a second (the rest are dropped unread), drops datagrams larger than any of its own, and
 * frees a client slot whose handshake has not finished 2 seconds after its hello. Datagrams that
 * DTLS cannot authenticate are discarded and end no connection. Datagrams are read in batches: the
 * polls of one update (until NONE) read each socket until they find it empty once, so a datagram
 * arriving while the game handles that update's packets comes with the next update. */
typedef struct brivane_transport_dtls brivane_transport_dtls;

/* A new transport in no role, with a 5-second time-out; NULL if it cannot be allocated. */
BRIVANE_API brivane_transport_dtls* brivane_transport_dtls_create(void);
/* Ends either role (a connected peer is told), then frees everything the transport holds. */
BRIVANE_API void brivane_transport_dtls_destroy(brivane_transport_dtls* transport);
/* Fills `out` with the transport's functions and `context` = transport; returns `out`. */
BRIVANE_API brivane_transport* brivane_transport_dtls_get_interface(brivane_transport* out,
                                                                    brivane_transport_dtls* transport);

/* Client: the token to present, at most 255 characters, for one connect. Allowed in any role. */
BRIVANE_API void brivane_transport_dtls_set_authentication_token(brivane_transport_dtls* transport, const char* token);
/* Client: a token made here from the user ID (at most 63 characters, no "|"), this transport's
 * session ID and secret, valid for `lifetime_seconds` from the connect; made again, differently, at
 * each connect of this transport (reconnect with the same object: a new one made within the same
 * second would repeat the token). Allowed in any role. */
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

/* A client's view of its connection: connecting from the connect until the transport reports the
 * connection up, disconnected again when it ends or fails. */
typedef enum brivane_connection_state {
    BRIVANE_CONNECTION_STATE_DISCONNECTED = 0,
    BRIVANE_CONNECTION_STATE_CONNECTING = 1,
    BRIVANE_CONNECTION_STATE_CONNECTED = 2
} brivane_connection_state;

/* ------------------------------------------------------------------------------------------------
 * Shared configuration
 *
 * What a server and all its clients must hold alike: the game's callbacks, its user_data (passed as
 * the last argument of every callback), the registry, the transport and the limits and rates of the
 * game. Fill it with brivane_shared_configuration_get_default, then set at least every callback
 * marked required and the registry. Server and client creation validate it (which finalizes the
 * registry) and keep a copy; the registry, the callbacks, user_data and the transport's context are
 * used in place and must outlive them. Callbacks that return int32_t return nonzero for success and
 * 0 for failure. Peers prove that they agree through the protocol id.
 * ---------------------------------------------------------------------------------------------- */

typedef enum brivane_feature_flags {
    BRIVANE_FEATURE_FLAGS_COMMON_ENTITIES_CACHE = 1,
    BRIVANE_FEATURE_FLAGS_DELTA_CACHE = 2,
    BRIVANE_FEATURE_FLAGS_DORMANCY = 4,
    BRIVANE_FEATURE_FLAGS_ENTITY_HASHING = 8,
    BRIVANE_FEATURE_FLAGS_ACK_MASKS = 16
} brivane_feature_flags;

typedef enum brivane_debug_flags {
    BRIVANE_DEBUG_FLAGS_BOT_PACKET_GENERATION = 1,
    BRIVANE_DEBUG_FLAGS_SNAPSHOT_LOGGING = 2,
    BRIVANE_DEBUG_FLAGS_SERIALIZATION_VALIDATION = 4
} brivane_debug_flags;

/* Result of the entity delta callbacks. */
typedef enum brivane_delta_result {
    BRIVANE_DELTA_RESULT_FAILURE = 0,
    BRIVANE_DELTA_RESULT_UNCHANGED = 1,
    BRIVANE_DELTA_RESULT_CHANGED = 2
} brivane_delta_result;

/* The replicated world handed to simulate_frame_function (see the simulation section). */
struct brivane_simulation;

typedef struct brivane_shared_configuration {
    /* Required. A snapshot created an entity in this slot. */
    void (*entity_create_function)(int32_t entity_index, int32_t entity_type_index, void* user_data);
    /* Required. The entity in this slot ends. */
    void (*entity_destroy_function)(int32_t entity_index, void* user_data);
    /* Required. Sets the entity between two snapshot states, t from 0 (a) to 1 (b). */
    int32_t (*entity_interpolate_function)(int32_t entity_index, uint32_t serialization_flags_a,
                                           uint32_t serialization_flags_b, brivane_bitreader* bitreader_a,
                                           brivane_bitreader* bitreader_b, float t, void* user_data);
    /* Required. Reads the entity's state from a snapshot. */
    int32_t (*entity_read_function)(int32_t entity_index, uint32_t serialization_flags, brivane_bitreader* bitreader,
                                    void* user_data);
    /* Required. Rebuilds an entity's state (into bitwriter) from a delta against the base, or NULL. */
    brivane_delta_result (*entity_read_delta_function)(int32_t entity_type_index, uint32_t base_serialization_flags,
                                                       uint32_t serialization_flags, brivane_bitwriter* bitwriter,
                                                       brivane_bitreader* bitreader,
                                                       brivane_bitreader* base_bitreader, void* user_data);
    /* Required. Writes the entity's state into a snapshot. */
    int32_t (*entity_write_function)(int32_t entity_index, uint32_t serialization_flags, brivane_bitwriter* bitwriter,
                                     void* user_data);
    /* Required. Writes the state that bitreader holds as a delta against the base, or NULL. */
    brivane_delta_result (*entity_write_delta_function)(int32_t entity_type_index, uint32_t base_serialization_flags,
                                                        uint32_t serialization_flags, brivane_bitwriter* bitwriter,
                                                        brivane_bitreader* bitreader,
                                                        brivane_bitreader* base_bitreader, void* user_data);
    /* Required. A snapshot created an event in this slot. */
    void (*event_create_function)(int32_t event_index, int32_t event_type_index, void* user_data);
    /* Required. The event in this slot ends. */
    void (*event_destroy_function)(int32_t event_index, void* user_data);
    /* Required. Writes the 64-bit seed of the event's identity hash. */
    int32_t (*event_hash_function)(int32_t event_index, uint64_t* seed, void* user_data);
    /* Required. Reads an event from a snapshot. */
    int32_t (*event_read_function)(int32_t event_index, brivane_bitreader* bitreader, void* user_data);
    /* Required. Rebuilds an event (into bitwriter) from a delta against the base, or NULL. */
    int32_t (*event_read_delta_function)(int32_t event_type_index, brivane_bitwriter* bitwriter,
                                         brivane_bitreader* bitreader, brivane_bitreader* base_bitreader,
                                         void* user_data);
    /* Required. Writes an event into a snapshot. */
    int32_t (*event_write_function)(int32_t event_index, brivane_bitwriter* bitwriter, void* user_data);
    /* Required. Writes the event that bitreader holds as a delta against the base, or NULL. */
    int32_t (*event_write_delta_function)(int32_t event_type_index, brivane_bitwriter* bitwriter,
                                          brivane_bitreader* bitreader, brivane_bitreader* base_bitreader,
                                          void* user_data);
    /* Required. Reads exactly what input_write_function wrote, with the same base, and writes the
     * rebuilt input into the empty input_bitwriter. */
    int32_t (*input_read_function)(brivane_bitwriter* input_bitwriter, brivane_bitreader* bitreader,
                                   brivane_bitreader* base_input_bitreader, void* user_data);
    /* Required. Writes the input that input_bitreader holds, optionally against the base input. */
    int32_t (*input_write_function)(brivane_bitwriter* bitwriter, brivane_bitreader* input_bitreader,
                                    brivane_bitreader* base_input_bitreader, void* user_data);
    /* Optional. Compresses a payload before sending. peer_index is -1 on a client and the client
     * index on a server; *output_size holds the capacity of output on entry and the written size on
     * return. */
    int32_t (*packet_compress_function)(int32_t peer_index, const uint8_t* data, uint64_t size, uint8_t* output,
                                        uint64_t* output_size, void* user_data);
    /* Optional. Decompresses a received payload; arguments as for packet_compress_function. */
    int32_t (*packet_decompress_function)(int32_t peer_index, const uint8_t* data, uint64_t size, uint8_t* output,
                                          uint64_t* output_size, void* user_data);
    /* Required. Advances the game one frame. */
    void (*simulate_frame_function)(struct brivane_simulation* simulation, void* user_data);
    /* Optional. A snapshot was loaded or interpolated into the simulation. */
    void (*snapshot_loaded_function)(void* user_data);
    void* user_data;
    /* Required. */
    brivane_registry* registry;
    /* All zero means none. */
    brivane_transport transport;
    /* Seed of the protocol id. */
    uint64_t protocol_version;
    int32_t debug_flags; /* brivane_debug_flags, default 0 */
    /* How far back delta bases and inputs reach; at least 1, default 1500. */
    int32_t delta_compression_history_milliseconds;
    int32_t feature_flags; /* brivane_feature_flags, default 31 (all on) */
    /* Initial size of each input record's buffer; at least 0, default 0. */
    int32_t input_size_bytes;
    int32_t max_clients; /* 1 to 64 and at most max_players, default 16 */
    int32_t max_entities; /* at least 1, default 1000 */
    int32_t max_events; /* at least 0, default 1000 */
    int32_t max_lag_compensation_milliseconds; /* at least 0, default 200 */
    int32_t max_local_players; /* at least 1, default 8 */
    int32_t max_packet_size_bytes; /* at least 1, default 262144 */
    int32_t max_players; /* 1 to 64, default 16 */
    int32_t replay_chunk_seconds; /* at least 1, default 10 */
    int32_t saved_instant_replays; /* at least 0, default 1 */
    /* Bytes of each snapshot's data buffer; 0 to 268435455 (its bits fit 31 bits), default 4096. */
    int32_t snapshot_size_bytes;
    int32_t tick_rate; /* simulation frames per second; at least 1, default 60 */
    int32_t ticks_per_server_send; /* at least 1, default 1 */
    int32_t timeout_seconds; /* connection time-out, default 5 */
} brivane_shared_configuration;

/* Writes every field: NULL callbacks, user_data and registry, an all-zero transport, the defaults. */
BRIVANE_API void brivane_shared_configuration_get_default(brivane_shared_configuration* shared_configuration);
/* XXH64 seeded with protocol_version over the version string, the settings and the registry's
 * names and type hashes; finalizes the registry. Callbacks, user_data, transport, input_size_bytes
 * and timeout_seconds do not enter it. */
BRIVANE_API uint64_t brivane_shared_configuration_calculate_protocol_id(
    const brivane_shared_configuration* shared_configuration);

/* ------------------------------------------------------------------------------------------------
 * Simulation
 *
 * The replicated world of one server or client: fixed arrays of max_entities entity slots and
 * max_events event slots, each player's inputs, the scene and the string pools. The library keeps
 * only the bookkeeping of each slot; the state of an entity or event lives in the game, found by
 * slot index. The game receives the simulation in simulate_frame_function and uses these functions
 * from inside its callbacks: it spawns entities and events (no create callback runs for them: the
 * game makes its own state for the slot it gets back), destroys entities (entity_destroy_function
 * runs), flips teleport flags and reads inputs, owners, times, frame types and the scene. The
 * server or client owns the simulation; the game never frees it.
 * ---------------------------------------------------------------------------------------------- */

typedef struct brivane_simulation brivane_simulation;

/* Bits of an entity's flags; the same values travel in snapshots. */
typedef enum brivane_entity_flags {
    BRIVANE_ENTITY_FLAGS_DORMANT = 1,                   /* unchanged since the previous snapshot */
    BRIVANE_ENTITY_FLAGS_OWNER_INPUT_NOT_REQUIRED = 2,  /* predicting clients need not the owner's input */
    BRIVANE_ENTITY_FLAGS_INSTANT_REPLAY_LIVE = 4,       /* shown live during an instant replay */
    BRIVANE_ENTITY_FLAGS_NOT_LOADED = 8,                /* this peer holds no loaded simulated state */
    BRIVANE_ENTITY_FLAGS_TELEPORTED = 16                /* toggled by every spawn and teleport */
} brivane_entity_flags;

/* What the game's entity callbacks are told of the receiver. */
typedef enum brivane_serialization_flags {
    BRIVANE_SERIALIZATION_FLAGS_AUTHORITATIVE = 1,    /* the server serializes its own simulation */
    BRIVANE_SERIALIZATION_FLAGS_OWNER_LOCAL = 2,      /* the owner is one of the receiver's players */
    BRIVANE_SERIALIZATION_FLAGS_PREDICTED = 4,        /* the receiver predicts the entity */
    BRIVANE_SERIALIZATION_FLAGS_OWNER_SPECTATED = 8   /* the owner is spectated by the receiver */
} brivane_serialization_flags;

typedef enum brivane_frame_type {
    BRIVANE_FRAME_TYPE_AUTHORITATIVE = 0, /* a server frame */
    BRIVANE_FRAME_TYPE_PREDICTED = 1,     /* a client frame newer than every frame predicted before */
    BRIVANE_FRAME_TYPE_RESIMULATED = 2    /* a client frame simulated again after a rewind */
} brivane_frame_type;

/* The entity index, or -1 when refused (the reason is logged). owner: a player index, anything
 * else means none. */
BRIVANE_API int32_t brivane_simulation_spawn_entity(brivane_simulation* simulation, int32_t entity_type_index,
                                                    int32_t owner_player_index);
BRIVANE_API void brivane_simulation_destroy_entity(brivane_simulation* simulation, int32_t entity_index);
/* Receivers make the entity jump to its new state instead of blending into it. */
BRIVANE_API void brivane_simulation_entity_teleported(brivane_simulation* simulation, int32_t entity_index);
BRIVANE_API int32_t brivane_simulation_get_teleport_flag(brivane_simulation* simulation, int32_t entity_index);
BRIVANE_API int32_t brivane_simulation_get_entity_owner(brivane_simulation* simulation, int32_t entity_index);
/* 1 when this peer simulates the entity with loaded state. */
BRIVANE_API int32_t brivane_simulation_is_entity_simulated(brivane_simulation* simulation, int32_t entity_index);
/* 1 when this peer simulates the entity, loaded or not. */
BRIVANE_API int32_t brivane_simulation_does_entity_have_simulated_state(brivane_simulation* simulation,
                                                                        int32_t entity_index);
/* The time, in milliseconds of frames, at which this peer shows the entity; -1 for a free slot. */
BRIVANE_API int32_t brivane_simulation_get_entity_time_milliseconds(brivane_simulation* simulation,
                                                                    int32_t entity_index);
/* The event index, or -1 when refused. instigating_entity_index: the entity whose prediction the
 * event follows, -1 none. */
BRIVANE_API int32_t brivane_simulation_spawn_event(brivane_simulation* simulation, int32_t event_type_index,
                                                   int32_t instigating_entity_index);
BRIVANE_API brivane_frame_type brivane_simulation_get_frame_type(brivane_simulation* simulation);
BRIVANE_API int32_t brivane_simulation_get_scene(brivane_simulation* simulation);
/* A negative index means no scene. */
BRIVANE_API void brivane_simulation_set_scene(brivane_simulation* simulation, int32_t scene_index);
/* The player's input for the frame being simulated (and for the frame before), each call reading
 * from its start; NULL when there is none. */
BRIVANE_API brivane_bitreader* brivane_simulation_get_input(brivane_simulation* simulation, int32_t player_index);
BRIVANE_API brivane_bitreader* brivane_simulation_get_previous_input(brivane_simulation* simulation,
                                                                     int32_t player_index);
/* Frames from the input's frame to the frame being simulated; 0 when there is no input. */
BRIVANE_API int32_t brivane_simulation_get_input_age(brivane_simulation* simulation, int32_t player_index);
/* Pooled strings (see the registry): the index of a text in a pool, or -1; the text at an index
 * (an empty string for a bad pool, NULL for an index outside the pool), valid until the simulation
 * is reset; the number of strings of a pool, the empty string at index 0 included. */
BRIVANE_API int32_t brivane_simulation_find_string(brivane_simulation* simulation, int32_t string_pool_index,
                                                   const char* text);
BRIVANE_API const char* brivane_simulation_get_string(brivane_simulation* simulation, int32_t string_pool_index,
                                                      int32_t string_index);
BRIVANE_API int32_t brivane_simulation_get_string_count(brivane_simulation* simulation, int32_t string_pool_index);

/* ------------------------------------------------------------------------------------------------
 * Server
 *
 * One authoritative server: brivane_server_create (no networking yet), brivane_server_start
 * (opens max_clients client slots on the shared configuration's transport and on a loopback
 * transport of its own for a client in the same process), brivane_server_run once per game frame,
 * brivane_server_stop (disconnects everyone; the server may start again) and
 * brivane_server_destroy. brivane_server_run takes in the network, simulates whole frames at
 * tick_rate through simulate_frame_function and, on every ticks_per_server_send-th frame, sends
 * each client the world as it may see it, delta-compressed against what the client acknowledged.
 * The server copies both configurations at creation; callbacks receive the server configuration's
 * user_data last and run only inside the server's own functions.
 *
 * Clients occupy client slots (0 to max_clients - 1); the players they join occupy player slots
 * (0 to max_players - 1), as do bots. Entities and events reach the players whose bit is set in
 * their send mask (all players by default); the players in an entity's prediction mask simulate it
 * ahead on their clients.
 * ---------------------------------------------------------------------------------------------- */

typedef struct brivane_server brivane_server;

/* A server's view of a client slot. */
typedef enum brivane_client_connection_status {
    BRIVANE_CLIENT_CONNECTION_STATUS_DISCONNECTED = 0,
    BRIVANE_CLIENT_CONNECTION_STATUS_CONNECTED = 1
} brivane_client_connection_status;

/* The answer to a player join request; 1 to 65535 are the game's own error codes
 * (brivane_server_complete_player_join). */
typedef enum brivane_player_join_result {
    BRIVANE_PLAYER_JOIN_RESULT_SUCCESS = 0,
    BRIVANE_PLAYER_JOIN_RESULT_MAXIMUM_PLAYERS = -1,
    BRIVANE_PLAYER_JOIN_RESULT_ALREADY_PENDING = -2
} brivane_player_join_result;

/* What an entity shows during a client's instant replay. */
typedef enum brivane_instant_replay_behavior {
    BRIVANE_INSTANT_REPLAY_BEHAVIOR_RECORDED = 0, /* the recorded past */
    BRIVANE_INSTANT_REPLAY_BEHAVIOR_LIVE = 1      /* the live world */
} brivane_instant_replay_behavior;

/* A chunk of a recorded replay. The server hands each finished chunk to
 * replay_chunk_written_function (its bytes are valid only during that call: copy what you keep);
 * a client playing a replay back asks for chunks by index through replay_chunk_request_function,
 * and uses the bytes in place until it asks for the next chunk. Chunks of one replay are numbered
 * from 0; each can be read on its own from its first record. Times are the replay's simulation
 * milliseconds. */
typedef struct brivane_replay_chunk {
    const uint8_t* data;
    uint64_t size;                   /* bytes */
    int32_t chunk_index;             /* -1: no chunk */
    int32_t start_time_milliseconds; /* time of the chunk's first record */
    int32_t end_time_milliseconds;   /* time of the chunk's last record */
} brivane_replay_chunk;

typedef struct brivane_server_configuration {
    /* A client slot became connected. */
    void (*client_connected_function)(int32_t client_index, void* user_data);
    /* A client slot disconnected, after its players were removed. */
    void (*client_disconnected_function)(int32_t client_index, void* user_data);
    /* Writes a bot's input for the frame being simulated; 0 is a failure, which stops the server. */
    int32_t (*bot_input_sample_function)(brivane_bitwriter* bitwriter, int32_t player_index, void* user_data);
    /* A join request arrived, with the client's payload in the reader; 0 marks it malformed (the
     * client is disconnected). Answer later with brivane_server_complete_player_join. Without this
     * callback every request is accepted at once. */
    int32_t (*player_join_requested_function)(int32_t client_index, int32_t local_player_index,
                                              brivane_bitreader* bitreader, void* user_data);
    /* A join completed: the player slot is now the client's local player. */
    void (*player_joined_function)(int32_t player_index, void* user_data);
    /* A player slot was freed. */
    void (*player_left_function)(int32_t player_index, void* user_data);
    /* A raw packet arrived (bytes valid for the call); 0 marks it malformed. */
    int32_t (*raw_packet_received_function)(int32_t client_index, const uint8_t* data, uint64_t size,
                                            void* user_data);
    /* A reliable message of a registered type arrived from a player; 0 marks it malformed. */
    int32_t (*reliable_message_received_function)(int32_t player_index, int32_t message_type,
                                                  brivane_bitreader* bitreader, void* user_data);
    /* A finished replay chunk. */
    void (*replay_chunk_written_function)(const brivane_replay_chunk* chunk, void* user_data);
    void* user_data;
    /* Seconds of history kept for instant replays; at least 0, default 10. */
    int32_t instant_replay_max_seconds;
    /* Most distinct delta bases per send; 0 means no limit; at least 0, default 3. */
    int32_t max_unique_deltas_per_send;
    /* Age after which a large baseline-relative update makes a new baseline; negative turns that
     * off; default 10. */
    int32_t baseline_refresh_seconds;
    /* Replay writing is on from creation when exactly 1 (the default). */
    int32_t write_replay_on_start;
} brivane_server_configuration;

/* NULL callbacks and user_data, the defaults above. */
BRIVANE_API void brivane_server_configuration_get_default(brivane_server_configuration* server_configuration);
/* Validates both configurations (logging the first reason for a refusal) and allocates everything
 * the server will need; NULL when refused or when memory runs out. */
BRIVANE_API brivane_server* brivane_server_create(const brivane_shared_configuration* shared_configuration,
                                                  const brivane_server_configuration* server_configuration);
/* Not from inside one of the server's own callbacks (refused there). */
BRIVANE_API void brivane_server_destroy(brivane_server* server);
/* Starting a started server does nothing. A transport that fails to start logs its reason; the
 * server still counts as started. */
BRIVANE_API void brivane_server_start(brivane_server* server);
/* Called from a callback inside brivane_server_run, the stop happens as soon as that callback
 * returns. */
BRIVANE_API void brivane_server_stop(brivane_server* server);
BRIVANE_API int32_t brivane_server_started(brivane_server* server);
/* delta_seconds: real time since the previous call; a negative, NaN or infinite one counts as 0.
 * At most ten frames run per call. */
BRIVANE_API void brivane_server_run(brivane_server* server, float delta_seconds);
/* While loading, no game code runs, join requests and reliable messages wait, and clients keep
 * the last world; leaving loading sends every client a new full baseline. */
BRIVANE_API void brivane_server_set_loading(brivane_server* server, int32_t loading);
BRIVANE_API int32_t brivane_server_is_loading(brivane_server* server);
/* Every client receives a new full baseline on the next send frame. */
BRIVANE_API void brivane_server_force_new_baseline(brivane_server* server);
BRIVANE_API void brivane_server_disconnect_client(brivane_server* server, int32_t client_index);
BRIVANE_API int32_t brivane_server_is_client_connected(brivane_server* server, int32_t client_index);
/* The loading flag of the client's last update. */
BRIVANE_API int32_t brivane_server_is_client_loading(brivane_server* server, int32_t client_index);
/* Answers a pending join request: error_code 0 accepts (the lowest free player slot is taken),
 * anything else refuses with that code. */
BRIVANE_API void brivane_server_complete_player_join(brivane_server* server, int32_t client_index,
                                                     int32_t local_player_index, uint16_t error_code);
/* A reliable message of a registered type, at most 8192 bytes, to a joined player. 1 sent. */
BRIVANE_API int32_t brivane_server_send_reliable_message(brivane_server* server, int32_t player_index,
                                                         uint32_t message_type, const uint8_t* data,
                                                         uint64_t size);
/* Unreliable bytes, at most 8192, to a client slot. 1 sent, or nothing to do (slot not connected). */
BRIVANE_API int32_t brivane_server_send_raw_packet(brivane_server* server, int32_t client_index,
                                                   const uint8_t* data, uint64_t size);
/* The world the server simulates; the game may spawn into it outside simulate_frame_function. */
BRIVANE_API brivane_simulation* brivane_server_get_simulation(brivane_server* server);
/* The simulation's frame in milliseconds. */
BRIVANE_API int32_t brivane_server_get_time_milliseconds(brivane_server* server);

/* Players and bots. A bot is a player slot without a client whose input bot_input_sample_function
 * writes. -1 when no slot is free. Removing a player frees its slot (player_left_function runs). */
BRIVANE_API int32_t brivane_server_add_bot(brivane_server* server);
BRIVANE_API void brivane_server_remove_player(brivane_server* server, int32_t player_index);
/* Deprecated: use brivane_server_remove_player. */
BRIVANE_API void brivane_server_remove_bot(brivane_server* server, int32_t player_index);
BRIVANE_API int32_t brivane_server_is_bot(brivane_server* server, int32_t player_index);
/* The client slot of a player (-1 none) and the player of a client's local player (-1 none). */
BRIVANE_API int32_t brivane_server_get_client_index(brivane_server* server, int32_t player_index);
BRIVANE_API int32_t brivane_server_get_player_index(brivane_server* server, int32_t client_index,
                                                    int32_t local_player_index);
/* The players of the client's local players. */
BRIVANE_API void brivane_server_get_local_player_mask(brivane_server* server, int32_t client_index,
                                                      brivane_player_mask* player_mask);
/* The player whose view a player's snapshots show (a player spectates itself after joining). */
BRIVANE_API void brivane_server_set_spectated_player(brivane_server* server, int32_t player_index,
                                                     int32_t spectated_player_index);
BRIVANE_API int32_t brivane_server_get_spectated_player(brivane_server* server, int32_t player_index);
/* The time of the world the player saw when it made its current input, in milliseconds; the
 * simulation's time when it has none. */
BRIVANE_API int32_t brivane_server_get_player_interpolation_time(brivane_server* server, int32_t player_index);
/* The client's round-trip time in seconds; 0 when it is not connected. */
BRIVANE_API float brivane_server_get_packet_latency(brivane_server* server, int32_t client_index);

/* Routing: which players receive an entity or event (its send mask), which players' clients
 * predict an entity (its prediction mask), and an entity's owner, instant-replay behaviour and
 * whether predicting it needs its owner's input. */
BRIVANE_API void brivane_server_send_entity_to_all_players(brivane_server* server, int32_t entity_index);
BRIVANE_API void brivane_server_send_entity_to_no_players(brivane_server* server, int32_t entity_index);
BRIVANE_API void brivane_server_send_entity_to_player(brivane_server* server, int32_t entity_index,
                                                      int32_t player_index, int32_t send);
BRIVANE_API void brivane_server_send_event_to_all_players(brivane_server* server, int32_t event_index);
BRIVANE_API void brivane_server_send_event_to_no_players(brivane_server* server, int32_t event_index);
BRIVANE_API void brivane_server_send_event_to_player(brivane_server* server, int32_t event_index,
                                                     int32_t player_index, int32_t send);
BRIVANE_API void brivane_server_send_event_to_same_as_entity(brivane_server* server, int32_t event_index,
                                                             int32_t entity_index);
BRIVANE_API void brivane_server_set_entity_predicted_for_all_players(brivane_server* server, int32_t entity_index,
                                                                     int32_t predicted);
BRIVANE_API void brivane_server_set_entity_predicted_for_player(brivane_server* server, int32_t entity_index,
                                                                int32_t player_index, int32_t predicted);
BRIVANE_API void brivane_server_set_entity_owner(brivane_server* server, int32_t entity_index,
                                                 int32_t player_index);
/* behavior: a brivane_instant_replay_behavior; any value but LIVE means RECORDED. */
BRIVANE_API void brivane_server_set_entity_instant_replay_behavior(brivane_server* server, int32_t entity_index,
                                                                   int32_t behavior);
BRIVANE_API void brivane_server_set_entity_requires_owner_input(brivane_server* server, int32_t entity_index,
                                                                int32_t requires_owner_input);
/* Adds a text to a string pool (or finds it): its index, or -1. Register strings before the first
 * baseline: later ones travel in every update until the next baseline. */
BRIVANE_API int32_t brivane_server_register_string(brivane_server* server, int32_t string_pool_index,
                                                   const char* text);

/* Instant replays: a client is shown a stretch of the recent past in place of the live world,
 * from the server's history (the last instant_replay_max_seconds) or from a saved slot (one of
 * saved_instant_replays) into which a stretch was copied earlier. Times are the server's
 * simulation milliseconds (brivane_server_get_time_milliseconds). spectated_player_index -1 keeps
 * each local player's own view; context_entity_index (-1 none) is sent to the client whatever
 * its send mask. Refusals are logged. */
BRIVANE_API void brivane_server_instant_replay_save(brivane_server* server, int32_t saved_instant_replay_slot_index,
                                                    int32_t start_time, int32_t end_time);
BRIVANE_API void brivane_server_instant_replay_start(brivane_server* server, int32_t client_index,
                                                     int32_t spectated_player_index, int32_t context_entity_index,
                                                     int32_t start_time, int32_t end_time);
BRIVANE_API void brivane_server_instant_replay_start_saved(brivane_server* server,
                                                           int32_t saved_instant_replay_slot_index,
                                                           int32_t client_index, int32_t spectated_player_index,
                                                           int32_t context_entity_index);
BRIVANE_API void brivane_server_instant_replay_stop(brivane_server* server, int32_t client_index);
BRIVANE_API int32_t brivane_server_instant_replay_is_playing(brivane_server* server, int32_t client_index);

/* Lag compensation: moves the entities that the player's client was interpolating back to where
 * that client showed them when it made the player's current input (at most
 * max_lag_compensation_milliseconds back, never ahead of the present), optionally only the listed
 * entities; the entities the client predicts stay. A max_lag_compensation_milliseconds of 0 turns
 * lag compensation off: begin then moves nothing and end does nothing. Pair every begin with an
 * end, inside the frame; a begin that is refused or fails leaves the world as it was. */
BRIVANE_API void brivane_server_rewind_begin(brivane_server* server, int32_t player_index,
                                             const int32_t* entity_indices, int32_t entity_count);
BRIVANE_API void brivane_server_rewind_end(brivane_server* server);

/* Replay writing: the simulated world, one record per send frame, handed to the game in chunks
 * of replay_chunk_seconds. Stopping hands over the chunk being written; starting again begins a
 * new replay at chunk 0. A failure to write (logged) hands over what was written and turns
 * writing off until it is started again; the game goes on. */
BRIVANE_API void brivane_server_replay_write_start(brivane_server* server);
BRIVANE_API void brivane_server_replay_write_stop(brivane_server* server);

/* Packet capture: every update written while a capture is open goes to a Trace Event file (open
 * it in a trace viewer), one track per client slot, each update a box as long as its size in bits
 * with its parts nested inside. The file at path is replaced; a NULL or empty path, a file that
 * cannot be opened and a failed write are logged at ERROR. Starting while a capture is open
 * finishes that one first. Refused while serialization validation is on. Stopping the server
 * closes the capture. */
BRIVANE_API void brivane_server_capture_start(brivane_server* server, const char* path);
BRIVANE_API void brivane_server_capture_stop(brivane_server* server);

/* ------------------------------------------------------------------------------------------------
 * Client
 *
 * One connection to a server, or the playback of a recorded replay. brivane_client_create (the
 * client is DISCONNECTED), brivane_client_connect (through the shared configuration's transport)
 * or brivane_client_connect_loopback (to a started server in this process), then every render
 * frame brivane_client_run_input followed by brivane_client_run_simulation; brivane_client_disconnect;
 * brivane_client_destroy. Once CONNECTED the game joins its local players
 * (brivane_client_request_player_join). The client samples its players' inputs ahead of the server,
 * shows the remote world interpolated a little in the past, and predicts what its players simulate
 * by re-simulating from the newest server snapshot every frame. Any failure inside a frame logs its
 * reason, disconnects and resets the client: the game then sees DISCONNECTED and connects and
 * joins again. Callbacks receive the client configuration's user_data last.
 * ---------------------------------------------------------------------------------------------- */

typedef struct brivane_client brivane_client;

typedef struct brivane_client_configuration {
    /* Required. An event announced as predicted was not confirmed by the server; it is destroyed
     * right after the call. */
    void (*event_canceled_function)(int32_t event_index, void* user_data);
    /* Required. The server confirmed an event. */
    void (*event_confirmed_function)(int32_t event_index, void* user_data);
    /* Required. A predicted event reached the frame the game shows. */
    void (*event_predicted_function)(int32_t event_index, void* user_data);
    /* Required. Writes a local player's input for the frame being sampled; 0 is a failure, which
     * disconnects. */
    int32_t (*input_sample_function)(brivane_bitwriter* bitwriter, int32_t local_player_index, void* user_data);
    /* The outcome of a join request: player_index is -1 unless result is 0 (brivane_player_join_result,
     * or the server game's error code). */
    void (*player_join_result_function)(int32_t local_player_index, int32_t player_index, int32_t result,
                                        void* user_data);
    /* A raw packet arrived (bytes valid for the call); 0 marks it malformed (disconnects). */
    int32_t (*raw_packet_received_function)(const uint8_t* data, uint64_t size, void* user_data);
    /* A reliable message for a joined local player; 0 marks it malformed (disconnects). */
    int32_t (*reliable_message_received_function)(int32_t local_player_index, int32_t message_type,
                                                  brivane_bitreader* bitreader, void* user_data);
    /* Replay playback: fill in data, size and the two times of the chunk whose chunk_index is set,
     * or leave the record empty when there is no such chunk. */
    void (*replay_chunk_request_function)(brivane_replay_chunk* chunk, void* user_data);
    /* Once per prediction pass, on its newest frame. */
    void (*predicted_frame_function)(float delta_seconds, void* user_data);
    /* A prediction pass reached again the frame of the last predicted_frame_function call. */
    void (*predicted_frame_rewind_function)(void* user_data);
    void* user_data;
    /* Silence after which the connection counts as interrupted; below 1 turns that off; default 500. */
    int32_t connection_interrupted_timeout_milliseconds;
    /* Bounds of the input lead covered by input delay before prediction starts; defaults 0 and 50. */
    int32_t min_input_delay_before_prediction_milliseconds;
    int32_t max_input_delay_before_prediction_milliseconds;
    /* Updates that carry one input at most; at least 1, default 3. */
    int32_t max_input_transmissions;
    /* Most time the client predicts ahead; at least 0, default 100. */
    int32_t max_predicted_milliseconds;
    /* Exactly 1 turns on the network simulator (brivane_client_set_packet_latency and others). */
    int32_t network_simulation_enabled;
} brivane_client_configuration;

BRIVANE_API void brivane_client_configuration_get_default(brivane_client_configuration* client_configuration);
/* Validates both configurations (logging the first reason for a refusal); NULL when refused or
 * when memory runs out. */
BRIVANE_API brivane_client* brivane_client_create(const brivane_shared_configuration* shared_configuration,
                                                  const brivane_client_configuration* client_configuration);
BRIVANE_API void brivane_client_destroy(brivane_client* client);
BRIVANE_API void brivane_client_connect(brivane_client* client);
BRIVANE_API void brivane_client_connect_loopback(brivane_client* client, brivane_server* server);
BRIVANE_API void brivane_client_disconnect(brivane_client* client);
BRIVANE_API brivane_connection_state brivane_client_get_connection_state(brivane_client* client);
/* 1 while nothing arrived from the server for connection_interrupted_timeout_milliseconds (never
 * on a loopback connection or before the first snapshot). */
BRIVANE_API int32_t brivane_client_is_connection_interrupted(brivane_client* client);
BRIVANE_API int32_t brivane_client_is_loopback(brivane_client* client);
/* Each render frame, in this order. delta_seconds: real time since the previous frame. */
BRIVANE_API void brivane_client_run_input(brivane_client* client, float delta_seconds);
BRIVANE_API void brivane_client_run_simulation(brivane_client* client);
/* Asks to join a player for the first free local player slot, with an optional payload for the
 * server game (at most 8192 bytes): that slot's index, or -1. The answer arrives through
 * player_join_result_function. */
BRIVANE_API int32_t brivane_client_request_player_join(brivane_client* client, const uint8_t* data, uint64_t size);
/* While loading, no world is shown or predicted and join answers and reliable messages wait. */
BRIVANE_API void brivane_client_set_loading(brivane_client* client, int32_t loading);
BRIVANE_API int32_t brivane_client_is_loading(brivane_client* client);
/* The scene the game has loaded (-1 none). When the server's scene differs, the simulation takes
 * the server's scene (brivane_simulation_get_scene) and nothing is shown until the game has
 * loaded it and reported it here. */
BRIVANE_API void brivane_client_set_scene(brivane_client* client, int32_t scene_index);
BRIVANE_API int32_t brivane_client_get_scene(brivane_client* client);
/* A reliable message of a registered type, at most 8192 bytes, from a joined local player. */
BRIVANE_API int32_t brivane_client_send_reliable_message(brivane_client* client, int32_t local_player_index,
                                                         int32_t message_type, const uint8_t* data, uint64_t size);
/* Unreliable bytes, at most 8192; 1 sent, or nothing to do while not connected. */
BRIVANE_API int32_t brivane_client_send_raw_packet(brivane_client* client, const uint8_t* data, uint64_t size);
BRIVANE_API brivane_simulation* brivane_client_get_simulation(brivane_client* client);
/* The player of a local player (-1 none), the local player of a player (-1 none), and the player
 * that a local player's player spectates (-1 none). */
BRIVANE_API int32_t brivane_client_get_player(brivane_client* client, int32_t local_player_index);
BRIVANE_API int32_t brivane_client_get_local_player_index(brivane_client* client, int32_t player_index);
BRIVANE_API int32_t brivane_client_get_spectated_player(brivane_client* client, int32_t local_player_index);

/* Statistics. Round trips in seconds over the last 100 samples. */
BRIVANE_API float brivane_client_get_packet_latency(brivane_client* client);
BRIVANE_API float brivane_client_get_packet_jitter(brivane_client* client);
/* Worst round trip minus the mean. */
BRIVANE_API float brivane_client_get_jitter_buffer(brivane_client* client);
/* Fraction of packets lost, 0 to 1. */
BRIVANE_API float brivane_client_get_packet_loss(brivane_client* client);
BRIVANE_API float brivane_client_get_kbps_sent(brivane_client* client);
BRIVANE_API float brivane_client_get_kbps_received(brivane_client* client);
/* Input frames the server held beyond its frame at its newest update. */
BRIVANE_API int32_t brivane_client_get_buffered_remote_inputs(brivane_client* client);
/* Frames of input delay: sampling runs this far ahead of prediction. */
BRIVANE_API int32_t brivane_client_get_input_delay_frames(brivane_client* client);
/* Frames predicted beyond the newest server snapshot. */
BRIVANE_API int32_t brivane_client_get_predicted_frames(brivane_client* client);
/* Where the remote world is shown relative to the newest snapshot, in milliseconds (negative:
 * behind it). */
BRIVANE_API int32_t brivane_client_get_interpolation_offset_ms(brivane_client* client);
BRIVANE_API float brivane_client_get_simulation_time_scale(brivane_client* client);
/* Instant replays the server streams to this client. */
BRIVANE_API int32_t brivane_client_instant_replay_is_playing(brivane_client* client);
BRIVANE_API int32_t brivane_client_instant_replay_get_playing_slot_index(brivane_client* client);
BRIVANE_API int32_t brivane_client_instant_replay_get_context_entity_index(brivane_client* client);
/* Render state interpolated between the two newest predicted frames (1, the default) or taken
 * from the newest (0). */
BRIVANE_API void brivane_client_set_render_interpolation(brivane_client* client, int32_t enabled);
BRIVANE_API int32_t brivane_client_is_render_interpolation_enabled(brivane_client* client);
/* The network simulator of the current connection (network_simulation_enabled 1): latency and
 * jitter in seconds, loss as a fraction. Each connection starts without any. A negative or NaN
 * value counts as 0 and a loss above 1 as 1, with a warning. */
BRIVANE_API void brivane_client_set_packet_latency(brivane_client* client, float seconds);
BRIVANE_API void brivane_client_set_packet_jitter(brivane_client* client, float seconds);
BRIVANE_API void brivane_client_set_packet_loss(brivane_client* client, float fraction);

/* Replay playback, in place of a connection: the client asks the game for chunks and shows the
 * recorded world; seeking and choosing whose view to reproduce take effect on the next frame.
 *
 * play: from a DISCONNECTED client (a connected one is disconnected first); the client becomes
 * CONNECTED and each brivane_client_run_input / brivane_client_run_simulation pair plays a frame,
 * with nothing sent or received. A chunk's data is used in place until the client asks for the next
 * chunk. When the game has no next chunk (or answers with another index) the replay has ended: the
 * last moment stays shown and playback stays on, the client asking again each frame. A chunk that
 * cannot be played (its records do not read, it holds 2^28 bytes or more, or it starts before the
 * record it follows) stops playback with an ERROR and disconnects the client. Playback ends with
 * brivane_client_disconnect.
 * seek: to the moment shown at time_milliseconds of the replay, rebuilt from the start of the chunk
 * that holds it (a time before the replay lands on its first record, one in a gap between chunks on
 * the first record after it). While the game does not hold that chunk the seek waits, the world
 * standing still. Nothing while no replay plays.
 * set_spectated_player: the player whose own, lagged view of its entities is reproduced; -1 (or any
 * index outside the players) for none. It seeks to the moment shown. */
BRIVANE_API void brivane_client_replay_play(brivane_client* client, const brivane_replay_chunk* first_chunk);
BRIVANE_API int32_t brivane_client_replay_is_playing(brivane_client* client);
BRIVANE_API void brivane_client_replay_seek(brivane_client* client, int32_t time_milliseconds);
BRIVANE_API void brivane_client_replay_set_spectated_player(brivane_client* client, int32_t player_index);
BRIVANE_API int32_t brivane_client_replay_get_spectated_player(brivane_client* client);

#ifdef __cplusplus
}
#endif

#endif /* BRIVANE_H */
