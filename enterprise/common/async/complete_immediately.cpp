// Completion at once.
#include "enterprise/common/async/complete_immediately.h"

namespace Async {

std::shared_ptr<Job> CompleteImmediately(ActionHandler& handler, const Common::Error& result) {
  // A copy: the handler may outlive or drop whatever owns `result`.
  const Common::Error copy = result;
  handler.Completed(copy);
  return nullptr;
}

std::shared_ptr<Job> CompleteImmediatelyWithSuccess(ActionHandler& handler) {
  return CompleteImmediately(handler, Common::NoError);
}

}  // namespace Async
