/*
 * Tests library start-up and shutdown, logging, assertion reports and the allocator, whose hooks
 * can all be replaced. brivane_log first rejects invalid levels, then filters by the current
 * level, and only then formats into a reusable buffer and calls the log hook; the default
 * assertion hook reports through that same path. Hooks, level and buffer are global, so the
 * capture objects are held for a scope. Tests that count allocations first call
 * brivane_log_shutdown, because a buffer left by an earlier test would hide the first allocation.
 */
#include "brivane_log.h"
#include "brivane_platform.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <string>

using brivane_test::AssertCapture;
using brivane_test::CountingAllocator;
using brivane_test::LogCapture;

TEST(Library, InitIsReferenceCountedAndLogsOnce) {
    LogCapture log;
    EXPECT_EQ(brivane_init(), 1);
    // Only raises the count, so there is still one message, and it takes two shutdowns to stop the
    // library.
    EXPECT_EQ(brivane_init(), 1);
    EXPECT_EQ(LogCapture::count("Brivane initializing"), 1);
    brivane_shutdown();
    EXPECT_EQ(LogCapture::count("Brivane shutting down"), 0);
    brivane_shutdown();
    EXPECT_EQ(LogCapture::count("Brivane shutting down"), 1);
    // Just the first init and the last shutdown logged anything.
    ASSERT_EQ(LogCapture::lines().size(), 2u);
    EXPECT_EQ(LogCapture::lines()[0].level, BRIVANE_LOG_LEVEL_INFO);
    EXPECT_EQ(LogCapture::lines()[0].source, BRIVANE_LOG_SOURCE_BRIVANE);
    // The buffer is freed by the last shutdown, after the message used it.
    EXPECT_EQ(brivane_log_get_capacity(), 0u);

    // Starts again from the beginning.
    EXPECT_EQ(brivane_init(), 1);
    // The capture still holds the first round, so a second start makes two.
    EXPECT_EQ(LogCapture::count("Brivane initializing"), 2);
    brivane_shutdown();
}

TEST(Library, ShutdownWithoutInitDoesNothing) {
    LogCapture log;
    // The count must not fall below zero; otherwise the init further down would not be seen as the
    // first and would log nothing.
    brivane_shutdown();
    brivane_shutdown();
    EXPECT_TRUE(LogCapture::lines().empty());
    EXPECT_EQ(brivane_init(), 1);
    EXPECT_EQ(LogCapture::count("Brivane initializing"), 1);
    brivane_shutdown();
}

TEST(Library, Version) { EXPECT_STREQ(brivane_version(), "Brivane 4.1.0"); }

TEST(Library, OpenSslMemoryGoesThroughTheAllocatorHook) {
    // Comes before the counting allocator, so the library's own start-up allocations do not
    // disturb the exact counts below.
    ASSERT_EQ(brivane_init(), 1);
    {
        // Installed after brivane_init, yet its counts move, so OpenSSL calls reach whatever hook
        // is current and not the one that was set at init. The inner block removes it again before
        // shutdown.
        CountingAllocator allocator;
        void* block = CRYPTO_malloc(100, __FILE__, __LINE__);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(CountingAllocator::state().allocations, 1u);
        block = CRYPTO_realloc(block, 200, __FILE__, __LINE__);
        EXPECT_EQ(CountingAllocator::state().reallocations, 1u);
        CRYPTO_free(block, __FILE__, __LINE__);
        EXPECT_EQ(CountingAllocator::state().frees, 1u);
        // A NULL free returns at once instead of becoming hook(NULL, 0).
        CRYPTO_free(nullptr, __FILE__, __LINE__);
        EXPECT_EQ(CountingAllocator::state().null_frees, 0u);
        // Unchanged since the first block, so the null free did not turn into an allocation.
        EXPECT_EQ(CountingAllocator::state().allocations, 1u);
    }
    brivane_shutdown();
}

TEST(Log, LevelSetterIgnoresOutOfRangeValues) {
    LogCapture log(BRIVANE_LOG_LEVEL_WARN);
    // 5 is the first value past VERBOSE and -1 the first below NONE; neither is clamped, the old
    // level simply stays.
    for (int level : {5, -1, 100, -100}) {
        brivane_set_log_level(level);
        EXPECT_EQ(brivane_log_get_level(), BRIVANE_LOG_LEVEL_WARN) << level;
    }
    brivane_set_log_level(BRIVANE_LOG_LEVEL_VERBOSE);
    EXPECT_EQ(brivane_log_get_level(), BRIVANE_LOG_LEVEL_VERBOSE);
}

TEST(Log, LevelFilterPassesOnlyLevelsUpToTheSetting) {
    struct Case {
        int setting;
        int passed;  // of ERROR, WARN, INFO, VERBOSE
    };
    // A setting of n passes levels 1 to n, so 0 silences everything.
    const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}};
    for (const Case& c : cases) {
        // A new capture for each case, so the line count starts at zero.
        LogCapture log(c.setting);
        for (int level = BRIVANE_LOG_LEVEL_ERROR; level <= BRIVANE_LOG_LEVEL_VERBOSE; ++level) {
            brivane_log(level, BRIVANE_LOG_SOURCE_BRIVANE, "level %d", level);
        }
        EXPECT_EQ(static_cast<int>(LogCapture::lines().size()), c.passed) << "setting " << c.setting;
    }
}

TEST(Log, LevelZeroSilencesTheDefaultAssertionLineButNotTheHook) {
    // Without an AssertCapture, the default hook turns the assertion into an ERROR message, which
    // level 0 filters out like any other.
    LogCapture log(BRIVANE_LOG_LEVEL_NONE);
    brivane_assert("x", "f", "a/b.cpp", 3);
    EXPECT_TRUE(LogCapture::lines().empty());
    // From here a hook takes the report directly, and the log level has no say in whether it
    // arrives.
    AssertCapture asserts;
    brivane_assert("x", "f", "a/b.cpp", 3);
    EXPECT_EQ(AssertCapture::count(), 1u);
}

TEST(Log, FilteredMessageFormatsNothing) {
    // Drops any buffer from earlier tests, so that the capacity and count of zero below prove
    // something.
    brivane_log_shutdown();
    CountingAllocator allocator;
    LogCapture log(BRIVANE_LOG_LEVEL_WARN);
    brivane_log(BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE, "not passed %d", 1);
    EXPECT_TRUE(LogCapture::lines().empty());
    EXPECT_EQ(brivane_log_get_capacity(), 0u);
    // No allocation means the level was checked before formatting, so filtered messages cost no
    // memory.
    EXPECT_EQ(CountingAllocator::state().allocations, 0u);
}

TEST(Log, InvalidLevelReportsOneAssertionAndLogsNothing) {
    // NONE is valid as a setting but not as the level of a message, so 0 is rejected just like 5.
    for (int level : {0, 5}) {
        LogCapture log;
        AssertCapture asserts;
        brivane_log(level, BRIVANE_LOG_SOURCE_BRIVANE, "hello");
        EXPECT_TRUE(LogCapture::lines().empty());
        ASSERT_EQ(AssertCapture::count(), 1u);
        EXPECT_EQ(AssertCapture::reports()[0].expression,
                  "log_level > BRIVANE_LOG_LEVEL_NONE && log_level < BRIVANE_LOG_LEVEL_COUNT");
        EXPECT_EQ(AssertCapture::reports()[0].function, "brivane_log");
        EXPECT_EQ(AssertCapture::reports()[0].file, "brivane_log.cpp");
    }
}

TEST(Log, BufferGrowsOnlyForLongerMessages) {
    brivane_log_shutdown();
    CountingAllocator allocator;
    LogCapture log;
    brivane_log(BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE, "%s", std::string(100, 'a').c_str());
    EXPECT_EQ(CountingAllocator::state().allocations, 1u);
    // 100 characters and the terminating zero.
    EXPECT_EQ(CountingAllocator::state().last_size, 101u);
    brivane_log(BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE, "%s", std::string(10, 'b').c_str());
    EXPECT_EQ(CountingAllocator::state().allocations, 1u);
    // The short message reused the buffer, which does not shrink.
    EXPECT_EQ(brivane_log_get_capacity(), 101u);
    brivane_log(BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE, "%s", std::string(200, 'c').c_str());
    // Growing frees the old buffer and allocates a new one instead of reallocating, as the old
    // message need not be kept.
    EXPECT_EQ(CountingAllocator::state().frees, 1u);
    EXPECT_EQ(CountingAllocator::state().allocations, 2u);
    EXPECT_EQ(CountingAllocator::state().last_size, 201u);
    ASSERT_EQ(LogCapture::lines().size(), 3u);
    EXPECT_EQ(LogCapture::lines()[1].text, std::string(10, 'b'));
    EXPECT_EQ(LogCapture::lines()[2].text, std::string(200, 'c'));
    // Called while the counting allocator is still installed, so that the second buffer's free is
    // counted.
    brivane_log_shutdown();
    EXPECT_EQ(CountingAllocator::state().frees, 2u);
}

TEST(Log, FailedBufferAllocationDropsTheMessageAndRetriesNextTime) {
    brivane_log_shutdown();
    CountingAllocator allocator;
    LogCapture log;
    // Makes the buffer allocation fail. The message is lost, and the capacity stays 0, so the next
    // message tries to allocate again.
    CountingAllocator::fail_after(0);
    brivane_log(BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE, "dropped");
    EXPECT_TRUE(LogCapture::lines().empty());
    EXPECT_EQ(brivane_log_get_capacity(), 0u);
    CountingAllocator::fail_after(-1);
    brivane_log(BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE, "delivered");
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_EQ(LogCapture::lines()[0].text, "delivered");
    // Nine characters and the terminating zero.
    EXPECT_EQ(brivane_log_get_capacity(), 10u);
    // Frees the buffer under the allocator that supplied it, so no block stays live when the test
    // ends.
    brivane_log_shutdown();
}

TEST(Log, DefaultSinkStreamsAndFormats) {
    struct Case {
        int level;
        int source;
        const char* text;
        const char* out;
        const char* err;
    };
    // ERROR and NONE go to stderr, WARN, INFO and VERBOSE to stdout. YOJIMBO text gets a prefix
    // without a level and no added newline, so a message ending in one is not followed by a blank
    // line.
    const Case cases[] = {
        {BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "bad", "", "[BRIVANE][ERROR]: bad\n"},
        {BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE, "careful", "[BRIVANE][WARN]: careful\n", ""},
        {BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE, "hello", "[BRIVANE][INFO]: hello\n", ""},
        {BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, "trace", "[BRIVANE][VERBOSE]: trace\n", ""},
        {BRIVANE_LOG_LEVEL_NONE, BRIVANE_LOG_SOURCE_BRIVANE, "none", "", "[BRIVANE][NONE]: none\n"},
        {BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_YOJIMBO, "packet\n", "", "[YOJIMBO]: packet\n"},
        {BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_YOJIMBO, "no newline", "", "[YOJIMBO]: no newline"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Called directly, past the checks and the filter in brivane_log, which would reject a
        // message of level NONE.
        brivane_log_default(c.level, c.source, c.text);
        // Pushes buffered text into the captured streams before they are compared.
        fflush(stdout);
        fflush(stderr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.text;
    }
}

TEST(Log, DefaultSinkDropsInvalidLevelOrSource) {
    struct Case {
        int level;
        int source;
        const char* expression;
    };
    // Each case breaks one range by a single step: levels run from 0 to 4, sources from 0 to 1.
    const Case cases[] = {
        {5, 0, "log_level >= 0 && log_level < BRIVANE_LOG_LEVEL_COUNT"},
        {-1, 0, "log_level >= 0 && log_level < BRIVANE_LOG_LEVEL_COUNT"},
        {1, 2, "log_source >= 0 && log_source < BRIVANE_LOG_SOURCE_COUNT"},
        {1, -1, "log_source >= 0 && log_source < BRIVANE_LOG_SOURCE_COUNT"},
    };
    for (const Case& c : cases) {
        // Needed for the empty streams below as well: the default assertion hook would write its
        // report to stderr.
        AssertCapture asserts;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        brivane_log_default(c.level, c.source, "x");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_EQ(AssertCapture::count(), 1u);
        EXPECT_EQ(AssertCapture::reports()[0].expression, c.expression);
    }
}

TEST(Log, SourceIsPassedToTheHookUnexamined) {
    LogCapture log;
    // brivane_log checks only the level; the source range is left to the sink, so a custom hook
    // must cope with values such as 7.
    brivane_log(BRIVANE_LOG_LEVEL_ERROR, 7, "odd source");
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_EQ(LogCapture::lines()[0].source, 7);
}

TEST(Assert, StripsDirectoriesOfEitherSeparator) {
    struct Case {
        const char* path;
        const char* file;
    };
    // The last separator of either kind counts, even when both are mixed in one path. A path that
    // ends in a separator gives an empty name, not the directory's.
    const Case cases[] = {
        {"file.cpp", "file.cpp"},
        {"src/file.cpp", "file.cpp"},
        {"C:\\work\\src\\file.cpp", "file.cpp"},
        {"C:\\work/src\\sub/file.cpp", "file.cpp"},
        {"/abs/dir\\mixed/", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        AssertCapture asserts;
        brivane_assert("expr", "func", c.path, 42);
        ASSERT_EQ(AssertCapture::count(), 1u);
        EXPECT_EQ(AssertCapture::reports()[0].file, c.file) << c.path;
        EXPECT_EQ(AssertCapture::reports()[0].expression, "expr");
        EXPECT_EQ(AssertCapture::reports()[0].function, "func");
        EXPECT_EQ(AssertCapture::reports()[0].line, 42);
    }
}

TEST(Assert, DefaultHookLogsTheReportAtError) {
    // With no AssertCapture here, the default assertion hook runs and its text arrives through
    // brivane_log.
    LogCapture log;
    brivane_assert("writer", "brivane_bitwriter_tell", "/x/y/brivane_bitwriter.cpp", 17);
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_EQ(LogCapture::lines()[0].level, BRIVANE_LOG_LEVEL_ERROR);
    EXPECT_EQ(LogCapture::lines()[0].text,
              "Assert failed (writer) in brivane_bitwriter_tell (brivane_bitwriter.cpp:17)");
}

namespace {
// On null, BRIVANE_CHECK reports its first argument as written and returns the second from this
// function. Without that return the next line would read through a null pointer.
int checked_function(const int* value) {
    BRIVANE_CHECK(value, -1);
    return *value;
}
}  // namespace

TEST(Assert, CheckMacroReportsParameterNameAndReturnsNeutralValue) {
    AssertCapture asserts;
    EXPECT_EQ(checked_function(nullptr), -1);
    ASSERT_EQ(AssertCapture::count(), 1u);
    EXPECT_EQ(AssertCapture::reports()[0].expression, "value");
    EXPECT_EQ(AssertCapture::reports()[0].function, "checked_function");
    // The macro takes the file of the place where it is used, and the report strips its
    // directories.
    EXPECT_EQ(AssertCapture::reports()[0].file, "test_log.cpp");
}

namespace {
// Shared by all three hooks below, so a single zero check shows that none of them was called.
int g_custom_calls = 0;
void custom_log(int, int, const char*) { g_custom_calls++; }
void custom_assert(const char*, const char*, const char*, int) { g_custom_calls++; }
// Passes on to the default, so its caller would still get real memory if it were left installed.
void* custom_allocator(void* pointer, uint64_t size) {
    g_custom_calls++;
    return brivane_realloc_default(pointer, size);
}
}  // namespace

TEST(Hooks, NullRestoresTheDefaults) {
    // The counter is global and would keep its value if the tests were repeated in one process.
    g_custom_calls = 0;
    brivane_set_log_function(custom_log);
    brivane_set_assert_function(custom_assert);
    brivane_set_allocator(custom_allocator);
    // Each hook was really replaced above, so null has something to undo.
    brivane_set_log_function(nullptr);
    brivane_set_assert_function(nullptr);
    brivane_set_allocator(nullptr);

    testing::internal::CaptureStderr();
    // Exercises two defaults at once: the assertion hook hands its text to the log, and the
    // default sink prints it to stderr.
    brivane_assert("restored", "f", "g.cpp", 1);
    fflush(stderr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[BRIVANE][ERROR]: Assert failed (restored) in f (g.cpp:1)\n");
    void* block = brivane_alloc(16);
    ASSERT_NE(block, nullptr);
    brivane_free(block);
    EXPECT_EQ(g_custom_calls, 0);
    // Releases the buffer that the assertion's message allocated, so it is not carried into later
    // tests.
    brivane_log_shutdown();
}

TEST(Allocator, FormsReachTheHookUnchanged) {
    // One hook serves all three forms: a null pointer with a size allocates, a block with a size
    // resizes, and a block with size 0 frees.
    CountingAllocator allocator;
    void* block = brivane_alloc(32);
    ASSERT_NE(block, nullptr);
    block = brivane_realloc(block, 64);
    ASSERT_NE(block, nullptr);
    // Only the allocation and the resize are listed with their sizes; the free is counted
    // separately.
    EXPECT_EQ(CountingAllocator::state().sizes, (std::vector<uint64_t>{32, 64}));
    brivane_free(block);
    EXPECT_EQ(CountingAllocator::state().frees, 1u);
    EXPECT_EQ(CountingAllocator::live_blocks(), 0u);
    // Freeing NULL never reaches the hook: hook(NULL, 0) would be a 0-byte allocation.
    brivane_free(nullptr);
    EXPECT_EQ(CountingAllocator::state().null_frees, 0u);
}

TEST(Allocator, DefaultFreesOnSizeZero) {
    // A null pointer makes this an allocation.
    void* block = brivane_realloc_default(nullptr, 8);
    ASSERT_NE(block, nullptr);
    // What plain realloc returns for size 0 depends on the C library, so the fixed null result
    // matters to callers.
    EXPECT_EQ(brivane_realloc_default(block, 0), nullptr);
    EXPECT_EQ(brivane_realloc_default(nullptr, 0), nullptr);
}
