// A handler for tests that keeps every result and can be waited for with a limit.
#pragma once

#include <chrono>
#include <condition_variable>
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
  size_t Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_.size();
  }

 private:
  std::mutex mutex_;  // guards results_
  std::condition_variable done_;
  std::vector<Common::Error> results_;
};

}  // namespace Dml::Testing
