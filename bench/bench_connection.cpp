// The connection library side by side with ENet, both over UDP on 127.0.0.1 through the same relay
// (a thread that delays every datagram by 25 ms and drops a seeded share of them), and the
// in-process cost of writing and reading one packet.
//
// Every run sends reliable 64-byte messages from client to server. Both sides run on a fixed tick,
// the way a game calls them: take in what arrived, hand over new messages, then flush once.
// "throughput" ticks every millisecond and keeps as many messages queued as the library takes
// (ours: while CanSendMessage; ENet: a batch whenever its outgoing queue has drained), so only the
// libraries' own windows limit it; it counts deliveries per second. "latency" ticks every 5 ms with
// one message per tick and takes the 50th and 99th percentile of send-to-delivery time. Every run
// reports the peers' thread CPU time per delivered message (over each tick's work, from its start to
// the next tick's sleep: the sleep itself is the game's), datagram bytes on the wire (with 28
// bytes of IPv4 and UDP header each, both directions) per delivered payload byte, and datagrams per
// delivered message with their mean size in each direction (the relay's trace); throughput runs also
// report the share of ticks that ended with the sender's window full and, for ours, how long the
// oldest unacknowledged message had waited by then (what holds a full window back). Our side runs the
// adapter's channel configuration over a plain UDP transport record and, in the "dtls" runs, over
// brivane's DTLS transport; ENet has no encrypted counterpart, so those runs are set against plain
// ENet.
#include "brivane.h"
#include "brivane_transport_dtls.h"
#include "dtls_fixture.h"
#include "netcore_test_peers.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <enet/enet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace netcore_test;

namespace {

constexpr double kOneWayDelay = 0.025;
constexpr double kRunSeconds = 3.0;
constexpr int kMessageBytes = 64;
// Far beyond either library's own window (both keep about 1024 messages in flight), so it never
// binds; it only bounds memory should a library take everything.
constexpr int kInFlight = 65536;
// Messages handed to ENet whenever it has sent all it was given.
constexpr int kEnetBatch = 256;
constexpr double kThroughputTick = 0.001;
constexpr double kLatencyTick = 0.005;
constexpr int kUdpOverhead = 28;

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double ThreadCpu() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

int OpenSocket(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    fcntl(fd, F_SETFL, O_NONBLOCK);
    const int buffer = 4 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    return fd;
}

uint16_t PortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Forwards datagrams between one client and the server after kOneWayDelay, dropping a seeded
// share; counts what both peers put on the wire.
class Relay {
public:
    Relay(uint16_t serverPort, double loss, uint32_t seed) : m_server(Loopback(serverPort)), m_loss(loss), m_random(seed) {
        m_fd = OpenSocket(0);
        m_thread = std::thread([this] { Run(); });
    }
    ~Relay() {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    uint16_t Port() const { return PortOf(m_fd); }
    // Both directions, with kUdpOverhead per datagram; index 0 client to server, 1 the other way.
    uint64_t WireBytes() const { return m_wireBytes[0] + m_wireBytes[1]; }
    uint64_t WireBytes(int direction) const { return m_wireBytes[direction]; }
    uint64_t Datagrams() const { return m_datagrams[0] + m_datagrams[1]; }
    uint64_t Datagrams(int direction) const { return m_datagrams[direction]; }
    void ResetCounters() {
        for (int i = 0; i < 2; ++i) {
            m_wireBytes[i] = 0;
            m_datagrams[i] = 0;
        }
    }

private:
    struct Held {
        double due;
        bool toServer;
        std::vector<uint8_t> bytes;
    };
    void Run() {
        uint8_t buffer[65536];
        std::vector<Held> held;
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            timespec wait{0, 200000};
            ppoll(&p, 1, &wait, nullptr);
            for (;;) {
                sockaddr_in from{};
                socklen_t length = sizeof(from);
                const ssize_t n = recvfrom(m_fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (n < 0) {
                    break;
                }
                const bool fromServer = SameAddress(from, m_server);
                m_wireBytes[fromServer ? 1 : 0] += uint64_t(n) + kUdpOverhead;
                m_datagrams[fromServer ? 1 : 0]++;
                if (!fromServer) {
                    m_client = from;
                    m_haveClient = true;
                }
                if (std::uniform_real_distribution<double>(0.0, 1.0)(m_random) < m_loss) {
                    continue;
                }
                held.push_back(Held{Now() + kOneWayDelay, !fromServer, std::vector<uint8_t>(buffer, buffer + n)});
            }
            const double now = Now();
            size_t kept = 0;
            for (size_t i = 0; i < held.size(); ++i) {
                if (held[i].due <= now) {
                    const sockaddr_in& to = held[i].toServer ? m_server : m_client;
                    if (held[i].toServer || m_haveClient) {
                        sendto(m_fd, held[i].bytes.data(), held[i].bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
                    }
                } else {
                    if (kept != i) {
                        held[kept] = std::move(held[i]);
                    }
                    kept++;
                }
            }
            held.resize(kept);
        }
    }

    int m_fd;
    sockaddr_in m_server;
    sockaddr_in m_client{};
    bool m_haveClient = false;
    double m_loss;
    std::mt19937 m_random;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_wireBytes[2] = {{0}, {0}};
    std::atomic<uint64_t> m_datagrams[2] = {{0}, {0}};
    std::thread m_thread;
};

// ---- a plain UDP transport record, one client per server --------------------------------------

struct UdpTransport {
    int fd = -1;
    bool server = false;
    sockaddr_in peer{};  // client: where to send (the relay); server: the client once heard from
    bool havePeer = false;
    bool pendingConnected = false;
    bool pendingPacket = false;
    ssize_t pendingBytes = 0;
    uint8_t buffer[65536];
};

int32_t UdpConnect(void* context) {
    static_cast<UdpTransport*>(context)->pendingConnected = true;
    return 1;
}
void UdpDisconnectClient(int32_t, void*) {}
void UdpDisconnectFromServer(void*) {}
brivane_transport_event UdpPoll(void* context) {
    UdpTransport* t = static_cast<UdpTransport*>(context);
    brivane_transport_event event{};
    if (t->pendingConnected) {
        t->pendingConnected = false;
        event.type = BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED;
        return event;
    }
    if (!t->pendingPacket) {
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const ssize_t n = recvfrom(t->fd, t->buffer, sizeof(t->buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) {
            return event;
        }
        t->pendingBytes = n;
        t->pendingPacket = true;
        if (t->server && !t->havePeer) {
            t->peer = from;
            t->havePeer = true;
            event.type = BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED;
            return event;
        }
    }
    t->pendingPacket = false;
    event.type = BRIVANE_TRANSPORT_EVENT_TYPE_PACKET;
    event.data = t->buffer;
    event.bytes = uint64_t(t->pendingBytes);
    return event;
}
void UdpSend(int32_t, const uint8_t* data, uint64_t bytes, void* context) {
    UdpTransport* t = static_cast<UdpTransport*>(context);
    if (t->havePeer) {
        sendto(t->fd, data, size_t(bytes), 0, reinterpret_cast<const sockaddr*>(&t->peer), sizeof(t->peer));
    }
}
int32_t UdpStart(void*) { return 1; }
void UdpStop(void*) {}

brivane_transport UdpRecord(UdpTransport* transport) {
    return brivane_transport{UdpConnect, UdpDisconnectClient, UdpDisconnectFromServer, UdpPoll, UdpSend, UdpStart, UdpStop, transport};
}

// Client and server bases driven by a transport record, the way the adapter drives them.
class RecordClient : public TestClient {
public:
    RecordClient(const ClientServerConfig& config, Adapter& adapter, brivane_transport record)
        : TestClient(GetDefaultAllocator(), config, adapter), m_record(record) {}
    void Open() {
        Disconnect();
        CreateInternal();
        SetClientState(m_record.connect_to_server(m_record.context) ? CLIENT_STATE_CONNECTING : CLIENT_STATE_ERROR);
    }
    void AdvanceTime(double time) override {
        BaseClient::AdvanceTime(time);
        for (;;) {
            const brivane_transport_event event = m_record.poll(m_record.context);
            if (event.type == BRIVANE_TRANSPORT_EVENT_TYPE_NONE) {
                break;
            }
            if (event.type == BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED) {
                SetClientState(CLIENT_STATE_CONNECTED);
            } else if (event.type == BRIVANE_TRANSPORT_EVENT_TYPE_PACKET) {
                ReceivePacketData(event.data, int(event.bytes));
            }
        }
    }
    void SendPackets() override {
        if (IsConnected()) {
            SendDuePackets();
        }
    }
    void TransmitPacketFunction(uint16_t, const uint8_t* data, int bytes) override {
        m_record.send(0, data, uint64_t(bytes), m_record.context);
    }

private:
    brivane_transport m_record;
};

class RecordServer : public TestServer {
public:
    RecordServer(const ClientServerConfig& config, Adapter& adapter, brivane_transport record)
        : TestServer(GetDefaultAllocator(), config, adapter), m_record(record) {}
    void AdvanceTime(double time) override {
        for (;;) {
            const brivane_transport_event event = m_record.poll(m_record.context);
            if (event.type == BRIVANE_TRANSPORT_EVENT_TYPE_NONE) {
                break;
            }
            if (event.type == BRIVANE_TRANSPORT_EVENT_TYPE_CONNECTED) {
                ConnectSlot(event.client_index);
            } else if (event.type == BRIVANE_TRANSPORT_EVENT_TYPE_PACKET) {
                ReceivePacketData(event.client_index, event.data, int(event.bytes));
            }
        }
        BaseServer::AdvanceTime(time);
    }
    void SendPackets() override {
        for (int i = 0; IsRunning() && i < GetMaxClients(); ++i) {
            if (IsClientConnected(i)) {
                SendDuePackets(i);
            }
        }
    }
    void TransmitPacketFunction(int clientIndex, uint16_t, const uint8_t* data, int bytes) override {
        m_record.send(clientIndex, data, uint64_t(bytes), m_record.context);
    }

private:
    brivane_transport m_record;
};

// ---- one run ------------------------------------------------------------------------------------

enum class Mode { Throughput, Latency };
enum class Side { Ours, OursDtls, Enet };

struct Result {
    double messagesPerSecond = 0;
    double p50 = 0;
    double p99 = 0;
    double wirePerPayload = 0;
    double cpuPerMessage = 0;  // microseconds
    uint64_t undelivered = 0;  // latency runs: sent in the span, not delivered by the end
    // Throughput runs: the share of ticks that ended with the sender's window full, and (ours)
    // how long the oldest unacknowledged message had been waiting then, milliseconds.
    double windowFullShare = 0;
    double oldestUnackedAge = 0;
    double datagramsPerMessage = 0;
    double meanDatagram[2] = {0, 0};  // bytes with headers: client to server, server to client
};

struct Payload {
    uint8_t bytes[kMessageBytes];
    explicit Payload(double sent) {
        memset(bytes, 0xAB, sizeof(bytes));
        memcpy(bytes, &sent, sizeof(sent));
    }
};

double SentTime(const uint8_t* data) {
    double sent;
    memcpy(&sent, data, sizeof(sent));
    return sent;
}

// One run's clock, tick and counts. Measuring starts kWarmUp after both peers are connected and
// lasts kRunSeconds; CPU time and the relay's counters are taken over that span. Throughput runs
// count the messages delivered in the span. Latency runs follow the messages sent in the span:
// sending stops at its end and the run goes on until they are all delivered (or kDrainLimit), so a
// message held up by a loss counts with its whole delay.
struct Meter {
    static constexpr double kWarmUp = 0.2;
    static constexpr double kConnectLimit = 5.0;
    static constexpr double kDrainLimit = 3.0;
    Relay& relay;
    const Mode mode;
    const double tick;
    const double start = Now();
    double nextTick = start;
    double connectedAt = -1;
    double measureStart = -1;
    double measureEnd = -1;
    double workStart = -1;
    double cpuSpan = 0;
    uint64_t ticks = 0;
    uint64_t fullTicks = 0;
    double fullTickAges = 0;
    uint64_t wireSpan = 0;
    uint64_t datagramsSpan = 0;
    uint64_t wireSpanUp = 0;
    uint64_t datagramsSpanUp = 0;
    uint64_t sent = 0;
    uint64_t delivered = 0;
    uint64_t sentInSpan = 0;
    uint64_t measured = 0;
    std::vector<double> latencies;

    Meter(Relay& r, Mode m) : relay(r), mode(m), tick(m == Mode::Throughput ? kThroughputTick : kLatencyTick) {}
    bool InSpan(double t) const { return measureStart >= 0 && t >= measureStart && (measureEnd < 0 || t < measureEnd); }
    // Ends the work of the last tick and sleeps until the next; false once the run is over.
    bool Tick(bool connected) {
        if (workStart >= 0 && measureStart >= 0 && measureEnd < 0) {
            cpuSpan += ThreadCpu() - workStart;
        }
        nextTick += tick;
        const double now = Now();
        if (nextTick > now) {
            const double wait = nextTick - now;
            timespec ts{time_t(wait), long((wait - double(time_t(wait))) * 1e9)};
            nanosleep(&ts, nullptr);
        } else if (now - nextTick > tick) {
            nextTick = now;  // late: no burst of ticks to catch up
        }
        const double then = Now();
        if (connected && connectedAt < 0) {
            connectedAt = then;
        }
        if (measureStart < 0) {
            if (connectedAt >= 0 && then - connectedAt >= kWarmUp) {
                measureStart = then;
                relay.ResetCounters();
            }
            workStart = ThreadCpu();
            return then - start < kConnectLimit;
        }
        workStart = ThreadCpu();
        if (measureEnd < 0 && then - measureStart >= kRunSeconds) {
            measureEnd = then;
            wireSpan = relay.WireBytes();
            datagramsSpan = relay.Datagrams();
            wireSpanUp = relay.WireBytes(0);
            datagramsSpanUp = relay.Datagrams(0);
        }
        if (measureEnd < 0) {
            return true;
        }
        return mode == Mode::Latency && measured < sentInSpan && then - measureEnd < kDrainLimit;
    }
    // Whether new messages go out this tick.
    bool Sending() const { return measureEnd < 0; }
    double Elapsed() const { return Now() - start; }
    bool WindowOpen() const { return sent - delivered < uint64_t(kInFlight); }
    // Once per throughput tick: whether the sender's window ended full, and how long its oldest
    // unacknowledged message has waited.
    void Window(bool full, double oldestAge) {
        if (measureStart < 0 || measureEnd >= 0) {
            return;
        }
        ticks++;
        fullTicks += full ? 1 : 0;
        fullTickAges += full ? oldestAge : 0.0;
    }
    void Sent(double stamp) {
        sent++;
        sentInSpan += InSpan(stamp) ? 1 : 0;
    }
    void Delivered(const uint8_t* payload) {
        delivered++;
        const double now = Now();
        const double stamp = SentTime(payload);
        if (mode == Mode::Latency ? InSpan(stamp) : InSpan(now)) {
            measured++;
            latencies.push_back(now - stamp);
        }
    }
    Result Finish() {
        Result result;
        if (measureEnd < 0 || measured == 0) {
            return result;
        }
        // Latency runs: per message sent in the span (all delivered unless the drain ran out).
        const uint64_t messages = mode == Mode::Latency ? sentInSpan : measured;
        result.messagesPerSecond = double(measured) / (measureEnd - measureStart);
        std::sort(latencies.begin(), latencies.end());
        result.p50 = latencies[latencies.size() / 2] * 1000.0;
        result.p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)] * 1000.0;
        result.wirePerPayload = double(wireSpan) / double(messages * kMessageBytes);
        result.cpuPerMessage = cpuSpan * 1e6 / double(messages);
        result.windowFullShare = ticks ? double(fullTicks) / double(ticks) : 0.0;
        result.oldestUnackedAge = fullTicks ? fullTickAges * 1000.0 / double(fullTicks) : 0.0;
        result.datagramsPerMessage = double(datagramsSpan) / double(messages);
        const uint64_t wireDown = wireSpan - wireSpanUp;
        const uint64_t datagramsDown = datagramsSpan - datagramsSpanUp;
        result.meanDatagram[0] = datagramsSpanUp ? double(wireSpanUp) / double(datagramsSpanUp) : 0.0;
        result.meanDatagram[1] = datagramsDown ? double(wireDown) / double(datagramsDown) : 0.0;
        result.undelivered = messages > measured ? messages - measured : 0;
        return result;
    }
};

int QuietPrint(const char*, ...) { return 0; }
void QuietLog(int, int, const char*) {}

// Both ends of brivane's DTLS transport: a server on an ephemeral port and a client that reaches
// it through the relay.
struct DtlsPair {
    brivane_transport_dtls* server = nullptr;
    brivane_transport_dtls* client = nullptr;
    DtlsPair() {
        const brivane_test::DtlsIdentity& identity = brivane_test::identity();
        const uint8_t secret[32] = {7, 1, 7, 1};
        server = brivane_transport_dtls_create();
        client = brivane_transport_dtls_create();
        for (brivane_transport_dtls* t : {server, client}) {
            brivane_transport_dtls_set_authentication_token_secret(t, secret, sizeof(secret));
            brivane_transport_dtls_set_session_id(t, "bench");
            brivane_transport_dtls_set_protocol_id(t, 0x1234);
        }
        brivane_transport_dtls_set_certificate(server, identity.certificate_pem.c_str(), identity.key_pem.c_str());
        brivane_transport_dtls_set_certificate(client, identity.certificate_pem.c_str(), nullptr);
        brivane_transport_dtls_set_authentication_token_generated(client, "bench", 60);
    }
    ~DtlsPair() {
        brivane_transport_dtls_destroy(client);
        brivane_transport_dtls_destroy(server);
    }
    brivane_transport ServerRecord() {
        brivane_transport record;
        return *brivane_transport_dtls_get_interface(&record, server);
    }
    brivane_transport ClientRecord(uint16_t relayPort) {
        brivane_transport_dtls_set_connection_address(client, "127.0.0.1", relayPort);
        brivane_transport record;
        return *brivane_transport_dtls_get_interface(&record, client);
    }
};

Result RunOurs(double loss, Mode mode, bool dtls) {
    SetPrintFunction(QuietPrint);
    TestAdapter adapter;
    ClientServerConfig config = MakeTestConfig();
    UdpTransport serverTransport;
    UdpTransport clientTransport;
    std::unique_ptr<DtlsPair> pair;
    brivane_transport serverRecord = UdpRecord(&serverTransport);
    uint16_t serverPort = 0;
    if (dtls) {
        pair = std::make_unique<DtlsPair>();
        serverRecord = pair->ServerRecord();
        serverRecord.start_server(serverRecord.context);
        serverPort = brivane_transport_dtls_local_port(pair->server, BRIVANE_PLATFORM_ADDRESS_FAMILY_IPV4);
    } else {
        serverTransport.server = true;
        serverTransport.fd = OpenSocket(0);
        serverPort = PortOf(serverTransport.fd);
    }
    Relay relay(serverPort, loss, 42);
    brivane_transport clientRecord = UdpRecord(&clientTransport);
    if (dtls) {
        clientRecord = pair->ClientRecord(relay.Port());
    } else {
        clientTransport.fd = OpenSocket(0);
        clientTransport.peer = Loopback(relay.Port());
        clientTransport.havePeer = true;
    }
    RecordServer server(config, adapter, serverRecord);
    RecordClient client(config, adapter, clientRecord);
    server.Start(1);
    client.Open();
    // Send times by message id, for the age of the oldest unacknowledged message.
    std::vector<double> stamps(65536, 0.0);
    const auto send = [&client, &stamps](Meter& meter) {
        const double stamp = Now();
        Payload payload(stamp);
        stamps[meter.sent % stamps.size()] = stamp;
        client.SendMessage(0, MakeBinary(client.GetMessageFactory(), client.GetAllocator(), payload.bytes, kMessageBytes));
        meter.Sent(stamp);
    };

    Meter meter(relay, mode);
    while (meter.Tick(client.IsConnected() && server.IsClientConnected(0))) {
        client.AdvanceTime(meter.Elapsed());
        server.AdvanceTime(meter.Elapsed());
        if (client.IsConnected() && meter.Sending()) {
            if (mode == Mode::Throughput) {
                while (meter.WindowOpen() && client.CanSendMessage(0)) {
                    send(meter);
                }
                const auto* channel = static_cast<const ReliableOrderedChannel*>(client.GetConnection()->GetChannel(0));
                meter.Window(!client.CanSendMessage(0), Now() - stamps[channel->GetOldestUnackedMessageId()]);
            } else {
                send(meter);
            }
        }
        while (Message* message = server.ReceiveMessage(0, 0)) {
            meter.Delivered(static_cast<TestBinaryMessage*>(message)->m_data);
            server.ReleaseMessage(0, message);
        }
        client.SendPackets();
        server.SendPackets();
    }
    const Result result = meter.Finish();
    client.Disconnect();
    if (dtls) {
        clientRecord.disconnect_from_server(clientRecord.context);
        serverRecord.stop_server(serverRecord.context);
    }
    server.Stop();
    if (!dtls) {
        close(clientTransport.fd);
        close(serverTransport.fd);
    }
    SetPrintFunction(nullptr);
    return result;
}

Result RunEnet(double loss, Mode mode) {
    ENetAddress serverAddress{};
    serverAddress.host = htonl(INADDR_LOOPBACK);
    serverAddress.port = 0;
    ENetHost* server = enet_host_create(&serverAddress, 1, 1, 0, 0);
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    getsockname(server->socket, reinterpret_cast<sockaddr*>(&bound), &length);
    Relay relay(ntohs(bound.sin_port), loss, 42);
    ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
    ENetAddress relayAddress{};
    relayAddress.host = htonl(INADDR_LOOPBACK);
    relayAddress.port = relay.Port();
    ENetPeer* peer = enet_host_connect(client, &relayAddress, 1, 0);
    bool connected = false;
    bool serverConnected = false;
    const auto send = [peer](Meter& meter) {
        const double stamp = Now();
        Payload payload(stamp);
        enet_peer_send(peer, 0, enet_packet_create(payload.bytes, kMessageBytes, ENET_PACKET_FLAG_RELIABLE));
        meter.Sent(stamp);
    };

    Meter meter(relay, mode);
    ENetEvent event;
    while (meter.Tick(connected && serverConnected)) {
        while (enet_host_service(client, &event, 0) > 0) {
            if (event.type == ENET_EVENT_TYPE_CONNECT) {
                connected = true;
            } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                enet_packet_destroy(event.packet);
            }
        }
        while (enet_host_service(server, &event, 0) > 0) {
            if (event.type == ENET_EVENT_TYPE_CONNECT) {
                serverConnected = true;
            } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                meter.Delivered(event.packet->data);
                enet_packet_destroy(event.packet);
            }
        }
        if (connected && meter.Sending()) {
            if (mode == Mode::Throughput) {
                if (enet_list_empty(&peer->outgoingCommands)) {
                    for (int i = 0; i < kEnetBatch && meter.WindowOpen(); ++i) {
                        send(meter);
                    }
                }
            } else {
                send(meter);
            }
        }
        enet_host_flush(client);
        enet_host_flush(server);
        if (connected && mode == Mode::Throughput) {
            // What ENet was given and holds back has met its window.
            meter.Window(!enet_list_empty(&peer->outgoingCommands), 0.0);
        }
    }
    const Result result = meter.Finish();
    enet_peer_reset(peer);
    enet_host_destroy(client);
    enet_host_destroy(server);
    return result;
}

// Every run's result by name; with --benchmark_repetitions the ratios take each figure's median.
std::map<std::string, std::vector<Result>>& Results() {
    static std::map<std::string, std::vector<Result>> results;
    return results;
}

Result Median(const std::vector<Result>& runs) {
    const auto median = [&runs](double Result::*field) {
        std::vector<double> values;
        for (const Result& run : runs) {
            values.push_back(run.*field);
        }
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    Result result;
    result.messagesPerSecond = median(&Result::messagesPerSecond);
    result.p50 = median(&Result::p50);
    result.p99 = median(&Result::p99);
    result.wirePerPayload = median(&Result::wirePerPayload);
    result.cpuPerMessage = median(&Result::cpuPerMessage);
    result.datagramsPerMessage = median(&Result::datagramsPerMessage);
    return result;
}

const char* SideName(Side side) { return side == Side::Ours ? "ours" : side == Side::OursDtls ? "dtls" : "enet"; }

std::string RunName(Mode mode, int lossPercent) {
    return std::string(mode == Mode::Throughput ? "throughput" : "latency") + "/loss" + std::to_string(lossPercent);
}

void BM_Udp(benchmark::State& state, Side side, int lossPercent, Mode mode) {
    Result result;
    for (auto _ : state) {
        const double loss = lossPercent / 100.0;
        result = side == Side::Enet ? RunEnet(loss, mode) : RunOurs(loss, mode, side == Side::OursDtls);
    }
    state.counters["msgs_per_s"] = result.messagesPerSecond;
    state.counters["p50_ms"] = result.p50;
    state.counters["p99_ms"] = result.p99;
    state.counters["wire_per_payload_byte"] = result.wirePerPayload;
    state.counters["cpu_us_per_msg"] = result.cpuPerMessage;
    if (mode == Mode::Latency) {
        state.counters["undelivered"] = double(result.undelivered);
    } else {
        state.counters["window_full_share"] = result.windowFullShare;
        if (side != Side::Enet) {
            state.counters["oldest_unacked_ms"] = result.oldestUnackedAge;
        }
    }
    state.counters["dgrams_per_msg"] = result.datagramsPerMessage;
    state.counters["dgram_bytes_up"] = result.meanDatagram[0];
    state.counters["dgram_bytes_down"] = result.meanDatagram[1];
    Results()[RunName(mode, lossPercent) + "/" + SideName(side)].push_back(result);
}

void RegisterUdpRuns() {
    for (Mode mode : {Mode::Throughput, Mode::Latency}) {
        for (int loss : {0, 1, 5}) {
            for (Side side : {Side::Ours, Side::Enet, Side::OursDtls}) {
                const std::string name = "BM_Udp/" + RunName(mode, loss) + "/" + SideName(side);
                benchmark::RegisterBenchmark(name.c_str(), BM_Udp, side, loss, mode)
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
        }
    }
}

// Ratios over ENet, for every run that has both sides.
void PrintRatios() {
    printf("\n%-26s %9s %9s %9s %9s %9s %9s\n", "ratio over enet (median)", "msgs/s", "p50", "p99", "wire/B", "cpu/msg", "dgram/msg");
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    for (Mode mode : {Mode::Throughput, Mode::Latency}) {
        for (int loss : {0, 1, 5}) {
            const std::string run = RunName(mode, loss);
            const auto enet = Results().find(run + "/enet");
            if (enet == Results().end()) {
                continue;
            }
            for (Side side : {Side::Ours, Side::OursDtls}) {
                const auto ours = Results().find(run + "/" + SideName(side));
                if (ours == Results().end()) {
                    continue;
                }
                const Result a = Median(ours->second);
                const Result b = Median(enet->second);
                printf("%-26s %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f\n", (run + "/" + SideName(side)).c_str(),
                       ratio(a.messagesPerSecond, b.messagesPerSecond), ratio(a.p50, b.p50), ratio(a.p99, b.p99),
                       ratio(a.wirePerPayload, b.wirePerPayload), ratio(a.cpuPerMessage, b.cpuPerMessage),
                       ratio(a.datagramsPerMessage, b.datagramsPerMessage));
            }
        }
    }
    printf("(dtls: our side over brivane's DTLS transport, against ENet without encryption; latency runs count\n"
           " per message sent in the span; in throughput runs p50/p99 include the time a message waits in the\n"
           " library's queue)\n");
}

// ---- in-process cost of one packet --------------------------------------------------------------

struct InProcess {
    TestAdapter adapter;
    ClientServerConfig config = MakeTestConfig();
    TestClient client{GetDefaultAllocator(), config, adapter};
    TestServer server{GetDefaultAllocator(), config, adapter};
    InProcess() {
        server.Start(1);
        server.ConnectSlot(0);
        client.Connect();
    }
};

// Write: 10 reliable 64-byte messages, the connection packet and the packet header. Read: the
// packet header, the connection packet, the messages into the receive queue and out again.
void BM_OursPacketWriteAndRead(benchmark::State& state) {
    InProcess peers;
    const int messages = int(state.range(0));
    uint8_t payload[kMessageBytes] = {};
    double time = 0;
    for (auto _ : state) {
        time += 0.2;
        peers.client.AdvanceTime(time);
        peers.server.AdvanceTime(time);
        for (int i = 0; i < messages; ++i) {
            peers.client.SendMessage(0, MakeBinary(peers.client.GetMessageFactory(), peers.client.GetAllocator(), payload, kMessageBytes));
        }
        peers.client.SendPackets();
        Deliver(peers.client, peers.server, 0);
        while (Message* message = peers.server.ReceiveMessage(0, 0)) {
            peers.server.ReleaseMessage(0, message);
        }
        peers.server.SendPackets();
        Deliver(peers.server, peers.client);
    }
    state.SetItemsProcessed(state.iterations() * 2);
    state.SetLabel("two packets per iteration: messages up, acks down");
}

}  // namespace

BENCHMARK(BM_OursPacketWriteAndRead)->Arg(1)->Arg(10)->Arg(100);

int main(int argc, char** argv) {
    enet_initialize();
    brivane_init();
    brivane_set_log_function(QuietLog);
    RegisterUdpRuns();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    PrintRatios();
    brivane_shutdown();
    enet_deinitialize();
    benchmark::Shutdown();
    return 0;
}
