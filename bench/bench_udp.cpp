// The UDP path side by side with bare sockets on 127.0.0.1: the cost of one datagram sent and
// received through the DTLS transport's functions (encrypted, as a game's packets go) against a
// bare loop of sendto and recvfrom calls, in one run.
//
// "one at a time": one client sends one packet, then the server polls until NONE, as its update
// does each frame; the bare loop sends one datagram, then reads its socket until it is empty
// (recvfrom until EAGAIN), as a game's own loop over a non-blocking socket does. "many waiting": 64
// clients each send one packet before the server polls until NONE, so 64 datagrams wait in its
// socket; the bare loop sends one datagram from each of 64 sockets, then reads until empty. Many
// waiting is also timed by phase, sending and receiving: a game's packets leave one per send call,
// so batching reaches the receiving side only.
//
// "sealed" is the bare loop with the cipher the transport's sessions agree on applied by hand
// (EVP, one AEAD seal before each sendto and one open after each recvfrom, with a record-sized
// nonce, additional data and tag): the floor of any encrypted transport on this machine. "strict"
// is the bare loop without its final empty read (sendto + recvfrom, one each). One at a time is
// also timed call by call, to show where the transport's time goes.
//
// Options: --runs=N (3), --datagrams=N per measurement (20000), --core=N (pins to that core; by
// default the process pins itself to the last core it may run on), --sizes=41,233,1100.
#include "brivane.h"
#include "brivane_transport_dtls.h"
#include "dtls_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr int kManyClients = 64;
constexpr uint64_t kProtocolId = 0x5544505f42454e43ULL;
const char kSessionId[] = "bench-udp";
// A DTLS 1.2 AEAD record's own parts: header (the additional data), explicit nonce, tag.
constexpr int kRecordHeader = 13;
constexpr int kExplicitNonce = 8;
constexpr int kTag = 16;

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "bench_udp: %s\n", what);
    exit(1);
}

// ---- the bare loop ------------------------------------------------------------------------------

// One AEAD cipher applied by hand, as a record layer must at least: a fresh nonce, the additional
// data and the tag for each datagram.
class Sealer {
public:
    explicit Sealer(const char* cipher_name) {
        cipher_ = EVP_CIPHER_fetch(nullptr, cipher_name, nullptr);
        seal_ = EVP_CIPHER_CTX_new();
        open_ = EVP_CIPHER_CTX_new();
        uint8_t key[32];
        for (uint32_t i = 0; i < sizeof(key); ++i) {
            key[i] = uint8_t(i + 1);
        }
        memset(nonce_, 7, sizeof(nonce_));
        if (!cipher_ || !seal_ || !open_ || EVP_CIPHER_get_key_length(cipher_) > int(sizeof(key)) ||
            EVP_CIPHER_get_iv_length(cipher_) != int(sizeof(nonce_)) ||
            EVP_EncryptInit_ex(seal_, cipher_, nullptr, key, nonce_) != 1 ||
            EVP_DecryptInit_ex(open_, cipher_, nullptr, key, nonce_) != 1) {
            fail("cannot set up the cipher by hand");
        }
        memset(header_, 0x17, sizeof(header_));
    }
    ~Sealer() {
        EVP_CIPHER_CTX_free(open_);
        EVP_CIPHER_CTX_free(seal_);
        EVP_CIPHER_free(cipher_);
    }
    Sealer(const Sealer&) = delete;
    Sealer& operator=(const Sealer&) = delete;

    // Writes nonce, ciphertext and tag; the size written.
    size_t seal(const uint8_t* data, size_t bytes, uint8_t* out) {
        next_nonce();
        memcpy(out, nonce_ + sizeof(nonce_) - kExplicitNonce, kExplicitNonce);
        int length = 0;
        int tail = 0;
        if (EVP_EncryptInit_ex(seal_, nullptr, nullptr, nullptr, nonce_) != 1 ||
            EVP_EncryptUpdate(seal_, nullptr, &length, header_, kRecordHeader) != 1 ||
            EVP_EncryptUpdate(seal_, out + kExplicitNonce, &length, data, int(bytes)) != 1 ||
            EVP_EncryptFinal_ex(seal_, out + kExplicitNonce + length, &tail) != 1 ||
            EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_AEAD_GET_TAG, kTag, out + kExplicitNonce + length + tail) != 1) {
            fail("sealing failed");
        }
        return size_t(kExplicitNonce + length + tail + kTag);
    }
    // Opens what seal wrote, in place; false when it is not authentic.
    bool open(uint8_t* in, size_t bytes) {
        if (bytes < size_t(kExplicitNonce + kTag)) {
            return false;
        }
        uint8_t nonce[12];
        memcpy(nonce, nonce_, sizeof(nonce) - kExplicitNonce);
        memcpy(nonce + sizeof(nonce) - kExplicitNonce, in, kExplicitNonce);
        const int body = int(bytes) - kExplicitNonce - kTag;
        int length = 0;
        int tail = 0;
        return EVP_DecryptInit_ex(open_, nullptr, nullptr, nullptr, nonce) == 1 &&
               EVP_DecryptUpdate(open_, nullptr, &length, header_, kRecordHeader) == 1 &&
               EVP_DecryptUpdate(open_, in + kExplicitNonce, &length, in + kExplicitNonce, body) == 1 &&
               EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_AEAD_SET_TAG, kTag, in + kExplicitNonce + body) == 1 &&
               EVP_DecryptFinal_ex(open_, in + kExplicitNonce + length, &tail) == 1;
    }

private:
    void next_nonce() {
        for (int i = int(sizeof(nonce_)) - 1; i >= 0 && ++nonce_[i] == 0; --i) {
        }
    }
    EVP_CIPHER* cipher_ = nullptr;
    EVP_CIPHER_CTX* seal_ = nullptr;
    EVP_CIPHER_CTX* open_ = nullptr;
    uint8_t nonce_[12];
    uint8_t header_[kRecordHeader];
};

int open_socket() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK) != 0) {
        fail("cannot open a socket on 127.0.0.1");
    }
    // The queue the transport asks for too.
    const int queue = int(BRIVANE_TRANSPORT_DTLS_SOCKET_RECEIVE_BUFFER);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &queue, sizeof(queue));
    return fd;
}

sockaddr_in address_of(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

// Sockets on 127.0.0.1: senders and one receiver, with the cipher applied by hand when given one.
class Bare {
public:
    Bare(int sender_count, Sealer* sealer) : receiver_(open_socket()), to_(address_of(receiver_)), sealer_(sealer) {
        for (int i = 0; i < sender_count; ++i) {
            senders_.push_back(open_socket());
        }
    }
    ~Bare() {
        close(receiver_);
        for (int fd : senders_) {
            close(fd);
        }
    }
    Bare(const Bare&) = delete;
    Bare& operator=(const Bare&) = delete;

    void send(int sender, const uint8_t* data, size_t bytes) {
        if (sealer_) {
            bytes = sealer_->seal(data, bytes, sealed_);
            data = sealed_;
        }
        if (sendto(senders_[size_t(sender)], data, bytes, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof(to_)) !=
            ssize_t(bytes)) {
            fail("bare sendto failed");
        }
    }
    // Reads until the socket is empty, as a game's loop does; the number of datagrams read.
    int drain() {
        int count = 0;
        while (read_one()) {
            ++count;
        }
        return count;
    }
    // One read, with no check for more; 1 for a datagram.
    int read_one() {
        sockaddr_storage from;
        socklen_t length = sizeof(from);
        const ssize_t received =
            recvfrom(receiver_, buffer_, sizeof(buffer_), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (received < 0) {
            return 0;
        }
        if (sealer_ && !sealer_->open(buffer_, size_t(received))) {
            fail("a sealed datagram did not open");
        }
        return 1;
    }

private:
    int receiver_;
    std::vector<int> senders_;
    sockaddr_in to_;
    Sealer* sealer_;
    uint8_t buffer_[2048];
    uint8_t sealed_[2048];
};

// ---- the transport ------------------------------------------------------------------------------

void configure(brivane_transport_dtls* transport) {
    uint8_t secret[BRIVANE_TRANSPORT_DTLS_TOKEN_SECRET_LENGTH];
    for (uint32_t i = 0; i < sizeof(secret); ++i) {
        secret[i] = uint8_t(i * 7 + 1);
    }
    brivane_transport_dtls_set_authentication_token_secret(transport, secret, int32_t(sizeof(secret)));
    brivane_transport_dtls_set_session_id(transport, kSessionId);
    brivane_transport_dtls_set_protocol_id(transport, kProtocolId);
}

// A server and its clients on 127.0.0.1, called through their transport records as the
// connection layer calls them.
struct Transports {
    brivane_transport_dtls* server_object = nullptr;
    brivane_transport server;
    std::vector<brivane_transport_dtls*> client_objects;
    std::vector<brivane_transport> clients;

    explicit Transports(int client_count) {
        const brivane_test::DtlsIdentity& identity = brivane_test::identity();
        server_object = brivane_transport_dtls_create();
        configure(server_object);
        brivane_transport_dtls_set_certificate(server_object, identity.certificate_pem.c_str(),
                                               identity.key_pem.c_str());
        brivane_transport_dtls_get_interface(&server, server_object);
        if (!server.start_server(server.context)) {
            fail("the server does not start");
        }
        const uint16_t port = brivane_transport_dtls_local_port(server_object, BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4);
        for (int i = 0; i < client_count; ++i) {
            brivane_transport_dtls* object = brivane_transport_dtls_create();
            configure(object);
            brivane_transport_dtls_set_certificate(object, identity.certificate_pem.c_str(), nullptr);
            brivane_transport_dtls_set_connection_address(object, "127.0.0.1", port);
            const std::string user = "player" + std::to_string(i);
            brivane_transport_dtls_set_authentication_token_generated(object, user.c_str(), 600);
            brivane_transport record;
            brivane_transport_dtls_get_interface(&record, object);
            client_objects.push_back(object);
            clients.push_back(record);
            connect(record, i);
        }
    }
    ~Transports() {
        for (brivane_transport_dtls* object : client_objects) {
            brivane_transport_dtls_destroy(object);
        }
        brivane_transport_dtls_destroy(server_object);
    }

    // Under a profiler a handshake may outlast the server's deadline for it: the client then starts
    // again, as a game's would.
    void connect(const brivane_transport& client, int index) {
        bool client_connected = false;
        bool server_connected = false;
        bool connecting = false;
        const double deadline = now_seconds() + 600.0;
        while (!(client_connected && server_connected)) {
            if (now_seconds() > deadline) {
                fail("a handshake did not finish within 10 minutes");
            }
            if (!connecting && !client.connect_to_server(client.context)) {
                fail("a client does not connect");
            }
            connecting = true;
            for (brivane_transport_event event = client.poll(client.context); connecting &&
                 event.type != BRIVANE_TRANSPORT_EVENT_TYPE_NONE; event = client.poll(client.context)) {
                client_connected = client_connected || event.type == BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED;
                // A time-out is reported at every poll until the client starts again.
                connecting = event.type != BRIVANE_TRANSPORT_EVENT_TYPE_DISCONNECTED;
            }
            for (brivane_transport_event event = server.poll(server.context);
                 event.type != BRIVANE_TRANSPORT_EVENT_TYPE_NONE; event = server.poll(server.context)) {
                server_connected = server_connected || (event.type == BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED &&
                                                        event.client_index == index);
            }
        }
    }
    // The suite the sessions agreed on, by OpenSSL's name of its cipher.
    const char* cipher_name() const {
        const brivane_dtls_session* session = client_objects[0]->session;
        const SSL_CIPHER* suite = session ? SSL_get_current_cipher(session->ssl) : nullptr;
        return suite ? OBJ_nid2sn(SSL_CIPHER_get_cipher_nid(suite)) : nullptr;
    }
    void send(int client, const uint8_t* data, size_t bytes) {
        clients[size_t(client)].send(0, data, bytes, clients[size_t(client)].context);
        bytes_sent_ = bytes;
    }
    // Polls until NONE, as the connection layer does; the number of packets.
    int drain() {
        int count = 0;
        while (poll_once()) {
            ++count;
        }
        return count;
    }
    // One poll of the server: 1 for a packet as sent, 0 for NONE.
    int poll_once() {
        const brivane_transport_event event = server.poll(server.context);
        if (event.type == BRIVANE_TRANSPORT_EVENT_TYPE_NONE) {
            return 0;
        }
        if (event.type != BRIVANE_TRANSPORT_EVENT_TYPE_PACKET || event.bytes != bytes_sent_) {
            fail("the server reported something other than the packets sent");
        }
        return 1;
    }

private:
    size_t bytes_sent_ = 0;
};

// ---- measurements -------------------------------------------------------------------------------

struct Times {
    double total = 0;  // nanoseconds per datagram
    double sending = 0;
    double receiving = 0;
};

// One at a time, call by call: the send, the read or poll that finds the datagram, the one that
// finds nothing more.
struct Calls {
    double send = 0;
    double first = 0;
    double last = 0;
};

template <typename Loop>
__attribute__((noinline)) Calls by_call(Loop* loop, int (Loop::*receive)(), const uint8_t* payload, size_t bytes,
                                        int datagrams) {
    Calls calls;
    int received = 0;
    for (int i = 0; i < datagrams; ++i) {
        const double start = now_seconds();
        loop->send(0, payload, bytes);
        const double sent = now_seconds();
        received += (loop->*receive)();
        const double first = now_seconds();
        received += (loop->*receive)() == 0 ? 0 : 1000000;
        const double last = now_seconds();
        calls.send += sent - start;
        calls.first += first - sent;
        calls.last += last - first;
    }
    if (received != datagrams) {
        fail("datagrams were lost call by call");
    }
    calls.send *= 1e9 / datagrams;
    calls.first *= 1e9 / datagrams;
    calls.last *= 1e9 / datagrams;
    return calls;
}

// One datagram sent, then `receive` (the drain, or one read for strict), `datagrams` times.
template <typename Loop>
__attribute__((noinline)) Times one_at_a_time(Loop* loop, int (Loop::*receive)(), const uint8_t* payload,
                                              size_t bytes, int datagrams) {
    int received = 0;
    const double start = now_seconds();
    for (int i = 0; i < datagrams; ++i) {
        loop->send(0, payload, bytes);
        received += (loop->*receive)();
    }
    const double elapsed = now_seconds() - start;
    if (received != datagrams) {
        fail("datagrams were lost one at a time");
    }
    Times times;
    times.total = elapsed * 1e9 / datagrams;
    return times;
}

// One datagram from each sender, then the receiver drained, `rounds` times; the phases timed apart.
template <typename Loop>
__attribute__((noinline)) Times many_waiting(Loop* loop, const uint8_t* payload, size_t bytes, int rounds) {
    double sending = 0;
    double receiving = 0;
    for (int round = 0; round < rounds; ++round) {
        const double start = now_seconds();
        for (int i = 0; i < kManyClients; ++i) {
            loop->send(i, payload, bytes);
        }
        const double sent = now_seconds();
        if (loop->drain() != kManyClients) {
            fail("datagrams were lost while many waited");
        }
        receiving += now_seconds() - sent;
        sending += sent - start;
    }
    const double datagrams = double(rounds) * kManyClients;
    Times times;
    times.sending = sending * 1e9 / datagrams;
    times.receiving = receiving * 1e9 / datagrams;
    times.total = times.sending + times.receiving;
    return times;
}

struct Loops {
    Bare bare_one{1, nullptr};
    Bare bare_many{kManyClients, nullptr};
    Sealer sealer_one;
    Sealer sealer_many;
    Bare sealed_one{1, &sealer_one};
    Bare sealed_many{kManyClients, &sealer_many};
    Transports& one;
    Transports& many;
    Loops(const char* cipher, Transports& one_client, Transports& many_clients)
        : sealer_one(cipher), sealer_many(cipher), one(one_client), many(many_clients) {}
};

struct Row {
    Times bare_one, strict_one, sealed_one, transport_one;
    Times bare_many, sealed_many, transport_many;
    Calls bare_calls, transport_calls;
};

Row measure(Loops* loops, size_t bytes, int datagrams) {
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        data[i] = uint8_t(i * 31 + 7);
    }
    const uint8_t* payload = data.data();
    const int rounds = std::max(1, datagrams / kManyClients);
    Row row;
    row.bare_one = one_at_a_time(&loops->bare_one, &Bare::drain, payload, bytes, datagrams);
    row.transport_one = one_at_a_time(&loops->one, &Transports::drain, payload, bytes, datagrams);
    row.sealed_one = one_at_a_time(&loops->sealed_one, &Bare::drain, payload, bytes, datagrams);
    row.strict_one = one_at_a_time(&loops->bare_one, &Bare::read_one, payload, bytes, datagrams);
    row.bare_calls = by_call(&loops->bare_one, &Bare::read_one, payload, bytes, datagrams);
    row.transport_calls = by_call(&loops->one, &Transports::poll_once, payload, bytes, datagrams);
    row.bare_many = many_waiting(&loops->bare_many, payload, bytes, rounds);
    row.transport_many = many_waiting(&loops->many, payload, bytes, rounds);
    row.sealed_many = many_waiting(&loops->sealed_many, payload, bytes, rounds);
    return row;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One line of the table: the median of each loop's time over the runs, the transport's ratios to
// the bare and the sealed loop, and each run's ratio to the bare loop.
void print_line(const char* name, const std::vector<Row>& rows, Times Row::*bare, Times Row::*sealed,
                Times Row::*transport, double Times::*part) {
    std::vector<double> bare_ns, sealed_ns, transport_ns, to_bare, to_sealed;
    std::string each;
    for (const Row& row : rows) {
        bare_ns.push_back(row.*bare.*part);
        sealed_ns.push_back(row.*sealed.*part);
        transport_ns.push_back(row.*transport.*part);
        to_bare.push_back(transport_ns.back() / bare_ns.back());
        to_sealed.push_back(transport_ns.back() / sealed_ns.back());
        char text[16];
        snprintf(text, sizeof(text), "%s%.2f", each.empty() ? "" : " ", to_bare.back());
        each += text;
    }
    printf("      %-16s %7.0f %7.0f %9.0f   %5.2fx  %5.2fx     [%s]\n", name, median(bare_ns), median(sealed_ns),
           median(transport_ns), median(to_bare), median(to_sealed), each.c_str());
}

void print_results(const std::vector<size_t>& sizes, const std::vector<std::vector<Row>>& results) {
    printf("\nnanoseconds per datagram sent and received, the median of %zu runs; ratios: transport / bare and "
           "transport / sealed\n\n",
           results[0].size());
    printf("bytes %-16s %7s %7s %9s   %6s  %6s     %s\n", "", "bare", "sealed", "transport", "/bare", "/sealed",
           "each run, / bare");
    for (size_t s = 0; s < sizes.size(); ++s) {
        const std::vector<Row>& rows = results[s];
        printf("%-5zu\n", sizes[s]);
        print_line("one at a time", rows, &Row::bare_one, &Row::sealed_one, &Row::transport_one, &Times::total);
        print_line("many waiting", rows, &Row::bare_many, &Row::sealed_many, &Row::transport_many, &Times::total);
        print_line("  sending", rows, &Row::bare_many, &Row::sealed_many, &Row::transport_many, &Times::sending);
        print_line("  receiving", rows, &Row::bare_many, &Row::sealed_many, &Row::transport_many, &Times::receiving);
    }
    printf("\nstrict loop, one at a time (sendto + recvfrom, no final empty read):");
    for (size_t s = 0; s < sizes.size(); ++s) {
        std::vector<double> strict_ns, ratios;
        for (const Row& row : results[s]) {
            strict_ns.push_back(row.strict_one.total);
            ratios.push_back(row.transport_one.total / row.strict_one.total);
        }
        printf("%s %zu bytes %.0f ns (transport %.2fx)", s ? "," : "", sizes[s], median(strict_ns), median(ratios));
    }
    printf("\n\none at a time, call by call (ns, medians): bare sendto / recvfrom / empty recvfrom against the "
           "transport's send / poll with the packet / poll with NONE\n");
    for (size_t s = 0; s < sizes.size(); ++s) {
        const std::vector<Row>& rows = results[s];
        auto middle = [&](Calls Row::*loop, double Calls::*call) {
            std::vector<double> values;
            for (const Row& row : rows) {
                values.push_back(row.*loop.*call);
            }
            return median(values);
        };
        printf("%-5zu  bare %5.0f %5.0f %5.0f   transport %5.0f %5.0f %5.0f\n", sizes[s],
               middle(&Row::bare_calls, &Calls::send), middle(&Row::bare_calls, &Calls::first),
               middle(&Row::bare_calls, &Calls::last), middle(&Row::transport_calls, &Calls::send),
               middle(&Row::transport_calls, &Calls::first), middle(&Row::transport_calls, &Calls::last));
    }
}

void pin(int core) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (core < 0) {
        if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
            fail("cannot read the cores this process may run on");
        }
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                core = cpu;
                break;
            }
        }
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    if (sched_setaffinity(0, sizeof(one), &one) != 0) {
        fail("cannot pin to the core asked for");
    }
    printf("pinned to core %d; client and server run on the same thread, so the time of both is counted\n", core);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    int datagrams = 20000;
    int core = -1;
    std::vector<size_t> sizes = {41, 233, 1100};
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--runs=", 7) == 0) {
            runs = std::max(1, atoi(argv[i] + 7));
        } else if (strncmp(argv[i], "--datagrams=", 12) == 0) {
            datagrams = std::max(kManyClients, atoi(argv[i] + 12));
        } else if (strncmp(argv[i], "--core=", 7) == 0) {
            core = atoi(argv[i] + 7);
        } else if (strncmp(argv[i], "--sizes=", 8) == 0) {
            sizes.clear();
            for (const char* p = argv[i] + 8; *p;) {
                sizes.push_back(size_t(strtoul(p, const_cast<char**>(&p), 10)));
                p += *p == ',' ? 1 : 0;
            }
        } else {
            fprintf(stderr, "usage: %s [--runs=N] [--datagrams=N] [--core=N] [--sizes=41,233,1100]\n", argv[0]);
            return 2;
        }
    }
    pin(core);
    if (!brivane_init()) {
        fail("brivane_init failed");
    }
    brivane_set_log_level(BRIVANE_LOG_LEVEL_ERROR);
    {
        Transports one(1);
        Transports many(kManyClients);
        const char* cipher = one.cipher_name();
        if (!cipher) {
            fail("no suite was agreed");
        }
        printf("suite cipher: %s\n", cipher);
        Loops loops(cipher, one, many);
        measure(&loops, sizes.back(), datagrams / 4);  // warm-up

        std::vector<std::vector<Row>> results(sizes.size());
        for (int run = 0; run < runs; ++run) {
            for (size_t s = 0; s < sizes.size(); ++s) {
                results[s].push_back(measure(&loops, sizes[s], datagrams));
            }
        }
        print_results(sizes, results);
    }
    brivane_shutdown();
    return 0;
}
