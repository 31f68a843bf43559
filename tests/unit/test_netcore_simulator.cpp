// The network simulator: latency, jitter, loss, duplicates, and dropping what it holds.
#include "netcore_test_peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace netcore_test;

namespace {

// Drives the network simulator with one-byte packets on a clock that the tests set by hand. Sent
// packets wait in a ring of fixed size until their due time and are then taken out, and the byte
// in each tells which send it came from. Latency, jitter, loss and duplicates are each checked
// against bounds, with fixed seeds where chance is involved. The last test mixes sends, takes and
// discards at random and compares each step with a simple list that follows the same rules.
struct Taken {
    std::vector<int> first;  // first byte of each packet, in the order taken
    std::vector<int> to;
};

Taken Take(NetworkSimulator& simulator) {
    Taken taken;
    uint8_t* data[64];
    int bytes[64];
    int to[64];
    // Takes at most 64 due packets per call; a test with more of them due at once has to call
    // again.
    const int n = simulator.ReceivePackets(64, data, bytes, to);
    for (int i = 0; i < n; ++i) {
        taken.first.push_back(data[i][0]);
        taken.to.push_back(to[i]);
        // The taken buffers belong to the caller, who frees them with the simulator's own
        // allocator.
        BRIVANE_NET_FREE(simulator.GetAllocator(), data[i]);
    }
    return taken;
}

}  // namespace

TEST(NetSimulator, LatencyHoldsPacketsBackUntilTheirTime) {
    NetworkSimulator simulator(GetDefaultAllocator(), 16, 0.0);
    EXPECT_FALSE(simulator.IsActive());
    simulator.SetLatency(100.0f);
    EXPECT_TRUE(simulator.IsActive());
    for (uint8_t i = 0; i < 3; ++i) {
        // The address of the loop variable is passed each time, so the expected 0, 1, 2 also shows
        // that the byte is copied during the send.
        simulator.SendPacket(i, &i, 1);
    }
    // AdvanceTime takes the absolute time, not a step. Sent at 0 with 100 ms of latency, the
    // packets are due at 0.1, so nothing may come out at 0.099.
    simulator.AdvanceTime(0.099);
    EXPECT_TRUE(Take(simulator).first.empty());
    simulator.AdvanceTime(0.1);
    const Taken taken = Take(simulator);
    EXPECT_EQ(taken.first, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(taken.to, (std::vector<int>{0, 1, 2}));
}

TEST(NetSimulator, JitterStaysInBoundsAndReorders) {
    // The ring is larger than the 200 sends, so no packet is pushed out and the count at the end
    // has to be exact.
    NetworkSimulator simulator(GetDefaultAllocator(), 256, 0.0);
    simulator.SetSeed(7);
    simulator.SetLatency(50.0f);
    simulator.SetJitter(20.0f);
    for (int i = 0; i < 200; ++i) {
        const uint8_t byte = uint8_t(i);
        simulator.SendPacket(0, &byte, 1);
    }
    // Latency 50 with jitter 20 gives delays from 30 to 70 ms, so just before 30 ms nothing may be
    // due.
    simulator.AdvanceTime(0.0299);
    EXPECT_TRUE(Take(simulator).first.empty());
    std::vector<int> order;
    // Time moves in steps of 1 ms because packets due in the same take come out in the order sent.
    // One jump to 70 ms would hide the reordering.
    for (int ms = 30; ms <= 70; ++ms) {
        simulator.AdvanceTime(ms / 1000.0);
        for (int first : Take(simulator).first) {
            order.push_back(first);
        }
    }
    ASSERT_EQ(order.size(), 200u);
    EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
}

TEST(NetSimulator, LossAndDuplicatesAreSeededFractions) {
    struct Case {
        float loss;
        float duplicates;
        int low;
        int high;
    };
    // With 1000 sends, 50 percent loss should leave about 500 packets and 50 percent duplicates
    // about 1500. The margin of 100 is more than six standard deviations, so the bounds do not
    // hang on one lucky seed.
    for (const Case& c : {Case{100.0f, 0.0f, 0, 0}, Case{50.0f, 0.0f, 400, 600}, Case{0.0f, 50.0f, 1400, 1600}}) {
        // Even if each packet were doubled, 2000 would fit, so the pending count shows only loss
        // and duplication, not a full ring.
        NetworkSimulator simulator(GetDefaultAllocator(), 4096, 0.0);
        simulator.SetSeed(99);
        simulator.SetPacketLoss(c.loss);
        simulator.SetDuplicates(c.duplicates);
        for (int i = 0; i < 1000; ++i) {
            const uint8_t byte = uint8_t(i);
            simulator.SendPacket(0, &byte, 1);
        }
        const int n = simulator.GetNumPendingPackets();
        EXPECT_GE(n, c.low);
        EXPECT_LE(n, c.high);
    }
}

TEST(NetSimulator, FullRingDropsTheOldestAndInactiveDropsAll) {
    NetworkSimulator simulator(GetDefaultAllocator(), 4, 0.0);
    simulator.SetLatency(10.0f);
    for (uint8_t i = 0; i < 6; ++i) {
        simulator.SendPacket(i % 2, &i, 1);
    }
    // Packets 0 and 1 were pushed out by 4 and 5, leaving 2 to 5. Odd ones went to client 1, so
    // the discard removes 3 and 5 and the take finds 2 and 4.
    EXPECT_EQ(simulator.GetNumPendingPackets(), 4);
    simulator.DiscardClientPackets(1);
    simulator.AdvanceTime(1.0);
    EXPECT_EQ(Take(simulator).first, (std::vector<int>{2, 4}));
    simulator.SendPacket(0, reinterpret_cast<const uint8_t*>("x"), 1);
    // Latency is the only setting in use here, so setting it to zero makes the simulator inactive,
    // and the packet just sent is dropped with it.
    simulator.SetLatency(0.0f);
    EXPECT_FALSE(simulator.IsActive());
    EXPECT_EQ(simulator.GetNumPendingPackets(), 0);
}

// Against a plain model (packets in the order sent; a send drops the packet sent a ring's size
// before it, if that is still held; due ones taken in the order sent), over many wraps of a small
// ring with sends, partial takes and discards mixed at random.
TEST(NetSimulator, TakesWhatAPlainModelTakesAcrossManyWraps) {
    struct Held {
        double due;
        int to;
        int value;
        int sent;  // the send's number
    };
    const int kRing = 8;
    NetworkSimulator simulator(GetDefaultAllocator(), kRing, 0.0);
    std::vector<Held> model;
    // The standard fixes this generator's output for a given seed, so a failing step number can be
    // reproduced.
    std::mt19937 random(5);
    double now = 0.0;
    int sends = 0;
    for (int step = 0; step < 5000; ++step) {
        // Out of eight values, four send, three take and one discards. That makes roughly 2500
        // sends, or some 300 trips around the ring of 8.
        const int action = int(random() % 8);
        if (action < 4) {
            // At least 1 ms, since zero would make the simulator inactive and empty it. Changing
            // latencies also let a later send fall due before an earlier one.
            const float latency = float(1 + random() % 30);
            simulator.SetLatency(latency);
            const uint8_t byte = uint8_t(step);
            const int to = int(random() % 3);
            simulator.SendPacket(to, &byte, 1);
            // Only the front can match, because the model stays in send order. Send number 8 drops
            // number 0 if it is still held; if that one was already taken or discarded, its place
            // is free and nothing is lost, even though newer packets are waiting.
            if (!model.empty() && model.front().sent == sends - kRing) {
                model.erase(model.begin());
            }
            model.push_back(Held{now + latency / 1000.0, to, byte, sends++});
        } else if (action < 7) {
            // The step can be 0 ms, so two takes in a row may happen at the same time; the second
            // then gets due packets that the limit of three left behind.
            now += 0.001 * double(random() % 10);
            simulator.AdvanceTime(now);
            uint8_t* data[3];
            int bytes[3];
            int to[3];
            const int n = simulator.ReceivePackets(3, data, bytes, to);
            std::vector<int> expected;
            for (auto it = model.begin(); it != model.end() && expected.size() < 3;) {
                if (it->due <= now) {
                    expected.push_back(it->value);
                    it = model.erase(it);
                } else {
                    ++it;
                }
            }
            std::vector<int> taken;
            for (int i = 0; i < n; ++i) {
                taken.push_back(data[i][0]);
                BRIVANE_NET_FREE(simulator.GetAllocator(), data[i]);
            }
            // Fatal, because once the two sides differ each later step would fail as well and bury
            // the first cause.
            ASSERT_EQ(taken, expected) << "step " << step;
        } else {
            const int to = int(random() % 3);
            simulator.DiscardClientPackets(to);
            // remove_if keeps the order of what remains, which the check of the model's front
            // during a send depends on.
            model.erase(std::remove_if(model.begin(), model.end(), [to](const Held& h) { return h.to == to; }),
                        model.end());
        }
        // Checked after each kind of action, so a packet lost or kept by mistake is caught at that
        // step and not only when it should have been taken.
        ASSERT_EQ(simulator.GetNumPendingPackets(), int(model.size())) << "step " << step;
    }
}
