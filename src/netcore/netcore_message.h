// Messages: reference-counted objects with an id, a type and, for block messages, a block of bytes
// that travels beside the message body. A MessageFactory creates the types a connection knows.
#ifndef BRIVANE_NETCORE_MESSAGE_H
#define BRIVANE_NETCORE_MESSAGE_H

#include "netcore/netcore_bitstream.h"

namespace brivane_net {

// Anything that one template Serialize(Stream&) writes, reads and measures.
class Serializable {
public:
    virtual ~Serializable() {}
    virtual bool SerializeInternal(ReadStream& stream) = 0;
    virtual bool SerializeInternal(WriteStream& stream) = 0;
    virtual bool SerializeInternal(MeasureStream& stream) = 0;
};

// Declares the three stream overloads of a class that defines template <typename Stream> bool
// Serialize(Stream&).
#define BRIVANE_NET_VIRTUAL_SERIALIZE_FUNCTIONS()                                                           \
    bool SerializeInternal(brivane_net::ReadStream& stream) override { return Serialize(stream); }         \
    bool SerializeInternal(brivane_net::WriteStream& stream) override { return Serialize(stream); }        \
    bool SerializeInternal(brivane_net::MeasureStream& stream) override { return Serialize(stream); }

class MessageFactory;

// Created with reference count 1 by a factory; the last release destroys it through the factory.
class Message : public Serializable {
public:
    explicit Message(int blockMessage = 0) : m_refCount(1), m_id(0), m_type(0), m_blockMessage(blockMessage ? 1 : 0) {}

    void SetId(uint16_t id) { m_id = id; }
    int GetId() const { return int(m_id); }
    int GetType() const { return int(m_type); }
    int GetRefCount() const { return m_refCount; }
    bool IsBlockMessage() const { return m_blockMessage != 0; }

    // Messages are destroyed by their factory's ReleaseMessage, never directly.
    ~Message() override {}

private:
    friend class MessageFactory;

    void SetType(int type) { m_type = uint32_t(type); }
    void Acquire() { m_refCount++; }
    void Release() { m_refCount--; }

    int32_t m_refCount;
    uint32_t m_id : 16;
    uint32_t m_type : 15;
    uint32_t m_blockMessage : 1;
};

// A message with a block attached. The block belongs to the allocator it is attached with and is
// freed through it when the message is destroyed. Its body writes and reads nothing of its own.
class BlockMessage : public Message {
public:
    BlockMessage() : Message(1), m_allocator(nullptr), m_blockData(nullptr), m_blockSize(0) {}

    void AttachBlock(Allocator& allocator, uint8_t* blockData, int blockSize);
    // Hands the block to the caller, who must free it through GetAllocator() first.
    void DetachBlock();

    Allocator* GetAllocator() { return m_allocator; }
    uint8_t* GetBlockData() { return m_blockData; }
    const uint8_t* GetBlockData() const { return m_blockData; }
    int GetBlockSize() const { return m_blockSize; }

    template <typename Stream>
    bool Serialize(Stream& stream) {
        return true;
    }
    BRIVANE_NET_VIRTUAL_SERIALIZE_FUNCTIONS()

    ~BlockMessage() override;

private:
    Allocator* m_allocator;
    uint8_t* m_blockData;
    int m_blockSize;
};

enum MessageFactoryErrorLevel {
    MESSAGE_FACTORY_ERROR_NONE = 0,
    MESSAGE_FACTORY_ERROR_FAILED_TO_ALLOCATE_MESSAGE = 1,
};

// Creates messages of types 0 to numTypes - 1 from its allocator. Derived factories define
// CreateMessageInternal; use SetMessageType on what they create.
class MessageFactory {
public:
    MessageFactory(Allocator& allocator, int numTypes);
    virtual ~MessageFactory();
    MessageFactory(const MessageFactory&) = delete;
    MessageFactory& operator=(const MessageFactory&) = delete;

    // NULL for a type out of range (an assertion: the program asked for it) or when no message can
    // be made (the factory's error state).
    Message* CreateMessage(int type);
    // Types read from a peer: out of range gives NULL without an assertion.
    Message* CreateMessageFromPeer(int type);
    void AcquireMessage(Message* message);
    void ReleaseMessage(Message* message);

    int GetNumTypes() const { return m_numTypes; }
    Allocator& GetAllocator() { return *m_allocator; }
    int GetErrorLevel() const { return m_errorLevel; }
    void ClearErrorLevel() { m_errorLevel = MESSAGE_FACTORY_ERROR_NONE; }
    // Messages created and not yet destroyed.
    int GetNumLiveMessages() const { return m_numLiveMessages; }

protected:
    virtual Message* CreateMessageInternal(int type) = 0;
    void SetMessageType(Message* message, int type) { message->SetType(type); }

private:
    Allocator* m_allocator;
    int m_numTypes;
    int m_errorLevel;
    int m_numLiveMessages;
};

}  // namespace brivane_net

#endif
