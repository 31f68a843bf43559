// Allocators and the message factory of the connection library.
#include "netcore_test_peers.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <random>
#include <vector>

using namespace netcore_test;
using brivane_test::AssertCapture;
using brivane_test::CountingAllocator;
using brivane_test::LogCapture;

namespace {

// An arena allocator together with its memory. The memory is declared first, so it exists before
// the allocator starts and is released after it.
struct Arena {
    std::vector<uint8_t> memory;
    ArenaAllocator allocator;
    // The allocator starts three bytes into the vector, so it has to align its blocks itself and
    // cannot rely on a well-aligned start. The size shrinks by the same three bytes to stay inside
    // the vector.
    explicit Arena(size_t bytes) : memory(bytes), allocator(memory.data() + 3, bytes - 3) {}
};

}  // namespace

TEST(NetArena, RandomAllocationsStayAlignedDisjointAndMergeBack) {
    LogCapture log;  // the arena runs out now and then
    Arena arena(1 << 20);
    ArenaAllocator& allocator = arena.allocator;
    // A fixed seed, so a failure comes back with the same sequence of steps.
    std::mt19937 random(1234);
    std::map<uint8_t*, size_t> live;
    // Each block is filled with the low byte of its address plus its size: a block of 0x25 bytes
    // at an address ending in 0x00 holds 0x25 throughout. A neighbour or the allocator writing
    // into the block is likely to break the pattern.
    const auto check = [](uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (p[i] != uint8_t(reinterpret_cast<uintptr_t>(p) + n)) {
                return false;
            }
        }
        return true;
    };
    for (int step = 0; step < 20000; ++step) {
        // About two of three steps allocate, so the arena fills up over time.
        if (live.empty() || random() % 3 != 0) {
            // A quarter of the requests go up to 19999 bytes and the rest stay below 300, which
            // mixes large gaps with small ones.
            const size_t size = random() % 4 == 0 ? random() % 20000 : random() % 300;
            uint8_t* p = static_cast<uint8_t*>(allocator.Allocate(size, __FILE__, __LINE__));
            // A full arena is expected here and not an error of the test; later steps free blocks
            // again.
            if (!p) {
                continue;
            }
            ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
            memset(p, uint8_t(reinterpret_cast<uintptr_t>(p) + size), size);
            live[p] = size;
        } else {
            // A random block is freed, so blocks next to it may be free or in use and merging has
            // to cope with both.
            auto it = live.begin();
            std::advance(it, random() % live.size());
            ASSERT_TRUE(check(it->first, it->second));
            allocator.Free(it->first, __FILE__, __LINE__);
            live.erase(it);
        }
    }
    // The entries are not erased, because the map is not used again after this loop.
    for (auto& entry : live) {
        ASSERT_TRUE(check(entry.first, entry.second));
        allocator.Free(entry.first, __FILE__, __LINE__);
    }
    EXPECT_EQ(allocator.GetBytesInUse(), 0u);
    EXPECT_EQ(allocator.GetBlocksInUse(), 0u);
    // Every free block merged back into one: almost the whole arena is one allocation again.
    allocator.ClearError();
    // 64 bytes are left for the allocator's own bookkeeping. If free blocks had stayed split, no
    // single one would be large enough.
    void* whole = allocator.Allocate(allocator.GetCapacity() - 64, __FILE__, __LINE__);
    EXPECT_NE(whole, nullptr);
    allocator.Free(whole, __FILE__, __LINE__);
    EXPECT_EQ(allocator.GetErrorLevel(), ALLOCATOR_ERROR_NONE);
}

TEST(NetArena, OutOfMemoryFailsAndReportsOnce) {
    LogCapture log;
    Arena arena(4096);
    void* a = arena.allocator.Allocate(3000, __FILE__, __LINE__);
    ASSERT_NE(a, nullptr);
    // Of the 4093 bytes at most 1093 are left after the first block, so a second one of 3000
    // cannot fit.
    EXPECT_EQ(arena.allocator.Allocate(3000, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(arena.allocator.Allocate(size_t(1) << 40, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(arena.allocator.GetErrorLevel(), ALLOCATOR_ERROR_OUT_OF_MEMORY);
    // Two requests failed but one line was logged: the second failure finds the allocator in the
    // error state already.
    EXPECT_EQ(LogCapture::count("allocator went into error state: out of memory\n"), 1);
    arena.allocator.Free(a, __FILE__, __LINE__);
    arena.allocator.ClearError();
    // The same size fits again once the first block is freed, so the failed requests cost no
    // memory.
    EXPECT_NE(a = arena.allocator.Allocate(3000, __FILE__, __LINE__), nullptr);
    arena.allocator.Free(a, __FILE__, __LINE__);
}

TEST(NetDefaultAllocator, GoesThroughTheAllocatorHook) {
    LogCapture log;
    // Created before the allocation, so that the request is counted.
    CountingAllocator counting;
    Allocator& allocator = GetDefaultAllocator();
    void* p = allocator.Allocate(100, __FILE__, __LINE__);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(CountingAllocator::state().allocations, 1u);
    allocator.Free(p, __FILE__, __LINE__);
    // Freeing a null pointer ends before the hook: it adds neither to the frees nor to the null
    // frees checked below.
    allocator.Free(nullptr, __FILE__, __LINE__);
    EXPECT_EQ(CountingAllocator::state().frees, 1u);
    EXPECT_EQ(CountingAllocator::state().null_frees, 0u);
}

TEST(NetMessageFactory, TypesReferencesAndErrors) {
    TestMessageFactory factory(GetDefaultAllocator());
    Message* binary = factory.CreateMessage(TEST_MESSAGE_BINARY);
    Message* block = factory.CreateMessage(TEST_MESSAGE_BLOCK);
    ASSERT_TRUE(binary && block);
    // A new message starts with one reference, held by the caller.
    EXPECT_EQ(binary->GetRefCount(), 1);
    EXPECT_EQ(binary->GetId(), 0);
    EXPECT_FALSE(binary->IsBlockMessage());
    EXPECT_TRUE(block->IsBlockMessage());
    EXPECT_EQ(block->GetType(), 1);
    factory.AcquireMessage(binary);
    factory.ReleaseMessage(binary);
    // Acquire and release cancel out, so both messages are still alive. The next release of each
    // drops its last reference and destroys it.
    EXPECT_EQ(factory.GetNumLiveMessages(), 2);
    factory.ReleaseMessage(binary);
    factory.ReleaseMessage(block);
    EXPECT_EQ(factory.GetNumLiveMessages(), 0);

    // A type out of range: the program's own request reports it, a peer's does not.
    {
        AssertCapture asserts;
        // The factory knows types 0 and 1, so 2 is the first one out of range.
        EXPECT_EQ(factory.CreateMessage(2), nullptr);
        EXPECT_EQ(AssertCapture::count(), 1u);
        EXPECT_EQ(factory.CreateMessageFromPeer(2), nullptr);
        // The assert count stays at 1 after both peer requests: a number sent by a peer must not
        // stop the program.
        EXPECT_EQ(factory.CreateMessageFromPeer(-1), nullptr);
        EXPECT_EQ(AssertCapture::count(), 1u);
    }
    // No memory: NULL and the factory's error state.
    LogCapture log;
    // 64 bytes are too few for a message, so creating one fails inside the allocator.
    std::vector<uint8_t> memory(64);
    ArenaAllocator tiny(memory.data(), memory.size());
    TestMessageFactory starved(tiny);
    EXPECT_EQ(starved.CreateMessage(TEST_MESSAGE_BINARY), nullptr);
    EXPECT_EQ(starved.GetErrorLevel(), MESSAGE_FACTORY_ERROR_FAILED_TO_ALLOCATE_MESSAGE);
    EXPECT_EQ(LogCapture::count("message factory went into error state: failed to allocate message\n"), 1);
}

namespace {

// Global because a print function has no parameter through which a test could hand it a place to
// store text.
std::vector<std::string> g_printed;

int RecordPrint(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // Longer texts are cut to 255 characters, while the result is still the full length, as with
    // vsnprintf.
    char text[256];
    const int n = vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    g_printed.push_back(text);
    return n;
}

}  // namespace

TEST(NetPrintHook, ErrorTextsGoThroughTheHookAtTheLogLevel) {
    std::vector<std::string>& printed = g_printed;
    printed.clear();
    SetPrintFunction(RecordPrint);
    BRIVANE_NET_ERROR("a %d\n", 1);
    // Dropped, because the level at this point lets errors through but not information.
    Print(LOG_LEVEL_INFO, "not at the error level\n");
    SetLogLevel(LOG_LEVEL_NONE);
    BRIVANE_NET_ERROR("silenced\n");
    // Level and print function are global, so both are put back before the checks and later tests
    // start from the usual state.
    SetLogLevel(LOG_LEVEL_ERROR);
    SetPrintFunction(nullptr);
    EXPECT_EQ(printed, std::vector<std::string>{"a 1\n"});

    // The default hook logs as ERROR from source YOJIMBO, the text unchanged.
    LogCapture log;
    BRIVANE_NET_ERROR("b %s\n", "two");
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_EQ(LogCapture::lines()[0].text, "b two\n");
    EXPECT_EQ(LogCapture::lines()[0].level, BRIVANE_LOG_LEVEL_ERROR);
    EXPECT_EQ(LogCapture::lines()[0].source, BRIVANE_LOG_SOURCE_YOJIMBO);
}
