// Tracing of errors and short texts, each with a level, to the registered trace sinks. The
// facility writes nothing itself; without a sink a trace has no visible effect.
#pragma once

#include <cstdint>

namespace Common {

class Error;

// Trace levels, as error texts name them.
enum TraceLevel : int {
  TraceDebug = 1,
  TraceInformation = 2,
  TraceWarning = 3,
  TraceErrorLevel = 4,
  TraceCriticalError = 5,
};

// Hands the error to the sinks whose condition the level meets. Any thread; never fails.
void Trace(int level, const Error& error);
// Hands a text with the two halves of an error code to the sinks.
void TraceText(int level, uint32_t facility, uint32_t code, const char16_t* text);
// The same for an 8-bit text, each byte widened to one UTF-16 unit.
void TraceText8(int level, uint32_t facility, uint32_t code, const char* text);

}  // namespace Common
