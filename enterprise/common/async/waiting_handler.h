// Blocking a thread until a job completes.
#pragma once

#include <memory>

#include "core/common/error.h"
#include "core/common/event.h"
#include "enterprise/common/async/action.h"

namespace Async {

// A handler that stores the result and sets an event; the waiting thread blocks on the event.
// Completed runs on the completing thread, Wait on the waiting one; the event orders the two.
class WaitingHandler : public ActionHandler {
 public:
  // `autoReset` true (what every caller passes) lets the handler be reused after each Wait.
  explicit WaitingHandler(bool autoReset);

  // Stores a copy of `result`, then sets the event.
  void Completed(const Common::Error& result) override;
  // Tells the thread's synchronization callbacks that it is about to wait for `job` (borrowed,
  // may be null), blocks until Completed has come and returns a copy of its result.
  Common::Error Wait(Job* job);

 private:
  Common::Event event_;
  Common::Error result_;  // written before the event is set, read after the wait
};

// A waiting handler behind a handler of its own, waited on with the job it was given to.
class Synchronizer : public ActionHandler {
 public:
  Synchronizer() : handler_(true) {}

  void Completed(const Common::Error& result) override { handler_.Completed(result); }
  // Wait of the handler with the job (which stays with the caller).
  Common::Error Wait(const std::shared_ptr<Job>& job) { return handler_.Wait(job.get()); }

 private:
  WaitingHandler handler_;
};

}  // namespace Async
