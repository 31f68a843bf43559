// UDP sockets and socket addresses: the part of the platform layer the DTLS transport runs on.
// One implementation per platform under platforms/; nothing in src/ calls the system directly.
#ifndef BRIVANE_PLATFORM_SOCKET_H
#define BRIVANE_PLATFORM_SOCKET_H

#include <stdint.h>

// The storage of one socket address: the system's largest socket address, zero beyond the part the
// address uses. Cookies hash all of it, so every address is built or received into zeroed storage.
constexpr uint32_t BRIVANE_PLATFORM_ADDRESS_SIZE = 128;

struct brivane_platform_address {
    alignas(8) uint8_t storage[BRIVANE_PLATFORM_ADDRESS_SIZE];
};

enum brivane_platform_address_family : uint32_t {
    BRIVANE_PLATFORM_ADDRESS_FAMILY_NONE = 0,
    BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4 = 1,
    BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV6 = 2,
};

typedef int64_t brivane_platform_socket;
constexpr brivane_platform_socket BRIVANE_PLATFORM_INVALID_SOCKET = -1;

// What one receive found.
enum brivane_platform_receive_result : uint32_t {
    BRIVANE_PLATFORM_RECEIVE_DATAGRAM = 0,     // a datagram (possibly empty) is in the buffer
    BRIVANE_PLATFORM_RECEIVE_NOTHING = 1,      // the socket is empty
    BRIVANE_PLATFORM_RECEIVE_RESET = 2,        // the system reported an earlier datagram unreachable
    BRIVANE_PLATFORM_RECEIVE_ERROR = 3,        // any other failure
    BRIVANE_PLATFORM_RECEIVE_TOO_LARGE = 4,    // a datagram longer than the buffer, taken and discarded
};

// Starts the system's socket layer where it has one; nothing to do on most systems.
void brivane_platform_socket_layer_start();

// Family of an address, NONE for a cleared or unknown one.
uint32_t brivane_platform_address_family(const brivane_platform_address* address);
// Clears the address and sets the family's any-address with the port (host order).
void brivane_platform_address_set_any(brivane_platform_address* address, uint32_t family, uint16_t port);
// Clears the address, then parses the text as IPv6 and, failing that, as IPv4; 1 on success, with
// the port (host order) set. On failure the address stays cleared.
int brivane_platform_address_parse(brivane_platform_address* address, const char* text, uint16_t port);
// 1 when both have the same family, host address and port (IPv6 flow and scope are not compared),
// 0 when they differ, -1 when either family is neither IPv4 nor IPv6.
int brivane_platform_address_compare(const brivane_platform_address* a, const brivane_platform_address* b);
// The port in host order, 0 for an unknown family.
uint16_t brivane_platform_address_port(const brivane_platform_address* address);
// A hash of what compare looks at (family, host address, port): addresses that compare equal hash
// alike. Not keyed: for tables whose entries the network cannot add at will.
uint64_t brivane_platform_address_hash(const brivane_platform_address* address);

// A UDP socket of the family, closed on exec; INVALID on failure. The error code is left for
// brivane_platform_socket_last_error.
brivane_platform_socket brivane_platform_socket_open(uint32_t family);
int brivane_platform_socket_set_ipv6_only(brivane_platform_socket socket);
int brivane_platform_socket_set_non_blocking(brivane_platform_socket socket);
// Asks for a receive queue of `bytes`; the system may give less (up to its own limit). 0 on failure.
int brivane_platform_socket_set_receive_buffer(brivane_platform_socket socket, uint32_t bytes);
int brivane_platform_socket_bind(brivane_platform_socket socket, const brivane_platform_address* address);
void brivane_platform_socket_close(brivane_platform_socket socket);
// The port the socket is bound to (host order), 0 when it cannot be read.
uint16_t brivane_platform_socket_local_port(brivane_platform_socket socket);
// The system's code for the last failed socket call of this thread.
int brivane_platform_socket_last_error();

// Receives one datagram into buffer: `from` is zeroed and then filled by the system; `size` is the
// datagram's length. A datagram longer than `capacity` is taken off the socket and reported as
// TOO_LARGE with `size` its real length. Interrupted calls are retried. `error_code` is set for ERROR.
uint32_t brivane_platform_socket_receive(brivane_platform_socket socket, brivane_platform_address* from,
                                         uint8_t* buffer, uint32_t capacity, uint32_t* size, int* error_code);
// Sends one datagram; returns the bytes sent, or -1 with `error_code` set. Interrupted calls are
// retried.
int64_t brivane_platform_socket_send(brivane_platform_socket socket, const brivane_platform_address* to,
                                     const uint8_t* data, uint32_t size, int* error_code);

// Batches: many datagrams through one call where the system has one, each with the outcome a
// single call would have had.

// The most datagrams one batch call takes.
constexpr uint32_t BRIVANE_PLATFORM_BATCH_MAX = 32;

// One datagram of a batch receive: the caller points `data` at `capacity` bytes; the call fills
// `from` (zeroed storage, as for a single receive), `size` (the datagram's real length) and `result`
// (DATAGRAM, or TOO_LARGE for a datagram longer than `capacity`, taken off the socket and discarded).
struct brivane_platform_received {
    brivane_platform_address from;
    uint8_t* data;
    uint32_t capacity;
    uint32_t size;
    uint32_t result;  // brivane_platform_receive_result
};

// Room for the system's own description of a batch of receives.
constexpr uint32_t BRIVANE_PLATFORM_RECEIVE_BATCH_SYSTEM_SIZE = 80 * BRIVANE_PLATFORM_BATCH_MAX;

// The datagrams of a batch receive and the system's description of them, made once by prepare and
// used by every receive into them.
struct brivane_platform_receive_batch {
    brivane_platform_received* datagrams;
    uint32_t count;
    alignas(8) uint8_t system[BRIVANE_PLATFORM_RECEIVE_BATCH_SYSTEM_SIZE];
};

// Describes `count` datagrams (at most BRIVANE_PLATFORM_BATCH_MAX) whose `data` and `capacity` are
// set; they must stay where they are, with those fields as they are, while the batch is used.
void brivane_platform_receive_batch_prepare(brivane_platform_receive_batch* batch, brivane_platform_received* datagrams,
                                            uint32_t count);
// Receives the datagrams waiting in the socket, up to the batch's count, without waiting for more.
// DATAGRAM: `*received` (at least 1) entries are filled, in arrival order, and fewer than the
// count means the socket was found empty after them. NOTHING, RESET and ERROR as for a single
// receive, with nothing filled. Interrupted calls are retried.
uint32_t brivane_platform_socket_receive_batch(brivane_platform_socket socket, brivane_platform_receive_batch* batch,
                                               uint32_t* received, int* error_code);

// One datagram of a batch send: the caller fills `to`, `data` and `size`; the call sets `sent` (the
// bytes sent, or -1 with `error_code` set).
struct brivane_platform_outgoing {
    const brivane_platform_address* to;
    const uint8_t* data;
    uint32_t size;
    int error_code;
    int64_t sent;
};

// Sends the datagrams in order, at most BRIVANE_PLATFORM_BATCH_MAX; one that fails is reported in
// its entry and the ones after it are still sent. Interrupted calls are retried.
void brivane_platform_socket_send_batch(brivane_platform_socket socket, brivane_platform_outgoing* datagrams,
                                        uint32_t count);

// Sockets whose readiness to receive is asked in one call: a server's IPv4 and IPv6 sockets.
typedef int64_t brivane_platform_socket_group;
constexpr brivane_platform_socket_group BRIVANE_PLATFORM_INVALID_SOCKET_GROUP = -1;
constexpr uint32_t BRIVANE_PLATFORM_SOCKET_GROUP_MAX = 8;

// A group of `count` sockets (at most BRIVANE_PLATFORM_SOCKET_GROUP_MAX; INVALID ones are left out),
// known by their index in `sockets`; INVALID on failure, when the caller reads each socket instead.
// The group does not own the sockets, but must be destroyed before they are closed.
brivane_platform_socket_group brivane_platform_socket_group_create(const brivane_platform_socket* sockets,
                                                                   uint32_t count);
// Without waiting: bit i set when socket i has a datagram or an error waiting. Every bit set when
// the system cannot say, so that the caller reads every socket.
uint32_t brivane_platform_socket_group_ready(brivane_platform_socket_group group);
void brivane_platform_socket_group_destroy(brivane_platform_socket_group group);

// The system's text for an error code, terminated, at most capacity - 1 characters, empty when the
// system has none.
void brivane_platform_error_text(int error_code, char* text, uint32_t capacity);

#endif
