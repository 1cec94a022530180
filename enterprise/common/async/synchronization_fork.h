// A synchronization callback that, when its thread is about to wait or a metronome tick comes,
// hands work to the asynchronous job service, or runs it at once when there is none.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "core/common/error.h"
#include "enterprise/common/async/job_control.h"
#include "enterprise/common/async/metronome.h"
#include "enterprise/common/async/service.h"
#include "enterprise/common/async/synchronization_callback.h"

namespace Async {

// Pushed on the constructing thread's chain for its scope (see ScopedSynchronizationCallback).
// Notified on that thread before it waits and, once its listener has been started, on the
// metronome's thread at the tick; it never reports a notification as handled. The owner stops
// the listener before the fork is destroyed.
class SynchronizationFork : public ScopedSynchronizationCallback, public MetronomeListener {
 public:
  // Counts the wait; when ShouldFork, hands MakeWork's work to the service or, without one,
  // runs it here. Returns false.
  bool OnWait(Job* job) override;
  // A tick acts as a wait notification with no job.
  void OnTick() override;

  // Whether there is work to hand over now. Any thread.
  virtual bool ShouldFork() = 0;
  // The work to hand over, or null.
  virtual std::unique_ptr<Work> MakeWork() = 0;

  uint32_t Waits() const { return waits_.load(); }
  uint32_t Forks() const { return forks_.load(); }

  class ForkJob;

 private:
  // Changed by the owning thread and the metronome's thread.
  std::atomic<uint32_t> waits_{0};
  std::atomic<uint32_t> forks_{0};
};

// Runs one work on the service and deletes itself (and the work) after its completion.
class SynchronizationFork::ForkJob : public ActionHandler {
 public:
  // Hands `work` over to the service and returns true; without a service returns false and the
  // work stays with the caller.
  static bool Start(SynchronizationFork& fork, std::unique_ptr<Work>& work);

  // Traces a failure at the debug level, then lets go of itself.
  void Completed(const Common::Error& result) override;

 private:
  ForkJob() = default;

  // Destroyed in reverse order: the job control first, the work last.
  std::unique_ptr<Work> work_;
  std::shared_ptr<ForkJob> self_;  // keeps the job alive until its completion
  JobControl control_;
};

// Counts a notification of `callback`; true when its suppression holds the notification back,
// else what its OnWait with `job` (borrowed, may be null) answers.
bool NotifyCallback(ScopedSynchronizationCallback& callback, Job* job);

// A work that makes a bound call (no argument, no result) and reports success, holding a
// keep-alive for the bound object as long as the work exists.
template <typename Bound>
class SilentWorkAdaptor : public Work {
 public:
  SilentWorkAdaptor(Bound bound, std::shared_ptr<void> keepAlive)
      : bound_(std::move(bound)), keepAlive_(std::move(keepAlive)) {}

  Common::Error Execute() override {
    std::invoke(bound_);
    return Common::NoError;
  }
  void Discard() override {}

 private:
  Bound bound_;
  std::shared_ptr<void> keepAlive_;
};

}  // namespace Async
