// Startable work and the receiver of its one completion.
#pragma once

#include <memory>

#include "core/common/error.h"
#include "core/common/noncopyable.h"
#include "enterprise/common/async/job.h"

namespace Async {

// Receives the final result of a run exactly once; no record means success. Called on whatever
// thread finishes the work, also on the thread still inside Execute or Cancel.
class ActionHandler : private Common::NonCopyable {
 public:
  virtual ~ActionHandler() = default;
  virtual void Completed(const Common::Error& result) = 0;
};

// A piece of work that can be started.
class Action : private Common::NonCopyable {
 public:
  virtual ~Action() = default;
  // Starts the work and calls `handler` (borrowed; it must live until its Completed) exactly
  // once: before returning (then the result is empty or a finished job) or later, from the
  // thread that finishes the work. A Common::Error thrown from here becomes the run's result.
  virtual std::shared_ptr<Job> Execute(ActionHandler& handler) = 0;
};

}  // namespace Async
