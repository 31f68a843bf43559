/*
 * Exercises the DTLS transport through its C functions over real UDP sockets on loopback, and
 * judges it by the events it reports, the lines it logs and the fields of its struct. The fixture
 * starts the library, takes over both clocks and builds servers and clients that share one secret,
 * session ID and protocol ID. Nothing runs in the background: a peer reads and answers only inside
 * calls, so tests advance by sending, polling one end and then the other. Where a test needs bytes
 * that a proper client would not send, it writes them from a raw socket, passes them through a
 * relay, or puts them straight into the receive buffer. Transports must be gone before the fixture
 * shuts the library down, which scoping them to the test body ensures.
 */
#include "brivane_log.h"
#include "brivane_platform.h"
#include "brivane_platform_socket.h"
#include "brivane_transport_dtls.h"
#include "dtls_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

using brivane_test::CountingAllocator;
using brivane_test::LogCapture;

namespace {

// Wall-clock second against which token lifetimes are measured. It is driven apart from the
// monotonic clock, so a test can move time-outs and cookie rotation by seconds without expiring a
// token, or expire a token without timing anyone out.
constexpr int64_t kNow = 1700000000;
// The eight bytes all differ, so a wrong byte order in a hello would show as a protocol mismatch.
// In decimal this is 72623859790382856, the number the mismatch warning is compared with.
constexpr uint64_t kProtocolId = 0x0102030405060708ULL;
const char kSessionId[] = "match-7";

// Ties the platform's family constant to the loopback text of that family, so that one test body
// can open sockets, ask for ports and parse addresses for either.
struct Family {
    uint32_t family;
    const char* loopback;
};
const Family kIpv4 = {BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4, "127.0.0.1"};
const Family kIpv6 = {BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV6, "::1"};

// Lets a transport be destroyed on every way out of a test, including the early return of a failed
// ASSERT. Locals of a test body go before TearDown, hence before brivane_shutdown.
struct TransportDeleter {
    void operator()(brivane_transport_dtls* transport) const { brivane_transport_dtls_destroy(transport); }
};
using Transport = std::unique_ptr<brivane_transport_dtls, TransportDeleter>;

// Holds its own copy of the payload, so events gathered over many polls can be compared afterwards
// without relying on how long the transport keeps the bytes it pointed to.
struct Event {
    uint32_t type;
    int32_t client_index;
    std::string data;
    // Makes whole vectors comparable with EXPECT_EQ, so an event that is extra, missing or out of
    // order fails a test just as a wrong payload does.
    bool operator==(const Event& other) const {
        return type == other.type && client_index == other.client_index && data == other.data;
    }
};

// The empty data is part of the expectation: comparing with this also checks that the event
// carried no bytes.
Event connected(int32_t index) { return {BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED, index, ""}; }
Event disconnected(int32_t index) { return {BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED, index, ""}; }
Event packet(int32_t index, const std::string& data) { return {BRIVANE_TRANSPORT_EVENT_TYPE_PACKET, index, data}; }

// Polls until NONE, as the connection layer does.
std::vector<Event> poll_all(brivane_transport_dtls* transport) {
    std::vector<Event> events;
    // The bound matters: a client whose server has timed out reports DISCONNECTED at each poll
    // until its owner disconnects it, so a loop waiting for NONE alone would not end. Tests of
    // that state call the poll function directly.
    for (int i = 0; i < 1000; ++i) {
        const brivane_transport_event event = brivane_transport_dtls_poll(transport);
        if (event.type == BRIVANE_TRANSPORT_EVENT_TYPE_NONE) {
            break;
        }
        events.push_back({event.type, event.client_index,
                          std::string(reinterpret_cast<const char*>(event.data), static_cast<size_t>(event.bytes))});
    }
    return events;
}

// Gives nothing back, so a test learns of a refused or dropped packet from the log or from what
// the other end receives. A client passes index 0 for its server; a server passes the slot number.
void send(brivane_transport_dtls* transport, int32_t index, const std::string& data) {
    brivane_transport_dtls_send(index, reinterpret_cast<const uint8_t*>(data.data()), data.size(), transport);
}

// Fills the 32 bytes with seed, seed + 1 and so on, so seed 1 gives 1 to 32. Transports given the
// same seed hold the same secret, which is why tokens from token_maker pass at a server from
// make_server.
void set_secret(brivane_transport_dtls* transport, uint8_t seed) {
    uint8_t secret[32];
    for (int i = 0; i < 32; ++i) {
        secret[i] = static_cast<uint8_t>(seed + i);
    }
    brivane_transport_dtls_set_authentication_token_secret(transport, secret, sizeof(secret));
}

// A UDP socket of the test's own, to speak the wire format byte by byte.
class RawSocket {
public:
    // Binding to port 0 lets the system choose a free port, which is then read back to build
    // address_. That address is the source the server sees, so it can also be used to work out the
    // cookie the server should hand out.
    explicit RawSocket(const Family& family) : family_(family) {
        socket_ = brivane_platform_socket_open(family.family);
        // receive_all reads until nothing waits; on a blocking socket its last read would hang the
        // test.
        brivane_platform_socket_set_non_blocking(socket_);
        brivane_platform_address local;
        brivane_platform_address_parse(&local, family.loopback, 0);
        brivane_platform_socket_bind(socket_, &local);
        brivane_platform_address_parse(&address_, family.loopback, brivane_platform_socket_local_port(socket_));
    }
    ~RawSocket() { brivane_platform_socket_close(socket_); }
    // The destructor closes the socket, so a copy would close the same handle twice.
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    // A send error is not reported; it shows up as a reply that fails to come. An empty string is
    // sent as a datagram of zero bytes, which some tests depend on.
    void send_to(uint16_t port, const std::string& datagram) const {
        brivane_platform_address to;
        brivane_platform_address_parse(&to, family_.loopback, port);
        int error = 0;
        brivane_platform_socket_send(socket_, &to, reinterpret_cast<const uint8_t*>(datagram.data()),
                                     static_cast<uint32_t>(datagram.size()), &error);
    }
    // The next waiting datagram and its source; false when none waits.
    bool receive_one(std::string* datagram, brivane_platform_address* from) const {
        uint8_t buffer[2048];
        uint32_t size = 0;
        int error = 0;
        // Anything but a datagram counts as the end, an error as well as an empty socket, so the
        // loops built on this stop in both cases.
        if (brivane_platform_socket_receive(socket_, from, buffer, sizeof(buffer), &size, &error) !=
            BRIVANE_PLATFORM_RECEIVE_DATAGRAM) {
            return false;
        }
        // The size is given because these datagrams hold zero bytes; an accept consists of nothing
        // else.
        datagram->assign(reinterpret_cast<const char*>(buffer), size);
        return true;
    }
    // Every datagram waiting now; the peer sends inside its own calls, so nothing is still on its way.
    std::vector<std::string> receive_all(brivane_platform_address* from = nullptr) const {
        std::vector<std::string> datagrams;
        std::string datagram;
        brivane_platform_address source;
        while (receive_one(&datagram, &source)) {
            // Overwritten for each datagram, so the caller is left with the source of the last one
            // read, and with its variable untouched when none waited.
            if (from) {
                *from = source;
            }
            datagrams.push_back(datagram);
        }
        return datagrams;
    }
    uint16_t port() const { return brivane_platform_address_port(&address_); }
    const brivane_platform_address& address() const { return address_; }

private:
    Family family_;
    brivane_platform_socket socket_;
    brivane_platform_address address_;
};

// Builds a hello: type byte 0, cookie, protocol ID, token text and a closing zero. With a 32-byte
// cookie and the longest token of 255 characters that is 1 + 32 + 8 + 255 + 1 = 297 bytes, or 296
// after the type byte, the upper bound that the size test checks.
std::string hello(const std::string& cookie, uint64_t protocol_id, const std::string& token) {
    std::string datagram(1, '\0');
    datagram += cookie;
    // Writes the ID with its highest byte first: shift 56 gives 0x01 for kProtocolId and shift 0
    // gives 0x08. The cast keeps the low byte of each shifted value.
    for (int shift = 56; shift >= 0; shift -= 8) {
        datagram += static_cast<char>(protocol_id >> shift);
    }
    datagram += token;
    datagram += '\0';
    return datagram;
}

// Stands between a client and a server on 127.0.0.1: forwards what each sends, and can send as
// either, from the address the other one knows.
class Relay {
public:
    // One socket serves both directions, so each peer takes the relay's address for that of the
    // other. That is what lets send_to_server and send_to_client speak in the name of a peer.
    explicit Relay(uint16_t server_port) : socket_(kIpv4), server_port_(server_port) {}
    uint16_t port() const { return socket_.port(); }

    // Forwards every datagram waiting; keeps the last DTLS datagram of each direction.
    void pass() {
        std::string datagram;
        brivane_platform_address from;
        while (socket_.receive_one(&datagram, &from)) {
            const uint16_t source = brivane_platform_address_port(&from);
            const bool to_server = source != server_port_;
            if (to_server) {
                client_port_ = source;
            }
            // Hellos, cookies and accepts are forwarded without being kept. What is kept still has
            // its type byte in front, so users of it strip one character to get at the DTLS
            // record.
            if (!datagram.empty() && datagram[0] == BRIVANE_TRANSPORT_DTLS_PACKET_DTLS) {
                (to_server ? last_to_server : last_to_client) = datagram;
                dtls_to_client += to_server ? 0 : 1;
            }
            // With forwarding off the socket is still emptied and the last datagrams are still
            // recorded; they just go no further, in either direction.
            if (forwarding) {
                socket_.send_to(to_server ? server_port_ : client_port_, datagram);
            }
        }
    }
    void send_to_server(const std::string& datagram) const { socket_.send_to(server_port_, datagram); }
    void send_to_client(const std::string& datagram) const { socket_.send_to(client_port_, datagram); }

    bool forwarding = true;
    // Counts from the relay's creation and so includes the handshake. A test that wants the count
    // for one action sets it to 0 first.
    int dtls_to_client = 0;
    std::string last_to_server;
    std::string last_to_client;

private:
    RawSocket socket_;
    uint16_t server_port_;
    // Stays 0 until the client's first datagram has passed, so nothing can be sent to the client
    // before then.
    uint16_t client_port_ = 0;
};

// Holds what the tests share: the library's life, the two driven clocks, and helpers that bring
// peers to a known state. The helpers poll the transports they are given, and several throw the
// events away, so a test that cares about earlier events must collect them before calling one.
class DtlsTransport : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_EQ(brivane_init(), 1);
        // The clock starts at 0 on purpose: no "never" may be spelt as a time of 0.
        brivane_platform_set_manual_clock(1, 0);
        // Tokens go by this time and not by the clock set above; it stays at kNow until a test
        // moves it.
        brivane_platform_set_manual_time(1, kNow);
        // This transport is never started. It only holds the secret and session ID that token()
        // needs, so tests can make valid tokens without involving the client under test.
        token_maker.reset(brivane_transport_dtls_create());
        set_secret(token_maker.get(), 1);
        brivane_transport_dtls_set_session_id(token_maker.get(), kSessionId);
    }
    void TearDown() override {
        // Destroyed by hand because members outlive TearDown, and the library is shut down at the
        // end of it. The clocks are handed back to the system so that no driven time leaks into
        // the next test.
        token_maker.reset();
        brivane_platform_set_manual_clock(0, 0);
        brivane_platform_set_manual_time(0, 0);
        brivane_shutdown();
    }

    // Pass false to get a configured server that is not running yet: settings such as the time-out
    // are refused once it runs. No listen port is set, so callers ask for the actual one through
    // brivane_transport_dtls_local_port.
    Transport make_server(bool started = true) {
        Transport server(brivane_transport_dtls_create());
        const brivane_test::DtlsIdentity& identity = brivane_test::identity();
        brivane_transport_dtls_set_certificate(server.get(), identity.certificate_pem.c_str(), identity.key_pem.c_str());
        set_secret(server.get(), 1);
        brivane_transport_dtls_set_session_id(server.get(), kSessionId);
        brivane_transport_dtls_set_protocol_id(server.get(), kProtocolId);
        if (started) {
            EXPECT_EQ(brivane_transport_dtls_start_server(server.get()), 1);
            // Starting alone must bring no event, so whatever a test reads later comes from its
            // own actions.
            EXPECT_TRUE(poll_all(server.get()).empty());
        }
        return server;
    }

    // A client set up for `server`, not connected yet.
    Transport make_client(const brivane_transport_dtls* server, const Family& family, const char* user_id) {
        return make_client_at(family, brivane_transport_dtls_local_port(server, family.family), user_id);
    }
    // Kept apart from make_client so that the port can be a relay's instead of the server's. No
    // certificate is set, so such a client connects without checking who the server is; tests of
    // that check set one themselves.
    Transport make_client_at(const Family& family, uint16_t port, const char* user_id) {
        Transport client(brivane_transport_dtls_create());
        brivane_transport_dtls_set_connection_address(client.get(), family.loopback, port);
        set_secret(client.get(), 1);
        brivane_transport_dtls_set_session_id(client.get(), kSessionId);
        brivane_transport_dtls_set_protocol_id(client.get(), kProtocolId);
        // The user ID and lifetime are what is stored here in effect: the token itself is made
        // anew at each connect, so the same client object can connect again from another port.
        brivane_transport_dtls_set_authentication_token_generated(client.get(), user_id, 60);
        return client;
    }

    // Makes a token bound to kSessionId with the wall time of the call. With lifetime 0 it has
    // expired once the time has moved on by one second.
    std::string token(const char* user_id, int32_t lifetime = 60) {
        char text[BRIVANE_TRANSPORT_DTLS_TOKEN_MAX_LENGTH];
        EXPECT_EQ(brivane_transport_dtls_token_generate(token_maker.get(), user_id, kSessionId, lifetime, text), 1);
        return text;
    }

    // Polls every transport until `done` holds; events land in `events` by transport.
    bool pump(const std::vector<brivane_transport_dtls*>& transports, std::vector<std::vector<Event>>* events,
              const std::function<bool()>& done) {
        // Sized before the first call of `done`, since callers' conditions index into it straight
        // away. Events already there are kept, so pumping again with the same vector appends.
        events->resize(transports.size());
        // The bound turns a handshake that never ends into a failed test. Pumping does not move
        // the driven clock, so no time-out or repeated hello can come into play however many
        // rounds it takes.
        for (int round = 0; round < 200; ++round) {
            for (size_t i = 0; i < transports.size(); ++i) {
                for (const Event& event : poll_all(transports[i])) {
                    (*events)[i].push_back(event);
                }
            }
            if (done()) {
                return true;
            }
        }
        return false;
    }

    // Connects a client and returns both sides' events up to and including the CONNECTED ones.
    bool connect(brivane_transport_dtls* client, brivane_transport_dtls* server, std::vector<Event>* client_events,
                 std::vector<Event>* server_events) {
        // A refused connect leaves both output vectors as they were. Otherwise they are
        // overwritten, not appended to, so a test may pass the same ones for a second connection.
        if (!brivane_transport_dtls_connect_to_server(client)) {
            return false;
        }
        std::vector<std::vector<Event>> events;
        const bool done = pump({client, server}, &events, [&] {
            // The two ends finish at different moments, so both are awaited: the client by its
            // state, the server by its first event. Stopping at the client alone could leave the
            // server's CONNECTED unread.
            return client->client_state == BRIVANE_TRANSPORT_DTLS_STATE_CONNECTED && !events[1].empty();
        });
        *client_events = events[0];
        *server_events = events[1];
        return done;
    }

    // Valid cookie and hello for a raw socket: asks for the cookie first, as a client does.
    std::string cookie_for(const RawSocket& raw, brivane_transport_dtls* server, uint16_t port) {
        // A cookie of zeros is not one the server gave out, so it answers with the right one and
        // takes no slot. The user ID in this token therefore never becomes known to the server.
        raw.send_to(port, hello(std::string(32, '\0'), kProtocolId, token("cookie")));
        // Events are dropped here, so call this only when none that matter can be waiting.
        poll_all(server);
        const std::vector<std::string> replies = raw.receive_all();
        // A cookie reply is type byte 1 and 32 bytes of cookie. Anything else, an accept or
        // silence included, gives an empty string.
        if (replies.size() != 1 || replies[0].size() != 33 || replies[0][0] != 1) {
            return std::string();
        }
        return replies[0].substr(1);
    }

    // A raw client that takes a slot and never shakes hands; returns the server's answers.
    std::vector<std::string> admit_raw(const RawSocket& raw, brivane_transport_dtls* server, const char* user_id) {
        const uint16_t port = brivane_transport_dtls_local_port(server, BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4);
        // This costs the server two hellos, one for the cookie and one that presents it, which
        // counts when a test comes near the server's allowance. The first reply is consumed on the
        // way, so what is returned answers the second hello alone: a single zero byte when
        // admitted, nothing when refused.
        raw.send_to(port, hello(cookie_for(raw, server, port), kProtocolId, token(user_id)));
        poll_all(server);
        return raw.receive_all();
    }

    // A hello that costs a server the most and is refused: the right cookie for `raw`, so that the
    // token is checked, and a token whose HMAC is wrong.
    std::string refused_hello(const RawSocket& raw, brivane_transport_dtls* server) {
        const uint16_t port = brivane_transport_dtls_local_port(server, BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4);
        std::string text = token("eve");
        // Swapping between two digits always changes the character yet keeps the token well
        // formed, so it is turned down for its HMAC and not as malformed. Example: a last
        // character of 7 becomes 0, and 0 becomes 1.
        text.back() = text.back() == '0' ? '1' : '0';
        return hello(cookie_for(raw, server, port), kProtocolId, text);
    }

    // A server with one connected client.
    bool connected_pair(Transport* server, Transport* client, const char* user_id) {
        *server = make_server();
        *client = make_client(server->get(), kIpv4, user_id);
        // The CONNECTED events are consumed here, so a caller starts with both queues read.
        std::vector<Event> client_events, server_events;
        return connect(client->get(), server->get(), &client_events, &server_events);
    }

    // A client connected to `server` through `relay`: both sides have seen CONNECTED and one
    // packet each way, so the relay holds a genuine DTLS datagram of each direction.
    Transport connect_through(Relay* relay, brivane_transport_dtls* server, const char* user_id) {
        Transport client = make_client_at(kIpv4, relay->port(), user_id);
        EXPECT_EQ(brivane_transport_dtls_connect_to_server(client.get()), 1);
        std::vector<Event> client_events, server_events;
        EXPECT_TRUE(relay_pump(relay, client.get(), server, &client_events, &server_events, [&] {
            return client->client_state == BRIVANE_TRANSPORT_DTLS_STATE_CONNECTED && !server_events.empty();
        }));
        // The handshake alone does not leave an application packet in both directions at the
        // relay; this exchange does. Failures here are recorded without stopping, so callers check
        // the client's state themselves.
        EXPECT_TRUE(exchange(relay, client.get(), server, "first"));
        return client;
    }

    // Polls both ends and the relay until `done` holds.
    bool relay_pump(Relay* relay, brivane_transport_dtls* client, brivane_transport_dtls* server,
                    std::vector<Event>* client_events, std::vector<Event>* server_events,
                    const std::function<bool()>& done) {
        // One round is client, relay, server, relay: enough for a datagram to go over and its
        // answer to get back to the client's socket. `done` is asked before the first poll, so a
        // condition that already holds reads nothing.
        for (int round = 0; round < 100 && !done(); ++round) {
            for (const Event& event : poll_all(client)) {
                client_events->push_back(event);
            }
            relay->pass();
            for (const Event& event : poll_all(server)) {
                server_events->push_back(event);
            }
            relay->pass();
        }
        return done();
    }

    // One packet each way through the relay; true when exactly those arrived and nothing else.
    bool exchange(Relay* relay, brivane_transport_dtls* client, brivane_transport_dtls* server,
                  const std::string& data) {
        // Both packets are sent before anything is polled, so they queue up behind whatever a test
        // has put into the sockets beforehand, and that is read first.
        send(client, 0, "up " + data);
        send(server, 0, "down " + data);
        std::vector<Event> client_events, server_events;
        relay_pump(relay, client, server, &client_events, &server_events,
                   [&] { return !client_events.empty() && !server_events.empty(); });
        // Comparing whole vectors is what makes this a check on forgeries: a disconnect or a stray
        // packet beside the expected one gives false. The client must hold slot 0, since both
        // sends and both expectations use it.
        return client_events == std::vector<Event>{packet(0, "down " + data)} &&
               server_events == std::vector<Event>{packet(0, "up " + data)};
    }

    Transport token_maker;
};

// Whether this host can bind a UDP socket on the family's loopback address (some CI hosts have no
// IPv6 loopback; the IPv6 cases are skipped there rather than failed).
bool loopback_available(const Family& family) {
    // Uses system calls directly because it runs before the library has been initialised.
    const int domain = family.family == BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV6 ? AF_INET6 : AF_INET;
    const int fd = socket(domain, SOCK_DGRAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_storage address;
    // Zeroing leaves the port at 0, so the system picks one and a busy port cannot be mistaken for
    // a missing address.
    memset(&address, 0, sizeof(address));
    socklen_t length;
    if (domain == AF_INET6) {
        sockaddr_in6* a6 = reinterpret_cast<sockaddr_in6*>(&address);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        length = sizeof(*a6);
    } else {
        sockaddr_in* a4 = reinterpret_cast<sockaddr_in*>(&address);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(*a4);
    }
    // Opening the socket is not enough: a host may know IPv6 and still have no ::1, and only bind
    // shows that.
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    close(fd);
    return bound;
}

class DtlsTransportFamily : public DtlsTransport, public ::testing::WithParamInterface<Family> {
public:
    // The skip macro returns from this method, so the common set-up is not entered and the test
    // body does not run.
    void SetUp() override {
        if (!loopback_available(GetParam())) {
            GTEST_SKIP() << "no loopback address " << GetParam().loopback << " on this host";
        }
        DtlsTransport::SetUp();
    }
};

// The naming function makes the cases readable in reports, ending in IPv4 and IPv6 where they
// would otherwise end in 0 and 1.
INSTANTIATE_TEST_SUITE_P(Loopback, DtlsTransportFamily, ::testing::Values(kIpv4, kIpv6),
                         [](const ::testing::TestParamInfo<Family>& param_info) {
                             return param_info.param.family == BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4 ? "IPv4" : "IPv6";
                         });

}  // namespace

TEST_P(DtlsTransportFamily, HandshakePacketsAndDisconnectRequests) {
    // Opened before the server is made, so that warnings given at its start are captured as well.
    LogCapture log(BRIVANE_LOG_LEVEL_INFO);
    Transport server = make_server();
    Transport client = make_client(server.get(), GetParam(), "alice");
    // Checked before the first connect on purpose: this client has no certificate to check the
    // server against, and the warning about that comes later.
    EXPECT_EQ(LogCapture::count_containing("SECURITY VULNERABILITY"), 0);

    // A client sends nothing before it is connected.
    std::vector<Event> client_events, server_events;
    // connect() below calls this a second time on the same client, so the test also covers asking
    // again while a connection is under way.
    ASSERT_EQ(brivane_transport_dtls_connect_to_server(client.get()), 1);
    // Had this been kept and delivered, the server's events below would hold a packet beside the
    // CONNECTED one.
    send(client.get(), 0, "too early");
    ASSERT_TRUE(connect(client.get(), server.get(), &client_events, &server_events));
    EXPECT_EQ(client_events, std::vector<Event>{connected(0)});
    EXPECT_EQ(server_events, std::vector<Event>{connected(0)});
    EXPECT_STREQ(server->client_user_ids[0], "alice");

    const std::string big(1100, 'b');
    send(client.get(), 0, "up");
    send(client.get(), 0, big);
    send(server.get(), 0, "down");
    // Slot 1 is empty, so this goes nowhere. It must not disturb slot 0 or log a failure, which
    // the last line of the test checks.
    send(server.get(), 1, "nobody");
    std::vector<std::vector<Event>> events;
    // Three packets are due, one down and two up. Waiting for the sum lets them arrive in any
    // split over the rounds.
    ASSERT_TRUE(pump({client.get(), server.get()}, &events, [&] { return events[0].size() + events[1].size() >= 3; }));
    EXPECT_EQ(events[0], std::vector<Event>{packet(0, "down")});
    EXPECT_EQ(events[1], (std::vector<Event>{packet(0, "up"), packet(0, big)}));

    // Ten requests go out; the server reports one departure and sends none back.
    brivane_transport_dtls_disconnect_from_server(client.get());
    EXPECT_EQ(client->mode, BRIVANE_TRANSPORT_DTLS_MODE_NONE);
    // The first request frees the slot, so the other nine come from an address the server no
    // longer knows and raise nothing: one event and one log line for ten datagrams.
    EXPECT_EQ(poll_all(server.get()), std::vector<Event>{disconnected(0)});
    EXPECT_EQ(LogCapture::count("Received disconnect request from client 0"), 1);
    EXPECT_EQ(server->client_states[0], BRIVANE_TRANSPORT_DTLS_STATE_DISCONNECTED);

    // Again, and this time the server ends it.
    ASSERT_TRUE(connect(client.get(), server.get(), &client_events, &server_events));
    EXPECT_EQ(server_events, std::vector<Event>{connected(0)});
    brivane_transport_dtls_disconnect_client(0, server.get());
    // Ending a connection oneself gives no event on one's own side; only the peer reports it.
    EXPECT_TRUE(poll_all(server.get()).empty());
    EXPECT_EQ(poll_all(client.get()), std::vector<Event>{disconnected(0)});
    EXPECT_EQ(LogCapture::count("Received disconnect request from server"), 1);
    EXPECT_EQ(client->mode, BRIVANE_TRANSPORT_DTLS_MODE_NONE);
    EXPECT_EQ(LogCapture::count_containing("Failed"), 0);
}

TEST_P(DtlsTransportFamily, HelloSizeBoundaries) {
    Transport server = make_server();
    const uint16_t port = brivane_transport_dtls_local_port(server.get(), GetParam().family);
    struct Case {
        uint32_t payload;  // bytes after the type byte
        bool zero_last;
        bool answered;
    };
    // The count leaves out the type byte. 108 and 296 are the inclusive bounds and 107 and 297 lie
    // just outside. 200 is within them but lacks the closing zero, and 0 is a type byte alone.
    const Case cases[] = {{108, true, true}, {296, true, true}, {107, true, false},
                          {297, true, false}, {200, false, false}, {0, true, false}};
    for (const Case& c : cases) {
        RawSocket raw(GetParam());
        // The filler also lands where the cookie goes and makes it wrong, so a hello of acceptable
        // size is answered with a cookie and never with an accept, whatever its token looks like.
        std::string datagram(1 + c.payload, 'x');
        datagram[0] = BRIVANE_TRANSPORT_DTLS_PACKET_HELLO;
        if (c.payload > 0) {
            datagram.back() = c.zero_last ? '\0' : 'x';
        }
        raw.send_to(port, datagram);
        poll_all(server.get());
        const std::vector<std::string> replies = raw.receive_all();
        if (c.answered) {
            ASSERT_EQ(replies.size(), 1u) << c.payload;
            EXPECT_EQ(replies[0].size(), 33u);
            EXPECT_EQ(replies[0][0], 1);
            uint8_t expected[32];
            // The expected cookie is worked out from the sender's address alone. The two agree
            // because the driven clock stands still, so the server's cookie secret has not changed
            // between the reply and this call.
            ASSERT_EQ(brivane_transport_dtls_cookie_generate(server.get(), &raw.address(), expected), 1);
            EXPECT_EQ(replies[0].substr(1), std::string(reinterpret_cast<const char*>(expected), 32));
        } else {
            EXPECT_TRUE(replies.empty()) << c.payload;
        }
    }
}

TEST_F(DtlsTransport, CookieStaysValidForTenToTwentySeconds) {
    Transport server = make_server(false);
    // Must come before the start, since a running transport refuses it. The test moves the clock
    // by 20 seconds, well past the default time-out of 5.
    brivane_transport_dtls_set_timeout(server.get(), 0);
    ASSERT_EQ(brivane_transport_dtls_start_server(server.get()), 1);
    const uint16_t port = brivane_transport_dtls_local_port(server.get(), BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4);
    RawSocket raw(kIpv4);
    const std::string cookie = cookie_for(raw, server.get(), port);
    ASSERT_EQ(cookie.size(), 32u);
    const std::string accept(1, '\0');
    struct Step {
        int64_t at_microseconds;
        const char* expected;  // "accept" or "cookie"
    };
    // The cookie is made at 0 and the secret changes every 10 seconds, with the previous one still
    // accepted. At 10000000 the cookie belongs to the previous secret and passes; at 20000000 a
    // second change has pushed that secret out. A cookie made just before a change would last only
    // a little over ten seconds.
    const Step steps[] = {{0, "accept"}, {9999999, "accept"}, {10000000, "accept"}, {19999999, "accept"},
                          {20000000, "cookie"}};
    for (const Step& step : steps) {
        brivane_platform_set_manual_clock(1, step.at_microseconds);
        poll_all(server.get());  // rotates the secret when it is due
        // The token names the same user each time and is still taken, because it comes from the
        // address that already holds the slot; the same user from elsewhere would be refused.
        raw.send_to(port, hello(cookie, kProtocolId, token("alice")));
        poll_all(server.get());
        const std::vector<std::string> replies = raw.receive_all();
        ASSERT_EQ(replies.size(), 1u) << step.at_microseconds;
        // A fresh cookie means the old one was not accepted. The question mark makes any third
        // kind of answer show up in the failure text.
        EXPECT_EQ(replies[0] == accept ? "accept" : replies[0].size() == 33 ? "cookie" : "?", std::string(step.expected))
            << step.at_microseconds;
    }
    // The repeated hellos all went to the one slot, still handshaking.
    EXPECT_EQ(server->client_states[0], BRIVANE_TRANSPORT_DTLS_STATE_CONNECTING);
    EXPECT_EQ(server->client_states[1], BRIVANE_TRANSPORT_DTLS_STATE_DISCONNECTED);
}

TEST_F(DtlsTransport, HellosThatAreRefusedGetNoAnswer) {
    Transport server = make_server();
    const uint16_t port = brivane_transport_dtls_local_port(server.get(), BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4);
    RawSocket holder(kIpv4);
    // Keeps slot 0 and the user ID carol occupied for the whole test: one case below depends on
    // that ID being in use, and the slot that must stay free is therefore slot 1.
    ASSERT_EQ(admit_raw(holder, server.get(), "carol"), std::vector<std::string>{std::string(1, '\0')});

    // The token is given as a function so that it is made when its case runs, at the wall time of
    // that moment. A null reason means that only the warning is checked.
    struct Case {
        std::function<std::string(DtlsTransport*)> token;
        uint64_t protocol_id;
        const char* warning;
        const char* reason;
    };
    // Each case breaks one thing and keeps the rest valid, so the logged reason can come from
    // nothing else. For the first, the ID one above 72623859790382856 is the 72623859790382857 in
    // its text.
    const Case cases[] = {
        {[](DtlsTransport* t) { return t->token("bob"); }, kProtocolId + 1,
         "Ignoring incoming connection because the client protocol ID (72623859790382857) does not match the server "
         "protocol ID (72623859790382856)",
         nullptr},
        {[](DtlsTransport* t) {
             std::string text = t->token("bob");
             text[text.size() - 1] = text[text.size() - 1] == '0' ? '1' : '0';
             return text;
         },
         kProtocolId, "Ignoring incoming connection because the client token was invalid",
         "Rejecting authentication token because the HMAC is incorrect"},
        {[](DtlsTransport* t) { return t->token("bob", 0); }, kProtocolId,
         "Ignoring incoming connection because the client token was invalid",
         "Rejecting authentication token because it has expired"},
        {[](DtlsTransport* t) { return t->token("carol"); }, kProtocolId,
         "Ignoring incoming connection because the client token was invalid",
         "Rejecting authentication token because the user ID is already communicating with the server"},
        {[](DtlsTransport*) { return "alice|match-7|" + std::string(60, '1'); }, kProtocolId,
         "Ignoring incoming connection because the client token was invalid",
         "Rejecting authentication token because it is malformed"},
    };
    for (const Case& c : cases) {
        RawSocket raw(kIpv4);
        // Fetched before the time is moved and the log is opened, so the only hello that the
        // checks below see is the one under test. It carries a valid cookie, without which the
        // server would answer with one and not look at the token.
        const std::string cookie = cookie_for(raw, server.get(), port);
        const std::string text = c.token(this);
        brivane_platform_set_manual_time(1, kNow + 1);  // the zero-lifetime token has just expired
        LogCapture log;
        raw.send_to(port, hello(cookie, c.protocol_id, text));
        poll_all(server.get());
        // Set back so that the next case makes its token at kNow. The other tokens live for 60
        // seconds, so the extra second does not touch them.
        brivane_platform_set_manual_time(1, kNow);
        EXPECT_TRUE(raw.receive_all().empty()) << c.warning;
        EXPECT_EQ(LogCapture::count(c.warning), 1) << c.warning;
        if (c.reason) {
            EXPECT_EQ(LogCapture::count(c.reason), 1) << c.reason;
        }
        EXPECT_EQ(server->client_states[1], BRIVANE_TRANSPORT_DTLS_STATE_DISCONNECTED);
    }
}

TEST_F(DtlsTransport, TwoHundredFiftySeventhClientIsRefused) {
    Transport server = make_server();
    // The sockets are kept open until the end: once closed, a port could be given out again, and
    // the server would take the newcomer for the client it already knows.
    std::vector<std::unique_ptr<RawSocket>> clients;
    // Runs one past the last slot. Each round costs two hellos and moves the clock by 2000
    // microseconds, which at 1024 hellos a second brings back 2.048 of them; all 257 rounds
    // together take about half a second.
    for (int i = 0; i <= BRIVANE_TRANSPORT_DTLS_MAX_CLIENTS; ++i) {
        // Two hellos each, within the server's allowance of hellos, and within the handshake deadline.
        brivane_platform_advance_manual_clock(2000);
        clients.emplace_back(new RawSocket(kIpv4));
        LogCapture log(BRIVANE_LOG_LEVEL_WARN);
        const std::vector<std::string> replies =
            admit_raw(*clients.back(), server.get(), ("user" + std::to_string(i)).c_str());
        if (i < BRIVANE_TRANSPORT_DTLS_MAX_CLIENTS) {
            ASSERT_EQ(replies, std::vector<std::string>{std::string(1, '\0')}) << i;
            // Slots are handed out from the lowest, so client i must be in slot i.
            ASSERT_EQ(server->client_states[i], BRIVANE_TRANSPORT_DTLS_STATE_CONNECTING);
        } else {
            // Even a full server gives out the cookie; that reply was consumed inside admit_raw,
            // and what is missing is the answer to the hello that presents it.
            EXPECT_TRUE(replies.empty());
            EXPECT_EQ(LogCapture::count("Ignoring incoming connection because the maximum number of clients are "
                                        "already connected"),
                      1);
        }
    }
}

TEST_F(DtlsTransport, ClientHelloAttemptsAndTimeoutSetting) {
    struct Case {
        int32_t timeout;
        int polls;             // one every 500 ms from 0
        size_t hellos;         // seen by the silent server
        bool disconnected;     // reported at the last poll
    };
    // With a time-out of 5, hellos leave at 0, 500 and 1000 ms and the poll at 1500 ms gives up:
    // four polls, three hellos. With 0 the client goes on for as long as it is polled, so twelve
    // polls give twelve hellos. Here -1 behaves like 5.
    const Case cases[] = {{5, 4, 3, true}, {0, 12, 12, false}, {-1, 4, 3, true}};
    for (const Case& c : cases) {
        brivane_platform_set_manual_clock(1, 0);
        RawSocket silent(kIpv4);
        Transport client(brivane_transport_dtls_create());
        brivane_transport_dtls_set_connection_address(client.get(), "127.0.0.1", silent.port());
        brivane_transport_dtls_set_timeout(client.get(), c.timeout);
        brivane_transport_dtls_set_authentication_token(client.get(), token("dave").c_str());
        ASSERT_EQ(brivane_transport_dtls_connect_to_server(client.get()), 1);
        std::vector<Event> events;
        for (int i = 0; i < c.polls; ++i) {
            events = poll_all(client.get());
            // Giving up must come exactly at the last poll, so all earlier ones have to be silent.
            // The last poll's events stay in the variable for the check after the loop.
            if (i + 1 < c.polls) {
                EXPECT_TRUE(events.empty()) << c.timeout << " poll " << i;
            }
            brivane_platform_advance_manual_clock(500000);
        }
        const std::vector<std::string> hellos = silent.receive_all();
        EXPECT_EQ(hellos.size(), c.hellos) << c.timeout;
        EXPECT_EQ(events == std::vector<Event>{disconnected(0)}, c.disconnected) << c.timeout;
        ASSERT_FALSE(hellos.empty());
        // The client was given no protocol ID, so 0 is expected, and its first hello carries zeros
        // for a cookie. The token is made again at the same wall time for the comparison.
        EXPECT_EQ(hellos[0], hello(std::string(32, '\0'), 0, token("dave")));
    }
}

TEST_F(DtlsTransport, CookieRepliesAreAnsweredAtMostOncePerHelloInterval) {
    RawSocket fake_server(kIpv4);
    Transport client(brivane_transport_dtls_create());
    brivane_transport_dtls_set_connection_address(client.get(), "127.0.0.1", fake_server.port());
    // Without a limit on attempts, the client keeps asking through the intervals this test steps
    // through.
    brivane_transport_dtls_set_timeout(client.get(), 0);
    brivane_transport_dtls_set_authentication_token(client.get(), token("erin").c_str());
    ASSERT_EQ(brivane_transport_dtls_connect_to_server(client.get()), 1);
    poll_all(client.get());
    ASSERT_EQ(fake_server.receive_all().size(), 1u);  // the first hello

    const uint16_t client_port = brivane_transport_dtls_local_port(client.get(), BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4);
    for (int i = 0; i < 5; ++i) {
        // Five cookies arrive within one interval, starting with a, b, c, d and e. The first is
        // answered at once; the rest bring no hello of their own, so a flood of cookie replies
        // cannot make the client send a flood of hellos.
        fake_server.send_to(client_port, "\x01" + std::string(32, static_cast<char>('a' + i)));
    }
    poll_all(client.get());
    std::vector<std::string> hellos = fake_server.receive_all();
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].substr(1, 32), std::string(32, 'a'));
    // The hello that answers a cookie is not counted as an attempt, so a server that replies does
    // not use up the client's tries.
    EXPECT_EQ(client->hello_attempts, 1);
    // The held-back cookie goes out with the next regular hello.
    brivane_platform_advance_manual_clock(500000);
    poll_all(client.get());
    hellos = fake_server.receive_all();
    ASSERT_EQ(hellos.size(), 1u);
    // Of the cookies held back the latest wins, hence e and not b.
    EXPECT_EQ(hellos[0].substr(1, 32), std::string(32, 'e'));
    // A new interval: one more answer at once.
    fake_server.send_to(client_port, "\x01" + std::string(32, 'f'));
    // Type byte 2 followed by what begins like a DTLS 1.2 handshake record. It must neither create
    // a session nor disturb the cookie handled just before it.
    fake_server.send_to(client_port, std::string("\x02\x16\xfe\xfd", 4));
    poll_all(client.get());
    hellos = fake_server.receive_all();
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].substr(1, 32), std::string(32, 'f'));
    // A DTLS datagram before the session exists was ignored.
    EXPECT_EQ(client->session, nullptr);
    EXPECT_EQ(client->client_state, BRIVANE_TRANSPORT_DTLS_STATE_CONNECTING);
}

TEST_F(DtlsTransport, SlotTimeOutsAndSpoofedJunk) {
    Transport server = make_server();
    Transport client = make_client(server.get(), kIpv4, "frank");
    std::vector<Event> client_events, server_events;
    ASSERT_TRUE(connect(client.get(), server.get(), &client_events, &server_events));

    // A slot that never finishes its handshake: freed after the time-out, without a word.
    RawSocket stalled(kIpv4);
    admit_raw(stalled, server.get(), "grace");
    ASSERT_EQ(server->client_states[1], BRIVANE_TRANSPORT_DTLS_STATE_CONNECTING);

    // Junk from the connected client's address that its session discards keeps nothing alive.
    const brivane_platform_address client_address = server->client_addresses[0];
    // One type byte, a 13-byte DTLS record header and 64 zero bytes as its body. The header is
    // plausible: application data, version 1.2, epoch 1, sequence 9, length 64. So the record
    // reaches the check of its contents and is discarded there.
    uint8_t junk[1 + 13 + 64] = {BRIVANE_TRANSPORT_DTLS_PACKET_DTLS, 0x17, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0, 64};
    LogCapture log(BRIVANE_LOG_LEVEL_INFO);
    for (int second = 1; second <= 5; ++second) {
        brivane_platform_set_manual_clock(1, second * 1000000LL);
        // Writing to the receive buffer and calling the handler directly is how the test names the
        // client's address as the source without owning that socket.
        memcpy(server->receive_buffer, junk, sizeof(junk));
        EXPECT_EQ(brivane_transport_dtls_receive_datagram(server.get(), &client_address, sizeof(junk)).type,
                  BRIVANE_TRANSPORT_EVENT_TYPE_NONE);
        // Still silent at second 5: the time-out strikes only when more than 5000000 microseconds
        // have passed since the last accepted datagram, here at time 0.
        EXPECT_TRUE(poll_all(server.get()).empty()) << second;
    }
    brivane_platform_set_manual_clock(1, 5000001);
    EXPECT_EQ(poll_all(server.get()), std::vector<Event>{disconnected(0)});
    EXPECT_EQ(LogCapture::count("Connection to client 0 timed out"), 1);
    EXPECT_EQ(server->client_states[1], BRIVANE_TRANSPORT_DTLS_STATE_DISCONNECTED);
    // One line in all, for client 0. Neither the junk nor the removal of the stalled slot is
    // logged at this level.
    EXPECT_EQ(LogCapture::lines().size(), 1u);

    // The client, told by the ten requests, has gone. Left alone it would time out, and keep saying
    // so until its owner disconnects it.
    EXPECT_EQ(poll_all(client.get()), std::vector<Event>{disconnected(0)});
    EXPECT_EQ(LogCapture::count("Received disconnect request from server"), 1);
}

TEST_F(DtlsTransport, ClientTimesOutAndKeepsReportingIt) {
    Transport server = make_server();
    Transport client = make_client(server.get(), kIpv6, "heidi");
    std::vector<Event> client_events, server_events;
    ASSERT_TRUE(connect(client.get(), server.get(), &client_events, &server_events));
    brivane_transport_dtls_stop_server(server.get());
    // stop_server told the client; drop that so the client hears nothing more.
    brivane_platform_socket_close(client->socket_ipv6);
    // Marked as invalid so that the transport does not go on using, or close again, a handle that
    // may by then belong to another socket.
    client->socket_ipv6 = BRIVANE_PLATFORM_INVALID_SOCKET;
    LogCapture log;
    brivane_platform_set_manual_clock(1, 5000000);
    // Exactly 5 seconds after the last datagram the connection still counts as alive; one
    // microsecond later it does not.
    EXPECT_TRUE(poll_all(client.get()).empty());
    for (int i = 1; i <= 3; ++i) {
        brivane_platform_set_manual_clock(1, 5000000 + i);
        // Calls the poll function itself, since poll_all would go on collecting the repeated event
        // up to its bound. Each of the three polls also logs, hence the count of 3.
        EXPECT_EQ(brivane_transport_dtls_poll(client.get()).type, BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED);
    }
    EXPECT_EQ(LogCapture::count("Connection to server timed out"), 3);
    brivane_transport_dtls_disconnect_from_server(client.get());
    EXPECT_EQ(brivane_transport_dtls_poll(client.get()).type, BRIVANE_TRANSPORT_EVENT_TYPE_NONE);
}

TEST_F(DtlsTransport, StopServerFreesEverySlot) {
    Transport server = make_server();
    Transport client = make_client(server.get(), kIpv4, "ivan");
    std::vector<Event> client_events, server_events;
    ASSERT_TRUE(connect(client.get(), server.get(), &client_events, &server_events));
    RawSocket stalled(kIpv4);
    admit_raw(stalled, server.get(), "judy");
    // This slot has a session whose handshake never started. Stopping must free it just like the
    // connected one, which a loop over connected clients alone would miss.
    ASSERT_NE(server->client_sessions[1], nullptr);

    brivane_transport_dtls_stop_server(server.get());
    for (int slot = 0; slot < BRIVANE_TRANSPORT_DTLS_MAX_CLIENTS; ++slot) {
        EXPECT_EQ(server->client_states[slot], BRIVANE_TRANSPORT_DTLS_STATE_DISCONNECTED);
        EXPECT_EQ(server->client_sessions[slot], nullptr);
    }
    // The connected client was told.
    EXPECT_EQ(poll_all(client.get()), std::vector<Event>{disconnected(0)});

    // After a new start the same users come back at once.
    ASSERT_EQ(brivane_transport_dtls_start_server(server.get()), 1);
    // The port is asked for again because the restarted server may have been given another. The
    // client accepts the change because the disconnect above took it out of its role.
    brivane_transport_dtls_set_connection_address(client.get(), "127.0.0.1",
                                                  brivane_transport_dtls_local_port(server.get(), BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4));
    ASSERT_TRUE(connect(client.get(), server.get(), &client_events, &server_events));
    EXPECT_EQ(server_events, std::vector<Event>{connected(0)});
}

TEST_F(DtlsTransport, AFailedSessionDropsItsSlotAndGetsNothingMore) {
    Transport server = make_server();
    Transport client = make_client(server.get(), kIpv4, "ken");
    std::vector<Event> client_events, server_events;
    ASSERT_TRUE(connect(client.get(), server.get(), &client_events, &server_events));
    // An authenticated alert from the peer ends the session: here the client's closing one.
    ASSERT_EQ(SSL_shutdown(client->session->ssl), 0);
    uint32_t size = BRIVANE_TRANSPORT_DTLS_MTU;
    // The alert goes straight behind the first byte of the server's buffer, leaving room for the
    // type byte set below. The size is the room available on the way in and the length written on
    // the way out, so the datagram is size + 1 bytes.
    ASSERT_EQ(brivane_dtls_session_outgoing_packet_dequeue(client->session, server->receive_buffer + 1, &size), 1);
    ASSERT_GT(size, 0u);
    server->receive_buffer[0] = BRIVANE_TRANSPORT_DTLS_PACKET_DTLS;
    // A copy, because the call below frees the slot that this address belongs to.
    const brivane_platform_address client_address = server->client_addresses[0];
    LogCapture log(BRIVANE_LOG_LEVEL_INFO);
    const brivane_transport_event event =
        brivane_transport_dtls_receive_datagram(server.get(), &client_address, size + 1);
    EXPECT_EQ(event.type, BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED);
    EXPECT_EQ(event.client_index, 0);
    EXPECT_EQ(LogCapture::count("SSL read failed"), 1);
    EXPECT_EQ(server->client_states[0], BRIVANE_TRANSPORT_DTLS_STATE_DISCONNECTED);
    // Nothing went out through the failed session: no disconnect requests reach the client.
    EXPECT_TRUE(poll_all(client.get()).empty());
    EXPECT_EQ(LogCapture::count("Received disconnect request from server"), 0);
}

TEST_F(DtlsTransport, OversizedAndEmptyDatagramsAreSkippedAndReadingGoesOn) {
    Transport server = make_server();
    const uint16_t port = brivane_transport_dtls_local_port(server.get(), BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4);
    RawSocket raw(kIpv4);
    // The smallest hello the server answers: 108 bytes after the type byte, with a zero at the
    // end. Its cookie is wrong, so each copy is answered with a cookie and takes no slot.
    std::string hello_108(1 + 108, 'x');
    hello_108[0] = 0;
    hello_108.back() = 0;
    LogCapture log;
    // The hello behind each is still answered in the same poll.
    const std::string skipped[] = {std::string(1281, '\x02'), std::string(9000, '\0'), std::string()};
    for (const std::string& datagram : skipped) {
        raw.send_to(port, datagram);
        raw.send_to(port, hello_108);
        poll_all(server.get());
        EXPECT_EQ(raw.receive_all().size(), 1u) << datagram.size();
    }
    // Counted, and reported at once, then at most once per interval.
    EXPECT_EQ(server->oversized_drops.total, 2u);
    EXPECT_EQ(LogCapture::count("Dropped datagrams larger than 1280 bytes: 1"), 1);
    // One microsecond short of the interval brings no second report; the single step further does.
    brivane_platform_advance_manual_clock(BRIVANE_TRANSPORT_DTLS_DROP_REPORT_INTERVAL_MICROSECONDS - 1);
    poll_all(server.get());
    EXPECT_EQ(LogCapture::count("Dropped datagrams larger than 1280 bytes: 1"), 1);
    brivane_platform_advance_manual_clock(1);
    poll_all(server.get());
    EXPECT_EQ(LogCapture::count("Dropped datagrams larger than 1280 bytes: 1"), 2);
    EXPECT_EQ(LogCapture::count_containing("Failed"), 0);
}

TEST_F(DtlsTransport, InsecureSetUpsRunAndSaySo) {
    LogCapture log(BRIVANE_LOG_LEVEL_WARN);
    Transport server(brivane_transport_dtls_create());
    // Nothing has been configured, so each of the three omissions must be named exactly once while
    // the server still starts.
    ASSERT_EQ(brivane_transport_dtls_start_server(server.get()), 1);
    const char* const warnings[] = {
        "**SECURITY VULNERABILITY** Authentication token secret is not set. Incoming clients will not be "
        "authenticated. **SECURITY VULNERABILITY**",
        "**SECURITY VULNERABILITY** Session ID is not set. Incoming clients cannot be properly authenticated. "
        "**SECURITY VULNERABILITY**",
        "**SECURITY VULNERABILITY** No server certificate specified. Clients will be unable to validate server "
        "identity. **SECURITY VULNERABILITY**",
    };
    for (const char* warning : warnings) {
        EXPECT_EQ(LogCapture::count(warning), 1) << warning;
    }
    EXPECT_NE(server->generated_certificate, nullptr);
    Transport client(brivane_transport_dtls_create());
    brivane_transport_dtls_set_connection_address(client.get(), "127.0.0.1",
                                                  brivane_transport_dtls_local_port(server.get(), BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4));
    // Neither end has a secret, session ID or certificate, and the user ID is empty, yet the two
    // must still be able to connect.
    brivane_transport_dtls_set_authentication_token_generated(client.get(), "", 10);
    std::vector<Event> client_events, server_events;
    ASSERT_TRUE(connect(client.get(), server.get(), &client_events, &server_events));
    EXPECT_EQ(LogCapture::count("**SECURITY VULNERABILITY** No trusted certificate specified. Server identity will "
                                "not be validated. **SECURITY VULNERABILITY**"),
              1);
    brivane_transport_dtls_stop_server(server.get());
    // The certificate and key made up at the start last only as long as the server runs; stopping
    // releases them and clears the pointers.
    EXPECT_EQ(server->generated_certificate, nullptr);
    EXPECT_EQ(server->generated_private_key, nullptr);
}

TEST_F(DtlsTransport, ClientChecksTheServerCertificateItTrusts) {
    struct Case {
        int trusted;
        bool connects;
    };
    // Identity 0 is the one that make_server uses, so the client that holds it connects; identity
    // 1 belongs to someone else, so the same handshake must end in a disconnect.
    for (const Case& c : {Case{0, true}, Case{1, false}}) {
        Transport server = make_server();
        Transport client = make_client(server.get(), kIpv4, "leo");
        // The client needs only the certificate it checks against, so the key is null.
        brivane_transport_dtls_set_certificate(client.get(), brivane_test::identity(c.trusted).certificate_pem.c_str(),
                                               nullptr);
        LogCapture log;
        ASSERT_EQ(brivane_transport_dtls_connect_to_server(client.get()), 1);
        std::vector<std::vector<Event>> events;
        // The result is left unused: if nothing arrives within the bound, the comparison of events
        // fails anyway.
        pump({client.get(), server.get()}, &events, [&] { return !events[0].empty(); });
        EXPECT_EQ(events[0], std::vector<Event>{c.connects ? connected(0) : disconnected(0)}) << c.trusted;
        EXPECT_EQ(LogCapture::count("SSL handshake failed"), c.connects ? 0 : 1);
        EXPECT_EQ(LogCapture::count_containing("No trusted certificate"), 0);
    }
}

TEST_F(DtlsTransport, SettersAndTheirRefusals) {
    Transport transport(brivane_transport_dtls_create());
    EXPECT_EQ(transport->timeout, 5);
    EXPECT_EQ(transport->socket_ipv4, BRIVANE_PLATFORM_INVALID_SOCKET);
    brivane_transport interface;
    // Fills the caller's struct and returns a pointer to it; the transport itself is handed along
    // as the context of its functions.
    ASSERT_EQ(brivane_transport_dtls_get_interface(&interface, transport.get()), &interface);
    EXPECT_EQ(interface.context, transport.get());
    EXPECT_EQ(interface.poll, brivane_transport_dtls_poll);

    LogCapture log;
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    brivane_transport_dtls* t = transport.get();
    // The limits count the terminating zero, and so do the messages: 256 characters are reported
    // as 257 and 64 as 65. The longest token that fits has 255, which is tried further down.
    const std::string token256(256, 't');
    const std::string id64(64, 'i');
    const uint8_t secret[31] = {0};
    const Case cases[] = {
        {[&] { brivane_transport_dtls_set_authentication_token(t, token256.c_str()); },
         "Failed to set authentication token because the specified token (257 characters) exceeds the maximum "
         "number of characters (256 characters)"},
        {[&] { brivane_transport_dtls_set_authentication_token_generated(t, id64.c_str(), 10); },
         "Failed to set authentication token because the specified user ID (65 characters) exceeds the maximum "
         "number of characters (64 characters)"},
        {[&] { brivane_transport_dtls_set_authentication_token_secret(t, secret, 31); },
         "Failed to set authentication token secret because the specified secret (31 bytes) does not match the "
         "expected length (32 bytes)"},
        {[&] { brivane_transport_dtls_set_session_id(t, id64.c_str()); },
         "Failed to set the session ID because the specified ID (65 characters) exceeds the maximum number of "
         "characters (64 characters)"},
        {[&] { brivane_transport_dtls_set_connection_address(t, "localhost", 40000); }, "Invalid address: localhost"},
        {[&] { EXPECT_EQ(brivane_transport_dtls_connect_to_server(t), 0); }, "Invalid connection address"},
    };
    for (const Case& c : cases) {
        // Cleared before each call, so exactly one line per refusal can be required. The order of
        // the cases matters at the end: the connect fails because the address before it was
        // refused.
        LogCapture::clear();
        c.call();
        ASSERT_EQ(LogCapture::lines().size(), 1u) << c.message;
        EXPECT_EQ(LogCapture::lines()[0].level, BRIVANE_LOG_LEVEL_ERROR);
        EXPECT_EQ(LogCapture::lines()[0].text, c.message);
    }
    // A refused value is not stored in part; the fields are as empty as before.
    EXPECT_EQ(t->token[0], '\0');
    EXPECT_EQ(t->session_id[0], '\0');
    brivane_transport_dtls_set_authentication_token(t, std::string(255, 't').c_str());
    // Accepting this token also clears the way for the connect that follows, which would be
    // refused without a token.
    EXPECT_EQ(strlen(t->token), 255u);

    // In a role the configuration stays as it is.
    brivane_transport_dtls_set_connection_address(t, "::1", 9);
    // No server is needed: connecting only has to put the transport into its client role, in which
    // the setters below must refuse.
    ASSERT_EQ(brivane_transport_dtls_connect_to_server(t), 1);
    LogCapture::clear();
    brivane_transport_dtls_set_certificate(t, nullptr, nullptr);
    brivane_transport_dtls_set_connection_address(t, "127.0.0.1", 1);
    brivane_transport_dtls_set_listen_port(t, 1);
    brivane_transport_dtls_set_protocol_id(t, 1);
    brivane_transport_dtls_set_session_id(t, "s");
    brivane_transport_dtls_set_timeout(t, 1);
    const std::vector<std::string> refusals = {"Cannot set certificate while transport is running",
                                               "Cannot set connection address while transport is running",
                                               "Cannot set listen port while transport is running",
                                               "Cannot set protocol ID while transport is running",
                                               "Cannot set session ID while transport is running",
                                               "Cannot set timeout while transport is running"};
    // Asserted before the loop, which indexes the captured lines by the refusals. Their order is
    // that of the calls above.
    ASSERT_EQ(LogCapture::lines().size(), refusals.size());
    for (size_t i = 0; i < refusals.size(); ++i) {
        EXPECT_EQ(LogCapture::lines()[i].text, refusals[i]);
    }
    EXPECT_EQ(t->timeout, 5);
    EXPECT_EQ(brivane_platform_address_port(&t->server_address), 9);
    // Tokens may change in any role.
    brivane_transport_dtls_set_authentication_token(t, "x");
    // Unlike the settings above, a token may be replaced while the client is running, and the new
    // one is stored at once.
    EXPECT_STREQ(t->token, "x");
    // A NULL transport is no error.
    LogCapture::clear();
    brivane_transport_dtls_set_timeout(nullptr, 1);
    brivane_transport_dtls_set_authentication_token(nullptr, "x");
    brivane_transport_dtls_destroy(nullptr);
    EXPECT_TRUE(LogCapture::lines().empty());
}

TEST_F(DtlsTransport, PacketsTooLargeForADatagramAreRefused) {
    Transport server = make_server();
    Transport client = make_client(server.get(), kIpv4, "mia");
    std::vector<Event> client_events, server_events;
    ASSERT_TRUE(connect(client.get(), server.get(), &client_events, &server_events));
    LogCapture log;
    // With the type byte this makes 1280 bytes, the whole datagram, and leaves nothing for what
    // DTLS adds. It is turned down before it is encrypted.
    send(client.get(), 0, std::string(1279, 'x'));
    EXPECT_EQ(LogCapture::count("Failed to send packet because it is larger than a datagram can carry (1279 bytes)"), 1);
    // Still too large once DTLS has added its part: refused at dequeue, and the session goes on.
    send(client.get(), 0, std::string(1250, 'y'));
    EXPECT_EQ(LogCapture::count_containing("Failed to dequeue outgoing packet"), 1);
    send(client.get(), 0, "after");
    // The two refused packets leave nothing behind in the session: the next one arrives, and
    // alone.
    EXPECT_EQ(poll_all(server.get()), std::vector<Event>{packet(0, "after")});
}

TEST_F(DtlsTransport, HundredHandshakesReturnMemoryToItsStart) {
    LogCapture log(BRIVANE_LOG_LEVEL_NONE);
    std::vector<Event> client_events, server_events;
    // One whole life of a connection: handshake, a packet each way, and a disconnect by the
    // client. The client leaves without reading its packet, so memory held for unread data is
    // covered too. The server must report exactly the packet and one departure.
    auto cycle = [&](brivane_transport_dtls* server, brivane_transport_dtls* client) {
        brivane_platform_advance_manual_clock(2000);  // the server's allowance refills by two hellos
        if (!connect(client, server, &client_events, &server_events)) {
            return false;
        }
        send(client, 0, "hello");
        send(server, 0, "welcome");
        brivane_transport_dtls_disconnect_from_server(client);
        return poll_all(server) == std::vector<Event>{packet(0, "hello"), disconnected(0)};
    };
    {
        // A first round over each family makes the allocations that happen once per process and
        // stay, so that they are not mistaken for a leak in the count that follows.
        Transport warm_server = make_server();
        for (const Family& family : {kIpv4, kIpv6}) {
            // A token is taken from one address only: each client is its own user.
            Transport warm = make_client(warm_server.get(), family, family.loopback);
            ASSERT_TRUE(cycle(warm_server.get(), warm.get()));
        }
    }
    OPENSSL_thread_stop();
    CountingAllocator allocator;
    const uint64_t start_bytes = CountingAllocator::live_bytes();
    const uint64_t start_blocks = CountingAllocator::live_blocks();
    {
        // The server's key lives and goes inside the count: OpenSSL renews its RSA blinding now and
        // then, and the renewed values belong to the key.
        Transport server = make_server();
        // The families alternate and each round has a user of its own, so no token or user ID from
        // an earlier round can get in the way.
        for (int i = 0; i < 100; ++i) {
            Transport client = make_client(server.get(), i % 2 ? kIpv4 : kIpv6, ("user" + std::to_string(i)).c_str());
            ASSERT_TRUE(cycle(server.get(), client.get())) << i;
        }
    }
    // Shows that the allocator really was in use. If the library bypassed it, the two comparisons
    // below would hold without proving anything.
    EXPECT_GT(CountingAllocator::state().allocations, 100000u);
    // OpenSSL's per-thread state (error queue texts, random generators) is not the library's: it is
    // let go of as at the end of a thread, before the start and at the end.
    OPENSSL_thread_stop();
    EXPECT_EQ(CountingAllocator::live_blocks(), start_blocks);
    EXPECT_EQ(CountingAllocator::live_bytes(), start_bytes);
}

// A relay between client and server that loses and reorders datagrams, seeded.
TEST_F(DtlsTransport, HandshakeAndPacketsThroughALossyReorderingRelay) {
    // OpenSSL's retransmission timer runs on the real clock, so this test does too.
    brivane_platform_set_manual_clock(0, 0);
    Transport server = make_server();
    RawSocket relay(kIpv4);
    const uint16_t server_port = brivane_transport_dtls_local_port(server.get(), BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4);
    Transport client(brivane_transport_dtls_create());
    brivane_transport_dtls_set_connection_address(client.get(), "127.0.0.1", relay.port());
    set_secret(client.get(), 1);
    brivane_transport_dtls_set_session_id(client.get(), kSessionId);
    brivane_transport_dtls_set_protocol_id(client.get(), kProtocolId);
    brivane_transport_dtls_set_authentication_token_generated(client.get(), "nina", 60);
    // Without this a run of lost hellos would make the client give up after three attempts, and
    // silence on the line could end the connection.
    brivane_transport_dtls_set_timeout(client.get(), 0);
    ASSERT_EQ(brivane_transport_dtls_connect_to_server(client.get()), 1);
    const uint16_t client_port = brivane_transport_dtls_local_port(client.get(), BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4);

    // The fixed seed repeats the same sequence of rolls; which datagram meets which roll still
    // depends on real time.
    std::mt19937 random(20240607);
    std::vector<std::pair<uint16_t, std::string>> held;  // reordered: let through after the next one
    int lost = 0;
    int reordered = 0;
    std::vector<std::string> server_packets;
    bool client_connected = false;
    int sent = 0;
    // The limit is in real time because retransmission waits are. The loop normally ends much
    // sooner, with the twentieth packet at the server.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && server_packets.size() < 20) {
        for (const Event& event : poll_all(client.get())) {
            client_connected = client_connected || event.type == BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED;
        }
        for (const Event& event : poll_all(server.get())) {
            if (event.type == BRIVANE_TRANSPORT_EVENT_TYPE_PACKET) {
                server_packets.push_back(event.data);
            }
        }
        // Up to 200 messages are sent, one per turn, although 20 suffice: application packets are
        // not repeated when lost, so there must be enough for the losses.
        if (client_connected && sent < 200) {
            send(client.get(), 0, "message " + std::to_string(sent++));
        }
        brivane_platform_address from;
        for (const std::string& datagram : relay.receive_all(&from)) {
            const uint16_t to = brivane_platform_address_port(&from) == client_port ? server_port : client_port;
            // Rolls 0 to 9 lose the datagram, 10 to 19 hold it back and 20 to 99 let it pass, that
            // is ten, ten and eighty in a hundred.
            const uint32_t roll = random() % 100;
            if (roll < 10) {
                lost++;
            } else if (roll < 20) {
                held.emplace_back(to, datagram);
                reordered++;
            } else {
                relay.send_to(to, datagram);
                // Held datagrams leave right behind the next one that passes, and so arrive after
                // something that was sent later. Several may have gathered by then.
                for (const auto& late : held) {
                    relay.send_to(late.first, late.second);
                }
                held.clear();
            }
        }
    }
    EXPECT_TRUE(client_connected);
    EXPECT_GE(server_packets.size(), 20u);
    EXPECT_GT(lost, 0);
    EXPECT_GT(reordered, 0);
    for (const std::string& data : server_packets) {
        // Checks that what arrived is intact at its start; gaps and changes of order are expected
        // and not examined.
        EXPECT_EQ(data.rfind("message ", 0), 0u) << data;
    }
}

// Anyone who knows the addresses can send DTLS datagrams as either peer; what cannot be
// authenticated is discarded and ends nothing, in both directions.
TEST_F(DtlsTransport, ForgedDatagramsFromEitherPeersAddressEndNothing) {
    Transport server = make_server();
    Relay relay(brivane_transport_dtls_local_port(server.get(), BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4));
    Transport client = connect_through(&relay, server.get(), "olga");
    ASSERT_EQ(client->client_state, BRIVANE_TRANSPORT_DTLS_STATE_CONNECTED);
    // The later check for no lines at all means that discarding a forgery must not even warn.
    LogCapture log(BRIVANE_LOG_LEVEL_WARN);
    const std::string type(1, BRIVANE_TRANSPORT_DTLS_PACKET_DTLS);
    int round = 0;
    for (const brivane_test::ForgedDatagram& forged : brivane_test::forged_datagrams()) {
        // A forgery is made from the latest genuine record of the same direction. The type byte is
        // taken off for the forging and put back, or the transport would read the record's first
        // byte as the type.
        relay.send_to_server(type + forged.make(relay.last_to_server.substr(1)));
        relay.send_to_client(type + forged.make(relay.last_to_client.substr(1)));
        // The forgeries already wait in both sockets, so they are read before these packets. A
        // fresh number each round keeps an old packet from passing for a new one.
        EXPECT_TRUE(exchange(&relay, client.get(), server.get(), std::to_string(round++))) << forged.name;
    }
    EXPECT_EQ(server->client_states[0], BRIVANE_TRANSPORT_DTLS_STATE_CONNECTED);
    EXPECT_EQ(client->client_state, BRIVANE_TRANSPORT_DTLS_STATE_CONNECTED);
    EXPECT_TRUE(LogCapture::lines().empty());
}

// A connected client keeps its packets while an attacker sends datagrams too large for the
// transport, or bursts of hellos, to the server between two of its frames.
TEST_F(DtlsTransport, AConnectedClientKeepsItsPacketsUnderAttack) {
    struct Case {
        const char* name;
        int per_frame;  // attack datagrams, half before and half after the client's packet
        bool hellos;
    };
    // Six large datagrams a frame are three before and three after the client's packet; 200 hellos
    // are a hundred on each side. Over 100 frames that makes 600 and 20000.
    const Case cases[] = {{"1281-byte datagrams", 6, false}, {"hello bursts", 200, true}};
    const int kFrames = 100;
    // A hundred frames of this length last about 1.67 seconds on the driven clock, which is short
    // of the time-out and of the age at which the one cookie in use would go stale.
    const int64_t kFrameMicroseconds = 16667;
    for (const Case& c : cases) {
        Transport server, client;
        ASSERT_TRUE(connected_pair(&server, &client, "pia"));
        const uint16_t port = brivane_transport_dtls_local_port(server.get(), BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4);
        RawSocket attacker(kIpv4);
        const std::string attack = c.hellos ? refused_hello(attacker, server.get()) : std::string(1281, '\x02');
        LogCapture log(BRIVANE_LOG_LEVEL_WARN);
        int kept = 0;
        for (int frame = 0; frame < kFrames; ++frame) {
            brivane_platform_advance_manual_clock(kFrameMicroseconds);
            for (int i = 0; i < c.per_frame / 2; ++i) {
                attacker.send_to(port, attack);
            }
            send(client.get(), 0, "frame " + std::to_string(frame));
            for (int i = 0; i < c.per_frame / 2; ++i) {
                attacker.send_to(port, attack);
            }
            for (const Event& event : poll_all(server.get())) {
                // Only the packet of this very frame counts, so one that arrives a frame late is
                // as good as lost here.
                kept += event == packet(0, "frame " + std::to_string(frame)) ? 1 : 0;
            }
            send(server.get(), 0, "ack");
            poll_all(client.get());
        }
        // Up to a tenth may be missing, since a UDP socket may drop what overflows its buffer.
        EXPECT_GE(kept, kFrames * 9 / 10) << c.name;
        EXPECT_EQ(server->client_states[0], BRIVANE_TRANSPORT_DTLS_STATE_CONNECTED) << c.name;
        if (c.hellos) {
            // Hellos past the allowance were dropped unread: at most the burst and the rate were handled.
            const int handled = LogCapture::count("Ignoring incoming connection because the client token was invalid");
            // The burst of 64, plus 1024 a second over 1666700 microseconds, which is 1706 after
            // the division, plus 1 for rounding: at most 1771 of the 20000 hellos may be handled.
            const int64_t allowed = BRIVANE_TRANSPORT_DTLS_HELLO_BURST +
                                    int64_t(BRIVANE_TRANSPORT_DTLS_HELLOS_PER_SECOND) * kFrames * kFrameMicroseconds /
                                        1000000 + 1;
            EXPECT_LE(handled, allowed);
            // Handled and dropped must add up to all that was sent, so no hello disappears
            // uncounted.
            EXPECT_EQ(server->hello_drops.total, uint64_t(kFrames * c.per_frame - handled));
        } else {
            EXPECT_EQ(server->oversized_drops.total, uint64_t(kFrames * c.per_frame));
        }
        // Each kind of drop is reported once per interval, not once per datagram.
        EXPECT_EQ(LogCapture::count_containing("Dropped "), 1) << c.name;
        RecordProperty(std::string("kept with ") + c.name, kept);
    }
}

// One poll reads a bounded number of datagrams for a bounded time; the rest wait for the next one.
TEST_F(DtlsTransport, APollStopsReadingAtItsLimits) {
    Transport server = make_server();
    const uint16_t port = brivane_transport_dtls_local_port(server.get(), BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4);
    RawSocket attacker(kIpv4);
    const std::string refused = refused_hello(attacker, server.get());
    const char kRefusal[] = "Ignoring incoming connection because the client token was invalid";
    struct Case {
        uint32_t datagram_limit;
        int64_t microseconds_per_hello;  // how long handling one takes, as the driven clock sees it
        int handled_per_poll;
    };
    // In the first case the number of datagrams is the limit: 16 a poll. In the second it is time:
    // each hello takes 500 microseconds, and after the eighth, at 4000, the poll stops although
    // its datagram limit is not reached.
    const Case cases[] = {{16, 0, 16}, {BRIVANE_TRANSPORT_DTLS_POLL_DATAGRAM_LIMIT, 500, 8}};
    for (const Case& c : cases) {
        server->poll_datagram_limit = c.datagram_limit;
        // The log function below is a plain function pointer and can capture nothing, so the step
        // has to be static. It is assigned separately because a static initialiser would run for
        // the first case only.
        static int64_t advance;
        advance = c.microseconds_per_hello;
        LogCapture log(BRIVANE_LOG_LEVEL_WARN);
        // Takes the place of the capture's own function. The clock moves whenever a refusal is
        // logged, which is how handling a hello appears to take time; the line is added by hand so
        // that counting still works.
        brivane_set_log_function([](int, int, const char* text) {
            if (strstr(text, "Ignoring incoming connection")) {
                brivane_platform_advance_manual_clock(advance);
                LogCapture::lines().push_back({BRIVANE_LOG_LEVEL_WARN, 0, text});
            }
        });
        // Forty stay below the burst of 64, so none is dropped by the hello allowance and the
        // limits of a poll are the only thing that holds them back.
        for (int i = 0; i < 40; ++i) {
            attacker.send_to(port, refused);
        }
        // Expects 16 and 32 in the first case, and 8, 16, 24 and 32 in the second. A poll that
        // stops at a limit returns NONE with datagrams still waiting, which also ends poll_all, so
        // each turn is one poll.
        for (int handled = c.handled_per_poll; handled < 40; handled += c.handled_per_poll) {
            EXPECT_TRUE(poll_all(server.get()).empty());
            EXPECT_EQ(LogCapture::count(kRefusal), handled) << c.datagram_limit;
        }
        // Reads the remaining eight in both cases and shows that nothing left waiting was lost.
        poll_all(server.get());
        EXPECT_EQ(LogCapture::count(kRefusal), 40) << c.datagram_limit;
        brivane_platform_advance_manual_clock(1000000);  // the allowance of hellos is whole again
    }
}

// Hellos past the server's allowance are dropped unread, so a connected client's datagram behind a
// burst of them is still read in the same poll.
TEST_F(DtlsTransport, DatagramsOfConnectedClientsAreReadPastAHelloBurst) {
    Transport server, client;
    ASSERT_TRUE(connected_pair(&server, &client, "quinn"));
    const uint16_t port = brivane_transport_dtls_local_port(server.get(), BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4);
    RawSocket attacker(kIpv4);
    const std::string refused = refused_hello(attacker, server.get());
    // Connecting and fetching the cookie used up some of the allowance; a second later it is full
    // again, so exactly the burst is handled below.
    brivane_platform_advance_manual_clock(1000000);
    LogCapture log(BRIVANE_LOG_LEVEL_WARN);
    for (int i = 0; i < 150; ++i) {
        attacker.send_to(port, refused);
    }
    // Sent last, so all 150 hellos are ahead of it in the same socket.
    send(client.get(), 0, "behind the burst");
    EXPECT_EQ(poll_all(server.get()), std::vector<Event>{packet(0, "behind the burst")});
    EXPECT_EQ(LogCapture::count("Ignoring incoming connection because the client token was invalid"),
              int(BRIVANE_TRANSPORT_DTLS_HELLO_BURST));
    // The burst is 64, so 150 - 64 = 86 hellos are dropped, the number in the report below.
    EXPECT_EQ(server->hello_drops.total, 150u - BRIVANE_TRANSPORT_DTLS_HELLO_BURST);
    EXPECT_EQ(LogCapture::count("Dropped hellos over the limit of 1024 a second: 86"), 1);
}

// A token travels in clear: once a server took it from one address, it takes it from no other
// until it expires. A client that makes its own tokens presents a fresh one at each connect.
TEST_F(DtlsTransport, TokensAreTakenFromTheFirstAddressOnly) {
    Transport server = make_server();
    const uint16_t port = brivane_transport_dtls_local_port(server.get(), BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4);
    const std::string seen = token("rosa", 10);
    RawSocket owner(kIpv4);
    RawSocket thief(kIpv4);
    // Both cookies are valid, so both senders get past the cookie check and differ only in their
    // address when the token is examined.
    const std::string owner_cookie = cookie_for(owner, server.get(), port);
    const std::string thief_cookie = cookie_for(thief, server.get(), port);
    owner.send_to(port, hello(owner_cookie, kProtocolId, seen));
    poll_all(server.get());
    ASSERT_EQ(owner.receive_all(), std::vector<std::string>{std::string(1, '\0')});
    // Frees the slot and the user ID. Otherwise the next refusal could be due to the user being
    // present already and not to the other address.
    brivane_transport_dtls_disconnect_client(0, server.get());

    LogCapture log;
    thief.send_to(port, hello(thief_cookie, kProtocolId, seen));
    poll_all(server.get());
    EXPECT_TRUE(thief.receive_all().empty());
    EXPECT_EQ(LogCapture::count("Rejecting authentication token because it was accepted from another address"), 1);
    EXPECT_EQ(LogCapture::count("Ignoring incoming connection because the client token was invalid"), 1);
    EXPECT_EQ(server->client_states[0], BRIVANE_TRANSPORT_DTLS_STATE_DISCONNECTED);
    // Its first address still may, and no one may once it has expired.
    owner.send_to(port, hello(owner_cookie, kProtocolId, seen));
    poll_all(server.get());
    EXPECT_EQ(owner.receive_all().size(), 1u);
    brivane_transport_dtls_disconnect_client(0, server.get());
    // The token lives for 10 seconds, so 11 later it is past. The reason given is then its age,
    // although the address would be wrong too.
    brivane_platform_set_manual_time(1, kNow + 11);
    LogCapture::clear();
    thief.send_to(port, hello(thief_cookie, kProtocolId, seen));
    poll_all(server.get());
    EXPECT_EQ(LogCapture::count("Rejecting authentication token because it has expired"), 1);
    brivane_platform_set_manual_time(1, kNow);

    // The same client object reconnects at once from a new port with a new token, and is taken.
    Transport client = make_client(server.get(), kIpv4, "sam");
    std::vector<Event> client_events, server_events;
    ASSERT_TRUE(connect(client.get(), server.get(), &client_events, &server_events));
    // Copied now, because the next connect writes a new token into the same array.
    const std::string first = client->token;
    brivane_transport_dtls_disconnect_from_server(client.get());
    poll_all(server.get());
    ASSERT_TRUE(connect(client.get(), server.get(), &client_events, &server_events));
    EXPECT_NE(std::string(client->token), first);
}

// A client whose set-up failed refuses to connect, naming the cause, rather than connect with less:
// without its trusted certificate it would trust any server. A server likewise refuses to start.
TEST_F(DtlsTransport, FailedSetUpsRefuseToRun) {
    const std::string& certificate = brivane_test::identity().certificate_pem;
    const std::string& key = brivane_test::identity().key_pem;
    struct Case {
        std::function<void(brivane_transport_dtls*)> set_up;
        bool server;
        const char* error;
    };
    // The first part of the list is tried as a client and the last two as a server, as the flag
    // says. Each error must name the setting that failed and not just that something did.
    const Case cases[] = {
        {[](brivane_transport_dtls* t) { brivane_transport_dtls_set_certificate(t, "not a certificate", nullptr); },
         false, "Cannot connect because the certificate could not be set"},
        {[&](brivane_transport_dtls* t) { brivane_transport_dtls_set_certificate(t, certificate.c_str(), "no key"); },
         false, "Cannot connect because the private key could not be set"},
        {[](brivane_transport_dtls* t) {
             brivane_transport_dtls_set_authentication_token(t, std::string(300, 't').c_str());
         },
         false, "Cannot connect because the authentication token could not be set"},
        {[](brivane_transport_dtls* t) { brivane_transport_dtls_set_authentication_token_generated(t, "a|b", 60); },
         false, "Cannot connect because the authentication token could not be set"},
        {[](brivane_transport_dtls* t) { brivane_transport_dtls_set_authentication_token(t, ""); }, false,
         "Cannot connect because no authentication token is set"},
        {[&](brivane_transport_dtls* t) { brivane_transport_dtls_set_certificate(t, "not a certificate", key.c_str()); },
         true, "Cannot start server because the certificate could not be set"},
        {[&](brivane_transport_dtls* t) { brivane_transport_dtls_set_certificate(t, certificate.c_str(), "no key"); },
         true, "Cannot start server because the private key could not be set"},
    };
    Transport server = make_server();
    for (const Case& c : cases) {
        // Starts from a client that would connect, with a live server to connect to, so the one
        // thing that set_up spoils is the only reason to refuse.
        Transport transport = make_client(server.get(), kIpv4, "tom");
        LogCapture log;
        c.set_up(transport.get());
        // Drops what the setter itself logged, so that the count below sees only the refusal to
        // run.
        LogCapture::clear();
        EXPECT_EQ(c.server ? brivane_transport_dtls_start_server(transport.get())
                           : brivane_transport_dtls_connect_to_server(transport.get()),
                  0)
            << c.error;
        EXPECT_EQ(LogCapture::count(c.error), 1) << c.error;
        EXPECT_EQ(transport->mode, BRIVANE_TRANSPORT_DTLS_MODE_NONE) << c.error;
    }
    // Memory running out inside the trusted-certificate setter (about 1500 allocations), at every
    // fifth of them: never a client that trusts nothing. Once the certificate is set, the client
    // connects and checks the server's.
    const std::string other = brivane_test::identity(1).certificate_pem;  // made outside the failures
    bool trusting = false;
    // Allows 0 allocations, then 5, 10 and so on, until the setter gets through. The upper bound
    // ends the loop if it never does, and the check after the loop then fails.
    for (int64_t allowed = 0; allowed < 10000 && !trusting; allowed += 5) {
        Transport client = make_client(server.get(), kIpv4, "uma");
        LogCapture log(BRIVANE_LOG_LEVEL_NONE);
        {
            // The inner scope puts memory back in order before the connect, so a refusal there
            // comes from the failed setter and not from a lack of memory.
            CountingAllocator allocator;
            CountingAllocator::fail_after(allowed);
            brivane_transport_dtls_set_certificate(client.get(), other.c_str(), nullptr);
        }

        // This certificate is not the server's, so a client that really checks must be
        // disconnected. A connection here would mean that the certificate was stored but not used.
        if (client->certificate) {
            std::vector<Event> client_events, server_events;
            EXPECT_FALSE(connect(client.get(), server.get(), &client_events, &server_events));
            EXPECT_EQ(client_events, std::vector<Event>{disconnected(0)});
            // Makes sure that at least one round with failures came before the success.
            EXPECT_GT(allowed, 0);
            trusting = true;
        } else {
            ASSERT_EQ(brivane_transport_dtls_connect_to_server(client.get()), 0) << allowed;
        }
    }
    EXPECT_TRUE(trusting);
    // Order does not matter for a generated token: it is made again at connect, from the secret
    // and session ID set by then.
    Transport early(brivane_transport_dtls_create());
    brivane_transport_dtls_set_authentication_token_generated(early.get(), "vic", 60);
    brivane_transport_dtls_set_connection_address(
        early.get(), "127.0.0.1", brivane_transport_dtls_local_port(server.get(), BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4));
    set_secret(early.get(), 1);
    brivane_transport_dtls_set_session_id(early.get(), kSessionId);
    brivane_transport_dtls_set_protocol_id(early.get(), kProtocolId);
    std::vector<Event> client_events, server_events;
    EXPECT_TRUE(connect(early.get(), server.get(), &client_events, &server_events));
}

// Only what the session accepted shows the server alive: an off-path sender using the server's
// address keeps no dead connection from timing out.
TEST_F(DtlsTransport, ForgedDatagramsKeepNoDeadServerAlive) {
    Transport server = make_server();
    Relay relay(brivane_transport_dtls_local_port(server.get(), BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4));
    Transport client = connect_through(&relay, server.get(), "walt");
    ASSERT_EQ(client->client_state, BRIVANE_TRANSPORT_DTLS_STATE_CONNECTED);
    const int64_t start = brivane_platform_monotonic_microseconds();
    // The relay still takes in what the client sends but passes nothing on, and the server is not
    // polled, so the client hears only what the test sends it.
    relay.forwarding = false;  // the server falls silent
    const std::string type(1, BRIVANE_TRANSPORT_DTLS_PACKET_DTLS);
    const std::string genuine = relay.last_to_client.substr(1);
    LogCapture log(BRIVANE_LOG_LEVEL_WARN);
    // Fifty steps of a tenth of a second reach exactly 5 seconds, the last moment at which the
    // client must still be quiet.
    for (int tenth = 1; tenth <= 50; ++tenth) {
        brivane_platform_set_manual_clock(1, start + tenth * 100000);
        // The remainder walks through all kinds of forgery in turn and starts over when the list
        // is at its end.
        const brivane_test::ForgedDatagram& forged =
            brivane_test::forged_datagrams()[size_t(tenth) % brivane_test::forged_datagrams().size()];
        relay.send_to_client(type + forged.make(genuine));
        relay.send_to_client(std::string(1, '\0'));                 // an accept
        relay.send_to_client("\x01" + std::string(32, 'c'));       // a cookie
        EXPECT_TRUE(poll_all(client.get()).empty()) << tenth;
    }
    // One microsecond past the limit, counted from before the forgeries began. Had a single one
    // been taken as a sign of life, the client would still be waiting.
    brivane_platform_set_manual_clock(1, start + 5000001);
    EXPECT_EQ(brivane_transport_dtls_poll(client.get()).type, BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED);
    EXPECT_EQ(LogCapture::count("Connection to server timed out"), 1);
}

// A slot made by a valid hello that never starts its handshake is freed after a short deadline,
// silently, so hellos alone cannot keep a server full.
TEST_F(DtlsTransport, HalfOpenSlotsAreFreedAfterTheHandshakeDeadline) {
    Transport server = make_server();
    const int64_t start = brivane_platform_monotonic_microseconds();
    RawSocket half_open(kIpv4);
    admit_raw(half_open, server.get(), "xena");
    ASSERT_EQ(server->client_states[0], BRIVANE_TRANSPORT_DTLS_STATE_CONNECTING);
    LogCapture log;
    // At the deadline itself the slot is still held; the next microsecond frees it.
    brivane_platform_set_manual_clock(1, start + int64_t(BRIVANE_TRANSPORT_DTLS_HANDSHAKE_DEADLINE_MICROSECONDS));
    EXPECT_TRUE(poll_all(server.get()).empty());
    EXPECT_EQ(server->client_states[0], BRIVANE_TRANSPORT_DTLS_STATE_CONNECTING);
    brivane_platform_set_manual_clock(1, start + int64_t(BRIVANE_TRANSPORT_DTLS_HANDSHAKE_DEADLINE_MICROSECONDS) + 1);
    EXPECT_TRUE(poll_all(server.get()).empty());
    EXPECT_EQ(server->client_states[0], BRIVANE_TRANSPORT_DTLS_STATE_DISCONNECTED);
    EXPECT_EQ(server->client_sessions[0], nullptr);
    EXPECT_TRUE(LogCapture::lines().empty());
    // A handshake that finishes in time is not cut short.
    Transport client = make_client(server.get(), kIpv4, "yuri");
    std::vector<Event> client_events, server_events;
    ASSERT_TRUE(connect(client.get(), server.get(), &client_events, &server_events));
    // The deadline applies to unfinished handshakes only. This client is past it and connected, so
    // its packet must still be delivered and no departure reported.
    brivane_platform_advance_manual_clock(int64_t(BRIVANE_TRANSPORT_DTLS_HANDSHAKE_DEADLINE_MICROSECONDS) + 1);
    send(client.get(), 0, "still here");
    EXPECT_EQ(poll_all(server.get()), std::vector<Event>{packet(0, "still here")});
}

// Datagrams wait in both sockets of a server, more of them than one read takes, with junk among
// them: every packet comes out, each socket's in the order sent, IPv4's first. So too when the
// system gave no readiness check for both sockets, and each is read in turn.
TEST_F(DtlsTransport, ManyWaitingDatagramsComeOutInOrderAcrossReads) {
    // The test runs without IPv6 too, with both clients on the IPv4 socket, instead of being
    // skipped.
    const bool ipv6 = loopback_available(kIpv6);
    for (const bool readiness_check : {true, false}) {
        Transport server = make_server();
        if (!readiness_check) {
            // Takes away the readiness check after the start, which puts the server in the
            // position of one that never got it and makes it read each socket in turn.
            brivane_platform_socket_group_destroy(server->socket_group);
            server->socket_group = BRIVANE_PLATFORM_INVALID_SOCKET_GROUP;
        }
        Transport over_ipv4 = make_client(server.get(), kIpv4, "ada");
        Transport over_ipv6 = make_client(server.get(), ipv6 ? kIpv6 : kIpv4, "bea");
        std::vector<Event> client_events, server_events;
        ASSERT_TRUE(connect(over_ipv4.get(), server.get(), &client_events, &server_events));
        ASSERT_TRUE(connect(over_ipv6.get(), server.get(), &client_events, &server_events));
        const uint16_t port = brivane_transport_dtls_local_port(server.get(), BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4);
        RawSocket junk(kIpv4);
        // More than two full reads and a remainder, so the order has to hold across a full read, a
        // second one and a partial one.
        const int kPackets = 2 * BRIVANE_TRANSPORT_DTLS_RECEIVE_BATCH + 3;
        std::vector<Event> expected_ipv4, expected_ipv6;
        for (int i = 0; i < kPackets; ++i) {
            send(over_ipv4.get(), 0, "four " + std::to_string(i));
            send(over_ipv6.get(), 0, "six " + std::to_string(i));
            expected_ipv4.push_back(packet(0, "four " + std::to_string(i)));
            // Without IPv6 both clients share the IPv4 socket, and their packets come as sent.
            (ipv6 ? expected_ipv6 : expected_ipv4).push_back(packet(1, "six " + std::to_string(i)));
            // Odd turns send a datagram that is too large and even turns an empty one. kPackets is
            // odd, so the large ones number kPackets / 2 rounded down, as the drop count below
            // expects.
            junk.send_to(port, i % 2 ? std::string(1281, '\x02') : std::string());
        }
        // The server reads IPv4 first, so everything from the IPv6 client is expected after it,
        // although the two sent by turns.
        expected_ipv4.insert(expected_ipv4.end(), expected_ipv6.begin(), expected_ipv6.end());
        EXPECT_EQ(poll_all(server.get()), expected_ipv4) << readiness_check;
        EXPECT_EQ(server->oversized_drops.total, uint64_t(kPackets / 2)) << readiness_check;
    }
}

// A poll loop (polls until NONE) reads each socket until it has found it empty once: a datagram
// that arrives during the loop after that is reported by the next loop, not lost.
TEST_P(DtlsTransportFamily, ADatagramArrivingDuringAPollLoopComesWithTheNextLoop) {
    Transport server = make_server();
    Transport client = make_client(server.get(), GetParam(), "cleo");
    std::vector<Event> client_events, server_events;
    ASSERT_TRUE(connect(client.get(), server.get(), &client_events, &server_events));
    struct Side {
        brivane_transport_dtls* sender;
        brivane_transport_dtls* receiver;
    };
    // Run in both directions, because a server reads two sockets and a client one, and both must
    // treat a late datagram alike.
    for (const Side& side : {Side{client.get(), server.get()}, Side{server.get(), client.get()}}) {
        // Does a single poll and copies the result. poll_all would swallow the NONE whose position
        // is the point of this test.
        auto next = [&] {
            const brivane_transport_event event = brivane_transport_dtls_poll(side.receiver);
            return Event{event.type, event.client_index,
                         std::string(reinterpret_cast<const char*>(event.data), static_cast<size_t>(event.bytes))};
        };
        const Event none = {BRIVANE_TRANSPORT_EVENT_TYPE_NONE, 0, ""};
        send(side.sender, 0, "first");
        EXPECT_EQ(next(), packet(0, "first"));
        send(side.sender, 0, "during");
        // The poll before has already found the socket empty, so this one ends the loop without
        // looking again, although a datagram is waiting. NONE opens a new loop, and the poll after
        // it reads the socket afresh.
        EXPECT_EQ(next(), none);
        EXPECT_EQ(next(), packet(0, "during"));
        EXPECT_EQ(next(), none);
    }
}

// Hellos from many addresses and disconnects, in random order, against a model of the slots: a
// new address takes the lowest free slot, a known one its own, and freed slots leave nothing behind.
TEST_F(DtlsTransport, SlotsFollowHellosAndDisconnectsInAnyOrder) {
    Transport server = make_server();
    const bool ipv6 = loopback_available(kIpv6);
    struct Peer {
        brivane_platform_address address;
        std::string token;
    };
    // A fixed seed, so a failing step number means the same step on the next run.
    std::mt19937 random(7);
    std::vector<Peer> peers(300);
    for (size_t i = 0; i < peers.size(); ++i) {
        const bool six = ipv6 && i % 3 == 0;
        const std::string host = six ? "::1" : "127.0.0." + std::to_string(1 + random() % 3);
        const uint16_t port = uint16_t(20000 + random() % 20000);
        ASSERT_EQ(brivane_platform_address_parse(&peers[i].address, host.c_str(), port), 1);
        // The test needs different addresses. A repeat gets port 40000 + i, which lies above the
        // random range of 20000 to 39999 and is used for one peer only, so it cannot clash again.
        for (size_t j = 0; j < i; ++j) {
            if (brivane_platform_address_compare(&peers[i].address, &peers[j].address) == 1) {
                brivane_platform_address_parse(&peers[i].address, host.c_str(), uint16_t(40000 + i));
            }
        }
        peers[i].token = token(("peer" + std::to_string(i)).c_str());
    }
    // Holds the expected peer of each slot, or -1 when it is free. It knows nothing of time-outs;
    // the server is not polled during the loop.
    std::vector<int> model(BRIVANE_TRANSPORT_DTLS_MAX_CLIENTS, -1);  // the peer holding each slot
    LogCapture log(BRIVANE_LOG_LEVEL_NONE);
    bool filled = false;
    for (int step = 0; step < 3000; ++step) {
        // Disconnects are rare at first, so that the server fills up and refuses, then frequent.
        if (random() % (step < 1500 ? 20 : 2) == 0) {
            const int slot = int(random() % BRIVANE_TRANSPORT_DTLS_MAX_CLIENTS);
            // The chosen slot may be free already. That must change nothing, just as it does in
            // the model.
            brivane_transport_dtls_disconnect_client(slot, server.get());
            model[size_t(slot)] = -1;
        } else {
            const int peer = int(random() % peers.size());
            brivane_platform_advance_manual_clock(1000);  // the allowance of hellos refills
            uint8_t cookie[BRIVANE_TRANSPORT_DTLS_COOKIE_LENGTH];
            // Working out the cookie directly saves the first round trip, and it lets the peers be
            // mere addresses with no socket behind them.
            ASSERT_EQ(brivane_transport_dtls_cookie_generate(server.get(), &peers[size_t(peer)].address, cookie), 1);
            const std::string datagram =
                hello(std::string(reinterpret_cast<const char*>(cookie), sizeof(cookie)), kProtocolId,
                      peers[size_t(peer)].token);
            memcpy(server->receive_buffer, datagram.data(), datagram.size());
            brivane_transport_dtls_receive_datagram(server.get(), &peers[size_t(peer)].address,
                                                    uint32_t(datagram.size()));
            // A peer that already holds a slot keeps it and the model stays as it is. A new one
            // takes the lowest free slot, and when there is none the hello is refused and again
            // nothing changes.
            if (std::find(model.begin(), model.end(), peer) == model.end()) {
                const auto free_slot = std::find(model.begin(), model.end(), -1);
                if (free_slot != model.end()) {
                    *free_slot = peer;
                }
            }
        }
        filled = filled || std::count(model.begin(), model.end(), -1) == 0;
        // All slots are compared after every step, so a hello or disconnect that touches a slot
        // other than its own is caught at the step that did it.
        for (int slot = 0; slot < BRIVANE_TRANSPORT_DTLS_MAX_CLIENTS; ++slot) {
            const int peer = model[size_t(slot)];
            ASSERT_EQ(server->client_states[slot] != BRIVANE_TRANSPORT_DTLS_STATE_DISCONNECTED, peer >= 0)
                << "step " << step << " slot " << slot;
            if (peer >= 0) {
                const brivane_platform_address& address = peers[size_t(peer)].address;
                ASSERT_EQ(brivane_platform_address_compare(&server->client_addresses[slot], &address), 1)
                    << "step " << step << " slot " << slot;
            }
        }
    }
    // Guards the test itself: the server was full at some point, so refusal was exercised, and had
    // free slots at the end, so reuse after disconnects was too.
    EXPECT_TRUE(filled);
    EXPECT_GT(std::count(model.begin(), model.end(), -1), 0);
    for (int slot = 0; slot < BRIVANE_TRANSPORT_DTLS_MAX_CLIENTS; ++slot) {
        brivane_transport_dtls_disconnect_client(slot, server.get());
    }
    // With all clients gone, each entry of the address index must be -1. A leftover would still
    // lead from an address to a slot that is no longer its own.
    for (int16_t entry : server->slot_index) {
        EXPECT_EQ(entry, -1);
    }
}

// The ten disconnect requests leave together, each a datagram of its own.
TEST_F(DtlsTransport, TenDisconnectRequestsLeaveAsTenDatagrams) {
    Transport server = make_server();
    Relay relay(brivane_transport_dtls_local_port(server.get(), BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4));
    Transport client = connect_through(&relay, server.get(), "dora");
    // The handshake and the first exchange have been counted already; from here on only the
    // requests are.
    relay.dtls_to_client = 0;
    brivane_transport_dtls_disconnect_client(0, server.get());
    relay.pass();
    EXPECT_EQ(relay.dtls_to_client, 10);
    // Ten requests make one event: after the first, the client has left its role and ignores the
    // rest.
    EXPECT_EQ(poll_all(client.get()), std::vector<Event>{disconnected(0)});
}
