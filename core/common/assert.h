// Assertions reported through one handler configured by KORVATH_SAFE_ASSERT, backtraces, the
// debugger test and the safe close of descriptors and streams.
#pragma once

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

// Handles one report (`text` may be null); false when assertion handling is switched off.
bool SafeAssert(const char* expression, const char* file, uint32_t line, const char* text);
// Reports an unexpected errno of a system call through SafeAssert.
void ReportUnexpectedError(int errnoValue, const char* file, uint32_t line, const char* context);

bool IsDebuggerAttached();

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

// close and fclose that catch a bad descriptor as KORVATH_SAFE_CLOSE says.
int SafeClose(int fd);
int SafeFclose(FILE* stream);

// Receives the assertion reports of the "event" action: (trace level, facility, code, text).
using AssertEventHookFunction = void (*)(int level, uint32_t facility, uint32_t code,
                                         const char* text);
extern AssertEventHookFunction AssertEventHook;

}  // namespace Common
