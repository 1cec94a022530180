// Collecting the results of several runs; the tracing collector traces each failure.
#pragma once

#include "core/common/error.h"
#include "core/common/noncopyable.h"

namespace Async {

// Takes in one result after another. `context` is the caller's own, never read here.
class ResultAccumulator : private Common::NonCopyable {
 public:
  virtual ~ResultAccumulator() = default;
  virtual void Accumulate(void* context, const Common::Error& result) = 0;
};

// Traces each failure at the debug level and ignores successes. Any thread.
class BarrierDebugTracer : public ResultAccumulator {
 public:
  void Accumulate(void* context, const Common::Error& result) override;
};

}  // namespace Async
