// Delivery of traces to the registered sinks.
#include "core/common/trace.h"

#include <string>

#include "core/common/error.h"
#include "core/common/utf.h"

namespace Common {

TraceSinks* TraceSinkRegistry = nullptr;
int TraceThreshold = TraceInformation;

namespace {

// The threshold itself passes: with the default of 2, warnings (3) and information (2) go through
// and debug (1) does not.
bool Reaches(int level) { return level >= TraceThreshold; }

}  // namespace

// Sink objects come first, then function sinks. An object can ask for every level through
// IsEnabled; a function sink has no such switch, so a level below the threshold returns before the
// second loop.
void Trace(int level, const Error& error) {
  TraceSinks* registry = TraceSinkRegistry;
  if (!registry) return;
  for (TraceSink* sink : registry->objects) {
    if (sink->IsEnabled() || Reaches(level)) sink->Trace(nullptr, level, error);
  }
  if (!Reaches(level)) return;
  for (const TraceFunctionSink& sink : registry->functions) {
    // Each function sink gets the error through one form only: an error form before a text form,
    // and within each the one with a context first.
    if (sink.TraceWithContext) {
      sink.TraceWithContext(nullptr, level, error);
    } else if (sink.Trace) {
      sink.Trace(level, error);
    } else {
      // An error without a record is passed on as code 0 with an empty text. The string is a
      // local, so the pointer a sink receives is good only during the call.
      const ErrorRecord* record = error.GetRecord();
      const uint32_t code = record ? record->code : 0;
      const std::u16string text = record ? record->Message() : std::u16string();
      if (sink.TraceTextWithContext) {
        sink.TraceTextWithContext(nullptr, level, code >> 16, code & 0xFFFF, text.c_str());
      } else if (sink.TraceText) {
        sink.TraceText(level, code >> 16, code & 0xFFFF, text.c_str());
      }
    }
  }
}

void TraceText(int level, uint32_t facility, uint32_t code, const char16_t* text) {
  TraceSinks* registry = TraceSinkRegistry;
  if (!registry) return;
  for (TraceSink* sink : registry->objects) {
    if (sink->IsEnabled() || Reaches(level)) sink->TraceText(nullptr, level, facility, code, text);
  }
  if (!Reaches(level)) return;
  for (const TraceFunctionSink& sink : registry->functions) {
    // A sink that sets only the error forms gets nothing here, as there is no Error to hand it.
    if (sink.TraceTextWithContext) {
      sink.TraceTextWithContext(nullptr, level, facility, code, text);
    } else if (sink.TraceText) {
      sink.TraceText(level, facility, code, text);
    }
  }
}

void TraceText8(int level, uint32_t facility, uint32_t code, const char* text) {
  if (!TraceSinkRegistry) return;
  const std::u16string wide = text ? Widen(text) : std::u16string();
  TraceText(level, facility, code, wide.c_str());
}

}  // namespace Common
