// The socket layer's batches and socket groups: each datagram of a batch gets what a single call
// would have given it, and a group answers for all its sockets at once.
#include "brivane_platform_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// A non-blocking UDP socket on 127.0.0.1, closed with the object.
class Socket {
public:
    // Binding to port 0 lets the system choose a free port, so tests can run side by side. The
    // port is then read back to build the address others send to. The checks are EXPECT because
    // ASSERT returns from its function and cannot be used in a constructor.
    Socket() {
        socket_ = brivane_platform_socket_open(BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4);
        EXPECT_NE(socket_, BRIVANE_PLATFORM_INVALID_SOCKET);
        EXPECT_EQ(brivane_platform_socket_set_non_blocking(socket_), 1);
        brivane_platform_address local;
        brivane_platform_address_parse(&local, "127.0.0.1", 0);
        EXPECT_EQ(brivane_platform_socket_bind(socket_, &local), 1);
        brivane_platform_address_parse(&address_, "127.0.0.1", brivane_platform_socket_local_port(socket_));
    }
    ~Socket() { brivane_platform_socket_close(socket_); }
    // The destructor closes the handle, so a copy would close it a second time.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    void send_to(const Socket& to, const std::string& datagram) const {
        int error = 0;
        // The send must take the whole datagram, which for an empty one means a result of 0. A
        // failed ASSERT leaves this helper, not the test that called it.
        ASSERT_EQ(brivane_platform_socket_send(socket_, &to.address_, reinterpret_cast<const uint8_t*>(datagram.data()),
                                               static_cast<uint32_t>(datagram.size()), &error),
                  static_cast<int64_t>(datagram.size()));
    }
    brivane_platform_socket socket() const { return socket_; }
    const brivane_platform_address& address() const { return address_; }

private:
    brivane_platform_socket socket_;
    brivane_platform_address address_;
};

// Room for a batch of datagrams of up to `capacity` bytes, its storage filled with junk first.
struct Batch {
    // Each entry points into its own buffer. The buffers are not resized afterwards, so the
    // pointers stay valid, but a copied Batch would still point into the original's storage.
    Batch(uint32_t count, uint32_t capacity) : datagrams(count), buffers(count, std::vector<uint8_t>(capacity)) {
        for (uint32_t i = 0; i < count; ++i) {
            // Junk in the source address makes bytes that the receive leaves unwritten show up
            // when a test compares the whole structure.
            memset(&datagrams[i].from, 0xa5, sizeof(datagrams[i].from));
            datagrams[i].data = buffers[i].data();
            datagrams[i].capacity = capacity;
        }
    }
    uint32_t receive(const Socket& socket, uint32_t* received) {
        // Prepared anew on every call, so the same Batch can be received into again, as the pair
        // below does.
        brivane_platform_receive_batch_prepare(&batch, datagrams.data(), static_cast<uint32_t>(datagrams.size()));
        int error = 0;
        return brivane_platform_socket_receive_batch(socket.socket(), &batch, received, &error);
    }
    std::string text(uint32_t i) const {
        // The length is the reported size, which for a datagram that is too large exceeds the
        // buffer (1281 against 1280). Check the result before calling this.
        return std::string(reinterpret_cast<const char*>(buffers[i].data()), datagrams[i].size);
    }
    std::vector<brivane_platform_received> datagrams;
    std::vector<std::vector<uint8_t>> buffers;
    brivane_platform_receive_batch batch;
};

}  // namespace

TEST(PlatformSocket, ABatchReceiveGivesEachDatagramWhatASingleReceiveWould) {
    Socket receiver;
    Socket sender;
    // The second datagram is one byte over the capacity of 1280. The empty one is valid in UDP and
    // must count as a datagram, not as the end of the data.
    const std::string sent[] = {"first", std::string(1281, 'x'), "", "last"};
    for (const std::string& datagram : sent) {
        sender.send_to(receiver, datagram);
    }
    Batch batch(8, 1280);
    uint32_t received = 0;
    ASSERT_EQ(batch.receive(receiver, &received), BRIVANE_PLATFORM_RECEIVE_DATAGRAM);
    ASSERT_EQ(received, 4u);  // fewer than asked for: the socket is empty
    struct Expected {
        uint32_t result;
        uint32_t size;
        const char* text;  // checked when not NULL
    };
    // The datagram that is too large still takes an entry and reports its full size of 1281, and
    // the two after it arrive as usual. Its text is not compared because it did not fit.
    const Expected expected[] = {{BRIVANE_PLATFORM_RECEIVE_DATAGRAM, 5, "first"},
                                 {BRIVANE_PLATFORM_RECEIVE_TOO_LARGE, 1281, nullptr},
                                 {BRIVANE_PLATFORM_RECEIVE_DATAGRAM, 0, ""},
                                 {BRIVANE_PLATFORM_RECEIVE_DATAGRAM, 4, "last"}};
    // Sources are the sender's address in storage zeroed beyond it, as cookies need.
    brivane_platform_address source;
    memset(&source, 0, sizeof(source));
    brivane_platform_address_parse(&source, "127.0.0.1", brivane_platform_address_port(&sender.address()));
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(batch.datagrams[i].result, expected[i].result) << i;
        EXPECT_EQ(batch.datagrams[i].size, expected[i].size) << i;
        if (expected[i].text) {
            EXPECT_EQ(batch.text(i), expected[i].text) << i;
        }
        // Compares the whole storage rather than the address fields, so the unused bytes must be
        // zero too.
        EXPECT_EQ(memcmp(&batch.datagrams[i].from, &source, sizeof(source)), 0) << i;
    }
    EXPECT_EQ(batch.receive(receiver, &received), BRIVANE_PLATFORM_RECEIVE_NOTHING);
    // The count still held 4 from the first call, so this shows that it is reset when nothing
    // arrives.
    EXPECT_EQ(received, 0u);

    // A full batch leaves the rest in the socket for the next one.
    for (int i = 0; i < 3; ++i) {
        sender.send_to(receiver, std::to_string(i));
    }
    Batch pair(2, 1280);
    ASSERT_EQ(pair.receive(receiver, &received), BRIVANE_PLATFORM_RECEIVE_DATAGRAM);
    ASSERT_EQ(received, 2u);
    EXPECT_EQ(pair.text(0) + pair.text(1), "01");
    ASSERT_EQ(pair.receive(receiver, &received), BRIVANE_PLATFORM_RECEIVE_DATAGRAM);
    // The last receive fills one entry of the two, so entry 1 says nothing about this call and is
    // not read.
    ASSERT_EQ(received, 1u);
    EXPECT_EQ(pair.text(0), "2");
}

// The middle datagram fails on purpose, between two that can be sent, to show that one failure
// neither stops the batch nor spills into its neighbours' results.
TEST(PlatformSocket, ABatchSendReportsEachDatagramAndGoesOnPastAFailure) {
    Socket receiver;
    Socket sender;
    const std::string fits = "fits";
    const std::vector<uint8_t> too_large(70000, 'y');  // beyond any UDP datagram
    const std::string also = "also fits";
    brivane_platform_outgoing datagrams[3];
    const uint8_t* data[] = {reinterpret_cast<const uint8_t*>(fits.data()), too_large.data(),
                             reinterpret_cast<const uint8_t*>(also.data())};
    const size_t sizes[] = {fits.size(), too_large.size(), also.size()};
    for (int i = 0; i < 3; ++i) {
        datagrams[i].to = &receiver.address();
        datagrams[i].data = data[i];
        datagrams[i].size = static_cast<uint32_t>(sizes[i]);
        // Both result fields start at 0, so the values checked below, 4, -1 with EMSGSIZE, and 9,
        // must have been written by the call.
        datagrams[i].error_code = 0;
        datagrams[i].sent = 0;
    }
    brivane_platform_socket_send_batch(sender.socket(), datagrams, 3);
    EXPECT_EQ(datagrams[0].sent, 4);
    EXPECT_EQ(datagrams[1].sent, -1);
    EXPECT_EQ(datagrams[1].error_code, EMSGSIZE);
    EXPECT_EQ(datagrams[2].sent, 9);
    Batch batch(4, 1280);
    uint32_t received = 0;
    ASSERT_EQ(batch.receive(receiver, &received), BRIVANE_PLATFORM_RECEIVE_DATAGRAM);
    // Four entries are offered and two are filled, so the failed datagram left nothing behind at
    // the receiver.
    ASSERT_EQ(received, 2u);
    EXPECT_EQ(batch.text(0), fits);
    EXPECT_EQ(batch.text(1), also);
}

// Readiness is a bit mask over positions in the array given at creation. The first socket is bit 0
// (1) and the second is bit 2 (4), so both together give 5. The invalid socket between them keeps
// its position and adds no bit.
TEST(PlatformSocket, AGroupSaysWhichOfItsSocketsHaveSomethingToRead) {
    Socket first;
    Socket second;
    Socket sender;
    const brivane_platform_socket sockets[] = {first.socket(), BRIVANE_PLATFORM_INVALID_SOCKET, second.socket()};
    const brivane_platform_socket_group group = brivane_platform_socket_group_create(sockets, 3);
    ASSERT_NE(group, BRIVANE_PLATFORM_INVALID_SOCKET_GROUP);
    EXPECT_EQ(brivane_platform_socket_group_ready(group), 0u);
    sender.send_to(second, "to the second");
    EXPECT_EQ(brivane_platform_socket_group_ready(group), 4u);
    sender.send_to(first, "to the first");
    EXPECT_EQ(brivane_platform_socket_group_ready(group), 5u);
    // 64 bytes are enough for the 13 of "to the second", and the single waiting datagram is taken
    // by this one receive, so bit 2 drops out and 1 remains.
    Batch batch(4, 64);
    uint32_t received = 0;
    ASSERT_EQ(batch.receive(second, &received), BRIVANE_PLATFORM_RECEIVE_DATAGRAM);
    EXPECT_EQ(brivane_platform_socket_group_ready(group), 1u);
    brivane_platform_socket_group_destroy(group);
    // Destroying the invalid group must be harmless, so callers need not check for it.
    brivane_platform_socket_group_destroy(BRIVANE_PLATFORM_INVALID_SOCKET_GROUP);
}

TEST(PlatformSocket, AddressesThatCompareEqualHashAlike) {
    struct Case {
        const char* a;
        uint16_t a_port;
        const char* b;
        uint16_t b_port;
        bool equal;
    };
    // The pairs vary port, address and family one at a time. The last one shows that an IPv4
    // address mapped into IPv6 does not equal the plain IPv4 address.
    const Case cases[] = {
        {"127.0.0.1", 4000, "127.0.0.1", 4000, true},  {"127.0.0.1", 4000, "127.0.0.1", 4001, false},
        {"127.0.0.1", 4000, "127.0.0.2", 4000, false}, {"::1", 4000, "::1", 4000, true},
        {"::1", 4000, "::2", 4000, false},             {"::ffff:127.0.0.1", 4000, "127.0.0.1", 4000, false},
    };
    for (const Case& c : cases) {
        brivane_platform_address a;
        brivane_platform_address b;
        ASSERT_EQ(brivane_platform_address_parse(&a, c.a, c.a_port), 1);
        ASSERT_EQ(brivane_platform_address_parse(&b, c.b, c.b_port), 1);
        EXPECT_EQ(brivane_platform_address_compare(&a, &b), c.equal ? 1 : 0) << c.a << " " << c.b;
        // Stricter than a hash promises: unequal addresses may share a hash in general, but these
        // fixed pairs are expected not to. A changed hash function could fail here by coincidence.
        EXPECT_EQ(brivane_platform_address_hash(&a) == brivane_platform_address_hash(&b), c.equal) << c.a << " " << c.b;
    }
    // IPv6 flow and scope are not compared, so they do not count in the hash either.
    brivane_platform_address plain;
    brivane_platform_address flowing;
    brivane_platform_address_parse(&plain, "fe80::1", 9);
    brivane_platform_address_parse(&flowing, "fe80::1", 9);
    // The fields are written directly into the storage because parsing the text "fe80::1" sets
    // neither of them.
    sockaddr_in6* ipv6 = reinterpret_cast<sockaddr_in6*>(flowing.storage);
    ipv6->sin6_flowinfo = htonl(0x12345);
    ipv6->sin6_scope_id = 3;
    EXPECT_EQ(brivane_platform_address_compare(&plain, &flowing), 1);
    EXPECT_EQ(brivane_platform_address_hash(&plain), brivane_platform_address_hash(&flowing));
}
