// The tracing result collector.
#include "enterprise/common/async/barrier_debug_tracer.h"

#include "core/common/trace.h"
#include "enterprise/common/async/error.h"

namespace Async {

// Holds no state of its own, so calls differ only in `result`; the context is left unnamed and
// ignored.
void BarrierDebugTracer::Accumulate(void*, const Common::Error& result) {
  if (!IsSuccess(result)) Common::Trace(Common::TraceDebug, result);
}

}  // namespace Async
