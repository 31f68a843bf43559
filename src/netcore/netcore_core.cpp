// Print and assertion hooks of the connection library.
#include "netcore/netcore_core.h"

#include "brivane_log.h"

#include <stdarg.h>
#include <stdio.h>

namespace brivane_net {

namespace {

// Formats into a buffer of kMaxPrintBytes (longer text is cut); the length, or -1.
int FormatText(char* text, const char* format, va_list arguments) {
    // vsnprintf returns the length of the uncut text: 5000 characters give 5000 although 4095 and
    // the terminator are kept. Callers may test the sign but must not index with it.
    return vsnprintf(text, kMaxPrintBytes, format, arguments);
}

// Declared separately because GCC does not accept the format attribute after the parameters of a
// function definition.
int DefaultPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

int DefaultPrint(const char* format, ...) {
    char text[kMaxPrintBytes];
    va_list arguments;
    va_start(arguments, format);
    const int length = FormatText(text, format, arguments);
    va_end(arguments);
    if (length >= 0) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_YOJIMBO, "%s", text);
    }
    return length;
}

PrintFunction g_print = DefaultPrint;
AssertFunction g_assert = brivane_assert;
int g_log_level = LOG_LEVEL_ERROR;

}  // namespace

bool Initialize() { return true; }

void Shutdown() {}

void SetLogLevel(int level) { g_log_level = level; }

int GetLogLevel() { return g_log_level; }

// The hook is never null, so Print calls it without a check.
void SetPrintFunction(PrintFunction function) { g_print = function ? function : DefaultPrint; }

void SetAssertFunction(AssertFunction function) { g_assert = function ? function : brivane_assert; }

void Print(int level, const char* format, ...) {
    // A text at LOG_LEVEL_NONE or below is dropped whatever the current level.
    if (level > g_log_level || level <= LOG_LEVEL_NONE) {
        return;
    }
    char text[kMaxPrintBytes];
    va_list arguments;
    va_start(arguments, format);
    const int length = FormatText(text, format, arguments);
    va_end(arguments);
    if (length >= 0) {
        // Passed as an argument, not as the format, so a % in the finished text is not read as a
        // conversion.
        g_print("%s", text);
    }
}

void ReportAssert(const char* expression, const char* function, const char* file, int line) {
    g_assert(expression, function, file, line);
}

}  // namespace brivane_net
