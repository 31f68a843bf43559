// Small fixtures shared by every test: capture the log and assertion hooks, count allocations.
// Uses only the public interface, so both the unit and the interface tests include it.
#ifndef BRIVANE_TEST_SUPPORT_H
#define BRIVANE_TEST_SUPPORT_H

#include "brivane.h"

#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace brivane_test {

struct LogLine {
    int level;
    int source;
    std::string text;
};

// Installs a log hook that records every line; restores the default hook and level on scope exit.
class LogCapture {
public:
    explicit LogCapture(int level = BRIVANE_LOG_LEVEL_VERBOSE) {
        lines().clear();
        brivane_set_log_level(level);
        brivane_set_log_function(&LogCapture::hook);
    }
    ~LogCapture() {
        brivane_set_log_function(nullptr);
        brivane_set_log_level(BRIVANE_LOG_LEVEL_INFO);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    static std::vector<LogLine>& lines() {
        static std::vector<LogLine> captured;
        return captured;
    }
    // Number of lines whose text equals `text` exactly.
    static int count(const std::string& text) {
        int n = 0;
        for (const LogLine& line : lines()) {
            n += line.text == text ? 1 : 0;
        }
        return n;
    }
    // Number of lines whose text contains `part`.
    static int count_containing(const std::string& part) {
        int n = 0;
        for (const LogLine& line : lines()) {
            n += line.text.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    static bool contains(const std::string& text) { return count(text) > 0; }
    static void clear() { lines().clear(); }

private:
    static void hook(int level, int source, const char* text) { lines().push_back({level, source, text}); }
};

struct AssertReport {
    std::string expression;
    std::string function;
    std::string file;
    int line;
};

// Installs an assertion hook that records every report; restores the default on scope exit.
class AssertCapture {
public:
    AssertCapture() {
        reports().clear();
        brivane_set_assert_function(&AssertCapture::hook);
    }
    ~AssertCapture() { brivane_set_assert_function(nullptr); }
    AssertCapture(const AssertCapture&) = delete;
    AssertCapture& operator=(const AssertCapture&) = delete;

    static std::vector<AssertReport>& reports() {
        static std::vector<AssertReport> captured;
        return captured;
    }
    static size_t count() { return reports().size(); }

private:
    static void hook(const char* expression, const char* function, const char* file, int line) {
        reports().push_back({expression, function, file, line});
    }
};

// Installs an allocator hook that counts and can refuse allocations. Backed by realloc, so a block
// allocated under it may be freed after it is uninstalled (OpenSSL keeps blocks past a test).
class CountingAllocator {
public:
    CountingAllocator() {
        state() = State();
        brivane_set_allocator(&CountingAllocator::hook);
    }
    ~CountingAllocator() { brivane_set_allocator(nullptr); }
    CountingAllocator(const CountingAllocator&) = delete;
    CountingAllocator& operator=(const CountingAllocator&) = delete;

    struct State {
        uint64_t allocations = 0;    // hook(NULL, n > 0) that succeeded
        uint64_t reallocations = 0;  // hook(p, n > 0) that succeeded
        uint64_t frees = 0;          // hook(p, 0)
        uint64_t failures = 0;       // requests refused
        uint64_t null_frees = 0;     // hook(NULL, 0)
        int64_t fail_after = -1;     // refuse every request after this many more succeed; -1 never
        uint64_t last_size = 0;
        std::unordered_map<void*, uint64_t> live;
        std::vector<uint64_t> sizes;  // sizes of successful allocations and reallocations, in order
    };
    static State& state() {
        static State s;
        return s;
    }
    // Refuse every allocation after `n` more succeed (0: refuse from now on); -1 allows all again.
    static void fail_after(int64_t n) { state().fail_after = n; }
    static uint64_t live_blocks() { return state().live.size(); }
    static uint64_t live_bytes() {
        uint64_t total = 0;
        for (const auto& entry : state().live) {
            total += entry.second;
        }
        return total;
    }

private:
    static void* hook(void* pointer, uint64_t size) {
        State& s = state();
        if (size == 0) {
            if (!pointer) {
                s.null_frees++;
                return nullptr;
            }
            s.frees++;
            s.live.erase(pointer);
            free(pointer);
            return nullptr;
        }
        if (s.fail_after == 0) {
            s.failures++;
            return nullptr;
        }
        if (s.fail_after > 0) {
            s.fail_after--;
        }
        void* result = realloc(pointer, size);
        if (!result) {
            s.failures++;
            return nullptr;
        }
        if (pointer) {
            s.reallocations++;
            s.live.erase(pointer);
        } else {
            s.allocations++;
        }
        s.live[result] = size;
        s.last_size = size;
        s.sizes.push_back(size);
        return result;
    }
};

}  // namespace brivane_test

#endif
