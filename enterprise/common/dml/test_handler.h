// A handler for tests that keeps every result and can be waited for with a limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/common/error.h"
#include "enterprise/common/async/action.h"

namespace Dml::Testing {

// Any thread.
class ResultRecorder : public Async::ActionHandler {
 public:
  void Completed(const Common::Error& result) override {
    if (inside) inside();
    // Notified under the lock: the waiter may destroy the handler as soon as it sees the result.
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(result);
    done_.notify_all();
  }
  // The first result, or none when it has not come within `limit`.
  std::optional<Common::Error> Wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!done_.wait_for(lock, limit, [this] { return !results_.empty(); })) return std::nullopt;
    return results_.front();
  }
  // True when `count` results have come within `limit`.
  bool Await(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, limit, [&] { return results_.size() >= count; });
  }
  size_t Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_.size();
  }
  // The codes of the results so far, in order.
  std::vector<unsigned> Codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<unsigned> codes;
    for (const Common::Error& result : results_) codes.push_back(result.GetCode());
    return codes;
  }
  // The code of result `i`; ~0u while there is none.
  unsigned Code(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return i < results_.size() ? results_[i].GetCode() : ~0u;
  }

  // Runs in Completed before the result is kept; set before the handler is handed out.
  std::function<void()> inside;

 private:
  std::mutex mutex_;  // guards results_
  std::condition_variable done_;
  std::vector<Common::Error> results_;
};

}  // namespace Dml::Testing
