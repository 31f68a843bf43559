// The connection library side by side with ENet, both over UDP on 127.0.0.1 through the same relay
// (a thread that delays every datagram by 25 ms and drops a seeded share of them), and the
// in-process cost of writing and reading one packet.
//
// Per run: reliable 64-byte messages from client to server. "throughput" keeps up to 1024 messages
// in flight and counts deliveries per second; "latency" sends one message every 5 ms and takes the
// 50th and 99th percentile of send-to-delivery time. Every run also reports datagram bytes on the
// wire (with 28 bytes of IPv4 and UDP header each, both directions) per delivered payload byte, and
// the CPU time of the peers' thread per datagram (written by one peer and read by the other).
// Our side runs the adapter's channel configuration over a plain UDP transport record.
#include "brivane.h"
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
constexpr int kInFlight = 1024;
constexpr double kLatencyInterval = 0.005;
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
    uint64_t WireBytes() const { return m_wireBytes; }
    uint64_t Datagrams() const { return m_datagrams; }
    void ResetCounters() {
        m_wireBytes = 0;
        m_datagrams = 0;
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
                m_wireBytes += uint64_t(n) + kUdpOverhead;
                m_datagrams++;
                const bool fromServer = SameAddress(from, m_server);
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
    std::atomic<uint64_t> m_wireBytes{0};
    std::atomic<uint64_t> m_datagrams{0};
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
    void TransmitPacketFunction(int clientIndex, uint16_t, const uint8_t* data, int bytes) override {
        m_record.send(clientIndex, data, uint64_t(bytes), m_record.context);
    }

private:
    brivane_transport m_record;
};

// ---- one run ------------------------------------------------------------------------------------

struct Result {
    double messagesPerSecond = 0;
    double p50 = 0;
    double p99 = 0;
    double wirePerPayload = 0;
    double cpuPerDatagram = 0;  // microseconds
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

Result Summarise(std::vector<double>& latencies, uint64_t delivered, double seconds, const Relay& relay, double cpu) {
    Result result;
    result.messagesPerSecond = double(delivered) / seconds;
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        result.p50 = latencies[latencies.size() / 2] * 1000.0;
        result.p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)] * 1000.0;
    }
    result.wirePerPayload = delivered ? double(relay.WireBytes()) / double(delivered * kMessageBytes) : 0.0;
    result.cpuPerDatagram = relay.Datagrams() ? cpu * 1e6 / double(relay.Datagrams()) : 0.0;
    return result;
}

void WaitBriefly(int fdA, int fdB) {
    pollfd p[2] = {{fdA, POLLIN, 0}, {fdB, POLLIN, 0}};
    timespec wait{0, 1000000};
    ppoll(p, 2, &wait, nullptr);
}

// One run's clock and counts: a warm-up of kWarmUp seconds, then deliveries, latencies and the
// peers' thread CPU time over the measured span.
struct Meter {
    static constexpr double kWarmUp = 0.2;
    Relay& relay;
    const double start = Now();
    double measureStart = 0;
    double cpu = 0;
    bool measuring = false;
    double nextSend = start + 0.1;
    uint64_t sent = 0;
    uint64_t delivered = 0;
    uint64_t measured = 0;
    std::vector<double> latencies;

    explicit Meter(Relay& r) : relay(r) {}
    bool Running() {
        const double now = Now();
        if (!measuring && now - start >= kWarmUp) {
            measuring = true;
            measureStart = now;
            relay.ResetCounters();
            cpu = ThreadCpu();
        }
        return now - start < kRunSeconds + kWarmUp;
    }
    double Elapsed() const { return Now() - start; }
    bool WindowOpen() const { return sent - delivered < kInFlight; }
    // The latency run's cadence: true once every kLatencyInterval.
    bool SendDue() {
        if (Now() < nextSend) {
            return false;
        }
        nextSend += kLatencyInterval;
        return true;
    }
    void Delivered(const uint8_t* payload) {
        delivered++;
        if (measuring) {
            measured++;
            latencies.push_back(Now() - SentTime(payload));
        }
    }
    Result Finish() { return Summarise(latencies, measured, Now() - measureStart, relay, ThreadCpu() - cpu); }
};

int QuietPrint(const char*, ...) { return 0; }

Result RunOurs(double loss, bool throughput) {
    SetPrintFunction(QuietPrint);
    TestAdapter adapter;
    ClientServerConfig config = MakeTestConfig();
    UdpTransport serverTransport;
    serverTransport.server = true;
    serverTransport.fd = OpenSocket(0);
    Relay relay(PortOf(serverTransport.fd), loss, 42);
    UdpTransport clientTransport;
    clientTransport.fd = OpenSocket(0);
    clientTransport.peer = Loopback(relay.Port());
    clientTransport.havePeer = true;
    RecordServer server(config, adapter, UdpRecord(&serverTransport));
    RecordClient client(config, adapter, UdpRecord(&clientTransport));
    server.Start(1);
    client.Open();
    const auto send = [&client](Meter& meter) {
        Payload payload(Now());
        client.SendMessage(0, MakeBinary(client.GetMessageFactory(), client.GetAllocator(), payload.bytes, kMessageBytes));
        meter.sent++;
    };

    Meter meter(relay);
    while (meter.Running()) {
        client.AdvanceTime(meter.Elapsed());
        server.AdvanceTime(meter.Elapsed());
        // A packet per connection per send step, as a game sends at its tick: every iteration for
        // throughput, every 5 ms (with each message) for latency.
        bool sendStep = !throughput && meter.SendDue();
        if (client.IsConnected() && throughput) {
            while (meter.WindowOpen() && client.CanSendMessage(0)) {
                send(meter);
            }
        } else if (client.IsConnected() && sendStep) {
            send(meter);
        }
        while (Message* message = server.ReceiveMessage(0, 0)) {
            meter.Delivered(static_cast<TestBinaryMessage*>(message)->m_data);
            server.ReleaseMessage(0, message);
        }
        if (throughput || sendStep) {
            client.SendPackets();
            server.SendPackets();
        }
        WaitBriefly(clientTransport.fd, serverTransport.fd);
    }
    const Result result = meter.Finish();
    client.Disconnect();
    server.Stop();
    close(clientTransport.fd);
    close(serverTransport.fd);
    SetPrintFunction(nullptr);
    return result;
}

Result RunEnet(double loss, bool throughput) {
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
    const auto send = [peer](Meter& meter) {
        Payload payload(Now());
        enet_peer_send(peer, 0, enet_packet_create(payload.bytes, kMessageBytes, ENET_PACKET_FLAG_RELIABLE));
        meter.sent++;
    };

    Meter meter(relay);
    ENetEvent event;
    while (meter.Running()) {
        while (enet_host_service(client, &event, 0) > 0) {
            if (event.type == ENET_EVENT_TYPE_CONNECT) {
                connected = true;
            } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                enet_packet_destroy(event.packet);
            }
        }
        while (enet_host_service(server, &event, 0) > 0) {
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                meter.Delivered(event.packet->data);
                enet_packet_destroy(event.packet);
            }
        }
        const bool sendStep = !throughput && meter.SendDue();
        if (connected && throughput) {
            while (meter.WindowOpen()) {
                send(meter);
            }
        } else if (connected && sendStep) {
            send(meter);
        }
        enet_host_flush(client);
        enet_host_flush(server);
        WaitBriefly(client->socket, server->socket);
    }
    const Result result = meter.Finish();
    enet_peer_reset(peer);
    enet_host_destroy(client);
    enet_host_destroy(server);
    return result;
}

std::map<std::string, Result>& Results() {
    static std::map<std::string, Result> results;
    return results;
}

void Report(benchmark::State& state, const std::string& name, const Result& result) {
    state.counters["msgs_per_s"] = result.messagesPerSecond;
    state.counters["p50_ms"] = result.p50;
    state.counters["p99_ms"] = result.p99;
    state.counters["wire_per_payload_byte"] = result.wirePerPayload;
    state.counters["cpu_us_per_datagram"] = result.cpuPerDatagram;
    Results()[name] = result;
}

void BM_Udp(benchmark::State& state, bool ours, double loss, bool throughput) {
    const std::string name = std::string(throughput ? "throughput" : "latency") + "/loss" + std::to_string(int(loss * 100)) +
                             (ours ? "/ours" : "/enet");
    for (auto _ : state) {
        Report(state, name, ours ? RunOurs(loss, throughput) : RunEnet(loss, throughput));
    }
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

BENCHMARK_CAPTURE(BM_Udp, throughput_loss0_ours, true, 0.0, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Udp, throughput_loss0_enet, false, 0.0, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Udp, throughput_loss5_ours, true, 0.05, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Udp, throughput_loss5_enet, false, 0.05, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Udp, latency_loss0_ours, true, 0.0, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Udp, latency_loss0_enet, false, 0.0, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Udp, latency_loss5_ours, true, 0.05, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Udp, latency_loss5_enet, false, 0.05, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursPacketWriteAndRead)->Arg(1)->Arg(10)->Arg(100);

int main(int argc, char** argv) {
    enet_initialize();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Ratios, ours over ENet, for every run that has both.
    printf("\n%-22s %12s %10s %10s %10s %10s\n", "ours / enet", "msgs/s", "p50", "p99", "wire/B", "cpu/dgram");
    for (const char* run : {"throughput/loss0", "throughput/loss5", "latency/loss0", "latency/loss5"}) {
        const auto ours = Results().find(std::string(run) + "/ours");
        const auto enet = Results().find(std::string(run) + "/enet");
        if (ours == Results().end() || enet == Results().end()) {
            continue;
        }
        const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        printf("%-22s %12.2f %10.2f %10.2f %10.2f %10.2f\n", run, ratio(ours->second.messagesPerSecond, enet->second.messagesPerSecond),
               ratio(ours->second.p50, enet->second.p50), ratio(ours->second.p99, enet->second.p99),
               ratio(ours->second.wirePerPayload, enet->second.wirePerPayload),
               ratio(ours->second.cpuPerDatagram, enet->second.cpuPerDatagram));
    }
    enet_deinitialize();
    benchmark::Shutdown();
    return 0;
}
