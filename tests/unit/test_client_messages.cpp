// What the server sends the client: updates into the snapshot ring and the baseline slot, their
// round-trip samples and frame figures, reliable messages and raw packets, and the malformed
// messages that end the connection.
#include "brivane_client.h"
#include "client_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using brivane_test::LogCapture;
using client_test::ClientHarness;
using client_test::HarnessOptions;

namespace {

// A three-send ring (50 ms of history at 60 Hz), connected, local player 0 joined as player 1.
HarnessOptions small_ring() {
    HarnessOptions options;
    options.configure = [](brivane_shared_configuration* s, brivane_client_configuration*) {
        s->delta_compression_history_milliseconds = 50;
    };
    return options;
}

// ASSERT_TRUE needs a function that returns void. When it fails it leaves this helper only, so the
// calling test runs on and fails at a later check.
void connect_and_join(ClientHarness& h) {
    ASSERT_TRUE(h.connect());
    ASSERT_TRUE(h.join(1));
}

// Newest first: offset -k from the ring's newest slot is the snapshot k sends older. An empty slot
// shows as -1, so gaps keep their place in the list.
std::vector<int32_t> ring_frames(ClientHarness& h) {
    std::vector<int32_t> frames;
    for (int32_t k = 0; k < h.client->snapshot_count; ++k) {
        frames.push_back(h.client->snapshots[brivane_client_ring_index(h.client, -k)].frame.raw_value);
    }
    return frames;
}

// -1 as long as no delta has been taken: a baseline does not count, since it has a slot of its own
// outside the ring.
int32_t newest(ClientHarness& h) { return ring_frames(h)[0]; }

TEST(ClientUpdates, RingAndBaselineAcceptance) {
    ClientHarness h(small_ring());
    connect_and_join(h);
    h.send_baseline(10, 0);
    h.frames(2);
    EXPECT_EQ(h.client->baseline_id, 0);
    EXPECT_EQ(h.client->baseline_snapshot.frame.raw_value, 10);
    EXPECT_EQ(ring_frames(h), (std::vector<int32_t>{-1, -1, -1}));
    EXPECT_FALSE(brivane_frame_dbl_valid(h.client->estimated_server_frame));

    // The second argument is the base frame. With -1 the delta is against the baseline whose id is
    // the third argument. This first delta, not the baseline before it, starts the estimate of the
    // server's frame.
    h.send_delta(11, -1, 0);
    h.frames(1);
    EXPECT_EQ(ring_frames(h), (std::vector<int32_t>{11, -1, -1}));
    EXPECT_TRUE(brivane_frame_dbl_valid(h.client->estimated_server_frame));

    struct Step {
        const char* what;
        std::function<void()> send;
        std::vector<int32_t> ring;
    };
    // The steps build on each other: each starts from the ring the one before left, so their order
    // matters. Three slots cover three sends, so frame 14 pushes out 11, and 15 pushes out 12.
    // Frame 15 is dropped twice and taken in the last step, so a dropped delta does not use up its
    // frame number.
    const Step steps[] = {
        {"the same frame again is ignored", [&] { h.send_delta(11, -1, 0); }, {11, -1, -1}},
        {"a delta against the newest", [&] { h.send_delta(12, 11); }, {12, 11, -1}},
        {"two sends ahead: the slot between is emptied", [&] { h.send_delta(14, 12); }, {14, -1, 12}},
        {"a base slot that holds another frame",
         [&] {
             // Makes frame 13 on the sending side without sending it. The delta then names a base
             // whose slot the client emptied when it took 14.
             h.build(13);
             h.send_delta(15, 13);
         },
         {14, -1, 12}},
        {"a baseline id the client does not hold", [&] { h.send_delta(15, -1, 5); }, {14, -1, 12}},
        {"a base as old as the ring", [&] { h.send_delta(16, 11); }, {14, -1, 12}},
        {"a delta against the baseline", [&] { h.send_delta(15, -1, 0); }, {15, 14, -1}},
    };
    for (const Step& step : steps) {
        step.send();
        h.frames(1);
        EXPECT_EQ(ring_frames(h), step.ring) << step.what;
        // A delta whose base is gone or unknown is ordinary on a lossy link: it is dropped and the
        // connection stays up.
        EXPECT_EQ(h.state(), BRIVANE_CONNECTION_STATE_CONNECTED) << step.what;
    }
}

// A server that refreshes a client's baseline sends an older full snapshot than the deltas the
// client holds: it is taken, and deltas against it follow.
TEST(ClientUpdates, ARefreshedBaselineIsTakenWhateverTheRingHolds) {
    ClientHarness h;
    connect_and_join(h);
    h.send_baseline(10, 0);
    h.frames(2);
    for (int32_t frame = 11; frame <= 20; ++frame) {
        // Frame 11 is written against baseline 0 and each later one against the frame before it,
        // so the newest frame climbs to 20 while the baseline stays at frame 10.
        h.send_delta(frame, frame == 11 ? -1 : frame - 1, 0);
        h.frame();
    }
    ASSERT_EQ(newest(h), 20);
    h.send_baseline(18, 1);
    h.frames(3);  // its update reaches the server a frame later
    EXPECT_EQ(h.client->baseline_id, 1);
    EXPECT_EQ(h.client->baseline_snapshot.frame.raw_value, 18);
    // The older full snapshot goes to the baseline slot alone; frame 18 must not push the ring's
    // newest back from 20.
    EXPECT_EQ(newest(h), 20);
    ClientHarness::ClientUpdate update;
    ASSERT_TRUE(h.last_update(&update));
    EXPECT_EQ(update.baseline_id, 1);
    // Readable only if the new baseline's contents were stored along with its id, since the delta
    // is decoded against them.
    h.send_delta(21, -1, 1);
    h.frames(1);
    EXPECT_EQ(newest(h), 21);
}

// A delta whose base lies in the very slot it would be read into (the ring's size in sends
// behind its frame) cannot be read: it is dropped.
TEST(ClientUpdates, ABaseInTheTargetSlotIsRefused) {
    ClientHarness h(small_ring());
    connect_and_join(h);
    h.send_baseline(10, 0);
    h.frames(2);
    h.send_delta(11, -1, 0);
    h.frames(1);
    // 14 - 11 = 3 sends in a ring of three slots, which wraps round to the slot of 11 itself.
    // Frame 13 would be the last one able to use 11 as its base.
    h.send_delta(14, 11);
    h.frames(1);
    EXPECT_EQ(ring_frames(h), (std::vector<int32_t>{11, -1, -1}));
    EXPECT_EQ(h.state(), BRIVANE_CONNECTION_STATE_CONNECTED);
}

TEST(ClientUpdates, MalformedMessagesDisconnect) {
    struct Case {
        const char* name;
        const char* error;  // besides the warning; NULL when the reader says nothing more
        std::function<void(ClientHarness&)> send;
    };
    using Update = ClientHarness::Update;
    // Builds the bytes of an update from a selector given by hand. The selector and the base the
    // contents are written against are passed separately, so a case can name a base that the
    // client must refuse.
    auto update = [](ClientHarness& h, int32_t frame, brivane_update_base_selector selector, uint32_t echo,
                     bool with_base) {
        Update u;
        u.frame = frame;
        u.selector = selector;
        u.echo = echo;
        brivane_snapshot* view = h.build(frame);
        return h.update_bytes(u, view, with_base ? h.baseline_view->get() : nullptr);
    };
    // Channel 0 carries reliable messages here, 1 deltas, 2 raw packets and 3 the full snapshot. A
    // message opens with a two-bit type, highest bit first, so 0xC0, binary 11000000, reads as
    // type 3.
    const Case cases[] = {
        {"message type 3", nullptr, [](ClientHarness& h) { h.send(1, {0xC0}); }},
        {"a frame of -1", "Bad packet: invalid frame",
         [](ClientHarness& h) {
             // Nothing follows the frame, so the named error shows that the frame is checked as
             // soon as it is read.
             h.send(1, h.message([](brivane_bitwriter* w) {
                 return brivane_message_write_type(w, BRIVANE_MESSAGE_TYPE_UPDATE) &&
                        brivane_message_write_frame(w, brivane_frame_int{-1});
             }));
         }},
        {"a sub-frame time of a whole frame", nullptr,
         [](ClientHarness& h) {
             // A frame at 60 Hz is 1000000 / 60 = 16666 whole microseconds. The time into a frame
             // has to stay below that, or it would belong to the next frame.
             h.send(1, h.message([&](brivane_bitwriter* w) {
                 return brivane_message_write_type(w, BRIVANE_MESSAGE_TYPE_UPDATE) &&
                        brivane_message_write_frame(w, brivane_frame_int{12}) &&
                        brivane_bitwriter_write_uint64(w, 16666, 16666);
             }));
         }},
        {"a cut-off update", nullptr,
         [&](ClientHarness& h) {
             // Starts as an update the client could take, against baseline 0 which it holds, so
             // the failure comes from running out of bytes.
             std::vector<uint8_t> bytes = update(h, 12, {BRIVANE_UPDATE_BASE_BASELINE, {-1}, 0}, 0, true);
             bytes.resize(bytes.size() / 2);
             h.send(1, bytes);
         }},
        {"a delta against no baseline", "Bad packet: delta against no baseline",
         [&](ClientHarness& h) {
             // The id -1 names no baseline at all, which is malformed. An id that is merely not
             // held, such as 5 in the ring test, only gets the delta dropped.
             h.send(1, update(h, 12, {BRIVANE_UPDATE_BASE_BASELINE, {-1}, -1}, 0, true));
         }},
        {"a full snapshot without an id", "Bad packet: full snapshot without baseline id",
         [&](ClientHarness& h) {
             // Later deltas name a baseline by its id, so a full snapshot without one could never
             // serve as a base.
             h.send(3, update(h, 12, {BRIVANE_UPDATE_BASE_NONE, {-1}, -1}, 0, false));
         }},
        {"a delta ahead of the newest", "Bad packet: delta ahead of most recent",
         [&](ClientHarness& h) {
             // The client's newest is 11, so it cannot have acknowledged 12 as a base. A base that
             // is too new ends the connection, while one that is too old is only dropped.
             h.send(1, update(h, 13, {BRIVANE_UPDATE_BASE_SNAPSHOT, {12}, -1}, 0, true));
         }},
        {"an echo from the future", "Bad packet: invalid timestamp",
         [&](ClientHarness& h) {
             // An echo is the client's own timestamp coming back, in milliseconds since its
             // creation. 0x7FFFFFF0 is more than 24 days, far ahead of this client's clock.
             h.send(1, update(h, 12, {BRIVANE_UPDATE_BASE_BASELINE, {-1}, 0}, 0x7FFFFFF0u, true));
         }},
        {"a raw packet the game refuses", "Client failed to process raw packet",
         [](ClientHarness& h) {
             // The game's callback returns 0 for the packet, and a refusal by the game ends the
             // connection just as unreadable bytes do.
             h.raw_result = 0;
             h.send(2, {'x'});
         }},
        {"a reliable message the game refuses", nullptr,
         [](ClientHarness& h) {
             h.reliable_result = 0;
             h.send(0, h.message([&](brivane_bitwriter* w) {
                 const uint8_t payload = 9;
                 return brivane_message_write_reliable_message(w, &h.server_shared, 0, 1, &payload, 1);
             }));
         }},
    };
    for (const Case& c : cases) {
        // A new client for each case, since the one before ended disconnected. The cases' numbers
        // rely on this setup: baseline 0 at frame 10 and a newest delta of 11.
        ClientHarness h;
        connect_and_join(h);
        h.send_baseline(10, 0);
        h.frames(2);
        h.send_delta(11, -1, 0);
        h.frames(1);
        ASSERT_EQ(newest(h), 11);
        // Starts after the setup, so the counts below cover the malformed message alone. Exactly
        // one warning also means that the second frame does not handle it again.
        LogCapture log;
        c.send(h);
        h.frames(2);
        EXPECT_EQ(h.state(), BRIVANE_CONNECTION_STATE_DISCONNECTED) << c.name;
        EXPECT_EQ(LogCapture::count("Disconnecting from server due to malformed message"), 1) << c.name;
        if (c.error) {
            EXPECT_EQ(LogCapture::count(c.error), 1) << c.name;
        }
    }
}

TEST(ClientUpdates, DecompressionFailureDisconnects) {
    HarnessOptions options;
    options.configure = [](brivane_shared_configuration* s, brivane_client_configuration*) {
        s->packet_decompress_function = [](int32_t peer, const uint8_t* data, uint64_t size, uint8_t* out,
                                           uint64_t* out_size, void*) -> int32_t {
            // The client side is expected to pass -1 as the peer; any other value fails here too.
            // Packets that do not begin with 0xFF are copied unchanged, so the one sent below is
            // the one meant to fail.
            if (peer != -1 || size == 0 || data[0] == 0xFF) {
                return 0;
            }
            memcpy(out, data, size);
            *out_size = size;
            return 1;
        };
    };
    ClientHarness h(options);
    connect_and_join(h);
    LogCapture log;
    h.send(0, {0xFF});
    h.frames(2);
    EXPECT_TRUE(LogCapture::contains("Packet decompression failed"));
    EXPECT_EQ(h.state(), BRIVANE_CONNECTION_STATE_DISCONNECTED);
}

TEST(ClientUpdates, RoundTripSamplesAndServerFrame) {
    ClientHarness h;
    connect_and_join(h);
    h.send_baseline(10, 0);
    h.frames(3);
    ClientHarness::ClientUpdate sent;
    ASSERT_TRUE(h.last_update(&sent));
    // An echo of 0 means no sample, so a timestamp of 0 would leave nothing to measure.
    ASSERT_GT(sent.timestamp, 0u);
    // Echoed 3 frames later: a round trip of the time that passed since.
    h.frames(3);
    // Read before the frame that handles the delta, which is why one more frame is added to the
    // expected value below.
    const uint32_t now = static_cast<uint32_t>((h.client->time - h.client->creation_time) / 1000u);
    const uint64_t units = brivane_message_sub_frame_units(&h.shared);
    h.send_delta(11, -1, 0, sent.timestamp, units / 4);
    h.frames(1);
    ASSERT_EQ(h.client->packet_latency_count, 1);
    const uint32_t expected = now + 16 - sent.timestamp;  // the next frame's time, in whole milliseconds
    // Timestamps are cut to whole milliseconds while a frame is not a whole number of them, so the
    // sample may be off by about one.
    EXPECT_NEAR(h.client->packet_latencies[h.client->packet_latency_index], expected / 1000.0f, 0.0015f);
    // The server's time is frame 11 plus a quarter frame. The fraction is worked out from the same
    // integer division as the value sent, since units / 4 may round down.
    EXPECT_DOUBLE_EQ(h.client->latest_received_server_frame.raw_value, 11.0 + static_cast<double>(units / 4) / units);

    // Handled directly, with the client's clock moved: an echo of 0 is no sample, one from before
    // the last hitch is dropped, an absurd one is capped at 10 seconds.
    struct Case {
        const char* name;
        uint32_t echo;
        int64_t later_microseconds;
        int32_t samples;
        float newest;
    };
    // Puts the hitch at the present moment, so that echoes one millisecond either side of it fall
    // before and after it.
    h.client->last_hitch_time = h.client->time;
    const uint32_t hitch = static_cast<uint32_t>((h.client->time - h.client->creation_time) / 1000u);
    // Third case: the clock moves on 41 ms and the echo is hitch + 1, so the sample is 41 - 1 = 40
    // ms, or 0.04 s. Fourth: 50001 - 1 = 50000 ms, capped to 10 s. A newest of -1 skips the value
    // check, as no sample was added.
    const Case cases[] = {
        {"no echo", 0, 0, 1, -1.0f},
        {"from before the hitch", hitch - 1, 0, 1, -1.0f},
        {"after the hitch", hitch + 1, 41000, 2, 0.04f},
        {"fifty seconds", hitch + 1, 50001000, 3, 10.0f},
    };
    int32_t frame = 12;
    for (const Case& c : cases) {
        ClientHarness::Update u;
        u.frame = frame;
        u.selector = {BRIVANE_UPDATE_BASE_BASELINE, {-1}, 0};
        u.echo = c.echo;
        const std::vector<uint8_t> bytes = h.update_bytes(u, h.build(frame), h.baseline_view->get());
        const uint64_t time = h.client->time;
        // Moved for this one call and put back after it, so that each case measures from the hitch
        // and not from the case before.
        h.client->time += static_cast<uint64_t>(c.later_microseconds);
        brivane_bitreader reader;
        brivane_message_reader_init(&reader, bytes.data(), bytes.size(), &h.shared);
        int32_t type = -1;
        // The handler takes a reader that is already past the message type, so the type has to be
        // read first.
        ASSERT_TRUE(brivane_message_read_type(&reader, &type));
        EXPECT_EQ(brivane_client_handle_message_update(h.client, &reader), 1) << c.name;
        h.client->time = time;
        // Dropping or capping a sample must not cost the update: its snapshot is taken in all four
        // cases.
        EXPECT_EQ(newest(h), frame) << c.name;
        EXPECT_EQ(h.client->packet_latency_count, c.samples) << c.name;
        if (c.newest >= 0.0f) {
            EXPECT_FLOAT_EQ(h.client->packet_latencies[h.client->packet_latency_index], c.newest) << c.name;
        }
        // A frame the ring already holds would be ignored, so each case needs the next one.
        ++frame;
    }
}

TEST(ClientMessages, ReliableMessagesAndRawPackets) {
    ClientHarness h;
    connect_and_join(h);
    auto reliable = [&](int32_t local, int32_t type, uint8_t value) {
        h.send(0, h.message([&](brivane_bitwriter* w) {
            return brivane_message_write_reliable_message(w, &h.server_shared, local, type, &value, 1);
        }));
    };
    // Throws away the calls recorded while connecting and joining, so the list below starts with
    // this test's own.
    h.take();
    reliable(0, 1, 42);
    reliable(1, 0, 43);  // local player 1 has not joined: ignored
    h.send(2, {'h', 'i'});
    h.frames(2);
    // The message for player 1 leaves no call, and the connection survives it, as the messages
    // further down still arrive.
    EXPECT_EQ(h.take(), (std::vector<std::string>{"reliable 0 1 42", "raw hi"}));

    // While loading, channel 0 waits; raw packets do not.
    brivane_client_set_loading(h.client, 1);
    reliable(0, 0, 44);
    h.send(2, {'!'});
    h.frames(2);
    EXPECT_EQ(h.take("reliable"), std::vector<std::string>{});
    brivane_client_set_loading(h.client, 0);
    h.frames(1);
    // The message sent during loading was held back, not lost: it comes through on the first frame
    // after loading ends.
    EXPECT_EQ(h.take("reliable"), std::vector<std::string>{"reliable 0 0 44"});
}

// A callback that disconnects ends the drain: the messages behind it are gone with the connection.
TEST(ClientMessages, ACallbackThatDisconnectsEndsTheDrain) {
    ClientHarness h;
    connect_and_join(h);
    // Runs inside the client's own callback, so the disconnect happens while the client is still
    // going through its received messages.
    h.on_call = [&](const std::string& call) {
        if (call == "raw a") {
            brivane_client_disconnect(h.client);
        }
    };
    h.send(2, {'a'});
    h.send(2, {'b'});
    h.send(2, {'c'});
    h.frames(2);
    EXPECT_EQ(h.take("raw"), std::vector<std::string>{"raw a"});
    EXPECT_EQ(h.state(), BRIVANE_CONNECTION_STATE_DISCONNECTED);
    // It may even connect again from the callback.
    h.on_call = [&](const std::string& call) {
        if (call == "raw a") {
            brivane_client_disconnect(h.client);
            brivane_client_connect(h.client);
        }
    };
    connect_and_join(h);
    h.send(2, {'a'});
    // Sent over the old connection, so it must not reach the game once the new one has begun.
    h.send(2, {'b'});
    // One frame only, so that the new connection is still seen connecting.
    h.frames(1);
    EXPECT_EQ(h.take("raw"), std::vector<std::string>{"raw a"});
    EXPECT_EQ(h.state(), BRIVANE_CONNECTION_STATE_CONNECTING);
}

TEST(ClientMessages, SendingRefusals) {
    ClientHarness h;
    LogCapture log;
    // One byte over the limit of 8192.
    const std::vector<uint8_t> big(8193, 1);
    // Nothing to do while not connected.
    EXPECT_EQ(brivane_client_send_raw_packet(h.client, big.data(), 10), 1);
    // Size and buffer are checked even while not connected. A raw packet that passes them is then
    // dropped quietly with a result of 1, whereas a reliable message is refused because its player
    // has not joined.
    EXPECT_EQ(brivane_client_send_raw_packet(h.client, big.data(), big.size()), 0);
    EXPECT_TRUE(LogCapture::contains(
        "Client failed to send raw packet because its size (8193) exceeds the maximum supported size (8192)"));
    EXPECT_EQ(brivane_client_send_raw_packet(h.client, nullptr, 1), 0);
    EXPECT_TRUE(
        LogCapture::contains("Client failed to send raw packet because the specified packet buffer is invalid"));
    EXPECT_EQ(brivane_client_send_raw_packet(nullptr, big.data(), 1), 0);
    EXPECT_TRUE(LogCapture::contains("Client failed to send raw packet because the specified client is invalid"));
    EXPECT_EQ(brivane_client_send_reliable_message(h.client, 0, 0, big.data(), 1), 0);
    EXPECT_TRUE(LogCapture::contains("Failed to send reliable message for local player 0 because it has not joined"));

    connect_and_join(h);
    EXPECT_EQ(brivane_client_send_reliable_message(h.client, 0, 0, big.data(), big.size()), 0);
    EXPECT_TRUE(
        LogCapture::contains("Failed to send reliable message for local player 0 because its size (8193) exceeds "
                             "the maximum supported size (8192)"));
    // Refused on its size alone, before a byte is read.
    EXPECT_EQ(brivane_client_send_reliable_message(h.client, 0, 0, big.data(), (1ull << 32) + 1), 0);
    EXPECT_TRUE(
        LogCapture::contains("Failed to send reliable message for local player 0 because its size (4294967295) "
                             "exceeds the maximum supported size (8192)"));
    EXPECT_EQ(brivane_client_send_reliable_message(h.client, 0, 2, big.data(), 1), 0);  // two types registered
    EXPECT_EQ(brivane_client_send_reliable_message(h.client, 0, 1, big.data(), 3), 1);
    EXPECT_EQ(brivane_client_send_raw_packet(h.client, big.data(), 5), 1);
    h.frames(2);
    // Just the packet sent while connected: the 10 bytes accepted before connecting were not kept
    // for later.
    ASSERT_EQ(h.up[2].size(), 1u);
    EXPECT_EQ(h.up[2][0], std::vector<uint8_t>(5, 1));
    // Type 1, local 0, message type 1, then the bytes: 01 0 1 00000001 ...
    ASSERT_EQ(h.up[0].size(), 2u);
    // 0x50 is 01 0 1 0000: the three fields take four bits, and the last four are the upper half
    // of the first payload byte, 00000001. The message before it on the channel comes from
    // connecting and joining.
    EXPECT_EQ(h.up[0][1][0], 0x50);
}

}  // namespace
