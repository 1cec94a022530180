// Runs a chain of steps, each started from the previous step's completion, as a loop rather
// than as nested calls, handing the loop to the service when its thread would block.
#pragma once

#include <cstdint>
#include <memory>

#include "core/common/mutex.h"
#include "core/common/noncopyable.h"
#include "enterprise/common/async/synchronization_fork.h"

namespace Async {

// A step that completes on the looping thread, inside its own Step call, only frees the
// controller; the loop takes the next step when that call returns. A step that completes on any
// other thread starts a loop there; whichever loop enters first takes the next step. While a
// step runs, a processing detachment on the looping thread's callback chain hands the loop to
// the service when the thread is about to wait (or, once the next step is ready, at a metronome
// tick), so a blocked or busy owner does not hold the chain up.
class TailRecursionController : private Common::NonCopyable {
 public:
  TailRecursionController() = default;
  virtual ~TailRecursionController() = default;

  // Keeps the object that owns the controller alive while the result is held.
  virtual std::shared_ptr<void> KeepAlive() = 0;
  // Starts one step; its completion calls Continue when the next step shall run.
  virtual void Step() = 0;

  // The loop: runs steps while each has completed by the time the loop looks again. Any thread.
  void Run();
  // After a successful step: the next step runs now on this thread, or in the loop that is
  // already running. Called on the completing thread.
  void Continue();

  class ProcessingDetachment;

 private:
  bool TryEnter(bool hasRun, ProcessingDetachment* detachment);
  bool Leave(ProcessingDetachment*& pending);
  bool IsFree();
  void ClearPending(ProcessingDetachment* detachment);

  Common::Mutex mutex_;
  bool free_ GUARDED_BY(mutex_) = true;
  // The thread that holds the loop, 0 when none.
  uint64_t owner_ GUARDED_BY(mutex_) = 0;
  // The detachment of the pass that holds the loop.
  ProcessingDetachment* pending_ GUARDED_BY(mutex_) = nullptr;
};

// Lives on the looping thread's stack for one pass. Forks the loop when the controller is free,
// that is when the next step is ready but the owning thread is about to block or still busy.
class TailRecursionController::ProcessingDetachment : public SynchronizationFork {
 public:
  explicit ProcessingDetachment(TailRecursionController& controller) : controller_(&controller) {}
  // Clears the controller's pending if it is this one, then stops the listener.
  ~ProcessingDetachment() override;

  bool ShouldFork() override;
  std::unique_ptr<Work> MakeWork() override;

 private:
  TailRecursionController* controller_;
};

}  // namespace Async
