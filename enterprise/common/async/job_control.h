// Runs one action at a time for a job and delivers each run's result to its target exactly once,
// while Cancel, the action's completion and the start of the run race on different threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/common/error.h"
#include "enterprise/common/async/action.h"
#include "enterprise/common/async/operation_description.h"

namespace Async {

// The action is started with the job control as its handler, so its completion comes here
// first. All coordination is compare-and-swap on one state word under a fixed table of allowed
// changes; no lock is held while the action, the sub-job or the target is called. A job control
// can be reused for any number of runs, also from inside the target's Completed.
class JobControl : public ActionHandler {
 public:
  enum : uint64_t {
    STATE_BEGIN = 0,                        // idle; also while Execute is in progress
    STATE_RUNNING = 1,                      // Execute has returned, the completion is awaited
    STATE_COMPLETED_EARLY = 2,              // completed while Execute was in progress
    STATE_CANCEL_SCHEDULED_WAIT_ALL = 3,    // cancel requested during Execute, or pending
    STATE_CANCELED_WAIT_COMPLETION = 4,     // the sub-job was told to cancel; completion awaited
    STATE_CANCEL_SCHEDULED_COMPLETED = 5,   // completion and cancel both came during Execute
    STATE_CANCELING_IN_PERFORM = 6,         // Perform cancels the sub-job Execute returned
    STATE_COMPLETED_IN_PERFORM_CANCEL = 7,  // the completion came during state 6
    STATE_CANCELING = 8,                    // Cancel cancels the running sub-job
    STATE_COMPLETED_IN_CANCEL = 9,          // the completion came during state 8
    STATE_FINISHING = 10,                   // the thread that made this change finishes the run
  };

  JobControl();
  // Requires STATE_BEGIN or STATE_CANCEL_SCHEDULED_WAIT_ALL (no run in progress).
  ~JobControl() override;

  // Starts one run of `action` (borrowed until its Execute returns) for `target` (borrowed until
  // it has received Completed; null only traces the result) on behalf of `owner` (borrowed, may
  // be null: a failure then reaches the target unchanged). The target receives Completed exactly
  // once, possibly before Perform returns. A second Perform while a run is in progress is an
  // assertion failure that changes nothing. Only Common::Error is caught from Execute.
  void Perform(Action& action, ActionHandler* target, Job* owner);
  // Asks the current run to end as canceled; with no run in progress the next run is canceled
  // before it starts. Never waits. Any thread.
  void Cancel();
  // The action's completion. Any thread; a second completion of a run is an assertion failure
  // that changes nothing.
  void Completed(const Common::Error& result) override;

  // The current state. Any thread; a snapshot.
  uint64_t State() const { return state_.load(); }
  // The id from the job controls' own process-wide counter (first value 1).
  uint64_t GetId() const { return id_; }
  // True when the table allows the change from `from` to `to`.
  static bool IsAllowed(uint64_t from, uint64_t to);

  // Describe the exceptions of the operations "Perform" and "Finalize run" as 0xf90006 to
  // 0xf90008 errors with the "TraceLevel" parameter 1.
  class PerformExceptionDescription;
  class FinishExceptionDescription;

 private:
  // Who may touch the result of the current run; guards against stray calls and hands a
  // completion's result to the thread that finishes the run.
  enum : uint64_t {
    PHASE_IDLE,      // no run
    PHASE_STARTING,  // Perform owns the run, Execute not yet called
    PHASE_OPEN,      // the completion is awaited
    PHASE_CLAIMED,   // a completion is being taken in
    PHASE_STORED,    // that completion's result is in result_
    PHASE_CLOSED,    // Execute threw; no completion is taken any more
  };

  bool Change(uint64_t& state, uint64_t to);
  void AwaitStoredResult() const;
  Common::Error TakeStoredResult();
  bool PreventiveCancel();
  bool SafePerform(Action& action, Common::Error& failure);
  void PerformStarted();
  void PerformFailed(const Common::Error& failure);
  Common::Error DescribeFailure(const Common::Error& result) const;
  void Publish(const Common::Error& result);
  void FinishRun(Common::Error result);
  static void SafeFinishRun(ActionHandler* target, const Common::Error& result);

  // The control's state and its run's phase, each moved only along the changes IsAllowed (for the
  // state) and the phases above permit, by compare-and-exchange from whichever thread gets there.
  std::atomic<uint64_t> state_{STATE_BEGIN};
  std::atomic<uint64_t> phase_{PHASE_IDLE};
  uint64_t id_;
  // The fields below belong to the thread that the state and phase changes make their owner.
  ActionHandler* target_ = nullptr;
  Job* owner_ = nullptr;
  Common::Error result_;  // the shared invalid-result error while no result is pending
  std::shared_ptr<Job> subJob_;
};

class JobControl::PerformExceptionDescription : public OperationDescription {
 public:
  Common::Error DescribeException(const Common::Error& error) override;
  Common::Error DescribeStdException(const std::exception& exception) override;
  Common::Error DescribeUnknownException() override;
};

class JobControl::FinishExceptionDescription : public OperationDescription {
 public:
  Common::Error DescribeException(const Common::Error& error) override;
  Common::Error DescribeStdException(const std::exception& exception) override;
  Common::Error DescribeUnknownException() override;
};

}  // namespace Async
