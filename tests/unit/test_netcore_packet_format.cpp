// Golden bytes of the connection packets: packet headers, fragments, channel entries, the check.
#include "netcore_test_peers.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace netcore_test;
using brivane_test::LogCapture;

namespace {

using Bytes = std::vector<uint8_t>;

// Pins the bytes that connection packets put on the wire, by comparing them with literal values or
// by reading them back field by field. Whole packets come from a connected client and server:
// sending fills a peer's outbox, and Deliver carries that to the other side. Below that level,
// packet headers, the endpoint and single channel entries are driven directly. An entry is
// serialized into a buffer, flushed and then walked bit by bit, so the reads have to follow the
// exact field order. A malformed connection packet has to be logged, left unacknowledged and
// followed by a disconnect.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// A connected client, server slot 0 and the link between them.
struct Pair {
    // Client and server are both built with a reference to this adapter, so it is declared before
    // them: it is constructed first and destroyed last.
    TestAdapter adapter;
    ClientServerConfig config;
    TestClient client;
    TestServer server;

    explicit Pair(const ClientServerConfig& c = MakeTestConfig())
        : config(c), client(GetDefaultAllocator(), c, adapter), server(GetDefaultAllocator(), c, adapter) {
        // The server is started with one slot and that slot connected before the client connects.
        // None of this sends a packet, so the first SendPackets on either side still uses sequence
        // 0, which the golden bytes rely on.
        server.Start(1);
        server.ConnectSlot(0);
        client.Connect();
    }
    bool SendToServer(int channel, const Bytes& payload) {
        // The message is made with the client's own factory and allocator, the ones its connection
        // works with. This only queues it; bytes appear in the outbox after SendPackets.
        return client.SendMessage(channel, MakeBinary(client.GetMessageFactory(), client.GetAllocator(), payload.data(), int(payload.size())));
    }
};

// Fields read one by one from an entry, least significant bit first.
struct FieldReader {
    // Has to stay declared before stream: members are initialised in declaration order, and stream
    // is built on the pointer and size of this vector.
    Bytes bytes;
    ReadStream stream;
    explicit FieldReader(Bytes b) : bytes(std::move(b)), stream(GetDefaultAllocator(), bytes.data(), int(bytes.size())) {}
    uint32_t Bits(int n) {
        // A recognisable start value, so a read that stores nothing shows up as a mismatch in the
        // caller's comparison too.
        uint32_t value = 0xDEADBEEF;
        // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
        // that return void.
        EXPECT_TRUE(stream.SerializeBits(value, n));
        return value;
    }
};

// Writes one channel entry holding binary messages with the given ids.
Bytes WriteMessageEntry(const ClientServerConfig& config, int channel, const std::vector<uint16_t>& ids) {
    TestMessageFactory factory(GetDefaultAllocator());
    std::vector<Message*> messages;
    const uint8_t byte = 0x5A;
    for (uint16_t id : ids) {
        Message* message = MakeBinary(&factory, GetDefaultAllocator(), &byte, 1);
        message->SetId(id);
        messages.push_back(message);
    }
    ChannelPacketData entry;
    entry.channelIndex = channel;
    entry.numMessages = int(messages.size());
    // The entry only borrows the vector's array, so messages has to stay alive and unchanged until
    // the entry is released.
    entry.messages = messages.data();
    ChannelLayout layout{config.channel, config.numChannels, TEST_NUM_MESSAGE_TYPES};
    Bytes buffer(1024);
    WriteStream stream(GetDefaultAllocator(), buffer.data(), int(buffer.size()));
    EXPECT_TRUE(entry.Serialize(stream, factory, layout));
    // Moves the bits still held by the stream into the buffer. Without it the end of the entry
    // could be missing from the bytes read below.
    stream.Flush();
    // Cuts the buffer to the bytes written, so the read-back cannot run on into the unused zeros
    // behind the entry.
    buffer.resize(size_t(stream.GetBytesProcessed()));

    // The entry reads back with the same ids.
    Message* read[kMaxMessagesPerPacket];
    ChannelPacketData back;
    back.messages = read;
    ReadStream in(GetDefaultAllocator(), buffer.data(), int(buffer.size()));
    EXPECT_TRUE(back.Serialize(in, factory, layout));
    EXPECT_EQ(back.numMessages, int(ids.size()));
    for (int i = 0; i < back.numMessages && i < int(ids.size()); ++i) {
        EXPECT_EQ(back.messages[i]->GetId(), ids[size_t(i)]);
    }
    // The two entries hold separate messages: those created by the read and those made above. Both
    // sets go back to the factory while it still exists.
    back.Release(factory);
    entry.Release(factory);
    return buffer;
}

}  // namespace

TEST(PacketFormat, FirstPacketOfAConnectionWithOneMessageOnChannelOne) {
    Pair pair;
    ASSERT_TRUE(pair.SendToServer(1, {0xAA, 0xBB, 0xCC}));
    pair.client.SendPackets();
    ASSERT_EQ(pair.client.outbox.size(), 1u);
    // In the header, 0x3E says that the ack is a one-byte difference (bit 5) and that all four
    // mask bytes follow (bits 1 to 4). Sequence 0 minus 1 gives ack 65535: nothing received yet.
    // In the packet, 0x49 read from the lowest bit is entry count 1 (3 bits), channel 1 (2 bits),
    // not a block, has messages. Then come 8 bits of count minus 1 and one type bit, both zero,
    // with no id on this channel. That fills 16 bits, so the length 3 starts on a byte.
    const Bytes expected = {0x3E, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,                          // header
                            0x49, 0x00, 0x03, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0x78, 0x56, 0x34, 0x12};  // packet
    EXPECT_EQ(pair.client.outbox.front().bytes, expected);

    // The server reads it whole and delivers the message once.
    Deliver(pair.client, pair.server, 0);
    Message* message = pair.server.ReceiveMessage(0, 1);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(MessageBytes(message), (Bytes{0xAA, 0xBB, 0xCC}));
    pair.server.ReleaseMessage(0, message);
    EXPECT_EQ(pair.server.ReceiveMessage(0, 1), nullptr);
}

TEST(PacketFormat, EmptyConnectionPacketStillCarriesTheAcks) {
    Pair pair;
    pair.client.SendPackets();
    ASSERT_EQ(pair.client.outbox.size(), 1u);
    // The 0x00 after the header is the three-bit entry count 0, padded to a byte. The check
    // follows, lowest byte first.
    EXPECT_EQ(pair.client.outbox.front().bytes, (Bytes{0x3E, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12}));
}

TEST(PacketFormat, HeaderForms) {
    struct Case {
        const char* name;
        uint16_t sequence;
        uint16_t ack;
        uint32_t ackBits;
        Bytes expected;
    };
    // The ack is one byte when sequence minus ack, modulo 65536, is at most 255: 300 - 45 fits,
    // 300 - 44 = 256 does not, and 2 - 65533 wraps to 5. A mask byte equal to 0xFF is left out and
    // its prefix bit stays 0. For 0xFF12FF34 the bytes from the lowest are 34, FF, 12, FF, so only
    // bits 1 and 3 are set, which with bit 5 makes 0x2A.
    const Case cases[] = {
        {"all mask bytes 0xFF, ack as difference", 100, 99, 0xFFFFFFFF, {0x20, 0x64, 0x00, 0x01}},
        {"all mask bytes 0xFF, two-byte ack", 1000, 100, 0xFFFFFFFF, {0x00, 0xE8, 0x03, 0x64, 0x00}},
        {"ack 256 behind takes two bytes", 300, 44, 0x00000000, {0x1E, 0x2C, 0x01, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"ack 255 behind is a difference", 300, 45, 0x00000000, {0x3E, 0x2C, 0x01, 0xFF, 0x00, 0x00, 0x00, 0x00}},
        {"difference across the wrap", 2, 65533, 0x00000000, {0x3E, 0x02, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00}},
        {"only the bytes that are not 0xFF", 7, 7, 0xFF12FF34, {0x2A, 0x07, 0x00, 0x00, 0x34, 0x12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[kMaxPacketHeaderBytes];
        const int n = WritePacketHeader(out, c.sequence, c.ack, c.ackBits);
        EXPECT_EQ(Bytes(out, out + n), c.expected);
        uint16_t sequence = 0;
        uint16_t ack = 0;
        uint32_t ackBits = 0;
        // The reader returns the number of bytes it used, which has to match what the writer
        // produced, so the payload is found right behind the header.
        EXPECT_EQ(ReadPacketHeader(out, n, &sequence, &ack, &ackBits), n);
        EXPECT_EQ(sequence, c.sequence);
        EXPECT_EQ(ack, c.ack);
        EXPECT_EQ(ackBits, c.ackBits);
        // Every shorter prefix is malformed.
        for (int shorter = 0; shorter < n; ++shorter) {
            EXPECT_EQ(ReadPacketHeader(out, shorter, &sequence, &ack, &ackBits), 0);
        }
    }
}

TEST(PacketFormat, ReservedPrefixBitsMakeAHeaderMalformed) {
    // Bits 6 and 7 have no meaning in a header, and bit 0 marks a fragment, which has a layout of
    // its own. None of these prefixes announces a mask byte, so five bytes would do for the header
    // and the eight given cannot be refused for being too short.
    for (uint8_t prefix : {uint8_t(0x40), uint8_t(0x80), uint8_t(0x01)}) {
        const Bytes packet = {prefix, 0, 0, 1, 0, 0, 0, 0};
        uint16_t sequence;
        uint16_t ack;
        uint32_t ackBits;
        EXPECT_EQ(ReadPacketHeader(packet.data(), int(packet.size()), &sequence, &ack, &ackBits), 0) << int(prefix);
    }
}

TEST(PacketFormat, AFullMaskGivesAShortHeaderOnTheWire) {
    Pair pair;
    // 40 packets in a row reach the server; its next header acks all of them.
    for (int i = 0; i < 40; ++i) {
        // The sequences run from 0 to 39. That is more than the 32 bits of the mask, so no bit is
        // left standing for a packet that was never sent.
        pair.client.SendPackets();
    }
    Deliver(pair.client, pair.server, 0);
    pair.server.SendPackets();
    ASSERT_EQ(pair.server.outbox.size(), 1u);
    const Bytes& packet = pair.server.outbox.front().bytes;
    // Server sequence 0, ack 39: a two-byte ack (39 ahead of 0 is 65497 behind), no mask bytes.
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 5), (Bytes{0x00, 0x00, 0x00, 0x27, 0x00}));
    EXPECT_EQ(Bytes(packet.begin() + 5, packet.end()), (Bytes{0x00, 0x78, 0x56, 0x34, 0x12}));
}

TEST(PacketFormat, PayloadAbove1024BytesGoesAsFragments) {
    Bytes payload(1025);
    for (size_t i = 0; i < payload.size(); ++i) {
        // The pattern differs from byte to byte, so a fragment cut one byte too early or too late
        // would not compare equal.
        payload[i] = uint8_t(i * 7);
    }
    std::vector<Bytes> sent;
    EndpointConfig config;
    config.name = "test endpoint";
    config.context = &sent;
    // Copies the bytes into the vector reached through context, because they are compared only
    // after SendPacket has returned.
    config.transmitPacketFunction = [](void* context, int, uint16_t, const uint8_t* data, int bytes) {
        static_cast<std::vector<Bytes>*>(context)->push_back(Bytes(data, data + bytes));
    };
    config.processPacketFunction = [](void*, int, uint16_t, const uint8_t*, int) { return true; };
    Endpoint endpoint(GetDefaultAllocator(), config, 0.0);
    endpoint.SendPacket(payload.data(), int(payload.size()));
    ASSERT_EQ(sent.size(), 2u);
    // A fragment starts with 0x01, the sequence in two bytes, the fragment's index and the
    // fragment count minus 1. Only the first one also carries the normal packet header, between
    // its own header and the first 1024 payload bytes.
    EXPECT_EQ(sent[0], Concat({{0x01, 0x00, 0x00, 0x00, 0x01}, {0x3E, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},
                               Bytes(payload.begin(), payload.begin() + 1024)}));
    EXPECT_EQ(sent[1], Concat({{0x01, 0x00, 0x00, 0x01, 0x01}, {payload[1024]}}));
    EXPECT_EQ(sent[0].size(), 5u + 8u + 1024u);
    EXPECT_EQ(sent[1].size(), 6u);

    // 8192 bytes is eight fragments; one more byte is refused with the endpoint's name.
    sent.clear();
    Bytes largest(8192, 0x11);
    endpoint.SendPacket(largest.data(), int(largest.size()));
    ASSERT_EQ(sent.size(), 8u);
    // Byte 4 is the fragment count minus 1, so eight fragments give 7.
    EXPECT_EQ(sent[7][4], 7);
    // Capturing starts after the accepted send, so the refusal is expected as the first captured
    // line.
    LogCapture log;
    sent.clear();
    Bytes tooLarge(8193, 0x11);
    endpoint.SendPacket(tooLarge.data(), int(tooLarge.size()));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(LogCapture::count("[test endpoint] packet too large to send. packet is 8193 bytes, maximum is 8192\n"), 1);
    EXPECT_EQ(LogCapture::lines()[0].level, BRIVANE_LOG_LEVEL_ERROR);
    EXPECT_EQ(LogCapture::lines()[0].source, BRIVANE_LOG_SOURCE_YOJIMBO);
}

TEST(PacketFormat, MessageIdsWrapFrom65535To0AsOneBit) {
    const ClientServerConfig config = MakeTestConfig();
    // The distance is taken modulo 65536, so 65535 to 0 counts as 1 and costs a single bit. All
    // ids are written ahead of the first message's type and length.
    FieldReader reader(WriteMessageEntry(config, 0, {65535, 0}));
    EXPECT_EQ(reader.Bits(2), 0u);      // channel 0
    EXPECT_EQ(reader.Bits(1), 0u);      // messages
    EXPECT_EQ(reader.Bits(1), 1u);      // has messages
    EXPECT_EQ(reader.Bits(8), 1u);      // count 2 as int(1..256)
    EXPECT_EQ(reader.Bits(16), 65535u); // first id
    EXPECT_EQ(reader.Bits(1), 1u);      // d = 1
    EXPECT_EQ(reader.Bits(1), 0u);      // message 0: type binary
    EXPECT_EQ(reader.Bits(32), 1u);     // its length
}

TEST(PacketFormat, RelativeIdClassesAtTheirBounds) {
    struct Case {
        uint16_t previous;
        uint32_t distance;
        int zeros;      // leading 0 bits before the class's 1 bit (6: no 1 bit, absolute id)
        int valueBits;
        uint32_t value;
    };
    // Each class starts where the one before ends and stores the distance minus its own lowest
    // value: 2 to 6 in 3 bits, 7 to 23 in 5, 24 to 280 in 9, 281 to 4377 in 13, and 4378 upward in
    // 17. So 23 is stored as 16 and 65535 as 61157. The row from 65000 passes the wrap and ends at
    // id 3842.
    const Case cases[] = {
        {10, 1, 0, 0, 0},          {10, 2, 1, 3, 0},        {10, 6, 1, 3, 4},        {10, 7, 2, 5, 0},
        {10, 23, 2, 5, 16},        {10, 24, 3, 9, 0},       {10, 280, 3, 9, 256},    {10, 281, 4, 13, 0},
        {10, 4377, 4, 13, 4096},   {10, 4378, 5, 17, 0},    {65000, 4378, 5, 17, 0}, {10, 65535, 5, 17, 61157},
    };
    const ClientServerConfig config = MakeTestConfig();
    for (const Case& c : cases) {
        const uint16_t current = uint16_t(c.previous + c.distance);
        SCOPED_TRACE(std::to_string(c.previous) + " -> " + std::to_string(current));
        FieldReader reader(WriteMessageEntry(config, 0, {c.previous, current}));
        // Skips the channel, the block bit, the has-messages bit and the count, which are the same
        // in each case.
        reader.Bits(2 + 1 + 1 + 8);
        EXPECT_EQ(reader.Bits(16), c.previous);
        for (int z = 0; z < c.zeros; ++z) {
            EXPECT_EQ(reader.Bits(1), 0u);
        }
        EXPECT_EQ(reader.Bits(1), 1u);
        EXPECT_EQ(reader.Bits(c.valueBits), c.value);
        // Type and length are read only to prove where the id ended: a class of another width
        // would shift them and give other values.
        EXPECT_EQ(reader.Bits(1), 0u);   // next: message 0's type
        EXPECT_EQ(reader.Bits(32), 1u);  // and its length
    }
}

TEST(PacketFormat, AbsoluteIdWhenTheDistanceFitsNoClass) {
    // Equal ids: d = 0 fits no class, so six 0 bits and the id in 32 bits follow.
    const ClientServerConfig config = MakeTestConfig();
    FieldReader reader(WriteMessageEntry(config, 0, {77, 77}));
    reader.Bits(2 + 1 + 1 + 8);
    EXPECT_EQ(reader.Bits(16), 77u);
    EXPECT_EQ(reader.Bits(6), 0u);
    EXPECT_EQ(reader.Bits(32), 77u);
}

TEST(PacketFormat, BlockFragmentFieldWidthsFollowTheLargestBlock) {
    struct Case {
        int maxBlockSize;
        int countBits;
    };
    // The count field's width comes from the whole number of 1024-byte fragments in the largest
    // block. 262144 gives 256, stored as 0 to 255 in 8 bits; 1000000 gives 976, stored as 0 to 975
    // in 10 bits.
    for (const Case& c : {Case{262144, 8}, Case{1000000, 10}}) {
        SCOPED_TRACE(c.maxBlockSize);
        const ClientServerConfig config = MakeTestConfig(c.maxBlockSize);
        TestMessageFactory factory(GetDefaultAllocator());
        Bytes fragment(1024, 0x33);
        ChannelPacketData entry;
        entry.channelIndex = 3;
        entry.blockMessage = true;
        entry.messageId = 513;
        entry.numFragments = 3;
        entry.fragmentId = 1;
        entry.fragmentSize = 1024;
        entry.fragmentData = fragment.data();
        ChannelLayout layout{config.channel, config.numChannels, TEST_NUM_MESSAGE_TYPES};
        Bytes buffer(2048);
        WriteStream stream(GetDefaultAllocator(), buffer.data(), int(buffer.size()));
        ASSERT_TRUE(entry.Serialize(stream, factory, layout));
        stream.Flush();
        FieldReader reader(buffer);
        EXPECT_EQ(reader.Bits(2), 3u);             // channel 3
        EXPECT_EQ(reader.Bits(1), 1u);             // block fragment
        EXPECT_EQ(reader.Bits(16), 513u);          // message id
        EXPECT_EQ(reader.Bits(c.countBits), 2u);   // count 3 as int(1..max/1024)
        EXPECT_EQ(reader.Bits(2), 1u);             // fragment id as int(0..2)
        EXPECT_EQ(reader.Bits(10), 1023u);         // size 1024 as int(1..1024)
        const int used = 2 + 1 + 16 + c.countBits + 2 + 10;
        // The fragment's data starts on a byte boundary, so the field bits are rounded up: 39 bits
        // take 5 bytes and 41 bits take 6, before the 1024 data bytes.
        EXPECT_EQ(stream.GetBytesProcessed(), (used + 7) / 8 + 1024);
    }
}

TEST(PacketFormat, PeersDisagreeingOnTheLargestBlockCannotReadEachOthersFragments) {
    const ClientServerConfig writer = MakeTestConfig(1000000);
    const ClientServerConfig readerConfig = MakeTestConfig(262144);
    TestMessageFactory factory(GetDefaultAllocator());
    Bytes fragment(1024, 0x33);
    ChannelPacketData entry;
    entry.channelIndex = 3;
    entry.blockMessage = true;
    // Only the writer's limit allows 900. It is stored as 899 in 10 bits; the reader takes just
    // the low 8 of them, 131, and gets a count of 132, with all later fields shifted by two bits.
    entry.numFragments = 900;
    entry.fragmentId = 5;
    entry.fragmentSize = 1024;
    entry.fragmentData = fragment.data();
    Bytes buffer(2048);
    WriteStream stream(GetDefaultAllocator(), buffer.data(), int(buffer.size()));
    ASSERT_TRUE(entry.Serialize(stream, factory, ChannelLayout{writer.channel, 4, TEST_NUM_MESSAGE_TYPES}));
    stream.Flush();
    buffer.resize(size_t(stream.GetBytesProcessed()));
    // Room for the largest fragment size the field can express, since the shifted read may arrive
    // at a size other than the one written.
    Bytes scratch(1024);
    ChannelPacketData back;
    back.fragmentData = scratch.data();
    ReadStream in(GetDefaultAllocator(), buffer.data(), int(buffer.size()));
    // Either outcome passes: the read fails, or it succeeds with values that are not the ones
    // sent. The test does not promise that the mismatch is detected.
    EXPECT_FALSE(back.Serialize(in, factory, ChannelLayout{readerConfig.channel, 4, TEST_NUM_MESSAGE_TYPES}) &&
                 back.numFragments == 900 && back.fragmentId == 5);
    back.Release(factory);
}

TEST(PacketFormat, ConnectionPacketMustEndWithTheCheck) {
    struct Case {
        const char* name;
        Bytes payload;
        const char* error;
    };
    // The entry count takes the low three bits of the first byte. 0x05 is a count of 5, over the
    // limit of 4, and an empty payload has no count at all, so both fail before the check is
    // reached. 0x08 is a count of 0 with a padding bit set, which is reported as a failed check,
    // just like a byte left over behind it.
    const Case cases[] = {
        {"wrong check", {0x00, 0x78, 0x56, 0x34, 0x13}, "error: serialize check failed at end of connection packet (read packet)\n"},
        {"trailing byte", {0x00, 0x78, 0x56, 0x34, 0x12, 0x00}, "error: serialize check failed at end of connection packet (read packet)\n"},
        {"missing check", {0x00, 0x78, 0x56}, "error: serialize check failed at end of connection packet (read packet)\n"},
        {"padding not zero", {0x08, 0x78, 0x56, 0x34, 0x12}, "error: serialize check failed at end of connection packet (read packet)\n"},
        {"entry count above 4", {0x05, 0x78, 0x56, 0x34, 0x12}, "error: serialize connection packet failed (read packet)\n"},
        {"empty payload", {}, "error: serialize connection packet failed (read packet)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        LogCapture log;
        // A valid header with sequence 0 in front of each payload, so the failure can only come
        // from the payload.
        const Bytes packet = Concat({{0x3E, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, c.payload});
        pair.server.ReceivePacketData(0, packet.data(), int(packet.size()));
        EXPECT_EQ(LogCapture::count(c.error), 1);
        EXPECT_EQ(LogCapture::count("error: failed to read packet\n"), 1);
        EXPECT_EQ(LogCapture::count("[server endpoint] process packet failed\n"), 1);
        // Not acknowledged, and the slot is disconnected at the next time step.
        pair.server.SendPackets();
        EXPECT_EQ(pair.server.outbox.back().bytes[3], 0x01);  // ack still 65535
        pair.server.AdvanceTime(0.01);
        EXPECT_EQ(LogCapture::count("client 0 connection is in error state. disconnecting client\n"), 1);
        EXPECT_EQ(pair.server.disconnected, std::vector<int>{0});
        // After the disconnect the slot's connection no longer shows the error.
        EXPECT_EQ(pair.server.GetClientConnection(0)->GetErrorLevel(), CONNECTION_ERROR_NONE);
    }
}
