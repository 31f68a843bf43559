// Allocators of the connection library: the base every allocation goes through, the default one
// (the library's allocator hook) and the arena that each connection takes its memory from.
#ifndef BRIVANE_NETCORE_ALLOCATOR_H
#define BRIVANE_NETCORE_ALLOCATOR_H

#include "netcore/netcore_core.h"

#include <new>

namespace brivane_net {

enum AllocatorErrorLevel {
    ALLOCATOR_ERROR_NONE = 0,
    ALLOCATOR_ERROR_OUT_OF_MEMORY = 1,
};

const char* GetAllocatorErrorString(int error);

class Allocator {
public:
    Allocator() : m_errorLevel(ALLOCATOR_ERROR_NONE) {}
    virtual ~Allocator() {}
    Allocator(const Allocator&) = delete;
    Allocator& operator=(const Allocator&) = delete;

    // NULL when no memory is left; the file and line name the caller, for diagnostics.
    virtual void* Allocate(size_t size, const char* file, int line) = 0;
    // NULL is ignored.
    virtual void Free(void* pointer, const char* file, int line) = 0;
    // For a caller with another allocator to turn to: memory only while `keepFree` bytes stay free
    // beside it, and a refusal leaves the error state alone. This base refuses every time.
    virtual void* TryAllocate(size_t size, size_t keepFree, const char* file, int line) { return nullptr; }

    int GetErrorLevel() const { return m_errorLevel; }
    void ClearError() { m_errorLevel = ALLOCATOR_ERROR_NONE; }

protected:
    // Entering an error state from a healthy one prints "allocator went into error state: %s".
    void SetErrorLevel(int errorLevel);

private:
    int m_errorLevel;
};

// Every allocation through the library's allocator hook.
class DefaultAllocator : public Allocator {
public:
    void* Allocate(size_t size, const char* file, int line) override;
    void Free(void* pointer, const char* file, int line) override;
};

// The process-wide default allocator (a static object: it allocates nothing itself).
Allocator& GetDefaultAllocator();

// Two-level segregated fit over one caller-provided block: constant-time allocate and free, blocks
// split on allocation and merged with free neighbours on release. The first level is the power of
// two of the size, the second splits each power of two into kSecondLevelCount equal ranges; a
// bitmap per level finds the smallest non-empty list that is certain to fit in two bit scans.
// Blocks below kSmallBlockBytes are kept in exact 16-byte size classes. Every pointer returned is
// 16-byte aligned. Freed blocks of up to kQuickBytes wait, unmerged, on a list of their size for
// the next allocation of that size (messages come and go at that rate); before an allocation
// would fail, they are merged back.
class ArenaAllocator : public Allocator {
public:
    ArenaAllocator(void* memory, size_t bytes);
    ~ArenaAllocator() override;

    void* Allocate(size_t size, const char* file, int line) override;
    void Free(void* pointer, const char* file, int line) override;
    void* TryAllocate(size_t size, size_t keepFree, const char* file, int line) override;

    // Bytes handed out and not yet freed (block headers included), and blocks live.
    size_t GetBytesInUse() const { return m_bytesInUse; }
    size_t GetBlocksInUse() const { return m_blocksInUse; }
    size_t GetCapacity() const { return m_capacity; }

    static constexpr int kAlignLog2 = 4;
    static constexpr size_t kAlign = size_t(1) << kAlignLog2;
    static constexpr int kSecondLevelLog2 = 5;
    static constexpr int kSecondLevelCount = 1 << kSecondLevelLog2;
    static constexpr int kFirstLevelShift = kSecondLevelLog2 + kAlignLog2;
    static constexpr size_t kSmallBlockBytes = size_t(1) << kFirstLevelShift;
    static constexpr int kFirstLevelCount = 40;
    static constexpr size_t kQuickBytes = 256;
    static constexpr int kQuickClasses = int(kQuickBytes / kAlign);

private:
    struct Block;

    static void Mapping(size_t size, int* fl, int* sl);
    // A block of at least `size` bytes, or NULL; no error state.
    void* Take(size_t size);
    void InsertFree(Block* block);
    void RemoveFree(Block* block);
    Block* FindFree(size_t size);
    Block* FindInExactList(size_t size);
    // Merges a block with its free neighbours and lists it as free.
    void ReleaseBlock(Block* block);
    // Releases every block waiting on the quick lists; false when there were none.
    bool FlushQuick();

    Block* m_freeLists[kFirstLevelCount][kSecondLevelCount];
    Block* m_quick[kQuickClasses];
    uint64_t m_firstLevelMap;
    uint32_t m_secondLevelMap[kFirstLevelCount];
    uint8_t* m_begin;
    size_t m_capacity;
    size_t m_bytesInUse;
    size_t m_blocksInUse;
};

}  // namespace brivane_net

namespace brivane_net {

template <typename Type, typename... Arguments>
inline Type* Construct(void* memory, Arguments&&... arguments) {
    return memory ? new (memory) Type(static_cast<Arguments&&>(arguments)...) : nullptr;
}

template <typename Type>
inline void Destroy(Allocator& allocator, Type* pointer, const char* file, int line) {
    if (pointer) {
        pointer->~Type();
        allocator.Free(pointer, file, line);
    }
}

}  // namespace brivane_net

// Objects on an allocator: construct in its memory (NULL when it has none), destroy and give the
// memory back (NULL is ignored).
#define BRIVANE_NET_NEW(allocator, Type, ...) \
    brivane_net::Construct<Type>((allocator).Allocate(sizeof(Type), __FILE__, __LINE__), ##__VA_ARGS__)
#define BRIVANE_NET_DELETE(allocator, Type, pointer) \
    brivane_net::Destroy<Type>((allocator), (pointer), __FILE__, __LINE__)
#define BRIVANE_NET_ALLOCATE(allocator, bytes) (allocator).Allocate((bytes), __FILE__, __LINE__)
#define BRIVANE_NET_FREE(allocator, pointer) (allocator).Free((pointer), __FILE__, __LINE__)

#endif
