// Allocators: the hook-backed default and the two-level segregated-fit arena.
#include "netcore/netcore_allocator.h"

#include "brivane_log.h"

namespace brivane_net {

// Serves memory in two ways behind one interface: requests either go straight to the allocator
// hook or are carved out of a single caller-provided range. In the arena, Take tries the quick
// list of the rounded size, then searches the segregated lists through the bitmaps and splits what
// it finds. Free parks small blocks on a quick list and passes the rest to ReleaseBlock, which
// merges them with free neighbours. List heads, bitmaps and header flags describe the same set of
// free blocks, so InsertFree and RemoveFree change them together.
const char* GetAllocatorErrorString(int error) {
    switch (error) {
        case ALLOCATOR_ERROR_NONE:
            return "none";
        case ALLOCATOR_ERROR_OUT_OF_MEMORY:
            return "out of memory";
        default:
            return "unknown";
    }
}

// Logs only the step from healthy to failed; further failures stay quiet until ClearError resets
// the level.
void Allocator::SetErrorLevel(int errorLevel) {
    if (m_errorLevel == ALLOCATOR_ERROR_NONE && errorLevel != ALLOCATOR_ERROR_NONE) {
        BRIVANE_NET_ERROR("allocator went into error state: %s\n", GetAllocatorErrorString(errorLevel));
    }
    m_errorLevel = errorLevel;
}

void* DefaultAllocator::Allocate(size_t size, const char* file, int line) {
    void* pointer = brivane_alloc(size);
    if (!pointer) {
        SetErrorLevel(ALLOCATOR_ERROR_OUT_OF_MEMORY);
    }
    return pointer;
}

void DefaultAllocator::Free(void* pointer, const char* file, int line) { brivane_free(pointer); }

Allocator& GetDefaultAllocator() {
    static DefaultAllocator allocator;
    return allocator;
}

// Block layout. Every block starts with a 16-byte header; the payload follows. The size field holds
// the payload size (a multiple of 16) with three flags in its low bits. prevPhysical is valid only
// while the physically previous block is free, so that a free can merge backwards. The free-list
// links live in the payload of free blocks, which is why the smallest payload is 16 bytes. The
// arena ends with a zero-size sentinel block that is always in use, so no merge runs off the end.
// A block on a quick list counts as in use for its neighbours (no merge reaches it) and is marked
// kQuick.
struct ArenaAllocator::Block {
    Block* prevPhysical;
    size_t sizeAndFlags;
    Block* nextFree;
    Block* prevFree;

    static constexpr size_t kFree = 1;
    static constexpr size_t kPrevFree = 2;
    static constexpr size_t kQuick = 4;
    static constexpr size_t kFlags = kFree | kPrevFree | kQuick;
    // Covers prevPhysical and sizeAndFlags only. The two list links start at the payload, so user
    // data overwrites them once the block is handed out.
    static constexpr size_t kHeader = 2 * sizeof(void*);

    size_t Size() const { return sizeAndFlags & ~kFlags; }
    void SetSize(size_t size) { sizeAndFlags = size | (sizeAndFlags & kFlags); }
    bool IsFree() const { return (sizeAndFlags & kFree) != 0; }
    bool IsQuick() const { return (sizeAndFlags & kQuick) != 0; }
    bool IsPrevFree() const { return (sizeAndFlags & kPrevFree) != 0; }
    void SetFree(bool value) { sizeAndFlags = value ? (sizeAndFlags | kFree) : (sizeAndFlags & ~kFree); }
    void SetPrevFree(bool value) { sizeAndFlags = value ? (sizeAndFlags | kPrevFree) : (sizeAndFlags & ~kPrevFree); }
    uint8_t* Payload() { return reinterpret_cast<uint8_t*>(this) + kHeader; }
    // Not for the sentinel: with size 0, its next block would begin past the end of the arena.
    Block* Next() { return reinterpret_cast<Block*>(Payload() + Size()); }
    static Block* FromPayload(void* payload) {
        return reinterpret_cast<Block*>(static_cast<uint8_t*>(payload) - kHeader);
    }
};

namespace {

constexpr size_t kMinPayload = 16;

// The builtin is undefined for 0; the callers here pass sizes of at least kSmallBlockBytes.
inline int HighestBit(uint64_t value) { return 63 - __builtin_clzll(value); }
inline int LowestBit(uint64_t value) { return __builtin_ctzll(value); }

inline size_t AlignUp(size_t value, size_t align) { return (value + align - 1) & ~(align - 1); }

}  // namespace

ArenaAllocator::ArenaAllocator(void* memory, size_t bytes)
    : m_firstLevelMap(0), m_begin(nullptr), m_capacity(0), m_bytesInUse(0), m_blocksInUse(0) {
    for (int i = 0; i < kFirstLevelCount; ++i) {
        m_secondLevelMap[i] = 0;
        for (int j = 0; j < kSecondLevelCount; ++j) {
            m_freeLists[i][j] = nullptr;
        }
    }
    for (Block*& quick : m_quick) {
        quick = nullptr;
    }
    BRIVANE_NET_ASSERT(memory);
    if (!memory) {
        return;
    }
    const uintptr_t start = AlignUp(reinterpret_cast<uintptr_t>(memory), kAlign);
    const size_t skipped = start - reinterpret_cast<uintptr_t>(memory);
    // The minimum is one header, a 16-byte payload and the sentinel's header. With less, m_begin
    // stays null and Take refuses every request.
    if (bytes < skipped + 2 * Block::kHeader + kMinPayload) {
        return;
    }
    const size_t usable = (bytes - skipped) & ~(kAlign - 1);
    m_begin = reinterpret_cast<uint8_t*>(start);
    m_capacity = usable;
    Block* first = reinterpret_cast<Block*>(m_begin);
    first->prevPhysical = nullptr;
    // For 1000 bytes starting 8 past a 16-byte boundary, 8 are skipped, usable is 992 and the
    // first payload is 960. The plain assignment also clears the flag bits, which are arbitrary in
    // fresh memory.
    first->sizeAndFlags = usable - 2 * Block::kHeader;
    Block* sentinel = first->Next();
    sentinel->prevPhysical = first;
    sentinel->sizeAndFlags = 0;
    InsertFree(first);
}

// The memory itself stays with the caller; only the return of every block is checked.
ArenaAllocator::~ArenaAllocator() { BRIVANE_NET_ASSERT(m_blocksInUse == 0); }

void ArenaAllocator::Mapping(size_t size, int* fl, int* sl) {
    if (size < kSmallBlockBytes) {
        *fl = 0;
        *sl = static_cast<int>(size >> kAlignLog2);
    } else {
        // For 1040 the highest bit is 10, so fl is 2; 1040 >> 5 is 32, and dropping its leading
        // bit leaves sl 0, the range 1024 to 1055.
        const int high = HighestBit(size);
        *sl = static_cast<int>((size >> (high - kSecondLevelLog2)) ^ (size_t(1) << kSecondLevelLog2));
        *fl = high - (kFirstLevelShift - 1);
    }
}

// The size must be final before the call, since it selects the list and locates the next header.
void ArenaAllocator::InsertFree(Block* block) {
    int fl;
    int sl;
    Mapping(block->Size(), &fl, &sl);
    Block* head = m_freeLists[fl][sl];
    block->nextFree = head;
    block->prevFree = nullptr;
    if (head) {
        head->prevFree = block;
    }
    m_freeLists[fl][sl] = block;
    m_firstLevelMap |= uint64_t(1) << fl;
    m_secondLevelMap[fl] |= uint32_t(1) << sl;
    block->SetFree(true);
    block->Next()->SetPrevFree(true);
    block->Next()->prevPhysical = block;
}

void ArenaAllocator::RemoveFree(Block* block) {
    int fl;
    int sl;
    Mapping(block->Size(), &fl, &sl);
    if (block->prevFree) {
        block->prevFree->nextFree = block->nextFree;
    } else {
        m_freeLists[fl][sl] = block->nextFree;
        // An emptied list must lose its bit, because FindFree returns the head of a marked list
        // without testing it.
        if (!block->nextFree) {
            m_secondLevelMap[fl] &= ~(uint32_t(1) << sl);
            if (!m_secondLevelMap[fl]) {
                m_firstLevelMap &= ~(uint64_t(1) << fl);
            }
        }
    }
    if (block->nextFree) {
        block->nextFree->prevFree = block->prevFree;
    }
    block->SetFree(false);
    block->Next()->SetPrevFree(false);
}

// Rounds the request up to the start of the next second-level range, so that any block on the list
// found is large enough without searching it.
ArenaAllocator::Block* ArenaAllocator::FindFree(size_t size) {
    size_t rounded = size;
    if (size >= kSmallBlockBytes) {
        // 1040 becomes 1071, which maps to the range 1056 to 1087. The range from 1024 is passed
        // over, as a 1024-byte block in it would be too small.
        rounded += (size_t(1) << (HighestBit(size) - kSecondLevelLog2)) - 1;
    }
    int fl;
    int sl;
    Mapping(rounded, &fl, &sl);
    if (fl >= kFirstLevelCount) {
        return FindInExactList(size);
    }
    uint32_t slMap = m_secondLevelMap[fl] & (~uint32_t(0) << sl);
    if (!slMap) {
        const uint64_t flMap = fl + 1 < 64 ? (m_firstLevelMap & (~uint64_t(0) << (fl + 1))) : 0;
        if (!flMap) {
            return FindInExactList(size);
        }
        // Every block in a higher first level is large enough, so the lowest marked level and its
        // lowest list give the closest fit.
        fl = LowestBit(flMap);
        slMap = m_secondLevelMap[fl];
    }
    sl = LowestBit(slMap);
    return m_freeLists[fl][sl];
}

// The rounded search skips the list the request itself maps to; when nothing larger is free, a
// block there may still fit (a request close to the largest free block, for instance).
ArenaAllocator::Block* ArenaAllocator::FindInExactList(size_t size) {
    int fl;
    int sl;
    Mapping(size, &fl, &sl);
    if (fl >= kFirstLevelCount) {
        return nullptr;
    }
    for (Block* block = m_freeLists[fl][sl]; block; block = block->nextFree) {
        if (block->Size() >= size) {
            return block;
        }
    }
    return nullptr;
}

void* ArenaAllocator::Allocate(size_t size, const char* file, int line) {
    void* pointer = Take(size);
    if (!pointer) {
        SetErrorLevel(ALLOCATOR_ERROR_OUT_OF_MEMORY);
    }
    return pointer;
}

void* ArenaAllocator::TryAllocate(size_t size, size_t keepFree, const char* file, int line) {
    // Each test keeps the next subtraction from wrapping below zero. With capacity 1024, size 256
    // and keepFree 128, at most 640 bytes may already be in use.
    if (size > m_capacity || keepFree > m_capacity - size || m_bytesInUse > m_capacity - size - keepFree) {
        return nullptr;
    }
    return Take(size);
}

void* ArenaAllocator::Take(size_t size) {
    // The capacity test also keeps AlignUp from overflowing on a huge size.
    if (!m_begin || size > m_capacity) {
        return nullptr;
    }
    size_t payload = AlignUp(size < kMinPayload ? kMinPayload : size, kAlign);
    Block* block = nullptr;
    if (payload <= kQuickBytes) {
        // Payload 16 uses entry 0 and payload 256 entry 15. A block found here has exactly this
        // size, so it needs no split.
        Block*& quick = m_quick[payload / kAlign - 1];
        if (quick) {
            block = quick;
            quick = block->nextFree;
            block->sizeAndFlags &= ~Block::kQuick;
            m_bytesInUse += block->Size() + Block::kHeader;
            m_blocksInUse++;
            return block->Payload();
        }
    }
    block = FindFree(payload);
    // Merging the quick blocks may form a large enough block, so one more search follows if any
    // were released.
    if (!block && FlushQuick()) {
        block = FindFree(payload);
    }
    if (!block) {
        return nullptr;
    }
    // Must come before SetSize: the old size is needed to find the block's list and the neighbour
    // whose flag is cleared.
    RemoveFree(block);
    const size_t available = block->Size();
    // Splits only when the remainder can hold a header and 16 bytes. For payload 288, a block of
    // 320 leaves a rest of 16, while a block of 304 is handed out whole.
    if (available >= payload + Block::kHeader + kMinPayload) {
        block->SetSize(payload);
        Block* rest = block->Next();
        rest->sizeAndFlags = available - payload - Block::kHeader;
        InsertFree(rest);
    }
    // Counts the real block size, not the request, so that Free subtracts the same amount.
    m_bytesInUse += block->Size() + Block::kHeader;
    m_blocksInUse++;
    return block->Payload();
}

void ArenaAllocator::Free(void* pointer, const char* file, int line) {
    if (!pointer) {
        return;
    }
    Block* block = Block::FromPayload(pointer);
    BRIVANE_NET_ASSERT(!block->IsFree() && !block->IsQuick());
    // A block still marked as free or quick was already given back; returning here leaves counters
    // and lists untouched.
    if (block->IsFree() || block->IsQuick()) {
        return;
    }
    m_bytesInUse -= block->Size() + Block::kHeader;
    m_blocksInUse--;
    if (block->Size() <= kQuickBytes) {
        Block*& quick = m_quick[block->Size() / kAlign - 1];
        block->sizeAndFlags |= Block::kQuick;
        block->nextFree = quick;
        quick = block;
        return;
    }
    ReleaseBlock(block);
}

void ArenaAllocator::ReleaseBlock(Block* block) {
    Block* next = block->Next();
    // The sentinel is never marked free, so this test also stops the merge at the arena's end.
    if (next->IsFree()) {
        RemoveFree(next);
        // The neighbour's header becomes payload too: 64 + 16 + 96 gives 176.
        block->SetSize(block->Size() + Block::kHeader + next->Size());
    }
    if (block->IsPrevFree()) {
        Block* previous = block->prevPhysical;
        RemoveFree(previous);
        previous->SetSize(previous->Size() + Block::kHeader + block->Size());
        block = previous;
    }
    InsertFree(block);
}

bool ArenaAllocator::FlushQuick() {
    bool flushed = false;
    for (Block*& quick : m_quick) {
        while (Block* block = quick) {
            // The link is read first, because ReleaseBlock ends in InsertFree, which overwrites
            // it.
            quick = block->nextFree;
            block->sizeAndFlags &= ~Block::kQuick;
            ReleaseBlock(block);
            flushed = true;
        }
    }
    return flushed;
}

}  // namespace brivane_net
