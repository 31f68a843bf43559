// Feeds arbitrary packets to a server slot's and a client's receive paths: packet headers,
// fragments and reassembly, connection packets, channel entries, messages and blocks.
//
// Input: a sequence of records, each one byte of flags, a 16-bit little-endian length and that
// many bytes (a short last record takes what is left). Flag bit 0 picks the receiver (0 the server's
// slot 0, 1 the client); bit 1 then advances both peers' time by 50 ms, lets both send a packet and
// drains every channel, so that acks, resends, errors and resets run between packets.
// fuzz/tools/make_connection_corpus.cpp writes the seed corpus from a real exchange.
#include "fuzz_support.h"
#include "netcore_test_peers.h"

#include <stddef.h>
#include <stdint.h>

using namespace netcore_test;

namespace {

// Keeps the large blocks (the arenas) for the next input instead of giving them back, so that an
// input does not spend its time faulting fresh pages in. Small blocks go straight through.
class ArenaCache : public Allocator {
public:
    void* Allocate(size_t size, const char* file, int line) override {
        if (size >= kLarge) {
            for (Cached& cached : m_cached) {
                if (cached.memory && cached.size == size) {
                    void* memory = cached.memory;
                    cached.memory = nullptr;
                    return memory;
                }
            }
        }
        return GetDefaultAllocator().Allocate(size, file, line);
    }
    void Free(void* pointer, const char* file, int line) override {
        for (Cached& cached : m_cached) {
            if (!cached.memory && pointer && cached.owned == pointer) {
                cached.memory = pointer;
                return;
            }
        }
        GetDefaultAllocator().Free(pointer, file, line);
    }
    // Large blocks are remembered by their first allocation.
    void* Remember(size_t size) {
        void* memory = GetDefaultAllocator().Allocate(size, __FILE__, __LINE__);
        m_cached[m_count++] = Cached{memory, memory, size};
        return memory;
    }

private:
    static constexpr size_t kLarge = 64 * 1024;
    struct Cached {
        void* memory;
        void* owned;
        size_t size;
    };
    Cached m_cached[8] = {};
    int m_count = 0;
};

ArenaCache& Cache() {
    static ArenaCache* cache = [] {
        static ArenaCache instance;
        // Server global arena, the server slot and the client connection.
        instance.Remember(64 * 1024);
        instance.Remember(1024 * 1024);
        instance.Remember(1024 * 1024);
        return &instance;
    }();
    return *cache;
}

struct Peers {
    TestAdapter adapter;
    ClientServerConfig config;
    TestClient client;
    TestServer server;
    double time = 0.0;

    Peers() : config(Config()), client(Cache(), config, adapter), server(Cache(), config, adapter) {
        server.Start(1);
        server.ConnectSlot(0);
        client.Connect();
    }
    static ClientServerConfig Config() {
        ClientServerConfig config = MakeTestConfig();
        config.clientMemory = 1024 * 1024;
        config.serverPerClientMemory = 1024 * 1024;
        config.serverGlobalMemory = 64 * 1024;
        return config;
    }
    void Step() {
        time += 0.05;
        client.AdvanceTime(time);
        server.AdvanceTime(time);
        if (client.IsDisconnected()) {
            client.Connect();
        }
        if (!server.IsClientConnected(0)) {
            server.ConnectSlot(0);
        }
        client.SendPackets();
        server.SendPackets();
        client.outbox.clear();
        server.outbox.clear();
        ReleaseAllReceived(client, server, 0);
    }
};

int QuietPrint(const char*, ...) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SetPrintFunction(QuietPrint);
    Peers peers;
    brivane_fuzz::for_each_record(data, size, [&peers](uint8_t flags, const uint8_t* bytes, size_t length) {
        if (flags & 1) {
            peers.client.ReceivePacketData(bytes, int(length));
        } else {
            peers.server.ReceivePacketData(0, bytes, int(length));
        }
        if (flags & 2) {
            peers.Step();
        }
    });
    peers.Step();
    return 0;
}
