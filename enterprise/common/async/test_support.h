// Test helpers of the async framework: a trace sink that records assertions and traced errors,
// a recording handler, and an action whose work the test completes by hand.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/plain_mutex.h"
#include "enterprise/common/async/action.h"
#include "enterprise/common/async/base_job.h"

namespace Async::Testing {

// One traced error.
struct TracedError {
  int level;
  Common::Error error;
};

// Records what the process traces; installed before main. Any thread.
class TraceRecorder {
 public:
  static TraceRecorder& Get();

  void Clear();
  // The assertion reports ("Assertion failed: ...") since the last Clear.
  std::vector<std::string> Assertions();
  std::vector<TracedError> Errors();

  void AddText(const std::u16string& text);
  void AddError(int level, const Common::Error& error);

 private:
  Common::PlainMutex mutex_;
  std::vector<std::string> texts_ GUARDED_BY(mutex_);
  std::vector<TracedError> errors_ GUARDED_BY(mutex_);
};

// "Assertion failed: <expression>, file <source>, line <line>".
std::string AssertionText(const std::string& expression, const std::string& source, int line);

// Records every completion; Wait blocks until the given count has arrived. Any thread.
class RecordingHandler : public ActionHandler {
 public:
  void Completed(const Common::Error& result) override;

  int Count() const { return count_.load(); }
  Common::Error Last();
  // Blocks until `count` completions have arrived.
  void WaitFor(int count);
  // Runs on every completion, before it is counted (on the completing thread).
  std::function<void(const Common::Error&)> onCompleted;

 private:
  std::atomic<int> count_{0};  // counted under the lock, read by Count without it
  Common::PlainMutex mutex_;
  Common::CondVar arrived_;  // a completion was counted
  Common::Error last_ GUARDED_BY(mutex_);
};

// A job that records its cancels and runs an optional reaction inside Cancel.
class ManualJob : public BaseJob {
 public:
  void Cancel() override {
    ++cancels;
    if (onCancel) onCancel();
  }

  std::atomic<int> cancels{0};
  std::function<void()> onCancel;
};

// An action whose Execute keeps the handler for the test and runs an optional script inside.
class ManualAction : public Action {
 public:
  std::shared_ptr<Job> Execute(ActionHandler& handler) override;

  int executions = 0;
  ActionHandler* handler = nullptr;
  // Runs inside Execute with the handler; may complete it, cancel or throw.
  std::function<void(ActionHandler&)> script;
  // Returned by Execute (may be empty).
  std::shared_ptr<Job> job;
};

// A failure of the test's own, and a canceled error with the test's tag.
Common::Error MakeFailure(unsigned code = 0x1234);
Common::Error MakeTestCanceled();

}  // namespace Async::Testing
