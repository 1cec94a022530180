// Performing one action again and again until a pass fails or is canceled.
#pragma once

#include <atomic>
#include <memory>

#include "enterprise/common/async/action.h"
#include "enterprise/common/async/base_job.h"
#include "enterprise/common/async/job_control.h"

namespace Async {

namespace CyclicRunnerImpl {

// The job of a cyclic run. Each pass starts on the thread that completed the previous one; a
// pass that completes while a pass is being started on some thread is taken up by that thread's
// loop, so passes that complete at once never nest. The job control settles Cancel from any
// thread. The holder keeps the runner until the outer handler has received Completed.
class CyclicRunner : public BaseJob,
                     public ActionHandler,
                     public std::enable_shared_from_this<CyclicRunner> {
 public:
  // `outer` is borrowed until it has received Completed.
  CyclicRunner(std::shared_ptr<Action> action, ActionHandler& outer);

  // "ASYNC: Cyclic action execution job."
  EntityDescription Describe() const override;
  void Cancel() override;
  // A success starts the next pass; anything else goes to the outer handler.
  void Completed(const Common::Error& result) override;

  // Asks for a pass with the runner as target and owner: performs it now, or leaves it to the
  // loop that is performing one.
  void Pass();

 private:
  // Passes asked for and not yet performed, the one being performed included.
  std::atomic<uint64_t> requested_{0};
  std::shared_ptr<Action> action_;
  ActionHandler* outer_;
  JobControl control_;
};

// Makes the runner, performs the first pass and returns the runner.
std::shared_ptr<Job> Start(std::shared_ptr<Action> action, ActionHandler& outer);

}  // namespace CyclicRunnerImpl

namespace Detail {

// An action whose execution is a whole cyclic run of the held action.
class CyclicRunAction : public Action {
 public:
  explicit CyclicRunAction(std::shared_ptr<Action> action) : action_(std::move(action)) {}

  std::shared_ptr<Job> Execute(ActionHandler& handler) override;

 private:
  std::shared_ptr<Action> action_;
};

}  // namespace Detail

// Runs `action` (taken over) cyclically with `outer` as the handler of the whole run; returns
// the runner's job, which must be held until `outer` has received Completed.
std::shared_ptr<Job> RunCyclically(std::unique_ptr<Action> action, ActionHandler& outer);

// Wraps `action` (taken over) so that executing the result runs it cyclically.
std::unique_ptr<Action> MakeCyclicAction(std::unique_ptr<Action> action);

}  // namespace Async
