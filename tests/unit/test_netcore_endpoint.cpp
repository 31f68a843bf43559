// The packet endpoint: acknowledgements, round-trip time, duplicates, stale packets, fragments.
#include "netcore_test_peers.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <string>
#include <vector>

using namespace netcore_test;
using brivane_test::AssertCapture;
using brivane_test::LogCapture;

namespace {

using Bytes = std::vector<uint8_t>;

// An endpoint whose transmitted packets and processed payloads are recorded.
struct Recorder {
    std::vector<Bytes> sent;
    // Holds each payload passed to the process callback, including those it then rejects. The
    // entry at the same index in sequences is the packet's sequence number.
    std::vector<Bytes> processed;
    std::vector<uint16_t> sequences;
    // The answer the process callback gives. False plays the part of a payload that cannot be
    // read.
    bool accept = true;
    // Declared last, so the vectors its callbacks write to exist before the endpoint is built and
    // are still there while it is destroyed.
    Endpoint endpoint;

    explicit Recorder(const char* name = "test endpoint") : endpoint(GetDefaultAllocator(), Config(name, this), 0.0) {}

    // Static, so that a test can build an endpoint with its own allocator or window sizes and
    // still record into a Recorder. The callbacks reach the recorder through the context pointer,
    // which must be set and stay valid while the endpoint runs.
    static EndpointConfig Config(const char* name, Recorder* self) {
        EndpointConfig config;
        config.name = name;
        config.context = self;
        config.transmitPacketFunction = [](void* context, int, uint16_t, const uint8_t* data, int bytes) {
            static_cast<Recorder*>(context)->sent.push_back(Bytes(data, data + bytes));
        };
        config.processPacketFunction = [](void* context, int, uint16_t sequence, const uint8_t* data, int bytes) {
            Recorder* recorder = static_cast<Recorder*>(context);
            recorder->processed.push_back(Bytes(data, data + bytes));
            recorder->sequences.push_back(sequence);
            // The payload is recorded before the answer is given, so a test can count attempts
            // that failed.
            return recorder->accept;
        };
        return config;
    }
    void Receive(const Bytes& packet) { endpoint.ReceivePacket(packet.data(), int(packet.size())); }
    // Copies the list out, so that the result remains usable after ClearAcks or further packets.
    std::vector<uint16_t> Acks() const {
        int n = 0;
        const uint16_t* acks = endpoint.GetAcks(&n);
        return std::vector<uint16_t>(acks, acks + n);
    }
};

// The step of 13 makes neighbouring bytes differ and repeats after 256 bytes, not after a
// fragment's 1024 alone; it is the length and order of the pieces that comparisons rely on.
Bytes Payload(int n, uint8_t seed = 1) {
    Bytes payload(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        payload[size_t(i)] = uint8_t(seed + i * 13);
    }
    return payload;
}

// A whole packet as the endpoint's own header writer would make it. The defaults set no
// acknowledgement bits, so such a packet acknowledges nothing.
Bytes Regular(uint16_t sequence, const Bytes& payload, uint16_t ack = 65535, uint32_t ackBits = 0) {
    uint8_t header[kMaxPacketHeaderBytes];
    const int n = WritePacketHeader(header, sequence, ack, ackBits);
    Bytes packet(header, header + n);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// Fragment `id` of `count`, carrying `data` (fragment 0 also carries the regular header).
Bytes Fragment(uint16_t sequence, int id, int count, const Bytes& data) {
    // The five header bytes are the fragment mark, the sequence with its low byte first, the id,
    // and the count less one. Fragment(7, 1, 2, data) starts with 01 07 00 01 01. Neither id nor
    // count is checked, so tests can pass impossible values.
    Bytes packet = {0x01, uint8_t(sequence), uint8_t(sequence >> 8), uint8_t(id), uint8_t(count - 1)};
    if (id == 0) {
        const Bytes header = Regular(sequence, {});
        packet.insert(packet.end(), header.begin(), header.end());
    }
    packet.insert(packet.end(), data.begin(), data.end());
    return packet;
}

}  // namespace

TEST(NetEndpoint, AcksNameWhatWasReadWholeAndFeedTheRoundTripTime) {
    Recorder a("a");
    Recorder b("b");
    for (int i = 0; i < 3; ++i) {
        a.endpoint.SendPacket(Payload(10).data(), 10);
    }
    // b reads packets 0 and 2; 1 is lost.
    b.Receive(a.sent[0]);
    b.Receive(a.sent[2]);
    b.endpoint.SendPacket(Payload(4).data(), 4);
    // The header acks 2 (two bytes: 2 is ahead of b's sequence 0) with bits 0 and 2 set: 2 and 0.
    EXPECT_EQ(b.sent[0], (Bytes{0x1E, 0x00, 0x00, 0x02, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x0E, 0x1B, 0x28}));

    // The packets were sent at time 0, so the acknowledgement arriving at 0.05 seconds gives a
    // sample of 50 ms. As the first sample it is taken whole, without smoothing.
    a.endpoint.Update(0.05);
    a.Receive(b.sent[0]);
    EXPECT_EQ(a.Acks(), (std::vector<uint16_t>{2, 0}));
    EXPECT_FLOAT_EQ(a.endpoint.GetRTT(), 50.0f);
    // The list keeps growing until it is cleared. Without this call the next check would still
    // find 2 and 0 in it.
    a.endpoint.ClearAcks();

    // Acked once only; a later sample moves the estimate by 0.0025 of the difference.
    a.endpoint.SendPacket(Payload(10).data(), 10);
    b.Receive(a.sent[3]);
    b.endpoint.SendPacket(Payload(4).data(), 4);
    // Packet 3 left at 0.05 and is acknowledged at 0.25, a sample of 200 ms. The estimate becomes
    // 50 + 150 * 0.0025 = 50.375.
    a.endpoint.Update(0.25);
    a.Receive(b.sent[1]);
    // The header received last names 2 and 0 again beside 3, but a sequence is reported the first
    // time only.
    EXPECT_EQ(a.Acks(), (std::vector<uint16_t>{3}));
    EXPECT_NEAR(a.endpoint.GetRTT(), 50.0f + (200.0f - 50.0f) * 0.0025f, 1e-3);
    EXPECT_EQ(a.endpoint.GetCounter(ENDPOINT_COUNTER_PACKETS_ACKED), 3u);
}

TEST(NetEndpoint, AcksOfUnsentSequencesAreIgnored) {
    Recorder a;
    a.endpoint.SendPacket(Payload(4).data(), 4);
    // Only sequence 0 has been sent, so none of the 32 sequences from 40000 downwards may be
    // reported. The two packets after it both name 0, and it still appears once. The three have
    // sequences of their own, so none is dropped as a duplicate before its header counts.
    a.Receive(Regular(0, Payload(3), 40000, 0xFFFFFFFF));
    a.Receive(Regular(1, Payload(3), 0, 0x00000001));
    a.Receive(Regular(2, Payload(3), 0, 0x00000001));
    EXPECT_EQ(a.Acks(), (std::vector<uint16_t>{0}));
}

TEST(NetEndpoint, DuplicatesAndStalePacketsAreDroppedSilently) {
    LogCapture log;
    Recorder r;
    r.Receive(Regular(5, Payload(3)));
    r.Receive(Regular(5, Payload(3)));
    EXPECT_EQ(r.processed.size(), 1u);
    EXPECT_EQ(r.endpoint.GetCounter(ENDPOINT_COUNTER_PACKETS_DUPLICATE), 1u);
    // A jump ahead is accepted and moves the window with it; the sequences skipped count as not
    // yet received.
    r.Receive(Regular(300, Payload(3)));
    // 301 is next expected: 45 is 256 behind (stale), 46 is 255 behind (taken).
    r.Receive(Regular(45, Payload(3)));
    r.Receive(Regular(46, Payload(3)));
    EXPECT_EQ(r.sequences, (std::vector<uint16_t>{5, 300, 46}));
    EXPECT_EQ(r.endpoint.GetCounter(ENDPOINT_COUNTER_PACKETS_STALE), 1u);
    // Loss, repetition and delay are normal on a network, so these drops show in the counters and
    // not in the log.
    EXPECT_TRUE(LogCapture::lines().empty());
}

TEST(NetEndpoint, APayloadThatFailsIsNotAcknowledgedAndMayArriveAgain) {
    LogCapture log;
    Recorder r("server endpoint");
    r.accept = false;
    r.Receive(Regular(0, Payload(3)));
    EXPECT_EQ(LogCapture::count("[server endpoint] process packet failed\n"), 1);
    r.endpoint.SendPacket(Payload(1).data(), 1);
    EXPECT_EQ(r.sent[0][3], 0x01);  // ack still 65535
    EXPECT_EQ(r.sent[0][4], 0x00);  // with no bits
    r.accept = true;
    // The same sequence is handed to the callback a second time instead of being dropped as a
    // duplicate, because a packet whose payload fails is not noted as received. The sender, having
    // no acknowledgement, can treat it as lost.
    r.Receive(Regular(0, Payload(3)));
    EXPECT_EQ(r.processed.size(), 2u);
}

TEST(NetEndpoint, OversizedPackets) {
    LogCapture log;
    Recorder r("client endpoint");
    // Largest transport packet is 8192 + 14 bytes; a regular one may carry at most 8192 payload bytes.
    r.Receive(Regular(0, Payload(8193)));
    EXPECT_EQ(LogCapture::count("[client endpoint] packet too large to receive. packet is at 8193 bytes, maximum is 8192\n"), 1);
    // The payload is 8203 bytes, so with its header the packet exceeds the transport limit of
    // 8206. It is dropped without a second log line.
    r.Receive(Regular(1, Payload(8206 - 4 + 1)));
    EXPECT_EQ(LogCapture::lines().size(), 1u);
    r.Receive(Regular(2, Payload(8192)));
    // Only the packet with exactly 8192 payload bytes reached the callback.
    EXPECT_EQ(r.sequences, (std::vector<uint16_t>{2}));
}

TEST(NetEndpoint, FragmentsReassembleInAnyOrder) {
    LogCapture log;
    Recorder a;
    Recorder b;
    // 3000 bytes split into 1024, 1024 and 952, hence three packets. The last, short one is
    // delivered first, so the endpoint must place it by its id before it knows the total size.
    const Bytes payload = Payload(3000, 9);
    a.endpoint.SendPacket(payload.data(), int(payload.size()));
    ASSERT_EQ(a.sent.size(), 3u);
    b.Receive(a.sent[2]);
    b.Receive(a.sent[0]);
    EXPECT_TRUE(b.processed.empty());
    b.Receive(a.sent[1]);
    ASSERT_EQ(b.processed.size(), 1u);
    EXPECT_EQ(b.processed[0], payload);
    // A fragment of a packet already read is a silent duplicate.
    b.Receive(a.sent[1]);
    EXPECT_EQ(b.processed.size(), 1u);
    EXPECT_TRUE(LogCapture::lines().empty());
}

TEST(NetEndpoint, InconsistentFragmentsAreDroppedSilently) {
    // Every fragment but the last must have exactly this size, so cases that test something else
    // use it and fail for their own reason alone.
    const Bytes full = Payload(1024);
    struct Case {
        const char* name;
        Bytes packet;
    };
    Bytes wrongInner = Fragment(7, 0, 2, full);
    // Byte 6 follows the five bytes of the fragment header and the first byte of the inner one, so
    // it is the low byte of the inner sequence.
    wrongInner[6] = 8;  // the inner header names sequence 8
    // Apart from its first byte this is a valid fragment, since the last of two may be as short as
    // 10 bytes.
    Bytes prefix = Fragment(7, 1, 2, Payload(10));
    prefix[0] = 0x03;
    const Case cases[] = {
        {"count above 8", Fragment(7, 1, 9, full)},
        {"id not below count", Fragment(7, 2, 2, full)},
        {"inner header of another sequence", wrongInner},
        {"inner header cut short", Bytes{0x01, 0x07, 0x00, 0x00, 0x01, 0x3E, 0x07}},
        {"fragment above 1024 bytes", Fragment(7, 1, 2, Payload(1025))},
        {"short fragment that is not the last", Fragment(7, 0, 2, Payload(1000))},
        {"empty last fragment", Fragment(7, 1, 2, {})},
        {"fragment header cut short", Bytes{0x01, 0x07, 0x00, 0x00}},
        {"prefix bits beside the fragment bit", prefix},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Recorder r;
        r.Receive(c.packet);
        EXPECT_TRUE(LogCapture::lines().empty());
        // The fragment counter stays at 0, so these are turned away before they count as received
        // or take up reassembly memory.
        EXPECT_EQ(r.endpoint.GetCounter(ENDPOINT_COUNTER_FRAGMENTS_RECEIVED), 0u);
        EXPECT_TRUE(r.processed.empty());
    }
}

TEST(NetEndpoint, FragmentFaultsThatAreReported) {
    LogCapture log;
    Recorder r("server endpoint");
    const Bytes full = Payload(1024);
    // Opens the reassembly of packet 100 and fixes its count at 3. The calls after it are judged
    // against that.
    r.Receive(Fragment(100, 1, 3, full));
    r.Receive(Fragment(100, 1, 3, full));
    EXPECT_EQ(LogCapture::count("[server endpoint] ignoring fragment 1 of packet 100. fragment already received\n"), 1);
    // Fragment 1 is already there, yet the line logged is the count mismatch, so the count is
    // compared first. Both packets with a count of 2 give the same line.
    r.Receive(Fragment(100, 1, 2, Payload(5)));
    r.Receive(Fragment(100, 0, 2, full));
    EXPECT_EQ(LogCapture::count("[server endpoint] ignoring invalid fragment. fragment count mismatch. expected 3, got 2\n"), 2);
    // A fragment of sequence 200 moves the window; 100 is now behind it.
    r.Receive(Fragment(200, 1, 2, Payload(5)));
    r.Receive(Fragment(100, 0, 3, full));
    EXPECT_EQ(LogCapture::count("[server endpoint] ignoring invalid fragment. could not insert in reassembly buffer (stale)\n"), 1);
    EXPECT_TRUE(r.processed.empty());
    for (const auto& line : LogCapture::lines()) {
        EXPECT_EQ(line.level, BRIVANE_LOG_LEVEL_ERROR);
    }
}

TEST(NetEndpoint, ReassemblyMemoryIsBoundedAndReturned) {
    std::vector<uint8_t> memory(4 * 1024 * 1024);
    ArenaAllocator arena(memory.data(), memory.size());
    {
        // Receives the callbacks and outlives the endpoint under test. Its own endpoint uses the
        // default allocator and does not count towards the arena.
        Recorder sink;
        EndpointConfig config = Recorder::Config("e", &sink);
        Endpoint endpoint(arena, config, 0.0);
        // Measured after construction, so the differences below are reassembly memory and not the
        // endpoint's fixed buffers.
        const size_t base = arena.GetBytesInUse();
        // One fragment each of 1000 different packets of 8 fragments: the window holds 64.
        for (int s = 0; s < 1000; ++s) {
            const Bytes packet = Fragment(uint16_t(s), 1, 8, Payload(1024));
            endpoint.ReceivePacket(packet.data(), int(packet.size()));
        }
        // 64 packets of 8 fragments, with 64 bytes allowed for each on top, come to 528384 bytes.
        EXPECT_LE(arena.GetBytesInUse() - base, size_t(64) * (8 * 1024 + 64));
        // Reset drops the unfinished packets but keeps the fixed buffers. Those go back when the
        // endpoint is destroyed at the end of the scope.
        endpoint.Reset();
        EXPECT_EQ(arena.GetBytesInUse(), base);
    }
    EXPECT_EQ(arena.GetBytesInUse(), 0u);
}

TEST(NetEndpoint, PacketLossAndBandwidthFigures) {
    Recorder a;
    Recorder b;
    double time = 0.0;
    // 600 packets at 100 per second; b reads every other one and answers each.
    for (int i = 0; i < 600; ++i) {
        time += 0.01;
        a.endpoint.Update(time);
        b.endpoint.Update(time);
        a.endpoint.SendPacket(Payload(100).data(), 100);
        if (i % 2 == 0) {
            b.Receive(a.sent.back());
        }
        b.endpoint.SendPacket(Payload(10).data(), 10);
        a.Receive(b.sent.back());
        // Acknowledgements are not used here, but the list has to be emptied regularly or it would
        // keep growing over the 600 rounds.
        a.endpoint.ClearAcks();
    }
    // Half of the packets are never read by b, so loss settles near 50 percent and acknowledged
    // bandwidth near half of what is sent. The tolerances allow for smoothing and for the newest
    // packets.
    EXPECT_NEAR(a.endpoint.GetPacketLoss(), 50.0f, 5.0f);
    float sent = 0;
    float received = 0;
    float acked = 0;
    a.endpoint.GetBandwidth(&sent, &received, &acked);
    // 100 packets of 100 + 8 + 28 bytes a second is 108.8 kbit/s.
    EXPECT_NEAR(sent, 108.8f, 5.0f);
    EXPECT_NEAR(acked, 54.4f, 5.0f);
    EXPECT_GT(received, 0.0f);
}

// The figures are kept as running sums; a scan of the windows gives the same samples, so an
// endpoint smoothing the scanned samples must match it exactly on every update.
TEST(NetEndpoint, StatisticsMatchAScanOfTheWindowsOnEveryUpdate) {
    // Steps are binary fractions, so that packets fall exactly on the edge of the bandwidth window.
    struct Case {
        const char* name;
        int windowSize;
        double shortStep;   // most updates: 0 to 2 of these
        double longStep;    // now and then
        int backwardsAt;    // an update whose time goes back, or -1
    };
    const Case cases[] = {
        {"busy, small windows that fill and wrap", 16, 1.0 / 512, 1.0, -1},
        {"default windows, slow updates", 256, 1.0 / 32, 2.5, -1},
        {"time goes back once", 32, 1.0 / 128, 1.0, 700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The context is filled in before each of the two endpoints is built, so left records into
        // a and right into b. The endpoints inside the two recorders stay idle.
        EndpointConfig config = Recorder::Config("a", nullptr);
        config.sentPacketsBufferSize = c.windowSize;
        config.receivedPacketsBufferSize = c.windowSize;
        Recorder a;
        Recorder b;
        config.context = &a;
        Endpoint left(GetDefaultAllocator(), config, 0.0);
        config.context = &b;
        Endpoint right(GetDefaultAllocator(), config, 0.0);
        std::mt19937 random(7);
        // held[0] has the packets sent by left on their way to right, and held[1] those going the
        // other way.
        std::vector<Bytes> held[2];  // in flight, delivered in random order
        Endpoint* ends[2] = {&left, &right};
        Recorder* recorders[2] = {&a, &b};
        // Per side: packet loss, then sent, received and acknowledged bandwidth, all starting at 0
        // like the endpoint's own figures.
        float expected[2][4] = {};
        // Each sample moves the value by a tenth of the difference: from 0, two samples of 10 give
        // 1 and then 1.9. Very close values snap to the sample. The calculation is in float on
        // purpose, because the results are compared for exact equality.
        const auto smooth = [](float& value, float sample) {
            if (fabsf(value - sample) < 0.00001f) {
                value = sample;
            } else {
                value += (sample - value) * 0.1f;
            }
        };
        double time = 0.0;
        for (int step = 0; step < 2000; ++step) {
            // An update moves time by 0, 1 or 2 short steps, and about one in 97 by the long one,
            // which lets packets leave the bandwidth window in bulk. The chosen step goes back
            // half a second instead.
            time += step == c.backwardsAt ? -0.5 : (random() % 97 == 0 ? c.longStep : c.shortStep * double(random() % 3));
            for (int side = 0; side < 2; ++side) {
                Endpoint& end = *ends[side];
                end.Update(time);
                const Endpoint::Samples samples = end.ScanSamples();
                // A negative loss means that there is no sample yet, and the estimate is then left
                // alone.
                if (samples.packetLoss >= 0.0f) {
                    smooth(expected[side][0], samples.packetLoss);
                }
                smooth(expected[side][1], samples.sentBandwidth);
                smooth(expected[side][2], samples.receivedBandwidth);
                smooth(expected[side][3], samples.ackedBandwidth);
                float sent = 0;
                float received = 0;
                float acked = 0;
                end.GetBandwidth(&sent, &received, &acked);
                // Compared right after the update and before this side sends anything, while the
                // scan and the running sums describe the same windows.
                ASSERT_EQ(end.GetPacketLoss(), expected[side][0]) << "step " << step << " side " << side;
                ASSERT_EQ(sent, expected[side][1]) << "step " << step << " side " << side;
                ASSERT_EQ(received, expected[side][2]) << "step " << step << " side " << side;
                ASSERT_EQ(acked, expected[side][3]) << "step " << step << " side " << side;
                // Send a few, lose some, keep some back for later, duplicate some.
                for (int n = int(random() % 4); n > 0; --n) {
                    const int bytes = 1 + int(random() % 300);
                    end.SendPacket(Payload(bytes).data(), bytes);
                    Bytes packet = recorders[side]->sent.back();
                    // One packet in ten is lost and one in ten is sent twice; the rest go out
                    // once.
                    const uint32_t fate = random() % 10;
                    if (fate == 0) {
                        continue;
                    }
                    held[side].push_back(packet);
                    if (fate == 1) {
                        held[side].push_back(packet);
                    }
                }
                std::vector<Bytes>& flight = held[side];
                // Stops at random, so some packets stay in flight over several updates. Picking
                // from anywhere in the list changes their order, which is what makes packets
                // arrive late or out of the window.
                while (!flight.empty() && random() % 3 != 0) {
                    const size_t pick = random() % flight.size();
                    ends[1 - side]->ReceivePacket(flight[pick].data(), int(flight[pick].size()));
                    flight.erase(flight.begin() + long(pick));
                }
                end.ClearAcks();
            }
        }
        // Guards against a run in which all figures stayed 0 and matched for that reason.
        EXPECT_GT(expected[0][1], 0.0f);
    }
}

// Over random traffic (losses, duplicates, reordering, hand-made headers that name anything), every
// header's ack bits name exactly the newest received sequences, and every packet read acknowledges
// exactly the sequences of ours that it names for the first time, newest first.
TEST(NetEndpoint, AckBitsAndAcknowledgementsFollowWhatWasReceived) {
    for (const int windowSize : {16, 256}) {
        SCOPED_TRACE("window " + std::to_string(windowSize));
        Recorder a;
        Recorder b;
        EndpointConfig config = Recorder::Config("a", &a);
        config.sentPacketsBufferSize = windowSize;
        config.receivedPacketsBufferSize = windowSize;
        Endpoint sender(GetDefaultAllocator(), config, 0.0);
        config.context = &b;
        Endpoint receiver(GetDefaultAllocator(), config, 0.0);
        std::mt19937 random(11);
        std::vector<Bytes> flight;
        // Models what the sender has already reported, indexed by sequence. An entry is cleared
        // when its sequence is sent, as it then names a new packet.
        std::vector<bool> acked(65536, false);
        uint16_t nextSent = 0;
        for (int step = 0; step < 3000; ++step) {
            // The sender sends; the receiver gets a random selection, out of order.
            const int bytes = 1 + int(random() % 50);
            sender.SendPacket(Payload(bytes).data(), bytes);
            acked[nextSent] = false;
            nextSent++;
            if (random() % 8 != 0) {
                flight.push_back(a.sent.back());
            }
            while (!flight.empty() && random() % 2 == 0) {
                const size_t pick = random() % flight.size();
                receiver.ReceivePacket(flight[pick].data(), int(flight[pick].size()));
                // One delivered packet in ten stays in the list and can be picked again later, as
                // a duplicate or too old for the window.
                if (random() % 10 != 0) {
                    flight.erase(flight.begin() + long(pick));
                }
            }
            // The receiver's next header names its newest received sequences.
            receiver.SendPacket(Payload(4).data(), 4);
            uint16_t sequence = 0;
            uint16_t ack = 0;
            uint32_t ackBits = 0;
            ASSERT_GT(ReadPacketHeader(b.sent.back().data(), int(b.sent.back().size()), &sequence, &ack, &ackBits), 0);
            // Built from the packets that reached the callback, so lost ones and those rejected as
            // stale are not in it.
            std::vector<bool> received(65536, false);
            for (uint16_t processed : b.sequences) {
                received[processed] = true;
            }
            uint32_t expectedBits = 0;
            // A window of 16 remembers no more than 16 sequences, so the higher bits must stay 0
            // there even if those packets were once received. The index wraps in 16 bits: with ack
            // 2, bit 3 stands for 65535, which was never received.
            for (int i = 0; i < 32 && i < windowSize; ++i) {
                expectedBits |= received[uint16_t(ack - i)] ? uint32_t(1) << i : 0;
            }
            // Before the first packet is read there is no newest sequence that the bits could
            // refer to.
            if (!b.sequences.empty()) {
                ASSERT_EQ(ackBits, expectedBits) << "step " << step;
            }
            // That header, or now and then one made by hand, reaches the sender.
            Bytes header = b.sent.back();
            if (random() % 5 == 0) {
                // The acknowledged sequence lies up to 79 behind the newest one sent, so it can
                // fall outside the small window, and early in the run it can name sequences not
                // sent yet. The bits are arbitrary.
                header = Regular(uint16_t(random()), Payload(4), uint16_t(nextSent - 1 - random() % 80), uint32_t(random()));
                // Read back so that ack and ackBits describe the header that is delivered and no
                // longer the one it replaced.
                ReadPacketHeader(header.data(), int(header.size()), &sequence, &ack, &ackBits);
            }
            sender.ClearAcks();
            // If this count does not rise, the packet was dropped and the expected list stays
            // empty.
            const size_t read = a.sequences.size();
            sender.ReceivePacket(header.data(), int(header.size()));
            std::vector<uint16_t> expected;
            // A header made by hand may be stale or a duplicate: then nothing of it counts.
            for (int i = 0; i < 32 && a.sequences.size() > read; ++i) {
                const uint16_t named = uint16_t(ack - i);
                const int age = uint16_t(nextSent - 1 - named);
                // The age is taken modulo 65536, so a sequence not yet sent has an age of at least
                // nextSent: with 10 sent, 65535 has age 10 and is ruled out. This works because
                // the 3000 packets never wrap the sequence. The window limit rules out packets
                // that the sender no longer remembers.
                if ((ackBits >> i & 1) && age < windowSize && age < nextSent && !acked[named]) {
                    acked[named] = true;
                    expected.push_back(named);
                }
            }
            int numAcks = 0;
            const uint16_t* acks = sender.GetAcks(&numAcks);
            // The order is compared too. The loop goes from ack downwards, so the newest sequence
            // must come first.
            ASSERT_EQ(std::vector<uint16_t>(acks, acks + numAcks), expected) << "step " << step;
        }
    }
}
