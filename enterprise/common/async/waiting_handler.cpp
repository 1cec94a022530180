// Waiting for a job's completion.
#include "enterprise/common/async/waiting_handler.h"

#include "enterprise/common/async/synchronization_callback_storage.h"

namespace Async {

// Completion stores its result before setting the event, so a wait, which first notifies the
// thread's callbacks and then blocks, reads a finished result.
WaitingHandler::WaitingHandler(bool autoReset) : event_(!autoReset, false) {}

void WaitingHandler::Completed(const Common::Error& result) {
  result_ = result;
  event_.Set();
}

Common::Error WaitingHandler::Wait(Job* job) {
  NotifyWait(job);
  event_.WaitForever();
  return result_;
}

}  // namespace Async
