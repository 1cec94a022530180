// A handler for tests that keeps every result and can be waited for with a limit.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "core/common/error.h"
#include "core/common/plain_mutex.h"
#include "enterprise/common/async/action.h"

namespace Dml::Testing {

// Any thread.
class ResultRecorder : public Async::ActionHandler {
 public:
  void Completed(const Common::Error& result) override {
    if (inside) inside();
    // Notified under the lock: the waiter may destroy the handler as soon as it sees the result.
    Common::PlainLock lock(mutex_);
    results_.push_back(result);
    done_.NotifyAll();
  }
  // The first result, or none when it has not come within `limit`.
  std::optional<Common::Error> Wait(std::chrono::milliseconds limit) {
    Common::PlainLock lock(mutex_);
    if (!done_.WaitFor(lock, limit, [this]() REQUIRES(mutex_) { return !results_.empty(); })) {
      return std::nullopt;
    }
    return results_.front();
  }
  // True when `count` results have come within `limit`.
  bool Await(size_t count, std::chrono::milliseconds limit) {
    Common::PlainLock lock(mutex_);
    return done_.WaitFor(lock, limit, [&]() REQUIRES(mutex_) { return results_.size() >= count; });
  }
  size_t Calls() {
    Common::PlainLock lock(mutex_);
    return results_.size();
  }
  // The codes of the results so far, in order.
  std::vector<unsigned> Codes() {
    Common::PlainLock lock(mutex_);
    std::vector<unsigned> codes;
    for (const Common::Error& result : results_) codes.push_back(result.GetCode());
    return codes;
  }
  // The code of result `i`; ~0u while there is none.
  unsigned Code(size_t i) {
    Common::PlainLock lock(mutex_);
    return i < results_.size() ? results_[i].GetCode() : ~0u;
  }

  // Runs in Completed before the result is kept; set before the handler is handed out.
  std::function<void()> inside;

 private:
  Common::PlainMutex mutex_;
  Common::CondVar done_;  // a result came
  std::vector<Common::Error> results_ GUARDED_BY(mutex_);
};

}  // namespace Dml::Testing
