// Linux platform layer: UDP sockets over BSD sockets, IPv4 and IPv6, addresses and error texts;
// batches through recvmmsg and sendmmsg, socket groups over epoll.
#include "brivane_platform_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

// Receives and getsockname are told they have sizeof(sockaddr_storage) bytes of room, so a smaller
// storage would let the system write past its end.
static_assert(sizeof(sockaddr_storage) <= BRIVANE_PLATFORM_ADDRESS_SIZE, "address storage too small");
static_assert(alignof(sockaddr_storage) <= 8, "address storage under-aligned");

namespace {

// The errno of the latest failed call, shared by all sockets. Success does not clear it, so it
// says something only right after a failure.
int g_last_error = 0;

// The storage bytes are viewed as whichever sockaddr type is needed. The family field sits at the
// same place in all of them, so it can be read before the real type is known.
sockaddr* as_sockaddr(brivane_platform_address* address) { return reinterpret_cast<sockaddr*>(address->storage); }
const sockaddr* as_sockaddr(const brivane_platform_address* address) {
    return reinterpret_cast<const sockaddr*>(address->storage);
}
const sockaddr_in* as_ipv4(const brivane_platform_address* address) {
    return reinterpret_cast<const sockaddr_in*>(address->storage);
}
const sockaddr_in6* as_ipv6(const brivane_platform_address* address) {
    return reinterpret_cast<const sockaddr_in6*>(address->storage);
}

int system_family(uint32_t family) {
    switch (family) {
    case BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4: return AF_INET;
    case BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV6: return AF_INET6;
    // AF_UNSPEC makes socket() fail, so an unknown family ends as an ordinary open error.
    default: return AF_UNSPEC;
    }
}

socklen_t address_length(uint32_t family) {
    // Every family other than IPv6 gets the IPv4 length, including an address with no family set.
    return family == BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// What a failed receive call means; `error_code` is set for ERROR.
uint32_t receive_failure(int* error_code) {
    // errno is read first, so this must be called straight after the failed receive, before
    // another call can change it. EINTR does not arrive here because the callers retry it
    // themselves.
    const int error = errno;
    g_last_error = error;
    // An empty non-blocking socket lands here, so g_last_error is also set by a plain "nothing to
    // read".
    if (error == EAGAIN || error == EWOULDBLOCK) {
        return BRIVANE_PLATFORM_RECEIVE_NOTHING;
    }
    // On UDP these usually report that an earlier send met a closed port, not that this socket is
    // broken, so they are kept apart from ERROR and `error_code` is left untouched.
    if (error == ECONNREFUSED || error == ECONNRESET) {
        return BRIVANE_PLATFORM_RECEIVE_RESET;
    }
    *error_code = error;
    return BRIVANE_PLATFORM_RECEIVE_ERROR;
}

// A datagram that fills the buffer exactly is still whole: with a capacity of 1200, a length of
// 1200 is DATAGRAM and 1201 is TOO_LARGE.
uint32_t received_result(uint64_t length, uint32_t capacity) {
    // UDP datagrams are at most 65535 bytes, so the real length always fits.
    return length > capacity ? BRIVANE_PLATFORM_RECEIVE_TOO_LARGE : BRIVANE_PLATFORM_RECEIVE_DATAGRAM;
}

// Both forms of strerror_r: the GNU one returns the text, the POSIX one fills the buffer.
[[maybe_unused]] const char* error_text_result(const char* result, const char*) { return result; }
[[maybe_unused]] const char* error_text_result(int result, const char* buffer) { return result == 0 ? buffer : ""; }

}  // namespace

void brivane_platform_socket_layer_start() {}

// A zeroed address reads as NONE, because AF_UNSPEC is 0 on Linux. The functions that clear an
// address rely on this to mark it as unset.
uint32_t brivane_platform_address_family(const brivane_platform_address* address) {
    switch (as_sockaddr(address)->sa_family) {
    case AF_INET: return BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4;
    case AF_INET6: return BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV6;
    default: return BRIVANE_PLATFORM_ADDRESS_FAMILY_NONE;
    }
}

// The port is taken in host order and stored in network order. An unknown family leaves the
// address zeroed, which reads back as NONE.
void brivane_platform_address_set_any(brivane_platform_address* address, uint32_t family, uint16_t port) {
    memset(address, 0, sizeof(*address));
    if (family == BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4) {
        sockaddr_in* ipv4 = reinterpret_cast<sockaddr_in*>(address->storage);
        ipv4->sin_family = AF_INET;
        ipv4->sin_addr.s_addr = htonl(INADDR_ANY);
        ipv4->sin_port = htons(port);
    } else if (family == BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV6) {
        sockaddr_in6* ipv6 = reinterpret_cast<sockaddr_in6*>(address->storage);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_addr = in6addr_any;
        ipv6->sin6_port = htons(port);
    }
}

int brivane_platform_address_parse(brivane_platform_address* address, const char* text, uint16_t port) {
    memset(address, 0, sizeof(*address));
    sockaddr_in6* ipv6 = reinterpret_cast<sockaddr_in6*>(address->storage);
    if (inet_pton(AF_INET6, text, &ipv6->sin6_addr) == 1) {
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(port);
        return 1;
    }
    // Cleared again because the two address types overlap in the storage and the failed IPv6
    // attempt must leave nothing behind in the IPv4 fields.
    memset(address, 0, sizeof(*address));
    sockaddr_in* ipv4 = reinterpret_cast<sockaddr_in*>(address->storage);
    if (inet_pton(AF_INET, text, &ipv4->sin_addr) == 1) {
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(port);
        return 1;
    }
    memset(address, 0, sizeof(*address));
    return 0;
}

// Returns 1 for equal, 0 for different and -1 when either side has no family, so the result must
// not be used as a plain truth value. Equality means the same family, address and port; the IPv6
// scope and flow fields take no part.
int brivane_platform_address_compare(const brivane_platform_address* a, const brivane_platform_address* b) {
    const uint32_t family = brivane_platform_address_family(a);
    const uint32_t other = brivane_platform_address_family(b);
    if (family == BRIVANE_PLATFORM_ADDRESS_FAMILY_NONE || other == BRIVANE_PLATFORM_ADDRESS_FAMILY_NONE) {
        return -1;
    }
    if (family != other) {
        return 0;
    }
    if (family == BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4) {
        return as_ipv4(a)->sin_addr.s_addr == as_ipv4(b)->sin_addr.s_addr && as_ipv4(a)->sin_port == as_ipv4(b)->sin_port
                   ? 1
                   : 0;
    }
    return memcmp(&as_ipv6(a)->sin6_addr, &as_ipv6(b)->sin6_addr, sizeof(in6_addr)) == 0 &&
                   as_ipv6(a)->sin6_port == as_ipv6(b)->sin6_port
               ? 1
               : 0;
}

// Uses just the fields that brivane_platform_address_compare looks at, so addresses that compare
// equal hash alike. A new field in one must be matched in the other. Parts are hashed in network
// byte order, so values differ between machines of different endianness and suit only in-memory
// use.
uint64_t brivane_platform_address_hash(const brivane_platform_address* address) {
    // Each part spread over the word by its own odd multiplier, so that no two parts cancel.
    switch (brivane_platform_address_family(address)) {
    case BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4:
        return (uint64_t{as_ipv4(address)->sin_addr.s_addr} << 16 | as_ipv4(address)->sin_port) *
                   0x9e3779b97f4a7c15ULL ^
               BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4;
    case BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV6: {
        uint64_t halves[2];
        // Copied rather than cast, since in6_addr promises no 8-byte alignment and a uint64_t view
        // of it would break the aliasing rules.
        memcpy(halves, &as_ipv6(address)->sin6_addr, sizeof(halves));
        return halves[0] * 0x9e3779b97f4a7c15ULL ^ halves[1] * 0xc2b2ae3d27d4eb4fULL ^
               uint64_t{as_ipv6(address)->sin6_port} * 0x165667b19e3779f9ULL ^ BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV6;
    }
    default: return 0;
    }
}

uint16_t brivane_platform_address_port(const brivane_platform_address* address) {
    switch (brivane_platform_address_family(address)) {
    case BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4: return ntohs(as_ipv4(address)->sin_port);
    case BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV6: return ntohs(as_ipv6(address)->sin6_port);
    default: return 0;
    }
}

// The caller owns the descriptor and gives it back through brivane_platform_socket_close. It
// starts in blocking mode; SOCK_CLOEXEC keeps it from leaking into programs started with exec.
brivane_platform_socket brivane_platform_socket_open(uint32_t family) {
    const int descriptor = ::socket(system_family(family), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (descriptor < 0) {
        g_last_error = errno;
        return BRIVANE_PLATFORM_INVALID_SOCKET;
    }
    return descriptor;
}

// For IPv6 sockets, and to be called before bind: Linux refuses to change this option once the
// socket is bound.
int brivane_platform_socket_set_ipv6_only(brivane_platform_socket socket) {
    const int enable = 1;
    if (setsockopt(static_cast<int>(socket), IPPROTO_IPV6, IPV6_V6ONLY, &enable, sizeof(enable)) != 0) {
        g_last_error = errno;
        return 0;
    }
    return 1;
}

int brivane_platform_socket_set_non_blocking(brivane_platform_socket socket) {
    // The present flags are read first so that adding O_NONBLOCK keeps the others. The single
    // receive depends on this mode to return NOTHING instead of waiting; the batch receive asks
    // for it on each call.
    const int flags = fcntl(static_cast<int>(socket), F_GETFL, 0);
    if (flags < 0 || fcntl(static_cast<int>(socket), F_SETFL, flags | O_NONBLOCK) != 0) {
        g_last_error = errno;
        return 0;
    }
    return 1;
}

int brivane_platform_socket_set_receive_buffer(brivane_platform_socket socket, uint32_t bytes) {
    // Linux caps the request at net.core.rmem_max without failing.
    const int size = bytes > 0x7fffffffu ? 0x7fffffff : static_cast<int>(bytes);
    if (setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
        g_last_error = errno;
        return 0;
    }
    return 1;
}

// Binding to port 0 lets the system choose a free port, which brivane_platform_socket_local_port
// can then read.
int brivane_platform_socket_bind(brivane_platform_socket socket, const brivane_platform_address* address) {
    const uint32_t family = brivane_platform_address_family(address);
    if (bind(static_cast<int>(socket), as_sockaddr(address), address_length(family)) != 0) {
        g_last_error = errno;
        return 0;
    }
    return 1;
}

void brivane_platform_socket_close(brivane_platform_socket socket) {
    if (socket != BRIVANE_PLATFORM_INVALID_SOCKET) {
        // Linux releases the descriptor even when close reports EINTR: never retried.
        (void)close(static_cast<int>(socket));
    }
}

// Returns the port in host order. A result of 0 means either a failed query or a socket that has
// no port yet.
uint16_t brivane_platform_socket_local_port(brivane_platform_socket socket) {
    brivane_platform_address address;
    memset(&address, 0, sizeof(address));
    socklen_t length = sizeof(sockaddr_storage);
    if (getsockname(static_cast<int>(socket), as_sockaddr(&address), &length) != 0) {
        g_last_error = errno;
        return 0;
    }
    return brivane_platform_address_port(&address);
}

int brivane_platform_socket_last_error() { return g_last_error; }

// `size` is the datagram's full length even for TOO_LARGE, when the buffer holds only the first
// `capacity` bytes, so check the result before reading `size` bytes. An empty datagram is valid
// and comes back as DATAGRAM with size 0.
uint32_t brivane_platform_socket_receive(brivane_platform_socket socket, brivane_platform_address* from,
                                         uint8_t* buffer, uint32_t capacity, uint32_t* size, int* error_code) {
    *size = 0;
    for (;;) {
        // Done again on each try, so bytes past the sender's own address length are zero, as in a
        // batch receive.
        memset(from, 0, sizeof(*from));
        socklen_t length = sizeof(sockaddr_storage);
        // MSG_TRUNC makes the result the datagram's real length, so an oversized one is seen.
        const ssize_t received =
            recvfrom(static_cast<int>(socket), buffer, capacity, MSG_TRUNC, as_sockaddr(from), &length);
        if (received >= 0) {
            *size = static_cast<uint32_t>(received);
            return received_result(static_cast<uint64_t>(received), capacity);
        }
        if (errno != EINTR) {
            return receive_failure(error_code);
        }
    }
}

// Returns the bytes sent, or -1 with `error_code` set; on success `error_code` is not written.
// With a non-blocking socket, a full send buffer shows up as -1 with EAGAIN, and trying again is
// up to the caller.
int64_t brivane_platform_socket_send(brivane_platform_socket socket, const brivane_platform_address* to,
                                     const uint8_t* data, uint32_t size, int* error_code) {
    const socklen_t length = address_length(brivane_platform_address_family(to));
    for (;;) {
        const ssize_t sent = sendto(static_cast<int>(socket), data, size, MSG_NOSIGNAL, as_sockaddr(to), length);
        if (sent >= 0) {
            return sent;
        }
        g_last_error = errno;
        if (errno == EINTR) {
            continue;
        }
        *error_code = errno;
        return -1;
    }
}

namespace {

// A receive batch's system area: the messages, then their vectors.
struct ReceiveBatchSystem {
    // Each message points at its entry in `vectors` inside the same object, so a prepared batch
    // must stay where it is in memory; a copy would still point into the old one.
    mmsghdr messages[BRIVANE_PLATFORM_BATCH_MAX];
    iovec vectors[BRIVANE_PLATFORM_BATCH_MAX];
};
static_assert(sizeof(ReceiveBatchSystem) <= BRIVANE_PLATFORM_RECEIVE_BATCH_SYSTEM_SIZE, "batch system area too small");
static_assert(alignof(ReceiveBatchSystem) <= 8, "batch system area under-aligned");

ReceiveBatchSystem* batch_system(brivane_platform_receive_batch* batch) {
    return reinterpret_cast<ReceiveBatchSystem*>(batch->system);
}

}  // namespace

// Run once before the first receive; the batch can then be received into repeatedly, because only
// the address lengths need resetting. The batch keeps pointers to `datagrams` and their data
// buffers, so these must outlive it and stay in place. A count above BRIVANE_PLATFORM_BATCH_MAX is
// cut down to it.
void brivane_platform_receive_batch_prepare(brivane_platform_receive_batch* batch, brivane_platform_received* datagrams,
                                            uint32_t count) {
    ReceiveBatchSystem* system = batch_system(batch);
    // Zeroing also leaves the control-data pointers null, so no ancillary data is requested.
    memset(system, 0, sizeof(*system));
    batch->datagrams = datagrams;
    batch->count = count < BRIVANE_PLATFORM_BATCH_MAX ? count : BRIVANE_PLATFORM_BATCH_MAX;
    for (uint32_t i = 0; i < batch->count; ++i) {
        system->vectors[i].iov_base = datagrams[i].data;
        system->vectors[i].iov_len = datagrams[i].capacity;
        system->messages[i].msg_hdr.msg_name = datagrams[i].from.storage;
        system->messages[i].msg_hdr.msg_iov = &system->vectors[i];
        system->messages[i].msg_hdr.msg_iovlen = 1;
    }
}

// DATAGRAM here means that at least one entry was filled; each of the first `received` entries has
// its own result, which may be TOO_LARGE. Entries beyond that are not updated and may hold data
// from an earlier call.
uint32_t brivane_platform_socket_receive_batch(brivane_platform_socket socket, brivane_platform_receive_batch* batch,
                                               uint32_t* received, int* error_code) {
    *received = 0;
    if (batch->count == 0) {
        return BRIVANE_PLATFORM_RECEIVE_NOTHING;
    }
    mmsghdr* messages = batch_system(batch)->messages;
    for (;;) {
        // Each call tells the system the room for every address again: it writes back their lengths.
        for (uint32_t i = 0; i < batch->count; ++i) {
            messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        }
        // MSG_TRUNC makes each length the datagram's real one, as for a single receive. An error
        // met after the first datagram is left on the socket for the next call.
        const int taken =
            recvmmsg(static_cast<int>(socket), messages, batch->count, MSG_TRUNC | MSG_DONTWAIT, nullptr);
        if (taken > 0) {
            for (int i = 0; i < taken; ++i) {
                brivane_platform_received& datagram = batch->datagrams[i];
                // The system wrote the address's own length: the rest of the storage is zeroed.
                const socklen_t written = messages[i].msg_hdr.msg_namelen < sizeof(datagram.from.storage)
                                              ? messages[i].msg_hdr.msg_namelen
                                              : socklen_t{sizeof(datagram.from.storage)};
                memset(datagram.from.storage + written, 0, sizeof(datagram.from.storage) - written);
                datagram.size = messages[i].msg_len;
                datagram.result = received_result(messages[i].msg_len, datagram.capacity);
            }
            *received = static_cast<uint32_t>(taken);
            return BRIVANE_PLATFORM_RECEIVE_DATAGRAM;
        }
        if (taken == 0) {
            return BRIVANE_PLATFORM_RECEIVE_NOTHING;  // not for a count above 0; never read as more
        }
        if (errno != EINTR) {
            return receive_failure(error_code);
        }
    }
}

void brivane_platform_socket_send_batch(brivane_platform_socket socket, brivane_platform_outgoing* datagrams,
                                        uint32_t count) {
    // Entries past the limit are neither sent nor written to, so a longer list has to be split by
    // the caller.
    count = count < BRIVANE_PLATFORM_BATCH_MAX ? count : BRIVANE_PLATFORM_BATCH_MAX;
    mmsghdr messages[BRIVANE_PLATFORM_BATCH_MAX];
    iovec vectors[BRIVANE_PLATFORM_BATCH_MAX];
    for (uint32_t i = 0; i < count; ++i) {
        // The system structures have no const pointers, though sending only reads through them.
        vectors[i].iov_base = const_cast<uint8_t*>(datagrams[i].data);
        vectors[i].iov_len = datagrams[i].size;
        memset(&messages[i], 0, sizeof(messages[i]));
        messages[i].msg_hdr.msg_name = const_cast<uint8_t*>(datagrams[i].to->storage);
        messages[i].msg_hdr.msg_namelen = address_length(brivane_platform_address_family(datagrams[i].to));
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    uint32_t next = 0;
    // Each pass either sends some datagrams, marks one as failed or repeats after EINTR. With 5
    // datagrams, a first call that sends 2 moves `next` to 2; if entry 2 then fails it gets -1 and
    // `next` becomes 3; a last call sends entries 3 and 4.
    while (next < count) {
        const int sent = sendmmsg(static_cast<int>(socket), messages + next, count - next, MSG_NOSIGNAL);
        if (sent > 0) {
            for (int i = 0; i < sent; ++i) {
                datagrams[next + i].sent = messages[next + i].msg_len;
            }
            next += static_cast<uint32_t>(sent);
            continue;
        }
        // The system fails the call only for its first datagram: that one is reported, the rest go on.
        const int error = sent < 0 ? errno : EIO;
        g_last_error = error;
        if (error == EINTR) {
            continue;
        }
        // Stepping past the failed entry keeps one bad destination from holding up the rest. A
        // return of 0 is treated as EIO for the same reason: without an advance the loop would not
        // end.
        datagrams[next].sent = -1;
        datagrams[next].error_code = error;
        ++next;
    }
}

// Watches the sockets without owning them. A count above the limit fails without touching
// g_last_error. Listing the same descriptor twice fails the whole group, since epoll refuses a
// second add.
brivane_platform_socket_group brivane_platform_socket_group_create(const brivane_platform_socket* sockets,
                                                                   uint32_t count) {
    if (count > BRIVANE_PLATFORM_SOCKET_GROUP_MAX) {
        return BRIVANE_PLATFORM_INVALID_SOCKET_GROUP;
    }
    const int group = epoll_create1(EPOLL_CLOEXEC);
    if (group < 0) {
        g_last_error = errno;
        return BRIVANE_PLATFORM_INVALID_SOCKET_GROUP;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Skipped entries keep their index, so bits still match positions in the caller's array:
        // for a valid, an invalid and a valid socket, bits 0 and 2 are used.
        if (sockets[i] == BRIVANE_PLATFORM_INVALID_SOCKET) {
            continue;
        }
        epoll_event event;
        memset(&event, 0, sizeof(event));
        // Without EPOLLET the watch is level-triggered: a socket left with unread datagrams is
        // reported again on the next call.
        event.events = EPOLLIN;
        event.data.u32 = i;
        if (epoll_ctl(group, EPOLL_CTL_ADD, static_cast<int>(sockets[i]), &event) != 0) {
            // Saved before close, which may change errno.
            g_last_error = errno;
            close(group);
            return BRIVANE_PLATFORM_INVALID_SOCKET_GROUP;
        }
    }
    return group;
}

// Polls without waiting, as the timeout is 0. Bit i of the result stands for sockets[i] as given
// at creation, and 0 means that nothing is pending.
uint32_t brivane_platform_socket_group_ready(brivane_platform_socket_group group) {
    epoll_event events[BRIVANE_PLATFORM_SOCKET_GROUP_MAX];
    for (;;) {
        const int ready = epoll_wait(static_cast<int>(group), events, BRIVANE_PLATFORM_SOCKET_GROUP_MAX, 0);
        if (ready >= 0) {
            // Readable, or an error or hang-up waiting: each is for a receive to report.
            uint32_t mask = 0;
            for (int i = 0; i < ready; ++i) {
                // The mask has 32 bits, so BRIVANE_PLATFORM_SOCKET_GROUP_MAX must not go above 32.
                mask |= 1u << events[i].data.u32;
            }
            return mask;
        }
        g_last_error = errno;
        if (errno != EINTR) {
            // A failed wait reports all bits set, including those with no socket behind them, so
            // callers must check an index before using it.
            return ~0u;
        }
    }
}

// Closes only the epoll descriptor; the sockets stay open and are closed on their own.
void brivane_platform_socket_group_destroy(brivane_platform_socket_group group) {
    if (group != BRIVANE_PLATFORM_INVALID_SOCKET_GROUP) {
        (void)close(static_cast<int>(group));
    }
}

void brivane_platform_error_text(int error_code, char* text, uint32_t capacity) {
    // With no room even for the terminator, `text` is left untouched.
    if (capacity == 0) {
        return;
    }
    char buffer[1024];
    buffer[0] = '\0';
    // Overload resolution on the return type of strerror_r picks the matching helper. The GNU form
    // may return a text of its own and leave `buffer` unused, so only the returned pointer is read
    // from here on.
    const char* message = error_text_result(strerror_r(error_code, buffer, sizeof(buffer)), buffer);
    if (!message) {
        message = "";
    }
    // One byte is kept for the terminator and longer texts are cut: a capacity of 5 turns "Invalid
    // argument" into "Inva".
    const size_t length = strnlen(message, capacity - 1);
    memcpy(text, message, length);
    text[length] = '\0';
}
