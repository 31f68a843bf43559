// Block messages and the message factory.
#include "netcore/netcore_message.h"

namespace brivane_net {

void BlockMessage::AttachBlock(Allocator& allocator, uint8_t* blockData, int blockSize) {
    BRIVANE_NET_ASSERT(blockData);
    BRIVANE_NET_ASSERT(blockSize > 0);
    // A second attach without a detach would overwrite the only pointer to the first block and
    // leak it.
    BRIVANE_NET_ASSERT(!m_blockData);
    m_allocator = &allocator;
    m_blockData = blockData;
    m_blockSize = blockSize;
}

// Frees nothing: it only forgets the block. Read the pointer and allocator before calling, since
// both are null afterwards.
void BlockMessage::DetachBlock() {
    m_allocator = nullptr;
    m_blockData = nullptr;
    m_blockSize = 0;
}

BlockMessage::~BlockMessage() {
    // A set m_allocator means the message still owns its block; after DetachBlock it is null and
    // nothing is freed here.
    if (m_allocator) {
        BRIVANE_NET_FREE(*m_allocator, m_blockData);
    }
}

MessageFactory::MessageFactory(Allocator& allocator, int numTypes)
    : m_allocator(&allocator), m_numTypes(numTypes), m_errorLevel(MESSAGE_FACTORY_ERROR_NONE), m_numLiveMessages(0) {}

MessageFactory::~MessageFactory() { BRIVANE_NET_ASSERT(m_numLiveMessages == 0); }

Message* MessageFactory::CreateMessage(int type) {
    BRIVANE_NET_ASSERT(type >= 0 && type < m_numTypes);
    return CreateMessageFromPeer(type);
}

Message* MessageFactory::CreateMessageFromPeer(int type) {
    if (type < 0 || type >= m_numTypes) {
        return nullptr;
    }
    Message* message = CreateMessageInternal(type);
    if (!message) {
        // Logs only on entering the error state, so repeated failures stay quiet until
        // ClearErrorLevel.
        if (m_errorLevel == MESSAGE_FACTORY_ERROR_NONE) {
            BRIVANE_NET_ERROR("message factory went into error state: failed to allocate message\n");
        }
        m_errorLevel = MESSAGE_FACTORY_ERROR_FAILED_TO_ALLOCATE_MESSAGE;
        return nullptr;
    }
    // Counted only on success, which keeps the destructor's check for zero live messages balanced
    // with ReleaseMessage.
    m_numLiveMessages++;
    return message;
}

void MessageFactory::AcquireMessage(Message* message) {
    BRIVANE_NET_ASSERT(message);
    if (message) {
        message->Acquire();
    }
}

void MessageFactory::ReleaseMessage(Message* message) {
    BRIVANE_NET_ASSERT(message);
    if (!message) {
        return;
    }
    BRIVANE_NET_ASSERT(message->GetRefCount() > 0);
    message->Release();
    if (message->GetRefCount() == 0) {
        m_numLiveMessages--;
        // Uses the factory's own allocator, so a message must be released to the factory that
        // created it.
        BRIVANE_NET_DELETE(*m_allocator, Message, message);
    }
}

}  // namespace brivane_net
