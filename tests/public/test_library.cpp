// The start-up interface as a game sees it through libbrivane.so.
#include "brivane.h"
#include "test_support.h"

#include <gtest/gtest.h>

using brivane_test::CountingAllocator;
using brivane_test::LogCapture;

// Two calls to each function leave just two log lines, so a repeated start succeeds silently and a
// repeated stop is silent too.
TEST(PublicLibrary, StartsAndStopsWithItsLogLines) {
    LogCapture log;
    ASSERT_EQ(brivane_init(), 1);
    EXPECT_EQ(brivane_init(), 1);
    brivane_shutdown();
    brivane_shutdown();
    ASSERT_EQ(LogCapture::lines().size(), 2u);
    EXPECT_EQ(LogCapture::lines()[0].text, "Brivane initializing");
    EXPECT_EQ(LogCapture::lines()[1].text, "Brivane shutting down");
    EXPECT_STREQ(brivane_version(), "Brivane 4.1.0");
}

TEST(PublicLibrary, LogBufferIsTakenFromTheAllocatorHookAndReturned) {
    CountingAllocator allocator;
    {
        // The inner scope ends the log capture before the blocks are counted, while the allocator
        // outlives both the library's start and its stop.
        LogCapture log;
        ASSERT_EQ(brivane_init(), 1);
        brivane_shutdown();
    }
    EXPECT_GE(CountingAllocator::state().allocations, 1u);
    EXPECT_EQ(CountingAllocator::live_blocks(), 0u);
}
