// Assertions reported through one handler configured by KORVATH_SAFE_ASSERT, backtraces, the
// debugger test and the safe close of descriptors and streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace Common {

// Reports "Assertion failed: <expression>, file <file>, line <line>" and returns unless the
// configuration asks to abort or trap. Any thread.
void AssertionFailed(const char* expression, const char* file, int line);

// Runs `condition` through the assertion handler: a false condition is reported with the given
// expression text, source and line. Returns the condition.
inline bool Verify(bool condition, const char* expression, const char* file, int line) {
  if (!condition) AssertionFailed(expression, file, line);
  return condition;
}

// The action bits of the assertion handler.
enum SafeAssertAction : uint64_t {
  SafeAssertBreak = 1,
  SafeAssertDebug = 2,
  SafeAssertLog = 4,
  SafeAssertEvent = 8,
  SafeAssertMsgbox = 16,
  SafeAssertAbort = 32,
  SafeAssertStack = 64,
};
inline constexpr uint64_t kSafeAssertOff = ~uint64_t{0};

// The handler's actions: 78 (debug, log, event, stack) until the first report reads
// KORVATH_SAFE_ASSERT, all ones when handling is off. Written once, under a one-time guard.
extern uint64_t SafeAssertMask;

// The mask that a KORVATH_SAFE_ASSERT value selects: a non-zero hexadecimal number, or blank
// separated words ("break", "debug", "log", "event", "msgbox", "abort", "stack"; any other word
// switches handling off); null or empty keeps 78. `readLogFile` tells whether the value asks for
// KORVATH_SAFE_ASSERT_LOGFILE to be read.
uint64_t ParseSafeAssertValue(const char* value, bool& readLogFile);

// Handles one report (`text` may be null); false when assertion handling is switched off. The
// first call reads the configuration. Any thread.
bool SafeAssert(const char* expression, const char* file, uint32_t line, const char* text);
// Reports an unexpected errno of a system call through SafeAssert.
void ReportUnexpectedError(int errnoValue, const char* file, uint32_t line, const char* context);

// True when /proc/self/status names a tracer.
bool IsDebuggerAttached();
// True when a /proc/self/status text (`size` bytes) has a non-zero "TracerPid:" field.
bool StatusShowsTracer(const char* status, size_t size);

// What FormatBacktrace captures and whom it tells: the callback gets each frame's line and
// returns false to stop.
struct BacktraceRequest {
  uint32_t maxFrames;
  bool (*callback)(uint32_t frame, const char* line, void* context);
  void* context;
};
// Captures the calling thread's stack and hands one formatted line per frame to the callback;
// the last callback result, false when no frame was captured.
bool FormatBacktrace(const BacktraceRequest& request);
// The line of one frame text as backtrace_symbols gives it (module, demangled symbol, offset).
void FormatBacktraceFrame(const char* frame, char* line, size_t lineSize);

// What a close of a bad descriptor does: read once from KORVATH_SAFE_CLOSE before main.
enum SafeCloseModes : int { SafeCloseIgnore = 0, SafeCloseAbort = 1, SafeCloseBreak = 2 };
extern int SafeCloseMode;

// close and fclose of the system library that catch a bad descriptor as SafeCloseMode says;
// they return what close and fclose returned. Any thread.
int SafeClose(int fd);
int SafeFclose(FILE* stream);

// Receives the assertion reports of the "event" action: (trace level, facility, code, text).
// Set to TraceText8 before main.
using AssertEventHookFunction = void (*)(int level, uint32_t facility, uint32_t code,
                                         const char* text);
extern AssertEventHookFunction AssertEventHook;

}  // namespace Common
