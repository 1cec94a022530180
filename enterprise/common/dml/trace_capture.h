// A trace sink for tests that keeps every traced error with its level.
#pragma once

#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/trace.h"

namespace Dml::Testing {

// Registers itself for every level while it lives; one at a time, on the test's thread.
class TraceCapture : public Common::TraceSink {
 public:
  TraceCapture() {
    sinks_.objects.push_back(this);
    previous_ = Common::TraceSinkRegistry;
    Common::TraceSinkRegistry = &sinks_;
  }
  ~TraceCapture() override { Common::TraceSinkRegistry = previous_; }

  void TraceText(void*, int, uint32_t, uint32_t, const char16_t*) override {}
  void Trace(void*, int level, const Common::Error& error) override {
    traces.emplace_back(level, error);
  }
  bool IsEnabled() override { return true; }

  std::vector<std::pair<int, Common::Error>> traces;

 private:
  Common::TraceSinks sinks_;
  Common::TraceSinks* previous_;
};

}  // namespace Dml::Testing
