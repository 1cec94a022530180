// Tracing of errors and short texts, each with a level, to the registered trace sinks. The
// facility writes nothing itself; without a sink a trace has no visible effect.
#pragma once

#include <cstdint>
#include <vector>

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

// A receiver of traces, called on the tracing thread; it does its own locking.
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void TraceText(void* context, int level, uint32_t facility, uint32_t code,
                         const char16_t* text) = 0;
  virtual void Trace(void* context, int level, const Error& error) = 0;
  // True makes the sink receive every level; by default it receives only those at or above the
  // threshold.
  virtual bool IsEnabled() { return false; }
};

// A receiver made of plain functions, each optional; at least one of the text forms is set.
struct TraceFunctionSink {
  void (*TraceText)(int level, uint32_t facility, uint32_t code, const char16_t* text) = nullptr;
  void (*Trace)(int level, const Error& error) = nullptr;
  void (*TraceTextWithContext)(void* context, int level, uint32_t facility, uint32_t code,
                               const char16_t* text) = nullptr;
  void (*TraceWithContext)(void* context, int level, const Error& error) = nullptr;
};

// The registered sinks, called in order. Borrowed sink objects.
struct TraceSinks {
  std::vector<TraceSink*> objects;
  std::vector<TraceFunctionSink> functions;
};

// The process-wide registry (null: no sinks) and threshold. Both are set up before traces start
// and stay unchanged while they run; tracing reads them without a lock.
extern TraceSinks* TraceSinkRegistry;
extern int TraceThreshold;

// Hands the error to the sinks whose condition the level meets. Any thread; never fails.
void Trace(int level, const Error& error);
// Hands a text with the two halves of an error code to the sinks.
void TraceText(int level, uint32_t facility, uint32_t code, const char16_t* text);
// The same for an 8-bit text, each byte widened to one UTF-16 unit.
void TraceText8(int level, uint32_t facility, uint32_t code, const char* text);

}  // namespace Common
