// The client-server messages: exact widths at the shared defaults, round trips of every message,
// the input runs of a client update with their budget, and readers that refuse hostile bits.
#include "brivane_message.h"

#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "brivane_frame.h"
#include "brivane_input.h"
#include "brivane_shared_configuration.h"
#include "test_game.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <vector>

using namespace brivane_test;

namespace {

// The test game at the shared defaults for players (16, 8 local) and tick rate (60), with three
// reliable message types.
struct Codec {
    // The members are declared in the order they are needed: the writer is initialised on the
    // buffer and on the configuration inside the game. Pass a Codec by reference, because the
    // writer of a copy would still have been set up on the buffer of the original.
    TestGame game{GameLimits{8, 8, 16, 1024}};
    std::vector<uint8_t> buffer;
    brivane_bitwriter writer;

    // The number of reliable types decides how wide the type field of a reliable message is, so
    // tests pass 1 or 0 to reach the edge cases. Names are distinct for up to three types; a
    // fourth would be registered as "Ping" again.
    explicit Codec(int32_t reliable_types = 3) {
        for (int32_t i = 0; i < reliable_types; ++i) {
            brivane_registry_register_reliable_message(game.registry, i == 0 ? "Chat" : (i == 1 ? "Vote" : "Ping"),
                                                       0x3000u + static_cast<uint64_t>(i));
        }
        game.configuration.max_clients = 16;
        game.configuration.max_packet_size_bytes = 8192;
        // Types and limits are set before this call, so the configuration that is validated is the
        // one the writer and the readers work with. EXPECT is used because a constructor cannot
        // return early through ASSERT.
        EXPECT_TRUE(brivane_shared_configuration_validate(&game.configuration));
        buffer.assign(8192, 0);
        brivane_message_writer_init(&writer, buffer.data(), &game.configuration);
    }
    const brivane_shared_configuration* cfg() const { return &game.configuration; }
    // The position in bits, not bytes, so that a field one bit too wide shows up. It starts at 0
    // for a fresh Codec.
    uint64_t bits() const { return brivane_bitwriter_tell(&writer); }
    // A reader over what was written, flushed.
    brivane_bitreader reader() {
        // Flush first: the reader gets the byte length taken on the next lines, and bits the
        // writer still holds would be missing from the buffer. The reader works on this Codec's
        // buffer and configuration, so the Codec has to outlive it.
        brivane_bitwriter_flush(&writer);
        brivane_bitreader r;
        brivane_message_reader_init(&r, buffer.data(), brivane_bitwriter_get_length_bytes(&writer), cfg());
        return r;
    }
};

TEST(Message, WidthsAtTheSharedDefaults) {
    const uint8_t payload[2] = {0xAB, 0xCD};
    // One message and the number of bits it may take. The write function gets the Codec as a
    // parameter, so the same table entry runs against a fresh one.
    struct Case {
        const char* name;
        std::function<int(Codec&)> write;
        uint64_t bits;
    };
    // The sums follow the order of the fields. 2 bits hold the message type, 3 bits a local player
    // index of 0 to 7, 4 bits a player index of 0 to 15, and 2 bits one of three reliable types.
    // The join result needs 17 bits because it covers 0 to 65535 as well as negative refusals such
    // as -2. Payloads add 8 bits a byte and no length field.
    const Case cases[] = {
        {"join request without payload",
         [](Codec& c) { return brivane_message_write_player_join_request(&c.writer, c.cfg(), 5, nullptr, 0); }, 2 + 3},
        {"join request with payload",
         [&](Codec& c) { return brivane_message_write_player_join_request(&c.writer, c.cfg(), 5, payload, 2); },
         2 + 3 + 16},
        {"join response success",
         [](Codec& c) { return brivane_message_write_player_join_response(&c.writer, c.cfg(), 1, 0, 9); },
         2 + 3 + 17 + 4},
        {"join response refusal",
         [](Codec& c) { return brivane_message_write_player_join_response(&c.writer, c.cfg(), 1, -2, -1); },
         2 + 3 + 17},
        {"reliable message",
         [&](Codec& c) { return brivane_message_write_reliable_message(&c.writer, c.cfg(), 7, 2, payload, 2); },
         2 + 3 + 2 + 16},
        {"server update header",
         [](Codec& c) {
             // 16665 is the largest sub-frame time at 60 Hz and needs 15 bits, since it lies
             // between 16384 and 32767. The two frames take 29 bits each and -1 is a value they
             // can hold; the timestamp echo is a plain 32-bit number.
             const brivane_server_update_header header = {brivane_frame_int{100}, 16665, brivane_frame_int{-1}, 77};
             return brivane_message_write_server_update_header(&c.writer, c.cfg(), &header);
         },
         2 + 29 + 15 + 29 + 32},
        {"base selector: baseline",
         [](Codec& c) {
             // A baseline is named by its 16-bit id alone. The frame of -1 does not travel, which
             // is why the sum has no 29.
             const brivane_update_base_selector s = {BRIVANE_UPDATE_BASE_BASELINE, brivane_frame_int{-1}, 3};
             return brivane_message_write_base_selector(&c.writer, &s);
         },
         1 + 16},
        {"base selector: ring snapshot",
         [](Codec& c) {
             // The mirror case: the snapshot is named by its frame and the id of -1 stays out of
             // the message.
             const brivane_update_base_selector s = {BRIVANE_UPDATE_BASE_SNAPSHOT, brivane_frame_int{98}, -1};
             return brivane_message_write_base_selector(&c.writer, &s);
         },
         1 + 29},
        {"base selector: full baseline",
         [](Codec& c) {
             // A full baseline carries both fields, 46 bits together. One leading bit cannot tell
             // three kinds apart, so the frame value of -1 has to take part in marking this one.
             const brivane_update_base_selector s = {BRIVANE_UPDATE_BASE_NONE, brivane_frame_int{-1}, 0};
             return brivane_message_write_base_selector(&c.writer, &s);
         },
         1 + 29 + 16},
    };
    for (const Case& test : cases) {
        // A fresh Codec for each case, so the position afterwards is the width of this one message
        // and nothing carries over from the case before.
        Codec codec;
        ASSERT_TRUE(test.write(codec)) << test.name;
        EXPECT_EQ(codec.bits(), test.bits) << test.name;
    }
    // One reliable message type takes no bits; a single local player index takes none either.
    Codec one(1);
    // The remaining 5 bits are the message type and the local player index. With one registered
    // type the index can only be 0, so there is nothing to send for it.
    ASSERT_TRUE(brivane_message_write_reliable_message(&one.writer, one.cfg(), 0, 0, nullptr, 0));
    EXPECT_EQ(one.bits(), 2u + 3u);
}

// Three messages are written back to back without separators. Reading has to take the fields in
// the order they were written; one field of the wrong width would shift everything behind it and
// spoil the later comparisons.
TEST(Message, JoinAndReliableMessagesReadBack) {
    Codec codec;
    const uint8_t payload[3] = {1, 2, 3};
    ASSERT_TRUE(brivane_message_write_player_join_response(&codec.writer, codec.cfg(), 6, 0, 15));
    // 65535 is the top of the result range. As it is not 0, it counts as a refusal and the player
    // index of -1 is not written.
    ASSERT_TRUE(brivane_message_write_player_join_response(&codec.writer, codec.cfg(), 2, 65535, -1));
    ASSERT_TRUE(brivane_message_write_reliable_message(&codec.writer, codec.cfg(), 4, 1, payload, 3));
    brivane_bitreader r = codec.reader();
    int32_t type = -1, local = -1, result = -9, player = -1;
    ASSERT_TRUE(brivane_message_read_type(&r, &type));
    ASSERT_TRUE(brivane_message_read_local_player_index(&r, codec.cfg(), &local));
    ASSERT_TRUE(brivane_message_read_join_result(&r, &result));
    // A player index follows only because the result just read is 0. The caller has to make this
    // decision, since the fields are read one by one.
    ASSERT_TRUE(brivane_message_read_player_index(&r, codec.cfg(), &player));
    EXPECT_EQ((std::vector<int32_t>{type, local, result, player}), (std::vector<int32_t>{0, 6, 0, 15}));
    ASSERT_TRUE(brivane_message_read_type(&r, &type));
    ASSERT_TRUE(brivane_message_read_local_player_index(&r, codec.cfg(), &local));
    ASSERT_TRUE(brivane_message_read_join_result(&r, &result));
    // No player index is read here. The next bits already belong to the type of the reliable
    // message, so reading one would swallow 4 bits of it.
    EXPECT_EQ((std::vector<int32_t>{type, local, result}), (std::vector<int32_t>{0, 2, 65535}));
    int32_t message_type = -1;
    ASSERT_TRUE(brivane_message_read_type(&r, &type));
    ASSERT_TRUE(brivane_message_read_local_player_index(&r, codec.cfg(), &local));
    ASSERT_TRUE(brivane_message_read_reliable_message_type(&r, codec.cfg(), &message_type));
    // The payload length is not part of the message, so the reading side has to know it: here
    // three values of 0 to 255, 8 bits each.
    uint32_t bytes[3] = {};
    for (uint32_t& b : bytes) {
        ASSERT_TRUE(brivane_bitreader_read_uint32(&r, &b, 255));
    }
    EXPECT_EQ((std::vector<uint32_t>{static_cast<uint32_t>(type), static_cast<uint32_t>(local),
                                     static_cast<uint32_t>(message_type), bytes[0], bytes[1], bytes[2]}),
              (std::vector<uint32_t>{1, 4, 1, 1, 2, 3}));
}

TEST(Message, ServerUpdateHeaderAndBaseSelectorsReadBack) {
    Codec codec;
    const brivane_server_update_header header = {brivane_frame_int{123456}, 16665, brivane_frame_int{123460},
                                                 0xFFFFFFFFu};
    ASSERT_TRUE(brivane_message_write_server_update_header(&codec.writer, codec.cfg(), &header));
    // One selector of each kind. The fields set to -1 for the first two do not travel, so the
    // reader has to fill them in again. Frame 0 checks that the lowest real frame is not mistaken
    // for the -1 of a full baseline.
    const brivane_update_base_selector selectors[] = {
        {BRIVANE_UPDATE_BASE_BASELINE, brivane_frame_int{-1}, 65533},
        {BRIVANE_UPDATE_BASE_SNAPSHOT, brivane_frame_int{0}, -1},
        {BRIVANE_UPDATE_BASE_NONE, brivane_frame_int{-1}, 0},
    };
    for (const brivane_update_base_selector& s : selectors) {
        ASSERT_TRUE(brivane_message_write_base_selector(&codec.writer, &s));
    }
    brivane_bitreader r = codec.reader();
    int32_t type = -1;
    brivane_server_update_header read = {};
    // The type is read on its own and the header reader starts behind it, at bit 2. It then takes
    // 29 + 15 + 29 + 32 = 105 bits.
    ASSERT_TRUE(brivane_message_read_type(&r, &type));
    ASSERT_TRUE(brivane_message_read_server_update_header(&r, codec.cfg(), &read));
    EXPECT_EQ(type, BRIVANE_MESSAGE_TYPE_UPDATE);
    EXPECT_EQ(read.target_frame.raw_value, 123456);
    EXPECT_EQ(read.sub_frame_time, 16665u);
    EXPECT_EQ(read.input_frame.raw_value, 123460);
    // A value with all 32 bits set shows that the echo is neither cut nor treated as signed on its
    // way.
    EXPECT_EQ(read.timestamp_echo, 0xFFFFFFFFu);
    // The selectors follow the header directly, 17 + 30 + 46 bits. Comparing the untransmitted
    // fields too makes sure that a receiver sees -1 there and not leftovers.
    for (const brivane_update_base_selector& s : selectors) {
        brivane_update_base_selector got = {};
        ASSERT_TRUE(brivane_message_read_base_selector(&r, &got));
        EXPECT_EQ(got.base, s.base);
        EXPECT_EQ(got.base_frame.raw_value, s.base_frame.raw_value);
        EXPECT_EQ(got.baseline_id, s.baseline_id);
    }
}

TEST(Message, ReadersRefuseHostileBits) {
    LogCapture log;
    // Bad bits from the network must end in a failed read, not in an assertion, since a peer can
    // send them at will. The count is checked at the end of the test.
    AssertCapture asserts;
    Codec codec;
    // A sub-frame time of a whole frame (U = 16666 at 60 Hz): 15 bits can hold it, the reader refuses.
    ASSERT_TRUE(brivane_bitwriter_write_uint64(&codec.writer, 16666, 16666));
    // A local player index above max_local_players - 1 after lowering the limit to 6.
    ASSERT_TRUE(brivane_bitwriter_write_uint32(&codec.writer, 7, 7));
    brivane_bitreader r = codec.reader();
    uint64_t sub_frame = 0;
    EXPECT_FALSE(brivane_message_read_sub_frame_time(&r, codec.cfg(), &sub_frame));
    brivane_shared_configuration six = *codec.cfg();
    // Six players mean indices 0 to 5, which still need 3 bits. The 7 written above therefore fits
    // the field, and only a range check can refuse it.
    six.max_local_players = 6;
    int32_t local = -1;
    EXPECT_FALSE(brivane_message_read_local_player_index(&r, &six, &local));
    // The output keeps its old value after a refused read, so a caller does not pick up an index
    // out of range.
    EXPECT_EQ(local, -1);
    // Past the end of the payload.
    int32_t type = -1;
    brivane_bitreader empty;
    // The buffer pointer is valid and the length is 0, so it is the length that has to stop the
    // read.
    brivane_message_reader_init(&empty, codec.buffer.data(), 0, codec.cfg());
    EXPECT_FALSE(brivane_message_read_type(&empty, &type));
    // Without registered reliable message types no type can be read.
    Codec none(0);
    // Bits are there to be read, so the failure below comes from the empty list of types and not
    // from the end of the data.
    ASSERT_TRUE(brivane_bitwriter_write_uint32(&none.writer, 0, 3));
    brivane_bitreader nr = none.reader();
    int32_t message_type = -1;
    EXPECT_FALSE(brivane_message_read_reliable_message_type(&nr, none.cfg(), &message_type));
    EXPECT_EQ(asserts.count(), 0u);
}

// A saved-inputs ring filled with one-byte inputs for frames first..first + count - 1.
struct Inputs {
    // Owned by this struct: the constructor sets it up and the destructor shuts it down, so an
    // Inputs object must not be copied.
    brivane_saved_inputs saved;
    Inputs(const brivane_shared_configuration* configuration, int32_t first, int32_t count, double interpolation_step) {
        brivane_saved_inputs_init(&saved, 16, configuration);
        for (int32_t i = 0; i < count; ++i) {
            // With first = 101 and a step of 1.0 the interpolation frames are 96.5, 97.5, 98.5 and
            // so on; a step of 2.0 gives 96.5, 98.5, 100.5. The step decides whether the whole
            // part can be sent as "one more than before" or has to be written out.
            const brivane_frame_dbl interpolation = {first - 5 + i * interpolation_step + 0.5};
            // The insert returns the writer for the payload of this frame. It is filled with one
            // byte, 0x40 for the first frame and 0x41 for the next, and flushed before the ring is
            // used.
            brivane_bitwriter* w = brivane_saved_inputs_insert(&saved, brivane_frame_int{first + i}, interpolation);
            brivane_bitwriter_write_uint32(w, static_cast<uint32_t>(0x40 + i), 255);
            brivane_bitwriter_flush(w);
        }
    }
    ~Inputs() { brivane_saved_inputs_shutdown(&saved); }
};

// One decoded entry, copied out of the run. The payload is kept as a value because the writer it
// came from is scratch space lent to the run reader.
struct Entry {
    int32_t frame;
    double interpolation;
    uint32_t byte;
};

// Decodes a run up to its end marker. The acknowledged frame has to be the one the run was written
// with: the first entry may say "the next frame" in a single bit, so with 100 it means frame 101
// and with another value it would mean a different frame. The Codec is needed for its
// configuration alone.
std::vector<Entry> read_run(Codec& codec, brivane_bitreader* r, brivane_frame_int acked) {
    brivane_bitwriter scratch[2];
    brivane_bitwriter_init_dynamic_with_configuration(&scratch[0], 0, codec.cfg());
    brivane_bitwriter_init_dynamic_with_configuration(&scratch[1], 0, codec.cfg());
    brivane_input_run_reader run;
    // Both scratch writers are handed over for the whole run, so they are shut down after the loop
    // and not inside it.
    brivane_input_run_reader_init(&run, &scratch[0], &scratch[1], acked);
    std::vector<Entry> entries;
    for (;;) {
        brivane_frame_int frame;
        brivane_frame_dbl interpolation;
        brivane_bitwriter* input = nullptr;
        // The result is 1 for an entry, 2 for the end marker and 0 for a refused run. Anything but
        // 1 leaves the loop; a 0 also fails the test, and the entries read so far are still
        // returned.
        const int result = brivane_input_run_read_entry(&run, r, codec.cfg(), &frame, &interpolation, &input);
        if (result != 1) {
            EXPECT_EQ(result, 2);
            break;
        }
        brivane_bitreader in;
        // The payload is decoded at once, before the next call on the run reader gets to use the
        // scratch writers again.
        brivane_bitreader_init(&in, brivane_bitwriter_get_data(input), brivane_bitwriter_get_length(input));
        uint32_t byte = 0;
        EXPECT_TRUE(brivane_bitreader_read_uint32(&in, &byte, 255));
        entries.push_back({frame.raw_value, interpolation.raw_value, byte});
    }
    brivane_bitwriter_shutdown(&scratch[0]);
    brivane_bitwriter_shutdown(&scratch[1]);
    return entries;
}

TEST(Message, InputRunOfConsecutiveFramesCostsThreeBitsAnEntry) {
    Codec codec;
    // Frames 101 to 104 with interpolation frames one apart, right behind the acknowledged frame
    // 100. This is the cheapest run: a frame, a whole part and a q that follow from the previous
    // entry cost one bit each.
    Inputs inputs(codec.cfg(), 101, 4, 1.0);
    ASSERT_TRUE(brivane_message_write_input_run(&codec.writer, codec.cfg(), &inputs.saved, brivane_frame_int{100}, 3,
                                                8192 * 8, 0));
    // First entry: bit, whole frame, q (5 bits), payload; then 3 bits and the payload each; end marker.
    EXPECT_EQ(codec.bits(), (1u + 29 + 5 + 8) + 3 * (3u + 8) + 30);
    brivane_bitreader r = codec.reader();
    const std::vector<Entry> entries = read_run(codec, &r, brivane_frame_int{100});
    ASSERT_EQ(entries.size(), 4u);
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].frame, 101 + static_cast<int32_t>(i));
        // 0.5 of a frame is 8.33 ms, sent as q = 8 and read back as 0.48.
        EXPECT_DOUBLE_EQ(entries[i].interpolation, 96.0 + static_cast<double>(i) + 0.48);
        EXPECT_EQ(entries[i].byte, 0x40u + i);
    }
}

TEST(Message, InputRunSendsOnlyNewInputsThatStillTravelAndFitsTheBudget) {
    Codec codec;
    // A step of 2.0 keeps q the same but moves the whole part by two, so that part has to be
    // written out for each later entry.
    Inputs inputs(codec.cfg(), 101, 6, 2.0);
    // Frame 102 already travelled three times; frames up to 101 are acknowledged.
    for (int32_t i = 0; i < inputs.saved.capacity; ++i) {
        if (inputs.saved.inputs[i].frame.raw_value == 102) {
            inputs.saved.inputs[i].transmission_count = 3;
        }
    }
    // Room for the first two entries sent (103, 104) and the end marker, not for a third.
    const uint64_t first = 1 + 29 + 29 + 5 + 8;  // frame 103 is not 101 + 1
    const uint64_t later = 1 + 1 + 29 + 1 + 8;   // consecutive frame, whole part + 2, same q
    // The budget is 72 + 40 + 30 + 4 = 146 bits. A third entry would cost another 40 and bring the
    // run to 182, so writing has to stop after frame 104 with the end marker still fitting.
    ASSERT_TRUE(brivane_message_write_input_run(&codec.writer, codec.cfg(), &inputs.saved, brivane_frame_int{101}, 3,
                                                first + later + 30 + 4, 4));
    brivane_bitreader r = codec.reader();
    const std::vector<Entry> entries = read_run(codec, &r, brivane_frame_int{101});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].frame, 103);
    EXPECT_EQ(entries[1].frame, 104);
    // Indexed by frame - 100, so frames 101 to 106 use 1 to 6 and index 0 stays unused.
    uint32_t counts[7] = {};
    for (int32_t i = 0; i < inputs.saved.capacity; ++i) {
        const brivane_input& input = inputs.saved.inputs[i];
        // The ring has 16 slots and six were filled, so the others are skipped here.
        if (input.frame.raw_value >= 101 && input.frame.raw_value <= 106) {
            counts[input.frame.raw_value - 100] = input.transmission_count;
        }
    }
    // Only what was written counts a transmission.
    EXPECT_EQ((std::vector<uint32_t>(counts + 1, counts + 7)), (std::vector<uint32_t>{0, 3, 1, 1, 0, 0}));
}

TEST(Message, InputRunReaderRefusesAnAdvanceFromNoInterpolationFrame) {
    LogCapture log;
    AssertCapture asserts;
    Codec codec;
    // The bits are written by hand because this run breaks a rule of the format.
    brivane_bitwriter* w = &codec.writer;
    // First entry: frame 101 (bit 1), interpolation frame -1, q 0, payload; second: bit 1 for the
    // frame and bit 1 "whole part + 1" although there was no interpolation frame.
    brivane_bitwriter_write_bit(w, 1);
    // -1 stands for "no interpolation frame" and is a legal value in the first entry.
    brivane_bitwriter_write_frame(w, brivane_frame_int{-1});
    brivane_bitwriter_write_uint32(w, 0, 16);
    brivane_bitwriter_write_uint32(w, 1, 255);
    brivane_bitwriter_write_bit(w, 1);
    // Taken literally, this bit would turn -1 into 0, which looks like a real frame. The reader
    // has to refuse it instead of computing with the marker.
    brivane_bitwriter_write_bit(w, 1);
    brivane_bitreader r = codec.reader();
    brivane_bitwriter scratch[2];
    brivane_bitwriter_init_dynamic_with_configuration(&scratch[0], 0, codec.cfg());
    brivane_bitwriter_init_dynamic_with_configuration(&scratch[1], 0, codec.cfg());
    brivane_input_run_reader run;
    brivane_input_run_reader_init(&run, &scratch[0], &scratch[1], brivane_frame_int{100});
    brivane_frame_int frame;
    brivane_frame_dbl interpolation;
    brivane_bitwriter* input = nullptr;
    EXPECT_EQ(brivane_input_run_read_entry(&run, &r, codec.cfg(), &frame, &interpolation, &input), 1);
    EXPECT_EQ(interpolation.raw_value, -1.0);
    // 0 means refused, as opposed to the 2 of a regular end, so the caller can tell a broken run
    // from a finished one.
    EXPECT_EQ(brivane_input_run_read_entry(&run, &r, codec.cfg(), &frame, &interpolation, &input), 0);
    brivane_bitwriter_shutdown(&scratch[0]);
    brivane_bitwriter_shutdown(&scratch[1]);
    EXPECT_EQ(asserts.count(), 0u);
}

// The hooks below share one contract: a result of 0 means failure, and the output size holds the
// room in the buffer on entry and the bytes produced on return. This one reports failure itself.
int32_t failing_hook(int32_t, const uint8_t*, uint64_t, uint8_t*, uint64_t*, void*) { return 0; }
// Claims success with one byte more than the room it was given, so the caller has to check the
// size and not just the result.
int32_t oversized_hook(int32_t, const uint8_t*, uint64_t, uint8_t*, uint64_t* output_size, void*) {
    *output_size += 1;
    return 1;
}
// Claims success but produces nothing, which has to count as a failure too.
int32_t empty_hook(int32_t, const uint8_t*, uint64_t, uint8_t*, uint64_t* output_size, void*) {
    *output_size = 0;
    return 1;
}
// The working case. It keeps the first half of the data, 4 bytes becoming 2, which is enough to
// check the peer number, the new pointer and the new size.
int32_t halving_hook(int32_t peer, const uint8_t* data, uint64_t size, uint8_t* output, uint64_t* output_size, void*) {
    EXPECT_EQ(peer, 3);
    for (uint64_t i = 0; i < size / 2; ++i) {
        output[i] = data[i];
    }
    *output_size = size / 2;
    return 1;
}

TEST(Message, CompressionHooksFailLoudly) {
    LogCapture log;
    Codec codec;
    uint8_t buffer[8192];
    const uint8_t payload[4] = {9, 8, 7, 6};
    struct Case {
        decltype(&failing_hook) hook;
        int expected;
        const char* line;
    };
    const Case cases[] = {
        {failing_hook, 0, "Packet compression failed"},
        {oversized_hook, 0, "Packet compression returned a size larger than the buffer provided"},
        {empty_hook, 0, "Packet compression failed"},  // nothing could travel
        {halving_hook, 1, nullptr},
    };
    for (const Case& test : cases) {
        // Cleared for each case, so the count of 1 below refers to this hook alone.
        LogCapture::clear();
        // A copy for each case; the configuration of the Codec stays without these hooks.
        brivane_shared_configuration configuration = *codec.cfg();
        configuration.packet_compress_function = test.hook;
        configuration.packet_decompress_function = test.hook;
        const uint8_t* data = payload;
        uint64_t size = 4;
        // Data and size go in describing the payload and are changed on success.
        EXPECT_EQ(brivane_message_compress(&configuration, 3, buffer, &data, &size), test.expected);
        if (test.line) {
            EXPECT_EQ(LogCapture::count(test.line), 1);
        } else {
            // After success the data pointer has moved from the payload to the buffer the hook
            // wrote to.
            EXPECT_EQ(data, buffer);
            EXPECT_EQ(size, 2u);
        }
    }
    brivane_shared_configuration configuration = *codec.cfg();
    configuration.packet_decompress_function = failing_hook;
    const uint8_t* data = payload;
    uint64_t size = 4;
    EXPECT_FALSE(brivane_message_decompress(&configuration, -1, buffer, &data, &size));
    EXPECT_TRUE(LogCapture::contains("Packet decompression failed"));
    // A failed decompression leaves the caller's pointer on the received bytes.
    EXPECT_EQ(data, payload);
}

}  // namespace
