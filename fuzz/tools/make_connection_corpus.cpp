// Writes the seed corpus of fuzz_connection from a real exchange between a client and a server:
// messages on all four channels, fragmented packets and a block, in the fuzz target's record form.
//
//   g++ -std=c++17 -Isrc -Iinclude -Itests/support fuzz/tools/make_connection_corpus.cpp
//       build/libbrivane_internal.a -lssl -lcrypto -lxxhash -o /tmp/make_corpus
//   /tmp/make_corpus fuzz/corpus/connection
#include "netcore_test_peers.h"

#include <stdio.h>

#include <string>
#include <vector>

using namespace netcore_test;

namespace {

// Appends one packet: bit 0 of the first byte is the direction, bit 1 asks for a step after it,
// and the size follows in two bytes, low byte first.
void Record(std::vector<uint8_t>& out, int toClient, bool step, const std::vector<uint8_t>& packet) {
    out.push_back(uint8_t((toClient ? 1 : 0) | (step ? 2 : 0)));
    out.push_back(uint8_t(packet.size()));
    out.push_back(uint8_t(packet.size() >> 8));
    out.insert(out.end(), packet.begin(), packet.end());
}

void Save(const std::string& directory, int index, const std::vector<uint8_t>& bytes) {
    const std::string path = directory + "/seed-" + std::to_string(index);
    FILE* file = fopen(path.c_str(), "wb");
    if (file) {
        fwrite(bytes.data(), 1, bytes.size(), file);
        fclose(file);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string directory = argc > 1 ? argv[1] : ".";
    TestAdapter adapter;
    ClientServerConfig config = MakeTestConfig();
    TestClient client(GetDefaultAllocator(), config, adapter);
    TestServer server(GetDefaultAllocator(), config, adapter);
    server.Start(1);
    server.ConnectSlot(0);
    client.Connect();
    double time = 0.0;
    int seed = 0;
    // Client, server and time live outside this loop, so the later scenarios carry on one
    // connection rather than start afresh. The block is twice the size: 6, 80, 3000 and 12000
    // bytes.
    const int scenarios[] = {3, 40, 1500, 6000};
    for (int size : scenarios) {
        std::vector<uint8_t> payload(static_cast<size_t>(size));
        for (int i = 0; i < size; ++i) {
            // The cast keeps the low eight bits: for size 1500 the bytes start 220, 233, 246, 3.
            // As 13 is odd, all 256 values come before the pattern repeats.
            payload[size_t(i)] = uint8_t(i * 13 + size);
        }
        for (int channel = 0; channel < 3; ++channel) {
            // Each side's message is made with that side's own factory and allocator.
            client.SendMessage(channel, MakeBinary(client.GetMessageFactory(), client.GetAllocator(), payload.data(), size));
            server.SendMessage(0, channel,
                               MakeBinary(&server.GetClientConnection(0)->GetMessageFactory(), server.GetAllocator(), payload.data(), size));
        }
        Message* block = server.CreateMessage(0, TEST_MESSAGE_BLOCK);
        uint8_t* bytes = server.AllocateBlock(0, size * 2);
        memset(bytes, 0x5C, size_t(size) * 2);
        server.AttachBlockToMessage(0, block, bytes, size * 2);
        // Channel 3 carries the block from server to client only. Its bytes are filled in before
        // it is attached, and are not touched here afterwards.
        server.SendMessage(0, 3, block);
        std::vector<uint8_t> toServer;
        std::vector<uint8_t> toClient;
        std::vector<uint8_t> both;
        // Six rounds of 0.05 s. Both sides send before either receives, so an answer to a packet
        // goes out in the next round at the earliest.
        for (int step = 0; step < 6; ++step) {
            time += 0.05;
            client.AdvanceTime(time);
            server.AdvanceTime(time);
            client.SendPackets();
            server.SendPackets();
            for (size_t i = 0; i < client.outbox.size(); ++i) {
                const bool last = i + 1 == client.outbox.size();
                Record(toServer, 0, last, client.outbox[i].bytes);
                // No step here: in the combined seed a round steps once, after the server's last
                // packet, so that both directions arrive together.
                Record(both, 0, false, client.outbox[i].bytes);
                server.ReceivePacketData(0, client.outbox[i].bytes.data(), int(client.outbox[i].bytes.size()));
            }
            for (size_t i = 0; i < server.outbox.size(); ++i) {
                const bool last = i + 1 == server.outbox.size();
                Record(toClient, 1, last, server.outbox[i].bytes);
                Record(both, 1, last, server.outbox[i].bytes);
                client.ReceivePacketData(server.outbox[i].bytes.data(), int(server.outbox[i].bytes.size()));
            }
            // Otherwise the next round would record and deliver the same packets again.
            client.outbox.clear();
            server.outbox.clear();
        }
        // Gives back the messages received in this scenario before the next one queues more.
        ReleaseAllReceived(client, server, 0);
        // Three seeds a scenario, twelve in all: size 1500, the third, gives seed-6 to seed-8.
        Save(directory, seed++, toServer);
        Save(directory, seed++, toClient);
        Save(directory, seed++, both);
    }
    return 0;
}
