// The connection library's frame: start-up, its print hook with a log level, its assertion hook,
// and the helpers every other part of it uses. Nothing here is exported from the shared library.
//
// The connection library moves messages between one server and its clients over any packet
// transport: sequence numbers and acknowledgements, fragments, reliable-ordered and unreliable
// channels, blocks, statistics and a network simulator. It lives in namespace brivane_net so that a
// game linking another networking library sees no clashing symbols.
#ifndef BRIVANE_NETCORE_CORE_H
#define BRIVANE_NETCORE_CORE_H

#include <stddef.h>
#include <stdint.h>

namespace brivane_net {

// Texts at or below the current level are printed; the default level prints errors only.
enum LogLevel {
    LOG_LEVEL_NONE = 0,
    LOG_LEVEL_ERROR = 1,
    LOG_LEVEL_INFO = 2,
    LOG_LEVEL_DEBUG = 3,
};

// printf conventions; every text the library prints ends with its own newline.
typedef int (*PrintFunction)(const char* format, ...);
// Called with the failed expression, the function, the source file and the line.
typedef void (*AssertFunction)(const char* expression, const char* function, const char* file, int line);

// Start-up and tear-down; both are cheap and may be called more than once.
bool Initialize();
void Shutdown();

void SetLogLevel(int level);
int GetLogLevel();
// NULL restores the default: the text goes to the library's log as ERROR from source YOJIMBO.
void SetPrintFunction(PrintFunction function);
// NULL restores the default: the library's assertion hook.
void SetAssertFunction(AssertFunction function);

// Formats the text completely (at most kMaxPrintBytes, longer text is cut) and hands it to the
// print hook as ("%s", text) when `level` passes the log level.
void Print(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ReportAssert(const char* expression, const char* function, const char* file, int line);

constexpr int kMaxPrintBytes = 4096;

// Wrapping 16-bit sequence arithmetic: a is newer than b when it lies less than half the number
// space ahead of it.
inline bool SequenceGreaterThan(uint16_t a, uint16_t b) {
    return ((a > b) && (a - b <= 32768)) || ((a < b) && (b - a > 32768));
}
inline bool SequenceLessThan(uint16_t a, uint16_t b) { return SequenceGreaterThan(b, a); }

}  // namespace brivane_net

// A broken invariant of the program itself (never of data from a peer).
#define BRIVANE_NET_ASSERT(expression)                                                 \
    do {                                                                               \
        if (!(expression)) {                                                           \
            brivane_net::ReportAssert(#expression, __func__, __FILE__, __LINE__);      \
        }                                                                              \
    } while (0)

#define BRIVANE_NET_ERROR(...) brivane_net::Print(brivane_net::LOG_LEVEL_ERROR, __VA_ARGS__)

#endif
