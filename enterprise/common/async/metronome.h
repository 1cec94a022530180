// Waiting for one tick of a metronome under a job control, with a stop that waits for the end.
#pragma once

#include <cstdint>

#include "core/common/recursive_lock.h"
#include "enterprise/common/async/action.h"
#include "enterprise/common/async/job_control.h"
#include "enterprise/common/async/service.h"

namespace Async {

namespace Detail {
// The process-wide metronome lock, guarding every listener's state. Zero-filled, so it works
// before and after static constructors.
extern Common::RecursiveLock metronomeLock;
}  // namespace Detail

// Waits for one tick and is then done: a listener is started at most once. Start and Stop run
// on the thread that owns the listener, Completed on the metronome's thread (or inside Stop's
// cancel). The owner stops the listener before destroying it.
class MetronomeListener : public ActionHandler {
 public:
  MetronomeListener() = default;
  // The job control must be idle: Stop first.
  ~MetronomeListener() override = default;

  // Starts waiting for the next tick of `metronome` (borrowed; it lives as long as the
  // process). Starting a listener that is not idle is the assertion "Metronome logic broken."
  // and returns false.
  bool Start(Metronome& metronome) EXCLUDES(Detail::metronomeLock);
  // Cancels a wait in progress and returns once its completion has ended. An idle or finished
  // listener returns at once.
  void Stop() EXCLUDES(Detail::metronomeLock);

  // A success calls OnTick; then the listener is done and a waiting Stop is let go.
  void Completed(const Common::Error& result) override EXCLUDES(Detail::metronomeLock);
  // The tick has come. Called on the metronome's thread.
  virtual void OnTick() = 0;

 private:
  JobControl control_;
  // 0 idle, 1 waiting, 2 done, or the address of the stopper's shared event.
  uint64_t state_ GUARDED_BY(Detail::metronomeLock) = 0;
};

}  // namespace Async
