// An action made of other actions, performed one after another.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>

#include "enterprise/common/async/action.h"
#include "enterprise/common/async/base_job.h"
#include "enterprise/common/async/job_control.h"
#include "enterprise/common/async/tail_recursion_controller.h"

namespace Async {

// Takes actions to perform.
class ActionExecutor : private Common::NonCopyable {
 public:
  virtual ~ActionExecutor() = default;
  virtual void Add(std::shared_ptr<Action> action) = 0;
};

// Executing the sequence performs its actions in order, each once the previous one has
// completed with success, and completes once: with success after the last, or with the first
// failure (described by the job). A failure whose cause chain holds the stop code 0xf9000e (and,
// in a cyclic sequence, 0xf9000f) ends it as a success. Steps that complete at once run in a
// loop, not nested. The queue is shared with the running jobs: Add and a running job must not
// be on different threads at once.
class ActionSequence : public Action, public ActionExecutor {
 public:
  // Appends `action`; a null one is ignored.
  void Add(std::shared_ptr<Action> action) override;
  // An empty sequence completes `handler` with success at once and returns the empty job.
  std::shared_ptr<Job> Execute(ActionHandler& handler) override;
  // Whether a run for `handler` starts over after its last action. The sequence: never.
  virtual bool IsCyclic(ActionHandler& handler);

  class ActionSequenceJob;

 private:
  std::shared_ptr<std::deque<std::shared_ptr<Action>>> queue_;
};

// One run of a sequence. Owned through shared pointers: the one Execute returns and the
// keep-alive of each pass. Cancel reaches the current step through the job control.
class ActionSequence::ActionSequenceJob
    : public BaseJob,
      public ActionHandler,
      public TailRecursionController,
      public std::enable_shared_from_this<ActionSequence::ActionSequenceJob> {
 public:
  using Queue = std::deque<std::shared_ptr<Action>>;

  // `outer` is borrowed until it has received Completed.
  ActionSequenceJob(ActionHandler& outer, std::shared_ptr<Queue> queue, bool cyclic);

  void Cancel() override;
  // Throws std::bad_weak_ptr when no shared pointer owns the job.
  std::shared_ptr<void> KeepAlive() override;
  // Performs the current action with the job as target and owner.
  void Step() override;
  // The current step's result: on to the next step, or the end of the run.
  void Completed(const Common::Error& result) override;

 private:
  ActionHandler* outer_;
  std::shared_ptr<Queue> queue_;
  bool cyclic_;
  // An index, not an iterator: the queue may grow while the run goes on.
  size_t position_ = 0;
  JobControl control_;
};

}  // namespace Async
